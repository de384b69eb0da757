// The monotonic microsecond clock (CLOCK_MONOTONIC), its cached reading and ZPTimeout.
#include "zp/zp_clock.h"
#include "zp/zp_thread.h"

#include <atomic>
#include <climits>
#include <ctime>

namespace {

constexpr int64_t kNoBase = INT64_MIN;
std::atomic<int64_t> gBase{kNoBase}; // raw reading at the first call, less 1000000
std::atomic<int64_t> gLast{0};       // last value returned, for monotony

// Cached clock: kept by the kernel thread. Atomic (relaxed) because, until a kernel thread
// is recorded, every thread counts as the kernel thread.
std::atomic<int64_t> gCachedMicros{0};
std::atomic<uint64_t> gCachedTicks{0};
std::atomic<ZPSwitchProbe> gSwitchProbe{nullptr};

std::atomic<uint32_t> gCachedDate{0};
std::atomic<uint32_t> gCachedDateStamp{0}; // 32-bit microseconds of the last date refresh
std::atomic<bool> gCachedDateValid{false};

int64_t RawMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool SwitchingAllowed() {
    ZPSwitchProbe probe = gSwitchProbe.load(std::memory_order_relaxed);
    return probe && probe();
}

void RefreshCache() {
    gCachedMicros = ZPMicroseconds();
    gCachedTicks = ZPMicrosToTicks64(uint64_t(gCachedMicros));
}

// Seconds since 1904-01-01 in local wall-clock time.
uint32_t ReadDateTime() {
    time_t now = time(nullptr);
    tm local;
    long offset = 0;
    if (localtime_r(&now, &local)) offset = local.tm_gmtoff;
    return uint32_t(int64_t(now) + offset + 2082844800LL);
}

} // namespace

// Lets the tests see the first reading again.
void ZPClockResetForTesting() {
    gBase.store(kNoBase);
    gLast.store(0);
    gCachedMicros = 0;
    gCachedTicks = 0;
    gCachedDateValid = false;
}

int64_t ZPMicroseconds() {
    int64_t raw = RawMicros();
    int64_t base = gBase.load(std::memory_order_acquire);
    if (base == kNoBase) {
        int64_t want = raw - kZPMicrosPerSecond;
        if (gBase.compare_exchange_strong(base, want)) base = want;
    }
    int64_t v = raw - base;
    if (v < kZPMicrosPerSecond) v = kZPMicrosPerSecond;
    int64_t last = gLast.load(std::memory_order_relaxed);
    while (v > last && !gLast.compare_exchange_weak(last, v, std::memory_order_relaxed)) {
    }
    return v > last ? v : last;
}

int64_t ZPMilliseconds() {
    return ZPMicroseconds() / 1000;
}
int64_t ZPClockSeconds() {
    return ZPMicroseconds() / kZPMicrosPerSecond;
}
uint64_t ZPTickCount() {
    return ZPMicrosToTicks64(uint64_t(ZPMicroseconds()));
}

void ZPClockSetSwitchProbe(ZPSwitchProbe probe) {
    gSwitchProbe.store(probe);
}

int64_t ZPCachedMicroseconds(bool refresh) {
    if (!ZPIsKernelThread()) return ZPMicroseconds();
    if (refresh || gCachedMicros == 0 || !SwitchingAllowed()) RefreshCache();
    return gCachedMicros;
}

uint32_t ZPCachedMicroseconds32(bool refresh) {
    return uint32_t(ZPCachedMicroseconds(refresh));
}
uint32_t ZPCachedMilliseconds32(bool refresh) {
    return ZPCachedMicroseconds32(refresh) / 1000;
}

uint64_t ZPTaskTickCount(bool refresh) {
    if (!ZPIsKernelThread()) return ZPTickCount();
    if (refresh || gCachedMicros == 0 || !SwitchingAllowed()) RefreshCache();
    return gCachedTicks;
}

uint32_t ZPGetCachedDateTime(uint32_t* out) {
    uint32_t value;
    if (!ZPIsKernelThread()) {
        value = ReadDateTime();
    } else {
        uint32_t now = ZPCachedMicroseconds32(true);
        if (!gCachedDateValid || !SwitchingAllowed() || ZPMillisDiff32(gCachedDateStamp, now) > 1000) {
            gCachedDate = ReadDateTime();
            gCachedDateStamp = now;
            gCachedDateValid = true;
        }
        value = gCachedDate;
    }
    if (out) *out = value;
    return value;
}

int64_t ZPDeadlineMicros(uint64_t us) {
    return ZPCachedMicroseconds(true) + int64_t(us);
}
int64_t ZPDeadlineTicks(uint64_t ticks) {
    return ZPDeadlineMicros(ZPTicksToMicros64(ticks));
}
int64_t ZPDeadlineMillis(uint64_t ms) {
    return ZPDeadlineMicros(ms * 1000);
}
int64_t ZPDeadlineSeconds(uint64_t secs) {
    return ZPDeadlineMicros(secs * 1000000);
}
uint32_t ZPDeadlineMicros32(uint32_t us) {
    return ZPCachedMicroseconds32(true) + us;
}
uint32_t ZPDeadlineTicks32(uint32_t ticks) {
    return ZPDeadlineMicros32(ZPTicksToMicros(ticks));
}
uint32_t ZPDeadlineMillis32(uint32_t ms) {
    return ZPDeadlineMicros32(ms * 1000u);
}
uint32_t ZPDeadlineSeconds32(uint32_t secs) {
    return ZPDeadlineMicros32(secs * 1000000u);
}

// ---- ZPTimeout -------------------------------------------------------------------------

static void StartMicros(ZPTimeout* t, uint64_t us) {
    int64_t now = ZPCachedMicroseconds(true);
    t->start = now;
    t->deadline = now + int64_t(us);
    t->dateDeadline = 0;
    t->dateMode = 0;
}

void ZPTimeoutInit(ZPTimeout* t) {
    t->start = ZPCachedMicroseconds(true);
    t->deadline = 0;
    t->dateDeadline = 0;
    t->dateMode = 0;
    t->flag = 1;
}

void ZPTimeoutStart(ZPTimeout* t, uint32_t ticks, int32_t flag) {
    t->flag = flag;
    if (ticks > kZPTimeoutMaxTicks) ticks = kZPTimeoutMaxTicks;
    StartMicros(t, ZPTicksToMicros64(ticks));
}

void ZPTimeoutStartTicks(ZPTimeout* t, uint64_t ticks) {
    StartMicros(t, ZPTicksToMicros64(ticks));
}
void ZPTimeoutStartMillis(ZPTimeout* t, uint64_t ms) {
    StartMicros(t, ms * 1000);
}
void ZPTimeoutStartSecs(ZPTimeout* t, uint64_t secs) {
    StartMicros(t, secs * 1000000);
}

void ZPTimeoutStartDate(ZPTimeout* t, uint32_t dateDeadline) {
    t->start = ZPCachedMicroseconds(true);
    t->deadline = 0;
    t->dateDeadline = dateDeadline;
    t->dateMode = 1;
}

void ZPTimeoutNever(ZPTimeout* t) {
    t->start = ZPCachedMicroseconds(true);
    t->deadline = -1;
    t->dateDeadline = 0;
    t->dateMode = 0;
}

void ZPTimeoutMarkStart(ZPTimeout* t) {
    t->start = ZPCachedMicroseconds(true);
}

bool ZPTimeoutExpired(const ZPTimeout* t) {
    if (t->dateMode) return ZPGetCachedDateTime() >= t->dateDeadline;
    if (t->deadline == -1) return false;
    if (t->start == 0 && t->deadline == 0) return true;
    return t->deadline - ZPCachedMicroseconds(false) < 0;
}

uint64_t ZPTimeoutRemaining(const ZPTimeout* t) {
    if (t->dateMode) {
        int64_t d = int64_t(t->dateDeadline) - int64_t(ZPGetCachedDateTime());
        return d > 0 ? uint64_t(d) * 1000000 : 0;
    }
    if (t->deadline == -1) return UINT64_MAX;
    if (t->start == 0 && t->deadline == 0) return 0;
    int64_t d = t->deadline - ZPCachedMicroseconds(false);
    return d > 0 ? uint64_t(d) : 0;
}

uint64_t ZPTimeoutElapsed(const ZPTimeout* t) {
    int64_t d = ZPCachedMicroseconds(false) - t->start;
    return d > 0 ? uint64_t(d) : 0;
}

static uint32_t Saturate32(uint64_t v) {
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v);
}

uint32_t ZPTimeoutElapsed32(const ZPTimeout* t) {
    return Saturate32(ZPTimeoutElapsed(t));
}
uint32_t ZPTimeoutElapsedMillis(const ZPTimeout* t) {
    return Saturate32(ZPTimeoutElapsed(t) / 1000);
}
uint32_t ZPTimeoutElapsedTicks(const ZPTimeout* t) {
    return Saturate32(ZPTimeoutElapsed(t) * 6 / 100000);
}
double ZPTimeoutElapsedSeconds(const ZPTimeout* t) {
    return double(ZPTimeoutElapsed(t)) / 1000000.0;
}
