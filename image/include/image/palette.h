// Palettes of the image library: grey ramps, the 6 x 6 x 6 colour cube, image measures, and the
// application palette with its nearest-colour cache for drawing on palette devices.
#pragma once

#include "image/cdibmp.h"
#include "image/gdi.h"
#include "zp/zp_mem.h"

#include <cstdint>

class CDIBitmap;

// What GetImageStats measures of a 32-bit image.
struct ImageStats {
    int32_t iColors;        // distinct colours, counted up to 2500
    int32_t iLongestRun;    // longest run of identical pixels
    int32_t iSmoothRun;     // longest run of smooth steps
    int32_t iStrongEdges;   // largest number of strong edges in one row
};

// 2^min(bits, 8) grey levels 0 .. 255 (entry i is i x (255 / (n - 1)), the last 255).
void SetGreyPalette(CDIBitmap* bitmap, int32_t bits);
// The 216-entry colour cube in steps of 51 and light grey (192, 192, 192) as entry 216.
void SetCubePalette(CDIBitmap* bitmap);
// The cube entry nearest to a colour.
int32_t CubeIndex(int32_t red, int32_t green, int32_t blue);
// The distance of two 32-bit pixels (blue, green, red, alpha bytes) over their colour channels.
int32_t ColorDistance(uint32_t pixel, uint32_t previous);
// Colours and row measures of a 32-bit image (rows (height + 4) / 8 x 1, 3, 5 and 7).
bool GetImageStats(const CDIBitmap* bitmap, ImageStats* stats);

// The application palette: 16 greys, the colour cube without black and white, and 8 system colours.
COLORREF SystemColor(int32_t code);
ZPHandle CreateAppPalette();
void DisposeAppPalette();
void RefreshSystemColors();
HPALETTE GetAppPalette();
// The index of the application palette nearest to a colour 0x00BBGGRR, through a cache of
// 4096 12-bit colours; 0 without an application palette.
uint32_t NearestPaletteIndex(COLORREF colour);
