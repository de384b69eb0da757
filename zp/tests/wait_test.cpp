// ZPWaitUntil, the wait loop of the program, and the pause schedule of ZPWaitPause.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "task_test_util.h"
#include "zp/zp_clock.h"
#include "zp/zp_task.h"
#include "zp/zp_wait.h"

using tasktest::RunKernel;
using tasktest::Spawn;

namespace {

TEST(WaitPause, Schedules) {
    struct Case {
        const char* name;
        ZPWaitPause pause;
        std::vector<uint32_t> micros;  // the sleep of waits 1, 2, 3, ...
    };
    const Case cases[] = {
        {"plain yields", ZPWaitYield(), {0, 0, 0}},
        {"fixed 10 ms", ZPWaitMillis(10, false), {10000, 10000, 10000}},
        {"yields, then 1 ms", ZPWaitPause{.yields = 2, .micros = 1000}, {0, 0, 1000, 1000}},
        // The send wait of the connection stream: eleven yields, then 1, 2, ... ms up to 10 ms.
        {"growing to a cap",
         ZPWaitPause{.yields = 11, .micros = 1000, .growMicros = 1000, .maxMicros = 10000},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 10000}},
        {"growth without a cap", ZPWaitPause{.micros = 5, .growMicros = 5}, {5, 10, 15, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t i = 0; i < c.micros.size(); i++)
            EXPECT_EQ(c.pause.MicrosFor(uint32_t(i + 1)), c.micros[i]) << "wait " << i + 1;
    }
    // A long wait's sleep saturates instead of wrapping round.
    ZPWaitPause huge{.micros = 4000000000u, .growMicros = 4000000000u};
    EXPECT_EQ(huge.MicrosFor(3), UINT32_MAX);
}

TEST(WaitUntil, ConditionAlreadyTrueNeverPauses) {
    int pauses = 0;
    EXPECT_EQ(ZPWaitUntil([] { return true; }, [&](uint32_t) { pauses++; }, ZPWaitLimit{.passes = 5}), 0);
    EXPECT_EQ(pauses, 0);
}

TEST(WaitUntil, CountsPassesAndChecksAfterEveryPause) {
    // The condition comes true at its fourth check: three pauses, numbered 1, 2, 3.
    int checks = 0;
    std::vector<uint32_t> passes;
    ZPErr r = ZPWaitUntil([&] { return ++checks == 4; }, [&](uint32_t pass) { passes.push_back(pass); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(checks, 4);
    EXPECT_EQ(passes, (std::vector<uint32_t>{1, 2, 3}));
}

TEST(WaitUntil, PassLimitEndsWithItsCode) {
    int checks = 0, pauses = 0;
    ZPErr r = ZPWaitUntil([&] { return ++checks > 100; }, [&](uint32_t) { pauses++; },
                          ZPWaitLimit{.passes = 7, .code = 4242});
    EXPECT_EQ(r, 4242);
    EXPECT_EQ(pauses, 7);
    EXPECT_EQ(checks, 8);  // the condition is looked at once more after the last pause
    // Without a code of its own a limit ends with kZPWaitTimedOut.
    EXPECT_EQ(ZPWaitUntil([] { return false; }, [](uint32_t) {}, ZPWaitLimit{.passes = 1}), kZPWaitTimedOut);
}

TEST(WaitUntil, PauseErrorEndsTheWait) {
    int pauses = 0;
    ZPErr r = ZPWaitUntil([] { return false; }, [&](uint32_t pass) -> ZPErr { return ++pauses, pass == 3 ? 1027 : 0; },
                          ZPWaitLimit{.passes = 100});
    EXPECT_EQ(r, 1027);
    EXPECT_EQ(pauses, 3);
}

TEST(WaitUntil, ConditionWinsOverAPassedDeadline) {
    // A deadline that passed before the wait began: a condition that holds still ends it with 0,
    // one that does not ends it with the limit's code and no pause at all.
    const ZPWaitLimit passed{.millis = 1, .since = ZPMicroseconds() - kZPMicrosPerSecond, .code = 77};
    int pauses = 0;
    EXPECT_EQ(ZPWaitUntil([] { return true; }, [&](uint32_t) { pauses++; }, passed), 0);
    EXPECT_EQ(ZPWaitUntil([] { return false; }, [&](uint32_t) { pauses++; }, passed), 77);
    EXPECT_EQ(pauses, 0);
}

TEST(WaitUntil, TimeLimitOnAThread) {
    // Off the task kernel the pause is the thread's own sleep: the wait neither spins nor ends early.
    int pauses = 0;
    const int64_t start = ZPMicroseconds();
    ZPErr r = ZPWaitUntil([] { return false; },
                          [&](uint32_t pass) {
                              pauses++;
                              ZPWaitMillis(5, false)(pass);
                          },
                          ZPWaitLimit{.millis = 60});
    const int64_t took = ZPMicroseconds() - start;
    EXPECT_EQ(r, kZPWaitTimedOut);
    EXPECT_GE(took, 60000);
    EXPECT_LE(pauses, 13);  // each pause slept at least 5 ms of the 60
    EXPECT_GE(pauses, 1);
}

TEST(WaitUntil, ThreadSeesAnotherThreadsFlag) {
    std::atomic<bool> flag{false};
    std::thread setter([&] {
        ZPWaitPause{.micros = 20000}(1);
        flag = true;
    });
    ZPErr r = ZPWaitUntil([&] { return flag.load(); }, ZPWaitPause{.yields = 3, .micros = 1000},
                          ZPWaitLimit{.millis = 30000});
    setter.join();
    EXPECT_EQ(r, 0);
}

TEST(WaitUntil, TaskWaitsForAnotherTask) {
    // The waiter yields to the setter, which needs a few turns of its own before the flag is set.
    static bool flag;
    static int setterTurns;
    static ZPErr result;
    static std::vector<uint32_t> waiterPasses;
    flag = false;
    setterTurns = 0;
    result = -99;
    waiterPasses.clear();
    std::function<void()> waiter = [] {
        result = ZPWaitUntil([] { return flag; },
                             [](uint32_t pass) {
                                 waiterPasses.push_back(pass);
                                 ZPWaitYield()(pass);
                             },
                             ZPWaitLimit{.passes = 1000});
    };
    std::function<void()> setter = [] {
        while (++setterTurns < 5) ZPTaskYield();
        flag = true;
    };
    RunKernel([&] {
        Spawn(&waiter);
        Spawn(&setter);
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(setterTurns, 5);
    ASSERT_FALSE(waiterPasses.empty());
    EXPECT_LT(waiterPasses.size(), 1000u);
    EXPECT_EQ(waiterPasses.back(), uint32_t(waiterPasses.size()));
}

TEST(WaitUntil, TaskTimedSleepsLetOthersRun) {
    // A task's timed pause is the kernel's timed wait: the other task runs meanwhile, and the
    // wait ends at its time limit.
    static int otherRuns;
    static ZPErr result;
    static int64_t took;
    otherRuns = 0;
    result = -99;
    std::function<void()> waiter = [] {
        const int64_t start = ZPMicroseconds();
        result = ZPWaitUntil([] { return false; }, ZPWaitMillis(10, false), ZPWaitLimit{.millis = 50, .code = 5});
        took = ZPMicroseconds() - start;
    };
    std::function<void()> other = [] {
        for (int i = 0; i < 3; i++) {
            otherRuns++;
            ZPTaskYield();
        }
    };
    RunKernel([&] {
        Spawn(&waiter);
        Spawn(&other);
    });
    EXPECT_EQ(result, 5);
    EXPECT_GE(took, 50000);
    EXPECT_EQ(otherRuns, 3);
}

}  // namespace
