// String functions for text in any code page: they never cut a character in two and use the
// page's own NUL character (1, 2 or 4 zero bytes). For pages that are not multibyte pages they do
// what the plain byte functions do.
//
// First family (NextCharCP, StrLenCP, StrNCopyCP, ...): steps by CharLenCP.
// Second family (StrSizeCP, CopyCharsCP, StrCaseCmpCP, ...): steps by CharBytesCP and reads 20000
// as the current default charset.
#pragma once

#include "charset/charset.h"

#include <cstdint>

// ---- Character rules ----
uint32_t CharLenCP(const void* p, uint16_t cp);    // length used for stepping (first family)
bool IsLeadByteCP(const void* p, uint16_t cp);     // the byte at p starts a double-byte character
uint32_t CharSizeCP(const void* p, uint16_t cp);   // size used to recognise a character cut by the end
bool IsDBCSLeadByte(uint8_t b, uint16_t cp);
uint32_t CharBytesAvailCP(const void* p, uint16_t cp, uint32_t n);  // 0 when cut or malformed
uint32_t CharBytesCP(const void* p, uint16_t cp);  // CharBytesAvailCP(p, cp, 7), at least 1
const char* NextCharBytesCP(const char* p, uint32_t* size, uint16_t cp);
bool IsMultiByteCharset(uint16_t* cp);

// ---- UTF-8 ----
uint32_t UTF8SeqLength(const void* p, uint32_t n);
uint32_t UTF8CharLength(const void* p);
uint32_t UTF8LeadLength(const void* p);
// Continuation bytes still expected at the end of text (0 on a boundary), -1 when malformed.
// len 0: the text is NUL-terminated.
int32_t CheckUTF8(const char* text, uint32_t len, int32_t pending);

// ---- First family ----
int32_t StrCharCountCP(const char* p, uint16_t cp);
int32_t StrNCharCountCP(const char* p, uint32_t max, uint16_t cp);
bool StrHasMultiByteCP(const char* s, uint32_t max, uint16_t cp);
bool PStrHasMultiByteCP(const unsigned char* pstr, uint32_t max, uint16_t cp);
const char* StrChrCP(const char* s, int ch, uint16_t cp);
const char* StrNChrCP(const char* s, uint32_t n, int ch, uint16_t cp);
const char* StrRChrCP(const char* s, int ch, uint16_t cp);
const char* StrNRChrCP(const char* s, uint32_t n, int ch, uint16_t cp);
const char* StrStrCP(const char* s, const char* sub, uint16_t cp);
const char* StrNCopyCP(char* dst, const char* src, uint32_t n, uint16_t cp);
const char* StrNCatCP(char* dst, const char* src, uint32_t n, uint16_t cp);
const char* StrNCopyBoundedCP(char* dst, const char* src, uint32_t n, uint32_t size, uint16_t cp);
const char* StrNCatBoundedCP(char* dst, const char* src, uint32_t n, uint32_t size, uint16_t cp);
char* StrTruncateCP(char* s, uint32_t max, uint16_t cp);
uint8_t PStrCopyCP(char* dst, const unsigned char* pstr, uint32_t n, uint16_t cp);
void PStrNCopyCP(unsigned char* dst, const unsigned char* src, uint32_t max, uint16_t cp);
void PStrNCatCP(unsigned char* dst, const unsigned char* src, uint32_t max, uint16_t cp);
void PStrTruncateCP(unsigned char* pstr, uint32_t max, uint16_t cp);

// ---- Native-page stepping (UTF-8) ----
const char* NextCharNative(const char* start, const char* p);
const char* PrevCharNative(const char* start, const char* p);
const char* UTF8NextChar(const char* start, const char* p);
const char* UTF8PrevChar(const char* start, const char* p);

// ---- Second family ----
uint16_t SetDefaultCharset(uint16_t cp);
uint16_t GetDefaultCharset();
uint32_t StrSizeCP(const void* p, uint16_t cp);
uint64_t CopyCharsCP(void* dst, uint64_t* room, const void* src, uint64_t* srcLen, uint16_t cp);
void AppendCharsCP(char* dst, const char* src, uint32_t n, uint16_t cp);
void StrNCopyCharsCP(char* dst, const char* src, uint32_t n, uint16_t cp);
void StrCopyCharsCP(char* dst, const char* src, uint16_t cp);
void StrCatCharsCP(char* dst, const char* src, uint16_t cp);
void StrNCatCharsCP(char* dst, const char* src, uint32_t n, uint16_t cp);
uint8_t PStrNCopyCharsCP(unsigned char* dst, const unsigned char* src, uint32_t max, uint16_t cp);
uint8_t PStrTruncateCharsCP(unsigned char* pstr, uint32_t max, uint16_t cp);
const char* StrChrCharCP(const char* s, const char* ch, uint16_t cp);
const char* StrRChrCharCP(const char* s, const char* ch, uint16_t cp);
const char* StrPBrkCP(const char* s, const char* set, uint16_t cp);
int32_t CompareStringsCP(const char* a, const char* b, uint32_t n, uint16_t cp, bool foldCase);
int32_t StrCmpCP(const char* a, const char* b, uint16_t cp);
int32_t StrNCmpCP(const char* a, const char* b, uint32_t n, uint16_t cp);
int32_t StrCaseCmpCP(const char* a, const char* b, uint16_t cp);
int32_t StrNCaseCmpCP(const char* a, const char* b, uint32_t n, uint16_t cp);
const char* StrCaseStrCP(const char* s, const char* sub, uint16_t cp);
const char* StrStrCharsCP(const char* s, const char* sub, uint16_t cp);
// Splits at delimiter characters; without save, the position is kept per thread.
char* StrTokCP(char* s, const char* delims, uint16_t cp, char** save);
uint64_t ConvertUnicodeInPlace(char* buf, uint16_t srcCP, uint16_t dstCP, uint64_t size);
