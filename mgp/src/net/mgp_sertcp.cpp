// The TCP byte transport: non-blocking sockets, one outstanding read and one outstanding write
// completed by the Idle pump, connect (direct or through SOCKS4/SOCKS5), listen on IPv4 and IPv6,
// accept, and hard or half close with a drain.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "../mgp_rt.h"
#include "mgp/mgp_net.h"
#include "mgp/mgp_profile.h"
#include "zp/zp_task.h"
#include "zp/zp_thread.h"
#include "zp/zp_worker.h"

namespace {

// The most a read-ahead grows to under a steady stream of input (two windows of 1 KB frames).
constexpr int32_t kMaxReadAhead = 65536;

using Guard = std::lock_guard<std::recursive_mutex>;

uint8_t gDiscard[4096];

// The byte count a status look's readable check found (the look's socket and its count): the
// look's byte count then needs no second question to the kernel.
struct LookCount {
    ZPSocket socket = kInvalidSocket;
    int count = 0;
};
thread_local LookCount tLookCount;

// The bytes waiting that the last whole status look of a transport found on this thread. The
// next look at the same transport, with nothing read from it in between, takes them as they are
// instead of asking the kernel again: a connection's event poll finds a request's bytes and its
// read then asks whether there are bytes to read. A look that asks for no bytes (a writer's: is
// the line still open?) takes the look before's finding that it was open, bytes or none: a
// response's send looks at its connection right after the stream looked at it. Taken once; any
// read, close or new socket of the transport drops it.
struct SeenBytes {
    const void* owner = nullptr;
    ZPSocket socket = kInvalidSocket;
    int32_t count = 0;
};
thread_local SeenBytes tSeenBytes;

void ForgetSeenBytes(const void* owner) {
    if (tSeenBytes.owner == owner) tSeenBytes = SeenBytes{};
}

// The socket that GetNewConnection has just accepted on this thread: accept4 made it
// non-blocking, and it took the listener's SO_REUSEADDR and TCP_NODELAY with it.
thread_local ZPSocket tAcceptedReady = kInvalidSocket;

void SetSendBuffer(ZPSocket s) {
    if (TCPSendBufferSize) {
        int v = TCPSendBufferSize;
        setsockopt(int(s), SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
    }
}

// A socket made here (made non-blocking already) or taken over (made non-blocking unless it is).
ZPErr PrepareSocket(ZPSocket s, bool nonBlocking) {
    if (!nonBlocking) {
        int fl = fcntl(int(s), F_GETFL, 0);
        if (fl < 0 || ((fl & O_NONBLOCK) == 0 && fcntl(int(s), F_SETFL, fl | O_NONBLOCK) < 0))
            return WSAGetLastError();
    }
    SetSendBuffer(s);
    int one = 1;
    setsockopt(int(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Requests and replies go out as they are made, never held back to coalesce small segments
    // (a listening socket passes this on to the sockets it accepts).
    setsockopt(int(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return 0;
}

ZPErr NewSocket(ZPSocket* out, int family) {
    int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (s < 0) return kMGPErrNoSockets;
    *out = s;
    ZPErr e = gSocketMonitor.Add(s, nullptr);
    if (e) return e;
    return PrepareSocket(s, true);
}

socklen_t FillSockaddr(sockaddr_storage* ss, const ZPIPAddr& a, uint16_t port) {
    std::memset(ss, 0, sizeof *ss);
    if (IPAddrIsV4(a)) {
        sockaddr_in* in = reinterpret_cast<sockaddr_in*>(ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(IPAddrGetV4(a));
        return sizeof(sockaddr_in);
    }
    sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    IPAddrToBytes(a, &in6->sin6_addr, 16);
    return sizeof(sockaddr_in6);
}

ZPErr ListenSocket(ZPSocket* out, const sockaddr_storage* ss, socklen_t len) {
    ZPErr e = NewSocket(out, ss->ss_family);
    if (e) return e;
    if (ss->ss_family == AF_INET6) {
        int one = 1;
        setsockopt(int(*out), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    if (bind(int(*out), reinterpret_cast<const sockaddr*>(ss), len) < 0) return WSAGetLastError();
    if (listen(int(*out), SOMAXCONN) < 0) return WSAGetLastError();
    return 0;
}

bool SetAbortiveClose(ZPSocket s) {
    linger l{1, 0};
    if (setsockopt(int(s), SOL_SOCKET, SO_LINGER, &l, sizeof l) < 0) {
        mgp_rt::ConsolePrintf("MGP/TCP: Warning: Could not disable linger closing socket (error %ld).\n",
                              (long)WSAGetLastError());
        return false;
    }
    return true;
}

bool SoftError(int32_t w) { return w == kWSAEWouldBlock || w == kWSAENoBufs; }

}  // namespace

struct tSocksContext {
    int32_t kind = 0;
    ZPIPAddr target{};
    uint16_t port = 0;
    uint8_t reply[4 + 1 + 255 + 2] = {0};
};

void CSerIO::GetPeerName(const void*, char* text, size_t size) {
    if (size) text[0] = 0;
}

CSerTCP::CSerTCP() {
    writeBusy = &fWriteBusy;
    readBusy = &fReadBusy;
    LoadWinSock();
}

CSerTCP::~CSerTCP() {
    ForgetSeenBytes(this);
    CSerTCP::Close(false);
    if (fLookup) {
        HostLookup::Dispose(fLookup);
        delete fLookup;
    }
    delete fSocks;
    delete[] fAhead;
    ReleaseWinSock();
}

void CSerTCP::SetReadAhead(int32_t room) {
    Guard g(fIOLock);
    if (room < 0) room = 0;
    if (fAheadPos < fAheadEnd) return;  // never drop bytes already taken from the socket
    delete[] fAhead;
    fAhead = nullptr;
    fAheadRoom = fAheadPos = fAheadEnd = 0;
    if (room) {
        fAhead = new (std::nothrow) uint8_t[size_t(room)];
        if (fAhead) fAheadRoom = room;
    }
}

bool CSerTCP::InputHeld() {
    Guard g(fIOLock);
    return fAheadPos < fAheadEnd || (fMayHaveMore && !fInputEnded && fState != kTCPClosed);
}

ZPSocket CSerTCP::SetSocket(ZPSocket s) {
    ForgetSeenBytes(this);
    fSocket = s;
    WatchInput(s);
    return s;
}

// The input mark starts raised (nothing is known of the socket yet) and the monitor raises it at
// each input event of the socket from here on.
void CSerTCP::WatchInput(ZPSocket s) {
    fDrained = false;
    fInputMark.store(true);
    fReports.store(0);
    fMarkWatched = s != kInvalidSocket && gSocketMonitor.SetInputMark(s, &fInputMark, &fReports);
}

bool CSerTCP::Quiet() {
    // The marks are raised by the task kernel's event dispatch: off a task nothing raises them.
    if (!ZPTaskCurrent()) return false;
    Guard g(fIOLock);
    // A read left pending for the next frame is the idle state itself: input ends it with an event.
    if (fState != kTCPConnected || fSocket == kInvalidSocket || fInputEnded || fWriteBusy == 1 ||
        fAheadPos < fAheadEnd || fMayHaveMore)
        return false;
    if (!fInputMark.exchange(false, std::memory_order_acq_rel)) return true;
    fDrained = false;  // input came: the socket is read before a look may answer from the mark
    return false;
}

ZPErr CSerTCP::Open(const tMGPProfile* profile, int) {
    Guard g(fIOLock);
    int16_t localPort = 0, remotePort = 510, txWin = 8, listenFlag = 0;
    int32_t rxBuf = 30000, proxyPort = 0;
    const tMGPKey keys[] = {
        {"TCPLOCPORT", kMGPKeyI16, &localPort, 0},   {"TCPREMPORT", kMGPKeyI16, &remotePort, 0},
        {"SERVER", kMGPKeyText, fProfile.serverName, 100}, {"TCPLISTEN", kMGPKeyI16, &listenFlag, 0},
        {"PROXYADDR", kMGPKeyText, fProfile.proxyText, 100}, {"PROXYPORT", kMGPKeyI32, &proxyPort, 0},
        {"BINDADDR", kMGPKeyText, fProfile.bindText, 40},  {"TCPTXWIN", kMGPKeyI16, &txWin, 0},
        {"TCPRXBUF", kMGPKeyI32, &rxBuf, 0},
    };
    MGPParseProfile(profile, keys, int(sizeof keys / sizeof keys[0]));
    fProfile.localPort = uint16_t(localPort);
    fProfile.remotePort = uint16_t(remotePort);
    fProfile.txWindow = uint16_t(txWin);
    fProfile.rxBuffer = rxBuf;
    fProfile.listen = uint16_t(listenFlag);
    fProfile.proxyPort = uint16_t(proxyPort);
    if (!WinSockLoaded()) return kMGPErrNoSockets;
    fState = kTCPIdle;
    fInputEnded = false;
    ZPErr err = 0;
    if (fProfile.listen) {
        IPAddrClear(fBindAddress);
        if (fProfile.bindText[0]) {
            // A bind address that does not parse must not turn into "every interface": the
            // listener is refused instead.
            in6_addr probe;
            if (inet_pton(AF_INET, fProfile.bindText, &probe) != 1 && inet_pton(AF_INET6, fProfile.bindText, &probe) != 1) {
                mgp_rt::ConsolePrintf("MGP: BINDADDR \"%.40s\" is not a literal address; not listening.\n",
                                      fProfile.bindText);
                return kMGPErrAddress;
            }
            IPAddrParse(fBindAddress, fProfile.bindText);
        }
        sockaddr_storage ss;
        if (IPAddrIsAny(fBindAddress)) {
            ZPIPAddr any6{};
            socklen_t len = FillSockaddr(&ss, any6, fProfile.localPort);
            // sockaddr for :: : IPAddrIsV4 counts :: as IPv4 form, so build it by hand.
            std::memset(&ss, 0, sizeof ss);
            sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(fProfile.localPort);
            in6->sin6_addr = in6addr_any;
            len = sizeof(sockaddr_in6);
            if (ListenSocket(&fSocket6, &ss, len) != 0) HardClose(&fSocket6);
            ZPIPAddr any4;
            IPAddrFromV4(any4, 0);
            // Take the same port as the IPv6 socket when the port was left to the system.
            uint16_t port = fProfile.localPort;
            if (!port && fSocket6 != kInvalidSocket) {
                sockaddr_in6 got{};
                socklen_t gl = sizeof got;
                if (getsockname(int(fSocket6), reinterpret_cast<sockaddr*>(&got), &gl) == 0) port = ntohs(got.sin6_port);
            }
            len = FillSockaddr(&ss, any4, port);
            err = ListenSocket(&fSocket, &ss, len);
            if (err && port != fProfile.localPort) {  // that port is taken on IPv4: let both differ
                HardClose(&fSocket);
                len = FillSockaddr(&ss, any4, fProfile.localPort);
                err = ListenSocket(&fSocket, &ss, len);
            }
        } else if (IPAddrIsV4(fBindAddress)) {
            socklen_t len = FillSockaddr(&ss, fBindAddress, fProfile.localPort);
            err = ListenSocket(&fSocket, &ss, len);
        } else {
            socklen_t len = FillSockaddr(&ss, fBindAddress, fProfile.localPort);
            err = ListenSocket(&fSocket6, &ss, len);
        }
        if (err) return TranslateSocketError(err, 1);
        fState = kTCPConnected;
        return 0;
    }
    IPAddrParse(fProfile.remoteAddress, fProfile.serverName);
    IPAddrClear(fProfile.proxyAddress);
    if (fProfile.proxyText[0] && std::strncmp(fProfile.proxyText, "0.0.0.0", 7) != 0)
        IPAddrParse(fProfile.proxyAddress, fProfile.proxyText);
    bool literal = !IPAddrIsAny(fProfile.remoteAddress) ||
                   std::strcmp(fProfile.serverName, "0.0.0.0") == 0 || std::strcmp(fProfile.serverName, "::") == 0;
    if (literal) {
        fState = kTCPAddressKnown;
        return 0;
    }
    if (ZPIsKernelThread() && (ZPDedicatedIOPool() || ZPDiskIOPool())) {
        if (!fLookup) {
            fLookup = new (std::nothrow) tHostLookup;
            if (!fLookup) return kMGPErrMemory;
            HostLookup::Init(fLookup);
        }
        fState = kTCPLookup;
        err = HostLookup::Start(fLookup, fProfile.serverName);
        return err;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    bool found = false;
    if (getaddrinfo(fProfile.serverName, nullptr, &hints, &list) == 0) {
        for (addrinfo* ai = list; ai && !found; ai = ai->ai_next) {
            if (ai->ai_family == AF_INET) {
                IPAddrFromV4(fProfile.remoteAddress,
                             ntohl(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr));
                found = true;
            } else if (ai->ai_family == AF_INET6) {
                IPAddrFromBytes(fProfile.remoteAddress, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
                found = true;
            }
        }
        freeaddrinfo(list);
    }
    if (!found) return TranslateSocketError(kWSAENetUnreach, 1);
    fState = kTCPAddressKnown;
    return 0;
}

ZPErr CSerTCP::StartConnect() {
    bool proxy = !IPAddrIsAny(fProfile.proxyAddress);
    const ZPIPAddr& target = proxy ? fProfile.proxyAddress : fProfile.remoteAddress;
    uint16_t port = proxy ? fProfile.proxyPort : fProfile.remotePort;
    sockaddr_storage ss;
    socklen_t len = FillSockaddr(&ss, target, port);
    ZPErr e = NewSocket(&fSocket, ss.ss_family);
    int32_t w = 0;
    if (e == 0) {
        WatchInput(fSocket);
        fState = kTCPConnecting;
        if (connect(int(fSocket), reinterpret_cast<sockaddr*>(&ss), len) < 0) {
            w = WSAGetLastError();
            if (w == kWSAEInProgress || w == kWSAEWouldBlock) w = 0;
        }
        if (!w) return 0;
    } else if (e == kMGPErrNoSockets || e == kMGPErrMemory) {
        return e;
    } else {
        w = e;
    }
    ZPErr t = TranslateSocketError(w, 1);
    return t == kMGPErrConnection ? kMGPErrUnreachable : t;
}

ZPErr CSerTCP::Idle() {
    Guard g(fIOLock);
    if (fState == kTCPLookup) {
        ZPErr p = fLookup ? HostLookup::Poll(fLookup) : kMGPErrMemory;
        if (p == 1) return 0;
        if (p) return p;
        fProfile.remoteAddress = fLookup->address;
        fState = kTCPAddressKnown;
    }
    if (fState == kTCPAddressKnown) {
        ZPErr e = StartConnect();
        if (e) return e;
    }
    if (fReadBusy == 1) {
        int32_t n = fReadRemain;
        ZPErr e = ReadTCP(fReadNext, &n, 0);
        if (e) return e;
        fReadNext += n;
        fReadRemain -= n;
        if (fReadRemain == 0) fReadBusy = 0;
    }
    if (fWriteBusy == 1 && fSocket != kInvalidSocket) {
        ssize_t n = send(int(fSocket), fWriteNext, size_t(fWriteRemain), MSG_NOSIGNAL);
        if (n < 0) {
            int32_t w = WSAGetLastError();
            if (!SoftError(w)) return TranslateSocketError(w, 1);
            n = 0;
        }
        fWriteNext += n;
        fWriteRemain -= int32_t(n);
        if (fWriteRemain == 0) fWriteBusy = 0;
    }
    return 0;
}

// A read that got fewer bytes than it asked for took all the socket held; only the peer's end
// may still wait behind them, and when that came before the read, its event is spent: once the
// monitor has reported the end, only a read that finds nothing tells that the socket is empty.
// Nor before the set has reported the socket at all: input that came before the socket joined
// the set is not always reported by it.
bool CSerTCP::EmptiedBy(int64_t got, int32_t asked) const {
    return got < asked && fMarkWatched && fReports.load(std::memory_order_acquire) == CSocketMonitor::kReported;
}

ZPErr CSerTCP::ReadTCP(void* buffer, int32_t* length, int) {
    Guard g(fIOLock);
    ForgetSeenBytes(this);
    if (fSocket == kInvalidSocket) {
        if (gLinkFailures) mgp_rt::ConsolePrintf("MGP: ReadTCP on invalid socket returning 1027.\n");
        *length = 0;
        return kMGPErrConnection;
    }
    if (*length <= 0) {
        *length = 0;
        return 0;
    }
    if (fAheadPos < fAheadEnd && fState != kTCPClosed) {
        int32_t n = std::min(*length, fAheadEnd - fAheadPos);
        std::memcpy(buffer, fAhead + fAheadPos, size_t(n));
        fAheadPos += n;
        *length = n;
        return 0;
    }
    if (fState == kTCPClosed || fInputEnded) {
        *length = 0;
        return 0;
    }
    // A read-ahead that the last read filled whole grows (up to kMaxReadAhead): a bulk transfer
    // then takes several windows of frames per call, while a quiet link keeps its small buffer.
    if (fMayHaveMore && fAhead && fAheadRoom < kMaxReadAhead) {
        int32_t room = std::min(fAheadRoom * 2, kMaxReadAhead);
        if (uint8_t* bigger = new (std::nothrow) uint8_t[size_t(room)]) {
            delete[] fAhead;
            fAhead = bigger;
            fAheadRoom = room;
            fAheadPos = fAheadEnd = 0;
        }
    }
    // Small reads (a frame's header, then its body) take what the socket holds in one call.
    const bool ahead = fAhead && *length < fAheadRoom;
    const int32_t asked = ahead ? fAheadRoom : *length;
    // Input that comes after this read raises the mark again.
    fInputMark.store(false, std::memory_order_release);
    ssize_t n = recv(int(fSocket), ahead ? static_cast<void*>(fAhead) : buffer, size_t(asked), 0);
    if (n < 0) {
        int32_t w = WSAGetLastError();
        *length = 0;
        fMayHaveMore = false;
        fDrained = w == kWSAEWouldBlock;
        return SoftError(w) ? 0 : TranslateSocketError(w, 1);
    }
    fMayHaveMore = n == asked;
    fDrained = n > 0 && EmptiedBy(n, asked);
    // The socket's event for this input may be spent: whoever else waits for it looks now.
    gSocketMonitor.InputTaken(fSocket);
    if (n == 0) {
        // End of input only: the peer may have shut just its sending side and still read.
        fInputEnded = true;
        if (gLinkFailures) mgp_rt::ConsolePrintf("MGP/TCP: Graceful close.\n");
    }
    if (ahead) {
        fAheadPos = 0;
        fAheadEnd = int32_t(n);
        n = std::min<ssize_t>(n, *length);
        std::memcpy(buffer, fAhead, size_t(n));
        fAheadPos = int32_t(n);
    }
    *length = int32_t(n);
    return 0;
}

ZPErr CSerTCP::Read(void* buffer, int32_t* length) { return ReadTCP(buffer, length, 0); }

ZPErr CSerTCP::ReadAsync(void* buffer, int32_t length) {
    Guard g(fIOLock);
    if (fReadBusy == 1) {
        // The pending read's buffer and count stay as they are: the second read is refused.
        mgp_rt::ConsolePrintf("MGP/TCP: Too many async reads issued!\n");
        return kMGPErrWouldBlock;
    }
    if (length <= 0) return 0;
    fReadNext = static_cast<uint8_t*>(buffer);
    fReadRemain = length;
    if (fState != kTCPClosed && !fInputEnded) {
        int32_t n = length;
        ZPErr e = ReadTCP(buffer, &n, 0);
        if (e) return e;
        fReadNext += n;
        fReadRemain -= n;
    }
    fReadBusy = fReadRemain ? 1 : 0;
    return 0;
}

int32_t CSerTCP::ReadRemaining() {
    Guard g(fIOLock);
    return fReadBusy == 1 ? fReadRemain : 0;
}

ZPErr CSerTCP::WriteTCP(const void* buffer, int32_t length, int16_t** done, int) {
    Guard g(fIOLock);
    if (fWriteBusy == 1) {
        // Never overwrite the pending remainder: the caller must wait for the write-busy flag.
        mgp_rt::ConsolePrintf("MGP/TCP: Too many async writes issued!\n");
        return kMGPErrWouldBlock;
    }
    if (fState == kTCPClosed) return kMGPErrConnection;
    if (fSocket == kInvalidSocket) {
        if (gLinkFailures) mgp_rt::ConsolePrintf("MGP: WriteTCP on invalid socket returning 1027.\n");
        return kMGPErrConnection;
    }
    ssize_t n = length > 0 ? send(int(fSocket), buffer, size_t(length), MSG_NOSIGNAL) : 0;
    if (n < 0) {
        int32_t w = WSAGetLastError();
        if (!SoftError(w)) {
            if (gLinkFailures) mgp_rt::ConsolePrintf("MGP/TCP: Winsock error %lu on send.\n", (unsigned long)w);
            return TranslateSocketError(w, 1);
        }
        n = 0;
    }
    if (n < length) {
        fWriteBusy = 1;
        fWriteNext = static_cast<const uint8_t*>(buffer) + n;
        fWriteRemain = length - int32_t(n);
        if (done) *done = &fWriteBusy;
    } else {
        fWriteBusy = 0;
        if (done) *done = &fZero;
    }
    return 0;
}

ZPErr CSerTCP::Write(const void* buffer, int32_t length) { return WriteTCP(buffer, length, nullptr, 0); }

ZPErr CSerTCP::WriteAsync(const void* buffer, int32_t length, int16_t** done) {
    int16_t* d = nullptr;
    ZPErr e = WriteTCP(buffer, length, &d, 0);
    if (done) *done = d ? d : &fZero;
    return e;
}

void CSerTCP::CancelIO(bool read, bool write) {
    Guard g(fIOLock);
    if (read) fReadBusy = 0, fReadRemain = 0;
    if (write) fWriteBusy = 0, fWriteRemain = 0;
}

ZPErr CSerTCP::BytesAvailable(int32_t* count) {
    Guard g(fIOLock);
    *count = 0;
    if (fState == kTCPClosed) return 0;
    const int32_t held = fAheadEnd - fAheadPos;
    *count = held;
    const bool readable = fStatusLook >= 2 ? fStatusLook == 3 : gSocketMonitor.IsReadable(fSocket);
    if (!readable) return 0;
    if (fStatusLook == 3 && tLookCount.socket == fSocket && fSocket != kInvalidSocket) {
        *count = held + tLookCount.count;
        tLookCount = LookCount{};
        return 0;
    }
    int n = 0;
    if (ioctl(int(fSocket), FIONREAD, &n) < 0) {
        int32_t w = WSAGetLastError();
        return SoftError(w) ? 0 : TranslateSocketError(w, 1);
    }
    *count = held + n;
    return 0;
}

ZPErr CSerTCP::GetStatus(uint32_t* flags, int32_t* count) {
    Guard g(fIOLock);
    if (fState == kTCPClosed) {
        *flags = kSerClosed;
        return kMGPErrConnection;
    }
    const bool bytesAsked = (*flags & kSerBytesIn) != 0;
    const bool seen = tSeenBytes.owner == this && tSeenBytes.socket == fSocket && fSocket != kInvalidSocket &&
                      !fInputEnded && (!bytesAsked || tSeenBytes.count > 0);
    const int32_t seenCount = tSeenBytes.count;
    ForgetSeenBytes(this);
    ZPErr looked = 0;
    if (seen) {
        *flags |= kSerOpen;
        if (count) *count = bytesAsked ? seenCount : 0;
    } else if (LookWithoutPoll(flags, count, &looked)) {
        if (looked) return looked;
    } else {
        struct Look {
            int8_t& mark;
            explicit Look(int8_t& m) : mark(m) { mark = 1; }
            ~Look() { mark = 0; }
        } look(fStatusLook);
        tLookCount = LookCount{};
        ZPErr e = Status(tsError);
        if (e == kMGPErrConnection) {
            *flags = kSerClosed;
            return e;
        }
        if (e) return e;
        *flags |= kSerOpen;
        if (count) *count = 0;
        int32_t n = 0;
        if (*flags & kSerBytesIn) {
            BytesAvailable(&n);
            if (!n) *flags &= ~uint32_t(kSerBytesIn);
            if (count) *count = n;
        }
        if (fSocket != kInvalidSocket && !fInputEnded) tSeenBytes = SeenBytes{this, fSocket, n};
    }
    if (*flags & kSerWritePending) {
        if (fWriteBusy != 1) *flags &= ~uint32_t(kSerWritePending);
        if (count) *count = fWriteBusy == 1 ? fWriteRemain : 0;
    }
    return 0;
}

// A status look answered without polling the socket: the bytes the read-ahead holds; on a task,
// nothing new while the input mark stays down after a read that found the socket empty (no byte
// and no end of input waiting: a read that got bytes cannot tell the end behind them); or, with a
// read-ahead to fill and bytes asked for, the read itself (its bytes, the end of input, or
// nothing yet), which is one call instead of the poll, the count and the read. False when the
// socket must be polled as before; result is the look's failure, with the flags set closed.
bool CSerTCP::LookWithoutPoll(uint32_t* flags, int32_t* count, ZPErr* result) {
    *result = 0;
    // A connected socket: one this transport connected, or one it adopted (accepted), not a
    // listener.
    if ((fState != kTCPConnected && fState != kTCPIdle) || fProfile.listen || fSocket == kInvalidSocket || fInputEnded)
        return false;
    const bool bytesAsked = (*flags & kSerBytesIn) != 0;
    const auto open = [&](int32_t n) {
        *flags |= kSerOpen;
        if (!n) *flags &= ~uint32_t(kSerBytesIn);
        if (count) *count = bytesAsked ? n : 0;
        return true;
    };
    if (fAheadPos < fAheadEnd) return open(fAheadEnd - fAheadPos);
    // Off a task no dispatch raises the mark, nor for a socket the monitor does not watch.
    if (!fMarkWatched || !ZPTaskCurrent()) return false;
    if (fDrained && !fInputMark.load(std::memory_order_acquire)) return open(0);
    if (!fAhead || !bytesAsked) return false;
    fInputMark.store(false, std::memory_order_release);
    ssize_t n = recv(int(fSocket), fAhead, size_t(fAheadRoom), 0);
    if (n >= 0) gSocketMonitor.InputTaken(fSocket);
    if (n > 0) {
        fAheadPos = 0;
        fAheadEnd = int32_t(n);
        fMayHaveMore = n == fAheadRoom;
        fDrained = EmptiedBy(n, fAheadRoom);
        return open(int32_t(n));
    }
    fMayHaveMore = false;
    if (n < 0) {
        const int32_t w = WSAGetLastError();
        if (SoftError(w)) {
            fDrained = w == kWSAEWouldBlock;
            return open(0);
        }
    }
    // The end of input, or a failed connection: closed, as the poll's look would have found.
    if (n == 0) fInputEnded = true;
    *flags = kSerClosed;
    *result = kMGPErrConnection;
    return true;
}

ZPErr CSerTCP::Status(int32_t kind) {
    Guard g(fIOLock);
    bool readable = false, writable = false;
    int32_t err = 0;
    if (fState != kTCPLookup && fState != kTCPAddressKnown) {
        if (CheckSocket(fSocket, &readable, &writable, &err) != 0) {
            if (kind == tsConnect && fState <= 0) return -1;
            if (gLinkFailures) mgp_rt::ConsolePrintf("MGP: CheckSocket on invalid socket returning 1027.\n");
            return kMGPErrConnection;
        }
        if (kind == tsError && fStatusLook == 1) fStatusLook = readable ? 3 : 2;
    }
    switch (kind) {
        case tsConnect:
            switch (fState) {
                case kTCPLookup:
                case kTCPAddressKnown: {
                    if (!fLookup) return fState == kTCPAddressKnown ? 1 : kMGPErrMemory;
                    ZPErr p = HostLookup::Poll(fLookup);
                    if (p == 0 || p == 1) {
                        if (p == 0 && fState == kTCPLookup) {
                            fProfile.remoteAddress = fLookup->address;
                            fState = kTCPAddressKnown;
                        }
                        return 1;
                    }
                    return p;
                }
                case kTCPConnecting: {
                    if (err) return kMGPErrUnreachable;
                    if (!writable) return 1;
                    int soErr = 0;
                    socklen_t l = sizeof soErr;
                    getsockopt(int(fSocket), SOL_SOCKET, SO_ERROR, &soErr, &l);
                    if (soErr) return kMGPErrUnreachable;
                    if (!IPAddrIsAny(fProfile.proxyAddress)) {
                        fState = kTCPProxy;
                        ZPErr s = SocksStart();
                        return s ? s : 1;
                    }
                    fState = kTCPConnected;
                    return 0;
                }
                case kTCPProxy: {
                    ZPErr p = SocksPoll();
                    if (p == kMGPErrNotLoggedIn) return 1;
                    fState = kTCPConnected;
                    return p;
                }
                case kTCPConnected: return 0;
                default: return -1;
            }
        case tsError: {
            // Bytes the read-ahead still holds are input like any other: the line ends after them.
            const bool held = fAheadPos < fAheadEnd;
            if (fState == kTCPClosed) return kMGPErrConnection;
            if (fInputEnded) return held ? 0 : kMGPErrConnection;
            if (err == kWSAEWouldBlock) return 0;
            if (err) {
                if (gLinkFailures)
                    mgp_rt::ConsolePrintf("MGP/TCP: Error on Status(tsError) call. Winsock error %lu.\n", (unsigned long)err);
                return kMGPErrConnection;
            }
            if (readable && fSocket != kInvalidSocket) {
                // Bytes waiting mean the input has not ended; only a readable socket with none
                // waiting is asked whether its peer closed.
                int waiting = 0;
                if (ioctl(int(fSocket), FIONREAD, &waiting) == 0 && waiting > 0) {
                    if (fStatusLook == 3) tLookCount = LookCount{fSocket, waiting};
                    return 0;
                }
                uint8_t peek[32];
                ssize_t n = recv(int(fSocket), peek, sizeof peek, MSG_PEEK);
                if (n == 0) {
                    fInputEnded = true;
                    return held ? 0 : kMGPErrConnection;
                }
                if (n < 0) {
                    int32_t w = WSAGetLastError();
                    if (!SoftError(w)) return TranslateSocketError(w, 1);
                }
            }
            return 0;
        }
        case tsClose: {
            if (fState == kTCPClosed) return 0;
            if (err) {
                if (SoftError(err)) return kMGPErrUnsupported;
                if (gLinkFailures)
                    mgp_rt::ConsolePrintf("MGP/TCP: Error on Status(tsClose) call. Winsock error %lu.\n", (unsigned long)err);
                return 0;
            }
            if (!readable) return 1;
            ssize_t n = recv(int(fSocket), gDiscard, sizeof gDiscard, 0);
            if (n > 0) return 1;
            if (n == 0) {
                if (gLinkFailures) mgp_rt::ConsolePrintf("MGP/TCP: Graceful close in tsClose.\n");
                fState = kTCPClosed;
                return 0;
            }
            int32_t w = WSAGetLastError();
            if (SoftError(w)) return 1;
            if (gLinkFailures && w != kWSAEShutdown)
                mgp_rt::ConsolePrintf("MGP/TCP: Error on Status(tsClose) recv call. Winsock error %lu.\n", (unsigned long)w);
            return 0;
        }
        default: return kMGPErrUnsupported;
    }
}

void CSerTCP::HardClose(ZPSocket* s) {
    if (*s == kInvalidSocket) return;
    SetAbortiveClose(*s);
    shutdown(int(*s), SHUT_WR);
    gSocketMonitor.Remove(*s);
    close(int(*s));
    *s = kInvalidSocket;
}

void CSerTCP::Close(bool graceful) {
    Guard g(fIOLock);
    ForgetSeenBytes(this);
    if (fState == kTCPLookup) {
        if (fLookup) {
            HostLookup::Dispose(fLookup);
            delete fLookup;
            fLookup = nullptr;
        }
        fState = kTCPClosed;
    } else if (fState == kTCPConnecting) {
        fState = kTCPClosed;
    }
    if (graceful) {
        if (fSocket != kInvalidSocket) shutdown(int(fSocket), SHUT_WR);
        if (fSocket6 != kInvalidSocket) shutdown(int(fSocket6), SHUT_WR);
        return;
    }
    HardClose(&fSocket);
    HardClose(&fSocket6);
}

ZPErr CSerTCP::Control(int32_t code) {
    Guard g(fIOLock);
    int one = 1;
    switch (code) {
        case 128: setsockopt(int(fSocket), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one); break;
        case 129: setsockopt(int(fSocket), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one); break;
        case 130: {
            linger l{1, 30};
            setsockopt(int(fSocket), SOL_SOCKET, SO_LINGER, &l, sizeof l);
            break;
        }
        case 131:
            if (shutdown(int(fSocket), SHUT_WR) < 0) return WSAGetLastError();
            break;
        default: break;
    }
    return 0;
}

ZPErr CSerTCP::GetAddrStr(int32_t kind, char* text, size_t size) {
    if (size) text[0] = 0;
    ZPSocket s = fSocket != kInvalidSocket ? fSocket : fSocket6;
    if (s == kInvalidSocket) {
        if (gLinkFailures) mgp_rt::ConsolePrintf("MGP: GetAddrStr on invalid socket returning 1027.\n");
        return kMGPErrConnection;
    }
    if (kind < 0 || kind > 3) return kMGPErrUnsupported;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int rc = kind < 2 ? getsockname(int(s), reinterpret_cast<sockaddr*>(&ss), &len)
                      : getpeername(int(s), reinterpret_cast<sockaddr*>(&ss), &len);
    if (rc < 0) return 0;
    char addr[64];
    uint16_t port;
    if (ss.ss_family == AF_INET) {
        sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &in->sin_addr, addr, sizeof addr);
        port = ntohs(in->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        ZPIPAddr a;
        IPAddrFromBytes(a, &in6->sin6_addr, 16);
        char g6[60];
        IPAddrToText(g6, sizeof g6, a, kZPIPTextGroups);
        if (kind & 1)
            std::snprintf(addr, sizeof addr, "[%s]", g6);
        else
            std::snprintf(addr, sizeof addr, "%s", g6);
        port = ntohs(in6->sin6_port);
    } else {
        return kMGPErrUnsupported;
    }
    if (kind & 1)
        std::snprintf(text, size, "%s:%hu", addr, port);
    else
        std::snprintf(text, size, "%s", addr);
    return 0;
}

void CSerTCP::GetPeerName(const void* peer, char* text, size_t size) {
    if (size) text[0] = 0;
    if (peer) return;
    char a[32];
    GetAddrStr(2, a, sizeof a);
    std::snprintf(text, size, "%s:%u", a, unsigned(fProfile.localPort));
}

uint16_t CSerTCP::LocalPort() {
    ZPSocket s = fSocket != kInvalidSocket ? fSocket : fSocket6;
    if (s == kInvalidSocket) return 0;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(int(s), reinterpret_cast<sockaddr*>(&ss), &len) < 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

int CSerTCP::Descriptors(int* fds, int max) const {
    int n = 0;
    for (ZPSocket s : {fSocket, fSocket6})
        if (s != kInvalidSocket && n < max) fds[n++] = int(s);
    return n;
}

ZPErr CSerTCP::Adopt(ZPSocket s) {
    Guard g(fIOLock);
    ForgetSeenBytes(this);
    HardClose(&fSocket);
    HardClose(&fSocket6);
    fSocket = s;
    fState = kTCPIdle;
    fInputEnded = false;
    fAheadPos = fAheadEnd = 0;
    fMayHaveMore = false;
    fMarkWatched = false;
    ZPErr e = gSocketMonitor.Add(s, this);
    if (e) return e;
    WatchInput(s);
    if (s != tAcceptedReady) return PrepareSocket(s, false);
    // The send buffer setting may have changed since the listener was made.
    SetSendBuffer(s);
    return 0;
}

ZPErr CSerTCP::GetNewConnection(CSerIO** out) {
    Guard g(fIOLock);
    *out = nullptr;
    ZPSocket listeners[2] = {fSocket, fSocket6};
    if (fSocket == kInvalidSocket && fSocket6 == kInvalidSocket) {
        if (gLinkFailures) mgp_rt::ConsolePrintf("MGP: GetNewConnection on invalid socket returning 1027.\n");
        return kMGPErrConnection;
    }
    for (ZPSocket l : listeners) {
        if (l == kInvalidSocket) continue;
        bool readable = false;
        int32_t err = 0;
        ZPErr c = CheckSocket(l, &readable, nullptr, &err);
        if (c) return TranslateSocketError(c, 1);
        if (err) {
            if (gLinkFailures)
                mgp_rt::ConsolePrintf("MGP: GetNewConnection (%lu) error detected returning 1027.\n", (unsigned long)err);
            return kMGPErrConnection;
        }
        if (!readable) continue;
        int a = accept4(int(l), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (a < 0) {
            int32_t w = WSAGetLastError();
            if (SoftError(w)) return 0;  // the peer went away before we took it
            return TranslateSocketError(w, 1);
        }
        CSerTCP* t = NewInstance();
        if (!t) {
            close(a);
            return kMGPErrMemory;
        }
        tAcceptedReady = a;
        ZPErr e = t->Adopt(a);
        tAcceptedReady = kInvalidSocket;
        if (e) {
            delete t;  // its destructor closes the adopted socket
            return e == kMGPErrMemory ? e : TranslateSocketError(e, 1);
        }
        *out = t;
        return 0;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// SOCKS negotiation over the transport's own write and asynchronous read.

ZPErr CSerTCP::SocksStart() {
    delete fSocks;
    fSocks = new (std::nothrow) tSocksContext;
    if (!fSocks) return kMGPErrMemory;
    fSocks->target = fProfile.remoteAddress;
    fSocks->port = fProfile.remotePort;
    ZPErr e;
    if (IPAddrIsV4(fSocks->target)) {
        fSocks->kind = 1;
        uint8_t req[9] = {4, 1, uint8_t(fSocks->port >> 8), uint8_t(fSocks->port), 0, 0, 0, 0, 0};
        uint32_t v4 = IPAddrGetV4(fSocks->target);
        req[4] = uint8_t(v4 >> 24), req[5] = uint8_t(v4 >> 16), req[6] = uint8_t(v4 >> 8), req[7] = uint8_t(v4);
        e = Write(req, 9);
        if (!e) e = ReadAsync(fSocks->reply, 8);
    } else {
        fSocks->kind = 2;
        static const uint8_t greet[3] = {5, 1, 0};
        e = Write(greet, 3);
        if (!e) e = ReadAsync(fSocks->reply, 2);
    }
    if (e) {
        delete fSocks;
        fSocks = nullptr;
    }
    return e;
}

ZPErr CSerTCP::SocksPoll() {
    if (!fSocks) return kMGPErrSocks;
    ZPErr r;
    Idle();
    if (fReadBusy == 1 && fState != kTCPClosed && !fInputEnded) return kMGPErrNotLoggedIn;
    if (fReadBusy == 1) {
        r = kMGPErrSocks;  // the proxy closed before it answered
    } else if (fSocks->kind == 1) {
        r = fSocks->reply[1] == 90 ? 0 : kMGPErrSocks;
    } else if (fSocks->kind == 2) {
        if (fSocks->reply[0] != 5 || fSocks->reply[1] != 0) {
            r = kMGPErrSocks;
        } else {
            uint8_t req[22] = {5, 1, 0};
            int n;
            if (IPAddrIsV4(fSocks->target)) {
                req[3] = 1;
                uint32_t v4 = IPAddrGetV4(fSocks->target);
                req[4] = uint8_t(v4 >> 24), req[5] = uint8_t(v4 >> 16), req[6] = uint8_t(v4 >> 8), req[7] = uint8_t(v4);
                n = 8;
            } else {
                req[3] = 4;
                IPAddrToBytes(fSocks->target, req + 4, 16);
                n = 20;
            }
            req[n] = uint8_t(fSocks->port >> 8);
            req[n + 1] = uint8_t(fSocks->port);
            fSocks->kind = 3;
            r = Write(req, n + 2);
            // The reply's length depends on the address type the proxy answers with: read its
            // head first, then exactly the rest, so no byte of the tunnelled stream is taken.
            if (!r) r = ReadAsync(fSocks->reply, 4);
            if (!r) return kMGPErrNotLoggedIn;
        }
    } else if (fSocks->kind == 3) {
        r = kMGPErrSocks;
        if (fSocks->reply[0] == 5 && fSocks->reply[1] == 0) {
            int rest = fSocks->reply[3] == 1 ? 6 : fSocks->reply[3] == 4 ? 18 : fSocks->reply[3] == 3 ? 1 : -1;
            if (rest > 0) {
                fSocks->kind = fSocks->reply[3] == 3 ? 5 : 4;
                r = ReadAsync(fSocks->reply + 4, rest);
                if (!r) return kMGPErrNotLoggedIn;
            }
        }
    } else if (fSocks->kind == 5) {
        fSocks->kind = 4;
        r = ReadAsync(fSocks->reply + 5, fSocks->reply[4] + 2);
        if (!r) return kMGPErrNotLoggedIn;
    } else if (fSocks->kind == 4) {
        r = 0;
    } else {
        r = kMGPErrUnsupported;
    }
    delete fSocks;
    fSocks = nullptr;
    return r;
}
