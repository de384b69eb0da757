// The administration of the HTTP object cache: the dump the console shows ("Display HTTP Cache"),
// the whole flush ("Flush HTTP Cache", and when the gateway link comes up) and the core server's
// change notices, which flush the items of the changed object and date the pages that include it.
#pragma once

#include <cstdint>
#include <string>

#include "inetcli/inet_client.h"

struct HTTPCacheBag;

namespace HTTPObjectCache {
// Lists one bag (a header line, then a line per item) through out; the sum of the listed items'
// sizes goes to *total. A bag whose sizes do not add up takes the sum.
bool Display(HTTPCacheBag* bag, void (*out)(const char* text, void* ctx), void* ctx, uint64_t* total = nullptr);
// The whole dump: every bag, the limit and size, the lookups and the times of the last flush,
// check and repair. DumpCache prints it on the console.
std::string DumpText();
void DumpCache();
// The console's "Display HTTP Cache".
void DumpCacheAndPublicObjects();
// The console's "Flush HTTP Cache", the link's reconnection and HTTP shutdown.
void FlushAllAndLogoutPublic();
}  // namespace HTTPObjectCache

// The public HTTP channel (the pooled connection of pages asked for without a login): its open
// objects on the console after the dump, and its logout after a whole flush. Each runs a monitor
// session in the calling task, which waits in the session's login loop. Neither makes the
// connection when there is none.
void ListPublicHTTPChannel();
void LogoutPublicHTTPChannel();

// A short-lived session that attaches to the pooled public connection, does its one job in its
// first step (list the open objects, or log the channel out) and lets go.
class CPublicHTTPMonitor : public CInetClient {
  public:
    enum : uint8_t { kList = 0, kLogout = 1 };
    explicit CPublicHTTPMonitor(uint8_t mode);
    // The session step: on the connect event, the job of the mode.
    ZPErr Idle() override;
    // The monitor has no connection work of its own: its login loop ends after the first step.
    ZPErr IdleConn(int32_t) override { return 1027; }
    uint8_t mode;
};
// True while a monitor runs.
bool PublicHTTPMonitorRunning();

// A change notice of the core server for the object of that unique id: its items go and the pages
// that include it are dated now. (The pooled connections stop answering opens from an object they
// hold open with the old content on the same notice: InetClientObjectChanged.)
void HTTPCacheChangeNotice(uint32_t uniqueID);
