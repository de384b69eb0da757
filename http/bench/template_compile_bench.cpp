// Templates compiled per second and the bytes of template text per second: the shipped login
// page, and a large page of markup with tags, arguments and nested templates as folder listings
// are written. A third case runs the compiled large page into a session's diverted output.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "http/http_session.h"
#include "http/template/compiled_template.h"
#include "http/template/template_compiler.h"
#include "http/template/template_run.h"

namespace {

std::string LoginPage() {
    std::string path = std::string(ZR_SOURCE_DIR) + "/http/web/templates/en/138";
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// About 1 MB: table rows of markup with list tags, fields with arguments and a nested template.
std::string ListingPage() {
    std::string text = "<!--#rem a listing --><X-MG-WHITESPACE STRIP><!DOCTYPE html>\n<html><body><table>\n";
    for (int i = 0; text.size() < (1u << 20); i++) {
        text += "  <tr class=\"row" + std::to_string(i % 2) + "\">\n    <td><a href=\"<X-MG-LIST-ITEM-URI>\">"
                "<X-MG-FIELD COLUMN[Name] LIST <X-MG-LOGIN>></a></td>\n    <td><X-MG-FIELD DATA[Size] format=kb>"
                "</td><td>" + std::to_string(i) + "</td>\n  </tr>\n";
    }
    return text + "</table></body></html>\n";
}

void Compile(benchmark::State& state, const std::string& text) {
    TemplateCompiler compiler;
    std::string out;
    for (auto _ : state) {
        int32_t status = 0;
        if (!compiler.CompileText(text, "bench", nullptr, &status, &out)) state.SkipWithError("compile failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["compiled_bytes"] = double(out.size());
}

void BM_CompileLoginPage(benchmark::State& state) {
    std::string page = LoginPage();
    if (page.empty()) state.SkipWithError("no login page");
    Compile(state, page);
}
void BM_CompileListingPage(benchmark::State& state) { Compile(state, ListingPage()); }

void BM_RunListingPage(benchmark::State& state) {
    TemplateCompiler compiler;
    std::string compiled;
    int32_t status = 0;
    compiler.CompileText(ListingPage(), "bench", nullptr, &status, &compiled);
    CICHTTP s;
    s.stream.reset(new CHTTPMemStream(""));
    s.sndDiverted = 1;
    s.curOp = opGet;
    TemplateRunInput in;
    for (auto _ : state) {
        s.sndData.clear();
        RunTemplate(s, reinterpret_cast<const uint8_t*>(compiled.data()), compiled.size(), in);
        benchmark::DoNotOptimize(s.sndData.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.sndData.size()));
}

}  // namespace

BENCHMARK(BM_CompileLoginPage);
BENCHMARK(BM_CompileListingPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunListingPage)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
