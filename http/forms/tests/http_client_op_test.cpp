// Outbound HTTP requests from forms: the HC fields into the request (the Part's edge cases as a
// table: method and depth in either order, time-outs, lock scopes, cookies, extra headers,
// property lists, "None"), the list syntax, and whole form posts to "__HTTPClient" over a
// recording client: refused without an allow list before any client exists, queued with what the
// method takes, WebDAV refused where the site turns it off, unknown methods, a run the hosts
// refuse, and the redirect to the results of a stored client.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "http/forms/form_state.h"
#include "http/forms/http_client_op.h"
#include "http/forms/form_reception.h"
#include "http/header_bag.h"
#include "http/http_client_hook.h"
#include "http/http_session.h"
#include "http/url_parser.h"
#include "scripted_core.h"
#include "session_fixture.h"

namespace {

// ---- fields ----

struct HCFieldCase {
    const char* name;
    std::vector<std::pair<int32_t, std::string>> fields;  // kind, value, in order
    ZPErr result;                                          // of the last field
    std::function<void(const HTTPClientOpRequest&)> check;
};

TEST(HTTPClientOpFields, TheFieldsIntoTheRequestByCase) {
    const HCFieldCase cases[] = {
        {"PROPFIND after depth 1 leaves depth 0", {{46, "1"}, {36, "PROPFIND"}}, 0,
         [](const HTTPClientOpRequest& r) {
             EXPECT_EQ(r.method, 4);
             EXPECT_EQ(r.depth, kHCDepth0);
         }},
        {"depth 1 after PROPFIND", {{36, "propfind"}, {46, "1"}}, 0,
         [](const HTTPClientOpRequest& r) { EXPECT_EQ(r.depth, kHCDepth1); }},
        {"COPY sets infinity", {{46, "0"}, {36, "COPY"}}, 0,
         [](const HTTPClientOpRequest& r) { EXPECT_EQ(r.depth, kHCDepthInfinity); }},
        {"INFINITY in capitals", {{46, "0"}, {46, "INFINITY"}}, 0,
         [](const HTTPClientOpRequest& r) { EXPECT_EQ(r.depth, kHCDepthInfinity); }},
        {"depth 2 changes nothing", {{46, "1"}, {46, "2"}}, 0,
         [](const HTTPClientOpRequest& r) { EXPECT_EQ(r.depth, kHCDepth1); }},
        {"an unknown method", {{36, "GET"}, {36, "FETCH"}}, 0,
         [](const HTTPClientOpRequest& r) { EXPECT_EQ(r.method, -1); }},
        {"Second-600", {{56, "Second-600"}}, 0, [](const HTTPClientOpRequest& r) { EXPECT_EQ(r.lockTimeout, 600); }},
        {"600", {{56, "600"}}, 0, [](const HTTPClientOpRequest& r) { EXPECT_EQ(r.lockTimeout, 600); }},
        {"Infinite", {{56, "600"}, {56, "infinite"}}, 0,
         [](const HTTPClientOpRequest& r) { EXPECT_EQ(r.lockTimeout, 0); }},
        {"shared scope", {{55, "Shared"}}, 0, [](const HTTPClientOpRequest& r) { EXPECT_EQ(r.lockScope, 1); }},
        {"another scope", {{55, "everyone"}}, 1017, nullptr},
        {"an empty scope", {{55, ""}}, 1017, nullptr},
        {"write lock type", {{54, "WRITE"}}, 0, nullptr},
        {"another lock type", {{54, "read"}}, 1017, nullptr},
        {"overwrite T then junk", {{48, "t"}, {48, "yes"}}, 0,
         [](const HTTPClientOpRequest& r) { EXPECT_EQ(r.overwrite, 1); }},
        {"lock token None", {{49, "None"}}, 0,
         [](const HTTPClientOpRequest& r) {
             EXPECT_EQ(r.lockTokenGiven, 1);
             EXPECT_EQ(r.lockToken, "");
         }},
        {"user agent None is given empty", {{40, "None"}}, 0,
         [](const HTTPClientOpRequest& r) {
             EXPECT_EQ(r.textsGiven & 1, 1);
             EXPECT_EQ(r.userAgent, "");
         }},
        {"an empty value changes nothing", {{37, "http://a.example/"}, {37, ""}}, 0,
         [](const HTTPClientOpRequest& r) { EXPECT_EQ(r.url, "http://a.example/"); }},
        {"extra headers: reserved skipped",
         {{50, "{\"Host\", \"evil\"}; {\"X-Trace\", \"on\"}; {\"x-trace\", \"again\"}; {\"Bad:Name\", \"1\"}"}}, 0,
         [](const HTTPClientOpRequest& r) {
             ASSERT_TRUE(r.extraHeaders);
             EXPECT_EQ(r.extraHeaders->Count(), 1u);
             EXPECT_STREQ(r.extraHeaders->GetValue("x-trace"), "again");
             EXPECT_EQ(r.extraHeaders->Find("host"), nullptr);
         }},
        {"extra header with a line end skipped", {{50, "{\"X-A\", \"1\r\nHost: evil\"}"}}, 0,
         [](const HTTPClientOpRequest& r) { EXPECT_FALSE(r.extraHeaders && r.extraHeaders->Count()); }},
        {"cookies, a malformed one between",
         {{44, "{\"a\", \"1\"}; {broken}; {\"b\", \"2\", \"/docs\"}"}}, 0,
         [](const HTTPClientOpRequest& r) {
             ASSERT_TRUE(r.cookies);
             ASSERT_EQ(r.cookies->size(), 2u);
             EXPECT_EQ((*r.cookies)[0].name, "a");
             EXPECT_EQ((*r.cookies)[0].scope, "");
             EXPECT_EQ((*r.cookies)[1].value, "2");
             EXPECT_EQ((*r.cookies)[1].scope, "/docs");
         }},
        {"items after two ';' ignored", {{44, "{\"a\", \"1\"};;{\"b\", \"2\"}"}}, 0,
         [](const HTTPClientOpRequest& r) {
             ASSERT_TRUE(r.cookies);
             ASSERT_EQ(r.cookies->size(), 1u);
             EXPECT_EQ((*r.cookies)[0].name, "a");
         }},
        {"a quoted ';' does not split, escapes kept literal", {{44, "{\"a;b\", \"x\\\"y\"}; {\"c\", \"3\"}"}}, 0,
         [](const HTTPClientOpRequest& r) {
             ASSERT_TRUE(r.cookies);
             ASSERT_EQ(r.cookies->size(), 2u);
             EXPECT_EQ((*r.cookies)[0].name, "a;b");
             EXPECT_EQ((*r.cookies)[0].value, "x\"y");
         }},
        {"property list: two texts skipped",
         {{58, "{\"getetag\", \"DAV:\"}; {\"displayname\", \"DAV:\", \"\"}"}}, 0,
         [](const HTTPClientOpRequest& r) {
             ASSERT_TRUE(r.propFind);
             ASSERT_EQ(r.propFind->size(), 1u);
             EXPECT_EQ((*r.propFind)[0].name, "displayname");
         }},
        {"set then remove", {{59, "{\"a\", \"urn:x\", \"1\"}"}, {60, "{\"b\", \"urn:x\", \"\"}"}}, 0,
         [](const HTTPClientOpRequest& r) {
             ASSERT_TRUE(r.propPatch);
             ASSERT_EQ(r.propPatch->size(), 2u);
             EXPECT_FALSE((*r.propPatch)[0].first);
             EXPECT_TRUE((*r.propPatch)[1].first);
         }},
        {"image format words", {{63, "JPEG"}}, 0,
         [](const HTTPClientOpRequest& r) { EXPECT_EQ(uint32_t(r.imageFormat), 0x4A504547u); }},
        {"a kind outside the HC keys", {{30, "x"}}, 0, nullptr},
    };
    for (const HCFieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        CICHTTP s;
        HTTPClientOpRequest r;
        ZPErr last = 0;
        for (const auto& f : c.fields) last = SetHTTPClientOpField(s, f.first, f.second.c_str(), nullptr, &r);
        EXPECT_EQ(last, c.result);
        if (c.check) c.check(r);
    }
}

TEST(HTTPClientOpFields, ContentHandlesAreTakenOver) {
    CICHTTP s;
    HTTPClientOpRequest r;
    ZPHandle first = ZPNewHandle(3);
    ASSERT_EQ(SetHTTPClientOpField(s, 51, "abc", &first, &r), 0);
    EXPECT_EQ(first, 0);
    ZPHandle second = ZPNewHandle(5);
    ASSERT_EQ(SetHTTPClientOpField(s, 52, "", &second, &r), 0);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(ZPGetHandleSize64(r.content), 5u);  // the first was disposed
    EXPECT_EQ(SetHTTPClientOpField(s, 37, "x", nullptr, nullptr), 1002);
}

// A core server of a few objects by their server path (as text, "|" before each element): a
// file, a message, a folder; the data of an object read in pieces of at most 16 KB.
class HCStoreSession : public CICHTTP {
  public:
    struct Item {
        uint16_t type;
        std::string data;
        ZPErr readFailure = 0;  // after the first piece
    };
    std::vector<std::pair<std::string, Item>> items;
    std::vector<std::string> opened;
    std::vector<uint16_t> kinds;
    const Item* current = nullptr;
    size_t at = 0;
    int closes = 0;

    ZPErr CoreOpenPath(const uint8_t* path) override {
        std::string text;
        for (size_t i = 0; path[i]; i += path[i] + 2u) text += "|" + std::string(reinterpret_cast<const char*>(path + i + 1), path[i]);
        opened.push_back(text);
        for (const auto& [name, item] : items)
            if (name == text) {
                current = &item;
                at = 0;
                return 0;
            }
        return 1081;
    }
    ZPErr CoreWaitForObject() override { return current ? 0 : 1005; }
    uint16_t CoreObjectType() override { return current ? current->type : 0; }
    int32_t CoreReadDataWaiting(uint16_t kind, bool fresh, uint8_t* buffer, uint64_t* length) override {
        kinds.push_back(kind);
        if (!current) return 1005;
        if (fresh) at = 0;
        else if (current->readFailure) return current->readFailure;
        const size_t n = std::min<size_t>({size_t(*length), size_t(16384), current->data.size() - at});
        memcpy(buffer, current->data.data() + at, n);
        at += n;
        *length = n;
        return at == current->data.size() ? 3 : 0;
    }
    ZPErr CoreCloseObject(int32_t) override {
        closes++;
        current = nullptr;
        return 0;
    }
};

// "HCContentURL": the body taken from a file's data or a message's text, the whole of it; a
// "/Login" path only for a session carried in the URL, whose other paths are the web folder's;
// anything else refused, the old body gone, the object closed again.
TEST(HTTPClientOpFields, ContentFromAnObjectOfTheStore) {
    const std::string big(40000, 'q');
    const struct {
        const char* name;
        const char* session;  // the request's path
        const char* value;
        ZPErr result;
        const char* opened;  // "" nothing opened
        const std::string* content;  // null: none
        uint16_t kind;
    } cases[] = {
        {"a file", "/Login/__HTTPClient", "/Login/Docs/x.bin", 0, "|DOCS|X.BIN", &big, 12},
        {"a message", "/Login/__HTTPClient", "/Login/Inbox/m1", 0, "|INBOX|M1", nullptr, 6},
        {"the web folder", "/Login/__HTTPClient", "/pub/y.txt", 0, "|__WWW|PUB|Y.TXT", nullptr, 12},
        {"a login path without a session in the URL", "/__HTTPClient", "/Login/Docs/x.bin", 1030, "", nullptr, 0},
        {"a folder", "/Login/__HTTPClient", "/Login/Docs", 1014, "|DOCS", nullptr, 0},
        {"nothing there", "/Login/__HTTPClient", "/Login/Docs/none", 1081, "|DOCS|NONE", nullptr, 0},
        {"a read that fails", "/Login/__HTTPClient", "/Login/Docs/cut.bin", 1019, "|DOCS|CUT.BIN", nullptr, 12},
    };
    const std::string message = "Dear all,\r\nthe body.";
    const std::string web = "web text";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HCStoreSession s;
        s.isUserLogin = 1;
        s.pURLParser = std::make_unique<CURLParser>(c.session);
        s.items = {{"|DOCS|X.BIN", {6, big}},
                   {"|INBOX|M1", {3, message}},
                   {"|__WWW|PUB|Y.TXT", {5, web}},
                   {"|DOCS", {1, ""}},
                   {"|DOCS|CUT.BIN", {6, big, 1019}}};
        HTTPClientOpRequest r;
        ZPHandle old = ZPNewHandle(4);
        ASSERT_EQ(SetHTTPClientOpField(s, 51, "", &old, &r), 0);
        EXPECT_EQ(SetHTTPClientOpField(s, 53, c.value, nullptr, &r), c.result);
        const std::string want = c.content ? *c.content : c.kind == 6 ? message : c.kind == 12 && !c.result ? web : "";
        if (c.result) {
            EXPECT_EQ(r.content, ZPHandle(0)) << "the old body or a part was kept";
        } else {
            ASSERT_NE(r.content, ZPHandle(0));
            EXPECT_EQ(std::string(static_cast<const char*>(ZPLockHandle(r.content)), size_t(ZPGetHandleSize64(r.content))), want);
            ZPUnlockHandle(r.content);
        }
        EXPECT_EQ(s.opened, *c.opened ? std::vector<std::string>{c.opened} : std::vector<std::string>{});
        if (c.kind) EXPECT_EQ(s.kinds.front(), c.kind);
        else EXPECT_TRUE(s.kinds.empty());
        EXPECT_EQ(s.closes, *c.opened && c.result != 1081 ? 1 : 0);
    }
}

TEST(HTTPClientOpFields, ItemsPastTheirBoundAreCut) {
    std::vector<HCListItem> items;
    const std::string long_value = "{\"a\", \"" + std::string(5000, 'x') + "\"}; {\"b\", \"1\"}";
    ASSERT_TRUE(ParseHCList(long_value.c_str(), &items));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].first, "b");
}

// ---- whole posts over a recording client ----

struct HCRecord {
    int made = 0, ran = 0, deleted = 0, registered = 0;
    std::vector<std::string> queued;  // "METHOD url accept|language|charset type body"
    std::vector<std::string> extras;  // furnished: credentials, agents, cookies, headers
    std::string allowed, blocked;
    ZPErr runResult = 0;
    uint32_t id = 0x1A2B3C4D;
};
HCRecord gHC;
int gHCClient;

CHTTPClient* HCHandle() { return reinterpret_cast<CHTTPClient*>(&gHCClient); }
std::string HCText(const char* t) { return t ? t : "(null)"; }

HTTPClientHooks HCHooks() {
    HTTPClientHooks h;
    h.newClient = []() -> CHTTPClient* {
        gHC.made++;
        return HCHandle();
    };
    h.queue = [](CHTTPClient*, const HTTPClientQueueSpec& q) {
        std::string body;
        if (q.body && *q.body) {
            body.assign(static_cast<const char*>(ZPLockHandle(*q.body)), size_t(ZPGetHandleSize64(*q.body)));
            ZPUnlockHandle(*q.body);
            ZPDisposeHandle(*q.body);
            *q.body = 0;
        }
        gHC.queued.push_back(std::to_string(q.method) + " " + HCText(q.url) + " " + HCText(q.accept) + "|" +
                             HCText(q.acceptLanguage) + "|" + HCText(q.acceptCharset) + " " + HCText(q.contentType) +
                             " " + body + " depth=" + std::to_string(q.depth) +
                             " props=" + std::to_string(q.propFind ? q.propFind->size() : 0));
        return int32_t(gHC.queued.size() - 1);
    };
    h.setCredentials = [](CHTTPClient*, const char* u, const char* p, int32_t policy) {
        gHC.extras.push_back("credentials " + HCText(u) + ":" + HCText(p) + " " + std::to_string(policy));
        return true;
    };
    h.setUserAgent = [](CHTTPClient*, int32_t id, const char* t) {
        gHC.extras.push_back("agent " + std::to_string(id) + " [" + HCText(t) + "]");
        return true;
    };
    h.addCookie = [](CHTTPClient*, const char* n, const char* v, const char* scope) {
        gHC.extras.push_back("cookie " + HCText(n) + "=" + HCText(v) + "@" + HCText(scope));
        return true;
    };
    h.addHeaders = [](CHTTPClient*, int32_t id, const CHTTPHeaderBag* b) {
        gHC.extras.push_back("headers " + std::to_string(id) + " " + std::to_string(b ? b->Count() : 0));
        return true;
    };
    h.run = [](CHTTPClient*, const HTTPClientRunPolicy& p) {
        gHC.ran++;
        gHC.allowed = HCText(p.allowedHosts);
        gHC.blocked = HCText(p.blockedHosts);
        return gHC.runResult;
    };
    h.registerClient = [](CInetClient*, CHTTPClient** c, int32_t) {
        gHC.registered++;
        *c = nullptr;
        return gHC.id;
    };
    h.deleteClient = [](CHTTPClient*) { gHC.deleted++; };
    return h;
}

class HTTPClientPosts : public httptest::OperationTest {
  protected:
    void SetUp() override {
        gHC = HCRecord();
        SetHTTPClientHooks(HCHooks());
    }
    void TearDown() override { SetHTTPClientHooks(HTTPClientHooks()); }
    // One form posted to "__HTTPClient"; the answer.
    std::string Post(const std::string& form, const char* allow = "files.example.com", bool webdav = true,
                     const char* language = nullptr) {
        CICHTTP s;
        StartRequest(s, "POST", "/__HTTPClient");
        auto core = std::make_unique<formtest::ScriptedCore>(s);
        SetFormCore(s, std::move(core));
        BeginFormRequest(s);
        s.curOp = opHTTPClient;
        s.settings.httpClientEnable = 1;
        snprintf(s.settings.httpClientList, sizeof s.settings.httpClientList, "%s", allow);
        s.settings.httpClientWebDAV = webdav ? 1 : 0;
        if (language) s.reqHeaders.Set("accept-language", language);
        s.reqHeaders.Set("content-type", "application/x-www-form-urlencoded");
        s.reqHeaders.Set("content-length", std::to_string(form.size()).c_str());
        mem->Add(form);
        mem->Hold(false);
        ReceiveHTTPMailData(s, 0, 0);
        EXPECT_EQ(s.curOp, opDone);
        return mem->Output();
    }
};

TEST_F(HTTPClientPosts, WithoutAnAllowListNothingIsMade) {
    for (const char* list : {"", " ,; "}) {
        SCOPED_TRACE(list);
        const std::string out = Post("HCMethod=GET&HCURL=http%3A%2F%2F127.0.0.1%2F", list);
        EXPECT_EQ(Status(out), 403) << out;
        EXPECT_EQ(gHC.made, 0);
        EXPECT_EQ(gHC.ran, 0);
    }
}

TEST_F(HTTPClientPosts, TheRequestRunsAndTheBrowserGoesToItsResults) {
    const std::string out = Post("HCMethod=GET&HCURL=http%3A%2F%2Ffiles.example.com%2Fa.txt&HCUserAgent=None"
                                 "&HCCookie=%7B%22s%22%2C%221%22%7D&HCExtraHeaders=%7B%22X-A%22%2C%221%22%7D"
                                 "&HCUserID=ann&HCPassword=pw",
                                 "files.example.com", true, "fr, en;q=0.5");
    EXPECT_EQ(Status(out), 302) << out;
    EXPECT_NE(Header(out, "Location").find("/__HTTPClient/1A2B3C4D"), std::string::npos) << out;
    EXPECT_EQ(Body(out), "");
    ASSERT_EQ(gHC.queued.size(), 1u);
    EXPECT_EQ(gHC.queued[0],
              "2 http://files.example.com/a.txt text/html,application/xhtml+xml,image/png,image/jpeg,image/gif;q=0.7,"
              "application/xml;q=0.8,text/plain;q=0.7,text/*;q=0.5,image/*;q=0.5,*/*;q=0.2|fr, en;q=0.5|utf-8,*;q=0.7"
              " (null)  depth=67 props=0");
    // The site's authentication setting 2: Basic over TLS only.
    EXPECT_EQ(gHC.extras, (std::vector<std::string>{"credentials ann:pw -1", "agent 0 []", "cookie s=1@", "headers 0 1"}));
    EXPECT_EQ(gHC.allowed, "files.example.com");
    EXPECT_EQ(gHC.ran, 1);
    EXPECT_EQ(gHC.registered, 1);
    EXPECT_EQ(gHC.deleted, 0);
}

TEST_F(HTTPClientPosts, MethodsWebDAVAndRunFailuresAnswer) {
    struct Case {
        const char* name;
        std::string form;
        bool webdav;
        ZPErr run;
        int status;
        int ran;
    } cases[] = {
        {"unknown method", "HCMethod=FETCH&HCURL=http%3A%2F%2Ffiles.example.com%2F", true, 0, 500, 0},
        {"PROPFIND without client WebDAV", "HCMethod=PROPFIND&HCURL=http%3A%2F%2Ffiles.example.com%2F", false, 0, 500, 0},
        {"PUT without a lock token runs", "HCMethod=PUT&HCURL=http%3A%2F%2Ffiles.example.com%2Fx&HCContent=abc", false, 0,
         302, 1},
        {"PUT with a lock token refused", "HCMethod=PUT&HCURL=http%3A%2F%2Ffiles.example.com%2Fx&HCDAVLockToken=t", false,
         0, 500, 0},
        {"a host the run refuses", "HCMethod=GET&HCURL=http%3A%2F%2F10.0.0.1%2F", true, kHTTPClientRefused, 403, 1},
        {"a run that fails", "HCMethod=GET&HCURL=http%3A%2F%2Ffiles.example.com%2F", true, 7101, 500, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gHC = HCRecord();
        gHC.runResult = c.run;
        const std::string out = Post(c.form, "files.example.com", c.webdav);
        EXPECT_EQ(Status(out), c.status) << out;
        EXPECT_EQ(gHC.ran, c.ran);
        EXPECT_EQ(gHC.registered, c.status == 302 ? 1 : 0);
        EXPECT_EQ(gHC.deleted, gHC.made - gHC.registered);  // every client not kept is deleted
    }
}

TEST_F(HTTPClientPosts, ABodyGoesWithItsType) {
    const std::string out =
        Post("HCMethod=POST&HCURL=http%3A%2F%2Ffiles.example.com%2Fin&HCMIMEType=text%2Fplain&HCContent=hello+there");
    EXPECT_EQ(Status(out), 302) << out;
    ASSERT_EQ(gHC.queued.size(), 1u);
    EXPECT_EQ(gHC.queued[0], "5 http://files.example.com/in (null)|(null)|(null) text/plain hello there depth=67 props=0");
}

TEST_F(HTTPClientPosts, WithoutAClientTheOperationIsNotAvailable) {
    SetHTTPClientHooks(HTTPClientHooks());
    const std::string out = Post("HCMethod=GET&HCURL=http%3A%2F%2Ffiles.example.com%2F");
    EXPECT_EQ(Status(out), 500) << out;
    EXPECT_EQ(gHC.made, 0);
}

}  // namespace
