// Arbitrary bytes through the BMP reader, given exactly the input's bytes: the reader answers a
// result code and a bitmap it fills is whole; what the BMP writer makes of it reads back equal.
#include "image/bmppcx.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetImagePixelLimit(16u << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> exact(data, data + size);
    const uint8_t* p = exact.empty() ? reinterpret_cast<const uint8_t*>("") : exact.data();
    CDIBitmap bitmap;
    int32_t rc = ReadBMP(p, exact.size(), &bitmap);
    if (rc != 0 && rc != kImgNoData && rc != kImgBadData && rc != kImgBadDepth) __builtin_trap();
    if (rc != 0) return 0;
    if (!bitmap.pPixels) __builtin_trap();
    volatile uint8_t last = bitmap.GetRow(bitmap.iHeight - 1)[bitmap.iRowBytes - 1];
    (void)last;
    if (bitmap.iType == kDIBIndexed && uint64_t(bitmap.iWidth) * uint64_t(bitmap.iHeight) <= 65536) {
        CDIBitmap copy(bitmap);
        ZPHandle h = WriteBMP(&copy);
        if (!h) __builtin_trap();
        const uint8_t* q = static_cast<const uint8_t*>(ZPLockHandle(h));
        CDIBitmap back;
        if (ReadBMP(q, ZPGetHandleSize64(h), &back) != 0) __builtin_trap();
        for (int32_t y = 0; y < copy.iHeight; ++y)
            for (int32_t x = 0; x < copy.iWidth; ++x) {
                uint8_t a = 0, b = 0;
                if (back.iType == kDIBMono)
                    back.GetBit(x, y, &b);
                else
                    back.GetIndex(x, y, &b);
                copy.GetIndex(x, y, &a);
                if (std::memcmp(back.aPalette[b], copy.aPalette[a], 3) != 0) __builtin_trap();
            }
        ZPUnlockHandle(h);
        ZPDisposeHandle(h);
    }
    return 0;
}
