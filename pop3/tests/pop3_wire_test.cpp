// The POP3 wire helpers: command words, numbers, the APOP time stamp and argument, the capability
// list, message sizes as clients count them and TOP's cut of a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>

#include "pop3/pop3_wire.h"

namespace {

TEST(POP3Wire, CommandWordIsUpperCasedAndLeavesTheArguments) {
    struct Case {
        const char* line;
        const char* word;
        const char* rest;
    } cases[] = {
        {"retr 1", "RETR", " 1"},
        {"  Top 3 10\r\n", "TOP", " 3 10\r\n"},
        {"QUIT", "QUIT", ""},
        {"", "", ""},
        {"   \r\n", "", ""},
        {"uSeR name with blanks", "USER", " name with blanks"},
    };
    for (const Case& c : cases) {
        std::string_view rest;
        EXPECT_EQ(POP3CommandWord(c.line, &rest), c.word) << c.line;
        EXPECT_EQ(std::string(rest), c.rest) << c.line;
    }
    // A word longer than 255 characters is cut there.
    std::string_view rest;
    EXPECT_EQ(POP3CommandWord(std::string(300, 'a'), &rest), std::string(255, 'A'));
}

TEST(POP3Wire, NumbersClampAndRejectGarbage) {
    struct Case {
        const char* token;
        int32_t value;
    } cases[] = {
        {"1", 1},          {"0", 0},           {"-1", -1},         {"+7", 7},
        {"99999999999", INT32_MAX},            {"-99999999999", INT32_MIN},
        {"2147483647", INT32_MAX},             {"2147483648", INT32_MAX},
        {"12x", 0},        {"x", 0},           {"-", 0},           {"", 0},
        {"00012", 12},     {"999999999999999999999999999", INT32_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(POP3Number(c.token), c.value) << c.token;
}

TEST(POP3Wire, TokensSplitAtBlanks) {
    std::string_view rest = "  3\t 10  \r\n", t;
    ASSERT_TRUE(POP3NextToken(&rest, &t));
    EXPECT_EQ(t, "3");
    ASSERT_TRUE(POP3NextToken(&rest, &t));
    EXPECT_EQ(t, "10");
    EXPECT_FALSE(POP3NextToken(&rest, &t));
}

TEST(POP3Wire, TimestampHasTheGreetingForm) {
    EXPECT_EQ(POP3Timestamp(2026, 1, 2, 3, 4, 5, 42, "demo.example"), "<20260102030405.42@demo.example>");
    // Two sessions of the same second differ by their task id.
    EXPECT_NE(POP3Timestamp(2026, 1, 2, 3, 4, 5, 42, "h"), POP3Timestamp(2026, 1, 2, 3, 4, 5, 43, "h"));
    // The host is cut at 255 characters.
    std::string stamp = POP3Timestamp(2026, 12, 31, 23, 59, 59, 1, std::string(400, 'h'));
    EXPECT_EQ(stamp, "<20261231235959.1@" + std::string(255, 'h') + ">");
}

TEST(POP3Wire, APOPArgumentSplitsAtTheLastBlank) {
    struct Case {
        const char* argument;
        bool ok;
        const char* user;
        const char* digest;
    } cases[] = {
        {"demo c4c9334bac560ecc979e58001b3e22fb", true, "demo", "c4c9334bac560ecc979e58001b3e22fb"},
        {" first last c4c9334bac560ecc979e58001b3e22fb\r\n", true, "first last", "c4c9334bac560ecc979e58001b3e22fb"},
        {"nodigest", false, "", ""},
        {"", false, "", ""},
        {" digestonly", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string user, digest;
        EXPECT_EQ(POP3SplitAPOP(c.argument, &user, &digest), c.ok) << c.argument;
        if (c.ok) {
            EXPECT_EQ(user, c.user);
            EXPECT_EQ(digest, c.digest);
        }
    }
}

TEST(POP3Wire, DigestMustBeThirtyTwoHexDigits) {
    EXPECT_TRUE(POP3IsDigest("c4c9334bac560ecc979e58001b3e22fb"));
    EXPECT_TRUE(POP3IsDigest("C4C9334BAC560ECC979E58001B3E22FB"));
    EXPECT_FALSE(POP3IsDigest("c4c9334bac560ecc979e58001b3e22f"));
    EXPECT_FALSE(POP3IsDigest("c4c9334bac560ecc979e58001b3e22fbb"));
    EXPECT_FALSE(POP3IsDigest("g4c9334bac560ecc979e58001b3e22fb"));
    EXPECT_FALSE(POP3IsDigest(std::string("c4c9334bac560ecc979e58001b3e22f\0", 32)));
}

TEST(POP3Wire, CapabilitiesOfferSTLSOnlyWhenAsked) {
    std::vector<std::string> plain = {"+OK Capability list follows", "TOP", "USER", "PIPELINING", "UIDL", "."};
    EXPECT_EQ(POP3Capabilities(false), plain);
    std::vector<std::string> tls = {"+OK Capability list follows", "TOP", "USER", "PIPELINING", "UIDL", "STLS", "."};
    EXPECT_EQ(POP3Capabilities(true), tls);
    // While logins in clear are refused, USER is not offered until STLS has run.
    std::vector<std::string> noUser = {"+OK Capability list follows", "TOP", "PIPELINING", "UIDL", "STLS", "."};
    EXPECT_EQ(POP3Capabilities(true, false), noUser);
}

// A message as the encoder writes it: dot-stuffed body lines and the closing "." line.
const char kMessage[] =
    "From: a@example.org\r\n"
    "Subject: s\r\n"
    "\r\n"
    "line one\r\n"
    "..stuffed\r\n"
    "\r\n"
    "last\r\n"
    ".\r\n";

TEST(POP3Wire, OctetsCountWhatTheClientKeeps) {
    // What a client has after undoing the dot-stuffing, CRLFs included, without the "." line.
    std::string kept =
        "From: a@example.org\r\nSubject: s\r\n\r\nline one\r\n.stuffed\r\n\r\nlast\r\n";
    EXPECT_EQ(POP3MessageOctets(kMessage), kept.size());
    EXPECT_EQ(POP3MessageOctets(".\r\n"), 0u);
    // A "." line that is not the last is a stuffed empty-looking line and counts.
    EXPECT_EQ(POP3MessageOctets("..\r\nx\r\n.\r\n"), std::string(".\r\nx\r\n").size());
}

TEST(POP3Wire, TopCutsAfterTheHeaderAndNLines) {
    struct Case {
        int32_t lines;
        const char* text;
    } cases[] = {
        {0, "From: a@example.org\r\nSubject: s\r\n\r\n.\r\n"},
        {1, "From: a@example.org\r\nSubject: s\r\n\r\nline one\r\n.\r\n"},
        {2, "From: a@example.org\r\nSubject: s\r\n\r\nline one\r\n..stuffed\r\n.\r\n"},
        {4, kMessage},
        {1000, kMessage},
    };
    for (const Case& c : cases) EXPECT_EQ(POP3TopText(kMessage, c.lines), c.text) << c.lines;
}

TEST(POP3Wire, FinishTextClosesAnUnendedMessage) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a\r\n.\r\n", "a\r\n.\r\n"},
        {"a\r\n", "a\r\n.\r\n"},
        {"a", "a\r\n.\r\n"},
        {"a\r\n..\r\n", "a\r\n..\r\n.\r\n"},
    };
    for (const Case& c : cases) {
        std::string t = c.in;
        POP3FinishText(&t);
        EXPECT_EQ(t, c.out) << c.in;
    }
}

// The octets RETR would announce for a text, closed and counted whole.
uint64_t Whole(std::string text) {
    POP3FinishText(&text);
    return POP3MessageOctets(text);
}

// The counter gives what the closed whole text gives, however the text comes in pieces: the
// texts an encoder leaves (closed or not, a last line without its end, bare LF and lone CR,
// stuffed and "." lines at either end, texts shorter than what the counter keeps of their end),
// then random texts of the bytes that matter cut at random.
TEST(POP3Wire, TheOctetCounterGivesTheClosedTextsOctets) {
    const std::string texts[] = {
        "", ".", "..", ".\r\n", "\r\n", "\r\n.", "\r\n.\r\n", "\n.\r\n", "a", "a\r", "a\n", "a\r\n", "a\r\n.",
        "a\r\n.\r\n", "a\r\n..\r\n", "..\r\nx\r\n.\r\n", "a\n.\r\n", "ab\r\r\n.\r\n", kMessage,
        "From: a@example.org\r\n\r\nline\r\n.stuffed\r\n", std::string(5000, 'x') + "\r\n.", std::string(9, '.')};
    for (const std::string& t : texts) {
        for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), t.size() + 1}) {
            POP3OctetCounter counter;
            for (size_t at = 0; at < t.size(); at += piece) counter.Add(std::string_view(t).substr(at, piece));
            EXPECT_EQ(counter.Octets(), Whole(t)) << '"' << t.substr(0, 40) << "\" in pieces of " << piece;
        }
    }
    std::mt19937 random(172);
    const char bytes[] = {'.', '\r', '\n', 'a'};
    for (int round = 0; round < 20000; round++) {
        std::string t(random() % 24, ' ');
        for (char& c : t) c = bytes[random() % 4];
        POP3OctetCounter counter;
        for (size_t at = 0; at < t.size();) {
            const size_t n = std::min(t.size() - at, size_t(random() % 12));
            counter.Add(std::string_view(t).substr(at, n));
            at += n;
        }
        ASSERT_EQ(counter.Octets(), Whole(t)) << round;
    }
    // Asked midway, the counter goes on counting.
    POP3OctetCounter counter;
    counter.Add("a\r\n.");
    EXPECT_EQ(counter.Octets(), Whole("a\r\n."));
    counter.Add("\r\nb");
    EXPECT_EQ(counter.Octets(), Whole("a\r\n.\r\nb"));
}

}  // namespace
