// The configuration loader against the core-server stand-in over the demo seed: a full load by a
// fresh loader, the periodic check when nothing changed (with the gateway's notification channel:
// no login at all), a forced refresh (log in, compare every folder, fetch nothing unchanged) and a
// check without a channel (everything compared and read again). Bytes on the wire are counted by
// a relay between the loader and the server, both directions together.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "../tests/core_document.h"
#include "app/is_cfg_loader.h"
#include "coresrv/core_server.h"

namespace {

const int16_t kForms[] = {47, 48, 49, 80, 81, 82, 83, 84, 85};
const char* const kDocuments[] = {"AddHandler",     "Aliases",          "HeaderMatch",      "User.HeaderMatch",
                                  "OAuth Services", "Global Signature", "RSS Feed Template"};

// Forwards every connection made to its port to the server's, counting the bytes both ways.
class CountingRelay {
public:
    explicit CountingRelay(uint16_t target) : target_(target) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t al = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &al) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Accept(); });
    }
    ~CountingRelay() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        if (thread_.joinable()) thread_.join();
        for (auto& t : pumps_) t.join();
    }
    uint16_t Port() const { return port_; }
    uint64_t Bytes() const { return bytes_.load(); }

private:
    void Accept() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int c = accept(listener_, nullptr, nullptr);
            if (c < 0) continue;
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(target_);
            if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(c);
                close(s);
                continue;
            }
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            pumps_.emplace_back([this, c, s] { Pump(c, s); });
        }
    }
    void Pump(int a, int b) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        char buf[16384];
        for (;;) {
            if (poll(p, 2, 200) < 0) break;
            bool done = false;
            for (int i = 0; i < 2 && !done; i++) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = read(p[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    done = true;
                    break;
                }
                bytes_ += uint64_t(n);
                for (ssize_t off = 0; off < n;) {
                    ssize_t w = write(p[1 - i].fd, buf + off, size_t(n - off));
                    if (w <= 0) {
                        done = true;
                        break;
                    }
                    off += w;
                }
            }
            if (done || stop_) break;
        }
        close(a);
        close(b);
    }

    uint16_t target_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> bytes_{0};
    std::thread thread_;
    std::vector<std::thread> pumps_;
};

// A core server over a fresh copy of the demo seed, reached through the relay.
struct Core {
    std::string dir;
    CoreStore store;
    CoreConfig cfg;
    std::unique_ptr<CoreServer> server;
    std::unique_ptr<CountingRelay> relay;
    bool ok = false;
    Core() {
        char tmpl[] = "/tmp/app-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        std::string err;
        if (!store.Open(dir + "/db", ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt", &err)) return;
        cfg.log = [](const std::string&) {};
        server = std::make_unique<CoreServer>(&store, cfg);
        if (!server->Listen("127.0.0.1", 0, &err)) return;
        server->Start();
        relay = std::make_unique<CountingRelay>(server->Port());
        if (!relay->Port() || !WriteConnectionDocument(dir, relay->Port())) return;
        ConnLibStartup(10);
        ok = InetClientInit(20, (dir + "/zaruvevu.mg").c_str(), 32, nullptr, true) == 0;
    }
    ~Core() {
        InetClientShutdownService(0);
        DestroyConnections();
        InetClientEnd();
        relay.reset();
        if (server) server->Stop();
        std::filesystem::remove_all(dir);
    }
};

std::unique_ptr<CISCfgLoader> NewLoader(uint32_t channel) {
    auto l = std::make_unique<CISCfgLoader>();
    l->SetFormList(kForms, 9);
    l->SetDocumentList(kDocuments, 7);
    l->SetClientKind(10);
    l->SetConfigFolderType(kFolderConfig);
    l->SetNotifyChannel(channel);
    return l;
}

void Report(benchmark::State& state, Core& core, uint64_t before, int64_t opensBefore) {
    double n = double(state.iterations());
    state.counters["bytes"] = double(core.relay->Bytes() - before) / n;
    state.counters["opens"] = double(core.server->Opens() - opensBefore) / n;
}

void BM_FullLoad(benchmark::State& state) {
    Core core;
    if (!core.ok) {
        state.SkipWithError("no core server");
        return;
    }
    uint64_t bytes = core.relay->Bytes();
    int64_t opens = core.server->Opens();
    for (auto _ : state) {
        auto loader = NewLoader(9000);
        if (loader->LoadFullConfig() != 0) {
            state.SkipWithError("load failed");
            break;
        }
    }
    Report(state, core, bytes, opens);
}
BENCHMARK(BM_FullLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// The periodic check: 0 forced, or 1 (a refresh that compares everything).
void BM_Check(benchmark::State& state) {
    const uint32_t channel = uint32_t(state.range(0));
    const int force = int(state.range(1));
    Core core;
    if (!core.ok) {
        state.SkipWithError("no core server");
        return;
    }
    auto loader = NewLoader(channel);
    // The loader's own full load is the yardstick the check is named against.
    uint64_t fullBytes = core.relay->Bytes();
    auto fullStart = std::chrono::steady_clock::now();
    if (loader->LoadFullConfig() != 0) {
        state.SkipWithError("load failed");
        return;
    }
    double fullSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - fullStart).count();
    uint64_t bytes = core.relay->Bytes();
    fullBytes = bytes - fullBytes;
    int64_t opens = core.server->Opens();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (loader->CheckForRiveruz(force) != 0) {
            state.SkipWithError("check failed");
            break;
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetLabel(channel ? (force ? "forced refresh, notices on" : "unchanged, notices on")
                           : "no notification channel");
    Report(state, core, bytes, opens);
    double n = double(std::max<int64_t>(state.iterations(), 1));
    state.counters["full_bytes"] = double(fullBytes);
    state.counters["full_ms"] = fullSeconds * 1000;
    state.counters["time_vs_full"] = fullSeconds > 0 ? (seconds / n) / fullSeconds : 0;
    state.counters["bytes_vs_full"] = fullBytes ? state.counters["bytes"] / double(fullBytes) : 0;
}
BENCHMARK(BM_Check)->Args({9000, 0})->Args({9000, 1})->Args({0, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
