// A gzip-compressed HTML answer through the session's body writer: the head, the page written in
// pieces of 8 KB, and the end (rest of deflate, trailer, last chunk), into a stream in memory. The
// page is the file named by ZR_GZIP_BENCH_FILE (the bench script's 1 MB page), else a page made
// here. Reports bytes per second of page and the compressed share as counters.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "http/http_session.h"

namespace {

std::string LoadPage() {
    if (const char* path = getenv("ZR_GZIP_BENCH_FILE")) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        if (!s.str().empty()) return s.str();
    }
    std::string t;
    uint32_t x = 1;
    for (int i = 0; t.size() < (1u << 20); i++) {
        x = x * 1103515245 + 12345;
        t += "<tr><td class=\"n\">" + std::to_string(i) + "</td><td>Item " + std::to_string(x >> 12) +
             "</td><td><a href=\"/Folder/" + std::to_string(x >> 20) + "\">open</a></td></tr>\n";
    }
    return t;
}

void BM_GzipResponse(benchmark::State& state) {
    static const std::string page = LoadPage();
    const size_t piece = size_t(state.range(0));
    size_t out = 0;
    for (auto _ : state) {
        auto* mem = new CHTTPMemStream("");
        CICHTTP s;
        s.stream.reset(mem);
        s.serverVersion = s.clientVersion = 257;
        s.reqHeaders.Set("accept-encoding", "gzip");
        s.HTTPSendHeaders(HTTPHead(200).Type("text/html").Length(int64_t(page.size())));
        for (size_t at = 0; at < page.size(); at += piece)
            s.SndData(page.data() + at, int64_t(std::min(piece, page.size() - at)), 1);
        s.SndData(nullptr, -1, 1);
        out = mem->Output().size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page.size()));
    state.counters["out_bytes"] = double(out);
    state.counters["ratio_pct"] = 100.0 * double(out) / double(page.size());
}
BENCHMARK(BM_GzipResponse)->Arg(8192)->Arg(1 << 20)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
