// Resource access of the character-set layer.
//
// Until the resource manager serves the compiled resource image, the tables are read from their
// sources (charset/res/*.zrs) directly: only the directives the character-set sources use
// (hex, u8, u16, u32) are understood here.
#include "cs_resource.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#ifndef ZR_CHARSET_RES_DIR
#define ZR_CHARSET_RES_DIR ""
#endif

namespace cs {
namespace {

struct Key {
    uint32_t type;
    int16_t id;
    bool operator<(const Key& o) const { return type != o.type ? type < o.type : id < o.id; }
};

std::map<Key, std::vector<uint8_t>>* gResources;
std::once_flag gOnce;

int HexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A small tokenizer over one .zrs file: words, 'quoted' types, "strings", braces.
struct Lexer {
    const std::string& s;
    size_t i = 0;
    explicit Lexer(const std::string& text) : s(text) {}
    bool Next(std::string* tok) {
        for (;;) {
            while (i < s.size() && isspace(uint8_t(s[i]))) ++i;
            if (i < s.size() && s[i] == '#') {
                while (i < s.size() && s[i] != '\n') ++i;
                continue;
            }
            break;
        }
        if (i >= s.size()) return false;
        char c = s[i];
        if (c == '{' || c == '}') {
            *tok = std::string(1, c);
            ++i;
            return true;
        }
        if (c == '"' || c == '\'') {
            size_t j = i + 1;
            while (j < s.size() && s[j] != c) j += (s[j] == '\\') ? 2 : 1;
            *tok = s.substr(i, j + 1 - i);
            i = j + 1;
            return true;
        }
        size_t j = i;
        while (j < s.size() && !isspace(uint8_t(s[j])) && s[j] != '{' && s[j] != '}') ++j;
        *tok = s.substr(i, j - i);
        i = j;
        return true;
    }
};

void ParseFile(const std::string& text, std::map<Key, std::vector<uint8_t>>* out) {
    Lexer lx(text);
    std::string tok;
    while (lx.Next(&tok)) {
        if (tok != "resource") return;
        std::string type, id;
        if (!lx.Next(&type) || !lx.Next(&id) || type.size() != 6) return;
        if (!lx.Next(&tok)) return;
        if (tok[0] == '"' && !lx.Next(&tok)) return;  // optional name
        if (tok != "{") return;
        std::vector<uint8_t> data;
        std::string dir;
        int width = 0;
        while (lx.Next(&tok) && tok != "}") {
            if (tok == "hex") {
                if (!lx.Next(&tok)) return;
                int hi = -1;
                for (char c : tok) {
                    int v = HexVal(c);
                    if (v < 0) continue;
                    if (hi < 0) hi = v;
                    else { data.push_back(uint8_t(hi << 4 | v)); hi = -1; }
                }
                width = 0;
            } else if (tok == "u8") width = 1;
            else if (tok == "u16") width = 2;
            else if (tok == "u32") width = 4;
            else if (width) {
                unsigned long v = strtoul(tok.c_str(), nullptr, 0);
                for (int k = width - 1; k >= 0; --k) data.push_back(uint8_t(v >> (8 * k)));
            }
        }
        Key k{(uint32_t(uint8_t(type[1])) << 24) | (uint32_t(uint8_t(type[2])) << 16) |
                  (uint32_t(uint8_t(type[3])) << 8) | uint32_t(uint8_t(type[4])),
              int16_t(strtol(id.c_str(), nullptr, 0))};
        (*out)[k] = std::move(data);
    }
}

void LoadAll() {
    gResources = new std::map<Key, std::vector<uint8_t>>;
    std::string dir = ZR_CHARSET_RES_DIR;
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".zrs") == 0) names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        FILE* f = fopen((dir + "/" + n).c_str(), "rb");
        if (!f) continue;
        std::string text;
        char buf[65536];
        size_t got;
        while ((got = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
        fclose(f);
        ParseFile(text, gResources);
    }
}

}  // namespace

bool GetResourceData(uint32_t type, int16_t id, std::vector<uint8_t>* out) {
    std::call_once(gOnce, LoadAll);
    auto it = gResources->find(Key{type, id});
    if (it == gResources->end()) return false;
    *out = it->second;
    return true;
}

std::vector<int16_t> ResourceIds(uint32_t type) {
    std::call_once(gOnce, LoadAll);
    std::vector<int16_t> ids;
    for (const auto& [k, v] : *gResources)
        if (k.type == type) ids.push_back(k.id);
    return ids;
}

}  // namespace cs
