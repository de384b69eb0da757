// The reference converter of the charset tests: glibc iconv, one small piece or a whole text.
#pragma once

#include <iconv.h>

#include <map>
#include <string>
#include <utility>

namespace csref {

// iconv of one piece, flushed; false when iconv rejects it.
inline bool Iconv(const char* to, const char* from, const std::string& in, std::string* out) {
    // One descriptor per direction, closed at exit.
    struct Cache {
        std::map<std::pair<std::string, std::string>, iconv_t> open;
        ~Cache() {
            for (auto& [k, cd] : open)
                if (cd && cd != (iconv_t)-1) iconv_close(cd);
        }
    };
    static Cache cache;
    iconv_t& cd = cache.open[{to, from}];
    if (!cd) cd = iconv_open(to, from);
    if (cd == (iconv_t)-1) return false;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // initial state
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
inline bool IconvAll(const char* to, const char* from, const std::string& in, std::string* out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1) return false;
    std::string buf(in.size() * 4 + 64, '\0');
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = buf.data();
    size_t ol = buf.size();
    bool ok = iconv(cd, &ip, &il, &op, &ol) != (size_t)-1 && il == 0 && iconv(cd, nullptr, nullptr, &op, &ol) != (size_t)-1;
    iconv_close(cd);
    out->assign(buf.data(), op);
    return ok;
}

}  // namespace csref
