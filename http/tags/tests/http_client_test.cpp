// HTTP-CLIENT over clients of the test, reached as the program reaches the outbound client's: the
// page's own client and clients named by their registry id (held while the tag runs, their time to
// live restarted on request), requests and responses by index, methods, headers by number and by
// name, bodies as text, escaped, raw and in hexadecimal; remote texts reach the page encoded.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/header_bag.h"
#include "http/http_client_hook.h"
#include "http/http_session.h"
#include "http/tags/http_client.h"
#include "http/tags/tag_run.h"
#include "http/template/tag_tables.h"
#include "tag_items.h"

namespace {

struct FakeResponse {
    int32_t status = 0;
    CHTTPHeaderBag headers;
    ZPHandle body = 0;
    ~FakeResponse() {
        if (body) ZPDisposeHandle(body);
    }
};

struct FakeRequest {
    int32_t id = 0, method = 2, result = 0, saveResult = 0;
    bool secure = false;
    std::string url;
    CHTTPHeaderBag headers;
    bool hasSaveURL = false;
    std::string saveURL;
    std::vector<std::unique_ptr<FakeResponse>> responses;  // the request's own first
    FakeResponse& Add(int32_t status) {
        responses.push_back(std::make_unique<FakeResponse>());
        responses.back()->status = status;
        return *responses.back();
    }
};

struct FakeClient {
    std::vector<std::unique_ptr<FakeRequest>> requests;
    const FakeRequest* Find(int32_t id) const {
        for (const auto& r : requests)
            if (r->id == id) return r.get();
        return nullptr;
    }
};

const FakeClient* Fake(const CHTTPClient* c) { return reinterpret_cast<const FakeClient*>(c); }
CHTTPClient* Handle(FakeClient* c) { return reinterpret_cast<CHTTPClient*>(c); }

// The registry of the test: clients by id with lock counts and lives on the test's clock.
struct Entry {
    std::unique_ptr<FakeClient> client;
    int32_t locks = 0;
    uint32_t ttl = 0;
    int64_t expires = 0;
};
int64_t gNow = 1000000;
std::map<uint32_t, Entry> gRegistry;
int32_t gDeleted = 0;

HTTPClientHooks FakeHooks() {
    HTTPClientHooks h;
    h.lock = [](CInetClient*, uint32_t id) -> CHTTPClient* {
        auto it = gRegistry.find(id);
        if (it == gRegistry.end()) return nullptr;
        it->second.locks++;
        return Handle(it->second.client.get());
    };
    h.release = [](CInetClient*, CHTTPClient** c, bool restart) {
        for (auto it = gRegistry.begin(); it != gRegistry.end(); ++it) {
            if (Handle(it->second.client.get()) != *c || it->second.locks <= 0) continue;
            it->second.locks--;
            if (restart) it->second.expires = gNow + int64_t(it->second.ttl) * 1000;
            else if (it->second.locks == 0 && it->second.expires <= gNow) gRegistry.erase(it);
            *c = nullptr;
            return true;
        }
        return false;
    };
    h.remainingSeconds = [](CInetClient*, uint32_t id) -> uint32_t {
        auto it = gRegistry.find(id);
        return it == gRegistry.end() || it->second.expires <= gNow ? 0 : uint32_t((it->second.expires - gNow) / 1000);
    };
    h.deleteClient = [](CHTTPClient*) { gDeleted++; };
    h.requestCount = [](const CHTTPClient* c) { return int32_t(Fake(c)->requests.size()); };
    h.requestID = [](const CHTTPClient* c, int32_t n) {
        return n >= 0 && size_t(n) < Fake(c)->requests.size() ? Fake(c)->requests[size_t(n)]->id : -1;
    };
    h.readRequest = [](const CHTTPClient* c, int32_t id, HTTPClientRequestView* out) {
        const FakeRequest* r = Fake(c)->Find(id);
        if (!r) return false;
        out->id = r->id;
        out->method = r->method;
        out->result = r->result;
        out->secure = r->secure;
        out->url = r->url.c_str();
        out->headers = &r->headers;
        out->responseCount = int32_t(r->responses.size());
        out->saveResult = r->saveResult;
        out->saveURL = r->hasSaveURL ? r->saveURL.c_str() : nullptr;
        return true;
    };
    h.readResponse = [](const CHTTPClient* c, int32_t id, int32_t n, HTTPClientResponseView* out) {
        const FakeRequest* r = Fake(c)->Find(id);
        if (!r || n < 0 || size_t(n) >= r->responses.size()) return false;
        const FakeResponse& p = *r->responses[size_t(n)];
        out->status = p.status;
        out->headers = &p.headers;
        out->body = p.body;
        return true;
    };
    return h;
}

ZPHandle Body(const std::string& bytes) {
    ZPHandle h = ZPNewHandle(uint32_t(bytes.size()));
    memcpy(ZPLockHandle(h), bytes.data(), bytes.size());
    ZPUnlockHandle(h);
    return h;
}

// Two requests: a GET over TLS whose page came after a redirect, and a PROPFIND to a URL with
// markup that brought back a binary body.
std::unique_ptr<FakeClient> MakeClient() {
    auto c = std::make_unique<FakeClient>();
    auto get = std::make_unique<FakeRequest>();
    get->id = 7;
    get->method = 2;
    get->secure = true;
    get->url = "https://remote.example/a?x=1&y=2";
    get->headers.Set("Accept", "text/html");
    get->headers.Set("X-Token", "a\"b<c>");
    // The request's own response is the page; the redirect that led to it comes after.
    FakeResponse& page = get->Add(200);
    page.headers.Set("Content-Type", "text/html");
    page.headers.Set("Content-Charset", "utf-8");
    page.headers.Set("X-Evil", "<script>alert(1)</script>");
    page.body = Body("<p>Tom & \"Jerry\"</p>\n\xC3\xA9t\xC3\xA9");
    FakeResponse& redirect = get->Add(301);
    redirect.headers.Set("Location", "https://remote.example/b");
    redirect.headers.Set("X]Y", "bracketed");
    get->hasSaveURL = true;
    get->saveURL = "/Mail/Saved/page<1>.html";
    auto find = std::make_unique<FakeRequest>();
    find->id = 9;
    find->method = 4;
    find->result = 1030;
    find->url = "http://remote.example/<x>";
    FakeResponse& multi = find->Add(207);
    multi.headers.Set("Content-Type", "application/octet-stream");
    std::string bytes;
    for (int i = 0; i < 20; i++) bytes += char(i * 13);
    multi.body = Body(bytes);
    find->saveResult = 5;
    find->hasSaveURL = true;
    find->saveURL = "/never";
    c->requests.push_back(std::move(get));
    c->requests.push_back(std::move(find));
    return c;
}

uint32_t Register(std::unique_ptr<FakeClient> client, uint32_t ttl) {
    static uint32_t next = 0x100;
    uint32_t id = next++;
    Entry& e = gRegistry[id];
    e.client = std::move(client);
    e.ttl = ttl;
    e.expires = gNow + int64_t(ttl) * 1000;
    return id;
}

struct Row {
    std::string tag;
    std::string want;
};

class HTTPClientTag : public ::testing::Test {
  protected:
    void SetUp() override {
        s.stream.reset(new CHTTPMemStream(""));
        s.sndDiverted = 1;
        s.curOp = opGet;
        HTTPInstallTags();
        SetHTTPClientHooks(FakeHooks());
        item = tagtest::Item("Page", 1);
    }
    void TearDown() override {
        TagSetCurrentHTTPClient(s, nullptr, 0, -1);
        SetHTTPClientHooks(HTTPClientHooks());
        gRegistry.clear();
        s.SetConnection(nullptr);
        delete conn;
        TemplateSetTagRunner(nullptr);
        TemplateSetObjectURLMaker(nullptr);
    }
    std::string Run(const std::string& tag, bool trusted) {
        return tagtest::RunText(s, "<X-MG-" + tag + ">", CurrentTagTable, &item, trusted ? 1 : 0);
    }
    void Table(const std::vector<Row>& rows, bool trusted) {
        for (const Row& r : rows)
            EXPECT_EQ(Run(r.tag, trusted), r.want) << "row: " << r.tag << (trusted ? "" : " (untrusted)");
    }
    void Table(const std::vector<Row>& rows) {
        Table(rows, true);
        Table(rows, false);
    }
    void LogIn() {
        s.isUserLogin = 1;
        s.userLoggedIn = 1;
        conn = new CICMGConnObject(-1);
        conn->fState = kConnLoggedIn;
        s.SetConnection(conn);
    }
    CICHTTP s;
    MLItem item;
    CICMGConnObject* conn = nullptr;
};

TEST_F(HTTPClientTag, WithoutAClient) {
    Table({
        {"HTTP-CLIENT EXISTS", "0"},
        {"HTTP-CLIENT NUMREQUESTS", "0"},
        {"HTTP-CLIENT ID", ""},
        {"HTTP-CLIENT TTL", ""},
        {"HTTP-CLIENT REQUEST", ""},
        {"HTTP-CLIENT REQUEST[0] EXISTS", ""},
        {"HTTP-CLIENT CLIENT[100] EXISTS", "0"},
        {"HTTP-CLIENT CLIENT[100]", "0"},
        {"HTTP-CLIENT CLIENT[0] EXISTS", "0"},
        {"HTTP-CLIENT CLIENT[zz] EXISTS", "0"},
        {"HTTP-CLIENT CLIENT[100] NUMREQUESTS", "0"},
    });
    // Without the outbound client's operations there is no client at all.
    uint32_t id = Register(MakeClient(), 60);
    SetHTTPClientHooks(HTTPClientHooks());
    char tag[64];
    snprintf(tag, sizeof tag, "HTTP-CLIENT CLIENT[%X] EXISTS", unsigned(id));
    Table({{tag, "0"}, {"HTTP-CLIENT EXISTS", "0"}});
}

TEST_F(HTTPClientTag, ThePagesOwnClient) {
    std::unique_ptr<FakeClient> client = MakeClient();
    TagSetCurrentHTTPClient(s, Handle(client.get()), 0x2A, -1);
    const std::string page = "&lt;p&gt;Tom &amp; &quot;Jerry&quot;&lt;/p&gt;\n\xC3\xA9t\xC3\xA9";
    Table({
        {"HTTP-CLIENT EXISTS", "1"},
        {"HTTP-CLIENT ID", "0000002A"},
        {"HTTP-CLIENT TTL", "5"},
        {"HTTP-CLIENT TTL.RESET", ""},
        {"HTTP-CLIENT NUMREQUESTS", "2"},
        {"HTTP-CLIENT REQUEST", ""},
        {"HTTP-CLIENT REQUEST.ID", "7"},
        {"HTTP-CLIENT REQUEST ID", "7"},
        {"HTTP-CLIENT REQUEST.METHOD", "GET"},
        {"HTTP-CLIENT REQUEST METHOD", "GET"},
        {"HTTP-CLIENT REQUEST.METHOD NUMBER", "2"},
        {"HTTP-CLIENT REQUEST.URL", "https://remote.example/a?x=1&amp;y=2"},
        {"HTTP-CLIENT REQUEST.SECURE", "1"},
        {"HTTP-CLIENT REQUEST.ERROR", "0"},
        {"HTTP-CLIENT REQUEST.ERROR STRING", ""},
        {"HTTP-CLIENT REQUEST.HEADER.COUNT", "2"},
        {"HTTP-CLIENT REQUEST.HEADER[1] NAME", "X-Token"},
        {"HTTP-CLIENT REQUEST.HEADER[1]", "a&quot;b&lt;c&gt;"},
        {"HTTP-CLIENT REQUEST.HEADER[\"accept\"] VALUE", "text/html"},
        {"HTTP-CLIENT REQUEST.PROPLIST", ""},
        {"HTTP-CLIENT REQUEST.BODY", ""},
        {"HTTP-CLIENT REQUEST.NoSuchWord", ""},
        {"HTTP-CLIENT NUMRESPONSES", "2"},
        {"HTTP-CLIENT RESULT", "200"},
        {"HTTP-CLIENT RESPONSE.RESULT", "200"},
        {"HTTP-CLIENT RESPONSE RESULT", "200"},
        {"HTTP-CLIENT RESPONSE", "1"},
        {"HTTP-CLIENT RESPONSE[1].RESULT", "301"},
        {"HTTP-CLIENT RESPONSE[1] RESULT", "301"},
        {"HTTP-CLIENT RESPONSE[1] EXISTS", "1"},
        {"HTTP-CLIENT RESPONSE[2] EXISTS", "0"},
        {"HTTP-CLIENT RESPONSE[-1] EXISTS", "0"},
        {"HTTP-CLIENT RESPONSE[2] RESULT", ""},
        {"HTTP-CLIENT RESPONSE[1]", ""},
        {"HTTP-CLIENT RESPONSE[1)x", ""},
        {"HTTP-CLIENT HEADER.COUNT", "3"},
        {"HTTP-CLIENT RESPONSE[1].HEADER[\"location\"]", "https://remote.example/b"},
        // A quoted name may hold "]"; an unquoted one ends at the first.
        {"HTTP-CLIENT RESPONSE[1].HEADER[\"X]Y\"] VALUE", "bracketed"},
        {"HTTP-CLIENT RESPONSE[1].HEADER[X]Y] EXISTS", "0"},
        {"HTTP-CLIENT RESPONSE[1].HEADER[\"X]Y\"] EXISTS", "1"},
        {"HTTP-CLIENT RESPONSE[1].HEADER[\"X]Y\"x EXISTS", ""},
        {"HTTP-CLIENT HEADER[\"open EXISTS", ""},
        {"HTTP-CLIENT HEADER[5] EXISTS", "0"},
        {"HTTP-CLIENT HEADER[5] NAME", ""},
        {"HTTP-CLIENT HEADER", ""},
        {"HTTP-CLIENT HEADER[\"X-Evil\"]", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"HTTP-CLIENT HEADER[\"X-Evil\"] ESCAPED", "\\x3Cscript\\x3Ealert(1)\\x3C/script\\x3E"},
        {"HTTP-CLIENT BODY LENGTH", "26"},
        {"HTTP-CLIENT BODY EXISTS", "1"},
        {"HTTP-CLIENT RESPONSE[1].BODY EXISTS", "0"},
        {"HTTP-CLIENT RESPONSE[1].BODY LENGTH", "0"},
        {"HTTP-CLIENT RESPONSE[1].BODY", ""},
        {"HTTP-CLIENT BODY", page},
        {"HTTP-CLIENT BODY TEXT", page},
        {"HTTP-CLIENT BODY NoSuchWord", page},
        {"HTTP-CLIENT BODY ESCAPED", "\\x3Cp\\x3ETom & \\\"Jerry\\\"\\x3C/p\\x3E\\n\xC3\xA9t\xC3\xA9"},
        {"HTTP-CLIENT BODY HEX.9", "3c 70 3e<br/>54 6f 6d<br/>20 26 20<br/>22 4a 65<br/>72 72 79<br/>22 3c 2f<br/>"
                                   "70 3e 0a<br/>c3 a9 74<br/>c3 a9<br/>"},
        {"HTTP-CLIENT MULTISTATUS", ""},
        {"HTTP-CLIENT SAVERESULT", "0"},
        {"HTTP-CLIENT SAVERESULT STRING", ""},
        {"HTTP-CLIENT SAVEURL", "/Mail/Saved/page&lt;1&gt;.html"},
        {"HTTP-CLIENT REQUEST[1] REQUEST.METHOD", "PROPFIND"},
        {"HTTP-CLIENT REQUEST[1] REQUEST.URL", "http://remote.example/&lt;x&gt;"},
        {"HTTP-CLIENT REQUEST[1] REQUEST.ERROR", "1030"},
        {"HTTP-CLIENT REQUEST[1] REQUEST.SECURE", "0"},
        {"HTTP-CLIENT REQUEST[1] NUMRESPONSES", "1"},
        {"HTTP-CLIENT REQUEST[1] SAVERESULT", "5"},
        {"HTTP-CLIENT REQUEST[1] SAVEURL", ""},
        {"HTTP-CLIENT REQUEST[1]", "1"},
        {"HTTP-CLIENT REQUEST[2]", "0"},
        {"HTTP-CLIENT REQUEST[2] REQUEST.URL", ""},
        {"HTTP-CLIENT REQUEST[-1] EXISTS", "0"},
    });
    // The bytes as they came go to the server's own templates only.
    Table({{"HTTP-CLIENT HEADER[\"X-Evil\"] LITERAL", "<script>alert(1)</script>"},
           {"HTTP-CLIENT BODY RAW", "<p>Tom & \"Jerry\"</p>\n\xC3\xA9t\xC3\xA9"}},
          true);
    Table({{"HTTP-CLIENT HEADER[\"X-Evil\"] LITERAL", "&lt;script&gt;alert(1)&lt;/script&gt;"},
           {"HTTP-CLIENT BODY RAW", page}},
          false);
    // The time to live of a logged-in connection, and a configured one.
    LogIn();
    EXPECT_EQ(Run("HTTP-CLIENT TTL", true), "300");
    s.settings.httpClientTTL = 60;
    EXPECT_EQ(Run("HTTP-CLIENT TTL", true), "60");
    // Method types past the table.
    for (const auto& [method, name] : std::vector<std::pair<int32_t, std::string>>{
             {13, "UNLOCK"}, {14, "REPORT"}, {15, "UNKNOWN"}, {-1, "UNKNOWN"}}) {
        client->requests[1]->method = method;
        EXPECT_EQ(Run("HTTP-CLIENT REQUEST[1] REQUEST.METHOD", true), name) << method;
        EXPECT_EQ(Run("HTTP-CLIENT REQUEST[1] REQUEST.METHOD NUMBER", true), std::to_string(method));
    }
}

// A binary body is dumped in hexadecimal, 16 bytes a line, each line's last blank "<br/>".
TEST_F(HTTPClientTag, BinaryBodiesInHexadecimal) {
    std::unique_ptr<FakeClient> client = MakeClient();
    TagSetCurrentHTTPClient(s, Handle(client.get()), 1, 9);
    const std::string sixteen = "00 0d 1a 27 34 41 4e 5b 68 75 82 8f 9c a9 b6 c3<br/>";
    const std::string rest = "d0 dd ea f7<br/>";
    Table({
        {"HTTP-CLIENT REQUEST.METHOD", "PROPFIND"},
        {"HTTP-CLIENT BODY HEX", sixteen + rest},
        {"HTTP-CLIENT BODY STRANGE", sixteen + rest},
        {"HTTP-CLIENT BODY HEX.2", sixteen + rest},
        {"HTTP-CLIENT BODY HEX.2045", sixteen + rest},
        {"HTTP-CLIENT BODY HEX.12", "00 0d 1a 27<br/>34 41 4e 5b<br/>68 75 82 8f<br/>9c a9 b6 c3<br/>d0 dd ea f7<br/>"},
        {"HTTP-CLIENT BODY LENGTH", "20"},
    });
    // Not a text: the untrusted RAW is dumped too; the trusted RAW sends the bytes.
    EXPECT_EQ(Run("HTTP-CLIENT BODY RAW", false), sixteen + rest);
    std::string raw = Run("HTTP-CLIENT BODY RAW", true);
    ASSERT_EQ(raw.size(), 20u);
    EXPECT_EQ(uint8_t(raw[19]), uint8_t(19 * 13));
}

TEST_F(HTTPClientTag, ClientsNamedByTheirRegistryID) {
    uint32_t id = Register(MakeClient(), 120);
    char hexID[16];
    snprintf(hexID, sizeof hexID, "%08X", unsigned(id));
    char selector[40];
    snprintf(selector, sizeof selector, "HTTP-CLIENT CLIENT[%x]", unsigned(id));
    const std::string c = selector;
    gNow += 30000;
    Table({
        {c, "1"},
        {c + " EXISTS", "1"},
        {c + " ID", hexID},
        {c + " TTL", "90"},
        {c + " NUMREQUESTS", "2"},
        {c + " REQUEST.URL", "https://remote.example/a?x=1&amp;y=2"},
        {c + " REQUEST[1] REQUEST.ID", "9"},
    });
    Entry& e = gRegistry[id];
    EXPECT_EQ(e.locks, 0);
    EXPECT_EQ(e.expires, gNow + 90000);
    // Selectors that name no client.
    for (const std::string& bad : {std::string("HTTP-CLIENT CLIENT[") + hexID, std::string("HTTP-CLIENT CLIENT[]"),
                                   std::string("HTTP-CLIENT CLIENT[-") + hexID + "]",
                                   std::string("HTTP-CLIENT CLIENT[1") + hexID + "]",
                                   std::string("HTTP-CLIENT CLIENT[") + hexID + "x]"})
        EXPECT_EQ(Run(bad, true), "0") << bad;
    EXPECT_EQ(e.locks, 0);
    // TTL.RESET starts the client's time to live again when the tag lets it go.
    EXPECT_EQ(Run(c + " TTL.RESET", true), "");
    EXPECT_EQ(e.expires, gNow + 120000);
    EXPECT_EQ(e.locks, 0);
    // The page's own client is neither held nor let go by the tag: its reset changes nothing.
    e.locks = 1;
    TagSetCurrentHTTPClient(s, Handle(e.client.get()), id, -1);
    gNow += 10000;
    EXPECT_EQ(Run("HTTP-CLIENT TTL.RESET", true), "");
    EXPECT_EQ(e.expires, gNow + 110000);
    EXPECT_EQ(e.locks, 1);
    TagSetCurrentHTTPClient(s, nullptr, 0, -1);
    e.locks = 0;
    // Its time runs out: a look by id finds it with no time left, and it goes as the tag lets it go.
    gNow += 111000;
    EXPECT_EQ(Run(c + " TTL", true), "0");
    EXPECT_EQ(gRegistry.count(id), 0u);
    EXPECT_EQ(Run(c, true), "0");
    EXPECT_EQ(gDeleted, 0);
}

}  // namespace
