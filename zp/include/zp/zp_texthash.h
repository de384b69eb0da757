// The text hash of the program's name tables (web-session keys, template variables, grants, name
// maps, configuration lookups): the ELF hash over bytes taken as signed 8-bit values, so bytes of
// 0x80 and above subtract. Its exact values matter wherever two components compare hashes, so
// there is this one copy.
#pragma once

#include <cstddef>
#include <cstdint>

// The hash of count bytes, continued from start (0 for a new hash); at most 28 bits.
uint32_t HashBytes(const void* data, size_t count, uint32_t start);
// The hash of a NUL-terminated text; 0 for a null text.
uint32_t HashStr(const char* text);
