// Real text in many scripts through every shipped page, both ways, compared with glibc iconv:
// whole texts (the fast runs of the engine see long input here), sources cut at every byte and
// converted in two pieces, cut characters, and small destinations.
#include "charset/charset.h"
#include "charset/engine.h"

#include <gtest/gtest.h>

#include "convert_helpers.h"
#include "iconv_ref.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

namespace {

const char* const kCorpus[] = {
    "The quick brown fox jumps over the lazy dog. 0123456789 !\"#$%&'()*+,-./:;<=>?@[]^_`{|}\r\n",
    "Voix ambigu\xC3\xAB d'un c\xC5\x93ur qui, au z\xC3\xA9phyr, pr\xC3\xA9" "f\xC3\xA8re les jattes de kiwis. "
    "Falsches \xC3\x9C" "ben von Xylophonmusik qu\xC3\xA4lt jeden gr\xC3\xB6\xC3\x9F" "eren Zwerg. "
    "El ping\xC3\xBCino Wenceslao hizo kil\xC3\xB3metros bajo exhaustiva lluvia y fr\xC3\xADo, a\xC3\xB1oraba. "
    "\xC3\x9E" "au \xC3\xA6tla a\xC3\xB0 f\xC3\xA1 s\xC3\xA9r. H\xC3\xB8j bj\xC3\xB8rn p\xC3\xA5 \xC3\xA6r\xC3\xB8. "
    "\xE2\x82\xAC \xC2\xA3 \xC2\xA5 \xC2\xA9 \xC2\xAE \xC2\xB0 \xC2\xB1 \xC2\xB5 \xC2\xB6 \xC2\xB7 \xC2\xBD\r\n",
    "P\xC5\x99\xC3\xADli\xC5\xA1 \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88 \xC3\xBAp\xC4\x9Bl "
    "\xC4\x8F\xC3\xA1" "belsk\xC3\xA9 \xC3\xB3" "dy. Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 g\xC4\x99\xC5\x9Bl\xC4\x85 "
    "ja\xC5\xBA\xC5\x84. \xC3\x81rv\xC3\xADzt\xC5\xB1r\xC5\x91 t\xC3\xBCk\xC3\xB6rf\xC3\xBAr\xC3\xB3g\xC3\xA9p.\r\n",
    "\xD0\xA1\xD1\x8A\xD0\xB5\xD1\x88\xD1\x8C \xD0\xB6\xD0\xB5 \xD0\xB5\xD1\x89\xD1\x91 \xD1\x8D\xD1\x82\xD0\xB8\xD1\x85 "
    "\xD0\xBC\xD1\x8F\xD0\xB3\xD0\xBA\xD0\xB8\xD1\x85 \xD1\x84\xD1\x80\xD0\xB0\xD0\xBD\xD1\x86\xD1\x83\xD0\xB7\xD1\x81"
    "\xD0\xBA\xD0\xB8\xD1\x85 \xD0\xB1\xD1\x83\xD0\xBB\xD0\xBE\xD0\xBA, \xD0\xB4\xD0\xB0 \xD0\xB2\xD1\x8B\xD0\xBF"
    "\xD0\xB5\xD0\xB9 \xD1\x87\xD0\xB0\xD1\x8E. \xD2\x90\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xBA, \xD0\x87\xD0\xB6\xD0\xB0"
    "\xD0\xBA, \xD0\x84\xD0\xBD\xD0\xBE\xD1\x82.\r\n",
    "\xCE\x9E\xCE\xB5\xCF\x83\xCE\xBA\xCE\xB5\xCF\x80\xCE\xAC\xCE\xB6\xCF\x89 \xCF\x84\xCE\xB7\xCE\xBD \xCF\x88\xCF\x85"
    "\xCF\x87\xCE\xBF\xCF\x86\xCE\xB8\xCF\x8C\xCF\x81\xCE\xB1 \xCE\xB2\xCE\xB4\xCE\xB5\xCE\xBB\xCF\x85\xCE\xB3\xCE\xBC"
    "\xCE\xAF\xCE\xB1. \xCE\x86\xCE\xBB\xCF\x86\xCE\xB1, \xCE\xAA, \xCE\xB0.\r\n",
    "Pijamal\xC4\xB1 hasta ya\xC4\x9F\xC4\xB1z \xC5\x9F" "of\xC3\xB6re \xC3\xA7" "abucak g\xC3\xBCvendi. \xC4\xB0\xC4\x9E\xC5\x9E\r\n",
    "\xD7\x93\xD7\x92 \xD7\xA1\xD7\xA7\xD7\xA8\xD7\x9F \xD7\xA9\xD7\x98 \xD7\x91\xD7\x99\xD7\x9D \xD7\x9E\xD7\x90\xD7\x95"
    "\xD7\x9B\xD7\x96\xD7\x91 \xD7\x95\xD7\x9C\xD7\xA4\xD7\xAA\xD7\xA2 \xD7\x9E\xD7\xA6\xD7\x90 \xD7\x97\xD7\x91\xD7\xA8"
    "\xD7\x94.\r\n",
    "\xD9\x86\xD8\xB5 \xD8\xAD\xD9\x83\xD9\x8A\xD9\x85 \xD9\x84\xD9\x87 \xD8\xB3\xD8\xB1 \xD9\x82\xD8\xA7\xD8\xB7\xD8\xB9 "
    "\xD9\x88\xD8\xB0\xD9\x88 \xD8\xB4\xD8\xA3\xD9\x86 \xD8\xB9\xD8\xB8\xD9\x8A\xD9\x85.\r\n",
    "\xC4\xAE" "linkdama fechtuotojo \xC5\xA1paga sublyk\xC4\x8Diojusi pragr\xC4\x99\xC5\xBE\xC4\x97 apval\xC5\xB3 "
    "arb\xC5\xABz\xC4\x85. \xC4\xB6\xC4\x93ni\xC5\x86\xC5\xA1 \xC4\xBCoti.\r\n",
    "\xE0\xB9\x80\xE0\xB8\x9B\xE0\xB9\x87\xE0\xB8\x99\xE0\xB8\xA1\xE0\xB8\x99\xE0\xB8\xB8\xE0\xB8\xA9\xE0\xB8\xA2\xE0\xB9"
    "\x8C\xE0\xB8\xAA\xE0\xB8\xB8\xE0\xB8\x94\xE0\xB8\x9B\xE0\xB8\xA3\xE0\xB8\xB0\xE0\xB9\x80\xE0\xB8\xAA\xE0\xB8\xA3"
    "\xE0\xB8\xB4\xE0\xB8\x90\r\n",
    "\xE5\x90\xBE\xE8\xBC\xA9\xE3\x81\xAF\xE7\x8C\xAB\xE3\x81\xA7\xE3\x81\x82\xE3\x82\x8B\xE3\x80\x82\xE5\x90\x8D\xE5"
    "\x89\x8D\xE3\x81\xAF\xE3\x81\xBE\xE3\x81\xA0\xE7\x84\xA1\xE3\x81\x84\xE3\x80\x82\xE3\x82\xB3\xE3\x83\xB3\xE3\x83"
    "\x94\xE3\x83\xA5\xE3\x83\xBC\xE3\x82\xBF\xE3\x80\x81\xEF\xBD\xB6\xEF\xBE\x80\xEF\xBD\xB6\xEF\xBE\x85\r\n",
    "\xE4\xB8\xAD\xE5\x8D\x8E\xE4\xBA\xBA\xE6\xB0\x91\xE5\x85\xB1\xE5\x92\x8C\xE5\x9B\xBD\xE6\x98\xAF\xE5\xB7\xA5\xE4"
    "\xBA\xBA\xE9\x98\xB6\xE7\xBA\xA7\xE9\xA2\x86\xE5\xAF\xBC\xE7\x9A\x84\xE3\x80\x82\xE5\x8C\x97\xE4\xBA\xAC\xEF\xBC"
    "\x8C\xE5\x8E\x86\xE5\x8F\xB2\r\n",
    "\xE4\xB8\xAD\xE8\x8F\xAF\xE6\xB0\x91\xE5\x9C\x8B\xE6\x86\xB2\xE6\xB3\x95\xE3\x80\x82\xE8\x87\xBA\xE7\x81\xA3\xE8"
    "\x88\x87\xE9\xA6\x99\xE6\xB8\xAF\xE7\x9A\x84\xE6\xAD\xB7\xE5\x8F\xB2\xE3\x80\x82\r\n",
    "\xEB\x8C\x80\xED\x95\x9C\xEB\xAF\xBC\xEA\xB5\xAD\xEC\x9D\x80 \xEB\xAF\xBC\xEC\xA3\xBC\xEA\xB3\xB5\xED\x99\x94\xEA"
    "\xB5\xAD\xEC\x9D\xB4\xEB\x8B\xA4. \xEB\xAA\xA8\xEB\x93\xA0 \xEA\xB5\xAD\xEB\xAF\xBC\xEC\x9D\x80 \xEB\xB2\x95 "
    "\xEC\x95\x9E\xEC\x97\x90 \xED\x8F\x89\xEB\x93\xB1\xED\x95\x98\xEB\x8B\xA4.\r\n",
};

struct Page {
    uint16_t cp;
    const char* iconvName;
    bool multiByte;
};

const Page kPages[] = {
    {437, "IBM437", false}, {737, "CP737", false}, {775, "CP775", false}, {850, "IBM850", false},
    {852, "IBM852", false}, {855, "IBM855", false}, {856, "IBM856", false}, {857, "IBM857", false},
    {860, "IBM860", false}, {861, "IBM861", false}, {862, "IBM862", false}, {863, "IBM863", false},
    {865, "IBM865", false}, {866, "IBM866", false}, {869, "IBM869", false}, {874, "CP874", false},
    {878, "KOI8-R", false}, {1250, "CP1250", false}, {1251, "CP1251", false}, {1252, "CP1252", false},
    {1253, "CP1253", false}, {1254, "CP1254", false}, {1255, "CP1255", false}, {1256, "CP1256", false},
    {1257, "CP1257", false}, {10000, "MACINTOSH", false}, {10007, "MAC-CYRILLIC", false},
    {10029, "MAC-CENTRALEUROPE", false}, {28592, "ISO-8859-2", false},
    {28593, "ISO-8859-3", false}, {28594, "ISO-8859-4", false}, {28595, "ISO-8859-5", false},
    {28596, "ISO-8859-6", false}, {28597, "ISO-8859-7", false}, {28598, "ISO-8859-8", false},
    {28599, "ISO-8859-9", false}, {28600, "ISO-8859-10", false}, {28601, "ISO-8859-11", false},
    {28603, "ISO-8859-13", false}, {28604, "ISO-8859-14", false}, {28605, "ISO-8859-15", false},
    {28606, "ISO-8859-16", false}, {37, "IBM037", false}, {424, "IBM424", false}, {500, "IBM500", false},
    {864, "IBM864", false}, {875, "IBM875", false},
    {932, "CP932", true}, {936, "CP936", true}, {949, "CP949", true}, {950, "CP950", true},
    {20001, "EUC-JP-MS", true}, {20014, "GBK", true}, {20009, "EUC-KR", true}, {20013, "EUC-CN", true},
};

using cstest::Characters;
using cstest::Out;
using csref::Iconv;
using csref::IconvAll;

Out Conv(const std::string& in, uint16_t from, uint16_t to, uint8_t flags = kCSFlagComplete, uint64_t cap = 0,
         NormalizationForm norm = kNormNone) {
    if (!cap) cap = in.size() * 4 + 64;
    return cstest::ConvertGuarded(in, from, to, kLineEndNone, flags, cap, norm, '\x55');
}

// The characters of the corpus that iconv writes in the page as one character of it and reads back.
std::string TextOfPage(const Page& pg, bool noYen = false) {
    std::string text;
    for (const char* line : kCorpus) {
        for (const std::string& ch : Characters(line)) {
            std::string bytes;
            if (noYen && (ch == "\\" || ch == "~")) continue;
            if (!Iconv(pg.iconvName, "UTF-8", ch, &bytes)) continue;
            if (bytes.size() != 1 && !(pg.multiByte && bytes.size() == 2)) continue;
            std::string again;  // one-way mappings (U+00A5 written as 0x5C) are no round trip
            if (!Iconv("UTF-8", pg.iconvName, bytes, &again) || again != ch) continue;
            text += ch;
        }
    }
    return text;
}

class Corpus : public ::testing::TestWithParam<Page> {};

TEST_P(Corpus, BothWaysMatchIconv) {
    const Page& pg = GetParam();
    std::string text = TextOfPage(pg), bytes, back;
    ASSERT_GT(text.size(), 200u);
    ASSERT_TRUE(IconvAll(pg.iconvName, "UTF-8", text, &bytes));
    ASSERT_TRUE(IconvAll("UTF-8", pg.iconvName, bytes, &back));
    Out r = Conv(text, kCPUTF8, pg.cp);
    EXPECT_EQ(r.used, text.size());
    EXPECT_EQ(r.out, bytes);
    // Composition out of Unicode leaves composed text as it is.
    EXPECT_EQ(Conv(text, kCPUTF8, pg.cp, kCSFlagComplete, 0, kNormDefault).out, bytes);
    r = Conv(bytes, pg.cp, kCPUTF8);
    EXPECT_EQ(r.used, bytes.size());
    EXPECT_EQ(r.out, back);
    // Through UTF-16 as well.
    std::string u16;
    ASSERT_TRUE(IconvAll("UTF-16LE", pg.iconvName, bytes, &u16));
    EXPECT_EQ(Conv(bytes, pg.cp, kCPUTF16LE).out, u16);
    EXPECT_EQ(Conv(u16, kCPUTF16LE, pg.cp).out, bytes);
}

TEST_P(Corpus, TwoPiecesCutAnywhere) {
    const Page& pg = GetParam();
    std::string text = TextOfPage(pg), bytes;
    ASSERT_TRUE(IconvAll(pg.iconvName, "UTF-8", text, &bytes));
    const std::string whole = Conv(bytes, pg.cp, kCPUTF8).out;
    const std::string wholeBack = Conv(text, kCPUTF8, pg.cp).out;
    size_t step = pg.multiByte ? 1 : 37;
    for (size_t k = 0; k <= bytes.size(); k += step) {
        Out first = Conv(bytes.substr(0, k), pg.cp, kCPUTF8, 0);
        ASSERT_LE(first.used, k);
        ASSERT_GE(first.used + 1, k) << "only a cut character may wait";
        Out rest = Conv(bytes.substr(first.used), pg.cp, kCPUTF8);
        ASSERT_EQ(first.out + rest.out, whole) << pg.cp << " cut at " << k;
    }
    for (size_t k = 0; k <= text.size(); k += step) {
        Out first = Conv(text.substr(0, k), kCPUTF8, pg.cp, 0);
        ASSERT_LE(first.used, k);
        Out rest = Conv(text.substr(first.used), kCPUTF8, pg.cp);
        ASSERT_EQ(first.out + rest.out, wholeBack) << pg.cp << " cut at " << k;
    }
}

TEST_P(Corpus, SmallDestinationsLoseNothing) {
    const Page& pg = GetParam();
    std::string text = TextOfPage(pg), bytes;
    ASSERT_TRUE(IconvAll(pg.iconvName, "UTF-8", text, &bytes));
    const std::string whole = Conv(bytes, pg.cp, kCPUTF8).out;
    for (uint64_t cap : {4u, 5u, 7u, 16u}) {
        std::string out, back;
        for (size_t at = 0; at < bytes.size();) {
            Out r = Conv(bytes.substr(at), pg.cp, kCPUTF8, kCSFlagComplete, cap);
            ASSERT_GT(r.used, 0u) << pg.cp << " room " << cap;
            out += r.out;
            at += r.used;
        }
        EXPECT_EQ(out, whole) << pg.cp << " room " << cap;
        for (size_t at = 0; at < text.size();) {
            Out r = Conv(text.substr(at), kCPUTF8, pg.cp, kCSFlagComplete, cap);
            ASSERT_GT(r.used, 0u) << pg.cp << " room " << cap;
            back += r.out;
            at += r.used;
        }
        EXPECT_EQ(back, bytes) << pg.cp << " room " << cap;
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, Corpus, ::testing::ValuesIn(kPages),
                         [](const ::testing::TestParamInfo<Page>& i) { return "cp" + std::to_string(i.param.cp); });

// Cut and malformed double-byte input: a piece waits for the trail byte, a complete text writes
// SUB for the cut character, and strict mode stops before it.
TEST(CorpusDbcs, CutAndMalformedCharacters) {
    struct Case {
        uint16_t cp;
        std::string in;
        std::string wantWhole;  // complete text
        uint64_t usedPiece;     // consumed as a piece
    };
    const Case cases[] = {
        {932, "a\x82", "a\x1A", 1},
        {936, "a\xB0", "a\x1A", 1},
        {949, "a\xB0", "a\x1A", 1},
        {950, "a\xA4", "a\x1A", 1},
        {20001, "a\xA4", "a\x1A", 1},
        {20001, "\xA4" "A", "\x1A" "A", 2},  // a trail byte below 0x80 is no trail: SUB, then the letter
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Conv(c.in, c.cp, kCPUTF8).out, c.wantWhole) << c.cp;
        Out piece = Conv(c.in, c.cp, kCPUTF8, 0);
        EXPECT_EQ(piece.used, c.usedPiece) << c.cp;
        Out strict = Conv(c.in, c.cp, kCPUTF8, kCSFlagComplete | kCSFlagStrict);
        EXPECT_EQ(strict.out, c.in[0] == 'a' ? "a" : "") << c.cp;
    }
    // A lead byte whose trail names no character of the page.
    std::string want;
    for (uint16_t cp : {932, 936, 949, 950}) {
        Out r = Conv("\x81\x20x", cp, kCPUTF8);
        EXPECT_EQ(r.used, 3u) << cp;
        EXPECT_EQ(r.out.back(), 'x') << cp;
        EXPECT_EQ(r.out.find('\x1A'), 0u) << cp;
    }
}

// ISO-2022-JP: the escape state of a source cut anywhere, and a destination that fills inside a
// shifted run. The result must decode (by iconv) to the text, with its runs closed.
TEST(CorpusISO2022, EscapeStateAcrossPieces) {
    const Page jp{20002, "ISO-2022-JP", true};
    std::string text = TextOfPage(jp, true), iso;
    ASSERT_GT(text.size(), 100u);
    ASSERT_TRUE(IconvAll("ISO-2022-JP", "UTF-8", text, &iso));
    EXPECT_EQ(Conv(iso, 20002, kCPUTF8).out, text);
    Out ours = Conv(text, kCPUTF8, 20002);
    std::string decoded;
    ASSERT_TRUE(IconvAll("UTF-8", "ISO-2022-JP", ours.out, &decoded));
    EXPECT_EQ(decoded, text);
    for (size_t k = 0; k <= iso.size(); ++k) {
        Out first = Conv(iso.substr(0, k), 20002, kCPUTF8, 0);
        ASSERT_LE(first.used, k);
        Out rest = Conv(iso.substr(first.used), 20002, kCPUTF8);
        ASSERT_EQ(first.out + rest.out, text) << "cut at " << k;
    }
    for (uint64_t cap : {8u, 9u, 10u, 13u, 32u}) {
        std::string all;
        for (size_t at = 0; at < text.size();) {
            Out r = Conv(text.substr(at), kCPUTF8, 20002, kCSFlagComplete, cap);
            ASSERT_GT(r.used, 0u) << "room " << cap;
            std::string part;
            ASSERT_TRUE(IconvAll("UTF-8", "ISO-2022-JP", r.out, &part)) << "room " << cap;
            all += part;
            at += r.used;
        }
        EXPECT_EQ(all, text) << "room " << cap;
    }
}

// The form of Korean (RFC 1557) and Chinese (RFC 1922) ISO-2022 text: only 7-bit bytes, the
// double-byte set designated into G1 (never into G0, which no reader understands), SO and SI
// paired, every line ending in ASCII; Korean announces its set once, at the start of a line, before
// its first SO; Chinese on every line before its first SO. Empty when the form holds.
std::string ShiftFormFault(const std::string& out, bool korean) {
    const std::string g1 = korean ? "\x1B$)C" : "\x1B$)A";
    bool shifted = false, designated = false, lineStart = true;
    int announcements = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        uint8_t b = uint8_t(out[i]);
        if (b >= 0x80) return "8-bit byte at " + std::to_string(i);
        if (b == 0x1B) {
            if (out.compare(i, 4, g1) != 0) return "escape other than the G1 designation at " + std::to_string(i);
            if (shifted) return "designation while shifted at " + std::to_string(i);
            if (korean && !lineStart) return "Korean designation inside a line at " + std::to_string(i);
            designated = true;
            ++announcements;
            i += 3;
            continue;
        }
        lineStart = false;
        if (b == 0x0E) {
            if (shifted) return "SO while shifted at " + std::to_string(i);
            if (!designated) return "SO before the designation at " + std::to_string(i);
            shifted = true;
        } else if (b == 0x0F) {
            if (!shifted) return "SI while not shifted at " + std::to_string(i);
            shifted = false;
        } else if (b == '\r' || b == '\n') {
            if (shifted) return "line end while shifted at " + std::to_string(i);
            lineStart = true;
            if (!korean) designated = false;
        }
    }
    if (shifted) return "ends shifted";
    if (korean && announcements > 1) return "Korean designation repeated";
    return "";
}

struct ShiftPage {
    uint16_t cp;
    const char* iconvName;
    Page euc;                      // the EUC form of the same character set
    std::vector<uint16_t> direct;  // pages the direct translator converts from
};

const ShiftPage kShiftPages[] = {
    {20003, "ISO-2022-KR", {20009, "EUC-KR", true}, {949, 10003}},
    {20004, "ISO-2022-CN", {20013, "EUC-CN", true}, {936, 10025}},
};

// Korean and Chinese ISO-2022 output over the real text: whole, from Unicode and from the pages of
// the direct translator, cut anywhere and into small destinations. Every call's output must be in
// the standard form and decode with iconv on its own.
TEST(CorpusISO2022, KoreanAndChineseOutputReadsWithIconv) {
    for (const ShiftPage& sp : kShiftPages) {
        const bool korean = sp.cp == 20003;
        std::string text = TextOfPage(sp.euc), decoded, euc;
        ASSERT_GT(text.size(), 300u) << sp.cp;
        ASSERT_TRUE(IconvAll(sp.euc.iconvName, "UTF-8", text, &euc));
        Out whole = Conv(text, kCPUTF8, sp.cp);
        EXPECT_EQ(whole.used, text.size());
        EXPECT_EQ(ShiftFormFault(whole.out, korean), "") << sp.cp;
        ASSERT_TRUE(IconvAll("UTF-8", sp.iconvName, whole.out, &decoded)) << sp.cp;
        EXPECT_EQ(decoded, text) << sp.cp;
        // Read back by us, and iconv's own form read by us.
        EXPECT_EQ(Conv(whole.out, sp.cp, kCPUTF8).out, text) << sp.cp;
        std::string theirs;
        ASSERT_TRUE(IconvAll(sp.iconvName, "UTF-8", text, &theirs));
        EXPECT_EQ(Conv(theirs, sp.cp, kCPUTF8).out, text) << sp.cp;
        // From the EUC page through Unicode (a pair that once converted nothing).
        EXPECT_EQ(Conv(euc, sp.euc.cp, sp.cp).out, whole.out) << sp.euc.cp;
        EXPECT_EQ(Conv(whole.out, sp.cp, sp.euc.cp).out, euc) << sp.euc.cp;
        for (uint16_t from : sp.direct) {
            Out direct = Conv(euc, from, sp.cp);
            EXPECT_EQ(direct.used, euc.size()) << from;
            EXPECT_EQ(direct.out, whole.out) << from << " -> " << sp.cp;
            EXPECT_EQ(Conv(direct.out, sp.cp, from).out, euc) << sp.cp << " -> " << from;
        }
        // Two pieces cut anywhere: each piece's output stands alone.
        auto pieces = [&](const std::string& in, uint16_t from) {
            for (size_t k = 0; k <= in.size(); ++k) {
                Out first = Conv(in.substr(0, k), from, sp.cp, 0);
                ASSERT_LE(first.used, k);
                Out rest = Conv(in.substr(first.used), from, sp.cp);
                ASSERT_EQ(first.used + rest.used, in.size()) << from << " cut at " << k;
                std::string a, b;
                ASSERT_EQ(ShiftFormFault(first.out, korean), "") << from << " cut at " << k;
                ASSERT_EQ(ShiftFormFault(rest.out, korean), "") << from << " cut at " << k;
                ASSERT_TRUE(IconvAll("UTF-8", sp.iconvName, first.out, &a)) << from << " cut at " << k;
                ASSERT_TRUE(IconvAll("UTF-8", sp.iconvName, rest.out, &b)) << from << " cut at " << k;
                ASSERT_EQ(a + b, text) << from << " cut at " << k;
            }
        };
        pieces(text, kCPUTF8);
        for (uint16_t from : sp.direct) pieces(euc, from);
        // Small destinations: 8 bytes hold a designation, SO, one character and SI.
        auto small = [&](const std::string& in, uint16_t from) {
            for (uint64_t cap : {8u, 9u, 10u, 11u, 13u, 32u}) {
                std::string all;
                for (size_t at = 0; at < in.size();) {
                    Out r = Conv(in.substr(at), from, sp.cp, kCSFlagComplete, cap);
                    ASSERT_GT(r.used, 0u) << from << " room " << cap;
                    ASSERT_LE(r.out.size(), cap);
                    ASSERT_EQ(ShiftFormFault(r.out, korean), "") << from << " room " << cap << " at " << at;
                    std::string part;
                    ASSERT_TRUE(IconvAll("UTF-8", sp.iconvName, r.out, &part)) << from << " room " << cap;
                    all += part;
                    at += r.used;
                }
                ASSERT_EQ(all, text) << from << " room " << cap;
            }
        };
        small(text, kCPUTF8);
        for (uint16_t from : sp.direct) small(euc, from);
    }
}

// Chinese mail may designate CNS 11643 into G1 (ESC $ ) G, even inside a run) or single-shift
// into its second plane (ESC $ * H, ESC N): those characters are none of the page's; they read as
// SUB through Unicode and are dropped by the direct translator, and never as other characters.
// The designation ends with the line. Whole, cut anywhere, and into small destinations.
TEST(CorpusISO2022, ChineseWithSetsThePageLacks) {
    // On each line the GB 2312 characters come first: once iconv has put CNS 11643 into G1 it
    // writes the characters both sets hold in CNS 11643 as well.
    const std::string text =
        "\xE4\xB8\xAD\xE5\x9B\xBD\xE8\x8F\xAF\xE5\x9C\x8B a\n"     // GB 2312, then CNS 11643 plane 1
        "\xE4\xB9\x82" "b\n"                                             // CNS 11643 plane 2, single shift
        "\xE4\xB8\xAD\xE5\x9B\xBD\xE4\xBA\xBA\xE6\xB0\x91\n"                    // GB 2312 again
        "x \xE5\x8C\x97\xE4\xBA\xAC y \xE8\x87\xBA\xE7\x81\xA3 z\r\n";         // both, in two runs of one line
    std::string iso;
    ASSERT_TRUE(IconvAll("ISO-2022-CN", "UTF-8", text, &iso));
    ASSERT_NE(iso.find("\x1B$)G"), std::string::npos);
    ASSERT_NE(iso.find("\x1BN"), std::string::npos);
    // What each character must become: itself when GB 2312 holds it, else SUB (through Unicode) or
    // nothing (into 936 directly).
    std::string viaUnicode, direct;
    for (const std::string& ch : Characters(text)) {
        std::string gb;
        if (IconvAll("EUC-CN", "UTF-8", ch, &gb)) {
            viaUnicode += ch;
            direct += gb;
        } else {
            viaUnicode += '\x1A';
        }
    }
    EXPECT_EQ(Conv(iso, 20004, kCPUTF8).out, viaUnicode);
    EXPECT_EQ(Conv(iso, 20004, 936).out, direct);
    for (size_t k = 0; k <= iso.size(); ++k) {
        for (const auto& [to, want] : {std::pair<uint16_t, const std::string&>{kCPUTF8, viaUnicode}, {936, direct}}) {
            Out first = Conv(iso.substr(0, k), 20004, to, 0);
            ASSERT_LE(first.used, k);
            Out rest = Conv(iso.substr(first.used), 20004, to);
            ASSERT_EQ(rest.used, iso.size() - first.used);
            ASSERT_EQ(first.out + rest.out, want) << to << " cut at " << k;
        }
    }
    // A line's stretch from its designation is one run: the room must hold it.
    for (uint64_t cap : {16u, 17u, 20u, 32u}) {
        for (const auto& [to, want] : {std::pair<uint16_t, const std::string&>{kCPUTF8, viaUnicode}, {936, direct}}) {
            std::string out;
            for (size_t at = 0; at < iso.size();) {
                Out r = Conv(iso.substr(at), 20004, to, kCSFlagComplete, cap);
                ASSERT_GT(r.used, 0u) << to << " room " << cap;
                out += r.out;
                at += r.used;
            }
            ASSERT_EQ(out, want) << to << " room " << cap;
        }
    }
}

// Decomposed text (Hangul as conjoining jamo, as Mac file names carry it) composes on its way
// out: the Korean form still announces its set once and shifts once per run of Hangul, and a
// small destination cuts it only between whole composed characters.
TEST(CorpusISO2022, DecomposedTextIntoKorean) {
    const Page kr{20009, "EUC-KR", true};
    const std::string text = TextOfPage(kr);
    const std::string nfd = Conv(text, kCPUTF8, kCPUTF8, kCSFlagComplete, 0, kNormNFD).out;
    ASSERT_GT(nfd.size(), text.size() + 100) << "the text decomposes";
    Out whole = Conv(nfd, kCPUTF8, 20003, kCSFlagComplete, 0, kNormDefault);
    EXPECT_EQ(whole.used, nfd.size());
    EXPECT_EQ(whole.out, Conv(text, kCPUTF8, 20003).out);
    EXPECT_EQ(ShiftFormFault(whole.out, true), "");
    for (uint64_t cap : {8u, 9u, 12u, 31u, 100u}) {
        std::string all;
        for (size_t at = 0; at < nfd.size();) {
            Out r = Conv(nfd.substr(at), kCPUTF8, 20003, kCSFlagComplete, cap, kNormDefault);
            ASSERT_GT(r.used, 0u) << "room " << cap;
            ASSERT_EQ(ShiftFormFault(r.out, true), "") << "room " << cap << " at " << at;
            std::string part;
            ASSERT_TRUE(IconvAll("UTF-8", "ISO-2022-KR", r.out, &part)) << "room " << cap;
            all += part;
            at += r.used;
        }
        ASSERT_EQ(all, text) << "room " << cap;
    }
}

// Other shifted sources into the Korean form: a source run given back at the end of a piece
// takes its output back, designation or not.
TEST(CorpusISO2022, ShiftedSourceIntoKorean) {
    const Page kr{20009, "EUC-KR", true};
    std::string text = TextOfPage(kr), utf7;
    ASSERT_TRUE(IconvAll("UTF-7", "UTF-8", text, &utf7));
    for (size_t k = 0; k <= utf7.size(); ++k) {
        Out first = Conv(utf7.substr(0, k), kCPUTF7, 20003, 0);
        ASSERT_LE(first.used, k);
        Out rest = Conv(utf7.substr(first.used), kCPUTF7, 20003);
        std::string a, b;
        ASSERT_EQ(ShiftFormFault(first.out, true), "") << "cut at " << k;
        ASSERT_TRUE(IconvAll("UTF-8", "ISO-2022-KR", first.out, &a)) << "cut at " << k;
        ASSERT_TRUE(IconvAll("UTF-8", "ISO-2022-KR", rest.out, &b)) << "cut at " << k;
        ASSERT_EQ(a + b, text) << "cut at " << k;
    }
    // A run that opens while the output is shifted and is given back ends the output shifted:
    // the closing shift is still written.
    Out r = Conv("+rAA-+AGE", kCPUTF7, 20003, 0);
    EXPECT_EQ(r.used, 5u);
    EXPECT_EQ(r.out, "\x1B$)C\x0E" "0!\x0F");
    r = Conv("+MEI-+AGE", kCPUTF7, 20002, 0);
    EXPECT_EQ(r.used, 5u);
    EXPECT_EQ(r.out, "\x1B$B$\"\x1B(J");
}

// The characters of the corpus both pages hold.
std::string CommonText(const Page& a, const Page& b) {
    const std::vector<std::string> inB = Characters(TextOfPage(b));
    std::string common;
    for (const std::string& ch : Characters(TextOfPage(a)))
        if (std::find(inB.begin(), inB.end(), ch) != inB.end()) common += ch;
    return common;
}

// Pairs without a direct translator, of a page IsMultiByteCP calls multibyte and one it does not
// (EUC-KR and EUC-CN are among the latter): through Unicode, both ways, as iconv converts them.
TEST(CorpusPairs, MixedPairsConvertThroughUnicode) {
    const Page eucKr{20009, "EUC-KR", true}, cp949{949, "CP949", true}, eucCn{20013, "EUC-CN", true},
        cp936{936, "CP936", true}, cp1251{1251, "CP1251", false}, cp1253{1253, "CP1253", false},
        cp932{932, "CP932", true}, latin9{28605, "ISO-8859-15", false}, cp950{950, "CP950", true};
    const std::pair<Page, Page> pairs[] = {{eucKr, cp949}, {eucCn, cp936}, {cp1251, eucKr},
                                           {cp1253, cp932}, {latin9, cp949}, {eucCn, cp950}};
    for (const auto& [a, b] : pairs) {
        std::string text = CommonText(a, b), ba, bb;
        ASSERT_GT(text.size(), 150u) << a.cp << " and " << b.cp;
        ASSERT_TRUE(IconvAll(a.iconvName, "UTF-8", text, &ba));
        ASSERT_TRUE(IconvAll(b.iconvName, "UTF-8", text, &bb));
        Out r = Conv(ba, a.cp, b.cp);
        EXPECT_EQ(r.used, ba.size()) << a.cp << " -> " << b.cp;
        EXPECT_EQ(r.out, bb) << a.cp << " -> " << b.cp;
        r = Conv(bb, b.cp, a.cp);
        EXPECT_EQ(r.used, bb.size()) << b.cp << " -> " << a.cp;
        EXPECT_EQ(r.out, ba) << b.cp << " -> " << a.cp;
    }
    // EUC-KR and 949 in two pieces cut anywhere, both ways.
    std::string text = CommonText(eucKr, cp949), euc, uhc;
    ASSERT_TRUE(IconvAll("EUC-KR", "UTF-8", text, &euc));
    ASSERT_TRUE(IconvAll("CP949", "UTF-8", text, &uhc));
    for (const auto& [in, from, to, want] :
         {std::tuple{euc, 20009, 949, uhc}, std::tuple{uhc, 949, 20009, euc}}) {
        for (size_t k = 0; k <= in.size(); ++k) {
            Out first = Conv(in.substr(0, k), uint16_t(from), uint16_t(to), 0);
            ASSERT_LE(first.used, k);
            Out rest = Conv(in.substr(first.used), uint16_t(from), uint16_t(to));
            ASSERT_EQ(first.out + rest.out, want) << from << " -> " << to << " cut at " << k;
        }
    }
    // A Hangul syllable only 949 holds is SUB in EUC-KR; strict mode stops before it.
    std::string ttom;
    ASSERT_TRUE(IconvAll("CP949", "UTF-8", "a\xEB\x98\xA0" "b", &ttom));
    EXPECT_EQ(Conv(ttom, 949, 20009).out, "a\x1A" "b");
    Out strict = Conv(ttom, 949, 20009, kCSFlagComplete | kCSFlagStrict);
    EXPECT_EQ(strict.out, "a");
    EXPECT_EQ(strict.used, 1u);
}

}  // namespace
