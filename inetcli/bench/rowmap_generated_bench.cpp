// A session's row map over coresrv's generated mailbox: the listing arrives over the protocol (a
// listing holds at most 32,767 rows: row indexes travel as 16-bit values), then rebuilds on a
// worker thread, sorted by subject and grouped by thread or sorted by date, while another task
// counts its turns: over the listing itself and over 100,000 rows made of its items repeated
// (each copy its own row). Each rebuild by subject is checked against Python's sorted() with ICU's
// collator (counter python_order: 1 when equal).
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

constexpr int kMessages = 32767;  // the most one listing holds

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
    std::string failed;  // the step that failed
    Core() {
        char tmpl[] = "/tmp/inetcli-rowmap-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        std::string err;
        failed = "store";
        if (!store.Open(dir + "/db", ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt", &err)) return;
        failed = "generate";
        if (!store.GenerateMailboxIn(102, kMessages)) return;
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
        r.service = 14;
        r.isPublic = 1;
        if (session.ConnectPooled(&r) != 0) return;
        auto start = std::chrono::steady_clock::now();
        failed = "open";
        if (session.OpenPathSpecial(2, "|/1:12|Generated", nullptr, nullptr) != 0) return;
        folder = session.GetInetObject(-1);
        failed = "fill";
        if (!folder || session.WaitForObject(-1) != 0) return;
        failed = "rows";
        fillSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ok = folder->ListingStore() && folder->ListingStore()->RowCount() == kMessages;
        if (!ok && folder->ListingStore()) failed += " " + std::to_string(folder->ListingStore()->RowCount());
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

// The listing's items repeated up to rows rows, each copy with its own row index.
std::unique_ptr<CRecordDataStore> Repeated(CRecordDataStore* listing, int32_t rows) {
    auto out = std::make_unique<CRecordDataStore>(0);
    for (int32_t r = 0; r < rows; r++) {
        MLItem copy;
        if (!MLItem::CopyFrom(&copy, listing->GetItem(r % listing->RowCount()))) return nullptr;
        copy.Index = r;
        if (out->SetItem(r, &copy) != 0) return nullptr;
    }
    return out;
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

// Args: rows (the listing's own 32,767 or 100,000), then 0 by subject (8010) grouped by thread
// (38) or 1 by date (1004), no groups.
void BM_GeneratedRebuildOnWorker(benchmark::State& state) {
    Core& core = TheCore();
    if (!core.ok) {
        state.SkipWithError(("no generated listing: " + core.failed).c_str());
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
    const int32_t rows = int32_t(state.range(0));
    const bool bySubject = state.range(1) == 0;
    std::unique_ptr<CRecordDataStore> repeated;
    CRecordDataStore* listing = o->ListingStore();
    if (rows != listing->RowCount()) {
        repeated = Repeated(listing, rows);
        listing = repeated.get();
    }
    CInetRowMap* map = o->GetRowMap(0, true);
    if (!listing || !map) {
        state.SkipWithError("no rows");
        return;
    }
    ViewFilter f;
    f.ShowFlags = ViewFilter::kRowMapView | ViewFilter::kAscending;
    f.SortColumn = bySubject ? 8010 : 1004;
    f.GroupColumn = bySubject ? 38 : -1;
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
        if (map->RowCount() != rows) state.SkipWithError("rows missing");
    }
    state.counters["rows/s"] = benchmark::Counter(double(state.iterations()) * rows, benchmark::Counter::kIsRate);
    state.counters["other_task_turns"] = double(turnsTotal) / double(state.iterations());
    state.counters["fill_s"] = core.fillSeconds;
    if (bySubject) {
        std::vector<int32_t> expected = PythonOrder(listing, core.dir), got;
        for (int32_t d = 0; d < map->RowCount(); d++) got.push_back(map->GetRowItemLocked(d));
        state.counters["python_order"] = expected.size() == size_t(rows) && got == expected ? 1 : 0;
    }
    map->ChangeStore(nullptr);  // the repeated rows go with this run
    ZPStopWorkerThreads();
    ZPSetMaxWorkers(64);
    ZPSetMaxDedicatedWorkers(-1);
    ZPSetLocaleName(nullptr);
}
BENCHMARK(BM_GeneratedRebuildOnWorker)
    ->Args({kMessages, 0})
    ->Args({kMessages, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
