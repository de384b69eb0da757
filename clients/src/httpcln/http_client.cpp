// The outbound HTTP client: its method table, construction and settings, the queuing of requests
// and their per-request settings, and the cookie list.
#include "clients/http_client.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <cstring>

#include "tcpconn/cmd_strm.h"
#include "tcpconn/tcp_conn.h"
#include "zp/zp_string.h"

namespace {

// Keeps the client's request queue, its settings and credentials, and its cookies, ready for the
// code that runs the requests. The Add methods build a request through NewRequest, fill it and
// pass it to Queue, which owns it from then on and gives back an id, or -1 on failure. Callers use
// that id to set headers and callbacks before the run and to find the result after it. Handles and
// lists passed by address change owner only when queuing succeeds.
struct MethodRow {
    const char* name;
    bool body;
};

// By method number.
constexpr MethodRow kMethods[] = {
    {"OPTIONS", false}, {"TRACE", false},  {"GET", false},   {"HEAD", false},     {"PROPFIND", true},
    {"POST", true},     {"PUT", true},     {"PROPPATCH", true}, {"MKCOL", false}, {"DELETE", false},
    {"MOVE", false},    {"COPY", false},   {"LOCK", true},   {"UNLOCK", false},   {"REPORT", true},
};
// Follows the table, so a new row widens the range checks below by itself. With the 15 rows here,
// numbers 0 to 14 are valid and 15 gives no name.
constexpr int32_t kMethodCount = int32_t(sizeof kMethods / sizeof kMethods[0]);

// Sent with a HEAD request when the caller names no accept types; other methods then send no
// accept header.
constexpr const char* kHeadAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/png,image/jpeg;q=0.8,*/*;q=0.7";

bool Empty(const char* text) { return !text || !*text; }

// Cookies come from ZPNewPtr and Init, not from new, so they are released by Free and
// ZPDisposePtr. Using delete on one would mismatch the allocator.
void DeleteCookie(void* item) {
    auto* c = static_cast<HTTPClientCookie*>(item);
    c->Free();
    ZPDisposePtr(c);
}

}  // namespace

// Gives null for a number outside the table, so callers must test it before using it as text.
const char* HTTPMethodName(int32_t method) {
    return method >= 0 && method < kMethodCount ? kMethods[method].name : nullptr;
}

bool HTTPMethodHasBody(int32_t method) { return method >= 0 && method < kMethodCount && kMethods[method].body; }

// Producers count only for POST and PUT; one set on a request of another method is not reported
// here.
bool HTTPRequestHasBodyProducer(const HTTPClientRequest* r) {
    return r && (r->method == kHTTPPost || r->method == kHTTPPut) && r->data.producer;
}

HTTPClientRequest* GetHTTPClientRequest(const CHTTPClient* client, int32_t id) {
    return client ? client->FindRequest(id) : nullptr;
}

// ---- life and settings ----------------------------------------------------------------------------

CHTTPClient::CHTTPClient() { fLine[0] = 0; }

CHTTPClient::~CHTTPClient() {
    // No orderly close: the connection goes at once, then the stream finds it gone.
    if (fConn) fConn->Close(true, 0);
    delete fStrm;
    delete fStrmLater;
    delete fConn;
    // Only the items are freed in these loops, not the list nodes, so reading n->next afterwards
    // is sound.
    for (CListNode* n = fRequests.GetFirst(); n; n = n->next) delete static_cast<HTTPClientRequest*>(n->item);
    for (CListNode* n = fCookies.GetFirst(); n; n = n->next) DeleteCookie(n->item);
    ZPDisposePtrAndClear(fHost);
    ZPDisposePtrAndClear(fCertName);
    // Called for its clean-up: it overwrites the stored password before freeing it.
    SetCredentials(nullptr, nullptr, -1);
    ClearAuthState();
    if (fHeaderBlock) {
        // It held the last request's credentials.
        if (void* p = ZPLockHandle(fHeaderBlock)) OPENSSL_cleanse(p, ZPGetHandleSize64(fHeaderBlock));
        ZPUnlockHandle(fHeaderBlock);
        ZPDisposeHandle(fHeaderBlock);
    }
}

// The old credentials are gone before the new ones are looked at, so a failed call leaves none,
// though the new basicPolicy stays. The arguments must not point into the stored texts, which are
// freed first. Empty text is stored as null.
bool CHTTPClient::SetCredentials(const char* userName, const char* password, int32_t basicPolicy) {
    if (fPassword) OPENSSL_cleanse(fPassword, std::strlen(fPassword));
    ZPDisposePtrAndClear(fUserName);
    ZPDisposePtrAndClear(fPassword);
    fBasicPolicy = basicPolicy;
    // A line end would end the Authorization line early.
    auto oneLine = [](const char* t) { return !t || !std::strpbrk(t, "\r\n"); };
    if (oneLine(userName) && oneLine(password) && ZPSetString(&fUserName, Empty(userName) ? nullptr : userName) &&
        ZPSetString(&fPassword, Empty(password) ? nullptr : password))
        return true;
    // The name may have been stored before the password failed, so both are cleared and no half
    // pair remains.
    ZPDisposePtrAndClear(fUserName);
    ZPDisposePtrAndClear(fPassword);
    return false;
}

void CHTTPClient::SetTimeout(uint32_t seconds) {
    fTimeout = seconds;
    // A stream already open gets the new value at once; otherwise it just waits in fTimeout.
    if (fStrm && fStrm->Initialised()) fStrm->SetTimeout(seconds);
}

bool CHTTPClient::SetCertName(const char* name) { return ZPSetString(&fCertName, Empty(name) ? nullptr : name); }

// Forgets where the client was pointed. An open connection and the queued requests are not
// touched.
void CHTTPClient::ResetTarget() {
    ZPDisposePtrAndClear(fHost);
    fPort = 0;
    fSecureType = -1;
    fHome = Origin();
    fHomeSet = false;
}

// Null and empty text both clear the field, so optional arguments such as a lock token can be
// passed straight through.
bool CHTTPClient::StoreText(char** field, const char* text) { return ZPSetString(field, Empty(text) ? nullptr : text); }

// ---- queuing --------------------------------------------------------------------------------------

HTTPClientRequest* CHTTPClient::NewRequest(int32_t method, const char* url) {
    auto* r = new (std::nothrow) HTTPClientRequest;
    if (!r) return nullptr;
    r->method = method;
    // The id is used up even if the URL is then rejected, so ids can have gaps and should not be
    // taken for list positions.
    r->id = fNextID++;
    // A null or empty URL means the root path.
    if (!SetRequestURL(r, Empty(url) ? "/" : url)) {
        delete r;
        return nullptr;
    }
    return r;
}

// Takes ownership in both cases: on -1 the request is already deleted, so callers must not touch r
// unless the id is 0 or more.
int32_t CHTTPClient::Queue(HTTPClientRequest* r) {
    if (!fRequests.AddItem(r)) {
        delete r;
        return -1;
    }
    return r->id;
}

int32_t CHTTPClient::AddOptionsRequest(const char* url) {
    HTTPClientRequest* r = NewRequest(kHTTPOptions, url);
    return r ? Queue(r) : -1;
}

int32_t CHTTPClient::AddTraceRequest(const char* url) {
    HTTPClientRequest* r = NewRequest(kHTTPTrace, url);
    return r ? Queue(r) : -1;
}

int32_t CHTTPClient::AddAcceptRequest(int32_t method, const char* url, const char* accept, const char* language,
                                      const char* charset) {
    HTTPClientRequest* r = NewRequest(method, url);
    if (!r) return -1;
    if (method == kHTTPHead && Empty(accept)) accept = kHeadAccept;
    const HTTPClientHeader headers[] = {{"accept", accept}, {"accept-language", language}, {"accept-charset", charset}};
    // Header values that are null or empty are skipped. If one can't be stored, the whole request
    // is dropped instead of being queued without it.
    for (const HTTPClientHeader& h : headers)
        if (!Empty(h.value) && !r->headers.Set(h.name, h.value)) {
            delete r;
            return -1;
        }
    return Queue(r);
}

int32_t CHTTPClient::AddGetRequest(const char* url, const char* accept, const char* acceptLanguage,
                                   const char* acceptCharset) {
    return AddAcceptRequest(kHTTPGet, url, accept, acceptLanguage, acceptCharset);
}

int32_t CHTTPClient::AddHeadRequest(const char* url, const char* accept, const char* acceptLanguage,
                                    const char* acceptCharset) {
    return AddAcceptRequest(kHTTPHead, url, accept, acceptLanguage, acceptCharset);
}

int32_t CHTTPClient::AddPropfindRequest(const char* url, uint8_t depth, CDAVPropList** properties) {
    HTTPClientRequest* r = NewRequest(kHTTPPropfind, url);
    if (!r) return -1;
    r->data.depth = depth;
    int32_t id = Queue(r);
    // The list is moved after queuing and the caller's pointer cleared. On failure the caller
    // still owns it.
    if (id >= 0 && properties) {
        r->data.propList = *properties;
        *properties = nullptr;
    }
    return id;
}

// Shared by POST and PUT, and by MKCOL, DELETE and UNLOCK, which pass no body and just need the
// lock token handling. The producer's context is kept as a plain pointer, so it must stay valid
// until the request has run.
int32_t CHTTPClient::AddBodyRequest(int32_t method, const char* url, const char* contentType, ZPHandle* body,
                                    HTTPBodyProducer producer, void* context, const char* lockToken) {
    HTTPClientRequest* r = NewRequest(method, url);
    if (!r) return -1;
    if (!StoreText(&r->data.contentType, contentType) || !StoreText(&r->lockToken, lockToken)) {
        delete r;
        return -1;
    }
    r->data.producer = producer;
    r->data.producerContext = context;
    int32_t id = Queue(r);
    // The body follows the same rule: the caller's handle is set to 0 only once the request is
    // queued, so a failed call leaves it for the caller to free.
    if (id >= 0 && body && *body) {
        r->data.body = *body;
        *body = 0;
    }
    return id;
}

int32_t CHTTPClient::AddPostRequest(const char* url, const char* contentType, ZPHandle* body) {
    return AddBodyRequest(kHTTPPost, url, contentType, body, nullptr, nullptr, nullptr);
}

int32_t CHTTPClient::AddPostStreamRequest(const char* url, const char* contentType, HTTPBodyProducer producer,
                                          void* context) {
    // Refused here, since without a producer the request would be queued with no body at all.
    if (!producer) return -1;
    return AddBodyRequest(kHTTPPost, url, contentType, nullptr, producer, context, nullptr);
}

int32_t CHTTPClient::AddPutRequest(const char* url, const char* contentType, ZPHandle* body, const char* lockToken) {
    return AddBodyRequest(kHTTPPut, url, contentType, body, nullptr, nullptr, lockToken);
}

int32_t CHTTPClient::AddPutStreamRequest(const char* url, const char* contentType, HTTPBodyProducer producer,
                                         void* context, const char* lockToken) {
    if (!producer) return -1;
    return AddBodyRequest(kHTTPPut, url, contentType, nullptr, producer, context, lockToken);
}

int32_t CHTTPClient::AddProppatchRequest(const char* url, CDAVPropPatchOpList** operations, const char* lockToken) {
    // The operations are required, unlike the optional property list of a PROPFIND. Checking first
    // avoids building a request that has nothing to change.
    if (!operations || !*operations) return -1;
    HTTPClientRequest* r = NewRequest(kHTTPProppatch, url);
    if (!r) return -1;
    if (!StoreText(&r->lockToken, lockToken)) {
        delete r;
        return -1;
    }
    int32_t id = Queue(r);
    if (id >= 0) {
        r->data.opList = *operations;
        *operations = nullptr;
    }
    return id;
}

int32_t CHTTPClient::AddMkcolRequest(const char* url, const char* lockToken) {
    return AddBodyRequest(kHTTPMkcol, url, nullptr, nullptr, nullptr, nullptr, lockToken);
}

int32_t CHTTPClient::AddDeleteRequest(const char* url, const char* lockToken) {
    return AddBodyRequest(kHTTPDelete, url, nullptr, nullptr, nullptr, nullptr, lockToken);
}

int32_t CHTTPClient::AddUnlockRequest(const char* url, const char* lockToken) {
    return AddBodyRequest(kHTTPUnlock, url, nullptr, nullptr, nullptr, nullptr, lockToken);
}

// MOVE and COPY differ in the method and the depth, which AddMoveRequest fixes at 0. A missing
// destination is refused before anything is allocated.
int32_t CHTTPClient::AddDestinationRequest(int32_t method, const char* url, const char* destination, uint8_t depth,
                                           int32_t overwrite, const char* lockToken) {
    if (Empty(destination)) return -1;
    HTTPClientRequest* r = NewRequest(method, url);
    if (!r) return -1;
    if (!StoreText(&r->data.destination, destination) || !StoreText(&r->lockToken, lockToken)) {
        delete r;
        return -1;
    }
    r->data.depth = depth;
    r->data.overwrite = overwrite;
    return Queue(r);
}

int32_t CHTTPClient::AddMoveRequest(const char* url, const char* destination, int32_t overwrite,
                                    const char* lockToken) {
    return AddDestinationRequest(kHTTPMove, url, destination, 0, overwrite, lockToken);
}

int32_t CHTTPClient::AddCopyRequest(const char* url, const char* destination, uint8_t depth, int32_t overwrite,
                                    const char* lockToken) {
    return AddDestinationRequest(kHTTPCopy, url, destination, depth, overwrite, lockToken);
}

int32_t CHTTPClient::AddLockRequest(const char* url, int32_t lockScope, uint8_t depth, int32_t lockTimeout,
                                    const char* owner, const char* lockToken) {
    HTTPClientRequest* r = NewRequest(kHTTPLock, url);
    if (!r) return -1;
    // The texts are stored first because they alone can fail; the plain numbers are filled in once
    // the request is sure to be kept.
    if (!StoreText(&r->data.owner, owner) || !StoreText(&r->lockToken, lockToken)) {
        delete r;
        return -1;
    }
    r->data.lockScope = lockScope;
    r->data.depth = depth;
    r->data.lockTimeout = lockTimeout;
    return Queue(r);
}

int32_t CHTTPClient::AddReportRequest(const char* url, uint8_t depth, ZPHandle* body) {
    HTTPClientRequest* r = NewRequest(kHTTPReport, url);
    if (!r) return -1;
    r->data.depth = depth;
    int32_t id = Queue(r);
    if (id >= 0 && body && *body) {
        r->data.body = *body;
        *body = 0;
    }
    return id;
}

// ---- per request ----------------------------------------------------------------------------------

bool CHTTPClient::SetRequestUserAgent(int32_t id, const char* text) {
    HTTPClientRequest* r = FindRequest(id);
    if (!r) return false;
    // Removed first, so passing null means no User-Agent header and counts as success.
    r->headers.Remove("User-Agent");
    return !text || r->headers.Set("User-Agent", text) != nullptr;
}

// Entries without a name are skipped. When one can't be stored the call stops there, and the
// headers set before it remain on the request.
bool CHTTPClient::AddRequestHeaders(int32_t id, const HTTPClientHeader* headers, size_t count) {
    HTTPClientRequest* r = FindRequest(id);
    if (!r) return false;
    for (size_t i = 0; i < count; i++)
        if (!Empty(headers[i].name) && !r->headers.Set(headers[i].name, headers[i].value)) return false;
    return true;
}

bool CHTTPClient::SetRequestStopOnError(int32_t id, bool on) {
    HTTPClientRequest* r = FindRequest(id);
    if (!r) return false;
    r->stopOnError = on;
    return true;
}

// Both pointers are kept as given. The object behind userData has to live as long as the callback
// can be called, as the stack object in FetchClipping does during its inline run.
bool CHTTPClient::SetResponseBodyCallback(int32_t id, HTTPClientBodyProc callback, void* userData) {
    HTTPClientRequest* r = FindRequest(id);
    if (!r) return false;
    r->response.bodyCallback = callback;
    r->response.userData = userData;
    return true;
}

// ---- the request list -----------------------------------------------------------------------------

int32_t CHTTPClient::GetRequestID(int32_t index) const {
    if (index < 0) return -1;
    for (CListNode* n = fRequests.GetFirst(); n; n = n->next)
        if (index-- == 0) return static_cast<HTTPClientRequest*>(n->item)->id;
    return -1;
}

// The pointer belongs to the client and is good until the request is removed or the client is
// destroyed.
HTTPClientRequest* CHTTPClient::FindRequest(int32_t id) const {
    for (CListNode* n = fRequests.GetFirst(); n; n = n->next)
        if (static_cast<HTTPClientRequest*>(n->item)->id == id) return static_cast<HTTPClientRequest*>(n->item);
    return nullptr;
}

bool CHTTPClient::RemoveRequest(int32_t id) {
    for (CListNode* n = fRequests.GetFirst(); n; n = n->next) {
        auto* r = static_cast<HTTPClientRequest*>(n->item);
        if (r->id != id) continue;
        // Cleared so the client does not go on using a request that is about to be deleted.
        if (r == fCurrent) fCurrent = nullptr;
        // The list removes whatever its cursor is on, so the cursor is lent to this node and put
        // back afterwards. If it already stood on this node it becomes null, as the node will be
        // gone.
        CListNode* cursor = fRequests.GetCurrent() == n ? nullptr : fRequests.GetCurrent();
        fRequests.SetCurrent(n);
        fRequests.RemoveCurrent();
        fRequests.SetCurrent(cursor);
        delete r;
        return true;
    }
    return false;
}

int32_t CHTTPClient::PrepareRequests(void*, void*) { return 0; }

// ---- cookies --------------------------------------------------------------------------------------

bool CHTTPClient::AddCookie(const char* name, const char* value, const char* path, const char* extra) {
    // A cookie must have a name; value and path may be missing. The list is not searched first, so
    // adding the same name twice keeps both cookies.
    if (Empty(name)) return false;
    auto* c = static_cast<HTTPClientCookie*>(ZPNewPtr(sizeof(HTTPClientCookie)));
    if (!c) return false;
    c->Init();
    if (!c->SetName(name) || !c->SetValue(Empty(value) ? nullptr : value) || !c->SetScope(Empty(path) ? nullptr : path) ||
        !c->SetExtra(extra) || !fCookies.AddItem(c)) {
        // Init has already run, so a cookie that is only partly filled can be released in the
        // usual way.
        DeleteCookie(c);
        return false;
    }
    return true;
}

// A null url counts the whole list, else the cookies that apply to it. GetCookie filters the same
// way, so its valid indexes run from 0 to this count less one.
int32_t CHTTPClient::CountCookies(const char* url) const {
    int32_t n = 0;
    for (CListNode* c = fCookies.GetFirst(); c; c = c->next)
        if (!url || static_cast<HTTPClientCookie*>(c->item)->AppliesTo(url)) n++;
    return n;
}

HTTPClientCookie* CHTTPClient::GetCookie(int32_t index, const char* url) const {
    if (index < 0) return nullptr;
    for (CListNode* c = fCookies.GetFirst(); c; c = c->next) {
        auto* k = static_cast<HTTPClientCookie*>(c->item);
        // Skipped cookies do not use up the index. If the first of three does not apply, index 0
        // with that url gives the second.
        if (url && !k->AppliesTo(url)) continue;
        if (index-- == 0) return k;
    }
    return nullptr;
}

namespace {
// Names are compared with case, and a null name matches nothing. The scope must be a leading part
// of the path: "/news" matches "/news/today". A null path accepts any scope.
bool CookieMatches(const HTTPClientCookie* k, const char* name, const char* path) {
    if (!name || std::strcmp(k->GetName(), name) != 0) return false;
    const char* scope = k->GetScope();
    return !path || strncmp(path, scope, std::strlen(scope)) == 0;
}
}  // namespace

// Gives the first match in list order, not the one with the longest scope.
HTTPClientCookie* CHTTPClient::FindCookie(const char* name, const char* path) const {
    for (CListNode* c = fCookies.GetFirst(); c; c = c->next)
        if (CookieMatches(static_cast<HTTPClientCookie*>(c->item), name, path))
            return static_cast<HTTPClientCookie*>(c->item);
    return nullptr;
}

const char* CHTTPClient::GetCookieValue(const char* name, const char* path) const {
    HTTPClientCookie* k = FindCookie(name, path);
    return k ? k->GetValue() : "";
}

// The index counts the whole list, so a position obtained from GetCookie with a url can name a
// different cookie here.
bool CHTTPClient::RemoveCookie(int32_t index) {
    if (index < 0) return false;
    for (CListNode* c = fCookies.GetFirst(); c; c = c->next) {
        if (index-- != 0) continue;
        DeleteCookie(c->item);
        fCookies.SetCurrent(c);
        fCookies.RemoveCurrent();
        return true;
    }
    return false;
}

bool CHTTPClient::RemoveCookiesNamed(const char* name, const char* path) {
    bool removed = false;
    for (CListNode* c = fCookies.GetFirst(); c;) {
        // Taken before the node can be removed, since c->next can't be read after RemoveCurrent.
        CListNode* next = c->next;
        if (CookieMatches(static_cast<HTTPClientCookie*>(c->item), name, path)) {
            DeleteCookie(c->item);
            fCookies.SetCurrent(c);
            fCookies.RemoveCurrent();
            removed = true;
        }
        c = next;
    }
    return removed;
}

// Gives empty text rather than null when there is no connection or no address. The text is not a
// copy, so keep one if it must outlast the connection.
const char* CHTTPClient::GetPeerIPText() const {
    const char* ip = fConn ? fConn->GetPeerIPText() : nullptr;
    return ip ? ip : "";
}
