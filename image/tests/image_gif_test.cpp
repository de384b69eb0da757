// The GIF codec: hand-made files for the reader's edges and hostile data, both writers read back by
// our reader and checked with giftext, Pillow and ImageMagick, and GIFs of Pillow and ImageMagick
// read equal to Pillow's decoding.
#include "image/gif.h"
#include "image/imagelib.h"
#include "image/imagewrite.h"

#include "image_test_util.h"
#include "zr_temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace imgtest;

// ---------------------------------------------------------------------------------------------
// Making GIFs by hand

// Codes packed least significant bit first into sub-blocks of at most 255 bytes, each code with
// the size a decoder expects at that point (no clear code restarts the count here: callers that
// write clears say so with Clear()).
struct CodePacker {
    explicit CodePacker(int initial) : initial(initial) { Reset(); }
    // Puts the coder where a decoder stands after a clear. With initial 2, codes 4 and 5 are the
    // clear and end codes, so the first free entry is 6 and codes are 3 bits wide.
    void Reset() {
        size = initial + 1;
        next = (1 << initial) + 2;
        first = true;
    }
    // New codes go in above the bits still waiting, and whole bytes leave from the bottom. At most
    // 7 bits wait between calls, so a 12-bit code stays far inside the 64-bit store.
    void Put(int code) {
        bits |= uint64_t(code) << count;
        count += size;
        while (count >= 8) {
            bytes.push_back(uint8_t(bits));
            bits >>= 8;
            count -= 8;
        }
    }
    // A code that a decoder follows with a new table entry (every code but the first after a clear).
    void Code(int code) {
        Put(code);
        // The first code after a clear has no predecessor to be joined with, so a decoder defines
        // nothing for it and next must not move.
        if (first) {
            first = false;
            return;
        }
        // The width grows as soon as next reaches the power of two. With initial 2 the second code
        // takes next from 6 to 7 and the third to 8, so the fourth code is written in 4 bits. At
        // 4096 next stops counting and the width stays 12, as in a decoder whose table is full.
        if (next < 4096 && ++next == (1 << size) && size < 12) ++size;
    }
    void Clear() {
        // The clear code itself still goes out in the old width, because the decoder learns of the
        // restart only after reading it. Calling Reset first would shift every later bit.
        Put(1 << initial);
        Reset();
    }
    void End() { Put((1 << initial) + 1); }
    // Builds the image data as it stands in the file: the initial code size byte, then sub-blocks
    // with a length byte each, then the empty block that ends them. Without the terminator the
    // data stops after the last full or partial sub-block.
    Bytes Blocks(bool terminator = true) {
        // The last code rarely ends on a byte boundary; the unused high bits of the final byte are
        // zero.
        if (count > 0) bytes.push_back(uint8_t(bits)), bits = 0, count = 0;
        Bytes out{uint8_t(initial)};
        for (size_t at = 0; at < bytes.size(); at += 255) {
            size_t n = std::min<size_t>(255, bytes.size() - at);
            out.push_back(uint8_t(n));
            out.insert(out.end(), bytes.begin() + long(at), bytes.begin() + long(at + n));
        }
        if (terminator) out.push_back(0);
        return out;
    }
    int initial, size = 0, next = 0;
    bool first = true;
    uint64_t bits = 0;
    int count = 0;
    Bytes bytes;
};

void Le16(Bytes& b, int v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }

// The defaults describe a 4 x 4 image filling a 4 x 4 screen, with a global table of 4 colours and
// no extension. A test changes only the fields it is about. A table of n bits has 2 to the n
// entries.
struct GifSpec {
    int screenW = 4, screenH = 4;
    int globalBits = 2;     // 0: no global table
    int transparent = -2;   // -2: no graphic control extension; -1: one without the flag
    int left = 0, top = 0, w = 4, h = 4;
    int localBits = 0;
    bool interlace = false;
    int emptyExtensions = 0;
};

// The head of a GIF up to and including the image descriptor and its local table; palette entry i
// is (i, 255 - i, i * 3).
Bytes GifHead(const GifSpec& s) {
    Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
    Le16(b, s.screenW);
    Le16(b, s.screenH);
    // Bit 7 says that a global table follows and the low three bits hold its size in bits minus
    // one: globalBits 2 gives 0x81 and 4 entries. With the defaults the screen part ends at byte
    // 13, the table at 25 and the image descriptor at 35; the cuts in the damaged-file test rely
    // on these offsets.
    b.push_back(uint8_t(s.globalBits ? 0x80 | (s.globalBits - 1) : 0));
    b.insert(b.end(), {0, 0});
    for (int i = 0; s.globalBits && i < (1 << s.globalBits); ++i)
        b.insert(b.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)});
    // Each one is a comment extension without any sub-block, just its introducer, label and
    // terminator.
    for (int i = 0; i < s.emptyExtensions; ++i) b.insert(b.end(), {0x21, 0xFE, 0});
    // For -1 the extension is written with the flag clear and index 0, so a reader that looked at
    // the index alone would wrongly take colour 0 as transparent.
    if (s.transparent != -2)
        b.insert(b.end(), {0x21, 0xF9, 4, uint8_t(s.transparent >= 0 ? 1 : 0), 0, 0,
                           uint8_t(s.transparent >= 0 ? s.transparent : 0), 0});
    b.push_back(0x2C);
    Le16(b, s.left);
    Le16(b, s.top);
    Le16(b, s.w);
    Le16(b, s.h);
    b.push_back(uint8_t((s.localBits ? 0x80 | (s.localBits - 1) : 0) | (s.interlace ? 0x40 : 0)));
    for (int i = 0; s.localBits && i < (1 << s.localBits); ++i)
        b.insert(b.end(), {uint8_t(200 - i), uint8_t(i), uint8_t(7)});
    return b;
}

// Pixels as literal codes only (a clear before every 200 codes keeps the code size small).
Bytes LiteralData(int initial, const std::vector<uint8_t>& pixels, bool end = true, bool terminator = true) {
    CodePacker p(initial);
    p.Clear();
    int n = 0;
    for (uint8_t px : pixels) {
        // Each clear is followed by at most 200 codes. With initial 2 that brings next to 6 + 199
        // = 205, so codes never pass 8 bits; with initial 8 it is 258 + 199 = 457 and they stay at
        // 9.
        if (n++ == 200) p.Clear(), n = 1;
        p.Code(px);
    }
    if (end) p.End();
    return p.Blocks(terminator);
}

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

int32_t Read(const Bytes& gif, CDIBitmap* b) {
    Exact e(gif);
    return ReadGIF(e.data.get(), e.size, b);
}

// Pixels come out row by row from the top, one byte each, whether the bitmap has one or 8 bits a
// pixel. That lets the tests compare both kinds with the same list of pixels.
std::vector<uint8_t> Indexes(const CDIBitmap& b) {
    std::vector<uint8_t> out;
    for (int32_t y = 0; y < b.iHeight; ++y)
        for (int32_t x = 0; x < b.iWidth; ++x) {
            uint8_t v = 0;
            if (b.iType == kDIBMono)
                b.GetBit(x, y, &v);
            else
                b.GetIndex(x, y, &v);
            out.push_back(v);
        }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Reader

TEST(GIFReader, PlainImageWithGlobalTable) {
    GifSpec s;
    std::vector<uint8_t> px = {0, 1, 2, 3, 3, 2, 1, 0, 1, 1, 1, 1, 2, 0, 2, 0};
    CDIBitmap b;
    ASSERT_EQ(Read(Cat(Cat(GifHead(s), LiteralData(2, px)), {0x3B}), &b), 0);
    EXPECT_EQ(b.iType, kDIBIndexed);
    EXPECT_EQ(b.iNumColors, 4);
    EXPECT_EQ(Indexes(b), px);
    EXPECT_EQ(b.aPalette[3][1], 252);
    EXPECT_EQ(b.iTransparent, -1);  // no graphic control extension: every colour opaque
}

TEST(GIFReader, TransparentIndexComesFromTheControlExtension) {
    struct {
        int transparent;
        int want;
    } rows[] = {{-2, -1}, {-1, -1}, {0, 0}, {3, 3}};
    for (auto r : rows) {
        GifSpec s;
        s.transparent = r.transparent;
        CDIBitmap b;
        ASSERT_EQ(Read(Cat(GifHead(s), LiteralData(2, std::vector<uint8_t>(16, 1))), &b), 0) << r.transparent;
        EXPECT_EQ(b.iTransparent, r.want) << r.transparent;
    }
}

TEST(GIFReader, InterlacedRowsOfOneToTenRows) {
    for (int h = 1; h <= 10; ++h) {
        GifSpec s;
        // A 16-entry table leaves room for row numbers up to 9 as pixel values.
        s.w = 3, s.h = h, s.screenH = h, s.interlace = true, s.globalBits = 4;
        // Rows come in pass order; each row's pixels hold the row number.
        std::vector<int> order;
        // The four passes start at rows 0, 4, 2 and 1 with steps of 8, 8, 4 and 2. Ten rows arrive
        // as 0 8, 4, 2 6, 1 3 5 7 9; for small heights some passes are empty, as the second is up
        // to a height of 4.
        for (int y = 0; y < h; y += 8) order.push_back(y);
        for (int y = 4; y < h; y += 8) order.push_back(y);
        for (int y = 2; y < h; y += 4) order.push_back(y);
        for (int y = 1; y < h; y += 2) order.push_back(y);
        std::vector<uint8_t> px;
        for (int y : order) px.insert(px.end(), 3, uint8_t(y));
        CDIBitmap b;
        ASSERT_EQ(Read(Cat(GifHead(s), LiteralData(4, px)), &b), 0) << h;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < 3; ++x) {
                // 99 is no row number, so a pixel that GetIndex does not deliver fails the
                // comparison instead of passing as row 0.
                uint8_t v = 99;
                b.GetIndex(x, y, &v);
                EXPECT_EQ(v, y) << "height " << h << " row " << y;
            }
    }
}

TEST(GIFReader, TwoEntryTables) {
    // A 2-entry local table: one bit a pixel; equal entries make entry 0 their opposite.
    GifSpec s;
    s.globalBits = 0, s.localBits = 1;
    Bytes head = GifHead(s);
    // The local table is the last thing in the head, and its two entries of three bytes are its
    // last 6 bytes.
    size_t table = head.size() - 6;
    for (int i = 0; i < 6; ++i) head[table + size_t(i)] = 0;  // both black
    std::vector<uint8_t> px = {1, 0, 0, 1, 0, 1, 1, 0, 1, 1, 0, 0, 0, 0, 1, 1};
    CDIBitmap b;
    // The data starts with code size 2 even for two colours, since GIF has no smaller one; the
    // pixels still use only values 0 and 1.
    ASSERT_EQ(Read(Cat(head, LiteralData(2, px)), &b), 0);
    EXPECT_EQ(b.iType, kDIBMono);
    EXPECT_EQ(Indexes(b), px);
    EXPECT_EQ(b.aPalette[0][0], 255);
    EXPECT_EQ(b.aPalette[0][2], 255);
    EXPECT_EQ(b.aPalette[1][0], 0);
    // A 2-entry global table: 8 bits a pixel, 2 colours.
    GifSpec g;
    g.globalBits = 1;
    CDIBitmap c;
    ASSERT_EQ(Read(Cat(GifHead(g), LiteralData(2, px)), &c), 0);
    EXPECT_EQ(c.iType, kDIBIndexed);
    EXPECT_EQ(c.iNumColors, 2);
    EXPECT_EQ(Indexes(c), px);
}

TEST(GIFReader, CodeNotYetInTheTable) {
    // 0, then code 6 (= "0 0", the entry being defined), then 6 again: 0 0 0 0 0 ... of 5 pixels.
    GifSpec s;
    s.w = 5, s.h = 1, s.screenW = 5, s.screenH = 1;
    CodePacker p(2);
    p.Clear();
    p.Code(0);
    p.Code(6);
    // By now entry 6 is defined, so this code is an ordinary lookup. The pixels add up as 1 + 2 +
    // 2 = 5, the width of the image.
    p.Code(6);
    p.End();
    CDIBitmap b;
    ASSERT_EQ(Read(Cat(GifHead(s), p.Blocks()), &b), 0);
    EXPECT_EQ(Indexes(b), std::vector<uint8_t>(5, 0));
}

TEST(GIFReader, StreamThatNeverClearsKeepsDecodingWithTheFullTable) {
    // 8000 literal codes after one clear: the table fills at 4096 entries and stays full; the code
    // size stays 12 and the codes go on.
    GifSpec s;
    s.w = 100, s.h = 80, s.screenW = 100, s.screenH = 80;
    // Two pixels short of 100 x 80 = 8000, because the one code for entry 4095 put after the
    // literals stands for the last two.
    std::vector<uint8_t> px(7998);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 7 + i / 13) & 3);
    CodePacker p(2);
    p.Clear();
    for (uint8_t v : px) p.Code(v);
    // A code from the full table: entry 4095, the last one, was defined after literal 4090 as
    // literals 4089 and 4090.
    p.Code(4095);
    p.End();
    // Counting from 0, literal 1 defines entry 6 from literals 0 and 1, so literal k defines entry
    // k + 5. Entry 4095 therefore belongs to literal 4090.
    px.push_back(px[4089]);
    px.push_back(px[4090]);
    CDIBitmap b;
    ASSERT_EQ(Read(Cat(GifHead(s), p.Blocks()), &b), 0);
    EXPECT_EQ(Indexes(b), px);
}

TEST(GIFReader, CodeBeyondTheTableEndsTheImageWithTheRowsRead) {
    GifSpec s;  // 4 x 4
    CodePacker p(2);
    p.Clear();
    for (int i = 0; i < 8; ++i) p.Code(2);  // two whole rows of 2
    p.Code(30);                             // far past the next entry
    for (int i = 0; i < 8; ++i) p.Code(1);
    p.End();
    CDIBitmap b;
    ASSERT_EQ(Read(Cat(GifHead(s), p.Blocks()), &b), 0);
    // The read succeeds in spite of the bad code: the 8 pixels before it are kept, and the codes
    // after it leave no trace, so the last two rows stay 0.
    std::vector<uint8_t> want(16, 0);
    std::fill(want.begin(), want.begin() + 8, 2);
    EXPECT_EQ(Indexes(b), want);
    // The same right after a clear, where only pixel values are valid.
    CodePacker q(2);
    q.Clear();
    q.Code(1);
    q.Clear();
    // Code 6 is the next free entry and would be valid after a pixel code, as in the test of a
    // code not yet in the table. Straight after a clear there is no previous string to build it
    // from, so the image ends with its single pixel.
    q.Code(6);
    q.End();
    CDIBitmap c;
    ASSERT_EQ(Read(Cat(GifHead(s), q.Blocks()), &c), 0);
    want.assign(16, 0);
    want[0] = 1;
    EXPECT_EQ(Indexes(c), want);
}

TEST(GIFReader, HostileAndDamagedFiles) {
    GifSpec base;
    std::vector<uint8_t> px(16, 1);
    Bytes good = Cat(Cat(GifHead(base), LiteralData(2, px)), {0x3B});
    auto with = [&](auto change) {
        GifSpec s;
        change(s);
        // At most 16 pixels of data are made whatever the size claimed, so the specs of 65535 x
        // 65535 stay small here and it is left to the reader to refuse them by their dimensions.
        return Cat(GifHead(s), LiteralData(2, std::vector<uint8_t>(std::min<size_t>(16, size_t(s.w) * size_t(s.h)), 1)));
    };
    auto codeSize = [&](int size) {
        Bytes b = good;
        // The byte just after the head is the initial code size of the image data.
        b[GifHead(base).size()] = uint8_t(size);
        return b;
    };
    struct Row {
        const char* name;
        Bytes data;
        int32_t want;
    } rows[] = {
        {"13 bytes", Bytes(good.begin(), good.begin() + 13), kGIFDataEnded},
        {"only the signature", Bytes(good.begin(), good.begin() + 6), kGIFDataEnded},
        {"colour table cut", Bytes(good.begin(), good.begin() + 17), kGIFDataEnded},
        {"descriptor cut", Bytes(good.begin(), good.begin() + 13 + 12 + 5), kGIFDataEnded},
        {"no descriptor, trailer", Cat(Bytes(good.begin(), good.begin() + 25), {0x3B}), kGIFDataEnded},
        {"screen 65535 x 65535", with([](GifSpec& s) { s.screenW = s.screenH = 65535; }), kImgBadData},
        {"image 65535 x 65535", with([](GifSpec& s) { s.w = s.h = 65535; s.screenW = s.screenH = 65535; }),
         kImgBadData},
        {"image of width 0", with([](GifSpec& s) { s.w = 0; }), kImgBadData},
        {"frame outside the screen", with([](GifSpec& s) { s.left = 60000, s.top = 60000; }), 0},
        {"missing trailer", Bytes(good.begin(), good.end() - 1), 0},
        {"code size 0", codeSize(0), kGIFBadCode},
        {"code size 1", codeSize(1), kGIFBadCode},
        {"code size 12", codeSize(12), kGIFBadCode},
        {"no image data", GifHead(base), kGIFDataEnded},
        {"data cut", Bytes(good.begin(), good.end() - 5), kGIFDataEnded},
        {"10000 empty extensions", with([](GifSpec& s) { s.emptyExtensions = 10000; }), 0},
        {"extension cut", Cat(Bytes(good.begin(), good.begin() + 25), {0x21, 0xFE, 40, 1, 2}), kGIFDataEnded},
        {"no colour table", with([](GifSpec& s) { s.globalBits = 0; }), kGIFPixelFailed},
    };
    for (const Row& r : rows) {
        CDIBitmap b;
        EXPECT_EQ(Read(r.data, &b), r.want) << r.name;
    }
    // Every cut of a good file is refused or read, never read past.
    for (size_t n = 0; n < good.size(); ++n) {
        CDIBitmap b;
        int32_t rc = Read(Bytes(good.begin(), good.begin() + long(n)), &b);
        EXPECT_TRUE(rc == kGIFDataEnded || rc == 0) << n << ": " << rc;
    }
}

TEST(GIFReader, EndWithoutEndCodeOnlyWhenEveryPixelIsIn) {
    GifSpec s;
    std::vector<uint8_t> px(16, 3);
    CDIBitmap b;
    // The sub-blocks are properly terminated here and only the end code is left out. All 16 pixels
    // are present, which is enough; with 10 of 16 the same ending is an error.
    EXPECT_EQ(Read(Cat(GifHead(s), LiteralData(2, px, false)), &b), 0);
    EXPECT_EQ(Indexes(b), px);
    px.resize(10);
    EXPECT_EQ(Read(Cat(GifHead(s), LiteralData(2, px, false)), &b), kGIFDataEnded);
}

TEST(GIFReader, PixelLimitIsMetBeforeAnyAllocation) {
    // The limit is shared by the whole process, so it is put back at the end. The checks in
    // between are EXPECTs, which do not leave the function, so the restoring line is reached even
    // when one fails.
    uint64_t old = GetImagePixelLimit();
    SetImagePixelLimit(15);
    GifSpec s;  // 16 pixels
    CDIBitmap b;
    EXPECT_EQ(Read(Cat(GifHead(s), LiteralData(2, std::vector<uint8_t>(16, 1))), &b), kImgBadData);
    EXPECT_EQ(b.pPixels, nullptr);
    SetImagePixelLimit(old);
}

TEST(GIFReader, ProgressStopEndsTheRead) {
    GifSpec s;
    CDIBitmap b;
    int calls = 0;
    // The callback is a lambda without captures so that it can be passed as a plain function
    // pointer, and it reaches the local count through this static pointer.
    static int* counter;
    counter = &calls;
    // The second call returns 1, which asks the reader to stop. The final count of 2 shows that
    // the callback is not called again after that.
    b.SetProgressProc([](uint64_t) -> int32_t { return ++*counter == 2; }, 0, 1);
    EXPECT_EQ(Read(Cat(GifHead(s), LiteralData(2, std::vector<uint8_t>(16, 1))), &b), kGIFPixelFailed);
    EXPECT_EQ(calls, 2);
}

TEST(GIFReader, InfoReportsTheFirstImage) {
    GifSpec s;
    // The screen is 40 x 30 and the frame 3 x 2, so the checks tell the two apart: the frame's
    // size is the one reported.
    s.w = 3, s.h = 2, s.screenW = 40, s.screenH = 30, s.globalBits = 8;
    Bytes gif = Cat(GifHead(s), LiteralData(8, std::vector<uint8_t>(6, 9)));
    ImageInfo info{};
    ASSERT_TRUE(GIFInfo(gif.data(), gif.size(), &info));
    EXPECT_EQ(info.iWidth, 3);
    EXPECT_EQ(info.iHeight, 2);
    EXPECT_EQ(info.iColors, 256);
    // A small whole GIF (a spacer, a clear pixel) is identified like a large one.
    GifSpec tiny;
    tiny.w = 4, tiny.h = 4, tiny.screenW = 4, tiny.screenH = 4;
    Bytes small = Cat(GifHead(tiny), LiteralData(2, std::vector<uint8_t>(16, 1)));
    ASSERT_LT(small.size(), 128u);
    ASSERT_TRUE(GIFInfo(small.data(), small.size(), &info));
    EXPECT_EQ(info.iWidth, 4);
    EXPECT_EQ(info.iHeight, 4);
    CDIBitmap b;
    EXPECT_EQ(Read(small, &b), 0);
    EXPECT_EQ(b.iWidth, 4);
    // Less than the header and the logical screen is not a GIF to identify.
    EXPECT_FALSE(GIFInfo(small.data(), 12, &info));
    EXPECT_EQ(info.iWidth, 0);
}

// ---------------------------------------------------------------------------------------------
// Writers

// An 8-bit picture of colours colours: runs, gradients and noise mixed.
void Picture(CDIBitmap* b, int32_t w, int32_t h, int32_t colours, uint32_t seed) {
    // A failed ASSERT leaves only this helper; the calling test goes on with whatever the bitmap
    // then holds.
    ASSERT_TRUE(b->Create(w, h, kDIBIndexed));
    // Green is 255 - i, so no two entries share a colour and a wrong index always shows up as a
    // wrong colour.
    for (int32_t i = 0; i < colours; ++i) b->SetPaletteEntry(i, uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 13 + 5));
    uint32_t r = seed;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // The generator advances on every pixel, not just in the noisy rows, so the picture
            // depends on nothing but the arguments. Tests can call this twice with the same seed
            // to get two equal bitmaps.
            r = r * 1103515245u + 12345u;
            int32_t v;
            if (y % 5 == 0)
                v = (x / 9) % colours;  // long runs
            else if (y % 5 == 1)
                v = int32_t(r >> 16) % colours;  // noise
            else
                v = (x + y * 3) / 4 % colours;
            b->SetIndex(x, y, uint8_t(v));
        }
}

using Saver = uint64_t (CDIBitmap::*)();
// Holding the saver as a member pointer lets one loop body run both writers, called as
// (b.*c.save)().
struct Coder {
    const char* name;
    Saver save;
};
const Coder kCoders[] = {{"lzw", &CDIBitmap::SaveGIFLZW}, {"rle", &CDIBitmap::SaveGIFRunLength}};

TEST(GIFWriters, LZWOfOnePixel) {
    CDIBitmap b;
    ASSERT_TRUE(b.Create(1, 1, kDIBIndexed));
    b.SetPaletteEntry(0, 1, 2, 3);
    b.SetIndex(0, 0, 0);
    b.iTransparent = 0;
    ZPHandle h = b.SaveGIFLZW();
    ASSERT_NE(h, 0u);
    Bytes got = HandleBytes(h);
    ZPDisposeHandle(h);
    // In order: header and screen, a full 256-entry table, the transparency extension, the image
    // descriptor, code size, block length, 4 data bytes, terminator and trailer. The data is three
    // 9-bit codes, 27 bits, hence 4 bytes.
    ASSERT_EQ(got.size(), 13u + 768u + 8u + 10u + 1u + 1u + 4u + 1u + 1u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 13), (Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0xF7, 0, 0}));
    size_t at = 13 + 768;
    EXPECT_EQ(Bytes(got.begin() + long(at), got.begin() + long(at) + 8), (Bytes{0x21, 0xF9, 4, 1, 0, 0, 0, 0}));
    at += 8;
    EXPECT_EQ(Bytes(got.begin() + long(at), got.begin() + long(at) + 10), (Bytes{0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0}));
    at += 10;
    // Size 8; one block of 256, 0, 257 in 9-bit codes; terminator; trailer.
    EXPECT_EQ(Bytes(got.begin() + long(at), got.end()), (Bytes{8, 4, 0x00, 0x01, 0x04, 0x04, 0, 0x3B}));
}

TEST(GIFWriters, TransparencyAndSignatures) {
    for (int transparent : {-1, 3}) {
        CDIBitmap b;
        Picture(&b, 10, 4, 6, 1);
        b.iTransparent = transparent;
        ZPHandle h = b.SaveGIFLZW();
        ASSERT_NE(h, 0u);
        Bytes lzw = HandleBytes(h);
        ZPDisposeHandle(h);
        // The byte after the 256-entry table is 0x21 when an extension follows and 0x2C when the
        // image descriptor comes at once. The transparent index is the seventh byte of the
        // extension, hence the + 6 below.
        bool hasGce = lzw[13 + 768] == 0x21;
        EXPECT_EQ(hasGce, transparent >= 0) << transparent;
        if (hasGce) EXPECT_EQ(lzw[13 + 768 + 6], transparent);
        CDIBitmap back;
        ASSERT_EQ(Read(lzw, &back), 0);
        EXPECT_EQ(back.iTransparent, transparent);

        CDIBitmap c;
        Picture(&c, 10, 4, 6, 1);
        c.iTransparent = transparent;
        h = c.SaveGIFRunLength();
        ASSERT_NE(h, 0u);
        Bytes rle = HandleBytes(h);
        ZPDisposeHandle(h);
        EXPECT_EQ(std::string(rle.begin(), rle.begin() + 6), transparent < 0 ? "GIF87a" : "GIF89a");
        EXPECT_EQ(rle[11], transparent < 0 ? 255 : c.iTransparent);  // background index
        ASSERT_EQ(Read(rle, &back), 0);
        EXPECT_EQ(back.iTransparent, c.iTransparent);  // renumbered with the palette
        // The run-length writer may move the colour to another index, so the index read back is
        // compared with c, which the writer has updated, and the colour itself with entry 3 of b,
        // which still has the original order.
        if (transparent >= 0) EXPECT_EQ(0, std::memcmp(back.aPalette[back.iTransparent], b.aPalette[3], 3));
    }
}

TEST(GIFWriters, RunLengthOfTwoColoursUsesCodeSizeTwo) {
    CDIBitmap b;
    Picture(&b, 20, 3, 2, 5);
    ZPHandle h = b.SaveGIFRunLength();
    ASSERT_NE(h, 0u);
    Bytes g = HandleBytes(h);
    ZPDisposeHandle(h);
    EXPECT_EQ(g[10], 0x80);            // a 2-entry table
    // 13 bytes of header and screen, 6 of the two-entry table and 10 of the descriptor come before
    // it. This offset holds only while no extension is written.
    EXPECT_EQ(g[13 + 6 + 10], 2);      // the initial code size
}

// Both coders, many colour counts and sizes, read back to the same colours.
TEST(GIFWriters, RoundTripThroughOurReader) {
    struct {
        int32_t w, h, colours;
    } sizes[] = {{1, 1, 1}, {1, 1, 2}, {7, 3, 3}, {64, 1, 5}, {1, 64, 16}, {100, 60, 200}, {300, 200, 256},
                 {257, 33, 129}};
    for (const Coder& c : kCoders)
        for (auto s : sizes) {
            CDIBitmap b;
            Picture(&b, s.w, s.h, s.colours, uint32_t(s.w * 31 + s.h));
            // Taken before saving, because a saver may renumber the bitmap it writes. Colours are
            // compared rather than indexes for the same reason.
            Bytes want = ToRGBA(b);
            ZPHandle h = (b.*c.save)();
            ASSERT_NE(h, 0u) << c.name;
            CDIBitmap back;
            ASSERT_EQ(Read(HandleBytes(h), &back), 0) << c.name << " " << s.w << "x" << s.h;
            ZPDisposeHandle(h);
            EXPECT_EQ(ToRGBA(back), want) << c.name << " " << s.w << "x" << s.h << " " << s.colours;
        }
}

TEST(GIFWriters, LongRunsAndSingleColourImages) {
    // Runs far longer than the run-length coder's table between clears, and the LZW table filling
    // at 12 bits with clear codes in between.
    for (const Coder& c : kCoders)
        for (int variant = 0; variant < 3; ++variant) {
            CDIBitmap b;
            ASSERT_TRUE(b.Create(1000, 300, kDIBIndexed));
            for (int i = 0; i < 4; ++i) b.SetPaletteEntry(i, uint8_t(60 * i), uint8_t(i), 9);
            for (int32_t y = 0; y < 300; ++y)
                for (int32_t x = 0; x < 1000; ++x) {
                    int v = variant == 0 ? 2 : variant == 1 ? (y < 150 ? 1 : 3) : ((x * 13 + y * 7) % 97 < 50 ? 0 : 3);
                    b.SetIndex(x, y, uint8_t(v));
                }
            Bytes want = ToRGBA(b);
            ZPHandle h = (b.*c.save)();
            ASSERT_NE(h, 0u);
            CDIBitmap back;
            ASSERT_EQ(Read(HandleBytes(h), &back), 0) << c.name << variant;
            ZPDisposeHandle(h);
            EXPECT_EQ(ToRGBA(back), want) << c.name << variant;
        }
}

TEST(GIFWriters, OneBitAndDirectBitmapsAreConvertedNotWrittenEmpty) {
    for (const Coder& c : kCoders) {
        CDIBitmap mono;
        ASSERT_TRUE(mono.Create(9, 5, kDIBMono));
        mono.SetPaletteEntry(0, 250, 0, 0);
        mono.SetPaletteEntry(1, 0, 0, 250);
        for (int32_t y = 0; y < 5; ++y)
            for (int32_t x = 0; x < 9; ++x) mono.SetBit(x, y, uint8_t((x + y) % 3 == 0));
        Bytes want = ToRGBA(mono);
        ZPHandle h = (mono.*c.save)();
        ASSERT_NE(h, 0u) << c.name;
        CDIBitmap back;
        ASSERT_EQ(Read(HandleBytes(h), &back), 0);
        ZPDisposeHandle(h);
        EXPECT_EQ(ToRGBA(back), want) << c.name;

        CDIBitmap direct;
        ASSERT_TRUE(direct.Create(12, 7, kDIBDirect));
        for (int32_t y = 0; y < 7; ++y)
            for (int32_t x = 0; x < 12; ++x) direct.SetRGBA(x, y, uint8_t(x * 20), uint8_t(y * 30), 77, 255);
        want = ToRGBA(direct);
        h = (direct.*c.save)();
        ASSERT_NE(h, 0u) << c.name;
        ASSERT_EQ(Read(HandleBytes(h), &back), 0);
        ZPDisposeHandle(h);
        EXPECT_EQ(ToRGBA(back), want) << c.name;  // 84 colours: quantized exactly
    }
    CDIBitmap empty;
    EXPECT_EQ(empty.SaveGIFLZW(), 0u);
    EXPECT_EQ(empty.SaveGIFRunLength(), 0u);
}

TEST(GIFWriters, FailedAppendFailsTheWriter) {
    using Writer = int32_t (*)(CDIBitmap*, CImageWrite*);
    const Writer writers[] = {WriteGIFLZW, WriteGIFRunLength};
    for (Writer w : writers) {
        CDIBitmap b;
        Picture(&b, 40, 30, 50, 3);
        int32_t status;
        CImageWrite whole(&status);
        ASSERT_EQ(w(&b, &whole), 0);
        uint64_t size = whole.Written();
        // The unlimited run gives the full size; each smaller limit must then make the writer
        // report failure. Limits go in steps of 97 up to 873, and from there every single byte
        // count is tried, so that a failure in each late append is seen, down to the last byte.
        for (uint64_t limit = 0; limit < size; limit += (limit < 800 ? 97 : 1)) {
            CImageWrite cut(&status);
            cut.SetLimit(limit);
            EXPECT_NE(w(&b, &cut), 0) << limit;
        }
        CImageWrite exact(&status);
        exact.SetLimit(size);
        EXPECT_EQ(w(&b, &exact), 0);
    }
}

TEST(GIFWriters, LZWEncoderArguments) {
    // A source that is at its end from the first call: -1 means no more pixels and is not an
    // error. Other negative results, such as -7 below, stop the encoder and come back as its own
    // result, and so does a failure of the sink.
    auto none = [](void*) -> int32_t { return -1; };
    auto sink = [](void* ctx, const uint8_t* p, uint32_t n) -> int32_t {
        static_cast<Bytes*>(ctx)->insert(static_cast<Bytes*>(ctx)->end(), p, p + n);
        return 0;
    };
    for (int size : {0, 10, 12, -1}) {
        Bytes out;
        EXPECT_EQ(LZWEncode(size, none, nullptr, sink, &out), kGIFBadCode) << size;
        EXPECT_TRUE(out.empty());
    }
    Bytes out;
    EXPECT_EQ(LZWEncode(1, none, nullptr, sink, &out), 0);
    EXPECT_EQ(out[0], 2);  // size 1 is taken as 2
    auto failing = [](void*) -> int32_t { return -7; };
    out.clear();
    EXPECT_EQ(LZWEncode(8, failing, nullptr, sink, &out), -7);
    auto refuse = [](void*, const uint8_t*, uint32_t) -> int32_t { return -5; };
    EXPECT_EQ(LZWEncode(8, none, nullptr, refuse, nullptr), -5);
}

TEST(GIFWriters, HelperCounts) {
    struct {
        int32_t colours, bits;
    } rows[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {16, 4}, {17, 5}, {128, 7}, {129, 8}, {256, 8}, {257, 0}};
    for (auto r : rows) EXPECT_EQ(GIFBitsForColors(r.colours), r.bits) << r.colours;
    for (uint32_t x : {0u, 1u, 2u, 3u, 4u, 15u, 16u, 17u, 99u, 1000000u, 4294967295u}) {
        uint32_t r = IntSqrt(x);
        // The root is rounded down: its square is at most x and the next square is greater. The
        // 64-bit arithmetic matters for 4294967295, whose root is 65535, because 65536 squared no
        // longer fits in 32 bits.
        EXPECT_LE(uint64_t(r) * r, x) << x;
        EXPECT_GT((uint64_t(r) + 1) * (r + 1), x) << x;
    }
    // Runs of 1, 2, 3, ... pixels: 10 pixels take 4 codes (1 + 2 + 3 + 4), 11 take 5.
    EXPECT_EQ(TriangleCodeCount(10, 100), 4u);
    EXPECT_EQ(TriangleCodeCount(11, 100), 5u);
    EXPECT_EQ(TriangleCodeCount(0, 100), 0u);
    // With 3 codes between clears, one triangle covers 1 + 2 + 3 = 6 pixels. 13 pixels are two
    // triangles and one pixel over, which takes 7 codes.
    EXPECT_EQ(TriangleCodeCount(6 + 6 + 1, 3), 3u + 3u + 1u);  // two whole triangles of 3 codes, then 1
}

// ---------------------------------------------------------------------------------------------
// The outside tools

// What the writer meant: the indexes and palette of its (prepared) bitmap.
void WriteIdx(const std::string& path, const CDIBitmap& b) {
    // The layout is width and height as 4 bytes each, low byte first, then one byte per pixel,
    // then 256 red, green, blue triples. gif_peers.py gets this file next to the GIF, so both
    // sides must agree on it.
    Bytes out;
    for (int32_t v : {b.iWidth, b.iHeight})
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
    std::vector<uint8_t> idx = Indexes(b);
    out.insert(out.end(), idx.begin(), idx.end());
    for (int i = 0; i < 256; ++i) out.insert(out.end(), b.aPalette[i], b.aPalette[i] + 3);
    ASSERT_TRUE(WriteFile(path, out.data(), out.size()));
}

TEST(GIFPeers, OurGIFsPassGiftextPillowAndImageMagick) {
    zrtest::TempDir dir("zrgif");
    ASSERT_FALSE(dir.path().empty());
    std::string args;
    int n = 0;
    for (const Coder& c : kCoders)
        for (int32_t colours : {2, 3, 16, 100, 256})
            for (int transparent : {-1, 1}) {
                CDIBitmap b;
                Picture(&b, 53 + colours % 7, 37, colours, uint32_t(colours));
                b.iTransparent = transparent;
                ZPHandle h = (b.*c.save)();  // leaves b as written (renumbered for the run-length coder)
                ASSERT_NE(h, 0u);
                std::string base = dir.file(std::string(c.name) + std::to_string(n++));
                ASSERT_TRUE(WriteHandle(base + ".gif", h));
                ZPDisposeHandle(h);
                // This has to come after the save: the file must hold the numbering that went into
                // the GIF, and the run-length coder changes it while saving.
                WriteIdx(base + ".idx", b);
                args += " " + base + ".gif " + base + ".idx";
            }
    // All 20 pairs (two coders, five colour counts, with and without transparency) go to the
    // script in one run, so a failure here does not say by itself which file caused it.
    EXPECT_EQ(RunTool("/usr/bin/python3 " ZR_IMAGE_TESTS_DIR "/gif_peers.py check" + args), 0);
}

TEST(GIFPeers, PillowAndImageMagickGIFsReadEqualToPillow) {
    zrtest::TempDir dir("zrgif");
    ASSERT_FALSE(dir.path().empty());
    std::string names = dir.file("names");
    ASSERT_EQ(RunTool("/usr/bin/python3 " ZR_IMAGE_TESTS_DIR "/gif_peers.py make " + dir.path() + " > " + names), 0);
    std::ifstream list(names);
    std::string name;
    int count = 0;
    while (std::getline(list, name)) {
        ++count;
        Bytes gif = ReadFile(dir.file(name + ".gif"));
        Bytes rgb = ReadFile(dir.file(name + ".rgb"));
        std::ifstream tr(dir.file(name + ".tr"));
        // If the .tr file cannot be opened the value stays -9, so the comparison below fails
        // instead of passing by chance.
        int transparent = -9;
        tr >> transparent;
        CDIBitmap b;
        ASSERT_EQ(Read(gif, &b), 0) << name;
        ASSERT_GE(rgb.size(), 8u);
        // Each .rgb file starts with width and height in 4 bytes each, and its pixels follow from
        // byte 8. The two low bytes are enough, since GIF sizes are 16-bit.
        uint32_t w = rgb[0] | rgb[1] << 8, h = rgb[4] | rgb[5] << 8;
        EXPECT_EQ(uint32_t(b.iWidth), w) << name;
        EXPECT_EQ(uint32_t(b.iHeight), h) << name;
        Bytes ours = ToRGBA(b), got;
        // Alpha is dropped because the .rgb files hold three bytes a pixel; transparency is
        // checked separately through the index.
        for (size_t i = 0; i < ours.size(); i += 4) got.insert(got.end(), {ours[i], ours[i + 1], ours[i + 2]});
        EXPECT_TRUE(got == Bytes(rgb.begin() + 8, rgb.end())) << name << ": other pixels than Pillow's";
        EXPECT_EQ(b.iTransparent, transparent) << name;
    }
    // Without this count, an empty or shortened list of names would let the test pass with little
    // or nothing compared.
    EXPECT_EQ(count, 13);
}

TEST(GIFConvert, GIFToPNGToGIFKeepsEveryPixel) {
    CDIBitmap b;
    Picture(&b, 120, 90, 256, 11);
    Bytes want = ToRGBA(b);
    ZPHandle gif = b.SaveGIFLZW();
    ASSERT_NE(gif, 0u);
    ImageInfo info{};
    ZPHandle png = 0, back = 0;
    ASSERT_EQ(ConvertImage(gif, kFormatGIF, &png, kFormatPNG, &info, 0), 0);
    ASSERT_NE(png, 0u);
    for (int32_t target : {kFormatGIF, kFormatGIFRunLength}) {
        // The same PNG handle serves both targets and is loaded once more below, so a conversion
        // must leave its source usable. Every handle it returns is disposed of here by the test.
        ASSERT_EQ(ConvertImage(png, kFormatPNG, &back, target, &info, 0), 0);
        ASSERT_NE(back, 0u);
        CDIBitmap r;
        ASSERT_EQ(Read(HandleBytes(back), &r), 0);
        EXPECT_EQ(ToRGBA(r), want) << target;
        ZPDisposeHandle(back);
    }
    // An opaque GIF keeps its colour 0 through PNG.
    CDIBitmap p;
    ASSERT_EQ(LoadImageFromHandle(png, kFormatPNG, &p), 0);
    EXPECT_EQ(ToRGBA(p), want);
    EXPECT_EQ(IdentifyImageHandle(gif, &info, 0, 0), kFormatGIF);
    EXPECT_EQ(info.iWidth, 120);
    EXPECT_EQ(info.iColors, 256);
    ZPDisposeHandle(gif);
    ZPDisposeHandle(png);
}

}  // namespace
