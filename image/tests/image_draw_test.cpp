// The drawing layer: device contexts over memory bitmaps, nearest-pixel stretching of every row
// depth with colour tables and clipping, the null module context, bitmaps read back, and text
// measured, rendered and overlaid (checked in Pillow through a PNG).
#include "image/draw.h"
#include "image/imagelib.h"
#include "image_test_util.h"
#include "zr_temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace imgtest;

// A DIB of w x h pixels of the depth, with its header and a colour table of 16 entries (entry k:
// red 16 k, green 255 - 16 k, blue 7 k) in one block; pixel (x, y) of the picture holds value
// (x + 3 y) % 16 for the palette depths, colour (10 x, 20 y, x + y) for the others. Rows are
// stored bottom up unless topDown.
struct Dib {
    std::vector<uint8_t> block;
    std::vector<uint8_t> bits;
    int w, h, depth;
    static uint32_t Entry(int k) { return uint32_t(16 * k) << 16 | uint32_t(255 - 16 * k) << 8 | uint32_t(7 * k); }
    uint32_t Expected(int x, int y) const {
        if (depth <= 8) return Entry((x + 3 * y) % (depth == 1 ? 2 : 16));
        if (depth == 16) {
            auto w5 = [](int v) { return uint32_t((v >> 3) << 3 | (v >> 3) >> 2); };
            return w5(10 * x) << 16 | w5(20 * y) << 8 | w5(x + y);
        }
        return uint32_t(10 * x) << 16 | uint32_t(20 * y) << 8 | uint32_t(x + y);
    }
    Dib(int w_, int h_, int depth_, bool topDown) : w(w_), h(h_), depth(depth_) {
        block.assign(sizeof(BITMAPINFOHEADER) + 16 * 4, 0);
        // The table holds 16 entries (2 for one bit): biClrUsed says so.
        uint32_t used = depth == 1 ? 2 : depth <= 8 ? 16 : 0;
        BITMAPINFOHEADER head{40, w, topDown ? -h : h, 1, uint16_t(depth), BI_RGB, 0, 0, 0, used, 0};
        std::memcpy(block.data(), &head, sizeof head);
        for (int k = 0; k < 16; ++k) {
            uint32_t c = Entry(k);
            uint8_t* q = block.data() + 40 + 4 * k;
            q[0] = uint8_t(c), q[1] = uint8_t(c >> 8), q[2] = uint8_t(c >> 16);
        }
        size_t stride = (size_t(w) * size_t(depth) + 31) / 32 * 4;
        bits.assign(stride * size_t(h), 0);
        for (int y = 0; y < h; ++y) {
            uint8_t* row = bits.data() + stride * size_t(topDown ? y : h - 1 - y);
            for (int x = 0; x < w; ++x) {
                int v = (x + 3 * y) % 16;
                uint8_t r = uint8_t(10 * x), g = uint8_t(20 * y), b = uint8_t(x + y);
                switch (depth) {
                case 1: row[x / 8] |= uint8_t((v & 1) << (7 - x % 8)); break;
                case 4: row[x / 2] |= uint8_t(x % 2 ? v : v << 4); break;
                case 8: row[x] = uint8_t(v); break;
                case 16: {
                    uint16_t p = uint16_t((r >> 3) << 10 | (g >> 3) << 5 | (b >> 3));
                    row[2 * x] = uint8_t(p), row[2 * x + 1] = uint8_t(p >> 8);
                    break;
                }
                case 24: row[3 * x] = b, row[3 * x + 1] = g, row[3 * x + 2] = r; break;
                default: row[4 * x] = b, row[4 * x + 1] = g, row[4 * x + 2] = r; break;
                }
            }
        }
    }
    const BITMAPINFO* Info() const { return reinterpret_cast<const BITMAPINFO*>(block.data()); }
};

// A memory context with a 32-bit target selected; everything released with the scope.
struct Target {
    CDIBitmap bitmap;
    HDC dc = nullptr;
    HGDIOBJ old = nullptr;
    Target(int w, int h) {
        if (!bitmap.Create(w, h, kDIBDirect)) return;
        dc = CreateCompatibleDC(nullptr);
        if (dc) old = SelectObject(dc, bitmap.hDIBSection);
    }
    ~Target() {
        if (dc) SelectObject(dc, old), DeleteDC(dc);
    }
};

TEST(DrawLayer, StretchesEveryDepthByTheNearestPixel) {
    for (int depth : {1, 4, 8, 16, 24, 32})
        for (bool topDown : {false, true}) {
            Dib src(6, 4, depth, topDown);
            Target t(20, 12);
            ASSERT_NE(t.dc, nullptr);
            // Source columns 1 to 4 and rows 1 to 3 (counted from the top for a top-down DIB,
            // from the bottom for a bottom-up one) doubled into (2, 3).
            int ySrc = 1;
            ASSERT_EQ(StretchDIBits(t.dc, 2, 3, 8, 6, 1, ySrc, 4, 3, src.bits.data(), src.Info(), DIB_RGB_COLORS, SRCCOPY),
                      3);
            int top = topDown ? ySrc : src.h - ySrc - 3;  // the rectangle's top row in the picture
            for (int y = 0; y < 12; ++y)
                for (int x = 0; x < 20; ++x) {
                    bool inside = x >= 2 && x < 10 && y >= 3 && y < 9;
                    uint32_t want = inside ? src.Expected(1 + (x - 2) / 2, top + (y - 3) / 2) : 0;
                    ASSERT_EQ(RGBAt(t.bitmap, x, y), want) << depth << (topDown ? " top-down " : " bottom-up ") << x << ","
                                                           << y;
                }
        }
}

TEST(DrawLayer, ShrinksAndClipsToTheTarget) {
    Dib src(9, 9, 24, true);
    Target t(5, 5);
    // 9 x 9 into 3 x 3 at (-1, 3): nearest source of destination d is 3 d + 1; only what lands on
    // the target is drawn.
    ASSERT_EQ(StretchDIBits(t.dc, -1, 3, 3, 3, 0, 0, 9, 9, src.bits.data(), src.Info(), DIB_RGB_COLORS, SRCCOPY), 9);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) {
            int dx = x + 1, dy = y - 3;
            uint32_t want = dx < 3 && dy >= 0 && dy < 3 ? src.Expected(3 * dx + 1, 3 * dy + 1) : 0;
            ASSERT_EQ(RGBAt(t.bitmap, x, y), want) << x << "," << y;
        }
    // Source rectangles partly outside the DIB draw only the part inside.
    Target u(4, 1);
    ASSERT_EQ(StretchDIBits(u.dc, 0, 0, 4, 1, 7, 0, 4, 1, src.bits.data(), src.Info(), DIB_RGB_COLORS, SRCCOPY), 1);
    EXPECT_EQ(RGBAt(u.bitmap, 1, 0), src.Expected(8, 0));
    EXPECT_EQ(RGBAt(u.bitmap, 2, 0), 0u);
    // Sizes of 0 and other operations are refused.
    EXPECT_EQ(StretchDIBits(u.dc, 0, 0, 0, 1, 0, 0, 1, 1, src.bits.data(), src.Info(), DIB_RGB_COLORS, SRCCOPY), 0);
    EXPECT_EQ(StretchDIBits(u.dc, 0, 0, 1, 1, 0, 0, 1, 1, src.bits.data(), src.Info(), DIB_RGB_COLORS, 0x00EE0086), 0);
}

TEST(DrawLayer, PaletteIndexesGoThroughTheSelectedPalette) {
    Dib src(4, 1, 8, true);
    // A table of 16-bit indexes: value v names palette entry 15 - v.
    for (int k = 0; k < 16; ++k) {
        uint16_t index = uint16_t(15 - k);
        std::memcpy(src.block.data() + 40 + 2 * k, &index, 2);
    }
    std::vector<uint8_t> lp(sizeof(LOGPALETTE) + 16 * sizeof(PALETTEENTRY));
    LOGPALETTE* log = reinterpret_cast<LOGPALETTE*>(lp.data());
    log->palVersion = 0x300, log->palNumEntries = 16;
    for (int i = 0; i < 16; ++i) log->palPalEntry[i] = PALETTEENTRY{uint8_t(i), uint8_t(2 * i), uint8_t(3 * i), 0};
    HPALETTE pal = CreatePalette(log);
    ASSERT_NE(pal, nullptr);
    Target t(4, 1);
    EXPECT_EQ(SelectPalette(t.dc, pal, false), nullptr);
    ASSERT_EQ(StretchDIBits(t.dc, 0, 0, 4, 1, 0, 0, 4, 1, src.bits.data(), src.Info(), DIB_PAL_COLORS, SRCCOPY), 1);
    for (int x = 0; x < 4; ++x) {
        int e = 15 - x;  // row 0 holds values 0 to 3
        EXPECT_EQ(RGBAt(t.bitmap, x, 0), uint32_t(e) << 16 | uint32_t(2 * e) << 8 | uint32_t(3 * e)) << x;
    }
    EXPECT_EQ(SelectPalette(t.dc, nullptr, false), pal);
    DeleteObject(pal);
}

TEST(DrawLayer, NullModuleContextDrawsNothingAndSucceeds) {
    Dib src(3, 2, 32, true);
    EXPECT_EQ(GetModuleDC(), nullptr);
    EXPECT_EQ(StretchDIBits(nullptr, 0, 0, 3, 2, 0, 0, 3, 2, src.bits.data(), src.Info(), DIB_RGB_COLORS, SRCCOPY), 2);
    CDIBitmap b;
    ASSERT_TRUE(b.Create(3, 2, kDIBDirect));
    EXPECT_TRUE(DrawBitmapOnModuleDC(0, 0, &b));
    RECT r{0, 0, 9, 9};
    EXPECT_TRUE(b.StretchDraw(&r, nullptr));
    EXPECT_TRUE(StretchDrawBitmap(&r, &b, nullptr));
    EXPECT_TRUE(DrawFitted(&r, &b));
    CDIBitmap empty;
    EXPECT_FALSE(DrawBitmapOnModuleDC(0, 0, &empty));
    EXPECT_FALSE(b.StretchDraw(nullptr, nullptr));
}

// An 8-bit bitmap of w x h whose pixel (x, y) is palette entry (x + y) % 4 of four clear colours.
void Checker(CDIBitmap* b, int w, int h) {
    ASSERT_TRUE(b->Create(w, h, kDIBIndexed));
    b->SetPaletteEntry(0, 255, 0, 0), b->SetPaletteEntry(1, 0, 255, 0);
    b->SetPaletteEntry(2, 0, 0, 255), b->SetPaletteEntry(3, 9, 9, 9);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) b->SetIndex(x, y, uint8_t((x + y) % 4));
}
uint32_t CheckerColour(int x, int y) {
    static const uint32_t c[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0x090909};
    return c[(x + y) % 4];
}

TEST(DrawLayer, BitmapsDrawnWholeStretchedAndFitted) {
    CDIBitmap pic;
    Checker(&pic, 4, 3);
    {
        Target t(8, 8);
        ASSERT_TRUE(DrawBitmapAt(t.dc, 5, 6, &pic));  // clipped at the right and the bottom
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                ASSERT_EQ(RGBAt(t.bitmap, x, y), x >= 5 && y >= 6 ? CheckerColour(x - 5, y - 6) : 0u) << x << "," << y;
    }
    {
        Target t(8, 8);
        RECT dst{0, 0, 6, 4}, src{1, 1, 4, 3};  // 3 x 2 doubled
        ASSERT_TRUE(StretchDrawBitmapOn(t.dc, &dst, &pic, &src));
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 6; ++x) ASSERT_EQ(RGBAt(t.bitmap, x, y), CheckerColour(1 + x / 2, 1 + y / 2));
        EXPECT_EQ(RGBAt(t.bitmap, 6, 0), 0u);
        EXPECT_EQ(SetStretchBltMode(t.dc, HALFTONE), BLACKONWHITE);  // the mode was put back
    }
    {
        // A smaller picture is centred unstretched; a larger one covers the box, cropped to it.
        Target t(10, 9);
        RECT box{0, 0, 10, 9};
        ASSERT_TRUE(DrawFitted(&box, &pic, t.dc));
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 10; ++x) {
                bool inside = x >= 3 && x < 7 && y >= 3 && y < 6;
                ASSERT_EQ(RGBAt(t.bitmap, x, y), inside ? CheckerColour(x - 3, y - 3) : 0u) << x << "," << y;
            }
        CDIBitmap wide;
        Checker(&wide, 40, 10);
        Target v(10, 10);
        ASSERT_TRUE(DrawFitted(&box, &wide, v.dc));
        // The 40 x 10 picture's centred crop covers the box: every box pixel painted, none below.
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 10; ++x) ASSERT_NE(RGBAt(v.bitmap, x, y), 0u) << x << "," << y;
        EXPECT_EQ(RGBAt(v.bitmap, 0, 9), 0u);
    }
}

TEST(DrawLayer, LoadFromHBITMAPReadsRowsAndColours) {
    // A one-bit and a 4-bit section become 8-bit bitmaps with their colours; a 24-bit one a
    // 32-bit bitmap.
    for (int depth : {1, 4, 8, 24, 32}) {
        Dib src(7, 5, depth, depth % 2 == 0);
        void* bits = nullptr;
        HBITMAP h = CreateDIBSection(nullptr, src.Info(), DIB_RGB_COLORS, &bits, nullptr, 0);
        ASSERT_NE(h, nullptr);
        std::memcpy(bits, src.bits.data(), src.bits.size());
        CDIBitmap b;
        ASSERT_TRUE(LoadFromHBITMAP(h, nullptr, &b)) << depth;
        EXPECT_EQ(b.iType, depth > 8 ? kDIBDirect : kDIBIndexed);
        if (depth <= 8) EXPECT_EQ(b.iNumColors, 256);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 7; ++x) {
                uint32_t got;
                if (b.iType == kDIBIndexed) {
                    uint8_t i = 0;
                    b.GetIndex(x, y, &i);
                    got = uint32_t(b.aPalette[i][0]) << 16 | uint32_t(b.aPalette[i][1]) << 8 | b.aPalette[i][2];
                } else {
                    got = RGBAt(b, x, y);
                }
                ASSERT_EQ(got, src.Expected(x, y)) << depth << ": " << x << "," << y;
            }
        DeleteObject(h);
    }
    CDIBitmap b;
    EXPECT_FALSE(LoadFromHBITMAP(nullptr, nullptr, &b));
}

// ---------------------------------------------------------------------------------------------
// Text

// The rows of the text bits whose pixels are drawn (bit 0), and the columns likewise.
void InkExtent(const TextBits& t, int* top, int* bottom, int* left, int* right) {
    *top = *left = INT32_MAX, *bottom = *right = -1;
    for (int y = 0; y < t.iHeight; ++y)
        for (int x = 0; x < t.iWidth; ++x)
            if (!(t.pBits[y * t.iBytesPerRow + x / 8] >> (7 - x % 8) & 1)) {
                *top = std::min(*top, y), *bottom = std::max(*bottom, y);
                *left = std::min(*left, x), *right = std::max(*right, x);
            }
}

TEST(DrawText, MeasuresLinesAndRendersInkInsideThem) {
    int w1 = -1, h1 = -1, w2 = -1, h2 = -1, wl = -1, hl = -1;
    MeasureText(nullptr, "Hello", -1, 0, &w1, &h1);
    MeasureText(nullptr, "Hello, world", -1, 0, &w2, &h2);
    MeasureText(nullptr, "Hello\r\nworld, again", -1, 0, &wl, &hl);
    EXPECT_GT(w1, 20);
    EXPECT_GE(h1, 12);
    EXPECT_LE(h1, 20);
    EXPECT_GT(w2, w1);
    EXPECT_EQ(h2, h1);
    EXPECT_EQ(hl, 2 * h1);  // two lines
    int wa = 0, ha = 0;
    MeasureText(nullptr, "world, again", -1, 0, &wa, &ha);
    EXPECT_EQ(wl, std::max(w1, wa));  // as wide as the wider line
    // No font work for nothing: the sizes stay as they were.
    int w0 = 77, h0 = 88;
    MeasureText(nullptr, "", 0, 0, &w0, &h0);
    EXPECT_EQ(w0, 77);
    EXPECT_EQ(h0, 88);

    TextBits t{};
    int w = 0, h = 0;
    ASSERT_TRUE(RenderText(nullptr, "Hello\nworld, again", -1, 0, &w, &h, &t));
    EXPECT_EQ(t.iWidth, wl);
    EXPECT_EQ(t.iHeight, hl);
    EXPECT_EQ(t.iBytesPerRow % 2, 0);
    EXPECT_GE(t.iBytesPerRow * 8, t.iWidth);
    int top, bottom, left, right;
    InkExtent(t, &top, &bottom, &left, &right);
    ASSERT_GE(bottom, 0) << "no ink";
    EXPECT_LT(left, 3);
    EXPECT_GT(right, wa * 3 / 4);  // the second line is the wider
    EXPECT_LT(top, h1 / 2);
    EXPECT_GE(bottom, h1);  // the second line has ink
    ZPDisposePtr(t.pBits);
    EXPECT_FALSE(RenderText(nullptr, "", 0, 0, &w, &h, &t));
}

TEST(DrawText, WordBreaksAtTheSpaceBeforeAWordThatPassesTheEdge) {
    int wAB = 0, wABC = 0, wC = 0, h = 0, wLong = 0;
    MeasureText(nullptr, "alpha beta", -1, 0, &wAB, &h);
    MeasureText(nullptr, "alpha beta gamma", -1, 0, &wABC, &h);
    MeasureText(nullptr, "gamma", -1, 0, &wC, &h);
    MeasureText(nullptr, "supercalifragilistic", -1, 0, &wLong, &h);
    HDC dc = CreateCompatibleDC(nullptr);
    ASSERT_NE(dc, nullptr);
    struct Case {
        const char* text;
        int width;
        int lines;
        int widest;
    } cases[] = {
        {"alpha beta gamma", wABC, 1, wABC},
        {"alpha beta gamma", wABC - 1, 2, wAB},       // gamma goes to the second line
        {"alpha beta gamma", wAB, 2, wAB},
        {"alpha beta   gamma", wAB + 2, 2, wAB},      // spaces at the break are dropped
        {"ab   supercalifragilistic", wLong, 2, wLong},  // ... and start no line
        {"gamma supercalifragilistic gamma", wC + 5, 3, wLong},  // a long word stands alone
    };
    for (const Case& c : cases) {
        RECT r{10, 20, 10 + c.width, 1000};
        int height = DrawTextA(dc, c.text, -1, &r, DT_CALCRECT | DT_WORDBREAK);
        EXPECT_EQ(height, c.lines * h) << c.text << " in " << c.width;
        EXPECT_EQ(r.bottom, 20 + c.lines * h);
        EXPECT_EQ(r.right, 10 + c.widest) << c.text << " in " << c.width;
    }
    // Drawn into a bitmap: the second line holds "gamma" only, starting at the left edge.
    CDIBitmap b;
    ASSERT_TRUE(b.Create(wABC, 2 * h, kDIBDirect));
    HGDIOBJ old = SelectObject(dc, b.hDIBSection);
    PatBlt(dc, 0, 0, wABC, 2 * h, WHITENESS);
    RECT r{0, 0, wABC - 1, 2 * h};
    EXPECT_EQ(DrawTextA(dc, "alpha beta gamma", -1, &r, DT_WORDBREAK), 2 * h);
    int left = INT32_MAX, right = -1;
    for (int y = h; y < 2 * h; ++y)
        for (int x = 0; x < wABC; ++x)
            if (RGBAt(b, x, y) == 0) left = std::min(left, x), right = std::max(right, x);
    EXPECT_LT(left, 3);
    EXPECT_LE(right, wC);
    EXPECT_GT(right, wC / 2);
    SelectObject(dc, old);
    DeleteDC(dc);
}

TEST(DrawText, OverlaidTextShowsInsideItsRectangleInAPNG) {
    CDIBitmap b;
    ASSERT_TRUE(b.Create(160, 60, kDIBDirect));
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 160; ++x) b.SetRGBA(x, y, 200, 40, 40, 255);
    const char* text = "Zaruvevu 42\nwrapped";
    int w = 0, h = 0;
    MeasureText(&b, text, -1, 0, &w, &h);
    ASSERT_GT(w, 0);
    const int x0 = 17, y0 = 9;
    ASSERT_TRUE(OverlayText(&b, x0, y0, text, -1, 0));
    EXPECT_EQ(b.iType, kDIBIndexed);
    ZPHandle png = WritePNG(&b);
    ASSERT_NE(png, 0u);
    zrtest::TempDir dir("zrtext");
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(WriteHandle(dir.file("text.png"), png));
    ZPDisposeHandle(png);
    // Pillow's reading: cyan only inside the measured rectangle, in both lines; the rest red.
    std::string cmd = "/usr/bin/python3 -c \"import sys; from PIL import Image\n"
                      "im = Image.open(sys.argv[1]).convert('RGB'); x0, y0, w, h = map(int, sys.argv[2:6])\n"
                      "bad = 0; rows = set()\n"
                      "for y in range(im.size[1]):\n"
                      "  for x in range(im.size[0]):\n"
                      "    p = im.getpixel((x, y))\n"
                      "    if p == (0, 255, 255):\n"
                      "      rows.add((y - y0) * 2 // h)\n"
                      "      bad += not (x0 <= x < x0 + w and y0 <= y < y0 + h)\n"
                      "    elif p != (200, 40, 40): bad += 1\n"
                      "sys.exit(1 if bad or rows != {0, 1} else 0)\" " +
                      dir.file("text.png") + " " + std::to_string(x0) + " " + std::to_string(y0) + " " +
                      std::to_string(w) + " " + std::to_string(h);
    EXPECT_EQ(RunTool(cmd), 0);
    CDIBitmap mono;
    ASSERT_TRUE(mono.Create(10, 10, kDIBMono));
    EXPECT_FALSE(OverlayText(&mono, 0, 0, text, -1, 0));  // Overlay takes no one-bit image
    EXPECT_FALSE(OverlayText(&b, 0, 0, "", 0, 0));
}

}  // namespace
