// A CGI program's output answered through a session writing into memory.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/http_session.h"
#include "session_fixture.h"

namespace {

struct Answer {
    std::string statusLine;
    std::vector<std::string> headers;  // "Name: value" as sent
    std::string body;
    int Count(const std::string& name) const {
        int n = 0;
        for (const std::string& h : headers) n += h.rfind(name + ": ", 0) == 0;
        return n;
    }
    std::string Get(const std::string& name) const {
        for (const std::string& h : headers)
            if (h.rfind(name + ": ", 0) == 0) return h.substr(name.size() + 2);
        return "<none>";
    }
};

Answer Split(const std::string& out) {
    Answer a;
    size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    a.body = out.substr(end + 4);
    size_t at = 0;
    for (bool first = true; at < end; first = false) {
        size_t eol = out.find("\r\n", at);
        std::string line = out.substr(at, eol - at);
        if (first)
            a.statusLine = line;
        else
            a.headers.push_back(line);
        at = eol + 2;
    }
    return a;
}

// A GET over HTTP/1.1 for a program below /cgi-bin, answered with the output given; the body is
// ended as the CGI runner ends it.
struct CGIRun : httptest::MemSession {
    explicit CGIRun(const std::string& output, const char* app = "/cgi-bin/t.sh", bool embedded = false) {
        s.curOp = opCGI;
        snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/cgi-bin/dir/t.sh");
        s.ReturnCGIContent(app, output.data(), output.size(), embedded);
        if (s.curOp != opGet) s.SndData(nullptr, 0, 1);
    }
};

TEST(ReturnCGIContent, StatusTypeAndBody) {
    CGIRun r("Status: 404 Not Found\r\nContent-type: text/plain\r\nX-Mine: 1\r\n\r\ngone");
    Answer a = Split(r.Out());
    EXPECT_EQ(a.statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(a.Get("Content-Type"), "text/plain");
    EXPECT_EQ(a.Get("X-Mine"), "1");
    EXPECT_EQ(a.Count("Status"), 0);
    EXPECT_EQ(a.body, "gone");
}

TEST(ReturnCGIContent, PlainOutputIsAnHTMLPage) {
    CGIRun r("<html>hi</html>");
    Answer a = Split(r.Out());
    EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(a.Get("Content-Type"), "text/html");
    EXPECT_EQ(a.body, "<html>hi</html>");
}

TEST(ReturnCGIContent, AStatusThatIsNoNumberAnswers500) {
    for (const char* out : {"Status: abc\n\nx", "Status: 0\n\nx", "Status: 700 Odd\n\nx"}) {
        CGIRun r(out);
        Answer a = Split(r.Out());
        EXPECT_EQ(a.statusLine.substr(0, 13), "HTTP/1.1 500 ") << out;
    }
}

TEST(ReturnCGIContent, CookiesAndRedirects) {
    CGIRun c("Set-Cookie: a=1\nSet-Cookie: b=2\n\n");
    Answer a = Split(c.Out());
    EXPECT_EQ(a.Count("Set-Cookie"), 2);
    EXPECT_NE(c.Out().find("Set-Cookie: a=1\r\n"), std::string::npos);
    EXPECT_NE(c.Out().find("Set-Cookie: b=2\r\n"), std::string::npos);

    CGIRun l("Location: http://example.com/x\n\n");
    a = Split(l.Out());
    EXPECT_EQ(a.statusLine, "HTTP/1.1 302 Found");
    EXPECT_EQ(a.Count("Location"), 1);
    EXPECT_EQ(a.Get("Location"), "http://example.com/x");
}

TEST(ReturnCGIContent, ALocalRedirectSendsNothingAndNamesThePath) {
    CGIRun r("Location: next.html\n\n");
    EXPECT_EQ(r.Out(), "");
    EXPECT_EQ(r.s.curOp, opGet);
    EXPECT_STREQ(r.s.curHTTPPath, "/cgi-bin/dir/next.html");
}

TEST(ReturnCGIContent, NoOutputAnswers204) {
    CGIRun r("");
    Answer a = Split(r.Out());
    EXPECT_EQ(a.statusLine, "HTTP/1.1 204 No response");
    EXPECT_EQ(a.body, "");
    CGIRun e("", "/cgi-bin/t.sh", true);
    EXPECT_NE(e.Out().find("Gateway /cgi-bin/t.sh did not return content"), std::string::npos);
}

TEST(ReturnCGIContent, RawOutputGoesOutUnchanged) {
    std::string raw = "HTTP/1.0 299 Mine\r\nX: y\r\n\r\n\x01\x02body";
    CGIRun r(raw);
    EXPECT_EQ(r.Out(), raw);
    std::string nph = "Status: 404 x\n\nbody";
    CGIRun n(nph, "/cgi-bin/nph-t.sh");
    EXPECT_EQ(n.Out(), nph);
}

// The body follows its head's framing: what a redirect or a bodiless status does not announce is
// not sent (it would be read as the start of the next answer), and a Range request does not cut a
// program's answer whose head announces it whole.
TEST(ReturnCGIContent, TheBodyIsWhatTheHeadAnnounces) {
    struct Case {
        const char* output;
        const char* statusLine;
        std::string body;
        const char* range;
    } cases[] = {
        {"Location: http://e/\n\nx", "HTTP/1.1 302 Found", "", nullptr},
        {"Status: 301 Moved\nLocation: http://e/\n\nmoved", "HTTP/1.1 301 Moved", "", nullptr},
        {"Status: 204 Empty\n\nx", "HTTP/1.1 204 Empty", "", nullptr},
        {"Status: 304 Same\n\nx", "HTTP/1.1 304 Same", "", nullptr},
        {"Status: 200 OK\nContent-type: text/plain\n\n0123456789", "HTTP/1.1 200 OK", "0123456789", "bytes=2-4"},
    };
    for (const Case& c : cases) {
        httptest::MemSession m;
        m.s.curOp = opCGI;
        snprintf(m.s.curHTTPPath, sizeof m.s.curHTTPPath, "/cgi-bin/dir/t.sh");
        if (c.range) {
            m.s.reqHeaders.Set("range", c.range);
            m.s.ParseRangeHeader();
            ASSERT_EQ(m.s.rangeActive, 1);
        }
        std::string output = c.output;
        m.s.ReturnCGIContent("/cgi-bin/t.sh", output.data(), output.size(), false);
        m.s.SndData(nullptr, 0, 1);
        Answer a = Split(m.Out());
        EXPECT_EQ(a.statusLine, c.statusLine) << c.output;
        EXPECT_EQ(a.body, c.body) << c.output;
        std::string length = a.Get("Content-Length");
        if (length != "<none>") EXPECT_EQ(length, std::to_string(c.body.size())) << c.output;
        EXPECT_EQ(a.Count("Content-Range"), 0) << c.output;
    }
}

TEST(ReturnCGIContent, ABinaryBodyArrivesWhole) {
    std::string body;
    for (int i = 0; i < 20000; i++) body += char(i * 7);
    CGIRun r("Content-type: application/octet-stream\r\n\r\n" + body);
    Answer a = Split(r.Out());
    EXPECT_EQ(a.Get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(a.Get("Content-Length"), std::to_string(body.size()));
    EXPECT_TRUE(a.body == body) << a.body.size();
}

}  // namespace
