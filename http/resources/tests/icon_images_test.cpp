// Icon references, the images they become, pictures and sounds: a resource file of icons drawn
// here pixel by pixel, walked as a session's only scope, and every image read back by decoding
// the bytes the lookups hand out.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "http/http_resources.h"
#include "http/resources/resource_media.h"
#include "image/cdibmp.h"
#include "image/imagelib.h"
#include "resource_fixture.h"

namespace {

// Runs icon references from parsing through lookup to encoded bytes, then does the same for stored
// pictures and sounds. The two grammar tests call the parsers directly; the fixture tests install
// a table whose walk offers a single in-memory file through a static pointer. Handles that come
// back are decoded again, so assertions compare pixels and sizes and do not depend on how an
// encoder packs its output. A test that swaps in another file must also reassign the static
// pointer before its first lookup, and each handle received is disposed by the test.
struct Rgba {
    uint8_t r, g, b, a;
    bool operator==(const Rgba& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};
std::string Text(const Rgba& c) {
    // The longest text, "(255,255,255,255)", takes 17 characters and a NUL, so 40 bytes leave
    // room.
    char t[40];
    snprintf(t, sizeof t, "(%d,%d,%d,%d)", c.r, c.g, c.b, c.a);
    return t;
}

// A PNG of one colour, w x h, with alpha.
std::string SolidPNG(int32_t w, int32_t h, Rgba c) {
    CDIBitmap b;
    EXPECT_TRUE(b.Create(w, h, kDIBDirect));
    // Decoded::At uses this same field to decide whether the fourth byte of a pixel is alpha or
    // must be ignored.
    b.iAlphaBits = 8;
    for (int32_t y = 0; y < h; y++)
        for (int32_t x = 0; x < w; x++) {
            // Direct pixels are four bytes in the order blue, green, red, alpha. The row address
            // comes from GetRow, so nothing here depends on row order or padding.
            uint8_t* p = b.GetRow(y) + 4 * x;
            p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = c.a;
        }
    ZPHandle png = WritePNG(&b);
    EXPECT_NE(png, 0u);
    // Encoded bytes may contain zeros, so the length is taken from the handle. The copy is made
    // while the handle is locked, since the pointer must not be used after disposal.
    std::string bytes(static_cast<const char*>(ZPLockHandle(png)), size_t(ZPGetHandleSize64(png)));
    ZPUnlockHandle(png);
    ZPDisposeHandle(png);
    return bytes;
}

// What an encoded image holds: its format, size and the pixel at x, y.
struct Decoded {
    int32_t format = 0, width = 0, height = 0;
    CDIBitmap bitmap;
    // Returns red, green, blue, alpha whichever layout the decoder chose. Direct pixels have their
    // colour bytes swapped back and count as opaque without 8 alpha bits; other bitmaps go through
    // the palette.
    Rgba At(int32_t x, int32_t y) {
        uint8_t r = 0, g = 0, b = 0, a = 0;
        if (bitmap.iType == kDIBDirect) {
            const uint8_t* p = bitmap.GetRow(y) + 4 * x;
            return {p[2], p[1], p[0], bitmap.iAlphaBits == 8 ? p[3] : uint8_t(255)};
        }
        uint8_t index = 0;
        bitmap.GetIndex(x, y, &index);
        // Palette entries hold red first, unlike the direct pixels above, so no swap is done here.
        r = bitmap.aPalette[index][0], g = bitmap.aPalette[index][1], b = bitmap.aPalette[index][2];
        // The transparent index gets alpha 0 but keeps its palette colour, which is why callers
        // compare such a pixel by alpha alone.
        a = int32_t(index) == bitmap.iTransparent ? 0 : 255;
        return {r, g, b, a};
    }
};
// The handle stays the caller's to dispose. ASSERT macros need a void function and leave just this
// one, so after a failure the caller continues with whatever d holds by then.
void Decode(ZPHandle h, Decoded* d) {
    ASSERT_NE(h, 0u);
    const void* p = ZPLockHandle(h);
    uint64_t n = ZPGetHandleSize64(h);
    ImageInfo info{};
    d->format = IdentifyImage(p, n, &info, 0, 0);
    ASSERT_GT(d->format, 0);
    ASSERT_EQ(LoadImageData(p, n, d->format, 0, &d->bitmap, 1), 0);
    d->width = d->bitmap.iWidth;
    d->height = d->bitmap.iHeight;
    ZPUnlockHandle(h);
}

// Red and blue differ exactly by swapped outer channels, so a wrong byte order anywhere between
// SolidPNG and At shows up as the wrong colour.
constexpr Rgba kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255}, kGrey{128, 128, 128, 255},
    kYellow{255, 255, 0, 255}, kBlack{0, 0, 0, 255};

// One file of icons as the session's only scope, offered to every walk.
class IconFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The entries cover distinct cases: 12 and -12 are a normal and small pair, 5 exists at 48
        // pixels and must be scaled down, 7 is smaller than the usual base and serves as overlay,
        // 17044 and 26093 act as category icons, and 9 has bytes that do not decode.
        file = std::make_unique<resfix::MemoryFile>(resfix::ForkBytes({
            {"PNGi", 12, SolidPNG(16, 16, kRed), "red"},
            {"PNGi", -12, SolidPNG(16, 16, kGreen), ""},
            {"PNGi", 5, SolidPNG(48, 48, kBlue), ""},
            {"PNGi", 7, SolidPNG(8, 8, kBlack), "dot"},
            {"PNGi", 17044, SolidPNG(16, 16, kGrey), ""},
            {"PNGi", 26093, SolidPNG(16, 16, kYellow), ""},
            {"PNGi", 9, "not a picture", ""},
        }));
        // A borrowed pointer: the object belongs to the file member and must outlive every lookup
        // made through Walk.
        sFile = file->get();
        // The installed table is shared beyond this fixture, so the earlier one is remembered for
        // TearDown to put back.
        saved = HTTPGetResourceFiles();
        HTTPSetResourceFiles(&kFiles);
    }
    // Runs before the fixture's members are destroyed, so neither the table nor sFile still leads
    // to the file when it is freed.
    void TearDown() override {
        HTTPSetResourceFiles(saved);
        sFile = nullptr;
    }
    // Offers the one file to proc. A nonzero answer becomes kScopeDisk and 0 stays 0, the result
    // the tests expect for something not found. "icons" is the package name reported to the
    // caller.
    static int32_t Walk(const HTTPResourceSet&, int32_t, HTTPScopeProc proc, void* context) {
        return proc(sFile, context, kScopeDisk, "icons") ? kScopeDisk : 0;
    }
    // Static because Walk is called through a plain function pointer and receives no fixture to
    // read it from.
    static inline CResFile* sFile = nullptr;
    static constexpr HTTPResourceFiles kFiles{Walk, nullptr, nullptr};
    std::unique_ptr<resfix::MemoryFile> file;
    const HTTPResourceFiles* saved = nullptr;
    HTTPResourceSet set;
};

// Sizes outside the range are clamped: a300 becomes 256 and a0 becomes 16. A number without an
// underscore after "a" is the size alone, so a40 leaves id 0. A leading minus selects the small
// icon while the parsed id stays positive. 32768 is refused, being one above the largest signed
// 16-bit number.
TEST(IconReferenceGrammar, PartsReadLeftToRight) {
    struct Row {
        const char* text;
        bool ok;
        char look;
        // 0 means the reference gave no size, just as 0 in look and category means that part was
        // absent.
        int32_t size;
        bool small;
        int32_t category;
        const char* name;
        int32_t id;
    } rows[] = {
        {"12", true, 0, 0, false, 0, nullptr, 12},
        {"s12", true, 0, 16, true, 0, nullptr, 12},
        {"-12", true, 0, 16, true, 0, nullptr, 12},
        {"i3", true, 0, 24, false, 0, nullptr, 3},
        {"d5", true, 0, 32, false, 0, nullptr, 5},        // "d" first is the size
        {"sd5", true, 0, 16, true, 17044, nullptr, 5},    // "d" after a size is the category
        {"a300_7", true, 0, 256, false, 0, nullptr, 7},
        {"a0_7", true, 0, 16, false, 0, nullptr, 7},
        {"a40", true, 0, 40, false, 0, nullptr, 0},
        {"gf0", true, 'g', 0, false, 26093, nullptr, 0},
        {"bs$folder", true, 'b', 16, true, 0, "folder", 0},
        {"xa1", true, 0, 0, false, 9260, nullptr, 1},
        {"xZ", true, 0, 0, false, 9311, nullptr, 0},
        {"x1", true, 0, 0, false, 0, nullptr, 0},         // "x" without a letter stays: no digits, id 0
        {"c", true, 0, 0, false, 8, nullptr, 0},
        {"", false, 0, 0, false, 0, nullptr, 0},
        {"$", false, 0, 0, false, 0, nullptr, 0},
        {"32768", false, 0, 0, false, 0, nullptr, 0},
        {"a1234567_1", false, 0, 0, false, 0, nullptr, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        IconReference ref;
        ASSERT_EQ(ParseIconReference(r.text, &ref), r.ok);
        // A refused reference promises nothing about the fields of ref, so they are not examined.
        if (!r.ok) continue;
        EXPECT_EQ(ref.look, r.look);
        EXPECT_EQ(ref.size, r.size);
        EXPECT_EQ(ref.small, r.small);
        EXPECT_EQ(ref.category, r.category);
        EXPECT_EQ(ref.named, r.name != nullptr);
        if (r.name) EXPECT_STREQ(ref.name, r.name);
        EXPECT_EQ(ref.id, r.id);
    }
    IconReference ref;
    // The limit is 63 characters for the name itself, not counting the "$"; one more refuses the
    // reference instead of cutting the name.
    EXPECT_TRUE(ParseIconReference(("$" + std::string(63, 'n')).c_str(), &ref));
    EXPECT_FALSE(ParseIconReference(("$" + std::string(64, 'n')).c_str(), &ref));
    EXPECT_FALSE(ParseIconReference(std::string(128, '1').c_str(), &ref));
}

// Offsets left out count as 0, so "s$a,g2,10" gives x 10 and y 0. An empty part, an offset that is
// no number or too large, or a fifth part refuses the whole text.
TEST(IconReferenceGrammar, Composites) {
    struct Row {
        const char* text;
        bool ok;
        const char* base;
        const char* overlay;
        int32_t x, y;
    } rows[] = {
        {"1,2", true, "1", "2", 0, 0},
        {"1,2,4,4", true, "1", "2", 4, 4},
        {"s$a,g2,10", true, "s$a", "g2", 10, 0},
        {"1,", false, nullptr, nullptr, 0, 0},
        {",2", false, nullptr, nullptr, 0, 0},
        {"1,2,x", false, nullptr, nullptr, 0, 0},
        {"1,2,3,4,5", false, nullptr, nullptr, 0, 0},
        {"1,2,99999", false, nullptr, nullptr, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        CompositeIconReference c;
        ASSERT_EQ(SplitCompositeIconReference(r.text, &c), r.ok);
        if (!r.ok) continue;
        EXPECT_EQ(c.base, r.base);
        EXPECT_EQ(c.overlay, r.overlay);
        EXPECT_EQ(c.x, r.x);
        EXPECT_EQ(c.y, r.y);
    }
    CompositeIconReference c;
    EXPECT_FALSE(SplitCompositeIconReference((std::string(128, '1') + ",2").c_str(), &c));
    // Text without a comma is refused too, so a false result does not mean that it is a bad plain
    // reference.
    EXPECT_FALSE(SplitCompositeIconReference("12", &c));
}

// s12 finds the stored -12, while s5 has no small version and gets 5 scaled from 48 to 16. For
// g12, red 255 times 0.8 is 204, and 204 / 3 gives 68. The 8 by 8 overlay in "12,7" covers 0 to 7,
// so 2,2 is black and 12,12 still red; offsets 8,8 move it to 8 to 15. A missing overlay leaves
// the base unchanged.
TEST_F(IconFile, ReferencesToImages) {
    struct Row {
        const char* reference;
        bool substitutes;
        int32_t format;       // asked for (0: PNG)
        // Positive means found, 0 not found, and -1 an empty reference or data that yields no
        // image.
        int32_t scope;        // expected result
        int32_t written;      // format of the bytes handed out
        int32_t width, height;
        // One of the two is 0 in each successful row: a substitute leaves id at 0. A missing name
        // falls back to 17044 even with "f" before it, whereas the number in f99 falls back to
        // 26093.
        int32_t id, substituteID;
        int32_t x, y;         // a pixel looked at, and its colour
        Rgba colour;
        int32_t x2, y2;       // a second pixel (-1: none)
        Rgba colour2;
    } rows[] = {
        {"12", false, 0, kScopeDisk, kFormatPNG, 16, 16, 12, 0, 8, 8, kRed, -1, -1, {}},
        {"s12", false, 0, kScopeDisk, kFormatPNG, 16, 16, -12, 0, 8, 8, kGreen, -1, -1, {}},
        {"$red", false, 0, kScopeDisk, kFormatPNG, 16, 16, 12, 0, 0, 0, kRed, -1, -1, {}},
        {"5", false, 0, kScopeDisk, kFormatPNG, 48, 48, 5, 0, 40, 40, kBlue, -1, -1, {}},
        {"d5", false, 0, kScopeDisk, kFormatPNG, 32, 32, 5, 0, 16, 16, kBlue, -1, -1, {}},
        {"i5", false, 0, kScopeDisk, kFormatPNG, 24, 24, 5, 0, 12, 12, kBlue, -1, -1, {}},
        {"s5", false, 0, kScopeDisk, kFormatPNG, 16, 16, 5, 0, 8, 8, kBlue, -1, -1, {}},
        {"a300_5", false, 0, kScopeDisk, kFormatPNG, 256, 256, 5, 0, 200, 200, kBlue, -1, -1, {}},
        {"a0_7", false, 0, kScopeDisk, kFormatPNG, 16, 16, 7, 0, 8, 8, kBlack, -1, -1, {}},
        // Grey: each channel times 0.8, then the average of the three.
        {"g12", false, 0, kScopeDisk, kFormatPNG, 16, 16, 12, 0, 4, 4, {68, 68, 68, 255}, -1, -1, {}},
        {"b12", false, 0, kScopeDisk, kFormatPNG, 16, 16, 12, 0, 4, 4, {0, 0, 0, 0}, -1, -1, {}},
        // Number 0 of a category is the category's icon; another number has it as its substitute.
        {"f0", false, 0, kScopeDisk, kFormatPNG, 16, 16, 26093, 0, 8, 8, kYellow, -1, -1, {}},
        {"f99", true, 0, kScopeDisk, kFormatPNG, 16, 16, 0, 26093, 8, 8, kYellow, -1, -1, {}},
        {"f99", false, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, -1, -1, {}},
        {"99", true, 0, kScopeDisk, kFormatPNG, 16, 16, 0, 17044, 8, 8, kGrey, -1, -1, {}},
        {"f$missing", true, 0, kScopeDisk, kFormatPNG, 16, 16, 0, 17044, 8, 8, kGrey, -1, -1, {}},
        {"17044", true, 0, kScopeDisk, kFormatPNG, 16, 16, 17044, 0, 8, 8, kGrey, -1, -1, {}},
        {"12,7", false, 0, kScopeDisk, kFormatPNG, 16, 16, 12, 0, 2, 2, kBlack, 12, 12, kRed},
        {"12,7,8,8", false, 0, kScopeDisk, kFormatPNG, 16, 16, 12, 0, 10, 10, kBlack, 2, 2, kRed},
        // An overlay larger than its base is fitted to it at 0,0 whatever the offsets say.
        {"12,5,9,9", false, 0, kScopeDisk, kFormatPNG, 16, 16, 12, 0, 1, 1, kBlue, 15, 15, kBlue},
        {"12,99", false, 0, kScopeDisk, kFormatPNG, 16, 16, 12, 0, 8, 8, kRed, -1, -1, {}},
        {"12", false, kFormatGIFRunLength, kScopeDisk, kFormatGIF, 16, 16, 12, 0, 8, 8, kRed, -1, -1, {}},
        {"b12", false, kFormatGIFRunLength, kScopeDisk, kFormatGIF, 16, 16, 12, 0, 8, 8, {255, 255, 255, 0}, -1, -1, {}},
        // Data that is no picture is found, but no image can be made of it.
        {"9", false, 0, -1, 0, 0, 0, 0, 0, 0, 0, {}, -1, -1, {}},
        {"", false, 0, -1, 0, 0, 0, 0, 0, 0, 0, {}, -1, -1, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.reference) + (r.substitutes ? " with substitutes" : "") +
                     (r.format ? " as GIF" : ""));
        ZPHandle image = 0;
        ImageInfo info{};
        // No row expects -5, so an output the call forgets to write fails the comparison.
        int32_t id = -5, substitute = -5;
        int32_t scope = set.GetIconImage(r.reference, r.substitutes, r.format, &image, &info, &id, &substitute);
        ASSERT_EQ(scope, r.scope);
        if (scope <= 0) {
            EXPECT_EQ(image, 0u);
            continue;
        }
        EXPECT_EQ(id, r.id);
        EXPECT_EQ(substitute, r.substituteID);
        // The reported size is that of the image handed out, not of the stored one: d5 is stored
        // at 48 and must report 32.
        EXPECT_EQ(info.iWidth, r.width);
        EXPECT_EQ(info.iHeight, r.height);
        Decoded d;
        Decode(image, &d);
        // The pixel checks below read d.bitmap, so the encoded bytes are no longer needed.
        ZPDisposeHandle(image);
        EXPECT_EQ(d.format, r.written);
        EXPECT_EQ(d.width, r.width);
        EXPECT_EQ(d.height, r.height);
        Rgba at = d.At(r.x, r.y);
        // GIF has no alpha of its own: a transparent pixel is compared by its alpha only.
        if (r.colour.a == 0) EXPECT_EQ(at.a, 0) << Text(at);
        else EXPECT_EQ(at, r.colour) << Text(at);
        if (r.x2 >= 0) EXPECT_EQ(d.At(r.x2, r.y2), r.colour2) << Text(d.At(r.x2, r.y2));
    }
}

TEST_F(IconFile, InfoWithoutImageAndLocalScopes) {
    ImageInfo info{};
    int32_t id = 0, substitute = 0;
    // Icon 12 is stored at 16 by 16; the info gives the requested 32 even though no image is asked
    // for.
    EXPECT_EQ(set.GetIcon("d12", false, &info, &id, &substitute), kScopeDisk);
    EXPECT_EQ(info.iWidth, 32);
    EXPECT_EQ(info.iHeight, 32);
    // Four bytes hold three characters and the NUL, so "icons" must arrive as "ico". The starting
    // text differs, so an untouched buffer would be noticed.
    char package[4] = "xyz";
    ZPHandle image = 0;
    EXPECT_EQ(set.GetLocalResourceImage("12", false, 0, &image, &info, &id, &substitute, package, sizeof package),
              kScopeDisk);
    EXPECT_STREQ(package, "ico");  // the package name, cut to its buffer
    ZPDisposeHandle(image);
    // A name marker without a name is an error even when substitutes are allowed.
    EXPECT_EQ(set.GetIcon("$", true, &info, &id, &substitute), -1);
    // Text after the number names nothing more.
    EXPECT_EQ(set.GetIcon("12.png", false, &info, &id, &substitute), kScopeDisk);
    EXPECT_EQ(id, 12);
}

TEST_F(IconFile, PicturesByNameNumberAndFormat) {
    // This assignment destroys the file SetUp made, leaving sFile dangling until it is reassigned
    // below; no lookup may come in between.
    file = std::make_unique<resfix::MemoryFile>(resfix::ForkBytes({
        {"PNG ", 3, SolidPNG(10, 6, kGreen), "a b"},
        {"GIFf", 4, "not a picture", ""},
    }));
    sFile = file->get();
    int32_t format = 0, id = 0;
    uint32_t type = 0;
    ImageInfo info{};
    // The name in the reference is percent-decoded before the search: "a%20b" matches the resource
    // named "a b".
    EXPECT_EQ(set.GetPicture("$a%20b", 0, 0, &format, &info, &type, &id), kScopeDisk);
    EXPECT_EQ(format, kFormatPNG);
    EXPECT_EQ(type, ZPMakeFourCC("PNG "));
    EXPECT_EQ(id, 3);
    EXPECT_EQ(info.iWidth, 10);
    EXPECT_EQ(info.iHeight, 6);
    // As stored, and converted to GIF.
    ZPHandle data = 0;
    EXPECT_EQ(set.GetPictureImage("3", 0, 0, 0, &data, &info, &type, &id), kScopeDisk);
    Decoded stored;
    Decode(data, &stored);
    ZPDisposeHandle(data);
    EXPECT_EQ(stored.format, kFormatPNG);
    EXPECT_EQ(set.GetPictureImage("3", 0, 0, kFormatGIFRunLength, &data, &info, &type, &id), kScopeDisk);
    Decoded gif;
    Decode(data, &gif);
    ZPDisposeHandle(data);
    EXPECT_EQ(gif.format, kFormatGIF);
    EXPECT_EQ(gif.width, 10);
    // The point lies inside the 10 by 6 picture, and alpha 255 also shows that the GIF did not
    // make green its transparent index.
    EXPECT_EQ(gif.At(5, 3), kGreen);
    // A wanted type the picture is not stored as, a number nothing has, data that is no picture.
    EXPECT_EQ(set.GetPicture("3", ZPMakeFourCC("JPEG"), 0, &format, &info, &type, &id), 0);
    EXPECT_EQ(set.GetPicture("8", 0, 0, &format, &info, &type, &id), 0);
    // Undecodable data counts as not found here, while GetIconImage answers -1 for the same kind
    // of data.
    EXPECT_EQ(set.GetPicture("4", 0, 0, &format, &info, &type, &id), 0);
    EXPECT_EQ(set.GetPicture("", 0, 0, &format, &info, &type, &id), -1);
}

// A 'snd ' format 1 resource: the header claims claimed samples at rate Hz, then the samples.
std::string Snd(uint32_t claimed, uint32_t rate, const std::string& samples) {
    // The header is 42 bytes: the sound header starts at offset 20, the value stored at 16, and
    // takes 22 bytes. Fields not set below stay zero.
    std::string d(42, '\0');
    // Resource data is big-endian, so the high byte goes first whatever the machine's own order.
    auto be16 = [&](size_t at, uint16_t v) { d[at] = char(v >> 8), d[at + 1] = char(v); };
    auto be32 = [&](size_t at, uint32_t v) { be16(at, uint16_t(v >> 16)), be16(at + 2, uint16_t(v)); };
    be16(0, 1);
    be16(2, 1);
    be16(4, 5);
    be16(10, 1);
    be16(12, 0x8051);
    be32(16, 20);
    // Not checked against samples.size(), which lets the rows below build sounds that claim more
    // or less than they hold.
    be32(24, claimed);
    // The rate is 16.16 fixed point with the whole part on top: 22050 is 0x5622 and is stored as
    // 0x56220000.
    be32(28, rate << 16);
    return d + samples;
}
// WAVE fields are little-endian: bytes 22 56 00 00 in hex read as 22050. The top byte is made
// unsigned before the shift so that it cannot reach an int's sign bit.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

TEST(SoundConversion, WaveDataFromSoundResources) {
    // The explicit length of 16 is needed because the text contains zero bytes, at the first of
    // which a plain C string would end.
    const std::string riff = std::string("RIFF\x08\0\0\0WAVEfmt ", 16) + "rest";
    struct Row {
        const char* what;
        std::string data;
        bool converted;
        // dataBytes is the smaller of the claimed and the present count: 1000 claimed with 3 held
        // gives 3, and 2 claimed with 3 held gives 2.
        uint32_t rate, dataBytes;
        std::string samples;  // the WAVE data expected after the header (converted rows)
    } rows[] = {
        {"whole sound", Snd(5, 22050, "abcde"), true, 22050, 5, "abcde"},
        // The samples begin right after the 42-byte header; sizes count what is there.
        {"claims more than it holds", Snd(1000, 11025, "xyz"), true, 11025, 3, "xyz"},
        {"holds more than it claims", Snd(2, 8000, "xyz"), true, 8000, 2, "xy"},
        {"header only", Snd(10, 8000, ""), false, 0, 0, ""},
        {"shorter than its header", Snd(10, 8000, "").substr(0, 30), false, 0, 0, ""},
        {"wrong command", [] { std::string s = Snd(3, 8000, "abc"); s[13] = 0x52; return s; }(), false, 0, 0, ""},
        {"nothing", "", false, 0, 0, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ZPHandle h = ConvertSound(reinterpret_cast<const uint8_t*>(r.data.data()), r.data.size());
        // Refusal is a zero handle; there is no error code to compare.
        ASSERT_EQ(h != 0, r.converted);
        if (!h) continue;
        const uint8_t* w = static_cast<const uint8_t*>(ZPLockHandle(h));
        // No pad byte follows an odd count: 5 samples give 49 bytes.
        ASSERT_EQ(ZPGetHandleSize64(h), 44 + r.dataBytes);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(w), 4), "RIFF");
        // The RIFF size leaves out its own first 8 bytes, so the 44-byte header counts as 36; with
        // 5 samples the field is 41.
        EXPECT_EQ(Le32(w + 4), 36 + r.dataBytes);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(w + 8), 8), "WAVEfmt ");
        EXPECT_EQ(Le32(w + 16), 16u);
        EXPECT_EQ(w[20] | w[21] << 8, 1);   // PCM
        EXPECT_EQ(w[22] | w[23] << 8, 1);   // mono
        EXPECT_EQ(Le32(w + 24), r.rate);
        EXPECT_EQ(w[34] | w[35] << 8, 8);   // bits
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(w + 36), 4), "data");
        EXPECT_EQ(Le32(w + 40), r.dataBytes);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(w + 44), r.dataBytes), r.samples);
        ZPUnlockHandle(h);
        ZPDisposeHandle(h);
    }
    // WAVE data is handed out as it is.
    ZPHandle h = ConvertSound(reinterpret_cast<const uint8_t*>(riff.data()), riff.size());
    ASSERT_NE(h, 0u);
    EXPECT_EQ(std::string(static_cast<const char*>(ZPLockHandle(h)), size_t(ZPGetHandleSize64(h))), riff);
    ZPUnlockHandle(h);
    ZPDisposeHandle(h);
}

TEST_F(IconFile, SoundsByNumberAndName) {
    // As in the picture test, the old file is gone after this, so sFile must be set again before
    // any lookup.
    file = std::make_unique<resfix::MemoryFile>(resfix::ForkBytes({
        {"snd ", 1, Snd(4, 8000, "abcd"), "chime"},
        {"WAVE", 2, std::string("RIFF\x04\0\0\0WAVEfmt ", 16), ""},
        {"snd ", 3, Snd(4, 8000, ""), ""},
    }));
    sFile = file->get();
    ZPHandle wave = 0;
    int32_t id = 0;
    EXPECT_EQ(set.GetSound("$chime", &wave, &id), kScopeDisk);
    EXPECT_EQ(id, 1);
    ASSERT_NE(wave, 0u);
    // The 44-byte WAVE header plus the 4 samples of the chime.
    EXPECT_EQ(ZPGetHandleSize64(wave), 48u);
    ZPDisposeHandle(wave);
    EXPECT_EQ(set.GetSound("2", &wave, &id), kScopeDisk);
    // Stored WAVE data gets no second header, so its 16 bytes keep their size.
    EXPECT_EQ(ZPGetHandleSize64(wave), 16u);
    ZPDisposeHandle(wave);
    // Found, but nothing to play: -1 when data is asked for, found when it is not.
    EXPECT_EQ(set.GetSound("3", &wave, &id), -1);
    // wave still held the handle disposed above, so this shows that a failing GetSound clears it
    // itself.
    EXPECT_EQ(wave, 0u);
    // With no place for the data, the sound is merely located, so its lack of samples is not an
    // error.
    EXPECT_EQ(set.GetSound("3", nullptr, &id), kScopeDisk);
    EXPECT_EQ(set.GetSound("4", &wave, &id), 0);
}

}  // namespace
