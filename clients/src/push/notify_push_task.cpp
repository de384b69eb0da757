// An agent's task: it waits for work, keeps the Apple agent's connection, backs off after
// failures and pushes its queue item by item; and the service's shutdown.
#include <algorithm>
#include <new>

#include "clients/notify_push.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/tcp_conn.h"
#include "zp/zp_clock.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "zp/zp_tasklist.h"

#define PushLog ModuleLogOf<kLogNotify>

namespace {

constexpr uint32_t kPushTaskStack = 65000;
constexpr uint32_t kBackoffCap = 60;
// ALPN's wire form of the one protocol we speak.
constexpr std::string_view kALPNh2{"\x02h2", 3};

// The agent's TLS (or plain) connection as the HTTP/2 client's transport.
class TCPTransport final : public H2Transport {
  public:
    TCPTransport(CTCPConn* conn, CNotifyPush* agent) : fConn(conn), fAgent(agent) {}
    ZPErr Send(const uint8_t* data, size_t length) override { return fConn->Send(data, uint32_t(length)); }
    ZPErr Receive(uint8_t* buffer, size_t size, size_t* got) override {
        *got = size;
        return fConn->ReadLarge(buffer, got);
    }
    bool Wait(uint32_t millis) override {
        if (fAgent->Stopping() || !IsServiceRunning()) return false;
        if (fConn->Ready()) ZPTaskYield();
        else fConn->WaitForEvent(millis);
        return !fAgent->Stopping() && IsServiceRunning();
    }

  private:
    CTCPConn* fConn;
    CNotifyPush* fAgent;
};

// Where ShutdownNotifyPush waits: an agent's task wakes it as it ends.
ZPTaskID gShutdownWaiter;

void NotifyPushTaskEntry(ZPTaskID) {
    auto* agent = static_cast<CNotifyPush*>(ZPTaskOwnerData(ZPTaskID()));
    (void)NotifyPushThread(agent, ZPTaskCurrent());
    delete agent;
    if (gShutdownWaiter) ZPTaskWake(gShutdownWaiter, 1);
}

}  // namespace

CNotifyPush* NewPushAgent(int32_t kind, const char* name, const char* host, uint16_t port, bool tls) {
    auto* a = new (std::nothrow) CNotifyPush;
    if (!a) return nullptr;
    if (a->Setup(kind, name, host, port, tls) != 0) {
        delete a;
        return nullptr;
    }
    if (!ZPTaskCreate(kPushTaskStack, NotifyPushTaskEntry, a)) {
        delete a;
        return nullptr;
    }
    return a;
}

void CNotifyPush::CloseConnection() {
    fH2.reset();
    fTransport.reset();
    if (fConn) fConn->Close(false, 5);
    fConn.reset();
    fNextStreamId = 0;
}

ZPErr CNotifyPush::Connect() {
    if (fConn) return 0;
    if (!fHost || fHost->empty()) return 1007;
    // Copies: another task may give the agent a new host while this one waits.
    const std::string host = *fHost;
    const std::optional<std::string> name = fName;
    auto conn = std::unique_ptr<CTCPConn>(new (std::nothrow) CTCPConn);
    if (!conn) return 1002;
    if (fName) conn->SetCertName(fName->c_str());  // the name is never changed
    Status("Connecting");
    ZPErr r = conn->Connect(host.c_str(), fPort, GetPushSettings().connectSeconds);
    if (r) {
        PushLog(4, "Could not connect to %s: %d", LogEscapeText(host).c_str(), int(r));
        return r;
    }
    (void)conn->SetSockOption(kTCPOptNoDelay);
    if (fTLS) {
        Status("Negotiating TLS");
        // The server must prove its name; our certificate is the app's.
        r = conn->NegotiateTLS(name ? name->c_str() : nullptr, host.c_str(), false, kALPNh2);
        if (r == 0 && !conn->Driver()) r = 7105;
        Status("TLS Negotiation %s", r ? "failed" : "succeeded");
        if (r) {
            PushLog(4, "Could not TLS Negotiate (%d) to %s", int(r), LogEscapeText(host).c_str());
            conn->Close(true, 0);
            return r;
        }
        const std::string alpn = conn->GetALPN();
        if (!alpn.empty() && alpn != "h2") {
            PushLog(4, "The push server %s chose %s, not HTTP/2", LogEscapeText(host).c_str(), LogEscapeText(alpn).c_str());
            conn->Close(true, 0);
            return 7105;
        }
    }
    fConn = std::move(conn);
    fTransport = std::make_unique<TCPTransport>(fConn.get(), this);
    fH2 = std::make_unique<H2Connection>(fTransport.get(), GetPushSettings().h2);
    // The HTTP/2 handshake belongs to the connection: a server that refuses our certificate
    // tells so only after TLS 1.3's handshake, and that costs no item an attempt.
    Status("HTTP/2 handshake");
    r = fH2->Prepare();
    if (r) {
        PushLog(4, "HTTP/2 handshake with %s failed (%d): %s", LogEscapeText(host).c_str(), int(r),
                LogEscapeText(fH2->LastError()).c_str());
        CloseConnection();
        return r;
    }
    fNextStreamId = 1;
    fCount.connections++;
    return 0;
}

int NotifyPushThread(CNotifyPush* a, ZPTaskID taskId) {
    a->fTask = taskId;
    AddTaskEntry(taskId.value, InetTag('N', 'O', 'T', 'F'));
    a->Status("Starting up");
    ZPErr rc = 0;
    while (IsServiceRunning() && !a->fStop) {
        if (rc && rc != kAPNSRetryLater) {
            // A failed push: the connection goes, and the next one is made after a second.
            PushLog(8, "NotifyPushThread rc: %d pTCPConn was%sNULL", int(rc), a->fConn ? " not " : " ");
            a->CloseConnection();
            a->fBackoff = std::max<uint32_t>(a->fBackoff, 1);
        }
        rc = 0;
        if (a->fBackoff) {
            a->Status("Backing off %d seconds", int(a->fBackoff));
            a->Sleep(a->fBackoff * 1000);
            a->Status("Awake from backing off");
            if (a->fStop || !IsServiceRunning()) break;
        }
        if (a->fQueue.empty()) {
            a->fBackoff = 0;
            a->Status("%s", a->fConn ? "Connected and waiting for work" : "Waiting for work");
            (void)ZPTaskAcqSemaphore(a->fWork, 1, true);
            continue;
        }
        PushLog(8, "nWorkItems %d", int(a->fQueue.size()));
        if (a->fKind == kPushApple) {
            if (a->fReconnect) a->CloseConnection();
            a->fReconnect = false;
            // What came while the connection was idle (a PING, a GOAWAY) is dealt with first.
            if (a->fConn && (a->fConn->PollEvents() & kTCPEventClosed)) a->CloseConnection();
            if (a->fH2 && (a->fH2->ServeIdle() != 0 || a->fH2->GoingAway())) a->CloseConnection();
            if (a->Connect() != 0) {
                // Nothing was tried: the items keep their attempts for a server that answers.
                a->fBackoff = std::min(a->fBackoff + 1, kBackoffCap);
                continue;
            }
        }
        a->fBackoff = 0;
        a->Status("Connected and doing work");
        rc = a->DoWork();
    }
    a->CloseConnection();
    DeleteTaskEntry(taskId.value);
    a->fTask = ZPTaskID();
    return 0;
}

bool StopNotifyPush(bool force) {
    SetNotifyPushRunning(false);
    for (CNotifyPush* a = FirstPushAgent(); a; a = a->Next()) a->Stop();
    if (!FirstPushAgent()) return true;
    if (!force) return false;
    PushLog(0, "Notify Push shutdown hung, force killing");
    while (CNotifyPush* a = FirstPushAgent()) {
        if (a->Task()) {
            DeleteTaskEntry(a->Task().value);
            ZPTaskKill(a->Task());
        }
        delete a;
    }
    return true;
}

void ShutdownNotifyPush() {
    if (StopNotifyPush(false)) return;
    ZPTimeout limit;
    ZPTimeoutInit(&limit);
    ZPTimeoutStartSecs(&limit, 60);
    gShutdownWaiter = ZPTaskCurrent();
    while (FirstPushAgent() && !ZPTimeoutExpired(&limit))
        ZPTaskYieldMillis(uint32_t(std::min<uint64_t>(ZPTimeoutRemaining(&limit) / 1000 + 1, 1000)), true);
    gShutdownWaiter = ZPTaskID();
    (void)StopNotifyPush(true);
}
