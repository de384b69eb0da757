// The proxy's ring buffer against a model, the connection file's target, and relaying through the
// proxy to a socat echo that plays the core server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "defence_testkit.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/mgp_proxy.h"
#include "tcpconn/tcp_conn.h"
#include "tcpconn_testkit.h"
#include "zp/zp_resource.h"
#include "zp/zp_rez.h"
#include "zr_temp_dir.h"

namespace {

TEST(CircBuffer, FilledExactlyThenDrainedReturnsToTheStart) {
    CCircBuffer b(64);
    size_t n = 0;
    uint8_t* w = b.GetWritePtr(&n);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(n, 64u);
    std::memset(w, 'a', 64);
    EXPECT_TRUE(b.CommitWrite(64));
    EXPECT_EQ(b.Full(), 1);
    EXPECT_EQ(b.FreeSpace(), 0u);
    EXPECT_EQ(b.DataAvail(), 64u);
    EXPECT_EQ(b.GetWritePtr(&n), nullptr);
    EXPECT_FALSE(b.CommitWrite(1));
    size_t want = 64;
    ASSERT_NE(b.GetReadPtr(&want), nullptr);
    EXPECT_EQ(want, 64u);
    EXPECT_EQ(b.Full(), 2);
    EXPECT_EQ(b.DataAvail(), 0u);
    EXPECT_TRUE(b.CommitRead(64));
    EXPECT_EQ(b.CurRead(), 64u);
    EXPECT_EQ(b.NextRead(), 64u);
    EXPECT_EQ(b.NextWrite(), 0u);
    EXPECT_EQ(b.Full(), 0);
    w = b.GetWritePtr(&n);
    EXPECT_EQ(n, 64u);
    // Edge cases: nothing to commit, too much, no storage.
    EXPECT_TRUE(b.CommitRead(0));
    EXPECT_FALSE(b.CommitRead(1));
    EXPECT_FALSE(b.CommitWrite(65));
    CCircBuffer none(0);
    EXPECT_EQ(none.GetWritePtr(&n), nullptr);
    EXPECT_FALSE(none.CommitWrite(1));
    EXPECT_FALSE(none.CommitRead(1));
    EXPECT_TRUE(none.SetSize(16));
    EXPECT_EQ(none.FreeSpace(), 16u);
}

// Random writes, hand-outs and confirmations against a byte queue: every byte comes out once, in
// order, and a handed-out byte is never overwritten before it is confirmed.
TEST(CircBuffer, AgreesWithAQueueThroughWraps) {
    for (size_t size : {size_t(7), size_t(64), size_t(1000)}) {
        SCOPED_TRACE(size);
        CCircBuffer b(size);
        std::mt19937 rng{uint32_t(size)};
        std::deque<uint8_t> held;    // written, not yet confirmed
        size_t handed = 0;           // of held, handed out
        std::vector<uint8_t> inFlight;
        uint8_t next = 0;
        for (int step = 0; step < 20000; step++) {
            ASSERT_EQ(b.FreeSpace(), size - held.size());
            ASSERT_EQ(b.DataAvail(), held.size() - handed);
            int op = int(rng() % 3);
            if (op == 0) {
                size_t room = 0;
                uint8_t* w = b.GetWritePtr(&room);
                if (held.size() == size) {
                    ASSERT_EQ(w, nullptr);
                    continue;
                }
                ASSERT_NE(w, nullptr);
                ASSERT_GT(room, 0u);
                size_t k = 1 + rng() % room;
                for (size_t i = 0; i < k; i++) {
                    w[i] = next;
                    held.push_back(next++);
                }
                ASSERT_TRUE(b.CommitWrite(k));
            } else if (op == 1 && inFlight.empty()) {
                size_t want = 1 + rng() % size;
                uint8_t* r = b.GetReadPtr(&want);
                if (held.size() == handed) {
                    ASSERT_EQ(r, nullptr);
                    continue;
                }
                ASSERT_NE(r, nullptr);
                for (size_t i = 0; i < want; i++) ASSERT_EQ(r[i], held[handed + i]) << "step " << step;
                inFlight.assign(r, r + want);
                handed += want;
            } else if (op == 2 && !inFlight.empty()) {
                ASSERT_TRUE(b.CommitRead(inFlight.size()));
                for (uint8_t c : inFlight) {
                    ASSERT_EQ(held.front(), c);
                    held.pop_front();
                }
                handed -= inFlight.size();
                inFlight.clear();
            }
        }
    }
}

// A connection file in a folder: "zaruvevu.mg" whose settings point at a profile with the
// server's address and, when given, its port.
void WriteDocument(const std::string& folder, const std::string& portLine) {
    std::filesystem::create_directories(folder + "/mgp");
    std::string profile = "CONNTYPE = 8\rSERVER = 127.0.0.1\r" + portLine + "MGP2 = 1\r";
    FILE* f = fopen((folder + "/mgp/core").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(profile.data(), 1, profile.size(), f);
    fclose(f);
    ZPInitResources();
    CRezFmt rez;
    CFile* file = NewDiskFile();
    std::filesystem::remove(folder + "/zaruvevu.mg");
    ASSERT_EQ(rez.CreateIn(&file, folder.c_str(), "zaruvevu.mg", 0, 0), 0);
    const char* text = "CONNVIA = core\rUSERID = zaruvevu\rPASSWORD = Gate-Way-1\r";
    ZPHandle h = 0;
    ASSERT_EQ(ZPPtrToHandle(text, &h, strlen(text)), 0);
    ASSERT_EQ(rez.AddResource(h, ZPMakeFourCC("MGSD"), 128, nullptr), 0);
    ASSERT_EQ(rez.UpdateResFile(), 0);
}

TEST(ProxyTarget, PortFromTheConnectionFileOr510) {
    zrtest::TempDir dir{"proxy"};
    WriteDocument(dir.path(), "TCPREMPORT = 5510\r");
    ASSERT_EQ(ProxyInit((dir.path() + "/zaruvevu.mg").c_str()), 0);
    EXPECT_STREQ(ProxyTarget(), "127.0.0.1");
    EXPECT_EQ(ProxyServerPort(), 5510);
    EXPECT_TRUE(ProxyEnabled());
    WriteDocument(dir.path(), "");
    ASSERT_EQ(ProxyInit((dir.path() + "/zaruvevu.mg").c_str()), 0);
    EXPECT_EQ(ProxyServerPort(), 510);
    EXPECT_NE(ProxyInit((dir.path() + "/missing.mg").c_str()), 0);
    EXPECT_TRUE(ProxyStop());
    EXPECT_FALSE(ProxyEnabled());
    ProxySetTarget("", 0);
}

// socat echoing every connection back, on an unprivileged port, standing in for the core server.
struct SocatEcho {
    pid_t pid = -1;
    uint16_t port = 0;
    SocatEcho() {
        port = tk::FreePort();
        std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
        pid = fork();
        if (pid == 0) {
            execlp("socat", "socat", listen.c_str(), "PIPE", static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500; i++) {
            int s = tk::ConnectTo("127.0.0.1", port);
            if (s >= 0) {
                close(s);
                break;
            }
            usleep(10000);
        }
    }
    ~SocatEcho() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

class ProxyRelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        defence::Install();
        TCPConnInit(nullptr);
    }
    void TearDown() override {
        ProxySetSessionTimeout(0);
        ProxySetTarget("", 0);
        TCPConnEnd();
        defence::Remove();
    }
    SocatEcho echo;
};

int64_t ProcessCpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (int64_t(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(99);
    for (auto& c : v) c = uint8_t(rng());
    return v;
}

TEST_F(ProxyRelayTest, SlowReaderGetsEveryByteBackThroughSmallRings) {
    // Rings of 64 KB: a client that sends 1 MB while reading slowly fills them, and the proxy then
    // stops reading until sends complete.
    defence::Settings()[{80, 3503}] = 65536;
    defence::Settings()[{80, 3504}] = 65536;
    ProxySetTarget("127.0.0.1", echo.port);
    tk::RunInKernel([&] {
        ASSERT_EQ(InitInetSvc(4, 0), 0);
        const uint32_t tag = InetTag('P', 'R', 'X', 'Y');
        ASSERT_EQ(AddListener(NewMGPProxy, "127.0.0.1", 0, tag, 0), 0);
        uint16_t port = InetSvcListenerPort(tag, "127.0.0.1");
        const std::vector<uint8_t> data = Pattern(1 << 20);
        std::vector<uint8_t> back;
        std::atomic<bool> done{false};
        std::thread client([&] {
            int s = tk::ConnectTo("127.0.0.1", port);
            if (s < 0) {
                done = true;
                return;
            }
            std::thread writer([&] {
                tk::SendAll(s, std::string(data.begin(), data.end()));
            });
            char buf[4096];
            while (back.size() < data.size()) {
                pollfd p{s, POLLIN, 0};
                if (poll(&p, 1, 20000) <= 0) break;
                ssize_t n = recv(s, buf, sizeof buf, 0);
                if (n <= 0) break;
                back.insert(back.end(), buf, buf + n);
                if (back.size() < (256u << 10)) usleep(200);  // slow at first
            }
            writer.join();
            close(s);
            done = true;
        });
        tk::WaitFor([&] { return done.load(); }, 60000);
        client.join();
        EXPECT_EQ(back.size(), data.size());
        EXPECT_TRUE(back == data) << "bytes differ";
        EXPECT_TRUE(tk::WaitFor([] { return ProxyActiveSessions() == 0; }, 10000));
        ASSERT_TRUE(tk::WaitFor([] { return StopInetSvc(); }, 20000));
    });
}

TEST_F(ProxyRelayTest, BothWaysAndTheSessionTimeout) {
    ProxySetTarget("127.0.0.1", echo.port);
    ProxySetSessionTimeout(1);
    tk::RunInKernel([&] {
        ASSERT_EQ(InitInetSvc(4, 0), 0);
        const uint32_t tag = InetTag('P', 'R', 'X', 'Y');
        ASSERT_EQ(AddListener(NewMGPProxy, "127.0.0.1", 0, tag, 0), 0);
        uint16_t port = InetSvcListenerPort(tag, "127.0.0.1");
        std::atomic<int> phase{0};
        std::string reply;
        int64_t quietMs = 0, cpuBefore = 0, cpuDuring = 0;
        std::thread client([&] {
            int s = tk::ConnectTo("127.0.0.1", port);
            static const char kMsg[] = "MGP hello \x00\x01\xff bytes";
            const std::string msg(kMsg, sizeof kMsg);  // with the NULs
            tk::SendAll(s, msg);
            reply = tk::ReadUntil(s, "bytes", 5000);
            reply.resize(std::min(reply.size(), msg.size()));
            if (reply == msg) phase = 1;
            // Silent for longer than the timeout: the proxy closes the client's connection. While
            // both sides are quiet the session waits for its sockets and uses (almost) no CPU.
            auto t0 = std::chrono::steady_clock::now();
            cpuBefore = ProcessCpuMs();
            if (tk::WaitClosed(s, 10000)) phase = 2;
            cpuDuring = ProcessCpuMs() - cpuBefore;
            quietMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
            close(s);
            if (phase != 2) phase = 3;
        });
        tk::WaitFor([&] { return phase >= 2; }, 20000);
        client.join();
        EXPECT_EQ(phase.load(), 2);
        EXPECT_GE(quietMs, 500);
        EXPECT_LE(quietMs, 5000);
        EXPECT_LT(cpuDuring, quietMs / 4) << "the idle session spins";
        EXPECT_TRUE(tk::WaitFor([] { return ProxyActiveSessions() == 0; }, 10000));
        ASSERT_TRUE(tk::WaitFor([] { return StopInetSvc(); }, 20000));
    });
}

TEST_F(ProxyRelayTest, UnreachableServerClosesTheClientWithoutAWord) {
    ProxySetTarget("127.0.0.1", tk::FreePort());
    tk::RunInKernel([&] {
        ASSERT_EQ(InitInetSvc(4, 0), 0);
        const uint32_t tag = InetTag('P', 'R', 'X', 'Y');
        ASSERT_EQ(AddListener(NewMGPProxy, "127.0.0.1", 0, tag, 0), 0);
        uint16_t port = InetSvcListenerPort(tag, "127.0.0.1");
        std::atomic<int> got{-1};
        std::thread client([&] {
            int s = tk::ConnectTo("127.0.0.1", port);
            char buf[16];
            pollfd p{s, POLLIN, 0};
            got = poll(&p, 1, 10000) > 0 ? int(recv(s, buf, sizeof buf, 0)) : -2;
            close(s);
        });
        tk::WaitFor([&] { return got != -1; }, 20000);
        client.join();
        EXPECT_LE(got.load(), 0);
        EXPECT_NE(got.load(), -2);
        ASSERT_TRUE(tk::WaitFor([] { return StopInetSvc(); }, 20000));
    });
}

}  // namespace
