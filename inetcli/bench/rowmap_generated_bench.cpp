// A session's row map over coresrv's generated mailbox of 100,000 messages: the listing's arrival
// over the protocol, then rebuilds on a worker thread (sorted by subject and grouped by thread, and
// sorted by date) while another task counts its turns. The first rebuild by subject is checked
// against Python's sorted() with ICU's collator (counter python_order: 1 when equal).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../tests/core_document.h"
#include "coresrv/core_server.h"
#include "data/row_map.h"
#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "zp/zp_locale.h"
#include "zp/zp_task.h"
#include "zp/zp_worker.h"
#include "zr_kernel.h"

namespace {

constexpr int kMessages = 100000;

struct BenchSession : CInetClient {
    BenchSession() : CInetClient(nullptr, 0) {}
    ZPErr Idle() override { return 0; }
};

// A core server over the demo seed with the generated folder in the gateway's configuration
// folder, the module set up to reach it and a session with the folder open and filled.
struct Core {
    std::string dir;
    CoreStore store;
    CoreConfig cfg;
    std::unique_ptr<CoreServer> server;
    BenchSession session;
    CInetObject* folder = nullptr;
    double fillSeconds = 0;
    bool ok = false;
    Core() {
        char tmpl[] = "/tmp/inetcli-rowmap-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        std::string err;
        if (!store.Open(dir + "/db", ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt", &err)) return;
        if (!store.GenerateMailboxIn(102, kMessages)) return;
        cfg.log = [](const std::string&) {};
        server = std::make_unique<CoreServer>(&store, cfg);
        if (!server->Listen("127.0.0.1", 0, &err)) return;
        server->Start();
        if (!WriteConnectionDocument(dir, server->Port())) return;
        ConnLibStartup(10);
        if (InetClientInit(20, (dir + "/zaruvevu.mg").c_str(), 32, nullptr, true) != 0) return;
        InetLoginInfo r;
        r.service = 14;
        r.isPublic = 1;
        if (session.ConnectPooled(&r) != 0) return;
        auto start = std::chrono::steady_clock::now();
        if (session.OpenPathSpecial(2, "|/1:12|Generated", nullptr, nullptr) != 0) return;
        folder = session.GetInetObject(-1);
        if (!folder || session.WaitForObject(-1) != 0) return;
        fillSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ok = folder->ListingStore() && folder->ListingStore()->RowCount() == kMessages;
    }
    ~Core() {
        InetClientShutdownService(0);
        DestroyConnections();
        InetClientEnd();
        if (server) server->Stop();
        std::filesystem::remove_all(dir);
    }
};

Core& TheCore() {
    static Core* core = new Core;  // one fill for every benchmark of the run
    return *core;
}

std::vector<int32_t> PythonOrder(const CRecordDataStore* listing, const std::string& dir) {
    std::string in = dir + "/rows.txt", out = dir + "/order.txt", script = dir + "/order.py";
    {
        std::ofstream f(in, std::ios::binary);
        for (int32_t r = 0; r < listing->RowCount(); r++) {
            const MLItem* m = const_cast<CRecordDataStore*>(listing)->GetItem(r);
            const uint8_t* p = MLItem::GetFieldPtr(m, 8010);
            f << MLItem::GetThreadID(m) << '\t' << std::string(reinterpret_cast<const char*>(p + 1), p[0]) << '\n';
        }
    }
    {
        std::ofstream f(script);
        f << "import icu, sys\n"
             "coll = icu.Collator.createInstance(icu.Locale('en_US'))\n"
             "rows = [l.rstrip('\\n').split('\\t', 1) for l in open(sys.argv[1], encoding='utf-8')]\n"
             "order = sorted(range(len(rows)), key=lambda i: (coll.getSortKey(rows[i][1]), i))\n"
             "groups = {}\n"
             "for i in order: groups.setdefault(rows[i][0], []).append(i)\n"
             "with open(sys.argv[2], 'w') as f:\n"
             "    for g in groups.values():\n"
             "        for i in g: f.write('%d\\n' % i)\n";
    }
    std::vector<int32_t> order;
    if (std::system(("/usr/bin/python3 " + script + " " + in + " " + out).c_str()) != 0) return order;
    std::ifstream f(out);
    for (int32_t v; f >> v;) order.push_back(v);
    return order;
}

// Arg 0: by subject (8010) grouped by thread (38); arg 1: by date (1004), no groups.
void BM_GeneratedRebuildOnWorker(benchmark::State& state) {
    Core& core = TheCore();
    if (!core.ok) {
        state.SkipWithError("no generated listing");
        return;
    }
    ZPSetLocaleName("en_US");
    ZPSetMaxWorkers(2);
    ZPSetMaxDedicatedWorkers(0);
    if (!ZPInitWorkerThreads()) {
        state.SkipWithError("no workers");
        return;
    }
    CInetObject* o = core.folder;
    CRecordDataStore* listing = o->ListingStore();
    CInetRowMap* map = o->GetRowMap(0, true);
    ViewFilter f;
    f.ShowFlags = ViewFilter::kRowMapView | ViewFilter::kAscending;
    f.SortColumn = state.range(0) == 0 ? 8010 : 1004;
    f.GroupColumn = state.range(0) == 0 ? 38 : -1;
    uint64_t turnsTotal = 0;
    for (auto _ : state) {
        map->ChangeStore(nullptr);  // every iteration a full rebuild
        bool done = false;
        uint64_t turns = 0;
        std::function<void()> rebuild = [&] {
            o->FilterRowMap(map, &f, listing);
            done = true;
        };
        std::function<void()> other = [&] {
            while (!done) {
                turns++;
                ZPTaskYield();
            }
        };
        zrtest::RunKernel([&] {
            zrtest::Spawn(&rebuild, 1 << 20);
            zrtest::Spawn(&other);
        });
        turnsTotal += turns;
        if (map->RowCount() != kMessages) state.SkipWithError("rows missing");
    }
    state.counters["rows/s"] = benchmark::Counter(double(state.iterations()) * kMessages, benchmark::Counter::kIsRate);
    state.counters["other_task_turns"] = double(turnsTotal) / double(state.iterations());
    state.counters["fill_s"] = core.fillSeconds;
    if (state.range(0) == 0) {
        std::vector<int32_t> expected = PythonOrder(listing, core.dir), got;
        for (int32_t d = 0; d < map->RowCount(); d++) got.push_back(map->GetRowItemLocked(d));
        state.counters["python_order"] = expected.size() == size_t(kMessages) && got == expected ? 1 : 0;
    }
    ZPStopWorkerThreads();
    ZPSetMaxWorkers(64);
    ZPSetMaxDedicatedWorkers(-1);
    ZPSetLocaleName(nullptr);
}
BENCHMARK(BM_GeneratedRebuildOnWorker)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
