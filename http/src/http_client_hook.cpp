// The installed operations of the outbound HTTP client, and their answers when none are.
#include "http/http_client_hook.h"

namespace {

HTTPClientHooks& Hooks() {
    static HTTPClientHooks hooks;
    return hooks;
}

}  // namespace

void SetHTTPClientHooks(const HTTPClientHooks& hooks) { Hooks() = hooks; }

const HTTPClientHooks& GetHTTPClientHooks() { return Hooks(); }

CHTTPClient* HTTPClientLock(CInetClient* session, uint32_t id) {
    return Hooks().lock && id ? Hooks().lock(session, id) : nullptr;
}

bool HTTPClientRelease(CInetClient* session, CHTTPClient** client, bool restartTTL) {
    return Hooks().release && client && *client ? Hooks().release(session, client, restartTTL) : false;
}

uint32_t HTTPClientRemainingSeconds(CInetClient* session, uint32_t id) {
    return Hooks().remainingSeconds && id ? Hooks().remainingSeconds(session, id) : 0;
}

uint32_t HTTPClientRegister(CInetClient* session, CHTTPClient** client, int32_t ttlSeconds) {
    return Hooks().registerClient && client && *client ? Hooks().registerClient(session, client, ttlSeconds) : 0;
}

void HTTPClientDelete(CHTTPClient* client) {
    if (client && Hooks().deleteClient) Hooks().deleteClient(client);
}

int32_t HTTPClientRequestCount(const CHTTPClient* client) {
    return client && Hooks().requestCount ? Hooks().requestCount(client) : 0;
}

int32_t HTTPClientRequestID(const CHTTPClient* client, int32_t index) {
    return client && Hooks().requestID ? Hooks().requestID(client, index) : -1;
}

bool HTTPClientReadRequest(const CHTTPClient* client, int32_t id, HTTPClientRequestView* out) {
    if (!client || !out || !Hooks().readRequest) return false;
    *out = HTTPClientRequestView();
    return Hooks().readRequest(client, id, out);
}

bool HTTPClientReadResponse(const CHTTPClient* client, int32_t id, int32_t n, HTTPClientResponseView* out) {
    if (!client || !out || n < 0 || !Hooks().readResponse) return false;
    *out = HTTPClientResponseView();
    return Hooks().readResponse(client, id, n, out);
}

CHTTPClient* HTTPClientNew() { return Hooks().newClient ? Hooks().newClient() : nullptr; }

int32_t HTTPClientQueue(CHTTPClient* client, const HTTPClientQueueSpec& spec) {
    return client && Hooks().queue ? Hooks().queue(client, spec) : -1;
}

bool HTTPClientSetUserAgent(CHTTPClient* client, int32_t id, const char* text) {
    return client && Hooks().setUserAgent && Hooks().setUserAgent(client, id, text);
}

bool HTTPClientAddHeaders(CHTTPClient* client, int32_t id, const CHTTPHeaderBag* headers) {
    return client && Hooks().addHeaders && Hooks().addHeaders(client, id, headers);
}

bool HTTPClientSetCredentials(CHTTPClient* client, const char* user, const char* password, int32_t basicPolicy) {
    return client && Hooks().setCredentials && Hooks().setCredentials(client, user, password, basicPolicy);
}

bool HTTPClientAddCookie(CHTTPClient* client, const char* name, const char* value, const char* scope) {
    return client && Hooks().addCookie && Hooks().addCookie(client, name, value, scope);
}

ZPErr HTTPClientRun(CHTTPClient* client, const HTTPClientRunPolicy& policy) {
    if (!client || !Hooks().run) return 1114;
    return Hooks().run(client, policy);
}

bool HTTPClientSetSaveResult(CHTTPClient* client, int32_t id, int32_t status, const char* url) {
    return client && Hooks().setSaveResult && Hooks().setSaveResult(client, id, status, url);
}
