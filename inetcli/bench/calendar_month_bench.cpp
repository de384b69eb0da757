// A month view over coresrv's calendars: the demo calendar and the team calendar it links to, with
// generated meetings (a third of each calendar's meetings in both), read over the protocol and
// sorted by the session, entries stored in New York time and shown in Berlin time. Arg: meetings
// in all (1,000 as the test, 10,000 and 30,000 here).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "../tests/core_document.h"
#include "coresrv/core_server.h"
#include "inetcli/inet_client.h"
#include "zp/zp_tz.h"

namespace {

struct BenchSession : CInetClient {
    BenchSession() : CInetClient(nullptr, 0) {}
    ZPErr Idle() override { return 0; }
};

// Wednesday 2027-03-17 12:00: the generated meetings lie around it.
constexpr uint32_t kBase = 3888129600u;

struct Core {
    std::string dir;
    CoreStore store;
    CoreConfig cfg;
    std::unique_ptr<CoreServer> server;
    BenchSession session;
    bool ok = false;
    std::string failed;
    explicit Core(int meetings) {
        char tmpl[] = "/tmp/inetcli-calendar-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        std::string err;
        uint32_t york = ZPTZFindByName("America/New_York"), berlin = ZPTZFindByName("Europe/Berlin");
        failed = "store";
        if (!store.Open(dir + "/db", ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt", &err)) return;
        std::string zones = "profile demo 7008 -1 long " + std::to_string(york) + "\nprofile demo 7007 -1 long " +
                            std::to_string(berlin) + "\n";
        if (!store.Seed(zones, &err)) return;
        failed = "generate";
        // Each calendar 60% of the meetings: the middle fifth in both.
        int each = meetings * 3 / 5;
        if (!store.GenerateCalendarEntries(330, 0, each, york) ||
            !store.GenerateCalendarEntries(410, meetings - each, each, york))
            return;
        failed = "server";
        cfg.log = [](const std::string&) {};
        server = std::make_unique<CoreServer>(&store, cfg);
        if (!server->Listen("127.0.0.1", 0, &err)) return;
        server->Start();
        if (!WriteConnectionDocument(dir, server->Port())) return;
        ConnLibStartup(10);
        if (InetClientInit(20, (dir + "/zaruvevu.mg").c_str(), 32, nullptr, true) != 0) return;
        failed = "login";
        InetLoginInfo r;
        r.service = 16;
        r.user = "demo";
        r.password = "demo-pass";
        if (session.ConnectPooled(&r) != 0) return;
        failed = "open";
        if (session.OpenPathSpecial(2, "|/1:12|Calendar", nullptr, nullptr) != 0 || session.WaitForObject(-1) != 0)
            return;
        ok = true;
    }
    ~Core() {
        session.Logout(0, 0);
        InetClientShutdownService(0);
        DestroyConnections();
        InetClientEnd();
        if (server) server->Stop();
        std::filesystem::remove_all(dir);
    }
};

void BM_MonthViewOverTheProtocol(benchmark::State& state) {
    Core core(int(state.range(0)));
    if (!core.ok) {
        state.SkipWithError(("set-up failed at " + core.failed).c_str());
        return;
    }
    int64_t pieces = 0;
    for (auto _ : state) {
        MeetingSorterRequest r{};
        r.formID = 158;
        r.baseTime = kBase;
        r.options = 2;
        r.depthLimit = 3;
        if (core.session.RunMeetingSorter(&r) != 0) {
            state.SkipWithError("the month view failed");
            return;
        }
        pieces = core.session.Sorter()->Count();
    }
    state.counters["pieces"] = double(pieces);
    state.counters["meetings_per_s"] =
        benchmark::Counter(double(state.range(0)) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MonthViewOverTheProtocol)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
