// The runtime's settings file "ZaruVevu.INI" in the program folder: sections of
// key = value lines, read like private profile files. Section and key names are compared
// without regard to case ("DEBUG" and "Debug" are one section). Nothing is cached: every
// call reads the file again, so callers read a key once and keep the value.
#pragma once

#include "zp/zp_types.h"

#include <cstddef>
#include <cstdint>

// The settings file's name.
const char* ZPSettingsFileName();

// Uses path instead of the program folder's "ZaruVevu.INI" (tests, a command-line folder);
// null goes back to the program folder.
void ZPSetSettingsFilePath(const char* path);
// The full path of the settings file into buffer (cut to size - 1); its length, 0 when
// there is none.
size_t ZPGetSettingsFilePath(char* buffer, size_t size);

// The key's value as an integer: optional blanks and sign, then decimal digits or "0x" and
// hexadecimal digits (anything after them is ignored); a value that is not a number reads
// 0. The default when the file, the key or its value is missing.
int32_t ZPReadSettingInt(const char* section, const char* key, int32_t defaultValue);
// The key's text (surrounding blanks, and one pair of enclosing quotes, removed), or the
// default text when the key is missing, into buffer: at most size - 1 characters and a NUL.
// Returns the number of characters placed.
uint32_t ZPReadSettingString(const char* section, const char* key, const char* defaultText, char* buffer,
                             size_t size);

// The same reads from another profile file (such as "heap.ini").
int32_t ZPReadProfileInt(const char* path, const char* section, const char* key, int32_t defaultValue);
uint32_t ZPReadProfileString(const char* path, const char* section, const char* key, const char* defaultText,
                             char* buffer, size_t size);
