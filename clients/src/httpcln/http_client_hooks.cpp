// What the web server reaches of the outbound HTTP client: the registry of the session's finished
// clients (record 711 of its pooled connection), and what it reads of a client: its requests by id
// and their responses, the last one first and then the answers before it.
#include "clients/http_client_hooks.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "clients/http_client.h"
#include "clients/http_client_registry.h"
#include "http/dav/client_records.h"
#include "http/header_bag.h"

namespace {

int32_t RequestCount(const CHTTPClient* client) { return client->GetRequestCount(); }

int32_t RequestID(const CHTTPClient* client, int32_t index) { return client->GetRequestID(index); }

// Fills the view and returns false for an unknown id, with the view untouched. The headers pointer
// leads into the request itself, so the view must not outlive the client.
bool ReadRequest(const CHTTPClient* client, int32_t id, HTTPClientRequestView* out) {
    const HTTPClientRequest* r = client->FindRequest(id);
    if (!r) return false;
    out->id = r->id;
    out->method = r->method;
    out->result = r->result;
    out->secure = r->secure;
    out->url = r->GetURL();
    out->headers = &r->headers;
    // The last response plus those before it; ReadResponse takes n from 0 to one less than this.
    out->responseCount = 1 + r->response.HistoryCount();
    out->saveResult = r->saveResult;
    out->saveURL = r->saveURL;
    return true;
}

// n counts back from the newest: after one answered 401, 0 is the final response and 1 the 401.
// Past the oldest the walk ends on null and the result is false. The pointers handed out belong to
// the response.
bool ReadResponse(const CHTTPClient* client, int32_t id, int32_t n, HTTPClientResponseView* out) {
    const HTTPClientRequest* r = client->FindRequest(id);
    if (!r || n < 0) return false;
    const HTTPClientResponse* p = &r->response;
    while (p && n-- > 0) p = p->previous;
    if (!p) return false;
    out->status = p->status;
    out->headers = &p->headers;
    out->trailers = &p->trailers;
    out->body = p->body;
    return true;
}

void DeleteClient(CHTTPClient* client) { delete client; }

// A session without a registry is an ordinary case: this gives null for it, Release false and
// RemainingSeconds 0.
CHTTPClient* Lock(CInetClient* session, uint32_t id) {
    HTTPClientRegistry* r = SessionHTTPClientRegistry(session, false);
    return r ? r->Lock(id) : nullptr;
}

bool Release(CInetClient* session, CHTTPClient** client, bool restartTTL) {
    HTTPClientRegistry* r = SessionHTTPClientRegistry(session, false);
    return r && r->Release(*client, restartTTL);
}

uint32_t RemainingSeconds(CInetClient* session, uint32_t id) {
    HTTPClientRegistry* r = SessionHTTPClientRegistry(session, false);
    return r ? r->GetRemainingSeconds(id) : 0;
}

// The one call here that passes true for the registry. 0 is the answer when there is none, so
// callers must not take it for an id.
uint32_t Register(CInetClient* session, CHTTPClient** client, int32_t ttlSeconds) {
    HTTPClientRegistry* r = SessionHTTPClientRegistry(session, true);
    return r ? r->Register(*client, ttlSeconds) : 0;
}

// Null when memory runs out, since nothrow is used; callers must test it.
CHTTPClient* NewClient() { return new (std::nothrow) CHTTPClient; }

// A list of the properties, null when it has none or memory runs out (*failed then).
CDAVPropList* PropList(const std::vector<HTTPClientProperty>& items, bool* failed) {
    // Null without *failed means no properties. The flag is only ever raised here, so the caller
    // must set it to false beforehand.
    if (items.empty()) return nullptr;
    auto* list = new (std::nothrow) CDAVPropList;
    if (!list) {
        *failed = true;
        return nullptr;
    }
    for (const HTTPClientProperty& p : items)
        if (!list->Add(p.name.c_str(), p.nameSpace.c_str(), p.value.c_str())) {
            // A list that could not be completed is dropped whole, so a request does not go out
            // with part of its properties.
            delete list;
            *failed = true;
            return nullptr;
        }
    return list;
}

// Turns a method number and its spec into the matching Add call and returns that call's request
// id, or -1 when the spec cannot be used, memory runs out or the number is unknown.
int32_t Queue(CHTTPClient* c, const HTTPClientQueueSpec& q) {
    const char* url = q.url && *q.url ? q.url : "/";
    const uint8_t depth = uint8_t(q.depth);
    ZPHandle none = 0;
    // Without a body the calls get the address of a zero handle, so the pointer they receive is
    // not null.
    ZPHandle* body = q.body ? q.body : &none;
    switch (q.method) {
        case 0: return c->AddOptionsRequest(url);
        case 1: return c->AddTraceRequest(url);
        case 2: return c->AddGetRequest(url, q.accept, q.acceptLanguage, q.acceptCharset);
        case 3: return c->AddHeadRequest(url, q.accept, q.acceptLanguage, q.acceptCharset);
        case 4: {
            bool failed = false;
            CDAVPropList* props = q.propFind ? PropList(*q.propFind, &failed) : nullptr;
            if (failed) return -1;
            // The address of the pointer is passed: if the call keeps the list and sets the
            // pointer to null, the delete below does nothing, otherwise it frees the list.
            int32_t id = c->AddPropfindRequest(url, depth, &props);
            delete props;
            return id;
        }
        case 5: return c->AddPostRequest(url, q.contentType, body);
        case 6: return c->AddPutRequest(url, q.contentType, body, q.lockToken);
        case 7: {
            if (!q.propPatch || q.propPatch->empty()) return -1;
            auto* ops = new (std::nothrow) CDAVPropPatchOpList;
            if (!ops) return -1;
            for (const auto& op : *q.propPatch) {
                bool failed = false;
                CDAVPropList* list = PropList(op.second, &failed);
                // An entry without properties gives a null list and no failure, and is skipped. On
                // an error both the current list and the operations gathered so far are freed.
                if (failed || (list && ops->AddOp(op.first ? 1 : 0, &list) < 0)) {
                    delete list;
                    delete ops;
                    return -1;
                }
            }
            int32_t id = c->AddProppatchRequest(url, &ops, q.lockToken);
            delete ops;
            return id;
        }
        case 8: return c->AddMkcolRequest(url, q.lockToken);
        case 9: return c->AddDeleteRequest(url, q.lockToken);
        case 10: return c->AddMoveRequest(url, q.destination, q.overwrite, q.lockToken);
        case 11: return c->AddCopyRequest(url, q.destination, depth, q.overwrite, q.lockToken);
        case 12: return c->AddLockRequest(url, q.lockScope, depth, q.lockTimeout, q.lockOwner, q.lockToken);
        case 13: return c->AddUnlockRequest(url, q.lockToken);
        default: return -1;
    }
}

bool SetUserAgent(CHTTPClient* c, int32_t id, const char* text) { return c->SetRequestUserAgent(id, text ? text : ""); }

bool AddHeaders(CHTTPClient* c, int32_t id, const CHTTPHeaderBag* bag) {
    // The id is checked before the bag, so an unknown request gives false even when there is
    // nothing to add.
    if (!c->FindRequest(id)) return false;
    if (!bag || bag->Count() == 0) return true;
    std::vector<HTTPClientHeader> headers;
    for (size_t i = 0; i < bag->Count(); i++)
        if (const HTTPHeaderPair* p = bag->Nth(i)) headers.push_back({p->GetName(), p->GetValue()});
    return c->AddRequestHeaders(id, headers.data(), headers.size());
}

bool SetCredentials(CHTTPClient* c, const char* user, const char* password, int32_t policy) {
    return c->SetCredentials(user ? user : "", password ? password : "", policy);
}

bool AddCookie(CHTTPClient* c, const char* name, const char* value, const char* scope) {
    // An empty scope is passed on as null, so both ways of leaving it out mean the same.
    return c->AddCookie(name, value, scope && *scope ? scope : nullptr);
}

// One name of a host list against the host: "example.com" that host, ".example.com" and
// "*.example.com" the hosts below it.
bool NameCovers(const std::string& item, const char* host) {
    std::string name = item;
    // Only the star goes: "*.example.com" becomes ".example.com" and both spellings share the rule
    // below. A bare "*" is no wildcard and is compared as a name.
    if (name.rfind("*.", 0) == 0) name.erase(0, 1);
    if (!name.empty() && name.back() == '.') name.pop_back();
    // "." and "*." are empty by now and cover no host.
    if (name.empty()) return false;
    if (name[0] != '.') return strcasecmp(name.c_str(), host) == 0;
    const size_t h = strlen(host);
    // The host must be longer than the suffix: a.example.com (13) ends in .example.com (12) and is
    // covered, example.com (11) is not. The leading dot keeps out badexample.com.
    return h > name.size() && strcasecmp(host + h - name.size(), name.c_str()) == 0;
}

// Whether an item of the list names the host; *inside (when given) set when the item that names
// it is marked "+": that host may be reached on an address of this machine or an inner network.
bool ListNames(const char* list, const char* host, bool* inside = nullptr) {
    // A null list names nothing: as the allowed list it admits no host, as the blocked list it
    // stops none.
    if (!list || !host || !*host) return false;
    std::string item;
    for (const char* p = list;; p++) {
        const char c = *p;
        // The terminating zero counts as a separator, so the last item is tested before the
        // function returns.
        if (c == 0 || c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            const bool plus = !item.empty() && item[0] == '+';
            if (plus) item.erase(0, 1);
            if (!item.empty() && NameCovers(item, host)) {
                // Written only on a match, and the first matching item decides: in "example.com
                // +example.com" the plus has no effect.
                if (inside) *inside = plus;
                return true;
            }
            item.clear();
            if (c == 0) return false;
        } else {
            item += c;
        }
    }
}

// Lives on the stack of Run and carries the verdict on a host name over to the addresses tested
// after it.
struct RunCheck {
    const HTTPClientRunPolicy* policy;
    bool inside = false;  // the host of the connection being opened is named with "+"
};

// Has two uses: with a host it judges the name, with a null host the address. The name must come
// first, because its "+" decides whether an inner address may follow.
bool CheckPeer(void* context, const char* host, const struct sockaddr* address) {
    RunCheck& check = *static_cast<RunCheck*>(context);
    const HTTPClientRunPolicy& p = *check.policy;
    if (host) {
        std::string name = host;
        if (!name.empty() && name.back() == '.') name.pop_back();
        bool plus = false;
        const bool allowed = ListNames(p.allowedHosts, name.c_str(), &plus) && !ListNames(p.blockedHosts, name.c_str());
        check.inside = allowed && plus;
        return allowed;
    }
    return HTTPClientPublicAddress(address) || check.inside;
}

ZPErr Run(CHTTPClient* c, const HTTPClientRunPolicy& policy) {
    RunCheck check{&policy};
    c->SetConnectCheck(CheckPeer, &check);
    ZPErr r = c->RunRequests(policy.keepOpen);
    // The check is taken off again because it points at a local variable, which the client must
    // not reach once this returns.
    c->SetConnectCheck(nullptr, nullptr);
    return r;
}

void FreeSaveURL(char* url) { delete[] url; }

bool SetSaveResult(CHTTPClient* c, int32_t id, int32_t status, const char* url) {
    HTTPClientRequest* r = c->FindRequest(id);
    if (!r) return false;
    r->saveResult = status;
    char* copy = nullptr;
    if (url) {
        copy = new (std::nothrow) char[strlen(url) + 1];
        if (!copy) return false;
        strcpy(copy, url);
    }
    // The copy goes in with the function that frees it, so that new[] is met by delete[]. A null
    // url stores null and no function.
    r->SetSaveURL(copy, copy ? FreeSaveURL : nullptr);
    return true;
}

}  // namespace

// The functions above are local to this file, so a new one can be reached from outside only when
// it is assigned here.
HTTPClientHooks HTTPClientOperations() {
    HTTPClientHooks h;
    h.lock = Lock;
    h.release = Release;
    h.remainingSeconds = RemainingSeconds;
    h.registerClient = Register;
    h.deleteClient = DeleteClient;
    h.requestCount = RequestCount;
    h.requestID = RequestID;
    h.readRequest = ReadRequest;
    h.readResponse = ReadResponse;
    h.newClient = NewClient;
    h.queue = Queue;
    h.setUserAgent = SetUserAgent;
    h.addHeaders = AddHeaders;
    h.setCredentials = SetCredentials;
    h.addCookie = AddCookie;
    h.run = Run;
    h.setSaveResult = SetSaveResult;
    return h;
}

void InstallHTTPClientHooks() { SetHTTPClientHooks(HTTPClientOperations()); }
