// The file-transfer session: construction, the dialogue before login (greeting, USER, PASS, the
// MD5 challenge, AUTH TLS, PBSZ, PROT), the login-free commands, the logged-in step and the
// dispatch of its command lines.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "ftp/ftp_session.h"
#include "ftp_session_internal.h"
#include "svc/session_line.h"
#include "svc/session_tls.h"
#include "tcpconn/net_defence.h"
#include "tcpconn/ser_ssl.h"
#include "zp/zp_clock.h"
#include "zp/zp_codepage.h"
#include "zp/zp_config.h"
#include "zp/zp_numtext.h"
#include "zp/zp_task.h"
#include "zp/zp_tasklist.h"
#include "zp/cfg_fields.h"
#include "zp/zp_wait.h"

namespace {

// Runs one control connection from the greeting to the logout. Run polls the control stream, reads
// a line and hands it to PreLoginCommand until PASS leads into Login; AuthLogin then holds the
// logged-in session and returns 0 when that has ended. During it, Idle takes the login event, lets
// LoginComplete open the first directory, and from then on passes lines to HandleLine. Both
// dialogues fall back on SiteCommand for the commands that need no login. A reply that cannot be
// sent sets sendFailed, on which both loops end the session.
constexpr int16_t kFTPService = 19;
// The longest sleep of a quiet logged-in session while a time limit is looked at only as data
// comes (the login limit): its other waits end at the client's or the server's next input.
constexpr uint32_t kQuietWaitMs = 5000;
// The longest single sleep of a session waiting for its client (limits due later wake it again).
constexpr uint32_t kLongestWaitMs = 3600000;
// Counts the sessions inside Run, not the objects built. Run raises it on entry and lowers it at
// its single exit; a return added in between would keep FTPShutdown false for good.
int32_t gFTPSessionCount = 0;

#define SessionLog ModuleLogOf<kLogFTP>

// The cast to uint8_t matters: toupper is undefined for the negative values that bytes above 127
// have where char is signed.
std::string Upper(std::string s) {
    for (char& c : s) c = char(std::toupper(uint8_t(c)));
    return s;
}

// The Telnet bytes count as blanks, so that an ABOR sent behind them, as RFC 959 describes, still
// yields the word ABOR.
bool IsTelnetOrBlank(uint8_t c) { return c == ' ' || c == '\r' || c == '\n' || c == 255 || c == 242 || c == 244; }

// Splits a line into its command word (upper case, at most 255 characters) and the argument: the
// rest after the word and the one delimiter that ended it, up to CR or LF.
void SplitLine(const std::string& line, std::string* word, std::string* arg) {
    size_t i = 0;
    while (i < line.size() && IsTelnetOrBlank(uint8_t(line[i]))) i++;
    size_t start = i;
    while (i < line.size() && !IsTelnetOrBlank(uint8_t(line[i]))) i++;
    *word = Upper(line.substr(start, std::min<size_t>(i - start, 255)));
    // Only one delimiter is skipped: "CWD  a" with two blanks gives the argument " a", since
    // further blanks may belong to a name. For "PWD" with CR LF the step lands on the LF, and the
    // argument is empty.
    if (i < line.size()) i++;
    size_t end = line.find_first_of("\r\n", i);
    *arg = i < line.size() ? line.substr(i, end == std::string::npos ? std::string::npos : end - i) : "";
}

}  // namespace

FTPPassivePool& FTPPortPool() {
    static FTPPassivePool pool;
    return pool;
}

// ---- construction ----------------------------------------------------------------------------------------

CICFTP::CICFTP() : CInetClient(SessionLog, 0) {
    char text[256] = {0};
    if (GetCfgString(nullptr, text, sizeof text, kCfgFormMain, kCfgFTPHostName, 0) && text[0])
        hostName = text;
    else {
        // Without a configured name the greeting shows the machine's own. One byte is held back
        // from gethostname, so the zeroed buffer stays terminated even if a long name is cut.
        char host[256] = {0};
        if (gethostname(host, sizeof host - 1) == 0 && host[0]) hostName = host;
    }
    int16_t minutes = 1;
    GetCfgShort(nullptr, &minutes, kCfgFormFTP, kCfgFTPIdleMinutes, 0);
    // Anything outside 1 to 10 becomes 10: 0 and 30 both give 600 seconds, while 5 gives 300.
    if (minutes <= 0 || minutes > 10) minutes = 10;
    timeoutSecs = int32_t(minutes) * 60;
    int16_t anon = 0;
    GetCfgShort(nullptr, &anon, kCfgFormFTP, kCfgFTPAnonymous, 0);
    anonymousAccess = anon;
    text[0] = 0;
    if (GetCfgString(nullptr, text, sizeof text, kCfgFormFTP, kCfgFTPPassiveAddresses, 0))
        passiveAddresses = text;
    GetCfgShort(nullptr, &tlsMode, kCfgFormFTP, kCfgFTPTLSMode, 0);
    // Keeps the setting as configured, because tlsMode can still rise to 1, below or through AUTH
    // TLS. HandleLine demands a protected data connection by this value, so a session that merely
    // moved to TLS is not forced into PROT P.
    tlsConfigured = tlsMode;
    if (tlsMode) {
        text[0] = 0;
        if (GetCfgString(nullptr, text, sizeof text, kCfgFormFTP, kCfgFTPCertificate, 0)) certName = text;
        // Refusing logins in clear is the mode in which USER waits for AUTH TLS (with a certificate
        // to start TLS with; without one nobody could log in).
        if (!certName.empty() && InetSvcRefuseClearLogins()) tlsMode = 1;
    }
}

// The stream goes first, as it was initialised over the connection that Logout then gives up. An
// empty userName marks a guest and picks Logout's first argument here and in Idle.
CICFTP::~CICFTP() {
    ctrlStream.reset();
    CloseDataConn();
    ClosePassiveListener();
    if (Connection()) Logout(userName.empty() ? 0 : 1, -1);
    OPENSSL_cleanse(password.data(), password.size());
}

// Adds up what is open at this moment: the control connection, the data connection and the passive
// listener, each of which may be null.
uint64_t CICFTP::GetBytesTransferred() {
    uint64_t n = 0;
    for (CTCPConn* c : {connection, dataConn.get(), pasvListener.get()})
        if (c) n += c->BytesSent() + c->BytesReceived();
    return n;
}

// Lets a wait that polls through here, such as OpenPath's for a file's information, end when the
// client is lost. An error from the base class wins; then stream status 2 gives 7101 and status 3
// gives 7103, the same two numbers that Run handles as closed and timed out.
ZPErr CICFTP::IdleConn(int32_t ms) {
    ZPErr r = CInetClient::IdleConn(ms);
    if (r) return r;
    if (ctrlStream) {
        int s = ctrlStream->Status(nullptr);
        if (s == 2) return 7101;
        if (s == 3) return 7103;
    }
    return 0;
}

// ---- replies ------------------------------------------------------------------------------------------------

bool CICFTP::Reply(const char* format, ...) {
    // After one failed write nothing more is tried, so callers may ignore the result and leave the
    // ending to the loops, which test sendFailed.
    if (!ctrlStream || sendFailed) return false;
    // vsnprintf cuts a longer reply at 1023 characters, so long texts have to go out line by line
    // through ReplyLines.
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    FTPLog(3, "Snd: %s", LogEscapeText(text, 300, kFTPLogQuoted).c_str());
    if (ctrlStream->SndLineNoVA(text, strlen(text)) != 0) {
        sendFailed = true;
        return false;
    }
    return true;
}

// Each line passes through "%s", so a percent sign in a help text is not read as a format. The
// first failure ends the sequence.
bool CICFTP::ReplyLines(const std::vector<std::string>& lines) {
    for (const std::string& l : lines)
        if (!Reply("%s", l.c_str())) return false;
    return true;
}

// Returns 1 when the command was answered, even with an error reply, 0 when the word is not known
// here, and -1 when the reply could not be sent. The word must already be in upper case, as
// SplitLine leaves it. PreLoginCommand and HandleLine both come here, so nothing in it may rely on
// a login.
int CICFTP::SiteCommand(const std::string& word, const std::string& arg) {
    bool ok = true;
    if (word == "SITE") {
        std::string sub = Upper(arg);
        size_t sp = sub.find(' ');
        // Only the first word selects the subcommand: "chmod 644 a" becomes "CHMOD".
        if (sp != std::string::npos) sub.resize(sp);
        if (sub.empty() || sub == "HELP") {
            ok = ReplyLines({"214-The following SITE  commands are recognized.", "   CKM", "   DIRSTYLE", "   HELP",
                             "   STATS", "214 SITE command successful."});
        } else if (sub == "DIRSTYLE") {
            msdosListing = !msdosListing;
            ok = Reply("200 MSDOS-like directory output is %s", msdosListing ? "on" : "off");
        } else if (sub == "CKM") {
            ok = Reply("200 directory annotation is on");
        } else if (sub == "STATS") {
            ok = Reply("200 End of stats.");
        } else if (sub == "CHMOD") {
            // Files here have no modes: changing them is superfluous (RFC 959's 202), which
            // clients that set modes after an upload take without complaint.
            ok = Reply("202 SITE CHMOD not implemented, superfluous at this site.");
        } else {
            ok = Reply("502 Unrecognized SITE command.");
        }
    } else if (word == "HELP") {
        if (arg.empty()) {
            ok = ReplyLines(FTPHelpLines());
        } else if (Upper(arg) == "SITE") {
            ok = ReplyLines(FTPSiteHelpLines());
        } else if (const char* e = FindHelpSyntax(arg)) {
            // A syntax text of several lines needs the "214-" opening and a closing "214 " line,
            // or the client could not tell where the reply ends.
            if (strstr(e, "\r\n")) ok = Reply("214-Syntax: %s", e) && Reply("214 Done.");
            else ok = Reply("214 Syntax: %s", e);
        } else {
            ok = Reply("501 Unknown command or no help available");
        }
    } else if (word == "FEAT") {
        ok = ReplyLines(FTPFeatLines(tlsMode != 0));
    } else if (word == "OPTS") {
        std::string opt, rest;
        size_t sp = arg.find(' ');
        // Without a blank sp is npos, and substr then takes the whole argument as the option name.
        // "utf8 on" splits into UTF8 and "on".
        opt = Upper(arg.substr(0, sp));
        rest = sp == std::string::npos ? "" : arg.substr(sp + 1);
        while (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        if (opt.empty()) {
            ok = Reply("501 Bad command or options");
        } else if (opt == "UTF8") {
            // Off is the starting point and only ON turns it back, so a bare "OPTS UTF8" disables
            // the output as well. PathArgument can also set utf8Off later, when a name arrives
            // that is not valid UTF-8.
            utf8Off = true;
            if (Upper(rest.substr(0, rest.find(' '))) == "ON") {
                utf8Off = false;
                utf8On = true;
            }
            ok = Reply("200 UTF-8 Output %s", utf8Off ? "disabled" : "enabled");
        } else if (opt == "MLST") {
            std::string token = rest.substr(0, rest.find(' '));
            if (token.empty()) {
                ok = Reply("501 Bad command or options");
            } else if (int32_t bits = ParseMLSTFacts(token)) {
                mlstFacts = bits;
                ok = Reply("200 MLST OPTS %s", token.c_str());
            } else {
                // A list from which no fact bit results puts the full set back, whereas the empty
                // list above leaves the earlier choice in place.
                mlstFacts = kFactAll;
                ok = Reply("501 Bad command or options");
            }
        } else {
            ok = Reply("501 Bad command or options");
        }
    } else if (word == "SYST") {
        ok = Reply("215 UNIX Type: L8");
    } else if (word == "TYPE") {
        std::string r = TypeCommandReply(arg, &binaryType);
        ok = Reply("%s", r.c_str());
    } else if (word == "STRU") {
        if (arg.empty()) ok = Reply("501 Invalid number of parameters");
        else ok = Reply(arg[0] == 'F' || arg[0] == 'f' ? "200 STRU F ok." : "504 Unimplemented STRU type.");
    } else if (word == "MODE") {
        if (arg.empty()) ok = Reply("501 Invalid number of parameters");
        else ok = Reply(arg[0] == 'S' || arg[0] == 's' ? "200 MODE S ok." : "504 Unimplemented MODE type.");
    } else if (word == "NOOP") {
        ok = Reply("200 NOOP command successful.");
    } else if (word == "STAT") {
        ok = Reply("211 Just fine, thanks. And you?");
    } else if (word == "LANG") {
        if (arg.empty()) ok = Reply("200 Default language is English.");
        else if (Upper(arg.substr(0, 2)) == "EN") ok = Reply("200 Language set to English.");
        else ok = Reply("504 Unknown language. Language set to English.");
    } else {
        return 0;
    }
    if (!ok) {
        FTPLog(1, "Connection Error %d occurred processing command %s", 7155, word.c_str());
        return -1;
    }
    return 1;
}

// ---- TLS ------------------------------------------------------------------------------------------------------

bool CICFTP::StartServerTLS(CTCPConn* conn) {
    // Uses the same certificate as AuthTLS but accepts directly on the given connection, without a
    // command stream or a reply to be ordered around the handshake.
    ZPErr r = conn->AcceptTLS(certName.c_str(), nullptr, {}, nullptr);
    if (r) FTPLog(0, "Unable to start TLS (%d)", int(r));
    return r == 0;
}

bool CICFTP::AuthTLS() {
    if (certName.empty()) {
        FTPLog(0, "TLS enabled, but no certificate defined");
        return Reply("431 TLS not available due to temporary reason");
    }
    // Earlier replies leave first; whatever the client sent behind AUTH is dropped: nothing read
    // before the handshake may be taken as a command of the protected session. The reply goes
    // straight to the connection, and the stream does not read until the transport has changed,
    // so the client's first handshake bytes stay for the TLS transport.
    static const char kReady[] = "234 Ready to start TLS\r\n";
    FTPLog(3, "Snd: 234 Ready to start TLS");
    FTPLog(5, "Starting TLS negotiation");
    SessionTLSStep step;
    step.certificate = certName.c_str();
    // The length leaves out the terminating null, which would otherwise reach the client ahead of
    // the handshake.
    step.answer = std::string_view(kReady, sizeof kReady - 1);
    const SessionTLSOutcome out = SessionStartTLS(connection, ctrlStream.get(), step);
    if (out.discarded) FTPLog(2, "Discarded %zu bytes sent before the TLS handshake", out.discarded);
    // False makes the caller end the dialogue. Any other failure is answered with 431 and the
    // session goes on without tlsActive, so PBSZ and PROT stay refused.
    if (out.result == SessionTLSResult::kClosed) return false;
    if (out.result != SessionTLSResult::kStarted) {
        FTPLog(0, "Unable to start TLS (%d)", int(out.code));
        return Reply("431 TLS not available due to temporary reason");
    }
    tlsActive = true;
    FTPLog(5, "Switched to SSL connection");
    return true;
}

// ---- before login ------------------------------------------------------------------------------------------

// Asleep until the client writes or the control stream has a time limit to report (the login
// limit, a line coming too slowly, inactivity).
void CICFTP::WaitBeforeLogin() {
    // The bounds keep the sleep between 1 ms and an hour: a limit already due (0) still waits 1
    // ms, and 5,000,000 is cut to 3,600,000.
    connection->WaitForEvent(std::max<uint32_t>(1, std::min(ctrlStream->QuietMillis(UINT32_MAX), kLongestWaitMs)));
}

// Returns when the whole session is over, the logged-in part included, since that runs inside
// Login. If the stream cannot be set up, the dialogue is skipped and only the count and the log
// line remain.
void CICFTP::Run(ZPTaskID task) {
    taskId = task;
    fTask = task;
    gFTPSessionCount++;
    ctrlStream.reset(new (std::nothrow) CCmdStrm());
    if (ctrlStream && connection && ctrlStream->Init(connection, uint32_t(timeoutSecs), 0, 1023, 1023) == 0) {
        cmdState = 1;
        snprintf(clientAddress, sizeof clientAddress, "%.25s", connection->GetPeerIPText());
        tally.SetAddress(clientAddress);
        ctrlStream->SetRefuseLongLines(true);
        // Both are set before the first read. Refusing long lines leads to the kTooLong case of
        // ReadControlLine, and the login limit runs from here until LoginComplete ends it.
        ctrlStream->StartLoginLimit();
        connection->GetPeerAddr(&portAddr);
        int16_t strikes = 50;
        if (GetCfgShort(nullptr, &strikes, kCfgFormMain, kCfgStrikes, 0)) strikeSwitch = strikes;
        FTPLog(2, "Connection received");
        bool stop = !Reply("220 %s FTP server ready.", hostName.c_str());
        while (!stop && ctrlStream) {
            int e = ctrlStream->Event(0);
            if (e == 2) break;
            int32_t failureLimit = GetInetLoginLimits().maxFailures;
            // Checked ahead of the next line, so with a limit of 3 the third counted failure
            // closes the connection before another command is read. Zero or less means no limit.
            // Login does not count a repeated password.
            if (failureLimit > 0 && failedLogins >= failureLimit) {
                Reply("421 Too many login attempts, closing control connection.");
                ctrlStream->Close();
                ZPTaskYieldMillis(10, true);
                break;
            }
            if (e == 3) {
                if (ctrlStream->LoginLimitFired())
                    LogLoginTimeout("FTP", clientAddress, ctrlStream->LoginLimitSlow());
                // The event is still 3 after this, so the code below waits and polls again; the
                // loop ends once a poll of the closed stream gives 2.
                TimeoutReply();
            }
            if (e != 1) {
                WaitBeforeLogin();
                continue;
            }
            std::string line;
            int got = ReadControlLine(&line);
            if (got < 0) break;
            if (got == 0) {
                // Only part of a line so far: wait for the rest.
                WaitBeforeLogin();
                continue;
            }
            std::string word, arg;
            SplitLine(line, &word, &arg);
            // A line of nothing but blanks or Telnet bytes gets no reply.
            if (word.empty()) continue;
            PreLoginCommand(word, arg, &stop);
            if (sendFailed) break;
        }
    }
    gFTPSessionCount--;
    FTPLog(2, "Connection completed");
}

int CICFTP::ReadControlLine(std::string* line) {
    switch (SessionReadLine(ctrlStream.get(), line, {.capacity = 1025, .mode = 0, .trimEnd = false})) {
        case SessionLine::kLine: break;
        // The stream timed out, also while a line was coming in: the caller's next poll sees the
        // timeout and says so before the close.
        case SessionLine::kNothing:
        case SessionLine::kTimeout: return 0;
        case SessionLine::kTooLong:
            // Dropped whole up to its end by the stream: no piece of it runs as a command.
            FTPLog(2, "Command line too long, refused");
            return Reply("500 Command line too long.") ? 0 : -1;
        default: return -1;
    }
    if (strncasecmp(line->c_str(), "PASS", 4) == 0) FTPLog(5, "Rcv: <password>");
    else FTPLog(5, "Rcv: %s", LogEscapeText(*line, 300, kFTPLogQuoted).c_str());
    // Only a complete line restarts the inactivity time; pieces of a line and refused long lines
    // do not.
    ctrlStream->SetTimeout(uint32_t(timeoutSecs));
    return 1;
}

// Reply returns false when it could not send, so the pattern "*stop = !Reply(...)" ends the
// dialogue exactly then. An error reply that does leave lets the client go on.
void CICFTP::PreLoginCommand(const std::string& word, const std::string& arg, bool* stop) {
    if (word == "USER") {
        if (tlsMode == 1 && !tlsActive) {
            *stop = !Reply("503 SSL connection required.");
            return;
        }
        std::string name;
        // The limit applies after conversion to UTF-8: 32 accented Latin-1 letters become 64 bytes
        // and are refused. An empty name fails in PathArgument.
        if (!PathArgument(arg, &name) || name.size() > 63) {
            *stop = !Reply("500 Command unrecognized");
            authKind = 0;
            return;
        }
        userName = name;
        FTPLog(3, "Connection attempt from user \"%s\"", LogEscapeText(userName, 300, kFTPLogQuoted).c_str());
        if (strcasecmp(name.c_str(), "anonymous") == 0 || strcasecmp(name.c_str(), "ftp") == 0) {
            // "ftp" is folded into the one guest name that Login compares with. The name is kept
            // even when guests are disabled; a PASS that follows is then answered with 530 by
            // Login. Guests get no MD5 challenge, whatever AUTH chose.
            userName = "anonymous";
            *stop = !Reply(anonymousAccess ? "331 Guest login ok, send your complete e-mail address as password."
                                           : "531 Anonymous login disabled.");
        } else if (authKind == 1) {
            // The text has 19 characters, two groups of eight hex digits with their punctuation,
            // and encodes to 28 in Base64, well within enc. The client sees the encoded form,
            // while the plain form is kept in challenge for Login to pass on.
            char text[128];
            snprintf(text, sizeof text, "<%08lx-%08lx>", (unsigned long)(ZPTickCount() & 0xFFFFFFFF),
                     (unsigned long)(uintptr_t(taskId.value) & 0xFFFFFFFF));
            challenge = text;
            unsigned char enc[256];
            int n = EVP_EncodeBlock(enc, reinterpret_cast<const unsigned char*>(text), int(strlen(text)));
            *stop = !Reply("336 MD5 Challenge (Base64 Encoded)=\"%.*s\"", n, reinterpret_cast<char*>(enc));
        } else {
            *stop = !Reply("331 Password required for %s.", userName.c_str());
        }
        return;
    }
    // PASS without a USER falls through to the 500 at the end. The same happens after a refused
    // guest login, because Login empties userName, so the client has to send USER again.
    if (word == "PASS" && !userName.empty()) {
        // The old bytes are wiped before the string is reused, as clear() alone would leave them
        // in memory.
        OPENSSL_cleanse(password.data(), password.size());
        password.clear();
        std::string given = arg;
        if (given.size() > 255) given.resize(255);
        password = given;
        OPENSSL_cleanse(given.data(), given.size());
        // True means the dialogue is over: either the logged-in session has come and gone inside
        // Login, or the refusal could not be sent. A refusal that was sent gives false, and the
        // client may try again.
        if (Login()) *stop = true;
        return;
    }
    if (word == "AUTH") {
        // Every AUTH starts from the plain password method, so AUTH TLS after AUTH MD5 drops the
        // challenge.
        authKind = 0;
        std::string a = Upper(arg);
        if (a.empty()) *stop = !Reply("234 auth mode reset to default");
        else if (a == "MD5" || a == "CRAM-MD5") {
            authKind = 1;
            *stop = !Reply("234 MD5 auth enabled, challenge will be presented after USER");
        } else if (a == "TLS" || a == "TLS-C" || a == "SSL") {
            if (!tlsMode) *stop = !Reply("534 SSL is disabled.");
            else {
                // From here USER answers 503 until TLS is active, also when the start of TLS
                // fails: a client that asked for TLS does not go on to log in in clear on this
                // connection.
                tlsMode = 1;
                if (tlsActive) *stop = !Reply("503 TLS already active.");
                else *stop = !AuthTLS();
            }
        } else {
            *stop = !Reply("504 Unsupported security mechanism");
        }
        return;
    }
    if (word == "PBSZ") {
        // PBSZ has to follow the handshake and precede PROT. Zero is the only size accepted, as
        // RFC 4217 requires for TLS.
        if (!tlsActive) *stop = !Reply("503 Command supported only over SSL.");
        else if (arg == "0") {
            pbszSeen = true;
            *stop = !Reply("200 Success.");
        } else {
            *stop = !Reply("501 Parameter error.");
        }
        return;
    }
    if (word == "PROT") {
        if (!tlsActive) *stop = !Reply("503 Command supported only over SSL.");
        else if (!pbszSeen) *stop = !Reply("503 Bad sequence of commands. Expecting PBSZ.");
        else if (arg == "P" || arg == "p") {
            // 3 is the value HandleLine looks for before commands that need a data connection. The
            // choice carries over into the logged-in session.
            protLevel = 3;
            *stop = !Reply("200 Protection level set to PRIVATE.");
        } else if (arg == "C" || arg == "c") {
            protLevel = 0;
            *stop = !Reply("200 Protection level set to CLEAR.");
        } else {
            *stop = !Reply("501 Parameter error.");
        }
        return;
    }
    if (word == "QUIT") {
        Reply("221 %s FTP server closing connection.", hostName.c_str());
        ctrlStream->Close();
        authKind = 0;
        *stop = true;
        return;
    }
    int r = SiteCommand(word, arg);
    if (r < 0) *stop = true;
    else if (r == 0) {
        // A command nobody knows also drops a chosen MD5 method, so the next USER asks for a plain
        // password.
        authKind = 0;
        *stop = !Reply("500 Command unrecognized");
    }
}

// Returns true when Run has to stop and false when the client may try again. info only points at
// the texts of this object and at the local response, so these must stay unchanged until AuthLogin
// has read them.
bool CICFTP::Login() {
    InetLoginInfo info;
    info.task = taskId;
    info.service = kFTPService;
    info.charset = kCPUTF8;
    fContainerCloseDelay = 300;
    // Set anew on each attempt, because an earlier guest attempt on this connection may have left
    // it at 300.
    fItemCloseDelay = 5;
    bool guest = userName == "anonymous";
    std::string response;
    if (guest) {
        if (!anonymousAccess) {
            authKind = 0;
            return !Reply("530 No anonymous access");
        }
        fItemCloseDelay = 300;
        // From here an empty userName is the session's mark of a guest: OpenPath, LoginComplete
        // and the Logout calls go by it. The local guest flag remembers the fact for the failure
        // handling below.
        userName.clear();
        info.isPublic = 1;
        SetAuthStatus(uint64_t(uintptr_t(taskId.value)), 1);
    } else if (authKind == 1) {
        info.shareMode = 1;
        uint8_t decoded[1025];
        // With MD5 the password field holds the client's Base64 answer. PASS keeps at most 255
        // characters, which decode to at most 191 bytes; the clamp below guards the assign against
        // a returned length larger than the buffer.
        size_t n = ZPBase64Decode(password.data(), password.size(), decoded, sizeof decoded - 1);
        if (n > sizeof decoded - 1) n = sizeof decoded - 1;
        response.assign(reinterpret_cast<char*>(decoded), n);
        OPENSSL_cleanse(decoded, sizeof decoded);
        info.user = userName.c_str();
        info.connectKind = 1;  // the login answers a challenge
        info.challenge = challenge.c_str();
        info.response = response.c_str();
    } else {
        // A named user's session keeps a core-server connection of its own: the listings it holds
        // open are not updated by the server, so another session's changes would not show in them.
        info.shareMode = 1;
        info.user = userName.c_str();
        info.password = password.c_str();
    }
    std::string user = userName;
    ZPErr r = AuthLogin(&info);
    OPENSSL_cleanse(response.data(), response.size());
    if (r == 0) return true;  // the logged-in session has ended
    // A refused login leaves its login event behind: the next login on this connection would
    // take it for its own answer and refuse a right password.
    if (!IsLoggedIn())
        while (GetEvent().code != kInetNoEvent) {
        }
    // A password this connection was refused before (a client retrying it) is one mistake: it is
    // logged, not counted again.
    bool repeated = !guest && authKind != 1 && InetLoginCountsStrike(r) &&
                    !attempts.NewClearFailure(user.c_str(), password.c_str());
    // Guests and MD5 answers never count as repeated, nor does a refusal whose code carries no
    // strike. A repeat leaves failedLogins as it was, so it does not bring the client closer to
    // the limit in Run.
    if (repeated) {
        tally.Repeated(user.c_str());
    } else {
        failedLogins++;
        tally.Failed(guest ? "anonymous" : user.c_str());
    }
    // A strike is counted against a name and an address, so guests, whose user is empty, add none.
    // A strikeSwitch of 0 turns the counting off.
    if (!repeated && !user.empty() && InetLoginCountsStrike(r) && strikeSwitch != 0)
        CountRefusedLogin(uint64_t(uintptr_t(taskId.value)), user.c_str(), clientAddress,
                          r == kInetLoginBlocked);
    authKind = 0;
    if (guest && HasErrorReply(kFTPErrGuestLogin, r)) {
        FTPLog(1, "Unable to login to anonymous FTP (%d)", int(r));
        // -1 is still nonzero, so a later guest attempt is let through; LoginComplete sets it back
        // to 1 when one succeeds. Codes without a guest text skip this branch and get the ordinary
        // refusal.
        anonymousAccess = -1;
        return !ReplyError(kFTPErrGuestLogin, r);
    }
    return !ReplyError(kFTPErrLogin, r);
}

// The inactivity timeout (or the time limit before login): the stream's timer has run out, so the
// farewell gets a few seconds of its own to leave before the close.
void CICFTP::TimeoutReply() {
    // Without fresh time the expired timer would still stand while the 421 is being written.
    ctrlStream->SetTimeout(10);
    // The server's stop comes the same way: the client is told which it was.
    Reply(ctrlStream->StopFired() ? "421 Service shutting down, closing control connection."
                                  : "421 Timeout, closing control connection.");
    ctrlStream->Close();
}

// Called by Idle for a login event with result 0. The order matters: the login limit ends first,
// then the starting directory is opened, and only when that worked does the client get its 230.
void CICFTP::LoginComplete() {
    mlstFacts = kFactAll;
    if (ctrlStream) ctrlStream->EndLoginLimit();
    tally.Succeeded(userName.empty() ? "anonymous" : userName.c_str());
    ZPErr r;
    if (!userName.empty()) {
        FTPLog(1, "User \"%s\" logged in to Rivorovovu server", LogEscapeText(userName, 300, kFTPLogQuoted).c_str());
        ClearAuthStatus(uint64_t(uintptr_t(taskId.value)), userName.c_str());
        ClearStrikes(clientAddress, userName.c_str());
        // OpenPath resolves "~/" to the home folder, and "/" for a guest to the public one;
        // ReopenCwd then stores the resolved form in cwdPath.
        cwdPath = savedCwdPath = "~/";
    } else {
        if (anonymousAccess == -1) anonymousAccess = 1;
        // For a guest the password is the e-mail address the 331 reply asked for, and it serves as
        // the name in the log.
        FTPLog(1, "FTP user \"%s\" logged in to Rivorovovu server", LogEscapeText(password, 300, kFTPLogQuoted).c_str());
        cwdPath = savedCwdPath = "/";
    }
    r = ReopenCwd();
    // An open that succeeds but yields something other than a folder is refused too. loginDone
    // stays false, so Idle reads no commands while the logout is under way.
    if (r != 0 || !CurrentIsFolder()) {
        ReplyError(kFTPErrPublicDir, r);
        FTPLog(2, "Couldn't open public directory: %d", int(r));
        cmdState = 2;
        if (ctrlStream) ctrlStream->Close();
        Logout(1, -1);
        return;
    }
    FTPLog(2, userName.empty() ? "Public FTP directory opened" : "Home directory opened");
    Reply("230 User logged in.");
    cmdState = 0;
    // Set last, as this flag is what lets Idle read command lines; lines sent earlier wait in the
    // stream until then.
    loginDone = true;
}

// ---- the logged-in step ---------------------------------------------------------------------------------

ZPErr CICFTP::Idle() {
    // One step of the logged-in session: at most one command line, then the waiting server events,
    // then a sleep if neither brought work. It also runs before the login event has arrived, when
    // only the events are looked at.
    if (!ctrlStream) {
        if (Connection()) Logout(userName.empty() ? 0 : 1, -1);
        return 0;
    }
    bool busy = false;
    if (loginDone) {
        std::string line;
        if (!pendingLine.empty()) {
            // A line set aside runs before the stream is polled, which keeps the client's order.
            // The swap empties pendingLine before the handler runs, so the line is not run twice.
            line.swap(pendingLine);
            busy = true;
            HandleLine(line);
        } else {
            int e = ctrlStream->Event(0);
            if (e == 1) {
                int got = ReadControlLine(&line);
                if (got < 0) {
                    CloseDataConn();
                    Logout(userName.empty() ? 0 : 1, -1);
                    return 0;
                }
                if (got > 0) {
                    busy = true;
                    HandleLine(line);
                }
            } else if (e == 2) {
                CloseDataConn();
                Logout(userName.empty() ? 0 : 1, -1);
                return 0;
            } else if (e == 3) {
                TimeoutReply();
            }
        }
        // Catches a failed reply from any handler in one place. ctrlStream is tested again because
        // the command just run may have released it.
        if (sendFailed && ctrlStream) {
            ctrlStream->Close();
            CloseDataConn();
            if (Connection()) Logout(userName.empty() ? 0 : 1, -1);
            return 0;
        }
    }
    // At most 11 events are taken in one step, so a long row of server news cannot hold up the
    // client's commands. Connection() is asked each time, since handling an event may end it.
    for (int pass = 0; pass < 11 && Connection(); pass++) {
        InetEvent ev = GetEvent();
        if (ev.code == kInetNoEvent) break;
        busy = true;
        // Code 1 is the answer to the login, with a nonzero result for a refusal; code 2 is the
        // logout.
        if (ev.code == 1) {
            if (ev.result != 0) {
                Reply("530 Login incorrect.");
                Logout(1, -1);
                return 0;
            }
            LoginComplete();
        } else if (ev.code == 2) {
            FTPLog(1, userName.empty() ? "FTP user \"%s\" logged out of Rivorovovu server"
                                       : "User \"%s\" logged out of Rivorovovu server",
                   LogEscapeText(userName.empty() ? password : userName, 300, kFTPLogQuoted).c_str());
            if (ctrlStream) {
                // Closing only begins here: the wait gives the last replies up to 300 passes of 10
                // ms, about 3 seconds, to leave.
                ctrlStream->Close();
                (void)ZPWaitUntil([&] { return ctrlStream->Status(nullptr) == 2; }, ZPWaitMillis(10, true),
                                  ZPWaitLimit{.passes = 300});
            }
            return 0;
        }
    }
    if (!busy) {
        // A quiet session sleeps until the client writes, the server has news for it (a reply,
        // a logout) or the control stream's time limit is due: it costs nothing while nothing
        // happens. A reply whose write left at once is reported by the next poll, not by an
        // event, so that wait is only a yield.
        if (!connection) ZPTaskYieldMillis(5, true);
        else if (connection->WriteAwaitsPoll()) ZPTaskYield();
        else WaitForInput(connection->Socket(), ctrlStream->QuietMillis(kQuietWaitMs));
    }
    return 0;
}

namespace {

// The flags tell what a command forgets before it runs. RETR, STOR, APPE and STOU keep the offset
// set by REST, and so do PORT, EPRT, PASV and EPSV, which come between REST and the transfer. RNTO
// must not carry kCmdClearRename, or it would cancel the RNFR before it. kCmdNeedsProt belongs on
// commands that use a data connection.
const FTPCommand kCommands[] = {
    {"CWD", &CICFTP::CmdCWD, kCmdClearRename | kCmdClearRest},
    {"XCWD", nullptr, 0},  // not among the commands: unrecognised
    {"CDUP", &CICFTP::CmdCDUP, kCmdClearRename | kCmdClearRest},
    {"XCUP", &CICFTP::CmdCDUP, kCmdClearRename | kCmdClearRest},
    {"SMNT", &CICFTP::CmdSMNT, kCmdClearRename | kCmdClearRest},
    {"PWD", &CICFTP::CmdPWD, kCmdClearRename | kCmdClearRest},
    {"XPWD", &CICFTP::CmdPWD, kCmdClearRename | kCmdClearRest},
    {"NLST", &CICFTP::CmdNLST, kCmdClearRename | kCmdClearRest | kCmdNeedsProt},
    {"LIST", &CICFTP::CmdLIST, kCmdClearRename | kCmdClearRest | kCmdNeedsProt},
    {"RETR", &CICFTP::CmdRETR, kCmdClearRename | kCmdNeedsProt},
    {"ABOR", &CICFTP::CmdABOR, kCmdClearRename | kCmdClearRest},
    {"PORT", &CICFTP::CmdPORT, 0},
    {"EPRT", &CICFTP::CmdEPRT, 0},
    {"PASV", &CICFTP::CmdPASV, kCmdClearRename},
    {"EPSV", &CICFTP::CmdEPSV, kCmdClearRename},
    {"QUIT", &CICFTP::CmdQUIT, 0},
    {"MKD", &CICFTP::CmdMKD, kCmdClearRename | kCmdClearRest},
    {"XMKD", &CICFTP::CmdMKD, kCmdClearRename | kCmdClearRest},
    {"RMD", &CICFTP::CmdRMD, kCmdClearRename | kCmdClearRest},
    {"XRMD", &CICFTP::CmdRMD, kCmdClearRename | kCmdClearRest},
    {"DELE", &CICFTP::CmdDELE, kCmdClearRename | kCmdClearRest},
    {"STOR", &CICFTP::CmdSTOR, kCmdClearRename | kCmdNeedsProt},
    {"APPE", &CICFTP::CmdAPPE, kCmdClearRename | kCmdNeedsProt},
    {"STOU", &CICFTP::CmdSTOU, kCmdClearRename | kCmdNeedsProt},
    {"REST", &CICFTP::CmdREST, kCmdClearRename},
    {"MDTM", &CICFTP::CmdMDTM, kCmdClearRename | kCmdClearRest},
    {"SIZE", &CICFTP::CmdSIZE, kCmdClearRename | kCmdClearRest},
    {"RNFR", &CICFTP::CmdRNFR, kCmdClearRest},
    {"RNTO", &CICFTP::CmdRNTO, kCmdClearRest},
    {"ACCT", &CICFTP::CmdACCT, kCmdClearRename | kCmdClearRest},
    {"PBSZ", &CICFTP::CmdPBSZ, 0},
    {"PROT", &CICFTP::CmdPROT, kCmdClearRename | kCmdClearRest},
    {"ALLO", &CICFTP::CmdALLO, kCmdClearRename | kCmdClearRest},
    {"USER", &CICFTP::CmdRelogin, kCmdClearRename | kCmdClearRest},
    {"PASS", &CICFTP::CmdRelogin, kCmdClearRename | kCmdClearRest},
    {"AUTH", &CICFTP::CmdRelogin, kCmdClearRename | kCmdClearRest},
    {"MLST", &CICFTP::CmdMLST, kCmdClearRename | kCmdClearRest},
    {"MLSD", &CICFTP::CmdMLSD, kCmdClearRename | kCmdClearRest | kCmdNeedsProt},
};

}  // namespace

void CICFTP::HandleLine(const std::string& line) {
    std::string word, arg;
    SplitLine(line, &word, &arg);
    if (word.empty()) return;
    for (const FTPCommand& c : kCommands) {
        if (word != c.word) continue;
        // A null handler leaves the loop as if the word were not listed; SiteCommand does not know
        // XCWD either, so it ends in the 500.
        if (!c.handler) break;
        if (c.flags & kCmdClearRename) renamePending = false;
        if (c.flags & kCmdClearRest) restOffset = 0;
        // Applies only where the configured mode is 1. The flags have already been acted on: a
        // RETR refused here has lost a pending rename but keeps its restart offset.
        if ((c.flags & kCmdNeedsProt) && tlsConfigured == 1 && protLevel != 3) {
            Reply("521 data connection cannot be opened with this PROT setting");
            return;
        }
        (this->*c.handler)(arg);
        // Time starts again after the command, so a long transfer is not counted as inactivity.
        // The handler may have closed or released the stream, hence the test.
        ctrlStream && ctrlStream->Initialised() ? ctrlStream->SetTimeout(uint32_t(timeoutSecs)) : void();
        return;
    }
    int r = SiteCommand(word, arg);
    // Commands outside the table clear both states, and TYPE is one of them: after "REST 100" and
    // "TYPE I" restOffset is 0 again, so REST has to come after TYPE.
    renamePending = false;
    restOffset = 0;
    if (r < 0) {
        sendFailed = true;
        return;
    }
    if (r == 0) Reply("500 Command unrecognized");
}

// ---- the module ---------------------------------------------------------------------------------------------

CInetSvc* NewFTPSession() { return new (std::nothrow) CICFTP(); }

// Asks the sessions to end but does not wait: false means some are still inside Run.
bool FTPShutdown() {
    InetClientShutdownService(kFTPService);
    return gFTPSessionCount == 0;
}

int32_t FTPLiveSessions() { return gFTPSessionCount; }

void FTPRegisterBusyAnswer() {
    // Static, so the pointer handed over stays valid after this function returns. The text carries
    // its own CR LF, as it does not pass through Reply.
    static const char kBusy[] = "421 Too many connections, try again later.\r\n";
    SetInetSvcBusyAnswer(InetTag('F', 'T', 'P', ' '), kBusy, sizeof kBusy - 1);
    // A client whose address is blocked is told why in place of the greeting.
    SetInetSvcRefusal(InetTag('F', 'T', 'P', ' '),
                      [](const char* reason) { return "421 Connection refused: " + std::string(reason) + ".\r\n"; });
}
