// HTML tag attribute lists and the img source rewriting of outgoing HTML bodies.
#include "mime/html_attrs.h"

#include <cctype>
#include <cstring>
#include <new>
#include <strings.h>

#include "mime/bodypart.h"

namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
bool NameChar(char c) { return !Space(c) && c != '=' && c != '"' && c != '\'' && c != '<' && c != '>' && c != '/'; }

char* Copy(const char* p, size_t n) {
    char* s = new (std::nothrow) char[n + 1];
    if (!s) return nullptr;
    memcpy(s, p, n);
    s[n] = 0;
    return s;
}

}  // namespace

void tHTMLAttrList::Init(tHTMLAttrList* list) {
    if (list) list->first = nullptr;
}

void tHTMLAttrList::Clear(tHTMLAttrList* list) {
    if (!list) return;
    for (tHTMLAttr* a = list->first; a;) {
        tHTMLAttr* n = a->next;
        delete[] a->name;
        delete[] a->value;
        delete a;
        a = n;
    }
    list->first = nullptr;
}

int32_t tHTMLAttrList::Parse(tHTMLAttrList* list, const char* p, const char* end) {
    if (!list || (!p && end)) return -1;
    tHTMLAttr** tail = &list->first;
    while (*tail) tail = &(*tail)->next;
    while (p && p < end) {
        if (Space(*p) || *p == '/') {  // a stray '/' between attributes is no attribute
            p++;
            continue;
        }
        if (!NameChar(*p)) return -1;
        const char* n0 = p;
        while (p < end && NameChar(*p)) p++;
        tHTMLAttr* a = new (std::nothrow) tHTMLAttr();
        if (!a || !(a->name = Copy(n0, size_t(p - n0)))) {
            delete a;
            return -1;
        }
        *tail = a;
        tail = &a->next;
        const char* q = p;
        while (q < end && Space(*q)) q++;
        if (q >= end || *q != '=') continue;  // no value
        q++;
        while (q < end && Space(*q)) q++;
        const char* v0;
        const char* v1;
        if (q < end && (*q == '"' || *q == '\'')) {
            a->quote = *q;
            v0 = ++q;
            while (q < end && *q != a->quote) q++;
            if (q >= end) return -1;  // no closing quote
            v1 = q++;
        } else {
            v0 = q;
            while (q < end && !Space(*q)) q++;
            v1 = q;
        }
        while (v1 > v0 && Space(v1[-1])) v1--;
        if (!(a->value = Copy(v0, size_t(v1 - v0)))) return -1;
        p = q;
    }
    return 0;
}

std::string ImageNameOfSource(const std::string& src) {
    if (src.size() >= 5 && strncasecmp(src.c_str(), "/MGP/", 5) == 0) return src.substr(src.rfind('/') + 1);
    size_t dash = src.find('-'), dot = src.find('.'), slash = src.find('/');
    if (dash != std::string::npos && dot != std::string::npos && slash != std::string::npos && dash < dot && dot < slash)
        return src.substr(slash + 1);
    return src;
}

int32_t RewriteImageSources(std::string* text, CAttList* list, const char* domain) {
    if (!text) return 0;
    const std::string& in = *text;
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t tag = std::string::npos;
        for (size_t i = pos; i + 5 <= in.size(); i++)
            if (in[i] == '<' && strncasecmp(in.c_str() + i, "<img ", 5) == 0) {
                tag = i;
                break;
            }
        if (tag == std::string::npos) break;
        size_t gt = in.find('>', tag);
        if (gt == std::string::npos) break;
        size_t end = gt;
        if (in[gt - 1] == '/') {
            end = gt - 1;
            if (in[end - 1] == ' ') end--;
        }
        const size_t attrs = tag + 4;
        out.append(in, pos, attrs - pos);
        tHTMLAttrList l;
        tHTMLAttrList::Init(&l);
        if (end > attrs && tHTMLAttrList::Parse(&l, in.data() + attrs, in.data() + end) != 0) {
            tHTMLAttrList::Clear(&l);
            return -1;
        }
        for (tHTMLAttr* a = l.first; a; a = a->next) {
            out += ' ';
            out += a->name;
            if (!a->value) continue;
            if (strcasecmp(a->name, "src") == 0 && list && domain) {
                std::string nm = ImageNameOfSource(a->value);
                if (!nm.empty() && list->Find(nm.c_str(), 0, false)) {
                    char cid[256] = {0};
                    MakeContentID(nm.c_str(), domain, cid, sizeof cid);
                    out += "=\"cid:";
                    out += cid;
                    out += '"';
                    continue;
                }
            }
            out += '=';
            out += a->quote;
            for (const char* v = a->value; *v; v++) {
                if (*v == a->quote)
                    out += a->quote == '"' ? "&quot;" : "&#39;";  // only a bare value can hold one
                else
                    out += *v;
            }
            out += a->quote;
        }
        tHTMLAttrList::Clear(&l);
        pos = end;
    }
    out.append(in, pos, std::string::npos);
    text->swap(out);
    return 0;
}
