/*
 * Tests the microsecond clock, its conversions to ticks and milliseconds, the timeouts built on
 * it, the cached reading and the comparison of wrapping 32-bit counts. Timeouts are checked in two
 * ways: exactly, through the distance between start and deadline, and against real sleeps, where a
 * slow machine may add time, so elapsed values are mostly bounded from below. The clock and its
 * switch probe are shared by the whole process, so one test resets the clock first and a fixture
 * removes the probe afterwards.
 */
#include "zp/zp_clock.h"
#include "zp/zp_thread.h"
#include "posix/zp_clock_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

TEST(Clock, StartsAtOneMillionAndNeverGoesBack) {
    // Earlier tests may have read the clock already; without the reset the exact first value could
    // not be expected.
    ZPClockResetForTesting();
    EXPECT_EQ(ZPMicroseconds(), 1000000);
    int64_t last = ZPMicroseconds();
    EXPECT_GE(last, 1000000);
    for (int i = 0; i < 10000; i++) {
        int64_t v = ZPMicroseconds();
        ASSERT_GE(v, last);
        last = v;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000));  // not ended early by a wake
    EXPECT_GE(ZPMicroseconds() - last, 2000);
    EXPECT_EQ(ZPMilliseconds(), ZPMicroseconds() / 1000);
}

TEST(Clock, MonotonicAcrossThreads) {
    struct Shared {
        std::atomic<bool> bad{false};
    } shared;
    auto proc = [](void* p) -> uint32_t {
        auto* s = static_cast<Shared*>(p);
        int64_t last = ZPMicroseconds();
        for (int i = 0; i < 20000; i++) {
            int64_t v = ZPMicroseconds();
            // Each thread compares its own readings only. The flag is atomic because four threads
            // may set it, and it is checked after the joins.
            if (v < last) s->bad = true;
            last = v;
        }
        return 0;
    };
    ZPThreadHandle t[4];
    for (auto& h : t)
        h = ZPCreateThread(proc, &shared, 0, 0, 1, nullptr);
    for (auto& h : t)
        ZPThreadJoin(h);
    EXPECT_FALSE(shared.bad);
}

TEST(Clock, Conversions) {
    EXPECT_EQ(ZPTicksToMicros64(60), 1000000u);
    // A tick is 1/60 second, 16666.67 microseconds, and the fraction is dropped. Going back, 16667
    // is the smallest whole number of microseconds that fills a tick.
    EXPECT_EQ(ZPTicksToMicros64(1), 16666u);
    EXPECT_EQ(ZPMicrosToTicks64(1000000), 60u);
    EXPECT_EQ(ZPMicrosToTicks(16667), 1u);
    // 0xFFFFFC18 lies 1000 below the wrap, so the span to 1000 is 2000 microseconds.
    EXPECT_EQ(ZPMillisDiff32(0xFFFFFC18u, 1000u), 2u); // across the 32-bit wrap
    uint64_t t = ZPTickCount();
    EXPECT_EQ(t, ZPMicrosToTicks64(uint64_t(ZPMicroseconds())));
}

TEST(Timeout, InitAndNever) {
    ZPTimeout t;
    ZPTimeoutInit(&t);
    EXPECT_EQ(t.flag, 1);
    EXPECT_TRUE(ZPTimeoutExpired(&t));
    EXPECT_EQ(ZPTimeoutRemaining(&t), 0u);

    ZPTimeoutNever(&t);
    EXPECT_FALSE(ZPTimeoutExpired(&t));
    EXPECT_EQ(ZPTimeoutRemaining(&t), UINT64_MAX);

    // A structure that was only zeroed counts as expired, not as endless.
    ZPTimeout zero{};
    EXPECT_TRUE(ZPTimeoutExpired(&zero));
    EXPECT_EQ(ZPTimeoutRemaining(&zero), 0u);
}

TEST(Timeout, TicksMillisAndSeconds) {
    ZPTimeout t;
    ZPTimeoutStart(&t, 40000000, 7);
    EXPECT_EQ(t.flag, 7);
    // The request for 40000000 ticks is capped at 35791394.
    EXPECT_EQ(t.deadline - t.start, int64_t(ZPTicksToMicros64(35791394)));
    EXPECT_FALSE(ZPTimeoutExpired(&t));

    ZPTimeoutStartTicks(&t, 6);
    // 6 ticks are 6 * 1000000 / 60 microseconds.
    EXPECT_EQ(t.deadline - t.start, 100000);
    EXPECT_FALSE(ZPTimeoutExpired(&t));
    EXPECT_LE(ZPTimeoutRemaining(&t), 100000u);
    std::this_thread::sleep_for(std::chrono::milliseconds(110));  // not ended early by a wake
    EXPECT_TRUE(ZPTimeoutExpired(&t));
    EXPECT_EQ(ZPTimeoutRemaining(&t), 0u);
    EXPECT_GE(ZPTimeoutElapsedTicks(&t), 6u);

    ZPTimeoutStartMillis(&t, 30);
    EXPECT_EQ(t.deadline - t.start, 30000);
    std::this_thread::sleep_for(std::chrono::milliseconds(31));
    EXPECT_TRUE(ZPTimeoutExpired(&t));
    EXPECT_GE(ZPTimeoutElapsedMillis(&t), 30u);

    ZPTimeoutStartSecs(&t, 3);
    EXPECT_EQ(t.deadline - t.start, 3000000);
    EXPECT_FALSE(ZPTimeoutExpired(&t));
    EXPECT_GT(ZPTimeoutRemaining(&t), 2000000u);

    // A zero timeout is expired only after the clock has moved past its start.
    ZPTimeoutStartMillis(&t, 0);
    int64_t s = t.start;
    while (ZPMicroseconds() == s) {
    }
    EXPECT_TRUE(ZPTimeoutExpired(&t));
}

TEST(Timeout, ElapsedOverLongSpans) {
    ZPTimeout t;
    ZPTimeoutInit(&t);
    // Moving the start back stands in for a long wait.
    t.start -= 5000LL * 1000000; // started 5000 seconds ago
    EXPECT_EQ(ZPTimeoutElapsedMillis(&t) / 1000, 5000u);
    // 5000000000 microseconds do not fit in 32 bits; the result stays at the largest value instead
    // of wrapping to 705032704.
    EXPECT_EQ(ZPTimeoutElapsed32(&t), 0xFFFFFFFFu);
    double secs = ZPTimeoutElapsedSeconds(&t);
    EXPECT_GE(secs, 5000.0); // not stuck at 4294.967295
    EXPECT_LT(secs, 5010.0);
    EXPECT_GE(ZPTimeoutElapsed(&t), 5000000000ull);
    EXPECT_EQ(ZPTimeoutElapsedTicks(&t) / 60, 5000u);
}

TEST(Timeout, DateMode) {
    ZPTimeout t;
    uint32_t now = ZPGetCachedDateTime();
    ZPTimeoutStartDate(&t, now + 100);
    EXPECT_FALSE(ZPTimeoutExpired(&t));
    // The date counts whole seconds, so up to two of the hundred may be gone already.
    EXPECT_GT(ZPTimeoutRemaining(&t), 98u * 1000000);
    ZPTimeoutStartDate(&t, now - 1);
    EXPECT_TRUE(ZPTimeoutExpired(&t));
    EXPECT_EQ(ZPTimeoutRemaining(&t), 0u);
}

// Takes the test's switch probe away again, whatever the test did.
class SwitchProbe : public testing::Test {
protected:
    void TearDown() override { ZPClockSetSwitchProbe(nullptr); }
};

TEST_F(SwitchProbe, CachedReadingHoldsWhileSwitchingIsAllowed) {
    static bool allowed = true;
    ZPClockSetSwitchProbe([] { return allowed; });
    // Passing true refreshes the cached value; passing false repeats it while the probe allows
    // switching, although 2 ms have passed.
    int64_t a = ZPCachedMicroseconds(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(ZPCachedMicroseconds(false), a);
    EXPECT_EQ(ZPTaskTickCount(false), ZPMicrosToTicks64(uint64_t(a)));
    EXPECT_GT(ZPCachedMicroseconds(true), a);
    // Once the probe answers false, even the cached call reads the clock anew.
    allowed = false;
    int64_t b = ZPCachedMicroseconds(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GT(ZPCachedMicroseconds(false), b);
}

} // namespace

TEST(Clock, ThirtyTwoBitCountsCompareAcrossTheWrap) {
    struct Case {
        uint32_t a, b;
        int32_t distance;  // b - a
    } cases[] = {
        {100, 160, 60},
        {160, 100, -60},
        {0x7FFFFFF0u, 0x80000010u, 32},   // signed 32-bit readings turn negative here
        {0xFFFFFFF0u, 0x00000010u, 32},   // the unsigned count wraps to 0
        {0x00000010u, 0xFFFFFFF0u, -32},
        {5, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.a << " -> " << c.b);
        // The distance is b - a modulo 2^32, read as signed: 0x10 - 0xFFFFFFF0 gives 32, where a
        // plain comparison would call b the earlier one.
        EXPECT_EQ(ZPCountDistance32(c.a, c.b), c.distance);
        EXPECT_EQ(ZPCountBefore32(c.a, c.b), c.distance > 0);
        // Equal counts are reached but not before each other, as 5 and 5 show.
        EXPECT_EQ(ZPCountReached32(c.b, c.a), c.distance >= 0);  // now b, deadline a
    }
}
