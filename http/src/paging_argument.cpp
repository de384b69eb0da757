// Paging texts of the list-view URL arguments: a range of rows, or a page placed on a named item.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "http/list_view.h"

namespace {

bool Digit(char c) { return isdigit(static_cast<unsigned char>(c)) != 0; }

// The decimal digits at *p (a value past the 32-bit range is the largest one), *p moved past them.
int32_t Digits(const char** p) {
    int64_t v = 0;
    for (; Digit(**p); (*p)++) v = std::min<int64_t>(v * 10 + (**p - '0'), INT32_MAX);
    return int32_t(v);
}

// An optional sign, then digits.
int32_t Signed(const char** p) {
    bool negative = false;
    if (**p == '-' || **p == '+') negative = *(*p)++ == '-';
    const int32_t v = Digits(p);
    return negative ? -v : v;
}

bool DecodeRange(const char* p, int32_t* start, int32_t* end, uint16_t* flags) {
    const bool grouped = strncasecmp(p, "GR", 2) == 0;
    if (grouped) p += 2;
    if (!Digit(*p)) return false;
    const int32_t first = Digits(&p);
    const char* dash = strchr(p, '-');
    int32_t last = 0;
    if (dash) {
        p = dash + 1;
        last = Digits(&p);
    }
    if (grouped) *flags |= HTTPPaneState::kPageGrouped;
    if (first >= 1) *start = first;
    if (last >= 1) *end = last;
    return true;
}

// The item name at p (quoted, or up to the next "_"), a backslash taking the next character as it
// is; at most size - 1 bytes kept. Returns where the name ended.
const char* ItemName(const char* p, char* item, size_t size) {
    const bool quoted = *p == '"';
    if (quoted) p++;
    size_t n = 0;
    for (; *p && (quoted ? *p != '"' : *p != '_'); p++) {
        if (*p == '\\' && p[1]) p++;
        if (n + 1 < size) item[n++] = *p;
    }
    item[n] = 0;
    if (quoted && *p == '"') p++;
    return p;
}

}  // namespace

bool DecodePagingArgument(const char* text, int32_t* start, int32_t* end, int32_t* max, char* item, size_t itemSize,
                          uint16_t* flags) {
    if (!text || !start || !end || !max || !item || itemSize == 0 || !flags) return false;
    const bool toItem = strncasecmp(text, "PTI_", 4) == 0, fromItem = strncasecmp(text, "PFI_", 4) == 0;
    if (!toItem && !fromItem) return strchr(text, '-') && DecodeRange(text, start, end, flags);
    *flags |= fromItem ? HTTPPaneState::kPageFromItem : HTTPPaneState::kPageToItem;
    const char* p = ItemName(text + 4, item, itemSize);
    *start = *end = *max = 0;
    p = strchr(p, '_');
    if (!p) return true;
    p++;
    if (strncasecmp(p, "OF", 2) == 0) {
        p += 2;
        *start = Signed(&p);
        if (*p == '_') p++;
    }
    if (strncasecmp(p, "GR", 2) == 0) {
        *flags |= HTTPPaneState::kPageGrouped;
        p += 2;
    }
    if (*p) *max = Signed(&p);
    return true;
}
