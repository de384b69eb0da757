// Bitmaps drawn onto device contexts and read back from the graphics layer, and text rendered
// into images.
#include "image/draw.h"

#include "image/imagelib.h"
#include "image/palette.h"
#include "zp/zp_mem.h"

#include <cstring>
#include <memory>

namespace {

// Draws bitmaps through GDI, reads an HBITMAP back into a CDIBitmap and paints text into images.
// The drawing functions build a temporary BITMAPINFO, which this deleter returns to ZPDisposePtr,
// and pass it to GDI with the bitmap's own pixels. Text takes a longer path: MeasureText finds its
// size, RenderText draws it into a one-bit bitmap and copies the bits out, and OverlayText turns
// them into a two-colour image for CDIBitmap::Overlay.
struct InfoDeleter {
    void operator()(BITMAPINFO* info) const { ZPDisposePtr(info); }
};
using InfoPtr = std::unique_ptr<BITMAPINFO, InfoDeleter>;

// A memory context freed with the scope.
struct MemoryDC {
    MemoryDC() : dc(CreateCompatibleDC(nullptr)) {}
    ~MemoryDC() {
        if (dc) DeleteDC(dc);
    }
    // A copy would delete the same device context a second time.
    MemoryDC(const MemoryDC&) = delete;
    MemoryDC& operator=(const MemoryDC&) = delete;
    HDC dc;
};

}  // namespace

HDC GetModuleDC() { return nullptr; }

bool DrawBitmapAt(HDC dc, int32_t x, int32_t y, const CDIBitmap* bitmap) {
    if (!bitmap || !bitmap->pPixels) return false;
    InfoPtr info(bitmap->MakeBitmapInfo());
    if (!info) return false;
    SetDIBitsToDevice(dc, x, y, uint32_t(bitmap->iWidth), uint32_t(bitmap->iHeight), 0, 0, 0,
                      uint32_t(bitmap->iHeight), bitmap->pPixels, info.get(), DIB_RGB_COLORS);
    return true;
}

bool DrawBitmapOnModuleDC(int32_t x, int32_t y, const CDIBitmap* bitmap) {
    return DrawBitmapAt(GetModuleDC(), x, y, bitmap);
}

bool StretchDrawBitmapOn(HDC dc, const RECT* dstRect, const CDIBitmap* bitmap, const RECT* srcRect) {
    if (!dstRect || !bitmap || !bitmap->pPixels) return false;
    InfoPtr info(bitmap->MakeBitmapInfo());
    if (!info) return false;
    RECT whole{0, 0, bitmap->iWidth, bitmap->iHeight};
    // Without a source rectangle the entire bitmap is used.
    const RECT& src = srcRect ? *srcRect : whole;
    // This mode drops surplus rows and columns instead of combining them, so shrinking does not
    // mix colours. The call returns 0 on failure, in which case there is no earlier mode to
    // restore.
    int32_t previous = SetStretchBltMode(dc, COLORONCOLOR);
    StretchDIBits(dc, dstRect->left, dstRect->top, dstRect->right - dstRect->left, dstRect->bottom - dstRect->top,
                  src.left, src.top, src.right - src.left, src.bottom - src.top, bitmap->pPixels, info.get(),
                  DIB_RGB_COLORS, SRCCOPY);
    if (previous) SetStretchBltMode(dc, previous);
    return true;
}

bool StretchDrawBitmap(const RECT* dstRect, const CDIBitmap* bitmap, const RECT* srcRect) {
    return StretchDrawBitmapOn(GetModuleDC(), dstRect, bitmap, srcRect);
}

bool CDIBitmap::StretchDraw(const RECT* dstRect, const RECT* srcRect) const {
    return StretchDrawBitmapOn(GetModuleDC(), dstRect, this, srcRect);
}

bool DrawFitted(const RECT* dstRect, const CDIBitmap* bitmap, HDC dc) {
    if (!dstRect || !bitmap) return false;
    // CenterFitRect writes to both rectangles, so it gets a copy and the caller's rectangle stays
    // as it was. Note that the height is passed before the width.
    RECT dst = *dstRect, src{};
    CenterFitRect(&dst, &src, bitmap->iHeight, bitmap->iWidth);
    return StretchDrawBitmapOn(dc, &dst, bitmap, &src);
}

bool LoadFromHBITMAP(HBITMAP hbitmap, HPALETTE hpalette, CDIBitmap* bitmap) {
    if (!bitmap) return false;
    BITMAP bm;
    if (GetObjectA(hbitmap, sizeof bm, &bm) == 0) return false;
    // Depths up to 8 bits become indexed and everything deeper, 16 bits included, is read as 32
    // bits.
    uint32_t type = bm.bmBitsPixel > 8 ? kDIBDirect : kDIBIndexed;
    if (!bitmap->Create(bm.bmWidth, bm.bmHeight, type)) return false;
    MemoryDC memory;
    if (!memory.dc) return false;
    SetCubePalette(bitmap);
    // The header and a 256-entry colour table, with room to spare.
    alignas(BITMAPINFO) uint8_t block[1068] = {};
    // The 40-byte header and 256 entries of 4 bytes take 1064 of the 1068 bytes.
    BITMAPINFO* info = reinterpret_cast<BITMAPINFO*>(block);
    BITMAPINFOHEADER& h = info->bmiHeader;
    h.biSize = sizeof(BITMAPINFOHEADER);
    h.biWidth = bm.bmWidth;
    // A negative height asks GDI for the rows from top to bottom.
    h.biHeight = -bm.bmHeight;
    h.biPlanes = 1;
    h.biBitCount = uint16_t(type == kDIBDirect ? 32 : 8);
    h.biCompression = BI_RGB;
    GetDIBits(memory.dc, hbitmap, 0, uint32_t(bm.bmHeight), nullptr, info, DIB_RGB_COLORS);
    // For a palette-based bitmap GetDIBits takes its colours from the palette selected in the
    // context, so this must come before the pixels are read.
    HPALETTE old = SelectPalette(memory.dc, hpalette, false);
    int32_t lines = GetDIBits(memory.dc, hbitmap, 0, uint32_t(bm.bmHeight), bitmap->pPixels, info, DIB_RGB_COLORS);
    // GetDIBits has filled the colour table along with the pixels, and it replaces the cube
    // palette set above. If no line was read, the cube palette stays.
    if (lines > 0 && type == kDIBIndexed)
        for (int32_t i = 0; i < 256; ++i)
            bitmap->SetPaletteEntry(i, info->bmiColors[i].rgbRed, info->bmiColors[i].rgbGreen,
                                    info->bmiColors[i].rgbBlue);
    SelectPalette(memory.dc, old, false);
    bitmap->ResetReadCursor();
    return lines > 0;
}

void MeasureText(const CDIBitmap*, const char* text, int32_t length, uint32_t, int32_t* width, int32_t* height) {
    MemoryDC memory;
    if (!memory.dc || !text) return;
    // DT_CALCRECT draws nothing and shrinks this oversized box to the text. On failure the outputs
    // are not written, so a caller must preset them, as RenderText does with 0.
    RECT r{0, 0, 32767, 32767};
    if (DrawTextA(memory.dc, text, length, &r, DT_CALCRECT | DT_WORDBREAK) == 0) return;
    if (width) *width = r.right - r.left;
    if (height) *height = r.bottom - r.top;
}

bool RenderText(const CDIBitmap* bitmap, const char* text, int32_t length, uint32_t flags, int32_t* width,
                int32_t* height, TextBits* bits) {
    if (!text || !bits) return false;
    int32_t w = 0, h = 0;
    MeasureText(bitmap, text, length, flags, &w, &h);
    if (width) *width = w;
    if (height) *height = h;
    if (w <= 0 || h <= 0) return false;
    MemoryDC memory;
    if (!memory.dc) return false;
    // A new memory context holds a one-pixel monochrome bitmap, so a bitmap compatible with it has
    // one bit per pixel. This holds only while nothing else has been selected.
    HBITMAP mono = CreateCompatibleBitmap(memory.dc, w, h);
    if (!mono) return false;
    HGDIOBJ old = SelectObject(memory.dc, mono);
    // White sets every bit to 1 and the default black text clears bits, so ink is 0 here.
    PatBlt(memory.dc, 0, 0, w, h, WHITENESS);
    // Drawn line by line as measured, so that text of several lines shows them all.
    RECT box{0, 0, w, h};
    DrawTextA(memory.dc, text, length, &box, DT_WORDBREAK);
    BITMAP bm{};
    bool ok = GetObjectA(mono, sizeof bm, &bm) != 0;
    // Rows are padded to 16 bits: a width of 17 gives 4 bytes a row, so 10 rows take 40 bytes.
    uint64_t bytes = uint64_t(bm.bmWidthBytes) * uint64_t(h);
    uint8_t* block = ok && bytes <= INT32_MAX ? static_cast<uint8_t*>(ZPNewPtr(bytes)) : nullptr;
    // Only a full read counts as success. The block then belongs to the caller, who frees it with
    // ZPDisposePtr.
    if (block && GetBitmapBits(mono, int32_t(bytes), block) == int32_t(bytes)) {
        *bits = TextBits{h, w, bm.bmWidthBytes, block};
    } else {
        if (block) ZPDisposePtr(block);
        ok = false;
    }
    // GDI does not delete a bitmap that is still selected into a context, so the old one goes back
    // first.
    SelectObject(memory.dc, old);
    DeleteObject(mono);
    return ok;
}

bool OverlayText(CDIBitmap* bitmap, int32_t x, int32_t y, const char* text, int32_t length, uint32_t flags) {
    if (!bitmap) return false;
    TextBits bits{};
    int32_t w = 0, h = 0;
    if (!RenderText(bitmap, text, length, flags, &w, &h, &bits)) return false;
    CDIBitmap ink;
    bool made = ink.Create(bits.iWidth, bits.iHeight, kDIBIndexed);
    if (made) {
        for (int32_t j = 0; j < bits.iHeight; ++j) {
            const uint8_t* in = bits.pBits + int64_t(j) * bits.iBytesPerRow;
            uint8_t* out = ink.GetRow(j);
            // Pixel 10 is bit 5 of byte 1. A set bit is background and becomes entry 0, a clear
            // one is ink and becomes entry 1.
            for (int32_t i = 0; i < bits.iWidth; ++i) out[i] = (in[i >> 3] >> (7 - (i & 7)) & 1) ? 0 : 1;
        }
        ink.iNumColors = 0;
        // Overlay compares colours rather than indexes, so the background entry must differ from
        // the ink entry or the text would be skipped too.
        ink.SetPaletteEntry(0, 125, 125, 125);
        ink.SetPaletteEntry(1, 0, 255, 255);
        ink.iTransparent = 0;
    }
    ZPDisposePtr(bits.pBits);
    return made && bitmap->Overlay(x, y, &ink);
}
