// The Android push: the messaging service's v1 API with an access token bought by the service
// account's signed assertion (RFC 7523, RS256), or its legacy API with the server key.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "clients/http_client.h"
#include "clients/notify_push.h"
#include "push_http_internal.h"
#include "zp/zp_format.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

#define PushLog ModuleLogOf<kLogNotify>

const char kPushFCMScope[] = "https://www.googleapis.com/auth/firebase.messaging";

namespace {

constexpr const char kPushUserAgent[] = "Rivorovovu Zirodozi Riravove Notification Agent 16.210";
constexpr const char kJSONType[] = "application/json; charset=UTF-8";
constexpr const char kGrant[] = "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer";
constexpr uint32_t kOptionV1 = 0x80, kOptionSilent = 0x20;
// Token answers are small; a longer one is refused while it is read.
constexpr uint64_t kTokenAnswerBytes = 64 * 1024;

int64_t (*gUnixClock)() = nullptr;

void LogOpenSSL(const char* what) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    PushLog(1, "%s: %s", what, text);
}

std::string MemberText(const std::vector<PushJSONMember>& m, const char* key) {
    const PushJSONMember* v = FindPushJSONMember(m, key);
    return v && v->kind == 's' ? v->value : std::string();
}

bool SafeProjectId(const std::string& p) {
    if (p.empty() || p.size() > 128) return false;
    for (char c : p)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == ':')) return false;
    return true;
}

}  // namespace

int64_t UnixTimeNow() { return gUnixClock ? gUnixClock() : int64_t(std::time(nullptr)); }
void SetUnixTimeSource(int64_t (*now)()) { gUnixClock = now; }

// ---- the service account ----------------------------------------------------------------------

ServiceAccountRecord::~ServiceAccountRecord() { WipeKey(); }

void ServiceAccountRecord::WipeKey() {
    if (!privateKey.empty()) OPENSSL_cleanse(privateKey.data(), privateKey.size());
    privateKey.clear();
    privateKey.shrink_to_fit();
}

bool ParseServiceAccount(const char* text, size_t length, ServiceAccountRecord* out, std::string* why) {
    std::vector<PushJSONMember> m;
    const bool read = ReadPushJSONObject(text, length, &m);
    struct Wipe {
        std::vector<PushJSONMember>* m;
        ~Wipe() {
            for (PushJSONMember& v : *m)
                if (!v.value.empty()) OPENSSL_cleanse(v.value.data(), v.value.size());
        }
    } wipe{&m};
    if (!read) {
        *why = "not a JSON object";
        return false;
    }
    out->type = MemberText(m, "type");
    out->projectId = MemberText(m, "project_id");
    out->privateKeyId = MemberText(m, "private_key_id");
    out->privateKey = MemberText(m, "private_key");
    out->clientEmail = MemberText(m, "client_email");
    out->clientId = MemberText(m, "client_id");
    out->authURI = MemberText(m, "auth_uri");
    out->tokenURI = MemberText(m, "token_uri");
    out->authProviderCertURL = MemberText(m, "auth_provider_x509_cert_url");
    out->clientCertURL = MemberText(m, "client_x509_cert_url");
    out->universeDomain = MemberText(m, "universe_domain");
    if (out->type != "service_account") *why = "type is not service_account";
    else if (!SafeProjectId(out->projectId)) *why = "no usable project_id";
    else if (out->privateKeyId.empty()) *why = "no private_key_id";
    else if (out->privateKey.empty()) *why = "no private_key";
    else if (out->clientEmail.empty()) *why = "no client_email";
    else if (out->tokenURI.empty()) *why = "no token_uri";
    else return true;
    out->WipeKey();
    return false;
}

bool ReadServiceAccountFile(const char* path, ServiceAccountRecord* out, std::string* why) {
    std::ifstream f(path ? path : "", std::ios::binary);
    if (!f) {
        *why = "the file does not open";
        return false;
    }
    std::string text;
    char buffer[4096];
    while (f.read(buffer, sizeof buffer) || f.gcount() > 0) {
        text.append(buffer, size_t(f.gcount()));
        if (text.size() > 64 * 1024) break;
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    bool ok = false;
    if (text.size() > 64 * 1024) *why = "the file is longer than 64 KB";
    else ok = ParseServiceAccount(text.data(), text.size(), out, why);
    OPENSSL_cleanse(text.data(), text.size());
    return ok;
}

// ---- the assertion ------------------------------------------------------------------------------

std::string Base64URLEncode(const void* bytes, size_t count) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const auto* b = static_cast<const uint8_t*>(bytes);
    std::string out;
    out.reserve((count + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < count; i += 3) {
        const uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (count - i == 1) {
        const uint32_t v = uint32_t(b[i]) << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
    } else if (count - i == 2) {
        const uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::string JWTSigningInput(const char* alg, const std::string& kid, const std::string& claims) {
    std::string header = "{\"typ\": \"JWT\", \"alg\": ";
    AppendPushJSONString(&header, alg ? alg : "");
    header += ", \"kid\": ";
    AppendPushJSONString(&header, kid);
    header += "}";
    return Base64URLEncode(header.data(), header.size()) + "." + Base64URLEncode(claims.data(), claims.size());
}

std::string JWTSign(EVP_PKEY* key, const std::string& input) {
    if (!key || input.empty()) return std::string();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) {
        LogOpenSSL("Android Push: error allocating signature memory");
        return std::string();
    }
    std::string signature;
    size_t length = 0;
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) != 1) {
        LogOpenSSL("Android Push: error locking hash");
    } else if (EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                              input.size()) != 1) {
        LogOpenSSL("Android Push: error signing hash");
    } else {
        signature.resize(length);
        if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
            LogOpenSSL("Android Push: error signing hash");
            signature.clear();
        } else {
            signature.resize(length);
        }
    }
    EVP_MD_CTX_free(ctx);
    return signature;
}

std::string MakeServiceAccountJWT(EVP_PKEY* key, const ServiceAccountRecord& account, const std::string& scope) {
    const int64_t iat = UnixTimeNow(), exp = iat + 3600;
    std::string claims = "{\"iat\": " + std::to_string(iat) + ", \"exp\": " + std::to_string(exp) + ", \"iss\": ";
    AppendPushJSONString(&claims, account.clientEmail);
    claims += ", \"aud\": ";
    AppendPushJSONString(&claims, account.tokenURI);
    claims += ", \"scope\": ";
    AppendPushJSONString(&claims, scope);
    claims += "}";
    PushLog(9, "JWT: payload: iat=%lld, exp=%lld, iss='%s', aud='%s'", static_cast<long long>(iat),
            static_cast<long long>(exp), LogEscapeText(account.clientEmail).c_str(),
            LogEscapeText(account.tokenURI).c_str());
    const std::string input = JWTSigningInput("RS256", account.privateKeyId, claims);
    const std::string signature = JWTSign(key, input);
    if (signature.empty()) return std::string();
    return input + "." + Base64URLEncode(signature.data(), signature.size());
}

// ---- the token source ---------------------------------------------------------------------------

PushTokenSource::PushTokenSource(std::unique_ptr<ServiceAccountRecord> account)
    : fAccount(std::move(account)), fHTTP(std::make_unique<CHTTPClient>()) {
    fHTTP->SetMaxResponseBytes(kTokenAnswerBytes);
    fHTTP->SetMaxRedirects(0);
}

PushTokenSource::~PushTokenSource() {
    EVP_PKEY_free(fKey);
    DropToken();
}

void PushTokenSource::DropToken() {
    if (!fToken.empty()) OPENSSL_cleanse(fToken.data(), fToken.size());
    fToken.clear();
    fExpiry = 0;
}

bool PushTokenSource::ReadPrivateKey() {
    if (fKey) return true;
    if (fKeyRefused) return false;
    std::string why;
    if (!fAccount) {
        auto a = std::make_unique<ServiceAccountRecord>();
        const std::string& path = GetPushSettings().androidServiceAccount;
        if (path.empty()) why = "no service account is configured (Android_FCM_Service_Account)";
        else if (ReadServiceAccountFile(path.c_str(), a.get(), &why)) fAccount = std::move(a);
    }
    if (fAccount) {
        // The stored key: a whole PEM text, or the base64 of a PKCS#8 key without its marker lines.
        std::string pem;
        const std::string& k = fAccount->privateKey;
        if (k.find("-----BEGIN") == std::string::npos) pem = "-----BEGIN PRIVATE KEY-----\n" + k + "\n-----END PRIVATE KEY-----\n";
        else pem = k;
        BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
        EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>("")) : nullptr;
        BIO_free(bio);
        OPENSSL_cleanse(pem.data(), pem.size());
        fAccount->WipeKey();
        if (!key) why = "the private key is not a PEM key that reads";
        else if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) why = "the private key is not an RSA key";
        else if (EVP_PKEY_get_bits(key) < 2048) why = "the private key has fewer than 2048 bits";
        else fKey = key;
        if (!fKey) EVP_PKEY_free(key);
        ERR_clear_error();
    }
    if (fKey) return true;
    fKeyRefused = true;
    PushLog(0, "Android Push: error reading private key (%s): v1 pushes are off", why.c_str());
    return false;
}

bool PushTokenSource::IsExpired() const { return fExpiry == 0 || UnixTimeNow() >= fExpiry; }

std::string PushTokenSource::BuildTokenRequest() {
    if (!ReadPrivateKey()) return std::string();
    const std::string jwt = MakeServiceAccountJWT(fKey, *fAccount, kPushFCMScope);
    if (jwt.empty()) return std::string();
    // The assertion holds only the base64url alphabet and dots: nothing to encode.
    return "assertion=" + jwt + kGrant;
}

bool PushTokenSource::ParseTokenResponse(const char* text, size_t length) {
    std::vector<PushJSONMember> m;
    if (!ReadPushJSONObject(text, length, &m)) return false;
    const PushJSONMember* token = FindPushJSONMember(m, "access_token");
    const PushJSONMember* expires = FindPushJSONMember(m, "expires_in");
    const PushJSONMember* type = FindPushJSONMember(m, "token_type");
    if (!token || token->kind != 's' || token->value.empty() || token->value.size() > 4096) return false;
    if (!type || type->kind != 's' || strcasecmp(type->value.c_str(), "Bearer") != 0) return false;
    // The token goes into a header: no controls, no blanks.
    for (char c : token->value)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
    if (!expires) return false;
    char* end = nullptr;
    const double seconds = std::strtod(expires->value.c_str(), &end);
    if ((expires->kind != 'n' && expires->kind != 's') || end == expires->value.c_str() || *end ||
        !(seconds >= 1 && seconds <= 366.0 * 86400))
        return false;
    DropToken();
    fToken = token->value;
    fExpiry = UnixTimeNow() + int64_t(seconds);
    return true;
}

int32_t PushTokenSource::RequestToken(const char* url, const std::string& body, int32_t* status) {
    if (status) *status = 0;
    CHTTPHeaderBag bag;
    if (!bag.Set("Accept", "application/json")) return 1002;
    PushPost post;
    post.url = url ? url : "";
    post.contentType = "application/x-www-form-urlencoded";
    post.body = body;
    post.userAgent = "Rivorovovu notify client";
    post.keepBytes = kTokenAnswerBytes;
    PushAnswer answer;
    fRequests++;
    const ZPErr r = RunPushPost(*fHTTP, bag, post, &answer);
    // The answer holds the token: it goes neither to the log nor to the console.
    if (r) return r;
    if (!answer.queued) return -1;
    if (status) *status = answer.status;
    if (answer.result || answer.status != 200 || !ParseTokenResponse(answer.body.data(), answer.body.size())) {
        PushLog(4, "Android Push: token request to %s answered %d: no token", LogEscapeText(post.url).c_str(),
                int(answer.status));
        return -1;
    }
    return 0;
}

const char* PushTokenSource::GetAccessToken() {
    if (!fToken.empty() && !IsExpired()) return fToken.c_str();
    const std::string body = BuildTokenRequest();
    if (body.empty()) return fToken.empty() || IsExpired() ? nullptr : fToken.c_str();
    if (RequestToken(fAccount->tokenURI.c_str(), body) != 0) DropToken();
    return fToken.empty() ? nullptr : fToken.c_str();
}

// ---- the push -----------------------------------------------------------------------------------

namespace {

void AppendAndroidNotification(std::string* out, const std::string& subject, const std::string& name, int32_t unread,
                               bool silent, bool countAsText) {
    std::string title;
    if (!name.empty()) {
        AppendPushJSONString(&title, subject + " : " + name);
        *out += "\"title\":" + title + ",";
        *out += "\"sound\":\"" + std::string(silent ? "blank" : "triangle2") + ".aiff\"";
        if (!countAsText) *out += ",";
    }
    if (!countAsText) *out += "\"notification_count\":" + std::to_string(unread);
}

}  // namespace

std::string AndroidV1Body(const std::string& token, const std::string& subject, const std::string& name, int32_t unread,
                          bool silent) {
    std::string out = "{\"message\":{\"token\":";
    AppendPushJSONString(&out, token);
    out += ",\"android\":{\"notification\":{";
    AppendAndroidNotification(&out, subject, name, unread, silent, false);
    out += "}}}}";
    return out;
}

std::string AndroidLegacyBody(const std::string& token, const std::string& subject, const std::string& name,
                              int32_t unread, bool silent) {
    std::string out = "{\"to\":";
    AppendPushJSONString(&out, token);
    if (!name.empty()) {
        out += ",\"notification\":{";
        AppendAndroidNotification(&out, subject, name, unread, silent, true);
        out += "}";
    }
    out += ",\"data\":{\"notification_count\":\"" + std::to_string(unread) + "\"}}";
    return out;
}

std::string AndroidV1URL(const std::string& base, const std::string& project) {
    std::string b = base;
    while (!b.empty() && b.back() == '/') b.pop_back();
    const size_t scheme = b.find("://");
    const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t slash = b.find('/', hostStart);
    const std::string host = b.substr(hostStart, slash == std::string::npos ? std::string::npos : slash - hostStart);
    const size_t bracket = host.rfind(']');
    const size_t colon = host.rfind(':');
    const bool hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
    // The port goes after the host, before any path of the base.
    if (!hasPort) b.insert(slash == std::string::npos ? b.size() : slash, ":443");
    return b + "/v1/projects/" + project + "/messages:send";
}

ZPErr PushToAndroid(CNotifyPush* agent, const MLItem* item, const uint8_t* token, size_t tokenLength) {
    agent->SetPort(443);
    std::string appId, name, subject;
    if (!token || tokenLength == 0 || !GetPushField(item, kPushFieldAppID, &appId, 255))
        return DropPushItem(agent, "no device token or app id", 0);
    const std::string device(reinterpret_cast<const char*>(token), tokenLength);
    GetPushField(item, kPushFieldObjectName, &name, 255);
    GetPushField(item, kPushFieldSubject, &subject, 255);
    if (name.empty() && subject.empty()) {
        PushLog(8, "Ignoring badge update");
        agent->MutableCount().dropped++;
        return 0;
    }
    const uint32_t options = uint32_t(MLItem::GetFieldLong(item, kPushFieldOptions));
    const bool v1 = options & kOptionV1, silent = options & kOptionSilent;
    const int32_t unread = int32_t(MLItem::GetFieldLong(item, kPushFieldUnread));
    const PushSettings& s = GetPushSettings();
    PushTokenSource* source = nullptr;
    if (v1) {
        if (!agent->TokenSource()) agent->SetTokenSource(std::make_unique<PushTokenSource>());
        source = agent->TokenSource();
        if (!source->ReadPrivateKey()) return DropPushItem(agent, "no service account key", 0);
    }
    const std::string host = v1 ? s.androidFCMServer : agent->Host().value_or("");
    PushLog(8, "Pushing to Android: %s on port: %d device: %s", LogEscapeText(host).c_str(), int(agent->Port()),
            LogEscapeText(device).c_str());
    CHTTPHeaderBag& bag = agent->Headers();
    if (!bag.Set("User-Agent", kPushUserAgent) || !bag.Set("Content-Type", kJSONType)) return 1002;
    PushPost post;
    post.contentType = kJSONType;
    if (v1) {
        post.url = AndroidV1URL(host, source->Account()->projectId);
        post.body = AndroidV1Body(device, subject, name, unread, silent);
    } else {
        post.url = host + "/gcm/send";
        post.body = AndroidLegacyBody(device, subject, name, unread, silent);
        if (!bag.Set("Authorization", ("key=" + s.googleAPIKey).c_str())) return 1002;
    }
    PushLog(8, "Pushing to Android: payload: %s", LogEscapeText(post.body).c_str());
    PushLog(8, "Pushing to Android: sending to: %s", LogEscapeText(post.url).c_str());
    // A v1 answer 401 says the token went stale early: a new one, and the push once more.
    for (int attempt = 0;; attempt++) {
        if (v1) {
            const char* access = source->GetAccessToken();
            if (!access) {
                PushLog(4, "Pushing to Android: no access token: tried again later");
                return kAPNSRetryLater;
            }
            if (!bag.Set("Authorization", (std::string("Bearer ") + access).c_str())) return 1002;
        }
        PushAnswer answer;
        const ZPErr r = RunPushPost(agent->HTTP(), bag, post, &answer);
        if (!answer.queued) return DropPushItem(agent, "the request could not be queued", 0);
        if (r) {
            PushLog(4, "Error: (%d) Pushing to %s on port %d", int(r), LogEscapeText(host).c_str(), int(agent->Port()));
            return r;
        }
        if (!answer.body.empty())
            ZPPrintf("Notify HTTP Response body:\n%s\n", LogEscapeText(answer.body, 2048).c_str());
        if (v1 && answer.status == 401 && attempt == 0) {
            PushLog(4, "Pushing to Android: the access token was refused: a new one");
            source->DropToken();
            continue;
        }
        switch (PushOutcomeOf(answer.status)) {
            case PushOutcome::done: agent->MutableCount().sent++; return 0;
            case PushOutcome::retry:
                PushLog(4, "Pushing to Android: deferred: status %d", int(answer.status));
                return kAPNSRetryLater;
            case PushOutcome::drop: return DropPushItem(agent, "refused", answer.status);
        }
    }
}
