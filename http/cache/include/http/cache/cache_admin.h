// The administration of the HTTP object cache: the dump the console shows ("Display HTTP Cache"),
// the whole flush ("Flush HTTP Cache", and when the gateway link comes up) and the core server's
// change notices, which flush the items of the changed object and date the pages that include it.
#pragma once

#include <cstdint>
#include <string>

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
// objects on the console after the dump, and its logout after a whole flush. Neither makes the
// connection when there is none.
void ListPublicHTTPChannel();
void LogoutPublicHTTPChannel();

// A change notice of the core server for the object of that unique id: its items go, and when any
// did, the public channel is logged out (it may hold the object open with its old content).
void HTTPCacheChangeNotice(uint32_t uniqueID);
