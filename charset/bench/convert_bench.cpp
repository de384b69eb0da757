// Conversion speed against glibc iconv: UTF-8 to UTF-16 and Windows-1252 to UTF-8.
#include "charset/charset.h"

#include "convert_loops.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Mixed text: mostly ASCII with accented letters (and, for UTF-8, some CJK and emoji).
std::string Utf8Text(size_t size) {
    static const char* words[] = {"the ", "gateway ", "caf\xC3\xA9 ", "na\xC3\xAFve ", "\xE6\x97\xA5\xE6\x9C\xAC ",
                                  "mail\r\n", "\xF0\x9F\x98\x80 ", "Stra\xC3\x9F" "e ", "text "};
    std::string s;
    for (size_t i = 0; s.size() < size; ++i) s += words[(i * 7) % 9];
    s.resize(size);
    while (!s.empty() && (uint8_t(s.back()) & 0xC0) == 0x80) s.pop_back();
    if (!s.empty() && uint8_t(s.back()) >= 0xC0) s.pop_back();
    return s;
}

std::string Latin1Text(size_t size) {
    static const char* words[] = {"the ", "caf\xE9 ", "na\xEFve ", "mail\r\n", "\x80 price ", "Stra\xDF" "e ", "text "};
    std::string s;
    for (size_t i = 0; s.size() < size; ++i) s += words[(i * 5) % 7];
    s.resize(size);
    return s;
}

using benchloops::ByIconv;
using benchloops::Ours;

const size_t kSize = 64 * 1024;

void BM_UTF8ToUTF16_Ours(benchmark::State& s) { Ours(s, Utf8Text(kSize), kCPUTF8, kCPUTF16LE); }
void BM_UTF8ToUTF16_Iconv(benchmark::State& s) { ByIconv(s, Utf8Text(kSize), "UTF-8", "UTF-16LE"); }
void BM_1252ToUTF8_Ours(benchmark::State& s) { Ours(s, Latin1Text(kSize), 1252, kCPUTF8); }
void BM_1252ToUTF8_Iconv(benchmark::State& s) { ByIconv(s, Latin1Text(kSize), "CP1252", "UTF-8"); }
// Out of Unicode the engine composes (canonical composition) before encoding.
void BM_UTF8To1252_Ours(benchmark::State& s) {
    InitCharsets();
    std::string in = Latin1Text(kSize), u8(kSize * 2 + 16, '\0');
    uint64_t len = u8.size();
    uint16_t a = 1252, b = kCPUTF8;
    CharsetConvert(in.data(), in.size(), &a, u8.data(), &len, &b, kLineEndNone, kCSFlagComplete, kNormNone);
    u8.resize(len);
    Ours(s, u8, kCPUTF8, 1252);
}
void BM_UTF8To1252_Iconv(benchmark::State& s) {
    std::string in = Latin1Text(kSize), u8(kSize * 2 + 16, '\0');
    uint64_t len = u8.size();
    uint16_t a = 1252, b = kCPUTF8;
    CharsetConvert(in.data(), in.size(), &a, u8.data(), &len, &b, kLineEndNone, kCSFlagComplete, kNormNone);
    u8.resize(len);
    ByIconv(s, u8, "UTF-8", "CP1252");
}
void BM_ASCIIToUTF16_Ours(benchmark::State& s) { Ours(s, std::string(kSize, 'a'), kCPUTF8, kCPUTF16LE); }
void BM_ASCIIToUTF16_Iconv(benchmark::State& s) { ByIconv(s, std::string(kSize, 'a'), "UTF-8", "UTF-16LE"); }

}  // namespace

BENCHMARK(BM_UTF8ToUTF16_Ours);
BENCHMARK(BM_UTF8ToUTF16_Iconv);
BENCHMARK(BM_1252ToUTF8_Ours);
BENCHMARK(BM_1252ToUTF8_Iconv);
BENCHMARK(BM_UTF8To1252_Ours);
BENCHMARK(BM_UTF8To1252_Iconv);
BENCHMARK(BM_ASCIIToUTF16_Ours);
BENCHMARK(BM_ASCIIToUTF16_Iconv);
BENCHMARK_MAIN();
