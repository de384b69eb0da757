// Number, size and duration texts, name lists and base64 decoding.
//
// Counted strings are a length byte followed by that many bytes (buffers of 256 bytes unless a
// size is given). Name lists are texts of entries "name=number;" (the "=number" may be left out:
// such an entry is numbered one more than the entry before it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zp/zp_types.h"

// Decimal text of a 32-bit signed value as a counted string.
void ZPNumToPStr(int32_t value, unsigned char* out);

// Short size text with a unit letter ("1000", "1.5K", "15M", "2.5T"); in kilobytes the letters
// move up by one ("1000K", "1M", "2.5P"). One decimal, truncated, below ten units.
void ZPFormatSize(uint64_t value, bool inKilobytes, unsigned char* out);

// Integers from text in any base 0-64 (0: "0x" selects 16, a leading "0" 8, else 10; bases above
// 36 use the base64 digit order A-Z a-z 0-9 + /). limit: the most characters to read (0 = no limit;
// a prefix counts, a sign does not). *end (when given) receives the first character not used.
// A value that does not fit saturates (UINT64_MAX; INT64_MAX or INT64_MIN for the signed forms),
// every digit is still passed over, and *overflow (when given) is set; it is cleared otherwise.
int64_t ZPStrToSignedNumN(const char* text, size_t limit, const char** end, int base, bool* overflow = nullptr);
uint64_t ZPStrToNumN(const char* text, size_t limit, const char** end, int base, bool* overflow = nullptr);
int64_t ZPStrToSignedNum(const char* text, const char** end, int base, bool* overflow = nullptr);
uint64_t ZPStrToNum(const char* text, const char** end, int base, bool* overflow = nullptr);

// Item `item` of string list `listId` formatted with the arguments (printf conventions). out holds
// at least 8000 bytes; the result is at most 7999 characters. When the item is missing, out is
// emptied and the result is false. item is an int: the parameter before the variable arguments
// is read by va_start and must be of a type that promotion leaves as it is.
bool ZPFormatListString(char* out, int16_t listId, int item, ...);
// The same, the result as a counted string (cut at 255 characters).
bool ZPFormatListStringP(unsigned char* out, int16_t listId, int item, ...);

// Makes one part of a duration text instead of the string lists: receives the part's counted-string
// buffer (256 bytes), the list id, the item (form + 1), 0, the unit word ("weeks", "days", "hours",
// "minutes", "seconds") and the count.
typedef void (*ZPDurationTextProc)(unsigned char* part, int16_t listId, int16_t item, int32_t zero,
                                   const char* unit, int64_t count);

// Duration flags: which units the seconds are split into.
enum : uint32_t {
    kZPDurWeeks = 1,
    kZPDurDays = 2,
    kZPDurHours = 4,
    kZPDurMinutes = 8,
    kZPDurSeconds = 16,
};
// Styles: 1 long words ("1 day 2 hours"), 0 short ("1 d 2 h"), 2 clock ("1 d 02:03:04"),
// 3 hours, minutes and seconds only ("02:03:04").
// Writes the text (not terminated) and returns its length, at most size bytes; 0 seconds give 0.
size_t ZPFormatDuration(int64_t seconds, char* out, size_t size, int style, uint32_t units,
                        ZPDurationTextProc proc = nullptr);
// The same into a counted string (size counts the text bytes, at most 255).
size_t ZPFormatDurationP(int64_t seconds, unsigned char* out, size_t size, int style, uint32_t units,
                         ZPDurationTextProc proc = nullptr);

// "h[:m[:s]]" (":" or "." between the parts); missing parts are 0.
void ZPParseClockTime(const unsigned char* text, int32_t* hours, int32_t* minutes, int32_t* seconds);

// Reads one entry at *cursor (not beyond end) into name (a counted string; empty for an entry of
// more than 254 characters) and *number (an entry without "=" gets *number + 1). True while text
// remained or a name was read.
bool ZPNameListNext(const char** cursor, const char* end, unsigned char* name, int32_t* number);
// Entries whose name is not exactly `excluded`.
int32_t ZPNameListCount(const char* text, size_t size, const char* excluded = "-");
// The same over the whole text held by a memory handle (0 for no handle).
int32_t ZPNameListCountHandle(uint64_t handle, const char* excluded = "-");
// The first entry whose number equals `number`: its name (when given) and its position from 0.
bool ZPNameListFindNumber(int32_t number, const char* text, size_t size, unsigned char* name,
                          int32_t* position);

// Decodes base64 (RFC 4648 alphabet), passing over every character outside it; each group of four
// gives three bytes, or fewer before "=". An incomplete last group is dropped. Writes at most
// `capacity` bytes to out; with out null only counts. Returns the number of bytes the text decodes
// to; a result above the capacity means the output was cut short (nothing beyond it was written).
size_t ZPBase64Decode(const char* text, size_t length, uint8_t* out, size_t capacity);
