#include "zp/zp_types.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(FourCC, IsBigEndianLikeAResourceMap) {
    const uint8_t wire[4] = {'S', 'T', 'R', '#'};
    uint32_t v = (uint32_t(wire[0]) << 24) | (uint32_t(wire[1]) << 16) | (uint32_t(wire[2]) << 8) | wire[3];
    EXPECT_EQ(ZPMakeFourCC("STR#"), v);
    EXPECT_EQ(ZPMakeFourCC('Z', 'P', 'T', 'Z'), 0x5A50545Au);
}
