// Unicode normalisation: the four normalisation sets, the window steps that apply a set to a
// stream of code points, and an entry for text that arrives in pieces.
//
// Each set is named by a 'CHUC' resource (kinds 0xF000-0xF003: canonical decomposition, canonical
// composition, compatibility decomposition, compatibility composition) and loaded on first use.
// The mappings themselves are ICU's normaliser for the set's form: table sequences cannot express
// canonical ordering of any number of marks, nor mappings of unbounded length, which ICU's data
// (combining classes, composition pairs, Hangul arithmetic) does. A resource thus chooses and
// enables its form; its records beyond the header are not read.
#pragma once

#include "charset/charset.h"
#include "charset/engine.h"

#include <atomic>
#include <cstdint>

enum : int32_t {
    kNormSetCanonicalDecomposition = 0,
    kNormSetCanonicalComposition = 1,
    kNormSetCompatibilityDecomposition = 2,
    kNormSetCompatibilityComposition = 3,
};

struct tNormalizationSet {
    uint32_t resType = 0;               // resource naming the set (0 none)
    uint32_t resId = 0;
    std::atomic<int32_t> state{0};      // 0 not loaded, 1 loaded, -1 failed
    uint8_t longest = 0;                // longest source sequence the resource announces
    std::atomic<const void*> engine{nullptr};  // the form's normaliser while loaded
};

// One of the four sets (kNormSet...); null for another index.
tNormalizationSet* NormalizationSet(int32_t which);
// Records the set's resource and clears it (state 0).
void SetNormalizationResource(tNormalizationSet* set, uint32_t type, uint32_t id);
// True when the set is loaded or loads now; false when it failed or has no resource.
bool EnsureNormalizationSet(tNormalizationSet* set);
// Reads the set's resource; state 1 on success, else -1.
bool LoadNormalizationSet(tNormalizationSet* set);
// The resource's bytes after its two-byte kind: the longest source length (at least 2) and the
// records. False on no data or a longest length below 2.
bool ParseNormalizationData(tNormalizationSet* set, const uint8_t* data, uint64_t size);
// Forgets what was loaded (state 0); the resource stays recorded.
void ClearNormalizationSet(tNormalizationSet* set);

// Lookups: the longest sequence that may start with cp (0: cp joins nothing that follows it);
// whether cp may join a code before it.
uint32_t NormLongestStart(const tNormalizationSet* set, uint32_t cp);
bool NormIsLaterElement(const tNormalizationSet* set, uint32_t cp);

// ---- window ----
// The window collects the codes of one normalisation segment. Text whose segment outgrows the
// window is normalised in window-sized parts (real text has segments of a few codes; stream-safe
// text at most 31).
constexpr int32_t kNormWindowCodes = 96;
constexpr int32_t kNormWindowLimit = 40;  // codes collected before a segment is cut
constexpr int32_t kNormWindowRoom = 48;   // the largest result accepted

struct tNormWindow {
    uint32_t codes[kNormWindowCodes];
    const uint8_t* positions[kNormWindowCodes];  // source position at which each code began
    int32_t count;   // codes in the window, from index 0
    int32_t room;    // the largest result the window accepts
    int32_t pushed;  // codes pushed back, from the last index downward
};
void InitNormWindow(tNormWindow* w);

// Step answers: 1 the window holds its result; 0 no mapping for the whole window; -1 more input
// wanted; -2 the result needs more room than room (room is set to the count needed).
typedef int32_t (*NormStep)(const tNormalizationSet* set, uint32_t* codes, int32_t* count, int32_t* room,
                            bool final);
int32_t DecomposeStep(const tNormalizationSet* set, uint32_t* codes, int32_t* count, int32_t* room, bool final);
int32_t ComposeStep(const tNormalizationSet* set, uint32_t* codes, int32_t* count, int32_t* room, bool final);
// The mapping of codes[0] alone, and of the whole window.
int32_t NormLookupSingle(const tNormalizationSet* set, uint32_t* codes, int32_t* count, int32_t* room);
int32_t NormLookupSequence(const tNormalizationSet* set, uint32_t* codes, int32_t* count, int32_t* room,
                           bool final);

// Brings the window to a result, decoding codes from *srcPos as needed. On return with *ok set the
// window holds codes to write; with *ok clear the input ran out before the window could be
// settled (the owner leaves the window's codes unconsumed when the source is not complete).
void NormalizeWindow(NormStep step, const tNormalizationSet* set, tNormWindow* w, const uint8_t** srcPos,
                     const uint8_t* srcEnd, CharDecoder dec, bool* ok, uint8_t* dstPos, tCodecState* decState,
                     bool sourceComplete);
// One code into Unicode through a decomposition step: its decomposition is encoded at *dstPos (CR
// and LF as they are; SUB when the step gives no result). False, with *ok clear and *dstPos
// unchanged, when it does not fit.
bool DecomposeAndEmit(NormStep step, const tNormalizationSet* set, uint32_t code, uint8_t** dstPos,
                      uint8_t* dstEnd, CharEncoder enc, bool* ok, tCodecState* encState);

// The set and step for a form between Unicode forms (1 NFC, 2 NFD, 3 NFKC, 4 NFKD), with the
// canonical set standing in when the compatibility set cannot be loaded; false when no set can.
bool ChooseNormalization(NormalizationForm form, const tNormalizationSet** set, NormStep* step);

// Normalises Unicode text that may arrive in pieces: srcLen bytes of srcCP into dst (capacity
// *dstLen, bytes written on return) in dstCP, both Unicode forms other than UTF-7. Returns the
// source bytes consumed. Without complete, the codes that may still join what follows (a base
// character that a mark in the next piece could change) stay unconsumed, so that a text given in
// pieces, each starting where the previous call stopped, comes out as if given whole. A window
// that does not fit stays unconsumed too. 0 with *dstLen 0 for bad arguments or pages.
uint64_t NormalizeText(NormalizationForm form, const void* src, uint64_t srcLen, uint16_t srcCP, void* dst,
                       uint64_t* dstLen, uint16_t dstCP, bool complete);
