// IP addresses and address patterns.
//
// One type holds every address: IPv4 addresses are kept as IPv4-mapped IPv6 addresses
// (::ffff:a.b.c.d), so listeners, filters, block lists and logs share one set of operations.
#pragma once

#include <cstddef>
#include <cstdint>

// Eight 16-bit groups, group 0 the most significant (the first group of the IPv6 text form),
// in host byte order. Network order appears only in IPAddrToBytes / IPAddrFromBytes.
struct ZPIPAddr {
    uint16_t group[8];
};

// Address pattern of the blocked and trusted address lists. Bounds are inclusive.
struct ZPIPPattern {
    ZPIPAddr low;
    ZPIPAddr high;
    int32_t kind;  // one of the kZPIPPattern* values
};

enum : int32_t {
    kZPIPPatternInvalid = -1,   // never matches
    kZPIPPatternGroups = 0,     // IPv6 text form with "*" and "a/b" group ranges
    kZPIPPatternRange = 1,      // "low - high"
    kZPIPPatternOctets = 2,     // IPv4 a.b.c.d with "*" and "a/b" octet ranges
    kZPIPPatternRangeV4 = 3,    // "low - high", both ends IPv4
};

// Text forms of IPAddrToText.
enum : int {
    kZPIPTextDotted = 0,   // IPv4 form as a.b.c.d, else IPv6 groups
    kZPIPTextMapped = 1,   // IPv4 form as ::ffff:a.b.c.d, else IPv6 groups
    kZPIPTextGroups = 2,   // always IPv6 groups
};

ZPIPAddr& IPAddrClear(ZPIPAddr& a);
ZPIPAddr& IPAddrCopy(ZPIPAddr& dst, const ZPIPAddr& src);
bool IPAddrEqual(const ZPIPAddr& a, const ZPIPAddr& b);
bool IPAddrNotEqual(const ZPIPAddr& a, const ZPIPAddr& b);
bool IPAddrLess(const ZPIPAddr& a, const ZPIPAddr& b);
bool IPAddrGreater(const ZPIPAddr& a, const ZPIPAddr& b);

// Octets 0..3 of the IPv4 part (octet 0 is the high byte of group 6). Other indexes read 0
// and are not written.
uint8_t IPAddrGetOctet(const ZPIPAddr& a, int index);
void IPAddrSetOctet(ZPIPAddr& a, int index, uint8_t value);

// len 16: all sixteen bytes in network order; len 4: the IPv4 octets (addresses in IPv4 form
// only). Other lengths: false, and IPAddrFromBytes leaves the address untouched.
bool IPAddrToBytes(const ZPIPAddr& a, void* out, size_t len);
bool IPAddrFromBytes(ZPIPAddr& a, const void* in, size_t len);

// IPv4 form: groups 0-4 zero, group 5 zero or ffff, and not ::1 (:: itself counts).
bool IPAddrIsV4(const ZPIPAddr& a);
// :: or ::ffff:0.0.0.0
bool IPAddrIsAny(const ZPIPAddr& a);
// 127.x.y.z in IPv4 form, or ::1
bool IPAddrIsLoopback(const ZPIPAddr& a);

ZPIPAddr& IPAddrFromV4(ZPIPAddr& a, uint32_t v4);
uint32_t IPAddrGetV4(const ZPIPAddr& a);  // 0 when not in IPv4 form

// Writes the address as text (cut to size - 1 characters and a NUL); returns the length written.
size_t IPAddrToText(char* buf, size_t size, const ZPIPAddr& a, int form);
char* IPAddrToString(char* buf, size_t size, const ZPIPAddr& a, int form);

// Parses an address; on any error the result is all zero. maxLen 0 reads up to the NUL.
ZPIPAddr& IPAddrFromText(ZPIPAddr& a, const char* text, size_t maxLen);
ZPIPAddr& IPAddrParse(ZPIPAddr& a, const char* text);

// Parses one pattern. On failure the pattern is all zero with kind -1 and *valid (when given)
// is 0, else 1. A range whose end does not parse is refused (and logged), never widened.
ZPIPPattern& IPPatternParse(ZPIPPattern& p, const char* text, int* valid);
bool IPPatternMatch(const ZPIPAddr& a, const ZPIPPattern& p);
// -4..4: how the range [low, high] of a relates to that of b (negative: a sorts first).
int IPPatternCompare(const ZPIPPattern& a, const ZPIPPattern& b);
size_t IPPatternToText(const ZPIPPattern& p, char* buf, size_t size);
