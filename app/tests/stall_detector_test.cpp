// The stall detector: the comparison rule, the accumulation to the threshold, and the real
// thread sampling a kernel whose task holds the processor.
#include "app/stall_detector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console_capture.h"
#include "zp/zp_crash.h"
#include "zp/zp_task.h"
#include "zp/zp_thread.h"
#include "zr_kernel.h"

// Holds the kernel thread without calling anything, so every sample stands inside this function.
std::atomic<bool> gSpinning{false};
ZP_KEEP_WHOLE void ZrStallSpin() {
    while (gSpinning.load(std::memory_order_relaxed)) asm volatile("" ::: "memory");
}

// Spins for the given time: another thread ends the spin.
void SpinFor(std::chrono::milliseconds howLong) {
    gSpinning = true;
    std::thread stopper([howLong] {
        std::this_thread::sleep_for(howLong);
        gSpinning = false;
    });
    ZrStallSpin();
    stopper.join();
}

namespace {

std::mutex gOutLock;
std::string gOut;
void Collect(const char* text) {
    std::lock_guard<std::mutex> g(gOutLock);
    gOut += text;
}
std::string Output() {
    std::lock_guard<std::mutex> g(gOutLock);
    return gOut;
}
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

ZPStackTrace Sample(uint64_t task, std::vector<uint64_t> frames, uint64_t passes = 5) {
    ZPStackTrace s{};
    s.taskId = task;
    s.passes = passes;
    s.frames = uint32_t(frames.size());
    for (size_t i = 0; i < frames.size(); ++i) s.addresses[i] = frames[i];
    return s;
}

class Stall : public ::testing::Test {
protected:
    void SetUp() override {
        gOut.clear();
        SetStallReportOutput(Collect);
        threshold_ = StallThreshold();
        interval_ = StallInterval();
    }
    void TearDown() override {
        StopStallDetector();
        SetStallReportOutput(nullptr);
        SetStallSettings(threshold_, interval_);
    }
    int32_t threshold_ = -1, interval_ = 50;
    ConsoleCapture console_;
};

TEST(StallRule, Comparisons) {
    struct Case {
        const char* what;
        ZPStackTrace a, b;
        int32_t maxDiffs, minMatches;
        bool stalled;
    } cases[] = {
        {"identical", Sample(3, {1, 2, 3, 4}), Sample(3, {1, 2, 3, 4}), 1, 0, true},
        {"another task", Sample(3, {1, 2, 3, 4}), Sample(4, {1, 2, 3, 4}), 1, 0, false},
        {"a pass in between", Sample(3, {1, 2, 3, 4}, 5), Sample(3, {1, 2, 3, 4}, 6), 1, 0, false},
        {"one compared frame differs", Sample(3, {1, 2, 3, 4}), Sample(3, {1, 9, 3, 4}), 1, 0, true},
        {"two compared frames differ", Sample(3, {1, 2, 3, 4}), Sample(3, {1, 9, 8, 4}), 1, 0, false},
        {"only the innermost differs", Sample(3, {7, 2, 3, 4}), Sample(3, {1, 2, 3, 4}), 1, 0, true},
        {"three more frames, rest equal", Sample(3, {9, 8, 7, 2, 3, 4}), Sample(3, {2, 3, 4}), 1, 0, true},
        {"one more frame and one differs", Sample(3, {9, 2, 3, 4}), Sample(3, {5, 3, 4}), 1, 0, false},
        {"no limit on differences", Sample(3, {1, 2, 3, 4}), Sample(3, {1, 9, 8, 7}), 0, 0, true},
        {"too few matches", Sample(3, {1, 2, 3, 4}), Sample(3, {1, 2, 3, 4}), 1, 4, false},
        {"enough matches", Sample(3, {1, 2, 3, 4}), Sample(3, {1, 2, 3, 4}), 1, 3, true},
    };
    for (const Case& c : cases) {
        ZPStackTrace s[2] = {c.a, c.b};
        EXPECT_EQ(IsStalledSample(s, c.maxDiffs, c.minMatches), c.stalled) << c.what;
        std::swap(s[0], s[1]);
        EXPECT_EQ(IsStalledSample(s, c.maxDiffs, c.minMatches), c.stalled) << c.what << " (swapped)";
    }
}

TEST_F(Stall, ReportAtTheFourthStalledComparisonAndOncePerThreshold) {
    StallDetector d(1, 0);
    ZPStackTrace s = Sample(7, {0x1000, 0x2000, 0x3000});
    d.Prime(s);
    std::vector<int> reportsAt;
    for (int step = 1; step <= 12; ++step)
        if (d.Step(s, 50, 200)) reportsAt.push_back(step);
    // Three times the threshold: three reports.
    EXPECT_EQ(reportsAt, (std::vector<int>{4, 8, 12}));
    std::string out = Output();
    EXPECT_EQ(Count(out, "***** Dropout detected. "), 3u);
    EXPECT_EQ(Count(out, std::string(49, '_') + "\n"), 6u);
    EXPECT_EQ(Count(out, "Traceback is "), 3u);
    EXPECT_EQ(Count(out, " called from "), 6u);
    EXPECT_NE(out.find("Current IS task ID: 7\n"), std::string::npos) << out;
}

TEST_F(Stall, SamplesOfTwoTasksResetTheTime) {
    StallDetector d(1, 0);
    ZPStackTrace a = Sample(7, {0x10, 0x20, 0x30}), b = Sample(8, {0x10, 0x20, 0x30});
    d.Prime(a);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(d.Step(a, 50, 200));
    EXPECT_EQ(d.AccumulatedMs(), 150);
    EXPECT_FALSE(d.Step(b, 50, 200));
    EXPECT_EQ(d.AccumulatedMs(), 0);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(d.Step(b, 50, 200));
    EXPECT_TRUE(d.Step(b, 50, 200));
}

TEST_F(Stall, ASampleBetweenTasksResetsTheTime) {
    StallDetector d(1, 0);
    ZPStackTrace a = Sample(7, {0x10, 0x20}), between = Sample(0, {});
    d.Prime(a);
    for (int i = 0; i < 3; ++i) d.Step(a, 50, 200);
    EXPECT_FALSE(d.Step(between, 50, 200));
    EXPECT_EQ(d.AccumulatedMs(), 0);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(d.Step(a, 50, 200));
    EXPECT_TRUE(d.Step(a, 50, 200));
}

TEST_F(Stall, OffSettingsStartNoThread) {
    struct Case {
        int32_t threshold, interval;
    } cases[] = {{-1, 50}, {0, 50}, {200, 0}, {-200, 50}, {200, -5}, {INT32_MIN, INT32_MIN}};
    for (const Case& c : cases) {
        SetStallSettings(c.threshold, c.interval);
        EXPECT_FALSE(StartStallDetector()) << c.threshold << " " << c.interval;
        EXPECT_FALSE(StallDetectorRunning());
    }
    EXPECT_EQ(console_.Text().find("Dropout detector enabled"), std::string::npos);
}

TEST_F(Stall, SettingsComeFromTheDebugSection) {
    std::ofstream(console_.dir().file("ZaruVevu.INI")) << "[Debug]\nDropOut=200\nDropOutCheck=25\n";
    SetStallSettings(-1, 50);
    ReadStallSettings();
    EXPECT_EQ(StallThreshold(), 200);
    EXPECT_EQ(StallInterval(), 25);
}

// ---- the thread against a real kernel -------------------------------------------------------------

struct KernelRun {
    std::chrono::milliseconds spin{0};
    std::chrono::milliseconds sleep{0};
    int yields = 0;
    int64_t taskNumber = 0;
};
KernelRun* gRun;

void RunKernelWith(KernelRun* run) {
    gRun = run;
    static std::function<void()> body = [] {
        gRun->taskNumber = ZPTaskNumber(nullptr);
        if (gRun->spin.count()) SpinFor(gRun->spin);
        if (gRun->sleep.count()) ZPTaskYieldMillis(uint32_t(gRun->sleep.count()), false);
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(gRun->yields);
        while (gRun->yields && std::chrono::steady_clock::now() < end) ZPTaskYield();
    };
    zrtest::RunKernel([] {
        EXPECT_TRUE(StartStallDetector());
        ZPTaskSetName(zrtest::Spawn(&body), "Spinner");
    });
    StopStallDetector();
}

TEST_F(Stall, ATaskSpinningForASecondIsReportedWithItsFrames) {
    SetStallSettings(200, 50);
    KernelRun run;
    run.spin = std::chrono::milliseconds(1000);
    RunKernelWith(&run);
    std::string out = Output();
    size_t reports = Count(out, "***** Dropout detected. ");
    // 1000 ms at a 200 ms threshold: at most five; the first comes after four stalled samples.
    EXPECT_GE(reports, 1u) << out;
    EXPECT_LE(reports, 5u) << out;
    EXPECT_NE(out.find("ZrStallSpin"), std::string::npos) << out;
    EXPECT_NE(out.find("Current IS task ID: " + std::to_string(run.taskNumber) + "\n"), std::string::npos) << out;
    EXPECT_NE(console_.Text().find("Dropout detector enabled: id="), std::string::npos);
    EXPECT_NE(console_.Text().find("threshold=200, interval=50"), std::string::npos);
}

// The report is written while the kernel thread runs on: a task that holds the lock the report's
// output needs, and spins, delays the report until it lets go, and is never stopped meanwhile.
// A detector that stopped the kernel thread for its report would wait forever here.
TEST_F(Stall, AReportWaitsForALockTheRunningTaskHoldsAndNeverStopsIt) {
    SetStallSettings(200, 50);
    static std::atomic<int> stoppedSeen;
    static std::atomic<int> statesRead;
    stoppedSeen = 0;
    statesRead = 0;
    static std::string outDuringSpin;
    static std::function<void()> body = [] {
        std::lock_guard<std::mutex> hold(gOutLock);
        gSpinning = true;
        // Watches the kernel thread's scheduling state while it spins, then ends the spin.
        std::thread watcher([] {
            std::string stat = "/proc/self/task/" + std::to_string(long(ZPKernelThreadId())) + "/stat";
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
            while (std::chrono::steady_clock::now() < end) {
                std::ifstream in(stat);
                std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                size_t paren = all.rfind(')');
                if (paren != std::string::npos && paren + 2 < all.size()) {
                    char state = all[paren + 2];
                    ++statesRead;
                    if (state == 'T' || state == 't') ++stoppedSeen;
                }
                std::this_thread::yield();
            }
            gSpinning = false;
        });
        ZrStallSpin();
        watcher.join();
        outDuringSpin = gOut;  // the lock is still ours: no report got through meanwhile
    };
    zrtest::RunKernel([] {
        EXPECT_TRUE(StartStallDetector());
        zrtest::Spawn(&body);
    });
    StopStallDetector();
    EXPECT_GT(statesRead.load(), 0);
    EXPECT_EQ(stoppedSeen.load(), 0);
    EXPECT_EQ(outDuringSpin, "");
    std::string out = Output();
    EXPECT_GE(Count(out, "***** Dropout detected. "), 1u) << out;
    EXPECT_NE(out.find("ZrStallSpin"), std::string::npos) << out;
}

TEST_F(Stall, YieldingAndSleepingTasksAreNeverReported) {
    SetStallSettings(200, 50);
    int mode = ZPTaskGetSleepMode();
    ZPTaskSetSleepMode(2);  // the scheduler also sleeps at the end of every pass
    KernelRun yielding;
    yielding.yields = 600;
    RunKernelWith(&yielding);
    KernelRun sleeping;
    sleeping.sleep = std::chrono::milliseconds(600);
    RunKernelWith(&sleeping);
    ZPTaskSetSleepMode(mode);
    EXPECT_EQ(Count(Output(), "***** Dropout detected. "), 0u) << Output();
}

TEST_F(Stall, ASampleOfASleepingKernelHasNoTask) {
    ZPStackTrace seen{};
    std::atomic<bool> done{false};
    std::thread sampler;
    std::function<void()> body = [&] {
        sampler = std::thread([&] {
            // The task below sleeps; every sample finds the kernel between tasks.
            for (int i = 0; i < 20 && !done.load(); ++i) {
                ZPStackTrace s{};
                ZPSampleKernelStack(&s);
                if (s.passes) seen = s;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        ZPTaskYieldMillis(300, false);
        done.store(true);
    };
    zrtest::RunKernel([&] { zrtest::Spawn(&body); });
    sampler.join();
    EXPECT_GT(seen.passes, 0u);
    EXPECT_EQ(seen.taskId, 0u);
    EXPECT_EQ(seen.frames, 0u);
}

} // namespace
