// Standard palettes, image measures and the application palette.
#include "image/palette.h"

#include <cmath>
#include <cstring>

void SetGreyPalette(CDIBitmap* bitmap, int32_t bits) {
    if (!bitmap) return;
    if (bits < 1) bits = 1;
    int32_t n = 1 << (bits > 8 ? 8 : bits);
    int32_t step = 255 / (n - 1);
    bitmap->iNumColors = n;
    for (int32_t i = 0; i < n; ++i) {
        uint8_t v = i == n - 1 ? 255 : uint8_t(i * step);
        bitmap->aPalette[i][0] = bitmap->aPalette[i][1] = bitmap->aPalette[i][2] = v;
    }
}

void SetCubePalette(CDIBitmap* bitmap) {
    if (!bitmap) return;
    for (int32_t i = 0; i < 216; ++i) {
        bitmap->aPalette[i][0] = uint8_t(i / 36 * 51);
        bitmap->aPalette[i][1] = uint8_t(i / 6 % 6 * 51);
        bitmap->aPalette[i][2] = uint8_t(i % 6 * 51);
    }
    bitmap->aPalette[216][0] = bitmap->aPalette[216][1] = bitmap->aPalette[216][2] = 192;
    bitmap->iNumColors = 217;
}

int32_t CubeIndex(int32_t red, int32_t green, int32_t blue) {
    // Each channel to its nearest step of 51: 25 rounds down, 26 up.
    return (red + 25) / 51 * 36 + (green + 25) / 51 * 6 + (blue + 25) / 51;
}

int32_t ColorDistance(uint32_t pixel, uint32_t previous) {
    int32_t db = int32_t(pixel & 0xFF) - int32_t(previous & 0xFF);
    int32_t dg = int32_t(pixel >> 8 & 0xFF) - int32_t(previous >> 8 & 0xFF);
    int32_t dr = int32_t(pixel >> 16 & 0xFF) - int32_t(previous >> 16 & 0xFF);
    return int32_t(std::floor(std::sqrt(double(dr * dr + dg * dg + db * db) + 0.5)));
}

bool CDIBitmap::RowStats(int32_t y, ImageStats* stats) const {
    if (!stats || iType != kDIBDirect || !pPixels || y < 0 || y >= iHeight) return false;
    const uint8_t* row = GetRow(y);
    auto pixelAt = [row](int32_t x) {
        const uint8_t* p = row + 4 * int64_t(x);
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    int32_t run = 0, smooth = 0, edges = 0;
    for (int32_t x = 1; x < iWidth; ++x) {
        uint32_t p = pixelAt(x), q = pixelAt(x - 1);
        if ((p & 0xFFFFFF) == (q & 0xFFFFFF)) {
            ++run;
        } else {
            if (run > stats->iLongestRun) stats->iLongestRun = run;
            run = 0;
        }
        int32_t d = ColorDistance(p, q);
        if (d >= 180) ++edges;
        if (edges > stats->iStrongEdges) stats->iStrongEdges = edges;
        if (d <= 40) {
            ++smooth;
        } else {
            if (smooth > stats->iSmoothRun) stats->iSmoothRun = smooth;
            smooth = 0;
        }
    }
    return true;
}

bool GetImageStats(const CDIBitmap* bitmap, ImageStats* stats) {
    if (!stats || !bitmap || bitmap->iType != kDIBDirect || !bitmap->pPixels || bitmap->iHeight < 1) return false;
    std::memset(stats, 0, sizeof *stats);
    stats->iColors = bitmap->CountColors(2500);
    int32_t unit = (bitmap->iHeight + 4) / 8;
    for (int32_t k = 1; k <= 7; k += 2) bitmap->RowStats(unit * k, stats);
    return true;
}

// ---------------------------------------------------------------------------------------------
// The application palette.

namespace {

constexpr int32_t kAppEntries = 238;
constexpr uint32_t kCacheBytes = 8192;
const int32_t kSystemCodes[8] = {32, 20, 15, 16, 13, 14, 5, 8};

HPALETTE gAppPalette = nullptr;
ZPHandle gAppCache = 0;

PALETTEENTRY EntryOf(COLORREF c) { return PALETTEENTRY{GetRValue(c), GetGValue(c), GetBValue(c), 0}; }

}  // namespace

COLORREF SystemColor(int32_t code) {
    switch (code) {
    case 30: return GetSysColor(COLOR_WINDOW);
    case 31: return GetSysColor(COLOR_WINDOWTEXT);
    case 32: return 0x02A0A000u;
    default: return GetSysColor(code);
    }
}

ZPHandle CreateAppPalette() {
    DisposeAppPalette();
    uint8_t storage[sizeof(LOGPALETTE) + kAppEntries * sizeof(PALETTEENTRY)] = {};
    LOGPALETTE* lp = reinterpret_cast<LOGPALETTE*>(storage);
    lp->palVersion = 0x300;
    PALETTEENTRY* e = lp->palPalEntry;
    int32_t n = 0;
    for (int32_t v = 0; v <= 255; v += 17) e[n++] = PALETTEENTRY{uint8_t(v), uint8_t(v), uint8_t(v), 0};
    for (int32_t r = 0; r <= 255; r += 51)
        for (int32_t g = 0; g <= 255; g += 51)
            for (int32_t b = 0; b <= 255; b += 51) {
                if ((r == 0 && g == 0 && b == 0) || (r == 255 && g == 255 && b == 255)) continue;
                e[n++] = PALETTEENTRY{uint8_t(r), uint8_t(g), uint8_t(b), 0};
            }
    for (int32_t code : kSystemCodes) e[n++] = EntryOf(SystemColor(code));
    lp->palNumEntries = uint16_t(n);
    gAppPalette = CreatePalette(lp);
    gAppCache = ZPNewHandleClear(kCacheBytes);
    return gAppCache;
}

void DisposeAppPalette() {
    if (gAppPalette) DeleteObject(gAppPalette);
    gAppPalette = nullptr;
    if (gAppCache) ZPDisposeHandle(gAppCache);
    gAppCache = 0;
}

HPALETTE GetAppPalette() { return gAppPalette; }

void RefreshSystemColors() {
    if (gAppPalette) {
        PALETTEENTRY e[8];
        for (int32_t i = 0; i < 8; ++i) e[i] = EntryOf(SystemColor(kSystemCodes[i]));
        SetPaletteEntries(gAppPalette, 230, 8, e);
    }
    if (gAppCache) {
        void* p = ZPLockHandle(gAppCache);
        if (p) {
            std::memset(p, 0, ZPGetHandleSize(gAppCache));
            ZPUnlockHandle(gAppCache);
        }
    }
}

uint32_t NearestPaletteIndex(COLORREF colour) {
    if (!gAppCache || !gAppPalette) return 0;
    uint16_t* cache = static_cast<uint16_t*>(ZPLockHandle(gAppCache));
    if (!cache) return 0;
    uint32_t key = uint32_t(GetRValue(colour) >> 4) << 8 | uint32_t(GetBValue(colour) >> 4) << 4 |
                   uint32_t(GetGValue(colour) >> 4);
    if (cache[key] == 0) cache[key] = uint16_t(GetNearestPaletteIndex(gAppPalette, colour & 0xFFFFFF) + 1);
    uint32_t index = cache[key] - 1u;
    ZPUnlockHandle(gAppCache);
    return index;
}
