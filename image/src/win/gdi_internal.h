// The graphics objects behind the opaque handles of gdi.h, shared by the files of the layer.
#pragma once

#include "image/gdi.h"

#include <cstdint>

struct tGdiObject {
    enum Kind : uint32_t { kBitmap = 0x424D4150, kPalette = 0x50414C45 } kind;
    bool stock = false;  // the stock bitmap of fresh contexts: never freed
    // A bitmap: its pixel block, rows of stride bytes (top down when topDown, else bottom up).
    void* bits = nullptr;
    uint64_t size = 0;
    int32_t width = 0;
    int32_t height = 0;  // the number of rows
    uint32_t depth = 0;
    uint64_t stride = 0;
    bool topDown = true;
    uint32_t colourCount = 0;  // the colour table of a bitmap of 8 bits or fewer
    RGBQUAD colours[256] = {};
    // A palette: its entries.
    uint32_t count = 0;
    PALETTEENTRY entries[256] = {};
};

// A bitmap of rows x stride zero-filled bytes; null when the memory cannot be had.
tGdiObject* NewGdiBitmap(int32_t width, uint64_t rows, uint32_t depth, uint64_t stride, bool topDown);

struct tGdiDC {
    tGdiObject* bitmap;  // the selected bitmap (the stock one at first)
    tGdiObject* palette = nullptr;
    int32_t stretchMode = BLACKONWHITE;
};

// Row y (counted from the top) of a bitmap.
inline uint8_t* GdiBitmapRow(const tGdiObject* b, int32_t y) {
    int64_t row = b->topDown ? y : int64_t(b->height) - 1 - y;
    return static_cast<uint8_t*>(b->bits) + row * int64_t(b->stride);
}

// Writes the colour (blue, green, red) into pixel x of a row of the bitmap: the nearest entry of
// its colour table for 8 bits and fewer.
void GdiPutPixel(const tGdiObject* b, uint8_t* row, int32_t x, uint32_t bgr);
