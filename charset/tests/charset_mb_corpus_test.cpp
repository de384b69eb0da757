// Every defined code of the EUC, GBK and ISO-2022 pages to UTF-8 and back, against glibc iconv:
// the corpus is every code that iconv reads in the page (or, for ISO-2022-JP, in the EUC-JP-MS
// table its JIS numbering comes from), one character at a time.
#include "charset/charset.h"
#include "charset/cptext.h"
#include "charset/engine.h"

#include <gtest/gtest.h>

#include "convert_helpers.h"
#include "iconv_ref.h"

#include <string>
#include <vector>

namespace {

using csref::Iconv;

enum class Form { EUC, DBCS, ISO2022JP, ISO2022KR, ISO2022CN };

struct MbPage {
    uint16_t cp;
    const char* iconvName;  // reference for the characters
    Form form;
};

const MbPage kPages[] = {
    {20001, "EUC-JP-MS", Form::EUC},   {20009, "EUC-KR", Form::EUC},         {20013, "EUC-CN", Form::EUC},
    {20014, "GBK", Form::DBCS},        {20002, "EUC-JP-MS", Form::ISO2022JP}, {20003, "ISO-2022-KR", Form::ISO2022KR},
    {20004, "ISO-2022-CN", Form::ISO2022CN},
};

// The Korean and Chinese EUC and ISO-2022 pages share the tables of the Windows pages 949 and 936,
// which differ from glibc's KS X 1001 and GB 2312 in these codes (EUC bytes): 0xA2E8, a 2002
// addition to KS X 1001 that 949 lacks; 0xA1A4 and 0xA1AA, which 936 reads as U+00B7 and U+2014
// where GB 2312 has U+30FB and U+2015. They are left out of the comparison.
bool SharedTableDiffers(const MbPage& pg, const std::string& euc) {
    const bool korean = pg.cp == 20003 || pg.cp == 20009, chinese = pg.cp == 20004 || pg.cp == 20013;
    return (korean && euc == "\xA2\xE8") || (chinese && (euc == "\xA1\xA4" || euc == "\xA1\xAA"));
}

struct Code {
    std::string page;  // the character in the page
    std::string utf8;  // the reference's reading of it
    std::string ref;   // the bytes the reference reads (EUC-JP-MS for ISO-2022-JP)
};

const std::string ESC = "\x1B";

// The page's form of a two-byte code given in EUC bytes (high bits set), or of a katakana byte.
std::string Wrap(Form form, const std::string& euc) {
    std::string seven;
    for (char c : euc) seven += char(c & 0x7F);
    switch (form) {
    case Form::ISO2022JP:
        if (euc.size() == 2 && uint8_t(euc[0]) == 0x8E) return ESC + "(I" + seven.substr(1) + ESC + "(B";
        return ESC + "$B" + seven + ESC + "(B";
    case Form::ISO2022KR: return ESC + "$)C\x0E" + seven + "\x0F";
    case Form::ISO2022CN: return ESC + "$)A\x0E" + seven + "\x0F";
    default: return euc;
    }
}

std::vector<Code> Corpus(const MbPage& pg) {
    std::vector<std::string> candidates;
    const bool dbcs = pg.form == Form::DBCS;
    for (int lead = dbcs ? 0x81 : 0xA1; lead <= 0xFE; ++lead)
        for (int trail = dbcs ? 0x40 : 0xA1; trail <= 0xFE; ++trail) candidates.push_back({char(lead), char(trail)});
    if (pg.cp == 20001 || pg.cp == 20002)
        for (int k = 0xA1; k <= 0xDF; ++k) candidates.push_back({'\x8E', char(k)});
    if (pg.cp == 20001)  // JIS X 0212
        for (int lead = 0xA1; lead <= 0xFE; ++lead)
            for (int trail = 0xA1; trail <= 0xFE; ++trail) candidates.push_back({'\x8F', char(lead), char(trail)});
    std::vector<Code> codes;
    for (const std::string& euc : candidates) {
        const bool iso = pg.form == Form::ISO2022KR || pg.form == Form::ISO2022CN;
        if (SharedTableDiffers(pg, euc)) continue;
        std::string page = Wrap(pg.form, euc), ref = iso ? page : euc, utf8;
        if (!Iconv("UTF-8", pg.iconvName, ref, &utf8) || utf8.empty()) continue;
        if (CheckUTF8(utf8.data(), uint32_t(utf8.size()), 0) != 0 || cstest::Characters(utf8).size() != 1) continue;
        codes.push_back({page, utf8, ref});
    }
    return codes;
}

std::string Conv(const std::string& in, uint16_t from, uint16_t to) {
    return cstest::ConvertGuarded(in, from, to, kLineEndNone, kCSFlagComplete, in.size() * 4 + 16, kNormNone).out;
}

class MbCorpus : public ::testing::TestWithParam<MbPage> {};

TEST_P(MbCorpus, EveryCodeToUTF8AndBackMatchesIconv) {
    const MbPage& pg = GetParam();
    std::vector<Code> codes = Corpus(pg);
    ASSERT_GT(codes.size(), pg.form == Form::ISO2022KR ? 8000u : 6000u);
    int bad = 0;
    for (const Code& c : codes) {
        std::string got = Conv(c.page, pg.cp, kCPUTF8);
        if (got != c.utf8 && ++bad < 8) {
            ADD_FAILURE() << pg.cp << " " << ::testing::PrintToString(c.page) << " read as "
                          << ::testing::PrintToString(got) << ", not " << ::testing::PrintToString(c.utf8);
        }
        // Back: the reference's writing of the character, in the page's form.
        std::string want;
        if (!Iconv(pg.iconvName, "UTF-8", c.utf8, &want)) continue;  // read-only in the reference
        if (pg.form == Form::ISO2022JP) want = Wrap(pg.form, want);
        std::string back = Conv(c.utf8, kCPUTF8, pg.cp);
        // ISO-2022-JP text goes back to JIS-Roman, which writes these bytes as ASCII does.
        if (pg.form == Form::ISO2022JP && back.size() > 3 && back.compare(back.size() - 3, 3, ESC + "(J") == 0)
            back.replace(back.size() - 3, 3, ESC + "(B");
        if (back != want && ++bad < 8) {
            ADD_FAILURE() << pg.cp << " " << ::testing::PrintToString(c.utf8) << " written as "
                          << ::testing::PrintToString(back) << ", not " << ::testing::PrintToString(want);
        }
    }
    EXPECT_EQ(bad, 0) << pg.cp << ": " << codes.size() << " codes";
}

INSTANTIATE_TEST_SUITE_P(Pages, MbCorpus, ::testing::ValuesIn(kPages),
                         [](const ::testing::TestParamInfo<MbPage>& i) { return "cp" + std::to_string(i.param.cp); });

}  // namespace
