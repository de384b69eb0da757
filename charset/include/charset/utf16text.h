// Routines on UTF-16 code units and single characters: case mapping with the program's own case
// tables (also for UTF-8 text), searching, word-break classes, single codes through the
// translators, single-character encoding and decoding, UTF-8 sizes.
#pragma once

#include <cstdint>

uint16_t ToUpperUTF16Char(uint16_t unit, uint8_t* changed);
uint16_t ToLowerUTF16Char(uint16_t unit, uint8_t* changed);
int32_t UpperCaseUTF16(uint16_t* units, int32_t count);
int32_t LowerCaseUTF16(uint16_t* units, int32_t count);
// Case-map srcLen bytes of UTF-8 into dst (dstSize bytes); returns the bytes written (no NUL).
// dst may be src. Line ends come out as CR LF; malformed input becomes SUB.
uint64_t UTF8ToUpper(const char* src, uint64_t srcLen, char* dst, uint64_t dstSize);
uint64_t UTF8ToLower(const char* src, uint64_t srcLen, char* dst, uint64_t dstSize);

// Index of needle in hay; 0 for an empty needle, -1 when not found.
int32_t FindUTF16(const uint16_t* needle, int32_t needleLen, const uint16_t* hay, int32_t hayLen);
// The same with case folded from the needle's side; -1 for an empty needle.
int32_t FindUTF16NoCase(const uint16_t* needle, int32_t needleLen, const uint16_t* hay, int32_t hayLen);

// 0 format, 1 katakana, 2 hiragana/bopomofo/Han, 3 letter, 4 letter-joining punctuation,
// 5 number-joining punctuation, 6 digit, 7 connector, 8 other.
int32_t WordBreakClass(uint16_t unit);
bool IsWordCharUTF16(uint16_t unit);
bool IsNumberCharUTF16(uint16_t unit);

bool HasToUnicodeTranslator(uint16_t codePage);
bool HasFromUnicodeTranslator(uint16_t codePage);
uint32_t MapToUnicode(uint32_t code, uint16_t codePage);
uint32_t MapFromUnicode(uint32_t code, uint16_t codePage);

// One code point into a 4-byte buffer; len = bytes written (0 for a code above U+10FFFF;
// a surrogate code point is written as SUB).
void EncodeCharUTF8(uint32_t codePoint, uint8_t* buf, int32_t* len);
void EncodeCharUTF16LE(uint32_t codePoint, uint8_t* buf, int32_t* len);
void EncodeCharUTF16BE(uint32_t codePoint, uint8_t* buf, int32_t* len);
// The code point at buf (at most 4 bytes read); SUB for malformed input.
uint32_t DecodeCharUTF8(const uint8_t* buf, int32_t* len);
uint32_t DecodeCharUTF16LE(const uint8_t* buf);
uint32_t DecodeCharUTF16BE(const uint8_t* buf);
// The first UTF-16 unit of the UTF-8 character at text + offset; 0 when out of range.
uint16_t UTF16UnitAt(const char* text, int32_t offset, int32_t length, int32_t* charLen);

// count -1: up to the first 0 unit. 65001: UTF-8 bytes of the units; other pages: the unit count.
uint32_t UTF16SizeInCP(const uint16_t* units, int32_t count, uint16_t codePage);
