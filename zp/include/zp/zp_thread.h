// Operating-system threads and the locks that guard what they share.
//
// Task code needs none of this among tasks (tasks switch only in kernel calls); these
// guard data that worker threads touch. The kernel thread sleeps in epoll_wait on the
// wake eventfd (ZPKernelWakeFd); ZPWakeKernelThread ends that sleep from any thread.
#pragma once

#include "zp/zp_types.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>

// ---- Threads ---------------------------------------------------------------------------

typedef uint32_t ZPThreadId; // the system's thread id (gettid)
typedef uint32_t (*ZPThreadProc)(void* param);
struct ZPThreadRec;
typedef ZPThreadRec* ZPThreadHandle;

// Priority levels: 0 below normal (-1), 1 normal (0), 2 highest (2), 3 time critical (15);
// any other level is normal. Priorities are recorded, not applied.
enum : int32_t {
    kZPPriorityBelowNormal = -1,
    kZPPriorityNormal = 0,
    kZPPriorityHighest = 2,
    kZPPriorityTimeCritical = 15,
};
int32_t ZPMapThreadPriority(int32_t level);

// Starts proc(param) on a new thread at once. stackSize 0 takes the default. Returns the
// handle (the caller owns it: ZPThreadJoin or ZPThreadClose), null on failure (reported
// once per run on the diagnostic output). The thread id goes to *threadId when given.
ZPThreadHandle ZPCreateThread(ZPThreadProc proc, void* param, size_t stackSize, uint32_t reserved,
                              int32_t priorityLevel, ZPThreadId* threadId);
// Waits for the thread's end, frees the handle and returns its result.
uint32_t ZPThreadJoin(ZPThreadHandle h);
// Frees the handle; the thread runs on detached.
void ZPThreadClose(ZPThreadHandle h);
ZPThreadId ZPThreadGetId(ZPThreadHandle h);
int32_t ZPThreadGetPriority(ZPThreadHandle h); // the mapped (recorded) priority
// Threads run as soon as they are created; true.
bool ZPResumeThread(ZPThreadHandle h);
// Names a thread of this process (at most 15 characters are kept).
void ZPNameThread(ZPThreadId id, const char* name);
ZPThreadId ZPCurrentThreadId();

// ---- Kernel thread and its wake --------------------------------------------------------

// True when no kernel thread is recorded yet or the caller is it.
bool ZPIsKernelThread();
// Records the calling thread as the kernel thread when it is not already the recorded one.
void ZPRecordKernelThread();
// The recorded kernel thread's id, 0 before one is recorded (for the stall detector's samples).
ZPThreadId ZPKernelThreadId();
// Ends the kernel thread's idle sleep (writes the wake eventfd). Any thread may call it;
// a wake given while the kernel is busy ends its next sleep at once.
void ZPWakeKernelThread();
// The wake eventfd (non-blocking), for the kernel's epoll set; -1 when it could not be made.
int ZPKernelWakeFd();
// Consumes pending wakes; true when there was one.
bool ZPKernelWakeClear();

// Sleeps (us + 999) / 1000 ms. On the kernel thread the sleep is alertable: a wake ends
// it early (and is consumed). Returns true when a wake ended it.
bool ZPSleepMicros(uint64_t us);
bool ZPSleepMillis(uint64_t ms);
// Gives up the time slice; on the kernel thread it also consumes a pending wake.
bool ZPSleepZero();

// ---- Atomic operations -----------------------------------------------------------------
inline int32_t ZPAtomicIncrement(int32_t* p) {
    return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline int32_t ZPAtomicDecrement(int32_t* p) {
    return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline int32_t ZPAtomicTestAndSet(int32_t* p) {
    return __atomic_exchange_n(p, 1, __ATOMIC_SEQ_CST);
}

// ---- Lock record -----------------------------------------------------------------------

// A recursive lock that may live in zero-filled static storage: the first use initialises
// it (safely, even when threads race for the first use).
struct ZPLock {
    std::atomic<uint8_t> state; // 0 none, 1 initialising, 2 ready
    pthread_mutex_t mutex;
};
void ZPLockEnter(ZPLock* lock);
bool ZPLockTryEnter(ZPLock* lock);
void ZPLockLeave(ZPLock* lock);
void ZPLockDelete(ZPLock* lock);

// ---- Critical sections, counters, events -----------------------------------------------

// A recursive lock: the holder may enter again.
class ZPCriticalSection {
  public:
    ZPCriticalSection() = default;
    ZPCriticalSection(const ZPCriticalSection&) = delete;
    ZPCriticalSection& operator=(const ZPCriticalSection&) = delete;
    virtual ~ZPCriticalSection() = default;

    void Enter() { fMutex.lock(); }
    bool TryEnter() { return fMutex.try_lock(); }
    void Leave() { fMutex.unlock(); }

  protected:
    std::recursive_mutex fMutex;
};

// Enters on construction, leaves on destruction.
class ZPCriticalSectionLocker {
  public:
    explicit ZPCriticalSectionLocker(ZPCriticalSection& cs) : fCS(cs) { fCS.Enter(); }
    ~ZPCriticalSectionLocker() { fCS.Leave(); }
    ZPCriticalSectionLocker(const ZPCriticalSectionLocker&) = delete;
    ZPCriticalSectionLocker& operator=(const ZPCriticalSectionLocker&) = delete;

  private:
    ZPCriticalSection& fCS;
};

// A 64-bit value changed under its own lock; every operation returns the new value.
// Division or modulo by 0 leaves the value unchanged.
class ZPAtomicCounter : public ZPCriticalSection {
  public:
    int64_t Set(int64_t v);
    int64_t Increment();
    int64_t Decrement();
    int64_t Add(int64_t v);
    int64_t Subtract(int64_t v);
    int64_t Multiply(int64_t v);
    int64_t Divide(int64_t v);
    int64_t Modulo(int64_t v);
    int64_t Get();

  private:
    int64_t fValue = 0;
};

// An event: auto-reset (a Wait consumes the signal and releases one waiter) or manual
// reset (stays signalled until Reset).
class ZPEvent {
  public:
    explicit ZPEvent(bool manualReset = false, bool initiallySet = false)
        : fManual(manualReset), fSet(initiallySet) {}
    ZPEvent(const ZPEvent&) = delete;
    ZPEvent& operator=(const ZPEvent&) = delete;

    void Set();
    void Reset();
    void Wait();
    // False when the time ran out first.
    bool WaitMicros(uint64_t us);

  private:
    std::mutex fMutex;
    std::condition_variable fCond;
    bool fManual;
    bool fSet;
};

// A critical section with an auto-reset event. Wait and TimedWait are called with the
// lock held: they leave it, wait for Signal, and enter it again.
class ZPConditional : public ZPCriticalSection {
  public:
    void Wait();
    bool TimedWait(uint64_t us); // false on time-out
    void Signal();

  private:
    ZPEvent fEvent;
};

// The kernel critical section: one process-wide lock shared by the task kernel's critical
// regions and the locked counters of the task waits.
ZPCriticalSection& ZPKernelCriticalSection();

// ---- Reader-writer lock ----------------------------------------------------------------

// Readers share; a writer excludes them. A writer holds the writer lock while it waits for
// the readers to leave, so new readers wait for it. A thread that holds the lock
// exclusively may lock it shared again without blocking (and unlock that shared hold).
class ZPRWLock {
  public:
    ZPRWLock() = default;
    ZPRWLock(const ZPRWLock&) = delete;
    ZPRWLock& operator=(const ZPRWLock&) = delete;

    void LockShared();
    bool TryLockShared();
    void UnlockShared();
    void LockExclusive();
    bool TryLockExclusive();
    void UnlockExclusive();
    // From a shared hold: false when another thread holds or waits for the writer lock
    // (the shared hold is kept); true when the caller now holds the lock exclusively.
    bool TryUpgrade();

    int32_t ReaderCount() const { return fReaders.load(); }

  private:
    void Drain();

    ZPEvent fEvent;            // set when the reader count drops to 0
    ZPCriticalSection fWriter; // the writer lock
    std::atomic<int32_t> fReaders{0};
};

// A scoped hold on a ZPRWLock, shared at first, upgradable to exclusive.
class ZPRWLockHolder {
  public:
    ZPRWLockHolder() = default;
    explicit ZPRWLockHolder(ZPRWLock* lock) { Attach(lock); }
    ~ZPRWLockHolder() { Release(); }
    ZPRWLockHolder(const ZPRWLockHolder&) = delete;
    ZPRWLockHolder& operator=(const ZPRWLockHolder&) = delete;

    // Releases what it holds, then takes lock shared.
    void Attach(ZPRWLock* lock);
    void Release();
    // 0 when it now holds exclusively without anyone writing in between (or holds
    // nothing, or already held exclusively); 1 when it had to give up its shared hold
    // first, so others may have written in between.
    int Upgrade();

    bool IsExclusive() const { return fExclusive; }
    ZPRWLock* Lock() const { return fLock; }

  private:
    ZPRWLock* fLock = nullptr;
    bool fExclusive = false;
};
typedef ZPRWLockHolder ZPRWLockGuard;
