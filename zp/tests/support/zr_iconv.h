// glibc's iconv as the reference converter of the tests. Opening a descriptor loads and unloads a
// gconv module each time, which costs more than most conversions, so each thread keeps one
// descriptor per direction and resets its state before each use.
#pragma once

#include <errno.h>
#include <iconv.h>

#include <map>
#include <string>
#include <utility>

namespace zrtest {

// The thread's descriptor from `from` to `to`, reset to its initial state; (iconv_t)-1 when iconv
// does not know the pair.
inline iconv_t ReferenceIconv(const char* to, const char* from) {
    struct Cache {
        std::map<std::pair<std::string, std::string>, iconv_t> open;
        ~Cache() {
            for (auto& [k, cd] : open)
                if (cd != (iconv_t)-1) iconv_close(cd);
        }
    };
    thread_local Cache cache;
    auto [it, fresh] = cache.open.try_emplace({to, from}, (iconv_t)-1);
    if (fresh) it->second = iconv_open(to, from);
    if (it->second != (iconv_t)-1) iconv(it->second, nullptr, nullptr, nullptr, nullptr);
    return it->second;
}

// A whole text converted and flushed; false when iconv rejects any of it (out then holds what
// was converted before the rejection).
inline bool IconvAll(const char* to, const char* from, const std::string& in, std::string* out) {
    iconv_t cd = ReferenceIconv(to, from);
    out->clear();
    if (cd == (iconv_t)-1) return false;
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    std::string buf(in.size() * 4 + 64, '\0');
    for (bool flushing = false;;) {
        char* op = buf.data();
        size_t ol = buf.size();
        size_t r = flushing ? iconv(cd, nullptr, nullptr, &op, &ol) : iconv(cd, &ip, &il, &op, &ol);
        const int err = errno;
        out->append(buf.data(), op);
        if (r == (size_t)-1 && err != E2BIG) return false;
        if (r == (size_t)-1) continue;  // more room: go on from where it stopped
        if (flushing) return true;
        if (il != 0) return false;
        flushing = true;
    }
}

}  // namespace zrtest
