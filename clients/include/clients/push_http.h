// The pushes that go through the outbound HTTP client: Android (the messaging service's v1 API,
// authorised by an OAuth 2.0 access token that a signed service-account assertion buys, or its
// legacy API with a server key), BlackBerry (PAP to an enterprise or the public push server) and
// Windows Phone (tile and toast notices to the device's channel URI). Each runs on its agent's
// task with the agent's own HTTP client and header bag.
//
// The answer's status decides an item's fate for all three: 2xx done; 429 and 5xx tried again
// after a back-off; other statuses dropped with a line in the log. A v1 push answered 401 drops
// the cached access token and goes once more with a new one.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

class CHTTPClient;
class CNotifyPush;

// ---- JSON, as far as the pushes need it ----

// One member of a JSON object's top level: strings decoded (escapes and \u pairs to UTF-8),
// numbers and the literals as their text, nested objects and arrays as kind 'o' with no value.
struct PushJSONMember {
    std::string key, value;
    char kind = 's';  // 's' string, 'n' number, 'l' true/false/null, 'o' object or array
};
// Reads a JSON object (any spacing; nesting at most 64 deep, at most 1,000 members). False for
// anything that is not one whole object.
bool ReadPushJSONObject(const char* text, size_t length, std::vector<PushJSONMember>* members);
const PushJSONMember* FindPushJSONMember(const std::vector<PushJSONMember>& members, const char* key);
// Appends text as a JSON string, quoted and escaped (controls as \u00XX).
void AppendPushJSONString(std::string* out, const std::string& text);

// ---- the service account and its assertion ----

// The values of a service-account key file (the messaging service's JSON form). The private key
// text is wiped when the record goes.
struct ServiceAccountRecord {
    ServiceAccountRecord() = default;
    ~ServiceAccountRecord();
    ServiceAccountRecord(const ServiceAccountRecord&) = delete;
    ServiceAccountRecord& operator=(const ServiceAccountRecord&) = delete;
    void WipeKey();

    std::string type, projectId, privateKeyId, privateKey, clientEmail, clientId, authURI, tokenURI,
        authProviderCertURL, clientCertURL, universeDomain;
};
// Reads a key file's text: false (why says what is missing) when it is not a service account
// with project, key id, key, e-mail and token URI.
bool ParseServiceAccount(const char* text, size_t length, ServiceAccountRecord* out, std::string* why);
// The same from a file of at most 64 KB; the file's text is wiped after reading.
bool ReadServiceAccountFile(const char* path, ServiceAccountRecord* out, std::string* why);

// base64url without padding (RFC 4648 section 5).
std::string Base64URLEncode(const void* bytes, size_t count);
// Seconds since 1970 UTC (tests may put a clock of their own in place; null restores the system's).
int64_t UnixTimeNow();
void SetUnixTimeSource(int64_t (*now)());
// base64url(header) "." base64url(claims); "" on failure.
std::string JWTSigningInput(const char* alg, const std::string& kid, const std::string& claims);
// The RS256 signature (RSASSA-PKCS1-v1_5 with SHA-256) of the input; "" on failure.
std::string JWTSign(EVP_PKEY* key, const std::string& input);
// The signed assertion for the token request; "" on failure.
std::string MakeServiceAccountJWT(EVP_PKEY* key, const ServiceAccountRecord& account, const std::string& scope);
// The messaging service's OAuth scope.
extern const char kPushFCMScope[];

// One Android agent's access tokens: bought with the service account's assertion, cached until
// they expire.
class PushTokenSource {
  public:
    // account: the settings' key file is read when null.
    explicit PushTokenSource(std::unique_ptr<ServiceAccountRecord> account = nullptr);
    ~PushTokenSource();
    PushTokenSource(const PushTokenSource&) = delete;
    PushTokenSource& operator=(const PushTokenSource&) = delete;

    // The cached token, or a new one when there is none or it has expired; null when none could
    // be had.
    const char* GetAccessToken();
    bool IsExpired() const;
    // Forgets the token (the service refused it).
    void DropToken();
    // The form body of the token request; "" when the key does not read.
    std::string BuildTokenRequest();
    // 0 when a token came, else -1 or the run's failure; *status: the answer's status (0: none).
    int32_t RequestToken(const char* url, const std::string& body, int32_t* status = nullptr);
    // A token answer: stores token and expiry when it holds access_token, a positive expires_in
    // and token_type Bearer.
    bool ParseTokenResponse(const char* text, size_t length);
    // Reads the account's key once; false ever after when it did not read (logged once).
    bool ReadPrivateKey();

    const ServiceAccountRecord* Account() const { return fAccount.get(); }
    bool KeyRefused() const { return fKeyRefused; }
    CHTTPClient& HTTP() { return *fHTTP; }
    int64_t Expiry() const { return fExpiry; }
    uint64_t TokenRequests() const { return fRequests; }

  private:
    std::unique_ptr<ServiceAccountRecord> fAccount;
    EVP_PKEY* fKey = nullptr;
    bool fKeyRefused = false;
    std::unique_ptr<CHTTPClient> fHTTP;
    std::string fToken;
    int64_t fExpiry = 0;
    uint64_t fRequests = 0;
};

// ---- shared by the three kinds ----

// What an answer's status makes of an item.
enum class PushOutcome { done, retry, drop };
PushOutcome PushOutcomeOf(int32_t status);

// The Android message bodies.
std::string AndroidV1Body(const std::string& token, const std::string& subject, const std::string& name, int32_t unread,
                          bool silent);
std::string AndroidLegacyBody(const std::string& token, const std::string& subject, const std::string& name,
                              int32_t unread, bool silent);
// The v1 send URL: base ":443" (when base names no port) "/v1/projects/<project>/messages:send".
std::string AndroidV1URL(const std::string& base, const std::string& project);

// The BlackBerry item line ("C:1-0-0000002A-00000001:3"; "" for a message without a MessageID) and the PAP body (multipart/related; "" when it cannot be made).
struct MLItem;
std::string BlackBerryItemLine(const MLItem* item);
std::string BuildPAPMessage(bool isBIS, const MLItem* item, const uint8_t* token, size_t tokenLength,
                            uint16_t devicePort, int64_t unixNow);
// The Windows Phone tile (count; with an object name its back title and content) and toast.
std::string WinPhoneTile(uint32_t unread, const std::string& name, const std::string& subject, int64_t unixNow);
std::string WinPhoneToast(const std::string& name, const std::string& subject);

// XML text escaping into out (size bytes, always terminated): no entity is cut.
void XMLEscape(const char* text, char* out, size_t size);
std::string XMLEscape(const std::string& text);
// "%04d-%02d-%02dT%02d:%02d:%02dZ" of a time in seconds since 1970.
std::string FormatISO8601UTC(int64_t unixSeconds);
