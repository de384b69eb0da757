// KEY = value settings texts (connection profiles, link settings such as MDMINIT or REQDIGPW).
//
// A text is a series of words separated by white space; a word is a run of non-blank characters
// or a text in single or double quotes; a word beginning with "/" starts a comment to the end of
// the line. A pair is the key, optionally "=", and the value.
#pragma once

#include <cstdint>

// One known key. A table ends with an entry whose name is empty.
struct ZPSettingsKey {
    char name[12];     // NUL-terminated, compared exactly (case included)
    int16_t type;      // kZPSettingInt16, kZPSettingInt32, kZPSettingPStr; other values are skipped
    uint16_t offset;   // where the field lies in the caller's record
    int16_t maxLen;    // most characters a counted-string field takes (the field holds maxLen + 1 bytes)
    int16_t id;        // passed to the callback; 0 = not reported
};

enum : int16_t { kZPSettingInt16 = 0, kZPSettingInt32 = 1, kZPSettingPStr = 2 };

// Callback form: receives the entry's id and type and the value as a counted string.
typedef void (*ZPSettingsCallback)(int16_t id, int16_t type, const unsigned char* value);

// Skips white space and comments, copies one word (at most max characters; the rest of the word is
// passed over) and a NUL into out (max + 1 bytes). Returns the position after the word; an empty
// out means the text is used up.
const char* ZPReadWord(const char* text, char* out, int max);
const char* ZPReadWord255(const char* text, char* out);  // out holds 256 bytes
// A word; when it begins with "=", the next word instead. out holds 256 bytes.
const char* ZPReadValue(const char* text, char* out);

// Reads the whole text against the key table. Without a callback each known key's value is stored
// into the record: numbers as 16 or 32 bits (0 when not a number), strings as counted strings of at
// most maxLen characters (with unescape set, "\n" and "\r" escapes become line breaks first). With a
// callback, keys with a non-zero id are reported instead and the record is not touched.
void ZPParseSettings(const char* text, const ZPSettingsKey* table, void* record, bool unescape,
                     ZPSettingsCallback callback);

// Copies at most max characters and a NUL, turning "\n" into LF, "\r" into CR and "\x" into x; a
// backslash at the end of the input ends the copy. Returns the position of the NUL.
char* ZPUnescapeCopy(char* out, const char* in, int max);
// Copies at most max characters and a NUL, writing LF as "\n" and CR as "\r" (an escape pair may be
// cut after its backslash at the limit); backslashes are copied as they are. Returns the NUL's place.
char* ZPEscapeCopy(char* out, const char* in, int max);
