// Lookups in the HTTP object cache with 10,000 items spread over site bags: a hit (found, moved to
// its bag's head), a miss, and a hit locked and unlocked as a reader does.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "http/object_cache.h"

namespace {

// Times three lookup patterns against a cache that each benchmark fills before its timed loop and
// flushes after it. Fill returns the names it stored, and the loops walk that list in a scattered
// order, so successive lookups do not ask for neighbouring pages.
constexpr int kItems = 10000;

std::vector<std::string> Fill() {
    HTTPObjectCache::FlushAll();
    HTTPObjectCache::SetByteLimit(0);
    std::vector<std::string> names;
    for (int i = 0; i < kItems; i++) {
        // The page number makes each name distinct, while i % 20 puts 500 pages in each of 20
        // sites.
        names.push_back("|/1:12|WWW|site" + std::to_string(i % 20) + "|folder|page" + std::to_string(i) + ".html");
        HTTPObjCacheItem* item = HTTPObjectCache::FindOrCreate(names.back().c_str(), "text/html", 1);
        item->SetUID(uint32_t(i + 1), 1);
        HTTPObjectCache::AddData(item, "<p>cached</p>", 13, 1);
    }
    return names;
}

void FindHit(benchmark::State& state) {
    std::vector<std::string> names = Fill();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(HTTPObjectCache::Find(names[i].c_str(), nullptr, nullptr, 2));
        // 7919 shares no factor with 10,000, so every name is visited once before any repeats: 0,
        // 7919, 5838 and so on.
        i = (i + 7919) % names.size();
    }
    HTTPObjectCache::FlushAll();
}
BENCHMARK(FindHit);

void FindMiss(benchmark::State& state) {
    std::vector<std::string> names = Fill();
    // Only the returned copies change, after the cache was filled under the plain names.
    for (std::string& n : names) n += ".missing";
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(HTTPObjectCache::Find(names[i].c_str(), nullptr, nullptr, 2));
        i = (i + 7919) % names.size();
    }
    HTTPObjectCache::FlushAll();
}
BENCHMARK(FindMiss);

void FindLockUnlock(benchmark::State& state) {
    std::vector<std::string> names = Fill();
    size_t i = 0;
    for (auto _ : state) {
        HTTPObjCacheItem* item = HTTPObjectCache::Find(names[i].c_str(), nullptr, nullptr, 2);
        uint64_t size = 0;
        benchmark::DoNotOptimize(HTTPObjectCache::Lock(item, &size));
        HTTPObjectCache::UnLock(item);
        i = (i + 7919) % names.size();
    }
    HTTPObjectCache::FlushAll();
}
BENCHMARK(FindLockUnlock);

}  // namespace

BENCHMARK_MAIN();
