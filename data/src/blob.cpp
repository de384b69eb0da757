// Picture blobs.
#include "data/blob.h"

#include <cstring>

#include "zp/zp_endian.h"
#include "zp/zp_resource.h"

const uint8_t* GetBlobJPEG(const uint8_t* blob, size_t length, uint32_t* pictureLength, uint16_t* fieldKind) {
    if (pictureLength) *pictureLength = 0;
    if (!blob || length < kBlobHeaderSize || std::memcmp(blob, "MGBlob Hdr", 10) != 0) return nullptr;
    const uint64_t header = ZPGetBE16(blob + 10);
    const uint64_t offset = ZPGetBE32(blob + 58);
    const int32_t resLength = static_cast<int32_t>(ZPGetBE32(blob + 62));
    if (resLength <= 0) return nullptr;
    // Each part is bounded by the blob and the sum taken in 64 bits: 32-bit sums could wrap round
    // to the blob's size and place the resource part outside it.
    const uint64_t size = length;
    if (header > size || offset > size || uint64_t(resLength) > size) return nullptr;
    if (header + offset + uint64_t(resLength) != size) return nullptr;
    if (fieldKind) *fieldKind = kFieldKindJPEG;
    uint32_t n = 0;
    const uint8_t* jpeg = FindResourceInImage(blob + header + offset, size_t(resLength), ZPMakeFourCC("JPEG"), 32765, &n);
    if (!jpeg) return nullptr;
    if (pictureLength) *pictureLength = n;
    return jpeg;
}
