/*
 * Pins down a small regular-expression engine in the order its parts are used. A wildcard is
 * turned into an expression, the expression is compiled into a buffer the caller owns, and the
 * matchers try that buffer at one given position of a text. Compiling has to succeed first,
 * because the matchers read the buffer and not the pattern.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "zp/zp_regex.h"

TEST(RegexTest, SpecialChars) {
    std::string special = ".*+?[]^$()";
    for (int c = 0; c < 256; c++)
        EXPECT_EQ(IsRegexSpecialChar(c), c != 0 && special.find(char(c)) != std::string::npos) << c;
}

TEST(RegexTest, WildcardToRegex) {
    struct Case {
        const char* in;
        bool anchored;
        const char* out;
    } cases[] = {
        {"*.example.com", true, "^.*\\.example\\.com$"},
        {"a?b", false, "a.b"},
        {"^$[]+", false, "\\^\\$\\[\\]\\+"},
        {"", true, "^$"},
        {"(x)", false, "(x)"},
    };
    for (const auto& c : cases) {
        // The result is heap memory that the caller frees. Round brackets pass through unescaped,
        // so (x) stays a group, while square brackets and + gain a backslash.
        char* r = WildcardToRegex(c.in, c.anchored);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r, c.out) << c.in;
        free(r);
    }
    EXPECT_EQ(WildcardToRegex(nullptr, true), nullptr);
}

TEST(RegexTest, CompileResults) {
    char buf[64];
    struct Case {
        const char* pattern;
        size_t size;
        int rc;
    } cases[] = {
        {"abc", sizeof buf, 0}, {"", sizeof buf, 1},    {"*abc", sizeof buf, 1}, {"+a", sizeof buf, 1},
        {"?a", sizeof buf, 1},  {"a(b", sizeof buf, 3}, {"a[bc", sizeof buf, 3}, {"abc\\", sizeof buf, 3},
        {"abcd", 4, 3},         {"abcd", 5, 0},
        // Stacked quantifiers are refused (the C library's compiler would take exponential time).
        {"a?+", sizeof buf, 3}, {"^.rus?++++++++++++++++++*\\.x$", sizeof buf, 3}, {"a\\**", sizeof buf, 0},
        {"[*+]*", sizeof buf, 0},
    };
    // 0 is success, 1 an empty pattern or one that starts with a quantifier, 3 a malformed pattern
    // or a buffer that is too small. The size includes the terminator: abcd needs 5 bytes, so 4
    // gives 3.
    for (const auto& c : cases) EXPECT_EQ(RegCompNoCase(c.pattern, buf, c.size), c.rc) << c.pattern;
    EXPECT_EQ(RegCompNoCase("abc", nullptr, 10), 2);
    ASSERT_EQ(RegCompNoCase("a.c$", buf, sizeof buf), 0);
    EXPECT_EQ(strlen(buf), 4u);
}

TEST(RegexTest, MatchAnchoredAtText) {
    char re[128];
    struct Case {
        const char* pattern;
        const char* text;
        bool exact;
        bool folded;
    } cases[] = {
        {"spam", "spammer", true, true},
        {"spam", "myspam", false, false},   // anchored at the first character
        {"^.*\\.example\\.com$", "mail.example.com", true, true},
        {"^.*\\.example\\.com$", "example.com", false, false},
        {"^.*\\.example\\.com$", "MAIL.EXAMPLE.COM", false, true},
        {"a|b", "a|b", true, true},          // '|' is a plain character here
        {"a{2}", "a{2}", true, true},
        {"x\\.y", "xzy", false, false},
        {"[a-c]+d$", "abcd", true, true},
        {"(ab)+$", "ababab", true, true},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(RegCompNoCase(c.pattern, re, sizeof re), 0) << c.pattern;
        EXPECT_EQ(RegMatchHere(c.text, re, c.text, nullptr) != nullptr, c.exact) << c.pattern << " ~ " << c.text;
        EXPECT_EQ(RegMatchHereNoCase(c.text, re, c.text, nullptr) != nullptr, c.folded)
            << c.pattern << " ~ " << c.text;
    }
}

TEST(RegexTest, CaretOnlyAtStartOfText) {
    char re[32];
    ASSERT_EQ(RegCompNoCase("^b", re, sizeof re), 0);
    const char* text = "ab";
    // The first argument is where to match and the third is where the text begins; ^ holds when
    // the two are equal. The same b therefore fails here and matches on the next line.
    EXPECT_EQ(RegMatchHere(text + 1, re, text, nullptr), nullptr);
    EXPECT_NE(RegMatchHere(text + 1, re, text + 1, nullptr), nullptr);
}

TEST(RegexTest, Groups) {
    char re[32];
    ASSERT_EQ(RegCompNoCase("(a+)(b*)c", re, sizeof re), 0);
    const char* text = "aabbcx";
    RegGroups g;
    const char* end = RegMatchHere(text, re, text, &g);
    ASSERT_NE(end, nullptr);
    // The result points just past the match: aabbc is 5 characters and the x is left over. Groups
    // count from 1, and one that the pattern lacks has a null start.
    EXPECT_EQ(end, text + 5);
    EXPECT_EQ(std::string(g.start[1], g.end[1]), "aa");
    EXPECT_EQ(std::string(g.start[2], g.end[2]), "bb");
    EXPECT_EQ(g.start[3], nullptr);
}
