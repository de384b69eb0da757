// Log lines per second into the console log file, at an enabled and at a disabled level.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "zp/zp_console.h"
#include "zp/zp_log.h"

#include "zr_temp_dir.h"

namespace {

std::unique_ptr<zrtest::TempDir> gDir;

void OpenLog() {
    if (gDir) return;
    gDir = std::make_unique<zrtest::TempDir>("zp_log_bench_");
    ZPSetProgramFolder(gDir->path().c_str());
    ZPConsoleSetOutput(0);
    ZPConsoleLogOpen(nullptr, false);
    LogSetDateFormat("");
}

void CloseLog() {
    ZPConsoleLogClose();
    gDir.reset();
}

// A typical line: the caller's level test, then level, prefix and text.
void BM_LogLineLevel0(benchmark::State& state) {
    if (state.thread_index() == 0) OpenLog();
    gLogModules[kLogHTTP].level = 0;
    int i = 0;
    for (auto _ : state) {
        if (gLogModules[kLogHTTP].level >= 0) {
            LogSetLevel(0);
            LogPrefix(gLogModules[kLogHTTP].name, 0);
            LogPrintf("request %d from %s: %s", i, "10.0.0.1", "GET /index.html HTTP/1.1");
        }
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineLevel0);
BENCHMARK(BM_LogLineLevel0)->Threads(8)->UseRealTime();

// The same line at a level the module does not show: one comparison.
void BM_LogLineDisabledLevel(benchmark::State& state) {
    gLogModules[kLogHTTP].level = 0;
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(gLogModules[kLogHTTP].level);
        if (gLogModules[kLogHTTP].level >= 5) {
            LogSetLevel(5);
            LogPrefix(gLogModules[kLogHTTP].name, 0);
            LogPrintf("request %d from %s: %s", i, "10.0.0.1", "GET /index.html HTTP/1.1");
        }
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineDisabledLevel);

// The one-call module functions test the level inside.
void BM_ModuleFunctionDisabledLevel(benchmark::State& state) {
    gLogModules[kLogIMRFCe].level = 0;
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(LogIMRFCe(5, "header %d", i++));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ModuleFunctionDisabledLevel);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    OpenLog();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CloseLog();
    return 0;
}
