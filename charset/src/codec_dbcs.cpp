// Byte-level codecs of the double-byte, EUC and ISO-2022 pages: they split bytes into codes and
// join codes into bytes; the translators say which character a code stands for.
#include "charset/engine.h"

#include <cstring>

namespace {

inline uint32_t TwoByte(const uint8_t** pos, const uint8_t* p, const uint8_t* end, bool* ok) {
    if (end - p < 2) {
        *ok = false;  // the lead is the last byte: nothing consumed
        return 0;
    }
    *pos = p + 2;
    return uint32_t(p[0]) << 8 | p[1];
}

void PutBytes(uint8_t** pos, uint8_t* end, bool* ok, const uint8_t* b, unsigned n) {
    if (uint64_t(end - *pos) < n) {
        *ok = false;
        return;
    }
    for (unsigned i = 0; i < n; ++i) (*pos)[i] = b[i];
    *pos += n;
}

}  // namespace

uint32_t DecodeDBCS(const uint8_t** pos, const uint8_t* end, bool* ok, uint8_t*, tCodecState*) {
    const uint8_t* p = *pos;
    if (p >= end) { *ok = false; return 0; }
    if (p[0] > 0x80) return TwoByte(pos, p, end, ok);
    *pos = p + 1;
    return p[0];
}

uint32_t DecodeMacDBCS(const uint8_t** pos, const uint8_t* end, bool* ok, uint8_t*, tCodecState*) {
    const uint8_t* p = *pos;
    if (p >= end) { *ok = false; return 0; }
    if (p[0] >= 0xA1 && p[0] <= 0xFE) return TwoByte(pos, p, end, ok);
    *pos = p + 1;
    return p[0];
}

uint32_t DecodeShiftJIS(const uint8_t** pos, const uint8_t* end, bool* ok, uint8_t*, tCodecState*) {
    const uint8_t* p = *pos;
    if (p >= end) { *ok = false; return 0; }
    if ((p[0] >= 0x81 && p[0] <= 0x9F) || p[0] >= 0xE0) return TwoByte(pos, p, end, ok);
    *pos = p + 1;
    return p[0];
}

void EncodeDBCS(uint32_t c, uint8_t** pos, uint8_t* end, bool* ok, tCodecState*) {
    if (c > 0xFFFF) { *ok = false; return; }
    uint8_t b[2] = {uint8_t(c >> 8), uint8_t(c)};
    if (c > 0x80) PutBytes(pos, end, ok, b, 2);
    else PutBytes(pos, end, ok, b + 1, 1);
}

void EncodeWideDBCS(uint32_t c, uint8_t** pos, uint8_t* end, bool* ok, tCodecState*) {
    if (c > 0xFFFF) { *ok = false; return; }
    uint8_t b[2] = {uint8_t(c >> 8), uint8_t(c)};
    if (c > 0x100) PutBytes(pos, end, ok, b, 2);
    else PutBytes(pos, end, ok, b + 1, 1);
}

uint32_t DecodeEUC(const uint8_t** pos, const uint8_t* end, bool* ok, uint8_t*, tCodecState*) {
    const uint8_t* p = *pos;
    if (p >= end) { *ok = false; return 0; }
    uint8_t b = p[0];
    if (b >= 0x01 && b <= 0x80) {
        *pos = p + 1;
        return b;
    }
    if (end - p < 2) { *ok = false; return 0; }
    if (b == 0x8E || b == 0x0E || b == 0x00) {
        *pos = p + 2;
        return p[1];
    }
    if (p[1] < 0x80) {  // an invalid trail: only the lead goes
        *pos = p + 1;
        return kCSMalformed;
    }
    *pos = p + 2;
    return (uint32_t(b) << 8 | p[1]) - 0x8080;
}

void EncodeEUC(uint32_t c, uint8_t** pos, uint8_t* end, bool* ok, tCodecState*) {
    if (c > 0xFFFF) { *ok = false; return; }  // JIS X 0212 has no two-byte EUC form here
    if (c < 0x80) {
        uint8_t b = uint8_t(c);
        PutBytes(pos, end, ok, &b, 1);
    } else if (c <= 0xFE) {
        uint8_t b[2] = {0x8E, uint8_t(c)};
        PutBytes(pos, end, ok, b, 2);
    } else {
        uint8_t b[2] = {uint8_t((c >> 8) | 0x80), uint8_t((c & 0xFF) | 0x80)};
        PutBytes(pos, end, ok, b, 2);
    }
}

// EUC-JP also carries JIS X 0212 behind the single shift 0x8F: three bytes, read as the code
// 0x10000 + row * 256 + cell that the JIS tables give those characters.
uint32_t DecodeEUCJP(const uint8_t** pos, const uint8_t* end, bool* ok, uint8_t* dstPos, tCodecState* st) {
    const uint8_t* p = *pos;
    if (p >= end || p[0] != 0x8F) return DecodeEUC(pos, end, ok, dstPos, st);
    if (end - p < 3) { *ok = false; return 0; }
    if (p[1] < 0xA1 || p[1] == 0xFF || p[2] < 0xA1 || p[2] == 0xFF) {  // not a JIS X 0212 code
        *pos = p + 1;
        return kCSMalformed;
    }
    *pos = p + 3;
    return 0x10000 + ((uint32_t(p[1]) << 8 | p[2]) - 0x8080);
}

void EncodeEUCJP(uint32_t c, uint8_t** pos, uint8_t* end, bool* ok, tCodecState* st) {
    if (c < 0x10000) return EncodeEUC(c, pos, end, ok, st);
    if (c > 0x1FFFF) { *ok = false; return; }
    uint8_t b[3] = {0x8F, uint8_t(((c >> 8) & 0xFF) | 0x80), uint8_t((c & 0xFF) | 0x80)};
    PutBytes(pos, end, ok, b, 3);
}

// ---- ISO-2022 ----
namespace {

// kForeignSingle and kForeignDouble: Korean and Chinese text whose G1 holds a set the page lacks
// (CNS 11643 in Chinese mail), outside and inside SO. The designation lasts to the end of the
// line, so the whole stretch counts as one run: a piece cut inside it is given back from the
// designation, which the next piece must see again.
enum : uint8_t { kSingle = 0, kKatakana = 1, kDouble = 2, kUnknown = 4, kForeignSingle = 5, kForeignDouble = 6 };

inline uint8_t SingleFinal(uint8_t F) { return F == 0x42 ? 'J' : F == 0x43 ? 'B' : 'T'; }

inline void Save(tCodecState* st, const uint8_t* src, uint8_t* dst) {
    st->savedSrc = src;
    st->savedDst = dst;
}

}  // namespace

uint8_t ISO2022Final(uint16_t cp) {
    switch (cp) {
    case 20002: return 0x42;
    case 20003: return 0x43;
    case 20004: return 0x41;
    default: return 0;
    }
}

uint32_t DecodeISO2022(const uint8_t** pos, const uint8_t* end, bool* ok, uint8_t* dstPos, tCodecState* st) {
    const uint8_t* p = *pos;
    if (!st || p >= end) { *ok = false; return 0; }
    const uint8_t F = st->finalByte;
    // Korean and Chinese mail designates its double-byte set into G1 (ESC $ ) F) and shifts into
    // it with SO and back with SI; the page names the set, so SO alone selects it.
    const bool shifts = F == 0x43 || F == 0x41;
    for (;;) {
        if (shifts && p < end && *p == 0x0E && st->mode != kKatakana) {
            if (st->mode == kForeignSingle || st->mode == kForeignDouble) {
                st->mode = kForeignDouble;
            } else {
                Save(st, p, dstPos);
                st->mode = kDouble;
            }
            *pos = ++p;
            continue;
        }
        if (shifts && p < end && *p == 0x0F) {
            *pos = ++p;
            if (st->mode != kDouble && st->mode != kForeignDouble) continue;  // already unshifted: a no-op
            if (st->mode == kForeignDouble) {
                st->mode = kForeignSingle;
                continue;
            }
            st->mode = kSingle;
            Save(st, p, dstPos);
            continue;
        }
        if (!(p < end && *p == 0x1B)) break;
        if (end - p < 3) { *ok = false; return 0; }
        uint8_t a = p[1], b = p[2];
        if (shifts && (a == 'N' || a == 'O')) {
            // A single shift to G2 or G3 (CNS 11643 planes): one character of no set of the page.
            if (end - p < 4) { *ok = false; return 0; }
            bool whole = b >= 0x21 && b <= 0x7E && p[3] >= 0x21 && p[3] <= 0x7E;
            *pos = p + (whole ? 4 : 2);
            return kCSMalformed;
        }
        if (shifts && a == '$' && b == ')') {
            // G1 designation: the page's own set, or one it lacks.
            if (end - p < 4) { *ok = false; return 0; }
            bool own = p[3] == F;
            if (own && st->mode == kForeignSingle) {
                st->mode = kSingle;
                p += 4;
                Save(st, p, dstPos);
            } else {
                if (own && st->mode == kForeignDouble) st->mode = kDouble;
                if (!own && (st->mode == kSingle || st->mode == kUnknown)) {
                    Save(st, p, dstPos);
                    st->mode = kForeignSingle;
                }
                if (!own && st->mode == kDouble) st->mode = kForeignDouble;
                p += 4;
            }
        } else if (a == '$' && (b == ')' || b == '*' || b == '+')) {
            // A designation into G1-G3: no change of the current set.
            if (end - p < 4) { *ok = false; return 0; }
            p += 4;
        } else if (a == '(' && (st->mode == kForeignSingle || st->mode == kForeignDouble)) {
            p += 3;  // G0 again: G1 keeps its set to the end of the line
        } else if (a == '(') {
            if (b == 'I') {
                if (end - p == 3) {
                    st->mode = kSingle;
                    *ok = false;
                    return 0;
                }
                Save(st, p, dstPos);
                st->mode = kKatakana;
                p += 3;
            } else if (b == 'J' || b == 'T' || b == 'B' || b == 'H') {
                st->mode = kSingle;
                p += 3;
                Save(st, p, dstPos);
            } else {
                Save(st, p, dstPos);
                st->mode = kUnknown;
                p += 2;
            }
        } else if (a == '$' || a == '&') {
            size_t at = (b == '(') ? 3 : 2;  // offset of the final byte
            if (size_t(end - p) <= at) {
                Save(st, p, dstPos);
                *ok = false;
                return 0;
            }
            if (size_t(end - p) == at + 1) {  // the final byte ends the input
                Save(st, p, dstPos);
                *ok = false;
                return 0;
            }
            uint8_t fin = p[at];
            Save(st, p, dstPos);
            if (fin == F || (fin == '@' && F == 0x42)) {
                st->mode = kDouble;
                p += at + 1;
            } else {
                st->mode = kUnknown;
                p += at;
            }
        } else {
            Save(st, p, dstPos);
            st->mode = kUnknown;
            p += 1;
        }
        *pos = p;
    }
    if (p >= end) { *ok = false; return 0; }
    if (st->mode == kKatakana) {
        uint8_t b = *p;
        if (b == 0x0E) {
            if (end - p < 3) { *ok = false; return 0x0E; }
            *pos = p + 3;
            return p[1];
        }
        *pos = p + 1;
        return b > 0x7F ? b : b + 0x80u;
    }
    if (st->mode == kDouble) {
        if (end - p < 2) { *ok = false; return 0; }
        *pos = p + 2;
        return uint32_t(p[0]) << 8 | p[1];
    }
    if (st->mode == kForeignDouble) {
        if (end - p < 2) { *ok = false; return 0; }
        *pos = p + 2;
        return kCSMalformed;
    }
    if (st->mode == kForeignSingle && (*p == '\n' || *p == '\r')) st->mode = kSingle;  // the designation ends with the line
    if (st->mode == kUnknown || st->mode == kSingle) {
        if (st->mode == kUnknown) Save(st, p, dstPos);
    }
    *pos = p + 1;
    return *p;
}

namespace {

// Korean and Chinese text: G1 designation, SO and SI. The closing SI is one byte, kept in reserve
// while shifted.
void EncodeShiftingISO2022(uint32_t c, uint8_t** pos, uint8_t* end, bool* ok, tCodecState* st) {
    const bool korean = st->finalByte == 0x43;
    uint8_t* p = *pos;
    uint64_t room = uint64_t(end - p);
    const uint32_t hi = (c >> 8) & 0x7F, lo = c & 0x7F;
    if (c >= 0x80 && (hi < 0x21 || hi > 0x7E || lo < 0x21 || lo > 0x7E)) c = kCSSubstitute;  // no such character here
    if (c == 0x0E || c == 0x0F || c == 0x1B) c = kCSSubstitute;  // a reader would take it for a shift or an escape
    if (c < 0x80) {
        unsigned close = st->mode != kSingle ? 1 : 0;
        if (room < close + 1u) { *ok = false; return; }
        if (close) *p++ = 0x0F;
        st->mode = kSingle;
        *p++ = uint8_t(c);
        if (c == '\n' || c == '\r') {
            st->lineStart = p;
            if (!korean) st->designated = 0;  // a Chinese designation lasts to the end of its line
        }
        *pos = p;
        return;
    }
    unsigned announce = st->designated ? 0 : 4, open = st->mode == kDouble ? 0 : 1;
    if (room < announce + open + 2u + 1u) { *ok = false; return; }
    if (announce) {
        static const uint8_t kr[4] = {0x1B, '$', ')', 'C'}, cn[4] = {0x1B, '$', ')', 'A'};
        uint8_t* at = p;
        if (korean && st->lineStart && st->lineStart <= p) {
            // Once, at the start of the line: the text before it on the line moves up.
            at = st->lineStart;
            memmove(at + 4, at, size_t(p - at));
        }
        memcpy(at, korean ? kr : cn, 4);
        p += 4;
        st->designated = 1;
    }
    if (open) *p++ = 0x0E;
    st->mode = kDouble;
    *p++ = uint8_t(hi);
    *p++ = uint8_t(lo);
    *pos = p;
}

}  // namespace

void EncodeISO2022(uint32_t c, uint8_t** pos, uint8_t* end, bool* ok, tCodecState* st) {
    if (!st || c > 0xFFFF) { *ok = false; return; }
    const uint8_t F = st->finalByte;
    if (F == 0x43 || F == 0x41) {
        EncodeShiftingISO2022(c, pos, end, ok, st);
        return;
    }
    uint8_t* p = *pos;
    uint64_t room = uint64_t(end - p);
    if (c < 0x80) {
        if (st->mode != kSingle) {
            if (room < 4) { *ok = false; return; }
            p[0] = 0x1B; p[1] = '('; p[2] = SingleFinal(F);
            p += 3;
            st->mode = kSingle;
        } else if (room < 1) {
            *ok = false;
            return;
        }
        *p++ = uint8_t(c & 0x7F);
    } else if (c <= 0xFE) {
        if (st->mode == kKatakana) {
            if (room < 4) { *ok = false; return; }
        } else {
            if (room < 7) { *ok = false; return; }
            p[0] = 0x1B; p[1] = '('; p[2] = 'I';
            p += 3;
            st->mode = kKatakana;
        }
        *p++ = uint8_t(c & 0x7F);
    } else {
        if (st->mode == kDouble) {
            if (room < 5) { *ok = false; return; }
        } else if (F == 0x42) {
            if (room < 8) { *ok = false; return; }
            p[0] = 0x1B; p[1] = '$'; p[2] = 'B';
            p += 3;
            st->mode = kDouble;
        } else {
            if (room < 9) { *ok = false; return; }
            p[0] = 0x1B; p[1] = '$'; p[2] = '('; p[3] = F;
            p += 4;
            st->mode = kDouble;
        }
        *p++ = uint8_t((c >> 8) & 0x7F);
        *p++ = uint8_t(c & 0x7F);
    }
    *pos = p;
}

void FlushISO2022(uint8_t** dst, uint8_t* dstEnd, tCodecState* st) {
    if (st->mode == kSingle) return;
    if (st->finalByte == 0x43 || st->finalByte == 0x41) {
        if (dstEnd > *dst) *(*dst)++ = 0x0F;  // SI, from the encoder's reserve
        st->mode = kSingle;
        return;
    }
    if (dstEnd - *dst >= 3) {  // the reserve kept by the encoder
        uint8_t* p = *dst;
        p[0] = 0x1B; p[1] = '('; p[2] = SingleFinal(st->finalByte);
        *dst = p + 3;
    }
    st->mode = kSingle;
}
