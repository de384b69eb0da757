// WebDAV locks as the items keep them: the locks of one item (DAVLockList of DAVLockEntry), the
// locks along the segments of a request URL (DAVPathLockList), the lock text an item stores in its
// lock-data field (8089), the lock object id that ties a text to its item and the lock token
// handed to clients ("mgdl:" site id, lock object id, owner user and creation time in hexadecimal).
//
// Nothing here talks to the core server: the lists are filled from texts and judged against a
// clock given at Init, so every rule can be tried on a list made by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The server clock (seconds since 1904) a list reads, with the user data given at Init.
using DAVLockClockProc = uint32_t (*)(void* userData);

enum : uint32_t { kDAVLockExclusive = 0, kDAVLockShared = 1 };
// Lock depths as the text keeps them: 0, 1 and infinity.
enum : int32_t { kDAVLockDepthInfinity = 2 };
// The most bytes of lock text an item keeps: a lock whose text would pass it is refused, never cut.
constexpr size_t kDAVLockTextBound = 64 * 1024;

// One lock.
struct DAVLockEntry {
    uint32_t scope = kDAVLockExclusive;
    int32_t depth = 0;
    uint32_t ownerUser = 0;      // the client id of the user who took it
    std::string ownerText;       // the client's owner element as XML; empty: none
    uint32_t created = 0;        // server seconds when it was taken
    uint32_t refreshed = 0;      // when its current timeout began; 0: no timeout
    uint32_t timeout = 0;        // seconds; 0: none
    uint64_t tokenObjectID = 0;  // the lock object id its token was issued under, when not the list's

    void Init() { *this = DAVLockEntry(); }
    void Clear() { Init(); }
    // A copy of source (false for none).
    bool CopyFrom(const DAVLockEntry* source);
    // Active at now: without timeout, or while now is at most refreshed + timeout (32-bit).
    bool IsActive(uint32_t now) const {
        return refreshed == 0 || timeout == 0 || now <= uint32_t(refreshed + timeout);
    }
};

// The lock object id of an item: its message id when it equals its item id (field 40), else
// itemId * 2^32 + messageId. SplitLockObjectID gives the low and the high half (the value and 0
// for an id made of two equal halves).
uint64_t MakeLockObjectID(uint32_t messageID, uint32_t itemID);
void SplitLockObjectID(uint64_t id, uint32_t* low, uint32_t* high);

// The token of a lock: "mgdl:%lx-%llx-%lx-%lx" of site id, lock object id, owner user and
// creation time, cut to size - 1 characters; the length written.
size_t MakeLockToken(uint32_t siteID, uint64_t objectID, const DAVLockEntry& entry, char* buffer, size_t size);
std::string MakeLockToken(uint32_t siteID, uint64_t objectID, const DAVLockEntry& entry);
// Reads a token, bare or in angle brackets; false for anything else (another prefix, a number
// too long for its field, characters after the last number).
bool ParseLockToken(const char* text, uint32_t* siteID, uint64_t* objectID, uint32_t* ownerUser, uint32_t* created);

// The locks of one item.
class DAVLockList {
  public:
    DAVLockList() = default;
    DAVLockList(uint32_t siteID, DAVLockClockProc clock, void* userData) { Init(siteID, clock, userData); }
    void Init(uint32_t siteID, DAVLockClockProc clock, void* userData);
    void Clear();

    uint32_t Now() const { return fClock ? fClock(fUserData) : 0; }
    uint32_t SiteID() const { return fSiteID; }
    DAVLockClockProc Clock() const { return fClock; }
    void* ClockData() const { return fUserData; }

    int32_t GetCount() const { return int32_t(fEntries.size()); }
    const DAVLockEntry* GetEntry(int32_t i) const;
    // Active entries of depth minDepth or more (none for a negative minDepth); the n-th of them.
    int32_t CountActive(int32_t minDepth) const;
    const DAVLockEntry* GetActive(int32_t n, int32_t minDepth) const;

    const char* GetPath() const { return fHasPath ? fPath.c_str() : nullptr; }
    uint64_t GetObjectID() const { return fObjectID; }
    uint64_t GetReplacementID() const { return fReplacementID; }
    uint64_t GetFirstTokenObjectID() const { return fEntries.empty() ? 0 : fEntries[0].tokenObjectID; }
    bool SetObject(uint64_t objectID, const char* path);
    void SetReplacementID(uint64_t id) { fReplacementID = id; }
    // The place of the list's item in its URL: the segment it is (0 the first); -1 unknown.
    int32_t Level() const { return fLevel; }
    void SetLevel(int32_t level) { fLevel = level; }

    // Takes the entry over (the source is cleared); false when memory runs out (source unchanged).
    bool Add(DAVLockEntry* entry);
    bool Replace(int32_t i, DAVLockEntry* entry);
    void Remove(int32_t i);

    // The entry a token names: its index and a copy; false for a token of another site or lock,
    // or one whose lock has expired.
    bool FindByToken(const char* token, int32_t* outIndex, DAVLockEntry* copyTo) const;
    // Whether the token names an active lock of depth minDepth or more; marks the list matched.
    bool ValidateToken(const char* token, int32_t minDepth, int32_t* outIndex);
    bool TokenMatched() const { return fTokenMatched; }

    // Marks a list whose stored text could not be read (what was read of it is dropped): it counts
    // as locked by a lock no token opens, so nothing is changed under it.
    void SetUnreadable() {
        fEntries.clear();
        fUnreadable = true;
    }
    bool Unreadable() const { return fUnreadable; }

    // The lock text of the active entries (empty when none is active), false when it would pass
    // bound bytes (out then empty).
    bool WriteText(std::string* out, size_t bound = kDAVLockTextBound) const;
    // The locks of a text written for this list's object id (set before): false for a text of
    // another item (*foreign set) or one that does not read (the entries read so far stay).
    bool ReadText(const char* text, size_t length, bool* foreign = nullptr);

  private:
    bool Covers(uint64_t tokenObjectID, const DAVLockEntry& e) const;
    uint32_t fSiteID = 0;
    DAVLockClockProc fClock = nullptr;
    void* fUserData = nullptr;
    std::string fPath;
    bool fHasPath = false;
    uint64_t fObjectID = 0, fReplacementID = 0;
    int32_t fLevel = -1;
    std::vector<DAVLockEntry> fEntries;
    bool fTokenMatched = false;
    bool fUnreadable = false;
};

// The locks along a URL: element 0 the deepest segment that names an existing item, then each
// one up to the first segment. An element is null or a list (empty when its item has no locks).
class DAVPathLockList {
  public:
    DAVPathLockList() = default;
    DAVPathLockList(uint32_t siteID, DAVLockClockProc clock, void* userData) { Init(siteID, clock, userData); }
    void Init(uint32_t siteID, DAVLockClockProc clock, void* userData);
    void Destroy();

    int32_t GetCount() const { return int32_t(fElements.size()); }
    DAVLockList* GetAt(int32_t i) const;
    const char* GetPathAt(int32_t i) const;
    uint64_t GetObjectIDAt(int32_t i) const;
    int32_t CountActiveAt(int32_t i, int32_t minDepth) const;
    bool TokenMatchedAt(int32_t i) const;
    const DAVLockEntry* GetActiveAt(int32_t i, int32_t n, int32_t minDepth) const;
    const DAVLockEntry* GetEntryAt(int32_t i, int32_t n) const;
    bool ReplaceAt(int32_t i, int32_t n, DAVLockEntry* entry);
    void RemoveAt(int32_t i, int32_t n);
    bool WriteTextAt(int32_t i, std::string* out, size_t bound = kDAVLockTextBound) const;

    // The active locks that reach down the path: element first + k counted with depth
    // min(startDepth + k, 2) or more (0 for a negative startDepth).
    int32_t CountActiveAlongPath(int32_t startDepth, int32_t first = 0) const;
    // The first element, from first on, of the token's lock object id (or whose first entry's
    // token object id it is) and, when name is given, of that path (compared without case); that
    // element's FindByToken.
    bool FindByToken(const char* name, const char* token, int32_t* outIndex, DAVLockEntry* copyTo,
                     int32_t* outElement, int32_t first = 0) const;
    // The first element from first on, with depth d from startDepth growing per element to 2,
    // whose object id is the token's and which validates it at d.
    bool ValidateToken(const char* token, int32_t startDepth, int32_t* outElement, int32_t* outIndex,
                       int32_t first = 0);

    void Reserve(size_t n) { fElements.reserve(n); }
    bool AddEmpty(uint64_t objectID, const char* path);
    // Takes the list over (*list cleared); false for none.
    bool AddList(std::unique_ptr<DAVLockList>* list);

    // How many leading elements are the request's target itself (0 or 1): the locks of the
    // target are its own list's, the elements above it are its ancestors'.
    int32_t TargetElements() const { return fTargetElements; }
    void SetTargetElements(int32_t n) { fTargetElements = n; }

  private:
    uint32_t fSiteID = 0;
    DAVLockClockProc fClock = nullptr;
    void* fUserData = nullptr;
    std::vector<std::unique_ptr<DAVLockList>> fElements;
    int32_t fTargetElements = 0;
};
