// The lookup of a session key that no session made ("mgisac" cookies made up by a client), with
// ten and with a thousand sessions in the pool: a lookup is one probe of the key table, so the two
// cost the same; a walk of the pool per key would cost about a hundred times more at a thousand.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "http/auth/web_sessions.h"
#include "http/http_session.h"
#include "inetcli/inet_client.h"

namespace {

void UnknownKeys(benchmark::State& state) {
    HTTPClearWebSessions();
    CICHTTP s;
    std::snprintf(s.peerAddress, sizeof s.peerAddress, "192.0.2.7");
    std::vector<std::unique_ptr<CICMGConnObject>> conns;
    for (int i = 0; i < state.range(0); i++) {
        conns.push_back(std::make_unique<CICMGConnObject>(-1));
        conns.back()->fState = kConnLoggedIn;
        s.SetConnection(conns.back().get());
        s.MakeSessionData("demo.example", ("user" + std::to_string(i)).c_str(), "p", "", "", "");
    }
    s.SetConnection(nullptr);
    std::mt19937_64 rng(7);
    std::vector<uint64_t> keys(4096);
    for (uint64_t& k : keys) k = rng();
    CICHTTP probe;
    size_t i = 0, found = 0;
    for (auto _ : state) {
        uint64_t k = keys[i++ & 4095];
        found += probe.FindSessionKey(nullptr, 0, uint32_t(k >> 32), uint32_t(k), false, nullptr, 0);
    }
    benchmark::DoNotOptimize(found);
    state.counters["sessions"] = double(HTTPSessionKeyCount());
    conns.clear();
    HTTPClearWebSessions();
}
BENCHMARK(UnknownKeys)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
