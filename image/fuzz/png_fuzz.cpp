// Arbitrary bytes through the PNG reader (both flags) and its header reader, given exactly the
// input's bytes. A bitmap the reader fills must be whole; what it writes back must read again.
#include "image/imagelib.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Sizes a small input can claim are kept to what the fuzzer's memory allows.
    SetImagePixelLimit(16u << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> exact(data, data + size);
    const uint8_t* p = exact.empty() ? reinterpret_cast<const uint8_t*>("") : exact.data();
    ImageInfo info;
    if (PNGInfo(p, exact.size(), &info) && (info.iWidth <= 0 || info.iHeight <= 0 || info.iColors > 256))
        __builtin_trap();
    for (int32_t flags : {0, 1}) {
        CDIBitmap bitmap;
        int32_t rc = ReadPNG(p, exact.size(), &bitmap, flags);
        if (rc != 0 && rc != -1 && rc != kImgNoData && rc != kImgBadData) __builtin_trap();
        if (rc != 0) continue;
        if (!bitmap.pPixels) __builtin_trap();
        volatile uint8_t last = bitmap.GetRow(bitmap.iHeight - 1)[bitmap.iRowBytes - 1];
        (void)last;
        if (flags == 1 && uint64_t(bitmap.iWidth) * uint64_t(bitmap.iHeight) <= 4096) {
            ZPHandle h = WritePNG(&bitmap);
            if (!h) __builtin_trap();
            CDIBitmap again;
            const uint8_t* q = static_cast<const uint8_t*>(ZPLockHandle(h));
            if (ReadPNG(q, ZPGetHandleSize64(h), &again, 1) != 0 || again.iWidth != bitmap.iWidth ||
                again.iHeight != bitmap.iHeight)
                __builtin_trap();
            ZPUnlockHandle(h);
            ZPDisposeHandle(h);
        }
    }
    return 0;
}
