#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "zp/zp_texthash.h"

TEST(HashTest, KnownValues) {
    struct Case {
        const char* text;
        uint32_t hash;
    } cases[] = {
        {"", 0},
        {"a", 0x61},
        {"ab", 0x672},
        {"printf", 0x077905a6},
        {"exit", 0x0006cf04},
        {"abcdefghijklmnop", 0x0bb9a310},
        // Bytes above 127 count as negative: this differs from the unsigned ELF hash (0xff).
        {"\xff", 0x0fffff0f},
        {"caf\xc3\xa9", 0x006971d9},
        {"abc", 0x6783},
        {"\xe9", 0x0fffff19},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HashStr(c.text), c.hash) << c.text;
        EXPECT_EQ(HashBytes(c.text, strlen(c.text), 0), c.hash) << c.text;
    }
    EXPECT_EQ(HashStr(nullptr), 0u);
}

TEST(HashTest, BytesContinueFromStart) {
    const char* t = "abcdefghijklmnop";
    uint32_t h = HashBytes(t, 7, 0);
    EXPECT_EQ(HashBytes(t + 7, 9, h), HashStr(t));
}
