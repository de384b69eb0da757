// The command stream (lines and blocks with an inactivity timeout and an orderly close) and the
// connection stream (bytes only) over one CTCPConn. Both are used by the task of their session
// only; every wait yields through a wait callback. A command stream may instead be driven by one
// worker thread (the outbound HTTP client's run): its wait callback then sleeps the thread, its
// sends go in pieces that its buffer takes whole, and it takes no send semaphore there (the
// senders it orders are tasks). A stream that a task sent on is ended on the kernel thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tcpconn/conn_guard.h"
#include "tcpconn/tcp_conn.h"
#include "zp/zp_clock.h"
#include "zp/zp_types.h"

struct ZPSemaphore;

// Stream events: 1 data waiting, 2 failure or peer closed, 3 timeout.
enum : uint8_t { kStrmEventData = 1, kStrmEventClosed = 2, kStrmEventTimeout = 3 };

// 512 one-byte events; a full ring drops its newest entry to take a new one.
class EventRing {
  public:
    static constexpr int kSize = 512;
    void Push(uint8_t kind);
    uint8_t Pop();
    int Count() const { return fCount; }

  private:
    uint8_t fRing[kSize] = {0};
    int fHead = 0;
    int fTail = 0;
    int fCount = 0;
    uint8_t fNoEvent = 0;
};

// Length of the first line of data (terminators included), 0 when no complete line is there.
// mode -1: only CR LF ends a line; 0 or above: runs of CR, LF and NUL end a line.
size_t FindLineEnd(const uint8_t* data, size_t count, size_t max, int mode);

enum : ZPErr {
    kCmdStrmMemory = 1002,
    kCmdStrmNoConn = 7151,
    kCmdStrmNoData = 7152,
    kCmdStrmTooLong = 7153,
    kCmdStrmAlreadyInit = 7154,
    kCmdStrmClosed = 7155,
    kCmdStrmLineTooLong = 7156,  // a line over the limit was refused whole (SetRefuseLongLines)
    kCmdStrmBadArg = 7159,
};

typedef int (*CmdStrmWaitProc)(uint32_t hint, void* userData);
typedef void (*CmdStrmLogProc)(int level, const char* format, va_list args);
int CmdStrmDefaultWait(uint32_t hint, void* userData);
// Takes the send semaphore (waiting for a sender inside it) and disposes of it; true when it
// was taken from a sender that held it, whose task (and any queued behind it) should then get
// a turn before the stream's buffers are released. A semaphore nobody held gives false: the
// stream closes without the short sleep, which the kernel's millisecond wheel would stretch to
// a millisecond after every transfer.
bool DisposeSendSemaphore(ZPSemaphore** sem);
// "SET_NewCmdStrmBackoffStage1": plain yields before the growing back-off of the send waits.
void CmdStrmSetBackoffStage1(int32_t waits);

class CCmdStrm {
  public:
    explicit CCmdStrm(CmdStrmWaitProc wait = nullptr, void* userData = nullptr, CmdStrmLogProc log = nullptr);
    ~CCmdStrm();
    CCmdStrm(const CCmdStrm&) = delete;
    CCmdStrm& operator=(const CCmdStrm&) = delete;

    void SetLogCallback(CmdStrmLogProc log) { fLog = log; }
    ZPErr Init(CTCPConn* conn, uint32_t timeoutSeconds, uint32_t flags = 0, uint32_t rcvLineMax = 1023,
               uint32_t sndLineMax = 1023);
    void Term();
    int Event(int peek);
    int Status(size_t* room);
    ZPErr Rcv(void* buffer, size_t* length);
    // The received bytes not yet taken, in place, for a reader that frames them itself (a message
    // body whose line ends matter); what it has taken it gives back with ConsumeRcv, and what it
    // leaves stays for the next read. kCmdStrmNoData when nothing is held, kCmdStrmClosed when
    // nothing more will come.
    ZPErr PeekRcv(const uint8_t** data, size_t* length);
    void ConsumeRcv(size_t length);
    ZPErr RcvLine(char* buffer, size_t* length, int mode, int* partial);
    ZPErr SndLine(const char* format, ...) ZP_PRINTF(2, 3);
    ZPErr SndLineNoVA(const char* text, size_t length);
    ZPErr SendData(const void* data, size_t length);
    ZPErr SendText(const char* text);
    // Holds what is sent from now until the matching ReleaseSends (holds nest), so that a response
    // written in several pieces leaves in one send where it fits the send buffer; a piece that no
    // longer fits first sends what is held. ReleaseSends starts the send of what is held: 0, or
    // kCmdStrmClosed when it failed.
    void HoldSends();
    ZPErr ReleaseSends();
    void Close();
    void SetTimeout(uint32_t seconds);
    // Before login: the stream times out (event 3, as for its inactivity timeout) once the client
    // has not logged in within the limit or sends more slowly than the least rate; the limit
    // counts from this call however busy the client is. Without arguments: the program's limits.
    void StartLoginLimit(uint32_t seconds, uint32_t minBytesPerSecond);
    void StartLoginLimit();
    void EndLoginLimit() { fLogin.Stop(); }
    // The last timeout came from the login limit (and whether for a too slow sender).
    bool LoginLimitFired() const { return fLoginFired; }
    bool LoginLimitSlow() const { return fLoginSlow; }
    // The last timeout was the server's stop (InetSvcStopping): reported once, as the time limit,
    // so that every session ends by the way it ends on its time limit; its farewell says why.
    bool StopFired() const { return fStopFired; }
    // How long a reader with nothing to read may sleep before Event has a time limit to report:
    // the inactivity timer's remaining milliseconds (UINT32_MAX without one). While the login
    // limit runs, also no later than that limit is due (its time, or the moment the line in
    // progress has come too slowly), and at most most.
    uint32_t QuietMillis(uint32_t most) const;
    // A line longer than the receive limit or the caller's buffer is refused whole: RcvLine drops
    // it up to its end and then answers kCmdStrmLineTooLong once, so that no piece of it is ever
    // taken for a line of its own. With that answer the buffer holds the line's first bytes (at
    // most 64), so that a protocol can still name the command it refuses (an IMAP4 tag).
    void SetRefuseLongLines(bool on) { fRefuseLong = on; }
    ZPErr SetSockOption(int32_t code);
    size_t GetSndBufSize() const { return fSndSize; }
    size_t GetRcvBufSize() const { return fRcvSize; }
    // Bytes in the send buffer that the connection has not yet taken whole (a send under way
    // included); 0 once everything written went out.
    size_t SendBytesHeld() const { return fSndHeld; }

    bool IsSecure();
    const char* GetCipherName();
    const char* GetTLSVersion();
    const char* GetTLSLibVersion();
    const char* GetCertName();
    int32_t GetCipherBits();
    int32_t GetCipherAlgBits();
    int GetTLSInfo(int item, char* buffer, size_t size);
    int GetTLSInfoIndexed(int baseItem, int which, char* buffer, size_t size);

    CTCPConn* Connection() const { return fConn; }
    bool Initialised() const { return fInit; }
    // The peer has ended its input (it closed, or shut its sending side), as the last Event saw.
    // A look with Event(1) takes the close in but answers 0; a writer that reads nothing while it
    // waits for something else asks here whether the peer is still there.
    bool PeerEnded() const { return fClosed || fInputEnded; }

  private:
    bool Valid(const char* op) const;
    void LogLine(int level, const char* format, ...) ZP_PRINTF(3, 4);
    void RestartTimer();
    void OnData();
    void OnWriteDone();
    void CloseConnection();
    void BackoffWait(uint32_t* hint, uint32_t* waits);
    // The send semaphore of the tasks that share the stream (made at the first send of a task);
    // off the kernel thread the stream has one sender and both do nothing.
    bool AcquireSend();
    void ReleaseSend();
    ZPErr StartWrite(size_t size, const char* failText, const char* sentText);
    ZPErr SendHeld();
    // Event(1) before a send of length bytes, left out inside a hold once the hold looked.
    int LookBeforeSend(size_t length);

    bool fInit = false;
    int fHolds = 0;  // HoldSends without their ReleaseSends
    // The connection was looked at (Event) since the outermost HoldSends: the next pieces of the
    // held response go into the buffer without another look; the release sends and sees a close.
    bool fHoldLooked = false;
    CmdStrmWaitProc fWait;
    void* fWaitData;
    CmdStrmLogProc fLog;
    CTCPConn* fConn = nullptr;
    ZPSemaphore* fSendSem = nullptr;
    EventRing fRing;
    uint32_t fTimeout = 0;
    ZPTimeout fTimer{};
    uint32_t fFlags = 0;
    bool fSending = false, fCloseRequested = false, fClosed = false;
    bool fInputEnded = false;  // the peer shut its sending side; our sends still go
    uint8_t* fRcvBuf = nullptr;
    size_t fRcvSize = 0, fRcvHeld = 0, fRcvUnit = 0, fRcvLineMax = 1023;
    uint8_t* fSndBuf = nullptr;
    size_t fSndSize = 0, fSndHeld = 0, fSndUnit = 0, fSndLineMax = 1023;
    uint16_t fWriteSize = 0;
    char* fLineBuf = nullptr;
    CLoginClock fLogin;
    bool fLoginFired = false, fLoginSlow = false;
    bool fStopSeen = false, fStopFired = false;
    bool fRefuseLong = false;
    bool fDiscarding = false;  // inside a refused line: bytes are dropped up to its end
    bool fDiscardCR = false;   // the last dropped byte was a CR
    std::string fRefusedHead;  // the first bytes of the line being refused
    bool DiscardToLineEnd(int mode);
};

enum : ZPErr {
    kConnStrmNothing = 7162,
    kConnStrmTooLong = 7163,
    kConnStrmNoRoom = 7164,
    kConnStrmClosed = 7165,
    kConnStrmAlreadyInit = 7168,
    kConnStrmNoSemaphore = 7169,
};

class CConnStrm {
  public:
    CConnStrm() = default;
    ~CConnStrm();
    CConnStrm(const CConnStrm&) = delete;
    CConnStrm& operator=(const CConnStrm&) = delete;

    ZPErr Init(CTCPConn* conn, uint32_t timeoutSeconds);
    void SetTimeout(uint32_t seconds);
    int Event(int peek);
    int Status(size_t* room);
    // Received bytes not yet taken, or stream events not yet reported: the owner has work to do
    // that no new socket event will announce.
    bool Pending() const { return fRcvHeld > 0 || fRing.Count() > 0; }
    size_t GetSndBufSize() const { return fSndSize; }
    ZPErr Rcv(void* buffer, size_t* length);
    ZPErr Send(const void* data, size_t length, bool noWait);
    // As CCmdStrm's: what is sent from HoldSends until the matching ReleaseSends (holds nest)
    // leaves in one send where it fits the send buffer; a piece that no longer fits first sends
    // what is held, and a close sends it too. ReleaseSends: 0, or kConnStrmClosed.
    void HoldSends() { fHolds++; }
    ZPErr ReleaseSends();
    void Close();
    // As CCmdStrm's: the stream times out when the client has not logged in within the limit or
    // sends too slowly before it.
    void StartLoginLimit(uint32_t seconds, uint32_t minBytesPerSecond) { fLogin.Start(seconds, minBytesPerSecond); }
    void EndLoginLimit() { fLogin.Stop(); }
    bool LoginLimitFired() const { return fLoginFired; }
    // As CCmdStrm's: the server's stop, reported once as the time limit.
    bool StopFired() const { return fStopFired; }
    // As CCmdStrm's: how long a reader with nothing to read may sleep before Event has a time
    // limit to report (the inactivity timeout, or the login limit, then at most most).
    uint32_t QuietMillis(uint32_t most) const;

  private:
    void RestartTimer();
    bool DeadlinePassed() const;
    void Release();
    // Starts the send of what is held when no send is under way: 0, or kConnStrmClosed.
    ZPErr SendHeld();

    int fHolds = 0;             // HoldSends without their ReleaseSends
    bool fHoldLooked = false;   // Event ran since the outermost HoldSends
    CLoginClock fLogin;
    bool fLoginFired = false;
    bool fStopSeen = false, fStopFired = false;
    int64_t fTimeoutTicks = 0;
    int64_t fDeadline = 0;
    ZPSemaphore* fSendSem = nullptr;
    EventRing fRing;
    bool fSending = false, fCloseRequested = false, fClosed = true;
    CTCPConn* fConn = nullptr;
    uint8_t* fRcvBuf = nullptr;
    size_t fRcvHeld = 0;
    uint8_t* fSndBuf = nullptr;
    size_t fSndSize = 0, fSndHeld = 0, fWriteSize = 0;
};
