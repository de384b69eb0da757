// TLS over the program's own sockets: the certificate layer (certificate items of the
// configuration into certificates, keys, chains and the CA store), server and client contexts,
// the TLS session CSerSSL and the TLS transport CSerTCPSSL, whose OpenSSL I/O runs through a BIO
// of our own over the plain transport's socket operations.
//
// Everything logs on the "SSL" log module.
#pragma once

#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "mgp/mgp_net.h"
#include "zp/zp_clock.h"
#include "zp/zp_types.h"

// ---- certificate items -----------------------------------------------------------------------

// Item types: DER data (a certificate or a PKCS#12/PKCS#7 bundle), PEM text, and the bundle
// kinds a loader settles on once it has read one.
enum : int32_t { kCertItemDER = 1, kCertItemPEM = 3, kCertItemPKCS7 = 5, kCertItemPKCS12 = 6 };

// Item callback: (item name, text, length, type by reference, context); 1 goes on, 0 stops a walk.
typedef int (*CertItemProc)(const char* name, const char* text, long length, int32_t* type, void* context);

// The type the configuration gives an item: ".pem" names or text holding "-----BEGIN" are PEM,
// ".cer" names and anything else DER.
int32_t CertItemTypeFor(const char* name, const char* text, size_t length);
// The table of certificate items (the configuration loader fills it; names compare without
// regard to case; items whose names begin with "ca." are certificate authorities). Type 0
// takes CertItemTypeFor. A null text removes the item.
void SetCfgCertItem(const char* name, const char* text, size_t length, int32_t type = 0);
void ClearCfgCertItems();
// Counts up at every change of what a server context is made of: the certificate items, the
// cipher suite, the DH parameters.
uint64_t SSLContextGeneration();
void SSLContextSettingsChanged();
// Lookups: call proc for the item found and give its result; false when there is none.
bool GetCfgCertificate(CertItemProc proc, void* user, const char* name);
bool GetCfgCACertificate(CertItemProc proc, void* user, const char* name);
void ForEachCfgCACertificate(CertItemProc proc, void* user);
// Every item that is no authority, in the order the configuration gave them, until proc gives
// something other than 1.
void ForEachCfgCertItem(CertItemProc proc, void* user);

// HTTP site certificates: the certificate item of the site that serves a host (none: null).
// Until the HTTP server keeps its sites, a table that the set-up (and tests) fill.
const char* GetSiteCertificateName(const char* host);
// Installed by the HTTP server while it runs: the certificate of the site that serves host,
// from its own site table (null: none); the table above then stands aside.
typedef const char* (*tSiteCertNameHook)(const char* host);
void SetSiteCertNameHook(tSiteCertNameHook hook);
void SetSiteCertificateName(const char* host, const char* certName);  // null certName removes
void ClearSiteCertificates();
// The monitor's HTTP idle parameter that each new HTTP session takes (5 to 600, start 5).
int32_t HTTPIdleParameter();
void SetHTTPIdleParameter(int32_t value);

// ---- library and certificate layer -------------------------------------------------------------

void SSLInitLibrary();
void SSLCleanupLibrary();

// Load context of LoadCertAndPrivKey / LoadCert / LoadCerts.
struct tCertLoad {
    X509* cert = nullptr;                 // out
    const char* passPhrase = nullptr;     // in (replaced by the item's "Password:" value)
    EVP_PKEY** key = nullptr;             // where the private key goes
    STACK_OF(X509)** chain = nullptr;     // where the chain goes (may be null)
    STACK_OF(X509)* certs = nullptr;      // out of LoadCerts
};

int LoadCertAndPrivKey(const char* name, const char* text, long length, int32_t* type, void* context);
int LoadCert(const char* name, const char* text, long length, int32_t* type, void* context);
int LoadCerts(const char* name, const char* text, long length, int32_t* type, void* context);
int LoadCACertificates(const char* name, const char* text, long length, int32_t* type, void* store);

X509* LoadNamedCertificate(const char* name, const char* passPhrase, EVP_PKEY** key, STACK_OF(X509)** chain);
X509* LoadNamedCert(const char* name);
STACK_OF(X509)* LoadNamedCerts(const char* name, const char* passPhrase);

// The certificates of a PKCS#12 bundle as PEM text (a new text freed with ZPDisposePtr), null
// when there are none or the bundle does not open with the pass phrase.
char* P12toPEM(PKCS12* bundle, const char* passPhrase);
char* DERtoPEM(const void* data, long length, const char* passPhrase);

// The store that clients check servers' chains against (and S/MIME its signers'): the
// configuration's authority items, and the system's authorities from its certificate folder.
// Made anew each time the configuration's items change; GetCAStore: null before the first.
X509_STORE* InitCAStore();
X509_STORE* GetCAStore();

// The value of a "Password:" or "CACertificate:" line of a PEM text (prefix compared without
// regard to case, leading blanks skipped); false when there is no such line.
bool FindCertItemLine(const char* text, size_t length, const char* prefix, char* out, size_t size);

// ---- process-wide TLS settings -----------------------------------------------------------------

// "SET_SSLCipherSuite": null means not configured (servers then offer TLS 1.2 and 1.3 with
// forward-secret AEAD suites only), "" the library's own list, anything else that list.
void SSLSetCipherSuite(const char* list);
const char* SSLGetCipherSuite();  // the list servers use ("" for the library's)
bool SSLCipherSuiteConfigured();
// "SET_DHParametersFile": a PEM file whose parameters replace the built-in 2048-bit group; null
// or "" returns to the built-in group. False (and the old value kept) when the file is unreadable.
bool SSLSetDHParametersFile(const char* path);
// The DH parameter text in use.
const char* SSLGetDHParameters();
// "SET_DoThreadedSSLHandshake".
void SSLSetThreadedHandshake(bool on);
bool SSLThreadedHandshake();
// Reads the three settings of section "Config" of the settings file.
void SSLReadSettings();
// Limit in ticks of a handshake and of each wait of a read or write on an established
// connection (1800, 30 seconds); 0 restores it.
void SSLSetWaitLimit(uint32_t ticks);
uint32_t SSLWaitLimit();
// Session tickets of a server context sealed and opened with the process-wide key ring, which
// every server context shares: a ticket one context issued resumes on any other. The ring takes
// a new sealing key every hour and opens tickets of the two keys before it (renewing them).
void SSLShareTicketKeys(SSL_CTX* ctx);
// A new sealing key now (false when no random bytes could be had).
bool SSLRotateTicketKeys();

// Test hook: every line written on the "SSL" module goes here too (null removes it).
typedef void (*SSLLogSink)(int level, const char* line);
void SSLSetLogSink(SSLLogSink sink);
void SSLLog(int level, const char* format, ...) ZP_PRINTF(2, 3);

// ---- the TLS session ---------------------------------------------------------------------------

enum : int32_t { kSSLNone = 0, kSSLPrepared = 1, kSSLRunning = 2, kSSLEstablished = 3, kSSLFailed = 4 };
// Protocol-disable flags, in this order.
enum : int { kNoSSL2 = 0, kNoSSL3, kNoTLS1, kNoTLS1_1, kNoTLS1_2 };

int ServerNameCallback(SSL* ssl, int* alert, void* arg);
void SSLInfoCallback(const SSL* ssl, int where, int value);
STACK_OF(X509_NAME)* LoadCANameList(BIO* stream);

class CSerSSL {
  public:
    CSerSSL();
    virtual ~CSerSSL();
    CSerSSL(const CSerSSL&) = delete;
    CSerSSL& operator=(const CSerSSL&) = delete;
    // Services the socket once while a handshake waits; non-zero when the connection is gone.
    virtual int Poll() = 0;
    // One pass of a wait for the socket (the pass number counts up from 0).
    virtual void WaitPass(int* pass);

    // Server context of a certificate item: 0, 1002 on any failure, -1 when all five protocols
    // are disabled.
    ZPErr InitCTX(const char* certName, SSL_CTX** ctx, X509** cert, EVP_PKEY** key);
    // The same for an upgraded connection (STARTTLS): one context per certificate and set of
    // disable flags, made at the first upgrade and shared by the later ones until the items or
    // the TLS settings change. The references given are the caller's, as InitCTX's are.
    ZPErr SharedServerCTX(const char* certName, SSL_CTX** ctx, X509** cert, EVP_PKEY** key);
    // Server contexts InitCTX has made since the program started (tests).
    static int64_t ContextsMade();
    // Lets go of the shared contexts (they are made again when next asked for).
    static void DropSharedContexts();
    // Client context (certificate name may be null): 0, 1002 without context, -1 when the
    // library refuses the certificate, the key or their pairing. The peer's chain is checked
    // against the CA store (and its name against verifyHost when one is given) unless
    // opportunistic is set.
    ZPErr InitClientCTX(const char* certName, SSL_CTX** ctx);

    ZPErr PreAccept(void* transport, SSL_CTX* ctx, X509* cert, EVP_PKEY* key);
    // After PreAccept: this connection's handshake sends no TLS 1.3 session tickets.
    void NoSessionTickets();
    ZPErr Accept(uint32_t waitHint);
    bool Connect(void* transport, SSL_CTX* ctx);

    const char* GetCipherName() const;
    const char* GetVersion() const;
    static const char* GetLibraryVersion();
    int32_t GetCipherBits() const;
    int32_t GetCipherAlgBits() const;
    int GetTLSInfo(int item, char* buffer, size_t size) const;

    int32_t SSLState() const { return fSSLState; }
    uint32_t SSLKey() const { return fKey; }
    SSL* Session() const { return fSSL; }
    SSL_CTX* Context() const { return fCTX; }
    X509* OwnCert() const { return fCert; }
    EVP_PKEY* OwnKey() const { return fPrivKey; }
    const char* CertName() const { return fCertName; }
    void SetCertName(const char* name) { fCertName = name; }
    void SetDisable(int index, bool off) {
        if (index >= 0 && index < 5) fDisable[index] = off ? 1 : 0;
    }
    int32_t Disable(int index) const { return index >= 0 && index < 5 ? fDisable[index] : 0; }
    // Client checks: the host name to match (copied; null: none) and opportunistic TLS.
    void SetVerifyHost(const char* host);
    void SetOpportunistic(bool on) { fOpportunistic = on; }
    // Client: the application protocols offered in the handshake, in ALPN's wire form (each
    // name after its length byte; empty: none offered). Copied.
    void SetALPN(const char* wire, size_t length) { fALPN.assign(wire ? wire : "", wire ? length : 0); }
    // The application protocol the peer chose in the last handshake ("" when none).
    std::string SelectedALPN() const;
    // The verification outcome of the last client handshake (X509_V_OK when it held).
    long VerifyResult() const { return fVerifyResult; }

    // Adopts a context/certificate/key built by InitCTX for this session (freed with it).
    void AdoptServerContext(SSL_CTX* ctx, X509* cert, EVP_PKEY* key);

  protected:
    void ReleaseKey();
    void LogQueuedErrors(const char* what);

    int32_t fSSLState = kSSLNone;
    const char* fCertName = nullptr;
    SSL* fSSL = nullptr;
    SSL_CTX* fCTX = nullptr;
    X509* fCert = nullptr;
    EVP_PKEY* fPrivKey = nullptr;
    int32_t fDisable[5] = {0, 0, 0, 0, 0};
    uint32_t fKey = 0;
    char* fVerifyHost = nullptr;
    bool fOpportunistic = false;
    long fVerifyResult = 0;
    std::string fALPN;
};

// ---- the TLS transport -------------------------------------------------------------------------

// OpenSSL's socket calls, reaching the transport by its key: bytes moved, or -1 (errno EAGAIN
// when the socket simply has nothing yet or no room).
int MGPSocket_recv(uint32_t key, void* buffer, int length);
int MGPSocket_send(uint32_t key, const void* buffer, int length);
int MGPSocket_close(uint32_t key);

class CSerTCPSSL : public CSerTCP, public CSerSSL {
  public:
    CSerTCPSSL();
    ~CSerTCPSSL() override;

    ZPErr Open(const tMGPProfile* profile, int listen) override;
    ZPErr GetNewConnection(CSerIO** out) override;
    ZPErr GetStatus(uint32_t* flags, int32_t* count) override;
    ZPErr Idle() override;
    ZPErr Read(void* buffer, int32_t* length) override;
    ZPErr BytesAvailable(int32_t* count) override;
    ZPErr WriteTCP(const void* buffer, int32_t length, int16_t** done, int flag) override;
    CSerTCP* NewInstance() override { return new (std::nothrow) CSerTCPSSL; }
    int Poll() override;
    void WaitPass(int* pass) override;
    void Close(bool graceful) override;

    // The plain socket operations (used by the BIO).
    ZPErr PlainRead(void* buffer, int32_t* length) { return CSerTCP::ReadTCP(buffer, length, 0); }
    ZPErr PlainWrite(const void* buffer, int32_t length);

    void StartHandshakeDeadline();
    void EndHandshakeDeadline() { ZPTimeoutNever(&fHandshakeDeadline); }
    bool HandshakeExpired() const { return ZPTimeoutExpired(&fHandshakeDeadline); }
    bool Established() const { return fSSLState == kSSLEstablished; }

  private:
    ZPErr RunHandshake();
    // Decrypted bytes OpenSSL holds for the reader. A record it has taken from the socket but
    // not yet opened is opened here: its bytes are readable though the socket is empty.
    int HeldBytes();
    ZPTimeout fHandshakeDeadline;
};
