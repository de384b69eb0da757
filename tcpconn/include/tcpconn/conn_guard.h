// What the network layer does with a client before any protocol has let it in: the time limit
// before login, counted from the greeting however busy the client is, and a least rate at which it
// must send (the streams report the limit as their inactivity timeout); the answer given in the
// protocol's own words to a connection that finds every session handler busy, and to one whose
// address is blocked, before it is closed. The protocols' count of failed logins is the service
// layer's (svc/login_guard.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tcpconn/inet_svc.h"
#include "zp/zp_ipaddr.h"

struct InetLoginLimits {
    uint32_t loginSeconds = 60;     // "SET_LoginTimeLimit": 0 turns the limit off
    uint32_t minBytesPerSecond = 1; // "SET_LoginMinRate": of a command line in progress
    int32_t maxFailures = 3;        // "SET_LoginFailureLimit": 0 turns the count off
};
void SetInetLoginLimits(const InetLoginLimits& limits);
InetLoginLimits GetInetLoginLimits();

// The clock of a pre-login limit, shared by the command and the connection stream. Besides the
// time limit it watches the rate of a line in progress: a line that has taken half the time limit
// and still comes more slowly than the least rate (a client that drips bytes) ends the wait early.
// A client that is quiet between whole commands is not slow; only the time limit applies to it.
class CLoginClock {
  public:
    // Starts the limit now (seconds 0: off).
    void Start(uint32_t seconds, uint32_t minBytesPerSecond);
    void Stop() { fDeadline = 0; }
    bool Running() const { return fDeadline != 0; }
    // Bytes arrived; pendingBefore: whether part of a line was held already.
    void Count(size_t bytes, bool pendingBefore);
    // True once (the clock then stops) when the time is up, or when a line is in progress
    // (pending) and comes too slowly.
    bool Passed(bool pending);
    // Why the last Passed() fired: true for a too slow sender, false for the time limit.
    bool WasSlow() const { return fSlow; }
    // Milliseconds until Passed(pending) fires if no byte comes meanwhile (rounded up, so that a
    // reader woken then finds it fired); UINT32_MAX while the clock is stopped.
    uint32_t MillisToDue(bool pending) const;

  private:
    uint64_t fStart = 0, fDeadline = 0, fLineStart = 0, fLineBytes = 0;
    uint32_t fMinRate = 0;
    bool fSlow = false;
};

// The answer of a service to a connection that finds every handler busy: the bytes are written
// before the connection is closed (a greeting-style line for the line protocols, a notice of
// disconnection for the directory). Null bytes remove the answer: such connections are closed
// at once. Secure listeners of the tag get the same answer after their handshake.
void SetInetSvcBusyAnswer(uint32_t tag, const void* bytes, size_t length);
// Writes the bytes to the connection and closes it (takes the connection over), as the busy
// answer does; for a service with an overflow procedure of its own that gives up on a connection.
void InetSvcAnswerAndClose(CTCPConn* conn, const void* bytes, size_t length);
// The answer of a service to a connection refused because its address is blocked: the protocol's
// words for the reason given ("* BYE [UNAVAILABLE] ...", "421 ...", an HTTP 403), written before
// the connection is closed, so that the client learns why. Null: such connections are closed at
// once. Secure listeners get the answer after their handshake.
typedef std::string (*InetRefusalText)(const char* reason);
void SetInetSvcRefusal(uint32_t tag, InetRefusalText text);
// Why a connection from the address is refused ("the address 192.0.2.7 is blocked for 287 more
// seconds after failed logins"); empty when it is not blocked.
std::string TempBlockReason(const ZPIPAddr& addr);
// The listener's refusal of a blocked connection: logged with the address, the service and the
// reason, then answered with the service's refusal (when it has one) and closed. Takes the
// connection over.
void InetSvcRefuseBlocked(CTCPConn* conn, uint32_t tag);
// Connections being answered now (tests, statistics).
size_t InetSvcBusyAnswersPending();
