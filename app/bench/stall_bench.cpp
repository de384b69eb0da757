// Task switches per second with the stall detector off and sampling the kernel thread: each
// sample is a signal the kernel thread handles, so its cost shows in the switch rate.
#include <benchmark/benchmark.h>

#include "app/stall_detector.h"
#include "zp/zp_format.h"
#include "zp/zp_task.h"
#include "zr_kernel.h"

#include <functional>

namespace {

benchmark::State* gState;
bool gDone;

void Quiet(const char*) {}

void BM_TaskSwitches(benchmark::State& state) {
    int interval = int(state.range(0));
    // Threshold far above the run, so no report is written; interval 0 keeps the detector off.
    SetStallSettings(interval ? 1000000 : -1, interval ? interval : 50);
    SetStallReportOutput(Quiet);
    gState = &state;
    gDone = false;
    static std::function<void()> ping = [] {
        for (auto _ : *gState) ZPTaskYield();  // to the other task and back
        gDone = true;
    };
    static std::function<void()> pong = [] {
        while (!gDone) ZPTaskYield();
    };
    zrtest::RunKernel([] {
        StartStallDetector();
        zrtest::Spawn(&ping);
        zrtest::Spawn(&pong);
    });
    StopStallDetector();
    state.counters["switches_per_s"] = benchmark::Counter(double(state.iterations()) * 2, benchmark::Counter::kIsRate);
}
// 0: detector off; 50 ms: the default interval; 1 ms: a hundred times the sampling.
BENCHMARK(BM_TaskSwitches)->Arg(0)->Arg(50)->Arg(1)->MinTime(2.0)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
