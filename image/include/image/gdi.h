// The graphics services the image library relies on, as a small layer of its own: bitmaps whose
// pixels live in a 16-byte aligned heap block laid out as a device-independent bitmap (rows top
// down when the height is negative, each padded to 4 bytes), the answers of a 32-bit true-colour
// display about palettes and system colours, logical palettes, and rectangle arithmetic with the
// usual rounding of MulDiv, and device contexts: a memory context draws into the bitmap selected
// into it (nearest-pixel stretching of 1- to 32-bit rows, clipped to that bitmap) and renders text
// in one packaged font; the null context (the module's) accepts every drawing and shows nothing.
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

// DIB_PAL_COLORS: the colour table holds 16-bit indexes into the context's selected palette.
enum : uint32_t { BI_RGB = 0, DIB_RGB_COLORS = 0, DIB_PAL_COLORS = 1 };

// Opaque graphics objects. A bitmap owns its pixel block; DeleteObject frees a bitmap or a palette.
struct tGdiObject;
typedef tGdiObject* HGDIOBJ;
typedef tGdiObject* HBITMAP;
typedef tGdiObject* HPALETTE;
struct tGdiDC;
typedef tGdiDC* HDC;  // null: the module's context, which draws nothing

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

// ---------------------------------------------------------------------------------------------
// Device contexts

// What GetObjectA tells of a bitmap: its size, the bytes of one row as stored, and its depth.
struct BITMAP {
    int32_t bmType;
    int32_t bmWidth;
    int32_t bmHeight;
    int32_t bmWidthBytes;
    uint16_t bmPlanes;
    uint16_t bmBitsPixel;
    void* bmBits;
};

enum : uint32_t {
    SRCCOPY = 0x00CC0020,
    BLACKNESS = 0x00000042,
    WHITENESS = 0x00FF0062,
};
enum : int32_t { BLACKONWHITE = 1, WHITEONBLACK = 2, COLORONCOLOR = 3, HALFTONE = 4 };

// A memory context (the device is not looked at). Its first bitmap is a one-bit 1 x 1 stock
// bitmap, so a bitmap made compatible with a fresh context is monochrome. Null when no memory.
HDC CreateCompatibleDC(HDC dc);
// Frees the context; the bitmap and palette selected into it stay with their owners.
bool DeleteDC(HDC dc);
// Selects a bitmap into a memory context: drawing then changes its pixels. Returns the bitmap
// selected before (the stock one at first), null for a null context or an object that is not a
// bitmap.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
// Selects the palette used by DIB_PAL_COLORS tables; returns the previous one (null at first).
HPALETTE SelectPalette(HDC dc, HPALETTE palette, bool background);
// Records the stretch mode (every mode stretches by the nearest pixel) and returns the previous
// one; 0 for a null context.
int32_t SetStretchBltMode(HDC dc, int32_t mode);

// Draws the source rectangle of a device-independent bitmap (bits laid out as info says, with its
// colour table after the header) stretched by the nearest pixel into the destination rectangle,
// clipped to the selected bitmap. As with every DIB, the source y of a bottom-up bitmap counts
// from its bottom row. Only BI_RGB data of 1, 4, 8, 16 (5-5-5), 24 and 32 bits and SRCCOPY are
// drawn. The source height on success (also on a null context, which draws nothing), 0 for a
// header or size it does not take (widths and heights must be above 0).
int32_t StretchDIBits(HDC dc, int32_t xDest, int32_t yDest, int32_t destWidth, int32_t destHeight, int32_t xSrc,
                      int32_t ySrc, int32_t srcWidth, int32_t srcHeight, const void* bits, const BITMAPINFO* info,
                      uint32_t usage, uint32_t rop);
// The width x height rectangle from (xSrc, ySrc) of the DIB drawn unstretched at (xDest, yDest).
// The bits hold the DIB from its first row: startScan must be 0. The lines drawn, 0 on failure.
int32_t SetDIBitsToDevice(HDC dc, int32_t xDest, int32_t yDest, uint32_t width, uint32_t height, int32_t xSrc,
                          int32_t ySrc, uint32_t startScan, uint32_t lines, const void* bits, const BITMAPINFO* info,
                          uint32_t usage);
// Fills width x height from (x, y) of the selected bitmap with white (WHITENESS) or black
// (BLACKNESS); false for another operation or a null context.
bool PatBlt(HDC dc, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t rop);

// A bitmap of the selected bitmap's depth (one bit on a fresh memory context, 32 bits for the
// null context), rows top down and padded to 2 bytes, zero-filled; null when the size is refused.
HBITMAP CreateCompatibleBitmap(HDC dc, int32_t width, int32_t height);
// Fills a BITMAP (size at least sizeof(BITMAP)) for a bitmap; the bytes written, 0 otherwise.
int32_t GetObjectA(HGDIOBJ object, int32_t size, void* out);
// Copies up to size bytes of the bitmap's rows as stored; the bytes copied.
int32_t GetBitmapBits(HBITMAP bitmap, int32_t size, void* bits);
// Reads lines rows from startScan (counted from the top) of the bitmap into bits, laid out as
// info's header asks (8 or 32 bits, top down when biHeight is negative). Without bits only the
// header's image size and, for 8 bits, its 256-entry colour table are filled (the bitmap's own
// table; an 8-bit copy of a deeper bitmap is not made). The lines read, 0 on failure.
int32_t GetDIBits(HDC dc, HBITMAP bitmap, uint32_t startScan, uint32_t lines, void* bits, BITMAPINFO* info,
                  uint32_t usage);

// Text in the context's one font (DejaVu Sans, about 16 pixels a line), black on the selected
// bitmap. Bytes are Windows-1252 characters; a line ends at CR, LF or CR LF.
enum : uint32_t { DT_WORDBREAK = 0x10, DT_NOCLIP = 0x100, DT_CALCRECT = 0x400 };
enum : uint32_t { ETO_CLIPPED = 0x4 };
// Lays the text out in the rectangle, one line under the other, with DT_WORDBREAK breaking a line
// at the space before the first word that would pass the right edge (a word wider than the
// rectangle stands alone on its line). DT_CALCRECT draws nothing and sets the rectangle's right
// and bottom to the extent of the laid-out lines. Otherwise the lines are drawn, clipped to the
// rectangle unless DT_NOCLIP. The height of the text; 0 on failure (no font, bad arguments).
int32_t DrawTextA(HDC dc, const char* text, int32_t length, RECT* rect, uint32_t format);
// Draws one line of text with its top-left corner at (x, y), clipped to rect with ETO_CLIPPED
// when one is given. Line ends draw nothing; spacing is not supported (dx must be null).
bool ExtTextOutA(HDC dc, int32_t x, int32_t y, uint32_t options, const RECT* rect, const char* text,
                 uint32_t length, const int32_t* dx);
