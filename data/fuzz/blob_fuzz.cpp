// Arbitrary bytes as picture blobs (given exactly the input's bytes), and, behind a valid header
// whose lengths agree, as the blob's resource part. Any preview found must lie inside the blob.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "data/blob.h"
#include "zp/zp_endian.h"

namespace {

void Check(const uint8_t* blob, size_t size) {
    uint32_t n = 0;
    uint16_t kind = 0;
    const uint8_t* p = GetBlobJPEG(blob, size, &n, &kind);
    if (p) {
        if (p < blob || p > blob + size || n > size_t(blob + size - p)) __builtin_trap();
        if (kind != kFieldKindJPEG) __builtin_trap();
    } else if (n != 0) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> exact(data, data + size);
    Check(exact.data(), exact.size());
    if (size == 0) return 0;
    // The input as a resource part behind a header that points at it, with the first input byte
    // choosing a gap between header and part.
    size_t gap = data[0] % 8;
    std::vector<uint8_t> blob(kBlobHeaderSize + gap, 0);
    std::memcpy(blob.data(), "MGBlob Hdr", 10);
    ZPPutBE16(blob.data() + 10, uint16_t(kBlobHeaderSize));
    ZPPutBE32(blob.data() + 58, uint32_t(gap));
    ZPPutBE32(blob.data() + 62, uint32_t(size - 1));
    blob.insert(blob.end(), data + 1, data + size);
    Check(blob.data(), blob.size());
    return 0;
}
