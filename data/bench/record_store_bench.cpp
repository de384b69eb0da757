// Reading the rows of a 13,000-message mailbox as IMAP4 SELECT does (status, ids, the view flags and
// kept flags of each): looks at the compact rows, whole ones and ones that keep some fields, beside
// the rows as items of their own; and storing them.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "data/ml_item.h"
#include "data/record_store.h"
#include "zp/zp_endian.h"
#include "data/item_fields.h"

namespace {

constexpr int kRows = 13000;

void Append(MLItem* m, uint16_t id, uint16_t kind, const std::string& v) {
    std::string r(6, '\0');
    ZPPutBE16(reinterpret_cast<uint8_t*>(&r[0]), id);
    ZPPutBE16(reinterpret_cast<uint8_t*>(&r[2]), uint16_t(v.size() + 2));
    ZPPutBE16(reinterpret_cast<uint8_t*>(&r[4]), kind);
    r += v;
    MLItem::AppendFieldBytes(m, r.data(), r.size());
}

std::string BE32(uint32_t v) {
    std::string s(4, '\0');
    ZPPutBE32(reinterpret_cast<uint8_t*>(&s[0]), v);
    return s;
}

MLItem Row(int k) {
    MLItem m;
    m.Index = k;
    m.ObjType = 4;
    m.size = 1024;
    const uint32_t stamp = 0xE4A1B000u + 60u * uint32_t(k);
    const uint8_t block[16] = {4, 0, uint8_t(stamp >> 24), uint8_t(stamp >> 16), uint8_t(stamp >> 8), uint8_t(stamp),
                               0, uint8_t(k % 3 ? 0 : 0x80), 0, 1, uint8_t(k >> 8), uint8_t(k), 0, 0, 1, 0};
    std::memcpy(m.typeBlock, block, 16);
    const std::string name = "Message " + std::to_string(k);
    m.name[0] = uint8_t(name.size());
    std::memcpy(m.name + 1, name.data(), name.size());
    Append(&m, 8010, 0, std::string(1, char(name.size())) + name);
    Append(&m, 40, 14, BE32(100000 + k));
    Append(&m, 39, 122, BE32(1) + BE32(100000 + k));
    Append(&m, 1002, 0, "\x05" "alice");
    Append(&m, 1004, 14, BE32(1767225600u + 60u * uint32_t(k)));
    Append(&m, 9, 0, std::string(1, char(name.size() + 9)) + name + " of box 0");
    return m;
}

const uint16_t kIMAP4Fields[] = {38, 39, 40, 51, 8310};

void Fill(CRecordDataStore* store, bool slim) {
    if (slim) store->KeepMessageFields(kIMAP4Fields, 5);
    for (int k = 0; k < kRows; k++) {
        MLItem m = Row(k);
        store->SetItem(k, &m);
    }
}

// What SELECT reads of a row.
uint64_t Read(const MLItem* m) {
    return uint64_t(MLItem::GetStatus(m)) + MLItem::GetItemID(m) + MLItem::GetMessageID(m) + MLItem::GetThreadID(m) +
           MLItem::GetFieldLong(m, kFieldFlags) + (MLItem::FindField(m, kFieldIMAPKeptFlags, nullptr, nullptr) != nullptr);
}

void BM_PeekRows(benchmark::State& state) {
    CRecordDataStore store(160);
    Fill(&store, state.range(0) != 0);
    MLItem scratch;
    for (auto _ : state) {
        uint64_t sum = 0;
        for (int32_t r = 0; r < kRows; r++) sum += Read(store.PeekItem(r, &scratch));
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PeekRows)->Arg(0)->Arg(1);

void BM_ItemRows(benchmark::State& state) {
    CRecordDataStore store(160);
    Fill(&store, false);
    for (int32_t r = 0; r < kRows; r++) store.GetItem(r);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (int32_t r = 0; r < kRows; r++) sum += Read(store.GetItem(r));
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ItemRows);

void BM_StoreRows(benchmark::State& state) {
    for (auto _ : state) {
        CRecordDataStore store(160);
        Fill(&store, state.range(0) != 0);
        benchmark::DoNotOptimize(store.CompactBytes());
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_StoreRows)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
