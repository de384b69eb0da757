// The operation a request's keywords name, the predicates of the site modes, and requests decoded
// through a whole session in memory (cookies, range, user agent and keyword redirects).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/http_session.h"
#include "dav_rows.h"

namespace {

// Holds copies, since the session and its stream are gone once DecodeType returns. The return
// there fills the fields by position, so their order matters.
struct Decoded {
    int32_t op;
    // DecodeType starts this at -1, a value no row expects, so a decoder that leaves it unset
    // fails the comparison.
    int32_t login;
    std::string path;  // the request's path afterwards
    std::string out;   // what the session answered itself
};

// Calls DecodeRequestType alone, without reading a request head, so the fields that step relies on
// are filled in by hand first.
Decoded DecodeType(const char* method, const char* path, int32_t urlSpaceVersion = 1) {
    // The session's smart pointer takes ownership below. The raw pointer is kept only to read the
    // output and is valid as long as s lives.
    auto* mem = new CHTTPMemStream("");
    CICHTTP s;
    s.stream.reset(mem);
    s.serverVersion = s.clientVersion = 257;
    snprintf(s.methodName, sizeof s.methodName, "%s", method);
    // The decoder starts from the method's plain operation and replaces it when a keyword matches.
    // "/plain/page.html" therefore stays opGet and "/cgi-bin/form" stays opPost.
    s.curOp = strcmp(method, "POST") == 0 ? opPost : strcmp(method, "PUT") == 0 ? opPut
              : strcmp(method, "OPTIONS") == 0 ? opOptions : opGet;
    s.settings.urlSpaceVersion = urlSpaceVersion;
    // Redirects are absolute, and this is the host that the expected Location values carry.
    s.reqHeaders.Set("host", "demo.example");
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", path);
    s.pURLParser = std::make_unique<CURLParser>(path);
    // Without a query pURLArgs stays unset, so "/a/__MemForm" and "/a/__MemForm?other=1" reach the
    // decoder in two different states: no argument list, and a list lacking the form id.
    if (const char* q = s.pURLParser->Query()) {
        s.pURLArgs = std::make_unique<CURLArgList>();
        s.pURLArgs->Parse(q, 65001);
    }
    int32_t login = -1;
    s.DecodeRequestType(&login);
    // Read back after decoding, so a keyword the decoder took off is missing here. The text is
    // escaped again and has no query: "Who'sOnline" returns as "Who%27sOnline". A null result
    // becomes an empty string.
    const char* range = s.pURLParser->Range(0, 999);
    return {s.curOp, login, range ? range : "", mem->Output()};
}

// Without a CRLF the whole text is returned, so an empty output gives an empty status.
std::string StatusOf(const std::string& out) { return out.substr(0, out.find("\r\n")); }

std::string HeaderOf(const std::string& out, const std::string& name) {
    size_t at = out.find("\r\n" + name + ": ");
    // A match after the blank line belongs to the body and does not count.
    if (at == std::string::npos || at > out.find("\r\n\r\n")) return "<none>";
    // Skips the CRLF, the name and the colon with its space: for "Location" that is 2 + 8 + 2 = 12
    // characters.
    at += name.size() + 4;
    return out.substr(at, out.find("\r\n", at) - at);
}

}  // namespace

// Version 1 accepts bare keywords on a GET, while version 2 wants the underscores: "/Inbox/Send"
// is opSend under 1 and opGet under 2. A POST takes the bare form under version 2 as well.
TEST(HTTPRequestType, KeywordsOfGetAndPost) {
    httptest::DAVRowsRegistered dav;  // the WebDAV room's methods, as the module has them
    struct Case {
        const char* method;
        const char* path;
        int32_t version;
        int32_t wantOp;
        // Depends on the method as well as the keyword: a GET of a Send form wants a login, while
        // the POST of it decodes to 0.
        int32_t wantLogin;
        // Some keywords are removed from the path and others stay. "/x/item/__FormEdit/__Touch"
        // loses both and becomes "/x/item", but "/a/__reply" is kept whole. The query is never
        // part of it.
        const char* wantPath;
    } cases[] = {
        {"GET", "/Inbox/msg/__Send", 1, opSend, 1, "/Inbox/msg/__Send"},
        {"GET", "/Inbox/__Send/__Send", 1, opSend, 1, "/Inbox/__Send"},
        {"GET", "/Inbox/Send", 1, opSend, 1, "/Inbox/Send"},
        {"GET", "/Inbox/Send", 2, opGet, 0, "/Inbox/Send"},
        {"GET", "/a/__reply", 2, opReply, 1, "/a/__reply"},
        {"GET", "/a/__Forward", 2, opForward, 1, "/a/__Forward"},
        {"GET", "/a/FormNew", 1, opFormNew, 1, "/a/FormNew"},
        {"GET", "/a/__MemForm?FormID=110", 2, opMemForm, 0, "/a/__MemForm"},
        {"GET", "/a/__MemForm?FormID=7", 2, opMemoForm, 1, "/a/__MemForm"},
        {"GET", "/__UserList/x", 2, opListUsers, 1, "/__UserList/x"},
        {"GET", "/Login/__UserList", 2, opListUsers, 1, "/Login/__UserList"},
        {"GET", "/x/__BuddyList", 2, opBuddies, 1, "/x/__BuddyList"},
        {"GET", "/__Directory/x", 2, opDirectory, 0, "/__Directory/x"},
        {"GET", "/x/Lookup", 1, opDirectory, 0, "/x/Lookup"},
        {"GET", "/x/__WhosOnline", 2, opWhosOnline, 1, "/x/__WhosOnline"},
        {"GET", "/x/Who'sOnline", 1, opWhosOnline, 1, "/x/Who%27sOnline"},
        {"GET", "/x/__ListSubscribers", 2, opSubscribers, 1, "/x/__ListSubscribers"},
        {"GET", "/x/__Chat", 2, opChat, 1, "/x/__Chat"},
        {"GET", "/x/__Invite", 2, opChatInvite, 1, "/x/__Invite"},
        {"GET", "/x/__Logout", 2, opLogout, 1, "/x/__Logout"},
        {"GET", "/Login/Logout", 1, opLogout, 1, "/Login/Logout"},
        {"GET", "/x/Logout", 1, opGet, 0, "/x/Logout"},
        {"GET", "/__GetVKey", 2, opGetVKey, 1, "/__GetVKey"},
        {"GET", "/Login/__GetTicket", 2, opGetTicket, 1, "/Login/__GetTicket"},
        {"GET", "/x/__Preferences", 2, opForm, 1, "/x/__Preferences"},
        {"GET", "/x/Permissions", 1, opForm, 1, "/x/Permissions"},
        {"GET", "/x/Permissions", 2, opGet, 0, "/x/Permissions"},
        {"GET", "/x/item__WebPubURL", 2, opWebPubLink, 0, "/x/item__WebPubURL"},
        {"GET", "/x/__WebPubURL__WebPubURL", 2, opGet, 0, "/x/__WebPubURL__WebPubURL"},
        {"GET", "/x/__WebPubURLmore", 2, opGet, 0, "/x/__WebPubURLmore"},
        {"GET", "/x/item/__FormEdit/__Touch", 2, opTouch, 1, "/x/item"},
        {"GET", "/x/item/__Touch", 2, opTouch, 1, "/x/item"},
        {"GET", "/x/item/__FormEdit", 2, opForm, 1, "/x/item"},
        {"GET", "/__HTTPClient/x", 2, opHTTPClient, 0, "/__HTTPClient/x"},
        {"GET", "/x/y/__Search", 2, opContainerSearch, 0, "/x/y"},
        {"GET", "/__OAuth/token", 2, opOAuth, 0, "/__OAuth/token"},
        {"GET", "/plain/page.html", 2, opGet, 0, "/plain/page.html"},
        {"POST", "/x/Send", 2, opSend, 0, "/x/Send"},
        {"POST", "/x/__Reply", 2, opReply, 0, "/x/__Reply"},
        {"POST", "/x/FormNew", 2, opFormNew, 0, "/x/FormNew"},
        {"POST", "/x/FormSave", 2, opFormSave, 1, "/x/FormSave"},
        {"POST", "/MemForm/FormSave?FormID=110", 2, opMemForm, 0, "/MemForm/FormSave"},
        {"POST", "/MemForm/FormSave?FormID=9", 2, opFormSave, 1, "/MemForm/FormSave"},
        {"POST", "/x/__FormPost", 2, opFormPost, 0, "/x/__FormPost"},
        {"POST", "/x/Forward", 2, opForward, 0, "/x/Forward"},
        {"POST", "/x/FileOp", 2, opFileOp, 0, "/x/FileOp"},
        {"POST", "/x/__Attach", 2, opAttach, 0, "/x/__Attach"},
        {"POST", "/x/y/Search", 2, opContainerSearch, 0, "/x/y"},
        {"POST", "/__HTTPClient", 2, opHTTPClient, 0, "/__HTTPClient"},
        {"POST", "/Login", 2, opLogin, 0, "/Login"},
        {"POST", "/Login/Inbox", 2, opPost, 0, "/Login/Inbox"},
        {"POST", "/__OAuth/x", 2, opOAuth, 0, "/__OAuth/x"},
        {"POST", "/cgi-bin/form", 2, opPost, 0, "/cgi-bin/form"},
        {"PUT", "/x/file", 2, opPut, 1, "/x/file"},
        {"OPTIONS", "/x", 2, opOptions, 0, "/x"},
    };
    for (const Case& c : cases) {
        // The checks below do not stop the loop, so the trace tells which row a failure belongs
        // to.
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " v" + std::to_string(c.version));
        Decoded d = DecodeType(c.method, c.path, c.version);
        EXPECT_EQ(d.op, c.wantOp);
        EXPECT_EQ(d.login, c.wantLogin);
        EXPECT_EQ(d.path, c.wantPath);
        EXPECT_EQ(d.out, "");  // none of these answers by itself
    }
}

// Here the decoder writes the answer itself and sets opDone, so that no later step handles the
// request again.
TEST(HTTPRequestType, KeywordsThatAnswerAtOnce) {
    // A saved form returns to its item with a 302.
    Decoded d = DecodeType("GET", "/Inbox/item7/__FormSave?x=1", 2);
    EXPECT_EQ(d.op, opDone);
    EXPECT_EQ(StatusOf(d.out), "HTTP/1.1 302 Found");
    // The keyword is dropped from the path and the query is carried over.
    EXPECT_EQ(HeaderOf(d.out, "Location"), "http://demo.example/Inbox/item7?x=1");
    d = DecodeType("GET", "/Inbox/item7/FormPost", 1);
    EXPECT_EQ(HeaderOf(d.out, "Location"), "http://demo.example/Inbox/item7");
    // With the keyword removed nothing is left of the path, and the target must still be "/" and
    // not an empty path.
    d = DecodeType("GET", "/__FormSave", 2);
    EXPECT_EQ(HeaderOf(d.out, "Location"), "http://demo.example/");
    // A memory form without its form id is refused as the client's mistake.
    for (const char* path : {"/a/__MemForm", "/a/__MemForm?other=1"}) {
        SCOPED_TRACE(path);
        d = DecodeType("GET", path, 2);
        EXPECT_EQ(d.op, opDone);
        EXPECT_EQ(StatusOf(d.out), "HTTP/1.1 400 Bad Request");
    }
    // The same path with FormID=9 decodes to opFormSave, and "/x/FormSave" needs no id at all; it
    // is the MemForm segment that makes the id required.
    d = DecodeType("POST", "/MemForm/FormSave?x=1", 2);
    EXPECT_EQ(StatusOf(d.out), "HTTP/1.1 400 Bad Request");
}

TEST(HTTPSiteModes, Predicates) {
    // Login modes 0..12 as strings of the modes each predicate holds for.
    auto modes = [](bool (*p)(int32_t)) {
        std::string s;
        // Runs one step past both ends, so a predicate that held for -1 or 13 would show up in its
        // string.
        for (int32_t m = -1; m <= 13; m++)
            if (p(m)) s += std::to_string(m) + " ";
        return s;
    };
    EXPECT_EQ(modes(SiteAllowsDesktopLogin), "0 2 3 5 7 8 11 12 ");
    EXPECT_EQ(modes(SiteAllowsPrivateSiteLogin), "0 2 4 6 7 9 10 11 ");
    EXPECT_EQ(modes(SiteAllowsAnonymousAccess), "0 1 5 6 7 8 10 ");
    // Modes 7 to 12 repeat the access of 0, 5, 4, 6, 2 and 3 in that order, but read-only. Mode 8,
    // for example, allows desktop and anonymous access just as 5 does. A change to one of a pair
    // usually concerns the other.
    EXPECT_EQ(modes(SiteIsReadOnly), "7 8 9 10 11 12 ");
    // These are the modes that neither allow anonymous access nor are read-only.
    EXPECT_EQ(modes(SiteAllowsTLSUpgrade), "2 3 4 ");
}

// Whole requests through a session in memory.
TEST(HTTPDecodeRequest, HeadsDecodedIntoTheRequest) {
    struct Case {
        const char* name;
        // Complete heads with their blank line. In the "decoded path" row the %3F becomes a "?" in
        // the path without starting a query there.
        std::string request;
        std::string wantStatus;
        std::string wantHeader, wantValue;
        // Empty means the body is not checked.
        std::string wantBodyPart;
    } cases[] = {
        {"keyword redirect",
         "GET /Inbox/item7/__FormSave?a=b HTTP/1.1\r\nHost: demo.example\r\n\r\n", "HTTP/1.1 302 Found", "Location",
         "http://demo.example/Inbox/item7?a=b", ""},
        {"decoded path", "GET /a/c%20d%3F?q=%41 HTTP/1.1\r\nHost: demo.example\r\n\r\n", "HTTP/1.1 200 OK",
         "Content-Type", "text/html", "<P>/a/c d?</P>"},
        {"script in a segment", "GET /a/%3Cscript%3E HTTP/1.1\r\nHost: demo.example\r\n\r\n",
         "HTTP/1.1 404 Not Found", "Content-Type", "text/html", ""},
        // "/cgi/send" is "/send"; sending needs a login.
        {"cgi send", "GET /cgi/send/x/__Send HTTP/1.1\r\nHost: demo.example\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently", "Location", "http://demo.example/Login/__WWW/send/x/__Send", ""},
        // A built-in page is always whole, whatever range was asked for.
        {"range on a built-in page", "GET /r HTTP/1.1\r\nHost: demo.example\r\nRange: bytes=0-9\r\n\r\n",
         "HTTP/1.1 200 OK", "Content-Range", "<none>", "/r"},
        {"old agent gets HTTP/1.0",
         "GET /q HTTP/1.1\r\nHost: demo.example\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 4.0b2; Win95)\r\n\r\n",
         "HTTP/1.0 200 OK", "Content-Type", "text/html", "/q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* mem = new CHTTPMemStream(c.request);
        CICHTTP s;
        // The stream is read after this returns, so the session must not have destroyed it by
        // then.
        s.RunOn(mem);
        const std::string& out = mem->Output();
        EXPECT_EQ(StatusOf(out), c.wantStatus) << out;
        EXPECT_EQ(HeaderOf(out, c.wantHeader), c.wantValue) << out;
        // The search begins at the blank line, so the same text in a header does not satisfy it.
        if (!c.wantBodyPart.empty()) EXPECT_NE(out.find(c.wantBodyPart, out.find("\r\n\r\n")), std::string::npos) << out;
    }
}

TEST(HTTPDecodeRequest, CookiesAndRangeLastOneRequest) {
    // Two requests on one connection: what the first carried is gone in the second.
    auto* mem = new CHTTPMemStream(
        "GET /one HTTP/1.1\r\nHost: demo.example\r\nCookie: mgisac=00AB00CD12345678; mgchallenge=[1-2]\r\n"
        "Range: bytes=5-9\r\n\r\nGET /two HTTP/1.1\r\nHost: demo.example\r\n\r\n");
    mem->Hold(true);
    // Keeps the recorded lines next to the session state they come from; Reset leaves them alone,
    // so both requests can be compared at the end.
    struct Probe : CICHTTP {
        std::vector<std::string> seen;
        void Check() {
            // Joined as cookie|challenge|first-last. With no cookie and no range the last part
            // reads "0--1": first 0, a dash, last -1.
            seen.push_back(std::string(authCookie) + "|" + std::to_string(challengeCookie) + "|" +
                           std::to_string(rangeFirst) + "-" + std::to_string(rangeLast));
        }
    } s;
    s.stream.reset(mem);
    s.serverVersion = 257;
    for (int i = 0; i < 2; i++) {
        // All the work is in the condition: HandleRequest is called again as long as it returns 0,
        // the operation is not opDone and the request is not marked busy.
        while (s.HandleRequest() == 0 && s.curOp != opDone && !s.requestBusy) {
        }
        // Must come before Reset, which clears the very fields it records.
        s.Check();
        s.Reset();
    }
    // Stops the test here on a wrong count, since the next lines index both entries.
    ASSERT_EQ(s.seen.size(), 2u);
    EXPECT_EQ(s.seen[0], "00AB00CD12345678|1|5-9");
    EXPECT_EQ(s.seen[1], "|0|0--1");
}
