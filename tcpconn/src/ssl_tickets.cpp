// Session tickets of every server context: one process-wide ring of keys, so that a client
// resumes on any listener (and on the context of an upgraded connection, made per connection)
// whichever context issued its ticket. The newest key seals new tickets; the older ones still
// open theirs, which are then sealed anew. Keys come from the private random generator, are
// replaced on a fixed rhythm, wiped when they leave the ring and never written anywhere.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "tcpconn/ser_ssl.h"

namespace {

struct TicketKey {
    unsigned char name[16];
    unsigned char cipherKey[32];
    unsigned char macKey[32];
    std::chrono::steady_clock::time_point made;
    bool live = false;
};

// A key seals tickets for this long; the two before it still open theirs, so that a ticket
// stays good for at least twice this (the library's session lifetime is two hours).
constexpr auto kSealingTime = std::chrono::hours(1);
constexpr int kRingSize = 3;

std::mutex gRingLock;
TicketKey gRing[kRingSize];  // [0] seals; the others only open
EVP_CIPHER* gCipher = nullptr;
std::once_flag gCipherOnce;

void Wipe(TicketKey* k) {
    OPENSSL_cleanse(k, sizeof *k);
    k->live = false;
}

// A new sealing key in front; the oldest leaves. False when no random bytes could be had (the
// ring is then left as it was).
bool Rotate() {
    TicketKey fresh;
    if (RAND_priv_bytes(fresh.name, sizeof fresh.name) != 1 ||
        RAND_priv_bytes(fresh.cipherKey, sizeof fresh.cipherKey) != 1 ||
        RAND_priv_bytes(fresh.macKey, sizeof fresh.macKey) != 1) {
        Wipe(&fresh);
        return false;
    }
    fresh.made = std::chrono::steady_clock::now();
    fresh.live = true;
    Wipe(&gRing[kRingSize - 1]);
    for (int i = kRingSize - 1; i > 0; i--) std::memcpy(&gRing[i], &gRing[i - 1], sizeof gRing[i]);
    std::memcpy(&gRing[0], &fresh, sizeof fresh);
    Wipe(&fresh);
    return true;
}

bool SetMacKey(EVP_MAC_CTX* mac, const TicketKey& k) {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(k.macKey), sizeof k.macKey),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    return EVP_MAC_CTX_set_params(mac, params) == 1;
}

// The library's ticket callback: 1 sealed or opened, 2 opened with an older key (seal anew),
// 0 not opened (a full handshake follows), -1 failure.
int TicketKeyCallback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
                      int seal) {
    std::call_once(gCipherOnce, [] { gCipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr); });
    if (!gCipher) return -1;
    std::lock_guard<std::mutex> g(gRingLock);
    if (seal) {
        if ((!gRing[0].live || std::chrono::steady_clock::now() - gRing[0].made >= kSealingTime) && !Rotate() &&
            !gRing[0].live)
            return -1;
        const TicketKey& k = gRing[0];
        const int ivLength = EVP_CIPHER_get_iv_length(gCipher);
        if (RAND_bytes(iv, ivLength) != 1) return -1;
        std::memcpy(name, k.name, sizeof k.name);
        if (EVP_EncryptInit_ex2(cipher, gCipher, k.cipherKey, iv, nullptr) != 1 || !SetMacKey(mac, k)) return -1;
        return 1;
    }
    for (int i = 0; i < kRingSize; i++) {
        const TicketKey& k = gRing[i];
        if (!k.live || CRYPTO_memcmp(name, k.name, sizeof k.name) != 0) continue;
        if (!SetMacKey(mac, k) || EVP_DecryptInit_ex2(cipher, gCipher, k.cipherKey, iv, nullptr) != 1) return -1;
        // A ticket of a key that no longer seals is replaced by one of the newest key; a TLS 1.3
        // client gets a new ticket at every resumption (it uses each ticket once, and without a
        // new one its next connection would need a full handshake).
        const bool aging = i > 0 || std::chrono::steady_clock::now() - k.made >= kSealingTime;
        return aging || SSL_version(ssl) == TLS1_3_VERSION ? 2 : 1;
    }
    return 0;
}

// Wipes the ring when the program ends.
struct RingWiper {
    ~RingWiper() {
        std::lock_guard<std::mutex> g(gRingLock);
        for (TicketKey& k : gRing) Wipe(&k);
    }
} gWiper;

}  // namespace

void SSLShareTicketKeys(SSL_CTX* ctx) {
    if (ctx) SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, TicketKeyCallback);
}

bool SSLRotateTicketKeys() {
    std::lock_guard<std::mutex> g(gRingLock);
    return Rotate();
}
