// Dropping the body characters that an object, link or table event stands for.
#pragma once

#include <cstdint>

// Drops up to *skip characters from the front of text and returns the bytes dropped. With UTF-8
// a character is its lead byte with its continuation bytes (a reader counts characters, not
// bytes); *inChar carries a character cut at the end of a piece over to the next one.
inline uint64_t SkipBodyChars(const char* text, uint64_t len, uint64_t* skip, bool utf8, bool* inChar) {
    if (!utf8) {
        const uint64_t n = len < *skip ? len : *skip;
        *skip -= n;
        return n;
    }
    uint64_t i = 0;
    while (*inChar && i < len && (uint8_t(text[i]) & 0xC0) == 0x80) ++i;
    if (i < len) *inChar = false;
    while (*skip > 0 && i < len) {
        ++i;
        --*skip;
        while (i < len && (uint8_t(text[i]) & 0xC0) == 0x80) ++i;
        *inChar = i == len;
    }
    return i;
}
