// Reader of the settings file "ZaruVevu.INI" and of other files in the same form.
#include "zp/zp_settings.h"
#include "zp/zp_hex.h"
#include "zp/zp_console.h"
#include "zp/zp_format.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace {

constexpr size_t kMaxFileSize = 1 << 20;

std::mutex gPathLock;
std::string gPathOverride; // empty: the program folder's file
bool gHaveOverride = false;

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        unsigned char x = uint8_t(a[i]), y = uint8_t(b[i]);
        if (x >= 'a' && x <= 'z') x -= 32;
        if (y >= 'a' && y <= 'z') y -= 32;
        if (x != y) return false;
    }
    return true;
}

std::string_view Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r'))
        b++;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r'))
        e--;
    return s.substr(b, e - b);
}

bool ReadWholeFile(const char* path, std::string* out) {
    if (!path || !*path) return false;
    FILE* f = fopen(path, "rbe");
    if (!f) return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && out->size() < kMaxFileSize)
        out->append(buf, n);
    fclose(f);
    return true;
}

// Finds the key's value: the first key = value line of any section of that name.
bool Lookup(const char* path, const char* section, const char* key, std::string* value) {
    if (!section || !key) return false;
    std::string text;
    if (!ReadWholeFile(path, &text)) return false;
    std::string_view all(text);
    if (all.substr(0, 3) == "\xEF\xBB\xBF") all.remove_prefix(3);
    bool inSection = false;
    while (!all.empty()) {
        size_t nl = all.find('\n');
        std::string_view line = Trim(all.substr(0, nl));
        all.remove_prefix(nl == std::string_view::npos ? all.size() : nl + 1);
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            std::string_view name =
                Trim(line.substr(1, close == std::string_view::npos ? line.npos : close - 1));
            inSection = EqualNoCase(name, section);
            continue;
        }
        if (!inSection) continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (!EqualNoCase(Trim(line.substr(0, eq)), Trim(key))) continue;
        std::string_view v = Trim(line.substr(eq + 1));
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        value->assign(v);
        return true;
    }
    return false;
}

int32_t ParseInt(const std::string& s) {
    const char* p = s.c_str();
    while (*p == ' ' || *p == '\t')
        p++;
    bool neg = false;
    if (*p == '-' || *p == '+') neg = *p++ == '-';
    uint64_t v = 0;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        for (p += 2;; p++) {
            int d = ZPHexDigitValue(*p);
            if (d < 0) break;
            v = (v << 4 | unsigned(d)) & 0xFFFFFFFFull;
        }
    } else {
        for (; *p >= '0' && *p <= '9'; p++)
            v = (v * 10 + unsigned(*p - '0')) & 0xFFFFFFFFull;
    }
    uint32_t u = uint32_t(v);
    return int32_t(neg ? 0u - u : u);
}

std::string SettingsPath() {
    std::lock_guard<std::mutex> g(gPathLock);
    if (gHaveOverride) return gPathOverride;
    const char* folder = ZPProgramFolder();
    if (!folder || !*folder) return std::string();
    std::string path = folder;
    if (path.back() != '/') path += '/';
    return path + ZPSettingsFileName();
}

} // namespace

const char* ZPSettingsFileName() {
    return "ZaruVevu.INI";
}

void ZPSetSettingsFilePath(const char* path) {
    std::lock_guard<std::mutex> g(gPathLock);
    gHaveOverride = path != nullptr;
    gPathOverride = path ? path : "";
}

size_t ZPGetSettingsFilePath(char* buffer, size_t size) {
    std::string p = SettingsPath();
    if (buffer && size) ZPSNPrintf(buffer, size, "%s", p.c_str());
    return p.size();
}

int32_t ZPReadProfileInt(const char* path, const char* section, const char* key, int32_t defaultValue) {
    std::string v;
    if (!Lookup(path, section, key, &v) || v.empty()) return defaultValue;
    return ParseInt(v);
}

uint32_t ZPReadProfileString(const char* path, const char* section, const char* key, const char* defaultText,
                             char* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    std::string v;
    if (Lookup(path, section, key, &v)) return uint32_t(ZPSNPrintf(buffer, size, "%s", v.c_str()));
    return uint32_t(ZPSNPrintf(buffer, size, "%s", defaultText ? defaultText : ""));
}

int32_t ZPReadSettingInt(const char* section, const char* key, int32_t defaultValue) {
    return ZPReadProfileInt(SettingsPath().c_str(), section, key, defaultValue);
}

uint32_t ZPReadSettingString(const char* section, const char* key, const char* defaultText, char* buffer,
                             size_t size) {
    return ZPReadProfileString(SettingsPath().c_str(), section, key, defaultText, buffer, size);
}
