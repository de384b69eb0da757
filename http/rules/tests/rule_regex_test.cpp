// The rule engine's patterns against Python's re (through http/tests/data/regex_oracle.py, which
// translates the engine's dialect), and the engine's own rules where the dialects part: compile
// results, the class and escape forms, case folding, the step budget and the group slots.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "http/rules/rule_regex.h"
#include "url_oracle.h"
#include "zp/zp_mem.h"

using namespace RuleRegex;

namespace {

struct Row {
    const char* flags;  // "i": case folding
    std::string pattern, text;
};

std::vector<std::string> AskPython(const std::vector<Row>& rows) {
    std::vector<std::string> requests;
    for (const Row& r : rows)
        requests.push_back(std::string(r.flags) + " " + urloracle::Hex(r.pattern) + " " + urloracle::Hex(r.text));
    return urloracle::AskScript("regex_oracle.py", requests);
}

// Patterns where the engine's dialect and Python's agree on what matches, where and with which
// groups.
const std::vector<Row>& Table() {
    static const std::vector<Row> rows = {
        {"-", "abc", "xxabcxx"},
        {"-", "abc", "ab"},
        {"-", "a.c", "abc"},
        {"-", "a.c", "a\nc"},
        {"-", "a*", "bbb"},
        {"-", "ba*", "xbaaay"},
        {"-", "ba+", "xbaaay"},
        {"-", "ba+", "xby"},
        {"-", "colou?r", "color"},
        {"-", "colou?r", "colour"},
        {"-", "colou?r", "colouur"},
        {"-", "a?ba", "ac"},
        {"-", "a?aab", "xaab"},
        {"-", "x?xy", "xxy"},
        {"-", "^abc", "abcabc"},
        {"-", "^abc", "xabc"},
        {"-", "abc$", "abcabc"},
        {"-", "abc$", "abcx"},
        {"-", "b$", "ab"},
        {"-", "a$", "a\nb"},
        {"-", "^a.*z$", "abcz"},
        {"-", "^a.*z$", "abczq"},
        {"-", ".*x", "abxcdxef"},
        {"-", "a.*b.*c", "a1b2c3c"},
        {"-", "[abc]+", "xxcabz"},
        {"-", "[^abc]+", "abxyzc"},
        {"-", "[a-z]+", "ABCdefGH"},
        {"-", "[-a]+", "b-a-c"},
        {"-", "[a-]+", "b-a-c"},
        {"-", "[^-]+", "--ab-"},
        {"-", "[0-9]+\\.[0-9]*", "v12.5x"},
        {"-", "\\(a*\\)b", "aaab"},
        {"-", "x\\(y*\\)z", "wxyyyz"},
        {"-", "\\(a*\\)\\(a*\\)ab", "aaaab"},
        {"-", "\\(a*\\)\\(a*\\)\\(a*\\)c", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaac"},
        {"-", "/old/\\(.*\\)", "/old/path/to/x"},
        {"-", "^/\\([^/]*\\)/\\(.*\\)$", "/site/a/b.html"},
        {"-", "\\(ab\\)c", "abab"},
        {"-", "(x)", "a(x)b"},
        {"-", "f(o)*", "f(o)(o)"},
        {"-", "a\\.b", "axb a.b"},
        {"-", "a\\*", "aa*"},
        {"-", "\\x41\\x42", "zzABzz"},
        {"-", "a\\sb", "a b"},
        {"-", "a\\tb", "a\tb"},
        {"-", "\\[x\\]", "[x]"},
        {"-", "Hello", "hello"},
        {"i", "HELLO", "say hello"},
        {"i", "[a-z]+", "123ABC456"},
        {"i", "[^a-z]+", "abcD1234e"},
        {"i", "x-Allow-TRACE", "X-ALLOW-trace: yes"},
        {"i", "mozilla.*gecko", "Mozilla/5.0 (X11) Gecko/20100101"},
        {"-", "a*a*a*a*b", "aaaaaaaaaaaaaaab"},
        {"-", "\\(a\\|b\\)", "a|b"},
        {"-", "[.]", "a.b"},
        {"-", "q+", ""},
        {"-", "", "abc"},
    };
    return rows;
}

TEST(RuleRegex, TableAgreesWithPython) {
    std::vector<Row> rows;
    for (const Row& r : Table())
        if (!r.pattern.empty()) rows.push_back(r);
    std::vector<std::string> answers = AskPython(rows);
    for (size_t i = 0; i < rows.size(); i++) {
        const Row& r = rows[i];
        SCOPED_TRACE("row " + std::to_string(i) + ": pattern '" + r.pattern + "' text '" + r.text + "' flags " + r.flags);
        bool noCase = strchr(r.flags, 'i') != nullptr;
        uint8_t code[1024];
        ASSERT_EQ(noCase ? RegCompNoCase(r.pattern.c_str(), code, sizeof code) : RegComp(r.pattern.c_str(), code, sizeof code),
                  kRegOK);
        const char* text = r.text.c_str();
        const char* start = nullptr;
        const char* last = noCase ? RegSearchNoCase(text, code, &start) : RegSearch(text, code, &start);
        std::istringstream in(answers[i]);
        std::string word;
        in >> word;
        if (word == "none" || r.text.empty()) {
            // An empty text never matches the engine's search.
            EXPECT_EQ(last, nullptr) << "python: " << answers[i];
            continue;
        }
        ASSERT_EQ(word, "match") << answers[i];
        long s = -1, e = -1;
        in >> s >> e;
        ASSERT_NE(last, nullptr) << "python: " << answers[i];
        EXPECT_EQ(start - text, s) << "python: " << answers[i];
        const char* wantLast = e > s ? text + e - 1 : (s > 0 ? text + s - 1 : text);
        EXPECT_EQ(last, wantLast) << "python: " << answers[i];

        // The groups of the anchored match at the same place; slots past the 20 stay untouched.
        int64_t groups[kRegGroupSlots + 4];
        for (int64_t& g : groups) g = -1;
        for (int k = kRegGroupSlots; k < kRegGroupSlots + 4; k++) groups[k] = 0x5EED;
        const char* at = noCase ? RegMatchAtNoCase(text + s, r.text.size() - s, code, text, groups)
                                : RegMatchAt(text + s, r.text.size() - s, code, text, groups);
        EXPECT_EQ(at, last);
        for (int g = 0; in >> s >> e; g++) {
            EXPECT_EQ(groups[2 * g], s) << "group " << g + 1 << " start; python: " << answers[i];
            EXPECT_EQ(groups[2 * g + 1], e) << "group " << g + 1 << " end; python: " << answers[i];
        }
        for (int k = kRegGroupSlots; k < kRegGroupSlots + 4; k++) EXPECT_EQ(groups[k], 0x5EED) << "slot " << k;
    }
}

struct CompileRow {
    const char* pattern;
    size_t size;
    RegStatus want;
};

TEST(RuleRegex, CompileResults) {
    const CompileRow rows[] = {
        {"", 64, kRegBadPattern},
        {"*a", 64, kRegBadPattern},
        {"+a", 64, kRegBadPattern},
        {"?a", 64, kRegBadPattern},
        {"\na", 64, kRegBadPattern},
        {"a**", 64, kRegTooLong},
        {"a+?", 64, kRegTooLong},
        {"^*", 64, kRegTooLong},
        {"a$*", 64, kRegOK},  // '$' before '*' is a literal
        {"[ab]", 33, kRegTooLong},
        {"[ab]", 34, kRegOK},
        {"abc", 3, kRegTooLong},
        {"abc", 4, kRegOK},
        {"a\\x0", 64, kRegBadPattern},
        {"a\\x00b", 64, kRegOK},  // three hexadecimal digits: 0x00B
        {"a\\0", 64, kRegBadPattern},
    };
    for (const CompileRow& r : rows) {
        uint8_t code[64];
        EXPECT_EQ(RegComp(r.pattern, code, r.size), r.want) << "pattern '" << r.pattern << "' size " << r.size;
    }
    uint8_t code[8];
    EXPECT_EQ(RegComp("abc", nullptr, 8), kRegNoBuffer);
    EXPECT_EQ(RegComp(nullptr, code, 8), kRegBadPattern);
}

// The size of a compiled code is the least buffer it compiles into: a class's bitset may hold zero
// bytes, which a plain string length would stop at.
TEST(RuleRegex, CodeSizeIsTheLeastBufferThatCompiles) {
    for (const char* p : {"abc", "[ab]", "[^a]x*", "^\\(a\\)b$", "\\xE9.+", "a$*", "[\\x01-\\x7F]?z"}) {
        uint8_t code[256];
        ASSERT_EQ(RegComp(p, code, sizeof code), kRegOK) << p;
        const size_t n = RegCodeSize(code);
        uint8_t exact[256];
        EXPECT_EQ(RegComp(p, exact, n), kRegOK) << p;
        EXPECT_EQ(RegComp(p, exact, n - 1), kRegTooLong) << p;
    }
    EXPECT_EQ(RegCodeSize(nullptr), 0u);
}

// Matches that only the engine's own dialect defines.
struct DialectRow {
    const char* pattern;
    const char* text;
    bool noCase;
    long start;  // -1: no match
    long last;   // offset of the result
};

TEST(RuleRegex, DialectRows) {
    const DialectRow rows[] = {
        {"$", "ab", false, -1, 0},
        {"$", "a\nb", false, 1, 0},  // empty at the newline: the result is the character before
        {"a.", "a", false, -1, 0},
        {"[^a]", "a", false, -1, 0},
        {"\\^Ax", "\x01x", false, 0, 1},  // \^A is control-A
        {"\\101", "zA", false, 1, 1},     // octal
        {"\\e", "\x1b", false, 0, 0},
        {"\\b", "\x08", false, 0, 0},
        {"\\S", "a b", false, 1, 1},  // escapes take either case
        {"{", "[", true, -1, 0},      // only letters fold
        {"a\\(b\\)*c", "abc", false, 0, 2},    // '*' after a group mark repeats the mark, not the 'b'
        {"a\\(b\\)*c", "abbc", false, -1, 0},
        {"a\\(b\\)+c", "abc", false, -1, 0},   // '+' on a mark can never match
        {"a\\(b\\)*", "abc", false, 0, 1},
        {"[z-a]+", "ABCdefGH", false, 3, 5},     // a range may be written backwards
        {"[^a-z]", "abcD1", true, 4, 4},         // folded, a negated class refuses both cases
        {"caf\xc3\xa9", "un caf\xc3\xa9", false, 3, 7},  // bytes above 0x7F as literals
        {"[a-z]+", "\xe9t\xe9", false, 1, 1},            // a class never takes a byte above 0x7F
        {"[^/]+", "/\xc3\xa9/", false, 1, 2},            // a negated class takes them
    };
    for (const DialectRow& r : rows) {
        SCOPED_TRACE(std::string("pattern '") + r.pattern + "' text '" + r.text + "'");
        uint8_t code[256];
        ASSERT_EQ(RegComp(r.pattern, code, sizeof code), kRegOK);
        const char* start = nullptr;
        const char* last = r.noCase ? RegSearchNoCase(r.text, code, &start) : RegSearch(r.text, code, &start);
        if (r.start < 0) {
            EXPECT_EQ(last, nullptr);
            continue;
        }
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(start - r.text, r.start);
        EXPECT_EQ(last - r.text, r.last);
    }
}

TEST(RuleRegex, CaseFoldingOnlyWhenAsked) {
    uint8_t code[256];
    ASSERT_EQ(RegCompNoCase("HELLO", code, sizeof code), kRegOK);
    EXPECT_EQ(RegSearch("hello", code, nullptr), nullptr);
    EXPECT_NE(RegSearchNoCase("hello", code, nullptr), nullptr);
    ASSERT_EQ(RegComp("[a-z]+", code, sizeof code), kRegOK);
    EXPECT_EQ(RegSearch("ABC", code, nullptr), nullptr);
    EXPECT_NE(RegSearchNoCase("ABC", code, nullptr), nullptr);
}

TEST(RuleRegex, CountedAndEmptyTexts) {
    uint8_t code[64];
    ASSERT_EQ(RegComp("cd", code, sizeof code), kRegOK);
    EXPECT_EQ(RegSearchN("abcdef", 3, code, nullptr), nullptr);
    EXPECT_NE(RegSearchN("abcdef", 4, code, nullptr), nullptr);
    // An empty text never matches through RegSearch; a counted one whose first byte is NUL matches
    // only the anchors.
    for (const char* p : {"$", "^", "^$"}) {
        ASSERT_EQ(RegComp(p, code, sizeof code), kRegOK);
        EXPECT_EQ(RegSearch("", code, nullptr), nullptr) << p;
        const char* start = nullptr;
        const char* text = "\0x";
        EXPECT_EQ(RegSearchN(text, 2, code, &start), text) << p;
        EXPECT_EQ(start, text) << p;
    }
    ASSERT_EQ(RegComp("a*", code, sizeof code), kRegOK);
    EXPECT_EQ(RegSearchN("\0x", 2, code, nullptr), nullptr);
    EXPECT_EQ(RegSearchN(nullptr, 2, code, nullptr), nullptr);
    EXPECT_EQ(RegSearchN("abc", 0, code, nullptr), nullptr);
}

TEST(RuleRegex, GroupsOfTheDocumentedExample) {
    uint8_t code[64];
    ASSERT_EQ(RegComp("x\\(y*\\)z", code, sizeof code), kRegOK);
    const char* text = "wxyyyz";
    const char* start = nullptr;
    const char* last = RegSearch(text, code, &start);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(*last, 'z');
    EXPECT_EQ(start, text + 1);
    int64_t groups[kRegGroupSlots];
    for (int64_t& g : groups) g = -1;
    ASSERT_NE(RegMatchHere(text + 1, code, text, groups), nullptr);
    EXPECT_EQ(groups[0], 2);
    EXPECT_EQ(groups[1], 5);
    // Eleven groups: the eleventh "\(" is a literal parenthesis and no slot past the 20 is written.
    std::string p, t;
    for (int i = 0; i < 11; i++) {
        p += "\\(a\\)";
        t += "a";
    }
    ASSERT_EQ(RegComp(p.c_str(), code, sizeof code), kRegOK);
    EXPECT_EQ(RegSearch(t.c_str(), code, nullptr), nullptr);  // wants "(a)" at the end
    t.back() = '(';
    t += "a)";
    int64_t wide[kRegGroupSlots + 2] = {};
    wide[kRegGroupSlots] = wide[kRegGroupSlots + 1] = 77;
    ASSERT_NE(RegMatchHere(t.c_str(), code, t.c_str(), wide), nullptr);
    EXPECT_EQ(wide[18], 9);
    EXPECT_EQ(wide[19], 10);
    EXPECT_EQ(wide[kRegGroupSlots], 77);
    EXPECT_EQ(wide[kRegGroupSlots + 1], 77);
}

TEST(RuleRegex, RunawayBacktrackingEndsAsNoMatch) {
    // Ten stars over 50 "a"s and no "b": some 10^10 ways to split the run; the budget ends it.
    std::string p;
    for (int i = 0; i < 10; i++) p += "a*";
    p += "b";
    std::string t(50, 'a');
    uint8_t code[256];
    ASSERT_EQ(RegComp(p.c_str(), code, sizeof code), kRegOK);
    EXPECT_EQ(RegSearch(t.c_str(), code, nullptr), nullptr);
    int64_t groups[kRegGroupSlots];
    EXPECT_EQ(RegMatchHere(t.c_str(), code, t.c_str(), groups), nullptr);
    // The same pattern still finds a real match within the budget.
    t += "b";
    EXPECT_NE(RegSearch(t.c_str(), code, nullptr), nullptr);
    // "(a*)*b" of this dialect against 50 "a"s: no match, quickly.
    ASSERT_EQ(RegComp("\\(a*\\)*b", code, sizeof code), kRegOK);
    EXPECT_EQ(RegSearch(std::string(50, 'a').c_str(), code, nullptr), nullptr);
}

TEST(RuleRegex, LongPatternsAndTexts) {
    // A 4 KB pattern does not fit the alias buffer (1024) but compiles in a larger one.
    std::string p(4096, 'a');
    std::vector<uint8_t> small(1025), big(4097);
    EXPECT_EQ(RegComp(p.c_str(), small.data(), small.size()), kRegTooLong);
    ASSERT_EQ(RegComp(p.c_str(), big.data(), big.size()), kRegOK);
    std::string t = "x" + p + "y";
    const char* start = nullptr;
    ASSERT_NE(RegSearch(t.c_str(), big.data(), &start), nullptr);
    EXPECT_EQ(start, t.c_str() + 1);
    // 2000 repetitions in a row: deep, still answered.
    std::string reps;
    for (int i = 0; i < 2000; i++) reps += "a?";
    std::vector<uint8_t> code(reps.size() + 1);
    ASSERT_EQ(RegComp(reps.c_str(), code.data(), code.size()), kRegOK);
    EXPECT_NE(RegSearch("aaaa", code.data(), nullptr), nullptr);
}

TEST(RuleRegex, WildcardsAndMetaCharacters) {
    struct {
        const char* wildcard;
        bool anchored;
        const char* want;
    } rows[] = {
        {"*.txt", true, "^.*\\.txt$"},
        {"a?b[1]", false, "a.b\\[1\\]"},
        {"a+b$^", false, "a\\+b\\$\\136"},
        {"^x", true, "^\\136x$"},
        {"(x)\\y", false, "(x)\\y"},
        {"", true, "^$"},
    };
    for (const auto& r : rows) {
        char* got = WildcardToRegex(r.wildcard, r.anchored);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, r.want) << r.wildcard;
        ZPDisposePtr(got);
    }
    // A wildcard turned into a pattern matches what the wildcard means.
    char* rx = WildcardToRegex("*.t?t", true);
    uint8_t code[128];
    ASSERT_EQ(RegComp(rx, code, sizeof code), kRegOK);
    ZPDisposePtr(rx);
    EXPECT_NE(RegSearch("notes.txt", code, nullptr), nullptr);
    EXPECT_NE(RegSearch("a.tgt", code, nullptr), nullptr);
    EXPECT_EQ(RegSearch("notesxtxt", code, nullptr), nullptr);
    EXPECT_EQ(RegSearch("notes.txt.bak", code, nullptr), nullptr);
    for (char c : std::string(".*+?[]^$()")) EXPECT_TRUE(IsRegexMeta(c)) << c;
    EXPECT_TRUE(IsRegexMeta('\0'));
    for (char c : std::string("aZ09-\\{}|/")) EXPECT_FALSE(IsRegexMeta(c)) << c;
}

// Wildcards through WildcardToRegex and the engine against fnmatch (flags: 'w' wildcard, 'i' case
// folding, 'u' not anchored: a match anywhere in the text).
TEST(RuleRegex, WildcardsAgreeWithPython) {
    const std::vector<Row> rows = {
        {"w", "*.txt", "notes.txt"},
        {"w", "*.txt", "notes.txt.bak"},
        {"w", "*.txt", "notesXtxt"},
        {"w", "*.t?t", "a.tgt"},
        {"w", "*.t?t", "a.tt"},
        {"w", "a?b[1]", "axb[1]"},
        {"w", "a?b[1]", "axb1"},
        {"w", "*", "anything at all"},
        {"w", "?", "ab"},
        {"w", "?*?", "a"},
        {"w", "?*?", "ab"},
        {"w", "a**b", "ab"},
        {"w", "a*b*c", "aXXbYYc"},
        {"w", "a*b*c", "aXXbYY"},
        {"w", "*+*", "1+2"},
        {"w", "*+*", "12"},
        {"w", "^*$", "^x$"},
        {"w", "^*$", "x"},
        {"w", "a^b", "a^b"},
        {"w", "^^1", "^^1"},
        {"wu", "^A", "x^Ay"},
        {"w", "(x)", "(x)"},
        {"w", "*.*", "noext"},
        {"w", "*.jp?g", "x.jpeg"},
        {"w", "pre*", "prefix"},
        {"w", "pre*", "xprefix"},
        {"w", "Mozilla/*Gecko*", "Mozilla/5.0 (X11) Gecko/20100101"},
        {"w", "*.TXT", "notes.txt"},
        {"wi", "*.TXT", "Notes.txt"},
        {"wi", "MOZ*gecko", "mozilla GECKO"},
        {"wu", "b?d", "abcde"},
        {"wu", "b?d", "abde"},
        {"wu", "x.y", "1x.y2"},
        {"wu", "x.y", "1xzy2"},
        {"wiu", "GECKO", "Mozilla Gecko/2010"},
    };
    std::vector<std::string> answers = AskPython(rows);
    for (size_t i = 0; i < rows.size(); i++) {
        const Row& r = rows[i];
        SCOPED_TRACE("row " + std::to_string(i) + ": wildcard '" + r.pattern + "' text '" + r.text + "' flags " +
                     r.flags + "; python: " + answers[i]);
        const bool noCase = strchr(r.flags, 'i') != nullptr, anchored = strchr(r.flags, 'u') == nullptr;
        char* rx = WildcardToRegex(r.pattern.c_str(), anchored);
        ASSERT_NE(rx, nullptr);
        uint8_t code[512];
        RegStatus st = noCase ? RegCompNoCase(rx, code, sizeof code) : RegComp(rx, code, sizeof code);
        ZPDisposePtr(rx);
        ASSERT_EQ(st, kRegOK);
        const char* text = r.text.c_str();
        bool found = (noCase ? RegSearchNoCase(text, code, nullptr) : RegSearch(text, code, nullptr)) != nullptr;
        ASSERT_TRUE(answers[i] == "match" || answers[i] == "none");
        EXPECT_EQ(found, answers[i] == "match");
    }
}

}  // namespace
