// The four normalisation forms over real text compared with ICU's uconv tool (run when it is
// installed), whole and in pieces split at every byte.
#include "charset/charset.h"
#include "charset/engine.h"

#include <gtest/gtest.h>

#include "convert_helpers.h"

#include <iconv.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Text in scripts with precomposed letters, stacked marks, compatibility characters, Hangul and
// kana with voicing marks; given partly decomposed, partly composed.
const char* const kCorpus[] = {
    // French and German, composed and decomposed.
    "Le coeur a ses raisons que la raison ne conna\xC3\xAEt point. \xC3\x80 bient\xC3\xB4t, "
    "cafe\xCC\x81 cre\xCC\x80me bru\xCC\x82le\xCC\x81" "e. Gr\xC3\xBC\xC3\x9F" "e aus M\x75\xCC\x88nchen, \xC3\x84rger.\n",
    // Vietnamese: two marks on one letter, in both orders of below and above.
    "Ti\xE1\xBA\xBFng Vi\xE1\xBB\x87t c\xC3\xB3 d\xE1\xBA\xA5u. Tie\xCC\x82\xCC\x81ng Vie\xCC\xA3\xCC\x82t, "
    "Vie\xCC\x82\xCC\xA3t Nam, ng\xC6\xB0\xE1\xBB\x9Di, ngu\xCC\x9B\xCC\x80o\xCC\x9B\xCC\x80i.\n",
    // Greek with tonos and dialytika, and the Ohm and Kelvin signs (singletons).
    "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC: \xCE\x90 \xCE\xB9\xCC\x88\xCC\x81 "
    "\xCE\xB1\xCC\x81 \xE2\x84\xA6 \xE2\x84\xAA \xCD\x80 \xCD\x81.\n",
    // Korean: syllables, conjoining jamo (LV, LVT, a lone T after a syllable).
    "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB\xE1\x84\x80\xE1\x85\xAE\xE1\x86\xA8 "
    "\xEA\xB0\x80\xE1\x86\xA8 \xE1\x84\x80\xE1\x85\xA1 \xE1\x84\x80 \xE1\x85\xA1.\n",
    // Japanese: voiced kana composed and with combining marks, half-width katakana, full-width Latin.
    "\xE3\x81\x8C\xE3\x81\x8B\xE3\x82\x99\xE3\x83\x8F\xE3\x82\x9A \xEF\xBD\xB6\xEF\xBE\x9E\xEF\xBE\x8A\xEF\xBE\x9F "
    "\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3 \xE3\x8C\x80 \xE2\x91\xA0\xE2\x91\xA1 \xEF\xAC\x81\xEF\xAC\x82.\n",
    // A letter with many marks in no particular order: longer than any table sequence.
    "a\xCC\x81\xCC\xA3\xCC\x88\xCC\xB1\xCC\x80\xCC\xA4\xCC\x83\xCC\xAD\xCC\x84\xCC\x9B\xCC\x82\xCC\xA5 "
    "o\xCC\x9B\xCC\xA3\xCC\x81\xCC\x88\xCC\xA3\xCC\x81 e\xCC\xA7\xCC\x86 x\xCD\x85\xCC\x94\xCC\x81\n",
    // Scripts without composition and characters outside the BMP.
    "\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9 \xD0\x99 \xD0\x98\xCC\x86 \xF0\x9D\x85\x97\xF0\x9D\x85\xA5 "
    "\xF0\x9F\x98\x80 \xE4\xB8\xAD\xE6\x96\x87\r\n",
};

std::string Corpus() {
    std::string s;
    for (const char* c : kCorpus) s += c;
    return s;
}

// uconv's result of the transform (any-nfc ...), or false when uconv cannot be run.
bool Uconv(const std::string& in, const char* transform, std::string* out) {
    if (access("/usr/bin/uconv", X_OK) != 0) return false;
    char path[] = "/tmp/zr_norm_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    bool ok = write(fd, in.data(), in.size()) == ssize_t(in.size());
    close(fd);
    std::string cmd = std::string("/usr/bin/uconv -f utf-8 -t utf-8 -x ") + transform + " < " + path;
    FILE* p = ok ? popen(cmd.c_str(), "r") : nullptr;
    out->clear();
    if (p) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
        ok = pclose(p) == 0;
    } else {
        ok = false;
    }
    unlink(path);
    return ok;
}

using cstest::Out;

Out Conv(const std::string& in, uint16_t from, uint16_t to, NormalizationForm norm, uint8_t flags = kCSFlagComplete) {
    return cstest::ConvertGuarded(in, from, to, kLineEndNone, flags, in.size() * 4 + 64, norm);
}

struct Form {
    NormalizationForm norm;
    const char* transform;
};

const Form kForms[] = {{kNormNFC, "any-nfc"}, {kNormNFD, "any-nfd"}, {kNormNFKC, "any-nfkc"}, {kNormNFKD, "any-nfkd"}};

class NormCorpus : public ::testing::TestWithParam<Form> {};

TEST_P(NormCorpus, WholeTextMatchesUconv) {
    const Form& f = GetParam();
    std::string want;
    if (!Uconv(Corpus(), f.transform, &want)) GTEST_SKIP() << "uconv (icu-devtools) is not installed";
    Out r = Conv(Corpus(), kCPUTF8, kCPUTF8, f.norm);
    EXPECT_EQ(r.used, Corpus().size());
    EXPECT_EQ(r.out, want);
    // Line by line, and through UTF-16 both ways.
    for (const char* line : kCorpus) {
        std::string w;
        ASSERT_TRUE(Uconv(line, f.transform, &w));
        EXPECT_EQ(Conv(line, kCPUTF8, kCPUTF8, f.norm).out, w) << line;
        std::string u16 = Conv(line, kCPUTF8, kCPUTF16BE, f.norm).out;
        EXPECT_EQ(Conv(u16, kCPUTF16BE, kCPUTF8, kNormNone).out, w) << line;
        std::string raw16 = Conv(line, kCPUTF8, kCPUTF16LE, kNormNone).out;
        EXPECT_EQ(Conv(raw16, kCPUTF16LE, kCPUTF8, f.norm).out, w) << line;
    }
}

TEST_P(NormCorpus, PiecesSplitAtEveryByteMatchUconv) {
    const Form& f = GetParam();
    std::string text = std::string(kCorpus[1]) + kCorpus[3] + kCorpus[5];
    std::string want;
    if (!Uconv(text, f.transform, &want)) GTEST_SKIP() << "uconv (icu-devtools) is not installed";
    for (size_t k = 0; k <= text.size(); ++k) {
        Out first = Conv(text.substr(0, k), kCPUTF8, kCPUTF8, f.norm, 0);
        ASSERT_LE(first.used, k);
        Out rest = Conv(text.substr(first.used), kCPUTF8, kCPUTF8, f.norm);
        ASSERT_EQ(first.out + rest.out, want) << "split at " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, NormCorpus, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<Form>& i) { return std::string(i.param.transform + 4); });

// Out of Unicode the engine composes: decomposed Latin text reaches a single-byte page whole.
TEST(NormCorpusPages, DecomposedTextIntoSingleBytePages) {
    std::string nfd, nfc;
    if (!Uconv(kCorpus[0], "any-nfd", &nfd) || !Uconv(kCorpus[0], "any-nfc", &nfc))
        GTEST_SKIP() << "uconv (icu-devtools) is not installed";
    for (const char* page : {"CP1252", "ISO-8859-15", "MACINTOSH", "IBM850", "IBM037"}) {
        iconv_t cd = iconv_open(page, "UTF-8");
        ASSERT_NE(cd, (iconv_t)-1);
        std::string want(512, '\0');
        char* ip = nfc.data();
        size_t il = nfc.size();
        char* op = want.data();
        size_t ol = want.size();
        ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), (size_t)-1) << page;
        want.resize(want.size() - ol);
        iconv_close(cd);
        uint16_t cp = std::string(page) == "CP1252" ? 1252 : std::string(page) == "ISO-8859-15" ? 28605
                    : std::string(page) == "MACINTOSH" ? 10000 : std::string(page) == "IBM850" ? 850 : 37;
        EXPECT_EQ(Conv(nfd, kCPUTF8, cp, kNormDefault).out, want) << page;
        // Into Unicode with decomposition: the page's text comes out as uconv's NFD.
        EXPECT_EQ(Conv(want, cp, kCPUTF8, kNormNFD).out, nfd) << page;
    }
}

}  // namespace
