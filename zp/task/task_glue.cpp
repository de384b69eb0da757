/*
 * Forwards the kernel's calls to the runtime's ZP services, adding work of its own only in the two
 * printers, which expand the format here, and in NewPtr, which clears its block.
 */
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
    // Longer output is cut to fit: a 1500-character message keeps its first 1023 characters plus
    // the terminator.
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // The text goes through "%s" because a percent sign in the expanded message would otherwise be
    // read as a new conversion.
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
    // A failed allocation skips the fill and reaches the caller as null.
    if (p) memset(p, 0, size);
    return p;
}
void DisposePtr(void* p) { ZPDisposePtr(p); }

}  // namespace zptask
