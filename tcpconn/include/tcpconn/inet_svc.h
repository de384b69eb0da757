// The service dispatcher: listening ports become running protocol sessions. One listener task
// polls every listening connection, filters each new peer, asks the listener's factory for a
// session and appends it to one first-in first-out queue (at most 1024 entries); a pool of
// handler tasks takes sessions from the queue, runs each to its end and deletes it. Services
// that are not driven by a port feed the same queue through work-request tasks.
//
// Everything runs in tasks of the cooperative kernel; the listener list is also read by the
// TLS handshake worker (FindListenerTLSContext) and is guarded for that.
#pragma once

#include <cstdint>

#include "tcpconn/tcp_conn.h"
#include "zp/zp_task.h"
#include "zp/zp_types.h"
#include "zp/cfg_fields.h"

struct tInetListener;

// The dispatcher side of a session.
class CInetSvc {
  public:
    CInetSvc() = default;
    virtual ~CInetSvc();
    virtual void Run(ZPTaskID handler) = 0;
    virtual uint64_t GetBytesTransferred();
    uint32_t GetSessionServiceTag() const;

    CTCPConn* connection = nullptr;  // owned
    // The listener that took the connection. A reload can remove it while the session is queued
    // or running, so it is only ever compared, never read; what the session needs of it is
    // copied here when the session is queued.
    const tInetListener* listener = nullptr;
    uint32_t serviceTag = 0;
    uint16_t listenerPort = 0;
};

typedef CInetSvc* (*InetSvcFactory)();

// Four-character service tags, first character in the high byte.
constexpr uint32_t InetTag(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 | uint8_t(d);
}

enum : ZPErr {
    kInetErrMemory = 1002,
    kInetErrNoListener = 1081,
    kInetErrOtherService = 1057,
    kInetErrOtherCert = 1109,
};

ZPErr InitInetSvc(int32_t handlers, int32_t fullTime);
// True when the dispatcher has fully stopped; false while tasks still run (call again).
bool StopInetSvc();
// Clears the running flag of a stopped dispatcher's successor: the next InitInetSvc runs again.
bool IsServiceRunning();
// True on the task of a running session once the dispatcher is told to stop: the session ends now,
// with its protocol's farewell (its streams report the stop once as their time limit, with
// StopFired set). Other tasks (outbound clients, the busy answers) are not told.
bool InetSvcStopping();
int32_t InetSvcFullTime();

ZPErr AddListener(InetSvcFactory factory, const char* bindAddress, uint16_t port, uint32_t tag, int listenPool);
ZPErr AddSecureListener(InetSvcFactory factory, const char* bindAddress, uint16_t port, uint32_t tag,
                        int listenPool, const char* certName, uint16_t disableFlags);
ZPErr RefreshListener(const char* bindAddress, uint16_t port, uint32_t tag, const char* certName);
ZPErr RemoveListener(const char* bindAddress, uint16_t port);
void MarkAllListenersStale();
void ClearStaleMarks();
ZPErr MarkListenerStale(const char* bindAddress, uint16_t port);
void RemoveStaleListeners();
// The TLS server context of the first listener with that tag and certificate name (none until
// the TLS driver exists). Safe from the TLS handshake worker thread.
void* FindListenerTLSContext(uint32_t tag, const char* certName);
ZPTaskID StartWorkRequestTask(InetSvcFactory factory, struct ZPSemaphore** semaphore, int32_t* busy, uint32_t tag);

// The port a listener was bound to (its listening connection's own port, so port 0 can be
// asked for), 0 when there is no such listener.
uint16_t InetSvcListenerPort(uint32_t tag, const char* bindAddress);

// The main form's switch (kCfgRefuseClearLogins) that makes IMAP4, POP3 and FTP refuse logins in
// clear on their plain ports until the client has started TLS; off when the field is missing.
bool InetSvcRefuseClearLogins();

// Service class bit of a tag for the address filter (-1: every class).
int32_t InetSvcClassOfTag(uint32_t tag);

struct InetSvcStats {
    int32_t handlers;       // handler tasks that should exist
    int32_t stopPending;    // asked to end, not yet ended
    int32_t liveHandlers;   // handler tasks running now
    int32_t busy;           // sessions queued or running
    int32_t queued;
    int32_t active;
    int32_t listeners;
    uint64_t passed;
    uint64_t refused;
    uint64_t listenerPasses;  // passes of the listener task (its wake-ups)
    bool listenerRunning;
};
void InetSvcGetStats(InetSvcStats* out);

// Receives every line the dispatcher logs (after the level test), for the console and tests.
typedef void (*InetSvcLogSink)(int level, const char* line);
void InetSvcSetLogSink(InetSvcLogSink sink);
// Writes one line of the "InetSvc" log module.
void InetSvcLog(int level, const char* format, ...) ZP_PRINTF(2, 3);
