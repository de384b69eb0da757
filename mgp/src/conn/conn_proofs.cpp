// Login proofs, credential digests, cipher masks, the RSA public operation and profile lookups.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <strings.h>

#include "charset/charset.h"
#include "charset/digest.h"
#include "charset/utf16text.h"
#include "mgp/mgp_conn.h"
#include "zp/zp_codepage.h"
#include "zp/zp_string.h"

namespace {

// RAND_bytes returns 1 on success and 0 or -1 on failure, so the result is compared with 1; a
// plain truth test would take -1 for success.
bool OpenSSLRandom(void* buffer, size_t length) {
    return RAND_bytes(static_cast<unsigned char*>(buffer), static_cast<int>(length)) == 1;
}

// The random source behind MGPRandomBytes and the default of BuildPasswordBlock. It is never null,
// because SetMGPRandomProc turns null into OpenSSLRandom, so both call it without a test.
MGPRandomProc gRandom = OpenSSLRandom;

// Upper-cases a counted string into out (counted, at most limit bytes) by the credential charset.
void UpperCredential(const uint8_t* in, uint8_t* out, int limit, uint16_t charset) {
    int n = std::min<int>(in[0], limit);
    // These charsets take the UTF-8 path. The length stored is the one UTF8ToUpper returns, not n,
    // since upper-casing UTF-8 text can change its byte count.
    if (charset == kCPUTF8 || charset == 0 || charset == 20000) {
        char buf[256];
        uint64_t w = UTF8ToUpper(reinterpret_cast<const char*>(in + 1), n, buf, static_cast<uint64_t>(limit));
        out[0] = static_cast<uint8_t>(w);
        memcpy(out + 1, buf, w);
    } else {
        // ZPPStrToUpper works in place, so the cut string is copied to out first and the caller's
        // const input stays as it was.
        out[0] = static_cast<uint8_t>(n);
        memcpy(out + 1, in + 1, n);
        ZPPStrToUpper(out);
    }
}

}  // namespace

// Returns the source that was in use, so a caller can put it back later; null brings back the
// OpenSSL one.
MGPRandomProc SetMGPRandomProc(MGPRandomProc proc) {
    MGPRandomProc old = gRandom;
    gRandom = proc ? proc : OpenSSLRandom;
    return old;
}

bool MGPRandomBytes(void* buffer, size_t length) { return gRandom(buffer, length); }

// MD5 over the user ID as given, followed by the upper-cased password cut to 27 bytes. The result
// is a counted string: the byte 32, then 32 hex characters and no terminator, so digest needs 33
// bytes.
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

// The roles are swapped against MakeMD5Digest: here the user ID is upper-cased (cut to 63 bytes)
// and the password goes in unchanged. The result is a NUL-ended string of 128 hex characters; with
// less than 129 bytes of room the caller gets an empty string.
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

// The HMAC takes the digest's text behind its count byte, so a result of MakeMD5Digest enters as
// 32 hex characters and not as 16 raw bytes. proof needs 33 bytes and is left as an empty string
// when HMACDigest fails.
void MakeMD5Proof(const uint8_t* digest, const char* challenge, char* proof) {
    MD5 md5;
    proof[0] = 0;
    if (!HMACDigest(&md5, digest + 1, digest[0], challenge, strlen(challenge))) return;
    memcpy(proof, md5.GetHexDigest(), 32);
    proof[32] = 0;
}

// digest must be a counted string, while MakeSHA512Digest writes a NUL-ended one; its text needs a
// length byte (128) in front before it fits here.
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

// Lays out a count byte and the password, XORs the start of the block with the challenge and fills
// the rest with random bytes. With an 8-byte password and a 16-byte challenge, plen is 8, m is 16
// and k is max(16, 9) = 16, so random bytes fill 16 to 127.
void BuildPasswordBlock(const uint8_t* password, const char* challenge, size_t challengeLength, uint8_t block[128],
                        bool (*random)(void*, size_t)) {
    memset(block, 0, 128);
    // One byte of the 128 is taken by the count, which leaves 127 for the password.
    int plen = std::min<int>(password[0], 127);
    block[0] = static_cast<uint8_t>(plen);
    memcpy(block + 1, password + 1, plen);
    size_t m = std::min<size_t>(challengeLength, 128);
    for (size_t i = 0; i < m; i++) block[i] ^= static_cast<uint8_t>(challenge[i]);
    // The fill starts behind both the masked bytes and the password. With a 4-byte challenge and
    // an 8-byte password k is 9; starting at m would overwrite password bytes 4 to 8 of the block.
    size_t k = std::max<size_t>(m, static_cast<size_t>(plen) + 1);
    if (k < 128) {
        if (!random) random = gRandom;
        random(block + k, 128 - k);
    }
}

// The input may be shorter than the modulus, but out always receives nLength bytes on success,
// big-endian with zeros in front.
bool RSAPublicRawBytes(const uint8_t* e, int eLength, const uint8_t* n, int nLength, const uint8_t* in, int length,
                       uint8_t* out) {
    if (eLength <= 0 || nLength <= 0 || length <= 0 || length > nLength) return false;
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* be = BN_bin2bn(e, eLength, nullptr);
    BIGNUM* bn = BN_bin2bn(n, nLength, nullptr);
    BIGNUM* bm = BN_bin2bn(in, length, nullptr);
    BIGNUM* br = BN_new();
    // All allocations are tested together, and the OpenSSL free functions below accept null, so
    // success and failure share one way out.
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

// ---- RSA keys ---------------------------------------------------------------------------------------

struct tRSAKey {
    // The index is the selector of SetRSAComponent and GetRSAComponent and must agree with kNames
    // in GenerateRSAKey. The key owns each number; null means that the part has not been set.
    BIGNUM* part[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};  // e, d, n, p, q
};

tRSAKey* NewRSAKey() { return new (std::nothrow) tRSAKey; }

// The numbers are wiped before they are freed, as d, p and q are secret.
void FreeRSAKey(tRSAKey* key) {
    if (!key) return;
    for (BIGNUM*& b : key->part) BN_clear_free(b);
    delete key;
}

// Returns a key with all five parts or null. The exponent must be odd and at least 3, the size 512
// to 16384 bits.
tRSAKey* GenerateRSAKey(int bits, uint32_t publicExponent) {
    if (bits < 512 || bits > 16384 || publicExponent < 3 || !(publicExponent & 1)) return nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    BIGNUM* e = BN_new();
    bool ok = ctx && e && BN_set_word(e, publicExponent) == 1 && EVP_PKEY_keygen_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) > 0 && EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) > 0 &&
              EVP_PKEY_generate(ctx, &pkey) > 0;
    tRSAKey* key = ok ? NewRSAKey() : nullptr;
    if (key) {
        static const char* const kNames[5] = {OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_N,
                                              OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2};
        for (int i = 0; i < 5; i++) {
            // The part is still null here, so OpenSSL allocates the number and the key becomes its
            // owner. One missing part discards the whole key.
            if (EVP_PKEY_get_bn_param(pkey, kNames[i], &key->part[i]) != 1) {
                FreeRSAKey(key);
                key = nullptr;
                break;
            }
        }
    }
    BN_free(e);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

int SetRSAComponent(tRSAKey* key, int selector, const uint8_t* bytes, int length) {
    if (!key || selector < 0 || selector > 4 || length < 0 || (length && !bytes)) return -1;
    // The new number is built before the old one is freed, so a failure leaves the key unchanged.
    // A length of 0 stores the value zero; it does not remove the part.
    BIGNUM* b = BN_bin2bn(bytes, length, nullptr);
    if (!b) return -1;
    BN_clear_free(key->part[selector]);
    key->part[selector] = b;
    return 0;
}

// capacity holds the room on entry and the bytes written on success. A 2048-bit modulus takes 256
// bytes, so a capacity of 255 returns -1 and stays as it is.
int GetRSAComponent(const tRSAKey* key, int selector, uint8_t* buffer, uint16_t* capacity) {
    if (!key || selector < 0 || selector > 4 || !key->part[selector] || !capacity) return -1;
    int n = BN_num_bytes(key->part[selector]);
    if (n > *capacity || (n && !buffer)) return -1;
    BN_bn2bin(key->part[selector], buffer);
    *capacity = static_cast<uint16_t>(n);
    return 0;
}

namespace {

// in^exponent mod n over exactly the modulus size, as raw RSA without padding does.
int RawRSA(int length, const uint8_t* in, uint8_t* out, const BIGNUM* exponent, const BIGNUM* n, bool secret) {
    // The input must be as long as the modulus, leading zeros included. It is read into m before
    // anything is written, so in and out may be the same buffer.
    if (!exponent || !n || BN_is_zero(n) || !in || !out || length != BN_num_bytes(n)) return -1;
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* m = BN_bin2bn(in, length, nullptr);
    BIGNUM* r = BN_new();
    bool ok = ctx && m && r && BN_cmp(m, n) < 0;
    if (ok) {
        if (secret) {
            // The private exponent goes through the constant-time routine, so the running time
            // does not follow its bits. That routine needs an odd modulus and fails on an even
            // one, which gives -1.
            BN_set_flags(m, BN_FLG_CONSTTIME);
            ok = BN_mod_exp_mont_consttime(r, m, exponent, n, ctx, nullptr) == 1;
        } else {
            ok = BN_mod_exp(r, m, exponent, n, ctx) == 1;
        }
    }
    if (ok) ok = BN_bn2binpad(r, out, length) == length;
    BN_clear_free(m);
    BN_clear_free(r);
    BN_CTX_free(ctx);
    return ok ? length : -1;
}

}  // namespace

int RSAPublicRaw(int length, const uint8_t* in, uint8_t* out, const tRSAKey* key) {
    if (!key) return -1;
    // An even exponent or one below 3 hides nothing (1 would send the input itself).
    const BIGNUM* e = key->part[kRSAPublicExponent];
    // One is odd, so it needs a test of its own.
    if (!e || !BN_is_odd(e) || BN_is_one(e)) return -1;
    return RawRSA(length, in, out, key->part[kRSAPublicExponent], key->part[kRSAModulus], false);
}

// Works from d and the modulus alone; a key without p and q will do.
int RSAPrivateRaw(int length, const uint8_t* in, uint8_t* out, const tRSAKey* key) {
    if (!key) return -1;
    return RawRSA(length, in, out, key->part[kRSAPrivateExponent], key->part[kRSAModulus], true);
}

// The preferred cipher is part of the acceptable mask in every case. Kind 2 accepts nothing but
// CAST, and kinds without a case of their own, 3 among them, accept all three.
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

// Adding one to the complement gives the two's complement negative, which shares just the lowest
// set bit with c. For 14 and 12, c is 12 and the result 4; without a common bit it is 0.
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

// Finds the first "key = value" line, ignoring the case of the key, and returns the length of the
// value. out needs max + 1 bytes. An empty value and a missing key both give 0.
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
            // The equals sign must follow the key directly or after blanks. A search for SCRIPT
            // therefore passes over a SCRIPT2= line, where r stands on the 2.
            if (r < eol && *r == '=') {
                r++;
                while (r < eol && (*r == ' ' || *r == '\t')) r++;
                const char* e = eol;
                while (e > r && (e[-1] == ' ' || e[-1] == '\t')) e--;
                // Quotes come off after the blanks outside them, so blanks inside the quotes are
                // kept. A single quote character is too short for a pair and stays.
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
        // Skipping the whole run of CR and LF copes with either line ending and with empty lines.
        p = eol;
        while (*p == '\r' || *p == '\n') p++;
    }
    return 0;
}
