// The HTTP module's sites and listeners, and the Multiple Sites & Languages maps.
#include "http/http_sites.h"
#include "svc/service.h"
#include "http/people_ops.h"

#include "http/object_cache.h"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "http/get_request.h"
#include "http/http_methods.h"
#include "http/http_session.h"
#include "tcpconn/inet_svc.h"
#include "svc/login_guard.h"
#include "tcpconn/ser_ssl.h"
#include "tcpconn/tcp_conn.h"
#include "zp/zp_config.h"
#include "zp/zp_log.h"
#include "zp/zp_sysinfo.h"
#include "zp/zp_modlog.h"

namespace {

constexpr int16_t kSitesFormHTTP = 84;
constexpr int16_t kSitesFormMain = 80;
constexpr uint32_t kTagHTTP = InetTag('H', 'T', 'T', 'P');
constexpr uint32_t kTagHTTPS = InetTag('H', 'T', 'P', 'S');
constexpr int32_t kMaxRowsPerField = 1000;

std::vector<HTTPRoomHooks>& Rooms() {
    static std::vector<HTTPRoomHooks> rooms;
    return rooms;
}

struct ModuleState {
    bool running = false;
    bool stopped = false;
    int32_t maxPublicSearches = 0;
    int32_t publicSearches = 0;
    uint16_t state = kHTTPStateOff;
    uint16_t publicChannelState = kHTTPStateOn;
    uint64_t cacheLimit = 0;
    bool cacheSized = false;
} gModule;

// The additional certificates of secure listeners shared by several sites (address, certificate).
struct ExtraCertificate {
    std::string bindAddress, certificateName;
    bool stale = false;
};
std::vector<ExtraCertificate> gExtras;

#define CfgLog ModuleLogOf<kLogInetCfg>

void Copy(char* dst, size_t size, const char* src) { snprintf(dst, size, "%s", src ? src : ""); }

int CertificateExists(const char*, const char*, long, int32_t*, void*) { return 1; }

int16_t Short(int16_t form, int16_t field, int32_t index, int16_t def, bool* present = nullptr) {
    int16_t v = def;
    bool ok = GetCfgShort(nullptr, &v, form, field, index);
    if (present) *present = ok;
    return ok ? v : def;
}

std::string Text(int16_t form, int16_t field, int32_t index, size_t max) {
    char buf[512] = {};
    if (!GetCfgString(nullptr, buf, std::min(sizeof buf, max + 1), form, field, index)) return {};
    return buf;
}

std::string FormatSize(double bytes) {
    char buf[64];
    if (bytes >= 1024.0 * 1024 * 1024) snprintf(buf, sizeof buf, "%.1f GB", bytes / (1024.0 * 1024 * 1024));
    else if (bytes >= 1024.0 * 1024) snprintf(buf, sizeof buf, "%.1f MB", bytes / (1024.0 * 1024));
    else snprintf(buf, sizeof buf, "%.0f KB", bytes / 1024.0);
    return buf;
}

// Adds one row per token of list (split at sep) to the map; lower-cases the tokens when asked.
void AddRows(CHTTPSLEntryMap& map, HTTPSLEntry row, const std::string& list, char sep, bool lower) {
    size_t at = 0;
    while (at <= list.size()) {
        size_t end = list.find(sep, at);
        if (end == std::string::npos) end = list.size();
        std::string host = list.substr(at, end - at);
        while (!host.empty() && host.front() == ' ') host.erase(0, 1);
        while (!host.empty() && host.back() == ' ') host.pop_back();
        if (lower)
            for (char& c : host) c = char(tolower(uint8_t(c)));
        if (!host.empty()) {
            Copy(row.hostName, sizeof row.hostName, host.c_str());
            row.stale = 0;
            map.AddOrReplace(&row);
        }
        at = end + 1;
    }
}

}  // namespace

// ---- the listener table ----

HTTPListenerEntry* CHTTPListenerTable::Find(const char* bindAddress, uint16_t port) {
    for (HTTPListenerEntry& e : fEntries)
        if (e.port == port && strcasecmp(e.bindAddress, bindAddress ? bindAddress : "") == 0) return &e;
    return nullptr;
}

HTTPListenerEntry* CHTTPListenerTable::Insert(const HTTPListenerEntry& entry) {
    if (HTTPListenerEntry* e = Find(entry.bindAddress, entry.port)) {
        *e = entry;
        return e;
    }
    fEntries.push_back(entry);
    return &fEntries.back();
}

void CHTTPListenerTable::Remove(const char* bindAddress, uint16_t port) {
    for (auto it = fEntries.begin(); it != fEntries.end(); ++it)
        if (it->port == port && strcasecmp(it->bindAddress, bindAddress ? bindAddress : "") == 0) {
            fEntries.erase(it);
            return;
        }
}

void CHTTPListenerTable::MarkAllStale() {
    for (HTTPListenerEntry& e : fEntries) e.stale = 1;
}

CHTTPListenerTable& HTTPListenerTable() {
    static CHTTPListenerTable table;
    return table;
}

// ---- the Multiple Sites & Languages maps ----

void CHTTPSLEntryMap::MarkAllStale() {
    for (HTTPSLEntry& r : fRows) r.stale = 1;
}

void CHTTPSLEntryMap::RemoveStale() {
    fRows.erase(std::remove_if(fRows.begin(), fRows.end(), [](const HTTPSLEntry& r) { return r.stale != 0; }),
                fRows.end());
}

void CHTTPSLEntryMap::Clear() { fRows.clear(); }

ZPErr CHTTPSLEntryMap::AddOrReplace(const HTTPSLEntry* row) {
    if (!row) return 0;
    const HTTPSLEntry* found = Find(row->hostName, row->bindAddress, row->port, 0);
    if (found && found->port == row->port) {
        *const_cast<HTTPSLEntry*>(found) = *row;
        return 0;
    }
    try {
        fRows.insert(fRows.begin(), *row);
    } catch (const std::bad_alloc&) {
        return 1002;
    }
    return 0;
}

const HTTPSLEntry* CHTTPSLEntryMap::Walk(const char* name, bool bySite, const char* bindAddress, uint16_t port,
                                         int filter) const {
    // Whether the listener at (address, port) is secure: its entry carries a certificate.
    char address[64];
    Copy(address, sizeof address, bindAddress);
    HTTPListenerEntry* l = HTTPListenerTable().Find(address, port);
    if (!l) l = HTTPListenerTable().Find("", port);
    bool secure = l && l->certificateName[0];
    const HTTPSLEntry* fallback = nullptr;
    for (const HTTPSLEntry& r : fRows) {
        if (filter == 1 && r.kind != 1) continue;
        if (filter == -1 && r.kind == 1) continue;
        const char* rowName = bySite ? r.siteName : r.hostName;
        if (name && *name && strcmp(rowName, name) != 0) continue;
        if (port == 0 || r.port == port) return &r;
        if (!fallback && !secure && r.kind != 1) fallback = &r;
    }
    return fallback;
}

const HTTPSLEntry* CHTTPSLEntryMap::Find(const char* hostName, const char* bindAddress, uint16_t port, int filter) const {
    return Walk(hostName, false, bindAddress, port, filter);
}

const HTTPSLEntry* CHTTPSLEntryMap::FindBySite(const char* siteName, const char* bindAddress, uint16_t port) const {
    return Walk(siteName, true, bindAddress, port, 0);
}

CHTTPSLEntryMap& HTTPDomainMap() {
    static CHTTPSLEntryMap map;
    return map;
}

CHTTPSLEntryMap& HTTPSiteMap() {
    static CHTTPSLEntryMap map;
    return map;
}

// ---- sites ----

namespace {

// One row of a sites form as the listeners and maps take it.
struct SiteRow {
    int16_t b = 0;  // the form's base field and the row's index, for the log
    int32_t index = 0;
    std::string name;
    int32_t loginMode = 0;
    int32_t mode = 0;  // 0 plain, 1..3 secure (2, 3 with a plain side), 4..6 plain that upgrades
    int32_t publishing = 0;
    std::string binds, hosts, domains, languages, cert;
    uint16_t port = 0, defaultPort = 80;
    uint16_t flags = 0;  // the TLS versions switched off
};

// Bind addresses ("*" and "+address", ';'-separated) and host names (the rest, ','-separated).
void SplitSiteAddresses(const std::string& addresses, std::string* binds, std::string* hosts) {
    for (size_t at = 0; at <= addresses.size();) {
        size_t end = addresses.find(';', at);
        if (end == std::string::npos) end = addresses.size();
        std::string token = addresses.substr(at, std::min<size_t>(end - at, 63));
        at = end + 1;
        if (token.empty()) continue;
        if (token == "*" || token[0] == '+') {
            if (!binds->empty()) *binds += ';';
            *binds += token == "*" ? token : token.substr(1);
        } else {
            if (!hosts->empty()) *hosts += ',';
            *hosts += token;
        }
    }
    *binds = binds->substr(0, 255);
    *hosts = hosts->substr(0, 255);
}

// The secure side of a row: its certificate and TLS versions checked, its port chosen. A site
// whose certificate or versions fail falls back to plain where it has a plain side (and to public
// access where it asked for a secure login); false when nothing of it can be served.
bool CheckSecureSite(SiteRow* r) {
    if (r->loginMode == 1) {
        if (r->mode == 3) r->mode = 2;
        if (r->mode == 6) r->mode = 4;
    }
    bool broken = false;
    if (r->mode != 0) {
        if (r->cert.empty() || !GetCfgCertificate(CertificateExists, nullptr, r->cert.c_str())) {
            CfgLog(0, "HTTPS site '%s' (%d, %d): missing or invalid SSL Certificate", r->name.c_str(), int(r->b),
                   int(r->index));
            broken = true;
        } else {
            static const int16_t kOff[5] = {2022, 2023, 2024, 2027, 2028};
            for (int i = 0; i < 5; i++)
                if (Short(kSitesFormHTTP, kOff[i], 0, 0)) r->flags |= uint16_t(1u << i);
            if (r->flags == 0x1F) {
                CfgLog(0, "HTTPS: all versions of SSL disabled, unable to create secure site '%s' (%d, %d)",
                       r->name.c_str(), int(r->b), int(r->index));
                broken = true;
            }
        }
        if (r->port == 0)
            r->port = (r->mode == 4 || r->mode == 5) ? r->defaultPort
                                                     : ServicePortOf(2014, uint16_t(Short(kSitesFormHTTP, 2014, 0,
                                                                                          int16_t(443))));
    }
    if (broken) {
        if (r->mode == 1) return false;
        if (r->mode == 3 || r->mode == 6) {
            if (!SiteAllowsAnonymousAccess(r->loginMode)) return false;
            r->loginMode = 1;
        }
        r->mode = 0;
        r->port = r->defaultPort;
        r->cert.clear();
        r->flags = 0;
    }
    if (r->mode == 0 && r->port == 0) r->port = r->defaultPort;
    return true;
}

// Reads row index of the sites form (fields from b + 1); false for a row without a name or one
// that cannot be served.
bool ReadSiteRow(int16_t form, int16_t b, int32_t index, SiteRow* r) {
    r->b = b;
    r->index = index;
    r->name = Text(form, int16_t(b + 1), index, 64);
    if (!r->name.empty() && r->name[0] == '!') {
        r->loginMode = 1;
        r->name.erase(0, 1);
    }
    if (r->name.empty()) return false;
    r->defaultPort = ServicePortOf(2000, uint16_t(Short(kSitesFormHTTP, 2000, 0, 80)));
    if (!r->defaultPort) r->defaultPort = 80;
    r->mode = Short(form, int16_t(b + 6), index, 0);
    std::string addresses = Text(form, int16_t(b + 2), index, 255);
    r->domains = Text(form, int16_t(b + 3), index, 255);
    r->languages = Text(form, int16_t(b + 4), index, 128);
    r->port = uint16_t(Short(form, int16_t(b + 7), index, 0));
    bool present = false;
    int16_t lm = Short(form, int16_t(b + 8), index, 0, &present);
    if (present) r->loginMode = lm;
    r->publishing = Short(form, int16_t(b + 9), index, 0);
    SplitSiteAddresses(addresses, &r->binds, &r->hosts);
    if (size_t colon = r->hosts.find(':'); colon != std::string::npos)
        r->port = uint16_t(atoi(r->hosts.c_str() + colon + 1));
    r->cert = Text(form, int16_t(b + 5), index, 63);
    return CheckSecureSite(r);
}

// The row of the site served on key's address and port entered in the site and domain maps.
void AddSiteRows(const SiteRow& r, HTTPSLEntry row, const HTTPListenerEntry& key, int32_t kind, int32_t login) {
    Copy(row.bindAddress, sizeof row.bindAddress, key.bindAddress);
    row.port = key.port;
    row.kind = kind;
    if (kind) Copy(row.certificateName, sizeof row.certificateName, r.cert.c_str());
    else row.certificateName[0] = 0;
    row.accessMode = login;
    AddRows(HTTPSiteMap(), row, r.hosts, ',', false);
    AddRows(HTTPDomainMap(), row, r.domains, ',', true);
}

// A second secure site on an address and port that a listener with another certificate serves:
// its certificate on a record of its own, which the server-name callback picks by the site's host.
void AddExtraCertificate(const SiteRow& r, const HTTPListenerEntry& key, int32_t sessions,
                         int32_t* secureListenerCount) {
    ExtraCertificate* x = nullptr;
    for (ExtraCertificate& c : gExtras)
        if (strcasecmp(c.bindAddress.c_str(), key.bindAddress) == 0 &&
            strcasecmp(c.certificateName.c_str(), r.cert.c_str()) == 0)
            x = &c;
    ZPErr e = 0;
    if (x) {
        RefreshListener(key.bindAddress, 0, kTagHTTPS, r.cert.c_str());
        x->stale = false;
    } else {
        e = AddSecureListener(CICHTTPFactory, key.bindAddress, 0, kTagHTTPS, sessions, r.cert.c_str(), r.flags);
        if (e == 0) {
            gExtras.push_back({key.bindAddress, r.cert, false});
            (*secureListenerCount)++;
        }
    }
    // The row of this address and port stays that of the listener's own certificate: were it to
    // name this one, the next reload would find the listener changed and close and reopen it,
    // refusing connections in between.
    if (e != 0)
        CfgLog(0, "HTTPS site '%s' (%d, %d): Unable to initialize listener on IP '%s', port '%u' (Reason=%d)",
               r.name.c_str(), int(r.b), int(r.index), key.bindAddress, unsigned(key.port), int(e));
    CfgLog(2, "HTTPS site '%s' (%d, %d): Additional certificate '%s' on IP '%s' port '%u'", r.name.c_str(), int(r.b),
           int(r.index), r.cert.c_str(), key.bindAddress, unsigned(key.port));
}

// The secure listener of a site on key's address and port: kept, opened, or shared with another
// certificate; true when the site is served there.
bool ServeSecureSide(const SiteRow& r, const HTTPListenerEntry& key, int32_t sessions,
                     int32_t* secureListenerCount) {
    CHTTPListenerTable& table = HTTPListenerTable();
    HTTPListenerEntry* e = table.Find(key.bindAddress, key.port);
    if (e && strcasecmp(e->certificateName, r.cert.c_str()) == 0 && e->disableFlags == r.flags) {
        RefreshListener(key.bindAddress, key.port, 0, "");
        e->stale = 0;
        return true;
    }
    if (e && e->stale) {
        RemoveListener(key.bindAddress, key.port);
        table.Remove(key.bindAddress, key.port);
        e = nullptr;
    }
    if (e) {
        AddExtraCertificate(r, key, sessions, secureListenerCount);
        return true;
    }
    ZPErr err = OpenServiceListener({.factory = CICHTTPFactory, .bindAddress = key.bindAddress, .port = key.port,
                                     .tag = kTagHTTPS, .sessions = sessions, .certificate = r.cert.c_str(),
                                     .tlsOff = r.flags});
    if (err != 0) {
        CfgLog(0, "HTTPS site '%s' (%d, %d): Unable to initialize listener on IP '%s', port '%u' (Reason=%d)",
               r.name.c_str(), int(r.b), int(r.index), key.bindAddress, unsigned(key.port), int(err));
        return false;
    }
    HTTPListenerEntry n = key;
    Copy(n.certificateName, sizeof n.certificateName, r.cert.c_str());
    n.disableFlags = r.flags;
    table.Insert(n);
    (*secureListenerCount)++;
    return true;
}

// The plain listener of a site on key's address and port: kept or opened; false when the site is
// not served there (also where a secure listener runs on it).
bool ServePlainSide(const SiteRow& r, const HTTPListenerEntry& key, int32_t sessions) {
    CHTTPListenerTable& table = HTTPListenerTable();
    HTTPListenerEntry* e = table.Find(key.bindAddress, key.port);
    if (e && e->certificateName[0] && r.mode != 2) {
        if (!e->stale) {
            CfgLog(0, "HTTP site '%s' (%d, %d): HTTPS already running on IP '%s' port '%u'", r.name.c_str(),
                   int(r.b), int(r.index), key.bindAddress, unsigned(key.port));
            return false;
        }
        RemoveListener(key.bindAddress, key.port);
        table.Remove(key.bindAddress, key.port);
        e = nullptr;
    }
    if (e) {
        RefreshListener(key.bindAddress, key.port, 0, "");
        e->stale = 0;
        return true;
    }
    HTTPListenerEntry n = key;
    if (r.mode != 0) {
        Copy(n.certificateName, sizeof n.certificateName, r.cert.c_str());
        n.disableFlags = r.flags;
    }
    ZPErr err = OpenServiceListener({.factory = CICHTTPFactory, .bindAddress = key.bindAddress, .port = key.port,
                                     .tag = kTagHTTP, .sessions = sessions, .certificate = nullptr, .tlsOff = 0});
    if (err != 0) {
        CfgLog(0, "HTTP site '%s' (%d, %d): Unable to initialize listener on IP '%s', port '%u' (Reason=%d)",
               r.name.c_str(), int(r.b), int(r.index), key.bindAddress, unsigned(key.port), int(err));
        return false;
    }
    table.Insert(n);
    return true;
}

}  // namespace

bool AddHTTPSite(int16_t form, int16_t b, int32_t index, int32_t sessions, int32_t* secureListenerCount) {
    CfgLog(8, "Processing HTTP site %d/%d", int(b), int(index));
    SiteRow r;
    if (!ReadSiteRow(form, b, index, &r)) return false;
    HTTPSLEntry row;
    Copy(row.siteName, sizeof row.siteName, r.name.c_str());
    Copy(row.languages, sizeof row.languages, r.languages.c_str());
    row.accessMode = r.loginMode;
    row.accessMode2 = r.publishing;
    bool result = false;
    std::vector<std::string> bindList;
    for (size_t at = 0; at <= r.binds.size();) {
        size_t end = r.binds.find(';', at);
        if (end == std::string::npos) end = r.binds.size();
        bindList.push_back(r.binds.substr(at, end - at));
        at = end + 1;
    }
    for (std::string bind : bindList) {
        if (bind.empty()) bind = GetDefaultBindAddress() ? GetDefaultBindAddress() : "";
        else if (bind == "*") bind.clear();
        HTTPListenerEntry key;
        Copy(key.bindAddress, sizeof key.bindAddress, bind.c_str());
        key.port = r.port;
        int32_t rowLogin = r.loginMode;
        if (r.mode >= 1 && r.mode <= 3) {
            if (ServeSecureSide(r, key, sessions, secureListenerCount)) {
                AddSiteRows(r, row, key, 1, rowLogin);
                result = true;
                CfgLog(2, "HTTP Config:  Added secure site '%s' on ('%s:%u') (%d, %d)", r.name.c_str(),
                       key.bindAddress, unsigned(key.port), int(b), int(index));
            }
            key.port = r.defaultPort;
        }
        if (r.mode == 3) rowLogin = 0;
        if (r.mode == 1) continue;
        if (ServePlainSide(r, key, sessions)) {
            AddSiteRows(r, row, key, r.mode == 6 ? 4 : r.mode == 5 ? 3 : r.mode == 4 ? 2 : 0, rowLogin);
            result = true;
            CfgLog(2, "HTTP Config:  Added Site '%s' on ('%s:%u') (%d, %d)", r.name.c_str(), key.bindAddress,
                   unsigned(key.port), int(b), int(index));
        }
    }
    return result;
}

namespace {

struct WalkState {
    int32_t sessions = 0, validSites = 0, secureListeners = 0, legacySites = 0;
};

// The site rows of one form: groups of ten fields from 5000 on, walked from the highest field and
// row down, so that the first row of the first group ends up in front of the maps.
void AddSitesOfForm(int16_t form, WalkState* w) {
    for (int b = 5990; b >= 5000; b -= 10) {
        int32_t rows = 0;
        char probe[1];
        while (rows < kMaxRowsPerField && GetCfgString(nullptr, probe, 0, form, int16_t(b + 1), rows)) rows++;
        for (int32_t i = rows - 1; i >= 0; i--)
            if (AddHTTPSite(form, int16_t(b), i, w->sessions, &w->secureListeners)) {
                w->validSites++;
                if (b + 1 > 5001) w->legacySites++;
            }
    }
}

}  // namespace

ZPErr StartHTTP(int32_t sessions) {
    gModule.stopped = false;
    // A client whose address is blocked gets a 403 saying why, whatever it asked.
    auto refusal = [](const char* reason) {
        std::string body = "Forbidden: " + std::string(reason) + "\r\n";
        return "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    };
    SetInetSvcRefusal(kTagHTTP, refusal);
    SetInetSvcRefusal(kTagHTTPS, refusal);
    // GET requests reach their objects on the core server.
    HTTPInstallGetOperation();
    // The account operations: logout, validation keys, login tickets, publishing links.
    HTTPInstallAccountOperations();
    // A crash report names the request its task was serving.
    HTTPRegisterCrashDiagnostics();
    // The directory, name validation and the people listings.
    HTTPInstallDirectoryOperations();
    HTTPInstallPeopleListOperations();
    // The rooms above the server: the login's credential readers and web sessions, the rule
    // documents, the CGI runner, the WebDAV methods.
    for (const HTTPRoomHooks& room : Rooms())
        if (room.start) room.start();
    // Each operation code and method is served by one room: one registered twice is a fault of
    // the program's make-up, which no order of the rooms may decide.
    std::vector<std::string> faults = HTTPTakeRegistrationFaults();
    if (!faults.empty()) {
        for (const std::string& f : faults) CfgLog(0, "Fatal HTTP Configuration Error: %s", f.c_str());
        gModule.state = kHTTPStateError;
        return -1;
    }
    HTTPDomainMap().MarkAllStale();
    HTTPSiteMap().MarkAllStale();
    HTTPListenerTable().MarkAllStale();
    for (ExtraCertificate& x : gExtras) x.stale = true;
    WalkState w;
    w.sessions = sessions;
    AddSitesOfForm(46, &w);
    if (w.validSites == 0) {
        AddSitesOfForm(83, &w);
        AddSitesOfForm(48, &w);
    }
    HTTPDomainMap().RemoveStale();
    HTTPSiteMap().RemoveStale();
    uint16_t defaultPort = ServicePortOf(2000, uint16_t(Short(kSitesFormHTTP, 2000, 0, 80)));
    if (!defaultPort) defaultPort = 80;
    if (w.validSites > 0) {
        CfgLog(5, "Processed %u \"Multiple Sites & Languages\" entries", unsigned(w.validSites));
    } else {
        CfgLog(5, "No valid \"Multiple Sites & Languages\" entries, running in single site mode");
        const char* bind = GetDefaultBindAddress() ? GetDefaultBindAddress() : "";
        HTTPListenerEntry* e = HTTPListenerTable().Find(bind, defaultPort);
        if (e) {
            RefreshListener(bind, defaultPort, 0, "");
            e->stale = 0;
        } else {
            ZPErr r = OpenServiceListener({.factory = CICHTTPFactory, .bindAddress = bind, .port = defaultPort,
                                           .tag = kTagHTTP, .sessions = sessions, .certificate = nullptr, .tlsOff = 0});
            if (r == 0) {
                HTTPListenerEntry n;
                Copy(n.bindAddress, sizeof n.bindAddress, bind);
                n.port = defaultPort;
                HTTPListenerTable().Insert(n);
            } else {
                CfgLog(0, "HTTP Config Error, Unable to initialize HTTP IP %s, Port %d, Reason=%d", bind, int(defaultPort), int(r));
            }
        }
    }
    // Listeners no site wants any more.
    for (size_t i = HTTPListenerTable().Count(); i-- > 0;) {
        HTTPListenerEntry e = HTTPListenerTable().At(i);
        if (!e.stale) continue;
        RemoveListener(e.bindAddress, e.port);
        HTTPListenerTable().Remove(e.bindAddress, e.port);
    }
    // Additional certificates no longer wanted: their listeners go with the configuration's sweep.
    gExtras.erase(std::remove_if(gExtras.begin(), gExtras.end(), [](const ExtraCertificate& x) { return x.stale; }),
                  gExtras.end());
    // The server-name callback finds a host's certificate through the secure domain rows.
    SetSiteCertNameHook(GetSiteCertName);
    if (w.secureListeners) CfgLog(0, "Initialized %d HTTPS listeners", int(w.secureListeners));
    if (w.legacySites)
        CfgLog(0, "Warning:  Your Multiple Sites & Languages form\n\tcontains one or more legacy entries that should be "
                  "upgraded.\n\tPlease see the Rivorovovu Zirodozi Riravove Manual for instructions");
    if (!gModule.cacheSized) {
        gModule.cacheSized = true;
        ZPMemoryStatus m{};
        ZPGetMemoryStatus(&m);
        double base = 400000.0 + 100000.0 * std::max(0, int(w.validSites) - 1);
        HTTPLog(1, "Physical Memory: %s total, %s avail.", FormatSize(m.physTotal).c_str(), FormatSize(m.physAvail).c_str());
        if (m.physAvail < base) {
            HTTPLog(0, "WARNING: insufficient available physical memory for HTTP cache (%u/%u)", unsigned(m.physAvail),
                    unsigned(base));
            gModule.cacheLimit = uint64_t(m.physAvail / 3);
        } else {
            int32_t percent = Short(kSitesFormHTTP, 2025, 0, 25);
            double extra = double(percent) * (m.physAvail - base) / 100.0;
            HTTPLog(1, "HTTP: cache limit: %s (%s + %s)", FormatSize(base + extra).c_str(), FormatSize(base).c_str(),
                    FormatSize(extra).c_str());
            gModule.cacheLimit = uint64_t(base + extra);
        }
        HTTPObjectCache::SetByteLimit(gModule.cacheLimit);
    }
    bool present = false;
    int32_t maxSearches = Short(kSitesFormHTTP, 2021, 0, -1, &present);
    if (!present || maxSearches == -1) {
        int32_t count = Short(kSitesFormMain, 1002, 0, 20);
        maxSearches = std::max(2, count / 10);
    }
    gModule.maxPublicSearches = maxSearches;
    CfgLog(5, "HTTP MaxPublicSearches set to %d", int(maxSearches));
    if (HTTPListenerTable().Count() > 0) {
        gModule.state = gModule.publicChannelState;
        if (gModule.maxPublicSearches > 0 && gModule.publicSearches >= gModule.maxPublicSearches &&
            gModule.publicChannelState == kHTTPStateOn)
            gModule.state = kHTTPStateBusy;
    } else {
        CfgLog(0, "Fatal HTTP Configuration Error:  HTTP not enabled, no valid IP addresses/ports configured.");
        gModule.state = kHTTPStateError;
    }
    CfgLog(3, "HTTP initialization complete");
    gModule.running = true;
    for (const HTTPRoomHooks& room : Rooms())
        if (room.started) room.started();
    return 0;
}

void HTTPAddRoom(const HTTPRoomHooks& room) {
    for (HTTPRoomHooks& r : Rooms())
        if (!strcmp(r.name, room.name)) {
            r = room;
            return;
        }
    Rooms().push_back(room);
}

std::vector<std::string> HTTPRoomNames() {
    std::vector<std::string> names;
    for (const HTTPRoomHooks& r : Rooms()) names.emplace_back(r.name);
    return names;
}

const char* GetSiteCertName(const char* host) {
    if (!host || !*host) return nullptr;
    // Host names compare without regard to letter case (a client may send the name as the user
    // wrote it); the first secure row of the host decides. The server name picks the site the
    // Host header would: its domain names first, then its other host names (a site serving
    // "localhost" shows its own certificate there, not whichever site the listener began with).
    for (const CHTTPSLEntryMap* rows : {&HTTPDomainMap(), &HTTPSiteMap()}) {
        for (size_t i = 0; i < rows->Count(); i++) {
            const HTTPSLEntry& r = rows->At(i);
            if (r.kind == 1 && strcasecmp(r.hostName, host) == 0) return r.certificateName[0] ? r.certificateName : nullptr;
        }
    }
    return nullptr;
}

bool StopHTTP() {
    if (gModule.stopped) return true;
    if (gModule.running) {
        CfgLog(5, "Shutting down HTTP");
        gModule.running = false;
    } else {
        CfgLog(5, "HTTP shutdown in progress");
    }
    for (size_t i = HTTPListenerTable().Count(); i-- > 0;) {
        HTTPListenerEntry e = HTTPListenerTable().At(i);
        RemoveListener(e.bindAddress, e.port);
    }
    for (const ExtraCertificate& x : gExtras) RemoveListener(x.bindAddress.c_str(), 0);
    gExtras.clear();
    HTTPDomainMap().Clear();
    HTTPSiteMap().Clear();
    HTTPListenerTable().Clear();
    SetSiteCertNameHook(nullptr);
    gModule.state = kHTTPStateOff;
    if (HTTPActiveConnections() > 0) return false;
    // What the rooms forget with the module: no web session outlives it (its keys, tickets and
    // login keys; the records stay with their pooled connections, which release them), and the
    // rule documents are read again at the next start.
    for (const HTTPRoomHooks& room : Rooms())
        if (room.stop) room.stop();
    gModule.stopped = true;
    CfgLog(3, "HTTP shutdown complete");
    return true;
}

uint16_t HTTPModuleState() { return gModule.state; }
uint16_t HTTPPublicChannelState() { return gModule.publicChannelState; }
void HTTPSetPublicChannelState(uint16_t state) {
    gModule.publicChannelState = state;
    gModule.state = state;
    if (state == kHTTPStateOn && gModule.maxPublicSearches > 0 && gModule.publicSearches >= gModule.maxPublicSearches)
        gModule.state = kHTTPStateBusy;
}
int32_t HTTPMaxPublicSearches() { return gModule.maxPublicSearches; }
void HTTPSetMaxPublicSearches(int32_t limit) { gModule.maxPublicSearches = limit; }
int32_t HTTPPublicSearchCount() { return gModule.publicSearches; }
void HTTPCountPublicSearch(int32_t delta) {
    gModule.publicSearches = std::max(0, gModule.publicSearches + delta);
    // Shown busy while the count is at the limit and the public channel works.
    bool full = gModule.maxPublicSearches > 0 && gModule.publicSearches >= gModule.maxPublicSearches;
    if (full && gModule.publicChannelState == kHTTPStateOn) gModule.state = kHTTPStateBusy;
    else if (!full && gModule.state == kHTTPStateBusy) gModule.state = gModule.publicChannelState;
}
void HTTPCheckPublicSearchCount() {
    // Counted searches run on an open connection: with none open, a count left is a leak.
    if (gModule.publicSearches == 0 || HTTPActiveConnections() > 0) return;
    HTTPLog(0, "Sanity error: %d public searches with no connections?!", int(gModule.publicSearches));
    HTTPCountPublicSearch(-gModule.publicSearches);
}
uint64_t HTTPCacheLimit() { return gModule.cacheLimit; }
bool HTTPRunning() { return gModule.running; }
