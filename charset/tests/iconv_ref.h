// The reference converter of the charset tests: glibc iconv, one small piece or a whole text.
#pragma once

#include <string>

#include "zr_iconv.h"

namespace csref {

// iconv of one piece, flushed; false when iconv rejects it.
inline bool Iconv(const char* to, const char* from, const std::string& in, std::string* out) {
    iconv_t cd = zrtest::ReferenceIconv(to, from);
    if (cd == (iconv_t)-1) return false;
    char buf[64];
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = buf;
    size_t ol = sizeof buf;
    bool ok = iconv(cd, &ip, &il, &op, &ol) != (size_t)-1 && il == 0 && iconv(cd, nullptr, nullptr, &op, &ol) != (size_t)-1;
    out->assign(buf, op);
    return ok;
}

// iconv of a whole text, flushed; false when iconv rejects any of it.
using zrtest::IconvAll;

}  // namespace csref
