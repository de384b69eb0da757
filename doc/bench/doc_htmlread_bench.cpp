// Throughput of HTML mail into styled text (the HTML reader into the styled-text writer) on a
// 2 MB HTML mail, beside libxml2's htmlReadMemory alone on the same input; the sink's calls per
// MB of input are reported as a counter.
#include <benchmark/benchmark.h>
#include <libxml/HTMLparser.h>

#include <random>
#include <string>

#include "doc/docbuf.h"
#include "doc/dt_html.h"
#include "doc/dtmg.h"

namespace {

class CountingBuf : public CDocBuf {
public:
    DocStatus IDocBuf() override { return 0; }
    DocStatus Write(const void*, uint64_t len) override {
        bytes += len;
        ++calls;
        return 0;
    }
    DocStatus DocEditData(const void* d, uint64_t len) override {
        if (d) docBytes += len;
        ++calls;
        return 0;
    }
    uint64_t bytes = 0, calls = 0, docBytes = 0;
};

// A mail-like HTML body: paragraphs of words with bold, italic and underlined stretches, links,
// pictures, line breaks, lists and entities.
const std::string& Mail() {
    static const std::string mail = [] {
        std::mt19937 rng(11);
        const char* words[] = {"the", "server", "mail", "caf&eacute;", "message", "&amp;", "body", "reply",
                               "gr\xC3\xBC\xC3\x9F", "text", "quoted", "folder"};
        std::string h = "<html><head><title>Mail</title></head><body>\n";
        while (h.size() < 2 * 1024 * 1024) {
            h += "<p>";
            const int n = 20 + int(rng() % 60);
            for (int i = 0; i < n; ++i) {
                const unsigned r = rng() % 40;
                const char* w = words[rng() % 12];
                if (r == 0)
                    h += std::string("<b>") + w + "</b> ";
                else if (r == 1)
                    h += std::string("<i>") + w + "</i> ";
                else if (r == 2)
                    h += std::string("<u>") + w + "</u> ";
                else if (r == 3)
                    h += "<a href=\"http://www.example.com/page" + std::to_string(rng() % 100) + "\">" + w + "</a> ";
                else if (r == 4)
                    h += "<br>\n";
                else if (r == 5)
                    h += "<img src=\"cid:part" + std::to_string(rng() % 10) + ".png\" width=20 height=10> ";
                else
                    h += std::string(w) + " ";
            }
            h += "</p>\n";
            if (rng() % 10 == 0) h += "<ul><li>one</li><li>two <b>bold</b></li></ul>\n";
        }
        h += "</body></html>\n";
        return h;
    }();
    return mail;
}

void BM_HtmlToStyledText(benchmark::State& state) {
    const std::string& html = Mail();
    uint64_t calls = 0;
    for (auto _ : state) {
        CountingBuf sink;
        CDTMG writer;
        writer.SetSrcCharSet(65001);
        writer.SetDstCharSet(65001);
        if (writer.IOutboundTranslator(&sink, nullptr, nullptr, nullptr) != 0) state.SkipWithError("writer");
        CDTTextHTML reader;
        if (reader.IInboundTranslator(&writer, nullptr, nullptr, nullptr) != 0) state.SkipWithError("reader");
        reader.SetSrcCharSet(65001);
        // Pieces as a MIME decoder hands them on.
        for (size_t off = 0; off < html.size(); off += 8192)
            (void)reader.BodyData(html.data() + off, std::min<size_t>(8192, html.size() - off));
        (void)reader.BodyData(nullptr, 0);
        (void)writer.Body(nullptr, 0);
        calls = sink.calls;
        benchmark::DoNotOptimize(sink.bytes);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(html.size()));
    state.counters["sink_calls_per_MB"] = double(calls) / (double(html.size()) / (1024.0 * 1024.0));
}
BENCHMARK(BM_HtmlToStyledText)->Unit(benchmark::kMillisecond);

void BM_LibxmlHtmlReadMemory(benchmark::State& state) {
    const std::string& html = Mail();
    for (auto _ : state) {
        htmlDocPtr doc = htmlReadMemory(html.data(), int(html.size()), nullptr, "UTF-8",
                                        HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(html.size()));
}
BENCHMARK(BM_LibxmlHtmlReadMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
