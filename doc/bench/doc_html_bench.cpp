// Throughput of the HTML writer (a 1 MB styled body through the styled-text reader into HTML, with
// the sink's calls per KB of output), and of HTML-to-text conversion of 2 MB of HTML beside
// libxml2's HTML parser with text extraction.
#include <benchmark/benchmark.h>
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "doc/docbuf.h"
#include "doc/dt_altbody.h"
#include "doc/dt_html.h"
#include "doc/dtmg.h"
#include "tests/doc_styled_maker.h"

namespace {

class CountingBuf : public CDocBuf {
public:
    DocStatus IDocBuf() override { return 0; }
    DocStatus Write(const void*, uint64_t len) override {
        bytes += len;
        ++calls;
        return 0;
    }
    uint64_t bytes = 0, calls = 0;
};

struct StyledBody {
    std::string block, text;
};

// Runs of 5 to 80 characters in normal, bold, quoted and coloured text, with paragraph ends,
// some URLs and characters that need escaping.
StyledBody MakeBody(size_t n) {
    std::mt19937 rng(7);
    doctest::DocEditMaker m;
    const int32_t font = m.Font("Arial");
    doctest::StyleDesc normal, bold, quoted, coloured;
    normal.font = bold.font = quoted.font = coloured.font = font;
    bold.face = 1;
    quoted.flags = 0x002;
    coloured.color = 0x80000000u;
    const int32_t styles[4] = {m.Style(normal), m.Style(bold), m.Style(quoted), m.Style(coloured)};
    const char* words[] = {"the", "mail", "server", "caf\xC3\xA9", "a<b", "www.example.com", "text", "body"};
    StyledBody b;
    while (b.text.size() < n) {
        std::string run;
        const size_t len = 5 + rng() % 76;
        while (run.size() < len) run += std::string(words[rng() % 8]) + ' ';
        if (rng() % 4 == 0) run += '\r';
        int32_t chars = 0;
        for (unsigned char c : run) chars += (c & 0xC0) != 0x80;
        m.Run(chars, styles[rng() % 4]);
        b.text += run;
    }
    m.Text(b.text);
    b.block = m.Build();
    return b;
}

void BM_StyledBodyToHTML(benchmark::State& state) {
    const StyledBody body = MakeBody(size_t(state.range(0)));
    uint64_t calls = 0, bytes = 0;
    for (auto _ : state) {
        CountingBuf sink;
        CDTTextHTML writer;
        writer.SetNested(0);
        writer.SetSrcCharSet(65001);
        writer.SetDstCharSet(65001);
        if (writer.IOutboundTranslator(&sink, nullptr, nullptr, nullptr) != 0) state.SkipWithError("init");
        CDTMG reader;
        (void)reader.IInboundTranslator(&writer, nullptr, nullptr, nullptr);
        reader.SetSrcCharSet(65001);
        (void)reader.DocEditData(body.block.data(), body.block.size());
        (void)reader.DocEditData(nullptr, 0);
        for (size_t i = 0; i < body.text.size(); i += 16384)
            (void)reader.BodyData(body.text.data() + i, std::min<size_t>(16384, body.text.size() - i));
        const int32_t end = reader.BodyData(nullptr, 0);
        if (end != 0) fprintf(stderr, "end %d\n", end);
        calls = sink.calls;
        bytes = sink.bytes;
        benchmark::DoNotOptimize(sink.bytes);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.text.size()));
    state.counters["sink_calls_per_KB_out"] = bytes ? double(calls) * 1024.0 / double(bytes) : 0;
    state.counters["out_MB"] = double(bytes) / 1048576.0;
}
BENCHMARK(BM_StyledBodyToHTML)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

std::string MakeHTML(size_t n) {
    std::mt19937 rng(11);
    const char* parts[] = {"<p>Some <b>bold</b> text &amp; more</p>\r\n", "<br>", "caf&eacute; &#233; &#x263A; ",
                           "<a href=\"http://example.com/\">link</a> ", "<div class=\"x\">plain words here</div>\r\n",
                           "&lt;tag&gt; &nbsp; ", "<table><tr><td>cell</td></tr></table>\r\n"};
    std::string h = "<html><body>";
    while (h.size() < n) h += parts[rng() % 7];
    h += "</body></html>";
    return h;
}

void BM_HTMLToTextInPlace(benchmark::State& state) {
    const std::string html = MakeHTML(size_t(state.range(0)));
    (void)InitHTMLTextTable();
    std::vector<char> buf(html.size() + 1);
    for (auto _ : state) {
        std::memcpy(buf.data(), html.c_str(), html.size() + 1);
        benchmark::DoNotOptimize(HTMLToTextInPlace(buf.data()));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(html.size()));
}
BENCHMARK(BM_HTMLToTextInPlace)->Arg(2 << 20)->Unit(benchmark::kMillisecond);

void BM_LibXml2HtmlReadAndText(benchmark::State& state) {
    const std::string html = MakeHTML(size_t(state.range(0)));
    for (auto _ : state) {
        htmlDocPtr doc = htmlReadMemory(html.data(), int(html.size()), nullptr, "UTF-8",
                                        HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
        xmlChar* text = doc ? xmlNodeGetContent(xmlDocGetRootElement(doc)) : nullptr;
        benchmark::DoNotOptimize(text);
        if (text) xmlFree(text);
        if (doc) xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(html.size()));
}
BENCHMARK(BM_LibXml2HtmlReadAndText)->Arg(2 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
