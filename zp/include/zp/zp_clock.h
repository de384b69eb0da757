// The monotonic microsecond clock, ticks of 1/60 second and ZPTimeout deadlines.
//
// ZPMicroseconds starts at 1000000 at its first reading in the process and never goes
// back. The task kernel keeps a cached reading that task code can take without a
// system call.
#pragma once

#include "zp/zp_types.h"

#include <cstdint>

constexpr int64_t kZPMicrosPerSecond = 1000000;
constexpr uint32_t kZPTicksPerSecond = 60;
// ZPTimeoutStart caps its ticks here (about 6.9 days).
constexpr uint32_t kZPTimeoutMaxTicks = 35791394;

// ---- Readings --------------------------------------------------------------------------
int64_t ZPMicroseconds();
int64_t ZPMilliseconds();
// (The calendar's ZPSeconds type of zp_date.h takes the plain name.)
int64_t ZPClockSeconds();
uint64_t ZPTickCount(); // ZPMicroseconds * 60 / 1000000

// The cached clock belongs to the kernel thread. A read refreshes first when refresh is
// set, when the cache is empty, or when task switching is not allowed (see
// ZPClockSetSwitchProbe); otherwise it returns the reading of the last refresh.
int64_t ZPCachedMicroseconds(bool refresh);
uint32_t ZPCachedMicroseconds32(bool refresh);
uint32_t ZPCachedMilliseconds32(bool refresh);
uint64_t ZPTaskTickCount(bool refresh);
// Current date-time in seconds since 1904-01-01 local time, refreshed at most once a
// second while task switching is allowed. Stored through out when given.
uint32_t ZPGetCachedDateTime(uint32_t* out = nullptr);

// The task kernel installs a probe that says whether task switching is allowed on the
// calling thread; without one, every cached read refreshes.
typedef bool (*ZPSwitchProbe)();
void ZPClockSetSwitchProbe(ZPSwitchProbe probe);

// ---- Conversions and deadlines ---------------------------------------------------------
inline uint64_t ZPTicksToMicros64(uint64_t ticks) {
    return ticks * 100000 / 6;
}
inline uint32_t ZPTicksToMicros(uint32_t ticks) {
    return uint32_t(uint64_t(ticks) * 100000 / 6);
}
inline uint64_t ZPMicrosToTicks64(uint64_t us) {
    return us * 60 / 1000000;
}
inline uint32_t ZPMicrosToTicks(uint32_t us) {
    return uint32_t(uint64_t(us) * 60 / 1000000);
}

// Absolute microsecond deadlines from a fresh cached reading.
int64_t ZPDeadlineMicros(uint64_t us);
int64_t ZPDeadlineTicks(uint64_t ticks);
int64_t ZPDeadlineMillis(uint64_t ms);
int64_t ZPDeadlineSeconds(uint64_t secs);
uint32_t ZPDeadlineMicros32(uint32_t us);
uint32_t ZPDeadlineTicks32(uint32_t ticks);
uint32_t ZPDeadlineMillis32(uint32_t ms);
uint32_t ZPDeadlineSeconds32(uint32_t secs);

// Differences b - a of two readings.
inline int64_t ZPMicrosDiff(int64_t a, int64_t b) {
    return b - a;
}
inline uint32_t ZPMicrosDiff32(uint32_t a, uint32_t b) {
    return b - a;
}
inline uint64_t ZPMillisDiff(int64_t a, int64_t b) {
    return uint64_t(b - a) / 1000;
}
inline uint32_t ZPMillisDiff32(uint32_t a, uint32_t b) {
    return (b - a) / 1000;
}
inline uint64_t ZPTicksDiff(int64_t a, int64_t b) {
    return ZPMicrosToTicks64(uint64_t(b - a));
}

// Order of two 32-bit readings that may have wrapped between them (a 32-bit tick count wraps
// after 828 days): each reading is taken as within half the range of the other.
// Signed distance from a to b (b - a), without overflow.
inline int32_t ZPCountDistance32(uint32_t a, uint32_t b) {
    return int32_t(b - a);
}
// True when b comes after a.
inline bool ZPCountBefore32(uint32_t a, uint32_t b) {
    return ZPCountDistance32(a, b) > 0;
}
// True when now has reached the deadline (is at or after it).
inline bool ZPCountReached32(uint32_t now, uint32_t deadline) {
    return ZPCountDistance32(deadline, now) >= 0;
}

// ---- ZPTimeout -------------------------------------------------------------------------

// A deadline on the microsecond clock. Start 0 and deadline 0 count as expired; deadline
// -1 never expires. In date mode the timeout compares date-times (seconds since 1904).
struct ZPTimeout {
    int64_t start;
    int64_t deadline;
    uint32_t dateDeadline;
    int32_t flag;
    int32_t dateMode;
};

void ZPTimeoutInit(ZPTimeout* t);                                // expired until started; flag 1
void ZPTimeoutStart(ZPTimeout* t, uint32_t ticks, int32_t flag); // ticks capped at kZPTimeoutMaxTicks
void ZPTimeoutStartTicks(ZPTimeout* t, uint64_t ticks);
void ZPTimeoutStartMillis(ZPTimeout* t, uint64_t ms);
void ZPTimeoutStartSecs(ZPTimeout* t, uint64_t secs);
void ZPTimeoutStartDate(ZPTimeout* t, uint32_t dateDeadline); // date mode
void ZPTimeoutNever(ZPTimeout* t);
inline void ZPTimeoutSetFlag(ZPTimeout* t, int32_t value) {
    t->flag = value;
}
void ZPTimeoutMarkStart(ZPTimeout* t);
bool ZPTimeoutExpired(const ZPTimeout* t);
uint64_t ZPTimeoutRemaining(const ZPTimeout* t); // all bits set for a never-expiring one
uint64_t ZPTimeoutElapsed(const ZPTimeout* t);
uint32_t ZPTimeoutElapsed32(const ZPTimeout* t);     // saturates at 0xFFFFFFFF
uint32_t ZPTimeoutElapsedMillis(const ZPTimeout* t); // saturates
uint32_t ZPTimeoutElapsedTicks(const ZPTimeout* t);  // saturates
double ZPTimeoutElapsedSeconds(const ZPTimeout* t);  // from the full 64-bit count
