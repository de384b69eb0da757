// Streamed downloads: a 100 MB data fork passed through the download's two buffers (the server is
// played in-process on the connection's scripted peer, so the figure is the download's own cost
// without the network), and socat copying a file of the same size over loopback TCP for scale.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "inetcli/inet_client.h"
#include "inetcli/stream_download.h"
#include "mgp_conn_fake.h"
#include "zr_temp_dir.h"

namespace {

constexpr uint64_t kSize = 100ull << 20;

// A logged-in connection on the scripted peer (the connection tests' fixture, used outside a test).
struct Rig : LoggedInTest {
    void TestBody() override {}
    void Up() { SetUp(); }
    void Down() { TearDown(); }
    FakeSession* Peer() { return s; }
    TestConn* Conn() { return c; }
};

// A session whose waits play the server: each range request of the download is answered with its
// bytes, the last record flagged, then the end of data; an abort is confirmed.
struct ServerSession : CInetClient {
    ServerSession(FakeSession* link) : CInetClient(nullptr, 0), link(link) {}
    ZPErr Idle() override { return 0; }
    ZPErr IdleConn(int32_t) override {
        Serve();
        return 0;
    }
    void Serve() {
        std::vector<Msg> requests;
        requests.swap(link->sent);
        std::vector<uint8_t> r(kMGPRecvRecord, 0);
        for (const Msg& m : requests) {
            if (m.cls != 66) continue;
            uint16_t ranged;
            memcpy(&ranged, m.rec.data() + 2, 2);
            std::fill(r.begin(), r.end(), 0);
            if (!ranged) {
                d->RequestMatch(66, r.data());
                continue;
            }
            uint64_t from, to;
            memcpy(&from, m.rec.data() + 4, 8);
            memcpy(&to, m.rec.data() + 14, 8);
            to = std::min(to, kSize);
            int16_t id = d->ObjID, minus = -1;
            uint16_t kind = 12;
            for (uint64_t p = from; p < to;) {
                uint32_t n = uint32_t(std::min<uint64_t>(to - p, kMGPMaxBody - 10));
                memcpy(r.data(), &id, 2);
                memcpy(r.data() + 2, &kind, 2);
                memcpy(r.data() + 4, &minus, 2);
                uint16_t word = uint16_t(n | (p + n == to ? 0x8000 : 0));
                memcpy(r.data() + 8, &word, 2);
                for (uint32_t i = 0; i < n; i++) r[10 + i] = uint8_t(p + i);
                d->HandleObjData(r.data());
                delivered += n;
                p += n;
            }
            uint16_t end = 24;
            std::fill(r.begin(), r.end(), 0);
            memcpy(r.data(), &id, 2);
            memcpy(r.data() + 2, &end, 2);
            d->HandleObjData(r.data());
        }
    }
    FakeSession* link;
    CStreamDownload* d = nullptr;
    uint64_t delivered = 0;
};

void BM_StreamDownload100MB(benchmark::State& state) {
    Rig rig;
    rig.Up();
    std::vector<uint8_t> chunk(size_t(state.range(0)));
    for (auto _ : state) {
        ServerSession server(rig.Peer());
        auto* d = new CStreamDownload(rig.Conn(), 2, nullptr);
        d->ObjID = 40;
        d->fObjType = 6;
        memcpy(d->FileInfo + kFileInfoDataFork, &kSize, 8);
        d->Fork = 12;
        d->State = {kObjPaused, 0, -1};
        server.d = d;
        uint64_t position = 0;
        while (position < kSize) {
            uint64_t n = chunk.size();
            int32_t r = d->ReadData(kDataDataFork, chunk.data(), &n, &position, 1, &server);
            if (r != 0) {
                state.SkipWithError("read failed");
                break;
            }
            // Byte k of the fork is k's low byte.
            if (n && (chunk[0] != uint8_t(position - n) || chunk[n - 1] != uint8_t(position - 1))) {
                state.SkipWithError("wrong bytes");
                break;
            }
        }
        if (server.delivered < kSize) state.SkipWithError("fork not delivered whole");
        benchmark::DoNotOptimize(chunk.data());
        d->Release();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
    rig.Down();
}
BENCHMARK(BM_StreamDownload100MB)->Arg(65536)->Arg(300000)->Unit(benchmark::kMillisecond)->UseRealTime();

// socat sends the file over loopback TCP to a socat that writes it to /dev/null.
void BM_SocatLoopback100MB(benchmark::State& state) {
    zrtest::TempDir dir{"streambench"};
    std::string file = dir.path() + "/fork.bin";
    {
        std::ofstream out(file, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (uint64_t p = 0; p < kSize; p += block.size()) {
            memset(block.data(), int(p >> 20), block.size());
            out.write(block.data(), std::streamsize(block.size()));
        }
    }
    int port = 30000 + int(getpid() % 20000);
    for (auto _ : state) {
        std::string recv = "socat -u TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr OPEN:/dev/null &";
        std::string send = "socat -u FILE:" + file + " TCP:127.0.0.1:" + std::to_string(port) + ",retry=50,interval=0.01";
        if (system(recv.c_str()) != 0) {
            state.SkipWithError("socat listener did not start");
            break;
        }
        auto t0 = std::chrono::steady_clock::now();
        int rc = system(send.c_str());
        auto t1 = std::chrono::steady_clock::now();
        if (rc != 0) {
            state.SkipWithError("socat copy failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_SocatLoopback100MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
