// The Macintosh colour icon and 16 x 16 icon readers. Every part is checked against the data's
// size before it is read.
#include "image/bmppcx.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

uint16_t GetBE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t GetBE32(const uint8_t* p) { return uint32_t(GetBE16(p)) << 16 | GetBE16(p + 2); }

// QuickDraw order is top, left, bottom, right. The casts keep the sign, since coordinates may be
// negative.
void GetBERect(const uint8_t* p, RECT* rect) {
    rect->top = int16_t(GetBE16(p));
    rect->left = int16_t(GetBE16(p + 2));
    rect->bottom = int16_t(GetBE16(p + 4));
    rect->right = int16_t(GetBE16(p + 6));
}

// Works in place from right to left, because a left-to-right pass would overwrite packed bytes not
// yet read. The row needs room for one byte per pixel; 0xA0 becomes 1, 0, 1, 0, 0, 0, 0, 0.
void Expand1To8(uint8_t* row, int32_t pixels) {
    for (int32_t x = pixels - 1; x >= 0; --x) row[x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
}

// Same order for the same reason; 0x1B becomes 0, 1, 2, 3.
void Expand2To8(uint8_t* row, int32_t pixels) {
    for (int32_t x = pixels - 1; x >= 0; --x) row[x] = (row[x >> 2] >> (6 - 2 * (x & 3))) & 3;
}

namespace {

// Call this after entries 1 to used are set, as they are compared here. Each clash raises the
// third byte by one and calls for another pass; at most 255 other entries cannot occupy its 256
// values, so the loop ends.
void SetTransparentGrey(CDIBitmap* bitmap, int32_t used) {
    bitmap->SetPaletteEntry(0, 192, 192, 192);
    bitmap->iTransparent = 0;
    // The transparent grey must differ from every colour of the icon.
    for (bool clash = true; clash;) {
        clash = false;
        for (int32_t i = 1; i <= used && i < 256; ++i)
            if (std::memcmp(bitmap->aPalette[i], bitmap->aPalette[0], 3) == 0) {
                ++bitmap->aPalette[0][2];
                clash = true;
            }
    }
}

}  // namespace

int32_t ReadSmallIcon(const uint8_t* data, uint64_t size, CDIBitmap* bitmap) {
    // 32 bytes of pixels are followed by 32 of mask, two bytes a row in each.
    if (!data || !bitmap || size < 64) return kImgBadData;
    if (!bitmap->Create(16, 16, kDIBIndexed)) return kImgNoData;
    bitmap->iNumColors = 0;
    bitmap->SetPaletteEntry(1, 0, 0, 0);
    SetTransparentGrey(bitmap, 1);
    for (int32_t i = 0; i < 16; ++i) {
        uint8_t pixels[16], mask[16];
        std::memcpy(pixels, data + 2 * i, 2);
        std::memcpy(mask, data + 32 + 2 * i, 2);
        Expand1To8(pixels, 16);
        Expand1To8(mask, 16);
        uint8_t* row = bitmap->GetRow(i);
        for (int32_t x = 0; x < 16; ++x) row[x] = mask[x] ? pixels[x] : 0;
    }
    bitmap->ResetReadCursor();
    return 0;
}

int32_t ReadColorIcon(const uint8_t* data, uint64_t size, CDIBitmap* bitmap) {
    if (!data || !bitmap || size < 82) return kImgBadData;
    // The top bits of the row bytes field are flags, not part of the length.
    uint32_t rowBytes = GetBE16(data + 4) & 0xFFF;
    RECT frame, maskBounds, iconBounds;
    GetBERect(data + 6, &frame);
    // The cast turns a difference too big for 16 bits negative, such as 65535 into -1, and the
    // next test rejects it.
    int32_t width = int16_t(frame.right - frame.left), height = int16_t(frame.bottom - frame.top);
    if (width <= 0 || height <= 0) return kImgBadData;
    int32_t pixelSize = GetBE16(data + 32);
    if (pixelSize != 1 && pixelSize != 2 && pixelSize != 4 && pixelSize != 8) return kImgBadData;
    uint32_t maskRowBytes = GetBE16(data + 54) & 0xFFF;
    GetBERect(data + 56, &maskBounds);
    uint32_t iconRowBytes = GetBE16(data + 68) & 0xFFF;
    GetBERect(data + 70, &iconBounds);
    int64_t maskHeight = maskBounds.bottom - maskBounds.top, iconHeight = iconBounds.bottom - iconBounds.top;
    if (maskHeight < 0) maskHeight = 0;
    if (iconHeight < 0) iconHeight = 0;
    uint64_t maskAt = 82;
    // The one-bit icon after the mask is not used; its size is needed to find the colour table.
    uint64_t tableAt = maskAt + maskRowBytes * uint64_t(maskHeight) + iconRowBytes * uint64_t(iconHeight);
    if (tableAt + 8 > size) return kImgBadData;
    // The table stores its entry count less one, so 255 means 256 entries of 8 bytes.
    uint32_t s = GetBE16(data + tableAt + 6);
    if (s > 255) return kImgBadData;
    uint64_t pixelsAt = tableAt + 8 + (uint64_t(s) + 1) * 8;
    // pixelsAt is tested first so that size - pixelsAt cannot wrap below zero.
    if (pixelsAt > size || uint64_t(rowBytes) * uint64_t(height) > size - pixelsAt) return kImgBadData;
    // Every pixel of a row must lie within its row bytes.
    if (uint64_t(rowBytes) * 8 < uint64_t(width) * uint64_t(pixelSize)) return kImgBadData;
    if (CheckImageSize(width, height) != 0) return kImgBadData;
    if (!bitmap->Create(width, height, kDIBIndexed)) return kImgNoData;
    std::vector<uint8_t> row, mask;
    try {
        // Holds both the packed bytes and the expanded pixels: 16 row bytes at 4 bits need 32,
        // plus 8 spare.
        row.assign(uint64_t(rowBytes) * 8 / uint64_t(pixelSize) + 8, 0);
        mask.assign(uint64_t(width) + 8, 0);
    } catch (const std::bad_alloc&) {
        return kImgNoData;
    }
    uint32_t counts[256] = {};
    for (int32_t y = 0; y < height; ++y) {
        std::fill(row.begin(), row.end(), 0);
        std::memcpy(row.data(), data + pixelsAt + uint64_t(y) * rowBytes, rowBytes);
        switch (pixelSize) {
        case 1: Expand1To8(row.data(), width); break;
        case 2: Expand2To8(row.data(), width); break;
        case 4: Expand4To8(row.data(), width); break;
        default: break;
        }
        // The bitmap holds raw pixel values until the last loop turns them into palette indexes.
        std::memcpy(bitmap->GetRow(y), row.data(), uint64_t(width));
        for (int32_t x = 0; x < width; ++x) ++counts[row[x]];
    }
    // The colour table: values (masked to the 256-entry map) to palette indexes from 1 on.
    int16_t map[256];
    // A value without a table entry stays at 0, so its pixels become transparent.
    std::memset(map, 0, sizeof map);
    const uint8_t* table = data + tableAt + 8;
    int32_t givenUp = -1;
    if (s == 255) {
        // A full table leaves no index free for transparency: the rarest value gives its own up.
        givenUp = 0;
        for (int32_t v = 1; v < 256; ++v)
            if (counts[v] < counts[givenUp]) givenUp = v;
    }
    bitmap->iNumColors = 0;
    int32_t next = 1;
    for (uint32_t k = 0; k <= s; ++k) {
        const uint8_t* e = table + 8 * k;
        int32_t value = GetBE16(e) & 0xFF;
        if (value == givenUp) continue;
        // Repeated values can leave more than 255 entries to place even after one is given up.
        if (next > 255) break;
        bitmap->SetPaletteEntry(next, e[2], e[4], e[6]);
        // If a value occurs twice, the later entry wins.
        map[value] = int16_t(next++);
    }
    int32_t used = next - 1;
    if (givenUp >= 0) {
        // Pixels of the given-up value take the nearest remaining colour.
        const uint8_t* e = nullptr;
        for (uint32_t k = 0; k <= s; ++k)
            if ((GetBE16(table + 8 * k) & 0xFF) == givenUp) e = table + 8 * k;
        // Squared distances reach at most 3 * 255 * 255 = 195075, well inside 32 bits. Without a
        // table entry for the value, index 1 stands.
        int32_t best = 1, bestDistance = INT32_MAX;
        for (int32_t i = 1; e && i <= used; ++i) {
            int32_t dr = bitmap->aPalette[i][0] - e[2], dg = bitmap->aPalette[i][1] - e[4], db = bitmap->aPalette[i][2] - e[6];
            int32_t d = dr * dr + dg * dg + db * db;
            if (d < bestDistance) bestDistance = d, best = i;
        }
        map[givenUp] = int16_t(best);
    }
    SetTransparentGrey(bitmap, used);
    for (int32_t y = 0; y < height; ++y) {
        std::fill(mask.begin(), mask.end(), 0);
        // Rows below the mask's own height keep a zero mask and come out transparent.
        if (y < maskHeight) {
            // Copies no more mask bytes than the width needs: 20 pixels take 3. If the mask is
            // narrower than the icon, the columns past it stay zero.
            uint64_t n = std::min<uint64_t>(maskRowBytes, (uint64_t(width) + 7) / 8);
            std::memcpy(mask.data(), data + maskAt + uint64_t(y) * maskRowBytes, n);
            Expand1To8(mask.data(), std::min<int32_t>(width, int32_t(n * 8)));
        }
        uint8_t* out = bitmap->GetRow(y);
        for (int32_t x = 0; x < width; ++x) out[x] = mask[x] ? uint8_t(map[out[x]]) : 0;
    }
    bitmap->ResetReadCursor();
    return 0;
}
