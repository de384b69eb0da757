// OAuth on a request: the credential reader, the token end points under "__OAuth" and the
// authorisation that ends a login on the OAuth login page.
//
// A signed request is good once (the replay guard of http/oauth.h). A request token is exchanged
// only with the verifier that the user's authorisation handed to the client's callback, so a
// token that someone else had a user authorise cannot be exchanged without that user's redirect.
// A request whose token names a web session takes that session only when every check passed.
#include "http/auth/oauth_session.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "auth_text.h"
#include "charset/digest.h"
#include "http/auth/http_credentials.h"
#include "http/http_methods.h"
#include "http/http_session.h"
#include "http/auth/oauth.h"
#include "http/percent_coding.h"
#include "http/rules/rule_docs.h"
#include "http/auth/web_sessions.h"
#include "inetcli/inet_client.h"
#include "mime/inet_date.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"
#include "zp/zp_random.h"
#include "zp/zp_string.h"
#include "zp/zp_task.h"

namespace {

constexpr uint32_t kOAuth1 = kAuthBrowserOAuth1;
constexpr uint32_t kOAuth2 = kAuthBrowserOAuth2;

using authtext::CopyCut;

std::string Decoded(const std::string& text) {
    std::string out(text.size() + 1, '\0');
    size_t n = PercentDecodeN(text.data(), text.size(), out.data(), out.size(), kCPUTF8);
    out.resize(n);
    return out;
}

bool IsFormPost(CICHTTP& s) {
    if (strcmp(s.methodName, "POST") != 0) return false;
    const HTTPHeaderPair* ct = s.reqHeaders.Find("content-type");
    std::string v = ct ? ct->GetValue() : "";
    v = v.substr(0, v.find(';'));
    size_t a = v.find_first_not_of(" \t");
    size_t b = v.find_last_not_of(" \t");
    v = a == std::string::npos ? std::string() : v.substr(a, b - a + 1);
    return strcasecmp(v.c_str(), "application/x-www-form-urlencoded") == 0;
}

// The request's body as text (read first when the decoder has not read it).
std::string BodyText(CICHTTP& s) {
    if (!s.hPostData && !s.bodyReceived) s.GetRequestBody(&s.hPostData);
    std::string body;
    if (!s.hPostData) return body;
    if (void* p = ZPLockHandle(s.hPostData)) {
        uint64_t size = ZPGetHandleSize64(s.hPostData);
        body.assign(static_cast<const char*>(p), size ? size_t(size - 1) : 0);
        body.resize(strnlen(body.c_str(), body.size()));
        ZPUnlockHandle(s.hPostData);
    }
    return body;
}

// The host and port of the Host header ("name", "name:port", "[v6]:port"); port 0 when none.
void HostHeaderParts(CICHTTP& s, std::string* host, uint16_t* port) {
    const HTTPHeaderPair* h = s.reqHeaders.Find("host");
    std::string v = h ? h->GetValue() : "";
    *port = 0;
    size_t colon = v.rfind(':');
    if (colon != std::string::npos && v.find(']', colon) == std::string::npos) {
        *port = uint16_t(atoi(v.c_str() + colon + 1));
        v.resize(colon);
    }
    *host = v;
}

// The request as the signature checks see it.
tOAuthRequest OAuthRequestOf(CICHTTP& s) {
    tOAuthRequest r;
    r.method = s.methodName;
    std::string headerHost;
    uint16_t headerPort = 0;
    HostHeaderParts(s, &headerHost, &headerPort);
    r.connSecure = s.isSecure || s.connTLSMode;
    // The client signed the name and port it reached the site by.
    r.host = s.requestHost[0] ? s.requestHost : !headerHost.empty() ? headerHost : s.serverHostName;
    r.port = headerPort ? headerPort : r.connSecure ? 443 : 80;
    r.siteSecure = s.siteTLSMode == 1;
    std::string_view target = s.origRequest;
    target.remove_prefix(std::min(target.size(), target.find(' ') + 1));
    target = target.substr(0, target.rfind(' '));
    while (!target.empty() && target.back() == ' ') target.remove_suffix(1);
    target = target.substr(0, target.find('?'));
    // An absolute target: its path.
    if (size_t scheme = target.find("://"); scheme != std::string_view::npos && target.find('/') > scheme) {
        size_t slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    r.rawPath = std::string(target);
    r.path = Decoded(r.rawPath);
    if (const HTTPHeaderPair* a = s.reqHeaders.Find("authorization")) r.authorization = a->GetValue();
    if (s.pURLArgs)
        for (int32_t i = 0; i < s.pURLArgs->Count(); i++)
            if (const URLArg* a = s.pURLArgs->Nth(i); a && a->name)
                r.urlArgs.emplace_back(a->name, a->value ? std::optional<std::string>(a->value) : std::nullopt);
    r.formBody = IsFormPost(s);
    if (r.formBody) r.body = BodyText(s);
    r.siteKey = s.curServerAlias;
    return r;
}

const COAuthClients* Clients() { return HTTPRuleDocs().oauthClients.get(); }

// One yield of the connection's task in a long signature check.
void YieldTask() {
    if (ZPTaskCurrent()) ZPTaskYield();
}

// The OAuth record of the session's connection when it names the client and site.
const OAuthVerifierRecord* GrantOf(CICHTTP& s, const char* consumerKey, const char** why) {
    auto* rec = s.keyConnection ? static_cast<const OAuthVerifierRecord*>(s.keyConnection->GetRecord(kConnRecOAuthVerifier))
                                : nullptr;
    *why = !rec ? "No session data found (OAuth1 - User)"
         : strcasecmp(rec->consumerKey, consumerKey) != 0
             ? "Client user ID does not match session client userID (OAuth1 - User)"
         : strcasecmp(rec->siteName, s.curServerAlias) != 0 ? "Cross site login attempt (OAuth1 - User)"
                                                            : nullptr;
    return *why ? nullptr : rec;
}

// The login fields that a session lookup or a login form put into the request, given back.
void DropCredentials(CICHTTP& s) {
    s.keyConnection = nullptr;
    s.userID[0] = 0;
    s.WipeCredentials();
    s.loginType = 0;
    s.loginDigestKind = 0;
}

bool LookupSession(CICHTTP& s, const char* text) {
    uint64_t key = 0;
    if (!ParseSessionKeyText(text, &key)) return false;
    int32_t client = s.pURLParser ? int32_t(s.pURLParser->LoginClientID()) : 0;
    return s.FindSessionKey(s.requestHost[0] ? s.requestHost : nullptr, client, uint32_t(key >> 32), uint32_t(key),
                            true, nullptr, 0);
}

}  // namespace

void ReleaseOAuthVerifierRecord(CICMGConnObject*, void* record) {
    auto* r = static_cast<OAuthVerifierRecord*>(record);
    if (!r) return;
    UncountOAuthGrant(r->siteName);
    OPENSSL_cleanse(r->tokenSecret, sizeof r->tokenSecret);
    delete r;
}

namespace {

// The "oauth_" pairs of a form body handed to take (name, decoded value); a name of 64 characters
// or more, or a value of 255 or more, is skipped.
template <class Take>
void TakeFormBodyParams(CICHTTP& s, Take&& take) {
    std::string body = BodyText(s);
    size_t at = 0;
    while (at < body.size()) {
        size_t end = body.find('&', at);
        if (end == std::string::npos) end = body.size();
        std::string pair = body.substr(at, end - at);
        at = end + 1;
        size_t eq = pair.find('=');
        if (eq == std::string::npos || eq >= 64 || pair.size() - eq - 1 >= 255) continue;
        if (strncasecmp(pair.c_str(), "oauth_", 6) != 0) continue;
        std::string value = pair.substr(eq + 1);
        for (char& c : value)
            if (c == '+') c = ' ';
        take(pair.substr(0, eq), Decoded(value).substr(0, 255));
    }
}

}  // namespace

ZPErr GetOAuthCredentials(CICHTTP& s, int32_t mode, const char** message, char* consumerKey, size_t keySize,
                          char* token, size_t tokenSize, tOAuthExtras* extras) {
    if (consumerKey && keySize) consumerKey[0] = 0;
    if (token && tokenSize) token[0] = 0;
    const char* msg = nullptr;
    ZPErr result = 1010;
    auto fail = [&](const char* text, ZPErr code) {
        if (message) *message = text;
        return code;
    };
    const uint32_t modes = s.settings.allowedAuthModes;
    if (!(modes & (kOAuth1 | kOAuth2))) return fail("prohibited auth type (OAuth)", 1010);
    if (!s.authRealm[0])
        ZPStrNCopy(s.authRealm, s.requestHost[0] ? s.requestHost : s.serverHostName, sizeof s.authRealm - 1);

    tOAuthParams params;
    std::string callback, verifier;
    // A parameter of the request; the callback and verifier are kept aside.
    auto take = [&](const std::string& name, const std::string& value) {
        if (name == "oauth_callback") callback = value;
        else if (name == "oauth_verifier") verifier = value;
        return OAuthAddParam(&params, name.c_str(), value.c_str()) != 0;
    };

    // The Authorization header of the scheme OAuth.
    std::vector<std::pair<std::string, std::string>> pairs;
    const HTTPHeaderPair* auth = s.reqHeaders.Find("authorization");
    if (auth && OAuthHeaderPairs(auth->GetValue(), &pairs)) {
        for (auto& [pairName, value] : pairs) {
            std::string name = pairName;
            for (;;) {
                if (name == "realm") {
                    if (value != s.authRealm) return fail("invalid realm (OAuth)", 1010);
                    break;
                }
                // Values of the header are percent-encoded.
                if ((modes & kOAuth1) && take(name, Decoded(value))) break;
                // A protocol parameter that is not one of the recorded ones (the callback, the
                // verifier) is never a token, nor does a token replace the OAuth 1 token.
                if (strncasecmp(name.c_str(), "oauth_", 6) == 0) {
                    if (name == "oauth_callback") callback = Decoded(value);
                    else if (name == "oauth_verifier") verifier = Decoded(value);
                    break;
                }
                if (!(modes & kOAuth2) || (params.present & kOAuthHasToken)) break;
                // An OAuth 2 token: the name up to its first blank; what follows is a name again.
                size_t blank = name.find(' ');
                std::string bearer = name.substr(0, blank).substr(0, 64);
                CopyCut(params.token, sizeof params.token, bearer.c_str());
                params.present |= kOAuthHasBearer;
                size_t next = blank == std::string::npos ? blank : name.find_first_not_of(' ', blank);
                if (next == std::string::npos) break;
                name = name.substr(next);
            }
        }
    }
    // URL arguments.
    if (s.pURLArgs)
        for (int32_t i = 0; i < s.pURLArgs->Count(); i++)
            if (const URLArg* a = s.pURLArgs->Nth(i); a && a->name && a->value) take(a->name, a->value);
    // A form body, when the parameters are not complete yet: its "oauth_" pairs.
    if (!OAuthHasRequiredParams(mode, params) && IsFormPost(s)) TakeFormBodyParams(s, take);

    const COAuthClients* clients = Clients();
    std::string tokenSecret;
    std::string clientKey = params.consumerKey;
    if (params.present & kOAuthHasMethod) {
        // OAuth 1.
        if (!(modes & kOAuth1)) return fail("prohibited auth type (OAuth1)", 1010);
        if (params.duplicate) return fail("duplicated parameters (OAuth1)", 1017);
        if (!OAuthHasRequiredParams(mode, params)) return fail("missing required parameters (OAuth1)", 1010);
        if (params.signatureMethod == kOAuthPlaintext && !s.isSecure && !s.connTLSMode) {
            // The secrets themselves would cross the network in clear.
            ZPErr code = 1010;
            if (s.siteTLSMode == 2 || s.siteTLSMode == 3 || s.siteTLSMode == 4) {
                s.HTTPSendResponse(kReplyTLSRequired);
                code = 7105;
            }
            return fail("PLAINTEXT signature method requires secure connection (OAuth1)", code);
        }
        bool userSession = false;
        if ((params.present & kOAuthHasToken) && mode == 0) {
            // A user token: the session key of a web session that an OAuth login granted.
            if (!LookupSession(s, params.token)) return fail("User session not found (OAuth1)", 1081);
            userSession = true;
            const char* why = nullptr;
            const OAuthVerifierRecord* rec = GrantOf(s, params.consumerKey, &why);
            if (!rec) {
                DropCredentials(s);
                return fail(why, 1081);
            }
            tokenSecret = rec->tokenSecret;
            // The check may yield to other tasks: the session is taken after it, looked up again.
            DropCredentials(s);
        } else if (params.present & kOAuthHasToken) {
            // A request token being exchanged.
            const tOAuthSession* entry = HTTPOAuthSessions().Find(params.token);
            if (!entry) return fail("Client session not found (OAuth1)", 1081);
            if (strcasecmp(entry->consumerKey.c_str(), params.consumerKey) != 0)
                return fail("Client user ID does not match session client userID (OAuth1 - Client)", 1081);
            clientKey = entry->consumerKey;
            tokenSecret = entry->tokenSecret;
        }
        tOAuthRequest request = OAuthRequestOf(s);
        request.yield = YieldTask;
        if (params.signatureMethod == kOAuthHMACSHA1 || params.signatureMethod == kOAuthRSASHA1) {
            result = CheckOAuth1Signature(params, request, clients, tokenSecret.c_str(), clientKey.c_str(),
                                          &HTTPOAuthReplays(), &msg);
        } else if (params.signatureMethod == kOAuthPlaintext) {
            result = CheckOAuth1Plaintext(params.signature, clients, request.siteKey.c_str(), clientKey.c_str(),
                                          tokenSecret.c_str(), &msg);
        }
        OPENSSL_cleanse(tokenSecret.data(), tokenSecret.size());
        if (userSession && result == 0) {
            const char* why = nullptr;
            if (!LookupSession(s, params.token) || !GrantOf(s, params.consumerKey, &why)) {
                DropCredentials(s);
                msg = why ? why : "User session not found (OAuth1)";
                result = 1081;
            } else {
                s.loginType = 64;
            }
        }
    } else {
        // OAuth 2: the token is a session key.
        if (!(params.present & kOAuthHasBearer)) return fail("missing required parameters (OAuth)", 1010);
        if (!(modes & kOAuth2)) return fail("prohibited auth type (OAuth2)", 1010);
        if (LookupSession(s, params.token)) {
            s.loginType = 64;
            result = 0;
        }
    }
    if (result == 0 && !msg) {
        CopyCut(consumerKey, keySize, clientKey.c_str());
        CopyCut(token, tokenSize, params.token);
        if (extras) {
            extras->callback = callback;
            extras->verifier = verifier;
        }
    }
    if (msg && message) *message = msg;
    return result;
}

// ---- the token end points ----

namespace {

// A 200 answer of a form-encoded body.
void SendFormAnswer(CICHTTP& s, const std::string& body) {
    s.statusCode = 200;
    s.HTTPSendHeaders(HTTPHead(200).Type("application/x-www-form-urlencoded").Length(int64_t(body.size())).Expires(0));
    if (!s.isHeadRequest) s.SndBinaryData(body.data(), int64_t(body.size()));
    s.FlushOutput();
    s.curOp = opDone;
}

bool TLSRequired(CICHTTP& s) {
    if (s.siteTLSMode != 3 || s.isSecure || s.connTLSMode) return false;
    s.HTTPSendResponse(kReplyTLSRequired);
    return true;
}

const char* LoginToken(CICHTTP& s) {
    const char* t = s.pURLArgs ? s.pURLArgs->GetValue("oauth_token") : nullptr;
    return t && *t && HTTPOAuthSessions().Find(t) ? t : nullptr;
}

// Verifiers compare in constant time ("%016llX", any letter case).
bool SameVerifier(const std::string& given, uint64_t verifier) {
    if (!verifier || given.size() != 16) return false;
    char want[17];
    snprintf(want, sizeof want, "%016llX", static_cast<unsigned long long>(verifier));
    std::string g = given;
    for (char& c : g) c = char(toupper(static_cast<unsigned char>(c)));
    bool same = CRYPTO_memcmp(g.data(), want, 16) == 0;
    OPENSSL_cleanse(want, sizeof want);
    return same;
}

ZPErr Initiate(CICHTTP& s) {
    if (TLSRequired(s)) return 0;
    const char* msg = nullptr;
    char key[4096];
    tOAuthExtras extras;
    ZPErr r = GetOAuthCredentials(s, 1, &msg, key, sizeof key, nullptr, 0, &extras);
    if (s.curOp == opDone) return 0;
    if (r) {
        if (s.logLevel >= 2) HTTPLog(2, "OAuth client login failed, rc=%d, msg=\"%s\"", int(r), msg ? msg : "");
        s.HTTPSendResponse(401, kMsgLoginRequired, nullptr, r, nullptr, true);
        return 0;
    }
    std::string host;
    uint16_t port = 0;
    HostHeaderParts(s, &host, &port);
    const char* site = s.requestHost[0] ? s.requestHost : !host.empty() ? host.c_str() : s.serverHostName;
    const tOAuthSession* entry =
        HTTPOAuthSessions().Create(key, site, extras.callback.empty() ? nullptr : extras.callback.c_str());
    if (!entry) {
        // The consumer holds as many live tokens as it may (or no memory).
        HTTPLog(2, "OAuth client login: unable to add session");
        s.HTTPSendResponse(500, kMsgNoResources, nullptr, 7000, nullptr, true);
        return 0;
    }
    std::string body = "oauth_token=" + entry->token + "&oauth_token_secret=" + entry->tokenSecret +
                       "&oauth_callback_confirmed=true";
    SendFormAnswer(s, body);
    OPENSSL_cleanse(body.data(), body.size());
    return 0;
}

ZPErr LoginForm(CICHTTP& s) {
    if (!LoginToken(s)) {
        s.HTTPSendResponse(400, kMsgBadRequest, nullptr, 0, nullptr, true);
        return 0;
    }
    snprintf(s.settings.plugin, sizeof s.settings.plugin, "OAuth");
    if (!s.hPostData && !s.bodyReceived) {
        if (ZPErr r = s.GetRequestBody(&s.hPostData)) return r;
    }
    // The form may name a page to go to afterwards ("origurl"): the OAuth login goes to the
    // client's callback whatever it says, with the token of this request.
    std::string path = s.curHTTPPath;
    std::unique_ptr<CURLArgList> args = std::move(s.pURLArgs);
    ZPErr r = ProcessLoginForm(s, s.hPostData);
    s.pURLArgs = std::move(args);
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", path.c_str());
    if (s.pURLParser) s.pURLParser->IURLParser(s.curHTTPPath);
    s.curOp = opOAuth;
    s.statusCode = 0;
    s.vkeyState = 0;
    if (r == kCredBadForm) {
        s.HTTPSendResponse(400, kMsgRequestFailed, nullptr, kCredBadForm, nullptr, true);
        return 0;
    }
    if (r || (!s.userID[0] && s.loginDigestKind != 11)) {
        // A form without a user's credentials is answered as the login page is: the token is
        // authorised by a user's login only, never by the public one.
        DropCredentials(s);
        s.SendLoginPage();
        return 0;
    }
    return 0;
}

// The OAuth login page asked for again with the credentials its challenge offered (Basic, or
// Digest under the challenge's nonce): that user's login authorises the token, as the login
// form's does. Other schemes are no user's consent here: an OAuth-signed request is a client
// acting for the user, not the user (it could otherwise grant tokens to itself and others).
ZPErr BrowserLogin(CICHTTP& s) {
    const uint32_t modes = s.settings.allowedAuthModes;
    const HTTPHeaderPair* auth = s.reqHeaders.Find("authorization");
    const char* v = auth ? auth->GetValue() : "";
    while (*v == ' ' || *v == '\t') v++;
    auto scheme = [&](const char* name) {
        size_t n = strlen(name);
        return strncasecmp(v, name, n) == 0 && (v[n] == ' ' || v[n] == '\t' || v[n] == 0);
    };
    bool browser = ((modes & kAuthBrowserBasic) && scheme("Basic")) || ((modes & kAuthBrowserDigest) && scheme("Digest"));
    // The realm of the challenges, which a Digest response is made over.
    if (!s.authRealm[0])
        ZPStrNCopy(s.authRealm, s.requestHost[0] ? s.requestHost : s.serverHostName, sizeof s.authRealm - 1);
    ZPErr r = browser ? GetAuthHeaderCredentials(s) : kCredNone;
    if (r || (!s.userID[0] && s.loginDigestKind != 11)) {
        // No usable credentials (or a stale challenge): the page's answer again, with fresh
        // challenges; the token stays as it is.
        DropCredentials(s);
        s.SendLoginPage();
        return 0;
    }
    // The login step logs the user in; the authorisation runs on that login.
    s.curOp = opOAuth;
    s.statusCode = 0;
    return 0;
}

ZPErr Validate(CICHTTP& s) {
    if (TLSRequired(s)) return 0;
    const char* msg = nullptr;
    char token[256];
    tOAuthExtras extras;
    ZPErr r = GetOAuthCredentials(s, 2, &msg, nullptr, 0, token, sizeof token, &extras);
    if (s.curOp == opDone) return 0;
    if (r) {
        if (s.logLevel >= 2) HTTPLog(2, "OAuth client token fetch failed, rc=%d, msg=\"%s\"", int(r), msg ? msg : "");
        s.HTTPSendResponse(401, kMsgLoginRequired, nullptr, r, nullptr, true);
        return 0;
    }
    COAuthSessionMap& map = HTTPOAuthSessions();
    const tOAuthSession* entry = map.Find(token);
    uint64_t key = 0;
    OAuthVerifierRecord record;
    bool found = false;
    if (entry) {
        key = entry->sessionKey;
        // Only the client that received the user's redirect holds the verifier.
        bool verified = SameVerifier(extras.verifier, entry->verifier);
        if (key && verified) {
            int32_t client = s.pURLParser ? int32_t(s.pURLParser->LoginClientID()) : 0;
            if (s.FindSessionKey(s.requestHost[0] ? s.requestHost : nullptr, client, uint32_t(key >> 32),
                                 uint32_t(key), true, nullptr, 0) &&
                s.keyConnection) {
                if (auto* rec =
                        static_cast<const OAuthVerifierRecord*>(s.keyConnection->GetRecord(kConnRecOAuthVerifier))) {
                    record = *rec;
                    found = true;
                }
            }
            // The session is not this request's login.
            DropCredentials(s);
        } else if (key) {
            HTTPLog(2, "OAuth client token fetch refused: the verifier does not match");
        }
        map.Remove(token);
    }
    if (!found) {
        s.HTTPSendResponse(kReplyLoginRequired);
        return 0;
    }
    char head[64];
    snprintf(head, sizeof head, "oauth_token=%016llX&oauth_token_secret=", static_cast<unsigned long long>(key));
    std::string body = std::string(head) + record.tokenSecret;
    OPENSSL_cleanse(record.tokenSecret, sizeof record.tokenSecret);
    SendFormAnswer(s, body);
    OPENSSL_cleanse(body.data(), body.size());
    return 0;
}

}  // namespace

ZPErr HTTPDecodeOAuthRequest(CICHTTP& s) {
    CURLParser* u = s.pURLParser.get();
    const char* second = u && u->SegmentCount() == 2 ? u->Segment(1) : nullptr;
    bool post = strcmp(s.methodName, "POST") == 0;
    bool get = strcmp(s.methodName, "GET") == 0;
    if (second && post && strcasecmp(second, "Initiate") == 0) return Initiate(s);
    if (second && get && strcasecmp(second, "Login") == 0) {
        if (!LoginToken(s)) {
            s.HTTPSendResponse(400, kMsgBadRequest, nullptr, 0, nullptr, true);
            return 0;
        }
        snprintf(s.settings.plugin, sizeof s.settings.plugin, "OAuth");
        // No login form is served here: the login page's answer (the browser's own login or a
        // refusal), as the OAuth end point's, not sent round to the site's login space; the
        // browser's repeat with the user's credentials goes on to the login.
        return BrowserLogin(s);
    }
    if (second && post && strcasecmp(second, "Login") == 0) return LoginForm(s);
    if (second && post && strcasecmp(second, "Validate") == 0) return Validate(s);
    s.HTTPSendResponse(kReplyNotFound);
    return 0;
}

// ---- the authorisation after the OAuth login ----

namespace {

class OAuthAuthorisation : public HTTPOperation {
  public:
    void FirstStep(CICHTTP& s) override {
        if (!s.isUserLogin || !s.userLoggedIn) {
            s.HTTPSendResponse(kReplyLoginRequired);
            return;
        }
        const char* token = s.pURLArgs ? s.pURLArgs->GetValue("oauth_token") : nullptr;
        uint64_t verifier = 0;
        while (!verifier) verifier = ZPRandomSecure64();
        COAuthSessionMap& map = HTTPOAuthSessions();
        uint64_t key = s.GetSessionKey();
        const tOAuthSession* entry = token && key && map.Attach(token, key, verifier) ? map.Find(token) : nullptr;
        if (!entry) {
            s.CoreLogout(1, -1);
            s.HTTPSendResponse(500, kMsgRequestFailed, nullptr, 1010, nullptr, true);
            return;
        }
        auto* rec = new (std::nothrow) OAuthVerifierRecord;
        uint8_t secretKey[20];
        if (!rec || !ZPRandomSecureBytes(secretKey, sizeof secretKey)) {
            delete rec;
            s.CoreLogout(1, -1);
            s.HTTPSendResponse(500, kMsgNoResources, nullptr, 7000, nullptr, true);
            return;
        }
        CopyCut(rec->consumerKey, sizeof rec->consumerKey, entry->consumerKey.c_str());
        CopyCut(rec->siteName, sizeof rec->siteName, s.curServerAlias);
        // The secret the client signs with from now on: an HMAC of the grant under a key from
        // the kernel's random source.
        char date[64] = {};
        FormatInetDate(ZPSeconds(ServerClockCallback()), date, sizeof date, kZPTZUTC, kZPTZUTC);
        char text[2048];
        snprintf(text, sizeof text, "%s:%s:%s", rec->consumerKey, rec->siteName, date);
        CSHA1 sha;
        bool ok = HMACDigest(&sha, secretKey, sizeof secretKey, text, strlen(text));
        OPENSSL_cleanse(secretKey, sizeof secretKey);
        if (ok) HexEncodeLower(rec->tokenSecret, sha.GetDigest(), 20);
        CICMGConnObject* conn = s.Connection();
        if (!ok || !conn || !conn->SetRecord(kConnRecOAuthVerifier, rec, ReleaseOAuthVerifierRecord)) {
            OPENSSL_cleanse(rec->tokenSecret, sizeof rec->tokenSecret);
            delete rec;
            s.CoreLogout(1, -1);
            s.HTTPSendResponse(500, kMsgNoResources, nullptr, 7000, nullptr, true);
            return;
        }
        CountOAuthGrant(rec->siteName);
        // The callback learns which token was authorised and its verifier (both, as clients read
        // them from it).
        char target[4096];
        snprintf(target, sizeof target, "%s%coauth_token=%s&oauth_verifier=%016llX", entry->callback.c_str(),
                 strchr(entry->callback.c_str(), '?') ? '&' : '?', entry->token.c_str(),
                 static_cast<unsigned long long>(verifier));
        s.keepAliveLeft = 0;
        s.statusCode = 302;
        s.HTTPSendHeaders(HTTPHead(302).Location(target));
        s.FlushOutput();
        s.curOp = opDone;
    }
    void Event(CICHTTP&, int32_t, int32_t, MLItem*) override {}
};

OAuthAuthorisation gAuthorisation;

}  // namespace

void HTTPInstallOAuthOperation() {
    HTTPRegisterOperation(opOAuth, &gAuthorisation, "auth");
}
