// The BMP and PCX codecs and DCX pages: hand-made files for the layouts and hostile headers, our
// writers read back, and files of netpbm, ImageMagick and Pillow read equal to their decoding.
#include "image/bmppcx.h"
#include "image/imagelib.h"
#include "image/palette.h"

#include "image_test_util.h"
#include "zp/zp_endian.h"
#include "zr_temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace imgtest;

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A BMP: file header (unless bare), a 40- or 12-byte information header, the colour table
// (entry i = blue i, green 2i, red 3i), then the pixel bytes as given.
Bytes MakeBMP(int32_t w, int32_t h, int bits, const Bytes& pixels, int colours = -1, uint32_t compression = 0,
              bool bare = false, bool small = false, const std::vector<uint32_t>& masks = {}) {
    if (colours < 0) colours = bits <= 8 ? 1 << bits : 0;
    int entry = small ? 3 : 4;
    uint32_t header = small ? 12 : 40;
    Bytes b;
    if (!bare) b.resize(14, 0), b[0] = 'B', b[1] = 'M';
    size_t at = b.size();
    b.resize(at + header, 0);
    ZPPutLE32(&b[at], header);
    if (small) {
        ZPPutLE16(&b[at + 4], uint16_t(w));
        ZPPutLE16(&b[at + 6], uint16_t(h));
        ZPPutLE16(&b[at + 8], 1);
        ZPPutLE16(&b[at + 10], uint16_t(bits));
    } else {
        ZPPutLE32(&b[at + 4], uint32_t(w));
        ZPPutLE32(&b[at + 8], uint32_t(h));
        ZPPutLE16(&b[at + 12], 1);
        ZPPutLE16(&b[at + 14], uint16_t(bits));
        ZPPutLE32(&b[at + 16], compression);
        ZPPutLE32(&b[at + 32], bits <= 8 ? uint32_t(colours) : 0);
    }
    for (uint32_t m : masks) {
        b.resize(b.size() + 4);
        ZPPutLE32(&b[b.size() - 4], m);
    }
    for (int i = 0; i < colours; ++i) {
        b.insert(b.end(), {uint8_t(i), uint8_t(2 * i), uint8_t(3 * i)});
        if (entry == 4) b.push_back(0);
    }
    if (!bare) ZPPutLE32(&b[10], uint32_t(b.size()));
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

int32_t ReadB(const Bytes& d, CDIBitmap* b) {
    Exact e(d);
    return ReadBMP(e.data.get(), e.size, b);
}
int32_t ReadP(const Bytes& d, CDIBitmap* b) {
    Exact e(d);
    return ReadPCX(e.data.get(), e.size, b);
}

uint8_t Index(const CDIBitmap& b, int x, int y) {
    uint8_t v = 0;
    if (b.iType == kDIBMono)
        b.GetBit(x, y, &v);
    else
        b.GetIndex(x, y, &v);
    return v;
}

// ---------------------------------------------------------------------------------------------
// BMP reading

TEST(BMPReader, RowStridesOfPackedDepths) {
    // Width 33 at 1 bit: rows 8 bytes apart; width 9 at 4 bits: rows 8 bytes apart, 9 pixels.
    Bytes one(16, 0);
    one[0] = 0x80, one[4] = 0x80;   // bottom row: pixels 0 and 32
    one[8] = 0x40;                  // top row: pixel 1
    CDIBitmap b;
    ASSERT_EQ(ReadB(MakeBMP(33, 2, 1, one), &b), 0);
    EXPECT_EQ(b.iType, kDIBMono);
    EXPECT_EQ(Index(b, 0, 1), 1);
    EXPECT_EQ(Index(b, 32, 1), 1);
    EXPECT_EQ(Index(b, 1, 1), 0);
    EXPECT_EQ(Index(b, 1, 0), 1);
    EXPECT_EQ(b.aPalette[1][0], 3);  // red of entry 1
    Bytes four = {0x12, 0x34, 0x56, 0x78, 0x9A, 0, 0, 0, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0, 0, 0};
    ASSERT_EQ(ReadB(MakeBMP(9, 2, 4, four), &b), 0);
    EXPECT_EQ(b.iType, kDIBIndexed);
    for (int x = 0; x < 9; ++x) {
        EXPECT_EQ(Index(b, x, 1), (x + 1) & 15) << x;       // first stored row: the bottom
        EXPECT_EQ(Index(b, x, 0), 15 - x) << x;
    }
}

TEST(BMPReader, TopDownBareAndSmallHeaders) {
    Bytes px = {1, 2, 0, 0, 3, 4, 0, 0};
    CDIBitmap b;
    ASSERT_EQ(ReadB(MakeBMP(2, -2, 8, px, 5), &b), 0);  // top down
    EXPECT_EQ(Index(b, 0, 0), 1);
    EXPECT_EQ(Index(b, 1, 1), 4);
    EXPECT_EQ(b.iNumColors, 5);
    ASSERT_EQ(ReadB(MakeBMP(2, 2, 8, px, 5, 0, true), &b), 0);  // bare header, computed offset
    EXPECT_EQ(Index(b, 0, 1), 1);
    EXPECT_EQ(Index(b, 1, 0), 4);
    Bytes px24 = {10, 20, 30, 40, 50, 60, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0};
    Bytes small = MakeBMP(2, 2, 24, px24, 0, 0, false, true);
    small.resize(small.size() + 30, 0);  // the size floor of 54 bytes
    ASSERT_EQ(ReadB(small, &b), 0);
    uint8_t r, g, bl, a;
    b.GetRGBA(1, 1, &r, &g, &bl, &a);
    EXPECT_EQ(r, 60);
    EXPECT_EQ(g, 50);
    EXPECT_EQ(bl, 40);
    EXPECT_EQ(a, 0);
}

TEST(BMPReader, SixteenBitsWithAndWithoutMasks) {
    Bytes px = {0xFF, 0x7F, 0x00, 0xF8};  // 0x7FFF, 0xF800
    CDIBitmap b;
    uint8_t r, g, bl, a;
    ASSERT_EQ(ReadB(MakeBMP(2, 1, 16, px), &b), 0);
    b.GetRGBA(0, 0, &r, &g, &bl, &a);
    EXPECT_EQ(r, 248);
    EXPECT_EQ(g, 248);
    EXPECT_EQ(bl, 248);
    EXPECT_EQ(a, 0);
    ASSERT_EQ(ReadB(MakeBMP(2, 1, 16, px, 0, 3, false, false, {0xF800, 0x07E0, 0x001F}), &b), 0);
    b.GetRGBA(1, 0, &r, &g, &bl, &a);
    EXPECT_EQ(r, 248);
    EXPECT_EQ(g, 0);
    b.GetRGBA(0, 0, &r, &g, &bl, &a);
    EXPECT_EQ(r, 0x78);  // 0x7FFF & 0xF800 = 0x7800: 15 of 31
    EXPECT_EQ(g, 252);
    // Bit fields of 0 stand for the 5-5-5 defaults.
    ASSERT_EQ(ReadB(MakeBMP(2, 1, 16, px, 0, 3, false, false, {0, 0, 0}), &b), 0);
    b.GetRGBA(0, 0, &r, &g, &bl, &a);
    EXPECT_EQ(r, 248);
    // A mask wider than 8 bits keeps its top 8.
    ASSERT_EQ(ReadB(MakeBMP(2, 1, 16, px, 0, 3, false, false, {0xFFFF, 0, 0}), &b), 0);
    b.GetRGBA(0, 0, &r, &g, &bl, &a);
    EXPECT_EQ(r, 0x7F);
}

TEST(BMPReader, RunLengthRows) {
    // RLE8 of a 4 x 3 image: a run past the row's end, a move, literal pixels and the end marker.
    Bytes rle8 = {6, 7, 0, 0,              // bottom row: 7 7 7 7 (two cut off), end of line
                  0, 3, 1, 2, 3, 0, 0, 0,  // row 1: literal 1 2 3 (padded), end of line
                  0, 2, 2, 0,              // move 2 right on the top row
                  1, 9, 0, 1};             // pixel 9 at x 2, end of bitmap
    CDIBitmap b;
    ASSERT_EQ(ReadB(MakeBMP(4, 3, 8, rle8, 16, 1), &b), 0);
    const uint8_t want8[3][4] = {{0, 0, 9, 0}, {1, 2, 3, 0}, {7, 7, 7, 7}};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(Index(b, x, y), want8[y][x]) << x << "," << y;
    Bytes rle4 = {5, 0x12, 0, 0, 0, 3, 0xAB, 0xC0, 0, 1};
    ASSERT_EQ(ReadB(MakeBMP(5, 2, 4, rle4, 16, 2), &b), 0);
    const uint8_t want4[2][5] = {{10, 11, 12, 0, 0}, {1, 2, 1, 2, 1}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 5; ++x) EXPECT_EQ(Index(b, x, y), want4[y][x]) << x << "," << y;
    // Moves and runs far past the image, and data that stops mid-literal.
    Bytes wild = {0, 2, 255, 255, 255, 1, 0, 200, 1, 2, 3};
    ASSERT_EQ(ReadB(MakeBMP(4, 3, 8, wild, 16, 1), &b), 0);
}

TEST(BMPReader, HostileHeaders) {
    Bytes px(64, 1);
    struct Row {
        const char* name;
        Bytes data;
        int32_t want;
    } rows[] = {
        {"negative width", MakeBMP(-4, 2, 8, px), kImgBadData},
        {"huge size", MakeBMP(0x7FFFFFFF, 0x7FFFFFFF, 32, px), kImgBadData},
        {"rows past the data", MakeBMP(20, 20, 24, px), kImgBadData},
        {"bit count 2", MakeBMP(4, 2, 2, px), kImgBadDepth},
        {"bit count 0", MakeBMP(4, 2, 0, px, 0), kImgBadData},
        {"bit count 64", MakeBMP(1, 1, 64, px, 0), kImgBadData},
        {"JPEG compression", MakeBMP(4, 2, 24, px, 0, 4), kImgBadData},
        {"RLE8 at 24 bits", MakeBMP(4, 2, 24, px, 0, 1), kImgBadData},
        {"257 colours used", MakeBMP(2, 2, 8, px, 257), kImgBadData},
        {"25 bytes", Bytes(25, 'B'), kImgBadData},
        {"header size 41", [&] { Bytes b = MakeBMP(4, 2, 8, px); b[14] = 41; return b; }(), kImgBadData},
    };
    for (const Row& r : rows) {
        CDIBitmap b;
        EXPECT_EQ(ReadB(r.data, &b), r.want) << r.name;
    }
    // Every cut of good files: refused or read, never past the data.
    for (int bits : {1, 4, 8, 16, 24, 32}) {
        Bytes good = MakeBMP(5, 3, bits, px);
        for (size_t n = 0; n <= good.size(); ++n) {
            CDIBitmap b;
            int32_t rc = ReadB(Bytes(good.begin(), good.begin() + long(n)), &b);
            EXPECT_TRUE(rc == 0 || rc == kImgBadData) << bits << " " << n;
        }
    }
    // The pixel limit is met before the bitmap is made.
    uint64_t old = GetImagePixelLimit();
    SetImagePixelLimit(9);
    CDIBitmap b;
    EXPECT_EQ(ReadB(MakeBMP(5, 2, 8, px), &b), kImgBadData);
    EXPECT_EQ(b.pPixels, nullptr);
    SetImagePixelLimit(old);
}

// ---------------------------------------------------------------------------------------------
// BMP writing

TEST(BMPWriter, DepthsAndLayout) {
    CDIBitmap two;
    ASSERT_TRUE(two.Create(10, 3, kDIBIndexed));
    two.SetPaletteEntry(0, 1, 2, 3);
    two.SetPaletteEntry(7, 200, 100, 50);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 10; ++x) two.SetIndex(x, y, (x + y) % 2 ? 7 : 0);
    Bytes want = ToRGBA(two);
    ZPHandle h = WriteBMP(&two);
    ASSERT_NE(h, 0u);
    Bytes f = HandleBytes(h);
    ZPDisposeHandle(h);
    EXPECT_EQ(ZPGetLE16(&f[28]), 1);                // 1 bit a pixel
    EXPECT_EQ(ZPGetLE32(&f[46]), 2u);               // 2 colours used
    EXPECT_EQ(f.size(), 54u + 8u + 4u * 3u);        // stride 4
    EXPECT_EQ(ZPGetLE32(&f[2]), f.size());
    CDIBitmap back;
    ASSERT_EQ(ReadB(f, &back), 0);
    EXPECT_EQ(ToRGBA(back), want);

    CDIBitmap direct;
    ASSERT_TRUE(direct.Create(3, 2, kDIBDirect));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) direct.SetRGBA(x, y, uint8_t(x * 50), uint8_t(y * 90), 7, 0);
    h = WriteBMP(&direct);
    ASSERT_NE(h, 0u);
    f = HandleBytes(h);
    ZPDisposeHandle(h);
    EXPECT_EQ(ZPGetLE16(&f[28]), 24);
    EXPECT_EQ(ZPGetLE32(&f[10]), 54u);
    EXPECT_EQ(f.size(), 54u + 12u * 2u);
    ASSERT_EQ(ReadB(f, &back), 0);
    EXPECT_EQ(ToRGBA(back), ToRGBA(direct));
}

TEST(BMPWriter, EveryDepthReadsBack) {
    for (int colours : {2, 3, 16, 17, 256}) {
        for (int32_t w : {1, 7, 33}) {
            CDIBitmap b;
            ASSERT_TRUE(b.Create(w, 5, kDIBIndexed));
            for (int i = 0; i < colours; ++i) b.SetPaletteEntry(i, uint8_t(i), uint8_t(255 - i), uint8_t(i * 3));
            for (int y = 0; y < 5; ++y)
                for (int x = 0; x < w; ++x) b.SetIndex(x, y, uint8_t((x * 5 + y * 11) % colours));
            Bytes want = ToRGBA(b);
            ZPHandle h = WriteBMP(&b);
            ASSERT_NE(h, 0u);
            CDIBitmap back;
            ASSERT_EQ(ReadB(HandleBytes(h), &back), 0) << colours << " " << w;
            ZPDisposeHandle(h);
            EXPECT_EQ(ToRGBA(back), want) << colours << " " << w;
        }
    }
    CDIBitmap mono;
    ASSERT_TRUE(mono.Create(13, 4, kDIBMono));
    mono.SetPaletteEntry(0, 0, 0, 0);
    mono.SetPaletteEntry(1, 255, 255, 255);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 13; ++x) mono.SetBit(x, y, uint8_t((x ^ y) & 1));
    ZPHandle h = WriteBMP(&mono);
    ASSERT_NE(h, 0u);
    CDIBitmap back;
    ASSERT_EQ(ReadB(HandleBytes(h), &back), 0);
    ZPDisposeHandle(h);
    EXPECT_EQ(ToRGBA(back), ToRGBA(mono));
    CDIBitmap empty;
    EXPECT_EQ(WriteBMP(&empty), 0u);
    EXPECT_EQ(WriteBMP(nullptr), 0u);
}

// ---------------------------------------------------------------------------------------------
// PCX

Bytes PCXHeader(int version, int planeBits, int planes, int w, int h, int bytesPerLine) {
    Bytes b(128, 0);
    b[0] = 10, b[1] = uint8_t(version), b[2] = 1, b[3] = uint8_t(planeBits);
    ZPPutLE16(&b[8], uint16_t(w - 1));
    ZPPutLE16(&b[10], uint16_t(h - 1));
    for (int i = 0; i < 16; ++i) b[16 + 3 * i] = uint8_t(i * 10), b[17 + 3 * i] = uint8_t(i), b[18 + 3 * i] = 99;
    b[65] = uint8_t(planes);
    ZPPutLE16(&b[66], uint16_t(bytesPerLine));
    return b;
}

TEST(PCXCoding, DecodeLine) {
    struct Row {
        const char* name;
        Bytes data;
        uint32_t length;
        bool full;
        Bytes line;
        uint64_t cursor;
    } rows[] = {
        {"literals", {1, 2, 3}, 3, true, {1, 2, 3}, 3},
        {"run", {0xC3, 9}, 3, true, {9, 9, 9}, 2},
        {"run past the end is cut", {0xC5, 9, 4}, 3, true, {9, 9, 9}, 2},
        {"last byte a literal", {0xC2, 9, 4}, 3, true, {9, 9, 4}, 3},
        {"run without its byte", {1, 0xC2}, 3, false, {}, 1},
        {"data ends", {1}, 3, false, {}, 1},
        {"escaped byte", {0xC1, 0xC5}, 1, true, {0xC5}, 2},
        {"zero count", {0xC0, 7, 5}, 1, true, {5}, 3},
    };
    for (const Row& r : rows) {
        Exact e(r.data);
        Bytes line(r.length, 0xEE);
        uint64_t cursor = 0;
        EXPECT_EQ(PCXDecodeLine(&cursor, line.data(), r.length, e.data.get(), e.size), r.full) << r.name;
        EXPECT_EQ(cursor, r.cursor) << r.name;
        if (r.full) EXPECT_EQ(line, r.line) << r.name;
    }
}

TEST(PCXCoding, EncodeLine) {
    Bytes run(64, 7);
    Bytes out(128);
    ASSERT_EQ(PCXEncodeLine(run.data(), out.data(), 64), 4u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0xFF, 7, 0xC1, 7}));
    Bytes one = {0xC5};
    ASSERT_EQ(PCXEncodeLine(one.data(), out.data(), 1), 2u);
    EXPECT_EQ(out[0], 0xC1);
    EXPECT_EQ(out[1], 0xC5);
    // Round trips of mixed lines, never over 2 x length.
    uint32_t r = 5;
    for (uint32_t length : {1u, 2u, 63u, 64u, 200u, 1000u}) {
        Bytes line(length);
        for (uint32_t i = 0; i < length; ++i) {
            r = r * 1103515245u + 12345u;
            line[i] = (r >> 20) % 3 == 0 ? uint8_t(r >> 8) : i ? line[i - 1] : 0xC7;
        }
        Bytes coded(2 * length);
        uint32_t n = PCXEncodeLine(line.data(), coded.data(), length);
        ASSERT_LE(n, 2 * length);
        Bytes back(length);
        uint64_t cursor = 0;
        ASSERT_TRUE(PCXDecodeLine(&cursor, back.data(), length, coded.data(), n));
        EXPECT_EQ(cursor, n);
        EXPECT_EQ(back, line) << length;
    }
}

TEST(PCXReader, Layouts) {
    CDIBitmap b;
    // 2 bits, 1 plane: four pixels a byte.
    Bytes two = PCXHeader(5, 2, 1, 5, 1, 2);
    two.insert(two.end(), {0x1B, 0xC1, 0xC0});  // 00 01 10 11, then 11 00 ..
    ASSERT_EQ(ReadP(two, &b), 0);
    EXPECT_EQ(b.iType, kDIBIndexed);
    for (int x = 0; x < 5; ++x) EXPECT_EQ(Index(b, x, 0), (Bytes{0, 1, 2, 3, 3})[size_t(x)]) << x;
    EXPECT_EQ(b.aPalette[3][0], 30);
    // 3 planes of 8 bits, version 5: red, green, blue.
    Bytes rgb = PCXHeader(5, 8, 3, 2, 1, 2);
    rgb.insert(rgb.end(), {10, 11, 20, 21, 30, 31});
    ASSERT_EQ(ReadP(rgb, &b), 0);
    EXPECT_EQ(b.iType, kDIBDirect);
    uint8_t r, g, bl, a;
    b.GetRGBA(1, 0, &r, &g, &bl, &a);
    EXPECT_EQ(r, 11);
    EXPECT_EQ(g, 21);
    EXPECT_EQ(bl, 31);
    EXPECT_EQ(a, 0);
    // 4 bit planes: every plane adds its bit.
    Bytes planes = PCXHeader(5, 1, 4, 8, 1, 1);
    planes.insert(planes.end(), {0x80, 0x40, 0x81, 0x01});
    ASSERT_EQ(ReadP(planes, &b), 0);
    EXPECT_EQ(Index(b, 0, 0), 1 | 4);
    EXPECT_EQ(Index(b, 1, 0), 2);
    EXPECT_EQ(Index(b, 7, 0), 4 | 8);
    EXPECT_EQ(Index(b, 3, 0), 0);
    // 256 colours at the end, with and without the marker.
    Bytes pal = PCXHeader(5, 8, 1, 2, 1, 2);
    pal.insert(pal.end(), {200, 1});
    Bytes tail(769, 0);
    tail[0] = 0x0C;
    tail[1 + 3 * 200] = 77;
    Bytes with = Cat(pal, tail);
    ASSERT_EQ(ReadP(with, &b), 0);
    EXPECT_EQ(b.iNumColors, 256);
    EXPECT_EQ(b.aPalette[200][0], 77);
    with[pal.size()] = 0x0B;
    ASSERT_EQ(ReadP(with, &b), 0);
    EXPECT_EQ(b.iNumColors, 16);
    // A 256-colour tail cut short is not taken for one.
    Bytes cut = Cat(pal, Bytes(tail.begin(), tail.begin() + 600));
    ASSERT_EQ(ReadP(cut, &b), 0);
    EXPECT_EQ(b.iNumColors, 16);
    // Version 3: no palette of its own.
    Bytes v3 = PCXHeader(3, 1, 1, 8, 1, 2);
    v3.insert(v3.end(), {0x81, 0});
    ASSERT_EQ(ReadP(v3, &b), 0);
    EXPECT_EQ(b.iType, kDIBMono);
    EXPECT_EQ(b.aPalette[1][0], 255);
    EXPECT_EQ(Index(b, 0, 0), 1);
    EXPECT_EQ(Index(b, 7, 0), 1);
}

TEST(PCXReader, HostileHeaders) {
    auto body = [](Bytes h, size_t n) { return Cat(h, Bytes(n, 1)); };
    struct Row {
        const char* name;
        Bytes data;
        int32_t want;
    } rows[] = {
        {"127 bytes", Bytes(127, 10), -1},
        {"not PCX", [&] { Bytes b = body(PCXHeader(5, 8, 1, 2, 2, 2), 4); b[0] = 11; return b; }(), -1},
        {"not run-length", [&] { Bytes b = body(PCXHeader(5, 8, 1, 2, 2, 2), 4); b[2] = 0; return b; }(), -1},
        {"no bytes per line", body(PCXHeader(5, 8, 1, 2, 2, 0), 4), -1},
        {"no planes", body(PCXHeader(5, 8, 0, 2, 2, 2), 4), -1},
        {"width 32768", body(PCXHeader(5, 8, 1, 32768, 1, 2), 4), -1},
        {"lines longer than the image", body(PCXHeader(5, 8, 1, 2, 2, 1000), 2000), 0},
        {"lines far longer than the data", body(PCXHeader(5, 8, 4, 2, 2, 65535), 40), -1},
        {"data ends", body(PCXHeader(5, 8, 1, 4, 4, 4), 15), -1},
        {"two planes: blank rows", body(PCXHeader(5, 8, 2, 4, 1, 4), 8), 0},
    };
    for (const Row& r : rows) {
        CDIBitmap b;
        EXPECT_EQ(ReadP(r.data, &b), r.want) << r.name;
    }
    uint64_t old = GetImagePixelLimit();
    SetImagePixelLimit(100);
    CDIBitmap b;
    EXPECT_EQ(ReadP(body(PCXHeader(5, 8, 1, 20, 20, 20), 400), &b), kImgBadData);
    EXPECT_EQ(b.pPixels, nullptr);
    SetImagePixelLimit(old);
}

TEST(PCXWriter, ReadsBack) {
    for (int colours : {2, 16, 17, 256}) {
        CDIBitmap b;
        ASSERT_TRUE(b.Create(19, 6, kDIBIndexed));
        for (int i = 0; i < colours; ++i) b.SetPaletteEntry(i, uint8_t(i * 3), uint8_t(i), uint8_t(255 - i));
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 19; ++x) b.SetIndex(x, y, uint8_t(y == 2 ? 0xC5 % colours : (x / 4 + y) % colours));
        ZPHandle h = WritePCX(&b);
        ASSERT_NE(h, 0u);
        Bytes f = HandleBytes(h);
        ZPDisposeHandle(h);
        EXPECT_EQ(f[1], 5);
        EXPECT_EQ(ZPGetLE16(&f[66]), 20);  // bytes per line: 19 rounded up to 4
        EXPECT_EQ(f[f.size() - 769], 0x0C);
        CDIBitmap back;
        ASSERT_EQ(ReadP(f, &back), 0);
        EXPECT_EQ(ToRGBA(back), ToRGBA(b)) << colours;
    }
    CDIBitmap mono;
    ASSERT_TRUE(mono.Create(21, 3, kDIBMono));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 21; ++x) mono.SetBit(x, y, uint8_t(x % 3 == y));
    SetGreyPalette(&mono, 1);
    ZPHandle h = WritePCX(&mono);
    ASSERT_NE(h, 0u);
    Bytes f = HandleBytes(h);
    ZPDisposeHandle(h);
    EXPECT_EQ(f[1], 3);
    EXPECT_EQ(f[3], 1);
    Bytes palette(48, 0);
    palette[3] = palette[4] = palette[5] = 255;  // black and white, for readers that look
    EXPECT_EQ(Bytes(f.begin() + 16, f.begin() + 64), palette);
    CDIBitmap back;
    ASSERT_EQ(ReadP(f, &back), 0);
    EXPECT_EQ(ToRGBA(back), ToRGBA(mono));
    CDIBitmap direct;
    ASSERT_TRUE(direct.Create(2, 2, kDIBDirect));
    EXPECT_EQ(WritePCX(&direct), 0u);
}

// ---------------------------------------------------------------------------------------------
// DCX

TEST(DCX, PagesAndTables) {
    Bytes d(3000, 0);
    ZPPutLE32(&d[0], 0x3ADE68B1u);
    ZPPutLE32(&d[4], 40);
    ZPPutLE32(&d[8], 1000);
    const uint8_t* page;
    uint64_t n;
    EXPECT_EQ(DCXPageCount(d.data(), d.size()), 2);
    ASSERT_TRUE(DCXFindPage(d.data(), d.size(), 0, &page, &n));
    EXPECT_EQ(page - d.data(), 40);
    EXPECT_EQ(n, 960u);
    ASSERT_TRUE(DCXFindPage(d.data(), d.size(), 1, &page, &n));
    EXPECT_EQ(n, 2000u);
    EXPECT_FALSE(DCXFindPage(d.data(), d.size(), 2, &page, &n));
    // A table pointing past the file, and one running off the data.
    ZPPutLE32(&d[8], 5000);
    EXPECT_FALSE(DCXFindPage(d.data(), d.size(), 1, &page, &n));
    Bytes endless(64, 0xAB);
    ZPPutLE32(&endless[0], 0x3ADE68B1u);
    Exact e(endless);
    EXPECT_EQ(DCXPageCount(e.data.get(), e.size), 15);
    CDIBitmap b;
    EXPECT_EQ(ReadDCX(e.data.get(), e.size, 3, &b), -1);
    EXPECT_EQ(ReadDCX(e.data.get(), e.size, -1, &b), -1);
    EXPECT_EQ(ReadDCX(e.data.get(), e.size, 0, nullptr), -1);
    // Two pages of our own PCXs.
    CDIBitmap p0, p1;
    ASSERT_TRUE(p0.Create(5, 4, kDIBIndexed));
    ASSERT_TRUE(p1.Create(3, 7, kDIBIndexed));
    p1.SetPaletteEntry(0, 9, 8, 7);
    p1.SetPaletteEntry(1, 90, 80, 70);
    p1.SetIndex(2, 6, 1);
    ZPHandle h0 = WritePCX(&p0), h1 = WritePCX(&p1);
    Bytes a = HandleBytes(h0), c = HandleBytes(h1);
    ZPDisposeHandle(h0);
    ZPDisposeHandle(h1);
    Bytes dcx(16, 0);
    ZPPutLE32(&dcx[0], 0x3ADE68B1u);
    ZPPutLE32(&dcx[4], 16);
    ZPPutLE32(&dcx[8], uint32_t(16 + a.size()));
    dcx = Cat(Cat(dcx, a), c);
    Exact x(dcx);
    ASSERT_EQ(ReadDCX(x.data.get(), x.size, 1, &b), 0);
    EXPECT_EQ(ToRGBA(b), ToRGBA(p1));
    ASSERT_EQ(LoadImageData(x.data.get(), x.size, kFormatDCX, 1, &b, 0), 0);
    EXPECT_EQ(b.iWidth, 3);
}

// ---------------------------------------------------------------------------------------------
// Icons

void PutBE16(Bytes& b, size_t at, int v) { b[at] = uint8_t(v >> 8), b[at + 1] = uint8_t(v); }

// A colour icon of w x h pixels of pixelSize bits with a full mask (all ones, or the given rows),
// a table of the given (value, red, green, blue) entries and the pixel values given row by row.
Bytes ColorIcon(int w, int h, int pixelSize, const std::vector<std::array<int, 4>>& table,
                const std::vector<uint8_t>& values, int sizeField = -1, const Bytes& maskRows = {}) {
    int rowBytes = (w * pixelSize + 15) / 16 * 2, maskRowBytes = (w + 15) / 16 * 2;
    Bytes b(82, 0);
    PutBE16(b, 4, 0x8000 | rowBytes);
    PutBE16(b, 10, h), PutBE16(b, 12, w);  // bounds: top 0, left 0, bottom h, right w
    PutBE16(b, 32, pixelSize);
    PutBE16(b, 54, maskRowBytes);
    PutBE16(b, 60, h), PutBE16(b, 62, w);
    PutBE16(b, 68, maskRowBytes);
    PutBE16(b, 74, h), PutBE16(b, 76, w);
    Bytes mask = maskRows.empty() ? Bytes(size_t(maskRowBytes) * size_t(h), 0xFF) : maskRows;
    b = Cat(b, mask);
    b = Cat(b, Bytes(size_t(maskRowBytes) * size_t(h), 0));  // the one-bit icon: not used
    Bytes t(8, 0);
    PutBE16(t, 6, sizeField >= 0 ? sizeField : int(table.size()) - 1);
    for (auto& e : table) {
        Bytes entry(8, 0);
        PutBE16(entry, 0, e[0]);
        entry[2] = uint8_t(e[1]), entry[4] = uint8_t(e[2]), entry[6] = uint8_t(e[3]);
        t = Cat(t, entry);
    }
    b = Cat(b, t);
    for (int y = 0; y < h; ++y) {
        Bytes row(size_t(rowBytes), 0);
        for (int x = 0; x < w; ++x) {
            int v = values[size_t(y * w + x)];
            int bit = x * pixelSize;
            row[size_t(bit / 8)] |= uint8_t(v << (8 - pixelSize - bit % 8));
        }
        b = Cat(b, row);
    }
    return b;
}

TEST(Icons, ColorIconTablesAndTransparentGrey) {
    std::vector<std::array<int, 4>> table;
    for (int i = 0; i < 16; ++i) table.push_back({i, i * 16, 255 - i, 7});
    table[5] = {5, 192, 192, 192};
    std::vector<uint8_t> values(8 * 3);
    for (size_t i = 0; i < values.size(); ++i) values[i] = uint8_t(i % 16);
    Bytes maskRows = {0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF};  // pixel 0 of row 1 masked out
    CDIBitmap b;
    Bytes icon = ColorIcon(8, 3, 4, table, values, -1, maskRows);
    Exact e(icon);
    ASSERT_EQ(ReadColorIcon(e.data.get(), e.size, &b), 0);
    EXPECT_EQ(b.iWidth, 8);
    EXPECT_EQ(b.iTransparent, 0);
    EXPECT_EQ(b.aPalette[0][2], 193);  // 192, 192, 192 is the icon's own colour 5
    EXPECT_EQ(b.iNumColors, 17);
    uint8_t v;
    b.GetIndex(3, 0, &v);
    EXPECT_EQ(v, 4);  // value 3 is entry 3: index 4
    b.GetIndex(0, 1, &v);
    EXPECT_EQ(v, 0);  // masked out
    b.GetIndex(1, 1, &v);
    EXPECT_EQ(v, 10);  // value 9
    EXPECT_EQ(b.aPalette[10][0], 9 * 16);
    // A full table: the value that never occurs (17) gives up its index.
    std::vector<std::array<int, 4>> full;
    for (int i = 0; i < 256; ++i) full.push_back({i, i, i, 255 - i});
    std::vector<uint8_t> many(16 * 16);
    for (size_t i = 0; i < many.size(); ++i) many[i] = uint8_t(i == 17 ? 0 : i);
    Bytes fullIcon = ColorIcon(16, 16, 8, full, many);
    Exact f(fullIcon);
    ASSERT_EQ(ReadColorIcon(f.data.get(), f.size, &b), 0);
    EXPECT_EQ(b.iNumColors, 256);
    b.GetIndex(2, 1, &v);  // value 18: the 18th entry kept, index 18
    EXPECT_EQ(v, 18);
    EXPECT_EQ(b.aPalette[18][0], 18);
    ASSERT_TRUE(b.GetIndex(0, 1, &v));
    EXPECT_EQ(v, 17);  // value 16
}

TEST(Icons, HostileColorIcons) {
    std::vector<std::array<int, 4>> table = {{0, 0, 0, 0}, {1, 255, 255, 255}};
    std::vector<uint8_t> values(16, 1);
    Bytes good = ColorIcon(4, 4, 1, table, values);
    auto with = [&](size_t at, int v) {
        Bytes b = good;
        PutBE16(b, at, v);
        return b;
    };
    size_t tableAt = 82 + 2 * 2 * 4;
    struct Row {
        const char* name;
        Bytes data;
        int32_t want;
    } rows[] = {
        {"1 byte", Bytes(1, 0), kImgBadData},
        {"empty frame", with(12, 0), kImgBadData},
        {"table size 256", with(tableAt + 6, 256), kImgBadData},
        {"table past the data", with(tableAt + 6, 255), kImgBadData},
        {"pixel size 3", with(32, 3), kImgBadData},
        {"rows narrower than the frame", with(12, 200), kImgBadData},
        {"mask rows past the data", with(60, 30000), kImgBadData},
        {"table values past the map", [&] { Bytes b = good; PutBE16(b, tableAt + 8, 0x1234); return b; }(), 0},
    };
    for (const Row& r : rows) {
        CDIBitmap b;
        Exact e(r.data);
        EXPECT_EQ(ReadColorIcon(e.data.get(), e.size, &b), r.want) << r.name;
    }
    for (size_t n = 0; n < good.size(); ++n) {
        CDIBitmap b;
        Exact e(Bytes(good.begin(), good.begin() + long(n)));
        EXPECT_EQ(ReadColorIcon(e.data.get(), e.size, &b), kImgBadData) << n;
    }
}

TEST(Icons, SmallIcon) {
    Bytes icon(64, 0);
    for (int i = 0; i < 16; ++i) {
        icon[2 * size_t(i)] = 0xF0;       // left 4 pixels black
        icon[32 + 2 * size_t(i)] = 0xFF;  // left 8 pixels unmasked
    }
    CDIBitmap b;
    Exact e(icon);
    ASSERT_EQ(ReadSmallIcon(e.data.get(), e.size, &b), 0);
    EXPECT_EQ(b.iWidth, 16);
    EXPECT_EQ(b.iTransparent, 0);
    EXPECT_EQ(b.aPalette[0][0], 192);
    EXPECT_EQ(b.aPalette[1][0], 0);
    uint8_t v;
    b.GetIndex(3, 5, &v);
    EXPECT_EQ(v, 1);
    b.GetIndex(5, 5, &v);
    EXPECT_EQ(v, 0);  // white
    icon[2] = 0xFF, icon[3] = 0xFF;  // row 1 all black, but the mask keeps only 8
    Exact f(icon);
    ASSERT_EQ(ReadSmallIcon(f.data.get(), f.size, &b), 0);
    b.GetIndex(12, 1, &v);
    EXPECT_EQ(v, 0);
    b.GetIndex(7, 1, &v);
    EXPECT_EQ(v, 1);
    Exact one(Bytes(1, 0xFF));
    EXPECT_EQ(ReadSmallIcon(one.data.get(), one.size, &b), kImgBadData);
    EXPECT_EQ(ReadSmallIcon(icon.data(), 63, &b), kImgBadData);
}

// ---------------------------------------------------------------------------------------------
// The outside tools

Bytes RGBOf(const CDIBitmap& b) {
    Bytes rgba = ToRGBA(b), out;
    for (size_t i = 0; i < rgba.size(); i += 4) out.insert(out.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
    return out;
}

TEST(BMPPCXPeers, ToolFilesReadEqualToPillow) {
    zrtest::TempDir dir("zrbmp");
    ASSERT_FALSE(dir.path().empty());
    std::string names = dir.file("names");
    ASSERT_EQ(RunTool("/usr/bin/python3 " ZR_IMAGE_TESTS_DIR "/bmp_pcx_peers.py make " + dir.path() + " > " + names +
                      " 2>/dev/null"),
              0);
    std::ifstream list(names);
    std::string name;
    int count = 0;
    while (std::getline(list, name)) {
        ++count;
        std::string path = dir.file(name);
        Bytes file = ReadFile(path), rgb = ReadFile(path + ".rgb");
        int32_t format = IdentifyImage(file.data(), file.size(), nullptr, 0, 0);
        CDIBitmap b;
        Exact e(file);
        ASSERT_EQ(LoadImageData(e.data.get(), e.size, format, format == kFormatDCX ? 1 : 0, &b, 0), 0) << name;
        Bytes got = RGBOf(b), want(rgb.begin() + 8, rgb.end());
        if (name.find("565") != std::string::npos || name.find("555") != std::string::npos) {
            // Pillow widens 5- and 6-bit channels by repeating their top bits; ours fill with 0.
            for (size_t i = 0; i < want.size(); ++i) want[i] &= 0xF8, got[i] &= 0xF8;
        }
        EXPECT_EQ(b.iWidth, int32_t(ZPGetLE32(&rgb[0]))) << name;
        EXPECT_TRUE(got == want) << name << ": other pixels than Pillow's";
    }
    EXPECT_EQ(count, 31);  // every file the script made was read
}

TEST(BMPPCXPeers, OurFilesReadEqualInNetpbmImageMagickAndPillow) {
    zrtest::TempDir dir("zrbmp");
    ASSERT_FALSE(dir.path().empty());
    std::string args;
    int n = 0;
    auto add = [&](CDIBitmap& b, bool pcx, const char* tag = "") {
        Bytes want = RGBOf(b);
        ZPHandle h = pcx ? WritePCX(&b) : WriteBMP(&b);
        ASSERT_NE(h, 0u);
        std::string base = dir.file("ours" + std::to_string(n++) + tag);
        std::string path = base + (pcx ? ".pcx" : ".bmp");
        ASSERT_TRUE(WriteHandle(path, h));
        ZPDisposeHandle(h);
        Bytes raw(8, 0);
        ZPPutLE32(&raw[0], uint32_t(b.iWidth));
        ZPPutLE32(&raw[4], uint32_t(b.iHeight));
        raw = Cat(raw, want);
        ASSERT_TRUE(WriteFile(base + ".rgb", raw.data(), raw.size()));
        args += " " + path + " " + base + ".rgb";
    };
    for (bool pcx : {false, true}) {
        for (int colours : {2, 16, 200}) {
            CDIBitmap b;
            ASSERT_TRUE(b.Create(27, 9, kDIBIndexed));
            for (int i = 0; i < colours; ++i) b.SetPaletteEntry(i, uint8_t(i * 5), uint8_t(255 - i), uint8_t(i * 11));
            for (int y = 0; y < 9; ++y)
                for (int x = 0; x < 27; ++x) b.SetIndex(x, y, uint8_t((x * 3 + y * 7) % colours));
            add(b, pcx);
        }
        CDIBitmap mono;
        ASSERT_TRUE(mono.Create(29, 5, kDIBMono));
        SetGreyPalette(&mono, 1);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 29; ++x) mono.SetBit(x, y, uint8_t((x + 2 * y) % 5 == 0));
        add(mono, pcx, "_mono");
    }
    CDIBitmap direct;
    ASSERT_TRUE(direct.Create(23, 11, kDIBDirect));
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 23; ++x) direct.SetRGBA(x, y, uint8_t(x * 11), uint8_t(y * 23), uint8_t(x * y), 255);
    add(direct, false);
    EXPECT_EQ(RunTool("/usr/bin/python3 " ZR_IMAGE_TESTS_DIR "/bmp_pcx_peers.py check" + args), 0);
}

}  // namespace
