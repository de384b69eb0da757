// The request target as decoded path segments and the query arguments as decoded pairs.
#include "http/url_parser.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "charset/charset.h"
#include "http/http_wire.h"
#include "http/percent_coding.h"
#include "zp/zp_log.h"

namespace {

bool URLHasScript(const char* text) { return strcasestr(text, "<script") != nullptr; }

void URLCopyCut(char* dst, size_t size, const char* src, size_t length) {
    size_t n = std::min(length, size - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// A copy of n bytes of text with a terminator of nul bytes; null when memory runs out.
char* URLCopyText(const char* text, size_t n, uint32_t nul) {
    auto* p = static_cast<char*>(malloc(n + nul));
    if (!p) return nullptr;
    memcpy(p, text, n);
    memset(p + n, 0, nul);
    return p;
}

}  // namespace

// ---- CURLParser ----

CURLParser::CURLParser(const CURLParser& other) { *this = other; }

CURLParser& CURLParser::operator=(const CURLParser& other) {
    if (this == &other) return *this;
    fSegments = other.fSegments;
    fAbsolute = other.fAbsolute;
    fTrailingSlash = other.fTrailingSlash;
    fWork[0] = 0;
    memcpy(fQuery, other.fQuery, sizeof fQuery);
    fLoginPath = other.fLoginPath;
    fLoginKeyPresent = other.fLoginKeyPresent;
    fLoginClientID = other.fLoginClientID;
    memcpy(fLoginKey, other.fLoginKey, sizeof fLoginKey);
    return *this;
}

int32_t CURLParser::IURLParser(const char* url) {
    if (!url) url = "";
    if (HTTPModuleLogLevel() >= 4) HTTPLog(4, "IURLParser: '%s'", LogEscapeText(url).c_str());
    fQuery[0] = 0;
    const char* q = strchr(url, '?');
    size_t pathLength = q ? size_t(q - url) : strlen(url);
    if (q) URLCopyCut(fQuery, sizeof fQuery, q + 1, strlen(q + 1));
    URLCopyCut(fWork, sizeof fWork, url, pathLength);
    size_t n = strlen(fWork);
    fAbsolute = fWork[0] == '/';
    fTrailingSlash = n > 0 && fWork[n - 1] == '/';
    fSegments.clear();

    // Segments between runs of "/"; a "/" between double quotes does not split.
    const char* p = fWork;
    int32_t result = 0;
    while (*p) {
        while (*p == '/') p++;
        if (!*p) break;
        const char* start = p;
        bool quoted = false;
        while (*p && (quoted || *p != '/')) {
            if (*p == '"') quoted = !quoted;
            p++;
        }
        size_t raw = std::min(size_t(p - start), kRawSegmentMax);
        char decoded[256];
        bool nul = false;
        PercentDecodePath(start, raw, decoded, sizeof decoded, 20000, &nul);
        if (nul || URLHasScript(decoded)) {
            result = kParseRefused;
            break;
        }
        try {
            fSegments.emplace_back(decoded);
        } catch (const std::bad_alloc&) {
            result = kParseNoMemory;
            break;
        }
    }
    fWork[0] = 0;
    if (result) return result;
    if (!fSegments.empty() && strcasecmp(fSegments.back().c_str(), "send") == 0) fTrailingSlash = false;
    LoginTest(fSegments.empty() ? "" : fSegments[0].c_str());
    return SegmentCount();
}

void CURLParser::LoginTest(const char* s) {
    fLoginPath = false;
    fLoginKeyPresent = false;
    fLoginClientID = 0;
    if (*s == '/') s++;
    if (strncasecmp(s, "Login", 5) != 0) return;
    s += 5;
    uint32_t id = 0;
    if (*s == '_') {
        s++;
        while (isdigit(uint8_t(*s))) {
            id = id * 10 + uint32_t(*s - '0');
            s++;
        }
        if (*s == '_') s++;
        else if (*s) return;
    }
    bool key = false;
    if (isxdigit(uint8_t(*s))) {
        const char* h = s;
        while (isxdigit(uint8_t(*s))) s++;
        if (*s) return;
        if (s - h == 16) {
            memcpy(fLoginKey, h, 16);
            key = true;
        }
    }
    if (*s) return;
    fLoginPath = true;
    fLoginKeyPresent = key;
    fLoginClientID = id;
}

const char* CURLParser::Segment(int32_t n) const {
    return n >= 0 && n < SegmentCount() ? fSegments[size_t(n)].c_str() : "";
}

const char* CURLParser::LastSegment() const { return fSegments.empty() ? "" : fSegments.back().c_str(); }

const char* CURLParser::Range(int32_t n, int32_t m) {
    HTTPLog(4, "CURLParser::Range(%d,%d)", int(n), int(m));
    if (n < 0 || n >= SegmentCount()) {
        snprintf(fWork, sizeof fWork, "%s", fAbsolute ? "/" : "");
        return fWork;
    }
    int32_t last = SegmentCount() - 1;
    if (m > last) m = last;
    size_t used = 0;
    const size_t room = kTextMax;
    for (int32_t i = n; i <= m && used + 2 <= room; i++) {
        if (i > 0 || fAbsolute) fWork[used++] = '/';
        char* end = PercentEncode(fSegments[size_t(i)].c_str(), fWork + used, room + 1 - used, kPercentEncodePathSet,
                                  20000);
        used = size_t(end - fWork);
    }
    if ((fTrailingSlash || m < last) && used < room) fWork[used++] = '/';
    fWork[used] = 0;
    if (HTTPModuleLogLevel() >= 4)
        HTTPLog(4, "CURLParser::Range(%d,%d): work='%s', query='%s'", int(n), int(m), LogEscapeText(fWork).c_str(),
                LogEscapeText(fQuery).c_str());
    return fWork;
}

const char* CURLParser::PathAndQuery() {
    Range(0, SegmentCount());
    if (fQuery[0]) {
        size_t used = strlen(fWork);
        if (used < kTextMax) fWork[used++] = '?';
        URLCopyCut(fWork + used, sizeof fWork - used, fQuery, strlen(fQuery));
    }
    if (HTTPModuleLogLevel() >= 4)
        HTTPLog(4, "CURLParser::(const char*): work='%s', query='%s'", LogEscapeText(fWork).c_str(),
                LogEscapeText(fQuery).c_str());
    return fWork;
}

const char* CURLParser::ExtPath(bool userLogin, int32_t urlSpaceVersion, int32_t first, int32_t last) {
    fWork[0] = 0;
    if (first < 0 || first >= SegmentCount()) return fWork;
    if (last > SegmentCount() - 1) last = SegmentCount() - 1;
    const char* s0 = fSegments[size_t(first)].c_str();
    bool inWeb = userLogin || strcasecmp(s0, "__WWW") == 0 || strcasecmp(s0, "__Open-User") == 0 ||
                 strcasecmp(s0, "__User-Home") == 0 || strcasecmp(s0, "__Help") == 0 ||
                 (urlSpaceVersion == 1 &&
                  (strcasecmp(s0, "Open-User") == 0 || strcasecmp(s0, "User-Home") == 0)) ||
                 s0[0] == '~';
    size_t used = 0;
    if (!inWeb) used = size_t(snprintf(fWork, sizeof fWork, "|__WWW"));
    for (int32_t i = first; i <= last && used < kTextMax; i++) {
        fWork[used++] = '|';
        const std::string& seg = fSegments[size_t(i)];
        size_t n = std::min(seg.size(), kTextMax - used);
        memcpy(fWork + used, seg.data(), n);
        used += n;
    }
    fWork[used] = 0;
    if (HTTPModuleLogLevel() >= 4)
        HTTPLog(4, "CURLParser::ExtPath(,%d,%d): work='%s'", int(first), int(last), LogEscapeText(fWork).c_str());
    return fWork;
}

int32_t CURLParser::AppendSegment(const char* text) {
    if (!text) return -1;
    try {
        fSegments.emplace_back(text);
    } catch (const std::bad_alloc&) {
        return 1002;
    }
    if (fSegments.size() == 1) LoginTest(fSegments[0].c_str());
    return 0;
}

int32_t CURLParser::InsertSegment(int32_t n, const char* text) {
    if (!text || n < 0 || n > SegmentCount()) return -1;
    try {
        fSegments.insert(fSegments.begin() + n, std::string(text));
    } catch (const std::bad_alloc&) {
        return 1002;
    }
    if (n == 0) LoginTest(fSegments[0].c_str());
    return 0;
}

int32_t CURLParser::SetSegment(int32_t n, const char* text) {
    if (!text || n < 0 || n >= SegmentCount()) return -1;
    try {
        fSegments[size_t(n)] = text;
    } catch (const std::bad_alloc&) {
        return 1002;
    }
    if (n == 0) LoginTest(fSegments[0].c_str());
    return 0;
}

void CURLParser::RemoveSegment(int32_t n) {
    if (n < 0 || n >= SegmentCount()) return;
    fSegments.erase(fSegments.begin() + n);
    if (n == 0) fLoginPath = false;
}

// ---- CURLArgList ----

URLArg::~URLArg() {
    free(name);
    free(value);
}

int32_t CURLArgList::Parse(const char* query, uint16_t charset) {
    if (!query) return fCount;
    uint16_t cs = charset;
    std::string decoded(16384, '\0');
    const char* p = query;
    while (*p) {
        const char* amp = strchr(p, '&');
        size_t pieceLength = amp ? size_t(amp - p) : strlen(p);
        const char* eq = static_cast<const char*>(memchr(p, '=', pieceLength));
        size_t nameLength = eq ? size_t(eq - p) : pieceLength;
        auto* arg = new (std::nothrow) URLArg;
        if (!arg) return -1;
        uint32_t nul = cs ? CPNulSize(cs == 20000 ? HTTPServerCharset() : cs) : 1;
        // Decodes one piece into a block of its own; false when memory runs out.
        auto store = [&](const char* text, size_t length, char** out) {
            std::string piece(text, length);
            size_t n = PercentDecode(piece.c_str(), decoded.data(), decoded.size(), cs);
            if (n == 0) n = strlen(decoded.c_str());
            *out = URLCopyText(decoded.data(), n, nul);
            return *out != nullptr;
        };
        if (!store(p, nameLength, &arg->name)) {
            delete arg;
            return 0;
        }
        bool drop = URLHasScript(arg->name);
        if (!drop && eq) {
            if (!store(eq + 1, pieceLength - nameLength - 1, &arg->value)) {
                delete arg;
                return 0;
            }
            drop = URLHasScript(arg->value);
        }
        if (drop) {
            delete arg;
        } else {
            if (arg->value && strcasecmp(arg->name, "Charset") == 0) cs = 0;
            if (fLast) fLast->next = arg;
            else fFirst = arg;
            fLast = arg;
            fCount++;
        }
        p += pieceLength;
        if (*p == '&') p++;
    }
    return fCount;
}

int32_t CURLArgList::Add(const char* name, const char* value) {
    auto* arg = new (std::nothrow) URLArg;
    if (!arg) return 1002;
    arg->name = URLCopyText(name ? name : "", name ? strlen(name) : 0, 1);
    if (value) arg->value = URLCopyText(value, strlen(value), 1);
    if (!arg->name || (value && !arg->value)) {
        delete arg;
        return 1002;
    }
    if (fLast) fLast->next = arg;
    else fFirst = arg;
    fLast = arg;
    fCount++;
    return 0;
}

URLArg* CURLArgList::Find(const char* name) const {
    if (!name) return nullptr;
    for (URLArg* a = fFirst; a; a = a->next)
        if (strcasecmp(a->name, name) == 0) return a;
    return nullptr;
}

const char* CURLArgList::GetValue(const char* name) const {
    URLArg* a = Find(name);
    return a ? a->value : nullptr;
}

URLArg* CURLArgList::Nth(int32_t n) const {
    if (n < 0) return nullptr;
    URLArg* a = fFirst;
    for (; a && n > 0; n--) a = a->next;
    return a;
}

void CURLArgList::Unlink(URLArg* prev, URLArg* item) {
    if (prev) prev->next = item->next;
    else fFirst = item->next;
    if (fLast == item) fLast = prev;
    fCount--;
    delete item;
}

bool CURLArgList::Remove(const char* name) {
    if (!name) return false;
    URLArg* prev = nullptr;
    for (URLArg* a = fFirst; a; prev = a, a = a->next)
        if (strcasecmp(a->name, name) == 0) {
            Unlink(prev, a);
            return true;
        }
    return false;
}

bool CURLArgList::RemoveNth(int32_t n) {
    if (n < 0) return false;
    URLArg* prev = nullptr;
    URLArg* a = fFirst;
    for (; a && n > 0; n--) prev = a, a = a->next;
    if (!a) return false;
    Unlink(prev, a);
    return true;
}

bool CURLArgList::RemoveItem(URLArg** item) {
    if (!item || !*item) return false;
    URLArg* prev = nullptr;
    for (URLArg* a = fFirst; a; prev = a, a = a->next)
        if (a == *item) {
            Unlink(prev, a);
            *item = nullptr;
            return true;
        }
    return false;
}

void CURLArgList::Clear() {
    while (fFirst) {
        URLArg* next = fFirst->next;
        delete fFirst;
        fFirst = next;
    }
    fLast = nullptr;
    fCount = 0;
}
