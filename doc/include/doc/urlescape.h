// %-escaping of URLs into UTF-8 and its reverse.
#pragma once

#include <cstdint>

// The escape set used when a caller gives none: < > " # % { } | \ ^ ~ [ ] ( ) ' ` +
// (the tilde is listed but never escaped).
extern const char kURLDefaultEscapeSet[];

// Escapes the NUL-terminated src (in code page cp; 20000 and 65001 are taken as they are, any other
// page is converted to UTF-8 first) into dst, always NUL-terminated within dstSize. Bytes below
// 0x20, space, 0x7F, bytes from 0x80 and bytes of escSet (null: the default set) become "%XX";
// an escape that does not fit is left out. At most 1023 bytes of source text are read.
void URLEscape(const char* src, char* dst, uint32_t dstSize, const char* escSet, uint16_t cp);
// The worker: *capacity is the room on entry and the bytes written on return; writes no NUL.
void URLEscapeBuf(const char* src, uint32_t srcLen, char* dst, uint32_t* capacity, const char* escSet,
                  uint16_t cp);
// Appends the escaped src to the length-prefixed dst, which stays at most 255 characters.
void URLEscapePStr(unsigned char* dst, const unsigned char* src, const char* escSet, uint16_t cp);
// True when text holds a byte that URLEscape would escape; false for no text.
bool URLNeedsEscape(const char* text, const char* escSet);

// Decodes %XX escapes (and "+" as a space unless raw) into dst, which needs dstLen + 1 bytes; an
// upper-case "%2F" stays encoded unless raw. The result is NUL-terminated. With a code page other
// than 20000 and 65001 a valid UTF-8 result is converted to that page. Returns the result's length.
uint32_t URLUnescape(const char* src, char* dst, uint32_t dstLen, uint16_t cp);
uint32_t URLUnescapeN(const char* src, uint32_t srcLimit, char* dst, uint32_t dstLen, uint16_t cp);
uint32_t URLUnescapeRaw(const char* src, uint32_t srcLimit, char* dst, uint32_t dstLen, uint16_t cp);
uint32_t URLUnescapeText(const char* src, uint32_t srcLimit, char* dst, uint32_t dstLen, bool raw, uint16_t cp);
