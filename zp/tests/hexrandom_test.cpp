#include "zp/zp_endian.h"
#include "zp/zp_hex.h"
#include "zp/zp_random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

TEST(Hex, Pairs) {
    EXPECT_EQ(ZPHexToUInt32("0A0B0C0D"), 0x0A0B0C0Du);
    EXPECT_EQ(ZPHexToUInt32("0a0b0c0dFF"), 0x0A0B0C0Du);
    EXPECT_EQ(ZPHexToUInt32("0A0B0C00"), 0u);
    EXPECT_EQ(ZPHexToUInt32("0A0Bxx0D"), 0u);
    EXPECT_EQ(ZPHexToUInt32("0A0B"), 0u);  // too short: the NUL is no digit
    EXPECT_EQ(ZPHexToUInt32(nullptr), 0u);
    EXPECT_EQ(ZPHexPairValue('4', 'g'), 0);
    EXPECT_EQ(ZPHexPairValue('f', 'F'), 255);
    EXPECT_EQ(ZPHexPairValue('0', '0'), 0);
    EXPECT_EQ(ZPHexPairValue('7', 'e'), 0x7E);
}

// The checked decoder refuses what the lenient readers would turn into bytes.
TEST(Hex, CheckedDecode) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"", true, {}},
        {"00ff7Ea9", true, {0x00, 0xFF, 0x7E, 0xA9}},
        {"0", false, {}},        // odd length
        {"0g", false, {}},       // not a digit
        {"1 2f", false, {}},     // blank inside
        {"zz", false, {}},       // letters past f
        {"GA", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(strlen(c.text) / 2 + 1, 0xEE);
        EXPECT_EQ(ZPHexDecode(c.text, strlen(c.text), out.data()), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.bytes.size()), c.bytes) << c.text;
        }
    }
    EXPECT_EQ(ZPHexDigitValue('/'), -1);
    EXPECT_EQ(ZPHexDigitValue(':'), -1);
    EXPECT_EQ(ZPHexDigitValue('@'), -1);
    EXPECT_EQ(ZPHexDigitValue('`'), -1);
    EXPECT_EQ(ZPHexDigitValue('9'), 9);
    EXPECT_EQ(ZPHexDigitValue('A'), 10);
    EXPECT_EQ(ZPHexDigitValue('f'), 15);
}

// Loads and stores at odd addresses, in each order.
TEST(Endian, UnalignedLoadsAndStores) {
    uint8_t b[17] = {};
    uint8_t* p = b + 1;
    ZPPutBE32(p, 0x01020304u);
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(p[3], 4);
    EXPECT_EQ(ZPGetBE32(p), 0x01020304u);
    EXPECT_EQ(ZPGetLE32(p), 0x04030201u);
    ZPPutBE64(p, 0x0102030405060708ull);
    EXPECT_EQ(p[7], 8);
    EXPECT_EQ(ZPGetBE64(p), 0x0102030405060708ull);
    ZPPutBE16(p + 9, 0xABCD);
    EXPECT_EQ(p[9], 0xAB);
    EXPECT_EQ(ZPGetBE16(p + 9), 0xABCD);
    EXPECT_EQ(ZPGetLE16(p + 9), 0xCDAB);
    ZPPutLE16(p + 9, 0xABCD);
    EXPECT_EQ(p[9], 0xCD);
    ZPPutLE32(p + 11, 0x01020304u);
    EXPECT_EQ(p[11], 4);
    EXPECT_EQ(p[14], 1);
    EXPECT_EQ(ZPGetLE32(p + 11), 0x01020304u);
    ZPStore32(p + 2, 0xDEADBEEFu);
    EXPECT_EQ(ZPLoad32(p + 2), 0xDEADBEEFu);
    ZPStore64(p + 3, 0x1122334455667788ull);
    EXPECT_EQ(ZPLoad64(p + 3), 0x1122334455667788ull);
    ZPStore16(p, 0x1234);
    ZPSwapBE16(p);
    EXPECT_EQ(ZPGetBE16(p), 0x1234);
    ZPStore32(p, 0x12345678u);
    ZPSwapBE32(p);
    EXPECT_EQ(ZPGetBE32(p), 0x12345678u);
    ZPStore64(p, 0x0102030405060708ull);
    ZPSwapBE64(p);
    EXPECT_EQ(ZPGetBE64(p), 0x0102030405060708ull);
}

TEST(Random, BoundsAreInclusive) {
    bool seen[63] = {};
    for (int i = 0; i < 20000; i++) {
        uint32_t v = ZPRandom32(62);
        ASSERT_LE(v, 62u);
        seen[v] = true;
        uint16_t s = ZPRandom16(1);
        ASSERT_LE(s, 1);
        ASSERT_LE(ZPRandom16(0x7fff), 0x7fff);
        ASSERT_LE(ZPRandom64(62), 62u);
    }
    for (bool s : seen) EXPECT_TRUE(s);  // every value from 0 to 62 turns up
}

TEST(Random, UnboundedUseTheWholeRange) {
    uint16_t or16 = 0;
    uint64_t or64 = 0;
    std::set<uint64_t> distinct;
    for (int i = 0; i < 4096; i++) {
        or16 |= ZPRandom16(0);
        or16 |= ZPRandom16(0xFFFF);
        uint64_t v = ZPRandom64(0);
        or64 |= v;
        distinct.insert(v);
    }
    EXPECT_EQ(or16, 0xFFFF);
    EXPECT_EQ(or64, UINT64_MAX);
    EXPECT_GT(distinct.size(), 4000u);
}

TEST(Random, SecureSource) {
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_TRUE(ZPRandomSecureBytes(a, sizeof a));
    ASSERT_TRUE(ZPRandomSecureBytes(b, sizeof b));
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    EXPECT_NE(ZPRandomSecure64(), ZPRandomSecure64());
    for (int i = 0; i < 1000; i++) ASSERT_LT(ZPRandomSecureBelow(7), 7u);
    EXPECT_EQ(ZPRandomSecureBelow(0), 0u);
    char tok[41];
    ZPRandomSecureToken(tok, 40);
    EXPECT_EQ(strlen(tok), 40u);
    EXPECT_EQ(strspn(tok, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), 40u);
}
