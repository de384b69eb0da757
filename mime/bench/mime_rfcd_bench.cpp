// The inbound message decoder reading a corpus (Python's email test data and a bounce corpus)
// line by line into a connection that counts the requests instead of sending them: messages per
// second, beside Python's email.parser reading the same files in the same run
// (mime/bench/rfcd_bench.py, reported as the counter py_msgs_per_s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/rfcd_recorder.h"

namespace {

// Either directory may be absent: the error_code form of directory_iterator then gives an empty
// range, and the benchmarks skip only when neither yields a file.
const char* const kCorpusDirs[] = {"/usr/lib/python3.11/test/test_email/data",
                                   "/usr/lib/python3/dist-packages/flufl/bounce/tests/data"};

// paths and texts run in parallel: texts[i] holds the raw bytes of paths[i], line ends included.
struct Corpus {
    std::vector<std::string> paths, texts;
    size_t bytes = 0;
    Corpus() {
        for (const char* dir : kCorpusDirs) {
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
                std::string p = e.path().string();
                if (e.is_regular_file() && p.size() > 4 && p.substr(p.size() - 4) == ".txt") paths.push_back(p);
            }
        }
        // Directory order is unspecified, so sorting makes runs repeatable; it must come before
        // the reading loop to keep the two vectors in step.
        std::sort(paths.begin(), paths.end());
        for (const std::string& p : paths) {
            std::ifstream in(p, std::ios::binary);
            texts.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            bytes += texts.back().size();
        }
    }
};

// The files are read on the first call, which both benchmarks make before their timed loops.
Corpus& TheCorpus() {
    static Corpus c;
    return c;
}

void BM_DecodeCorpus(benchmark::State& state) {
    Corpus& c = TheCorpus();
    if (c.texts.empty()) {
        state.SkipWithError("corpora not installed (scripts/setup.sh)");
        return;
    }
    rfcdtest::RecordingConn conn;
    conn.keep = false;
    rfcdtest::TestDecoder dec;
    dec.quiet = true;
    tResolvedName rcpt{};
    rcpt.nameType = 1;
    snprintf(rcpt.fullAddress, sizeof rcpt.fullAddress, "rcpt@example.org");
    size_t messages = 0;
    for (auto _ : state) {
        // One iteration decodes the whole corpus, with the same decoder reopened for each message.
        for (const std::string& raw : c.texts) {
            (void)dec.Open(1, "gate", &conn, 30, 0, 3900000000u, "peer", "bounces@example.org", "192.0.2.1",
                           "192.0.2.2", "helo", 0, 0, 0, 1, false);
            (void)dec.AddEnvelopeRecipient(&rcpt);
            size_t pos = 0;
            // For "ab\r\ncd" the first pass finds nl = 3, drops the CR and passes 2 bytes; the
            // second finds no LF, passes "cd" and sets pos to 6, which ends the loop.
            while (pos < raw.size()) {
                size_t nl = raw.find('\n', pos);
                size_t end = nl == std::string::npos ? raw.size() : nl;
                size_t n = end - pos;
                // Testing n first keeps raw[end - 1] from indexing before the text when it starts
                // with an empty line. A last line without LF keeps its CR.
                if (nl != std::string::npos && n && raw[end - 1] == '\r') n--;
                dec.Line(raw.data() + pos, n);
                pos = nl == std::string::npos ? raw.size() : nl + 1;
            }
            // The null pointer ends the message; an empty line is a valid pointer with length 0.
            dec.Line(nullptr);
            messages++;
        }
    }
    state.SetItemsProcessed(int64_t(messages));
    state.SetBytesProcessed(int64_t(c.bytes * size_t(state.iterations())));
    state.counters["msgs_per_s"] = benchmark::Counter(double(messages), benchmark::Counter::kIsRate);
    // conn outlives the iterations, so both totals cover the whole run; the inner test avoids
    // dividing by zero.
    state.counters["requests_per_msg"] = double(conn.sentCount) / double(messages ? messages : 1);
}
BENCHMARK(BM_DecodeCorpus)->Unit(benchmark::kMillisecond);

// The peer: Python's email.parser over the same files, run once.
void BM_PythonEmailParser(benchmark::State& state) {
    Corpus& c = TheCorpus();
    if (c.paths.empty()) {
        state.SkipWithError("corpora not installed (scripts/setup.sh)");
        return;
    }
    // The script is looked up beside this source. If the compiler was given a relative path, the
    // benchmark must be started from the directory that path is relative to.
    std::string here = __FILE__;
    std::string cmd = "/usr/bin/python3 " + here.substr(0, here.rfind('/')) + "/rfcd_bench.py";
    for (const std::string& p : c.paths) cmd += " " + p;
    double rate = 0;
    for (auto _ : state) {
        FILE* f = popen(cmd.c_str(), "r");
        if (!f) {
            state.SkipWithError("python3 did not start");
            return;
        }
        char line[64] = {0};
        // The script's first output line is the rate; it stays 0 when nothing is printed.
        if (fgets(line, sizeof line, f)) rate = atof(line);
        pclose(f);
    }
    state.counters["py_msgs_per_s"] = rate;
}
// The script reports its own rate, so one run is enough and the time measured here includes
// starting Python.
BENCHMARK(BM_PythonEmailParser)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
