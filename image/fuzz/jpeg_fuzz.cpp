// Arbitrary bytes through the JPEG reader and its header reader, given exactly the input's bytes
// and a message buffer of exactly its documented size. A bitmap the reader fills must be whole,
// and the message must end inside its buffer.
#include "image/imagelib.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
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
    if (JPEGInfo(p, exact.size(), &info) && (info.iWidth <= 0 || info.iHeight <= 0 || info.iPages != 1))
        __builtin_trap();
    std::unique_ptr<char[]> message(new char[kImageMessageSize]);
    CDIBitmap bitmap;
    int32_t rc = ReadJPEG(p, exact.size(), &bitmap, message.get());
    if (!std::memchr(message.get(), 0, kImageMessageSize)) __builtin_trap();
    if (rc != 0 && rc != -1) __builtin_trap();
    if (rc == 0) {
        if (!bitmap.pPixels || (bitmap.iType != kDIBIndexed && bitmap.iType != kDIBDirect)) __builtin_trap();
        volatile uint8_t last = bitmap.GetRow(bitmap.iHeight - 1)[bitmap.iRowBytes - 1];
        (void)last;
    }
    return 0;
}
