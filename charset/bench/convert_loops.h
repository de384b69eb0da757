// The timed loops of the conversion benchmarks: our CharsetConvert and glibc iconv over the same
// input, each reporting the bytes of input it went through.
#pragma once

#include "charset/charset.h"

#include <benchmark/benchmark.h>
#include <iconv.h>

#include <string>
#include <vector>

namespace benchloops {

inline void Ours(benchmark::State& state, const std::string& in, uint16_t from, uint16_t to,
                 NormalizationForm norm = kNormNone) {
    InitCharsets();
    std::vector<char> out(in.size() * 4 + 16);
    for (auto _ : state) {
        uint64_t len = out.size();
        uint16_t s = from, d = to;
        uint64_t used = CharsetConvert(in.data(), in.size(), &s, out.data(), &len, &d, kLineEndNone, kCSFlagComplete, norm);
        if (used != in.size()) state.SkipWithError("not all converted");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

// Each pass starts in the initial state and ends flushed, as a stateful target (ISO-2022) needs.
inline void ByIconv(benchmark::State& state, const std::string& in, const char* from, const char* to) {
    std::vector<char> out(in.size() * 4 + 16);
    iconv_t cd = iconv_open(to, from);
    for (auto _ : state) {
        char* ip = const_cast<char*>(in.data());
        size_t il = in.size();
        char* op = out.data();
        size_t ol = out.size();
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &ip, &il, &op, &ol) == size_t(-1)) state.SkipWithError("iconv failed");
        iconv(cd, nullptr, nullptr, &op, &ol);
        benchmark::DoNotOptimize(out.data());
    }
    iconv_close(cd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

}  // namespace benchloops
