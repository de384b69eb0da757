// HTML text of the tags cut only between whole characters and whole entities.
#include "http/tags/tag_encode.h"

#include <algorithm>
#include <cstring>

#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

namespace {

// The bytes of the UTF-8 character that starts at text[at]: a lead byte with the continuation
// bytes that follow it (at most three); a stray byte alone.
size_t CharLength(std::string_view text, size_t at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    size_t n = 1;
    while (n < want && at + n < text.size() && (static_cast<unsigned char>(text[at + n]) & 0xC0) == 0x80) n++;
    return n;
}

const char* Entity(char c) {
    switch (c) {
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '&': return "&amp;";
        case '"': return "&quot;";
        case '\'': return "&#39;";
        default: return nullptr;
    }
}

}  // namespace

std::string TagEncodeText(std::string_view text, size_t max, bool* cut) {
    std::string out;
    out.reserve(std::min(max, text.size() + 16));
    if (cut) *cut = false;
    for (size_t at = 0; at < text.size();) {
        if (text[at] == 0) break;  // a text ends at its first NUL, as the item's counted texts do
        const char* entity = Entity(text[at]);
        const size_t n = entity ? 1 : CharLength(text, at);
        const size_t width = entity ? strlen(entity) : n;
        if (out.size() + width > max) {
            if (cut) *cut = true;
            break;
        }
        if (entity) out += entity;
        else out.append(text.data() + at, n);
        at += n;
    }
    return out;
}

size_t TagEncodeCut(char* out, size_t size, std::string_view text, const char* what) {
    if (!out || size == 0) return 0;
    bool cut = false;
    const std::string encoded = TagEncodeText(text, size - 1, &cut);
    memcpy(out, encoded.data(), encoded.size());
    out[encoded.size()] = 0;
    if (cut) ModuleLog(kLogHTTPScript, 2, "%s: text of %zu bytes cut to fit the tag's result", what ? what : "tag", text.size());
    return encoded.size();
}

size_t TagHTMLCutPoint(std::string_view html, size_t max) {
    if (html.size() <= max) return html.size();
    size_t end = 0;  // the last place seen that ends a whole piece
    for (size_t at = 0; at < html.size();) {
        size_t n;
        if (html[at] == '&' || html[at] == '<') {
            const size_t close = html.find(html[at] == '&' ? ';' : '>', at);
            // An "&" or "<" that opens nothing (no end, or a long run before it) stands alone.
            const size_t reach = html[at] == '&' ? 12 : 4096;
            n = close == std::string_view::npos || close - at > reach ? 1 : close - at + 1;
        } else {
            n = CharLength(html, at);
        }
        if (at + n > max) break;
        at += n;
        end = at;
    }
    return end;
}

size_t TagCopyCutHTML(char* out, size_t size, std::string_view html, const char* what) {
    if (!out || size == 0) return 0;
    const size_t n = TagHTMLCutPoint(html, size - 1);
    if (n < html.size())
        ModuleLog(kLogHTTPScript, 2, "%s: text of %zu bytes cut to %zu", what ? what : "tag", html.size(), n);
    memcpy(out, html.data(), n);
    out[n] = 0;
    return n;
}
