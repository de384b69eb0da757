// Items loaded per second, field lookups per second, and row-map rebuilds of 10,000 and 100,000
// rows by date and by subject, beside std::sort over ICU sort keys of the same subjects.
#include <benchmark/benchmark.h>
#include <unicode/ucol.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "data/record_store.h"
#include "data/row_map.h"
#include "zp/zp_endian.h"
#include "zp/zp_locale.h"

namespace {

std::string Subject(uint32_t i) {
    static const char* const kWords[] = {"résumé", "Resume", "Zebra", "zèbre", "apple", "Äpfel", "éclair",
                                         "Œuvre",  "oeuvre", "Note",  "ñandú", "nandu", "İstanbul", "ss-test"};
    uint32_t x = i * 2654435761u;
    return std::string(kWords[x % 14]) + " " + kWords[(x >> 8) % 14] + " " + std::to_string((x >> 16) % 1000);
}

void AddRecord(std::vector<uint8_t>& d, uint16_t id, uint16_t kind, const void* v, size_t n) {
    size_t at = d.size();
    d.resize(at + 6 + n);
    ZPPutBE16(d.data() + at, id);
    ZPPutBE16(d.data() + at + 2, uint16_t(n + 2));
    ZPPutBE16(d.data() + at + 4, kind);
    memcpy(d.data() + at + 6, v, n);
}

// An object-data block like the core server's: type record, subject, date, ids.
std::vector<uint8_t> Block(uint32_t i) {
    std::vector<uint8_t> d;
    uint8_t type[16] = {4};
    AddRecord(d, 2, 101, type, 16);
    std::string s = Subject(i);
    std::vector<uint8_t> p(1, uint8_t(s.size()));
    p.insert(p.end(), s.begin(), s.end());
    AddRecord(d, 9, 0, p.data(), p.size());
    uint8_t date[4];
    ZPPutBE32(date, 3600000000u - i * 61u);
    AddRecord(d, 1004, 14, date, 4);
    uint8_t id[8] = {0, 0, 0, 0, uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
    AddRecord(d, 38, 122, id, 8);
    AddRecord(d, 39, 122, id, 8);
    for (uint16_t f = 1100; f < 1110; f++) AddRecord(d, f, 14, date, 4);
    std::vector<uint8_t> block(10, 0);
    uint16_t len = uint16_t(d.size() | 0x8000);
    memcpy(block.data() + 8, &len, 2);
    block.insert(block.end(), d.begin(), d.end());
    return block;
}

void BM_LoadItems(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> blocks;
    for (uint32_t i = 0; i < 1000; i++) blocks.push_back(Block(i));
    MLItem item;
    size_t k = 0;
    for (auto _ : state) {
        const std::vector<uint8_t>& b = blocks[k++ % blocks.size()];
        MLItem::InitFromObjData(&item, b.data(), int32_t(b.size() - 10), 65001, true, true);
        benchmark::DoNotOptimize(MLItem::FieldCount(&item));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadItems);

void BM_FieldLookups(benchmark::State& state) {
    std::vector<uint8_t> b = Block(7);
    MLItem item;
    MLItem::InitFromObjData(&item, b.data(), int32_t(b.size() - 10), 65001, true, true);
    static const uint16_t kIds[] = {9, 1004, 38, 1105, 40, 1109};
    size_t k = 0;
    for (auto _ : state) benchmark::DoNotOptimize(MLItem::GetFieldLong(&item, kIds[k++ % 6]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FieldLookups);

struct Listing {
    CRecordDataStore store{0};
    explicit Listing(int32_t n) {
        MLItem item;
        for (int32_t i = 0; i < n; i++) {
            std::vector<uint8_t> b = Block(uint32_t(i));
            MLItem::InitFromObjData(&item, b.data(), int32_t(b.size() - 10), 65001, true, true);
            item.Index = i;
            store.SetItem(i, &item);
        }
    }
};

void BM_Rebuild(benchmark::State& state) {
    ZPSetLocaleName("en_US");
    int32_t n = int32_t(state.range(0));
    int32_t column = int32_t(state.range(1));
    static Listing* listings[2] = {};
    Listing*& l = listings[n == 10000 ? 0 : 1];
    if (!l) l = new Listing(n);
    CInetRowMap map;
    map.AttachStore(&l->store);
    ViewFilter f;
    f.SortColumn = column;
    f.ShowFlags = ViewFilter::kAscending;
    map.SetFilter(&f);
    for (auto _ : state) {
        map.Rebuild();
        benchmark::DoNotOptimize(map.RowCount());
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetLabel(column == 9 ? "by subject" : "by date");
}
BENCHMARK(BM_Rebuild)->Args({10000, 1004})->Args({10000, 9})->Args({100000, 1004})->Args({100000, 9})
    ->Unit(benchmark::kMillisecond);

// The floor: ICU sort keys of the same subjects made and sorted with std::sort.
void BM_IcuSortKeys(benchmark::State& state) {
    int32_t n = int32_t(state.range(0));
    std::vector<std::u16string> subjects;
    for (int32_t i = 0; i < n; i++) {
        std::string s = Subject(uint32_t(i));
        std::u16string u;
        int32_t j = 0;
        while (j < int32_t(s.size())) {
            UChar32 c;
            U8_NEXT(s.data(), j, int32_t(s.size()), c);
            if (c <= 0xFFFF) u.push_back(char16_t(c));
            else {
                u.push_back(char16_t(U16_LEAD(c)));
                u.push_back(char16_t(U16_TRAIL(c)));
            }
        }
        subjects.push_back(u);
    }
    UErrorCode status = U_ZERO_ERROR;
    UCollator* coll = ucol_open("en_US", &status);
    for (auto _ : state) {
        std::vector<std::string> keys(subjects.size());
        for (size_t i = 0; i < subjects.size(); i++) {
            const UChar* p = reinterpret_cast<const UChar*>(subjects[i].data());
            int32_t need = ucol_getSortKey(coll, p, int32_t(subjects[i].size()), nullptr, 0);
            keys[i].resize(size_t(need));
            ucol_getSortKey(coll, p, int32_t(subjects[i].size()), reinterpret_cast<uint8_t*>(keys[i].data()), need);
        }
        std::sort(keys.begin(), keys.end());
        benchmark::DoNotOptimize(keys.data());
    }
    ucol_close(coll);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_IcuSortKeys)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
