// The certificate layer: the TLS library's start and stop, certificate items into certificates,
// private keys and chains (PEM, DER, PKCS#7, PKCS#12), and the global store of trusted
// certificate authorities. Also the item and site tables the configuration fills.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "module_log.h"
#include "tcpconn/ser_ssl.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"
#include "zp/zp_task.h"
#include "zp/zp_thread.h"
#include "zp/zp_wait.h"

namespace {

SSLLogSink gSSLSink = nullptr;
std::atomic<bool> gLibraryReady{false};
// Held through the whole start in SSLInitLibrary, so a second thread waits until the first has
// finished instead of starting the library beside it.
std::mutex gLibraryLock;
// This pointer owns one reference: InitCAStore swaps it for a new store and SSLCleanupLibrary
// gives it up.
X509_STORE* gCAStore = nullptr;

// One configured item. The text is raw bytes with their own length, as DER data may hold zeros;
// the type can change after loading, when a loader finds the data to be of another kind.
struct tCertItem {
    std::string name;
    std::string text;
    int32_t type;
};
// Item tables are read by the TLS worker threads as well (threaded handshakes).
std::recursive_mutex gItemLock;
// Built on first use, so other static objects may call in during start-up. The functions here hold
// gItemLock around each use of the reference.
std::vector<tCertItem>& Items() {
    static std::vector<tCertItem> v;
    return v;
}
std::map<std::string, std::string>& Sites() {
    static std::map<std::string, std::string> m;
    return m;
}
int32_t gHTTPIdle = 5;

// The prefix sorts items into authorities and the rest, whatever its case: "CA.root" and "ca."
// count, "ca" is too short and "cacert" lacks the dot.
bool IsCAName(const std::string& n) { return n.size() >= 3 && strncasecmp(n.c_str(), "ca.", 3) == 0; }

std::string Lower(const char* s) {
    std::string r(s ? s : "");
    // The cast matters: tolower is undefined for a negative char, which a byte above 127 is where
    // char is signed.
    for (char& c : r) c = char(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// Calls proc on the item with its type by reference; the item keeps a type the loader settles on.
bool CallItem(tCertItem& it, CertItemProc proc, void* user, int* result) {
    int32_t type = it.type;
    // The callback may itself look items up (a chain named by "CACertificate:"): it works on a
    // copy of the text so that the table may change meanwhile.
    std::string name = it.name, text = it.text;
    *result = proc(name.c_str(), text.data(), long(text.size()), &type, user);
    // Taken only after proc has returned, so no lock of this function is held during the callback.
    // The entry is searched again by name because the caller's item is itself a copy, not the one
    // in the table; if it was removed meanwhile, the new type is dropped.
    std::lock_guard<std::recursive_mutex> g(gItemLock);
    for (tCertItem& i : Items())
        if (strcasecmp(i.name.c_str(), name.c_str()) == 0) i.type = type;
    // Says only that the callback ran; its own answer goes back through result.
    return true;
}

// Copies the item out under the lock, so callers can run a long load without holding the table.
// Names match without regard to case, and a null name finds nothing.
bool FindItem(const char* name, bool caOnly, tCertItem* out) {
    if (!name) return false;
    std::lock_guard<std::recursive_mutex> g(gItemLock);
    for (tCertItem& i : Items()) {
        if (caOnly && !IsCAName(i.name)) continue;
        if (strcasecmp(i.name.c_str(), name) == 0) {
            *out = i;
            return true;
        }
    }
    return false;
}

void FreeCerts(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }

const char* ItemName(const char* name) { return name ? name : "?"; }

// A read-only memory stream over an item's text.
BIO* OpenItem(const char* text, long length) { return BIO_new_mem_buf(text, int(length)); }

// The pass-phrase callback: copies at most the requested length; none gives 0.
int PassCallback(char* buf, int size, int, void* u) {
    const char* p = static_cast<const char*>(u);
    if (!p || size <= 0) return 0;
    int n = int(std::strlen(p));
    // No terminating zero is written: OpenSSL goes by the returned count. Having a callback at
    // all, even one that gives 0, also keeps OpenSSL from asking for a phrase on the terminal.
    if (n > size) n = size;
    std::memcpy(buf, p, size_t(n));
    return n;
}

// Peeks at the oldest entry of the thread's error queue, normally the root cause, and leaves it
// queued, so clearing is up to the caller. The file is never null afterwards and can go straight
// into a %s.
void FirstError(unsigned long* code, const char** file, int* line) {
    *file = nullptr;
    *line = 0;
    *code = ERR_peek_error_all(file, line, nullptr, nullptr, nullptr);
    if (!*file) *file = "?";
}

bool ReasonIs(unsigned long e, int reason) { return ERR_GET_REASON(e) == reason; }

// Every certificate of a PKCS#12 safe-bag list written as PEM; recursion into nested safes.
void WriteBags(const STACK_OF(PKCS12_SAFEBAG) * bags, BIO* out) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); i++) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        int nid = PKCS12_SAFEBAG_get_nid(bag);
        // Key bags and certificates of other kinds match neither branch and are passed over, so no
        // private key reaches the PEM text.
        if (nid == NID_certBag && PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
            X509* x = PKCS12_SAFEBAG_get1_cert(bag);
            if (x) {
                PEM_write_bio_X509(out, x);
                // get1 hands over a reference of our own, to be released here; the nested safes
                // below come from a get0 call and stay the bag's.
                X509_free(x);
            }
        } else if (nid == NID_safeContentsBag) {
            WriteBags(PKCS12_SAFEBAG_get0_safes(bag), out);
        }
    }
}

}  // namespace

// ---- logging -------------------------------------------------------------------------------------

void SSLSetLogSink(SSLLogSink sink) { gSSLSink = sink; }

void SSLLog(int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    ModuleLogToSink(kLogSSL, gSSLSink, level, format, ap);
    va_end(ap);
}

// ---- item and site tables ------------------------------------------------------------------------

int32_t CertItemTypeFor(const char* name, const char* text, size_t length) {
    // The name's ending outranks the contents: "site.cer" is DER even if its text is PEM, while
    // "site" with "-----BEGIN" anywhere in its text is PEM. Without either sign the answer is DER,
    // which the loaders also try as PKCS#12.
    size_t n = name ? std::strlen(name) : 0;
    if (n >= 4 && strcasecmp(name + n - 4, ".pem") == 0) return kCertItemPEM;
    if (n >= 4 && strcasecmp(name + n - 4, ".cer") == 0) return kCertItemDER;
    if (text && memmem(text, length, "-----BEGIN", 10)) return kCertItemPEM;
    return kCertItemDER;
}

void SetCfgCertItem(const char* name, const char* text, size_t length, int32_t type) {
    if (!name) return;
    std::lock_guard<std::recursive_mutex> g(gItemLock);
    SSLContextSettingsChanged();
    auto& v = Items();
    // The old entry goes first, so a name occurs once in the table, compared without case.
    // Stopping after this step when text is null makes a null text the way to delete an item.
    v.erase(std::remove_if(v.begin(), v.end(), [&](const tCertItem& i) { return strcasecmp(i.name.c_str(), name) == 0; }),
            v.end());
    if (!text) return;
    // A type of 0 asks for detection; any other value is taken as given, even against the name's
    // ending.
    tCertItem it{name, std::string(text, length), type ? type : CertItemTypeFor(name, text, length)};
    // PEM text is kept with LF line ends.
    if (it.type == kCertItemPEM) it.text.erase(std::remove(it.text.begin(), it.text.end(), '\r'), it.text.end());
    v.push_back(std::move(it));
}

void ClearCfgCertItems() {
    std::lock_guard<std::recursive_mutex> g(gItemLock);
    SSLContextSettingsChanged();
    Items().clear();
}

// False means either that no such item exists or that proc answered 0; the two can't be told apart
// here. The loaders answer 1 even for unreadable data, so their callers look at what was loaded
// instead.
bool GetCfgCertificate(CertItemProc proc, void* user, const char* name) {
    tCertItem it;
    if (!FindItem(name, false, &it)) return false;
    int r = 0;
    CallItem(it, proc, user, &r);
    return r != 0;
}

// Finds an item only if its name also has the authority prefix: asking for "server.pem" gives
// false even when that item is in the table.
bool GetCfgCACertificate(CertItemProc proc, void* user, const char* name) {
    tCertItem it;
    if (!FindItem(name, true, &it)) return false;
    int r = 0;
    CallItem(it, proc, user, &r);
    return r != 0;
}

namespace {

void ForEachItem(CertItemProc proc, void* user, bool authorities) {
    // The matching items are copied first and the callbacks run without the lock, so proc may
    // change the table; the walk still covers the items as they were at the start.
    std::vector<tCertItem> items;
    {
        std::lock_guard<std::recursive_mutex> g(gItemLock);
        for (const tCertItem& i : Items())
            if (IsCAName(i.name) == authorities) items.push_back(i);
    }
    for (tCertItem& i : items) {
        int r = 0;
        CallItem(i, proc, user, &r);
        // Any answer but 1 ends the walk. LoadCACertificates relies on this: it gives 1 for a bad
        // certificate, to go on with the next, and 0 when it has no memory for its buffer.
        if (r != 1) break;
    }
}

}  // namespace

void ForEachCfgCACertificate(CertItemProc proc, void* user) { ForEachItem(proc, user, true); }
void ForEachCfgCertItem(CertItemProc proc, void* user) { ForEachItem(proc, user, false); }

namespace {
std::atomic<tSiteCertNameHook> gSiteCertNameHook{nullptr};
}  // namespace

void SetSiteCertNameHook(tSiteCertNameHook hook) { gSiteCertNameHook = hook; }

const char* GetSiteCertificateName(const char* host) {
    if (!host || !*host) return nullptr;
    // Loaded once, so the hook tested is the hook called even if another thread resets it in
    // between. A set hook decides alone: its null answer does not fall back to the table.
    if (tSiteCertNameHook hook = gSiteCertNameHook.load()) return hook(host);
    std::lock_guard<std::recursive_mutex> g(gItemLock);
    auto it = Sites().find(Lower(host));
    // The pointer leads into the table's own string. It holds until that host is set again or
    // removed, or the table is cleared, so a caller that keeps the name longer needs a copy.
    return it == Sites().end() ? nullptr : it->second.c_str();
}

// A null certName removes the host's entry. Hosts are stored in lower case, the form
// GetSiteCertificateName looks up.
void SetSiteCertificateName(const char* host, const char* certName) {
    if (!host) return;
    std::lock_guard<std::recursive_mutex> g(gItemLock);
    if (certName)
        Sites()[Lower(host)] = certName;
    else
        Sites().erase(Lower(host));
}

void ClearSiteCertificates() {
    std::lock_guard<std::recursive_mutex> g(gItemLock);
    Sites().clear();
}

int32_t HTTPIdleParameter() { return gHTTPIdle; }
// Kept within 5 to 600: 3 becomes 5, 1000 becomes 600, and 60 stays.
void SetHTTPIdleParameter(int32_t value) { gHTTPIdle = value < 5 ? 5 : value > 600 ? 600 : value; }

// ---- library -------------------------------------------------------------------------------------

void SSLInitLibrary() {
    // The quick way out for calls after the first. The acquire pairs with the release store at the
    // end, so a thread that sees true also sees the finished start.
    if (gLibraryReady.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> g(gLibraryLock);
    // Asked again under the lock: another thread may have completed the start while this one
    // waited for it.
    if (gLibraryReady.load(std::memory_order_relaxed)) return;
    // The generator seeds itself from the system; only a starved one is polled again.
    (void)ZPWaitUntil([] { return RAND_status() == 1; },
                      [](uint32_t pass) {
                          ZPWaitMillis(1, true)(pass);
                          RAND_poll();
                      },
                      ZPWaitLimit{.passes = 64});
    // OpenSSL 3 initialises itself, locks included; loading the strings keeps the error texts.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // Must stay the last step, as from here on other threads skip the lock and use the library.
    gLibraryReady.store(true, std::memory_order_release);
}

// Nulling the pointer makes a second call harmless to the store, since freeing null does nothing.
// OPENSSL_thread_stop releases the state of the calling thread only. With the flag false again,
// SSLInitLibrary runs its steps anew; the item and site tables are left alone.
void SSLCleanupLibrary() {
    X509_STORE_free(gCAStore);
    gCAStore = nullptr;
    OPENSSL_thread_stop();
    gLibraryReady.store(false);
}

// ---- item lines ----------------------------------------------------------------------------------

bool FindCertItemLine(const char* text, size_t length, const char* prefix, char* out, size_t size) {
    // Finds the first line that starts with prefix, in any case, and copies the rest of it without
    // leading blanks. "Password: abc" ending in CR LF: the line is 14 characters up to the LF, the
    // value starts at 10, the CR moves its end from 14 to 13, and "abc" is copied.
    size_t plen = std::strlen(prefix);
    size_t pos = 0;
    while (pos < length) {
        size_t end = pos;
        while (end < length && text[end] != '\n') end++;
        // Lines are read with at most 254 characters.
        size_t len = std::min<size_t>(end - pos, 254);
        if (len >= plen && strncasecmp(text + pos, prefix, plen) == 0) {
            size_t v = pos + plen;
            while (v < pos + len && (text[v] == ' ' || text[v] == '\t')) v++;
            size_t vend = pos + len;
            if (vend > v && text[vend - 1] == '\r') vend--;
            // A value too long for out is cut to size - 1 characters so the zero fits. With size 0
            // nothing is written and the call only tells whether the line exists.
            size_t n = std::min(vend - v, size ? size - 1 : 0);
            if (size) {
                std::memcpy(out, text + v, n);
                out[n] = 0;
            }
            return true;
        }
        // Steps from the line's real end, not from the 254-character limit, so the tail of a
        // 300-character line is not taken for a line of its own. After a last line without LF, pos
        // is length + 1 and the loop ends.
        pos = end + 1;
    }
    return false;
}

// ---- loaders -------------------------------------------------------------------------------------

int LoadCertAndPrivKey(const char* name, const char* text, long length, int32_t* type, void* context) {
    // The callback for an item that holds a certificate together with its private key. It returns
    // 1 even when nothing could be read: success shows in ctx->cert and the key, and a certificate
    // can arrive with a null key.
    tCertLoad* ctx = static_cast<tCertLoad*>(context);
    const char* nm = ItemName(name);
    // The stream reads the item's bytes in place, without a copy, so text must stay valid until
    // BIO_free.
    BIO* in = OpenItem(text, length);
    if (!in) {
        SSLLog(0, "LoadCertAndPrivKey: out of memory creating certificate buffer for '%s'", nm);
        return 0;
    }
    switch (*type) {
        case kCertItemPEM: {
            SSLLog(5, "LoadCertAndPrivKey: '%s' Type: PEM", nm);
            ctx->cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
            if (!ctx->cert) break;
            char pass[256];
            const char* phrase = ctx->passPhrase;
            // A "Password:" line inside the item takes precedence over the caller's phrase.
            if (FindCertItemLine(text, size_t(length), "Password:", pass, sizeof pass)) phrase = pass;
            // Back to the start of the text, because the key may stand before the certificate, in
            // the part already read.
            BIO_reset(in);
            EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, PassCallback, const_cast<char*>(phrase));
            // The key is decoded by now and phrase is not used again in this case, so the stack
            // copy of the password is wiped at once.
            OPENSSL_cleanse(pass, sizeof pass);
            // The caller owns the key from here; one that gave no place for it has it freed.
            if (ctx->key) *ctx->key = key;
            else EVP_PKEY_free(key);
            if (key) {
                char ca[256];
                // The named item is loaded through the same tables while this callback runs, which
                // works because no table lock is held during callbacks.
                if (FindCertItemLine(text, size_t(length), "CACertificate:", ca, sizeof ca) && ctx->chain)
                    *ctx->chain = LoadNamedCerts(ca, nullptr);
            } else {
                // Puts the missing key into OpenSSL's error queue under the item's name; the
                // certificate already read stays in ctx->cert.
                ERR_raise_data(ERR_LIB_USER, ERR_R_PASSED_NULL_PARAMETER, "no private key in '%s'", nm);
            }
            break;
        }
        case kCertItemDER:
            SSLLog(5, "LoadCertAndPrivKey: '%s' Type: ASN1", nm);
            ctx->cert = d2i_X509_bio(in, nullptr);
            // Not a bare certificate: the failed attempt's errors are dropped, the stream is
            // rewound and the same bytes are tried as PKCS#12. The type still says DER there, so
            // the PKCS12 log line is skipped.
            if (ctx->cert) break;
            ERR_clear_error();
            BIO_reset(in);
            [[fallthrough]];
        case kCertItemPKCS12: {
            if (*type == kCertItemPKCS12) SSLLog(5, "LoadCertAndPrivKey: '%s' Type: PKCS12", nm);
            PKCS12* p12 = d2i_PKCS12_bio(in, nullptr);
            // Leaves before the type is changed, so an item that could not be decoded keeps its
            // configured type.
            if (!p12) break;
            STACK_OF(X509)* chain = nullptr;
            // The bundle's certificates take a detour through PEM text, which LoadCerts turns into
            // a stack. The local type t keeps that step from touching the item's own type, and the
            // stack's ownership passes from sub to chain.
            if (char* pem = P12toPEM(p12, ctx->passPhrase)) {
                tCertLoad sub;
                int32_t t = kCertItemPEM;
                LoadCerts(nm, pem, long(std::strlen(pem)), &t, &sub);
                chain = sub.certs;
                ZPDisposePtr(pem);
            }
            SSLLog(5, "LoadCertAndPrivKey: certificate '%s'", nm);
            EVP_PKEY* key = nullptr;
            X509* cert = nullptr;
            STACK_OF(X509)* more = nullptr;
            if (PKCS12_parse(p12, ctx->passPhrase, &key, &cert, &more)) {
                ctx->cert = cert;
                if (ctx->key) *ctx->key = key;
                else EVP_PKEY_free(key);
                if (!chain) chain = sk_X509_new_null();
                // The chain gets copies, since the stack in more is freed with its certificates
                // right after. When the bundle has no further ones, more is null, its count is -1
                // and the loop does not run.
                for (int i = 0; chain && i < sk_X509_num(more); i++) sk_X509_push(chain, X509_dup(sk_X509_value(more, i)));
                FreeCerts(more);
            } else {
                // Without a successful parse there is no key or certificate to go with the chain,
                // so that is given up too.
                FreeCerts(chain);
                chain = nullptr;
            }
            *type = kCertItemPKCS12;
            if (ctx->chain) *ctx->chain = chain;
            else FreeCerts(chain);
            PKCS12_free(p12);
            break;
        }
        default: SSLLog(5, "LoadCertAndPrivKey: '%s' Type: Unknown", nm); break;
    }
    BIO_free(in);
    return 1;
}

int LoadCert(const char* name, const char* text, long length, int32_t* type, void* context) {
    // Loads one certificate without its key. The type only picks the first attempt; the flags then
    // send the same bytes on to PKCS#12 and PKCS#7, and the kind that decodes is written back to
    // the item.
    tCertLoad* ctx = static_cast<tCertLoad*>(context);
    const char* nm = ItemName(name);
    SSLLog(5, "LoadCert: '%s' DataLen=%ld", nm, length);
    BIO* in = OpenItem(text, length);
    if (!in) {
        SSLLog(0, "LoadCert: out of memory creating certificate buffer");
        return 0;
    }
    const char* op = nullptr;
    bool known = true;
    bool tryP12 = false, tryP7 = false;
    switch (*type) {
        case kCertItemPEM:
            SSLLog(5, "LoadCert: '%s' Type: PEM", nm);
            ctx->cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
            if (!ctx->cert) op = "PEM_read_bio_X509";
            break;
        case kCertItemDER:
            SSLLog(5, "LoadCert: '%s' Type: ASN1", nm);
            ctx->cert = d2i_X509_bio(in, nullptr);
            if (!ctx->cert) op = "d2i_X509_bio";
            // Example: DER data that is a PKCS#7 file fails as a certificate, then as PKCS#12, and
            // is finally read as PKCS#7; from then on the item's type is PKCS7.
            tryP12 = tryP7 = !ctx->cert;
            break;
        case kCertItemPKCS12:
            SSLLog(5, "LoadCert: '%s' Type: PKCS12", nm);
            tryP12 = tryP7 = true;
            break;
        case kCertItemPKCS7:
            SSLLog(5, "LoadCert: '%s' Type: PKCS7", nm);
            tryP7 = true;
            break;
        default:
            SSLLog(5, "LoadCert: '%s' Type: Unknown", nm);
            known = false;
            break;
    }
    if (tryP12) {
        // Each attempt has consumed bytes, so the stream must be rewound or the next decoder would
        // start in the middle.
        BIO_reset(in);
        if (PKCS12* p12 = d2i_PKCS12_bio(in, nullptr)) {
            X509* cert = nullptr;
            if (PKCS12_parse(p12, nullptr, nullptr, &cert, nullptr)) ctx->cert = cert;
            *type = kCertItemPKCS12;
            PKCS12_free(p12);
            // The data has proved to be PKCS#12, so PKCS#7 is not tried even if the bundle gave no
            // certificate.
            tryP7 = false;
        }
    }
    if (tryP7 && !ctx->cert) {
        BIO_reset(in);
        PKCS7* p7 = d2i_PKCS7_bio(in, nullptr);
        if (p7) {
            STACK_OF(X509)* certs = nullptr;
            int nid = OBJ_obj2nid(p7->type);
            // The certificate list sits in a different member for each content type; other types
            // have none, and certs stays null.
            if (nid == NID_pkcs7_signed) certs = p7->d.sign->cert;
            else if (nid == NID_pkcs7_signedAndEnveloped) certs = p7->d.signed_and_enveloped->cert;
            // The list belongs to p7, which is freed just below, so the first certificate is
            // copied out.
            if (certs && sk_X509_num(certs) > 0) ctx->cert = X509_dup(sk_X509_value(certs, 0));
            *type = kCertItemPKCS7;
            PKCS7_free(p7);
        } else {
            op = "d2i_PKCS12/7_bio";
        }
    }
    // An unknown type has already been logged as such. The op shown is the last one that failed:
    // for DER data refused by all three decoders it is "d2i_PKCS12/7_bio", and "?" stands for a
    // bundle that decoded but held no certificate.
    if (known && !ctx->cert) {
        unsigned long e;
        const char* file;
        int line;
        FirstError(&e, &file, &line);
        SSLLog(1, "LoadCert: %s failed for certificate '%s': %08lx, %s:%d", op ? op : "?", nm, e, file, line);
    }
    BIO_free(in);
    return 1;
}

int LoadCerts(const char* name, const char* text, long length, int32_t* type, void* context) {
    tCertLoad* ctx = static_cast<tCertLoad*>(context);
    const char* nm = ItemName(name);
    if (*type != kCertItemPEM) {
        // Anything else is taken as a PKCS#12 bundle.
        char* pem = DERtoPEM(text, length, ctx->passPhrase);
        if (!pem) {
            // An unreadable bundle yields an empty stack rather than null, and still counts as
            // handled.
            ctx->certs = sk_X509_new_null();
            return 1;
        }
        int32_t t = kCertItemPEM;
        // Calls itself once with the converted text; as t says PEM, the second call goes past this
        // branch. The item's own type is not changed.
        int r = LoadCerts(name, pem, long(std::strlen(pem)), &t, context);
        ZPDisposePtr(pem);
        return r;
    }
    BIO* in = OpenItem(text, length);
    if (!in) {
        SSLLog(0, "LoadCerts: out of memory creating certificate buffer for '%s'", nm);
        return 0;
    }
    STACK_OF(X509)* certs = sk_X509_new_null();
    if (!certs) {
        SSLLog(0, "LoadCert: out of memory creating certificate stack for '%s'", nm);
        BIO_free(in);
        return 0;
    }
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(in, nullptr, nullptr, nullptr);
    for (int i = 0; i < sk_X509_INFO_num(infos); i++) {
        X509_INFO* xi = sk_X509_INFO_value(infos, i);
        // Moves the certificate into the result: clearing the field keeps the pop_free below from
        // releasing it. Keys and revocation lists in the text are freed with infos.
        if (xi->x509 && sk_X509_push(certs, xi->x509)) xi->x509 = nullptr;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    ERR_clear_error();
    // A stack from an earlier load into the same context is released before it is replaced.
    FreeCerts(ctx->certs);
    ctx->certs = certs;
    BIO_free(in);
    return 1;
}

// Collects the bundle's X.509 certificates as one PEM text, which the caller releases with
// ZPDisposePtr. Null comes back for a null or undecodable bundle and also for one without
// certificates.
char* P12toPEM(PKCS12* bundle, const char* passPhrase) {
    if (!bundle) return nullptr;
    BIO* out = BIO_new(BIO_s_mem());
    if (!out) {
        SSLLog(0, "P12toPEM: out of memory");
        return nullptr;
    }
    bool failed = false;
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(bundle);
    if (!safes) failed = true;
    for (int i = 0; !failed && i < sk_PKCS7_num(safes); i++) {
        PKCS7* p7 = sk_PKCS7_value(safes, i);
        int nid = OBJ_obj2nid(p7->type);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        if (nid == NID_pkcs7_data) {
            bags = PKCS12_unpack_p7data(p7);
        } else if (nid == NID_pkcs7_encrypted) {
            bool empty = !passPhrase || !*passPhrase;
            bags = PKCS12_unpack_p7encdata(p7, empty ? nullptr : passPhrase, empty ? 0 : int(std::strlen(passPhrase)));
            // PKCS#12 derives different keys from no password and from an empty one, and bundles
            // of both kinds exist, so an empty phrase is tried both ways.
            if (!bags && empty) bags = PKCS12_unpack_p7encdata(p7, "", 0);
        } else {
            continue;
        }
        if (!bags) {
            // One safe that cannot be opened, for example through a wrong phrase, discards the
            // whole result, including certificates already written.
            failed = true;
            break;
        }
        WriteBags(bags, out);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    char* result = nullptr;
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    if (!failed && n > 0) {
        // One byte more than the stream holds, as its data has no terminating zero and callers
        // measure the text with strlen.
        result = static_cast<char*>(ZPNewPtr(uint64_t(n) + 1));
        if (result) {
            std::memcpy(result, data, size_t(n));
            result[n] = 0;
        }
    }
    if (failed) ERR_clear_error();
    BIO_free(out);
    return result;
}

// Accepts a PKCS#12 bundle only: a single DER certificate fails to decode here and gives null.
char* DERtoPEM(const void* data, long length, const char* passPhrase) {
    BIO* in = BIO_new_mem_buf(data, int(length));
    if (!in) {
        SSLLog(0, "DERtoPEM: out of memory 1");
        return nullptr;
    }
    PKCS12* p12 = d2i_PKCS12_bio(in, nullptr);
    BIO_free(in);
    if (!p12) {
        SSLLog(1, "DERtoPEM: unable to load PKCS12 object");
        ERR_clear_error();
        return nullptr;
    }
    char* pem = P12toPEM(p12, passPhrase);
    PKCS12_free(p12);
    return pem;
}

X509* LoadNamedCertificate(const char* name, const char* passPhrase, EVP_PKEY** key, STACK_OF(X509)** chain) {
    tCertLoad ctx;
    ctx.passPhrase = passPhrase;
    ctx.key = key;
    ctx.chain = chain;
    // Cleared before the lookup, so an item that is missing or has no key or chain leaves null
    // rather than old pointers. What is filled in belongs to the caller.
    if (key) *key = nullptr;
    if (chain) *chain = nullptr;
    GetCfgCertificate(LoadCertAndPrivKey, &ctx, name);
    return ctx.cert;
}

X509* LoadNamedCert(const char* name) {
    tCertLoad ctx;
    GetCfgCertificate(LoadCert, &ctx, name);
    return ctx.cert;
}

// The phrase matters only for items that are not PEM, where it opens the bundle. The caller owns
// the stack and its certificates.
STACK_OF(X509)* LoadNamedCerts(const char* name, const char* passPhrase) {
    tCertLoad ctx;
    ctx.passPhrase = passPhrase;
    GetCfgCertificate(LoadCerts, &ctx, name);
    return ctx.certs;
}

int LoadCACertificates(const char* name, const char* text, long length, int32_t* type, void* user) {
    // Adds the first certificate of one item to the store passed as user. PEM may carry OpenSSL's
    // trust settings along; PKCS#12 and PKCS#7 items are not read as authorities.
    X509_STORE* store = static_cast<X509_STORE*>(user);
    const char* nm = ItemName(name);
    BIO* in = OpenItem(text, length);
    if (!in) {
        SSLLog(0, "LoadCACertificates: out of memory creating certificate buffer for '%s'", nm);
        return 0;
    }
    X509* x = nullptr;
    bool known = true;
    if (*type == kCertItemPEM)
        x = PEM_read_bio_X509_AUX(in, nullptr, nullptr, nullptr);
    else if (*type == kCertItemDER)
        x = d2i_X509_bio(in, nullptr);
    else
        known = false;
    BIO_free(in);
    unsigned long e;
    const char* file;
    int line;
    if (known && !x) {
        FirstError(&e, &file, &line);
        if (ReasonIs(e, ERR_R_MALLOC_FAILURE))
            SSLLog(0, "LoadCACertificates: out of memory loading certificate '%s'", nm);
        else
            SSLLog(0, "LoadCACertificates: error loading certificate '%s': %08lx, %s:%d", nm, e, file, line);
        ERR_clear_error();
        // One unreadable authority costs only itself: 1 lets the walk go on to the next item.
        return 1;
    }
    // Only an item of another type gets here without a certificate, as a failed read has returned
    // above.
    if (!x) return 1;
    // The store takes a duplicate silently; an authority listed twice is worth a line.
    bool already = false;
    // The object list is the store's own, not a copy, so the store stays locked while it is
    // walked.
    X509_STORE_lock(store);
    STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objs) && !already; i++) {
        X509* have = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
        // The store can hold revocation lists too, and for those the pointer is null.
        already = have && X509_cmp(have, x) == 0;
    }
    X509_STORE_unlock(store);
    if (already) {
        SSLLog(1, "LoadCACertificates: certificate '%s' already loaded", nm);
    } else if (!X509_STORE_add_cert(store, x)) {
        FirstError(&e, &file, &line);
        if (ReasonIs(e, ERR_R_MALLOC_FAILURE))
            SSLLog(0, "LoadCACertificates: out of memory loading certificate '%s'", nm);
        else if (ReasonIs(e, X509_R_CERT_ALREADY_IN_HASH_TABLE))
            SSLLog(1, "LoadCACertificates: certificate '%s' already loaded", nm);
        else
            SSLLog(0, "LoadCACertificates: error adding certificate '%s': %08lx, %s:%d", nm, e, file, line);
        ERR_clear_error();
    }
    // The store took its own reference when adding, so ours is released whether or not the
    // certificate went in.
    X509_free(x);
    return 1;
}

X509_STORE* InitCAStore() {
    X509_STORE* store = X509_STORE_new();
    if (!store) {
        SSLLog(0, "LoadCert: out of memory creating CA certificate store");
        return nullptr;
    }
    ForEachCfgCACertificate(LoadCACertificates, store);
    // The system's authorities stay trusted beside the configuration's: the system's certificate
    // folder (SSL_CERT_DIR, else OpenSSL's default), read only when a chain needs one of them.
    if (X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
        // An empty variable counts as unset and leads to the default folder.
        const char* env = std::getenv(X509_get_default_cert_dir_env());
        X509_LOOKUP_add_dir(dir, env && *env ? env : X509_get_default_cert_dir(), X509_FILETYPE_PEM);
    }
    // Leftover errors would otherwise stay in this thread's queue and could be taken for the
    // failure of a later TLS call.
    ERR_clear_error();
    // The old store is given up only now that the new one is complete; when creation fails above,
    // it stays in place.
    X509_STORE_free(gCAStore);
    gCAStore = store;
    return store;
}

// Lends the pointer without adding a reference, and gives null before the first InitCAStore and
// after the cleanup.
X509_STORE* GetCAStore() { return gCAStore; }
