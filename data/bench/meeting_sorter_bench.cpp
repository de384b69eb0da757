// The meeting sorter over a month of a calendar of 1,000 entries, a third of them repeating, beside
// a plain std::sort of the same expanded occurrences by start time: what expansion, day pieces,
// duplicate removal and conflict marking cost over sorting alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "data/calendar.h"
#include "zp/zp_date.h"

namespace {

uint32_t At(int y, int mo, int d) {
    ZPDateTimeRec r{int16_t(y), int16_t(mo), int16_t(d), 0, 0, 0, 0};
    ZPSeconds s = 0;
    (void)ZPDateToSeconds(&r, &s);
    return uint32_t(s);
}

std::vector<CalendarEntryInfo> MonthOfEntries(uint32_t monthStart) {
    std::mt19937 rng(7);
    std::vector<CalendarEntryInfo> v;
    for (uint32_t i = 0; i < 1000; i++) {
        CalendarEntryInfo e;
        e.objID = 10;
        e.index = int16_t(i);
        e.idLow = i + 1;
        e.duration = 1800 * (1 + rng() % 6);
        if (i % 3 == 0) {
            // Repeating series started in the months before: daily, weekly or every two weeks.
            static const uint8_t kinds[] = {1, 2, 7};
            e.repeatType = kinds[rng() % 3];
            e.start = monthStart - 86400 * (1 + rng() % 90) + 3600 * (7 + rng() % 12);
        } else {
            e.start = monthStart + 86400 * (rng() % 31) + 900 * (rng() % 60);
        }
        v.push_back(e);
    }
    return v;
}

void BM_MeetingSorterMonth(benchmark::State& state) {
    uint32_t start = At(2026, 12, 1), end = At(2027, 1, 1);
    auto entries = MonthOfEntries(start);
    size_t meetings = 0;
    for (auto _ : state) {
        CMeetingSorter s(start, end, start, 1, 127, 0, 0, 21, 1, 2);
        for (auto& e : entries) s.AddEntry(e);
        s.Finish(10);
        meetings = size_t(s.Count());
        benchmark::DoNotOptimize(s.meetings.data());
    }
    state.counters["meetings"] = double(meetings);
}
BENCHMARK(BM_MeetingSorterMonth)->Unit(benchmark::kMicrosecond);

void BM_StdSortOfTheSameOccurrences(benchmark::State& state) {
    uint32_t start = At(2026, 12, 1), end = At(2027, 1, 1);
    auto entries = MonthOfEntries(start);
    CMeetingSorter s(start, end, start, 1, 127, 0, 0, 21, 1, 2);
    for (auto& e : entries) s.AddEntry(e);
    std::vector<tMeeting> expanded = s.meetings;  // the pieces in the order they were added
    for (auto _ : state) {
        std::vector<tMeeting> v = expanded;
        std::sort(v.begin(), v.end(), [](const tMeeting& a, const tMeeting& b) { return a.start < b.start; });
        benchmark::DoNotOptimize(v.data());
    }
    state.counters["meetings"] = double(expanded.size());
}
BENCHMARK(BM_StdSortOfTheSameOccurrences)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
