// The stored form of styled text: MB/s writing a block of 10,000 runs (about 5 MB) whose texts are
// converted from UTF-8 to Shift_JIS and Windows-1252, and reading it back into a UTF-8 document,
// beside glibc iconv converting the same texts; and the time to append 10,000 runs of 1,000 styles
// to a document run by run.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <string>
#include <utility>
#include <vector>

#include "charset/charset.h"
#include "doc/styleddoc.h"

namespace {

struct Page {
    uint16_t cp;
    const char* iconvName;
};
constexpr Page kPages[] = {{932, "CP932"}, {1252, "WINDOWS-1252"}};

// A run's text: about 500 bytes of words each page can hold.
std::string RunText(int32_t i, bool japanese) {
    std::string t;
    while (t.size() < 480) {
        t += japanese ? "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE6\x9B\xB8 " : "caf\xC3\xA9 na\xC3\xAFve ";
        t += std::to_string(i) + " text ";
    }
    return t;
}

// 10,000 runs over 1,000 styles and 10 fonts with a link every 20 runs, text in UTF-8.
void Build(tStyledDoc* doc, bool japanese, int32_t runs, int32_t styles) {
    doc->Init();
    doc->SetTextCharset(65001);
    const char* fonts[] = {"Arial", "Schrift \xC3\xBC", "Caf\xC3\xA9", "Times", "Mono", "Sans", "Serif",
                           "Gothic", "Mincho", "Courier"};
    for (int32_t i = 0; i < runs; ++i) {
        tStyleSet set;
        uint8_t st[60];
        InitStyleRecord(st);
        DocRecSet32(st, 0, 208);
        DocRecSet16(st, 48, int16_t(6 + i % styles));
        uint8_t font[10];
        InitFontRecord(font);
        set.SetStyle(st);
        set.SetFont(font);
        set.SetFontName(fonts[i % 10]);
        std::string title;
        if (i % 20 == 3) {
            uint8_t ob[34];
            InitObjectRecord(ob);
            DocRecSet32(ob, 0, 50);
            set.SetObject(ob);
            title = (japanese ? "\xE3\x83\xAA\xE3\x83\xB3\xE3\x82\xAF " : "Caf\xC3\xA9 ") + std::to_string(i);
            const std::string dest = "http://example.org/" + std::to_string(i);
            set.SetLink(dest.c_str(), nullptr, title.c_str());
        }
        const std::string text = RunText(i, japanese);
        set.TakeText(std::vector<uint8_t>(text.begin(), text.end()));
        if (!doc->AppendRun(set)) abort();
    }
}

// The texts the write converts: the text part, the face names and the link titles.
uint64_t ConvertedBytes(const tStyledDoc& doc) {
    uint64_t n = doc.Text().size();
    for (int32_t i = 0; i < doc.RecordCount(); ++i) n += doc.Record(i)->size();
    return n;
}

void BM_WriteConverted(benchmark::State& state) {
    InitCharsets();
    const Page& pg = kPages[state.range(0)];
    tStyledDoc doc;
    Build(&doc, pg.cp == 932, 10000, 1000);
    std::vector<uint8_t> out;
    for (auto _ : state) {
        if (!WriteDocEditDataWithText(&doc, &out, pg.cp)) state.SkipWithError("write failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
    state.counters["block_MB"] = double(out.size()) / 1e6;
    state.SetLabel(pg.iconvName);
}

void BM_ReadConverted(benchmark::State& state) {
    InitCharsets();
    const Page& pg = kPages[state.range(0)];
    std::vector<uint8_t> block;
    {
        tStyledDoc doc;
        Build(&doc, pg.cp == 932, 10000, 1000);
        if (!WriteDocEditDataWithText(&doc, &block, pg.cp)) abort();
    }
    for (auto _ : state) {
        tStyledDoc doc;
        doc.SetTextCharset(65001);
        if (doc.SetData(block.data(), block.size(), 13, pg.cp) != 0) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(doc.RunCount());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
    state.SetLabel(pg.iconvName);
}

// The same read with the block handed over as the source (as the styled-text reader does with the
// block it assembles): the caller's copy is made outside the timing.
void BM_ReadHandedOver(benchmark::State& state) {
    InitCharsets();
    const Page& pg = kPages[state.range(0)];
    std::vector<uint8_t> block;
    {
        tStyledDoc doc;
        Build(&doc, pg.cp == 932, 10000, 1000);
        if (!WriteDocEditDataWithText(&doc, &block, pg.cp)) abort();
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<uint8_t> handed(block);
        tStyledDoc doc;
        doc.SetTextCharset(65001);
        state.ResumeTiming();
        if (doc.SetData(std::move(handed), 13, pg.cp) != 0) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(doc.RunCount());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
    state.SetLabel(pg.iconvName);
}

// glibc iconv converting the same texts as the write, one call per text as the write converts them.
void BM_IconvSameTexts(benchmark::State& state) {
    const Page& pg = kPages[state.range(0)];
    tStyledDoc doc;
    Build(&doc, pg.cp == 932, 10000, 1000);
    std::vector<std::string> texts;
    texts.emplace_back(doc.Text().begin(), doc.Text().end());
    for (int32_t i = 0; i < doc.RecordCount(); ++i) {
        const auto* r = doc.Record(i);
        texts.emplace_back(r->begin(), r->end());
    }
    iconv_t cd = iconv_open(pg.iconvName, "UTF-8");
    std::string buf(doc.Text().size() * 2 + 64, '\0');
    uint64_t total = 0;
    for (const auto& t : texts) total += t.size();
    for (auto _ : state) {
        for (const auto& t : texts) {
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            char* ip = const_cast<char*>(t.data());
            size_t il = t.size();
            char* op = buf.data();
            size_t ol = buf.size();
            iconv(cd, &ip, &il, &op, &ol);
            benchmark::DoNotOptimize(op);
        }
    }
    iconv_close(cd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
    state.counters["text_MB"] = double(total) / 1e6;
    state.SetLabel(pg.iconvName);
}

// Our conversion of the same texts alone, for the ratio to iconv.
void BM_ConvertSameTexts(benchmark::State& state) {
    InitCharsets();
    const Page& pg = kPages[state.range(0)];
    tStyledDoc doc;
    Build(&doc, pg.cp == 932, 10000, 1000);
    const uint64_t total = ConvertedBytes(doc);
    ZPHandle h = ZPNewHandle64(total * 2);
    for (auto _ : state) {
        const int64_t n = ConvertIntoHandle(doc.Text().data(), doc.Text().size(), 65001, pg.cp, h, 0, 2,
                                            int32_t(state.range(1)));
        benchmark::DoNotOptimize(n);
        for (int32_t i = 0; i < doc.RecordCount(); ++i) {
            const auto* r = doc.Record(i);
            benchmark::DoNotOptimize(ConvertIntoHandle(r->data(), r->size(), 65001, pg.cp, h, 0, 2, int32_t(state.range(1))));
        }
    }
    ZPDisposeHandle(h);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
    state.SetLabel(pg.iconvName);
}

void BM_AppendRuns(benchmark::State& state) {
    tStyledDoc doc;
    for (auto _ : state) Build(&doc, false, 10000, 1000);
    state.counters["runs"] = 10000;
    state.counters["styles"] = double(doc.StyleCount());
}

}  // namespace

BENCHMARK(BM_WriteConverted)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadConverted)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadHandedOver)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// The second argument is the normalisation: 1 canonical composition (what the pool uses), 0 none.
BENCHMARK(BM_ConvertSameTexts)->Args({0, 1})->Args({1, 1})->Args({0, 0})->Args({1, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IconvSameTexts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendRuns)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
