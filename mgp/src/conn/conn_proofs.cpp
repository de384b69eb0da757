// Login proofs, credential digests, cipher masks, the RSA public operation and profile lookups.
#include <openssl/bn.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>

#include "charset/charset.h"
#include "charset/digest.h"
#include "charset/utf16text.h"
#include "mgp/mgp_conn.h"
#include "zp/zp_string.h"

namespace {

bool OpenSSLRandom(void* buffer, size_t length) {
    return RAND_bytes(static_cast<unsigned char*>(buffer), static_cast<int>(length)) == 1;
}

MGPRandomProc gRandom = OpenSSLRandom;

// Upper-cases a counted string into out (counted, at most limit bytes) by the credential charset.
void UpperCredential(const uint8_t* in, uint8_t* out, int limit, uint16_t charset) {
    int n = std::min<int>(in[0], limit);
    if (charset == 65001 || charset == 0 || charset == 20000) {
        char buf[256];
        uint64_t w = UTF8ToUpper(reinterpret_cast<const char*>(in + 1), n, buf, static_cast<uint64_t>(limit));
        out[0] = static_cast<uint8_t>(w);
        memcpy(out + 1, buf, w);
    } else {
        out[0] = static_cast<uint8_t>(n);
        memcpy(out + 1, in + 1, n);
        ZPPStrToUpper(out);
    }
}

}  // namespace

MGPRandomProc SetMGPRandomProc(MGPRandomProc proc) {
    MGPRandomProc old = gRandom;
    gRandom = proc ? proc : OpenSSLRandom;
    return old;
}

bool MGPRandomBytes(void* buffer, size_t length) { return gRandom(buffer, length); }

void MakeMD5Digest(const uint8_t* userID, const uint8_t* password, uint8_t* digest, uint16_t charset) {
    uint8_t upper[256];
    UpperCredential(password, upper, 27, charset);
    MD5 md5;
    md5.Init();
    md5.Update(userID + 1, userID[0]);
    md5.Update(upper + 1, upper[0]);
    const char* hex = md5.Final();
    digest[0] = 32;
    memcpy(digest + 1, hex, 32);
    memset(upper, 0, sizeof upper);
}

void MakeSHA512Digest(const uint8_t* userID, const uint8_t* password, uint16_t charset, char* out, size_t size) {
    if (size < 129) {
        if (size) out[0] = 0;
        return;
    }
    uint8_t upper[256];
    UpperCredential(userID, upper, 63, charset);
    CSHA512 sha;
    sha.Init();
    sha.Update(upper + 1, upper[0]);
    sha.Update(password + 1, password[0]);
    const char* hex = sha.Final();
    memcpy(out, hex, 128);
    out[128] = 0;
}

void MakeMD5Proof(const uint8_t* digest, const char* challenge, char* proof) {
    MD5 md5;
    proof[0] = 0;
    if (!HMACDigest(&md5, digest + 1, digest[0], challenge, strlen(challenge))) return;
    memcpy(proof, md5.GetHexDigest(), 32);
    proof[32] = 0;
}

void MakeSHA512Proof(const uint8_t* digest, const char* challenge, char* proof, size_t size) {
    if (size < 129) {
        if (size) proof[0] = 0;
        return;
    }
    CSHA512 sha;
    proof[0] = 0;
    if (!HMACDigest(&sha, digest + 1, digest[0], challenge, strlen(challenge))) return;
    memcpy(proof, sha.GetHexDigest(), 128);
    proof[128] = 0;
}

void BuildPasswordBlock(const uint8_t* password, const char* challenge, size_t challengeLength, uint8_t block[128],
                        bool (*random)(void*, size_t)) {
    memset(block, 0, 128);
    int plen = std::min<int>(password[0], 127);
    block[0] = static_cast<uint8_t>(plen);
    memcpy(block + 1, password + 1, plen);
    size_t m = std::min<size_t>(challengeLength, 128);
    for (size_t i = 0; i < m; i++) block[i] ^= static_cast<uint8_t>(challenge[i]);
    size_t k = std::max<size_t>(m, static_cast<size_t>(plen) + 1);
    if (k < 128) {
        if (!random) random = gRandom;
        random(block + k, 128 - k);
    }
}

bool RSAPublicRawBytes(const uint8_t* e, int eLength, const uint8_t* n, int nLength, const uint8_t* in, int length,
                       uint8_t* out) {
    if (eLength <= 0 || nLength <= 0 || length <= 0 || length > nLength) return false;
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* be = BN_bin2bn(e, eLength, nullptr);
    BIGNUM* bn = BN_bin2bn(n, nLength, nullptr);
    BIGNUM* bm = BN_bin2bn(in, length, nullptr);
    BIGNUM* br = BN_new();
    bool ok = ctx && be && bn && bm && br && !BN_is_zero(bn);
    // Like raw RSA: the message must be smaller than the modulus.
    if (ok && BN_cmp(bm, bn) >= 0) ok = false;
    if (ok) ok = BN_mod_exp(br, bm, be, bn, ctx) == 1;
    if (ok) ok = BN_bn2binpad(br, out, nLength) == nLength;
    BN_clear_free(bm);
    BN_free(br);
    BN_free(be);
    BN_free(bn);
    BN_CTX_free(ctx);
    return ok;
}

void ConnCipherMasks(int kind, uint32_t* preferred, uint32_t* acceptable) {
    switch (kind) {
    case 0: *preferred = kMGPCipherNone; *acceptable = kMGPCipherNone; break;
    case 1: *preferred = kMGPCipherLegacy; *acceptable = kMGPCipherLegacy | kMGPCipherNone; break;
    case 2: *preferred = kMGPCipherCAST; *acceptable = kMGPCipherCAST; break;
    case 4: *preferred = kMGPCipherLegacy; *acceptable = kMGPCipherLegacy | kMGPCipherCAST; break;
    default:
        *preferred = kMGPCipherLegacy;
        *acceptable = kMGPCipherLegacy | kMGPCipherCAST | kMGPCipherNone;
    }
}

uint32_t LowestCommonBit(uint32_t a, uint32_t b) {
    uint32_t c = a & b;
    return c & (~c + 1);
}

bool IsConnFatalError(ZPErr code) {
    return (code >= 1001 && code <= 1003) || (code >= 1010 && code <= 1012) || code == 1019 || code == 1027 ||
           code == 1044 || code == 1045 || code == 1049 || (code >= 1051 && code <= 1058) || code == 1061 ||
           code == 1063 || code == 1064 || (code >= 1072 && code <= 1076) || code == 1082 || code == 1083 ||
           (code >= 1085 && code <= 1092) || (code >= 1200 && code <= 1208) || (code >= 1500 && code <= 1699);
}

int ConnProfileString(const char* text, const char* key, uint8_t* out, int max) {
    out[0] = 0;
    if (!text || !key) return 0;
    size_t klen = strlen(key);
    const char* p = text;
    while (*p) {
        const char* eol = p;
        while (*eol && *eol != '\r' && *eol != '\n') eol++;
        const char* q = p;
        while (q < eol && (*q == ' ' || *q == '\t')) q++;
        if (static_cast<size_t>(eol - q) > klen && strncasecmp(q, key, klen) == 0) {
            const char* r = q + klen;
            while (r < eol && (*r == ' ' || *r == '\t')) r++;
            if (r < eol && *r == '=') {
                r++;
                while (r < eol && (*r == ' ' || *r == '\t')) r++;
                const char* e = eol;
                while (e > r && (e[-1] == ' ' || e[-1] == '\t')) e--;
                if (e - r >= 2 && *r == '"' && e[-1] == '"') {
                    r++;
                    e--;
                }
                int n = std::min<int>(static_cast<int>(e - r), std::min(max, 255));
                out[0] = static_cast<uint8_t>(n);
                memcpy(out + 1, r, n);
                return n;
            }
        }
        p = eol;
        while (*p == '\r' || *p == '\n') p++;
    }
    return 0;
}
