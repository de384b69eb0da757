/*
 * Keeps short and string settings in two separate maps keyed by (form, field), which the setters
 * fill and the getters read under one mutex; loader and index are ignored.
 */
#include "log/cfg_standin.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace {

struct Table {
    std::mutex lock;
    std::map<std::pair<int, int>, int16_t> shorts;
    std::map<std::pair<int, int>, std::string> strings;
};

Table& table() {
    // Built on the first call, so static initialisers elsewhere can already use it.
    static Table t;
    return t;
}

}  // namespace

void GetCfgShort(void*, int16_t* value, int form, int field, int) {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.shorts.find({form, field});
    // A missing key leaves the caller's value unchanged, so callers preset their default.
    if (it != t.shorts.end() && value) *value = it->second;
}

void GetCfgString(void*, char* buf, size_t size, int form, int field, int) {
    if (!buf || size == 0) return;
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.strings.find({form, field});
    if (it == t.strings.end()) return;
    // Leaves room for the NUL: "abcdef" with size 4 gives "abc".
    size_t n = std::min(it->second.size(), size - 1);
    std::memcpy(buf, it->second.data(), n);
    buf[n] = 0;
}

void CfgStandInSetShort(int form, int field, int16_t value) {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    t.shorts[{form, field}] = value;
}

void CfgStandInSetString(int form, int field, const char* value) {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    // Null still creates an entry, so the getter then writes buf, which a missing key leaves
    // untouched.
    t.strings[{form, field}] = value ? value : "";
}

void CfgStandInClear() {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    t.shorts.clear();
    t.strings.clear();
}
