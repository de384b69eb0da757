// The arguments of the server, session, object and outbound-client tags and of the tags that link
// the page (OBJURL, OBJURL-UP, OBJPATH, MGPURL), over a page path from the input, through the page
// run.
//
// Input: one byte of mode (bits 0-2 the tag, bit 3 a trusted template, bit 4 logged in, bit 5 a
// POST), then the page's path up to the first line end, then the tag's arguments up to the next.
// Angle brackets, back quotes, backslashes and "$" are taken out of the arguments, so the page is
// the one tag. Checks: the page runs; the tag's text holds at most 2,047 bytes (a client's body
// goes out in pieces); the login's password never reaches the page, nor a login ticket a template
// that is not trusted; no tag opens markup with the "<" of a name, a path, a broadcast or a remote
// text (a trusted LITERAL or RAW of the client's records aside, and the line breaks of a
// hexadecimal dump and of the encoder's line ends; the ">" between a trail's names is the trail's
// own); a broadcast is marked seen and a close delay set only by a trusted template
// on a POST.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "http/header_bag.h"
#include "http/http_client_hook.h"
#include "http/http_session.h"
#include "http/tags/http_client.h"
#include "http/tags/tag_run.h"
#include "http/template/tag_tables.h"
#include "http/template/template_compiler.h"
#include "http/template/template_run.h"
#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"

namespace {

[[noreturn]] void FailAt(int line) {
    fprintf(stderr, "fact_tags_fuzz: check of line %d failed\n", line);
    __builtin_trap();
}
#define CheckPage(c, page, text)                                                      \
    if (!(c)) {                                                                         \
        fprintf(stderr, "template: %s\npage: %s\n", (text).c_str(), (page).c_str()); \
        FailAt(__LINE__);                                                               \
    }

constexpr const char* kTags[8] = {"SERVER", "SESSION", "OBJECT", "HTTP-CLIENT", "OBJURL", "OBJURL-UP", "OBJPATH",
                                  "MGPURL"};
constexpr const char* kPassword = "Fz-Pass-5ecret";
constexpr const char* kServerTicket = "Fz-Server-T1cket";

class FuzzSession : public CICHTTP {
  public:
    ZPErr CoreLoginTicket(char* buffer, size_t size) override {
        snprintf(buffer, size, "%s", kServerTicket);
        return 0;
    }
};

// One outbound client of one request, its texts full of markup.
struct FakeClient {
    CHTTPHeaderBag headers, responseHeaders;
    ZPHandle body = 0;
};
FakeClient gClient;

HTTPClientHooks Hooks() {
    HTTPClientHooks h;
    h.lock = [](CInetClient*, uint32_t id) { return id == 7 ? reinterpret_cast<CHTTPClient*>(&gClient) : nullptr; };
    h.release = [](CInetClient*, CHTTPClient** c, bool) {
        *c = nullptr;
        return true;
    };
    h.remainingSeconds = [](CInetClient*, uint32_t id) -> uint32_t { return id == 7 ? 60 : 0; };
    h.requestCount = [](const CHTTPClient*) { return int32_t(1); };
    h.requestID = [](const CHTTPClient*, int32_t n) { return n == 0 ? int32_t(3) : int32_t(-1); };
    h.readRequest = [](const CHTTPClient*, int32_t id, HTTPClientRequestView* out) {
        if (id != 3) return false;
        out->id = 3;
        out->method = 5;
        out->url = "http://remote.example/<a>?\"b\"&c";
        out->headers = &gClient.headers;
        out->responseCount = 1;
        out->saveURL = "/<saved>";
        return true;
    };
    h.readResponse = [](const CHTTPClient*, int32_t id, int32_t n, HTTPClientResponseView* out) {
        if (id != 3 || n != 0) return false;
        out->status = 200;
        out->headers = &gClient.responseHeaders;
        out->body = gClient.body;
        return true;
    };
    return h;
}

struct Fixture {
    Fixture() {
        HTTPInstallTags();
        HTTPSetCoreServerName("core<x>.example");
        SetHTTPClientHooks(Hooks());
        gClient.headers.Set("X-<h>", "<v>\"'&");
        gClient.responseHeaders.Set("Content-Type", "text/html");
        gClient.responseHeaders.Set("X-Evil", "<script>x</script>");
        const char body[] = "<p>body & \"more\"</p>\xff\xfe<";
        gClient.body = ZPNewHandle(sizeof body - 1);
        memcpy(ZPLockHandle(gClient.body), body, sizeof body - 1);
        ZPUnlockHandle(gClient.body);
        conn = new CICMGConnObject(-1);
        conn->fState = kConnLoggedIn;
        conn->CreateSysProfileObject(nullptr);
        folder = Open(20, 2, 1, "F<o>lder");
        Open(21, 20, 4, "Child <1>");
        Open(22, 20, 4, "Child \"2\"");
        MLItem::Init(&item);
        item.ObjType = 4;
        MLItem::SetMessageID64(&item, 0x12A, 77);
    }
    CInetObject* Open(int16_t objID, int16_t parent, uint8_t type, const char* name) {
        auto* o = new CInetObject(conn, parent, nullptr);
        o->ObjID = objID;
        o->fObjType = type;
        o->fOwnItem.ObjID = parent;
        o->fOwnItem.ObjType = type;
        o->fOwnItem.name[0] = uint8_t(strlen(name));
        memcpy(o->fOwnItem.name + 1, name, strlen(name));
        o->State.state = kObjReady;
        return o;
    }
    // A broadcast with markup, added until two are unseen.
    void Broadcasts() {
        while (conn->CountBroadcasts(true) < 2) {
            const char text[] = "\x0f<b>Down</b> & \"";
            conn->ReportError(0, 0, reinterpret_cast<const uint8_t*>(text));
        }
    }
    CICMGConnObject* conn;
    CInetObject* folder;
    MLItem item;
};

std::string Line(const uint8_t** p, const uint8_t* end) {
    const uint8_t* nl = static_cast<const uint8_t*>(memchr(*p, '\n', size_t(end - *p)));
    const uint8_t* stop = nl ? nl : end;
    std::string line(reinterpret_cast<const char*>(*p), size_t(stop - *p));
    *p = nl ? nl + 1 : end;
    return line;
}

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The page without the line breaks of a hexadecimal dump and those the HTML encoder writes for
// line ends and form feeds.
std::string WithoutBreaks(std::string page) {
    for (const char* mark : {"<br/>", "<br />", "<hr />"})
        for (size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at)) page.erase(at, strlen(mark));
    return page;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture f;
    if (size < 1 || size > 4096) return 0;
    const uint8_t mode = data[0];
    const char* tag = kTags[mode & 7];
    const bool trusted = mode & 0x08, in = mode & 0x10, post = mode & 0x20;
    const uint8_t* p = data + 1;
    const uint8_t* end = data + size;
    std::string path = Line(&p, end).substr(0, 1000);
    std::string args = Line(&p, end);
    std::string clean;
    for (char c : args)
        if (c != '<' && c != '>' && c != '`' && c != '$' && c != '\\' && c != 0) clean += c;
    // (The fuzzer learns the secrets' texts from the comparisons; a path or an argument that carries
    // them is shown rightly.)
    if (Has(clean, "5ecret") || Has(clean, "T1cket") || Has(path, "5ecret") || Has(path, "T1cket")) return 0;
    f.Broadcasts();

    FuzzSession s;
    s.stream.reset(new CHTTPMemStream(""));
    s.sndDiverted = 1;
    s.curOp = opGet;
    s.SetConnection(f.conn);
    s.fCurrent = f.folder;
    s.isUserLogin = in ? 1 : 0;
    s.userLoggedIn = in ? 1 : 0;
    snprintf(s.methodName, sizeof s.methodName, "%s", post ? "POST" : "GET");
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", path.c_str());
    snprintf(s.userID, sizeof s.userID, "de:mo@<x>");
    snprintf(s.password, sizeof s.password, "%s", kPassword);
    s.pURLArgs.reset(new CURLArgList);
    TagSetCurrentHTTPClient(s, reinterpret_cast<CHTTPClient*>(&gClient), 7, -1);
    const int32_t broadcasts = f.conn->CountBroadcasts(true);

    std::string text = std::string("<X-MG-") + tag + (clean.empty() ? "" : " " + clean) + ">";
    TemplateCompiler c;
    int32_t status = 0;
    std::string compiled;
    if (c.CompileText(text, "fuzz", CurrentTagTable, &status, &compiled)) {
        TemplateRunInput run;
        run.name = "fuzz";
        run.runFlags = trusted ? 1 : 0;
        run.item = &f.item;
        CheckPage(RunTemplate(s, reinterpret_cast<const uint8_t*>(compiled.data()), compiled.size(), run) == 0,
                  s.sndData, text);
        const std::string& out = s.sndData;
        const bool client = strcmp(tag, "HTTP-CLIENT") == 0;
        const bool body = client && strcasestr(clean.c_str(), "BODY") != nullptr;
        if (!body) CheckPage(out.size() <= 2047, out, text);
        CheckPage(!Has(out, kPassword), out, text);
        if (!trusted) CheckPage(!Has(out, kServerTicket), out, text);
        // (A text the compiler did not take for a tag comes through as written, a refused tag as
        // its error comment.)
        bool passed = Has(out, "<X-MG-") || Has(out, "\r\n<!--");
        bool literal = client && trusted && (strcasestr(clean.c_str(), "LITERAL") || strcasestr(clean.c_str(), "RAW"));
        if (!passed && !literal) {
            std::string shown = WithoutBreaks(out);
            CheckPage(shown.find('<') == std::string::npos, out, text);
        }
        if (!(trusted && post)) {
            CheckPage(f.conn->CountBroadcasts(true) == broadcasts, out, text);
            CheckPage(s.closeDelay == -1, out, text);
        }
    }
    TagSetCurrentHTTPClient(s, nullptr, 0, -1);
    s.fCurrent = nullptr;
    s.SetConnection(nullptr);
    return 0;
}
