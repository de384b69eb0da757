// Arbitrary requests carrying OAuth: what a client sends on one connection (heads with OAuth
// Authorization headers, queries, form bodies, paths under "__OAuth" and in the login space),
// answered by a session whose rules allow OAuth 1 and 2 and whose client table holds one client.
// This reaches GetOAuthCredentials in all three modes, the token end points and the OAuth scheme
// of the Authorization reader (the module's credential readers are installed). The first byte
// chooses whether the connection counts as secure and the site's TLS mode. One request token is
// live for each input, authorised for a session key that no session holds: the input names it
// as "@T@" and its secret as "@S@" (both put in before the request is read), so that Login and
// Validate get past the token test. Requests signed with PLAINTEXT over a secure connection
// ("fuzz-secret&") get more request tokens.
// What is checked: every answer starts with a status line, and a body of tokens is only ever
// Initiate's answer (no web session exists here, so no access token can ever be handed out).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "http/auth/auth_room.h"
#include "http/http_session.h"
#include "http/auth/oauth.h"
#include "http/auth/oauth_session.h"
#include "http/rules/rule_docs.h"

namespace {

int32_t gTLSMode = 0;

struct OAuthRules : HTTPRequestRules {
    bool MatchAliases(CICHTTP&, const char*, char*, size_t, bool*) override { return false; }
    bool FindURLHandler(CICHTTP&, const char*, HTTPURLHandlerMatch*) override { return false; }
    void ApplyHeaderMatchRules(CICHTTP& s, bool force) override {
        s.settings.allowedAuthModes |= 0x18000;
        if (force) s.siteTLSMode = gTLSMode;
    }
    ZPErr ExecCGI(CICHTTP&, const char*, const char*) override { return 1081; }
};

int64_t gNow = 1000;
int64_t Clock() { return gNow; }

bool SetUp() {
    static OAuthRules rules;
    HTTPSetRequestRules(&rules);
    HTTPRuleDocs().oauthClients = std::make_unique<COAuthClients>();
    HTTPRuleDocs().oauthClients->ParseLine("*\tFuzz client\tfuzz-key\tfuzz-secret");
    HTTPSetOAuthSessionClock(Clock);
    HTTPSetCredentialReaders(HTTPAuthCredentialReaders());
    HTTPSetSessionKeys(HTTPWebSessionKeys());
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = SetUp();
    (void)ready;
    if (size == 0) return 0;
    uint8_t choice = data[0];
    gTLSMode = (choice >> 1) % 5;
    // The map is emptied between inputs (a jump past every lifetime), so that one input cannot
    // fill it for the next.
    gNow += 100000;
    HTTPOAuthSessions().Sweep();
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    if (const tOAuthSession* live = HTTPOAuthSessions().Create("fuzz-key", "demo.example", "http://c.example/cb")) {
        std::string token = live->token, secret = live->tokenSecret;
        HTTPOAuthSessions().Attach(token.c_str(), 0x0123456789ABCDEFull, 0x1111111111111111ull);
        for (auto [mark, text] : {std::pair<std::string, std::string>{"@T@", token}, {"@S@", secret}})
            for (size_t at = input.find(mark); at != std::string::npos; at = input.find(mark, at + text.size()))
                input.replace(at, mark.size(), text);
    }
    auto* stream = new CHTTPMemStream(input);
    CICHTTP session;
    snprintf(session.localAddress, sizeof session.localAddress, "127.0.0.1");
    session.localPort = 8080;
    session.isSecure = choice & 1;
    session.RunOn(stream);
    const std::string& out = stream->Output();
    if (!out.empty() && out.compare(0, 7, "HTTP/1.") != 0) __builtin_trap();
    // A body of tokens is only Initiate's: a request token with its confirmation (pages that echo
    // a URL with "oauth_token=" in it are no such body).
    const std::string kTokenBody = "\r\n\r\noauth_token=";
    for (size_t at = out.find(kTokenBody); at != std::string::npos; at = out.find(kTokenBody, at + 1)) {
        size_t end = out.find("HTTP/1.", at);
        std::string body = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (body.find("&oauth_callback_confirmed=true") == std::string::npos) __builtin_trap();
    }
    return 0;
}
