// Throughput of a stored styled body (DocEditData and 1 MB of text) turned into plain text by the
// styled-text reader paired with the plain-text writer, in bytes per second of text.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "doc/docbuf.h"
#include "doc/dtmg.h"
#include "doc/dttextplain.h"
#include "tests/doc_styled_maker.h"

namespace {

class CountingBuf : public CDocBuf {
public:
    DocStatus IDocBuf() override { return 0; }
    DocStatus Write(const void*, uint64_t len) override {
        bytes += len;
        return 0;
    }
    uint64_t bytes = 0;
};

struct StyledBody {
    std::string block, text;
};

// Runs of 5 to 80 characters in normal, bold, quoted and coloured text, with paragraph ends.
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
    const char* words[] = {"the", "mail", "server", "caf\xC3\xA9", "styled", "quoted", "text", "body"};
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

void BM_StyledBodyToPlainText(benchmark::State& state) {
    const StyledBody body = MakeBody(size_t(state.range(0)));
    for (auto _ : state) {
        CountingBuf sink;
        CDTTextPlain writer;
        (void)writer.IOutboundTranslator(&sink, nullptr, nullptr, nullptr);
        writer.SetSrcCharSet(65001);
        writer.SetDstCharSet(65001);
        CDTMG reader;
        (void)reader.IInboundTranslator(&writer, nullptr, nullptr, nullptr);
        reader.SetSrcCharSet(65001);
        (void)reader.DocEditData(body.block.data(), body.block.size());
        (void)reader.DocEditData(nullptr, 0);
        for (size_t i = 0; i < body.text.size(); i += 16384)
            (void)reader.BodyData(body.text.data() + i, std::min<size_t>(16384, body.text.size() - i));
        (void)reader.BodyData(nullptr, 0);
        benchmark::DoNotOptimize(sink.bytes);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.text.size()));
}
BENCHMARK(BM_StyledBodyToPlainText)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
