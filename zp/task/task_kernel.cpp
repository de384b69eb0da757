// The task kernel: task creation and ending, the hot and ready lists, the wheel of timed
// waits, the scheduler pass, switching, yields and the idle task.
#include <sys/epoll.h>

#include <atomic>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "zp/zp_debug.h"
#include "zp/zp_format.h"
#include "zp/zp_settings.h"
#include "zp/zp_thread.h"
#include "zp/zp_traceback.h"
#include "mem/mem_internal.h"
#include "task_internal.h"
#include "zp/zp_clock.h"

namespace zptask {

thread_local StampClock tStampClock;

namespace {

bool StampCounterIsClockSource() {
    FILE* f = fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
    if (!f) return false;
    char name[32] = {};
    bool tsc = fgets(name, sizeof name, f) && strncmp(name, "tsc", 3) == 0 && (name[3] == '\n' || !name[3]);
    fclose(f);
    return tsc;
}

}  // namespace

// Takes a new anchor and, over the distance since the previous one, refines the rate. The
// first anchors only calibrate: until then the monotonic clock answers directly. An anchor
// pairs a clock reading with the counter read just before and just after it; a pair pulled
// apart (the thread was preempted in between) is taken again, and never sets the rate.
int64_t NowMicrosSlow() {
    StampClock& c = tStampClock;
    if (c.mode == 0) {
        static const bool counter = StampCounterIsClockSource();
        c.mode = counter ? 1 : 2;
        c.span = uint64_t(1) << 20;  // under a millisecond at any usual rate
    }
    if (c.mode != 1) {
        int64_t now = MonotonicMicros();
        if (now > c.last) c.last = now;
        return c.last;
    }
    constexpr uint64_t kTight = uint64_t(1) << 14;  // a few microseconds at any usual rate
    uint64_t stamp = 0;
    int64_t now = 0;
    bool tight = false;
    for (int i = 0; i < 4 && !tight; i++) {
        uint64_t before = __builtin_ia32_rdtsc();
        now = MonotonicMicros();
        uint64_t after = __builtin_ia32_rdtsc();
        stamp = before + (after - before) / 2;
        tight = after - before < kTight;
    }
    if (c.anchorStamp) {
        uint64_t d = stamp - c.anchorStamp;
        int64_t us = now - c.anchorMicros;
        if (!c.microsPerStamp && us >= 0 && us < 200 && d < (uint64_t(1) << 40)) {
            // Still calibrating: keep the anchor until the span is long enough.
            if (now > c.last) c.last = now;
            return c.last;
        }
        // Only spans long enough for a precise rate, between two tight anchors, and not
        // interrupted by a counter that went back (another processor) or a long sleep, set it.
        if (tight && c.anchorTight && d < (uint64_t(1) << 40) && us >= 200 && us < 1000000) {
            uint64_t rate = uint64_t(((unsigned __int128)us << 32) / d);
            c.microsPerStamp = c.microsPerStamp ? (c.microsPerStamp * 3 + rate) / 4 : rate;
            // Keep the anchors about half a millisecond apart.
            uint64_t span = uint64_t(((unsigned __int128)500 << 32) / c.microsPerStamp);
            c.span = span ? span : 1;
        }
    }
    c.anchorTight = tight;
    c.anchorStamp = stamp;
    c.anchorMicros = now;
    if (now > c.last) c.last = now;
    return c.last;
}

Kernel gK;
Settings gS;
std::unordered_map<uint64_t, ZPTaskTCB*> gZombies;
const int kOwnerKey = 0;  // its address is the kernel's task-local key

namespace {

uint64_t gLastNumber = 0;  // task numbers: never reused in the life of the process
int gEpollFd = -1;
ZPTaskEpollHandler gEpollHandler = nullptr;
int gTickWarnings = 0;
int gMilliWarnings = 0;
const void* volatile gStartReturn = nullptr;
constexpr uint64_t kWakeTag = ~0ULL;
// Files watched for a task (ZPTaskWatchFd): the tag in the top two bits, the task's id below.
constexpr uint64_t kFdWatchMask = uint64_t(3) << 62;
constexpr uint64_t kFdWatchTag = uint64_t(1) << 62;
std::atomic<int> gFdWatches{0};

const char* const kStateNames[] = {"Ready",     "Waiting",   "ReplyWait", "IOWait",
                                   "TimedWait", "SemaWait", "Idle",      "Dead"};

bool IsSlot(const ZPTaskList* l) { return l >= &gK.slots[0] && l < &gK.slots[kSlots]; }

// ---- the heap of timed waits ----------------------------------------------------------------

int64_t WakeOf(const ZPTaskTCB* t) { return int64_t(t->waitObject); }

void HeapSet(size_t i, ZPTaskTCB* t) {
    gK.timedHeap[i] = t;
    t->timedPlace = uint32_t(i + 1);
}

void HeapUp(size_t i) {
    ZPTaskTCB* t = gK.timedHeap[i];
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (WakeOf(gK.timedHeap[parent]) <= WakeOf(t)) break;
        HeapSet(i, gK.timedHeap[parent]);
        i = parent;
    }
    HeapSet(i, t);
}

void HeapDown(size_t i) {
    const size_t n = gK.timedHeap.size();
    ZPTaskTCB* t = gK.timedHeap[i];
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n && WakeOf(gK.timedHeap[child + 1]) < WakeOf(gK.timedHeap[child])) child++;
        if (WakeOf(t) <= WakeOf(gK.timedHeap[child])) break;
        HeapSet(i, gK.timedHeap[child]);
        i = child;
    }
    HeapSet(i, t);
}

void HeapInsert(ZPTaskTCB* t) {
    // Room for every task was reserved when it was made: this never allocates.
    gK.timedHeap.push_back(t);
    HeapUp(gK.timedHeap.size() - 1);
}

void HeapErase(ZPTaskTCB* t) {
    if (t->timedPlace == 0) return;
    size_t i = t->timedPlace - 1;
    t->timedPlace = 0;
    ZPTaskTCB* last = gK.timedHeap.back();
    gK.timedHeap.pop_back();
    if (last == t) return;
    HeapSet(i, last);
    if (i > 0 && WakeOf(gK.timedHeap[(i - 1) / 2]) > WakeOf(last)) HeapUp(i);
    else HeapDown(i);
}

uint32_t LoopRuns(const ZPTaskTCB* t) { return t->loopPass == gK.passes ? t->loopRuns : 0; }

bool HotEligible(const ZPTaskTCB* t) {
    return (t->flags & (kZPTaskHotOnce | kZPTaskHotAlways)) && int64_t(LoopRuns(t)) < gS.hotLimitPerTask;
}

// Puts a ready task where it belongs: the hot list when it is hot-eligible, else the tail of
// the Ready list.
void Place(ZPTaskTCB* t) {
    ListRemove(t);
    ListAppend(HotEligible(t) ? &gK.hot : gK.ready, t);
}

void Requeue(ZPTaskTCB* t) {
    if (t->state != kZPTaskReady) return;
    if (t == gK.superhot) {
        ListRemove(t);
        return;
    }
    Place(t);
}

void ResetTaskStats(ZPTaskTCB* t) {
    t->generation = gK.generation;
    t->loopRuns = 0;
    t->countedRuns = 0;
    t->runs = 0;
    memset(t->counters, 0, sizeof t->counters);
    t->runSeconds = 0;
    t->longestRun = 0;
}

const char* ListName(const ZPTaskList* l) { return l == &gK.ready1 ? "ready1" : "ready2"; }

// The heartbeat other threads read without a lock (the stall detector): who runs, how many
// passes the scheduler has made, and whether the kernel thread is between tasks right now.
std::atomic<int64_t> gHbTask{0};
std::atomic<uint64_t> gHbPasses{0};
std::atomic<bool> gHbBetween{false};
std::atomic<bool> gKernelEnded{false};

// Marks the kernel thread as between tasks for a scope (scheduling, sleeping); nests.
struct BetweenTasks {
    bool was;
    BetweenTasks() : was(gHbBetween.load(std::memory_order_relaxed)) { gHbBetween.store(true, std::memory_order_relaxed); }
    ~BetweenTasks() { gHbBetween.store(was, std::memory_order_relaxed); }
};

void Publish(ZPTaskTCB* t) {
    if (gK.ownerSlot) *gK.ownerSlot = t ? t->ownerData : nullptr;
    gHbTask.store(t ? t->number : 0, std::memory_order_relaxed);
}

}  // namespace

void ReleasePendingFibers() {
    while (gK.toRelease) {
        Fiber* f = gK.toRelease;
        gK.toRelease = f->nextFree;
        FiberRelease(f);
        delete f;
    }
}

namespace {

// ---- epoll --------------------------------------------------------------------------------

void EnsureEpoll() {
    if (gEpollFd >= 0) return;
    gEpollFd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    epoll_ctl(gEpollFd, EPOLL_CTL_ADD, ZPKernelWakeFd(), &ev);
}

void Dispatch(epoll_event* ev, int n) {
    int others = 0;
    for (int i = 0; i < n; i++) {
        if (ev[i].data.u64 == kWakeTag)
            ZPKernelWakeClear();
        else if ((ev[i].data.u64 & kFdWatchMask) == kFdWatchTag)
            ZPTaskWake(ZPTaskID(ev[i].data.u64 & ~kFdWatchMask), 1);
        else
            ev[others++] = ev[i];
    }
    if (others && gEpollHandler) gEpollHandler(ev, others);
}

// Hands the events waiting in the set to the handler, without sleeping.
void PollEpollNow(int64_t now) {
    if (!gEpollHandler && gFdWatches.load(std::memory_order_relaxed) == 0) return;
    gK.lastEpollPoll = now;
    epoll_event ev[64];
    int n = epoll_wait(gEpollFd, ev, 64, 0);
    if (n > 0) Dispatch(ev, n);
}

// At most every 100 µs, at the start of a scheduler pass, while the kernel is busy: a task
// waiting for a socket is not held back long by others that keep the processor.
constexpr int64_t kBusyPollMicros = 100;
void PollEpoll(int64_t now) {
    if (now - gK.lastEpollPoll >= kBusyPollMicros) PollEpollNow(now);
}

// ---- picking and the scheduler pass ---------------------------------------------------------

ZPTaskTCB* PickHot() {
    if (CompletionsWaiting()) {
        DrainRemoteWakes();
        WorkerCompletionStep();
    }
    if (!gK.cur || !SwitchingAllowed()) return nullptr;
    ZPTaskTCB* s = gK.superhot;
    if (s && s->state == kZPTaskReady && s != gK.cur) {
        if (gK.hot.head || gK.running->head || !gK.ready->head) {
            gK.hotPicks++;
            return s;
        }
        if (gS.trace >= 4) ZPPrintf("ZPTask: Superhot task ready but no other ready tasks.\n");
    }
    if (gK.hot.head && gK.hotCycle == 0 && gK.hotBudget > 0) {
        ZPTaskTCB* t = gK.hot.head;
        gK.hotPicks++;
        gK.hotBudget--;
        gK.hotCycle = gS.hotCycle;
        if (gS.trace >= 4) ZPPrintf("ZPTask: Sheduling hot task '%s' (%" PRId64 ").\n", t->name, gK.hotBudget);
        return t;
    }
    return gK.running->head;
}

// Wakes the timed waiters whose time has come (at most once a millisecond); true when it woke
// any. The heap holds them earliest first, so only the due ones are looked at.
bool ScanWheel(int64_t now) {
    int64_t elapsed = now - gK.lastScan;
    if (elapsed < 1000) return false;
    int woken = 0;
    gK.lastScan = now;
    while (!gK.timedHeap.empty()) {
        ZPTaskTCB* t = gK.timedHeap.front();
        if (WakeOf(t) - now > 0) break;
        if (gS.trace >= 4) ZPPrintf("ZPTask: Timed wake (%s).\n", t->name);
        MakeReady(t);  // takes it off its slot, and so off the heap
        woken++;
    }
    gK.lastSlot = int((now / 1000) % kSlots);
    return woken > 0;
}

ZPTaskTCB* Schedule() {
    BetweenTasks between;
    int64_t now = NowMicros();
    PollEpoll(now);
    if (gS.sleepMs != -1) {
        KernelSleep(now + int64_t(gS.sleepMs) * 1000);
        now = NowMicros();
    }
    // The program's cached clock: refreshed every pass, but at most every 20 µs when passes
    // come faster than that (each refresh is one more clock reading); always after the
    // wheel woke someone (below).
    if (now - gK.lastRefresh >= 20) {
        ZPCachedMicroseconds(true);
        gK.lastRefresh = now;
    }
    int64_t used = gK.hotBudgetAtPass - gK.hotBudget;
    if (used > gK.hotHwmPerPass) gK.hotHwmPerPass = used;
    gK.hotBudget = gK.taskCount / 2;
    if (gK.hotBudget < gS.hotLimit) gK.hotBudget = gS.hotLimit;
    gK.hotBudgetAtPass = gK.hotBudget;
    gK.hotCycle = 0;
    if (gK.lastPassEnd && now - gK.lastPassEnd > 0) {
        int64_t d = now - gK.lastPassEnd;
        if (d > gK.longestPass) gK.longestPass = d;
        gK.totalPass += d;
    }
    gK.lastPassEnd = now;
    if (gS.trace >= 4) {
        ZPPrintf("ZPTask: End of task loop (%s).\n\n", ListName(gK.running));
        if (gS.trace >= 5) {
            struct timespec ts = {0, 100000000};
            nanosleep(&ts, nullptr);
            ZPTaskDumpList();
        }
    }
    gK.passes++;
    gHbPasses.store(uint64_t(gK.passes), std::memory_order_relaxed);
    gK.ltasks = 0;
    if (ScanWheel(now) && gK.lastRefresh != now) {
        ZPCachedMicroseconds(true);
        gK.lastRefresh = now;
    }
    // The switch that follows this pass takes its time from here.
    gK.passNow = now;
    if (!SwitchingAllowed()) return gK.cur;

    std::swap(gK.running, gK.ready);
    ZPTaskTCB* t = PickHot();
    if (!t) {
        if (gS.trace >= 4) ZPPrintf("ZPTask: Empty ready list (%s).\n", ListName(gK.running));
        std::swap(gK.running, gK.ready);
        t = gK.running->head;
    }
    if (!t && gS.sleepMode != 0) t = gK.idle;
    if (!t) {
        // Nothing ready and no idle sleep: the sockets that fired wake the tasks waiting on them
        // now, not a millisecond later. A sleeper that no event is for sleeps on.
        if (gS.trace >= 4) ZPPrintf("ZPTask: Alternate list empty too (%s).\n", ListName(gK.running));
        PollEpollNow(now);
        t = gK.hot.head ? gK.hot.head : gK.ready->head;
        if (t) gK.earlyWakes++;
    }
    if (!t) t = gK.idle;
    return t;
}

// ---- switching ------------------------------------------------------------------------------

void TaskName(const ZPTaskTCB* t, char* buf, size_t size, bool incoming) {
    if (!t)
        snprintf(buf, size, "NULL");
    else if (t->name[0])
        snprintf(buf, size, "%s", t->name);
    else if (incoming)
        snprintf(buf, size, "Task %016" PRIX64, uint64_t(t->number));
    else
        snprintf(buf, size, "%016" PRIX64, uint64_t(t->number));
}

// What a task does each time it gets the processor back.
void AfterSwitchIn() {
    if (gK.toRelease) ReleasePendingFibers();
    ZPTaskTCB* t = gK.cur;
    if (t && t->traceOnResume) {
        t->traceOnResume = false;
        ZPPrintf("ZPTask: Traceback of '%s' on resume:\n", t->name);
        ZPTraceback();
    }
    // The switching side started the stopwatch just before the jump.
    int64_t now = gK.switchStart;
    if (t) {
        t->runs++;
        t->countedRuns++;
        gK.ltasks++;
        if (t->loopPass == gK.passes) {
            t->loopRuns++;
        } else {
            t->loopRuns = 1;
            t->loopPass = gK.passes;
        }
        if (t->loopRuns > gK.hotHwmPerTask) gK.hotHwmPerTask = t->loopRuns;
        if (t == gK.superhot) {
            ListRemove(t);
        } else if (t->state == kZPTaskReady) {
            if (!HotEligible(t)) {
                if (t->list == &gK.hot) {
                    ListRemove(t);
                    ListAppend(gK.ready, t);
                }
            } else if (t->list != &gK.hot) {
                ListRemove(t);
                ListAppend(&gK.hot, t);
                t->flags &= ~uint32_t(kZPTaskHotOnce);
            }
        }
    }
    gK.lastSwitch = now;
}

void SwitchFiber(ZPTaskTCB* from, ZPTaskTCB* to) {
    if (gK.hotCycle > 0) gK.hotCycle--;
    if (!SwitchingAllowed()) return;
    if (!gK.switched) {
        ZPRecordKernelThread();
        if (gK.taskCount < 2) {
            ZPPrintf("ZPTask: *** ERROR - MG kernel started with no tasks! ***\n");
            ZPTraceback();
        }
        gK.switched = true;
    } else if (from == to) {
        return;
    }
    Fiber* target = to ? to->fiber : &gK.mainFiber;
    gK.cur = to;
    Publish(to);
    if (target == gK.runningFiber) return;
    Fiber* self = gK.runningFiber;
    gK.runningFiber = target;
    FiberSwitch(self, target, false);
}

void HandleTaskSwitch(ZPTaskTCB* to) {
    gK.switches++;
    if (gS.trace >= 2) {
        char a[48], b[48];
        TaskName(gK.cur, a, sizeof a, false);
        TaskName(to, b, sizeof b, true);
        if (!gK.switched)
            ZPPrintf("HandleTaskSwitch(main -> %s)\n", b);
        else if (gS.trace >= 3)
            ZPPrintf("HandleTaskSwitch(%s -> %s)\n", a, b);
    }
    if (to != gK.cur) gK.prev = gK.cur;
    ZPTaskTCB* out = gK.cur;
    int64_t now = gK.passNow ? gK.passNow : NowMicros();
    gK.passNow = 0;
    if (out) {
        out->ioCount = 0;
        if (out->generation != gK.generation) {
            ResetTaskStats(out);
        } else {
            double held = double(now - gK.switchStart) * 1e-6;
            out->runSeconds += held;
            if (held > out->longestRun) out->longestRun = held;
        }
    }
    if (to && to->generation != gK.generation) ResetTaskStats(to);
    gK.switchStart = now;
    SwitchFiber(out, to);
    AfterSwitchIn();
}

// The running task ends: choose who runs next and release it. Returns the choice.
ZPTaskTCB* EndTask(ZPTaskTCB* self) {
    gK.ending++;
    ListRemove(self);
    if (!SwitchingAllowed()) ZPPrintf("ZPTask: Task terminated while in critical region!\n");
    ZPTaskTCB* next = PickHot();
    if (!next) next = Schedule();
    gK.taskCount--;
    if (next == self) next = nullptr;
    MessagesOnTaskEnd(self);
    gK.live.erase(self->id.value);
    FreeValues(self);
    if (gK.superhot == self) gK.superhot = nullptr;
    if (gK.lastCreated == self) gK.lastCreated = nullptr;
    self->check = 0;
    self->state = kZPTaskDead;
    if (MustKeepStack(self)) {
        // A work item handed over without waiting still lives on this stack: keep it until
        // the item comes back (the worker may write into it).
        gZombies[self->id.value] = self;
    } else {
        self->fiber->nextFree = gK.toRelease;  // released by whoever runs next
        gK.toRelease = self->fiber;
        delete self;
    }
    gK.prev = nullptr;
    gK.cur = next;
    gK.ending--;
    return next;
}

[[noreturn]] void SwitchFromDead(ZPTaskTCB* next) {
    gK.switches++;
    if (next && next->generation != gK.generation) ResetTaskStats(next);
    gK.switchStart = gK.passNow ? gK.passNow : NowMicros();
    gK.passNow = 0;
    gK.cur = next;
    Publish(next);
    Fiber* self = gK.runningFiber;
    Fiber* target = next ? next->fiber : &gK.mainFiber;
    gK.runningFiber = target;
    FiberSwitch(self, target, true);
    __builtin_trap();
}

__attribute__((noinline)) void RunEntry(ZPTaskTCB* t) {
    gStartReturn = __builtin_return_address(0);
    t->entry(t->id);
}

void TaskStart() {
    AfterSwitchIn();
    ZPTaskTCB* t = gK.cur;
    RunEntry(t);
    // The task returned with work items still out that it kept in its frames. The stack is
    // kept until they come back, but the end of the task must not write over them: move
    // below the deepest of them first (with room left for the kernel's own frames).
    if (t->itemsOut && t->lowestItem) {
        auto here = uintptr_t(__builtin_frame_address(0));
        auto bottom = uintptr_t(t->fiber->stackBottom);
        constexpr uintptr_t kEndRoom = 64 * 1024;
        if (t->lowestItem < here && t->lowestItem > bottom + kEndRoom) {
            char* pad = static_cast<char*>(__builtin_alloca(here - t->lowestItem + 256));
            asm volatile("" : : "r"(pad) : "memory");
            SwitchFromDead(EndTask(t));
        }
    }
    SwitchFromDead(EndTask(t));
}

// ---- the idle task --------------------------------------------------------------------------

int64_t NextTimedDue() { return gK.timedHeap.empty() ? -1 : WakeOf(gK.timedHeap.front()); }

// A sleep at least this long gives back the stacks that tasks owe (ZPTaskTrimStackWhenIdle).
constexpr int64_t kTrimSleepMicros = 50000;

void TrimOwedStacks() {
    for (auto& [number, t] : gK.live) {
        if (!t->trimOwed) continue;
        t->trimOwed = false;
        // A suspended task's frames lie above its saved context; below it nothing lives.
        if (t == gK.cur || !t->fiber || !t->fiber->ctx || t->fiber->entry) continue;
        FiberTrimUnused(t->fiber, t->fiber->ctx);
    }
    gK.trimsOwed = 0;
}

void SleepUntil(int64_t due) {
    if (due < 0 || due - NowMicros() >= kTrimSleepMicros) {
        if (gK.trimsOwed) TrimOwedStacks();
        // The memory the heap kept for reuse past its mark goes back while nothing runs.
        zpmem::nhTrimCaches();
    }
    KernelSleep(due);
}

void IdleWork() {
    if (gS.trace >= 4) ZPPrintf("ZPTask: No work -- running idle task.\n");
    int ms = gS.idleSleepMs;
    if (ms == -1) return;
    if (ms == -2) {
        if (gS.sleepMode == 0) return;
        if (gK.hot.head || gK.ready1.head || gK.ready2.head || WorkerDonePending() || RemoteWakesPending())
            return;
        // Sleep until the next timed wait is due (the wheel is scanned at most once a
        // millisecond), a worker finishes an item or a socket wakes us.
        if (PollForDoneItems()) return;
        int64_t due = NextTimedDue();
        if (due >= 0 && due < gK.lastScan + 1000) due = gK.lastScan + 1000;
        SleepUntil(due);
        return;
    }
    if (WorkerDonePending() || RemoteWakesPending() || PollForDoneItems()) return;
    SleepUntil(NowMicros() + int64_t(ms) * 1000);
}

void IdleTaskProc(ZPTaskID) {
    ZPTaskTCB* self = gK.cur;
    while (gK.taskCount > 1) {
        gK.idleRuns++;
        if (gS.trace >= 4) ZPPrintf("ZPTask: IdleTask running.\n");
        IdleWork();
        if (gK.ending) ZPPrintf("ZPTask: ZPTaskIdleTask scheduled inside critical region!\n");
        self->state = kZPTaskIdle;
        ListRemove(self);
        SwitchAway();
    }
    self->state = kZPTaskIdle;
    ListRemove(self);
    HandleTaskSwitch(nullptr);
    // Never resumed: the kernel releases the idle task when it returns.
    __builtin_trap();
}

void KillOther(ZPTaskTCB* t) {
    uint32_t state = t->state;
    if (state == kZPTaskSemaWait) DetachFromSemaphore(t);
    ListRemove(t);
    MessagesOnTaskEnd(t);
    gK.taskCount--;
    FreeValues(t);
    gK.live.erase(t->id.value);
    if (gK.superhot == t) gK.superhot = nullptr;
    if (gK.prev == t) gK.prev = nullptr;
    if (gK.lastCreated == t) gK.lastCreated = nullptr;
    if (gK.idle == t) gK.idle = nullptr;
    t->state = kZPTaskDead;
    t->check = 0;
    if (MustKeepStack(t)) {
        // A worker may still write into an item, which lives on this task's stack, or a
        // receiver still reads the data its message points to: keep the stack until the
        // last item comes back and the last such message is answered.
        gZombies[t->id.value] = t;
        return;
    }
    ReleaseKilled(t);
}

}  // namespace

// ---- shared internals -----------------------------------------------------------------------

ZPTaskTCB* FindTask(ZPTaskID id) {
    if (!ZPIsKernelThread()) return nullptr;
    if (!id) return gK.cur;
    auto it = gK.live.find(id.value);
    if (it == gK.live.end()) return nullptr;
    ZPTaskTCB* t = it->second;
    if (t->check != (uint64_t(uintptr_t(t)) ^ kGuard)) return nullptr;
    return t;
}

bool CanBlock() { return gK.cur && SwitchingAllowed() && gK.ending == 0 && ZPIsKernelThread(); }

void ListAppend(ZPTaskList* list, ZPTaskTCB* t) {
    t->next = nullptr;
    t->prev = list->tail;
    if (list->tail)
        list->tail->next = t;
    else
        list->head = t;
    list->tail = t;
    t->list = list;
    if (IsSlot(list)) {
        gK.timedCount++;
        HeapInsert(t);
    }
}

void ListRemove(ZPTaskTCB* t) {
    ZPTaskList* list = t->list;
    if (!list) return;
    if (t->prev)
        t->prev->next = t->next;
    else
        list->head = t->next;
    if (t->next)
        t->next->prev = t->prev;
    else
        list->tail = t->prev;
    t->next = t->prev = nullptr;
    t->list = nullptr;
    if (IsSlot(list)) {
        gK.timedCount--;
        HeapErase(t);
    }
}

void MakeReady(ZPTaskTCB* t) {
    t->state = kZPTaskReady;
    if (t == gK.superhot) {
        ListRemove(t);
        return;
    }
    Place(t);
}

void Block(ZPTaskTCB* t, uint32_t state, ZPTaskList* list) {
    if (t->list == &gK.hot || t->list == &gK.ready1 || t->list == &gK.ready2) gK.blocks++;
    ListRemove(t);
    t->state = state;
    if (list) ListAppend(list, t);
}

void SwitchAway() {
    ZPTaskTCB* n = PickHot();
    if (!n) n = Schedule();
    HandleTaskSwitch(n);
}

void ReleaseKilled(ZPTaskTCB* t) {
    t->fiber->nextFree = gK.toRelease;
    gK.toRelease = t->fiber;
    delete t;
}

bool MustKeepStack(const ZPTaskTCB* t) { return t->itemsOut > 0 || t->heldMessages > 0; }

void ReleaseZombieIfDone(uint64_t id) {
    auto z = gZombies.find(id);
    if (z == gZombies.end() || MustKeepStack(z->second)) return;
    ZPTaskTCB* t = z->second;
    gZombies.erase(z);
    ReleaseKilled(t);
    if (!gK.initialised) ReleasePendingFibers();
}

void KernelSleep(int64_t deadline) {
    BetweenTasks between;
    EnsureEpoll();
    epoll_event ev[64];
    int n;
    gK.sleeps++;
    if (deadline < 0) {
        n = epoll_wait(gEpollFd, ev, 64, -1);
    } else {
        int64_t us = deadline - NowMicros();
        if (us < 0) us = 0;
        struct timespec ts = {time_t(us / 1000000), long(us % 1000000) * 1000};
        n = epoll_pwait2(gEpollFd, ev, 64, &ts, nullptr);
        if (n < 0 && errno == ENOSYS) n = epoll_wait(gEpollFd, ev, 64, int((us + 999) / 1000));
    }
    gK.sleepReturns++;
    if (n > 0) Dispatch(ev, n);
}

}  // namespace zptask

using namespace zptask;

// ---- public operations ------------------------------------------------------------------------

ZPErr ZPTaskRunKernel(uint32_t, void** ownerSlot, int, ZPTaskMainProc first, void* param) {
    if (!first) return 4125;
    if (gK.initialised) return 4125;  // the kernel does not nest
    gK.~Kernel();
    new (&gK) Kernel();
    ZPTaskReadSettings();
    // The program's cached clock refreshes on every read while switching is off.
    ZPClockSetSwitchProbe([] { return gK.initialised && SwitchingAllowed() && ZPIsKernelThread(); });
    ZPRecordKernelThread();
    EnsureEpoll();
    int64_t now = NowMicros();
    gK.initialised = true;
    gKernelEnded.store(false);
    gK.ownerSlot = ownerSlot;
    gK.resetTime = now;
    gK.switchStart = now;
    gK.lastScan = now;
    gK.lastSlot = int((now / 1000) % kSlots);
    if (ownerSlot) *ownerSlot = nullptr;

    ZPTaskID idle = ZPTaskCreate(61440, IdleTaskProc, nullptr);
    if (!idle) {
        ZPPrintf("ZPTask: Could not initialize Idle task.\n");
        gK.initialised = false;
        return kZPErrNoMemory;
    }
    gK.idle = FindTask(idle);
    snprintf(gK.idle->name, sizeof gK.idle->name, "IdleTask");
    ListRemove(gK.idle);
    gK.lastCreated = nullptr;

    ZPErr result = first(param);

    // Release whatever is left: the idle task, and tasks the first function left behind.
    gK.sched = 0;
    gK.cur = nullptr;
    std::vector<ZPTaskTCB*> left;
    for (auto& [number, t] : gK.live) left.push_back(t);
    for (ZPTaskTCB* t : left)
        if (gK.live.count(t->id.value)) KillOther(t);
    ReleasePendingFibers();
    FreeAllMessages();
    FiberTrimCache();
    if (ownerSlot) *ownerSlot = nullptr;
    gK.initialised = false;
    gK.switched = false;
    Publish(nullptr);
    gKernelEnded.store(true);
    return result;
}

ZPTaskID ZPTaskCreate(uint32_t stackSize, ZPTaskProc entry, void* ownerData, uint32_t) {
    if (!gK.initialised || !ZPIsKernelThread() || !entry) return nullptr;
    stackSize &= ~15u;
    if (stackSize > 0xFFFF0 && stackSize != 0x100000) return nullptr;
    try {
        gK.timedHeap.reserve(size_t(gK.taskCount) + 2);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    ZPTaskTCB* t = new (std::nothrow) ZPTaskTCB;
    if (!t) return nullptr;
    memset(static_cast<void*>(t), 0, sizeof *t);
    t->fiber = new (std::nothrow) Fiber;
    if (!t->fiber || !FiberCreate(t->fiber, stackSize, TaskStart)) {
        int err = errno;
        ZPDebugPrintf("Windows error %lu creating new task.", (unsigned long)err);
        ZPDebugPrintf("Windows error %ld is \"%s\"", long(err), strerror(err));
        delete t->fiber;
        delete t;
        return nullptr;
    }
    t->number = int64_t(++gLastNumber);
    t->id = ZPTaskID(uint64_t(t->number));
    t->check = uint64_t(uintptr_t(t)) ^ kGuard;
    t->ownerData = ownerData;
    t->stackSize = stackSize;
    t->entry = entry;
    t->state = kZPTaskReady;
    t->flags = kFlagCreated;
    t->loopPass = gK.passes;
    ResetTaskStats(t);
    if (gS.trace >= 1)
        ZPPrintf("Created task %08" PRIX64 " with %lu-byte automatic stack.\n", uint64_t(t->number),
               (unsigned long)stackSize);
    ListAppend(gK.ready, t);
    gK.taskCount++;
    gK.live[t->id.value] = t;
    ZPTaskSetValue(t->id, &kOwnerKey, reinterpret_cast<void*>(uintptr_t(t->number)));
    gK.lastCreated = t;
    return t->id;
}

void ZPTaskKill(ZPTaskID task) {
    ZPTaskTCB* t = FindTask(task);
    if (!t || t == gK.idle) return;
    if (t == gK.cur) SwitchFromDead(EndTask(t));
    KillOther(t);
}

void ZPTaskYield() {
    if (!gK.initialised || !ZPIsKernelThread() || !SwitchingAllowed()) return;
    if (!gK.switched) {
        if (!gK.lastCreated) {
            ZPPrintf("ZPTask: *** ERROR - MG kernel started with no tasks! ***\n");
            ZPTraceback();
            return;
        }
        gK.cur = gK.lastCreated;
    }
    if (!gK.cur) return;
    Requeue(gK.cur);
    SwitchAway();
}

void ZPTaskYieldMicros(uint32_t micros, bool wakeOnEvent) {
    if (!CanBlock()) return;
    ZPTaskTCB* t = gK.cur;
    t->flags &= ~uint32_t(kZPTaskHotOnce);
    if (micros > 0) {
        if (wakeOnEvent)
            t->flags |= kFlagWakeOnEvent;
        else
            t->flags &= ~kFlagWakeOnEvent;
        int64_t wake = NowMicros() + micros;
        t->waitObject = uint64_t(wake);
        if (gS.trace >= 4) {
            if (t->name[0])
                ZPPrintf("ZPTask: ZPTaskYieldMicros(%lu,%s) for '%s'.\n", (unsigned long)micros,
                       wakeOnEvent ? "TRUE" : "FALSE", t->name);
            else
                ZPPrintf("ZPTask: ZPTaskYieldMicros(%lu,%s) for #%016" PRIX64 "h.\n", (unsigned long)micros,
                       wakeOnEvent ? "TRUE" : "FALSE", uint64_t(t->number));
        }
        Block(t, kZPTaskTimedWait, &gK.slots[(wake / 1000) % kSlots]);
    } else {
        Requeue(t);
    }
    SwitchAway();
}

void ZPTaskYieldTicks(uint32_t ticks, bool wakeOnEvent) {
    if (ticks > 36000) {
        if (gK.cur && ZPIsKernelThread() && gTickWarnings < 5) {
            gTickWarnings++;
            ZPPrintf("ZPTask: Invalid yield request (%lu ticks) by '%s'.\n", (unsigned long)ticks, gK.cur->name);
        }
        ticks = 3600;
    }
    ZPTaskYieldMicros(uint32_t(uint64_t(ticks) * 100000 / 6), wakeOnEvent);
}

void ZPTaskYieldMillis(uint32_t millis, bool wakeOnEvent) {
    if (millis > 600000) {
        if (gK.cur && ZPIsKernelThread() && gMilliWarnings < 5) {
            gMilliWarnings++;
            ZPPrintf("ZPTask: Invalid yield request (%lu ms) by '%s'.\n", (unsigned long)millis, gK.cur->name);
        }
        millis = 60000;
    }
    ZPTaskYieldMicros(millis * 1000, wakeOnEvent);
}

int ZPTaskYieldIfSliceUsed(uint32_t micros) {
    if (!CanBlock()) return 0;
    if (NowMicros() - gK.switchStart < int64_t(micros)) return 0;
    ZPTaskYield();
    return 1;
}

int ZPTaskYieldIfSliceUsedMillis(uint32_t millis) { return ZPTaskYieldIfSliceUsed(millis * 1000); }

ZPKernelHeartbeat ZPTaskHeartbeat() {
    ZPKernelHeartbeat hb;
    hb.passes = gHbPasses.load(std::memory_order_relaxed);
    hb.task = gHbBetween.load(std::memory_order_relaxed) ? 0 : gHbTask.load(std::memory_order_relaxed);
    return hb;
}

bool ZPTaskKernelEnded() { return gKernelEnded.load(); }

ZPTaskID ZPTaskCurrent() {
    if (!ZPIsKernelThread() || !gK.cur) return nullptr;
    return gK.cur->id;
}

int64_t ZPTaskNumber(ZPTaskID task) {
    ZPTaskTCB* t = FindTask(task);
    return t ? t->number : 0;
}

void* ZPTaskOwnerData(ZPTaskID task) {
    ZPTaskTCB* t = FindTask(task);
    return t ? t->ownerData : nullptr;
}

void ZPTaskSetName(ZPTaskID task, const char* name) {
    ZPTaskTCB* t = FindTask(task);
    if (!t) return;
    snprintf(t->name, sizeof t->name, "%s", name ? name : "");
}

const char* ZPTaskGetName(ZPTaskID task) {
    if (!ZPIsKernelThread()) return "<thread>";
    if (!task && !gK.cur) return "<mainline>";
    ZPTaskTCB* t = FindTask(task);
    return t ? t->name : "";
}

void ZPTaskCopyName(ZPTaskID task, char* out, size_t outSize) {
    if (out && outSize) snprintf(out, outSize, "%s", ZPTaskGetName(task));
}

bool ZPTaskGetState(ZPTaskID task, uint32_t* state) {
    ZPTaskTCB* t = FindTask(task);
    if (state) *state = t ? t->state : kZPTaskDead;
    return t != nullptr;
}

const char* ZPTaskStateName(uint32_t state) { return state < 8 ? kStateNames[state] : "?"; }

int ZPTaskEnterCritical(bool osLock) {
    if (osLock) ZPKernelCriticalSection().Enter();
    if (!ZPIsKernelThread()) return 0;  // the counter belongs to the kernel thread
    return --gK.sched;
}

int ZPTaskLeaveCritical(bool osLock) {
    int v = ZPIsKernelThread() ? ++gK.sched : 0;
    if (osLock) ZPKernelCriticalSection().Leave();
    return v;
}

void ZPTaskReadSettings() {
    gS.hotLimit = ZPReadSettingInt("MGSetup", "HotLimit", 100);
    gS.hotLimitPerTask = ZPReadSettingInt("MGSetup", "HotLimitPerTask", 100);
    gS.hotCycle = ZPReadSettingInt("MGSetup", "HotCycle", 3);
    gS.sleepMs = ZPReadSettingInt("MGSetup", "Sleep", -1);
    gS.idleSleepMs = ZPReadSettingInt("MGSetup", "IdleSleep", -2);
    gS.trace = ZPReadSettingInt("Debug", "Tasks", 0);
    if (gS.sleepMs > 1000) gS.sleepMs = 1000;
    if (gS.sleepMs < -1) gS.sleepMs = -1;
    if (gS.idleSleepMs > 1000) gS.idleSleepMs = 1000;
    if (gS.idleSleepMs < -2) gS.idleSleepMs = -2;
    if (gS.sleepMs != -1) {
        if (gS.sleepMs < 0)
            ZPPrintf("ZPTask: Sleep time (friendliness) set to NEVER.\n");
        else
            ZPPrintf("ZPTask: Sleep time (friendliness) set to %u ms.\n", unsigned(gS.sleepMs));
    }
    if (gS.idleSleepMs != -2) {
        if (gS.idleSleepMs < 0)
            ZPPrintf("ZPTask: Idle sleep time set to NEVER.\n");
        else
            ZPPrintf("ZPTask: Idle sleep time set to %u ms.\n", unsigned(gS.idleSleepMs));
    }
}

void ZPTaskSetSleepMode(int mode) {
    switch (mode) {
    case 0:
        gS.sleepMs = -1;
        gS.idleSleepMs = -1;
        break;
    case 2:
        gS.sleepMs = 1;
        gS.idleSleepMs = -2;
        break;
    default:
        mode = 1;
        gS.sleepMs = -1;
        gS.idleSleepMs = -2;
        break;
    }
    gS.sleepMode = mode;
}

int ZPTaskGetSleepMode() { return gS.sleepMode; }

void ZPTaskTraceOnResume(ZPTaskID task) {
    ZPTaskTCB* t = FindTask(task);
    if (t) t->traceOnResume = true;
}

void ZPTaskSetPriority(ZPTaskID task, uint32_t schedClass) {
    ZPTaskTCB* t = FindTask(task);
    if (!t) return;
    const uint32_t mask = kZPTaskNeverHot | kZPTaskHotOnce | kZPTaskHotAlways;
    t->flags = (t->flags & ~mask) | (schedClass & mask);
}

void ZPTaskSetSuperHot(bool on, ZPTaskID task) {
    ZPTaskTCB* t = FindTask(task);
    if (!t) return;
    if (on) {
        ZPTaskTCB* old = gK.superhot;
        gK.superhot = t;
        if (old && old != t && old->state == kZPTaskReady && !old->list && old != gK.cur) Place(old);
        if (t->state == kZPTaskReady) ListRemove(t);
    } else if (gK.superhot == t) {
        gK.superhot = nullptr;
        if (t->state == kZPTaskReady && !t->list) Place(t);
    }
}

bool ZPTaskInFiberStart(const void* address) {
    const char* p = static_cast<const char*>(address);
    const char* start = reinterpret_cast<const char*>(&TaskStart);
    const char* ret = static_cast<const char*>(gStartReturn);
    if (!ret) return false;
    const char* lo = start < ret ? start : ret;
    const char* hi = start < ret ? ret : start;
    return p >= lo && p <= hi;
}

int ZPTaskEpollFd() {
    EnsureEpoll();
    return gEpollFd;
}

void ZPTaskSetEpollHandler(ZPTaskEpollHandler handler) { gEpollHandler = handler; }

bool ZPTaskWatchFd(int fd, uint32_t events, ZPTaskID task) {
    if (!task) task = ZPTaskCurrent();
    if (fd < 0 || !task || (task.value & kFdWatchMask)) return false;
    epoll_event ev{};
    ev.events = events | EPOLLET;
    ev.data.u64 = kFdWatchTag | task.value;
    if (epoll_ctl(ZPTaskEpollFd(), EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    gFdWatches.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void ZPTaskUnwatchFd(int fd) {
    if (fd >= 0 && epoll_ctl(ZPTaskEpollFd(), EPOLL_CTL_DEL, fd, nullptr) == 0)
        gFdWatches.fetch_sub(1, std::memory_order_relaxed);
}

bool ZPTaskStackBounds(ZPTaskID task, uint64_t* lo, uint64_t* hi) {
    ZPTaskTCB* t = FindTask(task);
    if (!t || !t->fiber || !t->fiber->stackBottom) return false;
    *lo = reinterpret_cast<uint64_t>(t->fiber->stackBottom);
    *hi = *lo + t->fiber->stackSize;
    return true;
}

void ZPTaskTrimStack() {
    if (!gK.cur || !gK.cur->fiber) return;
    gK.cur->trimOwed = false;
    volatile char here = 0;
    zptask::FiberTrimUnused(gK.cur->fiber, const_cast<const char*>(&here));
}

void ZPTaskTrimStackWhenIdle() {
    if (!gK.cur || !gK.cur->fiber || gK.cur->trimOwed) return;
    gK.cur->trimOwed = true;
    gK.trimsOwed++;
}

bool ZPTaskSavedContext(ZPTaskID task, uint64_t* rip, uint64_t* rsp, uint64_t* rbp) {
    ZPTaskTCB* t = FindTask(task);
    if (!t || t == gK.cur || !t->fiber || !t->fiber->ctx || t->fiber->entry) return false;
    // Boost.Context's x86-64 switch saves, from the context pointer up: MXCSR and the x87 control
    // word, r12-r15, rbx, rbp, and the return address of the switch call.
    const uint64_t* saved = static_cast<const uint64_t*>(t->fiber->ctx);
    *rbp = saved[6];
    *rip = saved[7];
    *rsp = reinterpret_cast<uint64_t>(saved + 8);
    return true;
}
