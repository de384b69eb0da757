// Small text steps that the header-match parser and evaluator share.
#pragma once

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "zp/zp_string.h"

namespace hm {

inline void Copy(char* dst, size_t size, const char* src) { ZPStrNCopy(dst, src, size - 1); }

// Drops the double quotes around a whole text.
inline void Unquote(char* s) {
    size_t n = strlen(s);
    if (n >= 2 && s[0] == '"' && s[n - 1] == '"') {
        memmove(s, s + 1, n - 2);
        s[n - 2] = 0;
    }
}

inline bool StartsNoCase(const char* s, const char* prefix) { return strncasecmp(s, prefix, strlen(prefix)) == 0; }

}  // namespace hm
