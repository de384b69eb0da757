// The memory layer's messages and tracebacks, kept back while a heap lock is held and written
// when it is left; settings reads that must not re-enter the settings reader; the layer's lock.
#include "mem/mem_internal.h"

#include "zp/zp_debug.h"
#include "zp/zp_format.h"
#include "zp/zp_settings.h"
#include "zp/zp_task.h"
#include "zp/zp_thread.h"
#include "zp/zp_traceback.h"

#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace zpmem {

HeapSettings g_heapSettings;

namespace {
std::atomic<MemTextSink> g_diagSink{nullptr};
std::atomic<MemTextSink> g_consoleSink{nullptr};

// The global lock of the memory layer; zero-filled static storage, ready on first use.
ZPLock g_memLock;

// While a heap lock is held, messages and tracebacks are kept here (NUL-separated lines; a
// line that begins with \x01 stands for the traceback of the same index in t_traces).
thread_local int t_deferDepth = 0;
thread_local char t_deferred[16384];
thread_local size_t t_deferredLen = 0;
constexpr int kDeferredTraces = 4;
constexpr int kTraceFrames = 24;
thread_local uint64_t t_traces[kDeferredTraces][kTraceFrames];
thread_local uint32_t t_traceLen[kDeferredTraces];
thread_local int t_traceCount = 0;

void EmitDiag(const char* text) {
    if (MemTextSink s = g_diagSink.load()) {
        s(text);
        return;
    }
    ZPDebugPrintf("%s", text);
}

// Traceback lines end with a newline; the diagnostic channel adds its own.
void EmitTraceLine(const char* text) {
    char line[512];
    size_t n = strlen(text);
    if (n >= sizeof line) n = sizeof line - 1;
    memcpy(line, text, n);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
    line[n] = 0;
    EmitDiag(line);
}

void Keep(const char* text) {
    size_t len = strlen(text) + 1;
    if (t_deferredLen + len <= sizeof t_deferred) {
        memcpy(t_deferred + t_deferredLen, text, len);
        t_deferredLen += len;
    }
}
}  // namespace

void MemSetDiagSink(MemTextSink sink) { g_diagSink.store(sink); }
void MemSetConsoleSink(MemTextSink sink) { g_consoleSink.store(sink); }

void MemDeferBegin() { t_deferDepth++; }

namespace {
// Writes what was kept; apart from the common path because of its large frame.
__attribute__((noinline)) void FlushDeferred() {
    // Copy the kept lines out first: writing them may defer again.
    char local[sizeof t_deferred];
    uint64_t traces[kDeferredTraces][kTraceFrames];
    uint32_t lengths[kDeferredTraces];
    size_t n = t_deferredLen;
    memcpy(local, t_deferred, n);
    memcpy(traces, t_traces, sizeof traces);
    memcpy(lengths, t_traceLen, sizeof lengths);
    t_deferredLen = 0;
    t_traceCount = 0;
    for (size_t i = 0; i < n;) {
        if (local[i] == '\x01') {
            int k = local[i + 1] - '0';
            ZPPrintTrace(traces[k], lengths[k], EmitTraceLine);
        } else {
            EmitDiag(local + i);
        }
        i += strlen(local + i) + 1;
    }
}
}  // namespace

void MemDeferEnd() {
    if (--t_deferDepth > 0 || t_deferredLen == 0) return;
    FlushDeferred();
}

void MemDiag(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (t_deferDepth > 0) {
        Keep(buf);
        return;
    }
    EmitDiag(buf);
}

void MemConsole(const char* fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (MemTextSink s = g_consoleSink.load()) {
        s(buf);
        return;
    }
    ZPPrintf("%s", buf);
}

void MemDumpMemory(const void* p, size_t length) {
    const auto* b = (const unsigned char*)p;
    for (size_t off = 0; off < length; off += 16) {
        char line[100];
        int n = snprintf(line, sizeof line, "    %08lX: ", (unsigned long)(uintptr_t)(b + off));
        for (size_t i = 0; i < 16; ++i) {
            if (off + i < length)
                n += snprintf(line + n, sizeof line - n, "%02X ", b[off + i]);
            else
                n += snprintf(line + n, sizeof line - n, "   ");
        }
        for (size_t i = 0; i < 16 && off + i < length; ++i)
            line[n++] = (b[off + i] >= 32 && b[off + i] < 127) ? char(b[off + i]) : '.';
        line[n] = 0;
        MemDiag("%s", line);
    }
}

void MemSymbolText(const void* addr, char* buf, size_t size) {
    if (!ZPSymbolTextInto(buf, size, ZPGetSymbolLoader(), uint64_t(uintptr_t(addr)), true))
        snprintf(buf, size, "%p", addr);
}

void MemTraceback() {
    if (t_deferDepth > 0) {
        // Symbols are looked up after the heap lock is left.
        if (t_traceCount >= kDeferredTraces) return;
        int k = t_traceCount++;
        void* frames[kTraceFrames + 1];
        int n = backtrace(frames, kTraceFrames + 1);
        uint32_t m = 0;
        for (int i = 1; i < n; ++i) t_traces[k][m++] = uint64_t(uintptr_t(frames[i]));
        t_traceLen[k] = m;
        char marker[3] = {'\x01', char('0' + k), 0};
        Keep(marker);
        return;
    }
    uint64_t addresses[kTraceFrames];
    uint32_t n = ZPCaptureAddresses(1, addresses, kTraceFrames);
    ZPPrintTrace(addresses, n, EmitTraceLine);
}

const void* MemRunningTask() { return (const void*)uintptr_t(ZPTaskCurrent().value); }

const char* MemTaskName(const void* task) {
    if (!task) return "<unknown>";
    const char* name = ZPTaskGetName(ZPTaskID(uint64_t(uintptr_t(task))));
    return name && *name ? name : "<unknown>";
}

namespace {
// The settings reader allocates; an allocation made while it runs on this thread must not
// read settings again (it would wait for the reader's own lock).
thread_local bool t_inSettings = false;
struct SettingsScope {
    SettingsScope() { t_inSettings = true; }
    ~SettingsScope() { t_inSettings = false; }
};
}  // namespace

bool MemSettingsBusy() { return t_inSettings; }

int MemReadSettingInt(const char* section, const char* key, int def) {
    if (t_inSettings) return def;
    SettingsScope scope;
    return ZPReadSettingInt(section, key, def);
}

int MemReadHeapIniInt(const char* section, const char* key, int def) {
    if (t_inSettings) return def;
    SettingsScope scope;
    // "heap.ini" lies beside the settings file, in the program folder.
    char path[1024];
    size_t n = ZPGetSettingsFilePath(path, sizeof path);
    if (n == 0) return def;
    char* slash = strrchr(path, '/');
    size_t dir = slash ? size_t(slash - path) + 1 : 0;
    if (dir + sizeof "heap.ini" > sizeof path) return def;
    memcpy(path + dir, "heap.ini", sizeof "heap.ini");
    return ZPReadProfileInt(path, section, key, def);
}

void MemLockEnter() { ZPLockEnter(&g_memLock); }
void MemLockLeave() { ZPLockLeave(&g_memLock); }

}  // namespace zpmem
