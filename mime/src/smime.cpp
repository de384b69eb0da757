// S/MIME signing and enveloping of outgoing messages on OpenSSL's PKCS #7 support.
#include "mime/smime.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "doc/docbuf.h"
#include "mime/dbmcstm.h"
#include "tcpconn/ser_ssl.h"
#include "zp/zp_log.h"

namespace {

// Signs and encrypts outgoing mail with PKCS #7 structures held in one tSMIMEContext. SMIMESetup
// builds the structures, AddRecipient puts certificates into the envelope, SMIMEAttachStream hands
// the BIO chain to the message stream, and DoSMIMEStuff closes the chain and writes the result in
// base64. The calls have to come in that order, because PKCS7_dataInit makes the envelope's key
// for the recipients known at that moment. With signing plus encryption there are two structures:
// p7 takes the signature first, and p7env then encrypts the complete signed message. The digest
// and cipher in use are file-wide settings shared by the contexts.
struct tDigestSetting {
    const char* name;
    const char* micalg;
    const EVP_MD* (*md)();
};
// Row 0 is the default. SMIMESetDigest accepts either spelling, so "sha256" and "sha-256" pick the
// same row; micalg is the spelling written into the multipart/signed header.
const tDigestSetting kDigests[] = {
    {"sha256", "sha-256", EVP_sha256},
    {"sha384", "sha-384", EVP_sha384},
    {"sha512", "sha-512", EVP_sha512},
    {"sha1", "sha1", EVP_sha1},
};
// nid goes into the capabilities list of a signature and cipher() into the envelope, so both
// fields of a row must name the same algorithm.
struct tCipherSetting {
    const char* name;
    int nid;
    const EVP_CIPHER* (*cipher)();
};
const tCipherSetting kCiphers[] = {
    {"aes-128-cbc", NID_aes_128_cbc, EVP_aes_128_cbc},
    {"aes-192-cbc", NID_aes_192_cbc, EVP_aes_192_cbc},
    {"aes-256-cbc", NID_aes_256_cbc, EVP_aes_256_cbc},
    {"des-ede3-cbc", NID_des_ede3_cbc, EVP_des_ede3_cbc},
};
// Both pointers refer to rows of the static tables, so they are not null and need no freeing.
const tDigestSetting* gDigest = &kDigests[0];
const tCipherSetting* gCipher = &kCiphers[0];

// OpenSSL's newest error: code, source file and line.
unsigned long LastError(const char** file, int* line) {
    *file = "";
    *line = 0;
    // Peeking leaves the error in the queue; the callers clear it after logging. The file name is
    // kept non-null because it is printed with %s.
    unsigned long e = ERR_peek_last_error_all(file, line, nullptr, nullptr, nullptr);
    if (!*file) *file = "";
    return e;
}

// Callback that takes nothing from the lookup: the callers use just the result of
// GetCfgCertificate as a yes or no, and load the certificate in a separate step.
int Exists(const char*, const char*, long, int32_t*, void*) { return 1; }

// A null time makes X509_cmp_time compare with the current time. A negative result for notAfter
// means the end has passed; a positive one for notBefore means the start is still ahead.
bool OutsideValidity(X509* cert) {
    return X509_cmp_time(X509_get0_notAfter(cert), nullptr) < 0 || X509_cmp_time(X509_get0_notBefore(cert), nullptr) > 0;
}

// With no context or no callback the arguments are not even evaluated. The do/while makes the
// macro one statement, so it can stand in an if/else without braces.
#define SLOG(ctx, level, ...) \
    do {                      \
        if ((ctx) && (ctx)->logCallback) (ctx)->logCallback(level, __VA_ARGS__); \
    } while (0)

// Writes DER through base64 lines into the stream.
int32_t WriteBase64(BIO* mem, CDBMCStm* stream) {
    CBSBase64Encode* b64 = new (std::nothrow) CBSBase64Encode();
    if (!b64) return 7000;
    b64->Init(stream);
    int32_t st = 0;
    // 1024 is not a multiple of 3 (341 * 3 + 1), so a full buffer leaves a byte over; one encoder
    // object has to serve the whole loop to carry it into the next group.
    char buf[1024];
    int n;
    while (st == 0 && (n = BIO_read(mem, buf, sizeof buf)) > 0) st = b64->Write(buf, uint64_t(n));
    // The closing call without data is made even after a failed write; its status counts when the
    // loop itself had no error.
    int32_t f = b64->Write(nullptr, 0);
    delete b64;
    return st ? st : f;
}

}  // namespace

// Null goes back to the default. An unknown name returns false and leaves the current choice as it
// was.
bool SMIMESetDigest(const char* name) {
    if (!name) {
        gDigest = &kDigests[0];
        return true;
    }
    // The loop variable has to be a reference: its address is kept in gDigest, and the address of
    // a copy would be invalid after the loop.
    for (const tDigestSetting& d : kDigests)
        if (strcasecmp(d.name, name) == 0 || strcasecmp(d.micalg, name) == 0) {
            gDigest = &d;
            return true;
        }
    return false;
}

// Takes effect for contexts set up afterwards, since SMIMESetup is where gCipher is read; an
// existing envelope keeps its cipher.
bool SMIMESetCipher(const char* name) {
    if (!name) {
        gCipher = &kCiphers[0];
        return true;
    }
    for (const tCipherSetting& c : kCiphers)
        if (strcasecmp(c.name, name) == 0) {
            gCipher = &c;
            return true;
        }
    return false;
}

// Reads the setting at the time of the call, so the digest must stay unchanged between SMIMESetup,
// which signs with it, and the writing of the header that names it.
const char* SMIMEMicAlg() { return gDigest->micalg; }

int SMIMELogCallback(int level, const char* format, ...) {
    if (!format) return 1;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // The finished text is passed as an argument to "%s", so a percent sign inside it is not taken
    // as a format. Text beyond 1023 characters is cut.
    LogIMRFCe(level, "%s", text);
    return 1;
}

// Returns 0 on success and -1 on failure, which lets DoSMIMEStuff chain several calls with || and
// stop at the first that fails.
int BIOPrintf(BIO* bio, char* buffer, size_t size, const char* format, ...) {
    if (!bio || !buffer || size == 0) return -1;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buffer, size, format, ap);
    va_end(ap);
    if (n < 0) return -1;
    // vsnprintf returns the length the full text would need. For 1500 characters and a buffer of
    // 1024, n becomes 1023, the number of characters really there.
    if (size_t(n) >= size) n = int(size - 1);
    return BIO_write(bio, buffer, n) == n ? 0 : -1;
}

// Releases what the context holds but not the context object itself, which SMIMESetup deletes
// separately. The reset at the end clears the pointers, so a second call finds nothing to free.
// signerInfo is not freed here because it belongs to p7.
void FreeSMIMEContext(tSMIMEContext* ctx) {
    if (!ctx) return;
    // PKCS7_dataInit returns a chain of filter BIOs, so the whole chain has to go, not just its
    // head.
    if (ctx->dataBIO) BIO_free_all(ctx->dataBIO);
    PKCS7_free(ctx->p7);
    PKCS7_free(ctx->p7env);
    X509_free(ctx->cert);
    EVP_PKEY_free(ctx->privateKey);
    if (ctx->chain) sk_X509_pop_free(ctx->chain, X509_free);
    *ctx = tSMIMEContext();
}

// On success the caller owns the returned context. A null sender or passPhrase returns null with
// *error still 0, so the pointer, not the error code, tells whether there is a context.
tSMIMEContext* SMIMESetup(tSMIMELogProc logCallback, int16_t mode, const char* sender, const char* passPhrase,
                          bool checkValidity, int32_t* error) {
    int32_t dummy = 0;
    if (!error) error = &dummy;
    *error = 0;
    if (!sender || !passPhrase) return nullptr;
    if (logCallback) logCallback(5, "SMIMESetup: Find sender certificate for \"%s\"", sender);
    tSMIMEContext* ctx = new (std::nothrow) tSMIMEContext();
    if (!ctx) {
        *error = kSMIMEErrMemory;
        if (logCallback) logCallback(1, "SMIMESetup: Out of memory for data structure for \"%s\"", sender);
        return nullptr;
    }
    ctx->logCallback = logCallback;
    ctx->mode = mode;
    ctx->checkValidity = checkValidity;
    // Encryption alone needs no sender certificate, so the loading below is skipped for it.
    const bool signing = mode == kSMIMESign || mode == kSMIMESignEncrypt;
    const char* file;
    int line;
    // Old entries in OpenSSL's queue would otherwise be logged as the cause of a failure here.
    ERR_clear_error();
    if (signing) {
        if (!GetCfgCertificate(Exists, nullptr, sender)) {
            *error = kSMIMEErrNoCert;
            SLOG(ctx, 1, "SMIMESetup: Certificate not found for \"%s\"", sender);
        } else {
            // An empty pass phrase is handed on as null, meaning none was given.
            ctx->cert = LoadNamedCertificate(sender, passPhrase[0] ? passPhrase : nullptr, &ctx->privateKey, &ctx->chain);
            if (!ctx->cert) {
                unsigned long e = LastError(&file, &line);
                *error = kSMIMEErrLoadCert;
                SLOG(ctx, 1, "SMIMESetup: LoadCertAndPrivKey failed for \"%s\": %08lx, %s:%d", sender, e, file, line);
            } else if (!ctx->privateKey) {
                unsigned long e = LastError(&file, &line);
                *error = kSMIMEErrKey;
                SLOG(ctx, 1, "SMIMESetup: no private key for \"%s\": %08lx, %s:%d", sender, e, file, line);
            } else if (checkValidity && OutsideValidity(ctx->cert)) {
                *error = kSMIMEErrExpired;
                SLOG(ctx, 1, "SMIMESetup: certificate for \"%s\" is expired or not yet valid", sender);
            }
        }
    }
    // Not a real loop: the body runs at most once, and break is the common way out to the cleanup
    // below. It is skipped when loading the certificate has already set an error.
    while (*error == 0) {
        if (signing && X509_check_private_key(ctx->cert, ctx->privateKey) != 1) {
            unsigned long e = LastError(&file, &line);
            *error = kSMIMEErrKey;
            SLOG(ctx, 1, "SMIMESetup: X509_check_private_key failed for \"%s\": %08lx, %s:%d", sender, e, file, line);
            break;
        }
        ctx->p7 = PKCS7_new();
        if (!ctx->p7) {
            *error = kSMIMEErrMemory;
            SLOG(ctx, 1, "SMIMESetup: Out of memory for PKCS7_new() for \"%s\"", sender);
            break;
        }
        PKCS7* env = nullptr;
        if (mode == kSMIMESignEncrypt) {
            env = ctx->p7env = PKCS7_new();
            if (!env) {
                *error = kSMIMEErrMemory;
                SLOG(ctx, 1, "SMIMESetup: Out of memory for PKCS7_new() for \"%s\"", sender);
                break;
            }
        } else if (mode == kSMIMEEncrypt) {
            // For encryption alone p7 itself is the envelope; p7env stays null, and AddRecipient
            // relies on that to choose its target.
            env = ctx->p7;
        }
        // The type comes first because PKCS7_set_cipher works on an enveloped structure. The key
        // itself is not made until PKCS7_dataInit.
        if (env && (!PKCS7_set_type(env, NID_pkcs7_enveloped) || !PKCS7_set_cipher(env, gCipher->cipher()))) {
            unsigned long e = LastError(&file, &line);
            *error = kSMIMEErrCipher;
            SLOG(ctx, 1, "SMIMESetup: PKCS7_set_cipher failed for \"%s\": %08lx, %s:%d", sender, e, file, line);
            break;
        }
        // Encryption alone stops here with dataBIO still null, so that recipients can be added
        // before SMIMEAttachStream starts the envelope.
        if (!signing) break;
        if (!PKCS7_set_type(ctx->p7, NID_pkcs7_signed) || !PKCS7_content_new(ctx->p7, NID_pkcs7_data) ||
            !(ctx->signerInfo = PKCS7_add_signature(ctx->p7, ctx->cert, ctx->privateKey, gDigest->md()))) {
            unsigned long e = LastError(&file, &line);
            *error = kSMIMEErrSignature;
            SLOG(ctx, 1, "SMIMESetup: PKCS7_add_signature failed for \"%s\": %08lx, %s:%d", sender, e, file, line);
            break;
        }
        // The sender's certificate and its chain travel with the signature, so the receiver can
        // check it without looking them up. PKCS7_add_certificate takes its own reference, and the
        // context still frees its own.
        bool ok = PKCS7_add_certificate(ctx->p7, ctx->cert) == 1;
        for (int i = 0; ok && ctx->chain && i < sk_X509_num(ctx->chain); i++)
            ok = PKCS7_add_certificate(ctx->p7, sk_X509_value(ctx->chain, i)) == 1;
        if (!ok) {
            *error = kSMIMEErrMemory;
            SLOG(ctx, 1, "SMIMESetup: Out of memory for PKCS7_add_certificate() for \"%s\"", sender);
            break;
        }
        // PKCS #7 demands the content type among the signed attributes as soon as there are such
        // attributes, and the capabilities below are one.
        if (!PKCS7_add_signed_attribute(ctx->signerInfo, NID_pkcs9_contentType, V_ASN1_OBJECT,
                                        OBJ_nid2obj(NID_pkcs7_data))) {
            *error = kSMIMEErrMemory;
            SLOG(ctx, 1, "SMIMESetup: Out of memory for PKCS7_add_signed_attribute() for \"%s\"", sender);
            break;
        }
        // The capabilities name the configured cipher first, then the others we can read.
        STACK_OF(X509_ALGOR)* caps = sk_X509_ALGOR_new_null();
        if (!caps) {
            *error = kSMIMEErrMemory;
            SLOG(ctx, 1, "SMIMESetup: Out of memory for sk_X509_ALGOR_new_null() for \"%s\"", sender);
            break;
        }
        ok = PKCS7_simple_smimecap(caps, gCipher->nid, -1) == 1;
        // The test leaves out the cipher already listed first. With aes-128-cbc configured the
        // order is 128, 256, 192, then des-ede3-cbc.
        for (int nid : {NID_aes_256_cbc, NID_aes_192_cbc, NID_aes_128_cbc, NID_des_ede3_cbc})
            if (ok && nid != gCipher->nid) ok = PKCS7_simple_smimecap(caps, nid, -1) == 1;
        if (ok) ok = PKCS7_add_attrib_smimecap(ctx->signerInfo, caps) == 1;
        // The attribute holds an encoded copy of the list, so the list is freed on success as well
        // as on failure.
        sk_X509_ALGOR_pop_free(caps, X509_ALGOR_free);
        if (!ok) {
            *error = kSMIMEErrMemory;
            SLOG(ctx, 1, "SMIMESetup: Out of memory for the S/MIME capabilities for \"%s\"", sender);
            break;
        }
        // Must precede PKCS7_dataInit: for a detached signature the chain then just digests the
        // text instead of collecting it in the structure.
        PKCS7_ctrl(ctx->p7, PKCS7_OP_SET_DETACHED_SIGNATURE, 1, nullptr);
        ctx->dataBIO = PKCS7_dataInit(ctx->p7, nullptr);
        if (!ctx->dataBIO) {
            *error = kSMIMEErrMemory;
            SLOG(ctx, 1, "SMIMESetup: Out of memory for PKCS7_dataInit() for \"%s\"", sender);
        }
        break;
    }
    ERR_clear_error();
    // A failure at whatever step releases the partly built context, so the caller gets either a
    // complete one or null.
    if (*error) {
        FreeSMIMEContext(ctx);
        delete ctx;
        return nullptr;
    }
    return ctx;
}

int32_t AddRecipient(tSMIMEContext* ctx, const char* address) {
    if (!ctx || !address) return kSMIMEErrAddRecip;
    if (ctx->mode == kSMIMESign) return 0;  // signing alone has no envelope
    SLOG(ctx, 5, "Find certificate for \"%s\"", address);
    int32_t err = 0;
    X509* cert = nullptr;
    // With signing plus encryption dataBIO exists from the setup on, but it belongs to p7; p7env
    // stays open for recipients until DoSMIMEStuff starts it.
    PKCS7* env = ctx->p7env ? ctx->p7env : ctx->p7;
    // The order of the checks gives each cause its own code: no certificate configured, one that
    // does not load, one outside its dates.
    if (!GetCfgCertificate(Exists, nullptr, address)) {
        err = kSMIMEErrNoRecipCert;
    } else if (!(cert = LoadNamedCert(address))) {
        err = kSMIMEErrRecipCert;
    } else if (ctx->checkValidity && OutsideValidity(cert)) {
        err = kSMIMEErrRecipExpired;
    } else if (!env || (ctx->dataBIO && env == ctx->p7)) {
        // The envelope's key has already been made for the recipients known then.
        err = kSMIMEErrAddRecip;
        SLOG(ctx, 1, "S/MIME AddRecipient: the envelope is already being written");
    } else {
        PKCS7_RECIP_INFO* ri = PKCS7_RECIP_INFO_new();
        if (!ri) {
            err = kSMIMEErrAddRecip;
            SLOG(ctx, 1, "S/MIME AddRecipient: PKCS7_RECIP_INFO_new() failed");
        } else if (PKCS7_RECIP_INFO_set(ri, cert) != 1) {
            err = kSMIMEErrAddRecip;
            SLOG(ctx, 1, "S/MIME AddRecipient: PKCS7_RECIP_INFO_set() failed");
            // Until PKCS7_add_recipient_info succeeds the entry is ours to free; afterwards the
            // envelope owns it.
            PKCS7_RECIP_INFO_free(ri);
        } else if (PKCS7_add_recipient_info(env, ri) != 1) {
            err = kSMIMEErrAddRecip;
            SLOG(ctx, 1, "S/MIME AddRecipient: PKCS7_add_recipient_info() failed");
            SLOG(ctx, 1, "S/MIME AddRecipient: p7->type is %d, nid is %d", env->type ? 1 : 0,
                 env->type ? OBJ_obj2nid(env->type) : 0);
            PKCS7_RECIP_INFO_free(ri);
        } else {
            // SMIMEAttachStream and DoSMIMEStuff test this count before they start an envelope.
            ctx->recipients++;
        }
    }
    // The recipient entry holds its own reference to the certificate. X509_free accepts the null
    // left by a failed lookup.
    X509_free(cert);
    ERR_clear_error();
    if (err) {
        const char* why = err == kSMIMEErrRecipExpired ? "an expired or not yet valid certificate"
                          : err == kSMIMEErrRecipCert  ? "an invalid certificate"
                          : err == kSMIMEErrNoRecipCert ? "no certificate"
                                                        : "Unknown S/MIME error";
        SLOG(ctx, 2, "S/MIME AddRecipient: Internet address \"%s\" has %s; bouncing", address, why);
    }
    return err;
}

// When PKCS7_dataInit fails, the stream is still attached, with a null BIO, and the error is
// returned; DoSMIMEStuff then refuses to run because dataBIO is null.
int32_t SMIMEAttachStream(tSMIMEContext* ctx, CDBMCStm* stream) {
    if (!stream) return 0;
    if (!ctx || !ctx->p7) return kSMIMEErrMemory;
    int32_t st = 0;
    // Contexts that sign arrive with their chain ready. The envelope of encryption alone is
    // started here, when its recipients are complete.
    if (!ctx->dataBIO) {
        if (ctx->mode == kSMIMEEncrypt && ctx->recipients == 0) {
            // An envelope nobody can open is not written.
            SLOG(ctx, 1, "PKCS7_dataInit failed: no recipient has a usable certificate");
            return kSMIMEErrNoRecipCert;
        }
        ERR_clear_error();
        ctx->dataBIO = PKCS7_dataInit(ctx->p7, nullptr);
        if (!ctx->dataBIO) {
            const char* file;
            int line;
            unsigned long e = LastError(&file, &line);
            // An entry in the queue names a cause from OpenSSL; an empty queue is reported as lack
            // of memory.
            if (e) {
                st = kSMIMEErrCipher;
                SLOG(ctx, 1, "PKCS7_dataInit failed: %08lx, %s:%d", e, file, line);
            } else {
                st = kSMIMEErrMemory;
                SLOG(ctx, 1, "SMIMESetup: Out of memory for PKCS7_dataInit()");
            }
            ERR_clear_error();
        }
    }
    stream->AttachSMIME(ctx->p7, ctx->p7env, ctx->dataBIO);
    stream->SetFeedMode(CDBMCStm::kSendOnly);
    return st;
}

// Call it once, after the whole content has gone through the chain; a second call fails because
// dataBIO is then null. In outParts, 0x08 asks for the headers of a signature part and 0x10 for
// the base64 body.
int32_t DoSMIMEStuff(tSMIMEContext* ctx, CDBMCStm* stream, uint16_t outParts, const char* boundary) {
    if (!ctx || !stream || !ctx->p7 || !ctx->dataBIO) return kSMIMEErrFinish;
    const bool signing = ctx->mode != kSMIMEEncrypt;
    if (signing) PKCS7_ctrl(ctx->p7, PKCS7_OP_SET_DETACHED_SIGNATURE, 1, nullptr);
    (void)BIO_flush(ctx->dataBIO);
    ERR_clear_error();
    // The flush before this makes a cipher filter put out its last padded block. This call then
    // completes the structure: it signs the digest, or stores the encrypted content.
    int fin = PKCS7_dataFinal(ctx->p7, ctx->dataBIO);
    BIO_free_all(ctx->dataBIO);
    ctx->dataBIO = nullptr;
    // The chain has just been freed, so the stream has to drop its pointer before more is written
    // to it.
    stream->AttachSMIME(ctx->p7, ctx->p7env, nullptr);
    if (fin != 1) {
        const char* file;
        int line;
        unsigned long e = LastError(&file, &line);
        SLOG(ctx, 1, "DoSMIMEStuff: PKCS7_dataFinal failed: %08lx, %s:%d", e, file, line);
        ERR_clear_error();
        return kSMIMEErrFinish;
    }
    auto put = [&](const char* s) { return stream->WriteLine(s, strlen(s)); };
    if (ctx->mode == kSMIMESign && (outParts & 0x08)) {
        if (int32_t s = put("Content-Type: application/pkcs7-signature; name=\"smime.p7s\"")) return s;
        if (int32_t s = put("Content-Transfer-Encoding: base64")) return s;
        if (int32_t s = put("Content-Disposition: attachment; filename=\"smime.p7s\"")) return s;
        if (int32_t s = stream->WriteLine("", 0)) return s;
    }
    if (!(outParts & 0x10)) return 0;
    BIO* mem = BIO_new(BIO_s_mem());
    if (!mem) return 7000;
    int32_t st = 0;
    // Here p7 is the final result: a detached signature, or the envelope.
    if (ctx->mode != kSMIMESignEncrypt) {
        st = i2d_PKCS7_bio(mem, ctx->p7) == 1 ? WriteBase64(mem, stream) : kSMIMEErrFinish;
        BIO_free(mem);
        return st;
    }
    BIO* env = nullptr;
    // The body runs once; break leads to the shared release of both BIOs and the stream's copy.
    do {
        if (!ctx->p7env) {
            st = kSMIMEErrFinish;
            break;
        }
        if (ctx->recipients == 0) {
            SLOG(ctx, 1, "DoSMIMEStuff: no recipient has a usable certificate");
            st = kSMIMEErrNoRecipCert;
            break;
        }
        // Creates the content key and encrypts it for the recipients gathered so far. What is
        // written to env from here on is the plain text of the envelope.
        env = PKCS7_dataInit(ctx->p7env, nullptr);
        if (!env) {
            st = 7000;
            break;
        }
        // The signature waits in mem as DER until its own part is written below.
        if (i2d_PKCS7_bio(mem, ctx->p7) != 1) {
            st = kSMIMEErrFinish;
            break;
        }
        // These bytes must be the same ones that went through the digest, or the receiver's check
        // of the signature fails.
        const std::string& copy = stream->SMIMECopy();
        const char* b = boundary ? boundary : "";
        char line[1024];
        if (BIOPrintf(env, line, sizeof line, "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\";\r\n") ||
            BIOPrintf(env, line, sizeof line, " micalg=%s; boundary=\"%s\"\r\n", SMIMEMicAlg(), b) ||
            BIOPrintf(env, line, sizeof line, "\r\nThis is a cryptographically signed message in MIME format.\r\n") ||
            BIOPrintf(env, line, sizeof line, "\r\n--%s\r\n", b)) {
            st = kSMIMEErrFinish;
            break;
        }
        for (size_t off = 0; off < copy.size() && st == 0; off += 1024) {
            int n = int(copy.size() - off < 1024 ? copy.size() - off : 1024);
            if (BIO_write(env, copy.data() + off, n) != n) st = kSMIMEErrFinish;
        }
        if (st) break;
        // In MIME the line break before a boundary belongs to the boundary, so it does not count
        // as part of the signed text.
        if (BIOPrintf(env, line, sizeof line, "\r\n--%s\r\n", b) ||
            BIOPrintf(env, line, sizeof line, "Content-Type: application/pkcs7-signature; name=\"smime.p7s\"\r\n") ||
            BIOPrintf(env, line, sizeof line, "Content-Transfer-Encoding: base64\r\n") ||
            BIOPrintf(env, line, sizeof line, "Content-Disposition: attachment; filename=\"smime.p7s\"\r\n\r\n")) {
            st = kSMIMEErrFinish;
            break;
        }
        // The signature in lines of 64 base64 characters (48 bytes each); a short last piece
        // ends the loop.
        unsigned char raw[48];
        // 48 bytes become 64 characters, and EVP_EncodeBlock adds a zero byte. The line end
        // overwrites that zero, so 66 bytes are used.
        unsigned char enc[72];
        for (;;) {
            int n = BIO_read(mem, raw, sizeof raw);
            if (n <= 0) break;
            int m = EVP_EncodeBlock(enc, raw, n);
            enc[m] = '\r';
            enc[m + 1] = '\n';
            if (BIO_write(env, enc, m + 2) != m + 2) {
                st = kSMIMEErrFinish;
                break;
            }
            if (n < int(sizeof raw)) break;
        }
        if (st) break;
        if (BIOPrintf(env, line, sizeof line, "\r\n--%s--\r\n", b)) {
            st = kSMIMEErrFinish;
            break;
        }
        (void)BIO_flush(env);
        (void)BIO_reset(mem);
        // mem was emptied just before, so that the envelope's DER does not follow remains of the
        // signature.
        if (PKCS7_dataFinal(ctx->p7env, env) != 1) {
            st = kSMIMEErrFinish;
            break;
        }
        st = i2d_PKCS7_bio(mem, ctx->p7env) == 1 ? WriteBase64(mem, stream) : kSMIMEErrFinish;
    } while (false);
    if (env) BIO_free_all(env);
    BIO_free(mem);
    stream->ClearSMIMECopy();
    ERR_clear_error();
    return st;
}
