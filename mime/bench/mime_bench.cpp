// Header blocks per second written by the RFC 822 header encoder, RFC 2047 decoding in bytes per
// second of input, and one DKIM signature (header block, body hash and RSA-2048 signing). Compare
// by hand with Python's email.header.decode_header on the same text and `openssl speed rsa2048`.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <string>
#include <vector>

#include "doc/docbuf.h"
#include "mime/content_headers.h"
#include "mime/imrfce.h"
#include "mime/name_trans.h"
#include "zp/zp_tz.h"

namespace {

class CountingBuf : public CDocBuf {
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

void Names(CIMRFCe& e) {
    const char* to[] = {"first.person@example.org", "second.person@example.org", "third.person@example.org"};
    for (int i = 0; i < 3; i++) {
        tResolvedName n{};
        n.nameType = 1;
        n.lastName = i == 2 ? 1 : -1;
        snprintf(n.fullAddress, sizeof n.fullAddress, "%s", to[i]);
        e.Name(&n);
    }
    tResolvedName end{};
    end.lastName = 1;
    e.Name(&end);
}

tInetMsgHeader Header() {
    tInetMsgHeader h{};
    h.MessageID = 0x12345678;
    h.ThreadID = 10;
    h.ItemID = 7;
    h.Date = 3800000000u;
    h.ServerZone = kZPTZUTC;
    h.CharSet = 65001;
    snprintf(h.Subject, sizeof h.Subject, "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln: the quarterly figures");
    snprintf(h.Sender.fullAddress, sizeof h.Sender.fullAddress, "jane@example.org");
    snprintf(h.Sender.userName, sizeof h.Sender.userName, "Jane Doe");
    return h;
}

void BM_HeaderBlock(benchmark::State& state) {
    for (auto _ : state) {
        CIMRFCe e;
        CountingBuf sink;
        (void)e.IInetMsg(&sink, 65001);
        tInetMsgHeader h = Header();
        (void)e.Header(&h);
        Names(e);
        (void)e.Data("Hello.\r", 7);
        e.EndOfMessage();
        benchmark::DoNotOptimize(sink.bytes);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeaderBlock);

void BM_RFC2047Decode(benchmark::State& state) {
    std::string text;
    while (text.size() < 64 * 1024)
        text += "=?utf-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?= plain =?UTF-8?B?5pel5pys6Kqe44Gu5Lu25ZCN?= ";
    std::vector<char> buf(text.size() + 1);
    for (auto _ : state) {
        memcpy(buf.data(), text.c_str(), text.size() + 1);
        uint16_t cp = 0;
        benchmark::DoNotOptimize(RFC2047Decode(buf.data(), buf.size(), &cp));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_RFC2047Decode);

void BM_DKIMSignedMessage(benchmark::State& state) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* p;
    long n = BIO_get_mem_data(b, &p);
    std::string pem(p, size_t(n));
    BIO_free(b);
    EVP_PKEY_free(key);
    std::string body;
    for (int i = 0; i < 100; i++) body += "A line of body text for the signature.\r";
    for (auto _ : state) {
        CIMRFCe e;
        CountingBuf sink;
        (void)e.IInetMsg(&sink, 65001);
        e.SetDKIMKey(pem.data(), pem.size(), "sel");
        tInetMsgHeader h = Header();
        (void)e.Header(&h);
        Names(e);
        (void)e.Data(body.data(), body.size());
        e.EndOfMessage();
        benchmark::DoNotOptimize(sink.bytes);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DKIMSignedMessage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
