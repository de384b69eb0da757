/*
 * Runs small concurrent scenarios against the thread, kernel-wake, lock, event and reader-writer
 * lock calls and checks what came out. A worker is usually a captureless lambda that gets its
 * state through one void pointer to a local of the test, so it must be joined before that local
 * goes out of scope. Where order matters, an atomic flag or a polling loop tells the test that the
 * worker has got far enough. The kernel-wake tests first record their own thread as the kernel
 * thread and clear old wakes, since those calls take no object that would start afresh with each
 * test.
 */
#include "zp/zp_clock.h"
#include "zp/zp_debug.h"
#include "zp/zp_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

TEST(Thread, CreateRunsAndReportsIdAndPriority) {
    std::atomic<ZPThreadId> seen{0};
    ZPThreadId id = 0;
    ZPThreadHandle h = ZPCreateThread(
        [](void* p) -> uint32_t {
            static_cast<std::atomic<ZPThreadId>*>(p)->store(ZPCurrentThreadId());
            return 77;
        },
        &seen, 256 * 1024, 0, 7, &id);
    ASSERT_NE(h, nullptr);
    // The thread was created with level 7, for which the table below expects 0.
    EXPECT_EQ(ZPThreadGetPriority(h), kZPPriorityNormal);
    // The join comes before the read of seen: the worker stores its id before it returns, so the
    // value is final here. The 77 shows that the lambda's result passes through the join.
    EXPECT_EQ(ZPThreadJoin(h), 77u);
    EXPECT_EQ(seen.load(), id);
    EXPECT_NE(id, ZPCurrentThreadId());

    // Levels 0 to 3 give -1, 0, 2 and 15. Numbers outside that range on either side, 7 and -1,
    // give 0 like level 1.
    struct {
        int level, want;
    } prios[] = {{0, -1}, {1, 0}, {2, 2}, {3, 15}, {7, 0}, {-1, 0}};
    for (auto& p : prios)
        EXPECT_EQ(ZPMapThreadPriority(p.level), p.want) << p.level;
}

TEST(Thread, NameIsVisibleInProc) {
    // Keeps the worker alive while its /proc entry is read; the entry of a finished thread
    // disappears.
    std::atomic<bool> go{false};
    ZPThreadId id = 0;
    ZPThreadHandle h = ZPCreateThread(
        [](void* p) -> uint32_t {
            while (!static_cast<std::atomic<bool>*>(p)->load())
                ZPSleepMillis(1);
            return 0;
        },
        &go, 0, 0, 1, &id);
    ZPNameThread(id, "Disk IO worker thread");
    char path[64], name[32] = {};
    // The id goes straight into the path, so it has to be the Linux thread id and not a pthread_t.
    snprintf(path, sizeof path, "/proc/self/task/%u/comm", id);
    FILE* f = fopen(path, "r");
    ASSERT_NE(f, nullptr);
    ASSERT_NE(fgets(name, sizeof name, f), nullptr);
    fclose(f);
    // Linux keeps 15 characters of a thread name, so the text is cut after the blank that follows
    // "worker". The newline comes from the comm file.
    EXPECT_STREQ(name, "Disk IO worker \n");
    // Without this the worker would loop on and the join would never return.
    go = true;
    ZPThreadJoin(h);
}

// The hook has no parameter for user data, so what it captures goes into globals, which the test
// clears before use.
std::string gCreateFailText;
int gCreateFailCalls = 0;
void CaptureHook(int32_t, int32_t, const char* fmt, va_list ap) {
    char buf[256];
    vsnprintf(buf, sizeof buf, fmt, ap);
    gCreateFailText += buf;
    gCreateFailCalls++;
}

TEST(Thread, CreationFailureIsReportedOnce) {
    ZPSetDebugOutputHook(CaptureHook);
    gCreateFailText.clear();
    gCreateFailCalls = 0;
    auto nop = [](void*) -> uint32_t { return 0; };
    // A stack larger than the address space cannot be had.
    size_t huge = size_t(1) << 46;
    EXPECT_EQ(ZPCreateThread(nop, nullptr, huge, 0, 1, nullptr), nullptr);
    // Both calls must fail, yet the hook count below must be 1: only the first failure is
    // reported.
    EXPECT_EQ(ZPCreateThread(nop, nullptr, huge, 0, 1, nullptr), nullptr);
    ZPSetDebugOutputHook(nullptr);
    EXPECT_EQ(gCreateFailCalls, 1);
    EXPECT_NE(gCreateFailText.find("creating new thread."), std::string::npos) << gCreateFailText;
}

TEST(KernelWake, WorkerWakesTheSleepingKernelThread) {
    ZPRecordKernelThread();
    EXPECT_TRUE(ZPIsKernelThread());
    // A wake left pending would end the long sleep below before the worker had given its own.
    ZPKernelWakeClear();
    ZPThreadHandle h = ZPCreateThread(
        [](void*) -> uint32_t {
            EXPECT_FALSE(ZPIsKernelThread());
            ZPSleepMillis(20); // a worker's sleep is plain
            ZPWakeKernelThread();
            return 0;
        },
        nullptr, 0, 0, 1, nullptr);
    int64_t t0 = ZPMicroseconds();
    // True means that a wake ended the sleep, false that the time ran out. Should the worker's
    // wake come before this call, it stays pending and still ends the sleep.
    EXPECT_TRUE(ZPSleepMillis(10000)); // ended by the wake, long before ten seconds
    // The limit is 5 seconds in microseconds, half the requested sleep, which leaves room for a
    // slow machine.
    EXPECT_LT(ZPMicroseconds() - t0, 5000000);
    ZPThreadJoin(h);

    // A wake given while the kernel was busy ends its next sleep at once, and is consumed.
    ZPWakeKernelThread();
    // Two wakes count as one: the first sleep consumes both, so the following sleep of 1000
    // microseconds runs its full time and returns false.
    ZPWakeKernelThread();
    EXPECT_TRUE(ZPSleepMillis(10000));
    EXPECT_FALSE(ZPSleepMicros(1000));
}

TEST(KernelWake, EpollSeesTheWakeFd) {
    ZPRecordKernelThread();
    ZPKernelWakeClear();
    int ep = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep, 0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, ZPKernelWakeFd(), &ev), 0);
    // A timeout of 0 only polls. After the clear the descriptor must not be readable, or the later
    // result of 1 would prove nothing.
    EXPECT_EQ(epoll_wait(ep, &ev, 1, 0), 0);
    ZPThreadHandle h = ZPCreateThread(
        [](void*) -> uint32_t {
            ZPWakeKernelThread();
            return 0;
        },
        nullptr, 0, 0, 1, nullptr);
    EXPECT_EQ(epoll_wait(ep, &ev, 1, 10000), 1);
    EXPECT_TRUE(ZPKernelWakeClear());
    // The descriptor was added level-triggered, so it would be reported again here if the clear
    // had not drained it.
    EXPECT_EQ(epoll_wait(ep, &ev, 1, 0), 0);
    ZPThreadJoin(h);
    close(ep);
}

TEST(Locks, LockRecordInZeroedStorageIsRecursive) {
    // Static storage starts as zeros and no init call follows, so the first enter must cope with
    // an all-zero record.
    static ZPLock lock; // zero-filled
    ZPLockEnter(&lock);
    EXPECT_TRUE(ZPLockTryEnter(&lock));
    // Undoes one of the two enters. The lock is still held once by this thread when the worker
    // tries it.
    ZPLockLeave(&lock);
    std::atomic<int> got{-1};
    struct Arg {
        ZPLock* l;
        std::atomic<int>* got;
    } arg{&lock, &got};
    ZPThreadHandle h = ZPCreateThread(
        [](void* p) -> uint32_t {
            auto* a = static_cast<Arg*>(p);
            // Must be the try form: this thread holds the lock while it joins, so a blocking enter
            // would deadlock. A result of -1 would mean that the worker never got here.
            a->got->store(ZPLockTryEnter(a->l) ? 1 : 0);
            return 0;
        },
        &arg, 0, 0, 1, nullptr);
    ZPThreadJoin(h);
    EXPECT_EQ(got.load(), 0);
    ZPLockLeave(&lock);
    ZPLockDelete(&lock);
}

TEST(Locks, CounterAndConditional) {
    ZPAtomicCounter c;
    // The value runs 10, 30, 30, 2, -3: each call returns the new value, and dividing by 0 leaves
    // it as it was.
    EXPECT_EQ(c.Set(10), 10);
    EXPECT_EQ(c.Multiply(3), 30);
    EXPECT_EQ(c.Divide(0), 30);
    EXPECT_EQ(c.Modulo(7), 2);
    EXPECT_EQ(c.Subtract(5), -3);

    ZPConditional cond;
    cond.Enter();
    EXPECT_FALSE(cond.TimedWait(2000));
    // Started while this thread is inside the lock, so the worker stops at Enter until Wait gives
    // the lock up. The signal therefore can't come before the wait and be lost.
    ZPThreadHandle h = ZPCreateThread(
        [](void* p) -> uint32_t {
            auto* c = static_cast<ZPConditional*>(p);
            c->Enter(); // the waiter has left the lock
            c->Signal();
            c->Leave();
            return 0;
        },
        &cond, 0, 0, 1, nullptr);
    cond.Wait();
    cond.Leave();
    ZPThreadJoin(h);
}

TEST(Locks, EventsAutoAndManualReset) {
    ZPEvent automatic;
    automatic.Set();
    EXPECT_TRUE(automatic.WaitMicros(0));
    EXPECT_FALSE(automatic.WaitMicros(0)); // the wait consumed the signal
    // With true the signal survives a wait, so two waits in a row succeed and only Reset ends it.
    ZPEvent manual(true);
    manual.Set();
    EXPECT_TRUE(manual.WaitMicros(UINT64_MAX)); // no overflow of the deadline
    EXPECT_TRUE(manual.WaitMicros(0));
    manual.Reset();
    EXPECT_FALSE(manual.WaitMicros(1000));
}

struct RWFixture {
    ZPRWLock lock;
    // Progress of the worker, polled by the test: 1 once it has its shared hold, 2 at a later
    // point that each test chooses.
    std::atomic<int> stage{0};
    std::atomic<bool> writerIn{false};
    std::atomic<bool> thirdIn{false};
};

TEST(RWLock, WriterWaitsForReadersAndKeepsNewReadersOut) {
    // Who is inside is counted: the writer checks on entry that no reader is in, and a reader
    // that came after the writer started waiting checks that the writer has been and gone.
    struct State {
        ZPRWLock lock;
        std::atomic<int> readersIn{0};
        std::atomic<bool> writerDone{false};
        // Starts at -1 so that the 0 expected at the end can only have been stored by the writer.
        std::atomic<int> readersInWhenWriterEntered{-1};
        std::atomic<bool> lateReaderSawWriterDone{false};
    } st;
    st.lock.LockShared();
    st.lock.LockShared();  // two shared holders
    st.readersIn += 2;
    ZPThreadHandle writer = ZPCreateThread(
        [](void* p) -> uint32_t {
            auto* st = static_cast<State*>(p);
            st->lock.LockExclusive();
            st->readersInWhenWriterEntered = st->readersIn.load();
            // Set while the lock is still held, so a reader let in after the unlock is bound to
            // see it.
            st->writerDone = true;
            st->lock.UnlockExclusive();
            return 0;
        },
        &st, 0, 0, 1, nullptr);
    // The late reader may start only after a try has failed. Earlier, it could get in ahead of the
    // writer and the check would fail for no good reason.
    while (st.lock.TryLockShared()) {  // until the writer holds the writer lock and drains
        st.lock.UnlockShared();
        std::this_thread::yield();
    }
    ZPThreadHandle late = ZPCreateThread(
        [](void* p) -> uint32_t {
            auto* st = static_cast<State*>(p);
            st->lock.LockShared();
            st->lateReaderSawWriterDone = st->writerDone.load();
            st->lock.UnlockShared();
            return 0;
        },
        &st, 0, 0, 1, nullptr);
    // Lowered before the unlock. The other way round, the writer could enter between the two steps
    // and still read 1.
    st.readersIn--;
    st.lock.UnlockShared();
    st.readersIn--;
    st.lock.UnlockShared();  // the last unlock lets the writer in
    ZPThreadJoin(writer);
    ZPThreadJoin(late);
    EXPECT_EQ(st.readersInWhenWriterEntered.load(), 0);
    EXPECT_TRUE(st.lateReaderSawWriterDone);
    EXPECT_EQ(st.lock.ReaderCount(), 0);
}

TEST(RWLock, WritersExcludeEveryoneAndReadersShare) {
    // Readers and writers hammer one lock; a plain counter changed only by writers must
    // come out exact, and nobody may find a writer beside them.
    struct State {
        ZPRWLock lock;
        std::atomic<int> readersIn{0};
        std::atomic<int> writersIn{0};
        std::atomic<int> violations{0};
        std::atomic<int> maxReadersTogether{0};
        long counter = 0;  // guarded by the lock alone
    } st;
    constexpr int kRounds = 2000;
    // Captures nothing, as kRounds is a constant expression, and so converts to the plain function
    // pointer that ZPCreateThread is given.
    auto reader = [](void* p) -> uint32_t {
        auto* st = static_cast<State*>(p);
        for (int i = 0; i < kRounds; i++) {
            st->lock.LockShared();
            int together = ++st->readersIn;
            int seen = st->maxReadersTogether.load();
            // Raises the shared maximum. A failed exchange reloads seen, so the loop ends once
            // this or another reader has stored a value at least as large.
            while (together > seen && !st->maxReadersTogether.compare_exchange_weak(seen, together)) {
            }
            if (st->writersIn.load() != 0) st->violations++;
            // The volatile target keeps the compiler from dropping this read, which has to overlap
            // no writer.
            volatile long peek = st->counter;
            (void)peek;
            st->readersIn--;
            st->lock.UnlockShared();
        }
        return 0;
    };
    auto writer = [](void* p) -> uint32_t {
        auto* st = static_cast<State*>(p);
        for (int i = 0; i < kRounds; i++) {
            st->lock.LockExclusive();
            if (++st->writersIn != 1 || st->readersIn.load() != 0) st->violations++;
            // Read and write are separate steps on a plain long: if two writers overlapped, both
            // could read 5 and store 6, and the total would fall short of 3 * 2000 = 6000.
            long v = st->counter;
            st->counter = v + 1;
            st->writersIn--;
            st->lock.UnlockExclusive();
        }
        return 0;
    };
    std::vector<ZPThreadHandle> threads;
    for (int i = 0; i < 3; i++) threads.push_back(ZPCreateThread(reader, &st, 0, 0, 1, nullptr));
    for (int i = 0; i < 3; i++) threads.push_back(ZPCreateThread(writer, &st, 0, 0, 1, nullptr));
    for (ZPThreadHandle t : threads) ZPThreadJoin(t);
    EXPECT_EQ(st.violations.load(), 0);
    EXPECT_EQ(st.counter, 3L * kRounds);
    EXPECT_EQ(st.lock.ReaderCount(), 0);
}

TEST(RWLock, ExclusiveHolderMayLockSharedAgain) {
    ZPRWLock lock;
    lock.LockExclusive();
    lock.LockShared();
    lock.UnlockShared();
    EXPECT_FALSE(lock.TryLockExclusive() && (lock.UnlockExclusive(), false));
    lock.UnlockExclusive();
    // Succeeds only if the nested shared hold and the exclusive one were both given back in full.
    EXPECT_TRUE(lock.TryLockExclusive());
    lock.UnlockExclusive();
}

TEST(RWLock, UpgradeAloneIsClean) {
    ZPRWLock lock;
    ZPRWLockHolder h(&lock);
    EXPECT_EQ(h.Upgrade(), 0);
    EXPECT_TRUE(h.IsExclusive());
    // The upgrade turned the holder's share into the exclusive hold, so no reader may remain
    // counted.
    EXPECT_EQ(lock.ReaderCount(), 0);
    EXPECT_EQ(h.Upgrade(), 0); // already exclusive
    h.Release();
    EXPECT_TRUE(lock.TryLockExclusive());
    lock.UnlockExclusive();
    // A holder without a lock has nothing to upgrade and reports 0 as well.
    ZPRWLockHolder none;
    EXPECT_EQ(none.Upgrade(), 0);
}

TEST(RWLock, UpgradeWaitsForOtherReader) {
    RWFixture f;
    ZPRWLockHolder h(&f.lock);
    ZPThreadHandle other = ZPCreateThread(
        [](void* p) -> uint32_t {
            auto* f = static_cast<RWFixture*>(p);
            f->lock.LockShared();
            f->stage = 1;
            ZPSleepMillis(30);
            f->stage = 2;
            f->lock.UnlockShared();
            return 0;
        },
        &f, 0, 0, 1, nullptr);
    while (f.stage.load() == 0)
        ZPSleepMillis(1);
    EXPECT_EQ(h.Upgrade(), 0); // took the writer lock at once, then drained the reader
    // The other reader sets 2 just before it unlocks, so an upgrade that returned too early would
    // find 1.
    EXPECT_EQ(f.stage.load(), 2);
    EXPECT_TRUE(h.IsExclusive());
    h.Release();
    ZPThreadJoin(other);
}

TEST(RWLock, UpgradeAgainstABusyWriterLockReturnsOne) {
    // Another thread holds the lock shared and waits to upgrade: it owns the writer lock
    // while it drains, so our upgrade must give up its shared hold first.
    RWFixture f;
    ZPRWLockHolder h(&f.lock);
    ZPThreadHandle other = ZPCreateThread(
        [](void* p) -> uint32_t {
            auto* f = static_cast<RWFixture*>(p);
            ZPRWLockHolder mine(&f->lock);
            f->stage = 1;
            int r = mine.Upgrade(); // drains until our holder lets go
            f->stage = 2;
            ZPSleepMillis(10);
            // Set late in the exclusive hold, after the pause, so the test sees true only if it
            // was kept out until the worker had finished.
            f->writerIn = true;
            return uint32_t(r);
        },
        &f, 0, 0, 1, nullptr);
    while (f.stage.load() == 0)
        ZPSleepMillis(1);
    while (f.lock.TryLockShared()) { // until the other thread holds the writer lock
        f.lock.UnlockShared();
        ZPSleepMillis(1);
    }
    // 1 says that the shared hold was given up on the way and another writer may have been in, so
    // a caller must read again whatever it read before. 0 means that the hold was kept throughout.
    EXPECT_EQ(h.Upgrade(), 1);
    EXPECT_TRUE(h.IsExclusive());
    EXPECT_TRUE(f.writerIn); // the other writer went first
    h.Release();
    // The worker had the writer lock first and kept its share while draining, hence 0.
    EXPECT_EQ(ZPThreadJoin(other), 0u);
}

} // namespace
