// The core-server stand-in under load, over loopback TCP with the tests' client: logins per second
// (CAST link, SHA-512 proof), open+close round trips per second with 1 and 200 clients at once,
// and long values written in 1 KiB chunks (the time per MiB should not grow with the size).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "tests/core_client.h"

namespace {

struct Server {
    std::string dir;
    CoreStore store;
    std::unique_ptr<CoreServer> server;
    Server() {
        char t[] = "/tmp/coresrv-bench-XXXXXX";
        dir = mkdtemp(t);
        std::string err;
        if (!store.Open(dir + "/db", ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt", &err)) std::abort();
        CoreConfig config;
        config.log = [](const std::string&) {};
        config.maxWaiting = 1024;
        config.maxWaitingPerAddress = 1024;
        server = std::make_unique<CoreServer>(&store, config);
        if (!server->Listen("127.0.0.1", 0, &err)) std::abort();
        server->Start();
    }
    ~Server() {
        server->Stop();
        std::filesystem::remove_all(dir);
    }
};

Server& TheServer() {
    static Server s;
    return s;
}

bool LogIn(TestClient& t) {
    if (!t.Handshake(0x40) || !t.Negotiate(kMGPCryptCAST) || !t.ReadChallenge()) return false;
    std::string digest = CoreSHA512Hex(CoreUpper("alice") + "Wonder1and");
    t.SendField(-6, 1002, 122, CoreHMACHex("SHA512", digest, t.challenge));
    tMGPMsg r{};
    return t.Login("alice", "", 14, 5, &r) && R16(r, 0) == 0;
}

// Opens with class 7 and reads up to the end-of-data marker; the new object id, or -1.
int16_t Open(TestClient& t, uint16_t parent, uint16_t index) {
    tMGPMsg rec{};
    W16(rec, 0, parent);
    W16(rec, 2, index);
    t.Send(7, rec);
    tMGPMsg r{};
    if (!t.Expect(7, &r) || R16(r, 0) != 0) return -1;
    int16_t id = int16_t(R16(r, 4));
    for (;;) {
        tMGPMsg d{};
        if (!t.Expect(8, &d)) return -1;
        if (R16(d, 2) == 24) return id;
    }
}

bool Close(TestClient& t, int16_t id) {
    tMGPMsg c{};
    W16(c, 0, uint16_t(id));
    t.Send(12, c);
    tMGPMsg r{};
    return t.Expect(12, &r) && R16(r, 0) == 0;
}

// A whole login on a new connection: handshake, key negotiation (RSA), CAST, proof, logout.
void BM_Login(benchmark::State& state) {
    const uint16_t port = TheServer().server->Port();
    for (auto _ : state) {
        TestClient t(port);
        if (!LogIn(t)) {
            state.SkipWithError("login failed");
            return;
        }
        t.Send(5, tMGPMsg{});
        tMGPMsg r{};
        t.Expect(5, &r);
    }
    state.counters["logins/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Login)->Threads(1)->Threads(200)->UseRealTime();

// Open the desktop from the login reply's object id and close it again, on one logged-in
// connection per client thread.
void BM_OpenClose(benchmark::State& state) {
    TestClient t(TheServer().server->Port());
    if (!LogIn(t)) {
        state.SkipWithError("login failed");
        return;
    }
    for (auto _ : state) {
        int16_t id = Open(t, t.ownObjId, 0xFFFF);
        if (id < 0 || !Close(t, id)) {
            state.SkipWithError("open or close failed");
            return;
        }
    }
    state.counters["round_trips/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenClose)->Threads(1)->Threads(200)->UseRealTime();

// A value of the given MiB sent as a field update plus 1 KiB chunks, complete once the next
// request (a one-field read) arrives.
void BM_ChunkedWrite(benchmark::State& state) {
    TestClient t(TheServer().server->Port());
    int16_t id = LogIn(t) ? Open(t, 0, 7) : -1;
    if (id < 0) {
        state.SkipWithError("login or open failed");
        return;
    }
    const size_t size = size_t(state.range(0)) << 20;
    std::string chunk(1024, 'c');
    for (auto _ : state) {
        t.SendField(id, 1010, 122, std::string(), -1);
        tMGPMsg c{};
        W16(c, 0, uint16_t(id));
        W16(c, 2, 1010);
        W16(c, 4, 0xFFFF);
        W16(c, 10, uint16_t(chunk.size()));
        std::memcpy(c.b + 12, chunk.data(), chunk.size());
        for (size_t off = 0; off < size; off += chunk.size()) {
            W32(c, 6, uint32_t(2 + off));
            t.Send(10, c);
        }
        tMGPMsg q{};
        W16(q, 0, uint16_t(id));
        W16(q, 2, 1);
        W16(q, 12, 1001);
        W16(q, 22, 1001);
        t.Send(66, q);
        tMGPMsg r{};
        if (!t.Expect(8, &r) || !t.Expect(8, &r) || !t.Expect(66, &r)) {
            state.SkipWithError("read after the write failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    state.counters["s/MiB"] = benchmark::Counter(double(state.range(0)) * double(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChunkedWrite)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
