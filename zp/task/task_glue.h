// The kernel's few calls into the rest of the runtime (clock, settings, console output,
// the kernel lock, the kernel-thread record and wake-up, small blocks, tracebacks), kept in
// one place so that each can follow the runtime's own services as they become available.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

#include "zp/zp_types.h"

namespace zptask {

// The kernel's own stopwatch and wake times: raw monotonic microseconds, read straight
// from the vDSO because a switch reads it every time.
inline int64_t NowMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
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
