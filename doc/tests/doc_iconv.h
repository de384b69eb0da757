// glibc's iconv as the reference the document tests compare converted texts with.
#pragma once

#include <string>

#include "zr_iconv.h"

namespace docref {

// A whole text converted; false when iconv rejects any of it.
inline bool Iconv(const char* to, const char* from, const std::string& in, std::string* out) {
    return zrtest::IconvAll(to, from, in, out);
}

} // namespace docref
