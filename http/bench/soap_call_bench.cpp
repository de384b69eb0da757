// SOAP calls per second of a 2 KB envelope: the body parsed by the SOAP reader and its value
// looked up as @soapxpath does (the reader alone), and whole calls through a session (the request
// read, the body parsed, an action template that reads the value and answers an envelope).
#include <benchmark/benchmark.h>

#include <string>

#include "http/forms/soap_reader.h"
#include "http/http_session.h"
#include "http/http_wire.h"

namespace {

// Measures the SOAP reader twice over one envelope: alone, and inside a whole request. In the
// whole call a request string enters through a memory stream, RunOn drives the session, and
// RunPage queries the parsed body at s.soapRequest and writes the answer, which the loop then
// searches for the value. The reader, rules and templates are installed outside the session
// object, so they must be in place before the first RunOn.
constexpr const char* kNS = "urn:zaruvevu:test:amount";

// An envelope of about 2 KB: a header block, padding elements and the value.
std::string Envelope() {
    std::string e = "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
                    "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soap:Header><h:Trace "
                    "xmlns:h=\"urn:example:trace\">bench</h:Trace></soap:Header><soap:Body>";
    // The size is tested before each note is added, so the last note may run past 1900; the value
    // and closing tags then bring the text to about 2 KB.
    for (int i = 0; e.size() < 1900; i++)
        e += "<m:Note xmlns:m=\"urn:zaruvevu:test:amount\" xsi:type=\"xsd:string\">note " + std::to_string(i) +
             " of the call</m:Note>";
    // The namespace is spelled out here and must stay equal to kNS, or Query would not find the 42
    // that both benchmarks check.
    e += "<m:Amount xmlns:m=\"urn:zaruvevu:test:amount\" xsi:type=\"xsd:int\">42</m:Amount></soap:Body></soap:Envelope>";
    return e;
}

void BM_ParseAndQuery(benchmark::State& state) {
    const std::string body = Envelope();
    SOAPReader reader;
    for (auto _ : state) {
        // One reader serves all iterations, so each parse is preceded by a fresh parser.
        reader.NewParser();
        if (reader.Parse(body.data(), body.size()) != 0) state.SkipWithError("parse");
        auto r = reader.Query(kSOAP11EnvelopeNS, kNS, "Amount");
        if (!r || r->intValue != 42) state.SkipWithError("query");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseAndQuery);

struct AnswerTemplates : HTTPTemplates {
    // Returns the object itself as a non-null template; nothing is allocated, so Release has
    // nothing to free.
    const void* Load(CICHTTP&, const char*, HTTPTagTable) override { return this; }
    ZPErr RunPage(CICHTTP& s, const void*, int32_t, void*) override {
        std::string value;
        // Without a parsed body or a match the value stays empty, and the answer then fails the
        // search in BM_WholeCall.
        if (s.soapRequest)
            if (auto r = s.soapRequest->Query(kSOAP11EnvelopeNS, kNS, "Amount")) value = std::to_string(r->intValue);
        const std::string out = "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
                                "<m:AmountResult xmlns:m=\"urn:zaruvevu:test:amount\"><m:Amount>" +
                                value + "</m:Amount></m:AmountResult></soap:Body></soap:Envelope>";
        s.HTTPSendHeaders(HTTPHead(200).Type("text/xml").Length(int64_t(out.size())));
        return s.SndData(out.data(), int64_t(out.size()));
    }
    ZPErr RunForm(CICHTTP& s, const void* c, int32_t, void* i) override { return RunPage(s, c, 0, i); }
    void Release(CICHTTP&, const void*) override {}
};

struct NoRules : HTTPRequestRules {
    bool MatchAliases(CICHTTP&, const char*, char*, size_t, bool*) override { return false; }
    bool FindURLHandler(CICHTTP&, const char*, HTTPURLHandlerMatch*) override { return false; }
    void ApplyHeaderMatchRules(CICHTTP&, bool) override {}
    ZPErr ExecCGI(CICHTTP&, const char*, const char*) override { return 0; }
};

void BM_WholeCall(benchmark::State& state) {
    const std::string body = Envelope();
    // Content-Length is taken from the body itself, so a change to Envelope() needs no change
    // here.
    const std::string request = "POST /svc HTTP/1.1\r\nHost: demo.example\r\nContent-Type: text/xml; charset=utf-8\r\n"
                                "SOAPAction: \"GetAmount\"\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    AnswerTemplates templates;
    NoRules rules;
    HTTPInstallSOAPReader();
    HTTPSetRequestRules(&rules);
    HTTPSetTemplates(&templates);
    for (auto _ : state) {
        auto* mem = new CHTTPMemStream(request);
        CICHTTP s;
        s.RunOn(mem);
        // This must match RunPage's text exactly; the request's own Amount tag carries attributes,
        // so it could not match.
        if (mem->Output().find("<m:Amount>42</m:Amount>") == std::string::npos) state.SkipWithError("answer");
    }
    // The rules and templates are locals, so their pointers are withdrawn before the function
    // returns.
    HTTPSetTemplates(nullptr);
    HTTPSetRequestRules(nullptr);
    HTTPSetActionBodyReader(nullptr);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WholeCall);

}  // namespace

BENCHMARK_MAIN();
