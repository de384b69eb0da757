// Pixel-type conversion, octree reduction, palettes and measures.
#include "image/cdibmp.h"
#include "image/palette.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

namespace {

using RGB3 = std::tuple<int, int, int>;

// Reads a colour the same way from either image type, straight from a 32-bit pixel or through the
// palette for an index, so tests can compare an image before and after conversion. Alpha is
// dropped, so these comparisons say nothing about it. It cannot read a one-bit image, where
// neither branch fits.
RGB3 ColourAt(const CDIBitmap& b, int32_t x, int32_t y) {
    if (b.iType == kDIBDirect) {
        uint8_t r, g, bl, a;
        EXPECT_TRUE(b.GetRGBA(x, y, &r, &g, &bl, &a));
        return {r, g, bl};
    }
    uint8_t i = 0;
    EXPECT_TRUE(b.GetIndex(x, y, &i));
    return {b.aPalette[i][0], b.aPalette[i][1], b.aPalette[i][2]};
}

TEST(Convert, MonoToGreyAndOn) {
    CDIBitmap b;
    ASSERT_TRUE(b.Create(10, 2, 0));
    // White for 0 and black for 1 is the inverse of the expected result, so the checks below only
    // pass if the conversion replaces this palette instead of carrying it over.
    b.SetPaletteEntry(0, 255, 255, 255);  // whatever the old palette said
    b.SetPaletteEntry(1, 0, 0, 0);
    b.SetBit(0, 0, 1), b.SetBit(9, 1, 1);
    b.iReadX = 4;
    EXPECT_FALSE(b.ConvertTo(kDIBDirect));  // one bit straight to 32 fails
    EXPECT_EQ(b.iType, kDIBMono);
    ASSERT_TRUE(b.ConvertTo(kDIBIndexed));
    EXPECT_EQ(b.iType, kDIBIndexed);
    EXPECT_EQ(b.iBitsPerPixel, 8u);
    EXPECT_EQ(b.bGrey, 1);
    EXPECT_EQ(b.iNumColors, 256);
    // The read position goes back to 0 on this path, whereas the reduction from 32 bits keeps it.
    EXPECT_EQ(b.iReadX, 0);
    uint8_t v;
    b.GetIndex(0, 0, &v);
    // A set bit becomes grey 254, not 255, and the later step to 32 bits carries that value
    // through as (254, 254, 254).
    EXPECT_EQ(v, 254);
    b.GetIndex(1, 0, &v);
    EXPECT_EQ(v, 0);
    b.GetIndex(9, 1, &v);
    EXPECT_EQ(v, 254);
    ASSERT_TRUE(b.ConvertTo(kDIBDirect));
    EXPECT_EQ(b.iType, kDIBDirect);
    EXPECT_EQ(ColourAt(b, 9, 1), RGB3(254, 254, 254));
    EXPECT_EQ(ColourAt(b, 8, 1), RGB3(0, 0, 0));
    EXPECT_TRUE(b.ConvertTo(kDIBDirect));  // already of the type
}

TEST(Convert, PaletteToDirectKeepsTransparency) {
    CDIBitmap b;
    ASSERT_TRUE(b.Create(3, 1, 1));
    b.SetPaletteEntry(3, 10, 20, 30);
    b.SetPaletteEntry(4, 40, 50, 60);
    b.SetIndex(0, 0, 3), b.SetIndex(1, 0, 4), b.SetIndex(2, 0, 3);
    b.iTransparent = 3;
    ASSERT_TRUE(b.PaletteToDirect());
    EXPECT_EQ(b.iTransparent, 3);
    // The transparent index stays 3, and the colour of entry 3 is copied beside it, because a
    // 32-bit image has no palette to look it up in.
    EXPECT_EQ(b.rgbTransparent[0], 10);
    EXPECT_EQ(b.rgbTransparent[2], 30);
    uint32_t p;
    ASSERT_TRUE(b.GetPixel32(1, 0, &p));
    EXPECT_EQ(p, 0x0028323Cu);  // alpha 0, red 40, green 50, blue 60
    // Calling PaletteToDirect on an image that is already direct fails, while ConvertTo reports
    // success when the type already matches.
    EXPECT_FALSE(b.PaletteToDirect());
}

// Direct to palette and back keeps every colour of an image of at most 256 colours.
TEST(Convert, RoundTripsKeepFewColoursExactly) {
    CDIBitmap b;
    ASSERT_TRUE(b.Create(16, 16, 2));
    // Red depends only on x and green only on y, with no wrap (15 * 17 = 255, 15 * 16 = 240), so
    // the 256 pixels have 256 different colours. That is exactly the palette limit, the largest
    // case that must stay lossless.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) b.SetRGBA(x, y, uint8_t(x * 17), uint8_t(y * 16), uint8_t((x ^ y) * 3), 255);
    CDIBitmap original(b);
    b.iReadX = 5;
    ASSERT_TRUE(b.ConvertTo(kDIBMono));  // a 32-bit image is reduced whatever is asked
    EXPECT_EQ(b.iType, kDIBIndexed);
    EXPECT_EQ(b.iNumColors, 256);
    EXPECT_EQ(b.iTransparent, -1);
    EXPECT_EQ(b.iReadX, 5);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(ColourAt(b, x, y), ColourAt(original, x, y)) << x << "," << y;
    ASSERT_TRUE(b.ConvertTo(kDIBDirect));
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(ColourAt(b, x, y), ColourAt(original, x, y));
}

TEST(Convert, QuantizePaletteInOctreeOrder) {
    CDIBitmap b;
    ASSERT_TRUE(b.Create(2, 1, 2));
    b.SetRGBA(0, 0, 255, 0, 0, 0);
    b.SetRGBA(1, 0, 0, 0, 255, 0);
    // Entries are not numbered by first appearance: red is pixel 0, yet blue takes entry 0 and red
    // entry 1. Both pixels have alpha 0, but iAlphaBits is not set here, so they keep their
    // colours and no transparent entry is added.
    ASSERT_TRUE(b.Quantize());
    ASSERT_EQ(b.iNumColors, 2);
    EXPECT_EQ(RGB3(b.aPalette[0][0], b.aPalette[0][1], b.aPalette[0][2]), RGB3(0, 0, 255));
    EXPECT_EQ(RGB3(b.aPalette[1][0], b.aPalette[1][1], b.aPalette[1][2]), RGB3(255, 0, 0));
    uint8_t v;
    b.GetIndex(0, 0, &v);
    EXPECT_EQ(v, 1);
    EXPECT_FALSE(b.Quantize());
}

TEST(Convert, QuantizeTransparentPixels) {
    CDIBitmap b;
    ASSERT_TRUE(b.Create(301, 1, 2));
    b.iAlphaBits = 8;
    b.SetRGBA(0, 0, 1, 2, 3, 0);
    // The byte casts repeat after 256 steps, so x = 257 gives the colour of x = 1 and the 300
    // opaque pixels hold 256 colours. With the transparent entry that makes 257, one too many, so
    // some colours have to be merged.
    for (int x = 1; x < 301; ++x) b.SetRGBA(x, 0, uint8_t(x), uint8_t(x * 7), uint8_t(x * 13), 255);
    ASSERT_TRUE(b.Quantize());
    EXPECT_EQ(b.iTransparent, 0);
    // The transparent entry is white whatever the pixel held; its own colour (1, 2, 3) is lost.
    EXPECT_EQ(RGB3(b.aPalette[0][0], b.aPalette[0][1], b.aPalette[0][2]), RGB3(255, 255, 255));
    EXPECT_LE(b.iNumColors, 256);
    EXPECT_GT(b.iNumColors, 200);
    uint8_t v;
    b.GetIndex(0, 0, &v);
    EXPECT_EQ(v, 0);
    for (int x = 1; x < 301; ++x) {
        b.GetIndex(x, 0, &v);
        // Entry 0 is reserved for transparency, so an opaque pixel mapped to it would vanish when
        // drawn.
        ASSERT_NE(v, 0) << x;
        ASSERT_LT(v, b.iNumColors);
    }
    // One pixel of alpha 127 with 8 alpha bits: a lone white transparent entry.
    CDIBitmap one;
    ASSERT_TRUE(one.Create(1, 1, 2));
    one.iAlphaBits = 8;
    one.SetRGBA(0, 0, 9, 9, 9, 127);
    ASSERT_TRUE(one.Quantize());
    EXPECT_EQ(one.iNumColors, 1);
    EXPECT_EQ(one.iTransparent, 0);
    one.GetIndex(0, 0, &v);
    EXPECT_EQ(v, 0);
}

// Many colours: at most 256 entries, every pixel a valid index near its colour.
TEST(Convert, QuantizeManyColoursStaysClose) {
    CDIBitmap b;
    ASSERT_TRUE(b.Create(128, 128, 2));
    // Each pixel has its own red and green pair, giving 16384 colours to fit into 256 entries.
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) b.SetRGBA(x, y, uint8_t(x * 2), uint8_t(y * 2), uint8_t((x + y)), 255);
    CDIBitmap original(b);
    ASSERT_TRUE(b.Quantize());
    EXPECT_LE(b.iNumColors, 256);
    EXPECT_GE(b.iNumColors, 200);
    double err = 0;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) {
            auto [r, g, bl] = ColourAt(b, x, y);
            auto [r0, g0, b0] = ColourAt(original, x, y);
            err += (r - r0) * (r - r0) + (g - g0) * (g - g0) + (bl - b0) * (bl - b0);
        }
    // Mean squared error per channel: a limit of 40 allows a typical deviation of about 6 levels
    // out of 255.
    EXPECT_LT(err / (128 * 128 * 3), 40.0);
}

// Progress callback whose nonzero result asks the conversion to stop.
int32_t StopAtOnce(uint64_t) { return 1; }

// A stop request leaves the image as it was, in its old type.
TEST(Convert, ProgressStopLeavesTheImage) {
    CDIBitmap b;
    ASSERT_TRUE(b.Create(4, 4, kDIBIndexed));
    b.SetPaletteEntry(1, 50, 60, 70);
    b.SetIndex(2, 3, 1);
    b.SetProgressProc(StopAtOnce, 0, 1);
    EXPECT_FALSE(b.ConvertTo(kDIBDirect));
    EXPECT_EQ(b.iType, kDIBIndexed);
    uint8_t v = 0;
    // The pixels must survive as well as the type, so a conversion may not give up the old data
    // before it has run to the end.
    ASSERT_TRUE(b.GetIndex(2, 3, &v));
    EXPECT_EQ(v, 1);
    CDIBitmap m;
    ASSERT_TRUE(m.Create(9, 3, kDIBMono));
    m.SetBit(8, 2, 1);
    m.SetProgressProc(StopAtOnce, 0, 2);
    EXPECT_FALSE(m.ConvertTo(kDIBIndexed));
    EXPECT_EQ(m.iType, kDIBMono);
    ASSERT_TRUE(m.GetBit(8, 2, &v));
    EXPECT_EQ(v, 1);
    // With a step the image does not reach, nothing is asked and the conversion completes.
    m.SetProgressProc(StopAtOnce, 0, 10);
    EXPECT_TRUE(m.ConvertTo(kDIBIndexed));
}

TEST(Convert, ConvertToThirtyTwoFromEight) {
    CDIBitmap b;
    ASSERT_TRUE(b.Create(2, 2, 1));
    EXPECT_TRUE(b.ConvertTo(kDIBIndexed));
    ASSERT_TRUE(b.ConvertTo(kDIBDirect));
    EXPECT_EQ(b.iType, kDIBDirect);
    ASSERT_TRUE(b.ConvertTo(kDIBMono));
    EXPECT_EQ(b.iType, kDIBIndexed);
}

TEST(Palettes, GreyAndCube) {
    // Levels are a whole-number step times the index, with the last entry forced to 255. For 3
    // bits the step is 255 / 7 = 36, so entry 6 is 216 and entry 7 is 255 rather than 252. Above 8
    // bits the count stays at 256.
    struct Case {
        int bits, count;
        std::vector<int> head, tail;
    } cases[] = {{1, 2, {0}, {255}}, {3, 8, {0, 36}, {216, 255}}, {4, 16, {0, 17}, {238, 255}},
                 {8, 256, {0, 1, 2}, {254, 255}}, {12, 256, {0}, {255}}};
    for (const Case& c : cases) {
        CDIBitmap b;
        SetGreyPalette(&b, c.bits);
        EXPECT_EQ(b.iNumColors, c.count);
        for (size_t i = 0; i < c.head.size(); ++i) EXPECT_EQ(b.aPalette[i][0], c.head[i]) << c.bits;
        for (size_t i = 0; i < c.tail.size(); ++i)
            EXPECT_EQ(b.aPalette[c.count - c.tail.size() + i][1], c.tail[i]) << c.bits;
    }
    CDIBitmap b;
    SetCubePalette(&b);
    // Six levels per channel, 51 apart, make 216 cube colours, and one extra grey of 192 follows
    // at 216. One level up in all three channels moves the index by 36 + 6 + 1 = 43.
    EXPECT_EQ(b.iNumColors, 217);
    EXPECT_EQ(RGB3(b.aPalette[43][0], b.aPalette[43][1], b.aPalette[43][2]), RGB3(51, 51, 51));
    EXPECT_EQ(RGB3(b.aPalette[215][0], b.aPalette[215][1], b.aPalette[215][2]), RGB3(255, 255, 255));
    EXPECT_EQ(RGB3(b.aPalette[216][0], b.aPalette[216][1], b.aPalette[216][2]), RGB3(192, 192, 192));
    EXPECT_EQ(CubeIndex(255, 255, 255), 215);
    // The rounding border between levels 0 and 51 lies at 25.5, so 25 goes down and 26 goes up. No
    // value is ever more than 25 from its level.
    EXPECT_EQ(CubeIndex(25, 25, 25), 0);
    EXPECT_EQ(CubeIndex(26, 26, 26), 43);
    // The cube index names the entry of the nearest cube colour.
    for (int v = 0; v < 256; v += 5) {
        int i = CubeIndex(v, 0, 0);
        EXPECT_LE(std::abs(b.aPalette[i][0] - v), 25) << v;
    }
}

TEST(Measures, CountColors) {
    CDIBitmap b;
    ASSERT_TRUE(b.Create(100, 100, 2));
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) b.SetRGBA(x, y, uint8_t(x), uint8_t(y), 7, uint8_t(x));
    // The argument caps the count: the image has 100 * 100 = 10000 colours, but counting ends at
    // 2500.
    EXPECT_EQ(b.CountColors(2500), 2500);
    EXPECT_EQ(b.CountColors(100000), 10000);
    CDIBitmap few;
    ASSERT_TRUE(few.Create(10, 10, 2));
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) few.SetRGBA(x, y, uint8_t(x % 3), 0, 0, uint8_t(y));  // alpha ignored
    EXPECT_EQ(few.CountColors(2500), 3);
    CDIBitmap indexed;
    ASSERT_TRUE(indexed.Create(4, 4, 1));
    EXPECT_EQ(indexed.CountColors(2500), 1);
}

TEST(Measures, ColorDistanceAndRowStats) {
    // Euclidean distance with equal channel weights, truncated: the root of 3 * 255 * 255 is
    // 441.67. The third case is a 3-4-5 triangle, blue differing by 3 and green by 4.
    EXPECT_EQ(ColorDistance(0x00000000, 0x00FFFFFF), 441);
    EXPECT_EQ(ColorDistance(0xFF000000, 0x00000000), 0);  // alpha is not a colour
    EXPECT_EQ(ColorDistance(0x00000003, 0x00000400), 5);
    // A row: 3 equal, a strong edge, 2 smooth steps, a middle step, an edge back.
    CDIBitmap b;
    ASSERT_TRUE(b.Create(9, 1, 2));
    // Runs count steps between neighbours, not pixels, so three equal pixels give 2. The distances
    // are 0, 0, 441, 15, 16, 127, 382 and 0; 127 is neither smooth nor a strong edge, so it ends
    // the second smooth run.
    uint32_t row[9] = {0, 0, 0, 0xFFFFFF, 0xFFFFF0, 0xFFFFE0, 0xFFFF80, 0x000000, 0x000000};
    for (int x = 0; x < 9; ++x) b.SetPixel32(x, 0, row[x]);
    ImageStats s{};
    ASSERT_TRUE(b.RowStats(0, &s));
    EXPECT_EQ(s.iLongestRun, 2);   // the run at the end is still open and not counted
    EXPECT_EQ(s.iStrongEdges, 2);
    EXPECT_EQ(s.iSmoothRun, 2);    // two steps before the first edge, two after it
    EXPECT_FALSE(b.RowStats(1, &s));
    EXPECT_FALSE(b.RowStats(0, nullptr));
}

TEST(Measures, ImageStats) {
    CDIBitmap b;
    ASSERT_TRUE(b.Create(20, 16, 2));
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 20; ++x) b.SetRGBA(x, y, (x + y) % 2 ? 255 : 0, 0, 0, 0);
    // Left uninitialised, so GetImageStats has to set each field read below itself.
    ImageStats s;
    ASSERT_TRUE(GetImageStats(&b, &s));
    EXPECT_EQ(s.iColors, 2);
    // Red and black alternate, so each row of 20 pixels has 19 edges. The result is a figure per
    // row, not the sum of 16 * 19 = 304.
    EXPECT_EQ(s.iStrongEdges, 19);
    EXPECT_EQ(s.iLongestRun, 0);
    EXPECT_EQ(s.iSmoothRun, 0);
    CDIBitmap i;
    ASSERT_TRUE(i.Create(2, 2, 1));
    EXPECT_FALSE(GetImageStats(&i, &s));
    EXPECT_FALSE(GetImageStats(&b, nullptr));
}

TEST(AppPalette, NearestIndexThroughCache) {
    EXPECT_EQ(NearestPaletteIndex(RGB(10, 20, 30)), 0u);  // none yet
    ASSERT_NE(CreateAppPalette(), 0u);
    HPALETTE pal = GetAppPalette();
    ASSERT_NE(pal, nullptr);
    // The 238 entries are 16 greys (0 to 15), 214 cube colours (16 to 229) and 8 system colours
    // (230 to 237). Black and white are left out of the cube because the greys already hold them
    // at 0 and 15.
    PALETTEENTRY e[238];
    ASSERT_EQ(GetPaletteEntries(pal, 0, 238, e), 238u);
    EXPECT_EQ(e[1].peRed, 17);
    EXPECT_EQ(e[16].peRed, 0);
    EXPECT_EQ(e[16].peBlue, 51);  // the cube without black
    EXPECT_EQ(e[229].peRed, 255);
    EXPECT_EQ(e[229].peGreen, 255);
    EXPECT_EQ(e[229].peBlue, 204);  // ... and without white
    COLORREF fixed = SystemColor(32);
    EXPECT_EQ(fixed, 0x02A0A000u);
    EXPECT_EQ(e[230].peRed, GetRValue(fixed));
    EXPECT_EQ(e[236].peRed, GetRValue(GetSysColor(COLOR_WINDOW)));
    EXPECT_EQ(SystemColor(30), GetSysColor(COLOR_WINDOW));
    EXPECT_EQ(SystemColor(31), GetSysColor(COLOR_WINDOWTEXT));
    // Pure colours find their own entries.
    EXPECT_EQ(NearestPaletteIndex(RGB(0, 0, 0)), 0u);
    EXPECT_EQ(NearestPaletteIndex(RGB(255, 255, 255)), 15u);
    uint32_t red = NearestPaletteIndex(RGB(255, 0, 0));
    EXPECT_EQ(e[red].peRed, 255);
    EXPECT_EQ(e[red].peGreen, 0);
    // The cache answers per 12-bit colour.
    EXPECT_EQ(NearestPaletteIndex(RGB(254, 1, 2)), red);
    RefreshSystemColors();
    EXPECT_EQ(NearestPaletteIndex(RGB(255, 0, 0)), red);
    DisposeAppPalette();
    EXPECT_EQ(GetAppPalette(), nullptr);
    // Red was looked up before, yet the answer is 0 again, so no cached index may outlive the
    // palette.
    EXPECT_EQ(NearestPaletteIndex(RGB(255, 0, 0)), 0u);
}

}  // namespace
