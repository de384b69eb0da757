// UTF-16 text routines.
#include "charset/utf16text.h"

#include "charset/charset.h"
#include "charset/cptext.h"
#include "charset/engine.h"

#include <algorithm>
#include <cstring>

namespace {

// Changes case, searches, classifies and measures UTF-16 text, and converts single characters
// between encodings. Case mapping goes unit by unit: fixed offsets serve the ranges below 0x100
// and sorted pair tables the rest, and the UTF-8 case routines reach it through a UTF-16 copy in
// the calling thread's scratch buffer. Case-blind search uses the same mapping. The
// single-character coders wrap the library's encoders and decoders with 4-byte limits and no saved
// state.
struct CasePair {
    uint16_t lower, upper;
};
struct WordBreakRow {
    int32_t first, last, cls;
};

#include "utf16_tables.inc"

// The table must be sorted by the column searched, or the binary search misses entries. Hence one
// table ordered by lower for upper-casing and another ordered by upper for lower-casing.
template <size_t N>
const CasePair* Search(const CasePair (&table)[N], uint16_t key, bool byLower) {
    const CasePair* end = table + N;
    const CasePair* it = std::lower_bound(table, end, key, [byLower](const CasePair& p, uint16_t k) {
        return (byLower ? p.lower : p.upper) < k;
    });
    if (it != end && (byLower ? it->lower : it->upper) == key) return it;
    return nullptr;
}

inline void SetChanged(uint8_t* changed, bool v) {
    if (changed) *changed = v;
}

// Converts to UTF-16, changes case in place and converts back. Line ends come out as CR LF, so dst
// can need more room than src: the 3 bytes of "a\nb" become the 4 of "A\r\nB".
uint64_t UTF8Case(const char* src, uint64_t srcLen, char* dst, uint64_t dstSize, bool upper) {
    if (!src || !dst || srcLen == 0 || dstSize == 0) return 0;
    // The calling thread's scratch buffer holds the UTF-16 form (never shared between threads).
    // A lone CR or LF becomes CR LF, so one source byte can take four bytes here.
    uint64_t need = 4 * srcLen;
    // The block belongs to the thread's scratch buffer: it must not be freed here, and its
    // contents do not outlive the next request that reallocates it.
    uint16_t* units = static_cast<uint16_t*>(GetSharedScratchBuf(need));
    if (!units) return 0;
    uint64_t len = srcLen;
    uint16_t cp = kCPUTF8;
    uint64_t bytes = ConvertUnicodeForms(src, &len, &cp, units, need, kCPUTF16LE, kNormNone, kCSFlagComplete,
                                         kLineEndCRLF);
    int32_t count = int32_t(bytes / 2);
    if (upper) UpperCaseUTF16(units, count);
    else LowerCaseUTF16(units, count);
    uint64_t ulen = bytes;
    cp = kCPUTF16LE;
    return ConvertUnicodeForms(units, &ulen, &cp, dst, dstSize, kCPUTF8, kNormNone, kCSFlagComplete, kLineEndCRLF);
}

}  // namespace

uint16_t ToUpperUTF16Char(uint16_t u, uint8_t* changed) {
    // Upper and lower forms lie 0x20 apart here, so 0xE9 gives 0xC9. The division sign 0xF7 sits
    // among the letters and has no case.
    if ((u >= 0x61 && u <= 0x7A) || (u >= 0xE0 && u <= 0xFE && u != 0xF7)) {
        SetChanged(changed, true);
        return uint16_t(u - 0x20);
    }
    // Units below 0x100 outside the ranges above, such as 0xDF and 0xFF, skip the table and come
    // back unchanged.
    if (u >= 0x100) {
        if (const CasePair* p = Search(UpperCasePairs, u, true)) {
            SetChanged(changed, true);
            return p->upper;
        }
    }
    SetChanged(changed, false);
    return u;
}

uint16_t ToLowerUTF16Char(uint16_t u, uint8_t* changed) {
    // The multiplication sign 0xD7 is left out, as 0xF7 is for upper case.
    if ((u >= 0x41 && u <= 0x5A) || (u >= 0xC0 && u <= 0xDE && u != 0xD7)) {
        SetChanged(changed, true);
        return uint16_t(u + 0x20);
    }
    if (u >= 0x100) {
        if (const CasePair* p = Search(LowerCasePairs, u, false)) {
            SetChanged(changed, true);
            return p->lower;
        }
    }
    SetChanged(changed, false);
    return u;
}

// One unit replaces one unit, so the length never changes and the buffer needs no spare room.
int32_t UpperCaseUTF16(uint16_t* units, int32_t count) {
    for (int32_t i = 0; i < count; ++i) units[i] = ToUpperUTF16Char(units[i], nullptr);
    return count;
}

int32_t LowerCaseUTF16(uint16_t* units, int32_t count) {
    for (int32_t i = 0; i < count; ++i) units[i] = ToLowerUTF16Char(units[i], nullptr);
    return count;
}

uint64_t UTF8ToUpper(const char* src, uint64_t srcLen, char* dst, uint64_t dstSize) {
    return UTF8Case(src, srcLen, dst, dstSize, true);
}

uint64_t UTF8ToLower(const char* src, uint64_t srcLen, char* dst, uint64_t dstSize) {
    return UTF8Case(src, srcLen, dst, dstSize, false);
}

int32_t FindUTF16(const uint16_t* needle, int32_t needleLen, const uint16_t* hay, int32_t hayLen) {
    // An empty needle is found at 0, even in an empty text; FindUTF16NoCase answers -1 for it.
    if (!needle || needleLen <= 0) return 0;
    if (!hay || hayLen <= 0) return -1;
    for (int32_t i = 0; i + needleLen <= hayLen; ++i)
        if (memcmp(hay + i, needle, size_t(needleLen) * 2) == 0) return i;
    return -1;
}

// Maps only the needle's units and compares them with the text as it stands.
int32_t FindUTF16NoCase(const uint16_t* needle, int32_t needleLen, const uint16_t* hay, int32_t hayLen) {
    if (!needle || !hay || needleLen <= 0 || hayLen < needleLen) return -1;
    for (int32_t i = 0; i + needleLen <= hayLen; ++i) {
        int32_t k = 0;
        for (; k < needleLen; ++k) {
            uint16_t u = needle[k], h = hay[i + k];
            if (u == h) continue;
            uint8_t ch;
            uint16_t up = ToUpperUTF16Char(u, &ch);
            // A unit with an upper form is tried with that form alone; the lower form is tried
            // only for units without one. Needle "a" meets "A" here, and needle "A" meets "a"
            // below.
            if (ch) {
                if (up == h) continue;
                break;
            }
            uint16_t lo = ToLowerUTF16Char(u, &ch);
            if (ch && lo == h) continue;
            break;
        }
        if (k == needleLen) return i;
    }
    return -1;
}

// The early break relies on rows in ascending order of first. A unit in a gap or past the last row
// gets class 8.
int32_t WordBreakClass(uint16_t unit) {
    for (const WordBreakRow& r : WordBreakRanges) {
        if (r.first > unit) break;
        if (unit <= r.last) return r.cls;
    }
    return 8;
}

// Classes 6 and 7 count both here and in IsNumberCharUTF16, so a unit can pass both tests.
bool IsWordCharUTF16(uint16_t unit) {
    int32_t c = WordBreakClass(unit);
    return c == 3 || c == 6 || c == 7;
}

bool IsNumberCharUTF16(uint16_t unit) {
    int32_t c = WordBreakClass(unit);
    return c == 5 || c == 6 || c == 7;
}

bool HasToUnicodeTranslator(uint16_t cp) { return FindToUnicodeTranslator(cp) != nullptr; }
bool HasFromUnicodeTranslator(uint16_t cp) { return FindFromUnicodeTranslator(cp) != nullptr; }

// Unicode code pages need no table, so the code passes through unchanged. A code page without a
// translator gives the substitute.
uint32_t MapToUnicode(uint32_t code, uint16_t cp) {
    if (IsUnicodeCP(cp)) return code;
    tUnicodeTranslator* t = FindToUnicodeTranslator(cp);
    return t ? t->MapCode(code) : kCSSubstitute;
}

uint32_t MapFromUnicode(uint32_t code, uint16_t cp) {
    if (IsUnicodeCP(cp)) return code;
    tUnicodeTranslator* t = FindFromUnicodeTranslator(cp);
    return t ? t->MapCode(code) : kCSSubstitute;
}

namespace {

// buf must have room for 4 bytes. A code above 0x10FFFF writes nothing and reports length 0, as
// does a failed encoding.
void EncodeChar(CharEncoder enc, uint32_t c, uint8_t* buf, int32_t* len) {
    uint8_t* p = buf;
    bool ok = true;
    if (c <= 0x10FFFF) enc(c, &p, buf + 4, &ok, nullptr);
    if (len) *len = ok ? int32_t(p - buf) : 0;
}

uint32_t DecodeChar(CharDecoder dec, const uint8_t* buf, int32_t* len) {
    const uint8_t* p = buf;
    bool ok = true;
    uint32_t c = dec(&p, buf + 4, &ok, nullptr, nullptr);
    if (len) *len = int32_t(p - buf);
    // A character cut short gives 0, while a malformed one gives the substitute.
    if (!ok) return 0;
    return c == kCSMalformed ? kCSSubstitute : c;
}

}  // namespace

void EncodeCharUTF8(uint32_t c, uint8_t* buf, int32_t* len) { EncodeChar(EncodeUTF8, c, buf, len); }
void EncodeCharUTF16LE(uint32_t c, uint8_t* buf, int32_t* len) { EncodeChar(EncodeUTF16LE, c, buf, len); }
void EncodeCharUTF16BE(uint32_t c, uint8_t* buf, int32_t* len) { EncodeChar(EncodeUTF16BE, c, buf, len); }

// The decoders read sequentially and stop at the first byte that does not continue the
// character, so a text shorter than 4 bytes is never read past its NUL.
uint32_t DecodeCharUTF8(const uint8_t* buf, int32_t* len) {
    uint32_t c = DecodeChar(DecodeUTF8, buf, len);
    // Reporting length 1 lets a caller that advances by the length get past such a byte instead of
    // standing still.
    if (len && *len == 0) {  // cut (a lead of more than 4 bytes): one byte, SUB
        *len = 1;
        return kCSSubstitute;
    }
    return c;
}

uint32_t DecodeCharUTF16LE(const uint8_t* buf) { return DecodeChar(DecodeUTF16LE, buf, nullptr); }
uint32_t DecodeCharUTF16BE(const uint8_t* buf) { return DecodeChar(DecodeUTF16BE, buf, nullptr); }

// Returns the first UTF-16 unit of the UTF-8 character at offset; for U+1F600 that is the high
// surrogate 0xD83D.
uint16_t UTF16UnitAt(const char* text, int32_t offset, int32_t length, int32_t* charLen) {
    if (!text || length <= 0 || offset < 0 || offset >= length) return 0;
    const char* start = text + offset;
    const char* next = UTF8NextChar(start, start);
    int32_t n = int32_t(next - start);
    // Set before the length check, so a character that runs past the text returns 0 yet still
    // reports its size. An offset outside the text leaves *charLen untouched.
    if (charLen) *charLen = n;
    if (offset + n > length) return 0;
    uint8_t out[6] = {};
    uint64_t cap = sizeof out;
    uint16_t s = kCPUTF8, d = kCPUTF16LE;
    CharsetConvert(start, uint64_t(n), &s, out, &cap, &d, kLineEndCR, kCSFlagReadBOM | kCSFlagComplete, kNormDefault);
    // Puts the unit together from little-endian bytes; out starts zeroed, so a conversion that
    // writes nothing gives 0.
    return uint16_t(out[0] | out[1] << 8);
}

uint32_t UTF16SizeInCP(const uint16_t* units, int32_t count, uint16_t cp) {
    if (!units) return 0;
    // A negative count means the text ends at a zero unit, which is not counted.
    if (count < 0) {
        count = 0;
        while (units[count]) ++count;
    }
    if (cp != kCPUTF8) return uint32_t(count);
    uint32_t size = 0;
    // U+00E9 adds 2 and U+20AC adds 3. Surrogates add 3 each, so a pair adds 6 where its UTF-8
    // form takes 4: the sum is an upper bound.
    for (int32_t i = 0; i < count; ++i) size += units[i] < 0x80 ? 1 : units[i] < 0x800 ? 2 : 3;
    return size;
}
