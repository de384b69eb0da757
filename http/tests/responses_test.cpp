// Response heads and whole responses: the header lines in their order per kind of response, the
// body framing they announce (chunks, gzip read back by Python), the answers of HTTPSendResponse
// for each class of status, the localised texts they are built from, and the hostile inputs
// (line breaks in header values, markup in echoed text, resource texts as formats).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "body_oracle.h"
#include "http/http_resources.h"
#include "http/http_session.h"

namespace {

using httptest::Hex;
using httptest::PythonGunzip;
using httptest::Unchunk;

struct Reply {
    std::string status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // everything after the head
    bool ok = false;
    std::vector<std::string> Names() const {
        std::vector<std::string> n;
        for (const auto& h : headers) n.push_back(h.first);
        return n;
    }
    std::string Get(const std::string& name) const {
        for (const auto& h : headers)
            if (h.first == name) return h.second;
        return "<none>";
    }
    int Count(const std::string& name) const {
        int n = 0;
        for (const auto& h : headers) n += h.first == name;
        return n;
    }
};

Reply Parse(const std::string& out) {
    Reply r;
    size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    std::string head = out.substr(0, end + 2);
    r.body = out.substr(end + 4);
    size_t at = head.find("\r\n");
    r.status = head.substr(0, at);
    at += 2;
    while (at < head.size()) {
        size_t eol = head.find("\r\n", at);
        std::string line = head.substr(at, eol - at);
        size_t colon = line.find(": ");
        if (colon == std::string::npos) return r;
        r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        at = eol + 2;
    }
    r.ok = true;
    return r;
}

// A session in the middle of a GET over HTTP/1.1 with kept-alive connections.
struct Fixture {
    Fixture() {
        mem = new CHTTPMemStream("");
        s.stream.reset(mem);
        s.serverVersion = 257;
        s.clientVersion = 257;
        s.keepAlive = 1;
        s.keepAliveLeft = 99;
        s.curOp = opGet;
        snprintf(s.methodName, sizeof s.methodName, "GET");
        snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/a/b");
        s.reqHeaders.Set("host", "demo.example");
    }
    void Path(const char* path) {
        snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", path);
        s.pURLParser = std::make_unique<CURLParser>(path);
    }
    const std::string& Out() const { return mem->Output(); }
    CICHTTP s;
    CHTTPMemStream* mem;
};

int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Table rows of varied numbers: text that deflate shrinks, but not to nothing.
std::string Page(size_t n) {
    std::string t;
    uint32_t x = 7;
    for (size_t i = 0; t.size() < n; i++) {
        x = x * 1103515245 + 12345;
        t += "<tr><td>Row " + std::to_string(x >> 8) + "</td><td>" + std::to_string(i) + "</td></tr>\n";
    }
    t.resize(n);
    return t;
}

// Installs the strings of a language for one test and removes them after.
class LanguageGuard {
  public:
    LanguageGuard(const std::string& language, HTTPLanguageStrings strings) : fLanguage(language) {
        fSaved = HTTPGetLanguageStrings(language);
        HTTPSetLanguageStrings(language, std::make_shared<HTTPLanguageStrings>(std::move(strings)));
    }
    ~LanguageGuard() { HTTPSetLanguageStrings(fLanguage, fSaved); }

  private:
    std::string fLanguage;
    std::shared_ptr<const HTTPLanguageStrings> fSaved;
};

// Error templates of a site: the names it has, and what each run saw.
class FakeTemplates : public HTTPErrorTemplates {
  public:
    explicit FakeTemplates(std::vector<std::string> names) : fNames(std::move(names)) { HTTPSetErrorTemplates(this); }
    ~FakeTemplates() override { HTTPSetErrorTemplates(nullptr); }
    bool Load(CICHTTP&, const char* name, std::string* contentType) override {
        loads.push_back(name);
        for (const auto& n : fNames)
            if (n == name) {
                *contentType = "text/html";
                return true;
            }
        return false;
    }
    ZPErr Run(CICHTTP& s, void*) override {
        vars = s.varTable;
        runs++;
        std::string text = "template:" + s.varTable["SRVR_ERR_CODE"];
        return s.SndData(text.data(), int64_t(text.size()));
    }
    std::vector<std::string> loads;
    std::map<std::string, std::string> vars;
    int runs = 0;

  private:
    std::vector<std::string> fNames;
};

}  // namespace

// ---- the status table ----

TEST(HTTPStatusTable, PhrasesAndFallbacks) {
    struct Case {
        int code;
        const char* phrase;
    } cases[] = {{0, "Continue"},          {200, "OK"},
                 {203, "Non Authoritative Information"},
                 {206, "Partial Content"}, {207, "Multi-Status"},
                 {302, "Found"},           {401, "Authentication Failed"},
                 {403, "Permission Denied"}, {416, "Out Of Range"},
                 {422, "Bad Entity"},      {503, "Server Overload"},
                 {507, "Insufficient Storage"}, {505, "Unsupported HTTP Version"},
                 {299, "OK"},              {399, "Moved"},
                 {499, "Request Failed"},  {599, "Internal Server Error"},
                 {42, "Internal Server Error"}};
    for (const Case& c : cases) EXPECT_STREQ(HTTPStatusText(c.code), c.phrase) << c.code;
    for (int op : {10, 50, 51, 52, 53, 55, 56, 57, 58, 90, 95}) EXPECT_FALSE(OpTakesCacheHeaders(op)) << op;
    for (int op : {9, 11, 49, 54, 59, 89, 96, 0, 999}) EXPECT_TRUE(OpTakesCacheHeaders(op)) << op;
}

// ---- header blocks ----

TEST(HTTPSendHeaders, OrderAndContentPerKindOfResponse) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> setup;
        std::function<ZPErr(CICHTTP&)> send;
        const char* status;
        std::vector<std::string> names;
        std::map<std::string, std::string> values;
    } cases[] = {
        {"page of known length", [](Fixture&) {},
         [](CICHTTP& s) { return s.HTTPSendHeaders(200, nullptr, nullptr, 100, 0, nullptr, -1, nullptr, nullptr); },
         "HTTP/1.1 200 OK",
         {"Date", "Keep-Alive", "Connection", "Content-Length", "Content-Type"},
         {{"Keep-Alive", "timeout=5, max=99"}, {"Connection", "Keep-Alive"}, {"Content-Length", "100"},
          {"Content-Type", "text/html"}}},
        {"length not known", [](Fixture&) {},
         [](CICHTTP& s) { return s.HTTPSendHeaders(0, nullptr, "text/plain", -1, 0, nullptr, -1, nullptr, nullptr); },
         "HTTP/1.1 200 OK",
         {"Date", "Transfer-Encoding", "Keep-Alive", "Connection", "Content-Type"},
         {{"Transfer-Encoding", "chunked"}, {"Content-Type", "text/plain"}}},
        {"gzip", [](Fixture& f) { f.s.reqHeaders.Set("accept-encoding", "gzip,deflate"); },
         [](CICHTTP& s) { return s.HTTPSendHeaders(200, nullptr, nullptr, 1000, 0, nullptr, -1, nullptr, nullptr); },
         "HTTP/1.1 200 OK",
         {"Date", "Transfer-Encoding", "Content-Encoding", "Keep-Alive", "Connection", "Content-Type"},
         {{"Content-Encoding", "gzip"}}},
        {"redirect", [](Fixture&) {},
         [](CICHTTP& s) { return s.HTTPSendHeaders(302, nullptr, nullptr, 500, 99, "/there", -1, nullptr, nullptr); },
         "HTTP/1.1 302 Found",
         {"Date", "URI", "Location", "Keep-Alive", "Connection", "Content-Length"},
         {{"URI", "</there>"}, {"Location", "/there"}, {"Content-Length", "0"}}},
        {"401 with Basic only", [](Fixture& f) {
             f.s.settings.allowedAuthModes = 0x1;
             snprintf(f.s.authRealm, sizeof f.s.authRealm, "Core One");
         },
         [](CICHTTP& s) { return s.HTTPSendHeaders(401, nullptr, nullptr, 10, 0, nullptr, -1, nullptr, nullptr); },
         "HTTP/1.1 401 Authentication Failed",
         {"Date", "WWW-authenticate", "Keep-Alive", "Connection", "Content-Length", "Content-Type"},
         {{"WWW-authenticate", "Basic realm=\"Core One\""}}},
        {"401 with OAuth and Basic", [](Fixture& f) { f.s.settings.allowedAuthModes = 0x10001; },
         [](CICHTTP& s) { return s.HTTPSendHeaders(401, nullptr, nullptr, 10, 0, nullptr, -1, nullptr, nullptr); },
         "HTTP/1.1 401 Authentication Failed",
         {"Date", "WWW-authenticate", "WWW-authenticate", "Keep-Alive", "Connection", "Content-Length", "Content-Type"},
         {}},
        {"204", [](Fixture& f) { f.s.statusCode = 204; },
         [](CICHTTP& s) { return s.HTTPSendHeaders(204, nullptr, nullptr, 300, 0, nullptr, -1, nullptr, nullptr); },
         "HTTP/1.1 204 No Content",
         {"Date", "Keep-Alive", "Connection", "Content-Length"},
         {{"Content-Length", "0"}}},
        {"suffix range", [](Fixture& f) {
             f.s.rangeActive = 1;
             f.s.rangeFirst = -1;
             f.s.rangeLast = 100;
         },
         [](CICHTTP& s) { return s.HTTPSendHeaders(200, nullptr, "image/png", 1000, 0, nullptr, -1, nullptr, nullptr); },
         "HTTP/1.1 206 Partial Content",
         {"Date", "Keep-Alive", "Connection", "Content-Range", "Content-Length", "Content-Type"},
         {{"Content-Range", "bytes 900-999/1000"}, {"Content-Length", "100"}}},
        {"range past the end", [](Fixture& f) {
             f.s.rangeActive = 1;
             f.s.rangeFirst = 10;
             f.s.rangeLast = 5000;
         },
         [](CICHTTP& s) { return s.HTTPSendHeaders(200, nullptr, "image/png", 1000, 0, nullptr, -1, nullptr, nullptr); },
         "HTTP/1.1 206 Partial Content",
         {"Date", "Keep-Alive", "Connection", "Content-Range", "Content-Length", "Content-Type"},
         {{"Content-Range", "bytes 10-999/1000"}, {"Content-Length", "990"}}},
        {"range of a redirect", [](Fixture& f) {
             f.s.rangeActive = 1;
             f.s.rangeFirst = 4144;
             f.s.rangeLast = 5936;
         },
         [](CICHTTP& s) { return s.HTTPSendHeaders(301, nullptr, nullptr, 30000, 0, "/x", -1, nullptr, nullptr); },
         "HTTP/1.1 301 Moved Permanently",
         {"Date", "URI", "Location", "Keep-Alive", "Connection", "Content-Length"},
         {{"Content-Length", "0"}}},
        {"range past the end of the body", [](Fixture& f) {
             f.s.rangeActive = 1;
             f.s.rangeFirst = 1000;
             f.s.rangeLast = -1;
         },
         [](CICHTTP& s) { return s.HTTPSendHeaders(200, nullptr, "image/png", 1000, 0, nullptr, -1, nullptr, nullptr); },
         "HTTP/1.1 200 OK",
         {"Date", "Keep-Alive", "Connection", "Content-Length", "Content-Type"},
         {{"Content-Length", "1000"}}},
        {"reversed range", [](Fixture& f) {
             f.s.rangeActive = 1;
             f.s.rangeFirst = 500;
             f.s.rangeLast = 100;
         },
         [](CICHTTP& s) { return s.HTTPSendHeaders(200, nullptr, "image/png", 1000, 0, nullptr, -1, nullptr, nullptr); },
         "HTTP/1.1 200 OK",
         {"Date", "Keep-Alive", "Connection", "Content-Length", "Content-Type"},
         {{"Content-Length", "1000"}}},
        {"range of a forced HTTP/1.0 answer", [](Fixture& f) {
             f.s.forceHTTP10 = 1;
             f.s.rangeActive = 1;
             f.s.rangeFirst = 0;
             f.s.rangeLast = 9;
         },
         [](CICHTTP& s) { return s.HTTPSendHeaders(200, nullptr, "image/png", 1000, 0, nullptr, -1, nullptr, nullptr); },
         "HTTP/1.0 200 OK",  // the writer cuts no range from an HTTP/1.0 body: it goes whole
         {"Keep-Alive", "Content-Length", "Content-Type"},
         {{"Content-Length", "1000"}}},
        {"HTTP/1.0 request", [](Fixture& f) {
             f.s.clientVersion = 256;
             f.s.keepAlive = 0;
             f.s.reqHeaders.Set("accept-encoding", "gzip");
         },
         [](CICHTTP& s) { return s.HTTPSendHeaders(200, nullptr, nullptr, -1, 0, nullptr, -1, nullptr, nullptr); },
         "HTTP/1.1 200 OK",
         {"Date", "Content-Type"},  // no chunks for 1.0: the body ends with the connection
         {}},
        {"forced HTTP/1.0", [](Fixture& f) { f.s.forceHTTP10 = 1; },
         [](CICHTTP& s) { return s.HTTPSendHeaders(200, nullptr, nullptr, 5, 0, nullptr, -1, nullptr, nullptr); },
         "HTTP/1.0 200 OK",
         {"Keep-Alive", "Content-Length", "Content-Type"},
         {}},
        {"forced HTTP/1.0 of unknown length", [](Fixture& f) { f.s.forceHTTP10 = 1; },
         [](CICHTTP& s) { return s.HTTPSendHeaders(200, nullptr, nullptr, -1, 0, nullptr, -1, nullptr, nullptr); },
         "HTTP/1.0 200 OK",  // no chunks in HTTP/1.0: the end of the connection ends the body
         {"Connection", "Content-Type"},
         {{"Connection", "close"}}},
        {"HTTP/0.9 kept alive", [](Fixture& f) { f.s.clientVersion = 9; },
         [](CICHTTP& s) { return s.HTTPSendHeaders(200, nullptr, nullptr, 5, 0, nullptr, -1, nullptr, nullptr); },
         "HTTP/1.1 200 OK",
         {"Date", "Connection", "Content-Length", "Content-Type"},
         {{"Connection", "close"}}},
        {"logged-in page", [](Fixture& f) { f.s.isUserLogin = 1; },
         [](CICHTTP& s) { return s.HTTPSendHeaders(200, nullptr, nullptr, 5, 0, nullptr, 0, nullptr, nullptr); },
         "HTTP/1.1 200 OK",
         {"Date", "Keep-Alive", "Connection", "Content-Length", "Content-Type", "Cache-Control", "Expires"},
         {{"Cache-Control", "No-Cache, Must-Revalidate, Private"}, {"Expires", "Tue, 01 Jan 1980 00:00:00 GMT"}}},
        {"logged-in picture", [](Fixture& f) { f.s.isUserLogin = 1; },
         [](CICHTTP& s) { return s.HTTPSendHeaders(200, nullptr, "image/gif", 5, 0, nullptr, 0, nullptr, nullptr); },
         "HTTP/1.1 200 OK",
         {"Date", "Keep-Alive", "Connection", "Content-Length", "Content-Type", "Cache-Control", "Expires"},
         {{"Cache-Control", "Must-Revalidate, Private"}}},
        {"cookies, extra headers, alias lines", [](Fixture& f) {
             snprintf(f.s.setCookieName, sizeof f.s.setCookieName, "mgisac");
             snprintf(f.s.setCookieValue, sizeof f.s.setCookieValue, "00AB; path=/");
             f.s.challengeCookie = 1;
             snprintf(f.s.authCookie, sizeof f.s.authCookie, "1234");
             f.s.aliasHeaders = {"X-Alias: yes"};
             f.s.webDAVBehaviours = 4;
         },
         [](CICHTTP& s) {
             CHTTPHeaderBag extra;
             extra.Set("X-Program", "cgi");
             extra.Set("content-type", "text/x-ignored");
             extra.Set("set-cookie-2", "a=b");
             extra.Set("expires", "Wed, 02 Jan 2030 00:00:00 GMT");
             return s.HTTPSendHeaders(200, "Fine", nullptr, 5, 0, nullptr, -1, &extra, "e1");
         },
         "HTTP/1.1 200 Fine",
         {"Date", "Keep-Alive", "Connection", "Content-Length", "Content-Type", "Expires", "Set-Cookie", "Set-Cookie",
          "ETag", "X-Program", "Set-Cookie", "X-Alias"},
         {{"Expires", "Wed, 02 Jan 2030 00:00:00 GMT"}, {"ETag", "\"e1\""}, {"Content-Type", "text/html"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.setup(f);
        ASSERT_EQ(c.send(f.s), 0);
        f.s.SndData(nullptr, 0);
        Reply r = Parse(f.Out());
        ASSERT_TRUE(r.ok) << f.Out();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.Names(), c.names) << f.Out();
        for (const auto& v : c.values) EXPECT_EQ(r.Get(v.first), v.second) << v.first;
        if (r.Count("Date")) EXPECT_EQ(r.Get("Date").substr(r.Get("Date").size() - 4), " GMT");
        EXPECT_EQ(f.s.headersSent, 1);
        // A second call writes nothing.
        size_t before = f.Out().size();
        EXPECT_EQ(c.send(f.s), 0);
        f.s.SndData(nullptr, 0);
        EXPECT_EQ(f.Out().size(), before);
    }
}

TEST(HTTPSendHeaders, CompressionFollowsTheExactGzipToken) {
    static bool (*hook)(const char*) = [](const char* type) { return strcmp(type, "image/svg+xml") == 0; };
    HTTPSetCompressibleTypeHook(hook);
    struct Case {
        const char* acceptEncoding;
        const char* type;
        int64_t length;
        int32_t allow;
        bool gzip;
    } cases[] = {
        {"gzip", "text/html", 1000, 1, true},
        {"gzip, deflate", "text/html", 1000, 1, true},
        {"deflate, gzip", "text/html", 1000, 1, false},  // " gzip" is not "gzip"
        {"deflate,gzip", "text/html", 1000, 1, true},
        {"GZIP", "text/html", 1000, 1, false},
        {"gzip;q=0", "text/html", 1000, 1, false},
        {"gzip;q=1.0", "text/html", 1000, 1, false},
        {"", "text/html", 1000, 1, false},
        {"gzip", "text/html", 64, 1, false},  // 64 bytes or less: never
        {"gzip", "text/html", 65, 1, true},
        {"gzip", "text/html", -1, 1, true},
        {"gzip", "image/png", 1000, 1, false},
        {"gzip", "APPLICATION/XML", 1000, 1, true},
        {"gzip", "image/svg+xml", 1000, 1, true},  // marked compressible
        {"gzip", "text/html", 1000, 0, false},     // "allowcompression" off
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.acceptEncoding) + " " + c.type + " " + std::to_string(c.length));
        Fixture f;
        f.s.settings.allowCompression = c.allow;
        if (*c.acceptEncoding) f.s.reqHeaders.Set("accept-encoding", c.acceptEncoding);
        ASSERT_EQ(f.s.HTTPSendHeaders(200, nullptr, c.type, c.length, 0, nullptr, -1, nullptr, nullptr), 0);
        f.s.SndData(nullptr, 0);
        Reply r = Parse(f.Out());
        EXPECT_EQ(r.Count("Content-Encoding"), c.gzip ? 1 : 0);
        EXPECT_EQ(f.s.compression, c.gzip ? 1 : 0);
        if (c.gzip) {
            EXPECT_EQ(r.Get("Transfer-Encoding"), "chunked");
            EXPECT_EQ(r.Count("Content-Length"), 0);
        }
    }
    HTTPSetCompressibleTypeHook(nullptr);
}

TEST(HTTPSendHeaders, ChunkedAndGzipBodiesReadBackByPython) {
    std::string text = Page(70000);
    for (bool gzip : {false, true}) {
        SCOPED_TRACE(gzip);
        Fixture f;
        if (gzip) f.s.reqHeaders.Set("accept-encoding", "gzip");
        ASSERT_EQ(f.s.HTTPSendHeaders(200, nullptr, nullptr, int64_t(text.size()), 0, nullptr, -1, nullptr, nullptr), 0);
        for (size_t at = 0; at < text.size(); at += 3000)
            ASSERT_EQ(f.s.SndData(text.data() + at, int64_t(std::min<size_t>(3000, text.size() - at))), 0);
        ASSERT_EQ(f.s.SndData(nullptr, -1), 0);
        Reply r = Parse(f.Out());
        ASSERT_TRUE(r.ok);
        if (!gzip) {
            EXPECT_EQ(r.Get("Content-Length"), std::to_string(text.size()));
            EXPECT_EQ(r.body, text);
            continue;
        }
        int chunks = 0;
        std::string member = Unchunk(r.body, &chunks);
        ASSERT_NE(member, "<bad framing>");
        EXPECT_GT(chunks, 1);
        // Decompressed equal, and the trailer's CRC-32 and length are Python's.
        EXPECT_EQ(PythonGunzip(member), Hex(text) + " True True\n");
    }
}

TEST(HTTPSendHeaders, HeadAnnouncesWhatGetSendsWithoutABody) {
    for (const char* ae : {"", "gzip"}) {
        SCOPED_TRACE(ae);
        std::string heads[2];
        for (int head = 0; head < 2; head++) {
            Fixture f;
            f.s.isHeadRequest = head;
            snprintf(f.s.methodName, sizeof f.s.methodName, head ? "HEAD" : "GET");
            if (*ae) f.s.reqHeaders.Set("accept-encoding", ae);
            f.s.HTTPSendResponse(404, 0, "/nothing", 0, nullptr, true);
            Reply r = Parse(f.Out());
            ASSERT_TRUE(r.ok);
            for (auto& h : r.headers)
                if (h.first != "Date") heads[head] += h.first + ": " + h.second + "\n";
            if (head) EXPECT_EQ(r.body, "");
            else EXPECT_NE(r.body, "");
            EXPECT_EQ(f.s.curOp, opDone);
        }
        EXPECT_EQ(heads[0], heads[1]);
    }
}

TEST(HTTPSendHeaders, BodilessStatusesCarryNoBody) {
    for (int status : {100, 204, 304}) {
        SCOPED_TRACE(status);
        Fixture f;
        f.s.reqHeaders.Set("accept-encoding", "gzip");
        ASSERT_EQ(f.s.HTTPSendHeaders(status, nullptr, nullptr, -1, 0, nullptr, -1, nullptr, nullptr), 0);
        ASSERT_EQ(f.s.SndData(nullptr, -1), 0);
        Reply r = Parse(f.Out());
        ASSERT_TRUE(r.ok) << f.Out();
        EXPECT_EQ(r.Count("Transfer-Encoding"), 0);
        EXPECT_EQ(r.Count("Content-Encoding"), 0);
        EXPECT_EQ(r.Get("Content-Length"), "0");
        EXPECT_EQ(r.body, "");
    }
}

TEST(HTTPSendHeaders, ARedirectCarriesThePageState) {
    Fixture f;
    snprintf(f.s.fullHTTPPath, sizeof f.s.fullHTTPPath, "http://demo.example/a/b?x=1");
    f.s.formID = 5;
    f.s.pURLArgs = std::make_unique<CURLArgList>();
    f.s.pURLArgs->Parse("x=1", 65001);
    ASSERT_EQ(f.s.HTTPSendHeaders(302, nullptr, nullptr, -1, 0, nullptr, -1, nullptr, nullptr), 0);
    f.s.SndData(nullptr, 0);
    Reply r = Parse(f.Out());
    EXPECT_EQ(r.Get("Location"), "http://demo.example/a/b?FormID=5&x=1");
    EXPECT_EQ(r.Get("Content-Length"), "0");
    EXPECT_EQ(r.body, "");

    Fixture g;  // no page state, no arguments: the URL as it was
    snprintf(g.s.curHTTPPath, sizeof g.s.curHTTPPath, "/p/q?peek=1");
    g.s.BuildRequestURL();
    g.s.pURLArgs = std::make_unique<CURLArgList>();
    g.s.pURLArgs->Parse("peek=1&Show=3", 65001);
    g.s.peekFlag = 1;
    ASSERT_EQ(g.s.HTTPSendHeaders(301, nullptr, nullptr, -1, 0, nullptr, -1, nullptr, nullptr), 0);
    g.s.SndData(nullptr, 0);
    EXPECT_EQ(Parse(g.Out()).Get("Location"), "http://demo.example/p/q?Peek=1&Show=3");
}

TEST(HTTPSendHeaders, BogusHeaderPadsHeadsOfAbout256Bytes) {
    int inWindow = 0, outside = 0;
    for (int pad = 40; pad < 140; pad++) {
        Fixture f;
        CHTTPHeaderBag extra;
        extra.Set("X-Pad", std::string(size_t(pad), 'p').c_str());
        ASSERT_EQ(f.s.HTTPSendHeaders(200, nullptr, nullptr, 5, 0, nullptr, -1, &extra, nullptr), 0);
        f.s.SndData(nullptr, 0);
        std::string head = f.Out().substr(0, f.Out().find("\r\n\r\n") + 2);
        bool bogus = head.find("X-Bogus: 1\r\n") != std::string::npos;
        size_t bytes = head.size() - (bogus ? 12 : 0);
        EXPECT_EQ(bogus, bytes >= 255 && bytes <= 258) << bytes;
        (bytes >= 255 && bytes <= 258 ? inWindow : outside)++;
    }
    EXPECT_EQ(inWindow, 4);
    EXPECT_GT(outside, 10);
}

TEST(HTTPSendHeaders, AFailedSendEndsTheHead) {
    {
        // A head larger than the buffer: the first block's send fails, the head stays unsent.
        Fixture f;
        f.mem->Close();
        CHTTPHeaderBag extra;
        for (int i = 0; i < 6; i++) extra.Set(("X-Big-" + std::to_string(i)).c_str(), std::string(3000, 'b').c_str());
        EXPECT_EQ(f.s.HTTPSendHeaders(200, nullptr, nullptr, 5, 0, nullptr, -1, &extra, nullptr), kHTTPErrClosed);
        EXPECT_EQ(f.s.headersSent, 0);
    }
    {
        // A chunked head is flushed at its end: that send's failure is reported.
        Fixture f;
        f.mem->Close();
        f.s.reqHeaders.Set("accept-encoding", "gzip");
        EXPECT_EQ(f.s.HTTPSendHeaders(200, nullptr, nullptr, -1, 0, nullptr, -1, nullptr, nullptr), kHTTPErrClosed);
    }
}

// ---- the mends ----

TEST(HTTPResponseMends, ARangedAnswerIsNotCompressed) {
    Fixture f;
    f.s.reqHeaders.Set("accept-encoding", "gzip");
    f.s.rangeActive = 1;
    f.s.rangeFirst = 10;
    f.s.rangeLast = 19;
    std::string text = Page(1000);
    ASSERT_EQ(f.s.HTTPSendHeaders(200, nullptr, "text/html", 1000, 0, nullptr, -1, nullptr, nullptr), 0);
    ASSERT_EQ(f.s.SndBinaryData(text.data(), 1000), 0);
    ASSERT_EQ(f.s.SndData(nullptr, -1), 0);
    Reply r = Parse(f.Out());
    EXPECT_EQ(r.status, "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(r.Count("Content-Encoding"), 0);
    EXPECT_EQ(r.Get("Content-Range"), "bytes 10-19/1000");
    EXPECT_EQ(r.Get("Content-Length"), "10");
    EXPECT_EQ(r.body, text.substr(10, 10));
}

TEST(HTTPResponseMends, HeaderValuesCarryNoLineBreaks) {
    {
        Fixture f;
        ASSERT_EQ(f.s.HTTPSendHeaders(302, nullptr, nullptr, 0, 0, "/a\r\nSet-Cookie: evil=1\r\n\r\n<x>", -1, nullptr,
                                      nullptr),
                  0);
        f.s.SndData(nullptr, 0);
        Reply r = Parse(f.Out());
        ASSERT_TRUE(r.ok) << f.Out();
        EXPECT_EQ(r.Get("Location"), "/a%0D%0ASet-Cookie:%20evil=1%0D%0A%0D%0A<x>");
        EXPECT_EQ(r.Count("Set-Cookie"), 0);
    }
    {
        // A configured or decoded path with line breaks, through the 404 redirect.
        Fixture f;
        f.s.settings.redirect404 = "/gone\r\nX-Evil: 1";
        f.s.HTTPSendResponse(404, 0, nullptr, 0, nullptr, true);
        Reply r = Parse(f.Out());
        ASSERT_TRUE(r.ok) << f.Out();
        EXPECT_EQ(r.Get("Location"), "http://demo.example/gone%0D%0AX-Evil:%201");
        EXPECT_EQ(r.Count("X-Evil"), 0);
    }
    {
        Fixture f;
        f.s.settings.allowedAuthModes = 1;
        snprintf(f.s.authRealm, sizeof f.s.authRealm, "core\r\nX-Evil: 2");
        CHTTPHeaderBag extra;
        extra.Set("X-Program", "v\r\nX-Evil: 3");
        extra.Set("X-Nul", "a\x01" "b\x7f");
        ASSERT_EQ(f.s.HTTPSendHeaders(401, nullptr, nullptr, 0, 0, nullptr, -1, &extra, nullptr), 0);
        f.s.SndData(nullptr, 0);
        Reply r = Parse(f.Out());
        ASSERT_TRUE(r.ok) << f.Out();
        EXPECT_EQ(r.Count("X-Evil"), 0);
        EXPECT_EQ(r.Get("X-Program"), "vX-Evil: 3");
        EXPECT_EQ(r.Get("WWW-authenticate"), "Basic realm=\"coreX-Evil: 2\"");
    }
}

TEST(HTTPResponseMends, EchoedTextIsEscapedInBuiltInPages) {
    {
        Fixture f;
        f.s.HTTPSendResponse(400, 0, "GET /<script>alert(\"x\")</script>&amp; HTTP/1.1", 0, "<tmpl>", true);
        Reply r = Parse(f.Out());
        EXPECT_EQ(r.status, "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(r.body.find("<script>"), std::string::npos);
        EXPECT_NE(r.body.find("GET /&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;amp; HTTP/1.1: 0"),
                  std::string::npos)
            << r.body;
    }
    {
        // A whole session: the request line of an unknown method, and a decoded path.
        CHTTPMemStream* mem = new CHTTPMemStream("BREW /<img src=x onerror=alert(1)> HTTP/1.1\r\n\r\n");
        CICHTTP s;
        s.RunOn(mem);
        EXPECT_EQ(mem->Output().find("<img"), std::string::npos);
        EXPECT_NE(mem->Output().find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos) << mem->Output();
    }
    {
        CHTTPMemStream* mem = new CHTTPMemStream("GET /%3Cb%3Ebold%3C/b%3E HTTP/1.1\r\nConnection: close\r\n\r\n");
        CICHTTP s;
        s.RunOn(mem);
        EXPECT_EQ(mem->Output().find("<b>"), std::string::npos);
        EXPECT_NE(mem->Output().find("/&lt;b&gt;bold&lt;/b&gt;"), std::string::npos) << mem->Output();
    }
}

TEST(HTTPResponseMends, ResourceTextsAreFormatsOnlyForTheValuesPassed) {
    struct Case {
        const char* pattern;
        std::function<size_t(char*, size_t, const char*)> fill;
        const char* want;
    } cases[] = {
        {"%d files", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {3}); }, "3 files"},
        {"%s of %d", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {"two", 7}); }, "two of 7"},
        {"%05.2x|%-4d|", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {255, 1}); },
         "   ff|1   |"},
        {"%I64d %lu", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {5LL, 6}); }, "5 6"},
        {"100%% sure", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {}); }, "100% sure"},
        // Asking for more, or for other kinds, than the caller passed: shown as written.
        {"%s and %s", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {"one"}); }, "%s and %s"},
        {"%s", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {42}); }, "%s"},
        {"%d", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {"text"}); }, "%d"},
        {"%d%n", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {1, 2}); }, "%d%n"},
        {"%*d", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {1, 2}); }, "%*d"},
        {"%99999d", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {1}); }, "%99999d"},
        {"%f", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {1}); }, "%f"},
        {"%d %p", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {1, 2}); }, "%d %p"},
        {"ends %", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {1}); }, "ends %"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        char out[256];
        size_t n = c.fill(out, sizeof out, c.pattern);
        EXPECT_STREQ(out, c.want);
        EXPECT_EQ(n, strlen(c.want));
    }
    // Through the session, from a replaced resource.
    HTTPLanguageStrings strings;
    strings.lists[{143, 6}] = "%s%s%s%n";
    LanguageGuard g("", strings);
    Fixture f;
    f.s.resources.Activate("");
    char out[64];
    f.s.GetResStringFormat(out, sizeof out, 143, 6, 65001, "d", {2});
    EXPECT_STREQ(out, "%s%s%s%n");
}

TEST(HTTPResponseMends, AHeadAlreadyWrittenIsNeverDroppedOrRepeated) {
    {
        // Head of fixed length still in the buffer: it leaves, and the connection ends.
        Fixture f;
        ASSERT_EQ(f.s.HTTPSendHeaders(200, nullptr, nullptr, 500, 0, nullptr, -1, nullptr, nullptr), 0);
        EXPECT_EQ(f.Out(), "");
        f.s.HTTPSendResponse(404, 0, "/x", 0, nullptr, true);
        Reply r = Parse(f.Out());
        EXPECT_EQ(r.status, "HTTP/1.1 200 OK");
        EXPECT_EQ(Occurrences(f.Out(), "HTTP/1."), 1);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(f.s.keepAliveLeft, 0);
        EXPECT_EQ(f.s.keepAlive, 0);
        EXPECT_EQ(f.s.curOp, opDone);
    }
    {
        // Part of the body went out: nothing of another length follows it.
        Fixture f;
        ASSERT_EQ(f.s.HTTPSendHeaders(200, nullptr, nullptr, 500, 0, nullptr, -1, nullptr, nullptr), 0);
        std::string part = Page(100);
        f.s.SndData(part.data(), 100);
        f.s.HTTPSendResponse(500, 0, "/x", 1027, nullptr, true);
        Reply r = Parse(f.Out());
        EXPECT_EQ(Occurrences(f.Out(), "HTTP/1."), 1);
        EXPECT_EQ(r.body, part);
        EXPECT_EQ(f.s.keepAliveLeft, 0);
    }
    {
        // A chunked body takes the error page as more of itself.
        Fixture f;
        ASSERT_EQ(f.s.HTTPSendHeaders(200, nullptr, nullptr, -1, 0, nullptr, -1, nullptr, nullptr), 0);
        f.s.SndData("<p>part</p>", 0);
        f.s.HTTPSendResponse(500, 0, "/x", 1027, nullptr, true);
        Reply r = Parse(f.Out());
        EXPECT_EQ(Occurrences(f.Out(), "HTTP/1."), 1);
        std::string body = Unchunk(r.body);
        EXPECT_EQ(body.substr(0, 11), "<p>part</p>");
        EXPECT_NE(body.find("<H1>Internal Server Error</H1><P>/x: 1027</P>"), std::string::npos) << body;
        EXPECT_EQ(f.s.keepAliveLeft, 99);
    }
}

// ---- HTTPSendResponse ----

TEST(HTTPSendResponse, EveryClassOfStatus) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> setup;
        int status;
        const char* wantStatus;
        std::map<std::string, std::string> values;
        std::function<void(const Reply&, Fixture&)> check;
    } cases[] = {
        {"404 redirect", [](Fixture& f) { f.s.settings.redirect404 = "/missing.html"; }, 404, "HTTP/1.1 302 Found",
         {{"Location", "http://demo.example/missing.html"}, {"Content-Length", "0"}},
         [](const Reply& r, Fixture& f) {
             EXPECT_EQ(r.body, "");
             EXPECT_EQ(f.s.isUserLogin, 0);
         }},
        {"204 answered as 200", [](Fixture& f) { f.s.settings.response204 = 200; }, 204, "HTTP/1.1 200 OK",
         {{"Content-Length", "54"}},
         [](const Reply& r, Fixture&) { EXPECT_EQ(r.body, "<html><head><title></title></head><body></body></html>"); }},
        {"204 answered as 200, HEAD", [](Fixture& f) {
             f.s.settings.response204 = 200;
             snprintf(f.s.methodName, sizeof f.s.methodName, "HEAD");
             f.s.isHeadRequest = 1;
         },
         204, "HTTP/1.1 204 No Content", {{"Content-Length", "0"}},
         [](const Reply& r, Fixture&) { EXPECT_EQ(r.body, ""); }},
        {"204 answered as 201", [](Fixture& f) { f.s.settings.response204 = 201; }, 204, "HTTP/1.1 201 Created",
         {{"Content-Type", "text/html"}},
         [](const Reply& r, Fixture& f) {
             EXPECT_NE(r.body.find("<TITLE>Created</TITLE>"), std::string::npos);
             EXPECT_EQ(f.s.statusCode, 201);
         }},
        {"204", [](Fixture&) {}, 204, "HTTP/1.1 204 No Content", {{"Content-Length", "0"}, {"Content-Type", "<none>"}},
         [](const Reply& r, Fixture&) { EXPECT_EQ(r.body, ""); }},
        {"304", [](Fixture&) {}, 304, "HTTP/1.1 304 Not Modified", {{"Content-Length", "0"}},
         [](const Reply& r, Fixture&) { EXPECT_EQ(r.body, ""); }},
        {"202 returning page", [](Fixture& f) {
             f.Path("/Folder/Sub/item7");
             f.s.formID = 12;
         },
         202, "HTTP/1.1 202 Accepted", {},
         [](const Reply& r, Fixture&) {
             EXPECT_NE(r.body.find("<META http-equiv=\"refresh\" content=\"0; url=/Folder/Sub?formID=12\">"),
                       std::string::npos)
                 << r.body;
             EXPECT_NE(r.body.find("Message successfully sent."), std::string::npos);
             EXPECT_NE(r.body.find("<A href=\"/Folder/Sub?formID=12\">/Folder/Sub</A>"), std::string::npos);
         }},
        {"401 login redirect", [](Fixture& f) {
             f.Path("/x/y");
             f.s.siteLoginMode = 0;
         },
         401, "HTTP/1.1 301 Moved Permanently", {{"Location", "http://demo.example/Login/__WWW/x/y"}},
         [](const Reply& r, Fixture& f) {
             EXPECT_EQ(r.body, "");
             EXPECT_EQ(f.s.statusCode, 401);
         }},
        {"401 login redirect of a user path", [](Fixture& f) {
             f.Path("/~carol/y");
             f.s.siteLoginMode = 2;
         },
         401, "HTTP/1.1 301 Moved Permanently", {{"Location", "http://demo.example/Login/~carol/y"}}, nullptr},
        {"401 where the site has no private login", [](Fixture& f) {
             f.Path("/x/y");
             f.s.siteLoginMode = 1;
             f.s.settings.allowedAuthModes = 1;
         },
         401, "HTTP/1.1 401 Authentication Failed", {{"WWW-authenticate", "Basic realm=\"\""}}, nullptr},
        {"403", [](Fixture&) {}, 403, "HTTP/1.1 403 Permission Denied", {}, nullptr},
        {"404", [](Fixture&) {}, 404, "HTTP/1.1 404 Not Found", {},
         [](const Reply& r, Fixture&) {
             EXPECT_NE(r.body.find("<TITLE>Not Found</TITLE></HEAD><BODY><H1>Not Found</H1><P>/res: 1027</P>"
                                   "</BODY></HTML>"),
                       std::string::npos)
                 << r.body;
             EXPECT_EQ(r.body.substr(0, 50), "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" ");
             EXPECT_EQ(r.Get("Content-Length"), std::to_string(r.body.size()));
         }},
        {"503", [](Fixture&) {}, 503, "HTTP/1.1 503 Server Overload", {}, nullptr},
        {"507", [](Fixture&) {}, 507, "HTTP/1.1 507 Insufficient Storage", {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.setup(f);
        f.s.HTTPSendResponse(c.status, 0, "/res", 1027, nullptr, true);
        Reply r = Parse(f.Out());
        ASSERT_TRUE(r.ok) << f.Out();
        EXPECT_EQ(r.status, c.wantStatus);
        for (const auto& v : c.values) EXPECT_EQ(r.Get(v.first), v.second) << v.first;
        if (c.check) c.check(r, f);
        EXPECT_EQ(f.s.curOp, opDone);
        EXPECT_EQ(f.s.responseState, 2);
        // Complete: a second call adds nothing.
        size_t before = f.Out().size();
        f.s.HTTPSendResponse(500, 0, "/again", 0, nullptr, true);
        EXPECT_EQ(f.Out().size(), before);
    }
}

TEST(HTTPSendResponse, ErrorTemplatesAndTheirVariables) {
    FakeTemplates t({"error500", "error204", "myerror"});
    struct Case {
        const char* agent;
        int32_t compliant;
        int status;
        const char* name;
        const char* wantStatus;
    } cases[] = {
        {"Mozilla/4.0 (compatible; MSIE 6.0)", -1, 500, nullptr, "HTTP/1.1 200 OK"},
        {"Mozilla/5.0 Firefox", -1, 500, nullptr, "HTTP/1.1 500 Internal Server Error"},
        {"Mozilla/5.0 Firefox", 0, 500, nullptr, "HTTP/1.1 200 OK"},
        {"Mozilla/4.0 (compatible; MSIE 6.0)", 1, 500, nullptr, "HTTP/1.1 500 Internal Server Error"},
        {"Mozilla/5.0", -1, 418, "myerror", "HTTP/1.1 418 Request Failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.agent) + " " + std::to_string(c.compliant));
        Fixture f;
        f.s.reqHeaders.Set("user-agent", c.agent);
        f.s.settings.useCompliantErrorCodes = c.compliant;
        snprintf(f.s.curHTTPPath, sizeof f.s.curHTTPPath, "/p?q=1");
        int runs = t.runs;
        f.s.HTTPSendResponse(c.status, 0, nullptr, 1027, c.name, true);
        Reply r = Parse(f.Out());
        EXPECT_EQ(r.status, c.wantStatus);
        EXPECT_EQ(t.runs, runs + 1);
        EXPECT_EQ(Unchunk(r.body), "template:" + std::to_string(c.status));
        EXPECT_EQ(t.vars["SRVR_ERR_RESULT"], "1027");
        EXPECT_EQ(t.vars["SRVR_ERR_MGPCODE"], "1027");
        EXPECT_EQ(t.vars["SRVR_ERR_RESOURCE"], "/p?q=1");
        EXPECT_EQ(t.vars["SRVR_ERR_RESOURCE_ARGS"], "q=1");
        EXPECT_EQ(t.vars["SRVR_ERR_REASON"], ": 1027");
    }
    {
        // A logged-in 204 with the site's template for 204 answers 202 through it.
        Fixture f;
        f.s.isUserLogin = 1;
        f.Path("/Inbox/msg9");
        f.s.HTTPSendResponse(204, 0, nullptr, 0, nullptr, true);
        Reply r = Parse(f.Out());
        EXPECT_EQ(r.status, "HTTP/1.1 202 Accepted");
        EXPECT_EQ(t.vars["SRVR_ERR_JUMP"], "/Inbox");
        EXPECT_EQ(t.vars["SRVR_ERR_CODE"], "202");
    }
    {
        // A status without a template falls back to the built-in page.
        Fixture f;
        f.s.HTTPSendResponse(404, 0, "/r", 0, nullptr, true);
        EXPECT_NE(Parse(f.Out()).body.find("<H1>Not Found</H1>"), std::string::npos);
    }
}

// ---- localised texts ----

TEST(HTTPResourceStrings, LookupsEscapingAndDefaults) {
    HTTPLanguageStrings de;
    de.lists[{7513, 5}] = "Nicht gefunden";
    de.lists[{7000, 1}] = "<b>markup</b>";
    de.lists[{7000, 2}] = "Tom & Jerry";
    de.lists[{100, 27}] = "Zugriff verweigert";
    de.lists[{801, 3}] = "eins;zwei;drei";
    HTTPLanguageStrings base;
    base.lists[{7000, 3}] = "only in the default";
    LanguageGuard gd("de", de), gb("", base);
    Fixture f;
    snprintf(f.s.curLanguage, sizeof f.s.curLanguage, "de");
    f.s.resources.Activate("de");
    char out[256];
    f.s.GetResString(7000, 1, out, sizeof out, 20000, nullptr);
    EXPECT_STREQ(out, "<b>markup</b>");
    f.s.GetResString(7000, 2, out, sizeof out, 20000, nullptr);
    EXPECT_STREQ(out, "Tom &amp; Jerry");
    f.s.GetResString(7000, 2, out, sizeof out, 0, nullptr);
    EXPECT_STREQ(out, "Tom & Jerry");
    f.s.GetResString(7000, 3, out, sizeof out, 65001, nullptr);
    EXPECT_STREQ(out, "only in the default");
    f.s.GetResString(7000, 9, out, sizeof out, 65001, "a<b");
    EXPECT_STREQ(out, "a&lt;b");
    f.s.GetResString(7000, 9, out, sizeof out, 65001, nullptr);
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(f.s.GetResErrorText(1027, out, sizeof out, 65001));
    EXPECT_STREQ(out, "Zugriff verweigert");
    snprintf(out, sizeof out, "untouched");
    EXPECT_FALSE(f.s.GetResErrorText(50, out, sizeof out, 65001));
    EXPECT_FALSE(f.s.GetResErrorText(7101, out, sizeof out, 65001));
    EXPECT_STREQ(out, "untouched");
    EXPECT_TRUE(f.s.GetResErrorText(0, out, sizeof out, 65001));
    EXPECT_STREQ(out, "");
    uint16_t cs = 20000;
    EXPECT_EQ(f.s.resources.GetListItem(19, 2, out, sizeof out, &cs), 4);  // list 801, index 3
    EXPECT_STREQ(out, "zwei");
    // The status line and the page take the language's reason.
    f.s.HTTPSendResponse(404, 0, "/r", 0, nullptr, true);
    Reply r = Parse(f.Out());
    EXPECT_EQ(r.status, "HTTP/1.1 404 Nicht gefunden");
    EXPECT_NE(r.body.find("<TITLE>Nicht gefunden</TITLE>"), std::string::npos);
}

TEST(HTTPResourceStrings, CaretsFillTheirTexts) {
    char out[128];
    HTTPCaretFill(out, sizeof out, "^1: ^2 (^3)", {"a", "b"});
    EXPECT_STREQ(out, "a: b ()");
    HTTPCaretFill(out, sizeof out, "^0-^1", {"zero", "one"});
    EXPECT_STREQ(out, "zero-one");
    HTTPCaretFill(out, sizeof out, "^2^1^", {"x", "y"});
    EXPECT_STREQ(out, "yx^");
    EXPECT_EQ(HTTPCaretFill(out, 4, "^1", {"abcdef"}), 3u);
    EXPECT_STREQ(out, "abc");
}

TEST(HTTPResourceStrings, Durations) {
    struct Case {
        uint32_t seconds, units;
        bool compactResource;
        const char* want;
    } cases[] = {
        {90061, 31, true, "1d 01:01:01"},
        {90061, 31, false, "d 01:01:01"},
        {120, 8 | 16, false, "2 Minutes"},
        {3600, 31, false, "1 Hour"},
        {1, 31, false, "1 Second"},
        {604800 * 2 + 3, 31, false, "2 w 3 s"},
        {7200 + 120, 4 | 8, false, "2 Hr 2 Min"},
        {45, 8, false, ""},  // seconds not allowed: nothing to show
        {0, 31, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + "/" + std::to_string(c.units));
        HTTPLanguageStrings strings;
        if (c.compactResource) strings.lists[{143, 6}] = "%dd";
        LanguageGuard g("", strings);
        Fixture f;
        f.s.resources.Activate("");
        char out[256] = "";
        size_t n = f.s.GetResDurationText(c.seconds, out, sizeof out, c.units, 65001);
        EXPECT_STREQ(out, c.want);
        EXPECT_EQ(n, strlen(c.want));
    }
}
