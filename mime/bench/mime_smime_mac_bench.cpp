// S/MIME and Macintosh file encoders: milliseconds per signed message, MB/s signing and
// enveloping a 5 MB message, and MB/s of BinHex on a 5 MB file, all written into a stream that
// only counts. The certificate is made in the process (RSA 2048, self-signed). Compare with the
// openssl smime and macutils binhex runs of the note on the same content.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "mime/dbmcstm.h"
#include "mime/macparts.h"
#include "mime/smime.h"
#include "tcpconn/ser_ssl.h"

namespace {

// Counts the bytes handed over for sending and drops them. SendLine adds 2 for the line end that
// its length leaves out.
class CountingStream : public CDBMCStm {
public:
    CountingStream() : CDBMCStm(nullptr, nullptr) {}
    uint64_t sent = 0;

protected:
    bool HasConnection() const override { return true; }
    DocStatus SendLine(const char*, size_t length) override {
        sent += length + 2;
        return 0;
    }
    DocStatus SendBytes(const void*, size_t length) override {
        sent += length;
        return 0;
    }
};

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

// The certificate is stored under this name, and the same name is given as signer and as
// recipient, so the three uses must stay equal.
const char* kUser = "bench@example.test";

// Makes the key and certificate once per process; Protect calls it before its timed loop, so key
// generation is not measured.
void MakeIdentity() {
    static bool done = false;
    if (done) return;
    done = true;
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* x = X509_new();
    // X.509 versions are numbered from zero: 2 means version 3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Starting an hour back makes the certificate already valid when it is first used.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 30);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    // Issuer equal to subject makes it self-signed. The name is copied, so the CN must be added
    // before this.
    X509_set_issuer_name(x, X509_get_subject_name(x));
    // The signature covers the fields set above, so signing comes last.
    X509_sign(x, key, EVP_sha256());
    BIO* out = BIO_new(BIO_s_mem());
    // Certificate and unencrypted private key go into one PEM text, stored as a single item.
    PEM_write_bio_X509(out, x);
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    // p points into the BIO's own buffer and is valid only until BIO_free.
    long n = BIO_get_mem_data(out, &p);
    SetCfgCertItem(kUser, p, size_t(n));
    BIO_free(out);
    X509_free(x);
    EVP_PKEY_free(key);
}

// Text lines of 76 characters, about size bytes in all.
std::vector<std::string> Lines(size_t size) {
    // The fixed seed gives the same text on every run.
    std::mt19937 rng(5);
    std::vector<std::string> r;
    const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Each line counts as 78 bytes, 76 characters and a line end, and the total rounds up: size
    // 2000 gives 26 lines, 2028 bytes.
    for (size_t n = 0; n < size; n += 78) {
        std::string l(76, ' ');
        for (char& c : l) c = abc[rng() % 64];
        r.push_back(l);
    }
    return r;
}

// One iteration is a whole message, from context setup to release; only the identity and the text
// are prepared outside the timing.
void Protect(benchmark::State& state, int16_t mode, size_t size) {
    MakeIdentity();
    std::vector<std::string> lines = Lines(size);
    for (auto _ : state) {
        int32_t err = 0;
        tSMIMEContext* ctx = SMIMESetup(nullptr, mode, kUser, "", true, &err);
        if (!ctx) {
            state.SkipWithError("SMIMESetup failed");
            return;
        }
        // Only the enveloping modes need a recipient; the sender serves as its own, so one
        // certificate is enough.
        if (mode != kSMIMESign) (void)AddRecipient(ctx, kUser);
        CountingStream s;
        if (SMIMEAttachStream(ctx, &s)) state.SkipWithError("attach failed");
        // The mode must be set before the first body line, as it decides whether lines are sent,
        // fed to the context or kept.
        s.SetFeedMode(mode == kSMIMESign ? CDBMCStm::kSendAndFeed
                                         : mode == kSMIMEEncrypt ? CDBMCStm::kFeedOnly : CDBMCStm::kFeedAndKeep);
        for (const std::string& l : lines) (void)s.WriteLine(l.data(), l.size());
        // Feeding stops here, before DoSMIMEStuff is given the same stream.
        s.SetFeedMode(CDBMCStm::kSendOnly);
        // SkipWithError does not leave the loop body, so the context is still released after a
        // failure.
        if (DoSMIMEStuff(ctx, &s, 0x3F, "=_b")) state.SkipWithError("DoSMIMEStuff failed");
        FreeSMIMEContext(ctx);
        delete ctx;
        benchmark::DoNotOptimize(s.sent);
    }
    // The rate is based on the body going in, not on the encoded size counted in s.sent.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(lines.size() * 78));
}

void BM_SignSmallMessage(benchmark::State& state) { Protect(state, kSMIMESign, 2000); }
void BM_Sign5MB(benchmark::State& state) { Protect(state, kSMIMESign, 5u << 20); }
void BM_Envelope5MB(benchmark::State& state) { Protect(state, kSMIMEEncrypt, 5u << 20); }
void BM_SignThenEnvelope5MB(benchmark::State& state) { Protect(state, kSMIMESignEncrypt, 5u << 20); }

void BM_BinHex5MB(benchmark::State& state) {
    std::mt19937 rng(9);
    std::vector<uint8_t> data(5u << 20);
    for (auto& b : data) b = uint8_t(rng());
    // The resource fork is one long run of a single byte, which BinHex run-length coding shortens;
    // the random data fork has hardly any runs.
    std::vector<uint8_t> res(4096, 7);
    tAttachmentInfo info;
    // The name is a length byte followed by the characters, without a terminating zero.
    info.name[0] = 4;
    memcpy(info.name + 1, "file", 4);
    // Both lengths must match the bytes fed below, since the header is written before either fork.
    info.dataLength = data.size();
    info.resLength = res.size();
    for (auto _ : state) {
        NullSink sink;
        CBPBinHexEncode enc(1, 0);
        (void)enc.Open(&sink, "");
        (void)enc.WriteHeaders("file", 65001, &info);
        (void)enc.ResFork(res.data(), res.size());
        (void)enc.ResFork(nullptr, 0);
        // Each call passes a full 4096 bytes, so the data size must stay a multiple of that:
        // 5242880 / 4096 = 1280 calls. A null pointer with length 0 then ends the fork.
        for (size_t off = 0; off < data.size(); off += 4096) (void)enc.DataFork(data.data() + off, 4096);
        (void)enc.DataFork(nullptr, 0);
        benchmark::DoNotOptimize(sink.bytes);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size() + res.size()));
}

}  // namespace

BENCHMARK(BM_SignSmallMessage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sign5MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Envelope5MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignThenEnvelope5MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BinHex5MB)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
