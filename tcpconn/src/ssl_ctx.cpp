// TLS server and client contexts built from certificate items, the process-wide TLS settings
// (cipher list, Diffie-Hellman group, threaded handshakes) and the server-name switch.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "tcpconn/inet_svc.h"
#include "tcpconn/ser_ssl.h"
#include "zp/zp_settings.h"

namespace {

// Servers offer TLS 1.2 and 1.3 with forward-secret AEAD suites when no list is configured
// (TLS 1.3 suites are all of that kind).
const char kDefaultCiphers[] = "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL:!eNULL";
// Key-exchange groups of the elliptic-curve and finite-field exchanges.
const char kGroups[] = "X25519:P-256:P-384:X448:P-521:ffdhe2048:ffdhe3072";

// A 2048-bit safe-prime group with generator 2 (the RFC 7919 group ffdhe2048).
const char kBuiltInDH[] =
    "-----BEGIN DH PARAMETERS-----\r\n"
    "MIIBCAKCAQEA//////////+t+FRYortKmq/cViAnPTzx2LnFg84tNpWp4TZBFGQz\r\n"
    "+8yTnc4kmz75fS/jY2MMddj2gbICrsRhetPfHtXV/WVhJDP1H18GbtCFY2VVPe0a\r\n"
    "87VXE15/V8k1mE8McODmi3fipona8+/och3xWKE2rec1MKzKT0g6eXq8CrGCsyT7\r\n"
    "YdEIqUuyyOP7uWrat2DX9GgdT0Kj3jlN9K5W7edjcrsZCwenyO4KbXCeAvzhzffi\r\n"
    "7MA0BM0oNC9hkXL+nOmFg/+OTxIy7vKBg8P+OxtMb61zO7X8vC7CIAXFjvGDfRaD\r\n"
    "ssbzSibBsu/6iGtCOGEoXJf//////////wIBAg==\r\n"
    "-----END DH PARAMETERS-----\r\n";

// The service tag of the HTTPS listeners.
constexpr uint32_t kHTTPSTag = uint32_t('H') << 24 | uint32_t('T') << 16 | uint32_t('P') << 8 | uint32_t('S');

std::recursive_mutex gSettingsLock;
// Tells an unset list from one configured as empty. When unset, SSLGetCipherSuite answers
// kDefaultCiphers and InitCTX raises the floor to TLS 1.2; when set but empty, InitCTX sets no
// list and the suites are OpenSSL's own defaults.
bool gCiphersConfigured = false;
std::string gCiphers;
std::string gDHText = kBuiltInDH;
bool gThreaded = false;
uint32_t gHandshakeTicks = 1800;

// The parameters of gDHText once read and checked (null when they failed), shared by every
// context: checking a 2048-bit safe prime costs too much to repeat per STARTTLS.
std::string gDHCheckedText;
EVP_PKEY* gDHChecked = nullptr;
// Separates "not tried yet" from "tried and refused", since gDHChecked is null in both cases.
// Without it, refused parameters would be parsed, tested and logged again for each new context.
bool gDHDone = false;

// Reads and checks the DH parameters; null when unusable (each finding logged).
EVP_PKEY* CheckedDH() {
    // The lock is held through the whole check, so a second thread waits for the result instead of
    // repeating the prime tests. The pointer returned stays owned by the cache; InitCTX takes a
    // reference of its own before it hands the key to a context.
    std::lock_guard<std::recursive_mutex> g(gSettingsLock);
    // The text itself is the cache key: storing new parameters in gDHText needs no extra reset,
    // because the comparison fails on the next call and the check runs again.
    if (gDHDone && gDHCheckedText == gDHText) return gDHChecked;
    // Contexts that already use the old group hold their own references, so dropping the cache's
    // reference leaves them working.
    EVP_PKEY_free(gDHChecked);
    gDHChecked = nullptr;
    gDHDone = true;
    gDHCheckedText = gDHText;
    if (gDHText.empty()) return nullptr;
    // The memory BIO reads straight from gDHText without copying it, so the string must stay
    // unchanged until BIO_free; the lock sees to that.
    BIO* in = BIO_new_mem_buf(gDHText.data(), int(gDHText.size()));
    EVP_PKEY* dh = in ? PEM_read_bio_Parameters(in, nullptr) : nullptr;
    BIO_free(in);
    if (!dh || EVP_PKEY_get_base_id(dh) != EVP_PKEY_DH) {
        SSLLog(0, "SSL initCTX: invalid DH parameters");
        EVP_PKEY_free(dh);
        ERR_clear_error();
        return nullptr;
    }
    BIGNUM *p = nullptr, *gen = nullptr;
    bool genUnchecked = false, genBad = false, notPrime = false, notSafe = false;
    // p and gen start out null, so OpenSSL allocates both numbers and this function has to free
    // them. BN_free accepts null, which covers the case where one of the two could not be fetched.
    if (!EVP_PKEY_get_bn_param(dh, OSSL_PKEY_PARAM_FFC_P, &p) || !EVP_PKEY_get_bn_param(dh, OSSL_PKEY_PARAM_FFC_G, &gen)) {
        SSLLog(0, "SSL initCTX: invalid DH parameters");
        genUnchecked = true;
    } else {
        BN_CTX* bc = BN_CTX_new();
        if (BN_is_word(gen, 2)) {
            // 2 generates the large subgroup of a safe prime p when p mod 24 is 11 or 23.
            BN_ULONG r = BN_mod_word(p, 24);
            // With p = 23 the remainder is 23 and the generator passes; with p = 13 it is 13 and
            // genBad is set.
            genBad = r != 11 && r != 23;
        } else {
            // A generator other than 2 gets a range check alone: it must lie strictly between 1
            // and p - 1. For p = 23 that admits 3 to 21 and refuses 0, 1 and 22.
            BIGNUM* pm1 = BN_dup(p);
            if (pm1) BN_sub_word(pm1, 1);
            genBad = BN_is_one(gen) || BN_is_zero(gen) || !pm1 || BN_cmp(gen, pm1) >= 0;
            BN_free(pm1);
        }
        notPrime = BN_check_prime(p, bc, nullptr) != 1;
        if (!notPrime) {
            BIGNUM* q = BN_dup(p);
            if (q) {
                // Shifting the odd p right by one bit gives (p - 1) / 2, which must be prime too
                // for p to be a safe prime. For example p = 23 gives q = 11 and passes, while p =
                // 13 gives q = 6 and is refused.
                BN_rshift1(q, q);
                notSafe = BN_check_prime(q, bc, nullptr) != 1;
            }
            BN_free(q);
        }
        BN_CTX_free(bc);
    }
    if (genUnchecked) SSLLog(0, "SSL initCTX: DH_check: failed to test generator");
    if (genBad) SSLLog(0, "SSL initCTX: DH_check: g is not a suitable generator");
    if (notPrime) SSLLog(0, "SSL initCTX: DH_check: p is not prime");
    if (notSafe) SSLLog(0, "SSL initCTX: DH_check: p is not a safe prime");
    BN_free(p);
    BN_free(gen);
    if (genUnchecked || genBad || notPrime || notSafe) {
        EVP_PKEY_free(dh);
        return nullptr;
    }
    gDHChecked = dh;
    return dh;
}

// Takes an array of five flags in the order SSL 2, SSL 3, TLS 1.0, 1.1 and 1.2; a nonzero entry
// turns that protocol off. No entry stands for TLS 1.3, so it stays available whatever the flags
// say. Options are added to those already set, none is removed.
void ApplyDisableFlags(SSL_CTX* ctx, const int32_t* off) {
    static const uint64_t ops[5] = {SSL_OP_NO_SSLv2, SSL_OP_NO_SSLv3, SSL_OP_NO_TLSv1, SSL_OP_NO_TLSv1_1, SSL_OP_NO_TLSv1_2};
    for (int i = 0; i < 5; i++)
        if (off[i]) SSL_CTX_set_options(ctx, ops[i]);
}

// Holds a private copy of a certificate item, filled by CopyItem. The text can include the private
// key and the password line, which is why InitCTX wipes it after use.
struct tItemText {
    std::string name;
    std::string text;
    int32_t type = 0;
};
// Callback for the certificate lookups: it copies the item into the tItemText passed as user, so
// that the caller can go on parsing once the lookup has returned. The text is taken by length and
// need not end in a zero byte.
int CopyItem(const char* name, const char* text, long length, int32_t* type, void* user) {
    tItemText* t = static_cast<tItemText*>(user);
    t->name = name ? name : "";
    t->text.assign(text, size_t(length));
    t->type = *type;
    return 1;
}

// Password callback for PEM_read_bio_PrivateKey. With no password it answers -1, so an encrypted
// key fails to load; if no callback were given, OpenSSL would prompt on the terminal and hold up
// the process.
int PassCopy(char* buf, int size, int, void* u) {
    const char* p = static_cast<const char*>(u);
    if (!p) return -1;
    int n = int(std::strlen(p));
    if (n > size) n = size;
    std::memcpy(buf, p, size_t(n));
    return n;
}

// Loads the chain named by the item's "CACertificate:" line into the context; false when the
// line names nothing usable.
bool LoadChain(SSL_CTX* ctx, const tItemText& item, bool client) {
    char caName[256];
    if (!FindCertItemLine(item.text.data(), item.text.size(), "CACertificate:", caName, sizeof caName)) return false;
    if (client) SSLLog(6, "SSL InitClientCTX: processing cacertificate %s", caName);
    tItemText ca;
    // The CA items are searched first and the ordinary certificate items second, so an
    // intermediate stored as a plain certificate is found as well.
    if (!GetCfgCACertificate(CopyItem, &ca, caName) && !GetCfgCertificate(CopyItem, &ca, caName)) {
        SSLLog(1, "SSL InitCTX: CACertificate %s not found", caName);
        return false;
    }
    BIO* in = BIO_new_mem_buf(ca.text.data(), int(ca.text.size()));
    if (!in) {
        SSLLog(0, "SSL InitCTX: out of memory creating CACertificate buffer for '%s'", caName);
        return false;
    }
    int count = 0;
    for (;;) {
        X509* x = PEM_read_bio_X509_AUX(in, nullptr, nullptr, nullptr);
        if (!x) {
            unsigned long e = ERR_peek_last_error();
            // Running out of PEM blocks is the normal end of the loop and shows up as "no start
            // line". Another error means a damaged block: it is logged, and the certificates read
            // before it stay in use.
            if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
                if (count) ERR_clear_error();
            } else {
                SSLLog(1, "SSL InitCTX: error loading CACertificate");
            }
            break;
        }
        // The chain goes out with our certificate; the store also trusts it for client certificates.
        bool ok = X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), x) == 1;
        // The store takes its own reference, whereas add0 takes over ours. Clearing x after
        // success turns the X509_free that follows into a no-op; without that the chain would
        // point to a freed certificate.
        if (ok && SSL_CTX_add0_chain_cert(ctx, x) == 1) x = nullptr;
        X509_free(x);
        if (!ok) {
            SSLLog(1, "SSL InitCTX: error adding CACertificate");
            break;
        }
        count++;
    }
    // The first pass read the buffer to its end, so it is rewound and read again for the subject
    // names. The context takes ownership of the name list, which a server sends when it asks for a
    // client certificate.
    BIO_reset(in);
    if (STACK_OF(X509_NAME)* names = LoadCANameList(in)) SSL_CTX_set_client_CA_list(ctx, names);
    BIO_free(in);
    ERR_clear_error();
    if (!count) {
        SSLLog(1, "SSL InitCTX: CACertificate %s contains no certificates", caName);
        return false;
    }
    return true;
}

}  // namespace

// ---- settings ------------------------------------------------------------------------------------

void SSLSetCipherSuite(const char* list) {
    // Null restores the built-in list, while an empty string counts as configured. The generation
    // goes up while the lock is held, so a context build that already sees the new number waits in
    // SSLGetCipherSuite until the new list is in place.
    std::lock_guard<std::recursive_mutex> g(gSettingsLock);
    SSLContextSettingsChanged();
    gCiphersConfigured = list != nullptr;
    gCiphers = list ? std::string(list).substr(0, 1023) : std::string();
}

const char* SSLGetCipherSuite() {
    std::lock_guard<std::recursive_mutex> g(gSettingsLock);
    return gCiphersConfigured ? gCiphers.c_str() : kDefaultCiphers;
}

bool SSLCipherSuiteConfigured() { return gCiphersConfigured; }

bool SSLSetDHParametersFile(const char* path) {
    std::lock_guard<std::recursive_mutex> g(gSettingsLock);
    // The generation goes up even when the file then turns out to be unreadable. In that case the
    // previous parameters stay and the shared contexts are merely made anew from the same text.
    SSLContextSettingsChanged();
    if (!path || !*path) {
        // No path means the built-in group, so clearing the setting is also the way back from a
        // custom file.
        gDHText = kBuiltInDH;
        return true;
    }
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        SSLLog(0, "SSL: cannot read DH parameters file %.255s", path);
        return false;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 65536) text.append(buf, n);
    std::fclose(f);
    // The text is stored as read and is not parsed until CheckedDH runs for the next server
    // context. A true result therefore means "file read", not "parameters usable"; an empty file
    // leaves contexts without DH parameters.
    gDHText = text;
    return true;
}

const char* SSLGetDHParameters() { return gDHText.c_str(); }
void SSLSetThreadedHandshake(bool on) { gThreaded = on; }
bool SSLThreadedHandshake() { return gThreaded; }
// Zero selects the default of 1800 ticks, so the stored limit is never zero.
void SSLSetWaitLimit(uint32_t ticks) { gHandshakeTicks = ticks ? ticks : 1800; }
uint32_t SSLWaitLimit() { return gHandshakeTicks; }

void SSLReadSettings() {
    // A default that no sensible setting contains. If it comes back, the setting is missing and
    // null is passed on; an empty default could not be told from a list deliberately set to empty.
    static const char kAbsent[] = "\x01";
    char buf[1024];
    ZPReadSettingString("Config", "SET_SSLCipherSuite", kAbsent, buf, sizeof buf);
    SSLSetCipherSuite(std::strcmp(buf, kAbsent) == 0 ? nullptr : buf);
    char path[256];
    ZPReadSettingString("Config", "SET_DHParametersFile", "", path, sizeof path);
    SSLSetDHParametersFile(path);
    SSLSetThreadedHandshake(ZPReadSettingInt("Config", "SET_DoThreadedSSLHandshake", 0) != 0);
}

// ---- contexts ------------------------------------------------------------------------------------

STACK_OF(X509_NAME)* LoadCANameList(BIO* stream) {
    // Reads certificates until the stream yields no more and returns their subject names without
    // duplicates. The caller owns the returned stack and still owns the stream. A stream without
    // certificates gives an empty stack; null means that a name or the stack could not be
    // allocated.
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    if (!names) {
        ERR_raise(ERR_LIB_SSL, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    while (X509* x = PEM_read_bio_X509(stream, nullptr, nullptr, nullptr)) {
        const X509_NAME* subject = X509_get_subject_name(x);
        // The subject belongs to the certificate, so it has to be copied before X509_free releases
        // it.
        X509_NAME* copy = subject ? X509_NAME_dup(subject) : nullptr;
        X509_free(x);
        if (!copy) {
            sk_X509_NAME_pop_free(names, X509_NAME_free);
            return nullptr;
        }
        bool seen = false;
        for (int i = 0; i < sk_X509_NAME_num(names) && !seen; i++) seen = X509_NAME_cmp(sk_X509_NAME_value(names, i), copy) == 0;
        // A push that succeeds hands the copy to the stack; a duplicate or a failed push leaves it
        // here to be freed.
        if (seen || !sk_X509_NAME_push(names, copy)) X509_NAME_free(copy);
    }
    // The loop ends on a failed read, which leaves "no start line" in the error queue. Left there,
    // it could make a later SSL_get_error on this thread report a failure that never happened.
    ERR_clear_error();
    return names;
}

// Runs during the handshake, when the client has named a host, and moves the connection to the
// context of that site's certificate. NOACK does not abort: the handshake goes on with the
// certificate it started with. A site without a listener context of its own likewise stays on the
// current one.
int ServerNameCallback(SSL* ssl, int*, void*) {
    const char* host = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (!host || !*host) return SSL_TLSEXT_ERR_NOACK;
    SSLLog(3, "TLSEXT: hostname: %.255s", host);
    const char* cert = GetSiteCertificateName(host);
    if (!cert || !*cert) return SSL_TLSEXT_ERR_NOACK;
    SSL_CTX* site = static_cast<SSL_CTX*>(FindListenerTLSContext(kHTTPSTag, cert));
    if (!site || site == SSL_get_SSL_CTX(ssl)) return SSL_TLSEXT_ERR_OK;
    // The connection takes its own reference to the site's context. The switch brings the
    // certificate and key, while protocol options that SSL_new copied earlier stay as they were.
    return SSL_set_SSL_CTX(ssl, site) == site ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
}

namespace {

// Starts at 1 and goes up with each settings change. A SharedContext is born with generation 0, so
// an entry that was never filled in cannot pass for a current one.
std::atomic<uint64_t> gContextGeneration{1};
std::atomic<int64_t> gContextsMade{0};

// A server context kept for the upgrades of one certificate under one set of disable flags, and
// the generation of the settings it was made from.
struct SharedContext {
    // Copying this struct copies the three pointers without taking references. Ownership therefore
    // moves by copying and then clearing the source, as SharedServerCTX does.
    std::string certName;  // lower case
    int32_t disable[5] = {};
    uint64_t generation = 0;
    SSL_CTX* ctx = nullptr;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
};
constexpr size_t kSharedContextsMax = 16;
std::mutex gSharedLock;
std::vector<SharedContext> gShared;

void FreeShared(SharedContext* c) {
    SSL_CTX_free(c->ctx);
    X509_free(c->cert);
    EVP_PKEY_free(c->key);
    c->ctx = nullptr;
    c->cert = nullptr;
    c->key = nullptr;
}

// Folds ASCII letters alone, independent of the locale, so "Mail.Example" and "mail.example" share
// one cache entry while bytes above 127 stay as they are.
std::string LowerText(const char* text) {
    std::string s(text);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

}  // namespace

uint64_t SSLContextGeneration() { return gContextGeneration.load(std::memory_order_acquire); }
void SSLContextSettingsChanged() { gContextGeneration.fetch_add(1, std::memory_order_acq_rel); }

int64_t CSerSSL::ContextsMade() { return gContextsMade.load(std::memory_order_relaxed); }

void CSerSSL::DropSharedContexts() {
    // The list is swapped out under the lock and released after it, which keeps the lock short.
    // Connections that still use one of these contexts keep it alive through their own references.
    std::vector<SharedContext> gone;
    {
        std::lock_guard<std::mutex> g(gSharedLock);
        gone.swap(gShared);
    }
    for (SharedContext& c : gone) FreeShared(&c);
}

ZPErr CSerSSL::SharedServerCTX(const char* certName, SSL_CTX** ctxOut, X509** certOut, EVP_PKEY** keyOut) {
    *ctxOut = nullptr;
    *certOut = nullptr;
    *keyOut = nullptr;
    if (!certName) return kMGPErrMemory;
    const std::string name = LowerText(certName);
    // Read before the context is made: a change while it is being made leaves it stale, and
    // the next upgrade makes another.
    const uint64_t generation = SSLContextGeneration();
    // The generation is left out on purpose: the lookup adds that test itself, while the store
    // step wants to find the outdated entry of the same certificate and replace it rather than add
    // a second one.
    auto same = [&](const SharedContext& c) {
        return c.certName == name && std::memcmp(c.disable, fDisable, sizeof c.disable) == 0;
    };
    {
        std::lock_guard<std::mutex> g(gSharedLock);
        for (SharedContext& c : gShared) {
            if (!same(c) || c.generation != generation) continue;
            // The references are taken while the lock is still held; after it, another thread
            // could replace the entry and free the context. The caller owns all three and must
            // release them.
            SSL_CTX_up_ref(c.ctx);
            X509_up_ref(c.cert);
            EVP_PKEY_up_ref(c.key);
            *ctxOut = c.ctx;
            *certOut = c.cert;
            *keyOut = c.key;
            return 0;
        }
    }
    // The context is made without the lock, so slow certificate work does not hold up other
    // upgrades. Two threads can miss together and both build; the later one then replaces the
    // entry of the earlier one, and both callers have a working context.
    ZPErr r = InitCTX(certName, ctxOut, certOut, keyOut);
    if (r) return r;
    SharedContext fresh;
    fresh.certName = name;
    std::memcpy(fresh.disable, fDisable, sizeof fresh.disable);
    fresh.generation = generation;
    // One set of references goes to the caller with the output pointers, and this second set
    // belongs to the cache.
    SSL_CTX_up_ref(*ctxOut);
    X509_up_ref(*certOut);
    EVP_PKEY_up_ref(*keyOut);
    fresh.ctx = *ctxOut;
    fresh.cert = *certOut;
    fresh.key = *keyOut;
    SharedContext old;
    {
        std::lock_guard<std::mutex> g(gSharedLock);
        auto it = std::find_if(gShared.begin(), gShared.end(), same);
        // With sixteen entries taken and none of them matching, the newcomer takes the place of
        // the entry at index 0, so the list never grows past kSharedContextsMax.
        if (it == gShared.end() && gShared.size() >= kSharedContextsMax) it = gShared.begin();
        try {
            if (it == gShared.end()) {
                gShared.push_back(fresh);
                // The vector now owns these references; clearing the local copy keeps the release
                // further down from dropping them.
                fresh = SharedContext();
            } else {
                old = *it;
                *it = fresh;
                fresh = SharedContext();
            }
        } catch (const std::bad_alloc&) {
        }
    }
    FreeShared(&fresh);  // kept by nobody when it could not be stored
    FreeShared(&old);
    return 0;
}

// Builds a server context and returns it with its certificate and key, each carrying a reference
// the caller must release. Steps that fail leave the single-pass loop by break, so the cleanup is
// in one place. The outputs stay null on failure; the log tells the causes apart, since most of
// them share one return code.
ZPErr CSerSSL::InitCTX(const char* certName, SSL_CTX** ctxOut, X509** certOut, EVP_PKEY** keyOut) {
    *ctxOut = nullptr;
    *certOut = nullptr;
    *keyOut = nullptr;
    if (!certName) return kMGPErrMemory;
    if (fDisable[0] && fDisable[1] && fDisable[2] && fDisable[3] && fDisable[4]) {
        SSLLog(0, "SSL InitCTX: all protocol options are disabled, can't initialize");
        return -1;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        SSLLog(0, "SSL InitCTX: out of memory creating context");
        return kMGPErrMemory;
    }
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    char pass[256] = {0};
    bool ok = false;
    tItemText item;
    do {
        bool configured = SSLCipherSuiteConfigured();
        std::string ciphers = SSLGetCipherSuite();
        // The reason logged must be the list's own: a failed probe of a certificate item earlier
        // on this thread can leave its error queued in front of it.
        ERR_clear_error();
        if (!ciphers.empty() && SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1) {
            char reason[256];
            ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
            ERR_clear_error();
            SSLLog(0, "SSL InitCTX: error setting cipher list: '%s':", ciphers.c_str());
            SSLLog(0, "  %s", reason);
            break;
        }
        // A configured list leaves the floor to the disable flags, so that older clients can still
        // be admitted by configuration.
        if (!configured) SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        if (!GetCfgCertificate(CopyItem, &item, certName)) {
            SSLLog(0, "SSL InitCTX: Certificate %s not found", certName);
            break;
        }
        if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
            SSLLog(0, "SSL InitCTX: error creating EC key for %s", certName);
            break;
        }
        SSL_CTX_set_quiet_shutdown(ctx, 1);
        SSL_CTX_set_tlsext_servername_callback(ctx, ServerNameCallback);
        ApplyDisableFlags(ctx, fDisable);
        // The buffer serves here just to learn whether the line exists. An item without it is
        // fine, but a chain that is named and cannot be loaded fails the whole context.
        if (FindCertItemLine(item.text.data(), item.text.size(), "CACertificate:", pass, sizeof pass) &&
            !LoadChain(ctx, item, false))
            break;
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_AUTO_CLEAR);
        // Sessions resume on every context of the same certificate (the listeners and the
        // upgraded connections that present it), never on one that presents another.
        const std::string scope = std::string("zaruvevu") + '\0' + certName;
        unsigned char sid[32];
        unsigned int sidLength = 0;
        // SHA-256 gives 32 bytes, the longest session id context OpenSSL accepts, so a certificate
        // name of any length fits.
        if (EVP_Digest(scope.data(), scope.size(), sid, &sidLength, EVP_sha256(), nullptr) != 1 ||
            SSL_CTX_set_session_id_context(ctx, sid, sidLength) != 1) {
            SSLLog(0, "SSL InitCTX: error setting session id context");
            break;
        }
        SSLShareTicketKeys(ctx);
        // With an empty configured list there is no server order to impose, so the client's
        // preference decides.
        if (!ciphers.empty()) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
        SSL_CTX_clear_options(ctx, SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION);
        // Unusable parameters are not fatal: the context is completed without them and
        // elliptic-curve exchanges still work.
        if (EVP_PKEY* dh = CheckedDH()) {
            EVP_PKEY_up_ref(dh);
            // A successful call takes over the reference added just above, so it is given back
            // here only on failure.
            if (SSL_CTX_set0_tmp_dh_pkey(ctx, dh) != 1) {
                EVP_PKEY_free(dh);
                SSLLog(0, "SSL initCTX: error setting DH parameters");
            }
        }
        BIO* in = BIO_new_mem_buf(item.text.data(), int(item.text.size()));
        if (!in) {
            SSLLog(0, "SSL InitCTX: out of memory creating certificate buffer");
            break;
        }
        cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
        if (!cert) {
            BIO_free(in);
            SSLLog(0, "SSL InitCTX: error reading certificate for %s", certName);
            break;
        }
        if (SSL_CTX_use_certificate(ctx, cert) != 1) {
            BIO_free(in);
            SSLLog(0, "SSL InitCTX: error setting certificate");
            break;
        }
        bool hasPass = FindCertItemLine(item.text.data(), item.text.size(), "Password:", pass, sizeof pass);
        // Rewinding lets the key stand before or after the certificate in the item, because the
        // PEM readers skip blocks of other types.
        BIO_reset(in);
        key = PEM_read_bio_PrivateKey(in, nullptr, PassCopy, hasPass ? pass : nullptr);
        BIO_free(in);
        if (!key) {
            SSLLog(0, "SSL InitCTX: error reading private key for %s", certName);
            break;
        }
        if (SSL_CTX_use_PrivateKey(ctx, key) != 1) {
            SSLLog(0, "SSL InitCTX: error setting private key for %s", certName);
            break;
        }
        ok = true;
    } while (false);
    // Both buffers are wiped on success and failure alike: one held the password, the other the
    // private key text.
    OPENSSL_cleanse(pass, sizeof pass);
    if (!item.text.empty()) OPENSSL_cleanse(item.text.data(), item.text.size());
    if (!ok) {
        X509_free(cert);
        EVP_PKEY_free(key);
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return kMGPErrMemory;
    }
    *ctxOut = ctx;
    *certOut = cert;
    *keyOut = key;
    gContextsMade.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// A missing item, an unreadable certificate or an unreadable key still gives 0 and a usable
// context, and the client then connects without identifying itself. A certificate that OpenSSL
// refuses, or a key that does not match it, gives -1 and no context.
ZPErr CSerSSL::InitClientCTX(const char* certName, SSL_CTX** ctxOut) {
    *ctxOut = nullptr;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        SSLLog(0, "SSL InitClientCTX: out of memory creating client context");
        return kMGPErrMemory;
    }
    ApplyDisableFlags(ctx, fDisable);
    SSL_CTX_set1_groups_list(ctx, kGroups);
    // The peer's chain is checked against the CA store (the system's authorities when the
    // configuration has none); the handshake itself decides with the outcome.
    if (!fOpportunistic) {
        if (X509_STORE* store = GetCAStore())
            SSL_CTX_set1_cert_store(ctx, store);
        else
            SSL_CTX_set_default_verify_paths(ctx);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    } else {
        // The chain is still verified and the outcome recorded, but a bad one does not stop the
        // handshake. Connect reads that outcome into fVerifyResult and logs it.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        if (X509_STORE* store = GetCAStore()) SSL_CTX_set1_cert_store(ctx, store);
    }
    *ctxOut = ctx;
    if (!certName) return 0;
    tItemText item;
    if (!GetCfgCertificate(CopyItem, &item, certName)) {
        SSLLog(0, "SSL InitCTX: Certificate %s not found", certName);
        return 0;
    }
    SSLLog(6, "SSL InitClientCTX: processing certificate %s", certName);
    char pass[256] = {0};
    if (FindCertItemLine(item.text.data(), item.text.size(), "CACertificate:", pass, sizeof pass) &&
        !LoadChain(ctx, item, true)) {
        OPENSSL_cleanse(item.text.data(), item.text.size());
        return 0;  // a context without client certificate
    }
    BIO* in = BIO_new_mem_buf(item.text.data(), int(item.text.size()));
    if (!in) {
        SSLLog(0, "SSL InitCTX: out of memory creating certificate buffer");
        return 0;
    }
    ZPErr result = 0;
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    EVP_PKEY* key = nullptr;
    if (!cert) {
        ERR_clear_error();
    } else if (SSL_CTX_use_certificate(ctx, cert) != 1) {
        result = -1;
    } else {
        bool hasPass = FindCertItemLine(item.text.data(), item.text.size(), "Password:", pass, sizeof pass);
        BIO_reset(in);
        key = PEM_read_bio_PrivateKey(in, nullptr, PassCopy, hasPass ? pass : nullptr);
        if (!key) {
            ERR_clear_error();
        } else if (SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
            result = -1;
        } else {
            SSLLog(6, "SSL InitClientCTX: processed certificate %s", certName);
        }
    }
    OPENSSL_cleanse(pass, sizeof pass);
    OPENSSL_cleanse(item.text.data(), item.text.size());
    BIO_free(in);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (result) {
        SSL_CTX_free(ctx);
        *ctxOut = nullptr;
        ERR_clear_error();
    }
    return result;
}
