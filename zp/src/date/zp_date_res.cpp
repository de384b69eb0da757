// Resource access for the date, time-zone and number-text code.
//
// Stand-in until the resource manager is linked: the duration lists come from a table that
// mirrors zp/res/numtext.zrs, the zone data from the files that zp/res/timezones.zrs names,
// read from the folder in ZP_RES_DIR (the repository's zp/res).
#include "zp_date_res.h"

#include <cstdio>
#include <cstdlib>

#include "zp/zp_types.h"

namespace zpdate {

namespace {

const char* const kList143[] = {" %ld weeks", " %ld w", " %ld w", " %ld days", " %ld d", " %ld d",
                                " %ld hours", " %ld h", " %02ld:", " %ld minutes", " %ld mins", "%02ld:",
                                " %ld seconds", " %ld secs", "%02ld", "%02d:%02d:%02d"};
const char* const kList147[] = {" %ld week", " %ld w", " %ld w", " %ld day", " %ld d", " %ld d",
                                " %ld hour", " %ld h", " %02ld:", " %ld minute", " %ld min", "%02ld:",
                                " %ld second", " %ld sec", "%02ld", "%02d:%02d:%02d"};

bool ReadFile(const char* rel, std::string* out) {
    const char* dir = getenv("ZP_RES_DIR");
    if (!dir || !*dir) return false;
    std::string path = std::string(dir) + "/" + rel;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    out->clear();
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    fclose(f);
    return true;
}

}  // namespace

bool ListString(int16_t listId, int16_t index, std::string* out) {
    const char* const* list = listId == 143 ? kList143 : (listId == 147 ? kList147 : nullptr);
    if (!list || index < 1 || index > 16) return false;
    *out = list[index - 1];
    return true;
}

bool ResourceData(uint32_t type, int16_t id, std::string* out) {
    if (type != ZPMakeFourCC("ZPTZ")) return false;
    if (id == 99) return ReadFile("tz/zonelist.txt", out);
    if (id == 100) return ReadFile("tz/zones.txt", out);
    return false;
}

bool StringResource(int16_t id, std::string* out) {
    if (id == 131) return ReadFile("tz/displaynames.txt", out);
    return false;
}

}  // namespace zpdate
