// The gateway's outbound HTTP/1.1 client. One client talks to one origin (scheme, host and port)
// over at most one plain or TLS connection. Its owner queues requests (each gets an id), runs them
// (on a worker thread while the calling task waits, or on the calling task), and then reads each
// request's response, with the answers before it (redirects, challenges), by id.
//
// The run sends the requests one after another over one kept-alive connection, follows redirects
// (a bounded number; one to another origin opens a connection of its own and carries neither the
// credentials nor the cookies), upgrades to TLS when asked, and reads bodies framed by chunks, by
// length or by the connection's close, never more than the client's byte limit per request. The
// owner must not touch a client while it runs; one client never runs twice at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "charset/digest.h"
#include "http/dav/client_records.h"
#include "zp/zp_list.h"
#include "zp/zp_mem.h"
#include "zp/zp_types.h"

struct sockaddr;
class CCmdStrm;
class CDigestor;
class CTCPConn;
struct ZPWorkItem;

// Status codes of a run.
enum : ZPErr {
    kHTTPClnMemory = 1002,
    kHTTPClnNoRequest = 1007,
    kHTTPClnNoMethod = 1017,
    kHTTPClnBadResponse = 1019,  // more bytes than announced or allowed, or framing that does not parse
    kHTTPClnAuthFailed = 1030,
    kHTTPClnRedirect = 1081,  // a redirect without a usable target, or one too many
    kHTTPClnClosed = 7101,
    kHTTPClnTimeout = 7103,
    kHTTPClnTLS = 7105,
    kHTTPClnPeerRefused = 1030,  // the connection check refused the host or an address of it
    kHTTPClnAuthIntStream = 7501,
    kHTTPClnBasicRefused = 7502,
    kHTTPClnAuthInfo = 7503,
};

// The method's text ("GET"), null for a number outside the table.
const char* HTTPMethodName(int32_t method);
// PROPFIND, POST, PUT, PROPPATCH, LOCK and REPORT: the request always carries Content-Length or
// Transfer-Encoding.
bool HTTPMethodHasBody(int32_t method);
bool HTTPRequestHasBodyProducer(const HTTPClientRequest* request);

// A header for AddRequestHeaders.
struct HTTPClientHeader {
    const char* name;
    const char* value;
};

// A check of every connection a run opens (redirects among them): the host as the URL names it
// and, once, each address the name resolves to (host null then). False refuses the connection.
typedef bool (*HTTPConnectCheck)(void* context, const char* host, const struct sockaddr* address);

// True for an address a request may go to: none of loopback, unspecified, private (10/8,
// 172.16/12, 192.168/16, fc00::/7), shared (100.64/10), link-local (169.254/16, fe80::/10),
// benchmarking, documentation, multicast, broadcast and reserved ranges, also as the IPv4 address
// inside a mapped, translated or 6to4 IPv6 address.
bool HTTPClientPublicAddress(const struct sockaddr* address);

// The defaults of the bounds.
constexpr int32_t kHTTPClnMaxRedirects = 10;
constexpr uint64_t kHTTPClnMaxResponseBytes = 64ull << 20;

class CHTTPClient {
  public:
    CHTTPClient();
    virtual ~CHTTPClient();
    CHTTPClient(const CHTTPClient&) = delete;
    CHTTPClient& operator=(const CHTTPClient&) = delete;

    // One attempt of the current request: sets *done when the request needs no further attempt.
    virtual ZPErr ProcessCurrentRequest(bool* done);
    // Closes the connection (an orderly close, within the timeout) and frees it.
    virtual ZPErr Close();

    // ---- configuration ----
    // Copies both texts; false (both cleared) when a copy fails. Policy: 0 Basic on any
    // connection, -1 Basic only over TLS, anything else never Basic.
    bool SetCredentials(const char* userName, const char* password, int32_t basicPolicy);
    void SetRequireSecure(bool on) { fRequireTLS = on; }
    void SetTimeout(uint32_t seconds);
    bool SetCertName(const char* name);
    // Forgets host, port and scheme: the next URL sets them anew.
    void ResetTarget();
    // Redirects followed for one request before 1081 (0: none).
    void SetMaxRedirects(int32_t count) { fMaxRedirects = count < 0 ? 0 : count; }
    // Bytes of response heads, bodies and trailers kept for one request, all its answers
    // together, before 1019; a single chunk or announced length past it is refused before it is
    // read. 0 restores the default.
    void SetMaxResponseBytes(uint64_t bytes) { fMaxBytes = bytes ? bytes : kHTTPClnMaxResponseBytes; }
    // With a check, every connection resolves its host first and is opened to a checked address
    // only, so that the address checked is the address connected to; null removes it.
    void SetConnectCheck(HTTPConnectCheck check, void* context) {
        fConnectCheck = check;
        fConnectContext = context;
    }

    // ---- queuing (each returns the new request's id, -1 when refused) ----
    int32_t AddOptionsRequest(const char* url);
    int32_t AddTraceRequest(const char* url);
    int32_t AddGetRequest(const char* url, const char* accept = nullptr, const char* acceptLanguage = nullptr,
                          const char* acceptCharset = nullptr);
    int32_t AddHeadRequest(const char* url, const char* accept = nullptr, const char* acceptLanguage = nullptr,
                           const char* acceptCharset = nullptr);
    int32_t AddPropfindRequest(const char* url, uint8_t depth, CDAVPropList** properties);
    int32_t AddPostRequest(const char* url, const char* contentType, ZPHandle* body);
    int32_t AddPostStreamRequest(const char* url, const char* contentType, HTTPBodyProducer producer, void* context);
    int32_t AddPutRequest(const char* url, const char* contentType, ZPHandle* body, const char* lockToken = nullptr);
    int32_t AddPutStreamRequest(const char* url, const char* contentType, HTTPBodyProducer producer, void* context,
                                const char* lockToken = nullptr);
    int32_t AddProppatchRequest(const char* url, CDAVPropPatchOpList** operations, const char* lockToken = nullptr);
    int32_t AddMkcolRequest(const char* url, const char* lockToken = nullptr);
    int32_t AddDeleteRequest(const char* url, const char* lockToken = nullptr);
    int32_t AddMoveRequest(const char* url, const char* destination, int32_t overwrite, const char* lockToken = nullptr);
    int32_t AddCopyRequest(const char* url, const char* destination, uint8_t depth, int32_t overwrite,
                           const char* lockToken = nullptr);
    int32_t AddLockRequest(const char* url, int32_t lockScope, uint8_t depth, int32_t lockTimeout, const char* owner,
                           const char* lockToken = nullptr);
    int32_t AddUnlockRequest(const char* url, const char* lockToken = nullptr);
    int32_t AddReportRequest(const char* url, uint8_t depth, ZPHandle* body);

    // ---- per request, by id (false when no request has the id) ----
    bool SetRequestUserAgent(int32_t id, const char* text);
    bool AddRequestHeaders(int32_t id, const HTTPClientHeader* headers, size_t count);
    bool SetRequestStopOnError(int32_t id, bool on);
    // The response's body goes to the callback piece by piece instead of into its handle; the
    // bodies of the answers the client goes on from (redirects, challenges, upgrades) are kept
    // as usual.
    bool SetResponseBodyCallback(int32_t id, HTTPClientBodyProc callback, void* userData);

    // ---- cookies (sent with every request of the client's own origin they apply to) ----
    bool AddCookie(const char* name, const char* value, const char* path, const char* extra = nullptr);
    int32_t CountCookies(const char* url) const;
    HTTPClientCookie* GetCookie(int32_t index, const char* url) const;
    HTTPClientCookie* FindCookie(const char* name, const char* path) const;
    const char* GetCookieValue(const char* name, const char* path) const;
    bool RemoveCookie(int32_t index);
    bool RemoveCookiesNamed(const char* name, const char* path);

    // ---- requests and running ----
    int32_t GetRequestCount() const { return fRequests.Count(); }
    int32_t GetRequestID(int32_t index) const;
    HTTPClientRequest* FindRequest(int32_t id) const;
    bool RemoveRequest(int32_t id);
    // A preparation step before the requests run; it has nothing to do and returns 0.
    int32_t PrepareRequests(void* callback, void* session);
    // Runs every queued request: on a worker thread while the calling task waits (when worker
    // threads exist), else as RunRequestsInline does. The connection stays open afterwards only
    // when keepOpen is set and the server allows it.
    ZPErr RunRequests(bool keepOpen);
    ZPErr RunRequestsInline(bool keepOpen);

    // ---- URLs ----
    // Splits a URL into the client's origin and the request's target. Without originChanged the
    // URL must name the client's origin (or set it when none is known yet); with it a URL of
    // another origin replaces the client's and sets the flag. False when refused.
    bool ParseRequestURL(const char* text, size_t length, HTTPClientRequest* request, bool* originChanged = nullptr);
    bool SetRequestURL(HTTPClientRequest* request, const char* url);

    // ---- the steps of one attempt (on the current request) ----
    ZPErr BuildRequestHeaders();
    bool AppendHeaderLine(const char* text, size_t length);
    ZPErr SendRequest();
    ZPErr ReceiveTrailers();
    ZPErr UpdateKeepAlive();
    ZPErr FollowRedirect();
    ZPErr HandleUpgradeRequired(bool* done);

    // ---- authentication ----
    // A 401 (or a 403 with a challenge): 0 when the request goes again with credentials, 1030 when
    // the challenge cannot be answered (no credentials, another origin, a certificate shown, the
    // third challenge of the request, credentials already refused), 1002.
    ZPErr HandleAuthChallenge();
    // The server's Authentication-Info after a Digest request: 0, 1002 or 7503.
    ZPErr CheckAuthenticationInfo();
    // A new client nonce, "[%08X:%08X]" of a secure random number and the time.
    const char* MakeClientNonce();
    void ClearAuthState();
    uint16_t GetAuthFlags() const { return fAuthFlags; }
    const char* GetClientNonce() const { return fClientNonce; }
    uint32_t GetNonceCount() const { return fNonceCount; }

    // ---- state, for the owner's reports and the tests ----
    const char* GetHost() const { return fHost ? fHost : ""; }
    uint16_t GetPort() const { return fPort; }
    int32_t GetSecureType() const { return fSecureType; }
    int32_t GetKeepAliveCount() const { return fKeepAlive; }
    const char* GetUserName() const { return fUserName ? fUserName : ""; }
    const char* GetPassword() const { return fPassword ? fPassword : ""; }
    // Connections opened since the client was made.
    int32_t GetConnectionCount() const { return fConnections; }
    HTTPClientRequest* CurrentRequest() const { return fCurrent; }
    // The URL a request is at: its path at the origin a redirect took it to, else at the client's
    // origin (after a run the client is back at its own: a redirected request's URL is not the
    // client's origin with the request's path).
    std::string RequestURL(const HTTPClientRequest& request) const;
    // "http://" or "https://" and the authority of the origin the client is at.
    std::string OriginText() const;
    // The address of the server the connection is open to ("" without one).
    const char* GetPeerIPText() const;
    // Ends the run in progress at its next read, as if the connection had closed (7101): for a
    // response body callback that has taken enough.
    void Cancel() { fCancelled = true; }
    // The header block of the last attempt (request line not included).
    const char* HeaderBlock() const;

  private:
    struct Origin {
        std::string host;
        uint16_t port = 0;
        int32_t secureType = -1;
    };
    friend struct HTTPClientRunWork;

    HTTPClientRequest* NewRequest(int32_t method, const char* url);
    int32_t Queue(HTTPClientRequest* request);
    bool StoreText(char** field, const char* text);
    int32_t AddAcceptRequest(int32_t method, const char* url, const char* accept, const char* language,
                             const char* charset);
    int32_t AddDestinationRequest(int32_t method, const char* url, const char* destination, uint8_t depth,
                                  int32_t overwrite, const char* lockToken);
    int32_t AddBodyRequest(int32_t method, const char* url, const char* contentType, ZPHandle* body,
                           HTTPBodyProducer producer, void* context, const char* lockToken);
    bool MakeCurrent(HTTPClientRequest* request);
    ZPErr ProcessRequests(bool keepOpen);
    ZPErr EstablishConnection();
    ZPErr CheckedAddress(char* text, size_t size);
    bool ReusableConnection();
    ZPErr SendUpgradeRequest();
    ZPErr Exchange();
    ZPErr ReadAnswer();
    ZPErr WaitForResponse();
    ZPErr ReceiveResponseHeaders();
    ZPErr ReceiveResponseBody();
    ZPErr ReceiveChunkedBody();
    ZPErr ReceiveSizedBody(uint64_t length);
    ZPErr ReceiveBodyToClose();
    ZPErr ReadLine(size_t* length);
    ZPErr WaitForData();
    ZPErr TakeBodyBytes(uint64_t most, uint64_t* taken, bool toClose);
    ZPErr StoreBodyBytes(const uint8_t* data, size_t length);
    void EndBody(bool failed);
    bool CountBytes(uint64_t bytes);
    ZPErr StoreHeaderLine(CHTTPHeaderBag* bag, char* line, size_t length);
    bool CountHead(size_t length);
    ZPErr SendBytes(const void* data, size_t length);
    ZPErr SendBody();
    void ForgetAddedHeaders();
    ZPErr SetBuiltHeader(const char* name, const char* value, uint32_t bit);
    ZPErr AppendCookies();
    bool AtHomeOrigin() const;
    void ReturnHome();
    void SetOrigin(const Origin& o);
    void FailStream();
    ZPErr DropConnection();
    void Trace(const char* format, ...) ZP_PRINTF(2, 3);
    void TraceText(const char* prefix, const char* text, size_t length);
    void TraceHeaderBlock(const char* block, size_t length);
    ZPErr AppendAuthorization();
    ZPErr OutcomeOf(ZPErr status);

  public:
    // The waits of the connection and its stream: on a task they sleep until the socket's next
    // event; on a worker thread in poll on the socket, ended by the pools' stop.
    void WaitForSocket(uint32_t millis, bool forData);

  private:
    // Origin: the client's target, and the one the credentials and cookies belong to.
    uint16_t fPort = 0;
    char* fHost = nullptr;
    char* fCertName = nullptr;
    bool fRequireTLS = false;
    int32_t fSecureType = -1;
    Origin fHome;
    bool fHomeSet = false;

    CTCPConn* fConn = nullptr;
    CCmdStrm* fStrm = nullptr;
    bool fStrmOnKernel = false;      // the stream was made on the kernel thread
    CCmdStrm* fStrmLater = nullptr;  // such a stream, closed on a worker, freed after the run
    int32_t fKeepAlive = 0;
    int32_t fNextID = 0;
    uint32_t fTimeout = 60;
    CList fCookies;

    char* fUserName = nullptr;
    char* fPassword = nullptr;
    int32_t fBasicPolicy = -1;

    CList fRequests;
    HTTPClientRequest* fCurrent = nullptr;
    ZPHandle fHeaderBlock = 0;
    uint64_t fHeaderUsed = 0;
    uint32_t fAddedHeaders = 0;  // the headers BuildRequestHeaders put into the request's bag

    // The current attempt.
    int32_t fRedirects = 0;
    int32_t fMaxRedirects = kHTTPClnMaxRedirects;
    uint64_t fMaxBytes = kHTTPClnMaxResponseBytes;
    uint64_t fBytesKept = 0;      // of the current request, all its answers
    uint64_t fHeadBytes = 0;      // of the current head
    int32_t fHeadLines = 0;
    bool fReused = false;         // the attempt went over a kept connection
    bool fRetried = false;        // the request went again after a kept connection closed
    bool fUpgradeExchange = false;  // the answers read are those of the upgrade request
    bool fChunked = false;        // the body was chunked: trailers follow
    int32_t fChallenges = 0;      // of the current request
    // The answered challenge.
    uint16_t fAuthFlags = 0;
    char* fRealm = nullptr;
    char* fNonce = nullptr;
    char* fOpaque = nullptr;
    bool fAlgorithmNamed = false;
    bool fAuthSent = false;  // the attempt carried the client's Authorization
    char fClientNonce[20] = {0};
    uint32_t fNonceCount = 0;
    char fHA1[41] = {0};
    int fHA1Length = 0;
    MD5 fEntityMD5;
    CSHA1 fEntitySHA1;
    CDigestor* fEntityDigest = nullptr;  // one of the two, digesting each answer's body
    bool fAnswerStarted = false;  // a byte of the answer arrived
    bool fNoReuse = false;        // the answer's framing forbids another request on the connection
    uint64_t fBodyCapacity = 0;   // room of the body handle; its used bytes are fBodyUsed
    uint64_t fBodyUsed = 0;
    uint64_t fBodyExpected = 0;   // an announced length, 0 when none
    HTTPHeaderPair* fLastPair = nullptr;  // the header a folded line continues
    bool fStreamBody = false;     // the body goes to the response's callback
    uint8_t* fBodyData = nullptr;  // the locked body handle while bytes go in

    int32_t fConnections = 0;
    ZPWorkItem* fItem = nullptr;  // the work item of a run on a worker thread
    bool fCancelled = false;
    HTTPConnectCheck fConnectCheck = nullptr;
    void* fConnectContext = nullptr;

    static constexpr size_t kLineMax = 8191;
    char fLine[kLineMax + 1 + 64];
};

// The same as FindRequest.
HTTPClientRequest* GetHTTPClientRequest(const CHTTPClient* client, int32_t id);
