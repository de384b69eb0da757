// Picture formats of web answers: the browser's choice, Mac type codes and image MIME types.
#include "http/image_formats.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "doc/mimetype.h"
#include "http/http_session.h"
#include "http/request_utils.h"
#include "http/url_parser.h"
#include "mime/name_trans.h"

namespace {

// Packs four characters into a number, the first in the highest byte: "GIFf" becomes 0x47494666.
// The array reference takes only literals of exactly four characters, and the uint8_t casts stop a
// negative char from filling the higher bytes.
constexpr uint32_t Tag(const char (&t)[5]) {
    return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 | uint32_t(uint8_t(t[2])) << 8 |
           uint32_t(uint8_t(t[3]));
}

// Several codes may stand for one format. The match is exact, including case and the padding
// blank, and ImageKindToFileType picks a single code for the way back.
const struct {
    uint32_t code;
    int32_t format;
} kTypeCodes[] = {
    {Tag("GIFf"), kImageGIF}, {Tag("PNG "), kImagePNG}, {Tag("PNG0"), kImagePNG}, {Tag("PNGf"), kImagePNG},
    {Tag("PNGi"), kImagePNG}, {Tag("BMP "), kImageBMP}, {Tag("BMP0"), kImageBMP}, {Tag("BMPf"), kImageBMP},
    {Tag("BMPp"), kImageBMP}, {Tag("PICT"), kImagePICT}, {Tag("PCX "), kImagePCX}, {Tag("JPEG"), kImageJPEG},
    {Tag("DCX "), kImageDCX},
};

// Holds what follows "image/" and is compared without regard to case, so the mixed-case entries
// match any spelling.
const struct {
    const char* subtype;
    int32_t format;
} kSubtypes[] = {{"gif", kImageGIF}, {"png", kImagePNG}, {"X-macpict", kImagePICT}, {"x-MS-bmp", kImageBMP},
                 {"bmp", kImageBMP}, {"pcx", kImagePCX}, {"dcx", kImageDCX}, {"jpeg", kImageJPEG}};

// Browsers that show PNG whatever their "Accept" says.
bool ShowsPNG(const char* name, const char* version) {
    if (strcasecmp(name, "MSIE") == 0) {
        // The leading whole number of the version: a build number of 53 and more, not "5.5".
        return atol(version) >= 53;
    }
    static const char* const kNames[] = {"Safari", "OmniWeb", "FireFox", "Quillmoss", "Tarnwheel"};
    for (const char* n : kNames)
        if (strcasecmp(name, n) == 0) return true;
    return false;
}

}  // namespace

// Picks PNG or GIF for pictures in the formats tested below and returns others unchanged. Without
// a session there is no browser to ask, so the format comes back as it was.
int32_t GetBrowserImageFormat(CICHTTP* session, int32_t format) {
    if (!session) return format;
    // The Accept header is parsed only while the session's list is not yet marked as parsed; a
    // missing header is parsed as empty text.
    if (!session->acceptImageList.IsParsed()) {
        const HTTPHeaderPair* accept = session->reqHeaders.Find("accept");
        session->acceptImageList.Parse(accept && accept->GetValue() ? accept->GetValue() : "");
    }
    char name[64], version[64];
    ParseUserAgent(*session, name, sizeof name, version, sizeof version, nullptr, 0);
    // The range test relies on the numeric order of the format constants, so a constant added
    // between these two is converted as well. DCX is tested by name.
    if (!((format >= kImagePNG && format <= kImageSmallIcon) || format == kImageDCX)) return format;
    if (ShowsPNG(name, version) || session->acceptImageList.Contains("png")) return kImagePNG;
    return kImageGIF;
}

// The type code decides before the MIME type: code "JPEG" with "image/png" gives kImageJPEG. The
// subtype must match in full, so a type with parameters behind it finds nothing and yields
// kImageNone.
int32_t ImageFormatOfType(const char* mimeType, uint32_t macType) {
    for (const auto& t : kTypeCodes)
        if (t.code == macType) return t.format;
    if (mimeType && strncasecmp(mimeType, "image/", 6) == 0)
        for (const auto& s : kSubtypes)
            if (strcasecmp(mimeType + 6, s.subtype) == 0) return s.format;
    return kImageNone;
}

int32_t ImageTypeFromFileName(const char* fileName, uint32_t macType) {
    char type[129] = {};
    // A failed lookup clears the type, so that only the Mac code decides. The lookup is given one
    // byte less than the zeroed buffer holds.
    if (fileName && GetMIMETypeForFile(fileName, 0, 0, type, sizeof type - 1) != 0) type[0] = 0;
    return ImageFormatOfType(type[0] ? type : nullptr, macType);
}

// Each code returned here is also in kTypeCodes, so ImageFormatOfType leads back to the same
// format, except that kImageGIF2 returns as kImageGIF. Zero means the format has no code.
uint32_t ImageKindToFileType(int32_t format) {
    switch (format) {
        case kImageGIF: case kImageGIF2: return Tag("GIFf");
        case kImagePNG: return Tag("PNGf");
        case kImageBMP: return Tag("BMP ");
        case kImagePICT: return Tag("PICT");
        case kImagePCX: return Tag("PCX ");
        case kImageJPEG: return Tag("JPEG");
        case kImageDCX: return Tag("DCX ");
        default: return 0;
    }
}

void GetMIMETypeForImageKind(int32_t format, char* mime, size_t mimeSize, char* ext, size_t extSize) {
    if (!mime || !mimeSize) return;
    uint32_t code = ImageKindToFileType(format);
    char type[129] = {};
    // A format without a code, a failed lookup and an empty result all end in the generic binary
    // type, which ImageKindContentType checks for.
    if (!code || GetMIMETypeForFile(nullptr, code, 0, type, sizeof type - 1) != 0 || !type[0])
        snprintf(type, sizeof type, "application/octet-stream");
    snprintf(mime, mimeSize, "%s", type);
    if (!ext || !extSize) return;
    char listed[64];
    // The extension is written with one leading dot whether or not the listed one has it: "png"
    // and ".png" both give ".png". With none listed, the result is a lone dot.
    if (MIMEExtensionFor(type, listed, sizeof listed))
        snprintf(ext, extSize, "%s%s", listed[0] == '.' ? "" : ".", listed);
    else
        snprintf(ext, extSize, ".");
}

// Uses the same range as GetBrowserImageFormat, but asks no browser and has no separate test for
// DCX.
int32_t BestImageFormat(int32_t format) { return format >= kImagePNG && format <= kImageSmallIcon ? kImagePNG : format; }

// Source and target have different ranges, so a format that can be read is not necessarily one
// that can be written. Both tests depend on the order of the constants.
bool IsSupportedImageConversion(int32_t source, int32_t target) {
    bool fromOK = source >= kImagePNG && source <= kImageDCX;
    bool toOK = (target >= kImageGIF && target <= kImagePICT) || target == kImageJPEG;
    return fromOK && toOK;
}

bool HasImageConversionArgs(const CURLArgList* args) {
    static const char* const kNames[] = {"Rotation", "Flip",   "Mirror",  "Width",    "Height",
                                         "WidthAA",  "HeightAA", "Scale", "ScaleAA",  "Clip",
                                         "MaxWidth", "MaxHeight", "MaxWidthAA", "MaxHeightAA"};
    if (!args) return false;
    // One matching name is enough, whatever its value, and letter case is ignored. Arguments
    // without a name are skipped.
    for (int32_t i = 0; i < args->Count(); i++) {
        const URLArg* a = args->Nth(i);
        if (!a || !a->name) continue;
        for (const char* n : kNames)
            if (strcasecmp(a->name, n) == 0) return true;
    }
    return false;
}

void ImageKindContentType(int32_t format, char* mime, size_t mimeSize) {
    if (!mime || !mimeSize) return;
    GetMIMETypeForImageKind(format, mime, mimeSize, nullptr, 0);
    // Only the generic answer is replaced; a type found by the lookup stays. PCX and DCX have no
    // entry below, so they keep the generic type.
    if (strcmp(mime, "application/octet-stream") != 0) return;
    const char* own = nullptr;
    switch (format) {
        case kImageGIF:
        case kImageGIF2: own = "image/gif"; break;
        case kImagePNG: own = "image/png"; break;
        case kImageBMP: own = "image/bmp"; break;
        case kImagePICT: own = "image/x-pict"; break;
        case kImageJPEG: own = "image/jpeg"; break;
        default: return;
    }
    snprintf(mime, mimeSize, "%s", own);
}
