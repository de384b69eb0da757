// DNS block lists: client addresses under up to ten IP list zones, registered domains of URLs
// under one URI list zone, with result caches, counters and a health state per list.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <list>
#include <string>

#include "dns_internal.h"

// Decides whether a client address or the domain in a URL is on a DNS block list, by asking for a
// name under the list's zone and reading an answer in the 127 range as a listing. Configuration
// fills gRBL and gURI. A lookup then tries its cache, sends a query through the resolver's queue,
// waits, updates the counters and caches a clear verdict. All state is global and shared by both
// directions, set-up and lookups, and other tasks can run during a wait. The health functions turn
// counters into states for the first three IP lists and the URI list.
BlockListStatus gRBLStatus[3];
BlockListStatus gSURBLStatus;
uint64_t gFilterHitCount = 0;

namespace {

constexpr int kFormMain = 80;
constexpr int kFieldRBLOn = 2408, kFieldRBLZone = 2410, kFieldRBLText = 2411, kFieldURIOn = 2486,
              kFieldURIZone = 2487;
constexpr const char* kDefaultURIZone = "multi.surbl.org";
constexpr uint16_t kOff = 2025, kOk = 2026, kWarning = 2027, kError = 2028;
// Cached verdict for a key that was asked about and found clean of listings. It must differ from
// -1, which the find functions return for a miss, and from the non-negative values that stand for
// listings.
constexpr int32_t kNotListed = -2;

// One IP list. It is asked only while enabled is set and zone is not empty; text is the fallback
// explanation when the list's answer brings no TXT record.
struct RBLEntry {
    bool enabled;
    BlockListCounters c;
    std::string zone;
    std::string text;
};

RBLEntry gRBL[kRBLEntries];
bool gRBLOn = false;
struct {
    bool enabled;
    BlockListCounters c;
    std::string zone;
} gURI;

template <typename K>
struct CacheEntry {
    // In the address cache the value is an index into gRBL, in the domain cache the number taken
    // from the answer address; both also hold kNotListed. The expiry is an absolute time in DNSNow
    // seconds.
    K key;
    int32_t value;
    uint32_t expiry;
};
std::list<CacheEntry<ZPIPAddr>> gRBLCache;
std::list<CacheEntry<std::string>> gURICache;

template <typename K>
void Expire(std::list<CacheEntry<K>>& cache) {
    // An entry is dropped in the very second it expires, so one added with lifetime 0 is gone at
    // the next look. The whole list is walked because lifetimes differ and insertion order says
    // nothing about expiry order.
    uint32_t now = DNSNow();
    for (auto it = cache.begin(); it != cache.end();)
        it = now >= it->expiry ? cache.erase(it) : std::next(it);
}

// Appends without looking for an existing key; the find functions return the oldest match.
// Trimming runs after the append and drops from the front, oldest insertion first: with a bound of
// 200, the 200th entry pushes out the first and 199 stay.
template <typename K>
int32_t Add(std::list<CacheEntry<K>>& cache, const K& key, uint32_t lifetime, int32_t value) {
    try {
        cache.push_back(CacheEntry<K>{key, value, DNSNow() + lifetime});
    } catch (const std::bad_alloc&) {
        return 1002;
    }
    while (!cache.empty() && cache.size() >= size_t(std::max(gDNS.otherBound, 1))) cache.pop_front();
    return 0;
}

// Returns the index of the listing zone, kNotListed for a known negative, or -1 when nothing is
// cached. Expired entries are removed first, so a match is still valid.
int32_t RBLCacheFind(const ZPIPAddr& a) {
    Expire(gRBLCache);
    for (auto& e : gRBLCache)
        if (IPAddrEqual(e.key, a)) return e.value;
    return -1;
}

int32_t SURBLCacheFind(const char* domain) {
    if (!domain) return 0;
    Expire(gURICache);
    for (auto& e : gURICache)
        if (strcasecmp(e.key.c_str(), domain) == 0) return e.value;
    return -1;
}

void ClearStatus(BlockListStatus* s, uint16_t state) {
    *s = BlockListStatus{};
    s->state = state;
}

// A negative index means the URI list. Cached listings are counted here too, although they raise
// no query count, so hits can exceed queries.
void CountHit(int list) {
    gFilterHitCount++;
    if (list < 0) {
        gURI.c.hits++;
        gSURBLStatus.hits++;
        return;
    }
    gRBL[list].c.hits++;
    if (list < 3) {
        gRBLStatus[list].hits++;
    }
}

void CopyText(char* out, size_t size, const char* text) {
    // A null or zero-sized buffer is skipped, a null text becomes an empty one, and text that is
    // too long is cut but still terminated.
    if (!out || size == 0) return;
    std::snprintf(out, size, "%s", text ? text : "");
}

// Folds one answer time into the running mean. The caller must already have counted the query,
// because n includes this answer: a mean of 100 over three answers and a fourth of 200 give (100 *
// 3 + 200) / 4 = 125. The status record has 16-bit fields, hence the cap at 65535.
void UpdateTimes(BlockListCounters* c, BlockListStatus* s, uint32_t ms) {
    uint32_t n = c->queries - c->failures;
    c->average = n < 2 ? ms : uint32_t((uint64_t(c->average) * (n - 1) + ms) / n);
    c->longest = std::max(c->longest, ms);
    if (s) {
        s->average = uint16_t(std::min<uint32_t>(c->average, 65535));
        s->longest = uint16_t(std::min<uint32_t>(c->longest, 65535));
    }
}

// Takes the worse of a speed grade and a failure grade. The limit is the time-out in whole seconds
// times the tries, in milliseconds: 100 tenths and 3 tries give 30000, so a mean from 15000 is a
// warning and from 22500 an error.
uint16_t HealthState(bool enabled, const BlockListCounters& c) {
    if (!enabled) return kOff;
    uint64_t limit = uint64_t(gDNS.timeoutTenths / 10) * uint64_t(std::max(gDNS.retries, 1)) * 1000;
    int timeState = c.average < limit / 2 ? 0 : c.average < limit * 3 / 4 ? 1 : 2;
    int failState = 0;
    if (c.queries) {
        // This comes before the fixed thresholds so that a list that has never answered is an
        // error at once: one query with one failure is enough. The thresholds below are absolute
        // counts, not shares of the queries.
        if (c.failures >= c.queries) failState = 2;
        else if (c.failures >= 500) failState = 2;
        else if (c.failures >= 250) failState = 1;
    }
    int s = std::max(timeState, failState);
    return s == 2 ? kError : s == 1 ? kWarning : kOk;
}

// The first TXT record of class IN in the additional section, as text.
bool AdditionalText(DNSMessageReader* reader, char* out, size_t size) {
    for (int i = 0; i < reader->ARCount(); i++) {
        const DNSRecordView* r = reader->Additional(i);
        if (!r) return false;
        if (r->type != kDNSTypeTXT || r->rclass != kDNSClassIN) continue;
        CopyText(out, size, DNSRecordText(r).c_str());
        return true;
    }
    return false;
}

// Such addresses are never asked about. Besides the plain forms it catches an IPv4 loopback
// address in the last 32 bits of an otherwise zero IPv6 address: there group 6 is 0x7F00 and its
// high byte is 127.
bool IsLoopbackOrAny(const ZPIPAddr& a) {
    if (IPAddrIsAny(a) || IPAddrIsLoopback(a)) return true;
    for (int i = 0; i < 6; i++)
        if (a.group[i] != 0) return false;
    return (a.group[6] >> 8) == 127 || (a.group[6] == 0 && a.group[7] == 0);
}

// Registry suffixes under which a registered domain has three labels, sorted by top-level label
// and then by second-level label (generated from the public suffix list).
const char* const kTwoLevel[] = {
#include "two_level_domains.inc"
};

// Orders "sld.tld" texts as the table is sorted, without regard to case.
int CompareTwoLevel(const char* a, const char* b) {
    // The part after the dot is compared first, so com.au sorts before co.uk. Under the same
    // top-level label a shorter text that is a prefix of the other comes first, as with co.uk and
    // com.uk. Texts without a dot sort before those with one.
    const char* ad = std::strchr(a, '.');
    const char* bd = std::strchr(b, '.');
    if (!ad || !bd) return ad ? 1 : (bd ? -1 : strcasecmp(a, b));
    int c = strcasecmp(ad + 1, bd + 1);
    if (c) return c;
    size_t al = size_t(ad - a), bl = size_t(bd - b);
    c = strncasecmp(a, b, std::min(al, bl));
    if (c) return c;
    return al < bl ? -1 : (al > bl ? 1 : 0);
}

// Binary search over the half-open range lo to hi. It relies on kTwoLevel being in exactly the
// order CompareTwoLevel defines; an entry out of place could make lookups of other suffixes miss.
bool TwoLevel(const char* suffix) {
    if (!suffix || !std::strchr(suffix, '.')) return false;
    size_t lo = 0, hi = sizeof kTwoLevel / sizeof kTwoLevel[0];
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int c = CompareTwoLevel(kTwoLevel[mid], suffix);
        if (c == 0) return true;
        if (c < 0) lo = mid + 1;
        else hi = mid;
    }
    return false;
}

// Rejects spaces, control bytes and bytes above 0x7F. An empty range passes, so callers check the
// label length themselves.
bool LabelChars(const char* b, const char* e) {
    for (const char* p = b; p < e; p++)
        if (static_cast<unsigned char>(*p) < 0x21 || static_cast<unsigned char>(*p) > 0x7F) return false;
    return true;
}

}  // namespace

// ---- set-up ---------------------------------------------------------------------------------------

void DNSBlockListsConfigure(DNSConfigReader* config, bool withBlockLists, int32_t* status) {
    int64_t v = 0;
    gRBLOn = withBlockLists && config && config->GetNumber(kFormMain, kFieldRBLOn, 0, &v) && v != 0;
    for (int n = 0; n < kRBLEntries; n++) {
        RBLEntry& e = gRBL[n];
        // Until the query task has started, entries begin blank. Later calls keep them, which lets
        // the comparison below tell an unchanged zone from a new one.
        if (!gDNS.taskStarted) e = RBLEntry{};
        char zone[256] = "";
        // The fields of consecutive lists lie five apart: entry 0 reads its zone from field 2410
        // and its text from 2411, entry 1 from 2415 and 2416.
        if (gRBLOn && config) config->GetString(kFormMain, kFieldRBLZone + 5 * n, 0, zone, sizeof zone);
        if (zone[0]) {
            // Only a changed zone resets the counters and switches the list on. An unchanged one,
            // compared without regard to case, keeps its statistics and whatever RBLSetEnabled
            // last chose.
            if (e.zone.empty() || strcasecmp(e.zone.c_str(), zone) != 0) {
                try {
                    e.zone = zone;
                } catch (const std::bad_alloc&) {
                    DNSLog(0, "DNSInitialize: Out of memory configuring RBL entry: %s", zone);
                    *status = 1002;
                    return;
                }
                e.c = BlockListCounters{};
                e.enabled = true;
                if (n < 3) ClearStatus(&gRBLStatus[n], kOk);
            }
            char text[256] = "";
            config->GetString(kFormMain, kFieldRBLText + 5 * n, 0, text, sizeof text);
            if (text[0]) {
                if (strcasecmp(e.text.c_str(), text) != 0) {
                    try {
                        e.text = text;
                    } catch (const std::bad_alloc&) {
                        DNSLog(0, "DNSInitialize: Out of memory configuring NDN text for RBL entry: %s", zone);
                        *status = 1002;
                        return;
                    }
                }
            } else {
                e.text.clear();
            }
        } else {
            e.zone.clear();
            e.text.clear();
            e.c = BlockListCounters{};
            e.enabled = false;
            if (n < 3) ClearStatus(&gRBLStatus[n], kOff);
        }
    }
    char zone[256] = "";
    bool uriOn = withBlockLists && config && config->GetNumber(kFormMain, kFieldURIOn, 0, &v) && v != 0;
    // The default zone is used only when the field cannot be read. A field that is read but empty
    // leaves zone empty, and the branch below turns the list off.
    if (uriOn && !config->GetString(kFormMain, kFieldURIZone, 0, zone, sizeof zone))
        std::snprintf(zone, sizeof zone, "%s", kDefaultURIZone);
    if (zone[0]) {
        if (strcasecmp(gURI.zone.c_str(), zone) != 0) {
            gURI.zone.assign(zone, std::min<size_t>(std::strlen(zone), 255));
            gURI.c = BlockListCounters{};
            gURI.enabled = true;
            ClearStatus(&gSURBLStatus, kOk);
        }
    } else {
        gURI.zone.clear();
        gURI.c = BlockListCounters{};
        gURI.enabled = false;
        ClearStatus(&gSURBLStatus, kOff);
    }
}

void DNSBlockListsClear() {
    for (auto& e : gRBL) e = RBLEntry{};
    gURI.enabled = false;
    gURI.zone.clear();
    gURI.c = BlockListCounters{};
    gRBLOn = false;
    for (auto& s : gRBLStatus) ClearStatus(&s, kOff);
    ClearStatus(&gSURBLStatus, kOff);
    gFilterHitCount = 0;
    RBLCacheFlush();
    SURBLCacheFlush();
}

// The pointer leads into the live counters, so its values move on with later lookups. An index
// outside the table gives null.
const BlockListCounters* RBLCounters(int index) {
    return index >= 0 && index < kRBLEntries ? &gRBL[index].c : nullptr;
}
const BlockListCounters* SURBLCounters() { return &gURI.c; }
void RBLSetEnabled(int index, bool on) {
    // Limited to the three lists that have a status record, and to those with a zone, since a list
    // without one cannot be asked. The state is recomputed at once so that it shows the switch.
    if (index >= 0 && index < 3 && !gRBL[index].zone.empty()) {
        gRBL[index].enabled = on;
        UpdateRBLStatus();
    }
}

// ---- caches -------------------------------------------------------------------------------------------

void RBLCacheFlush() { gRBLCache.clear(); }
void SURBLCacheFlush() { gURICache.clear(); }
size_t RBLCacheCount() { return gRBLCache.size(); }
size_t SURBLCacheCount() { return gURICache.size(); }

// ---- health ----------------------------------------------------------------------------------------------

void UpdateRBLStatus() {
    // Lists without a zone are passed over and keep the off state that set-up gave them.
    for (int n = 0; n < 3; n++)
        if (!gRBL[n].zone.empty()) gRBLStatus[n].state = HealthState(gRBL[n].enabled, gRBL[n].c);
}

uint16_t GetSURBLStatus() {
    // Without a zone the result is 0, not the off state, and the stored status stays untouched.
    if (gURI.zone.empty()) return 0;
    return gSURBLStatus.state = HealthState(gURI.enabled, gURI.c);
}

// A full reset clears everything but keeps a list that is off in that state. A partial one clears
// failures and times while queries, lookups and hits stay.
void ResetBlockListStatistics(bool full) {
    auto reset = [&](BlockListCounters& c) {
        c.failures = c.average = c.longest = 0;
        if (full) c.queries = c.hits = 0;
    };
    for (auto& e : gRBL) reset(e.c);
    reset(gURI.c);
    // Index 3 stands for the URI list, so one loop handles all four status records.
    for (int n = 0; n < 4; n++) {
        BlockListStatus& s = n < 3 ? gRBLStatus[n] : gSURBLStatus;
        bool hasZone = n < 3 ? !gRBL[n].zone.empty() : !gURI.zone.empty();
        if (full) {
            uint16_t st = s.state == kOff ? kOff : kOk;
            ClearStatus(&s, st);
        } else if (hasZone) {
            s.state = kOk;
            s.average = s.longest = 0;
            s.errors = 0;
        }
    }
}

// ---- IP lists ------------------------------------------------------------------------------------------

int32_t DNSRBLLookup(const char* addressText, char* text, size_t size, const char** zoneOut) {
    if (!gRBLOn || gDNS.serverCount == 0) return 0;
    ZPIPAddr a;
    IPAddrParse(a, addressText ? addressText : "");
    if (IsLoopbackOrAny(a)) return 0;
    int32_t cached = RBLCacheFind(a);
    if (cached >= 0 && cached < kRBLEntries) {
        CountHit(cached);
        if (cached < 3) gRBLStatus[cached].lookups++;
        if (zoneOut) *zoneOut = gRBL[cached].zone.c_str();
        // The cache keeps no TXT text, so a repeated hit gets the configured text, and only if the
        // caller passed in an empty buffer.
        if (text && size && !text[0]) CopyText(text, size, gRBL[cached].text.c_str());
        return 1;
    }
    if (cached == kNotListed) return 0;
    int32_t result = 0;
    DNSRequest* r = nullptr;
    for (int n = 0; n < kRBLEntries && result != 1; n++) {
        RBLEntry& e = gRBL[n];
        if (!e.enabled || e.zone.empty()) continue;
        if (!DNSResolverIsActive()) {
            DNSFreeRequest(r);
            return -2;
        }
        char qname[256];
        DNSReverseName(qname, sizeof qname, a, !IPAddrIsV4(a), e.zone.c_str());
        // Frees the previous list's request before its pointer is replaced; on the first round it
        // is null, which DNSFreeRequest accepts. The last request is freed after the loop, because
        // the reader and the texts still use its message.
        DNSFreeRequest(r);
        // QueryRBL accepts a name error as a final answer. That is how a list says "not listed",
        // so the queue does not go on to another name server because of it.
        r = QueryRBL(qname);
        if (!r) {
            DNSLog(0, "DNSRBLLookup: Out of memory looking up %s", qname);
            if (n == 0) return -1;
            result = -1;
            continue;
        }
        e.c.queries++;
        BlockListStatus* st = n < 3 ? &gRBLStatus[n] : nullptr;
        if (st) st->lookups++;
        // Fails when the semaphore cannot be acquired, as after an abort of the queue, or when the
        // resolver is no longer active. The address then has no verdict and nothing is cached.
        if (!DNSWaitRequest(r)) {
            DNSFreeRequest(r);
            return -2;
        }
        SendRequest(r);
        if (r->result != 0) {
            DNSLog(2, "DNSRBLLookup: QueryUDP of %s returned %d", e.zone.c_str(), r->result);
            // Counts only queries that brought no answer. An answer with an error code still
            // enters the time statistics and does not count as a failure.
            e.c.failures++;
            if (st) st->errors++;
            result = -1;
            continue;
        }
        UpdateTimes(&e.c, st, r->answerTime);
        DNSMessageReader reader(r->message, size_t(r->length));
        if (reader.Truncated()) {
            DNSLog(2, "DNSRBLLookup: Truncated answer from %s", e.zone.c_str());
            result = -1;
            continue;
        }
        int rc = reader.RCode();
        DNSLog(3, "DNSRBLLookup: RCode %d from %s", rc, e.zone.c_str());
        // Code 3 is the name error: this list does not know the address, and the next one is
        // asked.
        if (rc == 3) {
            result = 0;
            continue;
        }
        if (rc == 1 || rc == 2) {
            result = -1;
            continue;
        }
        if (rc == 4 || rc == 5) {
            if (!reader.AA() && !reader.RA())
                DNSLog(2, "DNSRBLLookup: Need to use a better RBL server than %s!", e.zone.c_str());
            result = -1;
            continue;
        }
        result = 0;
        DNSLog(3, "DNSRBLLookup: ANCount=%d, NSCount=%d, ARCount=%d", reader.ANCount(), reader.NSCount(),
               reader.ARCount());
        // Emptied here so that the test after the loop can tell whether a text is still needed.
        if (text && size) text[0] = 0;
        for (int i = 0; i < reader.ANCount() && result != 1; i++) {
            const DNSRecordView* rr = reader.Answer(i);
            if (!rr) {
                DNSLog(2, "DNSRBLLookup: Out of memory processing answer from %s", e.zone.c_str());
                result = -1;
                break;
            }
            if (rr->rclass != kDNSClassIN || (rr->type != kDNSTypeA && rr->type != kDNSTypeAAAA)) continue;
            ZPIPAddr got;
            char ip[64];
            if (!DNSRecordAddress(rr, &got, ip, sizeof ip)) {
                DNSLog(2, rr->type == kDNSTypeA ? "DNSRBLLookup: Answer: RR: Name=%s, bogus IPv4 length %u/4"
                                                : "DNSRBLLookup: Answer: RR: Name=%s, bogus IPv6 length %u/16",
                       DNSEscape(rr->name).c_str(), rr->rdlength);
                break;
            }
            DNSLog(3, rr->type == kDNSTypeA ? "DNSRBLLookup: Answer: RR: Name=%s, IPv4=%s"
                                            : "DNSRBLLookup: Answer: RR: Name=%s, IPv6=%s",
                   DNSEscape(rr->name).c_str(), ip);
            // Only an address beginning with 127 is a listing. Other addresses, such as one a name
            // server substitutes for unknown names, are ignored.
            if (std::strncmp(ip, "127.", 4) == 0) {
                result = 1;
                CountHit(n);
                if (zoneOut) *zoneOut = e.zone.c_str();
                // The record's lifetime is capped at an hour: a TTL of 86400 is kept for 3600
                // seconds, one of 60 for 60.
                Add(gRBLCache, a, std::min<uint32_t>(rr->ttl, 3600), n);
            }
        }
        if (result == 1 && text && size && !text[0]) {
            // A TXT record sent along by the list wins over the configured text.
            if (!AdditionalText(&reader, text, size)) CopyText(text, size, e.text.c_str());
        }
    }
    // A negative is kept for five minutes. A result of -1 is not cached, so the next lookup asks
    // again.
    if (result == 0) Add(gRBLCache, a, 300, kNotListed);
    UpdateRBLStatus();
    DNSFreeRequest(r);
    return result;
}

// ---- URI list -------------------------------------------------------------------------------------------

const char* SURBLHostFromURL(const char* url) {
    static char buf[256];
    if (!url) return nullptr;
    std::snprintf(buf, sizeof buf, "%s", url);
    char* s = buf;
    if (strncasecmp(s, "http://", 7) == 0) s += 7;
    // The path goes first, so that an @ or a colon in it is not mistaken for the end of user data
    // or the start of a port.
    if (char* slash = std::strchr(s, '/')) *slash = 0;
    if (std::strstr(s, "://")) return nullptr;
    if (char* at = std::strrchr(s, '@')) s = at + 1;
    if (char* colon = std::strchr(s, ':')) *colon = 0;
    if (char* hash = std::strchr(s, '#')) *hash = 0;
    unsigned o[4];
    char tail;
    if (std::sscanf(s, "%u.%u.%u.%u%c", &o[0], &o[1], &o[2], &o[3], &tail) == 4 && o[0] < 256 && o[1] < 256 &&
        o[2] < 256 && o[3] < 256)
        return s;
    char* last = std::strrchr(s, '.');
    if (!last || last == s) return nullptr;
    char* end = s + std::strlen(s);
    size_t lastLen = size_t(end - last - 1);
    if (lastLen < 1 || lastLen > 63 || !LabelChars(last + 1, end)) return nullptr;
    char* prev = last;
    while (prev > s && prev[-1] != '.') prev--;
    size_t prevLen = size_t(last - prev);
    bool third = prev > s;
    if (prevLen == 0 || !LabelChars(prev, last) || prevLen > (third ? 62u : 63u)) return nullptr;
    // prev is not cut at the last dot, so it reads as both final labels, for example co.uk.
    if (TwoLevel(prev)) {
        // The host is itself a registry suffix, so there is no registered domain in front of it.
        if (!third) return nullptr;
        char* p3 = prev - 1;
        while (p3 > s && p3[-1] != '.') p3--;
        // The label before the suffix is empty, as in a..co.uk.
        if (p3 == prev - 1) return nullptr;
        return p3;
    }
    return prev;
}

// Returns the positive number from the list's answer when the domain is listed, 0 when it is not
// or cannot be asked about, and -1 when the query or its answer failed.
int32_t DNSSURBLLookup(const char* url, char* text, size_t size) {
    if (!gURI.enabled || gDNS.serverCount == 0) return 0;
    const char* host = SURBLHostFromURL(url);
    if (!host) return 0;
    // Copied because the host lies in a static buffer, which another lookup could overwrite while
    // this one waits.
    std::string domain = host;
    int32_t cached = SURBLCacheFind(domain.c_str());
    if (cached > 0) {
        gSURBLStatus.lookups++;
        CountHit(-1);
        return cached;
    }
    if (cached == kNotListed || gURI.zone.empty() || !DNSResolverIsActive()) return 0;
    char qname[256];
    ZPIPAddr lit;
    unsigned o[4];
    char tail;
    // No range check is needed here: SURBLHostFromURL lets four numbers through only when each is
    // below 256, and its other results have at most three labels.
    if (std::sscanf(domain.c_str(), "%u.%u.%u.%u%c", &o[0], &o[1], &o[2], &o[3], &tail) == 4) {
        IPAddrFromV4(lit, (o[0] << 24) | (o[1] << 16) | (o[2] << 8) | o[3]);
        DNSReverseName(qname, sizeof qname, lit, false, gURI.zone.c_str());
    } else {
        std::snprintf(qname, sizeof qname, "%s.%s", domain.c_str(), gURI.zone.c_str());
    }
    DNSRequest* r = QueryRBL(qname);
    if (!r) {
        DNSLog(0, "DNSSURBLLookup: Out of memory looking up %s", qname);
        return -1;
    }
    gURI.c.queries++;
    gSURBLStatus.lookups++;
    if (!DNSWaitRequest(r)) {
        DNSFreeRequest(r);
        return 0;
    }
    SendRequest(r);
    if (r->result != 0) {
        DNSLog(2, "DNSSURBLLookup: QueryUDP of %s returned %d", gURI.zone.c_str(), r->result);
        gURI.c.failures++;
        gSURBLStatus.errors++;
        DNSFreeRequest(r);
        return -1;
    }
    UpdateTimes(&gURI.c, &gSURBLStatus, r->answerTime);
    DNSMessageReader reader(r->message, size_t(r->length));
    if (reader.Truncated()) {
        DNSLog(2, "DNSSURBLLookup: Truncated answer from %s", gURI.zone.c_str());
        DNSFreeRequest(r);
        return -1;
    }
    int rc = reader.RCode();
    DNSLog(3, "DNSSURBLLookup: RCode %d from %s", rc, gURI.zone.c_str());
    int32_t result = 0;
    // A name error, code 3, is not among these: it passes on with result 0 and is cached as not
    // listed.
    if (rc == 1 || rc == 2 || rc == 4 || rc == 5) {
        if ((rc == 4 || rc == 5) && !reader.AA() && !reader.RA())
            DNSLog(2, "DNSSURBLLookup: Need to use a better SURBL server than %s!", gURI.zone.c_str());
        DNSFreeRequest(r);
        return -1;
    }
    DNSLog(3, "DNSSURBLLookup: ANCount=%d, NSCount=%d, ARCount=%d", reader.ANCount(), reader.NSCount(),
           reader.ARCount());
    if (text && size) text[0] = 0;
    if (rc == 0) {
        for (int i = 0; i < reader.ANCount(); i++) {
            const DNSRecordView* rr = reader.Answer(i);
            if (!rr) {
                DNSLog(2, "DNSSURBLLookup: Out of memory processing answer from %s", gURI.zone.c_str());
                DNSFreeRequest(r);
                return -1;
            }
            if (rr->rclass != kDNSClassIN) continue;
            if (rr->type == kDNSTypeTXT) {
                // A TXT record counts only once an address record before it has shown a listing.
                if (result > 0 && text && size) CopyText(text, size, DNSRecordText(rr).c_str());
                continue;
            }
            if (rr->type != kDNSTypeA && rr->type != kDNSTypeAAAA) continue;
            ZPIPAddr got;
            char ip[64];
            if (!DNSRecordAddress(rr, &got, ip, sizeof ip)) {
                DNSLog(2, rr->type == kDNSTypeA ? "DNSSURBLLookup: Answer: RR: Name=%s, bogus IPv4 length %u/4"
                                                : "DNSSURBLLookup: Answer: RR: Name=%s, bogus IPv6 length %u/16",
                       DNSEscape(rr->name).c_str(), rr->rdlength);
                DNSFreeRequest(r);
                // Ends with what was found so far. A listing already seen is in the cache, but no
                // negative is stored on the strength of a malformed record.
                return result;
            }
            DNSLog(3, rr->type == kDNSTypeA ? "DNSSURBLLookup: Answer: RR: Name=%s, IPv4=%s"
                                            : "DNSSURBLLookup: Answer: RR: Name=%s, IPv6=%s",
                   DNSEscape(rr->name).c_str(), ip);
            if (std::strncmp(ip, "127.0.0.", 8) == 0) {
                result = int32_t(std::strtoul(ip + 8, nullptr, 10));
                CountHit(-1);
                Add(gURICache, domain, std::min<uint32_t>(rr->ttl, 3600), result);
            }
        }
    }
    if (result == 0) Add(gURICache, domain, 300, kNotListed);
    if (text && size && !text[0]) AdditionalText(&reader, text, size);
    DNSFreeRequest(r);
    return result;
}
