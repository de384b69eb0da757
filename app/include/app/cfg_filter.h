// A Filters document parsed into lookup tables: blocked and trusted IP ranges, domains and domain
// patterns, each by service class, and the TLS client table that tells how connections to given
// hosts use TLS.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/cfg_item.h"
#include "app/match_list.h"
#include "app/sorted_key_table.h"
#include "zp/zp_ipaddr.h"

// Service classes that callers ask about; all bits set asks for, or grants, every service.
enum : uint32_t {
    kServiceSMTP = 1,
    kServiceHTTP = 2,
    kServiceFTP = 4,
    kServicePOP3 = 8,
    kServiceIMAP = 16,
    kServiceLDAP = 32,
    kServiceXMPP = 64,
    kServiceAny = 0xFFFFFFFFu,
};
typedef uint32_t ServiceClassMask;

struct IPFilterEntry {
    ServiceClassMask mask;
    ZPIPAddr low;
    ZPIPAddr high;
    int32_t kind;   // as IPPatternParse reported it; not used for matching
};

struct TLSClientEntry {
    char host[128];
    char scope;   // '*' for every reader, else the reader's letter ('S', 'P', 'I')
    char sign;    // '+' or '-'
    char note[64];
};
static_assert(sizeof(TLSClientEntry) == 194, "TLS client elements are 194 bytes");

// Orders IP filter entries by range (low, then high address), then by service mask.
int CompareIPFilterEntries(const IPFilterEntry& a, const IPFilterEntry& b);

class tCfgFilterData : public tCfgDocData {
public:
    tCfgFilterData();
    ~tCfgFilterData() override;

    void Dump(int level) override;
    void Init() override;
    void Clear() override;
    // Parses the body text into the tables (the styled-text data is ignored); always 1.
    int Load(const void* text, size_t length, const void* docEdit, size_t docEditLength) override;
    void AddFilterBufToTable(const char* line, size_t length);

    bool IsSPAMIP(const ZPIPAddr& addr, ServiceClassMask cls) const;
    bool IsTrustedIP(const ZPIPAddr& addr, ServiceClassMask cls) const;
    bool IsSPAMIPv4(uint32_t v4, ServiceClassMask cls) const;
    bool IsTrustedIPv4(uint32_t v4, ServiceClassMask cls) const;
    bool IsSPAMAddress(const char* address, ServiceClassMask cls);
    bool IsTrustedAddress(const char* address, ServiceClassMask cls);
    bool FindTLSClientEntry(const char* host, char* scope, char* sign, const char** note) const;

    uint32_t BlockedIPCount() const { return uint32_t(blocked_.ips.count); }
    uint32_t TrustedIPCount() const { return uint32_t(trusted_.ips.count); }
    const SortedKeyTable& BlockedDomains() const { return blocked_.domains; }
    const SortedKeyTable& TrustedDomains() const { return trusted_.domains; }
    const MatchList& BlockedPatterns() const { return blocked_.patterns; }
    const MatchList& TrustedPatterns() const { return trusted_.patterns; }
    const SortedKeyTable& TLSClients() const { return tlsClients_; }

private:
    struct IPTable {
        IPFilterEntry* entries = nullptr;
        // highest end address among entries[0..i]: a lookup walks down only while a range
        // below can still reach the asked address
        ZPIPAddr* maxHigh = nullptr;
        int32_t count = 0;
        int32_t capacity = 0;
    };
    struct Side {
        IPTable ips;
        SortedKeyTable domains{0};
        MatchList patterns;
    };

    static void clearIPs(IPTable& t);
    static void sortIPs(IPTable& t);
    static bool ipLookup(const IPTable& t, const ZPIPAddr& a, ServiceClassMask cls);
    bool addIP(IPTable& t, bool trusted, const ZPIPPattern& p, ServiceClassMask mask, const char* text);
    void addTLSClient(const char* text);
    bool addressTest(Side& side, bool trusted, const char* address, ServiceClassMask cls);
    void initFilter();
    void clearFilter();

    Side blocked_;
    Side trusted_;
    SortedKeyTable tlsClients_{sizeof(TLSClientEntry)};
    char work_[256];
};
