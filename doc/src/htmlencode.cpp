// HTML text escaping.
#include "doc/htmlencode.h"

#include <cstring>

#include "charset/charset.h"
#include "charset/cptext.h"

const char* HTMLEscapeEntity(uint8_t c) {
    switch (c) {
        case 10: case 13: return "<br />";
        case 12: return "<hr />";
        case 34: return "&quot;";
        case 38: return "&amp;";
        case 60: return "&lt;";
        case 62: return "&gt;";
        default: return nullptr;
    }
}

namespace {

bool IsISO2022(uint16_t cp) { return cp == 20002 || cp == 20003 || cp == 20004; }

// Reads the escape sequence at p (p[0] is ESC) and returns its length; *dbcs is updated when the
// sequence switches the double-byte stretch on or off.
uint32_t ISO2022Escape(const uint8_t* p, uint16_t cp, bool* dbcs) {
    uint32_t n = 1;
    if (p[1] == '$') {
        n = 2;
        bool paren = false;
        if (p[2] == '(') {
            paren = true;
            n = 3;
        }
        uint8_t f = p[n];
        if (paren && (f == 'A' || f == 'C')) {
            *dbcs = true;
            ++n;
        } else if (f == 'B') {
            *dbcs = cp == 20002;
            ++n;
        } else if (f == 'I') {
            if (cp == 20002) *dbcs = true;
            ++n;
        } else if (f == 'J' || f == 'T') {
            *dbcs = false;
            ++n;
        }
    } else if (p[1] == '(') {
        n = 2;
        uint8_t f = p[2];
        if (f == 'I') {
            if (cp == 20002) *dbcs = true;
            ++n;
        } else if (f == 'B' || f == 'J' || f == 'T') {
            *dbcs = false;
            ++n;
        }
    }
    return n;
}

}  // namespace

uint32_t HTMLEncodeTextLen(const char* src, uint32_t srcLen, char* out, uint32_t outSize, uint16_t srcCP,
                           char* scratch, uint32_t scratchSize, uint16_t dstCP, bool keepLineEnds) {
    if (!out || outSize == 0) return 0;
    if (dstCP == 0) dstCP = GetInternetCodePage(srcCP);
    const uint32_t nul = CPNulSize(dstCP);
    if (outSize < nul) {
        out[0] = 0;
        return 0;
    }
    if (!src || !scratch || scratchSize <= nul) {
        PutNulCP(out, dstCP);
        return 0;
    }
    if (srcLen == 0) srcLen = StrSizeCP(src, srcCP);

    // 1. Convert into the scratch buffer.
    uint16_t s = srcCP, d = dstCP;
    uint64_t conv = scratchSize - nul;
    uint64_t used = CharsetConvert(src, srcLen, &s, scratch, &conv, &d, kLineEndNone, kCSFlagComplete, kNormDefault);
    if (used == 0) {
        uint32_t plain = uint32_t(strnlen(src, srcLen));
        s = srcCP;
        d = dstCP;
        conv = scratchSize - nul;
        used = plain ? CharsetConvert(src, plain, &s, scratch, &conv, &d, kLineEndNone, kCSFlagComplete, kNormDefault)
                     : 0;
        if (used == 0) {
            conv = srcLen < scratchSize - nul ? srcLen : scratchSize - nul;
            std::memcpy(scratch, src, conv);
            used = conv;
        }
    }
    std::memset(scratch + conv, 0, nul);

    // 2. Copy with entities.
    const uint8_t* c = reinterpret_cast<const uint8_t*>(scratch);
    const uint8_t* end = c + conv;
    const uint32_t room = outSize - nul;
    uint32_t w = 0;
    const bool iso = IsISO2022(dstCP);
    const bool multi = !iso && IsMultiByteCP(dstCP);
    bool dbcs = false;
    const uint8_t* p = c;
    while (p < end) {
        if (iso && *p == 0x1B) {
            uint32_t n = ISO2022Escape(p, dstCP, &dbcs);
            if (p + n > end) n = uint32_t(end - p);
            if (w + n > room) break;
            std::memcpy(out + w, p, n);
            w += n;
            p += n;
            continue;
        }
        if (multi) {
            uint32_t n = CharBytesAvailCP(p, dstCP, uint32_t(end - p));
            if (n > 1) {
                if (w + n > room) break;
                std::memcpy(out + w, p, n);
                w += n;
                p += n;
                continue;
            }
        }
        uint8_t b = *p;
        const char* ent = (!dbcs && b < 127) ? HTMLEscapeEntity(b) : nullptr;
        if (ent && keepLineEnds && (b == '\r' || b == '\n')) ent = nullptr;
        if (ent) {
            uint32_t n = uint32_t(std::strlen(ent));
            if (w + n > room) break;
            std::memcpy(out + w, ent, n);
            w += n;
        } else {
            if (w + 1 > room) break;
            out[w++] = char(b);
        }
        ++p;
    }
    std::memset(out + w, 0, nul);

    // 3. How much of the source the output stands for.
    if (p >= end) return uint32_t(used);
    const uint64_t copied = uint64_t(p - c);
    if (!IsMultiByteCP(srcCP) && !IsMultiByteCP(dstCP) && CPNulSize(srcCP) == 1 && nul == 1) return uint32_t(copied);
    // Walk both texts a character at a time until the copied position is reached.
    const uint8_t* sp = reinterpret_cast<const uint8_t*>(src);
    const uint8_t* send = sp + used;
    const uint8_t* q = c;
    while (q < p && sp < send) {
        uint32_t qn = CharBytesAvailCP(q, dstCP, uint32_t(end - q));
        uint32_t sn = CharBytesAvailCP(sp, srcCP, uint32_t(send - sp));
        q += qn ? qn : 1;
        sp += sn ? sn : 1;
    }
    return uint32_t(sp - reinterpret_cast<const uint8_t*>(src));
}

uint32_t HTMLEncodeText(const char* src, char* out, uint32_t outSize, uint16_t srcCP, char* scratch,
                        uint32_t scratchSize, uint16_t dstCP, bool keepLineEnds) {
    return HTMLEncodeTextLen(src, 0, out, outSize, srcCP, scratch, scratchSize, dstCP, keepLineEnds);
}
