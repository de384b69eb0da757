// Decoders and encoders of UTF-8, UTF-16 and UTF-32, byte-order marks, and the single-byte codec.
#include "charset/engine.h"
#include "zp/zp_endian.h"
#include "codec_inline.h"

using cs::IsScalar;

// The destination pointer and the state go unused: they are there to fit the signature that
// GetCharDecoder hands out. On ok = false the position is unchanged, so a sequence cut by the end
// can be offered again with more input.
uint32_t DecodeUTF8(const uint8_t** pos, const uint8_t* end, bool* ok, uint8_t*, tCodecState*) {
    return cs::DecodeUTF8Inline(pos, end, ok);
}

void EncodeUTF8(uint32_t c, uint8_t** pos, uint8_t* end, bool* ok, tCodecState*) {
    // Replaced before the length is chosen, so the room check below measures the substitute and no
    // surrogate is ever written as three bytes.
    if (!IsScalar(c)) c = kCSSubstitute;
    uint8_t* p = *pos;
    uint64_t room = uint64_t(end - p);
    if (c < 0x80) {
        // Every branch checks its full length before the first write: on failure neither the
        // buffer nor *pos has changed, and the caller never sees half a character.
        if (room < 1) { *ok = false; return; }
        p[0] = uint8_t(c);
        *pos = p + 1;
    } else if (c < 0x800) {
        if (room < 2) { *ok = false; return; }
        p[0] = uint8_t(0xC0 | (c >> 6));
        p[1] = uint8_t(0x80 | (c & 0x3F));
        *pos = p + 2;
    } else if (c < 0x10000) {
        if (room < 3) { *ok = false; return; }
        // For U+20AC: 0x20AC >> 12 is 2, giving 0xE2; the middle six bits are 2, giving 0x82; the
        // low six are 0x2C, giving 0xAC.
        p[0] = uint8_t(0xE0 | (c >> 12));
        p[1] = uint8_t(0x80 | ((c >> 6) & 0x3F));
        p[2] = uint8_t(0x80 | (c & 0x3F));
        *pos = p + 3;
    } else {
        if (room < 4) { *ok = false; return; }
        // For U+1F600 the four groups are 0, 0x1F, 0x18 and 0, which gives F0 9F 98 80.
        p[0] = uint8_t(0xF0 | (c >> 18));
        p[1] = uint8_t(0x80 | ((c >> 12) & 0x3F));
        p[2] = uint8_t(0x80 | ((c >> 6) & 0x3F));
        p[3] = uint8_t(0x80 | (c & 0x3F));
        *pos = p + 4;
    }
}

namespace {

template <bool BE>
inline uint32_t Unit16(const uint8_t* p) {
    return BE ? ZPGetBE16(p) : ZPGetLE16(p);
}

template <bool BE>
inline void PutUnit16(uint8_t* p, uint32_t u) {
    if (BE) ZPPutBE16(p, uint16_t(u));
    else ZPPutLE16(p, uint16_t(u));
}

template <bool BE>
uint32_t DecodeUTF16(const uint8_t** pos, const uint8_t* end, bool* ok) {
    const uint8_t* p = *pos;
    // A single leftover byte is not malformed but incomplete, so it stays unread.
    if (end - p < 2) {
        *ok = false;
        return 0;
    }
    uint32_t u = Unit16<BE>(p);
    // Only this one unit is consumed, so decoding resumes at the unit right after it.
    if (u >= 0xDC00 && u <= 0xDFFF) {  // lone low surrogate
        *pos = p + 2;
        return kCSMalformed;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
        if (end - p < 4) {
            *ok = false;  // the pair may continue in the next piece
            return 0;
        }
        uint32_t lo = Unit16<BE>(p + 2);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
            *pos = p + 4;
            // Each half carries ten bits: D83D DE00 gives 0x3D << 10 | 0x200 = 0xF600, and adding
            // 0x10000 gives U+1F600.
            return (((u & 0x3FF) << 10) | (lo & 0x3FF)) + 0x10000;
        }
        *pos = p + 2;  // lone high surrogate; the next unit is read again
        return kCSMalformed;
    }
    *pos = p + 2;
    return u;
}

template <bool BE>
void EncodeUTF16(uint32_t c, uint8_t** pos, uint8_t* end, bool* ok) {
    if (!IsScalar(c)) c = kCSSubstitute;
    uint8_t* p = *pos;
    if (c > 0xFFFF) {
        // Room for both units is required up front; otherwise a high surrogate could be left
        // without its partner.
        if (end - p < 4) { *ok = false; return; }
        // IsScalar has capped c at 0x10FFFF, so the difference is at most 0xFFFFF and the shift
        // leaves ten bits. The low half needs no subtraction because the low ten bits of 0x10000
        // are zero.
        PutUnit16<BE>(p, 0xD800 | ((c - 0x10000) >> 10));
        PutUnit16<BE>(p + 2, 0xDC00 | (c & 0x3FF));
        *pos = p + 4;
    } else {
        if (end - p < 2) { *ok = false; return; }
        PutUnit16<BE>(p, c);
        *pos = p + 2;
    }
}

template <bool BE>
uint32_t DecodeUTF32(const uint8_t** pos, const uint8_t* end, bool* ok) {
    const uint8_t* p = *pos;
    if (end - p < 4) {
        *ok = false;
        return 0;
    }
    uint32_t c = BE ? ZPGetBE32(p) : ZPGetLE32(p);
    *pos = p + 4;
    // A bad value still uses up its four bytes, which keeps the reader aligned and moving forward.
    return IsScalar(c) ? c : kCSMalformed;
}

template <bool BE>
void EncodeUTF32(uint32_t c, uint8_t** pos, uint8_t* end, bool* ok) {
    if (!IsScalar(c)) c = kCSSubstitute;
    uint8_t* p = *pos;
    if (end - p < 4) { *ok = false; return; }
    if (BE) ZPPutBE32(p, c);
    else ZPPutLE32(p, c);
    *pos = p + 4;
}

}  // namespace

uint32_t DecodeUTF16LE(const uint8_t** pos, const uint8_t* end, bool* ok, uint8_t*, tCodecState*) {
    return DecodeUTF16<false>(pos, end, ok);
}
uint32_t DecodeUTF16BE(const uint8_t** pos, const uint8_t* end, bool* ok, uint8_t*, tCodecState*) {
    return DecodeUTF16<true>(pos, end, ok);
}
uint32_t DecodeUTF32LE(const uint8_t** pos, const uint8_t* end, bool* ok, uint8_t*, tCodecState*) {
    return DecodeUTF32<false>(pos, end, ok);
}
uint32_t DecodeUTF32BE(const uint8_t** pos, const uint8_t* end, bool* ok, uint8_t*, tCodecState*) {
    return DecodeUTF32<true>(pos, end, ok);
}
void EncodeUTF16LE(uint32_t c, uint8_t** pos, uint8_t* end, bool* ok, tCodecState*) { EncodeUTF16<false>(c, pos, end, ok); }
void EncodeUTF16BE(uint32_t c, uint8_t** pos, uint8_t* end, bool* ok, tCodecState*) { EncodeUTF16<true>(c, pos, end, ok); }
void EncodeUTF32LE(uint32_t c, uint8_t** pos, uint8_t* end, bool* ok, tCodecState*) { EncodeUTF32<false>(c, pos, end, ok); }
void EncodeUTF32BE(uint32_t c, uint8_t** pos, uint8_t* end, bool* ok, tCodecState*) { EncodeUTF32<true>(c, pos, end, ok); }

// Returns the raw byte in the page's own numbering; no mapping to Unicode happens here.
uint32_t DecodeSingleByte(const uint8_t** pos, const uint8_t* end, bool* ok, uint8_t*, tCodecState*) {
    const uint8_t* p = *pos;
    if (p >= end) {
        *ok = false;
        return 0;
    }
    *pos = p + 1;
    return *p;
}

void EncodeSingleByte(uint32_t c, uint8_t** pos, uint8_t* end, bool* ok, tCodecState*) {
    uint8_t* p = *pos;
    // Unlike the Unicode encoders, this one substitutes nothing: a value above 0xFF fails just
    // like a full buffer, with *pos unchanged.
    if (p >= end || c > 0xFF) {
        *ok = false;
        return;
    }
    *p = uint8_t(c);
    *pos = p + 1;
}

// Never returns null: any page not listed falls to the single-byte codec. OneBytePerChar compares
// this result with DecodeSingleByte to allow conversion in place, so a page whose characters can
// take more than one byte needs its own case.
CharDecoder GetCharDecoder(uint16_t cp) {
    switch (cp) {
    case kCPUTF8: return DecodeUTF8;
    case kCPUTF16LE: return DecodeUTF16LE;
    case kCPUTF16BE: return DecodeUTF16BE;
    case kCPUTF32LE: return DecodeUTF32LE;
    case kCPUTF32BE: return DecodeUTF32BE;
    case kCPUTF7: return DecodeUTF7;
    case 932: case 10001: return DecodeShiftJIS;
    case 950: case 936: case 949: case 1361: case 20014: return DecodeDBCS;
    case 10002: case 10003: case 10025: return DecodeMacDBCS;
    case 20001: return DecodeEUCJP;
    case 20009: case 20013: return DecodeEUC;
    case 20002: case 20003: case 20004: return DecodeISO2022;
    default: return DecodeSingleByte;
    }
}

// The pages are grouped differently from the decoders: 932 and 950 share an encoder here but not a
// decoder. A new page has to be placed in both switches.
CharEncoder GetCharEncoder(uint16_t cp) {
    switch (cp) {
    case kCPUTF8: return EncodeUTF8;
    case kCPUTF16LE: return EncodeUTF16LE;
    case kCPUTF16BE: return EncodeUTF16BE;
    case kCPUTF32LE: return EncodeUTF32LE;
    case kCPUTF32BE: return EncodeUTF32BE;
    case kCPUTF7: return EncodeUTF7;
    case 932: case 10001: case 950: case 10002: return EncodeWideDBCS;
    case 936: case 949: case 1361: case 20014: case 10003: case 10025: return EncodeDBCS;
    case 20001: return EncodeEUCJP;
    case 20009: case 20013: return EncodeEUC;
    case 20002: case 20003: case 20004: return EncodeISO2022;
    default: return EncodeSingleByte;
    }
}

// Returns the number of bytes skipped. With no mark it returns 0 and leaves the pointer, the
// length and the caller's code page as they were.
uint32_t SkipSourceBOM(const uint8_t** src, uint64_t* len, uint16_t* cp) {
    const uint8_t* s = *src;
    uint64_t n = *len;
    uint32_t mark = 0;
    uint16_t page = 0;
    // The four-byte marks must be tested first, because FF FE 00 00 also starts with the UTF-16LE
    // mark. As a result, UTF-16LE text whose mark is followed by U+0000 is taken for UTF-32LE.
    if (n >= 4 && s[0] == 0 && s[1] == 0 && s[2] == 0xFE && s[3] == 0xFF) { mark = 4; page = kCPUTF32BE; }
    else if (n >= 4 && s[0] == 0xFF && s[1] == 0xFE && s[2] == 0 && s[3] == 0) { mark = 4; page = kCPUTF32LE; }
    else if (n >= 2 && s[0] == 0xFE && s[1] == 0xFF) { mark = 2; page = kCPUTF16BE; }
    else if (n >= 2 && s[0] == 0xFF && s[1] == 0xFE) { mark = 2; page = kCPUTF16LE; }
    else if (n >= 3 && s[0] == 0xEF && ((s[1] == 0xBB && s[2] == 0xBF) || (s[1] == 0xBF && s[2] == 0xBE))) {
        // Besides EF BB BF, the form EF BF BE is accepted, which is U+FFFE, the byte-swapped mark,
        // written in UTF-8.
        mark = 3;
        page = kCPUTF8;
    }
    if (mark) {
        *src = s + mark;
        *len = n - mark;
        *cp = page;
    }
    return mark;
}

// Returns the bytes written and advances *dst by as many. 0 means either that the page has no mark
// here, as with UTF-7 and the non-Unicode pages, or that the mark did not fit.
uint32_t WriteDestBOM(uint8_t** dst, uint64_t room, uint16_t cp) {
    static const uint8_t kLE16[] = {0xFF, 0xFE}, kBE16[] = {0xFE, 0xFF};
    static const uint8_t kLE32[] = {0xFF, 0xFE, 0, 0}, kBE32[] = {0, 0, 0xFE, 0xFF};
    static const uint8_t kU8[] = {0xEF, 0xBB, 0xBF};
    const uint8_t* m = nullptr;
    uint32_t n = 0;
    switch (cp) {
    case kCPUTF16LE: m = kLE16; n = 2; break;
    case kCPUTF16BE: m = kBE16; n = 2; break;
    case kCPUTF32LE: m = kLE32; n = 4; break;
    case kCPUTF32BE: m = kBE32; n = 4; break;
    case kCPUTF8: m = kU8; n = 3; break;
    default: return 0;
    }
    // A mark is written whole or not at all, since a partial one would be read as text.
    if (room < n) return 0;
    for (uint32_t i = 0; i < n; ++i) (*dst)[i] = m[i];
    *dst += n;
    return n;
}
