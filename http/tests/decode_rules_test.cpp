// The decoder's use of the rule documents and the CGI runner: aliases and script aliases, the CGI
// directories, URL handlers with their answers, redirects and rewrites, and where XML posts and
// other posts go. The rules are a scripted double installed for each test.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "http/http_session.h"

namespace {

// Stands in for the rule documents and the CGI runner. A test fills in the answers; the session
// calls the overrides while it decodes a request, and each call is logged in calls as a word and
// its arguments, so a test can check what was asked as well as what was answered.
struct ScriptedRules : HTTPRequestRules {
    // Work path -> (new path, script alias).
    std::map<std::string, std::pair<std::string, bool>> aliases;
    // Work path prefix -> handler.
    std::map<std::string, HTTPURLHandlerMatch> handlers;
    // When set, this wins over the handlers table, which is then not looked at.
    bool handlerForEveryPath = false;
    HTTPURLHandlerMatch every;
    // A nonzero value is returned before anything is sent, so the session has to make the error
    // answer itself.
    ZPErr cgiResult = 0;
    std::string cgiHandBack;  // a local document the program names instead of answering
    std::vector<std::string> calls;

    bool MatchAliases(CICHTTP&, const char* workPath, char* out, size_t size, bool* script) override {
        // Logged before the lookup, so questions that find nothing are recorded as well.
        calls.push_back(std::string("alias ") + workPath);
        // The whole work path is the key, query included: "/old/page?x=1" matches, "/old/page"
        // would not.
        auto it = aliases.find(workPath);
        if (it == aliases.end()) return false;
        snprintf(out, size, "%s", it->second.first.c_str());
        *script = it->second.second;
        return true;
    }
    bool FindURLHandler(CICHTTP&, const char* workPath, HTTPURLHandlerMatch* match) override {
        calls.push_back(std::string("handler ") + workPath);
        if (handlerForEveryPath) {
            *match = every;
            // Each answer is one character longer than the question, so the rewriting never
            // settles by itself.
            match->rewritten = std::string(workPath) + "x";
            return true;
        }
        // The map is walked in sorted order and the first prefix that fits wins, not the longest:
        // "/a" would hide "/ab". Keep the prefixes of one test from overlapping.
        for (auto& [prefix, h] : handlers)
            if (std::string(workPath).rfind(prefix, 0) == 0) {
                *match = h;
                return true;
            }
        return false;
    }
    void ApplyHeaderMatchRules(CICHTTP& s, bool force) override {
        // With no plug-in set the entry ends in a blank, as in "rules force ", and tests must
        // spell it that way.
        calls.push_back(std::string("rules ") + (force ? "force " : "") + s.settings.plugin);
    }
    ZPErr ExecCGI(CICHTTP& s, const char* method, const char* workPath) override {
        calls.push_back(std::string("cgi ") + method + " " + workPath);
        if (cgiResult) return cgiResult;
        if (!cgiHandBack.empty()) {
            // Handing back works through the session itself: the path and the operation are
            // replaced and 0 is returned with nothing sent, which leaves the answer to the
            // session.
            snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", cgiHandBack.c_str());
            s.curOp = opGet;
            return 0;
        }
        std::string body = "program output";
        s.HTTPSendHeaders(HTTPHead(200).Type("text/plain").Length(int64_t(body.size())));
        s.SndText(body);
        return 0;
    }
    // Compares whole entries, so the method, path and query must all agree.
    bool Called(const std::string& what) const {
        for (const std::string& c : calls)
            if (c == what) return true;
        return false;
    }
};

class DecodeRulesTest : public ::testing::Test {
  protected:
    // The session reaches the rules through a global setting. TearDown clears it because rules is
    // a member of the fixture and is gone after the test.
    void SetUp() override { HTTPSetRequestRules(&rules); }
    void TearDown() override { HTTPSetRequestRules(nullptr); }
    // One request through a whole session; what it answered.
    std::string Run(const std::string& request) {
        // The output is copied into the result before s is destroyed, so the caller does not
        // depend on the stream's lifetime.
        auto* mem = new CHTTPMemStream(request);
        CICHTTP s;
        s.RunOn(mem);
        return mem->Output();
    }
    ScriptedRules rules;
};

// Without a line end the whole output comes back, which makes a failed comparison show what was
// really sent.
std::string StatusOf(const std::string& out) { return out.substr(0, out.find("\r\n")); }

std::string HeaderOf(const std::string& out, const std::string& name) {
    size_t at = out.find("\r\n" + name + ": ");
    if (at == std::string::npos || at > out.find("\r\n\r\n")) return "<none>";
    // Skips the line end and the colon with its blank, two characters each: for Location that is 8
    // + 4 = 12.
    at += name.size() + 4;
    return out.substr(at, out.find("\r\n", at) - at);
}

std::string BodyOf(const std::string& out) {
    size_t at = out.find("\r\n\r\n");
    return at == std::string::npos ? "" : out.substr(at + 4);
}

// Header lines passed in more must carry their own line ends, because the blank line follows
// directly.
std::string Get(const std::string& path, const std::string& more = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: demo.example\r\n" + more + "\r\n";
}

// The length is taken from body, so an empty one announces 0.
std::string Post(const std::string& path, const std::string& type, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: demo.example\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(DecodeRulesTest, AliasesReplaceThePathOfGetsAndScriptAliasesRunPrograms) {
    rules.aliases["/old/page?x=1"] = {"/new/page", false};
    rules.aliases["/run/it"] = {"/cgi-bin/prog", true};
    rules.aliases["/form"] = {"/elsewhere", false};
    // A plain alias of a GET: the new path is served.
    std::string out = Run(Get("/old/page?x=1"));
    EXPECT_EQ(StatusOf(out), "HTTP/1.1 200 OK");
    EXPECT_NE(BodyOf(out).find("/new/page"), std::string::npos) << out;
    // A script alias: the program of the new path runs.
    out = Run(Get("/run/it"));
    EXPECT_TRUE(rules.Called("cgi GET /cgi-bin/prog")) << out;
    EXPECT_NE(out.find("program output"), std::string::npos);
    // A plain alias leaves a POST where it was: the program of the old path gets it.
    rules.calls.clear();
    // The answer is dropped on purpose; the log shows which path the program was run for.
    Run(Post("/form", "application/x-www-form-urlencoded", "a=b"));
    EXPECT_TRUE(rules.Called("cgi POST /form"));
}

// Error codes of the runner become statuses: 1030 gives 403, 1081 gives 404, and 7, a code with no
// status of its own here, gives 500.
TEST_F(DecodeRulesTest, TheCGIDirectoriesAndWhatTheRunnerAnswers) {
    struct Case {
        const char* name;
        std::string request;
        ZPErr result;
        const char* call;
        const char* status;
    } cases[] = {
        {"program answers", Get("/cgi-bin/prog?q=1"), 0, "cgi GET /cgi-bin/prog?q=1", "HTTP/1.1 200 OK"},
        {"any case", Get("/CGI-WIN/prog"), 0, "cgi GET /CGI-WIN/prog", "HTTP/1.1 200 OK"},
        {"refused path", Get("/cgi-bin/x"), 1030, "cgi GET /cgi-bin/x", "HTTP/1.1 403 Permission Denied"},
        {"no such program", Get("/cgi-bin/x"), 1081, "cgi GET /cgi-bin/x", "HTTP/1.1 404 Not Found"},
        {"program fails", Get("/cgi-bin/x"), 7, "cgi GET /cgi-bin/x", "HTTP/1.1 500 Internal Server Error"},
        {"a post of a form", Post("/submit", "application/x-www-form-urlencoded", "a=b"), 1081, "cgi POST /submit",
         "HTTP/1.1 404 Not Found"},
        // XML without a body goes to a program too.
        {"empty XML post", Post("/svc", "text/xml", ""), 0, "cgi POST /svc", "HTTP/1.1 200 OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases ask for the same "/cgi-bin/x", so an entry left from an earlier one would
        // satisfy the check below.
        rules.calls.clear();
        rules.cgiResult = c.result;
        std::string out = Run(c.request);
        EXPECT_TRUE(rules.Called(c.call)) << out;
        EXPECT_EQ(StatusOf(out), c.status) << out;
    }
}

TEST_F(DecodeRulesTest, AProgramThatNamesALocalDocumentHasItServed) {
    rules.cgiHandBack = "/local/doc";
    std::string out = Run(Get("/cgi-bin/redir"));
    EXPECT_EQ(StatusOf(out), "HTTP/1.1 200 OK");
    EXPECT_NE(BodyOf(out).find("/local/doc"), std::string::npos) << out;
}

TEST_F(DecodeRulesTest, XMLPostsAreActionsAndNeverReachAProgram) {
    struct Case {
        const char* name;
        std::string request;
        const char* status;
    } cases[] = {
        // Without action templates none of them is found; what matters here is that no program
        // gets the body (post_actions_test runs the templates).
        {"SOAP post", Post("/svc/GetItem", "application/soap+xml; charset=utf-8", "<Envelope/>"),
         "HTTP/1.1 404 Not Found"},
        {"action from the argument", Post("/?action=Do", "text/xml", "<a/>"), "HTTP/1.1 404 Not Found"},
        {"no action anywhere", Post("/", "text/xml", "<a/>"), "HTTP/1.1 404 Not Found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rules.calls.clear();
        std::string out = Run(c.request);
        EXPECT_EQ(StatusOf(out), c.status) << out;
        // rfind from position 0 tests the start of the entry, so any run of a program fails here
        // whatever its method or path.
        for (const std::string& call : rules.calls) EXPECT_NE(call.rfind("cgi ", 0), 0u) << call;
    }
}

TEST_F(DecodeRulesTest, URLHandlersAnswerRedirectAndRewrite) {
    // hasRewrite is kept apart from the text, so a null pointer means no rewrite at all and not an
    // empty one.
    auto handler = [](int32_t code, const char* rewrite) {
        HTTPURLHandlerMatch h;
        h.responseCode = code;
        h.hasRewrite = rewrite != nullptr;
        if (rewrite) h.rewritten = rewrite;
        return h;
    };
    rules.handlers["/gone"] = handler(410, nullptr);
    rules.handlers["/missing"] = handler(404, nullptr);
    rules.handlers["/secret"] = handler(403, nullptr);
    rules.handlers["/bad"] = handler(400, nullptr);
    rules.handlers["/auth"] = handler(401, nullptr);
    rules.handlers["/noted"] = handler(302, nullptr);  // below 400 without a rewrite: no effect
    // With code 0 the target decides: a URL on another host is a 302 to the browser, while a local
    // path, as for "/inside", is served in place with no Location.
    rules.handlers["/away"] = handler(0, "http://other.example/there");
    // An explicit 301 sends even a local path to the browser, made absolute with the request's
    // host.
    rules.handlers["/moved"] = handler(301, "/new/home");
    rules.handlers["/inside"] = handler(0, "/served/instead");
    struct Case {
        const char* path;
        const char* status;
        const char* location;  // "<none>" when none
        const char* body;      // a part of the body, "" when not looked at
    } cases[] = {
        {"/gone", "HTTP/1.1 410 Gone", "<none>", ""},
        {"/missing", "HTTP/1.1 404 Not Found", "<none>", ""},
        {"/secret", "HTTP/1.1 403 Permission Denied", "<none>", ""},
        {"/bad", "HTTP/1.1 400 Bad Request", "<none>", ""},
        // A 401 on a public site sends the browser to the login space.
        {"/auth", "HTTP/1.1 301 Moved Permanently", "http://demo.example/Login/__WWW/auth", ""},
        {"/noted", "HTTP/1.1 200 OK", "<none>", "/noted"},
        {"/away", "HTTP/1.1 302 Found", "http://other.example/there", ""},
        {"/moved", "HTTP/1.1 301 Moved Permanently", "http://demo.example/new/home", ""},
        {"/inside", "HTTP/1.1 200 OK", "<none>", "/served/instead"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string out = Run(Get(c.path));
        EXPECT_EQ(StatusOf(out), c.status) << out;
        EXPECT_EQ(HeaderOf(out, "Location"), c.location);
        // An empty string would be found in any body, so such cases skip the check.
        if (*c.body) {
            EXPECT_NE(BodyOf(out).find(c.body), std::string::npos) << out;
        }
    }
}

TEST_F(DecodeRulesTest, TenRewritesAtMostThenTheLastPathIsServed) {
    rules.handlerForEveryPath = true;
    // The code is left alone and the new path is local, so the rewrites stay inside the server.
    rules.every.hasRewrite = true;
    std::string out = Run(Get("/p"));
    int handlerCalls = 0;
    for (const std::string& c : rules.calls) handlerCalls += c.rfind("handler ", 0) == 0;
    EXPECT_EQ(handlerCalls, 10);
    EXPECT_EQ(StatusOf(out), "HTTP/1.1 200 OK");
    EXPECT_NE(BodyOf(out).find("/pxxxxxxxxxx"), std::string::npos) << out;  // the tenth rewrite
    // The check above would also pass with eleven letters, since ten are part of eleven; this one
    // sets the upper limit.
    EXPECT_EQ(BodyOf(out).find("/pxxxxxxxxxxx"), std::string::npos) << out;
}

TEST_F(DecodeRulesTest, AHandlersValuesAndHeadersComeWithTheAnswer) {
    HTTPURLHandlerMatch h;
    // Neither a code nor a rewrite is set, so the request goes on and is served with the handler's
    // values.
    h.plugin = "Viewer";
    h.templates = "My.Templates";
    h.index = "Start.HTML";
    h.headers = {"X-Handled: yes"};
    rules.handlers["/h"] = h;
    auto* mem = new CHTTPMemStream(Get("/h/page"));
    CICHTTP s;
    s.stream.reset(mem);
    s.serverVersion = 257;
    // The session is driven directly here, so its settings can be read once the request is done.
    s.HandleRequest();
    // The templates folder and the index name arrive in lower case, while the plug-in keeps its
    // spelling.
    EXPECT_STREQ(s.settings.templatesFolder, "my.templates");
    EXPECT_STREQ(s.indexName, "start.html");
    EXPECT_STREQ(s.settings.plugin, "Viewer");
    EXPECT_EQ(HeaderOf(mem->Output(), "X-Handled"), "yes") << mem->Output();
    // The header-match rules: once with force for the request, once more for the plug-in.
    EXPECT_TRUE(rules.Called("rules force "));
    // The forced entry had no plug-in name, so that call came before the handler's plug-in was in
    // place; this one came after.
    EXPECT_TRUE(rules.Called("rules Viewer"));
}

}  // namespace
