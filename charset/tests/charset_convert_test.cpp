// The conversion entry: table and same-page translators, pairs nothing converts, the wrappers,
// the choice of a target page, and the code-page questions.
#include "charset/charset.h"
#include "charset/cptext.h"
#include "charset/engine.h"

#include <gtest/gtest.h>

#include "convert_helpers.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using cstest::Out;

// Supplies the normalisation form, and by default marks the input as complete and leaves 256 bytes
// of room. Tests that cut the input or the output short pass their own flags or cap.
Out Conv(const std::string& in, uint16_t from, uint16_t to, LineEndMode mode, uint8_t flags = kCSFlagComplete,
         uint64_t cap = 256) {
    return cstest::ConvertGuarded(in, from, to, mode, flags, cap, kNormDefault, '\x7E');
}

// Bytes are checked literally, because a wrong table entry still yields plausible text. The pair
// 0xE9 and 0x8E is tried both ways, since each direction has its own table.
TEST(TableTranslators, ShippedTables) {
    auto r = Conv("\xE9", 1252, 10000, kLineEndNone);
    EXPECT_EQ(r.used, 1u);
    EXPECT_EQ(r.out, "\x8E");
    EXPECT_EQ(Conv("\x8E", 10000, 1252, kLineEndNone).out, "\xE9");
    // The near-character rule: partial differential becomes eth, broken bar becomes '|'.
    EXPECT_EQ(Conv("\xB6", 10000, 1252, kLineEndNone).out, "\xF0");
    EXPECT_EQ(Conv("\xA6", 1252, 10000, kLineEndNone).out, "|");
    // ASCII look-alike tables, bytes as given.
    EXPECT_EQ(Conv("\x80\xE9\xFF", 10000, 20005, kLineEndNone).out, "AE`");  // Mac Roman E9 is E-grave
    // The same bytes mean other characters here: 0x80 has no look-alike letter and becomes '?',
    // while 0xC9, 0xFF and 0xDF become E, y and b.
    EXPECT_EQ(Conv("\x80\xC9\xFF\xDF", 1252, 20005, kLineEndNone).out, "?Eyb");
    // ISO-8859-15 to 1252: 0x80-0x9F pass unchanged, the euro sign moves.
    EXPECT_EQ(Conv("\x85\xA4", 28605, 1252, kLineEndNone).out, "\x85\x80");
}

TEST(TableTranslators, LineEnds) {
    // CR LF counts as one line end, and the target page decides how it is written: page 1252 gets
    // CR LF back, page 10000 a single CR.
    EXPECT_EQ(Conv("a\r\nb", 10000, 1252, kLineEndTarget).out, "a\r\nb");
    EXPECT_EQ(Conv("a\r\nb", 1252, 10000, kLineEndTarget).out, "a\rb");
    // The source mode goes by the page the text comes from, so a bare LF grows to CR LF although
    // the target page would use CR.
    EXPECT_EQ(Conv("a\nb", 1252, 10000, kLineEndSource).out, "a\r\nb");
    // Mode 4 with room for two bytes: the LF stays for the next call.
    auto r = Conv("a\nb", 1252, 10000, kLineEndCRLF, kCSFlagComplete, 2);
    // After 'a' one byte of room is left, and CR LF needs two. Writing the CR alone would split
    // the line end across calls, so the LF is not consumed.
    EXPECT_EQ(r.used, 1u);
    EXPECT_EQ(r.out, "a");
    // Same pair of pages, hence a different translator, which must keep the same rule.
    r = Conv("a\nb", 1252, 1252, kLineEndCRLF, kCSFlagComplete, 2);
    EXPECT_EQ(r.used, 1u);
    EXPECT_EQ(r.out, "a");
    // A lone CR at the end is a line end for the byte translators.
    EXPECT_EQ(Conv("a\r", 1252, 10000, kLineEndLF).out, "a\n");
    EXPECT_EQ(Conv("a\r", 1252, 1252, kLineEndCRLF).out, "a\r\n");
}

// The counts are lower bounds, so adding tables does not break the test; losing some does.
TEST(TableTranslators, ListHoldsSamePageAndTableTranslators) {
    int tables = 0, same = 0;
    bool has1252to10000 = false;
    for (const CCharsetTranslator* t = CharsetTranslatorListHead(); t; t = t->next) {
        if (t->from == t->to) ++same;
        else ++tables;
        if (t->from == 1252 && t->to == 10000) has1252to10000 = true;
    }
    EXPECT_GE(tables, 11);
    EXPECT_GE(same, 20);
    EXPECT_TRUE(has1252to10000);
}

TEST(TableTranslators, ShortTableIsRefused) {
    CTableTranslator t;
    uint8_t data[259] = {};
    EXPECT_FALSE(t.LoadTableData(data, sizeof data));
    EXPECT_EQ(t.LoadTableResource(0x43485354, 999), -1);
    uint64_t len = 4;
    uint8_t out[4];
    // Neither load gave the translator a table, so it must consume nothing instead of copying the
    // bytes through.
    EXPECT_EQ(t.Translate(reinterpret_cast<const uint8_t*>("ab"), 2, out, &len, kLineEndNone, 0), 0u);
}

// With no line-end work asked for, the bytes go through as they are, 0xE9 and CR LF included. Any
// request to change line ends would need a real translator, so there nothing is consumed.
TEST(NoTranslator, DefaultPageCopiesOnlyInModeFive) {
    auto r = Conv("a\xE9\r\n", 20000, 1252, kLineEndNone);
    EXPECT_EQ(r.used, 4u);
    EXPECT_EQ(r.out, "a\xE9\r\n");
    r = Conv("a\xE9", 20000, 1252, kLineEndTarget);
    EXPECT_EQ(r.used, 0u);
    EXPECT_EQ(r.out, "");
}

TEST(NoTranslator, NeverPassesRawBytesAsUnicode) {
    // 10005 has no table here: its bytes must not land in UTF-8 text unconverted.
    auto r = Conv("a\xE9z", 10005, 65001, kLineEndNone);
    EXPECT_EQ(r.used, 3u);
    // One unknown byte becomes one SUB, and the text goes on after it: three bytes used, three
    // written.
    EXPECT_EQ(r.out, "a\x1Az");
    EXPECT_EQ(CheckUTF8(r.out.data(), uint32_t(r.out.size()), 0), 0);
    r = Conv("a\xE9z", 10005, 1200, kLineEndNone);
    // The length is given because the expected text holds NUL bytes: each character takes two
    // bytes, low byte first.
    EXPECT_EQ(r.out, std::string("a\0\x1A\0z\0", 6));
    // Strict: stops before the first character it cannot convert.
    r = Conv("a\xE9z", 10005, 65001, kLineEndNone, kCSFlagComplete | kCSFlagStrict);
    // Only 'a' is used, so the caller can tell from the count where the trouble starts.
    EXPECT_EQ(r.used, 1u);
    EXPECT_EQ(r.out, "a");
    // Other modes: nothing.
    r = Conv("abc", 10005, 65001, kLineEndCRLF);
    EXPECT_EQ(r.used, 0u);
    EXPECT_EQ(r.out, "");
    // Out of Unicode into a page without a table: ASCII passes, the rest is SUB.
    r = Conv("a\xC3\xA9", 65001, 10005, kLineEndNone);
    EXPECT_EQ(r.out, "a\x1A");
    // C3 A9 is one character and gives one SUB, but both its bytes count as used: 1 + 2.
    EXPECT_EQ(r.used, 3u);
}

TEST(NoTranslator, HandledPairThatConvertsNothingCopiesNothing) {
    // A cut UTF-8 character: the engine consumes nothing, and nothing is copied either.
    auto r = Conv("\xE2\x82", 65001, 1252, kLineEndNone, 0);
    EXPECT_EQ(r.used, 0u);
    EXPECT_EQ(r.out, "");
    // No room for the first character.
    r = Conv("\xE2\x82\xAC", 65001, 1200, kLineEndNone, kCSFlagComplete, 1);
    EXPECT_EQ(r.used, 0u);
    EXPECT_EQ(r.out, "");
}

TEST(Wrappers, ConvertString) {
    char out[16];
    memset(out, 'x', sizeof out);
    // The result counts the text without its terminator: six bytes come in and five go out, plus
    // the NUL that EXPECT_STREQ depends on.
    EXPECT_EQ(CharsetConvertString("h\xC3\xA9llo", 65001, out, sizeof out, 1252, kLineEndNone), 5u);
    EXPECT_STREQ(out, "h\xE9llo");
    memset(out, 'x', sizeof out);
    // In page 1200 the terminator itself takes two bytes, so a buffer of one cannot even hold an
    // empty string.
    EXPECT_EQ(CharsetConvertString("ab", 65001, out, 1, 1200, kLineEndNone), 0u);
    EXPECT_EQ(out[0], 'x') << "a buffer smaller than the NUL character is not touched";
    // Cut to whole characters.
    EXPECT_EQ(CharsetConvertString("\xE9\xE9\xE9", 1252, out, 6, 65001, kLineEndNone), 4u);
    EXPECT_STREQ(out, "\xC3\xA9\xC3\xA9");
}

// The length byte caps the text at 255 bytes. Each 0xE9 becomes two bytes, so 127 characters fit
// as 254, and a 128th would need 256. The result is the count of source bytes used, while buf[0]
// holds the new length.
TEST(Wrappers, PStringKeepsTo255Bytes) {
    unsigned char buf[300];
    buf[0] = 200;
    memset(buf + 1, 0xE9, 200);
    int16_t used = CharsetConvertPString(buf, sizeof buf, 1252, 65001);
    EXPECT_EQ(used, 127);
    EXPECT_EQ(buf[0], 254);
    EXPECT_EQ(CheckUTF8(reinterpret_cast<char*>(buf + 1), buf[0], 0), 0);
    // Back in place, same size.
    unsigned char p[8] = {3, 'a', 0xC3, 0xA9};
    p[0] = 3;
    EXPECT_EQ(CharsetConvertPString(p, sizeof p, 65001, 1252), 3);
    EXPECT_EQ(p[0], 2);
    EXPECT_EQ(p[2], 0xE9);
    unsigned char q[4] = {2, 0xE9, 'b'};
    // The size includes the length byte: three bytes hold exactly the length and two characters.
    EXPECT_EQ(CharsetConvertPString(q, 3, 1252, 10000), 2);
    EXPECT_EQ(q[1], 0x8E);
}

TEST(Wrappers, InPlace) {
    char buf[32] = "h\xC3\xA9llo";
    // Returns the source bytes consumed, not the new length: six on the way to 1252, and five on
    // the way back, when the text grows to six.
    EXPECT_EQ(CharsetConvertInPlace(buf, sizeof buf, 65001, 1252), 6u);
    EXPECT_STREQ(buf, "h\xE9llo");
    EXPECT_EQ(CharsetConvertInPlace(buf, sizeof buf, 1252, 65001), 5u);
    EXPECT_STREQ(buf, "h\xC3\xA9llo");
    // Growing text is cut at the buffer size, on a character boundary.
    char small[6] = "\xE9\xE9\xE9\xE9";
    // Four characters would need eight bytes plus the NUL. Six bytes of buffer leave five for
    // text, so two whole characters stay and the odd byte is not filled with half of one.
    CharsetConvertInPlace(small, sizeof small, 1252, 65001);
    EXPECT_STREQ(small, "\xC3\xA9\xC3\xA9");
    // Into UTF-16 with the text's own size as the limit: never beyond it.
    char w[8] = "abc";
    memset(w + 4, 0x55, 4);
    // With -1 the limit is the text with its NUL, four bytes for "abc". In UTF-16 that holds 'a'
    // and a two-byte terminator; the 0x55 filler behind it shows any write past the limit.
    CharsetConvertInPlace(w, -1, 65001, 1200);
    EXPECT_EQ(std::string(w, 4), std::string("a\0\0\0", 4));
    EXPECT_EQ(w[4], 0x55);
}

// EUC-KR is no multibyte page by its number, yet its characters take two bytes: the text grows
// and must not overwrite what is still to be read (bytes of iconv's EUC-KR).
TEST(Wrappers, InPlaceIntoEUCGrows) {
    char buf[16] = "A\xC6\xC6Z";
    // 0xC6 becomes the two bytes A8 A1, so four bytes grow to six. Page 20009 goes through the
    // seven-bit adapter, where the character is numbered 0x2821.
    EXPECT_EQ(CharsetConvertInPlace(buf, sizeof buf, 1252, 20009), 4u);
    EXPECT_STREQ(buf, "A\xA8\xA1\xA8\xA1Z");
    EXPECT_EQ(CharsetConvertInPlace(buf, sizeof buf, 20009, 1252), 6u);
    EXPECT_STREQ(buf, "A\xC6\xC6Z");
    unsigned char p[16] = {4, 'A', 0xC6, 0xC6, 'Z'};
    EXPECT_EQ(CharsetConvertPString(p, sizeof p, 1252, 20009), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p + 1), p[0]), "A\xA8\xA1\xA8\xA1Z");
}

// Letters differ by thread and lengths by round, from 10 to 49, so a scratch buffer shared between
// threads would show up as foreign text or a wrong length.
TEST(Wrappers, InPlaceAndPStringAreSafeAcrossThreads) {
    std::vector<std::thread> threads;
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < 2000; ++i) {
                std::string word(10 + (t + i) % 40, char('a' + t));
                word[0] = '\xE9';
                char buf[256];
                strcpy(buf, word.c_str());
                CharsetConvertInPlace(buf, sizeof buf, 1252, 65001);
                std::string want = "\xC3\xA9" + word.substr(1);
                // Each thread writes only its own element of bad, so the counters need no lock.
                // The main thread checks them after the joins.
                if (want != buf) ++bad[t];
                unsigned char p[256];
                p[0] = uint8_t(word.size());
                memcpy(p + 1, word.data(), word.size());
                CharsetConvertPString(p, sizeof p, 1252, 65001);
                if (std::string(reinterpret_cast<char*>(p + 1), p[0]) != want) ++bad[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

// The first case is a tie: no page misses anything in ASCII, so the preferred single-byte page
// wins. The others are decided by the count of misses.
TEST(TargetChoice, FewestUnmappableCharactersWin) {
    auto pick = [](const std::string& u8) {
        uint16_t s = kCPUTF8, d = 0;
        uint64_t len = u8.size();
        EXPECT_TRUE(ChooseTargetCodePage(u8.data(), len, s, &d, kNormDefault));
        return d;
    };
    EXPECT_EQ(pick("plain ascii"), 1252);
    EXPECT_EQ(pick("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"), 1251);  // Cyrillic
    EXPECT_EQ(pick("\xCE\xB1\xCE\xB2\xCE\xB3"), 1253);                          // Greek
    // CharsetConvert with target 0 stores the choice.
    char out[16];
    uint64_t len = sizeof out;
    uint16_t s = kCPUTF8, d = 0;
    // The input is one Greek alpha. Both *dst page and length are written back: 1253 and one byte,
    // 0xE1.
    CharsetConvert("\xCE\xB1", 2, &s, out, &len, &d, kLineEndNone, kCSFlagComplete, kNormNone);
    EXPECT_EQ(d, 1253);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(uint8_t(out[0]), 0xE1);
}

TEST(CodePages, Classification) {
    EXPECT_TRUE(IsMultiByteCP(65001));
    EXPECT_TRUE(IsMultiByteCP(1361));
    EXPECT_FALSE(IsMultiByteCP(1252));
    EXPECT_EQ(DefaultLineEndMode(20000), 2);
    EXPECT_EQ(DefaultLineEndMode(12000), 4);
    EXPECT_EQ(DefaultLineEndMode(10000), 2);
    // The target choice above depends on this: with a UTF-8 native page the preferred single-byte
    // page stays 1252.
    EXPECT_EQ(GetNativeCodePage(), 65001);
    EXPECT_TRUE(IsValidCodePage(1252));
    EXPECT_TRUE(IsValidCodePage(65001));
    // Page 10005 is a known number without tables, which is what the NoTranslator tests build on;
    // 4242 is no known number at all.
    EXPECT_FALSE(IsValidCodePage(10005));
    EXPECT_FALSE(IsValidCodePage(4242));
    EXPECT_EQ(ValidCodePageOr1252(4242), 1252);
    EXPECT_EQ(WindowsCodePageOrZero(28592), 0);
    EXPECT_EQ(WindowsCodePageOrZero(1250), 1250);
}

TEST(CodePages, Names) {
    EXPECT_EQ(CharsetNameToCP("utf-8"), 65001);
    // Names and pages do not map one to one: latin1 leads to the default page 20000, and
    // ISO-8859-9 to the Windows page 1254, which also gives that name back.
    EXPECT_EQ(CharsetNameToCP("latin1"), 20000);
    EXPECT_EQ(CharsetNameToCP("ISO-8859-9"), 1254);
    EXPECT_EQ(CharsetNameToCP("x-sjis"), 932);
    EXPECT_STREQ(CPToCharsetName(1254), "ISO-8859-9");
    EXPECT_STREQ(CPToCharsetName(28591), "ISO-8859-1");
    // A page may lack a name although GetWindowsCodePage accepts it, so callers must expect null
    // here.
    EXPECT_EQ(CPToCharsetName(28599), nullptr);
    EXPECT_STREQ(CPToCharsetName(949), "ksc5601");
    EXPECT_EQ(GetInternetCodePage(10000), 1252);
    EXPECT_EQ(GetInternetCodePage(0), 1252);
    EXPECT_EQ(GetInternetCodePage(949), 20009);
    EXPECT_EQ(GetInternetCodePage(65000), 65000);
    EXPECT_EQ(GetWindowsCodePage(65000), 65001);
    EXPECT_EQ(GetWindowsCodePage(28599), 1254);
    EXPECT_EQ(GetWindowsCodePage(20005), 20005);
    EXPECT_EQ(FontCharsetToCodePage(0x100 | 204), 1251);
    EXPECT_EQ(CodePageToFontCharset(10003), 80);
    EXPECT_EQ(FontCharsetNameToCodePage("Apple Roman"), 10000);
    EXPECT_EQ(FontCharsetNameToCodePage("cp1252"), 20000);
    EXPECT_EQ(CodePageToScript(932), 1u);
    EXPECT_EQ(ScriptToCodePage(60000), 10000);
}

// The part after the dot comes from the page's charset name or number. Page 28599 has no name, as
// the Names test shows, so its locale is the bare language.
TEST(CodePages, LocaleNamesAndFonts) {
    char buf[64];
    GetLocaleNameForCP(28595, buf, sizeof buf);
    EXPECT_STREQ(buf, "russian.ISO8859-5");
    GetLocaleNameForCP(1252, buf, sizeof buf);
    EXPECT_STREQ(buf, ".1252");
    GetLocaleNameForCP(949, buf, sizeof buf);
    EXPECT_STREQ(buf, "english.ksc5601");
    GetLocaleNameForCP(932, buf, sizeof buf);
    EXPECT_STREQ(buf, "japanese.SHIFT_JIS");
    GetLocaleNameForCP(28599, buf, sizeof buf);
    EXPECT_STREQ(buf, "english");
    EXPECT_STREQ(GetDefaultFontForCP(20002, nullptr), "Osaka");
    // For a Unicode page the font follows the language tag, and its case does not matter here;
    // without a matching language there is no default font.
    EXPECT_STREQ(GetDefaultFontForCP(65001, "JA-jp"), "Osaka");
    EXPECT_EQ(GetDefaultFontForCP(65001, "en"), nullptr);
}

TEST(CodePages, ISO2022Detection) {
    EXPECT_EQ(DetectISO2022("ab\x1B$Bxx", 0), 20002);
    EXPECT_EQ(DetectISO2022("\x1B(Txx\x1B$)C", 0), 20004);
    // Korean and Chinese text in the form it is written: the G1 designation names the page.
    EXPECT_EQ(DetectISO2022("\x1B$)Cxx\x1B(T", 0), 20003);
    // The literal is split because a hex escape takes every hex digit that follows: \x0E0 would be
    // read as one escape. The same holds for the D in the next line.
    EXPECT_EQ(DetectISO2022("a\x1B$)A\x0E" "0!\x0F", 0), 20004);
    EXPECT_EQ(DetectISO2022("a\x1B$)G\x0E" "D!\x0F", 0), 20004);
    EXPECT_EQ(DetectISO2022("a\x1B$*H\x1BN!!", 0), 20004);
    // The designation is cut off before its final byte, the one that tells the pages apart, so no
    // page may be reported.
    EXPECT_EQ(DetectISO2022N("a\x1B$)", 4, 0), 0);
    for (uint16_t cp : {uint16_t(20002), uint16_t(20003), uint16_t(20004)}) {
        char out[64] = {};
        CharsetConvertString("\xE4\xB8\xAD", kCPUTF8, out, sizeof out, cp, kLineEndNone);  // a character all three hold
        // Ties the detector to the encoder: the escapes the encoder writes must be ones the
        // detector assigns to the same page.
        EXPECT_EQ(DetectISO2022(out, 0), cp) << "our own output of " << cp;
    }
    EXPECT_EQ(DetectISO2022N("ab\x1B$", 4, 0), 0);
    EXPECT_EQ(DetectISO2022N("ab\x1B$", 4, 932), 0);
    EXPECT_EQ(DetectISO2022N("\x82\xA0", 2, 932), 932);
    // With a page given, 932 is confirmed only when the bytes pair up. Here 0x10 cannot be a trail
    // byte, and the last lead byte has no partner.
    EXPECT_EQ(DetectISO2022N("\x82\x10\x82", 3, 932), 0);
}

// A Unicode page on either side gives 65001, a double-byte page beats a Latin one, and two zeros
// end at 1252.
TEST(CodePages, CommonPageForMixedOutput) {
    EXPECT_EQ(PickCommonCodePage(1252, 932, 20000), 932);
    EXPECT_EQ(PickCommonCodePage(1252, 1200, 20000), 65001);
    EXPECT_EQ(PickCommonCodePage(0, 0, 20000), 1252);
    EXPECT_EQ(PickCommonCodePage(1251, 1253, 20000), 1251);
    EXPECT_EQ(PickCommonCodePage(936, 1252, 20000), 936);
    EXPECT_EQ(PickCommonCodePage(1252, 936, 20000), 936);
    // Korean and Traditional Chinese win over a Latin page whichever side they come from.
    EXPECT_EQ(PickCommonCodePage(949, 1252, 20000), 20009);
    EXPECT_EQ(PickCommonCodePage(1252, 949, 20000), 20009);
    EXPECT_EQ(PickCommonCodePage(950, 1252, 20000), 950);
    EXPECT_EQ(PickCommonCodePage(1252, 10002, 20000), 950);
    EXPECT_EQ(PickCommonWindowsCodePage(20009, 1251, 20000), 949);
    EXPECT_EQ(PickCommonCodePage(932, 949, 20000), 932);
    // Japanese and Cyrillic share no legacy page, so the third argument settles it: 1252 and 932
    // are taken as given, and 1200 gives 65001.
    EXPECT_EQ(PickCommonCodePage(932, 1251, 1252), 1252);
    EXPECT_EQ(PickCommonCodePage(932, 1251, 20002), 932);
    EXPECT_EQ(PickCommonCodePage(932, 1251, 1200), 65001);
    EXPECT_EQ(PickCommonCodePageCore(20000, 20000, 20000), 65001);
    EXPECT_EQ(PickCommonWindowsCodePage(28595, 1252, 20000), 1251);
}

TEST(Resources, ResourceCharsetDefaultsTo1252) { EXPECT_EQ(GetResourceCharset(), 1252); }

}  // namespace

namespace {

TEST(LineBreaks, CJKTables) {
    EXPECT_TRUE(CannotBeginLineCP("\x81\x42", 932)) << "the ideographic full stop";
    EXPECT_FALSE(CannotEndLineCP("\x81\x42", 932));
    EXPECT_TRUE(CannotEndLineCP("\x81\x75", 932)) << "the opening corner bracket";
    // Page 10001 is tested with Shift-JIS bytes, so it has to share the rules of 932.
    EXPECT_TRUE(CannotBeginLineCP("\x81\x76", 10001));
    EXPECT_TRUE(CannotBeginLineCP("\xA1\xA3", 936)) << "GB2312 ideographic full stop";
    EXPECT_TRUE(CannotBeginLineCP(")", 949));
    EXPECT_FALSE(CannotBeginLineCP("A", 950));
    // The same bytes as in the first check: in a single-byte page they are not one character, and
    // no CJK rule applies.
    EXPECT_FALSE(CannotBeginLineCP("\x81\x42", 1252));
    // Every entry of every table is found (each list is sorted for the bisection).
    for (uint16_t cp : {932, 936, 949, 950}) {
        int found = 0;
        for (int lead = 0x21; lead < 0x100; ++lead) {
            for (int trail = 0; trail < 0x100; ++trail) {
                char c[3] = {char(lead), char(trail), 0};
                // Lead bytes are paired with trails from 0x40. Anything else is tested once, as a
                // single byte with trail 0, so that single characters are not counted 256 times.
                bool two = IsDBCSLeadByte(uint8_t(lead), cp) && trail >= 0x40;
                if (!two && trail) continue;
                found += CannotBeginLineCP(c, cp) + CannotEndLineCP(c, cp);
            }
        }
        // A loose floor: if a list were out of order, the bisection would miss entries and the
        // count would fall.
        EXPECT_GT(found, 50) << cp;
    }
}

}  // namespace

namespace {

TEST(CodePages, AnsiPageFromTheLocale) {
    const char* old = getenv("LC_ALL");
    // Copied at once, because setenv may overwrite or move the storage getenv points to.
    std::string saved = old ? old : "";
    struct Case { const char* loc; uint16_t cp; } cases[] = {
        {"ru_RU.KOI8-R", 878}, {"de_DE.ISO-8859-15@euro", 28605}, {"en_US.UTF-8", 65001},
        {"ja_JP.eucJP", 1252}, {"C", 1252}, {"el_GR.ISO-8859-7", 28597},
    };
    for (const auto& c : cases) {
        // The loop covers a charset suffix, a suffix with an @ modifier, a charset with no
        // matching page (eucJP) and a locale with no suffix; the last two end at 1252.
        setenv("LC_ALL", c.loc, 1);
        EXPECT_EQ(GetACP(), c.cp) << c.loc;
    }
    setenv("LC_ALL", "xx_XX.ISO-8859-12", 1);  // a name without tables: not valid, so 1252
    EXPECT_EQ(GetValidAnsiCodePage(), 1252);
    // The environment belongs to the whole process, so later tests would see the change. A
    // variable that was unset is removed again, as an empty one is not the same thing.
    if (old) setenv("LC_ALL", saved.c_str(), 1);
    else unsetenv("LC_ALL");
}

}  // namespace
