// The strike table and the temporary block list.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "tcpconn/inet_svc.h"
#include "tcpconn/net_defence.h"
#include "zp/zp_clock.h"
#include "zp/zp_console.h"
#include "zp/cfg_fields.h"

namespace {

// The highest 32-bit time doubles as "no end". Expired tests for a time beyond the expiry, which
// no clock value can reach here.
constexpr uint32_t kNever = 0xFFFFFFFFu;
constexpr int32_t kGrowBy = 10;

// RemoveAt moves these entries as raw bytes, so the struct must stay trivially copyable. The
// duration is kept beside the expiry so that a block can be extended by its full length later.
struct TempBlockEntry {
    ZPIPAddr addr;
    int32_t kind;
    uint32_t duration;
    uint32_t expiry;
};

// The strikes of one address earned against one account (the name as the client gave it, in
// lower case; empty when the client named none).
struct AccountStrikes {
    std::string account;
    int32_t strikes;
};

// The strikes of one address: the count that blocks it, and the part of that count earned against
// each account. A login that succeeds takes back only its own account's part, so that an account
// holder's own logins do not clear the guesses the address made at other accounts. The parts
// never outnumber the count, which never passes the limit.
struct StrikeEntry {
    ZPIPAddr addr;
    int32_t strikes;
    uint32_t last;
    std::vector<AccountStrikes> accounts;
};

// Limits the memory one name can take. Names that agree in their first 128 characters share one
// part of the strikes.
constexpr size_t kAccountNameKept = 128;

std::string AccountKey(const char* user) {
    std::string key;
    // A null name gives the same key as an empty one. The cast matters because tolower is
    // undefined for negative char values other than EOF.
    for (const char* p = user ? user : ""; *p && key.size() < kAccountNameKept; p++)
        key.push_back(char(tolower(static_cast<unsigned char>(*p))));
    return key;
}

// The pointer leads into the entry's vector and holds only until accounts are added or erased.
AccountStrikes* FindAccount(StrikeEntry& s, const std::string& key) {
    for (AccountStrikes& a : s.accounts)
        if (a.account == key) return &a;
    return nullptr;
}

// One more strike of the entry earned against the account. When memory runs out the strike still
// counts, in no account's part: no login takes it back.
void AddAccountStrike(StrikeEntry& s, const char* user) {
    std::string key = AccountKey(user);
    if (AccountStrikes* a = FindAccount(s, key)) {
        a->strikes++;
        return;
    }
    try {
        s.accounts.push_back(AccountStrikes{std::move(key), 1});
    } catch (const std::bad_alloc&) {
    }
}

// Starts the entry's count afresh. The old parts must go before the new strike is added, or the
// parts could outnumber the count.
void ResetEntry(StrikeEntry& s, int32_t strikes, const char* user) {
    s.strikes = strikes;
    s.accounts.clear();
    if (strikes > 0) AddAccountStrike(s, user);
}

// The first `sorted` blocks are in address order, and those from there up to `count` are in order
// of arrival. Code that moves or drops entries must keep `sorted` in step, because Find does a
// binary search on that part. The strike table has a flag of its own, as it is not made when the
// limit is zero or less.
struct Tables {
    bool blocksExist = false;
    bool strikesExist = false;
    std::vector<TempBlockEntry> blocks;  // size() is the capacity; count the used entries
    int32_t count = 0;
    int32_t sorted = 0;
    std::vector<StrikeEntry> strikes;
    int32_t strikeCount = 0;
    int32_t limit = 3;
    int32_t window = 60;
    int32_t blockSeconds = 300;
};
Tables gT;

NetDefenceHooks gHooks;
NetDefenceClockProc gClock = nullptr;
bool gBlockLoopback = true;

// Orders addresses by their groups, first group first. SortAll and Find must use the same order,
// or the binary search misses entries.
int Compare(const ZPIPAddr& a, const ZPIPAddr& b) {
    for (int i = 0; i < 8; i++) {
        if (a.group[i] != b.group[i]) return a.group[i] < b.group[i] ? -1 : 1;
    }
    return 0;
}

// A block still holds in the very second of its expiry: with an expiry of 1000 it ends at 1001.
bool Expired(const TempBlockEntry& e, uint32_t now) { return now > e.expiry; }

// The sum is made in 64 bits, so an end too far away becomes kNever instead of wrapping round to a
// time in the past.
uint32_t EndOf(uint32_t now, uint32_t duration) {
    if (duration == kNever || uint64_t(now) + duration >= kNever) return kNever;
    return now + duration;
}

// Removes entry i, keeping the sorted part's order.
void RemoveAt(int32_t i) {
    std::memmove(&gT.blocks[size_t(i)], &gT.blocks[size_t(i) + 1], sizeof(TempBlockEntry) * size_t(gT.count - i - 1));
    gT.count--;
    // Only an entry taken from the sorted part shortens that part.
    if (i < gT.sorted) gT.sorted--;
}

// Returns the index of the address or -1. It does not look at expiry, so callers must test that
// themselves. The index holds only until the table is next changed.
int32_t Find(const ZPIPAddr& a) {
    if (!gT.blocksExist || gT.count == 0) return -1;
    int32_t lo = 0, hi = gT.sorted - 1;
    while (lo <= hi) {
        int32_t mid = lo + (hi - lo) / 2;
        int c = Compare(gT.blocks[size_t(mid)].addr, a);
        if (c == 0) return mid;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    // Entries added since the last sort are found only by this linear pass.
    for (int32_t i = gT.sorted; i < gT.count; i++)
        if (Compare(gT.blocks[size_t(i)].addr, a) == 0) return i;
    return -1;
}

void SortAll() {
    std::sort(gT.blocks.begin(), gT.blocks.begin() + gT.count,
              [](const TempBlockEntry& x, const TempBlockEntry& y) { return Compare(x.addr, y.addr) < 0; });
    gT.sorted = gT.count;
}

// Closes the gaps in place without changing the order, so the survivors of the sorted part are
// still sorted. With 5 sorted entries of which 2 have expired, `sorted` becomes 3.
void DropExpired(uint32_t now) {
    int32_t w = 0;
    int32_t sortedLeft = 0;
    for (int32_t r = 0; r < gT.count; r++) {
        if (Expired(gT.blocks[size_t(r)], now)) continue;
        if (r < gT.sorted) sortedLeft++;
        if (w != r) gT.blocks[size_t(w)] = gT.blocks[size_t(r)];
        w++;
    }
    gT.count = w;
    gT.sorted = sortedLeft;
}

bool Listed(const ZPIPAddr& a, int32_t cls) { return gHooks.isSpamIP && gHooks.isSpamIP(a, cls); }

const char* Text(const ZPIPAddr& a, char* buf, size_t size) {
    IPAddrToText(buf, size, a, kZPIPTextDotted);
    return buf;
}

// True says only that there was text to parse, not that it held a valid address.
bool ParseText(const char* text, ZPIPAddr* out) {
    if (!text || !*text) return false;
    IPAddrParse(*out, text);
    return true;
}

}  // namespace

void SetNetDefenceHooks(const NetDefenceHooks& hooks) { gHooks = hooks; }

// The default also stands when the hook reports failure, whatever it may have written to v.
int32_t NetDefenceSetting(int16_t form, int16_t field, int32_t defaultValue) {
    int32_t v = defaultValue;
    if (gHooks.readLong && gHooks.readLong(form, field, &v)) return v;
    return defaultValue;
}

void SetBlockLoopback(bool on) { gBlockLoopback = on; }
bool BlockLoopback() { return gBlockLoopback; }
bool SparedFromBlocks(const ZPIPAddr& addr) { return !gBlockLoopback && IPAddrIsLoopback(addr); }

void SetNetDefenceClock(NetDefenceClockProc clock) { gClock = clock; }
uint32_t NetDefenceNow() { return gClock ? gClock() : ZPGetCachedDateTime(); }

// Starts from empty tables: blocks and strikes held so far are lost, and the settings are read
// anew. Capacities below 1 are raised to 1. If memory runs out, neither table is left behind.
ZPErr InitBlackList(int32_t blockCapacity, int32_t strikeCapacity) {
    FlushStrikeTables();
    gT.limit = NetDefenceSetting(kCfgFormMain, kCfgTempBlockLimit, 3);
    gT.window = NetDefenceSetting(kCfgFormMain, kCfgTempBlockWindow, 60);
    gT.blockSeconds = NetDefenceSetting(kCfgFormMain, kCfgTempBlockSeconds, 300);
    try {
        gT.blocks.resize(size_t(std::max(blockCapacity, 1)));
        gT.blocksExist = true;
        if (gT.limit > 0) {
            gT.strikes.resize(size_t(std::max(strikeCapacity, 1)));
            gT.strikesExist = true;
        }
    } catch (const std::bad_alloc&) {
        FlushStrikeTables();
        return kDefErrMemory;
    }
    return 0;
}

void FlushStrikeTables() {
    // Swapping with an empty vector releases the memory, which clear() need not do. The limit,
    // window and block length keep their values.
    std::vector<TempBlockEntry>().swap(gT.blocks);
    std::vector<StrikeEntry>().swap(gT.strikes);
    gT.blocksExist = gT.strikesExist = false;
    gT.count = gT.sorted = gT.strikeCount = 0;
}

// Adds a block or replaces the one the address has. The new kind and length win even if the old
// block would have lasted longer. Zero seconds means a block without end.
ZPErr AddTempBlock(const ZPIPAddr& addr, int32_t kind, uint32_t seconds) {
    if (IPAddrIsAny(addr) || SparedFromBlocks(addr)) return kDefErrBadAddress;
    if (Listed(addr, -1)) return kDefErrListed;
    if (!gT.blocksExist) InitBlackList(kGrowBy, kGrowBy);
    if (!gT.blocksExist) return kDefErrMemory;
    uint32_t now = NetDefenceNow();
    int32_t i = Find(addr);
    if (i < 0) {
        if (size_t(gT.count) >= gT.blocks.size()) {
            // Expired entries are given up before the table grows. They may shift the others,
            // which does no harm here because Find gave no index to keep.
            DropExpired(now);
            if (size_t(gT.count) >= gT.blocks.size()) {
                try {
                    gT.blocks.resize(gT.blocks.size() + kGrowBy);
                } catch (const std::bad_alloc&) {
                    FlushStrikeTables();
                    return kDefErrMemory;
                }
            }
        }
        // The new entry goes behind the sorted part, which therefore stays valid.
        i = gT.count++;
    }
    TempBlockEntry& e = gT.blocks[size_t(i)];
    e.addr = addr;
    e.kind = kind;
    if (seconds == 0 || uint64_t(now) + seconds >= kNever) {
        e.duration = kNever;
        e.expiry = kNever;
    } else {
        e.duration = seconds;
        e.expiry = now + seconds;
    }
    // Sorting waits until more than half the table is unsorted, so that not every addition pays
    // for it. From an empty table the first sort comes at 11 entries and the next at 23, since 2 *
    // 11 is less than 23. The sort moves entries, so `e` must not be used after it.
    if (gT.count > 10 && 2 * gT.sorted < gT.count) SortAll();
    return 0;
}

ZPErr AddTempBlock(const char* addr, int32_t kind, uint32_t seconds) {
    ZPIPAddr a;
    if (!ParseText(addr, &a)) return kDefErrBadAddress;
    return AddTempBlock(a, kind, seconds);
}
ZPErr AddTempBlockV4(uint32_t v4, int32_t kind, uint32_t seconds) {
    ZPIPAddr a;
    return AddTempBlock(IPAddrFromV4(a, v4), kind, seconds);
}

// An address listed by the hook counts as blocked whatever kind was asked for. For the table, kind
// 0 matches every entry and another kind must be equal. An expired entry is removed when it is met
// here.
bool IsTempBlocked(const ZPIPAddr& addr, int32_t kind, bool extend, int32_t serviceClass) {
    if (IPAddrIsAny(addr)) return false;
    if (Listed(addr, serviceClass)) return true;
    if (!gT.blocksExist || gT.count == 0) return false;
    int32_t i = Find(addr);
    if (i < 0) return false;
    TempBlockEntry& e = gT.blocks[size_t(i)];
    if (kind != 0 && e.kind != kind) return false;
    uint32_t now = NetDefenceNow();
    if (Expired(e, now)) {
        RemoveAt(i);
        return false;
    }
    // The block runs its full length again from now: a 300-second block with 10 seconds left goes
    // back to 300. One without end stays so.
    if (extend) e.expiry = EndOf(now, e.duration);
    return true;
}
bool IsTempBlocked(const char* addr, int32_t kind, bool extend, int32_t serviceClass) {
    ZPIPAddr a;
    if (!addr) return false;
    IPAddrParse(a, addr);
    return IsTempBlocked(a, kind, extend, serviceClass);
}
bool IsTempBlockedV4(uint32_t v4, int32_t kind, bool extend, int32_t serviceClass) {
    ZPIPAddr a;
    return IsTempBlocked(IPAddrFromV4(a, v4), kind, extend, serviceClass);
}

// Returns the seconds left, 0 when the address has no block, or -1 when the hook lists it. The
// kind is written only when a listing or a running block is found.
int64_t GetTempBlockInfo(const ZPIPAddr& addr, int32_t* kind) {
    if (Listed(addr, -1)) {
        if (kind) *kind = kBlockListed;
        return -1;
    }
    int32_t i = Find(addr);
    if (i < 0) return 0;
    TempBlockEntry& e = gT.blocks[size_t(i)];
    uint32_t now = NetDefenceNow();
    if (Expired(e, now)) {
        RemoveAt(i);
        return 0;
    }
    if (kind) *kind = e.kind;
    // A block without end gives a large number, not a special value. With the clock at
    // 1,000,000,000 it is 3,294,967,295, which would not fit a signed 32-bit result.
    return int64_t(e.expiry - now);
}
int64_t GetTempBlockInfo(const char* addr, int32_t* kind) {
    ZPIPAddr a;
    if (!ParseText(addr, &a)) return kDefErrBadAddress;
    return GetTempBlockInfo(a, kind);
}
int64_t GetTempBlockInfoV4(uint32_t v4, int32_t* kind) {
    ZPIPAddr a;
    return GetTempBlockInfo(IPAddrFromV4(a, v4), kind);
}

ZPErr RemoveTempBlock(const ZPIPAddr& addr) {
    if (IPAddrIsAny(addr)) return kDefErrBadAddress;
    // A listing comes from the hook and not from this table, so it cannot be lifted here.
    if (Listed(addr, -1)) return kDefErrListed;
    int32_t i = Find(addr);
    if (i < 0) return kDefErrNotFound;
    RemoveAt(i);
    return 0;
}
ZPErr RemoveTempBlock(const char* addr) {
    ZPIPAddr a;
    if (!ParseText(addr, &a)) return kDefErrBadAddress;
    return RemoveTempBlock(a);
}
ZPErr RemoveTempBlockV4(uint32_t v4) {
    ZPIPAddr a;
    return RemoveTempBlock(IPAddrFromV4(a, v4));
}

namespace {
// The walk of the list in order: expired entries go without a call; the callback's 2 removes.
template <class F>
void WalkEntries(F visit) {
    if (!gT.blocksExist) return;
    uint32_t now = NetDefenceNow();
    int32_t w = 0, sortedLeft = 0;
    bool stop = false;
    for (int32_t r = 0; r < gT.count; r++) {
        TempBlockEntry e = gT.blocks[size_t(r)];
        bool keep = true;
        if (Expired(e, now))
            keep = false;
        else if (!stop) {
            int answer = visit(e, now);
            // The loop goes on after a stop, because the entries behind it must still be moved
            // down over the gaps.
            if (answer == 0) stop = true;
            if (answer == 2) keep = false;
        }
        if (!keep) continue;
        if (r < gT.sorted) sortedLeft++;
        if (w != r) gT.blocks[size_t(w)] = e;
        w++;
    }
    gT.count = w;
    gT.sorted = sortedLeft;
}
}  // namespace

void RemoveTempBlocksOfKind(int32_t kind) {
    // This kind is what GetTempBlockInfo reports for addresses listed by the hook, which a walk of
    // the table does not reach.
    if (kind == kBlockListed) return;
    WalkEntries([&](const TempBlockEntry& e, uint32_t) { return e.kind == kind ? 2 : 1; });
}

void WalkTempBlocks(TempBlockWalkProc proc, void* user) {
    WalkEntries([&](const TempBlockEntry& e, uint32_t now) {
        // The text lives only for the one call, so a callback that wants to keep it must copy it.
        char text[48];
        return proc(Text(e.addr, text, sizeof text), e.expiry - now, e.kind, user);
    });
}

void CompactTempBlocks() {
    if (!gT.blocksExist) return;
    // Dropping first leaves fewer entries to sort. Afterwards the whole table is sorted, and Find
    // needs no linear pass until the next addition.
    DropExpired(NetDefenceNow());
    SortAll();
}

int32_t CountBlockedIPs() {
    int32_t n = gHooks.countBlocked ? gHooks.countBlocked() : 0;
    // The walk also removes expired entries, so this count changes the table.
    WalkEntries([&](const TempBlockEntry&, uint32_t) {
        n++;
        return 1;
    });
    return n;
}
int32_t CountTrustedIPs() { return gHooks.countTrusted ? gHooks.countTrusted() : 0; }

bool IsTrustedIPAddr(const ZPIPAddr& addr, int32_t serviceClass) {
    return gHooks.isTrustedIP && gHooks.isTrustedIP(addr, serviceClass);
}
bool IsTrustedIPAddr(const char* addr, int32_t serviceClass) {
    ZPIPAddr a;
    if (!ParseText(addr, &a)) return false;
    return IsTrustedIPAddr(a, serviceClass);
}
bool IsTrustedIPAddrV4(uint32_t v4, int32_t serviceClass) {
    ZPIPAddr a;
    return IsTrustedIPAddr(IPAddrFromV4(a, v4), serviceClass);
}

// Counts a strike and returns how many are left before the block. The result is 0 when the limit
// is reached, -1 when strikes are not counted for this address or at all, and kDefErrMemory when
// the table cannot grow.
int32_t RegisterStrike(const ZPIPAddr& addr, const char* user) {
    if (SparedFromBlocks(addr)) return -1;
    if (!gT.blocksExist) InitBlackList(kGrowBy, kGrowBy);
    // Read after the set-up above, which may just have loaded the limit from the settings.
    int32_t limit = gT.limit;
    if (limit <= 0) return -1;
    // With a limit of 1 the first strike blocks at once, so no strike entry is needed.
    if (limit == 1) {
        AddTempBlock(addr, kBlockStrikes, uint32_t(gT.blockSeconds));
        return 0;
    }
    if (!gT.blocksExist || !gT.strikesExist) {
        InetSvcLog(1, "RegisterStrike: InitBlackList failed");
        return -1;
    }
    uint32_t now = NetDefenceNow();
    int32_t own = -1, reusable = -1;
    for (int32_t i = 0; i < gT.strikeCount; i++) {
        StrikeEntry& s = gT.strikes[size_t(i)];
        if (Compare(s.addr, addr) == 0) {
            own = i;
            break;
        }
        // Remembers the first slot that may be taken over: one whose last strike is older than the
        // window, or one standing at the limit. The search goes on, since the address may have its
        // own entry further back.
        if (reusable < 0 && (now - s.last > uint32_t(gT.window) || s.strikes >= limit)) reusable = i;
    }
    int32_t result;
    if (own >= 0) {
        StrikeEntry& s = gT.strikes[size_t(own)];
        // The window runs from the last strike, not the first. With a window of 60, strikes at 0,
        // 50 and 100 seconds all add up, while a pause of 61 seconds starts again at 1.
        if (now - s.last > uint32_t(gT.window)) {
            ResetEntry(s, 1, user);
        } else if (s.strikes < limit) {
            // A trusted address is not blocked and stays at the limit. The test above keeps its
            // count from passing it, on which the comparison below relies.
            s.strikes++;
            AddAccountStrike(s, user);
        }
        s.last = now;
        if (s.strikes != limit) {
            result = limit - s.strikes;
        } else if (IsTrustedIPAddr(addr, -1)) {
            result = 0;
        } else {
            AddTempBlock(addr, kBlockStrikes, uint32_t(gT.blockSeconds));
            // The count goes back to zero with the block, so the address has its full number of
            // strikes again afterwards. With a limit of 3, the calls return 2, 1, 0 and then 2.
            ResetEntry(s, 0, nullptr);
            result = 0;
        }
    } else {
        int32_t i = reusable;
        if (i < 0) {
            if (size_t(gT.strikeCount) >= gT.strikes.size()) {
                try {
                    gT.strikes.resize(gT.strikes.size() + kGrowBy);
                } catch (const std::bad_alloc&) {
                    InetSvcLog(1, "RegisterStrike: out of memory");
                    return kDefErrMemory;
                }
            }
            i = gT.strikeCount++;
        }
        StrikeEntry& s = gT.strikes[size_t(i)];
        s.addr = addr;
        s.last = now;
        // A slot taken over may still hold another address's strikes, and this clears them.
        ResetEntry(s, 1, user);
        result = limit - 1;
    }
    char text[48];
    InetSvcLog(1, "RegisterStrike: IP %s has %d strike%s left", Text(addr, text, sizeof text), result,
               result == 1 ? "" : "s");
    return result;
}
int32_t RegisterStrikeV4(uint32_t v4, const char* user) {
    ZPIPAddr a;
    return RegisterStrike(IPAddrFromV4(a, v4), user);
}
int32_t RegisterStrikeText(const char* addr, const char* user) {
    if (!addr || !*addr) return kDefErrBadAddress;
    InetSvcLog(1, "RegisterStrike: IP %s", addr);
    ZPIPAddr a;
    IPAddrParse(a, addr);
    if (IPAddrIsAny(a)) return kDefErrBadAddress;  // nothing to count against
    return RegisterStrike(a, user);
}

// Takes back the strikes earned against one account. If an address has 2 strikes at one account
// and 1 at another, a login at the first leaves 1. A block already in force is not lifted, and the
// time of the last strike stays as it was.
void ClearStrikes(const ZPIPAddr& addr, const char* user) {
    for (int32_t i = 0; i < gT.strikeCount; i++) {
        StrikeEntry& s = gT.strikes[size_t(i)];
        if (Compare(s.addr, addr) != 0) continue;
        const std::string key = AccountKey(user);
        for (size_t k = 0; k < s.accounts.size(); k++) {
            if (s.accounts[k].account != key) continue;
            s.strikes = std::max(0, s.strikes - s.accounts[k].strikes);
            s.accounts.erase(s.accounts.begin() + ptrdiff_t(k));
            break;
        }
        return;
    }
}
void ClearStrikes(const char* addr, const char* user) {
    if (!addr) return;
    ZPIPAddr a;
    IPAddrParse(a, addr);
    ClearStrikes(a, user);
}
void ClearStrikesV4(uint32_t v4, const char* user) {
    ZPIPAddr a;
    ClearStrikes(IPAddrFromV4(a, v4), user);
}

void WalkStrikes(StrikeWalkProc proc, void* user) {
    uint32_t now = NetDefenceNow();
    for (int32_t i = 0; i < gT.strikeCount; i++) {
        const StrikeEntry& s = gT.strikes[size_t(i)];
        // Entries that no longer count are passed over but not removed; RegisterStrike reuses
        // their slots.
        if (s.strikes <= 0 || now - s.last > uint32_t(gT.window)) continue;
        char text[48];
        if (proc(Text(s.addr, text, sizeof text), now - s.last, s.strikes, user) == 0) return;
    }
}

void ReportBlockLists() {
    ZPConsolePrintf("--- Temporary IP Block List --\n");
    ZPConsolePrintf("IP, Reason, Seconds remaining\n");
    WalkTempBlocks(
        [](const char* a, uint32_t left, int32_t kind, void*) {
            ZPConsolePrintf("%s, %u, %lu\n", a, unsigned(kind), static_cast<unsigned long>(left));
            return 1;
        },
        nullptr);
    ZPConsolePrintf("--- End of Temporary IP Block List --\n");
    // Without tables the limit may not have been loaded yet, so the setting is asked directly.
    int32_t limit = gT.blocksExist ? gT.limit : NetDefenceSetting(kCfgFormMain, kCfgTempBlockLimit, 3);
    if (limit <= 0) {
        ZPConsolePrintf("--- Strike list is disabled --\n");
        return;
    }
    ZPConsolePrintf("--- Strike List --\n");
    ZPConsolePrintf("IP, Seconds since last strike, Number of strikes\n");
    WalkStrikes(
        [](const char* a, uint32_t since, int32_t n, void*) {
            ZPConsolePrintf("%s, %u, %u\n", a, since, unsigned(n));
            return 1;
        },
        nullptr);
    ZPConsolePrintf("--- End of Strike List --\n\n");
}

void ResetBlockLists() {
    // Only the counts are reset, and the tables keep their memory. Old contents behind the counts
    // do no harm, because a slot is filled anew before it is counted in again.
    gT.count = gT.sorted = gT.strikeCount = 0;
    InetSvcLog(1, "Temporary block list flushed, strike table reset.");
}

// Compares the whole name without regard to case: "Admin" matches, "admin2" does not.
bool IsReservedLocalPart(const char* name) {
    static const char* const kNames[] = {"admin", "administrator", "postmaster", "root",
                                         "system", "su", "www", "webmaster"};
    if (!name || !*name) return false;
    for (const char* n : kNames)
        if (strcasecmp(n, name) == 0) return true;
    return false;
}

// The figures are filled in even when it returns false for a missing block table. The capacities
// are then 0, while the limit, window and block length show their defaults or the values last
// loaded.
bool GetTempBlockTableInfo(TempBlockInfo* out) {
    if (!out) return false;
    out->count = gT.count;
    out->sorted = gT.sorted;
    out->capacity = int32_t(gT.blocks.size());
    out->strikeCount = gT.strikeCount;
    out->strikeCapacity = int32_t(gT.strikes.size());
    out->strikeLimit = gT.limit;
    out->strikeWindow = gT.window;
    out->blockSeconds = gT.blockSeconds;
    return gT.blocksExist;
}
