// The MIME encoder writing a message with one 10 MB attachment (base64) into a null sink: bytes
// of attachment per second, and the peak resident memory of the process after the runs. Compare
// with scripts in the note: Python's email generator and mpack on the same content.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "doc/docbuf.h"
#include "mime/bodypart.h"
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

using Bytes = std::vector<uint8_t>;

Bytes Packet(int16_t kind, const uint8_t* data, size_t n, bool last) {
    Bytes b(10 + n, 0);
    memcpy(b.data() + 2, &kind, 2);
    uint16_t w = uint16_t(n | (last ? 0x8000 : 0));
    memcpy(b.data() + 8, &w, 2);
    if (n) memcpy(b.data() + 10, data, n);
    return b;
}

void BM_TenMegabyteAttachment(benchmark::State& state) {
    const size_t size = 10u << 20;
    std::string data(size, 0);
    std::mt19937 rng(1);
    for (auto& c : data) c = char(rng());
    const uint16_t pc = uint16_t(state.range(0));
    uint64_t out = 0;
    for (auto _ : state) {
        NullSink sink;
        CIMMIME e;
        (void)e.IInetMsg(&sink, 65001);
        e.SetOption(kEncOptPCEncoding, pc);
        Bytes sum(40, 0);
        int32_t bodySize = 4;
        memcpy(sum.data() + 12, &bodySize, 4);
        e.AcceptMGPData(7, sum.data(), sum.size());
        Bytes hdr(100, 0);
        hdr[2] = 1;
        hdr[8] = 4;
        e.AcceptMGPData(8, hdr.data(), hdr.size());
        // One regular attachment record, the body, the announcement and the data fork in the
        // core server's 1000-byte pieces.
        Bytes rec(10, 0);
        rec[2] = 7;
        Bytes payload = {0, 2, 0, 18, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        uint16_t w = uint16_t(payload.size() | 0x8000);
        memcpy(rec.data() + 8, &w, 2);
        rec.insert(rec.end(), payload.begin(), payload.end());
        e.AcceptMGPData(8, rec.data(), rec.size());
        Bytes body = Packet(6, reinterpret_cast<const uint8_t*>("Body"), 4, true);
        e.AcceptMGPData(8, body.data(), body.size());
        uint8_t desc[kAttachmentDescriptorSize];
        tAttachmentInfo info;
        info.dataLength = size;
        WriteAttachmentDescriptor(info, desc);
        e.Attachment("big.bin", desc);
        for (size_t off = 0; off < size; off += 1000) {
            size_t n = std::min<size_t>(1000, size - off);
            e.DataFork(data.data() + off, n);
        }
        e.DataFork(nullptr, 0);
        e.EndOfMessage();
        out = sink.bytes;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_rss_MB"] = double(ru.ru_maxrss) / 1024.0;
    state.counters["output_MB"] = double(out) / 1048576.0;
}
BENCHMARK(BM_TenMegabyteAttachment)->Arg(1)->Arg(0)->ArgName("base64")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
