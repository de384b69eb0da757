// The transfer decoders' speed: MB/s decoding a 20 MB base64 attachment and 10 MB of
// quoted-printable, line by line as the message decoder feeds them (quoted-printable also in
// blocks), beside OpenSSL's EVP_DecodeBlock on the same base64 lines and the system's base64 -d
// and qprint -d on the same texts (timed in the same run; counters peer_*_MBps).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sys/resource.h>
#include <string>
#include <vector>

#include "mime/xferdecoder.h"

namespace {

struct CountPart : CMIMEPartDecoder {
    CountPart() : CMIMEPartDecoder(0) {}
    int32_t Decoder(const void* data, uint64_t length) override {
        if (data) bytes += length;
        return 0;
    }
    uint64_t bytes = 0;
};

std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = char(rng());
    return s;
}

std::string Base64Lines(const std::string& bytes) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(bytes.size() * 4 / 3 + bytes.size() / 38);
    size_t col = 0;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        size_t k = bytes.size() - i;
        if (k > 1) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (k > 2) v |= uint8_t(bytes[i + 2]);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += k > 1 ? a[(v >> 6) & 63] : '=';
        out += k > 2 ? a[v & 63] : '=';
        if ((col += 4) == 76) {
            out += "\r\n";
            col = 0;
        }
    }
    if (col) out += "\r\n";
    return out;
}

// Text with a quarter of its bytes escaped, in lines of at most 76 characters.
std::string QuotedPrintableLines(size_t n) {
    std::string data = RandomBytes(n, 3), out;
    size_t col = 0;
    for (unsigned char c : data) {
        char piece[4];
        if ((c >= 33 && c <= 126 && c != '=') && (c & 3)) snprintf(piece, sizeof piece, "%c", c);
        else snprintf(piece, sizeof piece, "=%02X", c);
        size_t len = piece[0] == '=' ? 3 : 1;
        if (col + len > 75) {
            out += "=\r\n";
            col = 0;
        }
        out.append(piece, len);
        col += len;
    }
    return out + "\r\n";
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t e = text.find("\r\n", at);
        lines.push_back(text.substr(at, e - at));
        at = e + 2;
    }
    return lines;
}

const std::string& Base64Text() {
    static const std::string t = Base64Lines(RandomBytes(20u << 20, 1));
    return t;
}
const std::string& QPText() {
    static const std::string t = QuotedPrintableLines(10u << 20);
    return t;
}

// The CPU seconds the finished child processes have used so far.
double ChildCPUSeconds() {
    struct rusage u;
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The MB/s of a system decoder on a file holding the text (best of three runs), by the CPU time
// of the decoder's process: the benchmark's own rates are CPU time too, so a loaded machine
// slows neither side alone. The shell that starts it counts too, which favours our side by a
// millisecond or two.
double PeerRate(const std::string& text, const char* command, size_t decodedBytes) {
    char path[] = "/tmp/xferbenchXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 0;
    FILE* f = fdopen(fd, "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    double best = 1e9;
    for (int i = 0; i < 3; i++) {
        double t0 = ChildCPUSeconds();
        std::string cmd = std::string(command) + " " + path + " > /dev/null";
        if (system(cmd.c_str())) break;
        best = std::min(best, ChildCPUSeconds() - t0);
    }
    remove(path);
    return decodedBytes / 1e6 / best;
}

void BM_Base64Attachment(benchmark::State& state) {
    const std::vector<std::string> lines = Lines(Base64Text());
    uint64_t out = 0;
    for (auto _ : state) {
        CountPart part;
        CMXDBase64 x;
        x.SetPartDecoder(&part);
        for (const std::string& l : lines) x.PutLine(l.c_str());
        x.PutLine(nullptr);
        out = part.bytes;
    }
    state.SetBytesProcessed(int64_t(out) * state.iterations());
    // coreutils refuses the CR of CR LF lines: it reads the same text with LF line ends.
    std::string lf;
    for (char c : Base64Text())
        if (c != '\r') lf += c;
    state.counters["peer_base64_d_MBps"] = PeerRate(lf, "base64 -d", out);
}
BENCHMARK(BM_Base64Attachment)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Base64OpenSSL(benchmark::State& state) {
    const std::vector<std::string> lines = Lines(Base64Text());
    std::vector<unsigned char> buf(80);
    uint64_t out = 0;
    for (auto _ : state) {
        out = 0;
        for (const std::string& l : lines) {
            int n = EVP_DecodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(l.data()), int(l.size()));
            if (n > 0) out += uint64_t(n);
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(out) * state.iterations());
}
BENCHMARK(BM_Base64OpenSSL)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_QuotedPrintable(benchmark::State& state) {
    const std::vector<std::string> lines = Lines(QPText());
    uint64_t out = 0;
    for (auto _ : state) {
        CountPart part;
        CMXDQuotedPrintable x(1);
        x.SetPartDecoder(&part);
        for (const std::string& l : lines) x.PutLine(l.c_str());
        x.PutLine(nullptr);
        out = part.bytes;
    }
    state.SetBytesProcessed(int64_t(out) * state.iterations());
    state.counters["peer_qprint_d_MBps"] = PeerRate(QPText(), "qprint -d", out);
}
BENCHMARK(BM_QuotedPrintable)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same text as a container hands it on: blocks of 8 KB with their line ends, split anywhere.
void BM_QuotedPrintableBlocks(benchmark::State& state) {
    const std::string& text = QPText();
    uint64_t out = 0;
    for (auto _ : state) {
        CountPart part;
        CMXDQuotedPrintable x(1);
        x.SetPartDecoder(&part);
        for (size_t at = 0; at < text.size(); at += 8192)
            x.PutData(text.data() + at, std::min<size_t>(8192, text.size() - at));
        x.PutData(nullptr, 0);
        out = part.bytes;
    }
    state.SetBytesProcessed(int64_t(out) * state.iterations());
    state.counters["peer_qprint_d_MBps"] = PeerRate(QPText(), "qprint -d", out);
}
BENCHMARK(BM_QuotedPrintableBlocks)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
