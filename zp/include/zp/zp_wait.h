// Waiting for a condition that someone else makes true: the one wait loop of the program.
//
// A task (or a thread) that must wait until something holds calls ZPWaitUntil with three parts:
//
//   done()       the condition; checked before the first wait and after every wait.
//   pause(pass)  one wait between two checks; pass counts the waits, from 1. It answers 0 to go on
//                or a status that ends the wait with it (a session gone, a link error). A pause
//                may also return nothing (void) when it cannot fail.
//   limit        how long the wait may last (ZPWaitLimit: a time, a number of waits, both or none)
//                and the status it ends with when that has passed.
//
// The result is 0 when done() held, the pause's status when it failed, or limit.code. A limit is
// tested only after done() answered false, so a condition that holds at the deadline still wins.
//
// Choose the pause so that the task sleeps until something happens, not for a fixed time:
//   - a wait for a socket: the connection's event wait (CTCPConn::WaitForEvent, WaitForInput),
//   - a wait for the core server: the session's back-off (CInetClient::IdleBackoff / IdleConn),
//     which sleeps until the MGP connection has input and then runs its receive step,
//   - a wait for work of another task or a thread with nothing to wake it: ZPWaitPause below.
// The protocol sessions (SMTP, HTTP, XMPP and the others) wait for the core server through their
// CInetClient::WaitUntil, which is this loop with the session's back-off and the reply limit.
//
// Example: the peer's close within 3 seconds, woken by the socket's events:
//   ZPWaitUntil([&] { return stream->Event(0) == 2; }, [&](uint32_t) { conn->WaitForEvent(10); },
//               ZPWaitLimit{.millis = 3000});
#pragma once

#include <cstdint>
#include <type_traits>

#include "zp/zp_clock.h"
#include "zp/zp_types.h"

// The status of a wait whose limit passed, unless the limit names its own.
constexpr ZPErr kZPWaitTimedOut = -1;

struct ZPWaitLimit {
    uint64_t millis = 0;          // 0: no time limit
    int64_t since = 0;            // ZPMicroseconds() the time limit counts from; 0: the wait's start
    uint32_t passes = 0;          // 0: no limit on the number of waits
    ZPErr code = kZPWaitTimedOut; // the result when either limit has passed
};

// The pause of a wait with no event of its own to sleep on. The first `yields` waits are plain
// yields (a condition that comes true at once costs no sleep); later waits sleep `micros`,
// growing by `growMicros` a wait up to `maxMicros` (0: no growth). On a task the sleep is the
// kernel's timed wait, which a task event ends early when wakeOnEvent is set; off the task
// kernel (a worker or signal thread, or before the tasks run) it is the thread's own sleep.
// A sleep of 0 is a plain yield.
struct ZPWaitPause {
    uint32_t yields = 0;
    uint32_t micros = 0;
    uint32_t growMicros = 0;
    uint32_t maxMicros = 0;
    bool wakeOnEvent = false;

    // The sleep of the given wait (1 = the first), in microseconds; 0 for a plain yield.
    uint32_t MicrosFor(uint32_t pass) const;
    void operator()(uint32_t pass) const;
};

// The common pauses: a fixed sleep, and a few plain yields before it.
constexpr ZPWaitPause ZPWaitMillis(uint32_t millis, bool wakeOnEvent) {
    return ZPWaitPause{.micros = millis * 1000, .wakeOnEvent = wakeOnEvent};
}
constexpr ZPWaitPause ZPWaitYield() { return ZPWaitPause{}; }

template <class Done, class Pause>
[[nodiscard]] ZPErr ZPWaitUntil(Done&& done, Pause&& pause, const ZPWaitLimit& limit = {}) {
    const int64_t deadline =
        limit.millis ? (limit.since ? limit.since : ZPMicroseconds()) + int64_t(limit.millis) * 1000 : 0;
    for (uint32_t pass = 1;; pass++) {
        if (done()) return 0;
        if (limit.passes && pass > limit.passes) return limit.code;
        if (deadline && ZPMicroseconds() >= deadline) return limit.code;
        if constexpr (std::is_void_v<decltype(pause(pass))>) {
            pause(pass);
        } else {
            if (ZPErr e = pause(pass)) return e;
        }
    }
}
