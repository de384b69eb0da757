// Times in iCalendar text: DATE and DATE-TIME values read into the server zone (zone names,
// Windows zone names, the calendar's own VTIMEZONE), durations, UTC offsets, BYDAY days, RRULE
// part numbers, and the cost of the duplicate-event check on large calendars.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mime/inet_msg.h"
#include "mime/vparsers.h"
#include "mime_test_util.h"
#include "zp/zp_date.h"
#include "zp/zp_tz.h"

namespace {

constexpr uint32_t kBerlin = 30147588, kNewYork = 15729388;

struct ServerZone {
    uint32_t old = GetInetMsgServerZone();
    explicit ServerZone(uint32_t z) { SetInetMsgServerZone(z); }
    ~ServerZone() { SetInetMsgServerZone(old); }
};

// Seconds as "YYYYMMDDTHHMMSS"; "0" for 0.
std::string Stamp(int64_t t) {
    if (t == 0) return "0";
    ZPDateTimeRec r;
    ZPSecondsToDate(t, &r);
    char buf[32];
    snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d", r.year, r.month, r.day, r.hour, r.minute, r.second);
    return buf;
}

int32_t Parse(CVCalendarParser& p, const std::string& text) {
    int32_t a = p.vCardParse(text.data(), text.size());
    int32_t b = p.vCardParse(nullptr, 0);
    return a != 0 ? a : b;
}

// A TZID parameter chain of one record.
struct TzidParam {
    std::unique_ptr<tVCardParam> p;
    explicit TzidParam(const char* tzid) : p(NewVCardParam("TZID", tzid)) {}
    const tVCardParam* get() const { return p.get(); }
};

}  // namespace

TEST(VCalTimes, DurationTable) {
    struct Case {
        const char* text;
        int64_t want;
    } cases[] = {
        {"-PT15M", -900},
        {"PT15M", 900},
        {"+PT1H", 3600},
        {"P1W", 7 * 86400},
        {"P2W", 14 * 86400},
        {"P1DT2H", 26 * 3600},
        {"PT1H30M15S", 5415},
        {"P1M", 60},  // M before T still reads as minutes
        {"P2DT", 2 * 86400},
        {"-P0D", 0},
        {"P0D", 0},
        {"P99999W", 99999LL * 604800},  // beyond 32 bits, kept whole
        {"P1W2D", 0},                   // weeks mix with nothing
        {"PT5", 0},                     // digits without a designator
        {"PT", 0},
        {"P", 0},
        {"15M", 0},
        {"P1X", 0},
        {"P1T", 0},
        {"P99999999999999999999W", 0},  // absurdly long: malformed, not an overflow
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(CVCalendarParser::ParseDuration(c.text), c.want) << c.text;
    EXPECT_EQ(CVCalendarParser::ParseDuration(nullptr), 0);
}

TEST(VCalTimes, UtcOffsetTable) {
    struct Case {
        const char* text;
        int32_t want;
    } cases[] = {
        {"+0130", 5400},    {"-0500", -18000}, {"0100", 3600},  {"+0000", 0},     {"-0000", 0},
        {"+1345", 49500},   {"+013015", 5415},  // seconds, as RFC 5545 allows them
        {"-005328", -3208}, {"+01", 0},         {"+01:30", 0},  {"+012", 0},      {"-12345", 0},
        {"+0160", 0},       {"+01a0", 0},       {"", 0},        {"+", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseUTCOffset(c.text), c.want) << c.text;
    EXPECT_EQ(ParseUTCOffset(nullptr), 0);
}

TEST(VCalTimes, RRulePartKindTable) {
    struct Case {
        const char* name;
        int want;
    } cases[] = {{"FREQ", 1},      {"until", 2},     {"Count", 3},   {"INTERVAL", 4}, {"BYSECOND", 5},
                 {"BYMINUTE", 6},  {"BYHOUR", 7},    {"byday", 8},   {"BYMONTHDAY", 9}, {"BYYEARDAY", 10},
                 {"BYWEEKNO", 11}, {"bymonth", 12},  {"BYSETPOS", 13}, {"X-NAME", 15}, {"x-", 15},
                 {"WKST", 0},      {"BYMONTHS", 0},  {"", 0}};
    for (const Case& c : cases) EXPECT_EQ(CVCalendarParser::RRulePartKind(c.name), c.want) << c.name;
    EXPECT_EQ(CVCalendarParser::RRulePartKind(nullptr), 0);
}

TEST(VCalTimes, ByDayTable) {
    // March 2024 begins on a Friday; October 2024 ends on a Thursday; February 2024 has four
    // Fridays (2, 9, 16, 23).
    struct Case {
        int year, month;
        const char* byday;
        int want;
    } cases[] = {
        {2024, 3, "2SU", 10},  {2024, 3, "1FR", 1},  {2024, 3, "-1SU", 31}, {2024, 10, "-1SU", 27},
        {2024, 10, "-2SU", 20}, {2024, 10, "-1th", 31}, {2024, 10, "+1SU", 6}, {2024, 2, "4FR", 23},
        {2024, 2, "5FR", 0},   {2024, 2, "-5FR", 0},  {2024, 3, "5SU", 31},  {2024, 3, "10MO", 0},
        {2024, 3, "0SU", 0},   {2024, 3, "SU", 0},    {2024, 3, "1XX", 0},   {2024, 3, "-", 0},
        {2024, 3, "", 0},
    };
    for (const Case& c : cases) {
        ZPDateTimeRec rec{int16_t(c.year), int16_t(c.month), 1, 0, 0, 0, 0};
        EXPECT_EQ(ByDayToMonthDay(rec, c.byday), c.want) << c.year << "-" << c.month << " " << c.byday;
    }
}

TEST(VCalTimes, ZoneTables) {
    EXPECT_EQ(LookupWindowsTimeZone("W. Europe Standard Time"), kBerlin);
    EXPECT_EQ(LookupWindowsTimeZone("w. europe standard time"), kBerlin);
    EXPECT_EQ(LookupWindowsTimeZone("Eastern Standard Time"), kNewYork);
    EXPECT_EQ(LookupWindowsTimeZone("UTC"), kZPTZUTC);
    EXPECT_EQ(LookupWindowsTimeZone("Fiji Standard Time"), 85199920u);  // the last row
    EXPECT_EQ(LookupWindowsTimeZone("North Asia Standard Time"), 0u);
    EXPECT_EQ(LookupWindowsTimeZone("Europe/Berlin"), 0u);
    EXPECT_EQ(LookupWindowsTimeZone(nullptr), 0u);

    EXPECT_STREQ(CdoTimeZoneName(4), "Europe/Berlin");
    EXPECT_STREQ(CdoTimeZoneName(76), "Australia/Sydney");
    EXPECT_EQ(CdoTimeZoneName(77), nullptr);
    EXPECT_EQ(CdoTimeZoneName(-1), nullptr);

    ZPDateTimeRec jan{2024, 1, 15, 12, 0, 0, 0}, jul{2024, 7, 15, 12, 0, 0, 0};
    ZPSeconds tJan = 0, tJul = 0;
    ASSERT_TRUE(ZPDateToSeconds(&jan, &tJan));
    ASSERT_TRUE(ZPDateToSeconds(&jul, &tJul));
    // The first zone of the table with that offset at that time.
    EXPECT_EQ(FindTimeZoneByOffset(tJan, 0), kZPTZUTC);
    // Halifax, a row before New York, keeps -3 in summer and -4 in winter.
    EXPECT_EQ(FindTimeZoneByOffset(tJul, -4 * 3600), kNewYork);
    EXPECT_EQ(FindTimeZoneByOffset(tJan, -4 * 3600), ZPTZFindByName("America/Halifax"));
    EXPECT_EQ(FindTimeZoneByOffset(tJan, -5 * 3600), kNewYork);
    EXPECT_EQ(FindTimeZoneByOffset(tJan, 12345), 0u);
}

TEST(VCalTimes, DateTimeTable) {
    ServerZone scope(kBerlin);
    CVCalendarParser p;
    ASSERT_EQ(Parse(p, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n"), 0);
    struct Case {
        const char* text;
        const char* tzid;  // null: no parameter
        const char* want;
        uint32_t zone;
    } cases[] = {
        {"20240710T090000", "America/New_York", "20240710T150000", kNewYork},
        {"20240115T090000", "America/New_York", "20240115T150000", kNewYork},
        // New York has changed to summer time, Berlin not yet.
        {"20240315T090000", "America/New_York", "20240315T140000", kNewYork},
        {"20240115T090000", "Eastern Standard Time", "20240115T150000", kNewYork},
        {"20240710T090000", "Europe/Berlin", "20240710T090000", kBerlin},
        {"20240710T090000", nullptr, "20240710T090000", 0},  // floating
        {"20240710", nullptr, "20240710T000000", 0},
        {"20240710", "America/New_York", "20240710T000000", 0},  // a date is never converted
        {"20240710T090000Z", nullptr, "20240710T110000", kZPTZUTC},
        {"20240110T090000Z", nullptr, "20240110T100000", kZPTZUTC},
        {"20240110T090000z", nullptr, "20240110T100000", kZPTZUTC},
        // Berlin's clocks go forward at 01:00 UTC: the instant, not the wall clock, decides.
        {"20240331T005959Z", nullptr, "20240331T015959", kZPTZUTC},
        {"20240331T010000Z", nullptr, "20240331T030000", kZPTZUTC},
        {"20241027T005959Z", nullptr, "20241027T025959", kZPTZUTC},
        {"20241027T010000Z", nullptr, "20241027T020000", kZPTZUTC},
        {"21000101T120000Z", nullptr, "21000101T130000", kZPTZUTC},
        {"21000710T120000", "America/New_York", "21000710T180000", kNewYork},
        {"18500101T120000Z", nullptr, "0", 0},  // before the scale
        {"18500101", nullptr, "0", 0},
        {"18500101T120000", "America/New_York", "0", 0},
        {"20240710T090000", "No/Such_Zone", "20240710T090000", 0},
        {"2024071", nullptr, "0", 0},
        {"2024-07-10", nullptr, "0", 0},
        {"20240710T0900", nullptr, "0", 0},
        {"20240710T090000X", nullptr, "0", 0},
        {"2024071aT090000", nullptr, "0", 0},
        {"abcdefgh", nullptr, "0", 0},
        {"", nullptr, "0", 0},
    };
    for (const Case& c : cases) {
        TzidParam param(c.tzid ? c.tzid : "");
        uint32_t zone = 99;
        int64_t t = p.ParseDateTime(c.text, c.tzid ? param.get() : nullptr, &zone);
        EXPECT_EQ(Stamp(t), c.want) << c.text << " " << (c.tzid ? c.tzid : "");
        EXPECT_EQ(zone, c.zone) << c.text << " " << (c.tzid ? c.tzid : "");
    }
    EXPECT_EQ(p.ParseDateTime(nullptr, nullptr, nullptr), 0);
    // The parameter's name is compared without regard to case, and the first TZID counts.
    std::unique_ptr<tVCardParam> chain(NewVCardParam("X-A", "b"));
    chain->next = NewVCardParam("tzid", "America/New_York");
    chain->next->next = NewVCardParam("TZID", "Europe/Berlin");
    EXPECT_EQ(Stamp(p.ParseDateTime("20240710T090000", chain.get())), "20240710T150000");
    tVCardParam* rest = chain->next;
    chain->next = nullptr;
    DisposeParamList(rest);
}

// The zone names and UTC instants of a decade, against Python's zoneinfo, into two server zones.
TEST(VCalTimes, ZoneConversionsEqualZoneinfo) {
    for (const char* server : {"Europe/Berlin", "America/New_York"}) {
        SCOPED_TRACE(server);
        ServerZone scope(ZPTZFindByName(server));
        ASSERT_NE(GetInetMsgServerZone(), 0u);
        int status = 0;
        std::string out = RunCommand(std::string(kPython) + ZR_SOURCE_DIR "/mime/tests/vcal_zone_check.py " + server, &status);
        ASSERT_EQ(status, 0);
        CVCalendarParser p;
        ASSERT_EQ(Parse(p, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"), 0);
        int rows = 0, utcRows = 0, wrong = 0;
        for (const std::string& line : SplitLines(out)) {
            std::istringstream in(line);
            std::string tzid, local, want;
            ASSERT_TRUE(bool(in >> tzid >> local >> want)) << line;
            int64_t t;
            if (tzid == "Z") {
                t = p.ParseDateTime((local + "Z").c_str(), nullptr);
                ++utcRows;
            } else {
                TzidParam param(tzid.c_str());
                t = p.ParseDateTime(local.c_str(), param.get());
            }
            if (Stamp(t) != want && ++wrong <= 10) ADD_FAILURE() << tzid << " " << local << ": " << Stamp(t) << " != " << want;
            ++rows;
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_GT(rows, 40000);
        EXPECT_GT(utcRows, 10000);
    }
}

namespace {

// A VTIMEZONE of the usual two yearly rules.
std::string RuleZone(const char* tzid, const char* stdMonth, const char* stdDay, const char* stdOffset,
                     const char* dlMonth, const char* dlDay, const char* dlOffset, const char* extra = "") {
    return std::string("BEGIN:VTIMEZONE\r\nTZID:") + tzid + "\r\n" + extra +
           "BEGIN:STANDARD\r\nDTSTART:19701001T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=" + stdMonth + ";BYDAY=" + stdDay +
           "\r\nTZOFFSETFROM:" + dlOffset + "\r\nTZOFFSETTO:" + stdOffset +
           "\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:19700301T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=" + dlMonth +
           ";BYDAY=" + dlDay + "\r\nTZOFFSETFROM:" + stdOffset + "\r\nTZOFFSETTO:" + dlOffset +
           "\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
}

}  // namespace

TEST(VCalTimes, CalendarsOwnZones) {
    ServerZone scope(kZPTZUTC);
    std::string text = "BEGIN:VCALENDAR\r\n" +
                       RuleZone("Custom Central", "10", "-1SU", "+0100", "3", "-1SU", "+0200") +
                       // A southern zone: daylight time from October to April.
                       RuleZone("Custom South", "4", "1SU", "+1000", "10", "1SU", "+1100") +
                       // The calendar programs' number wins over the rules when it names a zone.
                       RuleZone("Numbered 4", "10", "-1SU", "+0500", "3", "-1SU", "+0600", "X-MICROSOFT-CDO-TZID:4\r\n") +
                       RuleZone("Numbered 77", "10", "-1SU", "+0500", "3", "-1SU", "+0600", "X-MICROSOFT-CDO-TZID:77\r\n") +
                       RuleZone("Numbered -1", "10", "-1SU", "+0500", "3", "-1SU", "+0600", "X-MICROSOFT-CDO-TZID:-1\r\n") +
                       "BEGIN:VTIMEZONE\r\nTZID:No Rules\r\nEND:VTIMEZONE\r\n"
                       "BEGIN:VTIMEZONE\r\nTZID:Fixed\r\nBEGIN:STANDARD\r\nDTSTART:16010101T000000\r\n"
                       "TZOFFSETFROM:+0530\r\nTZOFFSETTO:+0530\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
                       "BEGIN:VTIMEZONE\r\nTZID:Dated\r\nBEGIN:STANDARD\r\nDTSTART:20001029T030000\r\n"
                       "RDATE:20001029T030000,20011028T030000\r\nTZOFFSETFROM:+0300\r\nTZOFFSETTO:+0200\r\nEND:STANDARD\r\n"
                       "BEGIN:DAYLIGHT\r\nDTSTART:20000326T020000\r\nRDATE:20010325T020000\r\n"
                       "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0300\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
                       // Two parts of one kind, offsets written before the start.
                       "BEGIN:VTIMEZONE\r\nTZID:Two Standards\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0000\r\n"
                       "TZOFFSETTO:+0300\r\nDTSTART:20000101T000000\r\nEND:STANDARD\r\nBEGIN:STANDARD\r\n"
                       "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0400\r\nDTSTART:20100101T000000\r\nEND:STANDARD\r\n"
                       "END:VTIMEZONE\r\n"
                       "BEGIN:VEVENT\r\nUID:1\r\nDTSTART;TZID=Custom Central:20240710T090000\r\nEND:VEVENT\r\n"
                       "END:VCALENDAR\r\n";
    CVCalendarParser p;
    ASSERT_EQ(Parse(p, text), 0);
    struct Case {
        const char* tzid;
        const char* local;
        const char* want;  // UTC, the server zone
    } cases[] = {
        {"Custom Central", "20240710T090000", "20240710T070000"},
        {"Custom Central", "20240115T090000", "20240115T080000"},
        {"Custom Central", "20240331T015959", "20240331T005959"},  // last minute of standard time
        {"Custom Central", "20240331T030000", "20240331T010000"},
        {"Custom Central", "20241027T020000", "20241027T000000"},  // still daylight time
        {"Custom Central", "20241027T030000", "20241027T020000"},
        {"Custom South", "20240115T090000", "20240114T220000"},
        {"Custom South", "20240710T090000", "20240709T230000"},
        {"Custom South", "20241215T090000", "20241214T220000"},
        {"Numbered 4", "20240710T090000", "20240710T070000"},  // Berlin, not +0600
        {"Numbered 4", "20240115T090000", "20240115T080000"},
        {"Numbered 77", "20240710T090000", "20240710T030000"},  // the rules
        {"Numbered -1", "20240115T090000", "20240115T040000"},
        {"No Rules", "20240710T090000", "20240710T090000"},    // nothing to convert with
        {"Fixed", "20240710T090000", "20240710T033000"},
        {"Dated", "20010710T090000", "20010710T060000"},
        {"Dated", "20011201T090000", "20011201T070000"},
        {"Dated", "20000101T090000", "20000101T070000"},  // before every onset: the first change's "from"
        {"Two Standards", "20050601T090000", "20050601T060000"},
        {"Two Standards", "20150601T090000", "20150601T050000"},
        {"Two Standards", "19990601T090000", "19990601T090000"},  // before both: the first one's "from"
        {"Unknown", "20240710T090000", "20240710T090000"},
        {"custom central", "20240710T090000", "20240710T090000"},  // TZIDs compare exactly
    };
    for (const Case& c : cases) {
        TzidParam param(c.tzid);
        EXPECT_EQ(Stamp(p.ParseDateTime(c.local, param.get())), c.want) << c.tzid << " " << c.local;
    }
    uint32_t zone = 0;
    TzidParam berlin("Numbered 4");
    (void)p.ParseDateTime("20240710T090000", berlin.get(), &zone);
    EXPECT_EQ(zone, kBerlin);
    TzidParam central("Custom Central");
    (void)p.ParseDateTime("20240115T090000", central.get(), &zone);
    ASSERT_NE(zone, 0u);
    ZPDateTimeRec jan{2024, 1, 15, 9, 0, 0, 0};
    ZPSeconds tJan = 0;
    ASSERT_TRUE(ZPDateToSeconds(&jan, &tJan));
    EXPECT_EQ(ZPGetTZOffsetAt(tJan, zone), 3600) << "a zone of +1 in January";
    // The event's own DTSTART with its parameters, as a caller reads it.
    tVCardParam* params = nullptr;
    const char* start = p.Lookup("DTSTART", "VCALENDAR.VEVENT", &params);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(Stamp(p.ParseDateTime(start, params)), "20240710T070000");
}

// A zone of 500 parts, one each spring and autumn from 1775 on: the part in force at the time
// decides, whatever the first parts say, and dates before 1904 are passed over.
TEST(VCalTimes, ZoneOfFiveHundredParts) {
    ServerZone scope(kZPTZUTC);
    std::string text = "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:Long\r\n";
    for (int year = 1775; year < 2025; ++year) {
        const char* summer = year == 2024 ? "+0300" : "+0200";
        char part[400];
        // Every other year the offsets come before the start.
        if (year % 2)
            snprintf(part, sizeof part,
                     "BEGIN:DAYLIGHT\r\nTZNAME:S\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:%s\r\nDTSTART:%04d0401T020000\r\n"
                     "END:DAYLIGHT\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:%s\r\nTZOFFSETTO:+0100\r\nDTSTART:%04d1001T030000\r\n"
                     "END:STANDARD\r\n",
                     summer, year, summer, year);
        else
            snprintf(part, sizeof part,
                     "BEGIN:DAYLIGHT\r\nDTSTART:%04d0401T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:%s\r\nEND:DAYLIGHT\r\n"
                     "BEGIN:STANDARD\r\nDTSTART:%04d1001T030000\r\nTZOFFSETFROM:%s\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n",
                     year, summer, year, summer);
        text += part;
    }
    text += "END:VTIMEZONE\r\nEND:VCALENDAR\r\n";
    CVCalendarParser p;
    ASSERT_EQ(Parse(p, text), 0);
    struct Case {
        const char* local;
        const char* want;
    } cases[] = {
        {"20240710T090000", "20240710T060000"}, {"20230710T090000", "20230710T070000"},
        {"20241201T090000", "20241201T080000"}, {"20240115T090000", "20240115T080000"},
        {"19050710T090000", "19050710T070000"}, {"20300710T090000", "20300710T080000"},
        {"20231215T090000", "20231215T080000"}, {"20230401T020000", "20230401T000000"},
        {"20230401T015959", "20230401T005959"},
    };
    for (const Case& c : cases) {
        TzidParam param("Long");
        EXPECT_EQ(Stamp(p.ParseDateTime(c.local, param.get())), c.want) << c.local;
    }
}

// Each further event is compared in full only with the kept events of the same key: 10,000
// different events cost no full comparison at all, and each repeated one costs one.
TEST(VCalTimes, DuplicateCheckOfTenThousandEventsIsLinear) {
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
    const int kEvents = 10000, kRepeats = 300;
    for (int i = 0; i < kEvents; ++i)
        text += "BEGIN:VEVENT\r\nUID:event-" + std::to_string(i) + "\r\nSUMMARY:Meeting " + std::to_string(i % 7) +
                "\r\nDTSTART:20240101T090000Z\r\nEND:VEVENT\r\n";
    for (int i = 0; i < kRepeats; ++i)
        text += "BEGIN:VEVENT\r\nUID:event-" + std::to_string(1 + i * 13) + "\r\nSUMMARY:Meeting " +
                std::to_string((1 + i * 13) % 7) + "\r\nDTSTART:20240101T090000Z\r\nEND:VEVENT\r\n";
    text += "END:VCALENDAR\r\n";
    CVCalendarParser p;
    ASSERT_EQ(Parse(p, text), 0);
    EXPECT_STREQ(p.Lookup("UID", "VCALENDAR.VEVENT"), "event-0");
    ASSERT_EQ(p.eventParsers.size(), size_t(kEvents - 1)) << "every repeat dropped, every other event kept";
    for (int i : {0, 4999, 9998})
        EXPECT_EQ(std::string(p.eventParsers[size_t(i)]->Lookup("UID", "VCALENDAR.VEVENT")), "event-" + std::to_string(i + 1));
    // A full comparison per repeated event (a hash collision may add a handful), where comparing
    // with every kept event would make about 50 million.
    EXPECT_GE(p.DuplicateComparisons(), uint64_t(kRepeats));
    EXPECT_LE(p.DuplicateComparisons(), uint64_t(kRepeats + 10));
}

TEST(VCalRecurrence, ByDayMaskTable) {
    struct Case {
        const char* byday;
        int32_t want;
    } cases[] = {
        {"SU", 0x01},  {"MO", 0x02},   {"TU", 0x04},     {"WE", 0x08},    {"TH", 0x10},
        {"FR", 0x20},  {"SA", 0x40},   {"su", 0x01},     {"MO,TU,WE,TH,FR", 0x3E},
        {"SA,SU", 0x41}, {"-1SU", 0x01}, {"1SU", 0x01},  {"+1SU", 0x01},  {"5FR", 0x20},
        {"-5FR", 0x20}, {"10MO", 0},   {"MOTU", 0},      {"XX", 0},       {"MO,,TU", 0x06},
        {"SU,SU", 0x01}, {"2TU,-1TH", 0x14}, {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ByDayMask(c.byday), c.want) << c.byday;
    EXPECT_EQ(ByDayMask(nullptr), 0);
}

TEST(VCalRecurrence, RuleKindsTable) {
    ServerZone scope(kBerlin);
    CVCalendarParser p;
    ASSERT_EQ(Parse(p, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"), 0);
    struct Case {
        const char* rule;
        int32_t kind;
        int64_t repeat;
        int32_t days;
    } cases[] = {
        {"FREQ=DAILY", 1, 0, 0},
        {"FREQ=DAILY;INTERVAL=1", 1, 0, 0},
        {"FREQ=DAILY;INTERVAL=3", 11, 3, 0},
        {"FREQ=WEEKLY", 2, 0, 0},
        {"FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR", 5, 0, 0},
        {"FREQ=WEEKLY;BYDAY=SA,SU", 6, 0, 0},
        {"FREQ=WEEKLY;INTERVAL=2", 7, 0, 0},
        {"FREQ=WEEKLY;INTERVAL=3", 2, 0, 0},
        {"FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE", 2, 0, 0},
        {"FREQ=WEEKLY;BYDAY=TU,TH", 12, 1, 0x14},
        {"freq=weekly;byday=tu,th", 12, 1, 0x14},
        {"FREQ=WEEKLY;BYDAY=WE", 12, 1, 0},
        {"FREQ=WEEKLY;INTERVAL=3;BYDAY=WE", 12, 3, 0},
        {"FREQ=WEEKLY;BYDAY=-1SU", 12, 1, 0},
        {"FREQ=WEEKLY;BYDAY=10MO", 2, 0, 0},
        {"FREQ=MONTHLY", 3, 0, 0},
        {"FREQ=MONTHLY;INTERVAL=2", 8, 0, 0},
        {"FREQ=MONTHLY;INTERVAL=4", 9, 0, 0},
        {"FREQ=MONTHLY;INTERVAL=3", 13, 3, 0},
        {"FREQ=MONTHLY;BYDAY=2TU", 13, 0, 1},
        {"FREQ=MONTHLY;BYDAY=-1FR;INTERVAL=2", 13, 2, 1},
        {"FREQ=MONTHLY;BYDAY=MO,TU", 13, 0, 0},
        {"FREQ=YEARLY", 4, 0, 0},
        {"FREQ=YEARLY;INTERVAL=2", 14, 2, 0},
        {"FREQ=YEARLY;BYMONTH=3;BYDAY=1SU", 14, 0, 1},
        {"FREQ=MINUTELY;INTERVAL=15", 15, 15, 0},
        {"FREQ=HOURLY", 16, 0, 0},
        {"FREQ=SECONDLY;INTERVAL=5", 0, 0, 0},
        {"FREQ=FORTNIGHTLY", 0, 0, 0},
        {"INTERVAL=2;BYDAY=MO", 0, 0, 0},
        {"FREQ", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const Case& c : cases) {
        tVCalRecurrence r = ReadRecurrenceRule(p, c.rule, 0, nullptr);
        EXPECT_EQ(r.kind, c.kind) << c.rule;
        EXPECT_EQ(r.repeat, c.repeat) << c.rule;
        EXPECT_EQ(r.days, c.days) << c.rule;
        EXPECT_EQ(r.end, 0) << c.rule;
    }
}

// The last occurrence that COUNT gives, from a start on Monday 4 March 2024 at 09:00 (Saturday
// 9 March for the weekend rule); UNTIL read in the start's zone or from UTC.
TEST(VCalRecurrence, CountAndUntilTable) {
    ServerZone scope(kBerlin);
    CVCalendarParser p;
    ASSERT_EQ(Parse(p, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"), 0);
    ZPDateTimeRec monday{2024, 3, 4, 9, 0, 0, 0}, saturday{2024, 3, 9, 9, 0, 0, 0}, tuesday{2024, 3, 12, 9, 0, 0, 0};
    ZPSeconds mon = 0, sat = 0, tue = 0;
    ASSERT_TRUE(ZPDateToSeconds(&monday, &mon));
    ASSERT_TRUE(ZPDateToSeconds(&saturday, &sat));
    ASSERT_TRUE(ZPDateToSeconds(&tuesday, &tue));
    struct Case {
        const char* rule;
        ZPSeconds start;
        const char* end;    // from COUNT
        const char* until;  // from UNTIL
    } cases[] = {
        {"FREQ=DAILY;COUNT=5", mon, "20240308T090000", "0"},
        {"FREQ=DAILY;COUNT=1", mon, "20240304T090000", "0"},
        {"FREQ=DAILY;COUNT=0", mon, "0", "0"},
        {"FREQ=DAILY;INTERVAL=3;COUNT=4", mon, "20240313T090000", "0"},
        {"FREQ=WEEKLY;COUNT=3", mon, "20240318T090000", "0"},
        {"FREQ=WEEKLY;INTERVAL=2;COUNT=3", mon, "20240401T090000", "0"},
        {"FREQ=WEEKLY;INTERVAL=3;BYDAY=MO;COUNT=3", mon, "20240415T090000", "0"},
        {"FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;COUNT=5", mon, "20240308T090000", "0"},
        {"FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;COUNT=6", mon, "20240311T090000", "0"},
        {"FREQ=WEEKLY;BYDAY=SA,SU;COUNT=3", sat, "20240316T090000", "0"},
        // The start (a Monday) is not one of the days: Tu 5, Th 7, Tu 12, Th 14.
        {"FREQ=WEEKLY;BYDAY=TU,TH;COUNT=4", mon, "20240314T090000", "0"},
        {"FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,FR;COUNT=3", mon, "20240318T090000", "0"},  // kind 2: weeks
        {"FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=7", mon, "20240318T090000", "0"},
        {"FREQ=MONTHLY;COUNT=3", mon, "20240504T090000", "0"},
        {"FREQ=MONTHLY;INTERVAL=2;COUNT=3", mon, "20240704T090000", "0"},
        {"FREQ=MONTHLY;INTERVAL=4;COUNT=2", mon, "20240704T090000", "0"},
        // The second Tuesday of March, April and May: 12 March, 9 April, 14 May.
        {"FREQ=MONTHLY;BYDAY=2TU;COUNT=3", tue, "20240514T090000", "0"},
        {"FREQ=YEARLY;COUNT=2", mon, "20250304T090000", "0"},
        {"FREQ=YEARLY;INTERVAL=2;COUNT=3", mon, "20280304T090000", "0"},
        {"FREQ=MINUTELY;INTERVAL=15;COUNT=5", mon, "20240304T100000", "0"},
        {"FREQ=HOURLY;INTERVAL=2;COUNT=3", mon, "20240304T130000", "0"},
        // Counts beyond the calendar's end stop at its last moment instead of wrapping around.
        {"FREQ=DAILY;COUNT=1000000000", mon, "99991231T235959", "0"},
        {"FREQ=MINUTELY;INTERVAL=1000000000;COUNT=1000000000", mon, "99991231T235959", "0"},
        {"FREQ=MONTHLY;COUNT=1000000000", mon, "99991231T235959", "0"},
        {"FREQ=YEARLY;INTERVAL=1000000000;COUNT=1000000000", mon, "99991231T235959", "0"},
        {"FREQ=WEEKLY;BYDAY=TU,TH;COUNT=1000000000", mon, "99991231T235959", "0"},
        {"FREQ=DAILY;COUNT=99999999999999999999", mon, "99991231T235959", "0"},
        {"FREQ=DAILY;COUNT=-5", mon, "0", "0"},
        {"FREQ=DAILY;UNTIL=20240310T120000Z", mon, "0", "20240310T130000"},
        {"FREQ=DAILY;UNTIL=20240310", mon, "0", "20240310T000000"},
        {"FREQ=DAILY;UNTIL=18500101T000000Z", mon, "0", "0"},
        {"FREQ=DAILY;UNTIL=garbage", mon, "0", "0"},
    };
    for (const Case& c : cases) {
        tVCalRecurrence r = ReadRecurrenceRule(p, c.rule, c.start, nullptr);
        EXPECT_EQ(Stamp(r.end), c.end) << c.rule;
        EXPECT_EQ(Stamp(r.until), c.until) << c.rule;
    }
    // UNTIL without "Z" is read in the zone of the start.
    TzidParam ny("America/New_York");
    tVCalRecurrence r = ReadRecurrenceRule(p, "FREQ=DAILY;UNTIL=20240310T090000", mon, ny.get());
    EXPECT_EQ(Stamp(r.until), "20240310T140000");
    EXPECT_EQ(RecurrenceEnd(mon, 5, 10, 0, 0), 0) << "no such kind";
    EXPECT_EQ(RecurrenceEnd(mon, 1, 10, 0, 0), mon) << "a count of one is the start, whatever the kind";
}

// The days of a rule are those of the start's zone: a Tuesday morning in Sydney is a Monday
// evening in New York, and the fourth of "Tuesdays and Thursdays" is counted on Sydney's days.
TEST(VCalRecurrence, CountIsOnTheStartZonesDays) {
    const uint32_t newYork = kNewYork, sydney = ZPTZFindByName("Australia/Sydney");
    ASSERT_NE(sydney, 0u);
    ServerZone scope(newYork);
    CVCalendarParser p;
    ASSERT_EQ(Parse(p, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"), 0);
    TzidParam param("Australia/Sydney");
    // Tuesday 5 March 2024, 09:30 in Sydney (UTC+11) = Monday 4 March, 17:30 in New York (UTC-5).
    const int64_t start = p.ParseDateTime("20240305T093000", param.get());
    ASSERT_EQ(Stamp(start), "20240304T173000");
    // Tu 5, Th 7, Tu 12, Th 14 March in Sydney; 14 March 09:30 there is 13 March 18:30 in New York
    // (summer time began there on 10 March).
    tVCalRecurrence r = ReadRecurrenceRule(p, "FREQ=WEEKLY;BYDAY=TU,TH;COUNT=4", start, param.get(), sydney);
    EXPECT_EQ(Stamp(r.end), "20240313T183000");
    // Counted on New York's days the end would fall on another day.
    r = ReadRecurrenceRule(p, "FREQ=WEEKLY;BYDAY=TU,TH;COUNT=4", start, param.get(), 0);
    EXPECT_NE(Stamp(r.end).substr(0, 8), "20240313");
}

// The test calendars that python3-icalendar installs: the first event's summary and its start in
// the server zone equal what python3-icalendar reads (one of them names a zone of the calendar's
// own, with parts dated by RDATE from 1901 on).
TEST(VCalTimes, InstalledTestCalendarsReadAsIcalendarReadsThem) {
    for (const char* server : {"Europe/Berlin", "America/New_York"}) {
        SCOPED_TRACE(server);
        ServerZone scope(ZPTZFindByName(server));
        int status = 0;
        std::string out = RunCommand(std::string(kPython) + ZR_SOURCE_DIR "/mime/tests/vcal_installed.py " + server, &status);
        ASSERT_EQ(status, 0);
        int files = 0;
        for (const std::string& line : SplitLines(out)) {
            std::istringstream in(line);
            std::string path, summary, start;
            ASSERT_TRUE(bool(in >> path >> summary >> start)) << line;
            SCOPED_TRACE(path);
            std::ifstream f(path, std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            ASSERT_FALSE(text.empty());
            CVCalendarParser p;
            p.noSOHBreak = 1;
            ASSERT_EQ(Parse(p, text), 0);
            EXPECT_EQ(p.endOfInput, 1);
            const char* s = p.Lookup("SUMMARY", "VCALENDAR.VEVENT");
            std::string hex;
            for (const char* c = s ? s : ""; *c; ++c) {
                char b[3];
                snprintf(b, sizeof b, "%02x", unsigned(static_cast<unsigned char>(*c)));
                hex += b;
            }
            EXPECT_EQ(hex.empty() ? "-" : hex, summary);
            tVCardParam* params = nullptr;
            const char* dtstart = p.Lookup("DTSTART", "VCALENDAR.VEVENT", &params);
            ASSERT_NE(dtstart, nullptr);
            EXPECT_EQ(Stamp(p.ParseDateTime(dtstart, params)), start);
            ++files;
        }
        EXPECT_GE(files, 5);
    }
}
