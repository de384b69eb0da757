// Name translation at the size of a large directory: 50,000 users in 100 sites, one plain alias
// each. The synchronisation with its map build, the build alone, and recipient look-ups per
// second, beside Postfix's postmap building and querying a hash table of the same aliases.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "mime/name_maps.h"
#include "mime/name_trans.h"
#include "zr_temp_dir.h"

namespace {

// Generates one synthetic directory and resolves its addresses in two ways, through the in-process
// name maps and through postmap child processes. Sync() puts the directory's lines into name-map
// state that the whole process shares, so the benchmarks using it start from a clear and end with
// one. The postmap benchmarks work on files in a temporary folder of their own, written from the
// same address list, so both sides answer the same keys.
constexpr int kUsers = 50000;
constexpr int kSites = 100;

struct Directory {
    std::vector<std::string> lines;
    std::vector<std::string> addresses;
    Directory() {
        lines.push_back("G\tMain Site\tmain.example");
        for (int s = 1; s < kSites; s++)
            lines.push_back("S\tSite " + std::to_string(s) + "\tsite" + std::to_string(s) + ".example\t" +
                            std::to_string(900000 + s));
        for (int i = 0; i < kUsers; i++) {
            int s = i % kSites;
            std::string site = s ? "Site " + std::to_string(s) : "Main Site";
            std::string domain = s ? "site" + std::to_string(s) + ".example" : "main.example";
            lines.push_back("A\tUser " + std::to_string(i) + "\tu" + std::to_string(i) + "\t" + site + "\t" +
                            std::to_string(10000 + i) + "\t1");
            addresses.push_back("u" + std::to_string(i) + "@" + domain);
        }
    }
};

// Built on the first call and shared from then on; it is never deleted.
const Directory& Dir() {
    static Directory* d = new Directory;
    return *d;
}

// Clears first, so a repeated run doesn't add to the previous one. It only feeds the lines: the
// caller still has to run NameSyncEnd() or BuildMaps() before looking anything up.
void Sync() {
    NameMapClear();
    SetNameTransSiteName("Main Site");
    NameMapSetPrimary("Main Site", "main.example");
    for (const std::string& l : Dir().lines) NameSyncLine(l.c_str(), false);
}

// The whole synchronisation: reading the lines and building the maps.
void BM_SyncAndBuildMaps(benchmark::State& state) {
    for (auto _ : state) {
        Sync();
        if (NameSyncEnd() != 0) state.SkipWithError("build failed");
    }
    state.SetItemsProcessed(state.iterations() * kUsers);
    NameMapClear();
}
BENCHMARK(BM_SyncAndBuildMaps)->Unit(benchmark::kMillisecond);

// BuildMaps alone, over a bag the lines filled.
void BM_BuildMaps(benchmark::State& state) {
    for (auto _ : state) {
        // The refill stays outside the clock, and gives each build the same fresh input.
        state.PauseTiming();
        Sync();
        state.ResumeTiming();
        if (BuildMaps() != 0) state.SkipWithError("build failed");
    }
    state.SetItemsProcessed(state.iterations() * kUsers);
    NameMapClear();
}
BENCHMARK(BM_BuildMaps)->Unit(benchmark::kMillisecond);

void BM_ResolveRecipient(benchmark::State& state) {
    Sync();
    // The maps are built once, before the timed loop.
    NameSyncEnd();
    const std::vector<std::string>& a = Dir().addresses;
    size_t i = 0, found = 0;
    for (auto _ : state) {
        tResolvedName r;
        ResolveRecipient(a[i].c_str(), &r, 0);
        found += (r.flags & kNameMatched) != 0;
        if (++i == a.size()) i = 0;
    }
    // Each iteration adds one to found only on a match, so a single miss makes the counts differ.
    if (found != size_t(state.iterations())) state.SkipWithError("an alias was not found");
    state.SetItemsProcessed(state.iterations());
    NameMapClear();
}
BENCHMARK(BM_ResolveRecipient);

// Postfix's postmap over the same aliases: "u<i>@<domain> User i,<site>" in a hash table.
struct PostmapTable {
    // Must stay the first member: source and keys are initialised from its path.
    zrtest::TempDir dir{"postmap-bench"};
    std::string source = dir.path() + "/aliases";
    std::string keys = dir.path() + "/keys";
    PostmapTable() {
        std::ofstream(dir.path() + "/main.cf").put('\n');  // postmap reads its configuration folder
        // Both streams are local, so they are flushed and closed when the constructor returns,
        // before postmap reads the files.
        std::ofstream out(source), k(keys);
        for (int i = 0; i < kUsers; i++) {
            int s = i % kSites;
            out << Dir().addresses[size_t(i)] << " User " << i << "," << (s ? "Site " + std::to_string(s) : "Main Site")
                << "\n";
            k << Dir().addresses[size_t(i)] << "\n";
        }
    }
};

bool HavePostmap() { return access("/usr/sbin/postmap", X_OK) == 0; }

void BM_PostmapBuild(benchmark::State& state) {
    if (!HavePostmap()) {
        state.SkipWithError("postmap is not installed (Debian package postfix)");
        return;
    }
    PostmapTable t;
    std::string cmd = "/usr/sbin/postmap -c " + t.dir.path() + " hash:" + t.source;
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("postmap failed");
    state.SetItemsProcessed(state.iterations() * kUsers);
}
BENCHMARK(BM_PostmapBuild)->Unit(benchmark::kMillisecond);

// One postmap process looks up every alias, keys read from its standard input.
void BM_PostmapQuery(benchmark::State& state) {
    if (!HavePostmap()) {
        state.SkipWithError("postmap is not installed (Debian package postfix)");
        return;
    }
    PostmapTable t;
    if (std::system(("/usr/sbin/postmap -c " + t.dir.path() + " hash:" + t.source).c_str()) != 0) {
        state.SkipWithError("postmap failed");
        return;
    }
    std::string out = t.dir.path() + "/answers";
    // The shell's ">" empties the answer file on every run, so it ends up holding the last run's
    // answers alone.
    std::string cmd = "/usr/sbin/postmap -c " + t.dir.path() + " -q - hash:" + t.source + " < " + t.keys + " > " + out;
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("postmap -q failed");
    std::ifstream in(out);
    // postmap prints nothing for a key it can't find, so a missing alias shows as a missing line.
    size_t lines = 0;
    for (std::string l; std::getline(in, l);) lines++;
    if (lines != size_t(kUsers)) state.SkipWithError("postmap did not answer every key");
    state.SetItemsProcessed(state.iterations() * kUsers);
}
BENCHMARK(BM_PostmapQuery)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
