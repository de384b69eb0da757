// Seed lines of folders as file clients see them: a generated folder of many files, a
// container's rights word and a folder that keeps versions of its files.
#include <sqlite3.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "coresrv/core_store.h"

// files <folder> <count> <first id> <size> <name prefix>: count files "<prefix>00001.txt" on,
// each with a data fork of size pattern bytes.
std::string CoreStore::SeedLineOfFiles(const std::string&, std::istringstream& in) {
    int64_t folder = 0, first = 0;
    long count = 0, size = -1;
    std::string prefix;
    if (!(in >> folder >> count >> first >> size >> prefix) || folder <= 0 || count < 0 || count > 100000 ||
        first <= 0 || size < 0 || size > 1 << 20 || prefix.size() > 40)
        return "files <folder> <count> <first id> <size, at most 1 MiB> <name prefix>";
    if (!SeedFiles(folder, int(count), first, prefix, size_t(size))) return sqlite3_errmsg(fDb);
    return {};
}

// rights <container> <hex word>: the rights word of the container's open reply (0x01 may change
// its access list, 0x08 and 0x20 may change entries, 0x4000 with 0x08 may create files).
std::string CoreStore::SeedLineOfRights(const std::string&, std::istringstream& in) {
    int64_t object = 0;
    std::string word;
    if (!(in >> object >> word) || object <= 0 || word.empty() || word.size() > 8 ||
        word.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return "rights <container> <hex word>";
    if (!SetSetting("rights:" + std::to_string(object), word)) return sqlite3_errmsg(fDb);
    return {};
}

// versions <folder>: the folder keeps versions of its files (bit 15 of its flag word).
std::string CoreStore::SeedLineOfVersions(const std::string&, std::istringstream& in) {
    int64_t object = 0;
    if (!(in >> object) || object <= 0) return "versions <folder>";
    if (!SetSetting("versions:" + std::to_string(object), "1")) return sqlite3_errmsg(fDb);
    return {};
}
