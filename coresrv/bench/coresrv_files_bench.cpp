// Files through the gateway's client stack against the demo seed: opening the 10,000-file folder
// "Many" (a row of DAV) until its whole listing is in, and storing a 1 MB upload in "DAV" (the new file made,
// its data fork sent, the server's answer to the next request in). Medians and the slowest run are
// reported in milliseconds.
#include <benchmark/benchmark.h>


#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_client_stack.h"
#include "coresrv/core_server.h"
#include "inetcli/inet_object.h"
#include "data/item_fields.h"

namespace {

// A core server over a fresh copy of the demo seed, and the client module set up to reach it.
struct Core : BenchCoreAndClients {
    Core() : BenchCoreAndClients("coresrv-files-bench") {}
};

bool Login(BenchSession& s) {
    InetLoginInfo r;
    r.service = 16;
    r.user = "demo";
    r.password = "demo-pass";
    return s.ConnectPooled(&r) == 0;
}

void Report(benchmark::State& state, std::vector<double> ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
}

void BM_ListTenThousandFiles(benchmark::State& state) {
    Core core;
    BenchSession s;
    if (!core.ok || !Login(s)) {
        state.SkipWithError("no core server or no login");
        return;
    }
    // "Many" is a link in DAV to a folder outside the desktop: it is opened by its row.
    if (s.OpenPathSpecial(2, "|/0:-1|DAV", nullptr, nullptr) != 0 || s.WaitForObject(-1) != 0) {
        state.SkipWithError("no DAV folder");
        return;
    }
    const int16_t dav = s.GetCurrentObjID();
    int16_t row = -1;
    CRecordDataStore* rows = s.GetInetObject(dav)->ListingStore();
    for (int32_t i = 0; rows && i < rows->RowCount() && row < 0; i++) {
        uint16_t kind = 0;
        uint32_t length = 0;
        const MLItem* item = s.GetObjectListItem(dav, i);
        const uint8_t* v = item ? MLItem::FindField(item, kFieldName, &kind, &length) : nullptr;
        if (v && length == 5 && std::string(reinterpret_cast<const char*>(v + 1), 4) == "Many") row = int16_t(i);
    }
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (row < 0 || s.OpenObject(dav, row, 0) != 0 || s.WaitForObject(-1) != 0) {
            state.SkipWithError("no listing");
            return;
        }
        CInetObject* o = s.GetInetObject(-1);
        const int32_t rows = o && o->ListingStore() ? o->ListingStore()->RowCount() : 0;
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (rows != 10000) {
            state.SkipWithError("the listing is not whole");
            return;
        }
        s.CloseObject(0);
    }
    Report(state, ms);
}
BENCHMARK(BM_ListTenThousandFiles)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UploadOneMegabyte(benchmark::State& state) {
    Core core;
    BenchSession s;
    if (!core.ok || !Login(s) || s.OpenPathSpecial(2, "|/0:-1|DAV", nullptr, nullptr) != 0 || s.WaitForObject(-1) != 0) {
        state.SkipWithError("no core server, login or folder");
        return;
    }
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7 % 253);
    std::vector<double> ms;
    int n = 0;
    for (auto _ : state) {
        const std::string name = "upload-" + std::to_string(++n) + ".bin";
        const auto t0 = std::chrono::steady_clock::now();
        char answer[64];
        if (s.NewUploadedFile(name.c_str(), nullptr, 8, 0) != 0 || s.WaitForObject(-1) != 0 ||
            s.UploadFile(reinterpret_cast<const uint8_t*>(data.data()), data.size(), 12, true) != 0 ||
            s.UploadFile(nullptr, 0, 12, false) != 0 || s.ResolveCID(1001, answer, sizeof answer, nullptr, 0, 0, 0) != 0) {
            state.SkipWithError("the upload failed");
            return;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    Report(state, ms);
}
BENCHMARK(BM_UploadOneMegabyte)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
