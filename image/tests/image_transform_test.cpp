// Quarter turns, flips, mirrors, crops and overlays; point-sampling scaling, Lanczos resampling
// and the tone operations. The geometry is checked against the mapping of each operation and
// against ImageMagick's -rotate, -flip, -flop, -crop, -composite and -resize.
#include "image/cdibmp.h"
#include "image/imagelib.h"
#include "image/palette.h"

#include "image_test_util.h"
#include "zr_temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace {

using namespace imgtest;

// A value per position, different for neighbours, for every pixel type.
uint32_t ValueAt(uint32_t type, int32_t x, int32_t y) {
    // The cases stay cheap and repeatable, so a test recomputes the expected value from the source
    // position instead of keeping a copy of the source image.
    switch (type) {
    case kDIBMono: return uint32_t((x * 3 + y * 5 + x * y) % 7 < 3);
    // One step right adds 37 and one step down adds 101, modulo 256, so a shifted or transposed
    // result shows: (1,0) gives 37, (0,1) gives 101 and (2,1) gives 175.
    case kDIBIndexed: return uint32_t((x * 37 + y * 101) & 0xFF);
    // Each byte carries its own part: alpha x + y, red x * 9, green y * 11, blue 7. Pixel (2,1) is
    // 0x03120B07. The red byte holds up to x = 28 and the green up to y = 23; larger images would
    // carry into the next byte.
    default: return 0x01000000u * uint32_t(x + y) + 0x10000u * uint32_t(x * 9) + 0x100u * uint32_t(y * 11) + 7;
    }
}

// Reads a pixel in the form ValueAt produces. A failed read gives 0xDEAD, which no ValueAt result
// equals: one-bit and 8-bit values stay below 256, and 32-bit ones end in the byte 7. A position
// outside the image therefore fails the comparison instead of passing as 0.
uint32_t Get(const CDIBitmap& b, int32_t x, int32_t y) {
    uint8_t v = 0;
    uint32_t p = 0;
    if (b.iType == kDIBMono) return b.GetBit(x, y, &v) ? v : 0xDEAD;
    if (b.iType == kDIBIndexed) return b.GetIndex(x, y, &v) ? v : 0xDEAD;
    return b.GetPixel32(x, y, &p) ? p : 0xDEAD;
}

// Creates the bitmap and paints it with ValueAt. It returns void because ASSERT_TRUE needs that; a
// failed assertion leaves this helper but not the test that called it.
void Fill(CDIBitmap* b, uint32_t type, int32_t w, int32_t h) {
    ASSERT_TRUE(b->Create(w, h, type));
    // The palette types need colours as well as indices, since some tests compare through ToRGBA,
    // which looks each index up in the palette.
    if (type != kDIBDirect) SetGreyPalette(b, type == kDIBMono ? 1 : 8);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint32_t v = ValueAt(type, x, y);
            if (type == kDIBMono) b->SetBit(x, y, uint8_t(v));
            if (type == kDIBIndexed) b->SetIndex(x, y, uint8_t(v));
            if (type == kDIBDirect) b->SetPixel32(x, y, v);
        }
}

// Progress callback that answers 1 at once; AStoppedTurnLeavesTheImage uses it to make a turn give
// up.
int32_t StopTransform(uint64_t) { return 1; }

// One row of the table of turns: the operation, and an independent formula for where its pixels
// go, so the bitmap code is checked against plain arithmetic.
struct Turn {
    const char* name;
    std::function<bool(CDIBitmap&)> op;
    // True for the quarter turns, whose result is H wide and W high.
    bool swaps;
    // Where the source pixel (x, y) of a W x H image lands.
    std::function<void(int32_t, int32_t, int32_t, int32_t, int32_t*, int32_t*)> to;
};

// The formulas map source to result, with y counted downwards. On a 3 x 2 image Rotate90 sends
// (0,0) to (1,0), the top right corner of the 2 x 3 result, so it turns clockwise; Rotate270 sends
// it to (0,2), the bottom left corner.
const Turn kTurns[] = {
    {"Rotate90", [](CDIBitmap& b) { return b.Rotate90(); }, true,
     [](int32_t x, int32_t y, int32_t, int32_t H, int32_t* u, int32_t* v) { *u = H - 1 - y, *v = x; }},
    {"Rotate180", [](CDIBitmap& b) { return b.Rotate180(); }, false,
     [](int32_t x, int32_t y, int32_t W, int32_t H, int32_t* u, int32_t* v) { *u = W - 1 - x, *v = H - 1 - y; }},
    {"Rotate270", [](CDIBitmap& b) { return b.Rotate270(); }, true,
     [](int32_t x, int32_t y, int32_t W, int32_t, int32_t* u, int32_t* v) { *u = y, *v = W - 1 - x; }},
    {"Flip", [](CDIBitmap& b) { return b.Flip(); }, false,
     [](int32_t x, int32_t y, int32_t, int32_t H, int32_t* u, int32_t* v) { *u = x, *v = H - 1 - y; }},
    {"Mirror", [](CDIBitmap& b) { return b.Mirror(); }, false,
     [](int32_t x, int32_t y, int32_t W, int32_t, int32_t* u, int32_t* v) { *u = W - 1 - x, *v = y; }},
};

TEST(Geometry, EveryPixelLandsWhereItsTurnSays) {
    // Sizes with odd rows and columns and one-bit rows crossing byte borders.
    const int32_t sizes[][2] = {{3, 2}, {9, 5}, {17, 11}, {1, 1}, {1, 7}, {7, 1}};
    for (uint32_t type : {kDIBMono, kDIBIndexed, kDIBDirect})
        for (const auto& size : sizes)
            for (const Turn& t : kTurns) {
                int32_t W = size[0], H = size[1];
                CDIBitmap b;
                Fill(&b, type, W, H);
                // Set after Fill so that the turn has something to carry over. The value need not
                // be a valid index, as with one-bit images; the test asks just that it survives.
                b.iTransparent = 3;
                ASSERT_TRUE(t.op(b)) << t.name;
                ASSERT_EQ(b.iWidth, t.swaps ? H : W) << t.name;
                ASSERT_EQ(b.iHeight, t.swaps ? W : H) << t.name;
                EXPECT_EQ(b.iType, type);
                EXPECT_EQ(b.iTransparent, 3);
                // The loop runs over the source. Each mapping is one to one and the result has as
                // many pixels as the source, so no pixel of the result goes unchecked.
                for (int32_t y = 0; y < H; ++y)
                    for (int32_t x = 0; x < W; ++x) {
                        int32_t u, v;
                        t.to(x, y, W, H, &u, &v);
                        ASSERT_EQ(Get(b, u, v), ValueAt(type, x, y))
                            << t.name << " type " << type << " " << W << "x" << H << " pixel " << x << "," << y;
                    }
            }
}

TEST(Geometry, TurnsUndoEachOther) {
    for (uint32_t type : {kDIBMono, kDIBIndexed, kDIBDirect}) {
        CDIBitmap a, b;
        Fill(&a, type, 13, 6);
        b = a;
        // Four quarter turns make a full circle. The 13 x 6 size makes the dimensions swap on each
        // turn, so a wrong row length cannot cancel out unnoticed as it might on a square.
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(b.Rotate90());
        EXPECT_EQ(ToRGBA(a), ToRGBA(b));
        ASSERT_TRUE(b.Rotate270());
        ASSERT_TRUE(b.Rotate90());
        EXPECT_EQ(ToRGBA(a), ToRGBA(b));
        ASSERT_TRUE(b.Rotate180());
        ASSERT_TRUE(b.Rotate180());
        EXPECT_EQ(ToRGBA(a), ToRGBA(b));
        // An angle that is no quarter turn is expected to report success and change nothing, so a
        // true result from RotateBy does not prove that the image was turned.
        ASSERT_TRUE(b.RotateBy(45));
        EXPECT_EQ(ToRGBA(a), ToRGBA(b));
        EXPECT_EQ(b.iWidth, 13);
    }
}

TEST(Geometry, AStoppedTurnLeavesTheImage) {
    CDIBitmap a, b;
    Fill(&a, kDIBIndexed, 5, 4);
    b = a;
    b.SetProgressProc(StopTransform, 0, 1);
    EXPECT_FALSE(b.Rotate90());
    // The image is 5 x 4, so a turn that had gone through would show here as width 4.
    EXPECT_EQ(b.iWidth, 5);
    EXPECT_EQ(ToRGBA(a), ToRGBA(b));
    // A bitmap that was never created has nothing to turn, and the operations must return false.
    CDIBitmap none;
    EXPECT_FALSE(none.Rotate90());
    EXPECT_FALSE(none.Flip());
    EXPECT_FALSE(none.Mirror());
}

TEST(Crop, RectanglesOfEveryType) {
    for (uint32_t type : {kDIBMono, kDIBIndexed, kDIBDirect}) {
        CDIBitmap src;
        Fill(&src, type, 21, 9);
        // Right and bottom are exclusive: {3, 1, 6, 4} is 3 x 3 pixels. The left edges 3, 9, 7 and
        // 13 are not multiples of 8, so one-bit rows have to be shifted and not just copied by
        // bytes. The first case is the whole image, the third a single column.
        struct Case {
            RECT r;
        } cases[] = {{{0, 0, 21, 9}}, {{3, 1, 6, 4}}, {{9, 0, 10, 9}}, {{7, 2, 21, 3}}, {{13, 5, 20, 9}}};
        for (const Case& c : cases) {
            CDIBitmap dst;
            ASSERT_TRUE(CropBitmap(&dst, &src, &c.r, false));
            ASSERT_EQ(dst.iWidth, c.r.right - c.r.left);
            ASSERT_EQ(dst.iHeight, c.r.bottom - c.r.top);
            ASSERT_EQ(dst.iType, type);
            for (int32_t y = 0; y < dst.iHeight; ++y)
                for (int32_t x = 0; x < dst.iWidth; ++x)
                    ASSERT_EQ(Get(dst, x, y), ValueAt(type, c.r.left + x, c.r.top + y))
                        << type << " rect " << c.r.left << "," << c.r.top << " pixel " << x << "," << y;
        }
        // Rectangles outside the source are refused and leave the destination alone.
        CDIBitmap dst;
        // A 2 x 2 destination differs in size from each rectangle tried below, so an unchanged
        // width shows that the refused crop did not recreate it.
        Fill(&dst, kDIBIndexed, 2, 2);
        // In order: right edge 22 past width 21, negative left, negative top, bottom edge 10 past
        // height 9, and right less than left.
        const RECT bad[] = {{0, 0, 22, 9}, {-1, 0, 5, 5}, {0, -1, 5, 5}, {0, 0, 5, 10}, {5, 5, 4, 6}};
        for (const RECT& r : bad) {
            EXPECT_FALSE(CropBitmap(&dst, &src, &r, false));
            EXPECT_EQ(dst.iWidth, 2);
        }
    }
    // One-bit expanded: 254 for a set bit, 0 for a clear one, grey.
    CDIBitmap mono, wide;
    Fill(&mono, kDIBMono, 21, 9);
    // 16 x 5 pixels starting at bit 3, so the expansion reads across byte borders.
    RECT r{3, 2, 19, 7};
    ASSERT_TRUE(CropBitmap(&wide, &mono, &r, true));
    ASSERT_EQ(wide.iType, kDIBIndexed);
    EXPECT_EQ(wide.bGrey, 1);
    for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 0; x < 16; ++x) ASSERT_EQ(Get(wide, x, y), ValueAt(kDIBMono, 3 + x, 2 + y) ? 254u : 0u);
}

TEST(Overlay, PaintsWhatFitsAndLeavesOutTheTransparentColour) {
    CDIBitmap image;
    ASSERT_TRUE(image.Create(6, 4, kDIBDirect));
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 6; ++x) image.SetRGBA(x, y, 10, 20, 30, 255);
    CDIBitmap over;
    ASSERT_TRUE(over.Create(3, 3, kDIBIndexed));
    over.SetPaletteEntry(0, 255, 0, 255);  // transparent
    over.SetPaletteEntry(1, 200, 100, 0);
    over.iTransparent = 0;
    // Only the centre has index 0. Placed at (4,2), the centre falls on (5,3) of the image, inside
    // the part that fits, so leaving it out can be seen.
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 3; ++x) over.SetIndex(x, y, uint8_t(x == 1 && y == 1 ? 0 : 1));
    ASSERT_TRUE(image.Overlay(4, 2, &over));
    // Overlay changes both bitmaps: the 32-bit base comes back as a palette image, and the overlay
    // passed in is itself converted to 32 bits. A caller that needs the overlay in its old form
    // must pass a copy.
    EXPECT_EQ(image.iType, kDIBIndexed);
    EXPECT_EQ(over.iType, kDIBDirect);
    Bytes got = ToRGBA(image);
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 6; ++x) {
            // Of the 3 x 3 overlay, columns 4 and 5 and rows 2 and 3 lie inside the 6 x 4 image.
            // That is four pixels, less the transparent one at (5,3).
            bool painted = x >= 4 && y >= 2 && !(x == 5 && y == 3);
            const uint8_t* p = &got[size_t(y * 6 + x) * 4];
            EXPECT_EQ(p[0], painted ? 200 : 10) << x << "," << y;
            EXPECT_EQ(p[1], painted ? 100 : 20) << x << "," << y;
            EXPECT_EQ(p[2], painted ? 0 : 30) << x << "," << y;
        }
    // Without a transparent colour the overlay is painted whole, black included.
    CDIBitmap black;
    // No pixel is set here; the test counts on Create to deliver zeroed pixels.
    ASSERT_TRUE(black.Create(2, 1, kDIBDirect));
    // The base is a palette image by now, after the first overlay, so this call covers that kind
    // of base too.
    ASSERT_TRUE(image.Overlay(0, 0, &black));
    got = ToRGBA(image);
    // The sum skips bytes 3 and 7, the alpha values, which ToRGBA gives as 255 for a palette
    // image. Bytes cannot be negative, so a sum of 0 means that both pixels are black.
    EXPECT_EQ(got[0] + got[1] + got[2] + got[4] + got[5] + got[6], 0);
    // Refusals: a one-bit image, a corner outside.
    CDIBitmap mono;
    Fill(&mono, kDIBMono, 4, 4);
    EXPECT_FALSE(mono.Overlay(0, 0, &black));
    // Column 6 is the first one outside an image 6 wide, so the corner must lie strictly inside.
    EXPECT_FALSE(image.Overlay(6, 0, &black));
    EXPECT_FALSE(image.Overlay(0, -1, &black));
}

// ---------------------------------------------------------------------------------------------
// Against ImageMagick

class MagickGeometry : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on the
    // directory and on in.ppm. The odd size 37 x 23 tells width from height.
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        TestPicture(&picture, 37, 23);
        ASSERT_TRUE(WritePPM(dir / "in.ppm", picture));
    }
    // ImageMagick's result of the options on in.ppm as a 32-bit bitmap.
    bool Magick(const std::string& options, CDIBitmap* out) {
        // The same output name is reused by each call, which works because the file is read into
        // the bitmap before returning. The input name is fixed as well: a test that wants another
        // source picture must overwrite in.ppm.
        std::string file = dir / "out.ppm";
        if (RunTool("/usr/bin/convert " + (dir / "in.ppm") + " " + options + " " + file) != 0) return false;
        return ReadPNM(file, out);
    }
    zrtest::TempDir dir{"zrgeo"};
    CDIBitmap picture;
};

TEST_F(MagickGeometry, TurnsFlipsAndCropsPixelForPixel) {
    struct Case {
        const char* options;
        std::function<bool(CDIBitmap&)> op;
    } cases[] = {
        {"-rotate 90", [](CDIBitmap& b) { return b.Rotate90(); }},
        {"-rotate 180", [](CDIBitmap& b) { return b.Rotate180(); }},
        {"-rotate 270", [](CDIBitmap& b) { return b.Rotate270(); }},
        {"-flip", [](CDIBitmap& b) { return b.Flip(); }},
        {"-flop", [](CDIBitmap& b) { return b.Mirror(); }},
        {"-crop 11x7+5+3 +repage",
         [](CDIBitmap& b) {
             CDIBitmap part;
             // ImageMagick writes a crop as width x height + left + top, while RECT holds edges:
             // 11x7+5+3 becomes left 5, top 3, right 5 + 11 = 16, bottom 3 + 7 = 10.
             RECT r{5, 3, 16, 10};
             if (!CropBitmap(&part, &b, &r, false)) return false;
             b = part;
             return true;
         }},
        {"-crop 37x1+0+22 +repage",
         [](CDIBitmap& b) {
             CDIBitmap part;
             // The last row of the 37 x 23 picture, with right and bottom exactly on the image's
             // limits.
             RECT r{0, 22, 37, 23};
             if (!CropBitmap(&part, &b, &r, false)) return false;
             b = part;
             return true;
         }},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, because the operations work in place.
        CDIBitmap ours(picture), theirs;
        ASSERT_TRUE(c.op(ours)) << c.options;
        ASSERT_TRUE(Magick(c.options, &theirs)) << c.options;
        EXPECT_EQ(ToRGBA(ours), ToRGBA(theirs)) << c.options;
    }
}

TEST_F(MagickGeometry, OverlayLikeComposite) {
    // A base of few colours, so that the return to a palette keeps every colour exactly.
    CDIBitmap base;
    ASSERT_TRUE(base.Create(30, 20, kDIBDirect));
    // x / 5 takes 6 values and y / 4 takes 5, so the base has 30 colours. With the two visible
    // overlay colours that is 32, well inside a palette of 256.
    for (int32_t y = 0; y < 20; ++y)
        for (int32_t x = 0; x < 30; ++x) base.SetRGBA(x, y, uint8_t(x / 5 * 40), uint8_t(y / 4 * 50), 90, 255);
    CDIBitmap over;
    ASSERT_TRUE(over.Create(12, 9, kDIBIndexed));
    over.SetPaletteEntry(0, 0, 255, 0);  // the transparent green
    over.SetPaletteEntry(1, 250, 250, 250);
    over.SetPaletteEntry(2, 20, 0, 120);
    over.iTransparent = 0;
    // Mixes transparent and painted pixels irregularly: (0,0) is transparent, (2,0) gets index 1
    // and (3,0) index 2.
    for (int32_t y = 0; y < 9; ++y)
        for (int32_t x = 0; x < 12; ++x) over.SetIndex(x, y, uint8_t((x * x + y) % 5 < 2 ? 0 : 1 + (x + y) % 2));
    ASSERT_TRUE(WritePPM(dir / "base.ppm", base));
    // A PPM has no transparency, so the transparent pixels are written as plain green; the command
    // below has to name that colour again.
    ASSERT_TRUE(WritePPM(dir / "over.ppm", over));
    struct Case {
        // The overlay is 12 x 9 on a base of 30 x 20. At (25,15) a 5 x 5 part fits. At (29,19)
        // just its pixel (0,0) does, and as that one is transparent the base must keep its
        // colours.
        int32_t x, y;
    } cases[] = {{0, 0}, {5, 4}, {25, 15}, {29, 19}};
    for (const Case& c : cases) {
        // Both are copied for each case, since Overlay converts the two bitmaps it works on.
        CDIBitmap ours(base), overlay(over);
        ASSERT_TRUE(ours.Overlay(c.x, c.y, &overlay));
        std::string geometry = "+" + std::to_string(c.x) + "+" + std::to_string(c.y);
        // The parentheses, escaped for the shell, confine -transparent to the overlay; without
        // them green in the base would be affected too.
        ASSERT_EQ(RunTool("/usr/bin/convert " + (dir / "base.ppm") + " \\( " + (dir / "over.ppm") +
                          " -transparent 'rgb(0,255,0)' \\) -geometry " + geometry + " -composite " + (dir / "c.ppm")),
                  0);
        CDIBitmap theirs;
        ASSERT_TRUE(ReadPNM(dir / "c.ppm", &theirs));
        EXPECT_EQ(ToRGBA(ours), ToRGBA(theirs)) << geometry;
    }
}

TEST_F(MagickGeometry, LanczosResamplingNearImageMagick) {
    CDIBitmap big;
    TestPicture(&big, 120, 90);
    // Replaces the picture from SetUp, because Magick always converts in.ppm.
    ASSERT_TRUE(WritePPM(dir / "in.ppm", big));
    struct Case {
        int32_t w, h;
    } cases[] = {{60, 45}, {37, 50}, {200, 150}, {17, 9}};
    for (const Case& c : cases) {
        CDIBitmap ours;
        // Resample takes the wanted size from its destination, so that must be created first.
        ASSERT_TRUE(ours.Create(c.w, c.h, kDIBDirect));
        ASSERT_TRUE(big.Resample(&ours));
        CDIBitmap theirs;
        // The "!" makes ImageMagick ignore the aspect ratio; without it 37x50 would be fitted to
        // the 4:3 shape of the source and the sizes would differ.
        std::string size = std::to_string(c.w) + "x" + std::to_string(c.h) + "!";
        ASSERT_TRUE(Magick("-filter Lanczos -resize " + size, &theirs));
        double p = PSNR(ours, theirs);
        // 40 dB is a mean squared error of 255 * 255 / 10000, about 6.5, or roughly 2.5 levels per
        // sample. PSNR returns -1 for different sizes, which fails here as well.
        EXPECT_GT(p, 40.0) << size;
        std::printf("%s: Lanczos %.2f dB against ImageMagick's\n", size.c_str(), p);
        // A point-sampled resize is clearly further from it.
        CDIBitmap point(big);
        ASSERT_TRUE(point.Scale(c.w, c.h, false));
        // Asked of the three shrinking cases and not of 200 x 150. A gap of 3 dB means that point
        // sampling has about twice the squared error.
        if (c.w < 120) EXPECT_GT(p, PSNR(point, theirs) + 3.0) << size;
    }
}

// ---------------------------------------------------------------------------------------------
// Scaling

TEST(Scale, RepeatsAndLetterboxes) {
    CDIBitmap b;
    Fill(&b, kDIBIndexed, 2, 2);
    // With false as last argument the image is stretched to the exact size; with true it keeps its
    // aspect ratio and the rest of the target is filled with bars.
    ASSERT_TRUE(b.Scale(4, 4, false));
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x) ASSERT_EQ(Get(b, x, y), ValueAt(kDIBIndexed, x / 2, y / 2));

    CDIBitmap wide;
    ASSERT_TRUE(wide.Create(200, 100, kDIBDirect));
    for (int32_t y = 0; y < 100; ++y)
        for (int32_t x = 0; x < 200; ++x) wide.SetRGBA(x, y, 255, uint8_t(x), uint8_t(y), 255);
    ASSERT_TRUE(wide.Scale(100, 100, true));
    for (int32_t y = 0; y < 100; ++y) {
        // 200 x 100 fitted into 100 x 100 becomes 100 x 50, centred, which leaves 25 rows above
        // and 25 below.
        bool picture = y >= 25 && y < 75;
        for (int32_t x = 0; x < 100; ++x) {
            uint8_t r, g, bl;
            wide.GetRGBA(x, y, &r, &g, &bl, nullptr);
            // Red is 255 throughout the source, so red 0 identifies a bar.
            ASSERT_EQ(r, picture ? 255 : 0) << x << "," << y;
            if (picture) {
                // Green holds the source column and blue the source row, so they show which pixel
                // was sampled: result (30,40) comes from source column 60 and row 30.
                ASSERT_EQ(g, uint8_t(2 * x)) << x << "," << y;
                ASSERT_EQ(bl, uint8_t(2 * (y - 25))) << x << "," << y;
            }
        }
    }
    CDIBitmap one;
    ASSERT_TRUE(one.Create(1, 1, kDIBDirect));
    one.SetRGBA(0, 0, 1, 2, 3, 4);
    ASSERT_TRUE(one.Scale(256, 256, false));
    // Also pins the pixel layout: red 1, green 2, blue 3 and alpha 4 read back as 0x04010203,
    // alpha in the highest byte.
    for (int32_t y = 0; y < 256; ++y)
        for (int32_t x = 0; x < 256; ++x) ASSERT_EQ(Get(one, x, y), 0x04010203u);
}

TEST(Scale, GreyBoxesAverageFromTheBoxCorner) {
    // A grey 8-bit image shrinks by box averages; letterboxed, the box maps onto the whole source.
    CDIBitmap g;
    ASSERT_TRUE(g.Create(200, 100, kDIBIndexed));
    SetGreyPalette(&g, 8);
    g.bGrey = 1;
    for (int32_t y = 0; y < 100; ++y)
        for (int32_t x = 0; x < 200; ++x) g.SetIndex(x, y, uint8_t((x * 3 + y * 7) % 251));
    // Scale works in place, so the source is kept for computing the expected averages.
    CDIBitmap src(g);
    ASSERT_TRUE(g.Scale(100, 100, true));
    for (int32_t y = 0; y < 100; ++y)
        for (int32_t x = 0; x < 100; ++x) {
            uint8_t v;
            ASSERT_TRUE(g.GetIndex(x, y, &v));
            if (y < 25 || y >= 75) {
                ASSERT_EQ(v, 0) << x << "," << y;
                continue;
            }
            int32_t sum = 0;
            // Result (10,30) covers source columns 20 and 21 and rows 10 and 11: (130 + 133 + 137
            // + 140) / 4 = 135. The tolerance of 1 allows for rounding instead of truncating.
            for (int32_t dy = 0; dy < 2; ++dy)
                for (int32_t dx = 0; dx < 2; ++dx) sum += Get(src, 2 * x + dx, 2 * (y - 25) + dy);
            ASSERT_NEAR(v, sum / 4, 1) << x << "," << y;
        }
    // One direction enlarging while the other shrinks: no empty boxes.
    CDIBitmap h(src);
    // The width doubles while the height halves, so a box is less than one source column wide but
    // two rows high. Row 10 averages source rows 20 and 21 of column x / 2.
    ASSERT_TRUE(h.Scale(400, 50, false));
    for (int32_t x = 0; x < 400; x += 7) ASSERT_NEAR(Get(h, x, 10), (Get(src, x / 2, 20) + Get(src, x / 2, 21)) / 2, 1) << x;
}

TEST(Scale, OneBitMajorityAndLetterboxedEnlarging) {
    CDIBitmap m;
    ASSERT_TRUE(m.Create(8, 2, kDIBMono));
    // Boxes of four bits with 0, 1, 2 and 3 set.
    const int set[4][4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {1, 1, 0, 0}, {1, 1, 1, 0}};
    // Box number box covers columns 2 * box and 2 * box + 1 on both rows; k runs through its four
    // bits row by row.
    for (int box = 0; box < 4; ++box)
        for (int k = 0; k < 4; ++k) m.SetBit(box * 2 + k % 2, k / 2, uint8_t(set[box][k]));
    ASSERT_TRUE(m.Scale(4, 1, false));
    EXPECT_EQ(Get(m, 0, 0), 0u);
    EXPECT_EQ(Get(m, 1, 0), 0u);
    // Two of four set bits are enough: a tie counts as set.
    EXPECT_EQ(Get(m, 2, 0), 1u);
    EXPECT_EQ(Get(m, 3, 0), 1u);

    // 4 x 2 to 16 x 16 kept in aspect: the box is rows 4 to 11, each source pixel a 4 x 4 block.
    CDIBitmap e;
    Fill(&e, kDIBMono, 4, 2);
    CDIBitmap src(e);
    ASSERT_TRUE(e.Scale(16, 16, true));
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 16; ++x) {
            // Result (5,6) comes from source (1,0): 5 / 4 = 1 and (6 - 4) / 4 = 0. The bars are
            // clear bits.
            uint32_t want = y < 4 || y >= 12 ? 0 : Get(src, x / 4, (y - 4) / 4);
            ASSERT_EQ(Get(e, x, y), want) << x << "," << y;
        }
}

TEST(Resample, FilterSameSizeAndLimits) {
    // The filter must be exactly 1 at the centre and exactly 0 from distance 3 outwards. At 1 it
    // is merely close to 0, since the sine of pi is not exactly zero in floating point.
    EXPECT_EQ(Lanczos3(0), 1.0);
    EXPECT_EQ(Lanczos3(3), 0.0);
    EXPECT_EQ(Lanczos3(-3.5), 0.0);
    EXPECT_NEAR(Lanczos3(1), 0.0, 1e-5);
    EXPECT_NEAR(Lanczos3(0.5), Lanczos3(-0.5), 1e-12);
    CDIBitmap src;
    TestPicture(&src, 30, 20);
    CDIBitmap same;
    ASSERT_TRUE(same.Create(30, 20, kDIBDirect));
    // At equal size the result must match byte for byte, not just closely.
    ASSERT_TRUE(src.Resample(&same));
    EXPECT_EQ(ToRGBA(src), ToRGBA(same));
    // A flat image stays flat at every size, edges included, also from a single pixel.
    for (int32_t w : {1, 2, 5, 40})
        for (int32_t dw : {1, 3, 64, 7}) {
            CDIBitmap flat, out;
            ASSERT_TRUE(flat.Create(w, w, kDIBDirect));
            // Lanczos has negative lobes, so a flat image stays flat only if the weights used for
            // each pixel add up to one, also where the filter hangs over an edge.
            for (int32_t y = 0; y < w; ++y)
                for (int32_t x = 0; x < w; ++x) flat.SetRGBA(x, y, 9, 200, 255, 255);
            // The extra row gives the two directions different scales, so mixing them up has a
            // chance to show.
            ASSERT_TRUE(out.Create(dw, dw + 1, kDIBDirect));
            ASSERT_TRUE(flat.Resample(&out));
            for (int32_t y = 0; y < dw + 1; ++y)
                for (int32_t x = 0; x < dw; ++x) ASSERT_EQ(Get(out, x, y), 0xFF09C8FFu) << w << " to " << dw;
        }
    CDIBitmap wide;
    // 9000 is the largest width accepted and 9001 is refused, which pins the limit from both
    // sides.
    ASSERT_TRUE(wide.Create(9001, 1, kDIBDirect));
    EXPECT_FALSE(src.Resample(&wide));
    ASSERT_TRUE(wide.Create(9000, 1, kDIBDirect));
    EXPECT_TRUE(src.Resample(&wide));
    CDIBitmap pal;
    Fill(&pal, kDIBIndexed, 4, 4);
    // The destination is a valid 32-bit bitmap, so the refusal is due to the palette source.
    EXPECT_FALSE(pal.Resample(&same));
}

// ---------------------------------------------------------------------------------------------
// Tones

TEST(Tones, DitherThreshold) {
    // Error diffusion keeps the mean: the share of set pixels follows the level.
    for (int level : {151, 150, 40, 220, 0, 255}) {
        CDIBitmap g;
        ASSERT_TRUE(g.Create(40, 40, kDIBIndexed));
        SetGreyPalette(&g, 8);
        g.bGrey = 1;
        for (int32_t y = 0; y < 40; ++y)
            for (int32_t x = 0; x < 40; ++x) g.SetIndex(x, y, uint8_t(level));
        ASSERT_TRUE(g.DitherToMono());
        ASSERT_EQ(g.iType, kDIBMono);
        EXPECT_EQ(g.iNumColors, 2);
        EXPECT_EQ(g.aPalette[1][0], 255);
        int set = 0;
        for (int32_t y = 0; y < 40; ++y)
            for (int32_t x = 0; x < 40; ++x) set += int(Get(g, x, y));
        // The two extremes must be exact, without a single stray pixel. Between them 5 percent is
        // allowed: level 150 should set about 941 of the 1600 pixels, give or take 80.
        if (level == 255) EXPECT_EQ(set, 1600);
        if (level == 0) EXPECT_EQ(set, 0);
        EXPECT_NEAR(set / 1600.0, level / 255.0, 0.05) << level;
    }
    // A colour palette image is made grey by luminance first.
    CDIBitmap c;
    ASSERT_TRUE(c.Create(2, 1, kDIBIndexed));
    c.SetPaletteEntry(0, 255, 255, 0);  // luminance 225.9
    c.SetPaletteEntry(1, 0, 0, 255);    // 29.1
    c.SetIndex(1, 0, 1);
    ASSERT_TRUE(c.ToMono());
    // 225.9 becomes a set bit and 29.1 a clear one. Pixel (0,0) was never written, so the test
    // counts on index 0 there after Create.
    EXPECT_EQ(Get(c, 0, 0), 1u);
    EXPECT_EQ(Get(c, 1, 0), 0u);
    EXPECT_NEAR(GreyLevel(&c, 1), 255, 1e-9);
    EXPECT_EQ(GreyLevel(&c, 2), 125);
    CDIBitmap d;
    // Both conversions expect a palette image and refuse 32-bit ones.
    ASSERT_TRUE(d.Create(2, 2, kDIBDirect));
    EXPECT_FALSE(d.ToMono());
    EXPECT_FALSE(d.DitherToMono());
}

TEST(Tones, LevelsGreyAlpha) {
    CDIBitmap p;
    ASSERT_TRUE(p.Create(1, 1, kDIBIndexed));
    p.SetPaletteEntry(0, 10, 20, 31);
    p.SetPaletteEntry(1, 255, 1, 200);
    // The factors are for red, green, blue and alpha. Entry 1 shows the limits: 255 * 0.8 = 204, 1
    // * 0.8 is cut down to 0, and 200 * 2 = 400 is held at 255.
    EXPECT_EQ(p.ScaleLevels(0.8f, 0.8f, 2.0f, 0.8f), 2);
    EXPECT_EQ(p.aPalette[1][0], 204);
    EXPECT_EQ(p.aPalette[1][1], 0);
    EXPECT_EQ(p.aPalette[1][2], 255);
    EXPECT_TRUE(p.MakeGrey());
    // MakeGrey takes the plain mean of the three channels, not the luminance that ToMono uses.
    // Entry 0 is 8, 16, 62 after scaling, which gives 86 / 3 = 28.
    EXPECT_EQ(p.aPalette[0][0], (8 + 16 + 62) / 3);
    EXPECT_EQ(p.bGrey, 1);
    CDIBitmap q;
    ASSERT_TRUE(q.Create(1, 1, kDIBIndexed));
    q.SetPaletteEntry(0, 10, 20, 31);
    q.MakeGrey();
    EXPECT_EQ(q.aPalette[0][0], 20);
    EXPECT_EQ(q.aPalette[0][2], 20);

    CDIBitmap d;
    ASSERT_TRUE(d.Create(2, 1, kDIBDirect));
    d.SetRGBA(0, 0, 200, 100, 50, 128);
    d.SetRGBA(1, 0, 9, 9, 9, 255);
    // Only alpha is halved, with fractions dropped: 128 becomes 64 and 255 becomes 127.
    EXPECT_EQ(d.ScaleLevels(1, 1, 1, 0.5f), 1);
    uint8_t r, g, b, a;
    d.GetRGBA(0, 0, &r, &g, &b, &a);
    EXPECT_EQ(a, 64);
    // Multiplies each colour by alpha / 255 and cuts off the fraction: 200, 100 and 50 at alpha 64
    // become 50, 25 and 12. Alpha must be scaled before this step, or the colours would be
    // multiplied by the old value.
    d.PremultiplyAlpha();
    d.GetRGBA(0, 0, &r, &g, &b, &a);
    EXPECT_EQ(r, int(200 * 64 / 255.0));
    EXPECT_EQ(g, int(100 * 64 / 255.0));
    EXPECT_EQ(b, int(50 * 64 / 255.0));
    d.GetRGBA(1, 0, &r, nullptr, nullptr, &a);
    EXPECT_EQ(a, 127);
    EXPECT_EQ(r, int(9 * 127 / 255.0));

    CDIBitmap k;
    ASSERT_TRUE(k.Create(3, 1, kDIBDirect));
    k.SetRGBA(0, 0, 1, 2, 3, 77);
    // Differs from the key by one step of blue, so MakeAlpha must match all three channels
    // exactly. The alpha of 77 given to both pixels has to be replaced: 0 where the colour
    // matches, 255 where it does not.
    k.SetRGBA(1, 0, 1, 2, 4, 77);
    const uint8_t key[3] = {1, 2, 3};
    k.iTransparent = 0;
    SetTransparentColor(&k, key);
    ASSERT_TRUE(k.MakeAlpha());
    EXPECT_EQ(k.iAlphaBits, 8);
    EXPECT_EQ(k.iTransparent, -1);
    k.GetRGBA(0, 0, nullptr, nullptr, nullptr, &a);
    EXPECT_EQ(a, 0);
    k.GetRGBA(1, 0, nullptr, nullptr, nullptr, &a);
    EXPECT_EQ(a, 255);
    // The first call used up the transparent colour and left iTransparent at -1, so a second one
    // has nothing to convert and returns false.
    EXPECT_FALSE(k.MakeAlpha());
}

}  // namespace
