// What every protocol session does with failed logins, built once here so that each protocol only
// gives its own words: the count of failed logins on one connection, with the connection closed at
// the limit ("SET_LoginFailureLimit", InetLoginLimits); the credentials already refused on one
// session; the strikes against the client's address; the log lines of every login, failure and
// block, with the client's address and the escaped user name. The clock before login and the busy
// and blocked answers are the network layer's, declared with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tcpconn/conn_guard.h"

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
    // Logs a refusal of credentials the connection tried before (not counted again).
    void Repeated(const char* user);
    int32_t Failures() const { return fFailures; }

  private:
    const char* fService;
    char fAddress[48] = {};
    int32_t fFailures = 0;
};

// The credentials that failed on one session. A client that tries one password by each mechanism
// the server offers (CRAM-MD5, then LOGIN, then PLAIN, as swaks and smtplib do) has mistyped once:
// the session counts that password once. No password is kept: a refused clear password leaves a
// salted digest, a refused challenge response its challenge and digest, so that a clear password
// tried later is recognised in either. (A challenge response after a clear password cannot be
// compared with it and counts as new.) The memory is wiped when the session ends.
class CLoginAttempts {
  public:
    CLoginAttempts();
    ~CLoginAttempts();
    CLoginAttempts(const CLoginAttempts&) = delete;
    CLoginAttempts& operator=(const CLoginAttempts&) = delete;

    // Each answers true when the refusal is new on this session (it then counts, and is kept),
    // false when the same user and password failed here before. User names compare without
    // regard to case, as the core server's do.
    bool NewClearFailure(const char* user, const char* password);
    // CRAM-MD5: the response is the hex HMAC-MD5 of the challenge keyed with the password.
    bool NewCramMD5Failure(const char* user, const char* challenge, const char* hexDigest);
    // APOP: the response is the hex MD5 of the time stamp followed by the password.
    bool NewAPOPFailure(const char* user, const char* timestamp, const char* hexDigest);
    size_t Remembered() const { return fSeen.size(); }

  private:
    enum class Kind : uint8_t { kClear, kCramMD5, kAPOP };
    struct Seen {
        Kind kind;
        std::string user;
        std::string challenge;      // the challenge or time stamp (empty for a clear password)
        std::vector<uint8_t> digest;  // the salted digest, or the client's response
    };
    std::vector<uint8_t> ClearDigest(const char* user, const char* password) const;
    bool Matches(const Seen& s, const char* user, const char* password) const;
    bool Keep(Seen&& s);
    void Wipe();

    uint8_t fSalt[16] = {};
    std::vector<Seen> fSeen;
};

// A refused login of a named user while strikes are on (the caller decides that the refusal
// counts): a failed authentication of the task and a strike against the client address; when the
// address still has strikes left and block is set (the core server accepts no logins now), the
// address also goes on the temporary block list for 60 seconds (kBlockLoginFailed). Answers what
// RegisterStrikeText answered: 0 when this strike has just put the address out.
int32_t CountRefusedLogin(uint64_t task, const char* user, const char* address, bool block);

// Logs a session ended because its address has used up its strikes, with the reason the client
// was given.
void LogStruckOut(const char* service, const char* address, const char* user);

// Logs the end of a connection that did not log in in time ("time" or "rate").
void LogLoginTimeout(const char* service, const char* address, bool slow);
