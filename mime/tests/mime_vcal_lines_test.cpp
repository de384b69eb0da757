// Content lines into text handles (escaping, folding), filters, the scanners of stored calendar
// text, the recipient and exclusion lists, and the date, duration and recurrence texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mime/vcal.h"
#include "mime_vcal_test_util.h"
#include "zp/zp_tz.h"

using namespace vcaltest;

namespace {

// Checks the exact bytes of a line. CRLF, a lone LF and a lone CR each become one \n. Parameters
// may come with or without their leading semicolon. The 200-byte row shows the fold: "SUMMARY:"
// and 69 bytes make 77, then a space and 76 bytes make 77 again, and the remaining 55 end the
// value.
TEST(VCalContentLine, EscapesAndFoldsValues) {
    struct Case {
        const char* name;
        std::string value;
        const char* params;
        std::string expected;
    };
    const std::string v200(200, 'a');
    const Case cases[] = {
        {"SUMMARY", "a;b,c\\d", nullptr, "SUMMARY:a\\;b\\,c\\\\d\r\n"},
        {"SUMMARY", "x\r\ny\nz", nullptr, "SUMMARY:x\\ny\\nz\r\n"},
        {"SUMMARY", "x\ry", nullptr, "SUMMARY:x\\ny\r\n"},
        {"LOCATION", "", nullptr, "LOCATION:\r\n"},
        {"ATTENDEE", "mailto:a@b", "CN=\"A\"", "ATTENDEE;CN=\"A\":mailto:a@b\r\n"},
        {"ATTENDEE", "mailto:a@b", ";ROLE=OWNER", "ATTENDEE;ROLE=OWNER:mailto:a@b\r\n"},
        {"SUMMARY", v200, nullptr,
         "SUMMARY:" + std::string(69, 'a') + "\r\n " + std::string(76, 'a') + "\r\n " + std::string(55, 'a') + "\r\n"},
    };
    for (const Case& c : cases) {
        Handle h;
        ASSERT_TRUE(AddVCalProperty(h.h, c.name, c.value.c_str(), c.params, uint32_t(c.value.size())));
        EXPECT_EQ(h.Text(), c.expected) << c.value;
    }
}

TEST(VCalContentLine, EmbeddedNulEndsValueAndEmptyNameWritesNothing) {
    Handle h;
    const char v[] = {'a', 'b', 0, 'c', 'd'};
    // The length covers five bytes, but the value stops at the NUL in third place, so "cd" is not
    // written.
    ASSERT_TRUE(AddVCalProperty(h.h, "SUMMARY", v, nullptr, sizeof v));
    EXPECT_EQ(h.Text(), "SUMMARY:ab\r\n");
    Handle e;
    // A missing name is refused with false, whereas the empty LOCATION value above is an ordinary
    // line; the handle stays untouched.
    EXPECT_FALSE(AddVCalProperty(e.h, "", "x", nullptr, 0));
    EXPECT_FALSE(AddVCalProperty(e.h, nullptr, "x", nullptr, 0));
    EXPECT_EQ(e.Text(), "");
}

TEST(VCalContentLine, LongPrefixCarriesOneValueByte) {
    Handle h;
    const std::string params(80, 'p');
    // The name, parameter and colon take 3 + 1 + 82 + 1 = 87 bytes, more than a whole line holds.
    // One value byte is still placed before the fold. The length 0 here makes the writer measure
    // the string itself.
    ASSERT_TRUE(AddVCalProperty(h.h, "X-A", "xyz", ("Q=" + params).c_str(), 0));
    const std::vector<std::string> lines = Lines(h.Text());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "X-A;Q=" + params + ":x");
    EXPECT_EQ(lines[1], " yz");
}

// Every physical line stays within 78 bytes, continuation lines start with a space, and unfolding
// gives back the escaped value, for values of every length and full of characters to escape.
TEST(VCalContentLine, FoldingKeepsEscapePairsAndRoundTrips) {
    // The lengths sit on both sides of the points where a fold falls, as 76 and 77 or 152 and 153
    // do, because an error of one byte shows up there first.
    for (size_t len : {1u, 68u, 69u, 70u, 76u, 77u, 152u, 153u, 1000u, 10000u}) {
        std::string value;
        // The literal has six characters, so the index stays clear of its terminator. Four of the
        // six need a backslash, which puts escape pairs at changing distances from the fold.
        for (size_t i = 0; i < len; i++) value += ";,\\a\nb"[i % 6];
        Handle h;
        ASSERT_TRUE(AddVCalProperty(h.h, "DESCRIPTION", value.c_str(), nullptr, uint32_t(value.size())));
        std::string escaped;
        // The expected text is built here independently of the writer. The values contain no CR,
        // so handling LF is enough.
        for (char c : value) {
            if (c == '\n') escaped += "\\n";
            else if (c == ';' || c == ',' || c == '\\') escaped += std::string("\\") + c;
            else escaped += c;
        }
        const std::vector<std::string> lines = Lines(h.Text());
        for (size_t i = 0; i < lines.size(); i++) {
            EXPECT_LE(lines[i].size(), 78u) << len;
            if (i) EXPECT_EQ(lines[i][0], ' ');
            // A fold never separates a backslash from the character it escapes.
            size_t slashes = 0;
            // Counts the backslashes at the end of the line. An even number means complete pairs;
            // an odd one means that the last backslash has lost its partner to the next line.
            for (size_t k = lines[i].size(); k > 0 && lines[i][k - 1] == '\\'; k--) slashes++;
            EXPECT_EQ(slashes % 2, 0u) << "line " << i << " of " << len;
        }
        const std::vector<std::string> logical = Unfold(h.Text());
        ASSERT_EQ(logical.size(), 1u);
        EXPECT_EQ(logical[0], "DESCRIPTION:" + escaped);
    }
}

TEST(VCalContentLine, FormattedRawAndStoredLines) {
    CList filter;
    ASSERT_TRUE(AddFilterName(&filter, "VCALENDAR.PRODID"));
    Handle h;
    // The filter names PRODID alone. A property it leaves out is not an error: the call returns
    // true and writes nothing.
    EXPECT_TRUE(AddVCalFormattedProperty(h.h, &filter, "VERSION", "%s", "2.0"));
    EXPECT_EQ(h.Text(), "");
    // The formatted value goes out as it is: the semicolon in "a;b" gets no backslash, unlike in
    // AddVCalProperty.
    EXPECT_TRUE(AddVCalFormattedProperty(h.h, &filter, "PRODID", "-//x %d//a;b", 7));
    EXPECT_TRUE(AddVCalFormattedProperty(h.h, nullptr, "VERSION", "%s", "2.0"));
    // An empty raw line is refused, since it would put a blank line into the object.
    EXPECT_FALSE(AddVCalRawLine(h.h, ""));
    EXPECT_TRUE(AddVCalRawLine(h.h, "RRULE:FREQ=DAILY;COUNT=2"));
    EXPECT_EQ(h.Text(), "PRODID:-//x 7//a;b\r\nVERSION:2.0\r\nRRULE:FREQ=DAILY;COUNT=2\r\n");
    filter.DisposeAll();

    ZPHandle s = 0;
    // The handle starts as 0 and is passed by address; the first line creates it and the second is
    // appended to it.
    ASSERT_TRUE(AddVCalLine(&s, "UID", "abc", nullptr));
    ASSERT_NE(s, 0u);
    ASSERT_TRUE(AddVCalLine(&s, "ATTENDEE", "mailto:a@b", ";CN=A"));
    // This is the stored form and not the written one: lines are joined by 0x01, with no separator
    // after the last, no line ends and no folds.
    EXPECT_EQ(HandleText(s), std::string("UID:abc\x01" "ATTENDEE;CN=A:mailto:a@b"));
    ZPDisposeHandle(s);
}

TEST(VCalFilter, ComponentPropertyAndNameLookups) {
    CList filter;
    for (const char* n : {"VCALENDAR.VEVENT", "vcalendar.vevent.uid", "VCALENDAR.VERSION"})
        ASSERT_TRUE(AddFilterName(&filter, n));
    EXPECT_TRUE(HasVCalComponent(&filter, "VEVENT"));
    EXPECT_FALSE(HasVCalComponent(&filter, "VTODO"));
    EXPECT_TRUE(HasVCalProperty(&filter, "VEVENT", "UID"));
    // A name has to match in full; "UI" is merely the start of the stored UID entry and does not
    // count.
    EXPECT_FALSE(HasVCalProperty(&filter, "VEVENT", "UI"));
    EXPECT_FALSE(HasVCalProperty(&filter, "VEVENT", "SUMMARY"));
    EXPECT_TRUE(HasVCalPath(&filter, "VCALENDAR.VEVENT", "UID"));
    filter.DisposeAll();
    CList empty;
    // An empty list means different things to the two lookups: HasVCalProperty finds nothing in
    // it, while FilterHasName takes an empty or null list as no restriction. Once a single name is
    // added, FilterHasName lets through just the names present.
    EXPECT_FALSE(HasVCalProperty(&empty, "VEVENT", "UID"));
    EXPECT_TRUE(FilterHasName(&empty, "FN"));
    EXPECT_TRUE(FilterHasName(nullptr, "FN"));
    ASSERT_TRUE(AddFilterName(&empty, "fn"));
    EXPECT_TRUE(FilterHasName(&empty, "FN"));
    EXPECT_FALSE(FilterHasName(&empty, "EMAIL"));
    empty.DisposeAll();
}

TEST(StoredCalendarText, ScannersFindLinesParamsAndExtensions) {
    const std::string text = std::string("METHOD:REQUEST\x01" "DTSTART;TZID=Europe/Berlin:20240101T090000\x01") +
                             "x-one;A=1:v1\x01" "NOCOLON\x01" "UIDX:no\x01" "UID:u@x\x01" "X-TWO:v:2";
    const char *line = nullptr, *params = nullptr, *colon = nullptr;
    size_t len = 0;
    // The results point into the text itself and are not terminated, so a line has to be taken
    // with its length. params is null when the name is followed directly by the colon.
    ASSERT_TRUE(FindVCalLine(text.c_str(), "uid", &line, &params, &colon, &len));
    EXPECT_EQ(std::string(line, len), "UID:u@x");
    EXPECT_EQ(params, nullptr);
    ASSERT_TRUE(FindVCalLine(text.c_str(), "DTSTART", &line, &params, &colon, &len));
    // params starts at the semicolon and ends at the colon, so the parameter text keeps its
    // leading separator.
    EXPECT_EQ(std::string(params, size_t(colon - params)), ";TZID=Europe/Berlin");
    // The value runs from the byte after the colon to the end of the line, so its length is what
    // is left of len once name, parameters and colon are taken off.
    EXPECT_EQ(std::string(colon + 1, size_t(line + len - colon - 1)), "20240101T090000");
    EXPECT_FALSE(FindVCalLine(text.c_str(), "SEQUENCE", &line, &params, &colon, &len));

    std::vector<std::string> ext;
    // The step goes on from line, the extension just found, and not from p, which may lie several
    // lines before it; stepping from p could find the same line again.
    for (const char* p = text.c_str(); FindNextVCalExtension(p, &line, &colon, &len); p = NextVCalLine(line))
        ext.push_back(std::string(line, len));
    EXPECT_EQ(ext, (std::vector<std::string>{"x-one;A=1:v1", "X-TWO:v:2"}));

    EXPECT_FALSE(SplitVCalLine("", &line, &colon, &len));
    // Only the first line is looked at: the colon in the second line does not help a first line
    // that has none.
    EXPECT_FALSE(SplitVCalLine("NOCOLON\x01UID:a", &line, &colon, &len));
    ASSERT_TRUE(SplitVCalLine("A:b", &line, &colon, &len));
    EXPECT_EQ(len, 3u);
}

TEST(StoredCalendarText, TextWithoutSeparatorsOrWithNulsStaysInBounds) {
    // One line without any separator, and a text cut by a NUL in the middle of a line.
    const std::string one(10000, 'A');
    const char *line = nullptr, *params = nullptr, *colon = nullptr;
    size_t len = 0;
    EXPECT_FALSE(FindVCalLine(one.c_str(), "UID", &line, &params, &colon, &len));
    EXPECT_FALSE(FindNextVCalExtension(one.c_str(), &line, &colon, &len));
    // The NUL falls inside the X-A line before its colon. What is left is no complete extension,
    // and the X-B line behind the NUL must not be reached.
    const char cut[] = "UID:a\x01X-A\0:hidden\x01X-B:c";
    EXPECT_FALSE(FindNextVCalExtension(cut, &line, &colon, &len));
    ASSERT_TRUE(FindVCalLine(cut, "UID", &line, &params, &colon, &len));
    EXPECT_EQ(len, 5u);
}

TEST(CalendarLists, RecipientRemovalKeepsTheWalkGoing) {
    CRecipientList list;
    for (int i = 0; i < 4; i++) {
        tResolvedName r{};
        r.nameType = 1;
        snprintf(r.fullAddress, sizeof r.fullAddress, "u%d@example.com", i);
        ASSERT_TRUE(list.AddRecipient(r));
    }
    std::vector<std::string> seen;
    // The list keeps the position of the walk. Two neighbours are removed, the very first among
    // them, and after each removal ListNextItem has to give the item that followed, without
    // skipping one or ending early.
    for (void* p = ListFirstItem(&list); p; p = ListNextItem(&list)) {
        auto* r = static_cast<tResolvedName*>(p);
        // The address is copied first, because r refers to an item that the next statement may
        // remove from the list.
        seen.push_back(r->fullAddress);
        if (std::string(r->fullAddress) == "u1@example.com" || std::string(r->fullAddress) == "u0@example.com")
            EXPECT_EQ(list.RemoveCurrent(), 0);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"u0@example.com", "u1@example.com", "u2@example.com", "u3@example.com"}));
    EXPECT_EQ(list.Count(), 2);
    EXPECT_STREQ(static_cast<tResolvedName*>(ListFirstItem(&list))->fullAddress, "u2@example.com");

    auto* owned = new CRecipientList;
    DeleteRecipientList(&owned);
    EXPECT_EQ(owned, nullptr);
    // The pointer is already null after the first call, and a second call has to accept that.
    DeleteRecipientList(&owned);
}

TEST(CalendarLists, ExclusionPairsAndHandleDocBuf) {
    CExclusionList ex;
    ASSERT_TRUE(ex.Add(7, 100));
    ASSERT_TRUE(ex.Add(8, 200));
    ExclusionPair* p = ex.First();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->objectID, 7u);
    // First() sets the position that ListNextItem goes on from, so the two calls have to come in
    // this order.
    p = static_cast<ExclusionPair*>(ListNextItem(&ex));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->value, 200u);
    EXPECT_EQ(ListNextItem(&ex), nullptr);
    ExclusionPair q{1, 2};
    ClearExclusionPair(&q);
    EXPECT_EQ(q.objectID + q.value, 0u);

    Handle h;
    // The buffer object writes into a handle owned by the test. Write reports success but adds
    // nothing, while WriteLine appends its text and a CRLF; a null pointer or a length of 0
    // succeeds without adding an empty line.
    CHandleDocBuf b(h.h);
    EXPECT_EQ(b.Write("ignored", 7), 0);
    EXPECT_EQ(b.WriteLine("line", 4), 0);
    EXPECT_EQ(b.WriteLine(nullptr, 4), 0);
    EXPECT_EQ(b.WriteLine("x", 0), 0);
    EXPECT_EQ(h.Text(), "line\r\n");
    EXPECT_EQ(b.Detach(), 0);
    // After Detach there is no handle to write to, and the line is refused with error 1002.
    EXPECT_EQ(b.WriteLine("line", 4), 1002);
}

TEST(VCalFormat, DurationsTable) {
    // Whole weeks are written in weeks, other whole days in days. A rest below a day brings in
    // hours, minutes and seconds together, with zeros kept: 86401 is P1DT0H0M1S. Days are left out
    // when there are none, as in 5400, and zero has its own short form.
    const std::pair<uint32_t, const char*> cases[] = {
        {8 * 86400, "P8D"},      {14 * 86400, "P2W"},      {5400, "PT1H30M0S"}, {86401, "P1DT0H0M1S"},
        {0, "PT0S"},             {604800, "P1W"},          {59, "PT0H0M59S"},   {15 * 86400 + 3600, "P15DT1H0M0S"},
    };
    for (const auto& [secs, text] : cases) {
        char buf[64];
        FormatVCalDuration(secs, buf, sizeof buf);
        EXPECT_STREQ(buf, text) << secs;
    }
}

TEST(VCalFormat, ByDayPositionTable) {
    ServerZoneScope utc(kZPTZUTC);
    // A day is the last of its weekday when seven days later falls outside the month: 25 + 7 is
    // 32, past January's 31, so -1TH, but 24 + 7 is 31 and still inside, so 4WE. Otherwise the
    // number is (day - 1) / 7 + 1, which makes the 21st the third.
    const struct {
        uint32_t t;
        const char* text;
    } cases[] = {
        {At(2024, 1, 29, 10), "-1MO"},  // 29th of a 31-day month
        {At(2024, 1, 8, 10), "2MO"},
        {At(2024, 1, 1), "1MO"},
        {At(2024, 1, 24, 23, 59), "4WE"},
        {At(2024, 1, 25), "-1TH"},
        {At(2024, 2, 23), "-1FR"},  // leap February: 29 days
        {At(2023, 2, 22), "-1WE"},  // 28 days
        {At(2023, 2, 21), "3TU"},
    };
    for (const auto& c : cases) {
        char buf[16];
        EXPECT_STREQ(FormatByDayPosition(c.t, buf, sizeof buf), c.text);
    }
}

TEST(VCalFormat, DateTimesInZoneAndUtc) {
    const uint32_t berlin = ZPTZFindByName("Europe/Berlin");
    ASSERT_NE(berlin, 0u);
    ServerZoneScope server(berlin);
    char buf[32];
    // Summer: Berlin is two hours ahead of UTC, winter one.
    EXPECT_EQ(FormatVCalDateTime(At(2024, 7, 1, 9, 30), berlin, true, buf, sizeof buf), 15u);
    EXPECT_STREQ(buf, "20240701T093000");
    EXPECT_EQ(FormatVCalDateTime(At(2024, 7, 1, 9, 30), berlin, false, buf, sizeof buf), 16u);
    EXPECT_STREQ(buf, "20240701T073000Z");
    // Half past midnight in winter is one hour earlier in UTC, so the day, the month and the year
    // all change.
    FormatVCalDateTime(At(2024, 1, 1, 0, 30), berlin, false, buf, sizeof buf);
    EXPECT_STREQ(buf, "20231231T233000Z");
    const uint32_t ny = ZPTZFindByName("America/New_York");
    // The input counts as server time, not as time in the target zone: 09:30 in Berlin is 07:30
    // UTC, which is 03:30 in New York in summer.
    FormatVCalDateTime(At(2024, 7, 1, 9, 30), ny, true, buf, sizeof buf);
    EXPECT_STREQ(buf, "20240701T033000");
    char tz[80];
    EXPECT_TRUE(GetTZRuleName(berlin, tz, sizeof tz));
    EXPECT_STREQ(tz, "Europe/Berlin");
    EXPECT_FALSE(GetTZRuleName(kZPTZUTC, tz, sizeof tz));
    // The buffer still held "Europe/Berlin", so the empty string shows that a failed lookup clears
    // it.
    EXPECT_STREQ(tz, "");
    EXPECT_FALSE(GetTZRuleName(0x12345678, tz, sizeof tz));
}

TEST(VCalFormat, RepeatRulesTable) {
    ServerZoneScope utc(kZPTZUTC);
    const uint32_t start = At(2024, 3, 12, 9, 30);  // Tuesday, the second of the month
    // For kind 12 the flags are weekdays from Sunday as bit 0: 0x22 is Monday and Friday, and no
    // flags fall back to the weekday of the start. For kind 11, flags 1 and 2 mean weekdays and
    // weekends and replace the interval with 1. The minute and hour kinds, 15 and 16, keep the
    // until's own time of day.
    const struct {
        int kind, interval, flags;
        uint32_t until;
        const char* text;
    } cases[] = {
        {1, 0, 0, 0, "RRULE:FREQ=DAILY"},
        {2, 0, 0, 0, "RRULE:FREQ=WEEKLY"},
        {3, 0, 0, 0, "RRULE:FREQ=MONTHLY"},
        {4, 0, 0, 0, "RRULE:FREQ=YEARLY"},
        {5, 0, 0, 0, "RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR"},
        {6, 0, 0, 0, "RRULE:FREQ=WEEKLY;BYDAY=SA,SU"},
        {7, 0, 0, 0, "RRULE:FREQ=WEEKLY;INTERVAL=2"},
        {8, 0, 0, 0, "RRULE:FREQ=MONTHLY;INTERVAL=2"},
        {9, 0, 0, 0, "RRULE:FREQ=MONTHLY;INTERVAL=3"},
        {10, 0, 0, 0, "RRULE:FREQ=MONTHLY;BYDAY=2TU"},
        {11, 0, 0, 0, "RRULE:FREQ=DAILY;INTERVAL=1"},
        {11, 3, 0, 0, "RRULE:FREQ=DAILY;INTERVAL=3"},
        {11, 3, 1, 0, "RRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=MO,TU,WE,TH,FR"},
        {11, 3, 2, 0, "RRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=SA,SU"},
        {12, 2, 0x22, 0, "RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,FR;WKST=SU"},
        {12, 1, 0x41, 0, "RRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=SU,SA;WKST=SU"},
        {12, 1, 0, 0, "RRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=TU"},
        {13, 2, 0, 0, "RRULE:FREQ=MONTHLY;INTERVAL=2"},
        {13, 2, 1, 0, "RRULE:FREQ=MONTHLY;INTERVAL=2;BYDAY=2TU"},
        {14, 1, 1, 0, "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=2TU;BYMONTH=3"},
        {15, 90, 0, 0, "RRULE:FREQ=MINUTELY;INTERVAL=90"},
        {16, 2, 0, 0, "RRULE:FREQ=HOURLY;INTERVAL=2"},
        // The until moves to the start's time of day; one at or before the start writes no UNTIL.
        {1, 0, 0, At(2024, 3, 20), "RRULE:FREQ=DAILY;UNTIL=20240320T093000Z"},
        {1, 0, 0, At(2024, 3, 12), "RRULE:FREQ=DAILY"},
        {1, 0, 0, At(2024, 3, 1), "RRULE:FREQ=DAILY"},
        {16, 2, 0, At(2024, 3, 13, 14, 45), "RRULE:FREQ=HOURLY;INTERVAL=2;UNTIL=20240313T144500Z"},
        {15, 90, 0, At(2024, 3, 12, 23, 0), "RRULE:FREQ=MINUTELY;INTERVAL=90;UNTIL=20240312T230000Z"},
    };
    for (const auto& c : cases) {
        VCalRepeat r;
        r.kind = c.kind, r.interval = c.interval, r.dayFlags = c.flags, r.start = start, r.until = c.until;
        char buf[256];
        ASSERT_TRUE(FormatVCalRRule(r, false, buf, sizeof buf)) << c.kind;
        EXPECT_STREQ(buf, c.text) << c.kind << "/" << c.flags;
        // The quoted form is the same text with every "=" as "=3D".
        char q[256];
        ASSERT_TRUE(FormatVCalRRule(r, true, q, sizeof q));
        std::string expect;
        // The expected quoted text is derived from the same table entry, so a new row covers both
        // forms.
        for (const char* p = c.text; *p; p++) expect += *p == '=' ? std::string("=3D") : std::string(1, *p);
        EXPECT_EQ(std::string(q), expect);
    }
    // Kinds outside 1 to 16 are refused, and so is kind 11 with a flag value of 4. The buffer
    // starts as "junk" to show that a refusal empties it.
    for (const auto& [kind, flags] : {std::pair{0, 0}, {17, 0}, {11, 4}, {-1, 0}}) {
        VCalRepeat r;
        r.kind = kind, r.dayFlags = flags, r.start = start;
        char buf[64] = "junk";
        EXPECT_FALSE(FormatVCalRRule(r, false, buf, sizeof buf)) << kind;
        EXPECT_STREQ(buf, "");
    }
}

TEST(VCalFormat, OneIdentifierForSeriesAndExceptions) {
    char a[128], b[128];
    // With series 0 the object's own numbers are used: 0x22, 0x44 and, after the dot, 0x55.
    BuildVCalUID(a, sizeof a, 1, 0x22, 3, 0x44, 0, 0x55, "example.com");
    EXPECT_STREQ(a, "mg.00000001000000220000000300000044.55@example.com");
    // An exception (series 0x22) and the series itself give the same identifier.
    BuildVCalUID(a, sizeof a, 1, 0x99, 3, 0x98, 0x22, 0x97, "example.com");
    BuildVCalUID(b, sizeof b, 1, 0x22, 3, 0x77, 0x22, 0x66, "example.com");
    EXPECT_STREQ(a, "mg.00000001000000220000000300000022.22@example.com");
    EXPECT_STREQ(a, b);
}

TEST(CopyCharsN, NeverSplitsACharacterAndAlwaysTerminates) {
    // size counts the terminator. With size 4 there is room for three bytes, and the two-byte
    // letter after "ab" would end at the fourth, so it is dropped whole. In code page 932 the byte
    // 0x82 opens a two-byte character and is treated the same way.
    const struct {
        const char* text;
        size_t size;
        uint16_t cp;
        const char* expected;
    } cases[] = {
        {"abcdef", 4, 1252, "abc"},
        {"ab\xC3\xA9z", 5, 65001, "ab\xC3\xA9"},
        {"ab\xC3\xA9z", 4, 65001, "ab"},
        {"a\xE2\x82\xAC", 3, 65001, "a"},
        {"a\x82\xA0" "b", 4, 932, "a\x82\xA0"},
        {"aa\x82\xA0", 4, 932, "aa"},
        {"abc", 100, 65001, "abc"},
        {"abc", 1, 65001, ""},
    };
    for (const auto& c : cases) {
        char out[128];
        // Filling the buffer with Z makes a missing terminator visible, since the string would
        // then run on into the filler.
        memset(out, 'Z', sizeof out);
        const size_t n = CopyCharsN(out, c.text, strlen(c.text), c.size, c.cp);
        EXPECT_STREQ(out, c.expected) << c.text << " " << c.size;
        EXPECT_EQ(n, strlen(c.expected));
        EXPECT_LT(n, c.size);
    }
}

TEST(VCalWriterHelpers, StatusCutypeAndQuotableName) {
    EXPECT_STREQ(VCalTaskStatus(0), "NEEDS-ACTION");
    EXPECT_STREQ(VCalTaskStatus(1), "COMPLETED");
    EXPECT_STREQ(VCalTaskStatus(2), "IN-PROCESS");
    EXPECT_STREQ(VCalTaskStatus(3), "X-MG-WAITING");
    EXPECT_STREQ(VCalTaskStatus(4), "X-MG-DEFERRED");
    EXPECT_STREQ(VCalTaskStatus(5), "NEEDS-ACTION");
    // With several flags set, one type is chosen in a fixed order: resource before group, group
    // before room. A flag that is none of these gives null.
    EXPECT_STREQ(VCalResourceCutype(kCalRecipResourceFlag | kCalRecipGroupFlag | kCalRecipRoomFlag), "RESOURCE");
    EXPECT_STREQ(VCalResourceCutype(kCalRecipGroupFlag | kCalRecipRoomFlag), "GROUP");
    EXPECT_STREQ(VCalResourceCutype(kCalRecipRoomFlag), "ROOM");
    EXPECT_EQ(VCalResourceCutype(kCalRecipInternet), nullptr);
    // Double quotes, CR and LF are taken out, because the name goes inside the quotes of a CN
    // parameter, which has no escape for them. The space after the line break stays.
    EXPECT_EQ(VCalQuotableName("Ann \"Bo\"\r\n Lee"), "Ann Bo Lee");
    EXPECT_EQ(VCalQuotableName(""), "");
    EXPECT_EQ(std::string(kVCalProdId).rfind("-//", 0), 0u);
    EXPECT_NE(std::string(kVCalProdId).find(ZR_VERSION_TEXT), std::string::npos);
}

}  // namespace

namespace {

// Folds never split a UTF-8 sequence, in the handle writer and in the quoted-printable writer.
TEST(VCalContentLine, FoldsKeepUtf8SequencesWhole) {
    // The units are two, three and four bytes long. The last one puts an ASCII letter before a
    // two-byte character, which shifts where the characters lie in relation to the fold.
    for (const std::string unit : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "a\xC3\xA9"}) {
        std::string value;
        while (value.size() < 600) value += unit;
        Handle h;
        ASSERT_TRUE(AddVCalProperty(h.h, "SUMMARY", value.c_str(), nullptr, uint32_t(value.size())));
        const std::vector<std::string> lines = Lines(h.Text());
        ASSERT_GT(lines.size(), 5u);
        for (size_t i = 1; i < lines.size(); i++) {
            ASSERT_GE(lines[i].size(), 2u);
            // In UTF-8 a byte of the form 10xxxxxx continues a character. Index 1 is the first
            // byte after the fold's space, so such a byte there means the character was split.
            EXPECT_NE(uint8_t(lines[i][1]) & 0xC0, 0x80) << "line " << i << " starts inside a character";
            // The bound is 80 and not the 78 of the ASCII round trip, which leaves room for a
            // character begun near the limit to be completed.
            EXPECT_LE(lines[i].size(), 80u);
        }
        EXPECT_EQ(Unfold(h.Text())[0], "SUMMARY:" + value);
        std::vector<std::string> qp;
        WriteVCalTextProperty([&](const char* l) { qp.push_back(l); return 0; }, 65001, "SUMMARY", value.data(),
                              uint32_t(value.size()));
        ASSERT_GT(qp.size(), 5u);
        for (size_t i = 1; i < qp.size(); i++) {
            // A continuation byte is written "=80".."=BF": no line may begin with one.
            const std::string head = qp[i].substr(1, 3);
            const bool cont = head.size() == 3 && head[0] == '=' && (head[1] == '8' || head[1] == '9' || head[1] == 'A' || head[1] == 'B');
            EXPECT_FALSE(cont) << qp[i];
        }
    }
}

TEST(VCalContentLine, QuotedPrintableTextPropertyTable) {
    // The text is converted from its code page to UTF-8 before it is encoded: E9 in 1252 and 8E in
    // 10000 are the same letter and both give =C3=A9. The equals sign is encoded too, as =3D,
    // since it opens an encoded byte.
    const struct {
        uint16_t cp;
        std::string text;
        const char* line;
    } cases[] = {
        {1252, "caf\xE9", "SUMMARY:caf=C3=A9"},
        {10000, "caf\x8E", "SUMMARY:caf=C3=A9"},
        {65001, "a;b", "SUMMARY:a\\;b"},
        {65001, "1+1=2", "SUMMARY:1+1=3D2"},
        {65001, "x\r\ny\nz", "SUMMARY:x\\ny\\nz"},
        {65001, "tab\there", "SUMMARY:tab=09here"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> out;
        WriteVCalTextProperty([&](const char* l) { out.push_back(l); return 0; }, c.cp, "SUMMARY", c.text.data(),
                              uint32_t(c.text.size()));
        ASSERT_EQ(out.size(), 1u) << c.line;
        EXPECT_EQ(out[0], c.line);
    }
    // The 8bit writer leaves escaped separators alone and escapes bare ones.
    std::vector<std::string> raw;
    auto sink = [&](const char* l) { raw.push_back(l); return 0; };
    // Four bytes go in: x, a backslash, the semicolon and y. The existing pair comes out
    // unchanged, without a second backslash.
    WriteVCalRawProperty(sink, "SUMMARY", "x\\;y", 4);
    WriteVCalRawProperty(sink, "SUMMARY", "x;y,z\r\nw", 8);
    EXPECT_EQ(raw, (std::vector<std::string>{"SUMMARY:x\\;y", "SUMMARY:x\\;y\\,z\\nw"}));
    // Several values: empty trailing ones leave no separators behind.
    std::vector<std::string> n;
    // A value is a length and a pointer. Both forms of an empty one, a null pointer and an empty
    // string, are dropped at the end, so the line is N:Doe;John and not N:Doe;John;;.
    const VCardValue v[4] = {{3, "Doe"}, {4, "John"}, {0, nullptr}, {0, ""}};
    WriteVCardProperty([&](const char* l) { n.push_back(l); return 0; }, 65001, "N", 4, v);
    EXPECT_EQ(n, (std::vector<std::string>{"N:Doe;John"}));
    // A 200-character value: a first line of at most 73 characters, then continuation lines.
    std::vector<std::string> longLines;
    const std::string big(200, 'q');
    WriteVCalTextProperty([&](const char* l) { longLines.push_back(l); return 0; }, 65001, "SUMMARY", big.data(), 200);
    ASSERT_GE(longLines.size(), 3u);
    EXPECT_LE(longLines[0].size(), 73u);
    std::string joined = longLines[0];
    for (size_t i = 1; i < longLines.size(); i++) {
        EXPECT_EQ(longLines[i][0], ' ');
        // The leading space belongs to the fold and is taken off before joining. The letter q
        // needs no encoding, so the joined lines can be compared with the plain value.
        joined += longLines[i].substr(1);
    }
    EXPECT_EQ(joined, "SUMMARY:" + big);
}

}  // namespace
