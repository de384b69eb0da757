// Socket error translation, the socket layer's user count, host look-ups and the start-up value
// of the send buffer size.
#include "mgp/mgp_net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "../mgp_rt.h"
#include "zp/zp_settings.h"
#include "zp/zp_worker.h"

// Socket calls report failure through errno; that value is mapped to a WinSock-style number and
// from there to an MGP error, so callers handle one small set of codes. Asynchronous look-ups run
// as Init, Start, repeated Poll, then Dispose, with Cancel possible while one is pending. The
// holder and its look-up thread share one heap request, whose locked state decides which of them
// frees it. LookupHostSync does the same resolving on the caller's own thread, and both ways
// choose the address through MGPSelectAddress.
int32_t TCPSendBufferSize = 262144;
// Non-zero turns on the extra link messages; LoadWinSock overwrites it from the settings on first
// use.
int32_t gLinkFailures = 0;
int32_t gLinkTracebacks = 0;

bool MGPParseStartupOptions(int argc, const char* const* argv) {
    // The bound keeps argv[i + 1] valid, so an option given as the last argument, with no value,
    // is ignored.
    for (int i = 1; i + 1 < argc; i++) {
        if (std::strcmp(argv[i], "-tcpsnd") != 0) continue;
        char* end = nullptr;
        long kb = std::strtol(argv[i + 1], &end, 10);
        // The whole argument must be a number. The upper limit keeps the product within int32_t:
        // 0x1FFFFF KB gives 2147482624 bytes, while one KB more would overflow. Zero is accepted
        // and makes the transport leave the socket's send buffer size alone.
        if (end == argv[i + 1] || *end || kb < 0 || kb > 0x1FFFFF) return false;
        TCPSendBufferSize = int32_t(kb * 1024);
        return true;
    }
    return false;
}

int32_t MGPErrnoToWSA(int err) {
    switch (err) {
        case EAGAIN: return kWSAEWouldBlock;
        case EINPROGRESS: return kWSAEInProgress;
        case EALREADY: return kWSAEInProgress;
        case EBADF:
        case ENOTSOCK: return kWSAENotSock;
        case EINVAL: return kWSAEInval;
        case EADDRINUSE: return kWSAEAddrInUse;
        case EADDRNOTAVAIL: return kWSAEAddrNotAvail;
        case ENETDOWN: return kWSAENetDown;
        case ENETUNREACH: return kWSAENetUnreach;
        case ENETRESET: return kWSAENetReset;
        case ECONNABORTED: return kWSAEConnAborted;
        case ECONNRESET: return kWSAEConnReset;
        case ENOBUFS:
        case ENOMEM: return kWSAENoBufs;
        case ENOTCONN: return kWSAENotConn;
        case EPIPE:
        case ESHUTDOWN: return kWSAEShutdown;
        case ETIMEDOUT: return kWSAETimedOut;
        case ECONNREFUSED: return kWSAEConnRefused;
        case EHOSTUNREACH:
        case EHOSTDOWN: return kWSAEHostUnreach;
        // Errors without a case keep their number, moved up by 10000: errno 13 becomes 10013. Zero
        // stays zero, so no error is never turned into one.
        default: return err == 0 ? 0 : 10000 + err;
    }
}

// Call this straight after the failed socket call, since a later library call may change errno.
int32_t WSAGetLastError() { return MGPErrnoToWSA(errno); }

ZPErr TranslateSocketError(int32_t error, int log) {
    // A raw -1 from a socket call may be passed in directly; the real error is then taken from
    // errno.
    if (error == -1) error = WSAGetLastError();
    switch (error) {
        case kWSAEWouldBlock:
        case kWSAEInProgress:
            if (gLinkFailures) mgp_rt::ConsolePrintf("MGP: *** Translated EWOULDBLOCK to eNoBuffers.\n");
            return kMGPErrWouldBlock;
        case kWSAENoBufs:
            if (gLinkFailures) mgp_rt::ConsolePrintf("MGP: *** Translated ENOBUFS to eMemory.\n");
            if (log) mgp_rt::ConsolePrintf("MGP/TCP: No WinSock buffers.\n");
            return kMGPErrMemory;
        case kWSAEInval:
            if (log) mgp_rt::ConsolePrintf("MGP/TCP: Unexpected WinSock error (EINVAL).\n");
            return kMGPErrConnection;
        case kWSAENotSock:
            if (gLinkFailures && log) mgp_rt::ConsolePrintf("MGP/TCP: Unexpected WinSock error (NOTSOCK).\n");
            return kMGPErrConnection;
        case kWSAEAddrInUse:
        case kWSAEAddrNotAvail: return kMGPErrAddress;
        case kWSAENetDown:
        case kWSAENetReset:
        case kWSAEConnAborted:
        case kWSAEConnReset:
        case kWSAENotConn:
        case kWSAEShutdown:
            if (gLinkFailures && log) mgp_rt::ConsolePrintf("MGP/TCP: Link failure. WinSock error %lu.\n", (unsigned long)error);
            return kMGPErrConnection;
        // A refused connection and an unreachable host mean the server cannot be reached, like
        // an unreachable network: the caller may try again later or elsewhere.
        case kWSAENetUnreach:
        case kWSAETimedOut:
        case kWSAEConnRefused:
        case kWSAEHostUnreach:
        case kWSAHostNotFound:
        case kWSATryAgain:
        case kWSANoData: return kMGPErrUnreachable;
        default:
            if (gLinkFailures || log) mgp_rt::ConsolePrintf("MGP/TCP: Unexpected WinSock error %ld.\n", (long)error);
            return kMGPErrConnection;
    }
}

namespace {
std::atomic<int32_t> gWinSockUsers{0};
std::atomic<bool> gWinSockLoaded{false};
}  // namespace

bool LoadWinSock() {
    // The settings are read on first use only. Releasing the last user lowers the count but leaves
    // this flag set, so a later load does not read them again.
    if (!gWinSockLoaded.load()) {
        gLinkFailures = ZPReadSettingInt("DEBUG", "LinkFailures", 0);
        gLinkTracebacks = ZPReadSettingInt("DEBUG", "LinkTracebacks", 0);
        gWinSockLoaded = true;
    }
    gWinSockUsers++;
    return true;
}

void ReleaseWinSock() {
    // The check keeps a release without a matching load from taking the count below zero.
    if (gWinSockUsers.load() > 0) gWinSockUsers--;
}

bool WinSockLoaded() { return gWinSockLoaded.load(); }

// ---------------------------------------------------------------------------------------------
// Host look-up

struct tLookupRequest {
    int32_t result = 0;
    char* hostName = nullptr;
    ZPIPAddr address{};
    // 1 while the thread works, 0 when the result is ready, -1 when the holder has given up. At 0
    // the holder frees the request, at -1 the thread does.
    int32_t state = 1;
    std::mutex lock;
};

static void FromSockaddr(const struct sockaddr* sa, ZPIPAddr* out) {
    if (sa->sa_family == AF_INET) {
        IPAddrFromBytes(*out, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        // IPAddrFromBytes with 4 bytes needs an IPv4-form address: build it directly.
        uint32_t v4 = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
        IPAddrFromV4(*out, v4);
    } else {
        IPAddrFromBytes(*out, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    }
}

// Prefers IPv4 wherever it stands in the list: for IPv6 A, IPv6 B, IPv4 C the result is C, and
// without C it is A. An IPv6 entry that holds an IPv4-form address ends the search too. Returns
// false, with out untouched, when neither family is present.
bool MGPSelectAddress(const struct addrinfo* list, ZPIPAddr* out) {
    bool haveV6 = false;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            FromSockaddr(ai->ai_addr, out);
            return true;
        }
        if (ai->ai_family == AF_INET6 && !haveV6) {
            FromSockaddr(ai->ai_addr, out);
            haveV6 = true;
            if (IPAddrIsV4(*out)) return true;
        }
    }
    return haveV6;
}

static uint32_t HostLookupThread(void* param) {
    tLookupRequest* r = static_cast<tLookupRequest*>(param);
    addrinfo hints{};
    // Without a socket type getaddrinfo may list the same address once for each type. The family
    // stays unspecified, so both IPv4 and IPv6 answers come back.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(r->hostName, nullptr, &hints, &list);
    int32_t result;
    ZPIPAddr addr{};
    if (rc != 0) {
        result = (rc == EAI_AGAIN) ? TranslateSocketError(kWSATryAgain, 0)
                                   : TranslateSocketError(kWSAHostNotFound, 0);
    } else {
        result = MGPSelectAddress(list, &addr) ? 0 : kMGPErrUnreachable;
        freeaddrinfo(list);
    }
    bool cancelled;
    {
        // The cancel check and the publishing of the result share one lock, so Cancel either finds
        // state 0 or sets -1 before this check. Once state 0 is visible the holder may free the
        // request, so the thread goes by its local flag afterwards and does not touch the request
        // again.
        std::lock_guard<std::mutex> g(r->lock);
        cancelled = r->state == -1;
        r->result = cancelled ? kMGPErrLookupCancelled : result;
        r->address = addr;
        if (!cancelled) r->state = 0;
    }
    // A cancelled request is never read again by its holder: the thread frees it.
    if (cancelled) {
        std::free(r->hostName);
        delete r;
    }
    return 0;
}

namespace HostLookup {

void Init(tHostLookup* h) {
    IPAddrClear(h->address);
    h->request = nullptr;
    h->status = -1;
    LoadWinSock();
}

ZPErr Start(tHostLookup* h, const char* hostName) {
    // One look-up at a time: a finished one must first be collected by Poll before the next can
    // start.
    if (h->request) return kMGPErrLookupBusy;
    tLookupRequest* r = new (std::nothrow) tLookupRequest;
    if (!r) return kMGPErrMemory;
    // The thread gets its own copy of the name, so the caller's string need not outlive this call.
    r->hostName = strdup(hostName ? hostName : "");
    if (!r->hostName) {
        delete r;
        return kMGPErrMemory;
    }
    h->request = r;
    h->status = 1;
    ZPThreadHandle t = ZPCreateThread(HostLookupThread, r, 16384 * 4, 0, 1, nullptr);
    if (!t) return kMGPErrMemory;
    // Nobody waits on the handle; completion is learned from the request's state.
    ZPThreadClose(t);
    return 0;
}

// Returns 1 while the look-up runs. The call that finds it finished copies the result and frees
// the request; later calls return the stored status.
ZPErr Poll(tHostLookup* h) {
    tLookupRequest* r = h->request;
    if (!r) return h->status;
    {
        std::lock_guard<std::mutex> g(r->lock);
        if (r->state != 0) return h->status;
    }
    h->address = r->address;
    h->status = r->result;
    std::free(r->hostName);
    delete r;
    h->request = nullptr;
    return h->status;
}

void Cancel(tHostLookup* h) {
    tLookupRequest* r = h->request;
    if (!r) return;
    h->status = kMGPErrLookupCancelled;
    bool finished;
    {
        std::lock_guard<std::mutex> g(r->lock);
        finished = r->state == 0;
        // Ownership passes to the thread here, which frees the request when getaddrinfo returns;
        // that call cannot be interrupted.
        if (!finished) r->state = -1;
    }
    if (finished) {  // the thread is gone; nobody else frees it
        std::free(r->hostName);
        delete r;
        h->request = nullptr;
    }
}

void Dispose(tHostLookup* h) {
    Cancel(h);
    // Drops the pointer to a request that its thread still owns, without freeing it. The release
    // below pairs with the load in Init.
    h->request = nullptr;
    ReleaseWinSock();
}

}  // namespace HostLookup

ZPErr LookupHostSync(const char* hostName, ZPIPAddr* out) {
    if (!hostName || !*hostName || !out) return kMGPErrUnreachable;
    LoadWinSock();
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    ZPErr err = kMGPErrUnreachable;
    // Cleared before resolving, so a failed look-up does not leave an old address in out.
    IPAddrClear(*out);
    if (getaddrinfo(hostName, nullptr, &hints, &list) == 0) {
        if (MGPSelectAddress(list, out) && !IPAddrIsAny(*out)) err = 0;
        freeaddrinfo(list);
    }
    ReleaseWinSock();
    return err;
}
