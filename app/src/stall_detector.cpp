// The stall detector thread and its comparison rule.
#include "app/stall_detector.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "zp/zp_crash.h"
#include "zp/zp_format.h"
#include "zp/zp_settings.h"
#include "zp/zp_symbols.h"
#include "zp/zp_task.h"

namespace {

std::atomic<int32_t> gThreshold{-1};
std::atomic<int32_t> gInterval{50};
std::atomic<ZPOutputFn> gOutput{nullptr};
std::atomic<int> gCrashState{0};
std::atomic<uint64_t> gReports{0};

std::mutex gLock;
std::condition_variable gWake;
bool gStop = false;
bool gRunning = false;
bool gStarted = false;  // once per process unless stopped
pthread_t gThread;

// The longest sleep between samples; a larger setting is taken as this.
constexpr int32_t kMaxIntervalMs = 60000;

void Out(const char* text) {
    ZPOutputFn out = gOutput.load();
    if (out)
        out(text);
    else
        ZPOutputDebugString(text);
}

bool Off(int32_t threshold, int32_t interval) { return threshold <= 0 || interval <= 0; }

// The thread's stack: the symbol look-ups of a report need more than a bare loop does.
constexpr size_t kStackBytes = 256 * 1024;

std::atomic<pid_t> gThreadId{0};

void* ThreadMain(void*) {
    {
        std::lock_guard<std::mutex> lock(gLock);
        gThreadId.store(pid_t(syscall(SYS_gettid)));
    }
    gWake.notify_all();
    StallDetectorThread(nullptr);
    return nullptr;
}

} // namespace

void SetStallSettings(int32_t thresholdMs, int32_t intervalMs) {
    gThreshold.store(thresholdMs);
    gInterval.store(intervalMs);
}

int32_t StallThreshold() { return gThreshold.load(); }
int32_t StallInterval() { return gInterval.load(); }

void ReadStallSettings() {
    SetStallSettings(ZPReadSettingInt("Debug", "DropOut", gThreshold.load()),
                     ZPReadSettingInt("Debug", "DropOutCheck", gInterval.load()));
}

void SetStallReportOutput(ZPOutputFn out) { gOutput.store(out); }

bool IsStalledSample(const ZPStackTrace samples[2], int32_t maxDiffs, int32_t minMatches) {
    if (samples[0].taskId != samples[1].taskId) return false;
    // A pass of the scheduler between the samples means the task gave the processor up.
    if (samples[0].passes != samples[1].passes) return false;
    uint32_t c0 = samples[0].frames > 32 ? 32 : samples[0].frames;
    uint32_t c1 = samples[1].frames > 32 ? 32 : samples[1].frames;
    const ZPStackTrace& L = c0 >= c1 ? samples[0] : samples[1];
    const ZPStackTrace& S = c0 >= c1 ? samples[1] : samples[0];
    uint32_t countL = c0 >= c1 ? c0 : c1, countS = c0 >= c1 ? c1 : c0;
    int64_t diffs = int64_t(countL) - int64_t(countS);
    int64_t matches = 0;
    // Aligned on the outermost frames; the innermost frame of the longer sample is not compared.
    for (uint32_t i = uint32_t(diffs), j = 0; i < countL; ++i, ++j) {
        if (i == 0) continue;
        if (L.addresses[i] == S.addresses[j]) {
            ++matches;
        } else {
            ++diffs;
            if (maxDiffs != 0 && diffs > maxDiffs) return false;
        }
    }
    if (minMatches != 0 && matches < minMatches) return false;
    return true;
}

void StallDetector::Prime(const ZPStackTrace& first) {
    m_slots[0] = first;
    m_current = 1;
    m_accumulated = 0;
    m_stalledRun = 0;
}

bool StallDetector::Step(const ZPStackTrace& sample, int32_t intervalMs, int32_t thresholdMs) {
    m_slots[m_current] = sample;
    if (sample.frames == 0) {
        // Between tasks (or no kernel): whatever ran before has let go.
        m_accumulated = 0;
        m_stalledRun = 0;
        return false;
    }
    bool reported = false;
    if (IsStalledSample(m_slots, m_maxDiffs, m_minMatches)) {
        m_accumulated += intervalMs > 0 ? intervalMs : 0;
        ++m_stalledRun;
        if (thresholdMs > 0 && m_accumulated >= thresholdMs) {
            WriteStallReport(sample);
            m_accumulated = 0;
            reported = true;
        }
    } else {
        m_accumulated = 0;
        m_stalledRun = 0;
    }
    m_current ^= 1;
    return reported;
}

void WriteStallReport(const ZPStackTrace& sample) {
    static const char kRule[] = "_________________________________________________\n";
    char line[512];
    Out(kRule);
    time_t now = time(nullptr);
    struct tm tm;
    char when[32] = "";
    if (localtime_r(&now, &tm)) strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
    snprintf(line, sizeof line, "***** Dropout detected. %s *****\n", when);
    Out(line);
    ZPSymbolLoader* loader = ZPGetSymbolLoader();
    uint32_t frames = sample.frames > 32 ? 32 : sample.frames;
    for (uint32_t i = 0; i < frames; ++i) {
        char text[400];
        if (loader)
            ZPSymbolTextInto(text, sizeof text, loader, sample.addresses[i], false);
        else
            snprintf(text, sizeof text, "%p", reinterpret_cast<void*>(sample.addresses[i]));
        snprintf(line, sizeof line, i == 0 ? "Traceback is %s\n" : " called from %s\n", text);
        Out(line);
    }
    snprintf(line, sizeof line, "Current IS task ID: %ld\n", long(sample.taskId));
    Out(line);
    Out(kRule);
    gReports.fetch_add(1);
}

int StallDetectorThread(void*) {
    // Read once per process; a negative setting counts as its default.
    static const int32_t maxDiffs = [] {
        int32_t v = ZPReadSettingInt("Debug", "MaxDiffs", 1);
        return v < 0 ? 1 : v;
    }();
    static const int32_t minMatches = [] {
        int32_t v = ZPReadSettingInt("Debug", "MinMatches", 0);
        return v < 0 ? 0 : v;
    }();
    StallDetector detector(maxDiffs, minMatches);
    ZPStackTrace sample{};
    ZPSampleKernelStack(&sample);
    detector.Prime(sample);
    while (!ZPTaskKernelEnded()) {
        int32_t interval = gInterval.load();
        int32_t threshold = gThreshold.load();
        int32_t sleepMs = interval <= 0 ? 50 : (interval > kMaxIntervalMs ? kMaxIntervalMs : interval);
        {
            std::unique_lock<std::mutex> lock(gLock);
            if (gWake.wait_for(lock, std::chrono::milliseconds(sleepMs), [] { return gStop; })) break;
        }
        if (ZPExceptionDepth() > 0 || gCrashState.load() > 0) break;
        if (Off(threshold, interval)) continue;  // paused
        ZPStackTrace s{};
        ZPSampleKernelStack(&s);
        // The kernel thread runs on while the report is written: the sample holds all it needs.
        detector.Step(s, sleepMs, threshold);
    }
    std::lock_guard<std::mutex> lock(gLock);
    gRunning = false;
    return 0;
}

bool StartStallDetector() {
    int32_t threshold = gThreshold.load(), interval = gInterval.load();
    if (Off(threshold, interval)) return false;
    std::unique_lock<std::mutex> lock(gLock);
    if (gStarted) return false;
    ZPGetSymbolLoader();  // the symbol engine is made now, not during the first report
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackBytes);
    gStop = false;
    gRunning = true;
    gThreadId.store(0);
    int rc = pthread_create(&gThread, &attr, ThreadMain, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        gRunning = false;
        return false;
    }
    gStarted = true;
    pthread_setname_np(gThread, "Dropout");
    // The id the system's tools show for the thread, once it has told us.
    gWake.wait(lock, [] { return gThreadId.load() != 0; });
    ZPPrintf("Dropout detector enabled: id=%u, threshold=%d, interval=%d\n", unsigned(gThreadId.load()), int(threshold),
             int(interval));
    return true;
}

void StopStallDetector() {
    {
        std::lock_guard<std::mutex> lock(gLock);
        if (!gStarted) return;
        gStop = true;
    }
    gWake.notify_all();
    pthread_join(gThread, nullptr);
    std::lock_guard<std::mutex> lock(gLock);
    gStarted = false;
    gStop = false;
}

bool StallDetectorRunning() {
    std::lock_guard<std::mutex> lock(gLock);
    return gRunning;
}

uint64_t StallReportCount() { return gReports.load(); }

void NoteCrashStateReport(bool running) {
    if (running)
        gCrashState.fetch_add(1);
    else
        gCrashState.fetch_sub(1);
}
