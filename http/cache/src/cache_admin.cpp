// The dump, the whole flush and the change notices of the HTTP object cache.
#include "http/cache/cache_admin.h"

#include "http/auth/web_sessions.h"
#include "http/http_sites.h"
#include "http/http_wire.h"
#include "inetcli/inet_client.h"
#include "http/object_cache.h"
#include "zp/zp_format.h"
#include "zp/zp_log.h"
#include "zp/zp_texthash.h"

#include <cinttypes>
#include <memory>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

void Put(void (*out)(const char*, void*), void* ctx, const char* format, ...) ZP_PRINTF(3, 4);
void Put(void (*out)(const char*, void*), void* ctx, const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return;
    if (size_t(n) < sizeof buf) {
        out(buf, ctx);
        return;
    }
    std::string big(size_t(n) + 1, '\0');
    va_start(ap, format);
    vsnprintf(big.data(), big.size(), format, ap);
    va_end(ap);
    out(big.c_str(), ctx);
}

void Append(const char* text, void* ctx) { static_cast<std::string*>(ctx)->append(text); }

// Seconds since 1970 as the log writes dates.
std::string DateText(uint32_t unixSecs) {
    char buf[64] = {};
    LogFormatDate(unixSecs + 2082844800u, buf, sizeof buf);
    return buf;
}

// One item's line: name, hash, unique id, content, the content while locked, object type, type,
// home page, SSI mode, flush, temporary, stub time, filler, locks, hits, fill size, and the
// reservation and check value.
void ItemLine(const HTTPObjCacheItem* p, void (*out)(const char*, void*), void* ctx) {
    std::string suffix;
    char part[64];
    if (p->space != p->FillSize()) {
        snprintf(part, sizeof part, "/%lu", static_cast<unsigned long>(p->space));
        suffix += part;
    }
    if (!p->data.empty()) {
        uint32_t now = HashBytes(p->data.data(), p->data.size(), 0xFFFFFFFF);
        if (now == p->checkValue) snprintf(part, sizeof part, ",%08x", unsigned(p->checkValue));
        else snprintf(part, sizeof part, ",%08x/%08x", unsigned(p->checkValue), unsigned(now));
        suffix += part;
    }
    if (suffix.size() > 49) suffix.resize(49);
    const void* content = p->data.empty() ? nullptr : static_cast<const void*>(p->data.data());
    Put(out, ctx, "\"%s\",%08x,%08x,%08x,%p,%d,%s,%c,%d,%c,%c,%u,%u,%u,%u,%u%s\n", LogEscapeText(p->name).c_str(),
        unsigned(p->nameHash), unsigned(p->uid), unsigned(reinterpret_cast<uintptr_t>(content)),
        p->locks > 0 ? content : nullptr, int(p->objType),
        p->type.empty() ? "text/html" : LogEscapeText(p->type).c_str(), p->homePage ? 'y' : 'n', int(p->ssiMode),
        p->flush ? 'y' : 'n', p->sharable ? 'n' : 'y', unsigned(p->stubTime), unsigned(p->fillingTask), unsigned(p->locks),
        unsigned(p->hits), unsigned(p->FillSize()), suffix.c_str());
}

}  // namespace

namespace HTTPObjectCache {

bool Display(HTTPCacheBag* bag, void (*out)(const char*, void*), void* ctx, uint64_t* total) {
    if (total) *total = 0;
    if (!bag) return true;
    const bool named = !bag->name.empty();
    Put(out, ctx, "\n%s Cache Bag%s%s%s, %lu Items, %u bytes\n", BagKindName(bag->kind), named ? " \"" : "",
        named ? LogEscapeText(bag->name).c_str() : "", named ? "\"" : "", static_cast<unsigned long>(bag->count),
        unsigned(bag->size));
    uint64_t sum = 0;
    int32_t n = 0;
    const HTTPObjCacheItem* p = bag->head;
    for (; p && n < bag->count; p = p->next, n++) {
        if (p->signature != HTTPObjCacheItem::kAlive || p->bag != bag) {
            out("-- Error: corrupt cache item detected, aborting listing and attempting repair --\n\n", ctx);
            RepairCacheDamage(bag);
            return false;
        }
        ItemLine(p, out, ctx);
        sum += p->counted;
    }
    if (p || n != bag->count) {
        HTTPLog(0, "HTTPObjectCache::Display(): Item count sanity error (%lu/%lu, next=%08lX).",
                static_cast<unsigned long>(n), static_cast<unsigned long>(bag->count),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
        RepairCacheDamage(bag);
    }
    if (sum != bag->size) {
        Put(out, ctx, "Calculated bag size does not match expected size (%u bytes)\n\n", unsigned(sum));
        RepairCacheDamage(bag);
    }
    if (total) *total = sum;
    return true;
}

std::string DumpText() {
    std::string text;
    HoldOrder(true);
    HTTPLog(0, "*** Start of HTTP Cache dump ***");
    if (Count()) text += "Name,Hash,UID,hObject,pObject,Type,MIMEType,isHomePage,SSI,flush,temp,stub,fill,lock,size/alloc,crc/expected\n";
    uint64_t sum = 0;
    bool whole = true;
    for (HTTPCacheBag* bag : Bags()) {
        uint64_t total = 0;
        if (!Display(bag, Append, &text, &total)) {
            whole = false;
            break;
        }
        sum += total;
    }
    if (whole) {
        if (sum == Bytes())
            Put(Append, &text, "\nCache limit: %u bytes, current size: %u bytes, %u items\n", unsigned(ByteLimit()),
                unsigned(Bytes()), unsigned(Count()));
        else
            Put(Append, &text, "\nCache limit: %lu bytes, current size: %lu bytes, calc. size: %lu bytes, %lu items\n",
                static_cast<unsigned long>(ByteLimit()), static_cast<unsigned long>(Bytes()),
                static_cast<unsigned long>(sum), static_cast<unsigned long>(Count()));
        Stats s = GetStats();
        Put(Append, &text, "Lookups: %u; found: %u, not found: %u; efficiency: %u%%\n", unsigned(s.lookups),
            unsigned(s.found), unsigned(s.notFound), s.lookups ? unsigned(uint64_t(s.found) * 100 / s.lookups) : 0u);
        // Whole milliseconds, the averages (of the timed lookups) cut.
        auto ms = [](uint64_t nanos) { return unsigned(nanos / 1000000); };
        auto avg = [&](const LookupTime& t) { return t.timed ? ms(t.totalNanos / t.timed) : 0u; };
        Put(Append, &text, "  Lookup time: Avg: %ums, Max: %ums\n  Find time: Avg: %ums, Max: %ums\n"
            "  Not Found time: Avg: %ums, Max:%ums\n", avg(s.lookupTime), ms(s.lookupTime.maxNanos),
            avg(s.foundTime), ms(s.foundTime.maxNanos), avg(s.notFoundTime), ms(s.notFoundTime.maxNanos));
        if (s.lastFlush) Put(Append, &text, "Last flush time: %s\n", DateText(s.lastFlush).c_str());
        else text += "No flushes since startup\n";
        if (s.lastCheck) {
            Put(Append, &text, "Last integrity check completed %s, ", DateText(s.lastCheck).c_str());
            if (s.lastRepair) Put(Append, &text, "last repair at %s\n", DateText(s.lastRepair).c_str());
            else text += "no repairs necessary since startup/last flush\n";
        } else {
            text += "No integrity checks completed since startup/last flush\n";
        }
        HTTPLog(0, "*** End of HTTP Cache dump ***");
    }
    HoldOrder(false);
    return text;
}

void DumpCache() {
    std::string text = DumpText();
    ZPPrintf("%s", text.c_str());
}

void DumpCacheAndPublicObjects() {
    DumpCache();
    ListPublicHTTPChannel();
}

void FlushAllAndLogoutPublic() {
    FlushAll();
    LogoutPublicHTTPChannel();
}

}  // namespace HTTPObjectCache

namespace {

constexpr int16_t kHTTPService = 14;  // the client kind of web logins

// The monitor's lines go to the client library's log module.
void MonitorLog(int level, const char* format, ...) ZP_PRINTF(2, 3);
void MonitorLog(int level, const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    LogInetCli(level, "%s", text);
}

// The public connection while it is one the pool may still hand out to a public login.
CICMGConnObject* LivePublicConnection(const InetLoginInfo& info) {
    CICMGConnObject* conn = HTTPPublicConnection();
    if (!conn || !InetClientIsConnValid(&conn) || InetClientConnUnusable(conn) || !InetClientPoolMatch(&info, conn))
        return nullptr;
    return conn;
}

// The monitor runs while this points to it.
CPublicHTTPMonitor* gPublicMonitor = nullptr;

// Runs one monitor in the given mode on the public connection; false (and nothing done) when the
// pool does not hold it, else *result takes the login loop's result.
bool RunPublicMonitor(uint8_t mode, ZPErr* result) {
    InetLoginInfo info;
    info.service = kHTTPService;
    info.isPublic = 1;
    CICMGConnObject* conn = LivePublicConnection(info);
    if (!conn) return false;
    std::unique_ptr<CPublicHTTPMonitor> monitor(new (std::nothrow) CPublicHTTPMonitor(mode));
    if (!monitor) return false;
    // Attached, the connection counts as in use; a listing leaves it with the idle limit it had.
    const uint32_t idleDeadline = conn->fIdleDeadline;
    gPublicMonitor = monitor.get();
    info.previous = conn;
    *result = monitor->AuthLogin(&info);
    monitor.reset();
    gPublicMonitor = nullptr;
    if (mode == CPublicHTTPMonitor::kList && InetClientIsConnValid(&conn) && !conn->HeadSession() &&
        !conn->fFlaggedForDisconnect)
        conn->fIdleDeadline = idleDeadline;
    return true;
}

}  // namespace

CPublicHTTPMonitor::CPublicHTTPMonitor(uint8_t mode) : CInetClient(MonitorLog, 0), mode(mode) {}

ZPErr CPublicHTTPMonitor::Idle() {
    // Attaching to the pooled connection queued the connect event; anything else is not the
    // monitor's.
    InetEvent e = GetEvent();
    if (e.code != 1) return e.result;
    if (mode == kList) {
        if (IsConnValid()) DumpOpenObjects();
        return Logout(0, -1);
    }
    HTTPLog(1, "Logging out public HTTP Channel");
    Logout(1, -1);
    // The pool hands it out no more and disconnects it once its last user lets go; the next
    // public page logs in afresh, with nothing left open from before.
    HTTPForgetPublicConnection();
    int32_t counter = 0;
    while (IsLoggedIn() && IdleBackoff(&counter, 5, 10, 50, 1) == 0) {
    }
    HTTPCheckPublicSearchCount();
    return 0;
}

bool PublicHTTPMonitorRunning() { return gPublicMonitor != nullptr; }

void ListPublicHTTPChannel() {
    ZPErr result = 0;
    // The heading goes first: the list follows from inside the monitor's session.
    InetLoginInfo info;
    info.service = kHTTPService;
    info.isPublic = 1;
    if (!LivePublicConnection(info)) {
        ZPPrintf("--- Public HTTP Channel is not currently logged in---\n");
        return;
    }
    ZPPrintf("\n--- Public HTTP Channel Open Object List ---\n");
    if (!RunPublicMonitor(CPublicHTTPMonitor::kList, &result))
        ZPPrintf("--- Public HTTP Channel is not currently logged in---\n");
    else if (result != 0)
        ZPPrintf("Could not access public HTTP channel for listing, reason %d\n", int(result));
    else
        ZPPrintf("--- End of open object list ---\n\n");
}

void LogoutPublicHTTPChannel() {
    ZPErr result = 0;
    (void)RunPublicMonitor(CPublicHTTPMonitor::kLogout, &result);
}

void HTTPCacheChangeNotice(uint32_t uniqueID) { HTTPObjectCache::FlushID(uniqueID); }
