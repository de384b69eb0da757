// Sessions against the core-server stand-in on loopback: open+close of an object through a pooled
// connection beside a raw TCP ping-pong (latency percentiles in microseconds), and logins through
// the pool against logins that each make a new connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "zr_loopback.h"
#include "../tests/core_document.h"
#include "coresrv/core_server.h"
#include "inetcli/inet_client.h"

namespace {

struct BenchSession : CInetClient {
    BenchSession() : CInetClient(nullptr, 0) {}
    ZPErr Idle() override { return 0; }
};

// A core server over a fresh copy of the demo seed, and the module set up to reach it.
struct Core {
    std::string dir;
    CoreStore store;
    CoreConfig cfg;
    std::unique_ptr<CoreServer> server;
    bool ok = false;
    Core() {
        char tmpl[] = "/tmp/inetcli-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        std::string err;
        if (!store.Open(dir + "/db", ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt", &err)) return;
        cfg.log = [](const std::string&) {};
        server = std::make_unique<CoreServer>(&store, cfg);
        if (!server->Listen("127.0.0.1", 0, &err)) return;
        server->Start();
        if (!WriteConnectionDocument(dir, server->Port())) return;
        ConnLibStartup(10);
        ok = InetClientInit(20, (dir + "/zaruvevu.mg").c_str(), 32, nullptr, true) == 0;
    }
    ~Core() {
        InetClientShutdownService(0);
        DestroyConnections();
        InetClientEnd();
        if (server) server->Stop();
        std::filesystem::remove_all(dir);
    }
};

void Percentiles(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Opens the demo message uncached (so each open is a server request) and closes it at once.
void BM_PooledOpenClose(benchmark::State& state) {
    Core core;
    if (!core.ok) {
        state.SkipWithError("no core server");
        return;
    }
    BenchSession s;
    InetLoginInfo r;
    r.service = 16;
    r.user = "alice";
    r.password = "Wonder1and";
    if (s.ConnectPooled(&r) != 0) {
        state.SkipWithError("login failed");
        return;
    }
    std::vector<double> us;
    us.reserve(1 << 16);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        ZPErr rc = s.OpenObjectPriv(0, 4, true, false);
        if (rc == 0) rc = s.CloseObject(0);
        if (s.Connection()) s.Connection()->Poll(3);  // sends the queued close
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (rc) {
            state.SkipWithError("open failed");
            break;
        }
    }
    Percentiles(state, us);
    s.Logout(1, 0);
}
BENCHMARK(BM_PooledOpenClose)->UseRealTime();

// The floor: 16 bytes each way over loopback TCP, no protocol on either side.
void BM_RawTcpPingPong(benchmark::State& state) {
    int c = -1, s = -1;
    if (!zrtest::LoopbackPair(&c, &s)) {
        state.SkipWithError("no loopback socket");
        return;
    }
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread echo([s] {
        char buf[16];
        for (;;) {
            ssize_t k = read(s, buf, sizeof buf);
            if (k <= 0 || write(s, buf, size_t(k)) != k) return;
        }
    });
    std::vector<double> us;
    us.reserve(1 << 16);
    char buf[16] = {0};
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        bool ok = write(c, buf, sizeof buf) == ssize_t(sizeof buf);
        size_t got = 0;
        while (ok && got < sizeof buf) {
            ssize_t k = read(c, buf + got, sizeof buf - got);
            ok = k > 0;
            got += size_t(std::max<ssize_t>(k, 0));
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (!ok) {
            state.SkipWithError("ping-pong failed");
            break;
        }
    }
    Percentiles(state, us);
    shutdown(c, SHUT_RDWR);
    close(c);
    echo.join();
    close(s);
}
BENCHMARK(BM_RawTcpPingPong)->UseRealTime();

// A session of one user logs in and out; the pool hands every one of them the same connection
// (pooled) or each makes its own MGP login (new: private share mode, disconnected on logout).
void BM_Logins(benchmark::State& state) {
    const bool pooled = state.range(0) == 1;
    Core core;
    if (!core.ok) {
        state.SkipWithError("no core server");
        return;
    }
    for (auto _ : state) {
        BenchSession s;
        InetLoginInfo r;
        r.service = 16;
        r.user = "alice";
        r.password = "Wonder1and";
        r.shareMode = pooled ? 0 : 1;
        if (s.ConnectPooled(&r) != 0) {
            state.SkipWithError("login failed");
            break;
        }
        s.Logout(pooled ? 0 : 1, pooled ? 600 : 0);
        if (!pooled) PollConnections(3);  // deletes the disconnected connection
    }
    state.SetLabel(pooled ? "pooled" : "new");
    state.counters["logins/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Logins)->Arg(1)->Arg(0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
