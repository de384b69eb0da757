// The OAuth token end points and the OAuth scheme of the Authorization header, each request run
// through a whole session: the answers of Initiate, Login and Validate to good and bad requests
// (unknown consumers, duplicated parameters, signatures of the wrong length or value, replays,
// PLAINTEXT over plain HTTP, expired and unauthorised tokens, the cap of tokens per consumer), and
// the 404 of every other path under "__OAuth". The signatures are made here with OpenSSL's HMAC
// over base strings written out by the rules of this gateway's own form.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "http/auth/auth_room.h"
#include "http/auth/http_credentials.h"
#include "http/http_session.h"
#include "http/auth/oauth.h"
#include "http/auth/oauth_session.h"
#include "http/rules/rule_docs.h"
#include "http/auth/web_sessions.h"
#include "inetcli/inet_client.h"

namespace {

constexpr const char* kKey = "test-consumer-key";
constexpr const char* kSecret = "test-consumer-secret";

// The rules of the tests: OAuth granted (or not), and the site's TLS mode.
struct OAuthRules : HTTPRequestRules {
    uint32_t grant = 0x18000;
    int32_t tlsMode = -1;  // -1: as the site says
    bool MatchAliases(CICHTTP&, const char*, char*, size_t, bool*) override { return false; }
    bool FindURLHandler(CICHTTP&, const char*, HTTPURLHandlerMatch*) override { return false; }
    void ApplyHeaderMatchRules(CICHTTP& s, bool force) override {
        if (!force) return;
        s.settings.allowedAuthModes |= grant;
        if (tlsMode >= 0) s.siteTLSMode = tlsMode;
    }
    ZPErr ExecCGI(CICHTTP&, const char*, const char*) override { return 1081; }
};

int64_t gClockShift = 0;
int64_t ShiftedClock() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) + gClockShift;
}

std::string Encode(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(char(c));
        } else {
            char e[4];
            snprintf(e, sizeof e, "%%%02X", c);
            out += e;
        }
    }
    return out;
}

std::string Hex(const unsigned char* p, size_t n) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        out += b;
    }
    return out;
}

int gNonce = 0;

// One signed request of this gateway's own form: the parameters go into the Authorization
// header; the base string is "METHOD&http%3A%2F%2Fhost%2F" with the path encoded (its own '/'
// too), then every parameter, sorted, as "&name=value" with both encoded.
struct Signed {
    std::string method = "POST";
    std::string path = "/__OAuth/Initiate";
    std::string consumerKey = kKey, consumerSecret = kSecret;
    std::string token, tokenSecret;
    std::map<std::string, std::string> extra;  // more oauth_ parameters (callback, verifier)
    std::string signatureMethod = "HMAC-SHA1";
    int64_t timestamp = int64_t(time(nullptr));
    std::string nonce = "n" + std::to_string(++gNonce) + "-" + std::to_string(time(nullptr));
    size_t cutSignature = 0;   // characters taken off the signature
    bool spoil = false;        // a signature of the right length that does not match
    std::string moreHeader;    // appended to the header as written

    std::vector<std::pair<std::string, std::string>> Params() const {
        std::vector<std::pair<std::string, std::string>> p = {
            {"oauth_consumer_key", consumerKey}, {"oauth_nonce", nonce}, {"oauth_signature_method", signatureMethod},
            {"oauth_timestamp", std::to_string(timestamp)}, {"oauth_version", "1.0"}};
        if (!token.empty()) p.emplace_back("oauth_token", token);
        for (auto& e : extra) p.push_back(e);
        return p;
    }
    std::string Signature() const {
        if (signatureMethod == "PLAINTEXT") return consumerSecret + "&" + tokenSecret;
        auto p = Params();
        std::vector<std::pair<std::string, std::string>> enc;
        for (auto& [n, v] : p) enc.emplace_back(Encode(n), Encode(v));
        std::sort(enc.begin(), enc.end());
        std::string base = method + "&http%3A%2F%2Fdemo.example%2F" + Encode(path);
        for (auto& [n, v] : enc) base += "&" + n + "=" + v;
        std::string key = consumerSecret + "&" + tokenSecret;
        unsigned char mac[20];
        unsigned int len = 0;
        HMAC(EVP_sha1(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(base.data()), base.size(),
             mac, &len);
        std::string hex = Hex(mac, len);
        if (spoil) hex[0] = hex[0] == '0' ? '1' : '0';
        return hex.substr(0, hex.size() - cutSignature);
    }
    std::string Header() const {
        std::string h = "OAuth ";
        for (auto& [n, v] : Params()) h += n + "=\"" + v + "\", ";
        h += "oauth_signature=\"" + Signature() + "\"" + moreHeader;
        return h;
    }
    std::string Request(const std::string& body = "") const {
        std::string r = method + " " + path + " HTTP/1.1\r\nHost: demo.example\r\nAuthorization: " + Header() + "\r\n";
        if (method == "POST")
            r += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n";
        return r + "\r\n" + body;
    }
};

std::string OAuthStatusOf(const std::string& out) { return out.substr(0, out.find("\r\n")); }
int StatusCode(const std::string& out) { return out.size() > 12 ? atoi(out.c_str() + 9) : 0; }
std::string OAuthBodyOf(const std::string& out) {
    size_t at = out.find("\r\n\r\n");
    return at == std::string::npos ? "" : out.substr(at + 4);
}
std::string OAuthHeaderOf(const std::string& out, const std::string& name) {
    size_t at = out.find("\r\n" + name + ": ");
    if (at == std::string::npos || at > out.find("\r\n\r\n")) return "<none>";
    at += name.size() + 4;
    return out.substr(at, out.find("\r\n", at) - at);
}

class OAuthEndPoints : public ::testing::Test {
  protected:
    void SetUp() override {
        fOldRules = HTTPGetRequestRules();
        HTTPSetRequestRules(&rules);
        // The end points are the logins' room's, reached through its credential readers.
        fOldReaders = HTTPGetCredentialReaders();
        HTTPSetCredentialReaders(HTTPAuthCredentialReaders());
        fOldClients = std::move(HTTPRuleDocs().oauthClients);
        HTTPRuleDocs().oauthClients = std::make_unique<COAuthClients>();
        HTTPRuleDocs().oauthClients->ParseLine((std::string("*\tTest client\t") + kKey + "\t" + kSecret).c_str());
        gClockShift = 0;
        HTTPSetOAuthSessionClock(ShiftedClock);
    }
    void TearDown() override {
        // Every token the test made goes with the next sweep.
        gClockShift += 100000;
        HTTPOAuthSessions().Sweep();
        gClockShift = 0;
        HTTPSetOAuthSessionClock(nullptr);
        HTTPRuleDocs().oauthClients = std::move(fOldClients);
        HTTPSetCredentialReaders(fOldReaders);
        HTTPSetRequestRules(fOldRules);
    }
    std::string Run(const std::string& request, bool secure = false) {
        auto* mem = new CHTTPMemStream(request);
        CICHTTP s;
        s.isSecure = secure ? 1 : 0;
        s.RunOn(mem);
        return mem->Output();
    }
    // A request token of Initiate (with a callback); empty when none was given.
    std::pair<std::string, std::string> Initiate(const std::string& callback = "http://client.example/cb") {
        Signed r;
        if (!callback.empty()) r.extra["oauth_callback"] = callback;
        std::string out = Run(r.Request());
        std::smatch m;
        std::string body = OAuthBodyOf(out);
        if (!std::regex_match(body, m, std::regex("oauth_token=([0-9A-F]{8}-[0-9A-F]{8}-[0-9A-F]{16})"
                                                  "&oauth_token_secret=([0-9a-f]{40})&oauth_callback_confirmed=true")))
            return {};
        return {m[1], m[2]};
    }
    OAuthRules rules;
    HTTPRequestRules* fOldRules = nullptr;
    HTTPCredentialReaders* fOldReaders = nullptr;
    std::unique_ptr<COAuthClients> fOldClients;
};

TEST_F(OAuthEndPoints, InitiateHandsOutARequestTokenWithTheCallback) {
    Signed r;
    r.extra["oauth_callback"] = "http://client.example/cb?x=1";
    std::string out = Run(r.Request());
    ASSERT_EQ(OAuthStatusOf(out), "HTTP/1.1 200 OK") << out;
    EXPECT_EQ(OAuthHeaderOf(out, "Content-Type"), "application/x-www-form-urlencoded");
    std::smatch m;
    std::string body = OAuthBodyOf(out);
    ASSERT_TRUE(std::regex_match(body, m, std::regex("oauth_token=([0-9A-F]{8}-[0-9A-F]{8}-[0-9A-F]{16})&oauth_token_secret=([0-9a-f]{40})"
                                                     "&oauth_callback_confirmed=true")))
        << body;
    const tOAuthSession* entry = HTTPOAuthSessions().Find(std::string(m[1]).c_str());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->consumerKey, kKey);
    EXPECT_EQ(entry->tokenSecret, m[2]);
    EXPECT_EQ(entry->callback, "http://client.example/cb?x=1");
    EXPECT_EQ(entry->sessionKey, 0u);
    // PLAINTEXT is taken over TLS.
    Signed p;
    p.signatureMethod = "PLAINTEXT";
    EXPECT_EQ(StatusCode(Run(p.Request(), true)), 200);
}

TEST_F(OAuthEndPoints, InitiateRefusals) {
    struct Case {
        const char* what;
        std::function<void(Signed&)> change;
        bool secure;
        int tlsMode;
        int status;
    };
    const Case cases[] = {
        {"unknown consumer", [](Signed& r) { r.consumerKey = "nobody"; }, false, -1, 401},
        {"wrong consumer secret", [](Signed& r) { r.consumerSecret = "guess"; }, false, -1, 401},
        {"signature one digit short", [](Signed& r) { r.cutSignature = 1; }, false, -1, 401},
        {"signature of 20 digits", [](Signed& r) { r.cutSignature = 20; }, false, -1, 401},
        {"signature that does not match", [](Signed& r) { r.spoil = true; }, false, -1, 401},
        {"duplicated oauth_nonce", [](Signed& r) { r.moreHeader = ", oauth_nonce=\"again\""; }, false, -1, 401},
        {"duplicated oauth_consumer_key", [](Signed& r) { r.moreHeader = ", oauth_consumer_key=\"" + std::string(kKey) + "\""; },
         false, -1, 401},
        {"a token on the request-token request", [](Signed& r) { r.token = "AAAAAAAA-BBBBBBBB-CCCCCCCCCCCCCCCC"; }, false,
         -1, 401},
        {"timestamp an hour old", [](Signed& r) { r.timestamp -= 3600; }, false, -1, 401},
        {"timestamp an hour ahead", [](Signed& r) { r.timestamp += 3600; }, false, -1, 401},
        {"RSA-SHA1", [](Signed& r) { r.signatureMethod = "RSA-SHA1"; }, false, -1, 401},
        {"PLAINTEXT over plain HTTP", [](Signed& r) { r.signatureMethod = "PLAINTEXT"; }, false, -1, 401},
        {"PLAINTEXT over plain HTTP, the site offers TLS", [](Signed& r) { r.signatureMethod = "PLAINTEXT"; }, false, 2,
         426},
        {"PLAINTEXT with the wrong secret over TLS",
         [](Signed& r) {
             r.signatureMethod = "PLAINTEXT";
             r.consumerSecret = "guess";
         },
         true, -1, 401},
        {"plain HTTP on a site that requires TLS", [](Signed&) {}, false, 3, 426},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rules.tlsMode = c.tlsMode;
        Signed r;
        c.change(r);
        std::string out = Run(r.Request(), c.secure);
        EXPECT_EQ(StatusCode(out), c.status) << out.substr(0, 400);
        EXPECT_EQ(out.find("oauth_token="), std::string::npos);
    }
    rules.tlsMode = -1;
    // Without a rule that grants OAuth no OAuth request is taken.
    rules.grant = 0;
    EXPECT_EQ(StatusCode(Run(Signed().Request())), 401);
    rules.grant = 0x18000;
    // The same nonce twice: the second request is refused.
    Signed once;
    EXPECT_EQ(StatusCode(Run(once.Request())), 200);
    EXPECT_EQ(StatusCode(Run(once.Request())), 401);
}

TEST_F(OAuthEndPoints, AConsumerAtItsCapIsRefusedWhileOthersGoOn) {
    size_t before = HTTPOAuthSessions().CountFor(kKey);
    for (size_t i = before; i < COAuthSessionMap::kPerConsumerCap; i++)
        ASSERT_NE(HTTPOAuthSessions().Create(kKey, "demo.example", nullptr), nullptr);
    std::string out = Run(Signed().Request());
    EXPECT_EQ(StatusCode(out), 500) << out.substr(0, 300);
    EXPECT_EQ(HTTPOAuthSessions().CountFor(kKey), COAuthSessionMap::kPerConsumerCap);
    // Once the tokens expired the consumer is served again.
    gClockShift += COAuthSessionMap::kLifetime + 1;
    EXPECT_EQ(StatusCode(Run(Signed().Request())), 200);
    EXPECT_EQ(HTTPOAuthSessions().CountFor(kKey), 1u);
}

TEST_F(OAuthEndPoints, LoginPageAndFormNeedALiveToken) {
    auto [token, secret] = Initiate();
    ASSERT_FALSE(token.empty());
    auto get = [&](const std::string& path) {
        return Run("GET " + path + " HTTP/1.1\r\nHost: demo.example\r\n\r\n");
    };
    auto post = [&](const std::string& path, const std::string& body) {
        return Run("POST " + path + " HTTP/1.1\r\nHost: demo.example\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    // An unknown or missing token: 400.
    EXPECT_EQ(StatusCode(get("/__OAuth/Login?oauth_token=AAAAAAAA-BBBBBBBB-CCCCCCCCCCCCCCCC")), 400);
    EXPECT_EQ(StatusCode(get("/__OAuth/Login")), 400);
    EXPECT_EQ(StatusCode(post("/__OAuth/Login?oauth_token=nope", "userid=demo&password=x")), 400);
    // A live token: the login page (no form here: the browser's own login, 401).
    std::string out = get("/__OAuth/Login?oauth_token=" + token);
    EXPECT_EQ(StatusCode(out), 401) << out.substr(0, 300);
    // The form without a user: answered as the login page is, not left without an answer.
    out = post("/__OAuth/Login?oauth_token=" + token, "nothing=here");
    EXPECT_EQ(StatusCode(out), 401) << out.substr(0, 300);
    // The token stays for the login.
    EXPECT_NE(HTTPOAuthSessions().Find(token.c_str()), nullptr);
    // An expired token: 400.
    gClockShift += COAuthSessionMap::kLifetime + 1;
    EXPECT_EQ(StatusCode(get("/__OAuth/Login?oauth_token=" + token)), 400);
}

TEST_F(OAuthEndPoints, TheLoginPageTakesNoCredentialsButABrowsersUserLogin) {
    // What a GET of the login page may carry besides a user's Basic or Digest login: each is
    // answered as the page (401 with the challenges again) and leaves the token unauthorised.
    auto [token, secret] = Initiate();
    ASSERT_FALSE(token.empty());
    Signed bearer;
    bearer.method = "GET";
    bearer.path = "/__OAuth/Login";
    bearer.token = "0123456789ABCDEF";
    const std::string cases[] = {
        "Basic Og==",                      // empty, some clients' log-out
        "Basic Ojo=",                      // "::", no user
        "Basic !!!",                       // not base64
        "Basic",                           // nothing
        "Basicdemo",                       // no scheme of ours
        "Negotiate YIIB",
        "OAuth 0123456789ABCDEF realm=\"demo.example\"",  // a client for the user, not the user
        bearer.Header(),
        // A Digest answer to no challenge of ours (in the realm of this site without a name, ""):
        // a stale challenge, a fresh one offered.
        "Digest username=\"demo\", realm=\"\", nonce=\"00112233\", uri=\"/__OAuth/Login\", "
        "algorithm=MD5-sess, qop=auth, nc=00000001, cnonce=\"abc\", response=\"00000000000000000000000000000000\", "
        "opaque=\"0123456789ABCDEF\"",
        // Another realm than the site's.
        "Digest username=\"demo\", realm=\"elsewhere\", nonce=\"00112233\", uri=\"/__OAuth/Login\", "
        "algorithm=MD5-sess, qop=auth, nc=00000001, cnonce=\"abc\", response=\"00000000000000000000000000000000\"",
    };
    for (const std::string& h : cases) {
        SCOPED_TRACE(h);
        std::string out =
            Run("GET /__OAuth/Login?oauth_token=" + token + " HTTP/1.1\r\nHost: demo.example\r\nAuthorization: " + h +
                "\r\n\r\n");
        EXPECT_EQ(StatusCode(out), 401) << out.substr(0, 300);
        EXPECT_NE(out.find("WWW-authenticate: Basic realm="), std::string::npos) << out.substr(0, 800);
        EXPECT_EQ(OAuthHeaderOf(out, "Location"), "<none>");
        const tOAuthSession* entry = HTTPOAuthSessions().Find(token.c_str());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->sessionKey, 0u);
        EXPECT_EQ(entry->verifier, 0u);
    }
}

TEST_F(OAuthEndPoints, ValidateRefusesTokensThatCannotBeExchanged) {
    auto validate = [&](const std::string& token, const std::string& secret, const std::string& verifier) {
        Signed r;
        r.path = "/__OAuth/Validate";
        r.token = token;
        r.tokenSecret = secret;
        if (!verifier.empty()) r.extra["oauth_verifier"] = verifier;
        return Run(r.Request());
    };
    // Unknown token.
    EXPECT_EQ(StatusCode(validate("AAAAAAAA-BBBBBBBB-CCCCCCCCCCCCCCCC", "", "")), 401);
    // A token its user has not authorised: refused and gone.
    auto [token, secret] = Initiate();
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(StatusCode(validate(token, secret, "")), 401);
    EXPECT_EQ(HTTPOAuthSessions().Find(token.c_str()), nullptr);
    // Signed with the wrong token secret: refused, the token kept for its client.
    std::tie(token, secret) = Initiate();
    std::string wrong = secret;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    EXPECT_EQ(StatusCode(validate(token, wrong, "")), 401);
    EXPECT_NE(HTTPOAuthSessions().Find(token.c_str()), nullptr);
    // Authorised, but without the verifier, or with another one: refused and gone.
    for (const char* verifier : {"", "0000000000000002"}) {
        SCOPED_TRACE(verifier);
        std::tie(token, secret) = Initiate();
        ASSERT_TRUE(HTTPOAuthSessions().Attach(token.c_str(), 0x0123456789ABCDEFull, 1));
        EXPECT_EQ(StatusCode(validate(token, secret, verifier)), 401);
        EXPECT_EQ(HTTPOAuthSessions().Find(token.c_str()), nullptr);
    }
    // The right verifier for a web session that no longer exists: refused and gone.
    std::tie(token, secret) = Initiate();
    ASSERT_TRUE(HTTPOAuthSessions().Attach(token.c_str(), 0x0123456789ABCDEFull, 0xABCDEF0123456789ull));
    std::string out = validate(token, secret, "ABCDEF0123456789");
    EXPECT_EQ(StatusCode(out), 401) << out.substr(0, 300);
    EXPECT_EQ(HTTPOAuthSessions().Find(token.c_str()), nullptr);
    // An expired token.
    std::tie(token, secret) = Initiate();
    gClockShift += COAuthSessionMap::kLifetime + 1;
    EXPECT_EQ(StatusCode(validate(token, secret, "")), 401);
    // A token of another consumer.
    HTTPRuleDocs().oauthClients->ParseLine("*\tOther\tother-key\tother-secret");
    gClockShift = 0;
    std::tie(token, secret) = Initiate();
    Signed other;
    other.path = "/__OAuth/Validate";
    other.consumerKey = "other-key";
    other.consumerSecret = "other-secret";
    other.token = token;
    other.tokenSecret = secret;
    EXPECT_EQ(StatusCode(Run(other.Request())), 401);
}

TEST_F(OAuthEndPoints, OtherPathsUnderOAuthAreNotFound) {
    for (const char* request : {"GET /__OAuth HTTP/1.1\r\nHost: demo.example\r\n\r\n",
                                "GET /__OAuth/Initiate HTTP/1.1\r\nHost: demo.example\r\n\r\n",
                                "GET /__OAuth/Validate HTTP/1.1\r\nHost: demo.example\r\n\r\n",
                                "GET /__OAuth/Login/x HTTP/1.1\r\nHost: demo.example\r\n\r\n",
                                "GET /__OAuth/a/b HTTP/1.1\r\nHost: demo.example\r\n\r\n",
                                "POST /__OAuth/Other HTTP/1.1\r\nHost: demo.example\r\nContent-Length: 0\r\n\r\n"}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(StatusCode(Run(request)), 404);
    }
}

TEST_F(OAuthEndPoints, TheOAuthSchemeOfTheLoginSpace) {
    // A bearer token that is no session key, a realm that is not the site's, a signed request
    // whose token names no session: 401, never a login.
    const char* headers[] = {
        "OAuth 0123456789ABCDEF realm=\"demo.example\"",
        "OAuth 0123456789ABCDEF realm=\"elsewhere\"",
        "OAuth 0123456789ABCDEF",
    };
    for (const char* h : headers) {
        SCOPED_TRACE(h);
        std::string out = Run(std::string("GET /Login/ HTTP/1.1\r\nHost: demo.example\r\nAuthorization: ") + h + "\r\n\r\n");
        EXPECT_EQ(StatusCode(out), 401) << out.substr(0, 300);
        EXPECT_NE(out.find("WWW-authenticate: OAuth realm="), std::string::npos) << out.substr(0, 600);
    }
    Signed user;
    user.method = "GET";
    user.path = "/Login/";
    user.token = "0123456789ABCDEF";
    std::string out = Run(user.Request());
    EXPECT_EQ(StatusCode(out), 401) << out.substr(0, 300);
}

}  // namespace

namespace {

// The reader on a request of the login space, with web sessions on pooled connections that an
// OAuth login granted (the OAuth record on the connection) or that have no grant.
class OAuthReader : public ::testing::Test {
  protected:
    void SetUp() override {
        HTTPClearWebSessions();
        fOldKeys = HTTPGetSessionKeys();
        HTTPSetSessionKeys(HTTPWebSessionKeys());
        fOldClients = std::move(HTTPRuleDocs().oauthClients);
        HTTPRuleDocs().oauthClients = std::make_unique<COAuthClients>();
        HTTPRuleDocs().oauthClients->ParseLine((std::string("demo.example\tTest client\t") + kKey + "\t" + kSecret).c_str());
        HTTPRuleDocs().oauthClients->ParseLine("demo.example\tOther client\tother-key\tother-secret");
        ClearOAuthGrants();
    }
    void TearDown() override {
        for (auto& x : fSessions) x->SetConnection(nullptr);
        fSessions.clear();
        for (CICMGConnObject* c : fConns) delete c;
        fConns.clear();
        ClearOAuthGrants();
        HTTPRuleDocs().oauthClients = std::move(fOldClients);
        HTTPSetSessionKeys(fOldKeys);
        HTTPClearWebSessions();
    }
    // A request of the site "demo.example" (Host and site name) whose head is given.
    CICHTTP* Request(const char* method, const char* path, uint32_t modes = kHTTPDefaultAuthModes | 0x18000) {
        fSessions.push_back(std::make_unique<CICHTTP>());
        CICHTTP* x = fSessions.back().get();
        x->stream.reset(new CHTTPMemStream(""));
        x->serverVersion = x->clientVersion = 257;
        snprintf(x->requestHost, sizeof x->requestHost, "demo.example");
        snprintf(x->curServerAlias, sizeof x->curServerAlias, "demo.example");
        snprintf(x->authRealm, sizeof x->authRealm, "demo.example");
        snprintf(x->methodName, sizeof x->methodName, "%s", method);
        snprintf(x->curHTTPPath, sizeof x->curHTTPPath, "%s", path);
        snprintf(x->origRequest, sizeof x->origRequest, "%s %s HTTP/1.1", method, path);
        x->reqHeaders.Set("host", "demo.example");
        x->pURLParser = std::make_unique<CURLParser>(path);
        x->settings.allowedAuthModes = modes;
        return x;
    }
    // A web session of demo on a new pooled connection, granted to the client (consumer key and
    // site) with the token secret when consumer is given: its key and connection.
    uint64_t Session(const char* consumer, const char* site, const char* secret, CICMGConnObject** conn = nullptr) {
        auto* c = new CICMGConnObject(-1);
        c->fState = kConnLoggedIn;
        fConns.push_back(c);
        CICHTTP* maker = Request("GET", "/Login/");
        maker->SetConnection(c);
        HTTPSessionData* d = maker->MakeSessionData("demo.example", "demo", "demo-pass", "", "", "");
        EXPECT_NE(d, nullptr);
        if (consumer) {
            auto* rec = new OAuthVerifierRecord;
            snprintf(rec->consumerKey, sizeof rec->consumerKey, "%s", consumer);
            snprintf(rec->siteName, sizeof rec->siteName, "%s", site);
            snprintf(rec->tokenSecret, sizeof rec->tokenSecret, "%s", secret);
            EXPECT_TRUE(c->SetRecord(kConnRecOAuthVerifier, rec, ReleaseOAuthVerifierRecord));
            CountOAuthGrant(site);
        }
        if (conn) *conn = c;
        return d ? d->primaryKey.key : 0;
    }
    static std::string KeyText(uint64_t key) {
        char t[17];
        snprintf(t, sizeof t, "%016llX", static_cast<unsigned long long>(key));
        return t;
    }
    std::vector<std::unique_ptr<CICHTTP>> fSessions;
    std::vector<CICMGConnObject*> fConns;
    HTTPSessionKeys* fOldKeys = nullptr;
    std::unique_ptr<COAuthClients> fOldClients;
};

const char* kGrantSecret = "00112233445566778899aabbccddeeff00112233";

TEST_F(OAuthReader, AUserTokenTakesItsSessionOnlyWhenEverythingHolds) {
    CICMGConnObject* granted = nullptr;
    uint64_t key = Session(kKey, "demo.example", kGrantSecret, &granted);
    uint64_t otherClient = Session("other-key", "demo.example", kGrantSecret);
    uint64_t otherSite = Session(kKey, "files.demo.example", kGrantSecret);
    uint64_t noGrant = Session(nullptr, nullptr, nullptr);
    struct Case {
        const char* what;
        uint64_t key;
        const char* secret;
        ZPErr want;
    } const cases[] = {
        {"the granted session", key, kGrantSecret, 0},
        {"signed with another token secret", key, "0000000000000000000000000000000000000000", 1017},
        {"granted to another client", otherClient, kGrantSecret, 1081},
        {"granted on another site", otherSite, kGrantSecret, 1081},
        {"a session with no grant", noGrant, kGrantSecret, 1081},
        {"a key no session holds", 0x0123456789ABCDEFull, kGrantSecret, 1081},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CICHTTP* x = Request("GET", "/Login/~demo/");
        Signed r;
        r.method = "GET";
        r.path = "/Login/~demo/";
        r.token = KeyText(c.key);
        r.tokenSecret = c.secret;
        x->reqHeaders.Set("authorization", r.Header().c_str());
        const char* why = nullptr;
        char consumer[64] = "x", token[65] = "x";
        EXPECT_EQ(GetOAuthCredentials(*x, 0, &why, consumer, sizeof consumer, token, sizeof token), c.want)
            << (why ? why : "");
        if (c.want == 0) {
            EXPECT_EQ(why, nullptr);
            EXPECT_STREQ(x->userID, "demo");
            EXPECT_EQ(x->keyConnection, granted);
            EXPECT_EQ(x->loginType, 64);
            EXPECT_STREQ(consumer, kKey);
            EXPECT_EQ(token, KeyText(key));
            // The same request again: a replay.
            CICHTTP* y = Request("GET", "/Login/~demo/");
            y->reqHeaders.Set("authorization", r.Header().c_str());
            EXPECT_EQ(GetOAuthCredentials(*y, 0, &why, nullptr, 0, nullptr, 0), 1017);
            EXPECT_EQ(y->userID[0], 0);
            EXPECT_EQ(y->keyConnection, nullptr);
        } else {
            // Nothing of the session is left in the request.
            EXPECT_NE(why, nullptr);
            EXPECT_EQ(x->userID[0], 0);
            EXPECT_EQ(x->password[0], 0);
            EXPECT_EQ(x->keyConnection, nullptr);
            EXPECT_EQ(x->loginType, 0);
            EXPECT_STREQ(consumer, "");
            EXPECT_STREQ(token, "");
        }
    }
}

TEST_F(OAuthReader, TwoLeggedRequestsAreTheClientsAlone) {
    // Signed without a token: verified with an empty token secret, and no session is taken.
    CICHTTP* x = Request("GET", "/Login/~demo/");
    Signed r;
    r.method = "GET";
    r.path = "/Login/~demo/";
    x->reqHeaders.Set("authorization", r.Header().c_str());
    char consumer[64] = {};
    EXPECT_EQ(GetOAuthCredentials(*x, 0, nullptr, consumer, sizeof consumer, nullptr, 0), 0);
    EXPECT_STREQ(consumer, kKey);
    EXPECT_EQ(x->userID[0], 0);
    EXPECT_EQ(x->keyConnection, nullptr);
    // A token secret where there is no token: the signature does not hold.
    CICHTTP* y = Request("GET", "/Login/~demo/");
    Signed wrong = r;
    wrong.nonce += "-2";
    wrong.tokenSecret = "something";
    y->reqHeaders.Set("authorization", wrong.Header().c_str());
    EXPECT_EQ(GetOAuthCredentials(*y, 0, nullptr, nullptr, 0, nullptr, 0), 1017);
}

TEST_F(OAuthReader, BearerTokens) {
    uint64_t key = Session(nullptr, nullptr, nullptr);
    struct Case {
        const char* what;
        std::string header;
        uint32_t modes;
        ZPErr want;
    } const cases[] = {
        {"the key and the realm", "OAuth " + KeyText(key) + " realm=\"demo.example\"", kHTTPDefaultAuthModes | 0x18000, 0},
        {"in lower case", "oauth " + KeyText(key) + " realm=\"demo.example\"", kHTTPDefaultAuthModes | 0x10000, 0},
        {"another realm", "OAuth " + KeyText(key) + " realm=\"elsewhere\"", kHTTPDefaultAuthModes | 0x18000, 1010},
        {"a bare token is no pair", "OAuth " + KeyText(key), kHTTPDefaultAuthModes | 0x18000, 1010},
        {"OAuth 2 not allowed", "OAuth " + KeyText(key) + " realm=\"demo.example\"", kHTTPDefaultAuthModes | 0x8000,
         1010},
        {"no OAuth allowed", "OAuth " + KeyText(key) + " realm=\"demo.example\"", kHTTPDefaultAuthModes, 1010},
        {"an unknown key", "OAuth 0123456789ABCDEF realm=\"demo.example\"", kHTTPDefaultAuthModes | 0x18000, 1010},
        {"an oauth_ parameter is no token", "OAuth oauth_verifier=\"" + KeyText(key) + "\", realm=\"demo.example\"",
         kHTTPDefaultAuthModes | 0x18000, 1010},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CICHTTP* x = Request("GET", "/Login/~demo/", c.modes);
        x->reqHeaders.Set("authorization", c.header.c_str());
        EXPECT_EQ(GetOAuthCredentials(*x, 0, nullptr, nullptr, 0, nullptr, 0), c.want);
        EXPECT_STREQ(x->userID, c.want == 0 ? "demo" : "");
        EXPECT_EQ(x->loginType, c.want == 0 ? 64 : 0);
    }
}

TEST_F(OAuthReader, SignedFormPostsOfSitesWithGrants) {
    auto post = [&](const std::string& type, const std::string& body) {
        CICHTTP* x = Request("POST", "/Login/~demo/");
        x->reqHeaders.Set("content-type", type.c_str());
        x->hPostData = ZPNewHandle64(body.size() + 1);
        memcpy(ZPLockHandle(x->hPostData), body.c_str(), body.size() + 1);
        ZPUnlockHandle(x->hPostData);
        x->bodyReceived = 1;
        return x;
    };
    // A form signed in its body (the grant's key and secret): the reader's base string takes the
    // body's pairs; the signature itself is a pair of the body too.
    uint64_t key = Session(kKey, "demo.example", kGrantSecret);
    Signed r;
    r.method = "POST";
    r.path = "/Login/~demo/";
    r.token = KeyText(key);
    r.tokenSecret = kGrantSecret;
    std::string form;
    for (auto& [n, v] : r.Params()) form += n + "=" + Encode(v) + "&";
    form += "oauth_signature=" + r.Signature();
    const std::string kForm = "application/x-www-form-urlencoded";
    EXPECT_EQ(GetOAuthFormCredentials(*post(kForm, form)), 0);
    // Not the reader's: another type, a GET, a form without OAuth parameters.
    EXPECT_EQ(GetOAuthFormCredentials(*post("text/plain", form)), 1010);
    CICHTTP* get = Request("GET", "/Login/~demo/");
    EXPECT_EQ(GetOAuthFormCredentials(*get), 1010);
    EXPECT_EQ(GetOAuthFormCredentials(*post(kForm, "a=1&b=2")), 1010);
    // Refused, not "none": a bad signature (the signature was used: a new nonce each).
    Signed bad = r;
    bad.nonce += "x";
    std::string badForm;
    for (auto& [n, v] : bad.Params()) badForm += n + "=" + Encode(v) + "&";
    badForm += "oauth_signature=" + std::string(40, '0');
    EXPECT_EQ(GetOAuthFormCredentials(*post(kForm, badForm)), 1017);
    // A site without grants: the form is none of the reader's.
    ClearOAuthGrants();
    EXPECT_EQ(GetOAuthFormCredentials(*post(kForm, badForm)), 1010);
}

TEST_F(OAuthReader, TheRecordGivesItsGrantBackWithTheConnection) {
    CICMGConnObject* conn = nullptr;
    Session(kKey, "demo.example", kGrantSecret, &conn);
    Session(kKey, "demo.example", kGrantSecret);
    EXPECT_EQ(GetOAuthGrantCount("demo.example"), 2);
    fConns.erase(std::find(fConns.begin(), fConns.end(), conn));
    for (auto& x : fSessions)
        if (x->Connection() == conn) x->SetConnection(nullptr);
    delete conn;
    EXPECT_EQ(GetOAuthGrantCount("demo.example"), 1);
}

}  // namespace
