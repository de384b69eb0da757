// The MIME message decoder's part decoders into a connection that counts the requests instead of
// sending them: messages per second for a 50 KB multipart/alternative message (plain text and
// HTML), and MB/s for a message carrying a 10 MB base64 attachment; beside them in the same run,
// munpack and ripmime taking the same messages apart from a file into a fresh folder (a process
// each time, as they are used). All figures are CPU time (the decoder's own; the peers' from the
// rusage of the children), so that a busy machine does not count against either side.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "mime/immimein.h"
#include "tests/rfcd_recorder.h"

extern char** environ;

namespace {

struct CountingIn : CIMMIMEIn {
    void WaitRound(int32_t*) override {
        uint8_t request[kMGPRecvRecord] = {0};
        ZPStore16(request, uint16_t(ObjID));
        ZPStore16(request + 4, 5);
        (void)HandleMGPDownload(22, request);
    }
    void LogLine(int, const char*) override {}
    CIMMIMEIn* NewNestedDecoder() override { return new (std::nothrow) CountingIn; }
};

std::string Header(const char* subject) {
    return std::string("From: Sender <sender@example.org>\r\nTo: rcpt@example.org\r\nSubject: ") + subject +
           "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n";
}

// About 50 KB: the same text as plain lines and as HTML paragraphs.
const std::string& AlternativeMessage() {
    static const std::string m = [] {
        std::string plain, html;
        for (int i = 0; plain.size() < 22000; i++) {
            std::string words = "Line " + std::to_string(i) + " of the quarterly report, with figures and some words.";
            plain += words + "\r\n";
            html += "<p>" + words + " <b>bold</b></p>\r\n";
        }
        return Header("Alternative") +
               "Content-Type: multipart/alternative; boundary=\"=_alt\"\r\n\r\n--=_alt\r\n"
               "Content-Type: text/plain; charset=us-ascii\r\n\r\n" +
               plain + "--=_alt\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n<html><body>\r\n" + html +
               "</body></html>\r\n--=_alt--\r\n";
    }();
    return m;
}

constexpr size_t kLarge = 10 * 1024 * 1024;

const std::string& LargeAttachmentMessage() {
    static const std::string m = [] {
        static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::mt19937 rng(20261214);
        std::string b64;
        b64.reserve(kLarge / 3 * 4 + kLarge / 57 * 2 + 8);
        for (size_t i = 0; i < kLarge; i += 3) {
            uint32_t v = rng() & 0xFFFFFF;
            b64 += a[v >> 18];
            b64 += a[(v >> 12) & 63];
            b64 += a[(v >> 6) & 63];
            b64 += a[v & 63];
            if ((i / 3) % 19 == 18) b64 += "\r\n";  // 76 characters a line
        }
        // 10 MB is a multiple of 3 plus one: the last group carries one byte.
        b64.resize(b64.size() - 2);
        b64 += "==\r\n";
        return Header("Large file") +
               "Content-Type: multipart/mixed; boundary=\"=_big\"\r\n\r\n--=_big\r\nContent-Type: text/plain\r\n\r\n"
               "The file.\r\n--=_big\r\nContent-Type: application/octet-stream; name=\"large.bin\"\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n" +
               b64 + "--=_big--\r\n";
    }();
    return m;
}

void Decode(const std::string& text, rfcdtest::RecordingConn* conn) {
    CountingIn dec;
    if (dec.OpenWithEnvelope(1, "gate", conn, 30, 0, 3900000000u, "peer", "sender@example.org", "192.0.2.1",
                             "192.0.2.2", "helo", 0, 0, 0, 1, false) != 0)
        return;
    size_t at = 0;
    while (at < text.size()) {
        size_t e = text.find('\n', at);
        size_t stop = e == std::string::npos ? text.size() : e;
        size_t len = stop - at;
        if (len && text[stop - 1] == '\r') len--;
        dec.Line(text.data() + at, len);
        at = e == std::string::npos ? text.size() : e + 1;
    }
    dec.Line(nullptr);
}

void BM_DecodeAlternative(benchmark::State& state) {
    rfcdtest::RecordingConn conn;
    conn.keep = false;
    const std::string& m = AlternativeMessage();
    for (auto _ : state) Decode(m, &conn);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.size()));
}
BENCHMARK(BM_DecodeAlternative)->Unit(benchmark::kMicrosecond);

void BM_DecodeLargeAttachment(benchmark::State& state) {
    rfcdtest::RecordingConn conn;
    conn.keep = false;
    const std::string& m = LargeAttachmentMessage();
    for (auto _ : state) Decode(m, &conn);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLarge));
}
BENCHMARK(BM_DecodeLargeAttachment)->Unit(benchmark::kMillisecond);

// The peers: the message in a file, taken apart into a fresh folder each time.
struct PeerRun {
    std::filesystem::path dir, file, out;
    PeerRun(const std::string& text, bool lfOnly) {
        char tmpl[] = "/tmp/zr_mimebench_XXXXXX";
        dir = mkdtemp(tmpl);
        file = dir / "m.eml";
        out = dir / "out";
        std::string t = text;
        if (lfOnly) {
            std::string lf;
            lf.reserve(t.size());
            for (size_t i = 0; i < t.size(); i++)
                if (!(t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n')) lf += t[i];
            t.swap(lf);
        }
        std::ofstream(file, std::ios::binary) << t;
    }
    ~PeerRun() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    bool Run(const std::vector<std::string>& args) {
        std::error_code ec;
        std::filesystem::remove_all(out, ec);
        std::filesystem::create_directory(out, ec);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        int r = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (r != 0) return false;
        int status = 0;
        return waitpid(pid, &status, 0) == pid && WIFEXITED(status);
    }
};

void Peer(benchmark::State& state, const std::string& text, bool munpack, int64_t bytesPerRound) {
    PeerRun run(text, munpack);
    std::vector<std::string> args =
        munpack ? std::vector<std::string>{"munpack", "-q", "-t", "-C", run.out.string(), run.file.string()}
                : std::vector<std::string>{"ripmime", "-i", run.file.string(), "-d", run.out.string()};
    auto childCPU = [] {
        rusage u{};
        getrusage(RUSAGE_CHILDREN, &u);
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    for (auto _ : state) {
        double before = childCPU();
        if (!run.Run(args)) {
            state.SkipWithError("peer not installed (scripts/setup.sh)");
            return;
        }
        state.SetIterationTime(childCPU() - before);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * bytesPerRound);
}

void BM_MunpackAlternative(benchmark::State& s) {
    Peer(s, AlternativeMessage(), true, int64_t(AlternativeMessage().size()));
}
void BM_RipmimeAlternative(benchmark::State& s) {
    Peer(s, AlternativeMessage(), false, int64_t(AlternativeMessage().size()));
}
void BM_MunpackLargeAttachment(benchmark::State& s) { Peer(s, LargeAttachmentMessage(), true, int64_t(kLarge)); }
void BM_RipmimeLargeAttachment(benchmark::State& s) { Peer(s, LargeAttachmentMessage(), false, int64_t(kLarge)); }
BENCHMARK(BM_MunpackAlternative)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_RipmimeAlternative)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_MunpackLargeAttachment)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_RipmimeLargeAttachment)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
