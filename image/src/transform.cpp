// Cropping and anti-aliased resampling of CDIBitmap.
#include "image/cdibmp.h"
#include "image/palette.h"
#include "zp/zp_traceback.h"

#include <cmath>
#include <cstring>
#include <vector>

// Copies a rectangle whose right and bottom edges are exclusive. It must lie wholly inside the
// source; it is refused, not clipped, and MakePreview relies on that. The two bitmaps must differ
// because dst is created anew before the source rows are read. With expand, a one-bit source
// becomes an 8-bit grey image.
bool CropBitmap(CDIBitmap* dst, const CDIBitmap* src, const RECT* rect, bool expand) {
    if (!dst || !src || !rect || dst == src || !src->pPixels) return false;
    if (rect->left < 0 || rect->top < 0 || rect->right > src->iWidth || rect->bottom > src->iHeight ||
        rect->left >= rect->right || rect->top >= rect->bottom)
        return false;
    int32_t w = rect->right - rect->left, h = rect->bottom - rect->top;
    bool widen = src->iType == kDIBMono && expand;
    uint32_t type = widen ? kDIBIndexed : src->iType;
    if (!dst->Create(w, h, type)) return false;
    if (widen) {
        SetGreyPalette(dst, 8);
    } else {
        // A copy of the same type keeps the source's palette, transparent index and alpha bits, so
        // the pixel bytes keep their meaning.
        for (int32_t i = 0; i < src->iNumColors && i < 256; ++i)
            dst->SetPaletteEntry(i, src->aPalette[i][0], src->aPalette[i][1], src->aPalette[i][2]);
        dst->iNumColors = src->iNumColors;
        dst->iTransparent = src->iTransparent;
        dst->iAlphaBits = src->iAlphaBits;
    }
    int32_t left = rect->left;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = src->GetRow(rect->top + y);
        uint8_t* d = dst->GetRow(y);
        switch (src->iType) {
        case kDIBIndexed: std::memcpy(d, s + left, size_t(w)); break;
        case kDIBDirect: std::memcpy(d, s + 4 * int64_t(left), 4 * size_t(w)); break;
        default:
            if (widen) {
                for (int32_t x = 0; x < w; ++x) d[x] = (s[(left + x) >> 3] & (0x80 >> ((left + x) & 7))) ? 254 : 0;
            } else {
                // Each output byte is joined from two source bytes when the left edge is not on a
                // byte boundary. For left = 3 and w = 10, shift is 3 and d[0] takes the low five
                // bits of s[0] and the top three of s[1].
                int32_t shift = left & 7;
                int32_t first = left >> 3, last = (rect->right - 1) >> 3;
                int32_t bytes = (w + 7) / 8;
                for (int32_t j = 0; j < bytes; ++j) {
                    int32_t k = first + j;
                    uint8_t v = uint8_t(s[k] << shift);
                    // The check against last keeps the read within the bytes the rectangle
                    // touches.
                    if (shift && k + 1 <= last) v |= uint8_t(s[k + 1] >> (8 - shift));
                    d[j] = v;
                }
                // Bits past the rectangle's right edge are cleared.
                if (w & 7) d[bytes - 1] &= uint8_t(0xFF << (8 - (w & 7)));
            }
            break;
        }
        // After a stop dst is only partly filled, so its content must not be used when the result
        // is false.
        if (src->ProgressStop(uint64_t(y))) return false;
    }
    if (src->iType == kDIBIndexed) dst->bGrey = src->bGrey;
    if (widen) dst->bGrey = 1;
    dst->ResetReadCursor();
    return true;
}

double Sinc(double x) {
    // The filter's own value of pi, kept so that resampled images stay as they always were.
    x *= 3.141592;
    // The limit at zero, where the division below would be 0/0.
    if (x == 0.0) return 1.0;
    return std::sin(x) / x;
}

// The Lanczos window of radius 3: 1 at the centre, practically 0 at the other whole numbers and
// exactly 0 from 3 on. It is negative in places, so weighted sums can leave the range 0 to 255.
double Lanczos3(double x) {
    if (x < 0) x = -x;
    return x < 3.0 ? Sinc(x) * Sinc(x / 3.0) : 0.0;
}

namespace {

// One source pixel's share in a destination pixel. The index may lie beyond the source, so users
// must check it before reading.
struct tContribution {
    int32_t index;
    double weight;
};

// One list of source positions and weights per destination position.
bool BuildLists(std::vector<std::vector<tContribution>>& lists, int32_t destination, int32_t source) {
    double scale = double(destination) / source;
    bool shrinking = scale < 1.0;
    double width = shrinking ? 3.0 / scale : 3.0;
    double fscale = shrinking ? 1.0 / scale : 1.0;
    lists.assign(size_t(destination), {});
    for (int32_t i = 0; i < destination; ++i) {
        // The centre of destination pixel i in source coordinates, pixel centres aligned: mapping
        // i / scale instead would shift the picture left and cut its right edge short.
        double center = (i + 0.5) / scale - 0.5;
        int64_t left = int64_t(std::ceil(center - width)), right = int64_t(std::floor(center + width));
        std::vector<tContribution>& list = lists[size_t(i)];
        list.reserve(size_t(right - left + 1));
        for (int64_t j = left; j <= right; ++j) {
            double weight = shrinking ? Lanczos3((center - double(j)) / fscale) / fscale : Lanczos3(center - double(j));
            // Positions past an edge are folded back: -1 reads pixel 1, and with 200 pixels
            // position 200 reads 199. In a source narrower than the filter the result may still
            // fall outside; negative ones become 0, and those too high are skipped by the sum
            // below and by Resample.
            int64_t index = j < 0 ? -j : j >= source ? 2 * int64_t(source) - j - 1 : j;
            if (index < 0) index = 0;
            list.push_back(tContribution{index > INT32_MAX ? INT32_MAX : int32_t(index), weight});
        }
        // The weights that reach the source add up to 1, so that a flat area keeps its level, at
        // the edges (where mirrored positions fall outside a narrow source) as in the middle.
        double sum = 0;
        for (const tContribution& c : list)
            if (c.index >= 0 && c.index < source) sum += c.weight;
        // Guards the division against a sum of practically zero.
        if (std::fabs(sum) > 1e-12)
            for (tContribution& c : list) c.weight /= sum;
    }
    return true;
}

// Rounded, not truncated: a sum of 8.9999999 for a level of 9 stays 9.
inline uint8_t Limit(double v) { return v <= 0 ? 0 : v >= 254.5 ? 255 : uint8_t(v + 0.5); }

}  // namespace

// Filters in two passes, first along the rows into work, then down the columns into dst, which
// costs far less than one two-dimensional filter. The caller must have created dst as a 32-bit
// bitmap, since its size sets the scale. A return of false may leave dst partly written.
bool CDIBitmap::Resample(CDIBitmap* dst) const {
    if (!dst || iType != kDIBDirect || !pPixels || !dst->pPixels || dst->iType != kDIBDirect) return false;
    int32_t w = dst->iWidth, h = dst->iHeight;
    if (w > 9000 || h > 9000) {
        ZPTraceback();
        return false;
    }
    CDIBitmap work;
    // Has the new width but still the old height: 400x300 to 100x50 goes through 100x300.
    if (!work.Create(w, iHeight, kDIBDirect)) return false;
    uint64_t total = 0, running = 0;
    auto progress = [&](uint64_t units) {
        if (!pfnProgress) return false;
        running += units;
        // Units are weighted pixels. They add up until 100 progress steps are reached, so the
        // callback is not run for each row; a non-zero answer from it stops the work.
        if (running < 100 * iProgressStep) return false;
        running = 0;
        return pfnProgress(pProgressData) != 0;
    };
    std::vector<std::vector<tContribution>> lists;
    try {
        BuildLists(lists, w, iWidth);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The cost of one row, as every row uses the same lists.
    for (const auto& l : lists) total += l.size();
    if (progress(total)) return false;
    for (int32_t k = 0; k < iHeight; ++k) {
        const uint8_t* row = GetRow(k);
        uint8_t* out = work.GetRow(k);
        for (int32_t i = 0; i < w; ++i) {
            double r = 0, g = 0, b = 0, a = 0;
            for (const tContribution& c : lists[size_t(i)]) {
                if (c.index < 0 || c.index >= iWidth) continue;
                const uint8_t* p = row + 4 * int64_t(c.index);
                b += c.weight * p[0];
                g += c.weight * p[1];
                r += c.weight * p[2];
                a += c.weight * p[3];
            }
            uint8_t* q = out + 4 * int64_t(i);
            q[0] = Limit(b), q[1] = Limit(g), q[2] = Limit(r), q[3] = Limit(a);
        }
        if (progress(total)) return false;
    }
    total = 0;
    try {
        // The lists now hold row numbers of work, which still has the source's height.
        BuildLists(lists, h, iHeight);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (const auto& l : lists) total += l.size();
    if (progress(total)) return false;
    // This pass goes column by column, so progress is reported once for each column.
    for (int32_t k = 0; k < w; ++k) {
        for (int32_t i = 0; i < h; ++i) {
            double r = 0, g = 0, b = 0, a = 0;
            for (const tContribution& c : lists[size_t(i)]) {
                if (c.index < 0 || c.index >= iHeight) continue;
                const uint8_t* p = work.GetRow(c.index) + 4 * int64_t(k);
                b += c.weight * p[0];
                g += c.weight * p[1];
                r += c.weight * p[2];
                a += c.weight * p[3];
            }
            uint8_t* q = dst->GetRow(i) + 4 * int64_t(k);
            q[0] = Limit(b), q[1] = Limit(g), q[2] = Limit(r), q[3] = Limit(a);
        }
        if (progress(total)) return false;
    }
    return true;
}
