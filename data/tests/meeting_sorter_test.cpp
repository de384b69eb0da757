// Calendar view ranges and the meeting sorter: occurrences of repeating entries within a range,
// pieces by day, tasks, duplicates across calendars, exceptions and deleted occurrences, conflicts.
#include <gtest/gtest.h>

#include <vector>

#include "data/ml_item.h"
#include "data/calendar.h"
#include "zp/zp_date.h"

namespace {

uint32_t At(int y, int mo, int d, int h = 0, int mi = 0) {
    ZPDateTimeRec r{int16_t(y), int16_t(mo), int16_t(d), int16_t(h), int16_t(mi), 0, 0};
    ZPSeconds s = 0;
    EXPECT_TRUE(ZPDateToSeconds(&r, &s));
    return uint32_t(s);
}

constexpr uint32_t kHour = 3600, kDay = 86400;

CalendarEntryInfo Event(uint32_t start, uint32_t duration, uint8_t repeat = 0, uint32_t idLow = 1) {
    CalendarEntryInfo e;
    e.start = start;
    e.duration = duration;
    e.repeatType = repeat;
    e.idLow = idLow;
    e.objID = 10;
    e.index = int16_t(idLow);
    return e;
}

CMeetingSorter Sorter(uint32_t start, uint32_t end, uint32_t now = 0, uint32_t flags = 127) {
    return CMeetingSorter(start, end, now ? now : start, 1, flags, 0, 0, 21, 1, 2);
}

TEST(CalendarRangeTest, FormsGiveTheirRanges) {
    // Saturday 12 December 2026, 15:30; the month starts on a Tuesday.
    uint32_t base = At(2026, 12, 12, 15, 30);
    struct Case {
        int form, weekday;
        uint32_t start, end;
    } cases[] = {
        {158, 1, At(2026, 11, 29), At(2027, 1, 10)},    // from the Sunday before 1 December, 42 days
        {11202, 2, At(2026, 11, 30), At(2027, 1, 11)},  // Monday weeks
        {159, 1, At(2026, 12, 6), At(2026, 12, 13)},
        {11203, 7, At(2026, 12, 12), At(2026, 12, 19)},  // a Saturday week starts on the base day
        {160, 1, At(2026, 12, 12), At(2026, 12, 13)},
        {167, 1, At(2026, 12, 12), At(2026, 12, 13)},
        {165, 1, base, At(2026, 12, 13)},
        {166, 2, base, At(2026, 12, 14)},
    };
    for (auto& c : cases) {
        uint32_t s = 0, e = 0;
        ASSERT_TRUE(ComputeViewRange(base, c.form, c.weekday, &s, &e)) << c.form;
        EXPECT_EQ(s, c.start) << c.form;
        EXPECT_EQ(e, c.end) << c.form;
    }
    uint32_t s = 7, e = 7;
    EXPECT_FALSE(ComputeViewRange(base, 200, 1, &s, &e));
    EXPECT_EQ(s, 7u);
    EXPECT_TRUE(IsCalendarFormID(161));
    EXPECT_TRUE(IsCalendarFormID(11212));
    EXPECT_FALSE(IsCalendarFormID(158));
}

TEST(MeetingSorterTest, LateWeeklyMeetingSplitsAtMidnight) {
    uint32_t week = At(2026, 12, 6);
    auto s = Sorter(week, week + 7 * kDay);
    // Weekly from Monday 23:00 of the week before, two hours.
    s.AddEntry(Event(At(2026, 11, 30, 23), 2 * kHour, 2));
    s.Finish(-1);
    ASSERT_EQ(s.Count(), 2);
    EXPECT_EQ(s.Meeting(0).start, At(2026, 12, 7, 23));
    EXPECT_EQ(s.Meeting(0).duration, kHour);
    EXPECT_EQ(s.Meeting(0).continued, 0);
    EXPECT_EQ(s.Meeting(1).start, At(2026, 12, 8));
    EXPECT_EQ(s.Meeting(1).occurrenceStart, At(2026, 12, 7, 23));
    EXPECT_EQ(s.Meeting(1).continued, 1);
}

TEST(MeetingSorterTest, OccurrenceBeforeTheRangeIsClipped) {
    uint32_t day = At(2026, 12, 12);
    auto s = Sorter(day, day + kDay);
    s.AddEntry(Event(day - kHour, 3 * kHour));
    s.Finish(-1);
    ASSERT_EQ(s.Count(), 1);
    EXPECT_EQ(s.Meeting(0).start, day);
    EXPECT_EQ(s.Meeting(0).duration, 2 * kHour);
    EXPECT_EQ(s.Meeting(0).occurrenceStart, day - kHour);
    EXPECT_EQ(s.Meeting(0).continued, 1);
}

TEST(MeetingSorterTest, RepeatsWithoutEndStopAtTheRange) {
    uint32_t month = At(2026, 12, 1);
    struct Case {
        uint8_t type;
        int32_t interval;
        uint32_t repeatEnd;
        int expected;
    } cases[] = {
        {1, 0, 0, 31},                           // daily since 2020, December only
        {2, 0, 0, 5},                            // Tuesdays of December 2026
        {3, 0, 0, 1},
        {1, 0, At(2026, 12, 10, 12), 10},        // ends on the 10th at noon
        {11, 3, 0, 10},                          // every third day: the 3rd to the 30th
        {16, 6, 0, 124},                         // every six hours
        {15, 1, 0, CMeetingSorter::kDefaultMaxOccurrences},  // every minute: at most 1,000 per entry
    };
    for (auto& c : cases) {
        auto s = Sorter(month, At(2027, 1, 1));
        CalendarEntryInfo e = Event(At(2020, 12, 1, 9), 60, c.type);
        e.interval = c.interval;
        e.repeatEnd = c.repeatEnd;
        s.AddEntry(e);
        s.Finish(-1);
        EXPECT_EQ(s.Count(), c.expected) << int(c.type);
        for (int i = 0; i < s.Count(); i++) {
            ASSERT_GE(s.Meeting(i).start, month);
            ASSERT_LT(s.Meeting(i).start, At(2027, 1, 1));
        }
    }
}

TEST(MeetingSorterTest, MonthlyOnThe31stClampsToShortMonths) {
    auto s = Sorter(At(2027, 1, 1), At(2027, 6, 1));
    s.AddEntry(Event(At(2026, 12, 31, 8), kHour, 3));
    s.Finish(-1);
    std::vector<uint32_t> got;
    for (int i = 0; i < s.Count(); i++) got.push_back(s.Meeting(i).start);
    std::vector<uint32_t> want = {At(2027, 1, 31, 8), At(2027, 2, 28, 8), At(2027, 3, 31, 8), At(2027, 4, 30, 8),
                                  At(2027, 5, 31, 8)};
    EXPECT_EQ(got, want);
}

TEST(MeetingSorterTest, DuplicatesKeepTheCopyOfTheKeyCalendar) {
    uint32_t day = At(2026, 12, 12);
    auto s = Sorter(day, day + kDay);
    CalendarEntryInfo a = Event(day + 9 * kHour, kHour, 0, 77);
    CalendarEntryInfo b = a;
    a.objID = 20;
    a.colour = 0xFF;
    b.objID = 30;
    b.colour = 0xAA;
    s.AddEntry(a);
    s.AddEntry(b);
    s.Finish(30);
    ASSERT_EQ(s.Count(), 1);
    EXPECT_EQ(s.Meeting(0).objID, 30);
    EXPECT_EQ(s.Meeting(0).colour, 0xAAu);
}

TEST(MeetingSorterTest, DeletedOccurrenceAndExceptionApply) {
    uint32_t week = At(2026, 12, 6);
    auto s = Sorter(week, week + 7 * kDay);
    s.AddEntry(Event(At(2026, 12, 1, 9), kHour, 1, 5));  // daily 09:00
    CalendarEntryInfo gone = Event(At(2026, 12, 8, 9), kHour, 0, 5);
    gone.isExclusion = 1;
    CalendarEntryInfo moved = Event(At(2026, 12, 9, 9), kHour, 0, 5);
    moved.isException = 1;
    moved.colour = 0x123;
    s.AddEntry(gone);
    s.AddEntry(moved);
    s.Finish(-1);
    ASSERT_EQ(s.Count(), 6);
    for (int i = 0; i < s.Count(); i++) EXPECT_NE(s.Meeting(i).start, At(2026, 12, 8, 9));
    int replaced = 0;
    for (int i = 0; i < s.Count(); i++)
        if (s.Meeting(i).start == At(2026, 12, 9, 9)) replaced += s.Meeting(i).colour == 0x123;
    EXPECT_EQ(replaced, 1);
}

TEST(MeetingSorterTest, OverlapsAreMarked) {
    uint32_t day = At(2026, 12, 12);
    auto s = Sorter(day, day + kDay);
    s.AddEntry(Event(day + 9 * kHour, 2 * kHour, 0, 1));
    s.AddEntry(Event(day + 10 * kHour, 2 * kHour, 0, 2));
    s.AddEntry(Event(day + 11 * kHour + 1800, kHour, 0, 3));
    s.AddEntry(Event(day + 14 * kHour, kHour, 0, 4));
    s.Finish(-1);
    ASSERT_EQ(s.Count(), 4);
    std::vector<int> conflicts;
    for (int i = 0; i < 4; i++) conflicts.push_back(s.Meeting(i).conflict);
    EXPECT_EQ(conflicts, (std::vector<int>{1, 3, 3, 0}));
}

TEST(MeetingSorterTest, TasksAreListedUnderTodayOrTheirStart) {
    uint32_t now = At(2026, 12, 12, 12);
    uint32_t week = At(2026, 12, 6);
    auto task = [](uint32_t start, uint32_t duration, uint32_t id) {
        CalendarEntryInfo t = Event(start, duration, 0, id);
        t.toDo = 1;
        return t;
    };
    auto s = Sorter(week, week + 7 * kDay, now);
    s.AddEntry(task(now - kDay, 2 * kDay, 1));   // runs until tomorrow: today, not overdue
    s.AddEntry(task(now - 2 * kDay, kDay, 2));   // ended yesterday: overdue
    s.AddEntry(task(now - kDay, 0, 3));          // no duration: never overdue
    s.Finish(-1);
    ASSERT_EQ(s.Count(), 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(s.Meeting(i).day, At(2026, 12, 12)) << i;
        EXPECT_EQ(s.Meeting(i).overdue, s.Meeting(i).idLow == 2 ? 1 : 0) << s.Meeting(i).idLow;
    }
    // A task completed today is listed under day 0 in a today list, even outside the range.
    auto later = Sorter(week + 14 * kDay, week + 21 * kDay, now, 0x1004);
    CalendarEntryInfo done = task(now - kDay, kHour, 4);
    done.status = 1;
    done.completed = now - kHour;
    later.AddEntry(done);
    later.Finish(-1);
    ASSERT_EQ(later.Count(), 1);
    EXPECT_EQ(later.Meeting(0).day, 0u);
}

TEST(MeetingSorterTest, CalendarInfoFromItemFields) {
    MLItem m;
    MLItem::SetFieldLong(&m, 1001, int32_t(3600000000u));
    MLItem::SetFieldLong(&m, 1002, 3600);
    MLItem::SetFieldLong(&m, 1007, 300);
    MLItem::SetFieldLong(&m, 1003, 0xABC);
    m.ObjType = 4;
    CalendarEntryInfo e;
    GetCalendarInfo(&m, &e);
    EXPECT_EQ(e.start, 3600000000u);
    EXPECT_EQ(e.duration, 3600u);
    EXPECT_EQ(e.repeatType, 44);  // the low byte
    EXPECT_EQ(e.colour, 0xABCu);
    EXPECT_EQ(e.foreign, 0);
    // Without 1001, 1011 and 1002 a message is foreign and starts at its date.
    MLItem msg;
    msg.ObjType = 4;
    msg.typeBlock[2] = 0xC0;
    msg.typeBlock[5] = 0x01;
    GetCalendarInfo(&msg, &e);
    EXPECT_EQ(e.foreign, 1);
    EXPECT_EQ(e.start, 0xC0000001u);
    msg.ObjType = 6;
    GetCalendarInfo(&msg, &e);
    EXPECT_EQ(e.start, 0u);
}

}  // namespace
