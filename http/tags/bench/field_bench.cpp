// FIELD tags run per second: a form page of 100 FIELD tags (texts with markup to encode, numbers,
// colours, dates, choice lists, lengths and checksums, preferences and defaults) run over an open
// object's fields into a session's diverted output.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "http/http_session.h"
#include "http/tags/tag_run.h"
#include "http/template/tag_tables.h"
#include "http/template/template_compiler.h"
#include "http/template/template_run.h"
#include "inetcli/field_value.h"

namespace {

// One list answers as both the form's fields and the user's preferences, so a value placed once is
// found through either. The session owns that list: its constructor sets it up and its destructor
// frees it.
class BenchSession : public CICHTTP {
  public:
    FieldList form{};
    BenchSession() { InitFieldList(&form, 0); }
    ~BenchSession() override { FreeFieldList(&form); }
    FieldList* CoreFormFields() override { return &form; }
    const FieldList* CoreUserPrefs() override { return &form; }
    uint16_t CoreUserPrefsCharset() override { return 65001; }
    uint16_t CoreServerCodePage() override { return 65001; }
    int32_t GetSysProfileNumber(int16_t) override { return 0; }
};

// Each id gives two fields: a text under the id itself and a number under 100 + id. For id 4 these
// are field 4 and field 104, which holds 3850000000 / 4 = 962500000. Nothing is stored under 999,
// so the page's DEFAULT tag has no value to find.
void Fill(FieldList* form) {
    for (int16_t id = 1; id <= 10; id++) {
        FieldValue v{};
        ClearFieldValue(&v);
        std::string text = "Subject " + std::to_string(id) + " <b>\"quoted\"</b> & more text to encode";
        SetFieldValueString(&v, text.data(), text.size(), id, 0);
        PlaceFieldValue(form, &v);
        ClearFieldValue(&v);
        SetFieldValueLong(&v, 3850000000 / id, int16_t(100 + id), 0);
        PlaceFieldValue(form, &v);
        ClearFieldValue(&v);
    }
}

// Ten lines of ten FIELD tags.
std::string PageText() {
    // The line must keep exactly ten FIELD tags: ten copies make the 100 that the rate below
    // multiplies by.
    const char* line =
        "<tr><td><X-MG-FIELD 1></td><td><X-MG-FIELD 2 STRING></td><td><X-MG-FIELD 101 NUMBER></td>"
        "<td><X-MG-FIELD 102 RGB></td><td><X-MG-FIELD 103 DATE,%Y-%m-%d></td><td><X-MG-FIELD 3 LENGTH></td>"
        "<td><X-MG-FIELD 4 CRC.HEX></td><td><X-MG-FIELD 104 IF \"0=no,1=yes\"></td>"
        "<td><X-MG-FIELD 999 DEFAULT=none STRING></td><td><X-MG-FIELD 5 URLESCAPED></td></tr>\n";
    std::string text;
    for (int i = 0; i < 10; i++) text += line;
    return text;
}

void BM_FieldTags(benchmark::State& state) {
    HTTPInstallTags();
    BenchSession s;
    s.stream.reset(new CHTTPMemStream(""));
    s.sndDiverted = 1;
    s.curOp = opGet;
    Fill(&s.form);
    TemplateCompiler c;
    int32_t status = 0;
    std::string compiled;
    // Compiled once, ahead of the timed loop, so the figures cover running the tags and not
    // parsing them.
    if (!c.CompileText(PageText(), "fields", CurrentTagTable, &status, &compiled)) {
        state.SkipWithError("the page does not compile");
        return;
    }
    TemplateRunInput in;
    in.name = "fields";
    in.item = TemplateDefaultItem(s);
    for (auto _ : state) {
        // Without this the diverted output would grow with each iteration, and later pages would
        // be timed on an ever larger string.
        s.sndData.clear();
        RunTemplate(s, reinterpret_cast<const uint8_t*>(compiled.data()), compiled.size(), in);
        benchmark::DoNotOptimize(s.sndData.data());
    }
    // Tags run are pages times 100, and kIsRate divides that by the elapsed time: 5,000 pages in
    // one second show as 500,000 tags/s.
    state.counters["FIELD tags/s"] = benchmark::Counter(double(state.iterations()) * 100, benchmark::Counter::kIsRate);
    state.counters["pages/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    // Empties the tag runner and URL maker hooks, so neither stays set after the benchmark
    // returns.
    TemplateSetTagRunner(nullptr);
    TemplateSetObjectURLMaker(nullptr);
}
BENCHMARK(BM_FieldTags)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
