// QuickSortCtx against std::sort with the same comparison, on 100,000 integers holding 2, 4 or
// all-distinct keys (a large folder sorted on a flag column, on a small enum, on a unique id).
// Each run reports the comparisons per sort as the counter "compares".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "zp/zp_sort.h"

namespace {

constexpr size_t kCount = 100000;

struct Counter {
    uint64_t calls = 0;
};

int Compare(const void* a, const void* b, void* context) {
    ++static_cast<Counter*>(context)->calls;
    int32_t x = *(const int32_t*)a, y = *(const int32_t*)b;
    return x < y ? -1 : x > y;
}

// keys 0 means every element distinct.
std::vector<int32_t> Input(int64_t keys) {
    std::mt19937 rng(20261212);
    std::vector<int32_t> v(kCount);
    for (size_t i = 0; i < kCount; ++i) v[i] = keys ? int32_t(rng() % uint32_t(keys)) : int32_t(i);
    if (!keys) std::shuffle(v.begin(), v.end(), rng);
    return v;
}

// Sorts a fresh copy of the input per iteration (the copy is not timed) and reports the
// comparisons of one sort.
template <class Sort>
void Measure(benchmark::State& state, Sort sort) {
    const auto input = Input(state.range(0));
    Counter counter;
    uint64_t sorts = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto v = input;
        state.ResumeTiming();
        sort(v, counter);
        benchmark::DoNotOptimize(v.data());
        ++sorts;
    }
    state.counters["compares"] = double(counter.calls) / double(sorts);
}

void BM_QuickSortCtx(benchmark::State& state) {
    Measure(state, [](std::vector<int32_t>& v, Counter& counter) {
        QuickSortCtx(v.data(), v.size(), sizeof(int32_t), Compare, &counter);
    });
}

void BM_StdSort(benchmark::State& state) {
    Measure(state, [](std::vector<int32_t>& v, Counter& counter) {
        std::sort(v.begin(), v.end(), [&](const int32_t& a, const int32_t& b) { return Compare(&a, &b, &counter) < 0; });
    });
}

// Argument: number of distinct keys, 0 for all distinct.
BENCHMARK(BM_QuickSortCtx)->Name("QuickSortCtx/100k")->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSort)->Name("std::sort/100k")->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
