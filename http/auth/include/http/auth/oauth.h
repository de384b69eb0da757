// OAuth 1.0 for registered client applications: the request tokens handed out until a client
// exchanges them, the parameters gathered from one request, and the checks of a signed request
// (HMAC-SHA1 in this gateway's own form and in RFC 5849's, PLAINTEXT), with the timestamp window
// and the nonces that make a signed request good for one use only.
//
// Nothing here reads a session: the caller describes the request in a tOAuthRequest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/rules/rule_docs.h"

// The client of the site and consumer key (case counts), else that of "*" and the key; null when
// none or without a table.
const tOAuthClient* FindOAuthClient(const COAuthClients* table, const char* site, const char* consumerKey);

// ---- request tokens ----

struct tOAuthSession {
    std::string token;        // "%08X-%08X-%016X": HashStr of host and consumer key, a random number
    std::string consumerKey;  // at most 63 characters
    std::string tokenSecret;  // 40 lower-case hexadecimal digits from the secure random source
    std::string callback;     // empty when none was given
    int64_t expiry = 0;       // seconds of the map's clock
    uint64_t sessionKey = 0;  // the user's session key once the user logged in
    uint64_t verifier = 0;    // the verifier handed to the callback, 0 until then
};

// The request tokens of the server. Each token lives kLifetime seconds from its creation or its
// last Attach; expired tokens are dropped by the lookup that meets them and by a sweep that any
// call runs once kSweepInterval seconds have passed since the last one, so tokens nobody asks for
// again do not pile up. A consumer holds at most kPerConsumerCap live tokens: Create refuses more.
class COAuthSessionMap {
  public:
    static constexpr int64_t kLifetime = 900;
    static constexpr int64_t kSweepInterval = 60;
    static constexpr size_t kPerConsumerCap = 200;
    static constexpr size_t kKeyMax = 63;

    // The clock in seconds; the monotonic clock when null.
    explicit COAuthSessionMap(int64_t (*clock)() = nullptr, size_t perConsumerCap = kPerConsumerCap);
    ~COAuthSessionMap();
    COAuthSessionMap(const COAuthSessionMap&) = delete;
    COAuthSessionMap& operator=(const COAuthSessionMap&) = delete;

    // A new token for the consumer at the site's host (callback may be null); null when the key
    // or host is missing or empty, the key is too long, or the consumer is at its cap.
    const tOAuthSession* Create(const char* consumerKey, const char* host, const char* callback);
    // The live entry of the token (letter case aside), else null; an expired entry is removed.
    const tOAuthSession* Find(const char* token);
    // Records the user's session key and a verifier and renews the token's lifetime; false when
    // the token is not live.
    bool Attach(const char* token, uint64_t sessionKey, uint64_t verifier);
    // True when an entry was removed.
    bool Remove(const char* token);
    // Drops every expired entry; returns how many.
    size_t Sweep();

    size_t Count() const { return fEntries.size(); }
    size_t CountFor(const char* consumerKey) const;

  private:
    int64_t Now() const;
    void MaybeSweep(int64_t now);
    void Erase(std::unordered_map<std::string, tOAuthSession>::iterator it);
    int64_t (*fClock)();
    size_t fCap;
    int64_t fLastSweep;
    std::unordered_map<std::string, tOAuthSession> fEntries;  // by the upper-cased token
    std::unordered_map<std::string, size_t> fPerConsumer;
};

// The server's request tokens, made on first use and kept for the life of the program.
COAuthSessionMap& HTTPOAuthSessions();
// The clock of the server's request tokens (tests give their own; null: the monotonic clock).
void HTTPSetOAuthSessionClock(int64_t (*clock)());

// ---- the parameters of one request ----

enum : uint32_t {
    kOAuthHasToken = 1,
    kOAuthHasConsumerKey = 2,
    kOAuthHasNonce = 4,
    kOAuthHasVersion = 8,
    kOAuthHasSignature = 0x10,
    kOAuthHasMethod = 0x20,
    kOAuthHasTimestamp = 0x40,
    kOAuthHasBearer = 0x80,
};
enum : int32_t { kOAuthPlaintext = 1, kOAuthHMACSHA1 = 2, kOAuthRSASHA1 = 3, kOAuthOtherMethod = -1 };

struct tOAuthParams {
    char token[65] = {};
    char consumerKey[33] = {};
    char nonce[33] = {};
    float version = 0;
    int32_t signatureMethod = 0;
    char signature[65] = {};
    int64_t timestamp = 0;
    uint32_t present = 0;
    bool duplicate = false;  // an oauth_ parameter came twice
};

// Stores the value of one of the seven parameters: 1 stored, 0 another name (case counts),
// -1 a parameter already given (the request must be refused).
int32_t OAuthAddParam(tOAuthParams* params, const char* name, const char* value);
// Mode 0 an ordinary request, 1 the request-token request (no token allowed), 2 the
// access-token request.
bool OAuthHasRequiredParams(int32_t mode, const tOAuthParams& params);

// The pairs of an Authorization header of the scheme OAuth, names without leading blanks and
// values trimmed and without one pair of enclosing double quotes; reading ends at the first pair
// with an empty name or value. False when the scheme is not OAuth.
bool OAuthHeaderPairs(const char* header, std::vector<std::pair<std::string, std::string>>* pairs);

// ---- signatures ----

// What a signature check needs to know of the request.
struct tOAuthRequest {
    std::string method;         // as received
    std::string host;           // the site's host name, without a port
    uint16_t port = 80;         // the port the request came in on
    bool siteSecure = false;    // the site is reached by https (this gateway's own form)
    bool connSecure = false;    // the request came over TLS
    std::string path;           // the request path, percent-decoded, with its leading '/'
    std::string rawPath;        // the path as the request line sent it
    std::string authorization;  // the Authorization header, empty when none
    // The URL arguments, decoded; no value for an argument without '='.
    std::vector<std::pair<std::string, std::optional<std::string>>> urlArgs;
    std::string body;       // the body, when it is a form
    bool formBody = false;  // a POST of application/x-www-form-urlencoded
    std::string siteKey;    // the site name that selects the client
    // Called every 100 URL arguments, 1000 body pairs and 1000 comparisons of the sort while a
    // base string is built, so that a large signed body does not hold the processor (null: never).
    void (*yield)() = nullptr;
};

// One parameter of a base string: normalised name and value (none for an argument without '=').
struct tOAuthBaseParam {
    std::string name;
    std::optional<std::string> value;
};

// Percent-encodes text (every byte but letters, digits and - . _ ~); with decode, an escape
// "%XY" is read first and written again, unreserved characters plain.
std::string OAuthNormalizeText(const char* text, size_t length, bool decode);
// Byte order of names, then of values, a missing value before any value: negative, 0, positive.
int CompareOAuthBaseParams(const tOAuthBaseParam& a, const tOAuthBaseParam& b);

// The base string of this gateway's own form (the signature in hexadecimal).
std::string OAuthNativeBaseString(const tOAuthRequest& request);
// The base string of RFC 5849 (the signature in base64).
std::string OAuthRFC5849BaseString(const tOAuthRequest& request);

// The timestamps and nonces of the signed requests that passed: a request is good once, and only
// within kWindow seconds of the server clock. A nonce is remembered per consumer and token until
// its timestamp leaves the window; at most kMaxNonces are held (beyond that, requests are refused
// until old nonces expire).
class COAuthReplayGuard {
  public:
    static constexpr int64_t kWindow = 300;
    static constexpr size_t kMaxNonces = 100000;
    // The wall clock in seconds since 1970; the system's when null.
    explicit COAuthReplayGuard(int64_t (*clock)() = nullptr, size_t maxNonces = kMaxNonces);
    // 0 when the request is fresh (and is now remembered), else 1017 with a message.
    int32_t Check(const char* consumerKey, const char* token, const char* nonce, int64_t timestamp,
                  const char** message);
    size_t Count() const { return fNonces.size(); }

  private:
    int64_t (*fClock)();
    size_t fMax;
    std::multimap<int64_t, std::string> fByExpiry;
    std::unordered_map<std::string, int64_t> fNonces;
};

// The server's record of the nonces of signed requests, made on first use.
COAuthReplayGuard& HTTPOAuthReplays();

// Verifies an HMAC-SHA1 (or RSA-SHA1, always refused) signature: a 40-digit hexadecimal
// signature against this gateway's base string, a base64 one against RFC 5849's, compared in
// constant time; then, when a replay guard is given, the timestamp and nonce. tokenSecret and
// consumerKey may be empty but not null. Returns 0, 1017 (refused), 1002 (no memory); *message
// receives a constant text on failure.
int32_t CheckOAuth1Signature(const tOAuthParams& params, const tOAuthRequest& request, const COAuthClients* clients,
                             const char* tokenSecret, const char* consumerKey, COAuthReplayGuard* replay,
                             const char** message);
// Verifies a PLAINTEXT signature "consumer secret&token secret" (constant time): 0 or 1010.
int32_t CheckOAuth1Plaintext(const char* signature, const COAuthClients* clients, const char* siteKey,
                             const char* consumerKey, const char* tokenSecret, const char** message);
