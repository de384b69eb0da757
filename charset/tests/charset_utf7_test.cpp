// UTF-7: direct characters, base64 runs, runs cut by the end of a piece or of the room.
#include "charset/charset.h"
#include "charset/engine.h"

#include <gtest/gtest.h>

#include "convert_helpers.h"

#include <cstring>
#include <string>

namespace {

using cstest::Out;

Out Conv(const std::string& in, uint16_t from, uint16_t to, uint8_t flags = 0, uint64_t cap = 256) {
    return cstest::ConvertGuarded(in, from, to, kLineEndNone, flags, cap, kNormNone, '~');
}

std::string U16(std::u16string s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2); }

TEST(UTF7, Decode) {
    EXPECT_EQ(Conv("+-", kCPUTF7, kCPUTF8).out, "+");
    auto r = Conv("Hi Mom -+Jjo--!", kCPUTF7, kCPUTF8);
    EXPECT_EQ(r.out, "Hi Mom -\xE2\x98\xBA-!");
    EXPECT_EQ(r.used, 15u);
    // A run without its closing character is given back whole...
    r = Conv("ab+AGE", kCPUTF7, kCPUTF8);
    EXPECT_EQ(r.out, "ab");
    EXPECT_EQ(r.used, 2u);
    // ... unless the text ends there.
    r = Conv("ab+AGE", kCPUTF7, kCPUTF8, kCSFlagComplete);
    EXPECT_EQ(r.out, "aba");
    EXPECT_EQ(r.used, 6u);
    EXPECT_EQ(Conv("+AGE-", kCPUTF7, kCPUTF8).out, "a");
    EXPECT_EQ(Conv("+AGE.", kCPUTF7, kCPUTF8).out, "a.");
    // A surrogate pair in a run.
    EXPECT_EQ(Conv("+2D3eAA-", kCPUTF7, kCPUTF8).out, "\xF0\x9F\x98\x80");
    // A lone high surrogate before an ordinary unit: SUB, then the unit.
    EXPECT_EQ(Conv("+2D0AYQ-", kCPUTF7, kCPUTF8).out, "\x1A" "a");
    // Bytes from 0x80 are not UTF-7.
    EXPECT_EQ(Conv("a\xE9", kCPUTF7, kCPUTF8, kCSFlagComplete).out, "a\x1A");
}

TEST(UTF7, Encode) {
    EXPECT_EQ(Conv("+", kCPUTF8, kCPUTF7).out, "+-");
    EXPECT_EQ(Conv("\xC3\xA9x", kCPUTF8, kCPUTF7).out, "+AOk-x");
    EXPECT_EQ(Conv("\xC3\xA9.", kCPUTF8, kCPUTF7).out, "+AOk.");
    EXPECT_EQ(Conv("\xC3\xA9-", kCPUTF8, kCPUTF7).out, "+AOk--");
    EXPECT_EQ(Conv("\xC3\xA9", kCPUTF8, kCPUTF7).out, "+AOk-");
    EXPECT_EQ(Conv("Hi Mom -\xE2\x98\xBA-!", kCPUTF8, kCPUTF7).out, "Hi Mom -+Jjo--!");
    EXPECT_EQ(Conv("\xF0\x9F\x98\x80", kCPUTF8, kCPUTF7).out, "+2D3eAA-");
    EXPECT_EQ(Conv("a~\\b", kCPUTF8, kCPUTF7).out, "a+AH4AXA-b");
}

TEST(UTF7, RunThatDoesNotFitIsTakenBackWithItsSource) {
    // "+AOk" fills the room exactly: no room for the closing '-', so the run goes.
    auto r = Conv("a\xC3\xA9", kCPUTF8, kCPUTF7, kCSFlagComplete, 5);
    EXPECT_EQ(r.out, "a");
    EXPECT_EQ(r.used, 1u) << "the dropped run's characters are not reported consumed";
    r = Conv("a\xC3\xA9", kCPUTF8, kCPUTF7, kCSFlagComplete, 6);
    EXPECT_EQ(r.out, "a+AOk-");
    EXPECT_EQ(r.used, 3u);
    // Decoding into a full destination gives the open run back.
    r = Conv("+AGEAYgBj-", kCPUTF7, kCPUTF8, kCSFlagComplete, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.used, 0u);
}

TEST(UTF7, RoundTripThroughUTF16) {
    std::string text = "Gr\xC3\xBC\xC3\x9F" "e, \xE6\x97\xA5\xE6\x9C\xAC! 1+1=2 ~/path \xF0\x9F\x98\x80 end";
    auto seven = Conv(text, kCPUTF8, kCPUTF7, kCSFlagComplete);
    EXPECT_EQ(seven.used, text.size());
    for (char c : seven.out) EXPECT_LT(uint8_t(c), 0x80);
    auto back = Conv(seven.out, kCPUTF7, kCPUTF8, kCSFlagComplete);
    EXPECT_EQ(back.out, text);
    auto wide = Conv(seven.out, kCPUTF7, kCPUTF16LE, kCSFlagComplete, 512);
    EXPECT_EQ(Conv(wide.out, kCPUTF16LE, kCPUTF8, kCSFlagComplete).out, text);
    (void)U16;
}

TEST(UTF7, WriteMarkAsksForNothing) {
    // UTF-7 has no byte-order mark: with flag 4 only the terminator is written.
    char dst[8] = {9, 9, 9, 9};
    uint64_t srcLen = kCSNulTerminated;
    uint16_t s = kCPUTF8;
    EXPECT_EQ(ConvertUnicodeForms("ab", &srcLen, &s, dst, sizeof dst, kCPUTF7, kNormNone, kCSFlagWriteBOM, kLineEndNone), 1u);
    EXPECT_EQ(dst[0], 0);
}

}  // namespace

namespace {

TEST(UTF7, FallbackIntoUTF7KeepsItsCountsStraight) {
    // A page without a translator into UTF-7 in mode 5: the room ends inside a run, which is
    // then taken back with the source that opened it.
    std::string in = "ab\x01%%%%%%%%%%%%%%%%";
    std::string dst(8, '~');
    uint64_t len = 8;
    uint16_t s = 10005, d = kCPUTF7;
    uint64_t used = CharsetConvert(in.data(), in.size(), &s, dst.data(), &len, &d, kLineEndNone, 0, kNormNone);
    EXPECT_EQ(used, 2u);
    EXPECT_EQ(dst.substr(0, len), "ab");
}

}  // namespace

namespace {

// The examples of the UTF-7 standard, both ways.
TEST(UTF7, StandardExamplesRoundTrip) {
    struct Case {
        const char* seven;
        const char* text;
    };
    const Case cases[] = {
        {"A+ImIDkQ.", "A\xE2\x89\xA2\xCE\x91."},                // A, not identical to, Alpha, full stop
        {"Hi Mom -+Jjo--!", "Hi Mom -\xE2\x98\xBA-!"},         // smiling face
        {"+ZeVnLIqe-", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},  // the Japanese word for Japanese
        {"Item 3 is +AKM-1.", "Item 3 is \xC2\xA3" "1."},       // pound sign before a digit
    };
    for (const Case& c : cases) {
        auto r = Conv(c.seven, kCPUTF7, kCPUTF8, kCSFlagComplete);
        EXPECT_EQ(r.out, c.text) << c.seven;
        EXPECT_EQ(r.used, strlen(c.seven)) << c.seven;
        EXPECT_EQ(Conv(c.text, kCPUTF8, kCPUTF7, kCSFlagComplete).out, c.seven) << c.seven;
    }
}

// Malformed shifts never yield made-up characters: a run too short for a unit, leftover bits,
// a lone surrogate and 8-bit bytes give SUB or nothing, and the text around them survives.
TEST(UTF7, MalformedShiftsAreRejected) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"x+A-y", "xy"},            // six bits: no unit
        {"x+AG-y", "xy"},           // twelve bits: no unit
        {"x+2D0-y", "x\x1Ay"},      // a high surrogate alone
        {"x+3gA-y", "x\x1Ay"},      // a low surrogate alone
        {"x+\xFFy", "x\x1Ay"},      // an 8-bit byte ends the run and is no character
        {"x+AGE+AGI-y", "xa\xE3\xB8\x80y"},  // '+' inside a run is a base64 digit, not a new shift
    };
    for (const Case& c : cases) {
        auto r = Conv(c.in, kCPUTF7, kCPUTF8, kCSFlagComplete);
        EXPECT_EQ(r.out, c.want) << testing::PrintToString(std::string(c.in));
        EXPECT_EQ(r.used, strlen(c.in));
    }
}

}  // namespace
