// The conversion engine: the four fronts (into, out of and between Unicode forms, and between two
// other pages through Unicode), the driver loop with line ends and restartable partial input, and
// the choice of a target page for Unicode text.
#include "charset/engine.h"
#include "charset/cptext.h"

#include <cstring>

namespace {

struct DriverArgs {
    const uint8_t* src;
    uint64_t srcLen;
    uint8_t* dst;
    uint64_t dstSize;
    CharDecoder dec;
    CharEncoder enc;
    tCodecState* decState;
    tCodecState* encState;
    const tUnicodeTranslator* first;   // applied after decoding (to-Unicode of a non-Unicode source)
    const tUnicodeTranslator* second;  // applied before encoding (from-Unicode of a non-Unicode target)
    LineEndMode lineEnd;               // 5: CR and LF are ordinary characters
    uint8_t flags;
};

inline bool MapThrough(const tUnicodeTranslator* t, uint32_t* c) {
    if (!t) return true;
    uint32_t out;
    if (t->Map(*c, &out)) {
        *c = out;
        return true;
    }
    return false;
}

// Writes one line end; on a short destination nothing stays written and false is returned.
bool EmitLineEnd(const DriverArgs& a, uint8_t** d, uint8_t* dend) {
    uint8_t* save = *d;
    bool ok = true;
    if (a.lineEnd == kLineEndCRLF) {
        a.enc('\r', d, dend, &ok, a.encState);
        if (ok) a.enc('\n', d, dend, &ok, a.encState);
    } else if (a.lineEnd == kLineEndCR) {
        a.enc('\r', d, dend, &ok, a.encState);
    } else {
        a.enc('\n', d, dend, &ok, a.encState);
    }
    if (!ok) *d = save;
    return ok;
}

// Fast path: a single-byte source through a to-Unicode table into UTF-8, no line-end work.
// Builds nothing: looks each byte up and writes its UTF-8 form.
uint64_t SingleByteToUTF8(DriverArgs& a, uint64_t* consumed) {
    const uint8_t* s = a.src;
    const uint8_t* send = s + a.srcLen;
    uint8_t* d = a.dst;
    uint8_t* dend = d + a.dstSize;
    const bool strict = a.flags & kCSFlagStrict;
    while (s < send) {
        uint32_t c = *s;
        if (c >= 0x80 || a.first->kind != 0) {
            if (!a.first->Map(c, &c)) {
                if (strict) break;
                c = kCSSubstitute;
            }
        }
        if (c < 0x80) {
            if (d >= dend) break;
            *d++ = uint8_t(c);
        } else {
            bool ok = true;
            EncodeUTF8(c, &d, dend, &ok, nullptr);
            if (!ok) break;
        }
        ++s;
    }
    *consumed = uint64_t(s - a.src);
    return uint64_t(d - a.dst);
}

// The plain driver: decode, map, encode, one character at a time. Returns bytes written and sets
// *consumed. Stops before a character that does not fit, a cut character at the end of an
// incomplete source, a CR whose partner may follow, and (strict) before malformed or unmappable
// input.
uint64_t RunDriver(DriverArgs& a, uint64_t* consumed) {
    if (a.lineEnd == kLineEndNone && a.first && !a.second && a.dec == DecodeSingleByte && a.enc == EncodeUTF8)
        return SingleByteToUTF8(a, consumed);

    const uint8_t* pos = a.src;
    const uint8_t* end = a.src + a.srcLen;
    const uint8_t* committed = pos;
    uint8_t* d = a.dst;
    uint8_t* dend = a.dst + a.dstSize;
    const bool complete = a.flags & kCSFlagComplete;
    const bool strict = a.flags & kCSFlagStrict;
    const bool lines = a.lineEnd != kLineEndNone && a.lineEnd != kLineEndKeep;
    bool ok = true;

    while (ok && pos < end && d < dend) {
        committed = pos;
        uint32_t c = a.dec(&pos, end, &ok, d, a.decState);
        if (!ok) {
            // Cut by the end of the input: final when the source is complete.
            if (!complete || strict) {
                pos = committed;
                break;
            }
            ok = true;
            pos = end;
            c = kCSMalformed;
        }
        if (c == kCSMalformed) {
            if (strict) {
                pos = committed;
                ok = false;
                break;
            }
            // SUB is written as the target's code 26, like a translator's answer for an unmappable code.
            bool wok = true;
            a.enc(kCSSubstitute, &d, dend, &wok, a.encState);
            if (!wok) {
                pos = committed;
                ok = false;
            }
            continue;
        }
        if (lines && c == '\r') {
            const uint8_t* look = pos;
            bool lok = true;
            uint32_t next = a.dec(&look, end, &lok, d, a.decState);
            if (!lok && !complete) {
                pos = committed;  // the LF may come with the next piece
                ok = false;
                break;
            }
            if (lok && next == '\n') pos = look;
            if (!EmitLineEnd(a, &d, dend)) {
                pos = committed;
                ok = false;
            }
            continue;
        }
        if (lines && c == '\n') {
            if (!EmitLineEnd(a, &d, dend)) {
                pos = committed;
                ok = false;
            }
            continue;
        }
        uint32_t m = c;
        if (!MapThrough(a.first, &m) || !MapThrough(a.second, &m)) {
            if (strict) {
                pos = committed;
                ok = false;
                break;
            }
            m = kCSSubstitute;
        }
        a.enc(m, &d, dend, &ok, a.encState);
        if (!ok) pos = committed;
    }
    *consumed = uint64_t(pos - a.src);
    return uint64_t(d - a.dst);
}

bool BadArgs(const void* src, uint64_t* srcLen, const void* dst, uint64_t dstSize) {
    if (!src || !srcLen || !dst || dstSize == 0) {
        if (srcLen) *srcLen = 0;
        return true;
    }
    return false;
}

// Step 3 of the fronts: a NUL-terminated source reserves the target's terminator.
bool TakeNulTerminated(const void* src, uint64_t* srcLen, uint16_t srcCP, uint16_t dstCP, uint64_t* dstSize,
                       uint32_t* nul, uint8_t* flags) {
    *nul = 0;
    if (*srcLen != kCSNulTerminated) return true;
    uint32_t n = CPNulSize(dstCP);
    if (*dstSize < n) {
        *srcLen = 0;
        return false;
    }
    *dstSize -= n;
    *nul = n;
    *srcLen = StrSizeCP(src, srcCP);
    *flags |= kCSFlagComplete;
    return true;
}

// Driver call shared by the fronts, then the terminator. Returns the total written.
uint64_t Finish(DriverArgs& a, bool canRun, const uint8_t* dstStart, uint8_t* dstPos, uint64_t mark,
                uint64_t* srcLen, uint32_t nul) {
    uint64_t written = 0, consumed = 0;
    if (canRun && a.srcLen) written = RunDriver(a, &consumed);
    *srcLen = mark + consumed;
    uint8_t* p = dstPos + written;
    for (uint32_t i = 0; i < nul; ++i) *p++ = 0;
    return uint64_t(p - dstStart);
}

int32_t ResolveIntoUnicode(int32_t lineEnd, uint16_t srcCP) {
    if (lineEnd == kLineEndSource) return DefaultLineEndMode(srcCP);
    if (lineEnd == kLineEndTarget) return kLineEndCRLF;
    if (lineEnd == kLineEndKeep) return kLineEndNone;
    return lineEnd;
}

}  // namespace

uint64_t ConvertToUnicodeForm(const void* src, uint64_t* srcLen, uint16_t srcCP, void* dst, uint64_t dstSize,
                              uint16_t dstCP, NormalizationForm norm, uint8_t flags, LineEndMode lineEnd) {
    if (BadArgs(src, srcLen, dst, dstSize) || IsUnicodeCP(srcCP) || !IsUnicodeCP(dstCP)) {
        if (srcLen) *srcLen = 0;
        return 0;
    }
    lineEnd = ResolveIntoUnicode(lineEnd, srcCP);
    uint32_t nul;
    if (!TakeNulTerminated(src, srcLen, srcCP, dstCP, &dstSize, &nul, &flags)) return 0;
    uint8_t* d = static_cast<uint8_t*>(dst);
    if (flags & kCSFlagWriteBOM) {
        uint32_t m = WriteDestBOM(&d, dstSize, dstCP);
        if (!m) {
            for (uint32_t i = 0; i < nul; ++i) d[i] = 0;
            return nul;
        }
        dstSize -= m;
    }
    DriverArgs a{static_cast<const uint8_t*>(src), *srcLen, d, dstSize, GetCharDecoder(srcCP), GetCharEncoder(dstCP),
                 nullptr, nullptr, FindToUnicodeTranslator(srcCP), nullptr, lineEnd, uint8_t(flags & (kCSFlagComplete | kCSFlagStrict))};
    bool canRun = a.dec && a.enc && a.first;
    return Finish(a, canRun, static_cast<uint8_t*>(dst), d, 0, srcLen, nul);
}

uint64_t ConvertFromUnicodeForm(const void* src, uint64_t* srcLen, uint16_t* srcCP, void* dst, uint64_t dstSize,
                                uint16_t* dstCP, NormalizationForm norm, uint8_t flags, LineEndMode lineEnd) {
    if (BadArgs(src, srcLen, dst, dstSize) || !srcCP || !dstCP || !IsUnicodeCP(*srcCP) || IsUnicodeCP(*dstCP)) {
        if (srcLen) *srcLen = 0;
        return 0;
    }
    if (lineEnd == kLineEndSource) lineEnd = kLineEndCRLF;
    else if (lineEnd == kLineEndTarget) lineEnd = DefaultLineEndMode(*dstCP);
    else if (lineEnd == kLineEndKeep) lineEnd = kLineEndNone;
    uint32_t nul;
    if (!TakeNulTerminated(src, srcLen, *srcCP, *dstCP, &dstSize, &nul, &flags)) return 0;
    const uint8_t* s = static_cast<const uint8_t*>(src);
    uint64_t mark = 0;
    if (flags & kCSFlagReadBOM) mark = SkipSourceBOM(&s, srcLen, srcCP);
    if (*srcLen && (*dstCP == 0 || *dstCP == kCPDefault)) {
        if (!ChooseTargetCodePage(s, *srcLen, *srcCP, dstCP, norm))
            *dstCP = NativeCPIsMultiByte ? PreferredMultiByteCP : PreferredSingleByteCP;
    }
    uint8_t* d = static_cast<uint8_t*>(dst);
    DriverArgs a{s, *srcLen, d, dstSize, GetCharDecoder(*srcCP), GetCharEncoder(*dstCP), nullptr, nullptr,
                 nullptr, IsUnicodeCP(*dstCP) ? nullptr : FindFromUnicodeTranslator(*dstCP), lineEnd,
                 uint8_t(flags & (kCSFlagComplete | kCSFlagStrict))};
    bool canRun = a.dec && a.enc && (a.second || IsUnicodeCP(*dstCP));
    return Finish(a, canRun, d, d, mark, srcLen, nul);
}

uint64_t ConvertUnicodeForms(const void* src, uint64_t* srcLen, uint16_t* srcCP, void* dst, uint64_t dstSize,
                             uint16_t dstCP, NormalizationForm norm, uint8_t flags, LineEndMode lineEnd) {
    if (BadArgs(src, srcLen, dst, dstSize) || !srcCP || !IsUnicodeCP(*srcCP) || !IsUnicodeCP(dstCP)) {
        if (srcLen) *srcLen = 0;
        return 0;
    }
    if (lineEnd == kLineEndSource || lineEnd == kLineEndTarget) lineEnd = kLineEndCRLF;
    else if (lineEnd == kLineEndKeep) lineEnd = kLineEndNone;
    uint32_t nul;
    if (!TakeNulTerminated(src, srcLen, *srcCP, dstCP, &dstSize, &nul, &flags)) return 0;
    const uint8_t* s = static_cast<const uint8_t*>(src);
    uint64_t mark = 0;
    if (flags & kCSFlagReadBOM) {
        mark = SkipSourceBOM(&s, srcLen, srcCP);
        if (!mark && *srcCP == kCPUTF16BE && *srcLen && s[0] != 0) *srcCP = kCPUTF16LE;
    }
    uint8_t* d = static_cast<uint8_t*>(dst);
    if (flags & kCSFlagWriteBOM) {
        uint32_t m = WriteDestBOM(&d, dstSize, dstCP);
        if (!m) {
            for (uint32_t i = 0; i < nul; ++i) d[i] = 0;
            *srcLen = 0;  // nothing was converted: say so rather than claim the whole source
            return nul;
        }
        dstSize -= m;
    }
    DriverArgs a{s, *srcLen, d, dstSize, GetCharDecoder(*srcCP), GetCharEncoder(dstCP), nullptr, nullptr,
                 nullptr, nullptr, lineEnd, uint8_t(flags & (kCSFlagComplete | kCSFlagStrict))};
    bool canRun = a.dec && a.enc;
    return Finish(a, canRun, static_cast<uint8_t*>(dst), d, mark, srcLen, nul);
}

uint64_t UnicodeConvert(const void* src, uint64_t* srcLen, uint16_t* srcCP, void* dst, uint64_t dstSize,
                        uint16_t dstCP, NormalizationForm norm, uint8_t flags, LineEndMode lineEnd) {
    return ConvertUnicodeForms(src, srcLen, srcCP, dst, dstSize, dstCP, norm, flags, lineEnd);
}

uint64_t ConvertMultiByte(const void* src, uint64_t* srcLen, uint16_t srcCP, void* dst, uint64_t dstSize,
                          uint16_t* dstCP, LineEndMode, uint8_t flags) {
    if (BadArgs(src, srcLen, dst, dstSize) || !dstCP || IsUnicodeCP(srcCP) || IsUnicodeCP(*dstCP)) {
        if (srcLen) *srcLen = 0;
        return 0;
    }
    uint32_t nul;
    if (!TakeNulTerminated(src, srcLen, srcCP, *dstCP, &dstSize, &nul, &flags)) return 0;
    uint8_t* d = static_cast<uint8_t*>(dst);
    DriverArgs a{static_cast<const uint8_t*>(src), *srcLen, d, dstSize, GetCharDecoder(srcCP), GetCharEncoder(*dstCP),
                 nullptr, nullptr, FindToUnicodeTranslator(srcCP), FindFromUnicodeTranslator(*dstCP), kLineEndNone,
                 uint8_t(flags & (kCSFlagComplete | kCSFlagStrict))};
    bool canRun = a.dec && a.enc && a.first && a.second;
    return Finish(a, canRun, d, d, 0, srcLen, nul);
}
