// Strings inside a page's script: escaped, angle brackets hidden, cut whole.
#include "http/tags/script_string.h"

#include <string>

#include "http/http_session.h"
#include "http/tags/tag_run.h"
#include "http/text_helpers.h"

namespace {

std::string BackslashEscaped(const std::string& text, const char* set) {
    if (text.empty()) return {};
    std::string out(text.size() * 5 + 1, '\0');
    char* end = BackslashEscapeN(text.data(), text.size(), out.data(), out.size(), set, nullptr);
    out.resize(size_t(end - out.data()));
    return out;
}

// A script string must not hold "<" or ">": "</script>" inside it would end the script element
// around it. Each becomes a hexadecimal escape (after an escaping backslash, the letters only; a
// literal backslash is two backslashes).
std::string EscapeAngles(const std::string& text) {
    std::string out;
    size_t run = 0;  // backslashes right before the current byte
    for (char c : text) {
        if (c == '<' || c == '>') {
            if (run % 2 == 0) out += '\\';
            out += c == '<' ? "x3C" : "x3E";
            run = 0;
            continue;
        }
        out += c;
        run = c == '\\' ? run + 1 : 0;
    }
    return out;
}

// Cut to the result buffer without leaving an escape open at the end.
std::string CutEscapes(std::string text) {
    if (text.size() <= kTagResultSize - 1) return text;
    size_t n = kTagResultSize - 1;
    size_t back = text.rfind('\\', n - 1);
    if (back != std::string::npos && n - back <= 5) {
        while (back > 0 && text[back - 1] == '\\') back--;
        n = back;
    }
    text.resize(n);
    return text;
}

}  // namespace

std::string TagScriptString(CICHTTP& s, const std::string& text, bool twice) {
    std::string escaped = EscapeAngles(BackslashEscaped(text, s.escapeChars));
    if (twice) escaped = BackslashEscaped(escaped, s.escapeChars);
    return CutEscapes(escaped);
}
