// The diagnostic output channel, the hex dump and error texts.
#include "zp/zp_debug.h"
#include "zp/zp_format.h"
#include "zp/zp_thread.h"
#include "zp/zp_traceback.h"
#include "common/zp_poolbuf.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

namespace {

std::atomic<ZPDebugOutputHook> gHook{nullptr};
ZPLock gHookLock{}; // zero-filled: usable from static initialisers of other units

// Without a hook: console on the kernel thread, debugger output elsewhere.
void DefaultRoute(const char* format, va_list args, bool addNewline) {
    if (ZPIsKernelThread()) {
        va_list ap;
        va_copy(ap, args);
        ZPVPrintf(format, ap);
        va_end(ap);
        if (addNewline) ZPPrintf("\n");
        return;
    }
    ZPPoolBuffer pool;
    char* buf = pool.Data();
    if (!buf) return;
    va_list ap;
    va_copy(ap, args);
    // Room is left for the newline.
    int n = ZPVSNPrintf(buf, pool.Size() - 1, format, ap);
    va_end(ap);
    if (addNewline) {
        buf[n] = '\n';
        buf[n + 1] = 0;
    }
    ZPOutputDebugString(buf);
}

} // namespace

void ZPSetDebugOutputHook(ZPDebugOutputHook hook) {
    gHook.store(hook);
}
ZPDebugOutputHook ZPGetDebugOutputHook() {
    return gHook.load();
}

void ZPDebugVPrintfEx(int32_t code, int32_t flags, const char* format, va_list args) {
    ZPDebugOutputHook hook = gHook.load();
    if (hook) {
        va_list ap;
        va_copy(ap, args);
        ZPLockEnter(&gHookLock);
        hook(code, flags, format, ap);
        ZPLockLeave(&gHookLock);
        va_end(ap);
        return;
    }
    DefaultRoute(format, args, false);
}

void ZPDebugPrintfEx(int32_t code, int32_t flags, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    ZPDebugVPrintfEx(code, flags, format, ap);
    va_end(ap);
}

void ZPDebugPrintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    ZPDebugOutputHook hook = gHook.load();
    if (hook) {
        ZPLockEnter(&gHookLock);
        hook(0, 0, format, ap);
        ZPLockLeave(&gHookLock);
    } else {
        DefaultRoute(format, ap, true);
    }
    va_end(ap);
}

// ---- Hex dump --------------------------------------------------------------------------

// Copies n bytes from address without faulting; false when they cannot all be read.
static bool SafeRead(const void* address, void* out, size_t n) {
    iovec local{out, n};
    iovec remote{const_cast<void*>(address), n};
    ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    return got == ssize_t(n);
}

bool ZPDumpMemory(const void* address, ptrdiff_t length, uint32_t flags, ZPOutputFunc out) {
    uintptr_t addr = reinterpret_cast<uintptr_t>(address);
    if (!(flags & kZPDumpNoAlign)) {
        uintptr_t aligned = addr & ~uintptr_t(15);
        length += ptrdiff_t(addr - aligned);
        addr = aligned;
    }
    bool ok = true;
    while (length > 0 && ok) {
        char line[128];
        size_t n = size_t(snprintf(line, sizeof line, "    %08lX: ", (unsigned long)addr));
        size_t count = length < 16 ? size_t(length) : 16;
        unsigned char bytes[16];
        if (!SafeRead(reinterpret_cast<const void*>(addr), bytes, count)) {
            memcpy(line + n, "* INVALID *\n", 13);
            ok = false;
        } else {
            static const char hex[] = "0123456789ABCDEF";
            for (size_t i = 0; i < 16; i++) {
                if (i < count) {
                    line[n++] = hex[bytes[i] >> 4];
                    line[n++] = hex[bytes[i] & 15];
                    line[n++] = ' ';
                } else {
                    line[n++] = ' ';
                    line[n++] = ' ';
                    line[n++] = ' ';
                }
            }
            if (!(flags & kZPDumpNoChars)) {
                for (size_t i = 0; i < 16; i++) {
                    unsigned char b = bytes[i];
                    if (i >= count)
                        line[n++] = ' ';
                    else if ((b >= 32 && b <= 126) || b > 159)
                        line[n++] = char(b);
                    else
                        line[n++] = '.';
                }
            }
            line[n++] = '\n';
            line[n] = 0;
        }
        if (flags & kZPDumpToConsole)
            ZPPrintf("%s", line);
        else if (out)
            out(line);
        else
            ZPDebugPrintf("%s", line);
        addr += 16;
        length -= 16;
    }
    return ok;
}

// ---- Error texts -----------------------------------------------------------------------

bool ZPErrorText(long code, char* buffer, size_t size) {
    if (!buffer || size == 0) return false;
    buffer[0] = 0;
    if (code <= 0 || code > 4095) return false;
    char tmp[256];
    const char* text = strerror_r(int(code), tmp, sizeof tmp);
    if (!text || strncmp(text, "Unknown error", 13) == 0) return false;
    ZPSNPrintf(buffer, size, "%s", text);
    return true;
}

void ZPDescribeWindowsError(long code, bool traceback) {
    char text[256];
    if (ZPErrorText(code, text, sizeof text)) {
        size_t n = strlen(text);
        while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n'))
            text[--n] = 0;
        ZPDebugPrintf("Windows error %ld is \"%s\"", code, text);
    } else {
        ZPDebugPrintf("Windows error %ld is not recognized by the OS.", code);
    }
    if (traceback) ZPTraceback();
}

// ---- Processor speed -------------------------------------------------------------------

static uint32_t ReadCpuMHz() {
    FILE* f = fopen("/proc/cpuinfo", "re");
    if (!f) return 0;
    char line[256];
    uint32_t mhz = 0;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "cpu MHz", 7) == 0) {
            const char* colon = strchr(line, ':');
            if (colon) mhz = uint32_t(strtod(colon + 1, nullptr) + 0.5);
            break;
        }
    }
    fclose(f);
    return mhz;
}

uint32_t ZPProcessorSpeed(int kind, bool refresh) {
    static std::atomic<int64_t> speed{-1};
    if (refresh || speed.load() < 0) speed.store(ReadCpuMHz());
    uint32_t s = uint32_t(speed.load());
    if (kind == 2 || (kind > 2 && s != 0)) return s;
    return 0;
}
