// Work items on the "Disk IO" pool, the queues and pools under them, and killing a task
// whose item is still out.
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "task/task_fiber.h"
#include "zp/zp_thread.h"
#include "task/task_internal.h"
#include "task_test_util.h"
#include "zp/zp_debug.h"
#include "zp/zp_worker.h"

using tasktest::RunKernel;
using tasktest::Spawn;

namespace {

// About the time a hand-over between the kernel thread and a worker takes: the work items below end
// around it, on either side, to meet every order of hand-over and sleep.
constexpr int64_t kHandOverMicros = 50;

// Collects the diagnostic channel's text while it lives (from any thread).
class DiagCapture {
public:
    DiagCapture() : saved_(ZPGetDebugOutputHook()) {
        std::lock_guard<std::mutex> g(Lock());
        Buffer().clear();
        ZPSetDebugOutputHook(Hook);
    }
    ~DiagCapture() { ZPSetDebugOutputHook(saved_); }
    std::string Text() {
        std::lock_guard<std::mutex> g(Lock());
        return Buffer();
    }

private:
    static std::mutex& Lock() {
        static std::mutex m;
        return m;
    }
    static std::string& Buffer() {
        static std::string s;
        return s;
    }
    static void Hook(int32_t, int32_t, const char* format, va_list args) {
        char line[1024];
        vsnprintf(line, sizeof line, format, args);
        std::lock_guard<std::mutex> g(Lock());
        Buffer() += line;
        Buffer() += '\n';
    }
    ZPDebugOutputHook saved_;
};

// Starts and stops the pools around a test.
class TaskWorker : public testing::Test {
protected:
    void SetUp() override {
        ZPSetMaxWorkers(4);
        ZPSetMaxDedicatedWorkers(0);
        ASSERT_TRUE(ZPInitWorkerThreads());
    }
    void TearDown() override {
        ZPStopWorkerThreads();
        EXPECT_TRUE(zptask::gZombies.empty());
        ZPSetMaxWorkers(64);
        ZPSetMaxDedicatedWorkers(-1);
    }
};

// From a task: yields until the stacks kept for dead tasks are released (their items came
// back), for at most about two seconds.
void AwaitZombiesReleased() {
    for (int i = 0; i < 2000 && !zptask::gZombies.empty(); i++) ZPTaskYieldMillis(1, false);
    EXPECT_TRUE(zptask::gZombies.empty()) << "a dead task's stack was never released";
}

int64_t TaskOnWhichThread(ZPWorkItem* item) {
    item->args.u64[0] = uint64_t(pthread_self());
    return 17;
}

TEST_F(TaskWorker, ItemsRunOnAWorkerFromTasksAndInlineBeforeTheFirstSwitch) {
    static uint64_t kernelThread, startupThread, taskThread;
    static int64_t result;
    kernelThread = uint64_t(pthread_self());
    std::function<void()> body = [] {
        ZPWorkItem item;
        item.Init(3, 99);
        EXPECT_EQ(item.status, -1);
        EXPECT_EQ(item.kind, 3u);
        EXPECT_EQ(item.value, 99u);
        result = item.Run(TaskOnWhichThread);
        taskThread = item.args.u64[0];
        EXPECT_TRUE(item.submitter == ZPTaskCurrent());
        EXPECT_EQ(item.pool, ZPDiskIOPool());
        EXPECT_GE(item.elapsed, 0.0);
    };
    RunKernel([&] {
        ZPWorkItem item;
        item.Init(1, 0);
        item.Run(TaskOnWhichThread);
        startupThread = item.args.u64[0];
        Spawn(&body);
    });
    EXPECT_EQ(result, 17);
    EXPECT_EQ(startupThread, kernelThread);
    EXPECT_NE(taskThread, kernelThread);
    ZPWorkerStats st;
    ZPGetWorkerStats(&st, false);
    EXPECT_EQ(st.diskThreads, 4u);
    EXPECT_EQ(st.diskInFlight, 0u);
}

TEST_F(TaskWorker, AnItemWithoutOperationComesBackWith4125) {
    static int64_t r;
    std::function<void()> body = [] {
        ZPWorkItem item;
        item.Init(0, 0);
        r = ZPDiskIOPool()->Submit(&item, true);
    };
    RunKernel([&] { Spawn(&body); });
    EXPECT_EQ(r, 4125);
}

TEST_F(TaskWorker, SettersAreRefusedWhileStarted) {
    EXPECT_FALSE(ZPSetMaxWorkers(8));
    EXPECT_FALSE(ZPSetWorkerPrio(2));
    EXPECT_FALSE(ZPInitWorkerThreads());
    EXPECT_EQ(ZPDiskIOPool()->ThreadCount(), 4u);
    EXPECT_STREQ(ZPDiskIOPool()->Name(), "Disk IO");
}

int64_t TaskReadPipe(ZPWorkItem* item) {
    char c = 0;
    ssize_t n = read(int(item->args.i64[0]), &c, 1);
    return n == 1 ? c : -1;
}

TEST_F(TaskWorker, ABlockingReadWaitsInIOWaitWhile100TasksKeepRunning) {
    static int fds[2];
    static int64_t got;
    static uint64_t spins;
    static bool sawIOWait, done;
    static ZPTaskID reader;
    ASSERT_EQ(pipe(fds), 0);
    spins = 0;
    sawIOWait = done = false;
    std::function<void()> r = [] {
        ZPWorkItem item;
        item.Init(0, 0);
        item.args.i64[0] = fds[0];
        got = item.Run(TaskReadPipe);
        done = true;
    };
    std::function<void()> busy = [] {
        while (!done) {
            spins++;
            ZPTaskYield();
        }
    };
    std::function<void()> writer = [] {
        // Let the others run a good while with the read still blocked.
        while (spins < 100 * 50) {
            uint32_t state;
            ZPTaskGetState(reader, &state);
            if (state == kZPTaskIOWait) sawIOWait = true;
            ZPTaskYield();
        }
        EXPECT_FALSE(done);
        char c = 'x';
        EXPECT_EQ(write(fds[1], &c, 1), 1);
    };
    RunKernel([&] {
        reader = Spawn(&r);
        for (int i = 0; i < 100; i++) Spawn(&busy);
        Spawn(&writer);
    });
    close(fds[0]);
    close(fds[1]);
    EXPECT_TRUE(sawIOWait);
    EXPECT_EQ(got, 'x');
    EXPECT_GE(spins, 5000u);
}

TEST_F(TaskWorker, KillingATaskInIOWaitKeepsItsStackUntilTheItemReturns) {
    static int fds[2];
    static ZPTaskID victim;
    static bool resumed;
    resumed = false;
    ASSERT_EQ(pipe(fds), 0);
    std::function<void()> v = [] {
        ZPWorkItem item;  // on this task's stack: the worker writes into it later
        item.Init(0, 0);
        item.args.i64[0] = fds[0];
        item.Run(TaskReadPipe);
        resumed = true;
    };
    std::function<void()> ctl = [] {
        ZPTaskYield();
        uint32_t state;
        ZPTaskGetState(victim, &state);
        ASSERT_EQ(state, kZPTaskIOWait);
        ZPTaskKill(victim);
        EXPECT_FALSE(ZPTaskGetState(victim, &state));
        EXPECT_EQ(zptask::gZombies.size(), 1u);
        char c = 'k';
        EXPECT_EQ(write(fds[1], &c, 1), 1);
        // The item comes back; the kernel releases the dead task instead of waking it.
        AwaitZombiesReleased();
    };
    RunKernel([&] {
        victim = Spawn(&v);
        Spawn(&ctl);
    });
    EXPECT_EQ(zptask::FiberStacksMapped(), 0u);  // every stack given back
    close(fds[0]);
    close(fds[1]);
    EXPECT_FALSE(resumed);
}

// True when the two stack ranges share no byte.
bool Disjoint(uint64_t lo1, uint64_t hi1, uint64_t lo2, uint64_t hi2) { return hi1 <= lo2 || hi2 <= lo1; }

TEST_F(TaskWorker, ATaskThatEndsWithAnItemOutKeepsItsStackUntilTheItemReturns) {
    // The task hands an item over without waiting and then ends, by returning or by killing
    // itself. The item lives on its stack, so the stack must not go to the next task.
    struct Case {
        const char* name;
        bool killItself;
    };
    for (const Case& c : {Case{"returns", false}, Case{"kills itself", true}}) {
        SCOPED_TRACE(c.name);
        static int fds[2];
        static bool killItself;
        static ZPTaskID victim;
        static uint64_t lo, hi, freshLo, freshHi;
        killItself = c.killItself;
        freshLo = freshHi = 0;
        ASSERT_EQ(pipe(fds), 0);
        std::function<void()> v = [] {
            ZPWorkItem local;
            local.Init(0, 0);
            local.args.i64[0] = fds[0];
            ASSERT_TRUE(ZPTaskStackBounds(nullptr, &lo, &hi));
            local.Run(TaskReadPipe, true, false);
            if (killItself) ZPTaskKill(nullptr);
        };
        static std::function<void()> fresh = [] { ZPTaskStackBounds(nullptr, &freshLo, &freshHi); };
        std::function<void()> ctl = [] {
            ZPTaskYield();
            uint32_t state;
            EXPECT_FALSE(ZPTaskGetState(victim, &state));
            EXPECT_EQ(zptask::gZombies.size(), 1u);
            Spawn(&fresh);
            for (int i = 0; i < 4 && !freshHi; i++) ZPTaskYield();
            ASSERT_NE(freshHi, 0u);
            EXPECT_TRUE(Disjoint(lo, hi, freshLo, freshHi)) << "the ended task's stack went to a new task";
            char ch = 'e';
            EXPECT_EQ(write(fds[1], &ch, 1), 1);
            AwaitZombiesReleased();
        };
        RunKernel([&] {
            victim = Spawn(&v);
            Spawn(&ctl);
        });
        EXPECT_EQ(zptask::FiberStacksMapped(), 0u);
        close(fds[0]);
        close(fds[1]);
    }
}

TEST_F(TaskWorker, AKilledTaskWithTwoItemsOutIsReleasedWhenTheLastComesBack) {
    static int a[2], b[2];
    static ZPTaskID victim;
    ASSERT_EQ(pipe(a), 0);
    ASSERT_EQ(pipe(b), 0);
    std::function<void()> v = [] {
        ZPWorkItem first, second;  // both on this stack, both handed over without waiting
        first.Init(0, 0);
        first.args.i64[0] = a[0];
        second.Init(0, 0);
        second.args.i64[0] = b[0];
        first.Run(TaskReadPipe, true, false);
        second.Run(TaskReadPipe, true, false);
        ZPTaskWaitEvents(1);
    };
    std::function<void()> ctl = [] {
        ZPTaskYield();
        ZPTaskKill(victim);
        char c = '1';
        EXPECT_EQ(write(a[1], &c, 1), 1);
        ZPTaskYieldMillis(20, false);
        EXPECT_EQ(zptask::gZombies.size(), 1u);  // the second item still holds the stack
        EXPECT_EQ(write(b[1], &c, 1), 1);
        AwaitZombiesReleased();
    };
    RunKernel([&] {
        victim = Spawn(&v);
        Spawn(&ctl);
    });
    EXPECT_EQ(zptask::FiberStacksMapped(), 0u);
    for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

// Stopping the pools ends by its deadline, logging the item it had to leave running.
TEST_F(TaskWorker, StoppingThePoolsEndsByItsDeadlineAndLogsTheItemLeftRunning) {
    static int fds[2];
    static ZPWorkItem item;  // outlives its task: the stop finds it still running
    static std::promise<void>* started;
    std::promise<void> startedHere;
    started = &startedHere;
    ASSERT_EQ(pipe(fds), 0);
    std::function<void()> submit = [] {
        item.Init(7, 42);
        item.args.i64[0] = fds[0];
        item.Run(
            [](ZPWorkItem* it) -> int64_t {
                started->set_value();
                return TaskReadPipe(it);  // a pipe read that nothing interrupts
            },
            true, false);
    };
    RunKernel([&] { Spawn(&submit); });
    ASSERT_EQ(startedHere.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    DiagCapture diag;
    auto stopped = std::async(std::launch::async, [] { return ZPStopWorkerThreads(300); });
    bool ended = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "stopping the pools did not end";
    char c = 'x';
    EXPECT_EQ(write(fds[1], &c, 1), 1);  // lets the worker go in any case
    EXPECT_FALSE(stopped.get());         // a thread was left behind
    std::string log = diag.Text();
    EXPECT_NE(log.find("\"Disk IO\""), std::string::npos) << log;
    EXPECT_NE(log.find("kind 7"), std::string::npos) << log;
    // The abandoned thread finishes the item on its own; it is collected like any other.
    for (int i = 0; i < 100000 && !zptask::gZombies.empty(); i++) {
        zptask::WorkerCompletionStep();
        std::this_thread::yield();
    }
    EXPECT_EQ(item.result, 'x');
    close(fds[0]);
    close(fds[1]);
}

int64_t ReadSocket(ZPWorkItem* item) {
    char c = 0;
    ssize_t n = read(int(item->args.i64[0]), &c, 1);
    return n == 1 ? c : n == 0 ? -2 : -1;  // -2: the descriptor was shut down
}

int64_t WaitThenRead(ZPWorkItem* item) {
    int fd = int(item->args.i64[0]);
    int r = ZPWorkWaitFd(item, fd, POLLIN, -1);
    if (r < 0) return errno == ECANCELED ? -3 : -1;  // -3: cancelled or stopping
    return TaskReadPipe(item);
}

TEST_F(TaskWorker, StoppingThePoolsInterruptsItemsThatCanBeCancelled) {
    // One item blocks in a socket read it named for cancelling, one polls a pipe through
    // ZPWorkWaitFd: the stop ends both at once, well inside its deadline, and every thread ends.
    static int sv[2], fds[2];
    static ZPWorkItem onSocket, onPipe;
    static std::atomic<int> started;
    started = 0;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(pipe(fds), 0);
    std::function<void()> submit = [] {
        onSocket.Init(1, 0);
        onSocket.args.i64[0] = sv[0];
        onSocket.SetCancelDescriptor(sv[0]);
        onSocket.Run([](ZPWorkItem* it) -> int64_t { started++; return ReadSocket(it); }, true, false);
        onPipe.Init(2, 0);
        onPipe.args.i64[0] = fds[0];
        onPipe.Run([](ZPWorkItem* it) -> int64_t { started++; return WaitThenRead(it); }, true, false);
    };
    RunKernel([&] { Spawn(&submit); });
    for (int i = 0; i < 1000000 && started.load() < 2; i++) std::this_thread::yield();
    ASSERT_EQ(started.load(), 2);
    DiagCapture diag;
    auto stopped = std::async(std::launch::async, [] { return ZPStopWorkerThreads(20000); });
    bool ended = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "stopping the pools did not end";
    if (!ended) {
        char c = 'x';
        EXPECT_EQ(write(sv[1], &c, 1), 1);
        EXPECT_EQ(write(fds[1], &c, 1), 1);
    }
    EXPECT_TRUE(stopped.get());
    EXPECT_EQ(diag.Text().find("still busy"), std::string::npos) << diag.Text();
    EXPECT_EQ(onSocket.result, -2);
    EXPECT_EQ(onPipe.result, -3);
    EXPECT_TRUE(onSocket.Cancelled());
    for (int fd : {sv[0], sv[1], fds[0], fds[1]}) close(fd);
}

TEST_F(TaskWorker, CancellingOneItemEndsItsBlockedReadAndLeavesTheOthersRunning) {
    static int a[2], b[2];
    static int64_t cancelledResult, otherResult;
    static std::atomic<int> started;
    started = 0;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    std::function<void()> body = [] {
        ZPWorkItem first, second;
        first.Init(0, 0);
        first.args.i64[0] = a[0];
        first.SetCancelDescriptor(a[0]);
        second.Init(0, 0);
        second.args.i64[0] = b[0];
        second.SetCancelDescriptor(b[0]);
        auto op = [](ZPWorkItem* it) -> int64_t { started++; return ReadSocket(it); };
        first.Run(op, true, false);
        second.Run(op, true, false);
        while (started.load() < 2) ZPTaskYield();
        first.Cancel();
        while (!(first.flags & kZPWorkCollected)) ZPTaskYieldMillis(1, false);
        cancelledResult = first.result;
        EXPECT_FALSE(second.flags & kZPWorkCollected);
        char c = 's';
        EXPECT_EQ(write(b[1], &c, 1), 1);
        ZPTaskWaitIO();  // the item handed over last
        otherResult = second.result;
    };
    RunKernel([&] { Spawn(&body); });
    EXPECT_EQ(cancelledResult, -2);
    EXPECT_EQ(otherResult, 's');
    for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

TEST(TaskThreadPool, AnItemCancelledBeforeAThreadTakesItDoesNotRun) {
    static bool ran;
    static int64_t result;
    ran = false;
    // A pool that has not picked up the item yet when it is cancelled skips it.
    ThreadPool* pool = ZPNewThreadPool("Cancel test", 1, nullptr, 65536, 0, 1);
    ASSERT_NE(pool, nullptr);
    ZPWorkItem item;
    item.Init(0, 0);
    item.operation = [](ZPWorkItem*) -> int64_t {
        ran = true;
        return 1;
    };
    item.Cancel();
    ASSERT_TRUE(pool->WorkQueue()->PushList(&item, &item, 1));
    ASSERT_TRUE(pool->Start());
    ZPWorkItem* back = nullptr;
    for (int i = 0; i < 1000000 && !back; i++) {
        back = ZPDoneQueue()->PopAll();
        if (!back) std::this_thread::yield();
    }
    ASSERT_EQ(back, &item);
    result = item.result;
    pool->Stop();
    pool->Join();
    ZPDeleteThreadPool(&pool);
    EXPECT_FALSE(ran);
    EXPECT_EQ(result, kZPWorkNoOperation);
}

// A thread still polling for work can take only one item. Two items handed over while one
// thread polls and the other sleeps must both start: each item here waits for its partner, so
// one left in the queue shows as an item that waited in vain. The items end a little apart so
// that, at each next hand-over, one thread is polling and the other already asleep.
TEST(TaskThreadPool, TwoItemsHandedToOnePollingThreadBothStart) {
    static std::atomic<int> started;
    constexpr int kRounds = 300;
    ThreadPool* pool = ZPNewThreadPool("Pair test", 2, nullptr, 65536, 0, 1);
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(pool->Start());
    auto waitForPartner = [](ZPWorkItem* it) -> int64_t {
        started++;
        const int64_t giveUp = zptask::MonotonicMicros() + 2000000;
        while (started.load() < 2)
            if (zptask::MonotonicMicros() > giveUp) return 0;
        // The second item ends later than the first, well past the polling window.
        const int64_t until = zptask::MonotonicMicros() + (it->value ? 4 * kHandOverMicros : 0);
        while (zptask::MonotonicMicros() < until) {
        }
        return 1;
    };
    int stranded = 0;
    for (int round = 0; round < kRounds && stranded == 0; round++) {
        started = 0;
        ZPWorkItem items[2];
        for (int i = 0; i < 2; i++) {
            items[i].Init(0, uint64_t(i));
            items[i].operation = waitForPartner;
        }
        // Handed over one at a time, as two tasks submitting back to back do (a hand-over that
        // meets the queue's lock taken is tried again, as the kernel does).
        for (ZPWorkItem& item : items)
            while (!pool->WorkQueue()->PushList(&item, &item, 1)) std::this_thread::yield();
        int back = 0;
        while (back < 2) {
            ZPWorkItem* chain = ZPDoneQueue()->PopAll();
            for (; chain; chain = chain->next) {
                back++;
                if (chain->result != 1) stranded++;
            }
        }
    }
    pool->Stop();
    pool->Join();
    ZPDeleteThreadPool(&pool);
    EXPECT_EQ(stranded, 0) << "an item waited in the queue while a thread slept";
}

TEST_F(TaskWorker, ManyTasksSubmitAtOnce) {
    static std::atomic<int> ran;
    static int finished;
    ran = 0;
    finished = 0;
    std::function<void()> body = [] {
        for (int i = 0; i < 20; i++) {
            ZPWorkItem item;
            item.Init(0, uint64_t(i));
            int64_t r = item.Run([](ZPWorkItem* it) -> int64_t {
                ran++;
                return int64_t(it->value) + 1;
            });
            EXPECT_EQ(r, i + 1);
        }
        finished++;
    };
    RunKernel([&] {
        for (int i = 0; i < 30; i++) Spawn(&body);
    });
    EXPECT_EQ(ran.load(), 600);
    EXPECT_EQ(finished, 30);
}

// Workers and the kernel thread block as soon as they have nothing to do, and every hand-over
// wakes the other side. Items that end around the time a hand-over takes, one side going to
// sleep just as the other hands over, must still all come back: a lost wake-up would leave the
// kernel asleep with no timed waiter, which the watchdog turns into a failure.
TEST_F(TaskWorker, ItemsFinishingAroundThePollingWindowAllComeBack) {
    static std::atomic<int> ran;
    static int collected;
    ran = 0;
    collected = 0;
    static const int64_t kSpans[] = {0, 1, kHandOverMicros / 2, kHandOverMicros - 2, kHandOverMicros,
                                     kHandOverMicros + 3, kHandOverMicros * 2, kHandOverMicros * 4};
    constexpr int kTasks = 4, kEach = 200;
    std::function<void()> body = [] {
        for (int i = 0; i < kEach; i++) {
            ZPWorkItem item;
            item.Init(0, uint64_t(kSpans[i % std::size(kSpans)]));
            int64_t r = item.Run([](ZPWorkItem* it) -> int64_t {
                const int64_t until = zptask::MonotonicMicros() + int64_t(it->value);
                while (zptask::MonotonicMicros() < until) {
                }
                ran++;
                return int64_t(it->value) + 7;
            });
            EXPECT_EQ(r, int64_t(kSpans[i % std::size(kSpans)]) + 7);
            collected++;
        }
    };
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> g(m);
        if (!cv.wait_for(g, std::chrono::seconds(60), [&] { return finished; })) {
            fprintf(stderr, "work items stopped coming back: %d of %d\n", collected, kTasks * kEach);
            abort();
        }
    });
    RunKernel([&] {
        for (int i = 0; i < kTasks; i++) Spawn(&body);
    });
    {
        std::lock_guard<std::mutex> g(m);
        finished = true;
    }
    cv.notify_all();
    watchdog.join();
    EXPECT_EQ(ran.load(), kTasks * kEach);
    EXPECT_EQ(collected, kTasks * kEach);
}

TEST(TaskWorkerInline, WithoutPoolsItemsRunInlineInTasks) {
    static uint64_t kernelThread, ranOn;
    kernelThread = uint64_t(pthread_self());
    std::function<void()> body = [] {
        ZPWorkItem item;
        item.Init(0, 0);
        EXPECT_EQ(item.Run(TaskOnWhichThread), 17);
        ranOn = item.args.u64[0];
    };
    RunKernel([&] { Spawn(&body); });
    EXPECT_EQ(ranOn, kernelThread);
}

// A work item of an operation's own, derived from the item as the header allows: its first
// members can sit in the item's tail padding, and Init of the item part leaves them alone.
struct PaddedWorkItem : ZPWorkItem {
    int32_t width;
    int32_t height;
};

TEST(TaskWorkItem, InitLeavesTheMembersOfADerivedItemAlone) {
    PaddedWorkItem item;
    item.width = 321;
    item.height = 123;
    std::memset(item.args.bytes, 0xA5, sizeof item.args.bytes);
    item.cancelFd = 9;
    item.Init(7, 8);
    EXPECT_EQ(item.width, 321);
    EXPECT_EQ(item.height, 123);
    EXPECT_EQ(item.kind, 7u);
    EXPECT_EQ(item.value, 8u);
    EXPECT_EQ(item.status, -1);
    EXPECT_EQ(item.cancelFd, 0);
    EXPECT_EQ(item.args.u64[8], 0u);
}

// ---- queues and pools -----------------------------------------------------------------------

TEST(TaskThreadPool, OneBatchWakesAsManyThreadsAsItHasItems) {
    // Each item waits until all four run at the same time: that only happens when the one
    // push woke four threads.
    ThreadPool* pool = ZPNewThreadPool("Batch", 4, nullptr, 65536, 0, 1);
    ASSERT_TRUE(pool->Start());
    static std::mutex m;
    static std::condition_variable cv;
    static int running;
    static bool all;
    running = 0;
    all = false;
    ZPWorkItem items[4];
    for (int i = 0; i < 4; i++) {
        items[i].Init(0, 0);
        items[i].operation = [](ZPWorkItem*) -> int64_t {
            std::unique_lock<std::mutex> g(m);
            if (++running == 4) {
                all = true;
                cv.notify_all();
            }
            return cv.wait_for(g, std::chrono::seconds(5), [] { return all; }) ? 1 : 0;
        };
        if (i) items[i - 1].next = &items[i];
    }
    // Give the threads time to block in their pops first.
    for (int i = 0; i < 500 && pool->ActiveThreads() < 4; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The push never blocks: while a thread holds the queue's lock (one settling into its pop)
    // it answers false and pushes nothing, and the caller tries again.
    bool pushed = false;
    for (int i = 0; i < 5000 && !pushed; i++) {
        pushed = pool->WorkQueue()->PushList(&items[0], &items[3], 4);
        if (!pushed) std::this_thread::yield();
    }
    ASSERT_TRUE(pushed);
    int back = 0;
    int64_t sum = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (back < 4 && std::chrono::steady_clock::now() < deadline) {
        for (ZPWorkItem* it = ZPDoneQueue()->PopAll(); it; it = it->next) {
            back++;
            sum += it->result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(back, 4);
    EXPECT_EQ(sum, 4);
    ZPDeleteThreadPool(&pool);
    EXPECT_EQ(pool, nullptr);
    ZPKernelWakeClear();
}

TEST(TaskThreadPool, StopEndsThreadsBlockedInPop) {
    ThreadPool* pool = ZPNewThreadPool("Stopper", 3, nullptr, 65536, 0, 1);
    ASSERT_TRUE(pool->Start());
    for (int i = 0; i < 500 && pool->ActiveThreads() < 3; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pool->ActiveThreads(), 3);
    pool->Stop();
    pool->Join();
    EXPECT_EQ(pool->ActiveThreads(), 0);
    ZPDeleteThreadPool(&pool);
}

// Stops whatever pools the test started and puts the counts back to their defaults.
class PoolSettings : public testing::Test {
protected:
    void TearDown() override {
        ZPStopWorkerThreads();
        ZPSetMaxWorkers(64);
        ZPSetMaxDedicatedWorkers(-1);
    }
};

TEST_F(TaskWorker, ACancelledItemWaitingThroughWaitFdGivesUp) {
    // A pipe cannot be shut down: the item waits through ZPWorkWaitFd, which sees the cancel.
    static int fds[2];
    static int64_t result;
    static std::atomic<bool> started;
    started = false;
    result = 0;
    ASSERT_EQ(pipe(fds), 0);
    std::function<void()> body = [] {
        ZPWorkItem item;
        item.Init(0, 0);
        item.args.i64[0] = fds[0];
        item.Run([](ZPWorkItem* it) -> int64_t { started = true; return WaitThenRead(it); }, true, false);
        while (!started.load()) ZPTaskYield();
        item.Cancel();
        EXPECT_TRUE(item.Cancelled());
        ZPTaskWaitIO();
        result = item.result;
    };
    RunKernel([&] { Spawn(&body); });
    EXPECT_EQ(result, -3);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(PoolSettings, DedicatedPoolIsCappedAt64) {
    ZPSetMaxWorkers(0);
    ZPSetMaxDedicatedWorkers(100);
    ASSERT_TRUE(ZPInitWorkerThreads());
    EXPECT_EQ(ZPDiskIOPool(), nullptr);
    ASSERT_NE(ZPDedicatedIOPool(), nullptr);
    EXPECT_EQ(ZPDedicatedIOPool()->ThreadCount(), 64u);
}

}  // namespace
