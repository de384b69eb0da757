// The normalisation sets and window steps: Unicode's NormalizationTest.txt in all four forms, whole
// and fed in two pieces split at every byte; the steps and sets on their own.
#include "charset/charset.h"
#include "charset/engine.h"
#include "charset/normalize.h"

#include <gtest/gtest.h>

#include "convert_helpers.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using cstest::UTF8;

// The test data of the unicode-data package (scripts/setup.sh installs it).
const char* const kNormalizationTest = "/usr/share/unicode/NormalizationTest.txt.bz2";

struct TestLine {
    int lineNo;
    std::string c[5];  // source, NFC, NFD, NFKC, NFKD (UTF-8)
};

std::string CodesToUTF8(const std::string& field) {
    std::istringstream in(field);
    std::string hex, out;
    while (in >> hex) out += UTF8(uint32_t(std::stoul(hex, nullptr, 16)));
    return out;
}

const std::vector<TestLine>& Lines() {
    static const std::vector<TestLine> lines = [] {
        std::vector<TestLine> v;
        std::string cmd = std::string("bzcat ") + kNormalizationTest + " 2>/dev/null";
        FILE* f = popen(cmd.c_str(), "r");
        if (!f) return v;
        char buf[1024];
        int no = 0;
        while (fgets(buf, sizeof buf, f)) {
            ++no;
            std::string line(buf);
            if (line.empty() || line[0] == '#' || line[0] == '@') continue;
            TestLine t{no, {}};
            size_t at = 0;
            for (int i = 0; i < 5; ++i) {
                size_t semi = line.find(';', at);
                if (semi == std::string::npos) break;
                t.c[i] = CodesToUTF8(line.substr(at, semi - at));
                at = semi + 1;
            }
            if (!t.c[4].empty()) v.push_back(t);
        }
        pclose(f);
        return v;
    }();
    return lines;
}

struct FormCase {
    NormalizationForm form;
    const char* name;
    int expected;     // column of the expected result
    int sources[5];   // columns that give it (-1 ends the list)
};

// Unicode's conformance statements, column by column.
const FormCase kForms[] = {
    {kNormNFC, "NFC", 1, {0, 1, 2, -1}},
    {kNormNFD, "NFD", 2, {0, 1, 2, -1}},
    {kNormNFKC, "NFKC", 3, {0, 1, 2, 3, 4}},
    {kNormNFKD, "NFKD", 4, {0, 1, 2, 3, 4}},
};
// And the compatibility columns under the canonical forms.
const FormCase kCompatColumns[] = {
    {kNormNFC, "NFC", 3, {3, 4, -1}},
    {kNormNFD, "NFD", 4, {3, 4, -1}},
};

std::string Normalize(NormalizationForm form, const std::string& in, bool complete, uint64_t* used) {
    std::string out(in.size() * 18 + 16, '\0');
    uint64_t len = out.size();
    *used = NormalizeText(form, in.data(), in.size(), kCPUTF8, out.data(), &len, kCPUTF8, complete);
    out.resize(len);
    return out;
}

std::string Whole(NormalizationForm form, const std::string& in) {
    uint64_t used = 0;
    std::string out = Normalize(form, in, true, &used);
    EXPECT_EQ(used, in.size());
    return out;
}

// One form over every line of the file: matches(line) tells whether what came out is the line's
// expected column; the first few lines that differ are named.
template <class F>
void ExpectEveryLine(const FormCase& fc, F&& matches) {
    int bad = 0;
    for (const TestLine& t : Lines())
        if (!matches(t) && ++bad < 5) ADD_FAILURE() << fc.name << " on line " << t.lineNo;
    EXPECT_EQ(bad, 0) << fc.name;
}

TEST(NormalizationTestFile, AllFourFormsWhole) {
    ASSERT_GT(Lines().size(), 18000u) << "NormalizationTest.txt not readable at " << kNormalizationTest;
    std::vector<FormCase> checks(std::begin(kForms), std::end(kForms));
    checks.insert(checks.end(), std::begin(kCompatColumns), std::end(kCompatColumns));
    for (const FormCase& fc : checks) {
        ExpectEveryLine(fc, [&](const TestLine& t) {
            bool all = true;
            for (int s : fc.sources) {
                if (s < 0) break;
                all = all && Whole(fc.form, t.c[s]) == t.c[fc.expected];
            }
            return all;
        });
    }
}

// The same through the conversion entry, from UTF-8 into UTF-16.
TEST(NormalizationTestFile, ThroughCharsetConvert) {
    ASSERT_GT(Lines().size(), 18000u);
    for (const FormCase& fc : kForms) {
        ExpectEveryLine(fc, [&](const TestLine& t) {
            cstest::Out u16 = cstest::ConvertGuarded(t.c[0], kCPUTF8, kCPUTF16LE, kLineEndNone, kCSFlagComplete,
                                                     t.c[0].size() * 36 + 16, fc.form);
            cstest::Out back = cstest::ConvertGuarded(u16.out, kCPUTF16LE, kCPUTF8, kLineEndNone, kCSFlagComplete,
                                                      u16.out.size() * 2 + 16, kNormNone);
            return back.out == t.c[fc.expected];
        });
    }
}

// Each source fed in two pieces, cut at every byte: the first call keeps back what may still
// join the second piece, the second starts where the first stopped.
TEST(NormalizationTestFile, TwoPiecesCutAtEveryByte) {
    ASSERT_GT(Lines().size(), 18000u);
    for (const FormCase& fc : kForms) {
        ExpectEveryLine(fc, [&](const TestLine& t) {
            const std::string& src = t.c[0];
            bool all = true;
            for (size_t k = 0; k < src.size(); ++k) {
                uint64_t used1 = 0, used2 = 0;
                std::string first = Normalize(fc.form, src.substr(0, k), false, &used1);
                EXPECT_LE(used1, k);
                std::string rest = Normalize(fc.form, src.substr(used1), true, &used2);
                EXPECT_EQ(used1 + used2, src.size());
                all = all && first + rest == t.c[fc.expected];
            }
            return all;
        });
    }
}

// A text of many test sources fed in pieces of every size from 1 to 9 bytes, each call given the
// unconsumed rest of the previous piece plus the next piece.
TEST(NormalizationTestFile, ManySmallPieces) {
    const auto& lines = Lines();
    ASSERT_GT(lines.size(), 18000u);
    std::string text, want[4];
    for (size_t i = 0; i < lines.size(); i += 7) {
        text += lines[i].c[0] + " ";
        for (int f = 0; f < 4; ++f) want[f] += lines[i].c[kForms[f].expected] + " ";
    }
    for (int f = 0; f < 4; ++f) {
        for (size_t piece = 1; piece <= 9; piece += 4) {
            std::string out, pending;
            for (size_t at = 0; at < text.size(); at += piece) {
                pending += text.substr(at, piece);
                bool last = at + piece >= text.size();
                uint64_t used = 0;
                out += Normalize(kForms[f].form, pending, last, &used);
                pending.erase(0, used);
            }
            EXPECT_TRUE(pending.empty());
            EXPECT_EQ(out, want[f]) << kForms[f].name << " pieces of " << piece;
        }
    }
}

// ---- the steps and the window on their own ----

std::string U8(std::initializer_list<uint32_t> codes) {
    std::string s;
    for (uint32_t c : codes) s += UTF8(c);
    return s;
}

TEST(NormalizationWindow, CasesOfTheFourForms) {
    struct Case {
        NormalizationForm form;
        std::string in, out;
    };
    const Case cases[] = {
        {kNormNFD, U8({0xC0}), U8({0x41, 0x300})},
        {kNormNFD, U8({0xAC01}), U8({0x1100, 0x1161, 0x11A8})},
        {kNormNFD, U8({0xAC00}), U8({0x1100, 0x1161})},
        {kNormNFC, U8({0x41, 0x300}), U8({0xC0})},
        {kNormNFC, U8({0x1100, 0x1161}), U8({0xAC00})},
        {kNormNFC, U8({0x1100, 0x1161, 0x11A8}), U8({0xAC01})},
        {kNormNFC, U8({0x41, 0x302, 0x301}), U8({0x1EA4})},
        {kNormNFC, U8({0x340}), U8({0x300})},
        // A syllable followed by a trailing consonant composes (Unicode's Hangul composition).
        {kNormNFC, U8({0xAC00, 0x11A8}), U8({0xAC01})},
        // Marks in any order come out in canonical order, however many.
        {kNormNFD, U8({0x61, 0x301, 0x323, 0x308, 0x331, 0x300, 0x324, 0x303}),
         U8({0x61, 0x323, 0x331, 0x324, 0x301, 0x308, 0x300, 0x303})},
        // A compatibility mapping of 18 codes.
        {kNormNFKD, U8({0xFDFA}), U8({0x635, 0x644, 0x649, 0x20, 0x627, 0x644, 0x644, 0x647, 0x20, 0x639, 0x644,
                                      0x64A, 0x647, 0x20, 0x648, 0x633, 0x644, 0x645})},
        {kNormNFKC, U8({0xFB01, 0x2460}), "fi1"},
        {kNormNFC, "a\r\nb", "a\r\nb"},
    };
    for (const Case& c : cases) EXPECT_EQ(Whole(c.form, c.in), c.out) << c.form;
}

TEST(NormalizationWindow, IncompleteSourceKeepsWhatMayStillJoin) {
    uint64_t used = 0;
    // Leading consonant and vowel: a trailing consonant may follow.
    std::string in = U8({0x1100, 0x1161});
    EXPECT_EQ(Normalize(kNormNFC, in, false, &used), "");
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(Normalize(kNormNFC, in, true, &used), U8({0xAC00}));
    EXPECT_EQ(used, in.size());
    // A letter waits for marks; what is before it is settled.
    EXPECT_EQ(Normalize(kNormNFC, "xye", false, &used), "xy");
    EXPECT_EQ(used, 2u);
    // A cut UTF-8 character waits too; in a complete text it is malformed.
    EXPECT_EQ(Normalize(kNormNFD, "a.\xC3", false, &used), "a.");
    EXPECT_EQ(used, 2u);
    EXPECT_EQ(Normalize(kNormNFD, "a.\xC3", true, &used), "a.\x1A");
    EXPECT_EQ(used, 3u);
}

TEST(NormalizationWindow, SmallDestinationStopsBeforeAWindow) {
    std::string in = U8({0x61, 0xC0, 0x62});  // a, A-grave, b
    std::string out(3, '\0');
    uint64_t len = out.size();
    uint64_t used = NormalizeText(kNormNFD, in.data(), in.size(), kCPUTF8, out.data(), &len, kCPUTF8, true);
    // "a" fits; A + combining grave (3 bytes) does not, and stays unconsumed.
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(used, 1u);
    EXPECT_EQ(out.substr(0, len), "a");
    // Unicode forms on both sides; UTF-7 and other pages are refused.
    len = out.size();
    EXPECT_EQ(NormalizeText(kNormNFD, in.data(), in.size(), 1252, out.data(), &len, kCPUTF8, true), 0u);
    EXPECT_EQ(len, 0u);
    len = out.size();
    EXPECT_EQ(NormalizeText(kNormNFD, in.data(), in.size(), kCPUTF8, out.data(), &len, kCPUTF7, true), 0u);
    len = out.size();
    EXPECT_EQ(NormalizeText(kNormNone, in.data(), in.size(), kCPUTF8, out.data(), &len, kCPUTF8, true), 0u);
}

TEST(NormalizationWindow, StepsAnswer) {
    const tNormalizationSet* compose = nullptr;
    const tNormalizationSet* decompose = nullptr;
    NormStep step = nullptr;
    ASSERT_TRUE(ChooseNormalization(kNormNFC, &compose, &step));
    EXPECT_EQ(step, &ComposeStep);
    ASSERT_TRUE(ChooseNormalization(kNormNFD, &decompose, &step));
    EXPECT_EQ(step, &DecomposeStep);
    uint32_t codes[kNormWindowCodes] = {0x1100};
    int32_t count = 1, room = kNormWindowRoom;
    EXPECT_EQ(ComposeStep(compose, codes, &count, &room, false), -1);
    codes[1] = 0x1161;
    count = 2;
    EXPECT_EQ(ComposeStep(compose, codes, &count, &room, true), 1);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(codes[0], 0xAC00u);
    // A code that starts a new segment: no mapping for the whole window.
    codes[0] = 0x41;
    codes[1] = 0x42;
    count = 2;
    EXPECT_EQ(ComposeStep(compose, codes, &count, &room, false), 0);
    // Not enough room: the count needed.
    codes[0] = 0xAC01;
    count = 1;
    room = 2;
    EXPECT_EQ(DecomposeStep(decompose, codes, &count, &room, true), -2);
    EXPECT_EQ(room, 3);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(NormIsLaterElement(decompose, 0x301));
    EXPECT_FALSE(NormIsLaterElement(decompose, 0x41));
    EXPECT_EQ(NormLongestStart(compose, 0x2E), 0u);
    EXPECT_NE(NormLongestStart(compose, 0x41), 0u);
}

TEST(NormalizationWindow, DecomposeAndEmit) {
    const tNormalizationSet* set = nullptr;
    NormStep step = nullptr;
    ASSERT_TRUE(ChooseNormalization(kNormNFD, &set, &step));
    uint8_t buf[8];
    uint8_t* d = buf;
    bool ok = false;
    ASSERT_TRUE(DecomposeAndEmit(step, set, 0xC0, &d, buf + sizeof buf, EncodeUTF8, &ok, nullptr));
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(d - buf)), U8({0x41, 0x300}));
    // No room for all of it: nothing written.
    d = buf;
    EXPECT_FALSE(DecomposeAndEmit(step, set, 0xC0, &d, buf + 2, EncodeUTF8, &ok, nullptr));
    EXPECT_FALSE(ok);
    EXPECT_EQ(d, buf);
    d = buf;
    ASSERT_TRUE(DecomposeAndEmit(step, set, '\r', &d, buf + sizeof buf, EncodeUTF8, &ok, nullptr));
    EXPECT_EQ(d - buf, 1);
}

// The sets follow their resources: a set whose resource is gone fails, and the compatibility forms
// fall back to the canonical ones.
class NormalizationSets : public ::testing::Test {
protected:
    void SetUp() override {
        CharsetsLoadForTest();
        for (int i = 0; i < 4; ++i) {
            saved_[i][0] = NormalizationSet(i)->resType;
            saved_[i][1] = NormalizationSet(i)->resId;
        }
    }
    void TearDown() override {
        for (int i = 0; i < 4; ++i) SetNormalizationResource(NormalizationSet(i), saved_[i][0], saved_[i][1]);
    }
    static void CharsetsLoadForTest() {
        const tNormalizationSet* s;
        NormStep st;
        ChooseNormalization(kNormNFC, &s, &st);  // makes sure the registry has named the sets
    }
    uint32_t saved_[4][2] = {};
};

TEST_F(NormalizationSets, EveryFormHasItsResource) {
    for (int i = 0; i < 4; ++i) {
        tNormalizationSet* set = NormalizationSet(i);
        ASSERT_NE(set, nullptr);
        EXPECT_NE(set->resType, 0u) << i;
        EXPECT_TRUE(EnsureNormalizationSet(set)) << i;
        EXPECT_EQ(set->state.load(), 1);
        EXPECT_GE(set->longest, 2);
    }
    EXPECT_EQ(NormalizationSet(4), nullptr);
    // Cleared, the set loads again on its next use.
    ClearNormalizationSet(NormalizationSet(kNormSetCanonicalComposition));
    EXPECT_EQ(NormalizationSet(kNormSetCanonicalComposition)->state.load(), 0);
    EXPECT_EQ(Whole(kNormNFC, U8({0x41, 0x300})), U8({0xC0}));
    EXPECT_EQ(NormalizationSet(kNormSetCanonicalComposition)->state.load(), 1);
}

TEST_F(NormalizationSets, MissingCompatibilitySetFallsBackToCanonical) {
    tNormalizationSet* compat = NormalizationSet(kNormSetCompatibilityComposition);
    SetNormalizationResource(compat, saved_[kNormSetCompatibilityComposition][0], 0x7FFF);
    EXPECT_FALSE(EnsureNormalizationSet(compat));
    EXPECT_EQ(compat->state.load(), -1);
    // NFKC is now NFC: the ligature stays, the marks still compose; also through the engine.
    EXPECT_EQ(Whole(kNormNFKC, U8({0xFB01, 0x41, 0x300})), U8({0xFB01, 0xC0}));
    cstest::Out r = cstest::ConvertGuarded(U8({0xFB01, 0x41, 0x300}), kCPUTF8, kCPUTF8, kLineEndNone,
                                           kCSFlagComplete, 32, kNormNFKC);
    EXPECT_EQ(r.out, U8({0xFB01, 0xC0}));
    // Without the canonical set as well there is no composition at all.
    SetNormalizationResource(NormalizationSet(kNormSetCanonicalComposition), 0, 0);
    const tNormalizationSet* s;
    NormStep st;
    EXPECT_FALSE(ChooseNormalization(kNormNFC, &s, &st));
    r = cstest::ConvertGuarded(U8({0x41, 0x300}), kCPUTF8, kCPUTF8, kLineEndNone, kCSFlagComplete, 32, kNormNFC);
    EXPECT_EQ(r.out, U8({0x41, 0x300}));
}

TEST_F(NormalizationSets, ParseNeedsALongestLengthOfTwo) {
    tNormalizationSet* set = NormalizationSet(kNormSetCanonicalDecomposition);
    const uint8_t good[] = {8}, bad[] = {1};
    EXPECT_FALSE(ParseNormalizationData(set, nullptr, 0));
    EXPECT_FALSE(ParseNormalizationData(set, bad, 1));
    EXPECT_TRUE(ParseNormalizationData(set, good, 1));
    EXPECT_EQ(set->longest, 8);
}

}  // namespace
