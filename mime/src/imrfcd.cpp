// The inbound message decoder: the object, opening it with the envelope, the line intake (header
// collection with continuation lines, the synthesised Date and Message-ID, envelope recipients as
// blind copies) and the plain decoder's body path.
#include "mime/imrfcd.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "charset/charset.h"
#include "charset/crc.h"
#include "mgp/mgp_conn.h"
#include "mime/inet_date.h"
#include "mime/mail_rules.h"
#include "mime/name_trans.h"
#include "zp/cfg_fields.h"
#include "zp/zp_clock.h"
#include "zp/zp_codepage.h"
#include "zp/zp_config.h"
#include "zp/zp_log.h"
#include "zp/zp_random.h"
#include "zp/zp_task.h"
#include "zp/zp_tasklist.h"

namespace {

// Copies at most size - 1 bytes and terminates.
void RfcdCopy(char* dst, size_t size, const char* src) {
    // A zero size leaves no room even for the terminator, so dst is not touched. A null src is
    // copied as an empty string.
    if (!size) return;
    size_t n = src ? strnlen(src, size - 1) : 0;
    // The cut is made by bytes: with size 4, "abcdef" becomes "abc". memmove allows src to lie
    // inside dst.
    if (n) memmove(dst, src, n);
    dst[n] = 0;
}

bool RfcdBlank(char c) { return c == ' ' || c == '\t'; }

// The address headers whose addresses the comma rule keeps apart.
bool RfcdAddressKind(int32_t kind) {
    switch (kind) {
        case kHdrFrom: case kHdrReplyTo: case kHdrTo: case kHdrCc: case kHdrForward: case kHdrResentFrom:
        case kHdrResentReplyTo:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The logging level is copied here once and clamped to 0..9, and Log filters by that copy. LogLine
// looks at the module's current level again on each call.
CIMRFCd::CIMRFCd() {
    try {
        Recipients.reserve(100);
    } catch (const std::bad_alloc&) {
        // The list is made on the first append.
    }
    MailDecodingLogging = gLogModules[kLogIMRFCd].level;
    if (MailDecodingLogging < 0) MailDecodingLogging = 0;
    if (MailDecodingLogging > 9) MailDecodingLogging = 9;
}

int32_t CIMRFCd::IInetMsg(CDocBuf*, int16_t cs) {
    charset = cs;
    return 0;
}

// A negative module level silences the decoder. The text goes out through "%s", so percent signs
// taken from a message are not read as format directives.
void CIMRFCd::LogLine(int level, const char* text) {
    if (gLogModules[kLogIMRFCd].level < 0) return;
    LogSetLevel(level == 0 ? -1 : level);
    LogPrefix(gLogModules[kLogIMRFCd].name, LogTaskID ? LogTaskID : LogCurrentTask());
    LogPrintf("%s", text);
}

// Lines above the decoder's level are dropped before formatting, though the caller's arguments
// have been evaluated by then. Longer text is cut to 1535 characters.
void CIMRFCd::Log(int level, const char* format, ...) {
    if (MailDecodingLogging < level) return;
    char buf[1536];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    LogLine(level, buf);
}

// One turn of a wait loop: the connection's idle procedure, if there is one, runs before the
// back-off. The caller owns the counter and passes the same one each turn.
void CIMRFCd::WaitRound(int32_t* backoff) {
    if (Conn && Conn->fIdleProc) Conn->fIdleProc();
    PollBackoff(backoff, 5, 20);
}

int32_t CIMRFCd::OpenWithEnvelope(uint64_t logId, const char* gatewayName, CMGConnObject* conn, int16_t objID,
                                  int16_t reqID, uint32_t receivedTime, const char* peerName,
                                  const char* envelopeSender, const char* senderIP, const char* myIP,
                                  const char* heloName, uint8_t addMessageID, uint8_t authenticated,
                                  uint8_t authCanRelay, uint8_t noRules, bool smtpData) {
    return Open(int64_t(logId), gatewayName, conn, objID, reqID, receivedTime, peerName, envelopeSender, senderIP,
                myIP, heloName, addMessageID, authenticated, authCanRelay, noRules, smtpData);
}

// Resets the object, so one decoder can take several messages in turn. Recipients must be added
// after this call, because it empties the list. Null strings are stored as empty ones. Without a
// connection it returns an error once the state is set but before the rules exist.
int32_t CIMRFCd::Open(int64_t logTaskID, const char* gatewayName, CMGConnObject* conn, int16_t objID, int16_t reqID,
                      uint32_t receivedTime, const char* peerName, const char* envelopeSender, const char* senderIP,
                      const char* myIP, const char* heloName, uint8_t addMessageID, uint8_t authenticated,
                      uint8_t authCanRelay, uint8_t noRules, bool smtpData) {
    // 1. The per-message state.
    Recipients.clear();
    BCCCount = ToCount = CcCount = 0;
    OpenAttachments = 0;
    Refused = IsSpammer = Discard = Fatal = SendNDN = Strike = BlacklistSeconds = LastSMTPError = 0;
    HeaderTooLong = 0;
    NDNText[0] = 0;
    InAttachment = DownloadTimedOut = NoDecodeAttach = 0;
    URLCount = IMGCount = BadRecipientCount = InvisibleText = 0;
    XMGPMode = 0;
    BytesTransferred = 0;
    // The "^" rules mark the start of a message. Whichever comes first of the end of Open, a
    // header line or a recipient runs them and clears this flag, so they run ahead of the other
    // rule input.
    StartRulePending = 1;
    InBody = ItemCreated = DateSeen = CurrentHeaderKind = 0;
    HeaderBuffer.clear();
    // clear() alone keeps the capacity; this asks for the memory of a long header to be given back
    // between messages.
    HeaderBuffer.shrink_to_fit();
    Collecting = false;
    HeaderSectionBytes = 0;
    BodyStarted = InfoChanged = IdsChanged = SubjectChanged = 0;
    SubjectConverted = 0;
    MessageID[0] = 0;
    CrashMessageID = 0;
    attObjID = -1;
    attReqID = 0;
    ZPDisposeHandle(SavedHeaders);
    LastHeaderLength = 0;
    ThreadIdsFound = HaveReplyTo = HaveResentReplyTo = FromSeen = 0;
    ReceivedCount = 0;
    IsNewsArticle = NewsgroupCount = 0;
    RulesOff = 0;
    HTMLErrorsOverride[0] = 0;
    WaitingForDownload = false;
    picturesEmbedded = 0;
    RfcdCopy(PeerName, sizeof PeerName, peerName);

    // 2. The limits of the configuration.
    int16_t v;
    // A configured 0 is kept here and means no limit in ProcessNewsgroups. The Received limit
    // below differs: zero or a negative value falls back to 30.
    MaxNewsgroups = GetCfgShort(nullptr, &v, kCfgFormMain, 2405, 0) ? uint16_t(v) : 10;
    MaxReceived = GetCfgShort(nullptr, &v, kCfgFormMail, 1205, 0) && v > 0 ? uint16_t(v) : 30;
    // 20005 acts as "nothing configured": SetCharset and ProcessSubject use this field only when
    // it holds another value.
    DefaultHeaderCharset = GetCfgShort(nullptr, &v, kCfgFormMail, 1610, 0) && v ? uint16_t(v) : 20005;

    // 3. The summary, with ids of its own until the Message-ID names others.
    MsgInfo = tIMRFCdInfo{};
    MsgInfo.SiteID = MsgInfo.ThreadSite = 1000000000u;
    {
        char seed[256];
        snprintf(seed, sizeof seed, "%.200s@%lu:%ld", PeerName, (unsigned long)ZPNow(), long(ZPTickCount()));
        // Message and thread get the same number, so a message without usable ids forms a thread
        // of its own. Time and tick count in the seed tell messages from the same peer apart.
        MsgInfo.MessageNumber = MsgInfo.ThreadNumber = CalcCRC32(seed, strlen(seed));
    }

    // 4. The message's character set: the core server's when it exchanges text as UTF-8.
    uint16_t serverCP = conn ? conn->ServerCodePage() : kCPUTF8;
    if (serverCP == kCPUTF8) {
        MsgInfo.CharSet = kCPUTF8;
    } else {
        uint16_t cp = serverCP;
        // UTF-8 was handled above, so this catches the other Unicode code pages and uses 1252 in
        // their place before the lookup.
        if (IsUnicodeCP(cp)) cp = 1252;
        MsgInfo.CharSet = GetInternetCodePage(cp);
    }

    // 5. The envelope.
    ToIndex = CcIndex = BCCIndex = FwdIndex = 0;
    PendingFrom = tResolvedName{};
    BodyPending = 0;
    BodyBytesSent = 0;
    LogTaskID = logTaskID;
    RfcdCopy(GatewayName, sizeof GatewayName, gatewayName);
    Conn = conn;
    ObjID = objID;
    ReqID = reqID;
    ReceivedTime = receivedTime;
    RfcdCopy(EnvelopeSender, sizeof EnvelopeSender, envelopeSender);
    // The envelope sender stands in as the message's sender until a From or Reply-To header
    // replaces it.
    RfcdCopy(MsgInfo.Sender.fullAddress, sizeof MsgInfo.Sender.fullAddress, envelopeSender);
    RfcdCopy(SenderIP, sizeof SenderIP, senderIP);
    RfcdCopy(MyIP, sizeof MyIP, myIP);
    RfcdCopy(HeloName, sizeof HeloName, heloName);
    AddMessageID = addMessageID;
    Authenticated = authenticated;
    AuthCanRelay = authCanRelay;
    SMTPData = smtpData ? 1 : 0;
    // The 14 characters include the '@', so "Mailer-Daemon@host" matches but "Mailer-Daemons@host"
    // does not. The flag is the one X-MG-MachineGenerated sets.
    if (strcasecmp(EnvelopeSender, "Mailer-Daemon") == 0 || strncasecmp(EnvelopeSender, "Mailer-Daemon@", 14) == 0)
        MsgInfo.Flags |= 0x400;

    // 6. The attachment record.
    memset(AttachmentRecord, 0, sizeof AttachmentRecord);
    AttachmentName[0] = 0;
    AttachmentObjType = 0;
    AttachmentValue = 0;
    if (!conn) return kIMRFCdErrNoConn;

    // 7. The rules: the current sets of both documents, held to the end of this message.
    ReleaseRuleCheckers();
    BodyRuleText.clear();
    Variables.Clear();
    if (!noRules) {
        MailRules = new (std::nothrow) CMailRules(this);
        DebugRules = new (std::nothrow) CSMTPDebugRules(this);
    }
    if (noRules) {
        RulesOff = 1;
    } else if (StartRulePending) {
        ApplyMailRules("^");
        StartRulePending = 0;
    }
    // 8.
    return IInetMsg(nullptr, int16_t(serverCP));
}

// A null text is the end-of-message mark, not an empty line.
void CIMRFCd::Line(const char* text) { Line(text, text ? strlen(text) : 0); }

// Takes the message line by line, and the order of the tests matters: a discarded or failed
// message swallows everything, even the end mark; then come the end mark, the lost connection, the
// body, and last the header lines. A header is processed only when the next one, or the empty
// line, shows that it is complete.
void CIMRFCd::Line(const char* text, size_t length) {
    if (Discard || Fatal) return;
    if (!text) {
        EndOfMessage();
        return;
    }
    // Counted before the checks below, so the lines of a refused message count too. Line ends are
    // not included.
    BytesTransferred += uint32_t(length);
    if (!Conn || Conn->fState != kConnLoggedIn) {
        if (!Refused) Log(1, "Connection to the core server lost, message refused");
        // The store failed, not the message: the sender is to try again later (4xx), never told
        // that the message itself was refused (5xx).
        Refused = Fatal = 1;
        InBody = 1;
        return;
    }
    if (InBody) {
        // A refused message is still read to its end, but its body lines go no further.
        if (!Refused) {
            BodyStarted = 1;
            BodyLine(text, length);
        }
        return;
    }
    if (StartRulePending) {
        ApplyMailRules("^");
        StartRulePending = 0;
    }
    // The extra byte stands for the line end. This limit covers all headers together, while
    // kMaxHeaderField applies to one header with its continuation lines.
    HeaderSectionBytes += length + 1;
    if (HeaderSectionBytes > kMaxHeaderSection) {
        Log(1, "Header section longer than %zu bytes, message refused", kMaxHeaderSection);
        Refused = Fatal = HeaderTooLong = 1;
        return;
    }
    if (length == 0) {
        EndHeaderSection();
        return;
    }
    // Headers are handled as C strings from here on, so a NUL would hide the rest of the line from
    // the rules and the classification. Only Refused is set, so reading goes on.
    if (memchr(text, 0, length)) {
        if (!Refused) Log(1, "NUL character in a header line, message refused");
        Refused = 1;
        // The line is not collected; its continuation lines join the header before it.
        return;
    }
    if (RfcdBlank(text[0])) {
        // A continuation line.
        if (!Collecting) {
            Log(1, "Out of memory error");
            Refused = Fatal = 1;
            return;
        }
        if (HeaderBuffer.size() + length > kMaxHeaderField) {
            Log(1, "Header longer than %zu bytes, message refused", kMaxHeaderField);
            Refused = Fatal = HeaderTooLong = 1;
            return;
        }
        try {
            // The line is joined with its leading blank and no line break: "Subject: one" followed
            // by " two" becomes "Subject: one two".
            HeaderBuffer.append(text, length);
        } catch (const std::bad_alloc&) {
            Log(1, "Out of memory buffering continuation header");
            Refused = Fatal = 1;
            return;
        }
        if (!Refused) HeaderLine(text, length);
        ApplyCommaRule(text, length);
        return;
    }
    // A new header: the one collected so far is complete.
    if (Collecting) FinishHeader();
    // Finishing the header before ran rules and header processing, so the state is tested again
    // before the new line is taken.
    if (Fatal) return;
    if (length > kMaxHeaderField) {
        Log(1, "Header longer than %zu bytes, message refused", kMaxHeaderField);
        Refused = Fatal = HeaderTooLong = 1;
        return;
    }
    // The text is kept as it came; the header is collected without its trailing white space.
    if (!Refused) HeaderLine(text, length);
    while (length && (RfcdBlank(text[length - 1]) || text[length - 1] == '\r' || text[length - 1] == '\n')) length--;
    // passOn is false because HeaderLine has already been given the untrimmed line.
    StartHeader(text, length, false);
}

// Begins collecting a header. passOn is for a line made by the decoder itself, which has not yet
// gone into the message text.
void CIMRFCd::StartHeader(const char* text, size_t length, bool passOn) {
    if (passOn && length && !Refused) HeaderLine(text, length);
    // A Newsgroups line of 1023 characters was cut at the reader's line limit: its last group is
    // incomplete.
    if (length == 1023 && strncasecmp(text, "Newsgroups", 10) == 0) {
        const void* comma = nullptr;
        for (size_t i = length; i-- > 0;)
            if (text[i] == ',') {
                comma = text + i;
                break;
            }
        // The cut drops the last comma and what follows: "...,comp.lang.c,comp.la" ends with
        // "comp.lang.c". A line without a comma is kept whole.
        if (comma) length = size_t(static_cast<const char*>(comma) - text);
    }
    try {
        HeaderBuffer.assign(text, length);
    } catch (const std::bad_alloc&) {
        Log(1, "Out of memory buffering header");
        Refused = Fatal = 1;
        return;
    }
    Collecting = true;
    // The kind comes from the first line and serves the comma rule for the continuation lines too,
    // which carry no name of their own.
    CollectKind = ClassifyHeader(HeaderBuffer.c_str());
    ApplyCommaRule(text, length);
}

// Addresses on consecutive lines of an address header are kept apart: a line that does not end
// with ',' and whose text after its last separator holds an address gets a ','.
void CIMRFCd::ApplyCommaRule(const char* line, size_t length) {
    if (!Collecting) return;
    if (!RfcdAddressKind(CollectKind)) return;
    if (length && line[length - 1] == ',') return;
    // Whether the text after the last ',' outside quotes and comments holds an '@' outside them.
    bool quoted = false;
    int depth = 0;
    bool address = false;
    for (size_t i = 0; i < length; i++) {
        char c = line[i];
        // A backslash inside quotes or a comment takes the next character with it, so an escaped
        // quote or parenthesis does not end them.
        if ((quoted || depth) && c == '\\') {
            i++;
            continue;
        }
        if (quoted) {
            if (c == '"') quoted = false;
        } else if (c == '"' && !depth) {
            quoted = true;
        } else if (c == '(') {
            depth++;
        } else if (c == ')' && depth) {
            depth--;
        } else if (c == ',' && !depth) {
            // Each separator starts a new entry, so in the end the flag tells about the last entry
            // alone.
            address = false;
        } else if (c == '@' && !depth) {
            address = true;
        }
    }
    if (!address) return;
    try {
        HeaderBuffer.push_back(',');
    } catch (const std::bad_alloc&) {
        Log(1, "Out of memory buffering header");
        Refused = Fatal = 1;
    }
}

void CIMRFCd::FinishHeader() {
    // The collecting state is cleared and the text moved out first, so the buffer is empty while
    // the rules and the processing run.
    Collecting = false;
    std::string text;
    text.swap(HeaderBuffer);
    const char* t = text.c_str();
    // Subject and From are taken before the rules run, so that the rules see them.
    bool early = (strncasecmp(t, "Subject", 7) == 0 || strncasecmp(t, "From", 4) == 0) && [&] {
        const char* p = t + (strncasecmp(t, "Subject", 7) == 0 ? 7 : 4);
        while (RfcdBlank(*p)) p++;
        // The colon must follow, with blanks allowed between, so "Subjects:" or "From-Name:" is
        // not taken early.
        return *p == ':';
    }();
    if (early) ProcessHeaderField(t);
    // A nonzero result from the rules keeps a header from being processed. Subject and From have
    // been processed by then, so for them the result holds nothing back.
    if (ApplyMailRules(t) == 0 && !early) ProcessHeaderField(t);
}

// Runs once the empty line arrives, in a fixed order: the last header is finished, a missing
// Message-ID and date are supplied, unnamed envelope recipients are added, and then the header is
// closed.
void CIMRFCd::EndHeaderSection() {
    // Nothing is completed for a refused message; setting InBody makes Line swallow the rest.
    if (Refused) {
        InBody = 1;
        Collecting = false;
        HeaderBuffer.clear();
        return;
    }
    // The header still being collected is complete (its Message-ID counts for the next step).
    if (Collecting) FinishHeader();
    if (Fatal) return;
    if (AddMessageID && !MessageID[0]) {
        char domain[257] = {0};
        GetCfgString(nullptr, domain, sizeof domain, kCfgFormMain, kCfgHostName, 0);
        char line[1024];
        snprintf(line, sizeof line, "Message-id: <mg.%u.%lu@%s>", unsigned(ZPNow()), (unsigned long)ZPRandom32(0),
                 domain);
        // The line passes through the normal path, so it appears in the message text and sets the
        // ids as a received Message-ID would.
        StartHeader(line, strlen(line), true);
        if (Fatal) return;
        FinishHeader();
    }
    // DateSeen is set only by a date that could be read, so an unreadable Date header also leads
    // here.
    if (!DateSeen) {
        char date[1019];
        FormatInetDate(ZPNow(), date, sizeof date, 0, kZPTZUTC);
        try {
            // The buffer is filled directly, without HeaderLine: the date reaches the rules and
            // the summary but is not added to the message text.
            HeaderBuffer = std::string("Date: ") + date;
        } catch (const std::bad_alloc&) {
            Log(1, "Out of memory adding Date: header");
            Fatal = 1;
            return;
        }
        Collecting = true;
        FinishHeader();
    }
    // Envelope recipients that no To or Cc header named become blind copies.
    if (ReqID == 0) {
        for (size_t i = 0; i < Recipients.size(); i++) {
            tIMRFCdRecipient& e = Recipients[i];
            // ProcessAddressHeader sets Matched when To or Cc names the recipient. With envelope
            // recipients a and b and "To: a", only b is added here.
            if (e.Matched) continue;
            e.Matched = 1;
            if (!XMGPMode) e.name.nameType = 3;
            // Name takes a pointer it could write through, so it gets a copy and the list entry
            // keeps its contents.
            tResolvedName copy = e.name;
            Name(&copy);
            if (!XMGPMode) BCCCount++;
        }
    }
    InBody = 1;
    // ProcessFrom left the bare Reply-To address in the sender and kept its display form aside;
    // the display form takes its place now.
    if (PendingFrom.fullAddress[0])
        RfcdCopy(MsgInfo.Sender.fullAddress, sizeof MsgInfo.Sender.fullAddress, PendingFrom.fullAddress);
    if (!XMGPMode) {
        // Writes the empty line between header and body. The rules then get a null text as the
        // mark that the headers are over.
        HeaderLine(nullptr, 0);
        ApplyMailRules(nullptr);
    }
    (void)Header(nullptr);
    // With a nonzero ReqID, AddFoundName only collected the names; they are handed on here, after
    // the header has been closed.
    if (ReqID != 0)
        for (size_t i = 0; i < Recipients.size(); i++) {
            tResolvedName copy = Recipients[i].name;
            Name(&copy);
        }
}

// ---- the plain decoder's text path ---------------------------------------------------------------

void CIMRFCd::AppendSaved(const char* line, size_t length) {
    if (!SavedHeaders) {
        SavedHeaders = ZPNewHandle(0);
        // Without memory the saved copy is given up, and decoding goes on.
        if (!SavedHeaders) return;
    }
    uint64_t have = ZPGetHandleSize64(SavedHeaders);
    // The size is tested before the append, so the line that crosses the limit is still stored
    // whole.
    if (have >= kMaxSavedHeaders) return;  // only the first 65,000 bytes are ever sent
    if (length) ZPAppendToHandle(line, SavedHeaders, uint32_t(length));
    ZPAppendToHandle("\r", SavedHeaders, 1);
}

void CIMRFCd::HeaderLine(const char* line, size_t length) {
    if (!line) {
        BodyLine("", 0);
        return;
    }
    // The length of the latest header with its continuation lines, one byte added for each CR:
    // lines of 20 and 10 characters give 21 + 11 = 32, the same bytes AppendSaved writes.
    if (length && RfcdBlank(line[0])) LastHeaderLength += uint32_t(length + 1);
    else LastHeaderLength = uint32_t(length + 1);
    AppendSaved(line, length);
    BodyLine(line, length);
}

void CIMRFCd::BodyLine(const char* line, size_t length) {
    if (!line) {
        (void)Data(nullptr, 0);
        return;
    }
    // The transparency dot of an SMTP DATA transfer; other sources keep their lines as they are.
    if (SMTPData && length >= 2 && line[0] == '.' && line[1] == '.') {
        // "..text" becomes ".text". A line with a single leading dot is left alone.
        line++;
        length--;
    }
    try {
        // Line and CR are put together in a buffer kept between calls, so Data receives them in
        // one piece.
        LineScratch.assign(line, length);
        LineScratch.push_back('\r');
    } catch (const std::bad_alloc&) {
        Log(1, "Out of memory storing a body line");
        Refused = Fatal = 1;
        return;
    }
    (void)Data(LineScratch.data(), LineScratch.size());
}

// Raw bytes go straight through, with no dot removed and no CR added.
int32_t CIMRFCd::BodyData(const void* data, uint64_t length) { return Data(data, length); }

// ---- rules, recipients and the summary setters ----------------------------------------------------


int32_t CIMRFCd::AddEnvelopeRecipient(const tResolvedName* name) {
    if (!name) return kInetMsgErrBadCall;
    tIMRFCdRecipient e{};
    e.name = *name;
    // The recipient is in the list before the rules run, and a failure to store it returns before
    // them. Otherwise the caller gets the result of the RCPTTO rules.
    int32_t r = AddListRecipient(&e);
    if (r) return r;
    if (StartRulePending) {
        ApplyMailRules("^");
        StartRulePending = 0;
    }
    char line[1024];
    snprintf(line, sizeof line, "RCPTTO: %s", name->fullAddress);
    return ApplyMailRules(line);
}

// A rejected address is shown to the rules but not put in the recipient list.
int32_t CIMRFCd::AddBadRecipient(const char* address) {
    if (StartRulePending) {
        ApplyMailRules("^");
        StartRulePending = 0;
    }
    char line[1024];
    snprintf(line, sizeof line, "BADRCPTTO: %s", address ? address : "");
    return ApplyMailRules(line);
}

int32_t CIMRFCd::AddListRecipient(const tIMRFCdRecipient* entry) {
    if (!entry) return kInetMsgErrBadCall;
    try {
        // The list grows by 100 entries at a time. If memory runs out it stays as it was, and the
        // caller gets an error code.
        if (Recipients.size() == Recipients.capacity()) Recipients.reserve(Recipients.size() + 100);
        Recipients.push_back(*entry);
    } catch (const std::bad_alloc&) {
        return kInetMsgErrMemory;
    }
    return 0;
}

// The pointer leads into the list and may become invalid when an entry is added. An index out of
// range gives null.
const tIMRFCdRecipient* CIMRFCd::GetListRecipient(int32_t i) const {
    if (i < 0 || size_t(i) >= Recipients.size()) return nullptr;
    return &Recipients[size_t(i)];
}

bool CIMRFCd::FindRecipientAlias(const char* text) const {
    if (!text) return false;
    for (const tIMRFCdRecipient& e : Recipients)
        if (strcasecmp(e.name.fullAddress, text) == 0) return true;
    return false;
}

// Gives an empty string, not null, for an index out of range.
const char* CIMRFCd::GetRecipientAlias(int32_t i) const {
    const tIMRFCdRecipient* e = GetListRecipient(i);
    return e ? e->name.fullAddress : "";
}

// The same address under another name type counts as a different entry and is passed on.
void CIMRFCd::AddNameOnce(tResolvedName* name) {
    if (!name) return;
    for (const tIMRFCdRecipient& e : Recipients)
        if (e.name.nameType == name->nameType && strcasecmp(e.name.fullAddress, name->fullAddress) == 0) return;
    Name(name);
}

void CIMRFCd::SetIconID(int16_t id) {
    if (MsgInfo.IconID == id) return;
    MsgInfo.IconID = id;
    // Before the item exists there is nothing stored to update, so only the summary changes.
    if (ItemCreated) IdsChanged = 1;
}

void CIMRFCd::SetCharset(uint16_t cs) {
    if (cs == 20005 && DefaultHeaderCharset != 20005) cs = DefaultHeaderCharset;
    // Setting the same character set again does not mark the message as changed.
    if (cs == MsgInfo.CharSet) return;
    MsgInfo.CharSet = cs;
    MarkChanged();
}

// A cs of 0 says that the text is already in the message's character set, so it is copied without
// conversion.
void CIMRFCd::SetSubject(const char* text, uint16_t cs) {
    const char* t = text ? text : "";
    if (cs && cs != MsgInfo.CharSet) {
        CharsetConvertString(t, cs, MsgInfo.Subject, sizeof MsgInfo.Subject, MsgInfo.CharSet, kLineEndNone);
        SubjectConverted = 1;
    } else {
        RfcdCopy(MsgInfo.Subject, sizeof MsgInfo.Subject, t);
    }
    SubjectChanged = 1;
}

void CIMRFCd::SetDate(uint32_t time) {
    MsgInfo.Date = time;
    InfoChanged = 1;
}

// Zero means "keep the current value" for all arguments except the message number, which is stored
// as given.
void CIMRFCd::SetIds(uint32_t messageNumber, uint32_t siteID, uint32_t threadNumber, uint32_t threadSite,
                     uint32_t value) {
    MsgInfo.MessageNumber = messageNumber;
    if (siteID) MsgInfo.SiteID = siteID;
    if (threadNumber) MsgInfo.ThreadNumber = threadNumber;
    if (threadSite) MsgInfo.ThreadSite = threadSite;
    if (value) MsgInfo.Reserved = value;
    InfoChanged = 1;
}

// Replaces the whole word, including the priority and sensitivity bits that header processing has
// set.
void CIMRFCd::SetFlags(uint16_t flags) {
    MsgInfo.Flags = flags;
    InfoChanged = 1;
}

void CIMRFCd::SetSender(const char* name, const char* address) {
    const char* n = name ? name : "";
    const char* a = address ? address : "";
    char curAddress[256], curName[256];
    RfcdCopy(curAddress, sizeof curAddress, MsgInfo.Sender.fullAddress);
    RfcdCopy(curName, sizeof curName, MsgInfo.Sender.userName);
    char clean[256], local[256];
    if (NormalizeAddress(MsgInfo.Sender.fullAddress, clean, sizeof clean, local, sizeof local)) {
        RfcdCopy(curAddress, sizeof curAddress, clean);
        RfcdCopy(curName, sizeof curName, local);
    }
    bool sameAddress = strcasecmp(a, curAddress) == 0;
    // Nothing changes when the address is the same and the name is empty, equal to the current
    // one, or just the address repeated. This keeps InfoChanged from being set for no difference.
    if (sameAddress && (!*n || strcasecmp(n, curName) == 0 || strcasecmp(n, a) == 0)) return;
    RfcdCopy(MsgInfo.Sender.fullAddress, sizeof MsgInfo.Sender.fullAddress, a);
    RfcdCopy(MsgInfo.Sender.userName, sizeof MsgInfo.Sender.userName, n);
    InfoChanged = 1;
}
