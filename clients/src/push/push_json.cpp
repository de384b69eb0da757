// The JSON the HTTP pushes read (token answers, service-account key files) and write (message
// bodies): the top level of one object, with nested values walked over but not kept.
#include <cstdio>
#include <cstring>

#include "clients/push_http.h"

namespace {

constexpr int kMaxDepth = 64;
constexpr size_t kMaxMembers = 1000;

struct JSONCursor {
    const char* p;
    const char* end;

    void Space() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) p++;
    }
    bool Take(char c) {
        Space();
        if (p < end && *p == c) {
            p++;
            return true;
        }
        return false;
    }
    int Hex4() {
        if (end - p < 4) return -1;
        int v = 0;
        for (int i = 0; i < 4; i++) {
            const char c = p[i];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else return -1;
        }
        p += 4;
        return v;
    }
    static void PutUTF8(std::string* out, uint32_t c) {
        if (c < 0x80) {
            *out += char(c);
        } else if (c < 0x800) {
            *out += char(0xC0 | (c >> 6));
            *out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *out += char(0xE0 | (c >> 12));
            *out += char(0x80 | ((c >> 6) & 0x3F));
            *out += char(0x80 | (c & 0x3F));
        } else {
            *out += char(0xF0 | (c >> 18));
            *out += char(0x80 | ((c >> 12) & 0x3F));
            *out += char(0x80 | ((c >> 6) & 0x3F));
            *out += char(0x80 | (c & 0x3F));
        }
    }
    // A string after its opening quote; out may be null (the string is only walked over).
    bool String(std::string* out) {
        while (p < end) {
            const unsigned char c = static_cast<unsigned char>(*p++);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') {
                if (out) *out += char(c);
                continue;
            }
            if (p >= end) return false;
            const char e = *p++;
            char plain = 0;
            switch (e) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    int u = Hex4();
                    if (u < 0) return false;
                    uint32_t code = uint32_t(u);
                    if (code >= 0xD800 && code < 0xDC00) {
                        if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
                        p += 2;
                        const int low = Hex4();
                        if (low < 0xDC00 || low >= 0xE000) return false;
                        code = 0x10000 + ((code - 0xD800) << 10) + uint32_t(low - 0xDC00);
                    } else if (code >= 0xDC00 && code < 0xE000) {
                        return false;
                    }
                    if (out) PutUTF8(out, code);
                    continue;
                }
                default: return false;
            }
            if (out) *out += plain;
        }
        return false;
    }
    bool Number(std::string* out) {
        const char* start = p;
        if (p < end && *p == '-') p++;
        const char* digits = p;
        while (p < end && *p >= '0' && *p <= '9') p++;
        if (p == digits) return false;
        if (p < end && *p == '.') {
            p++;
            const char* f = p;
            while (p < end && *p >= '0' && *p <= '9') p++;
            if (p == f) return false;
        }
        if (p < end && (*p == 'e' || *p == 'E')) {
            p++;
            if (p < end && (*p == '+' || *p == '-')) p++;
            const char* x = p;
            while (p < end && *p >= '0' && *p <= '9') p++;
            if (p == x) return false;
        }
        if (out) out->assign(start, size_t(p - start));
        return true;
    }
    bool Literal(std::string* out) {
        for (const char* word : {"true", "false", "null"}) {
            const size_t n = std::strlen(word);
            if (size_t(end - p) >= n && std::memcmp(p, word, n) == 0) {
                p += n;
                if (out) out->assign(word);
                return true;
            }
        }
        return false;
    }
    // Any value; nested containers are walked over with a depth bound and kept by kind only.
    bool Value(std::string* out, char* kind, int depth) {
        Space();
        if (p >= end) return false;
        const char c = *p;
        if (c == '"') {
            p++;
            *kind = 's';
            return String(out);
        }
        if (c == '{' || c == '[') {
            if (depth >= kMaxDepth) return false;
            p++;
            *kind = 'o';
            const char close = c == '{' ? '}' : ']';
            if (Take(close)) return true;
            for (;;) {
                char k = 0;
                if (c == '{') {
                    if (!Take('"') || !String(nullptr) || !Take(':')) return false;
                }
                if (!Value(nullptr, &k, depth + 1)) return false;
                if (Take(close)) return true;
                if (!Take(',')) return false;
            }
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            *kind = 'n';
            return Number(out);
        }
        *kind = 'l';
        return Literal(out);
    }
};

}  // namespace

bool ReadPushJSONObject(const char* text, size_t length, std::vector<PushJSONMember>* members) {
    members->clear();
    if (!text) return false;
    JSONCursor c{text, text + length};
    if (!c.Take('{')) return false;
    if (!c.Take('}')) {
        for (;;) {
            if (members->size() >= kMaxMembers) return false;
            PushJSONMember m;
            if (!c.Take('"') || !c.String(&m.key) || !c.Take(':') || !c.Value(&m.value, &m.kind, 1)) return false;
            members->push_back(std::move(m));
            if (c.Take('}')) break;
            if (!c.Take(',')) return false;
        }
    }
    c.Space();
    return c.p == c.end;
}

const PushJSONMember* FindPushJSONMember(const std::vector<PushJSONMember>& members, const char* key) {
    for (const PushJSONMember& m : members)
        if (m.key == key) return &m;
    return nullptr;
}

void AppendPushJSONString(std::string* out, const std::string& text) {
    *out += '"';
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': *out += "\\\""; break;
            case '\\': *out += "\\\\"; break;
            case '\n': *out += "\\n"; break;
            case '\r': *out += "\\r"; break;
            case '\t': *out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char u[8];
                    std::snprintf(u, sizeof u, "\\u%04x", c);
                    *out += u;
                } else {
                    *out += char(c);
                }
        }
    }
    *out += '"';
}
