// The inbound message decoder: turns the text of one Internet message (RFC 822 header lines, an
// empty line, body lines) into a message object on the core server. The caller has opened the
// object (announced it on the connection) and hands the decoder the connection and the object's
// ids; the decoder writes into that object with object-data requests (message class 8): the
// recipients as their headers are processed, the ids, item record and subject at the end of the
// header section, the body in pieces, attachments between them, and at the end the item update,
// references, form id, trace record, saved header text and the end of data.
//
// Order of use: construct; SetSMTPServerLogging (SMTP only); Open with the envelope;
// AddEnvelopeRecipient / AddBadRecipient for each envelope recipient; Line for each line of the
// message; Line(null) at the end. Between lines the caller looks at the verdict flags (Refused,
// SendNDN, Fatal, Discard, IsSpammer, Strike, BlacklistSeconds) and stops feeding a refused
// message.
//
// The plain decoder stores the whole message text (header lines included) as the body; the MIME
// decoder derives from it and overrides HeaderLine, BodyLine and BodyData.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mime/inet_msg.h"
#include "mime/rule_expr.h"
#include "zp/zp_mem.h"

class CMGConnObject;
class CMailRulesBase;
struct tRuleAction;
class CNestedAttachment;

// Status codes of the decoder.
enum : int32_t {
    kIMRFCdErrMemory = 7000,
    kIMRFCdErrNoConn = 7001,
    kIMRFCdErrNoObject = 7399,
    kIMRFCdErrLinkLost = 1027,
};

// Header kinds of ClassifyHeader.
enum : int32_t {
    kHdrNone = 0, kHdrDate = 1, kHdrSubject = 2, kHdrFrom = 3, kHdrReplyTo = 4, kHdrTo = 5, kHdrCc = 6,
    kHdrForward = 7, kHdrMessageID = 8, kHdrInReplyTo = 9, kHdrReferences = 10, kHdrNewsgroups = 11,
    kHdrResentFrom = 12, kHdrResentReplyTo = 13, kHdrResentTo = 14, kHdrResentCc = 15, kHdrReceived = 16,
    kHdrPriority = 17, kHdrPrecedence = 18, kHdrXPriority = 19, kHdrMGSiteID = 20, kHdrMGReceipt = 21,
    kHdrMGIconID = 22, kHdrMGFormID = 23, kHdrMGServerTZ = 24, kHdrMGOptions = 25, kHdrMGFormData = 26,
    kHdrSensitivity = 27, kHdrMSMailPriority = 28, kHdrMGMachineGenerated = 29, kHdrDispositionTo = 30,
    kHdrMGThreadID = 31,
};

// The kind of a header line (the name before the first ':', trailing blanks ignored, compared
// without regard to case); 0 for an unknown name or a line without ':'.
int32_t ClassifyHeader(const char* text);
// A newsgroup name: letters, digits and ".-_+&", its first '.' neither first nor last.
bool IsNewsgroupName(const char* text);

// One envelope recipient of the decoder's list.
struct tIMRFCdRecipient {
    int32_t Matched;  // a To or Cc header named it
    tResolvedName name;
};

// The message summary the decoder keeps for the item record.
struct tIMRFCdInfo {
    uint32_t SiteID;
    uint32_t MessageNumber;
    uint32_t ThreadSite;
    uint32_t ThreadNumber;
    uint32_t Reserved;
    int16_t IconID;
    int16_t FormID;
    uint32_t Date;  // seconds since 1904, UTC
    uint16_t Flags;
    int32_t SenderTZ;
    char Subject[601];
    tResolvedName Sender;  // its alias is the From address
    uint32_t Reserved2;
    uint16_t CharSet;
    uint16_t XMGPClass7;
};

class CIMRFCd : public CInetMsg {
  public:
    CIMRFCd();
    ~CIMRFCd() override;

    // Stores the character set in the message-event part. 0.
    int32_t IInetMsg(CDocBuf* output, int16_t charset) override;

    // Starts a message with its envelope. smtpData: the lines come from an SMTP DATA transfer, so
    // a leading transparency dot is removed from body lines; other callers (IMAP APPEND, the
    // collectors, nested decoders) keep a line's "..". 0, 7001 without a connection, else the
    // result of IInetMsg.
    int32_t Open(int64_t logTaskID, const char* gatewayName, CMGConnObject* conn, int16_t objID, int16_t reqID,
                 uint32_t receivedTime, const char* peerName, const char* envelopeSender, const char* senderIP,
                 const char* myIP, const char* heloName, uint8_t addMessageID, uint8_t authenticated,
                 uint8_t authCanRelay, uint8_t noRules, bool smtpData = false);
    // The open that every creator of a decoder calls: the plain decoder's is Open with the log id
    // first; the MIME decoder first reads its own configuration and sets up its HTML body.
    virtual int32_t OpenWithEnvelope(uint64_t logId, const char* gatewayName, CMGConnObject* conn, int16_t objID,
                                     int16_t reqID, uint32_t receivedTime, const char* peerName,
                                     const char* envelopeSender, const char* senderIP, const char* myIP,
                                     const char* heloName, uint8_t addMessageID, uint8_t authenticated,
                                     uint8_t authCanRelay, uint8_t noRules, bool smtpData = false);

    // One input line without its line end, or null for the end of input.
    void Line(const char* text);
    void Line(const char* text, size_t length);

    // Message events (the requests of the upload).
    [[nodiscard]] int32_t Header(tInetMsgHeader* header) override;  // header may be null
    void Name(tResolvedName* name) override;
    int32_t References(const void* data, uint64_t length) override;
    int32_t StyleData(const void* data, uint64_t length) override;
    int32_t DocEditData(const void* data, uint64_t length) override;
    [[nodiscard]] int32_t Data(const void* data, uint64_t length) override;
    int32_t FormData(const void* data, uint64_t length) override;
    int32_t ResFork(const void* data, uint64_t length) override;
    int32_t DataFork(const void* data, uint64_t length) override;
    int32_t EndOfMessage() override;

    virtual int32_t GetMIMEDecodingLogging() { return 0; }
    virtual void SetMIMEDecodingLogging(int32_t) {}
    // One complete header line for the subclass; the plain decoder saves it in the header text and
    // passes it to BodyLine (null: the end of the headers, an empty line).
    virtual void HeaderLine(const char* line, size_t length);
    // One body line; the plain decoder writes it as body text with a CR after it. Null: end of body.
    virtual void BodyLine(const char* line, size_t length);
    // Raw body bytes; the plain decoder passes them to Data.
    virtual int32_t BodyData(const void* data, uint64_t length);

    // The header processing of one complete header line (name, ':', value).
    void ProcessHeaderField(const char* text);
    // The header rules on a header line (continuation lines joined), a mark ("^" the start, "."
    // the end of the message, "@" an attachment), null (the end of the headers) or a pseudo
    // header "RCPTTO: addr" / "BADRCPTTO: addr"; carries out the actions of every matching rule.
    // 1 when an action dropped or replaced the header (the caller does not process it), else 0.
    int32_t ApplyMailRules(const char* text);
    // The body rules on the collected body text, then the end-of-message rules.
    void ApplyBodyRules();
    // Gives back the rule sets this message holds.
    void ReleaseRuleCheckers();
    int32_t AddEnvelopeRecipient(const tResolvedName* name);
    int32_t AddBadRecipient(const char* address);
    void DisableRules() { RulesOff = 1; }
    // A link and an image source found in a body: counted (#URL, #IMG) for the link rules.
    void CheckLink(const char* url);
    void CheckImage(const char* url);
    // Body text for the body rules: kept only while a held rule set has body rules, at most
    // 1,000,000 bytes in all (more is dropped). length 0: the text's own length. 0.
    int32_t AppendBodyRuleText(const char* text, size_t length);
    void ResetBodyRuleText() { BodyRuleText.clear(); }
    static constexpr size_t kMaxBodyRuleText = 1000000;

    // Log levels: the decoder's own (0 to 9) and the owning SMTP session's; values outside 0 to 9
    // are ignored.
    int32_t GetMailDecodingLogging() const { return MailDecodingLogging; }
    void SetMailDecodingLogging(int32_t level) {
        if (level >= 0 && level <= 9) MailDecodingLogging = level;
    }
    int32_t GetSMTPServerLogging() const { return SMTPServerLogging; }
    void SetSMTPServerLogging(int32_t level) {
        if (level >= 0 && level <= 9) SMTPServerLogging = level;
    }

    // The recipient list.
    int32_t AddListRecipient(const tIMRFCdRecipient* entry);
    const tIMRFCdRecipient* GetListRecipient(int32_t i) const;
    bool FindRecipientAlias(const char* text) const;
    const char* GetRecipientAlias(int32_t i) const;
    int32_t RecipientCount() const { return int32_t(Recipients.size()); }
    void AddNameOnce(tResolvedName* name);

    // Summary setters of the part decoders.
    void SetFormID(int16_t id) { MsgInfo.FormID = id; }
    void SetIconID(int16_t id);
    void SetCharset(uint16_t cs);
    void SetSubject(const char* text, uint16_t charset);
    void SetDate(uint32_t time);
    void SetIds(uint32_t messageNumber, uint32_t siteID, uint32_t threadNumber, uint32_t threadSite, uint32_t value);
    void SetFlags(uint16_t flags);
    // Counters of the whole gateway: messages the rules marked as spam, and refused.
    static uint64_t SpamCount, RejectCount;
    void SetSender(const char* name, const char* address);

    // Upload helpers.
    int32_t SendData(int16_t objID, int16_t reqID, uint16_t kind, const void* data, uint64_t length);
    void SetBodyLength(uint64_t offset, bool alternate);
    void AddTraceRecord(uint8_t type, uint32_t time, const char* format, ...) __attribute__((format(printf, 4, 5)));
    int32_t SendSavedHeaders(const char* text, size_t length);

    // Attachments. record: the 58-byte attachment record of the part decoder (may be null).
    int32_t BeginAttachment(const char* name, const uint8_t* record, uint16_t type, uint16_t charset,
                            uint8_t objType, uint16_t value);
    int32_t EndAttachment();
    // Object data of the attachment begun last: the record's head gets its object and request
    // ids, the kind and the index (-1 none). The link's code, or kIMRFCdErrNoObject.
    int32_t SendAttachmentRecord(uint8_t* record, uint16_t kind, int16_t index, int length, bool indexed);
    // One record of the given kind (4 people, 5 resources or home addresses) per address of the
    // attachment begun last, indexed from 0: "address,gateway name" as an item name.
    void SendAddressRecords(uint16_t kind, const std::vector<std::string>& addresses);
    // A stream of the attachment begun last (field data 20, description 6) in pieces of at most
    // 1046 bytes, bit 15 set on the last one; the first failed send ends it and is returned.
    int32_t SendAttachmentStream(uint16_t kind, const void* data, uint64_t length);
    // Takes the attachment ended last back out of the message (its index is free again). 0.
    int32_t RemoveLastAttachment();
    // A message passed by another server of the product (XMGP): one MGP message of its own core
    // server, unwrapped from its frame. Its ids are changed to this decoder's message or to the
    // attachment in progress and it goes to the core server; the message's summary, the
    // recipients and the ends of data are taken here. Only the object-data kinds that make up a
    // message are passed on; any other is dropped. An attachment record waits for the core
    // server's download request (the attachment's data follows it). size is the record's length
    // as it arrived (a frame carries at most a message body, less than a receive record); the
    // rest reads as zeros.
    void AcceptPacket(int cls, const uint8_t* record, size_t size);
    // The core server's download request for the attachment just begun (class 22 or 63; the
    // record's first word names the message object, the request id is at byte 4). False when the
    // request is not the one awaited (no attachment is waiting, or it names another object).
    bool HandleMGPDownload(int cls, const uint8_t* record);
    // The time the wait for a download request may take, in ticks (7200 = 120 seconds).
    void SetDownloadTimeout(uint32_t ticks) { DownloadTimeoutTicks = ticks; }
    // The next attachment object id of the gateway-wide counter (20000 to 29899, then 20000 again).
    static int16_t NextDownloadID();
    static void ResetDownloadIDs(uint16_t next);
    // A probe of the program's shutdown, checked while waiting for a download request.
    static void SetShutdownProbe(bool (*probe)());

    // The log: a line at level n is written when the decoder's level is at least n.
    void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // ---- state (public: the SMTP session, the part decoders and the rule variables read it) ----
    ZPHandle SavedHeaders = 0;       // the header text, lines ended by CR
    uint32_t LastHeaderLength = 0;
    char* BodyText = nullptr;
    char* HeaderText = nullptr;
    int16_t attObjID = -1;
    int16_t attReqID = 0;
    uint16_t DefaultHeaderCharset = 20005;
    int32_t OpenAttachments = 0;
    char HTMLErrorsOverride[256] = {0};
    int32_t Refused = 0, IsSpammer = 0, Discard = 0, Fatal = 0, SendNDN = 0, Strike = 0, BlacklistSeconds = 0,
            LastSMTPError = 0;
    // Set with Refused and Fatal when a header or the header section passed its limit: the input
    // stops as for a failure, but the fault is the message's, and a sender is not to try it again.
    int32_t HeaderTooLong = 0;
    char NDNText[1025] = {0};
    int32_t InAttachment = 0, DownloadTimedOut = 0, NoDecodeAttach = 0;
    int32_t URLCount = 0, IMGCount = 0, BadRecipientCount = 0, InvisibleText = 0;
    char MessageID[256] = {0};
    int32_t CrashMessageID = 0;
    int32_t XMGPMode = 0;
    uint32_t BytesTransferred = 0;
    uint8_t SubjectConverted = 0, HandleBareLF = 0, CalendarForm = 0, PreserveToAddress = 0;
    char SenderIP[30] = {0}, MyIP[30] = {0}, HeloName[256] = {0};
    uint8_t Authenticated = 0, AuthCanRelay = 0, AddMessageID = 0, SMTPData = 0;
    int64_t LogTaskID = 0;
    char GatewayName[65] = {0};
    CMGConnObject* Conn = nullptr;
    int16_t ObjID = -1, ReqID = 0;
    uint32_t ReceivedTime = 0;
    char PeerName[256] = {0};
    std::vector<tIMRFCdRecipient> Recipients;
    int32_t BCCCount = 0, ToCount = 0, CcCount = 0;
    int32_t StartRulePending = 0, InBody = 0, ItemCreated = 0, DateSeen = 0, CurrentHeaderKind = 0;
    uint64_t BodyBytesSent = 0;
    int32_t IsNewsArticle = 0, NewsgroupCount = 0;
    uint16_t MaxNewsgroups = 10, ReceivedCount = 0, MaxReceived = 30;
    int32_t BodyStarted = 0, InfoChanged = 0, IdsChanged = 0, SubjectChanged = 0;
    tIMRFCdInfo MsgInfo{};
    tResolvedName PendingFrom{};
    char EnvelopeSender[256] = {0};
    int32_t ThreadIdsFound = 0, HaveReplyTo = 0, HaveResentReplyTo = 0, FromSeen = 0;
    int16_t ToIndex = 0, CcIndex = 0, BCCIndex = 0, FwdIndex = 0;
    int32_t RulesOff = 0;
    int32_t MailDecodingLogging = 0;
    int32_t SMTPServerLogging = 0;
    uint8_t AttachmentRecord[58] = {0};
    char AttachmentName[256] = {0};
    uint8_t AttachmentObjType = 0;
    uint16_t AttachmentValue = 0;

    // ---- mail rules ----
    CVarTable Variables;          // the rule variables this message's rules set
    std::string BodyRuleText;     // the text bodies collected for the body rules
    // Owned copies behind BodyText and HeaderText when a rule sets them.
    std::string BodyTextStore, HeaderTextStore;
    CMailRulesBase* MailRules = nullptr;
    CMailRulesBase* DebugRules = nullptr;
    CMailRulesBase* ActiveChecker = nullptr;  // whose match the expressions expand
    char LineBuffer[1026] = {0};

    // Limits of the input: one header (all its lines) and the whole header section.
    static constexpr size_t kMaxHeaderField = 1u << 20;
    static constexpr size_t kMaxHeaderSection = 8u << 20;
    static constexpr size_t kMaxSavedHeaders = 65000;
    static constexpr size_t kBodyPiece = 1046;
    // The crash Message-ID of the restart file (compared with regard to case).
    static void SetCrashMessageID(const char* id);

  protected:
    // Where a log line goes (the program's log; tests take the lines).
    virtual void LogLine(int level, const char* text);
    // A yield between addresses and while waiting: lets the connection's messages in.
    virtual void WaitRound(int32_t* backoff);

    // The header being collected.
    std::string HeaderBuffer;
    bool Collecting = false;
    int32_t CollectKind = 0;  // the kind of the header being collected
    size_t HeaderSectionBytes = 0;

  private:
    // One action of a matched rule; bodyRule: a body or link rule (what = "end of message" or
    // "URL" for the error line). Sets *result to 1 when the header was dropped or replaced.
    void RunRuleAction(const tRuleAction* a, bool bodyRule, const char* what, int32_t* result, bool* endCheck);
    void ExpandRuleText(const char* text);
    void RunLinkRules(const char* url);
    template <typename Check>
    void RunTextRules(Check check, const char* where);
    int32_t SendRecord(uint8_t* record, int length, bool indexed);
    int32_t SendItemRecord(bool calendarType4);
    int32_t SendIds();
    int32_t SendSubject();
    void SendFormID();
    size_t PackName(const tResolvedName* name, uint8_t* at, bool sender, bool calendarType4);
    void EndHeaderSection();
    void FinishHeader();
    // passOn: the line also goes to HeaderLine (a header the decoder adds).
    void StartHeader(const char* text, size_t length, bool passOn);
    void ApplyCommaRule(const char* line, size_t length);
    bool TrustedSender() const;
    void AddFoundName(tResolvedName* name);
    void ProcessAddressHeader(int32_t kind, const char* value, const char* headerText);
    void ProcessFrom(const char* value, bool replyTo);
    void ProcessMessageID(const char* value);
    void ProcessInReplyTo(const char* value);
    void ProcessReferences(const char* value);
    void ProcessNewsgroups(const char* value);
    void ProcessFormData(const char* value);
    void ProcessDispositionTo(const char* value);
    void ProcessThreadID(const char* value);
    void ProcessSubject(const char* value);
    void SetPriority(int priority, const char* value, bool precedence);
    void ProcessDate(const char* value);
    bool ProcessImportanceHeader(int32_t kind, const char* value);
    void ProcessMGReceipt(const char* value);
    void ProcessMGOptions(const char* value);
    bool ProcessMGHeader(int32_t kind, const char* value);
    void MarkChanged() {
        if (ItemCreated) InfoChanged = 1;
    }
    void AppendSaved(const char* line, size_t length);
    int32_t FlushBody(bool last);
    // Waits until the core server's download request has named the attachment's object: 0, or
    // kIMRFCdErrLinkLost when the link failed, the program stops or the time ran out.
    int32_t AwaitDownloadRequest();

    uint8_t BodyBuffer[kBodyPiece] = {0};
    size_t BodyPending = 0;
    uint32_t DownloadTimeoutTicks = 7200;
    bool WaitingForDownload = false;
    CNestedAttachment* Nested = nullptr;
    std::string LineScratch;
};
