// CTCPConn: the one TCP connection object of every listener, protocol session and outbound
// client. It drives a CSerTCP transport of the MGP stack and adds a blocking connect with a
// limit in seconds, an asynchronous write that waits for the previous one, a non-blocking read,
// an event poll, graceful and abortive close, self-re-creating listeners and cached addresses.
//
// Every operation runs in a task on the kernel thread; waits go through the connection's wait
// callback. The only other thread that touches a connection's transport is the send thread,
// while the owner waits in SendOnThread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mgp/mgp_net.h"
#include "zp/zp_ipaddr.h"
#include "zp/zp_types.h"

// Status codes of connections.
enum : ZPErr {
    kTCPErrMemory = 1002,
    kTCPErrBadArgument = 1007,
    kTCPErrClosed = 1027,
    kTCPErrNoDriver = 7101,
    kTCPErrNothingToRead = 7102,
    kTCPErrTimeout = 7103,
    kTCPErrConnecting = 7104,
    kTCPErrTLS = 7105,
    kTCPErrTLSContext = 7106,  // no server context: AcceptTLS sent nothing
};

// PollEvents bits.
// A peer that shut only its sending side gives kTCPEventClosed together with
// kTCPEventInputEnded: nothing more will arrive, but what we send still reaches it.
enum : uint16_t { kTCPEventRead = 1, kTCPEventWrite = 2, kTCPEventClosed = 4, kTCPEventInputEnded = 8 };

// Socket options of SetSockOption.
enum : int32_t { kTCPOptKeepAlive = 128, kTCPOptNoDelay = 129, kTCPOptLinger30 = 130, kTCPOptHalfClose = 131 };

// Longest bind address text (an IPv6 address with an embedded IPv4 part).
constexpr size_t kTCPBindAddressMax = 45;

// Wait callback: 0 yields once, 1 sleeps 1 microsecond waking early on task events, a value
// above 1 sleeps that many milliseconds. Returns nonzero to go on.
typedef int (*TCPWaitProc)(uint32_t wait, int64_t userData);
int TCPConnDefaultWait(uint32_t wait, int64_t userData);

// Module start: the network-alive flag (null: a built-in flag that is always 1). Every wait
// loop of the connections and of the send thread ends when the flag reads 0.
ZPErr TCPConnInit(int32_t* networkAlive);
void TCPConnEnd();
bool TCPNetworkAlive();
// Socket events of the kernel's epoll set that no waiting connection claimed go to this hook
// (the dispatcher's listener task uses it); kernel thread only.
typedef void (*TCPSocketEventHook)(ZPSocket socket);
void TCPSetSocketEventHook(TCPSocketEventHook hook);
// The default bind address ("-ip"); null empties it. A text that is not an IP address is
// refused (false, with a console line) and leaves the old value.
bool SetDefaultBindAddress(const char* text);
// Sleeps the running task until the socket reports an event or the milliseconds pass (a
// plain sleep without a task or socket); kernel thread only.
void TCPWaitSocket(ZPSocket socket, uint32_t millis);
const char* GetDefaultBindAddress();

class CTCPConn {
  public:
    explicit CTCPConn(TCPWaitProc wait = nullptr, int64_t userData = 0);
    // An accepted connection of a listener.
    CTCPConn(const CTCPConn& listener, CSerTCP* driver);
    ~CTCPConn();
    CTCPConn(const CTCPConn&) = delete;
    CTCPConn& operator=(const CTCPConn&) = delete;

    ZPErr Connect(const char* server, uint16_t port, uint32_t limitSeconds, bool async = false);
    ZPErr ConnectIPv4(uint32_t v4, uint16_t port, uint32_t limitSeconds, bool async = false);
    ZPErr ConnectAddr(const ZPIPAddr& addr, uint16_t port, uint32_t limitSeconds, bool async = false);
    ZPErr ConnectTLS(const char* server, uint16_t port, uint32_t limitSeconds, bool async, const char* certName);
    ZPErr ConnectAddrTLS(const ZPIPAddr& addr, uint16_t port, uint32_t limitSeconds, bool async,
                         const char* certName);
    // Client-side TLS over the connected socket, with the client certificate item certName
    // (null: none). The server's chain is checked against the CA store, and its name against
    // verifyHost when one is given, unless opportunistic is set (then any certificate does and
    // the outcome is only logged). 7105 when the handshake fails: the connection stays plain
    // and usable. alpn: the application protocols to offer, in ALPN's wire form (each name after
    // its length byte; empty: none); GetALPN gives the one the server chose.
    ZPErr NegotiateTLS(const char* certName, const char* verifyHost = nullptr, bool opportunistic = false,
                       std::string_view alpn = {});
    // Server-side TLS on an accepted plain connection (STARTTLS, STLS, AUTH TLS, a protected FTP
    // data connection), with the certificate item certName and the protocol switches disable
    // (null: only SSL 2 off). Without a server context nothing is sent and 7106 comes back. Then
    // answer (when not empty) goes out, and the transport is swapped once it has left, before
    // anything is read again: the client's first handshake bytes reach the TLS transport, and the
    // handshake runs on the next read. 1027 when the answer did not leave, 7105 when the
    // handshake could not be prepared. The plain transport goes to *plain (the caller owns it;
    // null: it is deleted).
    ZPErr AcceptTLS(const char* certName, const bool* disable, std::string_view answer, CSerTCP** plain);
    // Puts another transport under the connection (it takes over the socket); returns the old
    // one, which the caller owns.
    CSerTCP* SwapDriver(CSerTCP* driver);
    // Undoes AcceptTLS after its handshake failed: the plain transport it handed out comes back
    // under the connection, which is no longer secure, and the TLS transport is deleted.
    void ReturnToPlain(CSerTCP* plain);

    ZPErr Send(const void* buffer, uint32_t length);
    // Writes the whole block on the send thread while the calling task waits.
    ZPErr SendOnThread(const void* buffer, uint64_t length);
    ZPErr SendViaThread(const void* buffer, uint64_t length) { return SendOnThread(buffer, length); }
    ZPErr Read(void* buffer, uint16_t* length);
    ZPErr ReadLarge(void* buffer, size_t* length);
    uint16_t PollEvents();
    ZPErr Close(bool abortive, uint16_t limitSeconds);
    static uint32_t GetBufferSize() { return 32768; }
    static uint32_t GetTransferSize() { return 32768; }
    ZPErr SetSockOption(int32_t option);
    // Sleeps the running task until the connection's socket reports an event (data, room to
    // write, close) or the milliseconds pass; a session's idle wait that costs nothing while
    // its peer is silent. Without a driver it simply sleeps.
    void WaitForEvent(uint32_t millis);
    // The same wait over two connections (either may be null): whichever reports first.
    static void WaitForEither(CTCPConn* a, CTCPConn* b, uint32_t millis);
    // Whether there is something to do without waiting: bytes to read (also those the transport
    // or TLS holds, and those a partial read left in the socket, which raise no new event) or a
    // finished write not yet reported. A long wait for the peer looks here first.
    bool Ready();

    void SetCertName(const char* name) { fCertName = name; }
    const char* GetCertName() const { return fCertName; }
    ZPErr CreateListener(uint16_t port, uint32_t listenPool, const char* bindAddress);
    ZPErr InitListener(uint16_t port, uint32_t listenPool, const char* bindAddress) {
        return CreateListener(port, listenPool, bindAddress);
    }
    CTCPConn* Listen();
    // The port a listener is bound to (useful with port 0), 0 when not listening.
    uint16_t ListeningPort();
    // The listening sockets (IPv4 and IPv6 when bound to every address), -1 where none.
    ZPSocket ListenSocket(int index) const { return index == 0 || index == 1 ? fListenSocket[index] : -1; }
    // The connection's own socket (kInvalidSocket without one), to wait on with others.
    ZPSocket Socket() const;
    // A write left at once and waits to be reported by the next poll: no socket event will come
    // for it, so there is nothing to sleep for.
    bool WriteAwaitsPoll() const { return fWriteActive && *fPendingWrite != 1; }

    const char* GetPeerIPText();
    void GetPeerAddr(ZPIPAddr* out);
    const char* GetLocalIPText();  // one buffer shared by all connections

    // TLS session details: empty texts and zeros on a plain connection.
    bool IsTLSEstablished() const;
    const char* GetCipherName() const;
    std::string GetALPN() const;  // "" on a plain connection or when the server chose none
    const char* GetTLSVersion() const;
    const char* GetTLSLibVersion() const;
    int32_t GetCipherBits() const;
    int32_t GetCipherAlgBits() const;
    // Item 0..19 of the TLS information into a buffer: 1 when a text was written, else 0.
    int GetTLSInfo(int item, char* buffer, size_t size) const;
    int GetTLSInfoIndexed(int baseItem, int index, char* buffer, size_t size) const {
        return index == 0 || index == 1 ? GetTLSInfo(baseItem + index, buffer, size) : 0;
    }

    // Fields read by the dispatcher and the streams.
    CSerTCP* Driver() const { return fDriver; }
    uint16_t Port() const { return fPort; }
    bool Secure() const { return fSecure != 0; }
    bool Connecting() const { return fConnecting != 0; }
    uint64_t BytesSent() const { return fBytesSent; }
    uint64_t BytesReceived() const { return fBytesReceived; }
    const char* BindAddress() const { return fBindAddress; }
    void SetTLSDisable(int index, bool off) {
        if (index >= 0 && index < 5) fTLSDisable[index] = off ? 1 : 0;
    }
    uint32_t TLSDisable(int index) const { return index >= 0 && index < 5 ? fTLSDisable[index] : 0; }

  private:
    friend struct tTCPSendWork;
    void Wait(uint32_t hint) { fWait(hint, fUserData); }
    // A wait of the close: until the socket's next event (at most millis), or the owner's wait.
    void WaitClosing(ZPSocket s, uint32_t millis);
    void DropDriver();
    ZPErr WaitPreviousWrite(const struct ZPTimeout* deadline);
    // The checks before a write and the wait (at most 30 s) for the previous one to leave.
    ZPErr PrepareWrite();

    CSerTCP* fDriver = nullptr;
    uint16_t fPort = 0;
    uint32_t fListenPool = 0;
    char fBindAddress[kTCPBindAddressMax + 1] = {0};
    int32_t fSecure = 0;
    uint32_t fTLSDisable[5] = {0, 0, 0, 0, 0};
    uint16_t fEvents = 0;
    int16_t fConnecting = 0;
    int16_t fNoPending = 0;
    int16_t* fPendingWrite = &fNoPending;
    int16_t fWriteActive = 0;
    int16_t fWriteWaiting = 0;
    ZPSocket fListenSocket[2] = {-1, -1};
    char fPeerText[40] = {0};
    ZPIPAddr fPeerAddr{};
    const char* fCertName = nullptr;
    uint64_t fBytesSent = 0;
    uint64_t fBytesReceived = 0;
    TCPWaitProc fWait;
    int64_t fUserData;
};

// Process-wide statistics of the threaded sends (kernel thread only).
struct TCPSendStats {
    int32_t dispatched;
    int32_t active;
    int32_t maxParallel;
    uint64_t totalBytes;
    uint64_t totalMillis;
};
void TCPGetSendStats(TCPSendStats* out);
void TCPResetSendStats();
// Seconds a threaded send may go without handing a new piece to the socket (default 60, or
// "SendIdleSeconds" of section "InetSvc" at module start); 0 restores the default.
void TCPSetSendIdleLimit(uint32_t seconds);
