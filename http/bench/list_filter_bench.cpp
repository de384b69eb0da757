// Nanoseconds per item of two list filters over 100,000 listed items, as a listing's view asks
// them (ViewFilter::ShowsItem through the filter's callback), and the reading of each filter's
// texts. The items are messages like a large mailbox's rows: a name, a subject, a date, a status
// word, an author, a thread id and a number field.
//   pattern: "7_[of thread 3$]" (a pattern on the name);
//   compound: "(0_(4) * 2_>=(2026-01-01)) | 1100_>(500) * 8_~[hello]" with the ids "5;7;Me" and the
//             prefix "|_" (dates, numbers, a stored field by its schema kind, a pattern ignoring
//             case, and the author set).
// The figure is the time of one pass over the items divided by their number (the "ns/item" counter).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "data/view_filter.h"
#include "http/pages/list_filters.h"
#include "zp/zp_date.h"

namespace {

constexpr int kItems = 100000;

class BenchContext : public HTTPFilterContext {
  public:
    bool CalendarOpen() override { return false; }
    int16_t ColumnKind(int32_t field) override { return field == 1100 ? 8 : -1; }
    int32_t UserCID() override { return 7; }
    bool PeopleCIDs(std::vector<int32_t>* out) override { return false; }
    uint32_t LocalServerID() override { return 10; }
};

const std::vector<MLItem>& Items() {
    static std::vector<MLItem> items = [] {
        std::vector<MLItem> v(kItems);
        ZPDateTimeRec r{2025, 6, 1, 0, 0, 0, 0};
        ZPSeconds base = 0;
        (void)ZPDateToSeconds(&r, &base);
        for (int i = 0; i < kItems; i++) {
            MLItem& m = v[size_t(i)];
            m.Index = i;
            m.ObjType = i % 10 == 0 ? 22 : 4;
            m.typeBlock[0] = m.ObjType;
            const uint32_t date = uint32_t(base) + uint32_t(i) * 600;
            for (int b = 0; b < 4; b++) m.typeBlock[2 + b] = uint8_t(date >> (24 - 8 * b));
            MLItem::SetStatus(&m, uint16_t(i % 3 == 0 ? 0x80 : 0));
            char name[80];
            snprintf(name, sizeof name, "Bench message %d of thread %d", i + 1, i / 10 + 1);
            m.name[0] = uint8_t(strlen(name));
            memcpy(m.name + 1, name, m.name[0]);
            std::string subject = i % 4 == 0 ? "Re: Hello there" : "Weekly report";
            subject.insert(subject.begin(), char(subject.size()));
            MLItem::PutFieldRecord(&m, 9, subject.data(), subject.size(), 0);
            MLItem::SetFieldLong(&m, 8098, 5 + i % 6);
            MLItem::SetFieldLong(&m, 1100, i % 1000);
            MLItem::SetThreadID64(&m, uint32_t(i / 10 + 1), 10);
        }
        return v;
    }();
    return items;
}

// Passes over the items through the view for the benchmark's iterations; ns/item the time of a
// pass divided by the items.
void Passes(benchmark::State& state, const ViewFilter& view) {
    const std::vector<MLItem>& items = Items();
    int64_t shown = 0;
    for (auto _ : state) {
        for (const MLItem& m : items) shown += view.ShowsItem(&m);
        benchmark::DoNotOptimize(shown);
    }
    state.counters["ns/item"] =
        benchmark::Counter(double(kItems), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["shown"] = double(shown) / double(state.iterations());
    state.SetItemsProcessed(state.iterations() * kItems);
}

void Filter(benchmark::State& state, const char* expression, const char* ids) {
    BenchContext context;
    std::unique_ptr<MLItemFilter> f;
    if (!BuildItemFilter(context, &f, expression, ids) || !f) {
        state.SkipWithError("the filter was refused");
        return;
    }
    ViewFilter view;
    void* data = f.release();
    view.SetCustomFilter(ItemFilterCallback, &data);
    Passes(state, view);
}

void BM_PatternFilter(benchmark::State& state) { Filter(state, "7_[of thread 3$]", nullptr); }
void BM_CompoundFilter(benchmark::State& state) {
    Filter(state, "|_(0_(4) * 2_>=(2026-01-01)) | 1100_>(500) * 8_~[hello]", "5;7;Me");
}
// The view alone (no item filter), for what the filters add to it.
void BM_NoFilter(benchmark::State& state) {
    ViewFilter view;
    Passes(state, view);
}

void BM_ReadCompound(benchmark::State& state) {
    BenchContext context;
    for (auto _ : state) {
        std::unique_ptr<MLItemFilter> f;
        benchmark::DoNotOptimize(BuildItemFilter(context, &f, "|_(0_(4) * 2_>=(2026-01-01)) | 1100_>(500) * 8_~[hello]",
                                                 "5;7;Me"));
    }
}

}  // namespace

BENCHMARK(BM_NoFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatternFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompoundFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCompound)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
