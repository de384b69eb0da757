// Internet dates: fixed texts both ways, failures reported, and a round trip through Python's
// email.utils.
#include <gtest/gtest.h>

#include <string>

#include "mime/inet_date.h"
#include "mime_test_util.h"

namespace {

// A date the conversion refuses is reported as a failure here, but the helper still returns, so
// the caller's own comparison runs as well.
ZPSeconds Make(int y, int mo, int d, int h, int mi, int s) {
    ZPDateTimeRec r{int16_t(y), int16_t(mo), int16_t(d), int16_t(h), int16_t(mi), int16_t(s), 0};
    ZPSeconds t = 0;
    EXPECT_TRUE(ZPDateToSeconds(&r, &t));
    return t;
}

// Packs an offset in quarter hours into the low byte of a zone id. The step through int8_t and
// uint8_t keeps a negative offset to eight bits; without it the sign would spread over the bits
// that hold kZPTZUTC. Fixed(-20) has the low byte 0xEC, five hours behind UTC.
ZPTZId Fixed(int quarters) { return kZPTZUTC | uint32_t(uint8_t(int8_t(quarters))); }

std::string Format(ZPSeconds t, ZPTZId from, ZPTZId to) {
    char buf[64];
    FormatInetDate(t, buf, sizeof buf, from, to);
    return buf;
}

TEST(InetDate, FormatsInTheTargetZone) {
    const ZPSeconds t = Make(1994, 11, 6, 8, 49, 37);
    // Two quarters either way check the sign when the hour part is 0. Forty quarters back crosses
    // midnight, 08:49:37 less ten hours being 22:49:37, so weekday and day of month must move too.
    struct Case {
        ZPTZId to;
        const char* want;
    } cases[] = {
        {kZPTZUTC, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {Fixed(-20), "Sun, 06 Nov 1994 03:49:37 -0500"},
        {Fixed(2), "Sun, 06 Nov 1994 09:19:37 +0030"},
        {Fixed(-2), "Sun, 06 Nov 1994 08:19:37 -0030"},
        {Fixed(22), "Sun, 06 Nov 1994 14:19:37 +0530"},
        {Fixed(-40), "Sat, 05 Nov 1994 22:49:37 -1000"},
    };
    for (const Case& c : cases) EXPECT_EQ(Format(t, kZPTZUTC, c.to), c.want);
    // A zone of 0 for the target keeps the source zone.
    EXPECT_EQ(Format(t, Fixed(4), 0), "Sun, 06 Nov 1994 08:49:37 +0100");
}

TEST(InetDate, FormatRespectsTheBuffer) {
    char buf[10];
    memset(buf, 'x', sizeof buf);
    FormatInetDate(Make(2020, 1, 2, 3, 4, 5), buf, sizeof buf, kZPTZUTC, kZPTZUTC);
    EXPECT_EQ(std::string(buf), "Thu, 02 J");
    // With a size of 0 there is no room even for a terminator, so this byte must stay as it is.
    char one = 'x';
    FormatInetDate(0, &one, 0, kZPTZUTC, kZPTZUTC);
    EXPECT_EQ(one, 'x');
    FormatInetDate(0, nullptr, 10, kZPTZUTC, kZPTZUTC);  // nothing happens
}

TEST(InetDate, ReadsTheMailAndHttpForms) {
    // The deltas count from this moment. A zone ahead of GMT makes the same clock time earlier, so
    // +0100 gives -3600; a text without seconds lies 37 seconds before it, so "08:49 -0230" gives
    // -37 + 9000.
    const ZPSeconds gmt = Make(1994, 11, 6, 8, 49, 37);
    struct Case {
        const char* text;
        int64_t delta;  // seconds from 08:49:37 GMT
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 0},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 0},
        {"Sun Nov  6 08:49:37 1994", 0},
        {"sun, 6 nov 1994 08:49:37 gmt", 0},
        {"06 Nov 1994 08:49:37", 0},
        {"06 Nov 1994 08:49:37 +0100", -3600},
        {"06 Nov 1994 08:49:37 0100", -3600},
        {"06 Nov 1994 08:49:37 -0500", 5 * 3600},
        {"06 Nov 1994 08:49:37 EST", 5 * 3600},
        {"06 Nov 1994 08:49:37 PDT", 7 * 3600},
        {"06 Nov 1994 08:49:37 UT", 0},
        {"06 Nov 1994 08:49:37 XYZ", 0},
        {"06 Nov 1994 08:49:37 +0000 (UTC)", 0},
        // Without seconds the zone after the minutes still counts.
        {"06 Nov 1994 08:49 +0100", -37 - 3600},
        {"06 Nov 1994 08:49 -0230", -37 + 9000},
        {"Sun, 06 Nov 1994 08:49 GMT", -37},
        {"  Sun, 06 Nov 1994 08:49:37 GMT", 0},
        {"06 Nov 94 08:49:37 GMT", 0},
        {"06 Nov 2038 08:49:37 GMT", -1},  // checked separately below
    };
    for (const Case& c : cases) {
        ZPSeconds t = 0;
        ASSERT_TRUE(ParseInetDate(c.text, kZPTZUTC, &t)) << c.text;
        // Here -1 is a marker for the row with another year, not a difference of one second.
        if (c.delta == -1) {
            EXPECT_EQ(t, Make(2038, 11, 6, 8, 49, 37)) << c.text;
            continue;
        }
        EXPECT_EQ(t - gmt, c.delta) << c.text;
    }
    // Two-digit years: 0-38 are this century, 39-99 the last.
    ZPSeconds t = 0;
    ASSERT_TRUE(ParseInetDate("01 Jan 38 00:00:00 GMT", kZPTZUTC, &t));
    EXPECT_EQ(t, Make(2038, 1, 1, 0, 0, 0));
    ASSERT_TRUE(ParseInetDate("01 Jan 39 00:00:00 GMT", kZPTZUTC, &t));
    EXPECT_EQ(t, Make(1939, 1, 1, 0, 0, 0));
    // The requested zone.
    ASSERT_TRUE(ParseInetDate("Sun, 06 Nov 1994 08:49:37 GMT", Fixed(4), &t));
    // The result is the clock time of the requested zone: Fixed(4) is one hour ahead, so 08:49:37
    // GMT is read as 09:49:37.
    EXPECT_EQ(t, Make(1994, 11, 6, 9, 49, 37));
}

TEST(InetDate, UnreadableTextIsAFailureNotTheCurrentTime) {
    // A full month name is refused here although a full weekday name is accepted above, and 1850,
    // 1904 and 2040 are refused as years written with four digits.
    const char* bad[] = {
        "", "   ", "Sun,", "06 Nov 1850 08:49:37 GMT", "06 Nov 2040 08:49:37 GMT", "06 Nov 1904 08:49:37 GMT",
        "32 Nov 1994 08:49:37 GMT", "06 Nov 1994 24:49:37 GMT", "06 Nov 1994 08:60:37 GMT",
        "06 Xyz 1994 08:49:37 GMT", "06 Nov", "06 Nov 1994", "06 Nov 1994 08", "Sun Nov 6 08:49:37",
        "Sun Nov 32 08:49:37 1994", "hello world", "06 November 1994 08:49:37 GMT",
        "123456789012345678901234567890 Nov 1994", "Sun, 06 Nov 1994 08:49:37:12:13:14",
    };
    for (const char* text : bad) {
        // The start value shows that a failed reading leaves the result alone; a parser that wrote
        // 0 or the current time would be caught below.
        ZPSeconds t = 12345;
        bool ok = ParseInetDate(text, kZPTZUTC, &t);
        if (strcmp(text, "Sun, 06 Nov 1994 08:49:37:12:13:14") == 0) {
            // Seconds "37:12:13:14" are no number: read as seconds 0 with an unknown zone.
            EXPECT_TRUE(ok);
            continue;
        }
        EXPECT_FALSE(ok) << text;
        EXPECT_EQ(t, 12345) << text;
    }
    ZPSeconds t = 0;
    EXPECT_FALSE(ParseInetDate(nullptr, kZPTZUTC, &t));
    EXPECT_FALSE(ParseInetDate("06 Nov 1994 08:49:37 GMT", kZPTZUTC, nullptr));
}

TEST(InetDate, HeaderLinesOf10000BytesAreReadSafely) {
    std::string s(10000, '9');
    ZPSeconds t = 0;
    EXPECT_FALSE(ParseInetDate(s.c_str(), kZPTZUTC, &t));
    std::string z = "06 Nov 1994 08:49:37 " + std::string(10000, '+');
    EXPECT_TRUE(ParseInetDate(z.c_str(), kZPTZUTC, &t));  // an unreadable zone counts as GMT
    EXPECT_EQ(t, Make(1994, 11, 6, 8, 49, 37));
}

// Dates written here read back equal in Python, and Python's dates read back equal here.
TEST(InetDate, AgreesWithPythonEmailUtils) {
    TempDir dir;
    std::string ours;
    std::vector<ZPSeconds> times;
    std::vector<ZPTZId> zones;
    // A fixed seed gives the same 200 pairs of time and zone in each run, so a failure can be
    // repeated. The unsigned multiplication wraps by definition.
    uint32_t seed = 12345;
    for (int i = 0; i < 200; i++) {
        seed = seed * 1103515245u + 12345u;
        // The remainder stays below 2,000,000,000 seconds, which ends in 2033 and so keeps clear
        // of the years the parser refuses.
        ZPSeconds t = Make(1970, 1, 1, 0, 0, 0) + ZPSeconds(seed % 2000000000u);
        // Runs from -48 to 47 quarters, that is from -12:00 to +11:45.
        int q = int((seed >> 8) % 96) - 48;
        ZPTZId z = Fixed(q);
        times.push_back(t);
        zones.push_back(z);
        ours += Format(t, kZPTZUTC, z) + "\n";
    }
    std::string in = dir.File("dates.txt", ours);
    std::string script = dir.File("dates.py",
                                  "import sys, email.utils\n"
                                  "for line in open(sys.argv[1]):\n"
                                  "    d = email.utils.parsedate_to_datetime(line.strip())\n"
                                  "    print(int(d.timestamp()), email.utils.format_datetime(d))\n");
    int status = 0;
    std::vector<std::string> got = SplitLines(RunCommand(kPython + script + " " + in, &status));
    ASSERT_EQ(status, 0);
    // The loop below indexes both lists with one counter, so the counts have to agree before it
    // starts.
    ASSERT_EQ(got.size(), times.size());
    for (size_t i = 0; i < got.size(); i++) {
        // The first blank ends the number; the date text behind it has blanks of its own.
        size_t sp = got[i].find(' ');
        int64_t unix = std::stoll(got[i].substr(0, sp));
        EXPECT_EQ(ZPUnixToSeconds(unix), times[i]) << got[i];
        // Python's own text reads back to the same moment.
        ZPSeconds back = 0;
        ASSERT_TRUE(ParseInetDate(got[i].substr(sp + 1).c_str(), kZPTZUTC, &back)) << got[i];
        EXPECT_EQ(back, times[i]) << got[i];
    }
}

// The date-time texts of CalDAV and WebDAV: each form read to its UTC moment; texts that are no
// date say so; the ends of the scale stay inside it.
TEST(DateTimeText, ReadsTheISOFormsToTheirUTCMoment) {
    const ZPSeconds nine = Make(2027, 3, 22, 9, 0, 0);
    // Offsets are taken off to reach UTC, so 04:30 at -04:30 is 09:00, and fractions of a second
    // are dropped. The value 0 is the answer for the first day of year 1, for an empty text and
    // for a failure, so only the flag tells a bad text from the other two.
    const struct {
        const char* text;
        ZPSeconds want;
        bool valid;
    } kCases[] = {
        {"20270322T090000Z", nine, true},
        {"20270322T090000", nine, true},
        {"20270322", Make(2027, 3, 22, 0, 0, 0), true},
        {"2027-03-22T09:00:00Z", nine, true},
        {"2027-03-22T10:00:00+01:00", nine, true},
        {"2027-03-22T04:30:00-04:30", nine, true},
        {"2027-03-22T09:00:00.750Z", nine, true},
        {"2027-03-22T10:00:00.5+0100", nine, true},
        {" 20270322T090000Z ", nine, true},
        {"Mon, 22 Mar 2027 09:00:00 GMT", nine, true},
        {"00010101T000000Z", 0, true},
        {"99991231T235959Z", Make(9999, 12, 31, 23, 59, 59), true},
        {"", 0, true},
        {"20271322T090000Z", 0, false},
        {"20270322T256000Z", 0, false},
        {"2027-03-22T09:00", 0, false},
        {"20270322T090000Q", 0, false},
        {"tomorrow", 0, false},
        {"2027-03-22T09:00:00+1", 0, false},
    };
    for (const auto& c : kCases) {
        // Starts as the opposite of the expected answer, so a reader that never sets the flag
        // fails the row.
        bool valid = !c.valid;
        EXPECT_EQ(ParseDateTimeText(c.text, &valid), c.want) << c.text;
        EXPECT_EQ(valid, c.valid) << c.text;
    }
    EXPECT_EQ(ParseDateTimeText(nullptr), 0);
    // A text of any length is read within its bounds.
    std::string longText(100000, '9');
    bool valid = true;
    EXPECT_EQ(ParseDateTimeText(longText.c_str(), &valid), 0);
    EXPECT_FALSE(valid);
}

}  // namespace
