// The outbound HTTP client as the web server sees it. The client, its request records and the
// registry of finished clients live above the server (clients/, with the records in http/dav/);
// the program installs these operations at start-up, so that the server's pages, tags and forms
// reach the clients a user's session keeps without including anything above http/.
//
// Until they are installed (and for an operation left null) there is no client: a lock finds
// nothing, a release is refused, counts are 0 and nothing reads.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zp/zp_mem.h"

class CHTTPClient;
class CHTTPHeaderBag;
class CInetClient;

// One response of a request, as a page reads it. The views point into the client's records and
// stay valid while the client is locked and not run again.
struct HTTPClientResponseView {
    int32_t status = 0;                       // 0 before any answer, -1 for a status line without code
    const CHTTPHeaderBag* headers = nullptr;  // never null once filled
    const CHTTPHeaderBag* trailers = nullptr;
    ZPHandle body = 0;  // 0: no body
};

// One request of a client.
struct HTTPClientRequestView {
    int32_t id = -1;
    int32_t method = -1;  // 0 OPTIONS ... 14 REPORT
    int32_t result = -1;  // -1 not processed, 0 success, else the status code that ended it
    bool secure = false;  // the connection was TLS when the request was last sent
    const char* url = "";  // the request target as sent (path and query)
    const CHTTPHeaderBag* headers = nullptr;  // the request's own headers
    // The responses: 1 + the earlier answers (redirects, challenges) that led to the last one.
    int32_t responseCount = 0;
    int32_t saveResult = 0;
    const char* saveURL = nullptr;  // may be null
};

// One WebDAV property of an outbound request: name, namespace and value.
struct HTTPClientProperty {
    std::string name, nameSpace, value;
};

// A request to queue: the method (0 OPTIONS ... 13 UNLOCK) and what that method takes; texts may
// be null or empty (not sent). body, propFind and propPatch pass to the client when the request
// is queued.
struct HTTPClientQueueSpec {
    int32_t method = -1;
    const char* url = nullptr;
    const char *accept = nullptr, *acceptLanguage = nullptr, *acceptCharset = nullptr;  // GET, HEAD
    const char* contentType = nullptr;                                                // POST, PUT
    ZPHandle* body = nullptr;                                                         // POST, PUT
    const char* lockToken = nullptr;
    const char* destination = nullptr;  // MOVE, COPY
    int32_t depth = 67;                 // 65 depth 0, 66 depth 1, 67 infinity
    int32_t overwrite = 0, lockScope = 0, lockTimeout = 0;
    const char* lockOwner = nullptr;
    const std::vector<HTTPClientProperty>* propFind = nullptr;  // PROPFIND; none: every property
    // PROPPATCH: set (false) and remove (true) operations in order, each with its properties.
    const std::vector<std::pair<bool, std::vector<HTTPClientProperty>>>* propPatch = nullptr;
};

// Where a run may go. Every connection of the run (redirects among them) is to a host the allow
// list names, and only after its name resolves to public addresses alone: loopback, private,
// link-local, shared, multicast and reserved addresses, and names that resolve to one of them,
// are refused (the run ends with kHTTPClientRefused) before any connection is opened, unless the
// allow list names the host with a "+" before it ("+intranet.example.com", "+127.0.0.1"): the
// site's own word that the host is inside. An empty list allows nothing.
struct HTTPClientRunPolicy {
    // Host names, separated by commas, semicolons or white space; ".example.com" or
    // "*.example.com" names every host below example.com, "example.com" that host alone.
    const char* allowedHosts = nullptr;
    const char* blockedHosts = nullptr;  // the same form; these never, even when allowed
    bool keepOpen = false;
};

// The status of a run refused by its policy.
constexpr ZPErr kHTTPClientRefused = 1030;

struct HTTPClientHooks {
    // The registry of finished clients kept by the session's pooled core-server connection: the
    // client registered under id with its lock count raised, null when none is.
    CHTTPClient* (*lock)(CInetClient* session, uint32_t id) = nullptr;
    // Lowers the lock count of a locked client and clears *client; with restartTTL its time to
    // live starts again, otherwise an expired entry nobody holds goes at once. False (pointer
    // left) when the client is not registered there.
    bool (*release)(CInetClient* session, CHTTPClient** client, bool restartTTL) = nullptr;
    // Whole seconds left of the entry's time to live, 0 when it ran out or the id is unknown.
    uint32_t (*remainingSeconds)(CInetClient* session, uint32_t id) = nullptr;
    // Keeps a finished client in the session's registry for ttlSeconds (0: it never expires):
    // its id, *client cleared; 0 when it cannot be kept (the caller keeps the client).
    uint32_t (*registerClient)(CInetClient* session, CHTTPClient** client, int32_t ttlSeconds) = nullptr;
    // Deletes a client that no registry holds (one whose release failed).
    void (*deleteClient)(CHTTPClient* client) = nullptr;

    // Reading a client.
    int32_t (*requestCount)(const CHTTPClient* client) = nullptr;
    // The id of the index-th request (from 0), -1 when out of range.
    int32_t (*requestID)(const CHTTPClient* client, int32_t index) = nullptr;
    // The request with that id; false when the client has none.
    bool (*readRequest)(const CHTTPClient* client, int32_t id, HTTPClientRequestView* out) = nullptr;
    // Its n-th response: 0 the last one, then the earlier ones, newest first; false past the end.
    bool (*readResponse)(const CHTTPClient* client, int32_t id, int32_t n, HTTPClientResponseView* out) = nullptr;

    // Making and running a client: a new one (null when out of memory); a request queued (its
    // id, -1 refused); per request its User-Agent and further headers; for the client its
    // credentials (policy: 0 Basic anywhere, -1 Basic only over TLS, 1 never Basic) and cookies
    // (an empty scope: every path); the run of every queued request under the policy (0, or the
    // first error); the result a caller records for a request (saved-back status and URL).
    CHTTPClient* (*newClient)() = nullptr;
    int32_t (*queue)(CHTTPClient* client, const HTTPClientQueueSpec& spec) = nullptr;
    bool (*setUserAgent)(CHTTPClient* client, int32_t id, const char* text) = nullptr;
    bool (*addHeaders)(CHTTPClient* client, int32_t id, const CHTTPHeaderBag* headers) = nullptr;
    bool (*setCredentials)(CHTTPClient* client, const char* user, const char* password, int32_t basicPolicy) = nullptr;
    bool (*addCookie)(CHTTPClient* client, const char* name, const char* value, const char* scope) = nullptr;
    ZPErr (*run)(CHTTPClient* client, const HTTPClientRunPolicy& policy) = nullptr;
    bool (*setSaveResult)(CHTTPClient* client, int32_t id, int32_t status, const char* url) = nullptr;
};

// Installs the operations (the program does, at start-up); a default-constructed set removes them.
void SetHTTPClientHooks(const HTTPClientHooks& hooks);
const HTTPClientHooks& GetHTTPClientHooks();

// The operations with the empty answers of "no client" where none is installed.
CHTTPClient* HTTPClientLock(CInetClient* session, uint32_t id);
bool HTTPClientRelease(CInetClient* session, CHTTPClient** client, bool restartTTL);
uint32_t HTTPClientRemainingSeconds(CInetClient* session, uint32_t id);
uint32_t HTTPClientRegister(CInetClient* session, CHTTPClient** client, int32_t ttlSeconds);
void HTTPClientDelete(CHTTPClient* client);
int32_t HTTPClientRequestCount(const CHTTPClient* client);
int32_t HTTPClientRequestID(const CHTTPClient* client, int32_t index);
bool HTTPClientReadRequest(const CHTTPClient* client, int32_t id, HTTPClientRequestView* out);
bool HTTPClientReadResponse(const CHTTPClient* client, int32_t id, int32_t n, HTTPClientResponseView* out);
// Without an installed client: no client is made, nothing queues, a run fails with 1114 (the
// operation is not available) and nothing is sent.
CHTTPClient* HTTPClientNew();
int32_t HTTPClientQueue(CHTTPClient* client, const HTTPClientQueueSpec& spec);
bool HTTPClientSetUserAgent(CHTTPClient* client, int32_t id, const char* text);
bool HTTPClientAddHeaders(CHTTPClient* client, int32_t id, const CHTTPHeaderBag* headers);
bool HTTPClientSetCredentials(CHTTPClient* client, const char* user, const char* password, int32_t basicPolicy);
bool HTTPClientAddCookie(CHTTPClient* client, const char* name, const char* value, const char* scope);
ZPErr HTTPClientRun(CHTTPClient* client, const HTTPClientRunPolicy& policy);
bool HTTPClientSetSaveResult(CHTTPClient* client, int32_t id, int32_t status, const char* url);
