// HTML tag attribute lists.
#include "doc/htmlattrs.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <new>

#include "zp/zp_mem.h"

namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool NamePart(char c) { return Letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'; }

char* CopyText(const char* p, size_t n) {
    char* s = static_cast<char*>(ZPNewPtr(n + 1));
    if (!s) return nullptr;
    if (n) std::memcpy(s, p, n);
    s[n] = 0;
    return s;
}

}  // namespace

void tHTMLAttrList::Clear() {
    for (tHTMLAttr* a = head; a;) {
        tHTMLAttr* n = a->next;
        if (a->name) ZPDisposePtr(a->name);
        if (a->value) ZPDisposePtr(a->value);
        delete a;
        a = n;
    }
    head = tail = nullptr;
}

int32_t tHTMLAttrList::Add(const char* name, uint32_t nameLength, const char* value, uint32_t valueLength) {
    tHTMLAttr* a = new (std::nothrow) tHTMLAttr();
    if (!a) return -1;
    a->name = CopyText(name, nameLength);
    if (!a->name) {
        delete a;
        return -1;
    }
    if (value) {
        const char* v0 = value;
        const char* v1 = value + valueLength;
        if (v0 < v1 && (*v0 == '"' || *v0 == '\'' || *v0 == '`')) {
            a->quote = *v0;
            if (v1 - v0 >= 2 && v1[-1] == *v0) {
                ++v0;
                --v1;
            }
        }
        while (v0 < v1 && Space(*v0)) ++v0;
        while (v1 > v0 && Space(v1[-1])) --v1;
        a->value = CopyText(v0, size_t(v1 - v0));
        if (!a->value) {
            ZPDisposePtr(a->name);
            delete a;
            return -1;
        }
    }
    if (tail)
        tail->next = a;
    else
        head = a;
    tail = a;
    return 0;
}

int32_t tHTMLAttrList::Parse(const char* p, const char* end) {
    if (!p) return end ? -1 : 0;
    if (!end) end = p + std::strlen(p);
    for (;;) {
        // A stray '/' between attributes (as in "a=1 / b=2") is no attribute.
        while (p < end && (Space(*p) || *p == '/')) ++p;
        if (p >= end) return 0;
        if (!Letter(*p)) return -1;
        const char* n0 = p;
        while (p < end && NamePart(*p)) ++p;
        if (p < end && *p == ':' && p + 1 < end && Letter(p[1])) {
            ++p;
            while (p < end && NamePart(*p)) ++p;
        }
        const char* n1 = p;
        while (p < end && Space(*p)) ++p;
        if (p >= end || *p != '=') {
            // Without "=": no value (also at the very end of the text).
            if (Add(n0, uint32_t(n1 - n0), nullptr, 0) != 0) return -1;
            continue;
        }
        ++p;
        while (p < end && Space(*p)) ++p;
        if (p >= end) return -1;
        const char* v0 = p;
        char q = 0;
        if (*p == '"' || *p == '\'' || *p == '`') q = *p++;
        bool closed = q == 0;
        while (p < end) {
            const char c = *p;
            if (c == '\\') {
                p += (p + 1 < end) ? 2 : 1;
                continue;
            }
            if (q) {
                if (c == q) {
                    // A quote right after "(" opens a nested stretch that lasts to the next ")".
                    if (p > v0 + 1 && p[-1] == '(') {
                        const char* close = static_cast<const char*>(std::memchr(p, ')', size_t(end - p)));
                        p = close ? close + 1 : end;
                        continue;
                    }
                    ++p;
                    closed = true;
                    break;
                }
                ++p;
                continue;
            }
            if (Space(c)) break;
            if (c == '"' || c == '\'' || c == '`') {
                // A quoted stretch inside an unquoted value ends the value with its closing quote.
                const char* close = static_cast<const char*>(std::memchr(p + 1, c, size_t(end - p - 1)));
                if (!close) {
                    // Without its closing quote it is an ordinary character of the value.
                    ++p;
                    continue;
                }
                p = close + 1;
                break;
            }
            ++p;
        }
        if (!closed) {
            // A quoted value without its closing quote.
            return -1;
        }
        if (Add(n0, uint32_t(n1 - n0), v0, uint32_t(p - v0)) != 0) return -1;
    }
}

const char* tHTMLAttrList::Get(const char* name, int* found) const {
    for (const tHTMLAttr* a = head; a; a = a->next)
        if (name && strcasecmp(a->name, name) == 0) {
            if (found) *found = 1;
            return a->value;
        }
    if (found) *found = 0;
    return nullptr;
}

int32_t tHTMLAttrList::SetValue(tHTMLAttr* node, const char* value) {
    if (!node) return -1;
    char* copy = nullptr;
    if (value && !(copy = CopyText(value, std::strlen(value)))) return -1;
    if (node->value) ZPDisposePtr(node->value);
    node->value = copy;
    return 0;
}
