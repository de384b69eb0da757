#include "task_glue.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "zp/zp_clock.h"
#include "zp/zp_debug.h"
#include "zp/zp_format.h"
#include "zp/zp_mem.h"
#include "zp/zp_settings.h"
#include "zp/zp_thread.h"
#include "zp/zp_traceback.h"

namespace zptask {

thread_local StampClock tStampClock;

namespace {

bool StampCounterIsClockSource() {
    FILE* f = fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
    if (!f) return false;
    char name[32] = {};
    bool tsc = fgets(name, sizeof name, f) && strncmp(name, "tsc", 3) == 0 && (name[3] == '\n' || !name[3]);
    fclose(f);
    return tsc;
}

}  // namespace

// Takes a new anchor and, over the distance since the previous one, refines the rate. The
// first anchors only calibrate: until then the monotonic clock answers directly. An anchor
// pairs a clock reading with the counter read just before and just after it; a pair pulled
// apart (the thread was preempted in between) is taken again, and never sets the rate.
int64_t NowMicrosSlow() {
    StampClock& c = tStampClock;
    if (c.mode == 0) {
        static const bool counter = StampCounterIsClockSource();
        c.mode = counter ? 1 : 2;
        c.span = uint64_t(1) << 20;  // under a millisecond at any usual rate
    }
    if (c.mode != 1) {
        int64_t now = MonotonicMicros();
        if (now > c.last) c.last = now;
        return c.last;
    }
    constexpr uint64_t kTight = uint64_t(1) << 14;  // a few microseconds at any usual rate
    uint64_t stamp = 0;
    int64_t now = 0;
    bool tight = false;
    for (int i = 0; i < 4 && !tight; i++) {
        uint64_t before = __builtin_ia32_rdtsc();
        now = MonotonicMicros();
        uint64_t after = __builtin_ia32_rdtsc();
        stamp = before + (after - before) / 2;
        tight = after - before < kTight;
    }
    if (c.anchorStamp) {
        uint64_t d = stamp - c.anchorStamp;
        int64_t us = now - c.anchorMicros;
        if (!c.microsPerStamp && us >= 0 && us < 200 && d < (uint64_t(1) << 40)) {
            // Still calibrating: keep the anchor until the span is long enough.
            if (now > c.last) c.last = now;
            return c.last;
        }
        // Only spans long enough for a precise rate, between two tight anchors, and not
        // interrupted by a counter that went back (another processor) or a long sleep, set it.
        if (tight && c.anchorTight && d < (uint64_t(1) << 40) && us >= 200 && us < 1000000) {
            uint64_t rate = uint64_t(((unsigned __int128)us << 32) / d);
            c.microsPerStamp = c.microsPerStamp ? (c.microsPerStamp * 3 + rate) / 4 : rate;
            // Keep the anchors about half a millisecond apart.
            uint64_t span = uint64_t(((unsigned __int128)500 << 32) / c.microsPerStamp);
            c.span = span ? span : 1;
        }
    }
    c.anchorTight = tight;
    c.anchorStamp = stamp;
    c.anchorMicros = now;
    if (now > c.last) c.last = now;
    return c.last;
}

int64_t ProgramMicros() { return ZPMicroseconds(); }
void RefreshCachedClock() { ZPCachedMicroseconds(true); }
uint32_t CachedDateTime() { return ZPGetCachedDateTime(nullptr); }

int ReadSettingInt(const char* section, const char* key, int defaultValue) {
    return ZPReadSettingInt(section, key, defaultValue);
}

void Printf(const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    ZPPrintf("%s", buf);
    fflush(stdout);
}

void DebugPrintf(const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    ZPDebugPrintf("%s", buf);
}

void Traceback() { ZPTraceback(); }

void KernelLockEnter() { ZPKernelCriticalSection().Enter(); }
void KernelLockLeave() { ZPKernelCriticalSection().Leave(); }

void RecordKernelThread() { ZPRecordKernelThread(); }
bool IsKernelThread() { return ZPIsKernelThread(); }
int WakeFd() { return ZPKernelWakeFd(); }
void WakeKernel() { ZPWakeKernelThread(); }
void DrainWake() { ZPKernelWakeClear(); }

void* NewPtr(size_t size) {
    void* p = ZPNewPtr(size);
    if (p) memset(p, 0, size);
    return p;
}
void DisposePtr(void* p) { ZPDisposePtr(p); }

}  // namespace zptask
