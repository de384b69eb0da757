// Outbound HTTP requests from forms: the HC fields into the request (the Part's edge cases as a
// table: method and depth in either order, time-outs, lock scopes, cookies, extra headers,
// property lists, "None"), the list syntax, and whole form posts to "__HTTPClient" over a
// recording client: refused without an allow list before any client exists, queued with what the
// method takes, WebDAV refused where the site turns it off, unknown methods, a run the hosts
// refuse, and the redirect to the results of a stored client.
#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/forms/form_state.h"
#include "http/forms/http_client_op.h"
#include "http/forms/form_reception.h"
#include "http/header_bag.h"
#include "http/http_client_hook.h"
#include "http/http_session.h"
#include "http/image_formats.h"
#include "http/pages/picture_saveback.h"
#include "http/url_parser.h"
#include "image/cdibmp.h"
#include "image/imagelib.h"
#include "scripted_core.h"
#include "session_fixture.h"

namespace {

// ---- fields ----

struct HCFieldCase {
    const char* name;
    std::vector<std::pair<int32_t, std::string>> fields;  // kind, value, in order
    // Each field's return value overwrites the one before, so a case that expects an error has to
    // put the refused field last.
    ZPErr result;                                          // of the last field
    std::function<void(const HTTPClientOpRequest&)> check;
};

// Each case starts from an untouched request and applies its fields in the listed order, because
// later fields act on what earlier ones left. Unknown words are not handled alike: an unknown
// method, depth or overwrite value returns 0, while an unknown lock scope or lock type returns
// 1017.
TEST(HTTPClientOpFields, TheFieldsIntoTheRequestByCase) {
    const HCFieldCase cases[] = {
        {"PROPFIND after depth 1 leaves depth 0", {{46, "1"}, {36, "PROPFIND"}}, 0,
         [](const HTTPClientOpRequest& r) {
             // Setting a method also sets the depth that goes with it. Depth 1 followed by
             // PROPFIND ends at depth 0, PROPFIND followed by depth 1 ends at 1, and COPY turns an
             // earlier 0 into infinity. A form that wants its own depth must therefore have it
             // applied after the method.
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
             // The word None leaves the text empty but marks it as given. The flag is what
             // separates a token deliberately sent empty from one the form did not mention, since
             // the text is "" in both.
             EXPECT_EQ(r.lockTokenGiven, 1);
             EXPECT_EQ(r.lockToken, "");
         }},
        {"user agent None is given empty", {{40, "None"}}, 0,
         [](const HTTPClientOpRequest& r) {
             // Bit 0 of textsGiven belongs to the user agent. It has to be set although the text
             // is empty, or the empty agent could not be told from no agent at all.
             EXPECT_EQ(r.textsGiven & 1, 1);
             EXPECT_EQ(r.userAgent, "");
         }},
        {"an empty value changes nothing", {{37, "http://a.example/"}, {37, ""}}, 0,
         [](const HTTPClientOpRequest& r) { EXPECT_EQ(r.url, "http://a.example/"); }},
        {"extra headers: reserved skipped",
         {{50, "{\"Host\", \"evil\"}; {\"X-Trace\", \"on\"}; {\"x-trace\", \"again\"}; {\"Bad:Name\", \"1\"}"}}, 0,
         [](const HTTPClientOpRequest& r) {
             // Four items go in and one header comes out. Host is reserved, Bad:Name has a colon
             // in its name, and x-trace replaces X-Trace because names compare without regard to
             // case, so the value is the later "again".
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
             // A malformed item is skipped by itself and the ones behind it are still read. The
             // first cookie has two texts and gets an empty scope; the other takes its third text,
             // "/docs", as the scope.
             ASSERT_TRUE(r.cookies);
             ASSERT_EQ(r.cookies->size(), 2u);
             EXPECT_EQ((*r.cookies)[0].name, "a");
             EXPECT_EQ((*r.cookies)[0].scope, "");
             EXPECT_EQ((*r.cookies)[1].value, "2");
             EXPECT_EQ((*r.cookies)[1].scope, "/docs");
         }},
        {"items after two ';' ignored", {{44, "{\"a\", \"1\"};;{\"b\", \"2\"}"}}, 0,
         [](const HTTPClientOpRequest& r) {
             // The empty item between the two semicolons ends the list, unlike a malformed item,
             // which is passed over. That is why b is missing here although its own syntax is
             // right.
             ASSERT_TRUE(r.cookies);
             ASSERT_EQ(r.cookies->size(), 1u);
             EXPECT_EQ((*r.cookies)[0].name, "a");
         }},
        {"a quoted ';' does not split, escapes kept literal", {{44, "{\"a;b\", \"x\\\"y\"}; {\"c\", \"3\"}"}}, 0,
         [](const HTTPClientOpRequest& r) {
             // A semicolon inside quotes belongs to the text, so the field gives two items and not
             // three. In the value the backslash before the inner quote is dropped and the quote
             // stays, which leaves the three characters x"y.
             ASSERT_TRUE(r.cookies);
             ASSERT_EQ(r.cookies->size(), 2u);
             EXPECT_EQ((*r.cookies)[0].name, "a;b");
             EXPECT_EQ((*r.cookies)[0].value, "x\"y");
         }},
        {"property list: two texts skipped",
         {{58, "{\"getetag\", \"DAV:\"}; {\"displayname\", \"DAV:\", \"\"}"}}, 0,
         [](const HTTPClientOpRequest& r) {
             // An item needs three texts to count. getetag has two and is skipped; displayname has
             // three, and it counts although its third text is empty.
             ASSERT_TRUE(r.propFind);
             ASSERT_EQ(r.propFind->size(), 1u);
             EXPECT_EQ((*r.propFind)[0].name, "displayname");
         }},
        {"set then remove", {{59, "{\"a\", \"urn:x\", \"1\"}"}, {60, "{\"b\", \"urn:x\", \"\"}"}}, 0,
         [](const HTTPClientOpRequest& r) {
             // Properties to set and to remove share one list in the order of the fields. The
             // first member of each entry is false for a property to set (kind 59) and true for
             // one to remove (kind 60).
             ASSERT_TRUE(r.propPatch);
             ASSERT_EQ(r.propPatch->size(), 2u);
             EXPECT_FALSE((*r.propPatch)[0].first);
             EXPECT_TRUE((*r.propPatch)[1].first);
         }},
        {"image format words", {{63, "JPEG"}}, 0,
         [](const HTTPClientOpRequest& r) { EXPECT_EQ(uint32_t(r.imageFormat), 0x4A504547u); }},
        {"a kind outside the HC keys", {{30, "x"}}, 0, nullptr},
    };
    // Session and request are made anew for each case, so no field carries over. An ASSERT that
    // fails inside a check leaves just that lambda, and the loop goes on with the next case.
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

// A content handle passed by address changes owner: the setter zeroes the caller's variable, so
// the caller must not dispose of it afterwards. A later content field replaces the earlier body,
// whichever of the two kinds it has.
TEST(HTTPClientOpFields, ContentHandlesAreTakenOver) {
    CICHTTP s;
    HTTPClientOpRequest r;
    ZPHandle first = ZPNewHandle(3);
    ASSERT_EQ(SetHTTPClientOpField(s, 51, "abc", &first, &r), 0);
    EXPECT_EQ(first, 0);
    ZPHandle second = ZPNewHandle(5);
    // The empty text would leave a plain field unchanged, but the handle that comes with it
    // counts, and the 3-byte body gives way to the 5-byte one.
    ASSERT_EQ(SetHTTPClientOpField(s, 52, "", &second, &r), 0);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(ZPGetHandleSize64(r.content), 5u);  // the first was disposed
    // Without a request to write to, the call returns 1002 instead of touching anything.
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
    // Points into items, so that list must not change while an object is open. Null means that
    // nothing is open, and the calls below then return 1005 or type 0.
    const Item* current = nullptr;
    size_t at = 0;
    int closes = 0;

    // Walks the path bytes: a length byte, that many characters, one more byte, and a zero length
    // at the end. For DOCS the length 4 stands at offset 0, the text at 1 to 4, and the next
    // element starts at 4 + 2 = 6. The name is compared byte for byte, so the caller has to
    // deliver it in capitals. The path is recorded before the search, so a failed open shows up in
    // opened too.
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
    // On entry length is the room in the buffer, on return the bytes delivered. A fresh read
    // starts from the beginning; a later one goes on from at, or returns the item's readFailure.
    // That way a failing object still hands out its first piece, and the caller has a partial body
    // to get rid of.
    int32_t CoreReadDataWaiting(uint16_t kind, bool fresh, uint8_t* buffer, uint64_t* length) override {
        kinds.push_back(kind);
        if (!current) return 1005;
        if (fresh) at = 0;
        else if (current->readFailure) return current->readFailure;
        // The smallest of the caller's room, 16 KB and what is left. The 40000-byte object, given
        // enough room, comes in pieces of 16384, 16384 and 7232 bytes.
        const size_t n = std::min<size_t>({size_t(*length), size_t(16384), current->data.size() - at});
        memcpy(buffer, current->data.data() + at, n);
        at += n;
        *length = n;
        // 3 comes together with the last bytes, not in an extra call after them, so a reader that
        // drops the data of a read returning 3 would lose the end of the object. 0 means that more
        // follows.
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
    // Longer than two pieces of 16 KB, so a caller that stops after the first or second read is
    // found out.
    const std::string big(40000, 'q');
    const struct {
        const char* name;
        const char* session;  // the request's path
        const char* value;
        ZPErr result;
        const char* opened;  // "" nothing opened
        const std::string* content;  // null: none
        // The kind the first read must ask for: 12 for a file's data, 6 for a message's text, and
        // 0 where the object must not be read at all.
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
        // The user flag is 1 in every case, so the request's path is what decides.
        // "/Login/Docs/x.bin" opens when the request itself came under "/Login" and gives 1030,
        // with nothing opened, when it came as "/__HTTPClient".
        s.isUserLogin = 1;
        s.pURLParser = std::make_unique<CURLParser>(c.session);
        // The first number is the object type the session reports, followed by the data and, for
        // cut.bin, the error of its second read. The folder has type 1 and is refused with 1014
        // after it was opened but before any read.
        s.items = {{"|DOCS|X.BIN", {6, big}},
                   {"|INBOX|M1", {3, message}},
                   {"|__WWW|PUB|Y.TXT", {5, web}},
                   {"|DOCS", {1, ""}},
                   {"|DOCS|CUT.BIN", {6, big, 1019}}};
        HTTPClientOpRequest r;
        // The request gets a 4-byte body first, so the failing cases can show that the old body is
        // dropped even when no new one takes its place.
        ZPHandle old = ZPNewHandle(4);
        ASSERT_EQ(SetHTTPClientOpField(s, 51, "", &old, &r), 0);
        EXPECT_EQ(SetHTTPClientOpField(s, 53, c.value, nullptr, &r), c.result);
        // The table spells out just the file's content. For the others the kind tells: 6 is the
        // message text, 12 with result 0 is the web file, and the rest expect no body.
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
        // An object that was opened must be closed exactly once, also when its type is refused or
        // its read fails. With 1081 the open itself failed, so there is nothing to close.
        EXPECT_EQ(s.closes, *c.opened && c.result != 1081 ? 1 : 0);
    }
}

// An item over the bound is left out whole rather than shortened, and the parse still succeeds. Of
// the two items here, the one with a value of 5000 characters disappears and b becomes the first
// entry.
TEST(HTTPClientOpFields, ItemsPastTheirBoundAreCut) {
    std::vector<HCListItem> items;
    const std::string long_value = "{\"a\", \"" + std::string(5000, 'x') + "\"}; {\"b\", \"1\"}";
    ASSERT_TRUE(ParseHCList(long_value.c_str(), &items));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].first, "b");
}

// ---- whole posts over a recording client ----

struct HCRecord {
    // The counters tell what became of a client: registered ones were kept for the browser to come
    // back to, the others must show up in deleted.
    int made = 0, ran = 0, deleted = 0, registered = 0;
    std::vector<std::string> queued;  // "METHOD url accept|language|charset type body"
    // Entries stand in the order of the calls and are compared as one list, so a change in the
    // order of credentials, agent, cookies and headers fails the test as well.
    std::vector<std::string> extras;  // furnished: credentials, agents, cookies, headers
    std::string allowed, blocked;
    ZPErr runResult = 0;
    uint32_t id = 0x1A2B3C4D;
};
// The hooks capture nothing and write here, so the record outlives a test unless it is reset.
// SetUp does that, and tests that run several operations reset it again in their loop when they
// count per case.
HCRecord gHC;
int gHCClient;

// The address of an int dressed up as a client. It may be passed around and compared but must not
// be dereferenced. Every client has this same address, so the tests tell clients apart by counts,
// not by pointer.
CHTTPClient* HCHandle() { return reinterpret_cast<CHTTPClient*>(&gHCClient); }
// Keeps a null pointer visible as "(null)", so the expected texts can tell a value that was not
// passed from one passed empty.
std::string HCText(const char* t) { return t ? t : "(null)"; }

HTTPClientHooks HCHooks() {
    HTTPClientHooks h;
    h.newClient = []() -> CHTTPClient* {
        gHC.made++;
        return HCHandle();
    };
    // Queueing takes the body over: the bytes are copied to a string, the handle is unlocked and
    // disposed, and the caller's variable is zeroed. The copy has to come first, and without the
    // zero the caller could dispose of the same handle again.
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
        // The index in queued serves as the request's id, counting from 0. The same id comes back
        // in the agent and headers calls, and in the savebacks it picks the answer.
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
    // Registering takes the client away from the caller by nulling its pointer. This is what keeps
    // a stored client from being deleted at the end of the operation, and it returns the id that
    // the redirect carries.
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
    // Puts empty hooks back, so a test that runs later in the same process does not reach this
    // recorder.
    void TearDown() override { SetHTTPClientHooks(HTTPClientHooks()); }
    bool login = false;  // the session is a user's
    // One form posted to "__HTTPClient"; the answer.
    std::string Post(const std::string& form, const char* allow = "files.example.com", bool webdav = true,
                     const char* language = nullptr) {
        CICHTTP s;
        StartRequest(s, "POST", "/__HTTPClient");
        s.isUserLogin = login ? 1 : 0;
        auto core = std::make_unique<formtest::ScriptedCore>(s);
        SetFormCore(s, std::move(core));
        BeginFormRequest(s);
        s.curOp = opHTTPClient;
        s.settings.httpClientEnable = 1;
        snprintf(s.settings.httpClientList, sizeof s.settings.httpClientList, "%s", allow);
        s.settings.httpClientWebDAV = webdav ? 1 : 0;
        if (language) s.reqHeaders.Set("accept-language", language);
        s.reqHeaders.Set("content-type", "application/x-www-form-urlencoded");
        // The length is taken from the form as encoded, which is what arrives on the connection,
        // not from its decoded values.
        s.reqHeaders.Set("content-length", std::to_string(form.size()).c_str());
        mem->Add(form);
        mem->Hold(false);
        ReceiveHTTPMailData(s, 0, 0);
        // Whether the post was run or refused, the operation must have ended with its answer
        // written.
        EXPECT_EQ(s.curOp, opDone);
        return mem->Output();
    }
};

// A list of nothing but blanks and separators counts as no list. The refusal has to come before a
// client is made, hence made is checked as well as ran.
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
    // The id 0x1A2B3C4D from registration appears in the path as eight hexadecimal digits.
    EXPECT_NE(Header(out, "Location").find("/__HTTPClient/1A2B3C4D"), std::string::npos) << out;
    EXPECT_EQ(Body(out), "");
    ASSERT_EQ(gHC.queued.size(), 1u);
    // The fields read: method 2 (GET), URL, then accept types, language and charset parted by
    // bars, content type, body, depth and property count. The language is the browser's own header
    // passed on. The content type is null and the body empty, which leaves two blanks before the
    // depth.
    EXPECT_EQ(gHC.queued[0],
              "2 http://files.example.com/a.txt text/html,application/xhtml+xml,image/png,image/jpeg,image/gif;q=0.7,"
              "application/xml;q=0.8,text/plain;q=0.7,text/*;q=0.5,image/*;q=0.5,*/*;q=0.2|fr, en;q=0.5|utf-8,*;q=0.7"
              " (null)  depth=67 props=0");
    // The site's authentication setting 2: Basic over TLS only.
    EXPECT_EQ(gHC.extras, (std::vector<std::string>{"credentials ann:pw -1", "agent 0 []", "cookie s=1@", "headers 0 1"}));
    // The run gets the site's list as it was configured. The hosts are judged there, since a
    // refused host in the table below still counts as one run.
    EXPECT_EQ(gHC.allowed, "files.example.com");
    EXPECT_EQ(gHC.ran, 1);
    EXPECT_EQ(gHC.registered, 1);
    // The client was registered, so deleting it here would leave the redirect pointing at nothing.
    EXPECT_EQ(gHC.deleted, 0);
}

// Two stages can refuse. An unknown method, PROPFIND with client WebDAV off, and a PUT with a lock
// token end with 500 before the run, while a plain PUT still goes through. From the run itself,
// kHTTPClientRefused becomes 403 and another error, such as 7101, becomes 500.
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
        // The reset must come before runResult is set, since it clears that too, and the counts
        // below are meant for one post.
        gHC = HCRecord();
        gHC.runResult = c.run;
        const std::string out = Post(c.form, "files.example.com", c.webdav);
        EXPECT_EQ(Status(out), c.status) << out;
        EXPECT_EQ(gHC.ran, c.ran);
        EXPECT_EQ(gHC.registered, c.status == 302 ? 1 : 0);
        // Holds whether or not a client was made: 0 = 0 - 0 when refused early, 1 = 1 - 0 when the
        // run failed, 0 = 1 - 1 when the client was stored.
        EXPECT_EQ(gHC.deleted, gHC.made - gHC.registered);  // every client not kept is deleted
    }
}

TEST_F(HTTPClientPosts, ABodyGoesWithItsType) {
    const std::string out =
        Post("HCMethod=POST&HCURL=http%3A%2F%2Ffiles.example.com%2Fin&HCMIMEType=text%2Fplain&HCContent=hello+there");
    EXPECT_EQ(Status(out), 302) << out;
    ASSERT_EQ(gHC.queued.size(), 1u);
    // The plus sign of the form has become a blank in the body. A POST goes out without the
    // accept, language and charset values that the GET above got, so the three show as "(null)".
    EXPECT_EQ(gHC.queued[0], "5 http://files.example.com/in (null)|(null)|(null) text/plain hello there depth=67 props=0");
}

TEST_F(HTTPClientPosts, WithoutAClientTheOperationIsNotAvailable) {
    // Replaces the recorder from SetUp with empty hooks. The operation must notice that no client
    // can be made and answer 500 instead of calling an empty hook.
    SetHTTPClientHooks(HTTPClientHooks());
    const std::string out = Post("HCMethod=GET&HCURL=http%3A%2F%2Ffiles.example.com%2F");
    EXPECT_EQ(Status(out), 500) << out;
    EXPECT_EQ(gHC.made, 0);
}

// ---- saveback of the responses ----

// The server path bytes as text: "|" before each element.
std::string PathText(const uint8_t* path) {
    std::string text;
    for (size_t at = 0; path[at]; at += path[at] + 2u) text += "|" + std::string(reinterpret_cast<const char*>(path + at + 1), path[at]);
    return text;
}

// One folder (or message) of the core server as the saveback sees it: its files, the session's
// marked deletions, and an upload that keeps nothing unless it was completed.
class SaveStore : public HTTPPictureStore {
  public:
    // A file starts out whole so that a test can place existing files directly; NewTypedFile turns
    // that off until the upload is confirmed. marked is a deletion that is still pending and can
    // be taken back.
    struct File {
        std::string name, data, preview;
        uint32_t type = 0, creator = 0;
        uint16_t option = 0, icon = 0;
        bool attachment = false, marked = false, whole = true;
    };
    std::vector<File> files;
    bool container = true, versions = false;
    // The cases below replace this with fewer bits. A folder with just 0x08 refuses a new file; a
    // message accepts an attachment with 0x20 alone and refuses it with 0x4008.
    uint32_t rights = 0x4028;
    int release = 1200;  // major * 100 + minor
    uint8_t subType = 0;
    int32_t attachments = 2;
    ZPErr failOpen = 0, failNew = 0, failUpload = 0;
    std::vector<std::string> opened;
    int closes = 0;
    // Index in files of the upload under way, -1 when there is none.
    int open = -1;

    ZPErr OpenFolder(CICHTTP&, const uint8_t* path) override {
        opened.push_back(PathText(path));
        return failOpen;
    }
    void CloseFolder(CICHTTP&) override { closes++; }
    uint32_t FolderRights(CICHTTP&) override { return rights; }
    bool FolderIsContainer(CICHTTP&) override { return container; }
    // Marks every unmarked file of the name, ignoring case, and returns 1081 if there was none.
    // The files stay in the list until the commit, which is what lets a failed saveback keep the
    // old one. Called once the new file exists, it would mark that one too, as it has the same
    // name.
    ZPErr SessDeleteFiles(CICHTTP&, const char* name) override {
        ZPErr r = 1081;
        for (File& f : files)
            if (strcasecmp(f.name.c_str(), name) == 0 && !f.marked) {
                f.marked = true;
                r = 0;
            }
        return r;
    }
    // Erasing moves the files behind the erased one forward, while open is a plain index. An
    // upload must therefore be closed before the commit, or the index would point at another file
    // or past the end.
    ZPErr CommitDeletes(CICHTTP&) override {
        files.erase(std::remove_if(files.begin(), files.end(), [](const File& f) { return f.marked; }), files.end());
        return 0;
    }
    ZPErr UndoDeletes(CICHTTP&) override {
        for (File& f : files) f.marked = false;
        return 0;
    }
    // Adds the file as a further entry even when one of that name exists, which is how old and new
    // can stand side by side. The first four bytes of info are the file type and the next four the
    // creator. A set failNew returns before anything is added.
    ZPErr NewTypedFile(CICHTTP&, const char* name, const uint8_t info[58], bool attachment, uint16_t option,
                       uint16_t icon) override {
        if (failNew) return failNew;
        File f;
        f.name = name;
        memcpy(&f.type, info, 4);
        memcpy(&f.creator, info + 4, 4);
        f.option = option;
        f.icon = icon;
        f.attachment = attachment;
        f.whole = false;
        files.push_back(f);
        open = int(files.size() - 1);
        return 0;
    }
    // Fork 12 is the file's data and any other fork goes to the preview. Pieces are appended, so a
    // large body may come in several calls. failUpload strikes the data fork alone.
    ZPErr Upload(CICHTTP&, const uint8_t* data, uint64_t length, int16_t fork, bool) override {
        if (open < 0) return 1005;
        if (fork == 12 && failUpload) return failUpload;
        (fork == 12 ? files[open].data : files[open].preview).append(reinterpret_cast<const char*>(data), size_t(length));
        return 0;
    }
    ZPErr ConfirmUpload(CICHTTP&) override {
        if (open < 0) return 1005;
        files[open].whole = true;
        return 0;
    }
    // Closing without a confirmation throws the new file away, so an upload that failed halfway
    // leaves no trace in files. The index is reset in either case.
    void CloseUpload(CICHTTP&) override {
        if (open >= 0 && !files[open].whole) files.erase(files.begin() + open);
        open = -1;
    }
    // Release and question are brought to the same scale: 10.1 becomes 1001, which 1200 meets and
    // 905 does not. The scale holds for minor numbers below 100.
    bool ServerVersionAtLeast(CICHTTP&, int major, int minor) override { return release >= major * 100 + minor; }
    bool FolderKeepsVersions(CICHTTP&) override { return versions; }
    uint8_t FolderSubType(CICHTTP&) override { return subType; }
    int32_t AttachmentCount(CICHTTP&) override { return attachments; }
};

// The answers of the recording client's requests (by id) and what was recorded of their saveback.
struct SavedAnswer {
    std::string contentType;
    std::string body;
    // False means the response has no body at all, for which no saveback is recorded. An empty
    // body with true still gets a handle of size 0.
    bool hasBody = true;
};
struct SaveRecord {
    std::vector<SavedAnswer> answers;
    // The response view carries a bare pointer to its headers, so the bags are kept here until the
    // test ends instead of going away when the hook returns.
    std::vector<std::unique_ptr<CHTTPHeaderBag>> headers;
    // Each readResponse call makes a new handle and notes it here. TearDown disposes of them, so
    // code that reads a response must leave the body to its owner.
    std::vector<ZPHandle> bodies;
    std::map<int32_t, std::pair<int32_t, std::string>> results;  // id -> status, URL ("(null)")
};
SaveRecord gSave;

// An 8 x 8 picture of a kind.
std::string Picture(int32_t kind) {
    CDIBitmap bm;
    // Any failure gives an empty string, so a test has to check the size before it relies on the
    // picture.
    if (!bm.Create(8, 8, kDIBDirect)) return std::string();
    // The colours rise with x and y up to 7 * 30 = 210, which fits a byte, and the picture is
    // fully opaque.
    for (int32_t y = 0; y < 8; y++)
        for (int32_t x = 0; x < 8; x++) bm.SetRGBA(x, y, uint8_t(x * 30), uint8_t(y * 30), 90, 255);
    uint64_t out = 0;
    if (bm.SaveAs(&out, kind, 95) != 0) return std::string();
    ZPHandle h = ZPHandle(out);
    std::string bytes(static_cast<const char*>(ZPLockHandle(h)), size_t(ZPGetHandleSize64(h)));
    ZPUnlockHandle(h);
    ZPDisposeHandle(h);
    return bytes;
}

class HTTPClientSavebacks : public HTTPClientPosts {
  protected:
    void SetUp() override {
        // The base has to run first: it resets the record and installs the plain hooks, which the
        // extended set then replaces. The other way round the saveback hooks would be lost.
        HTTPClientPosts::SetUp();
        gSave = SaveRecord();
        HTTPClientHooks h = HCHooks();
        h.readResponse = [](const CHTTPClient*, int32_t id, int32_t n, HTTPClientResponseView* out) {
            // One response for each request: any other number, or an id without a prepared answer,
            // returns false and leaves the view untouched.
            if (n != 0 || id < 0 || size_t(id) >= gSave.answers.size()) return false;
            const SavedAnswer& a = gSave.answers[size_t(id)];
            auto bag = std::make_unique<CHTTPHeaderBag>();
            if (!a.contentType.empty()) bag->Set("Content-Type", a.contentType.c_str());
            out->status = 200;
            out->headers = bag.get();
            gSave.headers.push_back(std::move(bag));
            out->body = 0;
            if (a.hasBody) {
                out->body = ZPNewHandle64(a.body.size());
                if (!a.body.empty()) memcpy(ZPLockHandle(out->body), a.body.data(), a.body.size());
                ZPUnlockHandle(out->body);
                gSave.bodies.push_back(out->body);
            }
            return true;
        };
        h.setSaveResult = [](CHTTPClient*, int32_t id, int32_t status, const char* url) {
            gSave.results[id] = {status, url ? url : "(null)"};
            return true;
        };
        SetHTTPClientHooks(h);
        // The store is registered by address. Tests renew it by assignment, which keeps the
        // address, so it need not be registered again for each case.
        HTTPSetPictureStore(&store);
    }
    void TearDown() override {
        // The pointer goes first, so nothing can reach the store once the fixture is destroyed.
        // The base comes last and removes the hooks.
        HTTPSetPictureStore(nullptr);
        for (ZPHandle h : gSave.bodies) ZPDisposeHandle(h);
        gSave = SaveRecord();
        HTTPClientPosts::TearDown();
    }
    // The requests run as one operation of the site demo.example.
    int Run(std::vector<std::unique_ptr<HTTPClientOpRequest>>& list) {
        gHC = HCRecord();
        CICHTTP s;
        StartRequest(s, "POST", "/__HTTPClient");
        s.isUserLogin = 1;
        auto core = std::make_unique<formtest::ScriptedCore>(s);
        SetFormCore(s, std::move(core));
        BeginFormRequest(s);
        s.curOp = opHTTPClient;
        s.settings.httpClientEnable = 1;
        snprintf(s.settings.httpClientList, sizeof s.settings.httpClientList, "files.example.com");
        // The operation takes one contiguous array, which the list of separate pointers is not.
        // The array stays the caller's and is freed after the call.
        auto* requests = new HTTPClientOpRequest[list.size()];
        for (size_t i = 0; i < list.size(); i++) {
            // The fields are copied one by one because a request owns parts through unique_ptr and
            // cannot be copied whole. A test that sets a further field must have it added here, or
            // it is silently dropped.
            HTTPClientOpRequest& r = requests[i];
            r.method = list[i]->method;
            r.url = list[i]->url;
            r.saveURL = list[i]->saveURL;
            r.saveName = list[i]->saveName;
            r.imageFormat = list[i]->imageFormat;
            r.imageOperations = list[i]->imageOperations;
        }
        DoHTTPClientOp(s, requests, int32_t(list.size()));
        delete[] requests;
        return Status(mem->Output());
    }
    static std::unique_ptr<HTTPClientOpRequest> Get(const char* url, const char* saveURL, const char* name = "") {
        auto r = std::make_unique<HTTPClientOpRequest>();
        r->method = 2;
        r->url = url;
        r->saveURL = saveURL;
        r->saveName = name;
        return r;
    }
    SaveStore store;
};

// The fields of a posted form reach the saveback: a text file into the folder the save URL names,
// under the given name, its result the stored file's URL.
TEST_F(HTTPClientSavebacks, APostedFormSavesTheResponseIntoTheFolder) {
    // The answer belongs to request id 0, the first one queued.
    gSave.answers = {{"text/plain; charset=utf-8", "the report\n"}};
    // The save URL begins with "/Login", so the session has to be a user's.
    login = true;
    const std::string out = Post("HCMethod=GET&HCURL=http%3A%2F%2Ffiles.example.com%2Fd%2Fr.txt"
                                 "&HCSaveResponseURL=%2FLogin%2FDocs&HCSaveResponseName=Report+2026.txt");
    EXPECT_EQ(Status(out), 302) << out;
    EXPECT_EQ(store.opened, std::vector<std::string>{"|DOCS"});
    ASSERT_EQ(store.files.size(), 1u);
    EXPECT_EQ(store.files[0].name, "Report 2026.txt");
    EXPECT_EQ(store.files[0].data, "the report\n");
    EXPECT_FALSE(store.files[0].attachment);
    EXPECT_EQ(store.files[0].option, 8);  // a release from 10.1: beside any file of its name
    EXPECT_EQ(store.closes, 1);
    // Result 0 with the URL of the stored file. The name stands in it as it was given, its blank
    // not escaped.
    EXPECT_EQ(gSave.results[0], std::make_pair(0, std::string("/Login/Docs/Report 2026.txt")));
}

// A refusal can come at several points, and the table shows how far each gets: a foreign host ends
// before anything is opened, missing rights after the parent was opened and before a file is made,
// a failed upload after that, with the file taken away again.
TEST_F(HTTPClientSavebacks, WhereAndWhetherTheResponseIsStored) {
    struct Case {
        const char* name;
        const char* url;
        // May be a path or an absolute URL of this site. The host has to match as a whole:
        // "demo.example.evil" begins with the site's name and is still refused with 1081.
        const char* saveURL;
        // Each slash, backslash and control character turns into one hyphen, so the name cannot
        // lead out of the folder: "../../etc/pass\wd" is stored as "..-..-etc-pass-wd", and the CR
        // and LF in "a\r\nb.txt" give "a--b.txt". When empty, the last element of the request's
        // URL is used without its query.
        const char* saveName;
        std::function<void(SaveStore&)> setUp;
        SavedAnswer answer;
        int32_t status;            // recorded; -1 nothing recorded
        const char* destination;   // recorded URL
        const char* stored;        // the file's name, "" none
        const char* opened;        // the parent's server path, "" none
    } cases[] = {
        {"the URL's last element, its query left out", "http://files.example.com/a/b/list.csv?x=1&y=2", "/Login/Docs", "",
         nullptr, {"text/csv", "a,b\n"}, 0, "/Login/Docs/list.csv", "list.csv", "|DOCS"},
        {"a path of the web folder", "http://files.example.com/list.csv", "/Pub/Files/", "", nullptr, {"text/csv", "1"}, 0,
         "/Pub/Files/list.csv", "list.csv", "|__WWW|PUB|FILES"},
        {"absolute on this site", "http://files.example.com/list.csv", "https://demo.example/Login/Docs", "", nullptr,
         {"text/csv", "1"}, 0, "/Login/Docs/list.csv", "list.csv", "|DOCS"},
        {"a name with path separators", "http://files.example.com/x", "/Login/Docs", "../../etc/pass\\wd", nullptr,
         {"text/plain", "1"}, 0, "/Login/Docs/..-..-etc-pass-wd", "..-..-etc-pass-wd", "|DOCS"},
        {"a name with control characters", "http://files.example.com/x", "/Login/Docs", "a\r\nb.txt", nullptr,
         {"text/plain", "1"}, 0, "/Login/Docs/a--b.txt", "a--b.txt", "|DOCS"},
        {"another host", "http://files.example.com/x.txt", "http://evil.example/Login/Docs", "", nullptr,
         {"text/plain", "1"}, 1081, "(null)", "", ""},
        {"a host that only begins as this one", "http://files.example.com/x.txt", "demo.example.evil/Login/Docs", "",
         nullptr, {"text/plain", "1"}, 1081, "(null)", "", ""},
        {"no body", "http://files.example.com/x.txt", "/Login/Docs", "", nullptr, {"text/plain", "", false}, -1, "", "",
         ""},
        {"a folder without create rights", "http://files.example.com/x.txt", "/Login/Docs", "",
         [](SaveStore& st) { st.rights = 0x08; }, {"text/plain", "1"}, 1030, "(null)", "", "|DOCS"},
        {"a parent that does not open", "http://files.example.com/x.txt", "/Login/None", "",
         [](SaveStore& st) { st.failOpen = 1081; }, {"text/plain", "1"}, 1081, "(null)", "", "|NONE"},
        {"a message takes an attachment", "http://files.example.com/x.txt", "/Login/Mailbox/Hello", "",
         [](SaveStore& st) {
             // Not a container, so the parent is treated as a message and the file becomes its
             // attachment. The recorded URL then has "Hello.2", where 2 matches the store's
             // attachment count.
             st.container = false;
             st.rights = 0x20;
         },
         {"text/plain", "1"}, 0, "/Login/Mailbox/Hello.2/x.txt", "x.txt", "|MAILBOX|HELLO"},
        {"a message without the attach right", "http://files.example.com/x.txt", "/Login/Mailbox/Hello", "",
         [](SaveStore& st) {
             st.container = false;
             st.rights = 0x4008;
         },
         {"text/plain", "1"}, 1030, "(null)", "", "|MAILBOX|HELLO"},
        {"the file is not made", "http://files.example.com/x.txt", "/Login/Docs", "",
         [](SaveStore& st) { st.failNew = 1019; }, {"text/plain", "1"}, 1019, "(null)", "", "|DOCS"},
        {"its upload fails", "http://files.example.com/x.txt", "/Login/Docs", "",
         [](SaveStore& st) { st.failUpload = 1019; }, {"text/plain", "1"}, 1019, "(null)", "", "|DOCS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store = SaveStore();
        if (c.setUp) c.setUp(store);
        gSave.answers = {c.answer};
        // Results are kept by request id, and every case uses id 0. Without the clearing, the case
        // that must record nothing would see the entry of the one before.
        gSave.results.clear();
        std::vector<std::unique_ptr<HTTPClientOpRequest>> list;
        list.push_back(Get(c.url, c.saveURL, c.saveName));
        // The request itself succeeded whatever became of its saveback.
        EXPECT_EQ(Run(list), 302);
        if (c.status < 0) {
            EXPECT_TRUE(gSave.results.empty());
        } else {
            // The index operator makes an entry when there is none, with status 0 and an empty
            // URL. Status 0 also means success, so the URL has to be compared along with it.
            EXPECT_EQ(gSave.results[0], std::make_pair(c.status, std::string(c.destination)));
        }
        EXPECT_EQ(store.opened, *c.opened ? std::vector<std::string>{c.opened} : std::vector<std::string>{});
        // Each parent that opened is closed once, also when the saveback fails later. One that did
        // not open must not be closed.
        EXPECT_EQ(store.closes, store.failOpen ? 0 : int(store.opened.size()));
        if (*c.stored) {
            ASSERT_EQ(store.files.size(), 1u);
            EXPECT_EQ(store.files[0].name, c.stored);
            EXPECT_EQ(store.files[0].data, c.answer.body);
            EXPECT_TRUE(store.files[0].whole);
        } else {
            // The text after the check is evaluated only when the check fails, so the first
            // element is read only if there is one.
            EXPECT_TRUE(store.files.empty()) << store.files[0].name;
        }
    }
}

// Where the folder keeps no versions (or the core server is older than 10.0) the old file of the
// name goes once the new one is whole; a failed saveback keeps it; a folder with versions keeps both.
TEST_F(HTTPClientSavebacks, OldVersionsGoOnlyWhereTheFolderKeepsNone) {
    struct Case {
        const char* name;
        bool versions;
        int release;
        ZPErr failUpload;
        // In the order of the store's list: a kept old file stands before the new one.
        std::vector<std::string> after;  // the data of the files named r.txt
        uint16_t option;
    } cases[] = {
        {"no versions", false, 1200, 0, {"new"}, 8},
        {"versions kept", true, 1200, 0, {"old", "new"}, 8},
        {"a release before 10.0", true, 905, 0, {"new"}, 0},
        {"a community from 10.1", true, 1001, 0, {"old", "new"}, 4},
        {"a failed upload keeps the old file", false, 1200, 1019, {"old"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store = SaveStore();
        store.versions = c.versions;
        store.release = c.release;
        store.failUpload = c.failUpload;
        if (c.option == 4) store.subType = 66;
        SaveStore::File old;
        // In capitals on purpose: the new file is r.txt, and the old one has to be found without
        // regard to case.
        old.name = "R.TXT";
        old.data = "old";
        store.files.push_back(old);
        gSave.answers = {{"text/plain", "new"}};
        std::vector<std::unique_ptr<HTTPClientOpRequest>> list;
        list.push_back(Get("http://files.example.com/r.txt", "/Login/Docs"));
        EXPECT_EQ(Run(list), 302);
        std::vector<std::string> after;
        for (const SaveStore::File& f : store.files) after.push_back(f.data);
        EXPECT_EQ(after, c.after);
        // After a failed upload the last file is the old one, whose option says nothing about the
        // saveback.
        if (!c.failUpload) EXPECT_EQ(store.files.back().option, c.option);
    }
}

// A picture asked for in another kind is stored converted, with its kind's file type, the picture
// creator and a thumbnail; one that does not decode is stored as it came; operations alone apply
// to the kind it came in; a 10 MB response is stored whole.
TEST_F(HTTPClientSavebacks, PicturesAreConvertedAndLargeBodiesStoredWhole) {
    const std::string gif = Picture(kFormatGIF);
    // Picture returns an empty string when it fails. Stopping here keeps the cases below from
    // running on no picture at all.
    ASSERT_GT(gif.size(), 6u);
    ASSERT_EQ(gif.compare(0, 3, "GIF"), 0);
    auto kindOf = [](const std::string& data) {
        ImageInfo info{};
        CICHTTP s;
        return s.GetGraphicsInfo(data.data(), data.size(), &info, 0);
    };
    struct Case {
        const char* name;
        SavedAnswer answer;
        uint32_t format;  // 'PNGf' for PNG
        const char* operations;
        // Kind 0 covers both a damaged picture and an answer that is no picture. Asking for PNG is
        // then no error: the bytes are stored as they came, without a thumbnail.
        int32_t kind;  // of the stored data; 0 stored as it came
        int32_t width;
        bool thumbnail;
    } cases[] = {
        {"GIF as PNG", {"image/gif", gif}, 0x504E4766, "", kFormatPNG, 8, true},
        {"GIF resized", {"image/gif", gif}, 0, "Width=4", kFormatGIF, 4, true},
        {"not a picture", {"image/gif", "GIF89a but nothing more"}, 0x504E4766, "", 0, 0, false},
        {"a picture format for text", {"text/plain", "plain words"}, 0x504E4766, "", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store = SaveStore();
        gSave.answers = {c.answer};
        gSave.results.clear();
        std::vector<std::unique_ptr<HTTPClientOpRequest>> list;
        list.push_back(Get("http://files.example.com/logo.gif", "/Login/Docs", "logo.png"));
        list[0]->imageFormat = int32_t(c.format);
        list[0]->imageOperations = c.operations;
        EXPECT_EQ(Run(list), 302);
        // The given name stays whatever the data turns out to be, so the resized GIF is stored as
        // GIF data under logo.png. The file type, checked below, follows the data.
        EXPECT_EQ(gSave.results[0], std::make_pair(0, std::string("/Login/Docs/logo.png")));
        ASSERT_EQ(store.files.size(), 1u);
        const SaveStore::File& f = store.files[0];
        if (!c.kind) {
            EXPECT_EQ(f.data, c.answer.body);
        } else {
            EXPECT_EQ(kindOf(f.data), c.kind);
            ImageInfo info{};
            CICHTTP s;
            s.GetGraphicsInfo(f.data.data(), f.data.size(), &info, 0);
            EXPECT_EQ(info.iWidth, c.width);
            EXPECT_EQ(f.type, ImageKindToFileType(c.kind));
            EXPECT_EQ(f.creator, 0x6F676C65u);
        }
        EXPECT_EQ(!f.preview.empty(), c.thumbnail);
    }
    // 10 MB of bytes of every value.
    std::string big(10u << 20, '\0');
    // 7 times i alone would repeat every 256 bytes, and a 16 KB piece put in the wrong place would
    // look the same. Adding i / 251 shifts the pattern as it goes on, so lost, doubled or swapped
    // pieces change the data.
    for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 7 + i / 251);
    store = SaveStore();
    gSave.answers = {{"application/octet-stream", big}};
    std::vector<std::unique_ptr<HTTPClientOpRequest>> list;
    list.push_back(Get("http://files.example.com/big.bin", "/Login/Docs"));
    EXPECT_EQ(Run(list), 302);
    ASSERT_EQ(store.files.size(), 1u);
    // Compared as a bool, since a failing EXPECT_EQ would print both texts of 10 MB.
    EXPECT_TRUE(store.files[0].data == big);
}

// Two requests whose first saveback fails still save the second one's body.
TEST_F(HTTPClientSavebacks, AFailedSavebackLeavesTheNextOne) {
    gSave.answers = {{"text/plain", "first"}, {"text/plain", "second"}};
    std::vector<std::unique_ptr<HTTPClientOpRequest>> list;
    list.push_back(Get("http://files.example.com/1.txt", "http://evil.example/Login/Docs"));
    list.push_back(Get("http://files.example.com/2.txt", "/Login/Docs"));
    EXPECT_EQ(Run(list), 302);
    EXPECT_EQ(gSave.results[0].first, 1081);
    EXPECT_EQ(gSave.results[1], std::make_pair(0, std::string("/Login/Docs/2.txt")));
    ASSERT_EQ(store.files.size(), 1u);
    EXPECT_EQ(store.files[0].data, "second");
}

}  // namespace

