// The entity-tag preconditions of a request on an item: If-None-Match and If-Match read by the
// HTTP grammar and compared with the item's tag.
#include <cstring>
#include <string>
#include <vector>

#include "http/http_session.h"
#include "http/http_wire.h"
#include "http/text_helpers.h"

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

// The header's value; empty when it is missing.
std::string HeaderText(CICHTTP& s, const char* name) {
    const HTTPHeaderPair* h = s.reqHeaders.Find(name);
    const char* v = h ? h->GetValue() : nullptr;
    return v ? v : "";
}

bool OnlyBlanks(const std::string& text) {
    for (char c : text)
        if (!Blank(c)) return false;
    return true;
}

}  // namespace

bool HTTPReadEntityTags(std::string_view text, std::vector<HTTPEntityTag>* tags) {
    size_t at = 0;
    const size_t n = text.size();
    for (;;) {
        while (at < n && (Blank(text[at]) || text[at] == ',')) at++;
        if (at >= n) return true;
        HTTPEntityTag t;
        if (text[at] == '*') {
            t.any = true;
            at++;
        } else {
            if (at + 1 < n && (text[at] == 'W' || text[at] == 'w') && text[at + 1] == '/') {
                t.weak = true;
                at += 2;
            }
            if (at < n && text[at] == '"') {
                const size_t close = text.find('"', at + 1);
                if (close == std::string_view::npos) return false;
                t.tag.assign(text.substr(at + 1, close - at - 1));
                at = close + 1;
            } else {
                // A tag some clients send without its quotes.
                const size_t end = text.find_first_of(", \t", at);
                t.tag.assign(text.substr(at, end == std::string_view::npos ? n - at : end - at));
                at = end == std::string_view::npos ? n : end;
                if (t.tag.empty()) return false;
            }
        }
        while (at < n && Blank(text[at])) at++;
        if (at < n && text[at] != ',') return false;
        tags->push_back(std::move(t));
    }
}

bool CICHTTP::CheckIfMatch(const MLItem* existing) {
    char etag[64];
    MakeItemETag(existing, etag, sizeof etag);
    HTTPLog(9, "CheckIfMatch: the item's tag is \"%s\"", etag);
    std::vector<HTTPEntityTag> tags;
    const std::string none = HeaderText(*this, "if-none-match");
    if (!OnlyBlanks(none)) {
        if (!existing) return true;
        HTTPReadEntityTags(none, &tags);
        for (const HTTPEntityTag& t : tags) {
            if (t.any) return false;
            // Weak comparison: a weak tag names the same item as its strong form.
            if (etag[0] && t.tag == etag) return false;
        }
        return true;
    }
    const std::string match = HeaderText(*this, "if-match");
    if (OnlyBlanks(match)) return true;
    if (!existing) return false;
    HTTPReadEntityTags(match, &tags);
    for (const HTTPEntityTag& t : tags) {
        if (t.any) return true;
        // Strong comparison: a weak tag never matches.
        if (!t.weak && etag[0] && t.tag == etag) return true;
    }
    return false;
}
