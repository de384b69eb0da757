// The command stream: buffered lines and blocks over one connection.
#include "tcpconn/cmd_strm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tcpconn/inet_svc.h"
#include "zp/zp_log.h"
#include "zp/zp_task.h"

namespace {

int32_t gBackoffStage1 = 0;

bool IsTerminator(uint8_t b) { return b == '\r' || b == '\n' || b == 0; }

// Event's peek of a RcvLine that holds a whole line already.
constexpr int kPeekLineHeld = 2;

// Whether the first n bytes (a line as FindLineEnd gives it) end with the line's terminator.
bool EndsLine(const uint8_t* data, size_t n, int mode) {
    if (mode == -1) return n >= 2 && data[n - 2] == '\r' && data[n - 1] == '\n';
    return n >= 1 && IsTerminator(data[n - 1]);
}

}  // namespace

bool DisposeSendSemaphore(ZPSemaphore** sem) {
    if (!*sem) return false;
    // A free semaphore has no sender inside and none queued: nobody needs a turn before the
    // stream's buffers go.
    const bool held = !ZPTaskSemaphoreAvailable(*sem, 1);
    // Taken first, so that no sender is left waiting on a disposed semaphore.
    bool taken = ZPTaskAcqSemaphore(*sem, 1, true);
    ZPTaskDisposeSemaphore(sem);
    *sem = nullptr;
    return taken && held;
}

// ---- EventRing ------------------------------------------------------------------------------------

void EventRing::Push(uint8_t kind) {
    if (fCount == kSize) {
        fCount--;
        fHead = fHead == 0 ? kSize - 1 : fHead - 1;
    }
    if (fHead == kSize) fHead = 0;
    fRing[fHead] = kind;
    fHead++;
    fCount++;
    if (fHead == kSize) fHead = 0;
}

uint8_t EventRing::Pop() {
    if (fCount == 0) return fNoEvent;
    uint8_t k = fRing[fTail];
    fTail = fTail == kSize - 1 ? 0 : fTail + 1;
    fCount--;
    return k;
}

// ---- line ends ------------------------------------------------------------------------------------

size_t FindLineEnd(const uint8_t* data, size_t count, size_t max, int mode) {
    bool cr = false, lf = false, nul = false;
    int terminators = 0;
    size_t pos = 0;
    for (; pos < count && pos < max; pos++) {
        uint8_t b = data[pos];
        if (b == 0) {
            if (nul) return pos;
            nul = true;
            terminators++;
            if (mode == -1) {
                cr = false;
                continue;
            }
            if (terminators == 3) return mode > 0 ? pos + 1 : pos;
            continue;
        }
        if (mode == -1) {
            if (b == '\r')
                cr = true;
            else if (b == '\n' && cr)
                return pos + 1;
            else
                cr = false;
            continue;
        }
        if (b == '\r' || b == '\n') {
            bool& seen = b == '\r' ? cr : lf;
            if (seen) return pos;
            seen = true;
            terminators++;
            if (terminators == 3) return mode > 0 ? pos + 1 : pos;
            continue;
        }
        if (terminators > 0) return pos;
    }
    if (pos == max) return max;
    if (terminators > 0 && pos > 0 && data[pos - 1] != '\r') return pos;
    return 0;
}

// ---- CCmdStrm -------------------------------------------------------------------------------------

int CmdStrmDefaultWait(uint32_t hint, void*) { return TCPConnDefaultWait(hint, 0); }

void CmdStrmSetBackoffStage1(int32_t waits) { gBackoffStage1 = waits > 0 ? waits : 0; }

CCmdStrm::CCmdStrm(CmdStrmWaitProc wait, void* userData, CmdStrmLogProc log)
    : fWait(wait ? wait : CmdStrmDefaultWait), fWaitData(userData), fLog(log) {
    ZPTimeoutInit(&fTimer);
}

CCmdStrm::~CCmdStrm() { Term(); }

bool CCmdStrm::Valid(const char*) const {
    if (!fInit) {
        LogInetCli(0, "CCmdStrm: not initialised");
        return false;
    }
    if (!fConn) {
        LogInetCli(0, "CCmdStrm: invalid conn");
        return false;
    }
    return true;
}

void CCmdStrm::LogLine(int level, const char* format, ...) {
    if (!fLog) return;
    va_list ap;
    va_start(ap, format);
    fLog(level, format, ap);
    va_end(ap);
}

void CCmdStrm::RestartTimer() {
    if (fTimeout > 0) {
        ZPTimeoutStartTicks(&fTimer, uint64_t(fTimeout) * 60);
        LogLine(6, "Reset timeout (%d)", int(fTimeout));
    }
}

ZPErr CCmdStrm::Init(CTCPConn* conn, uint32_t timeout, uint32_t flags, uint32_t rcvLineMax, uint32_t sndLineMax) {
    if (fInit) return kCmdStrmAlreadyInit;
    ZPErr r = 0;
    fConn = conn;
    if (!conn) r = kCmdStrmNoConn;
    if (!r && !fSendSem && ZPIsKernelThread()) {
        fSendSem = ZPTaskNewSemaphore(1);
        if (!fSendSem) r = kCmdStrmMemory;
    }
    if (!r) {
        fTimeout = timeout;
        if (timeout)
            ZPTimeoutStartTicks(&fTimer, uint64_t(timeout) * 60);
        else
            ZPTimeoutNever(&fTimer);
        fFlags = flags;
        fSending = fCloseRequested = fClosed = fInputEnded = false;
        fDiscarding = fDiscardCR = false;
        fLogin.Stop();
        fLoginFired = fLoginSlow = false;
        fStopSeen = fStopFired = false;
        fRcvHeld = 0;
        fRcvUnit = CTCPConn::GetTransferSize();
        fRcvLineMax = rcvLineMax;
        fRcvSize = std::max<size_t>(fRcvUnit, rcvLineMax);
        fSndUnit = CTCPConn::GetTransferSize();
        fSndLineMax = sndLineMax;
        fSndSize = std::max<size_t>(fSndUnit, sndLineMax);
        fWriteSize = 0;
        fSndHeld = 0;
        fHolds = 0;
        fRcvBuf = new (std::nothrow) uint8_t[fRcvSize];
        fSndBuf = new (std::nothrow) uint8_t[fSndSize];
        fLineBuf = new (std::nothrow) char[fSndLineMax + 1];
        if (!fRcvBuf || !fSndBuf || !fLineBuf) r = kCmdStrmMemory;
    }
    if (!r) {
        fInit = true;
        LogLine(4, "CCmdStrm: initialised successfully, timeout=%d", int(timeout));
        return 0;
    }
    LogLine(1, "CCmdStrm: initialisation failed, reason %d", int(r));
    fConn = nullptr;  // nothing was sent on it: no close to run
    fInit = true;
    Term();
    return r;
}

void CCmdStrm::Term() {
    if (fInit && fConn && !fClosed) {
        Close();
        SetTimeout(3);
        for (;;) {
            int e = Event(0);
            if (e == 2 || e == 3) break;
            fWait(15, fWaitData);
        }
    }
    if (DisposeSendSemaphore(&fSendSem)) fWait(1, fWaitData);
    fConn = nullptr;
    fTimeout = 0;
    fFlags = 0;
    delete[] fRcvBuf;
    delete[] fSndBuf;
    delete[] fLineBuf;
    fRcvBuf = fSndBuf = nullptr;
    fLineBuf = nullptr;
    fRcvHeld = fSndHeld = 0;
    fRcvSize = fSndSize = 0;
    fInit = false;
}

void CCmdStrm::StartLoginLimit(uint32_t seconds, uint32_t minBytesPerSecond) {
    fLoginFired = fLoginSlow = false;
    fLogin.Start(seconds, minBytesPerSecond);
}

void CCmdStrm::StartLoginLimit() {
    InetLoginLimits l = GetInetLoginLimits();
    StartLoginLimit(l.loginSeconds, l.minBytesPerSecond);
}

void CCmdStrm::CloseConnection() {
    fClosed = true;
    fConn->Close(false, uint16_t(fTimeout > 0xFFFF ? 0xFFFF : fTimeout));
}

void CCmdStrm::OnData() {
    RestartTimer();
    size_t room = fRcvUnit > fRcvHeld ? fRcvUnit - fRcvHeld : 0;
    if (room >= fRcvLineMax && room > 0) {
        uint16_t n = uint16_t(std::min<size_t>(room, 0xFFFF));
        ZPErr r = fConn->Read(fRcvBuf + fRcvHeld, &n);
        if (r == kTCPErrNothingToRead) return;
        if (r) {
            // Nothing more can be read (a TLS peer that sent its close_notify may keep the
            // connection itself open): the input has ended, for readers that look again too.
            LogLine(2, "Error %d reading data, initiating connection close", int(r));
            fInputEnded = true;
            fRing.Push(kStrmEventClosed);
            return;
        }
        if (n == 0) return;
        LogLine(5, "Read %u bytes of data", unsigned(n));
        fLogin.Count(n, fRcvHeld > 0 || fDiscarding);
        fRcvHeld += n;
        fRing.Push(kStrmEventData);
    } else {
        LogLine(5, "Data arrived, deferring read until more buffer space available (%u)", unsigned(room));
    }
}

void CCmdStrm::OnWriteDone() {
    LogLine(4, "Send complete");
    fSending = false;
    size_t done = std::min<size_t>(fWriteSize, fSndHeld);
    std::memmove(fSndBuf, fSndBuf + done, fSndHeld - done);
    fSndHeld -= done;
    fWriteSize = 0;
    if (fSndHeld && !fHolds) {
        fWriteSize = uint16_t(fSndHeld);
        LogLine(5, "Sending %u bytes", unsigned(fWriteSize));
        ZPErr r = fConn->Send(fSndBuf, fWriteSize);
        if (r == 0) {
            fSending = true;
            RestartTimer();
        } else {
            LogLine(2, "Send failed (%d), initiating connection close", int(r));
            fCloseRequested = true;
        }
    }
}

int CCmdStrm::Event(int peek) {
    if (!Valid("Event")) return 2;
    if (fClosed) {
        if (!fCloseRequested && fRcvHeld) {
            if (!ZPTimeoutExpired(&fTimer)) return 1;
            LogLine(3, "Connection timeout during close (timeout=%d)", int(fTimeout));
        }
        return 2;
    }
    // A peek for a line that is held whole already leaves the socket for the next look: what
    // came after the line (more input, the end of a write, a close) is taken then.
    uint16_t ev = peek == kPeekLineHeld ? 0 : fConn->PollEvents();
    if (ev & kTCPEventRead) OnData();
    if (ev & kTCPEventWrite) OnWriteDone();
    if ((ev & kTCPEventClosed) && (ev & kTCPEventInputEnded)) {
        // End of input only: the reader sees the close once, replies still go out.
        if (!fInputEnded) {
            LogLine(4, "Received end of input");
            fInputEnded = true;
            fRing.Push(kStrmEventClosed);
        }
    } else if (ev & kTCPEventClosed) {
        LogLine(4, "Received connection close");
        fClosed = true;
        fRing.Push(kStrmEventClosed);
    }
    if (fLogin.Running() && fLogin.Passed(fRcvHeld > 0 || fDiscarding)) {
        fLoginFired = true;
        fLoginSlow = fLogin.WasSlow();
        LogLine(3, fLoginSlow ? "Client sends too slowly before login" : "No login within the time limit");
        ZPTimeoutInit(&fTimer);  // expired: reported as the inactivity timeout
    }
    if (!fStopSeen && InetSvcStopping()) {
        fStopSeen = fStopFired = true;
        LogLine(3, "The server is stopping");
        ZPTimeoutInit(&fTimer);  // expired: reported as the inactivity timeout
    }
    if (ZPTimeoutExpired(&fTimer)) {
        LogLine(3, "Connection timeout in Event() call (timeout=%d)", int(fTimeout));
        if (fCloseRequested) {
            CloseConnection();
            return 2;
        }
        fRing.Push(kStrmEventTimeout);
        return 3;
    }
    if (fCloseRequested && (!fSending || fClosed)) {
        LogLine(4, "Completing close");
        CloseConnection();
        return 2;
    }
    if (peek) return 0;
    if (fRing.Count() == 0) return fRcvHeld ? 1 : fInputEnded ? 2 : 0;
    return fRing.Pop();
}

int CCmdStrm::Status(size_t* room) {
    if (room) *room = 0;
    if (!Valid("Status")) return 2;
    if (room) *room = fSndUnit > fSndHeld ? fSndUnit - fSndHeld : 0;
    if (fCloseRequested && fRcvHeld == 0) return 2;
    if (ZPTimeoutExpired(&fTimer)) {
        LogLine(3, "Connection timeout in Status() call (timeout=%d)", int(fTimeout));
        return 3;
    }
    if (fClosed) return !fCloseRequested && fRcvHeld ? 0 : 2;
    return 0;
}

ZPErr CCmdStrm::Rcv(void* buffer, size_t* length) {
    if (!Valid("Rcv")) return kCmdStrmBadArg;
    if (!buffer || !length) return kCmdStrmBadArg;
    size_t want = *length;
    if (want == 0) return 0;
    *length = 0;
    int e = Event(1);
    if (e != 0 && e != 1) {
        LogLine(3, "Connection closed or timed out in Rcv()");
        return kCmdStrmClosed;
    }
    if (fRcvHeld == 0) return fInputEnded ? kCmdStrmClosed : kCmdStrmNoData;
    size_t n = std::min(want, fRcvHeld);
    std::memcpy(buffer, fRcvBuf, n);
    std::memmove(fRcvBuf, fRcvBuf + n, fRcvHeld - n);
    fRcvHeld -= n;
    *length = n;
    if (fRcvHeld) fRing.Push(kStrmEventData);
    return 0;
}

ZPErr CCmdStrm::PeekRcv(const uint8_t** data, size_t* length) {
    if (!Valid("PeekRcv")) return kCmdStrmBadArg;
    if (!data || !length) return kCmdStrmBadArg;
    *data = fRcvBuf;
    *length = 0;
    int e = Event(1);
    if (e != 0 && e != 1) {
        LogLine(3, "Connection closed or timed out in PeekRcv()");
        return kCmdStrmClosed;
    }
    if (fRcvHeld == 0) return fInputEnded ? kCmdStrmClosed : kCmdStrmNoData;
    *length = fRcvHeld;
    return 0;
}

void CCmdStrm::ConsumeRcv(size_t length) {
    if (!fInit || !fRcvBuf) return;
    size_t n = std::min(length, fRcvHeld);
    std::memmove(fRcvBuf, fRcvBuf + n, fRcvHeld - n);
    fRcvHeld -= n;
    if (fRcvHeld) fRing.Push(kStrmEventData);
}

ZPErr CCmdStrm::RcvLine(char* buffer, size_t* length, int mode, int* partial) {
    if (!Valid("RcvLine")) return kCmdStrmBadArg;
    if (!buffer || !length) return kCmdStrmBadArg;
    if (*length == 0) return 0;
    size_t capacity = *length - 1;
    *length = 0;
    size_t held = fDiscarding ? 0 : FindLineEnd(fRcvBuf, fRcvHeld, fRcvLineMax, mode);
    const bool lineHeld = held > 0 && held <= fRcvHeld && EndsLine(fRcvBuf, held, mode);
    int e = Event(lineHeld ? kPeekLineHeld : 1);
    if (e != 0 && e != 1) {
        LogLine(3, "Connection closed or timed out in RcvLine()");
        return kCmdStrmClosed;
    }
    // The refusal's answer: the refused line's first bytes, for the caller to name it by.
    auto refused = [&]() {
        *length = std::min(fRefusedHead.size(), capacity);
        std::memcpy(buffer, fRefusedHead.data(), *length);
        buffer[*length] = 0;
        fRefusedHead.clear();
        return kCmdStrmLineTooLong;
    };
    if (fRefuseLong && fDiscarding) {
        if (!DiscardToLineEnd(mode)) return fInputEnded || fClosed ? kCmdStrmClosed : kCmdStrmNoData;
        if (fRcvHeld) fRing.Push(kStrmEventData);
        return refused();
    }
    size_t n = FindLineEnd(fRcvBuf, fRcvHeld, fRcvLineMax, mode);
    if (fRefuseLong && n > 0 && n <= fRcvHeld && (n > capacity || !EndsLine(fRcvBuf, n, mode))) {
        // Longer than the limit or the caller's buffer: dropped whole, answered once at its end.
        bool ended = EndsLine(fRcvBuf, n, mode);
        fDiscardCR = !ended && fRcvBuf[n - 1] == '\r';
        fRefusedHead.assign(reinterpret_cast<const char*>(fRcvBuf), std::min<size_t>(n, 64));
        std::memmove(fRcvBuf, fRcvBuf + n, fRcvHeld - n);
        fRcvHeld -= n;
        LogLine(3, "Line longer than %u bytes refused", unsigned(std::min<size_t>(capacity, fRcvLineMax)));
        if (!ended) {
            fDiscarding = true;
            if (!DiscardToLineEnd(mode)) return fInputEnded || fClosed ? kCmdStrmClosed : kCmdStrmNoData;
        }
        if (fRcvHeld) fRing.Push(kStrmEventData);
        return refused();
    }
    if (n == 0) {
        if ((fClosed || fInputEnded) && fRcvHeld) {
            n = fRcvHeld;
        } else {
            // Nothing more will come after the peer's end of input.
            return fInputEnded ? kCmdStrmClosed : kCmdStrmNoData;
        }
    }
    if (n > fRcvHeld) return kCmdStrmBadArg;
    if (n > capacity) n = capacity;
    std::memcpy(buffer, fRcvBuf, n);
    std::memmove(fRcvBuf, fRcvBuf + n, fRcvHeld - n);
    fRcvHeld -= n;
    bool stripped = false;
    while (n > 0 && IsTerminator(uint8_t(buffer[n - 1]))) {
        n--;
        stripped = true;
    }
    buffer[n] = 0;
    *length = n;
    if (fRcvHeld) fRing.Push(kStrmEventData);
    if (partial) *partial = stripped ? 0 : 1;
    return 0;
}

// The rest of a refused line: true once its end has been dropped as well. In mode -1 only CR LF
// ends it (a CR at the end of one arrival counts with an LF at the start of the next).
bool CCmdStrm::DiscardToLineEnd(int mode) {
    size_t i = 0;
    bool found = false;
    for (; i < fRcvHeld; i++) {
        uint8_t b = fRcvBuf[i];
        if (mode == -1) {
            bool cr = i > 0 ? fRcvBuf[i - 1] == '\r' : fDiscardCR;
            if (b == '\n' && cr) found = true;
        } else if (IsTerminator(b)) {
            found = true;
        }
        if (found) break;
    }
    if (!found) {
        // Nothing new: the CR mark stays as it was.
        if (fRcvHeld > 0) fDiscardCR = fRcvBuf[fRcvHeld - 1] == '\r';
        fRcvHeld = 0;
        return false;
    }
    i++;
    // In the other modes the rest of a run of CR, LF and NUL ends the line too.
    if (mode != -1)
        while (i < fRcvHeld && IsTerminator(fRcvBuf[i]) && fRcvBuf[i] != fRcvBuf[i - 1]) i++;
    std::memmove(fRcvBuf, fRcvBuf + i, fRcvHeld - i);
    fRcvHeld -= i;
    fDiscarding = fDiscardCR = false;
    return true;
}

bool CCmdStrm::AcquireSend() {
    if (!ZPIsKernelThread()) return true;
    if (!fSendSem && !(fSendSem = ZPTaskNewSemaphore(1))) return false;
    return ZPTaskAcqSemaphore(fSendSem, 1, true);
}

void CCmdStrm::ReleaseSend() {
    if (ZPIsKernelThread() && fSendSem) ZPTaskRelSemaphore(fSendSem, 1);
}

void CCmdStrm::BackoffWait(uint32_t* hint, uint32_t* waits) {
    fWait(*hint, fWaitData);
    int32_t s = gBackoffStage1;
    if (s == 0) {
        if (*hint < 100) (*hint)++;
        return;
    }
    (*waits)++;
    if (*waits <= uint32_t(s))
        *hint = 0;
    else if (*waits <= uint32_t(s) + 100)
        *hint = 1;
    else if (*hint < 100)
        (*hint)++;
}

ZPErr CCmdStrm::StartWrite(size_t size, const char* failText, const char* sentText) {
    fWriteSize = uint16_t(size);
    ZPErr r = fConn->Send(fSndBuf, fWriteSize);
    if (r) {
        LogLine(3, failText, int(r));
        fCloseRequested = true;
        return kCmdStrmClosed;
    }
    LogLine(5, sentText, unsigned(size));
    fSending = true;
    RestartTimer();
    return 0;
}

void CCmdStrm::HoldSends() {
    if (Valid("HoldSends")) fHolds++;
}

ZPErr CCmdStrm::ReleaseSends() {
    if (!Valid("ReleaseSends") || fHolds == 0) return 0;
    if (--fHolds > 0) return 0;
    fHoldLooked = false;
    return SendHeld();
}

int CCmdStrm::LookBeforeSend(size_t length) {
    // Inside a hold the connection is looked at once: the further pieces of the response only
    // fill the buffer, and a look (a readiness call) for each of them would cost more than the
    // piece. A piece that does not fit looks again, since it has to wait for the buffer.
    if (fHolds > 0 && fHoldLooked && length <= fSndSize - fSndHeld) return 0;
    int e = Event(1);
    if (fHolds > 0) fHoldLooked = true;
    return e;
}

// Starts the send of what is held when no send is under way.
ZPErr CCmdStrm::SendHeld() {
    if (fSending || fSndHeld == 0 || fClosed) return 0;
    return StartWrite(fSndHeld, "Send of held data failed (%d), initiating connection close", "Sent %u held bytes");
}

ZPErr CCmdStrm::SndLineNoVA(const char* text, size_t length) {
    if (!Valid("SndLineNoVA")) return kCmdStrmBadArg;
    if (fClosed) {
        LogLine(2, "SndLineNoVA: Send not processed because connection closed");
        return kCmdStrmClosed;
    }
    if (!text) return 0;
    size_t len = length ? length : std::strlen(text);
    size_t total = len + 2;
    if (total > fSndSize) {
        LogLine(1, "SndLineNoVA: Send exceeds max size (%u/%u)", unsigned(total), unsigned(fSndSize));
        return kCmdStrmTooLong;
    }
    if (!AcquireSend()) return kCmdStrmBadArg;
    uint32_t hint = 0, waits = 0;
    for (;;) {
        int e = LookBeforeSend(total);
        if (e != 0 && e != 1) {
            LogLine(3, "Connection closed or timed out in SndLineNoVA()");
            ReleaseSend();
            return kCmdStrmClosed;
        }
        if (fSndSize - fSndHeld >= total) break;
        if (SendHeld()) {
            ReleaseSend();
            return kCmdStrmClosed;
        }
        BackoffWait(&hint, &waits);
    }
    ReleaseSend();
    size_t before = fSndHeld;
    std::memcpy(fSndBuf + fSndHeld, text, len);
    fSndBuf[fSndHeld + len] = '\r';
    fSndBuf[fSndHeld + len + 1] = '\n';
    fSndHeld += total;
    if (before || fHolds) return 0;
    return StartWrite(total, "SendLineNoVA failed (%d), initiating connection close", "SndLineNoVA: Sent %u bytes");
}

ZPErr CCmdStrm::SndLine(const char* format, ...) {
    if (!Valid("SndLine")) return kCmdStrmBadArg;
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(fLineBuf, fSndLineMax + 1, format, ap);
    va_end(ap);
    if (n < 0) n = 0;
    size_t len = std::min<size_t>(size_t(n), fSndLineMax);
    if (len == 0) return SndLineNoVA("", 0);
    return SndLineNoVA(fLineBuf, len);
}

ZPErr CCmdStrm::SendData(const void* data, size_t length) {
    if (!Valid("SendData")) return kCmdStrmBadArg;
    if (fClosed) {
        LogLine(3, "SndLineNoVA: Send not processed because connection closed");
        return kCmdStrmClosed;
    }
    if (!data || length == 0) return 0;
    if (!AcquireSend()) return kCmdStrmBadArg;
    uint32_t hint = 0, waits = 0;
    for (;;) {
        int e = LookBeforeSend(length);
        if (e != 0 && e != 1) {
            LogLine(3, "Connection closed or timed out in SndData()");
            ReleaseSend();
            return kCmdStrmClosed;
        }
        if (length > fSndSize) {
            LogLine(4, "Dispatching send worker for send of %u bytes", unsigned(length));
            if (fSndHeld == 0) {
                ZPErr r = fConn->SendOnThread(data, length);
                ZPErr rc = 0;
                if (r == 0) {
                    RestartTimer();
                } else {
                    LogLine(2, "Worker send failed, %d", int(r));
                    rc = kCmdStrmClosed;
                }
                ReleaseSend();
                return rc;
            }
            RestartTimer();
            if (SendHeld()) {
                ReleaseSend();
                return kCmdStrmClosed;
            }
            BackoffWait(&hint, &waits);
            continue;
        }
        if (length > fSndSize - fSndHeld) {
            LogLine(5, "Waiting for free send buffer space (%u/%u)", unsigned(length), unsigned(fSndSize - fSndHeld));
            if (SendHeld()) {
                ReleaseSend();
                return kCmdStrmClosed;
            }
            BackoffWait(&hint, &waits);
            continue;
        }
        break;
    }
    ReleaseSend();
    size_t before = fSndHeld;
    std::memcpy(fSndBuf + fSndHeld, data, length);
    fSndHeld += length;
    if (before || fHolds) return 0;
    return StartWrite(length, "SendData failed (%d), initiating connection close", "SendData: Sent %u bytes");
}

ZPErr CCmdStrm::SendText(const char* text) { return text ? SendData(text, std::strlen(text)) : 0; }

void CCmdStrm::Close() {
    if (!Valid("Close")) return;
    if (fCloseRequested) return;
    // A close ends every hold: what is held goes out before the connection closes.
    fHolds = 0;
    fHoldLooked = false;
    SendHeld();
    LogLine(4, "Close requested");
    RestartTimer();
    fCloseRequested = true;
}

void CCmdStrm::SetTimeout(uint32_t seconds) {
    if (!Valid("SetTimeout")) return;
    fTimeout = seconds;
    if (seconds > 0) {
        LogLine(4, "Set Timeout %d seconds", int(seconds));
        ZPTimeoutStartTicks(&fTimer, uint64_t(seconds) * 60);
    } else {
        LogLine(4, "Set infinite timeout");
        ZPTimeoutNever(&fTimer);
    }
}

uint32_t CCmdStrm::QuietMillis(uint32_t most) const {
    if (!fStopSeen && InetSvcStopping()) return 0;  // Event has the stop to report
    uint64_t micros = ZPTimeoutRemaining(&fTimer);
    // Rounded up: waking a moment before the deadline would only find it not yet passed.
    uint32_t due = micros == UINT64_MAX ? UINT32_MAX : uint32_t(std::min<uint64_t>(micros / 1000 + 1, UINT32_MAX - 1));
    if (fLogin.Running()) due = std::min({due, most, fLogin.MillisToDue(fRcvHeld > 0 || fDiscarding)});
    return due;
}

ZPErr CCmdStrm::SetSockOption(int32_t code) {
    if (!Valid("SetSockOption")) return kTCPErrClosed;
    return fConn->SetSockOption(code);
}

bool CCmdStrm::IsSecure() { return Valid("IsSecure") && fConn->GetCipherName()[0] != 0; }
const char* CCmdStrm::GetCipherName() { return Valid("GetCipherName") ? fConn->GetCipherName() : ""; }
const char* CCmdStrm::GetTLSVersion() { return Valid("GetTLSVersion") ? fConn->GetTLSVersion() : ""; }
const char* CCmdStrm::GetTLSLibVersion() { return Valid("GetTLSLibVersion") ? fConn->GetTLSLibVersion() : ""; }
const char* CCmdStrm::GetCertName() {
    const char* n = Valid("GetCertName") ? fConn->GetCertName() : nullptr;
    return n ? n : "";
}
int32_t CCmdStrm::GetCipherBits() { return Valid("GetCipherBits") ? fConn->GetCipherBits() : 0; }
int32_t CCmdStrm::GetCipherAlgBits() { return Valid("GetCipherAlgBits") ? fConn->GetCipherAlgBits() : 0; }
int CCmdStrm::GetTLSInfo(int item, char* buffer, size_t size) {
    return Valid("GetTLSInfo") ? fConn->GetTLSInfo(item, buffer, size) : 0;
}
int CCmdStrm::GetTLSInfoIndexed(int baseItem, int which, char* buffer, size_t size) {
    return Valid("GetTLSInfo") ? fConn->GetTLSInfoIndexed(baseItem, which, buffer, size) : 0;
}
