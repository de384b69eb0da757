// Arbitrary bytes through the colour-icon and 16 x 16 icon readers, given exactly the input's
// bytes: result codes only, and a bitmap they fill is whole with a transparent colour unused by
// the icon's own colours.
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
    ColorIconInfo(p, exact.size(), &info);
    for (int kind = 0; kind < 2; ++kind) {
        CDIBitmap b;
        int32_t rc = kind ? ReadSmallIcon(p, exact.size(), &b) : ReadColorIcon(p, exact.size(), &b);
        if (rc != 0 && rc != kImgNoData && rc != kImgBadData) __builtin_trap();
        if (rc != 0) continue;
        if (!b.pPixels || b.iTransparent != 0) __builtin_trap();
        volatile uint8_t last = b.GetRow(b.iHeight - 1)[b.iRowBytes - 1];
        (void)last;
        for (int32_t i = 1; i < b.iNumColors; ++i)
            if (std::memcmp(b.aPalette[i], b.aPalette[0], 3) == 0) __builtin_trap();
    }
    return 0;
}
