// Unicode normalisation sets over ICU's normaliser, the window steps and the piecewise entry.
#include "charset/normalize.h"

#include "cs_resource.h"
#include "cs_translators.h"

#include <unicode/unorm2.h>

#include <vector>

namespace {

// Converts text between Unicode encodings while normalising it, in small windows of code points
// handed to ICU one at a time. NormalizeText gets a set and a step from ChooseNormalization, then
// loops: NormalizeWindow decodes codes until the step calls the window settled, the result is
// encoded, and codes pushed back open the next window. The four sets are shared by the whole
// process and load on first use. A set's resource decides whether the set may be used, while the
// engine itself comes from ICU, chosen by the set's place in this array.
tNormalizationSet gSets[4];

// A null set and an unloaded one both give null. The lookups then leave text alone:
// NormLongestStart answers 0 and NormLookupSingle keeps its code.
const UNormalizer2* Engine(const tNormalizationSet* set) {
    return set ? static_cast<const UNormalizer2*>(set->engine.load(std::memory_order_acquire)) : nullptr;
}

// The form of each set, in set order.
const UNormalizer2* FormEngine(int32_t which) {
    // ICU owns these shared instances, so nothing here may close them. An index outside the four
    // leaves n null.
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2* n = nullptr;
    switch (which) {
    case kNormSetCanonicalDecomposition: n = unorm2_getNFDInstance(&err); break;
    case kNormSetCanonicalComposition: n = unorm2_getNFCInstance(&err); break;
    case kNormSetCompatibilityDecomposition: n = unorm2_getNFKDInstance(&err); break;
    case kNormSetCompatibilityComposition: n = unorm2_getNFKCInstance(&err); break;
    default: break;
    }
    return U_SUCCESS(err) ? n : nullptr;
}

// Compares addresses, so a copy of a set has no index. It gets -1, FormEngine then returns null
// and ParseNormalizationData fails.
int32_t SetIndex(const tNormalizationSet* set) {
    for (int32_t i = 0; i < 4; ++i)
        if (set == &gSets[i]) return i;
    return -1;
}

// codes[0..count) normalised by nz into out (code points); false when ICU fails.
bool NormalizeCodes(const UNormalizer2* nz, const uint32_t* codes, int32_t count, std::vector<uint32_t>* out) {
    // Two units per code leave room for a window made up of surrogate pairs, so count must stay
    // within kNormWindowCodes.
    UChar in[2 * kNormWindowCodes];
    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i) {
        uint32_t c = codes[i];
        // These values have no UTF-16 form and must be replaced before the units are built.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kCSSubstitute;
        if (c > 0xFFFF) {
            // U+1F600 gives 0xF600 >> 10 = 0x3D, so 0xD83D, then 0x200 from the low ten bits, so
            // 0xDE00.
            in[n++] = UChar(0xD800 | ((c - 0x10000) >> 10));
            in[n++] = UChar(0xDC00 | (c & 0x3FF));
        } else {
            in[n++] = UChar(c);
        }
    }
    // Decompositions grow by at most a factor of 18 per code (U+FDFA), compositions shrink.
    std::vector<UChar> buf(size_t(n) * 18 + 8);
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = unorm2_normalize(nz, in, n, buf.data(), int32_t(buf.size()), &err);
    // A result that overflows buf also counts as a failure, so len stays within buf below.
    if (U_FAILURE(err)) return false;
    out->clear();
    for (int32_t i = 0; i < len; ++i) {
        uint32_t u = buf[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < len && buf[i + 1] >= 0xDC00 && buf[i + 1] <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (buf[i + 1] - 0xDC00);
            ++i;
        }
        out->push_back(u);
    }
    return true;
}

// The window's result: 1 with the window replaced, -2 with room raised when it does not fit.
int32_t ApplyResult(const std::vector<uint32_t>& r, uint32_t* codes, int32_t* count, int32_t* room) {
    // On -2 the codes and the count are untouched, and room holds the size that was needed.
    if (int32_t(r.size()) > *room) {
        *room = int32_t(r.size());
        return -2;
    }
    for (size_t i = 0; i < r.size(); ++i) codes[i] = r[i];
    *count = int32_t(r.size());
    return 1;
}

// The step of every set: a window is settled when the final flag says so, when its last code
// cannot join anything that follows, or when it reaches the window's limit. A last code that
// starts a new segment answers 0, so that the window is settled without it.
int32_t Step(const tNormalizationSet* set, uint32_t* codes, int32_t* count, int32_t* room, bool final) {
    if (*count <= 0) return final ? 0 : -1;
    if (!final) {
        // In NFC, "e", U+0301, "x" stops here at "x", which joins nothing before it. The caller
        // sets "x" aside and settles the first two codes.
        if (*count >= 2 && !NormIsLaterElement(set, codes[*count - 1])) return 0;
        // The limit ends the wait, so an endless run of combining marks cannot hold the window
        // open.
        if (NormLongestStart(set, codes[*count - 1]) != 0 && *count < kNormWindowLimit) return -1;
    }
    // The end of the window is already decided here, so the sequence lookup is told not to wait
    // for more.
    return *count == 1 ? NormLookupSingle(set, codes, count, room) : NormLookupSequence(set, codes, count, room, true);
}

// UTF-7 and non-Unicode code pages give null, which makes NormalizeText return 0 with nothing
// written.
CharDecoder UnicodeDecoder(uint16_t cp) { return cp == kCPUTF7 || !IsUnicodeCP(cp) ? nullptr : GetCharDecoder(cp); }
CharEncoder UnicodeEncoder(uint16_t cp) { return cp == kCPUTF7 || !IsUnicodeCP(cp) ? nullptr : GetCharEncoder(cp); }

}  // namespace

tNormalizationSet* NormalizationSet(int32_t which) { return which >= 0 && which < 4 ? &gSets[which] : nullptr; }

// Clearing puts the state back to 0, so the next EnsureNormalizationSet loads from the new
// resource.
void SetNormalizationResource(tNormalizationSet* set, uint32_t type, uint32_t id) {
    if (!set) return;
    ClearNormalizationSet(set);
    set->resType = type;
    set->resId = id;
}

// State 0 means not tried, 1 loaded and -1 failed. A failure is remembered, so the resource is not
// read again until the set is cleared.
bool EnsureNormalizationSet(tNormalizationSet* set) {
    if (!set) return false;
    int32_t s = set->state.load(std::memory_order_acquire);
    if (s == 1) return true;
    if (s == -1) return false;
    if (!set->resType) {
        set->state.store(-1, std::memory_order_release);
        return false;
    }
    return LoadNormalizationSet(set);
}

bool LoadNormalizationSet(tNormalizationSet* set) {
    if (!set) return false;
    ClearNormalizationSet(set);
    std::vector<uint8_t> data;
    // The first two bytes of the resource are skipped, so at least one byte must follow them for
    // the parser.
    bool ok = cs::GetResourceData(set->resType, int16_t(set->resId), &data) && data.size() > 2 &&
              ParseNormalizationData(set, data.data() + 2, data.size() - 2);
    // Stored after the engine, so a thread that reads 1 with acquire order also sees the engine.
    set->state.store(ok ? 1 : -1, std::memory_order_release);
    return ok;
}

// Reads just the first byte, which must be 2 or more. It leaves the state at 0;
// LoadNormalizationSet records the outcome.
bool ParseNormalizationData(tNormalizationSet* set, const uint8_t* data, uint64_t size) {
    if (!set || !data || size == 0) return false;
    ClearNormalizationSet(set);
    if (data[0] < 2) return false;
    const UNormalizer2* nz = FormEngine(SetIndex(set));
    if (!nz) return false;
    set->longest = data[0];
    set->engine.store(nz, std::memory_order_release);
    return true;
}

void ClearNormalizationSet(tNormalizationSet* set) {
    if (!set) return;
    set->engine.store(nullptr, std::memory_order_release);
    set->longest = 0;
    set->state.store(0, std::memory_order_release);
}

// Callers test the result only against 0: 0 means nothing later can join cp, and the window limit
// means something may.
uint32_t NormLongestStart(const tNormalizationSet* set, uint32_t cp) {
    const UNormalizer2* nz = Engine(set);
    if (!nz || cp > 0x10FFFF) return 0;
    return unorm2_hasBoundaryAfter(nz, UChar32(cp)) ? 0 : uint32_t(kNormWindowLimit);
}

bool NormIsLaterElement(const tNormalizationSet* set, uint32_t cp) {
    const UNormalizer2* nz = Engine(set);
    return nz && cp <= 0x10FFFF && !unorm2_hasBoundaryBefore(nz, UChar32(cp));
}

void InitNormWindow(tNormWindow* w) {
    *w = tNormWindow{};
    w->room = kNormWindowRoom;
}

int32_t NormLookupSingle(const tNormalizationSet* set, uint32_t* codes, int32_t* count, int32_t* room) {
    const UNormalizer2* nz = Engine(set);
    std::vector<uint32_t> r;
    // With no engine, or when ICU fails, the code stands unchanged and still counts as settled, so
    // the text keeps moving.
    if (!nz || !NormalizeCodes(nz, codes, 1, &r)) {
        *count = 1;
        return 1;
    }
    return ApplyResult(r, codes, count, room);
}

int32_t NormLookupSequence(const tNormalizationSet* set, uint32_t* codes, int32_t* count, int32_t* room,
                           bool final) {
    const UNormalizer2* nz = Engine(set);
    // A line end is never merged with what follows. Answer 0 makes NormalizeWindow push codes back
    // until the line end stands alone.
    if (!nz || *count < 2 || codes[0] == '\r' || codes[0] == '\n') return 0;
    if (!final && NormLongestStart(set, codes[*count - 1]) != 0) return -1;
    std::vector<uint32_t> r;
    if (!NormalizeCodes(nz, codes, *count, &r)) return 0;
    return ApplyResult(r, codes, count, room);
}

int32_t DecomposeStep(const tNormalizationSet* set, uint32_t* codes, int32_t* count, int32_t* room, bool final) {
    return Step(set, codes, count, room, final);
}

int32_t ComposeStep(const tNormalizationSet* set, uint32_t* codes, int32_t* count, int32_t* room, bool final) {
    return Step(set, codes, count, room, final);
}

// Fills w until the step settles it. On return *ok is true when w holds codes to emit, and false
// when the input ended first; codes already read then stay in w.
void NormalizeWindow(NormStep step, const tNormalizationSet* set, tNormWindow* w, const uint8_t** srcPos,
                     const uint8_t* srcEnd, CharDecoder dec, bool* ok, uint8_t* dstPos, tCodecState* decState,
                     bool sourceComplete) {
    int32_t answer = -1;
    for (;;) {
        if ((answer == -1 || w->count == 0) && w->count < kNormWindowLimit) {
            if (*srcPos < srcEnd) {
                const uint8_t* at = *srcPos;
                bool dok = true;
                uint32_t c = dec(srcPos, srcEnd, &dok, dstPos, decState);
                if (!dok) {
                    // Nothing was decoded, but the decoder moved on, so decoding resumes at the
                    // new position without adding a code.
                    if (*srcPos > at) continue;  // shift sequences only
                    if (sourceComplete) {
                        // A character cut by the end of a complete text is malformed.
                        *srcPos = srcEnd;
                        c = kCSSubstitute;
                        dok = true;
                    } else {
                        *ok = false;
                        // With codes already waiting, the step still gets a chance to settle them
                        // without further input.
                        if (w->count == 0) return;
                    }
                }
                if (dok) {
                    if (c == kCSMalformed) c = kCSSubstitute;
                    // Remembers where the code began in the source, so that NormalizeText can
                    // report unconsumed text from there.
                    w->positions[w->count] = at;
                    w->codes[w->count++] = c;
                }
            } else {
                *ok = false;
                if (w->count == 0) return;
            }
        }
        // Only the end of a complete text makes this final; otherwise a last code that may still
        // join answers -1 and waits.
        answer = step(set, w->codes, &w->count, &w->room, sourceComplete && !*ok);
        while (answer == 0 && w->count > 1) {
            // Pushed codes fill the array from its top downwards, so pushing "b" and then "a"
            // leaves them as "a", "b", in text order.
            int32_t top = kNormWindowCodes - 1 - w->pushed;
            w->codes[top] = w->codes[w->count - 1];
            w->positions[top] = w->positions[w->count - 1];
            --w->count;
            ++w->pushed;
            answer = step(set, w->codes, &w->count, &w->room, true);
        }
        if (answer == 1 || answer == 0) {
            *ok = true;
            return;
        }
        if (answer == -2) {
            *ok = true;
            // ApplyResult raised room to the size it needed; the next window must start from the
            // normal value.
            w->room = kNormWindowRoom;
            return;
        }
        if (!*ok) return;  // -1 and the input ran out
    }
}

bool DecomposeAndEmit(NormStep step, const tNormalizationSet* set, uint32_t code, uint8_t** dstPos,
                      uint8_t* dstEnd, CharEncoder enc, bool* ok, tCodecState* encState) {
    uint32_t codes[kNormWindowCodes];
    int32_t count = 1, room = kNormWindowRoom;
    codes[0] = code;
    // Line ends skip the step. For other codes, any answer but 1, such as an expansion beyond
    // room, puts out the substitute instead.
    if (code != '\r' && code != '\n' && step(set, codes, &count, &room, true) != 1) {
        codes[0] = kCSSubstitute;
        count = 1;
    }
    uint8_t* d = *dstPos;
    *ok = true;
    // Encodes through a local pointer, so *dstPos moves only once the whole expansion has fitted.
    for (int32_t i = 0; i < count && *ok; ++i) enc(codes[i], &d, dstEnd, ok, encState);
    if (!*ok) return false;
    *dstPos = d;
    return true;
}

// The compatibility forms fall back to the canonical set of the same direction when their own set
// does not load. False means neither did.
bool ChooseNormalization(NormalizationForm form, const tNormalizationSet** set, NormStep* step) {
    int32_t first, second;
    switch (form) {
    case kNormNFC: first = second = kNormSetCanonicalComposition; break;
    case kNormNFD: first = second = kNormSetCanonicalDecomposition; break;
    case kNormNFKC: first = kNormSetCompatibilityComposition, second = kNormSetCanonicalComposition; break;
    case kNormNFKD: first = kNormSetCompatibilityDecomposition, second = kNormSetCanonicalDecomposition; break;
    default: return false;
    }
    // Must precede the loop: a set asked for without a resource type is marked failed and stays so
    // until cleared.
    CharsetsEnsureInit();
    const bool composing = form == kNormNFC || form == kNormNFKC;
    for (int32_t which : {first, second}) {
        if (EnsureNormalizationSet(&gSets[which])) {
            *set = &gSets[which];
            *step = composing ? ComposeStep : DecomposeStep;
            return true;
        }
    }
    return false;
}

// *dstLen is the capacity on entry and the bytes written on return; the result is the source bytes
// consumed. With complete false, NFC of UTF-8 "ae" writes "a" and returns 1, because "e" may still
// join what comes next.
uint64_t NormalizeText(NormalizationForm form, const void* src, uint64_t srcLen, uint16_t srcCP, void* dst,
                       uint64_t* dstLen, uint16_t dstCP, bool complete) {
    if (!dstLen) return 0;
    const uint64_t cap = *dstLen;
    *dstLen = 0;
    CharDecoder dec = UnicodeDecoder(srcCP);
    CharEncoder enc = UnicodeEncoder(dstCP);
    const tNormalizationSet* set = nullptr;
    NormStep step = nullptr;
    if (!src || !dst || !srcLen || !cap || !dec || !enc || !ChooseNormalization(form, &set, &step)) return 0;
    const uint8_t* pos = static_cast<const uint8_t*>(src);
    const uint8_t* end = pos + srcLen;
    uint8_t* d = static_cast<uint8_t*>(dst);
    uint8_t* dEnd = d + cap;
    tNormWindow w;
    InitNormWindow(&w);
    tCodecState decState{}, encState{};
    bool ok = true;
    // The count test keeps the loop going after the last byte is read, while pushed-back codes
    // still wait.
    while (ok && (pos < end || w.count > 0) && d < dEnd) {
        NormalizeWindow(step, set, &w, &pos, end, dec, &ok, d, &decState, complete);
        if (!ok) break;
        uint8_t* wd = d;
        for (int32_t i = 0; i < w.count && ok; ++i) enc(w.codes[i], &wd, dEnd, &ok, &encState);
        if (!ok) break;  // the window stays unconsumed
        d = wd;
        // The codes pushed back start the next window, in their order.
        for (int32_t i = 0; i < w.pushed; ++i) {
            w.codes[i] = w.codes[kNormWindowCodes - w.pushed + i];
            w.positions[i] = w.positions[kNormWindowCodes - w.pushed + i];
        }
        w.count = w.pushed;
        w.pushed = 0;
    }
    // Codes left in the window were read but not written, so the consumed length goes back to
    // where the first began.
    if (w.count > 0) pos = w.positions[0];
    *dstLen = uint64_t(d - static_cast<uint8_t*>(dst));
    return uint64_t(pos - static_cast<const uint8_t*>(src));
}
