// IP addresses (IPv4 held as IPv4-mapped IPv6) and the address patterns of filter lists.
#include "zp/zp_ipaddr.h"
#include "zp/zp_hex.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "zp/zp_mailaddr.h"

namespace {

// Parses, formats and compares addresses and matches them against filter patterns, holding both
// families as eight 16-bit groups, most significant first. Address text goes through one scanner,
// which hands over its groups once the whole text has passed. A pattern becomes a low and a high
// address plus a kind, and the kind decides whether matching reads these bounds as one numeric
// interval, group by group or octet by octet. The pattern parser picks the form from the text and
// builds in a scratch object, so a refused text leaves a pattern that matches nothing.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Accepts both ::ffff:a.b.c.d and ::a.b.c.d, and therefore also :: and ::1; IPAddrIsV4 takes ::1
// out again.
bool groupsV4Form(const uint16_t* g) {
    return g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && (g[5] == 0 || g[5] == 0xffff);
}

void setMapped(uint16_t* g) {
    for (int i = 0; i < 5; i++) g[i] = 0;
    g[5] = 0xffff;
    g[6] = g[7] = 0;
}

// Moves the groups read after "::" (at index dc, n groups read in all) to the end.
void expandDoubleColon(uint16_t* g, int dc, int n) {
    // For "1::2" the groups are {1, 2} with dc = 1 and n = 2: one tail group is saved, groups 1 to
    // 7 are zeroed and the 2 lands in group 7. The copy in tmp is needed because the zeroing would
    // wipe the tail before it moved. Callers keep n below 8.
    int tail = n - dc;
    uint16_t tmp[8];
    for (int i = 0; i < tail; i++) tmp[i] = g[dc + i];
    for (int i = dc; i < 8; i++) g[i] = 0;
    for (int i = 0; i < tail; i++) g[8 - tail + i] = tmp[i];
}

// Parses an address; false on any error (the address is then all zero).
bool parseAddr(ZPIPAddr& out, const char* text, size_t maxLen) {
    IPAddrClear(out);
    if (!text) return false;
    const char* end = maxLen ? text + strnlen(text, maxLen) : text + strlen(text);
    const char* p = text;
    while (p < end && isBlank(*p)) p++;

    // Parsing works on this local copy, and out receives it after the last check, so a half-read
    // address never reaches the caller.
    uint16_t g[8] = {};
    // ng counts finished groups and dc holds the group index at which "::" stood, or -1 if there
    // was none.
    int ng = 0, dc = -1;
    bool dotted = false, hexLetter = false, lastSingleColon = false;
    int octets = 0;
    const char* tok = p;

    auto storeToken = [&](const char* tokEnd) -> bool {
        size_t len = size_t(tokEnd - tok);
        // Octets are decimal with at most three digits, so "010" is 10. The first octet of a pair
        // fills the high byte and the second completes the group: 10.1 gives 0x0a00, then 0x0a01,
        // and only then does ng advance.
        if (dotted) {
            if (hexLetter || len == 0 || len > 3) return false;
            unsigned v = 0;
            for (const char* q = tok; q < tokEnd; q++) v = v * 10 + unsigned(*q - '0');
            if (v > 255) return false;
            if (ng >= 8) return false;
            if ((octets & 1) == 0)
                g[ng] = uint16_t(v << 8);
            else
                g[ng++] |= uint16_t(v);
            octets++;
            return true;
        }
        if (len == 0 || ng >= 8) return false;
        // The limit is tested after each digit, so a long run of digits stops before v can
        // overflow, while leading zeros are accepted.
        unsigned v = 0;
        for (const char* q = tok; q < tokEnd; q++) {
            v = v * 16 + unsigned(ZPHexDigitValue(*q));
            if (v > 0xffff) return false;
        }
        g[ng++] = uint16_t(v);
        return true;
    };

    // Groups are stored at a separator or at the end, so the scan ends at the end of the text
    // (a separator after the eighth group or the fourth octet is refused where it is read).
    while (p < end) {
        char c = *p;
        if (c == ':') {
            if (dotted) return false;
            if (p > tok) {
                if (!storeToken(p)) return false;
                if (ng == 8) return false;  // a colon after the eighth group
            } else if (!(p + 1 < end && p[1] == ':')) {
                return false;  // leading ":" or a third colon
            }
            if (p + 1 < end && p[1] == ':') {
                // With a second "::" the length of each gap would be undetermined.
                if (dc >= 0) return false;
                dc = ng;
                p += 2;
                lastSingleColon = false;
            } else {
                p++;
                lastSingleColon = true;
            }
            tok = p;
            hexLetter = false;
        } else if (c == '.') {
            if (hexLetter || p == tok) return false;
            if (!dotted) {
                bool ok = false;
                if (ng == 0 && dc < 0) {
                    setMapped(g);
                    ng = 6;
                    ok = true;
                } else if (dc >= 0 && ng >= 1 && ng <= 5 && dc <= ng - 1 && g[ng - 1] == 0xffff) {
                    ok = true;
                    for (int i = 0; i < ng - 1; i++) ok = ok && g[i] == 0;
                    if (ok) {
                        // The short form is rewritten as six full groups, and dc is reset so that
                        // the "::" is not expanded again at the end.
                        setMapped(g);
                        ng = 6;
                        dc = -1;
                    }
                } else if (ng == 6 && dc < 0 && groupsV4Form(g)) {
                    ok = true;
                }
                if (!ok) return false;
                dotted = true;
            }
            if (!storeToken(p)) return false;
            if (octets >= 4) return false;  // a "." after the last octet
            p++;
            tok = p;
            lastSingleColon = false;
        } else if (c >= '0' && c <= '9') {
            p++;
        } else if (ZPHexDigitValue(c) >= 0) {
            if (dotted) return false;
            hexLetter = true;
            p++;
        } else {
            return false;
        }
    }
    // The last token has no separator after it, so it is stored here. "1::" passes with an empty
    // token because "::" clears lastSingleColon; "1:" and "1.2.3." are refused.
    if (p > tok) {
        if (!storeToken(p)) return false;
    } else if (lastSingleColon || dotted) {
        return false;  // text ends with a single ":" or a "."
    }
    if (dc >= 0) {
        // Eight written groups leave nothing for the "::" to stand for.
        if (ng >= 8) return false;
        expandDoubleColon(g, dc, ng);
    } else {
        if (ng != 8) return false;
        if (dotted && octets != 4) return false;
    }
    for (int i = 0; i < 8; i++) out.group[i] = g[i];
    return true;
}

void logHook(int level, const char* fmt, const char* a) { ZPLogHook(level, fmt, a); }

}  // namespace

// The result is ::, not ::ffff:0.0.0.0. IPAddrIsAny accepts both, but IPAddrEqual tells them
// apart.
ZPIPAddr& IPAddrClear(ZPIPAddr& a) {
    memset(a.group, 0, sizeof a.group);
    return a;
}

ZPIPAddr& IPAddrCopy(ZPIPAddr& dst, const ZPIPAddr& src) {
    memmove(dst.group, src.group, sizeof dst.group);
    return dst;
}

bool IPAddrEqual(const ZPIPAddr& a, const ZPIPAddr& b) { return memcmp(a.group, b.group, sizeof a.group) == 0; }

bool IPAddrNotEqual(const ZPIPAddr& a, const ZPIPAddr& b) { return !IPAddrEqual(a, b); }

// Compares from the most significant group down. The memcmp used for equality would not give this
// order, because on a little-endian machine the low byte of a group comes first in memory.
bool IPAddrLess(const ZPIPAddr& a, const ZPIPAddr& b) {
    for (int i = 0; i < 8; i++)
        if (a.group[i] != b.group[i]) return a.group[i] < b.group[i];
    return false;
}

bool IPAddrGreater(const ZPIPAddr& a, const ZPIPAddr& b) { return IPAddrLess(b, a); }

uint8_t IPAddrGetOctet(const ZPIPAddr& a, int index) {
    if (index < 0 || index > 3) return 0;
    uint16_t g = a.group[6 + index / 2];
    return uint8_t((index & 1) ? (g & 0xff) : (g >> 8));
}

void IPAddrSetOctet(ZPIPAddr& a, int index, uint8_t value) {
    if (index < 0 || index > 3) return;
    uint16_t& g = a.group[6 + index / 2];
    if (index & 1)
        g = uint16_t((g & 0xff00) | value);
    else
        g = uint16_t((g & 0x00ff) | (value << 8));
}

// The shifts put the high byte of a group first on any host. A length of 4 needs an IPv4 address
// and drops the prefix; when the result is false the buffer is untouched.
bool IPAddrToBytes(const ZPIPAddr& a, void* out, size_t len) {
    uint8_t* b = static_cast<uint8_t*>(out);
    if (!b) return false;
    if (len == 16) {
        for (int i = 0; i < 8; i++) {
            b[2 * i] = uint8_t(a.group[i] >> 8);
            b[2 * i + 1] = uint8_t(a.group[i]);
        }
        return true;
    }
    if (len == 4 && IPAddrIsV4(a)) {
        for (int i = 0; i < 4; i++) b[i] = IPAddrGetOctet(a, i);
        return true;
    }
    return false;
}

// Four bytes come back in the ::ffff form, so an address held as ::a.b.c.d does not compare equal
// after a trip through IPAddrToBytes with length 4. On false the old value of a stays.
bool IPAddrFromBytes(ZPIPAddr& a, const void* in, size_t len) {
    const uint8_t* b = static_cast<const uint8_t*>(in);
    if (!b) return false;
    if (len == 16) {
        for (int i = 0; i < 8; i++) a.group[i] = uint16_t((b[2 * i] << 8) | b[2 * i + 1]);
        return true;
    }
    if (len == 4) {
        setMapped(a.group);
        a.group[6] = uint16_t((b[0] << 8) | b[1]);
        a.group[7] = uint16_t((b[2] << 8) | b[3]);
        return true;
    }
    return false;
}

bool IPAddrIsV4(const ZPIPAddr& a) {
    return groupsV4Form(a.group) && !(a.group[5] == 0 && a.group[6] == 0 && a.group[7] == 1);
}

bool IPAddrIsAny(const ZPIPAddr& a) {
    const uint16_t* g = a.group;
    return g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && (g[5] == 0 || g[5] == 0xffff) &&
           g[6] == 0 && g[7] == 0;
}

bool IPAddrIsLoopback(const ZPIPAddr& a) {
    const uint16_t* g = a.group;
    if (groupsV4Form(g) && (g[6] >> 8) == 127) return true;
    return g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0 && g[6] == 0 && g[7] == 1;
}

// The first octet is in the top byte of the number: 0x0a010203 becomes 10.1.2.3.
ZPIPAddr& IPAddrFromV4(ZPIPAddr& a, uint32_t v4) {
    setMapped(a.group);
    a.group[6] = uint16_t(v4 >> 16);
    a.group[7] = uint16_t(v4);
    return a;
}

uint32_t IPAddrGetV4(const ZPIPAddr& a) {
    if (!IPAddrIsV4(a)) return 0;
    return (uint32_t(a.group[6]) << 16) | a.group[7];
}

// The text is built in a local buffer and then cut to size - 1 characters plus a terminator. The
// result is the number of characters copied, not the number needed. An address that is not IPv4 is
// written in hex groups even when a dotted or mapped form is asked for.
size_t IPAddrToText(char* buf, size_t size, const ZPIPAddr& a, int form) {
    if (!buf || size == 0) return 0;
    char t[64];
    int n = 0;
    const uint16_t* g = a.group;
    bool v4 = IPAddrIsV4(a) || IPAddrIsAny(a);
    if (v4 && (form == kZPIPTextDotted || form == kZPIPTextMapped)) {
        n = snprintf(t, sizeof t, form == kZPIPTextDotted ? "%d.%d.%d.%d" : "::ffff:%d.%d.%d.%d", IPAddrGetOctet(a, 0),
                     IPAddrGetOctet(a, 1), IPAddrGetOctet(a, 2), IPAddrGetOctet(a, 3));
    } else if (g[0] != 0) {
        // The first run of zero groups (even a single one) becomes "::".
        n = snprintf(t, sizeof t, "%x", g[0]);
        // For fe80:0:0:0:0:0:0:1 the run puts out one ":" and the 1 brings its own, giving
        // fe80::1. Later zero groups are written as ":0", since a second "::" would not parse. A
        // run that reaches group 7 has no group after it, so the second colon is added after the
        // loop.
        bool inRun = false, runDone = false;
        for (int i = 1; i < 8; i++) {
            if (g[i] != 0) {
                if (inRun) {
                    inRun = false;
                    runDone = true;
                }
                n += snprintf(t + n, sizeof t - size_t(n), ":%x", g[i]);
            } else if (runDone) {
                n += snprintf(t + n, sizeof t - size_t(n), ":0");
            } else if (!inRun) {
                t[n++] = ':';
                inRun = true;
            }
        }
        if (inRun) t[n++] = ':';
        t[n] = 0;
    } else {
        // The leading zeros become "::" and zeros further on are written out: 0:0:1:0:0:0:0:2
        // gives ::1:0:0:0:0:2.
        int first = 0;
        while (first < 8 && g[first] == 0) first++;
        if (first == 8) {
            n = snprintf(t, sizeof t, "::");
        } else {
            t[n++] = ':';
            for (int i = first; i < 8; i++) n += snprintf(t + n, sizeof t - size_t(n), ":%x", g[i]);
        }
    }
    size_t len = size_t(n) < size - 1 ? size_t(n) : size - 1;
    memcpy(buf, t, len);
    buf[len] = 0;
    return len;
}

char* IPAddrToString(char* buf, size_t size, const ZPIPAddr& a, int form) {
    IPAddrToText(buf, size, a, form);
    return buf;
}

ZPIPAddr& IPAddrFromText(ZPIPAddr& a, const char* text, size_t maxLen) {
    ZPIPAddr tmp;
    parseAddr(tmp, text, maxLen);
    return IPAddrCopy(a, tmp);
}

ZPIPAddr& IPAddrParse(ZPIPAddr& a, const char* text) { return IPAddrFromText(a, text, 0); }

// ---- patterns ----

namespace {

ZPIPPattern& invalidPattern(ZPIPPattern& p, int* valid) {
    IPAddrClear(p.low);
    IPAddrClear(p.high);
    p.kind = kZPIPPatternInvalid;
    if (valid) *valid = 0;
    return p;
}

// "low - high". Blanks around the hyphen are trimmed; an end that does not parse refuses the
// pattern (treating it as 0.0.0.0 would open the range to every address below the other end).
bool parseRange(ZPIPPattern& p, const char* text, const char* hyphen) {
    const char* a0 = text;
    while (a0 < hyphen && isBlank(*a0)) a0++;
    const char* a1 = hyphen;
    while (a1 > a0 && isBlank(a1[-1])) a1--;
    const char* b0 = hyphen + 1;
    while (*b0 && isBlank(*b0)) b0++;
    const char* b1 = b0 + strlen(b0);
    while (b1 > b0 && isBlank(b1[-1])) b1--;
    ZPIPAddr lo, hi;
    // The length tests must come first, because parseAddr takes a length of 0 as "read to the end
    // of the string" and would run past an empty end.
    bool okA = a1 > a0 && parseAddr(lo, a0, size_t(a1 - a0));
    bool okB = b1 > b0 && parseAddr(hi, b0, size_t(b1 - b0));
    if (!okA || !okB) {
        logHook(0, "IPPatternParse: address range '%s' has an end that is not an IP address; ignored", text);
        return false;
    }
    // Two unspecified ends are refused although both parsed, and without a log line.
    if (IPAddrIsAny(lo) && IPAddrIsAny(hi)) return false;
    if (IPAddrGreater(lo, hi)) {
        p.low = hi;
        p.high = lo;
    } else {
        p.low = lo;
        p.high = hi;
    }
    p.kind = (IPAddrIsV4(p.low) && IPAddrIsV4(p.high)) ? kZPIPPatternRangeV4 : kZPIPPatternRange;
    return true;
}

// Returns 1 when the text has the shape of an octet pattern and parsed, 0 when it has that
// shape but a value is out of range, -1 when it is not an octet pattern at all.
int parseOctets(ZPIPPattern& p, const char* text) {
    const char* f[4];
    size_t flen[4];
    const char* q = text;
    // The shape is settled before any value is looked at, because the two failures differ for
    // IPPatternParse: -1 sends the text on to parseGroups, while 0 refuses it for good. Seven
    // characters is the longest valid field, as in "255/255".
    for (int i = 0; i < 4; i++) {
        f[i] = q;
        while ((*q >= '0' && *q <= '9') || *q == '*' || *q == '/') q++;
        flen[i] = size_t(q - f[i]);
        if (flen[i] < 1 || flen[i] > 7) return -1;
        if (i < 3) {
            if (*q != '.') return -1;
            q++;
        }
    }
    // A blank or tab ends the pattern, and whatever follows it is not read.
    if (*q != 0 && *q != ' ' && *q != '\t') return -1;

    // The bounds are written from here on although a value can still be refused, so the caller
    // must drop p when the result is 0.
    setMapped(p.low.group);
    setMapped(p.high.group);
    bool plainFirstThree = true;
    for (int i = 0; i < 4; i++) {
        const char* s = f[i];
        size_t n = flen[i];
        const char* slash = static_cast<const char*>(memchr(s, '/', n));
        unsigned lo, hi;
        if (s[0] == '*') {
            lo = 0;
            hi = 255;
            if (i < 3) plainFirstThree = false;
        } else if (slash) {
            size_t n1 = size_t(slash - s), n2 = n - n1 - 1;
            if (n1 < 1 || n1 > 3 || n2 < 1 || n2 > 3) return 0;
            unsigned v1 = 0, v2 = 0;
            for (size_t k = 0; k < n1; k++) {
                if (s[k] < '0' || s[k] > '9') return 0;
                v1 = v1 * 10 + unsigned(s[k] - '0');
            }
            for (size_t k = 0; k < n2; k++) {
                char c = slash[1 + k];
                if (c < '0' || c > '9') return 0;
                v2 = v2 * 10 + unsigned(c - '0');
            }
            if (v1 > 255 || v2 > 255) return 0;
            // The order of the two numbers does not matter: 10/20 and 20/10 both give 10 to 20.
            lo = v1 < v2 ? v1 : v2;
            hi = v1 < v2 ? v2 : v1;
            if (i < 3) plainFirstThree = false;
        } else {
            unsigned v = 0;
            size_t k = 0;
            for (; k < n && s[k] >= '0' && s[k] <= '9'; k++) {
                v = v * 10 + unsigned(s[k] - '0');
                if (v > 255) return 0;
            }
            if (k != n && i < 3) plainFirstThree = false;
            lo = hi = v;
        }
        IPAddrSetOctet(p.low, i, uint8_t(lo));
        IPAddrSetOctet(p.high, i, uint8_t(hi));
        if (i == 3 && slash && plainFirstThree)
            logHook(0,
                    "IPPatternParse: '%s' is read as a range of the last octet (a.b.c.low/high), not as a CIDR prefix",
                    text);
    }
    p.kind = kZPIPPatternOctets;
    return 1;
}

// One token of a group pattern: "*", "n" or "n/m" (hex for groups, decimal for octets).
bool parseRangeToken(const char* s, const char* e, bool decimal, unsigned& lo, unsigned& hi) {
    while (s < e && isBlank(*s)) s++;
    while (e > s && isBlank(e[-1])) e--;
    if (s == e) return false;
    unsigned maxV = decimal ? 255 : 0xffff;
    if (*s == '*') {
        if (e != s + 1) return false;
        lo = 0;
        hi = maxV;
        return true;
    }
    // Moves q past the digits and fails when there are none, which refuses "/5" and "5/". Testing
    // the limit at each digit also keeps v from overflowing.
    auto number = [&](const char*& q, unsigned& v) -> bool {
        const char* start = q;
        v = 0;
        while (q < e) {
            int d = decimal ? ((*q >= '0' && *q <= '9') ? *q - '0' : -1) : ZPHexDigitValue(*q);
            if (d < 0) break;
            v = v * (decimal ? 10 : 16) + unsigned(d);
            if (v > maxV) return false;
            q++;
        }
        return q > start;
    };
    const char* q = s;
    unsigned a, b;
    if (!number(q, a)) return false;
    while (q < e && isBlank(*q)) q++;
    if (q == e) {
        lo = hi = a;
        return true;
    }
    if (*q != '/') return false;
    q++;
    while (q < e && isBlank(*q)) q++;
    if (!number(q, b) || q != e) return false;
    lo = a < b ? a : b;
    hi = a < b ? b : a;
    return true;
}

// Fills a low and a high array that share ng, dc and octets, so the two bounds stay aligned. A
// single number gives equal bounds, and "*" gives 0 to ffff for a group or 0 to 255 for an octet.
bool parseGroups(ZPIPPattern& p, const char* text) {
    uint16_t lo[8] = {}, hi[8] = {};
    int ng = 0, dc = -1, octets = 0;
    bool tail = false;
    const char* q = text;
    while (isBlank(*q)) q++;
    if (q[0] == ':') {
        if (q[1] != ':') return false;
        dc = 0;
        q += 2;
        if (*q == ':') return false;
    }
    for (;;) {
        const char* s = q;
        while (*q && *q != ':' && *q != '.') q++;
        char sep = *q;
        bool onlyBlank = true;
        for (const char* k = s; k < q; k++) onlyBlank = onlyBlank && isBlank(*k);
        // An empty last token is accepted straight after "::", where ng still equals dc. In
        // "1::2:" ng has moved past dc, so the token goes on to parseRangeToken and is refused
        // there.
        if (onlyBlank && sep == 0 && dc >= 0 && (ng == dc) && !tail) break;  // text ends with "::"
        // The dot is seen before its token is parsed, so tail can be set in time for that token to
        // be read as decimal. In ::ffff:10.0.0.* this happens with ng = 1, and the octets then go
        // on from group 6.
        if (sep == '.' && !tail) {
            bool ok = false;
            if (ng == 6 && dc < 0 && groupsV4Form(lo) && groupsV4Form(hi)) {
                ok = true;
            } else if (dc >= 0 && ng >= 1 && ng <= 5 && dc <= ng - 1 && lo[ng - 1] == 0xffff && hi[ng - 1] == 0xffff) {
                ok = true;
                for (int i = 0; i < ng - 1; i++) ok = ok && lo[i] == 0 && hi[i] == 0;
                if (ok) {
                    setMapped(lo);
                    setMapped(hi);
                    ng = 6;
                    dc = -1;
                }
            }
            if (!ok) return false;
            tail = true;
        }
        unsigned a, b;
        if (!parseRangeToken(s, q, tail, a, b)) return false;
        if (tail) {
            if (sep == ':' || octets >= 4 || ng >= 8) return false;
            // Two octets share a group, high byte first: 10.0/5 gives 0x0a00 in lo and 0x0a05 in
            // hi.
            if ((octets & 1) == 0) {
                lo[ng] = uint16_t(a << 8);
                hi[ng] = uint16_t(b << 8);
            } else {
                lo[ng] = uint16_t(lo[ng] | a);
                hi[ng] = uint16_t(hi[ng] | b);
                ng++;
            }
            octets++;
        } else {
            if (ng >= 8) return false;
            lo[ng] = uint16_t(a);
            hi[ng] = uint16_t(b);
            ng++;
        }
        if (sep == 0) break;
        q++;
        if (sep == ':' && *q == ':') {
            if (dc >= 0) return false;
            dc = ng;
            q++;
            if (*q == ':') return false;
        }
        if (sep == '.' && octets >= 4) return false;
    }
    if (tail) {
        if (octets != 4) return false;
    } else if (dc >= 0) {
        // Groups covered by "::" are zero in both bounds, not wildcards: fe80::* leaves group 7
        // free but requires groups 1 to 6 to be 0.
        if (ng >= 8) return false;
        expandDoubleColon(lo, dc, ng);
        expandDoubleColon(hi, dc, ng);
    } else if (ng != 8) {
        return false;
    }
    for (int i = 0; i < 8; i++) {
        p.low.group[i] = lo[i];
        p.high.group[i] = hi[i];
    }
    p.kind = kZPIPPatternGroups;
    return true;
}

}  // namespace

// A hyphen anywhere in the text selects the range form, with no second try as another form. On
// failure p is not left as it was but becomes an invalid pattern, so a caller that passes no valid
// pointer can still see the outcome in p.kind.
ZPIPPattern& IPPatternParse(ZPIPPattern& p, const char* text, int* valid) {
    if (!text) return invalidPattern(p, valid);
    ZPIPPattern r;
    IPAddrClear(r.low);
    IPAddrClear(r.high);
    r.kind = kZPIPPatternInvalid;
    bool ok;
    if (const char* hyphen = strchr(text, '-')) {
        ok = parseRange(r, text, hyphen);
    } else {
        int o = parseOctets(r, text);
        ok = o < 0 ? parseGroups(r, text) : o == 1;
    }
    if (!ok) return invalidPattern(p, valid);
    p = r;
    if (valid) *valid = 1;
    return p;
}

bool IPPatternMatch(const ZPIPAddr& a, const ZPIPPattern& p) {
    switch (p.kind) {
    case kZPIPPatternGroups:
        for (int i = 0; i < 8; i++)
            if (a.group[i] < p.low.group[i] || a.group[i] > p.high.group[i]) return false;
        return true;
    case kZPIPPatternRange:
    case kZPIPPatternRangeV4:
        return !IPAddrLess(a, p.low) && !IPAddrGreater(a, p.high);
    case kZPIPPatternOctets:
        if (!IPAddrIsV4(a)) return false;
        for (int i = 0; i < 4; i++) {
            uint8_t o = IPAddrGetOctet(a, i);
            if (o < IPAddrGetOctet(p.low, i) || o > IPAddrGetOctet(p.high, i)) return false;
        }
        return true;
    default:
        return false;
    }
}

int IPPatternCompare(const ZPIPPattern& a, const ZPIPPattern& b) {
    if (IPAddrLess(a.low, b.low)) {
        if (IPAddrLess(a.high, b.low)) return -4;
        if (IPAddrEqual(a.high, b.low)) return -3;
        if (IPAddrLess(a.high, b.high)) return -2;
        return -1;
    }
    if (IPAddrLess(b.low, a.low)) {
        if (IPAddrLess(b.high, a.low)) return 4;
        if (IPAddrEqual(b.high, a.low)) return 3;
        if (IPAddrLess(b.high, a.high)) return 2;
        return 1;
    }
    if (IPAddrEqual(a.high, b.high)) return 0;
    return IPAddrLess(b.high, a.high) ? 1 : -1;
}

size_t IPPatternToText(const ZPIPPattern& p, char* buf, size_t size) {
    if (!buf || size == 0) return 0;
    char t[128];
    size_t n = 0;
    // Appends at n and keeps n inside t, because snprintf returns the length it wanted to write,
    // which can exceed the room left.
    auto put = [&](const char* fmt, unsigned x, unsigned y) {
        int k = snprintf(t + n, sizeof t - n, fmt, x, y);
        if (k > 0) n += size_t(k);
        if (n >= sizeof t) n = sizeof t - 1;
    };
    switch (p.kind) {
    case kZPIPPatternRange:
    case kZPIPPatternRangeV4: {
        n = IPAddrToText(t, sizeof t, p.low, kZPIPTextDotted);
        if (n + 3 < size - 1) {
            memcpy(t + n, " - ", 3);
            n += 3;
            n += IPAddrToText(t + n, sizeof t - n, p.high, kZPIPTextDotted);
        }
        break;
    }
    case kZPIPPatternOctets:
        for (int i = 0; i < 4; i++) {
            unsigned lo = IPAddrGetOctet(p.low, i), hi = IPAddrGetOctet(p.high, i);
            if (i) put(".", 0, 0);
            if (lo == hi)
                put("%u", lo, 0);
            else if (lo == 0 && hi == 255)
                put("*", 0, 0);
            else
                put("%u / %u", lo, hi);
        }
        break;
    case kZPIPPatternGroups:
        for (int i = 0; i < 8; i++) {
            unsigned lo = p.low.group[i], hi = p.high.group[i];
            if (i) put(":", 0, 0);
            if (lo == hi)
                put("%x", lo, 0);
            else if (lo == 0 && hi == 0xffff)
                put("*", 0, 0);
            else
                put("%x/%x", lo, hi);
        }
        break;
    default:
        n = size_t(snprintf(t, sizeof t, "Invalid"));
        break;
    }
    // As in IPAddrToText, a long text is cut and terminated, and the result counts the characters
    // copied.
    size_t len = n < size - 1 ? n : size - 1;
    memcpy(buf, t, len);
    buf[len] = 0;
    return len;
}
