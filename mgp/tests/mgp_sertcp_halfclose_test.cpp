// CSerTCP and a peer that shuts only its sending side: end of input for reads, writes go on
// until the peer really closes; and what a status look reports of the bytes waiting.
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "mgp/mgp_net.h"

namespace {

// A connected loopback TCP pair: *ours is handed to a transport, *peer stays a plain socket.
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
    *ours = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
    return *ours >= 0;
}

std::string RecvSome(int s) {
    char buf[256];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Which operation of the transport meets the end of input first.
enum class Sees { Read, Status };

class SerTCPHalfClose : public ::testing::TestWithParam<Sees> {};

TEST_P(SerTCPHalfClose, EndOfInputLeavesWritesOpenUntilThePeerCloses) {
    int ours = -1, peer = -1;
    ASSERT_TRUE(LoopbackPair(&ours, &peer));
    CSerTCP t;
    ASSERT_EQ(t.Adopt(ours), 0);
    ASSERT_EQ(send(peer, "QUIT\r\n", 6, 0), 6);
    ASSERT_EQ(shutdown(peer, SHUT_WR), 0);

    char buf[64];
    int32_t n = 0;
    // The command arrives whole before the end of input is seen.
    for (int i = 0; i < 1000 && n == 0; i++) {
        n = sizeof buf;
        ASSERT_EQ(t.ReadTCP(buf, &n, 0), 0);
        if (!n) usleep(1000);
    }
    ASSERT_EQ(std::string(buf, size_t(n)), "QUIT\r\n");
    EXPECT_FALSE(t.InputEnded());

    if (GetParam() == Sees::Read) {
        n = sizeof buf;
        for (int i = 0; i < 1000 && !t.InputEnded(); i++) {
            n = sizeof buf;
            ASSERT_EQ(t.ReadTCP(buf, &n, 0), 0);
            EXPECT_EQ(n, 0);
            if (!t.InputEnded()) usleep(1000);
        }
    } else {
        for (int i = 0; i < 1000 && t.Status(tsError) == 0; i++) usleep(1000);
    }
    ASSERT_TRUE(t.InputEnded());
    // Reads report end of input, the status reports the line closed for reading.
    n = sizeof buf;
    EXPECT_EQ(t.ReadTCP(buf, &n, 0), 0);
    EXPECT_EQ(n, 0);
    uint32_t flags = kSerBytesIn;
    EXPECT_EQ(t.GetStatus(&flags, nullptr), kMGPErrConnection);
    EXPECT_TRUE(flags & kSerClosed);
    EXPECT_NE(t.State(), kTCPClosed);

    // The reply still reaches the peer.
    ASSERT_EQ(t.Write("221 bye\r\n", 9), 0);
    EXPECT_EQ(RecvSome(peer), "221 bye\r\n");

    // Once the peer really closes, writes fail (the first may still be taken by the kernel).
    close(peer);
    ZPErr e = 0;
    for (int i = 0; i < 200 && e == 0; i++) {
        e = t.Write("x", 1);
        if (!e) usleep(1000);
    }
    EXPECT_NE(e, 0);
}

INSTANTIATE_TEST_SUITE_P(BothPaths, SerTCPHalfClose, ::testing::Values(Sees::Read, Sees::Status));

}  // namespace

// A status look asked for the bytes waiting: what the peer sent and whether it has closed. Bytes
// sent before a close are reported as input (the line is not closed while they wait); only once
// they are read does the look report the line closed.
struct LookCase {
    const char* name;
    std::string sent;
    bool peerShut;
    ZPErr result;
    bool bytesIn;
    bool closed;
};

TEST(SerTCPStatusLook, ReportsTheBytesWaitingAndTheEndAfterThem) {
    const LookCase cases[] = {
        {"bytes, peer open", "hello", false, 0, true, false},
        {"bytes, peer shut", "hello", true, 0, true, false},
        {"nothing, peer shut", "", true, kMGPErrConnection, false, true},
        {"nothing, peer open", "", false, 0, false, false},
    };
    for (const LookCase& c : cases) {
        SCOPED_TRACE(c.name);
        int ours = -1, peer = -1;
        ASSERT_TRUE(LoopbackPair(&ours, &peer));
        CSerTCP t;
        ASSERT_EQ(t.Adopt(ours), 0);
        if (!c.sent.empty()) ASSERT_EQ(send(peer, c.sent.data(), c.sent.size(), 0), ssize_t(c.sent.size()));
        if (c.peerShut) ASSERT_EQ(shutdown(peer, SHUT_WR), 0);
        // Loopback delivers at the send; the deadline is only for a slow machine.
        pollfd p{ours, POLLIN, 0};
        if (!c.sent.empty() || c.peerShut) ASSERT_EQ(poll(&p, 1, 10000), 1);
        uint32_t flags = kSerBytesIn;
        int32_t count = -1;
        EXPECT_EQ(t.GetStatus(&flags, &count), c.result);
        EXPECT_EQ((flags & kSerBytesIn) != 0, c.bytesIn);
        EXPECT_EQ((flags & kSerClosed) != 0, c.closed);
        if (!c.closed) EXPECT_EQ(count, int32_t(c.sent.size()));
        if (c.bytesIn) {
            // Read the bytes: the next look sees the end when the peer has shut its side.
            char buf[64];
            int32_t n = sizeof buf;
            ASSERT_EQ(t.ReadTCP(buf, &n, 0), 0);
            EXPECT_EQ(std::string(buf, size_t(n)), c.sent);
            flags = kSerBytesIn;
            count = -1;
            EXPECT_EQ(t.GetStatus(&flags, &count), c.peerShut ? kMGPErrConnection : 0);
            EXPECT_EQ((flags & kSerClosed) != 0, c.peerShut);
            if (!c.peerShut) EXPECT_EQ(count, 0);
        }
        close(peer);
    }
}

// Looks at two connections in turn on one thread: each reports its own count.
TEST(SerTCPStatusLook, LooksAtTwoConnectionsKeepTheirCountsApart) {
    int oursA = -1, peerA = -1, oursB = -1, peerB = -1;
    ASSERT_TRUE(LoopbackPair(&oursA, &peerA));
    ASSERT_TRUE(LoopbackPair(&oursB, &peerB));
    CSerTCP a, b;
    ASSERT_EQ(a.Adopt(oursA), 0);
    ASSERT_EQ(b.Adopt(oursB), 0);
    ASSERT_EQ(send(peerA, "seven!!", 7, 0), 7);
    pollfd p{oursA, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    // Round 0: B quiet; round 1: B with three bytes of its own.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        uint32_t flags = kSerBytesIn;
        int32_t count = -1;
        ASSERT_EQ(a.GetStatus(&flags, &count), 0);
        EXPECT_TRUE(flags & kSerBytesIn);
        EXPECT_EQ(count, 7);
        flags = kSerBytesIn;
        count = -1;
        ASSERT_EQ(b.GetStatus(&flags, &count), 0);
        EXPECT_EQ((flags & kSerBytesIn) != 0, round == 1);
        EXPECT_EQ(count, round == 1 ? 3 : 0);
        // B's byte count asked outside a look is its own too.
        int32_t available = -1;
        ASSERT_EQ(b.BytesAvailable(&available), 0);
        EXPECT_EQ(available, round == 1 ? 3 : 0);
        if (round == 0) {
            ASSERT_EQ(send(peerB, "abc", 3, 0), 3);
            pollfd q{oursB, POLLIN, 0};
            ASSERT_EQ(poll(&q, 1, 10000), 1);
        }
    }
    close(peerA);
    close(peerB);
}
