// Arbitrary bytes through the GIF reader and its header reader, given exactly the input's bytes.
// A bitmap the reader fills must be whole, and what the LZW writer makes of it must read back to
// the same pixels.
#include "image/gif.h"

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
    // Identification reports the sizes as stored (0 included); a colour table has 2 to 256 entries.
    if (GIFInfo(p, exact.size(), &info) && (info.iWidth < 0 || info.iHeight < 0 || info.iColors < 2 || info.iColors > 256))
        __builtin_trap();
    CDIBitmap bitmap;
    int32_t rc = ReadGIF(p, exact.size(), &bitmap);
    if (rc != 0 && rc != kGIFDataEnded && rc != kGIFBadCode && rc != kGIFPixelFailed && rc != kImgNoData &&
        rc != kImgBadData)
        __builtin_trap();
    if (rc != 0) return 0;
    if (!bitmap.pPixels) __builtin_trap();
    volatile uint8_t last = bitmap.GetRow(bitmap.iHeight - 1)[bitmap.iRowBytes - 1];
    (void)last;
    if (bitmap.iType == kDIBIndexed && uint64_t(bitmap.iWidth) * uint64_t(bitmap.iHeight) <= 65536) {
        CDIBitmap copy(bitmap);
        ZPHandle h = copy.SaveGIFLZW();
        if (!h) __builtin_trap();
        const uint8_t* q = static_cast<const uint8_t*>(ZPLockHandle(h));
        CDIBitmap back;
        if (ReadGIF(q, ZPGetHandleSize64(h), &back) != 0) __builtin_trap();
        for (int32_t y = 0; y < bitmap.iHeight; ++y)
            if (std::memcmp(back.GetRow(y), bitmap.GetRow(y), size_t(bitmap.iWidth)) != 0) __builtin_trap();
        ZPUnlockHandle(h);
        ZPDisposeHandle(h);
    }
    return 0;
}
