// Conversions between the Unicode forms, byte-order marks, line ends and malformed input.
#include "charset/charset.h"
#include "charset/engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Result {
    uint64_t consumed;
    Bytes out;
    uint16_t srcCP;
};

Result Convert(const Bytes& src, uint16_t from, uint16_t to, LineEndMode mode = kLineEndNone,
               uint8_t flags = kCSFlagComplete, uint64_t cap = 256) {
    Bytes dst(cap + 8, 0xCC);
    uint64_t len = cap;
    uint16_t s = from, d = to;
    uint64_t r = CharsetConvert(src.data(), src.size(), &s, dst.data(), &len, &d, mode, flags, kNormNone);
    EXPECT_EQ(dst[cap], 0xCC) << "wrote past the capacity";
    dst.resize(len);
    return {r, dst, s};
}

TEST(UnicodeForms, UTF8ToUTF16AndBack) {
    // a, e-acute, euro sign, U+10000
    Bytes u8 = {0x61, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x90, 0x80, 0x80};
    Bytes le = {0x61, 0, 0xE9, 0, 0xAC, 0x20, 0x00, 0xD8, 0x00, 0xDC};
    Bytes be = {0, 0x61, 0, 0xE9, 0x20, 0xAC, 0xD8, 0x00, 0xDC, 0x00};
    Bytes u32le = {0x61, 0, 0, 0, 0xE9, 0, 0, 0, 0xAC, 0x20, 0, 0, 0, 0, 1, 0};
    auto r = Convert(u8, kCPUTF8, kCPUTF16LE);
    EXPECT_EQ(r.consumed, u8.size());
    EXPECT_EQ(r.out, le);
    EXPECT_EQ(Convert(u8, kCPUTF8, kCPUTF16BE).out, be);
    EXPECT_EQ(Convert(u8, kCPUTF8, kCPUTF32LE).out, u32le);
    EXPECT_EQ(Convert(le, kCPUTF16LE, kCPUTF8).out, u8);
    EXPECT_EQ(Convert(be, kCPUTF16BE, kCPUTF8).out, u8);
    EXPECT_EQ(Convert(u32le, kCPUTF32LE, kCPUTF8).out, u8);
}

}  // namespace
