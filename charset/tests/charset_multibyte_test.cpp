// The direct multibyte translator: Shift-JIS, EUC and ISO-2022 of one language converted into one
// another without Unicode, compared with glibc iconv and with the conversion through Unicode.
#include "charset/charset.h"
#include "charset/engine.h"

#include <gtest/gtest.h>

#include "convert_helpers.h"
#include "iconv_ref.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using cstest::Out;
using csref::IconvAll;

std::string MustIconv(const char* to, const char* from, const std::string& in) {
    std::string out;
    EXPECT_TRUE(IconvAll(to, from, in, &out)) << from << " -> " << to;
    return out;
}

// Through the conversion entry (the translator list picks the direct translator).
Out Conv(const std::string& in, uint16_t from, uint16_t to, LineEndMode mode = kLineEndNone,
         uint8_t flags = kCSFlagComplete, uint64_t cap = 0) {
    if (!cap) cap = in.size() * 3 + 64;
    return cstest::ConvertGuarded(in, from, to, mode, flags, cap, kNormNone, '\x7F');
}

// A repeatable random sequence: next(n) is below n.
struct Random {
    uint32_t seed;
    uint32_t operator()(uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    }
};

// Real text: the opening of a novel of 1905, a date line and katakana words. No backslash or
// tilde, which the JIS-Roman set of ISO-2022-JP reads as yen sign and overline.
const std::string kJapanese =
    "吾輩は猫である。名前はまだ無い。\n"
    "どこで生れたかとんと見当がつかぬ。何でも薄暗いじめじめした所でニャーニャー泣いていた事だけは記憶している。\n"
    "吾輩はここで始めて人間というものを見た。Mail from the gateway: 2026年12月12日 (土)\n"
    "コンピュータ、インターネット、メールサーバ。「こんにちは」と言った。\n";
const std::string kChinese =
    "中华人民共和国是工人阶级领导的、以工农联盟为基础的人民民主专政的社会主义国家。\n"
    "北京是中国的首都，有三千多年的历史。Version 2.0\n";
const std::string kKorean =
    "대한민국은 민주공화국이다. 대한민국의 주권은 국민에게 있고, 모든 권력은 국민으로부터 나온다.\n"
    "모든 국민은 법 앞에 평등하다. (제11조)\n";

TEST(MultiByteTranslator, ExamplesOfTheThreeFamilies) {
    struct Case {
        const char* in;
        size_t inLen;
        uint16_t from, to;
        LineEndMode mode;
        std::string want;
        uint64_t used;
    };
    const Case cases[] = {
        {"\x82\xA0", 2, 932, 20002, kLineEndNone, "\x1B$B$\"\x1B(J", 2},
        {"\x1B$B$\"\x1B(B", 8, 20002, 932, kLineEndNone, "\x82\xA0", 8},
        {"\x1B$B$\"\x1B(B", 8, 20002, 20001, kLineEndNone, "\xA4\xA2", 8},
        {"\xA4\xA2", 2, 20001, 20002, kLineEndNone, "\x1B$B$\"\x1B(J", 2},
        {"\xA4\xA2", 2, 20001, 932, kLineEndNone, "\x82\xA0", 2},
        {"\x82\xA0", 2, 932, 20001, kLineEndNone, "\xA4\xA2", 2},
        {"\xB1", 1, 932, 20002, kLineEndNone, "\x1B(I1\x1B(J", 1},
        {"\x1B(I1\x1B(J", 7, 20002, 932, kLineEndNone, "\xB1", 7},
        {"\x1B(I1\x1B(J", 7, 20002, 20001, kLineEndNone, "\x8E\xB1", 7},
        {"\x8E\xB1", 2, 20001, 932, kLineEndNone, "\xB1", 2},
        {"\xB0\xA1", 2, 936, 20004, kLineEndNone, "\x1B$)A\x0E" "0!\x0F", 2},
        {"\x1B$(A0!\x1B(T", 9, 20004, 936, kLineEndNone, "\xB0\xA1", 9},
        {"\xB0\xA1", 2, 949, 20003, kLineEndNone, "\x1B$)C\x0E" "0!\x0F", 2},
        {"\x1B$(C0!\x1B(B", 9, 20003, 10003, kLineEndNone, "\xB0\xA1", 9},
        {"\x82\xA0", 2, 10001, 20001, kLineEndNone, "\xA4\xA2", 2},
        // Line ends: converted in every step except mode 5; ISO-2022 returns to ASCII first.
        {"a\r\nb", 4, 932, 20002, kLineEndLF, "a\nb", 4},
        {"a\r\nb", 4, 932, 20002, kLineEndNone, "a\r\nb", 4},
        {"\x82\xA0\n\x82\xA0", 5, 932, 20002, kLineEndCRLF, "\x1B$B$\"\x1B(J\r\n\x1B$B$\"\x1B(J", 5},
        {"a\nb\rc", 5, 20001, 932, kLineEndSource, "a\r\nb\r\nc", 5},
        {"a\nb", 3, 20002, 10001, kLineEndTarget, "a\rb", 3},  // the Mac page's own line end
        // Shift-JIS to itself: copied, line ends as asked; mode 6 keeps them.
        {"\x82\xA0\r\n", 4, 932, 10001, kLineEndLF, "\x82\xA0\n", 4},
        {"\x82\xA0\r\n", 4, 932, 932, kLineEndKeep, "\x82\xA0\r\n", 4},
        // An ISO-2022 piece that begins inside a double-byte run is read as single-byte text.
        {"$\"", 2, 20002, 932, kLineEndNone, "$\"", 2},
        // Korean and Chinese: SI before every line end; Korean announces its set once, at the start
        // of the line of its first character, Chinese again on every line.
        {"a\xB0\xA1\nb\xB0\xA1", 7, 949, 20003, kLineEndCRLF, "\x1B$)Ca\x0E" "0!\x0F\r\nb\x0E" "0!\x0F", 7},
        {"a\r\nb\xB0\xA1", 6, 10003, 20003, kLineEndNone, "a\r\n\x1B$)Cb\x0E" "0!\x0F", 6},
        {"a\xB0\xA1\nb\xB0\xA1", 7, 936, 20004, kLineEndCRLF,
         "a\x1B$)A\x0E" "0!\x0F\r\nb\x1B$)A\x0E" "0!\x0F", 7},
        {"\xB0\xA1\xB0\xA1 \xB0\xA1", 7, 10025, 20004, kLineEndNone, "\x1B$)A\x0E" "0!0!\x0F \x0E" "0!\x0F", 7},
        // The G0 form these pages were once written in still reads, directly and through Unicode.
        {"\x1B$(C0!\x1B(Ba", 10, 20003, kCPUTF8, kLineEndNone, "\xEA\xB0\x80" "a", 10},
        {"\x1B$(A0!\x1B(Ta", 10, 20004, kCPUTF8, kLineEndNone, "\xE5\x95\x8A" "a", 10},
        {"\x1B$(A0!\x1B(Ta", 10, 20004, 10025, kLineEndNone, "\xB0\xA1" "a", 10},
        // Designations to the other graphic sets (the header of ISO-2022-KR mail) change nothing.
        {"\x1B$)Cab", 6, 20003, 949, kLineEndNone, "ab", 6},
    };
    for (const Case& c : cases) {
        Out r = Conv(std::string(c.in, c.inLen), c.from, c.to, c.mode);
        EXPECT_EQ(r.out, c.want) << c.from << " -> " << c.to << " of " << testing::PrintToString(std::string(c.in, c.inLen));
        EXPECT_EQ(r.used, c.used) << c.from << " -> " << c.to;
    }
}

TEST(MultiByteTranslator, BytesThatDoNotBelongAreDropped) {
    struct Case {
        std::string in;
        uint16_t from, to;
        std::string want;
    };
    const Case cases[] = {
        {"a\x82 b", 932, 20001, "a b"},                  // lead byte without its trail
        {"a\xF0\x40" "b", 932, 20002, "ab"},             // user-defined row: no JIS code
        {"a\x80\xA0\xFD" "b", 932, 20002, "ab"},         // bytes of no character
        {"a\x1B$Bb", 932, 20002, "a$Bb"},                // an escape in the source would shift the result
        {"a\x8F\xA2\xAF" "b", 20001, 932, "ab"},         // JIS X 0212 has no Shift-JIS form
        {"\xA4" "A", 20001, 20002, "A"},                 // EUC lead byte followed by ASCII
        {"\x1B$B$\"$", 20002, 932, "\x82\xA0"},          // half a pair at the end of the text
        {"\x1B$(D$\"a\x1B(Bb", 20002, 932, "b"},         // a double-byte set these pages lack
        {"\x1B(Ba\xA4\xA2" "b", 20002, 20001, "ab"},     // 8-bit bytes in the 7-bit form
        {"a\tb", 20002, 20001, "a\tb"},                  // control characters are text
        {"\x1B$B$\"\t$\"\x1B(B", 20002, 932, "\x82\xA0"},  // a tab spoils its pair: both go
        {"\x81\x41", 949, 20003, ""},                    // extended Hangul: no KS X 1001 code
        {"\x81\x40\xB0\xA1", 936, 20004, "\x1B$)A\x0E" "0!\x0F"},  // GBK extension dropped, GB 2312 kept
    };
    for (const Case& c : cases) {
        Out r = Conv(c.in, c.from, c.to);
        EXPECT_EQ(r.out, c.want) << c.from << " -> " << c.to << " of " << testing::PrintToString(c.in);
        EXPECT_EQ(r.used, c.in.size());
    }
}

TEST(MultiByteTranslator, JapaneseAgainstIconv) {
    const std::string sjis = MustIconv("CP932", "UTF-8", kJapanese);
    const std::string euc = MustIconv("EUC-JP", "UTF-8", kJapanese);
    const std::string iso = MustIconv("ISO-2022-JP", "UTF-8", kJapanese);
    for (uint16_t sj : {uint16_t(932), uint16_t(10001)}) {
        EXPECT_EQ(Conv(sjis, sj, 20001).out, euc);
        EXPECT_EQ(Conv(euc, 20001, sj).out, sjis);
        EXPECT_EQ(Conv(iso, 20002, sj).out, sjis);
        Out r = Conv(sjis, sj, 20002);
        EXPECT_EQ(r.used, sjis.size());
        EXPECT_EQ(MustIconv("UTF-8", "ISO-2022-JP", r.out), kJapanese);
    }
    EXPECT_EQ(Conv(iso, 20002, 20001).out, euc);
    EXPECT_EQ(MustIconv("UTF-8", "ISO-2022-JP", Conv(euc, 20001, 20002).out), kJapanese);
    // The direct result is the one of the path through Unicode and the page tables.
    EXPECT_EQ(Conv(sjis, 932, 20002).out, Conv(kJapanese, kCPUTF8, 20002).out);
    EXPECT_EQ(Conv(euc, 20001, 20002).out, Conv(kJapanese, kCPUTF8, 20002).out);
    EXPECT_EQ(Conv(Conv(sjis, 932, 20002).out, 20002, kCPUTF8).out, kJapanese);
    // Line ends of the whole text.
    std::string crlf;
    for (char c : sjis) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(Conv(iso, 20002, 932, kLineEndCRLF).out, crlf);
    EXPECT_EQ(Conv(crlf, 932, 20001, kLineEndLF).out, euc);
}

TEST(MultiByteTranslator, ChineseAndKoreanRoundTrips) {
    const std::string gb = MustIconv("GB2312", "UTF-8", kChinese);
    const std::string ks = MustIconv("EUC-KR", "UTF-8", kKorean);
    struct Language {
        const std::string* text;
        const std::string* euc;  // the text in the EUC form of the pages
        uint16_t iso;
        uint16_t pages[2];        // the Windows page, then the Mac page
        const char* windowsName;  // iconv's name of the Windows page
    };
    const Language languages[] = {{&kChinese, &gb, 20004, {936, 10025}, "CP936"},
                                  {&kKorean, &ks, 20003, {949, 10003}, "CP949"}};
    for (const Language& l : languages) {
        for (uint16_t page : l.pages) {
            Out iso = Conv(*l.euc, page, l.iso);
            EXPECT_EQ(iso.used, l.euc->size()) << page;
            for (unsigned char c : iso.out) EXPECT_LT(c, 0x80) << page;
            EXPECT_EQ(Conv(iso.out, l.iso, page).out, *l.euc) << page;
            // The ISO-2022 form decodes through the page tables to the same text.
            EXPECT_EQ(Conv(iso.out, l.iso, l.pages[0]).out, MustIconv(l.windowsName, "UTF-8", *l.text)) << page;
            // Through Unicode both ways, with the page's characters.
            EXPECT_EQ(Conv(iso.out, l.iso, kCPUTF8).out, *l.text) << page;
            EXPECT_EQ(Conv(*l.text, kCPUTF8, l.iso).out, iso.out) << page;
        }
    }
    // Mail in the standard form (G1 designation, SO and SI) reads through Unicode and directly.
    const std::string isoKr = MustIconv("ISO-2022-KR", "UTF-8", kKorean);
    ASSERT_NE(isoKr.find('\x0E'), std::string::npos);
    EXPECT_EQ(Conv(isoKr, 20003, kCPUTF8).out, kKorean);
    EXPECT_EQ(Conv(isoKr, 20003, 949).out, ks);
    const std::string isoCn = MustIconv("ISO-2022-CN", "UTF-8", kChinese);
    EXPECT_EQ(Conv(isoCn, 20004, kCPUTF8).out, kChinese);
    EXPECT_EQ(Conv(isoCn, 20004, 936).out, gb);
    for (size_t k = 0; k <= isoKr.size(); ++k) {  // cut anywhere, as two pieces
        Out first = Conv(isoKr.substr(0, k), 20003, kCPUTF8, kLineEndNone, 0);
        Out rest = Conv(isoKr.substr(first.used), 20003, kCPUTF8);
        ASSERT_EQ(first.out + rest.out, kKorean) << "cut at " << k;
        first = Conv(isoKr.substr(0, k), 20003, 949, kLineEndNone, 0);
        rest = Conv(isoKr.substr(first.used), 20003, 949);
        ASSERT_EQ(first.out + rest.out, ks) << "cut at " << k;
    }
    // Between the Windows and Mac EUC pages the standard's bytes stay; extensions of the Windows
    // page have no place in the Mac page.
    EXPECT_EQ(Conv(gb, 936, 10025).out, gb);
    EXPECT_EQ(Conv(ks, 10003, 949).out, ks);
    EXPECT_EQ(Conv("a\x81\x41\xB0\xA1", 949, 10003).out, "a\xB0\xA1");
    EXPECT_EQ(Conv("a\r\nb", 936, 10025, kLineEndTarget).out, "a\rb");
    // GB 2312 text of every Chinese page into GBK: the 936 page through Unicode, the others as EUC.
    EXPECT_EQ(Conv(Conv(gb, 936, 20004).out, 20004, 20014).out, MustIconv("GBK", "UTF-8", kChinese));
    EXPECT_EQ(Conv(gb, 10025, 20014).out, MustIconv("GBK", "UTF-8", kChinese));
    EXPECT_EQ(Conv(gb, 936, 20014).out, MustIconv("GBK", "UTF-8", kChinese));
}

TEST(MultiByteTranslator, PiecesSplitAnywhereGiveTheWholeResult) {
    const std::string sjis = MustIconv("CP932", "UTF-8", kJapanese);
    const std::string euc = MustIconv("EUC-JP", "UTF-8", kJapanese);
    const std::string iso = MustIconv("ISO-2022-JP", "UTF-8", kJapanese) + "\x1B(I12\x1B(B";
    const std::string isoWant = sjis + "\xB1\xB2";
    struct Pair {
        const std::string* in;
        uint16_t from, to;
        std::string want;
    };
    const Pair pairs[] = {{&iso, 20002, 932, isoWant}, {&euc, 20001, 932, sjis}, {&sjis, 932, 20001, euc}};
    for (const Pair& p : pairs) {
        for (size_t k = 0; k <= p.in->size(); ++k) {
            Out first = Conv(p.in->substr(0, k), p.from, p.to, kLineEndNone, 0);
            ASSERT_LE(first.used, k);
            Out rest = Conv(p.in->substr(first.used), p.from, p.to, kLineEndNone, kCSFlagComplete);
            ASSERT_EQ(first.out + rest.out, p.want) << p.from << " -> " << p.to << " split at " << k;
        }
    }
    // Shift-JIS into ISO-2022-JP: every piece's result stands alone.
    for (size_t k = 0; k <= sjis.size(); ++k) {
        Out first = Conv(sjis.substr(0, k), 932, 20002, kLineEndNone, 0);
        Out rest = Conv(sjis.substr(first.used), 932, 20002);
        ASSERT_EQ(MustIconv("UTF-8", "ISO-2022-JP", first.out) + MustIconv("UTF-8", "ISO-2022-JP", rest.out), kJapanese)
            << "split at " << k;
    }
    // A CR at the end of a piece waits for a possible LF.
    Out r = Conv("a\r", 932, 20002, kLineEndCRLF, 0);
    EXPECT_EQ(r.out, "a");
    EXPECT_EQ(r.used, 1u);
    EXPECT_EQ(Conv("a\r", 932, 20002, kLineEndCRLF).out, "a\r\n");
}

TEST(MultiByteTranslator, SmallDestinationsConvertInSeveralCalls) {
    const std::string sjis = MustIconv("CP932", "UTF-8", kJapanese);
    const std::string iso = MustIconv("ISO-2022-JP", "UTF-8", kJapanese);
    // Into ISO-2022-JP: each call closes its run, so every result decodes on its own.
    for (uint64_t cap = 9; cap <= 40; ++cap) {
        std::string text;
        for (size_t at = 0; at < sjis.size();) {
            Out r = Conv(sjis.substr(at), 932, 20002, kLineEndNone, kCSFlagComplete, cap);
            ASSERT_GT(r.used, 0u) << "no progress with room " << cap;
            ASSERT_LE(r.out.size(), cap);
            text += MustIconv("UTF-8", "ISO-2022-JP", r.out);
            at += r.used;
        }
        ASSERT_EQ(text, kJapanese) << "room " << cap;
    }
    // Out of ISO-2022-JP: a run the room cuts is given back from its escape, never read again
    // from its middle as ASCII.
    for (uint64_t cap = 110; cap <= 200; cap += 3) {
        std::string out;
        for (size_t at = 0; at < iso.size();) {
            Out r = Conv(iso.substr(at), 20002, 932, kLineEndNone, kCSFlagComplete, cap);
            ASSERT_GT(r.used, 0u) << "no progress with room " << cap;
            out += r.out;
            at += r.used;
        }
        ASSERT_EQ(out, sjis) << "room " << cap;
    }
    // A run longer than the room converts nothing rather than a part read in the wrong set.
    Out r = Conv("ab\x1B$B$\"$$$&\x1B(B", 20002, 932, kLineEndNone, kCSFlagComplete, 5);
    EXPECT_EQ(r.out, "ab");
    EXPECT_EQ(r.used, 2u);
    // Shift-JIS to Shift-JIS: mode 5 copies what fits, ending on a whole character.
    r = Conv("abcdef", 932, 932, kLineEndNone, kCSFlagComplete, 4);
    EXPECT_EQ(r.out, "abcd");
    EXPECT_EQ(r.used, 4u);
    r = Conv("abc\x82\xA0", 932, 932, kLineEndNone, kCSFlagComplete, 4);
    EXPECT_EQ(r.out, "abc");
    EXPECT_EQ(r.used, 3u);
}

// Whether ISO-2022 text ends in ASCII: after SI or no SO (Korean, Chinese), after the escape of
// a single-byte set or none (Japanese).
bool EndsInASCII(const std::string& out, uint16_t cp) {
    if (cp != 20002) {
        size_t so = out.rfind('\x0E');
        return so == std::string::npos || out.find('\x0F', so) != std::string::npos;
    }
    size_t esc = out.rfind('\x1B');
    return esc == std::string::npos || out.compare(esc, 2, "\x1B(") == 0;
}

// Every call's output into an ISO-2022 form, with line ends made CR LF, decodes on its own: a
// shift closed by the CR of a CR LF that did not fit is closed again at the end of the call.
TEST(MultiByteTranslator, LineEndsIntoShiftedFormsInSmallDestinations) {
    struct Form {
        uint16_t cp;
        const char* iconvName;
        const std::string* text;
        uint16_t page;
        const char* pageName;
    };
    const Form forms[] = {{20002, "ISO-2022-JP", &kJapanese, 20001, "EUC-JP"},
                          {20003, "ISO-2022-KR", &kKorean, 949, "CP949"},
                          {20004, "ISO-2022-CN", &kChinese, 936, "GB2312"}};
    for (const Form& f : forms) {
        std::string crlf;
        for (char c : *f.text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        const std::string native = MustIconv(f.pageName, "UTF-8", *f.text);
        for (uint16_t from : {uint16_t(kCPUTF8), f.page}) {
            const std::string& in = from == kCPUTF8 ? *f.text : native;
            for (uint64_t cap = 8; cap <= 24; ++cap) {
                std::string all;
                for (size_t at = 0; at < in.size();) {
                    Out r = Conv(in.substr(at), from, f.cp, kLineEndCRLF, kCSFlagComplete, cap);
                    ASSERT_GT(r.used, 0u) << f.cp << " from " << from << " room " << cap;
                    std::string part;
                    ASSERT_TRUE(IconvAll("UTF-8", f.iconvName, r.out, &part)) << f.cp << " from " << from << " room " << cap;
                    ASSERT_TRUE(EndsInASCII(r.out, f.cp)) << f.cp << " from " << from << " room " << cap << " at " << at;
                    all += part;
                    at += r.used;
                }
                ASSERT_EQ(all, crlf) << f.cp << " from " << from << " room " << cap;
            }
        }
    }
}

TEST(MultiByteTranslator, PagesAndPairs) {
    CMultiByteTranslator t;
    EXPECT_EQ(t.SetPages(932, 1252), -1);
    EXPECT_EQ(t.from, kCPDefault);
    EXPECT_EQ(t.SetPages(932, 20002), 0);
    EXPECT_TRUE(t.HasConversion());
    EXPECT_EQ(t.SetPages(936, 20014), 0);
    EXPECT_FALSE(t.HasConversion());
    EXPECT_EQ(t.SetPages(20002, 20004), 0);
    EXPECT_FALSE(t.HasConversion());
    EXPECT_EQ(t.SetPages(949, 10003), 0);
    EXPECT_TRUE(t.HasConversion());
    // Pages of two languages: their codes number different characters, nothing converts directly.
    for (auto [a, b] : {std::pair{932, 20003}, {949, 20002}, {20001, 936}, {10003, 20004}, {936, 949}}) {
        ASSERT_EQ(t.SetPages(uint16_t(a), uint16_t(b)), 0);
        EXPECT_FALSE(t.HasConversion()) << a << " -> " << b;
        uint8_t buf[16];
        uint64_t n = sizeof buf;
        const uint8_t text[] = {0xB0, 0xA1, 'a'};
        EXPECT_EQ(t.Translate(text, 3, buf, &n, kLineEndNone, kCSFlagComplete), 0u) << a << " -> " << b;
        EXPECT_EQ(n, 0u);
    }
    {
        uint8_t buf[16];
        uint64_t n = sizeof buf;
        const uint8_t text[] = {0x82, 0xA0};
        EXPECT_EQ(CMultiByteTranslator::ShiftJISToISO2022(932, 20003, text, 2, buf, &n, kLineEndNone, kCSFlagComplete), 0u);
    }
    // Bad arguments and pairs outside a step's families convert nothing.
    uint8_t out[16];
    uint64_t len = sizeof out;
    const uint8_t in[] = {0xA4, 0xA2};
    EXPECT_EQ(CMultiByteTranslator::ShiftJISToISO2022(20001, 20002, in, 2, out, &len, kLineEndNone, kCSFlagComplete), 0u);
    EXPECT_EQ(len, 0u);
    len = sizeof out;
    EXPECT_EQ(CMultiByteTranslator::EUCToISO2022(20001, 20002, in, 2, out, &len, kLineEndNone, kCSFlagComplete), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "\x1B$B$\"\x1B(J");
    len = 0;
    EXPECT_EQ(t.Translate(in, 2, out, &len, kLineEndNone, 0), 0u);
    // The list holds the direct pairs of each family.
    int pairs = 0;
    for (const CCharsetTranslator* p = CharsetTranslatorListHead(); p; p = p->next)
        if (dynamic_cast<const CMultiByteTranslator*>(p) && p->from != p->to) ++pairs;
    EXPECT_EQ(pairs, 12 + 6 + 3 + 6);
}

}  // namespace

namespace {

// Random Japanese text (every JIS X 0208 character that the Shift-JIS and EUC-JP tables share,
// half-width katakana, ASCII and line ends): the direct result of every Japanese pair is the
// result of the path through Unicode, in every line-end mode.
TEST(MultiByteTranslator, RandomTextEqualsThePathThroughUnicode) {
    std::vector<std::string> jis;  // EUC-JP bytes of the shared characters
    for (int row = 0x21; row <= 0x7E; ++row)
        for (int cell = 0x21; cell <= 0x7E; ++cell) {
            std::string euc{char(row | 0x80), char(cell | 0x80)}, u8, sj, back;
            if (!IconvAll("UTF-8", "EUC-JP", euc, &u8) || !IconvAll("CP932", "UTF-8", u8, &sj) ||
                !IconvAll("UTF-8", "CP932", sj, &back) || back != u8)
                continue;
            if (Conv(euc, 20001, kCPUTF8).out != u8 || Conv(u8, kCPUTF8, 932).out != sj) continue;
            jis.push_back(euc);
        }
    ASSERT_GT(jis.size(), 6000u);
    Random next{12345};
    const char* ascii = "abcXYZ 0123!?.,()[]{}=+-*/";
    for (int round = 0; round < 40; ++round) {
        std::string euc;
        for (int i = 0; i < 300; ++i) {
            uint32_t kind = next(20);
            if (kind < 12) euc += jis[next(uint32_t(jis.size()))];
            else if (kind < 14) euc += std::string{char(0x8E), char(0xA1 + next(0x3F))};
            else if (kind < 19) euc += ascii[next(uint32_t(strlen(ascii)))];
            else euc += next(2) ? "\r\n" : "\n";
        }
        const std::string sjis = Conv(euc, 20001, 932).out;
        for (LineEndMode mode : {kLineEndNone, kLineEndCRLF, kLineEndLF}) {
            // The path through Unicode: into UTF-8 with the line ends of the mode, then out.
            auto viaUnicode = [&](const std::string& in, uint16_t from, uint16_t to) {
                std::string u8 = Conv(in, from, kCPUTF8, mode).out;
                return Conv(u8, kCPUTF8, to, kLineEndNone).out;
            };
            const std::string iso = viaUnicode(euc, 20001, 20002);
            ASSERT_EQ(Conv(euc, 20001, 20002, mode).out, iso) << "round " << round << " mode " << mode;
            ASSERT_EQ(Conv(sjis, 932, 20002, mode).out, viaUnicode(sjis, 932, 20002)) << round;
            ASSERT_EQ(Conv(sjis, 932, 20001, mode).out, viaUnicode(sjis, 932, 20001)) << round;
            ASSERT_EQ(Conv(euc, 20001, 932, mode).out, viaUnicode(euc, 20001, 932)) << round;
            std::string isoPlain = viaUnicode(euc, 20001, 20002);
            ASSERT_EQ(Conv(isoPlain, 20002, 932, mode).out, viaUnicode(isoPlain, 20002, 932)) << round;
            ASSERT_EQ(Conv(isoPlain, 20002, 20001, mode).out, viaUnicode(isoPlain, 20002, 20001)) << round;
        }
    }
}

}  // namespace

namespace {

// The direct translator alone, whole text.
std::string Direct(const std::string& in, uint16_t from, uint16_t to) {
    CMultiByteTranslator t;
    EXPECT_EQ(t.SetPages(from, to), 0);
    std::string out(in.size() * 3 + 16, '\0');
    uint64_t len = out.size();
    uint64_t used = t.Translate(reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                                reinterpret_cast<uint8_t*>(out.data()), &len, kLineEndNone, kCSFlagComplete);
    EXPECT_EQ(used, in.size());
    out.resize(len);
    return out;
}

// 10,000 random texts of JIS X 0208 characters (every one glibc's Shift_JIS and EUC-JP both
// know), ASCII without backslash and tilde, line ends and, for EUC-JP, half-width katakana: the
// direct conversion from Shift_JIS equals iconv's. ISO-2022-JP output returns to JIS-Roman where
// iconv returns to ASCII; the bytes between are the same, and without backslash and tilde both
// sets read alike.
TEST(MultiByteTranslator, RandomJISTextsMatchIconv) {
    std::vector<std::string> kanji;  // Shift_JIS bytes
    for (int row = 0x21; row <= 0x7E; ++row)
        for (int cell = 0x21; cell <= 0x7E; ++cell) {
            std::string euc{char(row | 0x80), char(cell | 0x80)}, sj;
            if (IconvAll("SHIFT_JIS", "EUC-JP", euc, &sj) && sj.size() == 2) kanji.push_back(sj);
        }
    ASSERT_GT(kanji.size(), 6800u);
    Random next{20261212};
    const char* ascii = "abcdefghijXYZ 0123456789!?.,:;()[]{}<>=+-*/@#$%&'\"";
    for (int round = 0; round < 10000; ++round) {
        std::string sjis, sjisKana;
        for (uint32_t i = 0, n = 1 + next(24); i < n; ++i) {
            uint32_t kind = next(16);
            std::string piece;
            if (kind < 10) piece = kanji[next(uint32_t(kanji.size()))];
            else if (kind < 15) piece = std::string(1, ascii[next(uint32_t(strlen(ascii)))]);
            else piece = "\r\n";
            sjis += piece;
            sjisKana += piece;
            if (next(8) == 0) sjisKana += char(0xA1 + next(0x3F));  // half-width katakana
        }
        ASSERT_EQ(Direct(sjisKana, 932, 20001), MustIconv("EUC-JP", "SHIFT_JIS", sjisKana)) << round;
        std::string iso = Direct(sjis, 932, 20002), want = MustIconv("ISO-2022-JP", "SHIFT_JIS", sjis);
        std::string asAscii = iso;
        for (size_t at = 0; (at = asAscii.find("\x1B(J", at)) != std::string::npos; at += 3) asAscii[at + 2] = 'B';
        ASSERT_EQ(asAscii, want) << round;
        ASSERT_EQ(MustIconv("UTF-8", "ISO-2022-JP", iso), MustIconv("UTF-8", "SHIFT_JIS", sjis)) << round;
    }
}

}  // namespace

namespace {

// Calls of the direct translator with the source's shift state kept between them: pieces of
// `piece` bytes (the rest of a piece that was not consumed goes first into the next call) into a
// destination of `room` bytes.
std::string InCalls(const std::string& in, uint16_t from, uint16_t to, size_t piece, size_t room) {
    CMultiByteTranslator t;
    EXPECT_EQ(t.SetPages(from, to), 0);
    tMultiByteState state{};
    std::string out, pending;
    size_t at = 0;
    for (int guard = 0; guard < 100000 && (at < in.size() || !pending.empty()); ++guard) {
        if (at < in.size()) {
            pending += in.substr(at, piece);
            at += piece;
        }
        const bool last = at >= in.size();
        std::string dst(room, '\0');
        uint64_t len = room;
        uint64_t used = t.Translate(reinterpret_cast<const uint8_t*>(pending.data()), pending.size(),
                                    reinterpret_cast<uint8_t*>(dst.data()), &len, kLineEndNone,
                                    last ? kCSFlagComplete : 0, &state);
        out.append(dst.data(), len);
        pending.erase(0, used);
        if (last && used == 0 && len == 0) break;  // no progress: the caller would loop forever
    }
    EXPECT_TRUE(pending.empty()) << pending.size() << " bytes left";
    return out;
}

TEST(MultiByteTranslator, ShiftStateAcrossCalls) {
    struct Form {
        uint16_t iso, other;
        const char* isoName;
        const char* otherName;
        const std::string* text;
    };
    const Form forms[] = {
        {20002, 20001, "ISO-2022-JP", "EUC-JP", &kJapanese},
        {20002, 932, "ISO-2022-JP", "CP932", &kJapanese},
        {20003, 949, "ISO-2022-KR", "CP949", &kKorean},
        {20004, 936, "ISO-2022-CN", "CP936", &kChinese},
    };
    for (const Form& f : forms) {
        // One long run: far more double-byte text than any destination given below.
        std::string text;
        for (int i = 0; i < 8; ++i) text += *f.text;
        const std::string iso = MustIconv(f.isoName, "UTF-8", text), want = MustIconv(f.otherName, "UTF-8", text);
        for (size_t room : {size_t(7), size_t(16), size_t(61)})
            EXPECT_TRUE(InCalls(iso, f.iso, f.other, iso.size(), room) == want) << f.iso << " room " << room;
        for (size_t piece = 1; piece <= 13; piece += 3)
            EXPECT_TRUE(InCalls(iso, f.iso, f.other, piece, 4096) == want) << f.iso << " pieces of " << piece;
        EXPECT_TRUE(InCalls(iso, f.iso, f.other, 5, 9) == want) << f.iso << " pieces of 5, room 9";
    }
    // Half a double-byte code at the end of a piece is kept with the state.
    CMultiByteTranslator t;
    ASSERT_EQ(t.SetPages(20002, 20001), 0);
    tMultiByteState state{};
    uint8_t out[16];
    uint64_t len = sizeof out;
    EXPECT_EQ(t.Translate(reinterpret_cast<const uint8_t*>("\x1B$B$"), 4, out, &len, kLineEndNone, 0, &state), 4u);
    EXPECT_EQ(len, 0u);
    len = sizeof out;
    EXPECT_EQ(t.Translate(reinterpret_cast<const uint8_t*>("\"\x1B(Ba"), 5, out, &len, kLineEndNone,
                          kCSFlagComplete, &state), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "\xA4\xA2" "a");
    EXPECT_EQ(state.set, 0);
    // Without a state a run longer than the room cannot be converted piece by piece.
    len = 5;
    EXPECT_EQ(t.Translate(reinterpret_cast<const uint8_t*>("\x1B$B$\"$$$&"), 9, out, &len, kLineEndNone,
                          kCSFlagComplete),
              0u);
}

}  // namespace
