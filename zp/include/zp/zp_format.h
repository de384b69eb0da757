// The runtime's printf-style formatter and its front ends.
//
// Conversions follow the platform's C types (so the compiler's format checks hold):
// hh char, h short, l long (64 bits here), ll long long, j intmax_t, z size_t,
// t ptrdiff_t, L long double. Also understood, for formats that come from resources:
// "w" (as h), "I" (pointer size), "I8"/"I16" (16-bit), "I32", "I64".
//
// "#" does not select alternate forms: it marks a counted string for "%#s" (the argument
// is a length byte followed by the text). The compiler's checker warns on "%#s"; code
// that wants checked calls can write "%.*s" with ZP_PSTR_ARGS(p) instead.
//
// "%n" is not supported: its pointer argument is read and ignored, nothing is stored.
//
// No result is longer than kZPFormatMax (7999) characters.
#pragma once

#include "zp/zp_types.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>

constexpr size_t kZPFormatMax = 7999;

// Arguments for "%.*s" from a counted string.
#define ZP_PSTR_ARGS(p) int(((const unsigned char*)(p))[0]), (const char*)((const unsigned char*)(p) + 1)

// Formats into buffer, writing at most size bytes including the terminating NUL (as
// snprintf does). Returns the length of the stored text (not of the untruncated result).
// Nothing is written when buffer is null or size is 0.
int ZPVSNPrintf(char* buffer, size_t size, const char* format, va_list args) ZP_PRINTF(3, 0);
int ZPSNPrintf(char* buffer, size_t size, const char* format, ...) ZP_PRINTF(3, 4);
// Same with size kZPFormatMax + 1: the buffer needs 8000 bytes.
int ZPVSPrintf(char* buffer, const char* format, va_list args) ZP_PRINTF(2, 0);
int ZPSPrintf(char* buffer, const char* format, ...) ZP_PRINTF(2, 3);

// Console and console log file.
int ZPVPrintf(const char* format, va_list args) ZP_PRINTF(1, 0);
int ZPPrintf(const char* format, ...) ZP_PRINTF(1, 2);
// Formatted write to a stream.
int ZPVFPrintf(FILE* stream, const char* format, va_list args) ZP_PRINTF(2, 0);
int ZPFPrintf(FILE* stream, const char* format, ...) ZP_PRINTF(2, 3);

// The debugger output: standard error here, one write per message.
void ZPOutputDebugString(const char* text);
int ZPOutputDebugPrintf(const char* format, ...) ZP_PRINTF(1, 2);

// Formats at most min(size - 1, 1024) characters and a NUL into buffer; nothing when
// buffer is null or size is 0. Returns the stored length. Safe from any thread.
int FormatIntoBuffer(char* buffer, size_t size, const char* format, ...) ZP_PRINTF(3, 4);

// Replaces "^0".."^3" in the counted string text by the counted strings p0..p3 (null ones
// give nothing); "^" before any other character is dropped. The result is cut at capacity
// (at most 255) characters.
void ZPParamText(unsigned char* text, size_t capacity, const unsigned char* p0, const unsigned char* p1,
                 const unsigned char* p2, const unsigned char* p3);
