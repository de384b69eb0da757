// Threaded sends of large blocks: intact through a slow reader while others are served, ended
// with 7103 when the reader stops, and never reported as sent when the service stops first.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "echo_service.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/tcp_conn.h"
#include "tcpconn/thread_work.h"
#include "tcpconn_testkit.h"

namespace {

std::atomic<size_t> gGot{0};

class SendThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TCPConnInit(nullptr);
        TCPResetSendStats();
        echo::LastBigResult() = -1;
    }
    void TearDown() override {
        TCPSetSendIdleLimit(0);
        TCPConnEnd();
    }
};

bool SendInProgress() {
    TCPSendStats st;
    TCPGetSendStats(&st);
    return st.active == 1;
}

void StopDispatcher() { ASSERT_TRUE(tk::WaitFor([] { return StopInetSvc(); }, 30000)); }

TEST_F(SendThreadTest, LargeBlockArrivesIntactThroughASlowReaderWhileOthersAreServed) {
    constexpr size_t kSize = 6 * 1024 * 1024;
    std::string received, trailer, readerEnd = "whole";
    std::atomic<bool> readerDone{false};
    std::thread reader;
    tk::RunInKernel([&] {
        ASSERT_EQ(InitInetSvc(4, 0), 0);
        ASSERT_EQ(AddListener(echo::Factory, "127.0.0.1", 0, echo::kTag, 0), 0);
        uint16_t port = InetSvcListenerPort(echo::kTag, "127.0.0.1");
        reader = std::thread([&, port] {
            int s = tk::ConnectTo("127.0.0.1", port);
            std::string all = tk::ReadUntil(s, "ready\r\n");
            tk::SendAll(s, "BIG " + std::to_string(kSize) + "\r\n");
            all.clear();
            char buf[8192];
            // Slower than the writer: small reads, and a pause after every 256 KB.
            while (all.size() < kSize + 40 || all.find("\r\n", kSize) == std::string::npos) {
                pollfd p{s, POLLIN, 0};
                if (poll(&p, 1, 20000) <= 0) {
                    readerEnd = "nothing came for 20 s";
                    break;
                }
                ssize_t n = recv(s, buf, all.size() < kSize / 2 ? 2048 : sizeof buf, 0);
                if (n <= 0) {
                    readerEnd = n == 0 ? "the server closed" : std::string("recv: ") + std::strerror(errno);
                    break;
                }
                all.append(buf, size_t(n));
                gGot = all.size();
                if (all.size() / 262144 != (all.size() - size_t(n)) / 262144)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            received = all.substr(0, kSize);
            trailer = all.size() > kSize ? all.substr(kSize) : "";
            close(s);
            readerDone = true;
        });
        // Meanwhile another peer is served line by line.
        ASSERT_TRUE(tk::WaitFor(SendInProgress));
        int other = tk::ConnectTo("127.0.0.1", port);
        std::string got;
        for (int i = 0; i < 20; i++) {
            std::string line = "line " + std::to_string(i);
            tk::SendAll(other, line + "\r\n");
            ASSERT_TRUE(tk::WaitFor([&] {
                char b[512];
                ssize_t n;
                while ((n = recv(other, b, sizeof b, MSG_DONTWAIT)) > 0) got.append(b, size_t(n));
                return got.find("=" + line + "\r\n") != std::string::npos;
            }));
        }
        TCPSendStats during;
        TCPGetSendStats(&during);
        EXPECT_EQ(during.active, 1);  // the big send was still going on
        close(other);
        bool finished = tk::WaitFor([&] { return readerDone.load(); }, 60000);
        TCPSendStats now;
        TCPGetSendStats(&now);
        ASSERT_TRUE(finished) << "active " << now.active << " bytes " << now.totalBytes << " big rc "
                              << echo::LastBigResult().load() << " got " << gGot.load();
        reader.join();
        StopDispatcher();
    });
    std::vector<uint8_t> want;
    echo::Pattern(want, kSize);
    // How a short read ended and what the big send answered tell a stall from an abort.
    ASSERT_EQ(received.size(), kSize) << readerEnd << ", big send rc " << echo::LastBigResult().load();
    EXPECT_TRUE(std::memcmp(received.data(), want.data(), kSize) == 0);
    EXPECT_EQ(trailer, "+OK " + echo::Sha256Hex(want.data(), kSize) + " 0\r\n");
    TCPSendStats st;
    TCPGetSendStats(&st);
    EXPECT_EQ(st.dispatched, 1);
    EXPECT_EQ(st.active, 0);
    EXPECT_EQ(st.maxParallel, 1);
    EXPECT_EQ(st.totalBytes, kSize);
    EXPECT_GE(st.totalMillis, 1u);
}

// A session that sends one block on the send thread and records the result.
std::atomic<int> gResult{-1};
struct Blaster : CInetSvc {
    void Run(ZPTaskID) override {
        std::vector<uint8_t> block(32 * 1024 * 1024, 'z');
        gResult = connection->SendOnThread(block.data(), block.size());
    }
};

// Starts the dispatcher with a Blaster listener and connects a peer that never reads.
int StartBlaster() {
    if (InitInetSvc(2, 0) != 0) return -1;
    if (AddListener([]() -> CInetSvc* { return new Blaster; }, "127.0.0.1", 0, echo::kTag, 0) != 0) return -1;
    return tk::ConnectTo("127.0.0.1", InetSvcListenerPort(echo::kTag, "127.0.0.1"));
}

TEST_F(SendThreadTest, ReaderThatStopsEndsTheSendWith7103) {
    TCPSetSendIdleLimit(1);
    gResult = -1;
    tk::RunInKernel([&] {
        int s = StartBlaster();
        ASSERT_GE(s, 0);  // and never reads
        ASSERT_TRUE(tk::WaitFor([] { return gResult.load() != -1; }, 20000));
        EXPECT_EQ(gResult.load(), kTCPErrTimeout);
        TCPSendStats st;
        TCPGetSendStats(&st);
        EXPECT_GT(st.totalBytes, 0u);
        EXPECT_LT(st.totalBytes, 32u * 1024 * 1024);
        close(s);
        StopDispatcher();
    });
}

TEST_F(SendThreadTest, SendCutShortByStopIsNeverReportedAsSent) {
    gResult = -1;
    tk::RunInKernel([&] {
        int s = StartBlaster();
        ASSERT_GE(s, 0);
        ASSERT_TRUE(tk::WaitFor(SendInProgress));
        StopDispatcher();
        EXPECT_EQ(gResult.load(), kTCPErrClosed);
        close(s);
    });
}

}  // namespace
