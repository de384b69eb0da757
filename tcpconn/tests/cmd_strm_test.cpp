// Line ends, the event ring, and the streams' argument and state checks; the streams' traffic
// over loopback (greetings, lines, partial lines, close) is in inet_svc_test.cpp.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tcpconn/cmd_strm.h"
#include "tcpconn/conn_guard.h"
#include "tcpconn/tcp_conn.h"
#include "tcpconn_testkit.h"

namespace {

TEST(FindLineEnd, TableOfCases) {
    struct Case {
        std::string data;
        size_t max;
        int mode;
        size_t want;
    } cases[] = {
        {"abc\r\nrest", 100, 1, 5},
        {"abc\nrest", 100, 1, 4},
        {"abc\n\rx", 100, 1, 5},            // LF CR and a further byte
        {std::string("abc\r\n\0x", 7), 100, 1, 6},  // CR LF NUL: the third one included in mode 1
        {std::string("abc\r\n\0x", 7), 100, 0, 5},  // and left out in mode 0
        {"\r\nnext", 100, 1, 2},            // an empty line
        {"a\r\n\r\nb", 100, 1, 3},          // the second CR LF is a line of its own
        {"abc", 100, 1, 0},                 // no end yet
        {"abc\r", 100, 1, 0},               // a final CR may start CR LF
        {"abc\r", 100, -1, 0},
        {"abcdef", 4, 1, 4},                // longest line without an end
        {"a\nb\r\nc", 100, -1, 5},          // strict: the inner LF is text
        {"a\rb\r\n", 100, -1, 5},
        {std::string("a\0\0b", 4), 100, 1, 2},  // a second NUL ends the line before it
        {"abc\r\n", 100, 1, 5},
        {"abc\n", 100, -1, 0},              // strict mode waits for CR LF
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data) + " mode " + std::to_string(c.mode));
        EXPECT_EQ(FindLineEnd(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size(), c.max, c.mode), c.want);
    }
}

TEST(EventRing, KeepsOrderAndDropsTheNewestWhenFull) {
    EventRing r;
    EXPECT_EQ(r.Pop(), 0);
    r.Push(1);
    r.Push(2);
    r.Push(3);
    EXPECT_EQ(r.Pop(), 1);
    EXPECT_EQ(r.Pop(), 2);
    EXPECT_EQ(r.Pop(), 3);
    EXPECT_EQ(r.Pop(), 0);
    for (int i = 0; i < EventRing::kSize; i++) r.Push(1);
    r.Push(3);  // replaces the newest
    EXPECT_EQ(r.Count(), EventRing::kSize);
    for (int i = 0; i < EventRing::kSize - 1; i++) ASSERT_EQ(r.Pop(), 1) << i;
    EXPECT_EQ(r.Pop(), 3);
    EXPECT_EQ(r.Count(), 0);
    // Wrapping around the end keeps the order.
    for (int round = 0; round < 3; round++)
        for (int i = 0; i < 300; i++) {
            r.Push(uint8_t(1 + i % 3));
            ASSERT_EQ(r.Pop(), 1 + i % 3);
        }
}

std::vector<std::string>* gLog;
void CaptureLog(int level, const char* format, va_list args) {
    char buf[512];
    vsnprintf(buf, sizeof buf, format, args);
    gLog->push_back(std::to_string(level) + " " + buf);
}

TEST(CmdStrm, InitChecksAndStateWithoutAConnection) {
    std::vector<std::string> log;
    gLog = &log;
    tk::RunInKernel([&] {
        CCmdStrm s(nullptr, nullptr, CaptureLog);
        EXPECT_EQ(s.Init(nullptr, 10), kCmdStrmNoConn);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "1 CCmdStrm: initialisation failed, reason 7151");
        EXPECT_FALSE(s.Initialised());
        // Never initialised: every operation gives its failure value.
        char buf[8];
        size_t n = sizeof buf;
        EXPECT_EQ(s.Rcv(buf, &n), kCmdStrmBadArg);
        EXPECT_EQ(s.RcvLine(buf, &n, 1, nullptr), kCmdStrmBadArg);
        EXPECT_EQ(s.SndLine("x"), kCmdStrmBadArg);
        EXPECT_EQ(s.SendData("x", 1), kCmdStrmBadArg);
        EXPECT_EQ(s.Event(0), 2);
        size_t room = 99;
        EXPECT_EQ(s.Status(&room), 2);
        EXPECT_EQ(room, 0u);
        EXPECT_EQ(s.SetSockOption(kTCPOptNoDelay), kTCPErrClosed);
        EXPECT_FALSE(s.IsSecure());
        EXPECT_STREQ(s.GetCertName(), "");

        CTCPConn conn;  // no driver: the stream still binds to it
        ASSERT_EQ(s.Init(&conn, 0), 0);
        EXPECT_EQ(s.Init(&conn, 0), kCmdStrmAlreadyInit);
        EXPECT_EQ(s.GetSndBufSize(), 32768u);
        EXPECT_EQ(s.GetRcvBufSize(), 32768u);
        std::string tooLong(32767, 'x');
        EXPECT_EQ(s.SndLineNoVA(tooLong.data(), tooLong.size()), kCmdStrmTooLong);
        s.Close();
        s.Close();
        int requested = 0;
        for (const std::string& l : log) requested += l == "4 Close requested";
        EXPECT_EQ(requested, 1);
        s.Term();
        EXPECT_FALSE(s.Initialised());
    });
}

// Closing a stream whose send semaphore nobody holds gives no turn to senders: the 1 µs wait that
// would give it lasts up to a millisecond on the kernel's wheel, after every FTP transfer. A
// stream whose sender still holds the semaphore at the close waits for it and then gives the turn.
int CountingWait(uint32_t hint, void* data) {
    auto* hints = static_cast<std::vector<uint32_t>*>(data);
    hints->push_back(hint);
    return CmdStrmDefaultWait(hint, nullptr);
}

TEST(CmdStrm, CloseGivesNoTurnWhenNoSenderHeldTheSemaphore) {
    tk::RunInKernel([&] {
        std::vector<uint32_t> hints;
        CTCPConn conn;  // no driver: the close completes at once
        CCmdStrm s(CountingWait, &hints);
        ASSERT_EQ(s.Init(&conn, 0), 0);
        s.Close();
        hints.clear();
        s.Term();
        EXPECT_FALSE(s.Initialised());
        EXPECT_EQ(std::count(hints.begin(), hints.end(), 1u), 0);
    });
    tk::RunInKernel([&] {
        ZPSemaphore* free = ZPTaskNewSemaphore(1);
        ASSERT_NE(free, nullptr);
        EXPECT_FALSE(DisposeSendSemaphore(&free));
        EXPECT_EQ(free, nullptr);
        // Held by a sender task that leaves it after a few turns: the close waits for it and
        // reports that a turn is owed.
        ZPSemaphore* held = ZPTaskNewSemaphore(1);
        ASSERT_NE(held, nullptr);
        ASSERT_TRUE(ZPTaskAcqSemaphore(held, 1, true));
        bool left = false;
        struct Ctx {
            ZPSemaphore* sem;
            bool* left;
        } ctx{held, &left};
        ZPTaskID releaser = ZPTaskCreate(
            65536,
            [](ZPTaskID self) {
                Ctx* c = static_cast<Ctx*>(ZPTaskOwnerData(self));
                for (int i = 0; i < 3; i++) ZPTaskYield();
                *c->left = true;
                ZPTaskRelSemaphore(c->sem, 1);
            },
            &ctx);
        ASSERT_TRUE(releaser);
        EXPECT_TRUE(DisposeSendSemaphore(&held));
        EXPECT_TRUE(left);
        EXPECT_EQ(held, nullptr);
    });
}

// A reader with nothing to read may sleep until the inactivity limit is due, and no longer; with
// no limit, without end; while the login limit runs, until the sooner of the two limits, and at
// most what it asks.
TEST(CmdStrm, QuietMillisIsTheTimeToTheNextLimit) {
    tk::RunInKernel([] {
        CTCPConn conn;
        CCmdStrm s;
        ASSERT_EQ(s.Init(&conn, 0), 0);
        EXPECT_EQ(s.QuietMillis(5000), UINT32_MAX);
        s.SetTimeout(1800);
        uint32_t left = s.QuietMillis(5000);
        EXPECT_GT(left, 1790000u);
        EXPECT_LE(left, 1800001u);
        // The login limit is due first.
        s.StartLoginLimit(60, 0);
        left = s.QuietMillis(UINT32_MAX);
        EXPECT_GT(left, 50000u);
        EXPECT_LE(left, 60001u);
        EXPECT_EQ(s.QuietMillis(5000), 5000u);
        // The inactivity limit is due first.
        s.SetTimeout(2);
        left = s.QuietMillis(UINT32_MAX);
        EXPECT_GT(left, 1000u);
        EXPECT_LE(left, 2001u);
        s.EndLoginLimit();
        left = s.QuietMillis(5000);
        EXPECT_GT(left, 1000u);
        EXPECT_LE(left, 2001u);
        s.SetTimeout(0);
        EXPECT_EQ(s.QuietMillis(5000), UINT32_MAX);
        // Without an inactivity limit the login limit alone.
        s.StartLoginLimit(60, 0);
        left = s.QuietMillis(UINT32_MAX);
        EXPECT_GT(left, 50000u);
        EXPECT_LE(left, 60001u);
    });
}

// The connection stream answers the same question for its inactivity and login limits.
TEST(ConnStrm, QuietMillisIsTheTimeToTheNextLimit) {
    tk::RunInKernel([] {
        CTCPConn l;
        ASSERT_EQ(l.CreateListener(0, 0, "127.0.0.1"), 0);
        int peer = tk::ConnectTo("127.0.0.1", l.ListeningPort());
        ASSERT_GE(peer, 0);
        CTCPConn* c = nullptr;
        ASSERT_TRUE(tk::WaitFor([&] { return (c = l.Listen()) != nullptr; }));
        {
            CConnStrm s;
            ASSERT_EQ(s.Init(c, 600), 0);
            uint32_t left = s.QuietMillis(UINT32_MAX);
            EXPECT_GT(left, 590000u);
            EXPECT_LE(left, 600020u);  // the deadline's tick is 1/60 s
            s.StartLoginLimit(60, 1);
            left = s.QuietMillis(UINT32_MAX);
            EXPECT_GT(left, 50000u);
            EXPECT_LE(left, 60001u);
            EXPECT_EQ(s.QuietMillis(3000), 3000u);
            s.EndLoginLimit();
            s.SetTimeout(0);
            EXPECT_EQ(s.QuietMillis(3000), UINT32_MAX);
        }
        close(peer);
        delete c;
    });
}

// When the login clock fires if nothing more comes: at its time limit, or, for a line in
// progress that comes too slowly, once the line is half the limit old and below the least rate
// (whichever of the two is later), if that is sooner.
TEST(LoginClock, MillisToDueIsWhenPassedFires) {
    struct Case {
        const char* what;
        uint32_t seconds, rate;
        size_t lineBytes;  // 0: no line in progress
        bool pending;
        uint32_t low, high;  // the expected milliseconds lie in (low, high]
    } cases[] = {
        {"time limit only", 60, 0, 0, false, 59000, 60001},
        {"no rate: a line in progress does not count", 60, 0, 10, true, 59000, 60001},
        {"fast line: half the limit", 60, 1000, 5, true, 29000, 30001},
        {"the same line, not pending", 60, 1000, 5, false, 59000, 60001},
        // 40 bytes at one a second are too slow only after 40 s, later than half the limit.
        {"slow line: the rate", 60, 1, 40, true, 39000, 40034},
        // 100 bytes would take 100 s: the time limit comes first.
        {"slow line past the limit", 60, 1, 100, true, 59000, 60001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CLoginClock k;
        k.Start(c.seconds, c.rate);
        if (c.lineBytes) k.Count(c.lineBytes, false);
        uint32_t ms = k.MillisToDue(c.pending);
        EXPECT_GT(ms, c.low);
        EXPECT_LE(ms, c.high);
    }
    CLoginClock off;
    EXPECT_EQ(off.MillisToDue(false), UINT32_MAX);
    off.Start(0, 1);
    EXPECT_EQ(off.MillisToDue(true), UINT32_MAX);
    off.Start(60, 1);
    off.Stop();
    EXPECT_EQ(off.MillisToDue(false), UINT32_MAX);
}

// A reader that sleeps the answer finds the clock fired, for the time limit and for a slow line.
TEST(LoginClock, SleepingTheDueTimeFindsItFired) {
    CLoginClock limit;
    limit.Start(1, 0);
    uint32_t ms = limit.MillisToDue(false);
    ASSERT_FALSE(limit.Passed(false));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    EXPECT_TRUE(limit.Passed(false));
    EXPECT_FALSE(limit.WasSlow());

    CLoginClock slow;
    // A line must come at 100 bytes a second once it is two seconds old; the time limit (4 s)
    // leaves a late wake-up two seconds before it would fire instead.
    slow.Start(4, 100);
    slow.Count(1, false);
    ms = slow.MillisToDue(true);
    EXPECT_GT(ms, 1900u);
    EXPECT_LE(ms, 2001u);
    ASSERT_FALSE(slow.Passed(true));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    EXPECT_TRUE(slow.Passed(true));
    EXPECT_TRUE(slow.WasSlow());
}

TEST(CmdStrm, BigLineMaxGrowsTheReceiveBuffer) {
    tk::RunInKernel([] {
        CTCPConn conn;
        CCmdStrm s;
        ASSERT_EQ(s.Init(&conn, 0, 0, 40000, 1023), 0);
        EXPECT_EQ(s.GetRcvBufSize(), 40000u);
        EXPECT_EQ(s.GetSndBufSize(), 32768u);
    });
}

TEST(ConnStrm, InitAndSendLimits) {
    tk::RunInKernel([] {
        CConnStrm none;
        EXPECT_EQ(none.Init(nullptr, 60), kCmdStrmMemory);
        CTCPConn l;
        ASSERT_EQ(l.CreateListener(0, 0, "127.0.0.1"), 0);
        int peer = tk::ConnectTo("127.0.0.1", l.ListeningPort());
        ASSERT_GE(peer, 0);
        CTCPConn* c = nullptr;
        ASSERT_TRUE(tk::WaitFor([&] { return (c = l.Listen()) != nullptr; }));
        {  // the stream ends before its connection
            CConnStrm s;
            ASSERT_EQ(s.Init(c, 60), 0);
            EXPECT_EQ(s.Init(c, 60), kConnStrmAlreadyInit);
            std::string big(32769, 'b');
            EXPECT_EQ(s.Send(big.data(), big.size(), false), kConnStrmTooLong);
            // The peer does not read: once the socket buffers are full a write stays outstanding,
            // the stream's buffer fills, and a send that may not wait is refused.
            std::string block(1000, 'c');
            ZPErr r = 0;
            for (int i = 0; i < 200000 && r == 0; i++) {
                r = s.Send(block.data(), block.size(), true);
                if (r == 0 && i % 64 == 0) ZPTaskYield();
            }
            EXPECT_EQ(r, kConnStrmNoRoom);
            size_t room = 99999;
            EXPECT_EQ(s.Status(&room), 0);
            EXPECT_LT(room, block.size());
            close(peer);  // the queued output has nowhere to go: the stream ends at once
        }
        delete c;
    });
}

TEST(ConnStrm, HeldBytesStayReadableAfterThePeerCloses) {
    tk::RunInKernel([] {
        CTCPConn l;
        ASSERT_EQ(l.CreateListener(0, 0, "127.0.0.1"), 0);
        int peer = tk::ConnectTo("127.0.0.1", l.ListeningPort());
        CTCPConn* c = nullptr;
        ASSERT_TRUE(tk::WaitFor([&] { return (c = l.Listen()) != nullptr; }));
        {
            CConnStrm s;
            ASSERT_EQ(s.Init(c, 60), 0);
            char buf[16];
            size_t n = sizeof buf;
            EXPECT_EQ(s.Rcv(buf, &n), kConnStrmNothing);
            tk::SendAll(peer, "hello");
            ASSERT_TRUE(tk::WaitFor([&] { return s.Event(0) == 1; }));
            n = sizeof buf;
            ASSERT_EQ(s.Rcv(buf, &n), 0);
            EXPECT_EQ(std::string(buf, n), "hello");
            tk::SendAll(peer, "bye");
            close(peer);
            ASSERT_TRUE(tk::WaitFor([&] { return s.Event(0) == 1; }));
            n = sizeof buf;
            ASSERT_EQ(s.Rcv(buf, &n), 0);
            EXPECT_EQ(std::string(buf, n), "bye");
            EXPECT_EQ(s.Event(0), 2);
            n = sizeof buf;
            EXPECT_EQ(s.Rcv(buf, &n), 2);
            EXPECT_EQ(s.Send("x", 1, true), kConnStrmClosed);
        }
        delete c;
    });
}

// Segments with data that a socket has sent (with TCP_NODELAY set, each send of a few bytes on
// loopback is one); -1 when the kernel does not tell. The C library's tcp_info stops before the
// field, so it is read at its place in the kernel's record (fields are only ever appended).
int64_t DataSegmentsOut(ZPSocket s) {
    constexpr size_t kDataSegsOut = 156;  // tcpi_data_segs_out, Linux 4.6 and later
    uint8_t info[256] = {};
    socklen_t n = sizeof info;
    if (getsockopt(int(s), IPPROTO_TCP, TCP_INFO, info, &n) != 0 || n < kDataSegsOut + 4) return -1;
    uint32_t v = 0;
    std::memcpy(&v, info + kDataSegsOut, sizeof v);
    return int64_t(v);
}

// Between HoldSends and ReleaseSends the pieces of LDAP answers wait and leave in one send; holds
// nest; a piece that no longer fits sends what is held first (no wait for room that never comes);
// a close sends what is held before closing. The peer gets every byte in order.
TEST(ConnStrm, HeldPiecesLeaveInOneSend) {
    const std::string big1(20000, 'a'), big2(20000, 'b');
    const std::string expected = std::string("entry;done;") + "nested;" + big1 + big2 + "bye";
    std::string got;
    std::thread client;
    tk::RunInKernel([&] {
        CTCPConn l;
        ASSERT_EQ(l.CreateListener(0, 0, "127.0.0.1"), 0);
        const uint16_t port = l.ListeningPort();
        client = std::thread([&, port] {
            int peer = tk::ConnectTo("127.0.0.1", port);
            if (peer < 0) return;
            got = tk::ReadUntil(peer, "bye", 20000);
            tk::WaitClosed(peer, 20000);
            close(peer);
        });
        CTCPConn* c = nullptr;
        ASSERT_TRUE(tk::WaitFor([&] { return (c = l.Listen()) != nullptr; }));
        int one = 1;
        ASSERT_EQ(setsockopt(int(c->Socket()), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
        {
            CConnStrm s;
            ASSERT_EQ(s.Init(c, 60), 0);
            const int64_t start = DataSegmentsOut(c->Socket());
            ASSERT_GE(start, 0) << "the kernel tells no tcpi_data_segs_out";
            auto sent = [&] { return DataSegmentsOut(c->Socket()) - start; };
            auto drained = [&] {
                return tk::WaitFor([&] {
                    size_t room = 0;
                    s.Event(1);
                    s.Status(&room);
                    return room == s.GetSndBufSize();
                });
            };
            // Two answers under one hold: nothing leaves before the release, then one send.
            s.HoldSends();
            ASSERT_EQ(s.Send("entry;", 6, false), 0);
            ASSERT_EQ(s.Send("done;", 5, false), 0);
            EXPECT_EQ(sent(), 0);
            ASSERT_EQ(s.ReleaseSends(), 0);
            ASSERT_TRUE(drained());
            EXPECT_EQ(sent(), 1);
            // Nested: only the outer release sends.
            s.HoldSends();
            s.HoldSends();
            ASSERT_EQ(s.Send("nested;", 7, false), 0);
            ASSERT_EQ(s.ReleaseSends(), 0);
            EXPECT_EQ(sent(), 1);
            ASSERT_EQ(s.ReleaseSends(), 0);
            ASSERT_TRUE(drained());
            EXPECT_EQ(sent(), 2);
            // Two pieces that do not fit the buffer together: the first leaves to make room.
            s.HoldSends();
            ASSERT_EQ(s.Send(big1.data(), big1.size(), false), 0);
            ASSERT_EQ(s.Send(big2.data(), big2.size(), false), 0);
            EXPECT_GT(sent(), 2);
            // A close ends the hold and sends what is held.
            ASSERT_EQ(s.Send("bye", 3, false), 0);
            s.Close();
            ASSERT_TRUE(tk::WaitFor([&] { return s.Event(0) == 2; }, 20000));
        }
        delete c;
    });
    client.join();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

}  // namespace

namespace {

// Sends the stream started, counted from its log (each start of a socket write logs one line).
int Writes(const std::vector<std::string>& log) {
    int n = 0;
    for (const std::string& l : log)
        if (l.rfind("5 ", 0) == 0 && (l.find("Sent ") != std::string::npos || l.find("Sending ") != std::string::npos))
            n++;
    return n;
}

}  // namespace

// Between HoldSends and ReleaseSends the pieces of a response wait and leave in one write; holds
// nest; a piece that no longer fits sends what is held first (no wait for room that never comes);
// a close sends what is held before closing. The peer gets every byte in order.
TEST(CmdStrm, HeldPiecesLeaveInOneWrite) {
    TCPConnInit(nullptr);
    std::vector<std::string> log;
    gLog = &log;
    const std::string big1(20000, 'a'), big2(20000, 'b');
    const std::string expected = "* 1 FETCH (BODY[] {5}\r\nhello)\r\n" + std::string("* 2 FETCH (UID 7)\r\n") + big1 + big2 + "bye\r\n";
    std::string got;
    std::thread client;
    tk::RunInKernel([&] {
        CTCPConn listener;
        ASSERT_EQ(listener.CreateListener(0, 0, "127.0.0.1"), 0);
        uint16_t port = listener.ListeningPort();
        client = std::thread([&, port] {
            int s = tk::ConnectTo("127.0.0.1", port);
            if (s < 0) return;
            got = tk::ReadUntil(s, "bye\r\n", 20000);
            tk::WaitClosed(s, 20000);
            close(s);
        });
        CTCPConn* c = nullptr;
        ASSERT_TRUE(tk::WaitFor([&] { return (c = listener.Listen()) != nullptr; }));
        {
            CCmdStrm s(nullptr, nullptr, CaptureLog);
            ASSERT_EQ(s.Init(c, 30), 0);
            // One response in three pieces: one write.
            log.clear();
            s.HoldSends();
            ASSERT_EQ(s.SendText("* 1 FETCH (BODY[] {5}\r\n"), 0);
            ASSERT_EQ(s.SendData("hello", 5), 0);
            ASSERT_EQ(s.SndLine(")"), 0);
            EXPECT_EQ(Writes(log), 0);
            ASSERT_EQ(s.ReleaseSends(), 0);
            EXPECT_EQ(Writes(log), 1);
            // Nested: only the outer release sends.
            ASSERT_TRUE(tk::WaitFor([&] {
                size_t room = 0;
                s.Event(1);
                s.Status(&room);
                return room == s.GetSndBufSize();
            }));
            log.clear();
            s.HoldSends();
            s.HoldSends();
            ASSERT_EQ(s.SndLine("* 2 FETCH (UID 7)"), 0);
            ASSERT_EQ(s.ReleaseSends(), 0);
            EXPECT_EQ(Writes(log), 0);
            ASSERT_EQ(s.ReleaseSends(), 0);
            EXPECT_EQ(Writes(log), 1);
            // Two pieces that do not fit together: the first goes out when the second needs room.
            s.HoldSends();
            ASSERT_EQ(s.SendData(big1.data(), big1.size()), 0);
            ASSERT_EQ(s.SendData(big2.data(), big2.size()), 0);
            EXPECT_GE(Writes(log), 2);
            // A close ends the hold and sends what was held.
            ASSERT_EQ(s.SndLine("bye"), 0);
            s.Close();
            ASSERT_TRUE(tk::WaitFor([&] { return s.Event(0) == 2; }, 20000));
        }
        delete c;
        client.join();
    });
    gLog = nullptr;
    TCPConnEnd();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

// Lines that came together are handed out one per call, in order, whatever the socket says
// meanwhile; a line still partial waits for its end, which a later write brings; the close that
// follows the last line is seen once the lines are taken.
TEST(CmdStrm, LinesThatCameTogetherComeOutOneByOneAndAPartialOneWaitsForItsEnd) {
    TCPConnInit(nullptr);
    std::vector<std::string> got;
    int status = 0;
    std::thread client;
    int peer = -1;
    tk::RunInKernel([&] {
        CTCPConn listener;
        ASSERT_EQ(listener.CreateListener(0, 0, "127.0.0.1"), 0);
        peer = tk::ConnectTo("127.0.0.1", listener.ListeningPort());
        ASSERT_GE(peer, 0);
        CTCPConn* c = nullptr;
        ASSERT_TRUE(tk::WaitFor([&] { return (c = listener.Listen()) != nullptr; }));
        {
            CCmdStrm s;
            ASSERT_EQ(s.Init(c, 30, 0, 1023, 1023), 0);
            // Takes lines until one is refused or n lines are in.
            auto take = [&](size_t n) {
                return tk::WaitFor([&] {
                    char line[256];
                    size_t len = sizeof line;
                    int partial = 0;
                    ZPErr r = s.RcvLine(line, &len, -1, &partial);
                    if (r == 0) got.emplace_back(line, len);
                    else if (r != kCmdStrmNoData) status = int(r);
                    if (r == kCmdStrmNoData) c->WaitForEvent(10);
                    return got.size() >= n || status != 0;
                }, 20000);
            };
            tk::SendAll(peer, "one\r\ntwo\r\nthree\r\nfou");
            ASSERT_TRUE(take(3));
            EXPECT_EQ(status, 0);
            // The fourth is partial: nothing yet, however often asked.
            char line[256];
            for (int i = 0; i < 5; i++) {
                size_t len = sizeof line;
                int partial = 0;
                EXPECT_EQ(s.RcvLine(line, &len, -1, &partial), kCmdStrmNoData);
            }
            tk::SendAll(peer, "r\r\nfive\r\n");
            shutdown(peer, SHUT_WR);
            ASSERT_TRUE(take(5));
            EXPECT_EQ(status, 0);
            // Nothing after the last line but the end.
            ASSERT_TRUE(take(6));
            EXPECT_EQ(status, kCmdStrmClosed);
        }
        delete c;
    });
    if (peer >= 0) close(peer);
    TCPConnEnd();
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three", "four", "five"}));
}
