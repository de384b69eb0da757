// The envelope address check and the line framing of SMTP message data: where the data ends
// (and where it must not), line ends in lenient and strict mode, lines far longer than any
// buffer, and bytes that belong to the commands after the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smtp/smtp_srv_data.h"

namespace {

struct AddressCase {
    const char* address;
    int32_t expected;
};

TEST(AddressSyntaxCheck, AcceptsAndRefusesByTheRules) {
    const AddressCase cases[] = {
        {"user@example.org", 250},
        {"user", 250},                                 // no domain: a local name
        {"first.last+tag@sub.example-site.org", 250},
        {"\"john doe\"@example.org", 250},            // quotes group a blank
        {"\"a@b\"@example.org", 250},                 // an '@' inside quotes is not the separator
        {"\"a\\\"b\"@example.org", 250},              // an escaped quote inside quotes
        {"user@[192.0.2.1]", 250},
        {"user@#3221225985", 250},
        {"@relay.example:user@example.org", 250},     // a source route
        {"@a.example,@b.example:user@example.org", 250},
        {"\"a@b\"", 501},                             // the only '@' stood inside quotes
        {"user@", 501},
        {"user@exa mple.org", 501},
        {"user@example.org>", 501},
        {"us\ter@example.org", 501},                  // a control character
        {"user\x01@example.org", 501},
        {"@relay.example", 501},                      // a route without its end
        {"@a.example,b.example:user@x", 501},         // a route element without its '@'
        {"@a.example;user@x", 501},
        {"", 501},
    };
    for (const AddressCase& c : cases) EXPECT_EQ(AddressSyntaxCheck(c.address), c.expected) << c.address;
    EXPECT_EQ(AddressSyntaxCheck("", true), 250);
    EXPECT_EQ(AddressSyntaxCheck(nullptr), 501);
}

struct Collected {
    std::vector<std::string> lines;
    // The mode change the session makes at the first empty line.
    bool strictAfterHeaders = true;
    CSMTPDataLines* framer = nullptr;
    static void Take(void* self, const char* text, size_t length) {
        auto* c = static_cast<Collected*>(self);
        c->lines.emplace_back(text, length);
        if (length == 0 && c->strictAfterHeaders && c->framer) c->framer->SetStrict(true);
    }
};

// Feeds the text in one piece or byte by byte; returns the bytes used.
size_t FeedAll(CSMTPDataLines& f, const std::string& text, bool bytewise) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    if (!bytewise) return f.Feed(p, text.size());
    size_t used = 0;
    for (size_t i = 0; i < text.size() && !f.Ended(); i++) used += f.Feed(p + i, 1);
    return used;
}

struct FrameCase {
    const char* name;
    std::string input;
    std::vector<std::string> lines;  // what reaches the decoder
    bool ended;
    std::string rest;                // what is left for the commands
};

TEST(CSMTPDataLines, OnlyCrLfDotCrLfEndsTheData) {
    const FrameCase cases[] = {
        {"plain end", "Subject: x\r\n\r\nbody\r\n.\r\nQUIT\r\n", {"Subject: x", "", "body"}, true, "QUIT\r\n"},
        {"empty message", ".\r\nNOOP\r\n", {}, true, "NOOP\r\n"},
        {"stuffed dots stay for the decoder", "a\r\n\r\n..\r\n.x\r\n.\r\n", {"a", "", "..", ".x"}, true, ""},
        // Bare LF and CR in the header section end lines, but a dot line they touch ends nothing.
        {"dot ended by LF in the headers", "a: b\n.\nMAIL FROM:<x>\r\n", {"a: b", ".", "MAIL FROM:<x>"}, false, ""},
        {"dot ended by CR in the headers", "a: b\r.\rRCPT TO:<y>\r\n", {"a: b", ".", "RCPT TO:<y>"}, false, ""},
        {"dot after a bare LF", "a: b\n.\r\nDATA\r\n", {"a: b", ".", "DATA"}, false, ""},
        // In the body only CR LF ends a line: bare LF and CR stay inside it.
        {"bare LF in the body", "h: v\r\n\r\nx\n.\nMAIL\r\n.\r\n", {"h: v", "", "x\n.\nMAIL"}, true, ""},
        {"bare CR in the body", "h: v\r\n\r\nx\r.\rRCPT\r\n.\r\n", {"h: v", "", "x\r.\rRCPT"}, true, ""},
        {"body dot after bare LF", "h: v\r\n\r\nx\n.\r\nQUIT\r\n.\r\n", {"h: v", "", "x\n.", "QUIT"}, true, ""},
        {"CR CR LF", "h: v\r\n\r\nx\r\r\n.\r\n", {"h: v", "", "x\r"}, true, ""},
        {"NULs are text", std::string("h: v\r\n\r\na\0b\r\n.\r\n", 16), {"h: v", "", std::string("a\0b", 3)}, true, ""},
        {"unfinished", "h: v\r\n\r\nbody\r\n.", {"h: v", "", "body"}, false, ""},
    };
    for (bool bytewise : {false, true}) {
        for (const FrameCase& c : cases) {
            Collected got;
            CSMTPDataLines f(&Collected::Take, &got);
            got.framer = &f;
            size_t used = FeedAll(f, c.input, bytewise);
            EXPECT_EQ(got.lines, c.lines) << c.name << (bytewise ? " (bytewise)" : "");
            EXPECT_EQ(f.Ended(), c.ended) << c.name;
            EXPECT_EQ(c.input.substr(used), c.rest) << c.name;
        }
    }
}

TEST(CSMTPDataLines, LenientModeKeepsBareLineEndsForTheWholeMessage) {
    // A client known to end lines with bare LF: the body's bare LF still ends lines, but a dot
    // line it ends is text, and only CR LF "." CR LF ends the data.
    Collected got;
    got.strictAfterHeaders = false;
    CSMTPDataLines f(&Collected::Take, &got);
    got.framer = &f;
    std::string input = "h: v\n\none\ntwo\n.\nthree\r\n.\r\n";
    size_t used = FeedAll(f, input, false);
    EXPECT_TRUE(f.Ended());
    EXPECT_EQ(used, input.size());
    EXPECT_EQ(got.lines, (std::vector<std::string>{"h: v", "", "one", "two", ".", "three"}));
}

TEST(CSMTPDataLines, LongLinesArriveWholeAcrossPieces) {
    Collected got;
    CSMTPDataLines f(&Collected::Take, &got);
    got.framer = &f;
    const std::string longLine(100000, 'x');
    std::string input = "h: v\r\n\r\n" + longLine + "\r\n." + longLine.substr(0, 9000) + "\r\n.\r\n";
    // In pieces smaller than any line, as the stream hands them over.
    size_t pos = 0;
    while (pos < input.size() && !f.Ended()) {
        size_t n = std::min<size_t>(4096, input.size() - pos);
        pos += f.Feed(reinterpret_cast<const uint8_t*>(input.data()) + pos, n);
    }
    ASSERT_TRUE(f.Ended());
    EXPECT_EQ(pos, input.size());
    ASSERT_EQ(got.lines.size(), 4u);
    EXPECT_EQ(got.lines[2], longLine);
    EXPECT_EQ(got.lines[3], "." + longLine.substr(0, 9000));  // its dot is not taken for the end
    EXPECT_FALSE(f.Overflowed());
}

TEST(CSMTPDataLines, ALineOverTheLimitIsCutAndReported) {
    Collected got;
    CSMTPDataLines f(&Collected::Take, &got, 16);
    got.framer = &f;
    std::string input = "h: v\r\n\r\n" + std::string(40, 'y') + "\r\n.\r\n";
    f.Feed(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    EXPECT_TRUE(f.Ended());
    EXPECT_TRUE(f.Overflowed());
    ASSERT_EQ(got.lines.size(), 3u);
    EXPECT_EQ(got.lines[2], std::string(16, 'y'));
    f.Reset();
    EXPECT_FALSE(f.Overflowed());
    EXPECT_FALSE(f.Ended());
    EXPECT_FALSE(f.Strict());
}

}  // namespace
