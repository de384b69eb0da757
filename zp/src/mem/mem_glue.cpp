// Glue between the memory layer and the services it reports through.
#include "src/mem/mem_internal.h"

#include <dlfcn.h>
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace zpmem {

HeapSettings g_heapSettings;

namespace {
// While a sink is null, diagnostics go to stderr and console text to stdout.
std::atomic<MemTextSink> g_diagSink{nullptr};
std::atomic<MemTextSink> g_consoleSink{nullptr};

std::recursive_mutex& MemLock() {
    // Never destroyed: the lock must outlive every static object that frees memory at exit.
    alignas(std::recursive_mutex) static unsigned char storage[sizeof(std::recursive_mutex)];
    static std::recursive_mutex* m = new (storage) std::recursive_mutex;
    return *m;
}
}  // namespace

void MemSetDiagSink(MemTextSink sink) { g_diagSink.store(sink); }
void MemSetConsoleSink(MemTextSink sink) { g_consoleSink.store(sink); }

namespace {
// Depth and buffer belong to one thread, so deferring here neither needs a lock nor holds back the
// lines of other threads.
thread_local int t_deferDepth = 0;
thread_local char t_deferred[16384];
thread_local size_t t_deferredLen = 0;

void EmitDiag(const char* buf) {
    if (MemTextSink s = g_diagSink.load()) {
        s(buf);
        return;
    }
    fprintf(stderr, "%s\n", buf);
}
}  // namespace

// Calls nest, and each needs its own MemDeferEnd on the same thread.
void MemDeferBegin() { t_deferDepth++; }

void MemDeferEnd() {
    // Only the outermost end writes the lines: at depth 2 the first end leaves 1 and returns.
    if (--t_deferDepth > 0 || t_deferredLen == 0) return;
    // Lines are kept NUL-separated; copy them out first, since writing may defer again.
    char local[sizeof t_deferred];
    size_t n = t_deferredLen;
    memcpy(local, t_deferred, n);
    t_deferredLen = 0;
    for (size_t i = 0; i < n;) {
        EmitDiag(local + i);
        // Steps over the text and its NUL: for "ab" and "c", n is 5 and i goes 0, 3, 5.
        i += strlen(local + i) + 1;
    }
}

// Text beyond 1023 characters is cut. The line end is added only on the stderr path, so a sink
// receives the bare line.
void MemDiag(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (t_deferDepth > 0) {
        size_t len = strlen(buf) + 1;
        // A line that does not fit is dropped whole, which keeps every stored line NUL-terminated
        // for the walk in MemDeferEnd; a shorter one may still fit later.
        if (t_deferredLen + len <= sizeof t_deferred) {
            memcpy(t_deferred + t_deferredLen, buf, len);
            t_deferredLen += len;
        }
        return;
    }
    if (MemTextSink s = g_diagSink.load()) {
        s(buf);
        return;
    }
    fprintf(stderr, "%s\n", buf);
}

// Writes at once even while diagnostics are deferred, and adds no line end; text beyond 2047
// characters is cut.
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
    fputs(buf, stdout);
    fflush(stdout);
}

// Falls back in steps: symbol name with offset, then module file name with the offset from its
// load base, then the bare address.
void MemSymbolText(const void* addr, char* buf, size_t size) {
    Dl_info info;
    if (dladdr(addr, &info) && info.dli_sname) {
        // The demangler allocates with the C library's malloc, not with the heap being reported.
        int status = -1;
        char* readable = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        // A plain C name does not demangle and leaves status nonzero, so the name is printed as
        // found.
        snprintf(buf, size, "%s+0x%lx", status == 0 && readable ? readable : info.dli_sname,
                 (unsigned long)((const char*)addr - (const char*)info.dli_saddr));
        free(readable);
    } else if (dladdr(addr, &info) && info.dli_fname) {
        const char* base = strrchr(info.dli_fname, '/');
        snprintf(buf, size, "%p (%s+0x%lx)", addr, base ? base + 1 : info.dli_fname,
                 (unsigned long)((const char*)addr - (const char*)info.dli_fbase));
    } else {
        snprintf(buf, size, "%p", addr);
    }
}

void MemDumpMemory(const void* p, size_t length) {
    const auto* b = (const unsigned char*)p;
    for (size_t off = 0; off < length; off += 16) {
        // On a 64-bit platform the longest row takes 85 bytes: 18 for the address, 2 for the
        // separator, 48 for the hex, 16 for the text and the NUL.
        char line[100];
        int n = snprintf(line, sizeof line, "%p: ", (const void*)(b + off));
        // Places past the end are filled with blanks so that the text column lines up: for length
        // 20 the second row has 4 values and 12 blanks.
        for (size_t i = 0; i < 16; ++i)
            n += snprintf(line + n, sizeof line - n, off + i < length ? "%02X " : "   ", off + i < length ? b[off + i] : 0);
        for (size_t i = 0; i < 16 && off + i < length; ++i)
            line[n++] = (b[off + i] >= 32 && b[off + i] < 127) ? char(b[off + i]) : '.';
        line[n] = 0;
        MemDiag("%s", line);
    }
}

void MemTraceback() {
    void* frames[24];
    int n = backtrace(frames, 24);
    // Starts at 1 to leave out this function's own frame, so at most 23 callers are listed.
    for (int i = 1; i < n; ++i) {
        char text[256];
        MemSymbolText(frames[i], text, sizeof text);
        MemDiag("    %s", text);
    }
}

bool MemIsKernelThread() { return true; }
const void* MemRunningTask() { return nullptr; }
const char* MemTaskName(const void* task) { return "<unknown>"; }

int MemReadSettingInt(const char* section, const char* key, int def) { return def; }
int MemReadHeapIniInt(const char* section, const char* key, int def) { return def; }

// The owning thread may enter again, but must leave as many times as it entered before another
// thread can get in.
void MemLockEnter() { MemLock().lock(); }
void MemLockLeave() { MemLock().unlock(); }

}  // namespace zpmem
