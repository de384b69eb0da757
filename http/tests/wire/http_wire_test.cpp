// The wire grammar alone: head lines and their faults, request lines, header lines, folding, the
// Connection list, the response head as bytes, and the stream in memory. This program links the
// grammar's library only, no session.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/http_wire.h"

// Length is judged before the partial flag: a line of kHTTPLineMax + 1 bytes is tooLong even while
// its end is still to come, but one of exactly kHTTPLineMax is merely unended. A NUL, CR or LF
// inside the line is a control fault; a tab is allowed.
TEST(HTTPWireHeadLine, Faults) {
    const std::string longest(kHTTPLineMax, 'a');
    const std::string over(kHTTPLineMax + 1, 'a');
    struct Case {
        // A std::string with an explicit length keeps the NUL inside "Host: a\0b", which counts 9
        // bytes; a plain C string would end at the "a" and hide the fault.
        std::string line;
        bool partial;
        HTTPHeadLineFault want;
    } cases[] = {
        {"GET / HTTP/1.1", false, HTTPHeadLineFault::none},
        {"", false, HTTPHeadLineFault::none},
        {longest, false, HTTPHeadLineFault::none},
        {over, false, HTTPHeadLineFault::tooLong},
        {over, true, HTTPHeadLineFault::tooLong},
        {"GET / HT", true, HTTPHeadLineFault::unended},
        {longest, true, HTTPHeadLineFault::unended},
        {std::string("Host: a\0b", 9), false, HTTPHeadLineFault::control},
        {"Host: a\rX-Hidden: 1", false, HTTPHeadLineFault::control},
        {"Host: a\nX-Hidden: 1", false, HTTPHeadLineFault::control},
        {"X-Tab:\tvalue", false, HTTPHeadLineFault::none},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HTTPCheckHeadLine(c.line.data(), c.line.size(), c.partial), c.want)
            << c.line.size() << " partial " << c.partial;
}

TEST(HTTPWireRequestLine, Table) {
    struct Case {
        const char* line;
        bool ok;
        const char* method;
        const char* target;
        const char* version;
        // Major times 256 plus minor: 1.1 gives 257 and a bare "HTTP/1" gives 256. Each part stops
        // at 255, so 300.400 gives 65535 instead of spilling into the other part. Another protocol
        // name gives 0, yet the line still parses.
        int32_t clientVersion;
    } cases[] = {
        {"GET / HTTP/1.1", true, "GET", "/", "HTTP/1.1", 257},
        {"get /a?b=c HTTP/1.0", true, "get", "/a?b=c", "HTTP/1.0", 256},
        {"  GET \t /x   HTTP/1.1  ", true, "GET", "/x", "HTTP/1.1", 257},
        {"GET /old", true, "GET", "/old", "", 9},  // HTTP/0.9 has no version
        {"GET / HTTP/0.9", true, "GET", "/", "HTTP/0.9", 9},
        {"GET / http/2.0", true, "GET", "/", "http/2.0", 512},
        {"GET / HTTP/300.400", true, "GET", "/", "HTTP/300.400", 255 * 256 + 255},
        {"GET / HTTP/1", true, "GET", "/", "HTTP/1", 256},
        {"GET / FTP/1.1", true, "GET", "/", "FTP/1.1", 0},
        {"GET / HTTP/1.1 extra words", true, "GET", "/", "HTTP/1.1", 257},
        {"GET http://example.com/p/q?x=1 HTTP/1.1", true, "GET", "/p/q?x=1", "HTTP/1.1", 257},
        {"GET HTTPS://example.com:8443/ HTTP/1.1", true, "GET", "/", "HTTP/1.1", 257},
        {"GET http://example.com HTTP/1.1", true, "GET", "/", "HTTP/1.1", 257},
        {"GET https:// HTTP/1.1", true, "GET", "/", "HTTP/1.1", 257},
        {"GET http:/x HTTP/1.1", true, "GET", "http:/x", "HTTP/1.1", 257},
        {"GET", false, "", "", "", 0},
        {"   ", false, "", "", "", 0},
        {"", false, "", "", "", 0},
    };
    for (const Case& c : cases) {
        // A fresh result for each row, so that a refused line is seen to leave empty views and
        // version 0 rather than the previous row's parts.
        HTTPRequestLine r;
        EXPECT_EQ(HTTPParseRequestLine(c.line, &r), c.ok) << c.line;
        EXPECT_EQ(r.method, c.method) << c.line;
        EXPECT_EQ(r.target, c.target) << c.line;
        EXPECT_EQ(r.version, c.version) << c.line;
        EXPECT_EQ(r.clientVersion, c.clientVersion) << c.line;
    }
}

TEST(HTTPWireRequestLine, TheViewsPointIntoTheLine) {
    const std::string line = "PROPFIND /dav/a HTTP/1.1";
    HTTPRequestLine r;
    ASSERT_TRUE(HTTPParseRequestLine(line, &r));
    EXPECT_EQ(r.method.data(), line.data());
    // PROPFIND is 8 characters and the blank is one more, so the target starts at offset 9.
    // Nothing is copied, which means the line must outlive the parsed result.
    EXPECT_EQ(r.target.data(), line.data() + 9);
}

// The name ends at the first colon or blank, and the blanks and colons that follow are skipped. So
// "X-Colons::: v" gives "v", and "Weird value here" parses without a colon. A line with no name or
// no value is refused, and both views then stay empty. Colons and commas later in the value are
// left alone.
TEST(HTTPWireHeaderLine, Table) {
    struct Case {
        const char* line;
        bool ok;
        const char* name;
        const char* value;
    } cases[] = {
        {"Host: example.com", true, "Host", "example.com"},
        {"Host:example.com", true, "Host", "example.com"},
        {"X-A:  spaced value \t ", true, "X-A", "spaced value"},
        {"X-Colons::: v", true, "X-Colons", "v"},
        {"Name : value", true, "Name", "value"},
        {"Accept: a, b;q=0.5", true, "Accept", "a, b;q=0.5"},
        {"Empty:", false, "", ""},
        {"Empty:   \t", false, "", ""},
        {": no name", false, "", ""},
        {"", false, "", ""},
        {"NoColonAtAll", false, "", ""},
        {"Weird value here", true, "Weird", "value here"},
    };
    for (const Case& c : cases) {
        HTTPHeaderLine h;
        EXPECT_EQ(HTTPParseHeaderLine(c.line, &h), c.ok) << c.line;
        EXPECT_EQ(h.name, c.name) << c.line;
        EXPECT_EQ(h.value, c.value) << c.line;
    }
}

TEST(HTTPWireHeaderLine, FoldedTextAndConnectionClose) {
    // Blanks and tabs go from both ends, while the blank between the words stays; a line of blanks
    // alone gives empty text.
    EXPECT_EQ(HTTPFoldedText("  \t more text \t"), "more text");
    EXPECT_EQ(HTTPFoldedText(" \t "), "");
    struct Case {
        const char* value;
        bool close;
    } cases[] = {
        {"close", true},          {"Close", true},       {"keep-alive, close", true},
        {" CLOSE ,upgrade", true}, {"keep-alive", false}, {"closed", false},
        {"close-ish, x", false},  {"", false},           {",,, close", true},
        {"clo se", false},
    };
    // Whole list elements are compared without case, after trimming, and empty elements are
    // skipped. A search for the substring would wrongly take "closed" and "close-ish" for a wish
    // to close.
    for (const Case& c : cases) EXPECT_EQ(HTTPConnectionListsClose(c.value), c.close) << c.value;
}

TEST(HTTPWireResponseHead, StatusTextsAndLines) {
    EXPECT_STREQ(HTTPStatusText(200), "OK");
    EXPECT_STREQ(HTTPStatusText(0), "Continue");
    EXPECT_STREQ(HTTPStatusText(401), "Authentication Failed");
    // A code without a text of its own takes the one for its hundred: 299 reads as 200 does, and
    // 599 gives the general server error.
    EXPECT_STREQ(HTTPStatusText(299), "OK");
    EXPECT_STREQ(HTTPStatusText(399), "Moved");
    EXPECT_STREQ(HTTPStatusText(499), "Request Failed");
    EXPECT_STREQ(HTTPStatusText(599), "Internal Server Error");
    EXPECT_EQ(HTTPStatusLine(257, 404, ""), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(HTTPStatusLine(256, 200, "Fine"), "HTTP/1.0 200 Fine");
    // CR and LF are dropped rather than replaced, so a reason taken from elsewhere cannot begin a
    // header line of its own. The text after them stays on the status line.
    EXPECT_EQ(HTTPStatusLine(257, 302, "Moved\r\nX-Evil: 1"), "HTTP/1.1 302 MovedX-Evil: 1");
    // The byte 0x01 goes too, but the tab is kept.
    EXPECT_EQ(HTTPCleanHeadLine("Location: /a\r\nSet-Cookie: x\x01\ty"), "Location: /aSet-Cookie: x\ty");
    // Cut at the raw line's 2047th character, then to 2046 characters once cleaned.
    std::string raw = std::string(3000, 'v');
    EXPECT_EQ(HTTPCleanHeadLine(raw).size(), kHTTPHeadLineMax);
    // The cut comes before the cleaning, so removed characters are not made up for: of the first
    // 2047 raw characters 10 are line feeds, which leaves 2037 w's.
    std::string withControls = std::string(10, '\n') + std::string(3000, 'w');
    EXPECT_EQ(HTTPCleanHeadLine(withControls), std::string(kHTTPHeadLineMax + 1 - 10, 'w'));
}

TEST(HTTPWireResponseHead, WrittenWhole) {
    HTTPResponseHead head;
    head.version = 257;
    head.status = 301;
    head.lines = {"Location: /b", "Content-Length: 0"};
    // With no reason set, the status supplies the text. Lines come out in their given order, each
    // ended by CR LF, and an empty line closes the head.
    EXPECT_EQ(HTTPWriteResponseHead(head),
              "HTTP/1.1 301 Moved Permanently\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n");
    head.reason = "Elsewhere";
    // Header lines go through the same cleaning as the reason: the CR inside this one vanishes and
    // the two parts join.
    head.lines = {"Bad: a\rb"};
    EXPECT_EQ(HTTPWriteResponseHead(head), "HTTP/1.1 301 Elsewhere\r\nBad: ab\r\n\r\n");
}

TEST(HTTPWireResponseHead, AHeadOfAbout256BytesGetsOneLineMore) {
    // "HTTP/1.1 200 OK\r\n" is 17 bytes; one line of n characters adds n + 2.
    for (size_t total : {size_t(254), size_t(255), size_t(256), size_t(258), size_t(259)}) {
        // Version and status keep their defaults, which must yield the 17-byte status line that
        // the sums rely on.
        HTTPResponseHead head;
        // "X-Fill: " takes 8 bytes and CR LF takes 2, so a total of 254 needs 227 f's. The total
        // leaves out the closing empty line.
        head.lines = {"X-Fill: " + std::string(total - 17 - 2 - 8, 'f')};
        std::string out = HTTPWriteResponseHead(head);
        // From 255 to 258 the 12-byte X-Bogus line is added: 255 becomes 255 + 12 + 2 = 269 bytes,
        // while 254 becomes just 256. The loop takes both edges and one size beyond each.
        bool padded = total >= 255 && total <= 258;
        EXPECT_EQ(out.size(), total + (padded ? 12 : 0) + 2) << total;
        EXPECT_EQ(out.find("X-Bogus: 1\r\n") != std::string::npos, padded) << total;
        EXPECT_EQ(out.substr(out.size() - 4), "\r\n\r\n");
    }
}

TEST(HTTPWireStream, LinesAsTheyArriveAndTheLastUnendedBytes) {
    CHTTPMemStream s("GET / HTTP/1.1\r\nHost: a\r\ntail");
    // Five bytes come into view at a time, so the first line, 16 bytes with its CR LF, is asked
    // for several times before it is whole.
    s.Drip(5);
    char buf[64];
    std::string got;
    int rounds = 0;
    // The bound ends the loop even if the stream never reports its close.
    while (rounds++ < 100) {
        // The length goes in as the room in the buffer and comes back as the line's length, so it
        // has to be set again each round.
        size_t n = sizeof buf;
        int partial = -1;
        ZPErr r = s.RcvLine(buf, &n, &partial);
        if (r == kHTTPErrNoLine) {
            // An unfinished line is not an error. The pause is what brings in the next drip step;
            // without it the loop would see the same bytes again.
            s.Pause(0);
            continue;
        }
        if (r == kHTTPErrClosed) break;
        ASSERT_EQ(r, 0);
        got += std::string(buf, n) + (partial ? "|partial" : "|ended") + ";";
    }
    // Line ends are stripped from the text. "tail" is handed over as partial once nothing more can
    // follow it, and the next call reports the close.
    EXPECT_EQ(got, "GET / HTTP/1.1|ended;Host: a|ended;tail|partial;");
    EXPECT_EQ(s.Consumed(), strlen("GET / HTTP/1.1\r\nHost: a\r\ntail"));
    EXPECT_EQ(s.Event(), 2);
}

TEST(HTTPWireStream, ALineLongerThanTheRoomComesInPieces) {
    CHTTPMemStream s(std::string(20, 'x') + "\r\n");
    // Room for 9 bytes means 8 characters and the closing NUL. The remaining 12 x's stay for later
    // calls, which the partial flag signals.
    char buf[9];
    size_t n = sizeof buf;
    int partial = 0;
    ASSERT_EQ(s.RcvLine(buf, &n, &partial), 0);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(partial, 1);
    EXPECT_STREQ(buf, "xxxxxxxx");
    std::string sent = "HTTP/1.1 200 OK\r\n\r\n";
    ASSERT_EQ(s.Send(sent.data(), sent.size()), 0);
    EXPECT_EQ(s.Output(), sent);
    s.Close();
    // After Close a send fails, and Event reports 2, the same value as at the end of the input.
    EXPECT_EQ(s.Send("x", 1), kHTTPErrClosed);
    EXPECT_EQ(s.Event(), 2);
}
