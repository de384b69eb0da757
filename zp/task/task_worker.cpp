// Work items and the thread pools that run them: "Disk IO" serves every task; "Dedicated
// IO" only tasks registered as dedicated (none are).
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstring>
#include <new>

#include "zp/zp_clock.h"
#include "zp/zp_debug.h"
#include "zp/zp_settings.h"
#include "zp/zp_thread.h"
#include "task_internal.h"

using namespace zptask;

namespace {

ThreadPool* gPools = nullptr;       // newest first
int gPoolCount = 0;
ThreadPool* gDiskIO = nullptr;
ThreadPool* gDedicatedIO = nullptr;
bool gStarted = false;
// While the kernel thread polls the done queue for a moment it needs no wake-up call.

int32_t gMaxWorkers = 64;
int32_t gMaxDedicated = -1;         // -1: the MaxWorkers default
int32_t gWorkerPrio = 1;
int32_t gDedicatedPrio = 1;
bool gWorkerPrioSet = false;
bool gDedicatedPrioSet = false;

ZPWorkQueue& DoneQueue() {
    static ZPWorkQueue* q = new ZPWorkQueue;  // outlives every thread
    return *q;
}

}  // namespace

namespace zptask {
bool gPending = false;  // some pool holds items it could not queue yet
ZPWorkQueue* const gDoneQueue = &DoneQueue();
}  // namespace zptask

namespace {

struct ThreadStart {
    ZPThreadPoolProc proc;
    ZPPoolThreadContext* context;
};

uint32_t ThreadMain(void* arg) {
    ThreadStart start = *static_cast<ThreadStart*>(arg);
    delete static_cast<ThreadStart*>(arg);
    uint32_t result = uint32_t(start.proc(start.context));
    {
        std::lock_guard<std::mutex> g(start.context->lock);
        start.context->ended++;
    }
    start.context->endedCond.notify_all();
    return result;
}

// Pools whose threads were still busy when the pools stopped: their threads use the pool's
// queue and context until they end, so the pool is kept for good.
std::vector<ThreadPool*>& Abandoned() {
    static auto* pools = new std::vector<ThreadPool*>;
    return *pools;
}

// Readable while the pools stop (see ZPWorkStopFd).
std::atomic<int> gStopFd{-1};

int StopFd() {
    int fd = gStopFd.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    int made = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (made < 0) return -1;
    if (!gStopFd.compare_exchange_strong(fd, made)) {
        close(made);
        return fd;
    }
    return made;
}

void RingStop() {
    uint64_t one = 1;
    int fd = StopFd();
    if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
        // Already readable (the counter is full): nothing more to do.
    }
}

void ClearStop() {
    uint64_t v;
    int fd = StopFd();
    while (fd >= 0 && read(fd, &v, sizeof v) > 0) {
    }
}

// The pool still exists (the pools may have been stopped from another thread while an item
// waited on the done queue).
bool PoolLive(const ThreadPool* pool) {
    for (ThreadPool* p = gPools; p; p = p->nextPool)
        if (p == pool) return true;
    for (ThreadPool* p : Abandoned())
        if (p == pool) return true;
    return false;
}

void UnlinkPool(ThreadPool* p) {
    if (p->prevPool)
        p->prevPool->nextPool = p->nextPool;
    else if (gPools == p)
        gPools = p->nextPool;
    if (p->nextPool) p->nextPool->prevPool = p->prevPool;
    p->nextPool = p->prevPool = nullptr;
    if (p == gDiskIO) gDiskIO = nullptr;
    if (p == gDedicatedIO) gDedicatedIO = nullptr;
    gPoolCount--;
}

// An item came back: make its submitter ready, or release the task that was killed while
// the item was out.
void Collected(ZPWorkItem* item) {
    item->flags |= kZPWorkCollected;
    if (item->pool && PoolLive(item->pool)) item->pool->ItemCollected();
    uint64_t id = item->submitter.value;
    if (ZPTaskTCB* t = FindTask(item->submitter); t && item->submitter) {
        if (t->itemsOut) t->itemsOut--;
        if (!t->itemsOut) t->lowestItem = 0;
        if (t->ioItem == item) t->ioItem = nullptr;
        if (t->state == kZPTaskIOWait && t->waitObject == uint64_t(uintptr_t(item))) MakeReady(t);
        return;
    }
    auto z = gZombies.find(id);
    if (z == gZombies.end()) return;
    if (z->second->itemsOut) z->second->itemsOut--;
    ReleaseZombieIfDone(id);
}

void CollectDone() {
    ZPWorkItem* chain = DoneQueue().PopAll();
    while (chain) {
        ZPWorkItem* next = chain->next;
        chain->next = nullptr;
        Collected(chain);
        chain = next;
    }
}

}  // namespace

// ---- queue ----------------------------------------------------------------------------------

bool ZPWorkQueue::Push(ZPWorkItem* item) {
    item->next = nullptr;
    bool wasEmpty;
    {
        std::lock_guard<std::mutex> g(lock_);
        wasEmpty = head_ == nullptr;
        if (tail_)
            tail_->next = item;
        else
            head_ = item;
        tail_ = item;
        count_.fetch_add(1, std::memory_order_release);
    }
    // A popper looks at the queue under the lock before it blocks, so no item is left unseen.
    cond_.notify_one();
    return wasEmpty;
}

bool ZPWorkQueue::PushList(ZPWorkItem* head, ZPWorkItem* tail, int count) {
    if (!head) return true;
    std::unique_lock<std::mutex> g(lock_, std::try_to_lock);
    if (!g.owns_lock()) return false;
    if (tail_)
        tail_->next = head;
    else
        head_ = head;
    tail_ = tail;
    tail->next = nullptr;
    count_.fetch_add(count, std::memory_order_release);
    g.unlock();
    // One wake per item, so a batch reaches as many idle threads as it has items.
    for (int i = 0; i < count; i++) cond_.notify_one();
    return true;
}

ZPWorkItem* ZPWorkQueue::Pop() {
    // An idle thread blocks at once: a pusher's notify is cheaper than a core spent polling.
    std::unique_lock<std::mutex> g(lock_);
    cond_.wait(g, [this] { return head_ != nullptr || shutdown_; });
    ZPWorkItem* item = head_;
    bool more = false;
    if (item) {
        head_ = item->next;
        if (!head_) tail_ = nullptr;
        item->next = nullptr;
        count_.fetch_sub(1, std::memory_order_release);
        more = head_ != nullptr;
    }
    g.unlock();
    // A pusher counts each polling thread as taking one of its items, but two hand-overs in a
    // row can both count the same thread: whoever takes an item and sees more waiting passes
    // the wake-up on, so no item stays queued while a thread sleeps.
    if (more) cond_.notify_one();
    return item;
}

ZPWorkItem* ZPWorkQueue::PopAll() {
    if (count_.load(std::memory_order_acquire) == 0) return nullptr;
    std::unique_lock<std::mutex> g(lock_, std::try_to_lock);
    if (!g.owns_lock()) return nullptr;
    ZPWorkItem* chain = head_;
    head_ = tail_ = nullptr;
    count_.store(0, std::memory_order_release);
    return chain;
}

void ZPWorkQueue::Shutdown() {
    {
        std::lock_guard<std::mutex> g(lock_);
        shutdown_ = true;
    }
    cond_.notify_all();
}

void ZPWorkQueue::Reopen() {
    std::lock_guard<std::mutex> g(lock_);
    shutdown_ = false;
}

// ---- pools ----------------------------------------------------------------------------------

ThreadPool::ThreadPool(const char* name, uint32_t threadCount, ZPThreadPoolProc proc, uint32_t stackSize,
                       uint32_t reserved, uint32_t priority)
    : proc_(proc ? proc : ZPStandardPoolThread),
      stackSize_(stackSize),
      reserved_(reserved),
      priority_(priority),
      threadCount_(threadCount) {
    size_t n = name ? strnlen(name, 50) : 0;
    name_[0] = char(n);
    memcpy(name_ + 1, name, n);
    name_[n + 1] = 0;
}

ThreadPool::~ThreadPool() { Join(); }

bool ThreadPool::Start() {
    context_.active = 0;
    context_.stop = 0;
    context_.workQueue = &workQueue_;
    context_.doneQueue = &DoneQueue();
    for (uint32_t i = 1; i <= threadCount_; i++) {
        auto* start = new (std::nothrow) ThreadStart{proc_, &context_};
        ZPThreadId id = 0;
        // Room for the C library (and the sanitizers) whatever the pool asked for.
        size_t stack = stackSize_ < 262144 ? 262144 : stackSize_;
        ZPThreadHandle h = start ? ZPCreateThread(ThreadMain, start, stack, reserved_, int32_t(priority_), &id)
                                 : nullptr;
        if (!h) {
            delete start;
            return false;
        }
        threads_.push_back(h);
        char label[64];
        snprintf(label, sizeof label, "%s: %u/%u", Name(), i, threadCount_);
        ZPNameThread(id, label);
    }
    return true;
}

void ThreadPool::Stop() {
    context_.stop = 1;
    workQueue_.Shutdown();
}

bool ThreadPool::StopUntil(std::chrono::steady_clock::time_point deadline) {
    if (threads_.empty()) return true;
    Stop();
    std::unique_lock<std::mutex> g(context_.lock);
    for (ZPWorkItem* item : context_.running) item->Cancel();
    size_t started = threads_.size();
    context_.endedCond.wait_until(g, deadline, [&] { return context_.ended >= started; });
    if (context_.ended >= started) {
        g.unlock();
        for (ZPThreadHandle t : threads_) ZPThreadJoin(t);
        threads_.clear();
        return true;
    }
    // Say what is left behind: the threads run on until their operations return. The items
    // stay valid until the kernel collects them, but the lock is not held while writing.
    struct Left {
        uint32_t kind;
        uint64_t value;
        uint64_t task;
        int64_t submitted;
    };
    std::vector<Left> left;
    for (ZPWorkItem* item : context_.running)
        left.push_back({item->kind, item->value, item->submitter.value, item->submitted});
    size_t busy = started - context_.ended;
    g.unlock();
    int64_t now = ZPMicroseconds();
    ZPDebugPrintf("Worker pool \"%s\": %zu of %zu threads still busy at shutdown, left running:", Name(), busy,
                started);
    for (const Left& l : left)
        ZPDebugPrintf("  work item kind %" PRIu32 " value %" PRIu64 " of task %" PRIu64 ", running for %.1f s", l.kind,
                    l.value, l.task, double(now - l.submitted) / 1e6);
    for (ZPThreadHandle t : threads_) ZPThreadClose(t);
    threads_.clear();
    return false;
}

void ThreadPool::Join() {
    if (threads_.empty()) return;
    Stop();
    for (ZPThreadHandle t : threads_) ZPThreadJoin(t);
    threads_.clear();
}

bool ThreadPool::FlushPending() {
    if (!pendingHead_) return true;
    if (!workQueue_.PushList(pendingHead_, pendingTail_, pendingCount_)) return false;
    pendingHead_ = pendingTail_ = nullptr;
    pendingCount_ = 0;
    return true;
}

ZPWorkItem* ThreadPool::TakePending() {
    ZPWorkItem* chain = pendingHead_;
    pendingHead_ = pendingTail_ = nullptr;
    pendingCount_ = 0;
    return chain;
}

int64_t ThreadPool::Submit(ZPWorkItem* item, bool wait) {
    ZPTaskTCB* t = ZPIsKernelThread() ? gK.cur : nullptr;
    if (!t || !gK.switched || !SwitchingAllowed()) {
        item->result = item->operation ? item->operation(item) : kZPWorkNoOperation;
        item->flags |= kZPWorkCollected;
        return wait ? item->result : 0;
    }
    inFlight_++;
    if (inFlight_ > highestInFlight_) highestInFlight_ = inFlight_;
    item->submitted = ZPMicroseconds();
    item->submitter = t->id;
    item->pool = this;
    item->next = nullptr;
    item->flags |= kZPWorkQueued;
    t->ioItem = item;
    t->itemsOut++;
    // Remember how deep into its own stack the task's items reach, so that the end of the
    // task runs below them (see TaskStart).
    const char* lo = static_cast<const char*>(t->fiber->stackBottom);
    auto at = uintptr_t(item);
    if (lo && at >= uintptr_t(lo) && at < uintptr_t(lo) + t->fiber->stackSize &&
        (!t->lowestItem || at < t->lowestItem))
        t->lowestItem = at;
    if (pendingTail_)
        pendingTail_->next = item;
    else
        pendingHead_ = item;
    pendingTail_ = item;
    pendingCount_++;
    if (!FlushPending()) gPending = true;
    if (!wait) return 0;
    ZPTaskWaitIO();
    return item->result;
}

ThreadPool* ZPNewThreadPool(const char* name, uint32_t threadCount, ZPThreadPoolProc proc, uint32_t stackSize,
                            uint32_t reserved, uint32_t priority) {
    auto* p = new (std::nothrow) ThreadPool(name, threadCount, proc, stackSize, reserved, priority);
    if (!p) return nullptr;
    p->nextPool = gPools;
    if (gPools) gPools->prevPool = p;
    gPools = p;
    gPoolCount++;
    return p;
}

void ZPDeleteThreadPool(ThreadPool** pool) {
    if (!pool || !*pool) return;
    ThreadPool* p = *pool;
    UnlinkPool(p);
    delete p;
    *pool = nullptr;
}

int ZPStandardPoolThread(ZPPoolThreadContext* c) {
    {
        std::lock_guard<std::mutex> g(c->lock);
        c->active++;
    }
    while (c->stop.load() != 1) {
        ZPWorkItem* item = c->workQueue->Pop();
        if (!item) continue;
        {
            std::lock_guard<std::mutex> g(c->lock);
            c->running.push_back(item);
        }
        int64_t start = NowMicros();
        // An item cancelled before it started, or taken after the stop, does not run.
        if (item->Cancelled() || c->stop.load() == 1)
            item->result = kZPWorkNoOperation;
        else
            item->result = item->operation ? item->operation(item) : kZPWorkNoOperation;
        item->elapsed = double(NowMicros() - start) / 1e6;
        {
            std::lock_guard<std::mutex> g(c->lock);
            for (size_t i = 0; i < c->running.size(); i++) {
                if (c->running[i] != item) continue;
                c->running[i] = c->running.back();
                c->running.pop_back();
                break;
            }
        }
        // The kernel collects the whole done queue at once: wake it only for the first
        // item (decided under the queue's lock, so no wake-up is lost).
        if (c->doneQueue->Push(item)) WakeKernelUnlessPolling();
    }
    {
        std::lock_guard<std::mutex> g(c->lock);
        c->active--;
    }
    return 0;
}

ZPWorkQueue* ZPDoneQueue() { return &DoneQueue(); }
ThreadPool* ZPDiskIOPool() { return gDiskIO; }
ThreadPool* ZPDedicatedIOPool() { return gDedicatedIO; }

// ---- start and stop -------------------------------------------------------------------------

bool ZPSetMaxWorkers(int32_t count) {
    if (gStarted) return false;
    gMaxWorkers = count;
    return true;
}

bool ZPSetWorkerPrio(int32_t level) {
    if (gStarted) return false;
    gWorkerPrio = level;
    gWorkerPrioSet = true;
    return true;
}

bool ZPSetMaxDedicatedWorkers(int32_t count) {
    if (gStarted) return false;
    gMaxDedicated = count;
    return true;
}

bool ZPSetDedicatedWorkerPrio(int32_t level) {
    if (gStarted) return false;
    gDedicatedPrio = level;
    gDedicatedPrioSet = true;
    return true;
}

bool ZPInitWorkerThreads() {
    if (gStarted) return false;
    int32_t maxWorkers = ZPReadSettingInt("MGSetup", "MaxWorkers", gMaxWorkers);
    int32_t maxDedicated = ZPReadSettingInt("MGSetup", "MaxDedicatedWorkers", gMaxDedicated >= 0 ? gMaxDedicated : gMaxWorkers);
    int32_t prio = gWorkerPrioSet ? gWorkerPrio : ZPReadSettingInt("MGSetup", "WorkerPrio", 1);
    int32_t dedicatedPrio = gDedicatedPrioSet ? gDedicatedPrio : ZPReadSettingInt("MGSetup", "DedicatedWorkerPrio", 1);
    if (maxWorkers < 0) maxWorkers = 0;
    if (maxDedicated < 0) maxDedicated = 0;
    if (maxDedicated > 64) maxDedicated = 64;
    ZPKernelWakeFd();
    DoneQueue();
    ClearStop();
    if (maxWorkers > 0) {
        gDiskIO = ZPNewThreadPool("Disk IO", uint32_t(maxWorkers), nullptr, 65536, 0, uint32_t(prio));
        if (!gDiskIO) return false;
        gDiskIO->Start();
    }
    if (maxDedicated > 0) {
        gDedicatedIO = ZPNewThreadPool("Dedicated IO", uint32_t(maxDedicated), nullptr, 65536, 0, uint32_t(dedicatedPrio));
        if (!gDedicatedIO) {
            ZPStopWorkerThreads();
            return false;
        }
        gDedicatedIO->Start();
    }
    gStarted = true;
    return true;
}

bool ZPStopWorkerThreads(uint32_t deadlineMs) {
    // Operations that poll the stop descriptor give up now; every pool is asked to stop at
    // once so that they wind down together, then each is waited for until the deadline.
    RingStop();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    for (ThreadPool* p = gPools; p; p = p->nextPool) p->Stop();
    bool allEnded = true;
    std::vector<ThreadPool*> busy;
    for (ThreadPool* p = gPools; p; p = p->nextPool) {
        if (!p->StopUntil(deadline)) {
            allEnded = false;
            busy.push_back(p);
        }
    }
    // Items that finished are collected, so tasks that ended meanwhile are released; items
    // never started are dropped.
    if (ZPIsKernelThread()) {
        CollectDone();
        for (ThreadPool* p = gPools; p; p = p->nextPool) {
            ZPWorkItem* dropped = p->TakePending();
            ZPWorkItem* queued = p->WorkQueue()->PopAll();
            for (ZPWorkItem* chain : {dropped, queued}) {
                while (chain) {
                    ZPWorkItem* next = chain->next;
                    chain->next = nullptr;
                    chain->result = kZPWorkNoOperation;
                    Collected(chain);
                    chain = next;
                }
            }
        }
        if (!gK.initialised) FiberTrimCache();
    }
    for (ThreadPool* p : busy) {
        UnlinkPool(p);
        Abandoned().push_back(p);
    }
    while (gPools) {
        ThreadPool* p = gPools;
        ZPDeleteThreadPool(&p);
    }
    gPending = false;
    gStarted = false;
    return allEnded;
}

// ---- items ----------------------------------------------------------------------------------

void ZPWorkItem::Init(uint32_t k, uint64_t v) {
    // Up to the end of the last member, not sizeof: a struct derived from the item may keep its
    // first members in the item's tail padding, and Init must leave them as they are.
    memset(static_cast<void*>(this), 0, offsetof(ZPWorkItem, cancelFd) + sizeof cancelFd);
    kind = k;
    value = v;
    status = -1;
}

int64_t ZPWorkItem::Run(ZPWorkProc op, bool useWorker, bool wait) {
    flags &= ~uint32_t(kZPWorkQueued | kZPWorkCollected | kZPWorkCancelled);
    operation = op;
    ThreadPool* pool = nullptr;
    if (SwitchingAllowed() && useWorker && gStarted && ZPIsKernelThread()) pool = gDiskIO;
    if (pool) return pool->Submit(this, wait);
    result = op ? op(this) : kZPWorkNoOperation;
    flags |= kZPWorkCollected;
    return wait ? result : 0;
}

void ZPWorkItem::Cancel() {
    std::atomic_ref<uint32_t>(flags).fetch_or(kZPWorkCancelled, std::memory_order_acq_rel);
    if (cancelFd > 0) shutdown(cancelFd - 1, SHUT_RDWR);
}

bool ZPWorkItem::Cancelled() const {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(flags)).load(std::memory_order_acquire) &
           kZPWorkCancelled;
}

int ZPWorkStopFd() { return StopFd(); }

int ZPWorkWaitFd(ZPWorkItem* item, int fd, short events, int timeoutMs) {
    // Cancel of one item rings nothing: it is seen within one slice.
    constexpr int kSliceMs = 50;
    int64_t end = timeoutMs < 0 ? -1 : NowMicros() + int64_t(timeoutMs) * 1000;
    for (;;) {
        if (item && item->Cancelled()) {
            errno = ECANCELED;
            return -1;
        }
        int wait = kSliceMs;
        if (end >= 0) {
            int64_t left = (end - NowMicros() + 999) / 1000;
            if (left <= 0) left = 0;
            if (left < wait) wait = int(left);
        }
        pollfd p[2] = {{fd, events, 0}, {StopFd(), POLLIN, 0}};
        int n = poll(p, p[1].fd >= 0 ? 2 : 1, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n > 0 && p[1].revents) {
            errno = ECANCELED;
            return -1;
        }
        if (n > 0 && p[0].revents) return 1;
        if (end >= 0 && NowMicros() >= end) return 0;
    }
}

void ZPTaskWaitIO() {
    if (!CanBlock()) return;
    ZPTaskTCB* t = gK.cur;
    ZPWorkItem* item = t->ioItem;
    if (!item || (item->flags & kZPWorkCollected)) return;
    t->waitObject = uint64_t(uintptr_t(item));
    Block(t, kZPTaskIOWait, nullptr);
    SwitchAway();
    t->waitObject = 0;
}

void ZPGetWorkerStats(ZPWorkerStats* stats, bool reset) {
    if (stats) {
        memset(stats, 0, sizeof *stats);
        if (gDiskIO) {
            stats->diskThreads = gDiskIO->ThreadCount();
            stats->diskInFlight = gDiskIO->InFlight();
        }
    }
    if (reset)
        for (ThreadPool* p = gPools; p; p = p->nextPool) p->ClearCounters();
}

// ---- the kernel's side ------------------------------------------------------------------------

namespace zptask {

void WakeKernelUnlessPolling() {
    // The kernel thread never polls for finished items: every one ends a sleep it may be in.
    ZPWakeKernelThread();
}

bool PollForDoneItems() {
    // No polling: a worker that finishes an item while the kernel thread sleeps wakes it through
    // the eventfd (WakeKernelUnlessPolling), so looking once is enough.
    return DoneQueue().Count() > 0 || RemoteWakesPending();
}

bool WorkerDonePending() { return DoneQueue().Count() > 0 || gPending; }

void WorkerCompletionStep() {
    if (gPending) {
        gPending = false;
        for (ThreadPool* p = gPools; p; p = p->nextPool)
            if (!p->FlushPending()) gPending = true;
    }
    CollectDone();
}

}  // namespace zptask
