// The MIME encoder writing a message whose text body is large (3 MB, lines of about 250 bytes),
// fed in 16 KB pieces as the mail read protocols feed it, in the text formats plain (0) and
// plain-with-HTML-alternative (4): bytes of body per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "doc/docbuf.h"
#include "mime/immime.h"
#include "mime/encoder_options.h"

namespace {

class NullSink : public CDocBuf {
public:
    DocStatus IDocBuf() override { return 0; }
    DocStatus Write(const void*, uint64_t len) override {
        bytes += len;
        return 0;
    }
    DocStatus WriteLine(const void*, uint64_t len) override {
        bytes += len + 2;
        return 0;
    }
    uint64_t bytes = 0;
};

void BM_LargeTextBody(benchmark::State& state) {
    const size_t size = 3000000;
    std::string body(size, 0);
    for (size_t i = 0; i < size; i++) body[i] = char(i % 251);
    const int format = int(state.range(0));
    uint64_t out = 0;
    for (auto _ : state) {
        NullSink sink;
        CIMMIME e;
        (void)e.IInetMsg(&sink, 65001);
        e.SetOption(kEncOptMIME, 1);
        e.SetOption(kEncOptTextFormat, format);
        e.SetOption(kEncOptTextQP, 0);
        MLItem item;
        item.ObjType = 4;
        int32_t sizes[3] = {0, int32_t(size), 0};
        (void)e.AcceptInetCliMessage(&item, nullptr, sizes, nullptr, 1);
        for (size_t off = 0; off < size; off += 16384)
            (void)e.AcceptInetCliData(6, body.data() + off, std::min<size_t>(16384, size - off));
        (void)e.EndInetCliData();
        out = sink.bytes;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    state.counters["output_MB"] = double(out) / 1048576.0;
}
BENCHMARK(BM_LargeTextBody)->Arg(0)->Arg(4)->ArgName("format")->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
