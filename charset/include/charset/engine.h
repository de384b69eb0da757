// The code-page conversion engine: per-page decoders and encoders, the Unicode translators that
// map single codes between a page and Unicode, and the four conversion fronts CharsetConvert uses.
#pragma once

#include "charset/charset.h"

#include <atomic>
#include <cstdint>

// State of the codecs that carry a shift between characters (UTF-7 runs, ISO-2022 shifts).
// Lives for one conversion call; zero-filled at its start.
struct tCodecState {
    uint8_t mode;              // 0 = unshifted
    uint8_t finalByte;         // ISO-2022 designation final byte
    uint8_t nbits;             // UTF-7: bits waiting in bits
    uint8_t designated;        // ISO-2022-KR/-CN encoder: the double-byte set is announced
    uint32_t bits;             // UTF-7: base64 bits not yet forming a unit or a character
    uint32_t high;             // UTF-7 decoder: a high surrogate waiting for its partner
    uint8_t* savedDst;         // output position where the open run started
    const uint8_t* savedSrc;   // input position where the open run started
    uint8_t* lineStart;        // ISO-2022-KR encoder: output position where the current line began
};

// UTF-7 (RFC 2152). A run still open when a call ends is given back (decoder) or closed
// (encoder), so every call's output stands alone; see EndDecoderState and FlushEncoderState.
uint32_t DecodeUTF7(const uint8_t** pos, const uint8_t* end, bool* ok, uint8_t* dstPos, tCodecState* state);
void EncodeUTF7(uint32_t code, uint8_t** pos, uint8_t* end, bool* ok, tCodecState* state);
// After the last character of a call: an open decoder run moves the output and the consumed
// source back to its '+', unless keep (the source is complete: the run ends with the text).
void EndDecoderState(uint8_t** dst, const uint8_t** committed, bool keep, tCodecState* state);
// Closes an open encoder run; without room for that, the run is taken back out of the output and
// the consumed source moves back to the character that opened it.
void FlushEncoderState(uint8_t** dst, uint8_t* dstEnd, const uint8_t** committed, tCodecState* state);

// Decoder: one code from *pos (advanced past the bytes used). Input that ends inside a character
// clears *ok, leaves *pos and answers 0. Malformed input answers kCSMalformed and advances past
// the rejected bytes (the engine writes SUB for it, or stops in strict mode).
typedef uint32_t (*CharDecoder)(const uint8_t** pos, const uint8_t* end, bool* ok, uint8_t* dstPos,
                                tCodecState* state);
// Encoder: writes one code at *pos (advanced). A code that does not fit clears *ok and writes nothing.
typedef void (*CharEncoder)(uint32_t code, uint8_t** pos, uint8_t* end, bool* ok, tCodecState* state);

// The decoders' answer for malformed input (never a character).
constexpr uint32_t kCSMalformed = 0xFFFFFFFFu;

CharDecoder GetCharDecoder(uint16_t cp);
CharEncoder GetCharEncoder(uint16_t cp);

// Unicode forms. Decoders reject overlong UTF-8, surrogate code points, values above U+10FFFF and
// lone UTF-16 surrogates; encoders write SUB in place of a code that is not a Unicode scalar value.
uint32_t DecodeUTF8(const uint8_t** pos, const uint8_t* end, bool* ok, uint8_t*, tCodecState*);
uint32_t DecodeUTF16LE(const uint8_t** pos, const uint8_t* end, bool* ok, uint8_t*, tCodecState*);
uint32_t DecodeUTF16BE(const uint8_t** pos, const uint8_t* end, bool* ok, uint8_t*, tCodecState*);
uint32_t DecodeUTF32LE(const uint8_t** pos, const uint8_t* end, bool* ok, uint8_t*, tCodecState*);
uint32_t DecodeUTF32BE(const uint8_t** pos, const uint8_t* end, bool* ok, uint8_t*, tCodecState*);
void EncodeUTF8(uint32_t code, uint8_t** pos, uint8_t* end, bool* ok, tCodecState*);
void EncodeUTF16LE(uint32_t code, uint8_t** pos, uint8_t* end, bool* ok, tCodecState*);
void EncodeUTF16BE(uint32_t code, uint8_t** pos, uint8_t* end, bool* ok, tCodecState*);
void EncodeUTF32LE(uint32_t code, uint8_t** pos, uint8_t* end, bool* ok, tCodecState*);
void EncodeUTF32BE(uint32_t code, uint8_t** pos, uint8_t* end, bool* ok, tCodecState*);
// Single-byte pages: the byte is the code; a code above 0xFF does not fit.
uint32_t DecodeSingleByte(const uint8_t** pos, const uint8_t* end, bool* ok, uint8_t*, tCodecState*);
void EncodeSingleByte(uint32_t code, uint8_t** pos, uint8_t* end, bool* ok, tCodecState*);

// Double-byte, EUC and ISO-2022 pages (codes: lead * 256 + trail; EUC and ISO-2022 in the 7-bit
// numbering of the national standards).
uint32_t DecodeDBCS(const uint8_t** pos, const uint8_t* end, bool* ok, uint8_t*, tCodecState*);
uint32_t DecodeMacDBCS(const uint8_t** pos, const uint8_t* end, bool* ok, uint8_t*, tCodecState*);
uint32_t DecodeShiftJIS(const uint8_t** pos, const uint8_t* end, bool* ok, uint8_t*, tCodecState*);
uint32_t DecodeEUC(const uint8_t** pos, const uint8_t* end, bool* ok, uint8_t*, tCodecState*);
uint32_t DecodeISO2022(const uint8_t** pos, const uint8_t* end, bool* ok, uint8_t* dstPos, tCodecState* state);
void EncodeDBCS(uint32_t code, uint8_t** pos, uint8_t* end, bool* ok, tCodecState*);
void EncodeWideDBCS(uint32_t code, uint8_t** pos, uint8_t* end, bool* ok, tCodecState*);
void EncodeEUC(uint32_t code, uint8_t** pos, uint8_t* end, bool* ok, tCodecState*);
// EUC-JP: EUC plus JIS X 0212 as 0x8F and two bytes (codes 0x10000 + row * 256 + cell).
uint32_t DecodeEUCJP(const uint8_t** pos, const uint8_t* end, bool* ok, uint8_t*, tCodecState*);
void EncodeEUCJP(uint32_t code, uint8_t** pos, uint8_t* end, bool* ok, tCodecState*);
// ISO-2022-JP designates each set into G0 with its escape. Korean (RFC 1557) and Chinese (RFC 1922)
// text designates its double-byte set into G1 (ESC $ ) C once, at the start of the line of the
// first Korean character of the call's output; ESC $ ) A on every line before its first Chinese
// character) and switches with SO and SI, back to ASCII before every line end.
void EncodeISO2022(uint32_t code, uint8_t** pos, uint8_t* end, bool* ok, tCodecState* state);
// The final byte of the page's double-byte designation (20002 'B', 20003 'C', 20004 'A'); 0 otherwise.
uint8_t ISO2022Final(uint16_t cp);
// Closes an open ISO-2022 shift (the encoder keeps the room for it).
void FlushISO2022(uint8_t** dst, uint8_t* dstEnd, tCodecState* state);

// Byte-order marks. SkipSourceBOM: advances past a mark, returns its length (0 none) and sets *cp.
uint32_t SkipSourceBOM(const uint8_t** src, uint64_t* len, uint16_t* cp);
// WriteDestBOM: writes the mark of cp when room allows; returns its length (0 none).
uint32_t WriteDestBOM(uint8_t** dst, uint64_t room, uint16_t cp);

// ---- Unicode translators ----
// A translator maps single codes between one page and Unicode from a 'CHUC' table. Bit 0x8000 of
// the kind is the direction (clear: to Unicode, set: from Unicode).
class tUnicodeTranslator {
public:
    tUnicodeTranslator() = default;
    tUnicodeTranslator(const tUnicodeTranslator&) = delete;
    tUnicodeTranslator& operator=(const tUnicodeTranslator&) = delete;
    virtual ~tUnicodeTranslator();

    // Builds the tables from big-endian table data; true on success.
    virtual bool LoadTable(const uint8_t* data, uint64_t size);
    // Resolves a fallback translator; true when the translator can be used.
    virtual bool GetReady();
    // Maps one code; false when the code has no mapping.
    virtual bool Map(uint32_t code, uint32_t* out) const;
    // Maps one code; 26 when the code has no mapping.
    uint32_t MapCode(uint32_t code) const;

    bool IsFromUnicode() const { return (kind & 0x8000) != 0; }

    // The mapping of every code below 0x10000 at once (0: no mapping), built on first use for the
    // engine's fast runs; null for a from-Unicode translator or one that maps a code beyond the BMP.
    const uint16_t* FlatTable() const;

    uint16_t codePage = 0;
    int32_t kind = 0xFFFF;
    int32_t unmappableCount = 0;
    uint32_t lowCode = 0;
    uint32_t highCode = 0;

private:
    mutable std::atomic<uint16_t*> flat_{nullptr};
    mutable std::atomic<int> flatState_{0};  // 0 not built, 1 built, -1 cannot be built
};

// A new translator of the kind's class for the page (no table yet); null for a kind without class.
tUnicodeTranslator* NewUnicodeTranslator(int32_t kind, uint16_t codePage);

// Registry: sorted by direction, then page. Both searches call GetReady on what they return.
// 20001 is searched as 20002 and 20014 as 936.
tUnicodeTranslator* FindToUnicodeTranslator(uint16_t cp);
tUnicodeTranslator* FindFromUnicodeTranslator(uint16_t cp);
// Builds the registry from every 'CHUC' resource (plus US-ASCII both ways); 0 or -1.
int32_t LoadUnicodeTranslators();
void DisposeTranslatorRegistry();

// Preferred pages of ChooseTargetCodePage (set by LoadUnicodeTranslators).
extern uint16_t PreferredSingleByteCP;
extern uint16_t PreferredMultiByteCP;
extern bool NativeCPIsMultiByte;

// ---- Fronts ----
// Each returns the bytes written (mark and NUL terminator included) and sets *srcLen to the
// source bytes consumed (a skipped mark included).
uint64_t ConvertToUnicodeForm(const void* src, uint64_t* srcLen, uint16_t srcCP, void* dst, uint64_t dstSize,
                              uint16_t dstCP, NormalizationForm norm, uint8_t flags, LineEndMode lineEnd);
uint64_t ConvertFromUnicodeForm(const void* src, uint64_t* srcLen, uint16_t* srcCP, void* dst, uint64_t dstSize,
                                uint16_t* dstCP, NormalizationForm norm, uint8_t flags, LineEndMode lineEnd);
uint64_t ConvertUnicodeForms(const void* src, uint64_t* srcLen, uint16_t* srcCP, void* dst, uint64_t dstSize,
                             uint16_t dstCP, NormalizationForm norm, uint8_t flags, LineEndMode lineEnd);
uint64_t ConvertMultiByte(const void* src, uint64_t* srcLen, uint16_t srcCP, void* dst, uint64_t dstSize,
                          uint16_t* dstCP, LineEndMode lineEnd, uint8_t flags = 0);

// Picks the page whose translator misses the fewest characters of a Unicode text.
bool ChooseTargetCodePage(const void* src, uint64_t srcLen, uint16_t srcCP, uint16_t* dstCP,
                          NormalizationForm norm);

// ---- Code-page translators of the conversion API ----
// Same-page translator: copies text with line-end handling.
class CCharsetTranslator {
public:
    CCharsetTranslator() = default;
    virtual ~CCharsetTranslator() = default;
    // Converts srcLen bytes into dst (capacity *dstLen, bytes written on return); returns bytes consumed.
    virtual uint64_t Translate(const uint8_t* src, uint64_t srcLen, uint8_t* dst, uint64_t* dstLen,
                               LineEndMode mode, uint8_t flags);
    // False when the translator has no conversion of its own for its pair.
    virtual bool HasConversion() const { return true; }
    int32_t SetCodePage(uint16_t page) {
        from = to = page;
        return 0;
    }
    CCharsetTranslator* next = nullptr;
    uint16_t from = kCPDefault;
    uint16_t to = kCPDefault;
};

// Byte-to-byte table between two single-byte pages ('CHST' resource).
class CTableTranslator : public CCharsetTranslator {
public:
    uint64_t Translate(const uint8_t* src, uint64_t srcLen, uint8_t* dst, uint64_t* dstLen, LineEndMode mode,
                       uint8_t flags) override;
    // 0, or -1 when the resource is missing or shorter than 260 bytes.
    int32_t LoadTableResource(uint32_t type, int16_t id);
    // Loads from the resource's data (260 bytes or more, big-endian header); false when short.
    bool LoadTableData(const uint8_t* data, uint64_t size);
    uint8_t map[256] = {};
    uint32_t loaded = 0;
};

// The reading state of an ISO-2022 source that a caller carries from one Translate call to the
// next (zero-filled before the first call of a text): the set in force and half a double-byte code.
struct tMultiByteState {
    int32_t set;
    int32_t pair;
    uint8_t first;
    uint8_t firstGood;
};

// Direct conversion between the Japanese, Chinese and Korean multibyte encodings of one language
// family (Shift-JIS 932/10001, EUC 20001/949/10003/936/10025, ISO-2022 20002/20003/20004), byte
// by byte without passing through Unicode. No state outside a call: every call starts in the
// single-byte set and ends in it when it writes ISO-2022. Bytes that do not belong to the source
// encoding, and characters the destination cannot carry, are dropped. Without kCSFlagComplete a
// character, escape sequence or shifted run cut by the end of the source is left unconsumed, and
// a destination that fills inside a shifted ISO-2022 source run gives back the run from its
// escape sequence, so that the next call reads it in the right set.
class CMultiByteTranslator : public CCharsetTranslator {
public:
    // Sets the pair when both pages are multibyte pages (IsMultiByteCP): 0; otherwise -1, unchanged.
    int32_t SetPages(uint16_t fromPage, uint16_t toPage);
    uint64_t Translate(const uint8_t* src, uint64_t srcLen, uint8_t* dst, uint64_t* dstLen, LineEndMode mode,
                       uint8_t flags) override;
    // The same with the source's shift state kept in *state across calls (null: as above). An
    // ISO-2022 source then starts in the set the previous call ended in, and neither the end of
    // a piece nor a full destination gives a run back: every call makes progress on a run of
    // any length. Output into ISO-2022 still closes its run at the end of each call.
    uint64_t Translate(const uint8_t* src, uint64_t srcLen, uint8_t* dst, uint64_t* dstLen, LineEndMode mode,
                       uint8_t flags, tMultiByteState* state);
    // False for the pairs of the list that this translator has no conversion for (936 towards
    // 20014, two different ISO-2022 pages, pages of no family): the conversion API then takes its
    // path through Unicode.
    bool HasConversion() const override;

    // The conversion steps: each converts for the pair (from, to) and refuses (0, *dstLen 0) when
    // the pair is not of the families it names. lineEnd as resolved by Translate (2, 3, 4 or 5;
    // CopyShiftJIS also 6).
    static uint64_t ISO2022ToEUC(uint16_t from, uint16_t to, const uint8_t* src, uint64_t srcLen, uint8_t* dst,
                                 uint64_t* dstLen, int32_t lineEnd, uint8_t flags);
    static uint64_t EUCToISO2022(uint16_t from, uint16_t to, const uint8_t* src, uint64_t srcLen, uint8_t* dst,
                                 uint64_t* dstLen, int32_t lineEnd, uint8_t flags);
    static uint64_t ShiftJISToISO2022(uint16_t from, uint16_t to, const uint8_t* src, uint64_t srcLen, uint8_t* dst,
                                      uint64_t* dstLen, int32_t lineEnd, uint8_t flags);
    static uint64_t ISO2022ToShiftJIS(uint16_t from, uint16_t to, const uint8_t* src, uint64_t srcLen, uint8_t* dst,
                                      uint64_t* dstLen, int32_t lineEnd, uint8_t flags);
    static uint64_t CopyShiftJIS(uint16_t from, uint16_t to, const uint8_t* src, uint64_t srcLen, uint8_t* dst,
                                 uint64_t* dstLen, int32_t lineEnd, uint8_t flags);
    // EUC to Shift-JIS and back in one pass: the same bytes as the step into ISO-2022-JP followed
    // by the step out of it.
    static uint64_t EUCToShiftJIS(uint16_t from, uint16_t to, const uint8_t* src, uint64_t srcLen, uint8_t* dst,
                                  uint64_t* dstLen, int32_t lineEnd, uint8_t flags);
    static uint64_t ShiftJISToEUC(uint16_t from, uint16_t to, const uint8_t* src, uint64_t srcLen, uint8_t* dst,
                                  uint64_t* dstLen, int32_t lineEnd, uint8_t flags);
};

// The translator list of the conversion API, in build order (tests and diagnostics).
const CCharsetTranslator* CharsetTranslatorListHead();
