// The core-server stand-in under load, over loopback TCP with the tests' client: logins per second
// (CAST link, SHA-512 proof), open+close round trips per second with 1 and 200 clients at once,
// open+fill+close of a configuration form (the configuration loader's step) beside a raw TCP echo
// of the same three exchanges, long values written in 1 KiB chunks (the time per MiB should not
// grow with the size), and the web server's Digest and ticket logins beside password logins.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>
#include <memory>
#include <mutex>
#include <string>

#include "zr_loopback.h"
#include "tests/core_client.h"
#include "bench_core.h"

namespace {

// The demo seed's server, with room for 1,024 waiting connections (from one address too).
CoreConfig WideConfig() {
    CoreConfig config;
    config.maxWaiting = 1024;
    config.maxWaitingPerAddress = 1024;
    return config;
}

struct Server : BenchCore {
    Server() : BenchCore("coresrv-bench", WideConfig()) {
        if (!ok) std::abort();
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

// The web server's logins on a new connection each (CAST link), by method: 0 the password in
// the request, 12 and 13 HTTP Digest with MD5-sess and SHA1-sess (the server rebuilds HA1 from the
// stored password), 4 a login ticket, asked for on a connection that stays logged in (the asking
// is part of each login's cost, as it is for the web server).
bool WebLogin(TestClient& t, int method, TestClient* asker) {
    if (!t.Handshake(0x40) || !t.Negotiate(kMGPCryptCAST) || !t.ReadChallenge()) return false;
    tMGPMsg r{};
    if (method == 0) return t.Login("demo", "demo-pass", 0, 5, &r) && R16(r, 0) == 0;
    if (method == 4) {
        asker->SendField(-3, 8085, 110, "");
        std::vector<TestField> answer;
        if (!asker->ReadStream(-3, &answer) || answer.size() != 1 || answer[0].id != 8085) return false;
        std::string ticket = answer[0].value.substr(1);
        t.SendField(-6, 1009, 122, ticket);
        return t.Login("", "", 4, 5, &r) && R16(r, 0) == 0;
    }
    const char* alg = method == 12 ? "MD5" : "SHA1";
    const std::string realm = "demo.example", nonce = "3F1E2D3C4B5A6978", cnonce = "0a4f113b", nc = "00000001";
    std::string ha1 = CoreDigestHex(alg, CoreDigestHex(alg, "demo:" + realm + ":demo-pass") + ":" + nonce + ":" + cnonce);
    std::string tail = nc + ":" + cnonce + ":auth:" + CoreDigestHex(alg, "GET:/Login/index.html");
    std::string response = CoreDigestHex(alg, ha1 + ":" + nonce + ":" + tail);
    t.SendField(-6, 1001, 122, nonce);
    t.SendField(-6, 1013, 122, realm);
    t.SendField(-6, 1014, 122, cnonce);
    t.SendField(-6, 1015, 122, tail);
    t.SendField(-6, 1002, 122, CoreDigestHex("SHA1", t.challenge + response));
    return t.Login("demo", "", method, 5, &r) && R16(r, 0) == 0;
}

void BM_WebLogin(benchmark::State& state) {
    const uint16_t port = TheServer().server->Port();
    const int method = int(state.range(0));
    TestClient asker(port);
    tMGPMsg r{};
    if (method == 4 && (!asker.Handshake(0x40) || !asker.Negotiate(kMGPCryptCAST) || !asker.ReadChallenge() ||
                        !asker.Login("demo", "demo-pass", 0, 5, &r) || R16(r, 0) != 0)) {
        state.SkipWithError("the ticket connection did not log in");
        return;
    }
    for (auto _ : state) {
        TestClient t(port);
        if (!WebLogin(t, method, &asker)) {
            state.SkipWithError("login failed");
            return;
        }
        t.Send(5, tMGPMsg{});
        t.Expect(5, &r);
    }
    state.SetLabel(method == 0 ? "password" : method == 4 ? "ticket" : method == 12 ? "Digest MD5-sess" : "Digest SHA1-sess");
    state.counters["logins/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WebLogin)->Arg(0)->Arg(12)->Arg(13)->Arg(4)->UseRealTime();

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

// The gateway account's login: the server's three opens on the gateway come first and are
// answered as the gateway does.
bool LogInGateway(TestClient& t) {
    if (!t.Handshake(0x40) || !t.Negotiate(kMGPCryptCAST) || !t.ReadChallenge()) return false;
    std::string digest = CoreSHA512Hex(CoreUpper("zaruvevu") + "Gate-Way-1");
    t.SendField(-6, 1002, 122, CoreHMACHex("SHA512", digest, t.challenge));
    tMGPMsg r{};
    if (!t.Login("zaruvevu", "", 14, 5, &r) || R16(r, 0) != 0) return false;
    for (int k = 0; k < 3; k++) {
        int c;
        bool reply;
        if (!t.Receive(&c, &reply, &r)) return false;
    }
    return true;
}

// One configuration form as the loader takes it: open by index in the configuration folder (the
// form's item and fields up to the end of data), a refill from data kind 20 to 32 (the fields
// again, the end of data, the fill's answer), and the close. Three request/answer exchanges.
void BM_OpenFillClose(benchmark::State& state) {
    TestClient t(TheServer().server->Port());
    int16_t folder = LogInGateway(t) ? Open(t, 1, 12) : -1;
    if (folder < 0) {
        state.SkipWithError("login or folder open failed");
        return;
    }
    for (auto _ : state) {
        int16_t id = Open(t, uint16_t(folder), 0);
        tMGPMsg q{};
        W16(q, 0, uint16_t(id));
        W16(q, 2, 1);
        W16(q, 12, 20);
        W16(q, 22, 32);
        t.Send(66, q);
        tMGPMsg r{};
        bool ok = id >= 0;
        while (ok && t.Expect(8, &r) && R16(r, 2) != 24) {
        }
        ok = ok && R16(r, 2) == 24 && t.Expect(66, &r) && R16(r, 0) == 0 && Close(t, id);
        if (!ok) {
            state.SkipWithError("open, fill or close failed");
            return;
        }
    }
    state.counters["round_trips/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenFillClose)->Threads(1)->Threads(50)->UseRealTime();

// A store with the demo user's generated mailbox of 10,000 messages.
struct BigServer : Server {
    BigServer() {
        if (!store.GenerateMailbox("demo", 10000) || !store.GenerateDirectory(1000)) std::abort();
    }
};

BigServer& TheBigServer() {
    static BigServer s;
    return s;
}

// Path open of the demo user's "Generated" folder (10,000 messages), with search records after
// the path when given; reads the listing (headers and each row's list information) to its end
// and closes it. The rows listed, or -1.
int ListGenerated(TestClient& t, const std::string& search) {
    auto attr = [](uint16_t id, uint16_t type, const std::string& v) {
        std::string r{char(id >> 8), char(id), char((v.size() + 2) >> 8), char(v.size() + 2), char(type >> 8), char(type)};
        return r + v;
    };
    std::string attrs = attr(1000, 7, std::string("\0\0", 2)) + attr(1001, 7, std::string("\xFF\xFF", 2)) +
                        attr(1003, 0, std::string("\x09") + "Generated") + search;
    tMGPMsg rec{};
    W16(rec, 0, uint16_t(attrs.size()));
    W16(rec, 2, 1);
    std::memcpy(rec.b + 4, attrs.data(), attrs.size());
    t.Send(68, rec);
    tMGPMsg r{};
    if (!t.Expect(68, &r) || R16(r, 0) != 0) return -1;
    int16_t id = int16_t(R16(r, 12));
    int rows = 0;
    for (;;) {
        tMGPMsg d{};
        if (!t.Expect(8, &d)) return -1;
        if (R16(d, 2) == 24) break;
        if (R16(d, 2) == 44 && int16_t(R16(d, 4)) >= 0 && (R16(d, 8) & 0x8000)) rows++;
    }
    return Close(t, id) ? rows : -1;
}

// Listing 10,000 messages: all of them, and through a search (sender "carol": a quarter).
void BM_ListTenThousandMessages(benchmark::State& state) {
    TestClient t(TheBigServer().server->Port());
    tMGPMsg r{};
    if (!t.Handshake(0x40) || !t.Negotiate(kMGPCryptCAST) || !t.ReadChallenge() ||
        !t.Login("demo", "demo-pass", 0, 5, &r) || R16(r, 0) != 0) {
        state.SkipWithError("login failed");
        return;
    }
    std::string search;
    if (state.range(0)) {
        search = std::string("\x03\xF4\x00\x04\x00\x07\x00\x01", 8);          // 1012, value 1
        search += std::string("\x03\xFB\x00\x08\x00\x00\x05", 7) + "carol";  // 1019 "carol"
    }
    const int want = state.range(0) ? 2500 : 10000;
    for (auto _ : state) {
        if (ListGenerated(t, search) != want) {
            state.SkipWithError("listing incomplete");
            return;
        }
    }
    state.counters["listings/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["rows/s"] = benchmark::Counter(double(state.iterations()) * want, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ListTenThousandMessages)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A directory search whose key ("member") picks the 1,000 generated entries: the request, the
// open answer, 1,000 rows of list information and the end of data, then the close.
void BM_DirectorySearchThousandEntries(benchmark::State& state) {
    TestClient t(TheBigServer().server->Port());
    tMGPMsg r{};
    if (!t.Handshake(0x40) || !t.Negotiate(kMGPCryptCAST) || !t.ReadChallenge() ||
        !t.Login("demo", "demo-pass", 0, 5, &r) || R16(r, 0) != 0) {
        state.SkipWithError("login failed");
        return;
    }
    for (auto _ : state) {
        tMGPMsg rec{};
        W16(rec, 0, 0xFFFF);
        rec.b[7] = 14;
        rec.b[10] = 6;
        std::memcpy(rec.b + 11, "member", 6);
        t.Send(30, rec);
        tMGPMsg a{};
        if (!t.Expect(30, &a) || R16(a, 0) != 0) {
            state.SkipWithError("search refused");
            return;
        }
        int16_t id = int16_t(R16(a, 4));
        int rows = 0;
        for (;;) {
            tMGPMsg d{};
            if (!t.Expect(8, &d)) {
                state.SkipWithError("answer incomplete");
                return;
            }
            if (R16(d, 2) == 24) break;
            if (R16(d, 2) == 44 && (R16(d, 8) & 0x8000)) rows++;
        }
        if (rows != 1000 || !Close(t, id)) {
            state.SkipWithError("rows missing");
            return;
        }
    }
    state.counters["searches/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DirectorySearchThousandEntries)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor for the same exchanges: a raw TCP echo on loopback that answers each of three
// requests of 64 bytes with 1 KiB, with no protocol, cipher or store on either side.
void BM_RawEchoThreeExchanges(benchmark::State& state) {
    int c = -1, s = -1;
    if (!zrtest::LoopbackPair(&c, &s)) {
        state.SkipWithError("no loopback socket");
        return;
    }
    constexpr int kUp = 64, kDown = 1024;
    std::thread echo([s] {
        char buf[kDown] = {0};
        for (;;) {
            int got = 0;
            while (got < kUp) {
                ssize_t k = read(s, buf, size_t(kUp - got));
                if (k <= 0) return;
                got += int(k);
            }
            if (write(s, buf, kDown) != kDown) return;
        }
    });
    char buf[kDown] = {0};
    for (auto _ : state) {
        for (int x = 0; x < 3; x++) {
            int got = 0;
            bool ok = write(c, buf, kUp) == kUp;
            while (ok && got < kDown) {
                ssize_t k = read(c, buf, size_t(kDown - got));
                ok = k > 0;
                got += int(k);
            }
            if (!ok) {
                state.SkipWithError("echo failed");
                break;
            }
        }
    }
    state.counters["round_trips/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    shutdown(c, SHUT_RDWR);
    close(c);
    echo.join();
    close(s);
}
BENCHMARK(BM_RawEchoThreeExchanges);

}  // namespace

BENCHMARK_MAIN();
