// Character rules and string functions for text in any code page.
#include "charset/cptext.h"

#include <atomic>
#include <cstring>
#include <strings.h>

namespace {

std::atomic<uint16_t> gDefaultCharset{kCPWindowsLatin1};

inline uint16_t Resolve(uint16_t cp) { return cp == kCPDefault ? gDefaultCharset.load(std::memory_order_relaxed) : cp; }

inline const uint8_t* U8(const void* p) { return static_cast<const uint8_t*>(p); }

inline bool SJISLead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEF); }
inline bool EUCLead(uint8_t b) { return b == 0x8E || (b >= 0xA1 && b <= 0xFE); }
inline bool Big5Lead(uint8_t b) { return b >= 0xA1 && b <= 0xFE; }
inline bool GBKLead(uint8_t b) { return b >= 0x81 && b <= 0xFE; }

inline uint32_t Unit16(const uint8_t* p, bool be) { return be ? (uint32_t(p[0]) << 8 | p[1]) : (uint32_t(p[1]) << 8 | p[0]); }

}  // namespace

// ---- NUL characters ----
uint32_t CPNulSize(uint16_t cp) {
    if (cp == kCPUTF16LE || cp == kCPUTF16BE) return 2;
    if (cp == kCPUTF32LE || cp == kCPUTF32BE) return 4;
    return 1;
}

int32_t PutNulCP(void* p, uint16_t cp) {
    if (p) memset(p, 0, CPNulSize(cp));
    return 0;
}

bool IsNulCharCP(const void* p, uint16_t cp) {
    if (!p) return false;
    uint32_t n = CharBytesCP(p, cp);
    for (uint32_t i = 0; i < n; ++i)
        if (U8(p)[i]) return false;
    return true;
}

// ---- Character rules ----
uint32_t CharLenCP(const void* pv, uint16_t cp) {
    const uint8_t* p = U8(pv);
    switch (cp) {
    case 932: case 10001:
        return (SJISLead(p[0]) && p[1] >= 0x20) ? 2 : 1;
    case 936: case 949: case 10003: case 10025: case 20001:
        return (EUCLead(p[0]) && p[1] >= 0x20) ? 2 : 1;
    case 950: case 10002:
        return (Big5Lead(p[0]) && p[1] >= 0x20) ? 2 : 1;
    case 20014:
        return (GBKLead(p[0]) && p[1] >= 0x20) ? 2 : 1;
    case kCPUTF16LE: case kCPUTF16BE: {
        bool be = cp == kCPUTF16BE;
        uint32_t u = Unit16(p, be);
        if (u >= 0xD800 && u <= 0xDBFF) {
            uint32_t v = Unit16(p + 2, be);
            if (v >= 0xDC00 && v <= 0xDFFF) return 4;
        }
        return 2;
    }
    case kCPUTF32LE: case kCPUTF32BE:
        return 4;
    case kCPUTF8: {
        uint8_t b = p[0];
        uint32_t n = (b & 0xF8) == 0xF0 ? 4 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xE0) == 0xC0 ? 2 : 1;
        for (uint32_t i = 1; i < n; ++i)
            if ((p[i] & 0xC0) != 0x80) return 1;
        return n;
    }
    default:
        return 1;
    }
}

bool IsDBCSLeadByte(uint8_t b, uint16_t cp) {
    switch (cp) {
    case 932: case 10001: return SJISLead(b);
    case 936: case 949: case 10003: case 10025: case 20001: return EUCLead(b);
    case 950: case 10002: return Big5Lead(b);
    case 20014: return GBKLead(b);
    default: return false;
    }
}

bool IsLeadByteCP(const void* pv, uint16_t cp) {
    uint8_t b = U8(pv)[0];
    switch (cp) {
    case 950: case 10002: case kCPUTF8: return b >= 0x80;
    default: return IsDBCSLeadByte(b, cp);
    }
}

uint32_t CharSizeCP(const void* pv, uint16_t cp) {
    const uint8_t* p = U8(pv);
    switch (cp) {
    case kCPUTF16LE: case kCPUTF16BE: {
        uint32_t u = Unit16(p, cp == kCPUTF16BE);
        return (u >= 0xD800 && u <= 0xDBFF) ? 4 : 2;
    }
    case kCPUTF32LE: case kCPUTF32BE:
        return 4;
    case kCPUTF8: {
        uint8_t b = p[0];
        if (b >= 0xF0) return 4;
        if (b >= 0xE0) return 3;
        if (b >= 0xC0) return 2;
        if (b < 0x80) return 1;
        uint32_t n = 1;
        while (n < 3 && (p[n] & 0xC0) == 0x80) ++n;
        return n;
    }
    default:
        return IsLeadByteCP(p, cp) ? 2 : 1;
    }
}

uint32_t UTF8LeadLength(const void* pv) {
    uint8_t b = U8(pv)[0];
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    if ((b & 0xF8) == 0xF0) return 4;
    if ((b & 0xFC) == 0xF8) return 5;
    if ((b & 0xFE) == 0xFC) return 6;
    if (b == 0xFE) return 7;
    return 0;
}

uint32_t UTF8SeqLength(const void* pv, uint32_t n) {
    const uint8_t* p = U8(pv);
    if (!p || n == 0) return 0;
    uint32_t len = UTF8LeadLength(p);
    if (len == 0 || len == 7 || len > n) return 0;
    for (uint32_t i = 1; i < len; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    return len;
}

uint32_t UTF8CharLength(const void* p) { return UTF8SeqLength(p, 7); }

uint32_t CharBytesAvailCP(const void* pv, uint16_t cp, uint32_t n) {
    const uint8_t* p = U8(pv);
    if (!p) return 0;
    switch (cp) {
    case 932: case 936: case 949: case 950: case 10001: case 10002: case 10003: case 10025: case 20001:
    case 20014:
        if (IsDBCSLeadByte(p[0], cp)) return (n < 2 || p[1] < 0x20) ? 0 : 2;
        return n ? 1 : 0;
    case kCPUTF16LE: case kCPUTF16BE:
        return n < 2 ? 0 : 2;
    case kCPUTF32LE: case kCPUTF32BE:
        return n < 4 ? 0 : 4;
    case kCPUTF8:
        return UTF8SeqLength(p, n);
    default:
        return n ? 1 : 0;
    }
}

uint32_t CharBytesCP(const void* p, uint16_t cp) {
    if (!p) return 0;
    cp = Resolve(cp);
    // Never look further than the character's own bytes: a NUL ends every lead's chance.
    uint32_t n = CharBytesAvailCP(p, cp, 7);
    return n ? n : 1;
}

const char* NextCharBytesCP(const char* p, uint32_t* size, uint16_t cp) {
    p += *size;
    *size = CharBytesCP(p, cp);
    return p;
}

bool IsMultiByteCharset(uint16_t* cp) {
    if (*cp == kCPDefault) *cp = gDefaultCharset.load(std::memory_order_relaxed);
    switch (*cp) {
    case 932: case 936: case 949: case 950: case 1200: case 1201: case 1361: case 10001: case 10002:
    case 10003: case 10025: case 12000: case 12001: case 20001: case 20002: case 20003: case 20004:
    case 20014: case 65001:
        return true;
    default:
        return false;
    }
}

// ---- Lengths and stepping ----
uint32_t StrLenCP(const void* pv, uint16_t cp) {
    const uint8_t* p = U8(pv);
    if (!p) return 0;
    uint32_t nul = CPNulSize(cp);
    if (nul == 1) return uint32_t(strlen(reinterpret_cast<const char*>(p)));
    uint32_t i = 0;
    for (;; i += nul) {
        bool zero = true;
        for (uint32_t k = 0; k < nul; ++k)
            if (p[i + k]) { zero = false; break; }
        if (zero) return i;
    }
}

const char* NextCharCP(const char* p, const char* q, uint16_t cp) {
    if (!p) return p;
    if (!IsMultiByteCP(cp)) return q + 1;
    do {
        p += CharLenCP(p, cp);
    } while (p <= q);
    return p;
}

bool HasMultiByteChar(const void* text, uint32_t len, uint16_t cp) {
    if (!text || !IsMultiByteCP(cp)) return false;
    const uint8_t* s = U8(text);
    if (len == 0) {
        while (!IsNulCharCP(s, cp)) {
            uint32_t n = CharLenCP(s, cp);
            if (n > 1) return true;
            s += n;
        }
        return false;
    }
    for (uint32_t i = 0; i < len;) {
        // Look at the character through a zero-padded copy so nothing past len is read.
        uint8_t buf[8] = {};
        uint32_t avail = len - i < 4 ? len - i : 4;
        memcpy(buf, s + i, avail);
        uint32_t n = CharLenCP(buf, cp);
        if (n > avail) n = avail;
        if (n > 1) return true;
        i += n;
    }
    return false;
}

// ---- Second family: sizes ----
uint16_t SetDefaultCharset(uint16_t cp) {
    uint16_t prev = gDefaultCharset.load();
    if (cp != kCPDefault) gDefaultCharset.store(cp);
    return prev;
}

uint16_t GetDefaultCharset() { return gDefaultCharset.load(std::memory_order_relaxed); }

uint32_t StrSizeCP(const void* pv, uint16_t cp) {
    const uint8_t* p = U8(pv);
    if (!p) return 0;
    cp = Resolve(cp);
    uint32_t nul = CPNulSize(cp);
    if (nul > 1) return StrLenCP(p, cp);
    if (!IsMultiByteCP(cp)) return uint32_t(strlen(reinterpret_cast<const char*>(p)));
    uint32_t size = 0;
    while (p[size]) size += CharBytesCP(p + size, cp);
    return size;
}

uint64_t CopyCharsCP(void* dstv, uint64_t* room, const void* srcv, uint64_t* srcLen, uint16_t cp) {
    uint8_t* dst = static_cast<uint8_t*>(dstv);
    const uint8_t* src = U8(srcv);
    cp = Resolve(cp);
    uint64_t len = *srcLen == kCSNulTerminated ? StrSizeCP(src, cp) : *srcLen;
    uint64_t cap = *room, done = 0;
    while (done < len) {
        uint32_t n = CharBytesAvailCP(src + done, cp, uint32_t(len - done < 7 ? len - done : 7));
        if (n == 0) n = 1;
        if (done + n > len || done + n > cap) break;
        memmove(dst + done, src + done, n);
        done += n;
    }
    *room = done;
    *srcLen = done;
    return done;
}

int32_t CheckUTF8(const char* text, uint32_t len, int32_t pending) {
    if (!text || pending < 0) return -1;
    if (len == 0) len = uint32_t(strlen(text));
    const uint8_t* p = U8(text);
    for (uint32_t i = 0; i < len; ++i) {
        uint8_t b = p[i];
        if (pending > 0) {
            if ((b & 0xC0) != 0x80) return -1;
            --pending;
        } else if ((b & 0xE0) == 0xC0) {
            pending = 1;
        } else if ((b & 0xF0) == 0xE0) {
            pending = 2;
        } else if ((b & 0xF8) == 0xF0) {
            pending = 3;
        } else if (b >= 0x80) {
            return -1;
        }
    }
    return pending;
}
