// Backslash, HTML and URL escaping, the unescaped-character search, kind letters and entity tags
// of listed items.
#include "http/text_helpers.h"

#include <cstdio>
#include <cstring>

#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "http/percent_coding.h"
#include "zp/zp_endian.h"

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
    if (item->ObjType == 37) return 'L';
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
