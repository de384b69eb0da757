// How the transports wake the tasks that wait on them: the socket monitor's waits in the kernel's
// epoll set, a session's wait for input, the transport's read-ahead, and sockets that send
// without delay.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mgp/mgp_api.h"
#include "mgp/mgp_conn.h"
#include "mgp/mgp_net.h"
#include "zp/zp_clock.h"
#include "zp/zp_task.h"

namespace {

std::function<void()> gFirst;

ZPErr RunKernel(std::function<void()> first) {
    gFirst = std::move(first);
    return ZPTaskRunKernel(0, nullptr, 0,
                           [](void*) -> ZPErr {
                               gFirst();
                               ZPTaskLeaveCritical(false);
                               ZPTaskYield();
                               ZPTaskEnterCritical(false);
                               return 0;
                           },
                           nullptr);
}

void Spawn(std::function<void()>* body) {
    ZPTaskCreate(65536 * 2, [](ZPTaskID) { (*static_cast<std::function<void()>*>(ZPTaskOwnerData(nullptr)))(); },
                 body);
}

int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A connected loopback TCP pair: *ours goes to a transport or the monitor, *peer stays plain.
bool LoopbackPair(int* ours, int* peer) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return false;
    *peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(*peer, reinterpret_cast<sockaddr*>(&a), len) != 0) return false;
    *ours = accept4(l, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    close(l);
    return *ours >= 0;
}

// A socket pair whose first end sits in the monitor (and so in the kernel's epoll set) for the
// test's length.
struct MonitoredPair {
    int ours = -1, peer = -1;
    MonitoredPair() {
        if (LoopbackPair(&ours, &peer)) gSocketMonitor.Add(ours, nullptr);
    }
    ~MonitoredPair() {
        if (ours >= 0) {
            gSocketMonitor.Remove(ours);
            close(ours);
        }
        if (peer >= 0) close(peer);
    }
};

constexpr uint32_t kLongWait = 30000000;  // 30 s: a wait that ran this long was not woken

// ---- the socket monitor's waits ----------------------------------------------------------------

TEST(SocketMonitorWait, InputOnTheSocketWakesItsWaiter) {
    static MonitoredPair* p;
    static int64_t waited;
    static int waitersDuring;
    MonitoredPair pair;
    ASSERT_GE(pair.ours, 0);
    p = &pair;
    waited = -1;
    std::function<void()> waiter = [] {
        int64_t t0 = NowMicros();
        ZPSocket s = p->ours;
        gSocketMonitor.Wait(&s, 1, kLongWait, CSocketMonitor::kInputEvents);
        waited = NowMicros() - t0;
    };
    std::function<void()> writer = [] {
        waitersDuring = gSocketMonitor.Waiters(p->ours);
        EXPECT_EQ(send(p->peer, "x", 1, 0), 1);
    };
    RunKernel([&] {
        Spawn(&waiter);
        Spawn(&writer);
    });
    EXPECT_EQ(waitersDuring, 1);
    ASSERT_GE(waited, 0);
    EXPECT_LT(waited, int64_t(kLongWait) / 2);
    EXPECT_EQ(gSocketMonitor.Waiters(pair.ours), 0);  // it left the socket's list
}

// The set is edge-triggered: an event that came while nobody waited is not reported again, so
// the next wait must not sleep through it. A wait after that one sleeps again.
TEST(SocketMonitorWait, AnEventNobodyWaitedForEndsTheNextWaitOnly) {
    static MonitoredPair* p;
    static int64_t first, second;
    MonitoredPair pair;
    ASSERT_GE(pair.ours, 0);
    p = &pair;
    first = second = -1;
    std::function<void()> body = [] {
        gSocketMonitor.Dispatch(p->ours, EPOLLIN);
        ZPSocket s = p->ours;
        int64_t t0 = NowMicros();
        gSocketMonitor.Wait(&s, 1, kLongWait);
        first = NowMicros() - t0;
        t0 = NowMicros();
        gSocketMonitor.Wait(&s, 1, 50000);
        second = NowMicros() - t0;
    };
    RunKernel([&] { Spawn(&body); });
    ASSERT_GE(first, 0);
    EXPECT_LT(first, int64_t(kLongWait) / 2);
    EXPECT_GE(second, 50000);
}

// A waiter for input sleeps through events it did not ask for; errors and hang-ups count for
// every waiter.
TEST(SocketMonitorWait, OnlyEventsOfInterestWake) {
    struct Case {
        uint32_t events;
        bool wakes;
    };
    static const Case kCases[] = {
        {EPOLLOUT, false}, {EPOLLIN, true}, {EPOLLRDHUP, true}, {EPOLLERR, true}, {EPOLLHUP, true}};
    for (const Case& c : kCases) {
        static MonitoredPair* p;
        static const Case* cur;
        static int64_t waited;
        MonitoredPair pair;
        ASSERT_GE(pair.ours, 0);
        p = &pair;
        cur = &c;
        waited = -1;
        std::function<void()> waiter = [] {
            ZPSocket s = p->ours;
            int64_t t0 = NowMicros();
            gSocketMonitor.Wait(&s, 1, cur->wakes ? kLongWait : 100000, CSocketMonitor::kInputEvents);
            waited = NowMicros() - t0;
        };
        std::function<void()> dispatcher = [] { gSocketMonitor.Dispatch(p->ours, cur->events); };
        RunKernel([&] {
            Spawn(&waiter);
            Spawn(&dispatcher);
        });
        ASSERT_GE(waited, 0) << c.events;
        if (c.wakes)
            EXPECT_LT(waited, int64_t(kLongWait) / 2) << c.events;
        else
            EXPECT_GE(waited, 100000) << c.events;
    }
}

TEST(SocketMonitorWait, RemovingTheSocketWakesItsWaiters) {
    static int fd;
    static int64_t waited[2];
    int peer = -1;
    ASSERT_TRUE(LoopbackPair(&fd, &peer));
    ASSERT_EQ(gSocketMonitor.Add(fd, nullptr), 0);
    waited[0] = waited[1] = -1;
    std::function<void()> w0 = [] {
        ZPSocket s = fd;
        int64_t t0 = NowMicros();
        gSocketMonitor.Wait(&s, 1, kLongWait);
        waited[0] = NowMicros() - t0;
    };
    std::function<void()> w1 = [] {
        ZPSocket s[2] = {kInvalidSocket, fd};
        int64_t t0 = NowMicros();
        gSocketMonitor.Wait(s, 2, kLongWait);
        waited[1] = NowMicros() - t0;
    };
    std::function<void()> remover = [] { EXPECT_EQ(gSocketMonitor.Remove(fd), 0); };
    RunKernel([&] {
        Spawn(&w0);
        Spawn(&w1);
        Spawn(&remover);
    });
    close(fd);
    close(peer);
    for (int64_t w : waited) {
        ASSERT_GE(w, 0);
        EXPECT_LT(w, int64_t(kLongWait) / 2);
    }
}

// ---- input marks ---------------------------------------------------------------------------------

std::vector<ZPSocket>* gMarkHookCalls = nullptr;
void RecordMarkHook(ZPSocket s) {
    if (gMarkHookCalls) gMarkHookCalls->push_back(s);
}

// An input event raises the socket's mark; the hook hears of it only when no task waiting for
// input on the socket was woken by it (a task waiting for room alone does not take input).
TEST(SocketMonitorMark, InputRaisesTheMarkAndReachesTheHookWhenNoTaskTakesIt) {
    struct Case {
        const char* name;
        uint32_t events;
        uint32_t waiterInterest;  // 0: nobody waits
        bool raised, hooked;
    };
    static const Case kCases[] = {
        {"input, nobody waits", EPOLLIN, 0, true, true},
        {"peer's half close, nobody waits", EPOLLRDHUP, 0, true, true},
        {"hang-up, nobody waits", EPOLLHUP, 0, true, true},
        {"room only", EPOLLOUT, 0, false, false},
        {"input, a task waits for input", EPOLLIN, CSocketMonitor::kInputEvents, true, false},
        {"input, a task waits for room", EPOLLIN, EPOLLOUT, true, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        static MonitoredPair* p;
        static const Case* cur;
        static std::atomic<bool> mark;
        std::vector<ZPSocket> calls;
        MonitoredPair pair;
        ASSERT_GE(pair.ours, 0);
        p = &pair;
        cur = &c;
        mark = false;
        gSocketMonitor.SetInputMark(pair.ours, &mark);
        gMarkHookCalls = &calls;
        gSocketMonitor.SetMarkHook(RecordMarkHook);
        static bool armed;
        armed = false;
        std::function<void()> waiter = [] {
            ZPSocket s = p->ours;
            if (cur->waiterInterest == EPOLLOUT) {
                // No room: the wait for it sleeps (the event of the room there was is taken first).
                static char fill[65536];
                while (send(p->ours, fill, sizeof fill, MSG_DONTWAIT) > 0) {
                }
                gSocketMonitor.Wait(&s, 1, 1000, EPOLLOUT);
            }
            armed = true;
            gSocketMonitor.Wait(&s, 1, 200000, cur->waiterInterest);
        };
        std::function<void()> dispatcher = [] {
            for (int i = 0; i < 1000000 && cur->waiterInterest && !(armed && gSocketMonitor.Waiters(p->ours) == 1); i++)
                ZPTaskYield();
            // The waiter is asleep on the socket by now (or there is none).
            EXPECT_EQ(gSocketMonitor.Waiters(p->ours), cur->waiterInterest ? 1 : 0);
            gSocketMonitor.Dispatch(p->ours, cur->events);
        };
        RunKernel([&] {
            if (c.waiterInterest) Spawn(&waiter);
            Spawn(&dispatcher);
        });
        gSocketMonitor.SetMarkHook(nullptr);
        gMarkHookCalls = nullptr;
        EXPECT_EQ(mark.load(), c.raised);
        EXPECT_EQ(calls, c.hooked ? std::vector<ZPSocket>{ZPSocket(pair.ours)} : std::vector<ZPSocket>{});
    }
}

// The task that runs the connection rounds sleeps long while they are quiet: input that nobody
// waits for wakes it at once, and the round after it is not taken as quiet.
TEST(SocketMonitorMark, InputNobodyWaitsForWakesTheRoundTask) {
    static MonitoredPair* p;
    static std::atomic<bool> mark;
    static int64_t slept;
    static bool quietBefore, quietAfter;
    MonitoredPair pair;
    ASSERT_GE(pair.ours, 0);
    p = &pair;
    mark = false;
    slept = -1;
    gSocketMonitor.SetInputMark(pair.ours, &mark);
    std::function<void()> round = [] {
        SetConnectionRoundTask(ZPTaskCurrent());
        PollConnections(3);  // no connections: a quiet round
        quietBefore = ConnectionsQuiet();
        int64_t t0 = NowMicros();
        ZPTaskYieldMillis(kLongWait / 1000, true);
        slept = NowMicros() - t0;
        // The input came between two rounds: the next round still counts it.
        quietAfter = ConnectionsQuiet();
        SetConnectionRoundTask(ZPTaskID{});
    };
    std::function<void()> writer = [] { EXPECT_EQ(send(p->peer, "x", 1, 0), 1); };
    ConnLibStartup(10);
    RunKernel([&] {
        Spawn(&round);
        Spawn(&writer);
    });
    ASSERT_GE(slept, 0);
    EXPECT_LT(slept, int64_t(kLongWait) / 2);
    EXPECT_TRUE(quietBefore);
    EXPECT_FALSE(quietAfter);
    EXPECT_TRUE(mark.load());
}

// Work handed to the rounds from outside them (a close queued by a session's task, a connection
// to dispose of) ends the round task's long sleep, and the next round is not taken as quiet.
TEST(ConnectionRound, WorkQueuedFromOutsideWakesTheRoundTask) {
    static int64_t slept;
    static bool quietBefore, quietAfter;
    static CMGConnObject* conn;
    slept = -1;
    ConnLibStartup(10);
    std::function<void()> round = [] {
        SetConnectionRoundTask(ZPTaskCurrent());
        PollConnections(0);
        quietBefore = ConnectionsQuiet();
        int64_t t0 = NowMicros();
        ZPTaskYieldMillis(kLongWait / 1000, true);
        slept = NowMicros() - t0;
        quietAfter = ConnectionsQuiet();
        SetConnectionRoundTask(ZPTaskID{});
    };
    // The connection comes after the quiet round, as a session's would.
    std::function<void()> session = [] {
        conn = new CMGConnObject;
        conn->AddPendingClose();
    };
    conn = nullptr;
    RunKernel([&] {
        Spawn(&round);
        Spawn(&session);
    });
    ASSERT_NE(conn, nullptr);
    conn->PendingCloseDone();
    delete conn;
    ASSERT_GE(slept, 0);
    EXPECT_LT(slept, int64_t(kLongWait) / 2);
    EXPECT_TRUE(quietBefore);
    EXPECT_FALSE(quietAfter);
}

// How long a quiet round may sleep: until the earliest lingering close of any connection, none
// without one, at once when a close is queued or the lingering closes pass their limit.
TEST(ConnectionRound, NextDueIsTheEarliestLingeringClose) {
    ConnLibStartup(10);
    const uint32_t none = CMGConnObject::kNoTimedWork;
    EXPECT_EQ(ConnectionsNextDueMillis(), none);
    {
        CMGConnObject a, b;
        a.fLingerLimit = b.fLingerLimit = 10;  // closes may linger
        EXPECT_EQ(ConnectionsNextDueMillis(), none);
        const auto inTicks = [](uint64_t ticks) { return int32_t(uint32_t(ZPTickCount() + ticks)); };
        a.AddTimedClose(inTicks(600));  // ten seconds
        uint32_t due = ConnectionsNextDueMillis();
        EXPECT_GT(due, 9000u);
        EXPECT_LE(due, 10100u);
        b.AddTimedClose(inTicks(120));  // two seconds, on another connection
        due = ConnectionsNextDueMillis();
        EXPECT_GT(due, 1000u);
        EXPECT_LE(due, 2100u);
        EXPECT_GT(a.MillisUntilDue(), 9000u);
        b.AddTimedClose(inTicks(0) - 60);  // a second ago
        EXPECT_EQ(ConnectionsNextDueMillis(), 0u);
        EXPECT_EQ(b.MillisUntilDue(), 0u);
        b.TimedCloseDone();
        b.TimedCloseDone();
        EXPECT_GT(ConnectionsNextDueMillis(), 9000u);
        a.AddPendingClose();
        EXPECT_EQ(a.MillisUntilDue(), 0u);
        a.PendingCloseDone();
        // More lingering closes than the connection keeps: the round is due at once.
        a.fLingerLimit = 0;
        EXPECT_EQ(ConnectionsNextDueMillis(), 0u);
        a.TimedCloseDone();
    }
    EXPECT_EQ(ConnectionsNextDueMillis(), none);
}

// ---- a session's wait for input ------------------------------------------------------------------

ZPErr YieldWait(void*) {
    ZPTaskYield();
    return 0;
}

struct EchoRun {
    uint16_t port = 0;
    bool up = false, done = false;
    int echoed = 0;
    int64_t echoMicros = -1;
    std::string failure;
};
EchoRun* gRun = nullptr;
constexpr int kRoundTrips = 50;

void Fail(const std::string& why) {
    if (gRun->failure.empty()) gRun->failure = why;
}

// Answers each request with the same record. Once the link is up it only ever sleeps in the
// session's wait for input.
void EchoServer(ZPTaskID) {
    MGPHandle listener = nullptr, server = nullptr;
    if (MGPOpen(&listener, kMGPConnTCP, "TCPLISTEN=1\nTCPLOCPORT=0\nBINDADDR=127.0.0.1\n", nullptr, nullptr, nullptr,
                nullptr, YieldWait, 1)) {
        Fail("listen");
        gRun->done = true;
        return;
    }
    gRun->port = MGPListenPort(listener);
    while (!gRun->done && gRun->failure.empty()) {
        if (!server) {
            MGPPoll(listener);
            if (MGPAccept(&server, listener, kMGPConnTCP, "", YieldWait, 0)) Fail("accept");
            ZPTaskYield();
            continue;
        }
        int cls = 0, rf = 0;
        tMGPMsg m;
        if (MGPReceive(server, &cls, &m, &rf)) Fail("server receive");
        if (cls == 51) {
            MGPAnswerHandshake(server, &m, 0, 13000, false);
            MGPSetClientVersion(server, 13000);
            MGPSetReplyMark(server, true);
        } else if (cls) {
            if (MGPSend(server, cls, &m, true)) Fail("server send");
        } else if (gRun->up) {
            MGPWaitInput(server, kLongWait);
        } else {
            ZPTaskYield();
        }
    }
    if (server) MGPDispose(server);
    MGPDispose(listener);
}

// Sends one request at a time and sleeps in the wait for input until its answer comes.
void EchoClient(ZPTaskID) {
    while (!gRun->port && gRun->failure.empty()) ZPTaskYield();
    std::string p = "SERVER=127.0.0.1\nTCPREMPORT=" + std::to_string(gRun->port) + "\nMGPENCRYPT=0\n";
    MGPHandle client = nullptr;
    if (MGPOpen(&client, kMGPConnTCP, p.c_str(), nullptr, nullptr, nullptr, nullptr, YieldWait, 0)) {
        Fail("open");
        gRun->done = true;
        return;
    }
    for (int i = 0; i < 2000000 && !gRun->up && gRun->failure.empty(); i++) {
        if (ZPErr e = MGPPoll(client)) Fail("client poll " + std::to_string(e));
        uint32_t flags = 0;
        MGPStatus(client, &flags, nullptr);
        gRun->up = flags & kMGPStatusUp;
        ZPTaskYield();
    }
    int64_t t0 = NowMicros();
    tMGPMsg m;
    std::memset(&m, 0, sizeof m);
    for (int k = 0; gRun->up && k < kRoundTrips && gRun->failure.empty(); k++) {
        m.b[0] = uint8_t(k);
        if (MGPSend(client, 24, &m, false)) Fail("client send");
        for (;;) {
            int cls = 0, rf = 0;
            tMGPMsg in;
            if (MGPReceive(client, &cls, &in, &rf)) {
                Fail("client receive");
                break;
            }
            if (cls == 24) {
                if (in.b[0] != uint8_t(k)) Fail("order");
                gRun->echoed++;
                break;
            }
            MGPWaitInput(client, kLongWait);
        }
    }
    gRun->echoMicros = NowMicros() - t0;
    MGPDispose(client);
    gRun->done = true;
}

// Both ends sleep in their waits for input between messages, with limits far longer than the
// whole run: only the sockets' events can have woken them.
TEST(MGPWaitInput, EachAnswerWakesTheSessionWaitingForIt) {
    EchoRun run;
    gRun = &run;
    RunKernel([] {
        ZPTaskCreate(65536 * 2, EchoServer, nullptr);
        ZPTaskCreate(65536 * 2, EchoClient, nullptr);
    });
    gRun = nullptr;
    EXPECT_EQ("", run.failure);
    EXPECT_EQ(kRoundTrips, run.echoed);
    EXPECT_LT(run.echoMicros, int64_t(kLongWait) / 2);
}

// ---- the wait of a closing session ------------------------------------------------------------

struct CloseRun {
    uint16_t port = 0;
    bool done = false;
    bool heldAtClose = false;  // a message was still waiting in the session when it closed
    int64_t waitedMicros = -1;
    std::string failure;
};
CloseRun* gClose = nullptr;
constexpr uint32_t kClosingWait = 40000;

void CloseFail(const std::string& why) {
    if (gClose->failure.empty()) gClose->failure = why;
}

// Answers each request twice.
void TwiceServer(ZPTaskID) {
    MGPHandle listener = nullptr, server = nullptr;
    if (MGPOpen(&listener, kMGPConnTCP, "TCPLISTEN=1\nTCPLOCPORT=0\nBINDADDR=127.0.0.1\n", nullptr, nullptr, nullptr,
                nullptr, YieldWait, 1)) {
        CloseFail("listen");
        gClose->done = true;
        return;
    }
    gClose->port = MGPListenPort(listener);
    while (!gClose->done && gClose->failure.empty()) {
        if (!server) {
            MGPPoll(listener);
            if (MGPAccept(&server, listener, kMGPConnTCP, "", YieldWait, 0)) CloseFail("accept");
            ZPTaskYield();
            continue;
        }
        int cls = 0, rf = 0;
        tMGPMsg m;
        if (MGPReceive(server, &cls, &m, &rf)) break;  // the client went
        if (cls == 51) {
            MGPAnswerHandshake(server, &m, 0, 13000, false);
            MGPSetClientVersion(server, 13000);
            MGPSetReplyMark(server, true);
        } else if (cls) {
            if (MGPSend(server, cls, &m, true) || MGPSend(server, cls, &m, true)) CloseFail("server send");
        } else {
            ZPTaskYield();
        }
    }
    if (server) MGPDispose(server);
    MGPDispose(listener);
}

// Takes the first answer, leaves the second in the session, closes it and waits for its input.
void ClosingClient(ZPTaskID) {
    while (!gClose->port && gClose->failure.empty()) ZPTaskYield();
    std::string p = "SERVER=127.0.0.1\nTCPREMPORT=" + std::to_string(gClose->port) + "\nMGPENCRYPT=0\n";
    MGPHandle client = nullptr;
    if (MGPOpen(&client, kMGPConnTCP, p.c_str(), nullptr, nullptr, nullptr, nullptr, YieldWait, 0)) {
        CloseFail("open");
        gClose->done = true;
        return;
    }
    bool up = false;
    for (int i = 0; i < 2000000 && !up && gClose->failure.empty(); i++) {
        if (ZPErr e = MGPPoll(client)) CloseFail("client poll " + std::to_string(e));
        uint32_t flags = 0;
        MGPStatus(client, &flags, nullptr);
        up = flags & kMGPStatusUp;
        ZPTaskYield();
    }
    tMGPMsg m;
    std::memset(&m, 0, sizeof m);
    if (up && MGPSend(client, 24, &m, false)) CloseFail("client send");
    for (int i = 0; up && i < 2000000 && gClose->failure.empty(); i++) {
        int cls = 0, rf = 0;
        if (MGPReceive(client, &cls, &m, &rf)) CloseFail("client receive");
        if (cls == 24) break;
        MGPWaitInput(client, kLongWait);
    }
    // The second answer arrives behind the first: wait until the session holds it.
    for (int i = 0; up && i < 2000000 && !MGPInputPending(client); i++) ZPTaskYield();
    gClose->heldAtClose = MGPInputPending(client);
    MGPClose(client);
    int64_t t0 = NowMicros();
    MGPWaitInput(client, kClosingWait);
    gClose->waitedMicros = NowMicros() - t0;
    MGPDispose(client);
    gClose->done = true;
}

// A closing session reads no more messages: what it still holds cannot end its wait for input,
// which sleeps (here to its limit, as nothing else comes) instead of returning at once, so that
// the wait for the end of a disconnect does not turn into a busy loop.
TEST(MGPWaitInput, AClosingSessionSleepsThoughItHoldsUnreadInput) {
    CloseRun run;
    gClose = &run;
    RunKernel([] {
        ZPTaskCreate(65536 * 2, TwiceServer, nullptr);
        ZPTaskCreate(65536 * 2, ClosingClient, nullptr);
    });
    gClose = nullptr;
    EXPECT_EQ("", run.failure);
    ASSERT_TRUE(run.heldAtClose);
    EXPECT_GE(run.waitedMicros, int64_t(kClosingWait) * 3 / 4);
}

// ---- an idle session's quiet look ----------------------------------------------------------------

struct QuietRun {
    uint16_t port = 0;
    bool up = false, push = false, done = false;
    ZPTaskID server{};
    bool quietAtRest = false;  // the look said quiet, and said it again with nothing sent
    bool delivered = false;
    int64_t deliverMicros = -1;
    std::string failure;
};
QuietRun* gQuiet = nullptr;

void QuietFail(const std::string& why) {
    if (gQuiet->failure.empty()) gQuiet->failure = why;
}

// Answers the handshake, then, when told, sends the client one request it did not ask for.
void PushServer(ZPTaskID) {
    MGPHandle listener = nullptr, server = nullptr;
    if (MGPOpen(&listener, kMGPConnTCP, "TCPLISTEN=1\nTCPLOCPORT=0\nBINDADDR=127.0.0.1\n", nullptr, nullptr, nullptr,
                nullptr, YieldWait, 1)) {
        QuietFail("listen");
        gQuiet->done = true;
        return;
    }
    gQuiet->port = MGPListenPort(listener);
    gQuiet->server = ZPTaskCurrent();
    bool pushed = false;
    while (!gQuiet->done && gQuiet->failure.empty()) {
        if (!server) {
            MGPPoll(listener);
            if (MGPAccept(&server, listener, kMGPConnTCP, "", YieldWait, 0)) QuietFail("accept");
            ZPTaskYield();
            continue;
        }
        int cls = 0, rf = 0;
        tMGPMsg m;
        if (MGPReceive(server, &cls, &m, &rf)) QuietFail("server receive");
        if (cls == 51) {
            MGPAnswerHandshake(server, &m, 0, 13000, false);
            MGPSetClientVersion(server, 13000);
            MGPSetReplyMark(server, true);
        } else if (gQuiet->push && !pushed) {
            std::memset(&m, 0, sizeof m);
            m.b[0] = 0x5A;
            if (MGPSend(server, 24, &m, false)) QuietFail("server send");
            pushed = true;
        } else if (!cls && gQuiet->up) {
            // Sleeps until its own input or the client's word to push.
            MGPPoll(server);
            MGPWaitInput(server, kLongWait);
            continue;
        }
        MGPPoll(server);
        ZPTaskYield();
    }
    if (server) MGPDispose(server);
    MGPDispose(listener);
}

// Receives the way the connection round does: only when the look says the session is not quiet;
// otherwise it sleeps until the socket's next event.
void QuietClient(ZPTaskID) {
    while (!gQuiet->port && gQuiet->failure.empty()) ZPTaskYield();
    std::string p = "SERVER=127.0.0.1\nTCPREMPORT=" + std::to_string(gQuiet->port) + "\nMGPENCRYPT=0\n";
    MGPHandle client = nullptr;
    if (MGPOpen(&client, kMGPConnTCP, p.c_str(), nullptr, nullptr, nullptr, nullptr, YieldWait, 0)) {
        QuietFail("open");
        gQuiet->done = true;
        return;
    }
    for (int i = 0; i < 2000000 && !gQuiet->up && gQuiet->failure.empty(); i++) {
        if (ZPErr e = MGPPoll(client)) QuietFail("client poll " + std::to_string(e));
        uint32_t flags = 0;
        MGPStatus(client, &flags, nullptr);
        gQuiet->up = flags & kMGPStatusUp;
        ZPTaskYield();
    }
    // The handshake's acknowledgements settle; then the session is quiet, and stays so while
    // nothing comes.
    for (int i = 0; i < 100000 && gQuiet->up && !MGPQuiet(client); i++) {
        int cls = 0, rf = 0;
        tMGPMsg in;
        if (MGPReceive(client, &cls, &in, &rf)) QuietFail("client receive");
        if (cls) QuietFail("a message nobody sent");
        ZPTaskYield();
    }
    gQuiet->quietAtRest = MGPQuiet(client) && MGPQuiet(client);
    gQuiet->push = true;
    ZPTaskWake(gQuiet->server, 1);
    int64_t t0 = NowMicros();
    while (!gQuiet->delivered && gQuiet->failure.empty() && NowMicros() - t0 < int64_t(kLongWait)) {
        if (MGPQuiet(client)) {
            MGPWaitInput(client, kLongWait);
            continue;
        }
        int cls = 0, rf = 0;
        tMGPMsg in;
        if (MGPReceive(client, &cls, &in, &rf)) QuietFail("client receive");
        if (cls == 24) {
            gQuiet->delivered = true;
            gQuiet->deliverMicros = NowMicros() - t0;
        }
    }
    MGPDispose(client);
    gQuiet->done = true;
    ZPTaskWake(gQuiet->server, 1);
}

// A session with nothing to do is skipped by the round without a read; a message that comes to it
// afterwards ends its quiet and is received.
TEST(MGPQuiet, AnIdleSessionIsQuietUntilAMessageComes) {
    QuietRun run;
    gQuiet = &run;
    RunKernel([] {
        ZPTaskCreate(65536 * 2, PushServer, nullptr);
        ZPTaskCreate(65536 * 2, QuietClient, nullptr);
    });
    gQuiet = nullptr;
    EXPECT_EQ("", run.failure);
    EXPECT_TRUE(run.up);
    EXPECT_TRUE(run.quietAtRest);
    EXPECT_TRUE(run.delivered);
    EXPECT_LT(run.deliverMicros, int64_t(kLongWait) / 2);
}

// ---- a send that waits for room ---------------------------------------------------------------

struct RoomRun {
    uint16_t port = 0;
    bool up = false, draining = false, done = false;
    int received = 0;
    int passesWhileHeld = 0;  // the sender's passes through the link's wait while nothing drained
    std::string failure;
};
RoomRun* gRoom = nullptr;
constexpr int kRoomMessages = 6000;
constexpr int kRoomLength = 1000;
constexpr uint32_t kRoomHoldMillis = 300;

void RoomFail(const std::string& why) {
    if (gRoom->failure.empty()) gRoom->failure = why;
}

ZPErr CountingWait(void*) {
    if (gRoom && gRoom->up && !gRoom->draining) gRoom->passesWhileHeld++;
    ZPTaskYield();
    return 0;
}

// Answers the handshake, then reads nothing for a while (the sender's socket fills up), then
// takes every message.
void SlowReader(ZPTaskID) {
    MGPHandle listener = nullptr, server = nullptr;
    if (MGPOpen(&listener, kMGPConnTCP, "TCPLISTEN=1\nTCPLOCPORT=0\nBINDADDR=127.0.0.1\n", nullptr, nullptr, nullptr,
                nullptr, YieldWait, 1)) {
        RoomFail("listen");
        gRoom->done = true;
        return;
    }
    gRoom->port = MGPListenPort(listener);
    bool held = false;
    while (!gRoom->done && gRoom->failure.empty() && gRoom->received < kRoomMessages) {
        if (!server) {
            MGPPoll(listener);
            if (MGPAccept(&server, listener, kMGPConnTCP, "", YieldWait, 0)) RoomFail("accept");
            ZPTaskYield();
            continue;
        }
        if (gRoom->up && !held) {
            held = true;
            ZPTaskYieldMillis(kRoomHoldMillis, false);
            gRoom->draining = true;
        }
        int cls = 0, rf = 0;
        tMGPMsg m;
        if (ZPErr e = MGPReceive(server, &cls, &m, &rf)) RoomFail("server receive " + std::to_string(e));
        if (cls == 51) {
            MGPAnswerHandshake(server, &m, 0, 13000, false);
            MGPSetClientVersion(server, 13000);
            MGPSetReplyMark(server, true);
        } else if (cls == 10) {
            gRoom->received++;
        } else if (!cls) {
            if (gRoom->up) MGPWaitInput(server, kLongWait);
            else ZPTaskYield();
        }
    }
    gRoom->done = true;
    if (server) MGPDispose(server);
    MGPDispose(listener);
}

// Sends far more than the sockets hold while the reader takes nothing.
void FastSender(ZPTaskID) {
    while (!gRoom->port && gRoom->failure.empty()) ZPTaskYield();
    std::string p = "SERVER=127.0.0.1\nTCPREMPORT=" + std::to_string(gRoom->port) + "\nMGPENCRYPT=0\n";
    MGPHandle client = nullptr;
    if (MGPOpen(&client, kMGPConnTCP, p.c_str(), nullptr, nullptr, nullptr, nullptr, CountingWait, 0)) {
        RoomFail("open");
        gRoom->done = true;
        return;
    }
    bool up = false;
    for (int i = 0; i < 2000000 && !up && gRoom->failure.empty(); i++) {
        if (ZPErr e = MGPPoll(client)) RoomFail("client poll " + std::to_string(e));
        uint32_t flags = 0;
        MGPStatus(client, &flags, nullptr);
        up = flags & kMGPStatusUp;
        ZPTaskYield();
    }
    gRoom->up = up;
    // Upload chunks {ObjID, fork, 0, length, data}: the largest requests there are.
    tMGPMsg m;
    std::memset(&m, 0x42, sizeof m);
    const uint16_t head[4] = {1, 12, 0, uint16_t(kRoomLength)};
    std::memcpy(m.b, head, sizeof head);
    for (int k = 0; up && k < kRoomMessages && gRoom->failure.empty(); k++)
        if (ZPErr e = MGPSendLength(client, 10, &m, kRoomLength + 8, false)) RoomFail("client send " + std::to_string(e));
    while (!gRoom->done && gRoom->failure.empty()) {
        MGPPoll(client);
        MGPWaitInput(client, 100000);
    }
    MGPDispose(client);
}

// A sender whose window is full while the peer reads nothing sleeps until its socket has room;
// it does not go round trying the send again and again.
TEST(MGPTransport, ASendWaitingForRoomSleepsUntilTheSocketTakesMore) {
    RoomRun run;
    gRoom = &run;
    RunKernel([] {
        ZPTaskCreate(65536 * 2, SlowReader, nullptr);
        ZPTaskCreate(65536 * 2, FastSender, nullptr);
    });
    gRoom = nullptr;
    EXPECT_EQ("", run.failure);
    EXPECT_TRUE(run.up);
    EXPECT_EQ(kRoomMessages, run.received);
    // At most one pass per 20 ms limit of the wait, and a few for events; a loop that only
    // yields goes round many thousands of times in the same time.
    EXPECT_GT(run.passesWhileHeld, 0);
    EXPECT_LT(run.passesWhileHeld, 100);
}

// ---- the transport ----------------------------------------------------------------------------

int NoDelay(int fd) {
    int v = 0;
    socklen_t l = sizeof v;
    return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &l) == 0 ? v : -1;
}

// Requests and replies are small and must not wait for the peer's acknowledgement of the one
// before: the connecting and the accepted end both send without delay.
TEST(MGPTransport, BothEndsOfASessionSendWithoutDelay) {
    MGPHandle listener = nullptr, client = nullptr, server = nullptr;
    ASSERT_EQ(0, MGPOpen(&listener, kMGPConnTCP, "TCPLISTEN=1\nTCPLOCPORT=0\nBINDADDR=127.0.0.1\n", nullptr, nullptr,
                         nullptr, nullptr, nullptr, 1));
    std::string p = "SERVER=127.0.0.1\nTCPREMPORT=" + std::to_string(MGPListenPort(listener)) + "\n";
    ASSERT_EQ(0, MGPOpen(&client, kMGPConnTCP, p.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 0));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!server && std::chrono::steady_clock::now() < until) {
        MGPPoll(client);
        MGPPoll(listener);
        ASSERT_EQ(0, MGPAccept(&server, listener, kMGPConnTCP, "", nullptr, 0));
        if (!server) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_NE(server, nullptr);
    for (MGPHandle h : {client, server}) {
        int fd = -1;
        ASSERT_EQ(1, MGPGetDescriptors(h, &fd, 1));
        EXPECT_EQ(1, NoDelay(fd)) << (h == client ? "connecting end" : "accepted end");
    }
    MGPDispose(server);
    MGPDispose(client);
    MGPDispose(listener);
}

// The look of a read that follows a look which found bytes (a connection's event poll, then its
// read) takes that count instead of asking the kernel again; any read ends that, and the next
// look asks afresh, so that no count outlives the bytes it counted.
TEST(MGPTransport, ALookRightAfterOneThatFoundBytesTakesItsCount) {
    int ours = -1, peer = -1;
    ASSERT_TRUE(LoopbackPair(&ours, &peer));
    CSerTCP t;
    ASSERT_EQ(t.Adopt(ours), 0);
    // The bytes waiting as a look reports them; -1 when the look finds the line closed.
    auto look = [&] {
        uint32_t flags = kSerBytesIn;
        int32_t n = -1;
        if (t.GetStatus(&flags, &n) != 0 || !(flags & kSerOpen)) return -1;
        return (flags & kSerBytesIn) ? n : 0;
    };
    auto waiting = [&] {
        int n = -1;
        return ioctl(ours, FIONREAD, &n) == 0 ? n : -1;
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    ASSERT_EQ(send(peer, "abc", 3, 0), 3);
    int first = 0;
    while ((first = look()) != 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_EQ(first, 3);
    ASSERT_EQ(send(peer, "defg", 4, 0), 4);
    while (waiting() != 7 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_EQ(waiting(), 7);
    EXPECT_EQ(look(), 3);  // the count of the look before
    EXPECT_EQ(look(), 7);  // taken once: this one asked the kernel
    std::string got;
    char buf[16];
    int32_t n = 2;
    ASSERT_EQ(t.ReadTCP(buf, &n, 0), 0);
    got.append(buf, size_t(n));
    EXPECT_EQ(look(), 7 - int(got.size()));  // the read ended the count of the look before it
    n = sizeof buf;
    ASSERT_EQ(t.ReadTCP(buf, &n, 0), 0);
    got.append(buf, size_t(n));
    EXPECT_EQ(got, "abcdefg");
    EXPECT_EQ(look(), 0);
    // The end of the input shows at the next look after a read, however many bytes were seen.
    ASSERT_EQ(send(peer, "h", 1, 0), 1);
    while (look() != 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    close(peer);
    n = sizeof buf;
    ASSERT_EQ(t.ReadTCP(buf, &n, 0), 0);
    EXPECT_EQ(std::string(buf, size_t(n)), "h");
    int last = 0;
    while ((last = look()) != -1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    EXPECT_EQ(last, -1);
}

// A writer's look (is the line open? no bytes asked) right after a look that found the line open
// takes that finding instead of asking the kernel again: a response's send follows its stream's
// look. Taken once: the look after it asks afresh and finds the peer gone; a read in between
// drops it too.
TEST(MGPTransport, AWritersLookRightAfterALookThatFoundTheLineOpenTakesIt) {
    auto openLook = [](CSerTCP& t, uint32_t asked) {
        uint32_t flags = asked;
        int32_t n = 0;
        return t.GetStatus(&flags, &n) == 0 && (flags & kSerOpen) != 0;
    };
    // Waits until the peer's end of the line has reached ours.
    auto ended = [](int fd) {
        pollfd q{fd, POLLIN | POLLRDHUP, 0};
        return poll(&q, 1, 20000) == 1 && (q.revents & (POLLRDHUP | POLLHUP)) != 0;
    };
    {
        int ours = -1, peer = -1;
        ASSERT_TRUE(LoopbackPair(&ours, &peer));
        CSerTCP t;
        ASSERT_EQ(t.Adopt(ours), 0);
        ASSERT_TRUE(openLook(t, kSerBytesIn));  // the stream's look: open, nothing to read
        close(peer);
        ASSERT_TRUE(ended(ours));
        EXPECT_TRUE(openLook(t, 0));   // the look before's finding
        EXPECT_FALSE(openLook(t, 0));  // taken once: this one asked the kernel
    }
    {
        int ours = -1, peer = -1;
        ASSERT_TRUE(LoopbackPair(&ours, &peer));
        CSerTCP t;
        ASSERT_EQ(t.Adopt(ours), 0);
        ASSERT_EQ(send(peer, "x", 1, 0), 1);
        close(peer);
        ASSERT_TRUE(ended(ours));
        ASSERT_TRUE(openLook(t, kSerBytesIn));  // the byte is still to be read
        char buf[8];
        int32_t n = sizeof buf;
        ASSERT_EQ(t.ReadTCP(buf, &n, 0), 0);
        ASSERT_EQ(std::string(buf, size_t(n)), "x");
        EXPECT_FALSE(openLook(t, 0));
    }
}

// On a task, a look after a read that emptied the socket answers from the input mark (nothing
// new until an input event raises it), and with a read-ahead the look that finds bytes takes them
// in the same call: no byte that comes later is missed, whether the task sleeps on the socket or
// only yields, and the peer's end shows as the line closed.
TEST(MGPTransport, LooksOnATaskFollowTheInputMarkAndTakeBytesWithTheReadAhead) {
    for (int32_t ahead : {0, 64}) {
        SCOPED_TRACE(ahead);
        static int ours, peer;
        static int32_t room;
        ours = peer = -1;
        room = ahead;
        ASSERT_TRUE(LoopbackPair(&ours, &peer));
        static std::vector<std::string> failures;
        failures.clear();
        std::function<void()> body = [] {
            CSerTCP t;
            auto fail = [](const std::string& what) { failures.push_back(what); };
            if (t.Adopt(ours) != 0) return fail("adopt");
            t.SetReadAhead(room);
            // The bytes waiting as a look reports them; -1 when it finds the line closed.
            auto look = [&] {
                uint32_t flags = kSerBytesIn;
                int32_t n = -1;
                if (t.GetStatus(&flags, &n) != 0 || !(flags & kSerOpen)) return -1;
                return (flags & kSerBytesIn) ? n : 0;
            };
            auto waiting = [] {
                int n = -1;
                return ioctl(ours, FIONREAD, &n) == 0 ? n : -1;
            };
            auto read = [&] {
                char buf[32];
                int32_t n = sizeof buf;
                return t.ReadTCP(buf, &n, 0) == 0 ? std::string(buf, size_t(n)) : std::string("(failed)");
            };
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            ZPSocket s = ours;
            for (int i = 0; i < 3; i++) {
                const std::string request = "GET " + std::to_string(i);
                if (send(peer, request.data(), request.size(), 0) != ssize_t(request.size())) return fail("send");
                // Sleeping on the socket (the first two) or only yielding: the input's event raises
                // the mark either way.
                int n = 0;
                while ((n = look()) == 0 && std::chrono::steady_clock::now() < until) {
                    if (i < 2) gSocketMonitor.Wait(&s, 1, 100000, CSocketMonitor::kInputEvents);
                    else ZPTaskYield();
                }
                if (n != int(request.size())) return fail("look " + std::to_string(i) + ": " + std::to_string(n));
                // With a read-ahead the look took the bytes from the socket.
                if (room && waiting() != 0) return fail("bytes left on the socket by the look");
                if (read() != request) return fail("read " + std::to_string(i));
                if (look() != 0) return fail("a look after the read found bytes");
            }
            // The peer's end: the line closes.
            shutdown(peer, SHUT_WR);
            int n = 0;
            while ((n = look()) == 0 && std::chrono::steady_clock::now() < until)
                gSocketMonitor.Wait(&s, 1, 100000, CSocketMonitor::kInputEvents);
            if (n != -1) return fail("the end of input looked like " + std::to_string(n));
        };
        RunKernel([&] { Spawn(&body); });
        EXPECT_EQ(failures, std::vector<std::string>{});
        close(peer);
    }
}

// A read that gets fewer bytes than it asked for empties the socket: the looks after it make no
// call until the next input raises the mark (a look at once after the peer's next bytes still
// finds none; the kernel's next event round brings them). Unless the peer's end was reported
// with the last bytes: the end then waits behind them with its event spent, and the looks ask
// the socket again, so that the end is seen.
TEST(MGPTransport, AShortReadEmptiesTheSocketForTheLooksUntilThePeersEndCame) {
    for (int32_t ahead : {0, 64}) {
        SCOPED_TRACE(ahead);
        static int ours, peer;
        static int32_t room;
        ours = peer = -1;
        room = ahead;
        ASSERT_TRUE(LoopbackPair(&ours, &peer));
        static std::vector<std::string> failures;
        failures.clear();
        std::function<void()> body = [] {
            CSerTCP t;
            auto fail = [](const std::string& what) { failures.push_back(what); };
            if (t.Adopt(ours) != 0) return fail("adopt");
            t.SetReadAhead(room);
            auto look = [&] {
                uint32_t flags = kSerBytesIn;
                int32_t n = -1;
                if (t.GetStatus(&flags, &n) != 0 || !(flags & kSerOpen)) return -1;
                return (flags & kSerBytesIn) ? n : 0;
            };
            auto read = [&] {
                char buf[32];
                int32_t n = sizeof buf;
                return t.ReadTCP(buf, &n, 0) == 0 ? std::string(buf, size_t(n)) : std::string("(failed)");
            };
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // The look that finds something, yielding to the kernel's rounds in between.
            auto lookUntilSomething = [&] {
                int n = 0;
                while ((n = look()) == 0 && std::chrono::steady_clock::now() < until) ZPTaskYield();
                return n;
            };
            // The set reports the new socket (its room to write) at its next round.
            ZPSocket s = ours;
            gSocketMonitor.Wait(&s, 1, 1000000);
            if (send(peer, "abc", 3, 0) != 3) return fail("send");
            if (lookUntilSomething() != 3) return fail("first look");
            if (read() != "abc") return fail("first read");
            if (send(peer, "def", 3, 0) != 3) return fail("send");
            if (look() != 0) return fail("a look right after a short read asked the socket");
            if (lookUntilSomething() != 3) return fail("the next input did not reach the looks");
            if (read() != "def") return fail("second read");
            // Bytes with the peer's end behind them, both come before the round that reports them.
            if (send(peer, "xyz", 3, 0) != 3) return fail("send");
            shutdown(peer, SHUT_WR);
            if (lookUntilSomething() != 3) return fail("the last bytes");
            if (read() != "xyz") return fail("last read");
            if (lookUntilSomething() != -1) return fail("the end of input behind the last bytes was not seen");
        };
        RunKernel([&] { Spawn(&body); });
        EXPECT_EQ(failures, std::vector<std::string>{});
        close(peer);
    }
}

// A task that reads a link's socket for its own ends (a send looking for the peer's
// acknowledgements) takes input that another task sleeps on: bytes it leaves in the read-ahead, or
// bytes it takes whole for a frame it does not handle. Read before the kernel's epoll set is next
// looked at, the socket is empty by then and the set reports only its room: the read itself wakes
// the sleeper, which would sleep out its wait otherwise.
TEST(MGPTransport, InputAnotherTaskReadsWakesTheTaskWaitingForIt) {
    struct ReadCase {
        const char* what;
        int32_t readAhead;
        int32_t asked;  // of the 10 bytes the peer sends
        bool held;      // bytes stay in the read-ahead
    };
    for (const ReadCase& c : {ReadCase{"a part, the rest in the read-ahead", 64, 4, true},
                              ReadCase{"every byte", 0, 32, false}}) {
        SCOPED_TRACE(c.what);
        static const ReadCase* cur;
        static int ours, peer;
        static CSerTCP* transport;
        static int64_t waited;
        static std::vector<std::string> failures;
        cur = &c;
        ours = peer = -1;
        waited = -1;
        failures.clear();
        ASSERT_TRUE(LoopbackPair(&ours, &peer));
        CSerTCP t;
        ASSERT_EQ(t.Adopt(ours), 0);
        t.SetReadAhead(c.readAhead);
        transport = &t;
        // The link's task: nothing held, it sleeps on the socket for input.
        std::function<void()> sleeper = [] {
            if (transport->InputHeld()) failures.push_back("input held before any came");
            const int64_t t0 = NowMicros();
            ZPSocket s = ours;
            gSocketMonitor.Wait(&s, 1, kLongWait, CSocketMonitor::kInputEvents);
            waited = NowMicros() - t0;
        };
        // The other task: the peer's bytes come and it reads them at once, with no pass of the
        // scheduler (which looks at the epoll set) in between.
        std::function<void()> reader = [] {
            for (int i = 0; i < 100000 && gSocketMonitor.Waiters(ours) == 0; i++) ZPTaskYield();
            if (gSocketMonitor.Waiters(ours) != 1) return failures.push_back("the sleeper is not waiting");
            if (send(peer, "0123456789", 10, 0) != 10) return failures.push_back("send");
            pollfd p{ours, POLLIN, 0};
            if (poll(&p, 1, 20000) != 1) return failures.push_back("the bytes did not reach the socket");
            char buf[32];
            int32_t n = cur->asked;
            if (transport->ReadTCP(buf, &n, 0) != 0 || n != std::min(cur->asked, 10))
                return failures.push_back("read " + std::to_string(n));
            if (transport->InputHeld() != cur->held) failures.push_back("held after the read");
            int left = -1;
            if (ioctl(ours, FIONREAD, &left) != 0 || left != 0) failures.push_back("bytes left on the socket");
        };
        RunKernel([&] {
            Spawn(&sleeper);
            Spawn(&reader);
        });
        EXPECT_EQ(failures, std::vector<std::string>{});
        ASSERT_GE(waited, 0);
        EXPECT_LT(waited, int64_t(kLongWait) / 2);
        EXPECT_EQ(gSocketMonitor.Waiters(ours), 0);
        close(peer);
    }
}

// Reads smaller than the read-ahead take what the socket holds in one call; the bytes held are
// input like the socket's own: they are counted, and the end of input seen behind them does not
// end the line before they are read.
TEST(MGPTransport, ReadAheadHandsOutEveryByteBeforeTheEndOfInput) {
    int ours = -1, peer = -1;
    ASSERT_TRUE(LoopbackPair(&ours, &peer));
    CSerTCP t;
    ASSERT_EQ(t.Adopt(ours), 0);
    t.SetReadAhead(64);
    std::string sent;
    for (int i = 0; i < 200; i++) sent += char('A' + i % 26);
    ASSERT_EQ(send(peer, sent.data(), sent.size(), 0), ssize_t(sent.size()));
    ASSERT_EQ(shutdown(peer, SHUT_WR), 0);
    std::string got;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool sawHeld = false;
    while (got.size() < sent.size() && std::chrono::steady_clock::now() < until) {
        char buf[7];
        int32_t n = sizeof buf;
        ASSERT_EQ(t.ReadTCP(buf, &n, 0), 0);
        got.append(buf, size_t(n));
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        if (got.size() < sent.size()) {
            // Bytes are still to come: the line is not over, whatever the socket says.
            EXPECT_EQ(t.Status(tsError), 0) << got.size();
            if (t.InputHeld()) {
                sawHeld = true;
                int32_t avail = 0;
                EXPECT_EQ(t.BytesAvailable(&avail), 0);
                EXPECT_GT(avail, 0);
            }
        }
    }
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(sawHeld);
    // Now the end of input shows.
    until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (t.Status(tsError) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    EXPECT_EQ(t.Status(tsError), kMGPErrConnection);
    EXPECT_TRUE(t.InputEnded());
    EXPECT_FALSE(t.InputHeld());
    close(peer);
}

// A read-ahead that a bulk stream keeps filling grows while it is in use (up to its cap): the
// stream still arrives whole and in order through every size, whatever the reads' sizes.
TEST(MGPTransport, GrowingReadAheadKeepsABulkStreamWhole) {
    for (int32_t piece : {1000, 7, 40000}) {
        SCOPED_TRACE(piece);
        int ours = -1, peer = -1;
        ASSERT_TRUE(LoopbackPair(&ours, &peer));
        CSerTCP t;
        ASSERT_EQ(t.Adopt(ours), 0);
        t.SetReadAhead(16384);
        std::string sent(300 * 1024 + 13, '\0');
        for (size_t i = 0; i < sent.size(); i++) sent[i] = char((i * 7 + i / 251) % 256);
        std::thread writer([&] {
            for (size_t at = 0; at < sent.size();) {
                ssize_t n = send(peer, sent.data() + at, std::min<size_t>(sent.size() - at, 50000), MSG_NOSIGNAL);
                if (n <= 0) break;
                at += size_t(n);
            }
            shutdown(peer, SHUT_WR);
        });
        std::string got;
        std::vector<char> buf(static_cast<size_t>(piece), 0);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (got.size() < sent.size() && std::chrono::steady_clock::now() < until) {
            int32_t n = piece;
            ASSERT_EQ(t.ReadTCP(buf.data(), &n, 0), 0);
            got.append(buf.data(), size_t(n));
            if (n == 0) {
                if (t.InputEnded()) break;
                pollfd p{ours, POLLIN, 0};
                poll(&p, 1, 100);  // the next bytes from the writer
            }
        }
        writer.join();
        EXPECT_EQ(got.size(), sent.size());
        EXPECT_TRUE(got == sent);
        close(peer);
    }
}

}  // namespace
