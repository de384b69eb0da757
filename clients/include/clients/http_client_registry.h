// Finished outbound HTTP clients kept for the web pages that show their results: each under a
// random id (from the kernel's secure random bytes, so that a results URL cannot be guessed) for
// a time to live, with a lock count that keeps it while a page reads it across yields. A user's
// registry hangs at the session's pooled core-server connection (record 711) and has a maximum,
// past which the entry with the least time left makes room. Used by the web server's tasks only.
#pragma once

#include <cstdint>

class CHTTPClient;
class CInetClient;

struct HTTPClientRegistryEntry {
    CHTTPClient* client;
    uint32_t id;        // never 0
    int64_t started;    // clock microseconds when the timer was started
    int64_t expires;    // clock microseconds; INT64_MAX never
    int32_t ttl;        // seconds, 0 never expiring
    int32_t lockCount;

    // No client, id 0, a timer that never expires, no locks.
    static void Init(HTTPClientRegistryEntry* entry);
    // Deletes the client (a warning when it was still locked).
    static void Dispose(HTTPClientRegistryEntry* entry);
};

class HTTPClientRegistry {
  public:
    explicit HTTPClientRegistry(int32_t maximum = 0);  // 0: no maximum
    ~HTTPClientRegistry();
    HTTPClientRegistry(const HTTPClientRegistry&) = delete;
    HTTPClientRegistry& operator=(const HTTPClientRegistry&) = delete;

    // Takes the client over (the pointer is cleared) and returns its id; a client already held
    // keeps its id and starts its time to live again. 0 (the caller keeps the client) for a null
    // client, when no memory can be had, or at the maximum with nothing to evict.
    uint32_t Register(CHTTPClient*& client, int32_t ttlSeconds);
    // The client of the id with its lock count raised; null when none has the id.
    CHTTPClient* Lock(uint32_t id);
    // Lowers the lock count and clears the pointer; with restartTTL the time to live starts
    // again, without it an unlocked, expired entry goes at once. False (pointer left) when the
    // client is not registered.
    bool Release(CHTTPClient*& client, bool restartTTL);
    // Whole seconds left; 0 when expired or unknown, UINT32_MAX for an entry that never expires.
    uint32_t GetRemainingSeconds(uint32_t id) const;
    bool Remove(uint32_t id);         // unlocked entries only
    bool RemoveAt(int32_t index);     // likewise
    bool Purge();                     // every expired unlocked entry; true when entries remain
    bool EvictOldest(int32_t n);      // true when n entries went
    void Clear();
    int32_t GetCount() const { return fCount; }
    int32_t GetCapacity() const { return fCapacity; }
    const HTTPClientRegistryEntry* EntryAt(int32_t index) const {
        return index >= 0 && index < fCount ? &fEntries[index] : nullptr;
    }

    // The clock of the timers (microseconds); tests set their own, null restores the runtime's.
    typedef int64_t (*Clock)();
    static void SetClock(Clock clock);

  private:
    int32_t IndexOf(uint32_t id) const;
    int32_t IndexOfClient(const CHTTPClient* client) const;
    bool Expired(const HTTPClientRegistryEntry& e) const;
    void StartTimer(HTTPClientRegistryEntry* e, int32_t ttl);
    bool MakeRoom();
    uint32_t NewID() const;

    int32_t fCount = 0;
    int32_t fCapacity = 0;
    int32_t fMaximum = 0;
    HTTPClientRegistryEntry* fEntries = nullptr;
};

// The registry is the pooled connection's record kConnRecHTTPClients (inetcli/inet_client.h).
// The most clients a session keeps.
constexpr int32_t kSessionHTTPClientMax = 64;

// The registry of the session's pooled connection; made and attached when create is set (null
// without a connection, or when memory runs out).
HTTPClientRegistry* SessionHTTPClientRegistry(CInetClient* session, bool create);
