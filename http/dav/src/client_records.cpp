// Property lists, PROPPATCH operation lists, cookies, and the request and response records of
// the outbound HTTP client.
#include "http/dav/client_records.h"

#include <strings.h>

#include <cstring>

#include "zp/zp_string.h"

namespace {

// A heap copy of text (null for null); *ok false when memory ran out.
char* CopyText(const char* text, bool* ok) {
    if (!text) return nullptr;
    char* copy = nullptr;
    if (!ZPSetString(&copy, text)) *ok = false;
    return copy;
}

bool SameText(const char* given, const char* held) {
    if (!given) return held == nullptr;
    return held && std::strcmp(given, held) == 0;
}

void FreeProperty(DAVProperty* p) {
    ZPDisposePtrAndClear(p->name);
    ZPDisposePtrAndClear(p->nameSpace);
    ZPDisposePtrAndClear(p->value);
    ZPDisposePtr(p);
}

// One text field of a cookie: inline up to size - 1 bytes, else a heap copy.
bool SetCookieText(char* inlineText, size_t size, char** heap, const char* text) {
    inlineText[0] = 0;
    ZPDisposePtrAndClear(*heap);
    if (!text) return true;
    size_t n = std::strlen(text);
    if (n < size) {
        std::memcpy(inlineText, text, n + 1);
        return true;
    }
    return ZPSetString(heap, text);
}

}  // namespace

// ---- CDAVPropList ---------------------------------------------------------------------------------

CDAVPropList::~CDAVPropList() {
    for (CListNode* n = GetFirst(); n; n = n->next) {
        FreeProperty(static_cast<DAVProperty*>(n->item));
        n->item = nullptr;
    }
}

bool CDAVPropList::Add(const char* name, const char* nameSpace, const char* value) {
    auto* p = static_cast<DAVProperty*>(ZPNewPtr(sizeof(DAVProperty)));
    if (!p) return false;
    bool ok = true;
    p->name = CopyText(name, &ok);
    p->nameSpace = CopyText(nameSpace, &ok);
    p->value = CopyText(value, &ok);
    if (!ok || !AddItem(p)) {
        FreeProperty(p);
        return false;
    }
    return true;
}

CListNode* CDAVPropList::FindNode(const char* name, const char* nameSpace) const {
    for (CListNode* n = GetFirst(); n; n = n->next) {
        auto* p = static_cast<DAVProperty*>(n->item);
        if (SameText(name, p->name) && SameText(nameSpace, p->nameSpace)) return n;
    }
    return nullptr;
}

DAVProperty* CDAVPropList::Find(const char* name, const char* nameSpace) const {
    CListNode* n = FindNode(name, nameSpace);
    return n ? static_cast<DAVProperty*>(n->item) : nullptr;
}

bool CDAVPropList::Take(const char* name, const char* nameSpace, char** value) {
    if (value) *value = nullptr;
    CListNode* n = FindNode(name, nameSpace);
    if (!n) return false;
    auto* p = static_cast<DAVProperty*>(n->item);
    if (value) {
        *value = p->value;
        p->value = nullptr;
    }
    CListNode* saved = GetCurrent() == n ? nullptr : GetCurrent();
    SetCurrent(n);
    RemoveCurrent();
    SetCurrent(saved);
    FreeProperty(p);
    return true;
}

DAVProperty* CDAVPropList::First() {
    SetCurrent(nullptr);
    return Next();
}

DAVProperty* CDAVPropList::Next() { return static_cast<DAVProperty*>(NextItem()); }

// ---- CDAVPropPatchOpList --------------------------------------------------------------------------

CDAVPropPatchOpList::~CDAVPropPatchOpList() {
    for (CListNode* n = GetFirst(); n; n = n->next) {
        auto* op = static_cast<DAVPropPatchOp*>(n->item);
        delete op->properties;
        ZPDisposePtr(op);
        n->item = nullptr;
    }
}

int32_t CDAVPropPatchOpList::AddOp(int32_t operation, CDAVPropList** list) {
    auto* op = static_cast<DAVPropPatchOp*>(ZPNewPtr(sizeof(DAVPropPatchOp)));
    if (!op) return -1;
    op->operation = operation;
    op->properties = list ? *list : nullptr;
    if (!AddItem(op)) {
        ZPDisposePtr(op);
        return -1;
    }
    if (list) *list = nullptr;
    return Count() - 1;
}

CListNode* CDAVPropPatchOpList::Nth(int32_t n) const {
    if (n < 0 || n >= Count()) return nullptr;
    CListNode* node = GetFirst();
    while (node && n-- > 0) node = node->next;
    return node;
}

CDAVPropList* CDAVPropPatchOpList::GetOp(int32_t n, int32_t* operation) const {
    CListNode* node = Nth(n);
    auto* op = node ? static_cast<DAVPropPatchOp*>(node->item) : nullptr;
    if (operation) *operation = op ? op->operation : -1;
    return op ? op->properties : nullptr;
}

bool CDAVPropPatchOpList::RemoveOp(int32_t n, CDAVPropList** list) {
    if (list) *list = nullptr;
    CListNode* node = Nth(n);
    if (!node) return false;
    auto* op = static_cast<DAVPropPatchOp*>(node->item);
    if (list)
        *list = op->properties;
    else
        delete op->properties;
    CListNode* saved = GetCurrent() == node ? nullptr : GetCurrent();
    SetCurrent(node);
    RemoveCurrent();
    SetCurrent(saved);
    ZPDisposePtr(op);
    return true;
}

// ---- HTTPClientCookie -----------------------------------------------------------------------------

void HTTPClientCookie::Init() {
    name[0] = value[0] = scope[0] = 0;
    longName = longValue = longScope = extra = nullptr;
}

void HTTPClientCookie::Free() {
    ZPDisposePtrAndClear(longName);
    ZPDisposePtrAndClear(longValue);
    ZPDisposePtrAndClear(longScope);
    ZPDisposePtrAndClear(extra);
}

bool HTTPClientCookie::SetName(const char* text) { return SetCookieText(name, sizeof name, &longName, text); }
bool HTTPClientCookie::SetValue(const char* text) { return SetCookieText(value, sizeof value, &longValue, text); }
bool HTTPClientCookie::SetScope(const char* text) { return SetCookieText(scope, sizeof scope, &longScope, text); }
bool HTTPClientCookie::SetExtra(const char* text) { return ZPSetString(&extra, text && *text ? text : nullptr); }

bool HTTPClientCookie::AppliesTo(const char* url) const {
    const char* s = GetScope();
    if (!*s) return true;
    return url && strncasecmp(url, s, std::strlen(s)) == 0;
}

// ---- HTTPClientResponse ---------------------------------------------------------------------------

HTTPClientResponse::HTTPClientResponse()
    : status(0), body(0), bodyCallback(nullptr), userData(nullptr), previous(nullptr), method(-1), url(nullptr) {
    version[0] = 0;
}

HTTPClientResponse::~HTTPClientResponse() { Reset(); }

void HTTPClientResponse::Reset() {
    // The chain is freed one record at a time, so that a long history does not recurse deeply.
    while (HTTPClientResponse* p = previous) {
        previous = p->previous;
        p->previous = nullptr;
        delete p;
    }
    ClearAnswer();
    status = -1;
    method = -1;
    ZPDisposePtrAndClear(url);
}

void HTTPClientResponse::ClearAnswer() {
    version[0] = 0;
    status = 0;
    headers.Clear();
    trailers.Clear();
    if (body) ZPDisposeHandle(body);
}

bool HTTPClientResponse::PushHistory() {
    auto* h = new (std::nothrow) HTTPClientResponse;
    if (!h) return false;
    std::memcpy(h->version, version, sizeof version);
    h->status = status;
    h->headers.TakeOver(&headers);
    h->trailers.TakeOver(&trailers);
    h->body = body;
    h->method = method;
    h->url = url;
    h->previous = previous;
    version[0] = 0;
    status = 0;
    body = 0;
    method = -1;
    url = nullptr;
    previous = h;
    return true;
}

HTTPHeaderPair* HTTPClientResponse::FindHeader(const char* name) const {
    HTTPHeaderPair* p = headers.Find(name);
    return p ? p : trailers.Find(name);
}

int32_t HTTPClientResponse::HistoryCount() const {
    int32_t n = 0;
    for (const HTTPClientResponse* p = previous; p; p = p->previous) n++;
    return n;
}

// ---- HTTPClientRequest ----------------------------------------------------------------------------

HTTPClientRequest::HTTPClientRequest()
    : method(-1),
      id(-1),
      result(-1),
      stopOnError(false),
      lockToken(nullptr),
      secure(false),
      saveResult(0),
      saveURL(nullptr),
      saveURLFree(nullptr),
      longURL(nullptr) {
    std::memset(url, 0, sizeof url);
}

HTTPClientRequest::~HTTPClientRequest() {
    ZPDisposePtrAndClear(lockToken);
    ZPDisposePtrAndClear(data.contentType);
    if (data.body) ZPDisposeHandle(data.body);
    delete data.propList;
    delete data.opList;
    ZPDisposePtrAndClear(data.destination);
    ZPDisposePtrAndClear(data.owner);
    SetSaveURL(nullptr, nullptr);
    ZPDisposePtrAndClear(longURL);
}

bool HTTPClientRequest::SetURLN(const char* text, size_t length) {
    ZPDisposePtrAndClear(longURL);
    url[0] = 0;
    if (!text) length = 0;
    if (length <= sizeof url - 2) {
        std::memcpy(url, text, length);
        url[length] = 0;
        return true;
    }
    longURL = static_cast<char*>(ZPNewPtr(length + 1));
    if (!longURL) return false;
    std::memcpy(longURL, text, length);
    longURL[length] = 0;
    return true;
}

bool HTTPClientRequest::SetURL(const char* text) { return SetURLN(text, text ? std::strlen(text) : 0); }

char* HTTPClientRequest::TakeURL() {
    char* taken = longURL;
    if (!taken && !ZPSetString(&taken, url)) return nullptr;
    longURL = nullptr;
    url[0] = 0;
    return taken;
}

void HTTPClientRequest::SetSaveURL(char* text, HTTPSaveURLFree release) {
    if (saveURL) {
        if (saveURLFree)
            saveURLFree(saveURL);
        else
            ZPDisposePtr(saveURL);
    }
    saveURL = text;
    saveURLFree = release;
}
