// What the web server reaches of the outbound HTTP client: the registry of the session's finished
// clients (record 711 of its pooled connection), and what it reads of a client: its requests by id
// and their responses, the last one first and then the answers before it.
#include "clients/http_client_hooks.h"

#include "clients/http_client.h"
#include "clients/http_client_registry.h"

namespace {

int32_t RequestCount(const CHTTPClient* client) { return client->GetRequestCount(); }

int32_t RequestID(const CHTTPClient* client, int32_t index) { return client->GetRequestID(index); }

bool ReadRequest(const CHTTPClient* client, int32_t id, HTTPClientRequestView* out) {
    const HTTPClientRequest* r = client->FindRequest(id);
    if (!r) return false;
    out->id = r->id;
    out->method = r->method;
    out->result = r->result;
    out->secure = r->secure;
    out->url = r->GetURL();
    out->headers = &r->headers;
    out->responseCount = 1 + r->response.HistoryCount();
    out->saveResult = r->saveResult;
    out->saveURL = r->saveURL;
    return true;
}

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

uint32_t Register(CInetClient* session, CHTTPClient** client, int32_t ttlSeconds) {
    HTTPClientRegistry* r = SessionHTTPClientRegistry(session, true);
    return r ? r->Register(*client, ttlSeconds) : 0;
}

}  // namespace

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
    return h;
}

void InstallHTTPClientHooks() { SetHTTPClientHooks(HTTPClientOperations()); }
