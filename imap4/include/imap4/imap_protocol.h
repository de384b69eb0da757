// The IMAP4 protocol of one connection, apart from sockets and the core server: the greeting, the
// not-authenticated loop (CAPABILITY, ID, NOOP, LOGOUT, STARTTLS, LOGIN, AUTHENTICATE CRAM-MD5),
// the command dispatcher of the logged-in state with its command table, the request handlers and
// their argument readers, the bad-command limit and the one table that turns login and core-server
// codes into replies.
//
// The protocol reaches the client and the core server only through an IMAP4Host, which the
// session over a real connection implements (imap4_session.h) and the tests implement in memory.
// Every wait happens inside the host; the protocol is straight-line code.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "imap4/imap_fetch.h"
#include "imap4/imap_wire.h"
#include "zp/zp_log.h"
#include "zp/zp_types.h"
#include "zp/zp_modlog.h"
#include "inetcli/inet_status.h"

// Status vocabulary of the host and the protocol. Handler answers: 0 running, 1 complete; anything
// else is one of these codes (or a core-server code passed on).
enum : ZPErr {
    kIMAP4Running = 0,
    kIMAP4Complete = 1,
    kIMAP4ErrMemory = 1002,
    kIMAP4ErrNotLoggedIn = 1010,
    kIMAP4ErrLink = 7101,
    kIMAP4ErrTimeout = 7103,
    kIMAP4ErrNoLine = 7152,    // no complete line yet (never returned by the blocking reads)
    kIMAP4ErrTooLong = 7153,   // a line longer than the limit: its rest up to the line end was dropped
    kIMAP4ErrClosed = 7155,
    kIMAP4ErrTLSContext = 7106,  // no TLS server context could be made
};

// One login: LOGIN (kind 0) with a password, or AUTHENTICATE CRAM-MD5 (kind 2) with the challenge
// and the client's digest.
struct IMAP4LoginRequest {
    int kind = 0;
    std::string user;
    std::string password;
    std::string challenge;
    std::string digest;
};

class CIMAP4Protocol;
class CInetClient;

class IMAP4Host {
  public:
    virtual ~IMAP4Host() = default;
    // One line without its CRLF (only CR LF ends a line). Waits until it is whole. 0, or
    // kIMAP4ErrTooLong (the rest of the line was dropped), kIMAP4ErrClosed, kIMAP4ErrTimeout.
    virtual ZPErr ReadLine(std::string* line, size_t max) = 0;
    // Exactly n bytes, as sent (a literal). Waits; 0 or an end code.
    virtual ZPErr ReadBytes(uint64_t n, std::string* out) = 0;
    // Queues bytes for the client; 0 or kIMAP4ErrClosed.
    virtual ZPErr Send(std::string_view bytes) = 0;
    // Between HoldSends(true) and HoldSends(false) what is queued waits, so that a response written
    // in pieces leaves in one send where it fits (holds nest).
    virtual void HoldSends(bool hold) {}
    // Requests the orderly close of the client connection (after what was sent).
    virtual void Close() = 0;
    // The client connection is encrypted (the implicit-TLS port or a finished STARTTLS).
    virtual bool IsSecure() = 0;
    // Starts TLS: prepares the server context (kIMAP4ErrTLSContext when it cannot), drops every
    // byte the client sent that has not been read yet (plain text must not be smuggled into the
    // TLS session), sends okLine (with its CRLF) as the last plain bytes, and puts the TLS
    // transport under the connection, whose handshake the next read runs. 0, kIMAP4ErrClosed
    // when the answer could not be sent, or another failure code (the connection stays plain).
    virtual ZPErr StartTLS(std::string_view okLine) = 0;
    // Logs in to the core server. On success the logged-in session runs inside (its steps call
    // OnLoginCompleted and DispatchCommand) and the call returns when it ends: 0, or the code it
    // ended with. A failed login answers its code at once.
    virtual ZPErr Login(const IMAP4LoginRequest& request) = 0;
    // Ends the core-server login (with disconnection).
    virtual void Logout() = 0;
    // The command lines the logged-in session had read but not started when it ended, in order;
    // they are handed over once (each still needs its tagged answer).
    virtual std::vector<std::string> TakeUnstartedCommands() { return {}; }
    // A login failed with a code that counts against the peer (wrong password and the like).
    virtual void CountFailedLogin(ZPErr code, const char* user) = 0;
    // Logs a failed login on this connection; true when the connection has used up its failures and
    // must be closed now.
    virtual bool LoginFailed(const char* user) { return false; }
    // Logs a login that the core server took.
    virtual void LoginSucceeded(const char* user) {}
    // The user's core-server session while logged in; null in hosts without one.
    virtual CInetClient* Core() { return nullptr; }
    // The server is stopping: the time limit that just ended the wait was its stop.
    virtual bool Stopping() { return false; }
    // How long the client may stay silent from now on before the session ends.
    virtual void SetReadTimeout(uint32_t seconds) {}
};

// Holds the host's sends while it lives, so that what a command writes leaves in one send where
// it fits (holds nest).
class IMAP4HeldSends {
  public:
    explicit IMAP4HeldSends(IMAP4Host* host) : fHost(host) { fHost->HoldSends(true); }
    ~IMAP4HeldSends() { fHost->HoldSends(false); }
    IMAP4HeldSends(const IMAP4HeldSends&) = delete;
    IMAP4HeldSends& operator=(const IMAP4HeldSends&) = delete;

  private:
    IMAP4Host* fHost;
};

// Session settings, read from the configuration when the session is made.
struct IMAP4Settings {
    IMAPLimits limits;
    std::string certificate;     // TLS certificate item; empty: STARTTLS is not offered
    std::string hostName = "localhost";
    std::string mailDomain = "localhost";
    int32_t strikeSetting = 50;  // 0: failed logins never count against the peer
    // LOGIN and AUTHENTICATE wait for STARTTLS on a plain connection (when TLS can be started).
    bool refuseClearLogins = false;
    int32_t badCommandLimit = 10;
    // How long a logged-in client may stay silent (the configured idle minutes); IDLE allows at
    // least kIMAP4IdleCommandSeconds whatever this is.
    uint32_t idleSeconds = 1800;
};

// The silence an IDLE client is allowed at least: clients end and renew their IDLE every 29
// minutes (RFC 2177), so a shorter inactivity limit would cut the clients that follow the rule.
constexpr uint32_t kIMAP4IdleCommandSeconds = 1800;

class CIMAP4Protocol;

// The base of every command's handler. A handler reads its arguments from the line's tokenizer,
// answers, and reports 1 when its tagged reply was sent.
class CIMAP4RequestHandler {
  public:
    virtual ~CIMAP4RequestHandler() = default;
    // Default: "%s BAD %s not supported".
    virtual int Start(CIMAPTokenizer* tokens);
    virtual int HandleEvent(int32_t event, int32_t result) { return 0; }
    // True while the handler has work of its own to do: the session then steps it with the no-event
    // code (kInetNoEvent) on every quiet turn instead of waiting for the core server.
    virtual bool WantsSteps() const { return false; }
    // True while the handler reads the client's lines itself (they are not commands then); each
    // arrives through LineArrived, with the same results as HandleEvent.
    virtual bool TakesLines() const { return false; }
    virtual int LineArrived(std::string_view line) { return 0; }
    void Attach(CIMAP4Protocol* session) { fSession = session; }

    // The next argument (atom, quoted string or literal, whose bytes arrive exactly as sent); a
    // command goes on after a literal on the line that follows it. 1 when read; 0 when the
    // command was answered with an error (the handler is then complete).
    int GetArg(CIMAPTokenizer* tokens, std::string* out, size_t max, bool logData = true);
    // A first argument that is not a literal, then a second one read with GetArg.
    int GetArgPair(CIMAPTokenizer* tokens, std::string* first, size_t firstMax, std::string* second, size_t secondMax);

  protected:
    CIMAP4Protocol* fSession = nullptr;

  private:
    std::string fRest;  // the rest of the command after a literal (the tokenizer reads it)
};

// Makes the handler of a command.
typedef std::unique_ptr<CIMAP4RequestHandler> (*IMAP4HandlerFactory)();

// A row of the command table. A null factory means the command is known but not served yet: it is
// answered as not understood.
struct IMAP4Command {
    const char* name;
    bool uid;                     // a UID subcommand
    IMAP4HandlerFactory factory;
};
const IMAP4Command* FindIMAP4Command(const char* word, bool uid);

// The message the session appended last, for a search by its Message-ID right after.
struct IMAP4AppendCache {
    uint32_t uid = 0;       // 0: nothing remembered
    std::string mailbox;    // as the client named it
    std::string messageID;  // with angle brackets
    void Clear() { *this = IMAP4AppendCache(); }
};

class CIMAP4Protocol {
  public:
    CIMAP4Protocol(IMAP4Host* host, IMAP4Settings settings);
    ~CIMAP4Protocol();
    CIMAP4Protocol(const CIMAP4Protocol&) = delete;
    CIMAP4Protocol& operator=(const CIMAP4Protocol&) = delete;

    // The whole not-authenticated conversation: the greeting and the loop, logins included (the
    // logged-in session runs inside the host's Login). Returns when the connection is done.
    ZPErr Run();

    // Logged-in state (called by the host's steps).
    // The core server confirmed the login: the tagged OK of LOGIN or AUTHENTICATE.
    ZPErr OnLoginCompleted();
    // One command line of the logged-in state: 0 when it was started or answered normally.
    ZPErr DispatchCommand(std::string_view line);
    // A core-server event for the running handler.
    ZPErr HandleEvent(int32_t event, int32_t result);
    bool HandlerRunning() const { return fHandler != nullptr; }
    bool HandlerWantsSteps() const { return fHandler && fHandler->WantsSteps(); }
    bool HandlerTakesLines() const { return fHandler && fHandler->TakesLines(); }
    // A client line for the running handler that reads lines itself.
    ZPErr HandleLine(std::string_view line);
    // The client was silent longer than the idle limit: "* BYE autologout", logout, close; or the
    // server stops (the host says so): "* BYE" saying that.
    void OnIdleTimeout();
    // A broadcast to show as an alert at the next NOOP, CHECK or IDLE.
    void SetPendingAlert(const char* text);
    // "* OK [ALERT]" for a pending alert and, unless alertOnly, a pending EXISTS.
    ZPErr ReportRiveruz(bool alertOnly);

    // Replies (the first %s of a tagged format is the tag). Output errors are sticky: the first
    // one is kept and answered by every later send.
    ZPErr SendLine(const char* format, ...) ZP_PRINTF(2, 3);
    ZPErr SendText(const char* format, ...) ZP_PRINTF(2, 3);
    // A whole response line longer than a command line may be (COPYUID of a large COPY): sent
    // as given, up to kLongLineMax bytes; a longer one is refused with kIMAP4ErrTooLong and
    // nothing is sent.
    static constexpr size_t kLongLineMax = 1 << 20;
    ZPErr SendLongLine(std::string text);
    // The tagged NO of an operation that failed with code: the formatted text, then ", reason"
    // and the code. The code also goes to the log with the text.
    ZPErr SendFailure(ZPErr code, const char* format, ...) ZP_PRINTF(3, 4);
    ZPErr SendData(std::string_view bytes);
    ZPErr SendError() const { return fSendError; }
    // A handler answered BAD: the answer counts against the session, and the limit closes it.
    void NoteBadCommand() {
        if (++fBadCommands >= fSettings.badCommandLimit) RequestClose(true);
    }

    // Session state read by the handlers.
    const char* Tag() const { return fTag.c_str(); }
    const char* CommandName() const { return fCommandName.c_str(); }
    const char* UserName() const { return fUser.c_str(); }
    bool LoggedIn() const { return fLoggedIn; }
    bool TLSActive() const { return fTLSActive; }
    bool CloseRequested() const { return fCloseRequested; }
    int32_t BadCommands() const { return fBadCommands; }
    const IMAP4Settings& Settings() const { return fSettings; }
    IMAP4Host* Host() const { return fHost; }
    IMAP4Selection& Selection() { return fSelection; }
    IMAP4AppendCache& LastAppend() { return fLastAppend; }
    // The folders whose selections ended last, left open on the core-server connection for a
    // while so that selecting one again reads no listing (a client going back and forth between
    // INBOX and another folder keeps both): ObjID and object (compared, never used), the latest
    // first. Keeping one more closes the oldest.
    struct KeptFolder {
        int16_t objID = -1;
        const void* object = nullptr;
    };
    static constexpr size_t kKeptFolders = 2;
    std::vector<KeptFolder>& Kept() { return fKept; }
    // UIDNEXT as told in this session by mailbox (lower-cased name): it never goes down, also
    // while the connection holds a folder whose open reply predates this session's changes.
    std::unordered_map<std::string, uint32_t>& UidNextTold() { return fUidNextTold; }
    // The capability text; STARTTLS only before login, with a certificate, on a plain connection;
    // LOGINDISABLED while logins in clear are refused.
    std::string Capabilities();
    // Asks the host to close and to end the core-server login.
    void RequestClose(bool logout);
    // Reads a literal's bytes for a handler: "+ Ready for argument" already sent.
    ZPErr ReadLiteral(uint64_t n, std::string* out, bool logData);
    ZPErr ReadContinuation(std::string* line);

  private:
    ZPErr PreLoginCommand(const std::string& line);
    ZPErr PreLoginBad(bool count = true);
    // True while a login would travel in clear and the settings want it protected first.
    bool ClearLoginRefused();
    ZPErr Login(CIMAPTokenizer* tokens);
    ZPErr Authenticate(CIMAPTokenizer* tokens);
    ZPErr StartTLS();
    ZPErr AnswerLogin(ZPErr code, int kind);
    // The logged-in session ended under the client (the core server went away): every command
    // still waiting gets its own tagged NO, then BYE, and the connection closes.
    ZPErr AnswerLostSession(ZPErr code);
    // Reads a pre-login argument, literals included; 1 read, 0 answered (bad or limit), else an
    // end code.
    int PreLoginArg(CIMAPTokenizer* tokens, std::string* out, size_t max, bool secret, std::string* rest);
    ZPErr CountBadCommand(const char* word, const char* sub);
    // The running command has ended with r: its handler goes, and the listing rows it made items
    // of go back into their compact form (no command holds one now).
    ZPErr CommandEnded(int r);
    ZPErr Send(std::string text, bool lineEnd);

    IMAP4Host* fHost;
    std::unordered_map<std::string, uint32_t> fUidNextTold;
    IMAP4Settings fSettings;
    std::string fTag;
    std::string fCommandName;
    std::string fUser;
    std::string fLoginTag;
    int fLoginKind = 0;
    bool fLoggedIn = false;
    bool fTLSActive = false;
    bool fCloseRequested = false;
    int32_t fBadCommands = 0;
    ZPErr fSendError = 0;
    std::string fPendingAlert;
    bool fPendingExists = false;
    std::unique_ptr<CIMAP4RequestHandler> fHandler;
    IMAP4Selection fSelection;
    IMAP4AppendCache fLastAppend;
    std::vector<KeptFolder> fKept;
};

// Lines of the "IMAP4" log module; client text goes through LogEscapeText.
#define IMAP4Log ModuleLogOf<kLogIMAP4>
bool IMAP4LogOn(int level);

struct MLItem;
// Whether a listing item is a message the client may see, and its 32-bit id (the item id, or the
// MessageID of a hidden or classified item without one): never items of other types, stationery,
// or items flagged 0x0002 or 0x0400; hidden (0x0008) items of the INBOX and classified (0x0020)
// items only with showHidden.
bool IMAP4IsVisibleMessage(const MLItem* item, bool inboxSelected, bool showHidden, uint32_t* outId);

// The identification list of ID.
const char* IMAP4IdentificationList();
