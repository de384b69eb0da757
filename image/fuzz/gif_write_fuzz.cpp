// Arbitrary bitmaps through both GIF writers: the first bytes choose the type, size, colour count
// and transparent index, the rest are the pixels. Every GIF written must read back to the colours
// of the bitmap as it was before writing.
#include "image/gif.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> Colours(const CDIBitmap& b) {
    std::vector<uint8_t> out;
    for (int32_t y = 0; y < b.iHeight; ++y)
        for (int32_t x = 0; x < b.iWidth; ++x) {
            uint8_t i = 0, r = 0, g = 0, bl = 0;
            if (b.iType == kDIBDirect) {
                b.GetRGBA(x, y, &r, &g, &bl, nullptr);
            } else {
                if (b.iType == kDIBMono)
                    b.GetBit(x, y, &i);
                else
                    b.GetIndex(x, y, &i);
                r = b.aPalette[i][0], g = b.aPalette[i][1], bl = b.aPalette[i][2];
            }
            out.insert(out.end(), {r, g, bl});
        }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    uint32_t type = data[0] % 2 == 0 ? kDIBIndexed : data[0] % 4 == 1 ? kDIBMono : kDIBDirect;
    int32_t w = 1 + data[1] % 64, h = 1 + data[2] % 64;
    int32_t colours = 1 + data[3];
    int32_t transparent = data[4] < 128 ? -1 : data[4] % colours;
    bool lzw = data[5] & 1;
    data += 6, size -= 6;
    CDIBitmap b;
    if (!b.Create(w, h, type)) __builtin_trap();
    for (int32_t i = 0; i < colours; ++i) b.SetPaletteEntry(i, uint8_t(i * 3), uint8_t(i * 5), uint8_t(i * 7));
    size_t at = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint8_t v = size ? data[at++ % size] : 0;
            if (type == kDIBMono)
                b.SetBit(x, y, v & 1);
            else if (type == kDIBIndexed)
                b.SetIndex(x, y, uint8_t(v % colours));
            else
                b.SetRGBA(x, y, uint8_t(v & 0xE0), uint8_t(v << 3), uint8_t(v << 6), 255);
        }
    b.iTransparent = type == kDIBDirect ? -1 : transparent;
    std::vector<uint8_t> want = Colours(b);
    ZPHandle out = lzw ? b.SaveGIFLZW() : b.SaveGIFRunLength();
    if (!out) __builtin_trap();
    const uint8_t* q = static_cast<const uint8_t*>(ZPLockHandle(out));
    CDIBitmap back;
    if (ReadGIF(q, ZPGetHandleSize64(out), &back) != 0) __builtin_trap();
    // Direct pixels of at most 256 colours (here 256 at most) are quantized exactly.
    if (Colours(back) != want) __builtin_trap();
    ZPUnlockHandle(out);
    ZPDisposeHandle(out);
    return 0;
}
