// Double-byte, EUC and ISO-2022 pages against glibc iconv, and their byte-level codecs.
#include "charset/charset.h"
#include "charset/cptext.h"
#include "charset/engine.h"

#include <gtest/gtest.h>

#include "convert_helpers.h"
#include "iconv_ref.h"
#include <iconv.h>

#include <map>
#include <string>
#include <vector>

namespace {

using cstest::UTF8;
using csref::Iconv;

std::string Conv(const std::string& in, uint16_t from, uint16_t to, uint64_t* used = nullptr, uint8_t flags = kCSFlagComplete) {
    cstest::Out r = cstest::ConvertGuarded(in, from, to, kLineEndNone, flags, in.size() * 4 + 16, kNormNone);
    if (used) *used = r.used;
    return r.out;
}

struct DbcsPage {
    uint16_t cp;
    const char* name;
    uint8_t leadLo, leadHi;
};

class DbcsTable : public ::testing::TestWithParam<DbcsPage> {};

TEST_P(DbcsTable, EveryDoubleByteCodeToUTF8MatchesIconv) {
    const DbcsPage& pg = GetParam();
    int mapped = 0;
    for (int lead = pg.leadLo; lead <= pg.leadHi; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            std::string in{char(lead), char(trail)}, want;
            if (!Iconv("UTF-8", pg.name, in, &want)) continue;  // not a character of the page
            if (CheckUTF8(want.data(), uint32_t(want.size()), 0) != 0 || want.size() > 4) continue;
            ++mapped;
            EXPECT_EQ(Conv(in, pg.cp, kCPUTF8), want) << pg.cp << " " << std::hex << lead << " " << trail;
        }
    }
    EXPECT_GT(mapped, 5000);
}

TEST_P(DbcsTable, EveryBMPCodePointFromUTF8MatchesIconv) {
    const DbcsPage& pg = GetParam();
    for (uint32_t c = 0x80; c < 0x10000; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string in = UTF8(c), want;
        bool mapped = Iconv(pg.name, "UTF-8", in, &want);
        std::string got = Conv(in, kCPUTF8, pg.cp);
        if (mapped) EXPECT_EQ(got, want) << pg.cp << " U+" << std::hex << c;
        else EXPECT_EQ(got, "\x1A") << pg.cp << " U+" << std::hex << c;
    }
}

const DbcsPage kDbcs[] = {
    {936, "CP936", 0x81, 0xFE},
    {949, "CP949", 0x81, 0xFE},
    {950, "CP950", 0x81, 0xFE},
    {932, "CP932", 0x81, 0xFC},
};

INSTANTIATE_TEST_SUITE_P(Pages, DbcsTable, ::testing::ValuesIn(kDbcs),
                         [](const ::testing::TestParamInfo<DbcsPage>& i) { return "cp" + std::to_string(i.param.cp); });

TEST(DbcsCodecs, ByteLevel) {
    auto dec = [](CharDecoder d, std::vector<uint8_t> in, tCodecState* st = nullptr) {
        std::vector<uint32_t> codes;
        const uint8_t* p = in.data();
        const uint8_t* end = p + in.size();
        bool ok = true;
        uint8_t dst[4];
        while (ok && p < end) {
            uint32_t c = d(&p, end, &ok, dst, st);
            if (ok) codes.push_back(c);
        }
        codes.push_back(uint32_t(end - p));  // what is left unconsumed
        return codes;
    };
    EXPECT_EQ(dec(DecodeShiftJIS, {0x82, 0xA0, 0x41}), (std::vector<uint32_t>{0x82A0, 0x41, 0}));
    EXPECT_EQ(dec(DecodeShiftJIS, {0x41, 0x82}), (std::vector<uint32_t>{0x41, 1}));
    EXPECT_EQ(dec(DecodeEUC, {0xA4, 0xA2, 0x8E, 0xB1}), (std::vector<uint32_t>{0x2422, 0xB1, 0}));
    EXPECT_EQ(dec(DecodeEUC, {0xA4, 0x41}), (std::vector<uint32_t>{kCSMalformed, 0x41, 0}));
    tCodecState st{};
    st.finalByte = 0x42;
    EXPECT_EQ(dec(DecodeISO2022, {0x1B, '$', 'B', 0x24, 0x22, 0x1B, '(', 'B', 0x41}, &st),
              (std::vector<uint32_t>{0x2422, 0x41, 0}));
    tCodecState st2{};
    st2.finalByte = 0x42;
    EXPECT_EQ(dec(DecodeISO2022, {0x1B, '$', '@', 0x24, 0x22}, &st2), (std::vector<uint32_t>{0x2422, 0}));
}

TEST(DbcsCodecs, ISO2022Encoding) {
    auto enc = [](uint16_t cp, std::vector<uint32_t> codes) {
        std::vector<uint8_t> out(64);
        uint8_t* p = out.data();
        uint8_t* end = p + out.size();
        bool ok = true;
        tCodecState st{};
        st.finalByte = ISO2022Final(cp);
        st.lineStart = p;
        for (uint32_t c : codes) EncodeISO2022(c, &p, end, &ok, &st);
        EXPECT_TRUE(ok);
        const uint8_t* committed = nullptr;
        FlushEncoderState(&p, end, &committed, &st);
        out.resize(p - out.data());
        return out;
    };
    EXPECT_EQ(enc(20002, {0x2422, 0x41}), (std::vector<uint8_t>{0x1B, '$', 'B', 0x24, 0x22, 0x1B, '(', 'J', 0x41}));
    // Korean and Chinese: the set goes into G1, SO and SI switch, and every line ends in ASCII.
    // Korean announces its set once, at the start of the line of its first character; Chinese on
    // every line that uses it.
    EXPECT_EQ(enc(20003, {0x2422, 0x41}), (std::vector<uint8_t>{0x1B, '$', ')', 'C', 0x0E, 0x24, 0x22, 0x0F, 0x41}));
    EXPECT_EQ(enc(20003, {'a', 0x2422, '\n', 'b', 0x2422}),
              (std::vector<uint8_t>{0x1B, '$', ')', 'C', 'a', 0x0E, 0x24, 0x22, 0x0F, '\n', 'b', 0x0E, 0x24, 0x22, 0x0F}));
    EXPECT_EQ(enc(20003, {'a', '\r', '\n', 'b', 0x2422, 0x3021}),
              (std::vector<uint8_t>{'a', '\r', '\n', 0x1B, '$', ')', 'C', 'b', 0x0E, 0x24, 0x22, 0x30, 0x21, 0x0F}));
    EXPECT_EQ(enc(20004, {'a', 0x2422, '\n', 'b', 0x2422}),
              (std::vector<uint8_t>{'a', 0x1B, '$', ')', 'A', 0x0E, 0x24, 0x22, 0x0F, '\n', 'b', 0x1B, '$', ')', 'A', 0x0E,
                                    0x24, 0x22, 0x0F}));
    // A code of no character of these pages is SUB, never an escape no reader knows.
    EXPECT_EQ(enc(20004, {0xB1, 0x0A21}), (std::vector<uint8_t>{0x1A, 0x1A}));
    // Text's own SO, SI and ESC would shift or escape the reader.
    EXPECT_EQ(enc(20003, {0x0E, 0x2422, 0x0F, 0x1B, 'a'}),
              (std::vector<uint8_t>{0x1B, '$', ')', 'C', 0x1A, 0x0E, 0x24, 0x22, 0x0F, 0x1A, 0x1A, 'a'}));
    EXPECT_EQ(enc(20002, {0x2422}), (std::vector<uint8_t>{0x1B, '$', 'B', 0x24, 0x22, 0x1B, '(', 'J'}));
    std::vector<uint8_t> out(4);
    uint8_t* p = out.data();
    bool ok = true;
    EncodeEUC(0xB1, &p, p + 4, &ok, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(out.data(), p), (std::vector<uint8_t>{0x8E, 0xB1}));
}

TEST(DbcsPages, JapaneseThroughTheJISTables) {
    // Hiragana a: Shift-JIS 82 A0, JIS 24 22, EUC A4 A2.
    EXPECT_EQ(Conv("\x82\xA0", 932, kCPUTF8), "\xE3\x81\x82");
    EXPECT_EQ(Conv("\xE3\x81\x82", kCPUTF8, 932), "\x82\xA0");
    EXPECT_EQ(Conv("\xA4\xA2", 20001, kCPUTF8), "\xE3\x81\x82");
    EXPECT_EQ(Conv("\xE3\x81\x82", kCPUTF8, 20001), "\xA4\xA2");
    EXPECT_EQ(Conv("\x1B$B$\"\x1B(Ba", 20002, kCPUTF8), "\xE3\x81\x82" "a");
    EXPECT_EQ(Conv("\xE3\x81\x82" "a", kCPUTF8, 20002), "\x1B$B$\"\x1B(Ja");
    // A text that ends inside the double-byte set gives it back from its escape unless complete.
    uint64_t used = 0;
    EXPECT_EQ(Conv("a\x1B$B$\"", 20002, kCPUTF8, &used, 0), "a");
    EXPECT_EQ(used, 1u);
    EXPECT_EQ(Conv("a\x1B$B$\"", 20002, kCPUTF8, &used, kCSFlagComplete), "a\xE3\x81\x82");
    EXPECT_EQ(used, 6u);
    // Half a double-byte code at the end of a complete text is SUB.
    EXPECT_EQ(Conv("\x1B$B$\"$", 20002, kCPUTF8, &used, kCSFlagComplete), "\xE3\x81\x82\x1A");
    EXPECT_EQ(used, 6u);
    // Half-width katakana.
    EXPECT_EQ(Conv("\xB1", 932, kCPUTF8), "\xEF\xBD\xB1");
    EXPECT_EQ(Conv("\x8E\xB1", 20001, kCPUTF8), "\xEF\xBD\xB1");
    // NEC row 13 (circled one) and an IBM extension through the 932 table's own pages.
    std::string want;
    ASSERT_TRUE(Iconv("UTF-8", "CP932", "\x87\x40", &want));
    EXPECT_EQ(Conv("\x87\x40", 932, kCPUTF8), want);
    ASSERT_TRUE(Iconv("UTF-8", "CP932", "\xFA\x40", &want));
    EXPECT_EQ(Conv("\xFA\x40", 932, kCPUTF8), want);
    // Between two double-byte pages through Unicode.
    EXPECT_EQ(Conv("\x82\xA0", 932, 20001), "\xA4\xA2");
    // A lead byte at the end of a piece waits for its trail.
    EXPECT_EQ(Conv("a\x82", 932, kCPUTF8, &used, 0), "a");
    EXPECT_EQ(used, 1u);
}

// The yen sign is written where JIS X 0201 puts it, 0x5C, as glibc and Python do; the byte 0x5C
// reads as the backslash all the same.
TEST(DbcsPages, YenSignIntoTheJapanesePages) {
    struct Case {
        uint16_t cp;
        const char* yen;  // U+00A5 written
    };
    const Case cases[] = {{20001, "\x5C"}, {20002, "\x5C"}, {932, "\x5C"}};
    for (const Case& c : cases) {
        EXPECT_EQ(Conv("\xC2\xA5", kCPUTF8, c.cp), c.yen) << c.cp;
        EXPECT_EQ(Conv("\\", c.cp, kCPUTF8), "\\") << c.cp;
    }
    // Inside Japanese text: ISO-2022-JP goes back to the single-byte set for it.
    EXPECT_EQ(Conv("\xE3\x81\x82\xC2\xA5", kCPUTF8, 20002), "\x1B$B$\"\x1B(J\x5C");
    EXPECT_EQ(Conv("\xE3\x81\x82\xC2\xA5", kCPUTF8, 20001), "\xA4\xA2\x5C");
}

// JIS X 0212 travels in EUC-JP behind 0x8F; ISO-2022-JP and Shift-JIS have no room for it.
TEST(DbcsPages, JISX0212InEUCJPOnly) {
    std::string want;
    ASSERT_TRUE(Iconv("UTF-8", "EUC-JP-MS", "\x8F\xB0\xA1", &want));  // a JIS X 0212 kanji
    EXPECT_EQ(Conv("\x8F\xB0\xA1" "a", 20001, kCPUTF8), want + "a");
    EXPECT_EQ(Conv(want + "a", kCPUTF8, 20001), "\x8F\xB0\xA1" "a");
    EXPECT_EQ(Conv(want, kCPUTF8, 20002), "\x1A");
    EXPECT_EQ(Conv(want, kCPUTF8, 932), "\x1A");
    // Not a JIS X 0212 code: the shift alone is malformed, the rest reads on.
    EXPECT_EQ(Conv("\x8F" "ab", 20001, kCPUTF8), "\x1A" "ab");
    // Cut after the shift: waits for the rest unless the text is complete.
    uint64_t used = 0;
    EXPECT_EQ(Conv("a\x8F\xB0", 20001, kCPUTF8, &used, 0), "a");
    EXPECT_EQ(used, 1u);
}

TEST(DbcsPages, ISO2022AgainstIconv) {
    const char* samples[] = {"plain", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E text \xE3\x81\x8B\xE3\x81\xAA",
                             "\xE3\x82\xAB\xE3\x82\xBF\xE3\x82\xAB\xE3\x83\x8A and more"};
    for (const char* s : samples) {
        std::string iso;
        ASSERT_TRUE(Iconv("ISO-2022-JP", "UTF-8", s, &iso) || std::string(s).size() > 60);
        if (std::string(s).size() > 40) continue;  // iconv's buffer here is 64 bytes
        EXPECT_EQ(Conv(iso, 20002, kCPUTF8), s);
    }
}

}  // namespace

namespace {

TEST(DbcsPages, UnknownDesignationAtTheEndGoesBackToItsEscape) {
    uint64_t used = 9;
    // ESC ( followed by an unknown final: the bytes after it pass one by one, and a piece that ends
    // in that state is given back from its last byte.
    std::string out = Conv("ab\x1B(Z", 20002, kCPUTF32BE, &used, 0);
    EXPECT_EQ(out, std::string("\0\0\0a\0\0\0b", 8));
    EXPECT_EQ(used, 4u);
    // The shape the fuzzer found: an unknown designation whose third byte starts a cut escape.
    out = Conv("ab\x1B(\x1B$", 20002, kCPUTF32BE, &used, 0);
    EXPECT_EQ(out, std::string("\0\0\0a\0\0\0b", 8));
    EXPECT_LE(used, 6u);
    EXPECT_GE(used, 2u);
    char buf[16] = "ab\x1B(\x1B$";
    CharsetConvertInPlace(buf, sizeof buf, 20002, kCPUTF32BE);
    EXPECT_EQ(std::string(buf, 8), std::string("\0\0\0a\0\0\0b", 8));
}

}  // namespace

namespace {

// The flat tables of the fast runs answer as the translators do, code by code.
TEST(DbcsPages, FlatTablesAgreeWithTheTranslators) {
    for (uint16_t cp : {932, 936, 949, 950, 20002}) {
        const tUnicodeTranslator* t = FindToUnicodeTranslator(cp);
        ASSERT_NE(t, nullptr) << cp;
        const uint16_t* flat = t->FlatTable();
        ASSERT_NE(flat, nullptr) << cp;
        EXPECT_EQ(flat, t->FlatTable()) << "built once";
        for (uint32_t c = 0; c < 0x10000; ++c) {
            uint32_t u = 0;
            if (!t->Map(c, &u)) u = 0;
            ASSERT_EQ(flat[c], u) << cp << " code " << std::hex << c;
        }
    }
    EXPECT_EQ(FindFromUnicodeTranslator(932)->FlatTable(), nullptr);
}

// A long run stops where the general loop must take over: a line end to convert, a code without
// a mapping (SUB, or the stop of strict mode), a cut character.
TEST(DbcsPages, FastRunHandsOverToTheGeneralLoop) {
    std::string run;
    for (int i = 0; i < 50; ++i) run += "\x82\xA0";  // hiragana a
    std::string want;
    for (int i = 0; i < 50; ++i) want += "\xE3\x81\x82";
    std::string in = run + "\x85\x40" + run + "\r\n" + run + "\x82";
    std::string out(in.size() * 3 + 16, '\0');
    uint64_t len = out.size();
    uint16_t s = 932, d = kCPUTF8;
    uint64_t used = CharsetConvert(in.data(), in.size(), &s, out.data(), &len, &d, kLineEndLF, 0, kNormNone);
    out.resize(len);
    EXPECT_EQ(out, want + "\x1A" + want + "\n" + want);
    EXPECT_EQ(used, in.size() - 1) << "the cut lead byte waits";
    len = 512;
    out.assign(512, '\0');
    used = CharsetConvert(in.data(), in.size(), &s, out.data(), &len, &d, kLineEndLF, kCSFlagStrict, kNormNone);
    EXPECT_EQ(used, run.size());
    EXPECT_EQ(out.substr(0, len), want);
    // EUC with a trail byte below 0x80 inside a long run.
    std::string euc, eucWant;
    for (int i = 0; i < 40; ++i) euc += "\xA4\xA2", eucWant += "\xE3\x81\x82";
    EXPECT_EQ(Conv(euc + "\xA4" "A" + euc, 20001, kCPUTF8), eucWant + "\x1A" "A" + eucWant);
}

}  // namespace

namespace {

// Found by the fuzzer: ISO-2022-JP input made of little but escape sequences, into one byte of
// room. Escapes are consumed without output; converting on from the count reported gives, call
// by call, what one call with room gives, and no escape byte reaches the text.
TEST(DbcsPages, EscapesOnlyConsumeWithoutOutput) {
    const std::string in("\x1B(\x01(\x1B%\x9D\x1B(\x1B(\x1B$", 14);
    const std::string whole = Conv(in, 20002, kCPUTF8);
    EXPECT_EQ(whole.find('\x1B'), std::string::npos);
    for (uint64_t cap : {1u, 2u, 3u}) {
        std::string all;
        size_t at = 0;
        for (int calls = 0; at < in.size() && calls < 64; ++calls) {
            std::string o(cap, '\0');
            uint64_t l = cap;
            uint16_t s = 20002, d = kCPUTF8;
            std::string rest = in.substr(at);
            uint64_t used = CharsetConvert(rest.data(), rest.size(), &s, o.data(), &l, &d, kLineEndKeep,
                                           kCSFlagComplete, kNormNone);
            ASSERT_LE(used, rest.size());
            ASSERT_LE(l, cap);
            if (!used) break;
            all += o.substr(0, l);
            at += used;
        }
        EXPECT_EQ(at, in.size()) << "room " << cap;
        EXPECT_EQ(all, whole) << "room " << cap;
    }
}

}  // namespace
