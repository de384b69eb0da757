// UTF-7 (RFC 2152): direct characters as themselves, everything else as base64-encoded UTF-16
// between '+' and an optional '-'.
#include "charset/engine.h"

namespace {

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Set D (with tab, CR, LF and space): written directly, and they end a run.
bool IsDirect(uint32_t c) {
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= 'a' && c <= 'z') return true;
    if (c >= '0' && c <= '9') return true;
    switch (c) {
    case '\t': case '\r': case '\n': case ' ': case '\'': case '(': case ')': case ',': case '-': case '.':
    case '/': case ':': case '?':
        return true;
    default:
        return false;
    }
}

// Set O: written directly outside a run.
bool IsOptional(uint32_t c) {
    switch (c) {
    case '!': case '"': case '#': case '$': case '%': case '&': case '*': case ';': case '<': case '=':
    case '>': case '@': case '[': case ']': case '^': case '_': case '`': case '{': case '|': case '}':
        return true;
    default:
        return false;
    }
}

inline bool IsBase64Char(uint32_t c) { return c < 0x80 && Base64Value(uint8_t(c)) >= 0; }

}  // namespace

uint32_t DecodeUTF7(const uint8_t** pos, const uint8_t* end, bool* ok, uint8_t* dstPos, tCodecState* st) {
    const uint8_t* p = *pos;
    if (!st) {
        *ok = false;
        return 0;
    }
    if (st->high & 0x10000) {  // the unit that followed a lone high surrogate
        uint32_t unit = st->high & 0xFFFF;
        st->high = 0;
        return (unit >= 0xDC00 && unit <= 0xDFFF) ? kCSMalformed : unit;
    }
    for (;;) {
        if (p >= end) {
            *ok = false;  // nothing (more) to read: the caller's position stays
            return 0;
        }
        if (st->mode == 0) {
            st->savedDst = dstPos;
            st->savedSrc = p;
            uint8_t b = *p;
            if (b == '+') {
                if (p + 1 >= end) {
                    *ok = false;  // "+-" or a run: the next byte decides
                    return 0;
                }
                if (p[1] == '-') {
                    *pos = p + 2;
                    return '+';
                }
                st->mode = 3;
                st->bits = 0;
                st->nbits = 0;
                st->high = 0;
                ++p;
                *pos = p;  // the run's characters are taken back at the end of the call if it stays open
                continue;
            }
            *pos = p + 1;
            return b < 0x80 ? b : kCSMalformed;
        }
        // Inside a run.
        int v = Base64Value(*p);
        if (v < 0) {
            st->mode = 0;
            st->bits = st->nbits = 0;
            if (*p == '-') ++p;  // the closing '-' is consumed; any other character is read again
            *pos = p;
            if (st->high) {
                st->high = 0;
                return kCSMalformed;
            }
            continue;
        }
        ++p;
        st->bits = (st->bits << 6) | uint32_t(v);
        st->nbits = uint8_t(st->nbits + 6);
        if (st->nbits < 16) {
            *pos = p;
            continue;
        }
        st->nbits = uint8_t(st->nbits - 16);
        uint32_t unit = (st->bits >> st->nbits) & 0xFFFF;
        st->bits &= (1u << st->nbits) - 1;
        *pos = p;
        if (st->high) {
            uint32_t high = st->high;
            st->high = 0;
            if (unit >= 0xDC00 && unit <= 0xDFFF) return (((high & 0x3FF) << 10) | (unit & 0x3FF)) + 0x10000;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                st->high = unit;  // a second high surrogate: the first one is malformed
                return kCSMalformed;
            }
            // The unit after a lone high surrogate is a character of its own: it comes out of
            // the next call.
            st->high = 0x10000 | unit;
            return kCSMalformed;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            st->high = unit;
            continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) return kCSMalformed;
        return unit;
    }
}

void EndDecoderState(uint8_t** dst, const uint8_t** committed, bool keep, tCodecState* st) {
    if (!st || st->mode == 0) return;
    if (!keep && st->savedDst && st->savedSrc) {
        *dst = st->savedDst;
        *committed = st->savedSrc;
    }
    st->mode = 0;
}

namespace {

// Appends the base64 characters of one 16-bit unit; false without room.
bool PutUnit(uint32_t unit, uint8_t** pos, uint8_t* end, tCodecState* st) {
    uint32_t bits = (st->bits << 16) | unit;
    unsigned nbits = st->nbits + 16u;
    unsigned chars = nbits / 6;
    if (uint64_t(end - *pos) < chars) return false;
    uint8_t* p = *pos;
    while (nbits >= 6) {
        nbits -= 6;
        *p++ = uint8_t(kBase64[(bits >> nbits) & 0x3F]);
    }
    st->bits = bits & ((1u << nbits) - 1);
    st->nbits = uint8_t(nbits);
    *pos = p;
    return true;
}

// Closes a run: the last partial character, then '-' when asked. false without room.
bool CloseRun(uint8_t** pos, uint8_t* end, bool dash, tCodecState* st) {
    unsigned need = (st->nbits ? 1u : 0u) + (dash ? 1u : 0u);
    if (uint64_t(end - *pos) < need) return false;
    uint8_t* p = *pos;
    if (st->nbits) *p++ = uint8_t(kBase64[(st->bits << (6 - st->nbits)) & 0x3F]);
    if (dash) *p++ = '-';
    st->mode = 0;
    st->bits = st->nbits = 0;
    *pos = p;
    return true;
}

}  // namespace

void EncodeUTF7(uint32_t c, uint8_t** pos, uint8_t* end, bool* ok, tCodecState* st) {
    if (!st || *pos >= end) {
        *ok = false;
        return;
    }
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kCSSubstitute;
    uint8_t* p = *pos;
    if (st->mode != 0) {
        if (c < 0x80 && IsDirect(c)) {
            // The run ends; '-' is needed when the character itself could be read as base64 or is '-'.
            uint8_t* q = p;
            bool dash = IsBase64Char(c) || c == '-';
            if (!CloseRun(&q, end, dash, st) || q >= end) {
                *ok = false;
                return;
            }
            *q++ = uint8_t(c);
            *pos = q;
            return;
        }
        uint8_t* q = p;
        tCodecState save = *st;
        bool fits = c > 0xFFFF ? PutUnit(0xD800 | ((c - 0x10000) >> 10), &q, end, st) &&
                                     PutUnit(0xDC00 | (c & 0x3FF), &q, end, st)
                               : PutUnit(c, &q, end, st);
        if (!fits) {
            *st = save;
            *ok = false;
            return;
        }
        *pos = q;
        return;
    }
    if (c == '+') {
        if (end - p < 2) {
            *ok = false;
            return;
        }
        p[0] = '+';
        p[1] = '-';
        *pos = p + 2;
        return;
    }
    if (c == 0 || (c < 0x80 && (IsDirect(c) || IsOptional(c)))) {
        *p = uint8_t(c);
        *pos = p + 1;
        return;
    }
    // Start a run: '+' and the first unit's characters must fit.
    tCodecState save = *st;
    st->mode = 3;
    st->bits = st->nbits = 0;
    st->savedDst = p;
    uint8_t* q = p + 1;
    bool fits = q < end && (c > 0xFFFF ? PutUnit(0xD800 | ((c - 0x10000) >> 10), &q, end, st) &&
                                             PutUnit(0xDC00 | (c & 0x3FF), &q, end, st)
                                       : PutUnit(c, &q, end, st));
    if (!fits) {
        *st = save;
        *ok = false;
        return;
    }
    *p = '+';
    *pos = q;
}

void FlushEncoderState(uint8_t** dst, uint8_t* dstEnd, const uint8_t** committed, tCodecState* st) {
    if (!st || st->mode == 0) return;
    if (st->finalByte) {  // an ISO-2022 shift
        FlushISO2022(dst, dstEnd, st);
        return;
    }
    if (!CloseRun(dst, dstEnd, true, st)) {
        *dst = st->savedDst;
        *committed = st->savedSrc;
        st->mode = 0;
    }
}
