// The GET operation over a scripted core server: files sent with their MIME type and kept in the
// object cache for public requests, folders redirected to their "/" URL, home pages found by
// name, built-in listings, 304s, refusals, and every object the request opened closed again,
// also when the client goes away mid-file.
#include <gtest/gtest.h>

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "doc/mimetype.h"
#include "http/get_request.h"
#include "http/http_session.h"
#include "http/http_sites.h"
#include "http/image_formats.h"
#include "http/object_cache.h"
#include "mime/inet_date.h"
#include "zp/zp_endian.h"

namespace {

struct Object {
    std::string name;
    uint16_t type = 6;
    uint32_t modified = 0;
    std::vector<std::string> chunks;      // the data as it is read
    std::vector<Object> entries;          // a container's listing
};

// A core server holding one tree of objects, opened by server path and by entry.
class GetSession : public CICHTTP {
  public:
    Object root;
    ZPErr openResult = 0;
    std::vector<const Object*> open;  // the stack of open objects
    std::vector<std::string> pathsOpened;
    int opens = 0, closes = 0;
    size_t listPos = 0, readPos = 0;
    MLItem item;

    const Object* Current() const { return open.empty() ? nullptr : open.back(); }
    ZPErr CoreOpenPath(const uint8_t* path) override {
        std::string text;
        for (size_t at = 0; path[at]; at += path[at] + 2u) text += "|" + std::string(reinterpret_cast<const char*>(path + at + 1), path[at]);
        pathsOpened.push_back(text);
        if (openResult) return openResult;
        opens++;
        open.push_back(&root);
        listPos = readPos = 0;
        return 0;
    }
    ZPErr CoreOpenEntry(int16_t, int32_t index) override {
        const Object* c = Current();
        if (!c || index < 0 || size_t(index) >= c->entries.size()) return 1081;
        opens++;
        open.push_back(&c->entries[size_t(index)]);
        listPos = readPos = 0;
        return 0;
    }
    ZPErr CoreCloseObject(int32_t) override {
        closes++;
        if (!open.empty()) open.pop_back();
        return 0;
    }
    InetEvent CoreEvent() override {
        InetEvent e;
        e.code = kInetNoEvent;
        return e;
    }
    int16_t CoreCurrentObjID() override { return open.empty() ? -1 : int16_t(10 + open.size()); }
    bool CoreHasObjectData() override { return true; }
    const uint8_t* CoreObjectHeader() override { return reinterpret_cast<const uint8_t*>("head"); }
    bool CoreObjectSetUp() override { return true; }
    bool CoreObjectIdle() override { return true; }
    uint16_t CoreObjectType() override { return Current() ? Current()->type : 0; }
    uint64_t CoreDocEditDataSize() override { return 0; }
    uint64_t CoreStyleDataSize() override { return 0; }
    void Fill(const Object& o, int32_t index) {
        MLItem::Clear(&item);
        item.Index = index;
        item.ObjType = uint8_t(o.type);
        item.name[0] = uint8_t(o.name.size());
        memcpy(item.name + 1, o.name.data(), o.name.size());
        item.typeBlock[0] = uint8_t(o.type);
        ZPPutBE32(item.typeBlock + 2, o.modified);
    }
    MLItem* CoreObjectItem() override {
        if (!Current()) return nullptr;
        Fill(*Current(), -1);
        return &item;
    }
    bool listFails = false;  // the listing breaks off after its first entry
    int32_t CoreListEntry(bool first, bool, MLItem** out) override {
        if (first) listPos = 0;
        if (listFails && listPos > 0) {
            *out = nullptr;
            return 1;
        }
        const Object* c = Current();
        if (!c || listPos >= c->entries.size()) {
            *out = nullptr;
            return 3;
        }
        Fill(c->entries[listPos], int32_t(listPos));
        listPos++;
        *out = &item;
        return 0;
    }
    int32_t CoreReadData(uint16_t, bool fresh, uint8_t* buffer, uint64_t* length) override {
        if (fresh) readPos = 0;
        const Object* c = Current();
        if (!c || readPos >= c->chunks.size()) {
            *length = 0;
            return 3;
        }
        const std::string& chunk = c->chunks[readPos++];
        *length = std::min<uint64_t>(*length, chunk.size());
        memcpy(buffer, chunk.data(), size_t(*length));
        return readPos == c->chunks.size() ? 3 : 0;
    }
    bool CoreLoggedIn() override { return loggedIn; }
    bool loggedIn = true;  // false: the core server's connection went away
    ZPErr CoreLogout(int, int32_t) override { return 0; }
    // The commands on a target: what was subscribed to, accepted and let go.
    int subscribes = 0;
    std::vector<int16_t> accepted, unclaimedClosed, madeCurrent;
    ZPErr acceptResult = 0;
    bool unclaimed = true;  // the invitation is still the core server's, not the session's
    Object chat;
    ZPErr CoreSubscribeCurrent() override {
        subscribes++;
        return 0;
    }
    ZPErr CoreAcceptChat(int16_t objID) override {
        accepted.push_back(objID);
        if (acceptResult) return acceptResult;
        opens++;
        open.push_back(&chat);  // the chat is the current object now
        return 0;
    }
    ZPErr CoreCloseUnsolicited(int16_t objID) override {
        if (!unclaimed) return 1081;
        unclaimedClosed.push_back(objID);
        return 0;
    }
    ZPErr CoreSetOpenObject(int16_t objID) override {
        madeCurrent.push_back(objID);
        opens++;
        open.push_back(&chat);
        return 0;
    }
};

bool Lookup(const char* fileName, uint32_t, uint32_t, char* out, size_t size) {
    const char* dot = fileName ? strrchr(fileName, '.') : nullptr;
    const char* type = !dot ? nullptr
                       : strcasecmp(dot, ".png") == 0  ? "image/png"
                       : strcasecmp(dot, ".html") == 0 ? "text/html"
                       : strcasecmp(dot, ".txt") == 0  ? "text/plain"
                       : strcasecmp(dot, ".gif") == 0  ? "image/gif"
                       : strcasecmp(dot, ".pcx") == 0  ? "image/pcx"
                       : strcasecmp(dot, ".jpg") == 0  ? "image/jpeg"
                       : strcasecmp(dot, ".shtml") == 0  ? "text/x-server-parsed-html"
                       : strcasecmp(dot, ".once") == 0  ? "text/x-server-parsed-once-html"
                                                       : nullptr;
    if (!type) return false;
    snprintf(out, size, "%s", type);
    return true;
}

class GetOperation : public ::testing::Test {
  protected:
    void SetUp() override {
        previous = SetMIMETypeLookup(Lookup);
        for (int32_t op : {int32_t(opGet), int32_t(opHomePageSearch), int32_t(opSendFile), int32_t(opTouch)})
            kept.push_back(HTTPGetOperation(op));
        HTTPInstallGetOperation();
    }
    void TearDown() override {
        SetMIMETypeLookup(previous);
        int i = 0;
        for (int32_t op : {int32_t(opGet), int32_t(opHomePageSearch), int32_t(opSendFile), int32_t(opTouch)})
            HTTPSetOperation(op, kept[size_t(i++)]);
        HTTPObjectCache::FlushAll();
    }
    // A public GET of path (with headers "Name: value" lines) run to its end.
    std::string Get(GetSession& s, const char* path, std::vector<std::pair<const char*, const char*>> headers = {},
                    int32_t op = opGet) {
        mem = new CHTTPMemStream("");
        mem->Hold(true);
        s.stream.reset(mem);
        s.requestBusy = 1;
        s.keepAlive = 1;
        s.serverVersion = 257;
        s.clientVersion = 257;
        snprintf(s.methodName, sizeof s.methodName, "GET");
        snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", path);
        s.pURLParser = std::make_unique<CURLParser>(path);
        const char* q = strchr(path, '?');
        if (q) {
            s.pURLArgs = std::make_unique<CURLArgList>();
            s.pURLArgs->Parse(q + 1, 65001);
            s.curHTTPPath[q - path] = 0;
        }
        for (auto& h : headers) s.reqHeaders.Set(h.first, h.second);
        s.ParseRangeHeader();  // as the request decoder reads it
        s.curOp = op;
        s.RunFirstStep();
        for (int i = 0; i < 1000 && s.curOp != opDone && s.curOp != opNone; i++) s.Idle();
        return mem->Output();
    }
    MIMETypeLookupFn previous = nullptr;
    std::vector<HTTPOperation*> kept;
    CHTTPMemStream* mem = nullptr;
};

std::string Body(const std::string& out) {
    size_t at = out.find("\r\n\r\n");
    std::string raw = at == std::string::npos ? std::string() : out.substr(at + 4);
    if (out.find("Transfer-Encoding: chunked") == std::string::npos) return raw;
    std::string body;
    size_t p = 0;
    while (p < raw.size()) {
        size_t eol = raw.find("\r\n", p);
        if (eol == std::string::npos) break;
        size_t n = strtoul(raw.substr(p, eol - p).c_str(), nullptr, 16);
        if (n == 0) break;
        body += raw.substr(eol + 2, n);
        p = eol + 2 + n + 2;
    }
    return body;
}

Object File(const char* name, std::vector<std::string> chunks, uint32_t modified = 0x7A000000) {
    Object o;
    o.name = name;
    o.type = 6;
    o.chunks = std::move(chunks);
    o.modified = modified;
    return o;
}

Object Folder(const char* name, std::vector<Object> entries) {
    Object o;
    o.name = name;
    o.type = 2;
    o.entries = std::move(entries);
    return o;
}

TEST_F(GetOperation, AFileIsSentWithItsTypeAndKeptForEveryone) {
    GetSession s;
    s.root = File("logo.png", {"\x89PNG\r\n", std::string(16000, 'x'), "end"});
    std::string out = Get(s, "/logo.png");
    EXPECT_EQ(out.compare(0, 15, "HTTP/1.1 200 OK"), 0) << out.substr(0, 300);
    EXPECT_NE(out.find("Content-Type: image/png\r\n"), std::string::npos) << out.substr(0, 300);
    EXPECT_EQ(Body(out), "\x89PNG\r\n" + std::string(16000, 'x') + "end");
    EXPECT_EQ(s.opens, 1);
    EXPECT_EQ(s.closes, 1);
    ASSERT_EQ(s.pathsOpened.size(), 1u);
    EXPECT_EQ(s.pathsOpened[0], "|/1:12|WWW|LOGO.PNG");
    HTTPObjCacheItem* item = HTTPObjectCache::Find("|/1:12|WWW|LOGO.PNG", nullptr, nullptr, 99);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->data, Body(out));
    EXPECT_EQ(item->type, "image/png");
    EXPECT_EQ(item->modDate, 0x7A000000u);
}

TEST_F(GetOperation, UserRequestsAndArgumentsAreNotKept) {
    GetSession s;
    s.root = File("a.txt", {"text"});
    s.isUserLogin = 1;
    Get(s, "/a.txt");
    GetSession t;
    t.root = File("a.txt", {"text"});
    Get(t, "/a.txt?Width=20");
    EXPECT_EQ(HTTPObjectCache::Count(), 0u);
}

TEST_F(GetOperation, AFolderWithoutItsSlashIsRedirected) {
    GetSession s;
    s.root = Folder("docs", {File("index.html", {"<p>docs</p>"})});
    std::string out = Get(s, "/docs");
    EXPECT_EQ(out.compare(0, 12, "HTTP/1.1 301"), 0) << out.substr(0, 300);
    EXPECT_NE(out.find("Location: "), std::string::npos);
    EXPECT_NE(out.find("/docs/\r\n"), std::string::npos) << out.substr(0, 400);
    EXPECT_EQ(s.closes, s.opens);
}

TEST_F(GetOperation, AFolderShowsItsHomePage) {
    GetSession s;
    s.root = Folder("docs", {File("notes.txt", {"n"}), File("index.html", {"<p>docs</p>"}), File("default.htm", {"d"})});
    std::string out = Get(s, "/docs/", {{"accept", "text/html"}});
    EXPECT_EQ(out.compare(0, 15, "HTTP/1.1 200 OK"), 0) << out.substr(0, 300);
    EXPECT_NE(out.find("Content-Type: text/html"), std::string::npos);
    EXPECT_EQ(Body(out), "<p>docs</p>");
    EXPECT_EQ(s.opens, 2);
    EXPECT_EQ(s.closes, 2);
}

TEST_F(GetOperation, AListingThatBreaksOffAnswers404AndClosesTheFolder) {
    GetSession s;
    s.root = Folder("docs", {File("a.txt", {"a"}), File("index.html", {"<p>docs</p>"})});
    s.listFails = true;
    std::string out = Get(s, "/docs/");
    EXPECT_EQ(out.compare(0, 12, "HTTP/1.1 404"), 0) << out.substr(0, 300);
    EXPECT_EQ(s.opens, 1);
    EXPECT_EQ(s.closes, 1);
}

TEST_F(GetOperation, AFolderWithoutHomePageIsListed) {
    GetSession s;
    s.root = Folder("docs", {File("a<b>&'c\".txt", {"x"}), Folder("sub dir", {})});
    std::string out = Get(s, "/docs/");
    EXPECT_EQ(out.compare(0, 15, "HTTP/1.1 200 OK"), 0) << out.substr(0, 300);
    std::string body = Body(out);
    EXPECT_NE(body.find(">a&lt;b&gt;&amp;&#39;c&quot;.txt</a>"), std::string::npos) << body;
    // The name in the link is percent-encoded: nothing of it can end the attribute or open a tag.
    size_t href = body.find("<li><a href=\"a");
    ASSERT_NE(href, std::string::npos) << body;
    std::string link = body.substr(href + 13, body.find('"', href + 13) - href - 13);
    EXPECT_EQ(link.find_first_of("<>\"&"), std::string::npos) << link;
    EXPECT_NE(body.find("href=\"sub%20dir/\">sub dir/</a>"), std::string::npos) << body;
    EXPECT_EQ(s.closes, s.opens);
}

TEST_F(GetOperation, ARangeCutsFilesButNotListings) {
    // A file's bytes are cut to the range; the built-in listing goes whole with 200 and the
    // length of the whole page, or its rest would be read as the connection's next answer.
    struct Case {
        const char* name;
        Object root;
        const char* path;
        int status;
        const char* range;  // the Content-Range, or none
    } cases[] = {
        {"a file", File("a.txt", {"01", "23456789"}), "/a.txt", 206, "bytes 0-3/"},
        {"a listing", Folder("docs", {File("a.txt", {"0123456789"}), Folder("sub", {})}), "/docs/", 200, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GetSession s;
        s.root = c.root;
        std::string out = Get(s, c.path, {{"range", "bytes=0-3"}});
        EXPECT_EQ(atoi(out.c_str() + 9), c.status) << out.substr(0, 300);
        size_t at = out.find("Content-Range: ");
        if (c.range) {
            ASSERT_NE(at, std::string::npos) << out.substr(0, 300);
            EXPECT_EQ(out.substr(at + 15, strlen(c.range)), c.range);
            EXPECT_EQ(Body(out), "0123");
            continue;
        }
        EXPECT_EQ(at, std::string::npos) << out.substr(0, 300);
        std::string body = Body(out);
        EXPECT_NE(body.find("href=\"a.txt\""), std::string::npos) << body;
        EXPECT_EQ(body.substr(body.size() - 15), "</body></html>\n");
        at = out.find("Content-Length: ");
        ASSERT_NE(at, std::string::npos) << out.substr(0, 300);
        EXPECT_EQ(strtoul(out.c_str() + at + 16, nullptr, 10), body.size());
        EXPECT_EQ(s.closes, s.opens);
    }
}

TEST_F(GetOperation, ConditionalRequests) {
    struct Case {
        const char* since;
        int status;
    } cases[] = {
        {nullptr, 200},
        {"not a date", 200},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 200},  // before the object's change
        {"Fri, 01 Jan 9999 00:00:00 GMT", 200},  // after the server's clock: no date the browser had
        {"same", 304},
    };
    for (const Case& c : cases) {
        GetSession s;
        // The object changed a day before the server's clock.
        uint32_t modified = ServerClockCallback() - 86400;
        s.root = File("a.txt", {"text"}, modified);
        char same[64];
        FormatInetDate(ZPSeconds(modified), same, sizeof same, 0, kZPTZUTC);
        std::vector<std::pair<const char*, const char*>> headers;
        if (c.since) headers.push_back({"if-modified-since", strcmp(c.since, "same") == 0 ? same : c.since});
        std::string out = Get(s, "/a.txt", headers);
        EXPECT_EQ(out.compare(0, 12, "HTTP/1.1 " + std::to_string(c.status)), 0) << (c.since ? c.since : "-") << out.substr(0, 200);
        EXPECT_EQ(s.closes, s.opens);
        HTTPObjectCache::FlushAll();
    }
}

TEST_F(GetOperation, RefusalsAndMissingObjects) {
    // An open that failed as the core server went away (its connection lost, or unreachable) is
    // answered 503, not as a missing object.
    struct Case {
        ZPErr open;
        int32_t userLogin;
        int status;
        bool connected;
    } cases[] = {{1005, 0, 404, true}, {1081, 1, 404, true}, {1030, 0, 401, true}, {1030, 1, 403, true},
                 {1081, 1, 503, false}, {1027, 1, 503, true}};
    for (const Case& c : cases) {
        GetSession s;
        s.openResult = c.open;
        s.isUserLogin = c.userLogin;
        s.loggedIn = c.connected;
        std::string out = Get(s, "/x/y");
        EXPECT_EQ(out.compare(0, 12, "HTTP/1.1 " + std::to_string(c.status)), 0) << c.open << out.substr(0, 200);
        EXPECT_EQ(s.opens, 0);
        EXPECT_EQ(s.closes, 0);
    }
    // Object kinds no page shows, and commands this gateway does not carry out.
    GetSession list;
    list.root.type = 7;
    list.root.name = "list";
    EXPECT_EQ(Get(list, "/list").compare(0, 12, "HTTP/1.1 404"), 0);
    EXPECT_EQ(list.closes, list.opens);
    GetSession history;
    history.root.type = 13;
    // No page of this gateway shows it yet: 501, not a server failure.
    EXPECT_EQ(Get(history, "/h").compare(0, 12, "HTTP/1.1 501"), 0);
    EXPECT_EQ(history.closes, history.opens);
    GetSession del;
    del.root = File("a.txt", {"x"});
    EXPECT_EQ(Get(del, "/a.txt?Delete=1").compare(0, 12, "HTTP/1.1 501"), 0);
    EXPECT_EQ(del.opens, 0);
    GetSession collide;
    collide.root = File("a.txt", {"x"});
    EXPECT_EQ(Get(collide, "/a.txt?DELG55=1").compare(0, 15, "HTTP/1.1 200 OK"), 0);
}

TEST_F(GetOperation, SubscribeRefusesWhatItMayNotChange) {
    struct Case {
        const char* name;
        uint16_t type;
        ZPErr open;
        int32_t userLogin, readOnly, keys, vkeyState;
        int status;
        int subscribes;
    } cases[] = {
        {"a conference", 1, 0, 1, 0, 0, 0, 204, 1},
        {"with the site's key", 1, 0, 1, 0, 1, 1, 204, 1},
        {"without a key", 1, 0, 1, 0, 1, 0, 403, 0},
        {"with a spent key", 1, 0, 1, 0, 1, -2, 403, 0},
        {"a public login", 1, 0, 0, 0, 0, 0, 401, 0},
        {"a read-only site", 1, 0, 1, 1, 0, 0, 401, 0},
        {"a folder, not a conference", 2, 0, 1, 0, 0, 0, 403, 0},
        {"a missing object", 1, 1081, 1, 0, 0, 0, 404, 0},
        {"another user's object", 1, 1030, 1, 0, 0, 0, 403, 0},
    };
    for (const Case& c : cases) {
        GetSession s;
        s.root.type = c.type;
        s.root.name = "conf";
        s.openResult = c.open;
        s.isUserLogin = c.userLogin;
        s.siteReadOnly = c.readOnly;
        s.settings.requireValidationKeys = c.keys;
        s.vkeyState = c.vkeyState;
        std::string out = Get(s, "/conf?Subscribe");
        EXPECT_EQ(out.compare(0, 12, "HTTP/1.1 " + std::to_string(c.status)), 0) << c.name << out.substr(0, 200);
        EXPECT_EQ(s.subscribes, c.subscribes) << c.name;
        EXPECT_EQ(s.closes, s.opens) << c.name;
        // A key serves one change.
        if (c.keys && c.status == 204) EXPECT_EQ(s.vkeyState, -2) << c.name;
    }
}

TEST_F(GetOperation, ChatInvitationsAreAcceptedAndIgnored) {
    // Accepted: the chat, another object than the invitation, is shown by its own ObjID.
    GetSession accept;
    accept.isUserLogin = 1;
    std::string out = Get(accept, "/__OBJID_7?AcceptChat");
    EXPECT_EQ(out.compare(0, 12, "HTTP/1.1 302"), 0) << out.substr(0, 300);
    EXPECT_NE(out.find("/__OBJID_11\r\n"), std::string::npos) << out.substr(0, 300);
    EXPECT_EQ(accept.accepted, std::vector<int16_t>{7});
    // An invitation that is gone leaves the target shown as it is; a refused one is forbidden.
    GetSession gone;
    gone.root = File("a.txt", {"x"});
    gone.acceptResult = 1081;
    out = Get(gone, "/__OBJID_7?AcceptChat");
    EXPECT_EQ(gone.accepted, std::vector<int16_t>{7});
    EXPECT_EQ(out.compare(0, 15, "HTTP/1.1 200 OK"), 0) << out.substr(0, 200);
    GetSession refused;
    refused.acceptResult = 1030;
    out = Get(refused, "/__OBJID_9?AcceptChat");
    EXPECT_EQ(out.compare(0, 12, "HTTP/1.1 403"), 0) << out.substr(0, 200);
    EXPECT_EQ(refused.accepted, std::vector<int16_t>{9});
    // The case of the prefix counts, and the number must be there.
    for (const char* path : {"/__objid_7?AcceptChat", "/__OBJID_?AcceptChat", "/__OBJID_7/a.txt?AcceptChat"}) {
        GetSession none;
        none.root = File("a.txt", {"x"});
        std::string shown = Get(none, path);
        EXPECT_TRUE(none.accepted.empty()) << path;
        EXPECT_EQ(shown.compare(0, 15, "HTTP/1.1 200 OK"), 0) << path << shown.substr(0, 200);
    }

    // Ignored: an unclaimed invitation is let go, one the session holds is closed.
    GetSession ignore;
    out = Get(ignore, "/__OBJID_7?IgnoreChat");
    EXPECT_EQ(out.compare(0, 12, "HTTP/1.1 204"), 0) << out.substr(0, 200);
    EXPECT_EQ(ignore.unclaimedClosed, std::vector<int16_t>{7});
    EXPECT_TRUE(ignore.madeCurrent.empty());
    GetSession held;
    held.unclaimed = false;
    out = Get(held, "/__OBJID_8?IgnoreChat");
    EXPECT_EQ(out.compare(0, 12, "HTTP/1.1 204"), 0) << out.substr(0, 200);
    EXPECT_EQ(held.madeCurrent, std::vector<int16_t>{8});
    EXPECT_EQ(held.closes, held.opens);
    GetSession nothing;
    out = Get(nothing, "/x?IgnoreChat");
    EXPECT_EQ(out.compare(0, 12, "HTTP/1.1 404"), 0) << out.substr(0, 200);
    EXPECT_TRUE(nothing.unclaimedClosed.empty() && nothing.madeCurrent.empty());
}

TEST_F(GetOperation, TouchAnswersTheImageForAnyObject) {
    GetSession s;
    s.root = Folder("f", {});
    std::string out = Get(s, "/f", {}, opTouch);
    EXPECT_NE(out.find("Content-Type: image/gif"), std::string::npos) << out.substr(0, 300);
    EXPECT_EQ(Body(out), std::string(reinterpret_cast<const char*>(kHTTPTouchImage), sizeof kHTTPTouchImage));
    EXPECT_EQ(s.closes, s.opens);
}

TEST_F(GetOperation, AClientThatGoesAwayMidFileLeavesNothingOpen) {
    GetSession s;
    std::vector<std::string> chunks(50, std::string(16384, 'z'));
    s.root = File("big.bin", chunks);
    mem = new CHTTPMemStream("");
    mem->Hold(true);
    s.stream.reset(mem);
    s.requestBusy = 1;
    s.serverVersion = s.clientVersion = 257;
    snprintf(s.methodName, sizeof s.methodName, "GET");
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/big.bin");
    s.pURLParser = std::make_unique<CURLParser>("/big.bin");
    s.curOp = opGet;
    s.RunFirstStep();
    for (int i = 0; i < 10; i++) s.Idle();
    EXPECT_EQ(s.curOp, opSendFile);
    mem->Hold(false);
    mem->Close();
    for (int i = 0; i < 10 && s.curOp != opNone; i++) s.Idle();
    EXPECT_EQ(s.opens, 1);
    EXPECT_EQ(s.closes, 1);
    EXPECT_EQ(HTTPObjectCache::Find("|/1:12|WWW|BIG.BIN", nullptr, nullptr, 99), nullptr);
}

// While one request fills the cache with a file, a second request of the same file (another
// task) is sent the file whole from the core server and leaves the item alone, whether it ends
// or its client goes away; the first then completes the item with the whole file.
TEST_F(GetOperation, ASecondClientIsSentTheFileWhileTheFirstFillsTheCache) {
    const std::vector<std::string> chunks(8, std::string(16384, 'q'));
    const std::string whole(8 * 16384, 'q');
    for (bool secondLeaves : {false, true}) {
        SCOPED_TRACE(secondLeaves ? "the second client goes away" : "the second request ends");
        HTTPObjectCache::FlushAll();
        GetSession first;
        first.fTask = ZPTaskID(101);
        first.root = File("movie.bin", chunks);
        CHTTPMemStream* firstOut = new CHTTPMemStream("");
        firstOut->Hold(true);
        first.stream.reset(firstOut);
        first.requestBusy = 1;
        first.serverVersion = first.clientVersion = 257;
        snprintf(first.methodName, sizeof first.methodName, "GET");
        snprintf(first.curHTTPPath, sizeof first.curHTTPPath, "/movie.bin");
        first.pURLParser = std::make_unique<CURLParser>("/movie.bin");
        first.curOp = opGet;
        first.RunFirstStep();
        for (int i = 0; i < 3; i++) first.Idle();
        ASSERT_EQ(first.curOp, opSendFile) << "the first request is no longer filling";
        GetSession second;
        second.fTask = ZPTaskID(102);
        second.root = File("movie.bin", chunks);
        if (secondLeaves) {
            CHTTPMemStream* out = new CHTTPMemStream("");
            out->Hold(true);
            second.stream.reset(out);
            second.requestBusy = 1;
            second.serverVersion = second.clientVersion = 257;
            snprintf(second.methodName, sizeof second.methodName, "GET");
            snprintf(second.curHTTPPath, sizeof second.curHTTPPath, "/movie.bin");
            second.pURLParser = std::make_unique<CURLParser>("/movie.bin");
            second.curOp = opGet;
            second.RunFirstStep();
            for (int i = 0; i < 3; i++) second.Idle();
            out->Hold(false);
            out->Close();
            for (int i = 0; i < 10 && second.curOp != opNone; i++) second.Idle();
        } else {
            EXPECT_TRUE(Body(Get(second, "/movie.bin")) == whole) << "the second request's body differs";
        }
        EXPECT_EQ(second.closes, second.opens);
        for (int i = 0; i < 1000 && first.curOp != opDone && first.curOp != opNone; i++) first.Idle();
        EXPECT_TRUE(Body(firstOut->Output()) == whole) << "the first request's body differs";
        HTTPObjCacheItem* item = HTTPObjectCache::Find("|/1:12|WWW|MOVIE.BIN", nullptr, nullptr, 99);
        ASSERT_NE(item, nullptr) << "the first request's fill was lost";
        EXPECT_TRUE(item->data == whole);
    }
}

// A public file up to 8 MiB is kept in the cache; a larger one is sent whole all the same and
// ends as a request that succeeded, only without its copy in the cache.
TEST_F(GetOperation, AFileTooLargeForTheCacheIsSentWhole) {
    for (size_t extra : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(extra ? "one byte over" : "at the limit");
        HTTPObjectCache::FlushAll();
        std::vector<std::string> chunks((8u << 20) / 16384, std::string(16384, 'b'));
        if (extra) chunks.push_back("e");
        GetSession s;
        s.root = File("large.bin", chunks);
        std::string out = Get(s, "/large.bin");
        ASSERT_EQ(out.compare(0, 15, "HTTP/1.1 200 OK"), 0) << out.substr(0, 300);
        const std::string body = Body(out);
        EXPECT_EQ(body.size(), (8u << 20) + extra);
        EXPECT_TRUE(body.find_first_not_of(extra ? "be" : "b") == std::string::npos);
        EXPECT_EQ(s.closes, s.opens);
        EXPECT_EQ(s.curOp, opDone);
        HTTPObjCacheItem* item = HTTPObjectCache::Find("|/1:12|WWW|LARGE.BIN", nullptr, nullptr, 99);
        EXPECT_EQ(item != nullptr, extra == 0);
    }
}

// The conversion the GET asked for, recorded; the picture comes back as it was.
int32_t gConvertedFrom = -1, gConvertedTo = -1;
ZPHandle RecordConversion(CICHTTP&, int32_t from, int32_t to, ZPHandle& source, char*, size_t) {
    gConvertedFrom = from;
    gConvertedTo = to;
    ZPHandle h = source;
    source = 0;
    return h;
}

// A picture to be saved back under a name of another kind is converted to that kind; a name
// of '.' and digits asks for the browser's kind; a kind no picture is made from, or one no
// picture is written in, is refused with 406; bytes without a type of their own are a picture
// when "SRC" names their kind. Without image arguments nor another kind, the file as it is.
TEST_F(GetOperation, ASaveBackNameChoosesTheKind) {
    HTTPSetImageConverter(RecordConversion);
    struct Case {
        const char* file;
        const char* query;
        int32_t status, from, to;  // from -1: not converted
    } cases[] = {
        {"pic.pcx", "?SaveDest=copy.png", 200, kImagePCX, kImagePNG},
        {"pic.pcx", "?EmbedDest=copy.jpg", 200, kImagePCX, kImageJPEG},
        {"pic.pcx", "?SaveDest=copy.12", 200, kImagePCX, kImageGIF},
        {"pic.png", "?SaveDest=copy.png", 200, -1, -1},
        {"pic.png", "?SaveDest=", 200, -1, -1},
        {"pic.gif", "?SaveDest=copy.png", 406, -1, -1},
        {"pic.png", "?SaveDest=copy.pcx", 406, -1, -1},
        {"blob", "?SRC=.pcx&SaveDest=x.png", 200, kImagePCX, kImagePNG},
        {"blob", "?SaveDest=x.png", 200, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + c.query);
        gConvertedFrom = gConvertedTo = -1;
        GetSession s;
        s.root = File(c.file, {"\x0a\x05\x01\x08", "rest"});
        std::string out = Get(s, (std::string("/") + c.file + c.query).c_str());
        EXPECT_EQ(out.compare(0, 12, "HTTP/1.1 " + std::to_string(c.status)), 0) << out.substr(0, 300);
        EXPECT_EQ(gConvertedFrom, c.from);
        EXPECT_EQ(gConvertedTo, c.to);
        if (c.status == 200) EXPECT_EQ(Body(out), std::string("\x0a\x05\x01\x08rest"));
        EXPECT_EQ(s.closes, s.opens);
    }
    HTTPSetImageConverter(nullptr);
}

// The page a parsed document's text makes, as the template run would send it.
ZPErr RunAsPage(CICHTTP& s, const std::string& text, MLItem*) {
    const std::string page = "<page>" + text + "</page>";
    return s.SndData(page.data(), int64_t(page.size()));
}

// A server-parsed document is run as the page, sent as text/html: on every request without a
// date to compare (If-Modified-Since does not make it 304), "parsed once" with its date and a
// week's lifetime; HEAD has the head only; a document past the limit is refused; without the
// runner the bytes go as they are.
TEST_F(GetOperation, AServerParsedDocumentIsRunAsThePage) {
    HTTPSetParsedDocumentRunner(RunAsPage);
    const char* later = "Fri, 31 Dec 2100 23:59:59 GMT";
    struct Case {
        const char* name;
        const char* method;
        std::vector<std::string> chunks;
        int32_t status;
        const char* body;
        bool dated;
    } cases[] = {
        {"page.shtml", "GET", {"<!--#echo var=\"x\"-->", " and more"}, 200, "<page><!--#echo var=\"x\"--> and more</page>", false},
        {"page.once", "GET", {"once"}, 200, "<page>once</page>", true},
        {"page.shtml", "HEAD", {"text"}, 200, "", false},
        // One byte past the limit, in the blocks the core server sends.
        {"big.shtml", "GET", std::vector<std::string>(kHTTPParsedDocumentMax / 16384, std::string(16384, 'x')), 200,
         nullptr, false},
    };
    cases[3].chunks.push_back("y");
    cases[3].status = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.name);
        GetSession s;
        s.root = File(c.name, c.chunks);
        s.isHeadRequest = strcmp(c.method, "HEAD") == 0;
        std::string out = Get(s, (std::string("/") + c.name).c_str(), {{"if-modified-since", later}});
        s.isHeadRequest = false;
        ASSERT_EQ(out.compare(0, 12, "HTTP/1.1 " + std::to_string(c.status)), 0) << out.substr(0, 300);
        EXPECT_EQ(s.closes, s.opens);
        if (c.status != 200) continue;
        EXPECT_NE(out.find("Content-Type: text/html"), std::string::npos) << out.substr(0, 300);
        EXPECT_EQ(out.find("server-parsed"), std::string::npos) << out.substr(0, 300);
        EXPECT_EQ(out.find("Last-Modified:") != std::string::npos, c.dated) << out.substr(0, 300);
        EXPECT_EQ(Body(out), c.body);
        EXPECT_EQ(HTTPObjectCache::Count(), 0u);
    }
    HTTPSetParsedDocumentRunner(nullptr);
    GetSession s;
    s.root = File("page.shtml", {"<b>as stored</b>"});
    std::string out = Get(s, "/page.shtml");
    EXPECT_NE(out.find("Content-Type: text/html"), std::string::npos) << out.substr(0, 300);
    EXPECT_EQ(Body(out), "<b>as stored</b>");
}

// The ticket the web sessions hand out for the content site (0 and 0: the session holds a key
// for that host already).
class ContentSiteKeys : public HTTPSessionKeys {
  public:
    uint32_t high = 0, low = 0;
    std::string askedFor;
    bool GetSessionKey(CICHTTP&, uint64_t*) override { return false; }
    bool MakeSessionKey(CICHTTP&, uint32_t*, uint32_t*) override { return false; }
    bool AddLoggingIn(char*, size_t) override { return false; }
    uint32_t GetVKey(CICHTTP&) override { return 0; }
    bool ServerVersionAtLeast(CICHTTP&, int, int) override { return true; }
    bool MakeSessionTicket(CICHTTP&, const char* host, uint32_t* h, uint32_t* l) override {
        askedFor = host;
        *h = high;
        *l = low;
        return true;
    }
};

// A logged-in download asked for on another host than the content site goes there with a
// ticket on the location and in "X-MG-Content-Site"; the content site itself, an anonymous
// request and a setting that names no site of the server are sent the file.
TEST_F(GetOperation, ALoggedInDownloadGoesToTheContentSite) {
    const CHTTPSLEntryMap sites = HTTPSiteMap();
    HTTPSiteMap().Clear();
    HTTPSLEntry row;
    snprintf(row.siteName, sizeof row.siteName, "files");
    snprintf(row.hostName, sizeof row.hostName, "files.demo.example");
    row.port = 8443;
    row.kind = 1;
    ASSERT_EQ(HTTPSiteMap().AddOrReplace(&row), 0);
    HTTPSessionKeys* kept = HTTPGetSessionKeys();
    ContentSiteKeys keys;
    HTTPSetSessionKeys(&keys);
    struct Case {
        const char* name;
        const char* setting;
        const char* host;
        bool login;
        uint32_t high, low;
        const char* location;  // null: the file is sent
        const char* header;
    } cases[] = {
        {"ticketed", "files.demo.example:8443", "demo.example", true, 0x1234ABCD, 0x00C0FFEE,
         "https://files.demo.example:8443/Login/__WWW/a.txt?sticket=1234ABCD00C0FFEE",
         "files.demo.example:8443; sticket=1234ABCD00C0FFEE"},
        {"keyed already", "https://files.demo.example", "demo.example", true, 0, 0,
         "https://files.demo.example:8443/Login/__WWW/a.txt", "https://files.demo.example"},
        {"at the content site", "files.demo.example:8443", "FILES.Demo.Example", true, 1, 2, nullptr, nullptr},
        {"anonymous", "files.demo.example:8443", "demo.example", false, 1, 2, nullptr, nullptr},
        {"no such site", "nowhere.example", "demo.example", true, 1, 2, nullptr, nullptr},
        {"no content site", "", "demo.example", true, 1, 2, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GetSession s;
        s.root = File("a.txt", {"text"});
        s.isUserLogin = c.login;
        snprintf(s.settings.contentSite, sizeof s.settings.contentSite, "%s", c.setting);
        snprintf(s.requestHost, sizeof s.requestHost, "%s", c.host);
        keys.high = c.high;
        keys.low = c.low;
        std::string out = Get(s, "/a.txt");
        EXPECT_EQ(s.closes, s.opens);
        if (!c.location) {
            EXPECT_EQ(out.compare(0, 12, "HTTP/1.1 200"), 0) << out.substr(0, 300);
            EXPECT_EQ(Body(out), "text");
            EXPECT_EQ(out.find("X-MG-Content-Site"), std::string::npos) << out.substr(0, 300);
            continue;
        }
        EXPECT_EQ(out.compare(0, 12, "HTTP/1.1 301"), 0) << out.substr(0, 300);
        EXPECT_NE(out.find(std::string("\r\nLocation: ") + c.location + "\r\n"), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("\r\nX-MG-Content-Site: ") + c.header + "\r\n"), std::string::npos) << out;
        EXPECT_EQ(Body(out), "");
        EXPECT_EQ(keys.askedFor, "files.demo.example");
    }
    HTTPSetSessionKeys(kept);
    HTTPSiteMap() = sites;
}

}  // namespace
