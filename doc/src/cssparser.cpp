// Style sheets of the HTML reader: rule list, sheet and declaration parser.
#include "doc/cssparser.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "doc/htmlparser.h"
#include "zp/zp_mem.h"

namespace {

const char* const kProperties[52] = {
    "background", "background-color", "background-image", "background-position", "background-repeat",
    "border", "border-left", "border-right", "border-top", "border-bottom", "border-color", "border-style",
    "border-width", "caption-side", "cell-spacing", "color", "column-span", "content", "counter-increment",
    "counter-reset", "direction", "display", "float", "font", "font-family", "font-size", "font-style",
    "font-weight", "line-height", "list-style", "list-style-image", "list-style-position", "list-style-type",
    "margin", "margin-left", "margin-right", "margin-top", "margin-bottom", "min-width", "padding",
    "padding-left", "padding-right", "page-break-after", "quotes", "row-span", "text-align", "text-decoration",
    "text-indent", "text-transform", "vertical-align", "visibility", "width"};

const char* const kBorderStyles[10] = {"none",  "hidden", "dotted", "dashed", "solid",
                                       "double", "groove", "ridge",  "inset",  "outset"};

bool WS(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
bool Alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }

char* CopyN(const char* p, size_t n) {
    char* s = static_cast<char*>(ZPNewPtr(n + 1));
    if (!s) return nullptr;
    std::memcpy(s, p, n);
    s[n] = 0;
    return s;
}

// A selector token: ".", "*", "\\", "#", a letter or a byte >= 0xA1 first; letters, digits, "-",
// ":", "." and bytes >= 0xA1 after it. Its length (0: none).
size_t ScanSelector(const char* p) {
    const auto first = uint8_t(*p);
    if (!(first == '.' || first == '*' || first == '\\' || first == '#' || Alpha(char(first)) || first >= 0xA1))
        return 0;
    size_t n = 1;
    for (;; ++n) {
        const auto c = uint8_t(p[n]);
        if (Alpha(char(c)) || Digit(char(c)) || c == '-' || c == ':' || c == '.' || c >= 0xA1) continue;
        break;
    }
    return n;
}

size_t ScanIdentifier(const char* p) {
    if (!(Alpha(*p) || *p == '\\')) return 0;
    size_t n = 1;
    while (Alpha(p[n]) || Digit(p[n]) || p[n] == '-') ++n;
    return n;
}

// Removes one pair of enclosing quotes (' or ") in place.
void StripQuotes(char* s) {
    const size_t n = std::strlen(s);
    if (n >= 2 && (s[0] == '\'' || s[0] == '"') && s[n - 1] == s[0]) {
        std::memmove(s, s + 1, n - 2);
        s[n - 2] = 0;
    }
}

}  // namespace

void CSSFreeProperty(tCSSProperty* p) {
    if (!p) return;
    if (p->text) ZPDisposePtr(p->text);
    delete p;
}

tCSSProperty* CSSCopyProperty(const tCSSProperty* p) {
    if (!p) return nullptr;
    auto* c = new (std::nothrow) tCSSProperty;
    if (!c) return nullptr;
    c->code = p->code;
    c->number = p->number;
    if (p->text && !(c->text = CopyN(p->text, std::strlen(p->text)))) {
        delete c;
        return nullptr;
    }
    return c;
}

tCSSRule::~tCSSRule() {
    if (selector) ZPDisposePtr(selector);
    if (pattern) ZPDisposePtr(pattern);
    for (tCSSProperty* p = properties; p;) {
        tCSSProperty* n = p->next;
        CSSFreeProperty(p);
        p = n;
    }
}

int32_t tCSSRule::SetSelector(const char* text, uint32_t length) {
    char* s = CopyN(text, length ? length : std::strlen(text));
    if (!s) return kDTErrNoMemory;
    if (selector) ZPDisposePtr(selector);
    selector = s;
    return 0;
}

void tCSSRule::AddProperty(tCSSProperty* p) {
    p->next = nullptr;
    tCSSProperty** t = &properties;
    while (*t) t = &(*t)->next;
    *t = p;
}

void tCSSRuleList::DeleteAll() {
    for (tCSSRule* r = first; r;) {
        tCSSRule* n = r->next;
        delete r;
        r = n;
    }
    first = last = nullptr;
}

void tCSSRuleList::Append(tCSSRule* r) {
    r->next = nullptr;
    if (last)
        last->next = r;
    else
        first = r;
    last = r;
}

tCSSRule* tCSSRuleList::Find(const char* selector) const {
    if (!selector) return nullptr;
    for (tCSSRule* r = first; r; r = r->next)
        if (r->selector && strcasecmp(r->selector, selector) == 0) return r;
    return nullptr;
}

const tCSSProperty* tCSSRuleList::FindProperties(const char* selector) const {
    const tCSSRule* r = Find(selector);
    return r ? r->properties : nullptr;
}

const tCSSProperty* tCSSRuleList::FindForClass(const char* tag, const char* cls) const {
    if (!tag) return nullptr;
    if (!cls) return FindProperties(tag);
    std::string s = std::string(tag) + "." + cls;
    if (const tCSSRule* r = Find(s.c_str())) return r->properties;
    s = std::string(".") + cls;
    const tCSSRule* r = Find(s.c_str());
    return r ? r->properties : nullptr;
}

int32_t CSSLookupProperty(const char* name, uint32_t length) {
    if (!name || !length) return 0;
    for (int i = 0; i < 52; ++i)
        if (std::strlen(kProperties[i]) >= length && strncasecmp(kProperties[i], name, length) == 0) return i + 1;
    return 0;
}

const char* CSSPropertyName(int32_t code) { return code >= 1 && code <= 52 ? kProperties[code - 1] : "???"; }

int32_t CSSBorderStyleCode(const char* text) {
    if (!text) return 0;
    for (int i = 0; i < 10; ++i)
        if (strcasecmp(kBorderStyles[i], text) == 0) return i + 1;
    return 0;
}

tCSSProperty* tCSSParser::ParseDeclaration(char** cursor) {
    char* p = *cursor;
    while (WS(*p)) ++p;
    const size_t nameLen = ScanIdentifier(p);
    if (!nameLen) {
        // Nothing usable: the rest of the text is dropped.
        *cursor = p + std::strlen(p);
        return nullptr;
    }
    char* name = p;
    p += nameLen;
    auto* prop = new (std::nothrow) tCSSProperty;
    if (!prop) {
        *cursor = p;
        return nullptr;
    }
    prop->code = CSSLookupProperty(name, uint32_t(nameLen));
    while (WS(*p)) ++p;
    if (*p == ':') {
        ++p;
        while (WS(*p)) ++p;
    }
    char* v0 = p;
    bool inQuotes = false;
    while (*p) {
        if (*p == '"') inQuotes = !inQuotes;
        if (!inQuotes && (*p == ';' || *p == '}')) break;
        ++p;
    }
    char* v1 = p;
    while (v1 > v0 && WS(v1[-1])) --v1;
    const char saved = *v1;
    *v1 = 0;
    *cursor = p;
    auto drop = [&]() -> tCSSProperty* {
        *v1 = saved;
        CSSFreeProperty(prop);
        return nullptr;
    };
    if (v1 == v0 || prop->code == 0) return drop();
    switch (prop->code) {
        case 2:
        case 11:
        case 16: prop->number = HTMLParser::ParseColour(v0); break;
        case 1: {
            // A whole colour value, "black", or pieces of which the first colour counts.
            uint32_t c = HTMLParser::ParseColour(v0);
            if (c != 0) {
                prop->number = c;
                break;
            }
            if (strcasecmp(v0, "black") == 0) break;
            if (!(prop->text = CopyN(v0, size_t(v1 - v0)))) return drop();
            StripQuotes(prop->text);
            std::string t = prop->text;
            size_t i = 0;
            while (i < t.size()) {
                while (i < t.size() && t[i] == ' ') ++i;
                size_t j = i;
                while (j < t.size() && t[j] != ' ') ++j;
                if (j > i) {
                    std::string piece = t.substr(i, std::min<size_t>(j - i, 63));
                    if (strcasecmp(piece.c_str(), "black") == 0) break;
                    std::vector<char> buf(piece.begin(), piece.end());
                    buf.push_back(0);
                    if (uint32_t pc = HTMLParser::ParseColour(buf.data())) {
                        prop->number = pc;
                        break;
                    }
                }
                i = j;
            }
            break;
        }
        case 25: {
            std::string v(v0, size_t(v1 - v0));
            bool split = false;
            if (v[0] == '\'' || v[0] == '"') {
                const size_t k = v.find_first_of(",'\"", 1);
                if (k != std::string::npos) {
                    split = true;
                    if (v[k] == ',' && v.size() >= 2 && v.back() == v[0]) v = v.substr(1, v.size() - 2);
                }
            }
            if (split) {
                std::string joined;
                size_t i = 0;
                bool firstPiece = true;
                while (i <= v.size()) {
                    size_t j = v.find(',', i);
                    if (j == std::string::npos) j = v.size();
                    std::string piece = v.substr(i, std::min<size_t>(j - i, 32));
                    while (!piece.empty() && WS(piece.back())) piece.pop_back();
                    size_t lead = 0;
                    while (lead < piece.size() && WS(piece[lead])) ++lead;
                    std::string body = piece.substr(lead);
                    if (body.size() >= 2 && (body[0] == '\'' || body[0] == '"') && body.back() == body[0])
                        body = body.substr(1, body.size() - 2);
                    if (!firstPiece) joined += ',';
                    joined += piece.substr(0, lead) + body;
                    firstPiece = false;
                    i = j + 1;
                }
                if (!(prop->text = CopyN(joined.data(), joined.size()))) return drop();
            } else if (!(prop->text = CopyN(v0, size_t(v1 - v0)))) {
                return drop();
            }
            break;
        }
        case 24:
        case 43:
            if (!(prop->text = CopyN(v0, size_t(v1 - v0)))) return drop();
            break;
        default:
            if (!(prop->text = CopyN(v0, size_t(v1 - v0)))) return drop();
            StripQuotes(prop->text);
            break;
    }
    *v1 = saved;
    return prop;
}

int32_t tCSSParser::ParseRule(char** cursor) {
    char* p = *cursor;
    std::vector<std::string> selectors;
    for (;;) {
        const size_t n = ScanSelector(p);
        if (!n) return 0;  // nothing consumed
        selectors.emplace_back(p, n);
        p += n;
        while (WS(*p)) ++p;
        if (*p == ',') {
            ++p;
            while (WS(*p)) ++p;
            continue;
        }
        if (*p == '#' || *p == '[' || (*p == '.' && WS(p[-1]))) return -1;
        if (*p == '{') break;
        if (!*p) return 0;
    }
    ++p;
    while (WS(*p)) ++p;
    while (*p && *p != '}') {
        tCSSProperty* prop = ParseDeclaration(&p);
        if (*p == ';') {
            ++p;
            while (WS(*p)) ++p;
        }
        if (!prop) continue;
        bool firstSel = true;
        for (const std::string& sel : selectors) {
            tCSSProperty* give = firstSel ? prop : CSSCopyProperty(prop);
            firstSel = false;
            if (!give) break;
            tCSSRule* r = rules_->Find(sel.c_str());
            if (r) {
                r->AddProperty(give);
                continue;
            }
            r = new (std::nothrow) tCSSRule;
            if (!r || r->SetSelector(sel.c_str(), 0) != 0) {
                delete r;
                CSSFreeProperty(give);
                return kDTErrNoMemory;
            }
            r->AddProperty(give);
            rules_->Append(r);
        }
    }
    if (*p == '}') ++p;
    *cursor = p;
    return 0;
}

int32_t tCSSParser::Parse(char* text) {
    if (!rules_ || !text) return -1;
    int idle = 0;
    int braces = 0;
    char* p = text;
    int32_t result = 0;
    while (*p) {
        if (inComment_) {
            if (p[0] == '*' && p[1] == '/') {
                inComment_ = false;
                p += 2;
            } else {
                ++p;
            }
            continue;
        }
        if (p[0] == '/' && p[1] == '*') {
            inComment_ = true;
            p += 2;
            continue;
        }
        while (WS(*p)) ++p;
        if (!*p) break;
        if (std::strncmp(p, "<!--", 4) == 0) {
            p += 4;
            continue;
        }
        if (p[0] == '<' && p[1] == '!') {
            p += 2;
            continue;
        }
        if (p[0] == '/' && p[1] == '/') {
            p += 2;
            while (WS(*p)) ++p;
            if (std::strncmp(p, "-->", 3) == 0) p += 3;
            continue;
        }
        if (std::strncmp(p, "-->", 3) == 0) {
            p += 3;
            continue;
        }
        if (*p == '@') {
            ++p;
            p += ScanIdentifier(p);
            while (WS(*p)) ++p;
            bool block = false;
            while (*p) {
                if (!block && *p == ';') {
                    ++p;
                    break;
                }
                if (*p == '{') {
                    block = true;
                    ++braces;
                } else if (*p == '}' && block && --braces <= 0) {
                    ++p;
                    break;
                }
                ++p;
            }
            continue;
        }
        char* before = p;
        const int32_t rc = ParseRule(&p);
        if (rc != 0) {
            result = -1;
            break;
        }
        if (p == before && ++idle >= 100) {
            result = -1;
            break;
        }
    }
    return result;
}

void tCSSParser::Dump() const {
    if (!log_ || !rules_) return;
    int n = 1;
    for (const tCSSRule* r = rules_->first; r; r = r->next, ++n) {
        log_(6, "rule #%d: selector='%s', pattern='%s'", n, r->selector ? r->selector : "(NULL)",
             r->pattern ? r->pattern : "(NULL)");
        for (const tCSSProperty* p = r->properties; p; p = p->next) {
            if (p->text)
                log_(6, "  prop=%s, value=%s", CSSPropertyName(p->code), p->text);
            else
                log_(6, "  prop=%s, value=%ld", CSSPropertyName(p->code), long(p->number));
        }
    }
}
