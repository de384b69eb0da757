#include "doc/link_check.h"

#include <cstdint>
#include <string>

#include "doc/dt_altbody.h"

namespace {

constexpr size_t kLookedAt = 4096;  // a scheme is near the front; what follows it matters little

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value as a browser's URL reader gets it: references decoded (a numeric one with or
// without its ';'), then every byte up to the blank and 0x7F dropped, letters lower-cased.
std::string BrowserForm(std::string_view v) {
    std::string decoded;
    for (size_t i = 0; i < v.size() && decoded.size() < kLookedAt;) {
        if (v[i] == '&' && i + 1 < v.size() && v[i + 1] == '#') {
            size_t q = i + 2;
            uint32_t n = 0;
            bool hex = q < v.size() && (v[q] == 'x' || v[q] == 'X');
            if (hex) q++;
            const size_t digits = q;
            for (; q < v.size(); q++) {
                const int d = hex ? HexValue(v[q]) : (v[q] >= '0' && v[q] <= '9' ? v[q] - '0' : -1);
                if (d < 0) break;
                if (n < 0x110000) n = n * (hex ? 16 : 10) + uint32_t(d);
            }
            if (q > digits) {
                if (q < v.size() && v[q] == ';') q++;
                // Only ASCII can spell a scheme; anything else stands as a byte that ends it.
                decoded += n > 0 && n < 0x80 ? char(n) : '\x80';
                i = q;
                continue;
            }
        }
        if (v[i] == '&' && i + 1 < v.size() && IsAlnum(v[i + 1])) {
            size_t q = i + 1;
            std::string name;
            while (q < v.size() && IsAlnum(v[q]) && name.size() < 40) name += v[q++];
            if (q < v.size() && v[q] == ';') {
                name += ';';
                if (const char* text = HTMLNamedReferenceText(name.c_str())) {
                    decoded += text;
                    i = q + 1;
                    continue;
                }
            }
        }
        decoded += v[i++];
    }
    std::string out;
    out.reserve(decoded.size());
    for (char c : decoded) {
        const auto b = uint8_t(c);
        if (b <= 0x20 || b == 0x7F) continue;
        out += c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    }
    return out;
}

}  // namespace

bool URLRunsScript(std::string_view url) {
    const std::string u = BrowserForm(url);
    size_t i = 0;
    while (i < u.size() && (IsAlnum(u[i]) || u[i] == '+' || u[i] == '-' || u[i] == '.')) i++;
    if (i == 0 || i == u.size() || u[i] != ':') return false;  // relative: this site's own
    const std::string_view scheme(u.data(), i);
    if (scheme.size() >= 6 && scheme.substr(scheme.size() - 6) == "script") return true;
    if (scheme != "data") return false;
    const std::string_view rest(u.data() + i + 1, u.size() - i - 1);
    return rest.substr(0, 6) != "image/" || rest.find("svg") != std::string_view::npos;
}
