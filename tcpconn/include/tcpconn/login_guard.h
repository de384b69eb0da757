// What every protocol does with a client that has not logged in yet, built once here so that each
// protocol only gives its own words:
// - a time limit before login, counted from the greeting however busy the client is, and a least
//   rate at which it must send (the streams report the limit as their inactivity timeout);
// - the count of failed logins on one connection, with the connection closed at the limit;
// - the log lines of every login, failure and block, with the client's address and the escaped
//   user name;
// - the answer given in the protocol's own words to a connection that finds every session handler
//   busy, before it is closed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tcpconn/inet_svc.h"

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

// Failed logins of one connection.
class CLoginTally {
  public:
    // service: the name in the log lines ("IMAP4", "POP3", ...); address: the client's.
    CLoginTally(const char* service, const char* address);
    void SetAddress(const char* address);
    // Logs a login that succeeded.
    void Succeeded(const char* user);
    // Logs a failure; true when the connection has reached the limit and must now be closed
    // (logged as a block).
    bool Failed(const char* user);
    int32_t Failures() const { return fFailures; }

  private:
    const char* fService;
    char fAddress[48] = {};
    int32_t fFailures = 0;
};

// A refused login of a named user while strikes are on (the caller decides that the refusal
// counts): a failed authentication of the task and a strike against the client address; when the
// address still has strikes left and block is set (the core server accepts no logins now), the
// address also goes on the temporary block list for 60 seconds (kBlockLoginFailed). Answers what
// RegisterStrikeText answered: 0 when this strike has just put the address out.
int32_t CountRefusedLogin(uint64_t task, const char* user, const char* address, bool block);

// Logs the end of a connection that did not log in in time ("time" or "rate").
void LogLoginTimeout(const char* service, const char* address, bool slow);

// The answer of a service to a connection that finds every handler busy: the bytes are written
// before the connection is closed (a greeting-style line for the line protocols, a notice of
// disconnection for the directory). Null bytes remove the answer: such connections are closed
// at once. Secure listeners of the tag get the same answer after their handshake.
void SetInetSvcBusyAnswer(uint32_t tag, const void* bytes, size_t length);
// Writes the bytes to the connection and closes it (takes the connection over), as the busy
// answer does; for a service with an overflow procedure of its own that gives up on a connection.
void InetSvcAnswerAndClose(CTCPConn* conn, const void* bytes, size_t length);
// Connections being answered now (tests, statistics).
size_t InetSvcBusyAnswersPending();
