// Whether a path lies in the public or the login space of its site: the redirects into the login
// space and to the secure twin, the refusals, the TLS modes and what a path in the login space
// without credentials is answered with.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "http/http_session.h"
#include "http/http_sites.h"

namespace {

// Drives DecodeRequest with made-up requests against a small site table and compares the status
// line, headers and session state that come out. The site and domain maps are shared by the whole
// process, so a Rows object saves and empties them, and puts them back when it goes out of scope.
// A test must therefore create Rows before it adds entries, and keep it alive while the request is
// decoded. Decode fills in a session that writes to memory and condenses the answer into an
// Outcome.
class Rows {
  public:
    // The copies are made in the initializer list, before the body clears the maps; copying after
    // Clear would leave the destructor only empty maps to restore.
    Rows() : fSites(HTTPSiteMap()), fDomains(HTTPDomainMap()) {
        HTTPSiteMap().Clear();
        HTTPDomainMap().Clear();
    }
    // Runs at the end of each loop pass too, so a case never sees the rows of the case before it.
    ~Rows() {
        HTTPSiteMap() = fSites;
        HTTPDomainMap() = fDomains;
    }
    // The login mode goes to accessMode and the publishing mode to accessMode2. Only kind 1, used
    // here for the secure twin, gets a certificate name.
    static void Add(const char* host, uint16_t port, int kind, int32_t loginMode, int32_t publishMode = 0) {
        HTTPSLEntry r;
        snprintf(r.siteName, sizeof r.siteName, "demo");
        snprintf(r.hostName, sizeof r.hostName, "%s", host);
        snprintf(r.certificateName, sizeof r.certificateName, "%s", kind == 1 ? "server" : "");
        r.port = port;
        r.kind = kind;
        r.accessMode = loginMode;
        r.accessMode2 = publishMode;
        // A failed ASSERT returns from Add alone, which is why Add must return void; the calling
        // test is marked failed but runs on.
        ASSERT_EQ(HTTPSiteMap().AddOrReplace(&r), 0);
    }

  private:
    CHTTPSLEntryMap fSites, fDomains;
};

// A request decoded by the session as far as the URL space: the answer it wrote (status line and
// Location), or the operation it goes on with.
struct Outcome {
    // The status has no line end. The location stays empty when the answer has no Location header,
    // so a case can expect "" to say that there is no redirect.
    std::string status, location;
    // The session's curOp after decoding; opDone is what the login space cases expect once a
    // redirect or refusal has been written.
    int32_t op;
};

// The setup callback runs after the defaults are in place and just before DecodeRequest, so it can
// override any of them.
Outcome Decode(const char* method, const char* path, const std::function<void(CICHTTP&)>& setup = nullptr) {
    // The session's stream takes ownership of this object and the raw pointer only serves to read
    // the output, so it must not be used after the session is gone. The Outcome holds its own
    // copies of the strings.
    auto* mem = new CHTTPMemStream("");
    CICHTTP s;
    s.stream.reset(mem);
    s.serverVersion = s.clientVersion = 257;
    snprintf(s.localAddress, sizeof s.localAddress, "127.0.0.1");
    // Together with the host header below, this selects the row added for demo.example at 8080,
    // not the twin's at 8443.
    s.localPort = 8080;
    snprintf(s.methodName, sizeof s.methodName, "%s", method);
    // A method other than POST or OPTIONS is decoded as opGet.
    s.curOp = strcmp(method, "POST") == 0 ? opPost : strcmp(method, "OPTIONS") == 0 ? opOptions : opGet;
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", path);
    s.reqHeaders.Set("host", "demo.example");
    s.settings.urlSpaceVersion = 2;
    if (setup) setup(s);
    s.DecodeRequest();
    const std::string& out = mem->Output();
    Outcome o;
    o.op = s.curOp;
    o.status = out.substr(0, out.find("\r\n"));
    // The leading line break ties the match to the start of a header line. It counts in the 12
    // characters skipped below: 2 for the break and 10 for the name, colon and space.
    size_t at = out.find("\r\nLocation: ");
    // A match after the blank line would be body text, such as a page that quotes the header, and
    // is not taken.
    if (at != std::string::npos && at < out.find("\r\n\r\n")) {
        at += 12;
        o.location = out.substr(at, out.find("\r\n", at) - at);
    }
    return o;
}

}  // namespace

// The redirects show how the target is built: "/docs" becomes "/Login/__WWW/docs", but "/~carol/x"
// becomes "/Login/~carol/x" and "/" just "/Login". With a twin row the target is https with port
// 8443, without one it is http with no port, and a query such as "?id=4" is kept.
TEST(HTTPURLSpace, PublicSpacePerLoginModeAndTwin) {
    struct Case {
        const char* name;
        int32_t loginMode, publishMode;
        int32_t twinMode;  // -1: no secure twin
        const char* path;
        const char* wantStatus;
        const char* wantLocation;
    } cases[] = {
        {"anonymous site, folder", 0, 0, -1, "/docs/a", "HTTP/1.1 200 OK", ""},
        {"anonymous site with twin, folder", 0, 0, 0, "/docs/a", "HTTP/1.1 200 OK", ""},
        {"no anonymous access, root", 2, 0, -1, "/", "HTTP/1.1 301 Moved Permanently", "http://demo.example/Login"},
        {"no anonymous access, root, twin", 2, 0, 0, "/", "HTTP/1.1 301 Moved Permanently",
         "https://demo.example:8443/Login"},
        {"no anonymous access, icons", 2, 0, -1, "/icons/x.gif", "HTTP/1.1 200 OK", ""},
        {"no anonymous access, __Color", 2, 0, 0, "/__Color", "HTTP/1.1 200 OK", ""},
        {"private space only", 4, 0, -1, "/docs", "HTTP/1.1 301 Moved Permanently",
         "http://demo.example/Login/__WWW/docs"},
        {"private space on the twin", 3, 0, 4, "/docs", "HTTP/1.1 301 Moved Permanently",
         "https://demo.example:8443/Login/__WWW/docs"},
        {"desktop only, folder", 3, 0, -1, "/docs", "HTTP/1.1 404 Not Found", ""},
        {"tilde alone", 0, 0, -1, "/~", "HTTP/1.1 404 Not Found", ""},
        {"home page, private publishing", 0, 2, -1, "/~carol/x", "HTTP/1.1 301 Moved Permanently",
         "http://demo.example/Login/~carol/x"},
        {"home page, no publishing", 0, 1, -1, "/~carol/x", "HTTP/1.1 404 Not Found", ""},
        {"home page, public publishing", 0, 0, -1, "/~carol/x", "HTTP/1.1 200 OK", ""},
        {"operation needing a login", 0, 0, -1, "/x/__Reply", "HTTP/1.1 301 Moved Permanently",
         "http://demo.example/Login/__WWW/x/__Reply"},
        {"operation needing a login, twin", 0, 0, 0, "/x/__Reply?id=4", "HTTP/1.1 301 Moved Permanently",
         "https://demo.example:8443/Login/__WWW/x/__Reply?id=4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rows rows;
        // Mode 0 is a real mode, so only -1 leaves the twin out.
        if (c.twinMode >= 0) Rows::Add("demo.example", 8443, 1, c.twinMode);
        Rows::Add("demo.example", 8080, 0, c.loginMode, c.publishMode);
        Outcome o = Decode("GET", c.path);
        EXPECT_EQ(o.status, c.wantStatus);
        EXPECT_EQ(o.location, c.wantLocation);
    }
}

// The cases with "/Login/Inbox" and login mode 0 differ only in the allowed modes: the default set
// and 0x3 are answered with 401, 0x20 with 403, and 0 with 404. With a twin, "/Login" is
// redirected there before credentials are asked for.
TEST(HTTPURLSpace, LoginSpace) {
    struct Case {
        const char* name;
        int32_t loginMode;
        int32_t twinMode;
        const char* path;
        uint32_t authModes;
        const char* wantStatus;
        const char* wantLocation;
        int32_t wantOp;
    } cases[] = {
        {"to the twin", 0, 0, "/Login", kHTTPDefaultAuthModes, "HTTP/1.1 301 Moved Permanently",
         "https://demo.example:8443/Login", opDone},
        {"tilde alone", 0, -1, "/Login/~", kHTTPDefaultAuthModes, "HTTP/1.1 404 Not Found", "", opDone},
        {"no credentials: the login form", 0, -1, "/Login/Inbox", kHTTPDefaultAuthModes,
         "HTTP/1.1 401 Authentication Failed", "", opDone},
        {"no desktop login here", 4, -1, "/Login/Inbox", kHTTPDefaultAuthModes, "HTTP/1.1 404 Not Found", "", opDone},
        {"the private space instead", 4, -1, "/Login", kHTTPDefaultAuthModes, "HTTP/1.1 301 Moved Permanently",
         "http://demo.example/Login/__WWW", opDone},
        {"icons with a twin that has no login", 1, 1, "/Login/icons/a.gif", kHTTPDefaultAuthModes,
         "HTTP/1.1 404 Not Found", "", opDone},
        {"browser logins only", 0, -1, "/Login/Inbox", 0x3, "HTTP/1.1 401 Authentication Failed", "", opDone},
        {"URL tickets only", 0, -1, "/Login/Inbox", 0x20, "HTTP/1.1 403 Permission Denied", "", opDone},
        {"no source at all", 0, -1, "/Login/Inbox", 0, "HTTP/1.1 404 Not Found", "", opDone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rows rows;
        if (c.twinMode >= 0) Rows::Add("demo.example", 8443, 1, c.twinMode);
        Rows::Add("demo.example", 8080, 0, c.loginMode);
        // Capturing the case by reference is fine because Decode calls the setup before it
        // returns.
        Outcome o = Decode("GET", c.path, [&](CICHTTP& s) { s.settings.allowedAuthModes = c.authModes; });
        EXPECT_EQ(o.status, c.wantStatus);
        EXPECT_EQ(o.location, c.wantLocation);
        EXPECT_EQ(o.op, c.wantOp);
    }
    // The login form's own POST needs no credentials.
    Rows rows;
    Rows::Add("demo.example", 8080, 0, 0);
    Outcome o = Decode("POST", "/Login");
    // Just these two statuses are ruled out; the test does not pin down what the POST is answered
    // with.
    EXPECT_NE(o.status, "HTTP/1.1 401 Authentication Failed");
    EXPECT_NE(o.status, "HTTP/1.1 404 Not Found");
}

// Sets up the session itself instead of calling Decode, because an Outcome carries neither the
// Upgrade header nor connTLSMode, and both are checked after decoding.
TEST(HTTPURLSpace, TLSModesOfTheSite) {
    struct Case {
        const char* name;
        int kind;
        int32_t secure;
        // Null sends no Upgrade header with the request.
        const char* upgrade;
        const char* wantStatus;
        const char* wantUpgradeHeader;
    } cases[] = {
        {"TLS required, plain request", 3, 0, nullptr, "HTTP/1.1 426 Upgrade Required", "TLS/1.0, HTTP/1.1"},
        // An upgrade the connection cannot make leaves the request as it is: still refused.
        {"TLS required, upgrade impossible", 3, 0, "TLS/1.0", "HTTP/1.1 426 Upgrade Required", "TLS/1.0, HTTP/1.1"},
        {"upgrade offered", 2, 0, nullptr, "HTTP/1.1 200 OK", "TLS/1.0"},
        {"upgrade offered, already secure", 4, 1, nullptr, "HTTP/1.1 200 OK", "<none>"},
        {"plain site over TLS", 0, 1, nullptr, "HTTP/1.1 500 Internal Server Error", "<none>"},
        {"plain site", 0, 0, "TLS/1.0", "HTTP/1.1 200 OK", "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rows rows;
        Rows::Add("demo.example", 8080, c.kind, 0);
        auto* mem = new CHTTPMemStream("");
        CICHTTP s;
        s.stream.reset(mem);
        s.serverVersion = s.clientVersion = 257;
        snprintf(s.localAddress, sizeof s.localAddress, "127.0.0.1");
        s.localPort = 8080;
        s.isSecure = c.secure;
        snprintf(s.methodName, sizeof s.methodName, "GET");
        s.curOp = opGet;
        snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/docs");
        s.reqHeaders.Set("host", "demo.example");
        if (c.upgrade) s.reqHeaders.Set("upgrade", c.upgrade);
        s.DecodeRequest();
        const std::string& out = mem->Output();
        EXPECT_EQ(out.substr(0, out.find("\r\n")), c.wantStatus);
        size_t at = out.find("\r\nUpgrade: ");
        // The 11 skipped characters are the line break and "Upgrade: ".
        std::string upgrade = at == std::string::npos ? "<none>" : out.substr(at + 11, out.find("\r\n", at + 11) - at - 11);
        EXPECT_EQ(upgrade, c.wantUpgradeHeader);
        // Holds for each row, also where the request itself asked for TLS/1.0.
        EXPECT_EQ(s.connTLSMode, 0);
    }
}
