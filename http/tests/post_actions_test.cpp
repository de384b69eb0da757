// XML and SOAP posts run the action template they name (as a form or as a page template), and
// the outbound HTTP client operation is refused as the settings and the login say; each over a
// whole session with recording doubles of the template layer and the rules.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "http/http_session.h"

namespace {

// Templates by name; what was loaded, run and released.
struct RecordingTemplates : HTTPTemplates {
    // Load hands out pointers to these strings, so the map must not be refilled between a Load and
    // its Release.
    std::map<std::string, std::string> texts;
    std::vector<std::string> calls;
    // Successful loads less releases. A lookup that finds nothing leaves it alone, so 0 after a
    // run means that each loaded template was given back once.
    int held = 0;

    // The call is logged before the lookup, so a name without a template still leaves a "load"
    // entry, with no run or release after it.
    const void* Load(CICHTTP&, const char* name, HTTPTagTable table) override {
        calls.push_back(std::string("load ") + name + (table == HTTPTagTable::kList ? " list" : " form"));
        auto it = texts.find(name);
        if (it == texts.end()) return nullptr;
        held++;
        return &it->second;
    }
    // Shared by both kinds of run. The logged number is a page's flags or a form's mode, and "
    // item" is added only for a non-null item, so an expected "page 1" also says that no item was
    // passed.
    ZPErr Write(CICHTTP& s, const char* kind, const void* compiled, int32_t flags, void* item) {
        calls.push_back(std::string(kind) + " " + std::to_string(flags) + (item ? " item" : ""));
        const std::string& text = *static_cast<const std::string*>(compiled);
        // The declared length is the text's own size, which lets a client on a kept-alive
        // connection find where the next answer starts. If the head fails, its error is returned
        // and no body is sent.
        if (ZPErr r = s.HTTPSendHeaders(HTTPHead(200).Type("text/xml").Length(int64_t(text.size()))))
            return r;
        return s.SndData(text.data(), int64_t(text.size()));
    }
    ZPErr RunPage(CICHTTP& s, const void* compiled, int32_t flags, void* item) override {
        return Write(s, "page", compiled, flags, item);
    }
    ZPErr RunForm(CICHTTP& s, const void* compiled, int32_t mode, void* item) override {
        return Write(s, "form", compiled, mode, item);
    }
    void Release(CICHTTP&, const void*) override {
        held--;
        calls.push_back("release");
    }
};

// No aliases or handlers; the header-match rules set the HTTP client switch; a program answers
// every CGI path.
struct PlainRules : HTTPRequestRules {
    // The session lives only inside Run, so a test sets the switch here and ApplyHeaderMatchRules
    // copies it into that session's settings.
    int32_t clientEnable = 2;
    std::vector<std::string> cgi;
    bool MatchAliases(CICHTTP&, const char*, char*, size_t, bool*) override { return false; }
    bool FindURLHandler(CICHTTP&, const char*, HTTPURLHandlerMatch*) override { return false; }
    void ApplyHeaderMatchRules(CICHTTP& s, bool) override { s.settings.httpClientEnable = clientEnable; }
    // Logs the method and path, then gives a complete answer with its length, so "program output"
    // in a test's output proves that a request reached a program.
    ZPErr ExecCGI(CICHTTP& s, const char* method, const char* workPath) override {
        cgi.push_back(std::string(method) + " " + workPath);
        std::string body = "program output";
        s.HTTPSendHeaders(HTTPHead(200).Type("text/plain").Length(int64_t(body.size())));
        s.SndText(body);
        return 0;
    }
};

class PostActions : public ::testing::Test {
protected:
    void SetUp() override {
        HTTPSetRequestRules(&rules);
        HTTPSetTemplates(&templates);
    }
    // The registered pointers refer to members of this fixture, so they are taken back before the
    // fixture is destroyed.
    void TearDown() override {
        HTTPSetTemplates(nullptr);
        HTTPSetRequestRules(nullptr);
    }
    // Serves the whole input as one connection with a fresh session. The output is copied into the
    // result before s is destroyed, and the stream is not deleted here.
    std::string Run(const std::string& input) {
        auto* mem = new CHTTPMemStream(input);
        CICHTTP s;
        s.RunOn(mem);
        return mem->Output();
    }
    RecordingTemplates templates;
    PlainRules rules;
};

// The text in more goes straight before Content-Length, so it must be complete header lines, each
// with its own line end.
std::string Post(const std::string& path, const std::string& type, const std::string& body,
                 const std::string& more = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: demo.example\r\nContent-Type: " + type + "\r\n" + more +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string StatusOf(const std::string& out) { return out.substr(0, out.find("\r\n")); }

TEST_F(PostActions, TheNamedTemplateRunsAsAFormOrAPage) {
    // The double looks names up by exact case, so My.formaction and My.FormAction are separate
    // entries. Their different texts show that the name reaches Load with its case unchanged.
    templates.texts = {{"GetItem.action", "<item/>"},
                       {"Do.action", "<done/>"},
                       {"My.formaction", "<form/>"},
                       {"My.FormAction", "<Form/>"},
                       {"My.other", "<other/>"},
                       {"Q.action", "<q/>"}};
    struct Case {
        const char* name;
        std::string request;
        std::vector<std::string> calls;
        std::string body;  // empty: 404
    } cases[] = {
        {"SOAP, the header's quoted name",
         Post("/svc", "application/soap+xml; charset=utf-8", "<Envelope/>", "SOAPAction: \"GetItem\"\r\n"),
         {"load GetItem.action list", "page 1", "release"}, "<item/>"},
        {"the argument before the header", Post("/svc?action=My.formaction", "text/xml", "<a/>", "SOAPAction: GetItem\r\n"),
         {"load My.formaction form", "form 1", "release"}, "<form/>"},
        {"formaction in any case", Post("/?action=My.FormAction", "text/xml", "<a/>"),
         {"load My.FormAction form", "form 1", "release"}, "<Form/>"},
        {"another extension is a page", Post("/?action=My.other", "text/xml", "<a/>"),
         {"load My.other list", "page 1", "release"}, "<other/>"},
        {"the last segment", Post("/svc/Do", "text/xml", "<a/>"), {"load Do.action list", "page 1", "release"}, "<done/>"},
        {"an empty argument: the header", Post("/svc?action=", "text/xml", "<a/>", "SOAPAction: 'Q'\r\n"),
         {"load Q.action list", "page 1", "release"}, "<q/>"},
        {"no template of the name", Post("/svc?action=Missing", "text/xml", "<a/>"), {"load Missing.action list"}, ""},
        // A client's name is never a path into the store.
        {"a folder separator", Post("/svc", "text/xml", "<a/>", "SOAPAction: \"x|GetItem\"\r\n"), {}, ""},
        {"a slash", Post("/svc", "text/xml", "<a/>", "SOAPAction: ../GetItem\r\n"), {}, ""},
        {"no name anywhere", Post("/", "text/xml", "<a/>"), {"load .action list"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The doubles are shared by all the cases, so the log is emptied for each one. The count
        // of held templates is not reset and must come back to 0 by itself.
        templates.calls.clear();
        // A second request follows on the same connection: the action's answer is complete.
        std::string out = Run(c.request + "GET /cgi-bin/next HTTP/1.1\r\nHost: demo.example\r\n\r\n");
        // The whole log is compared, order included: load, one run, release. For the two names
        // with a separator it is empty, so they are refused before the template layer is asked.
        EXPECT_EQ(templates.calls, c.calls);
        EXPECT_EQ(templates.held, 0);
        if (c.body.empty()) {
            EXPECT_EQ(StatusOf(out), "HTTP/1.1 404 Not Found") << out;
        } else {
            EXPECT_EQ(StatusOf(out), "HTTP/1.1 200 OK") << out;
            size_t at = out.find("\r\n\r\n");
            ASSERT_NE(at, std::string::npos);
            // Only as many characters as the template has are compared, because the second
            // request's answer follows in the same output.
            EXPECT_EQ(out.substr(at + 4, c.body.size()), c.body) << out;
        }
        EXPECT_NE(out.find("program output"), std::string::npos) << out;
        // The body never went to a program.
        EXPECT_EQ(rules.cgi, std::vector<std::string>{"GET /cgi-bin/next"});
        rules.cgi.clear();
    }
}

TEST_F(PostActions, WithoutTemplatesNoActionIsFound) {
    // Takes back what SetUp registered. PlainRules would still answer a CGI path, so the empty
    // list below shows that the action did not fall through to a program.
    HTTPSetTemplates(nullptr);
    std::string out = Run(Post("/svc", "application/soap+xml", "<Envelope/>", "SOAPAction: GetItem\r\n"));
    EXPECT_EQ(StatusOf(out), "HTTP/1.1 404 Not Found") << out;
    EXPECT_TRUE(rules.cgi.empty());
}

TEST_F(PostActions, TheHTTPClientOperationIsRefused) {
    struct Case {
        int32_t enable;
        const char* status;
    } cases[] = {
        {0, "HTTP/1.1 500 "},  // switched off
        {2, "HTTP/1.1 403 "},  // for logged-in users only
        {1, "HTTP/1.1 500 "},  // allowed, but no outbound request is made
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.enable);
        // Must be set before Run, whose session picks it up while it handles the request.
        rules.clientEnable = c.enable;
        // Both shapes of the operation, the path with a suffix and the posted form, must give the
        // same status under each setting.
        for (const std::string& request :
             {std::string("GET /__HTTPClient/1A.2.3 HTTP/1.1\r\nHost: demo.example\r\n\r\n"),
              Post("/__HTTPClient", "application/x-www-form-urlencoded", "URL=http%3A%2F%2F127.0.0.1%2F")}) {
            std::string out = Run(request);
            // Thirteen characters cover "HTTP/1.1 500 " with its last space, so the reason phrase
            // is not compared.
            EXPECT_EQ(out.substr(0, 13), c.status) << out;
        }
    }
    EXPECT_TRUE(rules.cgi.empty());
    EXPECT_TRUE(templates.calls.empty());
}

}  // namespace
