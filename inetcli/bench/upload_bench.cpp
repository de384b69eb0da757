// Uploading a 20 MB file in chunks through a session against the core-server stand-in on loopback,
// beside sending the same bytes over a raw TCP socket on loopback (a reader thread drains it).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zr_loopback.h"
#include "../tests/core_document.h"
#include "coresrv/core_server.h"
#include "inetcli/inet_client.h"

namespace {

constexpr size_t kFileBytes = 20u << 20;

struct BenchSession : CInetClient {
    BenchSession() : CInetClient(nullptr, 0) {}
    ZPErr Idle() override { return 0; }
};

struct Core {
    std::string dir;
    CoreStore store;
    CoreConfig cfg;
    std::unique_ptr<CoreServer> server;
    bool ok = false;
    Core() {
        char tmpl[] = "/tmp/inetcli-upload-XXXXXX";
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

std::vector<uint8_t> Payload() {
    std::vector<uint8_t> data(kFileBytes);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 31 + 7);
    return data;
}

// New file in alice's mailbox, the whole fork in chunks with the end mark, the close, then one
// name/value round trip: the stand-in handles requests in order, so when its answer is in, the
// fork is stored.
void BM_UploadChunked20MB(benchmark::State& state) {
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
    if (s.ConnectPooled(&r) != 0 || s.OpenTypedFolder(1) != 0 || s.WaitForObject(-1) != 0) {
        state.SkipWithError("login or open failed");
        return;
    }
    std::vector<uint8_t> data = Payload();
    int n = 0;
    for (auto _ : state) {
        std::string name = "upload-" + std::to_string(n++) + ".bin";
        if (s.NewUploadedFile(name.c_str(), nullptr, 0, 0) != 0 || s.UploadFile(data.data(), data.size(), 12, true) != 0 ||
            s.UploadFile(nullptr, 0, 12, false) != 0 || s.ResolveCID(1001, nullptr, 0, nullptr, 0, 0, 0) != 0) {
            state.SkipWithError("upload failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
    state.counters["chunk_bytes"] = InetUploadChunkSize(s.Connection()->fSession->GetPacketSize());
}
BENCHMARK(BM_UploadChunked20MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same bytes written to a loopback TCP socket in 64 KiB writes; the iteration ends when the
// reader has taken every byte.
void BM_RawTcp20MB(benchmark::State& state) {
    int c = -1, sv = -1;
    if (!zrtest::LoopbackPair(&c, &sv)) {
        state.SkipWithError("no loopback socket");
        return;
    }
    std::vector<uint8_t> data = Payload();
    for (auto _ : state) {
        std::thread reader([sv] {
            std::vector<uint8_t> buf(1 << 16);
            size_t got = 0;
            while (got < kFileBytes) {
                ssize_t k = read(sv, buf.data(), buf.size());
                if (k <= 0) break;
                got += size_t(k);
            }
        });
        size_t at = 0;
        while (at < data.size()) {
            ssize_t k = write(c, data.data() + at, std::min<size_t>(data.size() - at, 1 << 16));
            if (k <= 0) break;
            at += size_t(k);
        }
        reader.join();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
    close(c);
    close(sv);
}
BENCHMARK(BM_RawTcp20MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
