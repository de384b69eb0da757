// The mail rules on real messages: microseconds per message through the decoder with 0, 100 and
// 1,000 header rules (each an extended regular expression over every header line), beside
// grep -E applying the same 1,000 patterns to the same files in the same run (the counter
// grep_us_per_msg of BM_GrepPatterns).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mime/mail_rules.h"
#include "tests/rfcd_recorder.h"

namespace {

const char* const kCorpusDirs[] = {"/usr/lib/python3.11/test/test_email/data",
                                   "/usr/lib/python3/dist-packages/flufl/bounce/tests/data"};

struct Corpus {
    std::vector<std::string> paths, texts;
    Corpus() {
        for (const char* dir : kCorpusDirs) {
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
                std::string p = e.path().string();
                if (e.is_regular_file() && p.size() > 4 && p.substr(p.size() - 4) == ".txt") paths.push_back(p);
            }
        }
        std::sort(paths.begin(), paths.end());
        for (const std::string& p : paths) {
            std::ifstream in(p, std::ios::binary);
            texts.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
    }
};

Corpus& TheCorpus() {
    static Corpus c;
    return c;
}

// Pattern i: a word that real headers rarely hold, so that every rule is tried on every line.
std::string Pattern(int i) { return "x-rule" + std::to_string(i) + "-[0-9]+ (zq|qz)"; }

std::string Document(int rules) {
    std::string doc;
    for (int i = 0; i < rules; i++) doc += "*: eregexp:\"" + Pattern(i) + "\" LOG \"rule " + std::to_string(i) + "\"\n";
    return doc;
}

void BM_RulesPerMessage(benchmark::State& state) {
    Corpus& c = TheCorpus();
    if (c.texts.empty()) {
        state.SkipWithError("corpora not installed (scripts/setup.sh)");
        return;
    }
    std::string doc = Document(int(state.range(0)));
    ClearMailRules();
    CMailRules::HandleFilterData(doc.data(), doc.size(), true);
    rfcdtest::RecordingConn conn;
    conn.keep = false;
    rfcdtest::TestDecoder dec;
    dec.quiet = true;
    tResolvedName rcpt{};
    rcpt.nameType = 1;
    snprintf(rcpt.fullAddress, sizeof rcpt.fullAddress, "rcpt@example.org");
    size_t messages = 0;
    double totalUs = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (const std::string& raw : c.texts) {
            (void)dec.Open(1, "gate", &conn, 30, 0, 3900000000u, "peer", "bounces@example.org", "192.0.2.1",
                           "192.0.2.2", "helo", 0, 0, 0, 0, false);
            (void)dec.AddEnvelopeRecipient(&rcpt);
            size_t pos = 0;
            while (pos < raw.size()) {
                size_t nl = raw.find('\n', pos);
                size_t end = nl == std::string::npos ? raw.size() : nl;
                size_t n = end - pos;
                if (nl != std::string::npos && n && raw[end - 1] == '\r') n--;
                dec.Line(raw.data() + pos, n);
                pos = nl == std::string::npos ? raw.size() : nl + 1;
            }
            dec.Line(nullptr);
            messages++;
        }
        totalUs += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    }
    ClearMailRules();
    state.SetItemsProcessed(int64_t(messages));
    state.counters["us_per_msg"] = totalUs / double(messages ? messages : 1);
}
BENCHMARK(BM_RulesPerMessage)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// The peer: grep -E with the same 1,000 patterns over the same files.
void BM_GrepPatterns(benchmark::State& state) {
    Corpus& c = TheCorpus();
    if (c.paths.empty()) {
        state.SkipWithError("corpora not installed (scripts/setup.sh)");
        return;
    }
    std::string patterns = "/tmp/mail_rules_bench_patterns.txt";
    {
        std::ofstream out(patterns);
        for (int i = 0; i < 1000; i++) out << Pattern(i) << "\n";
    }
    std::string cmd = "grep -E -c -f " + patterns;
    for (const std::string& p : c.paths) cmd += " '" + p + "'";
    cmd += " > /dev/null";
    double us = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        int rc = system(cmd.c_str());
        auto t1 = std::chrono::steady_clock::now();
        if (rc == -1) {
            state.SkipWithError("grep did not start");
            return;
        }
        us = std::chrono::duration<double, std::micro>(t1 - t0).count() / double(c.paths.size());
    }
    std::remove(patterns.c_str());
    state.counters["grep_us_per_msg"] = us;
}
BENCHMARK(BM_GrepPatterns)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
