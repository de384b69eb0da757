// Arbitrary request heads decoded against a small site structure: a plain site with two names,
// a site that only serves over TLS, a plain site that offers the TLS upgrade and a secure twin.
// The first byte chooses the listener port and whether the connection counts as secure; the rest
// is what the client sends on one connection, answered by the session into a recording stream.
// A few public pages wait in the object cache.
// What is checked: every answer starts with a status line, and no Location header ever names a
// host that is not a site row's own name (the client's Host text never reaches a redirect).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "http/http_session.h"
#include "http/http_sites.h"
#include "http/object_cache.h"

namespace {

void AddRow(const char* site, const char* host, uint16_t port, int kind, const char* languages, int32_t mode) {
    HTTPSLEntry r;
    snprintf(r.siteName, sizeof r.siteName, "%s", site);
    snprintf(r.hostName, sizeof r.hostName, "%s", host);
    r.port = port;
    r.kind = kind;
    snprintf(r.languages, sizeof r.languages, "%s", languages);
    r.accessMode = mode;
    HTTPSiteMap().AddOrReplace(&r);
}

bool SetUp() {
    AddRow("demo", "demo.example", 8080, 0, "en, fr, !ja", 0);
    AddRow("demo", "www.demo.example", 8080, 0, "en", 0);
    AddRow("files", "files.demo.example", 8080, 3, "en", 2);  // TLS required
    AddRow("up", "up.demo.example", 8081, 2, "de", 1);        // TLS upgrade offered
    AddRow("demo", "demo.example", 8443, 1, "en", 0);         // the secure twin
    // Public pages in the object cache, so that answers from it (and their 304s) are reached.
    for (const char* name : {"|/1:12|WWW|INDEX.HTML", "|/1:12|WWW|DEMO|INDEX.HTML", "|/1:12|WWW|DEMO|EN|INDEX.HTML",
                             "|/1:12|WWW|DEMO|EN|A.TXT"}) {
        HTTPObjCacheItem* item = HTTPObjectCache::FindOrCreate(name, "text/html", 1);
        if (item && HTTPObjectCache::AddData(item, "<p>cached</p>", 13, 1)) item->modDate = 3900000000u;
    }
    return true;
}

bool RowHost(const std::string& host) {
    static const char* const kHosts[] = {"demo.example", "www.demo.example", "files.demo.example",
                                         "up.demo.example"};
    for (const char* h : kHosts)
        if (host == h) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = SetUp();
    (void)ready;
    if (size == 0) return 0;
    static const uint16_t kPorts[] = {8080, 8081, 8443, 9999};
    uint8_t choice = data[0];
    auto* stream = new CHTTPMemStream(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    CICHTTP session;
    snprintf(session.localAddress, sizeof session.localAddress, "127.0.0.1");
    session.localPort = kPorts[choice & 3];
    session.isSecure = (choice >> 2) & 1;
    session.RunOn(stream);
    const std::string& out = stream->Output();
    if (!out.empty() && out.compare(0, 7, "HTTP/1.") != 0) __builtin_trap();
    for (size_t at = out.find("\r\nLocation: "); at != std::string::npos; at = out.find("\r\nLocation: ", at + 1)) {
        size_t start = at + 12;
        size_t end = out.find("\r\n", start);
        std::string location = out.substr(start, end - start);
        size_t scheme = location.find("://");
        if (scheme == std::string::npos) continue;  // a path on this site
        std::string host = location.substr(scheme + 3);
        host = host.substr(0, host.find_first_of(":/?"));
        if (!RowHost(host)) __builtin_trap();
    }
    return 0;
}
