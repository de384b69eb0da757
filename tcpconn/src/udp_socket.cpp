// The connected, non-blocking UDP socket, and the syslog sender's socket.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "mgp/mgp_net.h"
#include "tcpconn/inet_addr.h"
#include "zp/zp_clock.h"
#include "zp/zp_random.h"
#include "zp/zp_smtplog.h"
#include "zp/zp_task.h"

namespace {

int32_t gStarted = 0;

socklen_t Fill(sockaddr_storage* ss, const ZPIPAddr& a, uint16_t port, bool any) {
    std::memset(ss, 0, sizeof *ss);
    if (IPAddrIsV4(a)) {
        auto* in = reinterpret_cast<sockaddr_in*>(ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        if (!any) in->sin_addr.s_addr = htonl(IPAddrGetV4(a));
        return sizeof *in;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    if (!any) IPAddrToBytes(a, &in6->sin6_addr, 16);
    return sizeof *in6;
}

// The syslog sender's one socket; log lines come from any thread.
std::mutex gSyslogLock;
CUDPSocket* gSyslog = nullptr;

int HookOpen(const ZPIPAddr& collector, uint16_t port) {
    std::lock_guard<std::mutex> g(gSyslogLock);
    if (!gSyslog) gSyslog = new CUDPSocket;
    return gSyslog->Open(collector, port);
}
int HookSend(const void* bytes, size_t len) {
    std::lock_guard<std::mutex> g(gSyslogLock);
    if (!gSyslog || !gSyslog->IsOpen()) return EBADF;
    return gSyslog->Send(bytes, len);
}
int HookClose() {
    std::lock_guard<std::mutex> g(gSyslogLock);
    return gSyslog ? gSyslog->Close() : 0;
}
bool HookResolve(const char* host, ZPIPAddr* out) {
    ResolveHostAddress(out, host, nullptr, 0);
    return !IPAddrIsAny(*out);
}
const SyslogNetHooks gHooks = {HookOpen, HookSend, HookClose, HookResolve, LocalIPText};

}  // namespace

int32_t CUDPSocket::Open(const ZPIPAddr& peer, uint16_t port) {
    if (fLastError == kUDPErrAborted) return kUDPErrAborted;
    if (fSocket >= 0) Close();
    fLastError = 0;
    sockaddr_storage local, remote;
    socklen_t len = Fill(&remote, peer, port, false);
    int s = socket(remote.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0) return fLastError = WSAGetLastError();
    // A random local port from 1024 up. One that is taken is not fatal: another is drawn (a
    // few times), so that a busy machine cannot leave the resolver or syslog without a socket.
    int bound = -1;
    for (int tries = 0; tries < 16 && bound != 0; tries++) {
        uint16_t lp;
        do {
            lp = ZPRandom16(0);
        } while (lp < 1024);
        Fill(&local, peer, lp, true);
        bound = bind(s, reinterpret_cast<sockaddr*>(&local), len);
        if (bound != 0 && errno != EADDRINUSE) break;
    }
    // Every draw taken (other processes drawing the same sequence hold them): the kernel's own
    // choice among its ephemeral ports, which lie above 1024 and are randomised too.
    if (bound != 0 && errno == EADDRINUSE) {
        Fill(&local, peer, 0, true);
        bound = bind(s, reinterpret_cast<sockaddr*>(&local), len);
    }
    int fl;
    if (bound != 0 || (fl = fcntl(s, F_GETFL, 0)) < 0 ||
        fcntl(s, F_SETFL, fl | O_NONBLOCK) != 0 || connect(s, reinterpret_cast<sockaddr*>(&remote), len) != 0) {
        fLastError = WSAGetLastError();
        close(s);
        fSocket = -1;
        return fLastError;
    }
    fSocket = s;
    // A socket opened on a task joins the epoll set: Receive sleeps on it instead of polling.
    fMonitored = ZPTaskCurrent() && gSocketMonitor.Add(ZPSocket(s), this) == 0;
    return 0;
}

int32_t CUDPSocket::Close() {
    if (fSocket < 0) return fLastError = 0;
    if (fMonitored) gSocketMonitor.Remove(ZPSocket(fSocket));
    fMonitored = false;
    shutdown(int(fSocket), SHUT_RDWR);
    int r = close(int(fSocket));
    fSocket = -1;
    fLastError = r == 0 ? 0 : WSAGetLastError();
    return fLastError;
}

int32_t CUDPSocket::Send(const void* data, size_t length) {
    for (;;) {
        ssize_t n = send(int(fSocket), data, length, MSG_NOSIGNAL);
        if (n >= 0) break;
        int32_t e = WSAGetLastError();
        if (e != kWSAEWouldBlock) return fLastError = e;
        if (fAbort && fAbort()) return fLastError = kUDPErrAborted;
    }
    if (fAbort && fAbort()) return fLastError = kUDPErrAborted;
    return fLastError = 0;
}

int32_t CUDPSocket::Receive(uint32_t limitTenths, void* buffer, size_t* length) {
    ZPTimeout deadline;
    ZPTimeoutInit(&deadline);
    ZPTimeoutStartTicks(&deadline, uint64_t(limitTenths) * 6);
    uint8_t buf[512];
    for (;;) {
        ssize_t n = recv(int(fSocket), buf, sizeof buf, 0);
        if (n > 0) {
            std::memcpy(buffer, buf, size_t(n));
            *length = size_t(n);
            return fLastError = 0;
        }
        if (n == 0) return fLastError = kUDPErrEmpty;
        int32_t e = WSAGetLastError();
        if (e != kWSAEWouldBlock) return fLastError = e;
        if (fAbort && fAbort()) return fLastError = kUDPErrAborted;
        if (ZPTimeoutExpired(&deadline)) return fLastError = kUDPErrTimeout;
        if (fMonitored && ZPTaskCurrent()) {
            // Until the next datagram, a wake of the task (a stop, the resolver going inactive)
            // or the limit; the edge of a datagram that came before the read above is
            // remembered by the monitor, so none is missed.
            const uint64_t left = ZPTimeoutRemaining(&deadline);
            const ZPSocket s = ZPSocket(fSocket);
            gSocketMonitor.Wait(&s, 1, uint32_t(std::min<uint64_t>(left, 600000000)) + 1,
                                CSocketMonitor::kInputEvents);
        }
    }
}

uint16_t CUDPSocket::LocalPort() const {
    if (fSocket < 0) return 0;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(int(fSocket), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

int32_t UDPInit() {
    if (gStarted) return -1;
    gStarted = 1;
    SyslogSetNetHooks(&gHooks);
    return 0;
}

void UDPEnd() {
    if (gStarted != 1) return;
    ::SyslogClose();
    SyslogSetNetHooks(nullptr);
    {
        std::lock_guard<std::mutex> g(gSyslogLock);
        delete gSyslog;
        gSyslog = nullptr;
    }
    gStarted = 0;
}
