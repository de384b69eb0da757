// Block primitives, counted strings and helpers for NUL-terminated strings.
#include "zp/zp_string.h"
#include "zp/zp_mem.h"

#include <cstring>

namespace {

inline unsigned char Upper(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? c - 32 : c;
}

} // namespace

// ---- Blocks --------------------------------------------------------------------------

void ZPBlockMove(const void* source, void* destination, size_t length) {
    if (length && source != destination) memmove(destination, source, length);
}

void ZPBlockFill(void* destination, size_t length, uint8_t value) {
    if (length) memset(destination, value, length);
}

int ZPBlockZero(void* destination, size_t length) {
    if (length) memset(destination, 0, length);
    return 0;
}

// ---- Counted strings ------------------------------------------------------------------

void ZPPStrCopy(unsigned char* destination, const unsigned char* source) {
    memmove(destination, source, size_t(source[0]) + 1);
}

size_t ZPPStrNCopy(unsigned char* destination, const unsigned char* source, size_t max) {
    size_t n = source[0];
    if (n > max) n = max;
    memmove(destination + 1, source + 1, n);
    destination[0] = uint8_t(n);
    return n + 1;
}

void ZPPStrNCat(unsigned char* destination, const unsigned char* source, size_t max) {
    if (max > 255) max = 255;
    size_t d = destination[0];
    if (d >= max) {
        destination[0] = uint8_t(max);
        return;
    }
    size_t s = source[0];
    if (d + s > max) s = max - d;
    memmove(destination + 1 + d, source + 1, s);
    destination[0] = uint8_t(d + s);
}

void ZPPStrCat(unsigned char* destination, const unsigned char* source) {
    ZPPStrNCat(destination, source, 255);
}

bool ZPPStrEqual(const unsigned char* a, const unsigned char* b) {
    if (!a || !b) return false;
    return a[0] == b[0] && memcmp(a + 1, b + 1, a[0]) == 0;
}

int ZPPStrCompareNoCase(const unsigned char* a, const unsigned char* b) {
    size_t la = a[0], lb = b[0];
    size_t n = la < lb ? la : lb;
    for (size_t i = 1; i <= n; i++) {
        unsigned char ca = Upper(a[i]), cb = Upper(b[i]);
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return la == lb ? 0 : (la < lb ? -1 : 1);
}

void ZPPStrUpper(unsigned char* s) {
    for (size_t i = 1; i <= s[0]; i++)
        s[i] = Upper(s[i]);
}

int32_t ZPPStrToNum(const unsigned char* s, int32_t* out) {
    int64_t v = 0;
    size_t n = s[0];
    if (n < 32) {
        size_t i = 1;
        while (i <= n && (s[i] == ' ' || s[i] == '\t'))
            i++;
        bool neg = false;
        if (i <= n && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
        for (; i <= n && s[i] >= '0' && s[i] <= '9'; i++) {
            v = v * 10 + (s[i] - '0');
            if (v > int64_t(INT32_MAX) + 1) v = int64_t(INT32_MAX) + 1;
        }
        if (neg) v = -v;
        if (v > INT32_MAX) v = INT32_MAX;
    }
    if (out) *out = int32_t(v);
    return int32_t(v);
}

unsigned char* ZPCToPStr(char* buffer) {
    size_t n = strlen(buffer);
    memmove(buffer + 1, buffer, n);
    buffer[0] = char(n > 255 ? 255 : n);
    return reinterpret_cast<unsigned char*>(buffer);
}

char* ZPPToCStr(unsigned char* buffer) {
    size_t n = buffer[0];
    memmove(buffer, buffer + 1, n);
    buffer[n] = 0;
    return reinterpret_cast<char*>(buffer);
}

void ZPCToPStrN(unsigned char* destination, const char* source, size_t max) {
    if (max > 255) max = 255;
    size_t n = source ? strnlen(source, max) : 0;
    memmove(destination + 1, source, n);
    destination[0] = uint8_t(n);
}

void ZPCToPStrCopy(unsigned char* destination, const char* source) {
    ZPCToPStrN(destination, source, 255);
}

void ZPPToCStrCopy(char* destination, const unsigned char* source) {
    size_t n = source[0];
    memmove(destination, source + 1, n);
    destination[n] = 0;
}

void ZPPToCStrN(char* destination, const unsigned char* source, size_t max) {
    size_t n = source[0];
    if (n > max) n = max;
    memmove(destination, source + 1, n);
    destination[n] = 0;
}

void ZPDataToPStr(unsigned char* destination, const void* data, ptrdiff_t length, size_t max) {
    if (max > 255) max = 255;
    size_t n = length < 0 ? 0 : size_t(length);
    if (n > max) n = max;
    if (n) memmove(destination + 1, data, n);
    destination[0] = uint8_t(n);
}

char* ZPNthWord(int index, const char* text, char* out, size_t outSize) {
    if (!out || outSize == 0) return out;
    out[0] = 0;
    if (!text || index < 0) return out;
    const char* p = text;
    while (index > 0 && *p) {
        if (*p == ' ') index--;
        p++;
    }
    if (index > 0) return out;
    size_t n = 0;
    while (p[n] && p[n] != ' ')
        n++;
    if (n > outSize - 1) n = outSize - 1;
    memcpy(out, p, n);
    out[n] = 0;
    return out;
}

// ---- NUL-terminated strings -------------------------------------------------------------

uint32_t ZPStrLen(const char* s) {
    return s ? uint32_t(strlen(s)) : 0;
}

char* ZPStrNCopy(char* destination, const char* source, size_t max) {
    size_t n = source ? strnlen(source, max) : 0;
    // No source copies nothing (memmove takes no null pointer, even for no bytes).
    if (n) memmove(destination, source, n);
    destination[n] = 0;
    return destination;
}

char* ZPStrNCat(char* destination, const char* source, size_t max) {
    size_t d = strnlen(destination, max);
    size_t s = source ? strnlen(source, max - d) : 0;
    memmove(destination + d, source, s);
    destination[d + s] = 0;
    return destination;
}

const char* ZPStrIStr(const char* text, const char* pattern) {
    if (!text) return nullptr;
    if (!pattern || !*pattern) return text;
    unsigned char first = Upper(uint8_t(*pattern));
    for (const char* t = text; *t; t++) {
        if (Upper(uint8_t(*t)) != first) continue;
        size_t i = 1;
        while (pattern[i] && Upper(uint8_t(t[i])) == Upper(uint8_t(pattern[i])))
            i++;
        if (!pattern[i]) return t;
    }
    return nullptr;
}

bool ZPStrBeginsWith(const char* text, const char* prefix, bool caseSensitive) {
    if (!prefix || !*prefix) return true;
    if (!text) return false;
    for (size_t i = 0; prefix[i]; i++) {
        unsigned char a = uint8_t(text[i]), b = uint8_t(prefix[i]);
        if (!caseSensitive) {
            a = Upper(a);
            b = Upper(b);
        }
        if (a != b) return false;
    }
    return true;
}

bool ZPMemEqualsCStr(const void* bytes, size_t length, const char* s, bool caseSensitive) {
    if (!s) return false;
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    size_t i = 0;
    for (; i < length; i++) {
        unsigned char c = uint8_t(s[i]);
        if (c == 0) return false;
        unsigned char x = b[i];
        if (caseSensitive ? x != c : Upper(x) != Upper(c)) return false;
    }
    return s[i] == 0;
}

bool ZPPStrEqualsCStr(const char* s, const unsigned char* p, bool caseSensitive) {
    if (!p) return false;
    return ZPMemEqualsCStr(p + 1, p[0], s, caseSensitive);
}

int ZPPStrCompareCStr(const unsigned char* p, const char* s, bool caseSensitive) {
    size_t lp = p ? p[0] : 0;
    if (!s) s = "";
    size_t i = 0;
    for (; i < lp && s[i]; i++) {
        unsigned char a = p[i + 1], b = uint8_t(s[i]);
        if (!caseSensitive) {
            a = Upper(a);
            b = Upper(b);
        }
        if (a != b) return a < b ? -1 : 1;
    }
    if (i == lp) return s[i] ? -1 : 0;
    return 1;
}

bool ZPSetString(char** ref, const char* source) {
    if (!ref) return false;
    ZPDisposePtrAndClear(*ref);
    if (!source) return true;
    size_t n = strlen(source);
    char* p = static_cast<char*>(ZPNewPtr(n + 1));
    if (!p) return false;
    memcpy(p, source, n + 1);
    *ref = p;
    return true;
}

// ---- Scanning and trimming -------------------------------------------------------------

const char* ZPStrChrUnquoted(const char* text, int ch) {
    if (!text) return nullptr;
    bool inQuotes = false;
    int depth = 0;
    for (const char* p = text; *p; p++) {
        char c = *p;
        if (c == char(ch) && !inQuotes && depth == 0) return p;
        if (c == '"') {
            inQuotes = !inQuotes;
        } else if (c == '(' && !inQuotes) {
            depth++;
        } else if (c == ')' && !inQuotes && depth > 0) {
            depth--;
        } else if (c == '\\' && (inQuotes || depth > 0) && p[1]) {
            p++;
        }
    }
    return nullptr;
}

const char* ZPStrRChrUnquoted(const char* text, int ch) {
    const char* last = nullptr;
    const char* from = text;
    // Each search restarts just after the previous hit, as the scan state there is fresh.
    while (from && *from) {
        const char* hit = ZPStrChrUnquoted(from, ch);
        if (!hit) break;
        last = hit;
        from = hit + 1;
    }
    return last;
}

char* ZPSkipWhite(char* text) {
    return const_cast<char*>(ZPSkipWhiteConst(text));
}

const char* ZPSkipWhiteConst(const char* text) {
    if (!text) return nullptr;
    while (*text && ZPIsWhite(uint8_t(*text)))
        text++;
    return text;
}

char* ZPStrTrimRight(char* text) {
    if (!text) return nullptr;
    size_t n = strlen(text);
    while (n > 1 && ZPIsWhite(uint8_t(text[n - 1])))
        n--;
    text[n] = 0;
    return text;
}

char* ZPStripEnclosing(char* text, char open, char close) {
    if (!text) return nullptr;
    size_t n = strlen(text);
    if (n >= 2 && text[0] == open && text[n - 1] == close) {
        memmove(text, text + 1, n - 2);
        text[n - 2] = 0;
    }
    return text;
}
