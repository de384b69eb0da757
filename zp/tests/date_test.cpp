/*
 * Checks the conversions between seconds counted from 1904, date records, file times and Unix
 * time, along with the calendar arithmetic and text parsers built on them. Many tests build a
 * value with Rec or Secs, pass it through a conversion and compare the result as text or as
 * seconds. The scale runs from 1904 to the end of 9999, and several tests cross the point where a
 * 32-bit count would end in 2040. Out-of-range input is expected to give false together with the
 * nearest end of the scale, or a special "none" value.
 */
#include "zp/zp_date.h"

#include <gtest/gtest.h>

#include <ctime>

#include "common_test_util.h"

namespace {

using zptest::Rec;
using zptest::Secs;

// The first 10 characters are the date and the first 19 the date and time, which callers cut out
// with substr. The weekday follows the slash and counts from 1 for Sunday, so Friday is 6.
std::string Text(ZPSeconds s) {
    ZPDateTimeRec r;
    ZPSecondsToDate(s, &r);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d/%d", r.year, r.month, r.day, r.hour, r.minute,
             r.second, r.dayOfWeek);
    return buf;
}

}  // namespace

TEST(Date, ScaleEnds) {
    EXPECT_EQ(Text(0), "1904-01-01 00:00:00/6");  // a Friday
    EXPECT_EQ(Text(0xFFFFFFFFLL), "2040-02-06 06:28:15/2");
    EXPECT_EQ(Text(kZPSecondsMax), "9999-12-31 23:59:59/6");
    EXPECT_EQ(Secs(2040, 2, 6, 6, 28, 16), 0x100000000LL);  // past the old 32-bit end

    // The starting value 123 shows that a failed conversion still writes its output: one second
    // before the scale gives 0, and the year 10000 gives the maximum.
    ZPSeconds out = 123;
    ZPDateTimeRec r = Rec(1903, 12, 31, 23, 59, 59);
    EXPECT_FALSE(ZPDateToSeconds(&r, &out));
    EXPECT_EQ(out, 0);
    r = Rec(10000, 1, 1);
    EXPECT_FALSE(ZPDateToSeconds(&r, &out));
    EXPECT_EQ(out, kZPSecondsMax);
}

// Every day from 1904 to 2200 against glibc's own calendar (timegm/gmtime_r).
TEST(Date, AgreesWithGlibcCalendar) {
    // 296 * 366 is 108336 days, somewhat more than 296 calendar years, which carries the loop into
    // 2200.
    for (int64_t day = 0; day < 296LL * 366; day += 1) {
        // The second term moves the time of day along with the date, so the hours, minutes and
        // seconds get tested too. Day 1 gets 7919 seconds, which is 02:11:59.
        ZPSeconds s = day * 86400 + (day * 7919) % 86400;
        time_t t = time_t(ZPSecondsToUnix(s));
        tm g;
        ASSERT_TRUE(gmtime_r(&t, &g));
        ZPDateTimeRec r;
        ZPSecondsToDate(s, &r);
        ASSERT_EQ(r.year, g.tm_year + 1900) << s;
        ASSERT_EQ(r.month, g.tm_mon + 1) << s;
        ASSERT_EQ(r.day, g.tm_mday) << s;
        ASSERT_EQ(r.hour * 3600 + r.minute * 60 + r.second, g.tm_hour * 3600 + g.tm_min * 60 + g.tm_sec);
        // The C library counts weekdays from 0 for Sunday, while the record counts from 1.
        ASSERT_EQ(r.dayOfWeek, g.tm_wday + 1) << s;
        ZPSeconds back;
        ASSERT_TRUE(ZPDateToSeconds(&r, &back));
        // Going back from the record must give the same second, so both directions are checked
        // against each other as well as against glibc.
        ASSERT_EQ(back, s);
    }
}

// Fields that run over carry into the next larger unit. February 31 in 2011 is three days past the
// 28th and becomes March 3, and 10:75 becomes 11:15.
TEST(Date, Normalisation) {
    struct {
        ZPDateTimeRec in;
        const char* want;
    } rows[] = {
        {Rec(2011, 2, 29), "2011-03-01 00:00:00"},
        {Rec(2011, 2, 31), "2011-03-03 00:00:00"},
        {Rec(2012, 2, 31), "2012-03-02 00:00:00"},
        {Rec(2011, 13, 1), "2012-01-01 00:00:00"},
        {Rec(2011, 12, 31, 23, 59, 60), "2012-01-01 00:00:00"},
        {Rec(2011, 3, 5, 10, 75, 0), "2011-03-05 11:15:00"},
        {Rec(2011, 3, 5, 48, 0, 0), "2011-03-07 00:00:00"},
        {Rec(2044, 2, 30), "2044-03-01 00:00:00"},  // leap year after the old end of the scale
        {Rec(2100, 2, 29), "2100-03-01 00:00:00"},  // 2100 is not a leap year
    };
    for (auto& row : rows) {
        ZPSeconds s;
        ASSERT_TRUE(ZPDateToSeconds(&row.in, &s)) << row.want;
        EXPECT_EQ(Text(s).substr(0, 19), row.want);
    }
    // Carrying has limits: a zero or negative month, day zero and day 70 are refused and the
    // result is set to 0. The starting value 77 shows that it really is written.
    ZPDateTimeRec bad[] = {Rec(2011, 3, 0), Rec(2011, 0, 5), Rec(2011, 1, 70), Rec(2011, -1, 5)};
    for (auto& b : bad) {
        ZPSeconds s = 77;
        EXPECT_FALSE(ZPDateToSeconds(&b, &s)) << b.month << "/" << b.day;
        EXPECT_EQ(s, 0);
    }
}

TEST(Date, MonthAndYearStepping) {
    // Stepping from January 31 lands in a month without a 31st. Once converted, the surplus days
    // run on into March: the 3rd in 2011, the 2nd in the leap year 2012.
    ZPDateTimeRec r = Rec(2011, 1, 31, 9, 30, 0);
    ASSERT_TRUE(ZPNextMonth(&r));
    ZPSeconds s;
    ASSERT_TRUE(ZPDateToSeconds(&r, &s));
    EXPECT_EQ(Text(s).substr(0, 19), "2011-03-03 09:30:00");  // Jan 31 + 1 month in a common year

    r = Rec(2012, 1, 31);
    ASSERT_TRUE(ZPNextMonth(&r));
    ASSERT_TRUE(ZPDateToSeconds(&r, &s));
    EXPECT_EQ(Text(s).substr(0, 10), "2012-03-02");

    // Leap day stepped by years: valid only every fourth year.
    r = Rec(2036, 2, 29);
    ASSERT_TRUE(ZPNextYear(&r));
    ASSERT_TRUE(ZPDateToSeconds(&r, &s));
    EXPECT_EQ(Text(s).substr(0, 10), "2037-03-01");

    // Monthly recurrence across the old 2038/2040 limits keeps going.
    r = Rec(2038, 11, 15, 12, 0, 0);
    // Thirty months from November 2038 are two and a half years, which ends in May 2041.
    for (int i = 0; i < 30; i++) ASSERT_TRUE(ZPNextMonth(&r));
    EXPECT_EQ(r.year, 2041);
    EXPECT_EQ(r.month, 5);
    ASSERT_TRUE(ZPDateToSeconds(&r, &s));
    EXPECT_GT(s, kZPStored32Max);
    EXPECT_EQ(Text(s).substr(0, 19), "2041-05-15 12:00:00");
    r = Rec(2039, 12, 1);
    ASSERT_TRUE(ZPNextMonth(&r));
    EXPECT_EQ(r.year, 2040);
    EXPECT_EQ(r.month, 1);
    r = Rec(2040, 2, 29);
    ASSERT_TRUE(ZPNextYear(&r));
    ASSERT_TRUE(ZPDateToSeconds(&r, &s));
    EXPECT_EQ(Text(s).substr(0, 10), "2041-03-01");

    // The ends of the scale.
    r = Rec(1904, 1, 10);
    // A refused step still changes the record: the month wraps to 12 while the year stays at 1904.
    // The upper end mirrors this with January 9999, so a record must not be taken as a valid date
    // after false.
    EXPECT_FALSE(ZPPrevMonth(&r));
    EXPECT_EQ(r.year, 1904);
    EXPECT_EQ(r.month, 12);
    r = Rec(9999, 12, 10);
    EXPECT_FALSE(ZPNextMonth(&r));
    EXPECT_EQ(r.year, 9999);
    EXPECT_EQ(r.month, 1);
    r = Rec(9999, 5, 1);
    EXPECT_FALSE(ZPNextYear(&r));
    r = Rec(1904, 5, 1);
    EXPECT_FALSE(ZPPrevYear(&r));
    r = Rec(1905, 1, 1);
    EXPECT_TRUE(ZPPrevMonth(&r));
    EXPECT_EQ(r.year, 1904);
}

TEST(Date, Stored32IsAClearError) {
    uint32_t v = 1;
    EXPECT_TRUE(ZPSecondsToStored32(0xFFFFFFFFLL, &v));
    EXPECT_EQ(v, 0xFFFFFFFFu);
    // A value that does not fit gives false and the nearest 32-bit end, all ones above and 0
    // below, and does not wrap around.
    EXPECT_FALSE(ZPSecondsToStored32(0x100000000LL, &v));
    EXPECT_EQ(v, 0xFFFFFFFFu);
    EXPECT_FALSE(ZPSecondsToStored32(-5, &v));
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(ZPSecondsToStored32(Secs(2011, 3, 5), &v));
    EXPECT_EQ(ZPStored32ToSeconds(v), Secs(2011, 3, 5));
}

// File times count 10,000,000 ticks to the second, and the conversion to seconds rounds down:
// 9999999 ticks after the epoch is still second 0. Times before 1904 become 0, and only the
// checked form reports that.
TEST(Date, FileTimes) {
    const ZPFileTime epoch = kZPFileTimeEpoch1904;
    ZPSeconds s = 9;
    EXPECT_EQ(ZPFileTimeToSeconds(epoch), 0);
    EXPECT_EQ(ZPFileTimeToSeconds(epoch - 1), 0);
    EXPECT_FALSE(ZPFileTimeToSecondsChecked(epoch - 1, &s));
    EXPECT_EQ(s, 0);
    EXPECT_TRUE(ZPFileTimeToSecondsChecked(epoch + 9999999, &s));
    EXPECT_EQ(s, 0);
    EXPECT_TRUE(ZPFileTimeToSecondsChecked(epoch + (1ULL << 32) * 10000000ULL, &s));
    EXPECT_EQ(s, 1LL << 32);
    EXPECT_FALSE(ZPFileTimeToSecondsChecked(UINT64_MAX, &s));
    EXPECT_EQ(s, kZPSecondsMax);
    ZPFileTime ft = 0;
    // The result comes back both as the return value and through the pointer, which may be left
    // out, as two lines further down.
    EXPECT_EQ(ZPSecondsToFileTime(0, &ft), epoch);
    EXPECT_EQ(ft, epoch);
    EXPECT_EQ(ZPFileTimeToSeconds(ZPSecondsToFileTime(Secs(2050, 6, 1))), Secs(2050, 6, 1));
    // Unix time 0 is 1970-01-01 on both scales.
    EXPECT_EQ(ZPFileTimeToSeconds(ZPUnixToFileTime(0)), kZPUnixEpochSeconds);
    EXPECT_EQ(ZPUnixToSeconds(0), Secs(1970, 1, 1));
}

TEST(Date, DayArithmetic) {
    ZPSeconds sun = Secs(2011, 3, 13, 15, 20, 5);  // a Sunday
    EXPECT_EQ(ZPDayOfWeek(sun), 1);
    EXPECT_EQ(ZPStartOfDay(sun), Secs(2011, 3, 13));
    // The second argument names the weekday a week starts on. With 1 a Sunday begins its own week;
    // with 2 it closes the week that began on Monday, March 7.
    EXPECT_EQ(ZPStartOfWeek(sun, 1), Secs(2011, 3, 13));
    EXPECT_EQ(ZPStartOfWeek(sun, 2), Secs(2011, 3, 7));
    EXPECT_EQ(ZPStartOfMonth(sun), Secs(2011, 3, 1));
    // 15:20:05 is 55205 seconds into the day, which leaves 31195.
    EXPECT_EQ(ZPSecondsToEndOfDay(sun), 86400 - (15 * 3600 + 20 * 60 + 5));
    // Only the calendar day counts, so 23:59:59 and midnight of the same date compare as equal.
    EXPECT_EQ(ZPCompareDays(Secs(2011, 3, 13, 23, 59, 59), Secs(2011, 3, 13)), 0);
    EXPECT_EQ(ZPCompareDays(Secs(2011, 3, 13), Secs(2011, 3, 14)), -1);
    // The last argument chooses between adding and subtracting: 10 - 20 stops at 0, and an
    // addition stops at the end of the scale.
    EXPECT_EQ(ZPAddSecondsClamped(10, 20, false), 0);
    EXPECT_EQ(ZPAddSecondsClamped(kZPSecondsMax - 0x10, 0x20, true), kZPSecondsMax);
    EXPECT_EQ(ZPAddSecondsClamped(0xFFFFFFF0LL, 0x20, true), 0x100000010LL);  // no 32-bit ceiling
    EXPECT_EQ(ZPDaysInMonth(2, 2000), 29);
    // Divisible by 100 but not by 400, so 1900 has no leap day while 2000 does.
    EXPECT_EQ(ZPDaysInMonth(2, 1900), 28);
    ZPDateTimeRec r = Rec(2011, 4, 31);
    EXPECT_EQ(ZPClampDay(&r), 30);
}

TEST(Date, NthWeekday) {
    // The arguments are year, month, which occurrence, weekday and time. An occurrence of 0 means
    // the last one in the month, as in the October 2011 row.
    EXPECT_EQ(ZPNthWeekday(2011, 3, 2, 1, 2, 0, 0), Secs(2011, 3, 13, 2, 0, 0));
    EXPECT_EQ(ZPNthWeekday(2011, 10, 0, 1, 0, 0, 0), Secs(2011, 10, 30));
    EXPECT_EQ(ZPNthWeekday(2011, 11, 1, 1, 2, 0, 0), Secs(2011, 11, 6, 2, 0, 0));
    EXPECT_EQ(ZPNthWeekday(2050, 3, 0, 1, 1, 0, 0), Secs(2050, 3, 27, 1, 0, 0));
    EXPECT_EQ(ZPNthWeekday(2011, 2, 5, 2, 0, 0, 0), Secs(2011, 3, 7));  // fifth Monday runs into March
    EXPECT_EQ(ZPNthWeekday(2011, 13, 0, 1, 0, 0, 0), kZPSecondsNone);
    // The last day of 9999 is a Friday, so the fifth Saturday would fall on January 1, 10000.
    EXPECT_EQ(ZPNthWeekday(9999, 12, 5, 7, 0, 0, 0), kZPSecondsNone);  // past the end of the scale
}

// ISO 8601 week numbers, the expected values taken from Python's date.isocalendar().
TEST(Date, WeekOfYear) {
    // The rows sit around New Year, where the week can belong to the neighbouring year. 2010-01-01
    // is a Friday and still lies in week 53 of 2009, while 2008-12-29 is a Monday and already
    // opens week 1 of 2009.
    struct {
        int y, m, d, week;
    } rows[] = {
        {2010, 1, 1, 53}, {2010, 1, 4, 1},   {2009, 1, 1, 1},   {2008, 12, 29, 1},
        {2009, 12, 31, 53}, {2011, 1, 2, 52}, {2012, 12, 31, 1}, {2020, 12, 31, 53},
        {2021, 1, 3, 53}, {2026, 6, 15, 25},  {2045, 1, 1, 52},  {2048, 12, 31, 53},
    };
    for (auto& r : rows) EXPECT_EQ(ZPWeekOfYear(Secs(r.y, r.m, r.d, 12)), r.week) << r.y << "-" << r.m << "-" << r.d;
}

TEST(Date, FixedLayoutParsers) {
    ZPDateTimeRec r;
    ASSERT_TRUE(ZPParseDate("2011-03-05", &r));
    EXPECT_EQ(r.year, 2011);
    EXPECT_EQ(r.month, 3);
    EXPECT_EQ(r.day, 5);
    ASSERT_TRUE(ZPParseDate("20110305", &r));
    EXPECT_EQ(r.month, 3);
    EXPECT_EQ(r.day, 5);
    // With false as the last argument the seconds are required. With true they may be missing, and
    // so may the whole time, which then reads as midnight.
    ASSERT_TRUE(ZPParseDateTime("2011-03-05T10:20:30Z", &r, false));
    EXPECT_EQ(r.hour * 10000 + r.minute * 100 + r.second, 102030);
    ASSERT_TRUE(ZPParseDateTime5("201103051020", &r));
    EXPECT_EQ(r.minute, 20);
    // The previous parse left 30 in this field, so the 0 shows that the minute-precision parser
    // sets it.
    EXPECT_EQ(r.second, 0);

    const char* bad[] = {"11-03-05", "2011-3-05", "2011-03-5", "", "abcd", "2011-03", "2011/03/05 1:20"};
    for (const char* b : bad) EXPECT_FALSE(ZPParseDateTime5(b, &r)) << b;
    for (const char* b : {"11-03-05", "2011-3-05", "2011-03-5", "", "2011-03"}) EXPECT_FALSE(ZPParseDate(b, &r)) << b;
    EXPECT_FALSE(ZPParseDate((const char*)nullptr, &r));

    EXPECT_FALSE(ZPParseDateTime("2011-03-05 10:20", &r, false));
    ASSERT_TRUE(ZPParseDateTime("2011-03-05 10:20", &r, true));
    EXPECT_EQ(r.second, 0);
    ASSERT_TRUE(ZPParseDateTime("2011-03-05", &r, true));
    EXPECT_EQ(r.hour + r.minute + r.second, 0);
    EXPECT_FALSE(ZPParseDateTime("2011-03-05 10", &r, true));  // a minute is always needed
    EXPECT_FALSE(ZPParseDateTime("2011-03-05 10:2", &r, true));

    // Counted-string twin: at most 39 characters are looked at.
    unsigned char p[64];
    const char* t = "2011-03-05 10:20:30";
    p[0] = uint8_t(strlen(t));
    // Copies the characters without a terminator, so the parser has to rely on the length byte.
    memcpy(p + 1, t, p[0]);
    ASSERT_TRUE(ZPParseDateTime(p, &r, false));
    EXPECT_EQ(r.second, 30);
    // The time is still in the buffer, but the length now covers only the date, so the strict form
    // must refuse it.
    p[0] = 10;
    EXPECT_FALSE(ZPParseDateTime(p, &r, false));
}
