// The CGI environment list, the query's command line and the CGI header-line test.
#include "http/cgi_env.h"

#include <strings.h>

#include <cstring>

#include "http/percent_coding.h"

namespace {

constexpr size_t kEnvNameMax = 255;
constexpr size_t kEnvValueMax = 3841;

bool IsTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return c && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

bool CSortedEnvList::SetVar(const char* name, size_t nameLength, const char* value) {
    if (!name || !*name) return false;
    if (nameLength == 0) nameLength = std::strlen(name);
    nameLength = strnlen(name, nameLength);
    if (!value) {
        for (size_t i = 0; i < fItems.size(); i++)
            if (fItems[i].name.size() >= nameLength && strncasecmp(fItems[i].name.c_str(), name, nameLength) == 0) {
                fItems.erase(fItems.begin() + std::ptrdiff_t(i));
                if (fCursor > i) fCursor--;
                return true;
            }
        return false;
    }
    size_t at = fItems.size();
    for (size_t i = 0; i < fItems.size(); i++)
        if (strncasecmp(fItems[i].name.c_str(), name, nameLength) > 0) {
            at = i;
            break;
        }
    fItems.insert(fItems.begin() + std::ptrdiff_t(at), tEnvVar{std::string(name, nameLength), value});
    if (fCursor > at) fCursor++;
    return true;
}

const char* CSortedEnvList::First(const char** value) {
    fCursor = 0;
    return Next(value);
}

const char* CSortedEnvList::Next(const char** value) {
    if (fCursor >= fItems.size()) {
        if (value) *value = nullptr;
        return nullptr;
    }
    const tEnvVar& v = fItems[fCursor++];
    if (value) *value = v.value.c_str();
    return v.name.c_str();
}

std::vector<std::string> CSortedEnvList::Entries() const {
    std::vector<std::string> out;
    out.reserve(fItems.size());
    for (const tEnvVar& v : fItems) {
        std::string e(v.name, 0, kEnvNameMax);
        e += '=';
        e.append(v.value, 0, kEnvValueMax);
        out.push_back(std::move(e));
    }
    return out;
}

bool IsCGIHeaderLine(const char* text, const char* name) {
    if (!text || !name) return false;
    size_t n = std::strlen(name);
    if (strncasecmp(text, name, n) != 0) return false;
    const char* p = text + n;
    while (*p == ' ' || *p == '\t') p++;
    return *p == ':';
}

bool CGIHeaderVariable(std::string_view header, std::string* variable) {
    if (header.empty()) return false;
    for (char c : header)
        if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
    auto is = [&](const char* name) {
        return header.size() == std::strlen(name) && strncasecmp(header.data(), name, header.size()) == 0;
    };
    if (is("content-type") || is("content-length") || is("proxy")) return false;
    variable->assign("HTTP_");
    for (char c : header) {
        if (c == '-')
            c = '_';
        else if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        *variable += c;
    }
    return true;
}

bool CGIQueryArguments(std::string_view query, std::vector<std::string>* words) {
    words->clear();
    if (query.empty() || query.find('=') != std::string_view::npos) return false;
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t plus = query.find('+', start);
        std::string_view word = query.substr(start, plus == std::string_view::npos ? query.npos : plus - start);
        if (out.size() == kCGIMaxArgs) return false;
        std::string decoded(word.size() + 1, '\0');
        bool stoppedAtNul = false;
        if (!word.empty())
            PercentDecodeChecked(word.data(), word.size(), decoded.data(), decoded.size(), 0, &stoppedAtNul);
        if (stoppedAtNul) return false;
        decoded.resize(std::strlen(decoded.c_str()));
        out.push_back(std::move(decoded));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    *words = std::move(out);
    return true;
}
