// Posted forms received whole, as the browser sends them: a 2 KB compose form (recipients,
// subject and a text of some thirty lines) by length per second, and a 10 MB text posted in 1 KB
// chunks, each read off the connection, applied field by field to the scripted core server of
// the form tests (writing nothing down), saved and answered.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "http/forms/form_reception.h"
#include "http/forms/form_state.h"
#include "http/http_session.h"
#include "http/http_wire.h"
#include "tests/scripted_core.h"
#include "zp/zp_clock.h"

namespace {

class BenchSession : public CICHTTP {
  public:
    int16_t CoreCurrentObjID() override { return 7; }
};

std::string ComposeForm() {
    std::string body = "To=alice%2C+bob&Cc=carl&Subject=Quarterly+report+and+plans&Body=";
    while (body.size() < 2000) body += "A+line+of+the+message+text+that+goes+on+for+a+while.%0D%0A";
    return body.substr(0, 2048);
}

std::string ChunkedOf(const std::string& body) {
    std::string out;
    out.reserve(body.size() + body.size() / 1024 * 8 + 8);
    for (size_t at = 0; at < body.size(); at += 1024) {
        const size_t n = std::min<size_t>(1024, body.size() - at);
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", n);
        out += size;
        out.append(body, at, n);
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

// One POST of wire (framed as header says) received into a fresh session.
void Receive(const std::string& wire, const char* framing, const std::string& value) {
    BenchSession s;
    auto* mem = new CHTTPMemStream(wire);
    s.stream.reset(mem);
    s.serverVersion = s.clientVersion = 257;
    s.curOp = opFormSave;
    s.requestStart = ZPMicroseconds();
    s.reqHeaders.Set("content-type", "application/x-www-form-urlencoded");
    s.reqHeaders.Set(framing, value.c_str());
    auto core = std::make_unique<formtest::ScriptedCore>(s);
    core->record = false;
    SetFormCore(s, std::move(core));
    BeginFormRequest(s);
    ReceiveHTTPMailData(s, 0, 0);
}

void BM_Post2KForm(benchmark::State& state) {
    const std::string form = ComposeForm();
    const std::string length = std::to_string(form.size());
    for (auto _ : state) Receive(form, "content-length", length);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(form.size()));
}
BENCHMARK(BM_Post2KForm);

void BM_Chunked10MB(benchmark::State& state) {
    const std::string wire = ChunkedOf("Body=" + std::string((10 << 20) - 5, 'a'));
    HTTPServerSettings saved = HTTPGetServerSettings();
    HTTPServerSettings big = saved;
    big.maxBodyBytes = 64 << 20;
    HTTPSetServerSettings(big);
    for (auto _ : state) Receive(wire, "transfer-encoding", "chunked");
    HTTPSetServerSettings(saved);
    state.SetBytesProcessed(int64_t(state.iterations()) * (10 << 20));
}
BENCHMARK(BM_Chunked10MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
