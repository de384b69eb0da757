// The RFC 822 header encoder: turns the events of one core-server message into RFC 822 text on
// an output stream — header lines in a fixed order (with the "X-MG-" headers), address lines,
// references, an optional DKIM signature (RFC 6376, rsa-sha256, relaxed/relaxed), the blank line,
// the body lines dot-stuffed for SMTP, and the final "." line. The MIME encoder derives from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mime/inet_msg.h"
#include "data/object_types.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

class CIMRFCe : public CInetMsg {
public:
    CIMRFCe();
    ~CIMRFCe() override;

    // Stores the output and header code page and reads the mail domain (configuration form 80
    // field 1001). 0.
    int32_t IInetMsg(CDocBuf* output, int16_t charset) override;
    // Writes the header lines up to the From line (which follows the recipients). Returns 0 or
    // the first failing write.
    [[nodiscard]] int32_t Header(tInetMsgHeader* header) override;
    // Builds the To and Cc lines (Bcc only for stored messages), forwarded-from and auto-forward
    // lines; the end marker writes the From line.
    void Name(tResolvedName* name) override;
    int32_t References(const void* data, uint64_t length) override;
    // Body text: lines end at CR, LF or CR LF; the text after the last line end of a piece is
    // kept for the next piece and written on Data(null, 0) or at the end of the message. The first
    // call ends the header block.
    [[nodiscard]] int32_t Data(const void* data, uint64_t length) override;
    int32_t EndOfMessage() override;

    const char* GetErrorText() { return errorText; }
    uint32_t GetErrorCode() { return errorCode; }
    virtual void SetOption(int32_t option, int32_t value) {}
    uint32_t SetErrorCode(uint32_t code) { return errorCode = code; }
    // The message is written from its stored Internet headers (IMAP4 FETCH).
    void SetStoredMessageMode() { storedMessage = 1; }
    // The same, for a message that carries the given stored header block whatever its status:
    // the fields the block holds are written from it and not generated; fields it lacks (a Date,
    // say) are still generated.
    void SetStoredMessageMode(std::string_view storedHeaders);
    // Whether a stored header block was given to SetStoredMessageMode for this encoder, and the block.
    // A block followed by an empty line and body text is a message kept as it came: its header
    // and body are written as they are, octet for octet, and no generated field beside them
    // (but the X-UID line a caller asked for, first).
    bool HasStoredHeaderBlock() const { return !storedNames_.empty(); }
    bool HasKeptBody() const { return !keptBody_.empty(); }
    const std::string& StoredHeaderBlock() const { return storedBlock_; }
    // Lines longer than RFC 5322's 998 octets are folded as they are written (and signed as
    // folded): for mail that leaves by SMTP, where strict servers refuse such lines. Off by
    // default: a stored message is read back as it was.
    void CapLineLength(bool on) { capLines_ = on; }
    // Write "X-UID" (POP3).
    void SetWriteUID(bool on) { writeUID = on ? 1 : 0; }
    // The core server's version number (auto-forward names replace the sender below 10059).
    void SetServerVersion(uint32_t version) { serverVersion_ = version; }
    // Object types of a mail message (a memo, a reply, a phone message).
    static bool IsMailObjType(int16_t objType) {
        return objType == kObjTypeConfItem || objType == kObjTypeMessage || objType == kObjTypeForm;
    }

    // DKIM: the PEM text of the sender domain's RSA private key (copied; wiped when done) and the
    // selector. An empty key leaves the message unsigned.
    void SetDKIMKey(const char* pem, size_t length, const char* selector);
    // Hashes one written header line in relaxed form and records its name; continuation lines
    // (beginning with a blank) extend the header before them. noLineEnd: the header is the last
    // one hashed and ends without CRLF (the signature's own header).
    void DKIMHashHeader(const char* line, bool noLineEnd = false);
    // A folded subject hashed as the one line "subject:" + text.
    void DKIMHashSubject(const char* text);
    // Writes the DKIM-Signature header (nothing without a key or a From address with "@").
    // Called when the body is complete, because bh= covers it. 0, or the sink's failure.
    int32_t WriteDKIMSignature();
    // Signing a message written by someone else (a relayed text, its dot-stuffing kept) for the
    // domain of senderAddress: the text written to the returned buffer goes out with its header
    // lines as they come; the fields that occur once (the trace fields left out) are signed, and
    // the body is kept until FinishRelayedSigning writes the signature, the empty line ending the
    // header and the body. Null (nothing changes) without a key, an output or an address with "@".
    CDocBuf* StartRelayedSigning(const char* senderAddress);
    // 0, or the output's failure.
    int32_t FinishRelayedSigning();
    // The buffer StartRelayedSigning gave, while its signing is on; else null.
    CDocBuf* RelayedSigningOutput() const { return relayedSigning_ && stage_ ? out : nullptr; }

protected:
    // One output line; signed lines are also hashed for DKIM.
    int32_t Line(const char* text, size_t length, bool sign);
    int32_t Linef(bool sign, const char* format, ...) __attribute__((format(printf, 3, 4)));
    int32_t FlushAddressLine();
    int32_t WriteFromLine();
    // One body line (without its line end): dot-stuffed, hashed for the signature, and held until
    // the signature is written when the message is signed. Subclasses write every body line here.
    int32_t BodyLine(const char* text, size_t length);
    int32_t EndHeaderBlock();
    bool SkipStored() const;
    // A generated header line that the stored header block replaces (continuation lines share
    // the verdict of their field); only while the header is being written.
    bool LeftToStoredBlock(const char* text, size_t length);
    // The header is complete: later lines are never left to the stored block.
    void EndStoredHeaderFilter() { storedFilterOn_ = false; }
    void FlushPendingHash(bool lineEnd);
    // Writes the kept message: the stored header lines as they are, the empty line and the kept
    // body line by line; nothing written later reaches the output.
    int32_t WriteKeptMessage();
    // The generated header held for a kept message goes out after all: the message is built
    // from the store.
    int32_t ReleaseHeldHeader();
    // Signing what a subclass writes to the output itself (its own header lines, parts and
    // boundaries): from this call on every line written passes a signing stage, which hashes the
    // header lines as they go out and keeps the body (hashed as the receiver will read it, without
    // the dot-stuffing) until FinishSigningStage writes the signature, the empty line ending the
    // header and the body. False (nothing changes) without a key or an output.
    bool StartSigningStage();
    // 0, or the output's failure; the output is the real one again.
    int32_t FinishSigningStage();
    bool SigningStageOn() const { return stage_ != nullptr; }

    int16_t headersDone = 0;
    int16_t senderReplaced = 0;
    int16_t forwardedFromSeen = 0;
    char domain[256] = {0};
    tResolvedName fromName{};
    uint32_t errorCode = 0;
    uint8_t storedMessage = 0;
    char errorText[1026] = {0};
    CDocBuf* out = nullptr;
    uint32_t writeUID = 0;
    bool capLines_ = false;
    std::string dkimKey;
    std::string dkimSelector;
    EVP_MD_CTX* dkimHash = nullptr;
    EVP_MD_CTX* bodyHash_ = nullptr;
    std::vector<std::string> signedHeaders;
    int32_t addrKind = 0;
    int32_t addrLen = 0;
    std::string addrLine;
    uint32_t refsStartedLine = 0;
    char lastRef[256] = {0};

private:
    // The output of a kept message: closed once the kept body is written, so that the parts the
    // encoder would build from the store do not follow it.
    class CGate : public CDocBuf {
      public:
        DocStatus IDocBuf() override { return target ? target->IDocBuf() : 0; }
        DocStatus StyleData(const void* data, uint64_t len) override {
            return closed || !target ? 0 : target->StyleData(data, len);
        }
        DocStatus DocEditData(const void* data, uint64_t len) override {
            return closed || !target ? 0 : target->DocEditData(data, len);
        }
        DocStatus Write(const void* data, uint64_t len) override {
            if (holding) return Hold(false, data, len);
            return closed || !target ? 0 : target->Write(data, len);
        }
        DocStatus WriteLine(const void* text, uint64_t len) override {
            if (holding) return Hold(true, text, len);
            return closed || !target ? 0 : target->WriteLine(text, len);
        }
        void End() override {
            (void)Release(false);
            if (target) target->End();
        }
        // Ends holding: what was held is written (or, with drop, forgotten).
        DocStatus Release(bool drop);
        CDocBuf* target = nullptr;
        bool closed = false;
        // The generated header is held until it is known whether the kept message stands in
        // for it.
        bool holding = false;

      private:
        DocStatus Hold(bool line, const void* data, uint64_t len) {
            held.emplace_back(line, std::string(static_cast<const char*>(data), size_t(len)));
            return 0;
        }
        std::vector<std::pair<bool, std::string>> held;  // (a line, its bytes)
    };
    CGate gate_;
    // The signing stage: lines (and raw bytes, split at their line ends) go to SignedLine.
    class CSignStage : public CDocBuf {
      public:
        explicit CSignStage(CIMRFCe* owner) : owner_(owner) {}
        DocStatus IDocBuf() override { return 0; }
        DocStatus Write(const void* data, uint64_t len) override;
        DocStatus WriteLine(const void* text, uint64_t len) override;
        std::string partial;  // raw bytes after the last line end
        bool inBody = false;

      private:
        CIMRFCe* owner_;
    };
    DocStatus SignedLine(const char* text, size_t length);
    void HashRelayedHeader();
    std::unique_ptr<CSignStage> stage_;
    CDocBuf* stageTarget_ = nullptr;
    std::string keptBody_;
    std::string storedBlock_;
    std::vector<std::string> storedNames_;  // field names of the stored header block, lower case
    bool storedFilterOn_ = false;
    bool storedSkipping_ = false;
    std::string pendingHash_;      // the header being hashed (folded lines joined)
    std::string carry_;            // body text after the last line end of a piece
    bool skipLF_ = false;          // a CR ended the last piece: a leading LF belongs to it
    bool holdBody_ = false;        // signing: the body is kept until its hash is known
    std::vector<std::string> held_;
    bool relayedSigning_ = false;            // the header's fields are chosen at its end
    std::vector<std::string> relayedHeader_;  // its lines, until then
    size_t blankRun_ = 0;          // empty body lines not yet hashed
    bool bodyHashed_ = false;
    uint32_t serverVersion_ = 10059;
};
