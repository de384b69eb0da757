// AddFieldValue into lists of 100, 1,000 and 10,000 fields against a sorted std::vector, and the
// coding speed of field data blocks against memcpy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "inetcli/field_data.h"
#include "inetcli/field_value.h"

namespace {

std::vector<std::pair<int16_t, int32_t>> Keys(int n) {
    std::vector<std::pair<int16_t, int32_t>> keys;
    for (int i = 0; i < n; i++) keys.push_back({int16_t(1000 + i / 4), i % 4});
    std::mt19937 rng(42);
    std::shuffle(keys.begin(), keys.end(), rng);
    return keys;
}

void BM_AddFieldValue(benchmark::State& state) {
    auto keys = Keys(int(state.range(0)));
    for (auto _ : state) {
        FieldList list;
        InitFieldList(&list, 10);
        FieldValue v;
        memset(&v, 0, sizeof v);
        ClearFieldValue(&v);
        for (auto [id, index] : keys) {
            SetFieldValueLong(&v, index, id, index);
            AddFieldValue(&list, &v);
        }
        benchmark::DoNotOptimize(list.items);
        FreeFieldList(&list);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AddFieldValue)->Arg(100)->Arg(1000)->Arg(10000);

struct Plain {
    int16_t id;
    int32_t index;
    int32_t value;
    bool operator<(const Plain& o) const { return id != o.id ? id < o.id : index < o.index; }
};

void BM_SortedVector(benchmark::State& state) {
    auto keys = Keys(int(state.range(0)));
    for (auto _ : state) {
        std::vector<Plain> list;
        for (auto [id, index] : keys) {
            Plain p{id, index, index};
            auto it = std::lower_bound(list.begin(), list.end(), p);
            if (it != list.end() && !(p < *it)) *it = p;
            else list.insert(it, p);
        }
        benchmark::DoNotOptimize(list.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SortedVector)->Arg(100)->Arg(1000)->Arg(10000);

// 1 MB of records of 64-byte text values.
constexpr int kRecords = 16384;
constexpr int kValue = 64;

void BM_FieldDataBuild(benchmark::State& state) {
    std::vector<uint8_t> value(kValue, 'v');
    for (auto _ : state) {
        FieldDataBlock b;
        FieldDataBlockInit(&b);
        for (int i = 0; i < kRecords; i++) AddFieldDataRecord(&b, int16_t(1000 + (i & 1023)), 0, 100, kValue, value.data());
        benchmark::DoNotOptimize(b.data);
        FieldDataBlockDispose(&b);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kRecords * kValue);
}
BENCHMARK(BM_FieldDataBuild);

void BM_FieldDataRead(benchmark::State& state) {
    std::vector<uint8_t> value(kValue, 'v');
    FieldDataBlock b;
    FieldDataBlockInit(&b);
    for (int i = 0; i < kRecords; i++) AddFieldDataRecord(&b, int16_t(1000 + (i & 1023)), 0, 100, kValue, value.data());
    for (auto _ : state) {
        b.readPosition = 0;
        uint64_t sum = 0;
        uint32_t n;
        while (const uint8_t* v = ReadFieldDataRecord(&b, nullptr, nullptr, nullptr, &n)) sum += v[0] + n;
        benchmark::DoNotOptimize(sum);
    }
    FieldDataBlockDispose(&b);
    state.SetBytesProcessed(int64_t(state.iterations()) * kRecords * kValue);
}
BENCHMARK(BM_FieldDataRead);

void BM_Memcpy(benchmark::State& state) {
    std::vector<uint8_t> src(size_t(kRecords) * kValue, 'v'), dst(src.size());
    for (auto _ : state) {
        for (int i = 0; i < kRecords; i++) memcpy(dst.data() + size_t(i) * kValue, src.data() + size_t(i) * kValue, kValue);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kRecords * kValue);
}
BENCHMARK(BM_Memcpy);

}  // namespace

BENCHMARK_MAIN();
