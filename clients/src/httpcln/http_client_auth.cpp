// Authentication of the outbound HTTP client: the answer to a 401 (and a 403 that challenges),
// the Authorization line of every later request to the client's own origin (Basic, or Digest
// with MD5, MD5-sess, SHA1 or SHA1-sess and qop "auth" or "auth-int"), the client nonce, and the
// check of the server's Authentication-Info.
#include <openssl/crypto.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "charset/digest.h"
#include "clients/http_client.h"
#include "clients/http_client_auth.h"
#include "doc/docbuf.h"
#include "http_client_internal.h"
#include "tcpconn/tcp_conn.h"
#include "zp/zp_random.h"
#include "zp/zp_string.h"

namespace {

// The challenge attempts of one request, reconnections included.
constexpr int32_t kChallengesMax = 3;

// The digest is text, 40 characters for SHA1 and 32 for MD5, so a result can be joined with ":"
// and hashed again, as the Digest formulas below do.
std::string Hash(bool sha1, const std::string& text) {
    if (sha1) {
        CSHA1 h;
        h.Update(text.data(), text.size());
        return h.Final();
    }
    MD5 h;
    h.Update(text.data(), text.size());
    return h.Final();
}

// The digest of a handle's bytes (none: of nothing).
std::string HashHandle(bool sha1, ZPHandle body) {
    // Both digestors are built and the base reference picks one, so the steps below serve either
    // algorithm.
    CSHA1 s;
    MD5 m;
    CDigestor& h = sha1 ? static_cast<CDigestor&>(s) : static_cast<CDigestor&>(m);
    // A null handle and an empty one both skip Update, and Final then gives the hash of no bytes,
    // which a request without a body needs under auth-int.
    if (uint64_t size = body ? ZPGetHandleSize64(body) : 0) {
        h.Update(ZPLockHandle(body), size);
        ZPUnlockHandle(body);
    }
    return h.Final();
}

// A quoted-string's content: quotes and backslashes escaped.
std::string Quoted(const char* text) {
    // Null gives an empty string; a"b becomes a\"b. This form is for the header line only, the
    // hashes take the unescaped values.
    std::string out;
    for (const char* p = text ? text : ""; *p; p++) {
        if (*p == '"' || *p == '\\') out += '\\';
        out += *p;
    }
    return out;
}

const char* AlgorithmName(uint16_t flags) {
    if (flags & kAuthSHA1) return flags & kAuthSess ? "SHA1-sess" : "SHA1";
    return flags & kAuthSess ? "MD5-sess" : "MD5";
}

// The bytes are overwritten before clear(), which by itself only sets the length to zero and would
// leave the password or key in memory.
void Wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

}  // namespace

// ---- state ----------------------------------------------------------------------------------------

void CHTTPClient::ClearAuthState() {
    // With fAuthFlags at 0 AppendAuthorization adds no line, and with fHA1Length at 0 it derives a
    // new session key. fChallenges stays as it is, because HandleAuthChallenge calls this between
    // attempts and the limit must go on counting.
    ZPDisposePtrAndClear(fRealm);
    ZPDisposePtrAndClear(fNonce);
    ZPDisposePtrAndClear(fOpaque);
    fNonceCount = 0;
    OPENSSL_cleanse(fHA1, sizeof fHA1);
    fHA1Length = 0;
    fAuthFlags = 0;
    fAlgorithmNamed = false;
    fEntityDigest = nullptr;
}

const char* CHTTPClient::MakeClientNonce() {
    // Eight hex digits of random and eight of the clock in seconds, 19 characters with the
    // brackets and the colon. None of them needs escaping, so AppendAuthorization quotes the text
    // as it stands.
    std::snprintf(fClientNonce, sizeof fClientNonce, "[%08X:%08X]", unsigned(ZPRandomSecure32()),
                  unsigned(uint32_t(time(nullptr))));
    return fClientNonce;
}

// ---- the challenge --------------------------------------------------------------------------------

ZPErr CHTTPClient::HandleAuthChallenge() {
    HTTPClientRequest* q = fCurrent;
    if (!q) return kHTTPClnNoRequest;
    // A client that shows a certificate, has no credentials, or was led away from the origin its
    // credentials are for answers no challenge.
    if (fCertName || !fUserName || !AtHomeOrigin()) return kHTTPClnAuthFailed;
    // The count is raised before the test: challenges 1 and 2 go on, the one that makes it 3 is
    // refused.
    if (++fChallenges >= kChallengesMax) return kHTTPClnAuthFailed;
    HTTPClientResponse& resp = q->response;
    const HTTPHeaderPair* p = resp.headers.Find("WWW-Authenticate");
    HTTPAuthChallenge ch;
    if (!HTTPChooseChallenge(p ? p->GetValue() : nullptr, fBasicPolicy, &ch)) return kHTTPClnAuthFailed;
    // Credentials sent and refused go only once: again only when Digest says its nonce ran out.
    if (fAuthSent && !(ch.stale && (ch.flags & kAuthDigest))) return kHTTPClnAuthFailed;
    // The old nonce and session key go only once a usable challenge is in hand; ch has its own
    // strings, so clearing the members does not touch it.
    ClearAuthState();
    bool ok = ZPSetString(&fRealm, ch.realm.empty() ? nullptr : ch.realm.c_str()) &&
              ZPSetString(&fNonce, ch.nonce.empty() ? nullptr : ch.nonce.c_str()) &&
              ZPSetString(&fOpaque, ch.opaque.empty() ? nullptr : ch.opaque.c_str());
    if (ok) {
        // Method and URL are noted on the response before PushHistory, so that the refusal is kept
        // together with the request it answered.
        resp.method = q->method;
        ok = ZPSetString(&resp.url, q->GetURL()) && resp.PushHistory();
    }
    if (!ok) {
        ClearAuthState();
        return kHTTPClnMemory;
    }
    // The flags are set after the steps that can fail, so AppendAuthorization does not meet flags
    // whose realm or nonce could not be stored.
    fAuthFlags = ch.flags;
    fAlgorithmNamed = ch.algorithmNamed;
    if (ch.flags & kAuthDigest) {
        fEntityDigest = ch.flags & kAuthSHA1 ? static_cast<CDigestor*>(&fEntitySHA1) : static_cast<CDigestor*>(&fEntityMD5);
        fEntityDigest->Init();
    }
    return 0;
}

// ---- the Authorization line -----------------------------------------------------------------------

ZPErr CHTTPClient::AppendAuthorization() {
    // Cleared first, so that an early return leaves it false: HandleAuthChallenge then takes the
    // next 401 as a first challenge, and CheckAuthenticationInfo expects no proof.
    fAuthSent = false;
    if (!fAuthFlags || !AtHomeOrigin()) return 0;
    HTTPClientRequest* q = fCurrent;
    if (fAuthFlags & kAuthBasic) {
        // Policy 0 lets Basic go over any connection, -1 only over a secure one, other values not
        // at all. The connection is tested here because HTTPChooseChallenge does not know it.
        const bool allowed = fBasicPolicy == 0 || (fBasicPolicy == -1 && fConn && fConn->Secure());
        if (!allowed) return kHTTPClnBasicRefused;
        std::string pair = std::string(GetUserName()) + ":" + GetPassword();
        std::string line = "Authorization: Basic ";
        size_t at = line.size();
        // Base64 makes 4 characters of each 3 bytes begun, with 4 to spare: a pair of 9 bytes gets
        // 12 + 4. The next resize cuts the line to the length really written.
        line.resize(at + (pair.size() + 2) / 3 * 4 + 4);
        line.resize(at + size_t(Base64Encode(pair.data(), pair.size(), line.data() + at, line.size() - at)));
        bool appended = AppendHeaderLine(line.data(), line.size());
        // Base64 can be read back, so the line is wiped like the pair, and before the result is
        // tested so that a failure wipes them too.
        Wipe(pair);
        Wipe(line);
        if (!appended) return kHTTPClnMemory;
        fAuthSent = true;
        return 0;
    }
    const char* method = HTTPMethodName(q->method);
    if (!method) return kHTTPClnNoMethod;
    const bool sha1 = fAuthFlags & kAuthSHA1;
    const size_t hexLength = sha1 ? 40 : 32;
    const std::string realm = fRealm ? fRealm : "", nonce = fNonce ? fNonce : "";
    std::string secret = std::string(GetUserName()) + ":" + realm + ":" + GetPassword();
    std::string ha1;
    if (fAuthFlags & kAuthSess) {
        // The session key is made once a challenge, with the client nonce that then stays with it.
        if (size_t(fHA1Length) != hexLength) {
            // ClearAuthState left the length at 0, so the first request after a challenge comes
            // here; later ones reuse the key and the client nonce hashed into it.
            fNonceCount = 0;
            MakeClientNonce();
            ha1 = Hash(sha1, Hash(sha1, secret) + ":" + nonce + ":" + fClientNonce);
        } else {
            ha1.assign(fHA1, size_t(fHA1Length));
        }
    } else {
        // Without -sess the key does not depend on the client nonce, so each request can have a
        // new one.
        MakeClientNonce();
        ha1 = Hash(sha1, secret);
    }
    Wipe(secret);
    // Kept for CheckAuthenticationInfo and for the next -sess request. The bytes have no
    // terminator here, so they are read with fHA1Length.
    std::memcpy(fHA1, ha1.data(), ha1.size());
    fHA1Length = int(ha1.size());
    const uint16_t offered = fAuthFlags & (kAuthQopAuth | kAuthQopAuthInt);
    const bool produced = HTTPRequestHasBodyProducer(q);
    const bool withBody = HTTPMethodHasBody(q->method) && !produced;
    const char* qop = nullptr;
    // If both are offered, "auth-int" is taken only for a body held in a handle; a GET or a
    // produced body gets "auth". If "auth-int" stands alone, a produced body is an error, because
    // its hash would have to be in the header before the body exists.
    if ((offered & kAuthQopAuthInt) && (!(offered & kAuthQopAuth) || withBody)) {
        if (produced) return kHTTPClnAuthIntStream;
        qop = "auth-int";
    } else if (offered) {
        qop = "auth";
    }
    const std::string uri = q->GetURL();
    std::string a2 = std::string(method) + ":" + uri;
    const bool authInt = qop && std::strcmp(qop, "auth-int") == 0;
    if (authInt) a2 += ":" + HashHandle(sha1, q->data.body);
    const std::string ha2 = Hash(sha1, a2);
    char nc[16] = {0};
    std::string response;
    if (qop) {
        // Counted before it is printed, so the first request on a nonce sends 00000001. The same
        // text must go into the hash and the line.
        fNonceCount++;
        std::snprintf(nc, sizeof nc, "%08lx", (unsigned long)fNonceCount);
        response = Hash(sha1, ha1 + ":" + nonce + ":" + nc + ":" + fClientNonce + ":" + qop + ":" + ha2);
    } else {
        response = Hash(sha1, ha1 + ":" + nonce + ":" + ha2);
    }
    Wipe(ha1);
    std::string line = "Authorization: Digest username=\"" + Quoted(GetUserName()) + "\", realm=\"" + Quoted(realm.c_str()) +
                       "\", nonce=\"" + Quoted(nonce.c_str()) + "\", uri=\"" + Quoted(uri.c_str()) + "\", response=\"" +
                       response + "\"";
    // The algorithm goes with every challenge that named one or offered qop, the opaque whenever
    // the challenge had one (the server checks that it comes back).
    if (qop || fAlgorithmNamed) line += std::string(", algorithm=\"") + AlgorithmName(fAuthFlags) + "\"";
    if (qop) line += std::string(", cnonce=\"") + fClientNonce + "\"";
    if (fOpaque) line += ", opaque=\"" + Quoted(fOpaque) + "\"";
    if (qop) line += std::string(", qop=") + qop + ", nc=" + nc;
    if (!AppendHeaderLine(line.data(), line.size())) return kHTTPClnMemory;
    fAuthSent = true;
    return 0;
}

// ---- Authentication-Info --------------------------------------------------------------------------

ZPErr CHTTPClient::CheckAuthenticationInfo() {
    if (!(fAuthFlags & kAuthDigest) || !fAuthSent || fUpgradeExchange || !fCurrent) return 0;
    ZPErr r = 0;
    const HTTPHeaderPair* p = fCurrent->response.FindHeader("Authentication-Info");
    HTTPAuthInfo info;
    if (p && HTTPReadAuthenticationInfo(p->GetValue(), &info)) {
        const bool sha1 = fAuthFlags & kAuthSHA1;
        const size_t hexLength = sha1 ? 40 : 32;
        if (info.hasQop && !info.qopKnown) {
            r = kHTTPClnAuthInfo;
        } else if (info.hasRspAuth) {
            if (info.hasQop && (!info.hasNC || !info.ncValid || info.nc != fNonceCount || !info.hasCNonce ||
                                info.cnonce != fClientNonce))
                r = kHTTPClnAuthInfo;
            // The length is settled first because the comparison below reads hexLength bytes of
            // both strings.
            if (!r && info.rspAuth.size() != hexLength) r = kHTTPClnAuthInfo;
            if (!r) {
                const std::string uri = fCurrent->GetURL();
                const std::string ha1(fHA1, size_t(fHA1Length)), nonce = fNonce ? fNonce : "";
                // The server's proof is built like the request's, but with nothing where the
                // method stood, and under auth-int with the hash of the response body.
                std::string a2 = ":" + uri;
                if (info.hasQop && strcasecmp(info.qop.c_str(), "auth-int") == 0)
                    a2 += ":" + std::string(fEntityDigest ? fEntityDigest->Final() : Hash(sha1, ""));
                const std::string ha2 = Hash(sha1, a2);
                char nc[16];
                std::snprintf(nc, sizeof nc, "%08x", unsigned(fNonceCount));
                std::string expected = info.hasQop
                                           ? Hash(sha1, ha1 + ":" + nonce + ":" + nc + ":" + fClientNonce + ":" + info.qop + ":" + ha2)
                                           : Hash(sha1, ha1 + ":" + nonce + ":" + ha2);
                std::string given = info.rspAuth;
                std::transform(given.begin(), given.end(), given.begin(), [](char c) { return char(tolower(uint8_t(c))); });
                if (CRYPTO_memcmp(expected.data(), given.data(), hexLength) != 0) r = kHTTPClnAuthInfo;
            }
        } else if (info.hasQop) {
            r = kHTTPClnAuthInfo;
        }
        // Taken only from an answer that passed the checks. If the server repeats the current
        // nonce, the count must run on.
        if (!r && info.hasNextNonce && (!fNonce || info.nextNonce != fNonce)) {
            // A new nonce: its requests are counted from 1.
            if (!ZPSetString(&fNonce, info.nextNonce.empty() ? nullptr : info.nextNonce.c_str())) r = kHTTPClnMemory;
            fNonceCount = 0;
        }
    }
    // Started afresh after success and failure alike, so that the next response body is hashed
    // from nothing.
    if (fEntityDigest) fEntityDigest->Init();
    return r;
}
