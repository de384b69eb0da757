// Arbitrary bytes through identification (every hint and the first DCX pages) and through the
// reader of every format, each given exactly the input's bytes. Whatever is identified must
// describe the bytes present, and a bitmap a reader fills must be whole.
#include "image/imagelib.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> exact(data, data + size);
    const uint8_t* p = exact.empty() ? reinterpret_cast<const uint8_t*>("") : exact.data();
    for (int32_t hint = 0; hint <= 11; ++hint) {
        for (int32_t page = 0; page < 3; ++page) {
            ImageInfo info;
            int32_t format = IdentifyImage(p, exact.size(), &info, hint, page);
            if (format < 0) __builtin_trap();
            if (info.iPages < 0) __builtin_trap();
            if (format == 0 && (info.iWidth || info.iHeight || info.iColors || info.iPages)) __builtin_trap();
        }
    }
    tBMPLayout layout;
    if (ParseBMPHeader(&layout, p, exact.size()) == 0) {
        if (layout.pixels < p || layout.pixels > p + exact.size()) __builtin_trap();
        if (layout.colorTable && (layout.colorTable < p || layout.colorTable > p + exact.size())) __builtin_trap();
    }
    const uint8_t* page;
    uint64_t pageSize;
    for (int32_t i = 0; i < 3; ++i)
        if (DCXFindPage(p, exact.size(), i, &page, &pageSize) &&
            (page < p || pageSize > uint64_t(p + exact.size() - page)))
            __builtin_trap();
    for (int32_t format = 0; format <= 11; ++format) {
        CDIBitmap bitmap;
        int32_t rc = LoadImageData(p, exact.size(), format, 0, &bitmap, 1);
        if ((format < 1 || format > 10) && rc != kImgBadFormat) __builtin_trap();
        if (rc == 0 && bitmap.pPixels) {
            // Touch the last byte of the last row: the whole image must be there.
            volatile uint8_t last = bitmap.GetRow(bitmap.iHeight - 1)[bitmap.iRowBytes - 1];
            (void)last;
            if (bitmap.iImageSize != uint64_t(bitmap.iRowBytes) * uint64_t(bitmap.iHeight)) __builtin_trap();
        }
    }
    return 0;
}
