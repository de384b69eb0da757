// The TCP connection over the MGP stack's CSerTCP transport.
#include "tcpconn/tcp_conn.h"

#include <openssl/crypto.h>

#include <sys/epoll.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "mgp/mgp_profile.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/ser_ssl.h"
#include "zp/zp_clock.h"
#include "zp/zp_console.h"
#include "zp/zp_task.h"
#include "zp/zp_wait.h"

namespace {

// The flag that gNetworkAlive points to until a caller supplies one. It stays 1, so without a
// caller's flag the waits in this code end by their deadlines or by the transport's answers.
int32_t gAlwaysAlive = 1;
// Never null: TCPConnInit replaces a null argument by gAlwaysAlive, so TCPNetworkAlive can read
// through it unchecked.
int32_t* gNetworkAlive = &gAlwaysAlive;
char gDefaultBind[kTCPBindAddressMax + 1] = {0};
char gLocalIPText[65] = {0};

constexpr uint32_t kWriteWaitTicks = 1800;  // 30 s for the previous write to leave
constexpr int32_t kDriverBuffer = 65536;
// The longest sleep of a closing connection between two looks at it (its socket's events end it).
constexpr uint32_t kCloseWaitMs = 10;

// Ticks are sixtieths of a second, so callers holding seconds multiply by 60: a limit of 5 s
// becomes 300 ticks, and kWriteWaitTicks of 1800 is 30 s.
ZPTimeout StartDeadline(uint64_t ticks) {
    ZPTimeout t;
    ZPTimeoutInit(&t);
    ZPTimeoutStartTicks(&t, ticks);
    return t;
}

// A text that is an IP address in canonical form (at most 39 characters, which the transport
// keeps whole); false when it does not parse.
bool CanonicalAddress(const char* text, char* out, size_t size) {
    // No error is taken from the parser here; a failed parse is recognised by the any-address it
    // leaves in a. That is why the two genuine spellings of that address have to be let through by
    // comparing the text itself.
    ZPIPAddr a;
    IPAddrFromText(a, text, 0);
    if (IPAddrIsAny(a)) {
        // "0.0.0.0" and "::" are valid spellings of the any-address.
        if (std::strcmp(text, "0.0.0.0") != 0 && std::strcmp(text, "::") != 0) return false;
    }
    IPAddrToText(out, size, a, kZPIPTextDotted);
    return true;
}

// A socket wait's limit: as a timed yield takes it (at most 600000 ms; longer asks get 60 s).
uint32_t WaitMicros(uint32_t millis) { return (millis > 600000 ? 60000 : millis) * 1000; }

// The transport saw end of input but the line is not closed: the peer shut only its sending
// side and still reads what we send.
bool PeerOnlyShutSending(CSerTCP* d) { return d->InputEnded() && d->State() != kTCPClosed; }

}  // namespace

void TCPSetSocketEventHook(TCPSocketEventHook hook) { gSocketMonitor.SetEventHook(hook); }

// A wait of 0 only gives up the processor, 1 is the shortest sleep (one microsecond), and larger
// values are milliseconds. WaitClosing also compares fWait with this function's address to learn
// whether a connection has a wait procedure of its own.
int TCPConnDefaultWait(uint32_t wait, int64_t) {
    if (wait == 0)
        ZPTaskYield();
    else if (wait == 1)
        ZPTaskYieldMicros(1, true);
    else
        ZPTaskYieldMillis(wait, false);
    return 1;
}

// The pointer itself is kept, not the value, so the caller's flag must stay valid until TCPConnEnd
// or another TCPConnInit replaces it.
ZPErr TCPConnInit(int32_t* networkAlive) {
    gNetworkAlive = networkAlive ? networkAlive : &gAlwaysAlive;
    LoadWinSock();
    return 0;
}

// The counterpart of TCPConnInit. Once it returns, gNetworkAlive points at the built-in flag again
// and the caller's flag is no longer read.
void TCPConnEnd() {
    CSerSSL::DropSharedContexts();
    gSocketMonitor.SetEventHook(nullptr);
    ReleaseWinSock();
    gNetworkAlive = &gAlwaysAlive;
}

// Reads the flag anew at each call, so a wait loop that is already running notices at its next
// turn that the network went down.
bool TCPNetworkAlive() { return *gNetworkAlive != 0; }

// Sets the address for listeners created without one of their own. Null or empty text clears it; a
// refused text returns false and leaves the earlier default in force.
bool SetDefaultBindAddress(const char* text) {
    if (!text || !*text) {
        gDefaultBind[0] = 0;
        return true;
    }
    // Checked before the copy below, which would otherwise cut a long text silently and store a
    // different address.
    if (std::strlen(text) > kTCPBindAddressMax) {
        ZPConsolePrintf("Bind address \"%.64s\" is too long; ignored.\n", text);
        return false;
    }
    char canon[64];
    if (!CanonicalAddress(text, canon, sizeof canon)) {
        ZPConsolePrintf("Bind address \"%.64s\" is not an IP address; ignored.\n", text);
        return false;
    }
    // The caller's spelling is stored, so GetDefaultBindAddress returns what was set. canon served
    // only as a check here; CreateListener makes the canonical form again for the transport.
    std::snprintf(gDefaultBind, sizeof gDefaultBind, "%s", text);
    return true;
}

const char* GetDefaultBindAddress() { return gDefaultBind; }

CTCPConn::CTCPConn(TCPWaitProc wait, int64_t userData)
    : fWait(wait ? wait : TCPConnDefaultWait), fUserData(userData) {}

// Builds the connection for a client that listener l accepted. The new object owns driver from
// here on and takes port and TLS settings from l, but not its wait procedure: it starts with the
// default one.
CTCPConn::CTCPConn(const CTCPConn& l, CSerTCP* driver)
    : fDriver(driver),
      fPort(l.fPort),
      fListenPool(l.fListenPool),
      fSecure(l.fSecure),
      fCertName(l.fCertName),
      fWait(TCPConnDefaultWait),
      fUserData(0) {
    std::memcpy(fTLSDisable, l.fTLSDisable, sizeof fTLSDisable);
}

// Abortive, so destroying a connection does not wait for a pending write or for the peer. A caller
// who wants the last bytes delivered calls Close(false, ...) first.
CTCPConn::~CTCPConn() {
    if (fDriver) Close(true, 0);
}

// Deletes the transport and resets the state tied to it. It may be called with no driver, as after
// a failed allocation, since deleting null does nothing.
void CTCPConn::DropDriver() {
    delete fDriver;
    fDriver = nullptr;
    fListenSocket[0] = fListenSocket[1] = -1;
    // WriteAsync was given the address of this pointer to set, so it must not go on pointing at
    // the state of a deleted transport; other methods dereference it without a check.
    fPendingWrite = &fNoPending;
    fConnecting = 0;
    fEvents = 0;
    fWriteActive = 0;
    fWriteWaiting = 0;
}

// Opens the transport and waits for the connection. An async caller gets kTCPErrConnecting and
// repeats the call until the result is something else. The deadline starts anew in each call, so
// limitSeconds bounds one call and not the whole async series.
ZPErr CTCPConn::Connect(const char* server, uint16_t port, uint32_t limitSeconds, bool async) {
    ZPTimeout deadline = StartDeadline(uint64_t(limitSeconds) * 60);
    ZPErr r = 0;
    // A repeated async call skips the open and only looks again at the attempt under way. Any
    // other call drops the existing transport and starts afresh.
    if (!(async && fConnecting)) {
        if (fDriver) DropDriver();
        fConnecting = 1;
        fPort = port;
        char text[1025];
        std::snprintf(text, sizeof text, "TCPREMPORT=%u\nTCPRXBUF=%d\nTCPTXBUF=%d\nSERVER=\"%s\"\n", unsigned(port),
                      kDriverBuffer, kDriverBuffer, server ? server : "");
        fDriver = new (std::nothrow) CSerTCP;
        if (!fDriver) {
            DropDriver();
            return kTCPErrMemory;
        }
        tMGPProfile profile;
        profile.profile = text;
        r = fDriver->Open(&profile, 0);
        if (r) {
            DropDriver();
            return r;
        }
    }
    // Each turn lets the transport work through Idle and then asks for its state: 0 is connected,
    // 1 is still under way, and any other value is an error that ends the attempt.
    for (;;) {
        r = fDriver->Idle();
        if (r) break;
        ZPErr c = fDriver->Status(tsConnect);
        if (c == 0) {
            fConnecting = 0;
            return 0;
        }
        if (c != 1) {
            r = c;
            break;
        }
        // Looked at after the status, so a connection that completed just as the time ran out
        // still counts as a success.
        if (ZPTimeoutExpired(&deadline) || !TCPNetworkAlive()) {
            r = kTCPErrTimeout;
            break;
        }
        // Leaves without DropDriver: the driver and fConnecting must survive for the next call to
        // carry on with them.
        if (async) return kTCPErrConnecting;
        Wait(1);
    }
    // Every failure in the loop ends here without a driver and with fConnecting cleared, so the
    // next call opens a new connection.
    DropDriver();
    return r;
}

ZPErr CTCPConn::ConnectIPv4(uint32_t v4, uint16_t port, uint32_t limitSeconds, bool async) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", v4 >> 24, (v4 >> 16) & 255, (v4 >> 8) & 255, v4 & 255);
    return Connect(text, port, limitSeconds, async);
}

ZPErr CTCPConn::ConnectAddr(const ZPIPAddr& addr, uint16_t port, uint32_t limitSeconds, bool async) {
    char text[64];
    IPAddrToText(text, sizeof text, addr, kZPIPTextDotted);
    return Connect(text, port, limitSeconds, async);
}

// In async mode the unfinished results of Connect are passed through, and the call that finds the
// connection made also runs the TLS handshake. limitSeconds covers connecting only; the handshake
// has its own deadline.
ZPErr CTCPConn::ConnectTLS(const char* server, uint16_t port, uint32_t limitSeconds, bool async,
                           const char* certName) {
    ZPErr r = Connect(server, port, limitSeconds, async);
    return r ? r : NegotiateTLS(certName);
}

ZPErr CTCPConn::ConnectAddrTLS(const ZPIPAddr& addr, uint16_t port, uint32_t limitSeconds, bool async,
                               const char* certName) {
    char text[64];
    IPAddrToText(text, sizeof text, addr, kZPIPTextDotted);
    return ConnectTLS(text, port, limitSeconds, async, certName);
}

// Upgrades an open connection as the client. A second transport is prepared beside the plain one,
// takes over its socket for the handshake, and gives it back if that fails, so after an error the
// connection still has its former driver.
ZPErr CTCPConn::NegotiateTLS(const char* certName, const char* verifyHost, bool opportunistic,
                             std::string_view alpn) {
    if (!fDriver) return kTCPErrNoDriver;
    // Saved because SwapDriver resets fPendingWrite; the failure path needs it to follow a write
    // of the old transport again.
    int16_t* pending = fPendingWrite;
    CSerTCPSSL* t = new (std::nothrow) CSerTCPSSL;
    if (!t) return kTCPErrMemory;
    t->SetDisable(kNoSSL2, true);
    t->SetVerifyHost(verifyHost);
    t->SetOpportunistic(opportunistic);
    t->SetALPN(alpn.data(), alpn.size());
    SSL_CTX* ctx = nullptr;
    // Built before the swap, so a certificate or context problem leaves the connection untouched.
    ZPErr r = t->InitClientCTX(certName, &ctx);
    if (r) {
        delete t;
        return r;
    }
    CSerTCP* old = SwapDriver(t);
    t->StartHandshakeDeadline();
    bool ok = t->Connect(t, ctx);
    t->EndHandshakeDeadline();
    if (ok) {
        // After the swap old holds the socket t was created with, not the connection's, so it can
        // go.
        delete old;
        fSecure = 1;
        return 0;
    }
    InetSvcLog(1, "CTCPConn::NegotiateTLS: failed");
    // Swap back before deleting t: the live socket returns to old, and t is destroyed with its
    // own.
    SwapDriver(old);
    fPendingWrite = pending;
    delete t;
    return kTCPErrTLS;
}

// Upgrades an open connection as the server. Returning 0 means that the TLS transport is in place
// with its handshake deadline running; IsTLSEstablished tells when the handshake is done. If plain
// is given, the caller receives the old transport and owns it, to hand to ReturnToPlain or delete.
ZPErr CTCPConn::AcceptTLS(const char* certName, const bool* disable, std::string_view answer, CSerTCP** plain) {
    if (plain) *plain = nullptr;
    if (!fDriver) return kTCPErrNoDriver;
    std::unique_ptr<CSerTCPSSL> tls(new (std::nothrow) CSerTCPSSL);
    if (!tls) return kTCPErrMemory;
    // Without a list from the caller only the kNoSSL2 entry is switched on.
    for (int i = 0; i < 5; i++) tls->SetDisable(i, disable ? disable[i] : i == kNoSSL2);
    tls->SetCertName(certName);
    SSL_CTX* ctx = nullptr;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    // The context comes before the answer: if it cannot be had, nothing has been sent that
    // promises the client TLS.
    if (tls->SharedServerCTX(certName, &ctx, &cert, &key)) return kTCPErrTLSContext;
    tls->AdoptServerContext(ctx, cert, key);
    if (!answer.empty()) {
        // Goes through the old transport, hence unencrypted, and must have left before the swap
        // below, which gives that transport's socket away and forgets its pending write.
        if (Send(answer.data(), uint32_t(answer.size()))) return kTCPErrClosed;
        // Until the answer has left (for at most 30 s, asleep between the socket's events); a
        // closed connection ends the wait.
        bool closed = false;
        ZPErr w = ZPWaitUntil(
            [&] {
                uint16_t ev = PollEvents();
                closed = (ev & kTCPEventClosed) != 0;
                return closed || (ev & kTCPEventWrite) != 0;
            },
            [this](uint32_t) { WaitForEvent(100); }, ZPWaitLimit{.millis = 30000});
        if (closed || w) return kTCPErrClosed;
    }
    if (tls->PreAccept(tls.get(), ctx, cert, key)) return kTCPErrTLS;
    // No TLS 1.3 session tickets on an upgraded connection: they reach the client after its
    // handshake, when it has nothing to read until it sends its first command, and a client
    // whose reader thread blocks on them (imaplib2, hence offlineimap) never sends that command.
    tls->NoSessionTickets();
    tls->StartHandshakeDeadline();
    // Up to this point the unique_ptr deletes the TLS transport on each early return and the plain
    // one stays in use. From here fDriver owns it.
    CSerTCP* old = SwapDriver(tls.release());
    fSecure = 1;
    if (plain)
        *plain = old;
    else
        delete old;
    return 0;
}

// Puts driver in place and returns the former one, which the caller then owns. The two exchange
// sockets, so the new transport continues on the live connection. Without a former driver, or with
// null as the new one, no socket moves.
CSerTCP* CTCPConn::SwapDriver(CSerTCP* driver) {
    CSerTCP* old = fDriver;
    if (old && driver) {
        ZPSocket s = old->GetSocket();
        old->SetSocket(driver->GetSocket());
        driver->SetSocket(s);
    }
    fDriver = driver;
    // The old pointer may refer to the transport that is leaving and that the caller may delete at
    // once.
    fPendingWrite = &fNoPending;
    return old;
}

// Undoes AcceptTLS with the transport it handed out. The swap gives plain the live socket, the TLS
// transport is deleted, and this object owns plain again. Null changes nothing.
void CTCPConn::ReturnToPlain(CSerTCP* plain) {
    if (!plain) return;
    delete SwapDriver(plain);
    fSecure = 0;
}

// Waits while the last write is still under way, which the transport shows by the value 1. Both an
// expired deadline and a dead network are reported as kTCPErrClosed.
ZPErr CTCPConn::WaitPreviousWrite(const ZPTimeout* deadline) {
    // Tells PollEvents, should it be called from the wait procedure, to leave the completion
    // alone; otherwise it would clear fWriteActive and report the write in the middle of this
    // wait.
    fWriteWaiting = 1;
    while (fWriteActive && *fPendingWrite == 1) {
        Wait(0);
        // The driver is looked up again after each wait because the connection may have been
        // closed meanwhile.
        ZPErr r = fDriver ? fDriver->Idle() : kTCPErrClosed;
        if (!r && (ZPTimeoutExpired(deadline) || !TCPNetworkAlive())) r = kTCPErrClosed;
        if (r) {
            // The write is given up, and the event is kept for the next PollEvents so that whoever
            // waits for its end still hears of it.
            fEvents |= kTCPEventWrite;
            fWriteActive = 0;
            fWriteWaiting = 0;
            return r;
        }
    }
    fWriteWaiting = 0;
    return 0;
}

// Checks that a write can start now and first lets the previous one finish, so Send has at most
// one write outstanding.
ZPErr CTCPConn::PrepareWrite() {
    ZPTimeout deadline = StartDeadline(kWriteWaitTicks);
    if (!fDriver) return kTCPErrNoDriver;
    if (fConnecting) return kTCPErrConnecting;
    uint32_t flags = 0;
    ZPErr r = fDriver->GetStatus(&flags, nullptr);
    // A peer that only shut its sending side (a client that sends QUIT and then ends its
    // output) still reads: the reply goes out until the peer really closes.
    if (r == kTCPErrClosed && PeerOnlyShutSending(fDriver)) r = 0, flags = kSerOpen;
    if (r) return r;
    if (!(flags & kSerOpen)) return kTCPErrClosed;
    r = WaitPreviousWrite(&deadline);
    if (r) return r;
    // WaitPreviousWrite may have let other code run, so the driver is checked once more before
    // Send uses it.
    return fDriver ? 0 : kTCPErrNoDriver;
}

// Starts the write and returns; its completion shows later as kTCPEventWrite from PollEvents.
// fBytesSent grows before the transport takes the data, so it includes a write that is then
// refused.
ZPErr CTCPConn::Send(const void* buffer, uint32_t length) {
    ZPErr r = PrepareWrite();
    if (r) return r;
    fWriteActive = 1;
    fBytesSent += length;
    return fDriver->WriteAsync(buffer, int32_t(length), &fPendingWrite);
}

// The 16-bit form of ReadLarge: the room offered is at most 65535, so the count read fits back
// into length.
ZPErr CTCPConn::Read(void* buffer, uint16_t* length) {
    size_t n = *length;
    ZPErr r = ReadLarge(buffer, &n);
    *length = uint16_t(n);
    return r;
}

// length brings the room and returns the count; it is zeroed first, so it is 0 after errors too.
// An open connection with no data gives kTCPErrNothingToRead, which is distinct from
// kTCPErrClosed.
ZPErr CTCPConn::ReadLarge(void* buffer, size_t* length) {
    size_t room = *length;
    *length = 0;
    if (!fDriver) return kTCPErrNoDriver;
    if (fConnecting) return kTCPErrConnecting;
    uint32_t flags = kSerBytesIn;
    int32_t count = 0;
    ZPErr r = fDriver->GetStatus(&flags, &count);
    if (r) return r;
    if (!(flags & kSerOpen)) return kTCPErrClosed;
    if (!(flags & kSerBytesIn) || count == 0) return kTCPErrNothingToRead;
    // The transport counts in a signed 32-bit integer. Room for 3000000000 bytes is offered as
    // 2147483647; an uncut value would turn negative.
    int32_t n = int32_t(room > 0x7FFFFFFF ? 0x7FFFFFFF : room);
    r = fDriver->Read(buffer, &n);
    if (r) return r;
    *length = size_t(n);
    fBytesReceived += uint64_t(n);
    return 0;
}

// Runs the transport once and returns what has happened since the last call. Write completion is
// reported once, while kTCPEventRead comes back at each poll as long as bytes are waiting.
uint16_t CTCPConn::PollEvents() {
    uint16_t ev = fEvents;
    fEvents = 0;
    if (!fDriver) return kTCPEventClosed;
    // Connect drives the transport itself while fConnecting is set.
    if (fConnecting) return 0;
    if (!TCPNetworkAlive()) return kTCPEventClosed;
    ZPErr r = fDriver->Idle();
    uint32_t flags = 0;
    int32_t count = 0;
    if (r == 0) {
        // Clearing fWriteActive along with the report keeps the same completion from being
        // reported twice.
        if (fWriteActive && !fWriteWaiting && *fPendingWrite != 1) {
            ev |= kTCPEventWrite;
            fWriteActive = 0;
        }
        flags = kSerBytesIn;
        r = fDriver->GetStatus(&flags, &count);
    }
    // With kTCPEventInputEnded beside kTCPEventClosed a handler can tell that the peer still
    // reads; PrepareWrite lets a last reply out in the same state.
    if (r == kTCPErrClosed && PeerOnlyShutSending(fDriver)) return uint16_t(ev | kTCPEventClosed | kTCPEventInputEnded);
    if (r == kTCPErrClosed || (r == 0 && !(flags & kSerOpen))) return uint16_t(ev | kTCPEventClosed);
    // Errors other than a close are not events; what was gathered so far is still returned.
    if (r) return ev;
    if ((flags & kSerBytesIn) && count > 0) ev |= kTCPEventRead;
    return ev;
}

// Sleeps on the socket only under the default wait. A connection with its own wait procedure gets
// that called instead, so its owner's work goes on during the close.
void CTCPConn::WaitClosing(ZPSocket s, uint32_t millis) {
    if (fWait == TCPConnDefaultWait)
        TCPWaitSocket(s, millis);
    else
        Wait(1);
}

// Closes and deletes the transport. An abortive close skips both waits; otherwise the pending
// write may leave first, and then the peer is given time to close.
ZPErr CTCPConn::Close(bool abortive, uint16_t limitSeconds) {
    ZPTimeout deadline = StartDeadline(uint64_t(limitSeconds) * 60);
    if (!fDriver) return 0;
    CSerTCP* d = fDriver;
    // Taken out of the object while the close waits: a call arriving from the wait procedure finds
    // no driver, and a nested Close returns 0 instead of closing twice.
    fDriver = nullptr;
    ZPErr r = 0;
    bool failed = false;
    if (!abortive) {
        while (d->writeBusy && *d->writeBusy == 1 && !ZPTimeoutExpired(&deadline) && TCPNetworkAlive()) {
            r = d->Idle();
            // Idle's -1 is not treated as an error here, so the wait goes on.
            if (r == -1) r = 0;
            if (r) {
                failed = true;
                break;
            }
            r = d->Status(tsError);
            if (r == kTCPErrClosed && PeerOnlyShutSending(d)) r = 0;
            if (r) {
                failed = true;
                break;
            }
            WaitClosing(d->GetSocket(), kCloseWaitMs);
        }
    }
    // After an error during the wait there is nothing to finish politely, and the transport is
    // only deleted.
    if (!failed) {
        d->Close(true);
        if (!abortive && TCPNetworkAlive()) {
            r = d->Idle();
            if (r == -1) r = 0;
            if (r == 0) {
                // Read and discard what the peer still sends until it closes (so that unread
                // bytes do not turn the close into a reset that could destroy our last reply),
                // within the close limit and at most two seconds: a peer that keeps its side
                // open must not hold a handler for the whole limit.
                ZPTimeout drain = StartDeadline(120);
                for (;;) {
                    // 1 means that the close is still under way; any other status ends the drain.
                    ZPErr c = d->Status(tsClose);
                    if (c != 1 || ZPTimeoutExpired(&deadline) || ZPTimeoutExpired(&drain) || !TCPNetworkAlive()) break;
                    WaitClosing(d->GetSocket(), kCloseWaitMs);
                }
            }
        }
    }
    // Put back only so that DropDriver deletes it and resets the related fields.
    fDriver = d;
    DropDriver();
    return r;
}

void CTCPConn::WaitForEvent(uint32_t millis) {
    // A write that left at once has no socket event to come: its completion waits to be
    // reported by the next poll, so there is nothing to sleep for.
    if (WriteAwaitsPoll()) {
        ZPTaskYield();
        return;
    }
    TCPWaitSocket(fDriver ? fDriver->GetSocket() : kInvalidSocket, millis);
}

// Tells without sleeping or consuming events whether a poll would find something. An error from
// BytesAvailable counts as ready, so that the caller polls and learns of it.
bool CTCPConn::Ready() {
    if (WriteAwaitsPoll()) return true;
    if (!fDriver || fConnecting) return false;
    int32_t n = 0;
    return fDriver->BytesAvailable(&n) != 0 || n > 0;
}

// Sleeps until either connection has a socket event or the time is up, as a relay between two
// peers needs. Either pointer may be null; its place is then filled with kInvalidSocket.
void CTCPConn::WaitForEither(CTCPConn* a, CTCPConn* b, uint32_t millis) {
    for (CTCPConn* c : {a, b}) {
        // A finished write that no poll has reported yet brings no socket event, so sleeping here
        // would delay it by up to the whole limit.
        if (c && c->fWriteActive && *c->fPendingWrite != 1) {
            ZPTaskYield();
            return;
        }
    }
    ZPSocket both[2] = {a && a->fDriver ? a->fDriver->GetSocket() : kInvalidSocket,
                        b && b->fDriver ? b->fDriver->GetSocket() : kInvalidSocket};
    gSocketMonitor.Wait(both, 2, WaitMicros(millis));
}

ZPSocket CTCPConn::Socket() const { return fDriver ? fDriver->GetSocket() : kInvalidSocket; }

// WaitMicros keeps the product within 32 bits: 600000 ms gives 600000000 microseconds, while
// 700000 ms is cut to 60 s.
void TCPWaitSocket(ZPSocket s, uint32_t millis) { gSocketMonitor.Wait(&s, 1, WaitMicros(millis)); }

ZPErr CTCPConn::SetSockOption(int32_t option) {
    if (!fDriver) return kTCPErrClosed;
    return fDriver->Control(option);
}

// Opens a listening transport, dropping any earlier one. Port, pool setting and address are kept
// in the object so that Listen can rebuild the listener after a failure.
ZPErr CTCPConn::CreateListener(uint16_t port, uint32_t listenPool, const char* bindAddress) {
    if (fDriver) DropDriver();
    fSecure = 0;
    fPort = port;
    fListenPool = listenPool;
    // Null takes the default address, whereas an empty string overrides it and leaves the BINDADDR
    // line out.
    const char* bind = bindAddress ? bindAddress : gDefaultBind;
    if (std::strlen(bind) > kTCPBindAddressMax) {
        InetSvcLog(1, "CTCPConn::CreateListener - bind address \"%.64s\" is too long", bind);
        return kTCPErrBadArgument;
    }
    std::snprintf(fBindAddress, sizeof fBindAddress, "%s", bind);
    char canon[64] = {0};
    if (fBindAddress[0] && !CanonicalAddress(fBindAddress, canon, sizeof canon)) {
        InetSvcLog(1, "CTCPConn::CreateListener - bind address \"%s\" is not an IP address", fBindAddress);
        return kTCPErrBadArgument;
    }
    if (fCertName && *fCertName) {
        // A secure listener: its transport builds the server context when it opens.
        CSerTCPSSL* t = new (std::nothrow) CSerTCPSSL;
        if (t) {
            t->SetCertName(fCertName);
            for (int i = 0; i < 5; i++) t->SetDisable(i, fTLSDisable[i] != 0);
            fSecure = 1;
        }
        fDriver = t;
    } else {
        fDriver = new (std::nothrow) CSerTCP;
    }
    if (!fDriver) {
        DropDriver();
        return kTCPErrMemory;
    }
    char text[1025];
    int n = std::snprintf(text, sizeof text, "TCPLOCPORT=%u\nTCPLISTEN=1\nTCPRXBUF=%d\nORIG=0\nMODEM=0\nLISTENPOOL=%d\n",
                          unsigned(port), kDriverBuffer, listenPool ? 1 : 0);
    // snprintf returns the length it wanted to write, so a value of sizeof text or more would make
    // the remaining size wrap around.
    if (canon[0] && n > 0 && size_t(n) < sizeof text)
        std::snprintf(text + n, sizeof text - size_t(n), "BINDADDR=%s\n", canon);
    tMGPProfile profile;
    profile.profile = text;
    // The transport registers its sockets with the socket monitor, appending them; the ones
    // added during the open are this listener's (only the kernel thread makes sockets).
    uint32_t before = gSocketMonitor.Count();
    ZPErr r = fDriver->Open(&profile, 1);
    if (r) {
        DropDriver();
        return r;
    }
    uint32_t after = gSocketMonitor.Count();
    // With 3 sockets registered before the open and 5 after it, entries 3 and 4 are taken. The
    // bound on k protects the two places of fListenSocket.
    for (uint32_t i = before, k = 0; i < after && k < 2; i++) fListenSocket[k++] = gSocketMonitor.At(i);
    return 0;
}

// Makes one attempt to fetch a waiting client and returns null when there is none. The caller owns
// the returned connection. If the transport fails or is absent, the call rebuilds the listener and
// returns null; clients are picked up by later calls.
CTCPConn* CTCPConn::Listen() {
    if (fDriver) {
        ZPErr r = fDriver->Idle();
        if (r == 0) {
            CSerIO* io = nullptr;
            r = fDriver->GetNewConnection(&io);
            if (r || !io) return nullptr;
            CSerTCP* t = dynamic_cast<CSerTCP*>(io);
            if (!t) {
                delete io;
                return nullptr;
            }
            CTCPConn* c = new (std::nothrow) CTCPConn(*this, t);
            if (!c) {
                InetSvcLog(1, "CTCPConn::Listen - new TCPConn() out of memory");
                // No connection object was made to take over the transport, so it is deleted here.
                delete t;
            }
            return c;
        }
        InetSvcLog(1, "CTCPConn::Listen - Idle() returned rc=%d", int(r));
        // The failed transport has to go first, so that the new listener can take the same port.
        Close(true, 0);
    } else {
        InetSvcLog(1, "CTCPConn::Listen - SerTCP is NULL");
    }
    char bind[sizeof fBindAddress];
    // CreateListener formats its argument into fBindAddress; passing that same buffer would make
    // snprintf read and write overlapping memory.
    std::memcpy(bind, fBindAddress, sizeof bind);
    ZPErr r = CreateListener(fPort, fListenPool, bind[0] ? bind : nullptr);
    if (r) {
        InetSvcLog(1, "CTCPConn::Listen - CreateListener() returned rc=%d", int(r));
        if (fDriver) {
            InetSvcLog(1, "CTCPConn::Listen - CreateListener() error, SerTCP not NULL");
            DropDriver();
        }
    }
    return nullptr;
}

uint16_t CTCPConn::ListeningPort() { return fDriver ? fDriver->LocalPort() : 0; }

// Fetched once and then kept, so the text remains available after the driver is gone. A failed
// fetch leaves it empty, and the next call tries again.
const char* CTCPConn::GetPeerIPText() {
    if (fPeerText[0] || !fDriver) return fPeerText;
    if (fDriver->GetAddrStr(2, fPeerText, sizeof fPeerText) != 0) fPeerText[0] = 0;
    return fPeerText;
}

// Parsed from the text at first use and kept; the any-address stands for "not known yet".
void CTCPConn::GetPeerAddr(ZPIPAddr* out) {
    if (IPAddrIsAny(fPeerAddr)) IPAddrParse(fPeerAddr, GetPeerIPText());
    *out = fPeerAddr;
}

// The result lies in one buffer shared by all connections and holds only until the next call on
// any of them.
const char* CTCPConn::GetLocalIPText() {
    gLocalIPText[0] = 0;
    if (fDriver && fDriver->GetAddrStr(0, gLocalIPText, sizeof gLocalIPText) != 0) gLocalIPText[0] = 0;
    return gLocalIPText;
}

const char* CTCPConn::GetTLSLibVersion() const { return fDriver ? CSerSSL::GetLibraryVersion() : ""; }

namespace {
// Null for a plain transport and for no driver at all, which lets the getters below answer with an
// empty text or 0 in both cases.
const CSerTCPSSL* TLSOf(CSerTCP* d) { return dynamic_cast<const CSerTCPSSL*>(d); }
}  // namespace

// Having a TLS transport is not enough: AcceptTLS installs it before the handshake has finished,
// so the transport is asked as well.
bool CTCPConn::IsTLSEstablished() const {
    const CSerTCPSSL* t = TLSOf(fDriver);
    return fSecure && t && t->Established();
}
const char* CTCPConn::GetCipherName() const {
    const CSerTCPSSL* t = TLSOf(fDriver);
    return t ? t->GetCipherName() : "";
}
std::string CTCPConn::GetALPN() const {
    const CSerTCPSSL* t = TLSOf(fDriver);
    return t && fSecure ? t->SelectedALPN() : std::string();
}
const char* CTCPConn::GetTLSVersion() const {
    const CSerTCPSSL* t = TLSOf(fDriver);
    return t ? t->GetVersion() : "";
}
int32_t CTCPConn::GetCipherBits() const {
    const CSerTCPSSL* t = TLSOf(fDriver);
    return t ? t->GetCipherBits() : 0;
}
int32_t CTCPConn::GetCipherAlgBits() const {
    const CSerTCPSSL* t = TLSOf(fDriver);
    return t ? t->GetCipherAlgBits() : 0;
}
int CTCPConn::GetTLSInfo(int item, char* buffer, size_t size) const {
    const CSerTCPSSL* t = TLSOf(fDriver);
    return t ? t->GetTLSInfo(item, buffer, size) : 0;
}
