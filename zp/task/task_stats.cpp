// The kernel reporting on itself: the task list dump, one task's line, and the kernel and
// per-task statistics records.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "zp/zp_clock.h"
#include "zp/zp_format.h"
#include "zp/zp_thread.h"
#include "task_internal.h"

using namespace zptask;

namespace {

// Formats into one buffer and hands it to the caller's output function, else the console.
void Emit(ZPTaskOutputProc out, const char* format, ...) ZP_PRINTF(2, 3);
void Emit(ZPTaskOutputProc out, const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (out)
        out(buf);
    else
        ZPPrintf("%s", buf);
}

void PrintLine(ZPTaskTCB* t, ZPTaskOutputProc out) {
    char line[512];
    size_t n = 0;
    // A format without arguments is text: written as it stands.
    auto add = [&](const char* format, auto... args) {
        if (n >= sizeof line) return;
        if constexpr (sizeof...(args) == 0) n += size_t(snprintf(line + n, sizeof line - n, "%s", format));
        else n += size_t(snprintf(line + n, sizeof line - n, format, args...));
    };
    if (t->name[0])
        add("    Task %016" PRIX64 "h (%s)", uint64_t(t->number), t->name);
    else
        add("    Task %016" PRIX64 "h", uint64_t(t->number));
    add(" ltasks=%lu", (unsigned long)gK.ltasks);
    add(" secs=%.1f", t->runSeconds);
    if (t->loopPass == gK.passes) {
        if (gK.ltasks)
            add(" runs=%lu lruns=%lu(%lu%%)", (unsigned long)t->runs, (unsigned long)t->loopRuns,
                (unsigned long)(uint64_t(t->loopRuns) * 100 / gK.ltasks));
        else
            add(" runs=%lu lruns=%lu(n/a)", (unsigned long)t->runs, (unsigned long)t->loopRuns);
    }
    add(" Fiber=%08lX", (unsigned long)uintptr_t(t->fiber));
    add(" [%s", ZPTaskStateName(t->state));
    switch (t->state) {
    case kZPTaskWaiting:
        add(" (mask=%08lXh)]\n", (unsigned long)uint32_t(t->waitObject));
        break;
    case kZPTaskReplyWait:
        add(" (msg=%p)]\n", reinterpret_cast<void*>(uintptr_t(t->waitObject)));
        break;
    case kZPTaskIOWait:
        add(" (io=%p)]\n", reinterpret_cast<void*>(uintptr_t(t->waitObject)));
        break;
    case kZPTaskTimedWait:
        add(" (wake=%ld)]\n", long(int64_t(t->waitObject) - NowMicros()));
        break;
    case kZPTaskSemaWait:
        add(" (%p,%ld)]\n", reinterpret_cast<void*>(uintptr_t(t->waitObject)), long(t->units));
        break;
    default:
        add("]\n");
        break;
    }
    if (out)
        out(line);
    else
        ZPPrintf("%s", line);
}

void DumpSection(const char* title, const ZPTaskList* list, ZPTaskOutputProc out) {
    Emit(out, "  %s List:\n", title);
    bool any = false;
    for (ZPTaskTCB* t = list->head; t; t = t->next) {
        if (t->state == kZPTaskWaiting) continue;
        PrintLine(t, out);
        any = true;
    }
    if (!list->head) Emit(out, "  <empty>\n");
    (void)any;
}

uint32_t MillisSinceReset() {
    int64_t d = (NowMicros() - gK.resetTime) / 1000;
    return d > 0xFFFFFFFFLL ? 0xFFFFFFFFu : uint32_t(d);
}

}  // namespace

void ZPTaskDumpList(ZPTaskOutputProc out) {
    if (!ZPIsKernelThread()) return;
    Emit(out, "List of Kernel Tasks:\n");
    if (gK.superhot) {
        Emit(out, "  SuperHot Task:\n");
        PrintLine(gK.superhot, out);
    }
    DumpSection("Hot", &gK.hot, out);
    DumpSection("Running", gK.running, out);
    DumpSection("Ready", gK.ready, out);
    DumpSection("Wait", &gK.wait, out);
    for (auto& slot : gK.slots) DumpSection("Timed", &slot, out);
    Emit(out, "---- End of list ----\n");
    Emit(out, "Hot HWM Per Task: %d\n", int(gK.hotHwmPerTask));
    Emit(out, "Hot HWM Per Loop: %d\n", int(gK.hotHwmPerPass));
    fflush(stdout);
}

void ZPTaskPrint(ZPTaskID task, int, ZPTaskOutputProc out) {
    ZPTaskTCB* t = FindTask(task);
    if (!t || !ZPIsKernelThread()) return;
    PrintLine(t, out);
}

void ZPTaskGetStats(ZPTaskKernelStats* stats, bool reset) {
    if (!ZPIsKernelThread()) reset = false;  // the counters belong to the kernel thread
    if (reset) gK.resetDateTime = ZPGetCachedDateTime(nullptr);
    if (stats) {
        memset(stats, 0, sizeof *stats);
        stats->msSinceReset = MillisSinceReset();
        stats->resetDateTime = gK.resetDateTime;
        stats->passes = gK.passes;
        stats->switches = double(gK.switches - gK.switchesAtReset);
        stats->idleRuns = gK.idleRuns;
        stats->earlyWakes = gK.earlyWakes;
        stats->blocks = gK.blocks;
        stats->longestPassMs = gK.longestPass / 1000;
        stats->totalPassMs = gK.totalPass / 1000;
        stats->hotPicks = gK.hotPicks;
    }
    if (reset) {
        gK.resetTime = NowMicros();
        gK.generation++;
        gK.switchStart = gK.resetTime;
        gK.switchesAtReset = gK.switches;
        gK.longestPass = 0;
    }
}

void ZPTaskGetTaskStats(ZPTaskTaskStats* stats, ZPTaskID task) {
    if (!stats) return;
    memset(stats, 0, sizeof *stats);
    stats->msSinceReset = MillisSinceReset();
    stats->resetDateTime = gK.resetDateTime;
    stats->passes = gK.passes;
    stats->switches = double(gK.switches - gK.switchesAtReset);
    ZPTaskTCB* t = FindTask(task);
    if (!t) return;
    if (t->generation == gK.generation) {
        stats->loopRuns = t->loopRuns;
        stats->countedRuns = t->countedRuns;
        stats->runs = t->runs;
        memcpy(stats->counters, t->counters, sizeof stats->counters);
        stats->runSeconds = t->runSeconds;
        stats->longestRun = t->longestRun;
    }
    stats->number = t->number;
    stats->ownerValue = ZPTaskGetObject(t->id);
    snprintf(stats->name, sizeof stats->name, "%s", t->name);
}
