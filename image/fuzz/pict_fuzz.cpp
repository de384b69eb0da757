// Arbitrary bytes through the PICT reader (and so the whole opcode walk and the drawing layer),
// given exactly the input's bytes: -1 or 0, and a picture read whole is a 32-bit bitmap of its
// frame's size. The same bytes are also played onto a small context at an offset and through a
// clip, so that mapped and clipped rows are walked too.
#include "image/imagelib.h"
#include "image/pict.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetImagePixelLimit(4u << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> exact(data, data + size);
    const uint8_t* p = exact.empty() ? reinterpret_cast<const uint8_t*>("") : exact.data();
    ImageInfo info;
    bool known = PICTInfo(p, exact.size(), &info);
    CDIBitmap b;
    int32_t rc = ReadPICT(p, exact.size(), &b);
    if (rc != 0 && rc != -1) __builtin_trap();
    if (rc == 0) {
        if (!known || b.iType != kDIBDirect || b.iWidth != info.iWidth || b.iHeight != info.iHeight) __builtin_trap();
        volatile uint8_t last = b.GetRow(b.iHeight - 1)[b.iRowBytes - 1];
        (void)last;
    }
    CDIBitmap small;
    if (small.Create(23, 17, kDIBDirect)) {
        HDC dc = CreateCompatibleDC(nullptr);
        if (dc) {
            HGDIOBJ old = SelectObject(dc, small.hDIBSection);
            RECT dst{-5, 3, 40, 30}, clip{2, 0, 20, 15};
            int8_t r = DrawPICT(dc, p, exact.size(), &dst, &clip, true);
            if (r != 0 && r != -1) __builtin_trap();
            SelectObject(dc, old);
            DeleteDC(dc);
        }
    }
    return 0;
}
