// ZPSNPrintf against the C library's snprintf for a typical log line.
#include "zp/zp_format.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

// The conversions must match, in order and type, the arguments Run passes: `%zu` takes the size_t
// and `%ld` the long.
const char* kFormat = "[%s] %s-%d: Connection from %s:%u accepted, user \"%s\", %zu bytes in %ld ms\n";

template <typename F> void Run(benchmark::State& state, F f) {
    char buf[512];
    const char* date = "12/12/2026 03:41:22";
    const char* module = "ICHTTP";
    int task = 1432;
    const char* ip = "127.0.0.1";
    unsigned port = 51234;
    const char* user = "alice@example.org";
    size_t bytes = 1843211;
    long ms = 87;
    for (auto _ : state) {
        int n = f(buf, sizeof buf, kFormat, date, module, task, ip, port, user, bytes, ms);
        benchmark::DoNotOptimize(n);
        // Counts the buffer as used, so the compiler cannot drop the writes into it.
        benchmark::DoNotOptimize(buf);
        // Changing two numbers makes each line differ from the last: task goes 1432, 1433, and
        // bytes grows by 7.
        task++;
        bytes += 7;
    }
}

void BM_ZPSNPrintf_LogLine(benchmark::State& state) {
    // The lambda has its own type, so Run is instantiated for this formatter and calls it
    // directly.
    Run(state, [](char* b, size_t n, const char* f, auto... a) { return ZPSNPrintf(b, n, f, a...); });
}
BENCHMARK(BM_ZPSNPrintf_LogLine);

void BM_snprintf_LogLine(benchmark::State& state) {
    Run(state, [](char* b, size_t n, const char* f, auto... a) { return snprintf(b, n, f, a...); });
}
BENCHMARK(BM_snprintf_LogLine);

// Integers only: where the formatter does its own digits.
void BM_ZPSNPrintf_Numbers(benchmark::State& state) {
    char buf[128];
    uint64_t v = 1234567890123ull;
    for (auto _ : state) {
        // `%llu` needs the cast because uint64_t may be unsigned long. The narrower casts keep the
        // low 32 bits: at the start they print 71fb04cb and 1912276171.
        int n =
            ZPSNPrintf(buf, sizeof buf, "%llu %08x %d %5u", (unsigned long long)v, unsigned(v), int(v), 42u);
        benchmark::DoNotOptimize(n);
        v += 977;
    }
}
BENCHMARK(BM_ZPSNPrintf_Numbers);

void BM_snprintf_Numbers(benchmark::State& state) {
    char buf[128];
    uint64_t v = 1234567890123ull;
    for (auto _ : state) {
        // Arguments, start value and step must stay equal to those of BM_ZPSNPrintf_Numbers for
        // the two times to compare.
        int n =
            snprintf(buf, sizeof buf, "%llu %08x %d %5u", (unsigned long long)v, unsigned(v), int(v), 42u);
        benchmark::DoNotOptimize(n);
        v += 977;
    }
}
BENCHMARK(BM_snprintf_Numbers);

} // namespace

BENCHMARK_MAIN();
