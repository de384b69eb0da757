// Threads, the kernel-thread record and wake, and the lock classes.
#include "zp/zp_thread.h"
#include "zp/zp_debug.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

// ---- Threads ---------------------------------------------------------------------------

struct ZPThreadRec {
    pthread_t thread{};
    ZPThreadProc proc = nullptr;
    void* param = nullptr;
    int32_t priority = kZPPriorityNormal;
    std::atomic<ZPThreadId> tid{0};
    std::atomic<int> refs{2}; // the creator's handle and the running thread
    uint32_t result = 0;
    ZPEvent started;
};

static void ReleaseRec(ZPThreadRec* rec) {
    if (rec->refs.fetch_sub(1) == 1) delete rec;
}

ZPThreadId ZPCurrentThreadId() {
    static thread_local ZPThreadId tid = 0;
    if (tid == 0) tid = ZPThreadId(syscall(SYS_gettid));
    return tid;
}

int32_t ZPMapThreadPriority(int32_t level) {
    switch (level) {
    case 0:
        return kZPPriorityBelowNormal;
    case 2:
        return kZPPriorityHighest;
    case 3:
        return kZPPriorityTimeCritical;
    default:
        return kZPPriorityNormal;
    }
}

static void* ThreadStart(void* arg) {
    ZPThreadRec* rec = static_cast<ZPThreadRec*>(arg);
    rec->tid.store(ZPCurrentThreadId());
    rec->started.Set();
    rec->result = rec->proc(rec->param);
    ReleaseRec(rec);
    return nullptr;
}

static std::atomic<bool> gCreateFailureReported{false};

ZPThreadHandle ZPCreateThread(ZPThreadProc proc, void* param, size_t stackSize, uint32_t /*reserved*/,
                              int32_t priorityLevel, ZPThreadId* threadId) {
    if (!proc) return nullptr;
    ZPThreadRec* rec = new (std::nothrow) ZPThreadRec;
    if (!rec) return nullptr;
    rec->proc = proc;
    rec->param = param;
    rec->priority = ZPMapThreadPriority(priorityLevel);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int err = 0;
    if (stackSize) {
        // glibc carves the thread's static thread-local storage (the heap's per-thread cache, the
        // deferred diagnostics: some 30 KB) out of the stack it is given; callers size their stacks
        // for their own frames, so that room is added on top.
        constexpr size_t kThreadLocalRoom = 64 * 1024;
        stackSize += kThreadLocalRoom;
        if (stackSize < size_t(PTHREAD_STACK_MIN)) stackSize = PTHREAD_STACK_MIN;
        err = pthread_attr_setstacksize(&attr, stackSize);
    }
    if (err == 0) err = pthread_create(&rec->thread, &attr, ThreadStart, rec);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        if (!gCreateFailureReported.exchange(true))
            ZPDebugPrintf("Windows error 0x%08lX creating new thread.\n", (unsigned long)err);
        delete rec;
        return nullptr;
    }
    rec->started.Wait();
    if (threadId) *threadId = rec->tid.load();
    return rec;
}

uint32_t ZPThreadJoin(ZPThreadHandle h) {
    if (!h) return 0;
    pthread_join(h->thread, nullptr);
    uint32_t result = h->result;
    ReleaseRec(h);
    return result;
}

void ZPThreadClose(ZPThreadHandle h) {
    if (!h) return;
    pthread_detach(h->thread);
    ReleaseRec(h);
}

ZPThreadId ZPThreadGetId(ZPThreadHandle h) {
    return h ? h->tid.load() : 0;
}
int32_t ZPThreadGetPriority(ZPThreadHandle h) {
    return h ? h->priority : kZPPriorityNormal;
}
bool ZPResumeThread(ZPThreadHandle h) {
    return h != nullptr;
}

void ZPNameThread(ZPThreadId id, const char* name) {
    if (!name) return;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%u/comm", unsigned(id));
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    size_t n = strnlen(name, 15);
    ssize_t w = write(fd, name, n);
    (void)w;
    close(fd);
}

// ---- Kernel thread and its wake --------------------------------------------------------

static std::atomic<ZPThreadId> gKernelThread{0};

bool ZPIsKernelThread() {
    ZPThreadId k = gKernelThread.load(std::memory_order_relaxed);
    return k == 0 || k == ZPCurrentThreadId();
}

void ZPRecordKernelThread() {
    ZPThreadId self = ZPCurrentThreadId();
    if (gKernelThread.load(std::memory_order_relaxed) != self) gKernelThread.store(self);
}

int ZPKernelWakeFd() {
    static const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

void ZPWakeKernelThread() {
    int fd = ZPKernelWakeFd();
    if (fd < 0) return;
    uint64_t one = 1;
    // EAGAIN means the counter is saturated: a wake is pending anyway.
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool ZPKernelWakeClear() {
    int fd = ZPKernelWakeFd();
    if (fd < 0) return false;
    uint64_t v = 0;
    ssize_t n;
    while ((n = read(fd, &v, sizeof v)) < 0 && errno == EINTR) {
    }
    return n == ssize_t(sizeof v) && v != 0;
}

static int64_t MonoMillis() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool ZPSleepMicros(uint64_t us) {
    uint64_t ms = us / 1000 + (us % 1000 != 0);
    if (ZPIsKernelThread()) {
        int fd = ZPKernelWakeFd();
        if (fd >= 0) {
            int64_t until = MonoMillis() + int64_t(ms);
            for (;;) {
                int64_t left = until - MonoMillis();
                if (left < 0) left = 0;
                pollfd p{fd, POLLIN, 0};
                int r = poll(&p, 1, int(left > INT_MAX ? INT_MAX : left));
                if (r > 0) {
                    ZPKernelWakeClear();
                    return true;
                }
                if (r == 0 && left <= INT_MAX) return false;
                if (r < 0 && errno != EINTR) return false;
            }
        }
    }
    if (ms == 0) {
        sched_yield();
        return false;
    }
    timespec req{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    while (nanosleep(&req, &req) < 0 && errno == EINTR) {
    }
    return false;
}

bool ZPSleepMillis(uint64_t ms) {
    return ZPSleepMicros(ms * 1000);
}

bool ZPSleepZero() {
    sched_yield();
    return ZPIsKernelThread() && ZPKernelWakeClear();
}

// ---- Lock record -----------------------------------------------------------------------

static void LockInit(ZPLock* lock) {
    uint8_t s = lock->state.load(std::memory_order_acquire);
    if (s == 2) return;
    s = 0;
    if (lock->state.compare_exchange_strong(s, 1)) {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&lock->mutex, &a);
        pthread_mutexattr_destroy(&a);
        lock->state.store(2, std::memory_order_release);
        return;
    }
    while (lock->state.load(std::memory_order_acquire) != 2)
        sched_yield();
}

void ZPLockEnter(ZPLock* lock) {
    LockInit(lock);
    pthread_mutex_lock(&lock->mutex);
}

bool ZPLockTryEnter(ZPLock* lock) {
    LockInit(lock);
    return pthread_mutex_trylock(&lock->mutex) == 0;
}

void ZPLockLeave(ZPLock* lock) {
    LockInit(lock);
    pthread_mutex_unlock(&lock->mutex);
}

void ZPLockDelete(ZPLock* lock) {
    if (lock->state.load() == 2) {
        pthread_mutex_destroy(&lock->mutex);
        lock->state.store(0);
    }
}

// ---- Counter, event, conditional -------------------------------------------------------

int64_t ZPAtomicCounter::Set(int64_t v) {
    std::lock_guard<std::recursive_mutex> g(fMutex);
    return fValue = v;
}
int64_t ZPAtomicCounter::Increment() {
    std::lock_guard<std::recursive_mutex> g(fMutex);
    return ++fValue;
}
int64_t ZPAtomicCounter::Decrement() {
    std::lock_guard<std::recursive_mutex> g(fMutex);
    return --fValue;
}
int64_t ZPAtomicCounter::Add(int64_t v) {
    std::lock_guard<std::recursive_mutex> g(fMutex);
    return fValue += v;
}
int64_t ZPAtomicCounter::Subtract(int64_t v) {
    std::lock_guard<std::recursive_mutex> g(fMutex);
    return fValue -= v;
}
int64_t ZPAtomicCounter::Multiply(int64_t v) {
    std::lock_guard<std::recursive_mutex> g(fMutex);
    return fValue *= v;
}
int64_t ZPAtomicCounter::Divide(int64_t v) {
    std::lock_guard<std::recursive_mutex> g(fMutex);
    if (v != 0 && !(v == -1 && fValue == INT64_MIN)) fValue /= v;
    return fValue;
}
int64_t ZPAtomicCounter::Modulo(int64_t v) {
    std::lock_guard<std::recursive_mutex> g(fMutex);
    if (v != 0) fValue = (v == -1) ? 0 : fValue % v;
    return fValue;
}
int64_t ZPAtomicCounter::Get() {
    std::lock_guard<std::recursive_mutex> g(fMutex);
    return fValue;
}

void ZPEvent::Set() {
    {
        std::lock_guard<std::mutex> g(fMutex);
        fSet = true;
    }
    if (fManual)
        fCond.notify_all();
    else
        fCond.notify_one();
}

void ZPEvent::Reset() {
    std::lock_guard<std::mutex> g(fMutex);
    fSet = false;
}

void ZPEvent::Wait() {
    std::unique_lock<std::mutex> g(fMutex);
    fCond.wait(g, [this] { return fSet; });
    if (!fManual) fSet = false;
}

bool ZPEvent::WaitMicros(uint64_t us) {
    std::unique_lock<std::mutex> g(fMutex);
    // About 31 years: far enough to mean "no limit", near enough not to overflow the clock.
    if (us > 1000000000000000ull) us = 1000000000000000ull;
    if (!fCond.wait_for(g, std::chrono::microseconds(int64_t(us)), [this] { return fSet; })) return false;
    if (!fManual) fSet = false;
    return true;
}

void ZPConditional::Wait() {
    Leave();
    fEvent.Wait();
    Enter();
}

bool ZPConditional::TimedWait(uint64_t us) {
    Leave();
    bool got = fEvent.WaitMicros(us / 1000 * 1000);
    Enter();
    return got;
}

void ZPConditional::Signal() {
    fEvent.Set();
}

ZPCriticalSection& ZPKernelCriticalSection() {
    // Never destroyed: threads may still take it while static objects are torn down.
    static ZPCriticalSection* cs = new ZPCriticalSection;
    return *cs;
}

// ---- Reader-writer lock ----------------------------------------------------------------

void ZPRWLock::LockShared() {
    fWriter.Enter();
    fReaders.fetch_add(1);
    fWriter.Leave();
}

bool ZPRWLock::TryLockShared() {
    if (!fWriter.TryEnter()) return false;
    fReaders.fetch_add(1);
    fWriter.Leave();
    return true;
}

void ZPRWLock::UnlockShared() {
    if (fReaders.fetch_sub(1) == 1) fEvent.Set();
}

// Called with the writer lock held: waits until no reader remains. New readers cannot
// come in meanwhile (they need the writer lock), so the count only falls.
void ZPRWLock::Drain() {
    for (int i = 0; i < 1024 && fReaders.load() > 0; i++)
        sched_yield();
    while (fReaders.load() > 0)
        fEvent.WaitMicros(5000);
}

void ZPRWLock::LockExclusive() {
    fWriter.Enter();
    Drain();
}

bool ZPRWLock::TryLockExclusive() {
    if (!fWriter.TryEnter()) return false;
    if (fReaders.load() == 0) return true;
    fWriter.Leave();
    return false;
}

void ZPRWLock::UnlockExclusive() {
    fWriter.Leave();
}

bool ZPRWLock::TryUpgrade() {
    if (!fWriter.TryEnter()) return false;
    UnlockShared();
    Drain();
    return true;
}

void ZPRWLockHolder::Attach(ZPRWLock* lock) {
    Release();
    if (lock) {
        lock->LockShared();
        fLock = lock;
        fExclusive = false;
    }
}

void ZPRWLockHolder::Release() {
    if (!fLock) return;
    if (fExclusive)
        fLock->UnlockExclusive();
    else
        fLock->UnlockShared();
    fLock = nullptr;
    fExclusive = false;
}

int ZPRWLockHolder::Upgrade() {
    if (!fLock || fExclusive) return 0;
    if (fLock->TryUpgrade()) {
        fExclusive = true;
        return 0;
    }
    fLock->UnlockShared();
    fLock->LockExclusive();
    fExclusive = true;
    return 1;
}

ZPThreadId ZPKernelThreadId() { return gKernelThread.load(std::memory_order_relaxed); }
