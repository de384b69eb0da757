// The HC fields of a form into its outbound request, and the run of the request: queued with
// what its method takes, credentials, user agent, cookies and further headers, run under the
// site's hosts, the finished client kept in the session's registry and the browser sent to its
// results.
#include "http/forms/http_client_op.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apply_parts.h"
#include "http_client_saveback.h"
#include "http/header_bag.h"
#include "http/http_client_hook.h"
#include "http/http_messages.h"
#include "http/http_methods.h"
#include "http/http_session.h"
#include "http/pages/http_client_result.h"
#include "http/forms/form_reception.h"
#include "http/forms/form_state.h"
#include "http/tags/http_client.h"
#include "data/item_kinds.h"
#include "http/url_parser.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"

namespace {

constexpr size_t kHCItemMax = 4095;

// Header names an extra header of a form may not set.
const char* const kReservedHeaders[] = {
    "Accept",        "Accept-Charset", "Accept-Encoding", "Accept-Language", "Accept-Ranges",    "Age",
    "Allow",         "Authorization",  "Connection",      "Content-Encoding", "Content-Length", "Content-Location",
    "Content-MD5",   "Content-Range",  "Content-Type",    "Cookie",          "Date",             "Depth",
    "ETag",          "Expect",         "Expires",         "Host",            "If",               "If-Range",
    "Last-Modified", "Lock-Token",     "Location",        "Overwrite",       "Range",            "Retry-After",
    "Server",        "TE",             "Timeout",         "Trailer",         "Transfer-Encoding", "Upgrade",
    "User-Agent",    "WWW-Authenticate",
};

// The methods a form may ask for: OPTIONS (0) to UNLOCK (13), named as the results pages name them.
constexpr int32_t kMethodCount = 14;
enum : int32_t { kOPTIONS, kTRACE, kGET, kHEAD, kPROPFIND, kPOST, kPUT, kPROPPATCH, kMKCOL, kDELETE, kMOVE, kCOPY, kLOCK, kUNLOCK };

const char kDefaultAccept[] =
    "text/html,application/xhtml+xml,image/png,image/jpeg,image/gif;q=0.7,application/xml;q=0.8,text/plain;q=0.7,"
    "text/*;q=0.5,image/*;q=0.5,*/*;q=0.2";
const char kDefaultAcceptCharset[] = "utf-8,*;q=0.7";

bool Reserved(const std::string& name) {
    for (const char* r : kReservedHeaders)
        if (strcasecmp(r, name.c_str()) == 0) return true;
    return false;
}

void SkipSpace(const char*& p) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
}

// A quoted text ('\' takes the next character as it is) of at most most bytes.
bool QuotedText(const char*& p, std::string* out) {
    SkipSpace(p);
    if (*p != '"') return false;
    p++;
    out->clear();
    while (*p && *p != '"') {
        if (*p == '\\' && p[1]) p++;
        *out += *p++;
    }
    if (*p != '"') return false;
    p++;
    return true;
}

bool Token(const char*& p, char c) {
    SkipSpace(p);
    if (*p != c) return false;
    p++;
    return true;
}

bool ParseItem(const std::string& item, HCListItem* out) {
    const char* p = item.c_str();
    if (!Token(p, '{') || !QuotedText(p, &out->first) || !Token(p, ',') || !QuotedText(p, &out->second)) return false;
    out->hasThird = false;
    if (Token(p, ',')) {
        if (!QuotedText(p, &out->third)) return false;
        out->hasThird = true;
    }
    if (!Token(p, '}')) return false;
    SkipSpace(p);
    return *p == 0;
}

// The properties of a list: three texts each (name 255, namespace 255, value 2047 bytes at most).
bool PropertyList(const char* value, std::vector<HTTPClientProperty>* out) {
    std::vector<HCListItem> items;
    if (!ParseHCList(value, &items)) return false;
    for (const HCListItem& i : items)
        if (i.hasThird && i.first.size() <= 255 && i.second.size() <= 255 && i.third.size() <= 2047 && !i.first.empty())
            out->push_back({i.first, i.second, i.third});
    return true;
}

bool TakeText(std::string* field, const char* value) {
    field->assign(value);
    return true;
}

// A text that "None" empties.
void CopyOrNone(std::string* field, const char* value, HTTPClientOpRequest* r, uint8_t bit) {
    field->assign(strcasecmp(value, "None") == 0 ? "" : value);
    r->textsGiven |= bit;
}

// The body of a request taken from an object of the store by its URL path: a file's data fork,
// a message's or document's body text. A "/Login" path is the session's own only while the
// session is carried in the URL (elsewhere 1030); other paths of such a session are the user's
// web folder. 0, 1014 (neither a file nor a message or document), or the core server's code.
ZPErr ContentFromURL(CICHTTP& s, const char* value, ZPHandle* out) {
    *out = 0;
    CURLParser given(value);
    const bool inURL = s.pURLParser && s.pURLParser->LoginPath();
    if (given.LoginPath() && !inURL) return 1030;
    const int32_t first = given.LoginPath() ? 1 : 0;
    std::string path;
    const char* top = given.SegmentCount() > first ? given.Segment(first) : nullptr;
    if (inURL && !given.LoginPath() && !(top && strcasecmp(top, "__WWW") == 0)) path = "/__WWW";
    for (int32_t i = first; i < given.SegmentCount(); i++) path += std::string("/") + (given.Segment(i) ? given.Segment(i) : "");
    if (path.empty()) path = "/";
    uint8_t serverPath[sizeof s.serverPath];
    MakeURLFromPath(s, serverPath, sizeof serverPath, path.c_str());
    if (ZPErr r = s.CoreOpenPath(serverPath)) return r;
    ZPErr r = s.CoreWaitForObject();
    const uint16_t type = r ? 0 : s.CoreObjectType();
    const uint16_t kind = IsFileType(type) ? 12 : IsMessageType(type) || IsDocumentType(type) ? 6 : 0;
    if (!r && !kind) r = 1014;
    std::string data;
    for (bool fresh = true; !r; fresh = false) {
        uint8_t chunk[16384];
        uint64_t n = sizeof chunk;
        const int32_t got = s.CoreReadDataWaiting(kind, fresh, chunk, &n);
        if (got != 0 && got != 3) r = got;
        else data.append(reinterpret_cast<const char*>(chunk), size_t(std::min<uint64_t>(n, sizeof chunk)));
        if (got == 3) break;
    }
    s.CoreCloseObject(-1);
    if (r) return r;
    *out = ZPNewHandle64(data.size());
    if (!*out) return 1002;
    if (!data.empty()) {
        memcpy(ZPLockHandle(*out), data.data(), data.size());
        ZPUnlockHandle(*out);
    }
    return 0;
}

ZPErr SetFieldOf(CICHTTP& s, int32_t kind, const char* v, ZPHandle* content, HTTPClientOpRequest* r) {
    switch (kind) {
        case 36: {
            r->method = -1;
            for (int32_t m = 0; m < kMethodCount; m++)
                if (strcasecmp(v, HTTPClientMethodName(m)) == 0) r->method = m;
            if (r->method == kPROPFIND || r->method == kLOCK) r->depth = kHCDepth0;
            if (r->method == kCOPY) r->depth = kHCDepthInfinity;
            return 0;
        }
        case 37: TakeText(&r->url, v); return 0;
        case 38: TakeText(&r->userID, v); return 0;
        case 39: TakeText(&r->password, v); return 0;
        case 40: CopyOrNone(&r->userAgent, v, r, 1); return 0;
        case 41: CopyOrNone(&r->accept, v, r, 2); return 0;
        case 42: CopyOrNone(&r->acceptLanguage, v, r, 4); return 0;
        case 43: CopyOrNone(&r->acceptCharset, v, r, 8); return 0;
        case 44: {
            std::vector<HCListItem> items;
            if (!ParseHCList(v, &items)) return 1002;
            for (const HCListItem& i : items) {
                if (i.first.empty() || i.first.size() > 255 || i.second.size() > 255 || i.third.size() > 2047) continue;
                if (!r->cookies) r->cookies = std::make_unique<std::vector<HTTPClientCookieEntry>>();
                r->cookies->push_back({i.first, i.second, i.hasThird ? i.third : std::string()});
            }
            return 0;
        }
        case 45: TakeText(&r->mimeType, v); return 0;
        case 46:
            if (strcmp(v, "0") == 0) r->depth = kHCDepth0;
            else if (strcmp(v, "1") == 0) r->depth = kHCDepth1;
            else if (strcasecmp(v, "infinity") == 0) r->depth = kHCDepthInfinity;
            return 0;
        case 47: TakeText(&r->destination, v); return 0;
        case 48:
            if (strcasecmp(v, "T") == 0) r->overwrite = 1;
            else if (strcasecmp(v, "F") == 0) r->overwrite = 0;
            return 0;
        case 49:
            r->lockTokenGiven = 1;
            r->lockToken.assign(strcasecmp(v, "None") == 0 ? "" : v);
            return 0;
        case 50: {
            std::vector<HCListItem> items;
            if (!ParseHCList(v, &items)) return 1002;
            for (const HCListItem& i : items) {
                if (i.hasThird || i.first.empty() || i.first.size() > 255 || i.second.size() > 255 || Reserved(i.first))
                    continue;
                // A name or value with a line end or another control byte would split the request.
                bool clean = true;
                for (const std::string* t : {&i.first, &i.second})
                    for (unsigned char c : *t) clean = clean && c >= 0x20 && c != 0x7F && (t != &i.first || c != ':');
                if (!clean) continue;
                if (!r->extraHeaders) r->extraHeaders = std::make_unique<CHTTPHeaderBag>();
                if (!r->extraHeaders->Set(i.first.c_str(), i.second.c_str())) return 1002;
            }
            return 0;
        }
        case 51:
        case 52:
            if (!content || !*content) return 0;
            if (r->content) ZPDisposeHandle(r->content);
            r->content = *content;
            *content = 0;
            return 0;
        case 53: {
            if (r->content) ZPDisposeHandle(r->content);
            ZPHandle taken = 0;
            const ZPErr e = ContentFromURL(s, v, &taken);
            if (e) HTTPLog(2, "SetHTTPClientOpField: content from \"%s\" not taken, reason %d", LogEscapeText(v).c_str(), int(e));
            r->content = taken;
            return e;
        }
        case 54: return strcasecmp(v, "write") == 0 ? 0 : 1017;
        case 55:
            if (strcasecmp(v, "shared") == 0) r->lockScope = 1;
            else if (strcasecmp(v, "exclusive") == 0) r->lockScope = 0;
            else return 1017;
            return 0;
        case 56: {
            if (strcasecmp(v, "Infinite") == 0) {
                r->lockTimeout = 0;
                return 0;
            }
            const char* n = strncasecmp(v, "Second-", 7) == 0 ? v + 7 : v;
            const long long t = strtoll(n, nullptr, 10);
            r->lockTimeout = t < 0 ? 0 : t > INT32_MAX ? INT32_MAX : int32_t(t);
            return 0;
        }
        case 57: TakeText(&r->lockOwner, v); return 0;
        case 58: {
            std::vector<HTTPClientProperty> props;
            if (!PropertyList(v, &props)) return 1002;
            if (props.empty()) r->propFind.reset();
            else r->propFind = std::make_unique<std::vector<HTTPClientProperty>>(std::move(props));
            return 0;
        }
        case 59:
        case 60: {
            std::vector<HTTPClientProperty> props;
            if (!PropertyList(v, &props)) return 1002;
            if (props.empty()) return 0;
            if (!r->propPatch) r->propPatch = std::make_unique<std::vector<std::pair<bool, std::vector<HTTPClientProperty>>>>();
            r->propPatch->push_back({kind == 60, std::move(props)});
            return 0;
        }
        case 61: TakeText(&r->saveURL, v); return 0;
        case 62: TakeText(&r->saveName, v); return 0;
        case 63: {
            uint32_t format = 0;
            if (FormImageFormatOf(v, &format)) r->imageFormat = int32_t(format);
            return 0;
        }
        case 64: TakeText(&r->imageOperations, v); return 0;
        default: return 0;
    }
}

// The rejection of a WebDAV request where the site allows no client WebDAV; null when it runs.
const char* WebDAVRejection(const HTTPClientOpRequest& r) {
    const bool token = r.lockTokenGiven != 0;
    switch (r.method) {
        case kPROPFIND: return "DoHTTPClientOp: Rejected PROPFIND operation (client WebDAV is disabled)";
        case kPUT: return token ? "DoHTTPClientOp: Rejected PUT operation with lock token (client WebDAV is disabled)" : nullptr;
        case kPROPPATCH: return "DoHTTPClientOp: Rejected PROPPATCH operation (client WebDAV is disabled)";
        case kMKCOL: return "DoHTTPClientOp: Rejected MKCOL operation (client WebDAV is disabled)";
        case kDELETE:
            return token ? "DoHTTPClientOp: Rejected DELETE operation with lock token (client WebDAV is disabled)" : nullptr;
        case kMOVE:
            return token || r.overwrite
                       ? "DoHTTPClientOp: Rejected MOVE operation with lock token or overwrite (client WebDAV is disabled)"
                       : nullptr;
        case kCOPY: return "DoHTTPClientOp: Rejected COPY operation (client WebDAV is disabled)";
        case kLOCK: return "DoHTTPClientOp: Rejected LOCK operation (client WebDAV is disabled)";
        case kUNLOCK: return "DoHTTPClientOp: Rejected UNLOCK operation (client WebDAV is disabled)";
        default: return nullptr;
    }
}

const char* TextOrNull(const std::string& t) { return t.empty() ? nullptr : t.c_str(); }

// The request into the client: its id, or -1.
int32_t Queue(CICHTTP& s, CHTTPClient* client, HTTPClientOpRequest& r) {
    HTTPClientQueueSpec q;
    q.method = r.method;
    q.url = r.url.c_str();
    if (r.method == kGET || r.method == kHEAD) {
        q.accept = r.textsGiven & 2 ? TextOrNull(r.accept) : kDefaultAccept;
        q.acceptLanguage = r.textsGiven & 4 ? TextOrNull(r.acceptLanguage) : s.reqHeaders.GetValue("accept-language");
        if (q.acceptLanguage && !*q.acceptLanguage) q.acceptLanguage = nullptr;
        q.acceptCharset = r.textsGiven & 8 ? TextOrNull(r.acceptCharset) : kDefaultAcceptCharset;
    }
    q.contentType = TextOrNull(r.mimeType);
    q.body = &r.content;
    q.lockToken = TextOrNull(r.lockToken);
    q.destination = TextOrNull(r.destination);
    q.depth = r.depth;
    q.overwrite = r.overwrite;
    q.lockScope = r.lockScope;
    q.lockTimeout = r.lockTimeout;
    q.lockOwner = TextOrNull(r.lockOwner);
    q.propFind = r.propFind.get();
    q.propPatch = r.propPatch.get();
    return HTTPClientQueue(client, q);
}

// What follows a queued request: credentials, user agent, cookies, extra headers (0 or 1002).
ZPErr Furnish(CICHTTP& s, CHTTPClient* client, const HTTPClientOpRequest& r) {
    const int32_t auth = s.settings.httpClientAuthentication;
    if ((!r.userID.empty() || !r.password.empty()) && auth != 0 &&
        !HTTPClientSetCredentials(client, r.userID.c_str(), r.password.c_str(), (auth & 1) ? 1 : -1)) {
        HTTPLog(2, "DoHTTPClientOp: out of memory trying to set auth credentials");
        return 1002;
    }
    if ((r.textsGiven & 1) && !HTTPClientSetUserAgent(client, r.ticket, r.userAgent.c_str())) {
        HTTPLog(2, "DoHTTPClientOp: out of memory trying to set user-agent header");
        return 1002;
    }
    if (r.cookies)
        for (const HTTPClientCookieEntry& c : *r.cookies)
            if (!HTTPClientAddCookie(client, c.name.c_str(), c.value.c_str(), c.scope.c_str())) {
                HTTPLog(2, "DoHTTPClientOp: out of memory trying to set cookie (\"%s\"=\"%s\"@\"%s\")",
                        LogEscapeText(c.name).c_str(), LogEscapeText(c.value).c_str(),
                        c.scope.empty() ? "(null)" : LogEscapeText(c.scope).c_str());
                return 1002;
            }
    if (r.extraHeaders && !HTTPClientAddHeaders(client, r.ticket, r.extraHeaders.get())) {
        HTTPLog(2, "DoHTTPClientOp: out of memory trying to set auxilliary headers");
        return 1002;
    }
    return 0;
}

// The site's hosts: the allow list, and the blocked ones.
HTTPClientRunPolicy PolicyOf(const CICHTTP& s) {
    HTTPClientRunPolicy p;
    const bool blockList = s.settings.httpClientListIsWhite != 0;
    p.allowedHosts = blockList ? "" : s.settings.httpClientList;
    p.blockedHosts = blockList ? s.settings.httpClientList : "";
    return p;
}

bool AllowsAny(const char* list) {
    for (const char* p = list; p && *p; p++)
        if (!strchr(",; \t\r\n", *p)) return true;
    return false;
}

// Queues and furnishes every request: 0, or the error (answered here where it is the method's).
ZPErr QueueAll(CICHTTP& s, CHTTPClient* client, HTTPClientOpRequest* requests, int32_t count) {
    for (int32_t i = 0; i < count; i++) {
        HTTPClientOpRequest& r = requests[i];
        if (r.method < 0 || r.method >= kMethodCount) {
            HTTPLog(2, "DoHTTPClientOp: failed due to unknown/unhandled operation %d", int(r.method));
            s.HTTPSendResponse(500, kMsgBadRequestLine, nullptr, 1017, nullptr, true);
            return 1017;
        }
        if (!s.settings.httpClientWebDAV)
            if (const char* rejection = WebDAVRejection(r)) {
                HTTPLog(2, "%s", rejection);
                s.HTTPSendResponse(500, 751802, nullptr, 1114, nullptr, true);
                return 1114;
            }
        const int32_t id = Queue(s, client, r);
        if (id < 0) {
            HTTPLog(2, "DoHTTPClientOp: failed attempting to queue %s request for \"%s\"", HTTPClientMethodName(r.method),
                    LogEscapeText(r.url).c_str());
            return 1002;
        }
        r.ticket = id;
        HTTPLog(7, "DoHTTPClientOp: Queued %s request for \"%s\", ticket=%d", HTTPClientMethodName(r.method),
                LogEscapeText(r.url).c_str(), int(id));
        if (ZPErr f = Furnish(s, client, r)) return f;
    }
    return 0;
}

}  // namespace

bool ParseHCList(const char* value, std::vector<HCListItem>* out) {
    if (!value) return true;
    const char* p = value;
    for (;;) {
        // One item: up to a ';' outside quotes.
        std::string item;
        bool quoted = false, cut = false;
        while (*p && (quoted || *p != ';')) {
            if (*p == '\\' && p[1]) {
                if (item.size() + 2 <= kHCItemMax) item.append(p, 2);
                else cut = true;
                p += 2;
                continue;
            }
            if (*p == '"') quoted = !quoted;
            if (item.size() < kHCItemMax) item += *p;
            else cut = true;
            p++;
        }
        std::string trimmed = item;
        const char* t = trimmed.c_str();
        SkipSpace(t);
        if (!*t) return true;  // an empty item ends the list
        HCListItem parsed;
        if (!cut && ParseItem(item, &parsed)) out->push_back(std::move(parsed));
        if (!*p) return true;
        p++;
    }
}

ZPErr SetHTTPClientOpField(CICHTTP& s, int32_t kind, const char* value, ZPHandle* content,
                           HTTPClientOpRequest* request) {
    if (kind < 36 || kind > 64) return 0;
    if (!request) return 1002;
    if ((kind == 51 || kind == 52) && content && *content) return SetFieldOf(s, kind, "", content, request);
    // Lock type and scope refuse an empty value too.
    if ((!value || !*value) && kind != 54 && kind != 55) return 0;
    try {
        return SetFieldOf(s, kind, value ? value : "", content, request);
    } catch (const std::bad_alloc&) {
        return 1002;
    }
}

ZPErr DoHTTPClientOp(CICHTTP& s, HTTPClientOpRequest* requests, int32_t count) {
    HTTPLog(6, "Processing HTTP ClientOp");
    if (!s.SpendVKey()) {
        HTTPLog(2, "DoHTTPClientOp: Rejected HTTP Client operation due to lack of validation key");
        return 7201;
    }
    if (!requests || count < 1) {
        HTTPLog(2, "DoHTTPClientOp: No operations found");
        return 1081;
    }
    const HTTPClientRunPolicy policy = PolicyOf(s);
    if (!AllowsAny(policy.allowedHosts)) {
        // Outbound requests are the site's to allow, host by host: none are named.
        HTTPLog(2, "DoHTTPClientOp: Rejected HTTP Client operation: the site allows no outbound hosts");
        s.HTTPSendResponse(403, 751801, nullptr, 1030, nullptr, true);
        return 1030;
    }
    if (!GetHTTPClientHooks().newClient) {
        HTTPLog(2, "DoHTTPClientOp: HTTP Client operations are not available");
        s.HTTPSendResponse(500, 751802, nullptr, 1114, nullptr, true);
        return 1114;
    }
    CHTTPClient* client = HTTPClientNew();
    if (!client) {
        HTTPLog(2, "DoHTTPClientOp: Unable to allocate HTTP Client");
        return 1002;
    }
    ZPErr r = QueueAll(s, client, requests, count);
    if (r == 0) {
        HTTPLog(6, "DoHTTPClientOp: Dispatching requests");
        r = HTTPClientRun(client, policy);
        if (r) HTTPLog(2, "DoHTTPClientOp: Operation failed (%d)", int(r));
    }
    if (r == 0) {
        HTTPLog(6, "DoHTTPClientOp: Processing results");
        HTTPClientSaveBack(s, client, requests, count);
    }
    if (r) {
        if (r == kHTTPClientRefused) s.HTTPSendResponse(403, 751801, nullptr, r, nullptr, true);
        else s.HTTPSendResponse(500, 750006, nullptr, r, nullptr, true);
    }
    if (r) {
        HTTPClientDelete(client);
        return r;
    }
    HTTPLog(7, "Storing results");
    const bool inURL = s.pURLParser && s.pURLParser->LoginPath();
    const int32_t ttl = s.settings.httpClientTTL > 0 ? s.settings.httpClientTTL : inURL ? 300 : 5;
    const uint32_t id = HTTPClientRegister(&s, &client, ttl);
    if (id == 0) {
        HTTPLog(2, "DoHTTPClientOp: Out of memory storing results");
        HTTPClientDelete(client);
        s.HTTPSendResponse(500, 750004, nullptr, 1002, nullptr, true);
        return 1002;
    }
    HTTPLog(7, "DoHTTPClientOp: Results stored, ID=%08lX, Timeout=%d seconds", static_cast<unsigned long>(id), int(ttl));
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/__HTTPClient/%08lX", static_cast<unsigned long>(id));
    s.BuildRequestURL();
    s.statusCode = 302;
    s.HTTPSendHeaders(HTTPHead(302));
    s.SndData(nullptr, 0);
    s.curOp = opDone;
    HTTPLog(6, "DoHTTPClientOp: Operation complete");
    return 0;
}

namespace {

// "__HTTPClient": a form posted to the path alone runs its request; a path that names a result
// shows it.
class HTTPClientFormOperation : public HTTPOperation {
  public:
    void FirstStep(CICHTTP& s) override {
        if (!s.HTTPClientPermitted()) {
            if (s.hPostData) ZPDisposeHandle(s.hPostData);
            s.curOp = opDone;
            return;
        }
        const CURLParser* u = s.pURLParser.get();
        const int32_t segments = u ? u->SegmentCount() - (u->LoginPath() ? 1 : 0) : 0;
        if (segments > 1) {
            if (s.hPostData) ZPDisposeHandle(s.hPostData);
            SendHTTPClientResult(s);
            return;
        }
        if (strcasecmp(s.methodName, "POST") != 0) {
            s.HTTPSendResponse(404, kMsgNotFound, nullptr, 1005, nullptr, true);
            s.curOp = opDone;
            return;
        }
        s.Note(s.curOp, s.curStep, "Processing HTTP client op");
        BeginFormRequest(s);
        ReceiveHTTPMailData(s, 0, 0);
        if (s.hPostData) ZPDisposeHandle(s.hPostData);
        s.curOp = opDone;
    }
    void Event(CICHTTP& s, int32_t event, int32_t, MLItem*) override { HTTPAnswerUnservedEvent(s, event); }
};

}  // namespace

void HTTPInstallHTTPClientOperation() {
    static HTTPClientFormOperation operation;
    HTTPRegisterOperation(opHTTPClient, &operation, "forms");
}
