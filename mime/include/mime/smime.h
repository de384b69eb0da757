// S/MIME for outgoing mail: a message leaves signed (multipart/signed with a detached PKCS #7
// signature), encrypted (application/pkcs7-mime enveloped-data) or signed and then encrypted.
//
// Calling order for one message: SMIMESetup for the sender; AddRecipient for every recipient when
// encrypting; SMIMEAttachStream before the body is written; the writer sets the stream's feed mode
// (CDBMCStm: 1 sign, 2 encrypt, 3 sign then encrypt) while it writes the MIME entity to be
// protected, sets it back to 0 and calls DoSMIMEStuff, which writes the signature part or the
// envelope; FreeSMIMEContext and delete at the end.
//
// Certificates and keys come from the configuration's certificate items (tcpconn's table), named
// by the mail address of their owner. The digest and the envelope cipher are process-wide
// settings: SHA-256 and AES-128-CBC unless changed (SHA-1 and Triple-DES remain for old peers).
#pragma once

#include <cstdint>

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

class CDBMCStm;

// Status codes.
enum : int32_t {
    kSMIMEErrFinish = -1,         // DoSMIMEStuff could not finish or write
    kSMIMEErrMemory = -100,
    kSMIMEErrNoCert = -101,       // no certificate item for the sender
    kSMIMEErrLoadCert = -102,     // the sender's certificate does not load
    kSMIMEErrKey = -104,          // no private key, or it does not match the certificate
    kSMIMEErrExpired = -105,      // the sender's certificate is expired or not yet valid
    kSMIMEErrNoRecipCert = -107,  // no certificate item for a recipient
    kSMIMEErrRecipCert = -108,    // a recipient's certificate does not load
    kSMIMEErrRecipExpired = -109, // a recipient's certificate is expired or not yet valid
    kSMIMEErrAddRecip = -111,
    kSMIMEErrCipher = -112,
    kSMIMEErrSignature = -999,
};

enum : int16_t { kSMIMESign = 0, kSMIMEEncrypt = 1, kSMIMESignEncrypt = 2 };

typedef int (*tSMIMELogProc)(int level, const char* format, ...);

struct tSMIMEContext {
    tSMIMELogProc logCallback = nullptr;
    X509* cert = nullptr;                  // the sender's certificate (signing)
    EVP_PKEY* privateKey = nullptr;
    STACK_OF(X509)* chain = nullptr;       // CA certificates of the sender's item
    PKCS7_SIGNER_INFO* signerInfo = nullptr;  // owned by p7
    PKCS7* p7 = nullptr;                   // signed-data (modes 0, 2) or enveloped-data (mode 1)
    PKCS7* p7env = nullptr;                // the envelope around the signed entity (mode 2)
    BIO* dataBIO = nullptr;                // the data stream of p7
    int16_t mode = kSMIMESign;
    bool checkValidity = false;
    int32_t recipients = 0;                // recipients added to the envelope
};

// Settings. Digests: "sha256" (default), "sha384", "sha512", "sha1". Ciphers: "aes-128-cbc"
// (default), "aes-192-cbc", "aes-256-cbc", "des-ede3-cbc". False for an unknown name (the setting
// stays as it was); null restores the default.
bool SMIMESetDigest(const char* name);
bool SMIMESetCipher(const char* name);
// The micalg parameter of the current digest ("sha-256", "sha1", ...).
const char* SMIMEMicAlg();

// Prepares signing (modes 0 and 2) or encryption for the sender. Null without an error for a null
// address or pass phrase; null with *error set on failure (nothing half-made is left).
tSMIMEContext* SMIMESetup(tSMIMELogProc logCallback, int16_t mode, const char* sender, const char* passPhrase,
                          bool checkValidity, int32_t* error);
// Adds the recipient's certificate to the envelope (modes 1 and 2). A recipient without a usable
// certificate is logged ("...; bouncing") and not added.
int32_t AddRecipient(tSMIMEContext* ctx, const char* address);
// Connects the context to the stream (feed mode 0); 0 and nothing for a null stream.
int32_t SMIMEAttachStream(tSMIMEContext* ctx, CDBMCStm* stream);
// Finishes the signature or envelope and writes it to the stream (whose feed mode must be 0).
// outParts: the MIME encoder's output switches (0x08 part headers, 0x10 contents); boundary: the
// multipart/signed boundary for mode 2.
int32_t DoSMIMEStuff(tSMIMEContext* ctx, CDBMCStm* stream, uint16_t outParts, const char* boundary);
// Releases everything the context holds and clears its fields; the caller deletes it.
void FreeSMIMEContext(tSMIMEContext* ctx);
// The log callback of the MIME encoder: writes to the "IMRFCe" log when its level allows; 1.
int SMIMELogCallback(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats at most size characters into buffer and writes them to bio: 0, or -1 when the BIO took
// fewer bytes.
int BIOPrintf(BIO* bio, char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 4, 5)));
