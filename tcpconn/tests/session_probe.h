// Test kit: a protocol's own session run by the dispatcher, with the handler task it runs on made
// known, so that a test can read the scheduler's counters of that one task (how often it woke).
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <new>
#include <string>

#include "tcpconn/inet_svc.h"
#include "tcpconn_testkit.h"
#include "zp/zp_task.h"

namespace probe {

// The session factory the wrapper hands its connection to, and the task of the last session run.
inline InetSvcFactory& Inner() {
    static InetSvcFactory f = nullptr;
    return f;
}
inline std::atomic<uint64_t>& Handler() {
    static std::atomic<uint64_t> h{0};
    return h;
}

// Runs the inner factory's session on the handler task with everything the dispatcher gave.
class Session : public CInetSvc {
  public:
    explicit Session(CInetSvc* inner) : fInner(inner) {}
    ~Session() override { delete fInner; }
    void Run(ZPTaskID handler) override {
        fInner->connection = connection;
        fInner->listener = listener;
        fInner->serviceTag = serviceTag;
        fInner->listenerPort = listenerPort;
        connection = nullptr;  // the inner session owns it now
        Handler() = ZPTaskCurrent().value;
        fInner->Run(handler);
    }

  private:
    CInetSvc* fInner;
};

inline CInetSvc* Factory() {
    CInetSvc* inner = Inner() ? Inner()() : nullptr;
    if (!inner) return nullptr;
    CInetSvc* s = new (std::nothrow) Session(inner);
    if (!s) delete inner;
    return s;
}

// How often the task was switched in so far (the scheduler's own count).
inline uint32_t Runs(uint64_t task) {
    ZPTaskTaskStats st{};
    ZPTaskGetTaskStats(&st, ZPTaskID(task));
    return st.runs;
}

// The handler's wake-ups while the calling task sleeps `naps` times for `napMs`: the sessions
// under test sleep far longer than that in all, so a session that wakes on a short timer shows it
// whatever the machine's load (each nap lasts at least its time).
inline uint32_t WakesWhileNapping(uint64_t task, int naps, uint32_t napMs) {
    uint32_t before = Runs(task);
    for (int i = 0; i < naps; i++) ZPTaskYieldMillis(napMs, false);
    return Runs(task) - before;
}

// The naps of an idle count: 20 of 25 ms, half a second at least. A session that woke every 50 ms
// would wake ten times meanwhile (every 10 ms, fifty); a sleeping one wakes kMostWakes times at most.
inline constexpr int kNaps = 20;
inline constexpr uint32_t kNapMs = 25;
inline constexpr uint32_t kMostWakes = 3;

// The handler's wake-ups over the naps above.
inline uint32_t IdleWakes(uint64_t task) { return WakesWhileNapping(task, kNaps, kNapMs); }

// Runs body in the kernel with the dispatcher serving the Inner() sessions on a loopback port under
// tag (the port is given to body); the client socket body returns is closed and the dispatcher
// stopped whatever body found.
inline void ServeOnLoopback(uint32_t tag, const std::function<int(uint16_t)>& body) {
    tk::RunInKernel([&] {
        ASSERT_EQ(InitInetSvc(2, 0), 0);
        if (AddListener(Factory, "127.0.0.1", 0, tag, 0) == 0) {
            int s = body(InetSvcListenerPort(tag, "127.0.0.1"));
            if (s >= 0) close(s);
        } else {
            ADD_FAILURE() << "no listener";
        }
        EXPECT_TRUE(tk::WaitFor([] { return StopInetSvc(); }, 30000));
    });
}

// Reads the client socket without blocking the kernel until `want` is among the bytes read.
inline bool ReadFor(int s, std::string& got, const std::string& want, int limitMs = 30000) {
    return tk::WaitFor(
        [&] {
            char buf[4096];
            ssize_t n;
            while ((n = recv(s, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, size_t(n));
            return got.find(want) != std::string::npos;
        },
        limitMs);
}

// Waits until the session's task sleeps in a timed wait (its idle wait).
inline bool Asleep(uint64_t task) {
    return tk::WaitFor([&] {
        uint32_t state = 0;
        return ZPTaskGetState(ZPTaskID(task), &state) && state == kZPTaskTimedWait;
    });
}

}  // namespace probe
