// Calendar items written as VCALENDAR text: single items per second (an event of a Berlin zone with
// a weekly rule, participants and a stored calendar), and a month of 500 events written one after
// the other as a calendar client's report would fetch them. mime/bench/vcal_bench.py serialises the
// same 500 events with python3-icalendar for comparison.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "mime/vcal.h"
#include "zp/zp_date.h"
#include "zp/zp_tz.h"


namespace {

uint32_t At(int y, int mo, int d, int hh, int mi) {
    ZPDateTimeRec r{};
    r.year = int16_t(y), r.month = int16_t(mo), r.day = int16_t(d), r.hour = int16_t(hh), r.minute = int16_t(mi);
    ZPSeconds s = 0;
    return ZPDateToSeconds(&r, &s) ? uint32_t(s) : 0;
}

// Event i of the month: the same names, times and rules as vcal_bench.py gives it.
MLItem MakeEvent(int i, uint32_t zone) {
    MLItem m;
    m.FormID = 161;
    MLItem::SetMessageID64(&m, uint32_t(0x1000 + i), 0x1);
    MLItem::SetThreadID64(&m, uint32_t(0x2000 + i), 0x3);
    MLItem::SetFieldLong(&m, 40, 0x5000 + i);
    const std::string name = "Meeting " + std::to_string(i) + " about planning; budget, review";
    std::string p(1, char(name.size()));
    p += name;
    (void)MLItem::SetFieldData(&m, 9, 0, p.data(), p.size());
    MLItem::SetFieldLong(&m, 1001, int32_t(At(2027, 3, 1 + i % 28, 8 + i % 10, (i % 4) * 15)));
    MLItem::SetFieldLong(&m, 1002, 1800 * (1 + i % 4));
    MLItem::SetFieldLong(&m, 8030, int32_t(zone));
    if (i % 5 == 0) {
        MLItem::SetFieldLong(&m, 1007, 12);
        MLItem::SetFieldLong(&m, 1158, 1);
        MLItem::SetFieldLong(&m, 1159, 0x2A);
    }
    return m;
}

struct Month {
    std::vector<MLItem> events;
    uint32_t zone = 0;
    Month() {
        zone = ZPTZFindByName("Europe/Berlin");
        SetInetMsgServerZone(zone);
        for (int i = 0; i < 500; i++) events.push_back(MakeEvent(i, zone));
    }
};

Month& TheMonth() {
    static Month m;
    return m;
}

void BM_VCalendarItem(benchmark::State& state) {
    Month& month = TheMonth();
    VCalItemContext ctx;
    ctx.domain = "example.com";
    ctx.itemDate = At(2027, 3, 1, 12, 0);
    size_t bytes = 0, i = 0;
    for (auto _ : state) {
        ZPHandle h = ZPNewHandle(0);
        const MLItem& m = month.events[i++ % month.events.size()];
        if (!CalendarObjToVCalendar(h, &m, nullptr, nullptr, nullptr, 0, 0, nullptr, ctx)) state.SkipWithError("write");
        bytes += ZPGetHandleSize64(h);
        ZPDisposeHandle(h);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_VCalendarItem);

void BM_MonthOf500Events(benchmark::State& state) {
    Month& month = TheMonth();
    VCalItemContext ctx;
    ctx.domain = "example.com";
    ctx.itemDate = At(2027, 3, 1, 12, 0);
    for (auto _ : state) {
        ZPHandle h = ZPNewHandle(0);
        for (const MLItem& m : month.events)
            if (!CalendarObjToVCalendar(h, &m, nullptr, nullptr, nullptr, 0, 0, nullptr, ctx)) state.SkipWithError("write");
        benchmark::DoNotOptimize(ZPGetHandleSize64(h));
        ZPDisposeHandle(h);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 500);
}
BENCHMARK(BM_MonthOf500Events)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
