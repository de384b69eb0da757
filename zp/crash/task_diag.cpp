// Per-task diagnostics of crash reports.
#include "zp/zp_taskdiag.h"

#include <atomic>
#include <cstdio>

#include "zp/zp_crash.h"
#include "zp/zp_task.h"
#include "zp/zp_tasklist.h"

namespace {

// A short fixed table: registered at module start, read by the crash report without a lock (the
// writers are plain pointers stored atomically).
constexpr int kMaxWriters = 16;
// A type of 0 marks a free slot. Slots are claimed but never released, so a type keeps its slot
// for good.
struct Writer {
    std::atomic<uint32_t> type{0};
    std::atomic<ZPTaskDiagnosticsFn> fn{nullptr};
};
Writer gWriters[kMaxWriters];
// Volatile makes the compiler load the pointer at run time, so it cannot conclude that the store
// in ZPFaultForTest goes to null and drop it.
int* volatile gNullForTest = nullptr;

ZPTaskDiagnosticsFn FindWriter(uint32_t type) {
    for (Writer& w : gWriters)
        if (w.type.load() == type) return w.fn.load();
    return nullptr;
}

}  // namespace

void ZPRegisterTaskDiagnostics(uint32_t taskType, ZPTaskDiagnosticsFn fn) {
    if (taskType == 0) return;
    for (Writer& w : gWriters)
        if (w.type.load() == taskType) {
            // Registering again replaces the writer; a null fn silences the type while its slot
            // stays claimed.
            w.fn.store(fn);
            return;
        }
    if (!fn) return;
    for (Writer& w : gWriters) {
        uint32_t expected = 0;
        // The exchange lets one thread win a free slot. The type becomes visible before fn, so a
        // report arriving in between reads a null fn and DumpTaskDiagnostics returns false.
        if (w.type.compare_exchange_strong(expected, taskType)) {
            w.fn.store(fn);
            return;
        }
    }
}

// Returns true only if a writer was run for the current task; with no task, entry, object or
// writer it prints nothing.
bool DumpTaskDiagnostics(ZPOutputFn out) {
    if (!out) return false;
    ZPTaskID task = ZPTaskCurrent();
    if (!task.value) return false;
    TaskListEntry e;
    if (!GetTaskEntry(task.value, &e)) return false;
    ZPTaskDiagnosticsFn fn = FindWriter(e.type);
    void* owner = ZPTaskGetObject(task);
    if (!fn || !owner) return false;
    fn(owner, out);
    return true;
}

void DumpHandleHex(ZPHandle h, const char* name, ZPOutputFn out) {
    if (!out) return;
    uint8_t state = 0;
    const uint8_t* p = static_cast<const uint8_t*>(ZPLockHandle(h, &state));
    uint64_t n = p ? ZPGetHandleSize64(h) : 0;
    static const char kDigits[] = "0123456789abcdef";
    char line[32 * 2 + 300];
    if (!p) {
        snprintf(line, sizeof line, "exception caught trying to dump %s data: p=%p, n=%u\n", name ? name : "",
                 reinterpret_cast<const void*>(uintptr_t(h)), 0u);
        out(line);
        return;
    }
    // A line covers 32 bytes: a 40-byte block gives one line of 64 digits and one of 16.
    for (uint64_t at = 0; at < n; at += 32) {
        char hex[32 * 2 + 1];
        size_t k = 0;
        for (uint64_t i = at; i < n && i < at + 32; i++) {
            hex[k++] = kDigits[p[i] >> 4];
            hex[k++] = kDigits[p[i] & 15];
        }
        hex[k] = 0;
        if (name && *name)
            snprintf(line, sizeof line, "%s: %s\n", name, hex);
        else
            snprintf(line, sizeof line, "%s\n", hex);
        out(line);
    }
    ZPUnlockHandle(h, state);
}

ZP_KEEP_WHOLE __attribute__((no_sanitize("null"))) void ZPFaultForTest(int32_t value) {
    *gNullForTest = value;
    asm volatile("" ::: "memory");
}
