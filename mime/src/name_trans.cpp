// Name translation over the process-wide name map.
#include "mime/name_trans.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "zp/zp_config.h"
#include "zp/zp_mailaddr.h"
#include "zp/cfg_fields.h"

namespace {

struct Site {
    std::string name, domain;
};

struct NameMap {
    std::mutex lock;
    std::string primarySite, primaryDomain;
    std::vector<Site> sites;
    std::vector<tDirUser> users;
    char blank = '_';
};

NameMap& Map() {
    static NameMap* m = new NameMap;
    return *m;
}

void Copy(char* dst, size_t size, const char* src) {
    if (!size) return;
    snprintf(dst, size, "%s", src ? src : "");
}

const Site* FindSiteLocked(NameMap& m, const char* name) {
    for (const Site& s : m.sites)
        if (strcasecmp(s.name.c_str(), name) == 0) return &s;
    return nullptr;
}

}  // namespace

int32_t NameMapSetPrimary(const char* siteName, const char* domain) {
    NameMap& m = Map();
    std::lock_guard<std::mutex> g(m.lock);
    m.primarySite = siteName ? siteName : "";
    m.primaryDomain = domain ? domain : "";
    return m.primarySite.empty() || m.primaryDomain.empty() ? kNameErrTooLong : 0;
}

int32_t NameMapLoadConfig() {
    char domain[256] = {0};
    std::string site;
    {
        NameMap& m = Map();
        std::lock_guard<std::mutex> g(m.lock);
        site = m.primarySite;
        snprintf(domain, sizeof domain, "%s", m.primaryDomain.c_str());
    }
    GetCfgString(nullptr, domain, sizeof domain, kCfgFormMain, kCfgMailDomain, 0);
    return NameMapSetPrimary(site.c_str(), domain);
}

void NameMapAddSite(const char* siteName, const char* domain) {
    if (!siteName) return;
    NameMap& m = Map();
    std::lock_guard<std::mutex> g(m.lock);
    for (Site& s : m.sites)
        if (strcasecmp(s.name.c_str(), siteName) == 0) {
            s.domain = domain ? domain : "";
            return;
        }
    m.sites.push_back({siteName, domain ? domain : ""});
}

void NameMapAddEntry(const tDirUser& user) {
    NameMap& m = Map();
    std::lock_guard<std::mutex> g(m.lock);
    for (tDirUser& u : m.users)
        if (strcasecmp(u.name, user.name) == 0 && strcasecmp(u.site, user.site) == 0) {
            u = user;
            return;
        }
    m.users.push_back(user);
}

void NameMapClear() {
    NameMap& m = Map();
    std::lock_guard<std::mutex> g(m.lock);
    m.primarySite.clear();
    m.primaryDomain.clear();
    m.sites.clear();
    m.users.clear();
    m.blank = '_';
}

void NameMapSetBlankReplacement(char c) {
    NameMap& m = Map();
    std::lock_guard<std::mutex> g(m.lock);
    m.blank = (c == 0 || c == ' ') ? '_' : c;
}

const tDirUser* FindDirUser(const char* name, const char* site, uint32_t cid) {
    NameMap& m = Map();
    std::lock_guard<std::mutex> g(m.lock);
    if (cid)
        for (const tDirUser& u : m.users)
            if (u.CID == cid) return &u;
    if (!name) return nullptr;
    const char* s = site && *site ? site : m.primarySite.c_str();
    for (const tDirUser& u : m.users)
        if (strcasecmp(u.name, name) == 0 && strcasecmp(u.site, s) == 0) return &u;
    return nullptr;
}

int32_t ResolveName(const char* userName, const char* siteName, uint32_t cid, tResolvedName* result, int32_t mode) {
    if (!userName || !result) return kNameErrBadArg;
    memset(result, 0, sizeof *result);
    Copy(result->userName, sizeof result->userName, userName);
    NameMap& m = Map();
    std::string primarySite, primaryDomain;
    char blank;
    {
        std::lock_guard<std::mutex> g(m.lock);
        primarySite = m.primarySite;
        primaryDomain = m.primaryDomain;
        blank = m.blank;
    }
    if (siteName && *siteName) {
        Copy(result->siteName, sizeof result->siteName, siteName);
        result->flags |= kNameSiteKnown;
    } else {
        Copy(result->siteName, sizeof result->siteName, primarySite.c_str());
    }
    if (strchr(result->userName, '@')) {
        Copy(result->fullAddress, sizeof result->fullAddress, result->userName);
        return 0;
    }
    const tDirUser* u = nullptr;
    if (cid) u = FindDirUser(nullptr, nullptr, cid);
    if (u) Copy(result->siteName, sizeof result->siteName, u->site);
    else u = FindDirUser(result->userName, result->siteName, 0);
    if (u && !u->remote && u->CID && cid && u->CID != cid) u = nullptr;

    std::string domain;
    {
        std::lock_guard<std::mutex> g(m.lock);
        const Site* s = FindSiteLocked(m, result->siteName);
        if (!s) {
            result->flags &= static_cast<uint16_t>(~kNameSiteKnown);
            s = FindSiteLocked(m, primarySite.c_str());
        }
        if (s && !s->domain.empty()) domain = s->domain;
        else if (s || !primaryDomain.empty()) domain = primaryDomain;
        else return kNameErrNoSite;
    }
    if (u && u->aliases[0]) {
        result->CID = u->CID;
        std::string list = u->aliases;
        std::string entry;
        size_t pos = 0;
        while (pos <= list.size()) {
            size_t comma = list.find(',', pos);
            if (comma == std::string::npos) comma = list.size();
            entry = list.substr(pos, comma - pos);
            while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
            while (!entry.empty() && entry.back() == ' ') entry.pop_back();
            if (!entry.empty()) break;
            pos = comma + 1;
        }
        if (!entry.empty()) {
            std::string alias = entry.find('@') != std::string::npos ? entry : entry + "@" + domain;
            if (alias.size() > 255) return kNameErrTooLong;
            Copy(result->fullAddress, sizeof result->fullAddress, alias.c_str());
            result->flags |= kNameMatched;
            return 0;
        }
        Copy(result->userName, sizeof result->userName, u->name);
    }
    // Default alias: the name (quoted when it holds specials) at the site's domain.
    std::string name = result->userName;
    bool quoted = name.find_first_of(":%@!^=/[]()<>,;\\\"\r\n") != std::string::npos;
    if (quoted) {
        std::string q = "\"";
        for (char c : name) {
            if (c == '"') q.push_back('\\');
            q.push_back(c);
        }
        if (q.size() > 127) q.resize(127);
        q.push_back('"');
        name = q;
    }
    std::string alias = name + "@" + domain;
    if (alias.size() > 255) return kNameErrTooLong;
    if (!quoted) {
        std::string r;
        char dot = blank == '.' ? '.' : 0;
        for (size_t i = 0; i < alias.size(); i++) {
            char c = alias[i] == ' ' ? blank : alias[i];
            bool isDot = c == '.' || (dot && c == dot);
            if (isDot && !r.empty() && r.back() == '.') continue;
            r.push_back(c);
        }
        alias = r;
    }
    Copy(result->fullAddress, sizeof result->fullAddress, alias.c_str());
    return 0;
}

int32_t ResolveNameBySite(const char* userName, const char* siteName, tResolvedName* result) {
    return ResolveName(userName, siteName, 0, result, 0);
}

int32_t ResolveItemName(const MLItem* item, tResolvedName* result) {
    if (!item || !result) return kNameErrBadArg;
    const uint8_t* p = MLItem::GetFieldPtr(item, 8010);
    std::string text;
    if (p && p[0]) text.assign(reinterpret_cast<const char*>(p + 1), p[0]);
    else if (item->name[0]) text.assign(reinterpret_cast<const char*>(item->name + 1), item->name[0]);
    if (text.size() > 200) text.resize(200);
    std::string site;
    size_t comma = text.rfind(',');
    if (comma != std::string::npos) {
        site = text.substr(comma + 1);
        text.resize(comma);
        if (strcasecmp(site.c_str(), "Internet") == 0) site.clear();
    }
    return ResolveName(text.c_str(), site.c_str(), item->UID, result, 0);
}

void GetSiteDomain(const char* siteName, char* buffer, size_t size) {
    if (!buffer || !size) return;
    NameMap& m = Map();
    std::lock_guard<std::mutex> g(m.lock);
    const Site* s = siteName ? FindSiteLocked(m, siteName) : nullptr;
    if (!s) s = FindSiteLocked(m, m.primarySite.c_str());
    Copy(buffer, size, s && !s->domain.empty() ? s->domain.c_str() : m.primaryDomain.c_str());
}

int32_t NormalizeAddress(const char* address, char* out, size_t size, char* localPart, size_t localSize) {
    if (!address || !out || !size) return 0;
    if (localPart && localSize) localPart[0] = 0;
    if (!ZPCleanAddress(address, out, size, localPart, localSize)) return 0;
    if (localPart && localSize && !localPart[0]) {
        const char* at = strchr(out, '@');
        size_t n = at ? size_t(at - out) : strlen(out);
        if (n >= localSize) n = localSize - 1;
        memcpy(localPart, out, n);
        localPart[n] = 0;
    }
    return 1;
}

int32_t ResolveRecipient(const char* address, tResolvedName* result, int32_t mode) {
    (void)mode;
    if (!address || !result) return kNameErrBadArg;
    memset(result, 0, sizeof *result);
    if (strlen(address) > 1000) return kNameErrTooLong;
    char clean[1024], local[256];
    if (!NormalizeAddress(address, clean, sizeof clean, nullptr, 0)) return kNameErrBadArg;
    const char* at = strrchr(clean, '@');
    if (!at || at == clean || !at[1]) return kNameErrBadArg;
    if (strlen(clean) > 255) return kNameErrTooLong;
    Copy(result->fullAddress, sizeof result->fullAddress, clean);
    size_t localLength = size_t(at - clean);
    if (localLength >= sizeof local) return 0;
    memcpy(local, clean, localLength);
    local[localLength] = 0;
    const char* domain = at + 1;

    NameMap& m = Map();
    std::lock_guard<std::mutex> g(m.lock);
    // The sites whose domain the address names.
    std::vector<std::string> sites;
    if (!m.primaryDomain.empty() && strcasecmp(domain, m.primaryDomain.c_str()) == 0) sites.push_back(m.primarySite);
    for (const Site& s : m.sites)
        if (!s.domain.empty() && strcasecmp(domain, s.domain.c_str()) == 0) sites.push_back(s.name);
    if (sites.empty()) return 0;
    auto domainOf = [&](const std::string& site) {
        const Site* s = FindSiteLocked(m, site.c_str());
        return s && !s->domain.empty() ? s->domain : m.primaryDomain;
    };
    const tDirUser* found = nullptr;
    for (const tDirUser& u : m.users) {
        if (u.remote) continue;
        bool atSite = false;
        for (const std::string& s : sites)
            if (strcasecmp(u.site, s.c_str()) == 0) atSite = true;
        // An alias names the entry wherever it points; a bare alias takes the entry's site's domain.
        std::string list = u.aliases;
        size_t pos = 0;
        while (!found && pos <= list.size()) {
            size_t comma = list.find(',', pos);
            if (comma == std::string::npos) comma = list.size();
            std::string entry = list.substr(pos, comma - pos);
            while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
            while (!entry.empty() && entry.back() == ' ') entry.pop_back();
            if (!entry.empty()) {
                std::string alias = entry.find('@') != std::string::npos ? entry : entry + "@" + domainOf(u.site);
                if (strcasecmp(alias.c_str(), clean) == 0) found = &u;
            }
            pos = comma + 1;
        }
        if (found) break;
        if (atSite) {
            std::string name = u.name;
            for (char& c : name)
                if (c == ' ') c = m.blank;
            if (strcasecmp(name.c_str(), local) == 0 || strcasecmp(u.name, local) == 0) {
                found = &u;
                break;
            }
        }
    }
    if (!found) return 0;
    Copy(result->userName, sizeof result->userName, found->name);
    Copy(result->siteName, sizeof result->siteName, found->site);
    result->CID = found->CID;
    result->flags |= kNameDeliverable | kNameLocal;
    if (strcasecmp(found->site, m.primarySite.c_str()) != 0) result->flags |= kNameSiteKnown;
    return 0;
}
