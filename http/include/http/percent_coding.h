// Percent coding of URL text and the small request helpers built on it.
//
// Character sets are code pages: 20000 stands for the core server's character set (the MIME
// configuration's serverCharset hook, 1252 without one), 65001 for UTF-8 and, for the decoder,
// 0 for no conversion at all.
#pragma once

#include <cstddef>
#include <cstdint>

class CHTTPHeaderBag;

// The characters the encoder escapes when the caller names none (the tilde is listed but never
// escaped).
extern const char kPercentEncodeDefaultSet[];
// The set of path segments: the default set with "/", "?", ":" and "&" added.
extern const char kPercentEncodePathSet[];

// Converts length bytes of text from charset to UTF-8 (unchanged for UTF-8 and the server set when
// that is UTF-8) and writes them into out (size bytes, always NUL-terminated): a byte is written as
// "%XX" when it is a control character or blank, 0x80 or above, or in reserved (null: the default
// set), except "~"; an escape that does not fit before the NUL stops the encoding. Only the first
// 16 KB of the converted text are encoded. Returns the position of the NUL in out; *end, when
// given, receives the position in text just after the last byte encoded.
char* PercentEncodeN(const char* text, size_t length, char* out, size_t size, const char* reserved, uint16_t charset,
                     const char** end = nullptr);
char* PercentEncode(const char* text, char* out, size_t size, const char* reserved, uint16_t charset);

// Decodes at most length bytes of text (0: up to its NUL) into out (size bytes, terminated with
// the target set's NUL): "+" is a blank, "%XX" a byte, "%uXXXX" a character written in UTF-8;
// a decoded byte 0 ends the text, and an escape that is not one is copied as written. The decoded
// bytes are UTF-8 when they are well-formed UTF-8 (no overlong forms, no surrogates), else in
// the server's set (or the site default set when the server's is UTF-8); they are converted into
// charset unless it is 0 or already theirs. Returns the length of the result (0 when a wanted
// conversion gave nothing; out then holds the unconverted bytes).
size_t PercentDecodeN(const char* text, size_t length, char* out, size_t size, uint16_t charset);
size_t PercentDecode(const char* text, char* out, size_t size, uint16_t charset);
// The same decoding; *stoppedAtNul is set when an escaped byte 0 ended the text before its end.
size_t PercentDecodeChecked(const char* text, size_t length, char* out, size_t size, uint16_t charset,
                            bool* stoppedAtNul);
// The decoding of a URL's path (RFC 3986): the same, but "+" is itself. Only query strings and
// form bodies read it as a blank.
size_t PercentDecodePath(const char* text, size_t length, char* out, size_t size, uint16_t charset,
                         bool* stoppedAtNul = nullptr);

// A core-server name list (length byte, the name, one more byte; a zero length byte ends it) as
// the path text "|name|name". Returns the length written; out is always terminated.
size_t PStrListToPath(const unsigned char* list, char* out, size_t size);

// True when the bag's "Content-Type", without its parameters, equals type ("type/subtype"),
// letter case ignored.
bool IsContentType(const char* type, const CHTTPHeaderBag& headers);

// The character sets the decoder falls back on, after the 20000 of the callers is resolved.
uint16_t HTTPServerCharset();
uint16_t HTTPSiteDefaultCharset();
