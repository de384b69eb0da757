// Crypto of the core-server stand-in, on OpenSSL 3 EVP: the server's RSA key for key negotiation
// (raw RSA without padding), the digests and HMACs of the login proofs as lower-case hex text, and
// the byte source for challenges and key material (OpenSSL's generator, or a fixed sequence in the
// deterministic test mode).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_pkey_ctx_st EVP_PKEY_CTX;

class CoreRSAKey {
public:
    CoreRSAKey() = default;
    ~CoreRSAKey();
    CoreRSAKey(const CoreRSAKey&) = delete;
    CoreRSAKey& operator=(const CoreRSAKey&) = delete;

    bool Generate(int bits);  // fresh key, public exponent 65537
    bool LoadFixed();         // the built-in 1024-bit test key
    // Big-endian components without leading zero bytes.
    std::vector<uint8_t> Modulus() const;
    std::vector<uint8_t> Exponent() const;
    // Raw private-key operation (no padding) on a block of the modulus size; empty on failure.
    std::vector<uint8_t> PrivateRaw(const uint8_t* in, size_t n) const;
    // Raw public-key operation (no padding), used by tests in the client's role.
    std::vector<uint8_t> PublicRaw(const uint8_t* in, size_t n) const;

private:
    void DropPrivateContext();
    void KeepPublicParts();
    EVP_PKEY* fKey = nullptr;
    // The public parts as the key negotiation offers them, read out of the key once.
    std::vector<uint8_t> fModulus, fExponent;
    // The private operation's context, set up at its first use and kept with the key: setting
    // one up looks the key's methods up in the library's tables, a fifth of the operation.
    mutable std::mutex fPrivateLock;
    mutable EVP_PKEY_CTX* fPrivate = nullptr;
};

std::string CoreHex(const uint8_t* p, size_t n);
std::string CoreMD5Hex(const std::string& data);
std::string CoreSHA512Hex(const std::string& data);
// Lower-case hexadecimal digest by OpenSSL's name ("MD5", "SHA1", ...); empty for an unknown name.
std::string CoreDigestHex(const char* digest, const std::string& data);
std::string CoreHMACHex(const char* digest, const std::string& key, const std::string& message);  // "MD5", "SHA512"
// Constant-time comparison of two texts.
bool CoreSameText(const std::string& a, const std::string& b);
// Upper-casing of UTF-8 credentials as the client does it before hashing them: every letter
// with an upper case, beyond ASCII too ("jürgen" is "JÜRGEN"; the sharp s stays).
std::string CoreUpper(const std::string& s);

// A certificate authority and a server certificate it signed (EC P-256, ten years), for the demo
// seed's Certificates folder: the authority's certificate as PEM, and the server's certificate
// followed by its private key as PEM. The server certificate names, in subjectAltName, every name
// a client on this machine dials it by (CoreServerAltNames). extendedUse: the leaf's extended key
// usage ("clientAuth" for the push services' client certificates).
bool CoreMakeCertificates(const std::string& commonName, std::string* caPem, std::string* serverPem,
                          const std::vector<std::string>& smimeAddresses = {},
                          std::vector<std::string>* smimePems = nullptr, const char* extendedUse = "serverAuth");
// The subjectAltName value of the server certificate: IP:127.0.0.1 and IP:::1 (and the same as
// DNS entries, for clients that match DNS names only), DNS:localhost, the machine's host name and
// the common name (lower case, each once; names that are not plain host names are left out).
std::string CoreServerAltNames(const std::string& commonName);

// A generator of random bytes in OpenSSL's form (RAND_bytes): 1 on success.
using CoreRandomSource = int (*)(unsigned char* buf, int num);

// Byte source: OpenSSL's generator (or the given one), or with deterministic set a fixed xorshift
// sequence from the seed. When the generator fails there is no fallback: Fill returns false,
// Next32 returns 0, and Failed() stays true.
class CoreRandom {
public:
    explicit CoreRandom(bool deterministic, uint64_t seed = 0x5EED5EED12345678ull, CoreRandomSource source = nullptr)
        : fFixed(deterministic), fState(seed), fSource(source) {}
    [[nodiscard]] bool Fill(uint8_t* p, size_t n);
    uint32_t Next32();
    bool Failed() const { return fFailed; }

private:
    bool fFixed;
    uint64_t fState;
    CoreRandomSource fSource;
    bool fFailed = false;
};
