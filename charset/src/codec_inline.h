// Inline forms of the hot codecs, shared by the codec functions and the engine's fast paths.
#pragma once

#include "charset/engine.h"

namespace cs {

inline bool IsScalar(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Minimum code of a UTF-8 sequence of n bytes (shorter forms are overlong).
constexpr uint32_t kUTF8Min[5] = {0, 0, 0x80, 0x800, 0x10000};

// UTF-8. The lead gives the length; every following byte must be 10xxxxxx. A bad continuation
// ends the character before it (it starts the next one). Five- and six-byte forms, overlong forms,
// surrogates and values above U+10FFFF are malformed and consumed as one unit.
inline uint32_t DecodeUTF8Inline(const uint8_t** pos, const uint8_t* end, bool* ok) {
    const uint8_t* p = *pos;
    if (p >= end) {
        *ok = false;
        return 0;
    }
    uint8_t b = p[0];
    if (b < 0x80) {
        *pos = p + 1;
        return b;
    }
    unsigned n;
    uint32_t c;
    if ((b & 0xE0) == 0xC0) { n = 2; c = b & 0x1F; }
    else if ((b & 0xF0) == 0xE0) { n = 3; c = b & 0x0F; }
    else if ((b & 0xF8) == 0xF0) { n = 4; c = b & 0x07; }
    else if ((b & 0xFC) == 0xF8) { n = 5; c = 0; }
    else if ((b & 0xFE) == 0xFC) { n = 6; c = 0; }
    else {
        *pos = p + 1;  // stray continuation byte, 0xFE, 0xFF
        return kCSMalformed;
    }
    uint64_t avail = uint64_t(end - p);
    unsigned i = 1;
    for (; i < n && i < avail; ++i) {
        uint8_t t = p[i];
        if ((t & 0xC0) != 0x80) {
            *pos = p + i;  // the bad byte starts the next character
            return kCSMalformed;
        }
        c = (c << 6) | (t & 0x3F);
    }
    if (i < n) {  // cut by the end of the input: nothing consumed
        *ok = false;
        return 0;
    }
    *pos = p + n;
    if (n > 4 || c < kUTF8Min[n] || !IsScalar(c)) return kCSMalformed;
    return c;
}

}  // namespace cs
