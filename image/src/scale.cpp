// Point-sampling and box-average scaling of CDIBitmap, and the tone operations: one-bit dithering,
// grey images, level tables, premultiplied alpha and alpha from a transparent colour.
#include "image/cdibmp.h"
#include "image/palette.h"

#include <cstring>
#include <vector>

namespace {

// Masks for one-bit rows, where the leftmost pixel is the highest bit: x = 10 is byte 1, mask 32.
const uint8_t kScaleBit[8] = {128, 64, 32, 16, 8, 4, 2, 1};

// Positions outside the bitmap read as clear, so a box whose float borders run past the last row
// or column adds nothing there.
inline bool BitAt(const CDIBitmap& b, int32_t x, int32_t y) {
    if (x < 0 || y < 0 || x >= b.iWidth || y >= b.iHeight) return false;
    return (b.GetRow(y)[x >> 3] & kScaleBit[x & 7]) != 0;
}

// Has no bounds check and can only set bits, so the row must lie in the bitmap and start out
// cleared.
inline void SetBitAt(CDIBitmap& b, int32_t x, int32_t y) { b.GetRow(y)[x >> 3] |= kScaleBit[x & 7]; }

// Box borders over a source of n pixels for a box of count pixels: border[i] = (int)(i x step),
// the last limited to n. Every box keeps at least one source pixel, so a direction that enlarges
// while the other shrinks samples its nearest pixel instead of averaging nothing.
std::vector<int32_t> Borders(int32_t count, float step, int32_t n) {
    std::vector<int32_t> border(size_t(count) + 1);
    float f = 0;
    for (int32_t i = 0; i <= count; ++i, f += step) {
        int32_t v = int32_t(f);
        border[size_t(i)] = v > n ? n : v;
    }
    // The repeated float additions may end slightly below n, which would drop the last source
    // pixels, so the final border is forced. For n = 10 and four boxes the borders are 0, 2, 5, 7,
    // 10.
    border[size_t(count)] = n;
    return border;
}

inline int32_t Below(int32_t v, int32_t n) { return v >= n ? n - 1 : v < 0 ? 0 : v; }

}  // namespace

// Draws the scaled picture into a separate bitmap of the same type and takes over its pixels at
// the very end. A failed allocation or a stop through ProgressStop returns before that point. The
// method of scaling depends on the type and on whether the image shrinks.
bool CDIBitmap::Scale(int32_t width, int32_t height, bool keepAspect) {
    if (!pPixels || iType > kDIBDirect || width <= 0 || height <= 0) return false;
    int32_t W = iWidth, H = iHeight;
    CDIBitmap work;
    if (!work.Create(width, height, iType)) return false;
    int32_t x0 = 0, x1 = width, y0 = 0, y1 = height;
    work.Clear();
    // The picture is centred and the bars beside it stay as Clear left them. A 200x100 source in a
    // 100x100 target has A = 2 and B = 1, so ih = 50 and rows 25 to 74 are drawn.
    if (keepAspect) {
        double A = double(W) / H, B = double(width) / height;
        if (B > A) {
            int32_t iw = int32_t(A * height);
            if (iw < 1) iw = 1;
            x0 = (width - iw) / 2;
            x1 = x0 + iw;
        } else {
            int32_t ih = int32_t(width / A);
            if (ih < 1) ih = 1;
            y0 = (height - ih) / 2;
            y1 = y0 + ih;
        }
    }
    // Every path maps the box, from its own top-left corner, onto the whole source.
    int32_t bw = x1 - x0, bh = y1 - y0;
    float xstep = float(W) / float(bw), ystep = float(H) / float(bh);
    // Averaging works on the stored bytes, which is meaningful when they are grey levels. Indices
    // into a colour palette cannot be averaged, so those images are point-sampled below.
    if (iType == kDIBIndexed && bGrey && (xstep > 1 || ystep > 1)) {
        std::vector<int32_t> cols, rows;
        try {
            cols = Borders(bw, xstep, W);
            rows = Borders(bh, ystep, H);
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (int32_t j = 0; j < bh; ++j) {
            int32_t top = Below(rows[size_t(j)], H), count = rows[size_t(j) + 1] - top;
            // When this direction enlarges, neighbouring borders can be equal: two rows stretched
            // to four give 0, 0, 1, 1, 2, and the first box would be empty.
            if (count < 1) count = 1;
            uint8_t* out = work.GetRow(y0 + j);
            for (int32_t i = 0; i < bw; ++i) {
                int32_t left = Below(cols[size_t(i)], W), length = cols[size_t(i) + 1] - left;
                if (length < 1) length = 1;
                out[x0 + i] = AverageBlockAt(top, count, left, length);
            }
            if (ProgressStop(uint64_t(j))) return false;
        }
    } else if (iType != kDIBMono) {
        float sy = 0;
        for (int32_t j = 0; j < bh; ++j, sy += ystep) {
            // Below keeps the accumulated float position inside the source even if rounding
            // carries it to H.
            const uint8_t* src = GetRow(Below(int32_t(sy), H));
            uint8_t* out = work.GetRow(y0 + j);
            float sx = 0;
            if (iType == kDIBIndexed) {
                for (int32_t i = 0; i < bw; ++i, sx += xstep) out[x0 + i] = src[Below(int32_t(sx), W)];
            } else {
                for (int32_t i = 0; i < bw; ++i, sx += xstep)
                    std::memcpy(out + 4 * int64_t(x0 + i), src + 4 * int64_t(Below(int32_t(sx), W)), 4);
            }
            if (ProgressStop(uint64_t(j))) return false;
        }
    } else if (ystep >= 1) {
        // Box majority: the share of set bits in the source rectangle under each box pixel.
        float sy = 0, lastCall = 0;
        uint64_t calls = 0;
        for (int32_t j = 0; j < bh; ++j, sy += ystep) {
            int32_t top = int32_t(sy), bottom = int32_t(sy + ystep);
            float sx = 0;
            for (int32_t i = 0; i < bw; ++i, sx += xstep) {
                int32_t left = int32_t(sx), right = int32_t(sx + xstep);
                if (right <= left) right = left + 1;  // an enlarging row still sees its pixel
                int32_t set = 0;
                for (int32_t y = top; y < bottom; ++y)
                    for (int32_t x = left; x < right; ++x) set += BitAt(*this, x, y);
                double share = set;
                // The count is divided by the box's exact area, not by the whole pixels visited.
                // With both steps at 2, two set bits of four give 0.5, which is enough to set the
                // pixel. A horizontal step below 1 visits one column, so there is nothing to
                // divide by.
                if (xstep >= 1) share /= xstep;
                share /= ystep;
                if (share >= 0.5) SetBitAt(work, x0 + i, y0 + j);
            }
            // The test is strict, so progress is checked about every second row, and calls counts
            // the checks, not the rows.
            if (sy - lastCall > ystep) {
                lastCall = sy;
                if (ProgressStop(calls++)) return false;
            }
        }
    } else {
        for (int32_t j = 0; j < bh; ++j) {
            int32_t sy = Below(int32_t(float(j) * ystep), H);
            for (int32_t i = 0; i < bw; ++i)
                if (BitAt(*this, Below(int32_t(float(i) * xstep), W), sy)) SetBitAt(work, x0 + i, y0 + j);
            if (ProgressStop(uint64_t(j))) return false;
        }
    }
    TakePixels(work);
    ResetReadCursor();
    return true;
}

// Weighted brightness of a palette entry: pure red gives 76.245. An index without an entry gets a
// middle level of 125.
double GreyLevel(const CDIBitmap* b, int32_t index) {
    if (!b || index < 0 || index >= b->iNumColors || index > 255) return 125;
    return 0.299 * b->aPalette[index][0] + 0.587 * b->aPalette[index][1] + 0.114 * b->aPalette[index][2];
}

// The dithering treats each pixel byte as a brightness. Colour indices are therefore first
// replaced by their grey levels and the palette by a grey one; with bGrey set, the bytes are taken
// as levels already.
bool CDIBitmap::ToMono() {
    if (iType != kDIBIndexed || !pPixels) return false;
    if (!bGrey) {
        uint8_t level[256];
        for (int32_t i = 0; i < 256; ++i) level[i] = uint8_t(GreyLevel(this, i));
        for (int32_t y = 0; y < iHeight; ++y) {
            uint8_t* row = GetRow(y);
            for (int32_t x = 0; x < iWidth; ++x) row[x] = level[row[x]];
        }
        SetGreyPalette(this, 8);
        bGrey = 1;
    }
    return DitherToMono();
}

// Floyd-Steinberg dithering: each pixel becomes 0 or 255 and its error is spread over neighbours
// not yet visited. The errors are stored in the bitmap's own rows, so a stop leaves those rows
// partly dithered.
bool CDIBitmap::DitherToMono() {
    if (iType != kDIBIndexed || !pPixels) return false;
    CDIBitmap work;
    if (!work.Create(iWidth, iHeight, kDIBMono)) return false;
    work.Clear();
    // Clamps, since a byte would otherwise wrap round and turn a bright pixel dark.
    auto add = [](uint8_t& p, int32_t e) {
        int32_t v = p + e;
        p = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
    };
    for (int32_t y = 0; y < iHeight; ++y) {
        uint8_t* row = GetRow(y);
        uint8_t* below = y + 1 < iHeight ? GetRow(y + 1) : nullptr;
        for (int32_t x = 0; x < iWidth; ++x) {
            int32_t old = row[x], now = old > 150 ? 255 : 0;
            row[x] = uint8_t(now);
            // A level of 100 becomes 0 with e = 100, which adds 43 to the right, 18 below left, 31
            // below and 6 below right. Integer division loses the remaining 2.
            int32_t e = old - now;
            if (x + 1 < iWidth) {
                add(row[x + 1], e * 7 / 16);
                if (below) add(below[x + 1], e / 16);
            }
            if (below) {
                if (x > 0) add(below[x - 1], e * 3 / 16);
                add(below[x], e * 5 / 16);
            }
        }
        if (ProgressStop(uint64_t(y))) return false;
    }
    for (int32_t y = 0; y < iHeight; ++y) {
        const uint8_t* row = GetRow(y);
        // All pixels are 0 or 255 by now, so a set bit means white.
        for (int32_t x = 0; x < iWidth; ++x)
            if (row[x] > 150) SetBitAt(work, x, y);
        if (ProgressStop(uint64_t(y))) return false;
    }
    SetGreyPalette(this, 1);
    ResetReadCursor();
    TakePixels(work);
    return true;
}

// Multiplies each colour by its alpha and truncates: 200 at alpha 128 becomes 100, while alpha 255
// changes nothing. Nothing records that it ran, so a second call darkens the colours again.
void CDIBitmap::PremultiplyAlpha() {
    if (iType != kDIBDirect || !pPixels) return;
    for (int32_t y = 0; y < iHeight; ++y) {
        uint8_t* p = GetRow(y);
        for (int32_t x = 0; x < iWidth; ++x, p += 4)
            for (int k = 0; k < 3; ++k) p[k] = uint8_t(int32_t(p[k] * p[3] / 255.0));
    }
}

int32_t CDIBitmap::ScaleLevels(float red, float green, float blue, float alpha) {
    uint8_t tables[4][256];
    const float factors[4] = {red, green, blue, alpha};
    for (int k = 0; k < 4; ++k)
        for (int32_t i = 0; i < 256; ++i) {
            float v = factors[k] * float(i);
            // Clamped before the cast, because converting a float outside the byte's range is
            // undefined. A factor of 1.5 turns 101 into 151 and 200 into 255.
            tables[k][i] = v >= 255 ? 255 : v <= 0 ? 0 : uint8_t(int32_t(v));
        }
    return ApplyLevelTables(tables[0], tables[1], tables[2], tables[3]);
}

// Each table needs 256 entries, as any byte value may index it. Indexed images change in the
// palette alone, without using the alpha table. Returns the number of colours or rows, or 0 if
// nothing was done.
int32_t CDIBitmap::ApplyLevelTables(const uint8_t* red, const uint8_t* green, const uint8_t* blue,
                                    const uint8_t* alpha) {
    if (!red || !green || !blue || !alpha) return 0;
    if (iType == kDIBIndexed) {
        for (int32_t i = 0; i < iNumColors && i < 256; ++i) {
            aPalette[i][0] = red[aPalette[i][0]];
            aPalette[i][1] = green[aPalette[i][1]];
            aPalette[i][2] = blue[aPalette[i][2]];
        }
        return iNumColors;
    }
    if (iType != kDIBDirect || !pPixels) return 0;
    for (int32_t y = 0; y < iHeight; ++y) {
        uint8_t* p = GetRow(y);
        for (int32_t x = 0; x < iWidth; ++x, p += 4) {
            // Pixels are stored blue first, while palette entries are red first.
            p[0] = blue[p[0]];
            p[1] = green[p[1]];
            p[2] = red[p[2]];
            p[3] = alpha[p[3]];
        }
    }
    return iHeight;
}

// Takes the plain mean of the three channels, unlike GreyLevel: pure red becomes 85 here. Alpha is
// left as it is.
bool CDIBitmap::MakeGrey() {
    if (iType == kDIBIndexed) {
        for (int32_t i = 0; i < iNumColors && i < 256; ++i) {
            uint8_t m = uint8_t((aPalette[i][0] + aPalette[i][1] + aPalette[i][2]) / 3);
            aPalette[i][0] = aPalette[i][1] = aPalette[i][2] = m;
        }
    } else if (iType == kDIBDirect && pPixels) {
        for (int32_t y = 0; y < iHeight; ++y) {
            uint8_t* p = GetRow(y);
            for (int32_t x = 0; x < iWidth; ++x, p += 4) p[0] = p[1] = p[2] = uint8_t((p[0] + p[1] + p[2]) / 3);
        }
    }
    bGrey = 1;
    return true;
}

// Pixels that match the transparent colour exactly get alpha 0, the others 255. An image that
// already has alpha bits is refused, so a second call cannot overwrite the first result.
bool CDIBitmap::MakeAlpha() {
    if (iType != kDIBDirect || iAlphaBits != 0 || !pPixels) return false;
    for (int32_t y = 0; y < iHeight; ++y) {
        uint8_t* p = GetRow(y);
        for (int32_t x = 0; x < iWidth; ++x, p += 4)
            p[3] = p[2] == rgbTransparent[0] && p[1] == rgbTransparent[1] && p[0] == rgbTransparent[2] ? 0 : 255;
    }
    iAlphaBits = 8;
    iTransparent = -1;
    return true;
}
