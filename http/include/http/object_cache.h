// The HTTP object cache: what earlier requests fetched from the core server, kept under the server
// path of the object ("|"-separated names) so that a later request is answered without a login.
// An item is filled by one task; readers lock it while they read its bytes. An item flushed while
// locked goes when its last lock is dropped.
//
// A reader never waits for a filler: an item still being filled by another task is a miss, and
// the request goes to the core server as if the item were not there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zp/zp_types.h"

struct HTTPObjCacheItem {
    std::string name;
    std::string type;          // the content type it is sent with (at most 128 characters)
    std::string data;
    uint32_t modDate = 0;      // seconds since 1970 of the object's last change, 0 when not known
    int32_t dateFlag = 0;      // 1: the date is not compared with "If-Modified-Since"
    uint32_t stubTime = 0;     // not 0: a stub that only records an earlier lookup, no data
    bool variants = false;     // other variants of the same key exist (content negotiation)
    uint64_t fillingTask = 0;  // the task filling the item, 0 when filled
    bool flush = false;        // to be removed once unlocked
    int32_t locks = 0;
    uint32_t resType = 0;      // the resource type a flush by type removes it with (0: none)
    int32_t resID = 0;
    uint64_t lastUse = 0;      // the cache's use count when the item was last found or filled

    bool IsStub() const { return stubTime != 0; }
    bool IsFilling() const { return fillingTask != 0; }
    uint64_t FillSize() const { return data.size(); }
};

namespace HTTPObjectCache {
// The item of that name (and of that content type when type is given). Null when there is none,
// when it is a stub asked for with a type, or when another task is still filling it; *err (when
// given) is then 0 for a plain miss.
HTTPObjCacheItem* Find(const char* name, ZPErr* err, const char* type, uint64_t task);
// The item of that name, or a new one of that type marked as being filled by task; null when the
// name is missing or too long, or when memory runs out.
HTTPObjCacheItem* FindOrCreate(const char* name, const char* type, uint64_t task);
// Replaces the bytes of an item that task is filling and ends the filling; false for an item
// that is not being filled, or filled by another task.
bool AddData(HTTPObjCacheItem* item, const void* data, size_t size, uint64_t task);
// Locks a filled item for reading: its bytes and their count; null for an item marked for
// flushing, still being filled or without data.
const uint8_t* Lock(HTTPObjCacheItem* item, uint64_t* size);
// Drops one lock and clears the reference; an unlocked item marked for flushing goes.
void UnLock(HTTPObjCacheItem*& item);
// Removes the item (at once, or once its last lock is dropped) and clears the reference.
void FlushItem(HTTPObjCacheItem*& item);
// Removes the items tagged with the resource type.
void FlushResourceType(uint32_t resType);
// Removes every item that is not locked; the others go when unlocked.
void FlushAll();
size_t Count();
// The bytes the cache keeps at most (0: no bound). A filled item that takes the cache past it
// makes the items used least recently go first (items being read or filled stay).
void SetByteLimit(uint64_t bytes);
uint64_t ByteLimit();
uint64_t Bytes();
// The longest name an item may have.
constexpr size_t kMaxName = 16384;
}  // namespace HTTPObjectCache

// The command line's switch that turns the cache off for the whole server.
void HTTPSetCachingDisabled(bool disabled);
bool HTTPCachingDisabled();
