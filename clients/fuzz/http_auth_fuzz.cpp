// Arbitrary WWW-Authenticate and Authentication-Info values for the outbound HTTP client: the
// input's first line is the challenge, the rest the Authentication-Info. Both go to the readers
// under every Basic policy, and then into a whole run: a loopback peer answers the client's GET
// with a 401 carrying the challenge, then its Digest or Basic request with a 200 carrying the
// Authentication-Info, and ends its side.
// Checks: nothing is read or written out of bounds (AddressSanitizer); a chosen Digest challenge
// has a realm and a nonce within their bound and a known algorithm, Basic only under the policies
// that allow it; the run ends with one of the statuses of a challenge (none, 1030, 7502, 7503) or
// of a connection the peer ended, never by its time limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clients/http_client.h"
#include "clients/http_client_auth.h"
#include "loopback_peer.h"

namespace {

// Header values keep to one line and no NUL.
std::string OneLine(const uint8_t* p, size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    for (char& c : s)
        if (c == '\r' || c == '\n' || c == 0) c = ' ';
    return s;
}

void CheckChallenge(const std::string& value) {
    for (int32_t policy : {-1, 0, 1}) {
        HTTPAuthChallenge c;
        bool chosen = HTTPChooseChallenge(value.c_str(), policy, &c);
        if (chosen != (c.flags != 0)) std::abort();
        if (c.flags & kAuthBasic) {
            if (policy == 1 || c.flags != kAuthBasic) std::abort();
        } else if (c.flags) {
            if (!(c.flags & kAuthDigest) || (c.flags & kAuthDigest) == kAuthDigest) std::abort();
            if (c.realm.empty() || c.nonce.empty() || c.nonce.size() > kAuthValueMax || c.realm.size() > kAuthValueMax ||
                c.opaque.size() > kAuthValueMax)
                std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
    size_t first = nl ? size_t(nl - data) : size;
    std::string challenge = OneLine(data, first);
    std::string info = nl ? OneLine(nl + 1, size - first - 1) : std::string();
    CheckChallenge(challenge);
    HTTPAuthInfo parsed;
    HTTPReadAuthenticationInfo(info.c_str(), &parsed);

    std::string answers = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + challenge + "\r\nContent-Length: 0\r\n\r\n" +
                          "HTTP/1.1 200 OK\r\nAuthentication-Info: " + info + "\r\nContent-Length: 2\r\n\r\nok";
    LoopbackPeer& peer = LoopbackPeer::Get();
    peer.Start(reinterpret_cast<const uint8_t*>(answers.data()), answers.size(), answers.size());
    CHTTPClient c;
    c.SetTimeout(20);
    c.SetCredentials("demo", "demo-pass", size & 1 ? 0 : -1);
    std::string base = "http://127.0.0.1:" + std::to_string(peer.Port());
    int32_t id = c.AddPutRequest((base + "/put").c_str(), "text/plain", nullptr);
    c.RunRequestsInline(false);
    peer.Stop();
    ZPErr r = c.FindRequest(id)->result;
    if (r != 0 && r != kHTTPClnAuthFailed && r != kHTTPClnBasicRefused && r != kHTTPClnAuthInfo && r != kHTTPClnClosed &&
        r != kHTTPClnBadResponse)
        std::abort();
    return 0;
}
