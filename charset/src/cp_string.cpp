// Character rules and string functions for text in any code page.
#include "charset/cptext.h"
#include "zp/zp_codepage.h"
#include "zp/zp_endian.h"

#include <atomic>
#include <cstring>
#include <strings.h>

#include <new>

namespace {

// The page that kCPDefault stands for, shared by every thread. SetDefaultCharset is its only
// writer. Relaxed reads are enough because no other data is published along with it.
std::atomic<uint16_t> gDefaultCharset{kCPWindowsLatin1};

// A caller resolves once and keeps the result, so a single operation sticks to one page even if
// another thread changes the default meanwhile.
inline uint16_t Resolve(uint16_t cp) { return cp == kCPDefault ? gDefaultCharset.load(std::memory_order_relaxed) : cp; }

inline const uint8_t* U8(const void* p) { return static_cast<const uint8_t*>(p); }

// The gap from 0xA0 to 0xDF is deliberate: Shift-JIS keeps its one-byte katakana there, and those
// must not swallow the next byte.
inline bool SJISLead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEF); }
inline bool EUCLead(uint8_t b) { return b == 0x8E || (b >= 0xA1 && b <= 0xFE); }
inline bool Big5Lead(uint8_t b) { return b >= 0xA1 && b <= 0xFE; }
inline bool GBKLead(uint8_t b) { return b >= 0x81 && b <= 0xFE; }

inline uint32_t Unit16(const uint8_t* p, bool be) { return be ? ZPGetBE16(p) : ZPGetLE16(p); }

}  // namespace

// ---- NUL characters ----
uint32_t CPNulSize(uint16_t cp) {
    // kCPDefault is not resolved here and gets 1, so callers that may hold it pass the page
    // through Resolve first.
    if (cp == kCPUTF16LE || cp == kCPUTF16BE) return 2;
    if (cp == kCPUTF32LE || cp == kCPUTF32BE) return 4;
    return 1;
}

// Writes 1, 2 or 4 zero bytes, so p needs that much room. A null p is accepted and nothing is
// written.
int32_t PutNulCP(void* p, uint16_t cp) {
    if (p) memset(p, 0, CPNulSize(cp));
    return 0;
}

// Every byte of the character must be zero. In big-endian UTF-16 "A" is 00 41, so its zero first
// byte alone does not end the text. A null p gives false, so loops that run until NUL must test
// the pointer beforehand.
bool IsNulCharCP(const void* p, uint16_t cp) {
    if (!p) return false;
    uint32_t n = CharBytesCP(p, cp);
    for (uint32_t i = 0; i < n; ++i)
        if (U8(p)[i]) return false;
    return true;
}

// ---- Character rules ----
uint32_t CharLenCP(const void* pv, uint16_t cp) {
    // The step used by the first family of functions. It looks at the trail bytes as well as the
    // lead, up to 4 bytes in all, so callers with counted text pass a zero-padded copy.
    const uint8_t* p = U8(pv);
    switch (cp) {
    case 932: case 10001:
        // A trail below 0x20 leaves the lead as a one-byte character. With 83 00 the answer is 1,
        // so a loop lands on the terminator instead of jumping over it.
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
        // A surrogate pair is one character here: D83D DE00 gives 4, a lone D83D gives 2. The
        // second unit is read only after a high surrogate, and in terminated text it is at worst
        // the NUL.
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
        // The check stops at the first byte that is no continuation byte, so it reads no further
        // than a NUL. A broken sequence such as E3 81 00 counts as 1 and is stepped through byte
        // by byte.
        for (uint32_t i = 1; i < n; ++i)
            if ((p[i] & 0xC0) != 0x80) return 1;
        return n;
    }
    default:
        return 1;
    }
}

// Judges the byte alone, without looking at a trail. kCPDefault gives false, so the page has to be
// resolved already.
bool IsDBCSLeadByte(uint8_t b, uint16_t cp) {
    switch (cp) {
    case 932: case 10001: return SJISLead(b);
    case 936: case 949: case 10003: case 10025: case 20001: return EUCLead(b);
    case 950: case 10002: return Big5Lead(b);
    case 20014: return GBKLead(b);
    default: return false;
    }
}

// Wider than IsDBCSLeadByte for Big5 and UTF-8, where each byte from 0x80 up counts. In page 950
// the byte 0x85 is a lead here but not there.
bool IsLeadByteCP(const void* pv, uint16_t cp) {
    uint8_t b = U8(pv)[0];
    switch (cp) {
    case 950: case 10002: case kCPUTF8: return b >= 0x80;
    default: return IsDBCSLeadByte(b, cp);
    }
}

uint32_t CharSizeCP(const void* pv, uint16_t cp) {
    // Gives the size that the first byte or unit promises, mostly without checking that the rest
    // is present. Comparing it with CharLenCP shows whether a character is cut: for Shift-JIS 83
    // 00 this gives 2 and CharLenCP gives 1.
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
        // Here b is a continuation byte with no lead. It is grouped with the continuation bytes
        // after it, at most 3 together: 81 82 41 gives 2.
        uint32_t n = 1;
        while (n < 3 && (p[n] & 0xC0) == 0x80) ++n;
        return n;
    }
    default:
        return IsLeadByteCP(p, cp) ? 2 : 1;
    }
}

// Goes by the lead byte's high bits alone, including the old 5 to 7 byte forms. The result is 0
// for a continuation byte and for 0xFF, so a loop that adds it must handle 0 or it stands still.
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

// Returns the length only when the whole sequence lies within n bytes and each byte after the lead
// is a continuation byte, otherwise 0. Lengths 5 and 6 are accepted, 7 is not.
uint32_t UTF8SeqLength(const void* pv, uint32_t n) {
    const uint8_t* p = U8(pv);
    if (!p || n == 0) return 0;
    uint32_t len = UTF8LeadLength(p);
    if (len == 0 || len == 7 || len > n) return 0;
    for (uint32_t i = 1; i < len; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    return len;
}

// The longest accepted sequence is 6 bytes, so a limit of 7 never cuts one short. In terminated
// text the NUL fails the continuation test and ends the reading.
uint32_t UTF8CharLength(const void* p) { return UTF8SeqLength(p, 7); }

uint32_t CharBytesAvailCP(const void* pv, uint16_t cp, uint32_t n) {
    const uint8_t* p = U8(pv);
    if (!p) return 0;
    switch (cp) {
    case 932: case 936: case 949: case 950: case 10001: case 10002: case 10003: case 10025: case 20001:
    case 20014:
        // A lead whose trail is absent or below 0x20 gives 0, meaning no whole character, where
        // CharLenCP would give 1.
        if (IsDBCSLeadByte(p[0], cp)) return (n < 2 || p[1] < 0x20) ? 0 : 2;
        return n ? 1 : 0;
    case kCPUTF16LE: case kCPUTF16BE:
        // Each UTF-16 unit counts by itself, so a surrogate pair takes two steps here but a single
        // step with CharLenCP.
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
    // Turning 0 into 1 means loops built on this always advance, passing a broken byte by itself.
    return n ? n : 1;
}

// On entry *size must hold the size of the character at p, and on return it holds that of the next
// one. Starting with *size at 0 returns p itself together with its size.
const char* NextCharBytesCP(const char* p, uint32_t* size, uint16_t cp) {
    p += *size;
    *size = CharBytesCP(p, cp);
    return p;
}

// Also replaces kCPDefault in *cp by the actual page. Callers therefore pass a local copy and go
// on with that copy, which spares later calls the lookup.
bool IsMultiByteCharset(uint16_t* cp) {
    if (*cp == kCPDefault) *cp = gDefaultCharset.load(std::memory_order_relaxed);
    switch (*cp) {
    case 932: case 936: case 949: case 950: case 1200: case 1201: case 1361: case 10001: case 10002:
    case 10003: case 10025: case 12000: case 12001: case 20001: case 20002: case 20003: case 20004:
    case 20014: case kCPUTF8:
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
        // A unit is tested whole and only at multiples of its size. In big-endian UTF-16 the bytes
        // 01 00 00 41 contain two adjacent zeros, but they belong to different units and do not
        // end the text.
        bool zero = true;
        for (uint32_t k = 0; k < nul; ++k)
            if (p[i + k]) { zero = false; break; }
        if (zero) return i;
    }
}

// p must be a character start, while q may point inside a character. The walk begins at p because
// a trail byte can look like a lead, so q alone does not tell where its character starts. For 83
// 41 42 in Shift-JIS, q at p or p + 1 both give p + 2.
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
    // A length of 0 means text that ends at its NUL, so callers with counted text must handle an
    // empty one themselves.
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
        // UTF-32 always answers 4, even with one byte left. Clipping to that 1 keeps i within len
        // and stops a fragment from counting as multi-byte.
        if (n > avail) n = avail;
        if (n > 1) return true;
        i += n;
    }
    return false;
}

// ---- Second family: sizes ----
uint16_t SetDefaultCharset(uint16_t cp) {
    uint16_t prev = gDefaultCharset.load();
    // Storing kCPDefault would make it resolve to itself, so passing it changes nothing and merely
    // returns the current page.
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
    // CharBytesCP never includes a zero byte in a character of these pages, so the walk ends at
    // the first zero byte.
    uint32_t size = 0;
    while (p[size]) size += CharBytesCP(p + size, cp);
    return size;
}

// *room comes in as the capacity and *srcLen as the source length; both leave as the bytes copied.
// No terminator is written. Copying stops before a character that does not fit: UTF-8 "aé" is 3
// bytes, and with room for 2 only "a" is copied.
uint64_t CopyCharsCP(void* dstv, uint64_t* room, const void* srcv, uint64_t* srcLen, uint16_t cp) {
    uint8_t* dst = static_cast<uint8_t*>(dstv);
    const uint8_t* src = U8(srcv);
    cp = Resolve(cp);
    uint64_t len = *srcLen == kCSNulTerminated ? StrSizeCP(src, cp) : *srcLen;
    uint64_t cap = *room, done = 0;
    while (done < len) {
        // The window is capped at 7 bytes, enough for the longest sequence, which also lets the
        // 64-bit remainder fit the 32-bit parameter.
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
    // pending is the number of continuation bytes still owed by the previous chunk, and the result
    // is passed in with the next one. E3 81 returns 1, then 82 returns 0. At the end of the text,
    // only 0 means that the last character is complete.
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
            // Stray continuation bytes and leads from 0xF8 up end here, so the 5 and 6 byte forms
            // that UTF8SeqLength accepts are refused.
            return -1;
        }
    }
    return pending;
}

// ---- First family ----
int32_t StrCharCountCP(const char* p, uint16_t cp) {
    if (!p) return 0;
    if (!IsMultiByteCP(cp)) return int32_t(strlen(p));
    int32_t n = 0;
    while (!IsNulCharCP(p, cp)) {
        p += CharLenCP(p, cp);
        ++n;
    }
    return n;
}

int32_t StrNCharCountCP(const char* p, uint32_t max, uint16_t cp) {
    if (!p) return 0;
    if (!IsMultiByteCP(cp)) return int32_t(strnlen(p, max));
    int32_t n = 0;
    const char* start = p;
    // max limits where a character may start, in bytes. With max 1, a two-byte character at the
    // start is still counted whole.
    while (uint32_t(p - start) < max && !IsNulCharCP(p, cp)) {
        p += CharLenCP(p, cp);
        ++n;
    }
    return n;
}

bool StrHasMultiByteCP(const char* s, uint32_t max, uint16_t cp) { return HasMultiByteChar(s, max, cp); }

bool PStrHasMultiByteCP(const unsigned char* pstr, uint32_t max, uint16_t cp) {
    if (!pstr) return false;
    uint32_t n = pstr[0];
    if (max && max < n) n = max;
    // The test for n is needed because HasMultiByteChar takes 0 as "read to the NUL", and a Pascal
    // string need not have one.
    return n && HasMultiByteChar(pstr + 1, n, cp);
}

const char* StrChrCP(const char* s, int ch, uint16_t cp) {
    if (!s) return nullptr;
    if (!IsMultiByteCP(cp)) return strchr(s, ch);
    if (ch == 0 || ch >= 0x80) return nullptr;
    while (!IsNulCharCP(s, cp)) {
        uint32_t n = CharLenCP(s, cp);
        // Requiring length 1 keeps trail bytes from matching: in Shift-JIS 83 5C the second byte
        // equals a backslash but is half of a character.
        if (n == 1 && uint8_t(*s) == ch) return s;
        s += n;
    }
    return nullptr;
}

const char* StrNChrCP(const char* s, uint32_t n, int ch, uint16_t cp) {
    if (!s || ch == 0 || ch >= 0x80) return nullptr;
    const char* end = s + n;
    // UTF-8 can be searched byte by byte, since ch is below 0x80 and all bytes of its longer
    // characters are above that.
    if (!IsMultiByteCP(cp) || cp == kCPUTF8) {
        for (; s < end && *s; ++s)
            if (uint8_t(*s) == ch) return s;
        return nullptr;
    }
    while (s < end && *s) {
        uint32_t len = CharLenCP(s, cp);
        if (len == 1 && uint8_t(*s) == ch) return s;
        s += len;
    }
    return nullptr;
}

const char* StrRChrCP(const char* s, int ch, uint16_t cp) {
    if (!s) return nullptr;
    if (!IsMultiByteCP(cp)) return strrchr(s, ch);
    const char* last = nullptr;
    // A match is always a one-byte character, so p + 1 is again a character start and the search
    // can resume there.
    for (const char* p = StrChrCP(s, ch, cp); p; p = StrChrCP(p + 1, ch, cp)) last = p;
    return last;
}

const char* StrNRChrCP(const char* s, uint32_t n, int ch, uint16_t cp) {
    if (!s) return nullptr;
    if (IsMultiByteCP(cp) && cp != kCPUTF8) {
        const char* last = nullptr;
        const char* end = s + n;
        for (const char* p = StrNChrCP(s, n, ch, cp); p; p = StrNChrCP(p + 1, uint32_t(end - p - 1), ch, cp)) last = p;
        return last;
    }
    // This backward scan covers exactly n bytes and does not stop at a NUL, unlike the forward
    // search above it.
    for (uint32_t i = n; i > 0; --i)
        if (uint8_t(s[i - 1]) == uint8_t(ch)) return s + i - 1;
    return nullptr;
}

const char* StrStrCP(const char* s, const char* sub, uint16_t cp) {
    if (!s || !sub) return nullptr;
    if (!IsMultiByteCP(cp)) return strstr(s, sub);
    size_t n = strlen(sub);
    while (!IsNulCharCP(s, cp)) {
        // Comparing only at character starts prevents a match that begins on a trail byte.
        if (strncmp(s, sub, n) == 0) return s;
        s += CharLenCP(s, cp);
    }
    // Reached with an empty sub only when s is empty too; otherwise the loop has already returned
    // s.
    return n == 0 ? s : nullptr;
}

const char* StrNCopyCP(char* dst, const char* src, uint32_t n, uint16_t cp) {
    if (!dst || !src) return src;
    if (!IsMultiByteCP(cp)) {
        size_t len = strnlen(src, n);
        memcpy(dst, src, len);
        dst[len] = 0;
        return src + len;
    }
    uint32_t nul = CPNulSize(cp);
    // n leaves out a one-byte terminator, so text and NUL together may fill n + 1 bytes. In
    // UTF-16, n = 9 gives a limit of 8 plus 2 for the NUL. The 64-bit signed type keeps n + 1 from
    // wrapping and lets a tiny n go negative, which copies nothing.
    int64_t limit = int64_t(n) + 1 - nul;
    int64_t copied = 0;
    while (copied < limit && !IsNulCharCP(src, cp)) {
        const char* next = NextCharCP(src, src, cp);
        uint32_t size = uint32_t(next - src);
        uint32_t want = CharSizeCP(src, cp);
        // A lead with nothing but the NUL after it is left out of dst, and src moves on to the NUL
        // so that the caller sees the end of the source rather than a leftover byte.
        if (size < want && IsNulCharCP(next, cp)) {  // cut by the terminator
            src = next;
            break;
        }
        if (copied + size > limit) break;
        memcpy(dst + copied, src, size);
        copied += size;
        src = next;
    }
    PutNulCP(dst + copied, cp);
    return src;
}

const char* StrNCatCP(char* dst, const char* src, uint32_t n, uint16_t cp) {
    uint32_t len = StrLenCP(dst, cp);
    // n bounds the whole result, not the added part: with n = 10 and 4 bytes present, up to 6 more
    // are appended. A full dst returns src unmoved.
    if (len >= n) return src;
    return StrNCopyCP(dst + len, src, n - len, cp);
}

const char* StrNCopyBoundedCP(char* dst, const char* src, uint32_t n, uint32_t size, uint16_t cp) {
    if (size == 0) return src;
    // size is the full size of dst in bytes, and one is held back because StrNCopyCP may write n +
    // 1.
    return StrNCopyCP(dst, src, n < size - 1 ? n : size - 1, cp);
}

const char* StrNCatBoundedCP(char* dst, const char* src, uint32_t n, uint32_t size, uint16_t cp) {
    uint32_t len = StrLenCP(dst, cp);
    if (len >= size) return src;
    // Unlike in StrNCatCP, n limits the added text here, while size limits the whole buffer.
    return StrNCopyBoundedCP(dst + len, src, n, size - len, cp);
}

char* StrTruncateCP(char* s, uint32_t max, uint16_t cp) {
    if (!s) return s;
    if (!IsMultiByteCP(cp)) {
        // The end of the text is not looked for, so the buffer must reach at least max + 1 bytes
        // even when the text is shorter.
        s[max] = 0;
        return s + max;
    }
    uint32_t at = 0;
    while (!IsNulCharCP(s + at, cp)) {
        uint32_t n = CharLenCP(s + at, cp);
        // The cut falls before a character that would cross max: "a" followed by a two-byte
        // character, with max 2, is cut at 1.
        if (at + n > max) break;
        at += n;
    }
    s[at] = 0;
    return s + at;
}

uint8_t PStrCopyCP(char* dst, const unsigned char* pstr, uint32_t n, uint16_t cp) {
    if (!dst || !pstr) return 0;
    uint32_t len = pstr[0];
    const char* text = reinterpret_cast<const char*>(pstr + 1);
    if (!IsMultiByteCP(cp)) {
        uint32_t k = len < n ? len : n;
        memcpy(dst, text, k);
        dst[k] = 0;
        return uint8_t(k);
    }
    uint32_t nul = CPNulSize(cp);
    int64_t limit = int64_t(n) + 1 - nul;
    uint32_t at = 0;
    while (at < len) {
        uint8_t buf[8] = {};
        uint32_t avail = len - at < 4 ? len - at : 4;
        memcpy(buf, text + at, avail);
        uint32_t size = CharLenCP(buf, cp);
        if (size > avail || CharSizeCP(buf, cp) > avail) {  // the last character is cut: take the whole count
            PutNulCP(dst + at, cp);
            // The count covers the dropped bytes as well, so it can exceed what dst holds.
            // Shift-JIS "ab" plus a lone 83 leaves "ab" in dst and returns 3.
            return uint8_t(len);
        }
        if (int64_t(at + size) > limit) break;
        memcpy(dst + at, text + at, size);
        at += size;
    }
    PutNulCP(dst + at, cp);
    return uint8_t(at);
}

namespace {

// Whole characters of text (len bytes) within max bytes.
uint32_t WholeCharsWithin(const uint8_t* text, uint32_t len, uint32_t max, uint16_t cp) {
    uint32_t at = 0;
    while (at < len) {
        uint8_t buf[8] = {};
        uint32_t avail = len - at < 4 ? len - at : 4;
        memcpy(buf, text + at, avail);
        uint32_t n = CharLenCP(buf, cp);
        // Stops at a character that is cut by len or would cross max, so the result is a character
        // boundary no larger than either.
        if (n > avail || at + n > max) break;
        at += n;
    }
    return at;
}

}  // namespace

void PStrNCopyCP(unsigned char* dst, const unsigned char* src, uint32_t max, uint16_t cp) {
    if (!dst || !src) return;
    // The length byte of a Pascal string cannot hold more than 255.
    if (max > 255) max = 255;
    uint32_t n = IsMultiByteCP(cp) ? WholeCharsWithin(src + 1, src[0], max, cp) : (src[0] < max ? src[0] : max);
    memmove(dst + 1, src + 1, n);
    dst[0] = uint8_t(n);
}

void PStrNCatCP(unsigned char* dst, const unsigned char* src, uint32_t max, uint16_t cp) {
    if (!dst || !src) return;
    if (max > 255) max = 255;
    // Besides leaving a full string alone, this keeps the subtraction below from wrapping.
    if (dst[0] >= max) return;
    uint32_t room = max - dst[0];
    uint32_t n = IsMultiByteCP(cp) ? WholeCharsWithin(src + 1, src[0], room, cp) : (src[0] < room ? src[0] : room);
    memmove(dst + 1 + dst[0], src + 1, n);
    dst[0] = uint8_t(dst[0] + n);
}

void PStrTruncateCP(unsigned char* pstr, uint32_t max, uint16_t cp) {
    if (!pstr || pstr[0] <= max) return;
    pstr[0] = uint8_t(IsMultiByteCP(cp) ? WholeCharsWithin(pstr + 1, pstr[0], max, cp) : max);
}

// ---- Native-page stepping ----
const char* NextCharNative(const char* start, const char* p) {
    if (p < start) return p;
    const char* q = start;
    while (q <= p) {
        uint32_t n = UTF8LeadLength(q);
        // A byte that cannot start a character moves the walk by 1; adding 0 would loop forever.
        q += n ? n : 1;
    }
    return q;
}

const char* PrevCharNative(const char* start, const char* p) {
    if (start >= p) return p;
    const char* q = start;
    const char* last = start;
    // UTF-8 is walked forward from start, and last trails one character behind. For "aé" with p at
    // the end, q goes 0, 1, 3 and the result is offset 1. If p lies inside a character, the start
    // of that character is returned.
    while (q < p) {
        uint32_t n = UTF8LeadLength(q);
        if (n == 0) return q;
        last = q;
        q += n;
    }
    return last;
}

const char* UTF8NextChar(const char* start, const char* p) { return NextCharNative(start, p); }
const char* UTF8PrevChar(const char* start, const char* p) { return PrevCharNative(start, p); }

// ---- Second family ----
void AppendCharsCP(char* dst, const char* src, uint32_t n, uint16_t cp) {
    if (!dst || !src) return;
    uint16_t page = cp;
    uint32_t nul = CPNulSize(Resolve(cp));
    uint32_t total = StrSizeCP(src, cp) + nul;
    if (n == 0) n = total;
    if (!IsMultiByteCharset(&page)) {
        // Here n counts text bytes only, since strncat adds its NUL on top. In the multi-byte
        // branch n includes the terminator, so n = 4 allows 4 bytes here but 3 in UTF-8.
        strncat(dst, src, n);
        return;
    }
    uint32_t room = (n < total ? n : total);
    // Guards the unsigned subtraction when n is smaller than the terminator.
    room = room > nul ? room - nul : 0;
    uint32_t at = StrSizeCP(dst, cp);
    uint32_t done = 0;
    while (done < room) {
        uint32_t k = CharBytesCP(src + done, cp);
        if (IsNulCharCP(src + done, cp) || done + k > room) break;
        memcpy(dst + at + done, src + done, k);
        done += k;
    }
    PutNulCP(dst + at + done, Resolve(cp));
}

void StrNCopyCharsCP(char* dst, const char* src, uint32_t n, uint16_t cp) {
    if (!dst) return;
    // Emptying dst first turns the append into a copy. It also means src must not be dst, and that
    // a null src leaves an empty string.
    PutNulCP(dst, Resolve(cp));
    AppendCharsCP(dst, src, n, cp);
}

void StrCopyCharsCP(char* dst, const char* src, uint16_t cp) { StrNCopyCharsCP(dst, src, 0, cp); }
void StrCatCharsCP(char* dst, const char* src, uint16_t cp) { AppendCharsCP(dst, src, 0, cp); }
void StrNCatCharsCP(char* dst, const char* src, uint32_t n, uint16_t cp) { AppendCharsCP(dst, src, n, cp); }

uint8_t PStrNCopyCharsCP(unsigned char* dst, const unsigned char* src, uint32_t max, uint16_t cp) {
    if (!dst || !src) return 0;
    if (max > 255) max = 255;
    uint64_t room = max, len = src[0];
    // Going through tmp lets dst and src overlap. 256 bytes suffice because max was capped at 255.
    uint8_t tmp[256];
    CopyCharsCP(tmp, &room, src + 1, &len, cp);
    memcpy(dst + 1, tmp, room);
    dst[0] = uint8_t(room);
    return dst[0];
}

uint8_t PStrTruncateCharsCP(unsigned char* pstr, uint32_t max, uint16_t cp) {
    if (!pstr) return 0;
    if (max > 255) max = 255;
    uint64_t room = max, len = pstr[0];
    uint8_t tmp[256];
    // The copy serves only to measure how many bytes of whole characters fit. The text stays where
    // it is and just the length byte changes.
    CopyCharsCP(tmp, &room, pstr + 1, &len, cp);
    pstr[0] = uint8_t(room);
    return pstr[0];
}

namespace {

const char* FindCharCP(const char* s, const char* ch, uint16_t cp, bool first) {
    if (!s || !ch) return nullptr;
    uint16_t page = cp;
    if (!IsMultiByteCharset(&page)) return first ? strchr(s, *ch) : strrchr(s, *ch);
    uint32_t size = CharBytesCP(ch, page);
    const char* found = nullptr;
    while (!IsNulCharCP(s, page)) {
        uint32_t n = CharBytesCP(s, page);
        // Both size and bytes must agree at a character start, so a one-byte ch never matches half
        // of a longer character.
        if (n == size && memcmp(s, ch, n) == 0) {
            if (first) return s;
            found = s;
        }
        s += n;
    }
    return found;
}

}  // namespace

const char* StrChrCharCP(const char* s, const char* ch, uint16_t cp) { return FindCharCP(s, ch, cp, true); }
const char* StrRChrCharCP(const char* s, const char* ch, uint16_t cp) { return FindCharCP(s, ch, cp, false); }

const char* StrPBrkCP(const char* s, const char* set, uint16_t cp) {
    if (!s || !set) return nullptr;
    uint16_t page = cp;
    if (!IsMultiByteCharset(&page)) return strpbrk(s, set);
    const char* best = nullptr;
    while (!IsNulCharCP(set, page)) {
        uint32_t n = CharBytesCP(set, page);
        if (n > 6) break;
        const char* at = FindCharCP(s, set, page, true);
        // Each character of set is looked up on its own and the earliest hit wins. For "xyz" and
        // set "zy", z is found at 2, then y at 1, which is returned.
        if (at && (!best || at < best)) best = at;
        set += n;
    }
    return best;
}

int32_t CompareStringsCP(const char* a, const char* b, uint32_t n, uint16_t cp, bool foldCase) {
    if (!a && !b) return 0;
    if (!a || !b) return 1;
    uint16_t page = cp;
    bool multi = IsMultiByteCharset(&page);
    uint32_t sa = StrSizeCP(a, page), sb = StrSizeCP(b, page);
    // n = 0 asks for equality of the whole strings, so different sizes settle it.
    if (n == 0 && sa != sb) return 1;
    // Reaching past the end of either string is a mismatch, even for equal ones: "ab" against "ab"
    // with n = 3 gives 1, where strncmp gives 0.
    if (n > sa || n > sb) return 1;
    if (n == 0) n = sa;
    // Only this branch can give a sign for sorting; the multi-byte one answers just 0 or 1.
    if (!multi) return foldCase ? strncasecmp(a, b, n) : strncmp(a, b, n);
    uint32_t at = 0;
    while (at < n) {
        uint32_t ka = CharBytesCP(a + at, page), kb = CharBytesCP(b + at, page);
        if (ka != kb) return 1;
        if (ka == 1) {
            uint8_t x = uint8_t(a[at]), y = uint8_t(b[at]);
            if (x != y) {
                if (!foldCase) return 1;
                // Setting bit 0x20 folds ASCII letters. The range test is needed because "[" (5B)
                // and "{" (7B) also differ in that bit alone, yet are different characters.
                if (!(((x | 0x20) == (y | 0x20)) && (x | 0x20) >= 'a' && (x | 0x20) <= 'z')) return 1;
            }
        } else if (memcmp(a + at, b + at, ka) != 0) {
            return 1;
        }
        at += ka;
    }
    return 0;
}

int32_t StrCmpCP(const char* a, const char* b, uint16_t cp) { return CompareStringsCP(a, b, 0, cp, false); }
int32_t StrNCmpCP(const char* a, const char* b, uint32_t n, uint16_t cp) { return CompareStringsCP(a, b, n, cp, false); }
int32_t StrCaseCmpCP(const char* a, const char* b, uint16_t cp) { return CompareStringsCP(a, b, 0, cp, true); }
int32_t StrNCaseCmpCP(const char* a, const char* b, uint32_t n, uint16_t cp) { return CompareStringsCP(a, b, n, cp, true); }

namespace {

const char* FindStringCP(const char* s, const char* sub, uint16_t cp, bool foldCase) {
    if (!s || !sub) return nullptr;
    uint16_t page = cp;
    bool multi = IsMultiByteCharset(&page);
    uint32_t ls = StrSizeCP(sub, page), l = StrSizeCP(s, page);
    // An empty sub finds nothing here, whereas StrStrCP returns s for it. ls must also be nonzero
    // below, since CompareStringsCP would read 0 as a comparison of whole strings.
    if (!ls || !l || l < ls) return nullptr;
    if (!multi) {
        if (!foldCase) return strstr(s, sub);
        for (uint32_t i = 0; i + ls <= l; ++i)
            if (strncasecmp(s + i, sub, ls) == 0) return s + i;
        return nullptr;
    }
    for (uint32_t off = 0; off + ls <= l;) {
        if (CompareStringsCP(s + off, sub, ls, page, foldCase) == 0) return s + off;
        uint32_t k = CharBytesCP(s + off, page);
        if (k == 0) break;
        off += k;
    }
    return nullptr;
}

thread_local char* gTokPosition;  // for callers that pass no save pointer: one per thread

}  // namespace

const char* StrCaseStrCP(const char* s, const char* sub, uint16_t cp) { return FindStringCP(s, sub, cp, true); }
const char* StrStrCharsCP(const char* s, const char* sub, uint16_t cp) { return FindStringCP(s, sub, cp, false); }

char* StrTokCP(char* s, const char* delims, uint16_t cp, char** save) {
    if (!delims) return nullptr;
    // The text is cut in place and the resume point is kept here, so s must be writable and stay
    // alive until the last token is read. Runs of delimiters give no empty tokens: "a,,b" yields
    // "a", then "b".
    char** pos = save ? save : &gTokPosition;
    if (!s) s = *pos;
    if (!s) return nullptr;
    uint16_t page = cp;
    bool multi = IsMultiByteCharset(&page);
    if (!multi) {
        s += strspn(s, delims);
        if (!*s) {
            *pos = s;
            return nullptr;
        }
        char* end = s + strcspn(s, delims);
        // At a delimiter the next call resumes after it. At the end the position stays on the NUL,
        // so the next call returns null rather than reading on.
        if (*end) {
            *end = 0;
            *pos = end + 1;
        } else {
            *pos = end;
        }
        return s;
    }
    // Skip the delimiter characters at the start.
    while (!IsNulCharCP(s, page)) {
        uint32_t n = CharBytesCP(s, page);
        // StrPBrkCP returns the earliest delimiter in s, so a result equal to s means that this
        // very character is one.
        if (StrPBrkCP(s, delims, page) != s) break;
        memset(s, 0, n);
        s += n;
    }
    if (IsNulCharCP(s, page)) {
        *pos = s;
        return nullptr;
    }
    char* tok = s;
    while (!IsNulCharCP(s, page)) {
        uint32_t n = CharBytesCP(s, page);
        if (StrPBrkCP(s, delims, page) == s) {
            // All bytes of the delimiter are cleared, which in UTF-16 and UTF-32 makes a
            // terminator of the full width.
            memset(s, 0, n);
            *pos = s + n;
            return tok;
        }
        s += n;
    }
    *pos = s;
    return tok;
}

uint64_t ConvertUnicodeInPlace(char* buf, uint16_t srcCP, uint16_t dstCP, uint64_t size) {
    if (!buf || (!IsUnicodeCP(srcCP) && !IsUnicodeCP(dstCP))) return 0;
    uint8_t stackBuf[4096];
    uint8_t* tmp = stackBuf;
    uint8_t* heap = nullptr;
    // Converting into a separate buffer keeps output from overwriting input not yet read, as when
    // Latin text doubles in size on its way to UTF-16. Sizes up to 4096 need no allocation, and a
    // failed one returns 0 with buf untouched.
    if (size > sizeof stackBuf) {
        heap = new (std::nothrow) uint8_t[size];
        if (!heap) return 0;
        tmp = heap;
    }
    uint64_t len = size;
    uint16_t s = srcCP, d = dstCP;
    CharsetConvert(buf, kCSNulTerminated, &s, tmp, &len, &d, kLineEndNone, 0, kNormNone);
    memcpy(buf, tmp, len);
    delete[] heap;
    return len;
}
