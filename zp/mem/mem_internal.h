// Internal glue of the memory layer: diagnostics, console output, the global memory lock,
// the running task and the settings. Each is one small function so that it can follow the
// runtime's own services as they arrive.
#pragma once

#include "zp/zp_types.h"

#include <cstdarg>
#include <cstdint>

namespace zpmem {

// Diagnostic channel (bad handles, damaged heap records). Written only by the caller's choice;
// the memory code checks ZPIsKernelThread itself where the messages are kernel-only.
void MemDiag(const char* fmt, ...) ZP_PRINTF(1, 2);
// While a thread holds a heap lock its messages are kept and written once the lock is left, so
// that a diagnostic hook that allocates cannot re-enter the heap in the middle of an update.
void MemDeferBegin();
void MemDeferEnd();  // writes what was kept when the outermost deferral ends
// Console output (leak reports, listings).
void MemConsole(const char* fmt, ...) ZP_PRINTF(1, 2);
// Traceback of the caller's stack to the diagnostic channel.
void MemTraceback();
// Hex dump of length bytes at p to the diagnostic channel (the caller makes sure they are mapped).
void MemDumpMemory(const void* p, size_t length);
// Text for one code address: "symbol+0xoff" when known, else "0x...". buf gets the text.
void MemSymbolText(const void* addr, char* buf, size_t size);

// The running task (null outside the task kernel) and a task's name ("<unknown>" when empty).
const void* MemRunningTask();
const char* MemTaskName(const void* task);

// Settings file value (section, key, default) and the "heap.ini" value.
int MemReadSettingInt(const char* section, const char* key, int def);
int MemReadHeapIniInt(const char* section, const char* key, int def);
// True while this thread is inside the settings reader (nested reads give the defaults).
bool MemSettingsBusy();

// The global lock of the memory layer (handles, pointer blocks); the same thread may enter again.
void MemLockEnter();
void MemLockLeave();
struct MemLockGuard {
    MemLockGuard() { MemLockEnter(); }
    ~MemLockGuard() { MemLockLeave(); }
    MemLockGuard(const MemLockGuard&) = delete;
    MemLockGuard& operator=(const MemLockGuard&) = delete;
};

// Tests capture the diagnostic and console text through these (null restores the default).
typedef void (*MemTextSink)(const char* text);
void MemSetDiagSink(MemTextSink sink);
void MemSetConsoleSink(MemTextSink sink);

// Settings of the memory layer, read by ZPReadHeapSettings.
struct HeapSettings {
    int checkFree = 0;
    int heapChecks = 1;
    int heapTracebacks = 1;
    int heapLocks = 0;
    int trackLockers = 0;
};
extern HeapSettings g_heapSettings;
// For tests: set the settings directly (marks them read).
void MemSetHeapSettings(const HeapSettings& s);

// Allocation-site marker: the outermost entry point of the allocator records its caller's
// return address so that leak reports start at the caller's site.
struct AllocSiteScope {
    explicit AllocSiteScope(void* site);
    ~AllocSiteScope();
    bool outer;
};

// True when [p, p + length) lies inside the caller area of one slot of a live heap extent,
// whether the slot is in use or free (the bytes are mapped and may be read).
bool nhIsInHeapSlot(const void* p, uint64_t length);
// The arena the calling thread allocates from (the first column of the heap listing).
int nhCurrentArena();
// Gives back to the system the pages of the extents the heap keeps for reuse past its warm mark,
// and frees the blocks the calling thread keeps for reuse; the bytes given back. The kernel
// calls it when it is about to sleep; a free never gives pages back itself.
uint64_t nhTrimCaches();

}  // namespace zpmem
