// CTCPConn over loopback: listening, accepting, reading, writing, polling and closing.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "mgp/mgp_net.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/tcp_conn.h"
#include "tcpconn_testkit.h"
#include "zp/zp_clock.h"

namespace {

class TCPConnTest : public ::testing::Test {
  protected:
    void SetUp() override { TCPConnInit(nullptr); }
    void TearDown() override {
        SetDefaultBindAddress(nullptr);
        InetSvcSetLogSink(nullptr);
        TCPConnEnd();
    }
};

// Accepts one connection from a listener, yielding until it arrives.
CTCPConn* AcceptOne(CTCPConn& listener) {
    CTCPConn* c = nullptr;
    tk::WaitFor([&] { return (c = listener.Listen()) != nullptr; });
    return c;
}

TEST_F(TCPConnTest, ClosedConnectionAnswersAsClosed) {
    tk::RunInKernel([] {
        CTCPConn c;
        char buf[16];
        size_t n = sizeof buf;
        EXPECT_EQ(c.ReadLarge(buf, &n), kTCPErrNoDriver);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(c.Send("x", 1), kTCPErrNoDriver);
        EXPECT_EQ(c.PollEvents(), kTCPEventClosed);
        EXPECT_EQ(c.Close(false, 5), 0);
        EXPECT_EQ(c.Close(true, 0), 0);
        EXPECT_EQ(c.SetSockOption(kTCPOptNoDelay), kTCPErrClosed);
        EXPECT_STREQ(c.GetPeerIPText(), "");
        EXPECT_STREQ(c.GetTLSLibVersion(), "");
        EXPECT_EQ(c.SendOnThread("x", 1), kTCPErrNoDriver);
    });
}

TEST_F(TCPConnTest, AcceptReadWriteAndPeerClose) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        std::atomic<uint16_t> port{0};
        std::string clientGot;
        std::thread client;
        tk::RunInKernel([&] {
            CTCPConn listener;
            ASSERT_EQ(listener.CreateListener(0, 0, host), 0);
            port = listener.ListeningPort();
            ASSERT_NE(port.load(), 0);
            EXPECT_GE(listener.ListenSocket(0), 0);
            EXPECT_EQ(listener.ListenSocket(1), -1);  // one address, one socket
            client = std::thread([&] {
                int s = tk::ConnectTo(host, port);
                ASSERT_GE(s, 0);
                tk::SendAll(s, "hello there");
                clientGot = tk::ReadUntil(s, "reply");
                close(s);
            });
            CTCPConn* c = AcceptOne(listener);
            ASSERT_NE(c, nullptr);
            EXPECT_STREQ(c->GetPeerIPText(), host);
            ZPIPAddr peer, want;
            c->GetPeerAddr(&peer);
            IPAddrParse(want, host);
            EXPECT_TRUE(IPAddrEqual(peer, want));
            EXPECT_STRNE(c->GetTLSLibVersion(), "");
            EXPECT_FALSE(c->IsTLSEstablished());
            char buf[64];
            ASSERT_TRUE(tk::WaitFor([&] { return c->PollEvents() & kTCPEventRead; }));
            uint16_t n = sizeof buf;
            ASSERT_EQ(c->Read(buf, &n), 0);
            EXPECT_EQ(std::string(buf, n), "hello there");
            EXPECT_EQ(c->BytesReceived(), 11u);
            // Nothing more to read: 7102 and no event, not an error.
            size_t m = sizeof buf;
            EXPECT_EQ(c->ReadLarge(buf, &m), kTCPErrNothingToRead);
            EXPECT_EQ(c->PollEvents(), 0);
            ASSERT_EQ(c->Send("reply", 5), 0);
            EXPECT_TRUE(tk::WaitFor([&] { return c->PollEvents() & kTCPEventWrite; }));
            EXPECT_TRUE(tk::WaitFor([&] { return c->PollEvents() & kTCPEventClosed; }));
            EXPECT_EQ(c->BytesSent(), 5u);
            EXPECT_EQ(c->Close(false, 1), 0);
            EXPECT_EQ(c->Driver(), nullptr);
            delete c;
            client.join();
        });
        EXPECT_EQ(clientGot, "reply");
    }
}

TEST_F(TCPConnTest, ConnectsAndRefusesClosedPort) {
    tk::RunInKernel([] {
        CTCPConn listener;
        ASSERT_EQ(listener.CreateListener(0, 0, "127.0.0.1"), 0);
        uint16_t port = listener.ListeningPort();
        CTCPConn out;
        ASSERT_EQ(out.Connect("127.0.0.1", port, 5), 0);
        EXPECT_FALSE(out.Connecting());
        CTCPConn* in = AcceptOne(listener);
        ASSERT_NE(in, nullptr);
        ASSERT_EQ(out.Send("ping", 4), 0);
        char buf[8];
        size_t n = 0;
        ASSERT_TRUE(tk::WaitFor([&] {
            n = sizeof buf;
            return in->ReadLarge(buf, &n) == 0 && n > 0;
        }));
        EXPECT_EQ(std::string(buf, n), "ping");
        delete in;
        EXPECT_TRUE(tk::WaitFor([&] { return out.PollEvents() & kTCPEventClosed; }));
        out.Close(true, 0);

        // A port nobody listens on: the connect fails and leaves no driver behind.
        listener.Close(true, 0);
        CTCPConn refused;
        ZPErr r = refused.Connect("127.0.0.1", port, 5);
        EXPECT_NE(r, 0);
        EXPECT_EQ(refused.Driver(), nullptr);
        EXPECT_FALSE(refused.Connecting());
    });
}

TEST_F(TCPConnTest, BindAddressesParseOrAreRefused) {
    struct Case {
        const char* text;
        bool ok;
        const char* connectTo;
    } cases[] = {
        {"127.0.0.1", true, "127.0.0.1"},
        {"::1", true, "::1"},
        {"0000:0000:0000:0000:0000:0000:0000:0001", true, "::1"},
        // Forty-five characters: longer than the transport's own text field, kept whole here.
        {"0000:0000:0000:0000:0000:ffff:127.000.000.001", true, "127.0.0.1"},
        {"::ffff:127.0.0.1", true, "127.0.0.1"},
        {"localhost", false, nullptr},
        {"127.0.0.1.5", false, nullptr},
        {"0000:0000:0000:0000:0000:ffff:7f00:0001:9", false, nullptr},
        {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.2555", false, nullptr},  // 46 characters
    };
    tk::RunInKernel([&] {
        std::vector<std::string> lines;
        static std::vector<std::string>* sink;
        sink = &lines;
        InetSvcSetLogSink([](int, const char* line) { sink->push_back(line); });
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text);
            lines.clear();
            CTCPConn l;
            ZPErr r = l.CreateListener(0, 0, c.text);
            if (!c.ok) {
                EXPECT_NE(r, 0);
                EXPECT_EQ(l.Driver(), nullptr);
                ASSERT_FALSE(lines.empty());
                EXPECT_NE(lines.back().find("bind address"), std::string::npos) << lines.back();
                continue;
            }
            ASSERT_EQ(r, 0);
            EXPECT_STREQ(l.BindAddress(), c.text);
            int s = tk::ConnectTo(c.connectTo, l.ListeningPort());
            EXPECT_GE(s, 0);
            if (s >= 0) close(s);
        }
        InetSvcSetLogSink(nullptr);
    });
}

TEST_F(TCPConnTest, DefaultBindAddressAppliesOnlyWhenNoneIsGiven) {
    EXPECT_FALSE(SetDefaultBindAddress("not an address"));
    EXPECT_STREQ(GetDefaultBindAddress(), "");
    ASSERT_TRUE(SetDefaultBindAddress("127.0.0.1"));
    tk::RunInKernel([] {
        CTCPConn byDefault;
        ASSERT_EQ(byDefault.CreateListener(0, 0, nullptr), 0);
        EXPECT_STREQ(byDefault.BindAddress(), "127.0.0.1");
        // Reachable on 127.0.0.1 only, not on ::1.
        int s4 = tk::ConnectTo("127.0.0.1", byDefault.ListeningPort());
        int s6 = tk::ConnectTo("::1", byDefault.ListeningPort());
        EXPECT_GE(s4, 0);
        EXPECT_LT(s6, 0);
        if (s4 >= 0) close(s4);
        if (s6 >= 0) close(s6);
        // An empty address is every address, the default notwithstanding: a port free on both
        // families, reached over both.
        CTCPConn all;
        uint16_t port = uint16_t(20000 + getpid() % 20000);
        int tries = 0;
        while (all.CreateListener(port, 0, "") != 0 && tries++ < 50) port++;
        ASSERT_NE(all.Driver(), nullptr);
        EXPECT_STREQ(all.BindAddress(), "");
        EXPECT_GE(all.ListenSocket(0), 0);  // IPv6 and IPv4
        EXPECT_GE(all.ListenSocket(1), 0);
        EXPECT_NE(all.ListenSocket(0), all.ListenSocket(1));
        s4 = tk::ConnectTo("127.0.0.1", port);
        s6 = tk::ConnectTo("::1", port);
        EXPECT_GE(s4, 0);
        EXPECT_GE(s6, 0);
        if (s4 >= 0) close(s4);
        if (s6 >= 0) close(s6);
    });
}

TEST_F(TCPConnTest, ListenerWithoutDriverIsRecreatedByListen) {
    tk::RunInKernel([] {
        CTCPConn l;
        ASSERT_EQ(l.CreateListener(0, 0, "127.0.0.1"), 0);
        l.Close(true, 0);
        ASSERT_EQ(l.Driver(), nullptr);
        EXPECT_EQ(l.Listen(), nullptr);  // re-creates, accepts nothing yet
        ASSERT_NE(l.Driver(), nullptr);
        uint16_t port = l.ListeningPort();
        int s = tk::ConnectTo("127.0.0.1", port);
        ASSERT_GE(s, 0);
        CTCPConn* c = AcceptOne(l);
        EXPECT_NE(c, nullptr);
        delete c;
        close(s);
    });
}

TEST_F(TCPConnTest, ResetRightAfterConnectIsSeenAsClosed) {
    tk::RunInKernel([] {
        CTCPConn l;
        ASSERT_EQ(l.CreateListener(0, 0, "127.0.0.1"), 0);
        int s = tk::ConnectTo("127.0.0.1", l.ListeningPort());
        ASSERT_GE(s, 0);
        linger lg{1, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(s);  // reset
        CTCPConn* c = AcceptOne(l);
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(tk::WaitFor([&] { return c->PollEvents() & kTCPEventClosed; }));
        EXPECT_NE(c->Send("x", 1), 0);
        delete c;
    });
}

// An accepted connection is non-blocking, closed on exec and sends without delay (small replies
// do not wait for the acknowledgement of the one before), with the send buffer the settings ask
// for, whether it got them from the listener or had them set; so is a socket taken over from
// elsewhere, blocking as it came.
TEST_F(TCPConnTest, AcceptedAndAdoptedSocketsAreReadyForTheSession) {
    struct Options {
        bool nonBlocking, closeOnExec;
        int noDelay, sendBuffer;
    };
    auto options = [](int fd) {
        Options o{};
        int fl = fcntl(fd, F_GETFL, 0), fdf = fcntl(fd, F_GETFD, 0);
        o.nonBlocking = fl >= 0 && (fl & O_NONBLOCK);
        o.closeOnExec = fdf >= 0 && (fdf & FD_CLOEXEC);
        socklen_t l = sizeof o.noDelay;
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &o.noDelay, &l) != 0) o.noDelay = -1;
        l = sizeof o.sendBuffer;
        if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &o.sendBuffer, &l) != 0) o.sendBuffer = -1;
        return o;
    };
    const int32_t savedBuffer = TCPSendBufferSize;
    // Set after the listener is made: the accepted socket follows the setting, not the listener
    // (what the kernel keeps for the value asked is read from a socket of the test's own).
    const int32_t asked = 3 * 16384;
    int plain = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(plain, 0);
    ASSERT_EQ(setsockopt(plain, SOL_SOCKET, SO_SNDBUF, &asked, sizeof asked), 0);
    const int kept = options(plain).sendBuffer;
    close(plain);
    ASSERT_GT(kept, 0);
    tk::RunInKernel([&] {
        CTCPConn l;
        ASSERT_EQ(l.CreateListener(0, 0, "127.0.0.1"), 0);
        TCPSendBufferSize = asked;
        int peers[2] = {-1, -1};
        for (int& p : peers) {
            p = tk::ConnectTo("127.0.0.1", l.ListeningPort());
            ASSERT_GE(p, 0);
        }
        for (int i = 0; i < 2; i++) {
            SCOPED_TRACE(i);
            CTCPConn* c = AcceptOne(l);
            ASSERT_NE(c, nullptr);
            Options o = options(int(c->Socket()));
            EXPECT_TRUE(o.nonBlocking);
            EXPECT_TRUE(o.closeOnExec);
            EXPECT_EQ(o.noDelay, 1);
            EXPECT_EQ(o.sendBuffer, kept);
            // The connection works as one: a reply reaches the peer.
            ASSERT_EQ(c->Send("ok", 2), 0);
            EXPECT_EQ(tk::ReadUntil(peers[i], "ok"), "ok");
            delete c;
            close(peers[i]);
        }
    });
    // A blocking socket taken over is made ready alike.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&a), len), 0);
    int blocking = accept(listener, nullptr, nullptr);
    ASSERT_GE(blocking, 0);
    close(listener);
    ASSERT_FALSE(options(blocking).nonBlocking);
    {
        CSerTCP t;
        ASSERT_EQ(t.Adopt(blocking), 0);
        Options o = options(blocking);
        EXPECT_TRUE(o.nonBlocking);
        EXPECT_EQ(o.noDelay, 1);
        EXPECT_EQ(o.sendBuffer, kept);
    }
    close(peer);
    TCPSendBufferSize = savedBuffer;
}

int gWaitPeer = -1;

TEST_F(TCPConnTest, WaitForEventWakesOnTheSocketNotAtTheLimit) {
    tk::RunInKernel([] {
        CTCPConn l;
        ASSERT_EQ(l.CreateListener(0, 0, "127.0.0.1"), 0);
        gWaitPeer = tk::ConnectTo("127.0.0.1", l.ListeningPort());
        ASSERT_GE(gWaitPeer, 0);
        CTCPConn* c = AcceptOne(l);
        ASSERT_NE(c, nullptr);
        // Another task sends once this one sleeps.
        ZPTaskCreate(0x10000, [](ZPTaskID) { tk::SendAll(gWaitPeer, "wake"); }, nullptr);
        int64_t start = ZPMicroseconds();
        c->WaitForEvent(5000);
        EXPECT_LT(ZPMicroseconds() - start, 2000000);
        EXPECT_TRUE(tk::WaitFor([&] { return c->PollEvents() & kTCPEventRead; }));
        // A write that left at once: its completion is there to report, no sleep.
        ASSERT_EQ(c->Send("y", 1), 0);
        start = ZPMicroseconds();
        c->WaitForEvent(5000);
        EXPECT_LT(ZPMicroseconds() - start, 2000000);
        EXPECT_TRUE(c->PollEvents() & kTCPEventWrite);
        delete c;
        close(gWaitPeer);
    });
}

// A client that sends QUIT and then shuts its sending side: the session reads the command,
// then end of input, and its reply still reaches the client before the close.
TEST_F(TCPConnTest, PeerThatShutsOnlyItsSendingSideStillGetsTheReply) {
    std::string clientGot;
    std::thread client;
    tk::RunInKernel([&] {
        CTCPConn l;
        ASSERT_EQ(l.CreateListener(0, 0, "127.0.0.1"), 0);
        uint16_t port = l.ListeningPort();
        client = std::thread([&, port] {
            int s = tk::ConnectTo("127.0.0.1", port);
            ASSERT_GE(s, 0);
            tk::SendAll(s, "QUIT\r\n");
            shutdown(s, SHUT_WR);
            clientGot = tk::ReadUntil(s, "\n");
            tk::WaitClosed(s);
            close(s);
        });
        CTCPConn* c = AcceptOne(l);
        ASSERT_NE(c, nullptr);
        std::string got;
        char buf[64];
        ASSERT_TRUE(tk::WaitFor([&] {
            size_t n = sizeof buf;
            if (c->ReadLarge(buf, &n) == 0) got.append(buf, n);
            return got == "QUIT\r\n";
        }));
        // End of input: reads and polls report the line closed for reading...
        uint16_t ev = 0;
        EXPECT_TRUE(tk::WaitFor([&] { return ((ev = c->PollEvents()) & kTCPEventClosed) != 0; }));
        EXPECT_TRUE(ev & kTCPEventInputEnded);
        size_t n = sizeof buf;
        EXPECT_EQ(c->ReadLarge(buf, &n), kTCPErrClosed);
        EXPECT_EQ(n, 0u);
        // ...and the reply goes out all the same.
        EXPECT_EQ(c->Send("221 bye\r\n", 9), 0);
        EXPECT_EQ(c->Close(false, 2), 0);
        delete c;
        client.join();
    });
    EXPECT_EQ(clientGot, "221 bye\r\n");
}

}  // namespace
