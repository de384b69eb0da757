#include "zp/zp_keyvalue.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "common_test_util.h"

namespace {

using zptest::P;

struct Profile {
    unsigned char init[62];
    int16_t retries;
    int32_t speed;
    unsigned char dial[21];
};

const ZPSettingsKey kKeys[] = {
    {"MDMINIT", kZPSettingPStr, offsetof(Profile, init), 61, 1},
    {"RETRIES", kZPSettingInt16, offsetof(Profile, retries), 0, 2},
    {"SPEED", kZPSettingInt32, offsetof(Profile, speed), 0, 0},
    {"MDMDIAL", kZPSettingPStr, offsetof(Profile, dial), 20, 3},
    {"", 0, 0, 0, 0},
};

}  // namespace

TEST(KeyValue, StoresFields) {
    Profile pr{};
    ZPParseSettings("MDMINIT = \"AT&F\\r\\nATZ\"\n/ a comment line\nRETRIES 7 UNKNOWN = skipped "
                    "MDMDIAL 'ATDT 0123456789012345678999' SPEED=x 5",
                    kKeys, &pr, true, nullptr);
    EXPECT_EQ(P(pr.init), "AT&F\r\nATZ");
    EXPECT_EQ(pr.retries, 7);
    EXPECT_EQ(pr.dial[0], 20);  // cut to the field's 20 characters
    EXPECT_EQ(P(pr.dial), "ATDT 012345678901234");
    // "SPEED=x" is one word, an unknown key; the 5 after it is its value and is skipped.
    EXPECT_EQ(pr.speed, 0);
}

TEST(KeyValue, SeparatorForms) {
    Profile pr{};
    ZPParseSettings("SPEED 9600 RETRIES =3", kKeys, &pr, false, nullptr);
    EXPECT_EQ(pr.speed, 9600);
    EXPECT_EQ(pr.retries, 0);  // "=3" is taken for the separator, the value is lost
    ZPParseSettings("SPEED abc", kKeys, &pr, false, nullptr);
    EXPECT_EQ(pr.speed, 0);
    ZPParseSettings("MDMINIT 'a\\nb'", kKeys, &pr, false, nullptr);
    EXPECT_EQ(P(pr.init), "a\\nb");  // no unescaping without the flag
}

TEST(KeyValue, Callback) {
    static std::vector<std::string> got;
    got.clear();
    ZPParseSettings("SPEED 1 MDMDIAL ATDT RETRIES 2", kKeys, nullptr, false,
                    [](int16_t id, int16_t type, const unsigned char* v) {
                        got.push_back(std::to_string(id) + ":" + std::to_string(type) + ":" + P(v));
                    });
    ASSERT_EQ(got.size(), 2u);  // SPEED has id 0: not reported
    EXPECT_EQ(got[0], "3:2:ATDT");
    EXPECT_EQ(got[1], "2:0:2");
}

TEST(KeyValue, Words) {
    char w[256];
    std::string longWord(300, 'q');
    const char* p = ZPReadWord255(longWord.c_str(), w);
    EXPECT_EQ(strlen(w), 255u);
    EXPECT_EQ(*p, 0);
    p = ZPReadWord("  / comment\r\n  'quoted word' next", w, 255);
    EXPECT_STREQ(w, "quoted word");
    p = ZPReadWord(p, w, 3);
    EXPECT_STREQ(w, "nex");
    p = ZPReadWord(p, w, 3);
    EXPECT_STREQ(w, "");
    p = ZPReadWord("'unterminated", w, 255);
    EXPECT_STREQ(w, "unterminated");
}

TEST(KeyValue, EscapeRoundTrip) {
    char esc[64], back[64];
    char* e = ZPEscapeCopy(esc, "line one\r\nline\\two", 63);
    EXPECT_STREQ(esc, "line one\\r\\nline\\two");
    EXPECT_EQ(e, esc + strlen(esc));
    ZPUnescapeCopy(back, "line one\\r\\nline two", 63);
    EXPECT_STREQ(back, "line one\r\nline two");
    ZPEscapeCopy(esc, "ab\ncd", 3);
    EXPECT_STREQ(esc, "ab\\");  // the escape pair is cut after its backslash
    ZPUnescapeCopy(back, "ab\\", 63);
    EXPECT_STREQ(back, "ab");
    ZPUnescapeCopy(back, "a\\qb", 63);
    EXPECT_STREQ(back, "aqb");
}
