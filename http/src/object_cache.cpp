// The HTTP object cache: items in bags by the prefix of their name, found through an index of whole
// names, each filled by one task and read under locks.
#include "http/object_cache.h"
#include "http/http_sites.h"

#include "charset/crc.h"
#include "http/http_session.h"
#include "zp/zp_log.h"
#include "zp/zp_texthash.h"
#include "zp/zp_traceback.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string_view>
#include <strings.h>
#include <unordered_map>
#include <unordered_set>

namespace {

// These three kinds have many bags each, told apart by name. Their numbers must stay consecutive,
// because kind - kTemplateKind is the index into CacheState::named: 9 gives 0, 10 gives 1 and 11
// gives 2.
constexpr uint32_t kTemplateKind = 9, kPluginKind = 10, kSiteKind = 11;

// Names looked up as they come, without a copy.
struct NameHash {
    using is_transparent = void;
    // Hashes a string_view just as the stored std::string hashes, so that index.find can take the
    // caller's characters directly. The transparent equality of the index is needed for this as
    // well.
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
};

// All state of the cache, shared by the free functions and the item methods through C(). An item
// belongs to live; the index, the lock table and the bag lists merely point to it, so it has to
// leave all of them before it is deleted, as Dispose does.
struct CacheState {
    // The item each whole name finds; an item flushed while in use, or not sharable, leaves it.
    std::unordered_map<std::string, HTTPObjCacheItem*, NameHash, std::equal_to<>> index;
    // Every item alive: the membership test of pointers met in a bag's list.
    std::unordered_set<HTTPObjCacheItem*> live;
    // The locked items by the bytes Lock handed out (UnLockData finds them so).
    std::unordered_map<const void*, HTTPObjCacheItem*> locked;
    // Indexed by bag kind. The slots 9 to 11 stay empty, since those kinds live in named.
    std::unique_ptr<HTTPCacheBag> fixed[14];
    // The Template, Plugin and Site bags, most recently used first.
    std::vector<std::unique_ptr<HTTPCacheBag>> named[3];
    // The most bytes the cache may hold before EnforceLimit drops items; 0 means no bound.
    uint64_t limit = 0;
    // The running sum of the bags' sizes, moved together with them by AddSize and TakeSize.
    uint64_t size = 0;
    // How many items are stubs now: Stub raises it and Dispose lowers it.
    size_t stubs = 0;
    size_t stubLimit = 10000;
    // A counter that stamps lastUse. It goes up by one for each use, so a larger stamp means a
    // later use even within the same second.
    uint64_t uses = 0;
    // A count of holds, not a flag, so holds can nest. While it is above 0 Find leaves the order
    // of the lists alone and CheckIntegrity refuses to run.
    int32_t orderLock = 0;
    HTTPObjectCache::Stats stats;
    // When set, an item is disposed of as soon as its last user lets go of it; see Released.
    bool off = false;

    // live holds plain pointers that free nothing by themselves, so the items are deleted here.
    ~CacheState() {
        for (HTTPObjCacheItem* p : live) delete p;
    }
};

// The state is built at the first call, so code that runs early in the program's start can use the
// cache without depending on the order in which globals are initialized.
CacheState& C() {
    static CacheState state;
    return state;
}

uint32_t Now() { return uint32_t(time(nullptr)); }
// A caller that gives no task number counts as task 1, because a fillingTask of 0 stands for a
// filling that has ended.
uint64_t Task(uint64_t task) { return task ? task : 1; }
// The pointer is looked up and not followed, so this can be asked about a link whose target may
// already be deleted. Callers therefore test it before they read any field of the item.
bool Live(const HTTPObjCacheItem* p) { return p && C().live.count(const_cast<HTTPObjCacheItem*>(p)) != 0; }
std::string Esc(const std::string& text) { return LogEscapeText(text); }

// What an item weighs against the limit: the larger of the space reserved and the bytes present,
// plus a fixed cost for a stub, which has no bytes. With 4096 reserved and 1000 filled the cost is
// 4096.
uint64_t Cost(const HTTPObjCacheItem* p) {
    return std::max<uint64_t>(p->space, p->data.size()) + (p->IsStub() ? HTTPObjectCache::kStubCost : 0);
}

void AddSize(HTTPCacheBag* bag, uint64_t n) {
    bag->size += n;
    C().size += n;
}

// The sizes are unsigned, so taking more than is there would wrap to a huge number and make
// EnforceLimit empty the cache. The size is set to 0 and the mismatch logged instead.
void TakeSize(HTTPCacheBag* bag, uint64_t n) {
    if (C().size < n) {
        HTTPLog(0, "HTTPObjectCache Cache size went negative!!");
        C().size = 0;
    } else {
        C().size -= n;
    }
    if (bag->size < n) {
        HTTPLog(0, "HTTPObjectCache %u Bag %s: size went negative!!", unsigned(bag->kind), Esc(bag->name).c_str());
        bag->size = 0;
    } else {
        bag->size -= n;
    }
}

// The item's share of its bag's and the cache's size follows its content.
void Recount(HTTPObjCacheItem* p) {
    // An item outside a list contributes nothing; Link counts it when it goes in.
    if (!p->linked || !p->bag) {
        p->counted = 0;
        return;
    }
    // Takes off what was added last time, not the present cost, so the sums stay right although
    // the content has changed meanwhile. An item counted at 100 that now costs 250 moves both
    // sizes by 150.
    TakeSize(p->bag, p->counted);
    p->counted = Cost(p);
    AddSize(p->bag, p->counted);
}

// Takes the item out of its bag's list and out of the sums. p->bag is kept, so Link can put it
// back.
void UnLink(HTTPObjCacheItem* p) {
    HTTPCacheBag* bag = p->bag;
    if (!bag) return;
    // A neighbour is changed only if it is alive and points back at this item; in a damaged list
    // the links may lead to a deleted item or to one that has moved on.
    if (p->prev && Live(p->prev) && p->prev->next == p) p->prev->next = p->next;
    if (p->next && Live(p->next) && p->next->prev == p) p->next->prev = p->prev;
    if (bag->head == p) bag->head = p->next;
    if (bag->tail == p) bag->tail = p->prev;
    // Size and count are given back just for an item that was counted, so a second UnLink, or the
    // one Link makes for a new item, does not lower them again.
    if (p->linked) {
        TakeSize(bag, p->counted);
        p->counted = 0;
        if (bag->count <= 0) {
            HTTPLog(0, "HTTPObjectCache::UnLink: Cache item count went negative!!!");
            ZPTraceback();
        } else {
            bag->count--;
        }
    }
    p->next = p->prev = nullptr;
    p->linked = false;
}

// Puts the item at the head of its bag and counts it at its present cost. An item already in the
// list is taken out first, so it cannot stand there twice.
void Link(HTTPObjCacheItem* p) {
    HTTPCacheBag* bag = p->bag;
    if (!bag) return;
    if (bag->head == p && p->linked) return;
    UnLink(p);
    p->next = bag->head;
    if (bag->head) bag->head->prev = p;
    // An empty tail means the list was empty, so the new item is both ends.
    if (!bag->tail) bag->tail = p;
    bag->head = p;
    p->counted = Cost(p);
    AddSize(bag, p->counted);
    bag->count++;
    p->linked = true;
}

// A found item goes to its bag's head; its neighbours close up. Counts and sizes stay.
void MoveToHead(HTTPObjCacheItem* p) {
    // The item must have a bag and be linked; Find checks both before it calls.
    HTTPCacheBag* bag = p->bag;
    if (bag->head == p) return;
    // The short way is taken when both neighbours, or the tail for a last item, agree about this
    // item's place.
    if (!p->prev || p->prev->next != p || (p->next ? p->next->prev != p : bag->tail != p)) {
        Link(p);  // a list that does not hold together: the careful way
        return;
    }
    // With A, B, C in the list and C found, B becomes the tail with no next, and C goes before A:
    // C, A, B.
    p->prev->next = p->next;
    if (p->next) p->next->prev = p->prev;
    else bag->tail = p->prev;
    p->prev = nullptr;
    p->next = bag->head;
    if (bag->head) bag->head->prev = p;
    bag->head = p;
}

void Unindex(HTTPObjCacheItem* p) {
    // The name may by now lead to a newer item, created after this one was marked for flushing.
    // That entry must stay, so the pointer is compared before erasing.
    auto it = C().index.find(p->name);
    if (it != C().index.end() && it->second == p) C().index.erase(it);
}

void DropLocks(HTTPObjCacheItem* p) {
    // The table is keyed by the address of the bytes, so the entry has to go while data still
    // holds that buffer.
    if (p->locks > 0) C().locked.erase(p->data.data());
    p->locks = 0;
}

// Ends an item's life. It does not ask whether the item is in use; the caller decides that. The
// steps come before the delete because they read the item's bytes, links, name and stub state.
void Dispose(HTTPObjCacheItem* p) {
    DropLocks(p);
    UnLink(p);
    Unindex(p);
    if (p->IsStub() && C().stubs) C().stubs--;
    C().live.erase(p);
    p->signature = HTTPObjCacheItem::kDead;
    delete p;
}

// Marked to go once nobody uses it; lookups no longer find it.
void MarkFlush(HTTPObjCacheItem* p) {
    // Once the name is out of the index, FindOrCreate can make a fresh item under it while readers
    // finish with this one.
    p->flush = true;
    Unindex(p);
}

bool InUse(const HTTPObjCacheItem* p) { return p->locks > 0 || p->IsFilling(); }

// The items of a bag from its head, at most as many as it counts. A list that leaves the bag, meets
// a dead item or runs past the count is repaired and walked once more.
std::vector<HTTPObjCacheItem*> Items(HTTPCacheBag* bag, const char* who, bool* damaged = nullptr) {
    // The caller gets a copy of the list, so it can dispose of items while it goes through them
    // without losing its way.
    std::vector<HTTPObjCacheItem*> items;
    for (int attempt = 0; attempt < 2; attempt++) {
        items.clear();
        bool bad = false;
        HTTPObjCacheItem* p = bag->head;
        while (p) {
            // Live comes first: the bag of a deleted item must not be read.
            if (!Live(p) || p->bag != bag) {
                HTTPLog(0, "%s: Invalid item in cache!!!", who);
                bad = true;
                break;
            }
            // The bag's count bounds the walk, so a list that loops still ends. With a count of 3,
            // meeting a fourth item is taken as damage.
            if (items.size() >= size_t(std::max(bag->count, 0))) {
                HTTPLog(0, "%s: Item count sanity error (%lu/%lu, next=%08lX).", who, static_cast<unsigned long>(items.size()),
                        static_cast<unsigned long>(bag->count), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
                bad = true;
                break;
            }
            items.push_back(p);
            p = p->next;
        }
        if (!bad && items.size() == size_t(std::max(bag->count, 0))) return items;
        if (!bad)
            HTTPLog(0, "%s: Item count sanity error (%lu/%lu, next=%08lX).", who, static_cast<unsigned long>(items.size()),
                    static_cast<unsigned long>(bag->count), 0ul);
        if (damaged) *damaged = true;
        // The second round walks the repaired list. If that fails too, the list is repaired again
        // and the items gathered so far are returned.
        HTTPObjectCache::RepairCacheDamage(bag);
    }
    return items;
}

// The owner rule of the fill operations: only the filling task changes an item, and not while it
// is locked (the filler's own misuse then ends the filling and marks the item for flushing).
struct OwnerTexts {
    // These texts are printf formats whose arguments OwnerRule fixes: notFilling gets name and
    // type; the other two get the calling task, name, type and the filling task. A new text must
    // keep that order.
    const char* notFilling;  // null: refused silently
    const char* otherTask;
    const char* locked;      // null: the operation handles a locked item itself
    bool traceback;
};

// The gate of the fill operations; on false the caller must leave the item's content alone. The
// states are tested in order: not filling, filled by another task, locked. Just the last one
// changes the item.
bool OwnerRule(HTTPObjCacheItem* p, uint64_t task, const OwnerTexts& t) {
    task = Task(task);
    const std::string name = Esc(p->name), type = Esc(p->type);
    if (!p->IsFilling()) {
        if (t.notFilling) {
            HTTPLog(0, t.notFilling, name.c_str(), type.c_str());
            if (t.traceback) ZPTraceback();
        }
        return false;
    }
    if (p->fillingTask != task) {
        HTTPLog(0, t.otherTask, static_cast<unsigned long>(task), name.c_str(), type.c_str(),
                static_cast<unsigned long>(p->fillingTask));
        if (t.traceback) ZPTraceback();
        return false;
    }
    if (p->locks > 0 && t.locked) {
        HTTPLog(0, t.locked, static_cast<unsigned long>(task), name.c_str(), type.c_str(),
                static_cast<unsigned long>(p->fillingTask));
        ZPTraceback();
        // The item is not deleted here because somebody still holds a lock on its bytes; the mark
        // lets the last UnLock dispose of it.
        p->fillingTask = 0;
        MarkFlush(p);
        return false;
    }
    return true;
}

bool CheckItem(const HTTPObjCacheItem* p, const char* nullText, const char* invalidText) {
    if (!p) {
        HTTPLog(0, "%s", nullText);
        ZPTraceback();
        return false;
    }
    // Membership is tested before the signature, so the memory of a deleted item is not read.
    if (!Live(p) || p->signature != HTTPObjCacheItem::kAlive) {
        HTTPLog(0, "%s", invalidText);
        ZPTraceback();
        return false;
    }
    return true;
}

uint32_t FillCheck(const HTTPObjCacheItem* p) {
    // Without content worth checking the value is a fixed one. CheckIntegrity hashes the bytes
    // again with the same seed and compares, so the seed must be the same in both places.
    if (p->data.empty() || p->flush) return 0xFFFFFFFF;
    return HashBytes(p->data.data(), p->data.size(), 0xFFFFFFFF);
}

// The oldest stubs nobody uses go while there are more than the limit.
void EnforceStubs() {
    CacheState& c = C();
    if (c.stubs <= c.stubLimit) return;
    std::vector<HTTPCacheBag*> bags = HTTPObjectCache::Bags();
    // Goes from the last bag of Bags() to the first and in each from the tail, the end that Find
    // moves items away from. It stops as soon as the count fits: at 10001 stubs with a limit of
    // 10000 one goes.
    for (auto b = bags.rbegin(); b != bags.rend() && c.stubs > c.stubLimit; ++b) {
        HTTPObjCacheItem* p = (*b)->tail;
        for (int32_t n = (*b)->count; p && n > 0 && c.stubs > c.stubLimit; n--) {
            if (!Live(p)) break;
            // The next step is read before Dispose, which clears the links and deletes the item.
            HTTPObjCacheItem* prev = p->prev;
            if (p->IsStub() && !InUse(p)) Dispose(p);
            p = prev;
        }
    }
}

HTTPCacheBag* FixedBag(uint32_t kind, bool create) {
    // A reference to the slot, so the new bag is stored in the state. With create false a bag that
    // does not exist yet gives null.
    std::unique_ptr<HTTPCacheBag>& b = C().fixed[kind];
    if (!b && create) {
        b = std::make_unique<HTTPCacheBag>();
        b->kind = kind;
    }
    return b.get();
}

HTTPCacheBag* NamedBag(uint32_t kind, std::string name, bool create) {
    // Longer names are cut, so names alike in their first 63 characters share a bag.
    if (name.size() > 63) name.resize(63);
    auto& list = C().named[kind - kTemplateKind];
    for (size_t i = 0; i < list.size(); i++) {
        if (strcasecmp(list[i]->name.c_str(), name.c_str()) != 0) continue;
        // Moves the found bag to the front and keeps the order of the others: A, B, C, D with C
        // found becomes C, A, B, D. EnforceLimit relies on this order to take from the bag unused
        // longest first.
        if (i) std::rotate(list.begin(), list.begin() + ptrdiff_t(i), list.begin() + ptrdiff_t(i) + 1);
        return list.front().get();
    }
    if (!create) return nullptr;
    auto b = std::make_unique<HTTPCacheBag>();
    b->kind = kind;
    b->name = std::move(name);
    list.insert(list.begin(), std::move(b));
    return list.front().get();
}

bool HasPrefix(const char* name, const char* prefix) { return strncasecmp(name, prefix, strlen(prefix)) == 0; }

}  // namespace

// ---- Fill operations of an item ---------------------------------------------------------------

bool HTTPObjCacheItem::SetUID(uint32_t uniqueID, uint64_t task) {
    static const OwnerTexts t{
        "HTTPObjCacheItem::SetUID: Attempt to set Unique ID of non-filling item %s(%s)",
        "HTTPObjCacheItem::SetUID: TID %lu attempting to set unique ID of item %s(%s) belonging to TID %lu",
        "HTTPObjCacheItem::SetUID: TID %lu attempting to set unique ID of locked item %s(%s) with filling flag set (TID %lu)!!!",
        true};
    if (!OwnerRule(this, task, t)) return false;
    uid = uniqueID;
    return true;
}

// Takes a page meant for one requester out of the index at once. Its holder keeps using it by
// pointer, and Released disposes of it after the last lock.
bool HTTPObjCacheItem::NotSharable(uint64_t task) {
    static const OwnerTexts t{
        "HTTPObjCacheItem::NotSharable: Attempt to set share state of non-filling item %s(%s)",
        "HTTPObjCacheItem::NotSharable: TID %lu attempting to set share state of item %s(%s) belonging to TID %lu",
        "HTTPObjCacheItem::NotSharable: TID %lu attempting to set share state of locked item %s(%s) with filling flag set (TID %lu)!!!",
        true};
    if (!OwnerRule(this, task, t)) return false;
    sharable = false;
    Unindex(this);
    return true;
}

bool HTTPObjCacheItem::SetHomePage(bool home, bool share, uint64_t task) {
    static const OwnerTexts t{
        "HTTPObjCacheItem::SetHomePage: Attempt to set homepage state of non-filling item %s(%s)",
        "HTTPObjCacheItem::SetHomePage: TID %lu attempting to set homepage state of item %s(%s) belonging to TID %lu",
        "HTTPObjCacheItem::SetHomePage: TID %lu attempting to set homepage state of locked item %s(%s) with filling flag set (TID %lu)!!!",
        true};
    if (!OwnerRule(this, task, t)) return false;
    homePage = home;
    sharable = share;
    // With share true nothing is put into the index: an item that NotSharable took out stays out.
    if (!share) Unindex(this);
    return true;
}

// Leaves content and check value as they are. AddData and TrimAllocation end the filling
// themselves, so a call after them finds an item that is not filling; the null text makes that a
// plain false with no log line.
bool HTTPObjCacheItem::EndFilling(uint64_t task) {
    static const OwnerTexts t{
        nullptr, "HTTPObjCacheItem::EndFilling: TID %lu attempting to end filling of item %s(%s) belonging to TID %lu",
        "HTTPObjCacheItem::EndFilling: TID %lu attempting to end filling of locked item %s(%s) with filling flag set (TID %lu)!!!",
        true};
    if (!OwnerRule(this, task, t)) return false;
    fillingTask = 0;
    return true;
}

// Turns an empty item into a stub: a finished entry that has a name but no bytes, so Find returns
// it for an untyped lookup and not for a typed one. The item may be gone on return, even with a
// result of true.
bool HTTPObjCacheItem::Stub(uint64_t task) {
    static const OwnerTexts t{
        "HTTPObjCacheItem::Stub: Attempt to stub non-filling item %s(%s)",
        "HTTPObjCacheItem::Stub: TID %lu attempting to stub item %s(%s) belonging to TID %lu",
        "HTTPObjCacheItem::Stub: TID %lu attempting to stub locked item %s(%s) with filling flag set (TID %lu)!!!", true};
    if (!OwnerRule(this, task, t)) return false;
    fillingTask = 0;
    // Bytes already added cannot be a stub; the filling is over all the same and the item is
    // marked to go.
    if (!data.empty()) {
        HTTPLog(0, "HTTPObjCacheItem::Stub: Attempting to stub non-NULL item %s(%s)", Esc(name).c_str(), Esc(type).c_str());
        MarkFlush(this);
        return false;
    }
    // At least 1, so the time is nonzero even if the clock gives 0.
    stubTime = std::max<uint32_t>(Now(), 1);
    C().stubs++;
    lastUse = ++C().uses;
    Recount(this);
    EnforceStubs();
    // EnforceStubs may have disposed of this very item, so no member may be touched before this
    // test.
    if (Live(this)) HTTPObjectCache::EnforceLimit(this);
    return true;
}

void HTTPObjCacheItem::AddChildUID(uint32_t childUID) {
    // Zero stands for no id, and an id already in the list is not added twice.
    if (!childUID || HasChildUID(childUID)) return;
    childUIDs.push_back(childUID);
}

bool HTTPObjCacheItem::HasChildUID(uint32_t childUID) const {
    return childUID && std::find(childUIDs.begin(), childUIDs.end(), childUID) != childUIDs.end();
}

namespace HTTPObjectCache {

// ---- Bags ---------------------------------------------------------------------------------------

HTTPCacheBag* PickBag(const char* name, bool create, const char** itemName) {
    if (itemName) *itemName = name;
    if (!name) return nullptr;
    static const struct {
        const char* prefix;
        uint32_t kind;
    } kFixed[] = {{"/icons/", 1},
                  {"/pictures/", 2},
                  {"/sounds/", 3},
                  {"|overrideresources|", 6},
                  {"|/1:12|www|images|", 4},
                  {"|/1:12|www|clientdownloads|", 5},
                  {"|message-id-bag|", 7},
                  {"|client-id-bag|", 8}};
    for (const auto& f : kFixed)
        if (HasPrefix(name, f.prefix)) {
            if (itemName) *itemName = name + strlen(f.prefix);
            return FixedBag(f.kind, create);
        }
    // A named bag: the text up to the next "|" names it, the rest names the item.
    auto named = [&](uint32_t kind, const char* rest) {
        const char* bar = strchr(rest, '|');
        // Without a bar the whole rest names the bag, and the item's name is the empty end of the
        // string.
        if (itemName) *itemName = bar ? bar + 1 : rest + strlen(rest);
        return NamedBag(kind, bar ? std::string(rest, size_t(bar - rest)) : std::string(rest), create);
    };
    static const char kSets[] = "|/1:12|www|template sets|", kPlugins[] = "|/1:17|", kWWW[] = "|/1:12|www|";
    // The order of the tests matters: the template sets prefix, like the images and download
    // prefixes in the table, begins with the general www prefix tested last, which would otherwise
    // claim these names.
    if (HasPrefix(name, kSets)) return named(kTemplateKind, name + strlen(kSets));
    if (HasPrefix(name, kPlugins)) return named(kPluginKind, name + strlen(kPlugins));
    if (HasPrefix(name, "|~")) return FixedBag(12, create);
    if (HasPrefix(name, kWWW)) {
        const char* rest = name + strlen(kWWW);
        // A further bar makes it a Site bag: for "|/1:12|www|foo|bar.html" the bag is "foo" and
        // the item "bar.html". Without one, as in "|/1:12|www|bar.html", it goes to the common bag
        // of kind 13.
        if (strchr(rest, '|')) return named(kSiteKind, rest);
        if (itemName) *itemName = rest;
        return FixedBag(13, create);
    }
    // A name that fits no prefix goes to bag 0, and *itemName stays the whole name.
    return FixedBag(0, create);
}

uint32_t HashName(const char* name) {
    char scratch[256];
    size_t n = 0;
    // Lower case and at most 255 characters are hashed, so names that differ in case or beyond
    // that point give the same value. A null name hashes as no bytes.
    for (; name && name[n] && n < 255; n++) scratch[n] = char(tolower(static_cast<unsigned char>(name[n])));
    return CalcCRC32(scratch, n);
}

const char* BagKindName(uint32_t kind) {
    // The position is the bag kind, so the order must follow the numbers PickBag hands out.
    static const char* const kNames[] = {"Temporary", "Icon",     "Pictures", "Sounds",    "Images Folder",
                                         "Client Downloads", "Override Resources", "Message-ID", "User-Shared",
                                         "Template",  "Plugin",   "Site",     "User Site", "WWW Folder"};
    return kind < 14 ? kNames[kind] : "?";
}

// The order is also the order of sacrifice, read backwards: EnforceLimit and EnforceStubs begin
// with the least recently used Site bag and come to bag 0 last. The pointers are borrowed and end
// when Release drops a bag.
std::vector<HTTPCacheBag*> Bags() {
    CacheState& c = C();
    std::vector<HTTPCacheBag*> bags;
    for (uint32_t k = 0; k <= 8; k++)
        if (c.fixed[k]) bags.push_back(c.fixed[k].get());
    for (uint32_t k : {kTemplateKind, kPluginKind})
        for (auto& b : c.named[k - kTemplateKind]) bags.push_back(b.get());
    for (uint32_t k : {12u, 13u})
        if (c.fixed[k]) bags.push_back(c.fixed[k].get());
    for (auto& b : c.named[kSiteKind - kTemplateKind]) bags.push_back(b.get());
    return bags;
}

// ---- Lookup, creation, locks --------------------------------------------------------------------

namespace {

uint64_t MonotonicNanos() {
    // The steady clock does not jump when the system time is set, so differences stay meaningful.
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch()).count());
}
uint64_t (*gLookupClock)() = MonotonicNanos;
// One lookup in this many is timed, which keeps the cost of reading the clock off the others.
uint32_t gTimingInterval = 16;

void AddTime(LookupTime& t, uint64_t nanos) {
    // timed counts the samples, so totalNanos / timed is the mean time of a lookup.
    t.timed++;
    t.totalNanos += nanos;
    t.maxNanos = std::max(t.maxNanos, nanos);
}

// Whether the lookup now starting (the count of lookups includes it) is timed.
bool TimedLookup(const CacheState& c) { return gTimingInterval <= 1 || c.stats.lookups % gTimingInterval == 1; }

// The end of a lookup; one timed began at start: its time counts toward all lookups and toward
// those that found (or did not).
HTTPObjCacheItem* Timed(CacheState& c, bool timed, uint64_t start, HTTPObjCacheItem* found) {
    if (!timed) return found;
    const uint64_t now = gLookupClock();
    // A clock that went back, or was exchanged during the lookup, counts as 0 instead of wrapping
    // to a huge time.
    const uint64_t took = now > start ? now - start : 0;
    AddTime(c.stats.lookupTime, took);
    AddTime(found ? c.stats.foundTime : c.stats.notFoundTime, took);
    return found;
}

}  // namespace

// Null brings back the steady clock. With an interval of 0 or 1 each lookup is timed; with 16 the
// lookups 1, 17, 33 and so on.
void SetLookupClock(uint64_t (*nanos)(), uint32_t interval) {
    gLookupClock = nanos ? nanos : MonotonicNanos;
    gTimingInterval = interval;
}

// Looks a name up and counts the result. The item comes back without a lock, so the caller has to
// Lock it before relying on its bytes, as a later call may dispose of it.
HTTPObjCacheItem* Find(const char* name, ZPErr* err, const char* type, uint64_t task) {
    if (err) *err = 0;
    CacheState& c = C();
    c.stats.lookups++;
    const bool timed = TimedLookup(c);
    const uint64_t start = timed ? gLookupClock() : 0;
    HTTPObjCacheItem* item = nullptr;
    if (name && *name) {
        auto it = c.index.find(std::string_view(name));
        if (it != c.index.end()) item = it->second;
    }
    if (item) {
        bool typed = type && *type;
        // What counts as not found: an item marked to go, one another task is filling, a finished
        // one that may not be shared, and for a typed lookup a stub or an item of another type. An
        // item with no type fits any type, and the filling task finds its own item.
        if (item->flush || (item->IsFilling() && item->fillingTask != Task(task)) ||
            (!item->IsFilling() && !item->sharable) || (typed && item->IsStub()) ||
            (typed && !item->type.empty() && strcasecmp(item->type.c_str(), type) != 0))
            item = nullptr;
    }
    if (!item) {
        c.stats.notFound++;
        return Timed(c, timed, start, nullptr);
    }
    // Keeps the lists in order of use, on which the limits depend. An item that had left its list
    // is counted in again by Link.
    if (!c.orderLock && item->bag && item->bag->head != item) {
        if (item->linked) MoveToHead(item);
        else Link(item);
    }
    c.stats.found++;
    item->hits++;
    item->lastUse = ++c.uses;
    return Timed(c, timed, start, item);
}

// Unlike Find, this returns an indexed item as it stands: finished, a stub or being filled by
// another task, and whatever its type. A new item comes back in filling state and belongs to the
// given task.
HTTPObjCacheItem* FindOrCreate(const char* name, const char* type, uint64_t task) {
    if (!name || !*name || strlen(name) > kMaxName) return nullptr;
    CacheState& c = C();
    auto it = c.index.find(std::string_view(name));
    if (it != c.index.end() && !it->second->flush) return it->second;
    try {
        const char* itemName = name;
        HTTPCacheBag* bag = PickBag(name, true, &itemName);
        auto item = std::make_unique<HTTPObjCacheItem>();
        item->name = name;
        item->type = type ? std::string(type).substr(0, 128) : std::string();
        item->fillingTask = Task(task);
        item->nameHash = HashName(itemName);
        item->bag = bag;
        item->lastUse = ++c.uses;
        HTTPObjCacheItem* p = item.get();
        // Registered as alive before it is indexed, and taken back if the index has no memory.
        // Until release() the unique_ptr owns the item, so each early return frees it.
        c.live.insert(p);
        try {
            c.index[p->name] = p;
        } catch (const std::bad_alloc&) {
            c.live.erase(p);
            return nullptr;
        }
        item.release();
        // Linked last, when nothing can fail any more, so a bag does not hold an item that was
        // given up.
        Link(p);
        return p;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// A lock is a count of readers that keeps item and bytes in place; it is not a mutex. Each
// successful call needs one UnLock or UnLockData, and the bytes are valid until then.
const uint8_t* Lock(HTTPObjCacheItem* item, uint64_t* size) {
    if (size) *size = 0;
    if (!item) return nullptr;
    if (!Live(item) || item->signature != HTTPObjCacheItem::kAlive) {
        HTTPLog(0, "HTTPObjectCache::Lock: Attempt to lock an invalid item!!!");
        ZPTraceback();
        return nullptr;
    }
    // Items being filled may still move their buffer, and stubs have none, so both give null and
    // take no lock.
    if (item->flush || item->IsFilling() || item->data.empty()) return nullptr;
    // The first lock alone enters the bytes in the table; two readers make a count of 2 and a
    // single entry. If the entry cannot be made, the count goes back to 0.
    if (item->locks++ == 0) {
        try {
            C().locked[item->data.data()] = item;
        } catch (const std::bad_alloc&) {
            item->locks = 0;
            return nullptr;
        }
    }
    if (size) *size = item->data.size();
    return reinterpret_cast<const uint8_t*>(item->data.data());
}

namespace {
// The end of a use: an unused item that is to go, or that nobody may find, goes.
void Released(HTTPObjCacheItem* p) {
    // Runs at the end of UnLock and UnLockStub, and the item may be deleted by it, so the callers
    // do not touch the item afterwards.
    if (p->locks == 0 && !p->IsFilling() && (p->flush || !p->sharable || C().off)) Dispose(p);
}
}  // namespace

void UnLock(HTTPObjCacheItem*& item) {
    HTTPObjCacheItem* p = item;
    // The caller's pointer is cleared first, because the item may not outlive this call.
    item = nullptr;
    if (!p) return;
    if (!Live(p) || p->signature != HTTPObjCacheItem::kAlive) {
        HTTPLog(0, "HTTPObjectCache::UnLock: Attempt to unlock an invalid item!");
        ZPTraceback();
        return;
    }
    if (p->locks <= 0) {
        HTTPLog(0, "Attempt to unlock non-locked cache item '%s'(%s)", Esc(p->name).c_str(), Esc(p->type).c_str());
        ZPTraceback();
    } else if (--p->locks == 0) {
        // The entry goes before Released can free the bytes, so no stale address is left in the
        // table.
        C().locked.erase(p->data.data());
    }
    Released(p);
}

// For a task that began filling and had nothing to put in: the item becomes a stub and is let go.
// An item with bytes, or one that is not filling, is logged and stays unstubbed.
void UnLockStub(HTTPObjCacheItem*& item, uint64_t task) {
    HTTPObjCacheItem* p = item;
    item = nullptr;
    if (!p) return;
    if (!Live(p) || p->signature != HTTPObjCacheItem::kAlive) {
        HTTPLog(0, "HTTPObjectCache::UnLock: Attempt to stub an invalid item!");
        ZPTraceback();
        return;
    }
    if (!p->IsFilling() || p->FillSize() > 0) {
        HTTPLog(0, "Attempt to stub a non-stub cache item '%s'(%s)", Esc(p->name).c_str(), Esc(p->type).c_str());
        ZPTraceback();
    } else if (!p->Stub(task)) {
        return;
    }
    // Making the stub can push the stub count over its limit and dispose of this item.
    if (Live(p)) Released(p);
}

void UnLockData(const uint8_t*& data) {
    const uint8_t* d = data;
    data = nullptr;
    if (!d) return;
    // For holders that kept just the bytes. An address that is not in the table is ignored without
    // a log line.
    auto it = C().locked.find(d);
    if (it == C().locked.end()) return;
    HTTPObjCacheItem* p = it->second;
    UnLock(p);
}

// ---- Filling ------------------------------------------------------------------------------------

bool AddData(HTTPObjCacheItem* item, const void* data, size_t size, uint64_t task) {
    if (!CheckItem(item, "HTTPObjectCache::AddData: NULL item pointer",
                   "HTTPObjectCache::AddData: Attempt to replace data in an invalid cache item"))
        return false;
    static const OwnerTexts t{"HTTPObjectCache::AddData: Attempt to replace data in non-filling cache item %s(%s)",
                              "HTTPObjectCache::AddData: TID %lu attempted to replace data in item %s(%s) belonging to TID %lu",
                              nullptr, false};
    if (!OwnerRule(item, task, t)) return false;
    // Assigning could move the buffer under a reader, so the content stays as it is and the item
    // goes with its last lock.
    if (item->locks > 0) {
        HTTPLog(0, "HTTPObjectCache::AddData: Attempt to replace data in locked item %s(%s)", Esc(item->name).c_str(),
                Esc(item->type).c_str());
        ZPTraceback();
        item->fillingTask = 0;
        MarkFlush(item);
        return false;
    }
    try {
        // A null data pointer gives an empty content whatever the size. If memory runs out, the
        // item is still being filled and the caller may try again or flush it.
        item->data.assign(static_cast<const char*>(data), data ? size : 0);
        item->data.shrink_to_fit();
    } catch (const std::bad_alloc&) {
        return false;
    }
    item->space = item->data.size();
    // The child ids belonged to the old content. Those of the new one have to be added after this
    // call.
    item->childUIDs.clear();
    item->fillingTask = 0;
    item->checkValue = FillCheck(item);
    item->lastUse = ++C().uses;
    Recount(item);
    // The new item is spared, so others make room for it.
    EnforceLimit(item);
    return true;
}

// Reserves room for content that comes in pieces. The whole reservation counts toward the limit
// from now on, so room is made before the bytes arrive.
bool AllocateSpace(HTTPObjCacheItem* item, uint64_t size, uint64_t task) {
    if (!CheckItem(item, "HTTPObjectCache::AllocateSpace: NULL item pointer",
                   "HTTPObjectCache::AllocateSpace: Attempt to allocate an invalid item"))
        return false;
    static const OwnerTexts t{
        "HTTPObjectCache::AllocateSpace: Attempt to allocate non-filling object %s(%s)",
        "HTTPObjectCache::AllocateSpace: TID %lu attempting to allocate item %s(%s) belonging to TID %lu",
        "HTTPObjectCache::AllocateSpace: TID %lu attempting to allocate locked item %s(%s) with filling flag set (TID %lu)!!!",
        true};
    if (!OwnerRule(item, task, t)) return false;
    try {
        // A size below what is present cuts the content: 1000 bytes with a size of 600 leave the
        // first 600.
        if (size < item->data.size()) item->data.resize(size_t(size));
        item->data.reserve(size_t(size));
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    item->space = size;
    Recount(item);
    EnforceLimit(item);
    return true;
}

bool AppendData(HTTPObjCacheItem* item, const void* data, size_t size, uint64_t task) {
    if (!CheckItem(item, "HTTPObjectCache::AppendData: NULL item pointer",
                   "HTTPObjectCache::AppendData: Attempt to append data to an invalid item"))
        return false;
    static const OwnerTexts t{"HTTPObjectCache::AppendData: Attempt to append data to non-filling item %s(%s)",
                              "HTTPObjectCache::AppendData: TID %lu attempted to append data to item %s(%s) belonging to TID %lu",
                              nullptr, true};
    if (!OwnerRule(item, task, t)) return false;
    if (item->locks > 0) {
        HTTPLog(0, "HTTPObjectCache::AppendData: Attempt to append data to locked item %s(%s)", Esc(item->name).c_str(),
                Esc(item->type).c_str());
        ZPTraceback();
        item->fillingTask = 0;
        MarkFlush(item);
        return false;
    }
    if (!data || !size) {
        HTTPLog(0, "HTTPObjectCache::AppendData: Sanity error! Item '%s', pData=%lu, nData=%lu", Esc(item->name).c_str(),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(data)), static_cast<unsigned long>(size));
        ZPTraceback();
        return false;
    }
    try {
        item->data.append(static_cast<const char*>(data), size);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    // The space grows only when the content outgrows the reservation: with 4096 reserved, 1500
    // bytes still count as 4096, while 5000 bytes count as 5000. The filling goes on.
    item->space = std::max<uint64_t>(item->space, item->data.size());
    Recount(item);
    EnforceLimit(item);
    return true;
}

// Finishes an item filled in pieces: unused reservation is given back, the filling ends and the
// check value is taken over the final bytes. The cost can just stay or fall here, so the limit
// needs no new look.
bool TrimAllocation(HTTPObjCacheItem* item, uint64_t task) {
    if (!CheckItem(item, "HTTPObjectCache::TrimAllocation: NULL item pointer",
                   "HTTPObjectCache::TrimAllocation: Attempt to resize an invalid item"))
        return false;
    static const OwnerTexts t{
        "HTTPObjectCache::TrimAllocation: Attempt to resize allocation in non-filling object %s(%s)",
        "HTTPObjectCache::TrimAllocation: TID %lu attempting to resize allocation in item %s(%s) belonging to TID %lu",
        "HTTPObjectCache::TrimAllocation: TID %lu attempting to resize allocation in locked item %s(%s) with filling flag set (TID %lu)!!!",
        true};
    if (!OwnerRule(item, task, t)) return false;
    item->space = item->data.size();
    item->data.shrink_to_fit();
    item->fillingTask = 0;
    item->checkValue = FillCheck(item);
    item->lastUse = ++C().uses;
    Recount(item);
    return true;
}

// ---- Flushing -----------------------------------------------------------------------------------

void FlushItem(HTTPObjCacheItem*& item) {
    HTTPObjCacheItem* p = item;
    item = nullptr;
    if (!p) return;
    if (!Live(p) || p->signature != HTTPObjCacheItem::kAlive) {
        HTTPLog(0, "HTTPObjectCache::FlushItem: Attempt to flush an invalid item");
        ZPTraceback();
        return;
    }
    // A filler that flushes its own item abandons it; an item being read goes with its last lock.
    if (p->locks > 0) {
        // An item waiting for its readers stays in its bag's list, so the walks over the bags and
        // the sizes still include it.
        if (!p->linked) Link(p);
        MarkFlush(p);
        return;
    }
    Dispose(p);
}

size_t FlushID(uint32_t uniqueID) {
    size_t flushed = 0;
    if (!uniqueID) {
        HTTPLog(0, "FlushID called with non-unique ID");
        return flushed;
    }
    for (HTTPCacheBag* bag : Bags())
        for (HTTPObjCacheItem* p : Items(bag, "HTTPObjectCache::FlushID")) {
            if (!Live(p)) continue;
            // The item with this id goes. One that merely contains it as a child stays and gets a
            // new modification date, as its content depends on what changed. The result counts the
            // flushed ones, including those still waiting for a reader.
            if (p->uid == uniqueID) {
                HTTPLog(4, "Flushing cache object: %s, UID %08lx", Esc(p->name).c_str(), static_cast<unsigned long>(uniqueID));
                FlushItem(p);
                flushed++;
            } else if (p->HasChildUID(uniqueID)) {
                HTTPLog(4, "Found child UID in cache object: %s, UID %08lx", Esc(p->name).c_str(),
                        static_cast<unsigned long>(uniqueID));
                p->modDate = Now();
            }
        }
    return flushed;
}

void FlushResource(uint32_t resType, int32_t resID) {
    for (HTTPCacheBag* bag : Bags())
        for (HTTPObjCacheItem* p : Items(bag, "HTTPObjectCache::FlushResource")) {
            // A resType or resID of 0 matches any, but items that carry no resource type are
            // passed over. With an id given, either of the item's two ids may match.
            if (!Live(p) || !p->resType || (resType && p->resType != resType)) continue;
            if (resID && p->resID != resID && p->resID2 != resID) continue;
            HTTPLog(4, "Flushing cached resource: Hash: %04x, RezType=%c%c%c%c, RezID %08lu", unsigned(p->nameHash),
                    char(resType >> 24), char(resType >> 16), char(resType >> 8), char(resType),
                    static_cast<unsigned long>(resID));
            FlushItem(p);
        }
}

void FlushResourceType(uint32_t resType) {
    // A type of 0 is refused here, because FlushResource would take it for all types.
    if (resType) FlushResource(resType, 0);
}

// The result tells whether the list was whole, not whether the bag is now empty: locked items
// stay, marked to go.
bool FlushBag(HTTPCacheBag* bag) {
    if (!bag) return true;
    bool damaged = false;
    std::string who = "HTTPObjectCache::FlushBag (" + Esc(bag->name) + ")";
    for (HTTPObjCacheItem* p : Items(bag, who.c_str(), &damaged))
        if (Live(p)) FlushItem(p);
    return !damaged;
}

void FlushStubs() {
    for (HTTPCacheBag* bag : Bags())
        for (HTTPObjCacheItem* p : Items(bag, "HTTPObjectCache::FlushStubs"))
            if (Live(p) && p->IsStub()) FlushItem(p);
}

void FlushAll() {
    // More passes are made while items remain, at most three, so items held by a lock do not keep
    // the loop going.
    for (int pass = 0; pass < 3 && !C().live.empty(); pass++)
        for (HTTPCacheBag* bag : Bags()) FlushBag(bag);
    C().stats.lastFlush = Now();
    C().stats.lastCheck = C().stats.lastRepair = 0;
}

// Includes items marked to go that a reader still holds.
size_t Count() { return C().live.size(); }

// Empties the cache and drops the bags that are left empty. A locked item keeps its bag, and the
// result is then false; the caller can try again after the unlock. Bag pointers obtained earlier
// must not be used afterwards.
bool Release() {
    FlushAll();
    CacheState& c = C();
    bool all = true;
    for (auto& b : c.fixed) {
        if (b && b->count == 0 && !b->head) b.reset();
        all = all && !b;
    }
    for (auto& list : c.named) {
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [](const std::unique_ptr<HTTPCacheBag>& b) { return b->count == 0 && !b->head; }),
                   list.end());
        all = all && list.empty();
    }
    if (all) {
        // A new start of the cache counts its lookups afresh.
        Stats& st = c.stats;
        st.lookups = st.found = st.notFound = 0;
        st.lookupTime = st.foundTime = st.notFoundTime = LookupTime{};
    }
    return all;
}

// ---- Repair and the integrity check -------------------------------------------------------------

namespace {

// One direction of a bag's list: the items reached from its end, cut where it loops or leaves
// the bag. Corrupt when cut, or when it does not end at the other end.
struct Side {
    // In the order of the walk, so a backward walk lists the tail first.
    std::vector<HTTPObjCacheItem*> items;
    bool corrupt = false;
};

Side Walk(HTTPCacheBag* bag, bool forward) {
    Side s;
    std::unordered_set<HTTPObjCacheItem*> seen;
    HTTPObjCacheItem* p = forward ? bag->head : bag->tail;
    HTTPObjCacheItem* end = forward ? bag->tail : bag->head;
    const char* dir = forward ? "Forward" : "Back";
    // The first item gets the same test as the later ones, so a bad end of the list yields an
    // empty, corrupt side.
    if (p && (!Live(p) || p->bag != bag)) {
        s.corrupt = true;
        p = nullptr;
    }
    while (p) {
        s.items.push_back(p);
        seen.insert(p);
        HTTPObjCacheItem* n = forward ? p->next : p->prev;
        if (!n) break;
        // Remembering the items met finds a loop without trusting the bag's count, which may
        // itself be wrong.
        if (seen.count(n)) {
            size_t at = size_t(std::find(s.items.begin(), s.items.end(), n) - s.items.begin());
            HTTPLog(0, "HTTPObjectCache: %s circular link, item #%s%lu, '%s' to item #%s%lu, '%s'", dir, forward ? "" : "-",
                    static_cast<unsigned long>(s.items.size()), Esc(p->name).c_str(), forward ? "" : "-",
                    static_cast<unsigned long>(at), Esc(n->name).c_str());
            s.corrupt = true;
            break;
        }
        if (!Live(n) || n->bag != bag) {
            HTTPLog(0, "HTTPObjectCache: %s list goes invalid after item #%s%lu, '%s'", forward ? "forward" : "back",
                    forward ? "" : "-", static_cast<unsigned long>(s.items.size()), Esc(p->name).c_str());
            s.corrupt = true;
            break;
        }
        p = n;
    }
    // A list that ends early is corrupt too: if the walk from the head stops at B while the tail
    // is C, something between them is lost. An empty walk is right only when the other end is
    // null.
    if (!s.corrupt && (s.items.empty() ? end != nullptr : s.items.back() != end)) s.corrupt = true;
    return s;
}

}  // namespace

void RepairCacheDamage(HTTPCacheBag* bag) {
    if (!bag) return;
    CacheState& c = C();
    Side fw = Walk(bag, true), bw = Walk(bag, false);
    uint64_t size = 0;
    std::unordered_set<HTTPObjCacheItem*> reached(fw.items.begin(), fw.items.end());
    reached.insert(bw.items.begin(), bw.items.end());
    bool strays = false;
    // Strays are items that say they are linked in this bag but that neither walk reaches.
    for (HTTPObjCacheItem* p : c.live) strays = strays || (p->bag == bag && p->linked && !reached.count(p));
    if (fw.corrupt || bw.corrupt || strays || fw.items.size() != bw.items.size()) {
        // The forward chain holds, then what only the backward one reaches, then the bag's items
        // neither reaches.
        std::vector<HTTPObjCacheItem*> order = fw.items;
        // For A, B reached forward and D, C backward, the order becomes A, B, C, D: the backward
        // items are taken in reverse, and each item is placed once.
        if (order.empty()) order.assign(bw.items.rbegin(), bw.items.rend());
        std::unordered_set<HTTPObjCacheItem*> placed(order.begin(), order.end());
        for (auto it = bw.items.rbegin(); it != bw.items.rend(); ++it)
            if (placed.insert(*it).second) order.push_back(*it);
        for (HTTPObjCacheItem* p : c.live)
            if (p->bag == bag && p->linked && placed.insert(p).second) order.push_back(p);
        // The links are written anew from the order, and the size is summed from what each item
        // was counted at.
        for (size_t i = 0; i < order.size(); i++) {
            order[i]->prev = i ? order[i - 1] : nullptr;
            order[i]->next = i + 1 < order.size() ? order[i + 1] : nullptr;
            size += order[i]->counted;
        }
        bag->head = order.empty() ? nullptr : order.front();
        bag->tail = order.empty() ? nullptr : order.back();
        bag->count = int32_t(order.size());
        // This sets the bag's own size and leaves the cache's total as it is; CheckIntegrity sums
        // the bags anew at its end.
        bag->size = size;
        HTTPLog(0,
                "HTTPObjectCache::RepairCacheDamage: %u Bag %s: Repaired list corruption (forward=%scorrupt (%lu items), "
                "back=%scorrupt (%lu items), new item count %lu, new size %u bytes",
                unsigned(bag->kind), Esc(bag->name).c_str(), fw.corrupt ? "" : "not ",
                static_cast<unsigned long>(fw.items.size()), bw.corrupt ? "" : "not ",
                static_cast<unsigned long>(bw.items.size()), static_cast<unsigned long>(order.size()), unsigned(size));
    } else {
        for (HTTPObjCacheItem* p : fw.items) size += p->counted;
        bool right = true;
        // Both chains agree, so the links stay and just the count and the size are brought in line
        // with them.
        if (size_t(bag->count) != fw.items.size()) {
            HTTPLog(0, "HTTPObjectCache::RepairCacheDamage: %u Bag %s: Corrected item count (%lu->%lu)", unsigned(bag->kind),
                    Esc(bag->name).c_str(), static_cast<unsigned long>(bag->count),
                    static_cast<unsigned long>(fw.items.size()));
            bag->count = int32_t(fw.items.size());
            right = false;
        }
        if (bag->size != size) {
            HTTPLog(0, "HTTPObjectCache::RepairCacheDamage: %u Bag %s: Corrected bag size (%u->%u)", unsigned(bag->kind),
                    Esc(bag->name).c_str(), unsigned(bag->size), unsigned(size));
            bag->size = size;
            right = false;
        }
        if (right)
            HTTPLog(0, "HTTPObjectCache::RepairCacheDamage: %u Bag %s: No Errors Found (%lu Items, %u bytes)",
                    unsigned(bag->kind), Esc(bag->name).c_str(), static_cast<unsigned long>(bag->count), unsigned(size));
    }
    c.stats.lastRepair = std::max<uint32_t>(Now(), 1);
}

// Tells whether the check ran, not what it found; *dropped gets the number of items thrown out.
bool CheckIntegrity(int32_t openConnections, size_t* dropped) {
    if (dropped) *dropped = 0;
    CacheState& c = C();
    // Leftover locks are removed below, which is right only when no connection can be reading. A
    // held order means somebody is going through the lists.
    if (openConnections > 0 || c.orderLock) return false;
    c.orderLock++;
    for (HTTPCacheBag* bag : Bags()) {
        for (HTTPObjCacheItem* p : Items(bag, "HTTP Cache")) {
            if (!Live(p)) continue;
            unsigned bits = 0;
            if (p->locks) {
                DropLocks(p);
                bits |= 0x01;
            }
            // Once the filling is over, the space must equal the content; the item is counted anew
            // so that the sizes follow.
            if (!p->IsFilling() && p->space != p->data.size()) {
                p->space = p->data.size();
                Recount(p);
                bits |= 0x08;
            }
            if (bits)
                HTTPLog(1, "HTTP Cache: \"%s\" (%s) repaired (%04x)", Esc(p->name).c_str(), Esc(p->type).c_str(), bits);
            const char* why = nullptr;
            // The tests go from state to content. Stubs have no bytes and skip the check value, so
            // they stay.
            if (p->IsFilling()) why = "left half-filled";
            else if (p->flush) why = "marked for flushing";
            else if (!p->data.empty() && HashBytes(p->data.data(), p->data.size(), 0xFFFFFFFF) != p->checkValue)
                why = "invalid crc";
            if (!why) continue;
            HTTPLog(1, "HTTP Cache: Flushing '%s' (%s), %s.", Esc(p->name).c_str(), Esc(p->type).c_str(), why);
            Dispose(p);
            if (dropped) ++*dropped;
        }
        uint64_t sum = 0;
        int32_t n = 0;
        // Allows one step beyond the count, so a longer or looping list ends with n = count + 1
        // and shows up as a mismatch.
        for (HTTPObjCacheItem* p = bag->head; p && n <= bag->count; p = p->next, n++) sum += p->counted;
        if (sum != bag->size || n != bag->count) {
            HTTPLog(0, "HTTP Cache: %u Bag %s: size sanity error(%u/%u).", unsigned(bag->kind), Esc(bag->name).c_str(),
                    unsigned(sum), unsigned(bag->size));
            RepairCacheDamage(bag);
        }
    }
    // Taken after the bags are repaired, so the cache's total agrees with their corrected sizes.
    uint64_t total = 0;
    for (HTTPCacheBag* bag : Bags()) total += bag->size;
    if (total != c.size) {
        HTTPLog(0, "HTTP Cache: Cache size sanity error (%lu/%lu).", static_cast<unsigned long>(total),
                static_cast<unsigned long>(c.size));
        c.size = total;
    }
    c.stats.lastCheck = std::max<uint32_t>(Now(), 1);
    c.orderLock--;
    return true;
}

// ---- The bound ------------------------------------------------------------------------------------

void EnforceLimit(const HTTPObjCacheItem* keep) {
    CacheState& c = C();
    if (!c.limit || c.size <= c.limit) return;
    std::vector<HTTPCacheBag*> bags = Bags();
    for (auto b = bags.rbegin(); b != bags.rend() && c.size > c.limit; ++b) {
        HTTPObjCacheItem* p = (*b)->tail;
        // The count is read once at the start and bounds the steps, so a looping list cannot hold
        // the walk.
        for (int32_t n = (*b)->count; p && n > 0 && c.size > c.limit; n--) {
            if (!Live(p)) break;
            HTTPObjCacheItem* prev = p->prev;
            if (p != keep && !InUse(p)) Dispose(p);
            p = prev;
        }
    }
}

// Takes effect at once and spares no item but those in use; 0 lifts the bound.
void SetByteLimit(uint64_t bytes) {
    C().limit = bytes;
    EnforceLimit(nullptr);
}
uint64_t ByteLimit() { return C().limit; }
uint64_t Bytes() { return C().size; }

void SetStubLimit(size_t stubs) {
    // A lower limit drops surplus stubs at once.
    C().stubLimit = stubs;
    EnforceStubs();
}
size_t StubLimit() { return C().stubLimit; }
size_t StubCount() { return C().stubs; }

Stats GetStats() { return C().stats; }
// Each hold needs its release. New items still go to the head of their bag during a hold; it is
// the reordering by Find that stops.
void HoldOrder(bool hold) {
    if (hold) C().orderLock++;
    else if (C().orderLock > 0) C().orderLock--;
    else HTTPLog(0, "HTTPObjectCache::Display: Order lock went negative");
}

}  // namespace HTTPObjectCache

// The search count is looked at only when the integrity check could run, which means no active
// connections and no held order.
bool HTTPCacheMaintenance() {
    if (!HTTPObjectCache::CheckIntegrity(HTTPActiveConnections())) return false;
    HTTPCheckPublicSearchCount();
    return true;
}

// Sets the flag and flushes nothing: items already in the cache can still be found, and each goes
// when its next use ends.
void HTTPSetCachingDisabled(bool disabled) { C().off = disabled; }
bool HTTPCachingDisabled() { return C().off; }
