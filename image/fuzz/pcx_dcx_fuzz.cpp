// Arbitrary bytes through the PCX reader, the DCX page reader (pages 0 to 2) and the information
// readers, given exactly the input's bytes; an 8-bit bitmap read is written as PCX and reads back
// to the same indexes.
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
    ImageInfo info;
    PCXInfo(p, exact.size(), &info);
    for (int32_t page = 0; page < 3; ++page) DCXInfo(p, exact.size(), page, &info);
    CDIBitmap bitmap;
    int32_t rc = ReadPCX(p, exact.size(), &bitmap);
    if (rc != 0 && rc != -1 && rc != kImgNoData && rc != kImgBadData) __builtin_trap();
    if (rc == 0) {
        if (!bitmap.pPixels) __builtin_trap();
        volatile uint8_t last = bitmap.GetRow(bitmap.iHeight - 1)[bitmap.iRowBytes - 1];
        (void)last;
        if (bitmap.iType == kDIBIndexed && uint64_t(bitmap.iWidth) * uint64_t(bitmap.iHeight) <= 65536) {
            ZPHandle h = WritePCX(&bitmap);
            if (!h) __builtin_trap();
            const uint8_t* q = static_cast<const uint8_t*>(ZPLockHandle(h));
            CDIBitmap back;
            if (ReadPCX(q, ZPGetHandleSize64(h), &back) != 0) __builtin_trap();
            for (int32_t y = 0; y < bitmap.iHeight; ++y)
                if (std::memcmp(back.GetRow(y), bitmap.GetRow(y), size_t(bitmap.iWidth)) != 0) __builtin_trap();
            ZPUnlockHandle(h);
            ZPDisposeHandle(h);
        }
    }
    for (int32_t page = 0; page < 3; ++page) {
        CDIBitmap b;
        ReadDCX(p, exact.size(), page, &b);
    }
    return 0;
}
