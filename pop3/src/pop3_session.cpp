// CICPOP3: a POP3 connection. Before login its run operation holds the authorisation dialogue
// (USER, PASS, APOP, CAPA, STLS, QUIT); a successful login goes through CInetClient::AuthLogin,
// which from then on alternates the session's step (client lines in, one queued command answered)
// with the core connection's own work until the session ends.
#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "inetcli/field_value.h"
#include "data/object_types.h"
#include "inetcli/inet_client.h"
#include "inetcli/inet_status.h"
#include "svc/session_line.h"
#include "svc/session_tls.h"
#include "mgp/mgp_conn.h"
#include "mgp/mgp_net.h"
#include "mime/encoder_options.h"
#include "mime/immime.h"
#include "mime/imrfce.h"
#include "mime/message_render.h"
#include "mime/message_sizes.h"
#include "mime/mime_util.h"
#include "pop3/pop3_session.h"
#include "pop3/pop3_wire.h"
#include "tcpconn/cmd_strm.h"
#include "tcpconn/dns.h"
#include "svc/error_table.h"
#include "tcpconn/inet_svc.h"
#include "svc/login_guard.h"
#include "tcpconn/net_defence.h"
#include "tcpconn/ser_ssl.h"
#include "tcpconn/tcp_conn.h"
#include "zp/cfg_fields.h"
#include "zp/zp_config.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"
#include "zp/zp_task.h"
#include "zp/zp_taskdiag.h"
#include "zp/zp_tasklist.h"
#include "zp/zp_wait.h"
#include "zp/zp_modlog.h"

namespace {

constexpr int16_t kPOP3Service = 15;
constexpr size_t kLineMax = 1024;    // a command line, CRLF included
constexpr size_t kUserMax = 63;      // what the core-server login carries
constexpr size_t kSecretMax = 255;   // PASS and APOP arguments: longer ones are refused, never cut
constexpr size_t kCorePasswordMax = 27;  // the most password bytes the core-server login carries
constexpr int32_t kBadCommandBudget = 10;
// The longest sleep of a quiet logged-in session while a time limit is looked at only as data
// comes (the login limit): its other waits end at the client's or the server's next input.
constexpr uint32_t kQuietWaitMs = 5000;
constexpr uint32_t kFarewellSeconds = 10;  // the time a farewell has to leave before the close
// The longest single sleep of a session waiting for its client (limits due later wake it again).
constexpr uint32_t kLongestWaitMs = 3600000;
constexpr ZPErr kNoEncoder = kInetErrNoMemory2;
constexpr ZPErr kServiceStopping = 1051; // the service is being stopped

// Where a command is served and the gates it passes before its handler runs.
enum : uint16_t {
    kInAuthorization = 1,  // served before login
    kInTransaction = 2,    // served once logged in
    kBeforeUser = 4,       // only before a user name is given
    kAfterUser = 8,        // only after USER
    kNoClearLogin = 16,    // refused while logins in clear wait for STLS
    kSecretArgs = 32,      // its arguments are never logged
    kOutsideBudget = 64,   // costs none of the bad-command budget when it passes its gates
    kTaskNote = 128,       // shown in the task list while it runs
};

int32_t gLiveSessions = 0;
// For tests: the RETR/TOP step at which a session faults on purpose ("ZR_TEST_POP3_FAULT_STEP"), so
// that the crash report can be read back; 0 never.
int32_t gTestFaultStep = 0;
// For tests: the user whose RETR and TOP run out of memory while the message is written
// ("ZR_TEST_POP3_OUT_OF_MEMORY_USER"): the allocation asked for cannot be had, and fails as
// operator new fails. Empty: never.
std::string gTestOutOfMemoryUser;
POP3EncoderFactory gEncoderFactory = nullptr;
int32_t gConformDELE = 1;

constexpr uint32_t kPOP3Writer = 0x504F5033;  // 'POP3': the sizes of the text RETR sends

bool LogOn(int level) { return gLogModules[kLogPOP3].level >= level; }

#define POP3Log ModuleLogOf<kLogPOP3>

// Client text in log lines: control bytes and backslashes escaped, cut at 300 characters.
void Wipe(std::string* s) {
    if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
    s->clear();
}

std::string CfgText(int16_t form, int16_t field, size_t max) {
    char buf[512] = {};
    if (!GetCfgString(nullptr, buf, std::min(sizeof buf, max + 1), form, field, 0)) return std::string();
    return buf;
}

// Collects what the encoder writes: the whole message text as RETR sends it.
class CaptureSink : public CDocBuf {
  public:
    DocStatus IDocBuf() override { return 0; }
    DocStatus Write(const void* data, uint64_t len) override {
        text.append(static_cast<const char*>(data), size_t(len));
        return 0;
    }
    DocStatus WriteLine(const void* line, uint64_t len) override {
        text.append(static_cast<const char*>(line), size_t(len));
        text.append("\r\n");
        return 0;
    }
    std::string text;
};

// Counts what the encoder writes, keeping none of it: the octets RETR would send.
class CountingSink : public CDocBuf {
  public:
    DocStatus IDocBuf() override { return 0; }
    DocStatus Write(const void* data, uint64_t len) override {
        counter.Add(std::string_view(static_cast<const char*>(data), size_t(len)));
        return 0;
    }
    DocStatus WriteLine(const void* line, uint64_t len) override {
        counter.Add(std::string_view(static_cast<const char*>(line), size_t(len)));
        counter.Add("\r\n");
        return 0;
    }
    POP3OctetCounter counter;
};

// One message of the session's numbering.
// One message of the session's view, kept small: a mailbox of thousands of messages holds one for
// each all session long. What else RETR needs of the message is read from its listing row then.
struct MailboxEntry {
    int32_t index = 0;  // the listing index the core server opens it by
    uint32_t uid = 0;
    // The size the greeting, STAT and LIST give: the octets RETR sends when they are known (a
    // text of the message as it is now was written before, in this process or as the note kept
    // with the message on the core server says), else the stored size. Nothing is written at
    // login to learn it: a mailbox of thousands of messages opens at the cost of its listing.
    // STAT and LIST measure the messages whose octets are not known yet (written into a counter,
    // nothing of the text kept), once: the note then keeps them for every reader's later sessions.
    uint64_t listed : 62 = 0;
    uint64_t exact : 1 = 0;    // listed is the octets RETR sends
    uint64_t deleted : 1 = 0;  // marked by DELE in this session
};
static_assert(sizeof(MailboxEntry) == 16);

// What the session reads of its mailbox's message rows (BuildView, and the size and text caches'
// keys): the item id, the message id, the date and the octets note. The rows keep nothing else
// of their fields.
constexpr uint16_t kPOP3RowFields[] = {39, 40, 1004, kMessageOctetsNoteField};

enum PollResult { kPollNothing, kPollLine, kPollClosed, kPollTimeout, kPollTooLong };

class CICPOP3 : public CInetClient, public CInetSvc {
  public:
    CICPOP3();
    ~CICPOP3() override;

    void Run(ZPTaskID task) override;
    ZPErr Idle() override;
    ZPErr IdleConn(int32_t ms) override;

  private:
    PollResult PollLine(std::string* line);
    ZPErr SendLine(const char* format, ...) ZP_PRINTF(2, 3);
    ZPErr SendRaw(const std::string& bytes);
    ZPErr SendCapabilities();
    bool ClearLoginRefused();
    void Close();
    bool Secure();
    // The arguments of a command of the transaction state (its first two tokens).
    struct Args {
        std::string_view t1, t2;
        bool has1 = false, has2 = false;
    };
    struct Command {
        const char* name;
        uint16_t gates;
        // Before login; true when the dialogue is over.
        bool (CICPOP3::*beforeLogin)(const std::string& line, std::string_view rest);
        ZPErr (CICPOP3::*transaction)(const Command& c, const Args& a);
    };
    static const Command kCommands[];
    static const Command* FindCommand(const std::string& word);
    enum class Gate { kPass, kUnrecognized, kClearRefused };
    Gate CheckGates(const Command& c);
    // Pre-login line; true when the dialogue is over.
    bool PreLoginLine(const std::string& line);
    bool UserCommand(const std::string& line, std::string_view rest);
    bool PassCommand(const std::string& line, std::string_view rest);
    bool ApopCommand(const std::string& line, std::string_view rest);
    bool QuitBeforeLogin(const std::string& line, std::string_view rest);
    bool CapaBeforeLogin(const std::string& line, std::string_view rest);
    bool StlsBeforeLogin(const std::string& line, std::string_view rest);
    ZPErr StatCommand(const Command& c, const Args& a);
    ZPErr ListCommand(const Command& c, const Args& a);  // LIST and UIDL
    ZPErr RetrCommand(const Command& c, const Args& a);
    ZPErr TopCommand(const Command& c, const Args& a);
    ZPErr DeleCommand(const Command& c, const Args& a);
    ZPErr RsetCommand(const Command& c, const Args& a);
    ZPErr NoopCommand(const Command& c, const Args& a);
    ZPErr CapaCommand(const Command& c, const Args& a);
    ZPErr QuitCommand(const Command& c, const Args& a);
    ZPErr StlsCommand(const Command& c, const Args& a);
    bool StartTLS();
    ZPErr Login(const std::string& secret, bool challenge);
    void AnswerLogin(ZPErr code);
    // The one translation of a failure code into a reply: format takes the code as its one %d,
    // except when the core server is away, which is said in words with the code for a temporary
    // failure (the code itself goes to the log).
    ZPErr SendError(const char* format, ZPErr code);
    // "-ERR Internal server error" with the code (SendError).
    ZPErr SendInternalError(ZPErr code) { return SendError("-ERR Internal server error %d", code); }
    // Transaction state.
    void OpenMailbox();
    void BuildView();
    bool MakeMailboxCurrent();
    void CleanupDeleted();
    ZPErr HandleCommand(const std::string& line);
    ZPErr Retrieve(int32_t n, int32_t topLines, bool top);
    // Writes the message's text. With leaveOpen a message written whole stays open (the
    // current object) for the caller to close; on failure it is always closed. A text that
    // depends on nothing but the message is kept for later sessions.
    ZPErr Render(MailboxEntry* e, CMessageTextCache::Text* wire, bool leaveOpen = false);
    // Learns the octets of the message's text by writing it into a counter: nothing of the text
    // is kept, so a mailbox of thousands of messages not known yet is measured at the cost of one
    // message's memory. The octets are kept as Render keeps them, and listed.
    ZPErr Measure(MailboxEntry* e);
    // Opens the message and writes it through a fresh encoder into sink (room, when given, is the
    // text sink writes to: made room for at once). Written whole, the message stays open; on
    // failure it is closed.
    ZPErr WriteOpen(const MailboxEntry& e, CDocBuf* sink, std::string* room);
    // True when the open message's recipients name an address-book list: its text follows the
    // list's members, which change without the message.
    bool NamesAddressBookList();
    // Opens the message on the core server (it becomes the current object); on failure the
    // mailbox is current again.
    ZPErr OpenMessage(const MailboxEntry& e);
    // Closes the message Render left open and makes the mailbox current again.
    void CloseRendered();
    // The message's listing row (a look at it in scratch), null when it has left the listing.
    const MLItem* RowOf(const MailboxEntry& e, MLItem* scratch);
    // The size and text caches' key of the message as its row is now; false when it has no row.
    bool SizeKey(const MailboxEntry& e, MessageSizeKey* key);
    // Keeps the octets of the open message's text with it on the core server, unless its row
    // already says so; false when the core server refused the note.
    bool NoteOctets(const MailboxEntry& e, const MessageSizeKey& key, uint64_t octets);
    // Makes the sizes of the messages not marked deleted exact (of message n alone when n > 0):
    // each one whose octets are not known yet (by this process, nor by the note kept with it) is
    // measured once.
    void MeasureMessages(int32_t n);
    MailboxEntry* Message(int32_t n) { return n >= 1 && size_t(n) <= fView.size() ? &fView[size_t(n) - 1] : nullptr; }
    int32_t Count() const { return int32_t(fView.size()); }
    void EndSession();

    POP3EncoderFactory fEncoderFactory;
    std::string fHostName;
    int32_t fLoginTimeoutSecs = 180;
    int32_t fIdleTimeoutSecs = 180;
    bool fTLSActive = false;
    std::string fCertName;
    bool fTLSDisable[5] = {true, false, false, false, false};
    std::unique_ptr<CCmdStrm> fStream;
    CSerTCP* fPlainDriver = nullptr;
    ZPTaskID fTaskId;
    int16_t fMailboxObjID = -1;
    bool fBusy = true;
    bool fMailboxOpened = false;
    bool fToldCoreDown = false;  // the client was told that the core server is away
    bool fEnding = false;
    std::string fUserName;
    std::string fTimestamp;
    std::deque<std::string> fQueue;
    std::vector<MailboxEntry> fView;
    uint32_t fTextSettings = 0;  // MessageTextSettings at the mailbox's open
    bool fNotesRefused = false;  // the core server refused a note of octets in this session
    char fClientAddress[26] = {};
    CLoginTally fTally{"POP3", ""};
    int32_t fStrikeSwitch = 50;
    bool fBlockList = false;
    bool fRefuseClearLogins = false;  // USER, PASS and APOP wait for STLS on a plain port
    ZPErr fLastStatus = 0;
    // What the crash report shows of a session: the encoder of the running RETR or TOP, its step
    // and the command line being answered.
    CIMRFCe* fEncoder = nullptr;
    int32_t fOp = 0;
    std::string fCommand;

  public:
    void CrashDiagnostics(ZPOutputFn out);
    // The step of a RETR or TOP (shown as "Op" in crash reports).
    void SetOp(int32_t op);
};

// The sessions alive, so that the crash report reads a task's owner object only when it is one.
std::set<const CICPOP3*>& LiveSessions() {
    static std::set<const CICPOP3*> live;
    return live;
}

void CICPOP3::SetOp(int32_t op) {
    fOp = op;
    if (fCommand.empty()) return;
    if (gTestFaultStep != 0 && op == gTestFaultStep) ZPFaultForTest(op);
    if (!gTestOutOfMemoryUser.empty() && fUserName == gTestOutOfMemoryUser) {
        void* block = ZPMalloc(uint64_t(1) << 60);
        if (!block) throw std::bad_alloc();
        ZPFree(block);
    }
}

void CICPOP3::CrashDiagnostics(ZPOutputFn out) {
    char line[512];
    snprintf(line, sizeof line, "\n\nCrash diagnostics for %p:\n", static_cast<void*>(this));
    out(line);
    snprintf(line, sizeof line, "pRFCMsg: %p\n", static_cast<void*>(fEncoder));
    out(line);
    snprintf(line, sizeof line, "Op: %d\n", int(fOp));
    out(line);
    // Client text, escaped: the user's name and the command line being answered.
    snprintf(line, sizeof line, "User: \"%s\"\n", LogEscapeText(fUserName, 100, "\"").c_str());
    out(line);
    snprintf(line, sizeof line, "Command: \"%s\"\n", LogEscapeText(fCommand, 300, "\"").c_str());
    out(line);
    if (fEncoder) {
        DumpHandleHex(GetStyleData(-1), "StyleData", out);
        DumpHandleHex(GetBodyData(-1), "Body", out);
    }
}

void POP3CrashDiagnostics(void* owner, ZPOutputFn out) {
    auto* s = static_cast<CICPOP3*>(owner);
    if (!LiveSessions().count(s)) {
        char line[96];
        snprintf(line, sizeof line, "\n\nNo POP3 session at %p\n", owner);
        out(line);
        return;
    }
    s->CrashDiagnostics(out);
}

CICPOP3::CICPOP3() : CInetClient(POP3Log, 0), fEncoderFactory(gEncoderFactory) {
    LiveSessions().insert(this);
    fHostName = CfgText(kCfgFormMain, kCfgMailDomain, 255);
    int16_t minutes = 3;
    GetCfgShort(nullptr, &minutes, kCfgFormMail, kCfgPOP3LoginMinutes, 0);
    fLoginTimeoutSecs = minutes > 0 ? int32_t(minutes) * 60 : 180;
    // Before login the program's limit applies when it is the shorter one.
    InetLoginLimits limits = GetInetLoginLimits();
    if (limits.loginSeconds > 0 && int64_t(limits.loginSeconds) < fLoginTimeoutSecs)
        fLoginTimeoutSecs = int32_t(limits.loginSeconds);
    // Unless configured otherwise a logged-in client may stay quiet for 10 minutes (RFC 1939, 3).
    minutes = 10;
    GetCfgShort(nullptr, &minutes, kCfgFormMail, kCfgPOP3IdleMinutes, 0);
    fIdleTimeoutSecs = int32_t(minutes > 0 ? minutes : 10) * 60;
    fContainerCloseDelay = 120;
    fItemCloseDelay = 120;
    int16_t mode = 0;
    GetCfgShort(nullptr, &mode, kCfgFormMail, kCfgPOP3TLSMode, 0);
    if (mode == 2) {
        fCertName = CfgText(kCfgFormMail, kCfgPOP3Certificate, 64);
        if (fCertName.empty()) POP3Log(0, "SSL enabled, but no certificate defined");
        for (int i = 0; i < 5; i++) {
            int16_t v = i == 0 ? 1 : 0;
            GetCfgShort(nullptr, &v, kCfgFormMail, kCfgPOP3TLSDisableFields[i], 0);
            fTLSDisable[i] = v != 0;
        }
    }
    fRefuseClearLogins = InetSvcRefuseClearLogins();
    int16_t strikes = 50;
    if (GetCfgShort(nullptr, &strikes, kCfgFormMain, kCfgStrikes, 0)) fStrikeSwitch = strikes;
    int16_t rbl = 0;
    GetCfgShort(nullptr, &rbl, kCfgFormMain, kCfgRBLOn, 0);
    fBlockList = rbl != 0;
}

CICPOP3::~CICPOP3() {
    LiveSessions().erase(this);
    if (fTaskId) UpdateTaskEntry(fTaskId.value, 0, 0, "Start of Destructor");
    if (IsLoggedIn()) CleanupDeleted();
    fStream.reset();
    if (IsLoggedIn() || Connection()) CInetClient::Logout(1, -1);
    delete fPlainDriver;
}

PollResult CICPOP3::PollLine(std::string* line) {
    if (!fStream) return kPollClosed;
    int e = fStream->Event(0);
    if (e == 2) return kPollClosed;
    if (e == 3) return kPollTimeout;
    if (e != 1) return kPollNothing;
    switch (SessionReadLine(fStream.get(), line, {.capacity = kLineMax + 2, .mode = -1, .trimEnd = true})) {
        case SessionLine::kLine: return kPollLine;
        case SessionLine::kNothing: return kPollNothing;
        // Longer than a command line may be: the stream dropped it up to its end; answered once.
        case SessionLine::kTooLong: return kPollTooLong;
        // The stream timed out, also while the line was coming in.
        case SessionLine::kTimeout: return kPollTimeout;
        default: return kPollClosed;
    }
}

ZPErr CICPOP3::SendRaw(const std::string& bytes) {
    if (!fStream) return kCmdStrmClosed;
    return fStream->SendData(bytes.data(), bytes.size());
}

ZPErr CICPOP3::SendLine(const char* format, ...) {
    char text[1200];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof text - 2, format, ap);
    va_end(ap);
    if (n < 0) return kCmdStrmBadArg;
    size_t len = std::min(size_t(n), sizeof text - 3);
    POP3Log(5, "Snd: %s", LogEscapeText(std::string_view(text, len)).c_str());
    text[len] = '\r';
    text[len + 1] = '\n';
    if (!fStream) return kCmdStrmClosed;
    return fStream->SendData(text, len + 2);
}

ZPErr CICPOP3::SendCapabilities() {
    bool stls = fUserName.empty() && !fCertName.empty() && !fTLSActive && !Secure();
    std::string text;
    for (const std::string& l : POP3Capabilities(stls, !ClearLoginRefused())) text += l + "\r\n";
    return SendRaw(text);
}

void CICPOP3::Close() {
    if (fStream) fStream->Close();
}

bool CICPOP3::ClearLoginRefused() {
    // Without a certificate STLS cannot help, and refusing would lock every user out.
    return fRefuseClearLogins && !fCertName.empty() && !fTLSActive && !Secure();
}

bool CICPOP3::Secure() {
    if (!connection) return false;
    if (connection->Secure() || connection->GetCipherName()[0]) return true;
    const char* cert = connection->GetCertName();
    return cert && *cert;
}

// The POP3 replies to a STLS that could not switch to TLS: before "+OK Begin TLS negotiation" the
// session stays in clear; after it the session ends.
constexpr ErrorReply kPOP3TLSReplies[] = {
    {kTCPErrMemory, 0, "-ERR Unable to process STLS command"},
    {kTCPErrTLSContext, 0, "-ERR Unable to process STLS command"},
    {kAnyError, 0, "-ERR TLS negotiation failed"},
};

bool CICPOP3::StartTLS() {
    // Earlier replies leave first and what the client sent so far is dropped: the client starts
    // its handshake only once it has our answer, so nothing after it is plain text.
    static const char kOK[] = "+OK Begin TLS negotiation\r\n";
    POP3Log(5, "Snd: +OK Begin TLS negotiation");
    POP3Log(5, "Starting TLS negotiation");
    UpdateTaskEntry(fTaskId.value, 0, 0, "Starting TLS negotiation");
    SessionTLSStep step;
    step.certificate = fCertName.c_str();
    step.disable = fTLSDisable;
    step.answer = std::string_view(kOK, sizeof kOK - 1);
    step.plain = &fPlainDriver;
    step.replies = kPOP3TLSReplies;
    switch (SessionStartTLS(connection, fStream.get(), step).result) {
        case SessionTLSResult::kStarted: break;
        case SessionTLSResult::kClosed: return true;
        case SessionTLSResult::kNoContext: POP3Log(0, "Unable to initialize SSL context"); return false;
        default: POP3Log(0, "SSL PreAccept failed"); return true;
    }
    fTLSActive = true;
    UpdateTaskEntry(fTaskId.value, 0, 0, "TLS negotiated successfully");
    return false;
}

ZPErr CICPOP3::Login(const std::string& secret, bool challenge) {
    InetLoginInfo info;
    info.task = fTaskId;
    info.service = kPOP3Service;
    info.shareMode = 1;
    info.user = fUserName.c_str();
    if (challenge) {
        info.connectKind = 1;
        info.challenge = fTimestamp.c_str();
        info.response = secret.c_str();
    } else {
        info.password = secret.c_str();
    }
    snprintf(fLoginAddress, sizeof fLoginAddress, "%s", fClientAddress);
    if (fStream) fStream->SetTimeout(uint32_t(fIdleTimeoutSecs));
    return AuthLogin(&info);
}

// The POP3 error table: the replies to a refused login.
constexpr ErrorReply kPOP3LoginErrors[] = {
    {kInetLoginRefused, 0, "-ERR Invalid authentication sequence"},
    {kInetLoginUnknownUser, 0, "-ERR Invalid authentication sequence"},
    {kInetErrNoRights, 0, "-ERR Invalid authentication sequence"},
    {kAnyError, 0, "-ERR Unknown error: %d"},
};

ZPErr CICPOP3::SendError(const char* format, ZPErr code) {
    if (!InetCoreUnavailable(code)) {
        POP3Log(2, "Error reply for code %d", int(code));
        // The number is for the administrator's log; the client reads what it means beside it.
        const char* meaning = InetStatusText(code);
        if (!meaning) return SendLine(format, int(code));
        char text[256];
        snprintf(text, sizeof text, format, int(code));
        return SendLine("%s (%s)", text, meaning);
    }
    POP3Log(1, "The core server cannot be reached (%d)", int(code));
    fToldCoreDown = true;
    return SendLine("-ERR [SYS/TEMP] The core server cannot be reached");
}

void CICPOP3::AnswerLogin(ZPErr r) {
    // A failed login ends the connection after this answer.
    fTally.Failed(fUserName.c_str());
    const ErrorReply& reply = FindErrorReply(kPOP3LoginErrors, r);
    if (reply.code != kAnyError) {
        POP3Log(2, "Login refused, code %d", int(r));
        SendLine("%s", reply.text);
    }
    // A session whose last reply already said the core server is away needs no second line.
    else if (!(fMailboxOpened && fToldCoreDown))
        SendError(reply.text, r);
    if (InetLoginCountsStrike(r) && fStrikeSwitch != 0 && !fUserName.empty()) {
        int32_t s =
            CountRefusedLogin(fTaskId.value, fUserName.c_str(), fClientAddress, r == kInetLoginBlocked);
        if (s == 0 || r == kInetLoginBlocked)
            SendEventRecord(nullptr, fClientAddress, nullptr, "StrikeOut", nullptr);
    }
}

const CICPOP3::Command CICPOP3::kCommands[] = {
    {"USER", kInAuthorization | kBeforeUser | kNoClearLogin, &CICPOP3::UserCommand, nullptr},
    {"PASS", kInAuthorization | kAfterUser | kSecretArgs | kOutsideBudget, &CICPOP3::PassCommand, nullptr},
    {"APOP", kInAuthorization | kBeforeUser | kNoClearLogin | kSecretArgs | kOutsideBudget, &CICPOP3::ApopCommand,
     nullptr},
    {"QUIT", kInAuthorization | kInTransaction | kOutsideBudget | kTaskNote, &CICPOP3::QuitBeforeLogin,
     &CICPOP3::QuitCommand},
    {"CAPA", kInAuthorization | kInTransaction | kTaskNote, &CICPOP3::CapaBeforeLogin, &CICPOP3::CapaCommand},
    {"STLS", kInAuthorization | kInTransaction, &CICPOP3::StlsBeforeLogin, &CICPOP3::StlsCommand},
    {"STAT", kInTransaction | kTaskNote, nullptr, &CICPOP3::StatCommand},
    {"LIST", kInTransaction | kTaskNote, nullptr, &CICPOP3::ListCommand},
    {"UIDL", kInTransaction | kTaskNote, nullptr, &CICPOP3::ListCommand},
    {"RETR", kInTransaction | kTaskNote, nullptr, &CICPOP3::RetrCommand},
    {"TOP", kInTransaction | kTaskNote, nullptr, &CICPOP3::TopCommand},
    {"DELE", kInTransaction | kTaskNote, nullptr, &CICPOP3::DeleCommand},
    {"RSET", kInTransaction | kTaskNote, nullptr, &CICPOP3::RsetCommand},
    {"NOOP", kInTransaction | kTaskNote, nullptr, &CICPOP3::NoopCommand},
};

const CICPOP3::Command* CICPOP3::FindCommand(const std::string& word) {
    for (const Command& c : kCommands)
        if (word == c.name) return &c;
    return nullptr;
}

CICPOP3::Gate CICPOP3::CheckGates(const Command& c) {
    if ((c.gates & kBeforeUser) && !fUserName.empty()) return Gate::kUnrecognized;
    if ((c.gates & kAfterUser) && fUserName.empty()) return Gate::kUnrecognized;
    if ((c.gates & kNoClearLogin) && ClearLoginRefused()) return Gate::kClearRefused;
    return Gate::kPass;
}

bool CICPOP3::PreLoginLine(const std::string& line) {
    std::string_view rest;
    std::string word = POP3CommandWord(line, &rest);
    const Command* c = FindCommand(word);
    if (c && (c->gates & kSecretArgs)) POP3Log(5, "Rcv: %s <secret>", word.c_str());
    else POP3Log(5, "Rcv: %s", LogEscapeText(line).c_str());
    Gate gate = c && (c->gates & kInAuthorization) ? CheckGates(*c) : Gate::kUnrecognized;
    if (gate == Gate::kClearRefused) {
        POP3Log(1, "%s in clear refused (%s)", word.c_str(), fClientAddress);
        return SendLine("-ERR [AUTH] Logins in clear are disabled; use STLS first") != 0;
    }
    if (gate != Gate::kPass) return SendLine("-ERR Command unrecognized") != 0;
    return (this->*c->beforeLogin)(line, rest);
}

bool CICPOP3::UserCommand(const std::string& line, std::string_view) {
    std::string_view arg = line.size() > 5 ? std::string_view(line).substr(5) : std::string_view();
    while (!arg.empty() && arg.front() == ' ') arg.remove_prefix(1);
    if (arg.empty() || arg.size() > kUserMax) return SendLine("-ERR Command unrecognized") != 0;
    fUserName.assign(arg);
    POP3Log(3, "Connection attempt from user \"%s\" (%s)", LogEscapeText(fUserName).c_str(), fClientAddress);
    return SendLine("+OK %s authenticate please", LogEscapeText(fUserName).c_str()) != 0;
}

bool CICPOP3::PassCommand(const std::string& line, std::string_view) {
    std::string password = line.size() > 5 ? line.substr(5) : std::string();
    ZPErr r;
    // The core-server login would cut a long password, and a cut one could match a shorter
    // real one: it is refused whole.
    if (password.size() > kSecretMax || password.size() > kCorePasswordMax)
        r = kInetLoginRefused;
    else r = Login(password, false);
    Wipe(&password);
    fLastStatus = r;
    if (r != 0) AnswerLogin(r);
    Close();
    return true;
}

bool CICPOP3::ApopCommand(const std::string&, std::string_view rest) {
    std::string_view arg = rest;
    std::string user, digest;
    while (!arg.empty() && arg.front() == ' ') arg.remove_prefix(1);
    if (arg.size() > kSecretMax || !POP3SplitAPOP(arg, &user, &digest) || user.size() > kUserMax)
        return SendLine("-ERR Command unrecognized") != 0;
    fUserName = user;
    POP3Log(3, "Connection attempt from APOP user \"%s\" (%s)", LogEscapeText(fUserName).c_str(), fClientAddress);
    // A digest that is not 32 hexadecimal digits cannot be right: refused without asking.
    ZPErr r = POP3IsDigest(digest) ? Login(digest, true) : kInetLoginRefused;
    Wipe(&digest);
    fLastStatus = r;
    if (r != 0) AnswerLogin(r);
    Close();
    return true;
}

bool CICPOP3::QuitBeforeLogin(const std::string&, std::string_view) {
    SendLine("+OK %s POP3 server closing connection", fHostName.c_str());
    UpdateTaskEntry(fTaskId.value, 1, 0, "Closing stream");
    Close();
    return true;
}

bool CICPOP3::CapaBeforeLogin(const std::string&, std::string_view) { return SendCapabilities() != 0; }

bool CICPOP3::StlsBeforeLogin(const std::string&, std::string_view) {
    if (fTLSActive || Secure()) return SendLine("-ERR Command not permitted when TLS is active") != 0;
    if (fCertName.empty() || !fUserName.empty()) return SendLine("-ERR Command not permitted now") != 0;
    return StartTLS();
}

void CICPOP3::Run(ZPTaskID task) {
    fTaskId = task;
    fTask = task;
    gLiveSessions++;
    std::time_t now = std::time(nullptr);
    snprintf(fClientAddress, sizeof fClientAddress, "%s", connection ? connection->GetPeerIPText() : "");
    fStream.reset(new (std::nothrow) CCmdStrm());
    if (!fStream || !connection ||
        fStream->Init(connection, uint32_t(fLoginTimeoutSecs), 0, kLineMax, kLineMax + 2) != 0) {
        fStream.reset();
        gLiveSessions--;
        return;
    }
    fStream->SetSockOption(kTCPOptNoDelay);
    fStream->SetRefuseLongLines(true);
    fStream->StartLoginLimit(uint32_t(fLoginTimeoutSecs), GetInetLoginLimits().minBytesPerSecond);
    fTally.SetAddress(fClientAddress);
    ZPTaskSetObject(this);
    POP3Log(2, "Connection received from %s", fClientAddress);
    char listed[256] = {};
    if (fBlockList && DNSRBLLookup(fClientAddress, listed, sizeof listed, nullptr) > 0) {
        SendLine("-ERR %s", listed);
        Close();
    } else {
        std::tm tm{};
        gmtime_r(&now, &tm);
        fTimestamp = POP3Timestamp(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                   long(task.value), fHostName);
        if (SendLine("+OK POP3 server at %s ready %s", fHostName.c_str(), fTimestamp.c_str()) == 0) {
            ZPTimeout deadline;
            ZPTimeoutInit(&deadline);
            ZPTimeoutSetFlag(&deadline, 0);
            ZPTimeoutStartTicks(&deadline, uint32_t(fLoginTimeoutSecs) * 60);
            int32_t budget = kBadCommandBudget;
            for (;;) {
                std::string line;
                PollResult p = PollLine(&line);
                if (p == kPollClosed) break;
                UpdateTaskEntry(fTaskId.value, int32_t(p), 0, "Run Loop");
                if (ZPTimeoutExpired(&deadline)) {
                    // The stream's own timer may have run out at the same moment: the answer gets
                    // a few seconds of its own to leave.
                    LogLoginTimeout("POP3", fClientAddress, fStream->LoginLimitFired() && fStream->LoginLimitSlow());
                    fStream->SetTimeout(10);
                    SendLine("-ERR Timeout waiting for login");
                    UpdateTaskEntry(fTaskId.value, 0, 0, "Run Loop - timeout");
                    Close();
                    break;
                }
                if (budget <= 0) {
                    SendLine("-ERR Too many bad commands");
                    UpdateTaskEntry(fTaskId.value, 0, 0, "Run Loop - bad command limit");
                    Close();
                    break;
                }
                if (p == kPollNothing) {
                    // Asleep until the client writes or a limit is due: the stream's (the login
                    // limit, a line coming too slowly, inactivity) or the login deadline above.
                    uint64_t left = ZPTimeoutRemaining(&deadline);
                    uint32_t quiet = fStream->QuietMillis(UINT32_MAX);
                    if (left != UINT64_MAX) quiet = uint32_t(std::min<uint64_t>(quiet, left / 1000 + 1));
                    connection->WaitForEvent(std::max<uint32_t>(1, std::min(quiet, kLongestWaitMs)));
                    continue;
                }
                if (p == kPollTimeout) {
                    if (fStream->LoginLimitFired()) {
                        // Time is up, or the client sent too slowly: said before the close.
                        LogLoginTimeout("POP3", fClientAddress, fStream->LoginLimitSlow());
                        fStream->SetTimeout(10);
                        SendLine(fStream->LoginLimitSlow() ? "-ERR Too slow, closing connection"
                                                           : "-ERR Timeout waiting for login");
                    }
                    UpdateTaskEntry(fTaskId.value, 4, 0, "Shutting down");
                    Close();
                    break;
                }
                if (p == kPollTooLong) {
                    if (SendLine("-ERR Command unrecognized")) break;
                    budget--;
                    continue;
                }
                std::string_view rest;
                const Command* c = FindCommand(POP3CommandWord(line, &rest));
                // A command outside the budget costs it nothing only when it passes its gates
                // (PASS before USER and APOP after it are unrecognised, and count).
                bool counts = !c || !(c->gates & kInAuthorization) || !(c->gates & kOutsideBudget) ||
                              CheckGates(*c) != Gate::kPass;
                if (PreLoginLine(line)) break;
                if (counts) budget--;
            }
        }
    }
    // Let the last replies leave before the connection goes.
    if (fStream) {
        Close();
        (void)ZPWaitUntil([this] { return fStream->Event(0) == 2; },
                          [this](uint32_t) { connection->WaitForEvent(10); }, ZPWaitLimit{.passes = 500});
    }
    if (Connection()) CInetClient::Logout(1, -1);
    if (LogOn(2))
        POP3Log(2, "Connection completed. last rc: %d", fLastStatus == kCmdStrmClosed ? 0 : int(fLastStatus));
    ZPTaskSetObject(nullptr);
    fStream.reset();
    gLiveSessions--;
}

// ---- transaction state ----

ZPErr CICPOP3::IdleConn(int32_t ms) {
    ZPErr r = IsServiceRunning() ? CInetClient::IdleConn(ms) : kServiceStopping;
    if (r == 0) {
        size_t room = 0;
        int s = fStream ? fStream->Status(&room) : 2;
        if (s == 2) r = 7101;
        else if (s == 3) r = 7103;
    }
    if (r) {
        UpdateTaskEntry(fTaskId.value, int32_t(r), 0, "IdleConn Error");
        CleanupDeleted();
    }
    return r;
}

bool CICPOP3::MakeMailboxCurrent() {
    if (fMailboxObjID < 0) return false;
    if (GetCurrentObjID() == fMailboxObjID) return true;
    bool referenced = false;
    return SetOpenInetObj(fMailboxObjID, &referenced) == 0;
}

void CICPOP3::CleanupDeleted() {
    if (fMailboxObjID != -1 && gConformDELE == 0 && IsConnValid()) {
        POP3Log(5, "Trying to cleanup deleted items");
        if (MakeMailboxCurrent()) {
            POP3Log(5, "Cleaning up deleted items");
            DeleteAllSessDeletedObjects();
        }
    }
    fMailboxObjID = -1;
}

namespace {

MessageSizeKey SizeKeyOf(const std::string& user, const MLItem* m) {
    MessageSizeKey k;
    k.writer = kPOP3Writer;
    k.user = user;
    k.messageHigh = MLItem::GetMessageIDHigh(m);
    k.messageLow = MLItem::GetMessageID(m);
    k.itemID = MLItem::GetItemID(m);
    k.stamp = uint32_t(m->typeBlock[2]) << 24 | uint32_t(m->typeBlock[3]) << 16 | uint32_t(m->typeBlock[4]) << 8 |
              m->typeBlock[5];
    k.storedSize = m->size;
    return k;
}

}  // namespace

void CICPOP3::BuildView() {
    fView.clear();
    CInetObject* box = GetInetObject(fMailboxObjID);
    CRecordDataStore* rows = box ? box->ListingStore() : nullptr;
    if (!rows) return;
    // Dates only order the view; they are not kept.
    std::vector<uint32_t> dates;
    MLItem scratch;
    for (int32_t i = 0; i < rows->RowCount(); i++) {
        const MLItem* m = rows->PeekItem(i, &scratch);
        if (!m ||
            !(m->ObjType == kObjTypeConfItem || m->ObjType == kObjTypeMessage || m->ObjType == kObjTypeForm))
            continue;
        uint16_t status = MLItem::GetStatus(m);
        // Unapproved and unsent messages are not the user's mail yet; deleted ones are gone.
        if (status & (0x0002 | 0x0008 | 0x0010)) continue;
        MailboxEntry e;
        e.index = m->Index;
        const uint32_t itemID = MLItem::GetItemID(m);
        e.uid = itemID ? itemID : MLItem::GetMessageID(m);
        uint64_t octets = 0;
        const MessageSizeKey key = SizeKeyOf(fUserName, m);
        e.exact = CMessageSizeCache::Shared().Find(key, &octets) ||
                  ReadMessageOctetsNote(m, MessageOctetsCheck(key, fTextSettings), &octets);
        e.listed = e.exact ? octets : m->size;
        fView.push_back(e);
        dates.push_back(uint32_t(MLItem::GetFieldLong(m, 1004)));
    }
    // Oldest first; equal dates keep the listing's order.
    std::vector<uint32_t> order(fView.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = uint32_t(i);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return dates[a] < dates[b]; });
    std::vector<MailboxEntry> sorted;
    sorted.reserve(fView.size());
    for (uint32_t i : order) sorted.push_back(fView[i]);
    fView.swap(sorted);
}

const MLItem* CICPOP3::RowOf(const MailboxEntry& e, MLItem* scratch) {
    CInetObject* box = GetInetObject(fMailboxObjID);
    CRecordDataStore* rows = box ? box->ListingStore() : nullptr;
    if (!rows) return nullptr;
    // A message's row is at its index until rows before it leave; else the last row that has it.
    if (const MLItem* m = rows->PeekItem(e.index, scratch); m && m->Index == e.index) return m;
    for (int32_t i = rows->RowCount() - 1; i >= 0; i--)
        if (const MLItem* m = rows->PeekItem(i, scratch); m && m->Index == e.index) return m;
    return nullptr;
}

bool CICPOP3::SizeKey(const MailboxEntry& e, MessageSizeKey* key) {
    MLItem scratch;
    const MLItem* m = RowOf(e, &scratch);
    if (!m) return false;
    *key = SizeKeyOf(fUserName, m);
    return true;
}

bool CICPOP3::NoteOctets(const MailboxEntry& e, const MessageSizeKey& key, uint64_t octets) {
    const uint32_t check = MessageOctetsCheck(key, fTextSettings);
    MLItem scratch;
    uint64_t noted = 0;
    if (ReadMessageOctetsNote(RowOf(e, &scratch), check, &noted) && noted == octets) return true;
    // A mailbox the user may only read refuses every note: asked once a session, not once a
    // message of thousands.
    if (fNotesRefused) return false;
    const std::string note = MessageOctetsNote(octets, check);
    if (ZPErr r = SetFormField(-1, int16_t(kMessageOctetsNoteField), -1, 0, note.data(), note.size(), true)) {
        POP3Log(2, "The octets of message %d not noted: %d (no more notes this session)", int(e.index), int(r));
        fNotesRefused = true;
        return false;
    }
    return true;
}

void CICPOP3::MeasureMessages(int32_t n) {
    for (size_t i = n > 0 ? size_t(n) - 1 : 0; i < fView.size() && (n <= 0 || i < size_t(n)); i++) {
        MailboxEntry& e = fView[i];
        if (e.exact || e.deleted) continue;
        // Without the core server nothing more can be measured: the rest keep their stored sizes.
        if (!IsConnValid()) break;
        if (ZPErr r = Measure(&e)) {
            // Listed by its stored size; RETR answers for it.
            POP3Log(2, "Message %d not measured: %d", int(e.index), int(r));
            continue;
        }
    }
}

void CICPOP3::OpenMailbox() {
    fMailboxOpened = true;
    KeepMessageRowFields(kPOP3RowFields, std::size(kPOP3RowFields));
    ZPErr r = OpenTypedFolder(1);
    if (r == 0) r = WaitForObject(-1);
    if (r) {
        POP3Log(1, "Error opening %s's Mailbox: %d", LogEscapeText(fUserName).c_str(), int(r));
        SendError("-ERR Could not open mailbox, error %d", r);
        UpdateTaskEntry(fTaskId.value, 2, 0, "Shutting down");
        Close();
        return;
    }
    if (GetObjectType(-1) != 24) {
        POP3Log(1, "The mailbox of %s is not a mailbox", LogEscapeText(fUserName).c_str());
        SendError("-ERR Could not open mailbox, error %d", kInetErrNoObject);
        Close();
        return;
    }
    fMailboxObjID = GetCurrentObjID();
    fTextSettings = MessageTextSettings(GetServerCharset());
    BuildView();
    // The greeting counts the octets STAT counts.
    uint64_t total = 0;
    for (const MailboxEntry& e : fView) total += e.listed;
    if (SendLine("+OK %s's mailbox has %d messages (%llu octets)", LogEscapeText(fUserName).c_str(), Count(),
                 (unsigned long long)total)) {
        Close();
        return;
    }
    fBusy = false;
    UpdateTaskEntry(fTaskId.value, 0, 0, "Waiting for command for user %s", fUserName.c_str());
}

ZPErr CICPOP3::WriteOpen(const MailboxEntry& e, CDocBuf* sink, std::string* room) {
    if (!fEncoderFactory) return kNoEncoder;
    std::unique_ptr<CIMRFCe> encoder(fEncoderFactory());
    if (!encoder) return kNoEncoder;
    // The crash report names the encoder and the step while the message is written.
    struct Shown {
        CICPOP3* s;
        ~Shown() {
            s->fEncoder = nullptr;
            s->fOp = 0;
        }
    } shown{this};
    fEncoder = encoder.get();
    ZPErr r = OpenMessage(e);
    if (r) return r;
    // Room for the text at once: a large message is not copied again and again while it grows.
    MessageSizeKey key;
    if (room && SizeKey(e, &key) && key.storedSize < (uint64_t(1) << 30))
        room->reserve(size_t(key.storedSize + key.storedSize / 8 + 8192));
    MessageRenderOptions options;
    options.encoderOptions = {{kEncOptMIME, 1},          {kEncOptTextFormat, kEncTextAlternative},
                              {kEncOptTextQP, 0},        {kEncOptQuoteChar, '>'},
                              {kEncOptWrapColumn, 75},   {kEncOptMacEncoding, kEncMacAppleDouble},
                              {kEncOptPCEncoding, kEncPCBase64}};
    options.writeUID = true;
    // Only the body text is essential: a kind that cannot be read is left out, and so are form
    // fields the encoder refuses.
    options.bodyPiece = 16384;
    options.optionalReadFatal = false;
    options.fieldsFatal = false;
    options.bodyReadError = kInetErrNoObject;
    options.log = POP3Log;
    options.onStep = [this](RenderStep step) {
        static constexpr int32_t kOps[] = {1, 2, 7, 22};
        SetOp(kOps[int(step)]);
    };
    r = RenderOpenMessage(this, encoder.get(), sink, options);
    if (r) CloseRendered();
    POP3Log(5, "Message %d written: status %d, object stack %d", int(e.index), int(r), int(StackDepth()));
    return r;
}

ZPErr CICPOP3::Render(MailboxEntry* e, CMessageTextCache::Text* wire, bool leaveOpen) {
    wire->reset();
    MessageSizeKey key;
    const bool keyed = SizeKey(*e, &key);
    CaptureSink sink;
    if (ZPErr r = WriteOpen(*e, &sink, &sink.text)) return r;
    POP3FinishText(&sink.text);
    const uint64_t octets = POP3MessageOctets(sink.text);
    // A text that follows an address-book list's members changes without the message: neither
    // it nor its octets are kept.
    const bool keep = keyed && !NamesAddressBookList();
    if (keep) NoteOctets(*e, key, octets);
    if (!leaveOpen) CloseRendered();
    if (keep) CMessageSizeCache::Shared().Put(key, octets);
    auto text = std::make_shared<const std::string>(std::move(sink.text));
    if (keep) CMessageTextCache::Shared().Put(key, text);
    *wire = std::move(text);
    return 0;
}

ZPErr CICPOP3::Measure(MailboxEntry* e) {
    MessageSizeKey key;
    const bool keyed = SizeKey(*e, &key);
    CountingSink sink;
    if (ZPErr r = WriteOpen(*e, &sink, nullptr)) return r;
    const uint64_t octets = sink.counter.Octets();
    const bool keep = keyed && !NamesAddressBookList();
    // The note on its row gives the octets to every later session: this process keeps them
    // besides only where no note could be kept (a mailbox of thousands costs no memory so).
    const bool noted = keep && NoteOctets(*e, key, octets);
    CloseRendered();
    if (keep && !noted) CMessageSizeCache::Shared().Put(key, octets);
    e->listed = octets;
    e->exact = true;
    return 0;
}

bool CICPOP3::NamesAddressBookList() {
    CMessageListData* rows = GetObjectAttachmentList(-1);
    for (int32_t i = 0; rows && i < rows->RowCount(); i++) {
        const MLItem* m = rows->GetItem(i);
        const uint8_t userClass = m ? uint8_t(m->userClass & 0xFF) : 0;
        if (userClass == 12 || userClass == 13) return true;
    }
    return false;
}

ZPErr CICPOP3::OpenMessage(const MailboxEntry& e) {
    if (!MakeMailboxCurrent()) return kInetErrNoCurrent;
    ZPErr r = OpenObject(fMailboxObjID, int16_t(e.index), false);
    if (r == 0) r = WaitForObject(-1);
    if (r) MakeMailboxCurrent();
    return r;
}

void CICPOP3::CloseRendered() {
    CloseObjectRequest(-1);
    MakeMailboxCurrent();
}

ZPErr CICPOP3::Retrieve(int32_t n, int32_t topLines, bool top) {
    if (n <= 0) return SendLine("-ERR Invalid or missing argument to command");
    if (n > Count()) return SendLine("-ERR No such message, only %d messages in mailbox", Count());
    MailboxEntry* e = Message(n);
    if (e->deleted) return SendLine("-ERR Message has been deleted");
    if (!fEncoderFactory) {
        POP3Log(1, "No message encoder: %s of message %d refused", top ? "TOP" : "RETR", n);
        return SendInternalError(kNoEncoder);
    }
    // A text written before for the same message as it is now is sent as it was kept. The
    // message is still opened, as for writing it: that reads it on the core server, and a
    // message the core server no longer gives is not sent.
    // (A gateway told to fault or run out of memory while RETR writes always writes.)
    const bool testWrites = gTestFaultStep != 0 || !gTestOutOfMemoryUser.empty();
    MessageSizeKey key;
    CMessageTextCache::Text text = testWrites || !SizeKey(*e, &key) ? nullptr : CMessageTextCache::Shared().Find(key);
    if (text) {
        if (ZPErr r = OpenMessage(*e)) return SendInternalError(r);
        POP3Log(5, "Message %d: the text kept from before", int(e->index));
    } else if (ZPErr r = Render(e, &text, true)) {
        return SendInternalError(r);
    }
    std::string topText;
    std::string_view wire = *text;
    if (top) wire = topText = POP3TopText(wire, topLines);
    POP3Log(5, "Message complete");
    const uint64_t octets = POP3MessageOctets(*text);
    std::string head = "+OK " + std::to_string(octets) + " octets\r\n";
    // A size the session gave stands for the session; one not given yet is given exact.
    if (!e->exact) {
        e->listed = octets;
        e->exact = true;
    }
    // The text leaves before the message is closed: the client reads it while the core server
    // answers the close, instead of waiting for that answer first.
    ZPErr sent;
    if (wire.size() < 65536) {
        head.append(wire);
        sent = SendRaw(head);
    } else {
        sent = SendRaw(head);
        if (!sent) sent = fStream ? fStream->SendData(wire.data(), wire.size()) : ZPErr(kCmdStrmClosed);
    }
    CloseRendered();
    return sent;
}

ZPErr CICPOP3::HandleCommand(const std::string& line) {
    fCommand = line;
    std::string_view rest;
    std::string word = POP3CommandWord(line, &rest);
    POP3Log(3, "HandlePOP3Command: \"%s\"", LogEscapeText(line).c_str());
    const Command* c = FindCommand(word);
    if (!c || !(c->gates & kInTransaction)) return SendLine("-ERR Command unrecognized");
    Args a;
    a.has1 = POP3NextToken(&rest, &a.t1);
    a.has2 = a.has1 && POP3NextToken(&rest, &a.t2);
    if (c->gates & kTaskNote) UpdateTaskEntry(fTaskId.value, 0, 0, "Doing %s for user %s", c->name, fUserName.c_str());
    return (this->*c->transaction)(*c, a);
}

ZPErr CICPOP3::StatCommand(const Command&, const Args&) {
    MeasureMessages(0);
    int32_t count = 0;
    uint64_t total = 0;
    for (const MailboxEntry& e : fView)
        if (!e.deleted) {
            count++;
            total += e.listed;
        }
    return SendLine("+OK %d %llu", count, (unsigned long long)total);
}

ZPErr CICPOP3::ListCommand(const Command& c, const Args& a) {
    bool list = strcmp(c.name, "LIST") == 0;
    int32_t n = a.has1 ? POP3Number(a.t1) : 0;
    if (a.has1 && n <= 0) return SendLine("-ERR No such message, only %d messages in mailbox", Count());
    if (n > Count()) return SendLine("-ERR No such message, only %d messages in mailbox", Count());
    if (n > 0) {
        MailboxEntry* e = Message(n);
        if (e->deleted) return SendLine("-ERR Message has been deleted");
        if (list) MeasureMessages(n);
        if (list) return SendLine("+OK %d %llu", n, (unsigned long long)e->listed);
        return SendLine("+OK %d %08x", n, e->uid);
    }
    if (list) MeasureMessages(0);
    int32_t count = 0;
    uint64_t total = 0;
    for (const MailboxEntry& e : fView)
        if (!e.deleted) {
            count++;
            total += e.listed;
        }
    std::string text;
    char row[64];
    snprintf(row, sizeof row, "+OK %d messages (%llu octets)\r\n", count, (unsigned long long)total);
    text += row;
    for (size_t i = 0; i < fView.size(); i++) {
        const MailboxEntry& e = fView[i];
        if (e.deleted) continue;
        if (list) snprintf(row, sizeof row, "%zu %llu\r\n", i + 1, (unsigned long long)e.listed);
        else snprintf(row, sizeof row, "%zu %08x\r\n", i + 1, e.uid);
        text += row;
    }
    text += ".\r\n";
    return SendRaw(text);
}

ZPErr CICPOP3::RetrCommand(const Command&, const Args& a) { return Retrieve(a.has1 ? POP3Number(a.t1) : 0, 0, false); }

ZPErr CICPOP3::TopCommand(const Command&, const Args& a) {
    if (!a.has2) return SendLine("-ERR Invalid arguments to command");
    int32_t lines = POP3Number(a.t2);
    if (lines < 0) return SendLine("-ERR Invalid arguments to command");
    return Retrieve(POP3Number(a.t1), lines, true);
}

ZPErr CICPOP3::DeleCommand(const Command&, const Args& a) {
    if (!a.has1) return SendLine("-ERR Invalid arguments to command");
    int32_t n = POP3Number(a.t1);
    if (n <= 0 || n > Count()) return SendLine("-ERR No such message, only %d messages in mailbox", Count());
    MailboxEntry* e = Message(n);
    if (e->deleted) return SendLine("-ERR Message has already been deleted");
    if (!MakeMailboxCurrent()) return SendInternalError(kInetErrNoCurrent);
    CInetObject* box = GetInetObject(-1);
    CRecordDataStore* rows = box ? box->ListingStore() : nullptr;
    int32_t row = -1;
    MLItem scratch;
    if (const MLItem* m = rows ? rows->PeekItem(e->index, &scratch) : nullptr; m && m->Index == e->index) row = e->index;
    for (int32_t i = rows ? rows->RowCount() - 1 : -1; row < 0 && i >= 0; i--)
        if (const MLItem* m = rows->PeekItem(i, &scratch); m && m->Index == e->index) row = i;
    ZPErr r = row < 0 ? ZPErr(kInetErrNoObject) : SessDeleteObject(int16_t(row));
    if (r) return SendInternalError(r);
    e->deleted = true;
    return SendLine("+OK Messaged flagged for deletion");
}

ZPErr CICPOP3::RsetCommand(const Command&, const Args&) {
    if (!MakeMailboxCurrent()) return SendInternalError(kInetErrNoCurrent);
    int32_t restored = 0;
    ZPErr r = UnDeleteAllSessDeletedObjects(&restored);
    if (r) return SendInternalError(r);
    int32_t count = 0;
    for (MailboxEntry& e : fView)
        if (e.deleted) {
            e.deleted = false;
            count++;
        }
    return SendLine("+OK %d messages restored", count);
}

ZPErr CICPOP3::NoopCommand(const Command&, const Args&) { return SendLine("+OK"); }

ZPErr CICPOP3::CapaCommand(const Command&, const Args&) { return SendCapabilities(); }

ZPErr CICPOP3::QuitCommand(const Command&, const Args&) {
    bool current = MakeMailboxCurrent();
    fMailboxObjID = -1;
    ZPErr r = current ? DeleteAllSessDeletedObjects() : ZPErr(kInetErrNoCurrent);
    if (r) POP3Log(1, "Deleting the marked messages failed: %d", int(r));
    UpdateTaskEntry(fTaskId.value, 0, 0, "Closing Stream");
    if (r) SendLine("-ERR Some deleted messages not removed");
    else SendLine("+OK %s POP3 server closing connection", fHostName.c_str());
    fEnding = true;
    Close();
    return 0;
}

ZPErr CICPOP3::StlsCommand(const Command&, const Args&) { return SendLine("-ERR Command not permitted at this time"); }

void CICPOP3::EndSession() {
    fEnding = true;
    CleanupDeleted();
    if (Connection()) CInetClient::Logout(1, -1);
}

ZPErr CICPOP3::Idle() {
    if (!fStream) {
        if (Connection()) CInetClient::Logout(1, -1);
        return 0;
    }
    // AuthLogin steps the session only once the core server took the login.
    if (!fMailboxOpened) {
        fStream->EndLoginLimit();
        fTally.Succeeded(fUserName.c_str());
        ClearAuthStatus(fTaskId.value, fUserName.c_str());
        ClearStrikes(fClientAddress, fUserName.c_str());
        fStream->SetTimeout(uint32_t(fIdleTimeoutSecs));
        OpenMailbox();
    }
    if (fEnding) {
        EndSession();
        return 0;
    }
    bool worked = false;
    // Every complete line waiting is queued: clients may pipeline commands.
    for (int i = 0; i < 64; i++) {
        std::string line;
        PollResult p = PollLine(&line);
        if (p == kPollNothing) break;
        if (p == kPollClosed) {
            POP3Log(1, "Stream closed, logging out.");
            UpdateTaskEntry(fTaskId.value, 0, 0, "Stream Closed");
            EndSession();
            return 0;
        }
        if (p == kPollTimeout) {
            // A stop reaches the session as its stream's time limit, once; the farewell then gets
            // a limit of its own, or the stream would refuse to send it.
            bool stopping = fStream->StopFired();
            fStream->SetTimeout(kFarewellSeconds);
            if (stopping) {
                SendLine("-ERR %s POP3 service shutting down", fHostName.c_str());
                UpdateTaskEntry(fTaskId.value, 1, 0, "Shutting down");
            } else {
                POP3Log(1, "Timeout, closing connection");
                UpdateTaskEntry(fTaskId.value, 0, 0, "Stream Timed Out");
            }
            Close();
            EndSession();
            return 0;
        }
        worked = true;
        fQueue.push_back(p == kPollTooLong ? std::string("\x01too-long") : line);
        if (p == kPollLine) POP3Log(5, "Rcv: %s", LogEscapeText(line).c_str());
    }
    // Events that no command waits for (a broadcast, an unsolicited open) leave the mailbox as
    // it is: every command here waits for its own replies.
    InetEvent ev = GetEvent();
    if (ev.code != kInetNoEvent && ev.code != 1) POP3Log(4, "Event %d/%ld ignored", int(ev.code), long(ev.result));
    if (!fBusy && !fQueue.empty()) {
        std::string line = std::move(fQueue.front());
        fQueue.pop_front();
        ZPErr r = line == "\x01too-long" ? SendLine("-ERR Command line too long") : HandleCommand(line);
        // Between commands no row of the mailbox is held: the ones a command made items of go
        // back into the listing's compact form.
        SettleListings();
        worked = true;
        if (r) {
            POP3Log(1, "An error occured: %d; disconnecting", int(r));
            fLastStatus = r;
            SendError("-ERR Internal server error %d", r);
            UpdateTaskEntry(fTaskId.value, 3, 0, "Shutting down");
            Close();
            EndSession();
            return 0;
        }
        if (fEnding) {
            // QUIT: the marked messages are gone; nothing is left to clean up.
            fMailboxObjID = -1;
            if (Connection()) CInetClient::Logout(1, -1);
            return 0;
        }
    }
    if (!worked && fQueue.empty() && connection) {
        // A quiet session sleeps until the client writes, the server has news for it or the
        // stream's time limit is due. A reply whose write left at once is reported by the next
        // poll, not by an event, so that wait is only a yield.
        if (connection->WriteAwaitsPoll()) ZPTaskYield();
        else WaitForInput(connection->Socket(), fStream ? fStream->QuietMillis(kQuietWaitMs) : kQuietWaitMs);
    }
    return 0;
}

}  // namespace

// The one place that chooses the encoder of RETR and TOP: MIME, with the message's files.
CIMRFCe* NewPOP3Encoder() {
    CIMMIME* e = new (std::nothrow) CIMMIME(kOutAll);
    // A mailbox gives its messages as they were stored: the global signature belongs to mail
    // going out, not to mail being read.
    if (e) e->SetUseSignature(false);
    return e;
}

ZPErr POP3ModuleInit(POP3EncoderFactory factory) {
    gEncoderFactory = factory;
    ZPRegisterTaskDiagnostics(InetTag('P', 'O', 'P', '3'), POP3CrashDiagnostics);
    ZPRegisterTaskDiagnostics(InetTag('P', 'O', 'P', 'S'), POP3CrashDiagnostics);
    if (const char* step = getenv("ZR_TEST_POP3_FAULT_STEP")) gTestFaultStep = atoi(step);
    if (const char* user = getenv("ZR_TEST_POP3_OUT_OF_MEMORY_USER")) gTestOutOfMemoryUser = user;
    return 0;
}

bool POP3ModuleShutdown() {
    InetClientShutdownService(kPOP3Service);
    return gLiveSessions == 0;
}

int32_t POP3LiveSessions() { return gLiveSessions; }

void POP3SetConformDELE(int32_t value) { gConformDELE = value; }

CInetSvc* NewPOP3Session() { return new (std::nothrow) CICPOP3(); }

void POP3RegisterBusyAnswer() {
    static const char kBusy[] = "-ERR [SYS/TEMP] Too many connections, try again later\r\n";
    SetInetSvcBusyAnswer(InetTag('P', 'O', 'P', '3'), kBusy, sizeof kBusy - 1);
    SetInetSvcBusyAnswer(InetTag('P', 'O', 'P', 'S'), kBusy, sizeof kBusy - 1);
    // A client whose address is blocked is told why in place of the greeting.
    auto refusal = [](const char* reason) { return "-ERR [AUTH] Connection refused: " + std::string(reason) + "\r\n"; };
    SetInetSvcRefusal(InetTag('P', 'O', 'P', '3'), refusal);
    SetInetSvcRefusal(InetTag('P', 'O', 'P', 'S'), refusal);
}
