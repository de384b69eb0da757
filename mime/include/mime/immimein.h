// The MIME message decoder: the MIME layer over the RFC 822 decoder CIMRFCd. It stores the
// message's header text (without BCC lines, encoded words decoded and converted), settles the
// message's character sets, and at the first body line opens the outbound styled-text translator
// and lets the part dispatch choose the part decoder and transfer decoder of the message body;
// part decoders write text through the translator and create attachments through the base.
//
// Order of use: construct; OpenWithEnvelope; every line through the base's Line (header lines,
// the blank line, body lines); Line(null) ends the message; delete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "doc/docbuf.h"
#include "mime/growbuf.h"
#include "mime/imrfcd.h"
#include "mime/partdecoder.h"
#include "mime/xferdecoder.h"

class CDTMG;
class tContentHeaders;
struct tObjectInfo;

// True when line begins with the header name (any case), then blanks or tabs, then ':'.
bool IsHeaderLine(const char* line, const char* name);

// What the decoder needs of the configuration and the core server, installed from above (the
// program's configuration); without an installed hook the default named here holds.
struct tMIMEInConfig {
    bool (*serverUsesUTF8)() = nullptr;                 // default: true
    uint16_t (*serverCharset)() = nullptr;              // default: 1252
    uint16_t (*siteDefaultCharset)() = nullptr;         // default: 0
    bool (*serverVersionAtLeast)(int major, int minor) = nullptr;  // default: true
    // Form 81 fields: 1611 the HTML mode, 1612 the acceptable HTML errors; false when not set.
    bool (*formValue)(uint16_t field, uint32_t* value) = nullptr;
    // The configured MIME type ("type/subtype") for a file name, Mac type and creator.
    bool (*mimeTypeFor)(const char* fileName, uint32_t macType, uint32_t creator, char* out, size_t size) = nullptr;
    // The icon id of a file name's MIME Types entry; 0 when none.
    int16_t (*iconForFileName)(const char* fileName) = nullptr;
    // The mail font (face and size) for the warnings at the end of a body.
    void (*mailFont)(char* face, size_t size, int16_t* points) = nullptr;
    // The "MIME Types" entry of a type text ("type/subtype", any case): Mac type and creator, icon
    // id and extension (with its dot); false when there is none.
    bool (*mimeEntryByType)(const char* type, uint32_t* macType, uint32_t* creator, int16_t* iconId, char* extension,
                            size_t extensionSize) = nullptr;
    // The blocked-attachments list: 0 not blocked, 1 blocked by its name, 2 by its type:creator.
    int (*attachmentBlocked)(const char* name, uint32_t macType, uint32_t creator) = nullptr;
    // The notice that replaces a blocked attachment of that name, and the notice's own name.
    std::string (*blockedNotice)(const char* name) = nullptr;
    const char* (*blockedName)() = nullptr;  // default: "BlockedAtt.txt"
    // The antivirus scan of incoming attachments (form 81, field 1526) and its notice (field 1535,
    // ^1 the file, ^2 the virus; the built-in text when empty).
    bool (*scanIncoming)() = nullptr;  // default: off
    std::string (*virusNotice)() = nullptr;
    uint32_t disableXSSSanitizing = 0;  // "SET_DisableXSSSanitizing" of section "Config"
    uint32_t disableURLDetection = 0;   // "SET_DisableURLDetection": no links made from plain text
    // Containers and nested messages deeper than this are kept as attachments.
    int32_t maxNestingDepth = 50;
};
void SetMIMEInConfig(const tMIMEInConfig& config);
const tMIMEInConfig& MIMEInConfig();

// The Content-IDs and locations of the objects embedded in a message's body.
class CCIDList {
  public:
    struct Item {
        std::string cid;       // "<id>" or a location URL
        std::string fileName;  // of the object's attachment; empty until known
        int32_t objectIndex = -1;
        int32_t attachmentIndex = -1;
        uint32_t matched = 0;
    };
    bool AddCID(const char* contentID, int32_t objectIndex);
    bool AddURL(const char* url, int32_t objectIndex);
    bool Empty() const { return items.empty(); }
    std::list<Item> items;
};

class CIMMIMEIn : public CIMRFCd {
  public:
    CIMMIMEIn();
    ~CIMMIMEIn() override;

    // The base's Open with the message's log id first. 0, a tGrowBuf code, or the base's code.
    int32_t OpenWithEnvelope(uint64_t logId, const char* gatewayName, CMGConnObject* conn, int16_t objID,
                             int16_t reqID, uint32_t receivedTime, const char* peerName, const char* envelopeSender,
                             const char* senderIP, const char* myIP, const char* heloName, uint8_t addMessageID,
                             uint8_t authenticated, uint8_t authCanRelay, uint8_t noRules,
                             bool smtpData = false) override;

    void HeaderLine(const char* line, size_t length) override;
    void BodyLine(const char* line, size_t length) override;
    int32_t BodyData(const void* data, uint64_t length) override;
    // The block form of BodyLine; null data ends the body (unless bodyEndHeld).
    void BodyBlock(const void* data, uint64_t length);
    [[nodiscard]] int32_t Header(tInetMsgHeader* header) override;
    void Name(tResolvedName* name) override;
    int32_t StyleData(const void* data, uint64_t length) override;
    int32_t DocEditData(const void* data, uint64_t length) override;

    // The decoder of a message nested in this one (a message object of its own).
    virtual CIMMIMEIn* NewNestedDecoder();
    // Creates an attachment in the message (waits until the core server asks for its data).
    virtual int32_t CreateAttachment(const char* fileName, tAttachFileInfo* info, int16_t iconId, uint16_t nameCP);
    // The same for an object of another type (17 a form document, 4 a message) of that form.
    virtual int32_t CreateTypedAttachment(const char* fileName, tAttachFileInfo* info, int16_t iconId, uint16_t nameCP,
                                          uint8_t objType, uint16_t formId);
    // Adds a warning shown in red at the end of the body. 0.
    int32_t AddWarning(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int32_t ConvertSubject();
    // Decodes the encoded words of a NUL-terminated text in place and converts it into targetCP,
    // within size bytes (terminator included).
    void ConvertHeaderText(char* text, size_t size);
    void SetDecodeOptions(uint32_t mask);
    int32_t GetNestingLevel() const;
    int16_t IconForFileName(const char* fileName) const;
    // The target page for a source page.
    uint16_t TargetFor(uint16_t sourcePage) const;

    // The translator callbacks.
    static int YieldCallback(void* decoder);
    static void MailRuleCallback(int32_t kind, const char* text, uint64_t length, void* decoder);
    static int32_t ObjectURLCallback(const tObjectInfo* object, void* decoder, char* url, uint32_t urlSize,
                                     char* flag, uint32_t flagSize);

    // ---- state the part decoders and the mail rules read and set ----
    uint64_t logId = 0;
    int32_t multipartDepth = 0;
    // Containers open around the part being read, multipart/related included (the nesting cap).
    int32_t containerNesting = 0;
    // What the dispatch last took off multipartDepth for a multipart/related container.
    int32_t depthLowered = 0;
    CMIMEPartDecoder* partDecoder = nullptr;
    CMIMEXferDecoder* xferDecoder = nullptr;
    CDTMG* translator = nullptr;
    uint16_t headersBegun = 0, headersEnded = 0, bodyBegun = 0, inBCC = 0;
    uint16_t calendarTaken = 0, bodyPartChosen = 0;
    ZPHandle warnings = 0;
    tContentHeaders* contentHeaders = nullptr;
    uint32_t attachmentCount = 0;
    uint32_t unnamedCount = 0;
    int32_t charsetState = 1;
    uint16_t bodyEndHeld = 0;
    int16_t inboundHTML = 0;  // 0 DecodeAndAttach, 1 Decode, 2 Attach
    uint32_t acceptableHTMLErrors = 0x20000;
    int32_t htmlParseErrors = -1;
    uint32_t disableXSSSanitizing = 0;
    uint16_t sourceCP = 0;
    uint16_t targetCP = 0;
    int16_t htmlInline = 0;
    uint16_t htmlBodyStored = 0;
    uint8_t appendMode = 0;
    uint16_t htmlCP = 0;
    CCIDList cidList;
    tGrowBuf htmlBody;
    // The decoder of the enclosing message when this one is nested; null at the top.
    CIMMIMEIn* parentDecoder = nullptr;

    // The mail-rule variable "InboundHTML" read and written as text.
    std::string GetInboundHTMLVariable() const;
    void SetInboundHTMLVariable(const char* value);

  protected:
    void Fail() { Refused = Fatal = 1; }

  private:
    class BodySink : public CDocBuf {
      public:
        explicit BodySink(CIMMIMEIn* owner) : owner_(owner) {}
        DocStatus IDocBuf() override { return 0; }
        DocStatus StyleData(const void* data, uint64_t len) override { return owner_->StyleData(data, len); }
        DocStatus DocEditData(const void* data, uint64_t len) override { return owner_->DocEditData(data, len); }
        DocStatus Write(const void* data, uint64_t len) override { return owner_->Data(data, len); }
        DocStatus WriteLine(const void* data, uint64_t len) override { return owner_->Data(data, len); }
        void End() override {}

      private:
        CIMMIMEIn* owner_;
    };

    void BeginBody();
    void EndBody();
    void StoreHeaderText(const char* line, size_t length);
    void SettleContentCharset();
    bool AppendHeader(const char* data, size_t length);

    BodySink bodySink{this};
    int64_t headerInsertAt = -1;  // where stored header text goes in front of a blank line
    uint64_t headerScanned = 0;
};

// The entry point of incoming mail (the SMTP server's DATA, the collectors): a new MIME decoder,
// or null when memory is short. The caller opens it through the base with OpenWithEnvelope (log
// id, envelope, the connection and the object the message goes into), adds the envelope
// recipients, passes every line of the message without its line end to Line, ends it with
// Line(nullptr), reads the verdict flags (Refused, Fatal, ...) and deletes it.
CIMRFCd* MIMEDecoderFactory();
