// Repeat patterns: the first occurrence after a moment, series ends, the occurrence walk over a
// window (checked against python3-dateutil's rrule in three zones), occurrence tests, all-day rules
// and the answers to malformed entries.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data/calendar.h"
#include "data/calendar_recur.h"
#include "zp/zp_date.h"
#include "zp/zp_tz.h"

namespace {

constexpr uint32_t kHour = 3600, kDay = 86400, kNone = 0xFFFFFFFFu;

uint32_t At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    ZPDateTimeRec r{int16_t(y), int16_t(mo), int16_t(d), int16_t(h), int16_t(mi), int16_t(s), 0};
    ZPSeconds out = 0;
    EXPECT_TRUE(ZPDateToSeconds(&r, &out));
    return uint32_t(out);
}

CalendarEntryInfo Series(uint32_t start, uint8_t type, int32_t interval = 0, int32_t option = 0,
                         uint32_t repeatEnd = 0, uint32_t duration = kHour) {
    CalendarEntryInfo e;
    e.start = start;
    e.duration = duration;
    e.repeatType = type;
    e.interval = interval;
    e.repeatOption = option;
    e.repeatEnd = repeatEnd;
    return e;
}

// Occurrence starts of a series over [a, b), display zone = entry zone = none.
std::vector<uint32_t> Walk(const CalendarEntryInfo& e, uint32_t a, uint32_t b, int32_t cap = 100000,
                           bool* capped = nullptr) {
    std::vector<uint32_t> out;
    ForEachOccurrence(e, 0, 0, a, b, e.start, e.duration, cap,
                      [&](uint32_t s, uint32_t) {
                          out.push_back(s);
                          return true;
                      },
                      capped);
    return out;
}

TEST(CalendarRecurTest, NextOccurrenceAfterTable) {
    // Friday 4 December 2026.
    struct Case {
        const char* what;
        CalendarEntryInfo e;
        uint32_t after, want;
    } cases[] = {
        {"before the start: the start", Series(At(2026, 12, 4, 9), 1), At(2026, 12, 1), At(2026, 12, 4, 9)},
        {"daily, strictly after", Series(At(2026, 12, 1, 9), 1), At(2026, 12, 7, 9), At(2026, 12, 8, 9)},
        {"weekly", Series(At(2026, 12, 1, 9), 2), At(2026, 12, 2), At(2026, 12, 8, 9)},
        {"biweekly", Series(At(2026, 12, 1, 9), 7), At(2026, 12, 8, 9), At(2026, 12, 15, 9)},
        {"monthly on the 31st: April has 30", Series(At(2027, 1, 31, 9), 3), At(2027, 4, 1), At(2027, 4, 30, 9)},
        {"monthly on the 31st: May again", Series(At(2027, 1, 31, 9), 3), At(2027, 4, 30, 9), At(2027, 5, 31, 9)},
        {"yearly on 29 February", Series(At(2024, 2, 29, 9), 4), At(2025, 1, 1), At(2025, 2, 28, 9)},
        {"yearly on 29 February, leap again", Series(At(2024, 2, 29, 9), 4), At(2027, 3, 1), At(2028, 2, 29, 9)},
        {"weekdays: Friday to Monday", Series(At(2026, 12, 1, 9), 5), At(2026, 12, 4, 9), At(2026, 12, 7, 9)},
        {"weekdays: Saturday to Monday", Series(At(2026, 12, 1, 9), 5), At(2026, 12, 5, 12), At(2026, 12, 7, 9)},
        {"weekends: Sunday to Saturday", Series(At(2026, 12, 5, 9), 6), At(2026, 12, 6, 9), At(2026, 12, 12, 9)},
        {"weekends: Wednesday to Saturday", Series(At(2026, 12, 5, 9), 6), At(2026, 12, 9), At(2026, 12, 12, 9)},
        {"bimonthly", Series(At(2026, 1, 31, 9), 8), At(2026, 2, 1), At(2026, 3, 31, 9)},
        {"quarterly", Series(At(2026, 1, 15, 9), 9), At(2026, 1, 16), At(2026, 4, 15, 9)},
        // 30 December 2026 is the last Wednesday of the month.
        {"same weekday: last Wednesday", Series(At(2026, 12, 30, 9), 10), At(2027, 1, 1), At(2027, 1, 27, 9)},
        {"same weekday: second Tuesday", Series(At(2026, 12, 8, 9), 10), At(2026, 12, 9), At(2027, 1, 12, 9)},
        {"every 3 days", Series(At(2026, 12, 1, 9), 11, 3), At(2026, 12, 2), At(2026, 12, 4, 9)},
        {"custom daily, weekdays", Series(At(2026, 12, 1, 9), 11, 1, 1), At(2026, 12, 4, 10), At(2026, 12, 7, 9)},
        {"custom daily, weekends", Series(At(2026, 12, 5, 9), 11, 1, 2), At(2026, 12, 7), At(2026, 12, 12, 9)},
        {"custom daily, unknown option", Series(At(2026, 12, 1, 9), 11, 1, 3), At(2026, 12, 2), kNone},
        {"every 2 weeks", Series(At(2026, 12, 1, 9), 12, 2), At(2026, 12, 2), At(2026, 12, 15, 9)},
        // Monday 7 December; every second week on Monday (bit 1) and Wednesday (bit 3).
        {"mask: Wednesday after Monday", Series(At(2026, 12, 7, 9), 12, 2, 0x0A), At(2026, 12, 7, 9), At(2026, 12, 9, 9)},
        {"mask: Monday two weeks on", Series(At(2026, 12, 7, 9), 12, 2, 0x0A), At(2026, 12, 9, 9), At(2026, 12, 21, 9)},
        {"mask: skipped week", Series(At(2026, 12, 7, 9), 12, 2, 0x0A), At(2026, 12, 14), At(2026, 12, 21, 9)},
        {"mask without a day", Series(At(2026, 12, 7, 9), 12, 2, 0x80), At(2026, 12, 8), kNone},
        {"every 2 months on the day", Series(At(2026, 1, 31, 9), 13, 2), At(2026, 2, 1), At(2026, 3, 31, 9)},
        {"every month, first Monday", Series(At(2026, 12, 7, 9), 13, 1, 1), At(2026, 12, 8), At(2027, 1, 4, 9)},
        {"every 2 years on the day", Series(At(2024, 2, 29, 9), 14, 2), At(2024, 3, 1), At(2026, 2, 28, 9)},
        {"every year, last Wednesday of December", Series(At(2026, 12, 30, 9), 14, 1, 1), At(2027, 1, 1),
         At(2027, 12, 29, 9)},
        {"every 15 minutes", Series(At(2026, 12, 1, 9), 15, 15), At(2026, 12, 1, 9, 20), At(2026, 12, 1, 9, 30)},
        {"every 5 hours", Series(At(2026, 12, 1, 9), 16, 5), At(2026, 12, 1, 20), At(2026, 12, 2, 0)},
        {"interval 0 counts as 1", Series(At(2026, 12, 1, 9), 16, 0), At(2026, 12, 1, 9), At(2026, 12, 1, 10)},
        {"repeat type 44", Series(At(2026, 12, 1, 9), 44), At(2026, 12, 1, 9), kNone},
        {"repeat end keeps 18:00", Series(At(2026, 12, 1, 18), 1, 0, 0, At(2026, 12, 3, 10)), At(2026, 12, 3),
         At(2026, 12, 3, 18)},
        {"repeat end ends the series", Series(At(2026, 12, 1, 18), 1, 0, 0, At(2026, 12, 3, 10)), At(2026, 12, 3, 18),
         kNone},
        {"hourly stops at the end itself", Series(At(2026, 12, 1, 8), 16, 1, 0, At(2026, 12, 1, 10)),
         At(2026, 12, 1, 10), kNone},
        {"end before start: first only", Series(At(2026, 12, 5, 9), 1, 0, 0, At(2026, 12, 1)), At(2026, 12, 5, 9),
         kNone},
        {"monthly stops after 2038", Series(At(2038, 11, 15, 9), 3), At(2038, 12, 16), kNone},
        {"start past the 32-bit dates", Series(kNone, 1), At(2030, 1, 1), kNone},
    };
    for (const Case& c : cases) EXPECT_EQ(NextOccurrenceAfter(c.e, c.after), c.want) << c.what;
}

TEST(CalendarRecurTest, SeriesEndTable) {
    uint32_t start = At(2026, 12, 1, 18);
    struct Case {
        uint32_t end;
        uint8_t type;
        uint32_t want;
    } cases[] = {
        {0, 1, kNone},
        {At(2026, 12, 3, 10), 1, At(2026, 12, 3, 23, 59, 59)},
        {At(2026, 12, 3, 10), 15, At(2026, 12, 3, 10)},
        {At(2026, 12, 3, 10), 16, At(2026, 12, 3, 10)},
        {At(2026, 11, 30), 2, start},
        {At(2040, 2, 6), 1, kNone},  // the end's last second lies past the 32-bit dates
    };
    for (auto& c : cases) EXPECT_EQ(SeriesEnd(c.end, start, c.type), c.want) << c.end << " " << int(c.type);
}

TEST(CalendarRecurTest, WalksTable) {
    struct Case {
        const char* what;
        CalendarEntryInfo e;
        uint32_t a, b;
        std::vector<uint32_t> want;
    } cases[] = {
        {"18:00 kept on the end day", Series(At(2026, 12, 1, 18), 1, 0, 0, At(2026, 12, 3, 10)), At(2026, 12, 1),
         At(2026, 12, 10), {At(2026, 12, 1, 18), At(2026, 12, 2, 18), At(2026, 12, 3, 18)}},
        {"hourly ends at 10:00", Series(At(2026, 12, 3, 8), 16, 1, 0, At(2026, 12, 3, 10), 600), At(2026, 12, 3),
         At(2026, 12, 4), {At(2026, 12, 3, 8), At(2026, 12, 3, 9), At(2026, 12, 3, 10)}},
        {"weekday series from Thursday", Series(At(2026, 12, 3, 9), 5), At(2026, 12, 3), At(2026, 12, 9),
         {At(2026, 12, 3, 9), At(2026, 12, 4, 9), At(2026, 12, 7, 9), At(2026, 12, 8, 9)}},
        {"weekend series from Sunday", Series(At(2026, 12, 6, 9), 6), At(2026, 12, 6), At(2026, 12, 20),
         {At(2026, 12, 6, 9), At(2026, 12, 12, 9), At(2026, 12, 13, 9), At(2026, 12, 19, 9)}},
        {"Monday and Wednesday every 2 weeks", Series(At(2026, 12, 7, 9), 12, 2, 0x0A), At(2026, 12, 1),
         At(2027, 1, 1), {At(2026, 12, 7, 9), At(2026, 12, 9, 9), At(2026, 12, 21, 9), At(2026, 12, 23, 9)}},
        {"same weekday from the 30th is the last", Series(At(2026, 12, 30, 9), 10), At(2027, 1, 1),
         At(2027, 4, 1), {At(2027, 1, 27, 9), At(2027, 2, 24, 9), At(2027, 3, 31, 9)}},
        {"a mask without a day: the start only", Series(At(2026, 12, 7, 9), 12, 1, 0x80), At(2026, 12, 1),
         At(2027, 12, 1), {At(2026, 12, 7, 9)}},
        {"type 44: the start only", Series(At(2026, 12, 7, 9), 44), At(2026, 12, 1), At(2027, 12, 1),
         {At(2026, 12, 7, 9)}},
        {"type 44 outside its start", Series(At(2026, 12, 7, 9), 44), At(2026, 12, 8), At(2027, 12, 1), {}},
        {"end before start: the start only", Series(At(2026, 12, 7, 9), 1, 0, 0, At(2026, 12, 1)), At(2026, 12, 1),
         At(2027, 1, 1), {At(2026, 12, 7, 9)}},
        {"monthly in 2038 ends with the year", Series(At(2038, 10, 15, 9), 3), At(2038, 10, 1), At(2040, 1, 1),
         {At(2038, 10, 15, 9), At(2038, 11, 15, 9), At(2038, 12, 15, 9)}},
        {"daily up to the last 32-bit day", Series(At(2040, 2, 4, 9), 1), At(2040, 2, 1), kNone,
         {At(2040, 2, 4, 9), At(2040, 2, 5, 9)}},
        {"an occurrence overlapping the window start", Series(At(2026, 12, 1, 23), 1, 0, 0, 0, 2 * kHour),
         At(2026, 12, 3), At(2026, 12, 4), {At(2026, 12, 2, 23), At(2026, 12, 3, 23)}},
    };
    for (const Case& c : cases) EXPECT_EQ(Walk(c.e, c.a, c.b), c.want) << c.what;
}

TEST(CalendarRecurTest, LongOccurrencesAreCutAtTheNext) {
    // Three-hour occurrences every hour: each one runs only until the next begins; the last one
    // before the end keeps its length.
    CalendarEntryInfo e = Series(At(2026, 12, 1, 8), 16, 1, 0, At(2026, 12, 1, 10), 3 * kHour);
    std::vector<uint32_t> lengths;
    ForEachOccurrence(e, 0, 0, At(2026, 12, 1), At(2026, 12, 2), e.start, e.duration, 100,
                      [&](uint32_t, uint32_t l) {
                          lengths.push_back(l);
                          return true;
                      });
    EXPECT_EQ(lengths, (std::vector<uint32_t>{kHour, kHour, 3 * kHour}));
}

TEST(CalendarRecurTest, OccurrencesOfOneEntryAreCapped) {
    CalendarEntryInfo e = Series(At(2026, 12, 1), 15, 1, 0, 0, 30);
    bool capped = false;
    EXPECT_EQ(Walk(e, At(2026, 12, 1), At(2027, 1, 1), 1000, &capped).size(), 1000u);
    EXPECT_TRUE(capped);
    // A walk that stays below the cap says so.
    EXPECT_EQ(Walk(e, At(2026, 12, 1), At(2026, 12, 1, 1), 1000, &capped).size(), 60u);
    EXPECT_FALSE(capped);
}

TEST(CalendarRecurTest, EntryOccursInWindows) {
    CalendarEntryInfo e = Series(At(2026, 12, 1, 10), 1);
    uint32_t at = 0;
    struct Case {
        uint32_t a, b;
        bool want;
        uint32_t occurrence;
    } cases[] = {
        {At(2026, 12, 5, 10, 59, 59), At(2026, 12, 5, 11), true, At(2026, 12, 5, 10)},
        {At(2026, 12, 5, 11), At(2026, 12, 5, 11, 0, 1), false, 0},
        {At(2026, 12, 5, 9, 59, 59), At(2026, 12, 5, 10), false, 0},
        {At(2026, 11, 30), At(2026, 12, 1, 10), false, 0},
        {At(2026, 12, 5), At(2026, 12, 6), true, At(2026, 12, 5, 10)},
    };
    for (auto& c : cases) {
        at = 0;
        EXPECT_EQ(EntryOccursIn(e, c.a, c.b, 0, 21, &at), c.want) << c.a;
        if (c.want) EXPECT_EQ(at, c.occurrence) << c.a;
    }
    CalendarEntryInfo task = e;
    task.toDo = 1;
    EXPECT_FALSE(EntryOccursIn(task, At(2026, 12, 5), At(2026, 12, 6), 0, 21, &at));
    CalendarEntryInfo foreign = e;
    foreign.foreign = 1;
    EXPECT_FALSE(EntryOccursIn(foreign, At(2026, 12, 5), At(2026, 12, 6), 0, 21, &at));
    // Outside a calendar an entry without a duration lasts until the end of time and repeats never.
    CalendarEntryInfo open = Series(At(2026, 12, 1, 10), 1, 0, 0, 0, 0);
    EXPECT_TRUE(EntryOccursIn(open, At(2026, 12, 5, 10), At(2026, 12, 5, 11), 0, 7, &at));
    EXPECT_EQ(at, At(2026, 12, 1, 10));
    EXPECT_FALSE(EntryOccursIn(open, At(2026, 12, 5, 10), At(2026, 12, 5, 11), 0, 21, &at));
}

TEST(CalendarRecurTest, NormaliseAndZones) {
    CalendarEntryInfo task = Series(0, 3, 0, 0, 0, 0);
    task.toDo = 1;
    task.busy = 0;
    NormaliseCalendarEntry(&task, 0, 21);
    EXPECT_EQ(task.start, 1u);
    EXPECT_EQ(task.duration, kNone - 1);
    EXPECT_EQ(task.repeatType, 0);
    EXPECT_EQ(task.busy, 10);
    CalendarEntryInfo event = Series(At(2026, 12, 1, 9), 3);
    CalendarEntryInfo copy = event;
    NormaliseCalendarEntry(&copy, 0, 28);
    EXPECT_EQ(copy.repeatType, 3);
    EXPECT_EQ(copy.busy, 0);
    for (uint8_t sub : {21, 22, 23, 28}) EXPECT_TRUE(IsCalendarSubtype(sub));
    for (uint8_t sub : {0, 7, 20, 24, 27, 33}) EXPECT_FALSE(IsCalendarSubtype(sub));

    ZPTZId berlin = ZPTZFindByName("Europe/Berlin"), york = ZPTZFindByName("America/New_York");
    ASSERT_NE(berlin, 0u);
    ASSERT_NE(york, 0u);
    CalendarEntryInfo z = Series(At(2026, 12, 1, 15), 1, 0, 0, At(2026, 12, 10, 15));
    z.zone = york;
    ToEntryZone(&z, berlin);
    EXPECT_EQ(z.start, At(2026, 12, 1, 9));
    EXPECT_EQ(z.repeatEnd, At(2026, 12, 10, 9));
    CalendarEntryInfo none = Series(At(2026, 12, 1, 15), 1);
    ToEntryZone(&none, berlin);
    EXPECT_EQ(none.zone, berlin);
    EXPECT_EQ(none.start, At(2026, 12, 1, 15));
}

TEST(CalendarRecurTest, AllDayAndWholeDays) {
    ZPTZId berlin = ZPTZFindByName("Europe/Berlin");
    ASSERT_NE(berlin, 0u);
    EXPECT_TRUE(IsAllDayEvent(At(2026, 12, 1), kDay, berlin));
    EXPECT_TRUE(IsAllDayEvent(At(2026, 12, 1), 3 * kDay, 0));
    EXPECT_FALSE(IsAllDayEvent(At(2026, 12, 1), 0, berlin));
    EXPECT_FALSE(IsAllDayEvent(At(2026, 12, 1, 1), kDay, berlin));
    EXPECT_FALSE(IsAllDayEvent(At(2026, 12, 1), kDay - 1, berlin));
    // The day clocks go forward has 23 real hours.
    EXPECT_TRUE(IsAllDayEvent(At(2026, 3, 29), 23 * kHour, berlin));
    EXPECT_FALSE(IsAllDayEvent(At(2026, 3, 29), kDay, berlin));

    // 10:00-11:00 in one zone widened to whole days of the same zone: the day.
    uint32_t s = At(2026, 12, 1, 10), d = kHour;
    WidenToWholeDays(&s, &d, 0, 0);
    EXPECT_EQ(s, At(2026, 12, 1));
    EXPECT_EQ(d, kDay);
    // Ending exactly at midnight adds no day; 23:00 in New York is the next day in Berlin.
    s = At(2026, 12, 1, 10), d = 14 * kHour;
    WidenToWholeDays(&s, &d, 0, 0);
    EXPECT_EQ(s, At(2026, 12, 1));
    EXPECT_EQ(d, kDay);
    ZPTZId york = ZPTZFindByName("America/New_York");
    s = At(2026, 12, 1, 20), d = 4 * kHour;  // 02:00-06:00 on the 2nd in Berlin
    WidenToWholeDays(&s, &d, york, berlin);
    EXPECT_EQ(s, At(2026, 12, 1, 18));  // midnight of the 2nd in Berlin, read in New York
    EXPECT_EQ(d, kDay);
}

// ---- the same rules in dateutil's rrule ---------------------------------------------------------

struct FixtureCase {
    std::string zone;
    int type = 0, interval = 0, option = 0;
    uint32_t start = 0, duration = 0, repeatEnd = 0, w0 = 0, w1 = 0, u0 = 0, u1 = 0;
    std::vector<uint32_t> wall;
    std::vector<std::string> utc;
};

std::vector<FixtureCase> ReadFixture() {
    std::ifstream in(std::string(ZR_SOURCE_DIR) + "/data/tests/fixtures/recur_rrule.txt");
    std::vector<FixtureCase> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string word;
        l >> word;
        if (word == "case") {
            FixtureCase c;
            l >> c.zone >> c.type >> c.interval >> c.option >> c.start >> c.duration >> c.repeatEnd >> c.w0 >>
                c.w1 >> c.u0 >> c.u1;
            out.push_back(c);
        } else if (word == "occ" && !out.empty()) {
            uint32_t w = 0;
            std::string u;
            l >> w >> u;
            out.back().wall.push_back(w);
            out.back().utc.push_back(u);
        }
    }
    return out;
}

TEST(CalendarRecurTest, EveryRepeatKindAgreesWithRrule) {
    std::vector<FixtureCase> cases = ReadFixture();
    ASSERT_GE(cases.size(), 200u) << "fixture missing: run data/tests/gen_recur_fixture.py";
    int kinds[17] = {};
    size_t occurrences = 0, converted = 0;
    for (const FixtureCase& c : cases) {
        ZPTZId zone = ZPTZFindByName(c.zone.c_str());
        ASSERT_NE(zone, 0u) << c.zone;
        CalendarEntryInfo e = Series(c.start, uint8_t(c.type), c.interval, c.option, c.repeatEnd, c.duration);
        e.zone = zone;
        std::string what = c.zone + " type " + std::to_string(c.type) + " interval " + std::to_string(c.interval) +
                           " option " + std::to_string(c.option) + " start " + std::to_string(c.start) +
                           " window " + std::to_string(c.w0);
        // In the entry's own zone the walk gives the rule's wall-clock times.
        std::vector<uint32_t> wall;
        ForEachOccurrence(e, zone, zone, c.w0, c.w1, e.start, e.duration, 100000, [&](uint32_t s, uint32_t) {
            wall.push_back(s);
            return true;
        });
        EXPECT_EQ(wall, c.wall) << what;
        // Shown in UTC, each occurrence is the same moment (times the zone skips or repeats aside).
        std::vector<uint32_t> utc;
        uint32_t displayStart = CalConvertTime(e.start, zone, kZPTZUTC);
        ForEachOccurrence(e, zone, kZPTZUTC, c.u0, c.u1, displayStart, e.duration, 100000,
                          [&](uint32_t s, uint32_t) {
                              utc.push_back(s);
                              return true;
                          });
        ASSERT_EQ(utc.size(), c.utc.size()) << what;
        for (size_t i = 0; i < utc.size(); i++) {
            if (c.utc[i] == "-") continue;
            EXPECT_EQ(std::to_string(utc[i]), c.utc[i]) << what << " occurrence " << i;
            converted++;
        }
        kinds[c.type]++;
        occurrences += c.wall.size();
    }
    for (int t = 1; t <= 16; t++) EXPECT_GE(kinds[t], 15) << "repeat type " << t;
    EXPECT_GT(occurrences, 4000u);
    EXPECT_GT(converted, 4000u);
}

}  // namespace
