// The directory as synchronisation lines: what the gateway's name translation reads from the
// dir sync item at start.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "coresrv/core_store.h"

namespace {

// A sync field holds no separator: tabs and line ends in a stored name become blanks, and the
// field is cut to its width.
std::string SyncField(std::string s, size_t width) {
    for (char& c : s)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    if (s.size() > width - 1) s.resize(width - 1);
    return s;
}

}  // namespace

std::string CoreStore::DirLineText(const std::string& spec) {
    std::string line = spec;
    for (char& c : line)
        if (c == '|') c = '\t';
        else if (c == '\r' || c == '\n') c = ' ';
    return line;
}

bool CoreStore::AddDirLine(const std::string& spec) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    int64_t n = std::atoll(Setting("dirline.count").c_str());
    char key[32];
    std::snprintf(key, sizeof key, "dirline:%08lld", static_cast<long long>(n));
    if (!SetSetting(key, DirLineText(spec)) || !SetSetting("dirline.count", std::to_string(n + 1))) return false;
    // The dir sync item, when the seed named one, is written anew.
    int64_t object = std::atoll(Setting("dirsync.object").c_str());
    return object <= 0 || PutData(object, 6, DirSyncText(Setting("dirsync.domain")));
}

// One 'G' line for the store's site with its mail domain, then one 'A' line per user (the public
// account is no entry): name, comma-separated aliases, site, client id (field 7006 of the system
// profile), flags 1 (mail on), each followed by the user's external mail accounts ('M' lines);
// then the other lines the seed or the control interface gave (other sites 'O' and 'S', users of
// other sites 'R', conferences 'C', deleted entries '*'), in the order given. Each line ends with
// CR LF.
std::string CoreStore::DirSyncText(const std::string& domain) {
    std::string site = SyncField(Setting("site.name"), 64);
    std::string guest = Setting("guest");
    std::string out = "G\t" + site + "\t" + SyncField(domain, 255) + "\r\n";
    for (const CoreUser& u : Users()) {
        if (u.name == guest) continue;
        std::string aliases;
        for (const std::string& a : Aliases(u.name)) {
            std::string more = (aliases.empty() ? "" : ",") + SyncField(a, 200);
            if (aliases.size() + more.size() > 199) break;  // only whole aliases in the field
            aliases += more;
        }
        uint32_t cid = 0;
        for (const CoreField& f : Profile(u.name))
            if (f.id == 7006 && f.value.size() == 4)
                cid = uint32_t(uint8_t(f.value[0])) << 24 | uint32_t(uint8_t(f.value[1])) << 16 |
                      uint32_t(uint8_t(f.value[2])) << 8 | uint8_t(f.value[3]);
        out += "A\t" + SyncField(u.name, 128) + "\t" + aliases + "\t" + site + "\t" + std::to_string(cid) + "\t1\r\n";
        for (const std::string& account : ExtmailLines(u.name)) out += "M\t" + account + "\r\n";
    }
    int64_t count = std::atoll(Setting("dirline.count").c_str());
    for (int64_t i = 0; i < count; i++) {
        char key[32];
        std::snprintf(key, sizeof key, "dirline:%08lld", static_cast<long long>(i));
        std::string line = Setting(key);
        if (!line.empty()) out += line + "\r\n";
    }
    return out;
}
