// Listing rows with eight schema columns a page: the item data of fields no fixed column names
// (texts with markup to encode, numbers, a date, an id pair), rendered for 1,000 and 10,000 rows
// into a session's diverted output, with the title, flag and thread marks of each row. A page of
// ten times the rows should take about ten times as long.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/tags/tag_run.h"
#include "http/template/tag_tables.h"
#include "http/template/template_compiler.h"
#include "http/template/template_run.h"

namespace {

const char kRow[] =
    "<tr><td><X-MG-LIST-ITEM Title></td><td><X-MG-LIST-ITEM Flag></td><td><X-MG-LIST-ITEM ThreadID HASNEXT></td>"
    "<td><X-MG-LIST-ITEM Author></td><td><X-MG-LIST-ITEM Keywords></td><td><X-MG-LIST-ITEM Categories></td>"
    "<td><X-MG-LIST-ITEM Version></td><td><X-MG-LIST-ITEM DataForkSize></td><td><X-MG-LIST-ITEM NumPages></td>"
    "<td><X-MG-LIST-ITEM UserRating \"NUMBER,X\"></td><td><X-MG-LIST-ITEM XUID MGPID></td></tr>\n";

void PutText(MLItem* item, uint16_t id, const std::string& text) {
    std::string counted = std::string(1, char(text.size())) + text;
    MLItem::SetFieldData(item, id, 0, counted.data(), counted.size());
}

std::vector<MLItem> Entries(int n) {
    std::vector<MLItem> items(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        MLItem& it = items[size_t(i)];
        MLItem::Init(&it);
        it.Index = i;
        it.ObjType = 4;
        it.status = i % 3 ? 0 : 0x80;
        std::string name = "Schema row " + std::to_string(i) + " <&>";
        it.name[0] = uint8_t(name.size());
        memcpy(it.name + 1, name.data(), name.size());
        MLItem::SetThreadID64(&it, uint32_t(i / 10 + 1), 7);
        PutText(&it, 8082, "Author \"" + std::to_string(i % 97) + "\" & co");
        PutText(&it, 8022, "alpha, beta <gamma>");
        PutText(&it, 8021, "Category " + std::to_string(i % 13));
        PutText(&it, 8090, "1." + std::to_string(i % 7));
        MLItem::SetFieldLong(&it, 8095, i * 37);
        MLItem::SetFieldLong(&it, 8123, i % 400);
        MLItem::SetFieldLong(&it, 8097, i * 7919);
        uint8_t id[8] = {0, 0, 0, 5, uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
        MLItem::SetFieldData(&it, 8113, 122, id, 8);
    }
    return items;
}

void BM_SchemaColumnsPage(benchmark::State& state) {
    HTTPInstallTags();
    TemplateCompiler c;
    int32_t status = 0;
    std::string row;
    if (!c.CompileText(kRow, "row", LegacyListTagTable, &status, &row)) fprintf(stderr, "row: %d\n", status);
    std::vector<MLItem> items = Entries(int(state.range(0)));
    CICHTTP s;
    s.stream.reset(new CHTTPMemStream(""));
    s.sndDiverted = 1;
    s.curOp = opGet;
    size_t bytes = 0;
    for (auto _ : state) {
        s.sndData.clear();
        s.requestStart++;  // a request of its own: what a page asks once is asked again
        for (MLItem& it : items) {
            TemplateRunInput in;
            in.name = "row";
            in.runFlags = 1;
            in.item = &it;
            RunTemplate(s, reinterpret_cast<const uint8_t*>(row.data()), row.size(), in);
        }
        bytes += s.sndData.size();
        benchmark::DoNotOptimize(s.sndData.data());
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["rows/s"] =
        benchmark::Counter(double(state.iterations()) * double(items.size()), benchmark::Counter::kIsRate);
    TemplateSetTagRunner(nullptr);
    TemplateSetObjectURLMaker(nullptr);
}
BENCHMARK(BM_SchemaColumnsPage)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
