// The HTTP module's start and stop: the site rows of the configuration become plain ('HTTP') and
// TLS ('HTPS') listeners on (bind address, port) pairs, and the two Multiple Sites & Languages
// maps (domain names and host names) find a request's site by host name and port. Each start is a
// mark-and-sweep over the previous one: listeners and rows the new configuration still wants are
// kept, the others go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zp/zp_types.h"

// One listener of the module; the key is (bind address ignoring case, port).
struct HTTPListenerEntry {
    char bindAddress[64] = {};   // empty: every local address
    uint16_t port = 0;
    char certificateName[64] = {};  // empty for a plain site's listener
    uint16_t disableFlags = 0;      // protocol-disable bits of a secure site
    uint8_t stale = 0;
};

class CHTTPListenerTable {
  public:
    HTTPListenerEntry* Find(const char* bindAddress, uint16_t port);
    HTTPListenerEntry* Insert(const HTTPListenerEntry& entry);  // replaces an entry of the same key
    void Remove(const char* bindAddress, uint16_t port);
    void MarkAllStale();
    size_t Count() const { return fEntries.size(); }
    const HTTPListenerEntry& At(size_t i) const { return fEntries[i]; }
    void Clear() { fEntries.clear(); }

  private:
    std::vector<HTTPListenerEntry> fEntries;
};
CHTTPListenerTable& HTTPListenerTable();

// Row kinds: 0 plain, 1 secure, 2..4 plain with the TLS upgrade (site modes 4, 5, 6).
struct HTTPSLEntry {
    char siteName[65] = {};
    char bindAddress[64] = {};
    uint16_t port = 0;
    int32_t kind = 0;
    char certificateName[64] = {};
    char hostName[256] = {};
    char languages[129] = {};
    int32_t accessMode = 0;
    int32_t accessMode2 = 0;
    uint8_t stale = 0;
};

class CHTTPSLEntryMap {
  public:
    void MarkAllStale();
    void RemoveStale();
    void Clear();
    // Stores a copy: over the row of the same host and port, else in front. 0 (1002: no memory).
    ZPErr AddOrReplace(const HTTPSLEntry* row);
    // hostName null or empty matches every row, port 0 every port; filter 1 secure rows only,
    // -1 all but secure rows, 0 all. A plain listener falls back to a row of the host on another
    // port; a secure listener takes only rows of its own port.
    const HTTPSLEntry* Find(const char* hostName, const char* bindAddress, uint16_t port, int filter) const;
    const HTTPSLEntry* FindBySite(const char* siteName, const char* bindAddress, uint16_t port) const;
    size_t Count() const { return fRows.size(); }
    const HTTPSLEntry& At(size_t i) const { return fRows[i]; }

  private:
    const HTTPSLEntry* Walk(const char* name, bool bySite, const char* bindAddress, uint16_t port, int filter) const;
    std::vector<HTTPSLEntry> fRows;
};
CHTTPSLEntryMap& HTTPDomainMap();
// The certificate name of the first secure site row of host (letter case aside); null when no
// secure row names it or the row names no certificate. The TLS server-name callback asks it.
const char* GetSiteCertName(const char* host);
CHTTPSLEntryMap& HTTPSiteMap();

// Module states shown for HTTP.
enum : uint16_t { kHTTPStateOff = 2025, kHTTPStateOn = 2026, kHTTPStateBusy = 2027, kHTTPStateError = 2028 };

// The configuration task's calls: StartHTTP with the session count (0, or 7000 when the cache
// pool cannot be made); StopHTTP until it answers true.
ZPErr StartHTTP(int32_t sessions);
bool StopHTTP();

// A room of the server (a library of http/ above it: logins, rules, CGI, WebDAV ...), as the
// program's start-up installs it before the module starts: what it sets up when the module starts
// (its operations, readers and documents, before the sites are read), once the module has started,
// and what it forgets when the module has stopped. Each may be null. The server reaches its rooms
// only through these and the hooks they install; the rooms run in the order they were added.
struct HTTPRoomHooks {
    const char* name = "";
    void (*start)() = nullptr;
    void (*started)() = nullptr;
    void (*stop)() = nullptr;
};
// Adds a room, or replaces the room of the same name.
void HTTPAddRoom(const HTTPRoomHooks& room);
// The names of the rooms added, in order.
std::vector<std::string> HTTPRoomNames();
bool AddHTTPSite(int16_t form, int16_t baseField, int32_t index, int32_t sessions, int32_t* secureListenerCount);

uint16_t HTTPModuleState();
// The state of the public core-server channel (kHTTPStateOn or kHTTPStateError), shared by every
// session; setting it also sets the module's shown state (busy while the public searches are at
// their limit).
uint16_t HTTPPublicChannelState();
void HTTPSetPublicChannelState(uint16_t state);
int32_t HTTPMaxPublicSearches();
void HTTPSetMaxPublicSearches(int32_t limit);
// The public searches running in the server, and a change of their count (the module is shown
// busy while they are at their limit).
int32_t HTTPPublicSearchCount();
void HTTPCountPublicSearch(int32_t delta);
// With no HTTP connection open, a public search still counted is logged as a sanity error and the
// count goes back to 0 (the public channel's logout and the cache's integrity check ask).
void HTTPCheckPublicSearchCount();
uint64_t HTTPCacheLimit();
bool HTTPRunning();
