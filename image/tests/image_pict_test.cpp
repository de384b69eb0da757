// The PICT player and reader: the row converters, the opcode walk on hand-made pictures (each
// in a heap block of its exact size, so that a read past the data shows under AddressSanitizer),
// and pictures made by ppmtopict and ImageMagick compared with what they hold (checked in
// ImageMagick too).
#include "image/bmppcx.h"
#include "image/imagelib.h"
#include "image/pict.h"
#include "image_test_util.h"
#include "zp/zp_endian.h"
#include "zr_temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using namespace imgtest;

// ---------------------------------------------------------------------------------------------
// Row converters and tables

TEST(PICTRows, UnpackBits8RunsAndLiterals) {
    struct Case {
        Bytes in;
        size_t room;
        Bytes want;
    } cases[] = {
        {{0xFE, 0xAA}, 16, {0xAA, 0xAA, 0xAA}},
        {{0x02, 0x01, 0x02, 0x03}, 16, {1, 2, 3}},
        {{0x00, 0x07, 0xFF, 0x09, 0x01, 0x05, 0x06}, 16, {7, 9, 9, 5, 6}},
        {{0x81, 0x33}, 200, Bytes(128, 0x33)},
        {{0xFE, 0xAA}, 2, {0xAA, 0xAA}},             // the output ends first
        {{0x05, 0x01, 0x02}, 16, {1, 2}},            // a literal cut short by the input
        {{0xFE}, 16, {}},                            // a run without its byte
    };
    for (const Case& c : cases) {
        Exact in(c.in);
        Bytes out(c.room, 0xEE);
        uint64_t n = UnpackBits8(in.data.get(), out.data(), out.data() + out.size(), in.data.get() + in.size);
        ASSERT_EQ(n, c.want.size());
        EXPECT_TRUE(std::equal(c.want.begin(), c.want.end(), out.begin()));
        for (size_t i = n; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "written past the output";
    }
}

TEST(PICTRows, UnpackBits16WordsAndWidening) {
    Bytes in = {0xFE, 0x7F, 0xFF, 0x01, 0x04, 0x21, 0x00, 0x00};
    Exact e(in);
    Bytes out(5 * 3, 0);
    ASSERT_EQ(UnpackBits16(e.data.get(), out.data(), out.data() + 10, e.data.get() + e.size), 10u);
    RGB555ToRGB(out.data(), 5);
    // 0x7FFF is white; 0x0421 is 1 in each channel, widened to 8; 0 is black.
    Bytes want = {255, 255, 255, 255, 255, 255, 255, 255, 255, 8, 8, 8, 0, 0, 0};
    EXPECT_EQ(out, want);
    // 0x7C00: red only, 0x001F: blue only (triples are blue, green, red).
    Bytes two = {0x7C, 0x00, 0x00, 0x1F, 0, 0};
    RGB555ToRGB(two.data(), 2);
    EXPECT_EQ(two, (Bytes{0, 0, 255, 255, 0, 0}));
}

TEST(PICTRows, PlanesNibblesAndMaps) {
    Bytes planes3 = {10, 11, 20, 21, 30, 31}, out(6);
    PlanesToRGB(planes3.data(), 2, 3, out.data());
    EXPECT_EQ(out, (Bytes{30, 20, 10, 31, 21, 11}));
    Bytes planes4 = {99, 98, 10, 11, 20, 21, 30, 31};
    PlanesToRGB(planes4.data(), 2, 4, out.data());
    EXPECT_EQ(out, (Bytes{30, 20, 10, 31, 21, 11}));

    // 2-bit pixels 0 1 2 3 | 3 2 1 -> 4-bit nibbles.
    Bytes two = {0x1B, 0xE4, 0, 0};
    Nibbles2To4(two.data(), 7);
    EXPECT_EQ(two, (Bytes{0x01, 0x23, 0x32, 0x10}));

    uint8_t table[256];
    for (int i = 0; i < 256; ++i) table[i] = uint8_t(15 - i % 16);
    Bytes idx = {0, 1, 17, 2, 5};
    Map4BitRow(idx.data(), 5, table);
    EXPECT_EQ(idx[0], 0xFE);
    EXPECT_EQ(idx[1], 0xED);
    EXPECT_EQ(idx[2], 0xA0);

    Bytes row = {255, 255, 255, 255, 255, 254, 0, 0, 0};
    ReplaceWhite(row.data(), 3, RGB(1, 2, 3));
    EXPECT_EQ(row, (Bytes{3, 2, 1, 255, 255, 254, 0, 0, 0}));

    EXPECT_EQ(NearestVGAIndex(RGB(255, 255, 255)), 15);
    EXPECT_EQ(NearestVGAIndex(RGB(0, 0, 0)), 0);
    EXPECT_EQ(NearestVGAIndex(RGB(190, 190, 190)), 7);
    EXPECT_EQ(NearestVGAIndex(RGB(250, 10, 10)), 12);  // red is stored as (0, 0, 255)
}

TEST(PICTRows, OpcodeDataSizes) {
    Bytes len = {0x01, 0x02, 0x03, 0x04};
    const uint8_t* d = len.data();
    const uint8_t* end = d + len.size();
    struct Case {
        uint16_t opcode;
        uint32_t size;
    } cases[] = {
        {0x00, 0},      {0x03, 2},       {0x0A, 8},      {0x11, 1},      {0x1A, 6},
        {0x1D, 6},      {0x22, 6},       {0x23, 2},      {0x24, 0x0102 + 2}, {0x30, 8},
        {0x38, 0},      {0x60, 12},      {0x68, 4},      {0x70, 0x0102}, {0x78, 0},
        {0x80, 0x0102}, {0x8C, 0},       {0xA5, 0x0102 + 2}, {0xB3, 0},  {0xD0, 0x01020304 + 4},
        {0x0200, 4},    {0x0C01, 24},    {0x8000, 0},    {0x80FF, 0},    {0x8200, 0x01020304 + 4},
    };
    for (const Case& c : cases) EXPECT_EQ(PICTOpcodeDataSize(c.opcode, d, end), c.size) << std::hex << c.opcode;
    // Lengths that are not there, and patterns other than dither patterns, cannot be told.
    EXPECT_EQ(PICTOpcodeDataSize(0x24, d, d + 1), kPICTUnknownSize);
    EXPECT_EQ(PICTOpcodeDataSize(0xD0, d, d + 3), kPICTUnknownSize);
    Bytes dither = {0x00, 0x02}, pixpat = {0x00, 0x01};
    EXPECT_EQ(PICTOpcodeDataSize(0x12, dither.data(), dither.data() + 2), 16u);
    EXPECT_EQ(PICTOpcodeDataSize(0x12, pixpat.data(), pixpat.data() + 2), kPICTUnknownSize);
}

TEST(PICTRows, MapRectScalesFromTheFrame) {
    RECT frame{10, 20, 110, 70}, dst{0, 0, 200, 100};
    RECT r = MapRect(RECT{10, 20, 60, 45}, dst, frame);
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.right, 100);
    EXPECT_EQ(r.bottom, 50);
    r = MapRect(RECT{60, 45, 70, 50}, RECT{5, 7, 105, 57}, frame);
    EXPECT_EQ(r.left, 55);
    EXPECT_EQ(r.top, 32);
    EXPECT_EQ(r.right, 65);
    EXPECT_EQ(r.bottom, 37);
}

// ---------------------------------------------------------------------------------------------
// Hand-made pictures

struct Pict {
    Bytes b;
    void u8(uint32_t v) { b.push_back(uint8_t(v)); }
    void be16(uint32_t v) { u8(v >> 8), u8(v); }
    void be32(uint32_t v) { be16(v >> 16), be16(v); }
    void rect(int t, int l, int bo, int r) { be16(uint16_t(t)), be16(uint16_t(l)), be16(uint16_t(bo)), be16(uint16_t(r)); }
    void bytes(const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); }
    // The size word, the frame and the version 2 header (extended when source is given).
    void V2(int w, int h) {
        be16(0), rect(0, 0, h, w);
        be16(0x0011), be16(0x02FF), be16(0x0C00);
        be16(0xFFFE), be16(0), be32(0x00480000), be32(0x00480000), rect(0, 0, h, w), be32(0);
    }
    void V1(int w, int h) { be16(0), rect(0, 0, h, w), u8(0x11), u8(0x01); }
    void align() {
        if (b.size() & 1) u8(0);
    }
    // An 8-bit PackBitsRect (opcode 0x98) or unpacked BitsRect (0x90) with a colour table of n
    // entries (value k: red k x 20, green 255 - k, blue 3 k); rows hold index (x + 2 y) % n.
    void Indexed(uint16_t opcode, int w, int h, int n, int dx = 0, int dy = 0, bool v2 = true) {
        if (v2) be16(opcode); else u8(opcode);
        be16(0x8000 | w), rect(0, 0, h, w);
        be16(0), be16(0), be32(0), be32(0x00480000), be32(0x00480000), be16(0), be16(8), be16(1), be16(8);
        be32(0), be32(0), be32(0);
        be32(0), be16(0), be16(n - 1);
        for (int k = 0; k < n; ++k) be16(k), be16((k * 20) << 8), be16((255 - k) << 8), be16((3 * k) << 8);
        rect(0, 0, h, w), rect(dy, dx, dy + h, dx + w), be16(0);
        for (int y = 0; y < h; ++y) {
            Bytes row;
            for (int x = 0; x < w; ++x) row.push_back(uint8_t((x + 2 * y) % n));
            if (opcode & 0x08 && w >= 8) {
                // Literal runs of at most 128 bytes.
                Bytes packed;
                for (size_t i = 0; i < row.size(); i += 128) {
                    size_t k = std::min<size_t>(128, row.size() - i);
                    packed.push_back(uint8_t(k - 1));
                    packed.insert(packed.end(), row.begin() + long(i), row.begin() + long(i + k));
                }
                if (w > 250) be16(uint32_t(packed.size())); else u8(uint32_t(packed.size()));
                bytes(packed);
            } else {
                bytes(row);
            }
        }
    }
    static void IndexedColour(int k, uint8_t* r, uint8_t* g, uint8_t* bl) {
        *r = uint8_t(k * 20), *g = uint8_t(255 - k), *bl = uint8_t(3 * k);
    }
    // A DirectBitsRect of pack type 4 (components 3 or 4), 3 or 1 (unpacked); pixel (x, y) red 10 x, green 20 y,
    // blue x + y (pack type 3: the 5-bit values x, y, 31 - x).
    void Direct(int w, int h, int packType, int components, int dx = 0, int dy = 0) {
        be16(0x9A), be32(0xFF);
        int rowBytes = packType == 3 ? 2 * w : 4 * w;
        be16(0x8000 | rowBytes), rect(0, 0, h, w);
        be16(0), be16(packType), be32(0), be32(0x00480000), be32(0x00480000), be16(16);
        be16(packType == 3 ? 16 : 32), be16(components), be16(packType == 3 ? 5 : 8), be32(0), be32(0), be32(0);
        rect(0, 0, h, w), rect(dy, dx, dy + h, dx + w), be16(0);
        for (int y = 0; y < h; ++y) {
            Bytes raw;
            if (packType == 3) {
                for (int x = 0; x < w; ++x) {
                    uint32_t v = uint32_t(x & 31) << 10 | uint32_t(y & 31) << 5 | uint32_t(31 - (x & 31));
                    raw.push_back(uint8_t(v >> 8)), raw.push_back(uint8_t(v));
                }
            } else {
                if (components == 4)
                    for (int x = 0; x < w; ++x) raw.push_back(0x77);
                for (int x = 0; x < w; ++x) raw.push_back(uint8_t(10 * x));
                for (int x = 0; x < w; ++x) raw.push_back(uint8_t(20 * y));
                for (int x = 0; x < w; ++x) raw.push_back(uint8_t(x + y));
            }
            if (packType == 1) {
                // Unpacked 32-bit pixels: unused, red, green, blue.
                for (int x = 0; x < w; ++x) bytes({0, uint8_t(10 * x), uint8_t(20 * y), uint8_t(x + y)});
                continue;
            }
            Bytes packed;
            size_t unit = packType == 3 ? 2 : 1;
            for (size_t i = 0; i < raw.size(); i += 64 * unit) {
                size_t k = std::min<size_t>(64 * unit, raw.size() - i);
                packed.push_back(uint8_t(k / unit - 1));
                packed.insert(packed.end(), raw.begin() + long(i), raw.begin() + long(i + k));
            }
            if (rowBytes > 250) be16(uint32_t(packed.size())); else u8(uint32_t(packed.size()));
            bytes(packed);
        }
    }
    void End(bool v2 = true) {
        if (v2) align(), be16(0x00FF); else u8(0xFF);
    }
};

// The picture read into a bitmap from a block of exactly its bytes.
int32_t Read(const Bytes& data, CDIBitmap* b) {
    Exact e(data);
    return ReadPICT(e.data.get(), e.size, b);
}

uint32_t Colour(int r, int g, int b) { return uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b); }

void ExpectIndexed(const CDIBitmap& b, int w, int h, int n, int dx = 0, int dy = 0) {
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t r, g, bl;
            Pict::IndexedColour((x + 2 * y) % n, &r, &g, &bl);
            ASSERT_EQ(RGBAt(b, x + dx, y + dy), Colour(r, g, bl)) << x << "," << y;
        }
}

TEST(PICTRead, Version1PackedRowsAndEnd) {
    Pict p;
    p.V1(12, 5);
    p.Indexed(0x98, 12, 5, 7, 0, 0, false);
    p.End(false);
    CDIBitmap b;
    ASSERT_EQ(Read(p.b, &b), 0);
    ASSERT_EQ(b.iType, kDIBDirect);
    ASSERT_EQ(b.iWidth, 12);
    ASSERT_EQ(b.iHeight, 5);
    ExpectIndexed(b, 12, 5, 7);
}

TEST(PICTRead, Version2PackedWideAndNarrowRows) {
    // 300 pixels: rows over 250 bytes carry a 2-byte count. 5 pixels: rows under 8 bytes are
    // stored unpacked even in PackBitsRect.
    for (int w : {300, 5, 9}) {
        Pict p;
        p.V2(w, 4);
        p.Indexed(0x98, w, 4, 200);
        p.End();
        CDIBitmap b;
        ASSERT_EQ(Read(p.b, &b), 0) << w;
        ExpectIndexed(b, w, 4, 200);
    }
}

TEST(PICTRead, UnknownHeaderAndVersionsFail) {
    Pict p;
    p.V2(8, 2);
    p.Indexed(0x98, 8, 2, 4);
    p.End();
    CDIBitmap b;
    ASSERT_EQ(Read(p.b, &b), 0);
    Bytes bad = p.b;
    bad[14] = 0x0D;  // the header opcode 0x0C00 becomes 0x0D00
    EXPECT_EQ(Read(bad, &b), -1);
    bad = p.b;
    bad[12] = 0x03;  // version 3
    EXPECT_EQ(Read(bad, &b), -1);
    bad = p.b;
    bad[16] = 0x00;  // neither a standard nor an extended header
    EXPECT_EQ(Read(bad, &b), -1);
    bad = p.b;
    bad.back() = 0xFE;  // not ending in 0xFF: not a picture
    EXPECT_EQ(Read(bad, &b), -1);
}

TEST(PICTRead, OddOpcodesAlignAndCommentsAreSkipped) {
    Pict p;
    p.V2(10, 3);
    p.be16(0x0004), p.u8(0x01);  // text face: one byte, so the next opcode starts at the next even offset
    p.align();
    p.be16(0x00A1), p.be16(100), p.be16(10);  // long comment: kind, size, 10 bytes
    p.bytes(Bytes(10, 0xFF));
    p.be16(0x00A0), p.be16(5);  // short comment
    p.be16(0x001E);              // default highlight
    p.be16(0x001F), p.bytes(Bytes(6, 0x90));
    p.be16(0x0001), p.be16(10), p.rect(0, 0, 3, 10);  // clip region
    p.be16(0x0031), p.rect(0, 0, 1, 1);               // paint rectangle: not drawn
    p.Indexed(0x98, 10, 3, 11);
    p.End();
    CDIBitmap b;
    ASSERT_EQ(Read(p.b, &b), 0);
    ExpectIndexed(b, 10, 3, 11);
}

TEST(PICTRead, DirectPixmaps) {
    for (int components : {3, 4}) {
        Pict p;
        p.V2(70, 4);
        p.Direct(70, 4, 4, components);
        p.End();
        CDIBitmap b;
        ASSERT_EQ(Read(p.b, &b), 0) << components;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 70; ++x) ASSERT_EQ(RGBAt(b, x, y), Colour((10 * x) & 255, 20 * y, x + y)) << x << "," << y;
    }
    Pict p;
    p.V2(40, 3);
    p.Direct(40, 3, 3, 3);
    p.End();
    CDIBitmap b;
    ASSERT_EQ(Read(p.b, &b), 0);
    auto widen = [](int v) { return v << 3 | v >> 2; };
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 40; ++x)
            ASSERT_EQ(RGBAt(b, x, y), Colour(widen(x & 31), widen(y), widen(31 - (x & 31)))) << x << "," << y;
    // Unpacked 32-bit rows are drawn too.
    Pict u;
    u.V2(9, 2);
    u.Direct(9, 2, 1, 3);
    u.End();
    ASSERT_EQ(Read(u.b, &b), 0);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 9; ++x) ASSERT_EQ(RGBAt(b, x, y), Colour(10 * x, 20 * y, x + y)) << x << "," << y;
    // A component count other than 3 and 4 fails the picture.
    Pict q;
    q.V2(10, 2);
    q.Direct(10, 2, 4, 2);
    q.End();
    EXPECT_EQ(Read(q.b, &b), -1);
}

TEST(PICTRead, DestinationsAreMappedAndClipped) {
    // Two pictures side by side, one partly and one wholly outside the frame, then a third: the
    // outside one's data is consumed and the walk goes on.
    Pict p;
    p.V2(20, 6);
    p.Indexed(0x98, 10, 3, 9, 0, 0);
    p.Indexed(0x98, 10, 3, 9, 15, 2);    // columns 15 to 24: half clipped
    p.Indexed(0x98, 10, 3, 9, 40, 40);   // wholly outside
    p.Indexed(0x90, 8, 2, 5, 2, 4);      // unpacked rows
    p.End();
    CDIBitmap b;
    ASSERT_EQ(Read(p.b, &b), 0);
    ExpectIndexed(b, 10, 3, 9);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            uint8_t r, g, bl;
            Pict::IndexedColour((x + 2 * y) % 9, &r, &g, &bl);
            ASSERT_EQ(RGBAt(b, 15 + x, 2 + y), Colour(r, g, bl));
        }
    ExpectIndexed(b, 8, 2, 5, 2, 4);
    EXPECT_EQ(RGBAt(b, 12, 0), 0u);  // not painted: the new bitmap's zero bytes
}

TEST(PICTRead, FileHeaderOf512Bytes) {
    Pict p;
    p.V2(9, 2);
    p.Indexed(0x98, 9, 2, 3);
    p.End();
    Bytes file(512, 0x20);
    file.insert(file.end(), p.b.begin(), p.b.end());
    ImageInfo info{};
    ASSERT_TRUE(PICTInfo(file.data(), file.size(), &info));
    EXPECT_EQ(info.iWidth, 9);
    EXPECT_EQ(info.iHeight, 2);
    EXPECT_EQ(IdentifyImage(file.data(), file.size(), nullptr, 0, 0), kFormatPICT);
    CDIBitmap b;
    ASSERT_EQ(LoadImageData(file.data(), file.size(), kFormatPICT, 0, &b, 0), 0);
    ExpectIndexed(b, 9, 2, 3);
    // Without the version opcode, data of 512 bytes or less has no room for a file header.
    Bytes small(512, 0x00);
    small.back() = 0xFF;
    EXPECT_EQ(Read(small, &b), -1);
    EXPECT_EQ(Read(Bytes{0xFF}, &b), -1);
}

TEST(PICTRead, HostileLengthsStayInsideTheData) {
    Pict p;
    p.V2(16, 4);
    p.Indexed(0x98, 16, 4, 6);
    p.End();
    CDIBitmap b;
    // Every cut of the picture, ended with 0xFF so that it still looks like one: no read past the
    // data (the block is exact), and a result of 0 or -1.
    for (size_t n = 1; n < p.b.size(); ++n) {
        Bytes cut(p.b.begin(), p.b.begin() + long(n));
        cut.push_back(0xFF);
        int32_t rc = Read(cut, &b);
        ASSERT_TRUE(rc == 0 || rc == -1) << n;
    }
    // Opcodes whose lengths run past the end end the walk.
    for (uint16_t op : {0x00A1, 0x0024, 0x0070, 0x00D0, 0x8100, 0x0028, 0x0001}) {
        Pict q;
        q.V2(4, 4);
        q.be16(op), q.be16(0x7FFF), q.be16(0x7FFF), q.be16(0x7FFF);
        q.u8(0xFF);
        EXPECT_EQ(Read(q.b, &b), 0) << std::hex << op;
    }
    // Packed rows of 0 bytes draw nothing and read nothing.
    Pict z;
    z.V2(12, 3);
    z.be16(0x98), z.be16(0x800C), z.rect(0, 0, 3, 12);
    z.be16(0), z.be16(0), z.be32(0), z.be32(0), z.be32(0), z.be16(0), z.be16(8), z.be16(1), z.be16(8);
    z.be32(0), z.be32(0), z.be32(0), z.be32(0), z.be16(0), z.be16(0);
    z.be16(0), z.be16(0xFF00), z.be16(0), z.be16(0);
    z.rect(0, 0, 3, 12), z.rect(0, 0, 3, 12), z.be16(0);
    z.u8(0), z.u8(0), z.u8(0);
    z.End();
    ASSERT_EQ(Read(z.b, &b), 0);
    EXPECT_EQ(RGBAt(b, 0, 0), Colour(255, 0, 0));  // index 0 of the table
    // A colour table that claims more entries than the data holds fails the picture.
    Pict t;
    t.V2(8, 1);
    t.be16(0x98), t.be16(0x8008), t.rect(0, 0, 1, 8);
    t.be16(0), t.be16(0), t.be32(0), t.be32(0), t.be32(0), t.be16(0), t.be16(8), t.be16(1), t.be16(8);
    t.be32(0), t.be32(0), t.be32(0), t.be32(0), t.be16(0), t.be16(0xFFFF);
    t.u8(0xFF);
    EXPECT_EQ(Read(t.b, &b), -1);
    // A frame over the pixel limit is refused before anything is made.
    uint64_t limit = GetImagePixelLimit();
    SetImagePixelLimit(100);
    Pict big;
    big.V2(20, 20);
    big.End();
    EXPECT_EQ(Read(big.b, &b), -1);
    SetImagePixelLimit(limit);
}

TEST(PICTDraw, ButtonFaceReplacesWhite) {
    Pict p;
    p.V1(16, 1);
    p.u8(0x90), p.be16(2), p.rect(0, 0, 1, 16), p.rect(0, 0, 1, 16), p.rect(0, 0, 1, 16), p.be16(0);
    p.u8(0xF0), p.u8(0x0F);  // 4 black, 8 white, 4 black
    p.u8(0xFF);
    CDIBitmap b;
    ASSERT_TRUE(b.Create(16, 1, kDIBDirect));
    HDC dc = CreateCompatibleDC(nullptr);
    ASSERT_NE(dc, nullptr);
    HGDIOBJ old = SelectObject(dc, b.hDIBSection);
    RECT r{0, 0, 16, 1};
    EXPECT_EQ(DrawPICT(dc, p.b.data(), p.b.size(), &r, &r, true), 0);
    SelectObject(dc, old);
    DeleteDC(dc);
    COLORREF face = GetSysColor(COLOR_BTNFACE);
    EXPECT_EQ(RGBAt(b, 0, 0), 0u);
    EXPECT_EQ(RGBAt(b, 4, 0), Colour(GetRValue(face), GetGValue(face), GetBValue(face)));
    EXPECT_EQ(RGBAt(b, 12, 0), 0u);
}

// ---------------------------------------------------------------------------------------------
// Pictures of the outside tools

TEST(PICTPeers, ToolPicturesReadAsTheirInput) {
    zrtest::TempDir dir("zrpict");
    ASSERT_FALSE(dir.path().empty());
    std::string names = dir.file("names");
    ASSERT_EQ(RunTool("/usr/bin/python3 " ZR_IMAGE_TESTS_DIR "/pict_peers.py make " + dir.path() + " > " + names), 0);
    std::ifstream list(names);
    std::string name;
    int count = 0;
    while (std::getline(list, name)) {
        ++count;
        Bytes file = ReadFile(dir.file(name)), rgb = ReadFile(dir.file(name) + ".rgb");
        ASSERT_GE(rgb.size(), 8u);
        EXPECT_EQ(IdentifyImage(file.data(), file.size(), nullptr, 0, 0), kFormatPICT) << name;
        CDIBitmap b;
        ASSERT_EQ(Read(file, &b), 0) << name;
        EXPECT_EQ(b.iWidth, int32_t(ZPGetLE32(&rgb[0]))) << name;
        EXPECT_EQ(b.iHeight, int32_t(ZPGetLE32(&rgb[4]))) << name;
        Bytes got, rgba = ToRGBA(b), want(rgb.begin() + 8, rgb.end());
        for (size_t i = 0; i < rgba.size(); i += 4) got.insert(got.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
        EXPECT_TRUE(got == want) << name << ": other pixels than the picture holds";
    }
    EXPECT_EQ(count, 11);  // every picture the script made was read
}

}  // namespace
