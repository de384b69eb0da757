// The HTTP object cache: items by name, each filled by one task and read under locks.
#include "http/object_cache.h"

#include <cstring>
#include <map>
#include <memory>
#include <new>

namespace {

// The items by name. Items are referred to by pointer while they live, so each has its own block.
std::map<std::string, std::unique_ptr<HTTPObjCacheItem>> gCacheItems;
bool gCachingOff = false;
uint64_t gByteLimit = 0;
uint64_t gUses = 0;

// The items used least recently leave until the cache holds at most the limit; keep stays.
void Trim(const HTTPObjCacheItem* keep) {
    if (!gByteLimit) return;
    uint64_t total = HTTPObjectCache::Bytes();
    while (total > gByteLimit) {
        auto oldest = gCacheItems.end();
        for (auto it = gCacheItems.begin(); it != gCacheItems.end(); ++it) {
            const HTTPObjCacheItem* p = it->second.get();
            if (p == keep || p->locks || p->IsFilling() || p->flush) continue;
            if (oldest == gCacheItems.end() || p->lastUse < oldest->second->lastUse) oldest = it;
        }
        if (oldest == gCacheItems.end()) return;
        total -= oldest->second->data.size();
        gCacheItems.erase(oldest);
    }
}

void RemoveCacheItem(HTTPObjCacheItem* item) {
    auto it = gCacheItems.find(item->name);
    if (it != gCacheItems.end() && it->second.get() == item) gCacheItems.erase(it);
}

}  // namespace

namespace HTTPObjectCache {

HTTPObjCacheItem* Find(const char* name, ZPErr* err, const char* type, uint64_t task) {
    if (err) *err = 0;
    if (!name || !*name) return nullptr;
    auto it = gCacheItems.find(name);
    if (it == gCacheItems.end()) return nullptr;
    HTTPObjCacheItem* item = it->second.get();
    if (item->flush) return nullptr;
    if (item->IsFilling() && item->fillingTask != task) return nullptr;
    if (type && *type && item->type != type) return nullptr;
    item->lastUse = ++gUses;
    return item;
}

HTTPObjCacheItem* FindOrCreate(const char* name, const char* type, uint64_t task) {
    if (!name || !*name || strlen(name) > kMaxName) return nullptr;
    auto it = gCacheItems.find(name);
    if (it != gCacheItems.end() && !it->second->flush) return it->second.get();
    try {
        auto item = std::make_unique<HTTPObjCacheItem>();
        item->name = name;
        item->type = type ? std::string(type).substr(0, 128) : std::string();
        item->fillingTask = task ? task : 1;
        HTTPObjCacheItem* p = item.get();
        if (it != gCacheItems.end()) {
            // A flushed item still locked by a reader keeps its block until then: it leaves the
            // table now and is freed by its last UnLock.
            it->second.release()->name.clear();
            it->second = std::move(item);
        } else {
            gCacheItems.emplace(p->name, std::move(item));
        }
        return p;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool AddData(HTTPObjCacheItem* item, const void* data, size_t size, uint64_t task) {
    if (!item || !item->IsFilling() || item->fillingTask != (task ? task : 1)) return false;
    try {
        item->data.assign(static_cast<const char*>(data), size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    item->stubTime = 0;
    item->fillingTask = 0;
    item->lastUse = ++gUses;
    Trim(item);
    return true;
}

const uint8_t* Lock(HTTPObjCacheItem* item, uint64_t* size) {
    if (size) *size = 0;
    if (!item || item->flush || item->IsFilling() || item->data.empty()) return nullptr;
    item->locks++;
    if (size) *size = item->data.size();
    return reinterpret_cast<const uint8_t*>(item->data.data());
}

void UnLock(HTTPObjCacheItem*& item) {
    HTTPObjCacheItem* p = item;
    item = nullptr;
    if (!p) return;
    if (p->locks > 0) p->locks--;
    if (p->locks == 0 && p->flush) {
        if (p->name.empty()) delete p;  // already replaced in the table (FindOrCreate)
        else RemoveCacheItem(p);
    }
}

void FlushItem(HTTPObjCacheItem*& item) {
    HTTPObjCacheItem* p = item;
    item = nullptr;
    if (!p) return;
    p->flush = true;
    if (p->locks == 0) RemoveCacheItem(p);
}

void FlushResourceType(uint32_t resType) {
    for (auto it = gCacheItems.begin(); it != gCacheItems.end();) {
        HTTPObjCacheItem* p = it->second.get();
        if (p->resType != resType) {
            ++it;
            continue;
        }
        p->flush = true;
        if (p->locks == 0) it = gCacheItems.erase(it);
        else ++it;
    }
}

void FlushAll() {
    for (auto it = gCacheItems.begin(); it != gCacheItems.end();) {
        it->second->flush = true;
        if (it->second->locks == 0) it = gCacheItems.erase(it);
        else ++it;
    }
}

size_t Count() { return gCacheItems.size(); }

void SetByteLimit(uint64_t bytes) {
    gByteLimit = bytes;
    Trim(nullptr);
}
uint64_t ByteLimit() { return gByteLimit; }
uint64_t Bytes() {
    uint64_t total = 0;
    for (const auto& [name, item] : gCacheItems) total += item->data.size();
    return total;
}

}  // namespace HTTPObjectCache

void HTTPSetCachingDisabled(bool disabled) { gCachingOff = disabled; }
bool HTTPCachingDisabled() { return gCachingOff; }
