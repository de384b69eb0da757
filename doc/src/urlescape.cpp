// %-escaping of URLs and its reverse.
#include "doc/urlescape.h"

#include <cstring>

#include "charset/charset.h"
#include "charset/cptext.h"

const char kURLDefaultEscapeSet[] = "<>\"#%{}|\\^~[]()'`+";

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

bool MustEscape(uint8_t b, const char* escSet) {
    if (b == '~') return false;
    if (b < 0x20 || b == ' ' || b >= 0x7F) return true;
    return std::strchr(escSet, b) != nullptr;
}

int HexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void URLEscapeBuf(const char* src, uint32_t srcLen, char* dst, uint32_t* capacity, const char* escSet,
                  uint16_t cp) {
    if (!escSet) escSet = kURLDefaultEscapeSet;
    uint32_t cap = *capacity;
    *capacity = 0;
    if (!dst || cap == 0) return;
    std::memset(dst, 0, cap);
    if (!src || srcLen == 0) return;
    // The text is escaped from UTF-8; at most 1023 bytes of it are taken.
    char scratch[1024];
    uint64_t n = 0;
    if (cp == kCPUTF8 || cp == 20000) {
        n = srcLen < 1023 ? srcLen : 1023;
        std::memcpy(scratch, src, n);
    } else {
        uint16_t s = cp, d = kCPUTF8;
        n = 1023;
        uint64_t used = CharsetConvert(src, srcLen, &s, scratch, &n, &d, kLineEndNone, kCSFlagComplete, kNormDefault);
        if (used == 0) {
            n = srcLen < 1023 ? srcLen : 1023;
            std::memcpy(scratch, src, n);
        }
    }
    scratch[n] = 0;
    uint32_t w = 0;
    for (uint64_t i = 0; i < n && scratch[i] != 0 && w < cap; ++i) {
        uint8_t b = uint8_t(scratch[i]);
        if (MustEscape(b, escSet)) {
            if (w + 3 < cap) {
                dst[w++] = '%';
                dst[w++] = kHexUpper[b >> 4];
                dst[w++] = kHexUpper[b & 0x0F];
            }
        } else {
            dst[w++] = char(b);
        }
    }
    *capacity = w;
}

void URLEscape(const char* src, char* dst, uint32_t dstSize, const char* escSet, uint16_t cp) {
    if (!dst || dstSize == 0) return;
    uint32_t cap = dstSize - 1;
    uint32_t len = src ? StrLenCP(src, cp) : 0;
    URLEscapeBuf(src, len, dst, &cap, escSet, cp);
    dst[cap] = 0;
}

void URLEscapePStr(unsigned char* dst, const unsigned char* src, const char* escSet, uint16_t cp) {
    if (!dst || !src) return;
    char out[256];
    uint32_t cap = 255;
    URLEscapeBuf(reinterpret_cast<const char*>(src + 1), src[0], out, &cap, escSet, cp);
    uint32_t room = 255u - dst[0];
    if (cap > room) cap = room;
    std::memcpy(dst + 1 + dst[0], out, cap);
    dst[0] = uint8_t(dst[0] + cap);
}

bool URLNeedsEscape(const char* text, const char* escSet) {
    if (!text) return false;
    if (!escSet) escSet = kURLDefaultEscapeSet;
    for (const uint8_t* p = reinterpret_cast<const uint8_t*>(text); *p; ++p)
        if (MustEscape(*p, escSet)) return true;
    return false;
}

uint32_t URLUnescapeText(const char* src, uint32_t srcLimit, char* dst, uint32_t dstLen, bool raw, uint16_t cp) {
    if (!dst) return 0;
    uint32_t w = 0;
    if (src) {
        const uint8_t* s = reinterpret_cast<const uint8_t*>(src);
        uint32_t r = 0;
        while (r < srcLimit && s[r] != 0 && w < dstLen) {
            uint8_t c = s[r];
            if (c == '+' && !raw) {
                dst[w++] = ' ';
                ++r;
            } else if (c == '%') {
                // An encoded slash stays encoded, so that it is not taken for a path separator.
                if (!raw && r + 2 < srcLimit && s[r + 1] == '2' && s[r + 2] == 'F') {
                    dst[w++] = '%';
                    ++r;
                    continue;
                }
                ++r;
                int hi = r < srcLimit && s[r] ? HexValue(s[r]) : -1;
                if (hi < 0) continue;
                ++r;
                int lo = r < srcLimit && s[r] ? HexValue(s[r]) : -1;
                if (lo < 0) continue;
                ++r;
                dst[w++] = char(hi * 16 + lo);
            } else {
                dst[w++] = char(c);
                ++r;
            }
        }
    }
    dst[w] = 0;
    if (cp == 20000 || cp == kCPUTF8 || CheckUTF8(dst, w, 0) != 0) return w;
    uint16_t nul = uint16_t(CPNulSize(cp));
    char conv[256];
    uint16_t s = kCPUTF8, d = cp;
    uint64_t n = sizeof conv - nul;
    uint64_t used = CharsetConvert(dst, w, &s, conv, &n, &d, kLineEndNone, kCSFlagComplete, kNormDefault);
    if (used == 0) return w;
    // Copy back whole characters only.
    uint64_t k = 0;
    while (k < n) {
        uint32_t cl = CharBytesAvailCP(conv + k, cp, uint32_t(n - k));
        if (cl == 0 || k + cl > dstLen) break;
        k += cl;
    }
    std::memcpy(dst, conv, k);
    std::memset(dst + k, 0, nul <= dstLen - k + 1 ? nul : 1);
    return uint32_t(k);
}

uint32_t URLUnescape(const char* src, char* dst, uint32_t dstLen, uint16_t cp) {
    return URLUnescapeText(src, UINT32_MAX, dst, dstLen, false, cp);
}
uint32_t URLUnescapeN(const char* src, uint32_t srcLimit, char* dst, uint32_t dstLen, uint16_t cp) {
    return URLUnescapeText(src, srcLimit, dst, dstLen, false, cp);
}
uint32_t URLUnescapeRaw(const char* src, uint32_t srcLimit, char* dst, uint32_t dstLen, uint16_t cp) {
    return URLUnescapeText(src, srcLimit, dst, dstLen, true, cp);
}
