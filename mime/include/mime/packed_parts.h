// The part decoders of parts that pack other content: TNEF containers (winmail.dat), Macintosh
// files in AppleSingle and AppleDouble form, and S/MIME (multipart/signed, enveloped and opaque
// signed PKCS#7). Each gives the message the attachments or the MIME entity it unpacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "mime/partdecoder.h"
#include "mime/partdecoders.h"

// ---- TNEF ----

// application/ms-tnef: every attachment in the container becomes an attachment of the message,
// a compressed RTF body becomes "message.rtf", and the container itself is kept whole. The part
// is gathered and unpacked at its end; every length read from the stream is held to the bytes
// that are left.
class CMPDMsTNEF : public CMIMEPartDecoder {
  public:
    explicit CMPDMsTNEF(uint64_t logId);
    ~CMPDMsTNEF() override;
    int32_t Decoder(const void* data, uint64_t length) override;

    // Parses one MAPI property stream (the current attachment's name, MIME tag, the RTF body).
    void ParseMAPIProps(const uint8_t* block, uint64_t length);
    // Stores bytes as a whole attachment.
    void MakeAttachmentFromData(const char* name, const void* data, uint64_t length);

    uint32_t failed = 0;
    uint32_t titleSet = 0;
    char title[256] = {0};
    char mimeTag[128] = {0};
    tAttachFileInfo fileInfo{};
    std::string raw;       // every byte of the part
    uint32_t rawLost = 0;  // memory ran out: the raw copy was dropped
    uint64_t deferredOffset = 0, deferredLength = 0;
    uint32_t attachmentOpen = 0;

  private:
    void Unpack();
    void CreateCurrentAttachment();
};

// Decompresses a compressed RTF value (16-byte header, then the data): "LZFu" compressed or
// "MELA" stored. The text up to its first NUL; false when the value is not compressed RTF.
// maxRaw bounds the raw size the header may claim.
bool DecompressRTF(const uint8_t* value, uint64_t length, uint64_t maxRaw, std::string* text);

// ---- AppleSingle and AppleDouble ----

// application/applefile: an AppleSingle stream, or the header part of an AppleDouble pair
// (SetAppleDoubleHeader): one attachment with the file information, the resource fork and (for
// AppleSingle) the data fork. A part that is not AppleSingle or AppleDouble continues as an
// ordinary attachment.
class CMPDAppAppleFile : public CMIMEPartDecoder {
  public:
    explicit CMPDAppAppleFile(uint64_t logId);
    ~CMPDAppAppleFile() override;
    int32_t Decoder(const void* data, uint64_t length) override;
    void SetAcceptableHTMLErrors(uint32_t mask) override;
    const tAttachFileInfo& GetFileInfo() const { return fileInfo; }
    void SetFileInfo(const tAttachFileInfo& info) { fileInfo = info; }

    struct Entry {
        uint32_t id, offset, length;
    };
    tAttachFileInfo fileInfo{};
    uint64_t streamPos = 0;
    uint64_t needed = 26;
    std::string hold;  // received bytes not yet consumed
    std::vector<Entry> entries;
    uint32_t magic = 0, version = 0;
    uint16_t entryCount = 0;
    uint32_t failed = 0, resourceOpen = 0, dataOpen = 0, created = 0, resourceEnded = 0, dataEnded = 0;
    uint32_t ignoreRest = 0;
    uint32_t htmlErrorMask = 0x20000;
    CMPDAttachment* fallback = nullptr;
    std::string storedName;
    uint32_t attachmentMade = 0;  // stays set once the attachment was created
    uint32_t closed = 0;

  private:
    // Creates the attachment once; false when it could not be (the rest is then ignored).
    bool EnsureAttachment();
    void Closing(bool withData, const void* data, uint64_t length);
    const char* WarningName() const;
    int32_t ParseEntries(bool atEnd);
    bool headerRead = false, descriptorsRead = false;
};

// multipart/appledouble: the header part and the data part fill one attachment together.
class CMPDMultipartApplDbl : public CMPDMultipart {
  public:
    explicit CMPDMultipartApplDbl(uint64_t logId);
    ~CMPDMultipartApplDbl() override;
    int32_t IMIMEPartDecoder(CIMMIMEIn* decoder, tContentHeaders* headers) override;
    int32_t Decoder(const void* data, uint64_t length) override;

    uint32_t pairType = 0, pairCreator = 0;
    uint32_t firstSeen = 0, secondSeen = 0;

  private:
    // The end of the current part: the pair's attachment stays open after the header part and is
    // closed after the data part.
    void EndPart();
    bool depthRaised = false;
    CMPDAppAppleFile* headerPart = nullptr;
    bool dataPart = false;
    uint32_t pairOpen = 0;
};

// ---- S/MIME ----

// The S/MIME icons of a message.
enum : int16_t { kSMIMEIconFailed = 2031, kSMIMEIconOK = 2032, kSMIMEIconWarning = 2033 };

// Writes one "X-MG-SMIME: " result line into the message's header.
void AddSMIMEResult(CIMMIMEIn* decoder, const char* text);
// "S/MIME message failed verification: %s" with OpenSSL's reason for code.
std::string SMIMEFailureText(unsigned long code);
// An ASN.1 certificate time as seconds since 1904 in local time; 0 when unreadable.
uint32_t CertTimeToSeconds(const ASN1_TIME* time);
// The signer-certificate check: validity and the From address against each address of each
// certificate; writes its results and sets *icon to the warning where one applies.
void CheckSignerCertificates(CIMMIMEIn* decoder, STACK_OF(X509)* certs, bool caseSensitive, int16_t* icon);
// Who calls the verification: the rules for errors and certificates differ a little.
enum class tSMIMECaller { kMultipartSigned, kOpaque, kPKCS7MIME };
// PKCS7_verify with the trusted store (none: no chain check), retried without the chain check when
// the chain was the only fault. content: the detached content, or null. 1 verified, 2 verified
// with an untrusted certificate, 0 not verified; the results of the retry and of failures are
// written.
int VerifyPKCS7WithRetry(CIMMIMEIn* decoder, PKCS7* p7, STACK_OF(X509)* certs, const std::string* content, BIO* out,
                         int flags, tSMIMECaller caller, int16_t* icon);

// multipart/signed with a PKCS#7 signature: the first part decoded and collected in canonical
// form (its lines joined by CR LF; the line end before the boundary is the boundary's), the
// signature collected and checked at the closing boundary.
class CMPDMultipartSigned : public CMPDMultipart {
  public:
    explicit CMPDMultipartSigned(uint64_t logId);
    ~CMPDMultipartSigned() override;
    int32_t Decoder(const void* data, uint64_t length) override;
    void VerifyDetachedSignature();

    std::string content;        // the signed content in canonical form
    std::string signatureText;  // the signature part's lines (base64)
    uint32_t collecting = 0;
    uint32_t contentLines = 0;
    uint32_t inSignature = 0;   // the current part is the signature
    uint32_t signatureSeen = 0;
    uint32_t fallBack = 0;
    // Bound of what is collected (a larger signed part is decoded without the check).
    static constexpr size_t kMaxContent = 64u << 20;
};

// application/pkcs7-mime (not signed-data): enveloped data decrypted with the recipient's
// certificate item (the gateway's own for a message with several recipients), signed data
// verified; the entity inside decoded as part of the message.
class CMPDPKCS7_MIME : public CMIMEPartDecoder {
  public:
    explicit CMPDPKCS7_MIME(uint64_t logId);
    ~CMPDPKCS7_MIME() override;
    int32_t IMIMEPartDecoder(CIMMIMEIn* decoder, tContentHeaders* headers) override;
    int32_t Decoder(const void* data, uint64_t length) override;
    void SetAcceptableHTMLErrors(uint32_t mask) override;
    void DecodePKCS7Message();

    CMPDAttachment* inner = nullptr;
    uint32_t htmlErrorMask = 0x20000;
    std::string der;  // the part's decoded bytes
    uint32_t skip = 0;
};

// Opaque signed data (application/pkcs7-mime; smime-type=signed-data) and signatures that are
// not the message's own multipart/signed signature: verified, the entity inside decoded.
class CMPDPKCS7_Signature : public CMIMEPartDecoder {
  public:
    explicit CMPDPKCS7_Signature(uint64_t logId);
    ~CMPDPKCS7_Signature() override;
    int32_t IMIMEPartDecoder(CIMMIMEIn* decoder, tContentHeaders* headers) override;
    int32_t Decoder(const void* data, uint64_t length) override;
    void SetAcceptableHTMLErrors(uint32_t mask) override;
    void DecodeOpaqueSignature();

    CMPDAttachment* inner = nullptr;
    uint32_t htmlErrorMask = 0x20000;
    std::string der;
    uint32_t skip = 0;
};

// Decodes the MIME entity in text as a part of the message (both PKCS#7 decoders); false when its
// decoders could not be made.
bool DecodeSMIMEEntity(CMIMEPartDecoder* owner, const std::string& text);

// The most a PKCS#7 part may hold for its check (a larger one is kept as an attachment only).
constexpr size_t kMaxPKCS7Part = 64u << 20;
