// CSerSSL: one TLS session over one transport: server side prepared on an accepted socket and
// completed step by step, client side run to completion; TLS information for the sessions.
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sched.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ssl_internal.h"
#include "tcpconn/ser_ssl.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"
#include "zp/zp_task.h"
#include "zp/zp_thread.h"

namespace {

// Both conditions are needed: with a current task on a kernel thread the wait goes through the
// task calls, and otherwise the thread itself may sleep. Accept uses the same test to decide
// whether to release OpenSSL's per-thread data.
bool OnKernelTask() { return ZPIsKernelThread() && ZPTaskCurrent(); }

// Truncates to fit and ends the text with a zero byte; a null text becomes an empty string, so
// callers can pass on failed lookups unchecked.
void CopyOut(char* buffer, size_t size, const char* text) {
    if (!size) return;
    std::snprintf(buffer, size, "%s", text ? text : "");
}

// Text of one certificate field for the TLS information items.
void CertField(X509* x, int field, char* buffer, size_t size) {
    switch (field) {
        case 0: X509_NAME_oneline(X509_get_subject_name(x), buffer, int(size)); break;
        case 1: X509_NAME_oneline(X509_get_issuer_name(x), buffer, int(size)); break;
        // The encoded version counts from zero, so an X.509 v3 certificate shows as "2".
        case 2: std::snprintf(buffer, size, "%ld", X509_get_version(x)); break;
        case 3: {
            // Serial numbers can be up to 20 bytes long, more than a built-in integer holds, hence
            // the route through a BIGNUM to decimal text. A failed conversion gives an empty
            // string.
            BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
            char* dec = bn ? BN_bn2dec(bn) : nullptr;
            CopyOut(buffer, size, dec);
            OPENSSL_free(dec);
            BN_free(bn);
            break;
        }
        case 4:
        case 5: {
            const ASN1_TIME* t = field == 4 ? X509_get0_notBefore(x) : X509_get0_notAfter(x);
            // Copies the time exactly as encoded, as digits with a trailing Z and without
            // formatting. The length is passed explicitly instead of relying on a zero byte at the
            // end.
            std::string s(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)), size_t(ASN1_STRING_length(t)));
            CopyOut(buffer, size, s.c_str());
            break;
        }
        case 6: {
            int nid = X509_get_signature_nid(x);
            const char* ln = nid != NID_undef ? OBJ_nid2ln(nid) : nullptr;
            CopyOut(buffer, size, ln ? ln : "UNKNOWN");
            break;
        }
        case 7: {
            X509_PUBKEY* pk = X509_get_X509_PUBKEY(x);
            ASN1_OBJECT* alg = nullptr;
            // The algorithm object is borrowed from the certificate and must not be freed.
            if (pk) X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, pk);
            int nid = alg ? OBJ_obj2nid(alg) : NID_undef;
            const char* ln = nid != NID_undef ? OBJ_nid2ln(nid) : nullptr;
            CopyOut(buffer, size, ln ? ln : "UNKNOWN");
            break;
        }
        default: break;
    }
}

}  // namespace

void SSLWaitPass(int* pass) {
    // The caller owns the counter and starts it at 0; because it keeps growing, a long wait backs
    // off by itself. On a kernel task pass 6 sleeps 1 ms, pass 15 sleeps 10 ms and pass 40 still
    // 10 ms.
    int p = (*pass)++;
    if (OnKernelTask()) {
        if (p < 5)
            ZPTaskYield();
        else if (p == 5)
            ZPTaskYieldMicros(1, true);
        else
            ZPTaskYieldMillis(uint32_t(p - 5 > 10 ? 10 : p - 5), true);
        return;
    }
    if (p < 5) {
        sched_yield();
    } else {
        timespec ts{0, 1000000};
        nanosleep(&ts, nullptr);
    }
}

void CSerSSL::WaitPass(int* pass) { SSLWaitPass(pass); }

// ---- life ----------------------------------------------------------------------------------------

CSerSSL::CSerSSL() { SSLInitLibrary(); }

CSerSSL::~CSerSSL() {
    // The counters are read before anything is freed, because they live in the context. They cover
    // all connections made from that context, not just this one.
    if (gLogModules[kLogSSL].level >= 2) {
        if (fSSL) SSLLog(2, "~CSerSSL: con->fd=%u", fKey);
        if (fCTX) {
            SSLLog(2, "%4ld items in the session cache", SSL_CTX_sess_number(fCTX));
            SSLLog(2, "%4ld client connects (SSL_connect())", SSL_CTX_sess_connect(fCTX));
            SSLLog(2, "%4ld client connects that finished", SSL_CTX_sess_connect_good(fCTX));
            SSLLog(2, "%4ld server connects (SSL_accept())", SSL_CTX_sess_accept(fCTX));
            SSLLog(2, "%4ld server connects that finished", SSL_CTX_sess_accept_good(fCTX));
            SSLLog(2, "%4ld session cache hits", SSL_CTX_sess_hits(fCTX));
            SSLLog(2, "%4ld session cache misses", SSL_CTX_sess_misses(fCTX));
            SSLLog(2, "%4ld session cache timeouts", SSL_CTX_sess_timeouts(fCTX));
        }
    }
    // SSL_free also frees the transport BIO that SSL_set_bio handed over. The free functions
    // accept null, so an object that never connected needs no special case.
    SSL_free(fSSL);
    X509_free(fCert);
    EVP_PKEY_free(fPrivKey);
    SSL_CTX_free(fCTX);
    ReleaseKey();
    delete[] fVerifyHost;
}

// Setting the key to zero makes a second call do nothing, so error paths and the destructor can
// both call it.
void CSerSSL::ReleaseKey() {
    if (fKey) ZPPtr64Release(fKey);
    fKey = 0;
}

// Keeps a copy, so the caller's string may go away. Null or an empty string clears the name, and
// Connect then neither sends a server name nor asks for a host name check. It has to be called
// before Connect to take effect.
void CSerSSL::SetVerifyHost(const char* host) {
    delete[] fVerifyHost;
    fVerifyHost = nullptr;
    if (!host || !*host) return;
    size_t n = std::strlen(host);
    fVerifyHost = new char[n + 1];
    std::memcpy(fVerifyHost, host, n + 1);
}

// The protocol name comes as pointer and length without a closing zero byte. An empty result means
// that there is no session or that nothing was agreed.
std::string CSerSSL::SelectedALPN() const {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    if (fSSL) SSL_get0_alpn_selected(fSSL, &p, &n);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

// Takes over one reference to each argument, such as those SharedServerCTX hands out, and releases
// what was held before. The caller must not free them afterwards.
void CSerSSL::AdoptServerContext(SSL_CTX* ctx, X509* cert, EVP_PKEY* key) {
    SSL_CTX_free(fCTX);
    X509_free(fCert);
    EVP_PKEY_free(fPrivKey);
    fCTX = ctx;
    fCert = cert;
    fPrivKey = key;
}

void CSerSSL::LogQueuedErrors(const char* what) {
    // Logs at most ten entries, oldest first; whatever is left is then discarded so that it cannot
    // be taken for the result of a later TLS call on this thread.
    for (int i = 0; i < 10; i++) {
        unsigned long e = ERR_get_error();
        if (!e) break;
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        if (text[0])
            SSLLog(1, "%s failed: %s", what, text);
        else
            SSLLog(1, "SSL: %s failed: %lu", what, e);
    }
    ERR_clear_error();
}

// ---- server side ---------------------------------------------------------------------------------

ZPErr CSerSSL::PreAccept(void* transport, SSL_CTX* ctx, X509* cert, EVP_PKEY* key) {
    // The new session is made before the old one is freed, so a null context or a failed SSL_new
    // leaves the object as it was. The context is not stored in fCTX here: the session holds its
    // own reference to it.
    SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
    if (!ssl) return kMGPErrMemory;
    SSL_free(fSSL);
    fSSL = ssl;
    ZPErr code = 0;
    ReleaseKey();
    fKey = ZPPtr64Reserve(transport);
    if (!fKey) {
        SSLLog(0, "PreAccept: ZPPtr64Reserve returned zero");
        code = kMGPErrMemory;
    } else if (BIO* bio = NewTransportBIO(fKey)) {
        // One BIO serves both directions, and SSL_set_bio consumes a single reference in that
        // case. From here on the session owns it.
        SSL_set_bio(fSSL, bio, bio);
        SSLLog(2, "CSerSSL:PreAccept: con->fd=%u", fKey);
        SSL_set_accept_state(fSSL);
        // SSL_new gave the connection the context's certificate and key: setting the same pair
        // again only repeats the key-against-certificate check on every connection.
        const bool ctxHasThem = SSL_CTX_get0_certificate(ctx) == cert && SSL_CTX_get0_privatekey(ctx) == key;
        if (cert && key && !ctxHasThem &&
            (SSL_use_certificate(fSSL, cert) != 1 || SSL_use_PrivateKey(fSSL, key) != 1))
            code = kMGPErrConnection;
    } else {
        code = kMGPErrConnection;
    }
    if (code) {
        fSSLState = kSSLFailed;
        LogQueuedErrors("SSL_accept");
        ReleaseKey();
        return code;
    }
    SSL_set_info_callback(fSSL, SSLInfoCallback);
    // Records that complete a non-application message must not make a read wait for more.
    SSL_clear_mode(fSSL, SSL_MODE_AUTO_RETRY);
    // Accept goes ahead only from the prepared or running state, so this assignment is what allows
    // the handshake to begin.
    fSSLState = kSSLPrepared;
    return 0;
}

void CSerSSL::NoSessionTickets() {
    if (fSSL) SSL_set_num_tickets(fSSL, 0);
}

// Runs the server handshake to its end: established with 0, or failed with kMGPErrConnection.
// Called in another state, for example before PreAccept, it skips the loop and fails at once.
// After a failure the state no longer admits a retry without a new PreAccept.
ZPErr CSerSSL::Accept(uint32_t waitHint) {
    ZPTimeout limit;
    ZPTimeoutInit(&limit);
    ZPTimeoutStartTicks(&limit, 3600);
    if (fSSLState == kSSLPrepared || fSSLState == kSSLRunning) {
        fSSLState = kSSLRunning;
        for (int pass = 0;;) {
            // The sole success exit. When SSL_accept answers 1 the loop continues to this test, so
            // the established state is set in one place.
            if (SSL_is_init_finished(fSSL)) {
                // Without read-ahead OpenSSL takes just the record it needs, and later bytes stay
                // in the transport instead of in the session's buffer.
                SSL_set_read_ahead(fSSL, 0);
                fSSLState = kSSLEstablished;
                if (!OnKernelTask()) OPENSSL_thread_stop();
                return 0;
            }
            // The hint paces the steps before each attempt: 0 goes straight on, 1 yields, 2 sleeps
            // 1 ms and 5 sleeps 4 ms. The last argument is true only for a hint of 2.
            if (waitHint == 1)
                ZPTaskYield();
            else if (waitHint >= 2)
                ZPTaskYieldMillis(waitHint - 1, waitHint < 3);
            // SSL_get_error also looks at this thread's error queue, so an old entry would make a
            // plain "want read" look like a fatal error.
            ERR_clear_error();
            int r;
            try {
                r = SSL_accept(fSSL);
            } catch (...) {
                SSLLog(0, "Exception caught in call to SSL_accept");
                r = 0;
            }
            if (r == 1) {
                if (gLogModules[kLogSSL].level >= 3) {
                    if (X509* peer = SSL_get1_peer_certificate(fSSL)) {
                        char name[256];
                        X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof name);
                        SSLLog(3, "Subject: %s", name);
                        X509_NAME_oneline(X509_get_issuer_name(peer), name, sizeof name);
                        SSLLog(3, "Issuer: %s", name);
                        X509_free(peer);
                    }
                    SSLLog(3, "Version is %s, CIPHER is %s", SSL_get_version(fSSL), GetCipherName());
                }
                continue;
            }
            if (r == 0) break;
            int e = SSL_get_error(fSSL, r);
            // A step that wants to write waits for room just as one that wants to read waits
            // for data.
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
            // The limit is tested only after a step that has to wait, so a handshake that finishes
            // in time is not cut off. A nonzero Poll ends the wait as well.
            if (ZPTimeoutExpired(&limit) || Poll()) break;
            WaitPass(&pass);
        }
    }
    fSSLState = kSSLFailed;
    // Logging comes before OPENSSL_thread_stop, which discards the thread's error queue along with
    // its other data.
    LogQueuedErrors("SSL_accept");
    if (!OnKernelTask()) OPENSSL_thread_stop();
    return kMGPErrConnection;
}

// ---- client side ---------------------------------------------------------------------------------

bool CSerSSL::Connect(void* transport, SSL_CTX* ctx) {
    // Takes over the context: one that differs from fCTX replaces it and is freed by the
    // destructor, even if the connection fails. Passing the current context again keeps it, which
    // allows a reconnect. fALPN goes out unchanged, so it must already be in wire form, a length
    // byte before each name, such as 8 followed by "http/1.1".
    if (ctx != fCTX) {
        SSL_CTX_free(fCTX);
        fCTX = ctx;
    }
    SSL_free(fSSL);
    fSSL = fCTX ? SSL_new(fCTX) : nullptr;
    if (!fSSL) {
        SSLLog(0, "Connect: out of memory creating context");
        return false;
    }
    ReleaseKey();
    fKey = ZPPtr64Reserve(transport);
    if (!fKey) {
        SSLLog(0, "Connect: ZPPtr64Reserve returned zero");
        return false;
    }
    BIO* bio = NewTransportBIO(fKey);
    if (!bio) {
        SSLLog(1, "Connect: error setting socket");
        ReleaseKey();
        return false;
    }
    SSL_set_bio(fSSL, bio, bio);
    SSLLog(2, "CSerSSL:Connect: con->fd=%u", fKey);
    SSL_set_info_callback(fSSL, SSLInfoCallback);
    SSL_clear_mode(fSSL, SSL_MODE_AUTO_RETRY);
    if (fVerifyHost) {
        // The server name is sent in either mode, so the peer can choose its certificate. The host
        // check is added only when the connection is not opportunistic; together with the peer
        // verification set by InitClientCTX, a certificate for another host then fails the
        // handshake.
        SSL_set_tlsext_host_name(fSSL, fVerifyHost);
        if (!fOpportunistic) SSL_set1_host(fSSL, fVerifyHost);
    }
    // SSL_set_alpn_protos answers 0 on success.
    if (!fALPN.empty() &&
        SSL_set_alpn_protos(fSSL, reinterpret_cast<const unsigned char*>(fALPN.data()), unsigned(fALPN.size())) != 0) {
        SSLLog(0, "Connect: out of memory offering the application protocols");
        return false;
    }
    int r = 0;
    for (int pass = 0;;) {
        ERR_clear_error();
        r = SSL_connect(fSSL);
        if (r == 1) break;
        int e = SSL_get_error(fSSL, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            SSLLog(6, "CSerSSL:Connect: want read/write=%s", e == SSL_ERROR_WANT_READ ? "read" : "write");
        } else if (e == SSL_ERROR_SYSCALL) {
            SSLLog(6, "CSerSSL:Connect: errno=%d", errno);
            break;
        } else {
            SSLLog(2, "CSerSSL:Connect: connect returned -1, rc=%d", e);
            break;
        }
        // Reached only when the handshake wants to read or write; a nonzero Poll gives up,
        // otherwise the wait grows longer from pass to pass.
        if (Poll()) break;
        WaitPass(&pass);
    }
    // Read on failure too, because it can explain why the handshake was refused. On an
    // opportunistic connection it can show a bad certificate although the handshake succeeded, and
    // that is logged at level 1 instead of 3.
    fVerifyResult = SSL_get_verify_result(fSSL);
    if (r == 1 || fVerifyResult != X509_V_OK)
        SSLLog(fVerifyResult == X509_V_OK ? 3 : 1, "CSerSSL:Connect: peer %s%s: %s", fOpportunistic ? "(not checked) " : "",
               fVerifyHost ? fVerifyHost : "", X509_verify_cert_error_string(fVerifyResult));
    SSLLog(2, "CSerSSL:Connect: rc=%d", r);
    if (r != 1) {
        LogQueuedErrors("SSL_connect");
        ReleaseKey();
        return false;
    }
    fSSLState = kSSLEstablished;
    return true;
}

// ---- information ---------------------------------------------------------------------------------

const char* CSerSSL::GetCipherName() const {
    // No cipher is agreed before the handshake, so an empty string is a normal answer; Accept can
    // log the result without a check.
    const SSL_CIPHER* c = fSSL ? SSL_get_current_cipher(fSSL) : nullptr;
    return c ? SSL_CIPHER_get_name(c) : "";
}

const char* CSerSSL::GetVersion() const { return fSSL ? SSL_get_version(fSSL) : ""; }

const char* CSerSSL::GetLibraryVersion() { return OpenSSL_version(OPENSSL_VERSION); }

int32_t CSerSSL::GetCipherBits() const {
    const SSL_CIPHER* c = fSSL ? SSL_get_current_cipher(fSSL) : nullptr;
    // These are the secret bits that count for strength, whereas GetCipherAlgBits gives the key
    // size of the algorithm. For triple DES the two differ: 112 against 168.
    return c ? SSL_CIPHER_get_bits(c, nullptr) : 0;
}

int32_t CSerSSL::GetCipherAlgBits() const {
    const SSL_CIPHER* c = fSSL ? SSL_get_current_cipher(fSSL) : nullptr;
    int alg = 0;
    if (c) SSL_CIPHER_get_bits(c, &alg);
    return alg;
}

// Returns 1 when the buffer received text and 0 otherwise, including for item numbers with no
// meaning here. A session is required for item 19 too, although that item describes the settings
// and not this connection.
int CSerSSL::GetTLSInfo(int item, char* buffer, size_t size) const {
    if (!fSSL || !buffer || !size) return 0;
    buffer[0] = 0;
    if (item == 0) {
        SSL_SESSION* s = SSL_get_session(fSSL);
        unsigned int len = 0;
        const unsigned char* id = s ? SSL_SESSION_get_id(s, &len) : nullptr;
        if (len > 32) len = 32;
        // Each byte becomes two hex digits, so a full id of 32 bytes needs 65 bytes with the
        // closing zero. A smaller buffer gets nothing rather than part of an id.
        if (!id || !len || size < size_t(len) * 2 + 1) return 0;
        for (unsigned int i = 0; i < len; i++) std::snprintf(buffer + 2 * i, 3, "%02X", id[i]);
    } else if (item >= 3 && item <= 10) {
        X509* peer = SSL_get1_peer_certificate(fSSL);
        if (!peer) return 0;
        // Items 3 to 10 map to fields 0 to 7 of CertField, and items 11 to 18 do the same for our
        // own certificate. Item 7, for instance, is field 4, the start of the peer's validity, and
        // item 15 is the same field of ours.
        CertField(peer, item - 3, buffer, size);
        X509_free(peer);
    } else if (item >= 11 && item <= 18) {
        // This certificate is borrowed from the session and is not freed, unlike the peer's, which
        // comes with a reference.
        X509* own = SSL_get_certificate(fSSL);
        if (!own) return 0;
        CertField(own, item - 11, buffer, size);
    } else if (item == 19) {
        // A throwaway context and session turn the configured list into the suites OpenSSL really
        // makes of it, so the answer follows the current settings even if this connection began
        // under older ones.
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx) {
            SSLLog(0, "SSL: %s", "out of memory (ctx)");
            return 0;
        }
        const char* list = SSLGetCipherSuite();
        if (*list && SSL_CTX_set_cipher_list(ctx, list) != 1) {
            char reason[512];
            ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
            SSLLog(0, "SSL: %s", reason);
            SSL_CTX_free(ctx);
            ERR_clear_error();
            return 0;
        }
        SSL* ssl = SSL_new(ctx);
        if (!ssl) {
            SSLLog(0, "SSL: %s", "out of memory (ssl)");
            SSL_CTX_free(ctx);
            return 0;
        }
        STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(ssl);
        size_t used = 0;
        for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); i++) {
            char line[256];
            SSL_CIPHER_description(sk_SSL_CIPHER_value(ciphers, i), line, sizeof line);
            size_t n = std::strlen(line);
            if (used + n + 1 > size) {
                SSLLog(0, "Out of space for cipher '%s'", SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
                // A line that does not fit is left out whole, and the loop goes on because a
                // shorter one may still fit.
                continue;
            }
            // The closing zero is copied too but not counted in used, so the next line overwrites
            // it and the text is terminated at any point.
            std::memcpy(buffer + used, line, n + 1);
            used += n;
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    } else {
        return 0;
    }
    return buffer[0] ? 1 : 0;
}

void SSLInfoCallback(const SSL* ssl, int where, int value) {
    if (gLogModules[kLogSSL].level < 3) return;
    // where is a set of bits: some tell the role, others the kind of event, so the tests below are
    // separate and not alternatives.
    const char* role = (where & SSL_ST_CONNECT) ? "SSL_connect" : (where & SSL_ST_ACCEPT) ? "SSL_accept" : "undefined";
    const char* state = SSL_state_string_long(ssl);
    if (where & SSL_CB_LOOP) SSLLog(3, "%s: (%d) %s", role, value, state);
    if (where & SSL_CB_ALERT) {
        const char* dir = (where & SSL_CB_READ) ? "read" : "write";
        // For alerts, value holds the level in the high byte and the description in the low one:
        // 552 is 2 * 256 + 40, a fatal handshake failure.
        SSLLog(3, "SSL3 alert %s: (%d) %s:%s", dir, value, SSL_alert_type_string_long(value), SSL_alert_desc_string_long(value));
        const char *file = nullptr, *data = nullptr;
        int line = 0;
        // The error is peeked at, not removed, because SSL_get_error and LogQueuedErrors still
        // need it once the handshake step returns.
        unsigned long e = ERR_peek_error_all(&file, &line, nullptr, &data, nullptr);
        if (e) {
            SSLLog(3, "%s: error %d in %s: %08lx, %s:%d: %s", dir, value, state, e, file ? file : "no file", line,
                   data && *data ? data : "null");
            char text[256];
            ERR_error_string_n(e, text, sizeof text);
            SSLLog(3, "%s", text);
        } else {
            SSLLog(3, "%s: error %d in %s", dir, value, state);
        }
    }
    if (where & SSL_CB_EXIT) {
        if (value == 0) {
            SSLLog(3, "%s: failed in %s", role, state);
        } else if (value < 0) {
            const char* file = nullptr;
            int line = 0;
            unsigned long e = ERR_peek_error_all(&file, &line, nullptr, nullptr, nullptr);
            if (e)
                SSLLog(3, "%s: error %d in %s: %08lx, %s:%d", role, value, state, e, file ? file : "no file", line);
            else
                SSLLog(3, "%s: error %d in %s", role, value, state);
        }
    }
}
