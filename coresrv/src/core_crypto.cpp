/*
 * Wraps OpenSSL for raw RSA, digests, HMAC, random bytes and a small certificate authority.
 * Generating or loading an RSA key replaces fKey, drops the decryption context built on the former
 * key and refreshes the stored modulus and exponent. PrivateRaw then builds that context on first
 * use and shares it between callers under fPrivateLock. CoreRandom draws either from a byte source
 * or from a repeatable generator, with Fill and Next32 calling each other depending on the mode.
 * Certificate building makes an authority first, then signs the server and mail certificates with
 * its key.
 */
#include "coresrv/core_crypto.h"
#include "charset/utf16text.h"
#include "zp/zp_hex.h"
#include "zp/zp_endian.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>

namespace {

// The deterministic mode's key: fixed so that traces and test vectors repeat from run to run.
const char kFixedModulus[] =
    "dcabd1a42310abd38fcfe6c4fc17c868d551b2397abe8129d8e2607b33f7bac8d20b97c7d9e956daa5baad26593f39690a02aeea0e596f079e1daefe733ee27c"
    "d523f924a0b1377535aaf319d474ed71d0a00a720fa96768496011a4583b2bdc36f05d7a698c13d72c18e48ff0800daf9502b7720e1ba57219252661124652d9";
// The private exponent belongs to the modulus above and to the public exponent 65537 set in
// LoadFixed; changing one means changing the set.
const char kFixedPrivate[] =
    "4af81093fbd9b9167a003ebd638bcce958b7959e13864f2961669f329c18289bfb4836fb8d9bc98724d0c3ec885b836c9d1b0643bc36441349737a353600023f"
    "96d97ae62b82dfb1af2f3221324281a23f9292b9b50ee658a59ec170ef91e58640623ca0febb29ca267c8399555c14220a08ab63026f098f5174b2d5a15bf685";

// The fixed key's numbers, written in hexadecimal above.
std::vector<uint8_t> FromHex(const char* hex) {
    std::vector<uint8_t> out(strlen(hex) / 2);
    // A failed decode gives an empty vector, not partly filled bytes.
    if (!ZPHexDecode(hex, strlen(hex), out.data())) out.clear();
    return out;
}

// Returns the number big-endian without leading zeros, so 65537 becomes the three bytes 01 00 01.
// Because bn starts null, OpenSSL allocates it and it has to be freed here. A null key gives an
// empty vector.
std::vector<uint8_t> GetBN(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    std::vector<uint8_t> out;
    if (!key || !EVP_PKEY_get_bn_param(key, name, &bn)) return out;
    out.resize(size_t(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// RSA without padding: the input is taken as one big-endian number, which must be below the
// modulus, and a public operation needs it exactly as long as the modulus. An empty result means
// failure.
std::vector<uint8_t> RawOp(EVP_PKEY* key, const uint8_t* in, size_t n, bool priv) {
    std::vector<uint8_t> out;
    if (!key) return out;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    if (!ctx) return out;
    size_t len = 0;
    // These calls can return negative values as well as 0 on failure, hence the tests against 0
    // rather than for truth. The last call has a null output and just asks for the buffer size.
    bool ok = (priv ? EVP_PKEY_decrypt_init(ctx) : EVP_PKEY_encrypt_init(ctx)) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) > 0 &&
              (priv ? EVP_PKEY_decrypt(ctx, nullptr, &len, in, n) : EVP_PKEY_encrypt(ctx, nullptr, &len, in, n)) > 0;
    if (ok) {
        out.resize(len);
        ok = (priv ? EVP_PKEY_decrypt(ctx, out.data(), &len, in, n) : EVP_PKEY_encrypt(ctx, out.data(), &len, in, n)) > 0;
        if (ok) out.resize(len); else out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

}  // namespace

CoreRSAKey::~CoreRSAKey() {
    DropPrivateContext();
    EVP_PKEY_free(fKey);
}

// Takes fPrivateLock itself, and a std::mutex is not recursive, so the caller must not hold it.
// Setting the pointer to null makes the next PrivateRaw build a context for the current fKey;
// otherwise it would go on computing with the replaced key.
void CoreRSAKey::DropPrivateContext() {
    std::lock_guard<std::mutex> g(fPrivateLock);
    EVP_PKEY_CTX_free(fPrivate);
    fPrivate = nullptr;
}

// Has to run after each change of fKey. With a null key both vectors become empty, so a failed
// load leaves no parts of the former key behind.
void CoreRSAKey::KeepPublicParts() {
    fModulus = GetBN(fKey, OSSL_PKEY_PARAM_RSA_N);
    fExponent = GetBN(fKey, OSSL_PKEY_PARAM_RSA_E);
}

bool CoreRSAKey::Generate(int bits) {
    DropPrivateContext();
    EVP_PKEY_free(fKey);
    // The size goes through a variable argument list, where OpenSSL reads a size_t for RSA; a
    // plain int would have the wrong width. On failure fKey is null and the former key is already
    // gone.
    fKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits));
    KeepPublicParts();
    return fKey != nullptr;
}

bool CoreRSAKey::LoadFixed() {
    std::vector<uint8_t> n = FromHex(kFixedModulus), d = FromHex(kFixedPrivate);
    BIGNUM* bn = BN_bin2bn(n.data(), int(n.size()), nullptr);
    BIGNUM* bd = BN_bin2bn(d.data(), int(d.size()), nullptr);
    BIGNUM* be = BN_new();
    BN_set_word(be, 65537);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, bd);
    // The builder keeps just pointers to the pushed numbers until this call copies their values,
    // so bn, be and bd must live at least until here.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    DropPrivateContext();
    EVP_PKEY_free(fKey);
    // EVP_PKEY_fromdata creates a key object only when the pointer it gets is null; a leftover
    // pointer would make it reuse the key just freed.
    fKey = nullptr;
    bool ok = ctx && params && EVP_PKEY_fromdata_init(ctx) > 0 &&
              EVP_PKEY_fromdata(ctx, &fKey, EVP_PKEY_KEYPAIR, params) > 0;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_clear_free(bd);
    BN_free(be);
    OPENSSL_cleanse(d.data(), d.size());
    KeepPublicParts();
    return ok;
}

std::vector<uint8_t> CoreRSAKey::Modulus() const { return fModulus; }
std::vector<uint8_t> CoreRSAKey::Exponent() const { return fExponent; }
// The context is kept between calls to save its setup. The lock is held through both decrypt calls
// because one context cannot serve two threads at once.
std::vector<uint8_t> CoreRSAKey::PrivateRaw(const uint8_t* in, size_t n) const {
    std::vector<uint8_t> out;
    std::lock_guard<std::mutex> g(fPrivateLock);
    if (!fKey) return out;
    if (!fPrivate) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, fKey, nullptr);
        if (!ctx || EVP_PKEY_decrypt_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) <= 0) {
            EVP_PKEY_CTX_free(ctx);
            return out;
        }
        // Stored after the setup has fully succeeded, so a failure leaves fPrivate null and the
        // next call tries again.
        fPrivate = ctx;
    }
    size_t len = 0;
    if (EVP_PKEY_decrypt(fPrivate, nullptr, &len, in, n) <= 0) return out;
    out.resize(len);
    if (EVP_PKEY_decrypt(fPrivate, out.data(), &len, in, n) <= 0) {
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        return out;
    }
    out.resize(len);
    return out;
}
// Uses a context of its own per call and therefore needs no lock.
std::vector<uint8_t> CoreRSAKey::PublicRaw(const uint8_t* in, size_t n) const { return RawOp(fKey, in, n, false); }

std::string CoreHex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        // High half first: 0x4f gives '4' and then 'f'.
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The data is hashed as raw bytes, embedded zeros included. For a digest name OpenSSL does not
// know, len stays 0 and the result is an empty string.
static std::string DigestHex(const char* name, const std::string& data) {
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_get_digestbyname(name), nullptr);
    return CoreHex(md, len);
}

std::string CoreMD5Hex(const std::string& data) { return DigestHex("MD5", data); }
std::string CoreSHA512Hex(const std::string& data) { return DigestHex("SHA512", data); }
std::string CoreDigestHex(const char* digest, const std::string& data) { return DigestHex(digest, data); }

std::string CoreHMACHex(const char* digest, const std::string& key, const std::string& message) {
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!HMAC(EVP_get_digestbyname(digest), key.data(), int(key.size()),
              reinterpret_cast<const uint8_t*>(message.data()), message.size(), md, &len))
        return std::string();
    return CoreHex(md, len);
}

bool CoreSameText(const std::string& a, const std::string& b) {
    // The length test comes first because CRYPTO_memcmp reads a.size() bytes from both strings.
    // Its running time does not depend on where the contents first differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string CoreUpper(const std::string& s) {
    // The client upper-cases UTF-8 credentials letter by letter with the program's case tables
    // (a letter's upper case may take more bytes than the letter).
    std::string u(s.size() * 3 + 4, '\0');
    u.resize(size_t(UTF8ToUpper(s.data(), s.size(), u.data(), u.size())));
    return u;
}

// In fixed mode a byte is the top eight bits of one Next32 result, so four bytes advance the state
// four times. Otherwise the source must return 1; on failure the buffer is wiped and fFailed is
// set, which matters to callers of Next32, where a failure looks like an ordinary 0.
bool CoreRandom::Fill(uint8_t* p, size_t n) {
    if (!fFixed) {
        if ((fSource ? fSource : RAND_bytes)(p, int(n)) == 1) return true;
        OPENSSL_cleanse(p, n);
        fFailed = true;
        return false;
    }
    for (size_t i = 0; i < n; i++) p[i] = uint8_t(Next32() >> 24);
    return true;
}

uint32_t CoreRandom::Next32() {
    if (!fFixed) {
        uint8_t b[4];
        if (!Fill(b, sizeof b)) return 0;
        return ZPGetBE32(b);
    }
    // A xorshift step: the state must not be zero, since zero would stay zero for good. From state
    // 1 the three lines give 0x2001, 0x2041 and 0x40822041, and the return value is 0x4082.
    fState ^= fState << 13;
    fState ^= fState >> 7;
    fState ^= fState << 17;
    return uint32_t(fState >> 16);
}

// ---- certificates for the demo seed ------------------------------------------------------------

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace {

// Owns one memory BIO for its scope. Text copies the bytes out because the buffer goes away with
// the BIO. Do not copy a Bio: both copies would free the same pointer.
struct Bio {
    BIO* b = BIO_new(BIO_s_mem());
    ~Bio() { BIO_free(b); }
    std::string Text() const {
        char* p = nullptr;
        long n = BIO_get_mem_data(b, &p);
        return n > 0 ? std::string(p, size_t(n)) : std::string();
    }
};

// Adds one extension written in OpenSSL's configuration syntax.
bool AddExtension(X509* x, X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    // X509_add_ext stores a duplicate, so ext is freed here whether or not adding worked.
    bool ok = ext && X509_add_ext(x, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for key, signed by signer (itself when null), valid ten years from now. An
// authority may sign certificates; a server certificate names altNames (OpenSSL's
// subjectAltName syntax), which clients match the host they dialled against.
X509* MakeCertificate(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* signer, long serial, bool ca,
                      const std::string& altNames, const char* extendedUse = "serverAuth",
                      const char* keyUse = "critical,digitalSignature") {
    X509* x = X509_new();
    if (!x) return nullptr;
    // Version value 2 means X.509 v3, which extensions require. The public key must be set before
    // the extensions, as the subject key identifier is a hash of it.
    bool ok = X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), serial) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(x), 0) && X509_gmtime_adj(X509_getm_notAfter(x), 3650L * 86400) &&
              X509_set_pubkey(x, key) == 1;
    X509_NAME* name = X509_get_subject_name(x);
    // OpenSSL limits a common name to 64 characters. With " CA" appended for the authority, that
    // leaves 61 for the name given to CoreMakeCertificates.
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                          -1, -1, 0) == 1;
    // Copies the name, so a self-signed certificate needs its subject filled in before this.
    ok = ok && X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) == 1;
    if (ok) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
        ok = AddExtension(x, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE") &&
             AddExtension(x, &ctx, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : keyUse) &&
             AddExtension(x, &ctx, NID_subject_key_identifier, "hash");
        // "keyid:always" fails when the issuer has no subject key identifier, which is why the
        // authority gets one above.
        if (ok && !ca)
            ok = AddExtension(x, &ctx, NID_authority_key_identifier, "keyid:always") &&
                 AddExtension(x, &ctx, NID_ext_key_usage, extendedUse) &&
                 (altNames.empty() || AddExtension(x, &ctx, NID_subject_alt_name, altNames));
    }
    // Signing comes last because the signature covers everything set before. X509_sign returns the
    // signature's length, not 1.
    ok = ok && X509_sign(x, signer ? signer : key, EVP_sha256()) > 0;
    if (!ok) {
        X509_free(x);
        return nullptr;
    }
    return x;
}

// A DNS name as a certificate may carry it: letters, digits, '-' and '.', nothing else.
bool PlainHostName(const std::string& h) {
    // The result goes into a comma-separated extension string, where a comma or colon in a name
    // would be read as syntax.
    if (h.empty() || h.size() > 253) return false;
    for (char c : h)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
    return true;
}

}  // namespace

std::string CoreServerAltNames(const std::string& commonName) {
    std::vector<std::string> names = {"localhost"};
    char host[256] = {};
    // One byte is held back so that the zeroed array stays terminated even if the name is cut.
    if (gethostname(host, sizeof host - 1) == 0) names.push_back(host);
    names.push_back(commonName);
    // The loopback addresses as IP entries, and once more as DNS entries for clients that match
    // the host they were given against DNS names only (fetchmail does so with 127.0.0.1).
    std::string alt = "IP:127.0.0.1,IP:::1,DNS:127.0.0.1,DNS:::1";
    std::vector<std::string> seen;
    for (const std::string& n : names) {
        std::string lower = n;
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        // Names are compared in lower case: host "Box" with common name "box" adds a single
        // DNS:box. A common name such as "Demo Server" is skipped for its blank.
        if (!PlainHostName(lower) || std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
        seen.push_back(lower);
        alt += ",DNS:" + lower;
    }
    return alt;
}

// Serial numbers are 1 for the authority, 2 for the server and 3 upwards for mail. Each server or
// mail PEM holds the certificate followed by its unencrypted private key. A false return can still
// leave caPem, serverPem and earlier mail entries filled, when a later address failed.
bool CoreMakeCertificates(const std::string& commonName, std::string* caPem, std::string* serverPem,
                          const std::vector<std::string>& smimeAddresses, std::vector<std::string>* smimePems,
                          const char* extendedUse) {
    EVP_PKEY* caKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* ca = caKey ? MakeCertificate(caKey, commonName + " CA", nullptr, nullptr, 1, true, "") : nullptr;
    X509* cert =
        ca && key ? MakeCertificate(key, commonName, ca, caKey, 2, false, CoreServerAltNames(commonName), extendedUse)
                  : nullptr;
    bool ok = cert != nullptr;
    if (ok) {
        Bio caOut, out;
        ok = PEM_write_bio_X509(caOut.b, ca) == 1 && PEM_write_bio_X509(out.b, cert) == 1 &&
             PEM_write_bio_PrivateKey(out.b, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (ok) {
            *caPem = caOut.Text();
            *serverPem = out.Text();
        }
    }
    // S/MIME certificates of mail addresses, signed by the same authority (its key is not kept).
    long serial = 3;
    for (const std::string& address : smimeAddresses) {
        // A null smimePems skips the mail certificates without counting as a failure; the first
        // failed address ends the loop.
        if (!ok || !smimePems) break;
        EVP_PKEY* mailKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509* mail = mailKey ? MakeCertificate(mailKey, address, ca, caKey, serial++, false, "email:" + address,
                                               "emailProtection", "critical,digitalSignature,keyAgreement")
                             : nullptr;
        Bio mailOut;
        ok = mail && PEM_write_bio_X509(mailOut.b, mail) == 1 &&
             PEM_write_bio_PrivateKey(mailOut.b, mailKey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (ok) smimePems->push_back(mailOut.Text());
        X509_free(mail);
        EVP_PKEY_free(mailKey);
    }
    // Reached on success and failure alike; the free functions accept null for whatever was not
    // made. The authority's key has to last until here because the loop signs with it.
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(caKey);
    return ok;
}
