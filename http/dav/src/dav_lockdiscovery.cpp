// The lock discovery of an item: its activelock elements, from its own lock text and from the
// locks of the collections above it.
#include <string>

#include "data/ml_item.h"
#include "http/dav/dav_lock_eval.h"
#include "http/dav/dav_properties.h"
#include "http/dav/dav_store.h"
#include "http/http_session.h"

// Appends one activelock element. The object ID and root must be those of the resource that holds
// the lock, not of the item being listed, or the token would not match the holder's.
void WriteActiveLock(CICHTTP& s, std::string* out, const DAVLockEntry& entry, uint32_t now, uint64_t lockObjectID,
                     const std::string& root) {
    *out += "<a:activelock><a:locktype><a:write/></a:locktype><a:lockscope><a:";
    *out += entry.scope == kDAVLockShared ? "shared" : "exclusive";
    *out += "/></a:lockscope><a:depth>";
    *out += entry.depth == 0 ? "0" : "infinity";
    *out += "</a:depth>";
    // The owner text goes out unescaped, as XML. One that already begins with an a:owner element
    // is not wrapped a second time.
    if (!entry.ownerText.empty()) {
        if (entry.ownerText.compare(0, 8, "<a:owner") == 0) *out += entry.ownerText;
        else *out += "<a:owner>" + entry.ownerText + "</a:owner>";
    }
    // The remaining time, not the granted one: refreshed at 1000 with a timeout of 600, a lock
    // asked about at 1200 shows Second-400. The entry must still be active, or the unsigned
    // difference would wrap.
    if (entry.refreshed && entry.timeout)
        *out += "<a:timeout>Second-" + std::to_string(uint32_t(entry.refreshed + entry.timeout - now)) + "</a:timeout>";
    else
        *out += "<a:timeout>Infinite</a:timeout>";
    *out += "<a:locktoken><a:href>" + MakeLockToken(DAVSessionStore().SiteID(s), lockObjectID, entry) +
            "</a:href></a:locktoken><a:lockroot><a:href>" + DAVSafeXMLText(root) +
            "</a:href></a:lockroot></a:activelock>";
}

// Needs the path locks of GetObjectLockData. For the target, element 0 is the item itself and
// starts at depth 0; for a member, element 0 is its collection.
void WriteLockDiscovery(CICHTTP& s, std::string* out, const MLItem* item, bool target, const std::string& href) {
    const uint32_t now = DAVSessionStore().Now(s);
    std::string locks;
    int32_t depth = 0;
    if (!target) {
        // A member: its own locks, then those that reach into its collection's listing.
        if (std::unique_ptr<DAVLockList> own = ComputeWebDAVLockData(s, item)) {
            for (int32_t n = 0; const DAVLockEntry* e = own->GetActive(n, 0); n++)
                WriteActiveLock(s, &locks, *e, now, own->GetObjectID(), href);
        }
        // A depth 0 lock on the collection does not cover its members, so the collection's locks
        // must reach at least depth 1.
        depth = 1;
    }
    if (DAVPathLockList* path = DAVRequestPathLocks(s)) {
        for (int32_t i = 0; i < path->GetCount(); i++) {
            for (int32_t n = 0; const DAVLockEntry* e = path->GetActiveAt(i, n, depth); n++)
                WriteActiveLock(s, &locks, *e, now, path->GetObjectIDAt(i), path->GetPathAt(i) ? path->GetPathAt(i) : "");
            // The required depth stops at infinity; a higher value would drop the infinite locks
            // of distant ancestors.
            if (depth < kDAVLockDepthInfinity) depth++;
        }
    }
    *out += locks.empty() ? "<a:lockdiscovery/>" : "<a:lockdiscovery>" + locks + "</a:lockdiscovery>";
}
