#include "zp/zp_mem.h"
#include "zp/zp_numtext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common_test_util.h"

namespace {

using zptest::P;

}  // namespace

TEST(NumText, Sizes) {
    struct {
        uint64_t v;
        bool kb;
        const char* want;
    } rows[] = {
        {0, false, "0"},          {1000, false, "1000"},        {1001, false, "1K"},
        {1500, false, "1.5K"},    {15000, false, "15K"},        {999999, false, "999K"},
        {1000000, false, "1000K"}, {1500001, false, "1.5M"},    {2500000000000ULL, false, "2.5T"},
        {UINT64_MAX, false, "18446744T"}, {1000, true, "1000K"}, {1500, true, "1.5M"},
        {2500000000000ULL, true, "2.5P"}, {1999, false, "1.9K"},  // truncated, not rounded
    };
    for (auto& r : rows) {
        unsigned char out[256];
        ZPFormatSize(r.v, r.kb, out);
        EXPECT_EQ(P(out), r.want) << r.v;
    }
    unsigned char out[256];
    ZPNumToPStr(-2147483647 - 1, out);
    EXPECT_EQ(P(out), "-2147483648");
}

TEST(NumText, StrToNum) {
    const char* end;
    const char* t = "0x1F";
    EXPECT_EQ(ZPStrToNum(t, &end, 0), 31u);
    EXPECT_EQ(end, t + 4);
    EXPECT_EQ(ZPStrToNumN(t, 4, &end, 0), 31u);
    EXPECT_EQ(ZPStrToNumN(t, 1, &end, 0), 0u);  // octal: only the "0" fits the limit
    EXPECT_EQ(end, t + 1);
    EXPECT_EQ(ZPStrToNum("zz", &end, 36), 1295u);
    EXPECT_EQ(ZPStrToNum("/", &end, 64), 63u);
    t = "9";
    EXPECT_EQ(ZPStrToNum(t, &end, 8), 0u);
    EXPECT_EQ(end, t);
    EXPECT_EQ(ZPStrToSignedNum("-12", &end, 10), -12);
    EXPECT_EQ(ZPStrToNum("0755", &end, 0), 0755u);
    EXPECT_EQ(ZPStrToNum("ff", &end, 16), 255u);
    EXPECT_EQ(ZPStrToNum("12", &end, 65), 0u);
    EXPECT_EQ(ZPStrToNum(nullptr, &end, 10), 0u);
}

TEST(NumText, StrToNumReportsOverflow) {
    bool ovf = false;
    const char* end;
    EXPECT_EQ(ZPStrToNum("18446744073709551615", &end, 10, &ovf), UINT64_MAX);
    EXPECT_FALSE(ovf);
    const char* t = "18446744073709551616x";
    EXPECT_EQ(ZPStrToNum(t, &end, 10, &ovf), UINT64_MAX);  // saturates instead of wrapping to 0
    EXPECT_TRUE(ovf);
    EXPECT_EQ(*end, 'x');
    EXPECT_EQ(ZPStrToSignedNum("9223372036854775807", &end, 10, &ovf), INT64_MAX);
    EXPECT_FALSE(ovf);
    EXPECT_EQ(ZPStrToSignedNum("9223372036854775808", &end, 10, &ovf), INT64_MAX);
    EXPECT_TRUE(ovf);
    EXPECT_EQ(ZPStrToSignedNum("-9223372036854775808", &end, 10, &ovf), INT64_MIN);
    EXPECT_FALSE(ovf);
    EXPECT_EQ(ZPStrToSignedNum("-9223372036854775809", &end, 10, &ovf), INT64_MIN);
    EXPECT_TRUE(ovf);
    EXPECT_EQ(ZPStrToNum("1ffffffffffffffff", &end, 16, &ovf), UINT64_MAX);
    EXPECT_TRUE(ovf);
}

TEST(NumText, Durations) {
    struct {
        int64_t secs;
        int style;
        uint32_t units;
        const char* want;
    } rows[] = {
        {93784, 1, 30, "1 day 2 hours 3 minutes 4 seconds"},
        {93784, 0, 30, "1 d 2 h 3 mins 4 secs"},
        {93784, 2, 30, "1 d 02:03:04"},
        {93784, 3, 30, "02:03:04"},
        {60, 0, 24, "1 min"},
        {60, 2, 24, "00:01:00"},
        {1209600 + 7200, 1, 31, "2 weeks 2 hours"},
        {3661, 1, 12, "1 hour 1 minute"},  // seconds not asked for are dropped
        {0, 1, 31, ""},
    };
    for (auto& r : rows) {
        char out[256];
        size_t n = ZPFormatDuration(r.secs, out, sizeof out, r.style, r.units);
        EXPECT_EQ(std::string(out, n), r.want) << r.secs << " style " << r.style;
    }
    char small[5];
    EXPECT_EQ(ZPFormatDuration(93784, small, sizeof small, 1, 30), 5u);
    EXPECT_EQ(std::string(small, 5), "1 day");
    unsigned char p[256];
    ZPFormatDurationP(90061, p, 255, 0, 30);
    EXPECT_EQ(P(p), "1 d 1 h 1 min 1 sec");
    ZPFormatDurationP(93784, p, 255, 1, 30, [](unsigned char* part, int16_t, int16_t item, int32_t, const char* unit,
                                               int64_t count) {
        std::string s = " " + std::to_string(count) + unit[0] + std::to_string(item);
        part[0] = uint8_t(s.size());
        memcpy(part + 1, s.data(), s.size());
    });
    EXPECT_EQ(P(p), "1d1 2h1 3m1 4s1");
}

TEST(NumText, ListStrings) {
    char out[8000];
    EXPECT_TRUE(ZPFormatListString(out, 143, 4, 3L));
    EXPECT_STREQ(out, " 3 days");
    EXPECT_FALSE(ZPFormatListString(out, 143, 99, 3L));
    EXPECT_STREQ(out, "");
    unsigned char p[256];
    EXPECT_TRUE(ZPFormatListStringP(p, 147, 16, 1, 2, 3));
    EXPECT_EQ(P(p), "01:02:03");
}

TEST(NumText, ClockTime) {
    unsigned char t[16];
    int32_t h, m, s;
    auto parse = [&](const char* text) {
        t[0] = uint8_t(strlen(text));
        memcpy(t + 1, text, t[0]);
        ZPParseClockTime(t, &h, &m, &s);
        return std::to_string(h) + "/" + std::to_string(m) + "/" + std::to_string(s);
    };
    EXPECT_EQ(parse("12:34:56"), "12/34/56");
    EXPECT_EQ(parse("7.05"), "7/5/0");
    EXPECT_EQ(parse("9"), "9/0/0");
    EXPECT_EQ(parse(""), "0/0/0");
}

TEST(NumText, NameLists) {
    const char* list = "a=5;b;c=9;";
    unsigned char name[256];
    int32_t pos = -1;
    ASSERT_TRUE(ZPNameListFindNumber(6, list, strlen(list), name, &pos));
    EXPECT_EQ(P(name), "b");
    EXPECT_EQ(pos, 1);
    EXPECT_FALSE(ZPNameListFindNumber(7, list, strlen(list), name, &pos));
    const char* l2 = "(GMT-8:00) Pacific Time=6554336;x= - 1 2z;-;y=";
    ASSERT_TRUE(ZPNameListFindNumber(-12, l2, strlen(l2), name, &pos));  // blanks skipped, "-" negates
    EXPECT_EQ(P(name), "x");
    ASSERT_TRUE(ZPNameListFindNumber(6554336, l2, strlen(l2), name, &pos));
    EXPECT_EQ(P(name), "(GMT-8:00) Pacific Time");
    EXPECT_EQ(ZPNameListCount(l2, strlen(l2)), 3);
    EXPECT_EQ(ZPNameListCount(l2, strlen(l2), "x"), 3);
    EXPECT_EQ(ZPNameListCount(list, 3), 1);  // the size bounds the text
    ZPHandle h = 0;
    ASSERT_EQ(ZPPtrToHandle(l2, &h, strlen(l2)), 0);
    EXPECT_EQ(ZPNameListCountHandle(h), 3);
    ZPDisposeHandle(h);
    EXPECT_EQ(ZPNameListCountHandle(0), 0);
    std::string longEntry(300, 'n');
    longEntry += "=4;ok=5;";
    ASSERT_TRUE(ZPNameListFindNumber(4, longEntry.data(), longEntry.size(), name, &pos));
    EXPECT_EQ(name[0], 0);  // too long: empty name, reading goes on
    ASSERT_TRUE(ZPNameListFindNumber(5, longEntry.data(), longEntry.size(), name, &pos));
    EXPECT_EQ(P(name), "ok");
}

TEST(NumText, Base64) {
    uint8_t out[16];
    EXPECT_EQ(ZPBase64Decode("QQ==", 4, out, sizeof out), 1u);
    EXPECT_EQ(out[0], 0x41);
    EXPECT_EQ(ZPBase64Decode("QUJD", 4, out, sizeof out), 3u);
    EXPECT_EQ(memcmp(out, "ABC", 3), 0);
    EXPECT_EQ(ZPBase64Decode("QUJ", 3, out, sizeof out), 0u);
    EXPECT_EQ(ZPBase64Decode("QUI=", 4, out, sizeof out), 2u);
    // Line breaks, blanks, bytes above 127 and other strangers are passed over.
    const char* noisy = "Q U\r\nJ\xC3\xA9!D";
    EXPECT_EQ(ZPBase64Decode(noisy, strlen(noisy), out, sizeof out), 3u);
    EXPECT_EQ(memcmp(out, "ABC", 3), 0);
    // Counting only, and a capacity that is too small: nothing is written beyond it.
    const char* t = "SGVsbG8sIHdvcmxkIQ==";
    EXPECT_EQ(ZPBase64Decode(t, strlen(t), nullptr, 0), 13u);
    uint8_t small[6] = {0, 0, 0, 0, 0, 0xEE};
    EXPECT_EQ(ZPBase64Decode(t, strlen(t), small, 5), 13u);
    EXPECT_EQ(memcmp(small, "Hello", 5), 0);
    EXPECT_EQ(small[5], 0xEE);
    EXPECT_EQ(ZPBase64Decode(nullptr, 5, out, sizeof out), 0u);
}
