// A month view of many generated repeating entries from two calendars that share meetings: every
// occurrence is listed once, cut into contiguous pieces, in the sorter's order.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "data/calendar.h"
#include "data/calendar_recur.h"
#include "zp/zp_date.h"

namespace {

constexpr uint32_t kMin = 60, kHour = 3600, kDay = 86400;

uint32_t At(int y, int mo, int d, int h = 0, int mi = 0) {
    ZPDateTimeRec r{int16_t(y), int16_t(mo), int16_t(d), int16_t(h), int16_t(mi), 0, 0};
    ZPSeconds s = 0;
    EXPECT_TRUE(ZPDateToSeconds(&r, &s));
    return uint32_t(s);
}

// Entries of every repeat kind, started during 2025 and 2026, some with an end.
std::vector<CalendarEntryInfo> Generate(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<CalendarEntryInfo> out;
    uint32_t from = At(2025, 1, 1);
    for (size_t i = 0; i < count; i++) {
        CalendarEntryInfo e;
        e.repeatType = uint8_t(rng() % 17);
        e.start = from + (rng() % (700 * kDay)) / (15 * kMin) * (15 * kMin);
        const uint32_t durations[] = {15 * kMin, kHour, 2 * kHour, 5 * kHour, 26 * kHour};
        e.duration = durations[rng() % 5];
        e.interval = int32_t(rng() % 3 + 1);
        // Below the 1,000 occurrences one entry may show in one view.
        if (e.repeatType == kRepeatMinutely) e.interval = int32_t(90 + rng() % 60);
        if (e.repeatType == kRepeatHourly) e.interval = int32_t(2 + rng() % 3);
        if (e.repeatType == kRepeatCustomDaily) e.repeatOption = int32_t(rng() % 3);
        if (e.repeatType == kRepeatCustomWeekly) {
            e.repeatOption = int32_t(rng() % 128);
            e.repeatOption |= 1 << (ZPDayOfWeek(ZPSeconds(e.start)) - 1);
        }
        if (e.repeatType == kRepeatCustomMonthly || e.repeatType == kRepeatCustomYearly)
            e.repeatOption = int32_t(rng() % 2);
        if (rng() % 4 == 0) e.repeatEnd = At(2026, 12, 1) + rng() % (31 * kDay);
        e.idHigh = 7;
        e.idLow = uint32_t(i + 1);
        e.index = int16_t(i);
        out.push_back(e);
    }
    return out;
}

TEST(MonthViewTest, ThousandEntriesAcrossTwoCalendarsListEveryOccurrenceOnce) {
    uint32_t from = 0, to = 0;
    ASSERT_TRUE(ComputeViewRange(At(2026, 12, 15), 158, 2, &from, &to));
    ASSERT_EQ(to - from, 42 * kDay);
    std::vector<CalendarEntryInfo> entries = Generate(1000, 41);
    CMeetingSorter s(from, to, At(2026, 12, 15, 12), 2, 0x7F, 0, 0, 21, 1, 2);
    // Calendar 10 holds entries 0-599, calendar 11 entries 400-999: 200 meetings are in both.
    for (size_t i = 0; i < 600; i++) {
        CalendarEntryInfo e = entries[i];
        e.objID = 10;
        s.AddEntry(e);
    }
    for (size_t i = 400; i < 1000; i++) {
        CalendarEntryInfo e = entries[i];
        e.objID = 11;
        s.AddEntry(e);
    }
    s.Finish(10);

    // The occurrences each entry must show, found by asking for the next occurrence again and again.
    std::set<std::pair<uint32_t, uint32_t>> want;  // (id, occurrence start)
    for (const CalendarEntryInfo& e : entries) {
        uint32_t t = from > e.duration ? from - e.duration : 0;
        if (e.repeatType == kRepeatNone || e.repeatType > 16) {
            if (e.start < to && uint64_t(e.start) + e.duration > from) want.insert({e.idLow, e.start});
            continue;
        }
        CalendarEntryInfo c = e;
        if (c.interval < 1) c.interval = 1;
        for (uint32_t o = NextOccurrenceAfter(c, t ? t - 1 : 0); o != kCalNoTime && o < to;
             o = NextOccurrenceAfter(c, o)) {
            uint32_t next = NextOccurrenceAfter(c, o);
            uint32_t length = next != kCalNoTime && next - o < e.duration ? next - o : e.duration;
            if (uint64_t(o) + length > from) want.insert({e.idLow, o});
        }
    }
    ASSERT_GT(want.size(), 5000u);

    std::map<std::pair<uint32_t, uint32_t>, std::vector<const tMeeting*>> got;
    for (int i = 0; i < s.Count(); i++) {
        const tMeeting& m = s.Meeting(i);
        got[{m.idLow, m.occurrenceStart}].push_back(&m);
        if (i > 0) ASSERT_LE(CMeetingSorter::CompareMeetings(s.Meeting(i - 1), m), 0) << i;
        if (m.idLow > 400 && m.idLow <= 600) ASSERT_EQ(m.objID, 10) << m.idLow;  // shared: the key's copy
        if (m.idLow > 600) ASSERT_EQ(m.objID, 11) << m.idLow;
        ASSERT_GE(m.start, from);
        ASSERT_LT(m.start, to);
    }
    std::set<std::pair<uint32_t, uint32_t>> listed;
    for (auto& [key, pieces] : got) listed.insert(key);
    std::vector<std::pair<uint32_t, uint32_t>> missing, extra;
    std::set_difference(want.begin(), want.end(), listed.begin(), listed.end(), std::back_inserter(missing));
    std::set_difference(listed.begin(), listed.end(), want.begin(), want.end(), std::back_inserter(extra));
    auto describe = [&](const std::vector<std::pair<uint32_t, uint32_t>>& v) {
        if (v.empty()) return std::string();
        const CalendarEntryInfo& e = entries[v[0].first - 1];
        return std::to_string(v.size()) + ", first id " + std::to_string(v[0].first) + " at " +
               std::to_string(v[0].second) + " (type " + std::to_string(e.repeatType) + ", start " +
               std::to_string(e.start) + ", duration " + std::to_string(e.duration) + ", interval " +
               std::to_string(e.interval) + ", option " + std::to_string(e.repeatOption) + ", end " +
               std::to_string(e.repeatEnd) + ")";
    };
    EXPECT_TRUE(missing.empty()) << "missing " << describe(missing);
    EXPECT_TRUE(extra.empty()) << "extra " << describe(extra);
    // Each occurrence once: its pieces follow each other without gaps or overlaps.
    for (auto& [key, pieces] : got) {
        std::vector<const tMeeting*> p = pieces;
        std::sort(p.begin(), p.end(), [](const tMeeting* a, const tMeeting* b) { return a->start < b->start; });
        ASSERT_EQ(p[0]->start, std::max(key.second, from)) << key.first;
        for (size_t i = 1; i < p.size(); i++) {
            ASSERT_EQ(p[i]->start, p[i - 1]->start + p[i - 1]->duration) << key.first;
            ASSERT_EQ(p[i]->continued, 1) << key.first;
        }
    }
}

}  // namespace
