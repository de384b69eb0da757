// ZPTokenizer: the configurable splitter behind most of the program's parsers.
#include "zp/zp_string.h"
#include "zp/zp_hex.h"

#include <cstring>

namespace {

const char kDefaultDelims[] = " \f\n\r\t\v";

inline bool AtEnd(const ZPTokenizer* t, const char* p) {
    return *p == 0 || (t->end && p >= t->end);
}

inline bool IsIn(const char* set, char c) {
    return c != 0 && strchr(set, c) != nullptr;
}

// Reads the escape whose backslash is at p (inside the text). Stores the decoded byte in
// *value and returns the position after the sequence.
const char* ReadEscape(const ZPTokenizer* t, const char* p, unsigned char* value) {
    const char* q = p + 1;
    if (AtEnd(t, q)) {
        *value = '\\';
        return q;
    }
    char c = *q++;
    switch (c) {
    case 'b':
        *value = 8;
        return q;
    case 'e':
        *value = 27;
        return q;
    case 'f':
        *value = 12;
        return q;
    case 'n':
        *value = 10;
        return q;
    case 'r':
        *value = 13;
        return q;
    case 't':
        *value = 9;
        return q;
    case '^':
        if (AtEnd(t, q)) {
            // A lone "\^" at the end of the text stands for the circumflex.
            *value = '^';
            return q;
        }
        {
            unsigned char d = uint8_t(*q++);
            if (d >= 'a' && d <= 'z') d -= 32;
            *value = uint8_t(d - 64);
        }
        return q;
    case 'x': {
        unsigned v = 0;
        for (int i = 0; i < 3 && !AtEnd(t, q) && ZPHexDigitValue(*q) >= 0; i++)
            v = v * 16 + unsigned(ZPHexDigitValue(*q++));
        *value = uint8_t(v);
        return q;
    }
    default:
        if (c >= '0' && c <= '7') {
            unsigned v = unsigned(c - '0');
            for (int i = 1; i < 3 && !AtEnd(t, q) && *q >= '0' && *q <= '7'; i++)
                v = v * 8 + unsigned(*q++ - '0');
            *value = uint8_t(v);
            return q;
        }
        *value = uint8_t(c);
        return q;
    }
}

// Reads one token at pos; returns the new position, or null when the text is used up.
// *stored receives the token's length.
const char* ReadToken(ZPTokenizer* t, const char* pos, char* out, size_t outSize, const char* delims,
                      size_t* stored) {
    *stored = 0;
    if (!out) return nullptr;
    if (outSize) out[0] = 0;
    if (!pos || AtEnd(t, pos)) return nullptr;
    const char* p = pos;
    if (t->skipRuns) {
        while (!AtEnd(t, p) && IsIn(delims, *p))
            p++;
        if (AtEnd(t, p)) return nullptr;
    }
    size_t max = outSize ? outSize - 1 : 0;
    size_t n = 0;
    char active = 0;
    bool inQuotes = false;
    bool ended = false; // a delimiter ended the token
    // Copies (or, once the buffer is full, passes over) characters until a delimiter.
    while (!AtEnd(t, p)) {
        char c = *p;
        bool full = n >= max;
        if (IsIn(t->quotes, c) && (active == 0 || c == active)) {
            if (full) break;
            active = c;
            inQuotes = !inQuotes;
            out[n++] = c;
            p++;
            continue;
        }
        if (c == '\\' && inQuotes && t->escapeMode < kZPEscapeNone) {
            unsigned char v;
            const char* next = ReadEscape(t, p, &v);
            if (full) break;
            if (t->escapeMode == kZPEscapeDecode) {
                out[n++] = char(v);
            } else {
                // Verbatim: the whole sequence, as far as it fits.
                size_t len = size_t(next - p);
                if (len > max - n) len = max - n;
                memcpy(out + n, p, len);
                n += len;
            }
            p = next;
            continue;
        }
        if (!inQuotes && IsIn(delims, c)) {
            p++;
            ended = true;
            break;
        }
        if (full) break;
        out[n++] = c;
        p++;
    }
    if (outSize) out[n] = 0;
    *stored = n;
    if (!ended && !AtEnd(t, p)) {
        // The token filled the buffer: pass over its rest up to and including its delimiter.
        while (!AtEnd(t, p)) {
            char c = *p;
            if (IsIn(t->quotes, c) && (active == 0 || c == active)) {
                active = c;
                inQuotes = !inQuotes;
                p++;
            } else if (c == '\\' && inQuotes && t->escapeMode < kZPEscapeNone) {
                unsigned char v;
                p = ReadEscape(t, p, &v);
            } else if (!inQuotes && IsIn(delims, c)) {
                p++;
                break;
            } else {
                p++;
            }
        }
    }
    t->lastDelim = AtEnd(t, p) ? 0 : p[-1];
    if (t->skipRuns)
        while (!AtEnd(t, p) && IsIn(delims, *p))
            p++;
    return p;
}

} // namespace

void ZPTokenizerSetDelims(ZPTokenizer* t, const char* delims) {
    if (!delims) delims = kDefaultDelims;
    size_t n = strnlen(delims, 64);
    memcpy(t->delims, delims, n);
    t->delims[n] = 0;
    t->delimCount = int64_t(n) + 1;
}

void ZPTokenizerSetQuotes(ZPTokenizer* t, const char* quotes) {
    if (!quotes) quotes = "\"";
    size_t n = strnlen(quotes, 8);
    memcpy(t->quotes, quotes, n);
    t->quotes[n] = 0;
    t->quoteCount = int64_t(n);
}

void ZPTokenizerInit(ZPTokenizer* t, const char* delims, int32_t escapeMode) {
    t->end = nullptr;
    t->position = nullptr;
    t->lastDelim = 0;
    t->skipRuns = 1;
    t->keepEmpty = 0;
    t->escapeMode = escapeMode;
    ZPTokenizerSetDelims(t, delims);
    ZPTokenizerSetQuotes(t, nullptr);
}

void ZPTokenizerSetText(ZPTokenizer* t, const char* text) {
    t->position = text;
    t->lastDelim = 0;
}

void ZPTokenizerSetRange(ZPTokenizer* t, const char* text, size_t length) {
    t->position = text;
    t->end = text ? text + length : nullptr;
    t->lastDelim = 0;
}

char* ZPTokenizerNext(ZPTokenizer* t, char* out, size_t outSize, const char* delims) {
    size_t n;
    const char* next = ReadToken(t, t->position, out, outSize, delims ? delims : t->delims, &n);
    if (!next) return nullptr;
    t->position = next;
    return (n > 0 || t->keepEmpty) ? out : nullptr;
}

const char* ZPTokenizerNextFrom(ZPTokenizer* t, const char* start, char* out, size_t outSize,
                                const char* delims, const char** next) {
    size_t n;
    char saved = t->lastDelim;
    const char* p = ReadToken(t, start, out, outSize, delims ? delims : t->delims, &n);
    t->lastDelim = saved;
    if (p && next) *next = p;
    return (p && n > 0) ? p : nullptr;
}
