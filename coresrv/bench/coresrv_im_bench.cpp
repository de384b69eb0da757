// An instant message from one user's connection to the other user's event: demo writes and sends
// an instant message to alice through the gateway's client stack, and the time runs until alice's
// connection, watching the conversation folder, takes the list event of the new message. The
// median and the 99th percentile of the round trips are reported (microseconds); im_bench.py runs
// this beside Prosody relaying the same messages between two slixmpp clients.
#include <benchmark/benchmark.h>


#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_client_stack.h"
#include "coresrv/core_server.h"
#include "zp/zp_endian.h"

namespace {

constexpr uint32_t kAliceCid = 1001, kDemoCid = 1004;

// A core server over a fresh copy of the demo seed, and the client module set up to reach it.
struct Core : BenchCoreAndClients {
    Core() : BenchCoreAndClients("coresrv-im-bench") {}
};

ZPErr Login(BenchSession& s, const char* user, const char* password) {
    InetLoginInfo r;
    r.service = 16;
    r.user = user;
    r.password = password;
    return s.ConnectPooled(&r);
}

ZPErr SendIM(BenchSession& s, const std::string& body) {
    uint32_t ids[2] = {kAliceCid, kDemoCid};
    if (ZPErr r = s.OpenObject(-7, 23032, false)) return r;
    if (ZPErr r = s.WaitForObject(-1)) return r;
    ZPErr r = s.AddMGXIMRecipients(4, -1, ids, 2, -1);
    if (r == 0) r = s.SetItemSubject("Bench", -1);
    if (r == 0) r = s.AddBodyText(body.data(), body.size(), 0);
    if (r == 0) r = s.Send(-1, 0, 0, 0);
    if (r == 0) r = s.WaitForObject(-1);
    s.CloseObject(-1);
    return r;
}

// Drives the connections until the session has list event code for the object (others are
// passed over); false after 10 seconds without it.
bool WaitEvent(BenchSession& s, int32_t code, int16_t objId) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        for (InetEvent e = s.GetEvent(); e.code != kInetNoEvent; e = s.GetEvent())
            if (e.code == code && int16_t(ZPLoad16(e.data)) == objId) return true;
        PollConnections(3);
    }
    return false;
}

void BM_InstantMessageToEvent(benchmark::State& state) {
    Core core;
    BenchSession demo, alice;
    if (!core.ok || Login(demo, "demo", "demo-pass") != 0 || Login(alice, "alice", "Wonder1and") != 0) {
        state.SkipWithError("no core server or no login");
        return;
    }
    // The first message makes the pair's conversation folder, which alice then watches.
    if (alice.OpenTypedFolder(72) != 0 || alice.WaitForObject(-1) != 0) {
        state.SkipWithError("no collection");
        return;
    }
    const int16_t collection = alice.GetCurrentObjID();
    if (alice.RequestAsyncRiveruz(collection) != 0 || SendIM(demo, "warm-up") != 0 || !WaitEvent(alice, 13, collection) ||
        alice.OpenObject(collection, 0, false) != 0 || alice.WaitForObject(-1) != 0) {
        state.SkipWithError("no conversation folder");
        return;
    }
    const int16_t folder = alice.GetCurrentObjID();
    alice.RequestAsyncRiveruz(folder);
    std::vector<double> us;
    const std::string body = "A line of about the length people type in a chat, sent once again.";
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (SendIM(demo, body) != 0 || !WaitEvent(alice, 13, folder)) {
            state.SkipWithError("a message did not arrive");
            return;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_InstantMessageToEvent)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
