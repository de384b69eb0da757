/*
 * Reads a settings file into one map and answers lookups by section and key. Load fills the map,
 * GetText finds an entry, and GetInt converts the text that GetText returns. Names are lower-cased
 * on both sides and joined by a line feed, which cannot occur inside a line read by getline. Load
 * empties the map first, so a failed load leaves no old values behind.
 */
#include "log/settings_standin.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
    return s.substr(b, e - b);
}

}  // namespace

bool LocalSettings::Load(const char* path) {
    values_.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line, section;
    bool first = true;
    while (std::getline(in, line)) {
        // A UTF-8 byte order mark would otherwise hide the first line's section bracket or key.
        if (first && line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        first = false;
        std::string t = trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        if (t[0] == '[') {
            size_t close = t.find(']');
            // Without a closing bracket the rest of the line is the section name.
            section = lower(trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1)));
            continue;
        }
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        // A repeated key overwrites the earlier value.
        values_[section + "\n" + lower(trim(t.substr(0, eq)))] = trim(t.substr(eq + 1));
    }
    return true;
}

bool LocalSettings::GetText(const char* section, const char* key, std::string* out) const {
    auto it = values_.find(lower(section) + "\n" + lower(key));
    if (it == values_.end()) return false;
    if (out) *out = it->second;
    return true;
}

int LocalSettings::GetInt(const char* section, const char* key, int dflt) const {
    std::string v;
    if (!GetText(section, key, &v) || v.empty()) return dflt;
    char* end = nullptr;
    // Base 0 reads "0x10" as 16 and "010" as 8; text after the digits is ignored.
    long n = std::strtol(v.c_str(), &end, 0);
    if (end == v.c_str()) return dflt;
    return int(n);
}
