// Resolver set-up, the forward name cache, MX and address look-ups and the relay walks of
// outbound delivery.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dns_internal.h"
#include "tcpconn/inet_addr.h"
#include "tcpconn/inet_svc.h"
#include "zp/zp_locale.h"

namespace {

// Where each setting lives in the configuration forms.
constexpr int kFormMain = 80, kFormDNS = 85;
constexpr int kFieldServer1 = 1513, kFieldServer2 = 1514, kFieldServer3 = 1515, kFieldTimeout = 1516,
              kFieldRetries = 1517, kFieldHostLifetime = 1519, kFieldCacheSize = 1520, kFieldPrimaryDomain = 1001;

// Cached records form a doubly linked list from gNewest to gOldest. An empty list has both ends
// null, and gCount must match the number of linked records because trimming relies on it.
DNSCacheRecord* gNewest = nullptr;
DNSCacheRecord* gOldest = nullptr;
size_t gCount = 0;
// Next record number, kept to 24 bits so that it fits above the low byte of a handle. No flush
// resets it, so a handle from before a flush matches no later record until the counter wraps.
uint32_t gRecordCounter = 0;
// Names being looked up right now. The pointers belong to the callers of Lookup, so a name has to
// stay valid until its Lookup has taken it out again.
std::vector<const char*> gInProgress;
char gPrimaryDomain[256];
bool gPrimaryRead = false;
DNSConfigReader* gConfig = nullptr;
std::string gOwnHostName;  // tests only: stands for the machine's host name

// Expects a record that is on the list. One that was never inserted has two null neighbours, so
// unlinking it would set both list ends to null and lose the whole cache.
void Unlink(DNSCacheRecord* r) {
    if (r->newer) r->newer->older = r->older; else gNewest = r->older;
    if (r->older) r->older->newer = r->newer; else gOldest = r->newer;
    r->newer = r->older = nullptr;
    gCount--;
}

// An expiry of 0 counts as expired at once, and so does 1, the value DNSMarkRelayFailed writes.
bool Expired(const DNSCacheRecord* r, uint32_t now) { return now >= r->expiry; }

// Counts read from a record pass through here before they bound a loop, so a negative or oversized
// count cannot run past the fixed arrays.
int32_t Clamp(int32_t v, int32_t hi) { return v < 0 ? 0 : v > hi ? hi : v; }

// A handle carries the record number in its upper 24 bits and the position of the walk in the low
// byte, so 0x512 finds record 5. The values 0 (no walk yet) and -1 (an address literal) name no
// record. Searching by number instead of keeping a pointer lets a handle outlive its record: the
// search then finds nothing.
DNSCacheRecord* FindByHandle(int32_t handle) {
    if (handle == -1 || handle == 0) return nullptr;
    uint32_t number = uint32_t(handle) >> 8;
    for (DNSCacheRecord* r = gNewest; r; r = r->older)
        if (r->recordNumber == number) return r;
    return nullptr;
}

// Returns null when memory runs out. The copy comes from new[], which matches the delete[] in
// DNSFreeRecord.
char* CopyText(const char* s) {
    size_t n = std::strlen(s);
    char* c = new (std::nothrow) char[n + 1];
    if (c) std::memcpy(c, s, n + 1);
    return c;
}

// Goes through every host slot instead of stopping at hostCount, because TakeExchangers sets
// hostCount only after its last exchanger; until then the count would hide the hosts already
// taken.
bool AddressHeld(const DNSCacheRecord* rec, const ZPIPAddr& a) {
    for (int h = 0; h < kDNSMaxHosts; h++)
        for (int i = 0; i < Clamp(rec->hosts[h].addrCount, kDNSMaxAddrs); i++)
            if (IPAddrEqual(rec->hosts[h].addr[i], a)) return true;
    return false;
}

const char* StatusText(int32_t status) {
    static const char* const kText[] = {"Ok", "Format Error", "Server Failure", "Unknown Name", "Not Implemented",
                                        "Refused"};
    return status >= 0 && status <= 5 ? kText[status] : "Unknown Error";
}

// When a record or address expires, as the cache listing shows it: "Now", or its date and time.
std::string ExpiryText(uint32_t expiry) {
    if (expiry == 0) return "Now";
    char d[64], t[64];
    ZPDateStringN(ZPSeconds(expiry), 0, d, sizeof d);
    ZPTimeStringN(ZPSeconds(expiry), true, t, sizeof t);
    return std::string(d) + "  " + t;
}

// Reads the setting on first use and keeps it, even when it is empty or there is no reader.
// DNSInitialize clears gPrimaryRead, so a new configuration is read afresh.
const char* PrimaryDomain() {
    if (!gPrimaryRead) {
        gPrimaryRead = true;
        gPrimaryDomain[0] = 0;
        if (gConfig) gConfig->GetString(kFormMain, kFieldPrimaryDomain, 0, gPrimaryDomain, sizeof gPrimaryDomain);
    }
    return gPrimaryDomain;
}

// Lets other tasks run between the steps of a look-up and says whether the resolver is still
// active. A plain yield: sleeping the idle callback's 10 ms here would add that much to every
// look-up without any benefit.
bool StillActive() {
    ZPTaskYield();
    return DNSResolverIsActive();
}

bool InProgress(const char* name) {
    for (const char* n : gInProgress)
        if (strcasecmp(n, name) == 0) return true;
    return false;
}

// Compares names without regard to case, as InProgress does, and removes one entry per call, which
// balances the single insert made by Lookup.
void LeaveInProgress(const char* name) {
    for (auto it = gInProgress.begin(); it != gInProgress.end(); ++it)
        if (strcasecmp(*it, name) == 0) {
            gInProgress.erase(it);
            return;
        }
}

}  // namespace

// ---- set-up ------------------------------------------------------------------------------------

int32_t DNSInitialize(DNSConfigReader* config, bool withBlockLists) {
    // The reader is kept beyond this call, since PrimaryDomain asks it later. It has to stay alive
    // until DNSShutdown or the next DNSInitialize.
    gConfig = config;
    gPrimaryRead = false;
    gDNS.serverCount = 0;
    const int fields[3][2] = {{kFormMain, kFieldServer1}, {kFormDNS, kFieldServer2}, {kFormDNS, kFieldServer3}};
    for (int i = 0; i < 3; i++) {
        char text[256] = "";
        IPAddrClear(gDNS.server[i]);
        // Each server keeps the slot of its field, so the used slots need not be the first ones.
        // With only the second field filled in, slotUsed is false, true, false and serverCount is
        // 1; code that picks a server has to look at slotUsed.
        gDNS.slotUsed[i] = false;
        if (config && config->GetString(fields[i][0], fields[i][1], 0, text, sizeof text) && text[0] &&
            std::strcmp(text, "0.0.0.0") != 0) {
            IPAddrParse(gDNS.server[i], text);
            gDNS.slotUsed[i] = true;
            gDNS.serverCount++;
        }
    }
    int64_t v;
    uint32_t timeout = 10;
    if (config && config->GetNumber(kFormDNS, kFieldTimeout, 0, &v)) timeout = uint32_t(v);
    // The setting is multiplied by ten to give tenths: the default of 10 becomes 100.
    gDNS.timeoutTenths = timeout * 10;
    gDNS.retries = 3;
    if (config && config->GetNumber(kFormDNS, kFieldRetries, 0, &v)) gDNS.retries = int32_t(v);
    uint32_t hours = 2;
    if (config && config->GetNumber(kFormDNS, kFieldHostLifetime, 0, &v)) hours = uint32_t(v);
    gDNS.hostLifetime = hours * 3600;
    gDNS.cacheBound = 100;
    if (config && config->GetNumber(kFormDNS, kFieldCacheSize, 0, &v)) gDNS.cacheBound = int32_t(v);
    gDNS.otherBound = gDNS.cacheBound * 2;

    int32_t status = 1;
    DNSBlockListsConfigure(config, withBlockLists, &status);
    // This status ends set-up before the queue task is started; any other status from the block
    // lists is passed over.
    if (status == 1002) return 1002;

    // A repeated call has already taken over the new settings above and must not start a second
    // queue task.
    if (gDNS.taskStarted) return 1;
    gDNS.taskStarted = true;
    bool ok = false;
    DNSStartQueueTask(&ok);
    return ok ? 1 : 0;
}

void DNSSetOwnHostName(const char* name) { gOwnHostName = name ? name : ""; }

// Port 0 selects the standard DNS port.
void DNSSetServerPort(uint16_t port) { gDNS.port = port ? port : 53; }
void DNSIgnoreDispatcher(bool ignore) { gDNS.ignoreDispatcher = ignore; }
int32_t DNSServerCount() { return gDNS.serverCount; }

void DNSShutdown() {
    // The queue task is stopped before the cache is emptied. DNSFlushAll then deletes held records
    // too, so a handle still kept by a caller finds nothing afterwards.
    DNSStopQueueTask();
    DNSFlushAll();
    DNSBlockListsClear();
    gDNS.taskStarted = false;
    gConfig = nullptr;
}

// ---- the cache --------------------------------------------------------------------------------------

void DNSFreeRecord(DNSCacheRecord* r) {
    if (!r) return;
    delete[] r->name;
    for (auto& h : r->hosts) delete[] h.hostName;
    delete r;
}

void DNSDeleteRecord(DNSCacheRecord* r) {
    Unlink(r);
    DNSFreeRecord(r);
}

// Takes ownership of the record and puts it at the newest end. Name searches start there, so a
// fresh record is found before an older one of the same name that is still held.
void DNSCacheInsert(DNSCacheRecord* r) {
    r->recordNumber = gRecordCounter;
    // Wraps from 16777215 to 0, because a larger number would lose its top bits when shifted left
    // by 8 to form a handle.
    gRecordCounter = (gRecordCounter + 1) % 16777216;
    r->older = gNewest;
    r->newer = nullptr;
    if (gNewest) gNewest->newer = r; else gOldest = r;
    gNewest = r;
    gCount++;
}

size_t DNSCacheCount() { return gCount; }

DNSCacheRecord* DNSCacheFindByName(const char* name) {
    for (DNSCacheRecord* r = gNewest; r; r = r->older)
        if (r->name && strcasecmp(r->name, name) == 0) return r;
    return nullptr;
}

// Gives back the hold that a walk took on its first step. Call it once for each walk: the record
// cannot tell its holders apart, so a second call would take away the hold of another walk. A
// handle of -1 or 0 has no record and is ignored.
void DNSReleaseRecord(int32_t handle) {
    if (handle == -1) return;
    DNSCacheRecord* r = FindByHandle(handle);
    if (r && r->holds) r->holds--;
}

void DNSCacheTrim() {
    // Deletes from the oldest end until the bound is met. Held records are skipped, so the cache
    // can stay above its bound while walks are open. A negative bound is raised to 0 first, since
    // as a size_t it would become a huge number and switch trimming off.
    for (DNSCacheRecord* r = gOldest; r && gCount > size_t(std::max(gDNS.cacheBound, 0));) {
        DNSCacheRecord* next = r->newer;
        if (r->holds == 0) DNSDeleteRecord(r);
        r = next;
    }
}

// Looks at no more than n records from the oldest end, which limits the cost of a call. Records
// are ordered by insertion and not by expiry, so expired ones may remain further along;
// DNSResolveName removes those it meets.
void DNSCacheExpire(int n) {
    uint32_t now = DNSNow();
    for (DNSCacheRecord* r = gOldest; r && n-- > 0;) {
        DNSCacheRecord* next = r->newer;
        if (r->holds == 0 && Expired(r, now)) DNSDeleteRecord(r);
        r = next;
    }
}

void DNSFlushCache() {
    bool active = DNSResolverActive;
    for (DNSCacheRecord* r = gNewest; r;) {
        DNSCacheRecord* next = r->older;
        // While the resolver is active, a held record stays because a walk will come back to it by
        // handle. Once it is inactive the holds no longer count.
        if (r->holds == 0 || !active) DNSDeleteRecord(r);
        r = next;
    }
    ReverseCacheFlush();
    RBLCacheFlush();
    SURBLCacheFlush();
}

void DNSFlushAll() {
    bool was = DNSResolverActive;
    // DNSFlushCache reads this flag to decide about held records, so clearing it for the duration
    // of the call empties the cache completely. The old value is put back afterwards.
    DNSResolverActive = false;
    DNSFlushCache();
    DNSResolverActive = was;
}

void DNSDumpCache() {
    if (!gNewest) {
        DNSLog(0, "DNS Cache is empty");
        return;
    }
    DNSLog(0, "Start of DNS Cache Dump");
    DNSLog(0, "Target name, Result, InUse, Expires");
    // The dump yields every few records; it keeps its place by record number, so a record
    // that another task deleted meanwhile is never touched.
    uint32_t now = DNSNow();
    DNSCacheRecord* r = gNewest;
    while (r) {
        // Taken before the record can be deleted, as its links are gone after that.
        DNSCacheRecord* older = r->older;
        if (r->holds == 0 && Expired(r, now)) {
            DNSDeleteRecord(r);
            r = older;
            continue;
        }
        char line[128];
        std::snprintf(line, sizeof line, "%s, %s, %u, %s", DNSEscape(r->name).c_str(), StatusText(r->status),
                      r->holds, ExpiryText(r->expiry).c_str());
        DNSLog(0, "%s", line);
        if (r->status == 0) {
            for (int h = 0; h < Clamp(r->hostCount, kDNSMaxHosts); h++) {
                const DNSRelayHost& host = r->hosts[h];
                DNSLog(0, "  Relay Host: %s, Preference: %u", host.hostName ? DNSEscape(host.hostName).c_str() : "",
                       host.preference);
                for (int a = 0; a < Clamp(host.addrCount, kDNSMaxAddrs); a++) {
                    char ip[64];
                    IPAddrToText(ip, sizeof ip, host.addr[a], kZPIPTextDotted);
                    DNSLog(0, "    IP: %s, Expires: %s", ip, ExpiryText(host.addrExpiry[a]).c_str());
                }
            }
        }
        // Noted before the yield, because the older record may be deleted during it and its
        // pointer must not be followed then. If the number is no longer in the list afterwards,
        // the dump ends there.
        uint32_t nextNumber = older ? older->recordNumber : 0;
        bool hadNext = older != nullptr;
        if (ZPTaskLimitIO(5)) {
            if (!gDNS.ignoreDispatcher && !IsServiceRunning()) return;
            if (!hadNext) return;
            // Find the next record again: it may have gone while we yielded.
            r = nullptr;
            for (DNSCacheRecord* c = gNewest; c; c = c->older)
                if (c->recordNumber == nextNumber) r = c;
            continue;
        }
        r = older;
    }
}

// ---- look-ups -------------------------------------------------------------------------------------

int32_t LookupAddress(const char* hostName, DNSCacheRecord* rec, int hostIndex, int aaaa) {
    DNSRelayHost& host = rec->hosts[hostIndex];
    if (host.addrCount >= kDNSMaxAddrs) return 0;
    uint16_t type = aaaa ? kDNSTypeAAAA : kDNSTypeA;
    DNSRequest* r = QueryUDP(hostName, type, false);
    if (!r) {
        DNSLog(2, "LookupAddress: out of memory looking up %s", DNSEscape(hostName).c_str());
        return -1;
    }
    // The wait can end because the resolver is stopping. The request has not been sent then, but
    // it still has to be freed here.
    if (!DNSWaitRequest(r)) {
        DNSLog(5, "LookupAddress: going inactive, NameToResolve='%s'", DNSEscape(hostName).c_str());
        DNSFreeRequest(r);
        return -1;
    }
    SendRequest(r);
    char target[kDNSNameMax + 1];
    // A private copy, because the name to match changes as aliases are followed. The trailing dot
    // goes so that it compares equal to the names in the answer.
    std::snprintf(target, sizeof target, "%s", hostName);
    StripTrailingDot(target);
    if (r->result != 0) {
        int32_t res = r->result;
        DNSLog(2, "LookupAddress: QueryUDP returned %d", res);
        DNSFreeRequest(r);
        return res;
    }
    DNSMessageReader reader(r->message, size_t(r->length));
    if (reader.RCode() != 0) {
        DNSLog(2, "LookupAddress: Response code %d", reader.RCode());
        DNSFreeRequest(r);
        return -1;
    }
    if (reader.ANCount() == 0) {
        DNSLog(2, "LookupAddress: nameserver returned zero answers");
        DNSFreeRequest(r);
        return 0;
    }
    bool hadAddress = host.addrCount > 0;
    uint32_t now = DNSNow();
    for (int i = 0; i < reader.ANCount() && host.addrCount < kDNSMaxAddrs; i++) {
        const DNSRecordView* rr = reader.Answer(i);
        if (!rr) break;
        if (rr->rclass != kDNSClassIN) continue;
        if (rr->type == kDNSTypeCNAME) {
            char cname[kDNSNameMax + 1];
            ExpandName(&reader, rr->rdata, cname, sizeof cname);
            StripTrailingDot(cname);
            DNSLog(3, "LookupAddress: Answer: RR: Name=%s, Type=%d, CName=%s", DNSEscape(rr->name).c_str(), rr->type,
                   DNSEscape(cname).c_str());
            if (strcasecmp(rr->name, target) == 0) std::snprintf(target, sizeof target, "%s", cname);
            continue;
        }
        if (rr->type != kDNSTypeA && rr->type != kDNSTypeAAAA) continue;
        ZPIPAddr a;
        char ip[64];
        if (!DNSRecordAddress(rr, &a, ip, sizeof ip)) {
            DNSLog(3, rr->type == kDNSTypeA ? "LookupAddress: Answer: RR: Name=%s, Type=%d, bogus IPv4 len %u/4"
                                            : "LookupAddress: Answer: RR: Name=%s, Type=%d, bogus IPv6 len %u/16",
                   DNSEscape(rr->name).c_str(), rr->type, rr->rdlength);
            continue;
        }
        if (strcasecmp(rr->name, target) != 0) continue;
        DNSLog(3, rr->type == kDNSTypeA ? "LookupAddress: Answer: RR: Name=%s, Type=%d, IPv4=%s"
                                        : "LookupAddress: Answer: RR: Name=%s, Type=%d, IPv6=%s",
               DNSEscape(rr->name).c_str(), rr->type, ip);
        uint32_t ttl = DNSRaiseTTL(rr->ttl);
        if (!hadAddress && host.addrCount == 0) {
            // Only a slot without a name gets one here, and it is the name that owns the address,
            // which after an alias is the alias's target. An exchanger's slot is already named and
            // keeps its name.
            if (!host.hostName) host.hostName = CopyText(rr->name);
            if (rec->expiry == 0 && ttl) rec->expiry = now + ttl;
        }
        host.addr[host.addrCount] = a;
        // Each address has its own expiry: at time 1000 a raised TTL of 300 gives 1300. With a TTL
        // of 0 it takes over the expiry of the record.
        host.addrExpiry[host.addrCount] = ttl ? now + ttl : rec->expiry;
        host.addrCount++;
    }
    if (!hadAddress && host.addrCount > 0) rec->hostCount++;
    DNSFreeRequest(r);
    return 0;
}

// Asks for A records and then for AAAA records. An A query that works but finds nothing returns 0,
// so hosts with only IPv6 addresses are still found. If the A query fails, the second is not sent;
// a failure of the second is not reported, because the return value is that of the first.
int32_t LookupHost(const char* hostName, DNSCacheRecord* rec, int hostIndex) {
    int32_t rc = LookupAddress(hostName, rec, hostIndex, 0);
    if (rc == 0) {
        // A host found by its A records counts once, whatever the AAAA query adds.
        int32_t before = rec->hostCount;
        bool had = rec->hosts[hostIndex].addrCount > 0;
        LookupAddress(hostName, rec, hostIndex, 1);
        if (had) rec->hostCount = before;
    }
    return rc;
}

namespace {

// Returns the lowest preference under which this machine is listed, or 65535 if it is not listed,
// has no known name, or the domain is its own primary domain. With exchangers at 10, 20 (this
// machine) and 30, the result is 20 and TakeExchangers keeps only the one at 10.
uint16_t MXCutoff(DNSMessageReader* reader, const char* queried, int count) {
    uint16_t cutoff = 65535;
    if (strcasecmp(queried, PrimaryDomain()) == 0) return cutoff;
    const char* self = gOwnHostName.empty() ? GetLocalHostName(false) : gOwnHostName.c_str();
    if (!self || !*self) return cutoff;
    for (int i = 0; i < count; i++) {
        const DNSRecordView* rr = reader->Answer(i);
        if (!rr) break;
        // An MX record starts with a two-byte preference followed by the name, so fewer than 3
        // bytes cannot hold both.
        if (rr->type != kDNSTypeMX || rr->rclass != kDNSClassIN || rr->rdlength < 3) continue;
        // When this machine is itself an exchanger of the domain, only exchangers preferred over
        // it may be used (else mail would loop back here). The exchanger's name decides, not
        // where its record happens to stand in the answer.
        char exch[kDNSNameMax + 1];
        ExpandName(reader, rr->rdata + 2, exch, sizeof exch);
        StripTrailingDot(exch);
        // The preference is in network byte order: the bytes 0 and 10 give 10.
        uint16_t pref = uint16_t((rr->rdata[0] << 8) | rr->rdata[1]);
        if (strcasecmp(exch, self) == 0 && pref < cutoff) cutoff = pref;
    }
    return cutoff;
}

bool ParseAddress(const char* text, ZPIPAddr* out) {
    ZPIPAddr a;
    IPAddrClear(a);
    // Only a complete address literal counts.
    int valid = 0;
    // The text is parsed as a pattern first. A pattern whose low and high ends differ covers a
    // range, and only one that covers a single address is taken as a literal.
    ZPIPPattern p;
    IPPatternParse(p, text, &valid);
    if (!valid || p.kind == kZPIPPatternInvalid || !IPAddrEqual(p.low, p.high)) return false;
    IPAddrParse(a, text);
    if (IPAddrIsAny(a) && std::strcmp(text, "0.0.0.0") != 0 && std::strcmp(text, "::") != 0) return false;
    *out = a;
    return true;
}

}  // namespace

// Tells whether a name is really an address, so that no query is needed for it. Null and empty
// text give false, and out is written only on success.
bool DNSParseAddressLiteral(const char* text, ZPIPAddr* out);
bool DNSParseAddressLiteral(const char* text, ZPIPAddr* out) {
    if (!text || !*text) return false;
    // Hex digits, dots and colons are the only characters let through, which rules out ranges
    // written with a slash and most host names. A name such as face passes this test and is left
    // to ParseAddress. The cast matters because isxdigit is undefined for negative char values.
    for (const char* p = text; *p; p++)
        if (!(std::isxdigit(static_cast<unsigned char>(*p)) || *p == '.' || *p == ':')) return false;
    return ParseAddress(text, out);
}

namespace {

// The addresses of an exchanger (target) from the answer's additional records, each once in the
// record; an answer without additional records has them looked up as a host's.
void TakeAdditionalAddresses(DNSMessageReader& reader, DNSCacheRecord* rec, DNSRelayHost& host, const char* target,
                             uint32_t now) {
    for (int k = 0; k < reader.ARCount() && host.addrCount < kDNSMaxAddrs; k++) {
        const DNSRecordView* ar = reader.Additional(k);
        // The header counted a record here that the reader did not deliver. The exchanger's name
        // is resolved once instead and the loop ends, since later records cannot be reached
        // either.
        if (!ar) {
            ZPIPAddr a;
            ResolveHostAddress(&a, target, nullptr, 0);
            char ip[64] = "0";
            if (!IPAddrIsAny(a)) IPAddrToText(ip, sizeof ip, a, kZPIPTextDotted);
            DNSLog(3, "Lookup: No additional RR: GetHost returned %s", ip);
            if (!IPAddrIsAny(a) && !AddressHeld(rec, a)) {
                host.addr[host.addrCount] = a;
                // An address resolved this way comes without a TTL, so the configured host
                // lifetime is used.
                host.addrExpiry[host.addrCount] = now + gDNS.hostLifetime;
                host.addrCount++;
            }
            return;
        }
        if (ar->rclass != kDNSClassIN || (ar->type != kDNSTypeA && ar->type != kDNSTypeAAAA)) continue;
        if (strcasecmp(ar->name, target) != 0) continue;
        ZPIPAddr a;
        char ip[64];
        if (!DNSRecordAddress(ar, &a, ip, sizeof ip)) {
            DNSLog(3, ar->type == kDNSTypeA ? "Lookup: Additional: RR: Name=%s, Type=%s, Invalid IPv4 len %u/4"
                                            : "Lookup: Additional: RR: Name=%s, Type=%s, Invalid IPv6 len %u/16",
                   DNSEscape(ar->name).c_str(), DNSTypeName(ar->type), ar->rdlength);
            continue;
        }
        DNSLog(3, ar->type == kDNSTypeA ? "Lookup: Additional: RR: Name=%s, Type=%s, IPv4=%s"
                                        : "Lookup: Additional: RR: Name=%s, Type=%s, IPv6=%s",
               DNSEscape(ar->name).c_str(), DNSTypeName(ar->type), ip);
        // An address that this or an earlier exchanger already has is not added again from the
        // additional records.
        if (AddressHeld(rec, a)) continue;
        uint32_t t = DNSRaiseTTL(ar->ttl);
        host.addr[host.addrCount] = a;
        host.addrExpiry[host.addrCount] = t ? now + t : rec->expiry;
        host.addrCount++;
    }
}

// The exchangers of an MX answer below this machine's own preference, each with its addresses,
// the most preferred first. False when the answer is broken (*failTemp 0) or the resolver is
// stopping (*failTemp 1).
bool TakeExchangers(DNSMessageReader& reader, const char* domain, int answers, DNSCacheRecord* rec, uint32_t now,
                    int32_t* failTemp) {
    // Worked out over the whole answer before any exchanger is taken, because this machine's own
    // record may stand after the others.
    uint16_t cutoff = MXCutoff(&reader, domain, answers);
    int counted = 0;
    // The variable counted is both the number of exchangers kept and the index of the slot being
    // filled. It advances only when a host ends up with an address, so the kept hosts lie next to
    // each other from slot 0.
    for (int i = 0; i < answers && counted < kDNSMaxHosts; i++) {
        const DNSRecordView* rr = reader.Answer(i);
        if (!rr) {
            *failTemp = 0;
            return false;
        }
        if (rr->rclass != kDNSClassIN || (rr->type != kDNSTypeMX && rr->type != kDNSTypeCNAME)) continue;
        // An alias in the answer has no preference of its own and is handled as an exchanger with
        // preference 0, which sorts it to the front.
        uint16_t pref = 0;
        char target[kDNSNameMax + 1];
        if (rr->type == kDNSTypeMX) {
            if (rr->rdlength < 3) continue;
            pref = uint16_t((rr->rdata[0] << 8) | rr->rdata[1]);
            ExpandName(&reader, rr->rdata + 2, target, sizeof target);
        } else {
            ExpandName(&reader, rr->rdata, target, sizeof target);
        }
        StripTrailingDot(target);
        uint32_t ttl = rr->ttl;
        DNSLog(3, "Lookup: Answer: RR: Name=%s, Type=%s, Pref=%u, %s=%s", DNSEscape(rr->name).c_str(),
               DNSTypeName(rr->type), pref, rr->type == kDNSTypeMX ? "MX" : "Alias", DNSEscape(target).c_str());
        if (pref >= cutoff) {
            DNSLog(3, "Lookup: preference greater than cutoff, skipping");
            continue;
        }
        // The first accepted record sets the expiry of the whole cache record; those after it do
        // not change it unless it is still 0.
        if (rec->expiry == 0) {
            uint32_t t = DNSRaiseTTL(ttl);
            rec->expiry = t ? now + t : 0;
        }
        DNSRelayHost& host = rec->hosts[counted];
        // The slot may hold remains of an earlier use. Its name has to be freed before the
        // assignment overwrites the pointer.
        delete[] host.hostName;
        host = DNSRelayHost{};
        host.preference = pref;
        host.hostName = CopyText(target);
        if (!host.hostName) {
            *failTemp = 1;
            return false;
        }
        TakeAdditionalAddresses(reader, rec, host, target, now);
        // No address came with the answer. An exchanger written as a literal address supplies its
        // own; any other name needs queries of its own.
        if (host.addrCount == 0) {
            ZPIPAddr a;
            if (DNSParseAddressLiteral(target, &a)) {
                host.addr[0] = a;
                host.addrExpiry[0] = rec->expiry;
                host.addrCount = 1;
            } else {
                int32_t before = rec->hostCount;
                LookupHost(target, rec, counted);
                // LookupHost counts the host as well. The old value is restored because hostCount
                // is set from counted at the end.
                rec->hostCount = before;
            }
        }
        if (!StillActive()) {
            *failTemp = 1;
            return false;
        }
        if (host.addrCount > 0) {
            counted++;
        } else {
            // The host has no address, so its slot is emptied and used again for the next
            // exchanger.
            delete[] host.hostName;
            host = DNSRelayHost{};
        }
    }
    rec->hostCount = counted;
    // The sort is stable, so exchangers of equal preference keep the order of the answer. It
    // covers only the filled slots.
    std::stable_sort(rec->hosts, rec->hosts + counted,
                     [](const DNSRelayHost& a, const DNSRelayHost& b) { return a.preference < b.preference; });
    // Usable exchangers override a failure code that Lookup copied from the response;
    // NextRelayAddress gives out addresses only for status 0.
    if (counted > 0) rec->status = 0;
    return true;
}

// A domain without exchangers: its own host, else its address as a synthesized record, else a
// record of a name not found, kept for the minimum time of the zone's SOA (*temporary back to
// tempSoFar). False when the resolver is stopping.
bool LookupDomainAsHost(const char* domain, DNSCacheRecord* rec, DNSMessageReader& reader, int authority, uint32_t now,
                        int32_t tempSoFar, int32_t* temporary) {
    if (LookupHost(domain, rec, 0) == 0 && rec->hostCount > 0) {
        rec->hosts[0].preference = 0;
        rec->status = 0;
        *temporary = 0;
    } else {
        if (!StillActive()) return false;
        DNSLog(2, "Lookup: using %s directly", DNSEscape(domain).c_str());
        ZPIPAddr a;
        ResolveHostAddress(&a, domain, nullptr, 0);
        // The slot is reset because the failed attempt may have left something in it. The count is
        // 1 even if no address is found, since NextRelayAddress treats a record without hosts as
        // empty and would not get as far as its status 3.
        rec->hostCount = 1;
        delete[] rec->hosts[0].hostName;
        rec->hosts[0].hostName = nullptr;
        rec->hosts[0].addrCount = 0;
        rec->hosts[0].preference = 0;
        if (IPAddrIsAny(a)) {
            DNSLog(2, "Lookup: name %s not found", DNSEscape(domain).c_str());
            rec->status = 3;
            rec->expiry = 0;
            if (authority > 0) {
                const DNSRecordView* soa = reader.Authority(0);
                if (soa && soa->type == kDNSTypeSOA && soa->rclass == kDNSClassIN) {
                    // The minimum field is the last 4 bytes of the data.
                    const uint8_t* m = soa->rdata + soa->rdlength - 4;
                    uint32_t minimum = soa->rdlength >= 4 ? (uint32_t(m[0]) << 24 | uint32_t(m[1]) << 16 |
                                                             uint32_t(m[2]) << 8 | m[3])
                                                          : 0;
                    // Keeps the negative result for as long as the zone asks. The last four bytes
                    // 0, 0, 14, 16 make 14 * 256 + 16 = 3600, so at time 1000 the record expires
                    // at 4600.
                    rec->expiry = now + minimum;
                } else {
                    rec->expiry = now + gDNS.hostLifetime;
                }
            }
            *temporary = tempSoFar;
        } else {
            if (!StillActive()) return false;
            DNSLog(3, "Lookup: Synthesizing record for %s", DNSEscape(domain).c_str());
            rec->status = 0;
            // The synthesized record has one address and no host name, so a walk returns the
            // address with a null relay name.
            rec->expiry = now + gDNS.hostLifetime;
            rec->hosts[0].addr[0] = a;
            rec->hosts[0].addrExpiry[0] = rec->expiry;
            rec->hosts[0].addrCount = 1;
            *temporary = 0;
        }
    }
    return true;
}

}  // namespace

// Builds a record for the domain but does not insert it: the caller owns the result and has to
// insert or free it. It yields while it waits, so the cache may have changed by the time it
// returns. On null, temporary tells whether trying again later makes sense.
DNSCacheRecord* Lookup(const char* domain, int32_t* temporary) {
    *temporary = 0;
    if (!DNSResolverIsActive()) {
        DNSLog(5, "Lookup: going inactive (1)");
        return nullptr;
    }
    *temporary = 1;
    auto* rec = new (std::nothrow) DNSCacheRecord{};
    if (!rec) return nullptr;
    // From here to the end of the look-up, other tasks that want the same name wait in
    // DNSResolveName. Every way out has to remove the entry, or they would keep waiting for as
    // long as the resolver is active.
    gInProgress.insert(gInProgress.begin(), domain);
    DNSRequest* r = nullptr;
    // The common way out on failure. It frees the request and the record with any names already
    // copied into it, so code that frees the request itself and goes on must set r to null, as is
    // done further down.
    auto fail = [&](int32_t temp) -> DNSCacheRecord* {
        *temporary = temp;
        DNSFreeRequest(r);
        LeaveInProgress(domain);
        DNSFreeRecord(rec);
        return nullptr;
    };
    r = QueryUDP(domain, kDNSTypeMX, false);
    if (!r) {
        DNSLog(2, "Lookup: out of memory looking up %s", DNSEscape(domain).c_str());
        return fail(1);
    }
    if (!ZPTaskAcqSemaphore(r->semaphore, 1, true)) {
        DNSLog(5, "Lookup: going inactive (2)");
        return fail(1);
    }
    if (!DNSResolverIsActive()) {
        DNSLog(5, "Lookup: going inactive (3)");
        return fail(1);
    }
    SendRequest(r);
    if (r->result != 0) {
        DNSLog(2, "Lookup: QueryUDP returned %d", r->result);
        // Only these two results end the look-up as temporary. After any other error the answer
        // count stays 0 and the domain is tried as a host.
        if (r->result == -1 || r->result == kUDPErrTimeout) return fail(1);
    }
    *temporary = 0;
    DNSMessageReader reader;
    int answers = 0, authority = 0;
    int32_t rcode = 0;
    if (r->result == 0) {
        reader.Init(r->message, size_t(r->length));
        rcode = reader.RCode();
        DNSLog(3, "Lookup: RCode = %d", rcode);
        if (rcode == kDNSRCodeFormErr) return fail(0);
        if (rcode == kDNSRCodeServFail || rcode == kDNSRCodeNameErr) {
            if (!reader.AA() && reader.NSCount() == 0) *temporary = 1;
        } else if (rcode == kDNSRCodeNotImp || rcode == kDNSRCodeRefused) {
            if (!reader.AA() && !reader.RA()) DNSLog(3, "Lookup: Need to use better DN server(s)!");
            return fail(0);
        }
        if (!StillActive()) return fail(1);
        if (reader.Truncated()) {
            // The counts of a truncated answer are left at 0, so its partial list of exchangers is
            // not used and the domain is tried as a host.
            DNSLog(3, "Lookup: Truncated answer");
        } else {
            rec->status = rcode;
            answers = reader.ANCount();
            authority = reader.NSCount();
            DNSLog(3, "Lookup: ANCount=%d, NSCount=%d, ARCount=%d", answers, authority, reader.ARCount());
        }
    }
    // Saved because LookupDomainAsHost sets temporary to 0 when it finds an address and needs this
    // value again when the name is not found.
    int32_t tempSoFar = *temporary;
    rec->name = CopyText(domain);
    if (!rec->name) return fail(1);
    uint32_t now = DNSNow();
    // An unknown name gives a negative record: status 3, one empty host so that it does not count
    // as empty, and expiry 0. That makes it expired from the start, and it lasts only while
    // someone holds it.
    if (r->result == 0 && rcode == kDNSRCodeNameErr) {
        rec->status = 3;
        rec->hostCount = 1;
        rec->expiry = 0;
        DNSFreeRequest(r);
        LeaveInProgress(domain);
        return rec;
    }
    if (answers == 0) {
        if (!LookupDomainAsHost(domain, rec, reader, authority, now, tempSoFar, temporary)) return fail(1);
    } else {
        int32_t failTemp = 0;
        if (!TakeExchangers(reader, domain, answers, rec, now, &failTemp)) return fail(failTemp);
    }
    DNSFreeRequest(r);
    r = nullptr;
    LeaveInProgress(domain);
    // Answers were there, but none of them led to a usable exchanger, for instance because all
    // were at or above the cutoff.
    if (rec->hostCount <= 0) {
        DNSLog(1, "Lookup: no IP addresses, returning NULL");
        DNSFreeRecord(rec);
        return nullptr;
    }
    return rec;
}

// ---- relay walks ----------------------------------------------------------------------------------

namespace {

// Removes the expired and failed addresses of a host when the calling walk is the record's only
// user. The walk's next index *next moves back by the addresses removed before it, so that no
// remaining address is skipped.
int32_t DropExpiredAddresses(DNSRelayHost* host, uint32_t now, uint32_t holds, int* next) {
    int32_t n = Clamp(host->addrCount, kDNSMaxAddrs);
    // Other walks keep plain indexes into this array in their handles. Moving addresses while a
    // second walk is open would make it skip or repeat some, so nothing is removed then.
    if (holds == 1) {
        int32_t k = 0;
        int before = *next;
        for (int32_t i = 0; i < n; i++) {
            uint32_t e = host->addrExpiry[i];
            // An expiry of 0 means that no time is known and the address stays; 1 marks an address
            // that failed.
            if (e != 0 && (e == 1 || e <= now)) {
                // With addresses A, B, C and next index 1, removing A makes the index 0, which is
                // where B now stands.
                if (i < before) (*next)--;
                continue;
            }
            host->addr[k] = host->addr[i];
            host->addrExpiry[k] = e;
            k++;
        }
        n = k;
    }
    host->addrCount = n;
    return n;
}

// Moves the first host behind the others of equal preference, so that successive walks begin with
// different hosts: A(10), B(10), C(20) becomes B, A, C. It does nothing while the record is held,
// because open walks refer to hosts by index.
void RotatePreferredHosts(DNSCacheRecord* r) {
    int n = Clamp(r->hostCount, kDNSMaxHosts);
    if (r->holds != 0 || n < 2) return;
    int group = 1;
    while (group < n && r->hosts[group].preference == r->hosts[0].preference) group++;
    if (group < 2) return;
    DNSRelayHost first = r->hosts[0];
    std::memmove(&r->hosts[0], &r->hosts[1], sizeof(DNSRelayHost) * size_t(group - 1));
    r->hosts[group - 1] = first;
}

// status: -2 the record was deleted, -1 negative record.
ZPIPAddr NextRelayAddress(DNSCacheRecord* rec, const char** hostName, int32_t* handle, int32_t* status) {
    ZPIPAddr none;
    IPAddrClear(none);
    *hostName = nullptr;
    uint32_t base = rec->recordNumber << 8;
    int n = Clamp(rec->hostCount, kDNSMaxHosts);
    if (n == 0) {
        if (rec->holds == 0) {
            DNSDeleteRecord(rec);
            *status = -2;
        } else {
            *handle = int32_t(base | 0xFF);
        }
        return none;
    }
    if (rec->status == 3) {
        *status = -1;
        // The hold is taken only when this walk has not already ended on this record, so that
        // asking again after the end does not add a second one.
        if ((*handle & 0xFF) != 0xFF || (uint32_t(*handle) >> 8) != rec->recordNumber) rec->holds++;
        *handle = int32_t(base | 0xFF);
        return none;
    }
    if (rec->status != 0) {
        // A server failure that still carried answers gives nothing; the walk ends but keeps
        // its record so that the release finds it.
        if ((uint32_t(*handle) >> 8) != rec->recordNumber || (*handle & 0xFF) == 0) rec->holds++;
        *handle = int32_t(base | 0xFF);
        return none;
    }
    uint32_t now = DNSNow();
    int h = (*handle >> 4) & 0xF, a = *handle & 0xF;
    // A walk that has ended gives nothing more and must not take another hold.
    if ((*handle & 0xFF) == 0xFF) return none;
    if (h == 0 && a == 0) {
        // Checked only on the first step and only without holders. A walk that is under way goes
        // on with a record that expires meanwhile.
        if (rec->holds == 0 && Expired(rec, now)) {
            DNSDeleteRecord(rec);
            *status = -2;
            return none;
        }
        // Taken before any host is looked up again, because LookupHost lets other tasks run and
        // they may delete records that nobody holds.
        rec->holds++;
    }
    while (h < Clamp(rec->hostCount, kDNSMaxHosts)) {
        DNSRelayHost& host = rec->hosts[h];
        if (a < Clamp(host.addrCount, kDNSMaxAddrs)) {
            DropExpiredAddresses(&host, now, rec->holds, &a);
            if (a < host.addrCount) {
                // The address is copied out, but hostName points into the record, so it can be
                // used only as long as the record is kept.
                ZPIPAddr out = host.addr[a];
                *hostName = host.hostName;
                a++;
                *handle = int32_t(base | uint32_t(h << 4) | uint32_t(a));
                return out;
            }
            if (host.addrCount > 0) {
                a = 0;
                h++;
                continue;
            }
        }
        // Reached when the host had no addresses or has just lost its last one to expiry or
        // failure. Its name is looked up again now, in the middle of the walk.
        if (host.addrCount == 0) {
            if (host.hostName) {
                int32_t count = rec->hostCount;
                int32_t rc = LookupHost(host.hostName, rec, h);
                // The host was counted when the record was built; LookupAddress counts it again on
                // refilling the empty slot.
                rec->hostCount = count;
                if (rc != 0 && host.addrCount == 0) {
                    delete[] host.hostName;
                    int last = Clamp(rec->hostCount, kDNSMaxHosts) - 1;
                    std::memmove(&rec->hosts[h], &rec->hosts[h + 1], sizeof(DNSRelayHost) * size_t(last - h));
                    // After the move the last slot is a copy of the one before it, or the removed
                    // host itself if that was the last. It is cleared so that no name pointer is
                    // left twice and freed twice. Since hostCount is unchanged, the walk meets
                    // this empty slot later and steps over it.
                    rec->hosts[last] = DNSRelayHost{};
                    a = 0;
                    continue;
                }
            }
            a = 0;
            if (host.addrCount == 0) {
                h++;
                continue;
            }
            continue;
        }
        a = 0;
        h++;
    }
    *handle = int32_t(base | 0xFF);
    return none;
}

}  // namespace

// Start a walk with a handle of 0 and pass the same handle back for each further address until the
// zero address comes. The caller then releases the handle, also when it stops early. When no
// address is returned, temporary says whether a later attempt may succeed.
ZPIPAddr DNSResolveName(const char* domain, const char** relayHost, int32_t* handle, int32_t* temporary) {
    ZPIPAddr none;
    IPAddrClear(none);
    *temporary = 0;
    *relayHost = nullptr;
    if (!DNSResolverIsActive()) {
        *temporary = 1;
        DNSLog(5, "DNSResolveName: sorry, can't resolve %s, resolver inactive", DNSEscape(domain).c_str());
        return none;
    }
    if (gDNS.ignoreDispatcher || IsServiceRunning()) DNSCacheTrim();
    if (*handle == -1) *handle = 0;
    if (*handle != 0) {
        DNSCacheRecord* rec = FindByHandle(*handle);
        // The record was flushed since the last step, so the walk starts over, from the cache or
        // with a new look-up.
        if (!rec) {
            *handle = 0;
        } else {
            int32_t status = 0;
            ZPIPAddr a = NextRelayAddress(rec, relayHost, handle, &status);
            if (!IPAddrIsAny(a)) {
                char ip[64];
                IPAddrToText(ip, sizeof ip, a, kZPIPTextDotted);
                DNSLog(1, "DNSResolveName: %s: next relay=%s", DNSEscape(domain).c_str(), ip);
            }
            return a;
        }
    }
    if (gDNS.serverCount == 0) return none;
    DNSCacheExpire(10);
    bool loggedMiss = false, loggedWait = false;
    for (;;) {
        uint32_t now = DNSNow();
        for (DNSCacheRecord* r = gNewest; r;) {
            DNSCacheRecord* older = r->older;
            if (r->holds == 0 && Expired(r, now)) {
                DNSLog(2, "DNSResolveName: deleting expired record for %s", DNSEscape(r->name).c_str());
                DNSDeleteRecord(r);
                r = older;
                continue;
            }
            if (r->name && strcasecmp(r->name, domain) == 0) {
                DNSLog(2, "DNSResolveName: cache hit for %s", DNSEscape(domain).c_str());
                // Only a walk that is just starting turns the order, so one under way sees a fixed
                // order.
                if (r->holds == 0 && *handle == 0) RotatePreferredHosts(r);
                int32_t status = 0;
                ZPIPAddr a = NextRelayAddress(r, relayHost, handle, &status);
                // The record was deleted inside NextRelayAddress, so r must not be touched again;
                // the scan is left at once.
                if (status == -2) {
                    DNSLog(2, "DNSResolveName: %s has expired", DNSEscape(domain).c_str());
                    *temporary = 1;
                    *handle = 0;
                    break;
                }
                return a;
            }
            r = older;
        }
        if (!loggedMiss) {
            DNSLog(1, "DNSResolveName: %s not in cache", DNSEscape(domain).c_str());
            loggedMiss = true;
        }
        ZPIPAddr lit;
        if (DNSParseAddressLiteral(domain, &lit)) {
            *handle = -1;
            *temporary = 0;
            return lit;
        }
        if (!InProgress(domain)) break;
        if (!loggedWait) {
            DNSLog(1, "DNSResolveName: waiting for previous request for %s to finish", DNSEscape(domain).c_str());
            loggedWait = true;
        }
        // Another task is already asking for this name. After the yield the cache is scanned
        // again, since that task may have inserted its record by then.
        ZPTaskYield();
        if (!DNSResolverIsActive()) {
            *temporary = 1;
            return none;
        }
    }
    for (int attempt = 0; attempt < 3; attempt++) {
        DNSCacheRecord* rec = Lookup(domain, temporary);
        if (!rec) return none;
        // Lookup yields, so another task may have inserted a record of this name in the meantime.
        DNSCacheRecord* dup = DNSCacheFindByName(domain);
        uint32_t now = DNSNow();
        if (dup) {
            DNSLog(2, "DNSResolveName: %s is duplicate, nRec=%u, inUse=%d, expired=%d", DNSEscape(domain).c_str(),
                   unsigned(dup->hostCount), int(dup->holds), Expired(dup, now) ? 1 : 0);
            // The existing record is used unless it has no hosts or is both expired and held. If
            // it is expired and nobody holds it, NextRelayAddress usually deletes it and the next
            // attempt asks again.
            if (dup->hostCount > 0 && !(Expired(dup, now) && dup->holds)) {
                DNSFreeRecord(rec);
                rec = dup;
            } else {
                DNSCacheInsert(rec);
            }
        } else {
            DNSCacheInsert(rec);
        }
        bool extra = rec->expiry == 0;
        // A record with expiry 0 counts as expired and would be deleted on the first step of its
        // walk. This extra hold carries it through that step and is given back afterwards, leaving
        // the walk's own hold.
        if (extra) rec->holds++;
        *handle = int32_t(rec->recordNumber << 8);
        int32_t status = 0;
        ZPIPAddr a = NextRelayAddress(rec, relayHost, handle, &status);
        if (extra && status != -2) rec->holds--;
        if (status != -2) return a;
        DNSLog(2, "DNSResolveName: %s has expired", DNSEscape(domain).c_str());
        *handle = 0;
    }
    *temporary = 1;
    return none;
}

// Expects the handle of a walk that has not been released. Marking the address with expiry 1
// instead of removing it keeps the indexes of all open walks valid; DropExpiredAddresses removes
// it later, when a single walk uses the record.
void DNSMarkRelayFailed(int32_t handle, const ZPIPAddr& addr) {
    DNSCacheRecord* rec = FindByHandle(handle);
    if (!rec) return;
    int total = 0, marked = 0;
    for (int h = 0; h < Clamp(rec->hostCount, kDNSMaxHosts); h++) {
        DNSRelayHost& host = rec->hosts[h];
        if (!host.hostName) continue;
        for (int a = 0; a < Clamp(host.addrCount, kDNSMaxAddrs); a++) {
            if (IPAddrEqual(host.addr[a], addr)) host.addrExpiry[a] = 1;
            total++;
            if (host.addrExpiry[a] == 1) marked++;
        }
    }
    // Once every address of the named hosts has failed, the record itself expires and the next
    // walk after its release asks the name servers again. A record without named hosts has both
    // counts at 0 and expires as well.
    if (marked == total) rec->expiry = 1;
}

bool DNSNameIsLocal(const char* domain) {
    int32_t handle = 0, temporary = 0;
    bool local = false;
    // The bound is one more than the number of addresses a record can hold, which leaves a step
    // for seeing the end and stops the loop if addresses are refilled during the walk.
    for (int guard = 0; guard < kDNSMaxHosts * kDNSMaxAddrs + 1; guard++) {
        const char* host;
        ZPIPAddr a = DNSResolveName(domain, &host, &handle, &temporary);
        if (IPAddrIsAny(a)) break;
        if (IsLocalIPAddress(a)) {
            local = true;
            break;
        }
        // A literal is a single address, and calling again with -1 would return the same one.
        if (handle == -1) break;
    }
    // Needed on every way out of the loop, because the walk keeps its hold even after its last
    // address.
    DNSReleaseRecord(handle);
    return local;
}
