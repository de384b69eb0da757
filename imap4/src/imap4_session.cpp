// CICIMAP4: an IMAP4 connection. Before login its run operation drives the protocol's
// not-authenticated loop; after a successful login CInetClient::AuthLogin alternates the session's
// step (one client line in, one core-server event, one queued command dispatched) with the core
// connection's own work until the session ends.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "imap4/imap4_session.h"
#include "imap4/imap_protocol.h"
#include "inetcli/inet_client.h"
#include "svc/session_line.h"
#include "svc/session_tls.h"
#include "tcpconn/cmd_strm.h"
#include "tcpconn/dns.h"
#include "tcpconn/inet_svc.h"
#include "svc/login_guard.h"
#include "tcpconn/net_defence.h"
#include "tcpconn/ser_ssl.h"
#include "tcpconn/tcp_conn.h"
#include "zp/zp_clock.h"
#include "zp/zp_config.h"
#include "zp/zp_task.h"
#include "zp/zp_wait.h"
#include "zp/zp_tasklist.h"
#include "zp/cfg_fields.h"

namespace {

constexpr int16_t kIMAP4Service = 16;
constexpr uint32_t kPreLoginSeconds = 60;
constexpr uint32_t kLiteralSeconds = 180;
// Once the time-out has run out, the farewell line and the close get this long of their own: the
// stream refuses to send on an expired timer, and a client that stopped reading is not waited for
// a second full time-out.
constexpr uint32_t kFarewellSeconds = 10;
// The longest sleep of a session with nothing to do and no stream to ask when its next time
// limit is due.
constexpr uint32_t kQuietWaitMs = 5000;
// Logged in, a quiet session sleeps until the client writes, the core server has news for it
// (its connection's socket, whose removal also ends the wait), or the stream's time limit is
// due; never longer than this (longer than any time limit of the stream, so that a quiet
// session wakes only for an event or its own limit).
constexpr uint32_t kLoggedInQuietWaitMs = 3600000;
// The most client lines one step queues: a client that writes faster than commands run does not
// keep the session from its core-server events.
constexpr int kLinesPerStep = 64;
constexpr size_t kCoreUserMax = 63;
constexpr size_t kCorePasswordMax = 27;
int32_t gLiveSessions = 0;

// A command line refused for its length waits in the queue as this mark and the line's first
// bytes.
constexpr std::string_view kRefusedMark = "\x01too-long";

bool IsRefusedLine(const std::string& line) { return line.compare(0, kRefusedMark.size(), kRefusedMark) == 0; }


#define SessionLog ModuleLogOf<kLogIMAP4>

std::string CfgText(int16_t form, int16_t field, size_t max) {
    char buf[8001] = {};
    if (!GetCfgString(nullptr, buf, std::min(sizeof buf, max + 1), form, field, 0)) return std::string();
    return buf;
}

class CICIMAP4 : public CInetClient, public CInetSvc, public IMAP4Host {
  public:
    CICIMAP4() : CInetClient(SessionLog, 0) {
        KeepMessageRowFields(kIMAP4RowFields, sizeof kIMAP4RowFields / sizeof kIMAP4RowFields[0]);
        int16_t minutes = 30;
        // Unless configured otherwise a client may stay quiet for 30 minutes after login (RFC 3501,
        // 5.4).
        if (!GetCfgShort(nullptr, &minutes, kCfgFormMail, kCfgIMAP4IdleMinutes, 0) || minutes <= 0)
            minutes = 30;
        IMAP4Settings& s = fSettings;
        s.idleSeconds = fIdleSeconds = uint32_t(minutes) * 60;
        int16_t mode = 0;
        GetCfgShort(nullptr, &mode, kCfgFormMail, kCfgIMAP4TLSMode, 0);
        if (mode == 2) {
            s.certificate = CfgText(kCfgFormMail, kCfgIMAP4Certificate, 64);
            if (s.certificate.empty()) IMAP4Log(0, "SSL enabled, but no certificate defined");
            for (int i = 0; i < 5; i++) {
                int16_t v = i == 0 ? 1 : 0;
                GetCfgShort(nullptr, &v, kCfgFormMail, kCfgIMAP4TLSDisableFields[i], 0);
                fTLSDisable[i] = v != 0;
            }
        }
        s.refuseClearLogins = InetSvcRefuseClearLogins();
        s.hostName = CfgText(kCfgFormMain, kCfgHostName, 255);
        if (s.hostName.empty()) s.hostName = "localhost";
        s.mailDomain = CfgText(kCfgFormMain, kCfgMailDomain, 255);
        if (s.mailDomain.empty()) s.mailDomain = s.hostName;
        int16_t strikes = 50;
        if (GetCfgShort(nullptr, &strikes, kCfgFormMain, kCfgStrikes, 0)) s.strikeSetting = strikes;
        int16_t rbl = 0;
        GetCfgShort(nullptr, &rbl, kCfgFormMain, kCfgRBLOn, 0);
        fBlockList = rbl != 0;
    }
    ~CICIMAP4() override {
        fProtocol.reset();
        fStream.reset();
        delete fPlainDriver;
    }

    void Run(ZPTaskID task) override;
    ZPErr Idle() override;

    // IMAP4Host.
    ZPErr ReadLine(std::string* line, size_t max) override;
    void SetReadTimeout(uint32_t seconds) override {
        if (fStream) fStream->SetTimeout(seconds);
    }
    ZPErr ReadBytes(uint64_t n, std::string* out) override;
    ZPErr Send(std::string_view bytes) override;
    void HoldSends(bool hold) override;
    void Close() override {
        if (fStream) fStream->Close();
    }
    bool IsSecure() override;
    ZPErr StartTLS(std::string_view okLine) override;
    ZPErr Login(const IMAP4LoginRequest& request) override;
    std::vector<std::string> TakeUnstartedCommands() override;
    void Logout() override {
        if (Connection()) CInetClient::Logout(1, -1);
    }
    void CountFailedLogin(ZPErr code, const char* user) override;
    // A password the session tried before (by another mechanism) is logged, not counted again.
    bool LoginFailed(const char* user) override {
        if (fRepeated) {
            fTally.Repeated(user);
            return false;
        }
        return fTally.Failed(user);
    }
    void LoginSucceeded(const char* user) override {
        if (fStream) fStream->EndLoginLimit();
        fTally.Succeeded(user);
    }
    CInetClient* Core() override { return IsLoggedIn() ? static_cast<CInetClient*>(this) : nullptr; }
    bool Stopping() override { return fStream && fStream->StopFired(); }

  private:
    // Waits for the client connection (and serves the core connection while logged in).
    void WaitForClient();
    // How long a logged-in session with nothing to do sleeps.
    uint32_t QuietWaitMs() const {
        uint32_t due = fStream ? fStream->QuietMillis(kQuietWaitMs) : kQuietWaitMs;
        return std::max<uint32_t>(1, std::min(due, kLoggedInQuietWaitMs));
    }
    // The stream's end as a status: kIMAP4ErrClosed or kIMAP4ErrTimeout; 0 while it lives.
    ZPErr StreamEnd(int event);
    // Queues the whole lines the stream holds (at most kLinesPerStep); true when one was queued.
    bool QueueClientLines();

    ZPTaskID fTask;
    IMAP4Settings fSettings;
    std::unique_ptr<CCmdStrm> fStream;
    std::unique_ptr<CIMAP4Protocol> fProtocol;
    std::deque<std::string> fQueue;
    CSerTCP* fPlainDriver = nullptr;  // kept after a STARTTLS until the session ends
    bool fTLSDisable[5] = {true, false, false, false, false};
    bool fBlockList = false;
    bool fInLiteral = false;
    uint32_t fIdleSeconds = 1800;
    char fClientAddress[26] = {};
    CLoginTally fTally{"IMAP4", ""};
    CLoginAttempts fAttempts;  // the refused credentials of the session
    bool fRepeated = false;    // the last refusal was of credentials refused before
};

ZPErr CICIMAP4::StreamEnd(int event) {
    if (event == 2) return kIMAP4ErrClosed;
    if (event == 3) {
        if (fStream->LoginLimitFired()) LogLoginTimeout("IMAP4", fClientAddress, fStream->LoginLimitSlow());
        fStream->SetTimeout(kFarewellSeconds);
        return kIMAP4ErrTimeout;
    }
    return 0;
}

void CICIMAP4::WaitForClient() {
    const bool core = IsLoggedIn() && Connection();
    // The core connection is served while the client is quiet.
    if (core && IdleConn(0)) return;
    if (!connection) {
        ZPTaskYieldMillis(10, true);
        return;
    }
    if (connection->Ready()) {
        ZPTaskYield();
        return;
    }
    // Asleep until the client's socket, or the core server's connection once logged in, has
    // something, or the stream's time limit is due: a quiet session costs nothing.
    if (core)
        WaitForInput(connection->Socket(), QuietWaitMs());
    else
        connection->WaitForEvent(
            std::max<uint32_t>(1, fStream ? fStream->QuietMillis(kLoggedInQuietWaitMs) : kQuietWaitMs));
}

ZPErr CICIMAP4::ReadLine(std::string* line, size_t max) {
    line->clear();
    if (!fStream) return kIMAP4ErrClosed;
    const SessionLineRead how{.capacity = max + 2, .mode = -1, .trimEnd = false};
    for (;;) {
        int e = fStream->Event(0);
        if (ZPErr end = StreamEnd(e)) return end;
        if (e == 0) {
            WaitForClient();
            continue;
        }
        switch (SessionReadLine(fStream.get(), line, how)) {
            case SessionLine::kNothing: WaitForClient(); continue;
            // Longer than the limit: refused whole by the stream, up to its line end; the line's
            // first bytes are left for the caller to name it by.
            case SessionLine::kTooLong: return kIMAP4ErrTooLong;
            // The stream timed out, also while the line was coming in: ended as a timeout, with
            // its words.
            case SessionLine::kTimeout: return StreamEnd(3);
            case SessionLine::kClosed: return kIMAP4ErrClosed;
            case SessionLine::kLine: break;
        }
        fStream->SetTimeout(fInLiteral ? kLiteralSeconds : IsLoggedIn() ? fIdleSeconds : kPreLoginSeconds);
        return 0;
    }
}

ZPErr CICIMAP4::ReadBytes(uint64_t n, std::string* out) {
    out->clear();
    if (!fStream) return kIMAP4ErrClosed;
    fInLiteral = true;
    fStream->SetTimeout(kLiteralSeconds);
    ZPErr result = 0;
    char buf[32768];
    while (out->size() < n) {
        size_t want = size_t(std::min<uint64_t>(sizeof buf, n - out->size()));
        ZPErr r = fStream->Rcv(buf, &want);
        if (r == kCmdStrmNoData) {
            int e = fStream->Event(1);
            if ((result = StreamEnd(e))) break;
            WaitForClient();
            continue;
        }
        if (r) {
            int e = fStream->Event(1);
            result = StreamEnd(e);
            if (!result) result = kIMAP4ErrClosed;
            break;
        }
        out->append(buf, want);
        fStream->SetTimeout(kLiteralSeconds);
    }
    fInLiteral = false;
    return result;
}

ZPErr CICIMAP4::Send(std::string_view bytes) {
    if (!fStream) return kIMAP4ErrClosed;
    ZPErr r = fStream->SendData(bytes.data(), bytes.size());
    return r ? kIMAP4ErrClosed : 0;
}

void CICIMAP4::HoldSends(bool hold) {
    if (!fStream) return;
    if (hold) fStream->HoldSends();
    else fStream->ReleaseSends();  // a failed send shows at the next write
}

bool CICIMAP4::IsSecure() {
    if (!connection) return false;
    if (connection->Secure() || connection->GetCipherName()[0]) return true;
    const char* cert = connection->GetCertName();
    return cert && *cert;
}

ZPErr CICIMAP4::StartTLS(std::string_view okLine) {
    if (!connection || !fStream) return kIMAP4ErrClosed;
    // Earlier replies leave first; what the client sent so far is dropped. The client starts its
    // handshake only once it has our answer, so nothing after this point is plain text.
    SessionTLSStep step;
    step.certificate = fSettings.certificate.c_str();
    step.disable = fTLSDisable;
    step.answer = okLine;
    step.plain = &fPlainDriver;
    const SessionTLSOutcome out = SessionStartTLS(connection, fStream.get(), step);
    switch (out.result) {
        case SessionTLSResult::kStarted: return 0;
        case SessionTLSResult::kClosed: return kIMAP4ErrClosed;
        case SessionTLSResult::kNoContext:
            if (out.code == kTCPErrMemory) IMAP4Log(0, "Out of memory processing STARTTLS command");
            return kIMAP4ErrTLSContext;
        default: return kIMAP4ErrLink;
    }
}

void CICIMAP4::CountFailedLogin(ZPErr code, const char* user) {
    if (fRepeated) return;
    CountRefusedLogin(fTask.value, user, fClientAddress, code == kInetLoginBlocked);
}

ZPErr CICIMAP4::Login(const IMAP4LoginRequest& request) {
    fRepeated = false;
    // The core-server login carries at most 63 bytes of user name and 27 of password. A longer one
    // would be cut there, and a cut password could match a shorter real one: it is refused whole.
    if (request.user.size() > kCoreUserMax || (request.kind == 0 && request.password.size() > kCorePasswordMax))
        return kInetLoginRefused;
    InetLoginInfo info;
    info.task = fTask;
    info.service = kIMAP4Service;
    // Every IMAP4 session works on a core-server connection of its own. What a connection holds
    // (the focused folder where new messages go, a value or upload being written in pieces, the
    // row numbers of an open listing) is the connection's, not the session's: two sessions of
    // one user on one connection would write into each other's messages and number each other's
    // rows.
    info.shareMode = 1;
    std::string user = request.user, secret = request.kind == 2 ? request.digest : request.password;
    info.user = user.c_str();
    if (request.kind == 2) {
        // The core server checks the answer against the challenge (the challenge-answer method).
        info.connectKind = 1;
        info.challenge = request.challenge.c_str();
        info.response = secret.c_str();
    } else {
        info.password = secret.c_str();
    }
    snprintf(fLoginAddress, sizeof fLoginAddress, "%s", fClientAddress);
    fQueue.clear();
    ZPErr r = AuthLogin(&info);
    fRepeated = InetLoginCountsStrike(r) &&
                !(request.kind == 2 ? fAttempts.NewCramMD5Failure(user.c_str(), request.challenge.c_str(), secret.c_str())
                                    : fAttempts.NewClearFailure(user.c_str(), secret.c_str()));
    OPENSSL_cleanse(secret.data(), secret.size());
    if (fStream) fStream->SetTimeout(kPreLoginSeconds);
    return r;
}

std::vector<std::string> CICIMAP4::TakeUnstartedCommands() {
    std::vector<std::string> lines;
    for (std::string& line : fQueue)
        if (!IsRefusedLine(line)) lines.push_back(std::move(line));
    fQueue.clear();
    return lines;
}

void CICIMAP4::Run(ZPTaskID task) {
    fTask = task;
    gLiveSessions++;
    snprintf(fClientAddress, sizeof fClientAddress, "%s", connection ? connection->GetPeerIPText() : "");
    IMAP4Log(1, "Connection received from %s", fClientAddress);
    fStream.reset(new (std::nothrow) CCmdStrm());
    if (fStream && connection && fStream->Init(connection, kPreLoginSeconds, 0, 8000, 8002) == 0) {
        // Replies are written line by line: without this, a reply's second line would wait for
        // the client's delayed acknowledgement of the first.
        fStream->SetSockOption(kTCPOptNoDelay);
        fStream->SetRefuseLongLines(true);
        fStream->StartLoginLimit();
        fTally.SetAddress(fClientAddress);
        char listed[256] = {};
        if (fBlockList && DNSRBLLookup(fClientAddress, listed, sizeof listed, nullptr) > 0) {
            std::string line = std::string("* ") + listed + "\r\n";
            fStream->SendData(line.data(), line.size());
        } else {
            fProtocol.reset(new (std::nothrow) CIMAP4Protocol(this, fSettings));
            if (fProtocol) fProtocol->Run();
        }
        fStream->Close();
        // Let the last replies leave before the connection goes.
        (void)ZPWaitUntil([this] { return fStream->Event(0) == 2; },
                          [this](uint32_t) { connection->WaitForEvent(10); }, ZPWaitLimit{.passes = 500});
    }
    if (Connection()) CInetClient::Logout(1, -1);
    fProtocol.reset();
    fStream.reset();
    gLiveSessions--;
    IMAP4Log(1, "Connection completed");
}

ZPErr CICIMAP4::Idle() {
    if (!fStream || !fProtocol) {
        if (Connection()) CInetClient::Logout(1, -1);
        return 0;
    }
    bool worked = false;
    // AuthLogin steps the session only once the core server took the login.
    if (!fProtocol->LoggedIn()) {
        fStream->SetTimeout(fIdleSeconds);
        fProtocol->OnLoginCompleted();
    }
    int s = fStream->Event(0);
    if (s == 1) {
        worked = QueueClientLines();
    } else if (s == 2) {
        IMAP4Log(5, "Stream closed - logging out of server");
        if (CInetClient::Logout(1, -1) == kInetErrNotLoggedIn) fProtocol->SendLine("* BYE internal error, closing connection");
        return 0;
    } else if (s == 3) {
        fStream->SetTimeout(kFarewellSeconds);
        fProtocol->OnIdleTimeout();
        return 0;
    }
    ZPErr result = 0;
    InetEvent ev = GetEvent();
    if (ev.code == 1) {
        const char* user = fProtocol ? fProtocol->UserName() : nullptr;
        ClearAuthStatus(fTask.value, user);
        ClearStrikes(fClientAddress, user);
        worked = true;
    } else if (ev.code == 2) {
        IMAP4Log(1, "Logout event received: rc = %ld", long(ev.result));
        fProtocol->HandleEvent(ev.code, ev.result);
        fStream->Close();
        return kIMAP4ErrClosed;
    } else if (ev.code == 4) {
        CICMGConnObject* c = Connection();
        if (c && c->CountBroadcasts(true) > 0) {
            uint32_t when = 0;
            bool seen = false;
            const char* text = c->GetBroadcast(c->CountBroadcasts(true) - 1, true, &when, &seen);
            if (text) fProtocol->SetPendingAlert(text);
            c->MarkBroadcastSeen(c->CountBroadcasts(true) - 1, true);
        }
    } else if (ev.code != kInetNoEvent) {
        if (fProtocol->HandlerRunning()) result = fProtocol->HandleEvent(ev.code, ev.result);
        else IMAP4Log(1, "Spurious event received: %d/%ld", int(ev.code), long(ev.result));
    } else if (fProtocol->HandlerWantsSteps()) {
        // A quiet turn: a running command takes its next step.
        result = fProtocol->HandleEvent(kInetNoEvent, 0);
        worked = true;
    }
    if (fProtocol->HandlerTakesLines() && !fQueue.empty() && !fProtocol->CloseRequested()) {
        // A running IDLE reads the line that ends it: it is no command.
        std::string line = std::move(fQueue.front());
        fQueue.pop_front();
        result = fProtocol->HandleLine(IsRefusedLine(line) ? std::string() : line);
        worked = true;
    }
    if (!fProtocol->HandlerRunning() && !fQueue.empty() && !fProtocol->CloseRequested()) {
        std::string line = std::move(fQueue.front());
        fQueue.pop_front();
        if (IsRefusedLine(line)) {
            const std::string tag = IMAPLineTag(std::string_view(line).substr(kRefusedMark.size()));
            result = fProtocol->SendLine("%s BAD [LIMIT] command line too long", tag.c_str());
        }
        else result = fProtocol->DispatchCommand(line);
        worked = true;
    }
    if (result == kIMAP4ErrLink || result == kIMAP4ErrMemory) {
        IMAP4Log(1, "An error occured: %d; disconnecting", int(result));
        fProtocol->SendLine("* BAD fatal error %d, disconnecting", int(result));
        fProtocol->RequestClose(true);
    }
    if (fProtocol->CloseRequested()) {
        if (Connection()) CInetClient::Logout(1, -1);
        return result;
    }
    // A command that takes its steps while it runs is not waited on: its next step is due now,
    // whatever event this step handed it.
    const bool stepping = fProtocol->HandlerRunning() && fProtocol->HandlerWantsSteps();
    if (!worked && fQueue.empty() && !stepping) {
        // A quiet session sleeps until the client writes, the server has news for it (a
        // reply, a change notice) or the stream's time limit is due. What the connection
        // already holds (a TLS record read whole) is read at once.
        if (connection->WriteAwaitsPoll() || connection->Ready()) ZPTaskYield();
        else WaitForInput(connection->Socket(), QuietWaitMs());
    }
    return result;
}

bool CICIMAP4::QueueClientLines() {
    // Every whole line the client sent is queued now: commands written in one go (RFC 9051
    // 5.5) are each run and answered in turn, without waiting for more input.
    bool queued = false;
    for (int n = 0; n < kLinesPerStep; n++) {
        std::string line;
        const SessionLine r = SessionReadLine(fStream.get(), &line, {.capacity = 8002, .mode = -1, .trimEnd = false});
        if (r == SessionLine::kTooLong) {
            // A line over the limit: dropped whole by the stream, answered once (with its tag,
            // from the first bytes the stream kept, so that the client's wait for it ends).
            fQueue.emplace_back(kRefusedMark);
            fQueue.back().append(line);
        } else if (r == SessionLine::kLine) {
            fStream->SetTimeout(fIdleSeconds);
            fQueue.emplace_back(std::move(line));
        } else {
            break;
        }
        queued = true;
    }
    return queued;
}

}  // namespace

CInetSvc* NewIMAP4Session() { return new (std::nothrow) CICIMAP4(); }

bool IMAP4Shutdown() {
    InetClientShutdownService(kIMAP4Service);
    return gLiveSessions == 0;
}

int32_t IMAP4LiveSessions() { return gLiveSessions; }

void IMAP4RegisterBusyAnswer() {
    static const char kBusy[] = "* BYE [UNAVAILABLE] Too many connections, try again later\r\n";
    SetInetSvcBusyAnswer(InetTag('I', 'M', 'A', 'P'), kBusy, sizeof kBusy - 1);
    SetInetSvcBusyAnswer(InetTag('I', 'M', 'P', 'S'), kBusy, sizeof kBusy - 1);
    // A client whose address is blocked is told why in place of the greeting.
    auto refusal = [](const char* reason) { return "* BYE [UNAVAILABLE] Connection refused: " + std::string(reason) + "\r\n"; };
    SetInetSvcRefusal(InetTag('I', 'M', 'A', 'P'), refusal);
    SetInetSvcRefusal(InetTag('I', 'M', 'P', 'S'), refusal);
}
