// Blocking work handed from tasks to pools of operating-system threads.
//
// A task must never block the kernel thread. It packs a blocking operation into a
// ZPWorkItem and calls Run: the item goes to the "Disk IO" pool, the task waits in IOWait,
// a worker thread runs the operation, and the kernel makes the task ready again when the
// item comes back. Before the kernel has switched to a task, or with no pool, the
// operation runs inline on the calling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "zp/zp_task.h"
#include "zp/zp_thread.h"
#include "zp/zp_types.h"

class ThreadPool;
struct ZPWorkItem;

// An operation: runs on a worker thread, returns the item's result.
typedef int64_t (*ZPWorkProc)(ZPWorkItem* item);

// Status returned for an item without an operation (bad arguments).
constexpr int64_t kZPWorkNoOperation = 4125;

// Flag bits the kernel owns (Run clears them; Init clears all three).
enum : uint32_t {
    kZPWorkQueued = 0x01,     // handed to a pool
    kZPWorkCollected = 0x02,  // came back and was collected by the kernel
    kZPWorkCancelled = 0x04,  // Cancel was called, or the pools are stopping
};

// How long ZPStopWorkerThreads waits for busy threads by default.
constexpr uint32_t kZPWorkStopDeadlineMs = 10000;

// A work item, as a rule a local of the submitting task, alive until Run returns. The
// operation areas and the arguments belong to the operation; callers may also derive a
// plain struct (no virtual functions) from ZPWorkItem and cast back in the operation.
struct ZPWorkItem {
    int64_t result;
    uint8_t opArea1[12];
    int16_t status;           // -1 after Init
    uint32_t flags;
    uint8_t opArea2[36];
    ZPWorkProc operation;
    uint8_t opArea3[8];
    double elapsed;           // seconds the operation ran on the worker thread
    uint32_t kind;            // operation code given to Init
    uint64_t value;           // operation value given to Init
    union {
        uint8_t bytes[72];
        uint64_t u64[9];
        int64_t i64[9];
        void* ptr[9];
    } args;
    ZPTaskID submitter;
    ZPWorkItem* next;
    int64_t submitted;        // microseconds when handed over
    ThreadPool* pool;
    int32_t cancelFd;         // descriptor + 1 that Cancel shuts down; 0 for none (the last
                              // member: Init zeroes the item up to its end)

    // Zeroes the item (the ZPWorkItem part only), sets kind and value, status -1.
    void Init(uint32_t kind, uint64_t value);
    // Runs op on a pool thread (useWorker, from a task while scheduling runs) or inline.
    // Returns the result when wait is set, else 0; without wait the item must stay alive
    // until the kernel has collected it (kZPWorkCollected).
    int64_t Run(ZPWorkProc op, bool useWorker = true, bool wait = true);

    // Cancelling. An operation that blocks on a socket names it here: Cancel (and the
    // stopping of the pools) shuts it down, which ends a blocked read or write at once. An
    // operation on another kind of descriptor waits through ZPWorkWaitFd instead.
    void SetCancelDescriptor(int fd) { cancelFd = fd >= 0 ? fd + 1 : 0; }
    // Asks the item to end early: an item not yet started does not run (its result is
    // kZPWorkNoOperation); a running one has its descriptor shut down and sees Cancelled().
    // Any thread may call it while the item is out.
    void Cancel();
    bool Cancelled() const;
};

// Readable from the moment the pools begin to stop until they are started again: an
// operation that must not hold up the stop polls it beside its own descriptor.
int ZPWorkStopFd();
// Waits until fd is ready for events (poll bits) or timeoutMs passes (-1 forever), giving up
// when the item is cancelled or the pools stop. 1 ready, 0 timed out, -1 with errno
// ECANCELED when cancelled or stopping (other errno values from poll).
int ZPWorkWaitFd(ZPWorkItem* item, int fd, short events, int timeoutMs);

// A small blocking queue of work items. Threads block in Pop; the kernel thread only ever
// uses PushList and PopAll, which never wait for the lock.
class ZPWorkQueue {
public:
    bool Push(ZPWorkItem* item);                 // true when the queue was empty before
    bool PushList(ZPWorkItem* head, ZPWorkItem* tail, int count);  // false if the lock is busy
    ZPWorkItem* Pop();                           // blocks; null once shut down and empty
    ZPWorkItem* PopAll();                        // the whole chain, or null (empty or busy)
    void Shutdown();
    void Reopen();
    int32_t Count() const { return count_.load(std::memory_order_acquire); }

private:
    std::mutex lock_;
    std::condition_variable cond_;
    std::atomic<int32_t> count_{0};
    bool shutdown_ = false;
    ZPWorkItem* head_ = nullptr;
    ZPWorkItem* tail_ = nullptr;
};

// What every thread of a pool is handed.
struct ZPPoolThreadContext {
    std::atomic<int32_t> active{0};
    std::atomic<int32_t> stop{0};
    ZPWorkQueue* workQueue = nullptr;
    ZPWorkQueue* doneQueue = nullptr;
    std::mutex lock;  // guards the active count's changes, as the standard loop does
    // Under the lock as well: the items the threads run now, and how many threads ended.
    std::vector<ZPWorkItem*> running;
    uint32_t ended = 0;
    std::condition_variable endedCond;
};

typedef int (*ZPThreadPoolProc)(ZPPoolThreadContext* context);

// A named group of threads that take items from a work queue, run them, time them and hand
// them back through the shared done queue.
class ThreadPool {
public:
    ThreadPool(const char* name, uint32_t threadCount, ZPThreadPoolProc proc, uint32_t stackSize,
               uint32_t reserved, uint32_t priority);
    virtual ~ThreadPool();

    bool Start();
    void Stop();    // asks the threads to end; repeat until ActiveThreads() is 0
    void Join();    // waits for every started thread to end
    // Asks the threads to end, cancels the items they run, and waits until deadline (a
    // steady-clock time) for the threads to end. True when all ended (and were joined);
    // otherwise the busy threads are left to finish on their own and are listed on the
    // diagnostic channel with the items they run.
    bool StopUntil(std::chrono::steady_clock::time_point deadline);
    int64_t Submit(ZPWorkItem* item, bool wait);

    const char* Name() const { return name_ + 1; }  // name_ is a counted string
    uint32_t ThreadCount() const { return threadCount_; }
    int32_t ActiveThreads() const { return context_.active.load(); }
    uint32_t InFlight() const { return inFlight_; }
    uint32_t HighestInFlight() const { return highestInFlight_; }
    void ClearCounters() { highestInFlight_ = inFlight_; }

    // Kernel-thread internals.
    bool FlushPending();       // passes the pending items to the work queue, without waiting
    void ItemCollected() { if (inFlight_) inFlight_--; }
    ZPWorkItem* TakePending();  // the pending chain (used when the pools stop)
    ZPWorkQueue* WorkQueue() { return &workQueue_; }

    ThreadPool* nextPool = nullptr;
    ThreadPool* prevPool = nullptr;

private:
    ZPWorkItem* pendingHead_ = nullptr;
    ZPWorkItem* pendingTail_ = nullptr;
    int pendingCount_ = 0;
    ZPWorkQueue workQueue_;
    ZPThreadPoolProc proc_;
    uint32_t stackSize_;
    uint32_t reserved_;
    uint32_t priority_;
    ZPPoolThreadContext context_;
    char name_[52];
    uint32_t threadCount_;
    uint32_t inFlight_ = 0;
    uint32_t highestInFlight_ = 0;
    std::vector<ZPThreadHandle> threads_;
};

// The pools.
ThreadPool* ZPNewThreadPool(const char* name, uint32_t threadCount, ZPThreadPoolProc proc,
                            uint32_t stackSize, uint32_t reserved, uint32_t priority);
void ZPDeleteThreadPool(ThreadPool** pool);
int ZPStandardPoolThread(ZPPoolThreadContext* context);
ZPWorkQueue* ZPDoneQueue();
ThreadPool* ZPDiskIOPool();        // null when not started or MaxWorkers is 0
ThreadPool* ZPDedicatedIOPool();

// Reads "MaxWorkers", "MaxDedicatedWorkers", "WorkerPrio", "DedicatedWorkerPrio" of
// "MGSetup" and starts "Disk IO" (and "Dedicated IO"). False when already started or a pool
// could not be created.
bool ZPInitWorkerThreads();
// Stops and deletes every pool: cancels the items running (see ZPWorkItem::Cancel), drops
// the items not yet started (result kZPWorkNoOperation) and waits up to deadlineMs for the
// threads. True when every thread ended; false when some were still busy at the deadline:
// they are listed on the diagnostic channel and left to finish on their own (their pool is
// kept for them), and their items are collected like any other when they come back.
bool ZPStopWorkerThreads(uint32_t deadlineMs = kZPWorkStopDeadlineMs);
// Setters; false once the pools are started.
bool ZPSetMaxWorkers(int32_t count);
bool ZPSetWorkerPrio(int32_t level);
bool ZPSetMaxDedicatedWorkers(int32_t count);
bool ZPSetDedicatedWorkerPrio(int32_t level);

// The running task waits in IOWait until the work item it submitted last is collected.
void ZPTaskWaitIO();

struct ZPWorkerStats {
    uint32_t unused0;
    uint32_t unused1;
    uint32_t unused2;
    uint32_t diskThreads;
    uint32_t diskInFlight;
    uint32_t unused5;
};
void ZPGetWorkerStats(ZPWorkerStats* stats, bool reset);
