// Listing pages rendered per second: the project's folder-listing templates (header, one row per
// entry, footer) run over 1,000 and 10,000 entries into a session's diverted output. A page of
// ten times the rows should take about ten times as long.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/script/is_script.h"
#include "http/tags/tag_run.h"
#include "http/template/template_compiler.h"
#include "http/template/template_run.h"

namespace {

// Reads the template in binary, so its line ends reach the compiler as stored. A failed compile is
// reported on stderr with the file name and status.
std::string Compiled(const char* file) {
    std::ifstream in(std::string(ZR_SOURCE_DIR) + "/http/web/templates/en/" + file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    TemplateCompiler c;
    int32_t status = 0;
    std::string bytes;
    if (!c.CompileText(text.str(), file, LegacyListTagTable, &status, &bytes)) fprintf(stderr, "%s: %d\n", file, status);
    return bytes;
}

std::vector<MLItem> Entries(int n) {
    std::vector<MLItem> items(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        MLItem& it = items[size_t(i)];
        MLItem::Init(&it);
        it.Index = i;
        // Every tenth entry, starting with the first, gets type 2 and the rest type 4: 100 and 900
        // of 1,000 rows.
        it.ObjType = i % 10 == 0 ? 2 : 4;
        std::string name = "Bench message " + std::to_string(i) + " & more";
        // The name is a counted string, its length in byte 0 and the text after it without a
        // terminator. The longest here, for a four-digit number, is 25 bytes.
        it.name[0] = uint8_t(name.size());
        memcpy(it.name + 1, name.data(), name.size());
        // Entries lie a minute apart. The sum needs the unsigned type: 3850000000 is already above
        // the signed 32-bit range, while row 9,999 gives 3850599940, which still fits.
        uint32_t date = 3850000000u + uint32_t(i) * 60;
        // Stored high byte first whatever the machine's own order: 3850000000 becomes E5 7A 56 80
        // in bytes 2 to 5.
        for (int b = 0; b < 4; b++) it.typeBlock[2 + b] = uint8_t(date >> (24 - 8 * b));
        // The row number fills the low four bytes, high byte first, so every row has a distinct
        // id; row 258 ends in 0, 0, 1, 2.
        uint8_t id[8] = {0, 0, 0, 1, uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
        MLItem::SetFieldData(&it, 39, 122, id, 8);
    }
    return items;
}

ZPErr Run(CICHTTP& s, const std::string& bytes, MLItem* item) {
    TemplateRunInput in;
    in.name = "bench";
    in.runFlags = 1;
    in.item = item;
    return RunTemplate(s, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), in);
}

void BM_ListingPage(benchmark::State& state) {
    HTTPInstallTags();
    HTTPInstallScriptRoom();  // the loops over the schema's columns
    const std::string head = Compiled("-1"), row = Compiled("-17"), foot = Compiled("-2");
    std::vector<MLItem> items = Entries(int(state.range(0)));
    MLItem folder = Entries(1)[0];
    folder.ObjType = 2;
    CICHTTP s;
    auto* stream = new CHTTPMemStream("");
    stream->Hold(true);  // connected for the whole page
    s.stream.reset(stream);
    s.sndDiverted = 1;
    s.curOp = opGet;
    size_t bytes = 0;
    for (auto _ : state) {
        s.sndData.clear();
        ZPErr e = Run(s, head, &folder);
        // The first error is kept and the remaining rows and the footer are not run, so a broken
        // page ends the benchmark instead of being counted as a fast one.
        for (MLItem& it : items) e = e ? e : Run(s, row, &it);
        e = e ? e : Run(s, foot, &folder);
        if (e) {
            state.SkipWithError("the page did not run to its end");
            break;
        }
        // Summed over all pages, as SetBytesProcessed takes the total of the whole run.
        bytes += s.sndData.size();
        benchmark::DoNotOptimize(s.sndData.data());
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["pages/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["rows/s"] =
        benchmark::Counter(double(state.iterations()) * double(items.size()), benchmark::Counter::kIsRate);
    // The script hooks were installed as well here, so they are emptied along with the tag hooks.
    TemplateSetScriptHooks(TemplateScriptHooks{});
    TemplateSetTagRunner(nullptr);
    TemplateSetObjectURLMaker(nullptr);
}
BENCHMARK(BM_ListingPage)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
