// ZPConvertTime against glibc's localtime_r/mktime with TZ set, over times spread across
// 1995-2037 so that the lookups do not all hit one transition.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "zp/zp_tz.h"

namespace {

std::vector<ZPSeconds> Times() {
    std::vector<ZPSeconds> v;
    ZPSeconds start = ZPUnixToSeconds(788918400);  // 1995-01-01
    for (int i = 0; i < 4096; i++) v.push_back(start + int64_t(i) * 331723 + (i * 7919) % 86400);
    return v;
}

void Setup() {
    static bool done = false;
    if (done) return;
    done = true;
    setenv("TZ", "America/New_York", 1);
    tzset();
    ZPTZLoad();
}

void BM_ZPConvertTime_UTCToZone(benchmark::State& state) {
    Setup();
    ZPTZId ny = ZPTZFindByName("America/New_York");
    auto times = Times();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ZPConvertTime(times[i++ & 4095], kZPTZUTC, ny));
    }
}
BENCHMARK(BM_ZPConvertTime_UTCToZone);

void BM_ZPConvertTime_ZoneToZone(benchmark::State& state) {
    Setup();
    ZPTZId ny = ZPTZFindByName("America/New_York");
    ZPTZId berlin = ZPTZFindByName("Europe/Berlin");
    auto times = Times();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ZPConvertTime(times[i++ & 4095], ny, berlin));
    }
}
BENCHMARK(BM_ZPConvertTime_ZoneToZone);

void BM_glibc_localtime_r(benchmark::State& state) {
    Setup();
    auto times = Times();
    size_t i = 0;
    tm out;
    for (auto _ : state) {
        time_t t = time_t(ZPSecondsToUnix(times[i++ & 4095]));
        benchmark::DoNotOptimize(localtime_r(&t, &out));
    }
}
BENCHMARK(BM_glibc_localtime_r);

void BM_glibc_mktime(benchmark::State& state) {
    Setup();
    auto times = Times();
    size_t i = 0;
    for (auto _ : state) {
        time_t t = time_t(ZPSecondsToUnix(times[i++ & 4095]));
        tm parts;
        gmtime_r(&t, &parts);
        parts.tm_isdst = -1;
        benchmark::DoNotOptimize(mktime(&parts));
    }
}
BENCHMARK(BM_glibc_mktime);

// Loading and parsing the zone data, and computing the transitions of every zone.
void BM_ZPTZLoad(benchmark::State& state) {
    Setup();
    for (auto _ : state) {
        ZPTZDispose();
        ZPTZLoad();
    }
}
BENCHMARK(BM_ZPTZLoad)->Unit(benchmark::kMicrosecond);

void BM_ZPTZLoadAndComputeAll(benchmark::State& state) {
    Setup();
    for (auto _ : state) {
        ZPTZDispose();
        for (ZPTZId id : ZPTZListIds()) benchmark::DoNotOptimize(ZPTZTransitions(id));
    }
}
BENCHMARK(BM_ZPTZLoadAndComputeAll)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
