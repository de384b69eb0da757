// The run of the outbound HTTP client: the request loop, one attempt of a request and what its
// answer decides, the connection (kept alive from request to request, TLS from the first byte or
// by upgrade), the run on a worker thread, and the waits of connection and stream, which sleep
// until the socket is ready.
#include <poll.h>
#include <strings.h>
#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "clients/http_client.h"
#include "http_client_internal.h"
#include "tcpconn/cmd_strm.h"
#include "tcpconn/tcp_conn.h"
#include "zp/zp_log.h"
#include "zp/zp_string.h"
#include "zp/zp_task.h"
#include "zp/zp_thread.h"
#include "zp/zp_worker.h"

namespace {

// The longest sleep of a wait inside the connection's and the stream's own steps (a connect, a
// write, a close); the socket's readiness ends it earlier.
constexpr uint32_t kStepWaitMs = 200;
constexpr uint32_t kWorkKind = 0x48434C4E;  // "HCLN"

int ConnectionWait(uint32_t hint, int64_t data) {
    reinterpret_cast<CHTTPClient*>(data)->WaitForSocket(hint <= 1 ? kStepWaitMs : hint, false);
    return 1;
}

int StreamWait(uint32_t hint, void* data) {
    static_cast<CHTTPClient*>(data)->WaitForSocket(hint <= 1 ? kStepWaitMs : hint, false);
    return 1;
}

void SleepThread(uint32_t millis) {
    timespec ts{time_t(millis / 1000), long(millis % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Requests that may go again unchanged when a kept connection closed before any answer came.
bool Idempotent(int32_t method) {
    switch (method) {
        case kHTTPOptions: case kHTTPTrace: case kHTTPGet: case kHTTPHead: case kHTTPPut: case kHTTPDelete:
        case kHTTPPropfind: case kHTTPReport:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The run as a work item of the pools.
struct HTTPClientRunWork : ZPWorkItem {
    CHTTPClient* client;
    bool keepOpen;

    static int64_t RunOnWorker(ZPWorkItem* item) {
        auto* w = static_cast<HTTPClientRunWork*>(item);
        return w->client->ProcessRequests(w->keepOpen);
    }
};

// ---- waits ----------------------------------------------------------------------------------------

void CHTTPClient::WaitForSocket(uint32_t millis, bool forData) {
    CTCPConn* c = fConn;
    ZPSocket s = c ? c->Socket() : kInvalidSocket;
    const bool kernel = ZPIsKernelThread();
    if (s == kInvalidSocket || fCancelled) {
        // No socket (a name being looked up, a connection gone): nothing to sleep on.
        if (kernel)
            TCPConnDefaultWait(1, 0);
        else
            SleepThread(1);
        return;
    }
    // A write that left at once waits only for the next poll to report it; bytes the transport
    // holds wait only for the next read.
    if (c->WriteAwaitsPoll() || (forData && c->Ready())) {
        if (kernel) ZPTaskYield();
        return;
    }
    if (kernel) {
        c->WaitForEvent(millis);
        return;
    }
    // A writer waits for room only: input the peer sent meanwhile must not wake it again and
    // again. Errors and hang-ups end either wait.
    CSerTCP* d = c->Driver();
    const bool writing = d && d->writeBusy && *d->writeBusy == 1;
    short events = c->Connecting() || writing ? POLLOUT : short(POLLIN | POLLRDHUP);
    int n;
    if (fItem) {
        n = ZPWorkWaitFd(fItem, int(s), events, int(millis));
    } else {
        pollfd p{int(s), events, 0};
        n = poll(&p, 1, int(millis));
    }
    if (n < 0 && errno == ECANCELED) fCancelled = true;
}

// ---- trace ----------------------------------------------------------------------------------------

void CHTTPClient::Trace(const char* format, ...) {
    if (!ModuleLogOn(kLogHTTPCln, 9)) return;
    char line[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    size_t n = std::strlen(line);
    while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
    HTTPClnLog(9, "%s", line);
}

void CHTTPClient::TraceText(const char* prefix, const char* text, size_t length) {
    if (!ModuleLogOn(kLogHTTPCln, 9)) return;
    HTTPClnLog(9, "%s%s", prefix, LogEscapeText(std::string_view(text, length), 1005).c_str());
}

// ---- running --------------------------------------------------------------------------------------

ZPErr CHTTPClient::RunRequests(bool keepOpen) {
    if (!ZPIsKernelThread() || !ZPTaskCurrent() || !ZPDiskIOPool()) return RunRequestsInline(keepOpen);
    HTTPClientRunWork work;
    work.Init(kWorkKind, 0);
    work.client = this;
    work.keepOpen = keepOpen;
    fItem = &work;
    fCancelled = false;
    auto r = ZPErr(work.Run(HTTPClientRunWork::RunOnWorker, true, true));
    fItem = nullptr;
    delete fStrmLater;
    fStrmLater = nullptr;
    // An item the pools dropped at their stop never ran.
    return r == ZPErr(kZPWorkNoOperation) ? kHTTPClnClosed : r;
}

ZPErr CHTTPClient::RunRequestsInline(bool keepOpen) {
    fCancelled = false;
    return ProcessRequests(keepOpen);
}

bool CHTTPClient::MakeCurrent(HTTPClientRequest* r) {
    fCurrent = r;
    fRedirects = 0;
    fBytesKept = 0;
    fRetried = false;
    fChallenges = 0;
    fAuthSent = false;
    if (!r) return false;
    r->endOrigin.clear();
    // A request runs from its own origin, whatever the one before it was redirected to.
    ReturnHome();
    HTTPClientBodyProc callback = r->response.bodyCallback;
    void* userData = r->response.userData;
    r->response.Reset();
    r->response.status = 0;
    r->response.bodyCallback = callback;
    r->response.userData = userData;
    return true;
}

ZPErr CHTTPClient::ProcessRequests(bool keepOpen) {
    ZPErr status = 0;
    bool done = false;
    CListNode* node = fRequests.GetFirst();
    MakeCurrent(node ? static_cast<HTTPClientRequest*>(node->item) : nullptr);
    while (fCurrent && status == 0) {
        if (!done) status = ProcessCurrentRequest(&done);
        if (status == 0 && fCurrent && done) {
            node = node ? node->next : nullptr;
            MakeCurrent(node ? static_cast<HTTPClientRequest*>(node->item) : nullptr);
            done = false;
        }
    }
    fCurrent = nullptr;
    if (!(keepOpen && fKeepAlive >= 1) || fCancelled) {
        ZPErr r = Close();
        if (!status) status = r;
    }
    ReturnHome();
    return status;
}

ZPErr CHTTPClient::ProcessCurrentRequest(bool* done) {
    *done = false;
    HTTPClientRequest* q = fCurrent;
    if (!q) return kHTTPClnNoRequest;
    ZPErr r = EstablishConnection();
    Trace("ProcessCurrentRequest: EstablishConnection: %d\n", int(r));
    if (r) {
        q->result = r;
        return r;
    }
    if (fSecureType == 3 && !fConn->Secure()) SendUpgradeRequest();
    q->secure = fConn && fConn->Secure();
    Trace("ProcessCurrentRequest: secureType: %d, IsSecure=%d\n", int(fSecureType), q->secure ? 1 : 0);
    if (!q->secure && fRequireTLS) {
        q->result = kHTTPClnTLS;
        return kHTTPClnTLS;
    }
    r = Exchange();
    if (r == kHTTPClnClosed && fReused && !fAnswerStarted && !fRetried && Idempotent(q->method) && !HTTPRequestHasBodyProducer(q)) {
        // The server closed the kept connection before this request reached it: once more, on
        // a new connection.
        fRetried = true;
        DropConnection();
        q->response.ClearAnswer();
        return 0;
    }
    if (r == 0) {
        int32_t status = q->response.status;
        const bool challenged = status == 401 || (status == 403 && q->response.headers.Find("WWW-Authenticate"));
        if (challenged) {
            r = HandleAuthChallenge();
            if (r == 0) return 0;
            status = 0;
        }
        switch (status) {
            case 301: case 302: case 303: case 307: case 308:
                r = FollowRedirect();
                if (r == 0) return 0;
                break;
            case 426:
                // Once TLS was asked for and still refused, the run ends here.
                r = HandleUpgradeRequired(done);
                if (r == 0) return 0;
                q->result = r;
                *done = true;
                return r;
            default:
                if (status >= 400 && status < 600 && q->stopOnError) {
                    // The answer is the request's; the requests after it are not sent.
                    q->result = 0;
                    fCurrent = nullptr;
                    return 0;
                }
                break;
        }
    }
    q->result = r;
    *done = true;
    if (r && q->stopOnError) return r;
    return 0;
}

// The steps of one exchange, each only while the ones before succeeded.
ZPErr CHTTPClient::Exchange() {
    fAnswerStarted = false;
    fNoReuse = false;
    ZPErr r = BuildRequestHeaders();
    if (!r) r = SendRequest();
    if (!r) r = ReadAnswer();
    if (!r && fKeepAlive == 0) r = UpdateKeepAlive();
    return r;
}

ZPErr CHTTPClient::ReadAnswer() {
    if (fEntityDigest) fEntityDigest->Init();
    ZPErr r = WaitForResponse();
    if (!r) r = ReceiveResponseHeaders();
    if (!r) r = ReceiveResponseBody();
    if (!r) r = ReceiveTrailers();
    if (!r) r = CheckAuthenticationInfo();
    return r;
}

// ---- the connection -------------------------------------------------------------------------------

bool CHTTPClient::ReusableConnection() {
    if (fKeepAlive < 1 || !fConn || !fStrm || !fStrm->Initialised()) return false;
    int e = fStrm->Event(1);
    if (e != 0 || fStrm->PeerEnded()) return false;
    // Bytes the server sent unasked would be taken for the next answer.
    const uint8_t* data = nullptr;
    size_t held = 0;
    return fStrm->PeekRcv(&data, &held) == kCmdStrmNoData;
}

ZPErr CHTTPClient::EstablishConnection() {
    fReused = false;
    if (ReusableConnection()) {
        fKeepAlive--;
        fReused = true;
        return 0;
    }
    if (fConn || fStrm) Close();
    fKeepAlive = 0;
    if (!fHost) return kHTTPClnClosed;
    Trace("EstablishConnection: certName: %s, secureType: %d\n", fCertName ? fCertName : "", int(fSecureType));
    fConn = new (std::nothrow) CTCPConn(ConnectionWait, reinterpret_cast<int64_t>(this));
    fStrm = new (std::nothrow) CCmdStrm(StreamWait, this);
    fStrmOnKernel = ZPIsKernelThread();
    ZPErr r = fConn && fStrm ? 0 : kHTTPClnMemory;
    if (!r) {
        if (fCertName) fConn->SetCertName(fCertName);
        char address[64];
        r = fConnectCheck ? CheckedAddress(address, sizeof address) : 0;
        if (!r) r = fConn->Connect(fConnectCheck ? address : fHost, fPort, fTimeout);
        Trace("EstablishConnection: Connect: %d\n", int(r));
    }
    if (!r) {
        fConnections++;
        if (fItem) fItem->SetCancelDescriptor(int(fConn->Socket()));
        fConn->SetSockOption(kTCPOptNoDelay);
        if (fSecureType == 1) {
            try {
                r = fConn->NegotiateTLS(fCertName, fHost, false);
                Trace("EstablishConnection: NegotiateTLS: %d\n", int(r));
            } catch (...) {
                Trace("EstablishConnection: NegotiateTLS: exception caught\n");
                r = kHTTPClnTLS;
            }
        }
    }
    if (!r) {
        r = fStrm->Init(fConn, fTimeout, 0, uint32_t(kLineMax), uint32_t(kLineMax));
        if (r) fStrm->Close();
    }
    if (!r) {
        fStrm->SetRefuseLongLines(true);
        return 0;
    }
    if (fItem) fItem->SetCancelDescriptor(-1);
    if (fConn) fConn->Close(true, 0);
    delete fStrm;
    delete fConn;
    fStrm = nullptr;
    fConn = nullptr;
    return r;
}

ZPErr CHTTPClient::Close() {
    if (fItem) fItem->SetCancelDescriptor(-1);
    // The stream's end sends what it holds, closes in order and waits for the close (a few
    // seconds at most); the connection goes after it.
    if (fCancelled && fConn) fConn->Close(true, 0);
    if (fStrm && fStrmOnKernel && !ZPIsKernelThread()) {
        // A stream a task used ends on the kernel thread: closed here, freed after the run.
        if (fStrm->Initialised()) {
            fStrm->Close();
            fStrm->SetTimeout(3);
            for (int e = fStrm->Event(0); e != 2 && e != 3; e = fStrm->Event(0)) WaitForSocket(15, false);
        }
        fStrmLater = fStrm;
        fStrm = nullptr;
    }
    delete fStrm;
    delete fConn;
    fStrm = nullptr;
    fConn = nullptr;
    fKeepAlive = 0;
    return 0;
}

ZPErr CHTTPClient::DropConnection() {
    if (fConn) fConn->Close(true, 0);
    return Close();
}

void CHTTPClient::FailStream() {
    // What is left on a connection whose exchange failed is of no use: it goes at once, without
    // reading what the peer still sends.
    if (fConn) fConn->Close(true, 0);
    if (fStrm && fStrm->Initialised()) fStrm->Close();
    fKeepAlive = 0;
    fNoReuse = true;
}

// ---- origins --------------------------------------------------------------------------------------

bool CHTTPClient::AtHomeOrigin() const {
    if (!fHomeSet) return true;
    return fHost && strcasecmp(fHost, fHome.host.c_str()) == 0 && fPort == fHome.port &&
           (fSecureType == 1) == (fHome.secureType == 1);
}

std::string CHTTPClient::OriginText() const {
    return std::string(fSecureType == 1 ? "https://" : "http://") + HTTPClientAuthority(fHost, fPort, fSecureType);
}

std::string CHTTPClient::RequestURL(const HTTPClientRequest& request) const {
    std::string url = request.endOrigin.empty() ? OriginText() : request.endOrigin;
    const char* path = request.GetURL();
    if (!path || path[0] != '/') url += "/";
    return url + (path ? path : "");
}

void CHTTPClient::SetOrigin(const Origin& o) {
    ZPSetString(&fHost, o.host.empty() ? nullptr : o.host.c_str());
    fPort = o.port;
    fSecureType = o.secureType;
}

void CHTTPClient::ReturnHome() {
    if (AtHomeOrigin()) return;
    if (fConn || fStrm) DropConnection();
    SetOrigin(fHome);
}

// ---- TLS by upgrade -------------------------------------------------------------------------------

ZPErr CHTTPClient::SendUpgradeRequest() {
    std::string head = "OPTIONS * HTTP/1.1\r\nHost: " + HTTPClientAuthority(fHost, fPort, fSecureType) +
                       "\r\nUpgrade: TLS/1.0\r\nConnection: Upgrade\r\n\r\n";
    Trace("SendUpgradeRequest(%d)\n", fCurrent ? int(fCurrent->id) : -1);
    ZPErr r = SendBytes(head.data(), head.size());
    if (r) return r;
    fUpgradeExchange = true;
    r = ReadAnswer();
    fUpgradeExchange = false;
    if (!r && fConn && fConn->Secure()) {
        // The answers of the upgrade are not the request's: it starts on a clean record.
        fCurrent->response.ClearAnswer();
        fBytesKept = 0;
    }
    return r;
}
