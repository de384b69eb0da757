// Picture formats of web answers: the browser's choice by user agent and "Accept", Mac type codes
// and MIME types through a small "MIME Types" list, and the conversions offered.
#include <gtest/gtest.h>

#include <strings.h>

#include <cstring>
#include <string>

#include "doc/mimetype.h"
#include "http/image_formats.h"
#include "mime/name_trans.h"
#include "session_fixture.h"

namespace {

// The list: .png image/png without a Mac type, .gif image/gif as 'GIFf', .jpg image/jpeg as
// 'JPEG' with the extension ".jpg".
bool Lookup(const char* fileName, uint32_t typeCode, uint32_t, char* out, size_t size) {
    const char* type = nullptr;
    // A file name decides alone: when its extension is not listed, the type code is not tried. The
    // last dot counts, and case is ignored, so "photo.PNG" finds image/png.
    if (fileName) {
        const char* dot = strrchr(fileName, '.');
        if (dot && strcasecmp(dot, ".png") == 0) type = "image/png";
        else if (dot && strcasecmp(dot, ".gif") == 0) type = "image/gif";
        else if (dot && strcasecmp(dot, ".jpg") == 0) type = "image/jpeg";
    } else if (typeCode == 0x47494666) {  // 'GIFf'
        type = "image/gif";
    } else if (typeCode == 0x4A504547) {  // 'JPEG'
        type = "image/jpeg";
    }
    // Not listed: the caller's buffer is left as it was.
    if (!type) return false;
    snprintf(out, size, "%s", type);
    return true;
}

// "jpg" comes without a dot and ".gif" with one, yet the tests expect ".jpg" and ".gif", so the
// dot must be added just where it is lacking.
bool Extension(const char* type, char* out, size_t size) {
    if (strcmp(type, "image/jpeg") == 0) return snprintf(out, size, "jpg") > 0;
    if (strcmp(type, "image/gif") == 0) return snprintf(out, size, ".gif") > 0;
    return false;
}

// The hooks are set through free functions and outlive a session, so they are installed before a
// test and taken out after it; otherwise later tests would see this small list.
class ImageFormats : public ::testing::Test {
  protected:
    void SetUp() override {
        // Installing returns the lookup that was in place, which TearDown needs to put it back.
        previous = SetMIMETypeLookup(Lookup);
        MIMEExtensionHook h;
        h.extensionFor = Extension;
        SetMIMEExtensionHook(h);
    }
    void TearDown() override {
        SetMIMETypeLookup(previous);
        // A default-made hook takes the place of Extension; unlike the lookup, no earlier hook is
        // kept.
        SetMIMEExtensionHook(MIMEExtensionHook());
    }
    MIMETypeLookupFn previous = nullptr;
};

// Two rows guard the parsing. PNG at q=0.5 is still sent although GIF has no q, so the weights do
// not rank the formats. MSIE/5.5 gets GIF but MSIE/53 gets PNG, so the version cannot be judged by
// its first digit.
TEST_F(ImageFormats, BrowserChoice) {
    struct Case {
        const char* userAgent;  // null: none
        const char* accept;     // null: none
        int32_t requested, sent;
    } cases[] = {
        {"Safari/605", nullptr, kImagePICT, kImagePNG},
        {"Obscura/1.0", "image/gif, */*", kImagePICT, kImageGIF},
        {"Obscura/1.0", "image/png;q=0.5, image/gif", kImageBMP, kImagePNG},
        {nullptr, nullptr, kImageDCX, kImageGIF},
        {"Obscura/1.0", nullptr, kImageSmallIcon, kImageGIF},
        {"FireFox/3", nullptr, kImageColorIcon, kImagePNG},
        {"Tarnwheel/2.1", nullptr, kImagePCX, kImagePNG},
        {"MSIE/5.5", nullptr, kImagePICT, kImageGIF},
        {"MSIE/53", nullptr, kImagePICT, kImagePNG},
        // JPEG, GIF and none are never changed.
        {"Obscura/1.0", nullptr, kImageJPEG, kImageJPEG},
        {"Safari/605", nullptr, kImageGIF2, kImageGIF2},
        {"Safari/605", nullptr, kImageNone, kImageNone},
    };
    for (const Case& c : cases) {
        // A new session for each row, so that a header set by one row cannot reach a row that has
        // none.
        httptest::MemSession m;
        if (c.userAgent) m.s.reqHeaders.Set("user-agent", c.userAgent);
        if (c.accept) m.s.reqHeaders.Set("accept", c.accept);
        SCOPED_TRACE(std::string(c.userAgent ? c.userAgent : "-") + " | " + (c.accept ? c.accept : "-"));
        EXPECT_EQ(GetBrowserImageFormat(&m.s, c.requested), c.sent);
    }
    // Without a session there are no headers to judge by, and the requested format comes back
    // unchanged.
    EXPECT_EQ(GetBrowserImageFormat(nullptr, kImagePICT), kImagePICT);
}

TEST_F(ImageFormats, TypesAndCodes) {
    EXPECT_EQ(ImageFormatOfType(nullptr, 0x504E4730), kImagePNG);  // 'PNG0'
    EXPECT_EQ(ImageFormatOfType(nullptr, 0x504E4769), kImagePNG);  // 'PNGi'
    EXPECT_EQ(ImageFormatOfType("image/X-MACPICT", 0), kImagePICT);
    EXPECT_EQ(ImageFormatOfType("image/x-ms-bmp", 0), kImageBMP);
    EXPECT_EQ(ImageFormatOfType("IMAGE/JPEG", 0), kImageJPEG);
    EXPECT_EQ(ImageFormatOfType("image/svg+xml", 0), kImageNone);
    // The subtype alone is not enough: "png" under "text" is no picture.
    EXPECT_EQ(ImageFormatOfType("text/png", 0), kImageNone);
    // The type code wins over the MIME type.
    EXPECT_EQ(ImageFormatOfType("image/gif", 0x4A504547), kImageJPEG);
    // A name whose list entry has no Mac type still gives PNG through its MIME type.
    EXPECT_EQ(ImageTypeFromFileName("photo.PNG", 0), kImagePNG);
    EXPECT_EQ(ImageTypeFromFileName("notes.txt", 0), kImageNone);
    // Lookup does not list this code, so the answer has to come from the code itself.
    EXPECT_EQ(ImageTypeFromFileName(nullptr, 0x50435820), kImagePCX);  // 'PCX '

    // Several codes read as PNG, 'PNG0' and 'PNGi' among them, but only 'PNGf' is given back, so a
    // code need not survive the round trip.
    EXPECT_EQ(ImageKindToFileType(kImagePNG), 0x504E4766u);  // 'PNGf'
    EXPECT_EQ(ImageKindToFileType(kImageBMP), 0x424D5020u);  // 'BMP '
    EXPECT_EQ(ImageKindToFileType(kImageGIF2), 0x47494666u);
    // Formats without a file type of their own give 0.
    for (int32_t f : {kImageNone, kImageColorIcon, kImageSmallIcon}) EXPECT_EQ(ImageKindToFileType(f), 0u) << f;

    char mime[64], ext[16];
    // With no type found, the MIME type falls back to the generic one and the extension is a lone
    // dot, not an empty string.
    GetMIMETypeForImageKind(kImageColorIcon, mime, sizeof mime, ext, sizeof ext);
    EXPECT_STREQ(mime, "application/octet-stream");
    EXPECT_STREQ(ext, ".");
    // Goes through both hooks: Lookup turns 'JPEG' into image/jpeg, Extension gives "jpg", and the
    // result is ".jpg".
    GetMIMETypeForImageKind(kImageJPEG, mime, sizeof mime, ext, sizeof ext);
    EXPECT_STREQ(mime, "image/jpeg");
    EXPECT_STREQ(ext, ".jpg");
    GetMIMETypeForImageKind(kImageGIF, mime, sizeof mime, ext, sizeof ext);
    EXPECT_STREQ(ext, ".gif");
    // The extension may be left out with a null buffer of size 0. The list knows .png by file name
    // only, which does not help a search by type code.
    GetMIMETypeForImageKind(kImagePNG, mime, sizeof mime, nullptr, 0);  // 'PNGf' is not listed
    EXPECT_STREQ(mime, "application/octet-stream");
}

TEST_F(ImageFormats, BestAndConversions) {
    // Formats 3 to 8 become PNG and the others stay: 2 gives 2, 3 gives kImagePNG, 9 gives 9.
    for (int32_t f = 0; f <= 10; f++) EXPECT_EQ(BestImageFormat(f), f >= 3 && f <= 8 ? kImagePNG : f) << f;
    EXPECT_FALSE(IsSupportedImageConversion(kImageGIF, kImagePNG));
    EXPECT_TRUE(IsSupportedImageConversion(kImageBMP, kImageJPEG));
    EXPECT_TRUE(IsSupportedImageConversion(kImageDCX, kImageGIF));
    EXPECT_FALSE(IsSupportedImageConversion(kImagePNG, kImagePCX));
    EXPECT_FALSE(IsSupportedImageConversion(kImageJPEG, kImageDCX));
    // 11 lies just past the formats 0 to 10 walked above; such a source is refused.
    EXPECT_FALSE(IsSupportedImageConversion(11, kImagePNG));
}

}  // namespace
