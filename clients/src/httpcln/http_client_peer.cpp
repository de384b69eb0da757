// The connection check of the outbound HTTP client: the host's name resolved before the
// connection, every address it gives checked, and the connection opened to a checked address,
// so that no second lookup can lead it elsewhere. And the addresses a request from the web may
// never reach: the gateway's own machine and the networks behind it.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "clients/http_client.h"
#include "http_client_internal.h"
#include "zp/zp_log.h"

namespace {

struct Range4 {
    uint32_t base;
    int bits;
};

constexpr uint32_t V4(int a, int b, int c, int d) {
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

const Range4 kClosed4[] = {
    {V4(0, 0, 0, 0), 8},       {V4(10, 0, 0, 0), 8},     {V4(100, 64, 0, 0), 10}, {V4(127, 0, 0, 0), 8},
    {V4(169, 254, 0, 0), 16},  {V4(172, 16, 0, 0), 12},  {V4(192, 0, 0, 0), 24},  {V4(192, 0, 2, 0), 24},
    {V4(192, 88, 99, 0), 24},  {V4(192, 168, 0, 0), 16}, {V4(198, 18, 0, 0), 15}, {V4(198, 51, 100, 0), 24},
    {V4(203, 0, 113, 0), 24},  {V4(224, 0, 0, 0), 4},    {V4(240, 0, 0, 0), 4},
};

bool Public4(uint32_t a) {
    for (const Range4& r : kClosed4)
        if ((a >> (32 - r.bits)) == (r.base >> (32 - r.bits))) return false;
    return true;
}

uint32_t Word4(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool Public6(const uint8_t* b) {
    static const uint8_t kZero[16] = {};
    // ::ffff:a.b.c.d and ::a.b.c.d carry an IPv4 address; so do 64:ff9b::/96 and 2002::/16.
    if (memcmp(b, kZero, 10) == 0 && ((b[10] == 0xFF && b[11] == 0xFF) || (b[10] == 0 && b[11] == 0)))
        return Public4(Word4(b + 12));  // :: and ::1 fall in 0/8
    static const uint8_t kNAT64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    if (memcmp(b, kNAT64, 12) == 0) return Public4(Word4(b + 12));
    if (b[0] == 0x20 && b[1] == 0x02) return Public4(Word4(b + 2));
    if ((b[0] & 0xFE) == 0xFC) return false;                   // unique local fc00::/7
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link-local fe80::/10
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;  // site-local fec0::/10
    if (b[0] == 0xFF) return false;                             // multicast
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;  // documentation
    if (b[0] == 0x01 && b[1] == 0 && memcmp(b + 2, kZero, 6) == 0) return false;    // discard 100::/64
    return (b[0] & 0xE0) == 0x20;  // only global unicast 2000::/3
}

}  // namespace

bool HTTPClientPublicAddress(const struct sockaddr* address) {
    if (!address) return false;
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return Public4(ntohl(in->sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6)
        return Public6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr);
    return false;
}

ZPErr CHTTPClient::CheckedAddress(char* text, size_t size) {
    if (!fConnectCheck(fConnectContext, fHost, nullptr)) {
        HTTPClnLog(2, "HTTP client: connection to \"%s\" refused: the host is not allowed", LogEscapeText(fHost).c_str());
        return kHTTPClnPeerRefused;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(fHost, nullptr, &hints, &list) != 0 || !list) {
        if (list) freeaddrinfo(list);
        return kHTTPClnClosed;
    }
    // Every address of the name must pass: a name that also leads inside is refused whole.
    const addrinfo* chosen = nullptr;
    bool refused = false;
    for (const addrinfo* a = list; a && !refused; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        if (!fConnectCheck(fConnectContext, nullptr, a->ai_addr)) refused = true;
        else if (!chosen || (chosen->ai_family != AF_INET && a->ai_family == AF_INET)) chosen = a;
    }
    ZPErr r = 0;
    if (refused || !chosen) {
        HTTPClnLog(2, "HTTP client: connection to \"%s\" refused: an address of it is not allowed", LogEscapeText(fHost).c_str());
        r = kHTTPClnPeerRefused;
    } else {
        const void* at = chosen->ai_family == AF_INET
                             ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_addr)
                             : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr)->sin6_addr);
        if (!inet_ntop(chosen->ai_family, at, text, socklen_t(size))) r = kHTTPClnClosed;
    }
    freeaddrinfo(list);
    return r;
}
