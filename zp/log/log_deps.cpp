#include "log/log_deps.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

// Until the task kernel is linked in, no task runs: there is no current task, task numbers are
// unknown and the calling thread counts as the kernel thread (nothing has started the kernel).

namespace {
std::atomic<bool> gKernelRecorded{false};
pthread_t gKernelThread;
std::atomic<LogDepTaskNumberProc> gTaskNumberProc{nullptr};
thread_local LogTaskID tCurrentTask = 0;
}  // namespace

void LogDepRecordKernelThread() {
    gKernelThread = pthread_self();
    gKernelRecorded.store(true, std::memory_order_release);
}

void LogDepForgetKernelThread() { gKernelRecorded.store(false, std::memory_order_release); }

void LogDepSetTaskNumberProc(LogDepTaskNumberProc proc) { gTaskNumberProc.store(proc); }

void LogDepSetCurrentTask(LogTaskID task) { tCurrentTask = task; }

LogTaskID LogDepCurrentTask() { return LogDepIsKernelThread() ? tCurrentTask : 0; }

int64_t LogDepTaskNumber(LogTaskID task) {
    LogDepTaskNumberProc p = gTaskNumberProc.load();
    return p ? p(task) : 0;
}

bool LogDepIsKernelThread() {
    return !gKernelRecorded.load(std::memory_order_acquire) || pthread_equal(pthread_self(), gKernelThread);
}

bool LogDepTaskState(LogTaskID, int* state) {
    if (state) *state = 7;
    return false;
}

void LogDepYield() { sched_yield(); }

void LogDepYieldMicros(uint32_t micros, bool) { usleep(micros); }

void LogDepYieldMillis(uint32_t millis, bool) { usleep(useconds_t(millis) * 1000); }

size_t LogDepVFormat(char* buf, size_t size, const char* format, va_list args) {
    if (!buf) return 0;
    if (!format) {
        buf[0] = 0;
        return 0;
    }
    int n = vsnprintf(buf, size + 1, format, args);
    if (n < 0) {
        buf[0] = 0;
        return 0;
    }
    return size_t(n) > size ? size : size_t(n);
}

// Text inside the program is already UTF-8; the character-set layer takes over here once linked.
void LogDepToUTF8(char*, size_t) {}

time_t LogDepNow() { return time(nullptr); }

// Seconds between 1904-01-01 and 1970-01-01.
static constexpr int64_t kEpoch1904 = 2082844800;

uint32_t LogDepSecs1904(time_t t) {
    struct tm tmv;
    if (!localtime_r(&t, &tmv)) return 0;
    int64_t s = int64_t(t) + tmv.tm_gmtoff + kEpoch1904;
    if (s < 0) return 0;
    if (s > int64_t(UINT32_MAX)) return UINT32_MAX;
    return uint32_t(s);
}

bool LogDepLocalTime(time_t t, struct tm* out) { return localtime_r(&t, out) != nullptr; }

time_t LogDepFromSecs1904(uint32_t secs, struct tm* out) {
    // secs counts local wall-clock time: split it as if it were UTC.
    time_t wall = time_t(int64_t(secs) - kEpoch1904);
    gmtime_r(&wall, out);
    out->tm_isdst = -1;
    struct tm copy = *out;
    return mktime(&copy);
}
