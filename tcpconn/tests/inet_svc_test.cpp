// The dispatcher with the echo service on loopback: sessions, the handler limit, handler count
// changes, stopping, threaded sends and the listener task's idle sleep.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "echo_service.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/inet_svc_overflow.h"
#include "tcpconn/conn_guard.h"
#include "tcpconn/tcp_conn.h"
#include "src/thread_work_internal.h"
#include "tcpconn/thread_work.h"
#include "tcpconn_testkit.h"

namespace {


std::vector<std::string>* gLines = nullptr;

class InetSvcTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TCPConnInit(nullptr);
        gLines = &lines;
        InetSvcSetLogSink([](int, const char* line) { gLines->push_back(line); });
        echo::Timeout() = 30;
        echo::Destroyed() = 0;
        TCPResetSendStats();
    }
    void TearDown() override {
        InetSvcSetLogSink(nullptr);
        gLines = nullptr;
        TCPSetSendIdleLimit(0);
        echo::Timeout() = 30;
        TCPConnEnd();
    }
    int Count(const std::string& text) const {
        int n = 0;
        for (const std::string& l : lines)
            if (l == text) n++;
        return n;
    }
    std::vector<std::string> lines;
};

// Stops the dispatcher from a task, yielding until it has fully stopped.
void Stop() {
    ASSERT_TRUE(tk::WaitFor([] { return StopInetSvc(); }, 20000));
}

// Non-blocking reads from the kernel thread: yields until `want` is in the text read so far.
bool Expect(int s, std::string& got, const std::string& want, int limitMs = 10000) {
    return tk::WaitFor(
        [&] {
            char buf[65536];
            ssize_t n;
            while ((n = recv(s, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, size_t(n));
            return got.find(want) != std::string::npos;
        },
        limitMs);
}

bool PeerClosed(int s, int limitMs = 10000) {
    return tk::WaitFor(
        [&] {
            char buf[4096];
            ssize_t n = recv(s, buf, sizeof buf, MSG_DONTWAIT);
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        },
        limitMs);
}

TEST_F(InetSvcTest, EchoesLinesInEveryModeOnBothFamilies) {
    tk::RunInKernel([&] {
        ASSERT_EQ(InitInetSvc(4, 0), 0);
        ASSERT_EQ(AddListener(echo::Factory, "127.0.0.1", 0, echo::kTag, 0), 0);
        ASSERT_EQ(AddListener(echo::Factory, "::1", 0, echo::kTag, 0), 0);
        for (const char* host : {"127.0.0.1", "::1"}) {
            SCOPED_TRACE(host);
            int s = tk::ConnectTo(host, InetSvcListenerPort(echo::kTag, host));
            ASSERT_GE(s, 0);
            std::string got;
            ASSERT_TRUE(Expect(s, got, "+OK echo ready\r\n"));
            // Mode 1: CR LF, LF and LF CR end lines; the empty line between two CR LF counts.
            tk::SendAll(s, "one\r\ntwo\n\r\nthree\r\n");
            ASSERT_TRUE(Expect(s, got, "=three\r\n"));
            EXPECT_NE(got.find("=one\r\n=two\r\n=\r\n=three\r\n"), std::string::npos) << got;
            // Mode -1: only CR LF ends a line; a lone LF stays in the text.
            got.clear();
            tk::SendAll(s, "MODE -1\r\na\nb\r\n");
            ASSERT_TRUE(Expect(s, got, "=a\nb\r\n")) << got;
            // Mode 0: a run of CR LF NUL ends the line before the NUL.
            got.clear();
            tk::SendAll(s, "MODE 0\r\nx\r\n");
            ASSERT_TRUE(Expect(s, got, "=x\r\n")) << got;
            got.clear();
            tk::SendAll(s, "QUIT\r\n");
            EXPECT_TRUE(Expect(s, got, "+OK bye\r\n"));
            EXPECT_TRUE(PeerClosed(s));
            close(s);
        }
        Stop();
    });
    EXPECT_GE(Count("--Queued connection"), 2);
    EXPECT_GE(Count("Done processing connection"), 2);
}

// Memory running out in one session's task ends that session alone: it is closed and its
// object deleted, the log says why, and the sessions beside it and after it are served.
TEST_F(InetSvcTest, MemoryRunningOutEndsOneSessionAndTheOthersAreServed) {
    tk::RunInKernel([&] {
        ASSERT_EQ(InitInetSvc(4, 0), 0);
        ASSERT_EQ(AddListener(echo::Factory, "127.0.0.1", 0, echo::kTag, 0), 0);
        const uint16_t port = InetSvcListenerPort(echo::kTag, "127.0.0.1");
        int a = tk::ConnectTo("127.0.0.1", port), b = tk::ConnectTo("127.0.0.1", port);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        std::string gotA, gotB;
        ASSERT_TRUE(Expect(a, gotA, "+OK echo ready\r\n"));
        ASSERT_TRUE(Expect(b, gotB, "+OK echo ready\r\n"));
        const int destroyed = echo::Destroyed();
        tk::SendAll(a, "HOG\r\n");
        EXPECT_TRUE(PeerClosed(a));
        EXPECT_EQ(gotA.find("+OK fed"), std::string::npos);
        EXPECT_TRUE(tk::WaitFor([&] { return echo::Destroyed() == destroyed + 1; }, 10000));
        EXPECT_EQ(echo::Running(), 1);  // b's alone
        close(a);
        // The session beside it goes on, and new ones are served by the same handlers.
        tk::SendAll(b, "still here\r\n");
        EXPECT_TRUE(Expect(b, gotB, "=still here\r\n")) << gotB;
        for (int i = 0; i < 4; ++i) {
            int c = tk::ConnectTo("127.0.0.1", port);
            ASSERT_GE(c, 0);
            std::string got;
            EXPECT_TRUE(Expect(c, got, "+OK echo ready\r\n"));
            tk::SendAll(c, "QUIT\r\n");
            EXPECT_TRUE(Expect(c, got, "+OK bye\r\n"));
            close(c);
        }
        tk::SendAll(b, "QUIT\r\n");
        EXPECT_TRUE(Expect(b, gotB, "+OK bye\r\n"));
        close(b);
        Stop();
    });
    int said = 0;
    for (const std::string& l : lines)
        said += l.find("Out of memory in a session of service 'ECHO' from 127.0.0.1: the session ends") !=
                std::string::npos;
    EXPECT_EQ(said, 1);
}

// What the overflow procedure of the test below was handed.
CTCPConn* gOverflowConn = nullptr;
const tInetListener* gOverflowListener = nullptr;
int gOverflowCalls = 0;

TEST_F(InetSvcTest, OverflowProcedureHoldsThePeerUntilAHandlerIsFree) {
    gOverflowConn = nullptr;
    gOverflowListener = nullptr;
    gOverflowCalls = 0;
    tk::RunInKernel([&] {
        ASSERT_EQ(InitInetSvc(2, 0), 0);
        SetInetSvcOverflow(echo::kTag, [](CTCPConn* c, const tInetListener* l) {
            gOverflowConn = c;
            gOverflowListener = l;
            gOverflowCalls++;
        });
        ASSERT_EQ(AddListener(echo::Factory, "127.0.0.1", 0, echo::kTag, 0), 0);
        uint16_t port = InetSvcListenerPort(echo::kTag, "127.0.0.1");
        std::vector<int> peers;
        for (int i = 0; i < 2; i++) {
            int s = tk::ConnectTo("127.0.0.1", port);
            ASSERT_GE(s, 0);
            std::string got;
            ASSERT_TRUE(Expect(s, got, "+OK echo ready")) << i;
            peers.push_back(s);
        }
        int extra = tk::ConnectTo("127.0.0.1", port);
        ASSERT_GE(extra, 0);
        ASSERT_TRUE(tk::WaitFor([] { return gOverflowCalls == 1; }));
        ASSERT_NE(gOverflowConn, nullptr);
        // Both handlers are still running their sessions: the held peer cannot be queued yet.
        EXPECT_FALSE(InetSvcOfferHeld(gOverflowListener, gOverflowConn));
        close(peers[0]);
        peers.erase(peers.begin());
        ASSERT_TRUE(tk::WaitFor([] { return InetSvcOfferHeld(gOverflowListener, gOverflowConn); }));
        // The held peer is served by the freed handler, not closed.
        std::string got;
        EXPECT_TRUE(Expect(extra, got, "+OK echo ready")) << got;
        tk::SendAll(extra, "held\r\n");
        EXPECT_TRUE(Expect(extra, got, "=held\r\n")) << got;
        // Unregistered, the listener closes a peer beyond the handlers again.
        SetInetSvcOverflow(echo::kTag, nullptr);
        int refused = tk::ConnectTo("127.0.0.1", port);
        ASSERT_GE(refused, 0);
        EXPECT_TRUE(PeerClosed(refused));
        EXPECT_EQ(gOverflowCalls, 1);
        close(refused);
        close(extra);
        for (int s : peers) close(s);
        Stop();
    });
    SetInetSvcOverflow(echo::kTag, nullptr);
    // The held peer is logged as handed over; only the one after unregistering as aborted.
    EXPECT_EQ(Count("--No free handlers; connection handed to the service's overflow"), 1);
    EXPECT_EQ(Count("--No free handlers; aborted connection"), 1);
}

// A reload removes a listener while sessions it took are still running: the sessions keep their
// service tag, and the port closes.
TEST_F(InetSvcTest, SessionsOutliveTheListenerThatTookThem) {
    static std::atomic<bool> go;
    static std::atomic<int> running;
    static std::atomic<uint32_t> seen;
    go = false;
    running = 0;
    seen = 0;
    struct Held : CInetSvc {
        void Run(ZPTaskID) override {
            running++;
            (void)tk::WaitFor([] { return go.load(); }, 20000);
            seen = GetSessionServiceTag();
            running--;
        }
    };
    tk::RunInKernel([&] {
        ASSERT_EQ(InitInetSvc(4, 0), 0);
        ASSERT_EQ(AddListener([]() -> CInetSvc* { return new Held; }, "127.0.0.1", 0, echo::kTag, 0), 0);
        uint16_t port = InetSvcListenerPort(echo::kTag, "127.0.0.1");
        ASSERT_NE(port, 0);
        int peer = tk::ConnectTo("127.0.0.1", port);
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(tk::WaitFor([] { return running.load() == 1; }));
        // Added on port 0 (the kernel chose), so removed by that number.
        ASSERT_EQ(RemoveListener("127.0.0.1", 0), 0);
        EXPECT_LT(tk::ConnectTo("127.0.0.1", port), 0);
        go = true;
        ASSERT_TRUE(tk::WaitFor([] { return running.load() == 0; }));
        EXPECT_EQ(seen.load(), echo::kTag);
        close(peer);
        Stop();
    });
}

// A session the factory cannot make is closed, with room to spare: the overflow procedure is
// for peers refused for want of room only.
TEST_F(InetSvcTest, PeerWhoseSessionCannotBeMadeIsClosedNotHandedToTheOverflow) {
    gOverflowCalls = 0;
    tk::RunInKernel([&] {
        ASSERT_EQ(InitInetSvc(2, 0), 0);
        SetInetSvcOverflow(echo::kTag, [](CTCPConn* c, const tInetListener*) {
            gOverflowCalls++;
            c->Close(true, 0);
            delete c;
        });
        ASSERT_EQ(AddListener([]() -> CInetSvc* { return nullptr; }, "127.0.0.1", 0, echo::kTag, 0), 0);
        uint16_t port = InetSvcListenerPort(echo::kTag, "127.0.0.1");
        int s = tk::ConnectTo("127.0.0.1", port);
        ASSERT_GE(s, 0);
        EXPECT_TRUE(PeerClosed(s));
        close(s);
        SetInetSvcOverflow(echo::kTag, nullptr);
        Stop();
    });
    SetInetSvcOverflow(echo::kTag, nullptr);
    EXPECT_EQ(gOverflowCalls, 0);
    EXPECT_EQ(Count("--pNewHandlerProc is NULL; aborted connection"), 1);
    EXPECT_EQ(Count("--No free handlers; connection handed to the service's overflow"), 0);
}

TEST_F(InetSvcTest, PeerBeyondTheHandlerCountIsRefused) {
    tk::RunInKernel([&] {
        ASSERT_EQ(InitInetSvc(20, 0), 0);
        ASSERT_EQ(AddListener(echo::Factory, "127.0.0.1", 0, echo::kTag, 0), 0);
        uint16_t port = InetSvcListenerPort(echo::kTag, "127.0.0.1");
        std::vector<int> peers;
        for (int i = 0; i < 20; i++) {
            int s = tk::ConnectTo("127.0.0.1", port);
            ASSERT_GE(s, 0);
            std::string got;
            ASSERT_TRUE(Expect(s, got, "+OK echo ready")) << i;
            peers.push_back(s);
        }
        EXPECT_EQ(echo::Running().load(), 20);
        int extra = tk::ConnectTo("127.0.0.1", port);
        ASSERT_GE(extra, 0);
        EXPECT_TRUE(PeerClosed(extra));
        EXPECT_EQ(Count("--No free handlers; aborted connection"), 1);
        close(extra);
        // Everyone else is still served.
        std::string got;
        tk::SendAll(peers[7], "still here\r\n");
        EXPECT_TRUE(Expect(peers[7], got, "=still here\r\n"));
        // One leaves; a new peer gets its place.
        close(peers[0]);
        peers.erase(peers.begin());
        ASSERT_TRUE(tk::WaitFor([] { return echo::Running().load() == 19; }));
        int next = tk::ConnectTo("127.0.0.1", port);
        got.clear();
        EXPECT_TRUE(Expect(next, got, "+OK echo ready"));
        peers.push_back(next);
        for (int s : peers) close(s);
        Stop();
    });
    EXPECT_EQ(echo::Running().load(), 0);
}

TEST_F(InetSvcTest, LoweringTheHandlerCountEndsExactlyThatManyIdleHandlers) {
    tk::RunInKernel([&] {
        ASSERT_EQ(InitInetSvc(20, 0), 0);
        InetSvcStats st;
        ASSERT_TRUE(tk::WaitFor([&] {
            InetSvcGetStats(&st);
            return st.liveHandlers == 20;
        }));
        ASSERT_EQ(InitInetSvc(15, 0), 0);
        ASSERT_TRUE(tk::WaitFor([&] {
            InetSvcGetStats(&st);
            return st.stopPending == 0;
        }));
        EXPECT_EQ(st.liveHandlers, 15);
        EXPECT_EQ(st.handlers, 15);
        // Raised again before the stops have run: the pending stops are taken back and no new
        // task is made.
        ASSERT_EQ(InitInetSvc(10, 0), 0);
        InetSvcGetStats(&st);
        EXPECT_EQ(st.stopPending, 5);
        ASSERT_EQ(InitInetSvc(15, 0), 0);
        InetSvcGetStats(&st);
        EXPECT_EQ(st.stopPending, 0);
        EXPECT_EQ(st.handlers, 15);
        for (int i = 0; i < 50; i++) ZPTaskYield();
        InetSvcGetStats(&st);
        EXPECT_EQ(st.liveHandlers, 15);
        Stop();
        InetSvcGetStats(&st);
        EXPECT_EQ(st.liveHandlers, 0);
    });
}

TEST_F(InetSvcTest, StopEndsWithSessionsStillQueued) {
    static ZPSemaphore* work;
    static int32_t busy;
    static int made;
    tk::RunInKernel([&] {
        work = ZPTaskNewSemaphore(0);
        busy = 0;
        made = 0;
        ASSERT_EQ(InitInetSvc(3, 0), 0);
        // The third session's factory stops the dispatcher: no handler has run yet, so all
        // three stay queued.
        InetSvcFactory stopOnThird = []() -> CInetSvc* {
            if (++made == 3) EXPECT_FALSE(StopInetSvc());
            return echo::Factory();
        };
        ZPTaskID t = StartWorkRequestTask(stopOnThird, &work, &busy, InetTag('R', 'M', 's', 'g'));
        ASSERT_TRUE(bool(t));
        ZPTaskRelSemaphore(work, 3);
        ASSERT_TRUE(tk::WaitFor([] { return !IsServiceRunning(); }));
        InetSvcStats st;
        InetSvcGetStats(&st);
        EXPECT_EQ(st.queued, 3);
        ZPTaskDisposeSemaphore(&work);
        Stop();
        InetSvcGetStats(&st);
        EXPECT_EQ(st.queued, 0);
        EXPECT_EQ(st.busy, 0);
    });
    EXPECT_EQ(made, 3);
    EXPECT_EQ(Count("Work request received for service 'RMsg'"), 3);
    EXPECT_EQ(Count("Done processing connection"), 0);
    EXPECT_EQ(echo::Destroyed().load(), 3);
}

// A reload can still be adding listeners while the dispatcher stops: one added after the
// listener task has closed its list is closed and freed by the stop, not left listening with
// nobody to accept on it (or to free it when the program ends).
TEST_F(InetSvcTest, ListenerAddedWhileTheDispatcherStopsIsClosedByTheStop) {
    static uint16_t port;
    tk::RunInKernel([&] {
        ASSERT_EQ(InitInetSvc(1, 0), 0);
        EXPECT_FALSE(StopInetSvc());
        ASSERT_TRUE(tk::WaitFor([] {
            InetSvcStats st;
            InetSvcGetStats(&st);
            return !st.listenerRunning;
        }));
        ASSERT_EQ(AddListener(echo::Factory, "127.0.0.1", 0, echo::kTag, 0), 0);
        port = InetSvcListenerPort(echo::kTag, "127.0.0.1");
        ASSERT_NE(port, 0);
        Stop();
        InetSvcStats st;
        InetSvcGetStats(&st);
        EXPECT_EQ(st.listeners, 0);
        EXPECT_EQ(InetSvcListenerPort(echo::kTag, "127.0.0.1"), 0);
    });
    ASSERT_NE(port, 0);
    // Nothing listens on the port any more.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(s);
}

TEST_F(InetSvcTest, IdlePeersAreDroppedAtTheStreamTimeout) {
    echo::Timeout() = 1;
    tk::RunInKernel([&] {
        ASSERT_EQ(InitInetSvc(4, 0), 0);
        ASSERT_EQ(AddListener(echo::Factory, "127.0.0.1", 0, echo::kTag, 0), 0);
        uint16_t port = InetSvcListenerPort(echo::kTag, "127.0.0.1");
        int idle = tk::ConnectTo("127.0.0.1", port);
        int half = tk::ConnectTo("127.0.0.1", port);
        std::string a, b;
        ASSERT_TRUE(Expect(idle, a, "+OK echo ready"));
        ASSERT_TRUE(Expect(half, b, "+OK echo ready"));
        tk::SendAll(half, "half a li");  // then silence
        int64_t start = ZPMicroseconds();
        EXPECT_TRUE(PeerClosed(idle, 10000));
        EXPECT_TRUE(PeerClosed(half, 10000));
        EXPECT_GE(ZPMicroseconds() - start, 500000);
        close(idle);
        close(half);
        Stop();
    });
}

TEST_F(InetSvcTest, EndlessLinesAndNulBytesStayBounded) {
    tk::RunInKernel([&] {
        ASSERT_EQ(InitInetSvc(4, 0), 0);
        ASSERT_EQ(AddListener(echo::Factory, "127.0.0.1", 0, echo::kTag, 0), 0);
        uint16_t port = InetSvcListenerPort(echo::kTag, "127.0.0.1");
        int s = tk::ConnectTo("127.0.0.1", port);
        std::string got;
        ASSERT_TRUE(Expect(s, got, "+OK echo ready\r\n"));
        got.clear();
        std::string endless(200000, 'x');
        tk::SendAll(s, endless + "\r\nafter\r\n");
        ASSERT_TRUE(Expect(s, got, "=after\r\n", 20000));
        // Pieces of at most 1023 characters, every byte accounted for.
        size_t pieces = 0, bytes = 0, pos = 0;
        while ((pos = got.find("~", pos)) != std::string::npos) {
            size_t end = got.find("\r\n", pos);
            ASSERT_LE(end - pos - 1, 1023u);
            bytes += end - pos - 1;
            pieces++;
            pos = end;
        }
        size_t last = got.find("=x");
        ASSERT_NE(last, std::string::npos);
        bytes += got.find("\r\n", last) - last - 1;
        EXPECT_EQ(bytes, endless.size());
        EXPECT_GE(pieces, endless.size() / 1023);
        // NUL bytes end lines; the text around them survives.
        got.clear();
        tk::SendAll(s, std::string("a\0b\r\n", 5));
        EXPECT_TRUE(Expect(s, got, "=b\r\n")) << got;
        EXPECT_NE(got.find("=a\r\n"), std::string::npos);
        close(s);
        Stop();
    });
}

TEST_F(InetSvcTest, ThreadWorkIsRefusedWhileTheDispatcherIsStopped) {
    tk::RunInKernel([] {
        tThreadWork item;
        InitThreadWorkItem(&item, [](tThreadWork* w) {
            w->done = true;
            return 0;
        });
        EXPECT_EQ(QueueThreadWork(&item), kThreadWorkNoQueue);
        EXPECT_EQ(QueueThreadWork(nullptr), kThreadWorkBadItem);
        tThreadWork noStep;
        EXPECT_EQ(QueueThreadWork(&noStep), kThreadWorkBadItem);
        ASSERT_EQ(InitInetSvc(1, 0), 0);
        EXPECT_EQ(QueueThreadWork(&item), 0);
        EXPECT_TRUE(item.done.load());
        // Items run in bounded steps until they say they are done.
        struct Counting : tThreadWork {
            int steps = 0;
        } counting;
        InitThreadWorkItem(&counting, [](tThreadWork* w) {
            auto* c = static_cast<Counting*>(w);
            if (++c->steps == 5) c->done = true;
            return 0;
        });
        EXPECT_EQ(QueueThreadWork(&counting), 0);
        EXPECT_EQ(counting.steps, 5);
        Stop();
        EXPECT_EQ(QueueThreadWork(&item), kThreadWorkNoQueue);
    });
}

// The dispatcher's stop ends the send thread: a thread that outlived it served the next start
// with its queue still cancelled, and the first large send after the restart never went out.
TEST_F(InetSvcTest, StopEndsTheSendThreadAndARestartServesThreadWork) {
    tk::RunInKernel([] {
        for (int round = 0; round < 3; round++) {
            ASSERT_EQ(InitInetSvc(1, 0), 0);
            tThreadWork item;
            InitThreadWorkItem(&item, [](tThreadWork* w) {
                w->done = true;
                return 0;
            });
            ASSERT_EQ(QueueThreadWork(&item), 0) << "round " << round;
            EXPECT_TRUE(item.done.load());
            EXPECT_TRUE(SendThreadRunning());
            Stop();
            EXPECT_FALSE(SendThreadRunning()) << "round " << round;
        }
    });
}

// The send thread holds its input queue now and then (taking items, waking from its wait). An
// item that arrives at such a moment is handed over once the queue is free, not at the
// listener task's next pass, which nothing may bring for half a minute.
TEST_F(InetSvcTest, ThreadWorkArrivingWhileTheQueueIsHeldIsHandedOverAtOnce) {
    static std::atomic<bool> itemDone{false};
    itemDone = false;
    tk::RunInKernel([] {
        ASSERT_EQ(InitInetSvc(1, 0), 0);
        tThreadWork warmUp;
        InitThreadWorkItem(&warmUp, [](tThreadWork* w) {
            w->done = true;
            return 0;
        });
        ASSERT_EQ(QueueThreadWork(&warmUp), 0);  // the send thread runs
        // Let the listener task settle into its idle wait.
        for (int i = 0; i < 20; i++) ZPTaskYield();
        const uint32_t refusedBefore = ThreadWorkInput().Refused();
        std::atomic<bool> held{false}, sawRefusal{false};
        std::thread holder([&] {
            auto hold = ThreadWorkInput().Hold();
            held = true;
            // Until the listener task has found the queue taken (bounded: a failure shows below).
            for (int i = 0; i < 20000 && ThreadWorkInput().Refused() == refusedBefore; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sawRefusal = ThreadWorkInput().Refused() != refusedBefore;
        });
        ASSERT_TRUE(tk::WaitFor([&] { return held.load(); }));
        ZPTaskID submitter = ZPTaskCreate(
            0x20000,
            [](ZPTaskID) {
                tThreadWork item;
                InitThreadWorkItem(&item, [](tThreadWork* w) {
                    w->done = true;
                    return 0;
                });
                itemDone = QueueThreadWork(&item) == 0 && item.done.load();
            },
            nullptr);
        ASSERT_TRUE(submitter);
        bool done = tk::WaitFor([] { return itemDone.load(); }, 10000);
        holder.join();
        EXPECT_TRUE(sawRefusal.load());
        EXPECT_TRUE(done) << "the item waited for a later pass of the listener task";
        // Whatever happened, the submitter ends before the dispatcher stops.
        ASSERT_TRUE(tk::WaitFor([] { return itemDone.load(); }, 60000));
        Stop();
    });
}

TEST_F(InetSvcTest, ListenerTaskSleepsWhileNothingHappens) {
    tk::RunInKernel([] {
        ASSERT_EQ(InitInetSvc(2, 0), 0);
        ASSERT_EQ(AddListener(echo::Factory, "127.0.0.1", 0, echo::kTag, 0), 0);
        ASSERT_EQ(AddListener(echo::Factory, "::1", 0, echo::kTag, 0), 0);
        for (int i = 0; i < 20; i++) ZPTaskYield();
        InetSvcStats before, after;
        InetSvcGetStats(&before);
        ZPTaskYieldMillis(1500, false);
        InetSvcGetStats(&after);
        // A pass per millisecond would be 1500; the idle wait ends once a second at most.
        EXPECT_LE(after.listenerPasses - before.listenerPasses, 5u);
        // A new peer still wakes it at once.
        int s = tk::ConnectTo("::1", InetSvcListenerPort(echo::kTag, "::1"));
        std::string got;
        EXPECT_TRUE(Expect(s, got, "+OK echo ready", 500));
        close(s);
        Stop();
    });
}


// A line over the limit is refused whole: the stream drops it up to its end, answers once, and no
// piece of it is ever taken for a line (the echo service's limit is 1023 bytes, line end included).
TEST_F(InetSvcTest, LongLinesAreRefusedWholeAndNeverSplitIntoCommands) {
    struct Case {
        int mode;
        std::string sent;      // after "MODE n" and "REFUSE"
        std::string expected;  // the answers, in order
    } cases[] = {
        // The command smuggled behind a line of exactly the limit without its end.
        {0, std::string(1023, 'A') + "MKD x\r\nafter\r\n", "!too long AAAAAAAA\r\n=after\r\n"},
        {1, std::string(1023, 'A') + "MKD x\r\nafter\r\n", "!too long AAAAAAAA\r\n=after\r\n"},
        {-1, std::string(1023, 'A') + "MKD x\r\nafter\r\n", "!too long AAAAAAAA\r\n=after\r\n"},
        // The longest line that fits, and one byte more.
        {-1, std::string(1021, 'B') + "\r\nnext\r\n", "=" + std::string(1021, 'B') + "\r\n=next\r\n"},
        {-1, std::string(1022, 'C') + "\r\nnext\r\n", "!too long CCCCCCCC\r\n=next\r\n"},
        // In strict mode a bare LF inside the refused line does not end it.
        {-1, std::string(2000, 'D') + "\nEVIL\r\nok\r\n", "!too long DDDDDDDD\r\n=ok\r\n"},
        // A very long line, over many reads, is answered once.
        {1, std::string(200000, 'E') + "\r\nok\r\n", "!too long EEEEEEEE\r\n=ok\r\n"},
        // Two long lines in a row: two answers.
        {1, std::string(1500, 'F') + "\r\n" + std::string(1500, 'G') + "\r\nok\r\n", "!too long FFFFFFFF\r\n!too long GGGGGGGG\r\n=ok\r\n"},
    };
    tk::RunInKernel([&] {
        ASSERT_EQ(InitInetSvc(4, 0), 0);
        ASSERT_EQ(AddListener(echo::Factory, "127.0.0.1", 0, echo::kTag, 0), 0);
        uint16_t port = InetSvcListenerPort(echo::kTag, "127.0.0.1");
        for (const Case& c : cases) {
            SCOPED_TRACE("mode " + std::to_string(c.mode) + ", " + std::to_string(c.sent.size()) + " bytes");
            int s = tk::ConnectTo("127.0.0.1", port);
            ASSERT_GE(s, 0);
            std::string got;
            ASSERT_TRUE(Expect(s, got, "+OK echo ready\r\n"));
            tk::SendAll(s, "MODE " + std::to_string(c.mode) + "\r\nREFUSE\r\n");
            ASSERT_TRUE(Expect(s, got, "+OK refusing\r\n"));
            got.clear();
            tk::SendAll(s, c.sent);
            EXPECT_TRUE(Expect(s, got, c.expected, 20000)) << got.substr(0, 200);
            EXPECT_EQ(got, c.expected);
            EXPECT_EQ(got.find('~'), std::string::npos);
            close(s);
        }
        Stop();
    });
}

// The refused line's end arriving in a later read (the CR of CR LF in one, the LF in the next).
TEST_F(InetSvcTest, RefusedLineEndsInALaterRead) {
    tk::RunInKernel([&] {
        ASSERT_EQ(InitInetSvc(2, 0), 0);
        ASSERT_EQ(AddListener(echo::Factory, "127.0.0.1", 0, echo::kTag, 0), 0);
        int s = tk::ConnectTo("127.0.0.1", InetSvcListenerPort(echo::kTag, "127.0.0.1"));
        std::string got;
        ASSERT_TRUE(Expect(s, got, "+OK echo ready\r\n"));
        tk::SendAll(s, "MODE -1\r\nREFUSE\r\n");
        ASSERT_TRUE(Expect(s, got, "+OK refusing\r\n"));
        got.clear();
        tk::SendAll(s, std::string(3000, 'x') + "\r");
        // Nothing is answered while the line has not ended.
        std::string early;
        EXPECT_FALSE(Expect(s, early, "\n", 300));
        tk::SendAll(s, "\nPING\r\nmore\rstill the same line\r\n");
        ASSERT_TRUE(Expect(s, got, "=more\rstill the same line\r\n")) << got;
        EXPECT_EQ(got, "!too long xxxxxxxx\r\n=PING\r\n=more\rstill the same line\r\n");
        close(s);
        Stop();
    });
}

// Before login: a silent client and one that drips bytes are ended with a word of their own; a
// client that logs in in time stays.
TEST_F(InetSvcTest, LoginLimitEndsSilentAndSlowClients) {
    tk::RunInKernel([&] {
        ASSERT_EQ(InitInetSvc(4, 0), 0);
        ASSERT_EQ(AddListener(echo::Factory, "127.0.0.1", 0, echo::kTag, 0), 0);
        uint16_t port = InetSvcListenerPort(echo::kTag, "127.0.0.1");
        int silent = tk::ConnectTo("127.0.0.1", port);
        int slow = tk::ConnectTo("127.0.0.1", port);
        int good = tk::ConnectTo("127.0.0.1", port);
        std::string a, b, c;
        ASSERT_TRUE(Expect(silent, a, "+OK echo ready\r\n"));
        ASSERT_TRUE(Expect(slow, b, "+OK echo ready\r\n"));
        ASSERT_TRUE(Expect(good, c, "+OK echo ready\r\n"));
        int64_t start = ZPMicroseconds();
        // Two seconds to log in, at least 40 bytes a second: the dripper sends ten.
        tk::SendAll(silent, "LIMIT 2 0\r\n");
        tk::SendAll(slow, "LIMIT 4 40\r\n");
        tk::SendAll(good, "LIMIT 2 40\r\n");
        ASSERT_TRUE(Expect(silent, a, "+OK limit 2 0\r\n"));
        ASSERT_TRUE(Expect(slow, b, "+OK limit 4 40\r\n"));
        ASSERT_TRUE(Expect(good, c, "+OK limit 2 40\r\n"));
        tk::SendAll(good, "LOGIN\r\n");
        ASSERT_TRUE(Expect(good, c, "+OK in\r\n"));
        std::atomic<bool> dripping{true};
        std::thread drip([&] {
            for (int i = 0; i < 100 && dripping; i++) {
                if (send(slow, "x", 1, MSG_NOSIGNAL) != 1) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        EXPECT_TRUE(Expect(silent, a, "-ERR time\r\n"));
        EXPECT_TRUE(PeerClosed(silent));
        int64_t silentEnd = ZPMicroseconds() - start;
        EXPECT_TRUE(Expect(slow, b, "-ERR slow\r\n"));
        EXPECT_TRUE(PeerClosed(slow));
        int64_t slowEnd = ZPMicroseconds() - start;
        dripping = false;
        drip.join();
        EXPECT_GE(silentEnd, 1900000);
        EXPECT_LT(silentEnd, 10000000);
        // The rate is looked at from half the limit on: two seconds in, long before four.
        EXPECT_GE(slowEnd, 1900000);
        EXPECT_LT(slowEnd, 3900000);
        // The one who logged in is still served after the limit.
        ASSERT_TRUE(tk::WaitFor([&] { return ZPMicroseconds() - start > 2500000; }));
        c.clear();
        tk::SendAll(good, "still\r\n");
        EXPECT_TRUE(Expect(good, c, "=still\r\n"));
        close(silent);
        close(slow);
        close(good);
        Stop();
    });
}

// Past the handler count a client gets the service's own refusal before the close, and a log line.
TEST_F(InetSvcTest, PeerBeyondTheHandlerCountGetsTheBusyAnswer) {
    static const char kBusy[] = "-ERR [SYS/TEMP] busy\r\n";
    SetInetSvcBusyAnswer(echo::kTag, kBusy, sizeof kBusy - 1);
    tk::RunInKernel([&] {
        ASSERT_EQ(InitInetSvc(2, 0), 0);
        ASSERT_EQ(AddListener(echo::Factory, "127.0.0.1", 0, echo::kTag, 0), 0);
        uint16_t port = InetSvcListenerPort(echo::kTag, "127.0.0.1");
        std::vector<int> peers;
        for (int i = 0; i < 2; i++) {
            int s = tk::ConnectTo("127.0.0.1", port);
            std::string got;
            ASSERT_TRUE(Expect(s, got, "+OK echo ready")) << i;
            peers.push_back(s);
        }
        for (int i = 0; i < 3; i++) {
            int extra = tk::ConnectTo("127.0.0.1", port);
            ASSERT_GE(extra, 0);
            std::string got;
            EXPECT_TRUE(Expect(extra, got, kBusy)) << i;
            EXPECT_TRUE(PeerClosed(extra)) << i;
            EXPECT_EQ(got, kBusy);
            close(extra);
        }
        int answered = 0;
        for (const std::string& l : lines)
            answered += l == "--No free handlers; connection from 127.0.0.1 answered busy and closed";
        EXPECT_EQ(answered, 3);
        EXPECT_TRUE(tk::WaitFor([] { return InetSvcBusyAnswersPending() == 0; }));
        // The ones inside are still served.
        std::string got;
        tk::SendAll(peers[1], "hello\r\n");
        EXPECT_TRUE(Expect(peers[1], got, "=hello\r\n"));
        for (int s : peers) close(s);
        Stop();
    });
    SetInetSvcBusyAnswer(echo::kTag, nullptr, 0);
}

// A session asleep until its client writes, with its inactivity limit an hour away: a stop wakes
// it, its stream reports the stop once as its time limit (StopFired), and its farewell leaves
// before the close.
class Sleeper : public CInetSvc {
  public:
    static std::vector<std::string>& Seen() {
        static std::vector<std::string> seen;
        return seen;
    }
    void Run(ZPTaskID) override {
        CCmdStrm s;
        if (s.Init(connection, 3600, 0, 1023, 1023) != 0) return;
        s.SndLine("+OK asleep");
        for (;;) {
            int e = s.Event(0);
            if (e == 2) break;
            if (e == 3) {
                Seen().push_back(s.StopFired() ? "stop" : "time");
                s.SetTimeout(5);
                s.SndLine(s.StopFired() ? "-ERR stopping" : "-ERR idle");
                s.Close();
                // The farewell's own limit is not a second stop.
                for (;;) {
                    int f = s.Event(0);
                    if (f == 3) Seen().push_back("again");
                    if (f == 2 || f == 3) break;
                    ZPTaskYieldMillis(1, true);
                }
                break;
            }
            if (e == 1) {
                char line[256];
                size_t n = sizeof line;
                int partial = 0;
                if (s.RcvLine(line, &n, -1, &partial) == 0) s.SndLine("=%.*s", int(n), line);
                continue;
            }
            connection->WaitForEvent(s.QuietMillis(3600000));
        }
        s.Term();
    }
};

TEST_F(InetSvcTest, StopWakesSleepingSessionsAndTheySayGoodbye) {
    Sleeper::Seen().clear();
    tk::RunInKernel([&] {
        ASSERT_EQ(InitInetSvc(4, 0), 0);
        ASSERT_EQ(AddListener([]() -> CInetSvc* { return new (std::nothrow) Sleeper; }, "127.0.0.1", 0, echo::kTag, 0), 0);
        uint16_t port = InetSvcListenerPort(echo::kTag, "127.0.0.1");
        std::vector<int> peers;
        std::vector<std::string> got(3);
        for (int i = 0; i < 3; i++) {
            peers.push_back(tk::ConnectTo("127.0.0.1", port));
            ASSERT_GE(peers.back(), 0);
            ASSERT_TRUE(Expect(peers.back(), got[size_t(i)], "+OK asleep\r\n"));
        }
        tk::SendAll(peers[0], "ping\r\n");
        ASSERT_TRUE(Expect(peers[0], got[0], "=ping\r\n"));
        // Each session now sleeps until its client writes, for up to an hour.
        auto start = std::chrono::steady_clock::now();
        Stop();
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_LT(took.count(), 5000) << "the stop waited for the sessions' own limits";
        for (size_t i = 0; i < peers.size(); i++) {
            EXPECT_TRUE(Expect(peers[i], got[i], "-ERR stopping\r\n")) << got[i];
            EXPECT_TRUE(PeerClosed(peers[i]));
            close(peers[i]);
        }
    });
    EXPECT_EQ(Sleeper::Seen(), (std::vector<std::string>{"stop", "stop", "stop"}));
}

}  // namespace
