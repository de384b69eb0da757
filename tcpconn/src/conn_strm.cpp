// The connection stream: buffered bytes over one connection, without lines or logging.
#include <algorithm>
#include <cstring>

#include "tcpconn/cmd_strm.h"
#include "tcpconn/inet_svc.h"
#include "zp/zp_clock.h"
#include "zp/zp_task.h"
#include "zp/zp_wait.h"

namespace {

// The pause of a send waiting for room: eleven plain yields, then waits for the connection's next
// event (room to send, the peer's close) that give up after 1, 2, ... up to 10 milliseconds.
constexpr ZPWaitPause kSendPause{.yields = 11, .micros = 1000, .growMicros = 1000, .maxMicros = 10000};

void SendPause(CTCPConn* conn, uint32_t pass) {
    uint32_t us = kSendPause.MicrosFor(pass);
    if (us && conn)
        conn->WaitForEvent(us / 1000);
    else
        kSendPause(pass);
}

}  // namespace

CConnStrm::~CConnStrm() {
    if (fConn && !fClosed) {
        Close();
        fTimeoutTicks = 180;
        fDeadline = int64_t(ZPTickCount()) + 180;
        // The last bytes leaving or the peer's close: the socket's events end each wait.
        (void)ZPWaitUntil(
            [this] {
                int e = Event(0);
                return e == 2 || e == 3;
            },
            [this](uint32_t pass) {
                if (fConn)
                    fConn->WaitForEvent(10);
                else
                    ZPWaitMillis(10, false)(pass);
            });
    }
    Release();
}

void CConnStrm::Release() {
    if (DisposeSendSemaphore(&fSendSem)) ZPTaskYieldMicros(1, true);
    fConn = nullptr;
    fClosed = true;
    fTimeoutTicks = fDeadline = 0;
    delete[] fRcvBuf;
    delete[] fSndBuf;
    fRcvBuf = fSndBuf = nullptr;
    fRcvHeld = fSndHeld = fWriteSize = fSndSize = 0;
    fSending = false;
}

void CConnStrm::RestartTimer() { fDeadline = fTimeoutTicks > 0 ? int64_t(ZPTickCount()) + fTimeoutTicks : 0; }

bool CConnStrm::DeadlinePassed() const { return fDeadline > 0 && fDeadline < int64_t(ZPTickCount()); }

uint32_t CConnStrm::QuietMillis(uint32_t most) const {
    if (!fStopSeen && InetSvcStopping()) return 0;  // Event has the stop to report
    uint32_t due = UINT32_MAX;
    if (fDeadline > 0) {
        // Passed once the tick count is beyond the deadline: the first microsecond of the tick
        // after it, rounded up to the next millisecond.
        int64_t at = ((fDeadline + 1) * 1000000 + 59) / 60;
        int64_t left = at - ZPMicroseconds();
        due = left <= 0 ? 0 : uint32_t(std::min<int64_t>(left / 1000 + 1, UINT32_MAX - 1));
    }
    if (fLogin.Running()) due = std::min({due, most, fLogin.MillisToDue(fRcvHeld > 0)});
    return due;
}

ZPErr CConnStrm::Init(CTCPConn* conn, uint32_t timeoutSeconds) {
    if (fSendSem) return kConnStrmAlreadyInit;
    fSendSem = conn ? ZPTaskNewSemaphore(1) : nullptr;
    if (fSendSem) {
        fConn = conn;
        fCloseRequested = fClosed = false;
        fStopSeen = fStopFired = false;
        fRcvHeld = 0;
        size_t unit = CTCPConn::GetTransferSize();
        fRcvBuf = new (std::nothrow) uint8_t[unit];
        fSending = false;
        fSndHeld = fWriteSize = 0;
        fSndBuf = new (std::nothrow) uint8_t[unit];
        fSndSize = unit;
        if (fRcvBuf && fSndBuf) {
            fTimeoutTicks = int64_t(timeoutSeconds) * 60;
            RestartTimer();
            return 0;
        }
    }
    fConn = nullptr;
    Release();
    return kCmdStrmMemory;
}

void CConnStrm::SetTimeout(uint32_t seconds) {
    if (fCloseRequested) return;
    fTimeoutTicks = int64_t(seconds) * 60;
    RestartTimer();
}

int CConnStrm::Event(int peek) {
    if (!fSendSem || !fConn) return 2;
    if (fClosed) {
        if (!fCloseRequested && fRcvHeld) return DeadlinePassed() ? 2 : 1;
        return 2;
    }
    uint16_t ev = fConn->PollEvents();
    size_t unit = CTCPConn::GetTransferSize();
    if ((ev & kTCPEventRead) && fRcvHeld < unit) {
        uint16_t n = uint16_t(unit - fRcvHeld);
        ZPErr r = fConn->Read(fRcvBuf + fRcvHeld, &n);
        if (r) {
            fRing.Push(kStrmEventClosed);
        } else if (n) {
            fLogin.Count(n, fRcvHeld > 0);
            fRcvHeld += n;
            RestartTimer();
        }
    }
    if (ev & kTCPEventWrite) {
        fSending = false;
        size_t done = fWriteSize >= fSndHeld ? fSndHeld : fWriteSize;
        std::memmove(fSndBuf, fSndBuf + done, fSndHeld - done);
        fSndHeld -= done;
        fWriteSize = 0;
        if (fSndHeld) {
            fWriteSize = fSndHeld;
            if (fConn->Send(fSndBuf, uint32_t(fWriteSize)))
                fCloseRequested = true;
            else
                fSending = true;
            RestartTimer();
        }
    }
    if (ev & kTCPEventClosed) {
        fClosed = true;
        fRing.Push(kStrmEventClosed);
    }
    if (fLogin.Running() && fLogin.Passed(fRcvHeld > 0)) {
        fLoginFired = true;
        fDeadline = 1;  // passed: reported as the inactivity timeout
    }
    if (!fStopSeen && InetSvcStopping()) {
        fStopSeen = fStopFired = true;
        fDeadline = 1;  // passed: reported as the inactivity timeout
    }
    if (DeadlinePassed()) {
        if (fCloseRequested) {
            fClosed = true;
            fConn->Close(false, uint16_t(std::min<int64_t>(fTimeoutTicks / 60, 0xFFFF)));
            return 2;
        }
        fRing.Push(kStrmEventTimeout);
    }
    if (fCloseRequested && (!fSending || fClosed)) {
        fClosed = true;
        fConn->Close(false, 5);
        return 2;
    }
    if (peek) return 0;
    if (fRcvHeld) return 1;
    if (fRing.Count() == 0) return 0;
    return fRing.Pop();
}

int CConnStrm::Status(size_t* room) {
    if (room) *room = fSndBuf && fSndSize > fSndHeld ? fSndSize - fSndHeld : 0;
    if (fCloseRequested || DeadlinePassed()) return 2;
    if (fClosed) return !fCloseRequested && fRcvHeld ? 0 : 2;
    return 0;
}

ZPErr CConnStrm::Rcv(void* buffer, size_t* length) {
    int e = Event(1);
    if (e != 0 && e != 1) return 2;
    // Nothing more is waited for once the stream has timed out (a message that never ends).
    if (fRcvHeld == 0) return DeadlinePassed() && !fCloseRequested ? kConnStrmClosed : kConnStrmNothing;
    size_t n = std::min(*length, fRcvHeld);
    std::memcpy(buffer, fRcvBuf, n);
    std::memmove(fRcvBuf, fRcvBuf + n, fRcvHeld - n);
    fRcvHeld -= n;
    *length = n;
    return 0;
}

ZPErr CConnStrm::Send(const void* data, size_t length, bool noWait) {
    if (fClosed) return kConnStrmClosed;
    if (length > fSndSize) return kConnStrmTooLong;
    // Inside a hold the connection is looked at once; the further pieces only fill the buffer.
    if (!(fHolds > 0 && fHoldLooked && fSndSize - fSndHeld >= length)) {
        int e = Event(1);
        if (e != 0 && e != 1) return kConnStrmClosed;
        if (fHolds > 0) fHoldLooked = true;
    }
    if (fSndSize - fSndHeld < length) {
        if (noWait) return kConnStrmNoRoom;
        // Room comes only from a send: what is held goes first.
        if (SendHeld()) return kConnStrmClosed;
        if (!ZPTaskAcqSemaphore(fSendSem, 1, true)) return kConnStrmNoSemaphore;
        ZPErr r = ZPWaitUntil([&] { return fSndSize - fSndHeld >= length; },
                              [&](uint32_t pass) -> ZPErr {
                                  SendPause(fConn, pass);
                                  int e = Event(1);
                                  return e != 0 && e != 1 ? kConnStrmClosed : 0;
                              });
        ZPTaskRelSemaphore(fSendSem, 1);
        if (r) return r;
    }
    size_t before = fSndHeld;
    std::memcpy(fSndBuf + fSndHeld, data, length);
    fSndHeld += length;
    if (before || fHolds > 0) return 0;
    fWriteSize = length;
    if (fConn->Send(fSndBuf, uint32_t(length))) {
        fCloseRequested = true;
        return kConnStrmClosed;
    }
    fSending = true;
    if (length > 0) RestartTimer();
    return 0;
}

ZPErr CConnStrm::SendHeld() {
    if (fSending || fSndHeld == 0 || fClosed || !fConn) return 0;
    fWriteSize = fSndHeld;
    if (fConn->Send(fSndBuf, uint32_t(fWriteSize))) {
        fCloseRequested = true;
        return kConnStrmClosed;
    }
    fSending = true;
    RestartTimer();
    return 0;
}

ZPErr CConnStrm::ReleaseSends() {
    if (fHolds == 0) return 0;
    if (--fHolds > 0) return 0;
    fHoldLooked = false;
    return SendHeld();
}

void CConnStrm::Close() {
    // A close ends every hold: what is held goes out before the connection closes.
    fHolds = 0;
    fHoldLooked = false;
    (void)SendHeld();
    if (fCloseRequested) return;
    RestartTimer();
    fCloseRequested = true;
}
