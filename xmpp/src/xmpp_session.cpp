// CICXMPP: the dispatcher's session of one XMPP connection, its loop, the connection as the stream
// layer's transport (STARTTLS included) and the module's start and stop hooks.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "inetcli/inet_client.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/tcp_conn.h"
#include "xmpp/xmpp_client.h"
#include "xmpp/xmpp_session.h"
#include "xmpp/xmpp_wire.h"
#include "xmpp_log.h"
#include "xmpp/xmpp_server.h"
#include "zp/zp_config.h"
#include "zp/zp_log.h"
#include "zp/zp_task.h"
#include "zp/zp_tasklist.h"
#include "zp/zp_wait.h"

namespace {

// The pool's service number of the sessions' core-server logins.
constexpr int16_t kXMPPService = 10;
constexpr int16_t kFormXMPP = 46;
constexpr int16_t kFieldCertificate = 3405;
constexpr int16_t kFieldsTLSDisable[5] = {3406, 3407, 3408, 3411, 3412};
constexpr size_t kReadMax = 4096;
// Stanzas waiting for their turn: while this many wait, the client's bytes stay in the socket
// (and TCP holds the client back), so a flood costs no memory.
constexpr size_t kQueueHigh = 64;
// A quiet session sleeps until the client or the core server writes; it wakes this often anyway
// to notice a stopping dispatcher.
constexpr uint32_t kQuietWaitMs = 5000;
constexpr uint32_t kSendLimitMs = 30000;

int32_t gRunning = 0;

std::string CfgText(int16_t form, int16_t field, size_t max) {
    std::string s(max + 1, '\0');
    if (!GetCfgString(nullptr, s.data(), s.size(), form, field, 0)) return "";
    s.resize(strnlen(s.c_str(), max));
    return s;
}

}  // namespace

// The client's connection as the stream layer's output. A send returns once the bytes have left
// (the connection writes from the caller's buffer), so every caller's buffer may go at once.
class XMPPTCPTransport : public XMPPTransport {
  public:
    explicit XMPPTCPTransport(CTCPConn* conn) : fConn(conn) {
        fCertName = CfgText(kFormXMPP, kFieldCertificate, 255);
        for (int i = 0; i < 5; i++) {
            int16_t v = i == 0 ? 1 : 0;
            GetCfgShort(nullptr, &v, kFormXMPP, kFieldsTLSDisable[i], 0);
            fDisable[i] = v != 0;
        }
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

    int StartTLS(std::string_view answer) override {
        XMPPLog(5, "Starting TLS negotiation");
        CSerTCP* plain = nullptr;
        ZPErr r = fConn->AcceptTLS(fCertName.c_str(), fDisable, answer, &plain);
        if (plain) {
            delete fPlain;
            fPlain = plain;
        }
        if (r == kTCPErrTLSContext || r == kTCPErrMemory) {
            XMPPLog(0, "Unable to initialize SSL context for certificate %s", LogEscapeText(fCertName).c_str());
            return kXMPPTLSUnavailable;
        }
        return r;
    }

  private:
    CTCPConn* fConn;
    std::string fCertName;
    bool fDisable[5] = {true, false, false, false, false};
    CSerTCP* fPlain = nullptr;  // the transport TLS replaced, kept until the session ends
};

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
        XMPPLog(2, "Connection received from %s", connection->GetPeerIPText());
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
        if (!IsServiceRunning()) break;
        if (closed) break;
        // Events another task read off the core-server connection meanwhile wait in the queue:
        // the socket will not wake the session for them, so it only yields.
        if (worked || (room && connection->Ready()) || (fServer && fServer->EventCount() > 0)) {
            ZPTaskYield();
        } else if (fServer) {
            // Nothing to do: sleep until the client or the core server writes.
            fServer->WaitForInput(connection->Socket(), kQuietWaitMs);
        } else {
            connection->WaitForEvent(kQuietWaitMs);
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

CInetSvc* NewCICXMPP() { return new (std::nothrow) CICXMPP(); }

int StartXMPP() { return 0; }

bool StopXMPP() {
    InetClientShutdownService(kXMPPService);
    return gRunning == 0;
}

int32_t XMPPRunningSessions() { return gRunning; }
