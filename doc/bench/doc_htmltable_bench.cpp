// A 200 x 50 table with column and row spans: HTML into styled text (the HTML reader into the
// styled-text writer) and the styled text back to HTML (the styled-text reader into the HTML
// writer), beside libxml2's htmlReadMemory alone on the same HTML.
#include <benchmark/benchmark.h>
#include <libxml/HTMLparser.h>

#include <string>
#include <vector>

#include "doc/docbuf.h"
#include "doc/dt_html.h"
#include "doc/dtmg.h"
#include "doc/htmlparser.h"

namespace {

class KeepBuf : public CDocBuf {
public:
    DocStatus IDocBuf() override { return 0; }
    DocStatus Write(const void* d, uint64_t n) override {
        if (d) text.append(static_cast<const char*>(d), n);
        return 0;
    }
    DocStatus DocEditData(const void* d, uint64_t n) override {
        if (d) doc.assign(static_cast<const char*>(d), n);
        return 0;
    }
    std::string text, doc;
};

// 200 rows of 50 columns: every 7th row begins with a cell spanning two rows, every 5th row has
// a cell spanning three columns, cells hold a few words, a link or bold text.
const std::string& Table() {
    static const std::string html = [] {
        std::string h = "<html><body><table border=1 width=100%>\n";
        std::vector<int> covered(50, 0);
        for (int r = 0; r < 200; ++r) {
            h += "<tr>";
            int c = 0;
            while (c < 50) {
                if (covered[size_t(c)] > 0) {
                    --covered[size_t(c)];
                    ++c;
                    continue;
                }
                int cs = 1, rs = 1;
                if (r % 7 == 0 && c == 0) rs = 2;
                if (r % 5 == 0 && c == 10) cs = 3;
                h += "<td";
                if (cs > 1) h += " colspan=" + std::to_string(cs);
                if (rs > 1) h += " rowspan=" + std::to_string(rs);
                h += ">";
                if ((r + c) % 11 == 0) h += "<a href=\"http://example.com/" + std::to_string(r) + "\">link</a>";
                else if ((r + c) % 5 == 0) h += "<b>r" + std::to_string(r) + "</b> c" + std::to_string(c);
                else h += "cell " + std::to_string(r) + "." + std::to_string(c);
                h += "</td>";
                for (int k = 0; k < cs; ++k) covered[size_t(c + k)] = rs - 1;
                c += cs;
            }
            h += "</tr>\n";
        }
        h += "</table></body></html>\n";
        return h;
    }();
    return html;
}

void ToStyled(const std::string& html, KeepBuf* sink) {
    CDTMG writer;
    writer.SetSrcCharSet(65001);
    writer.SetDstCharSet(65001);
    (void)writer.IOutboundTranslator(sink, nullptr, nullptr, nullptr);
    {
        HTMLParser p(&writer);
        (void)p.Init();
        p.codePage = 65001;
        (void)p.Parse(html.data(), html.size());
        (void)p.Parse(nullptr, 0);
    }
    (void)writer.Body(nullptr, 0);
}

void ToHtml(const KeepBuf& styled, KeepBuf* out) {
    CDTTextHTML w;
    w.SetNested(3);
    w.SetSrcCharSet(65001);
    w.SetDstCharSet(65001);
    (void)w.IOutboundTranslator(out, nullptr, nullptr, nullptr);
    CDTMG reader;
    (void)reader.IInboundTranslator(&w, nullptr, nullptr, nullptr);
    reader.SetSrcCharSet(65001);
    reader.SetDstCharSet(65001);
    (void)reader.DocEditData(styled.doc.data(), styled.doc.size());
    (void)reader.DocEditData(nullptr, 0);
    (void)reader.BodyData(styled.text.data(), styled.text.size());
    (void)reader.BodyData(nullptr, 0);
}

void BM_TableHtmlToStyledText(benchmark::State& state) {
    const std::string& html = Table();
    for (auto _ : state) {
        KeepBuf sink;
        ToStyled(html, &sink);
        benchmark::DoNotOptimize(sink.doc.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(html.size()));
}
BENCHMARK(BM_TableHtmlToStyledText)->Unit(benchmark::kMillisecond);

void BM_TableStyledTextToHtml(benchmark::State& state) {
    KeepBuf styled;
    ToStyled(Table(), &styled);
    size_t outSize = 0;
    for (auto _ : state) {
        KeepBuf out;
        ToHtml(styled, &out);
        outSize = out.text.size();
        benchmark::DoNotOptimize(outSize);
    }
    state.counters["html_bytes"] = double(outSize);
}
BENCHMARK(BM_TableStyledTextToHtml)->Unit(benchmark::kMillisecond);

void BM_TableRoundTrip(benchmark::State& state) {
    const std::string& html = Table();
    for (auto _ : state) {
        KeepBuf styled, out;
        ToStyled(html, &styled);
        ToHtml(styled, &out);
        benchmark::DoNotOptimize(out.text.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(html.size()));
}
BENCHMARK(BM_TableRoundTrip)->Unit(benchmark::kMillisecond);

void BM_TableLibxmlHtmlReadMemory(benchmark::State& state) {
    const std::string& html = Table();
    for (auto _ : state) {
        htmlDocPtr doc = htmlReadMemory(html.data(), int(html.size()), nullptr, "UTF-8",
                                        HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(html.size()));
}
BENCHMARK(BM_TableLibxmlHtmlReadMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
