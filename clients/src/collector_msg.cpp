// What the collectors' account sessions share: the announcement of each message on the gateway
// link and its decoder, the trace lines, recipient rewriting, the core server's requests, and the
// run of a client dialogue over a connection of the session's own.
#include "clients/collector_msg.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "data/item_header.h"
#include "gwlink/gw_link.h"
#include "mgp/mgp_prims.h"
#include "mime/imrfcd.h"
#include "mime/name_trans.h"
#include "tcpconn/cmd_strm.h"
#include "tcpconn/tcp_conn.h"
#include "zp/cfg_fields.h"
#include "zp/zp_clock.h"
#include "zp/zp_config.h"
#include "zp/zp_console.h"
#include "zp/zp_date.h"
#include "zp/zp_endian.h"
#include "zp/zp_locale.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "zp/zp_tasklist.h"
#include "zp/zp_version.h"

namespace {

CollectorNoTLSLookup gNoTLSLookup = nullptr;

// The version text of the trace lines (the start-up banner's).
constexpr const char* kClientVersion = ZR_VERSION_TEXT;

}  // namespace

void SetCollectorNoTLSLookup(CollectorNoTLSLookup lookup) { gNoTLSLookup = lookup; }
bool CollectorNoTLSFor(const char* host, char protocol) { return gNoTLSLookup && gNoTLSLookup(host, protocol); }

bool IsHeaderNamed(const char* line, const char* name) {
    const size_t n = std::strlen(name);
    if (strncasecmp(line, name, n) != 0) return false;
    const char* p = line + n;
    while (*p == ' ' || *p == '\t') p++;
    return *p == ':';
}

const char* HeaderValue(const char* line) {
    const char* colon = std::strchr(line, ':');
    if (!colon) return nullptr;
    colon++;
    while (*colon == ' ' || *colon == '\t') colon++;
    return colon;
}

bool SameAddress(const char* a, const char* b) {
    const char* atA = std::strrchr(a, '@');
    const char* atB = std::strrchr(b, '@');
    if (!atA || !atB) return false;
    if (atA - a != atB - b || std::strncmp(a, b, size_t(atA - a)) != 0) return false;
    return strcasecmp(atA + 1, atB + 1) == 0;
}

std::string TraceZoneText(int32_t offsetSeconds) {
    char text[16];
    std::snprintf(text, sizeof text, "%+05d", int(offsetSeconds / 36));
    return text;
}

// ---- construction ----------------------------------------------------------------------------------

CCollectorMsg::CCollectorMsg(CMGConnObject* conn, CollectorDecoderFactory factory, const ImportAccount& account,
                             const CollectorSessionKind& kind)
    : CMGServObject(conn), kind_(kind), account_(account), factory_(factory) {
    // The session's own reference: the connection's release (when the link's connection goes)
    // must not delete a session whose task still runs; the handler task deletes it.
    AddRef();
    serviceTag = kind.serviceTag;
    CollectorControl& c = CollectorOf(kind.family);
    connectSeconds_ = c.connectTimeout ? c.connectTimeout : 180;
    lineSeconds_ = c.lineTimeout ? c.lineTimeout : 180;
    sessionSeconds_ = c.sessionTimeout ? c.sessionTimeout : 180;
    ioLimit_ = c.ioLimit ? int32_t(c.ioLimit) : 25;
    ResetDecoder();
    GWLinkAddUser();
    c.activeSessions++;
    busyKey_ = CollectorSessionBegins(kind.family, account_);
}

CCollectorMsg::~CCollectorMsg() {
    destroying_ = true;
    WaitForRequests();
    delete decoder_;
    decoder_ = nullptr;
    Disconnect();
    GWLinkRemoveUser();
    if (!busyKey_.empty()) CollectorSessionEnds(kind_.family, busyKey_);
    CollectorOf(kind_.family).activeSessions--;
    // The password of the copy does not outlive the session.
    account_.Wipe();
}

void CCollectorMsg::WaitForRequests() {
    while (requestsRunning_ > 0) ZPTaskYieldMillis(10, false);
}

void CCollectorMsg::Logf(int level, const char* format, ...) {
    if (!ModuleLogOn(kind_.logModule, level)) return;
    va_list ap;
    va_start(ap, format);
    ModuleLogForV(kind_.logModule, level, LogTaskID(taskID_), format, ap);
    va_end(ap);
}

int32_t CCollectorMsg::Substate() const { return dialogue_ ? dialogue_->Substate() : 0; }

void CCollectorMsg::StatusF(const char* format, ...) {
    char text[1100];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    UpdateTaskEntry(taskID_, state_, Substate(), "%s", text);
}

// ---- the dialogue's host ------------------------------------------------------------------------

int32_t CCollectorMsg::SendCommand(const char* line, const char* shown) {
    Logf(3, "Snd: %s", LogEscapeText(shown ? shown : line).c_str());
    if (!strm_) return kCmdStrmNoConn;
    return strm_->SndLineNoVA(line, std::strlen(line));
}

bool CCollectorMsg::StartTLS() {
    if (!conn_) return false;
    // As the outbound mail does: the server's certificate is checked and the outcome logged, but
    // the collection does not depend on it.
    return conn_->NegotiateTLS(nullptr, host_.c_str(), true) == 0;
}

void CCollectorMsg::Status(const char* text) { UpdateTaskEntry(taskID_, state_, Substate(), "%s", text); }

void CCollectorMsg::Log(int level, const char* text) { Logf(level, "%s", LogEscapeText(text, 1100).c_str()); }

bool CCollectorMsg::Logs(int level) { return ModuleLogOn(kind_.logModule, level); }

void CCollectorMsg::LoggedIn() {
    if (strm_) strm_->SetTimeout(sessionSeconds_);
}

void CCollectorMsg::CloseStream() {
    if (strm_) strm_->Close();
}

// The account's file: its protocol, the host (without the port, which may change while the
// mailbox stays), with an IMAP account's folder, the login and the owner.
CollectedIds& CCollectorMsg::Ids() {
    if (!ids_) {
        std::string key = std::string(kind_.protocolName) + "\t" + account_.hostName + "\t" + account_.UID + "\t" +
                          account_.userName + "\t" + account_.siteName;
        ids_ = std::make_unique<CollectedIds>(std::string(ZPProgramFolder()) + "collected", key);
    }
    return *ids_;
}

bool CCollectorMsg::Collected(const std::string& id) { return Ids().Has(id); }

void CCollectorMsg::NoteCollected(const std::string& id) {
    if (!Ids().Note(id))
        Logf(0, "Could not keep the id of a filed message in %s; a later run may file it again",
             LogEscapeText(Ids().Path()).c_str());
}

void CCollectorMsg::KeepCollected(const std::vector<std::string>& listed) {
    if (!Ids().KeepOnly(listed)) Logf(1, "Could not write %s anew", LogEscapeText(Ids().Path()).c_str());
}

void CCollectorMsg::ResetDecoder() {
    // A download request may be inside the decoder on the link's task.
    WaitForRequests();
    messageInProgress_ = false;
    confirmed_ = false;
    coreClosed_ = coreConfirmed_ = false;
    delete decoder_;
    decoder_ = nullptr;
}

int32_t CCollectorMsg::StartMessage(uint8_t kind, uint32_t number) {
    ResetDecoder();
    if (!ConnValid()) return kIMRFCdErrLinkLost;
    ZPSeconds now = 0;
    ZPGetDateTime(&now);
    messageTime_ = uint32_t(now);
    objID_ = GWTakeObjID();
    ObjID = objID_;
    sequence_ = GWTakeSeq();
    messageInProgress_ = true;
    // The open special (class 63) and the sender's item (class 8).
    uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec + 2, sequence_);
    rec[10] = kind;
    ZPStore16(rec + 12, uint16_t(objID_));
    ZPErr r = SendMsg(kMGPClassOpenSpecial, rec, false);
    if (r == 0) {
        std::memset(rec, 0, sizeof rec);
        ZPStore16(rec, uint16_t(objID_));
        ZPStore16(rec + 2, 3);
        tMGPItemHeader h{};
        h.flags = 4;
        const size_t n = std::min<size_t>(sender_.size(), kMGPItemNameMax);
        h.name[0] = uint8_t(n);
        std::memcpy(h.name + 1, sender_.data(), n);
        uint8_t* end = PackItemHeader(&h, h.name, nullptr, rec + 16);
        ZPStore32(end, 0);
        ZPStore16(end + 4, kind_.senderItemValue);
        r = SendMsgIndexed(8, rec, int(end - (rec + 16)) + 48, false);
    }
    if (r == 0) {
        decoder_ = factory_ ? factory_() : new (std::nothrow) CIMRFCd();
        if (!decoder_) r = 1002;
    }
    if (r == 0) {
        char client[1100];
        if (remoteHost_.empty()) std::snprintf(client, sizeof client, "[%s]", peerIP_);
        else std::snprintf(client, sizeof client, "%s", remoteHost_.c_str());
        r = decoder_->OpenWithEnvelope(taskID_, GWAccountName(), fConn, objID_, 0, messageTime_, client,
                                       sender_.c_str(), "", "", "", 0, 0, 0, 0, false);
    }
    if (r != 0) {
        Logf(1, "Could not open message %lu on the server: %d", static_cast<unsigned long>(number), int(r));
        DropMessage();
        return r;
    }
    decoder_->AddEnvelopeRecipient(&recipient_);
    return 0;
}

// A message of a mail dialogue: announced with kind 4, its trace lines first.
int32_t CCollectorMsg::OpenMessage(uint32_t number) {
    if (int32_t r = StartMessage(4, number)) return r;
    TraceLines();
    // Recipient rewriting for this message's header.
    switch (kind_.rewrite) {
        case CollectorSessionKind::kRewriteWithAddress: rewriting_ = account_.userAddress[0] != 0; break;
        case CollectorSessionKind::kRewriteWithCID: rewriting_ = account_.CID != 0; break;
        default: rewriting_ = false; break;
    }
    inRecipientHeader_ = false;
    return 0;
}

void CCollectorMsg::TraceLines() {
    // Each trace line holds at most 255 characters.
    auto line = [this](const char* format, auto... args) {
        char text[600];
        std::snprintf(text, sizeof text, format, args...);
        text[255] = 0;
        decoder_->Line(text, std::strlen(text));
    };
    line(kind_.receivedFormat, host_.c_str(), peerIP_);
    char domain[256] = {0};
    GetCfgString(nullptr, domain, sizeof domain, kCfgFormMain, kCfgMailDomain, 0);
    char by[96];
    std::snprintf(by, sizeof by, "\tby %%s (Rivorovovu %s Client v%%s)", kind_.clientName);
    line(by, domain, kClientVersion);
    line("\ttransient id %d; %s %s", int(objID_), MessageTimeText().c_str(), TraceZoneText(ZPGetUTCOffset()).c_str());
    line("X-MG-Icon-ID: %d", int(account_.IconID));
}

std::string CCollectorMsg::MessageTimeText() const {
    char when[64] = {0};
    ZPTimeStringN(ZPSeconds(messageTime_), true, when, sizeof when);
    return when;
}

void CCollectorMsg::FeedLine(const char* text, size_t length) {
    if (decoder_) decoder_->Line(text, length);
}

void CCollectorMsg::MessageLine(const char* text, size_t length) {
    if (!decoder_) return;
    if (rewriting_) {
        if (length == 0) {
            rewriting_ = false;  // the header is over
        } else if (std::memchr(text, 0, length) == nullptr) {
            std::string line(text, length);
            if (RewriteRecipientHeader(line.c_str())) return;
        }
    }
    decoder_->Line(text, length);
}

CollectorVerdict CCollectorMsg::EndMessage() {
    if (!decoder_) return CollectorVerdict::kAborted;
    decoder_->Line(nullptr);
    // The store failed, memory ran out or an attachment never got its object: not the message's
    // fault, so it stays on the server for a later run.
    if (decoder_->Fatal || decoder_->DownloadTimedOut) return CollectorVerdict::kAborted;
    // A mail rule (or the message itself: a mail loop, a NUL in its header) refused it.
    if (decoder_->Refused || decoder_->Discard || decoder_->SendNDN || decoder_->IsSpammer)
        return CollectorVerdict::kRejected;
    return CollectorVerdict::kFiled;
}

void CCollectorMsg::DropMessage() {
    // The object close (class 12) of the message, unless the core server closed it already.
    if (messageInProgress_ && ObjID == objID_ && ConnValid()) SendObjClose();
    ObjID = -1;
    ResetDecoder();
}

void CCollectorMsg::MessageDone() { ResetDecoder(); }

bool CCollectorMsg::RewriteRecipientHeader(const char* line) {
    const bool continuation = (line[0] == ' ' || line[0] == '\t') && inRecipientHeader_;
    if (!continuation && !IsHeaderNamed(line, "To") && !IsHeaderNamed(line, "Cc") && !IsHeaderNamed(line, "Bcc")) {
        inRecipientHeader_ = false;
        return false;
    }
    Logf(4, "Processing Recipient header..");
    std::string out;
    const char* rest;
    if (continuation) {
        rest = line;
        while (*rest == ' ' || *rest == '\t') rest++;
        out.assign(line, size_t(rest - line));
    } else {
        const char* colon = std::strchr(line, ':');
        if (!colon) return false;
        inRecipientHeader_ = true;
        rest = colon + 1;
        while (*rest == ' ' || *rest == '\t') rest++;
        out.assign(line, size_t(rest - line));
    }
    std::string copy(rest);
    char* pos = copy.data();
    char address[256];
    bool first = true;
    for (;;) {
        const int found = FastNextAddress(&pos, address, sizeof address);
        if (found == 0) break;
        if (found < 0) continue;
        Logf(4, "Found address \"%s\" in header", LogEscapeText(address).c_str());
        if (std::strlen(address) > 128) {
            Logf(4, "Address %s could not be processed (length is invalid)", LogEscapeText(address).c_str());
            continue;
        }
        tResolvedName resolved{};
        if (ResolveRecipient(address, &resolved, 0) != 0) {
            ModuleLogFor(kLogIMRFCd, 4, LogTaskID(taskID_), "Address %s did not successfully resolve",
                         LogEscapeText(address).c_str());
            continue;
        }
        if (!first) out += ", ";
        first = false;
        // Without the owner's alias (it did not resolve) the address stays as it was.
        const bool own = SameAddress(resolved.fullAddress, account_.userAddress) && !alias_.empty();
        out += own ? alias_ : std::string(address);
    }
    decoder_->Line(out.data(), out.size());
    return true;
}

// ---- the core server's requests --------------------------------------------------------------------

void CCollectorMsg::Answer(int cls, uint16_t result, int16_t id) {
    uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, result);
    ZPStore16(rec + 2, uint16_t(id));
    SendMsg(cls, rec, true);
}

void CCollectorMsg::HandleRequest(int cls, uint8_t* record) {
    Logf(4, "HandleRequest: Request = %d", cls);
    if (destroying_) return;
    requestsRunning_++;
    const int16_t id = int16_t(ZPLoad16(record));
    const bool ours = messageInProgress_ && id == objID_;
    switch (cls) {
        case 11:
            Logf(3, "Server requests ObjDelete of %d", int(id));
            if (ours) {
                Logf(3, "Message %d confirmed by Server", int(id));
                confirmed_ = true;
                Answer(11, 0, id);
                UpdateTaskEntry(taskID_, state_, Substate(), "Waiting for cObjClose");
            } else {
                Answer(11, 1005, id);
            }
            break;
        case 12:
            Logf(3, "Server requests ObjClose of %d", int(id));
            if (ours && !coreClosed_) {
                if (!confirmed_) Logf(3, "Message %d NOT confirmed by Server", int(id));
                // The run hands the close on (a mail session's dialogue then removes the message
                // from the remote server).
                coreClosed_ = true;
                coreConfirmed_ = confirmed_;
                ObjID = -1;
                Answer(12, 0, id);
                if (coreWaiter_) ZPTaskWake(coreWaiter_, 0);
            } else {
                Answer(12, 1005, id);
            }
            break;
        case 22:
        case 63:
            Logf(3, cls == 22 ? "Server requests Download of %d" : "Server requests Open special of %d", int(id));
            if (cls == 63 && !kind_.answersOpenSpecial) break;
            if (ours && decoder_ && decoder_->HandleMGPDownload(cls, record)) break;
            Answer(cls, 1005, id);
            break;
        default:
            break;
    }
    requestsRunning_--;
}

// ---- the run ---------------------------------------------------------------------------------------

bool CCollectorMsg::LinkReady() const { return ConnValid() && GWLinkLoggedIn(); }

void CCollectorMsg::BeginRun(ZPTaskID task, const char* host, CollectorDialogueSettings* s) {
    taskID_ = task.value;
    Logf(2, "Processing %s account", kind_.protocolName);
    host_ = host;
    char sender[300];
    std::snprintf(sender, sizeof sender, kind_.senderFormat, host);
    sender_ = sender;
    alias_.clear();
    const bool rewrites = (kind_.rewrite == CollectorSessionKind::kRewriteWithAddress && account_.userAddress[0]) ||
                          (kind_.rewrite == CollectorSessionKind::kRewriteWithCID && account_.CID != 0);
    tResolvedName owner{};
    if (rewrites && ResolveNameBySite(account_.userName, account_.siteName, &owner) == 0)
        alias_.assign(owner.fullAddress, strnlen(owner.fullAddress, 255));
    std::memset(&recipient_, 0, sizeof recipient_);
    recipient_.nameType = 1;
    std::snprintf(recipient_.userName, sizeof recipient_.userName, "%.128s", account_.userName);
    if (account_.siteName[0]) {
        std::snprintf(recipient_.siteName, sizeof recipient_.siteName, "%.64s", account_.siteName);
        recipient_.flags |= kNameSiteKnown;
    }
    recipient_.flags |= kNameDeliverable | kNameLocal;
    if (s) {
        s->host = host;
        s->userName = account_.userName;
        s->uid = account_.UID;
        s->password = account_.password;
        s->port = uint16_t(account_.Port);
        s->noTLS = kind_.tlsProtocol && CollectorNoTLSFor(host, kind_.tlsProtocol);
        const CollectorControl& c = CollectorOf(kind_.family);
        s->messagesPerLogin = c.messagesPerLogin;
        s->bytesPerLogin = c.bytesPerLogin;
        s->deleteAfterImport = account_.deleteAfterImport != 0;
    }
    state_ = 1;
}

void CCollectorMsg::Disconnect() {
    delete strm_;
    strm_ = nullptr;
    delete conn_;
    conn_ = nullptr;
}

bool CCollectorMsg::Connect() {
    const char* host = host_.c_str();
    const uint16_t port = dialogue_->Port();
    Logf(1, "Connecting to %s server %s for user %s account %s", kind_.protocolName, host, account_.userName,
         account_.UID);
    if (!host[0] || account_.Port == 0) {
        Logf(1, host[0] ? "Error collecting mail for user %s: port set to 0"
                        : "Error collecting mail for user %s: NULL remote host name",
             account_.userName);
        StatusF("Connection to server %s failed", host);
        return false;
    }
    conn_ = new (std::nothrow) CTCPConn();
    strm_ = new (std::nothrow) CCmdStrm();
    if (!conn_ || !strm_) {
        Logf(0, "Error connecting: not enough memory");
        StatusF("Ran out of memory connecting to server %s", host);
        Disconnect();
        return false;
    }
    StatusF("Connecting to server %s for user %s account %s", host, account_.userName, account_.UID);
    ZPErr r = conn_->Connect(host, port, connectSeconds_);
    if (r == 0 && dialogue_->ImplicitTLS()) r = conn_->NegotiateTLS(nullptr, host, true);
    if (r != 0) {
        Logf(1, "Error connecting to %s for user %s: remote host did not respond", host, account_.userName);
        Disconnect();
        StatusF("Connection to server %s failed", host);
        return false;
    }
    if (strm_->Init(conn_, connectSeconds_, 0, rcvBuffer_, 1023) != 0) {
        Logf(0, "Error connecting: not enough memory");
        StatusF("Ran out of memory connecting to server %s", host);
        Disconnect();
        return false;
    }
    const char* ip = conn_->GetPeerIPText();
    std::snprintf(peerIP_, sizeof peerIP_, "%s", ip ? ip : "");
    state_ = 2;
    dialogue_->Connected();
    return true;
}

void CCollectorMsg::ReadInput() {
    const uint8_t* data = nullptr;
    size_t length = 0;
    if (!strm_ || strm_->PeekRcv(&data, &length) != 0 || length == 0) return;
    // The stream's buffer is taken whole: the dialogue keeps what does not end a line yet.
    std::string piece(reinterpret_cast<const char*>(data), length);
    strm_->ConsumeRcv(length);
    strm_->SetTimeout(std::max(lineSeconds_, 1u));
    dialogue_->Input(piece.data(), piece.size());
}

void CCollectorMsg::RunDialogue(CollectorDialogue* dialogue, uint32_t rcvBuffer) {
    dialogue_ = dialogue;
    rcvBuffer_ = rcvBuffer;
    while (IsServiceRunning() && !InetSvcStopping()) {
        ZPTaskLimitIO(ioLimit_);
        if (!LinkReady()) {
            Logf(1, "Connection lost, terminating connection");
            break;
        }
        if (state_ == 1) {
            if (!Connect()) break;
            continue;
        }
        if (coreClosed_ && dialogue->MessageOpen()) {
            const bool confirmed = coreConfirmed_;
            coreClosed_ = false;
            dialogue->CoreClosed(confirmed);
            continue;
        }
        const int ev = strm_ ? strm_->Event(0) : kStrmEventClosed;
        if (ev == 0) {
            // The core server's close of the message: taken off the link here, or handed over
            // by the link's task, which wakes this one.
            if (dialogue->WaitsForCore()) {
                if (!AwaitCore(100)) break;
            } else if (!conn_->Ready()) {
                conn_->WaitForEvent(strm_->QuietMillis(100));
            }
            continue;
        }
        if (ev == kStrmEventData) {
            ReadInput();
            continue;
        }
        if (ev == kStrmEventTimeout) {
            dialogue->TimedOut();
            continue;
        }
        // Closed: what the stream still held, then the decision to connect again.
        ReadInput();
        Logf(3, "Stream closed");
        Disconnect();
        if (dialogue->Closed() == CollectorDialogue::AfterClose::kReconnect) {
            state_ = 1;
            continue;
        }
        break;
    }
    // A message the core server still has: its close comes on the link's task, so that its
    // object is not left behind, and the dialogue hears of it: a message filed after the
    // connection ended keeps its id, or the next run would file it again.
    if (dialogue->AwaitingCore()) {
        WaitForCoreClose();
        if (coreClosed_ && dialogue->MessageOpen()) {
            coreClosed_ = false;
            dialogue->CoreClosed(coreConfirmed_);
        }
    }
    if (strm_) strm_->Close();
    Disconnect();
    dialogue_ = nullptr;
}

void CCollectorMsg::WaitForCoreClose() {
    ZPTimeout limit;
    ZPTimeoutStartMillis(&limit, uint64_t(lineSeconds_) * 1000);
    while (!coreClosed_ && LinkReady() && !ZPTimeoutExpired(&limit))
        if (!AwaitCore(100)) return;
}

bool CCollectorMsg::AwaitCore(uint32_t millis) {
    if (!ConnValid()) {
        ZPTaskYieldMillis(millis, true);
        return true;
    }
    // The close may be on the link already, read by this task with its own frames' answers: no
    // socket event would tell the link's task of it, so the session takes what came itself.
    if (ZPErr rc = fConn->MGPReceive()) {
        if (IsConnFatalError(rc)) {
            Logf(0, "Link error %d.", int(rc));
            return false;
        }
        Logf(0, "Warning: link error %d.", int(rc));
    }
    if (coreClosed_ || !ConnValid()) return true;
    // Asleep until the link has input or the link's task hands the close over (HandleRequest).
    coreWaiter_ = ZPTaskCurrent();
    fConn->WaitInput(millis * 1000);
    coreWaiter_ = ZPTaskID{};
    return true;
}

void CCollectorMsg::EndRun() {
    Logf(1, "Done processing account");
    destroying_ = true;
    WaitForRequests();
    if (messageInProgress_ && ObjID == objID_ && ConnValid()) SendObjClose();
    DetachConn();
}
