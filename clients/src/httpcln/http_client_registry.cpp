// The registry of finished outbound HTTP clients: random ids, times to live, locks, purges and
// evictions, and the registry that a session's pooled connection keeps.
#include "clients/http_client_registry.h"

#include <climits>
#include <cstring>
#include <new>

#include "clients/http_client.h"
#include "inetcli/inet_client.h"
#include "zp/zp_clock.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"
#include "zp/zp_modlog.h"
#include "zp/zp_random.h"

namespace {

// Shared by all registries. A replacement must count in microseconds, as StartTimer adds its
// seconds times 1000000.
HTTPClientRegistry::Clock gClock = nullptr;

int64_t Now() { return gClock ? gClock() : ZPMicroseconds(); }

}  // namespace

// ---- entries --------------------------------------------------------------------------------------

void HTTPClientRegistryEntry::Init(HTTPClientRegistryEntry* e) {
    // Entries live in raw memory and are moved with memcpy and memmove, so no constructor sets
    // them up and each field is filled here.
    e->client = nullptr;
    e->id = 0;
    e->started = 0;
    // INT64_MAX marks an entry without a time limit; Expired and GetRemainingSeconds test for it.
    e->expires = INT64_MAX;
    e->ttl = 0;
    e->lockCount = 0;
}

void HTTPClientRegistryEntry::Dispose(HTTPClientRegistryEntry* e) {
    // RemoveAt refuses locked entries, so it is Clear that can bring one here. The client is
    // deleted all the same, and pointers from Lock end with it.
    if (e->lockCount != 0)
        ModuleLog(kLogHTTP, 0, "Warning! HTTP Client with non-zero lockcount disposed (ID=%08X, lc=%d)", unsigned(e->id),
                  int(e->lockCount));
    delete e->client;
    e->client = nullptr;
}

// ---- the registry ---------------------------------------------------------------------------------

void HTTPClientRegistry::SetClock(Clock clock) { gClock = clock; }

// Zero or less means no maximum.
HTTPClientRegistry::HTTPClientRegistry(int32_t maximum) : fMaximum(maximum > 0 ? maximum : 0) {}

HTTPClientRegistry::~HTTPClientRegistry() { Clear(); }

void HTTPClientRegistry::Clear() {
    for (int32_t i = 0; i < fCount; i++) HTTPClientRegistryEntry::Dispose(&fEntries[i]);
    ZPDisposePtrAndClear(fEntries);
    fCount = fCapacity = fMaximum = 0;
}

bool HTTPClientRegistry::Expired(const HTTPClientRegistryEntry& e) const { return e.expires != INT64_MAX && Now() >= e.expires; }

void HTTPClientRegistry::StartTimer(HTTPClientRegistryEntry* e, int32_t ttl) {
    e->ttl = ttl > 0 ? ttl : 0;
    e->started = Now();
    // Widened before the multiplication: 3600 seconds are 3600000000 microseconds, more than 32
    // signed bits hold. A time to live of zero or less does not expire.
    e->expires = e->ttl ? e->started + int64_t(e->ttl) * 1000000 : INT64_MAX;
}

int32_t HTTPClientRegistry::IndexOf(uint32_t id) const {
    // An id of 0 finds nothing; Register returns it for failure.
    for (int32_t i = 0; id && i < fCount; i++)
        if (fEntries[i].id == id) return i;
    return -1;
}

int32_t HTTPClientRegistry::IndexOfClient(const CHTTPClient* client) const {
    for (int32_t i = 0; client && i < fCount; i++)
        if (fEntries[i].client == client) return i;
    return -1;
}

uint32_t HTTPClientRegistry::NewID() const {
    // From the kernel's secure random bytes: 1 to 0xFFFFFFFF, none that an entry has.
    for (;;) {
        uint32_t id = uint32_t(ZPRandomSecureBelow(0xFFFFFFFFull)) + 1;
        if (IndexOf(id) < 0) return id;
    }
}

// After true, the slot at fCount is free for Register. At the maximum, or when memory runs out,
// the slot comes from evicting one entry, which fails if all of them are locked.
bool HTTPClientRegistry::MakeRoom() {
    if (fCount < fCapacity) return true;
    if (fMaximum && fCount >= fMaximum) return EvictOldest(1);
    int32_t grown = fCapacity ? fCapacity * 11 / 10 : 10;
    // Ten percent rounds to nothing for capacities under 10 (5 * 11 / 10 is 5), so at least one
    // slot is added.
    if (grown <= fCapacity) grown = fCapacity + 1;
    if (fMaximum && grown > fMaximum) grown = fMaximum;
    auto* more = static_cast<HTTPClientRegistryEntry*>(ZPNewPtr(sizeof(HTTPClientRegistryEntry) * size_t(grown)));
    if (!more) return EvictOldest(1);
    if (fCount) std::memcpy(more, fEntries, sizeof(HTTPClientRegistryEntry) * size_t(fCount));
    ZPDisposePtr(fEntries);
    fEntries = more;
    fCapacity = grown;
    return true;
}

// On success the registry owns the client and the caller's pointer is null. On 0 the caller still
// owns it.
uint32_t HTTPClientRegistry::Register(CHTTPClient*& client, int32_t ttlSeconds) {
    if (!client) return 0;
    // A client already held keeps its entry and id and gets a new timer; a second entry would lead
    // to a double delete.
    int32_t held = IndexOfClient(client);
    if (held >= 0) {
        StartTimer(&fEntries[held], ttlSeconds);
        client = nullptr;
        return fEntries[held].id;
    }
    uint32_t id = NewID();
    // Expired entries go first, so a live one is not evicted while they take up room.
    Purge();
    if (!MakeRoom()) return 0;
    // Taken after MakeRoom, which may move the array or shift its entries.
    HTTPClientRegistryEntry* e = &fEntries[fCount];
    HTTPClientRegistryEntry::Init(e);
    e->client = client;
    e->id = id;
    StartTimer(e, ttlSeconds);
    client = nullptr;
    fCount++;
    return id;
}

CHTTPClient* HTTPClientRegistry::Lock(uint32_t id) {
    int32_t i = IndexOf(id);
    if (i < 0) return nullptr;
    // The count keeps RemoveAt off the entry, so the client outlives its time limit until Release.
    // An expired entry that has not been purged can still be locked.
    fEntries[i].lockCount++;
    return fEntries[i].client;
}

bool HTTPClientRegistry::Release(CHTTPClient*& client, bool restartTTL) {
    int32_t i = IndexOfClient(client);
    if (i < 0) return false;
    HTTPClientRegistryEntry& e = fEntries[i];
    if (e.lockCount > 0) e.lockCount--;
    client = nullptr;
    // A restart gives the full time again, and an entry without a limit stays without one.
    // Otherwise an entry that expired under its lock is removed with the last release.
    if (restartTTL) {
        if (e.ttl) StartTimer(&e, e.ttl);
    } else if (e.lockCount == 0 && Expired(e)) {
        RemoveAt(i);
    }
    return true;
}

uint32_t HTTPClientRegistry::GetRemainingSeconds(uint32_t id) const {
    int32_t i = IndexOf(id);
    if (i < 0) return 0;
    const HTTPClientRegistryEntry& e = fEntries[i];
    if (e.expires == INT64_MAX) return UINT32_MAX;
    int64_t left = e.expires - Now();
    // Whole seconds, rounded down: 1.5 seconds left give 1 and 0.9 give 0, the same as for an
    // unknown id.
    return left > 0 ? uint32_t(left / 1000000) : 0;
}

bool HTTPClientRegistry::RemoveAt(int32_t index) {
    // Takes the -1 of a failed search, so callers need not test it.
    if (index < 0 || index >= fCount || fEntries[index].lockCount > 0) return false;
    HTTPClientRegistryEntry::Dispose(&fEntries[index]);
    std::memmove(&fEntries[index], &fEntries[index + 1], sizeof(HTTPClientRegistryEntry) * size_t(fCount - index - 1));
    fCount--;
    return true;
}

bool HTTPClientRegistry::Remove(uint32_t id) { return RemoveAt(IndexOf(id)); }

bool HTTPClientRegistry::Purge() {
    // Runs backwards because RemoveAt closes the gap: the entries that shift have already been
    // looked at.
    for (int32_t i = fCount - 1; i >= 0; i--)
        if (fEntries[i].lockCount == 0 && Expired(fEntries[i])) RemoveAt(i);
    // Tells whether entries remain, not whether one was removed.
    return fCount > 0;
}

// Each pass drops expired entries, then, if still short, the unlocked one nearest its end. Entries
// without a limit compare as INT64_MAX and so go last. On false, whatever was removed stays
// removed.
bool HTTPClientRegistry::EvictOldest(int32_t n) {
    int32_t removed = 0;
    while (removed < n) {
        bool any = false;
        int32_t pick = -1;
        for (int32_t i = 0; i < fCount && removed < n;) {
            HTTPClientRegistryEntry& e = fEntries[i];
            if (e.lockCount > 0) {
                i++;
                continue;
            }
            if (Expired(e)) {
                // The index stays, as the next entry has moved into this slot. The pick lies
                // before it and does not shift.
                RemoveAt(i);
                removed++;
                any = true;
                continue;
            }
            // The least time left; among equals the timer started first.
            if (pick < 0 || e.expires < fEntries[pick].expires ||
                (e.expires == fEntries[pick].expires && e.started < fEntries[pick].started))
                pick = i;
            i++;
        }
        if (removed < n && pick >= 0) {
            RemoveAt(pick);
            removed++;
            any = true;
        }
        // A pass that removed nothing found just locked entries or none, and another would do no
        // better.
        if (!any) break;
    }
    return removed >= n;
}

// ---- the session's registry -----------------------------------------------------------------------

namespace {

void FreeRegistry(CICMGConnObject*, void* record) { delete static_cast<HTTPClientRegistry*>(record); }

}  // namespace

// The registry hangs on the connection, not on the session object. Null means no connection, none
// present when create is false, or a failure to make one.
HTTPClientRegistry* SessionHTTPClientRegistry(CInetClient* session, bool create) {
    CICMGConnObject* conn = session ? session->Connection() : nullptr;
    if (!conn) return nullptr;
    if (auto* r = static_cast<HTTPClientRegistry*>(conn->GetRecord(kConnRecHTTPClients))) return r;
    if (!create) return nullptr;
    auto* r = new (std::nothrow) HTTPClientRegistry(kSessionHTTPClientMax);
    if (!r) return nullptr;
    // If the record is not taken, the registry is still owned here and must be deleted.
    if (!conn->SetRecord(kConnRecHTTPClients, r, FreeRegistry)) {
        delete r;
        return nullptr;
    }
    return r;
}
