// S/MIME in incoming mail: multipart/signed verified against its detached signature, enveloped
// data decrypted, opaque signatures verified; every finding is an "X-MG-SMIME:" header line of
// the stored message and the message's icon tells the outcome.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "mime/content_headers.h"
#include "mime/immimein.h"
#include "mime/name_trans.h"
#include "mime/packed_parts.h"
#include "mime/partdispatch.h"
#include "mimein_log.h"
#include "tcpconn/ser_ssl.h"
#include "zp/zp_date.h"
#include "zp/zp_log.h"

namespace {

// A null on either side is no match, even against another null, so a part head that lacks a type
// or subtype is simply not a signature.
bool SMIMEIs(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

// The result is empty when nothing is written into the zeroed buffer. A size over 256 is cut to
// the buffer, so a caller can ask for less room but not for more.
std::string SMIMENormalizedFrom(CIMMIMEIn* d, size_t size) {
    char out[256] = {0};
    NormalizeAddress(d->MsgInfo.Sender.fullAddress, out, std::min<size_t>(size, sizeof out), nullptr, 0);
    return out;
}

// The base64 text of a signature part decoded (white space skipped; a broken text gives what
// could be read).
std::string SMIMEDecodeBase64(const std::string& text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (!isspace(uint8_t(c))) clean += c;
    // Four characters of base64 give three bytes, and the extra three leave room for a last
    // incomplete group: 8 characters reserve 8 / 4 * 3 + 3 = 9 bytes, of which at most 6 get used.
    // The resize at the end cuts the string to what was really written.
    std::string out(clean.size() / 4 * 3 + 3, '\0');
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    if (!ctx) return {};
    int n = 0, total = 0;
    EVP_DecodeInit(ctx);
    if (EVP_DecodeUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                         reinterpret_cast<const unsigned char*>(clean.data()), int(clean.size())) < 0) {
        EVP_ENCODE_CTX_free(ctx);
        return {};
    }
    total = n;
    // The final step writes behind the bytes the update has delivered, hence the offset. If it
    // fails it counts as zero bytes and the earlier ones are still returned.
    if (EVP_DecodeFinal(ctx, reinterpret_cast<unsigned char*>(&out[0]) + total, &n) < 0) n = 0;
    total += n;
    EVP_ENCODE_CTX_free(ctx);
    out.resize(size_t(total));
    return out;
}

// Returns null for empty or unparsable bytes. The BIO reads straight from der's memory without a
// copy, so der has to outlive it; the structure returned is independent of both, and the caller
// releases it with PKCS7_free.
PKCS7* SMIMEReadPKCS7(const std::string& der) {
    if (der.empty()) return nullptr;
    BIO* b = BIO_new_mem_buf(der.data(), int(der.size()));
    if (!b) return nullptr;
    PKCS7* p7 = d2i_PKCS7_bio(b, nullptr);
    BIO_free(b);
    return p7;
}

// Reads until BIO_read returns zero or less, so the end of the data and a read error look the same
// to the caller.
std::string SMIMEReadAll(BIO* b) {
    std::string s;
    char buf[4096];
    int n;
    while ((n = BIO_read(b, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
    return s;
}

// The stack still belongs to p7: callers must neither free it nor use it after PKCS7_free. Null
// means a type without certificates or a signature that brought none, so callers test for null as
// well as for a count of zero.
STACK_OF(X509)* SMIMESignedCerts(PKCS7* p7) {
    int nid = OBJ_obj2nid(p7->type);
    if (nid == NID_pkcs7_signed) return p7->d.sign ? p7->d.sign->cert : nullptr;
    if (nid == NID_pkcs7_signedAndEnveloped) return p7->d.signed_and_enveloped ? p7->d.signed_and_enveloped->cert : nullptr;
    return nullptr;
}

// A failure sticks: once the icon is kSMIMEIconFailed, a later warning can't soften it. Failures
// themselves are written to the icon directly, not through here.
void SMIMESetIcon(int16_t* icon, int16_t value) {
    if (*icon != kSMIMEIconFailed) *icon = value;
}

// What the caller does next: kMore waits for another piece, kTooLarge gives up the checking, and
// kEnded means der is complete and can be parsed.
enum class DERPiece { kMore, kTooLarge, kEnded };

// One piece of a PKCS#7 part's bytes into der (null data: the part has ended). A part over
// kMaxPKCS7Part is given up and its bytes freed.
DERPiece CollectDER(std::string& der, const void* data, uint64_t length) {
    if (!data) return DERPiece::kEnded;
    // A part of exactly kMaxPKCS7Part bytes is still accepted. After kTooLarge the string is
    // empty, so the caller must remember the outcome itself (both decoders set skip); otherwise
    // the next piece would start a new collection in the middle of the part.
    if (der.size() + length > kMaxPKCS7Part) {
        std::string().swap(der);
        return DERPiece::kTooLarge;
    }
    der.append(static_cast<const char*>(data), size_t(length));
    return DERPiece::kMore;
}

}  // namespace

void AddSMIMEResult(CIMMIMEIn* d, const char* text) {
    if (!d) return;
    char line[300];
    // The prefix takes 12 characters and the text is cut at 240, so a line has at most 252 and
    // fits the buffer. A longer text, such as a mismatch naming two long addresses, loses its end.
    snprintf(line, sizeof line, "X-MG-SMIME: %.240s", text ? text : "");
    MIMEInLog(d->logId, 2, "%s", LogEscapeText(line, 299).c_str());
    d->ProcessHeaderField(line);
    d->HeaderLine(line, strlen(line));
}

// Prefers the library's own wording. Without one the code is split by its bits: 0x21075075 gives
// L=33 (the top byte), F=117 (the middle twelve bits, 0x075) and R=117 (the low twelve).
std::string SMIMEFailureText(unsigned long code) {
    const char* reason = ERR_reason_error_string(code);
    char text[300];
    if (reason) {
        snprintf(text, sizeof text, "S/MIME message failed verification: %s", reason);
    } else {
        snprintf(text, sizeof text, "S/MIME message failed verification: L=%d, F=%d, R=%d", int(code >> 24),
                 int((code >> 12) & 0xFFF), int(code & 0xFFF));
    }
    return text;
}

// Zero stands for a time that is missing or can't be converted; the caller must test for it before
// comparing, or such a certificate would look long expired.
uint32_t CertTimeToSeconds(const ASN1_TIME* time) {
    struct tm tm {};
    // The null test has to come first, because ASN1_TIME_to_tm takes a null time to mean the
    // current time and would succeed.
    if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return 0;
    // The certificate's time is UTC; the result is local time like the program's clock.
    time_t t = timegm(&tm);
    struct tm local {};
    if (!localtime_r(&t, &local)) return 0;
    // struct tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1. On a
    // host five hours behind UTC, 00:30 on 1 January 2024 in the certificate has by now become
    // 19:30 on 31 December 2023.
    ZPDateTimeRec rec{int16_t(local.tm_year + 1900), int16_t(local.tm_mon + 1), int16_t(local.tm_mday),
                      int16_t(local.tm_hour),        int16_t(local.tm_min),     int16_t(local.tm_sec), 0};
    ZPSeconds s = 0;
    if (!ZPDateToSeconds(&rec, &s)) return 0;
    return uint32_t(s);
}

// Goes through the addresses of the certificates in stack order until one equals the sender's. For
// each address looked at, the dates of its certificate are reported first, so a certificate with
// two addresses can give two such lines. Nothing is returned: the findings go out as header lines,
// and a problem turns the icon to a warning, never to a failure.
void CheckSignerCertificates(CIMMIMEIn* d, STACK_OF(X509)* certs, bool caseSensitive, int16_t* icon) {
    const std::string from = SMIMENormalizedFrom(d, caseSensitive ? 255 : 256);
    const uint32_t now = uint32_t(ZPNow());
    bool seen = false, matched = false;
    std::string last;
    for (int i = 0; certs && i < sk_X509_num(certs) && !matched; i++) {
        X509* x = sk_X509_value(certs, i);
        // X509_get1_email builds a new list that the caller owns, so it is freed after each
        // certificate, also when a match ends the search. It is null when the certificate has no
        // address.
        STACK_OF(OPENSSL_STRING)* emails = X509_get1_email(x);
        for (int k = 0; emails && k < sk_OPENSSL_STRING_num(emails) && !matched; k++) {
            const char* address = sk_OPENSSL_STRING_value(emails, k);
            seen = true;
            // Keeps a copy, as the list is freed before the text is needed again. If nothing
            // matches, the report below names the address looked at last, not the first.
            last.assign(address, strnlen(address, 255));
            uint32_t notBefore = CertTimeToSeconds(X509_get0_notBefore(x));
            uint32_t notAfter = CertTimeToSeconds(X509_get0_notAfter(x));
            // The comparison with the clock works because ZPNow and both converted times are local
            // seconds. Zero is caught first, since an unreadable end date would otherwise be
            // reported as an expiry.
            if (!notBefore || !notAfter) {
                AddSMIMEResult(d, "Invalid not before/after time in certificate");
                SMIMESetIcon(icon, kSMIMEIconWarning);
            } else if (now < notBefore) {
                AddSMIMEResult(d, "The sender's certificate is not valid yet");
                SMIMESetIcon(icon, kSMIMEIconWarning);
            } else if (notAfter < now) {
                AddSMIMEResult(d, "The sender's certificate has expired");
                SMIMESetIcon(icon, kSMIMEIconWarning);
            } else {
                AddSMIMEResult(d, "The sender's certificate has not expired");
            }
            // Independent of the dates above: an expired certificate with the right address ends
            // the search as a match, and the message then carries both findings while its icon
            // stays at a warning.
            matched = caseSensitive ? last == from : strcasecmp(last.c_str(), from.c_str()) == 0;
        }
        X509_email_free(emails);
    }
    // The outcomes exclude one another: no address in any certificate, a match, or addresses of
    // which none matched. An absent stack ends up in the first.
    if (!seen) {
        AddSMIMEResult(d, "The sender's certificate has no email attribute");
        SMIMESetIcon(icon, kSMIMEIconWarning);
    } else if (matched) {
        AddSMIMEResult(d, "The From address matches the certificate address");
    } else {
        char text[512];
        snprintf(text, sizeof text, "The email address in the sender's certificate (%s) doesn't match the From address (%s)",
                 last.c_str(), from.c_str());
        AddSMIMEResult(d, text);
        SMIMESetIcon(icon, kSMIMEIconWarning);
    }
}

// Returns 1 when the first attempt succeeds, 2 when the signature holds only with the chain check
// left out, and 0 when it was not verified. Callers write the "verified" line for 1 alone, since
// the other outcomes are reported here. Null content means that the signed data is inside p7; a
// non-null out receives that data.
int VerifyPKCS7WithRetry(CIMMIMEIn* d, PKCS7* p7, STACK_OF(X509)* certs, const std::string* content, BIO* out,
                         int flags, tSMIMECaller caller, int16_t* icon) {
    X509_STORE* store = GetCAStore();
    if (!store) flags |= PKCS7_NOVERIFY;
    STACK_OF(X509)* loaded = nullptr;
    // Certificates are looked up under the sender's address only if neither the caller nor the
    // message supplies one. PKCS7_verify needs the signer's certificate to get at the public key.
    if (caller != tSMIMECaller::kPKCS7MIME && (!certs || sk_X509_num(certs) == 0) &&
        (!SMIMESignedCerts(p7) || sk_X509_num(SMIMESignedCerts(p7)) == 0)) {
        loaded = LoadNamedCerts(SMIMENormalizedFrom(d, 256).c_str(), nullptr);
        if (!loaded) {
            // Nothing to check the signature with: not verified, which is a warning, not a pass.
            AddSMIMEResult(d, "S/MIME message not verified: no certificate for the signer");
            SMIMESetIcon(icon, kSMIMEIconWarning);
            return 0;
        }
        // From here certs may point to the looked-up stack. The separate variable loaded records
        // that this function owns it and has to free it at the end.
        certs = loaded;
    }
    // One complete run that leaves nothing behind from the run before. The error queue is emptied
    // so that the error read afterwards belongs to this run, the input BIO is made anew because
    // verifying reads it to its end, and out is reset so that the content can't appear in it
    // twice.
    auto attempt = [&](int f) {
        ERR_clear_error();
        BIO* in = content ? BIO_new_mem_buf(content->data(), int(content->size())) : nullptr;
        if (content && !in) return false;
        if (out) (void)BIO_reset(out);
        bool ok = PKCS7_verify(p7, certs, store, in, out, f) == 1;
        BIO_free(in);
        return ok;
    };
    int ok = attempt(flags) ? 1 : 0;
    if (!ok) {
        // Takes the oldest error in the queue, the one closest to the cause, as later entries tend
        // to be added by the outer calls.
        unsigned long err = ERR_peek_error();
        // A second run makes sense only if the certificate chain was the obstacle and was really
        // being checked. With changed content, for example, the digest doesn't match, leaving the
        // chain out would not help, and the message fails at once.
        if (ERR_GET_REASON(err) != PKCS7_R_CERTIFICATE_VERIFY_ERROR || (flags & PKCS7_NOVERIFY)) {
            AddSMIMEResult(d, SMIMEFailureText(err).c_str());
            *icon = kSMIMEIconFailed;
        } else if (attempt(flags | PKCS7_NOVERIFY)) {
            // Two tells the caller that the content is intact and may be shown, though its
            // signer's certificate leads to no trusted root. The icon becomes a warning.
            ok = 2;
            AddSMIMEResult(d, "S/MIME message verified with untrusted certificate");
            SMIMESetIcon(icon, kSMIMEIconWarning);
        } else {
            AddSMIMEResult(d, SMIMEFailureText(ERR_peek_error()).c_str());
            *icon = kSMIMEIconFailed;
        }
    }
    // The OpenSSL error queue belongs to the thread, so entries left here could be taken for
    // errors of a later, unrelated call such as one on a TLS connection.
    ERR_clear_error();
    if (loaded) sk_X509_pop_free(loaded, X509_free);
    return ok;
}

// ---- the MIME entity inside ----

bool DecodeSMIMEEntity(CMIMEPartDecoder* owner, const std::string& text) {
    CIMMIMEIn* d = owner ? owner->decoder : nullptr;
    if (!d) return false;
    tContentHeaders h;
    if (d->charsetState == 2) h.defaultCharset = int16_t(d->targetCP);
    CMIMEPartDecoder* part = nullptr;
    CMIMEXferDecoder* xfer = nullptr;
    bool inHeader = true, anyHeader = false, ok = true;
    size_t at = 0;
    std::string line;
    while (at < text.size()) {
        size_t e = text.find_first_of("\r\n", at);
        size_t stop = e == std::string::npos ? text.size() : e;
        line.assign(text, at, stop - at);
        at = stop;
        // CR LF, a lone CR and a lone LF each end one line. In "a", CR, LF, "b" the first line
        // ends at 1 and the next starts at 3; with LF alone it would start at 2.
        if (at < text.size()) at += (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ? 2 : 1;
        if (inHeader) {
            if (line.empty()) {
                // Empty lines before the first header line are passed over; otherwise they would
                // end a head that has not begun.
                if (!anyHeader) continue;
                (void)h.AddHeaderLine(nullptr);
                // Both objects belong to this function from here on and are deleted at its end.
                // The selection needs the finished head, so it has to wait for the empty line.
                SelectPartDecoder(d, &h, &part, &xfer);
                if (!part || !xfer) {
                    AddSMIMEResult(d, "Out of memory decrypting S/MIME message");
                    d->SetIconID(kSMIMEIconWarning);
                    ok = false;
                    break;
                }
                inHeader = false;
                continue;
            }
            anyHeader = true;
            if (h.AddHeaderLine(line.c_str()) != 0) break;
            continue;
        }
        (void)xfer->PutLine(line.c_str());
    }
    if (xfer) {
        (void)xfer->PutLine(nullptr);
        // The transfer decoder goes first because it passes its output to the part decoder; the
        // null line before this has told it that the text is over.
        delete xfer;
    }
    delete part;
    return ok;
}

// ---- CMPDMultipartSigned ----

CMPDMultipartSigned::CMPDMultipartSigned(uint64_t id) : CMPDMultipart(id) {
    tag = "signed";
    name = "CMPDMultipartSigned";
    Log(5, "CMPDMultipartSigned");
}

CMPDMultipartSigned::~CMPDMultipartSigned() { Log(5, "~CMPDMultipartSigned"); }

// Takes the multipart line by line. containerState is 0 before the first boundary, 1 in a part's
// head, 2 in its body and 3 after the end boundary, where further lines are ignored. Along the way
// the first part is rebuilt as the signed content and the signature part as base64 text, while the
// lines also go to the parts' own decoders.
int32_t CMPDMultipartSigned::Decoder(const void* data, uint64_t length) {
    const char* line = static_cast<const char*>(data);
    if (!line || wholeAttachment) return CMPDMultipart::Decoder(data, length);
    // The line end a CR LF transfer decoder adds is not a line of the content.
    const bool lineEndOnly = length == 2 && line[0] == '\r' && line[1] == '\n';
    switch (containerState) {
        case 0: {
            tHeadStep step = ReadPartHead(line, length, "CMPDMultipartSigned");
            if (step == kHeadFirstBoundary) {
                Log(2, "CMPDMultipartSigned: found initial start boundary");
                collecting = 1;
            }
            return 0;
        }
        case 1: {
            if (collecting && !fallBack && !lineEndOnly) {
                // The signature covers the part's head as well, so its lines are collected before
                // ReadPartHead sees them. The line end is put before each line except the first:
                // "A", an empty line and "x" give A CR LF CR LF x, with nothing after the x.
                if (contentLines++) content += "\r\n";
                content.append(line, size_t(length));
                if (content.size() > kMaxContent) {
                    Log(0, "CMPDMultipartSigned: signed content too large, not checked");
                    // Setting fallBack stops the collecting and also prevents the check at the end
                    // boundary, because a signature can't be compared with half the content. The
                    // parts themselves are still decoded.
                    fallBack = 1;
                    std::string().swap(content);
                }
            }
            if (ReadPartHead(line, length, "CMPDMultipartSigned") != kHeadComplete) return 0;
            containerState = 2;
            heldLine = 0;
            const char* type = partHeaders->Type();
            const char* subtype = partHeaders->GetSubtype();
            inSignature = SMIMEIs(type, "application") && (SMIMEIs(subtype, "pkcs7-signature") || SMIMEIs(subtype, "x-pkcs7-signature"));
            if (inSignature) {
                signatureSeen = 1;
                // If there are several signature parts, the last one is the one that gets checked.
                signatureText.clear();
                if (!partHeaders->GetFileName() || !*partHeaders->GetFileName())
                    snprintf(partHeaders->fileName, sizeof partHeaders->fileName, "%s", "smime.p7s");
                // This container checks the signature; the part itself is only kept.
                if (decoder) decoder->NoDecodeAttach = 1;
            } else {
                SetPartCharset();
            }
            SelectChild();
            return 0;
        }
        case 2: {
            bool end = IsEndBoundaryLine(line, length);
            // Boundaries are looked for before anything is collected, so the boundary line enters
            // neither the signed content nor the signature text.
            if (end || IsBoundaryLine(line, length)) {
                LogLine(line, length);
                Log(2, end ? "CMPDMultipartSigned: found end boundary" : "CMPDMultipartSigned: found start boundary");
                EndChild(true);
                collecting = 0;  // only the first part is signed content
                if (end) {
                    containerState = 3;
                    if (signatureSeen && !fallBack) VerifyDetachedSignature();
                } else {
                    NewPartHeaders();
                    containerState = 1;
                    inSignature = 0;
                }
                heldLine = 0;
                return 0;
            }
            if (inSignature) {
                // The LF added here does no harm, since the base64 decoding skips white space. The
                // limit is tested before the line is added, so the text can pass it by one line.
                if (!lineEndOnly && signatureText.size() < kMaxPKCS7Part) signatureText.append(line, size_t(length)) += '\n';
            } else if (collecting && !fallBack && !lineEndOnly) {
                // The line end in front belongs to the line before. That way the one just before
                // the boundary is left out, as multipart/signed requires: it counts as part of the
                // boundary, and with it the digest would not match.
                content += "\r\n";
                content.append(line, size_t(length));
                if (content.size() > kMaxContent) {
                    Log(0, "CMPDMultipartSigned: signed content too large, not checked");
                    fallBack = 1;
                    std::string().swap(content);
                }
            }
            // Collecting doesn't use the line up: the part's own decoder gets it too, so the text
            // is shown and the signature kept whatever the check finds.
            PassBodyLine(line, length);
            return 0;
        }
        default: return 0;
    }
}

// Runs at the end boundary, when content and signatureText are complete. The icon starts as OK and
// can only get worse on the way, and it is set on the message once for each path.
void CMPDMultipartSigned::VerifyDetachedSignature() {
    CIMMIMEIn* d = decoder;
    if (!d) return;
    int16_t icon = kSMIMEIconOK;
    ERR_clear_error();
    PKCS7* p7 = SMIMEReadPKCS7(SMIMEDecodeBase64(signatureText));
    if (!p7) {
        AddSMIMEResult(d, "Not a valid S/MIME signature");
        d->SetIconID(kSMIMEIconFailed);
        return;
    }
    int nid = OBJ_obj2nid(p7->type);
    // A signature that carries its own content is turned down here, because the content to be
    // checked must be the part collected from this message.
    if ((nid != NID_pkcs7_signed && nid != NID_pkcs7_signedAndEnveloped) || !PKCS7_get_detached(p7)) {
        AddSMIMEResult(d, "Unknown S/MIME signature type");
        d->SetIconID(kSMIMEIconFailed);
        PKCS7_free(p7);
        return;
    }
    STACK_OF(X509)* certs = SMIMESignedCerts(p7);
    // The address is compared without regard to case here, unlike in the two decoders below. A
    // signature without certificates skips this step, and the verification then looks for one
    // under the sender's address.
    if (certs && sk_X509_num(certs) > 0) CheckSignerCertificates(d, certs, false, &icon);
    if (VerifyPKCS7WithRetry(d, p7, nullptr, &content, nullptr, 0, tSMIMECaller::kMultipartSigned, &icon) == 1)
        AddSMIMEResult(d, "Signed S/MIME message verified");
    d->SetIconID(icon);
    PKCS7_free(p7);
}

// ---- CMPDPKCS7_MIME ----

CMPDPKCS7_MIME::CMPDPKCS7_MIME(uint64_t id) : CMIMEPartDecoder(id) { Log(5, "CMPDPKCS7_MIME"); }

// The attachment decoder was created by this object and is owned by it. It may be null if the
// setup failed, which delete accepts.
CMPDPKCS7_MIME::~CMPDPKCS7_MIME() {
    delete inner;
    Log(5, "~CMPDPKCS7_MIME");
}

void CMPDPKCS7_MIME::SetAcceptableHTMLErrors(uint32_t mask) {
    // Remembered as well as passed on, because the mask can arrive before the setup has created
    // inner, which then receives it there.
    htmlErrorMask = mask;
    if (inner) inner->SetAcceptableHTMLErrors(mask);
}

int32_t CMPDPKCS7_MIME::IMIMEPartDecoder(CIMMIMEIn* d, tContentHeaders* h) {
    CMIMEPartDecoder::IMIMEPartDecoder(d, h);
    // The attachment decoder keeps the part in its raw form, so the recipient still has it when
    // decrypting or verifying fails.
    inner = new (std::nothrow) CMPDAttachment(logId);
    if (!inner) return kPartDecoderSetupFailed;
    inner->SetAcceptableHTMLErrors(htmlErrorMask);
    int32_t r = inner->IMIMEPartDecoder(d, h);
    if (r) skip = 1;
    Log(5, "CMPDPKCS7_MIME::IMIMEPartDecoder=%d", int(r));
    return r;
}

int32_t CMPDPKCS7_MIME::Decoder(const void* data, uint64_t length) {
    // Comes before the skip test on purpose: even a part too large to be checked, or one whose
    // checking was given up, is stored completely as an attachment.
    if (inner) (void)inner->Decoder(data, length);
    if (skip) return 0;
    switch (CollectDER(der, data, length)) {
        case DERPiece::kMore: return 0;
        case DERPiece::kTooLarge:
            Log(0, "CMPDPKCS7_MIME: part too large, kept as an attachment only");
            skip = 1;
            return 0;
        case DERPiece::kEnded: break;
    }
    DecodePKCS7Message();
    std::string().swap(der);
    // Marks the part as dealt with, so another call with null data can't decode it again from the
    // freed bytes.
    skip = 1;
    return 0;
}

// Handles three kinds of PKCS#7 data: signed data is verified, enveloped data is decrypted, and
// signed-and-enveloped data is decrypted without checking its signature. Each way leaves the inner
// text in entity, and decode tells whether there is something to show.
void CMPDPKCS7_MIME::DecodePKCS7Message() {
    CIMMIMEIn* d = decoder;
    if (!d) return;
    int16_t icon = kSMIMEIconOK;
    auto setIcon = [&]() {
        // Several S/MIME parts can share one message, so an outcome may only worsen the icon: OK
        // replaces no icon or OK, a warning replaces all but a failure, and a failure replaces
        // everything. After a warning from an earlier part, an OK here leaves the warning in
        // place.
        if (d->MsgInfo.IconID == 0 || d->MsgInfo.IconID == kSMIMEIconOK || icon == kSMIMEIconFailed ||
            (icon == kSMIMEIconWarning && d->MsgInfo.IconID != kSMIMEIconFailed))
            d->SetIconID(icon);
    };
    ERR_clear_error();
    PKCS7* p7 = SMIMEReadPKCS7(der);
    if (!p7) {
        AddSMIMEResult(d, "Not a valid S/MIME message");
        d->SetIconID(kSMIMEIconFailed);
        return;
    }
    const int nid = OBJ_obj2nid(p7->type);
    if (nid != NID_pkcs7_signed && nid != NID_pkcs7_enveloped && nid != NID_pkcs7_signedAndEnveloped) {
        AddSMIMEResult(d, "Unknown/incorrect S/MIME message type");
        d->SetIconID(kSMIMEIconFailed);
        PKCS7_free(p7);
        return;
    }
    std::string entity;
    bool decode = false;
    if (nid == NID_pkcs7_signed) {
        // Signed data needs no key: it is verified with its own certificates.
        BIO* out = BIO_new(BIO_s_mem());
        if (!out) {
            AddSMIMEResult(d, "Out of memory decoding S/MIME message");
            icon = kSMIMEIconWarning;
        } else {
            STACK_OF(X509)* certs = SMIMESignedCerts(p7);
            if (certs && sk_X509_num(certs) > 0) CheckSignerCertificates(d, certs, true, &icon);
            // Both 1 and 2 let the content through, so a message whose certificate is not trusted
            // is still shown, with its warning.
            if (int v = VerifyPKCS7WithRetry(d, p7, nullptr, nullptr, out, 0, tSMIMECaller::kOpaque, &icon)) {
                if (v == 1) AddSMIMEResult(d, "Signed S/MIME message verified");
                entity = SMIMEReadAll(out);
                decode = true;
            }
            BIO_free(out);
        }
    } else {
        // The recipient's own certificate item, or the gateway's for a message to several.
        char name[256] = {0};
        if (d->RecipientCount() == 1) {
            NormalizeAddress(d->Recipients[0].name.fullAddress, name, sizeof name, nullptr, 0);
        } else {
            // With several recipients no single certificate is the obvious one, and with none
            // there is no name to take, so the gateway's name is used in both cases. An empty name
            // skips the lookup.
            snprintf(name, sizeof name, "%s", d->GatewayName);
        }
        EVP_PKEY* key = nullptr;
        STACK_OF(X509)* chain = nullptr;
        X509* cert = name[0] ? LoadNamedCertificate(name, "", &key, &chain) : nullptr;
        // Both are needed: the certificate finds the entry in the message that was encrypted for
        // this recipient, and the private key opens it. Without them the message stays as the
        // attachment only, with a warning.
        if (!cert || !key) {
            AddSMIMEResult(d, "S/MIME message not decrypted: no certificate or key for the recipient");
            icon = kSMIMEIconWarning;
        } else if (nid == NID_pkcs7_enveloped) {
            BIO* out = BIO_new(BIO_s_mem());
            ERR_clear_error();
            if (!out) {
                AddSMIMEResult(d, "Out of memory decoding S/MIME message");
                icon = kSMIMEIconWarning;
            } else if (PKCS7_decrypt(p7, key, cert, out, 0) != 1) {
                AddSMIMEResult(d, "Error decrypting S/MIME message");
                icon = kSMIMEIconFailed;
            } else {
                entity = SMIMEReadAll(out);
                decode = true;
            }
            BIO_free(out);
        } else {
            ERR_clear_error();
            // PKCS7_decrypt accepts plain enveloped data only, so this type needs the lower-level
            // call. It returns a chain of BIOs that decrypts while it is being read, from data
            // held in p7; p7 must therefore live until the reading is done, and the whole chain is
            // freed with BIO_free_all.
            BIO* chainBio = PKCS7_dataDecode(p7, key, nullptr, cert);
            if (!chainBio) {
                AddSMIMEResult(d, "Error decrypting S/MIME message");
                icon = kSMIMEIconFailed;
            } else {
                entity = SMIMEReadAll(chainBio);
                BIO_free_all(chainBio);
                // The signature inside a signed-and-enveloped structure is not checked.
                AddSMIMEResult(d, "S/MIME message decrypted; its signature was not checked");
                icon = kSMIMEIconWarning;
                decode = true;
            }
        }
        // X509_free and EVP_PKEY_free accept null, so this also cleans up after a lookup that
        // found only one of the two.
        X509_free(cert);
        EVP_PKEY_free(key);
        if (chain) sk_X509_pop_free(chain, X509_free);
    }
    ERR_clear_error();
    PKCS7_free(p7);
    // The icon is set before the inner entity is decoded, so parts inside it find this outcome
    // already in place.
    setIcon();
    if (decode && icon != kSMIMEIconFailed) (void)DecodeSMIMEEntity(this, entity);
}

// ---- CMPDPKCS7_Signature ----

CMPDPKCS7_Signature::CMPDPKCS7_Signature(uint64_t id) : CMIMEPartDecoder(id) { Log(5, "CMPDPKCS7_Signature"); }

CMPDPKCS7_Signature::~CMPDPKCS7_Signature() {
    delete inner;
    Log(5, "~CMPDPKCS7_Signature");
}

void CMPDPKCS7_Signature::SetAcceptableHTMLErrors(uint32_t mask) {
    htmlErrorMask = mask;
    if (inner) inner->SetAcceptableHTMLErrors(mask);
}

int32_t CMPDPKCS7_Signature::IMIMEPartDecoder(CIMMIMEIn* d, tContentHeaders* h) {
    CMIMEPartDecoder::IMIMEPartDecoder(d, h);
    inner = new (std::nothrow) CMPDAttachment(logId);
    if (!inner) return kPartDecoderSetupFailed;
    inner->SetAcceptableHTMLErrors(htmlErrorMask);
    int32_t r = inner->IMIMEPartDecoder(d, h);
    if (r) skip = 1;
    return r;
}

int32_t CMPDPKCS7_Signature::Decoder(const void* data, uint64_t length) {
    if (skip) return 0;
    if (inner) (void)inner->Decoder(data, length);
    switch (CollectDER(der, data, length)) {
        case DERPiece::kMore: return 0;
        case DERPiece::kTooLarge:
            Log(0, "CMPDPKCS7_Signature: part too large, kept as an attachment only");
            skip = 1;
            return 0;
        case DERPiece::kEnded: break;
    }
    DecodeOpaqueSignature();
    std::string().swap(der);
    // The bytes are gone by now, and the flag keeps a repeated end of data from being taken for an
    // invalid signature.
    skip = 1;
    return 0;
}

// For a signature part that contains what it signs: the content is verified with the certificates
// inside and then decoded as a MIME entity. A part that fails leaves no text from here, only its
// header lines and icon.
void CMPDPKCS7_Signature::DecodeOpaqueSignature() {
    CIMMIMEIn* d = decoder;
    if (!d) return;
    int16_t icon = kSMIMEIconOK;
    ERR_clear_error();
    PKCS7* p7 = SMIMEReadPKCS7(der);
    if (!p7) {
        AddSMIMEResult(d, "Invalid S/MIME opaque signature");
        d->SetIconID(kSMIMEIconFailed);
        return;
    }
    if (OBJ_obj2nid(p7->type) != NID_pkcs7_signed) {
        AddSMIMEResult(d, "Unknown/incorrect S/MIME signature type");
        d->SetIconID(kSMIMEIconFailed);
        PKCS7_free(p7);
        return;
    }
    STACK_OF(X509)* certs = SMIMESignedCerts(p7);
    if (certs && sk_X509_num(certs) > 0) CheckSignerCertificates(d, certs, true, &icon);
    BIO* out = BIO_new(BIO_s_mem());
    if (!out) {
        AddSMIMEResult(d, "Out of memory decoding S/MIME message");
        icon = kSMIMEIconWarning;
    }
    // A detached signature here has no content to check against.
    const bool detached = PKCS7_get_detached(p7) != 0;
    std::string entity;
    bool ok = false;
    if (detached) {
        AddSMIMEResult(d, "S/MIME message not verified: the signed content is not in this part");
        if (icon != kSMIMEIconFailed) icon = kSMIMEIconWarning;
    } else {
        int v = VerifyPKCS7WithRetry(d, p7, nullptr, nullptr, out, 0, tSMIMECaller::kOpaque, &icon);
        ok = v != 0;
        if (v == 1) AddSMIMEResult(d, "Signed S/MIME message verified");
        if (ok && out) entity = SMIMEReadAll(out);
    }
    d->SetIconID(icon);
    BIO_free(out);
    PKCS7_free(p7);
    // entity is a copy, so the structure and the BIO can be freed before it is decoded. Only
    // verified content gets here, with a trusted certificate or without.
    if (ok && icon != kSMIMEIconFailed && !DecodeSMIMEEntity(this, entity)) skip = 1;
}
