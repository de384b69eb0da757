// Blocking work handed from tasks to pools of operating-system threads.
//
// A task must never block the kernel thread. It packs a blocking operation into a
// ZPWorkItem and calls Run: the item goes to the "Disk IO" pool, the task waits in IOWait,
// a worker thread runs the operation, and the kernel makes the task ready again when the
// item comes back. Before the kernel has switched to a task, or with no pool, the
// operation runs inline on the calling thread.
#pragma once

#include <atomic>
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

// Flag bits the kernel owns (Run clears them).
enum : uint32_t {
    kZPWorkQueued = 0x01,     // handed to a pool
    kZPWorkCollected = 0x02,  // came back and was collected by the kernel
};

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

    // Zeroes the item (the ZPWorkItem part only), sets kind and value, status -1.
    void Init(uint32_t kind, uint64_t value);
    // Runs op on a pool thread (useWorker, from a task while scheduling runs) or inline.
    // Returns the result when wait is set, else 0; without wait the item must stay alive
    // until the kernel has collected it (kZPWorkCollected).
    int64_t Run(ZPWorkProc op, bool useWorker = true, bool wait = true);
};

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
// Stops and deletes every pool (waits for their threads); items still queued are dropped.
bool ZPStopWorkerThreads();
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
