// Object paths: element lists and their packing as open-query attributes, and item references.
#include <cstring>

#include "inet_internal.h"
#include "zp/zp_hex.h"

using namespace inetcli;

int32_t PathToElementList(const char* path, uint8_t* buffer, int32_t size) {
    if (!buffer || size <= 0) return 0;
    int32_t at = 0;
    const char* p = path ? path : "";
    if (*p == '|') p++;
    while (*p && at + 1 < size) {
        const char* end = strchr(p, '|');
        size_t n = end ? size_t(end - p) : strlen(p);
        // length byte, text, zero byte, and room for the list's final zero
        size_t room = size_t(size - at) >= 3 ? size_t(size - at) - 3 : 0;
        size_t take = std::min<size_t>({n, room, 255});
        if (take == 0 && n > 0) break;
        buffer[at] = uint8_t(take);
        memcpy(buffer + at + 1, p, take);
        buffer[at + 1 + take] = 0;
        at += int32_t(take) + 2;
        if (take < n) break;  // the buffer is full: the element is cut and the list ends
        if (!end) break;
        p = end + 1;
    }
    buffer[at] = 0;
    return at + 1;
}

namespace {

// Decimal digits into a number (at most 10 digits taken into 32 bits).
const char* Digits(const char* p, const char* end, uint32_t* out, bool* any) {
    uint32_t n = 0;
    *any = false;
    while (p < end && *p >= '0' && *p <= '9') {
        n = n * 10u + uint32_t(*p - '0');
        *any = true;
        p++;
    }
    *out = n;
    return p;
}

// A 16-bit index: stops at the end, at '.', or at the first other character; 0 without digits.
const char* ParseDecimalIndex(const char* p, const char* end, int32_t* index) {
    uint32_t n = 0;
    bool any;
    p = Digits(p, end, &n, &any);
    *index = int32_t(uint16_t(n)) == 65535 ? -1 : int32_t(uint16_t(n));
    return p;
}

bool Hex8(const char* p, const char* end, uint32_t* out) {
    if (end - p < 8) return false;
    uint32_t n = 0;
    for (int i = 0; i < 8; i++) {
        int h = ZPHexDigitValue(p[i]);
        if (h < 0) return false;
        n = n << 4 | uint32_t(h);
    }
    *out = n;
    return true;
}

int ViewKindOf(char c) {
    switch (c) {
    case 'H': return 1;
    case 'G': return 2;
    case 'A': return 3;
    case 'R': return 5;
    default: return 0;
    }
}

}  // namespace

const char* ParseItemReference(const char* text, const char* end, tItemRef* out) {
    *out = tItemRef();
    bool any;
    uint32_t number;
    const char* p = Digits(text, end, &number, &any);
    if (p == end) {
        out->number = number;
        out->index = 0;
        out->valid = true;
        return p;
    }
    p++;  // the separator, normally '.'
    int32_t index;
    p = ParseDecimalIndex(p, end, &index);
    int view = 0;
    if (end - p >= 2 && p[0] == '^' && (p[1] == 'H' || p[1] == 'G' || p[1] == 'A')) {
        view = ViewKindOf(p[1]);
        p += 2;
    }
    if (p == end || *p == '.') {
        out->number = number;
        out->index = index;
        out->viewKind = view;
        out->valid = true;
    }
    return p;
}

const char* ParseHexItemReference(const char* text, const char* end, tItemRef* out) {
    *out = tItemRef();
    uint32_t a, b;
    if (!Hex8(text, end, &a) || end - text < 17 || text[8] != '-' || !Hex8(text + 9, end, &b)) return text;
    const char* p = text + 17;
    if (p == end) {
        out->number = a;
        out->high = b;
        out->valid = true;
        return p;
    }
    if (*p != '.') return p;
    int32_t index;
    p = ParseDecimalIndex(p + 1, end, &index);
    if (p != end) return p;
    out->number = a;
    out->high = b;
    out->index = index;
    out->valid = true;
    return p;
}

ZPErr PackOOQPath(uint8_t* buffer, int* packed, const uint8_t* elements, int* viewKind, uint32_t serverVersion) {
    if (viewKind) *viewKind = 0;
    if (!elements) return 0;
    auto fail = [](int r) { return r != 0; };
    bool first = true;
    for (const uint8_t* e = elements; e[0]; e += e[0] + 2, first = false) {
        size_t n = e[0];
        const char* t = reinterpret_cast<const char*>(e + 1);
        const char* end = t + n;
        if (n == 1 && strchr("/^#@~", t[0])) break;
        auto asName = [&]() {
            uint8_t name[256];
            name[0] = uint8_t(n);
            memcpy(name + 1, t, n);
            return PackOOQCountedString(buffer, packed, 1003, name);
        };
        int rc = 0;
        bool stop = false;
        switch (t[0]) {
        case '#': {
            tItemRef ref;
            if (n >= 2 && t[1] == '$') {
                ParseHexItemReference(t + 2, end, &ref);
                if (ref.valid && ref.number && ref.high) {
                    uint8_t id[8];
                    ZPPutBE32(id, ref.number);
                    ZPPutBE32(id + 4, ref.high);
                    rc = PackOOQBytes(buffer, packed, 39, id, 8);
                }
            } else {
                ParseItemReference(t + 1, end, &ref);
                if (ref.valid && ref.number) rc = PackOOQLong(buffer, packed, 40, ref.number);
            }
            if (!ref.valid) {
                rc = asName();
                break;
            }
            if (fail(rc)) break;
            if (ref.index != -1) {
                rc = PackOOQShort(buffer, packed, 1009, uint16_t(ref.index));
                stop = true;
            } else if (ref.viewKind) {
                if (viewKind) *viewKind = ref.viewKind;
                stop = true;
            }
            break;
        }
        case '/': {
            const char* colon = static_cast<const char*>(memchr(t, ':', n));
            if (!colon) break;
            int32_t parent = ParseDecimalText(t + 1, uint64_t(colon - t - 1));
            int32_t index = ParseDecimalText(colon + 1, uint64_t(end - colon - 1));
            rc = PackOOQShort(buffer, packed, 1000, uint16_t(parent));
            if (!fail(rc)) rc = PackOOQShort(buffer, packed, 1001, uint16_t(index));
            break;
        }
        case '@':
            rc = PackOOQShort(buffer, packed, 1009, uint16_t(ParseDecimalText(t + 1, n - 1)));
            break;
        case '\\':
            if (n == 2 && ViewKindOf(t[1]) && viewKind) {
                *viewKind = ViewKindOf(t[1]);
                stop = true;
            } else {
                rc = asName();
            }
            break;
        case '^': {
            const char* colon = static_cast<const char*>(memchr(t, ':', n));
            const char* codeEnd = colon ? colon : end;
            uint8_t code[4] = {0, 0, 0, 0};
            for (int i = 0; i < 4 && t + 1 + i < codeEnd; i++) code[i] = uint8_t(t[1 + i]);
            rc = PackOOQLong(buffer, packed, 1004, ZPGetBE32(code));
            if (fail(rc) || !colon) break;
            const char* v = colon + 1;
            if (v < end && *v == 'S') {
                int32_t s = ParseDecimalText(v + 1, uint64_t(end - v - 1));
                rc = PackOOQShort(buffer, packed, 1005, uint16_t(-s));
                if (!fail(rc)) rc = PackOOQShort(buffer, packed, 1007, uint16_t(s));
            } else if (v < end && *v == '$') {
                uint8_t text[256];
                text[0] = uint8_t(end - v - 1);
                memcpy(text + 1, v + 1, text[0]);
                rc = PackOOQCountedString(buffer, packed, 1006, text);
            } else {
                rc = PackOOQShort(buffer, packed, 1005, uint16_t(ParseDecimalText(v, uint64_t(end - v))));
            }
            break;
        }
        case '~': {
            if (!first) {
                rc = asName();
                break;
            }
            const char* v = t + 1;
            uint32_t number = 0;
            bool hasNumber = false;
            if (v < end && *v == '#') {
                bool any;
                v = Digits(v + 1, end, &number, &any);
                hasNumber = true;
                if (v < end && *v == ';') v++;
            }
            size_t textLength = size_t(end - v);
            if (hasNumber && number == 0 && textLength == 0) return kInetErrOpenFailed;
            if (hasNumber && number != 0 && serverVersion >= 10500) rc = PackOOQLong(buffer, packed, 1008, number);
            if (!fail(rc) && textLength) {
                uint8_t text[256];
                text[0] = uint8_t(textLength);
                memcpy(text + 1, v, textLength);
                rc = PackOOQCountedString(buffer, packed, 1008, text);
            }
            break;
        }
        default:
            rc = asName();
        }
        if (fail(rc)) return kInetErrPackOverflow;
        if (stop) break;
    }
    return 0;
}
