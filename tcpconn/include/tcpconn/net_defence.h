// The gateway's defences against password guessing and abuse: the strike table (failed logins
// per client address), the temporary block list (addresses refused for a while, each with a kind
// and an end time), the test of reserved mailbox names, and the connection black hole that parks
// blocked SPAM senders instead of closing them.
//
// Everything runs in tasks of the cooperative kernel; nothing here yields, so no lock is taken.
#pragma once

#include <cstdint>

#include "zp/zp_ipaddr.h"
#include "zp/zp_types.h"

class CTCPConn;
class CConnStrm;

// Status codes of the tables.
enum : ZPErr {
    kDefErrMemory = 1002,
    kDefErrBadAddress = 1007,
    kDefErrListed = 1008,
    kDefErrFull = 1018,
    kDefErrNotFound = 1081,
    kDefErrPeerGone = 7101,
};

// Block kinds.
enum : int32_t {
    kBlockStrikes = 1,     // an address used up its strikes
    kBlockAbuse = 2,       // the abuse monitor
    kBlockListed = 4,      // reported only: in the configured blocked list of the Filters documents
    kBlockSMTP = 5,        // the SMTP server
    kBlockLoginFailed = 6, // a protocol login that failed with 1053
};

// What the network layer needs of the configuration, installed by the program at start-up (the
// configuration loader sits above this layer). Without hooks: every setting keeps its default and
// no address is listed or trusted.
struct NetDefenceHooks {
    // Sets *out and answers true when the loaded configuration holds form/field as a number.
    bool (*readLong)(int16_t form, int16_t field, int32_t* out) = nullptr;
    // The Filters documents' blocked and trusted lists for a service class (-1: any).
    bool (*isSpamIP)(const ZPIPAddr& addr, int32_t serviceClass) = nullptr;
    bool (*isTrustedIP)(const ZPIPAddr& addr, int32_t serviceClass) = nullptr;
    // Entries of the configured blocked and trusted lists (reports and statistics).
    int32_t (*countBlocked)() = nullptr;
    int32_t (*countTrusted)() = nullptr;
};
void SetNetDefenceHooks(const NetDefenceHooks& hooks);
// A configuration value through the hooks, or the default.
int32_t NetDefenceSetting(int16_t form, int16_t field, int32_t defaultValue);

// Whether loopback clients (127.0.0.0/8, ::1 and their mapped forms) are struck and blocked like
// any other. Off, no strike counts against them and no block is put on them: a mistyped password
// on the machine itself, or one user behind a proxy there, must not lock out every local client.
// On by default in this layer (the tables treat every address alike); the program turns it off
// unless its settings ask for it.
void SetBlockLoopback(bool on);
bool BlockLoopback();
// True when the address is spared strikes and blocks (loopback while that is off).
bool SparedFromBlocks(const ZPIPAddr& addr);

// The clock of the tables (seconds, the cached date-time clock); tests may replace it (null:
// the real clock again).
typedef uint32_t (*NetDefenceClockProc)();
void SetNetDefenceClock(NetDefenceClockProc clock);
uint32_t NetDefenceNow();

// ---- strike table and temporary block list ---------------------------------------------------
ZPErr InitBlackList(int32_t blockCapacity, int32_t strikeCapacity);
void FlushStrikeTables();

ZPErr AddTempBlock(const ZPIPAddr& addr, int32_t kind, uint32_t seconds);
ZPErr AddTempBlock(const char* addr, int32_t kind, uint32_t seconds);
ZPErr AddTempBlockV4(uint32_t v4, int32_t kind, uint32_t seconds);
bool IsTempBlocked(const ZPIPAddr& addr, int32_t kind, bool extend, int32_t serviceClass);
bool IsTempBlocked(const char* addr, int32_t kind, bool extend, int32_t serviceClass);
bool IsTempBlockedV4(uint32_t v4, int32_t kind, bool extend, int32_t serviceClass);
// Seconds until the block ends and its kind; 0 when not blocked; -1 with kind 4 when listed.
int64_t GetTempBlockInfo(const ZPIPAddr& addr, int32_t* kind);
int64_t GetTempBlockInfo(const char* addr, int32_t* kind);
int64_t GetTempBlockInfoV4(uint32_t v4, int32_t* kind);
ZPErr RemoveTempBlock(const ZPIPAddr& addr);
ZPErr RemoveTempBlock(const char* addr);
ZPErr RemoveTempBlockV4(uint32_t v4);
void RemoveTempBlocksOfKind(int32_t kind);
// Callback answers: 0 stop, 1 keep and go on, 2 remove and go on.
typedef int (*TempBlockWalkProc)(const char* addr, uint32_t secondsLeft, int32_t kind, void* user);
void WalkTempBlocks(TempBlockWalkProc proc, void* user);
void CompactTempBlocks();
int32_t CountBlockedIPs();
int32_t CountTrustedIPs();
bool IsTrustedIPAddr(const ZPIPAddr& addr, int32_t serviceClass);
bool IsTrustedIPAddr(const char* addr, int32_t serviceClass);
bool IsTrustedIPAddrV4(uint32_t v4, int32_t serviceClass);

// A strike against the address, earned against the account the client named (user; null or empty
// when it named none). Strikes left (1 or more); 0 when the address has just been blocked (or is
// trusted and at its limit); -1 when the strike table is off or unusable; 1002 when memory runs out.
int32_t RegisterStrike(const ZPIPAddr& addr, const char* user = nullptr);
int32_t RegisterStrikeV4(uint32_t v4, const char* user = nullptr);
int32_t RegisterStrikeText(const char* addr, const char* user = nullptr);
// After a successful login as user: the address's strikes earned against that account (user names
// compare without regard to case) are taken back, and none earned against other accounts, so that
// logging in to one's own account does not clear guesses at others'.
void ClearStrikes(const ZPIPAddr& addr, const char* user);
void ClearStrikes(const char* addr, const char* user);
void ClearStrikesV4(uint32_t v4, const char* user);
// Callback answers 0 to stop.
typedef int (*StrikeWalkProc)(const char* addr, uint32_t secondsSince, int32_t strikes, void* user);
void WalkStrikes(StrikeWalkProc proc, void* user);

// Console reports and flushes ("Display/Flush Temporary IP Block List").
void ReportBlockLists();
void ResetBlockLists();

bool IsReservedLocalPart(const char* name);

// Inspection for tests and statistics.
struct TempBlockInfo {
    int32_t count;
    int32_t sorted;
    int32_t capacity;
    int32_t strikeCount;
    int32_t strikeCapacity;
    int32_t strikeLimit;
    int32_t strikeWindow;
    int32_t blockSeconds;
};
bool GetTempBlockTableInfo(TempBlockInfo* out);

// ---- connection black hole -------------------------------------------------------------------
struct BlackHoleSlot {
    uint32_t heldSince = 0;
    uint32_t release = 0;
    CTCPConn* conn = nullptr;   // owned
    CConnStrm* stream = nullptr;  // owned
    uint8_t releasing = 0;
    void Release();
};

class CBlackHole {
  public:
    CBlackHole() = default;
    ~CBlackHole();
    CBlackHole(const CBlackHole&) = delete;
    CBlackHole& operator=(const CBlackHole&) = delete;

    ZPErr SetCapacity(int32_t n);
    // Takes the connection over (conn is cleared in every case); 0 when held.
    ZPErr Hold(CTCPConn*& conn, uint32_t holdSeconds);
    void Service();
    int32_t Count();
    typedef bool (*WalkProc)(CTCPConn* conn, uint32_t held, uint32_t remaining, void* user);  // false: stop
    void Walk(WalkProc proc, void* user);
    void ReleaseAll();
    int32_t ReleaseAddress(const ZPIPAddr& addr);
    int32_t ReleaseAddress(const char* addr);
    int32_t Capacity() const { return capacity_; }
    int32_t Used() const { return count_; }
    // Tests: make the next Service pass run now.
    void ForcePass() { lastPass_ = 0; forced_ = true; }

  private:
    void ReleaseSlot(int32_t i);
    BlackHoleSlot* slots_ = nullptr;
    int32_t count_ = 0;
    int32_t capacity_ = 0;
    uint32_t lastPass_ = 0;
    bool forced_ = false;
};

// The dispatcher's one black hole: made, resized or destroyed from form 80 (2480 capacity,
// 2481 hold time) by ConfigureBlackHole; null when off.
CBlackHole* GetBlackHole();
void ConfigureBlackHole();
void DestroyBlackHole();
uint32_t BlackHoleHoldSeconds();
void ReportBlackHole();
void FlushBlackHole();

// The listener's test of a newly accepted connection (not trusted, filter on): false when the
// peer is blocked. The block is not made longer by the attempt: it ends when its time is up,
// however often the client tries meanwhile. A blocked connection of a kind sent to the black hole is handed over there
// (conn is then cleared); otherwise the caller closes it.
bool FilterAcceptedConnection(CTCPConn*& conn, uint32_t tag, int32_t serviceClass);
