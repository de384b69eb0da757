// CDIBitmap: construction, storage, pixel access, palette and progress.
#include "image/cdibmp.h"

#include "zp/zp_mem.h"

#include <atomic>
#include <cstring>

namespace {

// Shared by all bitmaps and threads. It is a lone number that guards no other data, so relaxed
// access is enough. An image of exactly 10000 x 10000 pixels still passes the default.
std::atomic<uint64_t> gPixelLimit{100000000};

// The leftmost pixel of a byte is its highest bit.
const uint8_t kBitMask[8] = {128, 64, 32, 16, 8, 4, 2, 1};

// Bytes per row of a type, in 64 bits: 0 for an unknown type.
int64_t RowBytesOf(int64_t width, uint32_t type) {
    // Rows are padded to 4 bytes, as Windows DIBs require: 33 one-bit pixels need 5 bytes and take
    // 8, and 5 indexed pixels take 8.
    switch (type) {
    case kDIBMono: return ((width + 7) / 8 + 3) / 4 * 4;
    case kDIBIndexed: return (width + 3) / 4 * 4;
    case kDIBDirect: return width * 4;
    default: return 0;
    }
}

uint32_t BitsOf(uint32_t type) { return type == kDIBMono ? 1 : type == kDIBIndexed ? 8 : 32; }

}  // namespace

uint64_t GetImagePixelLimit() { return gPixelLimit.load(std::memory_order_relaxed); }

void SetImagePixelLimit(uint64_t pixels) { gPixelLimit.store(pixels, std::memory_order_relaxed); }

// Both sides are held to INT32_MAX first, so their product cannot overflow 64 bits. The row length
// is tested for the widest type, whatever type is wanted, so that iRowBytes fits an int32_t; the
// widest row allowed is 536870911 pixels.
int32_t CheckImageSize(int64_t width, int64_t height) {
    if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) return kImgBadData;
    if (uint64_t(width) * uint64_t(height) > GetImagePixelLimit()) return kImgBadData;
    if (RowBytesOf(width, kDIBDirect) > INT32_MAX) return kImgBadData;
    return 0;
}

// Init leaves the two colour arrays alone, so they are cleared here.
CDIBitmap::CDIBitmap() {
    std::memset(aPalette, 0, sizeof aPalette);
    std::memset(rgbTransparent, 0, sizeof rgbTransparent);
    Init();
}

// A constructor cannot report failure; pPixels stays null when Create did not succeed.
CDIBitmap::CDIBitmap(int32_t width, int32_t height) : CDIBitmap() { Create(width, height, kDIBIndexed); }

// The default constructor runs first, so CopyFrom finds null pointers to free and not random ones.
CDIBitmap::CDIBitmap(const CDIBitmap& other) : CDIBitmap() { CopyFrom(other); }

CDIBitmap::~CDIBitmap() { FreePixels(); }

// Overwrites the handle and pixel pointer without freeing them, so it may only be called while the
// bitmap holds no pixels.
void CDIBitmap::Init() {
    pPixels = nullptr;
    hDIBSection = nullptr;
    iWidth = iHeight = iRowBytes = 0;
    iImageSize = 0;
    iNumColors = 0;
    iType = kDIBIndexed;
    iBitsPerPixel = 8;
    iTransparent = -1;
    bGrey = 0;
    iAlphaBits = 0;
    pfnProgress = nullptr;
    pProgressData = 0;
    iProgressStep = 250;
    iReadX = iReadY = 0;
}

bool CDIBitmap::Create(int32_t width, int32_t height, uint32_t type) {
    // An unknown type is refused before anything is freed, so the old image survives. Every later
    // failure has already given up the old pixels.
    if (type > kDIBDirect) return false;
    FreePixels();
    iType = type;
    iBitsPerPixel = BitsOf(type);
    // The other types keep the palette and its count from before; a caller that loads new colours
    // must reset iNumColors itself.
    if (type == kDIBDirect) iNumColors = 0;
    if (CheckImageSize(width, height) != 0) {
        // Nothing is allocated for a size the limit refuses; the image is empty.
        iWidth = iHeight = iRowBytes = 0;
        iImageSize = 0;
        return false;
    }
    iRowBytes = int32_t(RowBytesOf(width, type));
    iWidth = width;
    iHeight = height;
    iImageSize = uint64_t(iRowBytes) * uint64_t(height);
    AllocPixels();
    // If the allocation fails, the new size and type stay set while pPixels is null, so the
    // pointer or this result tells whether there is an image, not the width.
    return pPixels != nullptr;
}

// The caller owns the block and returns it with ZPDisposePtr. Types with a colour table get room
// for all 256 entries whatever iNumColors says.
BITMAPINFO* CDIBitmap::MakeBitmapInfo() const {
    bool table = iType != kDIBDirect;
    uint64_t size = sizeof(BITMAPINFOHEADER) + (table ? 256 : 1) * sizeof(RGBQUAD);
    BITMAPINFO* info = static_cast<BITMAPINFO*>(ZPNewPtr(size));
    if (!info) return nullptr;
    std::memset(info, 0, size);
    BITMAPINFOHEADER& h = info->bmiHeader;
    h.biSize = 40;
    h.biWidth = iWidth;
    // A negative height makes the DIB top-down, so the first row in memory is the top one.
    h.biHeight = -iHeight;
    h.biPlanes = 1;
    h.biBitCount = uint16_t(iType == kDIBMono ? 1 : iType == kDIBIndexed ? 8 : 32);
    h.biCompression = BI_RGB;
    h.biXPelsPerMeter = h.biYPelsPerMeter = 2400;
    if (table) {
        int32_t n = iNumColors < 0 ? 0 : iNumColors > 256 ? 256 : iNumColors;
        // A RGBQUAD holds blue first, while aPalette holds red first.
        for (int32_t i = 0; i < n; ++i)
            info->bmiColors[i] = RGBQUAD{aPalette[i][2], aPalette[i][1], aPalette[i][0], 0};
    }
    return info;
}

void CDIBitmap::AllocPixels() {
    // Builds the section from the current size, type and palette, so these must be set before the
    // call. It reports failure only by leaving pPixels null.
    if (pPixels || hDIBSection) return;  // the old pixels must be freed first
    BITMAPINFO* info = MakeBitmapInfo();
    if (!info) return;
    void* bits = nullptr;
    hDIBSection = CreateDIBSection(nullptr, info, DIB_RGB_COLORS, &bits, nullptr, 0);
    pPixels = hDIBSection ? static_cast<uint8_t*>(bits) : nullptr;
    if (!pPixels && hDIBSection) {
        DeleteObject(hDIBSection);
        hDIBSection = nullptr;
    }
    ZPDisposePtr(info);
}

// The pixels belong to the DIB section and go with it, so pPixels is never freed on its own. Size
// and type keep their values, and a second call does nothing.
void CDIBitmap::FreePixels() {
    if (hDIBSection) DeleteObject(hDIBSection);
    hDIBSection = nullptr;
    pPixels = nullptr;
}

CDIBitmap& CDIBitmap::CopyFrom(const CDIBitmap& other) {
    // Without this test, copying a bitmap onto itself would free the very pixels it is about to
    // copy.
    if (&other == this) return *this;
    FreePixels();
    iWidth = other.iWidth;
    iHeight = other.iHeight;
    iType = other.iType;
    iRowBytes = other.iRowBytes;
    iImageSize = other.iImageSize;
    iBitsPerPixel = other.iBitsPerPixel;
    iNumColors = other.iNumColors;
    std::memcpy(aPalette, other.aPalette, sizeof aPalette);
    iTransparent = other.iTransparent;
    std::memcpy(rgbTransparent, other.rgbTransparent, sizeof rgbTransparent);
    bGrey = other.bGrey;
    iAlphaBits = other.iAlphaBits;
    pfnProgress = other.pfnProgress;
    pProgressData = other.pProgressData;
    iProgressStep = other.iProgressStep;
    iReadX = other.iReadX;
    iReadY = other.iReadY;
    // The fields above have to be copied first, since AllocPixels reads them. When memory runs out
    // the copy has the right size but no pixels.
    if (other.pPixels && iImageSize) {
        AllocPixels();
        if (pPixels) std::memcpy(pPixels, other.pPixels, iImageSize);
    }
    return *this;
}

// Moves an image over without copying its pixels. The other bitmap receives this one's old section
// and frees it in its turn, but its own size fields stay, so its pixels must not be used
// afterwards. Palette, transparency and progress settings are not taken over.
void CDIBitmap::TakePixels(CDIBitmap& other) {
    std::swap(hDIBSection, other.hDIBSection);
    std::swap(pPixels, other.pPixels);
    iWidth = other.iWidth;
    iHeight = other.iHeight;
    iRowBytes = other.iRowBytes;
    iImageSize = other.iImageSize;
    iBitsPerPixel = other.iBitsPerPixel;
    iType = other.iType;
}

void CDIBitmap::Clear() {
    if (pPixels) std::memset(pPixels, 0, iImageSize);
}

namespace {

// The gate of all single-pixel access: it fails without pixels, outside the image, and when the
// bitmap is of another type than the caller expects. It does not convert between types.
inline bool Inside(const CDIBitmap& b, uint32_t type, int32_t x, int32_t y) {
    return b.pPixels && b.iType == type && x >= 0 && y >= 0 && x < b.iWidth && y < b.iHeight;
}

}  // namespace

bool CDIBitmap::GetBit(int32_t x, int32_t y, uint8_t* value) const {
    if (!Inside(*this, kDIBMono, x, y)) return false;
    // Pixel 10 is in byte 1 under mask 32. A null value turns the call into a plain test of the
    // position.
    if (value) *value = (GetRow(y)[x >> 3] & kBitMask[x & 7]) ? 1 : 0;
    return true;
}

bool CDIBitmap::SetBit(int32_t x, int32_t y, uint8_t value) {
    if (!Inside(*this, kDIBMono, x, y)) return false;
    uint8_t& byte = GetRow(y)[x >> 3];
    if (value)
        byte |= kBitMask[x & 7];
    else
        byte &= uint8_t(~kBitMask[x & 7]);
    return true;
}

bool CDIBitmap::GetIndex(int32_t x, int32_t y, uint8_t* index) const {
    if (!Inside(*this, kDIBIndexed, x, y)) return false;
    if (index) *index = GetRow(y)[x];
    return true;
}

bool CDIBitmap::SetIndex(int32_t x, int32_t y, uint8_t index) {
    if (!Inside(*this, kDIBIndexed, x, y)) return false;
    GetRow(y)[x] = index;
    return true;
}

bool CDIBitmap::GetRGBA(int32_t x, int32_t y, uint8_t* red, uint8_t* green, uint8_t* blue,
                        uint8_t* alpha) const {
    if (!Inside(*this, kDIBDirect, x, y)) return false;
    // The offset is computed in 64 bits because 4 x x is the byte position in the row; the bytes
    // lie in the order blue, green, red, alpha.
    const uint8_t* p = GetRow(y) + 4 * int64_t(x);
    if (blue) *blue = p[0];
    if (green) *green = p[1];
    if (red) *red = p[2];
    if (alpha) *alpha = p[3];
    return true;
}

bool CDIBitmap::SetRGBA(int32_t x, int32_t y, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha) {
    if (!Inside(*this, kDIBDirect, x, y)) return false;
    uint8_t* p = GetRow(y) + 4 * int64_t(x);
    p[0] = blue;
    p[1] = green;
    p[2] = red;
    p[3] = alpha;
    return true;
}

bool CDIBitmap::GetPixel32(int32_t x, int32_t y, uint32_t* value) const {
    if (!Inside(*this, kDIBDirect, x, y)) return false;
    const uint8_t* p = GetRow(y) + 4 * int64_t(x);
    // Put together from bytes, so the value is 0xAARRGGBB on any host, with the same layout that
    // SetPixel32 takes apart.
    if (value) *value = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return true;
}

bool CDIBitmap::SetPixel32(int32_t x, int32_t y, uint32_t value) {
    if (!Inside(*this, kDIBDirect, x, y)) return false;
    uint8_t* p = GetRow(y) + 4 * int64_t(x);
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
    p[2] = uint8_t(value >> 16);
    p[3] = uint8_t(value >> 24);
    return true;
}

// Walks the image row by row across calls, skipping the padding at the row ends. After the last
// pixel it returns false once and rewinds, so the next call starts over at the top left.
bool CDIBitmap::ReadNextIndex(uint8_t* index) {
    if (iType != kDIBIndexed || !pPixels) return false;
    if (iReadX >= iWidth) {
        iReadX = 0;
        ++iReadY;
    }
    if (iReadY >= iHeight || iReadY < 0 || iReadX < 0) {
        iReadX = iReadY = 0;
        return false;
    }
    if (index) *index = GetRow(iReadY)[iReadX];
    ++iReadX;
    return true;
}

// Averages the index values themselves, not their colours; the second parameter is not used. The
// result 0 also stands for a refused block or a stopped run, so it cannot be told from a true
// average of 0.
uint8_t CDIBitmap::AverageBlock(const uint8_t* row, int32_t, int32_t count, int32_t start, int32_t length) {
    if (iType != kDIBIndexed || !pPixels || !row || count < 0 || start < 0 || length < 0) return 0;
    // The block must lie inside the pixels: whole rows from a row start, columns within the row.
    if (row < pPixels || int64_t(start) + length > iRowBytes) return 0;
    uint64_t offset = uint64_t(row - pPixels);
    // A pointer into the middle of a row is refused, because the rows after it are reached by
    // adding iRowBytes.
    if (offset % uint64_t(iRowBytes) != 0) return 0;
    uint64_t firstRow = offset / uint64_t(iRowBytes);
    if (firstRow + uint64_t(count) > uint64_t(iHeight)) return 0;
    uint64_t sum = 0;
    for (int32_t r = 0; r < count; ++r) {
        const uint8_t* p = row + int64_t(r) * iRowBytes + start;
        for (int32_t i = 0; i < length; ++i) sum += p[i];
        if (ProgressStop(uint64_t(r))) return 0;
    }
    // Dividing in two steps rounds down to the same result as one division: a sum of 15 over 2
    // rows of 3 gives 7, then 2. The tests keep an empty block from dividing by 0.
    if (count) sum /= uint32_t(count);
    if (length) sum /= uint32_t(length);
    return uint8_t(sum);
}

uint8_t CDIBitmap::AverageBlockAt(int32_t y, int32_t count, int32_t start, int32_t length) {
    if (!pPixels || y < 0 || y >= iHeight) return 0;
    return AverageBlock(GetRow(y), 0, count, start, length);
}

void CDIBitmap::SetPaletteEntry(int32_t index, uint8_t red, uint8_t green, uint8_t blue) {
    if (index < 0 || index > 255) return;
    aPalette[index][0] = red;
    aPalette[index][1] = green;
    aPalette[index][2] = blue;
    // The count only grows: setting entry 9 in an empty palette makes it 10, with entries 0 to 8
    // as they were.
    if (iNumColors < index + 1) iNumColors = index + 1;
}

bool GetTransparentColor(const CDIBitmap* bitmap, uint8_t rgb[3]) {
    // In a 32-bit image iTransparent serves only as a flag, with -1 for none, and the colour comes
    // from rgbTransparent. In the other types it is the palette index.
    if (!bitmap || bitmap->iTransparent == -1) return false;
    if (bitmap->iType == kDIBDirect) {
        if (rgb) std::memcpy(rgb, bitmap->rgbTransparent, 3);
        return true;
    }
    // Only an index inside the used palette names a colour.
    if (bitmap->iTransparent < 0 || bitmap->iTransparent >= bitmap->iNumColors || bitmap->iTransparent > 255)
        return false;
    if (rgb) std::memcpy(rgb, bitmap->aPalette[bitmap->iTransparent], 3);
    return true;
}

void SetTransparentColor(CDIBitmap* bitmap, const uint8_t rgb[3]) {
    if (!bitmap || !rgb) return;
    if (bitmap->iType == kDIBDirect) {
        std::memcpy(bitmap->rgbTransparent, rgb, 3);
        return;
    }
    int32_t n = bitmap->iNumColors < 0 ? 0 : bitmap->iNumColors > 256 ? 256 : bitmap->iNumColors;
    if (bitmap->iTransparent > 0 && bitmap->iTransparent < n) {
        std::memcpy(bitmap->aPalette[bitmap->iTransparent], rgb, 3);
        return;
    }
    // Prefers an entry that already has the colour. Of several equal entries the first is taken,
    // and pixels with the other indexes do not count as transparent.
    for (int32_t i = 0; i < n; ++i) {
        if (std::memcmp(bitmap->aPalette[i], rgb, 3) == 0) {
            bitmap->iTransparent = i;
            break;
        }
    }
    // No entry matched, so the colour is appended: a palette of 16 gets it as index 16 and then
    // counts 17. A full palette without a match is left unchanged.
    if ((bitmap->iTransparent < 0 || bitmap->iTransparent >= n) && n < 256) {
        std::memcpy(bitmap->aPalette[n], rgb, 3);
        bitmap->iTransparent = n;
        bitmap->iNumColors = n + 1;
    }
}

int32_t CDIBitmap::CompactPalette() {
    if (iType != kDIBIndexed || !pPixels) return 0;
    // First the new numbering, in order of first appearance; an abort leaves the pixels as they were.
    int16_t map[256];
    // Filling with 0xFF bytes makes every int16_t entry -1, meaning not seen yet. The entries are
    // wider than a byte so that -1 stays apart from index 255.
    std::memset(map, 0xFF, sizeof map);
    // For pixels 7, 7, 3 the map sends 7 to 0 and 3 to 1, and next ends as 2.
    int32_t next = 0;
    for (int32_t y = 0; y < iHeight; ++y) {
        const uint8_t* row = GetRow(y);
        for (int32_t x = 0; x < iWidth; ++x)
            if (map[row[x]] < 0) map[row[x]] = int16_t(next++);
        if (ProgressStop(uint64_t(y))) return 0;
    }
    // This pass does not ask the progress callback: stopping halfway would leave old and new
    // numbers mixed in one image.
    for (int32_t y = 0; y < iHeight; ++y) {
        uint8_t* row = GetRow(y);
        for (int32_t x = 0; x < iWidth; ++x) row[x] = uint8_t(map[row[x]]);
    }
    // A transparent index that no pixel uses has no new number, so the image no longer has a
    // transparent colour.
    if (iTransparent >= 0 && iTransparent <= 255) iTransparent = map[iTransparent] < 0 ? -1 : map[iTransparent];
    // The entries are gathered in a second table because moving them within aPalette could
    // overwrite one that is still to be moved.
    uint8_t moved[256][3];
    std::memset(moved, 0, sizeof moved);
    for (int32_t i = 0; i < 256; ++i)
        if (map[i] >= 0) std::memcpy(moved[map[i]], aPalette[i], 3);
    std::memcpy(aPalette, moved, sizeof moved);
    iNumColors = next;
    return next;
}

void CDIBitmap::SetProgressProc(DIBProgressProc proc, uint64_t data, uint64_t step) {
    pfnProgress = proc;
    pProgressData = data;
    iProgressStep = step;
}

void CDIBitmap::GetProgressProc(DIBProgressProc* proc, uint64_t* data, uint64_t* step) const {
    if (proc) *proc = pfnProgress;
    if (data) *data = pProgressData;
    if (step) *step = iProgressStep;
}

bool CDIBitmap::ProgressStop(uint64_t row) const {
    if (!pfnProgress || iProgressStep == 0) return false;
    // Asks the callback only after each full step of rows: with a step of 250 that is after rows
    // 249, 499 and so on, and an image of fewer rows never calls it. A step of 0 turns it off.
    if ((row + 1) % iProgressStep != 0) return false;
    // Any nonzero answer means stop; the caller must then give up its work and return its own
    // failure value.
    return pfnProgress(pProgressData) != 0;
}
