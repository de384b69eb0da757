// The records that carry WebDAV and HTTP data between a form operation and the outbound HTTP
// client: property lists and PROPPATCH operation lists, the client's cookies, and one queued
// request with its response and the chain of earlier responses (redirects, challenges) that led
// to it. Each record has one holder; a hand-over clears the giver's pointer. Texts are pointer
// blocks of the runtime (ZPNewPtr), freed by their holder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/header_bag.h"
#include "zp/zp_list.h"
#include "zp/zp_mem.h"

// ---- WebDAV property lists ------------------------------------------------------------------------

// One property: local name, namespace URI and value; each may be null.
struct DAVProperty {
    char* name;
    char* nameSpace;
    char* value;
};

// Properties in the order they were added. A name or namespace given to Find and Take matches a
// property whose text is equal byte for byte; a null one matches only a property without it.
class CDAVPropList final : public CList {
  public:
    CDAVPropList() = default;
    ~CDAVPropList();
    // Appends copies of the three texts; false (the list unchanged) when memory runs out.
    bool Add(const char* name, const char* nameSpace, const char* value);
    DAVProperty* Find(const char* name, const char* nameSpace) const;
    // Removes the first match; its value passes to *value (freed when value is null). False, with
    // *value null, when nothing matches.
    bool Take(const char* name, const char* nameSpace, char** value);
    // The cursor's walk: First rewinds it.
    DAVProperty* First();
    DAVProperty* Next();

  private:
    CListNode* FindNode(const char* name, const char* nameSpace) const;
};

// The set (0) and remove (1) operations of a PROPPATCH, in order, each owning its property list.
struct DAVPropPatchOp {
    int32_t operation;
    CDAVPropList* properties;
};

enum : int32_t { kDAVPropSet = 0, kDAVPropRemove = 1 };

class CDAVPropPatchOpList final : public CList {
  public:
    CDAVPropPatchOpList() = default;
    ~CDAVPropPatchOpList();
    // Appends an operation that takes over *list (cleared); its index, or -1 (the caller keeps its
    // list) when memory runs out.
    int32_t AddOp(int32_t operation, CDAVPropList** list);
    // The n-th operation's list (still the operation list's) and code; null and -1 out of range.
    CDAVPropList* GetOp(int32_t n, int32_t* operation) const;
    // Removes the n-th operation; its list passes to *list (destroyed when list is null). False,
    // with *list null, out of range.
    bool RemoveOp(int32_t n, CDAVPropList** list);

  private:
    CListNode* Nth(int32_t n) const;
};

// ---- cookies --------------------------------------------------------------------------------------

// One cookie of a client: name, value and scope (the URL prefix it is sent to; empty: every URL),
// each inline while short enough (31, 63, 127 bytes) and a heap copy otherwise, and a fourth text
// that the client keeps for its owner. Plain data: Init before use, Free at the end.
struct HTTPClientCookie {
    void Init();
    void Free();
    // Each replaces its text (null empties it); false when a heap copy could not be made (the
    // text is then empty).
    bool SetName(const char* text);
    bool SetValue(const char* text);
    bool SetScope(const char* text);
    bool SetExtra(const char* text);
    // Never null.
    const char* GetName() const { return longName ? longName : name; }
    const char* GetValue() const { return longValue ? longValue : value; }
    const char* GetScope() const { return longScope ? longScope : scope; }
    const char* GetExtra() const { return extra ? extra : ""; }
    // Whether the cookie goes with a request for this URL: no scope, or the URL begins with it
    // (without regard to case).
    bool AppliesTo(const char* url) const;

    char name[32];
    char* longName;
    char value[64];
    char* longValue;
    char scope[128];
    char* longScope;
    char* extra;
};

// ---- responses ------------------------------------------------------------------------------------

// A body taken piece by piece instead of into the response's handle: flag 0 with each piece, then
// once 2 with no data at the body's end.
enum : int { kHTTPBodyPiece = 0, kHTTPBodyEnd = 2 };
typedef void (*HTTPClientBodyProc)(const void* data, size_t length, int flag, void* userData);

// The response to one request, with the answers before it (newest first) in the history.
struct HTTPClientResponse {
    HTTPClientResponse();
    ~HTTPClientResponse();
    HTTPClientResponse(const HTTPClientResponse&) = delete;
    HTTPClientResponse& operator=(const HTTPClientResponse&) = delete;

    // Status -1, no version, body, history or URL, both bags empty; the callback stays.
    void Reset();
    // Empties the current answer for the next one (status 0, bags, body), keeping the history.
    void ClearAnswer();
    // Moves version, status, both bags, body, method and URL into a new record that becomes the
    // first of the history; the current record is left empty (status 0, method -1). False when
    // memory runs out (nothing changed).
    bool PushHistory();
    // The header of that name (without regard to case) from the headers, else the trailers.
    HTTPHeaderPair* FindHeader(const char* name) const;
    // Records in the history.
    int32_t HistoryCount() const;

    char version[16];
    int32_t status;
    CHTTPHeaderBag headers;
    CHTTPHeaderBag trailers;
    ZPHandle body;
    HTTPClientBodyProc bodyCallback;
    void* userData;
    HTTPClientResponse* previous;
    int32_t method;  // of the request that got this answer, -1 when not recorded
    char* url;       // likewise its URL
};

// ---- requests -------------------------------------------------------------------------------------

// The request methods.
enum HTTPMethod : int32_t {
    kHTTPOptions = 0,
    kHTTPTrace = 1,
    kHTTPGet = 2,
    kHTTPHead = 3,
    kHTTPPropfind = 4,
    kHTTPPost = 5,
    kHTTPPut = 6,
    kHTTPProppatch = 7,
    kHTTPMkcol = 8,
    kHTTPDelete = 9,
    kHTTPMove = 10,
    kHTTPCopy = 11,
    kHTTPLock = 12,
    kHTTPUnlock = 13,
    kHTTPReport = 14,
};

// A body made while it is sent: each call gives the next piece (null or length 0: nothing ready
// yet) and answers true while more is to come.
typedef bool (*HTTPBodyProducer)(const void** data, size_t* length, void* context);

// The parameters of a request's method; the request owns every text, handle and list here.
struct HTTPClientMethodData {
    char* contentType = nullptr;  // POST, PUT
    ZPHandle body = 0;            // POST, PUT, PROPFIND, PROPPATCH, REPORT
    HTTPBodyProducer producer = nullptr;  // POST, PUT
    void* producerContext = nullptr;
    uint8_t depth = 0;                         // PROPFIND, REPORT, COPY, LOCK
    CDAVPropList* propList = nullptr;          // PROPFIND, REPORT
    CDAVPropPatchOpList* opList = nullptr;     // PROPPATCH
    char* destination = nullptr;               // MOVE, COPY
    int32_t overwrite = 0;                     // MOVE, COPY
    int32_t lockScope = 0, lockTimeout = 0;    // LOCK
    char* owner = nullptr;                     // LOCK
};

typedef void (*HTTPSaveURLFree)(char* url);

// One queued request of a client.
struct HTTPClientRequest {
    HTTPClientRequest();
    ~HTTPClientRequest();
    HTTPClientRequest(const HTTPClientRequest&) = delete;
    HTTPClientRequest& operator=(const HTTPClientRequest&) = delete;

    // The request target (path and query): inline up to 126 characters, else a heap copy.
    const char* GetURL() const { return longURL ? longURL : url; }
    bool SetURL(const char* text);
    bool SetURLN(const char* text, size_t length);
    // The URL as a heap text of the caller's (null when memory runs out); the request's is empty.
    char* TakeURL();
    bool URLInline() const { return longURL == nullptr; }
    // The stored save URL, freed with its release function when one is set.
    void SetSaveURL(char* text, HTTPSaveURLFree release);

    int32_t method;
    int32_t id;
    int32_t result;
    bool stopOnError;
    char* lockToken;
    bool secure;
    CHTTPHeaderBag headers;
    HTTPClientMethodData data;
    HTTPClientResponse response;
    int32_t saveResult;
    char* saveURL;
    HTTPSaveURLFree saveURLFree;
    char url[128];
    char* longURL;
    // The origin ("https://host:port") a redirect took the request to, where its answer came from;
    // empty while it is at its client's own origin.
    std::string endOrigin;
};
