// Access-log lines in the three forms, which requests write none, and the escaping that keeps a
// client's text inside its field.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "http/http_session.h"

namespace {

struct LogSession {
    LogSession() {
        s.stream.reset(new CHTTPMemStream(""));
        s.accessLogFormat = 2006;
        snprintf(s.methodName, sizeof s.methodName, "GET");
        snprintf(s.versionText, sizeof s.versionText, "HTTP/1.1");
        snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/docs/a.html");
        snprintf(s.fullHTTPPath, sizeof s.fullHTTPPath, "http://demo.example/docs/a.html");
        s.pURLParser = std::make_unique<CURLParser>("/docs/a.html?x=1&y=2");
        s.reqHeaders.Set("host", "demo.example");
        s.reqHeaders.Set("user-agent", "Mozilla/5.0 \"quoted\" \\ agent");
        s.reqHeaders.Set("referer", "http://ref.example/p");
        s.statusCode = 200;
        s.bytesSent = 1534;
    }
    // The line with its bracketed date replaced by "DATE" (the date is checked on its own).
    std::string Line(std::string* date = nullptr) {
        char line[2048];
        if (!s.MakeAccessLogLine("192.0.2.7", line, sizeof line)) return "<none>";
        std::string l = line;
        size_t a = l.find('['), b = l.find(']');
        if (a != std::string::npos && b != std::string::npos && a < b) {
            if (date) *date = l.substr(a + 1, b - a - 1);
            l = l.substr(0, a + 1) + "DATE" + l.substr(b);
        }
        return l;
    }
    CICHTTP s;
};

}  // namespace

TEST(HTTPAccessLog, ThreeForms) {
    {
        LogSession t;
        std::string date;
        EXPECT_EQ(t.Line(&date),
                  "192.0.2.7 - - [DATE] \"GET http://demo.example/docs/a.html?x=1&y=2 HTTP/1.1\" 200 1534");
        EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d\d/(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/\d{4}:)"
                                                      R"(\d\d:\d\d:\d\d [+-]\d{4})")))
            << date;
    }
    {
        LogSession t;
        t.s.accessLogDetail = 2;
        snprintf(t.s.userID, sizeof t.s.userID, "carol");
        t.s.logLoggedIn = 1;
        t.s.isUserLogin = 1;
        EXPECT_EQ(t.Line(), "192.0.2.7 - carol [DATE] \"GET http://demo.example/docs/a.html?x=1&y=2 HTTP/1.1\" 200 "
                            "1534 \"http://ref.example/p\" \"Mozilla/5.0 \\\"quoted\\\" \\\\ agent\"");
    }
    {
        LogSession t;
        t.s.accessLogDetail = 1;
        t.s.reqHeaders.Set("user-agent", "tab\there\r\n");
        EXPECT_EQ(t.Line(), "192.0.2.7\t\tGET\tdemo.example\t/docs/a.html\ttab\\x09here\\x0d\\x0a\thttp://ref.example/p");
    }
    {
        LogSession t;
        t.s.accessLogDetail = 1;
        t.s.accessLogFormat = 2007;
        std::string line = t.Line();
        EXPECT_EQ(line.substr(0, 1), "[");
        EXPECT_NE(line.find("] 192.0.2.7\t\tGET\tdemo.example\t"), std::string::npos) << line;
    }
    {
        // No query: no "?"; status 0 is written as 200; any other detail value is the common form.
        LogSession t;
        t.s.pURLParser = std::make_unique<CURLParser>("/docs/a.html");
        t.s.statusCode = 0;
        t.s.accessLogDetail = 7;
        EXPECT_EQ(t.Line(), "192.0.2.7 - - [DATE] \"GET http://demo.example/docs/a.html HTTP/1.1\" 200 1534");
    }
}

TEST(HTTPAccessLog, RequestsThatWriteNoLine) {
    struct Case {
        const char* name;
        void (*setup)(CICHTTP&);
        bool wantLine;
    } cases[] = {
        {"no access log configured", [](CICHTTP& s) { s.accessLogFormat = 2005; }, false},
        {"logged in, not logged", [](CICHTTP& s) { s.isUserLogin = 1; }, false},
        {"logged in, logged", [](CICHTTP& s) { s.isUserLogin = 1; s.logLoggedIn = 1; }, true},
        {"template folder", [](CICHTTP& s) { s.pURLParser = std::make_unique<CURLParser>("/.TEMPLATES/x.css"); }, false},
        {"template folder, logged", [](CICHTTP& s) {
             s.pURLParser = std::make_unique<CURLParser>("/.templates/x.css");
             s.logTemplates = 1;
         },
         true},
        {"login form", [](CICHTTP& s) { s.loginFormMark = 1; }, false},
        {"login form answered 401", [](CICHTTP& s) { s.loginFormMark = 1; s.statusCode = 401; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogSession t;
        c.setup(t.s);
        EXPECT_EQ(t.Line() != "<none>", c.wantLine);
    }
    // The mark of the login form is used up by its own request.
    LogSession t;
    t.s.loginFormMark = 1;
    EXPECT_EQ(t.Line(), "<none>");
    EXPECT_NE(t.Line(), "<none>");
}

TEST(HTTPAccessLog, AQuoteInTheAgentKeepsTheCombinedFields) {
    LogSession t;
    t.s.accessLogDetail = 2;
    t.s.reqHeaders.Set("user-agent", "x\" 999 \"forged");
    t.s.reqHeaders.Set("referer", std::string(600, '\\').c_str());
    std::string line = t.Line();
    // The combined form read back: request, status, bytes, referer and agent, quotes escaped.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m,
                                 std::regex(R"re(\S+ - \S+ \[DATE\] "((?:[^"\\]|\\.)*)" (\d+) (\d+) "((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)")re")))
        << line;
    EXPECT_EQ(m[2], "200");
    EXPECT_EQ(m[3], "1534");
    EXPECT_EQ(m[4].str(), std::string(512, '\\'));  // 256 backslashes, each escaped
    EXPECT_EQ(m[5], "x\\\" 999 \\\"forged");
}

TEST(HTTPAccessLog, APartialAnswerIsLoggedWithItsStatus) {
    // The line tells the status the client got: 206 where the head cut a range from a whole
    // body, 200 where the range did not apply and the body went whole.
    struct Case {
        int64_t first, last, length;
        const char* wantStatus;
    } cases[] = {
        {0, 99, 1000, "206"}, {900, -1, 1000, "206"}, {-1, 10, 1000, "206"}, {1000, 1100, 1000, "200"}, {5, 2, 1000, "200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "-" + std::to_string(c.last));
        LogSession t;
        t.s.statusCode = 0;
        t.s.serverVersion = 257;
        t.s.rangeActive = 1;
        t.s.rangeFirst = c.first;
        t.s.rangeLast = c.last;
        ASSERT_EQ(t.s.HTTPSendHeaders(HTTPHead(200).Type("application/octet-stream").Length(c.length)), 0);
        std::string line = t.Line();
        EXPECT_NE(line.find(std::string("HTTP/1.1\" ") + c.wantStatus + " "), std::string::npos) << line;
    }
}
