// What the charset tests share: a conversion into a guarded destination, and UTF-8 characters
// one at a time.
#pragma once

#include "charset/charset.h"
#include "charset/engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cstest {

struct Out {
    uint64_t used;
    std::string out;
};

// CharsetConvert of one piece with room for cap bytes and guard bytes behind them: a guard byte
// written over is a write past the capacity. The guard should be a byte the tested output would
// not hold at that place, so that a stray write shows.
inline Out ConvertGuarded(const std::string& in, uint16_t from, uint16_t to, LineEndMode mode, uint8_t flags,
                          uint64_t cap, NormalizationForm norm, char guard = '\x55') {
    std::string dst(cap + 4, guard);
    uint64_t len = cap;
    uint16_t s = from, d = to;
    uint64_t used = CharsetConvert(in.data(), in.size(), &s, dst.data(), &len, &d, mode, flags, norm);
    EXPECT_EQ(dst[cap], guard) << "wrote past the capacity";
    dst.resize(len);
    return {used, dst};
}

// The UTF-8 bytes of one code point.
inline std::string UTF8(uint32_t c) {
    std::string s(4, '\0');
    uint8_t* p = reinterpret_cast<uint8_t*>(s.data());
    bool ok = true;
    EncodeUTF8(c, &p, p + 4, &ok, nullptr);
    s.resize(p - reinterpret_cast<uint8_t*>(s.data()));
    return s;
}

// A UTF-8 text cut into its characters, each as its bytes.
inline std::vector<std::string> Characters(const std::string& text) {
    std::vector<std::string> chars;
    for (const uint8_t *p = reinterpret_cast<const uint8_t*>(text.data()), *end = p + text.size(); p < end;) {
        const uint8_t* at = p;
        bool ok = true;
        DecodeUTF8(&p, end, &ok, nullptr, nullptr);
        chars.emplace_back(reinterpret_cast<const char*>(at), size_t(p - at));
    }
    return chars;
}

}  // namespace cstest
