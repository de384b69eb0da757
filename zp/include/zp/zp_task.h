// The cooperative task kernel: tasks on fibers, all on one operating-system thread (the
// kernel thread), switching only inside kernel calls. Also the ways tasks wait for each
// other: event waits, counting semaphores, messages with a reply, task-local values.
//
// Every operation runs on the kernel thread. Operations that take a task id accept a null
// id for the running task and ignore ids of tasks that have ended.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zp/zp_types.h"

struct ZPTaskTCB;  // the kernel's private control block
struct ZPSemaphore;

// A task id. Each task gets a number from a 64-bit counter that is never reused, and the
// id is that number: an id kept after its task ended is simply unknown to the kernel and
// can never reach a task created later. A null id (nullptr or 0) means "the running task"
// where an operation accepts it.
struct ZPTaskID {
    uint64_t value = 0;
    constexpr ZPTaskID() = default;
    constexpr ZPTaskID(std::nullptr_t) {}
    constexpr explicit ZPTaskID(uint64_t v) : value(v) {}
    constexpr explicit operator bool() const { return value != 0; }
    friend constexpr bool operator==(ZPTaskID a, ZPTaskID b) { return a.value == b.value; }
};

// Task states, as the dumps name them.
enum ZPTaskState : uint32_t {
    kZPTaskReady = 0,      // "Ready"
    kZPTaskWaiting = 1,    // "Waiting": an event wait
    kZPTaskReplyWait = 2,  // "ReplyWait": waits for the reply to a message it sent
    kZPTaskIOWait = 3,     // "IOWait": waits for a work item on a worker thread
    kZPTaskTimedWait = 4,  // "TimedWait"
    kZPTaskSemaWait = 5,   // "SemaWait"
    kZPTaskIdle = 6,       // "Idle": the idle task between its runs
    kZPTaskDead = 7,       // "Dead", also reported for unknown ids
};

// Scheduling classes for ZPTaskSetPriority.
enum : uint32_t {
    kZPTaskNeverHot = 0x01,
    kZPTaskHotOnce = 0x02,
    kZPTaskHotAlways = 0x08,
};

// Bit of the event word that says a message is pending.
constexpr uint32_t kZPTaskMessageEvent = 0x20000;

typedef void (*ZPTaskProc)(ZPTaskID task);
typedef ZPErr (*ZPTaskMainProc)(void* param);
typedef void (*ZPTaskOutputProc)(const char* text);

// ---- Running the kernel -------------------------------------------------------------------

// Initialises the kernel, creates the idle task and calls first(param) on the calling
// thread, which becomes the kernel thread. Scheduling is off until first() calls
// ZPTaskLeaveCritical(false); its first ZPTaskYield starts the tasks and returns when no
// task is left (or the idle task ended). first() then calls ZPTaskEnterCritical(false) and
// returns; its result is the result of ZPTaskRunKernel. ownerSlot, when given, receives the
// owner data of the task switched in at every switch (null when none runs).
// mainStackSize and flag are accepted for compatibility and not used.
ZPErr ZPTaskRunKernel(uint32_t mainStackSize, void** ownerSlot, int flag, ZPTaskMainProc first,
                      void* param);

// Creates a Ready task at the tail of the Ready list. The stack size is rounded down to a
// multiple of 16 and must be at most 0xFFFF0 or exactly 0x100000; otherwise null.
ZPTaskID ZPTaskCreate(uint32_t stackSize, ZPTaskProc entry, void* ownerData, uint32_t reserved = 0);

// Ends a task. Killing the running task never returns. Killing another task releases it
// at once (its stack on the next switch, or, while a worker still runs its work item, when
// that item comes back); a killed task is never made ready again by a late wake, reply or
// finished work item.
void ZPTaskKill(ZPTaskID task);

// ---- Yields ---------------------------------------------------------------------------------

void ZPTaskYield();
// Timed wait. With wakeOnEvent an idle kernel in sleep mode 0 may end the wait early.
// 0 microseconds is a plain yield.
void ZPTaskYieldMicros(uint32_t micros, bool wakeOnEvent);
void ZPTaskYieldTicks(uint32_t ticks, bool wakeOnEvent);     // at most 36000 ticks
void ZPTaskYieldMillis(uint32_t millis, bool wakeOnEvent);   // at most 600000 ms
// Yields when the running task has held the processor at least that long; 1 if it did.
int ZPTaskYieldIfSliceUsed(uint32_t micros);
int ZPTaskYieldIfSliceUsedMillis(uint32_t millis);

// ---- Identity and state ---------------------------------------------------------------------

ZPTaskID ZPTaskCurrent();                 // null off the kernel thread or when no task runs
int64_t ZPTaskNumber(ZPTaskID task);      // 0 if unknown (or no task runs, for null)
void* ZPTaskOwnerData(ZPTaskID task);     // the data given to ZPTaskCreate
void ZPTaskSetName(ZPTaskID task, const char* name);  // at most 31 characters are kept
// Off the kernel thread "<thread>", with no running task "<mainline>", unknown task "".
// The text stays valid until the task's name changes or the task ends.
const char* ZPTaskGetName(ZPTaskID task);
void ZPTaskCopyName(ZPTaskID task, char* out, size_t outSize);
bool ZPTaskGetState(ZPTaskID task, uint32_t* state);  // false and kZPTaskDead if unknown
const char* ZPTaskStateName(uint32_t state);

// The kernel's heartbeat, readable from any thread without a lock: the number of the task the
// kernel thread is running (0 while it is between tasks: scheduling, sleeping at the end of a
// pass or idle, and when no kernel runs) and the count of scheduler passes. A task that holds
// the kernel thread keeps both still; any yield moves the pass count on.
struct ZPKernelHeartbeat {
    int64_t task = 0;
    uint64_t passes = 0;
};
ZPKernelHeartbeat ZPTaskHeartbeat();
// True once a kernel run has returned (until the next run starts).
bool ZPTaskKernelEnded();

// ---- Critical regions, settings, scheduling classes -------------------------------------------

// Lower and raise the scheduling counter; switching is allowed only while it is above 0.
// With osLock they also take and release the kernel's OS lock.
int ZPTaskEnterCritical(bool osLock);
int ZPTaskLeaveCritical(bool osLock);

// Reads the "MGSetup" and "Debug" settings of the kernel (done by ZPTaskRunKernel).
void ZPTaskReadSettings();
// 0 High, 1 Medium, 2 Low; any other value is stored as 1.
void ZPTaskSetSleepMode(int mode);
int ZPTaskGetSleepMode();
void ZPTaskTraceOnResume(ZPTaskID task);
void ZPTaskSetPriority(ZPTaskID task, uint32_t schedClass);
void ZPTaskSetSuperHot(bool on, ZPTaskID task);
bool ZPTaskInFiberStart(const void* codeAddress);
// The stack of a task (null: the running one): [lo, hi). False for an unknown task or one that
// runs on its thread's own stack.
bool ZPTaskStackBounds(ZPTaskID task, uint64_t* lo, uint64_t* hi);
// Gives back the memory of the running task's stack below its present depth: a task that
// serves one connection after another calls it between them, so that a deep session once does
// not keep its pages for the task's life.
void ZPTaskTrimStack();
// The same, done for the running task once the kernel next goes to sleep with nothing due for a
// while: a task that serves connection after connection under load does not give its pages back
// (and flush every processor's page tables) between each two of them, and the pages still go
// back when the load is over.
void ZPTaskTrimStackWhenIdle();
// Where a suspended task stopped: its instruction, stack and frame pointers as its last switch
// saved them. False for the running task, an unknown task, or one that has not run yet.
bool ZPTaskSavedContext(ZPTaskID task, uint64_t* rip, uint64_t* rsp, uint64_t* rbp);

// The epoll set the kernel thread sleeps on when idle; the worker wake-up is part of it.
// Sockets added to it end the idle sleep; their events are handed to the handler below
// (on the kernel thread), which is also polled every 100 µs at most while the kernel is busy,
// and at once when no task is ready and the kernel may not sleep (sleep mode 0).
int ZPTaskEpollFd();
struct epoll_event;
typedef void (*ZPTaskEpollHandler)(const struct epoll_event* events, int count);
void ZPTaskSetEpollHandler(ZPTaskEpollHandler handler);
// A file (a pipe, a process descriptor) whose readiness wakes one task: it joins the epoll set
// edge-triggered for `events` (EPOLLIN, EPOLLOUT; errors and hang-ups always count), and each
// event makes the task ready if it is in an event or timed wait (ZPTaskYieldMicros with
// wakeOnEvent). An event for a task that does not wait is dropped, so the task reads or writes
// until EAGAIN and then waits without yielding in between (events reach tasks only between
// them, on the kernel thread). Null task: the running one. False
// when the file cannot join the set. Unwatch before the file is closed.
bool ZPTaskWatchFd(int fd, uint32_t events, ZPTaskID task = nullptr);
void ZPTaskUnwatchFd(int fd);

// ---- Event waits --------------------------------------------------------------------------

// Blocks the running task until ZPTaskWake or a message wakes it; returns mask & events.
// Returns 0 at once when the task cannot block.
uint32_t ZPTaskWaitEvents(uint32_t mask);
// Only for a task in Waiting or TimedWait: its event word = value, and it is made ready.
// Any thread may call it: from another thread the wake is queued, the kernel thread is woken
// and applies it at its next pick (a task that has ended by then is left alone).
void ZPTaskWake(ZPTaskID task, uint32_t value);

// ---- Counting semaphores ----------------------------------------------------------------------

// Releases serve waiters in strict arrival order: a large request holds back smaller ones
// behind it. A new request that finds enough free units takes them at once, waiters or not.
ZPSemaphore* ZPTaskNewSemaphore(int32_t initialCount);
// Takes units, waiting when asked. False when the semaphore is invalid, when it would have
// to wait and may not, or when it was disposed while the task waited. An acquire that
// cannot block (critical region, a task being ended) returns false and takes nothing.
bool ZPTaskAcqSemaphore(ZPSemaphore* sem, int32_t units, bool wait);
bool ZPTaskRelSemaphore(ZPSemaphore* sem, int32_t units);
// Releases all waiters with failure, frees the semaphore and clears the variable.
bool ZPTaskDisposeSemaphore(ZPSemaphore** sem);
bool ZPTaskSemaphoreAvailable(ZPSemaphore* sem, int32_t units);
int32_t ZPTaskSemaphoreCount(ZPSemaphore* sem);  // available units, 0 if invalid

// ---- Messages -------------------------------------------------------------------------------

// A message as the receiver sees it. The kernel owns the record; it stays valid until the
// receiver replies. The payload belongs to the sender: if the sender is killed before the
// reply, sender and payload become null.
struct ZPTaskMessage {
    ZPTaskMessage* next;
    ZPTaskID sender;
    int32_t reply;
    void* payload;
};

// Sends and waits for the reply. False (nothing sent) for an unknown receiver, the sender
// itself, or when the sender cannot block; false too when the receiver ended before
// replying. *reply gets the reply value (0 on failure).
bool ZPTaskSendMessage(ZPTaskID receiver, void* payload, int32_t* reply);
// The oldest message of the running task; with wait, blocks until one arrives. Null when
// there is none (or the task cannot block).
ZPTaskMessage* ZPTaskReceiveMessage(bool wait);
// Answers a message and wakes its sender. A message already answered is ignored.
void ZPTaskReplyMessage(ZPTaskMessage* message, int32_t value);

// ---- Task-local values ----------------------------------------------------------------------

// A key is the address of a variable that stands for the owning module.
bool ZPTaskSetValue(ZPTaskID task, const void* key, void* value);
void* ZPTaskGetValue(ZPTaskID task, const void* key);
void ZPTaskClearValues(ZPTaskID task);
// The running task's owner value (initially its task number).
bool ZPTaskSetObject(void* object);
void* ZPTaskGetObject(ZPTaskID task);

// Counts an I/O call of the running task and yields after `limit` calls since it last gave
// up the processor (-1: the "LimitIO" setting, 0: every call). 1 if it yielded.
int ZPTaskLimitIO(int32_t limit);

// A lock that tasks and threads can share: a task that finds it held yields.
void ZPTaskBusyLock(int32_t* counter);
void ZPTaskBusyUnlock(int32_t* counter);
int32_t ZPLockedIncrement(int32_t* counter);  // returns the value before the change
int32_t ZPLockedDecrement(int32_t* counter);

// ---- Statistics and dumps ---------------------------------------------------------------------

struct ZPTaskKernelStats {
    uint32_t msSinceReset;
    uint32_t resetDateTime;  // seconds since 1904
    double passes;
    double switches;         // since the last reset
    double unused1;
    double unused2;
    double idleRuns;
    double earlyWakes;
    double blocks;
    int64_t longestPassMs;
    int64_t totalPassMs;
    double hotPicks;
};

struct ZPTaskTaskStats {
    uint32_t msSinceReset;
    uint32_t resetDateTime;
    double passes;
    double switches;
    double unused;
    uint32_t loopRuns;
    uint32_t countedRuns;
    uint32_t runs;
    uint32_t counters[9];    // kept for the record's shape; never advanced
    double runSeconds;
    double longestRun;
    int64_t number;
    void* ownerValue;
    char name[32];
};

void ZPTaskDumpList(ZPTaskOutputProc out = nullptr);
void ZPTaskPrint(ZPTaskID task, int flag, ZPTaskOutputProc out);
void ZPTaskGetStats(ZPTaskKernelStats* stats, bool reset);
void ZPTaskGetTaskStats(ZPTaskTaskStats* stats, ZPTaskID task);
