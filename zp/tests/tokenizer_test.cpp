/*
 * Runs the tokenizer over short texts and compares the tokens, the stop positions and the bytes
 * left in the buffer. A test sets delimiters and an escape mode, gives the text and then asks for
 * tokens, mostly through a helper that gathers results up to the first null. The tokenizer keeps
 * its position between calls, and setting a text again starts over with the same settings. Null
 * does not have to mean the end: an empty token can give it too.
 */
#include "zp/zp_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Every call's result until the first null: "<null>" ends the list.
std::vector<std::string> Tokens(ZPTokenizer& t, size_t bufSize = 64, int maxCalls = 10) {
    std::vector<std::string> out;
    std::vector<char> buf(bufSize);
    // The limit stops a tokenizer that never returns null; the list then lacks its "<null>" and
    // the comparison fails.
    for (int i = 0; i < maxCalls; i++) {
        char* r = ZPTokenizerNext(&t, buf.data(), buf.size());
        if (!r) {
            out.push_back("<null>");
            break;
        }
        // Copied at once, because the next call writes into the same buffer.
        out.push_back(r);
    }
    return out;
}

using V = std::vector<std::string>;

TEST(Tokenizer, DefaultDelimitersSkipRuns) {
    ZPTokenizer t;
    ZPTokenizerInit(&t, nullptr, kZPEscapeDecode);
    ZPTokenizerSetText(&t, "  alpha  beta\tgamma  ");
    EXPECT_EQ(Tokens(t), (V{"alpha", "beta", "gamma", "<null>"}));
    // Used up: the position stays and further calls keep returning null.
    char buf[8];
    EXPECT_EQ(ZPTokenizerNext(&t, buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "");
}

TEST(Tokenizer, EmptyTokens) {
    ZPTokenizer t;
    ZPTokenizerInit(&t, ",", kZPEscapeDecode);
    // With runs not skipped, each comma ends a token, so "a,,b" holds an empty one. keepEmpty then
    // decides whether it comes back as "" or as null.
    t.skipRuns = 0;
    t.keepEmpty = 1;
    ZPTokenizerSetText(&t, "a,,b");
    EXPECT_EQ(Tokens(t), (V{"a", "", "b", "<null>"}));

    t.keepEmpty = 0;
    ZPTokenizerSetText(&t, "a,,b");
    EXPECT_EQ(Tokens(t), (V{"a", "<null>"}));
    // The empty token still moved the position: b is next.
    char buf[8];
    EXPECT_STREQ(ZPTokenizerNext(&t, buf, sizeof buf), "b");
}

TEST(Tokenizer, QuotesAndEscapes) {
    struct {
        const char* text;
        // The mode also decides where a quoted part ends. In verbatim mode a backslash and quote
        // stay together and the part runs on to the next quote; with kZPEscapeNone that same quote
        // closes it, so the text splits at a different blank.
        int32_t mode;
        V want;
    } cases[] = {
        {"say \"hello world\" now", kZPEscapeDecode, {"say", "\"hello world\"", "now", "<null>"}},
        {"\"a\\tb\"", kZPEscapeDecode, {"\"a\tb\"", "<null>"}},
        {"a\\tb", kZPEscapeDecode, {"a\\tb", "<null>"}}, // outside quotes the backslash is plain
        {"\"a\\tb\"", kZPEscapeVerbatim, {"\"a\\tb\"", "<null>"}},
        {"\"a\\\" b\" c", kZPEscapeVerbatim, {"\"a\\\" b\"", "c", "<null>"}},
        {"\"a\\\" b\" c", kZPEscapeNone, {"\"a\\\"", "b\" c", "<null>"}},
        {"\"\\101\\x41\\x\\^A\\^[\\e\\\\\\q\"",
         kZPEscapeDecode,
         {std::string("\"AA") + '\0', "<null>"}}, // "\x" gives a NUL, which ends the C string
        {"\"\\^a\\^[\\e\\\\\\q\\b\\f\\n\\r\"", kZPEscapeDecode, {"\"\x01\x1b\x1b\\q\b\f\n\r\"", "<null>"}},
        {"\"ab\\", kZPEscapeDecode, {"\"ab\\", "<null>"}}, // backslash at the very end
        {"'a b' \"c 'd\" e", kZPEscapeDecode, {"'a", "b'", "\"c 'd\"", "e", "<null>"}},
    };
    for (auto& c : cases) {
        ZPTokenizer t;
        ZPTokenizerInit(&t, nullptr, c.mode);
        ZPTokenizerSetText(&t, c.text);
        V got = Tokens(t);
        V want = c.want;
        // Tokens builds its strings from char pointers and stops at a NUL, so the expected text is
        // cut there too: a quote, AA and a NUL become a quote and AA.
        for (auto& w : want)
            w = w.c_str(); // compare as C strings
        EXPECT_EQ(got, want) << c.text;
    }
}

TEST(Tokenizer, OtherQuoteCharactersAreOrdinaryInsideTheActiveOne) {
    ZPTokenizer t;
    ZPTokenizerInit(&t, nullptr, kZPEscapeDecode);
    // Both characters now open a quoted part. With the default set the single quote is plain, as
    // the 'a b' case above shows.
    ZPTokenizerSetQuotes(&t, "'\"");
    ZPTokenizerSetText(&t, "'a \" b' \"c ' d\" e");
    EXPECT_EQ(Tokens(t), (V{"'a \" b'", "\"c ' d\"", "e", "<null>"}));
}

TEST(Tokenizer, LongTokensAreCutAndTheRestPassedOver) {
    ZPTokenizer t;
    ZPTokenizerInit(&t, nullptr, kZPEscapeDecode);
    ZPTokenizerSetText(&t, "abcdef gh");
    // Four bytes hold three characters and the terminator: "abc" is returned, "def" is dropped,
    // and the next call starts at "gh".
    EXPECT_EQ(Tokens(t, 4), (V{"abc", "gh", "<null>"}));
    ZPTokenizerSetText(&t, "ab cd");
    EXPECT_EQ(Tokens(t, 4), (V{"ab", "cd", "<null>"}));
    // The rest of a cut token is passed over with its quotes: the blank inside stays.
    ZPTokenizerSetText(&t, "ab\"c d\"e f");
    EXPECT_EQ(Tokens(t, 4), (V{"ab\"", "f", "<null>"}));
    // A verbatim escape is cut to the room left.
    ZPTokenizerInit(&t, nullptr, kZPEscapeVerbatim);
    ZPTokenizerSetText(&t, "\"a\\x41\" z");
    // Five bytes leave room for four characters: the quote, a, the backslash and x. The digits and
    // the closing quote are passed over.
    EXPECT_EQ(Tokens(t, 5), (V{"\"a\\x", "z", "<null>"}));
}

TEST(Tokenizer, RangeStopsAtTheEnd) {
    ZPTokenizer t;
    ZPTokenizerInit(&t, nullptr, kZPEscapeDecode);
    const char* text = "one two three";
    // Six characters cover "one tw", so the second token ends in the middle of a word.
    ZPTokenizerSetRange(&t, text, 6);
    EXPECT_EQ(Tokens(t), (V{"one", "tw", "<null>"}));
    // An escape at the end of the range does not read past it.
    const char* q = "\"a\\x41\"";
    // The four characters are the quote, a, the backslash and x; the digits 41 lie just outside.
    ZPTokenizerSetRange(&t, q, 4);
    char buf[8];
    // The filler proves that both zero bytes checked below were written by the call: first the
    // decoded character, then the terminator.
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(ZPTokenizerNext(&t, buf, sizeof buf), buf); // "\x" without digits gives 0
    EXPECT_EQ(std::string(buf, 4), std::string("\"a\0\0", 4));
    EXPECT_EQ(ZPTokenizerNext(&t, buf, sizeof buf), nullptr);
}

TEST(Tokenizer, LastDelimiterAndPerCallDelimiters) {
    ZPTokenizer t;
    ZPTokenizerInit(&t, nullptr, kZPEscapeDecode);
    ZPTokenizerSetText(&t, "key=value;next");
    char buf[16];
    EXPECT_STREQ(ZPTokenizerNext(&t, buf, sizeof buf, "="), "key");
    EXPECT_EQ(t.lastDelim, '=');
    EXPECT_STREQ(ZPTokenizerNext(&t, buf, sizeof buf, ";"), "value");
    EXPECT_EQ(t.lastDelim, ';');
    // Delimiters passed with a call hold for that call only, so this one uses the default set
    // again. It stops at the end of the text, which leaves lastDelim at 0.
    EXPECT_STREQ(ZPTokenizerNext(&t, buf, sizeof buf), "next");
    EXPECT_EQ(t.lastDelim, 0);
}

TEST(Tokenizer, NextFromLooksAhead) {
    ZPTokenizer t;
    ZPTokenizerInit(&t, ",", kZPEscapeDecode);
    t.skipRuns = 0;
    t.keepEmpty = 1;
    const char* text = "a,,b";
    ZPTokenizerSetText(&t, text);
    char buf[8];
    const char* next = nullptr;
    // The token is at offset 0 and its comma at 1, so the result and next both point to offset 2,
    // the start of the empty token.
    EXPECT_EQ(ZPTokenizerNextFrom(&t, text, buf, sizeof buf, nullptr, &next), text + 2);
    EXPECT_EQ(next, text + 2);
    EXPECT_STREQ(buf, "a");
    EXPECT_EQ(t.position, text); // not moved
    // An empty token gives null whatever keepEmpty says.
    EXPECT_EQ(ZPTokenizerNextFrom(&t, text + 2, buf, sizeof buf, nullptr, &next), nullptr);
    // Although the result is null, next has moved past the second comma, so a caller can tell an
    // empty token from the end and go on.
    EXPECT_EQ(next, text + 3);
    EXPECT_EQ(ZPTokenizerNextFrom(&t, text + 4, buf, sizeof buf, nullptr, nullptr), nullptr);
}

TEST(Tokenizer, SetsAreBounded) {
    ZPTokenizer t;
    std::string many(100, ',');
    ZPTokenizerInit(&t, many.c_str(), kZPEscapeDecode);
    // Of 100 delimiters 65 are kept, and of 12 quote characters 8; the surplus is dropped and the
    // stored set still ends in a NUL.
    EXPECT_EQ(t.delimCount, 65);
    ZPTokenizerSetQuotes(&t, "abcdefghijkl");
    EXPECT_EQ(t.quoteCount, 8);
    EXPECT_STREQ(t.quotes, "abcdefgh");
    ZPTokenizerSetDelims(&t, nullptr);
    EXPECT_STREQ(t.delims, " \f\n\r\t\v");
    char buf[4];
    ZPTokenizerSetText(&t, nullptr);
    EXPECT_EQ(ZPTokenizerNext(&t, buf, sizeof buf), nullptr);
    ZPTokenizerSetText(&t, "x");
    EXPECT_EQ(ZPTokenizerNext(&t, nullptr, 4), nullptr);
}

} // namespace
