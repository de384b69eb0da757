// Throughput of our digests and CRC-32 against OpenSSL's EVP digests and zlib's crc32.
// Run: build/charset/bench_charset_digest_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <vector>

#include "charset/crc.h"
#include "charset/digest.h"

namespace {

const std::vector<uint8_t>& Data(size_t n) {
    static std::vector<uint8_t> data;
    if (data.size() < n) {
        data.resize(n);
        uint32_t x = 12345;
        for (auto& b : data) b = uint8_t((x = x * 1103515245 + 12345) >> 24);
    }
    return data;
}

template <class D>
void BM_Ours(benchmark::State& state) {
    const auto& d = Data(size_t(state.range(0)));
    D digest;
    for (auto _ : state) {
        digest.Update(d.data(), size_t(state.range(0)));
        benchmark::DoNotOptimize(digest.Final());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_OpenSSL(benchmark::State& state, const EVP_MD* md) {
    const auto& d = Data(size_t(state.range(0)));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLen = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, d.data(), size_t(state.range(0)));
        EVP_DigestFinal_ex(ctx, out, &outLen);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_OursCRC32(benchmark::State& state) {
    const auto& d = Data(size_t(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(CalcCRC32(d.data(), uint64_t(state.range(0))));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_ZlibCRC32(benchmark::State& state) {
    const auto& d = Data(size_t(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(crc32(0, d.data(), uInt(state.range(0))));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

#define SIZES Arg(64)->Arg(1024)->Arg(65536)

BENCHMARK_TEMPLATE(BM_Ours, MD5)->SIZES;
BENCHMARK_CAPTURE(BM_OpenSSL, MD5, EVP_md5())->SIZES;
BENCHMARK_TEMPLATE(BM_Ours, CSHA1)->SIZES;
BENCHMARK_CAPTURE(BM_OpenSSL, SHA1, EVP_sha1())->SIZES;
BENCHMARK_TEMPLATE(BM_Ours, CSHA256)->SIZES;
BENCHMARK_CAPTURE(BM_OpenSSL, SHA256, EVP_sha256())->SIZES;
BENCHMARK_TEMPLATE(BM_Ours, CSHA512)->SIZES;
BENCHMARK_CAPTURE(BM_OpenSSL, SHA512, EVP_sha512())->SIZES;
BENCHMARK(BM_OursCRC32)->SIZES;
BENCHMARK(BM_ZlibCRC32)->SIZES;

}  // namespace

BENCHMARK_MAIN();
