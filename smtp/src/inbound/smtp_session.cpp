// The inbound SMTP session: its run (configuration, refusals before the greeting, the loop over the
// stream's events), the reply convention with enhanced status codes, EHLO and HELO with their client
// checks, STARTTLS, AUTH, the mail transaction with DATA and MGP, and the core server's requests
// about the uploaded message. The command table and its gates are in smtp_commands.cpp.
#include "smtp_session.h"


#include <fcntl.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "charset/crc.h"
#include "mgp/mgp_conn.h"
#include "mime/immimein.h"
#include "mime/inet_date.h"
#include "mime/mime_util.h"
#include "mime/imrfcd.h"
#include "mime/name_trans.h"
#include "gwlink/gw_link.h"
#include "smtp/smtp_login.h"
#include "smtp/smtp_rly.h"
#include "smtp/smtp_srv_data.h"
#include "smtp/xmgp_frame.h"
#include "mgp/mgp_codec.h"
#include "tcpconn/dns.h"
#include "zp/zp_endian.h"
#include "zp/zp_random.h"
#include "tcpconn/cmd_strm.h"
#include "tcpconn/inet_addr.h"
#include "svc/login_guard.h"
#include "tcpconn/net_defence.h"
#include "tcpconn/tcp_conn.h"
#include "zp/cfg_fields.h"
#include "zp/zp_clock.h"
#include "zp/zp_config.h"
#include "zp/zp_console.h"
#include "zp/zp_log.h"
#include "zp/zp_smtplog.h"
#include "zp/zp_task.h"
#include "zp/zp_taskdiag.h"
#include "zp/zp_tasklist.h"
#include "svc/sasl.h"
#include "svc/session_line.h"
#include "svc/session_tls.h"
#include "zp/zp_modlog.h"
#include "smtp_replies.h"

namespace {

// Shared by all sessions. Greet, Serve, ReadCommand and the per-address functions read it while
// sessions run, and Configure writes maxSessions back into it when the configuration has a nonzero
// field for it.
SMTPConSettings gConSettings;
// Each hook may be empty, so a call is preceded by a test of the hook itself. A missing hook
// counts as "not trusted" and "not listed", so the session goes on without that check.
SMTPConHooks gConHooks;
// One entry per open session of an address (only while a per-address limit is set). Changed by
// tasks only, never across a yield.
std::vector<std::string> gPerAddress;
// gObjectCount follows construction and destruction. The other three count only sessions whose
// Configure succeeded: Run adds one according to kind_, and the destructor takes it off again
// under the guard of counted_.
int32_t gSubmissionCount = 0, gImplicitCount = 0, gPlainCount = 0, gObjectCount = 0;
// Counts connections refused in MailClientChecks because of a block list lookup. It only grows,
// and a listing that is merely noted (rblWarnOnly_) is not counted.
int64_t gSMTPConRBLRefusals = 0;

// A session that waits for its client looks at the gateway link this often, so that an idle
// client learns of the core server's loss (421) within about a second.
constexpr uint32_t kLinkLookMillis = 1000;
// Recipients one transaction takes (RFC 5321 asks for at least 100); later ones are told to come
// again in another transaction.
constexpr int32_t kMaxRecipients = 1000;
// A field number alone does not name a setting: Configure and ReadTLSSwitches pair each one with
// the form it belongs to, kCfgFormMain or kCfgFormMail. Read with the other form, the number would
// ask for something else.
constexpr int16_t kFieldHostName = 1020;
constexpr int16_t kFieldCommandMinutes = 1507, kFieldDataMinutes = 1508, kFieldConnectMinutes = 1509;
constexpr int16_t kFieldHeloRequired = 1512, kFieldMaxSessions = 1522;
constexpr int16_t kFieldPlainTLSMode = 1524, kFieldPlainCert = 1525;
constexpr int16_t kFieldSubmissionTLSMode = 1542, kFieldSubmissionCert = 1543;
constexpr int16_t kFieldAuthMask = 1554, kFieldImplicitCert = 1558;
constexpr int16_t kFieldReverseRequired = 2406;
constexpr int16_t kFieldRBLLookup = 2408, kFieldRBLWarnOnly = 2409;
constexpr int16_t kFieldRelayRefused = 2460;
// The order matters: ReadTLSSwitches puts the value of entry i into disable[i], and entry 0 has a
// default of its own.
constexpr int16_t kTLSSwitchFields[5] = {1548, 1549, 1550, 1559, 1560};
constexpr int32_t kSMTPServiceClass = 1;
const char kVersion[] = "16.2";
const char kBuild[] = "16.210";
// The copy of the message text kept for crash reports stays below this many bytes.
constexpr size_t kMaxMessageCopy = 102400000;

bool ConLogOn(int level) { return gLogModules[kLogSMTPCon].level >= level; }

#define ConLog ModuleLogOf<kLogSMTPCon>

// Gives the fallback whenever the field can't be read. v is set again after a failed read, so
// whatever the call may have left in it does not count.
int16_t CfgShort(int16_t form, int16_t field, int16_t fallback) {
    int16_t v = fallback;
    if (!GetCfgShort(nullptr, &v, form, field, 0)) v = fallback;
    return v;
}

// A field that can't be read and one that is empty look the same to the caller: both give an empty
// string, which Configure takes as "not set" for the host name and the certificate names.
std::string CfgText(int16_t form, int16_t field) {
    char buf[256] = {};
    if (!GetCfgString(nullptr, buf, sizeof buf, form, field, 0)) return std::string();
    return buf;
}

// Compares only the length of word, in any case. A caller that wants a whole command word includes
// the blank: "AUTH " matches "auth plain" but not "AUTHX".
bool StartsWith(const char* line, const char* word) { return strncasecmp(line, word, strlen(word)) == 0; }

// Stops at the terminating NUL, so on a line of nothing but blanks the result points to an empty
// string. The pointer goes into the caller's text and lives as long as that does.
const char* SkipBlanks(const char* p) {
    while (*p == ' ' || *p == '\t') p++;
    return p;
}

// Lets go of a server object the session made on the gateway link and holds one reference of
// its own to: taken off the connection (whose reference passes to the caller) and released.
void GWDropServObject(CMGServObject* o) {
    // Asked before DetachConn, because afterwards the object is no longer on its connection. With
    // a valid connection there are two references to give back, the connection's and the session's
    // own; otherwise only the session's own.
    bool valid = o->ConnValid();
    o->DetachConn();
    if (valid) o->Release();
    o->Release();
}

// Where the crash report writes the Message-ID of the message in progress; made when the
// writer is registered, so that the report itself builds no path.
char gRestartPath[4096];
// For tests: a DATA line with this text makes the session fault on purpose once it has been
// taken, so that the crash report can be read back ("ZR_TEST_SMTP_FAULT_LINE"); empty never.
std::string gTestFaultLine;

}  // namespace

void SMTPConSetSettings(const SMTPConSettings& settings) { gConSettings = settings; }
SMTPConSettings SMTPConGetSettings() { return gConSettings; }
void SetSMTPConHooks(const SMTPConHooks& hooks) { gConHooks = hooks; }

// True means the address is full. The asking session is not in the list yet, hence the >=: with a
// limit of 2 and two entries for the address, n is 2 and the third session is refused. A limit of
// 0 or less turns the check off.
bool PerAddressSessionCheck(const char* address) {
    if (gConSettings.perAddressLimit <= 0 || !address) return false;
    int32_t n = int32_t(std::count(gPerAddress.begin(), gPerAddress.end(), std::string(address)));
    return n >= gConSettings.perAddressLimit;
}

// Tells whether an entry was made. The session keeps the answer in entered_, so that Finish
// removes only what was added here. When memory is short the session goes on without being
// counted.
bool PerAddressSessionAdd(const char* address) {
    if (gConSettings.perAddressLimit <= 0 || !address || !*address) return false;
    try {
        gPerAddress.emplace_back(address);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Takes out one entry, not all that match, since other sessions from the same address still hold
// theirs. The limit is not looked at, so an entry made while a limit was set is removed even if
// the limit has been turned off since.
void PerAddressSessionRemove(const char* address) {
    if (!address) return;
    auto it = std::find(gPerAddress.begin(), gPerAddress.end(), std::string(address));
    if (it != gPerAddress.end()) gPerAddress.erase(it);
}

SMTPConCounts SMTPConGetCounts() { return {gSubmissionCount, gImplicitCount, gPlainCount, gObjectCount, gSMTPConRBLRefusals}; }

// The session's presence on the gateway link's connection: registered under the transient id of
// the message being uploaded, so that the core server's requests about it (download, confirm,
// close) reach the session.
class CSMTPConLink : public CMGServObject {
  public:
    CSMTPConLink(CMGConnObject* conn, CSMTPCon* session) : CMGServObject(conn), session_(session) {}
    void HandleRequest(int cls, uint8_t* record) override;
    // A plain pointer back to the session, which does not keep it alive. DetachLink sets it to
    // null before the session lets go of this object, and HandleRequest tests it, so a request
    // that comes later is dropped.
    CSMTPCon* session_;
};

namespace {

// The sessions alive, so that the crash report reads a task's owner object only when it is one.
std::set<const CSMTPCon*>& LiveSessions() {
    // Made at the first call, so it exists whenever the first session is built, whatever the order
    // in which global objects are initialized. The pointers in it are only compared, not followed.
    static std::set<const CSMTPCon*> live;
    return live;
}

}  // namespace

// The object is listed as alive from its construction, before Run makes it the task's owner
// object. The crash report therefore finds it in the set as soon as a task names it.
CSMTPCon::CSMTPCon() {
    LiveSessions().insert(this);
    gObjectCount++;
}

void CSMTPConLink::HandleRequest(int cls, uint8_t* record) {
    if (session_) session_->HandleRequest(cls, record);
}

// The object leaves the live set first, so a crash report during the rest of the destruction no
// longer reads it. The stream goes before plainDriver_, which AcceptTLS or SessionStartTLS handed
// over through a pointer and which this object deletes.
CSMTPCon::~CSMTPCon() {
    LiveSessions().erase(this);
    stream_.reset();
    delete plainDriver_;
    // counted_ is set only after Run has raised a counter. A session whose Configure failed was
    // never counted and must not lower anything here.
    if (counted_) {
        if (kind_ == kKindSubmission) gSubmissionCount--;
        else if (kind_ == kKindImplicit) gImplicitCount--;
        else gPlainCount--;
    }
    gObjectCount--;
}

// Formats, sends and logs one reply line. False means that sending failed and that the session has
// already been closed and put in kClosing, so a caller with more to say must stop. Text longer
// than kReplyMax is cut by vsnprintf.
bool CSMTPCon::Reply(const char* format, ...) {
    char text[kReplyMax + 1];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // After a formatting error the buffer's content can't be relied on, so an empty line is taken
    // in place of whatever is in it.
    if (n < 0) text[0] = 0;
    size_t len = strlen(text);
    ZPErr r = SendLine(text, len);
    // Replies can carry words of the client, such as its greeting name or an address. They are
    // escaped for the module log, so that control characters in them can't break up or forge log
    // lines.
    std::string shown = LogEscapeText(std::string_view(text, len));
    if (r == 0) {
        ConLog(3, "Snd: %s", shown.c_str());
        SMTPLog(LogCurrentTask(), true, kSMTPLogSend, text);
        return true;
    }
    ConLog(3, "Snd failed: %s", shown.c_str());
    UpdateTaskEntry(task_.value, int32_t(phase_), int32_t(state_), "Connection error: %d; closing", int(r));
    ConLog(1, "Connection error: %d; closing", int(r));
    CloseStream();
    state_ = SMTPState::kClosing;
    return false;
}

// Without a stream the result is an error like any other send failure, so Reply takes its closing
// path instead of following a null pointer.
ZPErr CSMTPCon::SendLine(const char* text, size_t length) {
    return stream_ ? stream_->SndLineNoVA(text, length) : kCmdStrmNoConn;
}

// Uses heloName_ and peer_ as they are at the moment of the call, so it has to come before
// anything that clears the name, such as TransactionEnd. Callers pass a null address when the
// refusal concerns the client and not a sender.
void CSMTPCon::RaiseEvent(const char* address, const char* kind, const char* detail) {
    // The link counts the refusal; the record itself goes to the core server's monitor.
    SendEventRecord(heloName_.c_str(), peer_.c_str(), 0, kind);
    SendEventRecord(heloName_.c_str(), peer_.c_str(), address, kind, detail);
}

// Closes the connection but keeps the stream object. The loop goes on asking it for events after
// the close, and it is destroyed only in Finish or in the destructor.
void CSMTPCon::CloseStream() {
    if (stream_) stream_->Close();
}

// A null status changes the state but leaves the text in the task list as it was. The step from
// user name to password in AUTH LOGIN uses this.
void CSMTPCon::SetState(SMTPState state, const char* status) {
    state_ = state;
    if (status) UpdateTaskEntry(task_.value, int32_t(phase_), int32_t(state_), "%s", status);
}

// True means that the budget is used up and the session is closing. No reply is sent for that, and
// the caller must return without one of its own. With budget_ at 3, two calls return false and the
// third returns true.
bool CSMTPCon::SpendBudget() {
    if (--budget_ > 0) return false;
    CloseStream();
    SetState(SMTPState::kClosing, "Too many invalid commands, disconnecting");
    return true;
}

// The result of Reply is not looked at, because both outcomes lead to the same end: stream closed,
// state kClosing. Callers return at once afterwards.
void CSMTPCon::Refuse421(int32_t reason) {
    Reply(smtpreply::kUnavailable, host_.c_str(), int(reason));
    CloseStream();
    state_ = SMTPState::kClosing;
}

// Ends the session like Refuse421, with the reply for a core server that can't be reached. The
// reason number tells a session that was refused at the greeting (1010) from one that lost the
// link later (1027).
void CSMTPCon::RefuseStoreDown(int32_t reason) {
    Reply(smtpreply::kStoreDown,
          host_.c_str(), int(reason));
    CloseStream();
    state_ = SMTPState::kClosing;
}

// Trust wins: a trusted address returns before the block list is asked, and addressInSpamList_
// keeps the value it had. Ehlo therefore clears the flags before it calls this.
void CSMTPCon::AddressChecks() {
    addressTrusted_ = IsTrustedIPAddr(peerAddr_, kSMTPServiceClass);
    if (addressTrusted_) {
        ConLog(2, "IP %s found in TRUSTED list", peer_.c_str());
        return;
    }
    addressInSpamList_ = IsTempBlocked(peerAddr_, kBlockListed, false, kSMTPServiceClass);
    if (addressInSpamList_) ConLog(2, "IP %s found in SPAM list", peer_.c_str());
}

// Replaces the client's claimed name by one from reverse DNS unless they agree. A client that says
// "mail.example" while its address has the names "gw.example" and "mx.example" becomes
// "gw.example"; without any name it becomes the address text. False is returned only for a lookup
// result of -2, when 421 has been sent; any other failure counts as "no names".
bool CSMTPCon::ReverseName(bool* named) {
    HostNameEntry* names = nullptr;
    int32_t r = DNSReverseLookup(peer_.c_str(), &names);
    if (r == -2) {
        if (names) DNSReleaseHostNames(names);
        Refuse421(-2);
        return false;
    }
    const char* first = nullptr;
    bool match = false;
    if (r == 0) {
        // Goes through the whole list, since a host may have several names and any of them may
        // confirm the claim. The first one is kept as the replacement.
        for (HostNameEntry* e = names; e; e = e->next) {
            if (!first) first = e->name;
            if (strcasecmp(e->name, heloName_.c_str()) == 0) match = true;
        }
    }
    if (named) *named = first && *first;
    if (!match) {
        // A copy, since first points into the list that is released below. The 255 bytes are the
        // same bound that Ehlo sets for a name given by the client.
        std::string replacement = first && *first ? std::string(first) : peer_;
        if (replacement.size() > 255) replacement.resize(255);
        ConLog(1, "%s claims to be %s", LogEscapeText(replacement).c_str(), LogEscapeText(heloName_).c_str());
        heloName_ = replacement;
    }
    if (names) DNSReleaseHostNames(names);
    return true;
}

// Runs at each MAIL, before the sender is looked at. False means that the client has been answered
// and the session is closing, so MailFrom must return without a reply. The RBL lookup also covers
// clients that did greet; naming the client is only for those that never did.
bool CSMTPCon::MailClientChecks() {
    if (heloName_.empty() && !everGreeted_) AddressChecks();
    // A client that is already listed needs no lookup and no name. SenderChecks decides about it
    // from the same two flags.
    const bool listed = addressInSpamList_ || nameInSpamList_;
    if (rblLookup_ && !authenticated_ && !listed && !addressTrusted_ && !nameTrusted_) {
        char text[256] = {0};
        const char* zone = nullptr;
        // Three outcomes matter: -2 ends the session with 421, 1 means listed, and anything else
        // lets the client through, so a lookup that finds nothing or fails does not block mail.
        int32_t r = DNSRBLLookup(peer_.c_str(), text, sizeof text, &zone);
        if (r == -2) {
            Refuse421(-2);
            return false;
        }
        if (r == 1) {
            if (!rblWarnOnly_) {
                lastReplyCode_ = 550;
                Reply(smtpreply::kRuleRefused, text);
                RaiseEvent(nullptr, "RBL", zone);
                gSMTPConRBLRefusals++;
                CloseStream();
                SetState(SMTPState::kClosing, "waiting for close to complete");
                return false;
            }
            // In warn-only mode the message is taken, and TraceLines adds an X-RBL-Warning header
            // with this text.
            rblListed_ = true;
            rblText_ = text;
        }
    }
    // Only for a client that never sent EHLO or HELO. everGreeted_ is needed besides the empty
    // name, because ResetTransaction clears heloName_ after each message and a client that did
    // greet would otherwise be named anew here.
    if (!heloRequired_ && !everGreeted_ && heloName_.empty() && !authenticated_ && !listed) {
        if (!reverseLookup_ || addressTrusted_ || nameTrusted_) {
            heloName_ = peer_;
        } else {
            bool named = false;
            if (!ReverseName(&named)) return false;
            // ReverseName succeeds even when the address has no name, since it falls back to the
            // address text. Only named tells the two cases apart, and only a configuration that
            // requires a reverse name turns the lack of one into a refusal.
            if (!named && reverseRequired_ && !addressTrusted_) {
                ConLog(1, "Reverse DNS lookup failed");
                lastReplyCode_ = 550;
                Reply(smtpreply::kNoReverseName);
                RaiseEvent(nullptr, "ReverseDNS");
                CloseStream();
                SetState(SMTPState::kClosing, "waiting for close to complete");
                return false;
            }
        }
        // The name found above is judged like a greeting name. A hit on the spam list only sets
        // the flag here, and SenderChecks makes the refusal, after a trusted sender address has
        // had its say.
        if (!heloName_.empty() && !addressTrusted_) {
            std::string shown = LogEscapeText(heloName_);
            nameTrusted_ = gConHooks.isTrustedAddress && gConHooks.isTrustedAddress(heloName_.c_str());
            if (nameTrusted_) {
                ConLog(2, "HELO/EHLO name %s found in TRUSTED list", shown.c_str());
            } else {
                nameInSpamList_ = gConHooks.isSpamAddress && gConHooks.isSpamAddress(heloName_.c_str(), false);
                if (nameInSpamList_) ConLog(2, "HELO/EHLO name %s found in SPAM list", shown.c_str());
            }
        }
    }
    return true;
}

// Sends the lines that follow the EHLO greeting. What is offered depends on the connection's
// present state, so a client that greets again after STARTTLS or after a change of trust gets a
// different list.
void CSMTPCon::EhloExtensions() {
    if (gConSettings.pipelining) Reply(smtpreply::kExtPipelining);
    // Only mechanisms that AUTH takes on this connection now are offered: none while STARTTLS
    // must come first, and no AUTH lines at all when nothing is left.
    if (authMask_ != 0 && !TLSRequiredFirst()) {
        std::string list;
        // Bits 4 and 1 allow a mechanism on any connection, bits 8 and 2 only under TLS. With
        // Configure's default of 6 (4 and 2) a clear connection gets "CRAM-MD5" and a protected
        // one "CRAM-MD5 LOGIN PLAIN". Auth repeats the same tests and must be changed together
        // with these, or the offer and what is accepted drift apart.
        if ((authMask_ & 4) || ((authMask_ & 8) && tlsActive_)) list = "CRAM-MD5";
        if ((authMask_ & 1) || ((authMask_ & 2) && tlsActive_)) list += list.empty() ? "LOGIN PLAIN" : " LOGIN PLAIN";
        if (!list.empty()) {
            Reply(smtpreply::kExtAuthEquals, list.c_str());
            Reply(smtpreply::kExtAuth, list.c_str());
        }
    }
    if (tlsMode_ != 0 && !tlsActive_) Reply(smtpreply::kExtStartTLS);
    // Other servers of the product pass mail in their own frames; they are among the trusted.
    if (addressTrusted_) Reply(smtpreply::kExtXMGP);
    Reply(smtpreply::kExtEnhancedCodes);
    // Sent without a condition and last. In SMTP the last line of a multi-line reply is the one
    // with a blank instead of a hyphen after the code, so the list needs a fixed end; a new
    // extension goes in before it.
    Reply(smtpreply::kExt8BitMIME);
}

// Serves both HELO and EHLO, told apart by the first letter. The line must begin with the
// four-letter command, since the name is looked for from the fifth character on.
void CSMTPCon::Ehlo(const char* line) {
    char word[5] = {0};
    for (int i = 0; i < 4 && line[i]; i++) word[i] = char(toupper(static_cast<unsigned char>(line[i])));
    bool isEhlo = word[0] == 'E';
    if (state_ != SMTPState::kAwaitHelo) {
        // HELO is refused there by its gate. A repeated EHLO ends the transaction and starts again as a first one.
        SettleVerdicts();
        // Must come before the new name is taken, because the reset inside it clears heloName_.
        // The argument true leaves out the usual reset reply and the return to kAwaitMail. A
        // verdict still pending is answered all the same and can close the session, hence the test
        // that follows.
        TransactionEnd(true);
        if (state_ == SMTPState::kClosing) return;
        state_ = SMTPState::kAwaitHelo;
    }
    // Kept beyond this call: TraceLines writes "ESMTP" or "SMTP" into the Received header by its
    // first letter.
    memcpy(commandWord_, word, sizeof commandWord_);
    // Stays true for the rest of the session, also over resets and STARTTLS, while heloName_ is
    // cleared by both.
    everGreeted_ = true;
    const char* p = SkipBlanks(line + 4);
    const char* e = p;
    while (*e && *e != ' ' && *e != '\t') e++;
    heloName_.assign(p, std::min<size_t>(size_t(e - p), 255));
    // What an earlier greeting led to does not hold for the new name. Without this a client could
    // greet once under a trusted name and keep that trust under another.
    nameInSpamList_ = nameTrusted_ = addressTrusted_ = addressInSpamList_ = false;
    // This one name is refused outright, before any list or DNS lookup, and the address is blocked
    // for 86400 seconds, which is 24 hours.
    if (strcasecmp(heloName_.c_str(), "ylmf-pc") == 0) {
        ConLog(2, "IP %s claiming to be ylmf-pc", peer_.c_str());
        lastReplyCode_ = 550;
        Reply(smtpreply::kSiteBlocked);
        RaiseEvent(nullptr, "Host");
        AddTempBlock(peerAddr_, kBlockSMTP, 86400);
        CloseStream();
        SetState(SMTPState::kClosing, "waiting for close to complete");
        return;
    }
    AddressChecks();
    // The null argument means that the greeting does not ask whether a name was found: a client
    // without reverse DNS just goes on under its address. False means that the session was already
    // refused with 421.
    if (reverseLookup_ && !addressTrusted_ && !ReverseName(nullptr)) return;
    if (!heloName_.empty() && !addressTrusted_ && !addressInSpamList_) {
        std::string shown = LogEscapeText(heloName_);
        // With reverse lookup the name is confirmed by DNS or taken from it, so it may earn trust,
        // and a spam hit is noted for SenderChecks. Without it the name is only the client's
        // claim: it is never looked up among the trusted, and a spam hit ends the session at once.
        if (reverseLookup_) {
            nameTrusted_ = gConHooks.isTrustedAddress && gConHooks.isTrustedAddress(heloName_.c_str());
            if (nameTrusted_) {
                ConLog(2, "HELO/EHLO name %s found in TRUSTED list", shown.c_str());
            } else {
                nameInSpamList_ = gConHooks.isSpamAddress && gConHooks.isSpamAddress(heloName_.c_str(), false);
                if (nameInSpamList_) ConLog(2, "HELO/EHLO name %s found in SPAM list", shown.c_str());
            }
        } else {
            nameInSpamList_ = gConHooks.isSpamAddress && gConHooks.isSpamAddress(heloName_.c_str(), true);
            if (nameInSpamList_) {
                ConLog(2, "HELO/EHLO name %s found in SPAM list", shown.c_str());
                lastReplyCode_ = 550;
                Reply(smtpreply::kSiteBlocked);
                RaiseEvent(nullptr, "Host");
                CloseStream();
                SetState(SMTPState::kClosing, "waiting for close to complete");
                return;
            }
        }
    }
    // A hyphen after the code tells the client that more lines follow, as the extensions do after
    // EHLO. HELO has a reply of one line.
    char sep = isEhlo ? '-' : ' ';
    bool sent = heloName_.empty()
                    ? Reply(smtpreply::kHelloUnnamed, sep, host_.c_str(), peer_.c_str())
                    : Reply(smtpreply::kHello, sep, host_.c_str(), heloName_.c_str(),
                            peer_.c_str());
    if (!sent) return;
    if (isEhlo) EhloExtensions();
    // The replies above may have failed and closed the session. Without the test, kClosing would
    // be overwritten and the session would wait for a command on a closed stream.
    if (state_ != SMTPState::kClosing) SetState(SMTPState::kAwaitMail, "Waiting for MAIL FROM");
}

void CSMTPCon::TakeLogLevel() {
    if (decoder_ && decoder_->GetSMTPServerLogging() != gLogModules[kLogSMTPCon].level) {
        // The mail rules may change the session's level for this message.
        ConLog(4, "Log level %d taken from the mail rules", int(decoder_->GetSMTPServerLogging()));
    }
}

// Carries out what the mail rules decided about the client's address. Strike is set back to 0 so
// that it counts once, while BlacklistSeconds stays set, since TransactionEnd still picks its
// reply by it. Nothing is sent to the client from here.
void CSMTPCon::SettleVerdicts() {
    if (!decoder_) return;
    if (decoder_->BlacklistSeconds) {
        AddTempBlock(peerAddr_, kBlockSMTP, uint32_t(decoder_->BlacklistSeconds));
        RaiseEvent(decoder_->EnvelopeSender, "MailRule", "BlackListed");
        ConLog(1, "MailRule: blacklisted %s for %d seconds", peer_.c_str(), int(decoder_->BlacklistSeconds));
    }
    if (decoder_->Strike) {
        // The result is the number of chances the address has left, and 0 means that this strike
        // was the last one.
        int32_t left = RegisterStrikeText(peer_.c_str());
        if (left == 0) RaiseEvent(decoder_->EnvelopeSender, "MailRule", "Struck out, blacklisted");
        ConLog(1, "MailRule: Added strike for IP %s, %d chances left", peer_.c_str(), int(left));
        decoder_->Strike = 0;
    }
}

// The blacklist and strike verdicts in the middle of a transaction: a blacklisting or a last
// strike ends it; a strike with chances left is counted and the transaction goes on.
bool CSMTPCon::BlacklistOrStrikeEnds() {
    if (!decoder_) return false;
    // SettleVerdicts blocks the address first; TransactionEnd then finds BlacklistSeconds still
    // set and sends the matching reply. The other way round, the transaction's reset would come
    // before the verdict was carried out.
    if (decoder_->BlacklistSeconds) {
        SettleVerdicts();
        TransactionEnd(false);
        return true;
    }
    // On the last strike the flag is left set on purpose, because TransactionEnd reads it to
    // choose the "struck out" reply. With chances left it is cleared, so that the next check in
    // the same transaction does not count it again.
    if (decoder_->Strike) {
        int32_t left = RegisterStrikeText(peer_.c_str());
        if (left == 0) {
            RaiseEvent(decoder_->EnvelopeSender, "MailRule", "Struck out, blacklisted");
            TransactionEnd(false);
            return true;
        }
        ConLog(1, "MailRule: Added strike for IP %s, %d chances left", peer_.c_str(), int(left));
        decoder_->Strike = 0;
    }
    return false;
}

void CSMTPCon::ReleaseRelay() {
    if (!relay_) return;
    // The copy finishes its exchange with the core server before it is let go.
    while (relay_->GetStatus() > 0 && !relay_->Closed && GWLinkLoggedIn()) ZPTaskYieldMillis(10, false);
    // The object is closed if the wait ended without it, for instance because the link was lost.
    // The member is emptied before the reference is given back, so relay_ never points to an
    // object that may be gone.
    relay_->CloseIfOpen();
    CSMTPRly* r = relay_;
    relay_ = nullptr;
    GWDropServObject(r);
}

// Brings the session back to where no message is in progress. TLS, login, trust flags and
// everGreeted_ survive; the greeting name does not, and MailFrom then uses the peer's address in
// brackets. messageText_ is not touched here, so each caller clears it.
void CSMTPCon::ResetTransaction() {
    dataEnded_ = confirmed_ = announced_ = false;
    xmgp_ = false;
    frames_.Reset();
    data_.Reset();
    inBody_ = subjectContinues_ = false;
    heloName_.clear();
    localRecipients_ = false;
    firstRecipient_.clear();
    recipients_ = 0;
    // Takes the link object off the finished message's id, while the object itself stays for the
    // next transaction of the session.
    if (link_) link_->ObjID = -1;
    if (decoder_) {
        // The decoder is not destroyed but opened again with id -1 and an empty envelope. MailFrom
        // replaces it by a new one, so in between decoder_ may be present without belonging to a
        // message.
        decoder_->Open(int64_t(task_.value), GWAccountName(), GWConnObject(), -1, 0, 0, "", "", "", "", "", 0, 0, 0,
                       1, true);
    }
    // Last, because it can wait and let other tasks run. By then the rest of the transaction's
    // state has already been cleared.
    ReleaseRelay();
}

// Ends a transaction without delivery: withdraws the announced message, sends the one reply that
// fits the decoder's verdict, then resets. The reply must come before the reset, since the
// verdicts are in the decoder that the reset opens again.
void CSMTPCon::TransactionEnd(bool repeatedEhlo) {
    if (announced_) {
        ConLog(4, "Aborting partial inbound message");
        uint8_t rec[kMGPRecvRecord] = {0};
        ZPStore16(rec, uint16_t(transientId_));
        if (link_) link_->SendMsg(kMGPClassClose, rec, false);
        // From here on HandleRequest answers confirm and close requests for this id with 1005 and
        // sends the client nothing about them.
        announced_ = false;
    }
    inBody_ = false;
    if (decoder_) {
        CIMRFCd* d = decoder_.get();
        // The tests form an order of precedence, and only the first that holds is answered.
        // IsSpammer comes before all the others, so its reply is the one sent even if a rule also
        // set a refusal text or a strike.
        if (d->IsSpammer) {
            Reply(smtpreply::kAcceptedDecoy, unsigned(ZPRandom16(32768)));
        } else if (d->SendNDN) {
            const char* text = d->NDNText;
            size_t len = strlen(text);
            // The fifth character shows which form the rule's text has. In "550 5.7.1 No" it is a
            // digit: the enhanced code is already there and the text goes out unchanged. In "451
            // Try later" it is a letter, and the code has to be added below.
            if (len > 4 && isdigit(static_cast<unsigned char>(text[4]))) {
                Reply(smtpreply::kRuleText, text);
            } else {
                // From "451 Try later" come code 451 and rest "Try later"; 451 / 100 is 4, so the
                // reply is built from 451, class 4 and the rest. A text of four characters or
                // fewer gives an empty rest, and one whose number is not in the 200s, 400s or 500s
                // is sent whole.
                int code = atoi(text);
                const char* rest = len > 4 ? text + 4 : "";
                if (code == 550) Reply(smtpreply::kRuleRefused, rest);
                else if (code / 100 == 2 || code / 100 == 4 || code / 100 == 5) Reply(smtpreply::kRuleClassed, code, code / 100, rest);
                else Reply(smtpreply::kRuleText, text);
            }
        } else if (d->BlacklistSeconds) {
            Reply(smtpreply::kBlacklisted);
        } else if (d->Strike) {
            Reply(smtpreply::kStruckOut);
        } else if (d->HeaderTooLong) {
            // The message is at fault, not the store: sent again it would fail again.
            Reply(smtpreply::kHeaderTooLong);
        } else if (d->Fatal && !GWLinkLoggedIn()) {
            // The store's write failed because the core server is gone: the client is to try
            // again later, as on any session that loses the link.
            RefuseStoreDown(1027);
        } else if (d->Fatal) {
            Reply(smtpreply::kNoResources);
        } else if (d->Refused) {
            Reply(smtpreply::kRefused);
        } else if (!repeatedEhlo) {
            Reply(smtpreply::kReset);
        }
    } else if (!repeatedEhlo) {
        Reply(smtpreply::kReset);
    }
    ResetTransaction();
    messageText_.clear();
    // These states must not become kAwaitMail. A repeated EHLO sets its own state, a client that
    // has not greeted still has to, and a closing session must stay closing.
    if (repeatedEhlo || state_ == SMTPState::kAwaitHelo || state_ == SMTPState::kClosing) return;
    SetState(SMTPState::kAwaitMail, "Waiting for MAIL FROM");
}

namespace {

// Reads the next word of text at *p: leading delimiters skipped, double-quoted parts kept
// together, at most max characters.
std::string NextWord(const char** p, const char* delimiters, size_t max) {
    // Each test for the end of the text comes before strchr, which would also find the terminating
    // NUL and run past the end. Quote marks stay in the word: "a b"@c.example is one word,
    // although it has a blank inside.
    const char* q = *p;
    while (*q && strchr(delimiters, *q)) q++;
    std::string word;
    bool quoted = false;
    for (; *q; q++) {
        if (*q == '"') quoted = !quoted;
        else if (!quoted && strchr(delimiters, *q)) break;
        // Characters beyond max are dropped, but the scan goes on to the delimiter, so the next
        // call begins at the next word and not in the middle of this one.
        if (word.size() < max) word.push_back(*q);
    }
    if (*q) q++;
    *p = q;
    return word;
}

}  // namespace

// True lets MAIL go on; false means that the refusal has already been sent. A trusted address or a
// logged-in client is not checked at all.
bool CSMTPCon::SenderChecks() {
    if (addressTrusted_ || authenticated_) return true;
    auto trusted = [](const char* a) { return gConHooks.isTrustedAddress && gConHooks.isTrustedAddress(a); };
    auto spam = [](const char* a) { return gConHooks.isSpamAddress && gConHooks.isSpamAddress(a, true); };
    auto check = [&](const std::string& address) {
        std::string shown = LogEscapeText(address);
        ConLog(3, "Testing if address %s is in spam filters", shown.c_str());
        if (trusted(address.c_str())) return true;
        // The client's own listing is looked at only after the sender turned out not to be
        // trusted. It closes the connection, while a listed sender below costs only this MAIL and
        // the client may try another.
        if (addressInSpamList_ || nameInSpamList_) {
            ConLog(1, "%s found in spam list", LogEscapeText(heloName_).c_str());
            lastReplyCode_ = 550;
            Reply(smtpreply::kSiteBlocked);
            RaiseEvent(nullptr, "Host");
            CloseStream();
            SetState(SMTPState::kClosing, "waiting for close to complete");
            return false;
        }
        if (spam(address.c_str())) {
            ConLog(1, "%s found in spam list", shown.c_str());
            lastReplyCode_ = 550;
            Reply(smtpreply::kSenderBlocked);
            RaiseEvent(address.c_str(), "Sender");
            return false;
        }
        return true;
    };
    if (!check(sender_)) return false;
    size_t at = sender_.rfind('@');
    std::string formed = (at == std::string::npos ? sender_ : sender_.substr(0, at)) + "@" + peer_;
    return check(formed);
}

void CSMTPCon::MailFrom(const char* line) {
    // A client that sent MAIL without greeting: the address checks, and a name for it; the
    // block lists.
    if (!MailClientChecks()) return;
    const char* p = line + 5;
    std::string word = NextWord(&p, " :\r\n", 16);
    if (strcasecmp(word.c_str(), "FROM") != 0) {
        lastReplyCode_ = 500;
        Reply(smtpreply::kSyntax);
        return;
    }
    std::string sender = NextWord(&p, " \r\n", 255);
    const bool opens = !sender.empty() && sender.front() == '<';
    const bool closes = sender.size() >= (opens ? 2u : 1u) && sender.back() == '>';
    if (opens != closes) {
        // A path opened and never closed (or closed and never opened) is no path at all.
        lastReplyCode_ = 501;
        Reply(smtpreply::kBadSender);
        return;
    }
    if (opens) sender = sender.substr(1, sender.size() - 2);
    if (sender.empty()) {
        sender = "Mailer-Daemon";
    } else {
        if (AddressSyntaxCheck(sender.c_str()) != 250) {
            lastReplyCode_ = 501;
            Reply(smtpreply::kBadSender);
            return;
        }
        // The sender is stored as "sender,account" in AnnounceMessage, and the 1 is for the comma.
        // With an account name of 15 characters a sender of 239 still fits, as 239 + 15 + 1 is
        // 255.
        if (sender.size() + strlen(GWAccountName()) + 1 > 255) {
            lastReplyCode_ = 501;
            if (decoder_) decoder_->LastSMTPError = 501;
            if (SpendBudget()) return;
            Reply(smtpreply::kSenderTooLong);
            return;
        }
    }
    sender_ = sender;
    ConLog(1, "Envelope sender: %s", LogEscapeText(sender_).c_str());
    if (!SenderChecks()) return;
    // A new decoder for each MAIL; the one before it is destroyed here. From a successful MAIL on,
    // RcptTo relies on decoder_ being present.
    decoder_.reset(MIMEDecoderFactory());
    if (!decoder_) {
        Refuse421(1002);
        return;
    }
    char heloText[300];
    if (heloName_.empty()) snprintf(heloText, sizeof heloText, "[%s]", peer_.c_str());
    else snprintf(heloText, sizeof heloText, "%s", heloName_.c_str());
    decoder_->SetSMTPServerLogging(gLogModules[kLogSMTPCon].level);
    ZPSeconds now = 0;
    ZPGetDateTime(&now);
    // Taken once. The decoder gets it as the message's time and TraceLines prints it in the
    // Received header, so the two agree however long the client takes before DATA.
    messageTime_ = uint32_t(now);
    const char* myIP = connection ? connection->GetLocalIPText() : "";
    std::string myAddress = myIP ? myIP : "";
    int32_t r;
    const uint8_t submission = kind_ == kKindSubmission ? 1 : 0;
    // Only this kind of decoder has OpenWithEnvelope. Any other is opened through the base class
    // with the same values, so a change to the arguments has to be made in both calls.
    if (auto* mime = dynamic_cast<CIMMIMEIn*>(decoder_.get())) {
        // transientId_ still has its earlier value here, because an id is taken only when the
        // first local recipient is accepted. RcptTo then puts the new one into decoder_->ObjID.
        r = mime->OpenWithEnvelope(task_.value, GWAccountName(), GWConnObject(), transientId_, 0, messageTime_, heloText,
                                   sender_.c_str(), peer_.c_str(), myAddress.c_str(), heloName_.c_str(), submission,
                                   authenticated_, mayRelay_, 0, true);
    } else {
        r = decoder_->Open(int64_t(task_.value), GWAccountName(), GWConnObject(), transientId_, 0, messageTime_, heloText,
                           sender_.c_str(), peer_.c_str(), myAddress.c_str(), heloName_.c_str(), submission,
                           authenticated_, mayRelay_, 0, true);
    }
    if (r) {
        Refuse421(r);
        return;
    }
    TakeLogLevel();
    // Opening the decoder can already yield a verdict on the sender. TransactionEnd sends the
    // rule's text as the answer to MAIL, so the usual acceptance must not follow.
    if (decoder_->SendNDN) {
        ConLog(1, "MailRule: REFUSE MAIL FROM: %s", LogEscapeText(decoder_->NDNText).c_str());
        RaiseEvent(decoder_->EnvelopeSender[0] ? decoder_->EnvelopeSender : sender_.c_str(), "MailRule", decoder_->NDNText);
        TransactionEnd(false);
        return;
    }
    if (BlacklistOrStrikeEnds()) return;
    Reply(smtpreply::kSenderOk, sender_.c_str());
    SetState(SMTPState::kAwaitRcpt, "Waiting for RCPT");
}

// Tells the core server that a message is coming and sends the sender's item. The link object is
// made for the first message and reused for later ones with a new ObjID. False means that there
// was no connection or no memory, before anything was announced.
bool CSMTPCon::AnnounceMessage() {
    if (!link_) {
        CMGConnObject* conn = GWConnObject();
        if (!conn) return false;
        link_ = new (std::nothrow) CSMTPConLink(conn, this);
        if (!link_) return false;
        // The session's own reference, given back by GWDropServObject in DetachLink. linkUser_
        // notes the matching GWLinkAddUser, so that DetachLink takes it back exactly once.
        link_->AddRef();
        GWLinkAddUser();
        linkUser_ = true;
    }
    announced_ = true;
    transientId_ = GWTakeObjID();
    link_->ObjID = transientId_;
    requestNumber_ = GWTakeSeq();
    uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec + 2, requestNumber_);
    rec[10] = 4;
    // The opening record has the id at byte 12. The item record sent next has it at byte 0, as do
    // the close messages of TransactionEnd and AbortAnnounced.
    ZPStore16(rec + 12, uint16_t(transientId_));
    link_->SendMsg(kMGPClassOpenSpecial, rec, false);
    // The envelope sender.
    std::memset(rec, 0, sizeof rec);
    ZPStore16(rec, uint16_t(transientId_));
    ZPStore16(rec + 2, 3);
    tMGPItemHeader h{};
    bool daemon = strcasecmp(sender_.c_str(), "Mailer-Daemon") == 0 || strncasecmp(sender_.c_str(), "Mailer-Daemon@", 14) == 0;
    h.flags = uint16_t(0x8000 | (daemon ? 9 : 4));
    char name[600];
    snprintf(name, sizeof name, "%s,%s", sender_.c_str(), GWAccountName());
    size_t n = std::min<size_t>(strlen(name), kMGPItemNameMax);
    h.name[0] = uint8_t(n);
    memcpy(h.name + 1, name, n);
    uint8_t* end = PackItemHeader(&h, h.name, nullptr, rec + 16);
    ZPStore32(end, 0);
    ZPStore16(end + 4, 0);
    link_->SendMsgIndexed(8, rec, int(end - (rec + 16)) + 48, false);
    return true;
}

// Accepts or refuses one recipient. An address deliverable here goes to the decoder and causes the
// message to be announced; an INFO recipient that isn't goes to the decoder only; any other goes
// to the relay copy if the client may relay. decoder_ is used without a test, so a successful MAIL
// must have come before.
void CSMTPCon::RcptTo(const char* line) {
    const char* arg = line + 5;
    bool info = strncasecmp(SkipBlanks(arg), "INFO", 4) == 0;
    // recipients_ counts accepted recipients only. The 1000th is still taken, and the next gets
    // 452, which is temporary, so the client can send it in another transaction.
    if (recipients_ >= kMaxRecipients) {
        lastReplyCode_ = 452;
        decoder_->LastSMTPError = 452;
        Reply(smtpreply::kTooManyRecipients);
        return;
    }
    const char* p = arg;
    while (*p && !strchr(":<>", *p)) p++;
    if (*p) p++;
    std::string address = NextWord(&p, " <>\r\n", 255);
    // Addresses that are malformed or name nobody here spend the invalid-command budget, so
    // that one connection cannot go through a directory guessing names.
    if (address.empty() || AddressSyntaxCheck(address.c_str()) != 250) {
        lastReplyCode_ = 501;
        decoder_->LastSMTPError = 501;
        decoder_->AddBadRecipient(address.c_str());
        if (SpendBudget()) return;
        Reply(smtpreply::kBadRecipientSyntax);
        return;
    }
    if (strncasecmp(address.c_str(), "mailto:", 7) == 0) address.erase(0, 7);
    // A refused recipient: counted as the message's bad one; a probe (an address that names
    // nobody here) spends the invalid-command budget. False when the budget ran out (no reply).
    auto refused = [&](int code, bool probe = false) {
        lastReplyCode_ = code;
        decoder_->LastSMTPError = code;
        decoder_->BadRecipientCount++;
        decoder_->AddBadRecipient(address.c_str());
        return !(probe && SpendBudget());
    };
    if (ResolveRecipient(address.c_str(), &resolved_, 0) != 0) {
        if (refused(501, true)) Reply(smtpreply::kBadRecipient);
        return;
    }
    if (!resolved_.userName[0] || strcasecmp(resolved_.userName, "Mailer-Daemon") == 0) {
        if (refused(550, true)) Reply(smtpreply::kToMailerDaemon);
        return;
    }
    std::string shownAddress = LogEscapeText(address);
    if (resolved_.flags & (kNameDeliverable | kNameSiteKnown)) {
        // The name belongs to a known site but can't be delivered to, which is refused. It counts
        // as a probe and spends budget like the other unknown names.
        if (!(resolved_.flags & kNameDeliverable)) {
            ConLog(3, "Alias only addressing recipient %s NOT found in alias tables - rejecting.", shownAddress.c_str());
            if (refused(550, true)) Reply(smtpreply::kNoSuchAlias);
            return;
        }
        if (resolved_.flags & kNameSiteKnown)
            ConLog(1, "Inbound envelope recipient: %s,%s", resolved_.userName, resolved_.siteName);
        else
            ConLog(1, "Inbound envelope recipient: %s", resolved_.userName);
        resolved_.nameType = 1;
        decoder_->AddEnvelopeRecipient(&resolved_);
        TakeLogLevel();
        // A rule's refusal at this point ends the whole transaction and not just this recipient.
        // Recipients accepted earlier are dropped too, and the client has to begin again with
        // MAIL.
        if (decoder_->SendNDN) {
            ConLog(1, "MailRule: REFUSE RCPT TO: %s", LogEscapeText(decoder_->NDNText).c_str());
            RaiseEvent(decoder_->EnvelopeSender[0] ? decoder_->EnvelopeSender : sender_.c_str(), "MailRule", decoder_->NDNText);
            TransactionEnd(false);
            return;
        }
        localRecipients_ = true;
        // The address as the client wrote it, not the resolved name. TraceLines prints it in the
        // "for" part when there is a single recipient.
        if (firstRecipient_.empty()) firstRecipient_ = address;
        // One announcement for the transaction: every local recipient goes into the one message.
        if (!announced_) {
            if (!AnnounceMessage()) {
                lastReplyCode_ = 452;
                Reply(smtpreply::kRecipientNoResources);
                return;
            }
        }
        // The decoder was opened before this id existed, so it has to be told under which id the
        // message was announced.
        decoder_->ObjID = transientId_;
    } else if (info) {
        resolved_.nameType = 1;
        decoder_->AddEnvelopeRecipient(&resolved_);
    } else {
        const char* at = strrchr(resolved_.fullAddress, '@');
        // The domain is local but the name led to nobody. This test must stay before the relay
        // decision: a client allowed to relay would otherwise have its mistyped local addresses
        // accepted as outgoing mail to this very server.
        if (at && at[1] && DNSNameIsLocal(at + 1)) {
            if (refused(550, true)) Reply(smtpreply::kUnknownRecipient);
            return;
        }
        // relayRefused_ outweighs every permission. Without it, one of three is enough: a trusted
        // address, a trusted name, or a login that carries the right to relay.
        if (relayRefused_ || (!addressTrusted_ && !nameTrusted_ && !mayRelay_)) {
            RaiseEvent(sender_.c_str(), "RelayReject", resolved_.fullAddress);
            ConLog(3, "Relay recipient %s rejected", LogEscapeText(resolved_.fullAddress).c_str());
            refused(530);
            Reply(smtpreply::kRelayRefused, address.c_str());
            return;
        }
        // The same bound as for the sender: address, comma and account name have to fit into 255
        // characters.
        if (strlen(resolved_.fullAddress) + strlen(GWAccountName()) + 1 > 255) {
            refused(501);
            Reply(smtpreply::kRecipientTooLong);
            return;
        }
        ConLog(1, "Outbound envelope recipient: %s", LogEscapeText(resolved_.fullAddress).c_str());
        // There is one relay copy per transaction. The first outside recipient creates it, and
        // later ones are added to it.
        if (relay_) {
            relay_->AddRecipient(resolved_.fullAddress);
        } else {
            CMGConnObject* conn = GWConnObject();
            relay_ = conn ? new (std::nothrow) CSMTPRly(task_.value, conn, sender_.c_str(), resolved_.fullAddress,
                                                         gLogModules[kLogSMTPCon].level, GWAccountName())
                          : nullptr;
            if (relay_) relay_->AddRef();
            int32_t status = 0;
            while (relay_ && (status = relay_->GetStatus()) == 0 && GWLinkLoggedIn()) ZPTaskYieldMillis(10, false);
            // Status 0 means that the core server has not answered yet, and the wait above also
            // ends when the link is lost. Only a positive status is success; 0 after a lost link
            // and a negative status are both failures.
            if (!relay_ || status <= 0) {
                ConLog(0, relay_ ? "unable to create relay message: timeout" : "unable to create relay message: out of memory");
                if (relay_) {
                    CSMTPRly* r = relay_;
                    // The failed copy is let go entirely, so that the next outside recipient
                    // starts a new one and is not added to a copy that was never made.
                    relay_ = nullptr;
                    GWDropServObject(r);
                }
                lastReplyCode_ = 452;
                Reply(smtpreply::kRecipientNoResources);
                return;
            }
        }
    }
    recipients_++;
    Reply(smtpreply::kRecipientOk, address.c_str());
    SetState(SMTPState::kAwaitData, "Waiting for RCPT/DATA");
}

// Each side gets the line only if it has recipients. decoderOnly is for header lines that must not
// travel on to other servers, the Return-Path and the "for" part.
void CSMTPCon::ToDecoderAndRelay(const char* text, bool decoderOnly) {
    if (localRecipients_ && decoder_) decoder_->Line(text, strlen(text));
    if (!decoderOnly && relay_) relay_->Line(text);
}

// Writes the header lines this server adds. Data and Mgp call it before any of the client's lines
// are read, so they stand on top of the message, as trace headers must.
void CSMTPCon::TraceLines() {
    char trace[1024];
    if (localRecipients_) {
        if (strcasecmp(sender_.c_str(), "mailer-daemon") == 0) snprintf(trace, sizeof trace, "Return-Path: <>");
        else snprintf(trace, sizeof trace, "Return-Path: <%s>", sender_.c_str());
        ToDecoderAndRelay(trace, true);
    }
    if (heloName_.empty()) snprintf(trace, sizeof trace, "Received: from [%s]", peer_.c_str());
    else snprintf(trace, sizeof trace, "Received: from %s (%s)", heloName_.c_str(), peer_.c_str());
    ToDecoderAndRelay(trace);
    // The protocol word is put together from three facts: EHLO gives the leading "E", TLS adds "S"
    // and a login adds "A". A logged-in client under TLS after EHLO shows as "ESMTPSA", a plain
    // HELO client as "SMTP".
    snprintf(trace, sizeof trace, "\tby %s (Rivorovovu Mail Server v%s build %s) with %sSMTP%s%s", host_.c_str(), kVersion,
             kBuild, commandWord_[0] == 'E' ? "E" : "", tlsActive_ ? "S" : "", authenticated_ ? "A" : "");
    ToDecoderAndRelay(trace);
    if (tlsActive_ && connection) {
        const char* cipher = connection->GetCipherName();
        snprintf(trace, sizeof trace, "\t(%s cypher=%s bits=%d)", "TLSv1/SSLv3", cipher ? cipher : "",
                 int(connection->GetCipherBits()));
        ToDecoderAndRelay(trace);
    }
    snprintf(trace, sizeof trace, "\t(Sender: %s)", sender_.c_str());
    ToDecoderAndRelay(trace);
    // Written only for a single recipient. With several, the line would show one of them to all
    // the others.
    if (localRecipients_ && decoder_ && decoder_->RecipientCount() == 1 && !firstRecipient_.empty()) {
        snprintf(trace, sizeof trace, "\tfor <%s>", firstRecipient_.c_str());
        ToDecoderAndRelay(trace, true);
    }
    char date[64];
    uint32_t zone = GWServerTimeZone();
    FormatInetDate(ZPSeconds(messageTime_), date, sizeof date, 0, zone ? ZPTZId(zone) : 0);
    // A message that only leaves again is known by its relay copy's id.
    int16_t id = !localRecipients_ && relay_ ? relay_->TransientId : transientId_;
    snprintf(trace, sizeof trace, "\ttransient id %d; %s", int(id), date);
    ToDecoderAndRelay(trace);
    if (rblListed_ && rblWarnOnly_) {
        // When the block list gave no text, the client's name stands in for it, so the header is
        // not left empty.
        snprintf(trace, sizeof trace, "X-RBL-Warning: %s", rblText_.empty() ? heloName_.c_str() : rblText_.c_str());
        ToDecoderAndRelay(trace);
    }
}

// Starts the reception of the text. The trace lines go in first, as rules may judge the message by
// them; a verdict can then still end the transaction before the client is asked to send.
void CSMTPCon::Data(const char*) {
    TraceLines();
    if (BlacklistOrStrikeEnds()) return;
    data_.Reset();
    inBody_ = subjectContinues_ = false;
    messageText_.clear();
    messageNumber_ = 0;
    if (!Reply(smtpreply::kSendData)) return;
    UpdateTaskEntry(task_.value, int32_t(phase_), int32_t(SMTPState::kData), "Receiving DATA");
    state_ = SMTPState::kData;
    stream_->SetTimeout(uint32_t(dataTimeout_));
    // Two limits run side by side, and the session's own is twice the stream's. With the default
    // of 10 minutes the stream gets 600 seconds and the watchdog 1200; both start again whenever
    // ReadData takes something.
    ZPTimeoutStartSecs(&watchdog_, uint64_t(dataTimeout_) * 2);
}

// The counterpart of Data for transfers in frames. It ends in the same state kData, and xmgp_
// alone makes ServeEvent call ReadFrames instead of ReadData.
void CSMTPCon::Mgp(const char*) {
    TraceLines();
    if (BlacklistOrStrikeEnds()) return;
    data_.Reset();
    frames_.Reset();
    inBody_ = subjectContinues_ = false;
    messageText_.clear();
    messageNumber_ = 0;
    if (!Reply(smtpreply::kSendFrames)) return;
    xmgp_ = true;
    // The trace lines end the header section: the item is made from the envelope, and the
    // message's own data comes as the sending server's packets.
    if (localRecipients_ && decoder_) {
        // The mode has to be set before the empty line, because that line ends the header section,
        // and from then on the decoder gets packets and not text.
        decoder_->XMGPMode = 1;
        decoder_->Line("", 0);
    }
    if (relay_) relay_->Line("", 0);
    UpdateTaskEntry(task_.value, int32_t(phase_), int32_t(SMTPState::kData), "Receiving MGP");
    state_ = SMTPState::kData;
    stream_->SetTimeout(uint32_t(dataTimeout_));
    ZPTimeoutStartSecs(&watchdog_, uint64_t(dataTimeout_) * 2);
}

// Takes frames until the stream is empty or the message ends, which shows as a change of state_ or
// phase_ made inside TakeFrame or RefuseFrames. The result tells whether anything was taken, and
// ServeEvent sleeps only when nothing was.
bool CSMTPCon::ReadFrames() {
    bool taken = false;
    while (state_ == SMTPState::kData && phase_ == SMTPPhase::kServing && xmgp_) {
        const uint8_t* bytes = nullptr;
        size_t held = 0;
        ZPErr r = stream_->PeekRcv(&bytes, &held);
        if (r == kCmdStrmNoData || (r == 0 && held == 0)) {
            // Looked at only if this call took nothing, since each piece taken starts the watchdog
            // anew.
            if (!taken && ZPTimeoutExpired(&watchdog_)) {
                ConLog(1, "Rcv: timeout receiving MGP");
                TransactionEnd(false);
            }
            return taken;
        }
        if (r) return true;  // closed: the next stream event tells
        taken = true;
        size_t used = 0;
        // One read can hold several frames or only part of one. More uses what it needs and
        // reports the amount, and the rest stays in the stream for the next turn of the loop.
        const XMGPFrameReader::Status st = frames_.More(bytes, held, &used);
        // Taken out of the stream before the frame is handled: the decoder may wait for the
        // core server, and the stream's buffer moves on meanwhile.
        stream_->ConsumeRcv(used);
        stream_->SetTimeout(uint32_t(dataTimeout_));
        ZPTimeoutStartSecs(&watchdog_, uint64_t(dataTimeout_) * 2);
        if (st == XMGPFrameReader::kNeedMore) {
            if (ConLogOn(5) && used) ConLog(5, "Rcv: XMGP: need more, got: %u", unsigned(used));
            continue;
        }
        if (st != XMGPFrameReader::kFrame) {
            RefuseFrames(st);
            return true;
        }
        TakeFrame();
    }
    return taken;
}

// Ends the connection and not just the transaction: after a wrong head there is no telling where
// the next frame begins, so what follows could not be read either as frames or as commands.
void CSMTPCon::RefuseFrames(XMGPFrameReader::Status why) {
    ConLog(1, "Rcv: XMGP: len=%d, len2=%d: %s", int(frames_.HeadLength()), int(frames_.HeadCheck()),
           why == XMGPFrameReader::kBadCheck ? "wrong check word" : "length over the limit");
    lastReplyCode_ = 550;
    Reply(smtpreply::kBadFrame);
    // Nothing of the message is kept.
    if (decoder_) decoder_->Refused = 1;
    CloseStream();
    SetState(SMTPState::kClosing, "XMGP protocol error, disconnecting");
}

void CSMTPCon::XMGPPacketLog(int cls, const uint8_t* p, const char* label) {
    if (!ConLogOn(5)) return;
    ConLog(5, "%s: ObjID=%d, ObjDataType=%d, Index=%d ReqID=%d", label, int(int16_t(ZPLoad16(p))),
           int(int16_t(ZPLoad16(p + 2))), int(int16_t(ZPLoad16(p + 4))), int(int16_t(ZPLoad16(p + 6))));
}

// Decodes one complete frame, hands it to the decoder and notices the end of the message. wire is
// the input of the decoding and record its output; record starts as a copy of the payload too, so
// bytes that the decoding leaves alone still hold what was received.
void CSMTPCon::TakeFrame() {
    const int cls = frames_.Class();
    const uint16_t length = frames_.Length();
    tMGPMsg wire{}, record{};
    // The copies have no bound of their own. They rely on frames_ having turned away a length over
    // its limit before it reports a frame.
    std::memcpy(wire.b, frames_.Payload(), length);
    std::memcpy(record.b, frames_.Payload(), length);
    if (cls >= kMGPClassCount || MGPDecodeReply(cls, &wire, &record, int(length), kXMGPCodecVersion) != 0) {
        // A head of the product's with a payload that is not an MGP message of its class.
        ConLog(1, "Rcv: XMGP: r=%d, len=%u: not a message of its class", cls, unsigned(length));
        RefuseFrames(XMGPFrameReader::kBadCheck);
        return;
    }
    XMGPPacketLog(cls, record.b, "after");
    const uint16_t type = ZPLoad16(record.b + 2);
    ConLog(5, "Rcv: XMGP: r=%d, type=%d, len=%u", cls, int(type), unsigned(length));
    // Null when there are only relay recipients. The frames are then still read and checked, but
    // no decoder takes them.
    CIMRFCd* d = localRecipients_ ? decoder_.get() : nullptr;
    // A data type 24 inside an attachment ends only the attachment.
    const bool end = cls == 8 && type == 24 && !(d && d->InAttachment);
    if (d) d->AcceptPacket(cls, record.b, sizeof record.b);
    if (!end) return;
    ConLog(6, "XMGP: dEOF");
    EndOfData();
}

// Static, so that it can be given away as a plain callback; self has to be the session that is
// receiving.
void CSMTPCon::DataLine(void* self, const char* text, size_t length) {
    static_cast<CSMTPCon*>(self)->TakeDataLine(text, length);
}

namespace {

// Whether a header line names the header (any case, blanks before the colon allowed); the value
// after the colon and its blanks.
const char* HeaderValue(const std::string& line, const char* name) {
    // After the name only blanks may stand before the colon, so "Subject : x" matches "Subject"
    // and "Subjects: x" does not. The result points into line and is valid only as long as that
    // string; a header without a value gives an empty string, not null.
    size_t n = strlen(name);
    if (line.size() < n || strncasecmp(line.c_str(), name, n) != 0) return nullptr;
    size_t i = n;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i >= line.size() || line[i] != ':') return nullptr;
    i++;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    return line.c_str() + i;
}

}  // namespace

void CSMTPCon::TakeDataLine(const char* text, size_t length) {
    // One block of received bytes can hold many lines. If one of them ends the message or the
    // session, the rest of the block still arrives here and has to be dropped.
    if (state_ != SMTPState::kData || phase_ != SMTPPhase::kServing) return;
    std::string line(text, length);
    if (ConLogOn(5)) ConLog(5, "Rcv: %s", LogEscapeText(line).c_str());
    if (!inBody_) {
        if (line.empty()) {
            inBody_ = true;
        } else if (const char* v = HeaderValue(line, "Message-ID")) {
            SMTPLog(LogCurrentTask(), true, kSMTPLogID, v);
            // The message number of a message that only leaves again (no decoder reads it).
            const char* open = strchr(v, '<');
            const char* start = open ? open + 1 : v;
            const char* close = strchr(start, '>');
            size_t n = close ? size_t(close - start) : strlen(start);
            while (!close && n && (start[n - 1] == ' ' || start[n - 1] == '\t')) n--;
            messageNumber_ = CalcCRC32(start, std::min<size_t>(n, 255));
            subjectContinues_ = false;
        } else if (const char* v2 = HeaderValue(line, "Subject")) {
            SMTPLog(LogCurrentTask(), true, kSMTPLogID, v2);
            // A long subject may go on over lines that begin with a blank. The flag has those
            // lines logged too, and the next header that is not one of them clears it.
            subjectContinues_ = true;
        } else if (const char* v3 = HeaderValue(line, "X-Mailer")) {
            // Has to be known before the empty line that ends the headers, since the choice
            // between strict and lenient line ends is made there.
            if (strncmp(v3, "iPhone Mail ", 12) == 0 && decoder_) decoder_->HandleBareLF = 1;
            subjectContinues_ = false;
        } else if (line[0] == ' ' || line[0] == '\t') {
            if (subjectContinues_) SMTPLog(LogCurrentTask(), true, kSMTPLogID, line.c_str());
        } else {
            subjectContinues_ = false;
        }
        // After the header section only CR LF ends a line, unless this sender is known to end its
        // lines with bare LF.
        if (inBody_ && !(decoder_ && decoder_->HandleBareLF)) data_.SetStrict(true);
    }
    // The 1 is for the newline added below. A line that would reach the limit is left out of the
    // copy only; the decoder and the relay still get it.
    if (messageText_.size() + length + 1 < kMaxMessageCopy) {
        messageText_.append(line);
        messageText_.push_back('\n');
    }
    if (localRecipients_ && decoder_) {
        // The core server has stopped taking the attachment, so the rest of the message has
        // nowhere to go. The session ends without a reply, and Run withdraws the message through
        // AbortAnnounced.
        if (decoder_->InAttachment && decoder_->DownloadTimedOut) {
            ConLog(0, "Aborting message delivery");
            phase_ = SMTPPhase::kEnding;
            return;
        }
        decoder_->Line(text, length);
    }
    if (relay_) relay_->Line(text, length);
    TakeLogLevel();
    if (!gTestFaultLine.empty() && gTestFaultLine.size() == length && memcmp(text, gTestFaultLine.data(), length) == 0)
        ZPFaultForTest(int32_t(length));
}

// False means that nothing was there, so the caller may sleep. True means that something was taken
// or that the stream has an event of its own to report.
bool CSMTPCon::ReadData() {
    const uint8_t* bytes = nullptr;
    size_t held = 0;
    ZPErr r = stream_->PeekRcv(&bytes, &held);
    if (r == kCmdStrmNoData || (r == 0 && held == 0)) {
        // Looked at only when nothing arrived, as received bytes start the watchdog anew.
        // TransactionEnd answers and returns the session to waiting for MAIL.
        if (ZPTimeoutExpired(&watchdog_)) {
            ConLog(1, "Rcv: timeout receiving DATA");
            TransactionEnd(false);
        }
        return false;
    }
    if (r) return true;  // closed: the next stream event tells
    size_t used = data_.Feed(bytes, held);
    stream_->ConsumeRcv(used);
    stream_->SetTimeout(uint32_t(dataTimeout_));
    ZPTimeoutStartSecs(&watchdog_, uint64_t(dataTimeout_) * 2);
    // The refusal is only noted. The client goes on sending until its end mark, and EndOfData then
    // gives the answer, so the exchange stays in step.
    if (data_.Overflowed() && decoder_) decoder_->Refused = 1;
    // Handling the lines may already have ended the session, in which case there is no message
    // left to finish.
    if (data_.Ended() && state_ == SMTPState::kData && phase_ == SMTPPhase::kServing) EndOfData();
    return true;
}

// Goes through the verdicts, ends the decoder's input, and goes through them once more if ending
// it brought up a new one. dataEnded_ keeps the input from being ended twice. Each verdict that
// ends the transaction returns here, with the reply left to TransactionEnd.
void CSMTPCon::EndOfData() {
    for (;;) {
        CIMRFCd* d = decoder_.get();
        if (!d) break;
        // A strike with chances left is counted and cleared, and the message goes on. Coming up on
        // the second pass, it is cleared here and the loop then leaves at the dataEnded_ test, so
        // the message is still delivered.
        if (d->BlacklistSeconds || d->Strike) {
            if (BlacklistOrStrikeEnds()) return;
        }
        if (d->Discard) {
            ConLog(1, "Received: header count exceeded limit");
            TransactionEnd(false);
            return;
        }
        if (d->SendNDN) {
            ConLog(1, "MailRule: send NDN: %s", LogEscapeText(d->NDNText).c_str());
            RaiseEvent(d->EnvelopeSender[0] ? d->EnvelopeSender : sender_.c_str(), "MailRule", d->NDNText);
            TransactionEnd(false);
            return;
        }
        if (d->HeaderTooLong) {
            ConLog(1, "Message header too long, message refused");
            TransactionEnd(false);
            return;
        }
        if (d->Fatal) {
            ConLog(0, "Out of memory receiving message");
            TransactionEnd(false);
            return;
        }
        if (d->Refused) {
            TransactionEnd(false);
            return;
        }
        if (dataEnded_) break;
        dataEnded_ = true;
        // A transfer in frames has ended the decoder's input with its own end of data.
        if (localRecipients_ && !xmgp_) d->Line(nullptr);
        if (relay_) relay_->Line(nullptr);
        TakeLogLevel();
        if (d->IsSpammer) {
            ConLog(1, "From: header contains SPAM address %s, discarding message", LogEscapeText(sender_).c_str());
            RaiseEvent(sender_.c_str(), "Sender");
            TransactionEnd(false);
            return;
        }
        // Only now can the decoder have judged the whole message. A new verdict of these kinds
        // sends the loop round again, to the tests above that answer it.
        if (!(d->BlacklistSeconds || d->Strike || d->SendNDN || d->Refused)) break;
    }
    firstRecipient_.clear();
    // With local recipients no reply is sent yet. The client hears 250 or 552 only when the core
    // server closes the message in HandleRequest, so mail is not acknowledged before it is stored.
    if (localRecipients_) {
        SetState(SMTPState::kAwaitConfirm, "Waiting for the server's confirmation");
        return;
    }
    // Relay only: the copy's confirmation and close decide the reply.
    while (relay_ && relay_->GetStatus() > 0 && !relay_->Closed && GWLinkLoggedIn()) ZPTaskYieldMillis(10, false);
    // The loop above may also have ended through a lost link, so only the copy's own confirmation
    // counts as success. The number in the reply is the checksum of the Message-ID made in
    // TakeDataLine, as no decoder has given one.
    if (relay_ && relay_->Confirmed) {
        Reply(smtpreply::kAccepted, static_cast<unsigned long>(messageNumber_),
              int(relay_->TransientId));
    } else {
        ConLog(3, "Relay copy NOT confirmed by Server");
        lastReplyCode_ = 552;
        if (decoder_) decoder_->LastSMTPError = 552;
        Reply(smtpreply::kDeliveryFailed);
    }
    messageText_.clear();
    // The cleanup is not done here. Run sees this state on its next pass, resets the transaction
    // and goes back to waiting for MAIL.
    SetState(SMTPState::kMessageDone, "Cleaning up after message delivery");
}

// Answers a request of the core server under the same class: 0 for success, 1005 when the id is
// not the message in progress. Answers are sent with true as the last argument, the session's own
// requests with false.
void CSMTPCon::AnswerRequest(int cls, uint16_t result, int16_t id) {
    uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, result);
    ZPStore16(rec + 2, uint16_t(id));
    if (link_) link_->SendMsg(cls, rec, true);
}

void CSMTPCon::HandleRequest(int cls, uint8_t* record) {
    ConLog(4, "HandleRequest: Request = %d", cls);
    // Finish sets ending_ before it detaches the link. A request that comes after that is not
    // counted and touches nothing of the session.
    if (ending_) return;
    // Counts requests in progress, since handling one can take a while and let other tasks run.
    // DetachLink waits for 0 before the session's objects go, so each way out of the switch must
    // reach the decrement at the end.
    requestsRunning_++;
    const int16_t id = int16_t(ZPLoad16(record));
    switch (cls) {
        case 11:
            ConLog(3, "Server requests ObjDelete of %d", int(id));
            // The id alone is not enough: transientId_ keeps its value after the message is
            // closed, and only announced_ tells whether the message is still open.
            if (id == transientId_ && announced_) {
                ConLog(3, "Message %d confirmed by Server", int(id));
                // Only notes that the message is stored. The client gets its reply with the close
                // request that follows.
                confirmed_ = true;
                AnswerRequest(11, 0, id);
                UpdateTaskEntry(task_.value, int32_t(phase_), int32_t(state_), "Waiting for cObjClose");
            } else {
                AnswerRequest(11, 1005, id);
            }
            break;
        case 12:
            ConLog(3, "Server requests ObjClose of %d", int(id));
            if (id != transientId_ || !announced_) {
                AnswerRequest(12, 1005, id);
                break;
            }
            // Cleared before the reply is sent, so that a second close, or a cleanup in the
            // meantime, does not take the message for one still open.
            announced_ = false;
            // A close without a confirmation is a failure. After the end of the data the client is
            // waiting and gets 552 now; before that it is still sending, so the refusal is left in
            // the decoder for EndOfData to report.
            if (!confirmed_ && (localRecipients_ || (relay_ && relay_->GetStatus() != 0))) {
                ConLog(3, "Message %d NOT confirmed by Server", int(id));
                if (dataEnded_) {
                    lastReplyCode_ = 552;
                    if (decoder_) decoder_->LastSMTPError = 552;
                    Reply(smtpreply::kDeliveryFailed);
                } else if (decoder_) {
                    decoder_->Refused = 1;
                }
            } else if (decoder_) {
                Reply(smtpreply::kAccepted,
                      static_cast<unsigned long>(decoder_->MsgInfo.MessageNumber), int(id));
            } else {
                ConLog(3, "pRFCMsg NULL sending 250 (%d)", int(id));
                Reply(smtpreply::kAcceptedNoNumber, int(id));
            }
            if (link_) link_->ObjID = -1;
            AnswerRequest(12, 0, id);
            messageText_.clear();
            // In the middle of the data the state stays as it is, and the client first finishes
            // sending. A closing session must not be brought back either.
            if (dataEnded_ && state_ != SMTPState::kClosing) SetState(SMTPState::kMessageDone, "Cleaning up after message delivery");
            // The session may be asleep waiting for this answer (or for its client).
            if (task_) ZPTaskWake(task_, 1);
            break;
        case 22:
        case 63:
            ConLog(3, cls == 22 ? "Server requests Download of %d" : "Server requests Open special of %d", int(id));
            // When the decoder takes the request, answering it is left to the decoder. Otherwise,
            // with a foreign id or no decoder, the core server gets 1005.
            if (id == transientId_ && decoder_ && decoder_->HandleMGPDownload(cls, record)) break;
            AnswerRequest(cls, 1005, id);
            break;
        default:
            break;
    }
    requestsRunning_--;
}

void CSMTPCon::DetachLink() {
    while (requestsRunning_ > 0) ZPTaskYieldMillis(10, false);
    if (link_) {
        // Cut before the reference is given back, because the object may live on while somebody
        // else holds one, and it would then call into a session that no longer exists.
        link_->session_ = nullptr;
        link_->ObjID = -1;
        CSMTPConLink* l = link_;
        link_ = nullptr;
        GWDropServObject(l);
    }
    if (linkUser_) {
        GWLinkRemoveUser();
        linkUser_ = false;
    }
}

namespace {

// Fills one flag per switch. The first counts as set unless the configuration says otherwise, the
// rest as not set: with nothing configured the result is true, false, false, false, false.
void ReadTLSSwitches(bool disable[5]) {
    for (int i = 0; i < 5; i++) {
        int16_t v = i == 0 ? 1 : 0;
        if (!GetCfgShort(nullptr, &v, kCfgFormMail, kTLSSwitchFields[i], 0)) v = i == 0 ? 1 : 0;
        disable[i] = v != 0;
    }
}

// The replies to a STARTTLS that could not switch to TLS (none where the client had begun its
// handshake or the handshake could not be prepared: the session ends then).
constexpr ErrorReply kSMTPTLSReplies[] = {
    {kTCPErrMemory, 454, smtpreply::kTLSUnavailable},
    {kTCPErrTLSContext, 454, smtpreply::kTLSUnavailable},
    {kSessionTLSHandshakeFailed, 454, smtpreply::kTLSUnavailable},
    {kAnyError, 0, nullptr},
};

}  // namespace

// Switches the connection to TLS and starts the session over at the greeting. Each refusal before
// the handshake leaves the session going on in clear, except when SpendBudget has ended it.
void CSMTPCon::StartTLS(const char* line) {
    const char* rest = SkipBlanks(line + 8);
    if (*rest) {
        lastReplyCode_ = 501;
        if (SpendBudget()) return;
        Reply(smtpreply::kNoParameters);
        return;
    }
    // Answered like a command that does not exist, since EHLO does not offer it in these cases.
    // The implicit kind falls under this as well, because Configure sets tlsActive_ for it from
    // the start.
    if (tlsMode_ == 0 || tlsActive_) {
        lastReplyCode_ = 500;
        Reply(smtpreply::kUnknownCommand, line);
        return;
    }
    if (tlsMode_ == 2 && state_ != SMTPState::kAwaitMail && state_ != SMTPState::kAwaitHelo) {
        lastReplyCode_ = 503;
        Reply(smtpreply::kNotNow);
        return;
    }
    if (certName_.empty()) {
        ConLog(0, "TLS enabled, but no certificate defined");
        Reply(smtpreply::kTLSUnavailable);
        return;
    }
    bool disable[5];
    ReadTLSSwitches(disable);
    UpdateTaskEntry(task_.value, int32_t(phase_), int32_t(state_), "Starting TLS negotiation");
    // The step sends this text itself and not through Reply, so it needs its line end here. Being
    // static, it outlives the step that refers to it.
    static const std::string kReady = std::string(smtpreply::kTLSReady) + "\r\n";
    SessionTLSStep step;
    step.certificate = certName_.c_str();
    step.disable = disable;
    step.answer = kReady;
    step.plain = &plainDriver_;
    step.replies = kSMTPTLSReplies;
    // The text goes through "%s", so that a percent sign in it is not read as a format.
    step.reply = [this](const ErrorReply& row) { Reply("%s", row.text); };
    step.log = [](int level, const char* text) { ConLog(level, "%s", text); };
    // The handshake runs now, so that a failed one leaves the session as it was: the plain
    // transport comes back and the client hears 454 in clear.
    step.handshake = true;
    // Earlier replies leave first (the step waits for them); what the client sent after STARTTLS
    // is dropped: nothing sent in clear may be taken for a command of the protected session.
    stream_->ReleaseSends();
    const SessionTLSOutcome out = SessionStartTLS(connection, stream_.get(), step);
    // ReadCommand put the sends on hold before it called this command and releases them
    // afterwards. The hold lifted for the handshake is set again, so that the replies after it are
    // treated as before.
    stream_->HoldSends();
    if (!EndStartTLS(out)) return;
    tlsActive_ = true;
    // The name and the command word were given in clear and don't count any more. The client has
    // to greet again, and is then offered the mechanisms that need TLS.
    heloName_.clear();
    commandWord_[0] = 0;
    SetState(SMTPState::kAwaitHelo, "Waiting for EHLO/HELO");
}

// True only when TLS is in use. False leaves two cases apart in state_: kClosing when the session
// is over, otherwise unchanged, and the client may go on in clear.
bool CSMTPCon::EndStartTLS(const SessionTLSOutcome& out) {
    switch (out.result) {
        case SessionTLSResult::kStarted:
            // The ready line went out through the TLS step and not through Reply, so it is entered
            // in both logs here.
            ConLog(3, "Snd: %s", smtpreply::kTLSReady);
            SMTPLog(LogCurrentTask(), true, kSMTPLogSend, smtpreply::kTLSReady);
            return true;
        case SessionTLSResult::kClosed: SetState(SMTPState::kClosing, "waiting for close to complete"); return false;
        case SessionTLSResult::kNoContext: return false;  // answered 454, the session goes on in clear
        case SessionTLSResult::kFailed:
            CloseStream();
            SetState(SMTPState::kClosing, "waiting for close to complete");
            return false;
        case SessionTLSResult::kHandshakeFailed:
            // A client that began a handshake reads no clear text after it; where TLS is required
            // nothing can follow in clear: either way the session ends with the handshake, not at
            // the command timeout.
            if (out.clientHandshook || tlsMode_ == 1) {
                CloseStream();
                SetState(SMTPState::kClosing, "TLS handshake failed, disconnecting");
            }
            return false;
    }
    return false;
}

// Apart from postmaster each name gets the same answer, whether it exists or not, so the command
// can't be used to find out who has a mailbox here.
void CSMTPCon::Vrfy(const char* line) {
    const char* arg = SkipBlanks(line + 5);
    if (strcasecmp(arg, "postmaster") == 0) {
        Reply(smtpreply::kVrfyPostmaster, host_.c_str());
    } else {
        lastReplyCode_ = 252;
        Reply(smtpreply::kVrfyCannot);
    }
}

// Makes a new login object for each AUTH. attempts_ belongs to the session and is handed to each
// of them, so what was tried outlasts a single AUTH. False means that the reply has been sent.
bool CSMTPCon::NewLogin() {
    login_.reset(new (std::nothrow) CSMTPUserLogin(task_.value, gLogModules[kLogSMTPCon].level, peer_.c_str(), &attempts_));
    if (login_) return true;
    Reply(smtpreply::kAuthTemporary);
    return false;
}

// The common end of the three mechanisms. After success or a plain failure the session waits for
// MAIL again; a struck-out address or too many failures close it. login_ is needed for the user
// name, so each branch resets it only after its last use.
void CSMTPCon::AuthResult(int32_t code, bool plainInitial) {
    if (code == 235) {
        authenticated_ = true;
        // Logging in and the right to relay are two things. A user without the right passes the
        // sender checks, but RcptTo still refuses outside recipients unless the client is trusted.
        mayRelay_ = login_ && login_->MayRelay;
        if (login_) tally_.Succeeded(login_->User().c_str());
        Reply(smtpreply::kAuthOk);
        login_.reset();
        SetState(SMTPState::kAwaitMail, "Waiting for MAIL FROM");
        return;
    }
    // A refused password is logged; one the session tried before is not counted again.
    bool closeNow = false;
    if (code == 535 && login_ && !login_->User().empty()) {
        if (login_->Repeated)
            tally_.Repeated(login_->User().c_str());
        else
            closeNow = tally_.Failed(login_->User().c_str());
    }
    // Comes before the test of closeNow: if both hold, the client is told that its address is
    // struck out, and not merely that this session had too many failures.
    if (login_ && login_->StruckOut) {
        RaiseEvent(nullptr, "StrikeOut");
        LogStruckOut("SMTP", peer_.c_str(), login_->User().c_str());
        login_.reset();
        lastReplyCode_ = 421;
        Reply(smtpreply::kAuthStruckOut, peer_.c_str());
        CloseStream();
        SetState(SMTPState::kClosing, "waiting for close to complete");
        return;
    }
    if (closeNow) {
        login_.reset();
        lastReplyCode_ = 421;
        Reply(smtpreply::kAuthTooMany);
        CloseStream();
        SetState(SMTPState::kClosing, "waiting for close to complete");
        return;
    }
    lastReplyCode_ = code;
    // The code 501 gets the syntax reply only if it does not come from an initial response to AUTH
    // PLAIN. There it falls to the last branch, which builds the reply from 501 and its class, 501
    // / 100 = 5.
    if (code == 501 && !plainInitial) Reply(smtpreply::kAuthSyntax);
    else if (code == 535) Reply(smtpreply::kAuthFailed);
    else Reply(smtpreply::kAuthUnknownError, int(code), int(code / 100));
    login_.reset();
    if (state_ != SMTPState::kClosing) SetState(SMTPState::kAwaitMail, "Waiting for MAIL FROM");
}

// Starts a login, or finishes it if the client sent everything on the one line. A mechanism that
// is unknown or not allowed on this connection now falls through to the end, where it counts as a
// probe.
void CSMTPCon::Auth(const char* line) {
    // The mechanism by its whole name, then its initial response, if any.
    const char* mech = line[4] == ' ' ? line + 5 : line + 4;
    const char* nameEnd = mech;
    while (*nameEnd && *nameEnd != ' ') nameEnd++;
    const SASLMechanism mechanism = FindSASLMechanism(std::string_view(mech, size_t(nameEnd - mech)));
    const char* initial = SkipBlanks(nameEnd);
    bool cram = (authMask_ & 4) || ((authMask_ & 8) && tlsActive_);
    bool plainLogin = (authMask_ & 1) || ((authMask_ & 2) && tlsActive_);
    // CRAM-MD5 begins with the server's challenge, so there is nothing the client could send
    // along. A line with more after the name is not taken as this mechanism.
    if (cram && mechanism == SASLMechanism::kCramMD5 && !*nameEnd) {
        if (!NewLogin()) return;
        Reply(smtpreply::kAuthChallenge, login_->CramMD5Challenge(host_.c_str()));
        SetState(SMTPState::kAuthCramMD5, "Waiting for AUTH CRAM-MD5 response");
        return;
    }
    if (plainLogin && mechanism == SASLMechanism::kLogin) {
        if (!NewLogin()) return;
        if (*initial) {
            // The initial response of AUTH LOGIN is the user name. 334 means that it was taken and
            // the password is due next; any other code is already the final result.
            int32_t r = login_->AuthLoginStep(initial, nullptr);
            if (r == 334) {
                Reply(smtpreply::kAuthPasswordPrompt);
                SetState(SMTPState::kAuthLoginPassword, nullptr);
            } else {
                AuthResult(r);
            }
            return;
        }
        Reply(smtpreply::kAuthUserPrompt);
        SetState(SMTPState::kAuthLoginUser, "Waiting for AUTH LOGIN response");
        return;
    }
    if (plainLogin && mechanism == SASLMechanism::kPlain) {
        if (!NewLogin()) return;
        const char* response = initial;
        if (!*response) {
            // No initial response: the client sends it on the next line.
            Reply(smtpreply::kAuthGoAhead);
            SetState(SMTPState::kAuthPlain, "Waiting for AUTH PLAIN response");
            return;
        }
        AuthResult(login_->AuthPlain(response), true);
        return;
    }
    // Costs the address a strike as well as budget of this session, so that reconnecting does not
    // give a client fresh tries. At 0 chances left the session ends at once.
    if (RegisterStrikeText(peer_.c_str()) == 0) {
        LogStruckOut("SMTP", peer_.c_str(), "");
        lastReplyCode_ = 421;
        Reply(smtpreply::kAuthProbesStruckOut, peer_.c_str());
        CloseStream();
        phase_ = SMTPPhase::kEnding;
        SetState(SMTPState::kClosing, "waiting for close to complete");
        return;
    }
    lastReplyCode_ = 504;
    if (SpendBudget()) return;
    Reply(smtpreply::kAuthUnknownMechanism);
}

// Takes the client's line as the answer to whatever state_ is waiting for. Only the user name of
// AUTH LOGIN leads to another question; the other states end in AuthResult.
void CSMTPCon::AuthContinue(const char* line) {
    // Without a login object there is nothing to go on with, so the exchange is dropped and the
    // session waits for MAIL again.
    if (!login_) {
        SetState(SMTPState::kAwaitMail, "Waiting for MAIL FROM");
        return;
    }
    if (state_ == SMTPState::kAuthLoginUser) {
        int32_t r = login_->AuthLoginStep(line, nullptr);
        if (r == 334) {
            Reply(smtpreply::kAuthPasswordPrompt);
            SetState(SMTPState::kAuthLoginPassword, nullptr);
            return;
        }
        AuthResult(r);
        return;
    }
    if (state_ == SMTPState::kAuthCramMD5) AuthResult(login_->AuthCramMD5(line));
    else if (state_ == SMTPState::kAuthLoginPassword) AuthResult(login_->AuthLoginStep(nullptr, line));
    else AuthResult(login_->AuthPlain(line));
}

// ReadCommand uses this to keep credentials out of the logs and to send the line to AuthContinue.
// A new state of an AUTH exchange has to be added here, or its line would be logged and run as a
// command.
bool CSMTPCon::InAuthExchange() const {
    return state_ == SMTPState::kAuthCramMD5 || state_ == SMTPState::kAuthLoginUser ||
           state_ == SMTPState::kAuthLoginPassword || state_ == SMTPState::kAuthPlain;
}

// Reads one line, logs it and runs it. False means that no whole line was there and the caller may
// sleep; true means that the next pass should look again without waiting.
bool CSMTPCon::ReadCommand() {
    // With pipelining the next commands may already be in the stream while the message is being
    // confirmed. They stay there unread, so that their replies don't overtake the reply to the
    // message.
    if (state_ == SMTPState::kAwaitConfirm && gConSettings.pipelining) return true;
    std::string read;
    const SessionLine r = SessionReadLine(stream_.get(), &read, {.capacity = kLineBuffer, .mode = 1, .trimEnd = true});
    if (r == SessionLine::kNothing) return false;
    bool tooLong = r == SessionLine::kTooLong;
    // Closed or timed out: the stream's next event tells, without a wait for the socket.
    if (r != SessionLine::kLine && !tooLong) return true;
    // The command ends at the line break; a NUL inside it ends it too.
    size_t n = std::min(read.size(), kLineBuffer);
    // At most kLineBuffer bytes are copied and the NUL is put behind them, so line_ needs one byte
    // more than that.
    memcpy(line_, read.data(), n);
    // Of a line that is too long only the first 64 characters, or fewer if a NUL comes before, are
    // kept for the log and the reply.
    if (tooLong) n = strnlen(line_, std::min<size_t>(n, 64));
    line_[n] = 0;
    // Credentials are never written to a log: AUTH lines show their mechanism only.
    const bool authData = InAuthExchange();
    std::string shown;
    if (authData) {
        shown = "<authentication data>";
    } else if (StartsWith(line_, "AUTH ")) {
        const char* mech = SkipBlanks(line_ + 5);
        size_t len = strcspn(mech, " \t");
        shown = "AUTH " + LogEscapeText(std::string_view(mech, std::min<size_t>(len, 20)));
        if (mech[len]) shown += " <authentication data>";
    } else {
        shown = LogEscapeText(std::string_view(line_, n));
    }
    SMTPLog(LogCurrentTask(), true, kSMTPLogReceive, authData || StartsWith(line_, "AUTH ") ? shown.c_str() : line_);
    ConLog(3, "Rcv: %s", shown.c_str());
    ZPTimeoutStartSecs(&watchdog_, uint64_t(commandTimeout_));
    // The line has been taken out of the stream and logged, but it is not run and gets no reply.
    if (state_ == SMTPState::kClosing || state_ == SMTPState::kAwaitConfirm) {
        stream_->SetTimeout(uint32_t(commandTimeout_));
        return true;
    }
    if (tooLong) {
        // Longer than a command line may be: refused whole, never read as commands.
        if (SpendBudget()) return true;
        lastReplyCode_ = 500;
        Reply(smtpreply::kUnknownCommand, line_);
        return true;
    }
    // Replies made while the command runs are held and leave together with the release below, so
    // the many lines of an EHLO answer don't go out one by one.
    stream_->HoldSends();
    if (authData) AuthContinue(line_);
    else Dispatch(line_);
    if (stream_) stream_->ReleaseSends();
    return true;
}

void CSMTPCon::AbandonMessage() {
    if (state_ != SMTPState::kData) return;
    // The message in progress fails: nothing of it is stored.
    if (localRecipients_ && decoder_) {
        // Set before the null line, so that the decoder already knows of the refusal when its
        // input ends and does not complete the message.
        decoder_->Refused = 1;
        // A transfer in frames is not ended with a null line: the cleanup withdraws the message.
        if (!xmgp_) decoder_->Line(nullptr);
    }
    if (relay_) relay_->Line(nullptr);
}

// Reads the settings once, at the start, so a changed configuration reaches new sessions only. The
// service tag decides the kind of session and with it which fields apply. False is returned in a
// single case: implicit TLS without a certificate name.
bool CSMTPCon::Configure() {
    uint32_t tag = GetSessionServiceTag();
    kind_ = tag == InetTag('S', 'S', 'u', 'b') ? kKindSubmission
            : tag == InetTag('S', 'S', 'e', 'c') ? kKindImplicit
                                                 : kKindPlain;
    host_ = CfgText(kCfgFormMain, kFieldHostName);
    if (host_.empty()) host_ = GetLocalHostName(true);
    commandTimeout_ = CfgShort(kCfgFormMail, kFieldCommandMinutes, 3) * 60;
    dataTimeout_ = CfgShort(kCfgFormMail, kFieldDataMinutes, 10) * 60;
    connectTimeout_ = CfgShort(kCfgFormMail, kFieldConnectMinutes, 5) * 60;
    // The fields are in minutes and the limits in seconds, so the default of 3 gives 180. A
    // configured 0 or negative value would make each wait expire at once and is replaced by the
    // default.
    if (commandTimeout_ <= 0) commandTimeout_ = 180;
    if (connectTimeout_ <= 0) connectTimeout_ = 300;
    heloRequired_ = CfgShort(kCfgFormMail, kFieldHeloRequired, 0);
    int16_t maxField = CfgShort(kCfgFormMail, kFieldMaxSessions, 0);
    // Written into the settings shared by all sessions. A field of 0 leaves what
    // SMTPConSetSettings put there.
    if (maxField != 0) gConSettings.maxSessions = maxField;
    if (kind_ != kKindSubmission) reverseRequired_ = CfgShort(kCfgFormMain, kFieldReverseRequired, 0);
    authMask_ = uint16_t(CfgShort(kCfgFormMail, kFieldAuthMask, 6));
    relayRefused_ = CfgShort(kCfgFormMain, kFieldRelayRefused, 0);
    rblLookup_ = CfgShort(kCfgFormMain, kFieldRBLLookup, 0) != 0;
    rblWarnOnly_ = CfgShort(kCfgFormMain, kFieldRBLWarnOnly, 0) != 0;
    if (kind_ == kKindSubmission) {
        tlsMode_ = CfgShort(kCfgFormMail, kFieldSubmissionTLSMode, 0);
        if (tlsMode_) certName_ = CfgText(kCfgFormMail, kFieldSubmissionCert);
    } else if (kind_ == kKindImplicit) {
        // Set before the handshake has taken place. Nothing is said on such a connection until
        // OpenStream has accepted TLS, so no reply or check sees the flag too early.
        tlsMode_ = 2;
        tlsActive_ = true;
        certName_ = CfgText(kCfgFormMail, kFieldImplicitCert);
        if (certName_.empty()) {
            ConLog(0, "SMTPS enabled without a certificate name. Stopping server");
            return false;
        }
    } else {
        tlsMode_ = CfgShort(kCfgFormMail, kFieldPlainTLSMode, 0);
        if (tlsMode_) certName_ = CfgText(kCfgFormMail, kFieldPlainCert);
    }
    // Reverse lookup follows from the requirement and has no setting of its own. Submission
    // clients are left out, so neither Ehlo nor MailClientChecks looks up their names.
    reverseLookup_ = kind_ != kKindSubmission && reverseRequired_ != 0;
    return true;
}

// Makes the stream on the accepted connection. After any failure stream_ is empty again and Run
// ends without a greeting.
bool CSMTPCon::OpenStream() {
    stream_.reset(new (std::nothrow) CCmdStrm());
    if (!stream_ || !connection || stream_->Init(connection, uint32_t(connectTimeout_), 0, kLineBuffer, kReplyMax) != 0) {
        ConLog(0, "Error connecting: not enough memory");
        stream_.reset();
        return false;
    }
    stream_->SetSockOption(kTCPOptNoDelay);
    // A line over the buffer size is reported as too long and not handed out in pieces.
    // ReadCommand relies on this to refuse it whole, so that its tail is not run as a command.
    stream_->SetRefuseLongLines(true);
    if (kind_ == kKindImplicit) {
        // TLS from the first byte: the handshake comes before anything is said.
        bool disable[5];
        ReadTLSSwitches(disable);
        ZPErr r = connection->AcceptTLS(certName_.c_str(), disable, std::string_view(), &plainDriver_);
        if (r != 0) {
            ConLog(0, r == kTCPErrMemory || r == kTCPErrTLSContext ? "Unable to initialize SSL context"
                                                                   : "SSL PreAccept failed");
            stream_.reset();
            return false;
        }
    }
    return true;
}

// Either greets or refuses. A refusal takes the place of the greeting, and since it leaves the
// state at kClosing, the loop in Run only waits for the connection to close.
void CSMTPCon::Greet() {
    // Run has already counted this session, hence > and not >=. With a limit of 10 the tenth sees
    // a sum of 10 and passes, and the eleventh sees 11 and is refused.
    if (gConSettings.maxSessions != 0 && gSubmissionCount + gPlainCount > gConSettings.maxSessions) {
        Refuse421(1018);
        return;
    }
    if (PerAddressSessionCheck(peer_.c_str())) {
        Refuse421(1100);
        return;
    }
    if (!GWLinkLoggedIn()) {
        RefuseStoreDown(1010);
        return;
    }
    bool sent = kind_ == kKindSubmission ? Reply(smtpreply::kSubmissionGreeting, host_.c_str(), kVersion)
                                         : Reply(smtpreply::kGreeting, host_.c_str(), kVersion);
    if (!sent) return;
    // The entry is made only once the greeting has gone out, so refused connections don't use up
    // the address's allowance.
    entered_ = PerAddressSessionAdd(peer_.c_str());
    ZPTimeoutInit(&watchdog_);
    // The first command has the connect limit. Each line read after that starts the watchdog with
    // the command limit.
    ZPTimeoutStartSecs(&watchdog_, uint64_t(connectTimeout_));
    SetState(SMTPState::kAwaitHelo, "Waiting for EHLO/HELO");
}

// False makes Run leave its loop at once, which is right for a lost link, as nothing can be
// withdrawn over it. A server stop returns true with the phase kEnding, so that Run still gets to
// AbortAnnounced.
bool CSMTPCon::CheckService() {
    if (!IsServiceRunning()) {
        // The server stops: a client in the middle of its session is told so at once (a
        // message in progress is not taken, and the client sends it again later).
        if (stream_ && phase_ != SMTPPhase::kEnding && state_ != SMTPState::kClosing && state_ != SMTPState::kNone) {
            ConLog(1, "Server stopping, closing connection");
            // The stream reports the stop once, as its time limit: taken first, so that the
            // farewell's own limit holds for the reply.
            stream_->Event(1);
            stream_->SetTimeout(10);
            AbandonMessage();
            lastReplyCode_ = 421;
            Reply(smtpreply::kShuttingDown, host_.c_str());
            CloseStream();
        }
        SetState(SMTPState::kNone, "Cleaning up");
        phase_ = SMTPPhase::kEnding;
    } else if (!GWLinkLoggedIn()) {
        // The core server is gone: the client learns that it is to try again later (in the
        // middle of DATA too, where the message in progress is not taken), not merely that
        // the connection closed.
        ConLog(1, "Connection lost, terminating connection");
        // A session that is already closing has had its last reply, so only the stream is closed.
        if (state_ != SMTPState::kClosing && state_ != SMTPState::kNone) RefuseStoreDown(1027);
        else CloseStream();
        return false;
    }
    return true;
}

void CSMTPCon::AwaitConfirmation() {
    // The core server's confirmation comes on the gateway link's task, whose close of the message
    // (HandleRequest) wakes this one; nothing is read meanwhile. The service and the link are
    // looked at once a look otherwise.
    if (ZPTimeoutExpired(&watchdog_)) {
        ConLog(1, "Timeout waiting for next command (%d)", int(state_));
        CloseStream();
        phase_ = SMTPPhase::kEnding;
        return;
    }
    // At least 1 millisecond, so that a watchdog about to expire does not ask for a wait of 0.
    // With 400 left the task sleeps 400, with 5000 left it sleeps 1000 and looks again.
    const uint64_t left = std::max<uint64_t>(ZPTimeoutRemaining(&watchdog_), 1);
    ZPTaskYieldMillis(uint32_t(std::min<uint64_t>(kLinkLookMillis, left)), true);
}

void CSMTPCon::Serve() {
    if (state_ == SMTPState::kAwaitConfirm && gConSettings.pipelining) {
        AwaitConfirmation();
        return;
    }
    int e = stream_ ? stream_->Event(0) : kStrmEventClosed;
    if (state_ == SMTPState::kClosing && !closing_) {
        // The last reply leaves before the close; a peer that never reads ends it anyway.
        closing_ = true;
        ZPTimeoutStartSecs(&watchdog_, 10);
    }
    ServeEvent(e);
}

// One step of the session, according to what the stream reports. It either takes something, waits
// for a bounded time, or sets phase_ to kEnding, and leaves the cleanup to Run.
void CSMTPCon::ServeEvent(int e) {
    if (e == 0) {
        if (closing_ && ZPTimeoutExpired(&watchdog_)) {
            phase_ = SMTPPhase::kEnding;
        } else if (state_ != SMTPState::kClosing && ZPTimeoutExpired(&watchdog_)) {
            UpdateTaskEntry(task_.value, int32_t(phase_), int32_t(state_), "Timeout waiting for command");
            ConLog(1, "Timeout waiting for next command (%d)", int(state_));
            CloseStream();
            phase_ = SMTPPhase::kEnding;
        } else {
            uint64_t left = ZPTimeoutRemaining(&watchdog_);
            // The wait is the shortest of three: the stream's own time, the interval for looking
            // at the link, and what is left of the watchdog, but at least 1 millisecond. Sleeping
            // longer would delay a timeout or the news of a lost link.
            uint32_t ms = std::min(stream_->QuietMillis(kLinkLookMillis), kLinkLookMillis);
            ms = uint32_t(std::min<uint64_t>(ms, std::max<uint64_t>(left, 1)));
            // Asked first, because something may have arrived since the event was read, and the
            // wait would then be for nothing.
            if (!connection->Ready()) connection->WaitForEvent(ms);
        }
    } else if (e == kStrmEventData) {
        if (state_ == SMTPState::kClosing) {
            // Closing: what still comes is not read.
            if (ZPTimeoutExpired(&watchdog_)) phase_ = SMTPPhase::kEnding;
            else connection->WaitForEvent(100);
        } else if (state_ == SMTPState::kData) {
            // Nothing to take: sleep until more comes (what was taken, or a close seen
            // while taking it, the next pass tells).
            const bool taken = xmgp_ ? ReadFrames() : ReadData();
            if (!taken && state_ == SMTPState::kData && phase_ == SMTPPhase::kServing && stream_->Event(1) == 0 &&
                !connection->Ready())
                connection->WaitForEvent(std::min(stream_->QuietMillis(kLinkLookMillis), kLinkLookMillis));
        } else {
            // Part of a line only: sleep until more comes. A line taken (an empty one
            // too) may have more behind it in the stream, whose arrival the socket has
            // already told: the next pass takes it without a wait.
            if (!ReadCommand() && state_ != SMTPState::kAwaitConfirm && !connection->Ready())
                connection->WaitForEvent(std::min(stream_->QuietMillis(kLinkLookMillis), kLinkLookMillis));
            line_[0] = 0;
        }
    } else if (e == kStrmEventClosed) {
        // The client has gone, so no reply is tried. A message in progress is withdrawn by
        // AbortAnnounced when Run sees the phase.
        ConLog(3, "Stream closed by other end");
        SetState(SMTPState::kNone, "Cleaning up");
        phase_ = SMTPPhase::kEnding;
    } else if (e == kStrmEventTimeout) {
        ConLog(3, "Stream timed out, closing");
        // This way out does not pass through TransactionEnd, so pending blacklistings and strikes
        // are carried out here. Otherwise a client could escape them by falling silent.
        SettleVerdicts();
        CloseStream();
        AbandonMessage();
        SetState(SMTPState::kNone, "Cleaning up");
        phase_ = SMTPPhase::kEnding;
    }
}

// Withdraws the message as TransactionEnd does, but sends the client nothing, since it runs when
// the session is already ending. After a confirmed or closed message announced_ is false and this
// does nothing.
void CSMTPCon::AbortAnnounced() {
    if (!announced_) return;
    ConLog(4, "Aborting partial inbound message");
    uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(transientId_));
    if (link_) link_->SendMsg(kMGPClassClose, rec, false);
    announced_ = false;
}

// The order counts. ending_ shuts out new requests, and DetachLink waits for the running ones;
// only then may the relay and the decoder go, as HandleRequest uses both. The task's owner object
// is cleared last, so a crash during the cleanup is still reported with this session.
void CSMTPCon::Finish() {
    ConLog(1, "Done processing connection");
    if (entered_) PerAddressSessionRemove(peer_.c_str());
    ending_ = true;
    DetachLink();
    if (relay_) {
        relay_->CloseIfOpen();
        CSMTPRly* r = relay_;
        relay_ = nullptr;
        GWDropServObject(r);
    }
    decoder_.reset();
    stream_.reset();
    ZPTaskSetObject(nullptr);
}

// The life of the session on its task: configure, open the stream, greet, then loop until the
// phase is kEnding or the link is lost. The owner object is set first, for the crash report, and
// must be cleared on every way out, since the session may be destroyed after the return.
void CSMTPCon::Run(ZPTaskID task) {
    task_ = task;
    ZPTaskSetObject(this);
    if (!Configure()) {
        ZPTaskSetObject(nullptr);
        return;
    }
    if (kind_ == kKindSubmission) gSubmissionCount++;
    else if (kind_ == kKindImplicit) gImplicitCount++;
    else gPlainCount++;
    // Set right after the counter was raised. From here on the destructor is what lowers it, also
    // when OpenStream fails.
    counted_ = true;
    peer_ = connection ? connection->GetPeerIPText() : "";
    tally_.SetAddress(peer_.c_str());
    IPAddrParse(peerAddr_, peer_.c_str());
    ConLog(1, "Connection received from %s", peer_.c_str());
    if (!OpenStream()) {
        ZPTaskSetObject(nullptr);
        return;
    }
    phase_ = SMTPPhase::kServing;
    Greet();
    for (;;) {
        ZPTaskLimitIO(25);
        if (!CheckService()) break;
        // Done here on the session's own task and not in HandleRequest, which only sets the state:
        // the reset may wait for the relay copy, and the link's task must not be held up by that.
        if (phase_ == SMTPPhase::kServing && state_ == SMTPState::kMessageDone) {
            // The message was answered: the next transaction starts afresh.
            ResetTransaction();
            messageText_.clear();
            SetState(SMTPState::kAwaitMail, "Waiting for MAIL FROM");
            if (stream_) stream_->SetTimeout(uint32_t(commandTimeout_));
        }
        if (phase_ == SMTPPhase::kServing) Serve();
        if (phase_ == SMTPPhase::kEnding) {
            ConLog(4, "Cleaning up");
            AbortAnnounced();
            break;
        }
    }
    Finish();
}

// Runs inside a crash report, so it works with fixed buffers on the stack and only reads the
// session. decoder_ may be empty, and then the part about the Message-ID is left out.
void CSMTPCon::CrashDiagnostics(ZPOutputFn out) {
    char line[700];
    snprintf(line, sizeof line, "\n\nCrash diagnostics for %p:\n", static_cast<void*>(this));
    out(line);
    CIMRFCd* d = decoder_.get();
    snprintf(line, sizeof line, "pRFCMsg: %p\n", static_cast<void*>(d));
    out(line);
    snprintf(line, sizeof line, "hMessageText: %08lx (%lu bytes received)\n",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(messageText_.data())),
             static_cast<unsigned long>(messageText_.size()));
    out(line);
    if (d) {
        // The id came from the client: shown escaped (the restart file gets it as it was).
        out("Message-ID: ");
        // Each byte can take four characters as \xNN; the two more are for the newline and the
        // NUL. The loop also stops at the end of the array, in case the id is not terminated.
        char shown[sizeof d->MessageID * 4 + 2];
        size_t k = 0;
        for (const char* p = d->MessageID; *p && p < d->MessageID + sizeof d->MessageID; p++) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c < 32 || c > 126 || c == '\\') k += size_t(snprintf(shown + k, sizeof shown - k, "\\x%02X", c));
            else shown[k++] = char(c);
        }
        shown[k++] = '\n';
        shown[k] = 0;
        out(shown);
    }
    DumpMessageText(out, messageText_.data(), messageText_.size());
    if (!d) return;
    // The id goes into the file unescaped and without a line end. If it is empty the file is still
    // created and cut to zero length, so an id from an earlier crash does not stay behind.
    size_t n = strnlen(d->MessageID, sizeof d->MessageID);
    int fd = gRestartPath[0] ? open(gRestartPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    if (fd < 0) {
        snprintf(line, sizeof line, "\nUnable to create restart file: %d\n", gRestartPath[0] ? errno : ENOENT);
        out(line);
        return;
    }
    ssize_t written = n ? write(fd, d->MessageID, n) : 0;
    // Writing fewer bytes than asked sets no errno, so that case is reported as EIO. An error from
    // close is used only if the write had none, which keeps the first cause.
    int werr = written == ssize_t(n) ? 0 : (written < 0 ? errno : EIO);
    if (close(fd) != 0 && !werr) werr = errno;
    if (werr) {
        snprintf(line, sizeof line, "\nUnable to write/close restart file: %d\n", werr);
        out(line);
    }
}

namespace {

void SMTPConCrashDiagnostics(void* owner, ZPOutputFn out) {
    auto* s = static_cast<CSMTPCon*>(owner);
    // The pointer is only compared with the live sessions until it is found among them. A task's
    // owner object may be something else or already destroyed, and reading it would fault again
    // inside the crash report.
    if (!LiveSessions().count(s)) {
        char line[96];
        snprintf(line, sizeof line, "\n\nNo SMTP session at %p\n", owner);
        out(line);
        return;
    }
    s->CrashDiagnostics(out);
}

}  // namespace

// Writes the text in pieces through a buffer on the stack, so a large message needs no further
// memory during a crash. A null text still gets the two header lines.
void DumpMessageText(ZPOutputFn out, const char* text, size_t length) {
    if (!out) return;
    char line[64];
    snprintf(line, sizeof line, "msg: %08lx\n", 0ul);
    out(line);
    snprintf(line, sizeof line, "end: %08lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(text + length)));
    out(line);
    if (!text) return;
    // Pieces of at most 500 characters of text, each control byte other than a line end (and
    // the backslash) shown as \xNN.
    char piece[500 * 4 + 1];
    size_t at = 0;
    while (at < length) {
        size_t k = 0;
        for (size_t taken = 0; taken < 500 && at < length; taken++, at++) {
            unsigned char c = static_cast<unsigned char>(text[at]);
            // Newline and tab stay as they are, and so do bytes from 128 up. The backslash is
            // escaped, so that a \x in the output can only come from here. Byte 27 becomes \x1B:
            // 27 >> 4 is 1, and 27 & 15 is 11, which is B.
            if ((c < 32 && c != '\n' && c != '\t') || c == 127 || c == '\\') {
                static const char kHex[] = "0123456789ABCDEF";
                piece[k++] = '\\';
                piece[k++] = 'x';
                piece[k++] = kHex[c >> 4];
                piece[k++] = kHex[c & 15];
            } else {
                piece[k++] = char(c);
            }
        }
        piece[k] = 0;
        out(piece);
    }
    out("\n");
}

// Called once at startup, before sessions run: it sets the refusal texts, builds the path for the
// crash report and registers the report's writer. Doing the path here means that no string has to
// be built during a crash.
void SMTPConRegisterCrashDiagnostics() {
    // A client whose address is blocked is told so in place of the greeting. The implicit-TLS
    // port negotiates TLS in its session: a plain answer there would be noise to the client.
    auto refusal = [](const char* reason) { return smtpreply::kConnectionRefused + std::string(reason) + "\r\n"; };
    SetInetSvcRefusal(InetTag('S', 'C', 'o', 'n'), refusal);
    SetInetSvcRefusal(InetTag('S', 'S', 'u', 'b'), refusal);
    const char* folder = ZPProgramFolder();
    std::string path = folder ? folder : "";
    if (!path.empty() && path.back() != '/') path += '/';
    path += "messageid.restart";
    // The 1 takes the terminating NUL along. A path that does not fit is not cut short:
    // gRestartPath stays empty, and the crash report then says that the file could not be created.
    if (path.size() < sizeof gRestartPath) memcpy(gRestartPath, path.c_str(), path.size() + 1);
    if (const char* line = getenv("ZR_TEST_SMTP_FAULT_LINE")) gTestFaultLine = line;
    ZPRegisterTaskDiagnostics(InetTag('S', 'C', 'o', 'n'), SMTPConCrashDiagnostics);
    ZPRegisterTaskDiagnostics(InetTag('S', 'S', 'u', 'b'), SMTPConCrashDiagnostics);
}

// Returns null when there is no memory for the session, so the caller has to test the result.
CInetSvc* NewSMTPCon() { return new (std::nothrow) CSMTPCon(); }
