// Lookups of a Filters document with 10,000 entries per table, and the pattern list's suffix
// filter against trying every compiled pattern in turn.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <random>
#include <string>
#include <vector>

#include "app/cfg_filter.h"
#include "app/match_list.h"
#include "zp/zp_mailaddr.h"

namespace {

constexpr int kEntries = 10000;

int quiet(int, const char*, va_list) { return 0; }

std::string ipOf(uint32_t v) {
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
           "." + std::to_string(v & 255);
}

// 10,000 single addresses and ranges spread over the IPv4 space, 10,000 domains and 10,000
// wildcard domains.
tCfgFilterData& filterDoc() {
    static tCfgFilterData* doc = [] {
        ZPSetLogHook(quiet);
        std::mt19937 rng(42);
        std::string text;
        for (int i = 0; i < kEntries; i++) {
            uint32_t v = rng();
            if (i % 4 == 0)
                text += "smtp:" + ipOf(v) + "-" + ipOf(v + (rng() & 0xffff)) + "\n";
            else
                text += ipOf(v) + "\n";
            text += "host" + std::to_string(i) + ".domain" + std::to_string(i % 997) + ".example\n";
            text += "*.wild" + std::to_string(i) + ".example\n";
        }
        auto* d = new tCfgFilterData;
        d->Load(text.data(), text.size(), nullptr, 0);
        return d;
    }();
    return *doc;
}

void BM_FilterIsSPAMIP(benchmark::State& state) {
    tCfgFilterData& f = filterDoc();
    std::mt19937 rng(7);
    std::vector<ZPIPAddr> probes(1024);
    for (auto& p : probes) IPAddrFromV4(p, rng());
    size_t i = 0, hits = 0;
    for (auto _ : state) {
        hits += f.IsSPAMIP(probes[i++ & 1023], kServiceSMTP);
    }
    benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_FilterIsSPAMIP);

void BM_FilterIsSPAMAddress(benchmark::State& state) {
    tCfgFilterData& f = filterDoc();
    std::vector<std::string> probes;
    for (int i = 0; i < 1024; i++) {
        if (i % 3 == 0)
            probes.push_back("user@host" + std::to_string(i * 7) + ".domain" + std::to_string(i * 7 % 997) + ".example");
        else if (i % 3 == 1)
            probes.push_back("user@mx.wild" + std::to_string(i * 5) + ".example");
        else
            probes.push_back("user@nowhere" + std::to_string(i) + ".test");
    }
    size_t i = 0, hits = 0;
    for (auto _ : state) hits += f.IsSPAMAddress(probes[i++ & 1023].c_str(), kServiceSMTP);
    benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_FilterIsSPAMAddress);

MatchList& patterns() {
    static MatchList* list = [] {
        auto* m = new MatchList;
        for (int i = 0; i < kEntries; i++) {
            std::string w = i % 2 ? "*.wild" + std::to_string(i) + ".example" : "*@sender" + std::to_string(i) + ".test";
            m->AddWildcard(w.c_str());
        }
        return m;
    }();
    return *list;
}

std::vector<std::string> patternProbes() {
    std::vector<std::string> probes;
    for (int i = 0; i < 64; i++) {
        if (i % 2)
            probes.push_back("mail.wild" + std::to_string(i * 151 % kEntries | 1) + ".example");
        else
            probes.push_back("someone@unlisted" + std::to_string(i) + ".org");
    }
    return probes;
}

void BM_MatchListMatch(benchmark::State& state) {
    MatchList& m = patterns();
    auto probes = patternProbes();
    size_t i = 0, hits = 0;
    for (auto _ : state) hits += m.Match(probes[i++ & 63].c_str(), false);
    benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_MatchListMatch);

void BM_MatchEveryPatternInTurn(benchmark::State& state) {
    MatchList& m = patterns();
    auto probes = patternProbes();
    size_t i = 0, hits = 0;
    for (auto _ : state) hits += m.MatchEveryPattern(probes[i++ & 63].c_str(), false);
    benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_MatchEveryPatternInTurn)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
