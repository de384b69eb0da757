// The rule documents' regular-expression engine beside glibc's regexec on the same patterns, and
// whole requests through a session with 0, 100 and 1,000 header-match rules. rule_regex_bench.py
// runs this program and Python's re on the same table and prints the ratios.
#include <benchmark/benchmark.h>
#include <regex.h>

#include <string>
#include <vector>

#include "http/http_session.h"
#include "http/rules/rule_docs.h"
#include "http/rules/rule_regex.h"

using namespace RuleRegex;

namespace {

struct Case {
    const char* name;
    const char* pattern;  // the engine's dialect
    const char* posix;    // the same as a POSIX extended expression
    bool noCase;
    std::string subject;
};

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"literal", "gecko", "gecko", true,
         "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"},
        {"anchored_prefix", "^/old/\\(.*\\)$", "^/old/(.*)$", false, "/old/path/to/some/document.html"},
        {"class_run", "[0-9]+\\.[0-9]+", "[0-9]+\\.[0-9]+", false, "Version: release candidate build 12.5 final"},
        {"dot_star_miss", "a.*b.*c.*d", "a.*b.*c.*d", false, std::string(200, 'a') + "bbbbcccc"},
        {"header_yes", "yes", "yes", true, "Yes"},
    };
    return cases;
}

void BM_Engine(benchmark::State& state) {
    const Case& c = Cases()[size_t(state.range(0))];
    uint8_t code[1024];
    if (RegComp(c.pattern, code, sizeof code) != kRegOK) {
        state.SkipWithError("compile");
        return;
    }
    for (auto _ : state) {
        const char* r = c.noCase ? RegSearchNoCase(c.subject.c_str(), code, nullptr) : RegSearch(c.subject.c_str(), code, nullptr);
        benchmark::DoNotOptimize(r);
    }
    state.SetLabel(c.name);
}

void BM_Regexec(benchmark::State& state) {
    const Case& c = Cases()[size_t(state.range(0))];
    regex_t rx;
    if (regcomp(&rx, c.posix, REG_EXTENDED | (c.noCase ? REG_ICASE : 0)) != 0) {
        state.SkipWithError("regcomp");
        return;
    }
    regmatch_t m[4];
    for (auto _ : state) {
        int r = regexec(&rx, c.subject.c_str(), 4, m, 0);
        benchmark::DoNotOptimize(r);
    }
    regfree(&rx);
    state.SetLabel(c.name);
}

// One TRACE request through a whole session with n header-match rules, the last of which allows
// TRACE for the test header.
void BM_TraceRequest(benchmark::State& state) {
    const int n = int(state.range(0));
    CHTTPRuleDocs docs;
    docs.headerMatchRules.reset(new CHeaderMatch);
    for (int i = 0; i < n; i++) {
        std::string rule = "*: if X-Rule-" + std::to_string(i) + " == ^value" + std::to_string(i) + "$ set timeout 5";
        docs.headerMatchRules->ParseLine(rule.c_str());
    }
    docs.headerMatchRules->ParseLine("*: if X-Allow-Trace == \"yes\" set allowhttptrace 1");
    HTTPSetRequestRules(&docs);
    const std::string request =
        "TRACE / HTTP/1.1\r\nHost: demo.example\r\nUser-Agent: Mozilla/5.0 (X11) Gecko/20100101\r\n"
        "Accept: */*\r\nCookie: a=1; b=2\r\nX-Allow-Trace: yes\r\n\r\n";
    for (auto _ : state) {
        auto* mem = new CHTTPMemStream(request);
        CICHTTP s;
        s.RunOn(mem);
        if (mem->Output().compare(0, 12, "HTTP/1.1 200") != 0) {
            state.SkipWithError("not allowed");
            break;
        }
    }
    HTTPSetRequestRules(nullptr);
}

}  // namespace

BENCHMARK(BM_Engine)->DenseRange(0, 4);
BENCHMARK(BM_Regexec)->DenseRange(0, 4);
BENCHMARK(BM_TraceRequest)->Arg(0)->Arg(100)->Arg(1000);
BENCHMARK_MAIN();
