// The task kernel's costs: a yield between two ready tasks, a no-op work item's round trip
// through the "Disk IO" pool, and as the floor a bare Boost.Context ping-pong.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <vector>

#include <boost/context/detail/fcontext.hpp>

#include "zp/zp_task.h"
#include "zp/zp_worker.h"

namespace bcd = boost::context::detail;

namespace {

// ---- the floor: two contexts jumping back and forth -------------------------------------------

void PingPongPartner(bcd::transfer_t t) {
    for (;;) t = bcd::jump_fcontext(t.fctx, nullptr);
}

void BM_BoostFcontextPingPong(benchmark::State& state) {
    const size_t size = 256 * 1024;
    void* stack = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    bcd::fcontext_t partner = bcd::make_fcontext(static_cast<char*>(stack) + size, size, PingPongPartner);
    for (auto _ : state) {
        bcd::transfer_t t = bcd::jump_fcontext(partner, nullptr);  // there and back: two switches
        partner = t.fctx;
    }
    state.counters["per_switch"] =
        benchmark::Counter(double(state.iterations()) * 2, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    munmap(stack, size);
}
BENCHMARK(BM_BoostFcontextPingPong);

// ---- kernel runs ----------------------------------------------------------------------------

benchmark::State* gState;
bool gDone;

ZPErr RunTasks(void (*a)(ZPTaskID), void (*b)(ZPTaskID)) {
    static void (*sa)(ZPTaskID);
    static void (*sb)(ZPTaskID);
    sa = a;
    sb = b;
    return ZPTaskRunKernel(0, nullptr, 0,
                           [](void*) -> ZPErr {
                               ZPTaskCreate(65536, sa, nullptr);
                               if (sb) ZPTaskCreate(65536, sb, nullptr);
                               ZPTaskLeaveCritical(false);
                               ZPTaskYield();
                               ZPTaskEnterCritical(false);
                               return 0;
                           },
                           nullptr);
}

void YieldUntilDone(ZPTaskID) {
    while (!gDone) ZPTaskYield();
}

void BM_TaskYield(benchmark::State& state) {
    gState = &state;
    gDone = false;
    RunTasks(
        [](ZPTaskID) {
            for (auto _ : *gState) ZPTaskYield();  // to the other task and back
            gDone = true;
        },
        YieldUntilDone);
    state.counters["per_switch"] =
        benchmark::Counter(double(state.iterations()) * 2, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TaskYield);

int64_t Noop(ZPWorkItem*) { return 1; }

// The submitting task is the only one: the kernel sleeps in epoll until the worker's wake.
void BM_WorkItemRoundTrip(benchmark::State& state) {
    ZPSetMaxWorkers(4);
    ZPSetMaxDedicatedWorkers(0);
    ZPInitWorkerThreads();
    gState = &state;
    RunTasks(
        [](ZPTaskID) {
            for (auto _ : *gState) {
                ZPWorkItem item;
                item.Init(0, 0);
                benchmark::DoNotOptimize(item.Run(Noop));
            }
        },
        nullptr);
    ZPStopWorkerThreads();
}
BENCHMARK(BM_WorkItemRoundTrip)->UseRealTime();

// Another task keeps the kernel busy: finished items are collected at the next pick.
void BM_WorkItemRoundTripBusyKernel(benchmark::State& state) {
    ZPSetMaxWorkers(4);
    ZPSetMaxDedicatedWorkers(0);
    ZPInitWorkerThreads();
    gState = &state;
    gDone = false;
    RunTasks(
        [](ZPTaskID) {
            for (auto _ : *gState) {
                ZPWorkItem item;
                item.Init(0, 0);
                benchmark::DoNotOptimize(item.Run(Noop));
            }
            gDone = true;
        },
        YieldUntilDone);
    ZPStopWorkerThreads();
}
BENCHMARK(BM_WorkItemRoundTripBusyKernel)->UseRealTime();

// The idle kernel must sleep: 200 tasks in long timed waits and one that waits 10 s, with the
// worker pool started. Reports the kernel thread's voluntary context switches (its wake-ups)
// and the CPU time of the whole process over those 10 s.
std::vector<ZPTaskID> gSleepers;
rusage gThreadBefore, gThreadAfter, gSelfBefore, gSelfAfter;

double Seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; }

void BM_IdleKernelWakeups(benchmark::State& state) {
    ZPSetMaxWorkers(4);
    ZPSetMaxDedicatedWorkers(0);
    ZPInitWorkerThreads();
    for (auto _ : state) {
        gSleepers.clear();
        RunTasks(
            [](ZPTaskID) {
                for (int i = 0; i < 200; i++)
                    gSleepers.push_back(ZPTaskCreate(65536, [](ZPTaskID) { ZPTaskYieldMillis(600000, false); }, nullptr));
                ZPTaskYieldMillis(5, false);  // everybody asleep
                getrusage(RUSAGE_THREAD, &gThreadBefore);
                getrusage(RUSAGE_SELF, &gSelfBefore);
                ZPTaskYieldMillis(10000, false);
                getrusage(RUSAGE_THREAD, &gThreadAfter);
                getrusage(RUSAGE_SELF, &gSelfAfter);
                for (ZPTaskID t : gSleepers) ZPTaskKill(t);
            },
            nullptr);
    }
    ZPStopWorkerThreads();
    state.counters["kernel_wakeups"] = double(gThreadAfter.ru_nvcsw - gThreadBefore.ru_nvcsw);
    state.counters["process_cpu_ms"] =
        (Seconds(gSelfAfter.ru_utime) + Seconds(gSelfAfter.ru_stime) - Seconds(gSelfBefore.ru_utime) -
         Seconds(gSelfBefore.ru_stime)) * 1000;
}
BENCHMARK(BM_IdleKernelWakeups)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
