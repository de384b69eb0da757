// Helpers of the inetcli tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zp/zp_hex.h"

namespace inettest {

// Bytes from hexadecimal text; blanks separate groups for the reader.
inline std::vector<uint8_t> Hex(const char* h) {
    std::string digits;
    for (; *h; h++)
        if (*h != ' ') digits += *h;
    std::vector<uint8_t> v(digits.size() / 2);
    EXPECT_TRUE(ZPHexDecode(digits.data(), digits.size(), v.data())) << digits;
    return v;
}

}  // namespace inettest
