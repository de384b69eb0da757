// The task kernel's private state, shared by its source files (and by the kernel's tests,
// which look at counters no public call reports).
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "task_fiber.h"
#include "zp/zp_task.h"
#include "zp/zp_worker.h"

namespace zptask {
inline int64_t MonotonicMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The kernel's own stopwatch and wake times: monotonic microseconds. A switch reads it every
// time, and a vDSO clock read costs several context switches, so where the processor's time
// stamp counter is the system's clock source the value is extrapolated from it between
// anchors taken with the monotonic clock well under every millisecond. Per thread: workers
// read it too.
struct StampClock {
    uint64_t anchorStamp = 0;    // counter value at the last anchor
    int64_t anchorMicros = 0;    // monotonic microseconds at the last anchor
    uint64_t span = 0;           // counter distance after which a new anchor is taken
    uint64_t microsPerStamp = 0; // 32.32 fixed point; 0 until calibrated
    int64_t last = 0;            // never goes back
    bool anchorTight = false;    // the last anchor's two counter readings were close
    int mode = 0;                // 0 not decided, 1 counter, 2 monotonic clock only
};
extern thread_local StampClock tStampClock;
int64_t NowMicrosSlow();

inline int64_t NowMicros() {
#if defined(__x86_64__)
    StampClock& c = tStampClock;
    if (c.mode == 1) {
        uint64_t d = __builtin_ia32_rdtsc() - c.anchorStamp;
        if (d < c.span && c.microsPerStamp) {
            int64_t v = c.anchorMicros + int64_t((unsigned __int128)d * c.microsPerStamp >> 32);
            if (v > c.last) c.last = v;
            return c.last;
        }
        return NowMicrosSlow();
    }
    if (c.mode == 0) return NowMicrosSlow();
#endif
    return MonotonicMicros();
}
}  // namespace zptask

struct ZPTaskList {
    ZPTaskTCB* head = nullptr;
    ZPTaskTCB* tail = nullptr;
};

struct ZPSemaphore {
    uint32_t tag;  // kSemaTag while valid
    int32_t count;
    ZPTaskList waiters;
};

namespace zptask {

constexpr uint32_t kSemaTag = 0x53656D61;   // 'Sema'
constexpr uint32_t kSemaDead = 0xFFFFEEEE;
constexpr uint64_t kGuard = 0x5A50544BULL;  // fixed guard of the check word
constexpr uint32_t kFlagCreated = 0x10;
constexpr uint32_t kFlagWakeOnEvent = 0x20;
constexpr int kSlots = 100;

struct TaskValue {
    const void* key;
    void* value;
};

// A message as the kernel keeps it.
struct TaskMsg : ZPTaskMessage {
    ZPTaskID receiver;
    enum Where : uint8_t { kQueued, kTaken, kDone } where = kQueued;
    bool failed = false;   // the receiver ended before replying
    bool orphan = false;   // the sender was killed before the reply
    ZPTaskID deadSender;   // that sender, whose stack is kept while the receiver holds this
};

}  // namespace zptask

struct ZPTaskTCB {
    ZPTaskTCB* next;
    ZPTaskTCB* prev;
    ZPTaskList* list;
    uint64_t check;
    ZPTaskID id;
    uint32_t events;
    zptask::TaskMsg* msgHead;
    zptask::TaskMsg* msgTail;
    void* ownerData;
    uint32_t state;
    uint32_t flags;
    uint64_t waitObject;   // mask, wake time (64-bit µs), message, work item or semaphore
    int32_t units;
    uint32_t stackSize;
    ZPTaskProc entry;
    zptask::Fiber* fiber;
    uint32_t loopPass;
    uint32_t generation;
    uint32_t loopRuns;
    uint32_t countedRuns;
    uint32_t runs;
    uint32_t ioCount;
    uint32_t counters[9];
    double runSeconds;
    double longestRun;
    int64_t number;
    zptask::TaskValue* values;
    uint32_t valueCount;
    uint32_t valueCapacity;
    char name[32];
    // Bookkeeping of this implementation.
    zptask::TaskMsg* sending;  // the message this task sent and waits on, until it resumes
    ZPWorkItem* ioItem;        // the work item it submitted last
    uint32_t itemsOut;         // its work items handed to a pool and not yet collected
    uint32_t heldMessages;     // after it was killed: its messages a receiver still holds
    uint32_t timedPlace;       // 1 + its index in the kernel's heap of timed waits; 0 when not there
    bool trimOwed;             // its stack is given back at the kernel's next long sleep
    uintptr_t lowestItem;      // lowest address of its items out that live on its own stack
    bool traceOnResume;
};

namespace zptask {

struct Kernel {
    bool initialised = false;
    bool switched = false;     // the kernel has switched to a task
    ZPTaskTCB* cur = nullptr;
    ZPTaskTCB* prev = nullptr;
    ZPTaskTCB* superhot = nullptr;
    ZPTaskTCB* idle = nullptr;
    ZPTaskTCB* lastCreated = nullptr;
    uint32_t taskCount = 0;
    int32_t sched = 0;         // switching only while above 0
    int32_t ending = 0;        // above 0 while a task is being ended
    int64_t switchStart = 0;   // µs when the running task got the processor
    int64_t hotBudget = 0;
    int64_t hotBudgetAtPass = 0;
    int32_t hotCycle = 0;
    int64_t lastPassEnd = 0;
    int64_t lastScan = 0;
    int lastSlot = 0;
    int64_t lastSwitch = 0;
    int64_t lastEpollPoll = 0;
    int64_t lastRefresh = 0;   // of the program's cached clock
    int64_t passNow = 0;       // the time a pass just took, for the switch that follows
    void** ownerSlot = nullptr;
    ZPTaskList hot;
    ZPTaskList ready1;
    ZPTaskList ready2;
    ZPTaskList* running = &ready1;
    ZPTaskList* ready = &ready2;
    ZPTaskList wait;
    ZPTaskList slots[kSlots];
    uint32_t timedCount = 0;
    // The timed waiters ordered by wake time (a binary heap, earliest first): the next due wait
    // and the waits due now are found without a walk over every sleeping task. Room for every
    // task is reserved when the task is made, so that putting one in never allocates.
    std::vector<ZPTaskTCB*> timedHeap;
    uint32_t trimsOwed = 0;    // tasks that may owe a stack trim (ZPTaskTrimStackWhenIdle)
    std::unordered_map<uint64_t, ZPTaskTCB*> live;
    std::unordered_set<TaskMsg*> messages;
    Fiber mainFiber;
    Fiber* runningFiber = &mainFiber;
    Fiber* toRelease = nullptr;

    // Statistics.
    uint32_t generation = 1;
    int64_t resetTime = 0;
    uint32_t resetDateTime = 0;
    uint32_t passes = 0;
    uint32_t switches = 0;
    uint32_t switchesAtReset = 0;
    uint32_t idleRuns = 0;
    uint32_t earlyWakes = 0;
    uint32_t blocks = 0;
    uint32_t hotPicks = 0;
    uint32_t ltasks = 0;
    int64_t longestPass = 0;
    int64_t totalPass = 0;
    uint32_t hotHwmPerTask = 0;
    int64_t hotHwmPerPass = 0;

    // Counters of this implementation, for tests.
    uint64_t sleeps = 0;       // epoll waits that could block
    uint64_t sleepReturns = 0; // returns from those
};

struct Settings {
    int hotLimit = 100;
    int hotLimitPerTask = 100;
    int hotCycle = 3;
    int sleepMs = -1;
    int idleSleepMs = -2;
    int trace = 0;
    int sleepMode = -1;
    int limitIO = 128;
    bool limitIORead = false;
};

extern Kernel gK;
extern Settings gS;
// Tasks that ended while a worker still held one of their work items, or while a receiver
// still held one of their messages (both live on, or point into, their stack): released
// when the last item comes back and the last such message is answered or dropped.
// Outlives a kernel run, like the worker pools.
extern std::unordered_map<uint64_t, ZPTaskTCB*> gZombies;
extern const int kOwnerKey;             // the kernel's task-local key (owner value)

// Kernel internals used across its files.
ZPTaskTCB* FindTask(ZPTaskID id);       // null id -> running task; unknown -> null
bool CanBlock();                        // a task runs, switching is allowed, none is ending
inline bool SwitchingAllowed() { return gK.sched > 0; }
void ListAppend(ZPTaskList* list, ZPTaskTCB* t);
void ListRemove(ZPTaskTCB* t);
void MakeReady(ZPTaskTCB* t);
void Block(ZPTaskTCB* t, uint32_t state, ZPTaskList* list);  // state, list, blocks + 1
void SwitchAway();                      // pick the next task and switch to it
void ReleaseKilled(ZPTaskTCB* t);       // frees a killed task's block; its stack at the next switch
// A dead task keeps its stack while items or held messages still reach into it.
bool MustKeepStack(const ZPTaskTCB* t);
// Releases the dead task once nothing reaches into its stack any more.
void ReleaseZombieIfDone(uint64_t id);
void ReleasePendingFibers();            // releases the stacks given up so far

// Waits, messages, values (task_wait.cpp).
void DetachFromSemaphore(ZPTaskTCB* t);
void MessagesOnTaskEnd(ZPTaskTCB* t);   // the task ends: fail its senders, drop its sends
void FreeAllMessages();
void FreeValues(ZPTaskTCB* t);

// Wakes asked for from other threads, drained by the kernel at every pick.
void DrainRemoteWakes();
bool RemoteWakesPending();

// Work items (task_worker.cpp).
void WorkerCompletionStep();
// True when finished items or wakes from other threads wait (then no sleep is needed). It does
// not poll: an item that finishes later wakes the sleeping kernel thread.
bool PollForDoneItems();
// Set by other threads: wakes wait for the kernel thread, finished items for collection.
extern std::atomic<bool> gRemotePending;
extern bool gPending;               // some pool holds items it could not queue yet
extern ZPWorkQueue* const gDoneQueue;
// The pick's cheap test before it drains either.
inline bool CompletionsWaiting() {
    return gRemotePending.load(std::memory_order_acquire) || gPending || (gDoneQueue && gDoneQueue->Count() > 0);
}
void WakeKernelUnlessPolling();
bool WorkerDonePending();               // finished items wait for collection

// Sleeps the kernel thread in epoll until the deadline (µs, -1 forever), a wake-up or a
// socket event.
void KernelSleep(int64_t deadlineMicros);

}  // namespace zptask
