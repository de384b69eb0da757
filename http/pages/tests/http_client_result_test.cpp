// The results of outbound HTTP requests at "__HTTPClient/I[.N[.M]]" over a recording registry:
// the page of the request's method (or "HTTPCLIENT"), a response's body sent as another origin's
// (sandboxed, a document type as a download), the chain of responses walked back, and 404 for an
// id, request or response that does not exist or a response without a body; every client locked
// is released, restarted only when it was shown; a picture stored where a logged-in user asks.
#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "doc/mimetype.h"
#include "http/header_bag.h"
#include "http/http_client_hook.h"
#include "http/http_session.h"
#include "http/pages/http_client_result.h"
#include "http/pages/picture_saveback.h"
#include "http/image_formats.h"
#include "http/url_parser.h"
#include "image/cdibmp.h"
#include "image/imagelib.h"
#include "http/tags/http_client.h"
#include "session_fixture.h"

namespace {

// A 16 x 8 PNG of a gradient.
std::string ResultPicture() {
    CDIBitmap bm;
    if (!bm.Create(16, 8, kDIBDirect)) return std::string();
    for (int32_t y = 0; y < 8; y++)
        for (int32_t x = 0; x < 16; x++) bm.SetRGBA(x, y, uint8_t(x * 15), uint8_t(y * 30), 60, 255);
    uint64_t out = 0;
    if (bm.SaveAs(&out, kImagePNG, 95) != 0) return std::string();
    ZPHandle h = ZPHandle(out);
    std::string bytes(static_cast<const char*>(ZPLockHandle(h)), size_t(ZPGetHandleSize64(h)));
    ZPUnlockHandle(h);
    ZPDisposeHandle(h);
    return bytes;
}
const std::string kResultPicture = ResultPicture();

// The kind, width and height of a picture's bytes as the image library reads them.
// (a GIF of either writer as kImageGIF).
std::string ResultPictureFacts(const std::string& bytes) {
    ImageInfo info = {};
    int32_t kind = IdentifyImage(bytes.data(), bytes.size(), &info, 0, 0);
    if (kind <= 0) return "no picture";
    if (kind == kImageGIF2) kind = kImageGIF;
    return std::to_string(kind) + " " + std::to_string(info.iWidth) + "x" + std::to_string(info.iHeight);
}

// The "MIME Types" list of a site: the picture kinds by extension.
bool ResultMIMETypes(const char* fileName, uint32_t, uint32_t, char* out, size_t size) {
    const char* dot = fileName ? strrchr(fileName, '.') : nullptr;
    const char* type = !dot                          ? nullptr
                       : strcasecmp(dot, ".png") == 0 ? "image/png"
                       : strcasecmp(dot, ".gif") == 0 ? "image/gif"
                       : strcasecmp(dot, ".jpg") == 0 ? "image/jpeg"
                                                      : nullptr;
    if (!type) return false;
    snprintf(out, size, "%s", type);
    return true;
}
struct ResultMIMEList {
    MIMETypeLookupFn previous = SetMIMETypeLookup(ResultMIMETypes);
    ~ResultMIMEList() { SetMIMETypeLookup(previous); }
};

struct ResultResponse {
    int32_t status;
    std::string type;  // "" none
    bool hasBody;
    std::string body;
};
struct ResultRequest {
    int32_t id, method;
    std::vector<ResultResponse> responses;  // the last first
};
struct ResultStore {
    std::vector<ResultRequest> requests;
    std::vector<std::string> releases;  // "keep" or "drop"
    int locks = 0;
    std::vector<CHTTPHeaderBag*> bags;
    std::vector<ZPHandle> bodies;
};
ResultStore gResults;
int gResultClient;

CHTTPClient* ResultHandle() { return reinterpret_cast<CHTTPClient*>(&gResultClient); }

HTTPClientHooks ResultHooks() {
    HTTPClientHooks h;
    h.lock = [](CInetClient*, uint32_t id) -> CHTTPClient* {
        if (id != 0x1A2B3C4D) return nullptr;
        gResults.locks++;
        return ResultHandle();
    };
    h.release = [](CInetClient*, CHTTPClient** c, bool keep) {
        gResults.releases.push_back(keep ? "keep" : "drop");
        *c = nullptr;
        return true;
    };
    h.requestID = [](const CHTTPClient*, int32_t n) {
        return n >= 0 && n < int32_t(gResults.requests.size()) ? gResults.requests[size_t(n)].id : int32_t(-1);
    };
    h.readRequest = [](const CHTTPClient*, int32_t id, HTTPClientRequestView* out) {
        for (const ResultRequest& r : gResults.requests)
            if (r.id == id) {
                out->id = id;
                out->method = r.method;
                out->responseCount = int32_t(r.responses.size());
                return true;
            }
        return false;
    };
    h.readResponse = [](const CHTTPClient*, int32_t id, int32_t n, HTTPClientResponseView* out) {
        for (const ResultRequest& r : gResults.requests) {
            if (r.id != id || n >= int32_t(r.responses.size())) continue;
            const ResultResponse& p = r.responses[size_t(n)];
            auto* bag = new CHTTPHeaderBag;
            if (!p.type.empty()) bag->Set("Content-Type", p.type.c_str());
            gResults.bags.push_back(bag);
            out->status = p.status;
            out->headers = bag;
            if (p.hasBody) {
                ZPHandle h = ZPNewHandle64(p.body.size());
                if (!p.body.empty()) {
                    memcpy(ZPLockHandle(h), p.body.data(), p.body.size());
                    ZPUnlockHandle(h);
                }
                gResults.bodies.push_back(h);
                out->body = h;
            }
            return true;
        }
        return false;
    };
    return h;
}

// Templates by name that write the method's name and the current request of the tags.
struct ResultTemplates : HTTPTemplates {
    std::vector<std::string> names;
    std::vector<std::string> loads;
    const void* Load(CICHTTP&, const char* name, HTTPTagTable) override {
        loads.push_back(name);
        for (const std::string& n : names)
            if (n == name) return &n;
        return nullptr;
    }
    ZPErr RunPage(CICHTTP& s, const void* compiled, int32_t, void*) override {
        uint32_t id = 0;
        int32_t request = -2;
        const bool held = TagCurrentHTTPClient(s, &id, &request) != nullptr;
        const std::string body = "page " + *static_cast<const std::string*>(compiled) + " " + (held ? "held " : "") +
                                 std::to_string(id) + "/" + std::to_string(request);
        s.HTTPSendHeaders(HTTPHead(200).Type("text/html").Length(int64_t(body.size())));
        return s.SndData(body.data(), int64_t(body.size()));
    }
    ZPErr RunForm(CICHTTP& s, const void* c, int32_t, void* i) override { return RunPage(s, c, 0, i); }
    void Release(CICHTTP&, const void*) override {}
};


// One folder of the core server under "|DOCS" as a session sees it: files by name with the
// session's marked deletions, which a commit makes for good and an undo takes back.
class ResultShelf : public HTTPPictureStore {
  public:
    struct Entry {
        std::string data;
        bool marked = false;
    };
    std::multimap<std::string, Entry> files;
    std::vector<std::string> folders;
    ZPErr failNew = 0, failUpload = 0;
    Entry* open = nullptr;
    bool cut = false;  // the open file's upload failed: closing it keeps nothing

    ZPErr OpenFolder(CICHTTP&, const uint8_t* path) override {
        std::string text;
        for (size_t at = 0; path[at]; at += path[at] + 2u) text += "|" + std::string(reinterpret_cast<const char*>(path + at + 1), path[at]);
        folders.push_back(text);
        return text == "|DOCS" ? 0 : 1081;
    }
    void CloseFolder(CICHTTP&) override {}
    uint32_t FolderRights(CICHTTP&) override { return 0x4028; }
    bool FolderIsContainer(CICHTTP&) override { return true; }
    ZPErr SessDeleteFiles(CICHTTP&, const char* name) override {
        ZPErr r = 1081;
        for (auto& [n, f] : files)
            if (n == name && !f.marked) f.marked = true, r = 0;
        return r;
    }
    ZPErr CommitDeletes(CICHTTP&) override {
        for (auto it = files.begin(); it != files.end();) it = it->second.marked ? files.erase(it) : std::next(it);
        return 0;
    }
    ZPErr UndoDeletes(CICHTTP&) override {
        for (auto& [n, f] : files) f.marked = false;
        return 0;
    }
    ZPErr NewFile(CICHTTP&, const char* name, uint32_t, bool, bool) override {
        if (failNew) return failNew;
        open = &files.emplace(name, Entry())->second;
        return 0;
    }
    ZPErr Upload(CICHTTP&, const uint8_t* data, uint64_t length, int16_t fork, bool) override {
        if (!open) return 1005;
        if (fork == 12 && length && failUpload) {
            cut = true;
            return failUpload;
        }
        if (fork == 12) open->data.append(reinterpret_cast<const char*>(data), size_t(length));
        return 0;
    }
    ZPErr ConfirmUpload(CICHTTP&) override { return open ? 0 : 1005; }
    void CloseUpload(CICHTTP&) override {
        for (auto it = files.begin(); cut && it != files.end(); ++it)
            if (&it->second == open) {
                files.erase(it);
                break;
            }
        open = nullptr;
        cut = false;
    }
    // The data of the files of that name that the session does not see as deleted.
    std::vector<std::string> Seen(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& [n, f] : files)
            if (n == name && !f.marked) out.push_back(f.data);
        return out;
    }
};

class HTTPClientResults : public httptest::OperationTest {
  protected:
    void SetUp() override {
        gResults = ResultStore();
        gResults.requests = {
            {3, 2, {{200, "image/png", true, "PNGDATA"}, {302, "text/html", true, "moved"}, {401, "", false, ""}}},
            {4, 5, {{200, "text/html; charset=utf-8", true, "<script>alert(1)</script>"}}},
            {5, 99, {{204, "", false, ""}}},
            {6, 2, {{200, "image/png", true, kResultPicture}}},
        };
        SetHTTPClientHooks(ResultHooks());
        HTTPSetTemplates(&templates);
    }
    void TearDown() override {
        HTTPSetPictureStore(nullptr);
        HTTPSetTemplates(nullptr);
        SetHTTPClientHooks(HTTPClientHooks());
        for (CHTTPHeaderBag* b : gResults.bags) delete b;
        for (ZPHandle h : gResults.bodies) ZPDisposeHandle(h);
    }
    // The answer to a GET of path, with the URL's arguments (query) of a user logged in (or not)
    // at a site that is read-only (or not); the operation's result must be result.
    std::string Get(const std::string& path, const char* query = nullptr, bool login = false, bool readOnly = false,
                    ZPErr result = 0) {
        CICHTTP s;
        StartRequest(s, "GET", path.c_str());
        if (query) {
            s.pURLArgs = std::make_unique<CURLArgList>();
            s.pURLArgs->Parse(query, 65001);
        }
        s.isUserLogin = login;
        s.siteReadOnly = readOnly;
        s.curOp = opHTTPClient;
        mem->Hold(false);
        EXPECT_EQ(SendHTTPClientResult(s), result);
        EXPECT_EQ(s.curOp, opDone);
        return mem->Output();
    }
    ResultTemplates templates;
};

TEST_F(HTTPClientResults, PagesBodiesAndMissingResultsByPath) {
    templates.names = {"GET", "HTTPCLIENT"};
    const struct {
        const char* path;
        int status;
        const char* body;  // null: not looked at
        const char* release;
    } cases[] = {
        {"/__HTTPClient/1A2B3C4D", 200, "page GET held 439041101/3", "keep"},
        {"/__HTTPClient/1a2b3c4d.1", 200, "page HTTPCLIENT held 439041101/4", "keep"},  // no POST template
        {"/__HTTPClient/1A2B3C4D.2", 200, "page HTTPCLIENT held 439041101/5", "keep"},  // no such method
        {"/__HTTPClient/1A2B3C4D/picture.png", 200, "PNGDATA", "keep"},
        {"/__HTTPClient/1A2B3C4D.0.1/x", 200, "moved", "keep"},
        {"/__HTTPClient/1A2B3C4D.0.2/x", 404, nullptr, "drop"},  // no body
        {"/__HTTPClient/1A2B3C4D.0.3/x", 404, nullptr, "drop"},  // past the chain
        {"/__HTTPClient/1A2B3C4D.7", 404, nullptr, "drop"},      // no such request
        {"/__HTTPClient/DEADBEEF", 404, nullptr, ""},            // never issued
        {"/__HTTPClient/1A2B3C4Dx", 404, nullptr, ""},
        {"/__HTTPClient/0", 404, nullptr, ""},
        {"/__HTTPClient/1A2B3C4D.-1", 404, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        gResults.releases.clear();
        const int before = gResults.locks;
        const std::string out = Get(c.path);
        EXPECT_EQ(Status(out), c.status) << out.substr(0, 400);
        if (c.body) EXPECT_EQ(Body(out), c.body);
        if (*c.release) EXPECT_EQ(gResults.releases, std::vector<std::string>{c.release});
        else EXPECT_EQ(gResults.locks, before);
        EXPECT_EQ(gResults.locks - before, int(gResults.releases.size()));
    }
}

TEST_F(HTTPClientResults, ABodyIsNeverAPageOfTheSite) {
    std::string out = Get("/__HTTPClient/1A2B3C4D.1/page.html");
    EXPECT_EQ(Status(out), 200);
    EXPECT_EQ(Header(out, "Content-Type").substr(0, 9), "text/html");
    EXPECT_EQ(Header(out, "Content-Security-Policy"), "sandbox");
    EXPECT_EQ(Header(out, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(Header(out, "Content-Disposition"), "attachment; filename*=UTF-8''page.html");
    out = Get("/__HTTPClient/1A2B3C4D/picture.png");
    EXPECT_EQ(Header(out, "Content-Type"), "image/png");
    EXPECT_EQ(Header(out, "Content-Security-Policy"), "sandbox");
    EXPECT_EQ(Header(out, "Content-Disposition"), "<none>");
}

TEST_F(HTTPClientResults, WithoutATemplateTheAnswerIs404) {
    templates.names = {};
    const std::string out = Get("/__HTTPClient/1A2B3C4D");
    EXPECT_EQ(Status(out), 404);
    EXPECT_EQ(templates.loads, (std::vector<std::string>{"GET", "HTTPCLIENT"}));
    EXPECT_EQ(gResults.releases, std::vector<std::string>{"keep"});
}

// A picture's body is stored under "SaveDest" (or "EmbedDest") for a logged-in user and sent all
// the same; a visitor, a read-only site, a body that is no picture or another host stores
// nothing; a failed store takes back the session's deletion of the file it would replace, so that
// the session's next commit (a later store) keeps the old file; only a lost link to the core
// server ends the operation with the store's code.
TEST_F(HTTPClientResults, APictureIsStoredWhereTheUserAsks) {
    const struct {
        const char* name;
        const char* path;
        const char* query;
        bool login, readOnly;
        ZPErr failNew, failUpload, result;
        std::vector<std::string> seen;  // x.png afterwards
    } cases[] = {
        {"stored", "/__HTTPClient/1A2B3C4D/p.png", "SaveDest=/Login/Docs/x.png", true, false, 0, 0, 0, {"PNGDATA"}},
        {"embedded", "/__HTTPClient/1A2B3C4D/p.png", "EmbedDest=/Login/Docs/x.png", true, false, 0, 0, 0, {"PNGDATA"}},
        {"no picture", "/__HTTPClient/1A2B3C4D.0.1/p.png", "SaveDest=/Login/Docs/x.png", true, false, 0, 0, 0, {"old"}},
        {"a visitor", "/__HTTPClient/1A2B3C4D/p.png", "SaveDest=/Login/Docs/x.png", false, false, 0, 0, 0, {"old"}},
        {"read-only", "/__HTTPClient/1A2B3C4D/p.png", "SaveDest=/Login/Docs/x.png", true, true, 0, 0, 0, {"old"}},
        {"another host", "/__HTTPClient/1A2B3C4D/p.png", "SaveDest=http://evil.example/Login/Docs/x.png", true, false, 0,
         0, 0, {"old"}},
        {"not made", "/__HTTPClient/1A2B3C4D/p.png", "SaveDest=/Login/Docs/x.png", true, false, 1030, 0, 0, {"old"}},
        {"upload cut", "/__HTTPClient/1A2B3C4D/p.png", "SaveDest=/Login/Docs/x.png", true, false, 0, 1019, 1019, {"old"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResultShelf shelf;
        shelf.files.emplace("x.png", ResultShelf::Entry{"old"});
        shelf.failNew = c.failNew;
        shelf.failUpload = c.failUpload;
        HTTPSetPictureStore(&shelf);
        gResults.releases.clear();
        std::string out = Get(c.path, c.query, c.login, c.readOnly, c.result);
        EXPECT_EQ(Status(out), 200);
        EXPECT_EQ(Body(out), c.path == std::string("/__HTTPClient/1A2B3C4D/p.png") ? "PNGDATA" : "moved");
        EXPECT_EQ(Header(out, "Content-Disposition"), c.path == std::string("/__HTTPClient/1A2B3C4D/p.png") ? "<none>" : "attachment; filename*=UTF-8''x.png");
        EXPECT_EQ(gResults.releases, std::vector<std::string>{"keep"});
        EXPECT_EQ(shelf.Seen("x.png"), c.seen);
        // The session's next store commits its marked deletions.
        shelf.failNew = shelf.failUpload = 0;
        out = Get("/__HTTPClient/1A2B3C4D/p.png", "SaveDest=/Login/Docs/later.png", true);
        EXPECT_EQ(shelf.Seen("later.png"), std::vector<std::string>{"PNGDATA"});
        EXPECT_EQ(shelf.Seen("x.png"), c.seen) << "a later commit lost the old file";
        HTTPSetPictureStore(nullptr);
    }
}

// A picture goes in the kind its name asks for (the path's last segment, or the name it is stored
// under) and with the URL's image arguments applied; one that cannot be read goes as it came.
TEST_F(HTTPClientResults, APictureIsConvertedAsTheURLAsks) {
    ASSERT_EQ(ResultPictureFacts(kResultPicture), std::to_string(kImagePNG) + " 16x8") << "the fixture picture";
    const ResultMIMEList types;
    const struct {
        const char* path;
        const char* query;
        const char* type;
        std::string facts;  // "": the body as it came
    } cases[] = {
        {"/__HTTPClient/1A2B3C4D.3/picture.gif", nullptr, "image/gif", std::to_string(kImageGIF) + " 16x8"},
        {"/__HTTPClient/1A2B3C4D.3/picture.jpg", nullptr, "image/jpeg", std::to_string(kImageJPEG) + " 16x8"},
        {"/__HTTPClient/1A2B3C4D.3/picture.png", "Width=4", "image/png", std::to_string(kImagePNG) + " 4x2"},
        {"/__HTTPClient/1A2B3C4D.3/picture", "Rotation=90", "image/png", std::to_string(kImagePNG) + " 8x16"},
        {"/__HTTPClient/1A2B3C4D.3/picture.png", "Page=2", "image/png", ""},
        {"/__HTTPClient/1A2B3C4D.3/picture.png", nullptr, "image/png", ""},
        {"/__HTTPClient/1A2B3C4D/picture.gif", nullptr, "image/png", "PNGDATA"},  // no picture inside
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + "?" + (c.query ? c.query : ""));
        const std::string out = Get(c.path, c.query);
        EXPECT_EQ(Status(out), 200);
        EXPECT_EQ(Header(out, "Content-Type"), c.type);
        EXPECT_EQ(Header(out, "Content-Security-Policy"), "sandbox");
        const std::string body = Body(out);
        if (c.facts == "PNGDATA") EXPECT_EQ(body, "PNGDATA");
        else if (c.facts.empty()) EXPECT_EQ(body, kResultPicture) << "a picture asked for as it is was changed";
        else EXPECT_EQ(ResultPictureFacts(body), c.facts);
        EXPECT_EQ(Header(out, "Content-Length"), std::to_string(body.size()));
    }
    // Stored as it is sent: converted to the kind of the name it is stored under.
    ResultShelf shelf;
    HTTPSetPictureStore(&shelf);
    const std::string out = Get("/__HTTPClient/1A2B3C4D.3/p.png", "SaveDest=/Login/Docs/y.gif", true);
    EXPECT_EQ(Header(out, "Content-Type"), "image/gif");
    const std::vector<std::string> stored = shelf.Seen("y.gif");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], Body(out));
    EXPECT_EQ(ResultPictureFacts(stored[0]), std::to_string(kImageGIF) + " 16x8");
}

}  // namespace
