// CDIBitmap: storage layout, pixel accessors of the three types, palette, transparency, progress.
#include "image/cdibmp.h"

#include "zp/zp_mem.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct LayoutCase {
    int32_t width, height;
    uint32_t type;
    int32_t rowBytes;
    uint64_t imageSize;
    uint32_t bits;
};

class BitmapLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(BitmapLayout, RowBytesSizeAndAlignment) {
    const LayoutCase& c = GetParam();
    CDIBitmap b;
    ASSERT_TRUE(b.Create(c.width, c.height, c.type));
    EXPECT_EQ(b.iRowBytes, c.rowBytes);
    EXPECT_EQ(b.GetRowBytes(), c.rowBytes);
    EXPECT_EQ(b.iImageSize, c.imageSize);
    EXPECT_EQ(b.iBitsPerPixel, c.bits);
    EXPECT_EQ(b.iType, c.type);
    ASSERT_NE(b.pPixels, nullptr);
    ASSERT_NE(b.hDIBSection, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.pPixels) % 16, 0u);
    EXPECT_GE(GetDIBSectionSize(b.hDIBSection), c.imageSize);
    // A new block is zero; the last byte of the last row is writable.
    for (uint64_t i = 0; i < b.iImageSize; ++i) ASSERT_EQ(b.pPixels[i], 0) << i;
    b.GetRow(c.height - 1)[c.rowBytes - 1] = 0xAB;
    EXPECT_EQ(b.pPixels[c.imageSize - 1], 0xAB);
}

INSTANTIATE_TEST_SUITE_P(Types, BitmapLayout,
                         testing::Values(LayoutCase{3, 2, 0, 4, 8, 1}, LayoutCase{5, 1, 1, 8, 8, 8},
                                         LayoutCase{5, 1, 2, 20, 20, 32}, LayoutCase{33, 3, 0, 8, 24, 1},
                                         LayoutCase{32, 2, 0, 4, 8, 1}, LayoutCase{4, 3, 1, 4, 12, 8},
                                         LayoutCase{1, 7, 2, 4, 28, 32}));

TEST(Bitmap, NewBitmapDefaults) {
    CDIBitmap b;
    EXPECT_EQ(b.iType, 1u);
    EXPECT_EQ(b.iBitsPerPixel, 8u);
    EXPECT_EQ(b.iTransparent, -1);
    EXPECT_EQ(b.iProgressStep, 250u);
    EXPECT_EQ(b.pPixels, nullptr);
    EXPECT_EQ(b.hDIBSection, nullptr);
    EXPECT_EQ(b.GetRow(0), nullptr);
    uint8_t v = 9;
    EXPECT_FALSE(b.GetIndex(0, 0, &v));
    EXPECT_EQ(v, 9);
}

TEST(Bitmap, SizedConstructorAndClear) {
    CDIBitmap b(6, 3);
    ASSERT_NE(b.pPixels, nullptr);
    EXPECT_EQ(b.iType, 1u);
    EXPECT_EQ(b.iRowBytes, 8);
    for (uint64_t i = 0; i < b.iImageSize; ++i) b.pPixels[i] = uint8_t(i + 1);
    b.Clear();
    for (uint64_t i = 0; i < b.iImageSize; ++i) ASSERT_EQ(b.pPixels[i], 0) << i;
    CDIBitmap none;
    none.Clear();  // no pixels: nothing to do
    EXPECT_EQ(none.pPixels, nullptr);
}

TEST(Bitmap, CreateUnknownTypeLeavesImage) {
    CDIBitmap b;
    ASSERT_TRUE(b.Create(4, 4, 2));
    ASSERT_TRUE(b.SetPixel32(1, 1, 0x11223344));
    uint8_t* pixels = b.pPixels;
    EXPECT_FALSE(b.Create(8, 8, 3));
    EXPECT_EQ(b.pPixels, pixels);
    EXPECT_EQ(b.iWidth, 4);
    EXPECT_EQ(b.iType, 2u);
    uint32_t v = 0;
    ASSERT_TRUE(b.GetPixel32(1, 1, &v));
    EXPECT_EQ(v, 0x11223344u);
}

TEST(Bitmap, CreateType2ClearsColourCountOthersKeepPalette) {
    CDIBitmap b;
    b.SetPaletteEntry(3, 1, 2, 3);
    b.iTransparent = 3;
    ASSERT_TRUE(b.Create(2, 2, 1));
    EXPECT_EQ(b.iNumColors, 4);
    EXPECT_EQ(b.iTransparent, 3);
    ASSERT_TRUE(b.Create(2, 2, 2));
    EXPECT_EQ(b.iNumColors, 0);
}

// The size limit: nothing is allocated for a size over it, and no product overflows.
TEST(Bitmap, SizeLimitRefusesBeforeAllocating) {
    struct Case {
        int32_t w, h;
        uint32_t type;
        bool ok;
    } cases[] = {
        {65535, 65535, 2, false}, {65535, 65535, 0, false}, {INT32_MAX, 1, 2, false}, {1, INT32_MAX, 1, false},
        {0, 5, 1, false},         {5, 0, 1, false},         {-3, 5, 1, false},        {10000, 10000, 0, true},
    };
    for (const Case& c : cases) {
        CDIBitmap b;
        EXPECT_EQ(b.Create(c.w, c.h, c.type), c.ok) << c.w << "x" << c.h;
        if (!c.ok) {
            EXPECT_EQ(b.pPixels, nullptr);
            EXPECT_EQ(b.iImageSize, 0u);
        } else {
            EXPECT_EQ(b.iImageSize, uint64_t(b.iRowBytes) * uint64_t(c.h));
        }
    }
    EXPECT_EQ(CheckImageSize(10000, 10000), 0);
    EXPECT_EQ(CheckImageSize(10000, 10001), kImgBadData);
    EXPECT_EQ(CheckImageSize(65535, 65535), kImgBadData);
    uint64_t old = GetImagePixelLimit();
    SetImagePixelLimit(100);
    CDIBitmap small;
    EXPECT_TRUE(small.Create(10, 10, 2));
    EXPECT_FALSE(small.Create(10, 11, 2));
    SetImagePixelLimit(old);
}

TEST(Bitmap, MonoBitsMostSignificantFirst) {
    CDIBitmap b;
    ASSERT_TRUE(b.Create(12, 2, 0));
    ASSERT_TRUE(b.SetBit(9, 1, 1));
    EXPECT_EQ(b.GetRow(1)[1], 64);
    EXPECT_EQ(b.GetRow(1)[0], 0);
    ASSERT_TRUE(b.SetBit(0, 1, 7));
    EXPECT_EQ(b.GetRow(1)[0], 128);
    uint8_t v = 0;
    ASSERT_TRUE(b.GetBit(9, 1, &v));
    EXPECT_EQ(v, 1);
    ASSERT_TRUE(b.SetBit(9, 1, 0));
    EXPECT_EQ(b.GetRow(1)[1], 0);
    EXPECT_EQ(b.GetRow(1)[0], 128);
}

// Every accessor refuses the other types and coordinates outside the image, touching nothing.
TEST(Bitmap, AccessorsRefuseWrongTypeAndOutside) {
    for (uint32_t type = 0; type < 3; ++type) {
        CDIBitmap b;
        ASSERT_TRUE(b.Create(3, 2, type));
        for (int32_t x : {-1, 0, 2, 3}) {
            for (int32_t y : {-1, 0, 1, 2}) {
                bool inside = x >= 0 && x < 3 && y >= 0 && y < 2;
                uint8_t v = 77, r = 77, g = 77, bl = 77, a = 77;
                uint32_t p = 77;
                EXPECT_EQ(b.SetBit(x, y, 1), inside && type == 0);
                EXPECT_EQ(b.GetBit(x, y, &v), inside && type == 0);
                EXPECT_EQ(b.SetIndex(x, y, 5), inside && type == 1);
                EXPECT_EQ(b.GetIndex(x, y, &v), inside && type == 1);
                EXPECT_EQ(b.SetRGBA(x, y, 1, 2, 3, 4), inside && type == 2);
                EXPECT_EQ(b.GetRGBA(x, y, &r, &g, &bl, &a), inside && type == 2);
                EXPECT_EQ(b.SetPixel32(x, y, 5), inside && type == 2);
                EXPECT_EQ(b.GetPixel32(x, y, &p), inside && type == 2);
                if (!(inside && type == 0) && !(inside && type == 1)) {
                    EXPECT_EQ(v, 77);
                }
                if (!(inside && type == 2)) {
                    EXPECT_EQ(r, 77);
                    EXPECT_EQ(p, 77u);
                }
            }
        }
        // Nothing outside the rows was written: the padding of each row is still zero.
        for (int32_t y = 0; y < 2; ++y) {
            int32_t used = type == 0 ? 1 : type == 1 ? 3 : 12;
            for (int32_t i = used; i < b.iRowBytes; ++i) EXPECT_EQ(b.GetRow(y)[i], 0) << type << " " << i;
        }
    }
}

TEST(Bitmap, RGBAByteOrderAndPixel32) {
    CDIBitmap b;
    ASSERT_TRUE(b.Create(2, 2, 2));
    ASSERT_TRUE(b.SetRGBA(1, 1, 1, 2, 3, 4));
    const uint8_t* p = b.GetRow(1) + 4;
    EXPECT_EQ(p[0], 3);
    EXPECT_EQ(p[1], 2);
    EXPECT_EQ(p[2], 1);
    EXPECT_EQ(p[3], 4);
    uint32_t v = 0;
    ASSERT_TRUE(b.GetPixel32(1, 1, &v));
    EXPECT_EQ(v, 0x04010203u);
    ASSERT_TRUE(b.SetPixel32(0, 0, 0xAABBCCDD));
    uint8_t r, g, bl, a;
    ASSERT_TRUE(b.GetRGBA(0, 0, &r, &g, &bl, &a));
    EXPECT_EQ(r, 0xBB);
    EXPECT_EQ(g, 0xCC);
    EXPECT_EQ(bl, 0xDD);
    EXPECT_EQ(a, 0xAA);
}

TEST(Bitmap, ReadNextIndexWalksAndWraps) {
    CDIBitmap b;
    ASSERT_TRUE(b.Create(2, 2, 1));
    b.SetIndex(0, 0, 10), b.SetIndex(1, 0, 11), b.SetIndex(0, 1, 12), b.SetIndex(1, 1, 13);
    uint8_t v;
    for (int round = 0; round < 2; ++round) {
        for (uint8_t want : {10, 11, 12, 13}) {
            ASSERT_TRUE(b.ReadNextIndex(&v));
            EXPECT_EQ(v, want);
        }
        EXPECT_FALSE(b.ReadNextIndex(&v));
        EXPECT_EQ(b.iReadX, 0);
        EXPECT_EQ(b.iReadY, 0);
    }
    CDIBitmap direct;
    ASSERT_TRUE(direct.Create(2, 1, 2));
    EXPECT_FALSE(direct.ReadNextIndex(&v));
}

TEST(Bitmap, CopyFromIsIndependentAndKeepsFields) {
    CDIBitmap a;
    ASSERT_TRUE(a.Create(5, 3, 1));
    a.SetPaletteEntry(2, 9, 8, 7);
    a.iTransparent = 2;
    a.bGrey = 1;
    a.iReadX = 3;
    a.SetProgressProc(nullptr, 42, 7);
    a.SetIndex(4, 2, 2);
    CDIBitmap b(a);
    EXPECT_NE(b.pPixels, a.pPixels);
    EXPECT_NE(b.hDIBSection, a.hDIBSection);
    EXPECT_EQ(b.iNumColors, 3);
    EXPECT_EQ(b.aPalette[2][0], 9);
    EXPECT_EQ(b.iTransparent, 2);
    EXPECT_EQ(b.bGrey, 1);
    EXPECT_EQ(b.iReadX, 3);
    EXPECT_EQ(b.pProgressData, 42u);
    EXPECT_EQ(b.iProgressStep, 7u);
    ASSERT_TRUE(b.SetIndex(4, 2, 5));
    uint8_t v;
    a.GetIndex(4, 2, &v);
    EXPECT_EQ(v, 2);
    CDIBitmap& same = b;
    b = same;  // self-copy keeps the pixels
    ASSERT_TRUE(b.GetIndex(4, 2, &v));
    EXPECT_EQ(v, 5);
}

TEST(Bitmap, TakePixelsExchangesStorage) {
    CDIBitmap a, work;
    ASSERT_TRUE(a.Create(2, 2, 1));
    a.SetPaletteEntry(0, 1, 1, 1);
    ASSERT_TRUE(work.Create(3, 1, 2));
    work.SetPixel32(2, 0, 0x12345678);
    uint8_t* workPixels = work.pPixels;
    uint8_t* oldPixels = a.pPixels;
    a.TakePixels(work);
    EXPECT_EQ(a.pPixels, workPixels);
    EXPECT_EQ(work.pPixels, oldPixels);
    EXPECT_EQ(a.iWidth, 3);
    EXPECT_EQ(a.iHeight, 1);
    EXPECT_EQ(a.iType, 2u);
    EXPECT_EQ(a.iRowBytes, 12);
    EXPECT_EQ(a.iNumColors, 1);  // the palette stays
    uint32_t v;
    ASSERT_TRUE(a.GetPixel32(2, 0, &v));
    EXPECT_EQ(v, 0x12345678u);
}

TEST(Bitmap, MakeBitmapInfo) {
    CDIBitmap b;
    ASSERT_TRUE(b.Create(7, 5, 1));
    b.SetPaletteEntry(0, 10, 20, 30);
    b.SetPaletteEntry(1, 40, 50, 60);
    BITMAPINFO* info = b.MakeBitmapInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->bmiHeader.biSize, 40u);
    EXPECT_EQ(info->bmiHeader.biWidth, 7);
    EXPECT_EQ(info->bmiHeader.biHeight, -5);
    EXPECT_EQ(info->bmiHeader.biBitCount, 8);
    EXPECT_EQ(info->bmiHeader.biXPelsPerMeter, 2400);
    EXPECT_EQ(info->bmiColors[1].rgbRed, 40);
    EXPECT_EQ(info->bmiColors[1].rgbBlue, 60);
    EXPECT_EQ(info->bmiColors[255].rgbRed, 0);
    ZPDisposePtr(info);
}

TEST(Bitmap, SetPaletteEntryRange) {
    CDIBitmap b;
    b.iNumColors = 4;
    b.SetPaletteEntry(300, 1, 2, 3);
    b.SetPaletteEntry(256, 1, 2, 3);
    b.SetPaletteEntry(-1, 1, 2, 3);
    EXPECT_EQ(b.iNumColors, 4);
    b.SetPaletteEntry(9, 1, 2, 3);
    EXPECT_EQ(b.iNumColors, 10);
    b.SetPaletteEntry(255, 4, 5, 6);
    EXPECT_EQ(b.iNumColors, 256);
    EXPECT_EQ(b.aPalette[255][2], 6);
    b.SetPaletteEntry(2, 7, 7, 7);
    EXPECT_EQ(b.iNumColors, 256);
}

TEST(Bitmap, TransparentColour) {
    uint8_t rgb[3] = {};
    const uint8_t red[3] = {255, 0, 0}, blue[3] = {0, 0, 255};
    CDIBitmap b;
    ASSERT_TRUE(b.Create(2, 2, 1));
    EXPECT_FALSE(GetTransparentColor(&b, rgb));
    b.SetPaletteEntry(0, 1, 1, 1);
    b.SetPaletteEntry(1, 255, 0, 0);
    // Found among the used entries.
    SetTransparentColor(&b, red);
    EXPECT_EQ(b.iTransparent, 1);
    EXPECT_EQ(b.iNumColors, 2);
    ASSERT_TRUE(GetTransparentColor(&b, rgb));
    EXPECT_EQ(rgb[0], 255);
    // A transparent index inside the palette is overwritten.
    SetTransparentColor(&b, blue);
    EXPECT_EQ(b.iTransparent, 1);
    EXPECT_EQ(b.aPalette[1][2], 255);
    // An index at or past the colour count names no colour.
    b.iTransparent = 2;
    EXPECT_FALSE(GetTransparentColor(&b, rgb));
    b.iTransparent = 300;
    EXPECT_FALSE(GetTransparentColor(&b, rgb));
    // Appended when not found.
    b.iTransparent = -1;
    const uint8_t green[3] = {0, 200, 0};
    SetTransparentColor(&b, green);
    EXPECT_EQ(b.iTransparent, 2);
    EXPECT_EQ(b.iNumColors, 3);
    ASSERT_TRUE(GetTransparentColor(&b, rgb));
    EXPECT_EQ(rgb[1], 200);
    // A 32-bit image keeps a colour of its own.
    CDIBitmap d;
    ASSERT_TRUE(d.Create(1, 1, 2));
    SetTransparentColor(&d, green);
    EXPECT_FALSE(GetTransparentColor(&d, rgb));
    d.iTransparent = 0;
    ASSERT_TRUE(GetTransparentColor(&d, rgb));
    EXPECT_EQ(rgb[1], 200);
}

TEST(Bitmap, CompactPaletteFirstAppearance) {
    CDIBitmap b;
    ASSERT_TRUE(b.Create(3, 2, 1));
    for (int i = 0; i < 8; ++i) b.SetPaletteEntry(i, uint8_t(i * 10), uint8_t(i), 0);
    b.iTransparent = 5;
    uint8_t pixels[2][3] = {{7, 3, 7}, {3, 3, 7}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) b.SetIndex(x, y, pixels[y][x]);
    b.iReadX = 2;
    EXPECT_EQ(b.CompactPalette(), 2);
    EXPECT_EQ(b.iNumColors, 2);
    EXPECT_EQ(b.iTransparent, -1);
    EXPECT_EQ(b.aPalette[0][0], 70);
    EXPECT_EQ(b.aPalette[1][0], 30);
    EXPECT_EQ(b.iReadX, 2);
    uint8_t want[2][3] = {{0, 1, 0}, {1, 1, 0}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            uint8_t v;
            b.GetIndex(x, y, &v);
            EXPECT_EQ(v, want[y][x]);
        }
    // A used transparent index follows its colour.
    b.iTransparent = 1;
    b.SetIndex(0, 0, 1);
    EXPECT_EQ(b.CompactPalette(), 2);
    EXPECT_EQ(b.iTransparent, 0);
    CDIBitmap d;
    ASSERT_TRUE(d.Create(1, 1, 2));
    EXPECT_EQ(d.CompactPalette(), 0);
}

int32_t gCalls = 0;
int32_t StopOnSecond(uint64_t data) {
    ++gCalls;
    return gCalls >= int32_t(data) ? 1 : 0;
}

TEST(Bitmap, ProgressAbortStopsCompactAndAverage) {
    CDIBitmap b;
    ASSERT_TRUE(b.Create(4, 6, 1));
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 4; ++x) b.SetIndex(x, y, uint8_t(9 - x));
    for (int i = 0; i < 10; ++i) b.SetPaletteEntry(i, uint8_t(i), 0, 0);
    CDIBitmap before(b);
    gCalls = 0;
    b.SetProgressProc(StopOnSecond, 2, 2);
    EXPECT_EQ(b.CompactPalette(), 0);
    EXPECT_EQ(gCalls, 2);  // after the second and the fourth row
    EXPECT_EQ(std::memcmp(b.pPixels, before.pPixels, b.iImageSize), 0);
    EXPECT_EQ(b.iNumColors, 10);
    gCalls = 0;
    EXPECT_EQ(b.AverageBlockAt(0, 6, 0, 4), 0);
    // A procedure that never stops is called every step rows and changes nothing.
    gCalls = 0;
    b.SetProgressProc(StopOnSecond, 1000, 2);
    EXPECT_EQ(b.AverageBlockAt(0, 6, 0, 4), 7);  // (9 + 8 + 7 + 6) / 4, truncated
    EXPECT_EQ(gCalls, 3);
    uint64_t data = 0, step = 0;
    DIBProgressProc proc = nullptr;
    b.GetProgressProc(&proc, &data, &step);
    EXPECT_EQ(proc, &StopOnSecond);
    EXPECT_EQ(data, 1000u);
    EXPECT_EQ(step, 2u);
    b.GetProgressProc(nullptr, nullptr, nullptr);
}

TEST(Bitmap, AverageBlock) {
    CDIBitmap b;
    ASSERT_TRUE(b.Create(6, 4, 1));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) b.SetIndex(x, y, uint8_t(10 * y + x));
    // Rows 1 and 2, columns 2 to 4: (12 + 13 + 14 + 22 + 23 + 24) / 2 / 3 = 18.
    EXPECT_EQ(b.AverageBlock(b.GetRow(1), 0, 2, 2, 3), 18);
    EXPECT_EQ(b.AverageBlockAt(1, 2, 2, 3), 18);
    EXPECT_EQ(b.AverageBlockAt(0, 0, 0, 0), 0);
    // Blocks reaching out of the image are refused.
    EXPECT_EQ(b.AverageBlockAt(3, 2, 0, 1), 0);
    EXPECT_EQ(b.AverageBlockAt(1, 1, 5, 4), 0);
    EXPECT_EQ(b.AverageBlock(b.GetRow(0) + 1, 0, 1, 0, 1), 0);
    EXPECT_EQ(b.AverageBlockAt(-1, 1, 0, 1), 0);
    CDIBitmap d;
    ASSERT_TRUE(d.Create(2, 2, 2));
    EXPECT_EQ(d.AverageBlockAt(0, 1, 0, 1), 0);
}

}  // namespace
