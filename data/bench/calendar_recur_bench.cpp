// Occurrence walks of repeating entries over 1995-2038, and a 42-day month view of 1,000 repeating
// entries of every kind (sorted, week-run pieces, day spans). data/bench/rrule_bench.py expands the
// same rules with python3-dateutil for comparison.
#include <benchmark/benchmark.h>

#include <vector>

#include "data/calendar.h"
#include "data/calendar_layout.h"
#include "data/calendar_recur.h"
#include "zp/zp_date.h"

namespace {

constexpr uint32_t kDay = 86400;

uint32_t At(int y, int mo, int d, int h = 0, int mi = 0) {
    ZPDateTimeRec r{int16_t(y), int16_t(mo), int16_t(d), int16_t(h), int16_t(mi), 0, 0};
    ZPSeconds s = 0;
    (void)ZPDateToSeconds(&r, &s);
    return uint32_t(s);
}

// Entry i of the month-view set; rrule_bench.py builds the same rules.
CalendarEntryInfo Entry(uint32_t i) {
    CalendarEntryInfo e;
    e.repeatType = uint8_t(1 + i % 16);
    e.start = At(2025, 1, 1) + (i * 7919 % 700) * kDay + (i * 37 % 96) * 900;
    e.duration = 3600;
    e.interval = int32_t(1 + i % 3);
    if (e.repeatType == kRepeatMinutely) e.interval = int32_t(90 + i % 60);
    if (e.repeatType == kRepeatHourly) e.interval = int32_t(2 + i % 3);
    if (e.repeatType == kRepeatCustomDaily) e.repeatOption = int32_t(i % 3);
    if (e.repeatType == kRepeatCustomWeekly)
        e.repeatOption = int32_t((i * 13 % 127 + 1) | (1u << (ZPDayOfWeek(ZPSeconds(e.start)) - 1)));
    if (e.repeatType == kRepeatCustomMonthly || e.repeatType == kRepeatCustomYearly)
        e.repeatOption = int32_t(i % 2);
    // Weekday and weekend series start on a day of their own.
    int wd = ZPDayOfWeek(ZPSeconds(e.start));
    bool weekdays = e.repeatType == kRepeatWeekdays || (e.repeatType == kRepeatCustomDaily && e.repeatOption == 1);
    bool weekends = e.repeatType == kRepeatWeekends || (e.repeatType == kRepeatCustomDaily && e.repeatOption == 2);
    if (weekdays && (wd == 1 || wd == 7)) e.start += (wd == 1 ? 1 : 2) * kDay;
    if (weekends && wd != 1 && wd != 7) e.start += uint32_t(7 - wd) * kDay;
    e.objID = 10;
    e.index = int16_t(i);
    e.idLow = i + 1;
    return e;
}

// Every occurrence from 1995 to the end of 2038 of one series (arg: repeat type).
void BM_WalkOccurrences(benchmark::State& state) {
    CalendarEntryInfo e;
    e.start = At(1995, 1, 2, 9);
    e.duration = 1800;
    e.repeatType = uint8_t(state.range(0));
    e.interval = 1;
    if (e.repeatType == kRepeatCustomWeekly) e.repeatOption = 0x2A;  // Monday, Wednesday, Friday
    uint32_t from = At(1995, 1, 1), to = At(2039, 1, 1);
    int64_t total = 0;
    for (auto _ : state) {
        int32_t n = ForEachOccurrence(e, 0, 0, from, to, e.start, e.duration, 1 << 30, [](uint32_t s, uint32_t) {
            benchmark::DoNotOptimize(s);
            return true;
        });
        total += n;
    }
    state.SetItemsProcessed(total);
    state.counters["occurrences"] = double(total) / double(state.iterations());
}
BENCHMARK(BM_WalkOccurrences)
    ->Arg(kRepeatDaily)
    ->Arg(kRepeatWeekly)
    ->Arg(kRepeatMonthly)
    ->Arg(kRepeatWeekdays)
    ->Arg(kRepeatMonthSameWeekday)
    ->Arg(kRepeatCustomWeekly)
    ->Arg(kRepeatHourly)
    ->Unit(benchmark::kMillisecond);

void BM_MonthViewOf1000RepeatingEntries(benchmark::State& state) {
    uint32_t from = 0, to = 0;
    (void)ComputeViewRange(At(2026, 12, 15), 158, 2, &from, &to);
    std::vector<CalendarEntryInfo> entries;
    for (uint32_t i = 0; i < 1000; i++) entries.push_back(Entry(i));
    size_t meetings = 0;
    for (auto _ : state) {
        CMeetingSorter s(from, to, At(2026, 12, 15, 12), 2, 0x7F, 0, 0, 21, 1, 2);
        s.pieceLength = CMeetingSorter::WeekRunPieceLength;
        for (auto& e : entries) s.AddEntry(e);
        s.Finish(10);
        LayoutRows(&s);
        meetings = size_t(s.Count());
        benchmark::DoNotOptimize(s.meetings.data());
    }
    state.counters["meetings"] = double(meetings);
}
BENCHMARK(BM_MonthViewOf1000RepeatingEntries)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
