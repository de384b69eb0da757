// The library interface: identification, format tables, loading and saving by format number,
// conversion, rectangle fitting and previews.
#include "image/imagelib.h"
#include "image/palette.h"

#include "zp/zp_endian.h"
#include "zp/zp_file.h"
#include "zp/zp_rez.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes ints, so characters, constants above 127 and computed values such as height >> 8 can share
// one braced list; each is cut to its low byte.
Bytes Of(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(uint8_t(x));
    return b;
}

// Identification of exactly these bytes (a heap block of their size, so a read past the end is
// caught under AddressSanitizer).
int32_t Identify(const Bytes& data, ImageInfo* info = nullptr, int32_t hint = 0, int32_t page = 0) {
    // Empty data still gets a one-byte block, so the call sees a valid pointer with size 0. That
    // is a different case from a null pointer, which answers -1. The copy is skipped then because
    // an empty vector's data() may be null.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[data.size() ? data.size() : 1]);
    if (!data.empty()) std::memcpy(exact.get(), data.data(), data.size());
    return IdentifyImage(exact.get(), data.size(), info, hint, page);
}

// The corners are inclusive: x0 = 0 and x1 = 9 describe ten columns, and at 8 bits the bytes per
// line come to 10 * 8 / 8 = 10. Only the 128 header bytes are made, with no pixel data behind
// them.
Bytes PCXHeader(int bpp, int planes, int x0, int y0, int x1, int y1) {
    Bytes h(128, 0);
    h[0] = 10, h[1] = 5, h[2] = 1, h[3] = uint8_t(bpp);
    ZPPutLE16(&h[4], uint16_t(x0)), ZPPutLE16(&h[6], uint16_t(y0));
    ZPPutLE16(&h[8], uint16_t(x1)), ZPPutLE16(&h[10], uint16_t(y1));
    h[65] = uint8_t(planes);
    ZPPutLE16(&h[66], uint16_t((x1 - x0 + 1) * bpp / 8));
    return h;
}

// A BMP information header of 40 bytes (with the "BM" file header when fileHeader is set),
// its colour table and pixel rows of the given bytes.
Bytes BMP(int32_t width, int32_t height, int bits, uint32_t used, bool fileHeader, uint64_t pixelBytes) {
    Bytes b;
    // Depths above 8 bits have no table. Otherwise a non-zero used count decides, and 0 stands for
    // the full 1 << bits: 8 bits with used 0 gives 256 entries.
    uint32_t colours = bits > 8 ? 0 : used ? used : 1u << bits;
    if (fileHeader) {
        b.resize(14, 0);
        b[0] = 'B', b[1] = 'M';
        // The pixel offset counts both headers and the table, 14 + 40 + 4 per entry; with three
        // colours it is 66.
        ZPPutLE32(&b[10], 54 + 4 * colours);
    }
    // The information header starts at 14 after a file header and at 0 without one; the fields
    // below are placed relative to it, so both forms share the code.
    size_t at = b.size();
    b.resize(at + 40, 0);
    ZPPutLE32(&b[at], 40);
    ZPPutLE32(&b[at + 4], uint32_t(width));
    ZPPutLE32(&b[at + 8], uint32_t(height));
    ZPPutLE16(&b[at + 12], 1);
    ZPPutLE16(&b[at + 14], uint16_t(bits));
    ZPPutLE32(&b[at + 32], used);
    b.resize(b.size() + 4 * colours + pixelBytes, 0x5A);
    return b;
}

// Builds a GIF up to its first image descriptor and optional local table; no compressed pixels
// follow. A localBits of 0 means no local table. The size argument is a minimum that pads with
// zeros and never shortens, so 0 leaves the data as built.
Bytes GIF(int screenBits, bool global, int localBits, int width, int height, size_t size) {
    Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
    b.resize(13, 0);
    // The logical screen gets a size of its own, 999 x 888, so a test can tell from the width
    // whether the answer came from the screen or from the image descriptor.
    ZPPutLE16(&b[6], 999), ZPPutLE16(&b[8], 888);
    // The low three bits hold the table's bit count less one. With screenBits 8 and a global table
    // the byte is 0x87, and 256 entries of 3 bytes, 768 in all, follow the 13 header bytes.
    b[10] = uint8_t((global ? 0x80 : 0) | (screenBits - 1));
    if (global) b.resize(b.size() + 3 * (size_t(1) << screenBits), 0x33);
    // A graphic control extension, then the image descriptor.
    for (int v : {0x21, 0xF9, 4, 1, 0, 0, 0, 0}) b.push_back(uint8_t(v));
    b.push_back(0x2C);
    for (int i = 0; i < 4; ++i) b.push_back(0);
    b.push_back(uint8_t(width)), b.push_back(uint8_t(width >> 8));
    b.push_back(uint8_t(height)), b.push_back(uint8_t(height >> 8));
    b.push_back(uint8_t(localBits ? 0x80 | (localBits - 1) : 0));
    if (localBits) b.resize(b.size() + 3 * (size_t(1) << localBits), 0x44);
    if (b.size() < size) b.resize(size, 0);
    return b;
}

// Builds the chunks of a PNG with correct lengths and CRCs. The IDAT bytes are not a valid zlib
// stream, so the result suits reading the header and palette but not decoding pixels.
Bytes PNG(uint32_t width, uint32_t height, int depth, int type, int paletteEntries) {
    Bytes b = Of({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
    auto chunk = [&](const char* name, Bytes data) {
        // An offset is kept rather than a pointer because the vector may move its storage when the
        // data and the CRC are appended.
        size_t at = b.size();
        b.resize(at + 8);
        // The length field counts the data alone, without the name and the CRC: 13 for IHDR.
        ZPPutBE32(&b[at], uint32_t(data.size()));
        std::memcpy(&b[at + 4], name, 4);
        b.insert(b.end(), data.begin(), data.end());
        // The CRC covers the chunk's name and data.
        uLong crc = crc32(0L, &b[at + 4], uInt(4 + data.size()));
        b.resize(b.size() + 4, 0);
        ZPPutBE32(&b[b.size() - 4], uint32_t(crc));
    };
    Bytes ihdr(13, 0);
    ZPPutBE32(&ihdr[0], width), ZPPutBE32(&ihdr[4], height);
    ihdr[8] = uint8_t(depth), ihdr[9] = uint8_t(type);
    chunk("IHDR", ihdr);
    // An unrelated chunk stands between IHDR and PLTE, so whoever looks for the palette has to
    // step over it by its length.
    chunk("gAMA", Bytes(4, 1));
    // Zero entries leave the chunk out. The count is not limited here, so a test can ask for 257
    // entries (771 bytes), one more than an 8-bit index can reach.
    if (paletteEntries) chunk("PLTE", Bytes(size_t(paletteEntries) * 3, 7));
    chunk("IDAT", Bytes(10, 0));
    chunk("IEND", {});
    return b;
}

// Builds the start marker, a JFIF segment and a baseline frame header with three components, but
// no quantisation or Huffman tables, so it serves header reading only. Sizes are big-endian,
// height first: 640 x 480 stores 1, 224, 2, 128.
Bytes JPEG(int width, int height, bool withScan) {
    Bytes b = Of({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    Bytes sof = Of({0xFF, 0xC0, 0x00, 0x11, 8, height >> 8, height & 0xFF, width >> 8, width & 0xFF, 3, 1, 0x22, 0,
                    2, 0x11, 1, 3, 0x11, 1});
    b.insert(b.end(), sof.begin(), sof.end());
    // Without the scan the data ends right after the frame header. The size is present in the
    // bytes even so, which lets a test check that an unfinished header gives no information.
    if (withScan) {
        Bytes sos = Of({0xFF, 0xDA, 0x00, 0x0C, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 0x3F, 0, 0x12, 0x34, 0xFF, 0xD9});
        b.insert(b.end(), sos.begin(), sos.end());
    }
    return b;
}

// Formats 1 and 2 both stand for GIF data: the signature answers 2 unless the hint is 1. A
// recognised signature overrides an unrelated hint, as PNG data hinted 1 gives 3. Without a
// signature, hints 7, 8 and 11 come back unchanged while hint 1 is dropped to 0.
TEST(Identify, SignaturesAndHints) {
    Bytes gif = {'G', 'I', 'F'};
    struct Case {
        const char* name;
        Bytes data;
        int32_t hint, want;
    } cases[] = {
        {"gif hint 1", gif, 1, 1},
        {"gif no hint", gif, 0, 2},
        {"gif hint 2", gif, 2, 2},
        {"png hint 1", Of({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}), 1, 3},
        {"png 7 bytes", Of({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}), 0, 0},
        {"short BM", Of({'B', 'M'}), 0, 4},
        {"jfif", Of({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F'}), 0, 9},
        {"exif", Of({0xFF, 0xD8, 0xFF, 0xE1, 0x12, 0x34, 'E', 'x', 'i', 'f'}), 0, 9},
        {"jpeg DB no signature", Of({0xFF, 0xD8, 0xFF, 0xDB, 0, 0x43, 0, 1, 2, 3, 4, 5}), 0, 0},
        {"jpeg DB keeps hint", Of({0xFF, 0xD8, 0xFF, 0xDB, 0, 0x43, 0, 1, 2, 3, 4, 5}), 8, 8},
        {"dcx", Of({0xB1, 0x68, 0xDE, 0x3A}), 0, 10},
        {"pcx", Of({0x0A}), 0, 6},
        {"pict", Of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0xFF}), 0, 5},
        {"pict version 2", Of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x11, 0x02, 0xFF}), 0, 5},
        {"empty hint 7", {}, 7, 7},
        {"empty no hint", {}, 0, 0},
        {"one byte", Of({0x42}), 0, 0},
        {"hint 1 forgotten", Of({1, 2, 3}), 1, 0},
        {"hint 11 kept", Of({1, 2, 3}), 11, 11},
    };
    // Each case runs with and without an information structure, since asking for the information
    // must not change the format that is answered.
    for (const Case& c : cases) {
        EXPECT_EQ(Identify(c.data, nullptr, c.hint), c.want) << c.name;
        ImageInfo info{};
        EXPECT_EQ(Identify(c.data, &info, c.hint), c.want) << c.name;
    }
    // A null pointer is an error even with a hint, unlike the empty data with hint 7 above, which
    // keeps the hint.
    EXPECT_EQ(IdentifyImage(nullptr, 10, nullptr, 7, 0), -1);
}

// The picture starts after 512 bytes: two bytes of size, the bounds at 514 and the version opcode
// at 522, which is offset 10 of the picture as in the headerless cases above. The bounds give 70 -
// 20 = 50 columns and 110 - 10 = 100 rows.
TEST(Identify, PICTAfterA512ByteHeader) {
    Bytes d(530, 0);
    ZPPutBE16(&d[514], 10), ZPPutBE16(&d[516], 20);  // top, left
    ZPPutBE16(&d[518], 110), ZPPutBE16(&d[520], 70);  // bottom, right
    d[522] = 0x11;
    d.back() = 0xFF;
    ImageInfo info;
    EXPECT_EQ(Identify(d, &info), 5);
    EXPECT_EQ(info.iWidth, 50);
    EXPECT_EQ(info.iHeight, 100);
    EXPECT_EQ(info.iPages, 1);
    // The final 0xFF is part of what is recognised: with another last byte the same data is no
    // PICT.
    d.back() = 0xFE;
    EXPECT_EQ(Identify(d, &info), 0);
}

// Every magic with nothing after it: recognised by its signature, no information, no read past
// the data.
TEST(Identify, BareMagicsGiveEmptyInformation) {
    struct Case {
        Bytes data;
        int32_t want;
    } cases[] = {
        {Of({'G', 'I', 'F'}), 2},
        {Of({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}), 3},
        {Of({'B', 'M'}), 4},
        {Of({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F'}), 9},
        {Of({0xFF, 0xD8, 0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f'}), 9},
        {Of({0xB1, 0x68, 0xDE, 0x3A}), 10},
        {Of({0x0A}), 6},
    };
    for (const Case& c : cases) {
        ImageInfo info;
        // The structure is filled with 0x55 first, so the zeros expected below must have been
        // written by the call and cannot be left over.
        std::memset(&info, 0x55, sizeof info);
        EXPECT_EQ(Identify(c.data, &info), c.want);
        EXPECT_EQ(info.iWidth, 0) << c.want;
        EXPECT_EQ(info.iHeight, 0) << c.want;
        EXPECT_EQ(info.iColors, 0) << c.want;
        EXPECT_EQ(info.iPages, 0) << c.want;
    }
    // Hinted icons: the 16 x 16 icon always answers, the colour icon needs 14 bytes.
    ImageInfo info;
    EXPECT_EQ(Identify({}, &info, 8), 8);
    EXPECT_EQ(info.iWidth, 16);
    EXPECT_EQ(info.iPages, 1);
    // Thirteen bytes are one short of the bounds' end at offset 14, so the hinted format is kept
    // but the size is 0.
    EXPECT_EQ(Identify(Bytes(13, 1), &info, 7), 7);
    EXPECT_EQ(info.iWidth, 0);
    Bytes cicn(14, 0);
    // The bounds are stored as top, left, bottom, right from offset 6, so 32 is the height and 24
    // the width.
    ZPPutBE16(&cicn[6], 0), ZPPutBE16(&cicn[8], 0), ZPPutBE16(&cicn[10], 32), ZPPutBE16(&cicn[12], 24);
    EXPECT_EQ(Identify(cicn, &info, 7), 7);
    EXPECT_EQ(info.iWidth, 24);
    EXPECT_EQ(info.iHeight, 32);
}

// Lengths from 0 to 63 of every signature's start, and of arbitrary bytes: no read past the data
// (AddressSanitizer watches the exact-size copies) and a format that fits the bytes present.
TEST(Identify, EveryShortLength) {
    // The five built sources carry a real signature and are longer than 63 bytes, so each cut
    // falls somewhere inside a header or table.
    std::vector<Bytes> sources = {GIF(8, true, 0, 5, 5, 200), PNG(3, 3, 8, 3, 4), BMP(2, 2, 8, 0, true, 8),
                                  JPEG(8, 8, true), PCXHeader(8, 1, 0, 0, 3, 3)};
    Bytes noise(64);
    // The pattern starts with 11, 48, 85, which begins none of the signatures tested above.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t(i * 37 + 11);
    sources.push_back(noise);
    for (const Bytes& s : sources) {
        // The second condition keeps begin() + n inside the source, should a shorter one be added.
        for (size_t n = 0; n <= 63 && n <= s.size(); ++n) {
            Bytes head(s.begin(), s.begin() + n);
            ImageInfo info;
            int32_t f = Identify(head, &info, 0, 0);
            EXPECT_GE(f, 0);
            EXPECT_LE(f, 10);
            // With no bytes nothing can match, and the only signature that fits in one byte is the
            // PCX's 0x0A. So 0 and 6 are the possible answers here.
            if (n < 2) {
                EXPECT_TRUE(f == 0 || f == 6) << n;
            }
        }
    }
}

TEST(Identify, GIFInformation) {
    ImageInfo info;
    // The width must be the image descriptor's 40, not the screen's 999. The colours come from the
    // global table, as there is no local one.
    EXPECT_EQ(Identify(GIF(8, true, 0, 40, 30, 0), &info), 2);
    EXPECT_EQ(info.iWidth, 40);
    EXPECT_EQ(info.iHeight, 30);
    EXPECT_EQ(info.iColors, 256);
    EXPECT_EQ(info.iPages, 1);
    EXPECT_EQ(Identify(GIF(8, true, 1, 7, 9, 0), &info), 2);
    EXPECT_EQ(info.iColors, 2);  // the local table is the one in effect
    EXPECT_EQ(info.iWidth, 7);
    // A GIF of 100 bytes has its information as well.
    EXPECT_EQ(Identify(GIF(2, true, 0, 4, 4, 100), &info), 2);
    EXPECT_EQ(info.iWidth, 4);
    EXPECT_EQ(info.iHeight, 4);
    // A descriptor cut off: the logical screen's size.
    Bytes cut = GIF(8, true, 0, 40, 30, 0);
    cut.resize(13 + 768 + 8 + 4);
    cut.resize(200, 0x3B);
    EXPECT_EQ(Identify(cut, &info), 2);
    EXPECT_EQ(info.iWidth, 999);
    // A global table running past the data.
    Bytes short_ = GIF(8, true, 0, 40, 30, 0);
    // The global table would end at 13 + 768 = 781, so 300 bytes stop inside it and the image
    // descriptor is out of reach. The screen width 999 is then the answer.
    short_.resize(300);
    EXPECT_EQ(Identify(short_, &info), 2);
    EXPECT_EQ(info.iWidth, 999);
}

TEST(Identify, BMPInformationAndBareHeaders) {
    ImageInfo info;
    EXPECT_EQ(Identify(BMP(4, 2, 8, 0, true, 8), &info), 4);
    EXPECT_EQ(info.iWidth, 4);
    EXPECT_EQ(info.iHeight, 2);
    EXPECT_EQ(info.iColors, 256);
    // A negative height marks rows stored from the top down; the information gives its magnitude.
    // A 24-bit image has no table, hence 0 colours.
    EXPECT_EQ(Identify(BMP(3, -5, 24, 0, true, 45), &info), 4);
    EXPECT_EQ(info.iHeight, 5);
    EXPECT_EQ(info.iColors, 0);
    // A bare information header with its pixels is a BMP; without enough pixels it is not.
    EXPECT_EQ(Identify(BMP(4, 4, 24, 0, false, 48), &info), 4);
    EXPECT_EQ(info.iWidth, 4);
    // Four rows of 4 * 3 = 12 bytes need 48 bytes. With no "BM" to go by, the pixels must really
    // be there, so 47 is refused.
    EXPECT_EQ(Identify(BMP(4, 4, 24, 0, false, 47)), 0);
    // Headers asking for more than the data holds, or palettes larger than 256 entries.
    tBMPLayout layout;
    // The 16 bytes of pixels are nowhere near the roughly 17 billion that 65535 x 65535 at 4 bytes
    // asks for. The layout is refused here while identification below still succeeds.
    EXPECT_EQ(ParseBMPHeader(&layout, BMP(65535, 65535, 32, 0, true, 16).data(), 54 + 16), -1);
    EXPECT_EQ(Identify(BMP(65535, 65535, 32, 0, true, 16), &info), 4);
    EXPECT_EQ(info.iWidth, 65535);  // the information still tells the size
    // An 8-bit image can index 256 entries, so a used count of 257 must be refused although the
    // bytes for the table are present.
    Bytes big = BMP(2, 2, 8, 257, true, 8);
    EXPECT_EQ(ParseBMPHeader(&layout, big.data(), big.size()), -1);
    // At 4 bytes a pixel this size comes close to 2^64 bytes, past the range of a signed 64-bit
    // number, so the size check has to hold without wrapping. The 56 bytes are the 40-byte header
    // and 16 of pixels.
    EXPECT_EQ(ParseBMPHeader(&layout, BMP(0x7FFFFFFF, 0x7FFFFFFF, 32, 0, false, 16).data(), 56), -1);
    Bytes ok = BMP(2, 2, 8, 3, true, 8);
    ASSERT_EQ(ParseBMPHeader(&layout, ok.data(), ok.size()), 0);
    EXPECT_EQ(layout.colors, 3);
    EXPECT_EQ(layout.pixelOffset, 54u + 12u);
    // One byte less than the two headers together, 14 + 40.
    EXPECT_EQ(ParseBMPHeader(&layout, ok.data(), 53), -1);
}

TEST(Identify, PNGJPEGPCXAndDCXInformation) {
    ImageInfo info;
    EXPECT_EQ(Identify(PNG(5, 7, 8, 3, 4), &info), 3);
    EXPECT_EQ(info.iWidth, 5);
    EXPECT_EQ(info.iHeight, 7);
    EXPECT_EQ(info.iColors, 4);
    EXPECT_EQ(Identify(PNG(300, 2, 16, 2, 0), &info), 3);
    EXPECT_EQ(info.iColors, 0);
    EXPECT_EQ(info.iWidth, 300);
    // Bad contents do not undo the signature: the format is still 3 while the information stays
    // zero. The zero width two lines on behaves the same way.
    EXPECT_EQ(Identify(PNG(3, 3, 8, 3, 257), &info), 3);  // 257 palette entries: no information
    EXPECT_EQ(info.iWidth, 0);
    EXPECT_EQ(Identify(PNG(0, 3, 8, 2, 0), &info), 3);
    EXPECT_EQ(info.iWidth, 0);

    EXPECT_EQ(Identify(JPEG(640, 480, true), &info), 9);
    EXPECT_EQ(info.iWidth, 640);
    EXPECT_EQ(info.iHeight, 480);
    EXPECT_EQ(info.iPages, 1);
    // The previous call left 640 in info, so the 0 below also shows that stale information is
    // cleared.
    EXPECT_EQ(Identify(JPEG(640, 480, false), &info), 9);  // no scan: the header is incomplete
    EXPECT_EQ(info.iWidth, 0);

    Bytes pcx = PCXHeader(8, 1, 0, 0, 9, 4);
    EXPECT_EQ(Identify(pcx, &info), 6);
    EXPECT_EQ(info.iWidth, 10);
    EXPECT_EQ(info.iHeight, 5);
    EXPECT_EQ(info.iColors, 256);
    // Three planes of 8 bits are true colour and have no table, unlike the single 8-bit plane
    // above with its 256 entries.
    EXPECT_EQ(Identify(PCXHeader(8, 3, 0, 0, 1, 1), &info), 6);
    EXPECT_EQ(info.iColors, 0);
    EXPECT_EQ(Identify(PCXHeader(1, 1, 0, 0, 1, 1), &info), 6);
    EXPECT_EQ(info.iColors, 2);

    // After the magic comes a list of little-endian page offsets ended by 0. The list fills the
    // first 16 bytes, so page 0 starts at 16 and page 1 at 16 + 128 = 144.
    Bytes dcx = Of({0xB1, 0x68, 0xDE, 0x3A, 16, 0, 0, 0, 144, 0, 0, 0, 0, 0, 0, 0});
    Bytes page0 = PCXHeader(8, 1, 0, 0, 19, 9), page1 = PCXHeader(1, 1, 0, 0, 2, 2);
    dcx.insert(dcx.end(), page0.begin(), page0.end());
    dcx.insert(dcx.end(), page1.begin(), page1.end());
    EXPECT_EQ(DCXPageCount(dcx.data(), dcx.size()), 2);
    EXPECT_EQ(Identify(dcx, &info, 0, 0), 10);
    EXPECT_EQ(info.iWidth, 20);
    EXPECT_EQ(info.iPages, 2);
    EXPECT_EQ(Identify(dcx, &info, 0, 1), 10);
    EXPECT_EQ(info.iWidth, 3);
    EXPECT_EQ(info.iColors, 2);
    // Pages count from 0, so page 2 does not exist: the file is still a DCX, but no size is given.
    EXPECT_EQ(Identify(dcx, &info, 0, 2), 10);
    EXPECT_EQ(info.iWidth, 0);
    // Seven bytes hold the magic and only part of the first offset, so no page can be counted.
    EXPECT_EQ(DCXPageCount(dcx.data(), 7), 0);
    ZPHandle h = 0;
    ASSERT_EQ(ZPPtrToHandle(dcx.data(), &h, dcx.size()), 0);
    EXPECT_EQ(DCXPageCountHandle(h), 2);
    EXPECT_EQ(IdentifyImageHandle(h, &info, 0, 1), 10);
    EXPECT_EQ(info.iWidth, 3);
    // The handle must come back unlocked after the calls that read through it.
    EXPECT_FALSE(ZPIsHandleLocked(h));
    ZPDisposeHandle(h);
    EXPECT_EQ(IdentifyImageHandle(0, &info, 0, 0), 0);
    EXPECT_EQ(DCXPageCountHandle(0), 0);
}

TEST(Tables, DataTypesAndExtensions) {
    // Packs four characters into one number with the first in the top byte, the order in which the
    // table's codes are compared.
    auto code = [](const char* s) {
        return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
               uint8_t(s[3]);
    };
    EXPECT_EQ(gDataTypeCodes[0], code("NULL"));
    EXPECT_EQ(gDataTypeCodes[13], code("ZPST"));
    EXPECT_EQ(gDataTypeCodes[41], code("ut16"));
    // The last code stands at index 41 and is followed by a zero entry.
    EXPECT_EQ(gDataTypeCodes[42], 0u);
    struct {
        const char* c;
        // The mapping is not symmetric: formats 1 and 2 both give GIFf, which leads back to 1, and
        // format 7 gives cicn, which leads back to 0.
        int32_t format;
    } toFormat[] = {{"GIFf", 1}, {"PNGf", 3}, {"BMPf", 4}, {"PICT", 5}, {"JPEG", 9},
                    {"cicn", 0}, {"TEXT", 0}, {"NULL", 0}, {"xxxx", 0}};
    for (auto& t : toFormat) EXPECT_EQ(DataTypeToFormat(code(t.c)), t.format) << t.c;
    struct {
        int32_t format;
        const char* c;
    } toCode[] = {{1, "GIFf"}, {2, "GIFf"}, {3, "PNGf"}, {4, "BMPf"}, {5, "PICT"}, {6, "NULL"},
                  {7, "cicn"}, {8, "NULL"}, {9, "JPEG"}, {10, "NULL"}, {0, "NULL"}, {-4, "NULL"}, {99, "NULL"}};
    for (auto& t : toCode) EXPECT_EQ(FormatToDataType(t.format), code(t.c)) << t.format;
    EXPECT_STREQ(FormatToExtension(9), ".jpg");
    EXPECT_STREQ(FormatToExtension(2), ".gif");
    EXPECT_STREQ(FormatToExtension(10), ".dcx");
    EXPECT_STREQ(FormatToExtension(8), "");
    struct {
        const char* name;
        // Case is ignored, and the extension must have something before it: "a.gif" gives 2 but
        // ".gif" gives 0. A bare "gif" has no dot and does not match either.
        int32_t format;
    } names[] = {{".gif", 0}, {"a.gif", 2}, {"PHOTO.JPEG", 9}, {"x.Jpg", 9}, {"scan.rle", 1},
                 {"pic.PCT", 5}, {"fax.dcx", 10}, {"gif", 0}, {"", 0}, {"a.tiff", 0}};
    for (auto& n : names) EXPECT_EQ(ExtensionToFormat(n.name), n.format) << n.name;
    EXPECT_EQ(ExtensionToFormat(nullptr), 0);
    EXPECT_TRUE(EndsWithNoCase("abc.GIF", ".gif"));
    EXPECT_FALSE(EndsWithNoCase(".gif", ".gif"));
}

// The image is scaled down but never up, and what overhangs is cropped evenly. For a 100 x 50 box
// and an image 200 wide and 400 high, the width needs a factor of 2, so 50 * 2 = 100 source rows
// are taken, from (400 - 100) / 2 = 150 to 250. An image 50 wide in a box of 100 keeps its width
// and is centred at 25 to 75.
TEST(Rects, CenterFitRect) {
    struct Case {
        RECT rect;
        // Height comes before width here and in the call, so {20, 10} is an image 10 wide and 20
        // high.
        int32_t ih, iw;
        RECT dest, src;
    } cases[] = {
        {{0, 0, 0, 10}, 5, 5, {0, 0, 0, 10}, {0, 0, 0, 0}},
        {{0, 0, 100, 100}, 20, 10, {45, 40, 55, 60}, {0, 0, 10, 20}},
        {{0, 0, 100, 100}, 100, 200, {0, 0, 100, 100}, {50, 0, 150, 100}},
        {{10, 10, 110, 60}, 400, 200, {10, 10, 110, 60}, {0, 150, 200, 250}},
        {{0, 0, 100, 100}, 200, 400, {0, 0, 100, 100}, {100, 0, 300, 200}},
        {{0, 0, 100, 100}, 300, 50, {25, 0, 75, 100}, {0, 100, 50, 200}},
        {{0, 0, 100, 40}, 20, 300, {0, 10, 100, 30}, {100, 0, 200, 20}},
    };
    for (const Case& c : cases) {
        // The source starts as -1, so the zero rectangle expected for an empty box must have been
        // written by the call.
        RECT r = c.rect, s{-1, -1, -1, -1};
        CenterFitRect(&r, &s, c.ih, c.iw);
        EXPECT_EQ(std::vector<int32_t>({r.left, r.top, r.right, r.bottom}),
                  std::vector<int32_t>({c.dest.left, c.dest.top, c.dest.right, c.dest.bottom}))
            << c.iw << "x" << c.ih;
        EXPECT_EQ(std::vector<int32_t>({s.left, s.top, s.right, s.bottom}),
                  std::vector<int32_t>({c.src.left, c.src.top, c.src.right, c.src.bottom}))
            << c.iw << "x" << c.ih;
    }
}

// The ratio is given as height, then width. For 1 and 4, a box 100 wide gets a height of 25, and
// the margin (50 - 25) / 2 is cut from 12.5 to 12.
TEST(Rects, FitRectAspectAndMulDiv) {
    RECT r{0, 0, 100, 50}, out;
    FitRectAspect(&r, &out, 1, 1);
    EXPECT_EQ(std::vector<int32_t>({out.left, out.top, out.right, out.bottom}), std::vector<int32_t>({25, 0, 75, 50}));
    FitRectAspect(&r, &out, 1, 4);
    EXPECT_EQ(std::vector<int32_t>({out.left, out.top, out.right, out.bottom}), std::vector<int32_t>({0, 12, 100, 37}));
    FitRectAspect(&r, &out, 3, 0);  // no ratio: a square
    EXPECT_EQ(std::vector<int32_t>({out.left, out.top, out.right, out.bottom}), std::vector<int32_t>({25, 0, 75, 50}));
    struct {
        int32_t a, b, c, want;
    } md[] = {{5, 1, 2, 3},   {-5, 1, 2, -3}, {5, -1, 2, -3}, {5, 1, -2, -3}, {-5, -1, -2, -3},
              {4, 1, 3, 1},   {5, 1, 3, 2},   {7, 0, 3, 0},   {1, 1, 0, -1},  {INT32_MAX, 2, 1, -1},
              {65536, 65536, 65536, 65536},   {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}};
    for (auto& m : md) EXPECT_EQ(MulDiv(m.a, m.b, m.c), m.want) << m.a << "*" << m.b << "/" << m.c;
    RECT a{0, 0, 10, 10}, b{5, 5, 20, 20}, c{10, 0, 20, 5}, o;
    EXPECT_TRUE(IntersectRect(&o, &a, &b));
    EXPECT_EQ(std::vector<int32_t>({o.left, o.top, o.right, o.bottom}), std::vector<int32_t>({5, 5, 10, 10}));
    // These two share just the edge at x = 10. The right and bottom edges are exclusive, so
    // touching is no overlap and the output is emptied.
    EXPECT_FALSE(IntersectRect(&o, &a, &c));
    EXPECT_EQ(o.right, 0);
    EXPECT_TRUE(SetRect(&o, 1, 2, 3, 4));
    EXPECT_EQ(o.bottom, 4);
}

TEST(Gdi, TrueColourDisplayAndSections) {
    EXPECT_EQ(GetDeviceCaps(nullptr, BITSPIXEL), 32);
    EXPECT_EQ(GetDeviceCaps(nullptr, NUMCOLORS), -1);
    EXPECT_EQ(GetDeviceCaps(nullptr, RASTERCAPS) & RC_PALETTE, 0);
    // The top byte is dropped and the three colour bytes stay as they are.
    EXPECT_EQ(GetNearestColor(nullptr, 0x12345678), 0x00345678u);
    EXPECT_EQ(GetSysColor(COLOR_WINDOW), RGB(255, 255, 255));
    EXPECT_EQ(GetSysColor(COLOR_WINDOWTEXT), RGB(0, 0, 0));
    BITMAPINFO info{};
    info.bmiHeader.biSize = 40;
    info.bmiHeader.biWidth = 3;
    // A negative height asks for rows from the top down; two rows of 12 bytes make the 24 checked
    // below.
    info.bmiHeader.biHeight = -2;
    info.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    HBITMAP h = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetDIBSectionSize(h), 24u);  // rows of 9 bytes padded to 12
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bits) % 16, 0u);
    EXPECT_TRUE(DeleteObject(h));
    EXPECT_FALSE(DeleteObject(nullptr));
    // A depth of 7 is not a valid bitmap depth. The failed call must also reset bits, which still
    // points into the section deleted above.
    info.bmiHeader.biBitCount = 7;
    EXPECT_EQ(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
    EXPECT_EQ(bits, nullptr);
    info.bmiHeader.biBitCount = 8;
    info.bmiHeader.biWidth = 0;
    EXPECT_EQ(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Loading, saving and converting through the codec table. The table's codecs of this build are
// replaced for a test by small stand-ins and put back afterwards.

class CodecSwap {
public:
    // SetImageCodec hands back the entry it replaces, and the destructor puts that entry back.
    // Since this runs at the end of the scope, the table is restored even when an ASSERT leaves
    // the test early.
    CodecSwap(int32_t format, tImageCodec codec) : format_(format), old_(SetImageCodec(format, codec)) {}
    ~CodecSwap() { SetImageCodec(format_, old_); }

private:
    int32_t format_;
    tImageCodec old_;
};

// A stand-in reader for "BM" data: byte 2 picks the pixel type, bytes 3 and 4 the size; pixels
// are a pattern of the position, palettes use 4 of 10 entries (indexes 2, 5, 7, 9).
int32_t ReadStandIn(const uint8_t* data, uint64_t size, CDIBitmap* b, int32_t, int32_t) {
    // A bare "BM" passes identification but fails here, which gives the tests a load error on
    // demand.
    if (size < 5) return kImgBadData;
    uint32_t type = data[2];
    if (!b->Create(data[3], data[4], type)) return kImgNoData;
    // Ten entries are set although the pixels use four, so a test can tell a compacted palette (4)
    // from an untouched one (10).
    for (int i = 0; i < 10; ++i) b->SetPaletteEntry(i, uint8_t(i * 20), uint8_t(255 - i * 20), uint8_t(i));
    static const uint8_t kUsed[4] = {2, 5, 7, 9};
    for (int32_t y = 0; y < b->iHeight; ++y)
        for (int32_t x = 0; x < b->iWidth; ++x) {
            if (type == kDIBMono) b->SetBit(x, y, uint8_t((x + y) & 1));
            // The step of 2 per row shifts the pattern: row 0 runs 2, 5, 7, 9 and row 1 starts at
            // 7. Four pixels in a row already use the four indexes.
            if (type == kDIBIndexed) b->SetIndex(x, y, kUsed[(x + 2 * y) % 4]);
            if (type == kDIBDirect) b->SetRGBA(x, y, uint8_t(x * 40), uint8_t(y * 40), uint8_t(x * y), 255);
        }
    return 0;
}

// What the stand-in writers were given.
struct Written {
    uint32_t type = 99;
    int32_t colours = -1, width = 0, height = 0, quality = -1;
    int calls = 0;
} gWritten;

// A stand-in JPEG writer that, like the real one, takes only 32-bit images; it writes
// "JPEG" and the size, padded by width x height bytes.
ZPHandle WriteStandInJPEG(CDIBitmap* b, int32_t quality) {
    // Recorded before the type check, so a refused call can be seen too. The count carries over
    // from the previous record because the whole structure is replaced.
    gWritten = Written{b->iType, b->iNumColors, b->iWidth, b->iHeight, quality, gWritten.calls + 1};
    if (b->iType != kDIBDirect) return 0;
    Bytes out = {'J', 'P', 'E', 'G', uint8_t(b->iWidth), uint8_t(b->iHeight)};
    // The output grows with the area and ignores the quality: 64 x 64 gives 6 + 4096 = 4102 bytes.
    // The size-limit tests depend on this.
    out.resize(out.size() + size_t(b->iWidth) * size_t(b->iHeight), 0);
    ZPHandle h = 0;
    ZPPtrToHandle(out.data(), &h, out.size());
    return h;
}

// Stands in for the GIF and PNG writers: it refuses anything but an indexed image, so a non-zero
// handle shows that the image was reduced before it got here.
ZPHandle WriteStandInPalette(CDIBitmap* b, int32_t quality) {
    gWritten = Written{b->iType, b->iNumColors, b->iWidth, b->iHeight, quality, gWritten.calls + 1};
    if (b->iType != kDIBIndexed) return 0;
    return ZPNewHandle(1);
}

// The caller owns the handle and must dispose of it.
ZPHandle HandleOf(const Bytes& b) {
    ZPHandle h = 0;
    EXPECT_EQ(ZPPtrToHandle(b.data(), &h, b.size()), 0);
    return h;
}

TEST(Library, FormatsOutsideTheRangeAndMissingCodecs) {
    CDIBitmap b;
    ASSERT_TRUE(b.Create(3, 3, 1));
    b.SetIndex(1, 1, 9);
    // The pointer is kept to show that a refused format leaves the existing image alone, without
    // freeing or recreating its pixels.
    uint8_t* pixels = b.pPixels;
    Bytes data = Of({'B', 'M', 1, 3, 3});
    for (int32_t f : {0, 11, -1}) {
        EXPECT_EQ(LoadImageData(data.data(), data.size(), f, 0, &b, 0), kImgBadFormat) << f;
        EXPECT_EQ(b.pPixels, pixels);
        EXPECT_EQ(b.iWidth, 3);
    }
    EXPECT_EQ(LoadImageData(nullptr, 5, 4, 0, &b, 0), kImgNoData);
    EXPECT_EQ(LoadImageHandle(0, 4, 0, &b, 0), kImgNoData);
    // An arbitrary marker: when there is no writer, SaveAs must not touch the output. A writer
    // that runs and fails sets it to 0 instead, as the next test shows.
    ZPHandle out = 0x1234;
    for (int32_t f : {0, 5, 7, 8, 10, 11}) {
        EXPECT_EQ(b.SaveAs(&out, f, 0), kImgNoWriter) << f;
        EXPECT_EQ(out, 0x1234u);
    }
    // Formats whose codec is not in this build answer 4200 too.
    for (int32_t f = 1; f <= 10; ++f) {
        // Keeps the entry's info and removes both reader and writer. The swap lives for one round
        // of the loop, so one format at a time is without its codec.
        CodecSwap none(f, tImageCodec{GetImageCodec(f)->info, nullptr, nullptr});
        EXPECT_EQ(LoadImageData(data.data(), data.size(), f, 0, &b, 0), kImgNoWriter) << f;
        EXPECT_EQ(b.SaveAs(&out, f, 0), kImgNoWriter) << f;
        EXPECT_EQ(out, 0x1234u);
    }
}

TEST(Library, SaveAsCallsTheWriterAndJPEGQuality) {
    CodecSwap jpeg(kFormatJPEG, tImageCodec{GetImageCodec(kFormatJPEG)->info, nullptr, WriteStandInJPEG});
    CDIBitmap b;
    ASSERT_TRUE(b.Create(4, 2, 2));
    ZPHandle out = 0;
    // A quality of 0 selects the default of 80; a non-zero value such as 55 below is passed on
    // unchanged.
    EXPECT_EQ(b.SaveAs(&out, kFormatJPEG, 0), 0);
    EXPECT_EQ(gWritten.quality, 80);
    ASSERT_NE(out, 0u);
    EXPECT_EQ(ZPGetHandleSize(out), 6u + 8u);
    ZPDisposeHandle(out);
    EXPECT_EQ(b.SaveAs(&out, kFormatJPEG, 55), 0);
    EXPECT_EQ(gWritten.quality, 55);
    ZPDisposeHandle(out);
    // A writer that produces nothing still answers 0; the handle is the sign.
    ASSERT_TRUE(b.Create(4, 2, 1));
    out = 0x77;
    EXPECT_EQ(b.SaveAs(&out, kFormatJPEG, 0), 0);
    EXPECT_EQ(out, 0u);
}

TEST(Library, ConvertImageEightBitToJPEGConvertsFirst) {
    CodecSwap reader(kFormatBMP, tImageCodec{GetImageCodec(kFormatBMP)->info, ReadStandIn, nullptr});
    CodecSwap jpeg(kFormatJPEG, tImageCodec{GetImageCodec(kFormatJPEG)->info, nullptr, WriteStandInJPEG});
    // The writer accepts 32-bit images alone, so a non-zero output for the indexed and one-bit
    // sources proves that they were converted before writing.
    for (uint32_t type : {kDIBIndexed, kDIBMono, kDIBDirect}) {
        ZPHandle src = HandleOf(Of({'B', 'M', int(type), 6, 4}));
        ZPHandle out = 0;
        ImageInfo info{};
        EXPECT_EQ(ConvertImage(src, kFormatBMP, &out, kFormatJPEG, &info, 0), 0);
        EXPECT_EQ(gWritten.type, kDIBDirect) << type;
        EXPECT_EQ(gWritten.quality, 80);
        EXPECT_NE(out, 0u) << type;
        EXPECT_EQ(info.iWidth, 6);
        EXPECT_EQ(info.iHeight, 4);
        EXPECT_EQ(info.iPages, 1);
        if (out) ZPDisposeHandle(out);
        ZPDisposeHandle(src);
    }
}

TEST(Library, ConvertImageReducesForPaletteFormats) {
    CodecSwap reader(kFormatBMP, tImageCodec{GetImageCodec(kFormatBMP)->info, ReadStandIn, nullptr});
    CodecSwap gif(kFormatGIF, tImageCodec{GetImageCodec(kFormatGIF)->info, nullptr, WriteStandInPalette});
    CodecSwap png(kFormatPNG, tImageCodec{GetImageCodec(kFormatPNG)->info, nullptr, WriteStandInPalette});
    // 8 bits: the palette is compacted to the 4 colours in use.
    ZPHandle src = HandleOf(Of({'B', 'M', 1, 5, 5}));
    ZPHandle out = 0;
    ImageInfo info{};
    EXPECT_EQ(ConvertImage(src, kFormatBMP, &out, kFormatGIF, &info, 0), 0);
    EXPECT_EQ(gWritten.type, kDIBIndexed);
    // The 5 x 5 image uses indexes 2, 5, 7 and 9 of ten entries. The information below must report
    // the compacted count, not the loaded one.
    EXPECT_EQ(gWritten.colours, 4);
    EXPECT_EQ(info.iColors, 4);
    ASSERT_NE(out, 0u);
    ZPDisposeHandle(out);
    // PNG keeps the palette as it was.
    EXPECT_EQ(ConvertImage(src, kFormatBMP, &out, kFormatPNG, &info, 0), 0);
    EXPECT_EQ(gWritten.colours, 10);
    ZPDisposeHandle(out);
    ZPDisposeHandle(src);
    // 32 bits are reduced to a palette.
    src = HandleOf(Of({'B', 'M', 2, 5, 5}));
    EXPECT_EQ(ConvertImage(src, kFormatBMP, &out, kFormatGIF, &info, 0), 0);
    EXPECT_EQ(gWritten.type, kDIBIndexed);
    // The exact number is left to the colour reduction; the test asks just that the reported count
    // is the one the writer was given.
    EXPECT_EQ(info.iColors, gWritten.colours);
    EXPECT_GT(gWritten.colours, 1);
    ZPDisposeHandle(out);
    // A load error is the answer, with no output and no information.
    ZPHandle bad = HandleOf(Of({'B', 'M'}));
    // Filled with sevens to show that a failed load leaves the caller's information as it was.
    info = ImageInfo{7, 7, 7, 7};
    out = 0;
    EXPECT_EQ(ConvertImage(bad, kFormatBMP, &out, kFormatGIF, &info, 0), kImgBadData);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(info.iWidth, 7);
    ZPDisposeHandle(bad);
    // The information pointer may be null, and loading works here: the missing PICT writer alone
    // causes the error.
    EXPECT_EQ(ConvertImage(src, kFormatBMP, &out, kFormatPICT, nullptr, 0), kImgNoWriter);
    ZPDisposeHandle(src);
}

// ---------------------------------------------------------------------------------------------
// Previews.

void Stripes(CDIBitmap* b, int32_t w, int32_t h) {
    // An ASSERT in a helper leaves the helper and not the test that called it; the test would go
    // on with an empty image.
    ASSERT_TRUE(b->Create(w, h, kDIBDirect));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // Integer division makes three bands. At a width of 200, columns 0 to 66 are red, 67
            // to 133 green and 134 to 199 blue.
            int part = x * 3 / w;
            b->SetRGBA(x, y, part == 0 ? 255 : 0, part == 1 ? 255 : 0, part == 2 ? 255 : 0, 255);
        }
}

TEST(Preview, SizesOfTheThreeModes) {
    CDIBitmap src;
    Stripes(&src, 200, 100);
    struct Case {
        int32_t mode, w, h;
    } cases[] = {{0, 128, 64}, {1, 64, 64}, {2, 64, 64}};
    for (const Case& c : cases) {
        CDIBitmap copy(src);
        // A pointer that is neither null nor usable, so the output has to be written by the call
        // for the reads below to work.
        CDIBitmap* out = reinterpret_cast<CDIBitmap*>(1);
        ASSERT_EQ(copy.MakePreview(64, 64, c.mode, &out, nullptr, 0, 50), 0) << c.mode;
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->iWidth, c.w) << c.mode;
        EXPECT_EQ(out->iHeight, c.h) << c.mode;
        EXPECT_EQ(out->iType, kDIBDirect);
        uint8_t r, g, b, a;
        out->GetRGBA(out->iWidth / 2, out->iHeight / 2, &r, &g, &b, &a);
        if (c.mode == 1) {  // the centred square holds the green middle third and parts of the others
            EXPECT_GT(g, 200);
            // The crop keeps source columns 50 to 150, so the left edge falls in the red band,
            // which ends at 66, and the middle in the green one.
            out->GetRGBA(0, 32, &r, &g, &b, &a);
            EXPECT_GT(r, 200);
        }
        if (c.mode == 2) {  // the top-left 64 x 64 is all red: taken over unscaled
            // The last pixel of the cut, source column 63, still lies in the red band. Any scaling
            // down would bring green into this corner.
            out->GetRGBA(63, 63, &r, &g, &b, &a);
            EXPECT_EQ(r, 255);
            EXPECT_EQ(g, 0);
        }
        delete out;
    }
}

TEST(Preview, OddShapesAndFailures) {
    // 1 x 10,000 pixels: covering a square box would need a 64 x 640,000 image, which is refused
    // before anything is allocated; cropped to the box first it works.
    CDIBitmap tall;
    ASSERT_TRUE(tall.Create(1, 10000, kDIBIndexed));
    // No pixel is set, so the test counts on a new image holding index 0 throughout; entry 0 is
    // what shows up in the preview.
    tall.SetPaletteEntry(0, 9, 9, 9);
    CDIBitmap* out = nullptr;
    EXPECT_EQ(tall.MakePreview(64, 64, 0, &out, nullptr, 0, 50), -1);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(tall.MakePreview(64, 64, 1, &out, nullptr, 0, 50), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->iWidth, 64);
    uint8_t r, g, b, a;
    out->GetRGBA(10, 10, &r, &g, &b, &a);
    EXPECT_EQ(r, 9);
    delete out;
    // One-bit images are widened on the way.
    CDIBitmap mono;
    ASSERT_TRUE(mono.Create(32, 32, kDIBMono));
    ASSERT_EQ(mono.MakePreview(16, 16, 0, &out, nullptr, 0, 50), 0);
    EXPECT_EQ(out->iWidth, 16);
    delete out;
    // Mode 2 needs an image at least as large as the box; otherwise the whole image is used.
    CDIBitmap small;
    Stripes(&small, 30, 30);
    // The source is 30 x 30, too small to cut 64 x 64 from it, so it is scaled up to the box
    // instead.
    ASSERT_EQ(small.MakePreview(64, 64, 2, &out, nullptr, 0, 50), 0);
    EXPECT_EQ(out->iWidth, 64);
    delete out;
    CDIBitmap empty;
    // An image that was never created and a box without width are both refused.
    EXPECT_EQ(empty.MakePreview(64, 64, 0, &out, nullptr, 0, 50), -1);
    EXPECT_EQ(small.MakePreview(0, 64, 0, &out, nullptr, 0, 50), -1);
}

int32_t gProgressCalls = 0;
// Counts the call and returns 1 from the first one on; a non-zero answer stops the work.
int32_t AbortProgress(uint64_t) { return ++gProgressCalls > 0 ? 1 : 0; }

TEST(Preview, ProgressAbortEndsThePreview) {
    CDIBitmap src;
    Stripes(&src, 300, 300);
    src.SetProgressProc(AbortProgress, 0, 1);
    gProgressCalls = 0;
    CDIBitmap* out = nullptr;
    EXPECT_EQ(src.MakePreview(64, 64, 0, &out, nullptr, 0, 50), -1);
    EXPECT_EQ(out, nullptr);
    // Shows that the callback was reached, so the -1 above is not the result of some earlier
    // refusal.
    EXPECT_GT(gProgressCalls, 0);
}

TEST(Preview, JPEGTriesAndSizeLimit) {
    CodecSwap jpeg(kFormatJPEG, tImageCodec{GetImageCodec(kFormatJPEG)->info, nullptr, WriteStandInJPEG});
    CDIBitmap src;
    Stripes(&src, 200, 100);
    ZPHandle j = 0x99;
    CDIBitmap* out = nullptr;
    // A limit of 0 means no limit: the 4102 bytes are accepted at the first size, with the quality
    // passed through.
    ASSERT_EQ(src.MakePreview(64, 64, 1, &out, &j, 0, 50), 0);
    ASSERT_NE(j, 0u);
    EXPECT_EQ(ZPGetHandleSize(j), 6u + 64u * 64u);
    EXPECT_EQ(gWritten.quality, 50);
    ZPDisposeHandle(j);
    delete out;
    // A limit the first try misses: the second try is smaller and fits.
    ASSERT_EQ(src.MakePreview(64, 64, 1, nullptr, &j, 1000, 50), 0);
    ASSERT_NE(j, 0u);
    EXPECT_LE(ZPGetHandleSize(j), 1000u);
    EXPECT_EQ(gWritten.width, gWritten.height);
    EXPECT_LT(gWritten.width, 64);
    ZPDisposeHandle(j);
    // A limit no try can meet: 0, no JPEG, no bitmap.
    j = 0x99;
    out = reinterpret_cast<CDIBitmap*>(1);
    EXPECT_EQ(src.MakePreview(64, 64, 1, &out, &j, 3, 50), 0);
    EXPECT_EQ(j, 0u);
    EXPECT_EQ(out, nullptr);
}

// The preview file: one 'JPEG' resource 32765 with an empty name, read back by the resource reader.
void ExpectPreviewFile(const void* image, uint64_t size) {
    CRezFmt rez;
    ASSERT_EQ(rez.ReadMapFromImage(image, size_t(size)), 0);
    EXPECT_EQ(rez.CountResources(), 1);
    ZPHandle h = rez.GetResource(ZPMakeFourCC("JPEG"), 32765);
    ASSERT_NE(h, 0u);
    const uint8_t* p = static_cast<const uint8_t*>(ZPLockHandle(h));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ZPGetHandleSize(h), 6u + 64u * 64u);
    EXPECT_EQ(std::memcmp(p, "JPEG", 4), 0);
    EXPECT_EQ(p[4], 64);
    EXPECT_EQ(p[5], 64);
    ZPUnlockHandle(h);
    // Starts as the one-character name "x" with its length in front, so the length 0 expected
    // below has to come from the call.
    unsigned char name[256] = {1, 'x'};
    ASSERT_EQ(rez.GetResourceName(ZPMakeFourCC("JPEG"), 32765, name), 0);
    EXPECT_EQ(name[0], 0);
}

TEST(Preview, MakeImagePreviewIsAResourceFile) {
    CodecSwap reader(kFormatBMP, tImageCodec{GetImageCodec(kFormatBMP)->info, ReadStandIn, nullptr});
    CodecSwap jpeg(kFormatJPEG, tImageCodec{GetImageCodec(kFormatJPEG)->info, nullptr, WriteStandInJPEG});
    ZPHandle src = HandleOf(Of({'B', 'M', 1, 120, 90}));
    ZPHandle file = MakeImagePreview(64, 64, src, nullptr, 0);
    ASSERT_NE(file, 0u);
    const void* p = ZPLockHandle(file);
    ExpectPreviewFile(p, ZPGetHandleSize64(file));
    ZPUnlockHandle(file);
    ZPDisposeHandle(file);
    // The source stays with the caller: it must survive the call, and it is used again below.
    EXPECT_TRUE(ZPIsValidHandle(src));

    // From a file object instead of a handle.
    CMemFile* mem = new CMemFile;
    // The file object takes over the handle it adopts, so it gets a duplicate; the duplicate is
    // not disposed of here, and src remains ours.
    ZPHandle copy = ZPHandToHand(src);
    ASSERT_EQ(mem->AdoptHandle(&copy), 0);
    file = MakeImagePreview(64, 64, 0, mem, 0);
    ASSERT_NE(file, 0u);
    ZPDisposeHandle(file);
    mem->Release();

    // As a pointer block.
    const void* data = ZPLockHandle(src);
    // The size goes both ways: the length of the source on the way in, the length of the returned
    // block on the way out.
    uint64_t size = ZPGetHandleSize64(src);
    void* block = MakeImagePreviewBlock(64, 64, data, &size, 0);
    // The source must stay locked until the call returns, as data points into it. The block is a
    // separate pointer, freed with ZPDisposePtr.
    ZPUnlockHandle(src);
    ASSERT_NE(block, nullptr);
    ExpectPreviewFile(block, size);
    ZPDisposePtr(block);
    ZPDisposeHandle(src);

    // With neither a handle nor a file there is nothing to read, and three bytes of no known
    // format give the same answer, 0.
    EXPECT_EQ(MakeImagePreview(64, 64, 0, nullptr, 0), 0u);
    ZPHandle junk = HandleOf(Of({1, 2, 3}));
    EXPECT_EQ(MakeImagePreview(64, 64, junk, nullptr, 0), 0u);
    ZPDisposeHandle(junk);
}

TEST(Preview, NoPreviewWithoutCodecs) {
    CodecSwap reader(kFormatBMP, tImageCodec{GetImageCodec(kFormatBMP)->info, ReadStandIn, nullptr});
    // The source can still be read, so the missing JPEG writer is the one reason for the failure.
    CodecSwap jpeg(kFormatJPEG, tImageCodec{GetImageCodec(kFormatJPEG)->info, nullptr, nullptr});
    ZPHandle src = HandleOf(Of({'B', 'M', 1, 120, 90}));
    EXPECT_EQ(MakeImagePreview(64, 64, src, nullptr, 0), 0u);
    // This is the true length of the source data. On failure it has to become 0, so a caller never
    // pairs a null block with a leftover length.
    uint64_t size = 5;
    const void* data = ZPLockHandle(src);
    EXPECT_EQ(MakeImagePreviewBlock(64, 64, data, &size, 0), nullptr);
    EXPECT_EQ(size, 0u);
    ZPUnlockHandle(src);
    ZPDisposeHandle(src);
}

}  // namespace
