// CSerTCP and a peer that shuts only its sending side: end of input for reads, writes go on
// until the peer really closes.
#include <arpa/inet.h>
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
