// Hexadecimal digit pairs to bytes (hexadecimal escapes, eight-digit identifiers).
#pragma once

#include <cstdint>

// The byte whose two hexadecimal digits (0-9, a-f, A-F) are hi and lo; 0 when either is not a digit.
uint8_t ZPHexPairValue(char hi, char lo);
// The 32-bit value of the first eight hexadecimal digits, read as four pairs from the most
// significant byte; 0 for a null text and as soon as a pair gives 0 (an invalid pair or a zero byte).
uint32_t ZPHexToUInt32(const char* text);
