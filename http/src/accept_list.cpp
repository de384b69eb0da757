// The weighted media-type lists of the "Accept" header.
#include "http/accept_list.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

bool AcceptBlank(char c) { return c == ' ' || c == '\t'; }

// A piece of text cut to at most max characters.
std::string AcceptCut(const char* p, size_t n, size_t max) { return std::string(p, std::min(n, max)); }

}  // namespace

void CAcceptClass::Clear() {
    for (AcceptEntry* e : fEntries) delete e;
    fEntries.clear();
    fCursor = 0;
    fParsed = false;
}

bool CAcceptClass::Insert(AcceptEntry** entry) {
    if (!entry || !*entry) return false;
    size_t at = 0;
    while (at < fEntries.size() && fEntries[at]->weight >= (*entry)->weight) at++;
    try {
        fEntries.insert(fEntries.begin() + ptrdiff_t(at), *entry);
    } catch (const std::bad_alloc&) {
        return false;
    }
    *entry = nullptr;
    return true;
}

const char* CAcceptClass::First() {
    fCursor = 0;
    return fEntries.empty() ? nullptr : fEntries[fCursor++]->mediaType;
}

const char* CAcceptClass::Next() { return fCursor < fEntries.size() ? fEntries[fCursor++]->mediaType : nullptr; }

bool CAcceptClass::Accepts(const char*) const { return true; }

int32_t CAcceptClass::GetQuality(const char*) const { return 0; }

bool CAcceptClass::Contains(const char* text) const {
    if (!text) return false;
    for (const AcceptEntry* e : fEntries)
        if (strcasecmp(e->mediaType, text) == 0) return true;
    return false;
}

int32_t CAcceptClass::WeightOf(const char* value) {
    const char* p = value;
    while (AcceptBlank(*p)) p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t whole = 0;
    int digits = 0;
    while (isdigit(uint8_t(*p))) {
        if (whole < 10) whole = whole * 10 + (*p - '0');
        p++;
        digits++;
    }
    int32_t thousandths = 0;
    if (*p == '.') {
        p++;
        int place = 100;
        while (isdigit(uint8_t(*p))) {
            thousandths += (*p - '0') * place;
            place /= 10;
            p++;
            digits++;
        }
    }
    while (AcceptBlank(*p)) p++;
    if (digits == 0 || *p) return 1000;  // not a number: the parameter is not looked at
    int64_t w = whole * 1000 + thousandths;
    if (negative && w > 0) return 0;
    return int32_t(std::min<int64_t>(w, 1000));
}

bool CAcceptClass::Parse(const char* header) {
    bool lastTaken = true;
    const char* p = header ? header : "";
    while (*p) {
        const char* comma = strchr(p, ',');
        size_t elementLength = comma ? size_t(comma - p) : strlen(p);
        std::string element = AcceptCut(p, elementLength, 127);
        p += elementLength;
        if (*p == ',') p++;

        size_t semi = element.find(';');
        std::string type = AcceptCut(element.c_str(), semi == std::string::npos ? element.size() : semi, 80);
        size_t start = 0;
        while (start < type.size() && AcceptBlank(type[start])) start++;
        size_t end = type.size();
        while (end > start && AcceptBlank(type[end - 1])) end--;
        type = type.substr(start, end - start);
        if (type == "wml") type = "text/vnd.wap.wml";
        if (type.empty() || type.size() > 79 || !Accepts(type.c_str())) continue;

        auto* entry = new (std::nothrow) AcceptEntry;
        if (!entry) return false;
        snprintf(entry->mediaType, sizeof entry->mediaType, "%s", type.c_str());
        if (semi != std::string::npos) {
            // Only the first parameter is looked at.
            std::string rest = element.substr(semi + 1);
            std::string param = AcceptCut(rest.c_str(), rest.find(';') == std::string::npos ? rest.size() : rest.find(';'), 64);
            size_t eq = param.find('=');
            if (eq != std::string::npos && strcasecmp(param.substr(0, eq).c_str(), "q") == 0)
                entry->weight = WeightOf(param.c_str() + eq + 1);
        }
        lastTaken = Insert(&entry);
        if (!lastTaken) delete entry;
    }
    if (!lastTaken) {
        Clear();
        return false;
    }
    fParsed = true;
    return true;
}

// ---- the page types ----

bool CAccept::Accepts(const char* t) const {
    if (strcmp(t, "*/*") == 0) return false;
    if (strncasecmp(t, "image/", 6) == 0 || strncasecmp(t, "application/vnd.ms", 18) == 0) return false;
    if (strcasecmp(t, "application/msword") == 0) return false;
    return !Contains(t);
}

int32_t CAccept::GetQuality(const char* t) const {
    if (!t) return 0;
    for (const AcceptEntry* e : fEntries) {
        const char* m = e->mediaType;
        if (strcasecmp(m, t) == 0) return e->weight;
        const char* slash = strchr(m, '/');
        if (!slash) continue;
        if (strncasecmp(t, "text/x-server-parsed-", 21) == 0 && strncasecmp(m, "text/", 5) == 0 &&
            strcasecmp(slash + 1, t + 21) == 0)
            return e->weight;
        if (strncasecmp(t, "application/x-server-parsed-", 28) == 0 && strncasecmp(m, "application/", 12) == 0 &&
            strcasecmp(slash + 1, t + 28) == 0)
            return e->weight;
    }
    if (strcasecmp(t, "text/html") == 0 || strcasecmp(t, "text/x-server-parsed-html") == 0) return 1;
    return 0;
}

// ---- the image types ----

bool CAcceptImage::Accepts(const char* t) const { return strncasecmp(t, "image/", 6) == 0; }

bool CAcceptImage::Contains(const char* text) const {
    if (!text) return false;
    for (const AcceptEntry* e : fEntries) {
        const char* slash = strchr(e->mediaType, '/');
        if (slash && strcasecmp(slash + 1, text) == 0) return true;
    }
    return false;
}

const char* CAcceptImage::FirstSubtype() {
    const char* t = First();
    const char* slash = t ? strchr(t, '/') : nullptr;
    return slash ? slash + 1 : nullptr;
}

const char* CAcceptImage::NextSubtype() {
    const char* t = Next();
    const char* slash = t ? strchr(t, '/') : nullptr;
    return slash ? slash + 1 : nullptr;
}
