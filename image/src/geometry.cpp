// Quarter turns, flips, mirrors and overlays of CDIBitmap.
#include "image/cdibmp.h"

#include "zp/zp_mem.h"

#include <cstring>

namespace {

// Turns, flips, mirrors and overlays bitmaps in place of their old pixels. PixelAt and PutPixel
// hide the three pixel layouts, so Turn and Mirror need a single loop for all of them. Turn builds
// its result in a work bitmap, while Flip and Mirror swap within the bitmap itself. Overlay paints
// on 32-bit pixels and then goes back to a palette through ConvertTo.
const uint8_t kGeoBit[8] = {128, 64, 32, 16, 8, 4, 2, 1};

inline uint32_t PixelAt(const CDIBitmap& b, const uint8_t* row, int32_t x) {
    switch (b.iType) {
    case kDIBMono: return (row[x >> 3] & kGeoBit[x & 7]) ? 1 : 0;
    case kDIBIndexed: return row[x];
    default: {
        uint32_t v;
        std::memcpy(&v, row + 4 * int64_t(x), 4);
        return v;
    }
    }
}

// The value must come from PixelAt on a bitmap of the same type: a bit, a palette index or four
// raw bytes. In a mono row a zero has to clear its bit, because Mirror writes over old pixels.
inline void PutPixel(CDIBitmap& b, uint8_t* row, int32_t x, uint32_t v) {
    switch (b.iType) {
    case kDIBMono:
        if (v)
            row[x >> 3] |= kGeoBit[x & 7];
        else
            row[x >> 3] &= uint8_t(~kGeoBit[x & 7]);
        break;
    case kDIBIndexed: row[x] = uint8_t(v); break;
    default: std::memcpy(row + 4 * int64_t(x), &v, 4); break;
    }
}

// turn: 1 a quarter clockwise, 2 a half, 3 a quarter counter-clockwise.
bool Turn(CDIBitmap& b, int turn) {
    if (!b.pPixels || b.iType > kDIBDirect) return false;
    int32_t W = b.iWidth, H = b.iHeight;
    CDIBitmap work;
    bool quarter = turn != 2;
    // Quarter turns swap width and height.
    if (!work.Create(quarter ? H : W, quarter ? W : H, b.iType)) return false;
    work.Clear();
    for (int32_t y = 0; y < H; ++y) {
        if (turn == 2) {
            const uint8_t* src = b.GetRow(H - 1 - y);
            uint8_t* dst = work.GetRow(y);
            for (int32_t x = 0; x < W; ++x) PutPixel(work, dst, x, PixelAt(b, src, W - 1 - x));
        } else {
            const uint8_t* src = b.GetRow(y);
            for (int32_t x = 0; x < W; ++x) {
                uint32_t v = PixelAt(b, src, x);
                // In an image 3 wide and 2 high, the top left pixel goes to row 0, column 1
                // clockwise, the top right corner, and to row 2, column 0 the other way, the
                // bottom left corner.
                if (turn == 1)
                    PutPixel(work, work.GetRow(x), H - 1 - y, v);
                else
                    PutPixel(work, work.GetRow(W - 1 - x), y, v);
            }
        }
        if (b.ProgressStop(uint64_t(y))) return false;
    }
    // Until this point the source is only read, so a stopped turn leaves its pixels as they were.
    b.TakePixels(work);
    b.ResetReadCursor();
    return true;
}

}  // namespace

bool CDIBitmap::Rotate90() { return Turn(*this, 1); }
bool CDIBitmap::Rotate180() { return Turn(*this, 2); }
bool CDIBitmap::Rotate270() { return Turn(*this, 3); }
bool CDIBitmap::RotateBy(int32_t) { return true; }

bool CDIBitmap::Flip() {
    if (!pPixels) return false;
    uint8_t* scratch = static_cast<uint8_t*>(ZPNewPtr(uint64_t(iRowBytes)));
    if (!scratch) return false;
    bool done = true;
    // With an odd height the middle row stays put: of 5 rows, 0 and 4 then 1 and 3 are swapped.
    // Whole rows are copied, so the pixel type does not matter.
    for (int32_t y = 0; y < iHeight / 2; ++y) {
        uint8_t* a = GetRow(y);
        uint8_t* b = GetRow(iHeight - 1 - y);
        std::memcpy(scratch, a, size_t(iRowBytes));
        std::memcpy(a, b, size_t(iRowBytes));
        std::memcpy(b, scratch, size_t(iRowBytes));
        if (ProgressStop(uint64_t(y))) {
            done = false;
            // Leaving the loop rather than the method lets the scratch row be freed; rows already
            // swapped stay swapped.
            break;
        }
    }
    ResetReadCursor();
    ZPDisposePtr(scratch);
    return done;
}

bool CDIBitmap::Mirror() {
    if (!pPixels || iType > kDIBDirect) return false;
    for (int32_t y = 0; y < iHeight; ++y) {
        uint8_t* row = GetRow(y);
        for (int32_t x = 0; x < iWidth / 2; ++x) {
            // Both pixels are read before either is written, or the second would receive its own
            // value back.
            uint32_t a = PixelAt(*this, row, x), b = PixelAt(*this, row, iWidth - 1 - x);
            PutPixel(*this, row, x, b);
            PutPixel(*this, row, iWidth - 1 - x, a);
        }
        if (ProgressStop(uint64_t(y))) return false;
    }
    ResetReadCursor();
    return true;
}

bool CDIBitmap::Overlay(int32_t x, int32_t y, CDIBitmap* overlay) {
    if (!overlay || overlay == this || !pPixels || iType == kDIBMono) return false;
    if (x < 0 || x >= iWidth || y < 0 || y >= iHeight) return false;
    // The overlay is converted too, so the caller's overlay object is changed. PaletteToDirect
    // accepts indexed pixels only, so a mono overlay fails here.
    if (!ConvertTo(kDIBDirect) || !overlay->ConvertTo(kDIBDirect)) return false;
    // An overlay without a transparent colour is painted whole.
    bool keyed = overlay->iTransparent != -1;
    // The start must lie inside the bitmap, and what sticks out is cut off: at x 90 in a width of
    // 100, a 20-pixel overlay shows its first 10 columns.
    for (int32_t j = 0; j < overlay->iHeight && y + j < iHeight; ++j) {
        const uint8_t* src = overlay->GetRow(j);
        for (int32_t i = 0; i < overlay->iWidth && x + i < iWidth; ++i) {
            const uint8_t* p = src + 4 * int64_t(i);  // blue, green, red, alpha
            if (keyed && p[2] == overlay->rgbTransparent[0] && p[1] == overlay->rgbTransparent[1] &&
                p[0] == overlay->rgbTransparent[2])
                continue;
            SetRGBA(x + i, y + j, p[2], p[1], p[0], 0);
        }
        if (ProgressStop(uint64_t(j))) return false;
    }
    // The result is indexed even if the bitmap came in as 32-bit, with its colours reduced by
    // Quantize.
    return ConvertTo(kDIBIndexed);
}
