// The directory session of one accepted connection: whole messages read from the connection
// stream, the core-server login of the bind (or a guest login for a first search), then the
// requests run one at a time while logged in.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <openssl/crypto.h>

#include "ldap/ldap_handler.h"
#include "ldap_log.h"
#include "ldap_overflow.h"
#include "mime/name_trans.h"
#include "svc/login_guard.h"
#include "tcpconn/net_defence.h"
#include "tcpconn/tcp_conn.h"
#include "zp/zp_config.h"
#include "zp/zp_task.h"
#include "zp/zp_tasklist.h"
#include "zp/cfg_fields.h"

namespace {

constexpr int16_t kLDAPService = 18;
// The longest sleep of a session with nothing to do: input from the client or the core server
// ends it, and so does the stream's next time limit (inactivity, or the login limit before the
// first bind), which is what bounds it in practice.
constexpr uint32_t kIdleWaitMs = 3600000;
int32_t gLiveSessions = 0;
constexpr int16_t kLDAPCertificateField = 1307;  // the TLS port's certificate (the listener's field)
constexpr char kClearBindRefusedText[] = "Logins in clear are disabled; use the TLS port";

#define SessionLog ModuleLogOf<kLogLDAP>

class CICLDAP : public CInetClient, public CInetSvc {
public:
    CICLDAP() : CInetClient(SessionLog, 0) {
        int16_t minutes = 10;
        if (!GetCfgShort(nullptr, &minutes, kCfgFormLDAP, kCfgLDAPIdleMinutes, 0) || minutes <= 0)
            minutes = 10;
        fIdleSeconds = int32_t(minutes) * 60;
    }
    ~CICLDAP() override {
        fHandler.reset();
        fStream.reset();
    }

    void Run(ZPTaskID task) override;
    ZPErr Idle() override;

private:
    enum ReadResult { kRead, kNothing, kFailed };
    // One whole message into fMessage; kNothing when no byte is buffered yet.
    ReadResult ReadMessage(bool wait);
    void Teardown();
    // Logs in with the handler's bound name (a guest without one); false when the login failed
    // (answered already).
    bool Login();
    // A bind with a password on a plain connection, where the configuration refuses logins in
    // clear and the TLS port has a certificate to take them (else no login could ever pass).
    bool ClearBindRefused() const;
    bool fRelogin = false;
    std::string fLoginName;

    ZPTaskID fTask;
    std::unique_ptr<CConnStrm> fStream;
    std::unique_ptr<CLDAPHandler> fHandler;
    std::vector<uint8_t> fMessage;
    int32_t fIdleSeconds = 600;
    int16_t fStrikeSetting = 50;
    char fClientAddress[26] = {};
    CLoginTally fTally{"LDAP", ""};
};

CICLDAP::ReadResult CICLDAP::ReadMessage(bool wait) {
    uint8_t head[6];
    size_t have = 0;
    int32_t backoff = 0;
    uint64_t total = 0;
    auto readInto = [&](uint8_t* to, size_t want) -> bool {
        size_t got = 0;
        while (got < want) {
            size_t n = want - got;
            ZPErr r = fStream->Rcv(to + got, &n);
            if (r == kConnStrmNothing) {
                if (!wait && got == 0 && have == 0) return false;
                // The rest of the message: a few plain yields, then asleep until the client sends
                // more or the stream's time limit ends the read.
                if (backoff++ < 5 || !connection) ZPTaskYield();
                else connection->WaitForEvent(std::max<uint32_t>(1, fStream->QuietMillis(kIdleWaitMs)));
                continue;
            }
            if (r) return false;
            backoff = 0;
            got += n;
            if (total) LDAPLog(kLogLDAP, 5, "Received %ld more bytes", long(n));
        }
        return true;
    };
    if (!readInto(head, sizeof head)) return have == 0 && !wait ? kNothing : kFailed;
    have = sizeof head;
    LDAPLog(kLogLDAP, 5, "Received 6 bytes");
    uint64_t stated = 0;
    total = LDAPMessageTotalSize(head, &stated);
    if (total == 0) {
        LDAPLog(kLogLDAP, 1, "Received absurd LDAPMessage: len = %lu", (unsigned long)stated);
        // Refused: the client is told why before the connection ends; the rest of the message
        // is never read.
        std::string notice = LDAPNoticeOfDisconnection(2, "Message too long or malformed");
        fStream->Send(notice.data(), notice.size(), false);
        fStream->Close();
        return kFailed;
    }
    LDAPLog(kLogLDAP, 5, "Receiving LDAPMessage of size %lu", (unsigned long)total);
    fMessage.assign(head, head + sizeof head);
    fMessage.resize(size_t(total));
    if (total > sizeof head && !readInto(fMessage.data() + sizeof head, size_t(total - sizeof head))) return kFailed;
    return kRead;
}

void CICLDAP::Run(ZPTaskID task) {
    fTask = task;
    fStream.reset(new (std::nothrow) CConnStrm());
    if (!fStream) return;
    if (fStream->Init(connection, uint32_t(fIdleSeconds))) return;
    InetLoginLimits limits = GetInetLoginLimits();
    fStream->StartLoginLimit(limits.loginSeconds, limits.minBytesPerSecond);
    // A search's answer is written in pieces as its rows come (entries, then the result): without
    // this each answer after the first piece waits for the client's delayed acknowledgement.
    if (connection) connection->SetSockOption(kTCPOptNoDelay);
    gLiveSessions++;
    int16_t strikes = 50;
    if (GetCfgShort(nullptr, &strikes, kCfgFormMain, kCfgStrikes, 0)) fStrikeSetting = strikes;
    snprintf(fClientAddress, sizeof fClientAddress, "%s", connection ? connection->GetPeerIPText() : "");
    fTally.SetAddress(fClientAddress);
    LDAPLog(kLogLDAP, 1, "LDAP connection received from %s", fClientAddress);
    while (fStream) {
        int e = fStream->Event(0);
        if (e == 2) break;
        if (e == 0) {
            // Until the client's first request: its socket's next event wakes the task, or the
            // stream's time limit when it is due.
            uint32_t quiet = std::max<uint32_t>(1, fStream->QuietMillis(kIdleWaitMs));
            if (connection) connection->WaitForEvent(quiet);
            else ZPTaskYieldMillis(std::min<uint32_t>(quiet, 600000), true);
            continue;
        }
        if (e == 3) {
            if (fStream->LoginLimitFired()) LogLoginTimeout("LDAP", fClientAddress, false);
            fStream->Close();
            continue;
        }
        if (ReadMessage(true) != kRead) {
            if (fStream->LoginLimitFired()) LogLoginTimeout("LDAP", fClientAddress, false);
            break;
        }
        if (!fHandler) {
            LDAPFirstMessage first = DetectVersion(intptr_t(task.value), fMessage.data(), uint32_t(fMessage.size()));
            if (first.action == LDAPFirstMessage::kDrop) break;
            fHandler.reset(new (std::nothrow) CLDAPHandler(intptr_t(task.value), first.version, first.searchFirst));
            if (!fHandler) break;
            fHandler->Configure(this, fStream.get());
            if (first.action == LDAPFirstMessage::kRefuse) {
                fHandler->SendResponse(first.messageID, first.resultCode, first.responseOp, nullptr, nullptr);
                fHandler.reset();
                fMessage.clear();
                ZPTaskYield();
                continue;
            }
        }
        int loginNeeded = 0;
        int rc = fHandler->ProcessMessage(fMessage.data(), uint32_t(fMessage.size()), &loginNeeded);
        fMessage.clear();
        if (rc != 0) {
            // Before the login an answered error ends the connection.
            fHandler.reset();
            break;
        }
        if (loginNeeded) {
            bool goOn = Login();
            // A bind after the login logs in again with its name.
            while (goOn && fRelogin && fHandler && fStream) {
                fRelogin = false;
                goOn = Login();
            }
            if (!goOn) break;
        }
        ZPTaskYield();
    }
    gLiveSessions--;
    fMessage.clear();
    fHandler.reset();
    if (fStream) {
        fStream.reset();
    }
    LDAPLog(kLogLDAP, 2, "Connection completed");
}

bool CICLDAP::ClearBindRefused() const {
    if (!InetSvcRefuseClearLogins() || !connection) return false;
    if (connection->Secure() || connection->GetCipherName()[0]) return false;
    char cert[65] = {};
    return GetCfgString(nullptr, cert, sizeof cert, kCfgFormLDAP, kLDAPCertificateField, 0) && cert[0];
}

bool CICLDAP::Login() {
    InetLoginInfo info;
    info.task = fTask;
    info.service = kLDAPService;
    char name[LDAPBindData::kNameMax + 1];
    char password[LDAPBindData::kPasswordMax + 1];
    snprintf(name, sizeof name, "%s", fHandler->BoundName());
    snprintf(password, sizeof password, "%s", fHandler->Password());
    if (name[0]) {
        LDAPLog(kLogLDAPMsg, 1, "Logging user \"%s\" in to Rivorovovu server", LDAPLogText(name).c_str());
        info.user = name;
        info.password = password;
    } else {
        LDAPLog(kLogLDAPMsg, 1, "Logging in to Rivorovovu server");
        info.isPublic = 1;
    }
    fLoginName = name[0] ? name : "(guest)";
    if (name[0] && password[0] && ClearBindRefused()) {
        // The password has crossed in clear already; it is not tried, and no strike is counted.
        OPENSSL_cleanse(password, sizeof password);
        LDAPLog(kLogLDAPMsg, 1, "Bind of \"%s\" in clear refused: logins in clear are disabled",
                LDAPLogText(name).c_str());
        if (fHandler) fHandler->SendBindRefusal(kLDAPConfidentialityRequired, kClearBindRefusedText);
        return false;
    }
    ZPErr r = AuthLogin(&info);
    OPENSSL_cleanse(password, sizeof password);
    if (r == 0) return true;
    // A failed bind ends the connection after its answer.
    fTally.Failed(name[0] ? name : "(guest)");
    if (name[0] && InetLoginCountsStrike(r) && fStrikeSetting != 0)
        CountRefusedLogin(fTask.value, name, fClientAddress, r == kInetLoginBlocked);
    if (fHandler) fHandler->SendBindResult(r);
    return false;
}

void CICLDAP::Teardown() {
    LDAPLog(kLogLDAP, 1, "LDAP connection completed");
    fMessage.clear();
    fHandler.reset();  // logs out
    fStream.reset();
    if (Connection()) Logout(0, -1);
}

ZPErr CICLDAP::Idle() {
    if (!fHandler || !fStream) {
        if (Connection()) Logout(0, -1);
        return 0;
    }
    // What this turn answers (a search's entries and its end, a pipelined client's several
    // answers) leaves in one send where it fits; the hold ends before the session sleeps.
    struct TurnHold {
        std::unique_ptr<CConnStrm>& stream;
        explicit TurnHold(std::unique_ptr<CConnStrm>& s) : stream(s) { stream->HoldSends(); }
        ~TurnHold() {
            if (stream) (void)stream->ReleaseSends();  // a failed send shows at the next look
        }
        TurnHold(const TurnHold&) = delete;
        TurnHold& operator=(const TurnHold&) = delete;
    };
    std::optional<TurnHold> hold(std::in_place, fStream);
    int e = fStream->Event(0);
    if (e == 1) {
        if (ReadMessage(false) == kFailed) {
            Teardown();
            return 0;
        }
        if (!fMessage.empty()) {
            int loginNeeded = 0;
            fHandler->ProcessMessage(fMessage.data(), uint32_t(fMessage.size()), &loginNeeded);
            fMessage.clear();
        }
    } else if (e == 2) {
        Logout(0, -1);
        return 0;
    } else if (e == 3) {
        fStream->Close();
    }
    if (!fHandler || !fStream) return 0;
    InetEvent ev = GetEvent();
    if (ev.code == 1) {
        LDAPLog(kLogLDAP, 1, "Logged in to Rivorovovu server");
        fStream->EndLoginLimit();
        fTally.Succeeded(fLoginName.c_str());
        ClearAuthStatus(fTask.value, fLoginName.c_str());
        ClearStrikes(fClientAddress, fLoginName.c_str());
        if (fHandler->SearchFirst()) {
            fHandler->ClearSearchFirst();
            fHandler->RunRequest();
        } else if (fHandler->SendBindResult(ev.result) != 0 || ev.result != 0) {
            Teardown();
            return 0;
        }
    } else if (ev.code == 2) {
        LDAPLog(kLogLDAP, 1, "User logged out of Rivorovovu server");
        fStream->Close();
    } else if (ev.code == kInetNoEvent) {
        fHandler->RunRequest();
        if (fHandler->PendingBind()) {
            fRelogin = true;
            Logout(1, -1);
            return 0;
        }
    }
    // Nothing to do until the client sends a request or the server's rows arrive: sleep until
    // either socket has input, or until the stream's time limit or the search's is due.
    const bool idle = !fHandler->HasCurrent() && fHandler->QueuedCount() == 0;
    hold.reset();
    if ((idle || fHandler->WalkWaiting()) && !fStream->Pending()) {
        uint32_t quiet = fStream->QuietMillis(kIdleWaitMs);
        if (!idle) quiet = std::min(quiet, fHandler->WalkWaitMillis());
        WaitForInput(connection ? connection->Socket() : kInvalidSocket, std::max<uint32_t>(1, quiet));
    }
    return 0;
}

template <typename T>
CInetSvc* Make() {
    T* s = new (std::nothrow) T();
    return s;
}

}  // namespace

CInetSvc* NewLDAPSession() { return Make<CICLDAP>(); }

// The entries' mail values need the primary domain in the name map from the start; each session
// reads it again, so that a reloaded configuration is seen.
ZPErr LDAPStart() {
    NameMapLoadConfig();
    LDAPSetOverflow(true);
    // The plain port holds a connection for a moment (above); the TLS port answers at once.
    static const std::string notice = LDAPNoticeOfDisconnection(52, "Too many connections, try again later");
    SetInetSvcBusyAnswer(InetTag('L', 'D', 'P', 'S'), notice.data(), notice.size());
    // A client whose address is blocked gets a notice of disconnection saying why
    // (unwillingToPerform).
    auto refusal = [](const char* reason) {
        return LDAPNoticeOfDisconnection(53, ("Connection refused: " + std::string(reason)).c_str());
    };
    SetInetSvcRefusal(InetTag('L', 'D', 'A', 'P'), refusal);
    SetInetSvcRefusal(InetTag('L', 'D', 'P', 'S'), refusal);
    return 0;
}

bool LDAPShutdown() {
    LDAPSetOverflow(false);
    SetInetSvcBusyAnswer(InetTag('L', 'D', 'P', 'S'), nullptr, 0);
    InetClientShutdownService(kLDAPService);
    return gLiveSessions == 0;
}

int32_t LDAPLiveSessions() { return gLiveSessions; }
