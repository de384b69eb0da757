#include "zp/zp_texthash.h"

uint32_t HashBytes(const void* data, size_t count, uint32_t start) {
    const signed char* p = static_cast<const signed char*>(data);
    uint32_t h = start;
    for (size_t i = 0; i < count; i++) {
        // Sign extension of bytes above 127 is part of the hash's definition: stored hashes and
        // suffix filters depend on it.
        h = (h << 4) + uint32_t(int32_t(p[i]));
        uint32_t g = h & 0xF0000000u;
        if (g) {
            h ^= g >> 24;
            h &= ~g;
        }
    }
    return h;
}

uint32_t HashStr(const char* text) {
    if (!text) return 0;
    uint32_t h = 0;
    for (const char* p = text; *p; p++) h = HashBytes(p, 1, h);
    return h;
}
