// The NH heap against the C library's malloc, and CHashTable against std::unordered_map.
#include "zp/zp_hash.h"
#include "zp/zp_mem.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

// Each thread keeps a ring of live blocks: every step frees the oldest and allocates a new one,
// touching its first and last byte, so blocks are reused the way a server reuses them.
template <void* (*Alloc)(size_t), void (*Free)(void*)>
void AllocFree(benchmark::State& state) {
    // Must be at least 1, since the last byte is written at size - 1.
    const size_t size = size_t(state.range(0));
    constexpr int kRing = 64;
    // The slots start out null, so the first 64 steps hand null to Free, which therefore has to
    // accept it. The ring is local to the call, so with several threads only the heap is shared.
    void* ring[kRing] = {};
    int k = 0;
    for (auto _ : state) {
        // Slot k holds the oldest block, because k moves round the ring once in 64 steps. Freeing
        // before allocating keeps at most 64 blocks live per thread.
        Free(ring[k]);
        auto* p = (char*)Alloc(size);
        p[0] = 1;
        p[size - 1] = 2;
        ring[k] = p;
        k = (k + 1) % kRing;
        benchmark::DoNotOptimize(p);
    }
    // Returns the blocks still live after the last step, outside the timed loop. Slots never
    // reached in a short run are still null.
    for (void* p : ring) Free(p);
    state.SetItemsProcessed(state.iterations());
}

// The wrappers have exactly the signatures the template parameters ask for. As template arguments
// they are fixed at compile time, so both heaps are reached in the same way.
void* NhAlloc(size_t n) { return ZPMalloc(n); }
void NhFree(void* p) { ZPFree(p); }
void* SysAlloc(size_t n) { return malloc(n); }
void SysFree(void* p) { free(p); }

}  // namespace

// Three sizes by three thread counts give nine runs. Real time makes the rate follow the wall
// clock, so waiting between threads shows up in it.
BENCHMARK(AllocFree<NhAlloc, NhFree>)->Name("NH/alloc_free")->Arg(64)->Arg(1024)->Arg(65536)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(AllocFree<SysAlloc, SysFree>)->Name("malloc/alloc_free")->Arg(64)->Arg(1024)->Arg(65536)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

namespace {

// A burst: a command's worth of blocks taken one after another and all freed at its end (a
// listing's rows, a reply's pieces), so whole extents fill and empty again every round.
template <void* (*Alloc)(size_t), void (*Free)(void*)>
void Burst(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    constexpr int kBlocks = 2000;
    // The pointer array is allocated once, before timing, so the loop measures only the blocks
    // themselves.
    std::vector<void*> blocks(kBlocks);
    for (auto _ : state) {
        for (auto& b : blocks) {
            auto* p = (char*)Alloc(size);
            p[0] = 1;
            p[size - 1] = 2;
            b = p;
        }
        // Blocks go back in the order they were taken. At 1440 bytes, a round holds 2000 * 1440 =
        // 2,880,000 bytes per thread before the first free.
        for (void* p : blocks) Free(p);
    }
    state.SetItemsProcessed(state.iterations() * kBlocks);
}

// A plain char array needs no padding, so sizeof(Row) is exactly 1440.
struct Row {
    char bytes[1440];
};

// The least a standard vector needs to take its storage from the heap under test.
template <void* (*Alloc)(size_t), void (*Free)(void*)>
struct BenchAllocator {
    using value_type = Row;
    // Has to be spelled out: the standard can derive rebind only for templates whose parameters
    // are types, and these are function pointers. It ignores U, so the allocator serves Row alone.
    template <class U>
    struct rebind {
        using other = BenchAllocator;
    };
    value_type* allocate(size_t n) { return (value_type*)Alloc(n * sizeof(value_type)); }
    void deallocate(value_type* p, size_t) { Free(p); }
    // There is no state, so one instance can free what another allocated.
    bool operator==(const BenchAllocator&) const { return true; }
};

// A listing built by appending 1,440-byte rows to a vector that was not reserved: the vector
// doubles through the large classes, each step a new block and the old one freed.
template <void* (*Alloc)(size_t), void (*Free)(void*)>
void GrowingRows(benchmark::State& state) {
    // With doubling from 1, 1000 rows end at a capacity of 1024 after 11 allocations, and 13000
    // rows at 16384 after 15.
    const size_t rows = size_t(state.range(0));
    for (auto _ : state) {
        // Built anew each pass so that growth starts from no capacity. Its destructor frees the
        // last block inside the timed loop.
        std::vector<Row, BenchAllocator<Alloc, Free>> v;
        for (size_t i = 0; i < rows; ++i) {
            // Value-initialises the row, so 1440 zero bytes are written for each append, and
            // growth copies the old rows. Both heaps carry that same cost.
            v.emplace_back();
            v.back().bytes[0] = char(i);
        }
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(rows));
}

}  // namespace

BENCHMARK(Burst<NhAlloc, NhFree>)->Name("NH/burst")->Arg(64)->Arg(1440)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Burst<SysAlloc, SysFree>)->Name("malloc/burst")->Arg(64)->Arg(1440)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(GrowingRows<NhAlloc, NhFree>)->Name("NH/growing_rows")->Arg(1000)->Arg(13000)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(GrowingRows<SysAlloc, SysFree>)->Name("malloc/growing_rows")->Arg(1000)->Arg(13000)->Threads(1)->Threads(8)->UseRealTime();

// ---------------------------------------------------------------------------------------------

namespace {

constexpr size_t kEntries = 1000000;

// The key must stay first: HashKey, SameKey and SetPlainKey(8) all work on the leading 8 bytes of
// the record.
struct Entry {
    uint64_t key;
    uint64_t value;
};

// Keyed by the first 8 bytes: the whole record on insert, the bare key on find.
uint64_t HashKey(const void* key, uint64_t, void* user, int) {
    // The user pointer is the seed address given to the constructor, so the seed must outlive the
    // table. The callers declare it first for that reason.
    return ZPHashBytes(key, 8, *(const uint64_t*)user);
}
// Compares the keys only, so records with equal keys but different values count as the same. The
// size test keeps memcmp within the stored record.
bool SameKey(const void* key, uint64_t, const void* data, uint64_t size, void*, int) {
    return size >= 8 && memcmp(key, data, 8) == 0;
}

const std::vector<uint64_t>& Keys() {
    // Filled once, on the first call, from a fixed seed, so every benchmark uses the same keys.
    // Callers fetch the list before their timed loop to keep this work out of the figures.
    static std::vector<uint64_t> keys = [] {
        std::mt19937_64 rng(42);
        std::vector<uint64_t> v(kEntries);
        for (auto& k : v) k = rng();
        return v;
    }();
    return keys;
}

// The same keys in another order: lookups do not walk memory in insertion order.
const std::vector<uint64_t>& ShuffledKeys() {
    static std::vector<uint64_t> keys = [] {
        std::vector<uint64_t> v = Keys();
        std::shuffle(v.begin(), v.end(), std::mt19937_64(7));
        return v;
    }();
    return keys;
}

void HashTableInsert(benchmark::State& state) {
    const auto& keys = Keys();
    uint64_t seed = 0x5eed;
    for (auto _ : state) {
        // The table lives for one pass, so its growth and its destruction are part of the insert
        // time.
        CHashTable t(16, HashKey, SameKey, &seed);
        for (uint64_t k : keys) {
            Entry e{k, k ^ 1};
            t.Insert(&e, sizeof e);
        }
        benchmark::DoNotOptimize(t.Count());
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

// The same records with a plain eight-byte key: no call through a function pointer per entry.
void HashTablePlainInsert(benchmark::State& state) {
    const auto& keys = Keys();
    for (auto _ : state) {
        CHashTable t(16, nullptr, nullptr, nullptr);
        // With no callbacks given, the key length is set before the first insert.
        t.SetPlainKey(8);
        for (uint64_t k : keys) {
            Entry e{k, k ^ 1};
            t.Insert(&e, sizeof e);
        }
        benchmark::DoNotOptimize(t.Count());
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

void UnorderedMapInsert(benchmark::State& state) {
    const auto& keys = Keys();
    for (auto _ : state) {
        std::unordered_map<uint64_t, uint64_t> m;
        for (uint64_t k : keys) m[k] = k ^ 1;
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

void HashTableLookup(benchmark::State& state) {
    const auto& keys = Keys();
    uint64_t seed = 0x5eed;
    // Filled before timing starts, so the loop below measures lookups alone.
    CHashTable t(16, HashKey, SameKey, &seed);
    for (uint64_t k : keys) {
        Entry e{k, k ^ 1};
        t.Insert(&e, sizeof e);
    }
    const auto& probe = ShuffledKeys();
    // Read after the inserts: entries may sit in two arrays, and these counters show how many were
    // still in the previous one when the lookups began.
    state.counters["buckets"] = double(t.CurrentArray().buckets + t.PreviousArray().buckets);
    state.counters["previous_entries"] = double(t.PreviousArray().count);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint64_t k : probe) {
            void* data;
            // data is set for use only when Lookup succeeds. Adding the value forces a read of the
            // record itself, and an unsigned sum may wrap harmlessly.
            if (t.Lookup(&k, 8, &data, nullptr)) sum += ((Entry*)data)->value;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

void HashTablePlainLookup(benchmark::State& state) {
    const auto& keys = Keys();
    CHashTable t(16, nullptr, nullptr, nullptr);
    t.SetPlainKey(8);
    for (uint64_t k : keys) {
        Entry e{k, k ^ 1};
        t.Insert(&e, sizeof e);
    }
    const auto& probe = ShuffledKeys();
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint64_t k : probe) {
            void* data;
            if (t.Lookup(&k, 8, &data, nullptr)) sum += ((Entry*)data)->value;
        }
        // Every probe key was inserted, so a zero sum is taken as failed lookups and reported as
        // an error instead of a time.
        if (sum == 0) state.SkipWithError("nothing found");
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

void UnorderedMapLookup(benchmark::State& state) {
    const auto& keys = Keys();
    std::unordered_map<uint64_t, uint64_t> m;
    for (uint64_t k : keys) m[k] = k ^ 1;
    const auto& probe = ShuffledKeys();
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint64_t k : probe) {
            // find leaves the map unchanged, whereas operator[] would insert a missing key.
            auto it = m.find(k);
            if (it != m.end()) sum += it->second;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

// A table that stays in the processor's caches (10 000 entries): what a lookup costs in
// instructions rather than in memory misses.
constexpr size_t kSmall = 10000;

template <bool kPlain>
void HashTableLookupSmall(benchmark::State& state) {
    const auto& keys = Keys();
    uint64_t seed = 0x5eed;
    CHashTable t(16, kPlain ? nullptr : HashKey, kPlain ? nullptr : SameKey, &seed);
    if (kPlain) t.SetPlainKey(8);
    for (size_t i = 0; i < kSmall; i++) {
        Entry e{keys[i], keys[i] ^ 1};
        t.Insert(&e, sizeof e);
    }
    for (auto _ : state) {
        uint64_t sum = 0;
        // Goes from 9999 down to 0; testing before the decrement ends the loop without the
        // unsigned index wrapping. ShuffledKeys would not do here, since most of its million keys
        // are not in this table.
        for (size_t i = kSmall; i-- > 0;) {
            void* data;
            if (t.Lookup(&keys[i], 8, &data, nullptr)) sum += ((Entry*)data)->value;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kSmall);
}

void UnorderedMapLookupSmall(benchmark::State& state) {
    const auto& keys = Keys();
    std::unordered_map<uint64_t, uint64_t> m;
    for (size_t i = 0; i < kSmall; i++) m[keys[i]] = keys[i] ^ 1;
    for (auto _ : state) {
        uint64_t sum = 0;
        for (size_t i = kSmall; i-- > 0;) {
            auto it = m.find(keys[i]);
            if (it != m.end()) sum += it->second;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kSmall);
}

}  // namespace

// One pass is 10,000 lookups, so the time shown is for all of them; items per second gives the
// rate of single lookups.
BENCHMARK(HashTableLookupSmall<false>)->Name("CHashTable/lookup_10K");
BENCHMARK(HashTableLookupSmall<true>)->Name("CHashTable_plainkey/lookup_10K");
BENCHMARK(UnorderedMapLookupSmall)->Name("unordered_map/lookup_10K");
BENCHMARK(HashTableInsert)->Name("CHashTable/insert_1M")->Unit(benchmark::kMillisecond);
BENCHMARK(HashTablePlainInsert)->Name("CHashTable_plainkey/insert_1M")->Unit(benchmark::kMillisecond);
BENCHMARK(UnorderedMapInsert)->Name("unordered_map/insert_1M")->Unit(benchmark::kMillisecond);
BENCHMARK(HashTableLookup)->Name("CHashTable/lookup_1M")->Unit(benchmark::kMillisecond);
BENCHMARK(HashTablePlainLookup)->Name("CHashTable_plainkey/lookup_1M")->Unit(benchmark::kMillisecond);
BENCHMARK(UnorderedMapLookup)->Name("unordered_map/lookup_1M")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
