// A UID FETCH as a client sends it after a sync: a set of 10,000 single UIDs (every other one of a
// 20,000-message folder) asked for each message of the folder. Contains against the walk over
// every range that answered before it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "imap4/imap_wire.h"

namespace {

constexpr uint32_t kFolder = 20000;

std::string syncSet() {
    std::vector<uint32_t> uids;
    for (uint32_t u = 1; u <= kFolder; u += 2) uids.push_back(u);
    std::shuffle(uids.begin(), uids.end(), std::mt19937(5));
    std::string text;
    for (uint32_t u : uids) text += (text.empty() ? "" : ",") + std::to_string(u);
    return text;
}

int walkContains(const tSequenceSet& s, uint32_t n) {
    for (const auto& r : s.ranges)
        if (r.low <= n && n <= r.high) return 1;
    return 0;
}

// Parse, then one membership question per message of the folder: what FETCH, STORE and COPY do.
void BM_SyncSetEveryMessage(benchmark::State& state) {
    std::string text = syncSet();
    size_t hits = 0;
    for (auto _ : state) {
        tSequenceSet s;
        if (ParseSequenceSet(&s, text.c_str()) != 0) state.SkipWithError("parse");
        s.ResolveStar(kFolder);
        for (uint32_t uid = 1; uid <= kFolder; uid++) hits += s.Contains(uid);
    }
    benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_SyncSetEveryMessage)->Unit(benchmark::kMillisecond);

void BM_SyncSetEveryMessageWalk(benchmark::State& state) {
    std::string text = syncSet();
    size_t hits = 0;
    for (auto _ : state) {
        tSequenceSet s;
        if (ParseSequenceSet(&s, text.c_str()) != 0) state.SkipWithError("parse");
        s.ResolveStar(kFolder);
        for (uint32_t uid = 1; uid <= kFolder; uid++) hits += walkContains(s, uid);
    }
    benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_SyncSetEveryMessageWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
