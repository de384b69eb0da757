// The connection's conversation before login, the send functions and the session state shared by
// the handlers.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "imap4/imap_protocol.h"
#include "inetcli/inet_status.h"
#include "selected_state.h"
#include "zp/zp_log.h"
#include "zp/zp_version.h"

// Holds one connection's dialogue up to login: Run greets the client, reads a line at a time and
// passes it to PreLoginCommand until an error or a close request ends the loop. A login runs the
// whole session inside the host's Login call, during which OnLoginCompleted marks the session as
// logged in. The send functions share fSendError, so after the first failed send later ones return
// that error without touching the host. fTag holds the tag for replies, "*" when there is none,
// and fBadCommands limits how many bad commands a client may send.
bool IMAP4LogOn(int level) { return gLogModules[kLogIMAP4].level >= level; }

CIMAP4Protocol::CIMAP4Protocol(IMAP4Host* host, IMAP4Settings settings)
    : fHost(host), fSettings(std::move(settings)), fTag("*") {}

CIMAP4Protocol::~CIMAP4Protocol() {
    // The handler is destroyed first, while the session members it can reach are still alive.
    fHandler.reset();
}

ZPErr CIMAP4Protocol::Send(std::string text, bool lineEnd) {
    if (fSendError) return fSendError;
    // The cut comes before the line end is added, so a shortened line still ends in CRLF. With a
    // lineMax of 1000, a text of 1200 bytes goes out as 1000 plus CRLF.
    if (text.size() > fSettings.limits.lineMax) text.resize(fSettings.limits.lineMax);
    IMAP4Log(5, "Snd: %s", LogEscapeText(text, 8000).c_str());
    if (lineEnd) text += "\r\n";
    ZPErr r = fHost->Send(text);
    if (r && !fSendError) fSendError = r;
    return r;
}

// Formats into a fixed buffer, so anything past 8000 bytes is dropped before Send applies its own
// limit. Longer replies need SendLongLine or SendData.
ZPErr CIMAP4Protocol::SendLine(const char* format, ...) {
    char buf[8001];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return Send(buf, true);
}

ZPErr CIMAP4Protocol::SendFailure(ZPErr code, const char* format, ...) {
    char text[8001];
    va_list ap;
    va_start(ap, format);
    // The 20 bytes held back fit ", reason " (9) and the longest int (11 characters): 7980 + 20 is
    // exactly the 8000 that SendLine can format. A meaning in brackets may still be cut.
    vsnprintf(text, sizeof text - 20, format, ap);
    va_end(ap);
    IMAP4Log(2, "%s: code %d", LogEscapeText(text, 400).c_str(), int(code));
    // The number is for the administrator's log; the client reads what it means beside it.
    if (const char* meaning = InetStatusText(code)) return SendLine("%s, reason %d (%s)", text, int(code), meaning);
    return SendLine("%s, reason %d", text, int(code));
}

ZPErr CIMAP4Protocol::SendLongLine(std::string text) {
    if (fSendError) return fSendError;
    // An oversized line is refused, not cut. fSendError stays clear, so the connection remains
    // usable and the caller can answer otherwise.
    if (text.size() > kLongLineMax) return kIMAP4ErrTooLong;
    IMAP4Log(5, "Snd: %s", LogEscapeText(text, 8000).c_str());
    text += "\r\n";
    ZPErr r = fHost->Send(text);
    if (r && !fSendError) fSendError = r;
    return r;
}

ZPErr CIMAP4Protocol::SendText(const char* format, ...) {
    char buf[8001];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // No line end is added: the caller builds a line in pieces and must finish it itself.
    return Send(buf, false);
}

// Sends the bytes as they are, with no cut and no line end. The log shows at most the first 78
// bytes, with dots when there are more.
ZPErr CIMAP4Protocol::SendData(std::string_view bytes) {
    if (fSendError) return fSendError;
    if (IMAP4LogOn(5)) {
        std::string shown = LogEscapeText(bytes.substr(0, 78), 400);
        IMAP4Log(5, bytes.size() >= 79 ? "Snd: %s..." : "Snd: %s", shown.c_str());
    }
    ZPErr r = fHost->Send(bytes);
    if (r && !fSendError) fSendError = r;
    return r;
}

std::string CIMAP4Protocol::Capabilities() {
    std::string caps = "IMAP4REV1 NAMESPACE AUTH=CRAM-MD5 UIDPLUS IDLE VOICEMESSAGES ACL ID CHILDREN UNSELECT";
    // STARTTLS is offered only where it is accepted: before login, on a plain connection.
    if (!fLoggedIn && !fSettings.certificate.empty() && !fTLSActive && !fHost->IsSecure()) caps += " STARTTLS";
    // ClearLoginRefused includes every condition for STARTTLS above, so LOGINDISABLED is never
    // announced without the way out of it.
    if (!fLoggedIn && ClearLoginRefused()) caps += " LOGINDISABLED";
    return caps;
}

bool CIMAP4Protocol::ClearLoginRefused() {
    // Without a certificate STARTTLS cannot help, and refusing would lock every user out.
    return fSettings.refuseClearLogins && !fSettings.certificate.empty() && !fTLSActive && !fHost->IsSecure();
}

void CIMAP4Protocol::OnIdleTimeout() {
    if (fHost->Stopping())
        SendLine("* BYE [UNAVAILABLE] Server shutting down");
    else
        SendLine("* BYE autologout; exceeded maximum idle time");
    // Leaving is not an expunge: what this session marked deleted in a read-write mailbox stays.
    IMAP4EndSelection(this, true);
    // Comes last, because with true it also logs out, and the selection has to be ended while the
    // login still stands.
    RequestClose(true);
}

// Null clears the alert, text is cut to 100 bytes, and an alert not yet sent is replaced.
void CIMAP4Protocol::SetPendingAlert(const char* text) { fPendingAlert.assign(text ? text : "", 0, 100); }

ZPErr CIMAP4Protocol::ReportRiveruz(bool alertOnly) {
    ZPErr r = 0;
    if (!fPendingAlert.empty()) {
        r = SendLine("* OK [ALERT] %s", fPendingAlert.c_str());
        // Cleared whether or not the send succeeded, so an alert is tried once only.
        fPendingAlert.clear();
    }
    // No mailbox can be selected yet: a pending EXISTS is only cleared.
    if (!alertOnly) fPendingExists = false;
    return r;
}

void CIMAP4Protocol::RequestClose(bool logout) {
    if (fCloseRequested) return;
    // Set before the host is called, so a nested or repeated request returns above and Logout and
    // Close run at most once from here.
    fCloseRequested = true;
    if (logout && fLoggedIn) fHost->Logout();
    fHost->Close();
}

ZPErr CIMAP4Protocol::ReadLiteral(uint64_t n, std::string* out, bool logData) {
    ZPErr r = fHost->ReadBytes(n, out);
    if (r == 0 && logData && IMAP4LogOn(5)) IMAP4Log(5, "Rcv: {%zu bytes}", out->size());
    return r;
}

ZPErr CIMAP4Protocol::ReadContinuation(std::string* line) {
    ZPErr r = fHost->ReadLine(line, fSettings.limits.lineMax);
    if (r == 0) IMAP4Log(5, "Rcv: %s", LogEscapeText(*line).c_str());
    return r;
}

ZPErr CIMAP4Protocol::Run() {
    ZPErr r = SendLine("* OK Rivorovovu IMAP4rev1 server v%s at %s ready", ZR_VERSION_TEXT,
                       LogEscapeText(fSettings.hostName, 255).c_str());
    while (r == 0 && !fCloseRequested) {
        std::string line;
        r = fHost->ReadLine(&line, fSettings.limits.lineMax);
        if (r == kIMAP4ErrTooLong) {
            // Said once untagged; the command's own refusal below carries its tag, when the
            // line's first bytes hold one, so that the client's wait for it ends.
            fTag = IMAPLineTag(line);
            r = SendLine("* BAD [LIMIT] command line too long");
            // Below the limit this returns 0 and the loop reads on; at the limit it returns
            // kIMAP4ErrClosed, which ends the loop.
            if (r == 0) r = PreLoginBad(true);
            continue;
        }
        if (r == kIMAP4ErrTimeout) {
            // r keeps the timeout code, so Run returns it to its caller; only kIMAP4ErrClosed is
            // turned into 0.
            OnIdleTimeout();
            break;
        }
        if (r) break;
        r = PreLoginCommand(line);
    }
    fHandler.reset();
    return r == kIMAP4ErrClosed ? 0 : r;
}

// A bad command before login. Counted unless the caller says so; the limit closes the connection.
ZPErr CIMAP4Protocol::PreLoginBad(bool count) {
    if (count) fBadCommands++;
    // With count false and the limit not reached nothing is sent, since that caller has already
    // replied.
    if (fBadCommands < fSettings.badCommandLimit)
        return count ? SendLine("%s BAD [CLIENTBUG] command not understood", Tag()) : 0;
    ZPErr r = SendLine("%s BAD [CLIENTBUG] too many bad commands, closing connection", Tag());
    RequestClose(true);
    return r ? r : kIMAP4ErrClosed;
}

ZPErr CIMAP4Protocol::PreLoginCommand(const std::string& line) {
    CIMAPTokenizer tokens(line);
    IMAPToken tag, word;
    // Until a tag has been read, a refusal goes out untagged instead of with the previous
    // command's tag.
    fTag = "*";
    if (tokens.Next(&tag, fSettings.limits.tagMax) != kIMAPTokAtom) return PreLoginBad();
    fTag = tag.text;
    if (tokens.Next(&word, 63) != kIMAPTokAtom) return PreLoginBad();
    // Only the copy of the command word is upper-cased, so commands match in any case while the
    // arguments are read from the line unchanged.
    for (char& c : word.text) c = char(std::toupper(uint8_t(c)));
    const std::string& w = word.text;
    // A LOGIN line can carry the password, so it is not logged here; Login writes its own entry
    // with a placeholder.
    if (w != "LOGIN") IMAP4Log(5, "Rcv: %s", LogEscapeText(line).c_str());
    if (w == "CAPABILITY") {
        // The result may be ignored: if this send fails, the tagged one below returns the stored
        // error.
        SendLine("* CAPABILITY %s", Capabilities().c_str());
        return SendLine("%s OK CAPABILITY completed", Tag());
    }
    if (w == "ID") {
        SendLine("* ID %s", IMAP4IdentificationList());
        return SendLine("%s OK ID completed", Tag());
    }
    if (w == "NOOP") return SendLine("%s OK NOOP completed", Tag());
    if (w == "LOGOUT") {
        SendLine("* BYE Rivorovovu IMAP4rev1 server logging out");
        ZPErr r = SendLine("%s OK LOGOUT completed", Tag());
        RequestClose(false);
        return r;
    }
    if (w == "STARTTLS") return StartTLS();
    if (w == "LOGIN") return Login(&tokens);
    if (w == "AUTHENTICATE") return Authenticate(&tokens);
    return PreLoginBad();
}

ZPErr CIMAP4Protocol::OnLoginCompleted() {
    // A second call returns here, so the login command gets a single tagged OK.
    if (fLoggedIn) return 0;
    fLoggedIn = true;
    IMAP4Log(1, "User \"%s\" logged in to Rivorovovu server", LogEscapeText(fUser).c_str());
    fHost->LoginSucceeded(fUser.c_str());
    std::string tag = fLoginTag;
    return fLoginKind == 2 ? SendLine("%s OK CRAM-MD5 login successful", tag.c_str())
                           : SendLine("%s OK LOGIN completed", tag.c_str());
}
