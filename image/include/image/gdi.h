// The graphics services the image library relies on, as a small layer of its own: bitmaps whose
// pixels live in a 16-byte aligned heap block laid out as a device-independent bitmap (rows top
// down when the height is negative, each padded to 4 bytes), the answers of a 32-bit true-colour
// display about palettes and system colours, logical palettes, and rectangle arithmetic with the
// usual rounding of MulDiv. Drawing onto device contexts is not here.
#pragma once

#include <cstdint>

// Device-independent bitmap header and colour table entry (the usual little-endian layouts).
struct BITMAPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;  // negative: rows top down
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);

struct RGBQUAD {
    uint8_t rgbBlue;
    uint8_t rgbGreen;
    uint8_t rgbRed;
    uint8_t rgbReserved;
};

struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];  // followed by the rest of the colour table
};

enum : uint32_t { BI_RGB = 0, DIB_RGB_COLORS = 0, DIB_PAL_COLORS = 1 };

// Opaque graphics objects. A bitmap owns its pixel block; DeleteObject frees a bitmap or a palette.
struct tGdiObject;
typedef tGdiObject* HGDIOBJ;
typedef tGdiObject* HBITMAP;
typedef tGdiObject* HPALETTE;
typedef void* HDC;  // no device contexts yet: always null here

// A colour 0x00BBGGRR.
typedef uint32_t COLORREF;
constexpr COLORREF RGB(uint8_t r, uint8_t g, uint8_t b) {
    return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16;
}
constexpr uint8_t GetRValue(COLORREF c) { return uint8_t(c); }
constexpr uint8_t GetGValue(COLORREF c) { return uint8_t(c >> 8); }
constexpr uint8_t GetBValue(COLORREF c) { return uint8_t(c >> 16); }

// Makes a bitmap of the header's size and depth (1, 4, 8, 16, 24 or 32 bits) and stores the
// address of its zero-filled pixels in *bits. The pixel block is 16-byte aligned and holds
// |biHeight| rows of ((biWidth x biBitCount + 31) / 32) x 4 bytes. Null (and *bits null) for a
// missing header, a width or height of 0, another depth, or a block that cannot be had. The device
// context, usage, file mapping and offset are accepted for the familiar signature and not used.
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, uint32_t usage, void** bits, void* section,
                         uint32_t offset);
// Frees a bitmap's pixels or a palette; false for null.
bool DeleteObject(HGDIOBJ object);
// The byte count of a bitmap's pixel block (0 for null or a palette).
uint64_t GetDIBSectionSize(HBITMAP bitmap);

// A logical palette.
struct PALETTEENTRY {
    uint8_t peRed;
    uint8_t peGreen;
    uint8_t peBlue;
    uint8_t peFlags;
};
struct LOGPALETTE {
    uint16_t palVersion;
    uint16_t palNumEntries;
    PALETTEENTRY palPalEntry[1];  // followed by the rest
};
// Null for a missing palette or one of 0 or more than 256 entries.
HPALETTE CreatePalette(const LOGPALETTE* palette);
// Writes count entries from start; the number written (0 when start is outside the palette).
uint32_t SetPaletteEntries(HPALETTE palette, uint32_t start, uint32_t count, const PALETTEENTRY* entries);
uint32_t GetPaletteEntries(HPALETTE palette, uint32_t start, uint32_t count, PALETTEENTRY* entries);
// The entry nearest to the colour (least squared distance, the first of equals); 0xFFFFFFFF for
// a missing palette.
uint32_t GetNearestPaletteIndex(HPALETTE palette, COLORREF colour);

// What the display says about itself: 32 bits a pixel and no palette (NUMCOLORS -1).
enum : int32_t { BITSPIXEL = 12, PLANES = 14, NUMCOLORS = 24, RASTERCAPS = 38, SIZEPALETTE = 104 };
enum : int32_t { RC_PALETTE = 0x100 };
int32_t GetDeviceCaps(HDC dc, int32_t index);
// The colour a true-colour display shows for the colour: the colour itself.
COLORREF GetNearestColor(HDC dc, COLORREF colour);

// System colours of the default scheme, by their usual numbers (5 window, 8 window text, 13
// selection, 14 selection text, 15 button face, 16 button shadow, 20 button highlight, ...); 0
// for a number outside the table.
enum : int32_t {
    COLOR_WINDOW = 5,
    COLOR_WINDOWTEXT = 8,
    COLOR_HIGHLIGHT = 13,
    COLOR_HIGHLIGHTTEXT = 14,
    COLOR_BTNFACE = 15,
    COLOR_BTNSHADOW = 16,
    COLOR_BTNHIGHLIGHT = 20,
};
COLORREF GetSysColor(int32_t index);

// Rectangles.
struct RECT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};
bool SetRect(RECT* rect, int32_t left, int32_t top, int32_t right, int32_t bottom);
// The intersection of a and b in *out; an empty intersection gives {0, 0, 0, 0} and false.
bool IntersectRect(RECT* out, const RECT* a, const RECT* b);
// a x b / c with the 64-bit product, rounded to the nearest integer, halves away from zero;
// -1 when c is 0 or the result does not fit in 32 bits.
int32_t MulDiv(int32_t a, int32_t b, int32_t c);
