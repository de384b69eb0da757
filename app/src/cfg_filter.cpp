#include "app/cfg_filter.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "cfg_text.h"
#include "zp/zp_format.h"

namespace {

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

void lowerFrom(char* s) {
    for (; *s; s++) *s = char(tolower(static_cast<unsigned char>(*s)));
}

// Lower-cases the part after the last '@' (all of it without one); returns that part.
char* foldDomainPart(char* s) {
    char* at = strrchr(s, '@');
    char* d = at ? at + 1 : s;
    lowerFrom(d);
    return d;
}

void trimRight(char* s) {
    size_t n = strlen(s);
    while (n > 0 && isWhite(s[n - 1])) s[--n] = 0;
}

struct ServiceWord {
    const char* word;
    uint32_t bits;
};
const ServiceWord kServiceWords[] = {
    {"smtp", kServiceSMTP}, {"http", kServiceHTTP}, {"ftp", kServiceFTP},  {"pop3", kServicePOP3},
    {"imap", kServiceIMAP}, {"ldap", kServiceLDAP}, {"xmpp", kServiceXMPP}, {"any", kServiceAny},
    {"all", kServiceAny},
};

// The service words of a prefix ("smtp,pop3"), each cut to four characters; 0 when none matched.
uint32_t serviceMaskOf(const char* prefix, size_t length) {
    uint32_t mask = 0;
    size_t i = 0;
    while (i <= length) {
        size_t j = i;
        while (j < length && prefix[j] != ',') j++;
        size_t n = std::min<size_t>(j - i, 4);
        for (const auto& w : kServiceWords)
            if (strlen(w.word) == n && strncasecmp(prefix + i, w.word, n) == 0) mask |= w.bits;
        i = j + 1;
    }
    return mask;
}

// An address literal of a mail domain may be written in brackets, IPv6 ones with "IPv6:".
bool parseDomainAddress(const char* domain, ZPIPAddr& out) {
    char buf[256];
    size_t n = strlen(domain);
    if (n >= 2 && domain[0] == '[' && domain[n - 1] == ']') {
        n -= 2;
        if (n >= sizeof buf) n = sizeof buf - 1;
        memcpy(buf, domain + 1, n);
        buf[n] = 0;
        const char* t = strncasecmp(buf, "ipv6:", 5) == 0 ? buf + 5 : buf;
        IPAddrParse(out, t);
    } else {
        IPAddrParse(out, domain);
    }
    return !IPAddrIsAny(out);
}

bool printTLSHost(const void* element, size_t size, tCfgLogProc log) {
    const TLSClientEntry* e = static_cast<const TLSClientEntry*>(element);
    log(0, "%.*s", int(strnlen(e->host, sizeof e->host)), e->host);
    return true;
}

}  // namespace

int CompareIPFilterEntries(const IPFilterEntry& a, const IPFilterEntry& b) {
    if (IPAddrLess(a.low, b.low)) return -1;
    if (IPAddrLess(b.low, a.low)) return 1;
    if (IPAddrLess(a.high, b.high)) return -1;
    if (IPAddrLess(b.high, a.high)) return 1;
    if (a.mask != b.mask) return a.mask < b.mask ? -1 : 1;
    return 0;
}

tCfgFilterData::tCfgFilterData() { initFilter(); }

tCfgFilterData::~tCfgFilterData() { clearFilter(); }

void tCfgFilterData::initFilter() { memset(work_, 0, sizeof work_); }

void tCfgFilterData::Init() {
    clearFilter();
    tCfgDocData::Init();
}

void tCfgFilterData::clearIPs(IPTable& t) {
    free(t.entries);
    free(t.maxHigh);
    t.entries = nullptr;
    t.maxHigh = nullptr;
    t.count = t.capacity = 0;
}

void tCfgFilterData::clearFilter() {
    for (Side* s : {&blocked_, &trusted_}) {
        clearIPs(s->ips);
        s->patterns.Clear();
        s->domains.Clear();
    }
    tlsClients_.Clear();
    clearDocument();
}

void tCfgFilterData::Clear() { clearFilter(); }

bool tCfgFilterData::addIP(IPTable& t, bool trusted, const ZPIPPattern& p, ServiceClassMask mask, const char* text) {
    const char* side = trusted ? "trusted" : "block";
    if (t.count >= t.capacity) {
        int32_t cap = t.capacity == 0 ? 10 : std::max(int32_t(int64_t(t.capacity) * 11 / 10), t.capacity + 10);
        void* e = realloc(t.entries, size_t(cap) * sizeof(IPFilterEntry));
        if (!e) {
            log(0, t.capacity == 0 ? "Out of memory creating %s IP filter table to contain \"%s\""
                                   : "Out of memory growing %s IP filter table to contain \"%s\"",
                side, text);
            return false;
        }
        t.entries = static_cast<IPFilterEntry*>(e);
        t.capacity = cap;
    }
    t.entries[t.count++] = IPFilterEntry{mask, p.low, p.high, p.kind};
    log(2, "Added \"%s\" to %s IP mask table", text, side);
    return true;
}

void tCfgFilterData::sortIPs(IPTable& t) {
    free(t.maxHigh);
    t.maxHigh = nullptr;
    if (t.count == 0) return;
    std::stable_sort(t.entries, t.entries + t.count,
                     [](const IPFilterEntry& a, const IPFilterEntry& b) { return CompareIPFilterEntries(a, b) < 0; });
    t.maxHigh = static_cast<ZPIPAddr*>(malloc(size_t(t.count) * sizeof(ZPIPAddr)));
    if (!t.maxHigh) return;   // lookups then walk down to the first entry
    t.maxHigh[0] = t.entries[0].high;
    for (int32_t i = 1; i < t.count; i++)
        t.maxHigh[i] = IPAddrLess(t.maxHigh[i - 1], t.entries[i].high) ? t.entries[i].high : t.maxHigh[i - 1];
}

// Every entry whose range holds the address and whose mask shares a bit with the class matches.
// The entries are sorted by their low address; walking down from the last entry that begins at or
// below the address, the running maximum of the end addresses says when no range below can reach
// it any more. (Stopping at the first entry that ends below the address would miss a wide range
// such as 10.*.*.* under a single address 10.1.2.3.)
bool tCfgFilterData::ipLookup(const IPTable& t, const ZPIPAddr& a, ServiceClassMask cls) {
    if (t.count == 0) return false;
    const IPFilterEntry* end = t.entries + t.count;
    const IPFilterEntry* p =
        std::upper_bound(static_cast<const IPFilterEntry*>(t.entries), end, a, [](const ZPIPAddr& x, const IPFilterEntry& e) { return IPAddrLess(x, e.low); });
    for (int32_t i = int32_t(p - t.entries) - 1; i >= 0; i--) {
        if (t.maxHigh && IPAddrLess(t.maxHigh[i], a)) break;
        const IPFilterEntry& e = t.entries[i];
        if (!IPAddrLess(e.high, a) && (e.mask & cls)) return true;
    }
    return false;
}

bool tCfgFilterData::IsSPAMIP(const ZPIPAddr& addr, ServiceClassMask cls) const {
    return ipLookup(blocked_.ips, addr, cls);
}

bool tCfgFilterData::IsTrustedIP(const ZPIPAddr& addr, ServiceClassMask cls) const {
    return ipLookup(trusted_.ips, addr, cls);
}

bool tCfgFilterData::IsSPAMIPv4(uint32_t v4, ServiceClassMask cls) const {
    ZPIPAddr a;
    IPAddrFromV4(a, v4);
    return IsSPAMIP(a, cls);
}

bool tCfgFilterData::IsTrustedIPv4(uint32_t v4, ServiceClassMask cls) const {
    ZPIPAddr a;
    IPAddrFromV4(a, v4);
    return IsTrustedIP(a, cls);
}

int tCfgFilterData::Load(const void* text, size_t length, const void*, size_t) {
    Clear();
    const char* s = static_cast<const char*>(text);
    if (s) {
        size_t i = 0;
        while (i < length) {
            size_t b = i;
            while (i < length && s[i] != '\r' && s[i] != '\n' && s[i] != 0) i++;
            size_t e = i;
            if (i < length) {
                if (s[i] == '\r' && i + 1 < length && s[i + 1] == '\n') i++;
                i++;
            }
            while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) e--;
            if (e > b) AddFilterBufToTable(s + b, e - b);
        }
    }
    sortIPs(blocked_.ips);
    sortIPs(trusted_.ips);
    blocked_.domains.Finish(true);
    trusted_.domains.Finish(true);
    tlsClients_.Finish(true);
    return 1;
}

void tCfgFilterData::addTLSClient(const char* text) {
    const char* p = text + 1;
    char scope = '*';
    if (*p != '+' && *p != '-') scope = *p ? *p++ : '*';
    if (*p != '+' && *p != '-') {
        log(0, "Invalid TLS client entry: \"%s\"", p);
        return;
    }
    char sign = *p++;
    TLSClientEntry e;
    memset(&e, 0, sizeof e);
    e.scope = scope;
    e.sign = sign;
    const char* amp = strchr(p, '&');
    size_t hostLen = std::min<size_t>(amp ? size_t(amp - p) : strlen(p), sizeof e.host - 1);
    memcpy(e.host, p, hostLen);
    if (amp) strncpy(e.note, amp + 1, sizeof e.note - 1);
    char* key = foldDomainPart(e.host);
    if (!*key) {
        // An entry without a host could never be found.
        log(0, "Invalid TLS client entry: \"%s\"", p);
        return;
    }
    if (tlsClients_.AddDataAndKey(&e, key) == 0)
        log(2, "Added \"%s\" to TLS client table", p);
    else
        log(0, "Error adding \"%s\" to TLS client table", p);
}

void tCfgFilterData::AddFilterBufToTable(const char* line, size_t length) {
    if (!line) return;
    log(5, "AddFilterBufToTable: %.*s", int(length), line);
    size_t i = 0;
    while (i < length && isWhite(line[i])) i++;
    if (i >= length || line[i] == '#') return;
    size_t n = std::min<size_t>(length - i, sizeof work_ - 1);
    memcpy(work_, line + i, n);
    work_[n] = 0;
    n = strlen(work_);   // a 0 byte inside the line ends it
    if (n == 0) return;

    if (work_[0] == '%') {
        addTLSClient(work_);
        return;
    }
    bool trusted = work_[0] == '+';
    Side& side = trusted ? trusted_ : blocked_;
    char* t = work_ + (trusted ? 1 : 0);
    while (isWhite(*t)) t++;

    uint32_t mask = kServiceAny;
    bool regex = false;
    if (char* colon = strchr(t, ':')) {
        size_t plen = std::min<size_t>(size_t(colon - t), 39);
        if (plen == 6 && strncasecmp(t, "regexp", 6) == 0 && colon - t == 6) {
            regex = true;
            t = colon + 1;
            while (isWhite(*t)) t++;
        } else if (plen > 0) {
            uint32_t m = serviceMaskOf(t, plen);
            if (m != 0) {
                mask = m;
                t = colon + 1;
                while (isWhite(*t)) t++;
            }
        }
    }
    if (*t == '@') t++;

    if (*t && MayBeIPPattern(t)) {
        int valid = 0;
        ZPIPPattern p;
        IPPatternParse(p, t, &valid);
        if (valid) {
            addIP(side.ips, trusted, p, mask, t);
            return;
        }
    }

    if (regex) {
        if (!*t) return;
        trimRight(t);
        if (strchr(t, '@')) {
            foldDomainPart(t);
        } else {
            size_t len = strlen(t);
            if (len > 0 && t[len - 1] == '$') {
                for (ptrdiff_t k = ptrdiff_t(len) - 2; k >= 0 && !IsRegexSpecialChar(static_cast<unsigned char>(t[k])); k--)
                    t[k] = char(tolower(static_cast<unsigned char>(t[k])));
            }
        }
        side.patterns.AddRegex(t);
        return;
    }
    if (strchr(t, '?') || strchr(t, '*')) {
        trimRight(t);
        if (strchr(t, '@')) {
            foldDomainPart(t);
        } else {
            char* last = t;
            for (char* c = t; *c; c++)
                if (*c == '?' || *c == '*') last = c + 1;
            lowerFrom(last);
        }
        side.patterns.AddWildcard(t);
        return;
    }
    if (!*t) return;
    if (side.domains.AddKey(t, -1) == 0)
        log(2, trusted ? "Added \"%s\" to trusted domain table" : "Added \"%s\" to domain filter table", t);
}

// The IP literal of a mail domain is answered from this document's own IP tables.
bool tCfgFilterData::addressTest(Side& side, bool trusted, const char* address, ServiceClassMask cls) {
    if (!address) return false;
    const char* fn = trusted ? "IsTrustedAddress" : "IsSPAMAddress";
    char buf[256];
    strncpy(buf, address, sizeof buf - 1);
    buf[sizeof buf - 1] = 0;
    char* domain = foldDomainPart(buf);
    ZPIPAddr a;
    if (!parseDomainAddress(domain, a)) {
        SortedKeyPair k;
        side.domains.Lookup(domain, &k);
        if (k.key != 0) {
            log(6, "%s: %s matched %s", fn, address, domain);
            return true;
        }
        if (side.patterns.Match(domain, false)) {
            log(6, "%s: %s wildcard matched %s", fn, address, domain);
            return true;
        }
    } else if (ipLookup(side.ips, a, cls)) {
        return true;
    }
    if (domain == buf) return false;
    SortedKeyPair k;
    side.domains.Lookup(address, &k);
    if (k.key != 0) {
        log(6, trusted ? "IsTrustedAddres: %s matched" : "IsSPAMAddress: %s matched", address);
        return true;
    }
    // The whole address as given (cut like the copy above), compared with regard to case.
    strncpy(buf, address, sizeof buf - 1);
    if (side.patterns.Match(buf, true)) {
        log(6, "%s: %s wildcard matched", fn, address);
        return true;
    }
    return false;
}

bool tCfgFilterData::IsSPAMAddress(const char* address, ServiceClassMask cls) {
    return addressTest(blocked_, false, address, cls);
}

bool tCfgFilterData::IsTrustedAddress(const char* address, ServiceClassMask cls) {
    return addressTest(trusted_, true, address, cls);
}

bool tCfgFilterData::FindTLSClientEntry(const char* host, char* scope, char* sign, const char** note) const {
    if (note) *note = nullptr;
    if (!host) return false;
    char buf[128];
    strncpy(buf, host, sizeof buf - 1);
    buf[sizeof buf - 1] = 0;
    const char* key = foldDomainPart(buf);
    const TLSClientEntry* e = static_cast<const TLSClientEntry*>(tlsClients_.Lookup(key, nullptr));
    if (!e) return false;
    if (scope) *scope = e->scope;
    if (sign) *sign = e->sign;
    if (note && e->note[0]) *note = e->note;
    return true;
}

void tCfgFilterData::Dump(int level) {
    if (level == 2) {
        log(0, "%u Blocked IPs", BlockedIPCount());
        log(0, "%u Blocked domains", unsigned(blocked_.domains.KeyCount()));
        log(0, "%u Blocked domain patterns", unsigned(blocked_.patterns.Count()));
        log(0, "%u Trusted IPs", TrustedIPCount());
        log(0, "%u Trusted domains", unsigned(trusted_.domains.KeyCount()));
        log(0, "%u Trusted domain patterns", unsigned(trusted_.patterns.Count()));
        log(0, "%u TLS client entries", unsigned(tlsClients_.KeyCount()));
        return;
    }
    if (level < 4) return;
    struct {
        Side* side;
        const char* ips;
        const char* domains;
        const char* patterns;
    } parts[] = {
        {&blocked_, "%u Blocked IPs:", "%u Blocked domains:", "%u Blocked domain patterns:"},
        {&trusted_, "%u Trusted IPs:", "%u Trusted domains:", "%u Trusted domain patterns:"},
    };
    for (const auto& p : parts) {
        const IPTable& t = p.side->ips;
        log(0, p.ips, unsigned(t.count));
        for (int32_t i = 0; i < t.count; i++) {
            ZPIPPattern pat{t.entries[i].low, t.entries[i].high, t.entries[i].kind};
            char text[256];
            IPPatternToText(pat, text, sizeof text);
            log(0, "%08X:%s", t.entries[i].mask, text);
        }
        log(0, p.domains, unsigned(p.side->domains.KeyCount()));
        p.side->domains.Dump(nullptr, log);
        log(0, p.patterns, unsigned(p.side->patterns.Count()));
        DumpMatchList(p.side->patterns, log);
    }
    log(0, "%u TLS client entries:", unsigned(tlsClients_.KeyCount()));
    tlsClients_.Dump(printTLSHost, log);
}
