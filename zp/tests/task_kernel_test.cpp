// The task kernel: order of running, task ids and numbers, stacks, yields, timed waits,
// killing, the idle sleep and the statistics.
#include <execinfo.h>
#include "zr_asan.h"
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <climits>
#include <string>
#include <vector>

#include "task/task_fiber.h"
#include "zp/zp_thread.h"
#include "task/task_internal.h"
#include "task_test_util.h"
#include "zr_temp_dir.h"
#include "zp/zp_console.h"
#include "zp/zp_settings.h"
#include "zp/zp_task.h"

using tasktest::RunKernel;
using tasktest::Spawn;

namespace {

int64_t TaskNow() { return zptask::NowMicros(); }

TEST(TaskKernel, FirstYieldRunsTasksInCreationOrderAndReturnsWhenAllEnded) {
    std::vector<std::string> log;
    std::function<void()> a = [&] {
        for (int i = 0; i < 3; i++) {
            log.push_back("A" + std::to_string(i));
            ZPTaskYield();
        }
    };
    std::function<void()> b = [&] {
        for (int i = 0; i < 3; i++) {
            log.push_back("B" + std::to_string(i));
            ZPTaskYield();
        }
    };
    std::function<void()>* fns[] = {&a, &b};
    ZPErr r = ZPTaskRunKernel(0, nullptr, 0,
                              [](void* p) -> ZPErr {
                                  auto* fns = static_cast<std::function<void()>**>(p);
                                  Spawn(fns[0]);
                                  Spawn(fns[1]);
                                  // No task runs before scheduling is switched on.
                                  ZPTaskYield();
                                  EXPECT_FALSE(ZPTaskCurrent());
                                  EXPECT_STREQ(ZPTaskGetName(nullptr), "<mainline>");
                                  ZPTaskLeaveCritical(false);
                                  ZPTaskYield();
                                  ZPTaskEnterCritical(false);
                                  return 42;
                              },
                              fns);
    EXPECT_EQ(r, 42);
    EXPECT_EQ(log, (std::vector<std::string>{"A0", "B0", "A1", "B1", "A2", "B2"}));
}

TEST(TaskKernel, OwnerDataIsPublishedAtEverySwitch) {
    static void* slot;
    static int da, db;
    static std::vector<void*> seen;
    seen.clear();
    ZPTaskRunKernel(0, &slot, 0,
                    [](void*) -> ZPErr {
                        ZPTaskCreate(65536, [](ZPTaskID) {
                            seen.push_back(slot);
                            ZPTaskYield();
                            seen.push_back(slot);
                        }, &da);
                        ZPTaskCreate(65536, [](ZPTaskID) { seen.push_back(slot); }, &db);
                        ZPTaskLeaveCritical(false);
                        ZPTaskYield();
                        seen.push_back(slot);
                        ZPTaskEnterCritical(false);
                        return 0;
                    },
                    nullptr);
    EXPECT_EQ(seen, (std::vector<void*>{&da, &db, &da, nullptr}));
}

TEST(TaskKernel, TaskNumbersGrowAndAreNeverReused) {
    std::vector<int64_t> numbers;
    ZPTaskID first;
    std::function<void()> noop = [] {};
    std::function<void()> body = [&] {
        numbers.push_back(ZPTaskNumber(nullptr));
        ZPTaskYield();  // let the first task end
        ZPTaskID t = Spawn(&noop);
        numbers.push_back(ZPTaskNumber(t));
        // The ended task's id stays unknown: it does not name the new task.
        uint32_t state = 0;
        EXPECT_FALSE(ZPTaskGetState(first, &state));
        EXPECT_EQ(state, kZPTaskDead);
        EXPECT_EQ(ZPTaskNumber(first), 0);
        EXPECT_FALSE(t == first);
    };
    RunKernel([&] {
        first = Spawn(&noop);
        numbers.push_back(ZPTaskNumber(first));
        Spawn(&body);
    });
    ASSERT_EQ(numbers.size(), 3u);
    EXPECT_LT(numbers[0], numbers[1]);
    EXPECT_LT(numbers[1], numbers[2]);  // a reused counter would have given numbers[0] again
}

TEST(TaskKernel, StackSizesAreCheckedAndRounded) {
    struct Case {
        uint32_t asked;
        bool accepted;
        uint32_t kept;
    };
    const Case cases[] = {
        {0x100000, true, 0x100000}, {0x100010, false, 0}, {0xFFFFF, true, 0xFFFF0},
        {0xFFFF0, true, 0xFFFF0},   {0x200000, false, 0}, {4097, true, 4096},
    };
    RunKernel([&] {
        for (const Case& c : cases) {
            ZPTaskID t = ZPTaskCreate(c.asked, [](ZPTaskID) {}, nullptr);
            EXPECT_EQ(bool(t), c.accepted) << std::hex << c.asked;
            if (t) {
                EXPECT_EQ(zptask::FindTask(t)->stackSize, c.kept) << std::hex << c.asked;
            }
        }
    });
}

// A task that writes into the page just below its stack.
void TouchGuardPage() {
    std::function<void()> touch = [] {
        uint64_t lo = 0, hi = 0;
        if (!ZPTaskStackBounds(nullptr, &lo, &hi)) return;
        *reinterpret_cast<volatile char*>(uintptr_t(lo) - 1) = 1;
    };
    RunKernel([&] { Spawn(&touch, 65536); });
}

#if defined(ZR_TEST_ASAN)
// The sanitizer catches the fault and reports it before the process ends.
#define ZP_GUARD_DEATH testing::ExitedWithCode(1)
#define ZP_GUARD_TEXT "SEGV"
#else
#define ZP_GUARD_DEATH testing::KilledBySignal(SIGSEGV)
#define ZP_GUARD_TEXT ""
#endif

TEST(TaskKernel, StackHasGuardPageAndRoomForDeepFrames) {
    // A task can use most of its stack: 48 KB of frames in a 64 KB task, written through.
    static volatile int sink;
    static uint64_t lo, hi;
    sink = 0;
    std::function<void()> deep = [] {
        ZPTaskStackBounds(nullptr, &lo, &hi);
        volatile char big[48 * 1024];
        for (size_t i = 0; i < sizeof big; i += 512) big[i] = char(i / 512);
        sink = big[0] + big[47 * 1024];
    };
    RunKernel([&] { Spawn(&deep, 65536); });
    EXPECT_EQ(sink, 94);
    EXPECT_GE(hi - lo, 65536u);
    // The page below the stack is not mapped for use: a child process that writes into it
    // dies of the fault instead of running on over other memory.
    struct Style {
        std::string saved = GTEST_FLAG_GET(death_test_style);
        Style() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
        ~Style() { GTEST_FLAG_SET(death_test_style, saved); }
    } style;
    EXPECT_EXIT(TouchGuardPage(), ZP_GUARD_DEATH, ZP_GUARD_TEXT);
}

TEST(TaskKernel, NamesAndStates) {
    std::function<void()> body = [] {
        ZPTaskSetName(nullptr, "a-rather-long-task-name-beyond-31-characters");
        EXPECT_EQ(std::string(ZPTaskGetName(nullptr)).size(), 31u);
        char buf[8];
        ZPTaskCopyName(nullptr, buf, sizeof buf);
        EXPECT_STREQ(buf, "a-rathe");
        uint32_t state = 99;
        EXPECT_TRUE(ZPTaskGetState(nullptr, &state));
        EXPECT_EQ(state, kZPTaskReady);
        EXPECT_STREQ(ZPTaskStateName(kZPTaskSemaWait), "SemaWait");
    };
    RunKernel([&] { Spawn(&body); });
}

TEST(TaskKernel, TimedWaitWaitsAtLeastItsTimeAcrossRoundsOfTheWheel) {
    // 10 µs wakes at a later scan; 150 ms passes the wheel's 100 slots more than once.
    struct Case {
        uint32_t micros;
    };
    static std::vector<int64_t> waited;
    waited.clear();
    std::function<void()> body = [] {
        for (uint32_t us : {10u, 2500u, 150000u}) {
            int64_t t0 = TaskNow();
            ZPTaskYieldMicros(us, false);
            waited.push_back(TaskNow() - t0);
            EXPECT_GE(waited.back(), int64_t(us)) << us;
        }
    };
    RunKernel([&] { Spawn(&body); });
    ASSERT_EQ(waited.size(), 3u);
    EXPECT_LT(waited[2], 150000 + 500000);  // generous: a loaded machine preempts
}

TEST(TaskKernel, TimedWaitsWakeInTheOrderOfTheirDeadlinesAroundEarlyWakesAndKills) {
    // Forty sleepers with deadlines 2 ms apart, started in a scrambled order; every fifth is
    // woken early and every seventh killed. The rest must wake in deadline order, none before
    // its time, and the kernel's record of timed waits must match its lists at every wake.
    constexpr int kSleepers = 40;
    struct Sleeper {
        uint32_t millis = 0;
        int64_t started = 0, woke = 0;
        ZPTaskID id;
        bool wokenEarly = false, killed = false;
    };
    static Sleeper sleepers[kSleepers];
    static std::vector<int> order;
    static std::vector<std::pair<size_t, uint32_t>> counts;  // heap size, timed count at each wake
    order.clear();
    counts.clear();
    static std::function<void()> bodies[kSleepers];
    for (int i = 0; i < kSleepers; i++) {
        sleepers[i] = Sleeper();
        sleepers[i].millis = uint32_t(20 + 2 * ((i * 17) % kSleepers));  // a permutation of 20..98
        bodies[i] = [i] {
            Sleeper& me = sleepers[i];
            me.started = TaskNow();
            ZPTaskYieldMillis(me.millis, true);
            me.woke = TaskNow();
            order.push_back(i);
            counts.emplace_back(zptask::gK.timedHeap.size(), zptask::gK.timedCount);
        };
    }
    // The meddler is spawned last, so one plain yield finds every sleeper waiting; its wakes
    // then come about 20 ms before the first deadline, unless the machine held the thread back.
    static int64_t wakesSentAt = 0;
    std::function<void()> meddler = [] {
        ZPTaskYield();
        wakesSentAt = TaskNow();
        for (int i = 0; i < kSleepers; i++) {
            if (i % 7 == 3) {
                sleepers[i].killed = true;
                ZPTaskKill(sleepers[i].id);
            } else if (i % 5 == 0) {
                sleepers[i].wokenEarly = true;
                ZPTaskWake(sleepers[i].id, 1);
            }
        }
        EXPECT_EQ(zptask::gK.timedHeap.size(), size_t(zptask::gK.timedCount));
    };
    RunKernel([&] {
        for (int i = 0; i < kSleepers; i++) sleepers[i].id = Spawn(&bodies[i]);
        Spawn(&meddler);
    });
    EXPECT_TRUE(zptask::gK.timedHeap.empty());
    for (const auto& [heap, timed] : counts) EXPECT_EQ(heap, size_t(timed));
    // Each deadline counts from when its sleeper started, and on a busy machine the sleepers
    // start up to a few milliseconds apart: the order to keep is that of the deadlines
    // themselves (within the clock's millisecond of rounding), not of the asked-for times.
    // A sleeper woken early becomes ready at once; one whose time runs out only at its deadline.
    // When the wakes were sent before the first deadline, every early wake comes before every
    // timed one, whatever the machine's load made of the clock readings.
    int64_t firstDue = INT64_MAX;
    for (const Sleeper& s : sleepers)
        if (!s.killed && !s.wokenEarly) firstDue = std::min(firstDue, s.started + int64_t(s.millis) * 1000);
    int64_t lastDue = 0;
    int timedWakes = 0;
    for (int i : order) {
        const Sleeper& s = sleepers[i];
        EXPECT_FALSE(s.killed) << i;
        if (s.wokenEarly) {
            if (wakesSentAt < firstDue) EXPECT_EQ(timedWakes, 0) << "sleeper " << i << " woken early came late";
            continue;
        }
        timedWakes++;
        EXPECT_GE(s.woke - s.started, int64_t(s.millis) * 1000) << i;
        const int64_t due = s.started + int64_t(s.millis) * 1000;
        EXPECT_GE(due, lastDue - 1000) << "sleeper " << i << " woke out of order";
        lastDue = std::max(lastDue, due);
    }
    int expected = 0;
    for (const Sleeper& s : sleepers) expected += !s.killed && !s.wokenEarly;
    EXPECT_EQ(timedWakes, expected);
}

// Writes 64 KB of frames; *top is their highest address. (This and the next are not used under
// the sanitizers, which do not trim stacks.)
[[gnu::noinline, maybe_unused]] void DeepFrames(uint64_t* top) {
    volatile char frames[65536];
    for (size_t i = 0; i < sizeof frames; i += 512) frames[i] = char(i);
    *top = uint64_t(reinterpret_cast<uintptr_t>(&frames[sizeof frames - 1]));
}

// Resident pages of the 64 KB below `top` (mincore).
[[maybe_unused]] size_t ResidentPagesBelow(uint64_t top, uint64_t bottom) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    uint64_t lo = std::max<uint64_t>(bottom, top - 65536) & ~uint64_t(page - 1);
    uint64_t hi = top & ~uint64_t(page - 1);
    if (hi <= lo) return 0;
    std::vector<unsigned char> v((hi - lo) / page);
    if (mincore(reinterpret_cast<void*>(lo), hi - lo, v.data()) != 0) return 0;
    size_t n = 0;
    for (unsigned char c : v) n += c & 1;
    return n;
}

TEST(TaskKernel, AStackTrimAskedForLaterWaitsForTheKernelsNextLongSleep) {
#if defined(ZR_TEST_ASAN)
    GTEST_SKIP() << "stacks are not trimmed under the sanitizers";
#else
    // A task writes 64 KB of deep frames, comes back up, asks for its trim and sleeps. While the
    // kernel keeps busy (short sleeps) the pages stay; its first long sleep gives them back.
    static ZPTaskID deep;
    static uint64_t mark, bottom;
    static size_t beforeSleep, whileBusy, afterLong;
    std::function<void()> diver = [] {
        DeepFrames(&mark);  // its frame is gone when the task sleeps below
        ZPTaskTrimStackWhenIdle();
        ZPTaskYieldMillis(2000, true);
    };
    std::function<void()> watcher = [] {
        ZPTaskYield();  // the diver is asleep now
        uint64_t hi = 0;
        ASSERT_TRUE(ZPTaskStackBounds(deep, &bottom, &hi));
        beforeSleep = ResidentPagesBelow(mark, bottom);
        for (int i = 0; i < 5; i++) ZPTaskYieldMillis(2, false);  // sleeps too short to trim
        whileBusy = ResidentPagesBelow(mark, bottom);
        ZPTaskYieldMillis(200, false);
        afterLong = ResidentPagesBelow(mark, bottom);
        ZPTaskWake(deep, 1);
    };
    RunKernel([&] {
        deep = Spawn(&diver, 131072);
        Spawn(&watcher);
    });
    EXPECT_GE(beforeSleep, 12u);
    EXPECT_EQ(whileBusy, beforeSleep);
    EXPECT_LE(afterLong, 4u);  // the frames of the sleep itself and the margin kept below them
#endif
}

TEST(TaskKernel, WakeEndsATimedWaitEarlyAndSetsTheEventWord) {
    ZPTaskID sleeper;
    int64_t waited = 0;
    std::function<void()> s = [&] {
        int64_t t0 = TaskNow();
        ZPTaskYieldMillis(5000, false);
        waited = TaskNow() - t0;
        EXPECT_EQ(zptask::FindTask(nullptr)->events, 7u);
    };
    std::function<void()> waker = [&] {
        ZPTaskYieldMillis(2, false);
        uint32_t state;
        ASSERT_TRUE(ZPTaskGetState(sleeper, &state));
        EXPECT_EQ(state, kZPTaskTimedWait);
        ZPTaskWake(sleeper, 7);
    };
    RunKernel([&] {
        sleeper = Spawn(&s);
        Spawn(&waker);
    });
    EXPECT_LT(waited, 1000000);
}

TEST(TaskKernel, WakesFromOtherThreadsReachWaitingTasksAndEndTheIdleSleep) {
    // Eight tasks wait for events; eight plain threads wake one each while the kernel sleeps
    // idle (the controller is in a long timed wait). The last task to wake ends that wait.
    constexpr int kWaiters = 8;
    static ZPTaskID waiters[kWaiters], controller;
    static uint32_t got[kWaiters];
    static int woken;
    static std::vector<std::thread> threads;
    woken = 0;
    for (uint32_t& g : got) g = 0;
    static std::function<void()> bodies[kWaiters];
    for (int i = 0; i < kWaiters; i++) {
        bodies[i] = [i] {
            got[i] = ZPTaskWaitEvents(0x10000 | 0x1);
            if (++woken == kWaiters) ZPTaskWake(controller, 2);
        };
    }
    std::function<void()> ctl = [] {
        for (ZPTaskID w : waiters) {
            uint32_t state = 0;
            while (ZPTaskGetState(w, &state) && state != kZPTaskWaiting) ZPTaskYield();
        }
        for (int i = 0; i < kWaiters; i++) threads.emplace_back([i] { ZPTaskWake(waiters[i], 0x10000); });
        int64_t t0 = TaskNow();
        ZPTaskYieldMillis(20000, false);
        for (auto& t : threads) t.join();
        threads.clear();
        EXPECT_LT(TaskNow() - t0, 15000000) << "the wakes from other threads were lost";
        // Whatever was lost, let the waiters end.
        for (ZPTaskID w : waiters) ZPTaskWake(w, 1);
    };
    RunKernel([&] {
        for (int i = 0; i < kWaiters; i++) waiters[i] = Spawn(&bodies[i]);
        controller = Spawn(&ctl);
    });
    for (int i = 0; i < kWaiters; i++) EXPECT_EQ(got[i], 0x10000u) << "waiter " << i;
}

TEST(TaskKernel, AWakeFromAnotherThreadForATaskThatEndedIsIgnored) {
    static ZPTaskID gone;
    static bool ran;
    ran = false;
    std::function<void()> quick = [] {};
    std::function<void()> ctl = [] {
        ZPTaskYield();
        uint32_t state;
        ASSERT_FALSE(ZPTaskGetState(gone, &state));
        std::thread([] { ZPTaskWake(gone, 0x10000); }).join();
        ZPTaskYield();
        ran = true;
    };
    RunKernel([&] {
        gone = Spawn(&quick);
        Spawn(&ctl);
    });
    EXPECT_TRUE(ran);
}

TEST(TaskKernel, OverlongYieldsAreShortened) {
    // 600001 ms becomes 60 s: wake it early and check it was waiting with that deadline.
    ZPTaskID sleeper;
    int64_t deadline = 0;
    std::function<void()> s = [&] { ZPTaskYieldMillis(600001, false); };
    std::function<void()> w = [&] {
        ZPTaskTCB* t = zptask::FindTask(sleeper);
        deadline = int64_t(t->waitObject) - TaskNow();
        ZPTaskWake(sleeper, 1);
    };
    RunKernel([&] {
        sleeper = Spawn(&s);
        Spawn(&w);
    });
    EXPECT_GT(deadline, 59000000);
    EXPECT_LE(deadline, 60000000);
}

TEST(TaskKernel, YieldIfSliceUsed) {
    std::function<void()> body = [] {
        EXPECT_EQ(ZPTaskYieldIfSliceUsed(1000000), 0);
        int64_t t0 = TaskNow();
        while (TaskNow() - t0 < 2000) {
        }
        EXPECT_EQ(ZPTaskYieldIfSliceUsed(1000), 1);
    };
    RunKernel([&] { Spawn(&body); });
    EXPECT_EQ(ZPTaskYieldIfSliceUsed(0), 0);  // no task
}

TEST(TaskKernel, KillingATaskThatWaitsOnATimerReleasesIt) {
    ZPTaskID victim;
    bool ran_after = false;
    std::function<void()> v = [&] {
        ZPTaskYieldMillis(60000, false);
        ran_after = true;
    };
    std::function<void()> killer = [&] {
        ZPTaskYield();
        size_t live = zptask::gK.live.size();
        ZPTaskKill(victim);
        EXPECT_EQ(zptask::gK.live.size(), live - 1);
        EXPECT_EQ(zptask::gK.timedCount, 0u);
        ZPTaskWake(victim, 1);  // a late wake reaches nobody
        ZPTaskYield();
        EXPECT_EQ(zptask::gK.toRelease, nullptr);  // its stack went at the switch
    };
    RunKernel([&] {
        victim = Spawn(&v);
        Spawn(&killer);
    });
    EXPECT_EQ(zptask::FiberStacksMapped(), 0u);  // every stack given back
    EXPECT_FALSE(ran_after);
}

TEST(TaskKernel, ATaskCanKillItself) {
    bool after = false;
    std::function<void()> self = [&] {
        ZPTaskKill(nullptr);
        after = true;
    };
    std::function<void()> other = [&] { ZPTaskYield(); };
    RunKernel([&] {
        Spawn(&self);
        Spawn(&other);
    });
    EXPECT_EQ(zptask::FiberStacksMapped(), 0u);  // every stack given back
    EXPECT_FALSE(after);
}

TEST(TaskKernel, TaskLocalValuesAndOwnerValue) {
    static int keyA, keyB, keyC;
    std::function<void()> body = [] {
        ZPTaskID me = ZPTaskCurrent();
        EXPECT_EQ(reinterpret_cast<intptr_t>(ZPTaskGetObject(me)), ZPTaskNumber(me));
        EXPECT_EQ(ZPTaskGetValue(nullptr, &keyA), nullptr);
        // Keys in any order, set twice: one entry each, the second value wins.
        for (int round = 0; round < 2; round++) {
            EXPECT_TRUE(ZPTaskSetValue(nullptr, &keyC, reinterpret_cast<void*>(intptr_t(30 + round))));
            EXPECT_TRUE(ZPTaskSetValue(nullptr, &keyA, reinterpret_cast<void*>(intptr_t(10 + round))));
            EXPECT_TRUE(ZPTaskSetValue(nullptr, &keyB, reinterpret_cast<void*>(intptr_t(20 + round))));
        }
        EXPECT_EQ(zptask::FindTask(nullptr)->valueCount, 4u);  // three keys and the kernel's
        EXPECT_EQ(ZPTaskGetValue(nullptr, &keyA), reinterpret_cast<void*>(11));
        EXPECT_EQ(ZPTaskGetValue(nullptr, &keyB), reinterpret_cast<void*>(21));
        EXPECT_EQ(ZPTaskGetValue(nullptr, &keyC), reinterpret_cast<void*>(31));
        int obj;
        EXPECT_TRUE(ZPTaskSetObject(&obj));
        EXPECT_EQ(ZPTaskGetObject(me), &obj);
        EXPECT_FALSE(ZPTaskSetValue(ZPTaskID(~0ULL), &keyA, nullptr));
        ZPTaskClearValues(nullptr);
        EXPECT_EQ(ZPTaskGetValue(nullptr, &keyB), nullptr);
    };
    RunKernel([&] { Spawn(&body); });
}

TEST(TaskKernel, LimitIOYieldsAfterTheLimit) {
    std::vector<int> yielded;
    std::function<void()> body = [&] {
        for (int i = 1; i <= 8; i++)
            if (ZPTaskLimitIO(3)) yielded.push_back(i);
        EXPECT_EQ(ZPTaskLimitIO(0), 1);
    };
    std::function<void()> other = [&] {
        for (int i = 0; i < 10; i++) ZPTaskYield();
    };
    RunKernel([&] {
        Spawn(&body);
        Spawn(&other);
    });
    // Three calls counted, the fourth yields (and the count restarts).
    EXPECT_EQ(yielded, (std::vector<int>{4, 8}));
}

TEST(TaskKernel, CriticalRegionStopsSwitching) {
    std::vector<int> log;
    std::function<void()> a = [&] {
        ZPTaskEnterCritical(false);
        ZPTaskYield();  // no switch
        log.push_back(1);
        ZPTaskYieldMillis(5, false);  // no wait either
        log.push_back(2);
        ZPTaskLeaveCritical(false);
        ZPTaskYield();
        log.push_back(4);
    };
    std::function<void()> b = [&] { log.push_back(3); };
    RunKernel([&] {
        Spawn(&a);
        Spawn(&b);
    });
    EXPECT_EQ(log, (std::vector<int>{1, 2, 3, 4}));
}

TEST(TaskKernel, HotTasksRunAheadOfTheReadyList) {
    std::string order;
    ZPTaskID hot;
    std::function<void()> h = [&] {
        for (int i = 0; i < 4; i++) {
            order += 'H';
            ZPTaskYield();
        }
    };
    std::function<void()> plain = [&] {
        for (int i = 0; i < 8; i++) {
            order += 'p';
            ZPTaskYield();
        }
    };
    RunKernel([&] {
        Spawn(&plain);
        Spawn(&plain);
        Spawn(&plain);
        hot = Spawn(&h);
        ZPTaskSetPriority(hot, kZPTaskHotAlways);
    });
    // A hot pick comes after every few further switches instead of once a pass.
    size_t lastH = order.rfind('H');
    ASSERT_NE(lastH, std::string::npos);
    EXPECT_EQ(std::count(order.begin(), order.end(), 'H'), 4);
    EXPECT_LT(lastH, order.size() / 2) << order;
    ZPTaskKernelStats st;
    ZPTaskGetStats(&st, false);
    EXPECT_GT(st.hotPicks, 0);
}

// ---- timing and the idle sleep --------------------------------------------------------------

// One timed wait made while 100 tasks kept running: when the kernel had it due, when its task
// ran again, and how many turns the first busy task had from a millisecond after it was due
// until then.
struct TimedWaitSeen {
    int64_t due = 0, woke = 0;
    size_t turnsLate = 0;
};

// 100 busy tasks yield as fast as they can while three tasks make 40 timed waits of 1 to 7 ms
// each. The busy tasks stop once the 120 waits have ended, or after a minute that only a
// kernel that never wakes a timed wait among running tasks would need.
std::vector<TimedWaitSeen> TimedWaitsUnderLoad() {
    static std::vector<TimedWaitSeen> waits;
    static std::vector<int64_t> turns;  // the first busy task's turns, in order
    static bool stop;
    static int next;
    waits.clear();
    turns.clear();
    turns.reserve(1 << 16);
    stop = false;
    next = 0;
    std::function<void()> busy = [] {
        bool timer = next++ == 0;
        while (!stop) {
            volatile int x = 0;
            for (int i = 0; i < 50; i++) x = x + i;
            ZPTaskYield();
            if (timer) turns.push_back(TaskNow());
        }
    };
    std::function<void()> sleeper = [] {
        for (int i = 0; i < 40; i++) {
            ZPTaskYieldMillis(1 + (i % 7), false);
            TimedWaitSeen w;
            w.woke = TaskNow();
            w.due = int64_t(zptask::gK.cur->waitObject);  // the wake time the kernel set
            waits.push_back(w);
        }
    };
    std::function<void()> stopper = [] {
        int64_t deadline = TaskNow() + 60 * 1000000LL;
        while (waits.size() < 120 && TaskNow() < deadline) ZPTaskYieldMillis(5, false);
        stop = true;
    };
    RunKernel([&] {
        for (int i = 0; i < 100; i++) Spawn(&busy);
        for (int i = 0; i < 3; i++) Spawn(&sleeper);
        Spawn(&stopper);
    });
    for (TimedWaitSeen& w : waits) {
        auto from = std::lower_bound(turns.begin(), turns.end(), w.due + 1000);
        auto to = std::lower_bound(turns.begin(), turns.end(), w.woke);
        w.turnsLate = to > from ? size_t(to - from) : 0;
    }
    return waits;
}

TEST(TaskKernel, TimedWaitsWakeOnTimeWhile100TasksKeepRunning) {
    // The kernel scans its wheel between passes over the running tasks, at most once a
    // millisecond: the first pass that ends a millisecond after a wait is due wakes it at the
    // latest, and its task runs in the pass that follows. So from a millisecond after it was due
    // until its task runs, the first busy task gets at most two turns: the rest of the pass in
    // which that millisecond ended, and the next pass up to the waiter's turn. Turns, not
    // microseconds, are counted: a loaded machine stretches the passes, not their order. A
    // wheel scanned every 4 ms lets some 100 turns go by.
    std::vector<TimedWaitSeen> waits = TimedWaitsUnderLoad();
    ASSERT_EQ(waits.size(), 120u);  // every wait ended while the busy tasks kept running
    size_t worst = 0;
    std::vector<int64_t> late;
    for (const TimedWaitSeen& w : waits) {
        EXPECT_GE(w.woke, w.due);  // never early
        worst = std::max(worst, w.turnsLate);
        late.push_back(w.woke - w.due);
    }
    std::sort(late.begin(), late.end());
    RecordProperty("median_late_us", std::to_string(late[late.size() / 2]));
    RecordProperty("max_late_us", std::to_string(late.back()));
    EXPECT_LE(worst, 2u) << "median lateness " << late[late.size() / 2] << " us, max " << late.back() << " us";
}

TEST(TaskKernel, IdleKernelWakesOnlyForTimedWaits) {
    static std::vector<ZPTaskID> sleepers;
    static uint64_t returns;
    static int64_t late;
    sleepers.clear();
    std::function<void()> sleeper = [] { ZPTaskYieldMillis(600000, false); };
    std::function<void()> ticker = [] {
        ZPTaskYieldMillis(5, false);  // everybody is asleep now
        uint64_t before = zptask::gK.sleepReturns;
        int64_t t0 = TaskNow();
        for (int i = 0; i < 10; i++) ZPTaskYieldMillis(20, false);
        late = TaskNow() - t0 - 200000;
        returns = zptask::gK.sleepReturns - before;
        for (ZPTaskID t : sleepers) ZPTaskKill(t);
    };
    RunKernel([&] {
        for (int i = 0; i < 200; i++) sleepers.push_back(Spawn(&sleeper));
        Spawn(&ticker);
    });
    // Ten timed waits: one wake-up each (two when a wait ends within a millisecond of the
    // last wheel scan). A 1 ms idle sleep would have woken about 200 times.
    EXPECT_GE(returns, 10u);
    EXPECT_LE(returns, 25u);
    EXPECT_GE(late, 0);
}

// ---- statistics and the dump ----------------------------------------------------------------

std::string gTaskDump;
void CollectTaskDump(const char* text) { gTaskDump += text; }

size_t CountText(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
    return n;
}

TEST(TaskKernel, DumpListsEveryListAndLeavesOutEventWaiters) {
    ZPTaskID waiter, replier;
    std::function<void()> w = [&] {
        ZPTaskSetName(nullptr, "EventWaiter");
        ZPTaskWaitEvents(1);
    };
    std::function<void()> r = [&] {
        ZPTaskSetName(nullptr, "Receiver");
        ZPTaskMessage* m = ZPTaskReceiveMessage(true);
        for (int i = 0; i < 5; i++) ZPTaskYield();
        ZPTaskReplyMessage(m, 0);
    };
    std::function<void()> s = [&] {
        ZPTaskSetName(nullptr, "Sender");
        ZPTaskSendMessage(replier, nullptr, nullptr);
    };
    std::function<void()> dumper = [&] {
        ZPTaskSetName(nullptr, "Dumper");
        ZPTaskYield();
        ZPTaskYield();
        gTaskDump.clear();
        ZPTaskDumpList(CollectTaskDump);
        ZPTaskWake(waiter, 1);
    };
    RunKernel([&] {
        waiter = Spawn(&w);
        replier = Spawn(&r);
        Spawn(&s);
        Spawn(&dumper);
    });
    EXPECT_EQ(gTaskDump.rfind("List of Kernel Tasks:\n", 0), 0u);
    EXPECT_EQ(CountText(gTaskDump, "  Timed List:\n"), 100u);
    EXPECT_EQ(CountText(gTaskDump, "  Wait List:\n"), 1u);
    EXPECT_EQ(CountText(gTaskDump, "EventWaiter"), 0u);
    EXPECT_EQ(CountText(gTaskDump, "(Sender)"), 1u);
    EXPECT_NE(gTaskDump.find("[ReplyWait (msg="), std::string::npos) << gTaskDump.substr(0, 600);
    EXPECT_NE(gTaskDump.find("(Dumper)"), std::string::npos);
    EXPECT_NE(gTaskDump.find("---- End of list ----\n"), std::string::npos);
    EXPECT_NE(gTaskDump.find("Hot HWM Per Loop: "), std::string::npos);
}

TEST(TaskKernel, StatisticsCountAndReset) {
    std::function<void()> body = [] {
        for (int i = 0; i < 10; i++) ZPTaskYield();
        ZPTaskTaskStats ts;
        ZPTaskGetTaskStats(&ts, nullptr);
        EXPECT_GE(ts.runs, 10u);
        EXPECT_EQ(ts.number, ZPTaskNumber(nullptr));
        EXPECT_STREQ(ts.name, "Counted");
        ZPTaskKernelStats ks;
        ZPTaskGetStats(&ks, true);
        EXPECT_GE(ks.switches, 20);
        EXPECT_GE(ks.passes, 10);
        ZPTaskGetStats(&ks, false);
        EXPECT_EQ(ks.switches, 0);
        // After the reset the task's counters read 0 until it is next switched in.
        ZPTaskGetTaskStats(&ts, nullptr);
        EXPECT_EQ(ts.runs, 0u);
        ZPTaskYield();
        ZPTaskGetTaskStats(&ts, nullptr);
        EXPECT_EQ(ts.runs, 1u);
    };
    std::function<void()> other = [] {
        for (int i = 0; i < 12; i++) ZPTaskYield();
    };
    RunKernel([&] {
        ZPTaskID t = Spawn(&body);
        ZPTaskSetName(t, "Counted");
        Spawn(&other);
    });
}

TEST(TaskKernel, TraceOnResumePrintsATraceback) {
    ZPTaskID target;
    std::function<void()> t = [&] {
        ZPTaskSetName(nullptr, "Traced");
        ZPTaskYield();
    };
    std::function<void()> asker = [&] { ZPTaskTraceOnResume(target); };
    int console = ZPConsoleGetOutput();
    ZPConsoleSetOutput(1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    RunKernel([&] {
        target = Spawn(&t);
        Spawn(&asker);
    });
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();  // the traceback itself goes to the diagnostic output
    ZPConsoleSetOutput(console);
    EXPECT_NE(out.find("Traceback of 'Traced'"), std::string::npos) << out;
}

TEST(TaskKernel, FiberSwitchesLeaveNoStacksBehind) {
    std::function<void()> noop = [] { ZPTaskYield(); };
    RunKernel([&] {
        for (int i = 0; i < 100; i++) Spawn(&noop);
    });
    EXPECT_EQ(zptask::FiberStacksMapped(), 0u);
}

}  // namespace

namespace {

TEST(TaskKernel, TracebacksStopAtTheTaskStartRoutine) {
    static bool inTask, onMain;
    std::function<void()> body = [] {
        void* frames[64];
        int n = backtrace(frames, 64);
        for (int i = 0; i < n; i++)
            if (ZPTaskInFiberStart(frames[i])) inTask = true;
    };
    RunKernel([&] { Spawn(&body); });
    void* frames[64];
    int n = backtrace(frames, 64);
    for (int i = 0; i < n; i++)
        if (ZPTaskInFiberStart(frames[i])) onMain = true;
    EXPECT_TRUE(inTask);
    EXPECT_FALSE(onMain);
}

// Takes a pipe out of the kernel's epoll set, drops the handler and puts the sleep mode back to
// the default, whatever the test did.
class EpollPipe : public testing::Test {
protected:
    void TearDown() override {
        ZPTaskSetSleepMode(1);
        ZPTaskSetEpollHandler(nullptr);
        if (fds[0] >= 0) {
            epoll_ctl(ZPTaskEpollFd(), EPOLL_CTL_DEL, fds[0], nullptr);
            close(fds[0]);
            close(fds[1]);
        }
    }
    static int fds[2];
};
int EpollPipe::fds[2] = {-1, -1};

TEST_F(EpollPipe, SocketsInTheEpollSetWakeAnIdleKernel) {
    static ZPTaskID waiter;
    static int handled;
    static uint32_t got;
    handled = 0;
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fds[0];
    ASSERT_EQ(epoll_ctl(ZPTaskEpollFd(), EPOLL_CTL_ADD, fds[0], &ev), 0);
    ZPKernelWakeClear();  // a wake left over from an earlier run would end the first sleep
    ZPTaskSetEpollHandler([](const epoll_event* events, int count) {
        for (int i = 0; i < count; i++) {
            char c;
            while (read(events[i].data.fd, &c, 1) == 1) handled++;
            ZPTaskWake(waiter, 2);
        }
    });
    // The byte is written only once the waiter waits: a wake finds only tasks that wait, and on
    // a busy machine a writer that had merely slept a while could write before the waiter first
    // ran; the scheduler pass that starts it would then hand the event over too early, and the
    // waiter would wait for ever. (Nothing switches between setting the flag and the wait.)
    static std::atomic<bool> waiting;
    waiting = false;
    std::function<void()> w = [] {
        waiting = true;
        got = ZPTaskWaitEvents(2);
    };
    std::thread writer([] {
        while (!waiting.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the kernel goes idle
        char c = 's';
        EXPECT_EQ(write(fds[1], &c, 1), 1);
    });
    got = 0;
    RunKernel([&] { waiter = Spawn(&w); });
    writer.join();
    uint64_t returns = zptask::gK.sleepReturns;  // the kernel's counters start at 0 with each run
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(got, 2u);
    EXPECT_LE(returns, 3u);  // it slept until the byte came
}

// Sleep mode 0 never sleeps the kernel: with no task ready it looks at the epoll set at once,
// and the task whose socket fired wakes early. A sleeper that no event is for sleeps its whole
// time (the kernel used to wake the first sleeper it found instead).
TEST_F(EpollPipe, HighSleepModeWakesTheTaskWhoseSocketFired) {
    static ZPTaskID forSocket;
    static int64_t otherSlept, socketSlept;
    otherSlept = socketSlept = -1;
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fds[0];
    ASSERT_EQ(epoll_ctl(ZPTaskEpollFd(), EPOLL_CTL_ADD, fds[0], &ev), 0);
    ZPTaskSetEpollHandler([](const epoll_event* events, int count) {
        for (int i = 0; i < count; i++) {
            char c;
            while (read(events[i].data.fd, &c, 1) == 1) {
            }
            ZPTaskWake(forSocket, 1);
        }
    });
    std::function<void()> other = [] {
        int64_t t0 = TaskNow();
        ZPTaskYieldMillis(300, true);
        otherSlept = TaskNow() - t0;
    };
    std::function<void()> waiter = [] {
        int64_t t0 = TaskNow();
        ZPTaskYieldMillis(60000, true);
        socketSlept = TaskNow() - t0;
    };
    std::function<void()> writer = [] {
        ZPTaskYield();
        char c = 's';
        EXPECT_EQ(write(fds[1], &c, 1), 1);
    };
    ZPTaskSetSleepMode(0);
    RunKernel([&] {
        Spawn(&other);
        forSocket = Spawn(&waiter);
        Spawn(&writer);
    });
    EXPECT_GE(otherSlept, 300000);
    ASSERT_GE(socketSlept, 0);
    EXPECT_LT(socketSlept, otherSlept);
}

// A file watched for a task wakes that task from its timed wait; the event does not reach the
// epoll handler (which belongs to the sockets of the layers above).
TEST_F(EpollPipe, AWatchedFileWakesItsTaskAndNotTheHandler) {
    static int handled;
    static int64_t slept;
    handled = 0;
    slept = -1;
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    ZPTaskSetEpollHandler([](const epoll_event*, int count) { handled += count; });
    std::function<void()> waiter = [] {
        EXPECT_TRUE(ZPTaskWatchFd(fds[0], EPOLLIN));
        int64_t t0 = TaskNow();
        ZPTaskYieldMillis(60000, true);
        slept = TaskNow() - t0;
        char c;
        EXPECT_EQ(read(fds[0], &c, 1), 1);
        ZPTaskUnwatchFd(fds[0]);
    };
    std::function<void()> writer = [] {
        ZPTaskYield();
        char c = 's';
        EXPECT_EQ(write(fds[1], &c, 1), 1);
    };
    RunKernel([&] {
        Spawn(&waiter);
        Spawn(&writer);
    });
    ASSERT_GE(slept, 0);
    EXPECT_LT(slept, 30000000);
    EXPECT_EQ(handled, 0);
}

TEST(TaskKernel, SettingsComeFromTheSettingsFile) {
    zrtest::TempDir dir("zptask");
    ASSERT_FALSE(dir.path().empty());
    std::string path = dir / "ZaruVevu.INI";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("[MGSetup]\nSleep = 1\nIdleSleep = 5000\nHotLimit = 7\n[Debug]\nTasks = 1\n", f);
    fclose(f);
    ZPSetSettingsFilePath(path.c_str());
    int console = ZPConsoleGetOutput();
    ZPConsoleSetOutput(1);
    testing::internal::CaptureStdout();
    std::function<void()> noop = [] {};
    RunKernel([&] {
        Spawn(&noop, 32768);
        EXPECT_EQ(zptask::gS.hotLimit, 7);
        EXPECT_EQ(zptask::gS.sleepMs, 1);
        EXPECT_EQ(zptask::gS.idleSleepMs, 1000);  // capped
    });
    std::string out = testing::internal::GetCapturedStdout();
    ZPConsoleSetOutput(console);
    ZPSetSettingsFilePath(nullptr);
    EXPECT_NE(out.find("ZPTask: Sleep time (friendliness) set to 1 ms.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ZPTask: Idle sleep time set to 1000 ms.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("with 32768-byte automatic stack.\n"), std::string::npos) << out;
}

TEST(TaskKernel, OverlongYieldsWarnOnlyFiveTimes) {
    std::function<void()> body = [] {
        ZPTaskSetName(nullptr, "Greedy");
        // Each of these waits 60 s; a wake ends it at once.
        for (int i = 0; i < 7; i++) ZPTaskYieldTicks(36001, false);
    };
    ZPTaskID greedy;
    std::function<void()> waker = [&] {
        for (int i = 0; i < 7; i++) {
            ZPTaskYield();
            ZPTaskWake(greedy, 1);
        }
    };
    int console = ZPConsoleGetOutput();
    ZPConsoleSetOutput(1);
    testing::internal::CaptureStdout();
    RunKernel([&] {
        greedy = Spawn(&body);
        Spawn(&waker);
    });
    std::string out = testing::internal::GetCapturedStdout();
    ZPConsoleSetOutput(console);
    EXPECT_EQ(CountText(out, "ZPTask: Invalid yield request (36001 ticks) by 'Greedy'.\n"), 5u);
}

}  // namespace

// The kernel's stopwatch is extrapolated from the processor's counter between clock anchors:
// it must never go back and must stay within a few microseconds of the monotonic clock, on
// the kernel thread and on any other thread alike.
TEST(TaskKernel, StopwatchTracksTheMonotonicClock) {
    auto check = [] {
        int64_t worst = 0, prev = zptask::NowMicros();
        const int64_t end = zptask::MonotonicMicros() + 20000;  // 20 ms: many anchors
        int64_t n = 0;
        for (;;) {
            int64_t before = zptask::MonotonicMicros();
            int64_t v = zptask::NowMicros();
            int64_t after = zptask::MonotonicMicros();
            EXPECT_GE(v, prev);
            if (v < prev) return int64_t(-1);
            prev = v;
            // Past the first anchors (calibration) the value lies between the two readings,
            // give or take the extrapolation error.
            if (++n > 1000) {
                int64_t off = v < before ? before - v : v > after ? v - after : 0;
                worst = std::max(worst, off);
            }
            if (after > end) break;
        }
        return worst;
    };
    EXPECT_LE(check(), 50);
    int64_t other = -2;
    std::thread t([&] { other = check(); });
    t.join();
    EXPECT_GE(other, 0);
    EXPECT_LE(other, 50);
}
