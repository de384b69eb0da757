#include "log/log_deps.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "charset/charset.h"
#include "zp/zp_format.h"
#include "zp/zp_task.h"
#include "zp/zp_thread.h"

LogTaskID LogDepCurrentTask() { return LogTaskID(ZPTaskCurrent().value); }

int64_t LogDepTaskNumber(LogTaskID task) {
    if (task == 0 || task == kLogNoTask) return 0;
    return ZPTaskNumber(ZPTaskID(uint64_t(task)));
}

bool LogDepIsKernelThread() { return ZPIsKernelThread(); }

bool LogDepTaskState(LogTaskID task, int* state) {
    uint32_t st = kZPTaskDead;
    bool ok = task != 0 && task != kLogNoTask && ZPTaskGetState(ZPTaskID(uint64_t(task)), &st);
    if (state) *state = ok ? int(st) : int(kZPTaskDead);
    return ok;
}

void LogDepYield() { ZPTaskYield(); }

void LogDepYieldMicros(uint32_t micros, bool wake) { ZPTaskYieldMicros(micros, wake); }

void LogDepYieldMillis(uint32_t millis, bool wake) { ZPTaskYieldMillis(millis, wake); }

size_t LogDepVFormat(char* buf, size_t size, const char* format, va_list args) {
    if (!buf) return 0;
    int n = ZPVSNPrintf(buf, size + 1, format ? format : "", args);
    return n < 0 ? 0 : size_t(n);
}

// Text inside the program is UTF-8 already (the native code page is 65001), so this converts only
// if that ever changes.
void LogDepToUTF8(char* text, size_t capacity) {
    uint16_t native = GetNativeCodePage();
    if (native != 65001 && text) CharsetConvertInPlace(text, int32_t(capacity), native, 65001);
}

void LogDepReleaseCharsets() { ReleaseCharsetTranslators(); }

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
