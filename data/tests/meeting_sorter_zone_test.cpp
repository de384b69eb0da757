// The meeting sorter across zones (storage, display and an entry's own zone, all-day events that
// keep their days) and the occurrence limit read from the settings file.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "data/calendar.h"
#include "zp/zp_date.h"
#include "zp/zp_settings.h"
#include "zp/zp_tz.h"
#include "zr_temp_dir.h"

namespace {

constexpr uint32_t kHour = 3600, kDay = 86400;

uint32_t At(int y, int mo, int d, int h = 0, int mi = 0) {
    ZPDateTimeRec r{int16_t(y), int16_t(mo), int16_t(d), int16_t(h), int16_t(mi), 0, 0};
    ZPSeconds s = 0;
    EXPECT_TRUE(ZPDateToSeconds(&r, &s));
    return uint32_t(s);
}

CalendarEntryInfo Event(uint32_t start, uint32_t duration, uint8_t repeat, uint32_t id, uint32_t zone = 0) {
    CalendarEntryInfo e;
    e.start = start;
    e.duration = duration;
    e.repeatType = repeat;
    e.idLow = id;
    e.objID = 10;
    e.zone = zone;
    return e;
}

TEST(MeetingSorterZoneTest, TimesMoveToTheDisplayZoneAllDayEventsKeepTheirDays) {
    ZPTZId berlin = ZPTZFindByName("Europe/Berlin"), york = ZPTZFindByName("America/New_York");
    ASSERT_NE(berlin, 0u);
    ASSERT_NE(york, 0u);
    uint32_t from = At(2026, 12, 1), to = At(2026, 12, 8);  // New York days
    CMeetingSorter s(from, to, from, 1, 0x7F, berlin, york, 21, 1, 2);
    s.AddEntry(Event(At(2026, 12, 2, 15), kHour, 0, 1));                   // stored in Berlin time
    s.AddEntry(Event(At(2026, 12, 3, 12), kHour, 0, 2, kZPTZUTC));        // stored Berlin, its own zone UTC
    s.AddEntry(Event(At(2026, 12, 4), kDay, 0, 3));                       // all day on the 4th
    s.AddEntry(Event(At(2026, 11, 2, 15), kHour, 3, 4));                  // monthly, Berlin 15:00
    s.Finish(-1);
    struct Want {
        uint32_t id, start, duration;
        uint8_t allDay;
    } want[] = {
        {1, At(2026, 12, 2, 9), kHour, 0},
        {4, At(2026, 12, 2, 9), kHour, 0},
        // 12:00 Berlin is 11:00 UTC (the entry's zone), 06:00 in New York.
        {2, At(2026, 12, 3, 6), kHour, 0},
        {3, At(2026, 12, 4), kDay, 1},
    };
    ASSERT_EQ(s.Count(), 4);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(s.Meeting(i).idLow, want[i].id) << i;
        EXPECT_EQ(s.Meeting(i).start, want[i].start) << i;
        EXPECT_EQ(s.Meeting(i).duration, want[i].duration) << i;
        EXPECT_EQ(s.Meeting(i).allDay, want[i].allDay) << i;
    }
}

TEST(MeetingSorterZoneTest, WeeklyMeetingKeepsItsLocalHourAcrossTheClockChange) {
    // 09:00 in Berlin every Tuesday, shown in UTC: 08:00 in winter, 07:00 in summer.
    ZPTZId berlin = ZPTZFindByName("Europe/Berlin");
    ASSERT_NE(berlin, 0u);
    CMeetingSorter s(At(2026, 3, 22), At(2026, 4, 5), At(2026, 3, 22), 1, 0x7F, berlin, kZPTZUTC, 21, 1, 2);
    s.AddEntry(Event(At(2026, 3, 3, 9), kHour, 2, 1, berlin));
    s.Finish(-1);
    ASSERT_EQ(s.Count(), 2);
    EXPECT_EQ(s.Meeting(0).start, At(2026, 3, 24, 8));
    EXPECT_EQ(s.Meeting(1).start, At(2026, 3, 31, 7));
}

TEST(MeetingSorterBadInputTest, MalformedEntriesGiveTheirFirstOccurrenceOrNothing) {
    uint32_t week = At(2026, 12, 6), end = week + 7 * kDay;
    struct Case {
        const char* what;
        uint32_t start;
        uint8_t type;
        int32_t interval, option;
        uint32_t repeatEnd;
        int count;
    } cases[] = {
        {"daily, interval 0", At(2026, 12, 1, 9), 1, 0, 0, 0, 7},
        {"every n days, interval 0", At(2026, 12, 1, 9), 11, 0, 0, 0, 7},
        {"every n days, interval -5", At(2026, 12, 1, 9), 11, -5, 0, 0, 7},
        {"type 44 starting in the week", At(2026, 12, 7, 9), 44, 1, 0, 0, 1},
        {"type 44 starting before it", At(2026, 11, 30, 9), 44, 1, 0, 0, 0},
        {"end before start, start in the week", At(2026, 12, 7, 9), 1, 1, 0, At(2026, 12, 1), 1},
        {"end before start, start before it", At(2026, 12, 1, 9), 1, 1, 0, At(2026, 11, 1), 0},
        {"no start", 0xFFFFFFFFu, 1, 1, 0, 0, 0},
        {"weekly mask without a day", At(2026, 12, 7, 9), 12, 1, 0x80, 0, 1},
        {"custom daily, unknown option", At(2026, 12, 7, 9), 11, 1, 9, 0, 1},
    };
    for (auto& c : cases) {
        CMeetingSorter s(week, end, week, 1, 0x7F, 0, 0, 21, 1, 2);
        CalendarEntryInfo e = Event(c.start, kHour, c.type, 1);
        e.interval = c.interval;
        e.repeatOption = c.option;
        e.repeatEnd = c.repeatEnd;
        s.AddEntry(e);
        s.Finish(-1);
        EXPECT_EQ(s.Count(), c.count) << c.what;
    }
    // A deleted occurrence that the series does not have removes nothing and is not listed.
    CMeetingSorter s(week, end, week, 1, 0x7F, 0, 0, 21, 1, 2);
    s.AddEntry(Event(At(2026, 12, 1, 9), kHour, 1, 5));
    CalendarEntryInfo ghost = Event(At(2026, 12, 8, 10), kHour, 0, 5);
    ghost.isExclusion = 1;
    s.AddEntry(ghost);
    s.Finish(-1);
    ASSERT_EQ(s.Count(), 7);
    for (int i = 0; i < s.Count(); i++) EXPECT_EQ(s.Meeting(i).start % kDay, 9 * kHour) << i;
}

TEST(MeetingSorterTaskTest, OpenTasksOfTheShownWeek) {
    // Saturday noon in the week of 6 December: today is in the range.
    uint32_t now = At(2026, 12, 12, 12), week = At(2026, 12, 6);
    struct Case {
        const char* what;
        uint32_t start, duration;
        uint32_t from;  // range start (a week)
        int count;
        uint32_t day;
        uint8_t overdue;
    } cases[] = {
        {"starts later today", At(2026, 12, 12, 15), kHour, week, 1, At(2026, 12, 12, 15), 0},
        {"started this morning", At(2026, 12, 12, 9), kDay, week, 1, At(2026, 12, 12), 0},
        {"ended this morning", At(2026, 12, 12, 8), kHour, week, 1, At(2026, 12, 12), 1},
        {"starts next week, shown next week", At(2026, 12, 15, 9), kHour, week + 7 * kDay, 1, At(2026, 12, 15, 9), 0},
        {"starts next week, not this week", At(2026, 12, 15, 9), kHour, week, 0, 0, 0},
        {"started last week, shown last week", At(2026, 12, 1, 9), 30 * kDay, week - 7 * kDay, 0, 0, 0},
    };
    for (auto& c : cases) {
        CMeetingSorter s(c.from, c.from + 7 * kDay, now, 1, 0x7F, 0, 0, 21, 1, 2);
        CalendarEntryInfo t = Event(c.start, c.duration, 0, 1);
        t.toDo = 1;
        s.AddEntry(t);
        s.Finish(-1);
        ASSERT_EQ(s.Count(), c.count) << c.what;
        if (!c.count) continue;
        EXPECT_EQ(s.Meeting(0).day, c.day) << c.what;
        EXPECT_EQ(s.Meeting(0).overdue, c.overdue) << c.what;
    }
}

class MeetingSorterSettingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        path_ = dir_.file("ZaruVevu.INI");
        std::ofstream(path_) << "[Calendar]\nMaxOccurrences = 25\n";
        ZPSetSettingsFilePath(path_.c_str());
    }
    void TearDown() override { ZPSetSettingsFilePath(nullptr); }
    zrtest::TempDir dir_;
    std::string path_;
};

TEST_F(MeetingSorterSettingTest, OccurrenceLimitComesFromTheSettings) {
    uint32_t from = At(2026, 12, 1), to = At(2027, 1, 1);
    struct Case {
        const char* text;
        int32_t limit;
    } cases[] = {{"[Calendar]\nMaxOccurrences = 25\n", 25}, {"[Calendar]\nMaxOccurrences = 0\n", 1000}, {"", 1000}};
    for (auto& c : cases) {
        std::ofstream(path_, std::ios::trunc) << c.text;
        CMeetingSorter s(from, to, from, 1, 0x7F, 0, 0, 21, 1, 2);
        EXPECT_EQ(s.maxOccurrences, c.limit) << c.text;
        s.AddEntry(Event(At(2026, 11, 1), 30, 15, 1));  // every minute
        s.Finish(-1);
        EXPECT_EQ(s.Count(), c.limit) << c.text;
    }
}

}  // namespace
