// Relay throughput: a client sends a block through a relay to a socat echo on loopback and reads
// it back. The relay is either the MGP proxy (the dispatcher on the task kernel) or a socat relay
// (TCP-LISTEN to TCP), so the proxy's MB/s can be compared with socat's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tcpconn/inet_svc.h"
#include "tcpconn/mgp_proxy.h"
#include "tcpconn/tcp_conn.h"
#include "zp/zp_task.h"
#include "zr_kernel.h"

namespace {

constexpr size_t kBlock = 16u << 20;

uint16_t FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

int ConnectTo(uint16_t port) {
    for (int i = 0; i < 500; i++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
        close(s);
        usleep(10000);
    }
    return -1;
}

pid_t Socat(const std::string& a, const std::string& b) {
    pid_t pid = fork();
    if (pid == 0) {
        execlp("socat", "socat", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

void Stop(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Sends the block and reads it back; true when every byte came back.
bool RoundTrip(uint16_t port, const std::vector<char>& data) {
    int s = ConnectTo(port);
    if (s < 0) return false;
    std::thread writer([&] {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += size_t(n);
        }
    });
    std::vector<char> buf(1 << 16);
    size_t got = 0;
    while (got < data.size()) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        ssize_t n = recv(s, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += size_t(n);
    }
    if (got < data.size()) shutdown(s, SHUT_RDWR);  // a stalled relay: free the writer
    writer.join();
    close(s);
    return got == data.size();
}

void BM_RelayThroughSocat(benchmark::State& state) {
    uint16_t echo = FreePort();
    pid_t e = Socat("TCP-LISTEN:" + std::to_string(echo) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE");
    uint16_t relay = FreePort();
    pid_t r = Socat("TCP-LISTEN:" + std::to_string(relay) + ",bind=127.0.0.1,reuseaddr,fork",
                    "TCP:127.0.0.1:" + std::to_string(echo));
    std::vector<char> data(kBlock, 'x');
    close(ConnectTo(echo));
    close(ConnectTo(relay));
    for (auto _ : state)
        if (!RoundTrip(relay, data)) state.SkipWithError("relay lost bytes");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
    Stop(r);
    Stop(e);
}
BENCHMARK(BM_RelayThroughSocat)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelayThroughProxy(benchmark::State& state) {
    uint16_t echo = FreePort();
    pid_t e = Socat("TCP-LISTEN:" + std::to_string(echo) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE");
    close(ConnectTo(echo));
    std::vector<char> data(kBlock, 'x');
    TCPConnInit(nullptr);
    ProxySetTarget("127.0.0.1", echo);
    static std::function<void()> body;
    body = [&] {
        InitInetSvc(4, 0);
        const uint32_t tag = InetTag('P', 'R', 'X', 'Y');
        AddListener(NewMGPProxy, "127.0.0.1", 0, tag, 0);
        uint16_t port = InetSvcListenerPort(tag, "127.0.0.1");
        for (auto _ : state) {
            std::atomic<bool> done{false}, ok{false};
            std::thread client([&] {
                ok = RoundTrip(port, data);
                done = true;
            });
            while (!done) ZPTaskYieldMillis(1, true);
            client.join();
            if (!ok) state.SkipWithError("proxy lost bytes");
        }
        while (ProxyActiveSessions() > 0) ZPTaskYieldMillis(1, false);
        while (!StopInetSvc()) ZPTaskYieldMillis(1, false);
    };
    zrtest::RunKernel([] { ZPTaskCreate(0x40000, [](ZPTaskID) { body(); }, nullptr); });
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
    ProxySetTarget("", 0);
    TCPConnEnd();
    Stop(e);
}
BENCHMARK(BM_RelayThroughProxy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
