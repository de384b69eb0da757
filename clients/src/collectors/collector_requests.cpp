// The collectors' requests: sweeps and user requests over the account lists, feed requests, and
// how the sessions take them.
#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "collector_family.h"
#include "gwlink/gw_link.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"
#include "zp/zp_modlog.h"
#include "zp/zp_endian.h"

namespace {

CollectorControl gControls[kCollectorCount];
CISMemoryChunk* gAccountPool = nullptr;
CISMemoryChunk* gFeedPool = nullptr;
bool (*gLinkReady)() = nullptr;

const CollectorFamily kFamilies[kCollectorCount] = {
    {"POP3", "Retrieving POP3 messages into Rivorovovu mailboxes.", InetTag('P', 'C', 'l', 'n'),
     InetTag('P', 'M', 's', 'g'), kLogPOP3Cln, 1402},
    {"HTTP", "Retrieving HTTP messages into Rivorovovu mailboxes.", InetTag('H', 'C', 'l', 'n'),
     InetTag('H', 'M', 's', 'g'), kLogHTTPCln, 1402},
    {"IMAP", "Retrieving IMAP messages into Rivorovovu mailboxes.", InetTag('I', 'C', 'l', 'n'),
     InetTag('I', 'M', 's', 'g'), kLogIMAP4Cln, 1801},
    {"RSS", "Retrieving RSS feed into Rivorovovu containers.", InetTag('R', 'C', 'l', 'n'), InetTag('R', 'M', 's', 'g'),
     kLogRSSCln, 0},
};

bool SetUp() {
    static bool done = false;
    if (done) return true;
    for (int f = 0; f < kCollectorCount; f++) gControls[f].family = f;
    gControls[kCollectorPOP3].accounts = &POP3ImportList();
    gControls[kCollectorHTTP].accounts = &HTTPImportList();
    gControls[kCollectorIMAP].accounts = &IMAPImportList();
    done = true;
    return true;
}

// A sweep (key 0) or the accounts of one client id.
void RequestImport(int family, uint32_t key) {
    CollectorControl& c = CollectorOf(family);
    const char* name = FamilyOf(family).name;
    if (key == 0) {
        if (c.sweep) {
            // Kept for later: the running sweep may have passed accounts that changed since.
            CollectorLog(family, 0, "New %s import requested while processing previous request - it runs when this one ends.",
                         name);
            CollectorLog(family, 0, "Increase import interval (in service setup form) or number of sessions.");
            c.sweepAgain = true;
            return;
        }
        c.sweep = true;
        c.accounts->Rewind();
        return;
    }
    int32_t from = 0;
    for (;;) {
        ImportAccount* block = TakeAccountBlock();
        if (!block) {
            CollectorLog(family, 0, "Request%sImport: Out of Memory.", name);
            return;
        }
        int32_t at = c.accounts->FindByCID(from, key, block);
        if (at < 0) {
            ReturnAccountBlock(block);
            return;
        }
        try {
            c.queue.push_back(block);
        } catch (const std::bad_alloc&) {
            ReturnAccountBlock(block);
            CollectorLog(family, 0, "Request%sImport: Out of Memory.", name);
            return;
        }
        from = at + 1;
    }
}

// A queued request is served only while the list still holds that account of its owner: the
// owner may have been deleted, or the account changed, since the request was queued. The list's
// record (its password may be newer) is what the session gets.
bool StillListed(const CollectorControl& c, ImportAccount* request) {
    ImportAccount found;
    for (int32_t at = 0; (at = c.accounts->FindByCID(at, request->CID, &found)) >= 0; at++) {
        if (strcmp(found.UID, request->UID) == 0 && strcasecmp(found.hostName, request->hostName) == 0 &&
            found.Port == request->Port) {
            *request = found;
            found.Wipe();
            return true;
        }
    }
    found.Wipe();
    return false;
}

bool Busy(const CollectorControl& c, const std::string& key) {
    return std::find(c.busy.begin(), c.busy.end(), key) != c.busy.end();
}

// A request of an account whose session runs waits for that session's end: two sessions on one
// mailbox would both fetch what neither has marked as filed yet, and file it twice.
void PutOff(int family, const ImportAccount& request) {
    CollectorControl& c = CollectorOf(family);
    CollectorLog(family, 1, "%s account '%s' of client %lu is being collected; this request waits for that session.",
                 FamilyOf(family).name, LogEscapeText(request.UID).c_str(), (unsigned long)request.CID);
    ImportAccount* block = TakeAccountBlock();
    if (!block) {
        CollectorLog(family, 0, "Request%sImport: Out of Memory.", FamilyOf(family).name);
        return;
    }
    *block = request;
    try {
        c.deferred.push_back(block);
    } catch (const std::bad_alloc&) {
        ReturnAccountBlock(block);
        CollectorLog(family, 0, "Request%sImport: Out of Memory.", FamilyOf(family).name);
    }
}

bool NextRequest(int family, ImportAccount* out) {
    CollectorControl& c = CollectorOf(family);
    while (!c.queue.empty()) {
        ImportAccount* block = static_cast<ImportAccount*>(c.queue.front());
        c.queue.pop_front();
        *out = *block;
        ReturnAccountBlock(block);
        if (!StillListed(c, out)) {
            CollectorLog(family, 1, "%s account '%s' of client %lu is no longer listed; its request is dropped.",
                         FamilyOf(family).name, LogEscapeText(out->UID).c_str(), (unsigned long)out->CID);
            out->Wipe();
            continue;
        }
        if (!Busy(c, CollectorAccountKey(*out))) return true;
        PutOff(family, *out);
        out->Wipe();
    }
    while (c.sweep && c.accounts->Next(out)) {
        if (!Busy(c, CollectorAccountKey(*out))) return true;
        PutOff(family, *out);
        out->Wipe();
    }
    return false;
}

bool Pending(int family) {
    const CollectorControl& c = CollectorOf(family);
    return !c.queue.empty() || (c.sweep && c.accounts->Cursor() < c.accounts->Count());
}

// A text of the feed record: its length byte, at most max characters, at most size - 1 kept.
void FeedText(const uint8_t* field, size_t max, char* out, size_t size) {
    size_t n = field[0];
    if (n > max) n = max;
    if (n > size - 1) n = size - 1;
    memcpy(out, field + 1, n);
    out[n] = 0;
}

}  // namespace

const CollectorFamily& FamilyOf(int family) { return kFamilies[family]; }

void CollectorLog(int family, int level, const char* format, ...) {
    int module = kFamilies[family].logModule;
    if (gLogModules[module].level < level) return;
    char line[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    ModuleLog(module, level, "%s", line);
}

CollectorControl& CollectorOf(int family) {
    SetUp();
    return gControls[family];
}
CollectorControl& POP3Collector() { return CollectorOf(kCollectorPOP3); }
CollectorControl& HTTPCollector() { return CollectorOf(kCollectorHTTP); }
CollectorControl& IMAPCollector() { return CollectorOf(kCollectorIMAP); }
CollectorControl& RSSCollector() { return CollectorOf(kCollectorRSS); }

void SetCollectorSessionFactory(int family, InetSvcFactory factory) { CollectorOf(family).sessionFactory = factory; }

ImportAccount* TakeAccountBlock() {
    if (!gAccountPool) gAccountPool = new (std::nothrow) CISMemoryChunk(20, sizeof(ImportAccount));
    void* b = gAccountPool ? gAccountPool->MallocBlock() : nullptr;
    return b ? new (b) ImportAccount : nullptr;
}

void ReturnAccountBlock(ImportAccount* block) {
    block->Wipe();
    block->~ImportAccount();
    gAccountPool->FreeBlock(block);
}

RSSFeedRequest* TakeFeedBlock() {
    if (!gFeedPool) gFeedPool = new (std::nothrow) CISMemoryChunk(20, sizeof(RSSFeedRequest));
    void* b = gFeedPool ? gFeedPool->MallocBlock() : nullptr;
    if (!b) return nullptr;
    memset(b, 0, sizeof(RSSFeedRequest));
    return static_cast<RSSFeedRequest*>(b);
}

void ReturnFeedBlock(RSSFeedRequest* block) {
    OPENSSL_cleanse(block->FeedPassword, sizeof block->FeedPassword);
    gFeedPool->FreeBlock(block);
}

void PurgeCollectorQueue(CollectorControl& c) {
    for (void* b : c.queue) {
        if (c.family == kCollectorRSS) ReturnFeedBlock(static_cast<RSSFeedRequest*>(b));
        else ReturnAccountBlock(static_cast<ImportAccount*>(b));
    }
    c.queue.clear();
    for (void* b : c.deferred) ReturnAccountBlock(static_cast<ImportAccount*>(b));
    c.deferred.clear();
}

std::string CollectorAccountKey(const ImportAccount& a) {
    std::string owner = a.CID ? std::to_string(a.CID) : std::string(a.userName);
    std::string host = a.hostName;
    const size_t slash = host.find('/');
    std::string name = host.substr(0, slash), folder = slash == std::string::npos ? "" : host.substr(slash);
    // "host:port" and "[v6]:port" lose their port; a bare IPv6 address keeps its colons.
    const size_t colon = name.rfind(':');
    if (colon != std::string::npos && (name.find(':') == colon || (name[0] == '[' && name[colon - 1] == ']')))
        name.erase(colon);
    for (char& ch : owner) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return owner + "\t" + a.UID + "\t" + name + folder;
}

std::string CollectorSessionBegins(int family, const ImportAccount& account) {
    CollectorControl& c = CollectorOf(family);
    try {
        std::string key = CollectorAccountKey(account);
        c.busy.push_back(key);
        return key;
    } catch (const std::bad_alloc&) {
        // Not marked: at worst another request of the account runs beside this session.
        return std::string();
    }
}

void CollectorSessionEnds(int family, const std::string& key) {
    CollectorControl& c = CollectorOf(family);
    auto at = std::find(c.busy.begin(), c.busy.end(), key);
    if (at == c.busy.end()) return;
    c.busy.erase(at);
    if (Busy(c, key)) return;
    // The requests put off for this account go first, in the order they came.
    for (auto it = c.deferred.rbegin(); it != c.deferred.rend(); ++it) {
        auto* block = static_cast<ImportAccount*>(*it);
        if (CollectorAccountKey(*block) != key) continue;
        try {
            c.queue.push_front(block);
        } catch (const std::bad_alloc&) {
            ReturnAccountBlock(block);
        }
        *it = nullptr;
    }
    c.deferred.erase(std::remove(c.deferred.begin(), c.deferred.end(), nullptr), c.deferred.end());
}

void ClearCollectorRequests(int family) { PurgeCollectorQueue(CollectorOf(family)); }

void RequestPOP3Import(uint32_t key) { RequestImport(kCollectorPOP3, key); }
void RequestHTTPImport(uint32_t key) { RequestImport(kCollectorHTTP, key); }
void RequestIMAPImport(uint32_t key) { RequestImport(kCollectorIMAP, key); }

void RequestRSSImport(const uint8_t* r) {
    RSSFeedRequest q{};
    FeedText(r + kRSSReqFeedUser, 99, q.FeedUser, sizeof q.FeedUser);
    FeedText(r + kRSSReqFeedPassword, 99, q.FeedPassword, sizeof q.FeedPassword);
    FeedText(r + kRSSReqURL, 255, q.URL, sizeof q.URL);
    FeedText(r + kRSSReqRcptName, 149, q.RcptName, sizeof q.RcptName);
    q.RcptCID = ZPLoad32(r + kRSSReqRcptCID);
    q.LastRequest = ZPLoad32(r + kRSSReqLastRequest);
    q.FeedSysID = ZPLoad32(r + kRSSReqFeedSysID);
    auto wipe = [&q] { OPENSSL_cleanse(q.FeedPassword, sizeof q.FeedPassword); };
    if (!q.URL[0] || !q.RcptName[0]) {
        CollectorLog(kCollectorRSS, 0, "RequestRSSImport: Invalid request: URL or Recipient is empty.");
        wipe();
        return;
    }
    CollectorControl& c = RSSCollector();
    for (void* b : c.queue) {
        const RSSFeedRequest& o = *static_cast<const RSSFeedRequest*>(b);
        if (o.RcptCID == q.RcptCID && o.LastRequest == q.LastRequest && o.FeedSysID == q.FeedSysID &&
            strcmp(o.URL, q.URL) == 0 && strcmp(o.RcptName, q.RcptName) == 0 && strcmp(o.FeedUser, q.FeedUser) == 0 &&
            strcmp(o.FeedPassword, q.FeedPassword) == 0) {
            wipe();
            return;
        }
    }
    RSSFeedRequest* block = TakeFeedBlock();
    if (!block) {
        CollectorLog(kCollectorRSS, 0, "RequestRSSImport: Out of Memory for %.*s.", 255, LogEscapeText(q.URL).c_str());
        wipe();
        return;
    }
    CollectorLog(kCollectorRSS, 5, "RequestRSSImport: URL '%.*s'", 255, LogEscapeText(q.URL).c_str());
    CollectorLog(kCollectorRSS, 5, "RequestRSSImport: RcptName '%.*s'", 255, LogEscapeText(q.RcptName).c_str());
    CollectorLog(kCollectorRSS, 5, "RequestRSSImport: RcptCID %lu", (unsigned long)q.RcptCID);
    CollectorLog(kCollectorRSS, 5, "RequestRSSImport: LastRequest %lu", (unsigned long)q.LastRequest);
    CollectorLog(kCollectorRSS, 5, "RequestRSSImport: FeedSysID %lu", (unsigned long)q.FeedSysID);
    *block = q;
    wipe();
    try {
        c.queue.push_back(block);
    } catch (const std::bad_alloc&) {
        ReturnFeedBlock(block);
        CollectorLog(kCollectorRSS, 0, "RequestRSSImport: Out of Memory for %.*s.", 255, LogEscapeText(q.URL).c_str());
    }
}

bool NextPOP3Request(ImportAccount* out) { return NextRequest(kCollectorPOP3, out); }
bool NextHTTPRequest(ImportAccount* out) { return NextRequest(kCollectorHTTP, out); }
bool NextIMAPRequest(ImportAccount* out) { return NextRequest(kCollectorIMAP, out); }

bool NextRSSRequest(RSSFeedRequest* out) {
    CollectorControl& c = RSSCollector();
    if (c.queue.empty()) return false;
    RSSFeedRequest* block = static_cast<RSSFeedRequest*>(c.queue.front());
    c.queue.pop_front();
    *out = *block;
    ReturnFeedBlock(block);
    return true;
}

bool POP3RequestsPending() { return Pending(kCollectorPOP3); }
bool HTTPRequestsPending() { return Pending(kCollectorHTTP); }
bool IMAPRequestsPending() { return Pending(kCollectorIMAP); }
bool RSSRequestsPending() { return !RSSCollector().queue.empty(); }

void SetCollectorLinkReadyForTest(bool (*ready)()) { gLinkReady = ready; }
bool CollectorLinkReady() { return gLinkReady ? gLinkReady() : GWLinkLoggedIn(); }
