#include "mgp/mgp_profile.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

void Store(const tMGPKey& k, const char* v, size_t n) {
    switch (k.type) {
        case kMGPKeyI16:
        case kMGPKeyI32: {
            char buf[32];
            size_t m = n < sizeof buf - 1 ? n : sizeof buf - 1;
            std::memcpy(buf, v, m);
            buf[m] = 0;
            long x = std::strtol(buf, nullptr, 0);
            if (k.type == kMGPKeyI16)
                *static_cast<int16_t*>(k.out) = int16_t(x);
            else
                *static_cast<int32_t*>(k.out) = int32_t(x);
            break;
        }
        case kMGPKeyText: {
            size_t m = n < size_t(k.max) ? n : size_t(k.max);
            std::memcpy(k.out, v, m);
            static_cast<char*>(k.out)[m] = 0;
            break;
        }
        case kMGPKeyCounted: {
            size_t m = n < size_t(k.max) ? n : size_t(k.max);
            if (m > 255) m = 255;
            uint8_t* o = static_cast<uint8_t*>(k.out);
            o[0] = uint8_t(m);
            std::memcpy(o + 1, v, m);
            break;
        }
    }
}

}  // namespace

void MGPParseText(const char* text, const tMGPKey* keys, int count) {
    if (!text) return;
    const char* p = text;
    while (*p) {
        while (*p && (std::isspace((unsigned char)*p) || *p == ';')) p++;
        const char* name = p;
        while (*p && *p != '=' && *p != '\n' && *p != '\r' && *p != ';' && !std::isspace((unsigned char)*p)) p++;
        size_t nameLen = size_t(p - name);
        while (*p == ' ' || *p == '\t') p++;
        if (*p != '=') {
            while (*p && *p != '\n' && *p != ';') p++;
            continue;
        }
        p++;
        while (*p == ' ' || *p == '\t') p++;
        const char* v = p;
        size_t n;
        if (*p == '"') {
            v = ++p;
            while (*p && *p != '"' && *p != '\n') p++;
            n = size_t(p - v);
            if (*p == '"') p++;
        } else {
            while (*p && *p != '\n' && *p != '\r' && *p != ';') p++;
            n = size_t(p - v);
            while (n && (v[n - 1] == ' ' || v[n - 1] == '\t')) n--;
        }
        for (int i = 0; i < count; i++)
            if (std::strlen(keys[i].name) == nameLen && strncasecmp(keys[i].name, name, nameLen) == 0)
                Store(keys[i], v, n);
    }
}

ZPErr MGPParseProfile(const tMGPProfile* profile, const tMGPKey* keys, int count) {
    if (!profile) return 0;
    MGPParseText(profile->profile, keys, count);
    MGPParseText(profile->settings, keys, count);
    return 0;
}

void MGPGetProfileString(const char* key, const char* text, uint8_t* out, int32_t max) {
    out[0] = 0;
    tMGPKey k{key, kMGPKeyCounted, out, max};
    MGPParseText(text, &k, 1);
}
