// The image library's graphics services: pixel blocks, palettes, system colours and rectangles.
#include "image/gdi.h"
#include "src/win/gdi_internal.h"

#include "zp/zp_mem.h"

#include <cstring>
#include <new>

// Creates and frees the heap objects behind bitmap and palette handles, and answers colour, device
// and rectangle queries from fixed values or plain arithmetic. Bitmap creation checks the header,
// derives the row length, then has NewGdiBitmap obtain the zeroed pixel block and the object that
// owns it; DeleteObject releases both. The palette calls test the kind field before touching the
// entries, since bitmaps and palettes share one struct.
HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, uint32_t, void** bits, void*, uint32_t) {
    if (bits) *bits = nullptr;
    if (!info) return nullptr;
    const BITMAPINFOHEADER& h = info->bmiHeader;
    uint32_t depth = h.biBitCount;
    if (depth != 1 && depth != 4 && depth != 8 && depth != 16 && depth != 24 && depth != 32) return nullptr;
    if (h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT32_MIN) return nullptr;
    uint64_t rows = uint64_t(h.biHeight < 0 ? -int64_t(h.biHeight) : int64_t(h.biHeight));
    // Rows are padded to whole 32-bit words: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4
    // words, so 16 bytes. The 64-bit product keeps wide rows from overflowing.
    uint64_t stride = (uint64_t(h.biWidth) * depth + 31) / 32 * 4;
    tGdiObject* object = NewGdiBitmap(h.biWidth, rows, depth, stride, h.biHeight < 0);
    if (!object) return nullptr;
    if (depth <= 8) {
        // A biClrUsed of 0, or one not below the limit of the depth, means a full table: at 4
        // bits, 0 gives 16 entries and 10 gives 10. The caller's info must hold n entries after
        // its header.
        uint32_t n = h.biClrUsed && h.biClrUsed < (1u << depth) ? h.biClrUsed : 1u << depth;
        std::memcpy(object->colours, info->bmiColors, n * sizeof(RGBQUAD));
        object->colourCount = n;
    }
    if (bits) *bits = object->bits;
    return object;
}

tGdiObject* NewGdiBitmap(int32_t width, uint64_t rows, uint32_t depth, uint64_t stride, bool topDown) {
    uint64_t size = stride * rows;  // at most 2^31 x 32 / 8 x 2^31 < 2^64
    // The program's heap gives 16-byte aligned blocks.
    void* block = ZPCalloc(1, size);
    if (!block) return nullptr;
    tGdiObject* object = new (std::nothrow) tGdiObject{tGdiObject::kBitmap};
    if (!object) {
        // Nothing owns the block yet, so it must be given back before the failure is reported.
        ZPFree(block);
        return nullptr;
    }
    object->bits = block;
    object->size = size;
    object->width = width;
    object->height = int32_t(rows);
    object->depth = depth;
    object->stride = stride;
    object->topDown = topDown;
    return object;
}

bool DeleteObject(HGDIOBJ object) {
    // Stock objects are static rather than heap memory, so they must not reach delete. A context
    // keeps a plain pointer to its selected object; select another one before deleting it.
    if (!object || object->stock) return false;
    if (object->kind == tGdiObject::kBitmap) ZPFree(object->bits);
    delete object;
    return true;
}

uint64_t GetDIBSectionSize(HBITMAP bitmap) {
    return bitmap && bitmap->kind == tGdiObject::kBitmap ? bitmap->size : 0;
}

HPALETTE CreatePalette(const LOGPALETTE* palette) {
    // The upper limit is the size of the fixed entries array.
    if (!palette || palette->palNumEntries == 0 || palette->palNumEntries > 256) return nullptr;
    tGdiObject* object = new (std::nothrow) tGdiObject{tGdiObject::kPalette};
    if (!object) return nullptr;
    object->count = palette->palNumEntries;
    std::memcpy(object->entries, palette->palPalEntry, object->count * sizeof(PALETTEENTRY));
    return object;
}

uint32_t SetPaletteEntries(HPALETTE palette, uint32_t start, uint32_t count, const PALETTEENTRY* entries) {
    if (!palette || palette->kind != tGdiObject::kPalette || !entries || start >= palette->count) return 0;
    // start is below the palette's count by now, so the subtraction cannot wrap, while start +
    // count could. With 16 entries, start 10 and count 20 become a count of 6.
    if (count > palette->count - start) count = palette->count - start;
    std::memcpy(palette->entries + start, entries, count * sizeof(PALETTEENTRY));
    return count;
}

uint32_t GetPaletteEntries(HPALETTE palette, uint32_t start, uint32_t count, PALETTEENTRY* entries) {
    if (!palette || palette->kind != tGdiObject::kPalette || !entries || start >= palette->count) return 0;
    if (count > palette->count - start) count = palette->count - start;
    std::memcpy(entries, palette->entries + start, count * sizeof(PALETTEENTRY));
    return count;
}

uint32_t GetNearestPaletteIndex(HPALETTE palette, COLORREF colour) {
    if (!palette || palette->kind != tGdiObject::kPalette) return 0xFFFFFFFFu;
    uint32_t best = 0;
    int32_t bestDistance = INT32_MAX;
    for (uint32_t i = 0; i < palette->count; ++i) {
        int32_t dr = int32_t(palette->entries[i].peRed) - GetRValue(colour);
        int32_t dg = int32_t(palette->entries[i].peGreen) - GetGValue(colour);
        int32_t db = int32_t(palette->entries[i].peBlue) - GetBValue(colour);
        int32_t d = dr * dr + dg * dg + db * db;
        // The strict comparison lets the lowest index win a tie. The largest distance, 3 x 255 x
        // 255 = 195075, fits easily in 32 bits.
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return best;
}

int32_t GetDeviceCaps(HDC, int32_t index) {
    switch (index) {
    case BITSPIXEL: return 32;
    case PLANES: return 1;
    case NUMCOLORS: return -1;
    case RASTERCAPS: return 0;  // no RC_PALETTE
    case SIZEPALETTE: return 0;
    default: return 0;
    }
}

COLORREF GetNearestColor(HDC, COLORREF colour) { return colour & 0x00FFFFFFu; }

COLORREF GetSysColor(int32_t index) {
    // The default scheme: scroll bar, desktop, active and inactive captions, menu, window, frame,
    // menu text, window text, caption text, active and inactive borders, application workspace,
    // selection, selection text, button face, button shadow, grey text, button text, inactive
    // caption text, button highlight, 3-D dark shadow and light, tooltip text and background,
    // (unused), hot light, gradient captions, menu highlight and bar.
    static const COLORREF kColours[31] = {
        RGB(200, 200, 200), RGB(0, 0, 0),       RGB(153, 180, 209), RGB(191, 205, 219), RGB(240, 240, 240),
        RGB(255, 255, 255), RGB(100, 100, 100), RGB(0, 0, 0),       RGB(0, 0, 0),       RGB(0, 0, 0),
        RGB(180, 180, 180), RGB(244, 247, 252), RGB(171, 171, 171), RGB(0, 120, 215),   RGB(255, 255, 255),
        RGB(240, 240, 240), RGB(160, 160, 160), RGB(109, 109, 109), RGB(0, 0, 0),       RGB(0, 0, 0),
        RGB(255, 255, 255), RGB(105, 105, 105), RGB(227, 227, 227), RGB(0, 0, 0),       RGB(255, 255, 225),
        RGB(0, 0, 0),       RGB(0, 102, 204),   RGB(185, 209, 234), RGB(215, 228, 242), RGB(0, 120, 215),
        RGB(240, 240, 240)};
    if (index < 0 || index >= 31) return 0;
    return kColours[index];
}

bool SetRect(RECT* rect, int32_t left, int32_t top, int32_t right, int32_t bottom) {
    if (!rect) return false;
    *rect = RECT{left, top, right, bottom};
    return true;
}

bool IntersectRect(RECT* out, const RECT* a, const RECT* b) {
    if (!out || !a || !b) return false;
    // The result is built apart from the output, so out may point to the same rectangle as a or b.
    RECT r{a->left > b->left ? a->left : b->left, a->top > b->top ? a->top : b->top,
           a->right < b->right ? a->right : b->right, a->bottom < b->bottom ? a->bottom : b->bottom};
    // Rectangles that merely touch do not overlap: a right edge of 10 against a left edge of 10
    // gives r.left == r.right.
    if (r.left >= r.right || r.top >= r.bottom) {
        *out = RECT{0, 0, 0, 0};
        return false;
    }
    *out = r;
    return true;
}

// Computes a x b / c in 64 bits and rounds halves away from zero: 5 x 1 / 2 gives (5 + 1) / 2 = 3,
// and -5 x 1 / 2 gives -3.
int32_t MulDiv(int32_t a, int32_t b, int32_t c) {
    if (c == 0) return -1;
    int64_t n = int64_t(a) * b;
    int64_t d = c;
    if (d < 0) {
        n = -n;
        d = -d;
    }
    int64_t q = n >= 0 ? (n + d / 2) / d : (n - d / 2) / d;
    // The failure value -1 is also a valid quotient, so callers cannot tell the two apart by the
    // result alone.
    if (q > INT32_MAX || q < -int64_t(INT32_MAX)) return -1;
    return int32_t(q);
}
