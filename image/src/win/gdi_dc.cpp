// Device contexts of the graphics layer: memory contexts that draw into the bitmap selected into
// them, nearest-pixel stretching of device-independent rows, fills and bitmap read-back.
#include "image/gdi.h"
#include "src/win/gdi_internal.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// The one-bit 1 x 1 bitmap every fresh context starts with.
tGdiObject* StockBitmap() {
    // One static object and pixel serve every context, so a dot drawn into one fresh context is
    // seen by the others. The object is built once, on the first call; colour 0 stays black from
    // its default and colour 1 is set to white.
    static uint8_t pixel[4];
    static tGdiObject stock = [] {
        tGdiObject o{tGdiObject::kBitmap};
        o.stock = true;
        o.bits = pixel;
        o.size = sizeof pixel;
        o.width = o.height = 1;
        o.depth = 1;
        o.stride = 2;
        o.colourCount = 2;
        o.colours[1] = RGBQUAD{255, 255, 255, 0};
        return o;
    }();
    return &stock;
}

bool IsBitmap(const tGdiObject* o) { return o && o->kind == tGdiObject::kBitmap; }

// Returns the index of the closest table entry by squared distance, the lowest one on a tie. bgr
// holds blue in its low byte, that is 0x00RRGGBB. A count of 0 yields index 0.
uint32_t Nearest(const RGBQUAD* table, uint32_t count, uint32_t bgr) {
    uint32_t best = 0;
    int32_t bestDistance = INT32_MAX;
    for (uint32_t i = 0; i < count; ++i) {
        int32_t db = int32_t(table[i].rgbBlue) - int32_t(bgr & 0xFF);
        int32_t dg = int32_t(table[i].rgbGreen) - int32_t(bgr >> 8 & 0xFF);
        int32_t dr = int32_t(table[i].rgbRed) - int32_t(bgr >> 16 & 0xFF);
        int32_t d = db * db + dg * dg + dr * dr;
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
            if (d == 0) break;
        }
    }
    return best;
}

// A source DIB as StretchDIBits reads it: its rows and its colours as blue, green, red.
struct tSource {
    const uint8_t* bits;
    int32_t width;
    int32_t rows;
    bool topDown;
    uint32_t depth;
    uint64_t stride;
    uint32_t colours[256];  // 0x00RRGGBB of each index (black past the table)

    // Checks the header and fills the fields that Pixel and the row arithmetic of StretchDIBits
    // rely on; after false they must not be used. The length of data is not known here, so the
    // caller must supply rows x stride bytes.
    bool Init(const void* data, const BITMAPINFO* info, uint32_t usage, const tGdiDC* dc) {
        if (!data || !info) return false;
        const BITMAPINFOHEADER& h = info->bmiHeader;
        if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biCompression != BI_RGB) return false;
        depth = h.biBitCount;
        if (depth != 1 && depth != 4 && depth != 8 && depth != 16 && depth != 24 && depth != 32) return false;
        if (h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT32_MIN) return false;
        bits = static_cast<const uint8_t*>(data);
        width = h.biWidth;
        topDown = h.biHeight < 0;
        rows = topDown ? -h.biHeight : h.biHeight;
        stride = (uint64_t(width) * depth + 31) / 32 * 4;
        std::memset(colours, 0, sizeof colours);
        if (depth <= 8) {
            uint32_t n = 1u << depth;
            // biClrUsed can only shorten the table. Indexes past it keep the black set by the
            // memset, so Pixel may look up any value that the depth can hold.
            if (h.biClrUsed && h.biClrUsed < n) n = h.biClrUsed;
            // The colour table starts after biSize bytes, not after a fixed struct, so longer
            // headers work too.
            const uint8_t* table = reinterpret_cast<const uint8_t*>(info) + h.biSize;
            for (uint32_t i = 0; i < n; ++i) {
                if (usage == DIB_PAL_COLORS) {
                    // 16-bit indexes into the selected palette; without one, black.
                    uint16_t index;
                    // Copied bytewise because the table address need not be aligned for a 16-bit
                    // read.
                    std::memcpy(&index, table + 2 * i, 2);
                    const tGdiObject* p = dc ? dc->palette : nullptr;
                    if (p && index < p->count)
                        colours[i] = uint32_t(p->entries[index].peRed) << 16 | uint32_t(p->entries[index].peGreen) << 8 |
                                     p->entries[index].peBlue;
                } else {
                    const uint8_t* q = table + 4 * i;  // blue, green, red, 0
                    colours[i] = uint32_t(q[2]) << 16 | uint32_t(q[1]) << 8 | q[0];
                }
            }
        }
        return true;
    }

    // The colour 0x00RRGGBB of pixel x of memory row m.
    uint32_t Pixel(const uint8_t* row, int32_t x) const {
        switch (depth) {
        // The leftmost pixel is the highest bit: x = 10 reads byte 1 and shifts by 7 - 2 = 5.
        case 1: return colours[row[x >> 3] >> (7 - (x & 7)) & 1];
        // An even x sits in the high half of the byte, an odd x in the low half.
        case 4: return colours[row[x >> 1] >> (x & 1 ? 0 : 4) & 15];
        case 8: return colours[row[x]];
        case 16: {
            uint32_t v = uint32_t(row[2 * x]) | uint32_t(row[2 * x + 1]) << 8;
            uint32_t r = v >> 10 & 31, g = v >> 5 & 31, b = v & 31;
            // Each 5-bit channel is widened by repeating its top bits, so that the full range is
            // reached: 31 becomes 248 | 7 = 255, and 16 becomes 128 | 4 = 132.
            return (r << 3 | r >> 2) << 16 | (g << 3 | g >> 2) << 8 | (b << 3 | b >> 2);
        }
        case 24: return uint32_t(row[3 * x + 2]) << 16 | uint32_t(row[3 * x + 1]) << 8 | row[3 * x];
        default: return uint32_t(row[4 * x + 2]) << 16 | uint32_t(row[4 * x + 1]) << 8 | row[4 * x];
        }
    }
};

// The nearest source position of destination offset d of a span of dn mapped onto sn.
inline int64_t NearestOffset(int64_t d, int64_t dn, int64_t sn) {
    // Maps the centre of the destination pixel, (d + 1/2) x sn / dn, rounded down. Shrinking 4 to
    // 2 picks offsets 1 and 3; stretching 2 to 4 picks 0, 0, 1, 1. Equal spans give d itself,
    // which SetDIBitsToDevice depends on for an unscaled copy.
    return int64_t((__int128(2 * d + 1) * sn) / (2 * __int128(dn)));  // both spans may reach 2^31
}

}  // namespace

// Does no clipping: callers pass an x within the bitmap's width and a row from GdiBitmapRow. rgb
// is 0x00RRGGBB, as tSource::Pixel returns it.
void GdiPutPixel(const tGdiObject* b, uint8_t* row, int32_t x, uint32_t rgb) {
    uint8_t red = uint8_t(rgb >> 16), green = uint8_t(rgb >> 8), blue = uint8_t(rgb);
    switch (b->depth) {
    case 32:
        row[4 * x] = blue, row[4 * x + 1] = green, row[4 * x + 2] = red, row[4 * x + 3] = 0;
        break;
    case 24: row[3 * x] = blue, row[3 * x + 1] = green, row[3 * x + 2] = red; break;
    case 16: {
        // Packs 5 bits per channel with the top bit clear, the layout that Pixel reads back: 255,
        // 0, 0 becomes 31 << 10 = 0x7C00, stored low byte first.
        uint32_t v = uint32_t(red >> 3) << 10 | uint32_t(green >> 3) << 5 | blue >> 3;
        row[2 * x] = uint8_t(v), row[2 * x + 1] = uint8_t(v >> 8);
        break;
    }
    // Without a colour table the count is raised to 1, so the search sees only entry 0 and index 0
    // is written.
    case 8: row[x] = uint8_t(Nearest(b->colours, b->colourCount ? b->colourCount : 1, rgb)); break;
    case 4: {
        uint8_t v = uint8_t(Nearest(b->colours, b->colourCount ? b->colourCount : 1, rgb));
        uint8_t& byte = row[x >> 1];
        // Two pixels share the byte, so the neighbour's half is masked out and kept.
        byte = x & 1 ? uint8_t((byte & 0xF0) | v) : uint8_t((byte & 0x0F) | v << 4);
        break;
    }
    default: {
        uint8_t v = uint8_t(Nearest(b->colours, b->colourCount ? b->colourCount : 1, rgb));
        uint8_t bit = uint8_t(0x80 >> (x & 7));
        row[x >> 3] = v ? uint8_t(row[x >> 3] | bit) : uint8_t(row[x >> 3] & ~bit);
        break;
    }
    }
}

// Gives a context without a palette and with the one-bit stock bitmap. Bitmaps made compatible
// with it are therefore one bit deep until a deeper one is selected.
HDC CreateCompatibleDC(HDC) { return new (std::nothrow) tGdiDC{StockBitmap()}; }

bool DeleteDC(HDC dc) {
    if (!dc) return false;
    delete dc;
    return true;
}

// Accepts bitmaps only; palettes go through SelectPalette. Refusing null keeps dc->bitmap valid,
// which the drawing calls rely on without a test. Ownership stays with the caller, who gets the
// previous bitmap back to restore it later.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
    if (!dc || !IsBitmap(object)) return nullptr;
    tGdiObject* previous = dc->bitmap;
    dc->bitmap = object;
    return previous;
}

HPALETTE SelectPalette(HDC dc, HPALETTE palette, bool) {
    // A null palette is allowed and deselects the current one. The return value is null both on
    // failure and when no palette was selected before.
    if (!dc || (palette && palette->kind != tGdiObject::kPalette)) return nullptr;
    HPALETTE previous = dc->palette;
    dc->palette = palette;
    return previous;
}

int32_t SetStretchBltMode(HDC dc, int32_t mode) {
    // 0 can mean failure because the accepted modes start at BLACKONWHITE, which is 1.
    if (!dc || mode < BLACKONWHITE || mode > HALFTONE) return 0;
    int32_t previous = dc->stretchMode;
    dc->stretchMode = mode;
    return previous;
}

int32_t StretchDIBits(HDC dc, int32_t xDest, int32_t yDest, int32_t destWidth, int32_t destHeight, int32_t xSrc,
                      int32_t ySrc, int32_t srcWidth, int32_t srcHeight, const void* bits, const BITMAPINFO* info,
                      uint32_t usage, uint32_t rop) {
    if (rop != SRCCOPY || destWidth <= 0 || destHeight <= 0 || srcWidth <= 0 || srcHeight <= 0) return 0;
    tSource src;
    // The source is checked before the null context is handled, so bad data reports 0 even where
    // nothing would be drawn.
    if (!src.Init(bits, info, usage, dc)) return 0;
    if (!dc) return srcHeight;  // the module's context shows nothing
    const tGdiObject* target = dc->bitmap;
    // Destination rows and columns that land on the target.
    int64_t x0 = xDest < 0 ? -int64_t(xDest) : 0, x1 = destWidth;
    // Clips in destination offsets, leaving the scale untouched. With xDest -3, width 10 and a
    // target 5 wide, x0 is 3 and x1 is 5 + 3 = 8, so offsets 3 to 7 land on columns 0 to 4.
    if (int64_t(xDest) + x1 > target->width) x1 = int64_t(target->width) - xDest;
    int64_t y0 = yDest < 0 ? -int64_t(yDest) : 0, y1 = destHeight;
    if (int64_t(yDest) + y1 > target->height) y1 = int64_t(target->height) - yDest;
    for (int64_t dy = y0; dy < y1; ++dy) {
        int64_t offset = NearestOffset(dy, destHeight, srcHeight);
        // A bottom-up DIB's source rectangle is counted from its bottom row, which is stored first.
        int64_t stored = src.topDown ? int64_t(ySrc) + offset : int64_t(ySrc) + srcHeight - 1 - offset;
        // Source positions outside the DIB are skipped, and the target pixels there keep their old
        // colour.
        if (stored < 0 || stored >= src.rows) continue;
        const uint8_t* row = src.bits + uint64_t(stored) * src.stride;
        uint8_t* out = GdiBitmapRow(target, int32_t(yDest + dy));
        for (int64_t dx = x0; dx < x1; ++dx) {
            int64_t sx = int64_t(xSrc) + NearestOffset(dx, destWidth, srcWidth);
            if (sx < 0 || sx >= src.width) continue;
            GdiPutPixel(target, out, int32_t(xDest + dx), src.Pixel(row, int32_t(sx)));
        }
    }
    return srcHeight;
}

int32_t SetDIBitsToDevice(HDC dc, int32_t xDest, int32_t yDest, uint32_t width, uint32_t height, int32_t xSrc,
                          int32_t ySrc, uint32_t startScan, uint32_t lines, const void* bits, const BITMAPINFO* info,
                          uint32_t usage) {
    // The unsigned sizes must fit in int32_t before the casts below; a larger one would turn
    // negative.
    if (startScan != 0 || width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX) return 0;
    int32_t drawn = StretchDIBits(dc, xDest, yDest, int32_t(width), int32_t(height), xSrc, ySrc, int32_t(width),
                                  int32_t(height), bits, info, usage, SRCCOPY);
    // height decides which rows are drawn; lines serves only as the reported count.
    return drawn ? int32_t(lines) : 0;
}

bool PatBlt(HDC dc, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t rop) {
    if (!dc || (rop != WHITENESS && rop != BLACKNESS) || width <= 0 || height <= 0) return false;
    const tGdiObject* target = dc->bitmap;
    uint32_t colour = rop == WHITENESS ? 0xFFFFFFu : 0;
    // The far edges are summed in 64 bits, as x + width may pass the 32-bit range. A rectangle
    // wholly outside leaves the loops empty and still returns true.
    int64_t left = x < 0 ? 0 : x, right = std::min<int64_t>(int64_t(x) + width, target->width);
    int64_t top = y < 0 ? 0 : y, bottom = std::min<int64_t>(int64_t(y) + height, target->height);
    for (int64_t j = top; j < bottom; ++j) {
        uint8_t* row = GdiBitmapRow(target, int32_t(j));
        for (int64_t i = left; i < right; ++i) GdiPutPixel(target, row, int32_t(i), colour);
    }
    return true;
}

HBITMAP CreateCompatibleBitmap(HDC dc, int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) return nullptr;
    uint32_t depth = dc ? dc->bitmap->depth : 32;
    // Caps the area at 2^31 pixels, which is at most 2^33 bytes at 32 bits each.
    if (uint64_t(width) * uint64_t(height) > (uint64_t(1) << 31)) return nullptr;
    // Rows are padded to 16 bits here, not to 32 as in a DIB: 1 pixel of 8 bits takes 2 bytes.
    // Code that walks the rows must use the stored stride.
    uint64_t stride = (uint64_t(width) * depth + 15) / 16 * 2;
    tGdiObject* b = NewGdiBitmap(width, uint64_t(height), depth, stride, true);
    if (!b) return nullptr;
    // dc cannot be null in this branch, since a null context gives a depth of 32.
    if (depth <= 8) {
        b->colourCount = dc->bitmap->colourCount;
        std::memcpy(b->colours, dc->bitmap->colours, sizeof b->colours);
    }
    return b;
}

int32_t GetObjectA(HGDIOBJ object, int32_t size, void* out) {
    if (!IsBitmap(object) || !out || size < int32_t(sizeof(BITMAP))) return 0;
    // bits is the bitmap's own block, not a copy; it stays valid only until the bitmap is deleted.
    BITMAP b{0, object->width, object->height, int32_t(object->stride), 1, uint16_t(object->depth), object->bits};
    std::memcpy(out, &b, sizeof b);
    return int32_t(sizeof b);
}

int32_t GetBitmapBits(HBITMAP bitmap, int32_t size, void* bits) {
    if (!IsBitmap(bitmap) || !bits || size <= 0) return 0;
    // Copies the raw block in storage order with the bitmap's own padding. A short buffer gets
    // only the first part, and n never exceeds size, so the cast back is lossless.
    uint64_t n = std::min<uint64_t>(uint64_t(size), bitmap->size);
    std::memcpy(bits, bitmap->bits, n);
    return int32_t(n);
}

// Converts rows to 8 or 32 bits as the caller's header asks, filling in biSizeImage and, for 8
// bits, the colour table. With null bits it stops after that and returns 1, so a caller can learn
// the size first.
int32_t GetDIBits(HDC, HBITMAP bitmap, uint32_t startScan, uint32_t lines, void* bits, BITMAPINFO* info,
                  uint32_t usage) {
    if (!IsBitmap(bitmap) || !info || usage != DIB_RGB_COLORS) return 0;
    BITMAPINFOHEADER& h = info->bmiHeader;
    uint32_t depth = h.biBitCount;
    if (depth != 8 && depth != 32) return 0;
    if (depth == 8 && bitmap->depth > 8) return 0;  // no reduction to 256 colours here
    uint64_t stride = (uint64_t(bitmap->width) * depth + 31) / 32 * 4;
    h.biSizeImage = uint32_t(std::min<uint64_t>(stride * uint64_t(bitmap->height), UINT32_MAX));
    if (depth == 8) {
        // All 256 entries are written whatever biClrUsed says, so the caller's info must have room
        // for them.
        std::memset(info->bmiColors, 0, 256 * sizeof(RGBQUAD));
        std::memcpy(info->bmiColors, bitmap->colours, bitmap->colourCount * sizeof(RGBQUAD));
    }
    if (!bits) return 1;
    if (startScan >= uint32_t(bitmap->height)) return 0;
    // startScan is below the height here, so this cannot wrap: a height of 10, startScan 8 and 5
    // lines leave 2.
    if (lines > uint32_t(bitmap->height) - startScan) lines = uint32_t(bitmap->height) - startScan;
    int64_t outRows = h.biHeight < 0 ? -int64_t(h.biHeight) : int64_t(h.biHeight);
    // The header must state the bitmap's exact width and enough rows to hold the last line, or the
    // writes below would leave the caller's buffer.
    if (h.biWidth != bitmap->width || outRows < int64_t(startScan) + lines) return 0;
    // Used only as a pixel decoder: Pixel needs just the depth and the colours, so the other
    // fields stay zero.
    tSource src{};
    src.depth = bitmap->depth;
    for (uint32_t i = 0; i < bitmap->colourCount; ++i)
        src.colours[i] = uint32_t(bitmap->colours[i].rgbRed) << 16 | uint32_t(bitmap->colours[i].rgbGreen) << 8 |
                         bitmap->colours[i].rgbBlue;
    for (uint32_t j = startScan; j < startScan + lines; ++j) {
        const uint8_t* in = GdiBitmapRow(bitmap, int32_t(j));
        // In a bottom-up output the top row is stored last: with 3 rows, j = 0 goes to row 2.
        int64_t outRow = h.biHeight < 0 ? int64_t(j) : outRows - 1 - int64_t(j);
        uint8_t* out = static_cast<uint8_t*>(bits) + uint64_t(outRow) * stride;
        for (int32_t x = 0; x < bitmap->width; ++x) {
            if (depth == 8) {
                // Indexes are copied unconverted, which is right because the bitmap's own table
                // was copied into info above.
                switch (bitmap->depth) {
                case 1: out[x] = in[x >> 3] >> (7 - (x & 7)) & 1; break;
                case 4: out[x] = in[x >> 1] >> (x & 1 ? 0 : 4) & 15; break;
                default: out[x] = in[x]; break;
                }
            } else {
                uint32_t rgb = src.Pixel(in, x);
                out[4 * x] = uint8_t(rgb), out[4 * x + 1] = uint8_t(rgb >> 8), out[4 * x + 2] = uint8_t(rgb >> 16);
                out[4 * x + 3] = 0;
            }
        }
    }
    return int32_t(lines);
}
