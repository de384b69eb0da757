// Japanese conversion speed against glibc iconv: Shift-JIS to UTF-8, UTF-8 to ISO-2022-JP (with
// and without the composition the engine applies out of Unicode by default), and Shift-JIS to
// ISO-2022-JP through the direct multibyte translator.
#include "charset/charset.h"

#include "convert_loops.h"

#include <benchmark/benchmark.h>
#include <iconv.h>

#include <string>

namespace {

// Mail-like Japanese text: kanji and kana sentences, katakana words, ASCII and line ends.
std::string JapaneseUTF8(size_t size) {
    static const char* lines[] = {
        "吾輩は猫である。名前はまだ無い。\r\n",
        "どこで生れたかとんと見当がつかぬ。何でも薄暗いじめじめした所でニャーニャー泣いていた事だけは記憶している。\r\n",
        "Subject: 会議の資料について (2026年12月12日)\r\n",
        "コンピュータ、インターネット、メールサーバの設定を確認してください。\r\n",
        "よろしくお願いいたします。\r\n",
    };
    std::string s;
    for (size_t i = 0; s.size() < size; ++i) s += lines[(i * 3) % 5];
    return s;
}

std::string Iconv(const std::string& in, const char* from, const char* to) {
    iconv_t cd = iconv_open(to, from);
    std::string out(in.size() * 4 + 64, '\0');
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    iconv(cd, &ip, &il, &op, &ol);
    iconv(cd, nullptr, nullptr, &op, &ol);
    iconv_close(cd);
    out.resize(out.size() - ol);
    return out;
}

using benchloops::ByIconv;
using benchloops::Ours;

const size_t kSize = 64 * 1024;

void BM_ShiftJISToUTF8_Ours(benchmark::State& s) {
    Ours(s, Iconv(JapaneseUTF8(kSize), "UTF-8", "CP932"), 932, kCPUTF8, kNormNone);
}
void BM_ShiftJISToUTF8_Iconv(benchmark::State& s) {
    ByIconv(s, Iconv(JapaneseUTF8(kSize), "UTF-8", "CP932"), "CP932", "UTF-8");
}
void BM_UTF8ToISO2022JP_Ours(benchmark::State& s) { Ours(s, JapaneseUTF8(kSize), kCPUTF8, 20002, kNormNone); }
void BM_UTF8ToISO2022JP_OursComposing(benchmark::State& s) {
    Ours(s, JapaneseUTF8(kSize), kCPUTF8, 20002, kNormDefault);
}
void BM_UTF8ToISO2022JP_Iconv(benchmark::State& s) { ByIconv(s, JapaneseUTF8(kSize), "UTF-8", "ISO-2022-JP"); }
void BM_ShiftJISToISO2022JP_Ours(benchmark::State& s) {
    Ours(s, Iconv(JapaneseUTF8(kSize), "UTF-8", "CP932"), 932, 20002, kNormNone);
}
void BM_ShiftJISToISO2022JP_Iconv(benchmark::State& s) {
    ByIconv(s, Iconv(JapaneseUTF8(kSize), "UTF-8", "CP932"), "CP932", "ISO-2022-JP");
}

}  // namespace

BENCHMARK(BM_ShiftJISToUTF8_Ours);
BENCHMARK(BM_ShiftJISToUTF8_Iconv);
BENCHMARK(BM_UTF8ToISO2022JP_Ours);
BENCHMARK(BM_UTF8ToISO2022JP_OursComposing);
BENCHMARK(BM_UTF8ToISO2022JP_Iconv);
BENCHMARK(BM_ShiftJISToISO2022JP_Ours);
BENCHMARK(BM_ShiftJISToISO2022JP_Iconv);
BENCHMARK_MAIN();
