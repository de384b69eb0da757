// Throughput of the base64 and quoted-printable streams, HTML text escaping and the plain-text
// writer, in bytes per second of input. Compare by hand with `base64`, `qprint -e` and Python's
// html.escape on the same sizes.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "doc/docbuf.h"
#include "doc/dttextplain.h"
#include "doc/htmlencode.h"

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

std::string MakeText(size_t n) {
    std::mt19937 rng(1);
    std::string s;
    const char* words[] = {"the", "mail", "server", "<tag>", "caf\xC3\xA9", "a&b", "quoted", "text", "\r"};
    while (s.size() < n) {
        s += words[rng() % 9];
        s += ' ';
    }
    s.resize(n);
    return s;
}

void BM_Base64Stream(benchmark::State& state) {
    std::string in = MakeText(size_t(state.range(0)));
    for (auto _ : state) {
        CountingBuf sink;
        CBSBase64Encode enc;
        enc.Init(&sink);
        (void)enc.Write(in.data(), in.size());
        (void)enc.Write(nullptr, 0);
        benchmark::DoNotOptimize(sink.bytes);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Stream)->Arg(1 << 20);

void BM_QPStream(benchmark::State& state) {
    std::string in = MakeText(size_t(state.range(0)));
    for (auto _ : state) {
        CountingBuf sink;
        CBSQPEncode enc;
        enc.Init(&sink);
        (void)enc.Write(in.data(), in.size());
        (void)enc.Write(nullptr, 0);
        benchmark::DoNotOptimize(sink.bytes);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_QPStream)->Arg(1 << 20);

void BM_HTMLEncodeText(benchmark::State& state) {
    std::string in = MakeText(size_t(state.range(0)));
    std::string out(8192, '\0');
    char scratch[4096];
    for (auto _ : state) {
        // Callers escape in pieces that fit their buffers and continue with the rest.
        size_t pos = 0;
        while (pos < in.size()) {
            uint32_t piece = uint32_t(std::min<size_t>(1000, in.size() - pos));
            uint32_t used = HTMLEncodeTextLen(in.data() + pos, piece, out.data(), uint32_t(out.size()), 65001,
                                              scratch, sizeof scratch, 65001, false);
            pos += used ? used : piece;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HTMLEncodeText)->Arg(1 << 20);

void BM_PlainTextWriter(benchmark::State& state) {
    std::string in = MakeText(size_t(state.range(0)));
    for (auto _ : state) {
        CountingBuf sink;
        CDTTextPlain w;
        (void)w.IOutboundTranslator(&sink, nullptr, nullptr, nullptr);
        w.SetSrcCharSet(65001);
        w.SetDstCharSet(65001);
        (void)w.Body(in.data(), in.size());
        (void)w.Body(nullptr, 0);
        benchmark::DoNotOptimize(sink.bytes);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PlainTextWriter)->Arg(1 << 20);

// Japanese text (UTF-8, kana and kanji with punctuation and some Latin words) written as
// Shift_JIS: the multi-byte line breaker and the conversion per line.
void BM_PlainTextWriterShiftJis(benchmark::State& state) {
    static const char* pieces[] = {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xE3\x81\xAE", "\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88",
                                   "\xE3\x80\x82", "\xE3\x80\x81", " gateway ", "\xE3\x80\x8C", "\xE3\x80\x8D", "\r"};
    std::string in;
    for (size_t i = 0; in.size() < size_t(state.range(0)); ++i) in += pieces[(i * 7 + i / 9) % 9];
    in.resize(size_t(state.range(0)));
    while (!in.empty() && (uint8_t(in.back()) & 0xC0) == 0x80) in.pop_back();  // whole characters
    for (auto _ : state) {
        CountingBuf sink;
        CDTTextPlain w;
        (void)w.IOutboundTranslator(&sink, nullptr, nullptr, nullptr);
        w.SetSrcCharSet(65001);
        w.SetDstCharSet(932);
        (void)w.Body(in.data(), in.size());
        (void)w.Body(nullptr, 0);
        benchmark::DoNotOptimize(sink.bytes);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_PlainTextWriterShiftJis)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
