// Day-view columns, month-view day spans, the week-run pieces of the month view and the orders
// both lay-outs sort by.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "data/calendar.h"
#include "data/calendar_layout.h"
#include "zp/zp_date.h"

namespace {

constexpr uint32_t kMin = 60, kHour = 3600, kDay = 86400;

uint32_t At(int y, int mo, int d, int h = 0, int mi = 0) {
    ZPDateTimeRec r{int16_t(y), int16_t(mo), int16_t(d), int16_t(h), int16_t(mi), 0, 0};
    ZPSeconds s = 0;
    EXPECT_TRUE(ZPDateToSeconds(&r, &s));
    return uint32_t(s);
}

CalendarEntryInfo Event(uint32_t start, uint32_t duration, uint32_t id) {
    CalendarEntryInfo e;
    e.start = start;
    e.duration = duration;
    e.idLow = id;
    e.objID = 10;
    e.index = int16_t(id);
    return e;
}

struct Span {
    uint32_t start, duration;
};

// A day sorter (Tuesday 1 December 2026) holding the given meetings, ids in order from 1.
CMeetingSorter DayOf(const std::vector<Span>& spans, uint32_t flags = 0x7F) {
    uint32_t day = At(2026, 12, 1);
    CMeetingSorter s(day, day + kDay, day, 1, flags, 0, 0, 21, 1, 2);
    uint32_t id = 1;
    for (const Span& m : spans) s.AddEntry(Event(m.start, m.duration, id++));
    s.Finish(-1);
    return s;
}

TEST(CalendarLayoutTest, DayColumnsTable) {
    uint32_t d = At(2026, 12, 1);
    auto h = [d](int hour, int minute = 0) { return d + uint32_t(hour) * kHour + uint32_t(minute) * kMin; };
    struct Case {
        const char* what;
        std::vector<Span> meetings;
        int32_t columns;
        std::vector<std::pair<int32_t, int32_t>> placed;  // (column start, span), by id
    } cases[] = {
        {"back to back", {{h(9), kHour}, {h(10), kHour}}, 1, {{0, 1}, {0, 1}}},
        {"one long, two short beside it",
         {{h(9), 2 * kHour}, {h(9, 30), 30 * kMin}, {h(10, 30), 30 * kMin}},
         2,
         {{0, 1}, {1, 1}, {1, 1}}},
        {"two columns then three: six",
         {{h(9), kHour}, {h(9), kHour}, {h(11), kHour}, {h(11), kHour}, {h(11), kHour}},
         6,
         {{0, 3}, {3, 3}, {0, 2}, {2, 2}, {4, 2}}},
        {"a short one beside a column left free",
         {{h(9), 3 * kHour}, {h(9), kHour}, {h(10), kHour}},
         2,
         {{0, 1}, {1, 1}, {1, 1}}},
        {"nothing", {}, 1, {}},
    };
    for (const Case& c : cases) {
        CMeetingSorter s = DayOf(c.meetings);
        int32_t columns = -1;
        ASSERT_EQ(LayoutColumns(&s, &columns), 1) << c.what;
        EXPECT_EQ(columns, c.columns) << c.what;
        ASSERT_EQ(size_t(s.Count()), c.placed.size()) << c.what;
        for (int i = 0; i < s.Count(); i++) {
            const tMeeting& m = s.Meeting(i);
            ASSERT_GE(m.idLow, 1u);
            auto want = c.placed[m.idLow - 1];
            EXPECT_EQ(m.columnStart, want.first) << c.what << " meeting " << m.idLow;
            EXPECT_EQ(m.columnSpan, want.second) << c.what << " meeting " << m.idLow;
        }
    }
}

TEST(CalendarLayoutTest, AllDayEventsLeftOutWithTheFlag) {
    uint32_t d = At(2026, 12, 1);
    std::vector<Span> spans = {{d, kDay}, {d + 9 * kHour, kHour}, {d + 9 * kHour + 30 * kMin, kHour}};
    struct Case {
        uint32_t flags;
        int32_t columns;
        std::pair<int32_t, int32_t> allDay, first, second;
    } cases[] = {
        {0x207F, 2, {0, 2}, {0, 1}, {1, 1}},  // not placed: spans the page
        {0x007F, 3, {0, 1}, {1, 1}, {2, 1}},  // placed like any other meeting
    };
    for (auto& c : cases) {
        CMeetingSorter s = DayOf(spans, c.flags);
        int32_t columns = 0;
        ASSERT_EQ(LayoutColumns(&s, &columns), 1);
        EXPECT_EQ(columns, c.columns) << std::hex << c.flags;
        ASSERT_EQ(s.Count(), 3);
        for (int i = 0; i < 3; i++) {
            const tMeeting& m = s.Meeting(i);
            auto want = m.idLow == 1 ? c.allDay : m.idLow == 2 ? c.first : c.second;
            EXPECT_EQ(std::make_pair(m.columnStart, m.columnSpan), want) << std::hex << c.flags << " " << m.idLow;
        }
    }
}

TEST(CalendarLayoutTest, ColumnCountStaysBoundedForManyGroupSizes) {
    // Group sizes whose common multiple (about 1.35e12) would not fit in 32 bits.
    uint32_t d = At(2026, 12, 1);
    std::vector<Span> spans;
    const int sizes[] = {23, 29, 31, 37, 41, 43};
    for (int g = 0; g < 6; g++)
        for (int k = 0; k < sizes[g]; k++) spans.push_back({d + uint32_t(2 * g + 1) * kHour, kHour});
    CMeetingSorter s = DayOf(spans);
    int32_t columns = 0;
    ASSERT_EQ(LayoutColumns(&s, &columns), 1);
    EXPECT_GE(columns, 43);
    EXPECT_LE(columns, kMaxLayoutColumns);
    for (int i = 0; i < s.Count(); i++) {
        const tMeeting& a = s.Meeting(i);
        ASSERT_GE(a.columnStart, 0);
        ASSERT_GE(a.columnSpan, 1);
        ASSERT_LE(int64_t(a.columnStart) + a.columnSpan, columns);
        for (int j = i + 1; j < s.Count(); j++) {
            const tMeeting& b = s.Meeting(j);
            if (a.start != b.start) continue;  // only meetings of one group overlap
            bool apart = a.columnStart + a.columnSpan <= b.columnStart || b.columnStart + b.columnSpan <= a.columnStart;
            ASSERT_TRUE(apart) << i << " " << j;
        }
    }
}

TEST(CalendarLayoutTest, MonthRowsCountDays) {
    // A 42-day month view from Sunday 29 November 2026, with week-run pieces.
    uint32_t from = 0, to = 0;
    ASSERT_TRUE(ComputeViewRange(At(2026, 12, 12), 158, 1, &from, &to));
    CMeetingSorter s(from, to, At(2026, 12, 1), 1, 0x7F, 0, 0, 21, 1, 2);
    s.pieceLength = CMeetingSorter::WeekRunPieceLength;
    s.AddEntry(Event(At(2026, 11, 30, 22), 3 * kHour, 1));  // Monday 22:00, three hours
    s.AddEntry(Event(At(2026, 12, 2, 10), 4 * kDay, 2));    // Wednesday 10:00 to Sunday 10:00: Wed-Fri, Sat, Sun
    s.AddEntry(Event(At(2026, 12, 9, 9), kHour, 3));
    CalendarEntryInfo task = Event(At(2026, 11, 30, 9), 2 * kDay, 4);  // open, listed under today
    task.toDo = 1;
    s.AddEntry(task);
    s.Finish(-1);
    ASSERT_EQ(LayoutRows(&s), 1);
    std::vector<std::pair<uint32_t, int32_t>> got;  // (id, span) in order
    for (int i = 0; i < s.Count(); i++) got.push_back({s.Meeting(i).idLow, s.Meeting(i).columnSpan});
    std::vector<std::pair<uint32_t, int32_t>> want = {{1, 2}, {4, 1}, {2, 3}, {2, 1}, {2, 1}, {3, 1}};
    EXPECT_EQ(got, want);
}

TEST(CalendarLayoutTest, WeekRunPieceLengthTable) {
    uint32_t wed = At(2026, 12, 2, 10), sat = At(2026, 12, 5, 10), sun = At(2026, 12, 6, 10);
    struct Case {
        const char* what;
        uint32_t start, remaining;
        int firstWeekday;
        int32_t mode;
        int firstWorkday;
        uint32_t want;
    } cases[] = {
        {"ends the same day", wed, kHour, 1, 1, 2, kHour},
        {"to the weekend", wed, 10 * kDay, 1, 1, 2, At(2026, 12, 5) - wed},
        {"never more than left", wed, kDay, 1, 1, 2, kDay},
        {"on Saturday: the day", sat, 10 * kDay, 1, 1, 2, At(2026, 12, 6) - sat},
        {"on Sunday: the day", sun, 10 * kDay, 1, 1, 2, At(2026, 12, 7) - sun},
        {"weeks from Wednesday end first", wed, 10 * kDay, 5, 1, 2, At(2026, 12, 3) - wed},
        {"mode 0: the end of the week", wed, 10 * kDay, 1, 0, 2, At(2026, 12, 6) - wed},
        {"mode 0, Monday weeks", wed, 10 * kDay, 2, 0, 2, At(2026, 12, 7) - wed},
        {"workdays from Sunday: Friday and Saturday off", wed, 10 * kDay, 1, 1, 1, At(2026, 12, 4) - wed},
        {"another mode: the day", wed, 10 * kDay, 1, 7, 2, At(2026, 12, 3) - wed},
    };
    for (auto& c : cases)
        EXPECT_EQ(CMeetingSorter::WeekRunPieceLength(0, 0xFFFFFFFFu, c.firstWeekday, c.start, c.remaining, nullptr,
                                                     c.mode, c.firstWorkday),
                  c.want)
            << c.what;
}

TEST(CalendarLayoutTest, OrdersAreStrictAcrossTheWholeDateRange) {
    // Values further apart than 2^31: a wrapped difference would order them backwards.
    tMeeting lo, hi;
    lo.day = lo.start = lo.occurrenceStart = 100;
    hi.day = hi.start = hi.occurrenceStart = 0xF0000000u;
    EXPECT_LT(CMeetingSorter::CompareMeetings(lo, hi), 0);
    EXPECT_GT(CMeetingSorter::CompareMeetings(hi, lo), 0);
    EXPECT_LT(CompareByDay(lo, hi), 0);
    EXPECT_GT(CompareByDay(hi, lo), 0);
    EXPECT_EQ(CompareByDay(lo, lo), 0);

    std::mt19937 rng(7);
    std::vector<tMeeting> v(400);
    const uint32_t values[] = {0, 1, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    for (auto& m : v) {
        m.day = values[rng() % 7];
        m.start = values[rng() % 7];
        m.occurrenceStart = values[rng() % 7];
        m.idLow = values[rng() % 7];
        m.toDo = uint8_t(rng() % 2);
        m.priority = int16_t(rng() % 10);
    }
    for (auto cmp : {&CMeetingSorter::CompareMeetings, &CompareByDay}) {
        for (size_t i = 0; i < 60; i++)
            for (size_t j = 0; j < 60; j++) {
                int32_t ab = cmp(v[i], v[j]), ba = cmp(v[j], v[i]);
                ASSERT_EQ(ab < 0, ba > 0) << i << " " << j;
                for (size_t k = 0; k < 60 && ab < 0; k++)
                    if (cmp(v[j], v[k]) < 0) ASSERT_LT(cmp(v[i], v[k]), 0) << i << " " << j << " " << k;
            }
        std::vector<tMeeting> sorted = v;
        std::sort(sorted.begin(), sorted.end(), [cmp](const tMeeting& a, const tMeeting& b) { return cmp(a, b) < 0; });
        for (size_t i = 1; i < sorted.size(); i++) ASSERT_LE(cmp(sorted[i - 1], sorted[i]), 0) << i;
    }
}

}  // namespace
