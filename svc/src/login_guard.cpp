// Failed logins of the protocol sessions: the count of one connection, the credentials refused
// on one session, the strikes against an address and their log lines.
#include "svc/login_guard.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tcpconn/inet_svc.h"
#include "tcpconn/net_defence.h"
#include "zp/zp_log.h"
#include "zp/zp_tasklist.h"

// ---- CLoginTally ---------------------------------------------------------------------------------

CLoginTally::CLoginTally(const char* service, const char* address) : fService(service ? service : "") {
    SetAddress(address);
}

// The address is copied and cut to the size of fAddress; null becomes an empty text.
void CLoginTally::SetAddress(const char* address) {
    snprintf(fAddress, sizeof fAddress, "%s", address ? address : "");
}

// Success sets the count back to 0, so the limit in Failed applies to failures in a row, not to
// all those of the connection.
void CLoginTally::Succeeded(const char* user) {
    fFailures = 0;
    InetSvcLog(0, "%s login of \"%s\" from %s", fService, LogEscapeText(user ? user : "", 128).c_str(), fAddress);
}

// Returns true when the caller is to close the connection. With a limit of 3 the first two
// failures return false and the third returns true; a limit of 0 or less never closes, though
// failures are still counted and logged.
bool CLoginTally::Failed(const char* user) {
    fFailures++;
    std::string name = LogEscapeText(user ? user : "", 128);
    InetSvcLog(0, "%s login of \"%s\" from %s failed (%d on this connection)", fService, name.c_str(), fAddress,
               int(fFailures));
    int32_t limit = GetInetLoginLimits().maxFailures;
    if (limit <= 0 || fFailures < limit) return false;
    InetSvcLog(0, "%s connection from %s closed after %d failed logins (last user \"%s\")", fService, fAddress,
               int(fFailures), name.c_str());
    return true;
}

// For a failure that the New...Failure methods of CLoginAttempts report as already seen: it is
// logged, but fFailures stays as it was.
void CLoginTally::Repeated(const char* user) {
    InetSvcLog(0, "%s login of \"%s\" from %s failed again with the same password (not counted)", fService,
               LogEscapeText(user ? user : "", 128).c_str(), fAddress);
}

void LogStruckOut(const char* service, const char* address, const char* user) {
    InetSvcLog(0, "%s connection from %s closed: the address has used up its failed logins (last user \"%s\")",
               service ? service : "", address ? address : "", LogEscapeText(user ? user : "", 128).c_str());
}

void LogLoginTimeout(const char* service, const char* address, bool slow) {
    InetSvcLog(0, slow ? "%s connection from %s closed: it sent too slowly before logging in"
                       : "%s connection from %s closed: no login within the time limit",
               service ? service : "", address ? address : "");
}

// ---- CLoginAttempts -------------------------------------------------------------------------------

namespace {

constexpr size_t kAttemptsKept = 8;  // a session that tries more is guessing: the oldest go

// Refuses null, empty or odd-length text and more than 128 digits (64 bytes). "1aF0" gives the
// bytes 0x1a and 0xf0. After a bad digit, out may hold the bytes before it, so it counts only when
// the result is true.
bool HexToBytes(const char* hex, std::vector<uint8_t>* out) {
    out->clear();
    size_t n = hex ? std::strlen(hex) : 0;
    if (n == 0 || n % 2 || n > 128) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < n; i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(uint8_t(hi << 4 | lo));
    }
    return true;
}

// The sizes are compared first because CRYPTO_memcmp reads n bytes from both sides; its time does
// not depend on where the bytes differ.
bool SameBytes(const std::vector<uint8_t>& a, const uint8_t* b, size_t n) {
    return a.size() == n && CRYPTO_memcmp(a.data(), b, n) == 0;
}

}  // namespace

// The salt must stay the same while attempts are kept: ClearDigest recognizes a repeated password
// only because equal input gives an equal digest.
CLoginAttempts::CLoginAttempts() {
    if (RAND_bytes(fSalt, sizeof fSalt) != 1) std::memset(fSalt, 0x5a, sizeof fSalt);
}

CLoginAttempts::~CLoginAttempts() { Wipe(); }

// Overwrites the digests and challenges before clear() frees them, since freeing alone leaves the
// bytes in memory. The salt goes too, so digests made before and after a wipe cannot be compared.
void CLoginAttempts::Wipe() {
    for (Seen& s : fSeen) {
        if (!s.digest.empty()) OPENSSL_cleanse(s.digest.data(), s.digest.size());
        if (!s.challenge.empty()) OPENSSL_cleanse(s.challenge.data(), s.challenge.size());
    }
    fSeen.clear();
    OPENSSL_cleanse(fSalt, sizeof fSalt);
}

// Returns an empty vector if any step of the hash fails. The password must not be null.
std::vector<uint8_t> CLoginAttempts::ClearDigest(const char* user, const char* password) const {
    // SHA-256 of the session's salt, the user name in lower case and the password.
    std::string name(user ? user : "");
    for (char& c : name) c = char(std::tolower(uint8_t(c)));
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    std::vector<uint8_t> digest;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The name is hashed with its closing zero byte, which separates it from the password: user
    // "ab" with password "c" and user "a" with "bc" give different digests.
    if (ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 && EVP_DigestUpdate(ctx, fSalt, sizeof fSalt) == 1 &&
        EVP_DigestUpdate(ctx, name.data(), name.size() + 1) == 1 &&
        EVP_DigestUpdate(ctx, password, std::strlen(password)) == 1 && EVP_DigestFinal_ex(ctx, out, &n) == 1)
        digest.assign(out, out + n);
    EVP_MD_CTX_free(ctx);
    OPENSSL_cleanse(out, sizeof out);
    return digest;
}

// Tests a clear password against a kept attempt of any kind by computing what that attempt would
// have sent. A client that fails with CRAM-MD5 and then sends the same password in clear is thus
// seen as repeating itself. Neither user nor password may be null.
bool CLoginAttempts::Matches(const Seen& s, const char* user, const char* password) const {
    if (strcasecmp(s.user.c_str(), user) != 0) return false;
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    bool same = false;
    switch (s.kind) {
        case Kind::kClear: {
            std::vector<uint8_t> d = ClearDigest(user, password);
            same = !d.empty() && SameBytes(s.digest, d.data(), d.size());
            break;
        }
        // The CRAM-MD5 response is HMAC-MD5 over the challenge with the password as key.
        case Kind::kCramMD5:
            if (HMAC(EVP_md5(), password, int(std::strlen(password)),
                     reinterpret_cast<const uint8_t*>(s.challenge.data()), s.challenge.size(), out, &n))
                same = SameBytes(s.digest, out, n);
            break;
        // The APOP digest is MD5 over the timestamp followed directly by the password; the joined
        // text holds the password and is wiped after use.
        case Kind::kAPOP: {
            std::string text = s.challenge + password;
            if (EVP_Digest(text.data(), text.size(), out, &n, EVP_md5(), nullptr) == 1) same = SameBytes(s.digest, out, n);
            OPENSSL_cleanse(text.data(), text.size());
            break;
        }
    }
    OPENSSL_cleanse(out, sizeof out);
    return same;
}

// Returns true in every case, as the failure is new whether or not it could be stored. With eight
// kept, the ninth pushes out the oldest, whose digest is overwritten first. If memory runs out,
// the attempt is merely not remembered and would count again.
bool CLoginAttempts::Keep(Seen&& s) {
    try {
        if (fSeen.size() >= kAttemptsKept) {
            OPENSSL_cleanse(fSeen.front().digest.data(), fSeen.front().digest.size());
            fSeen.erase(fSeen.begin());
        }
        fSeen.push_back(std::move(s));
    } catch (const std::bad_alloc&) {
    }
    return true;
}

// Returns true for a failure to count and false for one already seen. Missing input cannot be
// compared, so it counts as new.
bool CLoginAttempts::NewClearFailure(const char* user, const char* password) {
    if (!user || !password) return true;
    for (const Seen& s : fSeen)
        if (Matches(s, user, password)) return false;
    Seen s{Kind::kClear, user, std::string(), ClearDigest(user, password)};
    // With no digest there is nothing to recognize later: the failure counts but is not kept.
    if (s.digest.empty()) return true;
    return Keep(std::move(s));
}

bool CLoginAttempts::NewCramMD5Failure(const char* user, const char* challenge, const char* hexDigest) {
    Seen s{Kind::kCramMD5, user ? user : "", challenge ? challenge : "", {}};
    // A digest that is not valid hex counts as a new failure and is not kept. Comparing the
    // decoded bytes makes upper and lower case hex equal.
    if (!user || !challenge || !HexToBytes(hexDigest, &s.digest)) return true;
    // The same response to the same challenge is the same attempt (a challenge is used once).
    for (const Seen& k : fSeen)
        if (k.kind == Kind::kCramMD5 && k.challenge == s.challenge && strcasecmp(k.user.c_str(), user) == 0 &&
            SameBytes(k.digest, s.digest.data(), s.digest.size()))
            return false;
    return Keep(std::move(s));
}

// Works as NewCramMD5Failure does, with the timestamp in the place of the challenge; the check of
// kind keeps the two sorts of digest apart.
bool CLoginAttempts::NewAPOPFailure(const char* user, const char* timestamp, const char* hexDigest) {
    Seen s{Kind::kAPOP, user ? user : "", timestamp ? timestamp : "", {}};
    if (!user || !timestamp || !HexToBytes(hexDigest, &s.digest)) return true;
    for (const Seen& k : fSeen)
        if (k.kind == Kind::kAPOP && k.challenge == s.challenge && strcasecmp(k.user.c_str(), user) == 0 &&
            SameBytes(k.digest, s.digest.data(), s.digest.size()))
            return false;
    return Keep(std::move(s));
}

int32_t CountRefusedLogin(uint64_t task, const char* user, const char* address, bool block) {
    IncrementAuthAttempts(task, user);
    int32_t strikes = RegisterStrikeText(address, user);
    // Strikes 0 means the address has just been put out with its own longer block, which the 60
    // seconds here must not replace: the tests expect 300 seconds to remain. A result of -1
    // (strike list off) is not 0, so a blocking refusal still blocks.
    if (strikes != 0 && block) AddTempBlock(address, kBlockLoginFailed, 60);
    return strikes;
}
