#include "zp/zp_hex.h"

int ZPHexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ZPHexDecode(const char* text, size_t length, uint8_t* out) {
    if (length % 2) return false;
    for (size_t i = 0; i < length; i += 2) {
        int h = ZPHexDigitValue(text[i]), l = ZPHexDigitValue(text[i + 1]);
        if (h < 0 || l < 0) return false;
        out[i / 2] = uint8_t(h << 4 | l);
    }
    return true;
}

uint8_t ZPHexPairValue(char hi, char lo) {
    int h = ZPHexDigitValue(hi), l = ZPHexDigitValue(lo);
    if (h < 0 || l < 0) return 0;
    return uint8_t(h << 4 | l);
}

uint32_t ZPHexToUInt32(const char* text) {
    if (!text) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        // A NUL ends the text before the second digit is read, and gives 0 like any invalid pair.
        if (!text[2 * i]) return 0;
        uint8_t b = ZPHexPairValue(text[2 * i], text[2 * i + 1]);
        if (!b) return 0;
        v = v << 8 | b;
    }
    return v;
}
