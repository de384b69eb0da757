// Block primitives, counted strings (a length byte followed by up to 255 bytes, no
// terminator), helpers for NUL-terminated strings and the configurable tokenizer.
//
// Block copies take the source first: ZPBlockMove(source, destination, length).
// Comparing "without regard to case" folds only the ASCII letters; every other byte
// compares exactly, as an unsigned value.
#pragma once

#include "zp/zp_types.h"

#include <cstddef>
#include <cstdint>

// ---- Blocks --------------------------------------------------------------------------

// Copies length bytes; the ranges may overlap (callers shift data inside one buffer).
void ZPBlockMove(const void* source, void* destination, size_t length);
void ZPBlockFill(void* destination, size_t length, uint8_t value);
// Clears length bytes; returns 0.
int ZPBlockZero(void* destination, size_t length);

// ---- Counted strings ------------------------------------------------------------------

// A buffer that holds any counted string.
typedef unsigned char ZPStr255[256];

void ZPPStrCopy(unsigned char* destination, const unsigned char* source);
// Copies at most max text bytes (the length byte then says max); returns the number of
// bytes copied including the length byte.
size_t ZPPStrNCopy(unsigned char* destination, const unsigned char* source, size_t max);
// Appends; a result above 255 characters keeps the destination whole and cuts the source.
void ZPPStrCat(unsigned char* destination, const unsigned char* source);
// Appends as much of the source as keeps the result within max (<= 255) characters; a
// destination already longer than max is cut to max.
void ZPPStrNCat(unsigned char* destination, const unsigned char* source, size_t max);
// True when both are given and hold the same bytes.
bool ZPPStrEqual(const unsigned char* a, const unsigned char* b);
// -1, 0 or 1, comparing ASCII case-folded; a prefix sorts first.
int ZPPStrCompareNoCase(const unsigned char* a, const unsigned char* b);
// Upper-cases a-z in place.
void ZPPStrUpper(unsigned char* s);
inline void ZPPStrToUpper(unsigned char* s) {
    ZPPStrUpper(s);
}
// Decimal value of the text (leading blanks, optional sign, digits; the rest ignored);
// 0 when the string has 32 or more characters or holds no number. The value is also
// stored through out when out is given.
int32_t ZPPStrToNum(const unsigned char* s, int32_t* out);

// In-place conversions. ZPCToPStr gives length 255 for texts of 256 characters or more
// (the buffer then still holds all shifted characters).
unsigned char* ZPCToPStr(char* buffer);
char* ZPPToCStr(unsigned char* buffer);
// Counted copy of at most 255 characters of a NUL-terminated text.
void ZPCToPStrCopy(unsigned char* destination, const char* source);
// Counted copy of at most min(max, 255) characters.
void ZPCToPStrN(unsigned char* destination, const char* source, size_t max);
// The text bytes and a NUL (the destination needs n + 1 bytes).
void ZPPToCStrCopy(char* destination, const unsigned char* source);
// At most max text bytes and a NUL (the destination needs max + 1 bytes).
void ZPPToCStrN(char* destination, const unsigned char* source, size_t max);
// Counted string of the first min(length, max) bytes (length < 0 counts as 0, max <= 255).
void ZPDataToPStr(unsigned char* destination, const void* data, ptrdiff_t length, size_t max);

// Copies word number index (from 0) of a text whose words are separated by single blanks
// into out (at most outSize - 1 characters and a NUL); an empty text when there are not
// that many words. Two blanks in a row delimit an empty word. Returns out.
char* ZPNthWord(int index, const char* text, char* out, size_t outSize);

// ---- NUL-terminated strings -------------------------------------------------------------

uint32_t ZPStrLen(const char* s); // 0 for null
// Copies at most max characters and always terminates (destination holds max + 1 bytes).
char* ZPStrNCopy(char* destination, const char* source, size_t max);
// Appends so that the destination holds at most max characters, always terminated.
char* ZPStrNCat(char* destination, const char* source, size_t max);
// First occurrence of pattern, ignoring ASCII case; an empty pattern gives text.
const char* ZPStrIStr(const char* text, const char* pattern);
inline char* ZPStrIStr(char* text, const char* pattern) {
    return const_cast<char*>(ZPStrIStr(static_cast<const char*>(text), pattern));
}
// True when text begins with prefix (a null or empty prefix matches; a null text does not).
bool ZPStrBeginsWith(const char* text, const char* prefix, bool caseSensitive = false);
// True when the bytes equal the string's characters and both end together.
bool ZPMemEqualsCStr(const void* bytes, size_t length, const char* s, bool caseSensitive);
bool ZPPStrEqualsCStr(const char* s, const unsigned char* p, bool caseSensitive);
// -1, 0 or 1; the first difference decides, a prefix sorts first.
int ZPPStrCompareCStr(const unsigned char* p, const char* s, bool caseSensitive);
// Replaces the string held by *ref with a fresh copy of source (or only frees it when
// source is null). False, with a null pointer, when memory runs out.
bool ZPSetString(char** ref, const char* source);
inline bool ZPSetString(char*& ref, const char* source) {
    return ZPSetString(&ref, source);
}

// First / last occurrence of ch outside double-quoted strings and parenthesised comments.
const char* ZPStrChrUnquoted(const char* text, int ch);
const char* ZPStrRChrUnquoted(const char* text, int ch);
inline char* ZPStrChrUnquoted(char* text, int ch) {
    return const_cast<char*>(ZPStrChrUnquoted(static_cast<const char*>(text), ch));
}
inline char* ZPStrRChrUnquoted(char* text, int ch) {
    return const_cast<char*>(ZPStrRChrUnquoted(static_cast<const char*>(text), ch));
}

// White space: space, tab, LF, VT, FF, CR.
inline bool ZPIsWhite(int c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
char* ZPSkipWhite(char* text);
const char* ZPSkipWhiteConst(const char* text);
// Removes trailing white space in place; the first character is never removed.
char* ZPStrTrimRight(char* text);
// Removes an enclosing pair (open at the start, close at the end) in place.
char* ZPStripEnclosing(char* text, char open, char close);

// ---- Tokenizer -------------------------------------------------------------------------

enum : int32_t {
    kZPEscapeDecode = 0,   // backslash escapes inside quotes are decoded
    kZPEscapeVerbatim = 1, // kept unchanged, each escape one unit
    kZPEscapeNone = 2,     // backslash is an ordinary character
};

struct ZPTokenizer {
    int64_t delimCount;   // length of delims + 1
    char delims[65];      // delimiter set, NUL-terminated
    int64_t quoteCount;   // number of quote characters
    char quotes[9];       // quote characters, NUL-terminated
    const char* end;      // null: the text ends at its NUL
    const char* position; // rest of the text
    char lastDelim;       // delimiter that ended the last token, 0 at the end of the text
    int32_t skipRuns;     // runs of delimiters count as one; leading delimiters skipped
    int32_t keepEmpty;    // empty tokens are returned
    int32_t escapeMode;   // kZPEscapeDecode, kZPEscapeVerbatim or kZPEscapeNone
};

// Default delimiters: space, FF, LF, CR, TAB, VT. Default quote: the double quote.
void ZPTokenizerInit(ZPTokenizer* t, const char* delims, int32_t escapeMode);
void ZPTokenizerSetDelims(ZPTokenizer* t, const char* delims);
void ZPTokenizerSetQuotes(ZPTokenizer* t, const char* quotes);
void ZPTokenizerSetText(ZPTokenizer* t, const char* text);
void ZPTokenizerSetRange(ZPTokenizer* t, const char* text, size_t length);
// Reads the next token into out (at most outSize - 1 characters; the rest of a longer
// token is passed over). Null when the text is used up (the position then stays), or for
// an empty token unless keepEmpty is set (the position has still moved). A delims given
// here replaces the tokenizer's own set for this call only.
char* ZPTokenizerNext(ZPTokenizer* t, char* out, size_t outSize, const char* delims = nullptr);
// Reads one token from start without moving the tokenizer; stores the position after the
// token in *next when given. Null when the text is used up or the token is empty.
const char* ZPTokenizerNextFrom(ZPTokenizer* t, const char* start, char* out, size_t outSize,
                                const char* delims, const char** next);
