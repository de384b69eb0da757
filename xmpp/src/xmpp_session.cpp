// CICXMPP: the dispatcher's session of one XMPP connection, its loop, the connection as the stream
// layer's transport (STARTTLS included) and the module's start and stop hooks.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "inetcli/inet_client.h"
#include "inetcli/inet_status.h"
#include "tcpconn/inet_svc.h"
#include "svc/login_guard.h"
#include "tcpconn/net_defence.h"
#include "tcpconn/tcp_conn.h"
#include "svc/session_tls.h"
#include "xmpp/xmpp_client.h"
#include "xmpp/xmpp_session.h"
#include "xmpp/xmpp_wire.h"
#include "xmpp_log.h"
#include "xmpp/xmpp_server.h"
#include "zp/cfg_fields.h"
#include "zp/zp_config.h"
#include "zp/zp_log.h"
#include "zp/zp_task.h"
#include "zp/zp_tasklist.h"
#include "zp/zp_wait.h"

namespace {

// The pool's service number of the sessions' core-server logins.
constexpr int16_t kXMPPService = 10;
constexpr size_t kReadMax = 4096;
// Stanzas waiting for their turn: while this many wait, the client's bytes stay in the socket
// (and TCP holds the client back), so a flood costs no memory.
constexpr size_t kQueueHigh = 64;
// A quiet session sleeps until the client or the core server writes; it wakes this often anyway
// to notice a stopping dispatcher.
constexpr uint32_t kQuietWaitMs = 5000;
constexpr uint32_t kSendLimitMs = 30000;

int32_t gRunning = 0;
// The XMPP listener's TLS settings as the configuration was last applied.
ServiceListenerTLS gListenerTLS;


}  // namespace

// The client's connection as the stream layer's output. A send returns once the bytes have left
// (the connection writes from the caller's buffer), so every caller's buffer may go at once.
class XMPPTCPTransport : public XMPPTransport {
  public:
    explicit XMPPTCPTransport(CTCPConn* conn) : fConn(conn) {
        // The site's switch as the other protocols read it, once per session.
        fRefuseClear = InetSvcRefuseClearLogins();
        // STARTTLS takes the listener's certificate and protocol switches, as its TLS side does.
        fCertName = gListenerTLS.certificate;
        std::copy(std::begin(gListenerTLS.disable), std::end(gListenerTLS.disable), fDisable);
    }
    ~XMPPTCPTransport() override { delete fPlain; }

    int Send(const char* text, size_t length) override {
        if (!fConn) return kTCPErrNoDriver;
        while (length > 0) {
            uint32_t n = uint32_t(std::min<size_t>(length, 1u << 20));
            ZPErr r = fConn->Send(text, n);
            if (r) return r;
            bool closed = false;
            ZPErr w = ZPWaitUntil(
                [&] {
                    uint16_t ev = fConn->PollEvents();
                    closed = (ev & kTCPEventClosed) != 0;
                    return closed || (ev & kTCPEventWrite) != 0;
                },
                [this](uint32_t) { fConn->WaitForEvent(100); }, ZPWaitLimit{.millis = kSendLimitMs});
            if (closed || w) return kTCPErrClosed;
            text += n;
            length -= n;
        }
        return 0;
    }

    bool CanStartTLS() override { return fConn && !fConn->Secure() && !fCertName.empty(); }
    bool LoginNeedsTLS() override { return fRefuseClear && CanStartTLS(); }

    int StartTLS(std::string_view answer) override {
        XMPPLog(5, "Starting TLS negotiation");
        // The session reads the connection itself: nothing is queued or read ahead to drain.
        CSerTCP* plain = nullptr;
        SessionTLSStep step;
        step.certificate = fCertName.c_str();
        step.disable = fDisable;
        step.answer = answer;
        step.plain = &plain;
        const SessionTLSOutcome out = SessionStartTLS(fConn, nullptr, step);
        if (plain) {
            delete fPlain;
            fPlain = plain;
        }
        if (out.result == SessionTLSResult::kNoContext) {
            XMPPLog(0, "Unable to initialize SSL context for certificate %s", LogEscapeText(fCertName).c_str());
            return kXMPPTLSUnavailable;
        }
        return out.code;
    }

  private:
    CTCPConn* fConn;
    std::string fCertName;
    bool fDisable[5] = {};
    bool fRefuseClear = false;
    CSerTCP* fPlain = nullptr;  // the transport TLS replaced, kept until the session ends
};

void SetXMPPListenerTLS(const ServiceListenerTLS& tls) { gListenerTLS = tls; }

CICXMPP::CICXMPP() = default;

CICXMPP::~CICXMPP() {
    fServer.reset();
    fClient.reset();
}

void CICXMPP::Run(ZPTaskID task) { fResult = RunSession(task); }

int CICXMPP::RunSession(ZPTaskID task) {
    fTask = task;
    gRunning++;
    int result = 0;
    fTransport.reset(new (std::nothrow) XMPPTCPTransport(connection));
    fServer.reset(new (std::nothrow) XMPPServerSession(this));
    if (fServer && fTransport)
        fClient.reset(new (std::nothrow) XMPPClientSession(task.value, fTransport.get(), fServer.get()));
    if (!connection || !fTransport || !fServer || !fClient) {
        result = kXMPPNoMemory;
    } else {
        connection->SetSockOption(kTCPOptNoDelay);
        snprintf(fClientAddress, sizeof fClientAddress, "%s", connection->GetPeerIPText());
        fTally.SetAddress(fClientAddress);
        GetCfgShort(nullptr, &fStrikeSetting, kCfgFormMain, kCfgStrikes, 0);
        fLoginClock.Start(GetInetLoginLimits().loginSeconds, 0);
        XMPPLog(2, "Connection received from %s", fClientAddress);
        result = Loop();
    }
    gRunning--;
    return result;
}

int CICXMPP::Loop() {
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kReadMax]);
    if (!buffer) return kXMPPNoMemory;
    XMPPLog(2, "RunSession");
    bool closed = false;
    while (!closed) {
        bool worked = false;
        uint16_t ev = connection->PollEvents();
        if (ev & kTCPEventClosed) {
            XMPPLog(3, "Link: connection closed (status = %x)", unsigned(ev));
            closed = true;
        }
        bool room = !fClient || fClient->Queue().Size() < kQueueHigh;
        if ((ev & kTCPEventRead) && room) {
            XMPPLog(4, "Link: data available (status = %x)", unsigned(ev));
            uint16_t length = uint16_t(kReadMax);
            ZPErr r = connection->Read(buffer.get(), &length);
            XMPPLog(6, "Link: got buffer, len = %d", int(length));
            if (r == 0 && length > 0) {
                worked = true;
                ProcessBuffer(buffer.get(), length);
                if (!connection->Driver()) closed = true;
            }
        }
        if (ev & kTCPEventWrite) XMPPLog(6, "Link: send complete (status=%x)", unsigned(ev));
        if (ZPTaskMessage* m = ZPTaskReceiveMessage(false)) ZPTaskReplyMessage(m, 0);
        if (fClient) {
            fClient->Idle();
            if (fClient->Taken()) worked = true;
        }
        if (fServer && fServer->CheckForAsyncRiveruz() != 0) {
            // The login went away under a logged-in client (the core server stopped or its
            // connection broke): the client learns why its stream ends, and may log in again
            // later, instead of seeing the connection just drop.
            if (!closed && fClient && fClient->LoggedIn()) {
                XMPPLog(1, "Core-server session lost, ending the client's stream");
                fClient->EndStream("internal-server-error");
                TearDown(true);
            }
            break;
        }
        if (!IsServiceRunning()) {
            // The server stops: the client's stream ends with the condition that says so.
            if (!closed && fClient) {
                XMPPLog(1, "Server stopping, ending the client's stream");
                fClient->EndStream("system-shutdown");
                TearDown(true);
            }
            break;
        }
        if (closed) break;
        if (fLoginClock.Passed(false)) {
            // However busy the client kept the stream, it has not logged in in time.
            LogLoginTimeout("XMPP", fClientAddress, false);
            if (fClient) fClient->EndStream("connection-timeout");
            TearDown(true);
            break;
        }
        // Events another task read off the core-server connection meanwhile wait in the queue:
        // the socket will not wake the session for them, so it only yields.
        if (worked || (room && connection->Ready()) || (fServer && fServer->EventCount() > 0)) {
            ZPTaskYield();
        } else {
            // Nothing to do: sleep until the client or the core server writes, or the time limit
            // before login is due.
            uint32_t ms = std::min(kQuietWaitMs, fLoginClock.MillisToDue(false));
            if (fServer) fServer->WaitForInput(connection->Socket(), ms);
            else connection->WaitForEvent(ms);
        }
    }
    return 0;
}

int CICXMPP::ProcessBuffer(const char* text, size_t length) {
    XMPPLog(6, "Process buffer, len = %zu", length);
    LogHexDump(LogCurrentTask(), 8, &gLogModules[kLogXMPP], "Buffer data", text, length);
    if (!fClient) {
        fClient.reset(new (std::nothrow) XMPPClientSession(fTask.value, fTransport.get(), fServer.get()));
        if (!fClient) return kXMPPNoMemory;
    }
    int r = fClient->ProcessInboundBuffer(text, length);
    if (r == kXMPPStreamClosed || r == kXMPPStreamFailed) {
        // The stanzas that came before the close are still answered.
        while (r == kXMPPStreamClosed && (fClient->Idle(), fClient->Taken())) {
        }
        TearDown(r == kXMPPStreamFailed);
    }
    XMPPLog(6, "Process buffer complete, rc=%d", r);
    return r;
}

void CICXMPP::TearDown(bool graceful) {
    if (fServer && (fServer->IsLoggedIn() || fServer->Connection())) fServer->Logout(1, -1);
    // A stream error is on its way: it gets a few seconds to leave. A close needs no answer.
    if (connection) connection->Close(!graceful, 10);
    fClient.reset();
    fServer.reset();
}

void CICXMPP::LoginEnded(std::string_view user, int status) {
    std::string name(user.substr(0, 128));
    if (status == 0) {
        fLoginClock.Stop();
        fTally.Succeeded(name.c_str());
        ClearAuthStatus(fTask.value, name.c_str());
        ClearStrikes(fClientAddress, name.c_str());
        return;
    }
    // One refusal ends the stream (the client gets the failure and the stream's end), so the
    // tally's own limit is never what closes it.
    (void)fTally.Failed(name.c_str());
    if (name.c_str()[0] && InetLoginCountsStrike(status) && fStrikeSetting != 0)
        CountRefusedLogin(fTask.value, name.c_str(), fClientAddress, status == kInetLoginBlocked);
}

CInetSvc* NewCICXMPP() { return new (std::nothrow) CICXMPP(); }

int StartXMPP() {
    // A client whose address is blocked gets a stream that ends at once with its error saying why.
    auto refusal = [](const char* reason) {
        std::string text = "Connection refused: ";
        for (const char* p = reason; *p; p++) {
            if (*p == '&') text += "&amp;";
            else if (*p == '<') text += "&lt;";
            else if (*p == '>') text += "&gt;";
            else text += *p;
        }
        return std::string("<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                           "xmlns:stream='http://etherx.jabber.org/streams' from='") +
               kXMPPDomain +
               "' version='1.0'><stream:error><policy-violation xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
               "<text xmlns='urn:ietf:params:xml:ns:xmpp-streams'>" + text +
               "</text></stream:error></stream:stream>";
    };
    SetInetSvcRefusal(InetTag('X', 'M', 'P', 'P'), refusal);
    SetInetSvcRefusal(InetTag('X', 'M', 'P', 'S'), refusal);
    return 0;
}

bool StopXMPP() {
    InetClientShutdownService(kXMPPService);
    return gRunning == 0;
}

int32_t XMPPRunningSessions() { return gRunning; }
