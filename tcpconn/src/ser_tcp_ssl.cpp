// CSerTCPSSL: the TCP transport with TLS. OpenSSL moves its bytes through a BIO of our own whose
// read, write and close are MGPSocket_recv, MGPSocket_send and MGPSocket_close over the plain
// transport's socket operations; the transport is found again by a 32-bit key, since OpenSSL
// holds the BIO's number as an int.
#include <openssl/err.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "ssl_internal.h"
#include "tcpconn/ser_ssl.h"
#include "tcpconn/tcp_conn.h"
#include "zp/zp_console.h"
#include "zp/zp_mem.h"
#include "zp/zp_task.h"
#include "zp/zp_thread.h"

namespace {

// The transport's read-ahead of a TLS connection (its handshake too): OpenSSL reads a record as its
// 5-byte header and then its body, two reads of the socket; from the read-ahead both come out of
// one. A request's record fits in it whole; a stream of full reads (an upload) grows it, up to
// the transport's limit of 64 KB a connection.
constexpr int32_t kTLSReadAhead = 4096;

// The live TLS transports: a key's pointer is used only when it names one of them (keys are
// reissued once released, possibly for other kinds of object).
std::mutex gLiveLock;
std::unordered_set<const void*>& Live() {
    static std::unordered_set<const void*> s;
    return s;
}

CSerTCPSSL* DriverFor(uint32_t key) {
    void* p = ZPPtr64Lookup(key);
    if (!p) return nullptr;
    {
        std::lock_guard<std::mutex> g(gLiveLock);
        if (!Live().count(p)) return nullptr;
    }
    CSerTCPSSL* d = static_cast<CSerTCPSSL*>(p);
    // A key that its transport no longer holds (replaced or destroyed) is refused.
    return d->SSLKey() == key ? d : nullptr;
}

// Waits for the plain write remainder to leave within the limit; false on failure. Tasks
// yield; another thread (the send thread) sleeps in poll until the socket has room.
bool DrainWrites(CSerTCPSSL* d, const ZPTimeout* deadline) {
    bool task = ZPIsKernelThread() && ZPTaskCurrent();
    for (int pass = 0; d->writeBusy && *d->writeBusy == 1;) {
        if (ZPTimeoutExpired(deadline) || !TCPNetworkAlive()) return false;
        if (task) {
            SSLWaitPass(&pass);
        } else {
            pollfd p{int(d->GetSocket()), POLLOUT, 0};
            poll(&p, 1, 10);
        }
        if (d->CSerTCP::Idle() != 0) return false;
    }
    return true;
}

uint32_t BioKey(BIO* b) { return uint32_t(reinterpret_cast<uintptr_t>(BIO_get_data(b))); }

int BioRead(BIO* b, char* buf, int len) {
    BIO_clear_retry_flags(b);
    errno = 0;
    int n = MGPSocket_recv(BioKey(b), buf, len);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_read(b);
    return n;
}

int BioWrite(BIO* b, const char* buf, int len) {
    BIO_clear_retry_flags(b);
    errno = 0;
    int n = MGPSocket_send(BioKey(b), buf, len);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_write(b);
    return n;
}

long BioCtrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_PUSH:
        case BIO_CTRL_POP: return 0;
        case BIO_CTRL_GET_CLOSE: return BIO_get_shutdown(b);
        case BIO_CTRL_SET_CLOSE: return 1;
        default: return 0;
    }
}

int BioCreate(BIO* b) {
    BIO_set_init(b, 0);
    BIO_set_data(b, nullptr);
    return 1;
}

int BioDestroy(BIO* b) {
    // The socket belongs to the transport: nothing to close here.
    BIO_set_data(b, nullptr);
    BIO_set_init(b, 0);
    return 1;
}

BIO_METHOD* TransportMethod() {
    static BIO_METHOD* m = [] {
        BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "transport socket");
        if (bm) {
            BIO_meth_set_read(bm, BioRead);
            BIO_meth_set_write(bm, BioWrite);
            BIO_meth_set_ctrl(bm, BioCtrl);
            BIO_meth_set_create(bm, BioCreate);
            BIO_meth_set_destroy(bm, BioDestroy);
        }
        return bm;
    }();
    return m;
}

ZPTimeout StartWait() {
    ZPTimeout t;
    ZPTimeoutInit(&t);
    ZPTimeoutStartTicks(&t, SSLWaitLimit());
    return t;
}

}  // namespace

BIO* NewTransportBIO(uint32_t key) {
    BIO_METHOD* m = TransportMethod();
    BIO* b = m ? BIO_new(m) : nullptr;
    if (!b) return nullptr;
    BIO_set_data(b, reinterpret_cast<void*>(uintptr_t(key)));
    BIO_set_init(b, 1);
    return b;
}

// ---- socket functions ----------------------------------------------------------------------------

int MGPSocket_recv(uint32_t key, void* buffer, int length) {
    if (!key) {
        ZPConsolePrintf("MGP/TCP/SSL: MGPSocket_recv: invalid inSocketNum (0)\n");
        return -1;
    }
    CSerTCPSSL* d = DriverFor(key);
    if (!d) return -1;
    int32_t got = length;
    if (d->PlainRead(buffer, &got) != 0) return -1;
    if (got > 0) return got;
    // Nothing yet: OpenSSL comes back when the caller has waited; end of input is final.
    if (d->InputEnded() || d->State() == kTCPClosed) return 0;
    errno = EAGAIN;
    return -1;
}

int MGPSocket_send(uint32_t key, const void* buffer, int length) {
    if (!key) {
        ZPConsolePrintf("MGP/TCP/SSL: MGPSocket_send: invalid inSocketNum (0)\n");
        return -1;
    }
    CSerTCPSSL* d = DriverFor(key);
    if (!d) return -1;
    // The whole record leaves before we return, within the wait limit: a peer that stops
    // reading fails the write instead of holding its task for ever.
    ZPTimeout deadline = StartWait();
    if (!DrainWrites(d, &deadline)) return -1;
    if (d->PlainWrite(buffer, length) != 0) return -1;
    if (!DrainWrites(d, &deadline)) return -1;
    return length;
}

int MGPSocket_close(uint32_t key) {
    if (!key) {
        ZPConsolePrintf("MGP/TCP/SSL: Close: invalid inSocketNum (0)\n");
        return -1;
    }
    CSerTCPSSL* d = DriverFor(key);
    if (!d) return -1;
    d->CSerTCP::Close(true);
    return 0;
}

// ---- the transport -------------------------------------------------------------------------------

CSerTCPSSL::CSerTCPSSL() {
    ZPTimeoutInit(&fHandshakeDeadline);
    ZPTimeoutNever(&fHandshakeDeadline);
    std::lock_guard<std::mutex> g(gLiveLock);
    Live().insert(static_cast<void*>(this));
}

CSerTCPSSL::~CSerTCPSSL() {
    std::lock_guard<std::mutex> g(gLiveLock);
    Live().erase(static_cast<void*>(this));
}

ZPErr CSerTCPSSL::PlainWrite(const void* buffer, int32_t length) {
    int16_t* done = nullptr;
    return CSerTCP::WriteTCP(buffer, length, &done, 0);
}

void CSerTCPSSL::StartHandshakeDeadline() {
    ZPTimeoutInit(&fHandshakeDeadline);
    ZPTimeoutStartTicks(&fHandshakeDeadline, SSLWaitLimit());
}

void CSerTCPSSL::WaitPass(int* pass) {
    // A task sleeps until its socket reports an event (at most 10 ms), so that a handshake goes
    // on as soon as the peer's next flight arrives; it does not spin through handshake steps and
    // status calls while the peer's answer is still on its way.
    ZPSocket s = GetSocket();
    if (!ZPIsKernelThread() || !ZPTaskCurrent() || s == kInvalidSocket) {
        SSLWaitPass(pass);
        return;
    }
    (*pass)++;
    pollfd p{int(s), POLLIN, 0};
    if (poll(&p, 1, 0) > 0) return;
    TCPWaitSocket(s, 10);
}

int CSerTCPSSL::Poll() {
    if (HandshakeExpired() || !TCPNetworkAlive()) return 1;
    ZPErr r = CSerTCP::Idle();
    if (!r) r = Status(tsError);
    return r != 0;
}

ZPErr CSerTCPSSL::Open(const tMGPProfile* profile, int listen) {
    SSL_CTX* ctx = nullptr;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    ZPErr r = InitCTX(fCertName, &ctx, &cert, &key);
    if (r) return r;
    AdoptServerContext(ctx, cert, key);
    return CSerTCP::Open(profile, listen);
}

ZPErr CSerTCPSSL::GetNewConnection(CSerIO** out) {
    ZPErr r = CSerTCP::GetNewConnection(out);
    if (r || !*out) return r;
    CSerTCPSSL* n = static_cast<CSerTCPSSL*>(*out);
    for (int i = 0; i < 5; i++) n->SetDisable(i, Disable(i) != 0);
    n->SetCertName(fCertName);
    if (SSLThreadedHandshake()) {
        SSL_CTX* ctx = nullptr;
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
        r = n->InitCTX(fCertName, &ctx, &cert, &key);
        if (!r) {
            n->AdoptServerContext(ctx, cert, key);
            r = n->PreAccept(n, n->fCTX, n->fCert, n->fPrivKey);
        }
    } else {
        r = n->PreAccept(n, fCTX, fCert, fPrivKey);
    }
    if (r) {
        delete n;
        *out = nullptr;
    }
    return r;
}

ZPErr CSerTCPSSL::RunHandshake() {
    StartHandshakeDeadline();
    // The handshake's records come through the read-ahead too: the client's hello, and its
    // change of cipher with its Finished, each leave the socket in one read.
    SetReadAhead(kTLSReadAhead);
    return Accept(0);
}

ZPErr CSerTCPSSL::Idle() {
    ZPErr r = 0;
    if (fSSLState == kSSLPrepared) r = RunHandshake();
    if (r == 0) r = CSerTCP::Idle();
    if (fSSLState == kSSLEstablished || fSSLState == kSSLFailed) EndHandshakeDeadline();
    // A failed or stalled handshake reports the connection closed.
    if (fSSLState == kSSLFailed || (fSSLState == kSSLRunning && HandshakeExpired())) return kMGPErrConnection;
    return r;
}

ZPErr CSerTCPSSL::GetStatus(uint32_t* flags, int32_t* count) {
    if (fSSLState == kSSLPrepared) Idle();
    if (fSSLState == kSSLFailed) {
        *flags = kSerClosed;
        return kMGPErrConnection;
    }
    // Bytes already held by OpenSSL are readable whatever the socket says.
    int pending = HeldBytes();
    if (pending > 0) {
        *flags |= kSerOpen;
        if (*writeBusy != 1) *flags &= ~uint32_t(kSerWritePending);
        if (count) *count = (*flags & kSerBytesIn) ? pending : 0;
        return 0;
    }
    return CSerTCP::GetStatus(flags, count);
}

int CSerTCPSSL::HeldBytes() {
    if (!fSSL || fSSLState != kSSLEstablished) return 0;
    int pending = SSL_pending(fSSL);
    if (pending > 0 || !SSL_has_pending(fSSL)) return pending;
    // The record that came with the handshake's last flight (a client that sends its first
    // command right behind its Finished) sits unopened in OpenSSL: the socket will not report it.
    char c;
    ERR_clear_error();
    if (SSL_peek(fSSL, &c, 1) > 0) return SSL_pending(fSSL);
    ERR_clear_error();
    return 0;
}

ZPErr CSerTCPSSL::BytesAvailable(int32_t* count) {
    int pending = HeldBytes();
    if (pending > 0) {
        *count = pending;
        return 0;
    }
    return CSerTCP::BytesAvailable(count);
}

ZPErr CSerTCPSSL::Read(void* buffer, int32_t* length) {
    int32_t room = *length;
    *length = 0;
    if (fSSLState == kSSLPrepared) Idle();
    if (fSSLState != kSSLEstablished) return fSSLState == kSSLRunning ? 0 : kMGPErrConnection;
    if (room <= 0) return 0;
    ZPTimeout deadline = StartWait();
    for (int pass = 0;;) {
        ERR_clear_error();
        int r = SSL_read(fSSL, buffer, room);
        if (r > 0) {
            *length = r;
            return 0;
        }
        int e = SSL_get_error(fSSL, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            // No record begun: nothing to read yet. Part of a record here: its rest must
            // follow within the limit.
            if (e == SSL_ERROR_WANT_READ && !SSL_has_pending(fSSL)) return 0;
            if (ZPTimeoutExpired(&deadline) || !TCPNetworkAlive()) {
                SSLLog(1, "CSerTCPSSL::Read: record incomplete after the wait limit");
                return kMGPErrConnection;
            }
            if (Poll()) return kMGPErrConnection;
            WaitPass(&pass);
            continue;
        }
        ERR_clear_error();
        return kMGPErrConnection;
    }
}

ZPErr CSerTCPSSL::WriteTCP(const void* buffer, int32_t length, int16_t** done, int) {
    if (done) *done = writeBusy;
    if (fSSLState == kSSLPrepared) Idle();
    if (fSSLState != kSSLEstablished || !fSSL) return kMGPErrConnection;
    if (length <= 0) return 0;
    ZPTimeout deadline = StartWait();
    for (int pass = 0;;) {
        ERR_clear_error();
        int r = SSL_write(fSSL, buffer, length);
        if (r == length) return 0;
        int e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(fSSL, r);
        if (r > 0) {
            buffer = static_cast<const uint8_t*>(buffer) + r;
            length -= r;
            continue;
        }
        if ((e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) && !ZPTimeoutExpired(&deadline) && !Poll()) {
            SSLWaitPass(&pass);
            continue;
        }
        ERR_clear_error();
        return kMGPErrConnection;
    }
}

void CSerTCPSSL::Close(bool graceful) {
    // An orderly end tells the peer the data is complete (one close_notify, no wait for its own).
    if (graceful && fSSL && fSSLState == kSSLEstablished && State() != kTCPClosed) {
        SSL_set_quiet_shutdown(fSSL, 0);
        ERR_clear_error();
        SSL_shutdown(fSSL);
        ERR_clear_error();
    }
    CSerTCP::Close(graceful);
}
