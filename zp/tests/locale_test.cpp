#include "zp/zp_locale.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common_test_util.h"

namespace {

using zptest::P;
using zptest::Secs;

std::string DateText(ZPSeconds s, int form) {
    char buf[256];
    size_t n = ZPDateStringN(s, form, buf, sizeof buf);
    EXPECT_EQ(n, strlen(buf));
    return buf;
}

std::string TimeText(ZPSeconds s, bool secs) {
    char buf[256];
    ZPTimeStringN(s, secs, buf, sizeof buf);
    return buf;
}

struct Locale : ::testing::Test {
    // Tests set LC_ALL and TZ: both come back as they were, whatever the test did.
    void TearDown() override {
        lcAll_.Restore();
        tz_.Restore();
        tzset();
        ZPSetLocaleName(nullptr);
    }
    zptest::SavedEnv lcAll_{"LC_ALL"};
    zptest::SavedEnv tz_{"TZ"};
};

}  // namespace

TEST_F(Locale, EnglishUS) {
    ZPSetLocaleName("en_US.UTF-8");
    EXPECT_EQ(ZPGetLocaleName(), "en_US");
    ZPSeconds t = Secs(2011, 3, 5, 15, 5, 9);
    EXPECT_EQ(DateText(t, kZPShortDate), "3/5/2011");
    EXPECT_EQ(DateText(t, kZPLongDate), "Saturday, March 5, 2011");
    EXPECT_EQ(DateText(t, kZPAbbrevDate), "Sat, Mar 5, 2011");
    EXPECT_EQ(TimeText(t, false), "3:05 PM");
    EXPECT_EQ(TimeText(t, true), "3:05:09 PM");
    EXPECT_FALSE(ZPUses24HourClock());
    unsigned char out[256];
    ZPDateTimeString(t, kZPShortDate, false, out, 255);
    EXPECT_EQ(P(out), "3/5/2011  3:05 PM");
    ZPDateTimeString(t, kZPShortDate, false, out, 10);
    EXPECT_EQ(P(out), "3/5/2011  ");
    // Dates past the old 32-bit end of the scale.
    EXPECT_EQ(DateText(Secs(2100, 12, 31), kZPLongDate), "Friday, December 31, 2100");
}

TEST_F(Locale, GermanGermany) {
    ZPSetLocaleName("de-DE");
    ZPSeconds t = Secs(2011, 3, 5, 15, 5, 9);
    EXPECT_EQ(DateText(t, kZPShortDate), "05.03.2011");
    EXPECT_EQ(DateText(t, kZPLongDate), "Samstag, 5. M\xC3\xA4rz 2011");
    EXPECT_EQ(DateText(t, kZPAbbrevDate), "Sa., 5. M\xC3\xA4rz 2011");  // CLDR keeps "März" whole
    EXPECT_EQ(TimeText(t, false), "15:05");
    EXPECT_EQ(TimeText(t, true), "15:05:09");
    EXPECT_TRUE(ZPUses24HourClock());
    // Cut to the buffer without splitting the two-byte "ä".
    char small[9];
    EXPECT_EQ(ZPDateStringN(t, kZPLongDate, small, 14 - 5), 8u);
    EXPECT_STREQ(small, "Samstag,");
}

TEST_F(Locale, FromEnvironment) {
    ZPSetLocaleName(nullptr);
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    ZPSetLocaleName("");
    EXPECT_EQ(ZPGetLocaleName(), "de_DE");
    setenv("LC_ALL", "C", 1);
    ZPSetLocaleName("");
    EXPECT_EQ(ZPGetLocaleName(), "en_US");
}

TEST_F(Locale, Collation) {
    ZPSetLocaleName("en_US");
    auto cmp = [](const char* a, const char* b) { return ZPCompareUTF8Text(a, strlen(a), b, strlen(b)); };
    EXPECT_EQ(cmp("Strasse", "STRASSE"), 0);
    EXPECT_EQ(cmp("ABC", "\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3"), 0);  // full-width form
    EXPECT_EQ(cmp("resume", "r\xC3\xA9sum\xC3\xA9"), 0);            // accents ignored
    EXPECT_EQ(cmp("apple", "Banana"), -1);                            // not byte order
    EXPECT_EQ(cmp("zebra", "apple"), 1);
    EXPECT_EQ(cmp("\xC3\xA9t\xC3\xA9", "etre"), -1);
    unsigned char a[] = "\x03" "abc", b[] = "\x03" "ABC";
    EXPECT_EQ(ZPCompareUTF8PStr(a, b), 0);
    EXPECT_EQ(ZPCompareUTF8Text(nullptr, 0, nullptr, 0), 0);  // frees the collators
    EXPECT_EQ(cmp("a", "B"), -1);
}

TEST_F(Locale, ParseTime12) {
    ZPSetLocaleName("en_US");
    unsigned char t[256];
    int h = -1, m = -1;
    auto set = [&](const char* s) {
        t[0] = uint8_t(strlen(s));
        memcpy(t + 1, s, t[0]);
    };
    set("3:05 pm");
    EXPECT_EQ(ZPParseTime12(t, &h, &m, true, -1, 7), 2);
    EXPECT_EQ(P(t), "3:05 PM");
    EXPECT_EQ(h, 15);
    EXPECT_EQ(m, 5);
    set("12:30 AM");
    EXPECT_EQ(ZPParseTime12(t, &h, &m, true, -1, 7), 3);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(P(t), "12:30 AM");
    set("0:30 AM");
    EXPECT_EQ(ZPParseTime12(t, &h, &m, true, -1, 7), 2);
    EXPECT_EQ(P(t), "12:30 AM");
    set("13:00 AM");
    EXPECT_EQ(ZPParseTime12(t, &h, &m, true, -1, 7), 0);
    set("9");
    EXPECT_EQ(ZPParseTime12(t, &h, &m, true, -1, 7), 2);
    EXPECT_EQ(P(t), "9:00 AM");
    set("9");
    EXPECT_EQ(ZPParseTime12(t, &h, &m, true, -1, 10), 2);
    EXPECT_EQ(P(t), "9:00 PM");
    EXPECT_EQ(h, 21);
    set("11p");
    EXPECT_EQ(ZPParseTime12(t, &h, &m, false, -1, 7), 3);
    EXPECT_EQ(h, 23);
    set("0:00");
    EXPECT_EQ(ZPParseTime12(t, &h, &m, true, -1, 7), 0);
    set("5:00 PX");
    EXPECT_EQ(ZPParseTime12(t, &h, &m, true, -1, 7), 0);
    set("");
    EXPECT_EQ(ZPParseTime12(t, &h, &m, true, -1, 7), 0);
    EXPECT_EQ(ZPParseTime12(nullptr, &h, &m, true, -1, 7), 1);
    EXPECT_EQ(ZPParseTime12(t, &h, &m, true, 13 * 3600 + 7 * 60, 7), 2);
    EXPECT_EQ(P(t), "1:07 PM");

    ZPSetLocaleName("de_DE");
    set("0:00");
    EXPECT_EQ(ZPParseTime12(t, &h, &m, true, -1, 7), 2);
    EXPECT_EQ(P(t), "00:00");
    set("3:05 pm");
    EXPECT_EQ(ZPParseTime12(t, &h, &m, false, -1, 7), 3);
    EXPECT_EQ(h, 15);
    EXPECT_EQ(P(t), "15:05");
}

TEST_F(Locale, SystemOffset) {
    setenv("TZ", "America/New_York", 1);
    tzset();
    int32_t off = ZPGetUTCOffset();
    EXPECT_TRUE(off == -18000 || off == -14400) << off;
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(ZPGetUTCOffset(), 0);
}
