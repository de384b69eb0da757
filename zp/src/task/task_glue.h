// The kernel's few calls into the rest of the runtime (clock, settings, console output,
// the kernel lock, the kernel-thread record and wake-up, small blocks, tracebacks), kept in
// one place so that each can follow the runtime's own services as they become available.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

#include "zp/zp_types.h"

namespace zptask {

inline int64_t MonotonicMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The kernel's own stopwatch and wake times: monotonic microseconds. A switch reads it every
// time, and a vDSO clock read costs several context switches, so where the processor's time
// stamp counter is the system's clock source the value is extrapolated from it between
// anchors taken with the monotonic clock well under every millisecond. Per thread: workers
// read it too.
struct StampClock {
    uint64_t anchorStamp = 0;    // counter value at the last anchor
    int64_t anchorMicros = 0;    // monotonic microseconds at the last anchor
    uint64_t span = 0;           // counter distance after which a new anchor is taken
    uint64_t microsPerStamp = 0; // 32.32 fixed point; 0 until calibrated
    int64_t last = 0;            // never goes back
    bool anchorTight = false;    // the last anchor's two counter readings were close
    int mode = 0;                // 0 not decided, 1 counter, 2 monotonic clock only
};
extern thread_local StampClock tStampClock;
int64_t NowMicrosSlow();

inline int64_t NowMicros() {
#if defined(__x86_64__)
    StampClock& c = tStampClock;
    if (c.mode == 1) {
        uint64_t d = __builtin_ia32_rdtsc() - c.anchorStamp;
        if (d < c.span && c.microsPerStamp) {
            int64_t v = c.anchorMicros + int64_t((unsigned __int128)d * c.microsPerStamp >> 32);
            if (v > c.last) c.last = v;
            return c.last;
        }
        return NowMicrosSlow();
    }
    if (c.mode == 0) return NowMicrosSlow();
#endif
    return MonotonicMicros();
}
int64_t ProgramMicros();             // the program's clock (ZPMicroseconds)
void RefreshCachedClock();           // once per scheduler pass
uint32_t CachedDateTime();           // seconds since 1904
int ReadSettingInt(const char* section, const char* key, int defaultValue);

void Printf(const char* format, ...) ZP_PRINTF(1, 2);       // console
void DebugPrintf(const char* format, ...) ZP_PRINTF(1, 2);  // diagnostic channel
void Traceback();

void KernelLockEnter();              // the kernel's OS lock (may be entered again)
void KernelLockLeave();

void RecordKernelThread();
bool IsKernelThread();               // true before any is recorded
int WakeFd();                        // the eventfd that wakes the kernel thread
void WakeKernel();                   // from any thread
void DrainWake();                    // the kernel thread consumes pending wake-ups

void* NewPtr(size_t size);           // zero-filled small block
void DisposePtr(void* p);

}  // namespace zptask
