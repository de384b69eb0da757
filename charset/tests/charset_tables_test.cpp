// Every byte of every shipped single-byte page to UTF-8 and back, compared with glibc iconv or,
// for the pages glibc lacks, with Python's codecs (python_pages.inc); the byte tables between pages.
#include "charset/charset.h"
#include "charset/engine.h"

#include <gtest/gtest.h>

#include "convert_helpers.h"
#include "iconv_ref.h"
#include <iconv.h>

#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Checks the single-byte page tables by sending one character at a time through the conversion
// engine and comparing the result with an outside reference. For kPages the reference is iconv,
// asked while the test runs; for kPyPages it is the arrays in the included data. Both
// parameterised suites go through Convert and, for the way out of Unicode, draw code points from
// Candidates, which is built once from kPages. The remaining tests pin down chosen bytes, round
// trips and direct MapCode answers, without a reference library.
struct Page {
    uint16_t cp;
    const char* iconvName;
    // Bytes and code points below 0x80 are ASCII on this page even where glibc's table moves
    // control codes (IBM856 swaps 0x1A, 0x1C and 0x7F).
    bool asciiLow = false;
};

// The pages whose tables come from glibc iconv.
const Page kPages[] = {
    {437, "IBM437"}, {737, "CP737"}, {775, "CP775"}, {850, "IBM850"}, {852, "IBM852"}, {855, "IBM855"},
    {856, "IBM856", true}, {857, "IBM857"}, {860, "IBM860"}, {861, "IBM861"}, {862, "IBM862"}, {863, "IBM863"},
    {865, "IBM865"}, {866, "IBM866"}, {869, "IBM869"}, {874, "CP874"}, {878, "KOI8-R"}, {1250, "CP1250"},
    {1251, "CP1251"}, {1252, "CP1252"}, {1253, "CP1253"}, {1254, "CP1254"}, {1255, "CP1255"}, {1256, "CP1256"},
    {1257, "CP1257"}, {1258, "CP1258"}, {10000, "MACINTOSH"}, {10007, "MAC-CYRILLIC"},
    {10029, "MAC-CENTRALEUROPE"}, {28592, "ISO-8859-2"}, {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"}, {28595, "ISO-8859-5"}, {28596, "ISO-8859-6"}, {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"}, {28599, "ISO-8859-9"}, {28600, "ISO-8859-10"}, {28601, "ISO-8859-11"},
    {28603, "ISO-8859-13"}, {28604, "ISO-8859-14"}, {28605, "ISO-8859-15"}, {28606, "ISO-8859-16"},
    {37, "IBM037"}, {424, "IBM424"}, {500, "IBM500"}, {864, "IBM864"}, {875, "IBM875"},
};

// The pages whose tables come from Python's codecs (glibc has none, or, for Mac Icelandic, only
// another table under that name).
const uint16_t kPythonPages[] = {1006, 10004, 10006, 10079, 10081};

using cstest::UTF8;
using csref::Iconv;

// Normalisation is off so that the result shows the page's table alone; the default form would
// compose text on its way out of Unicode. The 64 is the output capacity, ample for the short
// inputs used here.
std::string Convert(const std::string& in, uint16_t from, uint16_t to, uint8_t flags, uint64_t* consumed) {
    cstest::Out r = cstest::ConvertGuarded(in, from, to, kLineEndNone, flags, 64, kNormNone);
    *consumed = r.used;
    return r.out;
}

class PageTable : public ::testing::TestWithParam<Page> {};

TEST_P(PageTable, EveryByteToUTF8MatchesIconv) {
    const Page& pg = GetParam();
    ASSERT_NE(FindToUnicodeTranslator(pg.cp), nullptr);
    // The loop starts at 0, and the string is built with an explicit length of 1, so the NUL byte
    // is tested as a character rather than as empty input.
    for (int b = 0; b < 256; ++b) {
        std::string in(1, char(b)), want;
        bool mapped = Iconv("UTF-8", pg.iconvName, in, &want);
        // Replaces iconv's answer, whether it succeeded or not. For page 856, byte 0x1A must come
        // out as 0x1A, here as a genuine mapping and not as the substitute.
        if (pg.asciiLow && b < 0x80) {
            mapped = true;
            want = in;
        }
        uint64_t consumed;
        std::string got = Convert(in, pg.cp, kCPUTF8, kCSFlagComplete, &consumed);
        if (mapped) {
            EXPECT_EQ(got, want) << pg.cp << " byte " << b;
            EXPECT_EQ(consumed, 1u);
        } else {
            EXPECT_EQ(got, "\x1A") << pg.cp << " byte " << b << " is unmappable: SUB expected";
            // The same byte again with the strict flag added: substitution gives way to stopping,
            // so nothing is written and the byte stays unconsumed.
            got = Convert(in, pg.cp, kCPUTF8, kCSFlagComplete | kCSFlagStrict, &consumed);
            EXPECT_EQ(consumed, 0u) << "strict mode stops before an unmappable byte";
            EXPECT_EQ(got, "");
        }
    }
}

// Code points to try from Unicode: everything any page maps, plus a spread of others.
const std::set<uint32_t>& Candidates() {
    // A function-local static is filled on the first call only, so the many iconv calls below are
    // not repeated for each page under test.
    static std::set<uint32_t> all = [] {
        std::set<uint32_t> s;
        for (uint32_t c = 1; c < 0x300; ++c) s.insert(c);
        for (const Page& pg : kPages)
            for (int b = 0; b < 256; ++b) {
                std::string out;
                // A size of 4 means exactly one UTF-32 code point; bytes that give a longer
                // sequence are left out. The bytes are joined low first: 0x80 on page 1252 arrives
                // as AC 20 00 00 and becomes 0x20AC.
                if (Iconv("UTF-32LE", pg.iconvName, std::string(1, char(b)), &out) && out.size() == 4)
                    s.insert(uint8_t(out[0]) | uint8_t(out[1]) << 8 | uint8_t(out[2]) << 16);
            }
        // Steps of 89 sample the rest of the range up to 0xFFFF thinly. Surrogates are skipped
        // because they have no valid UTF-8 form.
        for (uint32_t c = 0x300; c < 0x10000; c += 89)
            if (c < 0xD800 || c > 0xDFFF) s.insert(c);
        // The loop above stops below 0x10000, so this adds a character that takes four bytes in
        // UTF-8.
        s.insert(0x1F600);
        return s;
    }();
    return all;
}

TEST_P(PageTable, FromUTF8MatchesIconv) {
    const Page& pg = GetParam();
    ASSERT_NE(FindFromUnicodeTranslator(pg.cp), nullptr);
    int mappedCount = 0;
    for (uint32_t c : Candidates()) {
        std::string in = UTF8(c), want;
        // Only a one-byte answer counts as mapped. If iconv fails or gives several bytes, the
        // engine is expected to write SUB.
        bool mapped = Iconv(pg.iconvName, "UTF-8", in, &want) && want.size() == 1;
        if (pg.asciiLow && c < 0x80) {
            mapped = true;
            want = in;
        }
        uint64_t consumed;
        std::string got = Convert(in, kCPUTF8, pg.cp, kCSFlagComplete, &consumed);
        // Checked for mapped and unmapped characters alike: without the strict flag an unmappable
        // one is consumed whole, all four bytes in the case of U+1F600.
        EXPECT_EQ(consumed, in.size());
        if (mapped) {
            ++mappedCount;
            EXPECT_EQ(got, want) << pg.cp << " U+" << std::hex << c;
        } else {
            EXPECT_EQ(got, "\x1A") << pg.cp << " U+" << std::hex << c << " is unmappable: SUB expected";
        }
    }
    // Guards against a hollow pass in which iconv maps almost nothing and nearly every comparison
    // merely expects SUB.
    EXPECT_GT(mappedCount, 200);
}

// The page number forms the test name, such as cp437, and names must be unique within a suite, so
// a page may be listed only once.
INSTANTIATE_TEST_SUITE_P(Pages, PageTable, ::testing::ValuesIn(kPages),
                         [](const ::testing::TestParamInfo<Page>& i) { return "cp" + std::to_string(i.param.cp); });

#include "data/python_pages.inc"

struct PyPage {
    uint16_t cp;
    const char* codec;
    const uint32_t* decode;           // 256 code points, 0 undefined
    const uint32_t (*encode)[2];      // (code point, byte) for code points from 0x80
    // Kept beside the pointer because encode no longer carries the length of its array.
    size_t encodeCount;
};

// The page number is pasted into the array names, so 1006 yields kPy1006Decode and kPy1006Encode;
// it must therefore be a bare literal. std::size needs the array itself, not a pointer.
#define PY_PAGE_ENTRY(cp, name) {cp, name, kPy##cp##Decode, kPy##cp##Encode, std::size(kPy##cp##Encode)},
const PyPage kPyPages[] = {PY_PAGES(PY_PAGE_ENTRY)};
#undef PY_PAGE_ENTRY

class PythonPage : public ::testing::TestWithParam<PyPage> {};

// Bytes below 0x80 are ASCII on all these pages (their tables have the ASCII-based form); the
// upper half is the codec's.
TEST_P(PythonPage, EveryByteToUTF8MatchesTheCodec) {
    const PyPage& pg = GetParam();
    for (int b = 0; b < 256; ++b) {
        // The ASCII test comes first, so byte 0 is expected as itself and a 0 in the table is read
        // as undefined only from 0x80 up.
        std::string want = b < 0x80 ? std::string(1, char(b)) : pg.decode[b] ? UTF8(pg.decode[b]) : "\x1A";
        uint64_t consumed;
        std::string got = Convert(std::string(1, char(b)), pg.cp, kCPUTF8, kCSFlagComplete, &consumed);
        EXPECT_EQ(consumed, 1u);
        EXPECT_EQ(got, want) << pg.cp << " byte " << b;
    }
}

TEST_P(PythonPage, FromUTF8MatchesTheCodec) {
    const PyPage& pg = GetParam();
    std::map<uint32_t, uint8_t> enc;
    for (size_t i = 0; i < pg.encodeCount; ++i) enc[pg.encode[i][0]] = uint8_t(pg.encode[i][1]);
    // A copy, since Candidates returns a shared set. It was gathered from kPages, so this page's
    // own code points are added next.
    std::set<uint32_t> tried(Candidates());
    for (auto& [c, b] : enc) tried.insert(c);
    for (uint32_t c : tried) {
        // The count test must precede enc[c]: indexing a missing key would insert it, expect byte
        // 0 instead of SUB, and inflate the size checked at the end.
        std::string want = c < 0x80 ? UTF8(c) : enc.count(c) ? std::string(1, char(enc[c])) : "\x1A";
        uint64_t consumed;
        std::string in = UTF8(c);
        EXPECT_EQ(Convert(in, kCPUTF8, pg.cp, kCSFlagComplete, &consumed), want) << pg.cp << " U+" << std::hex << c;
        EXPECT_EQ(consumed, in.size());
    }
    EXPECT_GT(enc.size(), 100u);
}

INSTANTIATE_TEST_SUITE_P(Pages, PythonPage, ::testing::ValuesIn(kPyPages),
                         [](const ::testing::TestParamInfo<PyPage>& i) { return "cp" + std::to_string(i.param.cp); });

// The mendings of the single-byte tables, each shown by the bytes it concerns.
TEST(PageTables, AsciiBasedPagesKeepBytesBelow0x80) {
    struct Case {
        uint16_t cp;
        std::string page, utf8;
    };
    // The 0xA0 row is tested one way only. It decodes to a space, as 0x20 does, so its two strings
    // differ and the return check is skipped.
    const Case cases[] = {
        {10004, " ", " "}, {10004, "(", "("}, {10004, "%/\\", "%/\\"}, {10004, "\xA0", " "},
        {856, "\x1A", "\x1A"}, {856, "\x1C", "\x1C"}, {856, "\x7F", "\x7F"},
    };
    for (const Case& c : cases) {
        uint64_t consumed;
        EXPECT_EQ(Convert(c.page, c.cp, kCPUTF8, kCSFlagComplete, &consumed), c.utf8) << c.cp;
        // The way back: ASCII stays ASCII (the right-to-left duplicates of 10004 are not written
        // for it).
        if (c.utf8 == c.page) {
            EXPECT_EQ(Convert(c.utf8, kCPUTF8, c.cp, kCSFlagComplete, &consumed), c.page) << c.cp;
        }
    }
}

// Each pair must hold in both directions. Most bytes differ from their code points, as with 0xDC
// for U+00D0, so passing bytes through unchanged would fail.
TEST(PageTables, MacIcelandicHasTheIcelandicLetters) {
    struct Case {
        uint8_t byte;
        uint32_t cp;
    };
    // Apple's Mac Icelandic table.
    const Case cases[] = {{0xA0, 0xDD}, {0xDC, 0xD0}, {0xDD, 0xF0}, {0xDE, 0xDE}, {0xDF, 0xFE},
                          {0xE0, 0xFD}, {0xDB, 0x20AC}, {0xD0, 0x2013}, {0xD1, 0x2014}, {0xA5, 0x2022}};
    for (const Case& c : cases) {
        uint64_t consumed;
        std::string b(1, char(c.byte));
        EXPECT_EQ(Convert(b, 10079, kCPUTF8, kCSFlagComplete, &consumed), UTF8(c.cp)) << std::hex << int(c.byte);
        EXPECT_EQ(Convert(UTF8(c.cp), kCPUTF8, 10079, kCSFlagComplete, &consumed), b) << std::hex << c.cp;
    }
}

TEST(PageTables, PythonSourcedPagesRoundTrip) {
    for (uint16_t cp : kPythonPages) {
        ASSERT_NE(FindToUnicodeTranslator(cp), nullptr) << cp;
        ASSERT_NE(FindFromUnicodeTranslator(cp), nullptr) << cp;
        int roundTrips = 0;
        for (int b = 0x80; b < 256; ++b) {
            std::string in(1, char(b));
            uint64_t consumed;
            std::string u = Convert(in, cp, kCPUTF8, kCSFlagComplete, &consumed);
            // SUB marks an undefined byte, which has no character to send back.
            if (u == "\x1A") continue;
            // Some pages give two bytes the same character: the way back must give that character.
            std::string back = Convert(u, kCPUTF8, cp, kCSFlagComplete, &consumed);
            ASSERT_EQ(back.size(), 1u) << cp << " byte " << b;
            EXPECT_EQ(Convert(back, cp, kCPUTF8, kCSFlagComplete, &consumed), u) << cp << " byte " << b;
            ++roundTrips;
        }
        // Undefined bytes are skipped above, so this makes sure that most of the 128 upper bytes
        // were really compared.
        EXPECT_GT(roundTrips, 100) << cp;
    }
}

TEST(PageTables, MapCodeEdgeCases) {
    // Despite its name, to1252 leads from page 1252 to Unicode: its MapCode takes a byte and
    // returns a code point. from1252 takes a code point and returns a byte.
    tUnicodeTranslator* to1252 = FindToUnicodeTranslator(1252);
    tUnicodeTranslator* from1252 = FindFromUnicodeTranslator(1252);
    ASSERT_TRUE(to1252 && from1252);
    EXPECT_EQ(to1252->MapCode(0x80), 0x20ACu);
    // 26 is 0x1A, the same SUB that the conversions above write for an unmappable character.
    EXPECT_EQ(to1252->MapCode(0x81), 26u) << "an undefined byte has no mapping";
    EXPECT_EQ(from1252->MapCode(0x20AC), 0x80u);
    EXPECT_EQ(from1252->MapCode(0x3042), 26u);
    EXPECT_EQ(from1252->MapCode(0x41), 0x41u);
    // Page 20005 has translators both ways, yet 0xE9 has no mapping either as a byte or as a code
    // point.
    EXPECT_EQ(FindToUnicodeTranslator(20005)->MapCode(0xE9), 26u);
    EXPECT_EQ(FindFromUnicodeTranslator(20005)->MapCode(0xE9), 26u);
    // Page 1252 is known, as the lookups above show, so the null result comes from the first
    // argument.
    EXPECT_EQ(NewUnicodeTranslator(5, 1252), nullptr);
}

}  // namespace
