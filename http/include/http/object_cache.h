// The HTTP object cache: what earlier requests fetched from the core server or compiled, kept under
// the server path of the object ("|"-separated names) so that a later request is answered without a
// login. An item is filled by one task; readers lock it while they read its bytes. An item flushed
// while in use goes when its last lock is dropped.
//
// Items live in bags chosen by the prefix of their name (icons, pictures, a template set, a site
// ...), each a list from the most recently used item to the least; flushes, the dump and the
// integrity check walk the bags in one order, eviction in the reverse one. Lookups go through an
// index of whole names: two names are one item only when they are the same text.
//
// A reader never waits for a filler: an item still being filled by another task is a miss, and
// the request goes to the core server as if the item were not there. (Waiting for the filler would
// let two tasks that each fill one item and look up the other's wait on each other.)
//
// Everything runs on the kernel thread, between task switches; the cache takes no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zp/zp_types.h"

struct HTTPCacheBag;

struct HTTPObjCacheItem {
    static constexpr uint16_t kAlive = 0xF00D;
    static constexpr uint16_t kDead = 0xDEAD;

    std::string name;          // the whole name it is found by
    std::string type;          // the content type it is sent with (at most 128 characters)
    std::string data;          // the bytes filled so far (the fill)
    uint64_t space = 0;        // the bytes reserved for the content (at least the fill once counted)
    uint32_t modDate = 0;      // seconds since 1970 of the object's last change, 0 when not known
    int32_t dateFlag = 0;      // 1: the date is not compared with "If-Modified-Since"
    uint32_t stubTime = 0;     // not 0: a stub that only records an earlier lookup, no data
    bool variants = false;     // other variants of the same key exist (content negotiation)
    uint64_t fillingTask = 0;  // the task filling the item, 0 when filled
    bool flush = false;        // to be removed once unused
    bool damaged = false;      // found unusable by a run: no run of it goes on (a flush alone, as
                               // for a changed source, lets the runs under way finish)
    bool sharable = true;      // other tasks may find it
    bool homePage = false;     // a site's home page
    int32_t locks = 0;
    uint32_t resType = 0;      // the resource type a flush by resource removes it with (0: none)
    int32_t resID = 0;
    int32_t resID2 = 0;        // an alternative resource id
    uint16_t objType = 0xFFFF; // the core-server object type of the source, 0xFFFF when not known
    int32_t ssiMode = 0;       // 0 plain, 1 parsed on every request, 2 parsed once
    // The picture it holds, once identified: the image library's kind (-1 not yet), and its
    // width, height, colours and pages.
    int32_t graphicsFormat = -1;
    uint32_t graphicsInfo[4] = {0, 0, 0, 0};
    uint32_t uid = 0;          // the core-server unique id of the source object, 0 for none
    std::vector<uint32_t> childUIDs;  // objects included into this item
    int32_t hits = 0;          // lookups that found it
    uint64_t lastUse = 0;      // the cache's use count when the item was last found or filled
    uint32_t checkValue = 0xFFFFFFFF;  // HashBytes of the fill from 0xFFFFFFFF, taken when the filling ends
    uint32_t nameHash = 0;     // HTTPObjectCache::HashName of the name after its bag prefix
    uint16_t signature = kAlive;
    // The bag's list; owned by the cache.
    HTTPCacheBag* bag = nullptr;
    HTTPObjCacheItem* next = nullptr;  // toward the bag's tail (older)
    HTTPObjCacheItem* prev = nullptr;  // toward the bag's head (newer)
    bool linked = false;
    uint64_t counted = 0;      // what the item adds to its bag's and the cache's size

    bool IsStub() const { return stubTime != 0; }
    bool IsFilling() const { return fillingTask != 0; }
    uint64_t FillSize() const { return data.size(); }

    // Fill operations of the filling task (task); misuse by any other task, or by the filler while
    // the item is locked, is refused and logged with a traceback (the filler's misuse also ends the
    // filling and marks the item for flushing). They return false when refused.
    bool SetUID(uint32_t uniqueID, uint64_t task);
    bool NotSharable(uint64_t task);
    bool SetHomePage(bool home, bool share, uint64_t task);
    bool EndFilling(uint64_t task);
    // A data-less item becomes a stub: the remembered outcome of a lookup that found nothing. An
    // item with data is not stubbed but marked for flushing.
    bool Stub(uint64_t task);
    // The unique ids of objects included into the item (0 is never kept, none twice).
    void AddChildUID(uint32_t childUID);
    bool HasChildUID(uint32_t childUID) const;
};

// A bag of items: a list from head (most recently used) to tail.
struct HTTPCacheBag {
    HTTPObjCacheItem* head = nullptr;
    HTTPObjCacheItem* tail = nullptr;
    int32_t count = 0;
    uint64_t size = 0;
    uint32_t kind = 0;  // 0 to 13, see HTTPObjectCache::PickBag
    std::string name;   // the set, plugin or site a named bag holds (at most 63 characters)
};

namespace HTTPObjectCache {
// The item of that name (and of that content type when type is given). Null when there is none,
// when it is a stub asked for with a type, when it is not sharable, or when another task is still
// filling it; *err (when given) is then 0 for a plain miss.
HTTPObjCacheItem* Find(const char* name, ZPErr* err, const char* type, uint64_t task);
// The item of that name, or a new one of that type marked as being filled by task; null when the
// name is missing or too long, or when memory runs out.
HTTPObjCacheItem* FindOrCreate(const char* name, const char* type, uint64_t task);
// Replaces the bytes of an item that task is filling and ends the filling; false for an item
// that is not being filled, filled by another task or locked.
bool AddData(HTTPObjCacheItem* item, const void* data, size_t size, uint64_t task);
// Filling in pieces: reserve room for size bytes, append, then cut the reservation to the fill
// (which ends the filling). False when refused or out of memory; the filling then goes on and
// the filler abandons the item (EndFilling, FlushItem).
bool AllocateSpace(HTTPObjCacheItem* item, uint64_t size, uint64_t task);
bool AppendData(HTTPObjCacheItem* item, const void* data, size_t size, uint64_t task);
bool TrimAllocation(HTTPObjCacheItem* item, uint64_t task);
// Locks a filled item for reading: its bytes and their count; null for an item marked for
// flushing, still being filled or without data.
const uint8_t* Lock(HTTPObjCacheItem* item, uint64_t* size);
// Drops one lock and clears the reference; an unlocked item marked for flushing (or not
// sharable, or any item while caching is off) goes.
void UnLock(HTTPObjCacheItem*& item);
// The release of a filler that found nothing: its data-less item becomes a stub.
void UnLockStub(HTTPObjCacheItem*& item, uint64_t task);
// Drops the lock of the item whose bytes data points to (as Lock gave them); clears data.
void UnLockData(const uint8_t*& data);
// Removes the item (at once, or once nobody uses it) and clears the reference.
void FlushItem(HTTPObjCacheItem*& item);
// Flushes the items of that unique id; items that include the object get a new modification date
// (now), so that a conditional request sees them changed. 0 only logs. The number of items flushed.
size_t FlushID(uint32_t uniqueID);
// Flushes the items with that resource type (any when 0) and, unless id is 0, that resource id.
void FlushResource(uint32_t resType, int32_t resID);
void FlushResourceType(uint32_t resType);
// Flushes every item of a bag; false when the bag's list was found damaged (and repaired).
bool FlushBag(HTTPCacheBag* bag);
void FlushStubs();
// Removes every item that is not in use; the others go when unused.
void FlushAll();
size_t Count();
// At the end: flushes everything and deletes the bags left empty; false while items in use keep
// their bags.
bool Release();

// The bag a name belongs in (created when create is set) and where the item's own name begins.
HTTPCacheBag* PickBag(const char* name, bool create, const char** itemName = nullptr);
// CRC-32 of the first 255 characters in lower case.
uint32_t HashName(const char* name);
const char* BagKindName(uint32_t kind);
// The bags in the order flushes, dumps and checks walk them.
std::vector<HTTPCacheBag*> Bags();
// Rebuilds a bag's list from the direction that is still sound (and takes back its items that
// neither direction reaches), then recounts it. The repair is logged.
void RepairCacheDamage(HTTPCacheBag* bag);

// The bytes the cache keeps at most (0: no bound). A filled item that takes the cache past it
// makes the items used least recently go first, from the bags of sites first; items in use stay,
// and so does the one just filled even when it alone is larger.
void SetByteLimit(uint64_t bytes);
uint64_t ByteLimit();
uint64_t Bytes();
void EnforceLimit(const HTTPObjCacheItem* keep);
// A stub costs this many bytes toward the limit, and at most StubLimit() stubs are kept (the
// oldest go first), so that names chosen by requests cannot grow the cache without bound.
constexpr uint64_t kStubCost = 256;
void SetStubLimit(size_t stubs);
size_t StubLimit();
size_t StubCount();

// The integrity check, which runs only while no HTTP connection is open (with openConnections
// above 0 it returns false at once and touches nothing). With no connection there is no filler and
// no reader: an item still being filled lost its filler and goes, as does an item marked for
// flushing and one whose data no longer match their check value; read locks left over are
// cleared, bags are recounted and a damaged one repaired. Each dropped item is logged; *dropped
// (when given) counts them. True when it ran.
bool CheckIntegrity(int32_t openConnections, size_t* dropped = nullptr);

// How long the timed lookups took: their number, their sum and the longest, in nanoseconds.
struct LookupTime {
    uint32_t timed = 0;
    uint64_t totalNanos = 0, maxNanos = 0;
};
// What the dump shows besides the items. The lookup figures start afresh with a Release that
// leaves no bag.
struct Stats {
    uint32_t lookups = 0, found = 0, notFound = 0;
    // Of every lookup, of those that found and of the others. A clock read costs more than a
    // lookup, so one lookup in 16 is timed (SetLookupClock).
    LookupTime lookupTime, foundTime, notFoundTime;
    uint32_t lastFlush = 0, lastCheck = 0, lastRepair = 0;  // seconds since 1970, 0 for none
};
Stats GetStats();
// The clock lookups are timed with, in nanoseconds (null: the monotonic clock), and how many
// lookups there are to each timed one (0 or 1: all; 16 by default); for tests.
void SetLookupClock(uint64_t (*nanos)(), uint32_t interval = 16);
// While above 0, lookups do not reorder the bags (the dump and the check walk them).
void HoldOrder(bool hold);

// The longest name an item may have.
constexpr size_t kMaxName = 16384;
}  // namespace HTTPObjectCache

// The idle task's maintenance of the cache: the integrity check, when no HTTP connection is
// open. True when the check ran.
bool HTTPCacheMaintenance();

// The command line's switch that turns the cache off for the whole server.
void HTTPSetCachingDisabled(bool disabled);
bool HTTPCachingDisabled();
