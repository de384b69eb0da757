// A text step the logins' sources share.
#pragma once

#include <cstddef>
#include <cstring>

namespace authtext {

// Copies src into dst (size bytes with its NUL), cut to fit; null src copies nothing.
inline void CopyCut(char* dst, size_t size, const char* src) {
    if (!dst || !size) return;
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n) memcpy(dst, src, n);
    dst[n] = 0;
}

}  // namespace authtext
