// The name maps and the directory synchronisation lines that fill them.
#include "mime/name_maps.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "mime/name_trans.h"
#include "name_log.h"
#include "zp/zp_console.h"
#include "zp/zp_string.h"
#include "zp/zp_texthash.h"
#include "zp/zp_log.h"

namespace {

NameMapHooks gHooks;


// A line that begins with "Error" goes to the log at level 0 and to the administrator.
void BuildError(const char* format, ...) ZP_PRINTF(1, 2);
void BuildError(const char* format, ...) {
    char text[1025];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    NameLog(0, "BuildMaps %s", text);
    if (gHooks.storeAdminError) gHooks.storeAdminError(text);
}

void StoreAdmin(const char* text) {
    if (gHooks.storeAdminError) gHooks.storeAdminError(text);
}
void FlushAdmin() {
    if (gHooks.flushAdminErrors) gHooks.flushAdminErrors();
}

template <size_t N>
void CopyTo(char (&dst)[N], const char* src) {
    ZPStrNCopy(dst, src, N - 1);
}

std::string Lower(const char* s) {
    std::string out = s ? s : "";
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::string Trim(std::string s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The entries of a comma-separated list, blanks around them dropped, empty ones left out.
std::vector<std::string> SplitList(const char* list) {
    std::vector<std::string> out;
    std::string text = list ? list : "";
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        std::string e = Trim(text.substr(pos, comma - pos));
        if (!e.empty()) out.push_back(e);
        pos = comma + 1;
    }
    return out;
}

int CompareAlias(const tAliasEntry& a, uint32_t hash, const char* text) {
    if (a.hash != hash) return a.hash < hash ? -1 : 1;
    return strcasecmp(a.text.c_str(), text);
}
bool AliasLess(const tAliasEntry& a, const tAliasEntry& b) { return CompareAlias(a, b.hash, b.text.c_str()) < 0; }

int CompareDomain(const AliasByDomain& a, uint32_t hash, const char* name) {
    if (a.hash != hash) return a.hash < hash ? -1 : 1;
    return strcasecmp(a.domain.c_str(), name);
}

bool NameKeyLess(const tNameSiteKey& a, const tNameSiteKey& b) {
    if (a.siteHash != b.siteHash) return a.siteHash < b.siteHash;
    return a.nameHash < b.nameHash;
}
bool CIDKeyLess(const tCIDKey& a, const tCIDKey& b) {
    if (int32_t(a.CID) != int32_t(b.CID)) return int32_t(a.CID) < int32_t(b.CID);
    return a.index < b.index;
}

tNameSiteKey KeyOf(const tDirName& r, int32_t index) {
    return tNameSiteKey{HashStr(Lower(r.site).c_str()), HashStr(Lower(r.name).c_str()), index};
}

// A domain that stands for the primary domain: none, the local address (bare or bracketed) or the
// primary domain itself.
bool IsPrimaryDomain(const char* domain) {
    const NameTransSettings& s = NameTransConfig();
    if (!domain || !*domain) return true;
    if (strcmp(domain, s.localAddress) == 0 || strcmp(domain, s.localAddressBracketed) == 0) return true;
    return strcasecmp(domain, s.primaryDomain) == 0;
}

}  // namespace

void SetNameMapHooks(const NameMapHooks& hooks) { gHooks = hooks; }
NameMapHooks GetNameMapHooks() { return gHooks; }

void tDirSite::Clear() { std::memset(this, 0, sizeof *this); }

bool tAliasEntry::Set(const char* alias, int32_t fullyQualified) {
    if (!alias) return false;
    text = Lower(alias);
    hash = HashStr(text.c_str());
    fq = fullyQualified;
    index = -1;
    return true;
}

void tAliasEntry::Clear() {
    text.clear();
    hash = 0;
    fq = 0;
    index = -1;
}

void AliasByDomain::SetName(const char* name) {
    domain = Lower(name);
    hash = HashStr(domain.c_str());
}

tAliasEntry* AliasByDomain::Find(const char* alias) {
    if (!alias) return nullptr;
    std::string key = Lower(alias);
    uint32_t h = HashStr(key.c_str());
    if (sorted) {
        auto it = std::lower_bound(entries.begin(), entries.end(), 0, [&](const tAliasEntry& e, int) {
            return CompareAlias(e, h, key.c_str()) < 0;
        });
        if (it != entries.end() && CompareAlias(*it, h, key.c_str()) == 0) return &*it;
        return nullptr;
    }
    for (tAliasEntry& e : entries)
        if (CompareAlias(e, h, key.c_str()) == 0) return &e;
    return nullptr;
}

int32_t AliasByDomain::Add(tAliasEntry* entry) {
    if (!entry) return kNameErrBadArg;
    if (tAliasEntry* held = Find(entry->text.c_str())) {
        if (held->index != entry->index) {
            entry->index = held->index;
            entry->fq = held->fq;
            return kNameErrTooLong;
        }
        return 0;
    }
    try {
        if (sorted) {
            auto it = std::upper_bound(entries.begin(), entries.end(), *entry, AliasLess);
            entries.insert(it, std::move(*entry));
        } else {
            entries.push_back(std::move(*entry));
        }
    } catch (const std::bad_alloc&) {
        NameLog(0, "Out of memory growing domain %s alias bag (%d->%d)", domain.empty() ? "???" : domain.c_str(),
             int(entries.size()), int(entries.size() + 1));
        NameLog(0, "AliasByDomain::Add: Unable to allocate space to add alias for user offset %d (reason %d)",
             int(entry->index), 1002);
        return 1002;
    }
    entry->Clear();
    return 0;
}

void AliasByDomain::Remove(const char* alias) {
    tAliasEntry* e = Find(alias);
    if (e) entries.erase(entries.begin() + (e - entries.data()));
}

void AliasByDomain::Sort() {
    if (sorted) return;
    std::stable_sort(entries.begin(), entries.end(), AliasLess);
    sorted = true;
}

void AliasByDomain::Clear() {
    entries.clear();
    entries.shrink_to_fit();
    sorted = false;
}

// ---- lookups ------------------------------------------------------------------------------------

CNameMaps& NameMaps() {
    static CNameMaps* maps = new CNameMaps;
    return *maps;
}

bool CNameMaps::FindByCID(uint32_t cid, tDirName** out) {
    if (!built || cidMap.empty()) return false;
    auto it = std::lower_bound(cidMap.begin(), cidMap.end(), tCIDKey{cid, INT32_MIN}, CIDKeyLess);
    if (it == cidMap.end() || it->CID != cid) return false;
    if (it->index < 0 || size_t(it->index) >= users.size()) return false;
    tDirName& r = users[size_t(it->index)];
    if (r.CID != cid || !r.name[0]) return false;
    if (out) *out = &r;
    return true;
}

bool CNameMaps::FindByNameSite(const char* name, const char* site, tDirName** out) {
    if (!name || !*name || !built || nameSiteMap.empty()) return false;
    const char* s = site && *site ? site : NameTransConfig().primarySite;
    tNameSiteKey key{HashStr(Lower(s).c_str()), HashStr(Lower(name).c_str()), 0};
    auto it = std::lower_bound(nameSiteMap.begin(), nameSiteMap.end(), key, NameKeyLess);
    tDirName* caseless = nullptr;
    for (; it != nameSiteMap.end() && it->siteHash == key.siteHash && it->nameHash == key.nameHash; ++it) {
        if (it->index < 0 || size_t(it->index) >= users.size()) continue;
        tDirName& r = users[size_t(it->index)];
        if (!r.name[0] || strcasecmp(r.name, name) != 0 || strcasecmp(r.site, s) != 0) continue;
        if (strcmp(r.name, name) == 0 && strcmp(r.site, s) == 0) {
            if (out) *out = &r;
            return true;
        }
        if (!caseless) caseless = &r;
    }
    if (!caseless) return false;
    if (out) *out = caseless;
    return true;
}

bool CNameMaps::FindSite(const char* name, tDirSite** out) {
    if (sites.empty()) return false;
    const char* n = name ? name : NameTransConfig().primarySite;
    for (tDirSite& s : sites)
        if (strcmp(s.name, n) == 0) {
            if (out) *out = &s;
            return true;
        }
    return false;
}

bool CNameMaps::FindSiteByDomain(const char* domain, tDirSite** out) {
    if (sites.empty()) return false;
    if (IsPrimaryDomain(domain)) {
        if (out) *out = &sites[0];
        return true;
    }
    for (tDirSite& s : sites)
        for (const std::string& d : SplitList(s.domains))
            if (strcasecmp(d.c_str(), domain) == 0) {
                if (out) *out = &s;
                return true;
            }
    return false;
}

AliasByDomain* CNameMaps::GetDomainAliasList(const char* domain, bool create) {
    AliasByDomain key;
    key.SetName(domain ? domain : NameTransConfig().primaryDomain);
    auto it = std::lower_bound(domains.begin(), domains.end(), 0, [&](const AliasByDomain& d, int) {
        return CompareDomain(d, key.hash, key.domain.c_str()) < 0;
    });
    if (it != domains.end() && CompareDomain(*it, key.hash, key.domain.c_str()) == 0) return &*it;
    if (!create) return nullptr;
    try {
        it = domains.insert(it, std::move(key));
    } catch (const std::bad_alloc&) {
        NameLog(0, "GetDomainAliasList: Out of memory growing domain list (%d->%d).", int(domains.size()),
             int(domains.size() + 1));
        return nullptr;
    }
    return &*it;
}

bool CNameMaps::FindAlias(const char* alias, const char* domain, tDirName** out) {
    if (!built || domains.empty() || !alias || !*alias) return false;
    AliasByDomain* list = GetDomainAliasList(IsPrimaryDomain(domain) ? nullptr : domain, false);
    if (!list) return false;
    tAliasEntry* e = list->Find(alias);
    if (!e || e->index < 0 || size_t(e->index) >= users.size() || !users[size_t(e->index)].name[0]) return false;
    if (out) *out = &users[size_t(e->index)];
    return true;
}

bool CNameMaps::FindAliasAnyDomain(const char* alias, tDirName** out) {
    if (!built || !alias || !*alias) return false;
    for (AliasByDomain& d : domains) {
        tAliasEntry* e = d.Find(alias);
        if (e && !e->fq && e->index >= 0 && size_t(e->index) < users.size() && users[size_t(e->index)].name[0]) {
            if (out) *out = &users[size_t(e->index)];
            return true;
        }
    }
    return false;
}

void CNameMaps::Clear() {
    users.clear();
    users.shrink_to_fit();
    resyncUsers.clear();
    sites.clear();
    resyncSites.clear();
    cidMap.clear();
    nameSiteMap.clear();
    domains.clear();
    clearedCount = 0;
    firstCleared = -1;
    built = false;
    primaryShared = false;
    rebuildDeferred = false;
    pending = tImportAccount{};
    state = kMapsEmpty;
}

void ClearNameMaps() { NameMaps().Clear(); }

std::string CNameMaps::Dump() {
    std::string out;
    char line[2048];
    auto put = [&](const std::string& s) { out += s; };
    if (state == kMapsEmpty || state == kMapsInitialSync) {
        snprintf(line, sizeof line, "Name translation tables not initialised (current state %d)\n", int(state));
        return line;
    }
    put("=======================\nName Translation Tables\n=======================\n\n");
    snprintf(line, sizeof line, "Rivorovovu Site List%s:\n--------------------%s\n", primaryShared ? "*" : "",
             primaryShared ? "-" : "");
    put(line);
    put("Index, Flag,     MG Site Name,      Domain Name, Postmaster\n");
    for (size_t i = 0; i < sites.size(); i++) {
        snprintf(line, sizeof line, "%5d, %04X, %16s, %16s, (default)\n", int(i), unsigned(sites[i].flags),
                 sites[i].name, sites[i].domains);
        put(line);
    }
    put("\nDirectory Name List:\n-------------------\n");
    put("Index ,  Client ID, Flag,                      MG Dir Name,     MG Site Name, Aliases\n");
    for (size_t i = 0; i < users.size(); i++) {
        const tDirName& r = users[i];
        if (!r.name[0]) continue;
        snprintf(line, sizeof line, "%6d, %10d, %04X, %32s, %16s, %s\n", int(i), int(r.CID), unsigned(r.flags), r.name,
                 r.site, r.aliases);
        put(line);
    }
    put("\nDomain List:\n-----------\n Domain:                           DirName,     Hash, FQDN, Alias\n");
    for (const AliasByDomain& d : domains) {
        bool first = true;
        for (const tAliasEntry& e : d.entries) {
            if (first) snprintf(line, sizeof line, "%s%32s:", d.sorted ? " " : "*", d.domain.c_str());
            else snprintf(line, sizeof line, "%34s", "");
            put(line);
            snprintf(line, sizeof line, " %7d, %08lX,    %c, %s\n", int(e.index), static_cast<unsigned long>(e.hash),
                     e.fq ? 'y' : 'n', e.text.c_str());
            put(line);
            first = false;
        }
    }
    put("\n=======================\nEnd of Name Tables\n=======================\n");
    return out;
}

void DumpNameTables() {
    std::string text = NameMaps().Dump();
    ZPConsolePrintf("%s", text.c_str());
}

// ---- synchronisation lines ---------------------------------------------------------------------

const char* NextSyncField(const char* pos, char* out, size_t size) {
    size_t n = 0;
    if (!pos) {
        if (out && size) out[0] = 0;
        return pos;
    }
    while (*pos && *pos != '\t' && *pos != '\r' && *pos != '\n') {
        if (out && n + 1 < size) out[n++] = *pos;
        pos++;
    }
    if (out && size) out[n] = 0;
    if (*pos) pos++;
    return pos;
}

namespace {

int32_t SyncNumber(const char* text) {
    if (!text || !*text) return 0;
    return int32_t(strtol(text, nullptr, 10));
}

}  // namespace

int32_t StringToDirName(const char* fields, tDirName* record, bool remote) {
    if (!fields || !record) return kNameErrBadArg;
    char number[11], flags[11];
    std::memset(record, 0, sizeof *record);
    const char* p = NextSyncField(fields, record->name, sizeof record->name);
    p = NextSyncField(p, record->aliases, sizeof record->aliases);
    p = NextSyncField(p, record->site, sizeof record->site);
    if (remote) p = NextSyncField(p, nullptr, 0);
    p = NextSyncField(p, number, sizeof number);
    NextSyncField(p, flags, sizeof flags);
    if (!record->name[0]) {
        NameLog(0, "StringToDirName: Synch line missing user name.");
        return kNameErrTooLong;
    }
    if (!record->site[0]) {
        NameLog(0, "StringToDirName: Synch line for \"%s\" missing site name", record->name);
        return kNameErrTooLong;
    }
    if (record->site[0] == '.') CopyTo(record->site, NameTransConfig().primarySite);
    record->CID = uint32_t(SyncNumber(number));
    if (!flags[0]) {
        record->flags = kDirMailEnabled;
    } else {
        int32_t f = SyncNumber(flags);
        if (f & 1) record->flags |= kDirMailEnabled;
        if (f & 2) record->flags |= kDirWebEnabled;
    }
    if (remote) record->flags |= kDirRemote;
    return 0;
}

int32_t StringToConfAlias(const char* fields, tDirName* record) {
    if (!fields || !record) return kNameErrBadArg;
    char number[11];
    std::memset(record, 0, sizeof *record);
    const char* p = NextSyncField(fields, record->name, sizeof record->name);
    p = NextSyncField(p, record->aliases, sizeof record->aliases);
    p = NextSyncField(p, record->site, sizeof record->site);
    NextSyncField(p, number, sizeof number);
    if (!record->name[0]) {
        NameLog(0, "StringToConfAlias: Synch line missing conference name");
        return kNameErrTooLong;
    }
    if (!record->site[0]) {
        NameLog(0, "StringToConfAlias: Synch line for %s has no site name", record->name);
        return kNameErrTooLong;
    }
    if (!number[0]) {
        NameLog(0, "StringToConfAlias: Synch line for %s has no client ID", record->name);
        return kNameErrTooLong;
    }
    if (record->site[0] == '.') CopyTo(record->site, NameTransConfig().primarySite);
    record->CID = uint32_t(SyncNumber(number));
    record->flags = kDirConference;
    if (!SplitList(record->aliases).empty()) record->flags |= kDirMailEnabled;
    return 0;
}

int32_t StringToDirSite(char kind, const char* fields, tDirSite* site) {
    if (!fields || !site) return kNameErrBadArg;
    char number[11];
    site->Clear();
    const char* p = NextSyncField(fields, site->name, sizeof site->name);
    p = NextSyncField(p, site->domains, sizeof site->domains);
    NextSyncField(p, number, sizeof number);
    if (!site->name[0]) {
        NameLog(0, "StringToDirSite: Synch line missing site name");
        return kNameErrTooLong;
    }
    if (!site->domains[0]) {
        NameLog(0, "StringToDirSite: Site %s (%c) has no domain", site->name, kind);
        return kNameErrTooLong;
    }
    if (strcmp(site->domains, ".") == 0) CopyTo(site->domains, NameTransConfig().primaryDomain);
    if (kind == 'O') site->flags |= kSiteOther;
    if (kind == 'S') site->CID = uint32_t(SyncNumber(number));
    return 0;
}

int32_t StringToExtMailAcct(const char* fields, tImportAccount* a) {
    if (!fields || !a) return kNameErrBadArg;
    char type[25], icon[25], extra[25];
    const char* p = NextSyncField(fields, a->hostName, sizeof a->hostName);
    p = NextSyncField(p, a->UID, sizeof a->UID);
    p = NextSyncField(p, a->password, sizeof a->password);
    p = NextSyncField(p, a->userAddress, sizeof a->userAddress);
    p = NextSyncField(p, type, sizeof type);
    p = NextSyncField(p, icon, sizeof icon);
    NextSyncField(p, extra, sizeof extra);
    if (!a->UID[0]) {
        NameLog(0, "StringToExtMailAcct: Missing account name for %s", a->userName);
        return kNameErrTooLong;
    }
    if (!a->userAddress[0]) {
        NameLog(0, "StringToExtMailAcct: Missing user address for %s", a->userName);
        return kNameErrTooLong;
    }
    if (!type[0]) {
        NameLog(0, "StringToExtMailAcct: Missing account type for %s", a->userName);
        return kNameErrTooLong;
    }
    a->Type = SyncNumber(type);
    a->IconID = int16_t(SyncNumber(icon));
    a->extra = int16_t(SyncNumber(extra));
    // host[:port][/path]: the port is taken out, a path after it stays.
    char* host = a->hostName;
    if (char* colon = strrchr(host, ':')) {
        a->Port = uint16_t(SyncNumber(colon + 1));
        char* slash = strchr(host, '/');
        if (slash && slash > colon) memmove(colon, slash, strlen(slash) + 1);
        else *colon = 0;
    }
    return 0;
}

void CNameMaps::StartSync() {
    LoadNameTranslationConfig();
    const NameTransSettings& cfg = NameTransConfig();
    std::vector<tDirSite>* table;
    if (state == kMapsReady) {
        state = kMapsReSync;
        resyncSites.clear();
        resyncUsers.clear();
        resyncSites.reserve(sites.size());
        table = &resyncSites;
    } else {
        state = kMapsInitialSync;
        sites.clear();
        sites.reserve(25);
        table = &sites;
    }
    tDirSite primary;
    primary.Clear();
    CopyTo(primary.name, cfg.primarySite);
    CopyTo(primary.domains, cfg.primaryDomain);
    primary.flags = kSitePrimary;
    table->push_back(primary);
    NameLog(3, "Started %sSync, primary site is %s/%s", state == kMapsInitialSync ? "Initial " : "Re", cfg.primarySite,
         cfg.primaryDomain);
}

int32_t CNameMaps::AddSite(tDirSite* site) {
    std::vector<tDirSite>& table = state == kMapsReSync ? resyncSites : sites;
    try {
        table.push_back(*site);
    } catch (const std::bad_alloc&) {
        NameLog(0, "AddSite: Out of memory trying to grow site bag (%d->%d)", int(table.size()), int(table.size() + 1));
        return 1002;
    }
    site->Clear();
    return 0;
}

int32_t CNameMaps::ProcessSyncLine(const char* line) {
    if (state == kMapsEmpty) StartSync();
    if (!line) return BuildMaps();
    const int lineLevel = state == kMapsReady ? 1 : 5;
    if (gLogModules[kLogMGNmTrns].level >= lineLevel) NameLog(lineLevel, "%s", LogEscapeText(line, 1100).c_str());
    const char kind = line[0];
    const char* fields = line[0] && line[1] ? line + 2 : line + strlen(line);
    auto forEachList = [&](void (*f)(int, const tImportAccount&)) {
        if (f)
            for (int list = 0; list < 3; list++) f(list, pending);
    };
    switch (kind) {
        case '*': {
            pending = tImportAccount{};
            const char* p = line + 1;
            while (*p == ' ') p++;
            char number[11];
            NextSyncField(p, number, sizeof number);
            pending.CID = uint32_t(SyncNumber(number));
            if (!pending.CID) {
                NameLog(1, "Error %d processing delete sync line \"%s\".", int(kNameErrTooLong),
                     LogEscapeText(line, 200).c_str());
                return 0;
            }
            forEachList(gHooks.importRemoveUser);
            RemoveAlias(pending.CID);
            RemoveSiteByCID(pending.CID);
            return 0;
        }
        case 'A':
        case 'R': {
            tDirName r;
            pending = tImportAccount{};
            int32_t rc = StringToDirName(fields, &r, kind == 'R');
            if (rc) {
                NameLog(1, "Error %d processing user sync line \"%s\".", int(rc), LogEscapeText(line, 200).c_str());
                return rc;
            }
            AddAlias(r);
            CopyTo(pending.userName, r.name);
            CopyTo(pending.siteName, r.site);
            pending.CID = r.CID;
            if (state != kMapsInitialSync) forEachList(gHooks.importRemoveUser);
            return 0;
        }
        case 'C': {
            tDirName r;
            int32_t rc = StringToConfAlias(fields, &r);
            if (rc) {
                NameLog(1, "Error %d processing conference sync line \"%s\".", int(rc), LogEscapeText(line, 200).c_str());
                return rc;
            }
            if (!SplitList(r.aliases).empty()) AddAlias(r);
            else RemoveAlias(r.CID);
            return 0;
        }
        case 'G':
        case 'O':
        case 'S': {
            tDirSite s;
            int32_t rc = StringToDirSite(kind, fields, &s);
            if (rc) {
                NameLog(1, "Error %d processing site sync line \"%s\".", int(rc), LogEscapeText(line, 200).c_str());
                return rc;
            }
            return state == kMapsReady ? ChangeSite(s) : AddSite(&s);
        }
        case 'M': {
            pending.hostName[0] = 0;
            pending.Port = 0;
            pending.IconID = 0;
            pending.extra = 0;
            pending.userAddress[0] = 0;
            pending.password[0] = 0;
            pending.UID[0] = 0;
            int32_t rc = StringToExtMailAcct(fields, &pending);
            if (rc) {
                NameLog(1, "Error %d processing import sync line \"%s\".", int(rc), LogEscapeText(line, 200).c_str());
                return rc;
            }
            if (!pending.userName[0]) {
                NameLog(0, "Import account '%s' is associated with a missing/corrupted alias entry.",
                     LogEscapeText(pending.UID).c_str());
                return 0;
            }
            if (pending.hostName[0] == '!') pending.Type = 2;
            static const uint16_t kPorts[3] = {110, 143, 80};
            if (pending.Type < 0 || pending.Type > 2) {
                NameLog(0, "External mail account for %s has invalid type %d", pending.userName, int(pending.Type));
                return 0;
            }
            if (!pending.Port) pending.Port = kPorts[pending.Type];
            bool ok = !gHooks.importAdd || gHooks.importAdd(pending.Type, pending);
            if (pending.Type == 0) {
                if (ok) NameLog(2, "Added POP3 account '%s' on host '%s'.", pending.UID, pending.hostName);
                else NameLog(0, "Out of memory adding POP3 account '%s'.", pending.UID);
            } else if (pending.Type == 1) {
                if (ok) NameLog(2, "Added IMAP account '%s' on host '%s'.", pending.UID, pending.hostName);
                else NameLog(0, "Out of memory adding IMAP account '%s'.", pending.UID);
            } else {
                if (ok) NameLog(2, "Added HTTP site '%s' for user '%s'", pending.hostName, pending.userName);
                else NameLog(0, "Out of memory adding HTTP site '%s' for user '%s'.", pending.hostName, pending.userName);
            }
            return 0;
        }
        default:
            NameLog(1, "Unknown sync line kind passed over");
            return 0;
    }
}

int32_t NameSyncLine(const char* line, bool live) {
    CNameMaps& m = NameMaps();
    if (!live && !m.IsSyncing()) m.StartSync();
    return m.ProcessSyncLine(line);
}

int32_t NameSyncEnd() { return NameSyncLine(nullptr, false); }

// ---- building ----------------------------------------------------------------------------------

bool CNameMaps::SiteForRecord(const tDirName& r, tDirSite** out) {
    *out = nullptr;
    if (FindSite(r.site, out)) return true;
    if (primaryShared || !(r.flags & kDirRemote)) {
        if (!sites.empty() && (sites[0].flags & kSitePrimary)) {
            *out = &sites[0];
            return true;
        }
        return false;
    }
    return true;  // a remote user of an unknown site: no site, no plain aliases
}

namespace {

// The domains a plain alias of a site holds in: every entry of the site's list.
std::vector<std::string> SiteDomains(const tDirSite* site) {
    return site ? SplitList(site->domains) : std::vector<std::string>{};
}

}  // namespace

void CNameMaps::UnregisterAliases(int32_t index, const tDirSite* site) {
    // Only entries that name this record leave a list: an alias another record won stays.
    const tDirName& r = users[size_t(index)];
    auto drop = [&](const char* domain, const std::string& alias) {
        AliasByDomain* list = GetDomainAliasList(IsPrimaryDomain(domain) ? nullptr : domain, false);
        if (!list) return;
        tAliasEntry* e = list->Find(alias.c_str());
        if (e && e->index == index) list->Remove(alias.c_str());
    };
    for (const std::string& alias : SplitList(r.aliases)) {
        size_t at = alias.find('@');
        if (at != std::string::npos) {
            if (at + 1 < alias.size()) drop(alias.c_str() + at + 1, alias.substr(0, at));
        } else {
            for (const std::string& d : SiteDomains(site)) drop(d.c_str(), alias);
        }
    }
}

int32_t CNameMaps::RegisterAliases(int32_t index, const tDirSite* site) {
    const tDirName& r = users[size_t(index)];
    int32_t result = 0;
    auto add = [&](const char* domain, const std::string& alias, int32_t fq) {
        AliasByDomain* list = GetDomainAliasList(IsPrimaryDomain(domain) ? nullptr : domain, true);
        tAliasEntry e;
        if (!list || !e.Set(alias.c_str(), fq)) {
            NameLog(0, "Out of memory trying to add alias '%s' for CID %lu to domain '%s'", alias.c_str(),
                 static_cast<unsigned long>(r.CID), domain);
            result = 1002;
            return;
        }
        e.index = index;
        if (list->Add(&e) != kNameErrTooLong) return;
        if (e.index < 0 || size_t(e.index) >= users.size()) {
            NameLog(0, "Sanity error: Cannot assign %salias \"%s@%s\" to \"%s,%s\" [CID=%lu], conflict reported with OOB offset %lu",
                 fq ? "FQ " : "", alias.c_str(), domain, r.name, r.site, static_cast<unsigned long>(r.CID),
                 static_cast<unsigned long>(uint32_t(e.index)));
            return;
        }
        const tDirName& h = users[size_t(e.index)];
        NameLog(0, "Warning: Cannot assign %salias \"%s@%s\" to \"%s,%s\" [CID=%lu], %salias already assigned to \"%s,%s\" [CID=%lu]",
             fq ? "FQ " : "", alias.c_str(), domain, r.name, r.site, static_cast<unsigned long>(r.CID),
             e.fq ? "FQ " : "", h.name, h.site, static_cast<unsigned long>(h.CID));
    };
    for (const std::string& alias : SplitList(r.aliases)) {
        size_t at = alias.find('@');
        if (at != std::string::npos) {
            if (at > 0 && at + 1 < alias.size()) add(alias.c_str() + at + 1, alias.substr(0, at), 1);
        } else {
            for (const std::string& d : SiteDomains(site)) add(d.c_str(), alias, 0);
        }
    }
    return result;
}

void CNameMaps::InsertKeys(int32_t index) {
    const tDirName& r = users[size_t(index)];
    tNameSiteKey k = KeyOf(r, index);
    nameSiteMap.insert(std::upper_bound(nameSiteMap.begin(), nameSiteMap.end(), k, NameKeyLess), k);
    if (r.CID) {
        tCIDKey c{r.CID, index};
        cidMap.insert(std::upper_bound(cidMap.begin(), cidMap.end(), c, CIDKeyLess), c);
    }
}

int32_t CNameMaps::AddAlias(const tDirName& record) {
    if (state != kMapsReady) {
        std::vector<tDirName>& bag = state == kMapsReSync ? resyncUsers : users;
        try {
            if (bag.size() == bag.capacity()) bag.reserve(bag.empty() ? 100 : bag.capacity() * 11 / 10);
            bag.push_back(record);
        } catch (const std::bad_alloc&) {
            NameLog(0, "Out of memory growing directory name bag (%d->%d)", int(bag.capacity()),
                 int(bag.capacity() * 11 / 10));
            return 1002;
        }
        return 0;
    }
    tDirSite* site = nullptr;
    if (!SiteForRecord(record, &site)) return 1002;
    tDirName* existing = nullptr;
    if (record.CID) FindByCID(record.CID, &existing);
    if (!existing && FindByNameSite(record.name, record.site, &existing)) {
        if (existing->CID && record.CID && existing->CID != record.CID) existing = nullptr;
    }
    int32_t index;
    if (existing) {
        index = int32_t(existing - users.data());
        tDirSite* oldSite = nullptr;
        SiteForRecord(*existing, &oldSite);
        UnregisterAliases(index, oldSite);
        auto key = std::find_if(nameSiteMap.begin(), nameSiteMap.end(),
                                [&](const tNameSiteKey& k) { return k.index == index; });
        if (key == nameSiteMap.end()) {
            NameLog(1, "AddAlias: name/site map has missing entry (CID %lu)", static_cast<unsigned long>(existing->CID));
            users[size_t(index)] = record;
            return BuildMaps();
        }
        if (strcmp(existing->site, record.site) != 0 || strcmp(existing->name, record.name) != 0) {
            nameSiteMap.erase(key);
            tNameSiteKey k = KeyOf(record, index);
            nameSiteMap.insert(std::upper_bound(nameSiteMap.begin(), nameSiteMap.end(), k, NameKeyLess), k);
        }
        if (existing->CID != record.CID) {
            cidMap.erase(std::remove_if(cidMap.begin(), cidMap.end(), [&](const tCIDKey& c) { return c.index == index; }),
                         cidMap.end());
            if (record.CID) {
                tCIDKey c{record.CID, index};
                cidMap.insert(std::upper_bound(cidMap.begin(), cidMap.end(), c, CIDKeyLess), c);
            }
        }
        users[size_t(index)] = record;
    } else {
        try {
            if (firstCleared >= 0 && size_t(firstCleared) < users.size()) {
                index = firstCleared;
                users[size_t(index)] = record;
                clearedCount--;
                firstCleared = -1;
                for (size_t i = size_t(index) + 1; i < users.size(); i++)
                    if (!users[i].name[0]) {
                        firstCleared = int32_t(i);
                        break;
                    }
                if (firstCleared < 0) clearedCount = 0;
            } else {
                if (users.size() == users.capacity()) users.reserve(users.empty() ? 100 : users.capacity() * 11 / 10);
                users.push_back(record);
                index = int32_t(users.size() - 1);
            }
            InsertKeys(index);
        } catch (const std::bad_alloc&) {
            NameLog(0, "Out of memory growing mailbox/site key map (%d->%d)", int(nameSiteMap.size()),
                 int(nameSiteMap.size() + 1));
            return 1002;
        }
    }
    return RegisterAliases(index, site);
}

void CNameMaps::RemoveAlias(uint32_t cid) {
    NameLog(2, "Received delete request for CID %lu", static_cast<unsigned long>(cid));
    if (state == kMapsReSync)
        resyncUsers.erase(std::remove_if(resyncUsers.begin(), resyncUsers.end(),
                                         [&](const tDirName& r) { return r.CID == cid; }),
                          resyncUsers.end());
    if (!built || !cid) return;
    bool rebuild = false;
    int32_t index = -1;
    auto it = std::lower_bound(cidMap.begin(), cidMap.end(), tCIDKey{cid, INT32_MIN}, CIDKeyLess);
    bool hadKey = it != cidMap.end() && it->CID == cid;
    if (hadKey) {
        if (it->index >= 0 && size_t(it->index) < users.size() && users[size_t(it->index)].CID == cid &&
            users[size_t(it->index)].name[0])
            index = it->index;
        cidMap.erase(it);
    }
    if (index < 0) {
        for (size_t i = 0; i < users.size(); i++)
            if (users[i].name[0] && users[i].CID == cid) {
                index = int32_t(i);
                NameLog(1, "RemoveAlias: CID Map has missing key %d", int(cid));
                rebuild = true;
                break;
            }
        if (index < 0 && hadKey) {
            NameLog(1, "RemoveAlias: CID Map has corrupt key %d", int(cid));
            rebuild = true;
        }
    }
    if (index >= 0) {
        tDirName gone = users[size_t(index)];
        tDirSite* site = nullptr;
        SiteForRecord(gone, &site);
        UnregisterAliases(index, site);
        nameSiteMap.erase(std::remove_if(nameSiteMap.begin(), nameSiteMap.end(),
                                         [&](const tNameSiteKey& k) { return k.index == index; }),
                          nameSiteMap.end());
        cidMap.erase(std::remove_if(cidMap.begin(), cidMap.end(), [&](const tCIDKey& c) { return c.index == index; }),
                     cidMap.end());
        if (size_t(index) + 1 == users.size()) {
            users.pop_back();
        } else {
            users[size_t(index)].name[0] = 0;
            clearedCount++;
            if (firstCleared < 0 || index < firstCleared) firstCleared = index;
            if (clearedCount > int32_t(users.size() / 10)) {
                NameLog(2, "RemoveAlias: Name map now has %d deleted entries (out of %d), rebuilding for efficiency.",
                     int(clearedCount), int(users.size()));
                rebuild = true;
            }
        }
    }
    if (!rebuild) return;
    if (state == kMapsReSync) {
        // The re-synchronisation goes on: only the live maps are compacted and indexed again, so a
        // half-received directory never becomes live.
        BuildIndexes(false);
        rebuildDeferred = true;
        return;
    }
    BuildMaps();
}

bool CNameMaps::RemoveSiteByCID(uint32_t cid) {
    if (!cid) return false;
    for (size_t i = 0; i < sites.size(); i++)
        if (sites[i].CID == cid) {
            sites.erase(sites.begin() + long(i));
            return true;
        }
    return false;
}

int32_t CNameMaps::ChangeSite(const tDirSite& line) {
    NameTransSettings& cfg = NameTransConfigMutable();
    tDirSite* target = nullptr;
    bool taken = false;
    for (tDirSite& s : sites) {
        if (strcmp(s.name, line.name) == 0) {
            target = &s;
            break;
        }
        if (strcmp(s.domains, line.domains) == 0) taken = true;
    }
    if (target && strcasecmp(target->domains, line.domains) == 0) {
        *target = line;
        if (target == &sites[0]) target->flags |= kSitePrimary;
        return 0;
    }
    if (!target) {
        if (taken) return 0;
        tDirSite copy = line;
        int32_t rc = AddSite(&copy);
        if (rc) return rc;
    } else {
        std::string oldText = target->domains;
        if (target->flags & kSitePrimary) {
            // The primary site's domain is the primary domain: sites that share it follow.
            if (primaryShared)
                for (tDirSite& s : sites)
                    if (&s != target && strcasecmp(s.domains, oldText.c_str()) == 0) CopyTo(s.domains, line.domains);
            CopyTo(cfg.primaryDomain, SplitList(line.domains).empty() ? line.domains
                                                                      : SplitList(line.domains)[0].c_str());
        }
        uint8_t keep = target->flags & kSitePrimary;
        *target = line;
        target->flags |= keep;
    }
    // The alias lists follow the new site table: every plain alias moves to the site's current
    // domains, and contested aliases are settled as in a build.
    int32_t rc = BuildIndexes(false);
    FlushAdmin();
    return rc;
}

// Sites: duplicates and contested domains.
void CNameMaps::SettleSites(const NameTransSettings& cfg) {
    for (size_t i = 1; i < sites.size(); i++) {
        for (size_t j = i + 1; j < sites.size();) {
            if (strcmp(sites[i].name, sites[j].name) == 0) {
                BuildError("Error: Duplicate site \"%s\".", sites[j].name);
                sites.erase(sites.begin() + long(j));
                continue;
            }
            std::vector<std::string> mine = SplitList(sites[i].domains);
            std::string kept;
            for (const std::string& d : SplitList(sites[j].domains)) {
                bool keep = true;
                if (strcasecmp(d.c_str(), cfg.primaryDomain) != 0) {
                    for (const std::string& m : mine)
                        if (strcasecmp(m.c_str(), d.c_str()) == 0) {
                            BuildError("Error: Site \"%s\" has conflict for domain \"%s\" with site \"%s\".",
                                       sites[j].name, d.c_str(), sites[i].name);
                            keep = false;
                            break;
                        }
                }
                if (keep) kept += (kept.empty() ? "" : ",") + d;
            }
            if (kept.empty()) {
                BuildError("Error: Site \"%s\" has no valid domain names (all names were in conflict).",
                           sites[j].name);
                sites.erase(sites.begin() + long(j));
                continue;
            }
            CopyTo(sites[j].domains, kept.c_str());
            j++;
        }
    }
    // A later site that lists the primary domain beside the first one shares it.
    for (size_t j = 1; j < sites.size(); j++) {
        if (sites[j].flags & kSiteOther) continue;
        if (strcmp(sites[j].name, cfg.primarySite) == 0) continue;
        for (const std::string& d : SplitList(sites[j].domains))
            if (strcasecmp(d.c_str(), cfg.primaryDomain) == 0) primaryShared = true;
    }

}

// Client ids (the earlier record keeps a contested id) and the name and site keys.
void CNameMaps::BuildClientIDMaps() {
    cidMap.reserve(users.size());
    for (size_t i = 0; i < users.size(); i++)
        if (users[i].CID) cidMap.push_back(tCIDKey{users[i].CID, int32_t(i)});
    std::sort(cidMap.begin(), cidMap.end(), CIDKeyLess);
    size_t out = 0;
    for (size_t i = 0; i < cidMap.size(); i++) {
        if (out > 0 && cidMap[out - 1].CID == cidMap[i].CID) {
            const tDirName& later = users[size_t(cidMap[i].index)];
            const tDirName& earlier = users[size_t(cidMap[out - 1].index)];
            BuildError("Error: User (%s,%s) has client id conflict (%lu) with user (%s,%s).", later.name,
                       later.site, static_cast<unsigned long>(later.CID), earlier.name, earlier.site);
            continue;
        }
        cidMap[out++] = cidMap[i];
    }
    cidMap.resize(out);

    nameSiteMap.reserve(users.size());
    for (size_t i = 0; i < users.size(); i++) nameSiteMap.push_back(KeyOf(users[i], int32_t(i)));
    std::stable_sort(nameSiteMap.begin(), nameSiteMap.end(), NameKeyLess);

}

// Alias lists, unsorted while they fill. Returns 1002 when a list cannot be made.
int32_t CNameMaps::FillAliasLists(const NameTransSettings& cfg) {
    if (!sites.empty()) GetDomainAliasList(nullptr, true);
    for (size_t i = 0; i < users.size(); i++) {
        const tDirName& r = users[i];
        tDirSite* site = nullptr;
        bool known = FindSite(r.site, &site);
        for (const std::string& alias : SplitList(r.aliases)) {
            std::vector<std::pair<std::string, int32_t>> targets;
            size_t at = alias.find('@');
            std::string local = alias;
            if (at != std::string::npos) {
                if (at == 0 || at + 1 >= alias.size()) continue;
                local = alias.substr(0, at);
                targets.push_back({alias.substr(at + 1), 1});
            } else if (known) {
                for (const std::string& d : SplitList(site->domains)) targets.push_back({d, 0});
            } else if ((r.flags & kDirRemote) && !primaryShared) {
                NameLog(2, "BuildMaps Warning: (%s,%s,%lu): Site has no domain name, unable to build alias \"%s\".",
                     r.name, r.site, static_cast<unsigned long>(r.CID), alias.c_str());
            } else {
                NameLog(2, "BuildMaps Warning: (%s,%s,%lu): No site record for \"%s\", using primary domain.", r.name,
                     r.site, static_cast<unsigned long>(r.CID), r.site);
                targets.push_back({cfg.primaryDomain, 0});
            }
            for (const auto& [domain, fq] : targets) {
                AliasByDomain* list = GetDomainAliasList(IsPrimaryDomain(domain.c_str()) ? nullptr : domain.c_str(), true);
                if (!list) {
                    BuildError("Error: Out of memory allocating alias list for domain \"%s\".", domain.c_str());
                    return 1002;
                }
                tAliasEntry e;
                e.Set(local.c_str(), fq);
                e.index = int32_t(i);
                list->entries.push_back(std::move(e));
                list->sorted = false;
            }
        }
    }

    return 0;
}

// Contested aliases: one holder per alias and domain.
void CNameMaps::SettleAliases() {
    auto wins = [&](const tAliasEntry& a, const tAliasEntry& b) {
        const tDirName& ra = users[size_t(a.index)];
        const tDirName& rb = users[size_t(b.index)];
        if (a.fq != b.fq) return a.fq > b.fq;
        bool ca = ra.flags & kDirConference, cb = rb.flags & kDirConference;
        if (ca != cb) return ca;
        bool la = !(ra.flags & kDirRemote), lb = !(rb.flags & kDirRemote);
        if (la != lb) return la;
        if (int32_t(ra.CID) != int32_t(rb.CID)) return int32_t(ra.CID) < int32_t(rb.CID);
        return true;  // the first in the sorted list
    };
    for (AliasByDomain& d : domains) {
        d.Sort();
        std::vector<tAliasEntry> kept;
        kept.reserve(d.entries.size());
        size_t i = 0;
        while (i < d.entries.size()) {
            size_t j = i + 1;
            tAliasEntry winner = d.entries[i];
            std::string award;
            while (j < d.entries.size() && CompareAlias(d.entries[j], winner.hash, winner.text.c_str()) == 0) {
                const tAliasEntry& other = d.entries[j];
                j++;
                if (other.index == winner.index) continue;
                const tDirName& k = users[size_t(winner.index)];
                const tDirName& o = users[size_t(other.index)];
                BuildError("Error: Alias conflict, users (%s,%s,%lu) and (%s,%s,%lu) both have alias \"%s@%s\".",
                           k.name, k.site, static_cast<unsigned long>(k.CID), o.name, o.site,
                           static_cast<unsigned long>(o.CID), winner.text.c_str(), d.domain.c_str());
                if (!wins(winner, other)) winner = other;
                const tDirName& w = users[size_t(winner.index)];
                char text[1025];
                snprintf(text, sizeof text, "Awarded conflict alias \"%s@%s\" to (%s,%s,%lu).", winner.text.c_str(),
                         d.domain.c_str(), w.name, w.site, static_cast<unsigned long>(w.CID));
                award = text;
                NameLog(5, "BuildMaps: %s (intermediate)", text);
            }
            if (!award.empty()) {
                NameLog(1, "BuildMaps: %s (final)", award.c_str());
                StoreAdmin(award.c_str());
            }
            kept.push_back(std::move(winner));
            i = j;
        }
        d.entries = std::move(kept);
        d.sorted = true;
    }
}

int32_t CNameMaps::BuildIndexes(bool initial) {
    (void)initial;
    const NameTransSettings& cfg = NameTransConfig();
    NameLog(5, "Building name maps");
    cidMap.clear();
    nameSiteMap.clear();
    domains.clear();
    primaryShared = false;
    built = false;
    try {
        if (clearedCount) {
            users.erase(std::remove_if(users.begin(), users.end(), [](const tDirName& r) { return !r.name[0]; }),
                        users.end());
            if (users.size() > 100 && users.size() < users.capacity() * 9 / 10) users.shrink_to_fit();
        }
        clearedCount = 0;
        firstCleared = -1;

        SettleSites(cfg);
        BuildClientIDMaps();
        if (int32_t rc = FillAliasLists(cfg)) return rc;
        SettleAliases();
    } catch (const std::bad_alloc&) {
        BuildError("Error: Out of memory allocating name/site map (%lu).", static_cast<unsigned long>(users.size()));
        cidMap.clear();
        nameSiteMap.clear();
        domains.clear();
        return 1002;
    }
    built = true;
    return 0;
}

int32_t BuildMaps() {
    CNameMaps& m = NameMaps();
    bool initial = m.state == kMapsInitialSync || m.state == kMapsEmpty;
    if (m.state == kMapsReSync) {
        m.users = std::move(m.resyncUsers);
        m.sites = std::move(m.resyncSites);
        m.resyncUsers.clear();
        m.resyncSites.clear();
        m.clearedCount = 0;
        m.firstCleared = -1;
    }
    m.rebuildDeferred = false;
    int32_t rc = m.BuildIndexes(initial);
    if (!initial) FlushAdmin();
    m.state = kMapsReady;
    if (gLogModules[kLogMGNmTrns].level >= 6) DumpNameTables();
    return rc;
}
