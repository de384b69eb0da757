#include "zp/zp_hex.h"

namespace {
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

uint8_t ZPHexPairValue(char hi, char lo) {
    int h = HexDigit(hi), l = HexDigit(lo);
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
