// Clippings apart from the core server: what an account names, the header lines of the message,
// and fetches against scripted web servers on loopback, each row one answer (or a few) with the
// request that must go out and what is filed. The fetch runs on a task of the kernel, as the
// session runs it.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "clients/feed_template.h"
#include "clients/http_client.h"
#include "clients/http_msg.h"
#include "http/dav/client_records.h"
#include "http_script_server.h"
#include "tcpconn/tcp_conn.h"
#include "tcpconn_testkit.h"

namespace {

ImportAccount Account(const char* host, const char* uid, const char* password = "", int32_t port = 80) {
    ImportAccount a;
    a.Type = kImportHTTP;
    std::snprintf(a.hostName, sizeof a.hostName, "%s", host);
    std::snprintf(a.UID, sizeof a.UID, "%s", uid);
    std::snprintf(a.password, sizeof a.password, "%s", password);
    a.Port = port;
    return a;
}

TEST(Clipping, WhatAnAccountNames) {
    const std::string longUID(60, 'u'), longRest(40, 'p');
    struct Case {
        ImportAccount account;
        ClippingRefusal refusal;
        const char* url;
        bool form, urgent;
    } cases[] = {
        {Account("!www.example.com", "/news/index.html"), ClippingRefusal::kNone, "http://www.example.com/news/index.html",
         false, false},
        {Account("!!forms.example.com", "/f?a=1"), ClippingRefusal::kNone, "http://forms.example.com/f?a=1", true, false},
        {Account("!www.example.com", "!/hot.html"), ClippingRefusal::kNone, "http://www.example.com/hot.html", false,
         true},
        {Account("!www.example.com", "page.html"), ClippingRefusal::kNone, "http://www.example.com/page.html", false,
         false},
        // The password continues the path; nothing of it is cut.
        {Account("!www.example.com", ("/" + longUID).c_str(), longRest.c_str()), ClippingRefusal::kNone,
         nullptr, false, false},
        // The directory moves a path after the port behind the host: that path is the page.
        {Account("!127.0.0.1/clips/today.html", "bob.web", "", 2081), ClippingRefusal::kNone,
         "http://127.0.0.1:2081/clips/today.html", false, false},
        {Account("!secure.example.com", "/p", "", 443), ClippingRefusal::kNone, "https://secure.example.com/p", false,
         false},
        {Account("!www.example.com", "/p", "", 0), ClippingRefusal::kNone, "http://www.example.com/p", false, false},
        {Account("www.example.com", "/p"), ClippingRefusal::kBadHost, nullptr, false, false},
        {Account("!www.example.com", ""), ClippingRefusal::kBadURL, nullptr, false, false},
        {Account("!", "/p"), ClippingRefusal::kNullHost, nullptr, false, false},
        {Account("!!", "/p"), ClippingRefusal::kNullHost, nullptr, false, false},
    };
    for (const Case& c : cases) {
        ClippingTarget t;
        const std::string shown = std::string(c.account.hostName) + " | " + c.account.UID;
        ASSERT_EQ(ReadClippingAccount(c.account, &t), c.refusal) << shown;
        if (c.refusal != ClippingRefusal::kNone) continue;
        EXPECT_EQ(t.form, c.form) << shown;
        EXPECT_EQ(t.urgent, c.urgent) << shown;
        if (c.url) EXPECT_EQ(t.URL(), c.url) << shown;
    }
    ClippingTarget t;
    ASSERT_EQ(ReadClippingAccount(cases[4].account, &t), ClippingRefusal::kNone);
    EXPECT_EQ(t.path, "/" + longUID + longRest);
}

TEST(Clipping, HeaderLines) {
    ClippingHeaderFacts f;
    f.peerIP = "192.0.2.7";
    f.domain = "demo.example";
    f.version = "1.2";
    f.transientID = 42;
    f.timeText = "12:00:00";
    f.zoneText = "+0100";
    f.dateText = "Thu, 01 Jan 2026 12:00:00 +0100";
    f.to = "demo@demo.example";
    f.iconID = 3;
    f.lastModified = {"Wed, 31 Dec 2025 10:00:00 GMT", "Tue, 30 Dec 2025 10:00:00 \"GMT\""};
    ClippingTarget page;
    page.host = "www.example.com";
    page.path = "/a.html";
    const std::vector<std::string> pageLines = {
        "X-MG-HTTP-Received: from www.example.com [192.0.2.7]",
        "\tby demo.example (Rivorovovu HTTP Client v1.2)",
        "\ttransient id 42; 12:00:00 +0100",
        "Date: Thu, 01 Jan 2026 12:00:00 +0100",
        "Subject: http://www.example.com/a.html",
        "To: demo@demo.example",
        "MIME-Version: 1.0",
        "Content-Type: text/html",
        "X-MG-SiteID: -253164628",
        "X-MG-Icon-ID: 3",
        "X-MG-Form-ID: 11093",
        "X-MG-Form-Data: 8010 0 \"www.example.com\"",
        "X-MG-Form-Data: 1002 0 \"Wed, 31 Dec 2025 10:00:00 GMT\"",
        "X-MG-Form-Data: 1002 0 \"Tue, 30 Dec 2025 10:00:00 GMT\"",
    };
    EXPECT_EQ(ClippingHeaderLines(page, f), pageLines);
    ClippingTarget form = page;
    form.form = form.urgent = true;
    form.port = 8080;
    f.lastModified.clear();
    f.charset = "utf-8";
    const std::vector<std::string> formLines = {
        "X-MG-HTTP-Received: from www.example.com [192.0.2.7]",
        "\tby demo.example (Rivorovovu HTTP Client v1.2)",
        "\ttransient id 42; 12:00:00 +0100",
        "Date: Thu, 01 Jan 2026 12:00:00 +0100",
        "Subject: http://www.example.com:8080/a.html",
        "To: demo@demo.example",
        "Priority: urgent",
        "MIME-Version: 1.0",
        "Content-Type: text/html; charset=utf-8",
        "X-MG-SiteID: -253164628",
        "X-MG-Icon-ID: 3",
        "X-MG-Form-ID: 69",
        "X-MG-Form-Data: 1017 0 \"www.example.com\"",
        "X-MG-Form-Data: 1023 0 \"http://www.example.com:8080/a.html\"",
        "X-MG-Form-Data: 1500 0 \"http://www.example.com:8080/a.html\"",
        "X-MG-Form-Data: 8012 0 \"http://www.example.com:8080/a.html\"",
        "X-MG-Form-Data: 1501 7 1502",
    };
    EXPECT_EQ(ClippingHeaderLines(form, f), formLines);
}

// The session side of a fetch: what it was handed, as one text. B(status,Last-Modified) when the
// page began, its lines, then E (ended) or D (dropped).
class PageHost : public ClippingHost {
  public:
    std::string got;
    std::vector<std::string> lines;
    uint64_t lineBytes = 0;
    bool keepLines = true;
    char verdict = 'F';     // F filed, R rejected, A aborted
    int32_t beginError = 0;
    int stopAfter = -1;     // PageLine answers false from that line on
    std::vector<std::string> logs;

    int32_t BeginPage(const HTTPClientResponse& r, const char* peer) override {
        got += "B(" + std::to_string(r.status) + "," + r.headers.GetValue("Last-Modified") + "," + peer + ")";
        return beginError;
    }
    bool PageLine(const char* text, size_t length) override {
        if (stopAfter >= 0 && int(lines.size()) >= stopAfter) return false;
        lineBytes += length;
        if (keepLines) lines.emplace_back(text, length);
        else lines.emplace_back();
        return true;
    }
    CollectorVerdict EndPage() override {
        got += "E";
        return verdict == 'R' ? CollectorVerdict::kRejected : verdict == 'A' ? CollectorVerdict::kAborted
                                                                             : CollectorVerdict::kFiled;
    }
    void DropPage() override { got += "D"; }
    void Log(int, const char* text) override { logs.push_back(text); }
    std::string Lines() const {
        std::string s;
        for (size_t i = 0; i < lines.size(); i++) s += (i ? "|" : "") + lines[i];
        return s;
    }
};

// The scripted servers are on loopback: a rule names their pages, as the seed's names bob's.
constexpr char kLoopbackPages[] = "+http://127.0.0.1:*/*\n";

void LoadRules(const char* doc) {
    ReleaseFeedBlockLists();
    RSSFeedBlock::HandleFilterData(doc, std::strlen(doc), true);
}

class ClippingFetch : public ::testing::Test {
  protected:
    void SetUp() override {
        TCPConnInit(nullptr);
        LoadRules(kLoopbackPages);
    }
    void TearDown() override {
        ReleaseFeedBlockLists();
        TCPConnEnd();
    }
    static ClippingResult Run(const ClippingTarget& t, PageHost* host, uint32_t timeout = 20) {
        ClippingResult r;
        tk::RunInKernel([&] { r = FetchClipping(t, timeout, "demo", host); });
        return r;
    }
    static ClippingTarget Target(uint16_t port, const char* path = "/page.html") {
        ClippingTarget t;
        t.host = "127.0.0.1";
        t.port = port;
        t.path = path;
        return t;
    }
};

std::string Answer(const std::string& status, const std::string& body, const std::string& more = "") {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + more + "\r\n" + body;
}

const char kPage[] = "<!DOCTYPE html>\r\n\r\n<HTML>\r\n<body>\r\n\r\n<p>a</p></body>\r\n</html>\r\n";

TEST_F(ClippingFetch, AnswersAndWhatIsFiled) {
    struct Row {
        const char* name;
        std::vector<hs::Answer> answers;
        char verdict;
        ClippingOutcome outcome;
        const char* got;
        const char* lines;
        int requests;
    } rows[] = {
        {"a 200 page: every line, the empty ones and those before <html> included", {hs::Keep(Answer("200 OK", kPage))},
         'F', ClippingOutcome::kFiled, "B(200,,127.0.0.1)E", "<!DOCTYPE html>||<HTML>|<body>||<p>a</p></body>|</html>", 1},
        {"Last-Modified reaches the header; LF line ends, a last line without one",
         {hs::Keep(Answer("200 OK", "<html>\n\n<p>x</p>\n</html>", "Last-Modified: Wed, 31 Dec 2025 10:00:00 GMT\r\n"))},
         'F', ClippingOutcome::kFiled, "B(200,Wed, 31 Dec 2025 10:00:00 GMT,127.0.0.1)E", "<html>||<p>x</p>|</html>", 1},
        {"chunked", {hs::Keep("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n<htm\r\n7\r\nl>\r\nx\r\n\r\n0\r\n\r\n")},
         'F', ClippingOutcome::kFiled, "B(200,,127.0.0.1)E", "<html>|x", 1},
        {"a body up to the close", {hs::Closing("HTTP/1.0 200 OK\r\n\r\n<html>\r\nend")}, 'F', ClippingOutcome::kFiled,
         "B(200,,127.0.0.1)E", "<html>|end", 1},
        {"an empty 200 answer is a message of headers only", {hs::Keep(Answer("200 OK", ""))}, 'F',
         ClippingOutcome::kFiled, "B(200,,127.0.0.1)E", "", 1},
        {"404 with an HTML body: not filed", {hs::Keep(Answer("404 Not Found", "<html>gone</html>"))}, 'F',
         ClippingOutcome::kStatus, "", "", 1},
        {"500: not filed", {hs::Keep(Answer("500 Oops", "<html>x</html>"))}, 'F', ClippingOutcome::kStatus, "", "", 1},
        {"a redirect is followed to its page", {hs::Keep("HTTP/1.1 302 Found\r\nLocation: /moved.html\r\nContent-Length: 0\r\n\r\n"),
                                                hs::Keep(Answer("200 OK", "<html>moved</html>"))},
         'F', ClippingOutcome::kFiled, "B(200,,127.0.0.1)E", "<html>moved</html>", 2},
        {"a body cut short by the close: dropped", {hs::Closing("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<html>\r\nhalf")},
         'F', ClippingOutcome::kCut, "B(200,,127.0.0.1)D", "<html>|half", 1},
        {"a mail rule refuses the page", {hs::Keep(Answer("200 OK", "<html>spam</html>"))}, 'R',
         ClippingOutcome::kRejected, "B(200,,127.0.0.1)E", "<html>spam</html>", 1},
        {"a close without an answer", {hs::Silent()}, 'F', ClippingOutcome::kFailed, "", "", 1},
    };
    for (const Row& row : rows) {
        hs::ScriptServer server(row.answers);
        PageHost host;
        host.verdict = row.verdict;
        const ClippingResult r = Run(Target(server.Port()), &host);
        EXPECT_EQ(r.outcome, row.outcome) << row.name;
        EXPECT_EQ(host.got, row.got) << row.name;
        EXPECT_EQ(host.Lines(), row.lines) << row.name;
        ASSERT_EQ(int(server.Requests().size()), row.requests) << row.name;
        const std::string request = server.Request(0);
        EXPECT_EQ(request.rfind("GET /page.html HTTP/1.1\r\n", 0), 0u) << row.name << "\n" << request;
        std::string lower = request;
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_NE(lower.find("\r\nuser-agent: mg http sucker\r\n"), std::string::npos) << request;
        EXPECT_NE(lower.find("\r\naccept: */*\r\n"), std::string::npos) << request;
        EXPECT_NE(lower.find("\r\nhost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"), std::string::npos)
            << request;
        if (row.outcome == ClippingOutcome::kStatus) {
            ASSERT_FALSE(host.logs.empty()) << row.name;
            EXPECT_NE(host.logs.back().find("Error collecting clippings for user demo"), std::string::npos)
                << host.logs.back();
        }
    }
}

TEST_F(ClippingFetch, NoServer) {
    const uint16_t port = tk::FreePort();
    PageHost host;
    const ClippingResult r = Run(Target(port), &host);
    EXPECT_EQ(r.outcome, ClippingOutcome::kNoAnswer);
    EXPECT_EQ(host.got, "");
    ASSERT_FALSE(host.logs.empty());
    EXPECT_EQ(host.logs.back(), "Error connecting to 127.0.0.1 for user demo: remote host did not respond");
}

// The session's refusals stop the fetch: the open fails, or the link goes during the page.
TEST_F(ClippingFetch, TheHostStopsIt) {
    std::string big;
    for (int i = 0; i < 20000; i++) big += "<p>line " + std::to_string(i) + "</p>\r\n";
    {
        hs::ScriptServer server({hs::Keep(Answer("200 OK", big))});
        PageHost host;
        host.beginError = 7001;
        const ClippingResult r = Run(Target(server.Port()), &host);
        EXPECT_EQ(r.outcome, ClippingOutcome::kAborted);
        EXPECT_EQ(host.got, "B(200,,127.0.0.1)");
        EXPECT_TRUE(host.lines.empty());
    }
    {
        hs::ScriptServer server({hs::Keep(Answer("200 OK", big))});
        PageHost host;
        host.stopAfter = 10;
        const ClippingResult r = Run(Target(server.Port()), &host);
        EXPECT_EQ(r.outcome, ClippingOutcome::kAborted);
        EXPECT_EQ(host.got, "B(200,,127.0.0.1)D");
        EXPECT_EQ(host.lines.size(), 10u);
    }
}

// A page of 20 MB is filed whole, line for line.
TEST_F(ClippingFetch, TwentyMegabytePage) {
    std::string body = "<html>\n";
    size_t lines = 1;
    while (body.size() < (20u << 20)) {
        body += "<p>" + std::string(200, char('a' + lines % 26)) + "</p>\n";
        lines++;
    }
    hs::ScriptServer server({hs::Keep(Answer("200 OK", body))});
    PageHost host;
    host.keepLines = false;
    const ClippingResult r = Run(Target(server.Port()), &host);
    EXPECT_EQ(r.outcome, ClippingOutcome::kFiled);
    EXPECT_EQ(host.got, "B(200,,127.0.0.1)E");
    EXPECT_EQ(host.lines.size(), lines);
    EXPECT_EQ(host.lineBytes, body.size() - lines);  // the LF of every line
}

// A page on this machine that no rule names is not fetched: the server never sees a connection,
// and the refusal is logged. So is a redirect from a named page to one that is not, and a page a
// block line names though an exception names it too.
TEST_F(ClippingFetch, APageOnThisMachineNeedsARule) {
    hs::ScriptServer target({hs::Keep(Answer("200 OK", "<html>secret</html>"))});
    hs::ScriptServer first({hs::Keep("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" +
                                     std::to_string(target.Port()) + "/secret.html\r\nContent-Length: 0\r\n\r\n")});
    const std::string targetPort = std::to_string(target.Port()), firstPort = std::to_string(first.Port());
    struct Row {
        const char* name;
        std::string rules;
        uint16_t port;
        std::string refusal;
        int firstAccepts;
    } rows[] = {
        {"no rules", "", target.Port(),
         "Error collecting clippings for user demo: Web page http://127.0.0.1:" + targetPort +
             "/page.html refused: its address 127.0.0.1 is on this machine, link-local or private, and no rule names it",
         0},
        {"another page named", "+http://127.0.0.1:" + firstPort + "/*\n", target.Port(),
         "Error collecting clippings for user demo: Web page http://127.0.0.1:" + targetPort +
             "/page.html refused: its address 127.0.0.1 is on this machine, link-local or private, and no rule names it",
         0},
        {"a redirect to a page not named", "+http://127.0.0.1:" + firstPort + "/*\n", first.Port(),
         "Error collecting clippings for user demo: Web page http://127.0.0.1:" + targetPort +
             "/secret.html refused: its address 127.0.0.1 is on this machine, link-local or private, and no rule "
             "names it",
         1},
        {"a block line of the address", "+http://127.0.0.1:*/*\nhttp://127.*\n", target.Port(),
         "Error collecting clippings for user demo: Web page http://127.0.0.1:" + targetPort +
             "/page.html refused: its address 127.0.0.1 is on this machine, link-local or private, and a block line "
             "names it",
         0},
    };
    int firstAccepts = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoadRules(row.rules.c_str());
        PageHost host;
        const ClippingResult r = Run(Target(row.port), &host);
        EXPECT_EQ(r.outcome, ClippingOutcome::kRefused);
        EXPECT_EQ(r.error, kHTTPClnPeerRefused);
        EXPECT_EQ(host.got, "");
        ASSERT_FALSE(host.logs.empty());
        EXPECT_EQ(host.logs[0], row.refusal);
        firstAccepts += row.firstAccepts;
        EXPECT_EQ(first.Accepts(), firstAccepts);
    }
    EXPECT_EQ(target.Accepts(), 0);
    // Named, the same page is fetched.
    LoadRules(("+http://127.0.0.1:" + targetPort + "/page.html\n").c_str());
    PageHost host;
    EXPECT_EQ(Run(Target(target.Port()), &host).outcome, ClippingOutcome::kFiled);
    EXPECT_EQ(host.Lines(), "<html>secret</html>");
    EXPECT_EQ(target.Accepts(), 1);
}

TEST_F(ClippingFetch, AServerThatNeverAnswersTimesOut) {
    hs::ScriptServer server({hs::Hold()});
    PageHost host;
    const ClippingResult r = Run(Target(server.Port()), &host, 1);
    EXPECT_EQ(r.outcome, ClippingOutcome::kTimedOut);
    EXPECT_EQ(host.got, "");
}

}  // namespace
