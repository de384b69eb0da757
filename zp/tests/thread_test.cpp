#include "zp/zp_clock.h"
#include "zp/zp_debug.h"
#include "zp/zp_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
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
    EXPECT_EQ(ZPThreadGetPriority(h), kZPPriorityNormal);
    EXPECT_EQ(ZPThreadJoin(h), 77u);
    EXPECT_EQ(seen.load(), id);
    EXPECT_NE(id, ZPCurrentThreadId());

    struct {
        int level, want;
    } prios[] = {{0, -1}, {1, 0}, {2, 2}, {3, 15}, {7, 0}, {-1, 0}};
    for (auto& p : prios)
        EXPECT_EQ(ZPMapThreadPriority(p.level), p.want) << p.level;
}

TEST(Thread, NameIsVisibleInProc) {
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
    snprintf(path, sizeof path, "/proc/self/task/%u/comm", id);
    FILE* f = fopen(path, "r");
    ASSERT_NE(f, nullptr);
    ASSERT_NE(fgets(name, sizeof name, f), nullptr);
    fclose(f);
    EXPECT_STREQ(name, "Disk IO worker \n");
    go = true;
    ZPThreadJoin(h);
}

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
    EXPECT_EQ(ZPCreateThread(nop, nullptr, huge, 0, 1, nullptr), nullptr);
    ZPSetDebugOutputHook(nullptr);
    EXPECT_EQ(gCreateFailCalls, 1);
    EXPECT_NE(gCreateFailText.find("creating new thread."), std::string::npos) << gCreateFailText;
}

TEST(KernelWake, WorkerWakesTheSleepingKernelThread) {
    ZPRecordKernelThread();
    EXPECT_TRUE(ZPIsKernelThread());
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
    EXPECT_TRUE(ZPSleepMillis(10000)); // ended by the wake, long before ten seconds
    EXPECT_LT(ZPMicroseconds() - t0, 5000000);
    ZPThreadJoin(h);

    // A wake given while the kernel was busy ends its next sleep at once, and is consumed.
    ZPWakeKernelThread();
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
    EXPECT_EQ(epoll_wait(ep, &ev, 1, 0), 0);
    ZPThreadHandle h = ZPCreateThread(
        [](void*) -> uint32_t {
            ZPWakeKernelThread();
            return 0;
        },
        nullptr, 0, 0, 1, nullptr);
    EXPECT_EQ(epoll_wait(ep, &ev, 1, 10000), 1);
    EXPECT_TRUE(ZPKernelWakeClear());
    EXPECT_EQ(epoll_wait(ep, &ev, 1, 0), 0);
    ZPThreadJoin(h);
    close(ep);
}

TEST(Locks, LockRecordInZeroedStorageIsRecursive) {
    static ZPLock lock; // zero-filled
    ZPLockEnter(&lock);
    EXPECT_TRUE(ZPLockTryEnter(&lock));
    ZPLockLeave(&lock);
    std::atomic<int> got{-1};
    struct Arg {
        ZPLock* l;
        std::atomic<int>* got;
    } arg{&lock, &got};
    ZPThreadHandle h = ZPCreateThread(
        [](void* p) -> uint32_t {
            auto* a = static_cast<Arg*>(p);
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
    EXPECT_EQ(c.Set(10), 10);
    EXPECT_EQ(c.Multiply(3), 30);
    EXPECT_EQ(c.Divide(0), 30);
    EXPECT_EQ(c.Modulo(7), 2);
    EXPECT_EQ(c.Subtract(5), -3);

    ZPConditional cond;
    cond.Enter();
    EXPECT_FALSE(cond.TimedWait(2000));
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
    ZPEvent manual(true);
    manual.Set();
    EXPECT_TRUE(manual.WaitMicros(UINT64_MAX)); // no overflow of the deadline
    EXPECT_TRUE(manual.WaitMicros(0));
    manual.Reset();
    EXPECT_FALSE(manual.WaitMicros(1000));
}

struct RWFixture {
    ZPRWLock lock;
    std::atomic<int> stage{0};
    std::atomic<bool> writerIn{false};
    std::atomic<bool> thirdIn{false};
};

TEST(RWLock, WriterWaitsForReadersAndKeepsNewReadersOut) {
    RWFixture f;
    f.lock.LockShared();
    f.lock.LockShared(); // two shared holders
    ZPThreadHandle writer = ZPCreateThread(
        [](void* p) -> uint32_t {
            auto* f = static_cast<RWFixture*>(p);
            f->lock.LockExclusive();
            f->writerIn = true;
            ZPSleepMillis(20);
            f->lock.UnlockExclusive();
            return 0;
        },
        &f, 0, 0, 1, nullptr);
    while (f.lock.TryLockShared()) { // the writer has not taken the writer lock yet
        f.lock.UnlockShared();
        ZPSleepMillis(1);
    }
    ZPThreadHandle third = ZPCreateThread(
        [](void* p) -> uint32_t {
            auto* f = static_cast<RWFixture*>(p);
            f->lock.LockShared();
            f->thirdIn = true;
            EXPECT_FALSE(f->writerIn && f->lock.ReaderCount() == 0);
            f->lock.UnlockShared();
            return 0;
        },
        &f, 0, 0, 1, nullptr);
    ZPSleepMillis(20);
    EXPECT_FALSE(f.writerIn);
    EXPECT_FALSE(f.thirdIn); // blocked on the writer lock
    f.lock.UnlockShared();
    ZPSleepMillis(10);
    EXPECT_FALSE(f.writerIn);
    f.lock.UnlockShared(); // the last unlock lets the writer in
    ZPThreadJoin(writer);
    ZPThreadJoin(third);
    EXPECT_TRUE(f.writerIn);
    EXPECT_TRUE(f.thirdIn);
    EXPECT_EQ(f.lock.ReaderCount(), 0);
}

TEST(RWLock, ExclusiveHolderMayLockSharedAgain) {
    ZPRWLock lock;
    lock.LockExclusive();
    lock.LockShared();
    lock.UnlockShared();
    EXPECT_FALSE(lock.TryLockExclusive() && (lock.UnlockExclusive(), false));
    lock.UnlockExclusive();
    EXPECT_TRUE(lock.TryLockExclusive());
    lock.UnlockExclusive();
}

TEST(RWLock, UpgradeAloneIsClean) {
    ZPRWLock lock;
    ZPRWLockHolder h(&lock);
    EXPECT_EQ(h.Upgrade(), 0);
    EXPECT_TRUE(h.IsExclusive());
    EXPECT_EQ(lock.ReaderCount(), 0);
    EXPECT_EQ(h.Upgrade(), 0); // already exclusive
    h.Release();
    EXPECT_TRUE(lock.TryLockExclusive());
    lock.UnlockExclusive();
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
    EXPECT_EQ(h.Upgrade(), 1);
    EXPECT_TRUE(h.IsExclusive());
    EXPECT_TRUE(f.writerIn); // the other writer went first
    h.Release();
    EXPECT_EQ(ZPThreadJoin(other), 0u);
}

} // namespace
