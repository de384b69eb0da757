// The abuse monitor: per-address scores from the live sessions of the task list and from failed
// logins, the suspects list, blocks with kind 2 and the console report.
#include "tcpconn/abuse_monitor.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <list>
#include <new>
#include <string>
#include <vector>

#include "tcpconn/dns.h"
#include "tcpconn/inet_addr.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/net_defence.h"
#include "zp/zp_console.h"
#include "zp/zp_date.h"
#include "zp/zp_tasklist.h"
#include "zp/cfg_fields.h"

namespace {

// Kept by address and not by pointer or index, because table entries move when others are added or
// removed. The maximum and type are copies from the moment of insertion.
struct Suspect {
    ZPIPAddr addr;
    uint64_t maximum;
    int32_t type;
};

// State shared by the scoring passes, the login counters and the suspect functions. A listed
// address is normally also in the table; readers look it up again and cope when it is gone.
struct Monitor {
    AbuseSettings s;
    std::vector<AbuseScoreEntry> table;
    // The first so many table entries are ordered by address; those behind them are an unordered
    // tail. Every insertion and removal has to keep this true, or FindIndex misses entries.
    int32_t sorted = 0;
    std::list<Suspect> suspects;  // descending maximum
    uint32_t lastPass = 0;
    bool inPass = false;
};
Monitor gM;

// Packs four characters with the first in the highest byte: "FTP " becomes 0x46545020. The text
// must have at least four characters. The casts to uint8_t keep a negative char from spilling into
// the other bytes.
constexpr uint32_t Tag(const char* t) {
    return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 | uint32_t(uint8_t(t[2])) << 8 | uint8_t(t[3]);
}

// Slots that are not set keep tag 0 and are skipped everywhere. The slot number matters, since
// LoadAbuseSettings works out the setting numbers from it. Zero has its own meaning per column: no
// age check, every session after the first counts, no rate check.
void DefaultLimits(AbuseSettings& s) {
    std::memset(s.limits, 0, sizeof s.limits);
    auto set = [&](int i, const char* tag, uint32_t age, uint32_t sessions, uint32_t rate) {
        s.limits[i] = AbuseServiceLimit{Tag(tag), age, sessions, rate};
    };
    set(0, "SCon", 30, 10, 32);
    set(3, "FTP ", 300, 1, 32);
    set(4, "HTTP", 30, 50, 32);
    set(5, "HTPS", 30, 50, 32);
    set(6, "LDAP", 10, 1, 0);
    set(7, "LDPS", 10, 1, 0);
    set(8, "POP3", 180, 0, 32);
    set(9, "POPS", 180, 0, 32);
    set(10, "IMAP", 0, 16, 0);
    set(11, "IMPS", 0, 16, 0);
}

// Fills the limits before main starts. It stands below gM because objects of one source file are
// constructed in the order of their definition.
struct LimitsInit {
    LimitsInit() { DefaultLimits(gM.s); }
} gLimitsInit;

// Orders addresses by their eight groups, first group first. Sorting, binary search and equality
// tests all use it, so they agree on what the same address is.
int Compare(const ZPIPAddr& a, const ZPIPAddr& b) {
    for (int i = 0; i < 8; i++)
        if (a.group[i] != b.group[i]) return a.group[i] < b.group[i] ? -1 : 1;
    return 0;
}

constexpr size_t kAccountNameKept = 128;

// The name an account's failures are kept under: lower case, at most 128 characters; "" for a
// login that named none.
std::string AccountKey(const char* user) {
    std::string key;
    // A null name is treated like an empty one. Longer names that share their first 128 characters
    // share one key.
    for (const char* p = user ? user : ""; *p && key.size() < kAccountNameKept; p++)
        key.push_back(char(tolower(static_cast<unsigned char>(*p))));
    return key;
}

// One failed login in the part of the account it named. A failure that named no account, or
// that finds the parts full or no memory, counts in no part: no login takes it back.
void AddAccountFailure(AbuseScoreEntry& e, const char* user, bool privileged) {
    std::string key = AccountKey(user);
    if (key.empty()) return;
    // The parts break down the entry's totals by account, so that ClearAuthFailures can later take
    // back just one account's share. The caller has already raised the totals.
    for (AbuseAccountFailures& a : e.accounts) {
        if (a.account != key) continue;
        (privileged ? a.privileged : a.failed)++;
        return;
    }
    if (e.accounts.size() >= kAbuseAccountsKept) return;
    try {
        e.accounts.push_back(AbuseAccountFailures{std::move(key), privileged ? 0u : 1u, privileged ? 1u : 0u});
    } catch (const std::bad_alloc&) {
    }
}

// Leaves the entry without names but usable, so it may be called again or followed by StoreNames.
void FreeNames(AbuseScoreEntry& e) {
    for (int32_t i = 0; i < e.nameCount; i++) delete[] e.names[i];
    delete[] e.names;
    e.names = nullptr;
    e.nameCount = 0;
}

// Must run before an entry is dropped from the table: it frees the names and cancels a reverse
// look-up still under way. RemoveIndex and FlushAbuseMonitor both do so.
void ReleaseEntry(AbuseScoreEntry& e) {
    FreeNames(e);
    if (e.lookup) {
        auto* h = static_cast<AsyncReverseLookup*>(e.lookup);
        DNSCancelAsyncReverseLookup(&h);
        e.lookup = nullptr;
    }
}

// Binary search in the ordered part, then a linear search of the tail. The result is -1 when the
// address is unknown, and it holds only until the table next changes.
int32_t FindIndex(const ZPIPAddr& a) {
    int32_t lo = 0, hi = gM.sorted - 1;
    while (lo <= hi) {
        int32_t mid = lo + (hi - lo) / 2;
        int c = Compare(gM.table[size_t(mid)].addr, a);
        if (c == 0) return mid;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    for (int32_t i = gM.sorted; i < int32_t(gM.table.size()); i++)
        if (Compare(gM.table[size_t(i)].addr, a) == 0) return i;
    return -1;
}

// InsertSuspect removes an address before adding it, so there is at most one match and the search
// can stop there.
void RemoveSuspect(const ZPIPAddr& a) {
    for (auto it = gM.suspects.begin(); it != gM.suspects.end(); ++it) {
        if (Compare(it->addr, a) == 0) {
            gM.suspects.erase(it);
            return;
        }
    }
}

void RemoveIndex(int32_t i) {
    ReleaseEntry(gM.table[size_t(i)]);
    // In the ordered part the later entries move down, which keeps their order. In the tail the
    // last entry fills the gap: with 5 ordered entries of 8, removing index 6 moves entry 7 there.
    // Either way, pointers and indexes taken earlier no longer hold.
    if (i < gM.sorted) {
        gM.table.erase(gM.table.begin() + i);
        gM.sorted--;
    } else {
        if (size_t(i) + 1 != gM.table.size()) gM.table[size_t(i)] = gM.table.back();
        gM.table.pop_back();
    }
}

// A new entry; when the table is at its limit, the oldest entry of the lowest level (not a
// suspect when any other can go) makes room. Null when no memory.
AbuseScoreEntry* Append(const ZPIPAddr& a, uint32_t now) {
    if (int32_t(gM.table.size()) >= gM.s.tableLimit && !gM.table.empty()) {
        int32_t victim = -1;
        for (int32_t i = 0; i < int32_t(gM.table.size()); i++) {
            const AbuseScoreEntry& e = gM.table[size_t(i)];
            if (victim < 0) {
                victim = i;
                continue;
            }
            const AbuseScoreEntry& v = gM.table[size_t(victim)];
            // The lowest level goes first, then the lowest score, then the earliest creation time.
            // Between two entries of level 0 with scores 5 and 9, the one with 5 leaves, whatever
            // their ages.
            if (e.level < v.level || (e.level == v.level && (e.score < v.score ||
                                                             (e.score == v.score && e.created < v.created))))
                victim = i;
        }
        ZPIPAddr gone = gM.table[size_t(victim)].addr;
        RemoveSuspect(gone);
        RemoveIndex(victim);
    }
    try {
        AbuseScoreEntry e;
        e.addr = a;
        e.created = now;
        // Decided before the entry is added: the ordered part grows only when it covers the whole
        // table and the new address is higher than the last one.
        bool keepsOrder = gM.sorted == int32_t(gM.table.size()) &&
                          (gM.table.empty() || Compare(gM.table.back().addr, a) < 0);
        gM.table.push_back(e);
        if (keepsOrder) gM.sorted = int32_t(gM.table.size());
        // Sorts again once the tail outgrows the ordered part, so that linear searches stay short.
        // With 120 entries, 59 ordered ones trigger it and 60 do not. Sorting moves entries, so
        // the new one has to be found again for the return value.
        if (gM.table.size() >= 100 && size_t(gM.sorted) * 2 < gM.table.size()) {
            std::sort(gM.table.begin(), gM.table.end(),
                      [](const AbuseScoreEntry& x, const AbuseScoreEntry& y) { return Compare(x.addr, y.addr) < 0; });
            gM.sorted = int32_t(gM.table.size());
            return &gM.table[size_t(FindIndex(a))];
        }
        return &gM.table.back();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Takes out the old place of the address first, so a risen maximum moves it up the list. Among
// equal maximums the newest comes first. Without memory the address is left unlisted.
void InsertSuspect(const ZPIPAddr& a, uint64_t maximum, int32_t type) {
    RemoveSuspect(a);
    auto it = gM.suspects.begin();
    while (it != gM.suspects.end() && it->maximum > maximum) ++it;
    try {
        gM.suspects.insert(it, Suspect{a, maximum, type});
    } catch (const std::bad_alloc&) {
    }
}

// Filter 0 matches every type.
bool TypeMatches(const Suspect& s, int32_t filter) { return filter == 0 || s.type == filter; }

// The index counts matching suspects only, starting at 0 with the highest maximum. The pointer is
// into the list and dies with its node, so callers copy the address before they block or forgive
// it.
const Suspect* NthSuspect(int32_t index, int32_t filter) {
    if (index < 0) return nullptr;
    for (const Suspect& s : gM.suspects) {
        if (!TypeMatches(s, filter)) continue;
        if (index-- == 0) return &s;
    }
    return nullptr;
}

// Once blocked, the address loses both its suspect node and its table entry. The argument must
// therefore not refer to either of them, and entry pointers held by the caller are invalid
// afterwards.
void BlockAddress(const ZPIPAddr& a) {
    AddTempBlock(a, kBlockAbuse, gM.s.blockSeconds);
    RemoveSuspect(a);
    int32_t i = FindIndex(a);
    if (i >= 0) RemoveIndex(i);
}

void StoreNames(AbuseScoreEntry& e, HostNameEntry* list) {
    FreeNames(e);
    int32_t n = 0;
    for (HostNameEntry* h = list; h; h = h->next) n++;
    e.names = new (std::nothrow) char*[size_t(std::max(n, 1))];
    if (!e.names) return;
    for (HostNameEntry* h = list; h; h = h->next) {
        size_t len = std::strlen(h->name);
        char* copy = new (std::nothrow) char[len + 1];
        if (!copy) break;
        std::memcpy(copy, h->name, len + 1);
        // The count rises only after a copy succeeded, so when memory runs out the entry keeps the
        // names stored so far and FreeNames still releases exactly those.
        e.names[e.nameCount++] = copy;
    }
}

// A start has three outcomes: an error leaves the entry as it was, a handle is kept for
// PollLookups to collect, and a list that is there at once is stored and released.
void StartLookup(AbuseScoreEntry& e) {
    HostNameEntry* list = nullptr;
    AsyncReverseLookup* h = nullptr;
    if (DNSStartAsyncReverseLookup(e.addr, &list, &h) != 0) return;
    if (h) {
        e.lookup = h;
    } else if (list) {
        StoreNames(e, list);
        DNSReleaseHostNames(list);
    }
}

// Collects finished look-ups, then starts at most one new one, and only when none is running.
// Danger entries are served before warning entries; level 0 gets no automatic look-up.
void PollLookups() {
    bool running = false;
    for (AbuseScoreEntry& e : gM.table) {
        if (!e.lookup) continue;
        auto* h = static_cast<AsyncReverseLookup*>(e.lookup);
        HostNameEntry* list = nullptr;
        int32_t rc = DNSCheckAsyncReverseLookup(&h, &list);
        // The check may change the handle, so it is written back. A null handle means the look-up
        // has ended and the entry may start another.
        e.lookup = h;
        if (h) {
            running = true;
            continue;
        }
        if (rc == 0 && list) {
            StoreNames(e, list);
            DNSReleaseHostNames(list);
        }
    }
    if (running) return;
    for (int level = 2; level >= 1; level--) {
        for (AbuseScoreEntry& e : gM.table) {
            if (e.level == level && e.nameCount == 0 && !e.lookup) {
                StartLookup(e);
                return;
            }
        }
    }
}

// A copy of what scoring needs from one task, so that sessions can be sorted without touching the
// task list.
struct Session {
    ZPIPAddr addr;
    uint32_t type;
    uint32_t start;
    uint64_t bytes;
};

// Null for a service without limits. Such a service still counts towards the number of services in
// use, but adds nothing for its sessions, their age or their rate.
const AbuseServiceLimit* LimitOf(uint32_t tag) {
    for (const AbuseServiceLimit& l : gM.s.limits)
        if (l.tag && l.tag == tag) return &l;
    return nullptr;
}

// Scores one address from its sessions, which must be adjacent and sorted by type. Five parts are
// added up: long sessions, slow sessions, too many sessions, failed logins and privileged failed
// logins. The largest part names the type; the sum is then weighed against the entry's history.
void ScoreAddress(const Session* first, const Session* end, uint32_t now, uint32_t previousPass) {
    const ZPIPAddr& a = first->addr;
    uint64_t sessionsC = 0, longC = 0, slowC = 0;
    int32_t services = 0;
    uint32_t topTag = 0;
    int32_t topCount = 0;
    uint32_t longest = 0;
    for (const Session* p = first; p < end;) {
        const Session* q = p;
        while (q < end && q->type == p->type) q++;
        if (!IsServerTaskType(p->type)) {
            p = q;
            continue;
        }
        services++;
        const AbuseServiceLimit* lim = LimitOf(p->type);
        int32_t g = 0, h = 0;
        if (lim) {
            for (const Session* r = p; r < q; r++) {
                g++;
                uint32_t age = now - r->start;
                if (lim->ageLimit && age > lim->ageLimit) {
                    // The age is above a nonzero limit here, so the division cannot be by zero.
                    uint64_t rate = r->bytes / age;
                    h++;
                    // The slower the session, the more of the weight it adds: at a minimum rate of
                    // 32, a rate of 8 adds three quarters of the weight and a rate of 0 all of it.
                    if (lim->minRate && rate < lim->minRate)
                        slowC += gM.s.slowWeight - rate * gM.s.slowWeight / lim->minRate;
                }
                longest = std::max(longest, age);
            }
            // With limit 0, each session after the first adds a full weight: 5 sessions add 4.
            // With a limit, nothing is added up to it, and beyond it the share grows with the
            // count: 75 sessions at a limit of 50 add one and a half weights.
            if (lim->sessionLimit == 0 && g > 1)
                sessionsC += uint64_t(g - 1) * gM.s.sessionWeight;
            else if (lim->sessionLimit && uint32_t(g) > lim->sessionLimit)
                sessionsC += uint64_t(g) * gM.s.sessionWeight / lim->sessionLimit;
            // Two long sessions per service are tolerated, and each further one adds half a
            // weight: 5 add one and a half.
            if (h > 2) longC += uint64_t(h - 2) * gM.s.longWeight / 2;
        }
        if (g > topCount) {
            topCount = g;
            topTag = p->type;
        }
        p = q;
    }
    // Using several services at once adds a compounded bonus. With a weight of 100, two services
    // give 111; three give 112 and then, after the second round, 124.
    if (services > 1) {
        uint64_t bonus = gM.s.multiWeight;
        for (int32_t k = services; k >= 2; k--) bonus = uint64_t(k + 109) * bonus / 100;
        sessionsC += bonus;
    }
    int32_t idx = FindIndex(a);
    uint64_t failC = 0, privC = 0;
    if (idx >= 0) {
        failC = uint64_t(gM.s.failedWeight) * gM.table[size_t(idx)].failedLogins;
        privC = uint64_t(gM.s.privilegedWeight) * gM.table[size_t(idx)].failedPrivileged;
    }
    // On a tie the later test wins, so privileged failures come before failed logins, then
    // sessions, slow and long ones. With all parts at zero the tests would end at 5, hence the
    // reset to 0 for an empty total.
    uint64_t best = longC;
    int32_t type = 2;
    if (slowC >= best) best = slowC, type = 3;
    if (sessionsC >= best) best = sessionsC, type = 1;
    if (failC >= best) best = failC, type = 4;
    if (privC >= best) best = privC, type = 5;
    uint64_t total = longC + slowC + sessionsC + failC + privC;
    if (total == 0) type = 0;
    AbuseScoreEntry* e;
    if (idx < 0) {
        // An unknown address gets an entry only above the observation score. A known one is
        // updated even by a low total, which is how its score comes down again.
        if (total <= gM.s.observation) return;
        e = Append(a, now);
        if (!e) return;
    } else {
        e = &gM.table[size_t(idx)];
    }
    uint64_t score;
    if (e->lastUpdate == 0 || (e->score == 0 && e->abuseTime == 0)) {
        // A new entry, or one that only counted failed logins so far: nothing to weigh against.
        score = total;
    } else if (now - e->lastUpdate > gM.s.idleReset) {
        // After a long silence the history no longer counts. The maximum and the level stay,
        // however.
        e->score = 0;
        e->abuseTime = 0;
        e->failedLogins = e->failedPrivileged = 0;
        e->accounts.clear();
        score = total;
    } else {
        // The first pass of the run has no previous pass: it counts as one interval.
        uint32_t last = previousPass ? previousPass : now - gM.s.interval;
        uint64_t dt = now - last;
        uint64_t A = e->abuseTime;
        // An average weighted by time: a total of 100 over 60 seconds against a score of 20 held
        // for 180 gives (6000 + 3600) / 240 = 40. The test in the next line avoids dividing by
        // zero when both times are 0.
        uint64_t W = total * dt + A * e->score;
        score = (W && dt + A) ? W / (dt + A) : W;
        A += dt;
        e->abuseTime = uint32_t(A);
        // Lasting abuse raises the score: at an abuse time of 240 and a scale of 2400, 40 becomes
        // 44. A scale of 0 turns this off, and so does a limit of 0 for type 6, which replaces the
        // type found above.
        if (gM.s.abuseTimeScale) score = score * (A + gM.s.abuseTimeScale) / gM.s.abuseTimeScale;
        if (gM.s.abuseTimeLimit && A > gM.s.abuseTimeLimit) type = 6;
    }
    e->current = total;
    e->type = type;
    e->lastUpdate = now;
    e->score = score;
    // Remembers the busiest service seen so far; an equal count replaces it with the more recent
    // one.
    if (topCount >= e->topSessions) {
        e->topService = topTag;
        e->topSessions = topCount;
    }
    // The age of the longest session sets a floor for the abuse time, and so gives the history
    // more weight in the next pass.
    if (longest > e->abuseTime) e->abuseTime = longest;
    // Level and suspect list change only when the score passes its earlier maximum; a falling
    // score leaves both as they are.
    if (score > e->maximum) {
        e->maximum = score;
        if (gM.s.block != 0 && gM.s.block != -1 && score > uint64_t(gM.s.block)) {
            // This removes the entry that e points to, so e must not be used after it. The address
            // itself belongs to the session list and stays valid.
            BlockAddress(a);
        } else if (score > gM.s.danger) {
            e->level = 2;
            InsertSuspect(a, e->maximum, e->type);
        } else if (score > gM.s.warning) {
            e->level = 1;
            InsertSuspect(a, e->maximum, e->type);
        }
    }
}

void LoadSetting(int16_t form, int16_t field, uint64_t& v) {
    // The value passes through 32 bits, and the unsigned cast keeps a negative setting from being
    // extended to 64 bits: -1 becomes 4294967295.
    int32_t x = NetDefenceSetting(form, field, int32_t(v));
    v = uint64_t(uint32_t(x));
}
void LoadSetting(int16_t form, int16_t field, uint32_t& v) { v = uint32_t(NetDefenceSetting(form, field, int32_t(v))); }

void PrintLines(int level) {
    for (const Suspect& s : gM.suspects) {
        int32_t i = FindIndex(s.addr);
        if (i < 0) continue;
        const AbuseScoreEntry& e = gM.table[size_t(i)];
        if (e.level != level) continue;
        char text[48];
        IPAddrToText(text, sizeof text, e.addr, kZPIPTextDotted);
        auto ch = [&](int shift) {
            char c = char((e.topService >> shift) & 0xFF);
            // A zero byte prints as a blank, so an entry without a top service keeps its column
            // width.
            return c ? c : ' ';
        };
        ZPConsolePrintf("%s %c%c%c%c %8lu/%8lu %1u %8lu %4lu %s\n", text, ch(24), ch(16), ch(8), ch(0),
                        static_cast<unsigned long>(e.score), static_cast<unsigned long>(e.maximum), unsigned(e.type),
                        static_cast<unsigned long>(e.abuseTime),
                        static_cast<unsigned long>(NetDefenceNow() - e.lastUpdate), e.nameCount ? e.names[0] : "");
    }
}

int32_t CountLevel(int level) {
    int32_t n = 0;
    for (const Suspect& s : gM.suspects) {
        int32_t i = FindIndex(s.addr);
        if (i >= 0 && (level == 2 ? gM.table[size_t(i)].level >= 2 : gM.table[size_t(i)].level == level)) n++;
    }
    return n;
}

void HookFailure(const ZPIPAddr& a, const char* user) { CountAuthFailure(a, user); }
void HookClear(const ZPIPAddr& a, const char* user) { ClearAuthFailures(a, user); }

}  // namespace

// Gives the task list the two functions through which it can report failed logins and take them
// back, without calling the monitor by name.
void InstallAbuseHooks() { TaskListSetAbuseHooks(HookFailure, HookClear); }

void LoadAbuseSettings() {
    AbuseSettings& s = gM.s;
    LoadSetting(kCfgFormMain, kCfgStrikes, s.observation);
    LoadSetting(kCfgFormMain, kCfgAbuseWarning, s.warning);
    LoadSetting(kCfgFormMain, kCfgAbuseDanger, s.danger);
    // Assigned directly because -1 has a meaning here: like 0, it turns automatic blocking off.
    s.block = NetDefenceSetting(kCfgFormMain, kCfgAbuseBlock, int32_t(s.block));
    LoadSetting(kCfgFormMain, kCfgAbuseIdleReset, s.idleReset);
    LoadSetting(kCfgFormMain, kCfgAbuseBlockSeconds, s.blockSeconds);
    LoadSetting(47, 2904, s.interval);
    LoadSetting(47, 2905, s.failedWeight);
    LoadSetting(47, 2906, s.privilegedWeight);
    LoadSetting(47, 2907, s.slowWeight);
    LoadSetting(47, 2908, s.sessionWeight);
    LoadSetting(47, 2909, s.longWeight);
    LoadSetting(47, 2910, s.multiWeight);
    LoadSetting(47, 2911, s.abuseTimeLimit);
    LoadSetting(47, 2912, s.abuseTimeScale);
    for (int i = 0; i < 15; i++) {
        AbuseServiceLimit& l = s.limits[i];
        if (!l.tag) continue;
        // Each slot owns a block of ten setting numbers: slot 4 (HTTP) reads 3040, 3041 and 3042.
        // Moving a service to another slot would make it read another service's settings.
        LoadSetting(47, int16_t(3000 + 10 * i), l.ageLimit);
        LoadSetting(47, int16_t(3001 + 10 * i), l.sessionLimit);
        LoadSetting(47, int16_t(3002 + 10 * i), l.minRate);
    }
    InstallAbuseHooks();
}

const AbuseSettings& GetAbuseSettings() { return gM.s; }

// Restores the settings, including the table limit, but leaves entries, suspects and the time of
// the last pass alone.
void ResetAbuseSettings() {
    gM.s = AbuseSettings();
    DefaultLimits(gM.s);
}

// Fewer than 25 entries are not accepted. A lower limit does not trim the table at once; Append
// just removes one entry for each one it adds.
void SetAbuseTableLimit(int32_t entries) { gM.s.tableLimit = std::max(entries, 25); }

// One pass: collect look-ups, copy the task list, sort it, and score each address's run of
// sessions. A forced pass ignores the waiting time but not an interval of 0, which switches
// scoring off. When no pass runs, the suspect count is not written.
void RunAbuseScoring(int32_t* suspects, bool force) {
    uint32_t now = NetDefenceNow();
    if (gM.s.interval == 0 || gM.inPass) return;
    if (!force && !(now - gM.lastPass > gM.s.interval)) return;
    gM.inPass = true;
    PollLookups();
    std::vector<Session> all;
    TaskListEntry t;
    for (int i = 0; GetTaskEntryByIndex(&t, i) > 0; i++) {
        try {
            all.push_back(Session{t.addr, t.type, t.startTime, TaskEntryBytes(&t)});
        } catch (const std::bad_alloc&) {
            // Without memory for more, the pass goes on with the sessions gathered so far.
            break;
        }
    }
    // ScoreAddress relies on this order: all sessions of one address together, and within them
    // those of one type.
    std::sort(all.begin(), all.end(), [](const Session& x, const Session& y) {
        int c = Compare(x.addr, y.addr);
        if (c) return c < 0;
        if (x.type != y.type) return x.type < y.type;
        return x.start < y.start;
    });
    uint32_t previous = gM.lastPass;
    // Only addresses with a session in the task list are scored; the entries of all others stay as
    // they are until they show up again.
    for (size_t i = 0; i < all.size();) {
        size_t j = i;
        while (j < all.size() && Compare(all[j].addr, all[i].addr) == 0) j++;
        const ZPIPAddr& a = all[i].addr;
        // The machine's own addresses are not scored; loopback ones are when the settings ask for
        // loopback clients to be blocked like any other.
        const bool local = IPAddrIsLoopback(a) ? SparedFromBlocks(a) : IsLocalIPAddress(a);
        bool skip = IPAddrIsAny(a) || local || IsTrustedIPAddr(a, -1) || IsTempBlocked(a, kBlockAbuse, true, -1);
        // The end is computed from the first element because j may equal the size, where all[j]
        // does not exist.
        if (!skip) ScoreAddress(&all[i], &all[0] + j, now, previous);
        i = j;
    }
    gM.lastPass = now;
    gM.inPass = false;
    if (suspects) *suspects = int32_t(gM.suspects.size());
}

// Creates an entry for the first failure, even below the observation score, so that later passes
// can add the failures to the address's total. A failure counts as either privileged or ordinary,
// never both.
void CountAuthFailure(const ZPIPAddr& addr, const char* user) {
    if (IPAddrIsAny(addr)) return;
    uint32_t now = NetDefenceNow();
    int32_t i = FindIndex(addr);
    AbuseScoreEntry* e = i >= 0 ? &gM.table[size_t(i)] : Append(addr, now);
    if (!e) return;
    const bool privileged = IsReservedLocalPart(user);
    if (privileged)
        e->failedPrivileged++;
    else
        e->failedLogins++;
    AddAccountFailure(*e, user, privileged);
    e->lastUpdate = now;
    uint32_t login = gM.s.failedWeight * e->failedLogins + gM.s.privilegedWeight * e->failedPrivileged;
    // Does not wait for the next interval once the logins alone reach a threshold the level does
    // not show yet: with a weight of 25 and a warning score of 100, the fourth failure starts a
    // pass. That pass may block the address and remove the entry, so e must not be used
    // afterwards.
    if ((e->level < 1 && login >= gM.s.warning) || (e->level < 2 && login >= gM.s.danger)) RunAbuseScoring(nullptr, true);
}

// Takes back just the failures kept for this account: of 5 failures, 3 of them for this name, 2
// remain. Score, level and suspect listing do not change here.
void ClearAuthFailures(const ZPIPAddr& addr, const char* user) {
    int32_t i = FindIndex(addr);
    if (i < 0) return;
    AbuseScoreEntry& e = gM.table[size_t(i)];
    const std::string key = AccountKey(user);
    if (key.empty()) return;
    for (size_t k = 0; k < e.accounts.size(); k++) {
        const AbuseAccountFailures& a = e.accounts[k];
        if (a.account != key) continue;
        e.failedLogins -= std::min(e.failedLogins, a.failed);
        e.failedPrivileged -= std::min(e.failedPrivileged, a.privileged);
        // The reference a dies with this erase, so both totals are reduced first.
        e.accounts.erase(e.accounts.begin() + ptrdiff_t(k));
        return;
    }
}

int32_t CountSuspects(int32_t typeFilter) {
    int32_t n = 0;
    for (const Suspect& s : gM.suspects)
        if (TypeMatches(s, typeFilter)) n++;
    return n;
}

// The pointer is into the table and holds only until an entry is added or removed.
AbuseScoreEntry* GetSuspect(int32_t index, int32_t typeFilter) {
    const Suspect* s = NthSuspect(index, typeFilter);
    if (!s) return nullptr;
    int32_t i = FindIndex(s->addr);
    return i >= 0 ? &gM.table[size_t(i)] : nullptr;
}

void BlockSuspect(int32_t& index, int32_t typeFilter) {
    const Suspect* s = NthSuspect(index, typeFilter);
    if (s) {
        // Copied because blocking deletes the list node that holds the address.
        ZPIPAddr a = s->addr;
        BlockAddress(a);
    }
    // Moves a caller's selection along: index 3 becomes 2, index 0 stays while other matching
    // suspects remain, and -1 means none is left.
    if (index == 0 && CountSuspects(typeFilter) > 0) return;
    index--;
    if (CountSuspects(typeFilter) == 0) index = -1;
}

void ForgiveSuspect(int32_t index, int32_t typeFilter) {
    const Suspect* s = NthSuspect(index, typeFilter);
    if (!s) return;
    // Copied for the same reason as in BlockSuspect: the node goes away while the address is still
    // needed.
    ZPIPAddr a = s->addr;
    ForgiveAbuseAddress(&a);
}

void ForgiveAbuseAddress(const ZPIPAddr* addr) {
    if (!addr) {
        // With no address, everything is forgotten except the time of the last pass, since a value
        // of 0 would make the report say that the monitor is not activated. Temporary blocks are
        // lifted only in the branch for a single address.
        uint32_t last = gM.lastPass;
        FlushAbuseMonitor();
        gM.lastPass = last;  // the monitor keeps running
        return;
    }
    RemoveSuspect(*addr);
    int32_t i = FindIndex(*addr);
    if (i >= 0) RemoveIndex(i);
    RemoveTempBlock(*addr);
}

// Starts a look-up on request, whatever the level and even when names are already stored; new
// names replace them. An entry with a look-up under way is left alone.
void LookUpSuspectNames(int32_t index, int32_t typeFilter) {
    AbuseScoreEntry* e = GetSuspect(index, typeFilter);
    if (e && !e->lookup) StartLookup(*e);
}

void PrintAbuseMonitorLog() {
    ZPConsolePrintf("--Abuse Monitor Log--\n");
    // A monitor that has not finished a pass yet is reported like one that is switched off.
    if (gM.s.interval == 0 || gM.lastPass == 0) {
        ZPConsolePrintf("--The abuse monitor is not activated at this time.--\n\n");
        return;
    }
    uint32_t now = NetDefenceNow();
    ZPSeconds when = gM.lastPass;
    ZPDateTimeRec d{};
    ZPSecondsToDate(when, &d);
    unsigned long ago = now - gM.lastPass;
    unsigned long next = static_cast<unsigned long>(uint32_t(gM.s.interval + gM.lastPass - now));
    if (gM.suspects.empty()) {
        ZPConsolePrintf("--There are no suspected abusers at this time (threshold score is %lu)--\n",
                        static_cast<unsigned long>(gM.s.observation));
        ZPConsolePrintf("--Last updated %lu seconds ago at %04d/%02d/%02d %02d:%02d:%02d\n", ago, int(d.year),
                        int(d.month), int(d.day), int(d.hour), int(d.minute), int(d.second));
        ZPConsolePrintf("--Next scheduled update in %lu seconds--\n\n", next);
        return;
    }
    ZPConsolePrintf("--Suspected Abuse List (Last updated %lu seconds ago at %04d/%02d/%02d %02d:%02d:%02d)--\n", ago,
                    int(d.year), int(d.month), int(d.day), int(d.hour), int(d.minute), int(d.second));
    const char* header =
        "IP,Protocol,Score(Current/Max),Type,Total Abuse Time,Time Since Last Update,Primary Domain Name\n";
    int32_t danger = CountLevel(2);
    ZPConsolePrintf("-There are %lu IPs with scores over the danger threshold (%lu)\n", static_cast<unsigned long>(danger),
                    static_cast<unsigned long>(gM.s.danger));
    if (danger) {
        ZPConsolePrintf("%s", header);
        PrintLines(2);
        if (gM.s.block != 0 && gM.s.block != -1)
            ZPConsolePrintf("-Danger IPs move to the temporary block list when their score exceeds %lu\n",
                            static_cast<unsigned long>(gM.s.block));
        ZPConsolePrintf("\n");
    }
    int32_t warn = CountLevel(1);
    ZPConsolePrintf("-There are %lu IPs with scores in the warning range (%lu-%lu)\n", static_cast<unsigned long>(warn),
                    static_cast<unsigned long>(gM.s.warning), static_cast<unsigned long>(gM.s.danger - 1));
    if (warn) {
        ZPConsolePrintf("%s", header);
        PrintLines(1);
        ZPConsolePrintf("\n");
    }
    int32_t obs = CountLevel(0);
    ZPConsolePrintf("-There are %lu IPs with scores in the observation range (%lu-%lu)\n", static_cast<unsigned long>(obs),
                    static_cast<unsigned long>(gM.s.observation), static_cast<unsigned long>(gM.s.warning - 1));
    if (obs) {
        ZPConsolePrintf("%s", header);
        PrintLines(0);
        ZPConsolePrintf("\n");
    }
    ZPConsolePrintf("--End of Suspected Abuse List (Next scheduled update in %lu seconds)--\n\n", next);
}

bool FlushAbuseMonitor() {
    // Names and look-ups belong to the entries, so they are released before the table goes. The
    // swap with an empty vector also gives back the table's memory, which clear would keep.
    // Settings are not touched.
    for (AbuseScoreEntry& e : gM.table) ReleaseEntry(e);
    std::vector<AbuseScoreEntry>().swap(gM.table);
    gM.sorted = 0;
    gM.suspects.clear();
    gM.lastPass = 0;
    return true;
}

// Null when the address has no entry; otherwise a pointer that the next change of the table may
// invalidate.
AbuseScoreEntry* FindAbuseEntry(const ZPIPAddr& addr) {
    int32_t i = FindIndex(addr);
    return i >= 0 ? &gM.table[size_t(i)] : nullptr;
}
int32_t AbuseEntryCount() { return int32_t(gM.table.size()); }
uint32_t AbuseLastPass() { return gM.lastPass; }
