// Override resource packages a container names: activated from the object cache, else read from
// the core server once, one package at a time, and kept there for every connection.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "http/object_cache.h"
#include "http/pages/template_loading.h"
#include "template_internal.h"
#include "zp/zp_log.h"
#include "zp/zp_task.h"

namespace {

constexpr size_t kPackageChunk = 4096;
constexpr uint64_t kPackageMax = 64u << 20;

bool ConnectionLost(ZPErr r) { return r == 7101 || r == 7103 || r == 1027; }

// The package's bytes from the core server: its data fork, read in chunks.
ZPErr ReadPackage(CICHTTP& s, const char* name, std::string* bytes) {
    if (ZPErr r = s.CoreOpenResource(name)) return r;
    ZPErr r = 0;
    uint8_t chunk[kPackageChunk];
    for (bool fresh = true;; fresh = false) {
        uint64_t n = sizeof chunk;
        const int32_t got = s.CoreReadDataWaiting(12, fresh, chunk, &n);
        if (got != 0 && got != 3) {
            r = ConnectionLost(got) ? got : 1007;
            break;
        }
        if (bytes->size() + n > kPackageMax) {
            r = 1002;
            break;
        }
        try {
            bytes->append(reinterpret_cast<const char*>(chunk), size_t(n));
        } catch (const std::bad_alloc&) {
            r = 1002;
            break;
        }
        if (got == 3) break;
    }
    s.CoreCloseObject(0);
    return r;
}

// Keeps the package in the object cache under the name the activation looks for.
ZPErr CachePackage(CICHTTP& s, const char* name, uint32_t version, const std::string& bytes) {
    char key[2048];
    snprintf(key, sizeof key, "|OverrideResources|%s#%08X", name, unsigned(version));
    const uint64_t task = templates::TaskOf(s);
    HTTPObjCacheItem* item = HTTPObjectCache::FindOrCreate(key, "application/octet-stream", task);
    if (!item) return 1002;
    if (!(item->IsFilling() && item->fillingTask == task)) return 0;  // another connection fills it
    if (!HTTPObjectCache::AddData(item, bytes.data(), bytes.size(), task)) {
        item->EndFilling(task);
        HTTPObjectCache::FlushItem(item);
        return 1002;
    }
    return 0;
}

}  // namespace

ZPErr HTTPLoadOverrideResourcePackage(CICHTTP& s, const char* name, uint32_t version) {
    if (!name || !*name || !version) return 7001;
    if (strcmp(name, "Rules Log") == 0) return 0;
    ZPErr r = s.ActivateResource(name, version);
    if (r == 0 || ConnectionLost(r)) return r;
    // One package is read at a time; whoever waited finds it in the cache when another
    // connection read it meanwhile.
    static ZPSemaphore* gate = ZPTaskNewSemaphore(1);
    const bool held = gate && ZPTaskAcqSemaphore(gate, 1, true);
    r = s.ActivateResource(name, version);
    if (r != 0 && !ConnectionLost(r)) {
        std::string bytes;
        r = ReadPackage(s, name, &bytes);
        if (r == 0) r = CachePackage(s, name, version, bytes);
        if (r == 0) r = s.ActivateResource(name, version);
        const std::string shown = LogEscapeText(name);
        if (ConnectionLost(r)) {
            HTTPLog(1, "Connection error while loading override resource %s (Ver %X) (%d)", shown.c_str(),
                    unsigned(version), int(r));
        } else if (r) {
            if (s.isUserLogin)
                HTTPLog(0, "Override resource %s (Ver %X) for user \"%s\", path \"/Login%s\" is corrupt (%d)",
                        shown.c_str(), unsigned(version), LogEscapeText(s.userID).c_str(),
                        LogEscapeText(s.curHTTPPath).c_str(), int(r));
            else
                HTTPLog(0, "Override resource %s (Ver %X) for public site path \"%s\" is corrupt (%d)", shown.c_str(),
                        unsigned(version), LogEscapeText(s.fullHTTPPath).c_str(), int(r));
        } else {
            HTTPLog(4, "Added resource package \"%s\" (version %X), rc=%d", shown.c_str(), unsigned(version), int(r));
        }
    }
    if (held) ZPTaskRelSemaphore(gate, 1);
    if (r == 0) HTTPLog(5, "Set session resource package \"%s\" (version %X), rc=%d", LogEscapeText(name).c_str(),
                        unsigned(version), int(r));
    return r;
}
