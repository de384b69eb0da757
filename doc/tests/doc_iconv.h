// glibc's iconv as the reference the document tests compare converted texts with.
#pragma once

#include <iconv.h>

#include <string>

namespace docref {

// A whole text converted; false when iconv rejects any of it.
inline bool Iconv(const char* to, const char* from, const std::string& in, std::string* out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1) return false;
    std::string buf(in.size() * 8 + 64, '\0');
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = buf.data();
    size_t ol = buf.size();
    const bool ok = iconv(cd, &ip, &il, &op, &ol) != (size_t)-1 && il == 0 &&
                    iconv(cd, nullptr, nullptr, &op, &ol) != (size_t)-1;
    iconv_close(cd);
    out->assign(buf.data(), op);
    return ok;
}

} // namespace docref
