// Local addresses and host names, looked up on a worker thread and cached.
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "tcpconn/inet_addr.h"
#include "tcpconn/tcp_conn.h"
#include "zp/zp_worker.h"

namespace {

struct Caches {
    std::mutex lock;
    bool listDone = false;
    LocalAddressList list{};
    ZPIPAddr primary{};
    char primaryText[256] = {0};
    bool v4Done = false;
    uint32_t v4 = 0;
    char hostName[256] = {0};
    char bracketed[sizeof primaryText + 2] = {0};  // primaryText in brackets
    std::string primaryInterface;
};
Caches gC;
std::atomic<HostNameProc> gHostNameProc{nullptr};

int SystemHostName(char* name, size_t size) {
    HostNameProc proc = gHostNameProc.load();
    return proc ? proc(name, size) : gethostname(name, size);
}

bool FromAddrinfo(const addrinfo* ai, ZPIPAddr* out) {
    if (ai->ai_family == AF_INET) {
        IPAddrFromBytes(*out, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
        return true;
    }
    if (ai->ai_family == AF_INET6) {
        IPAddrFromBytes(*out, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
        return true;
    }
    IPAddrClear(*out);
    return false;
}

// A look-up off the kernel thread: a worker while a task runs, inline otherwise.
struct LookupItem : ZPWorkItem {
    const char* name;
    int flags;
    int family;
    int socktype;
    bool retryWithoutHints;
    bool hostNameFirst;
    LocalAddressList* list;
    ZPIPAddr* first;
    bool preferV4;
    char* canonical;
    size_t canonicalSize;
};

int64_t RunLookup(ZPWorkItem* w) {
    LookupItem* it = static_cast<LookupItem*>(w);
    char host[81];
    const char* name = it->name;
    if (it->hostNameFirst) {
        if (SystemHostName(host, sizeof host) != 0) return 0;
        host[sizeof host - 1] = 0;
        if (!host[0]) return 0;
        name = host;
    }
    addrinfo hints{};
    hints.ai_flags = it->flags;
    hints.ai_family = it->family;
    hints.ai_socktype = it->socktype;
    if (it->socktype == SOCK_STREAM) hints.ai_protocol = IPPROTO_TCP;
    bool useHints = it->flags || it->family || it->socktype;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name, nullptr, useHints ? &hints : nullptr, &res);
    if (rc != 0 && it->retryWithoutHints) {
        addrinfo plain{};
        plain.ai_flags = it->flags & AI_CANONNAME;
        rc = getaddrinfo(name, nullptr, plain.ai_flags ? &plain : nullptr, &res);
    }
    if (rc != 0 || !res) return 0;
    if (it->list) {
        int n = 0;
        for (addrinfo* a = res; a && n < kLocalAddressMax; a = a->ai_next) FromAddrinfo(a, &it->list->addr[n++]);
        it->list->count = n;
    }
    if (it->first) {
        const addrinfo* pick = nullptr;
        for (addrinfo* a = res; a && !pick; a = a->ai_next)
            if (a->ai_family == AF_INET || (!it->preferV4 && a->ai_family == AF_INET6)) pick = a;
        if (!pick && it->preferV4)
            for (addrinfo* a = res; a && !pick; a = a->ai_next)
                if (a->ai_family == AF_INET6) pick = a;
        if (pick) {
            FromAddrinfo(pick, it->first);
            if (it->canonical && it->canonicalSize && res->ai_canonname) {
                std::strncpy(it->canonical, res->ai_canonname, it->canonicalSize - 1);
                it->canonical[it->canonicalSize - 1] = 0;
            }
        } else if (it->canonical && it->canonicalSize && res->ai_canonname) {
            std::strncpy(it->canonical, res->ai_canonname, it->canonicalSize - 1);
            it->canonical[it->canonicalSize - 1] = 0;
        }
    }
    freeaddrinfo(res);
    return 0;
}

LookupItem NewItem() {
    LookupItem it;
    it.Init(0, 0);
    it.name = nullptr;
    it.flags = it.family = it.socktype = 0;
    it.retryWithoutHints = it.hostNameFirst = false;
    it.list = nullptr;
    it.first = nullptr;
    it.preferV4 = false;
    it.canonical = nullptr;
    it.canonicalSize = 0;
    return it;
}

// The machine's own addresses when its host name names none: those of its interfaces that are
// up, the one GetLocalAddr would take first.
void InterfaceAddressList(LocalAddressList* out) {
    std::vector<InterfaceAddress> all = ListInterfaceAddresses();
    const InterfaceAddress* pick = ChooseInterfaceAddress(all);
    if (!pick) return;
    out->count = 0;
    out->addr[out->count++] = pick->addr;
    for (const InterfaceAddress& i : all)
        if (i.up && &i != pick && out->count < kLocalAddressMax) out->addr[out->count++] = i.addr;
}

}  // namespace

ZPErr GetLocalAddressList(const LocalAddressList** out) {
    {
        std::lock_guard<std::mutex> g(gC.lock);
        if (gC.listDone) {
            *out = &gC.list;
            return 0;
        }
    }
    LocalAddressList found{};
    LookupItem it = NewItem();
    it.hostNameFirst = true;
    it.list = &found;
    int64_t r = it.Run(RunLookup);
    if (!r && found.count == 0) InterfaceAddressList(&found);
    std::lock_guard<std::mutex> g(gC.lock);
    *out = &gC.list;
    if (r) return ZPErr(r);
    gC.list = found;
    gC.listDone = true;
    return 0;
}

bool IsLocalIPAddress(const ZPIPAddr& addr) {
    if (IPAddrIsLoopback(addr)) return true;
    const LocalAddressList* l = nullptr;
    if (GetLocalAddressList(&l) != 0 || !l) return false;
    std::lock_guard<std::mutex> g(gC.lock);
    for (int i = 0; i < l->count; i++)
        if (IPAddrEqual(l->addr[i], addr)) return true;
    return false;
}

void GetLocalAddr(ZPIPAddr* out) {
    {
        std::lock_guard<std::mutex> g(gC.lock);
        if (!IPAddrIsAny(gC.primary)) {
            *out = gC.primary;
            return;
        }
    }
    ZPIPAddr a;
    IPAddrClear(a);
    const char* bind = GetDefaultBindAddress();
    if (bind[0]) {
        IPAddrParse(a, bind);
    } else {
        LookupItem it = NewItem();
        it.hostNameFirst = true;
        it.flags = AI_PASSIVE;
        it.family = AF_UNSPEC;
        it.socktype = SOCK_STREAM;
        it.first = &a;
        it.preferV4 = true;
        it.Run(RunLookup);
    }
    // A host name that names no address (a machine whose hosts file knows only localhost) does
    // not leave the machine without one: its interfaces have theirs.
    std::string interface;
    if (!bind[0] && IPAddrIsAny(a)) {
        std::vector<InterfaceAddress> list = ListInterfaceAddresses();
        if (const InterfaceAddress* pick = ChooseInterfaceAddress(list)) {
            a = pick->addr;
            interface = pick->name;
        }
    }
    std::lock_guard<std::mutex> g(gC.lock);
    if (!IPAddrIsAny(a)) {
        gC.primary = a;
        gC.primaryInterface = interface;
    }
    *out = a;
}

std::vector<InterfaceAddress> ListInterfaceAddresses() {
    std::vector<InterfaceAddress> list;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return list;
    for (const ifaddrs* i = all; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        InterfaceAddress one;
        if (i->ifa_addr->sa_family == AF_INET)
            IPAddrFromBytes(one.addr, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
        else if (i->ifa_addr->sa_family == AF_INET6)
            IPAddrFromBytes(one.addr, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
        else
            continue;
        one.name = i->ifa_name ? i->ifa_name : "";
        one.up = (i->ifa_flags & IFF_UP) != 0;
        list.push_back(one);
    }
    freeifaddrs(all);
    return list;
}

const InterfaceAddress* ChooseInterfaceAddress(const std::vector<InterfaceAddress>& list) {
    auto linkLocal = [](const ZPIPAddr& a) { return (a.group[0] & 0xffc0) == 0xfe80; };
    const InterfaceAddress* v6 = nullptr;
    const InterfaceAddress* loop4 = nullptr;
    const InterfaceAddress* loop6 = nullptr;
    for (const InterfaceAddress& i : list) {
        if (!i.up || IPAddrIsAny(i.addr)) continue;
        bool v4 = IPAddrIsV4(i.addr);
        if (IPAddrIsLoopback(i.addr)) {
            const InterfaceAddress*& loop = v4 ? loop4 : loop6;
            if (!loop) loop = &i;
        } else if (v4) {
            return &i;
        } else if (!v6 && !linkLocal(i.addr)) {
            v6 = &i;
        }
    }
    if (v6) return v6;
    return loop4 ? loop4 : loop6;
}

std::string LocalAddrInterface() {
    std::lock_guard<std::mutex> g(gC.lock);
    return gC.primaryInterface;
}

void SetHostNameProc(HostNameProc proc) { gHostNameProc.store(proc); }

const char* LocalIPText() {
    {
        std::lock_guard<std::mutex> g(gC.lock);
        if (gC.primaryText[0]) return gC.primaryText;
    }
    ZPIPAddr a;
    GetLocalAddr(&a);
    char text[256];
    if (IPAddrIsAny(a))
        std::snprintf(text, sizeof text, "0.0.0.0");
    else
        IPAddrToText(text, sizeof text, a, kZPIPTextDotted);
    std::lock_guard<std::mutex> g(gC.lock);
    if (!gC.primaryText[0]) std::snprintf(gC.primaryText, sizeof gC.primaryText, "%s", text);
    return gC.primaryText;
}

uint32_t GetLocalIPv4() {
    {
        std::lock_guard<std::mutex> g(gC.lock);
        if (gC.v4Done) return gC.v4;
    }
    uint32_t v = 0;
    const char* bind = GetDefaultBindAddress();
    if (bind[0]) {
        ZPIPAddr a;
        IPAddrParse(a, bind);
        v = IPAddrIsV4(a) ? IPAddrGetV4(a) : 0;
    } else {
        const LocalAddressList* l = nullptr;
        if (GetLocalAddressList(&l) != 0 || !l) return 0;
        std::lock_guard<std::mutex> g(gC.lock);
        for (int i = 0; i < l->count && !v; i++)
            if (IPAddrIsV4(l->addr[i]) && !IPAddrIsAny(l->addr[i])) v = IPAddrGetV4(l->addr[i]);
    }
    std::lock_guard<std::mutex> g(gC.lock);
    gC.v4 = v;
    gC.v4Done = true;
    return v;
}

const char* GetLocalHostName(bool bracketFallback) {
    bool empty;
    {
        std::lock_guard<std::mutex> g(gC.lock);
        empty = !gC.hostName[0];
    }
    if (empty) {
        char name[256] = {0};
        ZPIPAddr ignored;
        LookupItem it = NewItem();
        it.name = LocalIPText();
        it.flags = AI_NUMERICHOST | AI_CANONNAME;
        it.family = AF_UNSPEC;
        it.socktype = SOCK_STREAM;
        it.first = &ignored;
        it.canonical = name;
        it.canonicalSize = sizeof name;
        it.Run(RunLookup);
        // A numeric look-up names the address itself: that is no host name.
        if (std::strcmp(name, it.name) == 0) name[0] = 0;
        std::lock_guard<std::mutex> g(gC.lock);
        if (name[0] && !gC.hostName[0]) std::snprintf(gC.hostName, sizeof gC.hostName, "%s", name);
    }
    const char* ip = bracketFallback ? LocalIPText() : "";
    std::lock_guard<std::mutex> g(gC.lock);
    if (gC.hostName[0] || !bracketFallback) return gC.hostName;
    if (!gC.bracketed[0]) std::snprintf(gC.bracketed, sizeof gC.bracketed, "[%s]", ip);
    return gC.bracketed;
}

void ResolveHostAddress(ZPIPAddr* out, const char* name, char* canonical, size_t size) {
    IPAddrClear(*out);
    if (canonical && size) canonical[0] = 0;
    if (!name || !*name) return;
    LookupItem it = NewItem();
    it.name = name;
    it.flags = AI_NUMERICHOST;
    it.family = AF_UNSPEC;
    it.socktype = SOCK_STREAM;
    it.retryWithoutHints = true;
    it.first = out;
    if (canonical && size) {
        it.flags |= AI_CANONNAME;
        it.canonical = canonical;
        it.canonicalSize = size;
    }
    it.Run(RunLookup);
}

void ResetLocalAddressCaches() {
    std::lock_guard<std::mutex> g(gC.lock);
    gC.listDone = false;
    gC.list = LocalAddressList{};
    IPAddrClear(gC.primary);
    gC.primaryInterface.clear();
    gC.primaryText[0] = 0;
    gC.v4Done = false;
    gC.v4 = 0;
    gC.hostName[0] = 0;
    gC.bracketed[0] = 0;
}
