// Unicode normalisation forms applied by the conversion engine.
#include "charset/charset.h"
#include "charset/engine.h"

#include <gtest/gtest.h>

#include "convert_helpers.h"

#include <string>

namespace {

using cstest::Out;

Out Conv(const std::string& in, uint16_t from, uint16_t to, NormalizationForm norm, uint8_t flags = kCSFlagComplete,
         uint64_t cap = 256) {
    return cstest::ConvertGuarded(in, from, to, kLineEndNone, flags, cap, norm);
}

const std::string kDecomposed = "e\xCC\x81";  // e + combining acute
const std::string kComposed = "\xC3\xA9";     // e-acute

TEST(Normalization, OutOfUnicodeComposesByDefault) {
    auto r = Conv("caf" + kDecomposed, kCPUTF8, 1252, kNormDefault);
    EXPECT_EQ(r.out, "caf\xE9");
    EXPECT_EQ(r.used, 6u);
    // Form 0 leaves the mark alone: it has no place in 1252.
    EXPECT_EQ(Conv("caf" + kDecomposed, kCPUTF8, 1252, kNormNone).out, "cafe\x1A");
}

TEST(Normalization, IntoUnicodeOnlyDecompositions) {
    EXPECT_EQ(Conv("\xE9", 1252, kCPUTF8, kNormNFD).out, kDecomposed);
    EXPECT_EQ(Conv("\xE9", 1252, kCPUTF8, kNormNFC).out, kComposed);
    EXPECT_EQ(Conv("\xE9", 1252, kCPUTF8, kNormDefault).out, kComposed);
}

TEST(Normalization, BetweenUnicodeFormsAllFour) {
    EXPECT_EQ(Conv(kDecomposed, kCPUTF8, kCPUTF8, kNormNFC).out, kComposed);
    EXPECT_EQ(Conv(kComposed, kCPUTF8, kCPUTF8, kNormNFD).out, kDecomposed);
    EXPECT_EQ(Conv("\xEF\xAC\x81", kCPUTF8, kCPUTF8, kNormNFKC).out, "fi");  // the fi ligature
    EXPECT_EQ(Conv("\xEF\xAC\x81", kCPUTF8, kCPUTF8, kNormNFC).out, "\xEF\xAC\x81");
    EXPECT_EQ(Conv("\xE2\x91\xA0" + kComposed, kCPUTF8, kCPUTF8, kNormNFKD).out, "1" + kDecomposed);
    // Hangul syllables compose and decompose by the algorithm.
    EXPECT_EQ(Conv("\xE1\x84\x80\xE1\x85\xA1", kCPUTF8, kCPUTF8, kNormNFC).out, "\xEA\xB0\x80");
    EXPECT_EQ(Conv(kDecomposed, kCPUTF8, kCPUTF16LE, kNormNFC).out, std::string("\xE9\0", 2));
    // Canonical reordering of marks.
    EXPECT_EQ(Conv("a\xCC\x81\xCC\xA3", kCPUTF8, kCPUTF8, kNormNFD).out, "a\xCC\xA3\xCC\x81");
}

// A decomposition much longer than its source (U+FDFA becomes 18 codes) is written whole, and the
// text after it follows.
TEST(Normalization, LongCompatibilityDecomposition) {
    const std::string want = "\xD8\xB5\xD9\x84\xD9\x89 \xD8\xA7\xD9\x84\xD9\x84\xD9\x87 \xD8\xB9\xD9\x84\xD9\x8A"
                             "\xD9\x87 \xD9\x88\xD8\xB3\xD9\x84\xD9\x85";
    for (NormalizationForm form : {kNormNFKD, kNormNFKC}) {
        auto r = Conv("x\xEF\xB7\xBAy", kCPUTF8, kCPUTF8, form);
        EXPECT_EQ(r.out, "x" + want + "y") << form;
        EXPECT_EQ(r.used, 5u);
    }
}

TEST(Normalization, PiecesKeepTheLastSegmentForTheNext) {
    // Without the complete flag the e waits: a mark in the next piece may belong to it.
    auto r = Conv("xe", kCPUTF8, kCPUTF8, kNormNFC, 0);
    EXPECT_EQ(r.out, "x");
    EXPECT_EQ(r.used, 1u);
    r = Conv("e\xCC\x81y", kCPUTF8, 1252, kNormNFC, 0);
    EXPECT_EQ(r.out, "\xE9");
    EXPECT_EQ(r.used, 3u);
    // A segment that does not fit stays whole.
    r = Conv("ab" + kDecomposed, kCPUTF8, kCPUTF16LE, kNormNFC, kCSFlagComplete, 5);
    EXPECT_EQ(r.out, std::string("a\0b\0", 4));
    EXPECT_EQ(r.used, 2u);
}

TEST(Normalization, LineEndsStillApply) {
    std::string dst(32, '\0');
    uint64_t len = dst.size();
    uint16_t s = kCPUTF8, d = 1252;
    std::string in = kDecomposed + "\r\n" + kDecomposed + "\n";
    CharsetConvert(in.data(), in.size(), &s, dst.data(), &len, &d, kLineEndLF, kCSFlagComplete, kNormNFC);
    dst.resize(len);
    EXPECT_EQ(dst, "\xE9\n\xE9\n");
}

}  // namespace
