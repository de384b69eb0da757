// Lookups in the temporary block list with 10,000 entries (sorted part plus a short tail), and
// the strike table's registration.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "tcpconn/net_defence.h"

namespace {

uint32_t gNow = 3800000000u;

ZPIPAddr V4(uint32_t v) {
    ZPIPAddr a;
    return IPAddrFromV4(a, v);
}

void Fill(int n) {
    SetNetDefenceClock([] { return gNow; });
    FlushStrikeTables();
    for (int i = 0; i < n; i++) AddTempBlock(V4(0x0A000000u + uint32_t(i) * 7919u), 1, 3600);
}

void BM_IsTempBlockedHit(benchmark::State& state) {
    Fill(int(state.range(0)));
    std::vector<ZPIPAddr> probes;
    for (int i = 0; i < 1024; i++) probes.push_back(V4(0x0A000000u + uint32_t((i * 37) % state.range(0)) * 7919u));
    size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(IsTempBlocked(probes[k++ & 1023], 0, false, -1));
    }
    TempBlockInfo info{};
    GetTempBlockTableInfo(&info);
    state.counters["entries"] = info.count;
    state.counters["sorted"] = info.sorted;
    FlushStrikeTables();
}
BENCHMARK(BM_IsTempBlockedHit)->Arg(10000);

void BM_IsTempBlockedMiss(benchmark::State& state) {
    Fill(int(state.range(0)));
    std::vector<ZPIPAddr> probes;
    for (int i = 0; i < 1024; i++) probes.push_back(V4(0xC0000200u + uint32_t(i)));
    size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(IsTempBlocked(probes[k++ & 1023], 0, true, -1));
    }
    FlushStrikeTables();
}
BENCHMARK(BM_IsTempBlockedMiss)->Arg(10000);

// After CompactTempBlocks the whole list is sorted: binary search only.
void BM_IsTempBlockedCompacted(benchmark::State& state) {
    Fill(int(state.range(0)));
    CompactTempBlocks();
    std::vector<ZPIPAddr> probes;
    for (int i = 0; i < 1024; i++) probes.push_back(V4(0xC0000200u + uint32_t(i)));
    size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(IsTempBlocked(probes[k++ & 1023], 0, true, -1));
    }
    FlushStrikeTables();
}
BENCHMARK(BM_IsTempBlockedCompacted)->Arg(10000);

void BM_RegisterStrike(benchmark::State& state) {
    SetNetDefenceClock([] { return gNow; });
    FlushStrikeTables();
    uint32_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(RegisterStrike(V4(0xC6336400u + (i++ % 64))));
        if ((i & 0xFFF) == 0) gNow += 61;
    }
    FlushStrikeTables();
}
BENCHMARK(BM_RegisterStrike);

}  // namespace

BENCHMARK_MAIN();
