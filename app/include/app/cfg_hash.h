// Small text hashes shared by the configuration tables: the ELF hash of a text and its byte-wise
// form, which can be continued from an earlier result.
#pragma once

#include <cstddef>
#include <cstdint>

// ELF hash of bytes (each taken as a signed 8-bit value), continued from start.
uint32_t HashBytes(const void* data, size_t count, uint32_t start);
// ELF hash of a NUL-terminated text; 0 for a null text.
uint32_t HashStr(const char* text);
