// Drawing bitmaps onto device contexts, reading a bitmap back from the graphics layer, and text
// rendered into images.
#pragma once

#include "image/cdibmp.h"
#include "image/gdi.h"

#include <cstdint>

// The module's device context: nothing sets it, so it is the null context, which draws nothing.
HDC GetModuleDC();

// The whole bitmap drawn unstretched with its top-left corner at (x, y). False when the bitmap has
// no pixels or its BITMAPINFO cannot be made.
bool DrawBitmapAt(HDC dc, int32_t x, int32_t y, const CDIBitmap* bitmap);
bool DrawBitmapOnModuleDC(int32_t x, int32_t y, const CDIBitmap* bitmap);
// CDIBitmap::StretchDraw on a context of the caller's choice: the source rectangle (the whole image
// when null) stretched by the nearest pixel into the destination rectangle; the context's stretch
// mode is restored afterwards.
bool StretchDrawBitmapOn(HDC dc, const RECT* dstRect, const CDIBitmap* bitmap, const RECT* srcRect);
// The same on the module's context.
bool StretchDrawBitmap(const RECT* dstRect, const CDIBitmap* bitmap, const RECT* srcRect);
// The bitmap fitted into the rectangle by CenterFitRect (covering it, cropped to its aspect, or
// centred when smaller) and stretched there, on the given context (the module's when null).
bool DrawFitted(const RECT* dstRect, const CDIBitmap* bitmap, HDC dc = nullptr);
// Reads a graphics-layer bitmap into the CDIBitmap: 32-bit when it has more than 8 bits a pixel,
// else 8-bit with its 256-entry colour table as the palette. True when its rows were read.
bool LoadFromHBITMAP(HBITMAP hbitmap, HPALETTE hpalette, CDIBitmap* bitmap);

// Text in the layer's font. The rectangle the text takes (lines end at CR, LF or CR LF; no other
// breaks in a 32767-pixel box): *width and *height, left unchanged when no context or font can be
// had. The bitmap and flags are not used.
void MeasureText(const CDIBitmap* bitmap, const char* text, int32_t length, uint32_t flags, int32_t* width,
                 int32_t* height);
// The text drawn black on white into a one-bit image of the measured size: the rows (top down,
// each bytesPerRow bytes, the first pixel in the top bit, a drawn pixel 0, the background 1) in a
// ZPNewPtr block that the caller frees.
struct TextBits {
    int32_t iHeight;
    int32_t iWidth;
    int32_t iBytesPerRow;
    uint8_t* pBits;
};
bool RenderText(const CDIBitmap* bitmap, const char* text, int32_t length, uint32_t flags, int32_t* width,
                int32_t* height, TextBits* bits);
// Paints the text at (x, y) onto the bitmap in cyan (0, 255, 255) with CDIBitmap::Overlay, so the
// bitmap ends as an 8-bit image. The overlay's result; false when the text cannot be rendered.
bool OverlayText(CDIBitmap* bitmap, int32_t x, int32_t y, const char* text, int32_t length, uint32_t flags);
