// The POP3 client dialogue of an account session (RFC 1939 with CAPA and STLS, RFC 2449 and 2595).
#include "clients/pop3_dialogue.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <algorithm>

#include "charset/digest.h"
#include "clients/collected_ids.h"

// ---- dialogue ------------------------------------------------------------------------------------

namespace {

bool IsOK(const char* text) { return strncasecmp(text, "+OK", 3) == 0; }
bool IsErr(const char* text) { return strncasecmp(text, "-ERR", 4) == 0; }

}  // namespace

POP3Dialogue::POP3Dialogue(CollectorDialogueHost* host, const CollectorDialogueSettings& settings)
    : host_(host), settings_(settings), port_(settings.port) {}

// The settings wipe their password themselves.
POP3Dialogue::~POP3Dialogue() = default;

void POP3Dialogue::Input(const char* data, size_t length) { reader_.More(data, length, LineProc, this); }

void POP3Dialogue::LineProc(void* dialogue, const char* text, size_t length, bool continued) {
    static_cast<POP3Dialogue*>(dialogue)->Line(text, length, continued);
}

void POP3Dialogue::Status(const char* format, ...) {
    char text[1100];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    host_->Status(text);
}

void POP3Dialogue::Log(int level, const char* format, ...) {
    if (!host_->Logs(level)) return;
    char text[1100];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    host_->Log(level, text);
}

int32_t POP3Dialogue::Send(const char* line, const char* shown) { return host_->SendCommand(line, shown); }

void POP3Dialogue::Connected() {
    reader_.Reset();
    substate_ = kPOP3Greeting;
    timestamp_.clear();
    stlsOffered_ = false;
    uidlOpen_ = false;
    uidls_.clear();
    quitAnswered_ = false;
    relogin_ = false;
    messageOpen_ = false;
    count_ = current_ = 0;
    inLogin_ = keptLogin_ = 0;
    loginBytes_ = 0;
    Status("Waiting for greeting");
}

void POP3Dialogue::Line(const char* text, size_t length, bool continued) {
    if (substate_ == kPOP3MessageLines || substate_ == kPOP3FirstLine) {
        Log(3, "Rcv: %.200s", text);
        MessageText(text, length, continued);
        return;
    }
    // A piece of an overlong answer line: its first piece was the answer.
    if (continued) return;
    Log(3, "Rcv: %.200s", text);
    switch (substate_) {
        case kPOP3Greeting: Greeting(text, length); break;
        case kPOP3Capa: CapaLine(text); break;
        case kPOP3Stls: StlsAnswer(text); break;
        case kPOP3User: UserAnswer(text); break;
        case kPOP3Pass: PassAnswer(text); break;
        case kPOP3Apop: ApopAnswer(text); break;
        case kPOP3Stat: StatAnswer(text); break;
        case kPOP3Uidl: UidlLine(text); break;
        case kPOP3Retr: RetrAnswer(text); break;
        case kPOP3Dele: DeleAnswer(text); break;
        case kPOP3Quit: QuitAnswer(text); break;
        default: break;  // nothing is expected: the line is passed over
    }
}

void POP3Dialogue::Greeting(const char* text, size_t length) {
    if (length > 0 && text[length - 1] == '>') {
        for (size_t i = length - 1; i-- > 0;) {
            if (text[i] == '<') {
                timestamp_.assign(text + i, length - i);
                break;
            }
        }
    }
    // The greeting's "+OK" or "-ERR" is not examined: the login's answer tells.
    if (settings_.noTLS && port_ == 995) port_ = 110;
    if (port_ == 995 || settings_.noTLS) {
        Login();
        return;
    }
    Send("CAPA");
    Status("Waiting for CAPA response");
    substate_ = kPOP3Capa;
}

void POP3Dialogue::CapaLine(const char* text) {
    if (IsErr(text)) {
        Login();
        return;
    }
    if (strncasecmp(text, "STLS", 4) == 0) {
        stlsOffered_ = true;
        return;
    }
    if (std::strcmp(text, ".") != 0) return;
    if (!stlsOffered_) {
        Login();
        return;
    }
    Status("Negotiating TLS connection");
    if (int32_t r = Send("STLS")) {
        Error(r);
        return;
    }
    substate_ = kPOP3Stls;
}

void POP3Dialogue::StlsAnswer(const char* text) {
    if (!IsOK(text)) {
        // A refused upgrade: the login would go in clear, which the offer of STLS ruled out.
        Status("TLS negotiation failed");
        Log(1, "TLS negotiation failed; not logging in without it");
        Quit();
        return;
    }
    const bool ok = host_->StartTLS();
    Status("TLS negotiation %s", ok ? "succeeded" : "failed");
    if (ok) {
        Login();
        return;
    }
    // The server may already speak TLS: nothing more is sent, the password least of all.
    Log(1, "TLS negotiation failed; not logging in without it");
    host_->CloseStream();
    substate_ = kPOP3Closing;
}

void POP3Dialogue::Login() {
    substate_ = kPOP3Login;
    if (timestamp_.empty() || apopFailed_) {
        SendUser();
        return;
    }
    std::string text = timestamp_ + settings_.password;
    if (text.size() > 1023) text.resize(1023);
    MD5 md5;
    md5.Init();
    md5.Update(text.data(), text.size());
    md5.Final();
    char digest[33];
    HexEncodeLower(digest, md5.GetDigest(), 16);
    digest[32] = 0;
    volatile char* wipe = text.data();
    for (size_t i = 0; i < text.size(); i++) wipe[i] = 0;
    std::string line = "APOP " + settings_.uid + " " + digest;
    Status("Waiting for APOP response");
    substate_ = kPOP3Apop;
    if (int32_t r = Send(line.c_str())) Error(r);
}

void POP3Dialogue::SendUser() {
    std::string line = "USER " + settings_.uid;
    Status("Waiting for USER response");
    substate_ = kPOP3User;
    if (int32_t r = Send(line.c_str())) {
        if (apopFailed_) {
            // The server closed after the refused APOP: the run connects again (Closed).
            loginClosed_ = true;
            host_->CloseStream();
            substate_ = kPOP3Closing;
            return;
        }
        Error(r);
    }
}

void POP3Dialogue::UserAnswer(const char* text) {
    if (!IsOK(text)) {
        Failure(text);
        return;
    }
    std::string line = "PASS " + settings_.password;
    Status("Waiting for PASS response");
    substate_ = kPOP3Pass;
    int32_t r = Send(line.c_str(), "PASS");
    volatile char* wipe = line.data();
    for (size_t i = 0; i < line.size(); i++) wipe[i] = 0;
    if (r) Error(r);
}

void POP3Dialogue::ApopAnswer(const char* text) {
    if (IsErr(text)) {
        apopFailed_ = true;
        SendUser();
        return;
    }
    PassAnswer(text);
}

void POP3Dialogue::PassAnswer(const char* text) {
    if (!IsOK(text)) {
        Failure(text);
        return;
    }
    logins_++;
    host_->LoggedIn();
    Status("Waiting for STAT response");
    substate_ = kPOP3Stat;
    if (int32_t r = Send("STAT")) Error(r);
}

void POP3Dialogue::StatAnswer(const char* text) {
    if (!IsOK(text)) {
        Failure(text);
        return;
    }
    const char* p = text + 3;
    while (*p == ' ' || *p == '\t') p++;
    if (!std::isdigit(static_cast<unsigned char>(*p))) {
        Log(1, "Couldn't find number in STAT response");
        Quit();
        return;
    }
    unsigned long long n = std::strtoull(p, nullptr, 10);
    count_ = n > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(n);
    uidls_.clear();
    // UIDL is asked for whether or not CAPA listed it (many servers that know it have no CAPA, or
    // leave it out): only a refusal leaves the messages without ids.
    if (count_ > 0) {
        Status("Waiting for UIDL response");
        substate_ = kPOP3Uidl;
        uidlOpen_ = false;
        if (int32_t r = Send("UIDL")) Error(r);
        return;
    }
    FirstMessage();
}

// The listing "n id" a line, up to the lone ".". Refused: the messages go without ids.
void POP3Dialogue::UidlLine(const char* text) {
    if (!uidlOpen_) {
        if (!IsOK(text)) {
            if (!uidlRefusalLogged_) {
                uidlRefusalLogged_ = true;
                Log(1, "UIDL refused (%s): the messages of this run are taken without ids, and a run cut short "
                       "before their deletion files them again", text);
            }
            FirstMessage();
            return;
        }
        uidlOpen_ = true;
        uidls_.assign(size_t(std::min<uint32_t>(count_, 1u << 20)) + 1, std::string());
        return;
    }
    if (std::strcmp(text, ".") == 0) {
        uidlOpen_ = false;
        std::vector<std::string> listed;
        for (const std::string& id : uidls_)
            if (!id.empty()) listed.push_back(id);
        host_->KeepCollected(listed);
        FirstMessage();
        return;
    }
    char* end = nullptr;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (end == text || *end != ' ' || n == 0 || n >= uidls_.size()) return;
    while (*end == ' ') end++;
    std::string id(end);
    while (!id.empty() && id.back() == ' ') id.pop_back();
    // An id a server should not give is not used: the message is taken as one without an id.
    if (CollectedIds::Acceptable(id)) uidls_[n] = id;
}

std::string POP3Dialogue::UidOf(uint32_t n) const { return n < uidls_.size() ? uidls_[n] : std::string(); }

void POP3Dialogue::FirstMessage() {
    // Messages that earlier logins of this run left on the server lie at the front.
    current_ = skip_ + 1;
    NextMessage();
}

void POP3Dialogue::NextMessage() {
    if (current_ == 0 || current_ > count_) {
        Quit();
        return;
    }
    const std::string id = UidOf(current_);
    if (!id.empty() && host_->Collected(id)) {
        // Filed by an earlier run that ended before the server removed it.
        Log(2, "Message %lu was filed already; deleting it", static_cast<unsigned long>(current_));
        SendDele(current_);
        return;
    }
    Status("Asking for message %lu", static_cast<unsigned long>(current_));
    char line[32];
    std::snprintf(line, sizeof line, "RETR %lu", static_cast<unsigned long>(current_));
    substate_ = kPOP3Retr;
    Send(line);
}

void POP3Dialogue::RetrAnswer(const char* text) {
    if (!IsOK(text)) {
        Failure(text);
        return;
    }
    Log(1, "RETRieving message %lu", static_cast<unsigned long>(current_));
    Status("Retrieving message %lu for server %s for user %s account %s", static_cast<unsigned long>(current_),
           settings_.host.c_str(), settings_.userName.c_str(), settings_.uid.c_str());
    substate_ = kPOP3FirstLine;
}

void POP3Dialogue::MessageText(const char* text, size_t length, bool continued) {
    if (substate_ == kPOP3FirstLine) {
        coreClosedEarly_ = coreConfirmedEarly_ = false;
        openError_ = host_->OpenMessage(current_);
        messageOpen_ = openError_ == 0;
        ended_ = false;
        Status("Receiving message data for server %s for user %s account %s", settings_.host.c_str(),
               settings_.userName.c_str(), settings_.uid.c_str());
        substate_ = kPOP3MessageLines;
    }
    if (!continued) {
        if (length == 1 && text[0] == '.') {
            EndOfMessage();
            return;
        }
        // RFC 1939 section 3: a line of the message that begins with "." was sent with one more.
        if (length > 0 && text[0] == '.') {
            text++;
            length--;
        }
    }
    bytes_ += length;
    loginBytes_ += length;
    if (messageOpen_) host_->MessageLine(text, length);
}

void POP3Dialogue::EndOfMessage() {
    const unsigned long n = current_;
    if (!messageOpen_) {
        // The open failed: the message was read to its end and is left on the server.
        KeepMessage();
        Error(openError_);
        return;
    }
    const CollectorVerdict verdict = host_->EndMessage();
    if (verdict == CollectorVerdict::kFiled) {
        substate_ = kPOP3AwaitCore;
        ended_ = true;
        if (coreClosedEarly_) Settle(coreConfirmedEarly_);
        return;
    }
    messageOpen_ = false;
    host_->DropMessage();
    if (verdict == CollectorVerdict::kRejected) {
        Log(4, "Aborting rejected inbound message %lu", n);
        Status("Cleaning up after aborted message");
        SendDele(n);
        return;
    }
    // Aborted (memory, the decoder, the store): the message stays on the server for a later run.
    Log(4, "Aborting partial inbound message %lu", n);
    Status("Cleaning up after aborted message");
    KeepMessage();
    AfterMessage();
}

void POP3Dialogue::CoreClosed(bool confirmed) {
    if (AwaitingCore() && substate_ == kPOP3AwaitCore) {
        Settle(confirmed);
        return;
    }
    if (AwaitingCore()) {
        // The connection ended while the core server had the message: no DELE can follow.
        messageOpen_ = ended_ = false;
        host_->MessageDone();
        KeepMessage();
        if (confirmed) {
            const std::string id = UidOf(current_);
            if (!id.empty()) host_->NoteCollected(id);
            Log(1, "Message %lu was filed after the connection ended; it stays on the POP3 server",
                static_cast<unsigned long>(current_));
        }
        return;
    }
    if (messageOpen_) {
        coreClosedEarly_ = true;
        coreConfirmedEarly_ = confirmed;
    }
}

// The message goes from the server: asked once it is filed, or refused by a mail rule.
void POP3Dialogue::SendDele(unsigned long n) {
    char line[32];
    std::snprintf(line, sizeof line, "DELE %lu", n);
    Status("Waiting for DELEte reply");
    substate_ = kPOP3Dele;
    Send(line);
}

// The message stays on the server, counted against this login and the whole run.
void POP3Dialogue::KeepMessage() {
    keptLogin_++;
    keptTotal_++;
}

void POP3Dialogue::Settle(bool confirmed) {
    const unsigned long n = current_;
    messageOpen_ = false;
    host_->MessageDone();
    if (confirmed) {
        const std::string id = UidOf(current_);
        if (!id.empty()) host_->NoteCollected(id);
        SendDele(n);
        return;
    }
    // Not filed: the message stays on the server, and the run goes on with the next one.
    Log(3, "Message %lu not confirmed by the server; left on the POP3 server", n);
    Status("Cleaning up after message delivery");
    KeepMessage();
    AfterMessage();
}

void POP3Dialogue::DeleAnswer(const char* text) {
    if (!IsOK(text)) {
        Log(3, "Error deleting message %lu: %s", static_cast<unsigned long>(current_), text);
        KeepMessage();
    } else {
        deleted_++;
    }
    Status("Cleaning up after message delivery");
    AfterMessage();
}

void POP3Dialogue::AfterMessage() {
    inLogin_++;
    const bool messageLimit = settings_.messagesPerLogin > 0 && inLogin_ >= settings_.messagesPerLogin;
    // The bytes of this login: counted over the whole run, one limit passed would make every
    // later message cost a login of its own.
    const bool byteLimit = settings_.bytesPerLogin != 0 && loginBytes_ > settings_.bytesPerLogin;
    if ((messageLimit || byteLimit) && current_ < count_) {
        Status("Reached message/byte limit, logging out and back in");
        relogin_ = true;
        Quit();
        return;
    }
    Status("Advancing to next message");
    current_++;
    NextMessage();
}

void POP3Dialogue::QuitAnswer(const char* text) {
    if (!IsOK(text))
        Log(3, "Error received for QUIT command for server %s for user %s account %s: %s", settings_.host.c_str(),
            settings_.userName.c_str(), settings_.uid.c_str(), text);
    else
        quitAnswered_ = true;
    Status("Waiting for connection to close");
    host_->CloseStream();
    substate_ = kPOP3Closing;
}

void POP3Dialogue::Failure(const char* text) {
    Log(1, "Connection to POP3 server failed with: %s", text);
    Quit();
}

void POP3Dialogue::Error(int32_t code) {
    Log(1, "Connection error: %d; closing", int(code));
    Quit();
}

void POP3Dialogue::Quit() {
    Status("Waiting for QUIT reply");
    substate_ = kPOP3Quit;
    Send("QUIT");
}

void POP3Dialogue::TimedOut() {
    Log(3, "Stream timed out, closing");
    host_->CloseStream();
    Status("Waiting for connection to close");
    substate_ = kPOP3Closing;
}

POP3Dialogue::AfterClose POP3Dialogue::Closed() {
    reader_.Finish(LineProc, this);
    if (messageOpen_ && !ended_) {
        // Cut short before its final ".": not filed, left on the server.
        Log(1, "Connection closed during message %lu; it stays on the POP3 server", static_cast<unsigned long>(current_));
        messageOpen_ = false;
        host_->DropMessage();
        KeepMessage();
    }
    const int32_t at = substate_;
    substate_ = kPOP3Closing;
    const bool duringLogin = at == kPOP3Apop || (at == kPOP3User && apopFailed_) || loginClosed_;
    loginClosed_ = false;
    if (duringLogin) {
        apopFailed_ = true;
        if (++loginReconnects_ <= kMaxLoginReconnects) return AfterClose::kReconnect;
        Log(1, "The server closed the connection during the login %d times; giving up", loginReconnects_);
        return AfterClose::kEnd;
    }
    if (relogin_ && quitAnswered_) {
        relogin_ = false;
        skip_ += keptLogin_;
        return AfterClose::kReconnect;
    }
    return AfterClose::kEnd;
}
