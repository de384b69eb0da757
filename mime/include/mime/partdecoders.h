// The part decoders of incoming MIME messages that the part dispatch chooses: text bodies (with
// uuencoded and BinHex files split out of the text), attachments (named and typed from the MIME
// Types list, checked against the blocked-attachments list, scanned while stored), the multipart
// containers, nested messages and the product's form data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "inetcli/field_data.h"
#include "mime/growbuf.h"
#include "mime/immimein.h"
#include "mime/partdecoder.h"
#include "mime/xferdecoder.h"

class CDTTextPlain;
class CDTTextEnriched;
class CDTTextHTML;
class CVCardParser;
struct tScanStream;

// ---- attachments ----

// A plain attachment: set up at its first data (name, Mac type and creator, block list, scan),
// then its bytes stream into the data fork; a blocked one is replaced by the notice attachment, an
// infected one by the virus notice.
class CMPDAttachment : public CMIMEPartDecoder {
  public:
    static constexpr size_t kSendBuffer = 4096;
    explicit CMPDAttachment(uint64_t logId);
    ~CMPDAttachment() override;
    int32_t Decoder(const void* data, uint64_t length) override;
    bool KeepsBytes() const override { return true; }

    uint32_t started = 0;
    uint32_t blocked = 0;
    uint32_t created = 0;
    tScanStream* scanStream = nullptr;

  private:
    int32_t SetUp();
    void SendScanBytes(const void* data, uint64_t length);
    bool FlushScanBuffer();
    void CloseScan();
    // The end of the data with a scan running; true when the attachment was replaced.
    bool FinishScan();
    void ReplaceInfected(const char* file, const char* virus);
    uint8_t sendBuffer[kSendBuffer];
    uint64_t sendCount = 0;
    uint32_t ended = 0;
};

// Stands behind the BinHex transfer decoder, which creates the attachment and writes its forks.
class CMPDBinHexAttachment : public CMIMEPartDecoder {
  public:
    explicit CMPDBinHexAttachment(uint64_t logId);
    ~CMPDBinHexAttachment() override;
    int32_t Attachment(const char* fileName, tAttachFileInfo* info, int16_t iconId, uint16_t nameCP) override;
    int32_t Decoder(const void*, uint64_t) override { return 0; }

  private:
    bool created = false;
};

// Stores a text as a text attachment of the message (the notices of blocked and infected
// attachments, a card that makes no contact); its Mac type, creator and icon come from the MIME
// Types entry of the first of types that has one. 1 when stored, 0 when it could not be created.
int32_t MakeTextAttachment(CMIMEPartDecoder* part, const char* name, uint16_t nameCharset, const char* text,
                           size_t length, std::initializer_list<const char*> types = {"text/plain"});

// Now, in seconds since 1904-01-01.
uint32_t NowSince1904();

// A text field record of a form: nothing for an empty text, type 0 with a length byte below 256
// bytes, type 107 from 256 on. 1 added, 0 nothing to add, -1 no memory.
int AddTextFieldRecord(FieldDataBlock* block, int16_t field, const char* text, size_t length);

// The "MIME Types" entry of a type text through the configuration (any case tried); false when none.
struct tMIMEInTypeEntry {
    uint32_t macType = 0;
    uint32_t creator = 0;
    int16_t iconId = 0;
    char extension[12] = {0};
};
bool MIMEInEntryByType(const char* type, tMIMEInTypeEntry* entry);

// ---- text ----

enum : int32_t {
    DetectNone = 0,
    DetectUUPending = 1,
    DetectUUDecoding = 2,
    DetectBinHexPending = 3,
    DetectBinHexDecoding = 4,
    DetectDone = 5,
};

// text/plain (and the text kinds without a decoder of their own) into the styled body, with an
// HTML copy of the text kept for a 10.0 server; uuencoded and BinHex files in the text become
// attachments.
class CMPDTextPlain : public CMIMEPartDecoder {
  public:
    explicit CMPDTextPlain(uint64_t logId);
    ~CMPDTextPlain() override;
    int32_t IMIMEPartDecoder(CIMMIMEIn* decoder, tContentHeaders* headers) override;
    int32_t Decoder(const void* data, uint64_t length) override;
    void SetAcceptableHTMLErrors(uint32_t mask) override;

    // The next detection state for one line (null at the end of the data), with the transition
    // carried out; the line is taken when the result is not DetectNone.
    int32_t DetectEmbededAttachment(const void* data, uint64_t length);
    int32_t detectState = DetectNone;
    tGrowBuf htmlCopy;
    int32_t heldCount = 0;

  protected:
    int32_t WriteTextLine(const char* data, uint64_t length);
    void DetectCharset(const void* data, uint64_t length);

  private:
    int32_t HoldLine(const char* line, uint64_t length);
    void WriteHeldLines();
    void ResetEmbeddedAttachment();
    int32_t StartUUDecoding(const char* line, uint64_t length);
    int32_t StartBinHexDecoding(const char* line, uint64_t length);
    int32_t BodyPiece(const char* data, uint64_t length);
    int32_t LineEnd();
    CDTTextPlain* textTranslator = nullptr;
    CMIMEPartDecoder* embeddedDecoder = nullptr;
    CMIMEXferDecoder* embeddedXfer = nullptr;
    tContentHeaders* embeddedHeaders = nullptr;
    tGrowBuf heldLines;
    uint32_t base64 = 0;
    uint32_t quotedPrintable = 0;
    uint8_t conversionBuffer[1024];
};

// multipart/digest decoded as plain text: boundaries and the digested headers are body text.
class CMPDMultipartDigest : public CMPDTextPlain {
  public:
    explicit CMPDMultipartDigest(uint64_t logId);
    ~CMPDMultipartDigest() override;
    int32_t Decoder(const void* data, uint64_t length) override;
};

// text/enriched through the enriched-text translator.
class CMPDTextEnriched : public CMIMEPartDecoder {
  public:
    explicit CMPDTextEnriched(uint64_t logId);
    ~CMPDTextEnriched() override;
    int32_t IMIMEPartDecoder(CIMMIMEIn* decoder, tContentHeaders* headers) override;
    int32_t Decoder(const void* data, uint64_t length) override;

  private:
    CDTTextEnriched* textTranslator = nullptr;
};

// ---- HTML ----

// text/html: read through the HTML translator into the message's styled body, and kept in the
// message's HTML body buffer, which the end of the part rewrites (FixAltBodyHTML, first pass)
// and sends to the core server as the alternate body unless its parse errors are fatal.
class CMPDTextHTML : public CMIMEPartDecoder {
  public:
    explicit CMPDTextHTML(uint64_t logId);
    ~CMPDTextHTML() override;
    int32_t IMIMEPartDecoder(CIMMIMEIn* decoder, tContentHeaders* headers) override;
    int32_t Decoder(const void* data, uint64_t length) override;
    void SetAcceptableHTMLErrors(uint32_t mask) override { acceptMask = mask; }
    // 1 when the HTML must not be the alternate body: the translator's parse errors together with
    // extra have a bit outside the acceptable mask (the mail rules' override text, else the
    // configured mask, 0x20000 by default); a mask of 0 makes every HTML fatal.
    int IsHTMLErrorFatal(uint32_t extra);
    // The end of the part: the alternate body rewritten, judged, sent in kind-70 records and its
    // head added to the header text within the header budget. 0, 1002 or a send error.
    int32_t HandleAltBodyHTML();

    uint32_t acceptMask = 0x20000;
    int32_t addLineEnds = 0;  // lines arrive without their line ends (7bit, 8bit, no encoding)
    CDTTextHTML* translator = nullptr;
    // The end of the part judged the HTML unfit for the alternate body (fatal errors).
    bool altBodyRejected = false;

    // The header text's budget for the HTML head (the header text is sent with at most 65000).
    static constexpr uint64_t kHeadBudget = 64000;
};

// text/html that is also kept as an attachment: HTML mode 0 always, mode 3 only when its errors
// keep it from being the alternate body.
class CMPDTextHTMLAndAttachment : public CMIMEPartDecoder {
  public:
    explicit CMPDTextHTMLAndAttachment(uint64_t logId);
    ~CMPDTextHTMLAndAttachment() override;
    int32_t IMIMEPartDecoder(CIMMIMEIn* decoder, tContentHeaders* headers) override;
    int32_t Decoder(const void* data, uint64_t length) override;
    void SetAcceptableHTMLErrors(uint32_t mask) override;

    CMPDTextHTML* html = nullptr;
    CMPDAttachment* attachment = nullptr;
    uint32_t acceptMask = 0x20000;

  private:
    // Mode 3: the part as the attachment would have received it, until the end decides.
    tGrowBuf held;
    bool heldLineEnd = false;  // a line without its line end went to the file last
};

// The core server's version is at least major.minor (the configuration's answer when installed).
bool MIMEInServerAtLeast(CIMMIMEIn* decoder, int major, int minor);

// The charset detection at the first text of the message (shared by the text decoders);
// withSubject: the message's sourceCP and targetCP are set and its subject converted.
void DetectTextCharset(CIMMIMEIn* decoder, const void* data, uint64_t length, bool withSubject);

// ---- form data ----

// The product's own form data (application/x-MG-Form-Data) handed back to the message as its form
// data, unless the message is a calendar entry whose form takes none.
class CMPDMGFormData : public CMIMEPartDecoder {
  public:
    explicit CMPDMGFormData(uint64_t logId);
    ~CMPDMGFormData() override;
    int32_t Decoder(const void* data, uint64_t length) override;
};

// ---- containers ----

// The Content-ID look-ups over a message's CCIDList. A Content-ID matches an item when both are
// equal once one pair of angle brackets is taken off each (case-sensitive, whole).
CCIDList::Item* FindCIDEntry(CCIDList* list, const char* contentID);
int32_t FindCIDIndex(CCIDList* list, const char* contentID);
int32_t FindCIDByFileName(CCIDList* list, const char* name);
const char* GetCIDFileName(CCIDList* list, int32_t objectIndex);
// 0, 1002 (no memory) or -1 (no item with that index); a name already taken gets the attachment
// index put before its last '.' (or after it when it has none).
int32_t SetCIDFileName(CCIDList* list, int32_t objectIndex, const char* name, int32_t attachmentIndex);
CCIDList::Item* TakeCIDEntry(CCIDList* list, const char* contentID, int32_t objectIndex);

// The container base: boundaries, the inner parts' header blocks, one inner part at a time with
// the decoders the dispatch chooses for it, the line held in front of a possible boundary, and
// the linking of image parts to the body's pictures. A multipart without a boundary is kept as
// one attachment of its lines.
class CMPDMultipart : public CMIMEPartDecoder {
  public:
    explicit CMPDMultipart(uint64_t logId);
    ~CMPDMultipart() override;
    int32_t IMIMEPartDecoder(CIMMIMEIn* decoder, tContentHeaders* headers) override;
    int32_t Decoder(const void* data, uint64_t length) override;
    void SetAcceptableHTMLErrors(uint32_t mask) override;
    bool IsBoundaryLine(const char* line, uint64_t length) const;
    bool IsEndBoundaryLine(const char* line, uint64_t length) const;

    tContentHeaders* partHeaders = nullptr;
    int32_t containerState = 0;
    CMIMEPartDecoder* childPart = nullptr;
    CMIMEXferDecoder* childXfer = nullptr;
    // Kept whole: a boundary longer than RFC 2046 allows still has to match whole.
    std::string boundary;
    uint64_t boundaryLength = 0;
    std::string endBoundary;
    uint64_t endBoundaryLength = 0;

  protected:
    const char* tag = "multi";
    const char* name = "CMPDMultipart";
    void LogLine(const char* line, uint64_t length);
    bool NewPartHeaders();
    void HeaderLine(const char* line, uint64_t length);
    void FinishPartHeaders();
    void SetPartCharset();
    void EndChild(bool passEnd);
    // Chooses the decoders of the part whose headers were just read.
    void SelectChild();
    void PassBodyLine(const char* line, uint64_t length);
    // The lines before a part's body, the same in every container: the preamble up to the first
    // boundary, then the part's header lines up to the blank line that ends them.
    enum tHeadStep { kHeadPending, kHeadFirstBoundary, kHeadComplete };
    tHeadStep ReadPartHead(const char* line, uint64_t length, const char* logName);
    // The end of the data: the open part's transfer decoder has its end and is let go.
    void EndOfData();
    // Links every picture that references the part's Content-ID to the part's attachment (the
    // kinds of picture set from the Mac type); all: every object that references it, else the
    // first only and none marked taken.
    void LinkPart(const char* logName, bool all, bool imageNaming);
    bool raised = false;
    bool wholeAttachment = false;
};

class CMPDMultipartMixed : public CMPDMultipart {
  public:
    explicit CMPDMultipartMixed(uint64_t logId);
    ~CMPDMultipartMixed() override;
    int32_t Decoder(const void* data, uint64_t length) override;
};

// multipart/alternative: the best alternative becomes the body; an earlier one it replaces is
// rewound (the body as it was at the first boundary, also on the core server).
class CMPDMultipartAlt : public CMPDMultipart {
  public:
    explicit CMPDMultipartAlt(uint64_t logId);
    ~CMPDMultipartAlt() override;
    int32_t Decoder(const void* data, uint64_t length) override;

    uint32_t textPart = 0;
    uint32_t firstAlternative = 1;
    uint32_t skipPart = 0;
    uint32_t plainKept = 0;

  private:
    void Choose();
    void Rewind();
    void Dispatch();
    void DropChild(bool endFirst);
};

// multipart/related: parts linked to the body's pictures by Content-ID; a root HTML page without
// one replaces the body an enclosing alternative wrote. Not a nesting level for the dispatch.
class CMPDMultipartRelated : public CMPDMultipart {
  public:
    explicit CMPDMultipartRelated(uint64_t logId);
    ~CMPDMultipartRelated() override;
    int32_t IMIMEPartDecoder(CIMMIMEIn* decoder, tContentHeaders* headers) override;
    int32_t Decoder(const void* data, uint64_t length) override;

  private:
    int32_t lowered = 0;  // what the dispatch took off the depth for this container
};

// ---- nested messages ----

// Re-splits data into lines (CR, LF or CR LF end a line); a line without its end waits for more
// data until the input has ended.
struct tLineSplitter {
    std::string* text = nullptr;  // the data not yet handed out
    size_t cursor = 0;
    uint32_t ended = 0;
    std::string line;  // the line handed out last
};
void tLineSplitterInit(tLineSplitter* splitter);
void tLineSplitterFree(tLineSplitter* splitter);
// Null data with length 0 ends the input. 0, or 1002 when memory runs out.
int32_t tLineSplitterPut(tLineSplitter* splitter, const void* data, uint64_t length);
// The next complete line (NUL-terminated, without its end; *length its bytes) or null.
const char* tLineSplitterNext(tLineSplitter* splitter, size_t* length);

// A nested message as a message object of its own: an attachment of type MESSAGE in the enclosing
// message, filled by a second decoder from the nested message's lines.
class CMPDNewMsgRFC822 : public CMIMEPartDecoder {
  public:
    explicit CMPDNewMsgRFC822(uint64_t logId);
    ~CMPDNewMsgRFC822() override;
    int32_t IMIMEPartDecoder(CIMMIMEIn* decoder, tContentHeaders* headers) override;
    int32_t Decoder(const void* data, uint64_t length) override;

    uint32_t state = 1;  // 1 the nested header block, 2 its body, 3 done or failed
    CIMMIMEIn* nestedDecoder = nullptr;

  private:
    bool OpenNested();
    uint32_t headersEmpty = 1;
    std::string headerText;  // the nested header block, lines ended by CR
    uint64_t logIdCopy;
    CIMMIMEIn* outerDecoder = nullptr;
    bool attachmentBegun = false;
};

// A nested message folded into the enclosing one: its header block as text in the body, its body
// decoded as a further part of the enclosing message.
class CMPDMsgRFC822 : public CMIMEPartDecoder {
  public:
    explicit CMPDMsgRFC822(uint64_t logId);
    ~CMPDMsgRFC822() override;
    int32_t IMIMEPartDecoder(CIMMIMEIn* decoder, tContentHeaders* headers) override;
    int32_t Decoder(const void* data, uint64_t length) override;
    void SetAcceptableHTMLErrors(uint32_t mask) override;

    uint32_t state = 0;  // 0 before any data, 1 the nested header block, 2 the nested body

  private:
    void EndHeaderBlock();
    void PassSplitLines();
    tContentHeaders* nestedHeaders = nullptr;
    CMIMEPartDecoder* innerPartDecoder = nullptr;
    CMIMEXferDecoder* innerXferDecoder = nullptr;
    uint32_t base64 = 0;
    tLineSplitter splitter;
    bool raised = false;
};

// ---- cards ----

// A vCard part (text/x-vCard, text/vcard, text/directory) becomes a contact: a form document
// with the card's names, addresses, numbers, related names, note, title, birthday, organisation,
// web pages and picture as its field records and the card's Internet addresses as its address
// lists. A card without BEGIN, END or N, without FN (3.0 and 4.0), or with an empty N, and a card
// the core server does not take, is kept as a text attachment of the card's text.
class CMPDTextVCard : public CMIMEPartDecoder {
  public:
    explicit CMPDTextVCard(uint64_t logId);
    ~CMPDTextVCard() override;
    int32_t IMIMEPartDecoder(CIMMIMEIn* decoder, tContentHeaders* headers) override;
    int32_t Decoder(const void* data, uint64_t length) override;

  private:
    void Convert();
    std::unique_ptr<CVCardParser> parser;
    bool converted = false;
};

// ---- calendars ----

class CVCalendarParser;
struct tVCalConversion;

// A calendar part (text/calendar or text/x-vCalendar with a METHOD, application/ics): gathered
// whole, parsed at its end, and every event and task becomes a calendar item (forms 161 and 163):
// the message itself for the first one when the core server (10.0 on) takes the message as the
// item, else an item attached to the message with its people, resources and description. Each
// item carries only its own component's fields. ATTACH properties become attachments or link
// documents. A calendar the parser rejects is kept as a file attachment of its text.
class CMPDTextVCalendar : public CMIMEPartDecoder {
  public:
    explicit CMPDTextVCalendar(uint64_t logId);
    ~CMPDTextVCalendar() override;
    int32_t IMIMEPartDecoder(CIMMIMEIn* decoder, tContentHeaders* headers) override;
    int32_t Decoder(const void* data, uint64_t length) override;

    // Set by the multipart/alternative decoder when the part is one of its alternatives.
    uint32_t inAlternative = 0;
    // The collected text is capped: a larger part is kept as a file attachment unread.
    static constexpr uint64_t kMaxCalendarText = 64u << 20;

  private:
    void Convert();
    void KeepAsFile();
    // One event or task of parser (whose own VCALENDAR properties and zones it holds): false
    // when the conversion of the part must end.
    bool ConvertComponent(CVCalendarParser& parser, const char* path, tVCalConversion& c);
    bool AttachFromProperties(CVCalendarParser& parser, const char* path);
    bool MessageBecomesItem(const tVCalConversion& c);
    void DeliverAsMessage(CVCalendarParser& parser, const char* path, tVCalConversion& c, const uint8_t* bytes,
                          uint32_t size);
    bool DeliverAsItem(CVCalendarParser& parser, const char* path, tVCalConversion& c, const uint8_t* bytes,
                       uint32_t size);
    std::unique_ptr<CVCalendarParser> parser;
    ZPHandle text = 0;
    bool tooLarge = false;
    bool messageIsItem = false;
    uint16_t textCP = 0;
    std::string fileName;
};

// A calendar item's flags word from CLASS and PRIORITY (or, without it, an importance of 0 to 2
// on the PRIORITY scale of messageScale false, or as the message's own importance when true):
// sensitivity in bits 2-4, priority in bits 5-7. changed: whether any of them set something.
uint16_t VCalItemFlags(uint16_t flags, const char* cls, const char* priority, const char* importance,
                       bool messageScale, bool* changed);
// The UTC instant (seconds since 1904) of a time of the core server's zone.
uint32_t VCalServerToUTC(int64_t local);

// The contact a card makes: its field records and Internet e-mail addresses.
struct tVCardContact {
    tVCardContact();
    ~tVCardContact();
    tVCardContact(const tVCardContact&) = delete;
    tVCardContact& operator=(const tVCardContact&) = delete;
    FieldDataBlock block;
    uint32_t records = 0;
    std::vector<std::string> work, home;  // e-mail addresses
    std::string quickName;
    uint16_t formId = 0;  // X-MG-FORMID, 0 without
};
enum class VCardVerdict { Contact, KeepAsText, Nothing, NoMemory };
// Reads the parsed card into contact: Contact, KeepAsText when the card lacks BEGIN, END or N,
// FN (3.0 and 4.0) or a readable N, Nothing when no field came of it, NoMemory when a record could
// not be added.
VCardVerdict VCardToContact(CVCardParser& parser, uint64_t logId, tVCardContact* contact);

// A contact's picture field (1001) from a vCard's base64 picture: the 74-byte header ("MGBlob
// Hdr", its length, the MIME Types entry's type codes and "x." name for "image/<type>", the
// picture's byte count at 58, the time twice), then the picture's bytes. Empty when the value
// decodes to nothing.
std::string VCardPictureRecord(const char* base64, const std::string& type, uint64_t logId);

// A vCard birthday as local seconds since 1904: "1980-05-17" is that day's midnight,
// "1980-05-17T10:00:00Z" (and the basic forms "19800517", "19800517T100000Z") that UTC moment in
// local time; 0 for any other text or a date outside the 32-bit scale.
uint32_t ParseBirthday(const char* text);
