#include "zp/zp_keyvalue.h"

#include "zp/zp_string.h"

#include <cstdlib>
#include <cstring>

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

void CToPStr(const char* c, unsigned char* p) {
    size_t n = strlen(c);
    if (n > 255) n = 255;
    memmove(p + 1, c, n);
    p[0] = uint8_t(n);
}

}  // namespace

const char* ZPReadWord(const char* text, char* out, int max) {
    const char* p = text;
    int n = 0;
    for (;;) {
        while (*p && IsSpace(*p)) p++;
        if (*p == '/') {
            while (*p && *p != '\n' && *p != '\r') p++;
            continue;
        }
        break;
    }
    if (*p == '"' || *p == '\'') {
        char q = *p++;
        while (*p && *p != q) {
            if (n < max) out[n++] = *p;
            p++;
        }
        if (*p == q) p++;
    } else {
        while (*p && !IsSpace(*p)) {
            if (n < max) out[n++] = *p;
            p++;
        }
    }
    out[n] = 0;
    return p;
}

const char* ZPReadWord255(const char* text, char* out) { return ZPReadWord(text, out, 255); }

const char* ZPReadValue(const char* text, char* out) {
    const char* p = ZPReadWord255(text, out);
    if (out[0] == '=') p = ZPReadWord255(p, out);
    return p;
}

void ZPParseSettings(const char* text, const ZPSettingsKey* table, void* record, bool unescape,
                     ZPSettingsCallback callback) {
    if (!text || !table) return;
    char key[256], value[256];
    unsigned char pvalue[256];
    auto* base = static_cast<unsigned char*>(record);
    const char* p = text;
    for (;;) {
        p = ZPReadWord255(p, key);
        if (!key[0]) break;
        const ZPSettingsKey* e = table;
        while (e->name[0] && strncmp(e->name, key, sizeof e->name) != 0) e++;
        p = ZPReadValue(p, value);
        if (!e->name[0]) continue;  // unknown key: its value is skipped
        if (callback) {
            if (e->id) {
                CToPStr(value, pvalue);
                callback(e->id, e->type, pvalue);
            }
            continue;
        }
        if (!base) continue;
        unsigned char* field = base + e->offset;
        switch (e->type) {
            case kZPSettingInt16: {
                CToPStr(value, pvalue);
                int32_t n = 0;
                ZPPStrToNum(pvalue, &n);
                int16_t v = int16_t(n);
                memcpy(field, &v, sizeof v);
                break;
            }
            case kZPSettingInt32: {
                CToPStr(value, pvalue);
                int32_t v = 0;
                ZPPStrToNum(pvalue, &v);
                memcpy(field, &v, sizeof v);
                break;
            }
            case kZPSettingPStr: {
                int max = e->maxLen < 0 ? 0 : (e->maxLen > 255 ? 255 : e->maxLen);
                if (unescape) {
                    char* end = ZPUnescapeCopy(reinterpret_cast<char*>(field), value, max);
                    size_t n = size_t(end - reinterpret_cast<char*>(field));
                    memmove(field + 1, field, n);
                    field[0] = uint8_t(n);
                } else {
                    CToPStr(value, pvalue);
                    size_t n = pvalue[0] > max ? size_t(max) : pvalue[0];
                    memcpy(field + 1, pvalue + 1, n);
                    field[0] = uint8_t(n);
                }
                break;
            }
            default:
                break;
        }
    }
}

char* ZPUnescapeCopy(char* out, const char* in, int max) {
    int n = 0;
    while (*in && n < max) {
        char c = *in++;
        if (c == '\\') {
            if (!*in) break;
            c = *in++;
            if (c == 'n') c = '\n';
            else if (c == 'r') c = '\r';
        }
        out[n++] = c;
    }
    out[n] = 0;
    return out + n;
}

char* ZPEscapeCopy(char* out, const char* in, int max) {
    int n = 0;
    for (; *in; in++) {
        char c = *in;
        if (c == '\n' || c == '\r') {
            if (n >= max) break;
            out[n++] = '\\';
            if (n >= max) break;
            out[n++] = c == '\n' ? 'n' : 'r';
        } else {
            if (n >= max) break;
            out[n++] = c;
        }
    }
    out[n] = 0;
    return out + n;
}
