// The date formatter of pages and the date-format arguments of tags, as tables of cases.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "data/ml_item.h"
#include "http/http_resources.h"
#include "http/http_session.h"
#include "http/tags/tag_dates.h"
#include "tag_items.h"
#include "zp/zp_date.h"
#include "zp/zp_tz.h"

namespace {

uint32_t At(int y, int mo, int d, int h, int mi, int sec) {
    ZPDateTimeRec r{int16_t(y), int16_t(mo), int16_t(d), int16_t(h), int16_t(mi), int16_t(sec), 0};
    ZPSeconds s = 0;
    EXPECT_TRUE(ZPDateToSeconds(&r, &s));
    return uint32_t(s);
}

std::string Format(CICHTTP& s, const char* format, uint32_t t, size_t size = 256) {
    std::vector<char> out(size, 'x');
    size_t n = HTTPStrFTime(s, out.data(), size, format, t, kZPTZUTC);
    std::string text(out.data());
    EXPECT_EQ(n, text.size()) << format;
    return text;
}

TEST(TagDates, Directives) {
    CICHTTP s;
    // Thursday 5 March 2026, 14:07:09; Sunday 1 January 1905, 00:00:00.
    const uint32_t t = At(2026, 3, 5, 14, 7, 9), early = At(1905, 1, 1, 0, 0, 0);
    struct {
        const char* format;
        uint32_t time;
        const char* out;
    } rows[] = {
        {"%a %A %b %B", t, "Thu Thu Mar Mar"},
        {"%d|%#d|%e|%#e", t, "05|5|05|5"},
        {"%D|%#D", t, "20260305|202603051407"},
        {"%H %#H %I %#I %i", t, "14 14 02 2 2"},
        {"%H %I %i %p %P", early, "00 12 12 AM 0"},
        {"%j|%#j", t, "064|64"},
        {"%m %#m %M %#M %S %#S", t, "03 3 07 7 09 9"},
        {"%p %P", t, "PM 1"},
        {"%w %#w", t, "5 4"},
        {"%w %#w", early, "1 0"},
        {"%x|%#x", t, "5 Mar,26|5 Mar,2026"},
        {"%X|%#X", t, "02:07:09 PM|14:07:09"},
        {"%c", t, "Thu,5 Mar,26 2:07 PM"},
        {"%#c", t, "Thu,05 Mar,2026 02:07:09 PM"},
        {"%y %#y %Y %#Y", t, "26 26 2026 2026"},
        {"%y", early, "05"},
        {"%N", 86400, "86400"},
        {"%#N", 86400, "0"},
        {"%#N", uint32_t(kZPUnixEpochSeconds + 1000), "1000"},
        {"100%% %Z", t, "100% +0000"},
        {"a%Qb", t, "ab"},  // an unknown directive is skipped
        {"%Y-%m-%dT%H:%M:%S%Z", t, "2026-03-05T14:07:09+0000"},
        {"ends in %", t, ""},
        {"ends in %#", t, ""},
        // Past 2039 a date directive gives up; the number and literal text do not need a date.
        {"%Y", 0xFFFFFFFFu, ""},
        {"%N!", 0xFFFFFFFFu, "4294967295!"},
        {"%Y", 0, "1904"},
    };
    for (const auto& row : rows) EXPECT_EQ(Format(s, row.format, row.time), row.out) << "format " << row.format;
}

TEST(TagDates, OutputThatReachesTheEndIsGivenUp) {
    CICHTTP s;
    const uint32_t t = At(2026, 3, 5, 14, 7, 9);
    EXPECT_EQ(Format(s, "%Y", t, 5), "2026");
    EXPECT_EQ(Format(s, "%Y!", t, 5), "");
    EXPECT_EQ(Format(s, "%Y-%m", t, 6), "");
    char out[4] = "abc";
    EXPECT_EQ(HTTPStrFTime(s, out, 0, "%Y", t, 0), 0u);
    EXPECT_STREQ(out, "abc");  // nothing written without room
    EXPECT_EQ(HTTPStrFTime(s, nullptr, 10, "%Y", t, 0), 0u);
    EXPECT_EQ(HTTPStrFTime(s, out, sizeof out, nullptr, t, 0), 0u);
}

TEST(TagDates, MakeDateUsesTheSessionFormatWithoutOne) {
    CICHTTP s;
    const uint32_t t = At(2026, 3, 5, 14, 7, 9);
    char out[128];
    HTTPMakeDate(s, t, out, sizeof out, 0, nullptr);
    EXPECT_STREQ(out, "Thu, 05 Mar 2026 14:07:09");
    HTTPMakeDate(s, t, out, sizeof out, 0, "");
    EXPECT_STREQ(out, "Thu, 05 Mar 2026 14:07:09");
    HTTPMakeDate(s, t, out, sizeof out, 0, "%d.%m.%Y");
    EXPECT_STREQ(out, "05.03.2026");
}

TEST(TagDates, FormatArguments) {
    CICHTTP s;
    struct {
        const char* argument;
        const char* format;
    } rows[] = {
        {nullptr, ""},
        {"NUMBER", "%N"},
        {"number", "%N"},
        {"'%H:%M'", "%H:%M"},
        {"\"%d %b\"", "%d %b"},
        {"'%H:%M", "'%H:%M"},  // no closing quote: both ends stay
        {"%H:%M", "%H:%M"},
        {"Tuesday", "Tuesday"},
        // A text beginning with the letters of FORM is the FORM keyword; without form
        // resources it names no format.
        {"FORMAT", ""},
    };
    for (const auto& row : rows) {
        char out[256] = "junk";
        ASSERT_EQ(FormatTagValue(s, 0, row.argument, out, sizeof out, 0), out);
        EXPECT_STREQ(out, row.format) << (row.argument ? row.argument : "(null)");
    }
    char small[4];
    FormatTagValue(s, 0, "%d.%m.%Y", small, sizeof small, 0);
    EXPECT_STREQ(small, "%d.");
    EXPECT_EQ(FormatTagValue(s, 0, "LONG", nullptr, 10, 0), nullptr);
}

TEST(TagDates, DateRanges) {
    ZPDateTimeRec now{}, date{};
    const uint32_t n = At(2026, 3, 5, 14, 7, 9);
    ZPSecondsToDate(n, &now);
    struct {
        const char* range;
        uint32_t date;
        bool match;
    } rows[] = {
        {"d0", At(2026, 3, 5, 0, 0, 1), true},
        {"d0", At(2026, 3, 4, 23, 59, 59), false},
        {"d-1", At(2026, 3, 4, 23, 59, 59), true},   // yesterday, though less than an hour ago
        {"d-1", At(2026, 3, 4, 0, 0, 0), true},
        {"d>-7", At(2026, 2, 28, 9, 0, 0), true},
        {"d>-7", At(2026, 2, 26, 9, 0, 0), true},
        {"d>-7", At(2026, 2, 25, 23, 0, 0), false},
        {"d<-7", At(2026, 2, 25, 9, 0, 0), true},
        {"d2-1", At(2026, 3, 6, 1, 0, 0), true},      // a range from 1 to 2 days
        {"d2-1", At(2026, 3, 8, 1, 0, 0), false},
        {"d-2", At(2026, 3, 3, 1, 0, 0), true},       // minus two, not a range
        {"d-2", At(2026, 3, 4, 1, 0, 0), false},
        {"m0", At(2026, 3, 31, 23, 0, 0), true},
        {"m1", At(2026, 4, 1, 0, 0, 0), true},
        {"m1", At(2026, 3, 31, 0, 0, 0), false},
        {"y-1", At(2025, 1, 1, 0, 0, 0), true},
        {"Y0", At(2026, 12, 31, 0, 0, 0), true},
        {"H0", At(2026, 3, 5, 14, 59, 0), true},
        {"H-1", At(2026, 3, 5, 13, 0, 0), true},
        {"M0", At(2026, 3, 5, 14, 7, 59), true},
        {"s<0", At(2026, 3, 5, 14, 7, 8), true},
        {"s<0", At(2026, 3, 5, 14, 7, 10), false},
        {"s>0", At(2026, 3, 5, 14, 7, 9), true},
        {"x5", At(2026, 3, 5, 14, 7, 9), false},     // no unit
        {"d", At(2026, 3, 5, 14, 7, 9), false},      // no bound
        {"d>", At(2026, 3, 5, 14, 7, 9), false},
        {"", At(2026, 3, 5, 14, 7, 9), false},
    };
    for (const auto& row : rows) {
        ZPSecondsToDate(row.date, &date);
        int32_t difference = int32_t(row.date - n);
        EXPECT_EQ(MatchDateRange(row.range, strlen(row.range), difference, now, date), row.match) << row.range;
    }
}

TEST(TagDates, ListNames) {
    struct {
        const char* list;
        int32_t number;
        const char* name;  // null: none
    } rows[] = {
        {"Red;Green=5;Blue", 0, "Red"},
        {"Red;Green=5;Blue", 5, "Green"},
        {"Red;Green=5;Blue", 6, "Blue"},
        {"Red;Green=5;Blue", 1, nullptr},
        {"Red;;Blue", 1, "Blue"},  // an empty entry does not count
        {"\"a;b\"=3;c", 3, "a;b"},
        {"", 0, nullptr},
        {"x=-2;y", -1, "y"},
    };
    for (const auto& row : rows) {
        char out[64] = "junk";
        bool found = FindListName(row.number, row.list, 0, out, sizeof out);
        EXPECT_EQ(found, row.name != nullptr) << row.list << " " << row.number;
        if (row.name && found) EXPECT_STREQ(out, row.name) << row.list << " " << row.number;
    }
    char out[4];
    EXPECT_FALSE(FindListName(0, nullptr, 0, out, sizeof out));
    EXPECT_FALSE(FindListName(0, "a", 0, nullptr, 4));
    EXPECT_TRUE(FindListName(0, "Longer", 0, out, sizeof out));
    EXPECT_STREQ(out, "Lon");
    // Only length bytes of the list are read.
    EXPECT_FALSE(FindListName(1, "Red;Blue", 3, out, sizeof out));
}

using tagtest::DefaultStrings;

// A session whose list object has a form and whose core server's clock stands still.
class FormSession : public CICHTTP {
  public:
    MLItem own;
    uint32_t now = 0;
    FormSession() {
        MLItem::Init(&own);
        own.FormID = 12345;
        resources.Activate("");
    }
    MLItem* CoreObjectItemOf(int16_t) override { return &own; }
    uint32_t GetServerClock() override { return now; }
};

HTTPLanguageStrings DateStrings() {
    HTTPLanguageStrings l;
    const char* formats[] = {"%A %d %B %Y", "%d.%m.%y", "%d %b", "%H:%M", "%A %d %B %Y %H:%M", "%d.%m.%y %H:%M",
                             "%d %b %H:%M"};
    for (int i = 0; i < 7; i++) l.lists[{7505, i + 2}] = formats[i];
    l.lists[{7505, 9}] = "the ";
    l.lists[{7505, 10}] = "st=1;nd=2;rd=3;st=21;nd=22;rd=23;st=31;th";
    l.lists[{601, 5}] = "Do";
    l.lists[{602, 5}] = "Donnerstag";
    l.lists[{603, 3}] = "Mrz";
    l.lists[{604, 3}] = "M\xC3\xA4rz";
    l.lists[{7526, 1}] = "vorm.";
    l.lists[{7526, 2}] = "nachm.";
    l.lists[{7506, 1}] = "d0:%H:%M";
    l.lists[{7506, 2}] = "d-1:Yesterday";
    l.lists[{7506, 3}] = "d>-7:%a";
    l.lists[{7506, 4}] = "s<0:%d.%m.%Y";
    // A list of its own: entries without a range or empty are passed over; the format may hold ":".
    l.lists[{7600, 1}] = "no range";
    l.lists[{7600, 2}] = "";
    l.lists[{7600, 4}] = "s>0:later: %H:%M";
    l.singles[131] = "%Y%m%d";
    auto number = [&](int32_t t, int32_t i, int32_t k, int32_t n) {
        HTTPResourceItem item;
        item.isNumber = true;
        item.number = n;
        l.items[{uint32_t(t), i, k}] = item;
    };
    auto text = [&](int32_t t, int32_t i, int32_t k, const char* v) {
        HTTPResourceItem item;
        item.text = v;
        l.items[{uint32_t(t), i, k}] = item;
    };
    number(12345, 12, 91, 1);  // field 12: short, with the time
    number(12345, 12, 95, 1);
    number(12345, 13, 91, 0);  // field 13: abbreviated, no time
    number(12345, 14, 91, 2);  // field 14: long
    number(12345, 14, 95, 0);
    text(12345, 12, 40, "%Y/%m/%d");
    text(12345, 16, 91, "1");  // a style given as text counts as none
    number(7505, 3, 91, 2);
    return l;
}

TEST(TagDates, FormatArgumentsFromResources) {
    DefaultStrings strings(DateStrings());
    FormSession s;
    struct {
        const char* argument;
        int16_t field;
        const char* format;
    } rows[] = {
        {"LONG", 0, "%A %d %B %Y"},
        {"short", 0, "%d.%m.%y"},
        {"ABBR", 0, "%d %b"},
        {"TIME", 0, "%H:%M"},
        {"LONGTIME", 0, "%A %d %B %Y %H:%M"},
        {"ShortTime", 0, "%d.%m.%y %H:%M"},
        {"ABBRTIME", 0, "%d %b %H:%M"},
        {"LANG.7505.3", 0, "%d.%m.%y"},
        {"LANG.7505.3.0", 0, "%d.%m.%y"},
        {"LANG.7505.3.91", 0, "%A %d %B %Y"},  // the date style of item (7505, 3): long
        {"LANG.131", 0, "%Y%m%d"},
        {"LANG.12345.12.40", 0, "%Y/%m/%d"},
        {"LANG.12345.12.95", 0, ""},  // a number is no format
        {"LANG.x", 0, ""},
        {"FORM.12", 0, "%d.%m.%y %H:%M"},
        {"FORM.12.40", 0, "%Y/%m/%d"},
        {"FORM.12.41", 0, ""},
        {"FORM", 12, "%d.%m.%y %H:%M"},
        {"FORMAT", 13, "%d %b"},  // any text beginning with FORM is the keyword
        {"form.14", 0, "%A %d %B %Y"},
        {"FORM.15", 0, "%d %b"},  // no style: abbreviated
        {"FORM.16", 0, "%d %b"},
        {"FORM.x", 12, ""},
        {"PROP.40", 12, "%Y/%m/%d"},
        {"PROP.91", 12, "%d.%m.%y %H:%M"},
        {"PROP.40", 13, ""},
        {"PROP.x", 12, ""},
        {"%d|%m", 0, "%d|%m"},
    };
    for (const auto& row : rows) {
        char out[256] = "junk";
        FormatTagValue(s, 0, row.argument, out, sizeof out, row.field);
        EXPECT_STREQ(out, row.format) << row.argument << " field " << row.field;
    }
    // Without a form on the list object the form references name nothing.
    s.own.FormID = 0;
    for (const char* argument : {"FORM.12", "FORM", "PROP.40"}) {
        char out[256] = "junk";
        FormatTagValue(s, 0, argument, out, sizeof out, 12);
        EXPECT_STREQ(out, "") << argument;
    }
}

TEST(TagDates, RelativeFormats) {
    DefaultStrings strings(DateStrings());
    FormSession s;
    s.now = At(2026, 3, 5, 14, 7, 9);
    struct {
        const char* argument;
        uint32_t date;
        const char* format;
    } rows[] = {
        {"RELATIVE", At(2026, 3, 5, 8, 0, 0), "%H:%M"},
        {"RELATIVE", At(2026, 3, 4, 23, 0, 0), "Yesterday"},  // less than a day ago, yet yesterday
        {"RELATIVE", At(2026, 2, 28, 9, 0, 0), "%a"},
        {"RELATIVE", At(2026, 3, 6, 9, 0, 0), "%a"},
        {"RELATIVE", At(2026, 2, 5, 9, 0, 0), "%d.%m.%Y"},
        {"relative.7600", At(2026, 3, 6, 9, 0, 0), "later: %H:%M"},
        {"RELATIVE.7600", At(2026, 3, 4, 9, 0, 0), ""},
        {"RELATIVE.9999", At(2026, 3, 4, 9, 0, 0), ""},
    };
    for (const auto& row : rows) {
        char out[256] = "junk";
        FormatTagValue(s, row.date, row.argument, out, sizeof out, 0);
        EXPECT_STREQ(out, row.format) << row.argument << " at " << row.date;
    }
}

// Names, marks and day affixes from the session's resources.
TEST(TagDates, LocalisedNames) {
    DefaultStrings strings(DateStrings());
    FormSession s;
    const uint32_t t = At(2026, 3, 5, 14, 7, 9);
    struct {
        const char* format;
        uint32_t time;
        const char* out;
    } rows[] = {
        {"%a %A %b %B", t, "Do Donnerstag Mrz M\xC3\xA4rz"},
        {"%p|%X", t, "nachm.|02:07:09 nachm."},
        {"%p", At(2026, 3, 5, 9, 0, 0), "vorm."},
        {"%e|%#e", t, "the 05th|the 5th"},
        {"%#e", At(2026, 3, 1, 0, 0, 0), "the 1st"},
        {"%#e", At(2026, 3, 22, 0, 0, 0), "the 22nd"},
        {"%#e", At(2026, 3, 23, 0, 0, 0), "the 23rd"},
        {"%#e", At(2026, 3, 11, 0, 0, 0), "the 11th"},
        {"%a", At(2026, 3, 6, 0, 0, 0), "Fri"},  // a name the resources lack: the default
    };
    for (const auto& row : rows) EXPECT_EQ(Format(s, row.format, row.time), row.out) << "format " << row.format;
}

}  // namespace
