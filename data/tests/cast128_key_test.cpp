// CAST-128 key words: byte places, wiping and the identity operation.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "charset/cast128.h"
#include "data/cast128_key.h"

namespace {

TEST(CAST128KeyTest, BytePlaces) {
    tCAST128Key key{};
    uint8_t* base = reinterpret_cast<uint8_t*>(&key);
    struct Case {
        int32_t n;
        intptr_t offset;
    } cases[] = {{0, 3}, {1, 2}, {2, 1}, {3, 0}, {4, 7}, {15, 12}, {8, 11}, {-1, 4}, {-4, -1}, {-5, 0}};
    for (auto& c : cases)
        EXPECT_EQ(tCAST128Key::BytePtr(base, c.n) - base, c.offset) << c.n;
}

TEST(CAST128KeyTest, KeyBytesLieWhereBytePtrSays) {
    uint8_t bytes[16];
    for (int i = 0; i < 16; i++) bytes[i] = uint8_t(0x10 + i * 7);
    tCAST128Key key;
    CASTKeyBytesToWords(key.words, bytes);
    for (int n = 0; n < 16; n++) EXPECT_EQ(*tCAST128Key::BytePtr(&key, n), bytes[n]) << n;
    for (int i = 0; i < 4; i++) {
        uint32_t want = uint32_t(bytes[4 * i]) << 24 | uint32_t(bytes[4 * i + 1]) << 16 |
                        uint32_t(bytes[4 * i + 2]) << 8 | bytes[4 * i + 3];
        EXPECT_EQ(key.words[i], want) << i;
    }
}

TEST(CAST128KeyTest, WipeAndSelf) {
    tCAST128Key key{{0xDEADBEEF, 1, 2, 0xFFFFFFFF}};
    EXPECT_EQ(tCAST128Key::Self(&key), &key);
    EXPECT_EQ(key.words[0], 0xDEADBEEFu);
    EXPECT_EQ(key.words[3], 0xFFFFFFFFu);
    tCAST128Key::Wipe(&key);
    for (uint32_t w : key.words) EXPECT_EQ(w, 0u);
    tCAST128Key::Wipe(nullptr);  // no key: nothing to do
}

TEST(CAST128KeyTest, WiperClearsOnEveryWayOut) {
    tCAST128Key key{{1, 2, 3, 4}};
    { CCAST128KeyWiper w(&key); }
    for (uint32_t v : key.words) EXPECT_EQ(v, 0u);
    key = tCAST128Key{{5, 6, 7, 8}};
    EXPECT_THROW(
        {
            CCAST128KeyWiper w(&key);
            throw std::runtime_error("set-up failed");
        },
        std::runtime_error);
    for (uint32_t v : key.words) EXPECT_EQ(v, 0u);
}

}  // namespace
