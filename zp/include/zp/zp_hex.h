// Hexadecimal digit pairs to bytes (hexadecimal escapes, eight-digit identifiers).
#pragma once

#include <cstddef>
#include <cstdint>

// The value of one hexadecimal digit (0-9, a-f, A-F); -1 for any other character.
int ZPHexDigitValue(char c);

// The byte whose two hexadecimal digits (0-9, a-f, A-F) are hi and lo; 0 when either is not a digit.
uint8_t ZPHexPairValue(char hi, char lo);
// The 32-bit value of the first eight hexadecimal digits, read as four pairs from the most
// significant byte; 0 for a null text and as soon as a pair gives 0 (an invalid pair or a zero byte).
uint32_t ZPHexToUInt32(const char* text);
// Decodes length hexadecimal characters into length / 2 bytes at out. False, with out partly
// written, for an odd length or a character that is not a hexadecimal digit.
bool ZPHexDecode(const char* text, size_t length, uint8_t* out);
