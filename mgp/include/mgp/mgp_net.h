// The socket layer of the MGP stack: BSD sockets with their errno values translated to the
// Windows socket numbers the code compares and prints, the status translation, host look-ups on
// threads of their own, the socket monitor (readiness of single sockets; every socket is also in
// the task kernel's epoll set so that its events end the kernel's idle sleep), and the byte
// transports (CSerIO, CSerTCP with SOCKS4/SOCKS5 negotiation).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "zp/zp_ipaddr.h"
#include "zp/zp_thread.h"
#include "zp/zp_types.h"

struct tMGPProfile;

// Windows socket error numbers as this code compares them.
enum : int32_t {
    kWSAEWouldBlock = 10035,
    kWSAEInProgress = 10036,
    kWSAENotSock = 10038,
    kWSAEInval = 10022,
    kWSAEAddrInUse = 10048,
    kWSAEAddrNotAvail = 10049,
    kWSAENetDown = 10050,
    kWSAENetUnreach = 10051,
    kWSAENetReset = 10052,
    kWSAEConnAborted = 10053,
    kWSAEConnReset = 10054,
    kWSAENoBufs = 10055,
    kWSAENotConn = 10057,
    kWSAEShutdown = 10058,
    kWSAETimedOut = 10060,
    kWSAEConnRefused = 10061,
    kWSAEHostUnreach = 10065,
    kWSAHostNotFound = 11001,
    kWSATryAgain = 11002,
    kWSANoData = 11004,
};

// Status codes of the transports.
enum : ZPErr {
    kMGPErrMemory = 1002,
    kMGPErrNotLoggedIn = 1010,
    kMGPErrSocks = 1011,
    kMGPErrWouldBlock = 1012,
    kMGPErrUnsupported = 1017,
    kMGPErrConnection = 1027,
    kMGPErrUnreachable = 1044,
    kMGPErrAddress = 1072,
    kMGPErrNoSockets = 1075,
    kMGPErrNotRegistered = 1081,
    kMGPErrLookupBusy = 1084,
    kMGPErrLookupCancelled = 1206,
};

// Process-wide send buffer size of new sockets in bytes (0: the system's default); start-up sets
// it from "-tcpsnd" (kilobytes).
extern int32_t TCPSendBufferSize;
// Parses the start-up option "-tcpsnd <kilobytes>" out of argv (the least the transports need of
// the start-up code). Returns true when the option was present and valid.
bool MGPParseStartupOptions(int argc, const char* const* argv);

// Debug settings, read from "DEBUG" when the layer loads.
extern int32_t gLinkFailures;
extern int32_t gLinkTracebacks;

int32_t MGPErrnoToWSA(int err);  // errno -> Windows socket number
int32_t WSAGetLastError();        // the translated errno of this thread
// error -1 takes WSAGetLastError().
ZPErr TranslateSocketError(int32_t error, int log);

// The socket layer needs no loading on this platform; the user count is kept so that the
// transports' construction and destruction pair up, and the debug settings are read once.
bool LoadWinSock();
void ReleaseWinSock();
bool WinSockLoaded();

// ---------------------------------------------------------------------------------------------
// Host look-up on a thread of its own.
struct tLookupRequest;
struct tHostLookup {
    ZPIPAddr address{};
    int32_t status = -1;
    tLookupRequest* request = nullptr;
};
namespace HostLookup {
void Init(tHostLookup* h);
ZPErr Start(tHostLookup* h, const char* hostName);
ZPErr Poll(tHostLookup* h);
void Cancel(tHostLookup* h);
void Dispose(tHostLookup* h);
}  // namespace HostLookup
// Synchronous look-up on a worker thread (or inline without workers): 0 or 1044.
ZPErr LookupHostSync(const char* hostName, ZPIPAddr* out);
// The address selection rule of the threaded look-up over a getaddrinfo list; true when taken.
struct addrinfo;
bool MGPSelectAddress(const struct addrinfo* list, ZPIPAddr* out);

// ---------------------------------------------------------------------------------------------
// Socket monitor.
typedef int64_t ZPSocket;
constexpr ZPSocket kInvalidSocket = -1;

class CSocketMonitor {
  public:
    CSocketMonitor() = default;
    virtual ~CSocketMonitor();
    ZPErr Add(ZPSocket s, void* owner);
    ZPErr Remove(ZPSocket s);
    int32_t Find(ZPSocket s);
    bool IsReadable(ZPSocket s);
    bool IsWritable(ZPSocket s);
    int32_t GetError(ZPSocket s);
    void Stop();
    uint32_t Count();
    uint32_t Capacity();
    ZPSocket At(uint32_t index);  // kInvalidSocket outside the used places

    // Readiness wake-ups. The kernel's epoll set reports every socket's events here (on the
    // kernel thread): the tasks waiting on that socket are woken, and the event is remembered
    // until the next wait on the socket, which then returns after a plain yield (the set is
    // edge-triggered: an event nobody waited for comes only once). Events of sockets no task
    // waits on also go to the hook. A removed socket wakes its waiters.
    typedef void (*EventHook)(ZPSocket s);
    void SetEventHook(EventHook hook);
    void Dispatch(ZPSocket s, uint32_t events);  // events: epoll bits
    // Puts the running task to sleep until an event of interest (epoll bits; errors and hang-ups
    // always count) on one of the sockets (invalid ones are skipped), a task wake, or micros pass
    // (0: a plain yield). Off a task it only yields.
    static constexpr uint32_t kAnyEvent = ~0u;
    static constexpr uint32_t kInputEvents = 0x2001;  // EPOLLIN | EPOLLRDHUP
    void Wait(const ZPSocket* sockets, int count, uint32_t micros, uint32_t interest = kAnyEvent);
    // The same with an interest of its own for each socket.
    void Wait(const ZPSocket* sockets, const uint32_t* interests, int count, uint32_t micros);
    // A task read the socket's input itself (bytes, or its end): the kernel's event for that input
    // may be spent before the set is next looked at (an edge-triggered set reports only what is
    // still ready then), and what was read may be left for another task to take (the read-ahead,
    // a frame read while sending). The other tasks waiting for the socket's input are woken, as
    // the event would have woken them; each looks at what its link holds before it sleeps again.
    void InputTaken(ZPSocket s);
    // Tasks waiting on a socket (for tests and dumps).
    int Waiters(ZPSocket s);
    // A flag of the socket's owner that every input event (hang-ups and errors too) raises, so
    // that a round over many quiet sockets asks each without a call: the owner lowers it before
    // it reads. It stays registered until the socket is removed (nullptr: none).
    // The flag the monitor raises at each input event of s (a socket it watches): true when set.
    // reports, when given, gets what the set has reported of the socket since it was added:
    // kReported once any event came, with kHungUp once the peer's end (or an error) came.
    static constexpr uint8_t kReported = 1, kHungUp = 2;
    bool SetInputMark(ZPSocket s, std::atomic<bool>* mark, std::atomic<uint8_t>* reports = nullptr);
    // Called (on the kernel thread) when an input event raises a socket's mark while no task
    // waits on that socket for input: the round that looks at the marks learns of it at once.
    typedef void (*MarkHook)(ZPSocket s);
    void SetMarkHook(MarkHook hook);

  private:
    int32_t FindLocked(ZPSocket s);
    ZPRWLock fLock;
    uint32_t fCount = 0;
    uint32_t fCapacity = 0;
    ZPSocket* fSockets = nullptr;
    int32_t fSockMon = 0;
    EventHook fHook = nullptr;
    std::atomic<MarkHook> fMarkHook{nullptr};
};
extern CSocketMonitor gSocketMonitor;
// Readiness of one socket without waiting; 0, or the socket error of a failed check.
ZPErr CheckSocket(ZPSocket s, bool* readable, bool* writable, int32_t* error);

// ---------------------------------------------------------------------------------------------
// Byte transports.
class CDRoot {
  public:
    virtual ~CDRoot() = default;
    virtual void Notify(int32_t, void*) {}
};

// GetStatus flags.
enum : uint32_t { kSerOpen = 0x04, kSerClosed = 0x08, kSerBytesIn = 0x10, kSerWritePending = 0x40 };

class CSerIO : public CDRoot {
  public:
    int16_t* writeBusy = nullptr;
    int16_t* readBusy = nullptr;

    virtual ZPErr Open(const tMGPProfile*, int) { return 0; }
    virtual ZPErr GetNewConnection(CSerIO** out) {
        *out = nullptr;
        return 0;
    }
    virtual ZPErr ReadAsync(void*, int32_t) { return kMGPErrUnsupported; }
    // Bytes the outstanding asynchronous read still waits for (0 when none is outstanding).
    virtual int32_t ReadRemaining() { return 0; }
    virtual ZPErr Write(const void*, int32_t) { return kMGPErrUnsupported; }
    virtual ZPErr WriteAsync(const void*, int32_t, int16_t** done) {
        if (done) *done = nullptr;
        return kMGPErrUnsupported;
    }
    virtual void CancelIO(bool, bool) {}
    virtual ZPErr GetStatus(uint32_t*, int32_t*) { return kMGPErrUnsupported; }
    virtual ZPErr Idle() { return 0; }
    virtual ZPErr Control(int32_t) { return 0; }
    virtual ZPErr SetSpeed(int32_t) { return 0; }
    virtual ZPErr Slot12(int32_t, int32_t) { return 0; }
    virtual void GetHardwareHandshake(int16_t* flag) { *flag = 0; }
    virtual void GetPeerName(const void* peer, char* text, size_t size);
    virtual ZPErr GetAddrStr(int32_t, char* text, size_t size) {
        if (size) text[0] = 0;
        return kMGPErrUnsupported;
    }
};

enum : int32_t { tsConnect = 0, tsError = 1, tsClose = 2 };
enum : int32_t {
    kTCPIdle = 0,
    kTCPLookup = 1,
    kTCPAddressKnown = 2,
    kTCPConnecting = 3,
    kTCPProxy = 4,
    kTCPConnected = 5,
    kTCPClosed = 6,
};

struct tTCPProfile {
    uint16_t localPort = 0;
    uint16_t remotePort = 510;
    ZPIPAddr remoteAddress{};
    uint16_t txWindow = 8;
    int32_t rxBuffer = 30000;
    uint16_t listen = 0;
    char serverName[101] = {0};
    ZPIPAddr proxyAddress{};
    uint16_t proxyPort = 0;
    char proxyText[101] = {0};
    char bindText[41] = {0};
};

struct tSocksContext;

class CSerTCP : public CSerIO {
  public:
    CSerTCP();
    ~CSerTCP() override;

    ZPErr Open(const tMGPProfile* profile, int listen) override;
    ZPErr GetNewConnection(CSerIO** out) override;
    ZPErr ReadAsync(void* buffer, int32_t length) override;
    int32_t ReadRemaining() override;
    ZPErr Write(const void* buffer, int32_t length) override;
    ZPErr WriteAsync(const void* buffer, int32_t length, int16_t** done) override;
    void CancelIO(bool read, bool write) override;
    ZPErr GetStatus(uint32_t* flags, int32_t* count) override;
    ZPErr Idle() override;
    ZPErr Control(int32_t code) override;
    void GetPeerName(const void* peer, char* text, size_t size) override;
    ZPErr GetAddrStr(int32_t kind, char* text, size_t size) override;

    virtual ZPErr Read(void* buffer, int32_t* length);
    virtual void Close(bool graceful);
    virtual ZPErr Status(int32_t kind);
    virtual ZPSocket GetSocket() { return fSocket; }
    // Takes over a socket (the monitor's input events of s then raise this transport's mark).
    virtual ZPSocket SetSocket(ZPSocket s);
    virtual ZPErr BytesAvailable(int32_t* count);
    virtual ZPErr ReadTCP(void* buffer, int32_t* length, int flag);
    virtual ZPErr WriteTCP(const void* buffer, int32_t length, int16_t** done, int flag);
    virtual CSerTCP* NewInstance() { return new (std::nothrow) CSerTCP; }

    ZPErr Adopt(ZPSocket s);
    int32_t State() const { return fState; }
    // The peer shut its sending side (end of input seen): reads give nothing more and the
    // status reports the line closed, but writes still go out until the peer really closes.
    bool InputEnded() const { return fInputEnded; }
    const tTCPProfile& Profile() const { return fProfile; }
    // The port a listening transport is bound to (IPv4 socket first), 0 when none.
    uint16_t LocalPort();
    // The open sockets (primary first, then the IPv6 listening one), at most max; their number.
    int Descriptors(int* fds, int max) const;
    // Read-ahead: with room set, a read that asks for less than the room takes what the socket
    // holds (up to the room) in one call and serves the reads that follow from it. Bytes held
    // count as input for BytesAvailable and the status checks. 0 (the default) reads directly.
    // A read-ahead that one call filled whole doubles before the next call, up to 64 KB.
    void SetReadAhead(int32_t room);
    // Input may wait without a new socket event to tell of it: bytes held by the read-ahead, or
    // the last read took all it asked for (the socket may hold more). A task must not sleep on
    // the socket's next event then.
    bool InputHeld();
    // Nothing to do until the socket's next event: connected, no input held or signalled since
    // the last look, no write or read of its own in progress. The look lowers the input mark, so
    // a caller that finds the transport not quiet goes on to read.
    bool Quiet();

  protected:
    // A transport that the network services' send thread also drives takes this lock around
    // every operation of both threads (the MGP stack itself stays on the kernel thread).
    std::recursive_mutex fIOLock;

  private:
    ZPErr StartConnect();
    ZPErr SocksStart();
    ZPErr SocksPoll();
    void HardClose(ZPSocket* s);

    tTCPProfile fProfile;
    // A status look (GetStatus) checks the socket once: the readiness its error check saw is what
    // the byte count uses. 0 outside a look, 1 in one before the check, 2 seen quiet, 3 readable.
    int8_t fStatusLook = 0;
    int32_t fStartup = 0;
    ZPSocket fSocket = kInvalidSocket;
    ZPSocket fSocket6 = kInvalidSocket;
    ZPIPAddr fBindAddress{};
    int16_t fWriteBusy = 0;
    int16_t fReadBusy = 0;
    int16_t fZero = 0;
    int32_t fReadRemain = 0;
    uint8_t* fReadNext = nullptr;
    int32_t fWriteRemain = 0;
    const uint8_t* fWriteNext = nullptr;
    int32_t fState = kTCPIdle;
    bool fInputEnded = false;
    tSocksContext* fSocks = nullptr;
    tHostLookup* fLookup = nullptr;
    uint8_t* fAhead = nullptr;  // the read-ahead buffer, fAheadRoom bytes; [fAheadPos, fAheadEnd) unread
    int32_t fAheadRoom = 0;
    int32_t fAheadPos = 0;
    int32_t fAheadEnd = 0;
    bool fMayHaveMore = false;
    std::atomic<bool> fInputMark{true};  // raised by the socket monitor at each input event
    // The last read from the socket emptied it, with the input mark lowered before it: while
    // the mark stays down (on a task, where the kernel's event dispatch raises it) nothing new
    // has come, and a status look needs no question to the kernel. A read that found nothing
    // empties it; so does one that got fewer bytes than it asked for, once the set has reported
    // the socket and unless it reported the peer's end (an end that came before that read is
    // behind its bytes, its event spent).
    bool fDrained = false;
    std::atomic<uint8_t> fReports{0};  // CSocketMonitor::kReported, kHungUp
    bool fMarkWatched = false;  // the socket monitor raises fInputMark for fSocket
    void WatchInput(ZPSocket s);
    bool LookWithoutPoll(uint32_t* flags, int32_t* count, ZPErr* result);
    bool EmptiedBy(int64_t got, int32_t asked) const;
};
