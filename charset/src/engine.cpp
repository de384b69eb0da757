// The conversion engine: the four fronts (into, out of and between Unicode forms, and between two
// other pages through Unicode), the driver loop with line ends and restartable partial input, and
// the choice of a target page for Unicode text.
#include "charset/engine.h"
#include "charset/normalize.h"
#include "charset/cptext.h"
#include "codec_inline.h"

#include <unicode/unorm2.h>

#include <cstring>
#include <vector>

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
    uint16_t srcCP = 0, dstCP = 0;
    int32_t normForm = 0;  // 1 NFC, 2 NFD, 3 NFKC, 4 NFKD applied to the decoded text; 0 none
};

// The largest code the target page's encoder can write: a translator's answer beyond it (a JIS X
// 0212 code for Shift-JIS, say) is a character the page cannot hold.
inline uint32_t MaxCode(uint16_t cp) {
    if (IsUnicodeCP(cp)) return 0x10FFFF;
    CharEncoder enc = GetCharEncoder(cp);
    return enc == EncodeSingleByte ? 0xFF : enc == EncodeEUCJP ? 0x1FFFF : 0xFFFF;
}

inline bool MapThrough(const tUnicodeTranslator* t, uint32_t* c) {
    if (!t) return true;
    uint32_t out;
    if (t->Map(*c, &out)) {
        *c = out;
        return true;
    }
    return false;
}

// Encodes one code; when the encoder opens a shifted run, remembers the source position of the
// character that opened it so that a run dropped at the end takes its characters back. A Korean
// ISO-2022 encoder announces its set once, at the start of the line: the output of the line so
// far moves up, and so does a decoder run's saved output position within it.
inline void Encode(const DriverArgs& a, uint32_t c, uint8_t** d, uint8_t* dend, bool* ok, const uint8_t* at) {
    if (!a.encState) {
        a.enc(c, d, dend, ok, nullptr);
        return;
    }
    uint8_t was = a.encState->mode, announced = a.encState->designated;
    uint8_t* line = a.encState->lineStart;
    a.enc(c, d, dend, ok, a.encState);
    if (!was && a.encState->mode) a.encState->savedSrc = at;
    if (!announced && a.encState->designated && a.encState->finalByte == 0x43 && line && a.decState &&
        a.decState->savedDst > line)
        a.decState->savedDst += 4;
}

// Writes one line end; on a short destination nothing stays written and false is returned.
// The encoder's state goes back with the output: a shift closed by the CR of a CR LF that did not
// fit is still open.
bool EmitLineEnd(const DriverArgs& a, uint8_t** d, uint8_t* dend) {
    uint8_t* save = *d;
    tCodecState state{};
    if (a.encState) state = *a.encState;
    bool ok = true;
    if (a.lineEnd == kLineEndCRLF) {
        a.enc('\r', d, dend, &ok, a.encState);
        if (ok) a.enc('\n', d, dend, &ok, a.encState);
    } else if (a.lineEnd == kLineEndCR) {
        a.enc('\r', d, dend, &ok, a.encState);
    } else {
        a.enc('\n', d, dend, &ok, a.encState);
    }
    if (!ok) {
        *d = save;
        if (a.encState) *a.encState = state;
    }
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

// Fast run for UTF-8 sources into UTF-8 or UTF-16 without translators: takes every well-formed
// character up to the first CR or LF (when line ends are converted), malformed or cut sequence,
// or full destination, and leaves those to the general loop.
enum class FastOut { None, UTF8, UTF16LE, UTF16BE, SingleByte };

template <FastOut K>
void FastUTF8Run(const uint8_t** pp, const uint8_t* end, uint8_t** dp, uint8_t* dend, bool lines,
                 const tUnicodeTranslator* to = nullptr) {
    const uint8_t* p = *pp;
    uint8_t* d = *dp;
    while (p < end) {
        uint8_t b = *p;
        if (b < 0x80) {
            if (lines && (b == '\r' || b == '\n')) break;
            if (K == FastOut::UTF8 || K == FastOut::SingleByte) {
                if (d >= dend) break;
                *d++ = b;
            } else {
                if (dend - d < 2) break;
                if (K == FastOut::UTF16LE) { d[0] = b; d[1] = 0; }
                else { d[0] = 0; d[1] = b; }
                d += 2;
            }
            ++p;
            continue;
        }
        const uint8_t* q = p;
        bool ok = true;
        uint32_t c = cs::DecodeUTF8Inline(&q, end, &ok);
        if (!ok || c == kCSMalformed) break;
        if (K == FastOut::SingleByte) {
            // Into a single-byte page with an ASCII-based table: anything the table does not
            // map goes to the general loop.
            uint32_t m;
            if (d >= dend || !to->Map(c, &m) || m > 0xFF) break;
            *d++ = uint8_t(m);
            p = q;
            continue;
        }
        if (K == FastOut::UTF8) {
            size_t n = size_t(q - p);
            if (size_t(dend - d) < n) break;
            memcpy(d, p, n);
            d += n;
        } else if (c > 0xFFFF) {
            if (dend - d < 4) break;
            uint32_t hi = 0xD800 | ((c - 0x10000) >> 10), lo = 0xDC00 | (c & 0x3FF);
            if (K == FastOut::UTF16LE) { d[0] = uint8_t(hi); d[1] = uint8_t(hi >> 8); d[2] = uint8_t(lo); d[3] = uint8_t(lo >> 8); }
            else { d[0] = uint8_t(hi >> 8); d[1] = uint8_t(hi); d[2] = uint8_t(lo >> 8); d[3] = uint8_t(lo); }
            d += 4;
        } else {
            if (dend - d < 2) break;
            if (K == FastOut::UTF16LE) { d[0] = uint8_t(c); d[1] = uint8_t(c >> 8); }
            else { d[0] = uint8_t(c >> 8); d[1] = uint8_t(c); }
            d += 2;
        }
        p = q;
    }
    *pp = p;
    *dp = d;
}

// Fast run for double-byte and EUC sources into UTF-8 through the source translator's flat
// table: takes every character up to the first CR or LF (when line ends are converted), cut or
// malformed character, code without a mapping, or full destination, and leaves those to the
// general loop.
void FastDBCSRun(CharDecoder dec, const uint16_t* flat, const uint8_t** pp, const uint8_t* end, uint8_t** dp,
                 uint8_t* dend, bool lines) {
    const uint8_t* p = *pp;
    uint8_t* d = *dp;
    const bool sjis = dec == DecodeShiftJIS, euc = dec == DecodeEUC || dec == DecodeEUCJP,
               mac = dec == DecodeMacDBCS;
    while (p < end) {
        uint8_t b = *p;
        uint32_t code;
        const uint8_t* q;
        bool lead = sjis ? ((b >= 0x81 && b <= 0x9F) || b >= 0xE0)
                    : euc ? (b == 0 || b > 0x80)
                    : mac ? (b >= 0xA1 && b <= 0xFE)
                          : b > 0x80;
        if (lead) {
            if (end - p < 2) break;
            uint8_t t = p[1];
            if (euc) {
                if (b == 0x8E || b == 0x0E || b == 0x00) code = t;
                else if (t < 0x80 || b == 0x8F) break;  // JIS X 0212 goes to the general loop
                else code = (uint32_t(b) << 8 | t) - 0x8080;
            } else {
                code = uint32_t(b) << 8 | t;
            }
            q = p + 2;
        } else {
            code = b;
            if (lines && (b == '\r' || b == '\n')) break;
            q = p + 1;
        }
        uint32_t u = flat[code];
        if (u == 0 && code != 0) break;
        if (u < 0x80) {
            if (d >= dend) break;
            *d++ = uint8_t(u);
        } else if (u < 0x800) {
            if (dend - d < 2) break;
            d[0] = uint8_t(0xC0 | (u >> 6));
            d[1] = uint8_t(0x80 | (u & 0x3F));
            d += 2;
        } else {
            if (dend - d < 3) break;
            d[0] = uint8_t(0xE0 | (u >> 12));
            d[1] = uint8_t(0x80 | ((u >> 6) & 0x3F));
            d[2] = uint8_t(0x80 | (u & 0x3F));
            d += 3;
        }
        p = q;
    }
    *pp = p;
    *dp = d;
}

// The run of UTF-8 input the driver may copy or widen without decoding character by character:
// to UTF-8, UTF-16 or (through a table where ASCII maps to itself) a single-byte set.
FastOut ChooseFastOut(const DriverArgs& a) {
    if (a.dec == DecodeUTF8 && !a.first && !a.second) {
        if (a.enc == EncodeUTF8) return FastOut::UTF8;
        if (a.enc == EncodeUTF16LE) return FastOut::UTF16LE;
        if (a.enc == EncodeUTF16BE) return FastOut::UTF16BE;
    } else if (a.dec == DecodeUTF8 && !a.first && a.second && a.enc == EncodeSingleByte &&
               (a.second->kind == 0x8000 || a.second->kind == 0x800B)) {
        return FastOut::SingleByte;  // ASCII maps to itself in these tables
    }
    return FastOut::None;
}

// The flat table of a double-byte source converted to UTF-8 through one table, read in runs
// (FastDBCSRun); null for any other conversion.
const uint16_t* FlatDBCSTable(const DriverArgs& a) {
    if (a.first && !a.second && a.enc == EncodeUTF8 &&
        (a.dec == DecodeShiftJIS || a.dec == DecodeDBCS || a.dec == DecodeMacDBCS || a.dec == DecodeEUC ||
         a.dec == DecodeEUCJP))
        return a.first->FlatTable();
    return nullptr;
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
    tCodecState decState{}, encState{};
    encState.savedDst = a.dst;
    encState.savedSrc = a.src;
    encState.lineStart = a.dst;
    decState.savedDst = a.dst;  // a shift opened without saved positions goes back to the start
    decState.savedSrc = a.src;
    decState.finalByte = ISO2022Final(a.srcCP);
    encState.finalByte = ISO2022Final(a.dstCP);
    a.decState = &decState;
    a.encState = &encState;
    const bool shiftedSource = a.dec == DecodeUTF7 || a.dec == DecodeISO2022;
    tCodecState encAtRun = encState;  // the encoder where the decoder's open run began
    const uint32_t maxCode = MaxCode(a.dstCP);
    const FastOut fast = ChooseFastOut(a);
    const uint16_t* flatIn = FlatDBCSTable(a);

    while (ok && pos < end && d < dend) {
        if (fast != FastOut::None) {
            if (fast == FastOut::UTF8) FastUTF8Run<FastOut::UTF8>(&pos, end, &d, dend, lines);
            else if (fast == FastOut::SingleByte)
                FastUTF8Run<FastOut::SingleByte>(&pos, end, &d, dend, lines, a.second);
            else if (fast == FastOut::UTF16LE) FastUTF8Run<FastOut::UTF16LE>(&pos, end, &d, dend, lines);
            else FastUTF8Run<FastOut::UTF16BE>(&pos, end, &d, dend, lines);
            if (pos >= end || d >= dend) break;
        }
        if (flatIn) {
            FastDBCSRun(a.dec, flatIn, &pos, end, &d, dend, lines);
            if (pos >= end || d >= dend) break;
        }
        committed = pos;
        const uint8_t* runBefore = decState.savedSrc;
        uint32_t c = a.dec(&pos, end, &ok, d, a.decState);
        if (shiftedSource && decState.savedSrc != runBefore) encAtRun = encState;
        if (!ok) {
            if (shiftedSource && decState.mode != 0) {
                // The input ended inside a run: it is closed with the text when the source is
                // complete, and given back otherwise (below).
                const uint8_t* stopped = pos;
                pos = complete ? end : committed;
                bool loneHigh = (decState.high & 0xFFFF) && !(decState.high & 0x10000);
                bool cutChar = a.dec == DecodeISO2022 && stopped < end;  // half a double-byte code
                if (complete && (loneHigh || cutChar)) {
                    decState.high = 0;
                    ok = true;
                    Encode(a, kCSSubstitute, &d, dend, &ok, committed);
                    if (!ok) pos = committed;
                }
                break;
            }
            if (shiftedSource && pos > committed) {
                // Shift sequences used up the input: they are consumed, and nothing is cut.
                ok = true;
                break;
            }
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
            Encode(a, kCSSubstitute, &d, dend, &wok, committed);
            if (!wok) {
                pos = committed;
                ok = false;
            }
            continue;
        }
        if (lines && c == '\r') {
            const uint8_t* look = pos;
            bool lok = true;
            tCodecState lookState = decState;  // the look-ahead must not move the real state
            uint32_t next = a.dec(&look, end, &lok, d, &lookState);
            if (!lok && !complete) {
                pos = committed;  // the LF may come with the next piece
                ok = false;
                break;
            }
            if (lok && next == '\n') {
                pos = look;
                decState = lookState;
            }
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
        if (!MapThrough(a.first, &m) || !MapThrough(a.second, &m) || m > maxCode) {
            if (strict) {
                pos = committed;
                ok = false;
                break;
            }
            m = kCSSubstitute;
        }
        Encode(a, m, &d, dend, &ok, committed);
        if (!ok) pos = committed;
    }
    // Every call's output stands alone: an open decoder run is given back unless the text ended
    // with it, and an open encoder run is closed (or taken back when it cannot be).
    // A run given back takes the encoder back to where it began, so that the closing shift is
    // the one the output at that point needs.
    uint8_t* beforeEnd = d;
    EndDecoderState(&d, &pos, complete && pos >= end, &decState);
    if (d != beforeEnd) encState = encAtRun;
    FlushEncoderState(&d, dend, &pos, &encState);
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

// The normaliser of the form's set (the canonical set when the compatibility set cannot load);
// null when no set can, and the conversion runs without normalisation.
const UNormalizer2* Normalizer(int32_t form) {
    const tNormalizationSet* set = nullptr;
    NormStep step = nullptr;
    if (!ChooseNormalization(form, &set, &step)) return nullptr;
    return static_cast<const UNormalizer2*>(set->engine.load(std::memory_order_acquire));
}

// The normalising driver. The source is decoded (through its translator) into code points; text
// already in the form goes through the plain driver unchanged. Otherwise the code points are cut
// into segments at the form's boundaries (a CR LF pair stays together), each segment is
// normalised, the normalised text is encoded by the plain driver from UTF-16, and the consumed
// count advances a whole segment at a time. Without kCSFlagComplete the last segment waits for
// the next piece, since what follows may still combine with it.
uint64_t RunNormalizing(DriverArgs& a, uint64_t* consumed) {
    const UNormalizer2* nz = Normalizer(a.normForm);
    if (!nz) return RunDriver(a, consumed);
    const bool complete = a.flags & kCSFlagComplete;
    const bool strict = a.flags & kCSFlagStrict;
    std::vector<UChar> units;
    std::vector<uint32_t> cps;
    std::vector<uint64_t> starts;  // source offset of each code point
    const uint8_t* pos = a.src;
    const uint8_t* end = a.src + a.srcLen;
    tCodecState st{};
    st.finalByte = ISO2022Final(a.srcCP);
    uint8_t scratch[4];
    while (pos < end) {
        const uint8_t* at = pos;
        bool ok = true;
        uint32_t c = a.dec(&pos, end, &ok, scratch, &st);
        if (!ok) {
            if (pos > at) continue;  // shift sequences only
            if (!complete || strict) break;
            pos = end;
            c = kCSMalformed;
        }
        if (c == kCSMalformed || !MapThrough(a.first, &c)) {
            if (strict) {
                pos = at;
                break;
            }
            c = kCSSubstitute;
        }
        cps.push_back(c);
        starts.push_back(uint64_t(at - a.src));
    }
    uint64_t decodedEnd = uint64_t(pos - a.src);
    for (uint32_t c : cps) {
        if (c > 0xFFFF) {
            units.push_back(UChar(0xD800 | ((c - 0x10000) >> 10)));
            units.push_back(UChar(0xDC00 | (c & 0x3FF)));
        } else {
            units.push_back(UChar(c));
        }
    }
    // A segment starts at a code with a boundary before it (a CR LF pair stays together).
    auto startsSegment = [&](size_t i) {
        if (i && cps[i] == '\n' && cps[i - 1] == '\r') return false;
        return i == 0 || unorm2_hasBoundaryBefore(nz, UChar32(cps[i]));
    };
    UErrorCode err = U_ZERO_ERROR;
    if (unorm2_quickCheck(nz, units.data(), int32_t(units.size()), &err) == UNORM_YES && U_SUCCESS(err)) {
        // Already in the form: the plain driver, up to the held-back last segment.
        DriverArgs b = a;
        if (!complete && !cps.empty()) {
            size_t last = cps.size() - 1;
            while (!startsSegment(last)) --last;
            b.srcLen = starts[last];
        }
        if (b.srcLen == 0) {
            *consumed = 0;
            return 0;
        }
        return RunDriver(b, consumed);
    }
    // Segment boundaries (indices into cps).
    std::vector<size_t> cuts;
    for (size_t i = 0; i < cps.size(); ++i)
        if (startsSegment(i)) cuts.push_back(i);
    cuts.push_back(cps.size());
    size_t usable = cuts.size() - 1;
    if (!complete && usable > 0) --usable;  // the last segment may continue in the next piece

    // The normalised segments go through the plain driver as one text, so that a shifted target
    // (ISO-2022, UTF-7) opens and announces its runs as for any other text. When not all of it
    // fits, the whole segments that did are converted again on their own: the result ends on a
    // segment boundary, with its run closed.
    std::vector<UChar> all, in, out;
    std::vector<size_t> segEnd;  // units of all after each segment
    for (size_t k = 0; k < usable; ++k) {
        in.clear();
        for (size_t i = cuts[k]; i < cuts[k + 1]; ++i) {
            uint32_t c = cps[i];
            if (c > 0xFFFF) {
                in.push_back(UChar(0xD800 | ((c - 0x10000) >> 10)));
                in.push_back(UChar(0xDC00 | (c & 0x3FF)));
            } else {
                in.push_back(UChar(c));
            }
        }
        // A compatibility decomposition can grow a code eighteenfold (U+FDFA): ICU says how much
        // room it needs when the first guess is short.
        out.resize(in.size() * 4 + 8);
        err = U_ZERO_ERROR;
        int32_t n = unorm2_normalize(nz, in.data(), int32_t(in.size()), out.data(), int32_t(out.size()), &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(size_t(n));
            err = U_ZERO_ERROR;
            n = unorm2_normalize(nz, in.data(), int32_t(in.size()), out.data(), int32_t(out.size()), &err);
        }
        if (U_FAILURE(err)) break;
        all.insert(all.end(), out.begin(), out.begin() + n);
        segEnd.push_back(all.size());
    }
    // Host-order UTF-16 into the plain driver, as one complete piece.
    DriverArgs b = a;
    b.src = reinterpret_cast<const uint8_t*>(all.data());
    b.dec = DecodeUTF16LE;
    b.first = nullptr;
    b.srcCP = kCPUTF16LE;
    b.flags = uint8_t(a.flags | kCSFlagComplete);
    b.normForm = 0;
    size_t fit = segEnd.size();  // whole segments in the text given to the driver
    uint64_t written = 0;
    while (fit > 0) {
        b.srcLen = uint64_t(segEnd[fit - 1]) * 2;
        uint64_t used = 0;
        written = RunDriver(b, &used);
        if (used >= b.srcLen) break;
        size_t whole = 0;
        while (whole < fit && uint64_t(segEnd[whole]) * 2 <= used) ++whole;
        fit = whole;  // fewer segments: a prefix of what fitted, so it fits
        written = 0;
    }
    *consumed = fit == 0 ? 0 : cuts[fit] < cps.size() ? starts[cuts[fit]] : decodedEnd;
    return written;
}

// Driver call shared by the fronts, then the terminator. Returns the total written.
uint64_t Finish(DriverArgs& a, bool canRun, const uint8_t* dstStart, uint8_t* dstPos, uint64_t mark,
                uint64_t* srcLen, uint32_t nul) {
    uint64_t written = 0, consumed = 0;
    if (canRun && a.srcLen) written = a.normForm ? RunNormalizing(a, &consumed) : RunDriver(a, &consumed);
    *srcLen = mark + consumed;
    uint8_t* p = dstPos + written;
    for (uint32_t i = 0; i < nul; ++i) *p++ = 0;
    return uint64_t(p - dstStart);
}

// Writes the destination's byte order mark and takes its room; false when the page has none or
// it does not fit.
bool PutDestBOM(uint8_t** d, uint64_t* dstSize, uint16_t dstCP) {
    uint32_t m = WriteDestBOM(d, *dstSize, dstCP);
    *dstSize -= m;
    return m != 0;
}

// The mark asked for could not be written: the result is the terminator alone, and nothing of
// the source is reported consumed rather than the whole of it.
uint64_t OnlyTerminator(uint8_t* d, uint32_t nul, uint64_t* srcLen) {
    for (uint32_t i = 0; i < nul; ++i) d[i] = 0;
    *srcLen = 0;
    return nul;
}

// The "source" and "target" line-end modes become the given side's own mode (Unicode forms use
// CRLF); "keep" means no conversion.
int32_t ResolveLineEnd(int32_t lineEnd, int32_t sourceMode, int32_t targetMode) {
    if (lineEnd == kLineEndSource) return sourceMode;
    if (lineEnd == kLineEndTarget) return targetMode;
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
    lineEnd = ResolveLineEnd(lineEnd, DefaultLineEndMode(srcCP), kLineEndCRLF);
    uint32_t nul;
    if (!TakeNulTerminated(src, srcLen, srcCP, dstCP, &dstSize, &nul, &flags)) return 0;
    uint8_t* d = static_cast<uint8_t*>(dst);
    if ((flags & kCSFlagWriteBOM) && !PutDestBOM(&d, &dstSize, dstCP)) return OnlyTerminator(d, nul, srcLen);
    DriverArgs a{static_cast<const uint8_t*>(src), *srcLen, d, dstSize, GetCharDecoder(srcCP), GetCharEncoder(dstCP),
                 nullptr, nullptr, FindToUnicodeTranslator(srcCP), nullptr, lineEnd, uint8_t(flags & (kCSFlagComplete | kCSFlagStrict)),
                 srcCP, dstCP};
    if (norm == kNormNFD || norm == kNormNFKD) a.normForm = norm;  // into Unicode only decompositions apply
    bool canRun = a.dec && a.enc && a.first;
    return Finish(a, canRun, static_cast<uint8_t*>(dst), d, 0, srcLen, nul);
}

uint64_t ConvertFromUnicodeForm(const void* src, uint64_t* srcLen, uint16_t* srcCP, void* dst, uint64_t dstSize,
                                uint16_t* dstCP, NormalizationForm norm, uint8_t flags, LineEndMode lineEnd) {
    if (BadArgs(src, srcLen, dst, dstSize) || !srcCP || !dstCP || !IsUnicodeCP(*srcCP) || IsUnicodeCP(*dstCP)) {
        if (srcLen) *srcLen = 0;
        return 0;
    }
    lineEnd = ResolveLineEnd(lineEnd, kLineEndCRLF, DefaultLineEndMode(*dstCP));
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
                 uint8_t(flags & (kCSFlagComplete | kCSFlagStrict)), *srcCP, *dstCP};
    if (norm == kNormDefault || norm != kNormNone) a.normForm = kNormNFC;  // out of Unicode: compose
    bool canRun = a.dec && a.enc && (a.second || IsUnicodeCP(*dstCP));
    return Finish(a, canRun, d, d, mark, srcLen, nul);
}

uint64_t ConvertUnicodeForms(const void* src, uint64_t* srcLen, uint16_t* srcCP, void* dst, uint64_t dstSize,
                             uint16_t dstCP, NormalizationForm norm, uint8_t flags, LineEndMode lineEnd) {
    if (BadArgs(src, srcLen, dst, dstSize) || !srcCP || !IsUnicodeCP(*srcCP) || !IsUnicodeCP(dstCP)) {
        if (srcLen) *srcLen = 0;
        return 0;
    }
    lineEnd = ResolveLineEnd(lineEnd, kLineEndCRLF, kLineEndCRLF);
    uint32_t nul;
    if (!TakeNulTerminated(src, srcLen, *srcCP, dstCP, &dstSize, &nul, &flags)) return 0;
    const uint8_t* s = static_cast<const uint8_t*>(src);
    uint64_t mark = 0;
    if (flags & kCSFlagReadBOM) {
        mark = SkipSourceBOM(&s, srcLen, srcCP);
        if (!mark && *srcCP == kCPUTF16BE && *srcLen && s[0] != 0) *srcCP = kCPUTF16LE;
    }
    uint8_t* d = static_cast<uint8_t*>(dst);
    if ((flags & kCSFlagWriteBOM) && !PutDestBOM(&d, &dstSize, dstCP)) return OnlyTerminator(d, nul, srcLen);
    DriverArgs a{s, *srcLen, d, dstSize, GetCharDecoder(*srcCP), GetCharEncoder(dstCP), nullptr, nullptr,
                 nullptr, nullptr, lineEnd, uint8_t(flags & (kCSFlagComplete | kCSFlagStrict)), *srcCP, dstCP};
    if (norm >= kNormNFC && norm <= kNormNFKD) a.normForm = norm;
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
                 uint8_t(flags & (kCSFlagComplete | kCSFlagStrict)), srcCP, *dstCP};
    bool canRun = a.dec && a.enc && a.first && a.second;
    return Finish(a, canRun, d, d, 0, srcLen, nul);
}
