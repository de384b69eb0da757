// The abuse monitor: scores each peer address by how its sessions behave (many sessions, several
// services, long idle sessions, slow transfers, failed logins, failed privileged logins), keeps the
// suspects at warning and danger level, and blocks addresses over the block threshold (kind 2).
// The score table is bounded: when it is full, a new address takes the place of the oldest entry
// of the lowest level, so a flood of failed logins from ever new addresses cannot grow it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zp/zp_ipaddr.h"
#include "zp/zp_types.h"

// The part of an address's failed logins earned against one account (its name in lower case).
struct AbuseAccountFailures {
    std::string account;
    uint32_t failed = 0;
    uint32_t privileged = 0;
};

struct AbuseScoreEntry {
    ZPIPAddr addr{};
    char** names = nullptr;  // reverse-lookup answers, owned
    int32_t nameCount = 0;
    uint64_t current = 0;
    uint64_t score = 0;      // the time-weighted average
    uint64_t maximum = 0;
    uint32_t lastUpdate = 0;
    uint32_t abuseTime = 0;
    int32_t type = 0;        // 0 none .. 6 abuse time over the limit
    int32_t level = 0;       // 0 observation, 1 warning, 2 danger
    uint32_t failedLogins = 0;
    uint32_t failedPrivileged = 0;
    // The failed logins by the account they named, so that a successful login takes back its own
    // account's alone: an account holder's logins do not clear the guesses the address made at
    // other accounts. At most kAbuseAccountsKept accounts; failures past them stay with no
    // account's part, and no login takes them back.
    std::vector<AbuseAccountFailures> accounts;
    uint32_t topService = 0;
    int32_t topSessions = 0;
    void* lookup = nullptr;  // pending reverse lookup
    uint32_t created = 0;    // when the entry was made (eviction order)
};

struct AbuseServiceLimit {
    uint32_t tag;
    uint32_t ageLimit;
    uint32_t sessionLimit;
    uint32_t minRate;
};

struct AbuseSettings {
    uint64_t observation = 50, warning = 100, danger = 500;
    int64_t block = -1;
    uint32_t idleReset = 21600, blockSeconds = 3600, interval = 20;
    uint32_t failedWeight = 40, privilegedWeight = 80, slowWeight = 100, sessionWeight = 100,
             longWeight = 100, multiWeight = 100, abuseTimeLimit = 0, abuseTimeScale = 3600;
    int32_t tableLimit = 4096;  // most score entries held at once
    AbuseServiceLimit limits[15];
};

void LoadAbuseSettings();
// Every setting back to its default (program start).
void ResetAbuseSettings();
const AbuseSettings& GetAbuseSettings();
// Tests and the settings file: the most score entries (at least 25).
void SetAbuseTableLimit(int32_t entries);

void RunAbuseScoring(int32_t* suspects, bool force);
constexpr size_t kAbuseAccountsKept = 16;

void CountAuthFailure(const ZPIPAddr& addr, const char* user);
// A successful login of the user from the address: the failures earned against that account
// (its name in any case) leave both counters; those of other accounts stay.
void ClearAuthFailures(const ZPIPAddr& addr, const char* user);
int32_t CountSuspects(int32_t typeFilter);
AbuseScoreEntry* GetSuspect(int32_t index, int32_t typeFilter);
void BlockSuspect(int32_t& index, int32_t typeFilter);
void ForgiveSuspect(int32_t index, int32_t typeFilter);
void ForgiveAbuseAddress(const ZPIPAddr* addr);
void LookUpSuspectNames(int32_t index, int32_t typeFilter);
void PrintAbuseMonitorLog();
bool FlushAbuseMonitor();

// Inspection for tests: the entry of an address (null when none), the table's size, the time of
// the last pass.
AbuseScoreEntry* FindAbuseEntry(const ZPIPAddr& addr);
int32_t AbuseEntryCount();
uint32_t AbuseLastPass();
// The score table installs itself as the task list's abuse hooks (IncrementAuthAttempts and
// ClearAuthStatus reach CountAuthFailure and ClearAuthFailures); LoadAbuseSettings does it too.
void InstallAbuseHooks();
