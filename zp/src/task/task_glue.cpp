#include "task_glue.h"

#include <execinfo.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zptask {

namespace {
std::atomic<int64_t> gClockBase{0};
int64_t gCachedMicros = 0;
uint32_t gCachedDateTime = 0;
int64_t gDateTimeRead = 0;

std::recursive_mutex& KernelLock() {
    static std::recursive_mutex lock;
    return lock;
}

std::atomic<bool> gHaveKernelThread{false};
pthread_t gKernelThread;
int gWakeFd = -1;
std::once_flag gWakeOnce;
}  // namespace

int64_t NowMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t v = int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    int64_t base = gClockBase.load(std::memory_order_relaxed);
    if (base == 0) {
        int64_t want = v - 1000000;
        if (want == 0) want = -1;
        if (!gClockBase.compare_exchange_strong(base, want)) {
            // another thread set it first; base holds its value
        } else {
            base = want;
        }
    }
    return v - base;
}

void RefreshCachedClock() { gCachedMicros = NowMicros(); }

uint32_t CachedDateTime() {
    int64_t now = NowMicros();
    if (gDateTimeRead == 0 || now - gDateTimeRead > 1000000) {
        // Seconds since 1904-01-01 local time.
        time_t t = time(nullptr);
        struct tm tmv;
        localtime_r(&t, &tmv);
        int64_t local = int64_t(t) + tmv.tm_gmtoff;
        gCachedDateTime = uint32_t(local + 2082844800LL);
        gDateTimeRead = now;
    }
    return gCachedDateTime;
}

int ReadSettingInt(const char* section, const char* key, int defaultValue) {
    (void)section;
    (void)key;
    return defaultValue;
}

void Printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vfprintf(stdout, format, ap);
    va_end(ap);
    fflush(stdout);
}

void DebugPrintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
}

void Traceback() {
    void* frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, STDOUT_FILENO);
}

void KernelLockEnter() { KernelLock().lock(); }
void KernelLockLeave() { KernelLock().unlock(); }

void RecordKernelThread() {
    gKernelThread = pthread_self();
    gHaveKernelThread.store(true, std::memory_order_release);
}

bool IsKernelThread() {
    if (!gHaveKernelThread.load(std::memory_order_acquire)) return true;
    return pthread_equal(gKernelThread, pthread_self()) != 0;
}

int WakeFd() {
    std::call_once(gWakeOnce, [] { gWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); });
    return gWakeFd;
}

void WakeKernel() {
    uint64_t one = 1;
    ssize_t r;
    do {
        r = write(WakeFd(), &one, sizeof one);
    } while (r < 0 && errno == EINTR);
}

void DrainWake() {
    uint64_t v;
    ssize_t r;
    do {
        r = read(WakeFd(), &v, sizeof v);
    } while (r < 0 && errno == EINTR);
}

void* NewPtr(size_t size) { return calloc(1, size); }
void DisposePtr(void* p) { free(p); }

bool StartThread(void* (*fn)(void*), void* arg, size_t stackSize, uint64_t* thread) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Room for the C library and the sanitizers whatever the pool asked for.
    size_t size = stackSize < 262144 ? 262144 : stackSize;
    pthread_attr_setstacksize(&attr, size);
    pthread_t t;
    int rc = pthread_create(&t, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        static std::atomic<bool> reported{false};
        if (!reported.exchange(true)) DebugPrintf("Error %d creating new thread.\n", rc);
        return false;
    }
    static_assert(sizeof(pthread_t) <= sizeof(uint64_t));
    *thread = uint64_t(t);
    return true;
}

void JoinThread(uint64_t thread) { pthread_join(pthread_t(thread), nullptr); }

void NameThread(uint64_t thread, const char* name) {
    char buf[16];
    snprintf(buf, sizeof buf, "%s", name);
    pthread_setname_np(pthread_t(thread), buf);
}

}  // namespace zptask
