// The inbound SMTP session: start and refusals before the greeting, the command loop, the reply
// convention with enhanced status codes, the states, the invalid-command budget, EHLO and HELO
// with their client checks, STARTTLS and the simple commands.
#include "smtp/smtp_con.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "smtp/gw_link.h"
#include "smtp/smtp_login.h"
#include "tcpconn/cmd_strm.h"
#include "tcpconn/inet_addr.h"
#include "tcpconn/login_guard.h"
#include "tcpconn/net_defence.h"
#include "tcpconn/tcp_conn.h"
#include "zp/cfg_fields.h"
#include "zp/zp_clock.h"
#include "zp/zp_config.h"
#include "zp/zp_log.h"
#include "zp/zp_smtplog.h"
#include "zp/zp_task.h"
#include "zp/zp_tasklist.h"

namespace {

SMTPConSettings gConSettings;
// Hooks may be left null: Ehlo tests each one before calling it, and a null hook makes the name
// count as not listed.
SMTPConHooks gConHooks;
// One entry per open session of an address (only while a per-address limit is set). Changed by
// tasks only, never across a yield.
std::vector<std::string> gPerAddress;
// The first three count open sessions by kind and move together with counted_. gObjectCount
// follows constructor and destructor instead, so it also includes objects whose Run has not
// reached the counting step.
int32_t gSubmissionCount = 0, gImplicitCount = 0, gPlainCount = 0, gObjectCount = 0;

// Given to the stream in Run and to RcvLine in ReadCommand; line_ is two bytes longer, so a
// terminator still fits after a full buffer.
constexpr size_t kLineBuffer = 8192;
// Longest reply text without its line break. Reply cuts longer text to this length, and Run gives
// the same limit to the stream.
constexpr size_t kReplyMax = 1023;
// The count starts at 10 and closes the session on reaching 0, so nine invalid commands are
// answered and the tenth ends the session without a reply.
constexpr int32_t kInvalidBudget = 10;
constexpr int16_t kFieldHostName = 1020;
constexpr int16_t kFieldCommandMinutes = 1507, kFieldDataMinutes = 1508, kFieldConnectMinutes = 1509;
constexpr int16_t kFieldHeloRequired = 1512, kFieldMaxSessions = 1522;
constexpr int16_t kFieldPlainTLSMode = 1524, kFieldPlainCert = 1525;
constexpr int16_t kFieldSubmissionTLSMode = 1542, kFieldSubmissionCert = 1543;
constexpr int16_t kFieldAuthMask = 1554, kFieldImplicitCert = 1558;
constexpr int16_t kFieldReverseRequired = 2406;
constexpr int16_t kTLSSwitchFields[5] = {1548, 1549, 1550, 1559, 1560};
constexpr int32_t kSMTPServiceClass = 1;
const char kVersion[] = "16.2";

bool ConLogOn(int level) { return gLogModules[kLogSMTPCon].level >= level; }

void ConLog(int level, const char* format, ...) ZP_PRINTF(2, 3);
void ConLog(int level, const char* format, ...) {
    if (!ConLogOn(level)) return;
    va_list ap;
    va_start(ap, format);
    LogPrefix(gLogModules[kLogSMTPCon].name, LogCurrentTask());
    LogWriteLine(nullptr, format, ap);
    va_end(ap);
}

int16_t CfgShort(int16_t form, int16_t field, int16_t fallback) {
    int16_t v = fallback;
    // Sets the fallback a second time, so a failed read cannot leave some other value in v.
    if (!GetCfgShort(nullptr, &v, form, field, 0)) v = fallback;
    return v;
}

std::string CfgText(int16_t form, int16_t field) {
    char buf[256] = {};
    // A failed read and an empty field both come back as an empty string; callers such as Run
    // treat the two alike.
    if (!GetCfgString(nullptr, buf, sizeof buf, form, field, 0)) return std::string();
    return buf;
}

// Compares the prefix only, ignoring case: "DATAX" also matches "DATA". A caller that needs a
// separator after the verb puts the blank into the word, as in "MAIL ".
bool StartsWith(const char* line, const char* word) { return strncasecmp(line, word, strlen(word)) == 0; }

const char* SkipBlanks(const char* p) {
    while (*p == ' ' || *p == '\t') p++;
    return p;
}

enum SessionKind { kKindPlain, kKindSubmission, kKindImplicit };

// The AUTH PLAIN response expected on the line after "334 " (RFC 4954).
constexpr int32_t kStatePlainResponse = 12;

}  // namespace

void SMTPConSetSettings(const SMTPConSettings& settings) { gConSettings = settings; }
SMTPConSettings SMTPConGetSettings() { return gConSettings; }
void SetSMTPConHooks(const SMTPConHooks& hooks) { gConHooks = hooks; }

// Asks whether one more session is too many, so it must run before PerAddressSessionAdd. With a
// limit of 3 and three entries for the address, 3 >= 3 refuses the fourth session. A limit of zero
// or less turns the check off.
bool PerAddressSessionCheck(const char* address) {
    if (gConSettings.perAddressLimit <= 0 || !address) return false;
    int32_t n = int32_t(std::count(gPerAddress.begin(), gPerAddress.end(), std::string(address)));
    return n >= gConSettings.perAddressLimit;
}

// Returns true only if an entry was really stored; Run keeps that in entered_ so that it removes
// just what it added. When memory is short the session goes on without being counted for its
// address.
bool PerAddressSessionAdd(const char* address) {
    if (gConSettings.perAddressLimit <= 0 || !address || !*address) return false;
    try {
        gPerAddress.emplace_back(address);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Erases a single entry, since the address has one for each of its other sessions too. The limit
// is not consulted here: an entry made while it was set must still go after it has been switched
// off.
void PerAddressSessionRemove(const char* address) {
    if (!address) return;
    auto it = std::find(gPerAddress.begin(), gPerAddress.end(), std::string(address));
    if (it != gPerAddress.end()) gPerAddress.erase(it);
}

SMTPConCounts SMTPConGetCounts() { return {gSubmissionCount, gImplicitCount, gPlainCount, gObjectCount}; }

namespace {

// One inbound session, driven by Run on its own task. Run waits for events and hands complete
// lines to ReadCommand, which passes them to Dispatch or, in the middle of a login, to
// AuthContinue. Handlers do not end the loop by returning something: they close the stream and set
// td2_ to 99, and Run then winds the session down.
class CSMTPCon : public CInetSvc {
  public:
    CSMTPCon() { gObjectCount++; }
    ~CSMTPCon() override;
    void Run(ZPTaskID task) override;

  private:
    // Sends one reply line; false when it could not be sent (the stream is then closing).
    bool Reply(const char* format, ...) ZP_PRINTF(2, 3);
    // Leaves the stream object in place, so handlers further up the call chain can still use
    // stream_ after a close.
    void CloseStream();
    void SetState(int32_t state, const char* status);
    // Uses one unit of the invalid-command budget; true when it ran out and the session closes.
    bool SpendBudget();
    void ReadCommand();
    void Dispatch(const char* line);
    void Ehlo(const char* line);
    void TransactionEnd(bool repeatedEhlo);
    void StartTLS(const char* line);
    void Vrfy(const char* line);
    void AddressChecks();
    bool TLSRequiredFirst();
    void EhloExtensions();
    void Refuse421(int32_t reason);
    void Auth(const char* line);
    void AuthContinue(const char* line);
    // Replies to a login check's result. The initial response of AUTH PLAIN knows no syntax
    // reply: anything but 235 and 535 takes the unknown-error form.
    void AuthResult(int32_t code, bool plainInitial = false);
    bool NewLogin();

    ZPTaskID task_{};
    SessionKind kind_ = kKindPlain;
    // Set once the session is in its kind's counter. Run can leave earlier, for instance when the
    // implicit TLS certificate name is empty, and the destructor must then subtract nothing.
    bool counted_ = false;
    bool entered_ = false;
    std::unique_ptr<CCmdStrm> stream_;
    // Filled in by AcceptTLS and owned by this object, which deletes it in the destructor.
    CSerTCP* plainDriver_ = nullptr;
    // One timer with three uses in turn: the connect timeout until the first line, the command
    // timeout restarted by each line received, and ten seconds once the session is closing.
    ZPTimeout watchdog_{};

    std::string host_;
    int32_t commandTimeout_ = 180, dataTimeout_ = 600, connectTimeout_ = 300;
    int16_t heloRequired_ = 0;
    int16_t reverseRequired_ = 0;
    // 0: STARTTLS is neither offered nor accepted. 1: AUTH and VRFY are refused until TLS is
    // active. 2: TLS is offered but not demanded; implicit TLS sessions use this value with
    // tlsActive_ already set.
    int16_t tlsMode_ = 0;
    bool tlsActive_ = false;
    std::string certName_;
    // Bit 1 allows LOGIN and PLAIN, bit 2 allows them under TLS only; bit 4 allows CRAM-MD5, bit 8
    // allows it under TLS only. The default 6 is 4 + 2: CRAM-MD5 at once, LOGIN and PLAIN after
    // TLS has started.
    uint16_t authMask_ = 6;
    // Only ever goes down: neither a valid command nor STARTTLS nor a repeated EHLO refills it.
    int32_t budget_ = kInvalidBudget;
    // td1_ drives the loop in Run: 1 while the session lives, 99 to leave. td2_ is the dialogue
    // state: 1 before EHLO or HELO, 2 ready for commands, 8 for a CRAM-MD5 response, 9 and 10 for
    // the two LOGIN steps, 12 for a PLAIN response, 99 closing.
    int32_t td1_ = 0, td2_ = 0;
    int32_t lastReplyCode_ = 0;

    std::string peer_;
    ZPIPAddr peerAddr_{};
    std::string heloName_;
    char commandWord_[5] = {0};
    bool nameInSpamList_ = false, addressInSpamList_ = false, addressTrusted_ = false, nameTrusted_ = false;
    bool reverseLookup_ = false;
    bool closing_ = false;
    bool authenticated_ = false;
    bool mayRelay_ = false;
    // Holds one login attempt between AUTH and its result. AuthResult drops it on each of its
    // paths, so the next attempt starts with a new object.
    std::unique_ptr<CSMTPUserLogin> login_;
    // Run clears the first byte after each read. A first byte that is still 0 after ReadCommand
    // therefore tells it that no full line has arrived.
    char line_[kLineBuffer + 2] = {0};
};

CSMTPCon::~CSMTPCon() {
    // The stream goes first, so that it no longer exists when the driver below it is deleted.
    stream_.reset();
    delete plainDriver_;
    if (counted_) {
        if (kind_ == kKindSubmission) gSubmissionCount--;
        else if (kind_ == kKindImplicit) gImplicitCount--;
        else gPlainCount--;
    }
    gObjectCount--;
}

// Formats, sends and logs one line; callers pass no line break. On a failed send it closes the
// stream and sets td2_ to 99 itself, so a caller that would set another state afterwards has to
// look at the result or at td2_ first.
bool CSMTPCon::Reply(const char* format, ...) {
    char text[kReplyMax + 1];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0) text[0] = 0;
    size_t len = strlen(text);
    // A missing stream counts as a failed send and takes the same closing path.
    ZPErr r = stream_ ? stream_->SndLineNoVA(text, len) : kCmdStrmNoConn;
    std::string shown = LogEscapeText(std::string_view(text, len));
    if (r == 0) {
        ConLog(3, "Snd: %s", shown.c_str());
        SMTPLog(LogCurrentTask(), true, kSMTPLogSend, text);
        return true;
    }
    ConLog(3, "Snd failed: %s", shown.c_str());
    UpdateTaskEntry(task_.value, td1_, td2_, "Connection error: %d; closing", int(r));
    ConLog(1, "Connection error: %d; closing", int(r));
    CloseStream();
    td2_ = 99;
    return false;
}

void CSMTPCon::CloseStream() {
    if (stream_) stream_->Close();
}

void CSMTPCon::SetState(int32_t state, const char* status) {
    td2_ = state;
    if (status) UpdateTaskEntry(task_.value, td1_, td2_, "%s", status);
}

// Closes without a reply when the budget is used up. Callers must return at once on true,
// otherwise they would reply on a closed stream.
bool CSMTPCon::SpendBudget() {
    if (--budget_ > 0) return false;
    CloseStream();
    SetState(99, "Too many invalid commands, disconnecting");
    return true;
}

// Used before the greeting only. It leaves td1_ alone, so Run still enters its loop and gives the
// refusal time to reach the client.
void CSMTPCon::Refuse421(int32_t reason) {
    Reply("421 %s Service temporarily unavailable (reason: %d); try back later", host_.c_str(), int(reason));
    CloseStream();
    td2_ = 99;
}

bool CSMTPCon::TLSRequiredFirst() { return tlsMode_ == 1 && !tlsActive_; }

// The trusted list wins: a trusted address is not looked up in the block list, and Ehlo then skips
// the checks of the name as well.
void CSMTPCon::AddressChecks() {
    addressTrusted_ = IsTrustedIPAddr(peerAddr_, kSMTPServiceClass);
    if (addressTrusted_) {
        ConLog(2, "IP %s found in TRUSTED list", peer_.c_str());
        return;
    }
    addressInSpamList_ = IsTempBlocked(peerAddr_, kBlockListed, false, kSMTPServiceClass);
    if (addressInSpamList_) ConLog(2, "IP %s found in SPAM list", peer_.c_str());
}

void CSMTPCon::EhloExtensions() {
    if (gConSettings.pipelining) Reply("250-PIPELINING");
    if (authMask_ != 0) {
        std::string list;
        // With mask 6 in clear, only bit 4 applies and the list is "CRAM-MD5". Under TLS bit 2
        // applies too and it becomes "CRAM-MD5 LOGIN PLAIN". Auth repeats these two conditions, so
        // a change here must be made there as well.
        if ((authMask_ & 4) || ((authMask_ & 8) && tlsActive_)) list = "CRAM-MD5";
        if ((authMask_ & 1) || ((authMask_ & 2) && tlsActive_)) list += list.empty() ? "LOGIN PLAIN" : " LOGIN PLAIN";
        // The same list goes out in two spellings, because some older clients look for the form
        // with the equals sign.
        Reply("250-AUTH=%s", list.c_str());
        Reply("250-AUTH %s", list.c_str());
    }
    if (tlsMode_ != 0 && !tlsActive_) Reply("250-STARTTLS");
    Reply("250-ENHANCEDSTATUSCODES");
    // The blank after 250 marks the last line of the reply. This line is sent whatever the
    // settings are, so optional extensions must come before it.
    Reply("250 8BITMIME");
}

// Dispatch has matched the first four letters, so line + 4 is within the string. A second HELO
// costs budget and gets 503, while a second EHLO is taken as a new start. The name is then checked
// before the client is greeted and the state moves to 2.
void CSMTPCon::Ehlo(const char* line) {
    char word[5] = {0};
    for (int i = 0; i < 4 && line[i]; i++) word[i] = char(toupper(static_cast<unsigned char>(line[i])));
    bool isEhlo = word[0] == 'E';
    if (td2_ != 1) {
        if (!isEhlo) {
            if (SpendBudget()) return;
            lastReplyCode_ = 503;
            Reply("503 5.5.1 Already said %s", word);
            return;
        }
        // A repeated EHLO ends the transaction and starts again as a first one.
        TransactionEnd(true);
        if (td2_ == 99) return;
        td2_ = 1;
    }
    memcpy(commandWord_, word, sizeof commandWord_);
    const char* p = SkipBlanks(line + 4);
    const char* e = p;
    while (*e && *e != ' ' && *e != '\t') e++;
    // The name ends at the first blank and is cut to 255 bytes; anything after the blank is
    // ignored. An empty name is accepted and skips the list checks below.
    heloName_.assign(p, std::min<size_t>(size_t(e - p), 255));
    nameInSpamList_ = nameTrusted_ = addressTrusted_ = addressInSpamList_ = false;
    // This test comes before AddressChecks, so even a client at a trusted address is refused and
    // blocked when it gives this name.
    if (strcasecmp(heloName_.c_str(), "ylmf-pc") == 0) {
        ConLog(2, "IP %s claiming to be ylmf-pc", peer_.c_str());
        lastReplyCode_ = 550;
        Reply("550 5.7.1 Sorry, your site is blocked from connecting to us");
        SendEventRecord(heloName_.c_str(), peer_.c_str(), 0, "Host");
        AddTempBlock(peerAddr_, kBlockSMTP, 86400);
        CloseStream();
        SetState(99, "waiting for close to complete");
        return;
    }
    AddressChecks();
    if (!heloName_.empty() && !addressTrusted_ && !addressInSpamList_) {
        std::string shown = LogEscapeText(heloName_);
        // With reverse lookup on, a listed name only sets nameInSpamList_ and the session goes on.
        // Without it, a listed name is refused with 550 and the session closes.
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
                Reply("550 5.7.1 Sorry, your site is blocked from connecting to us");
                SendEventRecord(heloName_.c_str(), peer_.c_str(), 0, "Host");
                CloseStream();
                SetState(99, "waiting for close to complete");
                return;
            }
        }
    }
    // EHLO is followed by extension lines, so its greeting needs the "250-" form; the HELO
    // greeting is the whole reply and takes "250 ".
    char sep = isEhlo ? '-' : ' ';
    bool sent = heloName_.empty()
                    ? Reply("250%c%s Hello [%s], pleased to meet you", sep, host_.c_str(), peer_.c_str())
                    : Reply("250%c%s Hello %s (%s), pleased to meet you", sep, host_.c_str(), heloName_.c_str(),
                            peer_.c_str());
    // Reply has already closed the stream and set state 99, which must not be overwritten with
    // state 2.
    if (!sent) return;
    if (isEhlo) EhloExtensions();
    if (td2_ != 99) SetState(2, "Waiting for MAIL FROM");
}

// Serves RSET and a repeated EHLO. The latter sends its own 250 reply, so nothing is sent here for
// it and the state is left to Ehlo. RSET before any EHLO stays in state 1.
void CSMTPCon::TransactionEnd(bool repeatedEhlo) {
    // No message can be in progress yet: the reply is the plain reset.
    if (!repeatedEhlo) Reply("250 2.5.0 Reset state");
    heloName_.clear();
    if (repeatedEhlo || td2_ == 1 || td2_ == 99) return;
    SetState(2, "Waiting for MAIL FROM");
}

// The first switch counts as set when its field cannot be read, the other four as clear.
void ReadTLSSwitches(bool disable[5]) {
    for (int i = 0; i < 5; i++) {
        int16_t v = i == 0 ? 1 : 0;
        if (!GetCfgShort(nullptr, &v, kCfgFormMail, kTLSSwitchFields[i], 0)) v = i == 0 ? 1 : 0;
        disable[i] = v != 0;
    }
}

// The order matters: pending replies are sent, clear input is dropped, the 220 line and the
// handshake follow, and the session then returns to state 1. The client has to send EHLO again,
// and only then is offered the mechanisms that need TLS.
void CSMTPCon::StartTLS(const char* line) {
    const char* rest = SkipBlanks(line + 8);
    if (*rest) {
        lastReplyCode_ = 501;
        if (SpendBudget()) return;
        Reply("501 5.5.4 Syntax error (no parameters allowed)");
        return;
    }
    if (tlsMode_ == 0 || tlsActive_) {
        lastReplyCode_ = 500;
        // Without TLS configured, or with TLS already running, the command is answered like an
        // unknown one but costs no budget.
        Reply("500 5.5.2 Command not recognized: %.900s", line);
        return;
    }
    if (tlsMode_ == 2 && td2_ != 2 && td2_ != 1) {
        lastReplyCode_ = 503;
        Reply("503 5.5.1 Command not allowed at this time");
        return;
    }
    if (certName_.empty()) {
        ConLog(0, "TLS enabled, but no certificate defined");
        Reply("454 5.5.0 TLS not available due to temporary reason");
        return;
    }
    bool disable[5];
    ReadTLSSwitches(disable);
    // Earlier replies leave first; what the client sent after STARTTLS is dropped: nothing sent
    // in clear may be taken for a command of the protected session.
    stream_->ReleaseSends();
    // A send buffer that is entirely free shows that all earlier replies have gone out. The wait
    // is bounded: 3000 rounds of at most 10 ms make about 30 seconds, after which the handshake is
    // tried anyway.
    for (int i = 0; i < 3000; i++) {
        size_t room = 0;
        if (stream_->Status(&room) != 0 || room >= stream_->GetSndBufSize()) break;
        stream_->Event(1);
        connection->WaitForEvent(10);
    }
    // Sends are held again here, and ReadCommand releases them when the command is done.
    stream_->HoldSends();
    char drop[4096];
    for (;;) {
        size_t n = sizeof drop;
        if (stream_->Rcv(drop, &n) || n == 0) break;
    }
    // This line goes to AcceptTLS and not through Reply, so it carries its own line break and is
    // logged by hand further down. The length passed leaves out the terminating zero.
    static const char kReady[] = "220 2.7.0 Ready to start TLS\r\n";
    ConLog(5, "Starting TLS negotiation");
    UpdateTaskEntry(task_.value, td1_, td2_, "Starting TLS negotiation");
    ZPErr r = connection->AcceptTLS(certName_.c_str(), disable, std::string_view(kReady, sizeof kReady - 1),
                                    &plainDriver_);
    if (r == kTCPErrClosed) {
        SetState(99, "waiting for close to complete");
        return;
    }
    // For these two results the session goes on in clear with a 454 and its state unchanged. Other
    // failures close the stream, since the client may already be in the handshake.
    if (r == kTCPErrMemory || r == kTCPErrTLSContext) {
        ConLog(0, "Unable to initialize SSL context");
        Reply("454 5.5.0 TLS not available due to temporary reason");
        return;
    }
    if (r != 0) {
        ConLog(0, "SSL PreAccept failed");
        CloseStream();
        SetState(99, "waiting for close to complete");
        return;
    }
    ConLog(3, "Snd: 220 2.7.0 Ready to start TLS");
    SMTPLog(LogCurrentTask(), true, kSMTPLogSend, "220 2.7.0 Ready to start TLS");
    tlsActive_ = true;
    // What the client said in clear no longer counts: with heloRequired_ set, AUTH is refused
    // until a new EHLO or HELO gives a name.
    heloName_.clear();
    commandWord_[0] = 0;
    SetState(1, "Waiting for EHLO/HELO");
}

void CSMTPCon::Vrfy(const char* line) {
    if (TLSRequiredFirst()) {
        lastReplyCode_ = 530;
        if (SpendBudget()) return;
        Reply("523 5.7.10 Must issue a STARTTLS command first");
        return;
    }
    const char* arg = SkipBlanks(line + 5);
    if (strcasecmp(arg, "postmaster") == 0) {
        Reply("250 2.1.5 Postmaster <postmaster@%s>", host_.c_str());
    } else {
        lastReplyCode_ = 252;
        Reply("252 2.5.0 Cannot VRFY user, but will accept message and attempt delivery");
    }
}

// Replaces any earlier login object. When memory is short it has already sent the 454, so the
// caller just returns and the state stays as it was.
bool CSMTPCon::NewLogin() {
    login_.reset(new (std::nothrow) CSMTPUserLogin(task_.value, gLogModules[kLogSMTPCon].level, peer_.c_str()));
    if (login_) return true;
    Reply("454 4.7.0 Temporary authentication failure");
    return false;
}

// Ends a login attempt, whatever its outcome. The relay right has to be read before login_ is
// dropped. After an ordinary failure the session returns to state 2 and the client may try again.
void CSMTPCon::AuthResult(int32_t code, bool plainInitial) {
    if (code == 235) {
        authenticated_ = true;
        mayRelay_ = login_ && login_->MayRelay;
        Reply("235 2.7.0 Authentication successful");
        login_.reset();
        SetState(2, "Waiting for MAIL FROM");
        return;
    }
    // A struck-out client gets no reply: the event is recorded and the stream closes.
    if (login_ && login_->StruckOut) {
        SendEventRecord(heloName_.c_str(), peer_.c_str(), 0, "StrikeOut");
        login_.reset();
        CloseStream();
        SetState(99, "waiting for close to complete");
        return;
    }
    lastReplyCode_ = code;
    if (code == 501 && !plainInitial) Reply("501 5.5.2 Syntax error");
    else if (code == 535) Reply("535 5.7.8 Authentication failed");
    else Reply("%d %d.7.0 Unknown error", int(code), int(code / 100));
    login_.reset();
    if (td2_ != 99) SetState(2, "Waiting for MAIL FROM");
}

// Checks state, greeting and TLS before it looks at the mechanism. A mechanism the mask does not
// allow right now matches no branch and is handled like an unknown one. One successful login is
// the limit for a session, as authenticated_ is not cleared again.
void CSMTPCon::Auth(const char* line) {
    if (authenticated_ || td2_ > 2) {
        lastReplyCode_ = 503;
        if (SpendBudget()) return;
        Reply("503 5.5.1 Command not allowed at this time");
        return;
    }
    if (heloRequired_ && heloName_.empty()) {
        lastReplyCode_ = 503;
        if (SpendBudget()) return;
        Reply("503 5.5.1 Must send EHLO/HELO first");
        return;
    }
    if (TLSRequiredFirst()) {
        lastReplyCode_ = 530;
        if (SpendBudget()) return;
        Reply("523 5.7.10 Must issue a STARTTLS command first");
        return;
    }
    // A bare "AUTH" leaves mech at the terminator, so it matches no mechanism and ends in the
    // strike branch.
    const char* mech = line[4] == ' ' ? line + 5 : line + 4;
    bool cram = (authMask_ & 4) || ((authMask_ & 8) && tlsActive_);
    bool plainLogin = (authMask_ & 1) || ((authMask_ & 2) && tlsActive_);
    if (cram && strcasecmp(mech, "CRAM-MD5") == 0) {
        if (!NewLogin()) return;
        Reply("334 %s", login_->CramMD5Challenge(host_.c_str()));
        SetState(8, "Waiting for AUTH CRAM-MD5 response");
        return;
    }
    if (plainLogin && (strcasecmp(mech, "LOGIN") == 0 || StartsWith(mech, "LOGIN "))) {
        if (!NewLogin()) return;
        // The test above leaves only a blank or the end of the string at mech[5]. "LOGIN" and
        // "LOGIN " both give an empty user, which is then asked for in state 9; "LOGIN abc" passes
        // "abc" at once and skips that state.
        const char* user = mech[5] == ' ' ? SkipBlanks(mech + 6) : mech + 5;
        if (*user) {
            int32_t r = login_->AuthLoginStep(user, nullptr);
            if (r == 334) {
                Reply("334 UGFzc3dvcmQ6");
                SetState(10, nullptr);
            } else {
                AuthResult(r);
            }
            return;
        }
        Reply("334 VXNlcm5hbWU6");
        SetState(9, "Waiting for AUTH LOGIN response");
        return;
    }
    if (plainLogin && StartsWith(mech, "PLAIN")) {
        if (!NewLogin()) return;
        const char* response = SkipBlanks(mech + 5);
        if (!*response) {
            // No initial response: the client sends it on the next line.
            Reply("334 ");
            SetState(kStatePlainResponse, "Waiting for AUTH PLAIN response");
            return;
        }
        AuthResult(login_->AuthPlain(response), true);
        return;
    }
    // An unknown mechanism counts as a strike for the address. On a result of 0 the session ends
    // here; td1_ is set as well, so Run leaves without its ten-second closing phase.
    if (RegisterStrikeText(peer_.c_str()) == 0) {
        CloseStream();
        td1_ = 99;
        SetState(99, "waiting for close to complete");
        return;
    }
    lastReplyCode_ = 504;
    if (SpendBudget()) return;
    Reply("504 5.5.4 Unrecognized authentication type");
}

// The whole line is login data in these states and is never looked up as a command, so even "QUIT"
// goes to the login object.
void CSMTPCon::AuthContinue(const char* line) {
    if (!login_) {
        SetState(2, "Waiting for MAIL FROM");
        return;
    }
    if (td2_ == 9) {
        // The two halves of LOGIN arrive on separate lines: the first is passed here in state 9,
        // the second as the other argument in state 10.
        int32_t r = login_->AuthLoginStep(line, nullptr);
        if (r == 334) {
            Reply("334 UGFzc3dvcmQ6");
            SetState(10, nullptr);
            return;
        }
        AuthResult(r);
        return;
    }
    if (td2_ == 8) AuthResult(login_->AuthCramMD5(line));
    else if (td2_ == 10) AuthResult(login_->AuthLoginStep(nullptr, line));
    else AuthResult(login_->AuthPlain(line));
}

// The first matching prefix wins. With an empty AUTH mask, AUTH falls through to the unknown
// commands and costs budget; the 451 and 502 replies cost none.
void CSMTPCon::Dispatch(const char* line) {
    if (StartsWith(line, "EHLO") || StartsWith(line, "HELO")) {
        Ehlo(line);
    } else if (StartsWith(line, "MAIL ") || StartsWith(line, "RCPT ") || StartsWith(line, "DATA") ||
               strcmp(line, "MGP") == 0) {
        // Mail transactions are not taken yet: a temporary refusal, so that senders try again.
        lastReplyCode_ = 451;
        Reply("451 4.3.2 Mail reception not available; try back later");
    } else if (StartsWith(line, "RSET")) {
        TransactionEnd(false);
    } else if (StartsWith(line, "AUTH") && authMask_ != 0) {
        Auth(line);
    } else if (StartsWith(line, "STARTTLS")) {
        StartTLS(line);
    } else if (StartsWith(line, "NOOP")) {
        Reply("250 2.5.0 NOOP complete");
    } else if (StartsWith(line, "HELP")) {
        lastReplyCode_ = 500;
        if (SpendBudget()) return;
        Reply("500 5.5.1 HELP command not supported");
    } else if (StartsWith(line, "QUIT")) {
        Reply("221 2.0.0 %s closing connection", host_.c_str());
        CloseStream();
        SetState(99, "QUIT received, cleaning up");
    } else if (StartsWith(line, "VRFY ")) {
        Vrfy(line);
    } else if (StartsWith(line, "SEND") || StartsWith(line, "SOML") || StartsWith(line, "SAML") ||
               StartsWith(line, "EXPN") || StartsWith(line, "TURN")) {
        size_t word = strcspn(line, " ");
        lastReplyCode_ = 502;
        // The cut keeps the reply within kReplyMax: 21 characters of fixed text and at most 1000
        // of the word make 1021.
        Reply("502 5.5.1 I don't do %.*s", int(std::min<size_t>(word, 1000)), line);
    } else {
        if (SpendBudget()) return;
        lastReplyCode_ = 500;
        // At most 900 bytes of the line are echoed; with 34 characters of fixed text that makes
        // 934, below the limit of 1023.
        Reply("500 5.5.2 Command not recognized: %.900s", line);
    }
}

// Takes one line from the stream, logs it with login data masked, restarts the watchdog and runs
// the command. With no complete line it returns early and leaves the watchdog alone, so a client
// that trickles single bytes still times out.
void CSMTPCon::ReadCommand() {
    if (td2_ == 6 && gConSettings.pipelining) return;
    size_t n = kLineBuffer;
    int partial = 0;
    ZPErr r = stream_->RcvLine(line_, &n, 1, &partial);
    if (r == kCmdStrmNoData) return;
    bool tooLong = r == kCmdStrmLineTooLong;
    if (r && !tooLong) return;
    // Only the first 64 bytes of an overlong line are kept, for the log and the reply.
    if (tooLong) n = strnlen(line_, 64);
    // The command ends at the line break; a NUL inside it ends it too.
    while (n > 0 && (line_[n - 1] == '\r' || line_[n - 1] == '\n')) n--;
    line_[n] = 0;
    // Credentials are never written to a log: AUTH lines show their mechanism only.
    bool authData = td2_ == 8 || td2_ == 9 || td2_ == 10 || td2_ == kStatePlainResponse;
    std::string shown;
    if (authData) {
        shown = "<authentication data>";
    } else if (StartsWith(line_, "AUTH ")) {
        const char* mech = SkipBlanks(line_ + 5);
        size_t len = strcspn(mech, " \t");
        // "AUTH PLAIN abc" is shown as "AUTH PLAIN <authentication data>". The mechanism itself is
        // cut to 20 bytes.
        shown = "AUTH " + LogEscapeText(std::string_view(mech, std::min<size_t>(len, 20)));
        if (mech[len]) shown += " <authentication data>";
    } else {
        shown = LogEscapeText(std::string_view(line_, n));
    }
    SMTPLog(LogCurrentTask(), true, kSMTPLogReceive, authData || StartsWith(line_, "AUTH ") ? shown.c_str() : line_);
    ConLog(3, "Rcv: %s", shown.c_str());
    ZPTimeoutStartSecs(&watchdog_, uint64_t(commandTimeout_));
    if (td2_ == 99 || td2_ == 6) {
        stream_->SetTimeout(uint32_t(commandTimeout_));
        return;
    }
    if (tooLong) {
        // Longer than a command line may be: refused whole, never read as commands.
        if (SpendBudget()) return;
        lastReplyCode_ = 500;
        Reply("500 5.5.2 Command not recognized: %.900s", line_);
        return;
    }
    // Replies of one command are collected and leave together at the end, for instance the lines
    // of an EHLO reply.
    stream_->HoldSends();
    if (td2_ == 8 || td2_ == 9 || td2_ == 10 || td2_ == kStatePlainResponse) AuthContinue(line_);
    else Dispatch(line_);
    if (stream_) stream_->ReleaseSends();
}

// Reads the settings, counts the session, sets up the stream, starts implicit TLS where needed,
// then greets or refuses and loops until the session ends. Each way out clears the task's object
// pointer, and a new early return must do so too.
void CSMTPCon::Run(ZPTaskID task) {
    task_ = task;
    ZPTaskSetObject(this);
    uint32_t tag = GetSessionServiceTag();
    kind_ = tag == InetTag('S', 'S', 'u', 'b') ? kKindSubmission
            : tag == InetTag('S', 'S', 'e', 'c') ? kKindImplicit
                                                 : kKindPlain;
    host_ = CfgText(kCfgFormMain, kFieldHostName);
    if (host_.empty()) host_ = GetLocalHostName(true);
    // The fields hold minutes and the members seconds: the fallback 3 becomes 180. Zero or
    // negative command and connect times are replaced by their defaults below.
    commandTimeout_ = CfgShort(kCfgFormMail, kFieldCommandMinutes, 3) * 60;
    dataTimeout_ = CfgShort(kCfgFormMail, kFieldDataMinutes, 10) * 60;
    connectTimeout_ = CfgShort(kCfgFormMail, kFieldConnectMinutes, 5) * 60;
    if (commandTimeout_ <= 0) commandTimeout_ = 180;
    if (connectTimeout_ <= 0) connectTimeout_ = 300;
    heloRequired_ = CfgShort(kCfgFormMail, kFieldHeloRequired, 0);
    int16_t maxField = CfgShort(kCfgFormMail, kFieldMaxSessions, 0);
    // Changes the settings shared by all sessions, so the value stays in force for later ones; a
    // field of 0 leaves the earlier limit as it is.
    if (maxField != 0) gConSettings.maxSessions = maxField;
    if (kind_ != kKindSubmission) reverseRequired_ = CfgShort(kCfgFormMain, kFieldReverseRequired, 0);
    authMask_ = uint16_t(CfgShort(kCfgFormMail, kFieldAuthMask, 6));
    if (kind_ == kKindSubmission) {
        tlsMode_ = CfgShort(kCfgFormMail, kFieldSubmissionTLSMode, 0);
        if (tlsMode_) certName_ = CfgText(kCfgFormMail, kFieldSubmissionCert);
    } else if (kind_ == kKindImplicit) {
        tlsMode_ = 2;
        tlsActive_ = true;
        certName_ = CfgText(kCfgFormMail, kFieldImplicitCert);
        if (certName_.empty()) {
            ConLog(0, "SMTPS enabled without a certificate name. Stopping server");
            ZPTaskSetObject(nullptr);
            return;
        }
    } else {
        tlsMode_ = CfgShort(kCfgFormMail, kFieldPlainTLSMode, 0);
        if (tlsMode_) certName_ = CfgText(kCfgFormMail, kFieldPlainCert);
    }
    // Submission sessions do not read the reverse field and keep it off, so for them a listed name
    // is refused directly in Ehlo.
    reverseLookup_ = kind_ != kKindSubmission && reverseRequired_ != 0;
    if (kind_ == kKindSubmission) gSubmissionCount++;
    else if (kind_ == kKindImplicit) gImplicitCount++;
    else gPlainCount++;
    // Must stay right behind the increments, as the destructor relies on it to balance them.
    counted_ = true;
    peer_ = connection ? connection->GetPeerIPText() : "";
    IPAddrParse(peerAddr_, peer_.c_str());
    ConLog(1, "Connection received from %s", peer_.c_str());

    stream_.reset(new (std::nothrow) CCmdStrm());
    if (!stream_ || !connection || stream_->Init(connection, uint32_t(connectTimeout_), 0, kLineBuffer, kReplyMax) != 0) {
        ConLog(0, "Error connecting: not enough memory");
        stream_.reset();
        ZPTaskSetObject(nullptr);
        return;
    }
    stream_->SetSockOption(kTCPOptNoDelay);
    stream_->SetRefuseLongLines(true);
    if (kind_ == kKindImplicit) {
        // TLS from the first byte: the handshake comes before anything is said.
        bool disable[5];
        ReadTLSSwitches(disable);
        // No clear text is passed, unlike in StartTLS. On failure nothing is said, since the
        // client expects TLS and could not read a plain reply.
        ZPErr r = connection->AcceptTLS(certName_.c_str(), disable, std::string_view(), &plainDriver_);
        if (r != 0) {
            ConLog(0, r == kTCPErrMemory || r == kTCPErrTLSContext ? "Unable to initialize SSL context"
                                                                   : "SSL PreAccept failed");
            stream_.reset();
            ZPTaskSetObject(nullptr);
            return;
        }
    }
    td1_ = 1;
    bool refused = true;
    // This session is already counted, hence the plain "greater than": a limit of 5 admits the
    // fifth session and refuses the sixth. Implicit TLS sessions are not part of the sum, yet they
    // are refused as well while it is exceeded.
    if (gConSettings.maxSessions != 0 && gSubmissionCount + gPlainCount > gConSettings.maxSessions) {
        Refuse421(1018);
    } else if (PerAddressSessionCheck(peer_.c_str())) {
        Refuse421(1100);
    } else if (!GWLinkLoggedIn()) {
        Refuse421(1010);
    } else {
        refused = false;
    }
    if (!refused) {
        bool sent = kind_ == kKindSubmission
                        ? Reply("220 %s Rivorovovu SMTP Submission Server v%s ready", host_.c_str(), kVersion)
                        : Reply("220 %s Rivorovovu ESMTP Mail Server v%s ready", host_.c_str(), kVersion);
        if (sent) {
            // Entered only after the greeting went out, so refused sessions take no place in the
            // per-address list.
            entered_ = PerAddressSessionAdd(peer_.c_str());
            ZPTimeoutInit(&watchdog_);
            ZPTimeoutStartSecs(&watchdog_, uint64_t(connectTimeout_));
            SetState(1, "Waiting for EHLO/HELO");
        }
    }
    while (IsServiceRunning()) {
        ZPTaskLimitIO(25);
        // Tested on every pass: when the link goes down, a session in progress is dropped without
        // a reply.
        if (!GWLinkLoggedIn()) {
            ConLog(1, "Connection lost, terminating connection");
            CloseStream();
            break;
        }
        if (td1_ == 1) {
            int e = stream_ ? stream_->Event(0) : kStrmEventClosed;
            // Entered once, on the first pass after a handler set state 99. From here the watchdog
            // counts ten seconds in place of the command time.
            if (td2_ == 99 && !closing_) {
                // The last reply leaves before the close; a peer that never reads ends it anyway.
                closing_ = true;
                ZPTimeoutStartSecs(&watchdog_, 10);
            }
            if (e == 0) {
                if (closing_ && ZPTimeoutExpired(&watchdog_)) {
                    td1_ = 99;
                } else if (td2_ != 99 && ZPTimeoutExpired(&watchdog_)) {
                    UpdateTaskEntry(task_.value, td1_, td2_, "Timeout waiting for command");
                    ConLog(1, "Timeout waiting for next command (%d)", int(td2_));
                    CloseStream();
                    td1_ = 99;
                } else {
                    uint64_t left = ZPTimeoutRemaining(&watchdog_);
                    uint32_t ms = stream_->QuietMillis(1000);
                    // Sleeps no longer than the watchdog has left, and at least 1 ms. With a quiet
                    // time of 1000 and 250 left it waits 250, so the timeout is noticed when it is
                    // due.
                    ms = uint32_t(std::min<uint64_t>(ms, std::max<uint64_t>(left, 1)));
                    if (!connection->Ready()) connection->WaitForEvent(ms);
                }
            } else if (e == kStrmEventData) {
                if (td2_ == 99) {
                    // Closing: what still comes is not read.
                    if (ZPTimeoutExpired(&watchdog_)) td1_ = 99;
                    else connection->WaitForEvent(100);
                } else {
                    ReadCommand();
                    // Part of a line only: sleep until more comes.
                    if (line_[0] == 0 && !connection->Ready()) connection->WaitForEvent(stream_->QuietMillis(1000));
                    line_[0] = 0;
                }
            } else if (e == kStrmEventClosed) {
                ConLog(3, "Stream closed by other end");
                SetState(0, "Cleaning up");
                td1_ = 99;
            } else if (e == kStrmEventTimeout) {
                ConLog(3, "Stream timed out, closing");
                CloseStream();
                SetState(0, "Cleaning up");
                td1_ = 99;
            }
        }
        if (td1_ == 99) {
            ConLog(4, "Cleaning up");
            break;
        }
    }
    ConLog(1, "Done processing connection");
    // Uses entered_ and not the current limit, so a session without an entry cannot remove that of
    // another session from the same address.
    if (entered_) PerAddressSessionRemove(peer_.c_str());
    stream_.reset();
    ZPTaskSetObject(nullptr);
}

}  // namespace

// Gives a null pointer when memory is short.
CInetSvc* NewSMTPCon() { return new (std::nothrow) CSMTPCon(); }
