// Nanoseconds per string lookup of a session's resource set that passes six scopes: the session's
// override package, the site in its language, the site, the core server's configuration folder and
// registry, and the program's own "en" file on disk, which alone holds the string. Cached: the
// files keep what they read; uncached: every file lets its resources go before each lookup, so the
// text is read from the file again.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "http/http_resources.h"
#include "http/resources/disk_resources.h"
#include "http/resources/resource_files.h"
#include "zp/zp_file.h"
#include "zp/zp_rez.h"
#include "zp/zp_volume.h"

namespace {

std::string PString(const std::string& t) { return std::string(1, char(t.size())) + t; }

// The bytes of a resource file with 'STR#' lists 7500 .. 7500 + lists - 1 of 16 items each
// (prefix in every item) and 'STR ' 1 .. 32.
std::string Fork(const std::string& prefix, int lists) {
    ZPHandle image = ZPNewHandle(0);
    CMemFile memory;
    memory.AdoptHandle(&image);
    std::string bytes;
    {
        CRezFmt rez;
        rez.CreateOn(&memory, 0, 0);
        for (int l = 0; l < lists; l++) {
            std::string data = std::string(1, 0) + char(16);
            for (int i = 1; i <= 16; i++) data += PString(prefix + " message " + std::to_string(i) + " of ^1 (^2)");
            ZPHandle h = ZPNewHandle(uint32_t(data.size()));
            memcpy(ZPLockHandle(h), data.data(), data.size());
            ZPUnlockHandle(h);
            rez.AddResource(h, ZPMakeFourCC("STR#"), int16_t(7500 + l), nullptr);
        }
        for (int i = 1; i <= 32; i++) {
            std::string data = PString(prefix + " " + std::to_string(i));
            ZPHandle h = ZPNewHandle(uint32_t(data.size()));
            memcpy(ZPLockHandle(h), data.data(), data.size());
            ZPUnlockHandle(h);
            rez.AddResource(h, ZPMakeFourCC("STR "), int16_t(i), nullptr);
        }
        rez.UpdateResFile();
        bytes.assign(static_cast<const char*>(ZPLockHandle(memory.GetHandle())), size_t(memory.GetSize()));
        ZPUnlockHandle(memory.GetHandle());
    }
    return bytes;
}

// The five places before the program's own file, each a file on disk without the lists.
std::map<std::string, CRezFmt*> gSite;
CResFile* Find(const char* site, const char* language, const char* name) {
    auto it = gSite.find(std::string(site) + "|" + language + "|" + name);
    return it == gSite.end() ? nullptr : it->second;
}
const HTTPSiteResourceSource kSource{Find, nullptr};

struct World {
    World() {
        char pattern[] = "/tmp/zr_resource_bench_XXXXXX";
        root = mkdtemp(pattern);
        std::filesystem::create_directories(root + "/config");
        ZPSetAppFolderPath(root.c_str());
        auto write = [&](const std::string& name, const std::string& bytes) {
            std::ofstream(root + "/config/" + name + ".rez", std::ios::binary) << bytes;
        };
        write("en", Fork("disk", 8));
        const char* keys[][2] = {{"ls", "demo|fr|en"}, {"ds", "demo||en"}, {"cl", "||en"}, {"gl", "__RESOURCEREGISTRY||en"}};
        for (auto& k : keys) {
            write(k[0], Fork(k[0], 0));
            CRezFmt* rez = nullptr;
            LoadDiskResourceFile(k[0], &rez);
            gSite[k[1]] = rez;
        }
        HTTPInstallResourcesRoom();
        HTTPSetSiteResourceSource(&kSource);
        LoadDiskResources();
        override = Fork("override", 0);
        set.SetSiteLanguages("demo", "fr", "en");
        set.AddOverridePackage("session.rez", 1, reinterpret_cast<const uint8_t*>(override.data()), override.size(),
                               nullptr, nullptr);
    }
    void Purge() {
        for (auto& [key, rez] : gSite) rez->PurgeResources();
        HTTPDiskResources().entries[0].file->PurgeResources();
        set.SessionFile()->PurgeResources();
    }
    std::string root;
    std::string override;
    HTTPResourceSet set;
};

World& TheWorld() {
    static World w;
    return w;
}

void Lookup(benchmark::State& state, bool uncached) {
    World& w = TheWorld();
    char out[256];
    int32_t n = 0;
    for (auto _ : state) {
        if (uncached) w.Purge();
        uint16_t charset = 20000;
        int32_t scope = w.set.GetIndString(7500 + n % 8, 1 + n % 16, out, sizeof out, &charset);
        if (scope != kScopeDisk) state.SkipWithError("the string was not found in the program's own file");
        benchmark::DoNotOptimize(out);
        n++;
    }
}

void BM_StringThroughSixScopesCached(benchmark::State& state) { Lookup(state, false); }
void BM_StringThroughSixScopesUncached(benchmark::State& state) { Lookup(state, true); }
BENCHMARK(BM_StringThroughSixScopesCached);
BENCHMARK(BM_StringThroughSixScopesUncached);

}  // namespace

BENCHMARK_MAIN();
