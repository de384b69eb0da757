// What the crash path reads of the running task and its stack, and its output channels: the
// console write falls back to a plain write(2) while a crash is being reported.
#include "crash_context.h"

#include "crash_text.h"

#include "zp/zp_console.h"
#include "zp/zp_crash.h"
#include "zp/zp_task.h"
#include "zp/zp_thread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace zpcrash {

namespace {

bool DebuggerAttached() {
    static int attached = -1;
    if (attached < 0) {
        attached = 0;
        int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf - 1);
            close(fd);
            buf[n > 0 ? n : 0] = 0;
            const char* t = strstr(buf, "TracerPid:");
            if (t) attached = atoi(t + 10) != 0;
        }
    }
    return attached == 1;
}

} // namespace

void DebuggerOutput(const char* text) {
    if (DebuggerAttached()) WriteAll(2, text, StrLen(text));
}

void ConsoleWrite(const char* text) {
    // While a crash is being reported the console layer's lock may be held by the crashing code:
    // write straight to stdout then. Otherwise the console layer also keeps the text in its log.
    if (ZPExceptionDepth() > 0)
        WriteAll(1, text, StrLen(text));
    else
        ZPConsoleWriteText(text, StrLen(text));
}

uint64_t RunningTaskId() {
    if (!ZPIsKernelThread()) return 0;
    ZPTaskID t = ZPTaskCurrent();
    return t ? uint64_t(ZPTaskNumber(t)) : 0;
}

const char* RunningTaskName() {
    if (!ZPIsKernelThread()) return "<thread>";
    ZPTaskID t = ZPTaskCurrent();
    return t ? ZPTaskGetName(t) : "<mainline>";
}

void PrintTaskContext(bool longForm, ZPOutputFn out) {
    if (!out) return;
    ZPTaskID t = ZPIsKernelThread() ? ZPTaskCurrent() : nullptr;
    if (t)
        ZPTaskPrint(t, longForm ? 1 : 0, out);
    else
        out("    Task 0 (mainline)\n");
}

bool CurrentStackBounds(uint64_t* lo, uint64_t* hi) {
    // A task runs on its own fiber stack; the thread's stack bounds say nothing about it.
    if (ZPIsKernelThread() && ZPTaskCurrent()) {
        char probe;
        uint64_t sp = reinterpret_cast<uint64_t>(&probe);
        if (ZPTaskStackBounds(nullptr, lo, hi) && sp >= *lo && sp < *hi) return true;
    }
    static thread_local uint64_t sLo = 0, sHi = 0;
    if (!sHi) {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
        void* addr = nullptr;
        size_t size = 0;
        pthread_attr_getstack(&attr, &addr, &size);
        pthread_attr_destroy(&attr);
        sLo = reinterpret_cast<uint64_t>(addr);
        sHi = sLo + size;
    }
    *lo = sLo;
    *hi = sHi;
    return true;
}

} // namespace zpcrash
