// Small text helpers that pages, scripts and URLs share: backslash and HTML escaping, URL
// escaping, a search for unescaped characters, and the kind letters of listed items. They keep no
// state; every writer terminates its output and never writes past the size it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct MLItem;

// Backslash escaping of text into out (outSize bytes): a character is escaped when it is '\' or
// occurs in set1 or set2 (either may be null; a NUL byte of the input counts as in any given set).
// After the backslash: "0" for NUL, "a" "b" "t" "n" "v" "f" "r" for the control characters 7 to
// 13, "x" and two lower-case hexadecimal digits for the letters a b f n r t v (so that they never
// read as control escapes), the character itself otherwise. A plain character needs 3 bytes of
// room, an escape 4, a hexadecimal escape 5; the output ends where one does not fit. length 0
// reads up to the NUL; a given length reads NUL bytes too. Returns the output's end (its NUL);
// *inputEnd, when asked for, is where the input stopped.
char* BackslashEscapeN(const char* text, size_t length, char* out, size_t outSize, const char* set1,
                       const char* set2, const char** inputEnd = nullptr);
char* BackslashEscape(const char* text, char* out, size_t outSize, const char* set1, const char* set2,
                      const char** inputEnd = nullptr);
// The same for text that is escaped twice over (a script inside a script): a backslash becomes
// four, every other escape begins with two; 6 bytes of room for those and for a hexadecimal
// escape, 5 for another escape, 3 for a plain character.
char* BackslashEscapeDoubleN(const char* text, size_t length, char* out, size_t outSize, const char* set1,
                             const char* set2, const char** inputEnd = nullptr);
char* BackslashEscapeDouble(const char* text, char* out, size_t outSize, const char* set1, const char* set2,
                            const char** inputEnd = nullptr);

// HTML escaping: "<" "&lt;", ">" "&gt;", "&" "&amp;", '"' "&quot;", "'" "&#39;" (so that text
// written into an attribute in either kind of quotes stays inside it); every other byte is
// copied. Stops at the input's NUL, after length bytes, or before a replacement that does not fit
// with the NUL. Returns the output's end.
char* HTMLEscapeN(const char* text, size_t length, char* out, size_t outSize, const char** inputEnd = nullptr);
char* HTMLEscape(const char* text, char* out, size_t outSize);

// Percent escaping of length bytes with the encoder's default set, without conversion.
char* URLEscapeN(const char* text, size_t length, char* out, size_t outSize, const char** inputEnd = nullptr);

// The first ch in text that does not follow a backslash; null when none (or no text).
const char* StrChrUnescaped(const char* text, char ch);

// The kind letter of a listed item in object references: 'L' for a link (object type 37), 'A'
// for a container whose flag word has bit 0x1000, 'O' for any other item and for none.
char GetMLItemKindChar(const MLItem* item);

// The entity tag of a listed item: "%08x-%08x-%08x" of its SysID (its MsgID when the SysID is
// 0), its modification date and the low 32 bits of its size; empty for no item, no id or no
// date. At most outSize - 1 characters. Returns out.
char* MakeItemETag(const MLItem* item, char* out, size_t outSize);

// Appends up to count bytes of add to the text held in a buffer of total bytes, never splitting
// a character of the code page and never writing past the buffer (the count is cut to what
// fits with the terminator). Returns the text's end after the append: its old end when nothing
// was appended (no text, nothing to add, a count or total of 0, a full buffer).
char* AppendCharsN(char* text, const char* add, size_t count, size_t total, uint16_t codePage);

// Font sizes between the pixels of a browser and the points of a stored document: 0 is taken
// as 10; with a unit text the size is converted (points: times 72/96 rounded half up; pixels:
// times 4/3 truncated), without one it is kept. A negative size is taken as 0.
int32_t ScaleFontSize(int32_t size, const char* unit);
int32_t UnscaleFontSize(int32_t size, const char* unit);

// The path list of the core server's explorer view built from a '/'-separated path: each segment
// an element of a length byte (its text's length plus 1), the text and a zero byte, with one byte
// left between elements; a final zero byte ends the list. Segments that name ids are written in
// the server's forms: "F[O|A|L][V<hex>[-]]<hex>" "&V:<version>:<id>:<kind>", "I<8 hex>" "#<id>",
// "S<8 hex>" "&S:<id>", "S<8 hex>-<8 hex>" "&S:<first>:<second>", "<8 hex>-<8 hex>"
// "&<second>:<first>" and "<8 hex>-<8 hex>-<8 hex>" "&<second>:<first>:<third>". Elements that
// would not fit, and segments of more than 126 characters, end the list there. An empty text
// when out is null or outSize 0. Returns out.
uint8_t* MakeExplorerPath(const char* path, uint8_t* out, size_t outSize);

// Whether a four-character resource code (big-endian) is a picture's: "BMP ", "BMP0", "BMPf",
// "BMPp", "DCX ", "GIFf", "JPEG", "PCX ", "PICT", "PNG ", "PNG0", "PNGf".
bool IsImageResType(uint32_t code);

// The decimal number a text begins with; 0 for none, for a text that does not begin with a digit,
// and for one too large for an int32 (which is not cut to another number).
int32_t DigitTextToInt(const char* text);

// One entry of an If-Match or If-None-Match list: "*", or an entity tag (its text without the
// quotes, and whether it was marked weak with "W/").
struct HTTPEntityTag {
    bool any = false;
    bool weak = false;
    std::string tag;
};
// The entries of such a list by the HTTP grammar: entries separated by commas with optional white
// space around them, each "*", a quoted tag or "W/" and a quoted tag (a comma inside the quotes is
// part of the tag); a bare token is taken as a tag as well. False when an entry does not read (its
// quote unclosed, text after its closing quote); the entries read before it are kept.
bool HTTPReadEntityTags(std::string_view text, std::vector<HTTPEntityTag>* tags);

// The words of text between the characters of separators (runs of them count as one; none at the
// ends), in order.
std::vector<std::string> HTTPSplitWords(std::string_view text, const char* separators);
