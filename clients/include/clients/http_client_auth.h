// The readers of the outbound HTTP client's authentication headers: the challenge it answers
// among those of a WWW-Authenticate value (Basic, or Digest with MD5, MD5-sess, SHA1 or
// SHA1-sess, with or without qop "auth" and "auth-int"), and the parameters of an
// Authentication-Info value. Plain texts in, records out: no client, no connection.
#pragma once

#include <cstdint>
#include <string>

// The bits of a challenge's flags.
enum : uint16_t {
    kAuthBasic = 0x01,
    kAuthSess = 0x02,
    kAuthMD5 = 0x04,
    kAuthSHA1 = 0x08,
    kAuthQopAuth = 0x10,
    kAuthQopAuthInt = 0x20,
};
constexpr uint16_t kAuthDigest = kAuthMD5 | kAuthSHA1;

// The longest realm, nonce and opaque value taken; a challenge with a longer one is not answered.
constexpr size_t kAuthValueMax = 1024;

struct HTTPAuthChallenge {
    uint16_t flags = 0;  // 0: none chosen
    std::string realm, nonce, opaque;
    bool stale = false;           // Digest's stale=true: the nonce ran out, the credentials held
    bool algorithmNamed = false;  // the challenge named its algorithm
};

// The challenge of the value that the client answers, the best first: any Digest beats Basic, one
// offering qop beats one without, SHA1 beats MD5 and the plain variant its -sess one. Digest needs
// a realm and a nonce and a known algorithm; Basic is chosen only when the policy is 0 or -1. A
// missing value (null) chooses Basic under those policies. False when nothing can be answered.
bool HTTPChooseChallenge(const char* value, int32_t basicPolicy, HTTPAuthChallenge* out);

struct HTTPAuthInfo {
    bool hasNextNonce = false, hasRspAuth = false, hasCNonce = false, hasNC = false, hasQop = false;
    std::string nextNonce, rspAuth, cnonce, qop;
    uint32_t nc = 0;
    bool ncValid = false;  // nc was up to 8 hexadecimal digits
    bool qopKnown = true;  // the qop is "auth" or "auth-int" (or absent)
};

// The parameters of an Authentication-Info value; false when the value does not read as a
// parameter list.
bool HTTPReadAuthenticationInfo(const char* value, HTTPAuthInfo* out);
