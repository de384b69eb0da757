/*
 * Checks a list of patterns that skips expressions by comparing the literal end of a text before
 * running them. Adding a pattern compiles it and records the length and hash of its literal
 * suffix; the first match after an addition sorts the records by suffix. That filter must not
 * change an answer, so results are compared with MatchEveryPattern, which serves as the reference.
 * The tests also cover stopping a search early, moving records between lists and the dump.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zp/zp_texthash.h"
#include "app/match_list.h"
#include "cfg_test_util.h"

namespace {
// Feeds the bytes last to first, each call seeded with the hash so far. The hash of abc thus
// continues that of bc, which continues that of c, so one walk from the end of a text yields the
// hash of each suffix length in turn.
uint32_t hashBackwards(const std::string& s) {
    uint32_t h = 0;
    // The index is tested before it is decremented, so the unsigned value reaches 0 without
    // wrapping inside the body. An empty string skips the loop and hashes to 0.
    for (size_t i = s.size(); i-- > 0;) h = HashBytes(&s[i], 1, h);
    return h;
}
}  // namespace

TEST(MatchListTest, LiteralSuffixes) {
    struct Case {
        const char* pattern;
        const char* suffix;   // the literal text the pattern must end with
    } cases[] = {
        {"^.*\\.example\\.com$", ".example.com"},
        {"spam", ""},            // no final '$'
        {"^abc.*$", ""},         // a special character before '$'
        {"abc$", "abc"},
        {"^\\$5$", "$5"},        // escaped '$' taken, its backslash stepped over
        {"x\\d$", ""},           // a class escape ends the literal tail
        {"$", ""},
        {"(a|b)c$", "c"},
    };
    for (const auto& c : cases) {
        uint64_t len;
        uint32_t h;
        // Both outputs start uninitialised, so the call has to write them even when there is no
        // suffix; length and hash are then both 0.
        MatchList::LiteralSuffix(c.pattern, &len, &h);
        EXPECT_EQ(len, strlen(c.suffix)) << c.pattern;
        EXPECT_EQ(h, strlen(c.suffix) ? hashBackwards(c.suffix) : 0u) << c.pattern;
    }
}

TEST(MatchListTest, AddResults) {
    MatchList m;
    EXPECT_EQ(m.AddRegex(nullptr), kCfgErrBadKey);
    EXPECT_EQ(m.AddRegex(""), kCfgErrBadKey);
    // The list tells two compile failures apart: a leading quantifier is refused, while a
    // malformed, stacked or overlong pattern gives kCfgErrMissingArg.
    EXPECT_EQ(m.AddRegex("*spam"), kCfgErrRefused);
    EXPECT_EQ(m.AddRegex("+spam"), kCfgErrRefused);
    EXPECT_EQ(m.AddRegex("a(b"), kCfgErrMissingArg);
    EXPECT_EQ(m.AddRegex("^x?++*$"), kCfgErrMissingArg);   // stacked quantifiers
    EXPECT_EQ(m.AddRegex(std::string(1100, 'a').c_str()), kCfgErrMissingArg);
    EXPECT_EQ(m.AddWildcard(nullptr), kCfgErrBadKey);
    // A failed add leaves no record behind, so the indexes used below start at 0 with spam.
    EXPECT_EQ(m.Count(), 0);
    EXPECT_EQ(m.AddRegex("spam"), 0);
    // A single record counts as sorted; the second addition clears the flag until a match or
    // Sort() restores it.
    EXPECT_TRUE(m.IsSorted());
    EXPECT_EQ(m.AddWildcard("*.example.com"), 0);
    EXPECT_FALSE(m.IsSorted());
    EXPECT_STREQ(m.PatternAt(m.Record(1)->offset), "^.*\\.example\\.com$");
}

TEST(MatchListTest, MatchTable) {
    MatchList m;
    ASSERT_EQ(m.AddWildcard("*.example.com"), 0);
    ASSERT_EQ(m.AddRegex("spam"), 0);
    ASSERT_EQ(m.AddWildcard("mail?.test.org"), 0);
    ASSERT_EQ(m.AddRegex("^.*\\.bad\\.net$"), 0);
    ASSERT_EQ(m.AddWildcard("*@*.club"), 0);
    struct Case {
        const char* text;
        bool exact;
        bool folded;
    } cases[] = {
        {"mail.example.com", true, true},
        {"example.com", false, false},       // the wildcard needs the dot
        {"a.b.example.com", true, true},
        {"MAIL.example.com", true, true},
        // The suffix filter compares exactly: callers fold the text before a folded match.
        {"MAIL.EXAMPLE.COM", false, false},
        {"spammer.org", true, true},
        {"nospam.org", false, false},
        {"mail1.test.org", true, true},
        {"mail12.test.org", false, false},
        {"x.bad.net", true, true},
        {"bad.net", false, false},
        {"t", false, false},                 // shorter than every suffix, not "spam"
        {"joe@win.club", true, true},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m.Match(c.text, true), c.exact) << c.text;
        EXPECT_EQ(m.Match(c.text, false), c.folded) << c.text;
        // MatchEveryPattern runs without the suffix filter, so a wrong answer from Match alone
        // points to the filter or the sort order.
        EXPECT_EQ(m.MatchEveryPattern(c.text, true), c.exact) << c.text;
    }
    EXPECT_FALSE(m.Match(nullptr, false));
}

TEST(MatchListTest, SortOrderAndStability) {
    MatchList m;
    ASSERT_EQ(m.AddRegex("nosuffix"), 0);       // 0
    ASSERT_EQ(m.AddRegex("^a.*long\\.suffix$"), 0);
    ASSERT_EQ(m.AddRegex("^b.*xy$"), 0);
    ASSERT_EQ(m.AddRegex("^c.*xy$"), 0);        // same suffix as the one before
    m.Sort();
    ASSERT_EQ(m.Count(), 4);
    // Short suffixes come first and patterns without one go last, giving 2, 2, 11, 0. The 11 is
    // long.suffix, counted without the backslash.
    EXPECT_EQ(m.Record(0)->suffixLength, 2u);
    EXPECT_EQ(m.Record(1)->suffixLength, 2u);
    EXPECT_LT(m.Record(0)->offset, m.Record(1)->offset);   // added first stays first
    EXPECT_STREQ(m.PatternAt(m.Record(0)->offset), "^b.*xy$");
    EXPECT_EQ(m.Record(2)->suffixLength, 11u);
    EXPECT_EQ(m.Record(3)->suffixLength, 0u);
    // Adding after a match clears the order; the next match sorts again.
    EXPECT_TRUE(m.Match("bxy", true));
    ASSERT_EQ(m.AddRegex("^d$"), 0);
    EXPECT_FALSE(m.IsSorted());
    EXPECT_TRUE(m.Match("d", true));
    EXPECT_TRUE(m.IsSorted());
}

TEST(MatchListTest, ProgressCallbackStopsSearch) {
    MatchList m;
    for (int i = 0; i < 10; i++) ASSERT_EQ(m.AddRegex(("nomatch" + std::to_string(i)).c_str()), 0);
    ASSERT_EQ(m.AddRegex("target"), 0);
    int calls = 0;
    // The callback runs after every 3 failed tries and a nonzero return ends the search. It
    // returns 1 on its second call, before target, the eleventh pattern, is reached.
    m.SetProgressCallback([](void* d) { return ++*static_cast<int*>(d) >= 2 ? 1 : 0; }, &calls, 3);
    EXPECT_FALSE(m.Match("target", true));   // stopped after 6 failed tries
    EXPECT_EQ(calls, 2);
    m.SetProgressCallback(nullptr, nullptr, 0);
    EXPECT_TRUE(m.Match("target", true));
}

TEST(MatchListTest, TakeOverAndClear) {
    MatchList a, b;
    ASSERT_EQ(a.AddWildcard("*.one"), 0);
    ASSERT_EQ(a.AddWildcard("*.two"), 0);
    ASSERT_EQ(b.AddWildcard("*.three"), 0);
    // Taking over replaces the receiver's records instead of merging them, so *.three is gone from
    // b, and the source is left empty but usable.
    b.TakeOver(a);
    EXPECT_EQ(a.Count(), 0);
    EXPECT_FALSE(a.Match("x.one", true));
    EXPECT_TRUE(b.Match("x.two", true));
    EXPECT_FALSE(b.Match("x.three", true));
    b.Clear();
    EXPECT_FALSE(b.Match("x.two", true));
    EXPECT_TRUE(b.IsSorted());
}

TEST(MatchListTest, Dump) {
    CapturedLog().clear();
    MatchList m;
    DumpMatchList(m, CaptureLog);
    EXPECT_TRUE(LogHas(0, "No records in list"));
    ASSERT_EQ(m.AddRegex("abc$"), 0);
    CapturedLog().clear();
    DumpMatchList(m, CaptureLog);
    char line[128];
    snprintf(line, sizeof line, "Record 0, suffix len=3, hash=%08X, offset=0, data=abc$", hashBackwards("abc"));
    EXPECT_TRUE(LogHas(0, line));
}

TEST(MatchListTest, SuffixFilterAgreesWithTryingEveryPattern) {
    // Many patterns of mixed suffix lengths and shapes; every probe must get the answer that
    // running each expression in turn gives.
    MatchList m;
    std::vector<std::string> labels = {"a", "bb", "ccc", "mail", "x1", "zz9", "example", "test", "q"};
    int added = 0;
    for (size_t i = 0; i < labels.size(); i++)
        for (size_t j = 0; j < labels.size(); j++) {
            std::string w;
            // The sum of the indexes spreads five shapes over the 81 pairs. With i = 3 and j = 3
            // the sum is 6, so case 1 gives mail?.mail, which the probe mail1.mail matches.
            switch ((i + j) % 5) {
            case 0: w = "*." + labels[i] + "." + labels[j]; break;
            case 1: w = labels[i] + "?." + labels[j]; break;
            case 2: w = "*@" + labels[j]; break;
            case 3: w = labels[i] + "*." + labels[j] + "9"; break;
            default: w = "*" + labels[i] + labels[j]; break;
            }
            ASSERT_EQ(m.AddWildcard(w.c_str()), 0) << w;
            added++;
        }
    ASSERT_EQ(m.AddRegex("^[0-9]+\\.net$"), 0);
    // The matcher takes | as a plain character, so this is no alternation. The probes ab.org and
    // xcd.org check agreement between both searches, not a particular answer.
    ASSERT_EQ(m.AddRegex("(ab|cd)\\.org$"), 0);
    int hits = 0, probes = 0;
    for (const auto& a : labels)
        for (const auto& b : labels)
            for (const char* sep : {".", "@", "", "1.", "x."}) {
                // Probes stay in lower case because the suffix filter compares exactly; with
                // capitals the folded search could differ from trying each pattern.
                std::string t = a + sep + b;
                bool fast = m.Match(t.c_str(), true);
                EXPECT_EQ(fast, m.MatchEveryPattern(t.c_str(), true)) << t;
                EXPECT_EQ(m.Match(t.c_str(), false), m.MatchEveryPattern(t.c_str(), false)) << t;
                hits += fast;
                probes++;
            }
    for (const char* t : {"123.net", "12a.net", "ab.org", "xcd.org", "ef.org"}) {
        EXPECT_EQ(m.Match(t, true), m.MatchEveryPattern(t, true)) << t;
    }
    // Agreement would prove little if no probe matched or all did, so the 405 probes must contain
    // both outcomes.
    EXPECT_GT(hits, 0);
    EXPECT_LT(hits, probes);
}
