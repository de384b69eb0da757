// Arbitrary bytes as the program's "en" resource file: loaded by the disk reader at the web
// server's start, then every string, string list and command name it lists looked up through a
// session's resource set. A lookup must answer within its buffer, NUL-terminated, with a scope
// the walk knows; a file the reader refuses must leave the table without a language.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http/http_resources.h"
#include "http/resources/disk_resources.h"
#include "http/resources/resource_files.h"
#include "zp/zp_volume.h"

namespace {

// The message goes out before the trap, since the trap ends the process at once and the fuzzer
// then keeps the input as a crash.
[[noreturn]] void FailAt(int line) {
    fprintf(stderr, "resource_file_fuzz: check of line %d failed\n", line);
    __builtin_trap();
}
#define CHECK(c) \
    if (!(c)) FailAt(__LINE__)

std::string gFile;

// Runs its body on the first input only; later inputs overwrite the same en.rez. The config folder
// has to exist before then, as fopen creates no folders.
void Setup() {
    static bool done = false;
    if (done) return;
    done = true;
    char pattern[] = "/tmp/zr_resource_fuzz_XXXXXX";
    std::string root = mkdtemp(pattern);
    std::string config = root + "/config";
    CHECK(mkdir(config.c_str(), 0700) == 0);
    gFile = config + "/en.rez";
    ZPSetAppFolderPath(root.c_str());
    HTTPInstallResourcesRoom();
}

struct Listed {
    std::vector<std::pair<ZPFourCC, int16_t>> items;
};

// Stores the item before testing the size, so the result turns to 1 with the 64th item and a
// further call would still add one.
int ListProc(ZPFourCC type, int16_t id, const unsigned char*, uint16_t, void* context) {
    static_cast<Listed*>(context)->items.emplace_back(type, id);
    return static_cast<Listed*>(context)->items.size() >= 64;
}

void CheckText(int32_t scope, const char* out, size_t size) {
    CHECK(scope == kScopeNone || scope == kScopeDisk);
    CHECK(memchr(out, 0, size) != nullptr);
    // Callers reuse their buffers without clearing them, so a lookup that finds nothing must still
    // write the empty string, or earlier text fails here.
    if (scope == kScopeNone) CHECK(out[0] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    FILE* f = fopen(gFile.c_str(), "wb");
    CHECK(f);
    if (size) CHECK(fwrite(data, 1, size, f) == size);
    // Closing flushes the buffered bytes, which must be on disk before the loader reads the file.
    fclose(f);
    UnloadDiskResources();
    LoadDiskResources();
    const DiskResourceTable& table = HTTPDiskResources();
    CHECK(table.count == 0 || table.count == 1);
    HTTPResourceSet set;
    set.SetSiteLanguages(nullptr, nullptr, "en");
    char out[300];
    char small[7];
    // n takes 1, 12, 23 and 34, which makes the second argument 1, 0, 2 and 1.
    for (int32_t n = 1; n <= 34; n += 11) {
        CheckText(set.GetCommandString(n, n % 3, out, sizeof out, 20000), out, sizeof out);
        CheckText(set.GetCommandString(n, 1, small, sizeof small, 65001), small, sizeof small);
    }
    // Below this, entries[0] is used, which needs a loaded language; the command names above are
    // looked up even without one.
    if (table.count == 0) return 0;
    Listed listed;
    for (const char* type : {"STR ", "STR#"})
        table.entries[0].file->EnumResources(ZPMakeFourCC(type[0], type[1], type[2], type[3]), ListProc, &listed);
    for (const auto& [type, id] : listed.items) {
        uint16_t charset = 20000;
        if (type == ZPMakeFourCC("STR ")) {
            CheckText(set.GetString(id, out, sizeof out, &charset), out, sizeof out);
            CheckText(set.GetString(id, small, sizeof small, nullptr), small, sizeof small);
            continue;
        }
        // Starting at -1 fails both arms of the check below if the call leaves count unwritten.
        int32_t count = -1;
        int32_t scope = set.CountIndStrings(id, &count);
        CHECK(scope == kScopeNone ? count == 0 : count > 0);
        // Goes one index past a short list: a count of 3 asks for 1 to 4. A count of 100 is cut to
        // 40 and asks for 1 to 41.
        for (int32_t i = 1; i <= std::min(count, 40) + 1; i++) {
            CheckText(set.GetIndString(id, i, out, sizeof out, &charset), out, sizeof out);
            CheckText(set.GetIndString(id, i, small, sizeof small, nullptr), small, sizeof small);
            CHECK(strlen(small) < sizeof small);
        }
    }
    return 0;
}
