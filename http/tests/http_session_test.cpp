// The HTTP session over bytes in memory: request lines, header lines, the limits of a head,
// keep-alive and the close after HTTP/1.0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_session.h"
#include "http/rules/rule_docs.h"
#include "dav_rows.h"

namespace {

// A session whose stream holds input; the stream stays the session's.
struct Session {
    // With hold set, the stream reports "no line yet" once the input runs out, so HandleRequest
    // returns kHTTPErrNoLine and a half-read head can be looked at. Without it, the end of the
    // input is the client's end.
    explicit Session(const std::string& input, bool hold = false) {
        mem = new CHTTPMemStream(input);
        mem->Hold(hold);
        s.stream.reset(mem);
    }
    CICHTTP s;
    // Borrowed: s.stream owns it from reset() on. The tests still read Output() and Closed()
    // through this pointer after passing the released stream to RunOn, so it has to outlive that
    // call.
    CHTTPMemStream* mem;
};

// The responses in what a session sent: their status lines.
std::vector<std::string> StatusLines(const std::string& out) {
    std::vector<std::string> lines;
    for (size_t at = out.find("HTTP/1."); at != std::string::npos; at = out.find("HTTP/1.", at + 1)) {
        // Text such as "HTTP/1.1" inside a page must not count as an answer. A match counts at the
        // very start, after a line end, or right after "l>" or "L>", since a body that ends in a
        // closing html tag without a line break is followed directly by the next status line.
        if (at != 0 && out.compare(at - 2, 2, "\r\n") != 0 && out.compare(at - 2, 2, "l>") != 0 &&
            out.compare(at - 2, 2, "L>") != 0)
            continue;
        lines.push_back(out.substr(at, out.find("\r\n", at) - at));
    }
    return lines;
}

int CountOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Restores the server settings a test changed.
class SettingsGuard {
  public:
    // Keeps a whole copy of the settings. The destructor puts it back even when an ASSERT leaves
    // the test early, which matters because the settings are shared by all sessions of the
    // process.
    SettingsGuard() : fSaved(HTTPGetServerSettings()) {}
    ~SettingsGuard() { HTTPSetServerSettings(fSaved); }

  private:
    HTTPServerSettings fSaved;
};

TEST(HTTPRequestLine, Table) {
    // Without these rows the PROPFIND and REPORT cases would be unknown methods.
    httptest::DAVRowsRegistered dav;  // the WebDAV room's methods, as the module has them
    struct Case {
        std::string line;
        // kHTTPErrNoLine is the good result here: the request line was decoded and the session
        // waits for a header line that the held stream does not have.
        ZPErr result;
        int32_t op;
        const char* method;
        // A full URL is cut down to its path and query: scheme, host and port go, and a URL with
        // nothing after the host gives "/".
        const char* path;
        // Major * 256 + minor: 1.1 is 257, 1.0 is 256 and 0.9 is 9. A minor number over 255 is
        // held at 255, so 7.300 gives 7 * 256 + 255 = 2047 and does not run over into the major
        // part. A third word that does not start with "HTTP/" gives 0.
        int32_t version;
        int32_t keepAlive;
        // HEAD runs under opGet as GET does, so this flag, not curOp, tells the two apart.
        int32_t head;
    } cases[] = {
        {"GET / HTTP/1.1", kHTTPErrNoLine, opGet, "GET", "/", 257, 1, 0},
        {"GET /a/b?c=1 HTTP/1.0", kHTTPErrNoLine, opGet, "GET", "/a/b?c=1", 256, 0, 0},
        {"GET /old", kHTTPErrNoLine, opGet, "GET", "/old", 9, 0, 0},              // HTTP/0.9: no version
        {"GET / FOO/1.1", kHTTPErrNoLine, opGet, "GET", "/", 0, 0, 0},            // not "HTTP/"
        {"GET / http/1.1", kHTTPErrNoLine, opGet, "GET", "/", 257, 1, 0},         // prefix in any case
        {"GET / HTTP/7.300", kHTTPErrNoLine, opGet, "GET", "/", 7 * 256 + 255, 1, 0},
        {"GET / HTTP/0.9", kHTTPErrNoLine, opGet, "GET", "/", 9, 0, 0},
        {"get /x HTTP/1.1", kHTTPErrNoLine, opGet, "GET", "/x", 257, 1, 0},       // lower-case method
        {"HEAD / HTTP/1.1", kHTTPErrNoLine, opGet, "HEAD", "/", 257, 1, 1},
        {"POST /f HTTP/1.1", kHTTPErrNoLine, opPost, "POST", "/f", 257, 1, 0},
        {"PROPFIND /d/ HTTP/1.1", kHTTPErrNoLine, opPropfind, "PROPFIND", "/d/", 257, 1, 0},
        {"REPORT /c HTTP/1.1", kHTTPErrNoLine, opReport, "REPORT", "/c", 257, 1, 0},
        {"GET http://h.example/a/b?q=1 HTTP/1.1", kHTTPErrNoLine, opGet, "GET", "/a/b?q=1", 257, 1, 0},
        {"GET HTTPS://h.example HTTP/1.1", kHTTPErrNoLine, opGet, "GET", "/", 257, 1, 0},
        {"GET https://h.example:8443/x HTTP/1.1", kHTTPErrNoLine, opGet, "GET", "/x", 257, 1, 0},
        {"GET    /spaced    HTTP/1.1", kHTTPErrNoLine, opGet, "GET", "/spaced", 257, 1, 0},
        {"GET", -1, opNone, "", "", 0, 0, 0},                                     // no path: no answer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Only the request line is sent, with no empty line after it. The request therefore never
        // runs, and the decoded fields are seen before an answer or a Reset can change them.
        Session t(c.line + "\r\n", true);
        EXPECT_EQ(t.s.HandleRequest(), c.result);
        EXPECT_EQ(t.s.curOp, c.op);
        // The line without a path leaves no operation and no decoded fields, so silence is all
        // there is to check.
        if (c.op == opNone) {
            EXPECT_EQ(t.mem->Output(), "");
            continue;
        }
        EXPECT_STREQ(t.s.methodName, c.method);
        EXPECT_STREQ(t.s.curHTTPPath, c.path);
        EXPECT_EQ(t.s.clientVersion, c.version);
        EXPECT_EQ(t.s.keepAlive, c.keepAlive);
        EXPECT_EQ(t.s.isHeadRequest, c.head);
        // The line is kept as it came, with a lower-case method, repeated spaces or a full URL,
        // while methodName and curHTTPPath hold the decoded forms.
        EXPECT_STREQ(t.s.origRequest, c.line.c_str());
        EXPECT_EQ(t.mem->Output(), "");  // nothing is answered before the head is complete
    }
}

// No WebDAV rows are registered here. Both methods are missing from the table, yet MKCALENDAR gets
// a 403 of its own where any made-up name such as BREW gets a 400.
TEST(HTTPRequestLine, UnknownMethodsAreAnsweredAndEndTheConnection) {
    struct Case {
        const char* line;
        const char* status;
    } cases[] = {{"MKCALENDAR /cal/ HTTP/1.1", "HTTP/1.1 403 Permission Denied"}, {"BREW /pot HTTP/1.1", "HTTP/1.1 400 Bad Request"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The valid GET behind the refused request is the probe: a second status line would mean
        // the session had read on.
        Session t(std::string(c.line) + "\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(t.s.RunOn(t.s.stream.release()), -1);
        std::vector<std::string> st = StatusLines(t.mem->Output());
        ASSERT_EQ(st.size(), 1u) << t.mem->Output();
        EXPECT_EQ(st[0], c.status);
        EXPECT_NE(t.mem->Output().find("Connection: close"), std::string::npos);
        EXPECT_TRUE(t.mem->Closed());
    }
}

TEST(HTTPRequestLine, StrayEmptyLinesBeforeTheRequestAreSkipped) {
    Session t("\r\n\r\nGET /after HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(t.s.HandleRequest(), 0);
    EXPECT_EQ(t.s.curOp, opDone);
    // The path can still be read because HandleRequest serves one request without the Reset that
    // clears it.
    EXPECT_STREQ(t.s.curHTTPPath, "/after");
    EXPECT_EQ(StatusLines(t.mem->Output()), std::vector<std::string>{"HTTP/1.1 200 OK"});
}

TEST(HTTPHeaderLines, Table) {
    struct Case {
        // Header lines only. The closing empty line is left out, so the bag is looked at while the
        // head is still open. Repeated names are joined with ", " even when another header stands
        // between them, and folded lines are joined with a single space.
        std::string head;
        const char* name;
        const char* value;  // null: absent
    } cases[] = {
        {"Accept: text/html\r\nAccept: image/png\r\n", "accept", "text/html, image/png"},
        {"X-Folded: first\r\n  second\r\n\tthird\r\n", "x-folded", "first second third"},
        {"X-Tight:value\r\n", "x-tight", "value"},
        {"X-Trailing: v  \r\n", "x-trailing", "v"},
        {"HOST: Demo.Example\r\n", "host", "Demo.Example"},
        {"X-Empty:\r\n", "x-empty", nullptr},
        {"X-Empty:   \r\n", "x-empty", nullptr},
        {"Proxy: http://evil\r\n", "proxy", nullptr},
        {"Proxy: http://evil\r\n more\r\n", "proxy", nullptr},  // its continuation is dropped too
        {"X-Empty:\r\n folded\r\n", "x-empty", nullptr},
        {" leading: fold before any header\r\n", "leading", nullptr},
        {"A: 1\r\nB: 2\r\nA: 3\r\n", "a", "1, 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        Session t("GET / HTTP/1.1\r\n" + c.head, true);
        EXPECT_EQ(t.s.HandleRequest(), kHTTPErrNoLine);
        HTTPHeaderPair* p = t.s.reqHeaders.Find(c.name);
        if (!c.value) {
            // The message is built only on failure, but p may be null in the passing case, hence
            // the test before GetValue().
            EXPECT_EQ(p, nullptr) << (p ? p->GetValue() : "");
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->GetName(), c.name);  // stored lower-cased
        EXPECT_STREQ(p->GetValue(), c.value);
    }
}

TEST(HTTPHeaderLines, AcceptLanguageComesFirstInTheBag) {
    Session t("GET / HTTP/1.1\r\nHost: a\r\nAccept: */*\r\nAccept-Language: en\r\n", true);
    // Host and Accept keep their order of arrival; only Accept-Language is moved ahead of them.
    t.s.HandleRequest();
    ASSERT_EQ(t.s.reqHeaders.Count(), 3u);
    EXPECT_STREQ(t.s.reqHeaders.Nth(0)->GetName(), "accept-language");
    EXPECT_STREQ(t.s.reqHeaders.Nth(1)->GetName(), "host");
}

// One HandleRequest call takes at most 50 header lines. It returns 0 both when it stops there and
// when the request is finished, so a caller has to look at curOp: opGet means the head goes on,
// opDone that the answer is out. The second call reads the other 10 lines and adds to the same
// bag.
TEST(HTTPHeaderLines, SixtyLinesAreReadInTwoPassesAndDecodedOnce) {
    std::string head = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 60; i++) head += "X-H" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
    Session t(head + "\r\n");
    EXPECT_EQ(t.s.HandleRequest(), 0);
    EXPECT_EQ(t.s.curOp, opGet);  // 50 lines: the head goes on
    EXPECT_EQ(t.s.reqHeaders.Count(), 50u);
    EXPECT_EQ(t.mem->Output(), "");
    EXPECT_EQ(t.s.HandleRequest(), 0);
    EXPECT_EQ(t.s.curOp, opDone);
    EXPECT_EQ(t.s.reqHeaders.Count(), 60u);
    EXPECT_STREQ(t.s.reqHeaders.GetValue("x-h59"), "v59");
    EXPECT_EQ(StatusLines(t.mem->Output()).size(), 1u);
}

// The limits of a head: each case is a whole connection; one answer, then the end.
TEST(HTTPHeadLimits, LongLinesBigHeadsAndControlBytes) {
    // About 70,760 bytes, over the 65,536 of the default bound, while each line stays near 1,009
    // characters. No single line is too long, so only the sum can refuse this head.
    std::string big;
    for (int i = 0; i < 70; i++) big += "X-Big" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
    // 10,000 lines of 6 bytes make 60,000 bytes, just under the bound: the number of lines alone
    // is no reason to refuse.
    std::string many;
    for (int i = 0; i < 10000; i++) many += "X: y\r\n";
    // 100 lines of 1,010 bytes, all under one name, so joining them into one header does not get
    // round the bound on the total.
    std::string repeated;
    for (int i = 0; i < 100; i++) repeated += "Cookie: " + std::string(1000, 'c') + "\r\n";
    struct Case {
        std::string name;
        // A std::string, as some inputs hold a NUL byte that would end a C string. Line lengths
        // count without the line end: "GET /" (5) + 1009 + " HTTP/1.1" (9) = 1023 is the longest
        // that passes. In the smuggled case "X-Long: " (8) + 1015 fills exactly 1023, so a reader
        // that cut the line there would find "Transfer-Encoding: chunked" as the next one.
        std::string input;
        const char* status;
    } cases[] = {
        {"line of 1023", "GET /" + std::string(1009, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK"},
        {"line of 1024", "GET /" + std::string(1010, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 414 Request-URI Too Long"},
        {"line of 20000", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 Request-URI Too Long"},
        {"line without end", std::string(5000, 'G'), "HTTP/1.1 414 Request-URI Too Long"},
        {"header of 1023", "GET / HTTP/1.1\r\nX: " + std::string(1020, 'h') + "\r\n\r\n", "HTTP/1.1 200 OK"},
        {"header of 1024", "GET / HTTP/1.1\r\nX: " + std::string(1021, 'h') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        // The tail of a long value would read as a header of its own.
        {"smuggled header", "GET / HTTP/1.1\r\nX-Long: " + std::string(1015, 'x') + "Transfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"head over 64 KB", "GET / HTTP/1.1\r\n" + big + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
        {"repeated header over 64 KB", "GET / HTTP/1.1\r\n" + repeated + "\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"10000 short lines", "GET / HTTP/1.1\r\n" + many + "\r\n", "HTTP/1.1 200 OK"},
        {"NUL in a header", "GET / HTTP/1.1\r\nHost: a" + std::string(1, '\0') + "b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"bare CR in a header", "GET / HTTP/1.1\r\nHost: a\rX-Evil: 1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"bare LF in a header", "GET / HTTP/1.1\r\nHost: a\nX-Evil: 1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"two Host headers in other cases", "GET / HTTP/1.1\r\nhost: a\r\nX: 1\r\nHOST: a\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"NUL in the request line", "GET /a" + std::string(1, '\0') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A second request follows each: a refused head ends the connection before it.
        Session t(c.input + "GET /next HTTP/1.1\r\nHost: a\r\n\r\n");
        t.s.RunOn(t.s.stream.release());
        std::vector<std::string> st = StatusLines(t.mem->Output());
        ASSERT_FALSE(st.empty());
        EXPECT_EQ(st[0], c.status);
        // An accepted head leaves the connection open, so /next is answered too and two status
        // lines are due; a refusal allows one.
        bool refused = std::string(c.status).find("200") == std::string::npos;
        EXPECT_EQ(st.size(), refused ? 1u : 2u) << t.mem->Output().substr(0, 400);
        if (refused) {
            EXPECT_NE(t.mem->Output().find("Connection: close"), std::string::npos);
            // The refused header must not show up in the answer, neither among its headers nor
            // quoted in its text.
            EXPECT_EQ(CountOf(t.mem->Output(), "Transfer-Encoding"), 0);
        }
        EXPECT_TRUE(t.mem->Closed());
    }
}

TEST(HTTPHeadLimits, AHeadCutByTheClientsEndIsNotAnswered) {
    // Cut inside a header line, inside the request line, and after a whole header line but before
    // the empty line. The stream is not held, so the session sees the end and closes without even
    // an error answer.
    for (const char* input : {"GET / HTTP/1.1\r\nHost: a", "GET / HT", "GET / HTTP/1.1\r\nHost: a\r\n"}) {
        SCOPED_TRACE(input);
        Session t(input);
        t.s.RunOn(t.s.stream.release());
        EXPECT_EQ(t.mem->Output(), "");
        EXPECT_TRUE(t.mem->Closed());
    }
}

TEST(HTTPHeadLimits, TheHeadBoundIsASetting) {
    SettingsGuard g;
    std::string big;
    for (int i = 0; i < 70; i++) big += "X-Big" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
    HTTPServerSettings s = HTTPGetServerSettings();
    // Well above the 70,760 bytes of the same head that the default bound refuses.
    s.maxHeadBytes = 200000;
    HTTPSetServerSettings(s);
    {
        Session t("GET / HTTP/1.1\r\n" + big + "\r\n");
        t.s.RunOn(t.s.stream.release());
        EXPECT_EQ(StatusLines(t.mem->Output()), std::vector<std::string>{"HTTP/1.1 200 OK"});
    }
    // Each line below takes 907 bytes. With the 16 of the request line, two of them make 1,830 and
    // fit; the third brings the head to 2,737 and over the bound.
    s.maxHeadBytes = 2000;
    HTTPSetServerSettings(s);
    {
        std::string three;
        for (int i = 0; i < 3; i++) three += "X-" + std::to_string(i) + ": " + std::string(900, 'h') + "\r\n";
        Session t("GET / HTTP/1.1\r\n" + three + "\r\n");
        t.s.RunOn(t.s.stream.release());
        EXPECT_EQ(StatusLines(t.mem->Output()), std::vector<std::string>{"HTTP/1.1 431 Request Header Fields Too Large"});
    }
}

// Builds n GET requests for /r0, /r1 and so on, back to back. extra has to bring its own line end,
// since the empty line that closes the head follows it directly.
std::string Requests(int n, const char* version, const char* extra = "") {
    std::string r;
    for (int i = 0; i < n; i++) r += "GET /r" + std::to_string(i) + " " + version + "\r\nHost: a\r\n" + extra + "\r\n";
    return r;
}

TEST(HTTPKeepAlive, AConnectionServesAHundredRequests) {
    // One request more than a connection may serve: the 101st must stay unanswered.
    Session t(Requests(101, "HTTP/1.1"));
    CICHTTP& s = t.s;
    s.RunOn(s.stream.release());
    std::vector<std::string> st = StatusLines(t.mem->Output());
    ASSERT_EQ(st.size(), 100u);
    for (const std::string& l : st) EXPECT_EQ(l, "HTTP/1.1 200 OK");
    EXPECT_EQ(s.requestsServed, 100);
    // The first announces the 99 still to come, the last closes.
    EXPECT_NE(t.mem->Output().find("Keep-Alive: timeout=5, max=99\r\n"), std::string::npos);
    EXPECT_EQ(CountOf(t.mem->Output(), "Connection: close"), 1);
    // There is exactly one close line in the whole output, and it stands after the last status
    // line, so it belongs to the hundredth answer.
    size_t last = t.mem->Output().rfind("HTTP/1.1 200");
    EXPECT_NE(t.mem->Output().find("Connection: close", last), std::string::npos);
    EXPECT_TRUE(t.mem->Closed());
}

TEST(HTTPKeepAlive, HTTP10AndConnectionCloseEndAfterTheResponse) {
    struct Case {
        std::string input;
        // Answers out of the two or three requests sent. "close" is found as one item of a list
        // and in any case, and asking for Keep-Alive does not keep an HTTP/1.0 connection open.
        size_t answers;
        int closes;  // answers that say the connection ends
    } cases[] = {
        // HTTP/1.0 without kept-alive connections: no Connection or Keep-Alive line at all.
        {Requests(2, "HTTP/1.0"), 1, 0},
        {Requests(2, "HTTP/1.0", "Connection: Keep-Alive\r\n"), 1, 0},
        {Requests(2, "HTTP/1.1", "Connection: close\r\n"), 1, 1},
        {Requests(2, "HTTP/1.1", "Connection: TE, Close\r\n"), 1, 1},
        {Requests(3, "HTTP/1.1", "Connection: keep-alive\r\n"), 3, 0},  // the client ends it
        {"GET /old\r\n\r\nGET /again\r\n\r\n", 1, 0},  // HTTP/0.9
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 60));
        Session t(c.input);
        t.s.RunOn(t.s.stream.release());
        std::vector<std::string> st = StatusLines(t.mem->Output());
        EXPECT_EQ(st.size(), c.answers) << t.mem->Output();
        EXPECT_EQ(CountOf(t.mem->Output(), "Connection: close"), c.closes);
        EXPECT_TRUE(t.mem->Closed());
    }
}

TEST(HTTPKeepAlive, HeadAnswersWithoutABody) {
    // The GET asks for the close, so the output ends with its body and the length can be checked
    // to the last byte.
    Session t("HEAD / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    t.s.RunOn(t.s.stream.release());
    const std::string& out = t.mem->Output();
    size_t second = out.find("HTTP/1.1", 1);
    ASSERT_NE(second, std::string::npos);
    std::string head = out.substr(0, second);
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");  // the headers end the first answer
    // Both announce the same length.
    auto length = [](const std::string& a) {
        // 16 is the length of "Content-Length: ".
        size_t at = a.find("Content-Length: ");
        return a.substr(at + 16, a.find("\r\n", at) - at - 16);
    };
    EXPECT_EQ(length(head), length(out.substr(second)));
    // The body GET sends must be as long as the length HEAD announced without sending one.
    EXPECT_EQ(out.substr(out.find("\r\n\r\n", second) + 4).size(), std::stoul(length(head)));
}

TEST(HTTPKeepAlive, ABodyThatIsNotReadEndsTheConnection) {
    // The 20 announced bytes are exactly "GET /hidden HTTP/1.1". A session that went on without
    // reading the body would take them for a request line and answer twice.
    Session t("POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: 20\r\n\r\nGET /hidden HTTP/1.1\r\n\r\n");
    t.s.RunOn(t.s.stream.release());
    EXPECT_EQ(StatusLines(t.mem->Output()).size(), 1u) << t.mem->Output();
}

// A rule that keeps connections open (as the seed's logged-in rule does) must not keep one whose
// client said "Connection: close": the answer says close, and the request behind is not read.
TEST(HTTPKeepAlive, TheClientsCloseHoldsOverAKeepAliveRule) {
    CHTTPRuleDocs docs;
    docs.headerMatchRules.reset(new CHeaderMatch);
    docs.headerMatchRules->ParseLine("*: set keepalivetimeout 30");
    HTTPRequestRules* saved = HTTPGetRequestRules();
    HTTPSetRequestRules(&docs);
    struct Case {
        const char* connection;  // the first request's Connection header; null: none
        // "closed" must not count as "close": whole items are compared, not their beginnings.
        size_t answers;
    } cases[] = {{"close", 1}, {"Keep-Alive, Close", 1}, {"keep-alive", 2}, {nullptr, 2}, {"closed", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connection ? c.connection : "(none)");
        std::string first = "GET /one HTTP/1.1\r\nHost: a\r\n";
        if (c.connection) first += std::string("Connection: ") + c.connection + "\r\n";
        Session t(first + "\r\nGET /two HTTP/1.1\r\nHost: a\r\n\r\n");
        t.s.RunOn(t.s.stream.release());
        std::string out = t.mem->Output();
        EXPECT_EQ(StatusLines(out).size(), c.answers) << out;
        // Only the first answer's head is checked, as the Connection header under test belongs to
        // the first request.
        std::string head = out.substr(0, out.find("\r\n\r\n"));
        if (c.answers == 1) {
            EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
            EXPECT_EQ(head.find("Keep-Alive"), std::string::npos) << head;
        } else {
            EXPECT_NE(head.find("Keep-Alive: timeout=30"), std::string::npos) << head;  // the rule took effect
        }
    }
    // docs is a local that was installed by pointer, so the old rules must be back before it goes.
    // Use EXPECT and not ASSERT above: an ASSERT would return past this line and leave the pointer
    // to a destroyed object.
    HTTPSetRequestRules(saved);
}

TEST(HTTPSessionReset, PerRequestSettingsReturnOthersStay) {
    Session t("GET / HTTP/1.1\r\nHost: a\r\nX: y\r\n\r\n");
    CICHTTP& s = t.s;
    // A full request first, so that Reset has a path, headers, a status and a byte count to clear.
    EXPECT_EQ(s.HandleRequest(), 0);
    s.settings.allowHTTPTrace = 1;
    s.settings.allowedAuthModes = 0x1;
    s.settings.redirect404 = "/missing";
    s.keepAliveTimeout = 9;
    s.connTimeout = 120;
    // What lies in s.settings belongs to one request and returns to its defaults; the two timeouts
    // belong to the connection and keep the values given above.
    s.Reset();
    EXPECT_EQ(s.settings.allowHTTPTrace, 0);
    EXPECT_EQ(s.settings.allowedAuthModes, kHTTPDefaultAuthModes);
    EXPECT_EQ(s.settings.redirect404, "");
    EXPECT_EQ(s.keepAliveTimeout, 9);
    EXPECT_EQ(s.connTimeout, 120);
    // Reset gives the stream keepAliveTimeout (9), not connTimeout (120).
    EXPECT_EQ(t.mem->Timeout(), 9u);  // the quiet time before the next request
    EXPECT_EQ(s.curOp, opNone);
    EXPECT_EQ(s.reqHeaders.Count(), 0u);
    EXPECT_STREQ(s.curHTTPPath, "");
    EXPECT_EQ(s.clientVersion, 257);  // kept until the next request line
    EXPECT_EQ(s.statusCode, 0);
    EXPECT_EQ(s.headBytes, 0u);
}

TEST(HTTPSessionDefaults, FieldsOfANewSession) {
    CICHTTP s;
    // The count behind the hundred requests of the keep-alive test; with the 5 below it gives the
    // first answer's "timeout=5, max=99".
    EXPECT_EQ(s.keepAliveLeft, 100);
    EXPECT_EQ(s.keepAliveTimeout, 5);
    EXPECT_EQ(s.connTimeout, 60);
    EXPECT_EQ(s.closeDelay, -1);
    // Written as a number, while the Reset test compares with kHTTPDefaultAuthModes, so a change
    // of the constant's value shows up here.
    EXPECT_EQ(s.settings.allowedAuthModes, 0x1E7FFFu);
    EXPECT_EQ(s.settings.response204, -1);
    EXPECT_EQ(s.settings.allowCompression, 1);
    EXPECT_STREQ(s.settings.templatesFolder, ".templates");
    EXPECT_EQ(s.settings.enableWebDAVFeatures, 3u);
    EXPECT_EQ(s.accessLogFormat, 2005);
    for (int32_t m : s.timingMarks) EXPECT_EQ(m, -1);
}

}  // namespace
