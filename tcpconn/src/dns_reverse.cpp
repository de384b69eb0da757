// Reverse look-ups: PTR queries under IN-ADDR.ARPA and IP6.ARPA, waiting or polled, with one
// bounded result cache.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <list>
#include <new>

#include "dns_internal.h"

struct AsyncReverseLookup {
    DNSRequest* request;
    ZPIPAddr address;
    bool retried;
};

namespace {

struct ReverseEntry {
    ZPIPAddr address;
    uint32_t expiry;
    HostNameEntry* names;
};

std::list<ReverseEntry> gReverse;  // oldest first

// The constant "localhost" list, never freed.
alignas(HostNameEntry) unsigned char gLocalHostBytes[sizeof(HostNameEntry) + 16];

HostNameEntry* LocalHost() {
    auto* e = reinterpret_cast<HostNameEntry*>(gLocalHostBytes);
    if (!e->name[0]) {
        e->next = nullptr;
        e->holds = 0;
        std::memcpy(e->name, "localhost", 10);
    }
    return e;
}

void FreeList(HostNameEntry* l) {
    if (l == LocalHost()) return;
    while (l) {
        HostNameEntry* n = l->next;
        ::operator delete(l, std::nothrow);
        l = n;
    }
}

HostNameEntry* NewEntry(const char* name) {
    size_t n = std::strlen(name);
    void* mem = ::operator new(sizeof(HostNameEntry) + n, std::nothrow);
    if (!mem) return nullptr;
    auto* e = static_cast<HostNameEntry*>(mem);
    e->next = nullptr;
    e->holds = 0;
    std::memcpy(e->name, name, n + 1);
    return e;
}

bool IsLoopbackAny(const ZPIPAddr& a) {
    if (IPAddrIsLoopback(a)) return true;
    // IPv4-compatible ::127.x.y.z
    for (int i = 0; i < 6; i++)
        if (a.group[i] != 0) return false;
    return (a.group[6] >> 8) == 127;
}

bool Held(const ReverseEntry& e) { return e.names && e.names->holds > 0; }

void ReverseCacheExpire() {
    // Bounded by twice the cache-size setting; the walk does not yield, so no other task can
    // change the list under it.
    uint32_t now = DNSNow();
    for (auto it = gReverse.begin(); it != gReverse.end();) {
        if (!Held(*it) && now >= it->expiry) {
            FreeList(it->names);
            it = gReverse.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = gReverse.begin(); it != gReverse.end() && gReverse.size() >= size_t(std::max(gDNS.otherBound, 0));) {
        if (!Held(*it)) {
            FreeList(it->names);
            it = gReverse.erase(it);
        } else {
            ++it;
        }
    }
}

HostNameEntry* ReverseCacheFind(const ZPIPAddr& a) {
    ReverseCacheExpire();
    for (auto& e : gReverse)
        if (IPAddrEqual(e.address, a)) return e.names;
    return nullptr;
}

int32_t ReverseCacheAdd(const ZPIPAddr& a, uint32_t lifetime, HostNameEntry* names) {
    if (gReverse.size() > size_t(std::max(gDNS.otherBound, 0))) ReverseCacheExpire();
    try {
        gReverse.push_back(ReverseEntry{a, DNSNow() + lifetime, names});
    } catch (const std::bad_alloc&) {
        return 1002;
    }
    return 0;
}

bool IsV4(const ZPIPAddr& a) { return IPAddrIsV4(a); }

void AddressText(char* out, size_t size, const ZPIPAddr& a) { IPAddrToText(out, size, a, kZPIPTextDotted); }

const char* FirstName(const HostNameEntry* l) { return l && l->name[0] ? l->name : "<no name>"; }

// Reads a finished PTR request. 0 with names (maybe none), 1 no PTR record, -1 failure,
// 2 (internal) ask again under IP6.ARPA, or the query's own failure code.
int32_t ReadPTRAnswer(DNSRequest* r, const char* who, const char* answerWho, bool v4Name, bool allowRetry, HostNameEntry** list,
                      uint32_t* lifetime) {
    *list = nullptr;
    if (r->result != 0) {
        DNSLog(2, "%s: QueryUDP returned %d", who, r->result);
        return r->result;
    }
    DNSMessageReader reader(r->message, size_t(r->length));
    if (reader.Truncated()) {
        DNSLog(2, "%s: Truncated answer", who);
        return -1;
    }
    int rc = reader.RCode();
    DNSLog(3, "%s: RCode = %d", who, rc);
    if (rc >= 1 && rc <= 3) return v4Name && allowRetry ? 2 : 0;
    if (rc == 4 || rc == 5) {
        if (v4Name && allowRetry) return 2;
        if (!reader.AA() && !reader.RA()) DNSLog(2, "%s: Need to use better DN server(s)!", who);
        return -1;
    }
    DNSLog(3, "%s: ANCount=%d, NSCount=%d, ARCount=%d", who, reader.ANCount(), reader.NSCount(), reader.ARCount());
    HostNameEntry* tail = nullptr;
    for (int i = 0; i < reader.ANCount(); i++) {
        const DNSRecordView* rr = reader.Answer(i);
        if (!rr) {
            FreeList(*list);
            *list = nullptr;
            return -1;
        }
        if (rr->type != kDNSTypePTR || rr->rclass != kDNSClassIN) continue;
        char name[kDNSNameMax + 1];
        uint32_t ttl = rr->ttl;
        char owner[kDNSNameMax + 1];
        std::snprintf(owner, sizeof owner, "%s", rr->name);
        ExpandName(&reader, rr->rdata, name, sizeof name);
        StripTrailingDot(name);
        DNSLog(3, "%s: Answer: RR: Name=%s, PTR=%s", answerWho,
               DNSEscape(owner).c_str(), DNSEscape(name).c_str());
        HostNameEntry* e = NewEntry(name);
        if (!e) {
            FreeList(*list);
            *list = nullptr;
            return -1;
        }
        if (tail) tail->next = e; else *list = e;
        tail = e;
        *lifetime = ttl;
    }
    return *list ? 0 : 1;
}

}  // namespace

void DNSReverseName(char* out, size_t size, const ZPIPAddr& a, bool ip6Form, const char* zone) {
    if (!ip6Form && IsV4(a)) {
        std::snprintf(out, size, "%u.%u.%u.%u.%.240s", a.group[7] & 0xFF, a.group[7] >> 8, a.group[6] & 0xFF,
                      a.group[6] >> 8, zone);
        return;
    }
    size_t n = 0;
    out[0] = 0;
    for (int g = 7; g >= 0; g--) {
        unsigned v = a.group[g];
        int w = std::snprintf(out + n, size - n, "%x.%x.%x.%x.", v & 0xF, (v >> 4) & 0xF, (v >> 8) & 0xF, v >> 12);
        if (w < 0 || size_t(w) >= size - n) return;
        n += size_t(w);
    }
    std::snprintf(out + n, size - n, "%s", zone);
}

void DNSReleaseHostNames(HostNameEntry* list) {
    if (list && list->holds > 0) list->holds--;
}

int32_t DNSReverseLookup(const char* addressText, HostNameEntry** out) {
    *out = nullptr;
    ZPIPAddr a;
    IPAddrParse(a, addressText ? addressText : "");
    if (IPAddrIsAny(a)) return -1;
    if (IsLoopbackAny(a)) {
        *out = LocalHost();
        return 0;
    }
    char text[64];
    AddressText(text, sizeof text, a);
    if (HostNameEntry* hit = ReverseCacheFind(a)) {
        DNSLog(2, "DNSReverseLookup: cache hit for %s: %s", text, DNSEscape(FirstName(hit)).c_str());
        hit->holds++;
        *out = hit;
        return 0;
    }
    if (gDNS.serverCount == 0) return -2;
    bool v4Name = IsV4(a);
    HostNameEntry* list = nullptr;
    uint32_t lifetime = gDNS.hostLifetime;
    int32_t rc;
    for (;;) {
        if (gDNS.serverCount == 0 || !DNSResolverIsActive()) return -2;
        char qname[80];
        DNSReverseName(qname, sizeof qname, a, !v4Name, v4Name ? "IN-ADDR.ARPA" : "IP6.ARPA");
        DNSRequest* r = QueryUDP(qname, kDNSTypePTR, false);
        if (!r) {
            DNSLog(2, "_DNSReverseLookup: out of memory lookup up %s", qname);
            return 1002;
        }
        if (!DNSWaitRequest(r)) {
            DNSFreeRequest(r);
            return -2;
        }
        SendRequest(r);
        rc = ReadPTRAnswer(r, "_DNSReverseLookup", "DNSReverseLookup", v4Name, true, &list, &lifetime);
        DNSFreeRequest(r);
        if (rc == 2) {
            v4Name = false;
            continue;
        }
        break;
    }
    if (rc != 0) return rc;
    if (!list) {
        list = NewEntry("");
        if (!list) return -1;
        lifetime = gDNS.hostLifetime;
    }
    if (ReverseCacheAdd(a, lifetime, list) != 0) {
        FreeList(list);
        return 1002;
    }
    list->holds++;
    *out = list;
    return 0;
}

int32_t DNSStartAsyncReverseLookup(const ZPIPAddr& a, HostNameEntry** out, AsyncReverseLookup** handle) {
    if (!out || !handle) return 1002;
    *handle = nullptr;
    if (IsLoopbackAny(a)) {
        *out = LocalHost();
        return 0;
    }
    if (gDNS.serverCount == 0) return -2;
    auto* h = new (std::nothrow) AsyncReverseLookup{};
    if (!h) return 1002;
    if (HostNameEntry* hit = ReverseCacheFind(a)) {
        char text[64];
        AddressText(text, sizeof text, a);
        DNSLog(2, "DNSStartAsyncReverseLookup: cache hit for %s: %s", text, DNSEscape(FirstName(hit)).c_str());
        *out = hit;
        delete h;
        return 0;
    }
    char qname[80];
    DNSReverseName(qname, sizeof qname, a, !IsV4(a), IsV4(a) ? "IN-ADDR.ARPA" : "IP6.ARPA");
    h->request = QueryUDP(qname, kDNSTypePTR, true);
    if (!h->request) {
        DNSLog(2, "_DNSStartAsyncReverseLookup: out of memory lookup up %s", qname);
        delete h;
        return 1002;
    }
    h->address = a;
    *handle = h;
    return 0;
}

int32_t DNSCheckAsyncReverseLookup(AsyncReverseLookup** handle, HostNameEntry** out) {
    if (!handle || !*handle || !(*handle)->request || !out) return 1002;
    AsyncReverseLookup* h = *handle;
    if (!ZPTaskSemaphoreAvailable(h->request->semaphore, 1)) return 0;
    ZPTaskAcqSemaphore(h->request->semaphore, 1, false);
    HostNameEntry* list = nullptr;
    uint32_t lifetime = gDNS.hostLifetime;
    int32_t rc = ReadPTRAnswer(h->request, "_DNSCheckAsyncReverseLookup", "_DNSCheckAsyncReverseLookup", false, false, &list, &lifetime);
    DNSFreeRequest(h->request);
    h->request = nullptr;
    if (rc == 0 || rc == 1) {
        rc = 0;
        if (!list) {
            list = NewEntry("");
            lifetime = gDNS.hostLifetime;
            if (!list) rc = -1;
        }
        if (rc == 0 && gDNS.otherBound > 0 && ReverseCacheAdd(h->address, lifetime, list) != 0) {
            FreeList(list);
            list = nullptr;
            rc = 1002;
        }
        if (rc == 0) *out = list;
    } else if (IsV4(h->address) && !h->retried) {
        char qname[80];
        DNSReverseName(qname, sizeof qname, h->address, false, "IN-ADDR.ARPA");
        h->request = QueryUDP(qname, kDNSTypePTR, true);
        h->retried = true;
        if (h->request) return 0;
    }
    delete h;
    *handle = nullptr;
    return rc;
}

void DNSCancelAsyncReverseLookup(AsyncReverseLookup** handle) {
    if (!handle || !*handle) return;
    if ((*handle)->request) DNSFreeRequest((*handle)->request);
    delete *handle;
    *handle = nullptr;
}

void ReverseCacheFlush() {
    for (auto it = gReverse.begin(); it != gReverse.end();) {
        if (!Held(*it)) {
            FreeList(it->names);
            it = gReverse.erase(it);
        } else {
            ++it;
        }
    }
}

size_t ReverseCacheCount() { return gReverse.size(); }
