// The wire grammar: tokens, literal announcements, sequence sets, modified UTF-7 (checked against
// Python's UTF-7 codec), the path parser, the wildcard matcher, the folder list and the id set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "imap4/imap_wire.h"

namespace {

// Runs a tokenizer over the line and tags what comes back: A: for an atom, Q: for a quoted string,
// L: with the announced size for a literal. It stops at the end of the line or after the first bad
// token, so BAD can only be the last entry. The limit max applies to one token, not to the line.
std::vector<std::string> Tokens(const std::string& line, size_t max = 100) {
    CIMAPTokenizer t(line);
    std::vector<std::string> out;
    IMAPToken tok;
    for (;;) {
        IMAPTokenKind k = t.Next(&tok, max);
        if (k == kIMAPTokNone) break;
        if (k == kIMAPTokAtom) out.push_back("A:" + tok.text);
        if (k == kIMAPTokQuoted) out.push_back("Q:" + tok.text);
        if (k == kIMAPTokLiteral) out.push_back("L:" + std::to_string(tok.literalSize));
        if (k == kIMAPTokBad) {
            out.push_back("BAD");
            break;
        }
        // The mark goes on the entry pushed just above; the bad case has already left the loop, so
        // it never gets one.
        if (tok.cut) out.back() += "(cut)";
    }
    std::string all;
    return out;
}

// The bar is left out while s is still empty. That works because the entries from Tokens carry a
// tag and are never empty strings; an empty list gives "", which the blank-line rows expect.
std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : "|") + x;
    return s;
}

// A literal announcement has to close the line, so "{4} more" is bad, and a size above 2^63 - 1 is
// refused rather than wrapped. With a limit of 4, "abcdefgh x" gives "abcd" marked as cut and then
// "x": the surplus characters are swallowed and do not come back as a token of their own.
TEST(IMAPTokenizer, Table) {
    struct {
        const char* line;
        size_t max;
        const char* want;
    } cases[] = {
        {"a1 NOOP", 100, "A:a1|A:NOOP"},
        {"  a1    LOGIN   user   pass  ", 100, "A:a1|A:LOGIN|A:user|A:pass"},
        {"a LOGIN \"us er\" \"p\\\"w\\\\d\"", 100, "A:a|A:LOGIN|Q:us er|Q:p\"w\\d"},
        {"a LOGIN \"\" \"\"", 100, "A:a|A:LOGIN|Q:|Q:"},
        {"a LOGIN \"unterminated", 100, "A:a|A:LOGIN|BAD"},
        {"a LOGIN {4}", 100, "A:a|A:LOGIN|L:4"},
        {"a LOGIN {0}", 100, "A:a|A:LOGIN|L:0"},
        {"a LOGIN {-5}", 100, "A:a|A:LOGIN|BAD"},
        {"a LOGIN {}", 100, "A:a|A:LOGIN|BAD"},
        {"a LOGIN {4x}", 100, "A:a|A:LOGIN|BAD"},
        {"a LOGIN {4} more", 100, "A:a|A:LOGIN|BAD"},
        {"a LOGIN {999999999999999999}", 100, "A:a|A:LOGIN|L:999999999999999999"},
        {"a LOGIN {9999999999999999999}", 100, "A:a|A:LOGIN|BAD"},
        {"abcdefgh x", 4, "A:abcd(cut)|A:x"},
        {"\"abcdefgh\" x", 4, "Q:abcd(cut)|A:x"},
        {"", 100, ""},
        {"   ", 100, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Join(Tokens(c.line, c.max)), c.want) << c.line;
}

// A command with literals reaches the tokenizer in pieces, since a line ends at each announcement.
// Reset gives the same tokenizer the text that follows the literal's data, here one that announces
// a second literal straight away.
TEST(IMAPTokenizer, ResetGoesOnAfterALiteral) {
    std::string first = "a LOGIN {4}";
    std::string second = " {8}";
    CIMAPTokenizer t(first);
    IMAPToken tok;
    EXPECT_EQ(t.Next(&tok, 10), kIMAPTokAtom);
    EXPECT_EQ(t.Next(&tok, 10), kIMAPTokAtom);
    EXPECT_EQ(t.Next(&tok, 10), kIMAPTokLiteral);
    EXPECT_EQ(tok.literalSize, 4u);
    t.Reset(second);
    EXPECT_EQ(t.Next(&tok, 10), kIMAPTokLiteral);
    EXPECT_EQ(tok.literalSize, 8u);
    EXPECT_TRUE(t.AtEnd());
}

TEST(IMAPQuoting, QuoteAndAstring) {
    EXPECT_FALSE(IMAPNeedsQuoting("plain name"));
    EXPECT_TRUE(IMAPNeedsQuoting("a\"b"));
    EXPECT_TRUE(IMAPNeedsQuoting("a\\b"));
    // Five characters plus one backslash each for the quote and the backslash make 7; the
    // enclosing quotes are not counted.
    EXPECT_EQ(IMAPQuotedLength("a\"b\\c"), 7u);
    // Null means that nothing has to be escaped. When there is a result, it holds the escapes but
    // not the enclosing quotes, which IMAPAstringReply adds.
    EXPECT_EQ(IMAPQuoteString("plain"), nullptr);
    auto q = IMAPQuoteString("a\"b\\c");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(*q, "a\\\"b\\\\c");
    EXPECT_EQ(IMAPAstringReply("x\"y"), "\"x\\\"y\"");
    // A quoted string cannot carry CR or LF, so the reply switches to a literal. The view is four
    // bytes long, a, CR, LF and b, hence the {4}.
    EXPECT_EQ(IMAPAstringReply(std::string_view("a\r\nb", 4)), "{4}\r\na\r\nb");
}

// Prints the ranges in stored order and takes "*" from the flags, not from the value. An
// unresolved "*" and the number 4294967295 have equal values, so without the flags the two could
// not be told apart.
std::string Ranges(const tSequenceSet& s) {
    std::string out;
    for (auto r : s.ranges) {
        auto v = [](uint32_t x, bool star) { return star ? std::string("*") : std::to_string(x); };
        out += (out.empty() ? "" : ",") + v(r.low, r.lowStar) + ":" + v(r.high, r.highStar);
    }
    return out;
}

// A result of 0 is success and 2 a syntax error. Ends come out low before high, so "9:5" is stored
// as 5:9. Spaces are accepted around numbers and separators, but "1 2" is refused because no
// separator stands between the numbers. A trailing comma yields the range 0:0, although a written
// 0 is an error.
TEST(IMAPSequenceSet, ParseTable) {
    struct {
        const char* text;
        int rc;
        const char* ranges;
    } cases[] = {
        {"5", 0, "5:5"},
        {"5:9", 0, "5:9"},
        {"9:5", 0, "5:9"},
        {"5:*", 0, "5:*"},
        {"*:5", 0, "5:*"},
        {"*", 0, "*:*"},
        {"1:3,7", 0, "1:3,7:7"},
        {"1:3, 7", 0, "1:3,7:7"},
        {" 1 : 3 ", 0, "1:3"},
        {"1,", 0, "1:1,0:0"},
        {"", 0, "0:0"},
        // The highest number is a number, not "*"; 0 is no message number or UID.
        {"4294967295", 0, "4294967295:4294967295"},
        {"4294967295:*", 0, "4294967295:*"},
        {"*:4294967295", 0, "*:4294967295"},  // equal bounds: nothing to swap until "*" is resolved
        {"0", 2, ""},
        {"0:*", 2, ""},
        {"5:0", 2, ""},
        {"1,0", 2, ""},
        {"00", 2, ""},
        {"2*", 2, ""},
        {"*2", 2, ""},
        {"1:2x", 2, ""},
        {"4294967296", 2, ""},
        {"99999999999999999999", 2, ""},
        {"-5", 2, ""},
        {"1:2:3", 2, ""},
        {":5", 2, ""},
        {"5:", 2, ""},
        {"1 2", 2, ""},
        {"**", 2, ""},
        {"1;2", 2, ""},
    };
    for (const auto& c : cases) {
        tSequenceSet s;
        int rc = ParseSequenceSet(&s, c.text);
        EXPECT_EQ(rc, c.rc) << "'" << c.text << "'";
        // After a failed parse the ranges are not compared, so the empty strings in the error rows
        // are placeholders.
        if (rc == 0) EXPECT_EQ(Ranges(s), c.ranges) << "'" << c.text << "'";
    }
}

TEST(IMAPSequenceSet, ContainsAndResolveStar) {
    tSequenceSet s;
    ASSERT_EQ(ParseSequenceSet(&s, "1:3,7"), 0);
    for (uint32_t n : {1u, 2u, 3u, 7u}) EXPECT_EQ(s.Contains(n), 1) << n;
    for (uint32_t n : {0u, 4u, 6u, 8u, kIMAPStar}) EXPECT_EQ(s.Contains(n), 0) << n;
    tSequenceSet open;
    ASSERT_EQ(ParseSequenceSet(&open, "3:*"), 0);
    // Until "*" is resolved the range has no upper end, so even a number far beyond a real mailbox
    // matches.
    EXPECT_EQ(open.Contains(4000000000u), 1);
    open.ResolveStar(10);
    EXPECT_EQ(open.Contains(10), 1);
    EXPECT_EQ(open.Contains(11), 0);
    EXPECT_EQ(open.Contains(2), 0);
    tSequenceSet star;
    ASSERT_EQ(ParseSequenceSet(&star, "*"), 0);
    star.ResolveStar(42);
    EXPECT_EQ(Ranges(star), "42:42");
    // The number 4294967295 stays itself when "*" is resolved: past the mailbox, it matches nothing.
    tSequenceSet highest;
    ASSERT_EQ(ParseSequenceSet(&highest, "4294967295"), 0);
    highest.ResolveStar(42);
    EXPECT_EQ(Ranges(highest), "4294967295:4294967295");
    EXPECT_EQ(highest.Contains(42), 0);
    tSequenceSet upward;
    ASSERT_EQ(ParseSequenceSet(&upward, "4294967295:*"), 0);
    upward.ResolveStar(42);
    // "*" becomes 42, which is below the other end, so the ends change places. The "*:3" case
    // below does the same with 2: it is held as 3 to "*", would become 3:2, and ends as 2:3.
    EXPECT_EQ(Ranges(upward), "42:4294967295");
    tSequenceSet reversed;
    ASSERT_EQ(ParseSequenceSet(&reversed, "*:3"), 0);
    reversed.ResolveStar(2);
    EXPECT_EQ(Ranges(reversed), "2:3");
    tSequenceSet empty;
    ASSERT_EQ(ParseSequenceSet(&empty, "1,"), 0);
    EXPECT_EQ(empty.Contains(0), 1);  // the empty range is {0,0}: message numbers start at 1
    EXPECT_EQ(empty.Contains(2), 0);
}

// The merged spans as "low:high,...".
std::string Spans(const tSequenceSet& s) {
    std::string out;
    // Just the numeric bounds are printed, so an unresolved "*" shows as 4294967295 here, unlike
    // in Ranges.
    for (auto m : s.merged) out += (out.empty() ? "" : ",") + std::to_string(m.low) + ":" + std::to_string(m.high);
    return out;
}

// Membership the slow, obvious way: any range of the set, as the client wrote it, holds n.
int WalkContains(const tSequenceSet& s, uint32_t n) {
    // Reads ranges and not merged, so a mistake made while joining spans cannot appear in both
    // answers and go unnoticed.
    for (const auto& r : s.ranges)
        if (r.low <= n && n <= r.high) return 1;
    return 0;
}

// Each row checks the merged spans as text and then probes numbers on both sides of their edges.
// In "1:5,3:8,10:12,13,14:13,2:4" the first two overlap and become 1:8, which already covers 2:4;
// 10:12, 13 and 13:14 join to 10:14. Number 9 is in no range, so the two spans stay apart.
TEST(IMAPSequenceSet, MembershipTable) {
    // Zero can act as the marker because no message has that number.
    constexpr uint32_t kNoStar = 0;  // leave "*" unresolved
    struct {
        const char* text;
        uint32_t highest;  // resolves "*" when not kNoStar
        const char* spans;
        std::vector<uint32_t> in;
        std::vector<uint32_t> out;
    } cases[] = {
        {"7", kNoStar, "7:7", {7}, {0, 6, 8, kIMAPStar}},
        {"9:5", kNoStar, "5:9", {5, 7, 9}, {4, 10}},
        {"1:3,7", kNoStar, "1:3,7:7", {1, 2, 3, 7}, {0, 4, 6, 8}},
        // Client order is kept in ranges; merged is sorted.
        {"20,3,11:9,1", kNoStar, "1:1,3:3,9:11,20:20", {1, 3, 9, 10, 11, 20}, {2, 4, 8, 12, 19, 21}},
        // Overlaps, nesting, touching ranges and duplicates join.
        {"1:5,3:8,10:12,13,14:13,2:4", kNoStar, "1:8,10:14", {1, 5, 6, 8, 10, 13, 14}, {0, 9, 15}},
        {"5,5,5,5:5", kNoStar, "5:5", {5}, {4, 6}},
        {"4,2,3,1", kNoStar, "1:4", {1, 2, 3, 4}, {0, 5}},
        // "*" unresolved is the largest value: an open range reaches every number.
        {"3:*", kNoStar, "3:4294967295", {3, 4000000000u, kIMAPStar}, {2}},
        {"*", kNoStar, "4294967295:4294967295", {kIMAPStar}, {1, 4294967294u}},
        {"*:3,1", kNoStar, "1:1,3:4294967295", {1, 3, kIMAPStar}, {2}},
        // Resolved: "*" is the highest number; reversed once it is below the other end.
        {"3:*", 10, "3:10", {3, 10}, {2, 11, kIMAPStar}},
        {"*", 42, "42:42", {42}, {41, 43, kIMAPStar}},
        {"*:3", 2, "2:3", {2, 3}, {1, 4}},
        {"5:*,1,*", 3, "1:1,3:5", {1, 3, 4, 5}, {2, 6}},
        {"1:*,4:6", 0xFFFFFFFEu, "1:4294967294", {1, 4294967294u}, {0, kIMAPStar}},
        // 4294967295 is a number, not "*": it stays past the mailbox.
        {"4294967295", 42, "4294967295:4294967295", {kIMAPStar}, {42}},
        {"4294967295:*", 42, "42:4294967295", {42, 100, kIMAPStar}, {41}},
        {"4294967294,4294967295,1", kNoStar, "1:1,4294967294:4294967295", {1, 4294967294u, kIMAPStar}, {2}},
        {"1:4294967295,7,4294967295", kNoStar, "1:4294967295", {1, 7, kIMAPStar}, {0}},
        // The empty range after a trailing ',' is {0,0}: no message number or UID.
        {"1,", kNoStar, "0:1", {0, 1}, {2}},
    };
    for (const auto& c : cases) {
        tSequenceSet s;
        ASSERT_EQ(ParseSequenceSet(&s, c.text), 0) << c.text;
        // Resolving changes range ends, so merged has to be rebuilt with them: "5:*,1,*" with 3 as
        // the highest number turns into 3:5, 1 and 3, which gives the spans 1:1 and 3:5.
        if (c.highest != kNoStar) s.ResolveStar(c.highest);
        EXPECT_EQ(Spans(s), c.spans) << c.text;
        for (uint32_t n : c.in) EXPECT_EQ(s.Contains(n), 1) << c.text << " holds " << n;
        for (uint32_t n : c.out) EXPECT_EQ(s.Contains(n), 0) << c.text << " lacks " << n;
    }
}

// Random sets of single numbers, ranges either way round, "*" ends, overlaps and duplicates: the
// binary search answers as the walk over every range does, before and after "*" is resolved.
TEST(IMAPSequenceSet, ContainsMatchesWalk) {
    // The fixed seed makes a failing round repeatable, and the messages print the set's text.
    std::mt19937 rng(178);
    for (int round = 0; round < 300; round++) {
        std::string text;
        int count = 1 + int(rng() % 40);
        // Up to 40 pieces are drawn from as few as one and at most 200 numbers, so small spans
        // produce many duplicates and overlaps while large ones leave gaps.
        uint32_t span = 1 + rng() % 200;
        for (int i = 0; i < count; i++) {
            // About one end in ten is "*". Numbers start at 1 because the parser refuses 0.
            auto part = [&] { return rng() % 10 == 0 ? std::string("*") : std::to_string(1 + rng() % span); };
            if (!text.empty()) text += ",";
            text += part();
            if (rng() % 2) text += ":" + part();
        }
        tSequenceSet s;
        ASSERT_EQ(ParseSequenceSet(&s, text.c_str()), 0) << text;
        // The first pass checks the set with "*" still open; the second checks it after the
        // ResolveStar call that ends the first.
        for (int pass = 0; pass < 2; pass++) {
            // The probes include 0 and two values past the largest number the text can contain.
            for (uint32_t n = 0; n <= span + 2; n++) ASSERT_EQ(s.Contains(n), WalkContains(s, n)) << text << " n=" << n;
            ASSERT_EQ(s.Contains(kIMAPStar), WalkContains(s, kIMAPStar)) << text;
            // Strictly greater than high + 1 means at least one missing number between neighbours:
            // 1:3 and 4:5 would have to be joined to 1:5.
            for (size_t i = 1; i < s.merged.size(); i++)  // sorted, apart, no two touching
                ASSERT_GT(s.merged[i].low, s.merged[i - 1].high + 1) << text;
            // The highest number may fall below, among or above the written ones, so some ranges
            // get their ends swapped.
            s.ResolveStar(1 + rng() % (span + 5));
        }
    }
}

// The set a client sends after a sync: 10,000 single UIDs, every other one, in a random order.
TEST(IMAPSequenceSet, TenThousandSingleNumbers) {
    std::vector<uint32_t> uids;
    for (uint32_t u = 1; u <= 20000; u += 2) uids.push_back(u);
    std::shuffle(uids.begin(), uids.end(), std::mt19937(5));
    std::string text;
    for (uint32_t u : uids) text += (text.empty() ? "" : ",") + std::to_string(u);
    tSequenceSet s;
    ASSERT_EQ(ParseSequenceSet(&s, text.c_str()), 0);
    ASSERT_EQ(s.ranges.size(), 10000u);
    // Odd numbers always have an even one missing between them, so no two spans join and the
    // merged list is as long as the list of ranges.
    ASSERT_EQ(s.merged.size(), 10000u);
    for (uint32_t n = 0; n <= 20000; n++) ASSERT_EQ(s.Contains(n), int(n % 2)) << n;
    EXPECT_EQ(s.Contains(20001), 0);
    // With the even ones added the set is one span.
    std::string all = text;
    for (uint32_t u = 2; u <= 20000; u += 2) all += "," + std::to_string(u);
    // Parsing into the same object replaces the former set.
    ASSERT_EQ(ParseSequenceSet(&s, all.c_str()), 0);
    EXPECT_EQ(Spans(s), "1:20000");
    // A failed parse leaves nothing to match.
    EXPECT_EQ(ParseSequenceSet(&s, "1,2,x"), 2);
    // The set held 1:20000 before this parse, and "1,2" was well formed up to the bad part. A 0
    // here shows that neither the old contents nor the half-read ranges survive.
    EXPECT_EQ(s.Contains(1), 0);
}

// A run between & and - is base64 over UTF-16, high byte first. The letter ü is 00 FC, which gives
// "APw"; the slash is 00 2F and gives "AC8", so a slash inside a name cannot pass for a delimiter.
// Neighbouring characters share one run, as "/" and the two Chinese characters do in "&AC9T8FMX-".
// A character beyond 16 bits takes a surrogate pair.
TEST(IMAPModifiedUTF7, EncodeDecodeTable) {
    struct {
        const char* internal;
        const char* imap;
    } cases[] = {
        {"INBOX", "INBOX"},
        {"A/B", "A&AC8-B"},
        {"R&D", "R&-D"},
        {"Entw\xC3\xBC" "rfe", "Entw&APw-rfe"},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "&ZeVnLIqe-"},
        {"~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97", "~peter&AC8-mail&AC9T8FMX-"},
        {"\xF0\x9F\x98\x80", "&2D3eAA-"},
        {"tab\there", "tab&AAk-here"},
        {"a\"b", "a\\\"b"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IMAPEncodeMailboxName(std::string_view(c.internal)), c.imap) << c.internal;
        // Quoting is not undone by the decoder; names without quotes come back whole.
        if (std::string(c.internal).find('"') == std::string::npos) {
            // Starts as false so that the decoder has to set it; the test for broken input starts
            // from true for the same reason.
            bool valid = false;
            EXPECT_EQ(IMAPDecodeMailboxName(std::string_view(c.imap), &valid), c.internal) << c.imap;
            EXPECT_TRUE(valid) << c.imap;
        }
    }
}

TEST(IMAPModifiedUTF7, BrokenInputIsFlaggedAndKept) {
    const char* broken[] = {
        "&",           // shift without anything
        "&Jjo",        // no closing '-'
        "&AA-",        // one byte: not whole UTF-16
        "&2D3e-",      // a lone high surrogate
        "&3gA-",       // a lone low surrogate
        "&!-",         // not the alphabet
        "a\xC3\xBC",   // raw 8-bit bytes in a client name
        "&AGE",        // run reaching the end
    };
    for (const char* b : broken) {
        bool valid = true;
        std::string out = IMAPDecodeMailboxName(std::string_view(b), &valid);
        EXPECT_FALSE(valid) << b;
    }
    bool valid = true;
    // The broken run is copied through as it stands, and the text around it is kept too.
    EXPECT_EQ(IMAPDecodeMailboxName(std::string_view("x&!-y"), &valid), "x&!-y");
}

TEST(IMAPModifiedUTF7, OutputIsCutAtWholePieces) {
    char out[8];
    // The buffer holds 7 characters and the terminator. Once a piece does not fit, output ends
    // there: "def" is dropped although it would fit behind "abc". The literal is split because d,
    // e and f are hex digits and would otherwise extend the escape before them.
    IMAPEncodeMailboxName("abc\xC3\xBC" "def", out, sizeof out);
    EXPECT_STREQ(out, "abc");  // "&APw-" does not fit behind "abc" in 7 bytes
    IMAPEncodeMailboxName("abcdefghij", out, sizeof out);
    EXPECT_STREQ(out, "abcdefg");
    char d[5];
    IMAPDecodeMailboxName("ab&APw-", d, sizeof d);
    // Two letters, the two bytes of ü and the terminator fill the 5 bytes exactly; one letter more
    // and the ü has to go.
    EXPECT_STREQ(d, "ab\xC3\xBC");
    IMAPDecodeMailboxName("abc&APw-", d, sizeof d);
    EXPECT_STREQ(d, "abc");  // never half a character
}

// This alphabet has a comma where ordinary base64 has a slash, and no padding is written. Two
// bytes are 16 bits and need 3 characters; five bytes are 40 bits and need 7, the last 2 bits
// being zero. The decoder must drop those spare bits and return 5 bytes again.
TEST(IMAPModifiedUTF7, ModBase64) {
    const uint8_t data[] = {0x00, 0xFC, 0xFF, 0xFE, 0x01};
    char out[16];
    size_t n = ModBase64Encode(data, 2, out, sizeof out);
    EXPECT_EQ(std::string(out, n), "APw");
    n = ModBase64Encode(data, 5, out, sizeof out);
    EXPECT_EQ(std::string(out, n), "APz,,gE");
    uint8_t back[8];
    EXPECT_EQ(ModBase64Decode(out, n, back, sizeof back), 5u);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 5), std::vector<uint8_t>(data, data + 5));
}

// Turns pairs of hex digits into bytes. Names travel as hex so that a tab or newline inside one
// cannot be mistaken for the separators of the script's output.
std::string Unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// 1,000 random names encoded by Python's UTF-7 codec (RFC 3501's alphabet and shift) agree with
// our encoder, and decode back to the same UTF-8 names.
TEST(IMAPModifiedUTF7, AgreesWithPythonCodecOnRandomNames) {
    std::string cmd = std::string("python3 ") + ZR_SOURCE_DIR + "/imap4/tests/utf7_names.py 1000 4711";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // A missing python3 shows up here and not at popen, which merely starts a shell; the shell
    // then exits with a nonzero status.
    ASSERT_EQ(pclose(f), 0);
    int lines = 0;
    size_t pos = 0;
    // Each line holds the name in hex, a tab and the encoded form expected for it.
    while (pos < out.size()) {
        size_t eol = out.find('\n', pos);
        std::string line = out.substr(pos, eol - pos);
        pos = eol + 1;
        size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        std::string name = Unhex(line.substr(0, tab)), imap = line.substr(tab + 1);
        EXPECT_EQ(IMAPEncodeMailboxName(std::string_view(name)), imap) << line;
        bool valid = false;
        EXPECT_EQ(IMAPDecodeMailboxName(std::string_view(imap), &valid), name) << line;
        EXPECT_TRUE(valid) << line;
        lines++;
    }
    // Without this count, empty or shortened output would pass, as the loop would simply check
    // fewer names.
    EXPECT_EQ(lines, 1000);
}

// Prints a binary path, in which a component is a length byte, its text and a zero byte, and a
// zero length ends the path. "Projects" takes 1 + 8 + 1 bytes, so the step is n + 2. The path must
// have its closing zero or the loop runs past the end.
std::string PathText(const uint8_t* p) {
    std::string out;
    while (*p) {
        uint8_t n = *p;
        out += "[" + std::string(reinterpret_cast<const char*>(p + 1), n) + "]";
        EXPECT_EQ(p[1 + n], 0);
        p += n + 2;
    }
    return out;
}

// Range gives back the client's view, while IntPath gives the internal one. There INBOX in either
// case becomes "/1:1", and a leading "~" or "Eudora" is left out, though it still counts as a
// component and marks the path as rooted. "Desktop" marks it as rooted too but stays in the path.
// Doubled slashes collapse; a leading or trailing one is remembered in a flag and shown by Range.
TEST(IMAPPathParser, ComponentsAndPaths) {
    struct {
        const char* name;
        int count;
        const char* range;
        const char* path;
        bool rooted, leading, trailing;
    } cases[] = {
        {"INBOX/Drafts", 2, "INBOX/Drafts", "[/1:1][Drafts]", false, false, false},
        {"inbox", 1, "inbox", "[/1:1]", false, false, false},
        {"~/Projects/2024", 3, "~/Projects/2024", "[Projects][2024]", true, false, false},
        {"Projects/2024", 2, "Projects/2024", "[Projects][2024]", false, false, false},
        {"Projects/", 1, "Projects/", "[Projects]", false, false, true},
        {"/", 0, "/", "", false, true, false},
        {"/Top", 1, "/Top", "[Top]", false, true, false},
        {"a//b", 2, "a/b", "[a][b]", false, false, false},
        {"Entw&APw-rfe", 1, "Entw\xC3\xBCrfe", "[Entw\xC3\xBCrfe]", false, false, false},
        {"Desktop/x", 2, "Desktop/x", "[Desktop][x]", true, false, false},
        {"Eudora/In", 2, "Eudora/In", "[In]", true, false, false},
    };
    for (const auto& c : cases) {
        CPathParser p;
        EXPECT_EQ(p.IPathParser(c.name), c.count) << c.name;
        // For "/" the count is 0, so the last index is -1; Range and IntPath both have to accept
        // such an empty span.
        EXPECT_STREQ(p.Range(0, p.Count() - 1), c.range) << c.name;
        size_t size = 0;
        EXPECT_EQ(PathText(p.IntPath(0, p.Count() - 1, &size)), c.path) << c.name;
        EXPECT_EQ(p.Rooted(), c.rooted) << c.name;
        EXPECT_EQ(p.LeadingDelimiter(), c.leading) << c.name;
        EXPECT_EQ(p.TrailingDelimiter(), c.trailing) << c.name;
    }
}

TEST(IMAPPathParser, DisplayRangeAndEdits) {
    CPathParser p;
    ASSERT_EQ(p.IPathParser("~/Projects/2024"), 3);
    EXPECT_STREQ(p.Range(1, 2), "Projects/2024");
    // A last index past the end is cut back to the final component, whereas a first index past the
    // end gives an empty string.
    EXPECT_STREQ(p.Range(1, 99), "Projects/2024");
    EXPECT_STREQ(p.Range(5, 6), "");
    EXPECT_STREQ(p.GetComponent(7), "");
    // The text is added as one component, slash included. Display encodes that slash and Range
    // does not, so just the Display form can be split again without turning A/B into two folders.
    ASSERT_EQ(p.AddComponent("A/B"), 0);
    EXPECT_STREQ(p.Display(1, 3), "Projects/2024/A&AC8-B");
    EXPECT_STREQ(p.Range(1, 3), "Projects/2024/A/B");
    // The copy owns its components: removing one from p below leaves the copy with four.
    CPathParser copy(p);
    p.RemoveComponent(3);
    EXPECT_EQ(p.Count(), 3);
    EXPECT_EQ(copy.Count(), 4);
    // Replacing the "~" takes away what made the path rooted, so Rooted must follow the current
    // components and not the text first parsed.
    EXPECT_EQ(p.ReplaceComponent(0, "Work"), 0);
    EXPECT_FALSE(p.Rooted());
    EXPECT_EQ(p.ReplaceComponent(9, "x"), -1);
    // Append, unlike AddComponent, parses its text: it splits at slashes, decodes "R&-D" to "R&D"
    // and notes the trailing slash. Three components plus two make 5.
    EXPECT_EQ(p.Append("sub/R&-D/"), 5);
    EXPECT_STREQ(p.GetComponent(4), "R&D");
    EXPECT_TRUE(p.TrailingDelimiter());
    CPathParser broken;
    // One component that cannot be decoded fails the whole name, even behind a good one.
    EXPECT_EQ(broken.IPathParser("ok/&AA-"), -1);
}

TEST(IMAPPathParser, IntPathLimit) {
    CPathParser p;
    ASSERT_EQ(p.IPathParser("aaaaaaaaaa/bbbbbbbbbb/cccccccccc"), 3);
    // size is the limit on the way in and the length used on the way out. A ten-letter component
    // takes 12 bytes, so the first fits within 20 and the second would reach 24. The result may be
    // one byte over the limit, for the closing zero.
    size_t size = 20;
    const uint8_t* path = p.IntPath(0, 2, &size);
    EXPECT_LE(size, 20u + 1);
    EXPECT_EQ(path[size - 1], 0);
    EXPECT_EQ(PathText(path).substr(0, 12), "[aaaaaaaaaa]");
}

// The first argument picks a group of prefixes and the second an entry in it; a group or entry
// outside the table gives null. FindNamespace ignores case and returns the entry with the table's
// own spelling. It compares the whole first component, so "Mulberryx" does not match "Mulberry".
TEST(IMAPNamespaces, TableAndResponse) {
    EXPECT_EQ(CountNamespaces(0), 3);
    EXPECT_EQ(CountNamespaces(1), 0);
    ASSERT_NE(GetNamespace(0, 1), nullptr);
    EXPECT_STREQ(GetNamespace(0, 1)->prefix, "Eudora");
    EXPECT_EQ(GetNamespace(0, 3), nullptr);
    EXPECT_EQ(GetNamespace(2, 0), nullptr);
    ASSERT_NE(FindNamespace("mulberry/x"), nullptr);
    EXPECT_STREQ(FindNamespace("mulberry/x")->prefix, "Mulberry");
    EXPECT_EQ(FindNamespace("Mulberryx/y"), nullptr);
    // The prefixes in the table are not announced: the client is told of one personal namespace
    // with an empty prefix, and NIL for other users' and shared ones.
    EXPECT_EQ(IMAPNamespaceResponse(), "* NAMESPACE ((\"\" \"/\")) NIL NIL");
}

// "*" runs across the delimiter and "%" stops at it; letters match without regard to case, and the
// whole name has to be used up. For "*sent" against "sent/old sent" the first "sent" leaves text
// over, so the matcher must go back and let "*" take more.
TEST(IMAPMatchMailbox, Table) {
    struct {
        const char* pattern;
        const char* name;
        int want;
    } cases[] = {
        {"*", "anything/at/all", 1},
        {"*", "", 1},
        {"%", "a", 1},
        {"%", "a/b", 0},
        {"Folder/%", "folder/sub", 1},
        {"Folder/%", "folder/sub/deeper", 0},
        {"Folder/*", "folder/sub/deeper", 1},
        {"INBOX", "inbox", 1},
        {"INBOX", "inbox2", 0},
        {"inbox2", "inbox", 0},
        {"a%b", "a", 0},
        {"*sent", "sent/old sent", 1},
        {"*sent", "sent/old", 0},
        {"%sent", "sent/old sent", 0},
        {"s*t", "sent/lost", 1},
        {"s%t", "sent/lost", 0},
        {"%/%", "a/b", 1},
        {"%/%", "a/b/c", 0},
        {"*/%", "a/b/c", 1},
        {"a*b*c", "axxbyyc", 1},
        {"a*b*c", "axxcyyb", 0},
        {"", "", 1},
        {"", "a", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(IMAPMatchMailbox(c.pattern, c.name, '/'), c.want) << c.pattern << " ~ " << c.name;
}

// A pattern of many '*' against a long name that almost matches stays fast (bounded work).
TEST(IMAPMatchMailbox, ManyStarsStayBounded) {
    std::string pattern;
    // With 480 stars and no b in the name, a matcher that retried every star against every
    // position would practically never finish.
    for (int i = 0; i < 480; i++) pattern += "*a";
    pattern += "b";
    std::string name(973, 'a');
    EXPECT_EQ(IMAPMatchMailbox(pattern.c_str(), name.c_str(), '/'), 0);
    // Now the last character fits, and the 972 letters before it are enough for the 480 that the
    // pattern asks for.
    name.back() = 'b';
    EXPECT_EQ(IMAPMatchMailbox(pattern.c_str(), name.c_str(), '/'), 1);
    // Names longer than 973 characters match nothing, not even "*".
    std::string tooLong(974, 'a');
    EXPECT_EQ(IMAPMatchMailbox("*", tooLong.c_str(), '/'), 0);
}

// The list is one string in which a carriage return ends each entry. Names are compared without
// regard to case or a trailing slash, so "Work" is not added beside "work/".
TEST(IMAPFolderList, AddAndRemove) {
    std::string text;
    AddFolderName("Work", &text);
    EXPECT_EQ(text, "Work\r");
    AddFolderName("work", &text);
    EXPECT_EQ(text, "Work\r");
    std::string withSlash = "work/\rOther\r";
    AddFolderName("Work", &withSlash);
    EXPECT_EQ(withSlash, "work/\rOther\r");
    AddFolderName("Play", &withSlash);
    EXPECT_EQ(withSlash, "work/\rOther\rPlay\r");
    std::string both = "Work\rKeep\rWork/\rWORK\r\nWorkshop\r";
    bool removed = false;
    // All three spellings of Work go, along with the line feed after one of them. Workshop stays
    // because whole entries are compared, not beginnings.
    RemoveFolderName("Work", &both, &removed);
    EXPECT_TRUE(removed);
    EXPECT_EQ(both, "Keep\rWorkshop\r");
    // removed is still true from the call before, so the function has to write false itself when
    // it finds nothing.
    RemoveFolderName("Absent", &both, &removed);
    EXPECT_FALSE(removed);
    EXPECT_EQ(both, "Keep\rWorkshop\r");
    // The last entry counts without its carriage return, line feeds are skipped, and a trailing
    // slash is kept.
    EXPECT_EQ(FolderListNames("A\rB/\r\nC"), (std::vector<std::string>{"A", "B/", "C"}));
}

TEST(IMAPListContainers, NameListAndIDSet) {
    CListNameList names;
    // True means that the name was already there, the reverse of tIDSet::Insert, where true means
    // newly added. Names here differ by case.
    EXPECT_FALSE(names.AddNameOnce("a"));
    EXPECT_TRUE(names.AddNameOnce("a"));
    EXPECT_FALSE(names.AddNameOnce("A"));
    EXPECT_EQ(names.Count(), 2u);

    tIDSet set;
    // Both ends of the 32-bit range are ordinary members, so neither value can serve as an "empty"
    // marker inside the set.
    EXPECT_TRUE(set.Insert(0));
    EXPECT_FALSE(set.Insert(0));
    EXPECT_TRUE(set.Insert(0xFFFFFFFFu));
    EXPECT_FALSE(set.Insert(0xFFFFFFFFu));
    // Ids that differ only in one four-bit group are all distinct members.
    std::set<uint32_t> want{0, 0xFFFFFFFFu};
    for (int shift = 0; shift < 32; shift += 4) {
        // Changes one hex digit per round: shift 0 gives 0x1234567D and shift 28 gives 0x42345678.
        // Any group ignored by the lookup would make two of these ids look the same.
        uint32_t id = 0x12345678u ^ (0x5u << shift);
        EXPECT_EQ(set.Insert(id), want.insert(id).second) << std::hex << id;
    }
    EXPECT_EQ(set.Count(), want.size());
    for (uint32_t id : want) EXPECT_TRUE(set.Contains(id)) << std::hex << id;
    // This id was never inserted, yet it shares seven of its eight hex digits with each id from
    // the loop.
    EXPECT_FALSE(set.Contains(0x12345678u));
    EXPECT_TRUE(set.Remove(0));
    EXPECT_FALSE(set.Remove(0));
    EXPECT_FALSE(set.Contains(0));
    EXPECT_EQ(set.Count(), want.size() - 1);
}

}  // namespace
