// LOGIN, AUTHENTICATE CRAM-MD5 and STARTTLS of the not-authenticated state, and the one table
// that turns login codes into replies.
#include <openssl/crypto.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "imap4/imap_protocol.h"
#include "inetcli/inet_client.h"
#include "inetcli/login_text.h"
#include "mgp/mgp_net.h"
#include "svc/sasl.h"
#include "zp/zp_random.h"
#include "svc/error_table.h"

namespace {

// Wipes a secret held in a string.
void Wipe(std::string* s) {
    // Clearing alone would only reset the length and leave the bytes in the buffer, so the
    // overwrite comes first, while size() still covers them. OPENSSL_cleanse is used because a
    // plain memset before a clear may be dropped by the optimizer.
    if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
    s->clear();
}

}  // namespace

// PreLoginArg returns these in the same int as the error codes of a failed send or read. Login
// therefore tests for the three values first and passes any other on as an error.
enum { kArgRead = 1, kArgMissing = 0, kArgTooLong = 2 };

// Reads one argument, written inline or announced as a literal. After a literal the command
// continues on a new line, which is read into rest and given to the tokenizer, so the caller must
// keep rest alive for as long as it uses tokens.
int CIMAP4Protocol::PreLoginArg(CIMAPTokenizer* tokens, std::string* out, size_t max, bool secret, std::string* rest) {
    IMAPToken t;
    IMAPTokenKind k = tokens->Next(&t, max);
    if (k == kIMAPTokAtom || k == kIMAPTokQuoted) {
        // A cut token holds only the first max bytes. Going on with it would try a different name
        // or password from the one the client sent, so it is refused, and wiped since it may be
        // part of a password.
        if (t.cut) {
            Wipe(&t.text);
            return kArgTooLong;
        }
        *out = std::move(t.text);
        return kArgRead;
    }
    if (k != kIMAPTokLiteral) return kArgMissing;
    // Tested before the "+" line goes out, so the client is not asked for bytes that will be
    // refused. With a max of 64, {64} is read and {65} is turned down.
    if (t.literalSize > max) {
        SendLine("* BAD [LIMIT] client literal exceeds maximum arg length (%" PRIu64 "/%zu)", t.literalSize, max);
        return kArgTooLong;
    }
    // The client holds the literal back until it sees this line, so it has to go out before the
    // read.
    if (SendLine("+ Ready for argument")) return fSendError;
    // With secret set, ReadLiteral logs nothing, not even the byte count.
    ZPErr r = ReadLiteral(t.literalSize, out, !secret);
    // The command goes on on the line after the literal.
    if (r == 0) r = fHost->ReadLine(rest, fSettings.limits.lineMax);
    if (r) {
        // A literal that never came whole ends the connection.
        SendFailure(r, "%s NO link failure", Tag());
        RequestClose(false);
        return r;
    }
    if (!secret) IMAP4Log(5, "Rcv: %s", LogEscapeText(*rest).c_str());
    tokens->Reset(*rest);
    return kArgRead;
}

// Takes user name and password, then hands the connection to the host. fHost->Login spans the
// whole logged-in session, so 0 comes back only after that session has ended; the tagged OK was
// sent meanwhile by OnLoginCompleted.
ZPErr CIMAP4Protocol::Login(CIMAPTokenizer* tokens) {
    IMAP4LoginRequest req;
    req.kind = 0;
    std::string rest1, rest2;
    const size_t userMax = fSettings.limits.userMax, passMax = fSettings.limits.passwordMax;
    int a = PreLoginArg(tokens, &req.user, userMax, false, &rest1);
    // When the first argument fails the second is not read, and b repeats the first result so that
    // the tests below cover both.
    int b = a == kArgRead ? PreLoginArg(tokens, &req.password, passMax, true, &rest2) : a;
    if (a != kArgRead || b != kArgRead) {
        Wipe(&req.password);
        if (a == kArgMissing || b == kArgMissing) return PreLoginBad();
        if (a == kArgTooLong || b == kArgTooLong)
            return SendLine("%s NO [LIMIT] LOGIN failed, user name or password too long", Tag());
        // What is left is a send or read error. It goes back to Run unchanged and ends its loop.
        return a != kArgRead ? a : b;
    }
    IMAP4Log(5, "Rcv: %s LOGIN %s <password>", LogEscapeText(fTag).c_str(), LogEscapeText(req.user).c_str());
    // A client that does not speak UTF-8 sends its own character set: the name is read in the
    // resource code page, the password in the site's default set.
    LoginCredentialsToUTF8(&req.user, userMax, &req.password, passMax);
    // The refusal comes after both arguments were read, so the password is already in memory and
    // is wiped before the reply.
    if (ClearLoginRefused()) {
        Wipe(&req.password);
        IMAP4Log(1, "LOGIN in clear refused for user \"%s\"", LogEscapeText(req.user).c_str());
        return SendLine("%s NO [PRIVACYREQUIRED] LOGIN failed, logins in clear are disabled; use STARTTLS", Tag());
    }
    IMAP4Log(1, "Connection attempt from user \"%s\"", LogEscapeText(req.user).c_str());
    // These three must be set before the host's Login: OnLoginCompleted and AnswerLogin read them
    // to name the user, to answer with the tag of the login command and to choose the wording.
    fUser = req.user;
    fLoginTag = fTag;
    fLoginKind = 0;
    ZPErr r = fHost->Login(req);
    Wipe(&req.password);
    if (r == 0) {
        // The logged-in session ended normally: the connection is done.
        fLoggedIn = false;
        // The flag is set directly rather than through RequestClose, so neither Logout nor Close
        // is called on the host here, and a later RequestClose returns at once.
        fCloseRequested = true;
        return kIMAP4ErrClosed;
    }
    IMAP4Log(1, "Login returned %d", int(r));
    return AnswerLogin(r, 0);
}

// Handles CRAM-MD5 only: sends a challenge, reads one answer line, splits it into user and digest
// and lets the host check them. From there on it follows the same path as Login, with kind 2.
ZPErr CIMAP4Protocol::Authenticate(CIMAPTokenizer* tokens) {
    IMAPToken mech;
    IMAPTokenKind k = tokens->Next(&mech, 63);
    if (k != kIMAPTokAtom && k != kIMAPTokQuoted) return PreLoginBad();
    if (ClearLoginRefused())
        return SendLine("%s NO [PRIVACYREQUIRED] AUTHENTICATE failed, logins in clear are disabled; use STARTTLS", Tag());
    if (FindSASLMechanism(mech.text) != SASLMechanism::kCramMD5) {
        for (char& c : mech.text) c = char(std::toupper(uint8_t(c)));
        ZPErr r = SendLine("%s NO Unknown authentication mechanism: %s", Tag(), LogEscapeText(mech.text, 63).c_str());
        // An unknown mechanism has had its tagged NO, yet still counts as a bad command. With a
        // limit of 3, the third one raises the count to 3 and PreLoginBad(false) sends the closing
        // line without counting it again.
        fBadCommands++;
        if (fBadCommands >= fSettings.badCommandLimit) return PreLoginBad(false);
        return r;
    }
    // The client computes its digest over exactly this text, so the unencoded string is kept and
    // passed on as req.challenge. Building it a second time could give another time value and no
    // digest would match.
    const std::string challenge = SASLCramMD5Challenge(fSettings.mailDomain, std::time(nullptr));
    ZPErr r = SendLine("+ %s", SASLEncode(challenge).c_str());
    if (r) return r;
    std::string answer;
    r = fHost->ReadLine(&answer, fSettings.limits.lineMax);
    if (r == kIMAP4ErrTooLong) return SendLine("%s BAD AUTHENTICATE parameters invalid", Tag());
    if (r) return r;
    // A lone "*" is how a client gives up the exchange. It gets a tagged BAD but does not add to
    // fBadCommands.
    if (answer == "*") return SendLine("%s BAD AUTHENTICATE cancelled", Tag());
    IMAP4LoginRequest req;
    req.kind = 2;
    if (!SASLDecodeCramMD5(answer, &req.user, &req.digest))
        return SendLine("%s BAD AUTHENTICATE parameters invalid", Tag());
    req.challenge = challenge;
    if (req.user.size() > fSettings.limits.userMax || req.digest.size() > fSettings.limits.passwordMax)
        return SendLine("%s NO [LIMIT] AUTHENTICATE failed, user name or digest too long", Tag());
    IMAP4Log(1, "Connection attempt (CRAM-MD5) from user \"%s\"", LogEscapeText(req.user).c_str());
    IMAP4Log(5, "CRAM-MD5: user '%s', challenge '%s', digest '%s'", LogEscapeText(req.user).c_str(), challenge.c_str(),
             LogEscapeText(req.digest).c_str());
    fUser = req.user;
    fLoginTag = fTag;
    fLoginKind = 2;
    r = fHost->Login(req);
    if (r == 0) {
        fLoggedIn = false;
        fCloseRequested = true;
        return kIMAP4ErrClosed;
    }
    IMAP4Log(1, "AuthLogin returned %d", int(r));
    return AnswerLogin(r, 2);
}

namespace {

// Serves as a format in the table, where it uses neither argument, and as plain text in
// AnswerLostSession, so it must stay free of percent signs.
constexpr const char kCoreUnavailableText[] = "[UNAVAILABLE] The core server cannot be reached";
// Shared by the refused and the unknown-user rows, so the reply text does not tell a client
// whether the name exists.
constexpr const char kBadCredentialsText[] = "[AUTHENTICATIONFAILED] %s failed, invalid userid or password";

// The IMAP4 error table: a login's end code to the text after "NO", formatted with the command
// name and the code. A core server that is away is said in words with a response code the client
// can act on; its number goes to the log only.
constexpr ErrorReply kIMAP4LoginErrors[] = {
    {kInetErrConnGone, 0, kCoreUnavailableText},
    {kMGPErrUnreachable, 0, kCoreUnavailableText},
    {kInetLoginTimeLimit, 0, "%s failed, daily time limit exceeded"},
    {kInetLoginRefused, 0, kBadCredentialsText},
    {kInetLoginUnknownUser, 0, kBadCredentialsText},
    {kIMAP4ErrNotLoggedIn, 0, "%s failed, not logged in"},
    {kAnyError, 0, "%s failed, reason %d"},
};

// Each text is used as a format with the command name first and the code second, and a new row
// must keep that order. The last row with LOGIN and code 5 gives "LOGIN failed, reason 5".
std::string IMAP4FailureText(ZPErr code, const char* cmd) {
    char text[200];
    std::snprintf(text, sizeof text, FindErrorReply(kIMAP4LoginErrors, code).text, cmd, int(code));
    return text;
}

}  // namespace

ZPErr CIMAP4Protocol::AnswerLogin(ZPErr code, int kind) {
    const char* cmd = kind == 2 ? "AUTHENTICATE" : "LOGIN";
    // OnLoginCompleted sets this flag while the host's Login is still running. An error with the
    // flag set thus means an open session broke off, not that the login failed.
    bool wasLoggedIn = fLoggedIn;
    fLoggedIn = false;
    if (wasLoggedIn) return AnswerLostSession(code);
    bool counts = InetLoginCountsStrike(code);
    if (counts && fSettings.strikeSetting != 0) fHost->CountFailedLogin(code, fUser.c_str());
    // LoginFailed is asked only for codes that count as a strike, and it decides whether the
    // connection ends. A strikeSetting of 0 skips CountFailedLogin above but not this question.
    bool closeNow = counts && fHost->LoginFailed(fUser.c_str());
    if (InetCoreUnavailable(code)) IMAP4Log(1, "%s failed: the core server cannot be reached (%d)", cmd, int(code));
    ZPErr r = SendLine("%s NO %s", fLoginTag.c_str(), IMAP4FailureText(code, cmd).c_str());
    fUser.clear();
    // The tagged NO has already answered the command, so the BYE can follow. Without closeNow, a
    // successful send returns 0 and Run waits for another attempt.
    if (closeNow) {
        if (r == 0) r = SendLine("* BYE Too many failed logins, closing connection");
        RequestClose(false);
        return r ? r : kIMAP4ErrClosed;
    }
    return r;
}

ZPErr CIMAP4Protocol::AnswerLostSession(ZPErr code) {
    IMAP4Log(1, "Session of user \"%s\" lost its core server, code %d; closing connection",
             LogEscapeText(fUser).c_str(), int(code));
    // The LOGIN was answered long ago: each command still waiting is answered with its own tag.
    std::string text = InetCoreUnavailable(code) ? std::string(kCoreUnavailableText)
                                             : "[UNAVAILABLE] The core-server session ended, reason " +
                                                   std::to_string(int(code));
    // The running command is answered first because the loop below overwrites fTag.
    if (fHandler) {
        fHandler.reset();
        SendLine("%s NO %s", Tag(), text.c_str());
    }
    for (const std::string& line : fHost->TakeUnstartedCommands()) {
        CIMAPTokenizer tokens(line);
        IMAPToken tag;
        // A line that does not start with an atom has no tag to answer, so it is passed over.
        if (tokens.Next(&tag, fSettings.limits.tagMax) != kIMAPTokAtom) continue;
        fTag = tag.text;
        SendLine("%s NO %s", Tag(), text.c_str());
    }
    // The session cannot go back to the not-authenticated state under the client's feet.
    fTag = "*";
    // Send results above are ignored on purpose: after one failure Send keeps returning the stored
    // error, so this last call reports it.
    ZPErr r = SendLine("* BYE %s", text.c_str());
    fUser.clear();
    RequestClose(false);
    return r ? r : kIMAP4ErrClosed;
}

ZPErr CIMAP4Protocol::StartTLS() {
    if (fSettings.certificate.empty()) return SendLine("%s NO [CLIENTBUG] STARTTLS command not permitted now", Tag());
    // TLS inside TLS is never negotiated: the implicit-TLS port refuses it too.
    if (fTLSActive || fHost->IsSecure())
        return SendLine("%s NO [CLIENTBUG] STARTTLS command not permitted when TLS is active", Tag());
    char ok[300];
    std::snprintf(ok, sizeof ok, "%s OK begin TLS negotiation", Tag());
    IMAP4Log(5, "Snd: %s", LogEscapeText(ok).c_str());
    IMAP4Log(5, "Starting TLS negotiation");
    // The OK line goes to the host together with the request instead of through Send, hence the
    // logging by hand and the explicit line end.
    ZPErr r = fHost->StartTLS(std::string(ok) + "\r\n");
    if (r == kIMAP4ErrTLSContext) {
        IMAP4Log(0, "Unable to initialize SSL context");
        return SendLine("%s NO STARTTLS failed, unable to initialize SSL context", Tag());
    }
    if (r == kIMAP4ErrClosed) return r;
    if (r) {
        IMAP4Log(0, "SSL PreAccept failed");
        return SendLine("%s NO STARTTLS TLS negotiation failed", Tag());
    }
    // Set only after the negotiation succeeded. From now on ClearLoginRefused returns false and
    // Capabilities offers neither STARTTLS nor LOGINDISABLED.
    fTLSActive = true;
    return 0;
}
