// LAYOUT and SCHEMA tags per second: a listing head's worth of each (a pane's settings and its
// stored column layout; the schema's count and each column's id, title and alignment), run over a
// container with a stored layout of eight columns and a built folder schema.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "data/ml_item.h"
#include "data/schema.h"
#include "http/http_session.h"
#include "http/tags/tag_run.h"
#include "http/template/tag_tables.h"
#include "http/template/template_compiler.h"
#include "http/template/template_run.h"
#include "inetcli/inet_object.h"

namespace {

// Answers the container questions from plain members that RunTags fills in. The schema and own
// pointers are borrowed, not owned: they point at RunTags's locals and nothing here frees them.
class BenchSession : public CICHTTP {
  public:
    FieldList fields{};
    tContainerInfo info{};
    CSchema* schema = nullptr;
    MLItem* own = nullptr;
    FieldList* CoreFormFields() override { return &fields; }
    const tContainerInfo* CoreContainerInfo() override { return &info; }
    bool CoreCalendarOpen(bool) override { return false; }
    uint16_t CoreObjectType() override { return 2; }
    MLItem* CoreObjectItem() override { return own; }
    CSchema* CoreObjectSchema() override { return schema; }
};

// Twenty tags of one kind.
std::string LayoutTags() {
    // The order matters: the first four tags print the column count, the first column's id, the
    // eighth column's width and the font, which is the text BM_LayoutTags looks for. The list must
    // also stay at twenty to match the count passed there.
    std::string t;
    for (const char* a : {"LOWER.NCOLS", "LOWER.FIELDID[0]", "LOWER.WIDTH[7]", "LOWER.FONT", "LOWER.FONTSIZE",
                          "LOWER.COLOR", "LOWER.USECOLOR", "LOWER.SHOW.COLTITLES", "LOWER.SHOW.HGRID",
                          "LOWER.SORTON", "UPPER.VIEW", "SPLITPOS", "SPLITTYPE.V", "EXPLORER SHOWTREE",
                          "LOWER.DISPLAYFORMAT", "LOWER.BG.IMAGE", "UPPER.ICONSIZE", "LOWER.GROUPON",
                          "LOWER.FIELDID[7]", "SPLITPERCENT"})
        t += std::string("<X-MG-LAYOUT ") + a + ">|";
    return t;
}
std::string SchemaTags() {
    // Two single tags and three for each of six columns make 2 + 6 * 3 = 20, the count
    // BM_SchemaTags passes.
    std::string t = "<X-MG-SCHEMA NCOLS>|<X-MG-SCHEMA ISDEFAULT>|";
    for (int i = 0; i < 6; i++) {
        const std::string n = std::to_string(i);
        t += "<X-MG-SCHEMA NTHCOL[" + n + "].FIELDID>|<X-MG-SCHEMA NTHCOL[" + n + "].TITLE>|<X-MG-SCHEMA NTHCOL[" +
             n + "].ATTR ALIGN>|";
    }
    return t;
}

// marker: a text the page must hold, so that tags that print nothing are not timed.
void RunTags(benchmark::State& state, const std::string& text, int tagsPerRun, const char* marker) {
    HTTPInstallTags();
    TemplateCompiler c;
    int32_t status = 0;
    std::string compiled;
    if (!c.CompileText(text, "t", CurrentTagTable, &status, &compiled)) fprintf(stderr, "compile: %d\n", status);
    BenchSession s;
    InitFieldList(&s.fields, 16);
    // The stored layout starts with a two-byte column count, high byte first. The explicit length
    // is needed because the literal begins with a zero byte, at which a plain C string would end.
    std::string block("\0\x08", 2);
    // Each column adds four bytes, a two-byte id and a two-byte width. The last one, i = 7, has id
    // 8 and width 47, and the whole block is 2 + 8 * 4 = 34 bytes.
    for (int i = 0; i < 8; i++) block += std::string{0, char(i + 1), 0, char(40 + i)};
    FieldValue v{};
    SetFieldValueData(&v, block.data(), block.size(), 122, 13100, 0);
    AddFieldValue(&s.fields, &v);
    ClearFieldValue(&v);
    SetFieldValueCString(&v, "Verdana", 13115, 0);
    AddFieldValue(&s.fields, &v);
    ClearFieldValue(&v);
    SetFieldValueLong(&v, int32_t(0x33669900u), 13153, 0);
    AddFieldValue(&s.fields, &v);
    ClearFieldValue(&v);
    s.info.viewWord = 40;
    MLItem folder;
    MLItem::Init(&folder);
    // The same type is given by CoreObjectType and used to build the schema's columns below;
    // change all three together.
    folder.ObjType = 2;
    s.own = &folder;
    CSchema schema;
    schema.BuildColumns(2, 0);
    s.schema = &schema;
    s.stream.reset(new CHTTPMemStream(""));
    s.sndDiverted = 1;
    s.curOp = opGet;
    // Shared by the untimed check and the timed loop, so the page that is checked is made the same
    // way as those measured.
    auto run = [&] {
        s.sndData.clear();
        TemplateRunInput in;
        in.name = "t";
        in.item = &folder;
        RunTemplate(s, reinterpret_cast<const uint8_t*>(compiled.data()), compiled.size(), in);
    };
    // One run outside the timing fills sndData for the marker check, which ends the benchmark with
    // the page's text in the error if the tags did not print what is expected.
    run();
    if (s.sndData.find(marker) == std::string::npos) {
        state.SkipWithError(("the page lacks \"" + std::string(marker) + "\": " + s.sndData).c_str());
        return;
    }
    for (auto _ : state) {
        run();
        benchmark::DoNotOptimize(s.sndData.data());
    }
    state.counters["tags/s"] = benchmark::Counter(double(state.iterations()) * tagsPerRun, benchmark::Counter::kIsRate);
    FreeFieldList(&s.fields);
    TemplateSetTagRunner(nullptr);
    TemplateSetObjectURLMaker(nullptr);
}

// The marker follows from the stored block: 8 columns, first id 1, eighth width 47, then the font
// name.
void BM_LayoutTags(benchmark::State& state) { RunTags(state, LayoutTags(), 20, "8|1|47|Verdana|"); }
// An alignment between two separators shows that the column tags reached a built schema.
void BM_SchemaTags(benchmark::State& state) { RunTags(state, SchemaTags(), 20, "|left|"); }
BENCHMARK(BM_LayoutTags)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SchemaTags)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
