// Backslash, HTML and URL escaping, the unescaped-character search, kind letters and entity tags
// of listed items.
#include "http/text_helpers.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "charset/charset.h"
#include "charset/cptext.h"

#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "http/percent_coding.h"
#include "zp/zp_endian.h"
#include "data/object_types.h"

namespace {

// What follows the backslash(es) of an escaped character: 0 for the character itself, 'x' for a
// hexadecimal escape, else the letter of its escape.
char EscapeLetter(unsigned char c) {
    switch (c) {
        case 0: return '0';
        case 7: return 'a';
        case 8: return 'b';
        case 9: return 't';
        case 10: return 'n';
        case 11: return 'v';
        case 12: return 'f';
        case 13: return 'r';
        case 'a': case 'b': case 'f': case 'n': case 'r': case 't': case 'v': return 'x';
        default: return 0;
    }
}

bool InSet(const char* set, unsigned char c) { return set && (c == 0 || strchr(set, c) != nullptr); }

// One escaping walk: slashes is the number of backslashes before an escape (1 or 2); a backslash
// of the input becomes 2 * slashes of them.
char* EscapeWith(int slashes, const char* text, size_t length, char* out, size_t outSize, const char* set1,
                 const char* set2, const char** inputEnd) {
    if (inputEnd) *inputEnd = text;
    if (!out || outSize == 0) return out;
    char* w = out;
    char* end = out + outSize;
    const char* r = text;
    if (text) {
        const char* stop = length ? text + length : nullptr;
        const size_t plainRoom = 3, escapeRoom = slashes == 1 ? 4 : 5, wideRoom = slashes == 1 ? 5 : 6;
        for (; stop ? r < stop : *r != 0; r++) {
            unsigned char c = static_cast<unsigned char>(*r);
            size_t left = size_t(end - w);
            bool escaped = c == '\\' || InSet(set1, c) || InSet(set2, c);
            if (!escaped) {
                if (left < plainRoom) break;
                *w++ = char(c);
                continue;
            }
            char letter = EscapeLetter(c);
            if (c == '\\') {
                if (left < size_t(slashes == 1 ? escapeRoom : wideRoom)) break;
                for (int i = 0; i < 2 * slashes; i++) *w++ = '\\';
            } else if (letter == 'x') {
                if (left < wideRoom) break;
                for (int i = 0; i < slashes; i++) *w++ = '\\';
                w += snprintf(w, 4, "x%02x", c);
            } else {
                if (left < escapeRoom) break;
                for (int i = 0; i < slashes; i++) *w++ = '\\';
                *w++ = letter ? letter : char(c);
            }
        }
    }
    *w = 0;
    if (inputEnd && text) *inputEnd = r;
    return w;
}

}  // namespace

char* BackslashEscapeN(const char* text, size_t length, char* out, size_t outSize, const char* set1,
                       const char* set2, const char** inputEnd) {
    return EscapeWith(1, text, length, out, outSize, set1, set2, inputEnd);
}

char* BackslashEscape(const char* text, char* out, size_t outSize, const char* set1, const char* set2,
                      const char** inputEnd) {
    return EscapeWith(1, text, 0, out, outSize, set1, set2, inputEnd);
}

char* BackslashEscapeDoubleN(const char* text, size_t length, char* out, size_t outSize, const char* set1,
                             const char* set2, const char** inputEnd) {
    return EscapeWith(2, text, length, out, outSize, set1, set2, inputEnd);
}

char* BackslashEscapeDouble(const char* text, char* out, size_t outSize, const char* set1, const char* set2,
                            const char** inputEnd) {
    return EscapeWith(2, text, 0, out, outSize, set1, set2, inputEnd);
}

char* HTMLEscapeN(const char* text, size_t length, char* out, size_t outSize, const char** inputEnd) {
    if (inputEnd) *inputEnd = text;
    if (!out || outSize == 0) return out;
    char* w = out;
    char* last = out + outSize - 1;  // the NUL's place
    const char* r = text;
    if (text) {
        for (; size_t(r - text) < length && *r; r++) {
            const char* entity = nullptr;
            switch (*r) {
                case '<': entity = "&lt;"; break;
                case '>': entity = "&gt;"; break;
                case '&': entity = "&amp;"; break;
                case '"': entity = "&quot;"; break;
                case '\'': entity = "&#39;"; break;
                default: break;
            }
            size_t n = entity ? strlen(entity) : 1;
            if (size_t(last - w) < n) break;
            if (entity) {
                memcpy(w, entity, n);
                w += n;
            } else {
                *w++ = *r;
            }
        }
    }
    *w = 0;
    if (inputEnd && text) *inputEnd = r;
    return w;
}

char* HTMLEscape(const char* text, char* out, size_t outSize) {
    return HTMLEscapeN(text, text ? strlen(text) : 0, out, outSize);
}

char* URLEscapeN(const char* text, size_t length, char* out, size_t outSize, const char** inputEnd) {
    return PercentEncodeN(text, length, out, outSize, nullptr, 0, inputEnd);
}

const char* StrChrUnescaped(const char* text, char ch) {
    if (!text) return nullptr;
    for (const char* p = text; (p = strchr(p, ch)) != nullptr; p++)
        if (p == text || p[-1] != '\\') return p;
    return nullptr;
}

char GetMLItemKindChar(const MLItem* item) {
    if (!item) return 'O';
    if (item->ObjType == kObjTypeFirmLink) return 'L';
    if (IsContainerType(item->ObjType) && (MLItemFlagWord(item) & 0x1000)) return 'A';
    return 'O';
}

char* MakeItemETag(const MLItem* item, char* out, size_t outSize) {
    if (!out || outSize == 0) return out;
    out[0] = 0;
    if (!item) return out;
    uint32_t id = MLItem::GetItemID(item);
    if (!id) id = MLItem::GetMessageID(item);
    uint32_t modified = ZPGetBE32(item->typeBlock + 2);
    if (id && modified) snprintf(out, outSize, "%08x-%08x-%08x", id, modified, uint32_t(item->size));
    return out;
}

std::vector<std::string> HTTPSplitWords(std::string_view text, const char* separators) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = text.find_first_not_of(separators, pos);
        if (start == text.npos) break;
        size_t end = text.find_first_of(separators, start);
        words.emplace_back(text.substr(start, end == text.npos ? text.npos : end - start));
        pos = end == text.npos ? text.size() : end;
    }
    return words;
}

char* AppendCharsN(char* text, const char* add, size_t count, size_t total, uint16_t codePage) {
    if (!text) return text;
    size_t length = StrLenCP(text, codePage);
    char* end = text + length;
    size_t nul = CPNulSize(codePage);
    if (!add || count == 0 || total < length + nul) return end;
    count = std::min(count, total - length - nul);
    if (count == 0) return end;
    StrNCopyCP(end, add, uint32_t(std::min<size_t>(count, UINT32_MAX - 1)), codePage);
    return text + StrLenCP(text, codePage);
}

int32_t ScaleFontSize(int32_t size, const char* unit) {
    if (size <= 0) size = 10;
    if (!unit || !*unit) return size;
    int64_t scaled = int64_t(size) * 72;
    return int32_t(scaled / 96 + (scaled % 96 >= 48 ? 1 : 0));
}

int32_t UnscaleFontSize(int32_t size, const char* unit) {
    if (size <= 0) size = 10;
    if (!unit || !*unit) return size;
    double pixels = double(size) * 4.0 / 3.0;
    return pixels >= double(INT32_MAX) ? INT32_MAX : int32_t(pixels);
}

namespace {

// Exactly n hexadecimal digits at text; their value.
bool HexDigits(const char* text, size_t n, uint32_t* value) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++) {
        if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
        v = v * 16 + uint32_t(isdigit(static_cast<unsigned char>(text[i])) ? text[i] - '0' : (text[i] | 0x20) - 'a' + 10);
    }
    *value = v;
    return true;
}

// A hexadecimal number of at most 8 digits that runs from text to end.
bool HexToEnd(const char* text, const char* end, uint32_t* value) {
    size_t n = size_t(end - text);
    return n >= 1 && n <= 8 && HexDigits(text, n, value);
}

// The element of the explorer view a segment names (the segment's own text when it names no
// ids).
std::string ExplorerElement(const char* seg, size_t n) {
    char out[64];
    uint32_t a = 0, b = 0, c = 0;
    const char* end = seg + n;
    if (seg[0] == 'F' && n > 8) {
        const char* p = seg + 1;
        int kind = 0;
        if (*p == 'O') kind = 1, p++;
        else if (*p == 'A') kind = 2, p++;
        else if (*p == 'L') kind = 4, p++;
        uint32_t version = 0x80000001;
        bool ok = true;
        if (*p == 'V') {
            const char* v = ++p;
            while (p < end && isxdigit(static_cast<unsigned char>(*p)) && p - v < 8) p++;
            ok = HexToEnd(v, p, &version);
            if (ok && p < end && *p == '-') {
                version |= 0x80000000;
                p++;
            }
        }
        if (ok && HexToEnd(p, end, &a)) {
            snprintf(out, sizeof out, "&V:%X:%X:%d", unsigned(version & 0x7FFFFFFF), unsigned(a), kind);
            return out;
        }
    } else if (n == 9 && seg[0] == 'I' && HexDigits(seg + 1, 8, &a)) {
        snprintf(out, sizeof out, "#%X", unsigned(a));
        return out;
    } else if (n == 9 && seg[0] == 'S' && HexDigits(seg + 1, 8, &a)) {
        snprintf(out, sizeof out, "&S:%X", unsigned(a));
        return out;
    } else if (n == 18 && seg[0] == 'S' && seg[9] == '-' && HexDigits(seg + 1, 8, &a) && HexDigits(seg + 10, 8, &b)) {
        snprintf(out, sizeof out, "&S:%X:%X", unsigned(a), unsigned(b));
        return out;
    } else if (n == 17 && seg[8] == '-' && HexDigits(seg, 8, &a) && HexDigits(seg + 9, 8, &b)) {
        snprintf(out, sizeof out, "&%X:%X", unsigned(b), unsigned(a));
        return out;
    } else if (n == 26 && seg[8] == '-' && seg[17] == '-' && HexDigits(seg, 8, &a) && HexDigits(seg + 9, 8, &b) &&
               HexDigits(seg + 18, 8, &c)) {
        snprintf(out, sizeof out, "&%X:%X:%X", unsigned(b), unsigned(a), unsigned(c));
        return out;
    }
    return std::string(seg, n);
}

}  // namespace

uint8_t* MakeExplorerPath(const char* path, uint8_t* out, size_t outSize) {
    if (!out || outSize == 0) return out;
    out[0] = 0;
    if (!path) return out;
    constexpr size_t kLongest = 126;  // the length byte is read back signed
    size_t at = 0;
    const char* p = path;
    while (true) {
        while (*p == '/') p++;
        if (!*p) break;
        const char* q = strchr(p, '/');
        size_t n = q ? size_t(q - p) : strlen(p);
        std::string element = ExplorerElement(p, n);
        p += n;
        // The length byte, the text, its zero byte, the byte left after it, and the list's end.
        if (element.size() > kLongest || at + element.size() + 4 > outSize) break;
        out[at] = uint8_t(element.size() + 1);
        memcpy(out + at + 1, element.data(), element.size());
        out[at + 1 + element.size()] = 0;
        out[at + 2 + element.size()] = 0;
        at += element.size() + 3;
    }
    out[at] = 0;
    return out;
}

bool IsImageResType(uint32_t code) {
    static const char kTypes[][5] = {"BMP ", "BMP0", "BMPf", "BMPp", "DCX ", "GIFf",
                                     "JPEG", "PCX ", "PICT", "PNG ", "PNG0", "PNGf"};
    for (const char* t : kTypes)
        if (code == ZPGetBE32(reinterpret_cast<const uint8_t*>(t))) return true;
    return false;
}

int32_t DigitTextToInt(const char* text) {
    if (!text || !isdigit(static_cast<unsigned char>(text[0]))) return 0;
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (errno == ERANGE || v > INT32_MAX) return 0;
    return int32_t(v);
}
