// Listings: filling a listing of 10,000 rows and walking it, plainly and through a row map sorted
// by date.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "inetcli/inet_client.h"

namespace {

struct BenchSession : CInetClient {
    BenchSession() : CInetClient(nullptr, 0) {}
    ZPErr Idle() override { return 0; }
};

std::vector<MLItem> Rows(int n) {
    std::vector<MLItem> rows(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        MLItem& m = rows[size_t(i)];
        m.Index = i;
        m.ObjType = 4;
        MLItem::SetStatus(&m, i % 3 ? 0 : 0x80);
        MLItem::SetFieldLong(&m, 1004, 1700000000 + int32_t((int64_t(i) * 7919) % n) * 60);
        std::string name = "message " + std::to_string(i);
        MLItem::SetFieldData(&m, 8010, 0, name.c_str(), name.size());
    }
    return rows;
}

CInetObject* Folder() {
    auto* o = new CInetObject(nullptr, 2, nullptr);
    o->AddRef();  // the bench's hold
    o->ObjID = 70;
    o->fObjType = 2;
    o->fOwnItem.ObjType = 2;
    o->fItemStore = new CMessageListData(160, nullptr);
    o->CanEdit = false;
    return o;
}

// Rows stored as the server's fill brings them, then the end of the fill.
void BM_FillListing(benchmark::State& state) {
    auto rows = Rows(int(state.range(0)));
    for (auto _ : state) {
        CInetObject* o = Folder();
        o->State.state = kObjFilling;
        for (MLItem& m : rows) o->StoreItem(&m);
        o->State.state = kObjReady;
        o->RebuildRowMaps();
        benchmark::DoNotOptimize(o->ListingStore()->RowCount());
        o->Release();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FillListing)->Arg(10000)->Unit(benchmark::kMillisecond);

// A walk over every row: plain (listing order) or through a row map sorted by date (the row map
// is built in the first call).
void BM_WalkListing(benchmark::State& state) {
    auto rows = Rows(10000);
    CInetObject* o = Folder();
    for (MLItem& m : rows) o->StoreItem(&m);
    o->State.state = kObjReady;
    BenchSession s;
    s.fCurrent = o;
    if (state.range(0)) {
        s.fViewFilter.ShowFlags = ViewFilter::kRowMapView | ViewFilter::kAscending;
        s.fViewFilter.SortColumn = 1004;
    }
    for (auto _ : state) {
        MLItem* item = nullptr;
        int n = 0;
        for (int32_t r = s.GetFirstMLItemPtr(&item, 1, nullptr); r == 0; r = s.GetNextMLItemPtr(&item, 1, nullptr)) n++;
        if (n != 10000) state.SkipWithError("walk incomplete");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
    s.fCurrent = nullptr;
    o->Release();
}
BENCHMARK(BM_WalkListing)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
