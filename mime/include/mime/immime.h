// The MIME encoder: writes one core-server message, received as message events, as a MIME
// message. The RFC 822 header lines come from its base CIMRFCe; it adds the multipart skeleton
// and boundaries, the text bodies through the document translators (plain, HTML, enriched, or
// both as alternatives), the attachments through body-part encoders (with an optional antivirus
// scan of each data fork), the product's form-data part and the stored Internet headers.
//
// Use it like CIMRFCe: construct (NewMIMEEncoder or CIMMIME(outParts)), IInetMsg(sink, charset),
// feed AcceptMGPData packets or the AcceptInetCli calls, end with EndOfMessage (or
// EndInetCliData). Every line goes out through the sink's WriteLine.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mime/bodypart.h"
#include "mime/imrfce.h"
#include "mime/calform.h"
#include "mime/vcal.h"
#include "mime/vparsers.h"
#include "mime/encoder_options.h"

class CDocTranslator;
struct tScanStream;
struct tSMIMEContext;

// Output-part switches.
enum : uint16_t {
    kOutHeaders = 0x01,      // message header lines, MIME-Version and the top Content-Type
    kOutBodyText = 0x02,     // preambles and the text of the text parts
    kOutBoundaries = 0x04,   // boundary lines
    kOutPartHeaders = 0x08,  // header lines of inner parts and attachments
    kOutAttContents = 0x10,  // attachment contents
    kOutFormData = 0x20,     // the form-data part
    kOutAll = 0x3F,
};

// Status codes of the MIME encoder.
enum : int32_t {
    kMIMEErrMemory = 1002,
    kMIMEErrInfected = 1999,
    kMIMEErrObjectURL = 4910,
    kMIMEErrNoObject = 7000,
    kMIMEErrBadCall = 7001,
    kMIMEErrLineTooLong = 7153,
    kMIMEErrNoTranslator = 7399,
};

// The sink of the plain-text writer: it passes lines on, holding empty lines back until more text
// follows, so the empty line the writer adds after the last line of a text can be dropped and the
// part decodes to the stored text.
class CTextPartSink : public CDocBuf {
public:
    void Reset(CDocBuf* target) {
        out_ = target;
        blanks_ = 0;
    }
    DocStatus IDocBuf() override { return 0; }
    DocStatus Write(const void* data, uint64_t len) override;
    DocStatus WriteLine(const void* text, uint64_t len) override;
    // The text has ended: drops one held empty line when dropOne is set and writes the rest.
    DocStatus Finish(bool dropOne);

private:
    DocStatus Flush();
    CDocBuf* out_ = nullptr;
    uint32_t blanks_ = 0;
};

class CRecipientList;

class CIMMIME : public CIMRFCe {
public:
    explicit CIMMIME(uint16_t outParts = kOutAll);
    ~CIMMIME() override;

    [[nodiscard]] int32_t IInetMsg(CDocBuf* output, int16_t charset) override;
    int32_t AcceptInetCliAttachments(CRecordDataStore* rows) override;
    int32_t AcceptInetCliAttachment(const MLItem* row) override;
    int32_t AcceptMGPData(int32_t msgClass, const uint8_t* body, size_t length) override;

    [[nodiscard]] int32_t Header(tInetMsgHeader* header) override;
    void Name(tResolvedName* name) override;
    int32_t StyleData(const void* data, uint64_t length) override;
    int32_t DocEditData(const void* data, uint64_t length) override;
    [[nodiscard]] int32_t Data(const void* data, uint64_t length) override;
    int32_t AltData(const void* data, uint64_t length) override;
    int32_t FormData(const void* data, uint64_t length) override;
    int32_t Attachment(const char* name, const uint8_t* descriptor) override;
    int32_t ResFork(const void* data, uint64_t length) override;
    int32_t DataFork(const void* data, uint64_t length) override;
    int32_t GetCurrAttachmentIndex() override;
    int32_t GetNextAttachmentIndex() override;
    int32_t GetAttachmentCount() override;
    int32_t EndOfMessage() override;
    // The options of mime/encoder_options.h: S/MIME mode, MIME on, text format, Mac and PC
    // encodings, quoted-printable plain text, URL detection; other numbers are ignored.
    void SetOption(int32_t option, int32_t value) override;
    // kEncOptSMIMEPass: the S/MIME pass phrase (at most 80 characters).
    void SetOptionText(int32_t option, const char* text);

    int32_t GetEmbeddedCount() const { return embedded_.Count(); }
    int32_t GetRegularCount() const { return regular_.Count(); }
    uint32_t GetSkippedHtmlCount() const { return nSkippedHtml; }

    // The only writer of the encoder's own lines: at most 1023 characters, else 7153 and nothing.
    int32_t WriteLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The outer boundary, from the message's item id, message id and date.
    void MakeMessageBoundary(char* buffer, size_t size) const;

    // The message is written inside another one: no MIME-Version and no final "." line; with
    // partHeader a message/rfc822 part header comes before it.
    void SetNested(bool nested, bool partHeader) {
        bNested = nested;
        bNestedPartHdr = partHeader;
    }
    // The separator of a part that holds an attached message, which an encoder of its own writes
    // on Output() (nested, with its part header): the text and any open part end first.
    int32_t BeginAttachedMessagePart();
    // Where this encoder's lines go now (through its signing stage while it signs).
    CDocBuf* Output() const { return out; }
    // The message is the text part of another one, named name (at most 80 characters).
    void SetTextPartName(const char* name);
    // Attachments never get the text encoder (IMAP).
    void SetNoTextAttEncoding(bool on) { bNoTextAttEncoding = on; }
    // Sets the subject from a length-prefixed text.
    void SetSubject(const uint8_t* pascalText);

    // The global signature: fetched from the "Global Signature" configuration document when a
    // message starts, kept by this encoder for that message (another encoder starting a message
    // meanwhile fetches its own), handed to every body translator (the given one, else the
    // inbound one).
    // The caller's choice (on from the constructor) lasts across messages; a stored-header
    // message switches the signature off for itself only.
    void SetUseSignature(bool on) { bUseSignature = bSignatureWanted_ = on ? 1 : 0; }
    void GetSignature();
    static int GetCfgSignatureCB(const char* name, const uint8_t* body, size_t bodyLength, const uint8_t* docEdit,
                                 size_t docEditLength, int16_t charset, uint32_t modDate, void* user, int embedded,
                                 int other);
    void SetSignature(CDocTranslator* translator);
    uint64_t SignatureLength() const;
    // The pictures of the signature's styled text go out as related parts of an HTML body,
    // referred to by "cid:" as the body's own pictures are: chosen when the skeleton is written
    // (a picture named like one of the message's own files is that file), written once before
    // the message's first file part or at its end.
    void ChooseSignaturePictures(bool htmlBody);
    int32_t WriteSignaturePictures();
    int32_t SignaturePictureCount() const { return int32_t(sigPictures_.size()); }
    // The Content-ID ("cid:" URL without its scheme) of a signature picture of that name; false
    // when the message carries none.
    bool SignaturePictureID(const char* name, char* id, size_t size) const;
    // The MIME type of a signature picture as its bytes show it (false when they show none).
    bool SignaturePictureType(const char* name, char* type, size_t size) const;
    // img sources of the HTML text that name embedded pictures of the message become "cid:".
    int32_t RewriteImageSources(std::string* text);

    // ---- calendar form data (field 1160) ----
    // The value of field 1160 made from the parsed calendar: a new ZPNewPtr block (the caller's,
    // freed with ZPDisposePtr) sized to the data, and its length. False without parsed calendar,
    // with a null argument, or when a step fails.
    bool AddCalFormData(uint8_t** block, uint32_t* length);
    // Hands the Internet attendees of the parsed calendar to sink; the number added.
    int32_t GetCalFormDataRecipients(const CalRecipientSink& sink);
    // Removes the first ATTENDEE whose address after "mailto:" equals address exactly; 1 when
    // one was removed, else 0. Without parsed calendar it parses the kept calendar text first.
    int32_t RemoveRecipientFromCalFormData(const char* address);
    // The calendar text kept with the item (own and stored copies) and the parsed calendar.
    // The message goes out as a calendar cancellation (its invitation written as CANCEL).
    void SetCalendarCancellation() { calMode = calMode ? calMode : 1; }
    void SetCalOwnText(const char* text) { calOwnText = text ? text : ""; }
    void SetCalStoredText(const char* text) { calStoredText = text ? text : ""; }
    CVCalendarParser* ParsedCalendar() const { return pVCard.get(); }
    void SetParsedCalendar(std::unique_ptr<CVCalendarParser> calendar) { pVCard = std::move(calendar); }

    int32_t LastResult() const { return lastResult; }
    int32_t TextFormat() const { return int32_t(textFormat); }
    bool MIMEOn() const { return bMIME != 0; }
    uint32_t MacEncoding() const { return macEncoding; }
    uint32_t PCEncoding() const { return pcEncoding; }
    int16_t SMIMEMode() const { return smimeMode; }
    const char* OuterBoundary() const { return outerBoundary; }
    // The form data kept for the message (converted field records).
    const std::vector<uint8_t>& FormDataBytes() const { return formData_; }
    // The HTML that followed stored Internet headers.
    const std::string& StoredBody() const { return storedBody_; }

    // The vCard part of a contact sent with a message (quoted-printable lines, mime/vcal.h):
    // BEGIN to the last contact property from the contact's fields (null: the header lines and,
    // with a file name, the name from it), one address line each, and the end line.
    int32_t WriteVCardData(const MLItem* fields, const char* fileName, int32_t formID);
    // The part a contact sent with the message is written in: its separator and headers (the
    // type, UTF-8, quoted-printable, the file name); the vCard lines follow.
    int32_t BeginContactPart(const char* fileName, const char* type);
    // A calendar item sent with the message (an event or a task, item being its record and
    // fields with the form id set) as a text/calendar part of that file name: the VCALENDAR
    // object the calendar writer makes of it, with the item's text as its DESCRIPTION. 1002 when
    // the text cannot be made.
    int32_t WriteCalendarItemPart(const MLItem* item, const char* fileName, const std::string& description = {});
    // The separator and headers of a part carrying an item as a named UTF-8 text file of that
    // type, in that transfer encoding; its lines follow.
    int32_t BeginNamedTextPart(const char* fileName, const char* type, const char* encoding);
    int32_t WriteVCardEmail(const char* type, const char* address, int32_t formID);
    int32_t EndVCard();
    // A VTIMEZONE block of a calendar part; nothing for unknown zones and fixed offsets.
    int32_t WriteVCalTimezone(uint32_t zone, const char* tzid, uint32_t reference);
    // The text/calendar part of the message (form 161 or 163) after its body, written from the
    // message header and form data: the invitation (PUBLISH without recipients, else REQUEST;
    // *sequence gets the SEQUENCE written), the cancellation, the reply of an invited user to the
    // request replySource (stored calendar text), and a kept calendar text with its own METHOD.
    int32_t WriteVCalendarData(CRecipientList* recipients, const char* description, size_t descriptionLength,
                               const char* ownText, int32_t* sequence);
    int32_t WriteVCalCancel(CRecipientList* recipients, const char* ownText, int32_t calMode);
    int32_t WriteVCalReply(const char* replySource, int32_t answerField,
                           const std::function<bool(const char*)>& isOwnerAddress);
    int32_t WriteVCalText(const char* text);
    // True when address names the sender of the message (for a reply: the replying user).
    bool IsOwnerAddress(const char* address) const;
    // The calendar part of an invitation (forms 161 and 163), written once per message after
    // its text: the cancellation, the reply, a kept calendar text or the invitation, from the
    // state gathered from the recipients, the text and the form data.
    int32_t WriteCalendarPart();
    // Adds the invited attendees to the calendar kept with the sent item.
    void AddKeptAttendees(CVCalendarParser* cal, CRecipientList* recipients);
    // The recipients and DESCRIPTION gathered for the calendar part of the current message.
    const CRecipientList* CalRecipients() const { return calRecipients_.get(); }
    std::string CalDescription() const;

    // Form-data record walkers. A record: {u16 id, u16 length} or {u16 0, u16 id, u32 index,
    // u32 length}, then u16 kind and the value; big-endian when swap is set, else host order.
    struct tFormField {
        uint16_t id = 0;
        int32_t index = 0;
        uint16_t kind = 0;
        uint32_t length = 0;       // value length
        const uint8_t* record = nullptr;
        const uint8_t* value = nullptr;
        const char* text = nullptr;  // text kinds
        uint32_t textLength = 0;
        int32_t number = 0;          // kinds 6, 7, 14
    };
    static bool GetNextFormField(const uint8_t** cursor, uint64_t* remaining, bool swap, uint16_t* id,
                                 int32_t* index, uint16_t* kind, uint32_t* valueLength, const uint8_t** record);
    static bool GetNextFormData(const uint8_t** cursor, uint64_t* remaining, bool swap, tFormField* field);
    static int32_t GetFormFieldLong(const uint8_t* data, uint64_t length, bool swap, uint16_t id, int32_t index);
    static int32_t SetFormFieldLong(uint8_t* data, uint64_t length, bool swap, uint16_t id, int32_t index,
                                    int32_t value);
    static bool IsStoredHeaderMessage(const tInetMsgHeader* h);
    static bool IsEmbeddedRecord(const MLItem* m);
    // fromStoredBlock: the line comes from a stored header block given with the message, whose
    // MIME-Version and X-UID lines the encoder writes itself.
    static bool IsRegeneratedHeader(const char* line, bool afterForward, bool storedMode, bool fromStoredBlock = false);

protected:
    // S/MIME (form 145): the form's mode and sender address, the recipients, the wrapping.
    void ReadSMIMEFields();
    void CollectSMIMERecipient(const tResolvedName* name);
    int32_t StartSMIME();
    int32_t FinishSMIME();
    void FreeSMIME();
    int32_t SetUpTextTranslators();
    void PrepareName(tResolvedName* name);
    int32_t HandleFormData(tInetMsgHeader* h);
    void DeleteTranslators();
    int32_t MakeOutbound(int kind, bool qp);  // 0 plain, 1 html, 2 alt body, 3 enriched-as-plain
    int32_t WriteSkeleton();
    int32_t HeaderEnd();
    int32_t WriteTextPartHeaders(bool hasBody);
    int32_t WriteHTMLAlternative();
    // Feeds the styled text (if any) and the text to the inbound translator and ends the body.
    int32_t TranslateHTMLAlternative(const std::string& style, const std::string& text);
    int32_t FlushPendingAlt();
    int32_t FinishOpenPart();
    // Ends the text (and what belongs to it) before a part begins.
    int32_t EndTextBeforePart();
    // Makes the HTML writer and writes the HTML part's header lines.
    int32_t SwitchToHTML(bool altBody);
    // The header lines of an HTML part (within a multipart body and when part headers are written).
    int32_t WriteHTMLPartHeaders();
    int32_t FeedSaved();
    int32_t FileRecord(MLItem* rec);
    int32_t FeedPackets(int16_t kind, const uint8_t* data, size_t length);
    int32_t ReplayStoredHeaders(const char* text, uint32_t length);
    int32_t WriteStoredHeaderLine(const std::string& line);
    int32_t FinishScan();
    void CloseScan();
    const char* CharsetName() const;
    const char* TextTransferEncoding() const;
    void InnerBoundary(char* buffer);
    static bool ObjectType(const struct tObjectInfo* obj, void* user, char* type, uint32_t typeSize);
    static int32_t ObjectURL(const struct tObjectInfo* obj, void* user, char* url, uint32_t urlSize, char* extra,
                             uint32_t extraSize);
    static void TranslatorLog(int32_t level, const char* fmt, ...);
    static int TranslatorYield(void* user);

    // Text.
    std::string styleSave_;
    std::string textSave_;
    bool haveStyleSave_ = false;
    bool haveTextSave_ = false;
    CDocTranslator* pInTrans = nullptr;
    CDocTranslator* pOutTrans = nullptr;
    CTextPartSink textSink_;
    std::unique_ptr<CBodyPart> pAttEncoder;
    int16_t bHeaderDone_ = 0;
    int16_t bBodyStarted = 0;
    int16_t bAltStarted = 0;
    int16_t bDocEditSeen = 0;
    int16_t bFormData = 0;
    int16_t bAltConverted = 0;
    int16_t bFormDone = 0;
    int16_t bStoredHdrsDone = 0;
    int16_t bNested = 0;
    int16_t bNestedPartHdr = 0;
    int16_t bUseSignature = 1;
    int16_t bSignatureWanted_ = 1;
    // The caller's stored header block is written in place of the generated fields it names.
    bool storedBlockApplies_ = false;
    std::vector<uint8_t> formData_;
    std::vector<uint8_t> formTail_;
    std::string storedBody_;
    bool styledSeen_ = false;  // style or document-edit data came with the message
    std::string altBody_;
    bool haveAltBody_ = false;
    uint16_t outParts;
    uint32_t bMIME = 1;
    uint32_t macEncoding = 1;
    uint32_t pcEncoding = 4;
    uint32_t textFormat = 0;
    const char* textSubtype = "plain";
    char storedSubtype[26] = {0};
    int16_t bTextQP = 0;
    int16_t bNoTextAttEncoding = 0;
    int16_t bDetectURLs = 0;
    int16_t smimeMode = -1;
    char smimePassPhrase[86] = {0};
    char smimeSender_[84] = {0};
    struct tSMIMEContext* pSMIME = nullptr;
    std::vector<std::string> smimeRecipients_;
    tInetMsgHeader mhdr{};
    int32_t nRegular = 0, nEmbedded = 0, nMessages = 0;
    uint32_t nSkippedHtml = 0;
    CAttList embedded_, regular_, messages_;
    struct tSignature;
    std::shared_ptr<tSignature> sig_;  // this message's signature, null when it has none
    std::vector<size_t> sigPictures_;  // the signature's pictures this message carries
    std::shared_ptr<const void> sigPicturesHeld_;
    bool sigPicturesDone_ = false;
    // The type of the signature picture being written, for a type list that names none.
    const char* pictureType_ = nullptr;
    uint32_t curatt = 0;
    std::unique_ptr<MLItem> pAttRec;
    char textPartName[88] = {0};
    char outerBoundary[80] = {0};
    char relatedBoundary[80] = {0};
    char altBoundary[80] = {0};
    char signedBoundary[80] = {0};
    uint32_t innerCount_ = 0;
    int32_t partCount_ = 0;
    bool envelopedSingle_ = false;
    bool inlinePart_ = false;
    bool forwardLogged_ = false;
    bool altPending_ = false;
    bool textEnded_ = false;
    tScanStream* pScan = nullptr;
    std::string scanName_;
    int32_t lastResult = 0;
    char lineBuf[1024] = {0};
    // Calendar form data.
    std::unique_ptr<CVCalendarParser> pVCard;
    std::string calOwnText;
    std::string calStoredText;
    std::string calReplySource;
    int32_t calMode = 0;
    bool bHasField1161 = false;
    bool calOwnerPending_ = false;   // field 1161 came before any calendar text
    bool calWritten_ = false;        // the calendar part of this message is out
    std::unique_ptr<CRecipientList> calRecipients_;
    std::unique_ptr<VCalDescription> calDesc_;
};

// A MIME encoder that writes the pieces given by outParts (all by default).
std::unique_ptr<CIMMIME> NewMIMEEncoder(uint16_t outParts = kOutAll);

// ---- antivirus scan client ---------------------------------------------------------------------
// The scan client of outbound attachments. Until a real client is installed every call answers
// "connection failed" (6); tests install a fake one.
struct tScanStream;
struct tScanResult;
struct tScanClientOps {
    int32_t (*streamStart)(void* client, const char* fileName, const char* policy, tScanStream** out);
    int32_t (*sendBytes)(tScanStream* stream, const void* data, uint64_t length);
    // 0 clean, -1 infected and repaired, -3 infected (violations in the result), 4..10 errors.
    int32_t (*finish)(tScanStream* stream, int32_t flags, tScanResult** result);
    int32_t (*violationCount)(tScanResult* result, int32_t* count);
    // field 0: the file name, 1: the virus name; size in/out.
    int32_t (*violation)(tScanResult* result, int32_t n, int32_t field, char* text, uint32_t* size);
    void (*freeResult)(tScanResult* result);
    void (*destroy)(tScanStream* stream);
    void* client;
};
// Installs (or with null removes) the scan client; the ops are not copied.
void ScanClientInstall(const tScanClientOps* ops);
// The installed scan client; null when none.
const tScanClientOps* ScanClientInstalled();
// Scanning of outbound attachments on or off, with the notice pattern that replaces the error
// text of an infected message (^1 the file name, ^2 the virus name; empty keeps the log text).
void SetOutboundScanning(bool on, const char* noticePattern);

int32_t ScanClientStreamStart(void* client, const char* fileName, const char* policy, tScanStream** out);
int32_t ScanClientStreamSendBytes(tScanStream* stream, const void* data, uint64_t length);
int32_t ScanClientStreamFinish(tScanStream* stream, int32_t flags, tScanResult** result);
int32_t ScanClientGetViolationCount(tScanResult* result, int32_t* count);
int32_t ScanClientGetViolation(tScanResult* result, int32_t n, int32_t field, char* text, uint32_t* size);
void ScanClientFreeResult(tScanResult* result);
void ScanClientDestroy(tScanStream* stream);

// Fills ^1 and ^2 of pattern with text1 and text2 into buffer (size bytes, always terminated).
void CaretSPrintf(char* buffer, size_t size, const char* pattern, const char* text1, const char* text2);
