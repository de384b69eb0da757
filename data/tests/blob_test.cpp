// Picture blobs: the JPEG preview found through the blob header and its resource part.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/blob.h"
#include "zp/zp_endian.h"

namespace {

// A resource part holding one resource of the type and id.
std::vector<uint8_t> ResourcePart(const char* type, int16_t id, const std::string& data) {
    const uint32_t dataOff = 16, dataLen = 4 + uint32_t(data.size());
    const uint32_t mapOff = dataOff + dataLen, mapLen = 50;
    std::vector<uint8_t> r(mapOff + mapLen, 0);
    ZPPutBE32(&r[0], dataOff);
    ZPPutBE32(&r[4], mapOff);
    ZPPutBE32(&r[8], dataLen);
    ZPPutBE32(&r[12], mapLen);
    ZPPutBE32(&r[16], uint32_t(data.size()));
    std::memcpy(&r[20], data.data(), data.size());
    uint8_t* map = &r[mapOff];
    std::memcpy(map, &r[0], 16);
    ZPPutBE16(map + 24, 28);      // type list
    ZPPutBE16(map + 26, 50);      // name list
    ZPPutBE16(map + 28, 0);       // one type
    std::memcpy(map + 30, type, 4);
    ZPPutBE16(map + 34, 0);       // one resource
    ZPPutBE16(map + 36, 10);      // its reference, from the type list
    ZPPutBE16(map + 38, uint16_t(id));
    ZPPutBE16(map + 40, 0xFFFF);  // no name
    ZPPutBE32(map + 42, 0);       // data at 0 of the data area
    return r;
}

std::vector<uint8_t> Blob(uint16_t header, uint32_t offset, int32_t length, const std::vector<uint8_t>& part,
                          size_t gap = 0) {
    std::vector<uint8_t> b(header + gap, 0);
    std::memcpy(b.data(), "MGBlob Hdr", 10);
    ZPPutBE16(&b[10], header);
    ZPPutBE32(&b[58], offset);
    ZPPutBE32(&b[62], uint32_t(length));
    b.insert(b.end(), part.begin(), part.end());
    return b;
}

TEST(BlobTest, Cases) {
    const std::string jpeg = "\xFF\xD8\xFF\xE0 preview bytes \xFF\xD9";
    const std::vector<uint8_t> part = ResourcePart("JPEG", 32765, jpeg);
    const int32_t L = int32_t(part.size());
    std::vector<uint8_t> good = Blob(74, 0, L, part);
    std::vector<uint8_t> gap = Blob(74, 6, L, part, 6);
    std::vector<uint8_t> wide = Blob(90, 0, L, part);
    std::vector<uint8_t> cut(good.begin(), good.end() - 1);
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    std::vector<uint8_t> noJpeg = Blob(74, 0, L, ResourcePart("JPEG", 32764, jpeg));
    std::vector<uint8_t> otherType = Blob(74, 0, L, ResourcePart("PICT", 32765, jpeg));
    std::vector<uint8_t> badTag = good;
    badTag[3] = 'x';  // "MGBxob Hdr"
    std::vector<uint8_t> forty(good.begin(), good.begin() + 40);
    std::vector<uint8_t> zeroLength = Blob(74, 0, 0, {});
    std::vector<uint8_t> negative = Blob(74, 0, -5, part);
    // Lengths whose 32-bit sum wraps round to the blob's size.
    const int32_t bigL = 0x7FFFFF00;
    std::vector<uint8_t> wrap = Blob(74, uint32_t(0x100000000ull - uint64_t(bigL) + part.size()), bigL, part);
    ASSERT_EQ(uint32_t(74 + uint32_t(0x100000000ull - uint64_t(bigL) + part.size()) + uint32_t(bigL)),
              uint32_t(wrap.size()));
    std::vector<uint8_t> wrapLength = Blob(74, 20, int32_t(0x7FFFFFFF), part);
    std::vector<uint8_t> headerPast = Blob(0xFFFF, 0, L, part);
    headerPast.resize(74 + part.size());

    struct Case {
        const char* what;
        const std::vector<uint8_t>* blob;
        bool found;
        bool kindSet;
    } cases[] = {
        {"plain blob", &good, true, true},
        {"resource part after a gap", &gap, true, true},
        {"longer header", &wide, true, true},
        {"one byte missing", &cut, false, false},
        {"one byte extra", &longer, false, false},
        {"no JPEG 32765", &noJpeg, false, true},
        {"other type", &otherType, false, true},
        {"bad tag", &badTag, false, false},
        {"40 bytes", &forty, false, false},
        {"resource length 0", &zeroLength, false, false},
        {"negative resource length", &negative, false, false},
        {"wrapping offset", &wrap, false, false},
        {"huge resource length", &wrapLength, false, false},
        {"header longer than the blob", &headerPast, false, false},
    };
    for (const Case& c : cases) {
        // Copies of exactly the blob's size, so that a read past it is seen by the sanitizer.
        std::vector<uint8_t> copy(*c.blob);
        uint32_t n = 77;
        uint16_t kind = 3;
        const uint8_t* p = GetBlobJPEG(copy.data(), copy.size(), &n, &kind);
        EXPECT_EQ(c.found, p != nullptr) << c.what;
        EXPECT_EQ(c.kindSet ? 129 : 3, kind) << c.what;
        if (c.found) {
            ASSERT_EQ(jpeg.size(), n) << c.what;
            EXPECT_EQ(jpeg, std::string(reinterpret_cast<const char*>(p), n)) << c.what;
            EXPECT_GE(p, copy.data());
            EXPECT_LE(p + n, copy.data() + copy.size());
        } else {
            EXPECT_EQ(0u, n) << c.what;
        }
    }
    uint32_t n = 5;
    EXPECT_EQ(nullptr, GetBlobJPEG(nullptr, 100, &n, nullptr));
    EXPECT_EQ(0u, n);
}

}  // namespace
