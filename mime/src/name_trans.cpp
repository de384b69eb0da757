// Name translation over the process-wide name maps.
#include "mime/name_trans.h"

#include "name_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "mime/content_headers.h"
#include "zp/cfg_fields.h"
#include "zp/zp_config.h"
#include "zp/zp_log.h"
#include "zp/zp_mailaddr.h"
#include "zp/zp_smtplog.h"
#include "zp/zp_string.h"

namespace {

constexpr int16_t kFormAliases = 82, kFieldBlanks = 1101, kFieldMailAliasMode = 1106;
constexpr int16_t kFormWeb = 84, kFieldWebAliasMode = 1107;
constexpr int16_t kFieldAdminName = 1000;


NameTransSettings MakeDefaults() {
    NameTransSettings s{};
    snprintf(s.localAddress, sizeof s.localAddress, "0.0.0.0");
    snprintf(s.localAddressBracketed, sizeof s.localAddressBracketed, "[0.0.0.0]");
    snprintf(s.adminName, sizeof s.adminName, "Administrator");
    snprintf(s.blanks, sizeof s.blanks, "_");
    return s;
}

NameTransSettings gSettings = MakeDefaults();
MIMEExtensionHook gMIMEHook;

template <size_t N>
void CopyField(char (&dst)[N], const char* src) {
    ZPStrNCopy(dst, src, N - 1);
}

void CopyBuf(char* dst, size_t size, const char* src) {
    if (!size) return;
    snprintf(dst, size, "%s", src ? src : "");
}

void LowerASCII(char* s) {
    for (; *s; s++)
        if (*s >= 'A' && *s <= 'Z') *s = char(*s - 'A' + 'a');
}

// The alias mode of a call: 2 means aliases only.
int16_t AliasMode(int32_t mode) {
    int16_t value = 0;
    if (mode == kNameModeWeb) GetCfgShort(nullptr, &value, kFormWeb, kFieldWebAliasMode, 0);
    else GetCfgShort(nullptr, &value, kFormAliases, int16_t(mode == 0 ? kFieldMailAliasMode : mode), 0);
    return value;
}

// The first entry of a comma-separated domain list: an alias carries one domain.
std::string FirstDomain(const char* list) {
    std::string text = list ? list : "";
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        std::string e = text.substr(pos, comma - pos);
        size_t b = e.find_first_not_of(" \t"), en = e.find_last_not_of(" \t");
        if (b != std::string::npos) return e.substr(b, en - b + 1);
        pos = comma + 1;
    }
    return "";
}

std::string SiteDomainOf(const tDirSite* site) {
    std::string d = site ? FirstDomain(site->domains) : "";
    return d.empty() ? FirstDomain(gSettings.primaryDomain) : d;
}

}  // namespace

const NameTransSettings& NameTransConfig() { return gSettings; }
NameTransSettings& NameTransConfigMutable() { return gSettings; }

void SetNameTransSiteName(const char* siteName) { CopyField(gSettings.primarySite, siteName); }

void SetNameTransLocalAddress(const char* address) {
    CopyField(gSettings.localAddress, address && *address ? address : "0.0.0.0");
    snprintf(gSettings.localAddressBracketed, sizeof gSettings.localAddressBracketed, "[%s]", gSettings.localAddress);
}

int32_t LoadNameTranslationConfig() {
    NameTransSettings& s = gSettings;
    SetNameTransLocalAddress(GetLocalIPText());
    static char host[256];  // kept when the configuration lacks it
    GetCfgString(nullptr, s.primaryDomain, sizeof s.primaryDomain, kCfgFormMain, kCfgMailDomain, 0);
    GetCfgString(nullptr, host, sizeof host, kCfgFormMain, kCfgHostName, 0);
    size_t hl = strlen(host), dl = strlen(s.primaryDomain);
    s.hostPrefix[0] = 0;
    if (dl && hl > dl && strcasecmp(host + hl - dl, s.primaryDomain) == 0) {
        size_t n = hl - dl;
        if (n && host[n - 1] == '.') n--;
        memcpy(s.hostPrefix, host, n);
        s.hostPrefix[n] = 0;
    }
    int32_t rc = 0;
    if (!s.primaryDomain[0]) {
        NameLog(-1, "Primary domain name not found; verify that all information has been entered into the Internet setup form.");
        rc = kNameErrTooLong;
    }
    if (!s.primarySite[0]) {
        NameLog(-1, "Primary site name not found; verify that your Rivorovovu Server has a Site Name in the System Profile on the Rivorovovu Server.");
        rc = kNameErrTooLong;
    }
    GetCfgString(nullptr, s.adminName, sizeof s.adminName, kCfgFormMain, kFieldAdminName, 0);
    if (!s.adminName[0]) CopyField(s.adminName, "Administrator");
    s.adminCID = 0;
    GetCfgString(nullptr, s.blanks, sizeof s.blanks, kFormAliases, kFieldBlanks, 0);
    if (!s.blanks[0] || s.blanks[0] == ' ') s.blanks[0] = '_';
    return rc;
}

// ---- directory name to alias -------------------------------------------------------------------

int32_t ResolveName(const char* userName, const char* siteName, uint32_t cid, tResolvedName* result, int32_t mode) {
    if (!userName || !result) return kNameErrBadArg;
    memset(result, 0, sizeof *result);
    CNameMaps& m = NameMaps();
    CopyField(result->userName, userName);
    if (siteName && *siteName) {
        CopyField(result->siteName, siteName);
        result->flags |= kNameSiteKnown;
    } else {
        CopyField(result->siteName, gSettings.primarySite);
    }
    NameLog(3, "ResolveName: Looking up user (%s,%s,%d)", result->userName, result->siteName, int(cid));
    if (strchr(result->userName, '@')) {
        NameLog(3, "ResolveName: name is already an alias");
        CopyField(result->fullAddress, result->userName);
        return 0;
    }
    tDirName* rec = nullptr;
    if (cid && m.FindByCID(cid, &rec)) CopyField(result->siteName, rec->site);
    if (!rec) m.FindByNameSite(result->userName, result->siteName, &rec);
    if (rec && !(rec->flags & kDirRemote) && rec->CID && cid && rec->CID != cid) {
        NameLog(3, "ResolveName: matched to record with incorrect clientid, discarding (%d/%d)", int(cid), int(rec->CID));
        rec = nullptr;
    }
    tDirSite* site = nullptr;
    if (!m.FindSite(result->siteName, &site)) {
        NameLog(3, "ResolveName: Site \"%s\" is unknown, falling back to primary.", result->siteName);
        result->flags &= uint16_t(~kNameSiteKnown);
        if (!m.FindSite(nullptr, &site)) {
            NameLog(0, "No primary site record, mail alias translator inoperable!");
            return kNameErrNoSite;
        }
    }
    std::string domain = SiteDomainOf(site);
    if (rec && rec->aliases[0]) {
        NameLog(5, "ResolveName: Matched user %s,%s (CID %lu)", rec->name, rec->site, static_cast<unsigned long>(rec->CID));
        result->CID = rec->CID;
        std::string entry = FirstDomain(rec->aliases);
        if (!entry.empty()) {
            std::string alias;
            if (entry.find('@') != std::string::npos) {
                NameLog(4, "ResoveName: Alias is fully qualified");
                alias = entry;
            } else {
                alias = entry + "@" + domain;
                if (alias.size() > 255) {
                    NameLog(0, "User %s,%s (CID %lu) alias exceeds max length (%u/%u)", rec->name, rec->site,
                         static_cast<unsigned long>(rec->CID), unsigned(alias.size()), 255u);
                    return kNameErrTooLong;
                }
            }
            CopyField(result->fullAddress, alias.c_str());
            NameLog(3, "Matched user to alias: %s", result->fullAddress);
            result->flags |= kNameMatched;
            return 0;
        }
        NameLog(0, "User (%s,%s) (CID %lu) has a corrupt alias field (,,).", rec->name, rec->site,
             static_cast<unsigned long>(rec->CID));
        CopyField(result->userName, rec->name);
    }
    if (AliasMode(mode) == 2) {
        NameLog(3, "ResolveName: User has no alias");
        return 0;
    }
    // Default alias: the name (quoted when it holds specials) at the site's domain.
    std::string name = result->userName;
    bool quoted = name.find_first_of(":%@!^=/[]()<>,;\\\"\r\n") != std::string::npos;
    if (quoted) {
        std::string q = "\"";
        for (char c : name) {
            if (q.size() + (c == '"' ? 2 : 1) > 127) break;
            if (c == '"') q.push_back('\\');
            q.push_back(c);
        }
        q.push_back('"');
        name = q;
        CopyField(result->userName, name.c_str());
    }
    std::string alias = name.find('@') != std::string::npos && !quoted ? name : name + "@" + domain;
    if (alias.size() > 255) {
        NameLog(0, "User %s,%s (CID %lu) alias exceeds max length (%u/%u)", result->userName, result->siteName,
             static_cast<unsigned long>(result->CID), unsigned(alias.size()), 255u);
        return kNameErrTooLong;
    }
    if (!quoted) {
        char blank = gSettings.blanks[0];
        auto isDot = [&](char c) { return c == '.' || (blank == '.' && c == ' '); };
        std::string r;
        for (size_t i = 0; i < alias.size(); i++) {
            char c = alias[i];
            if (isDot(c) && i + 1 < alias.size() && isDot(alias[i + 1])) continue;
            r.push_back(c == ' ' ? blank : c);
        }
        alias = r;
    }
    CopyField(result->fullAddress, alias.c_str());
    NameLog(3, "ResolveName: Default alias \"%s\".", result->fullAddress);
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
    CNameMaps& m = NameMaps();
    tDirSite* site = nullptr;
    if (!siteName || !m.FindSite(siteName, &site)) m.FindSite(nullptr, &site);
    CopyBuf(buffer, size, SiteDomainOf(site).c_str());
}

// ---- addresses ---------------------------------------------------------------------------------

int32_t NormalizeAddress(const char* address, char* out, size_t size, char* localPart, size_t localSize) {
    if (!address || !out || !size) return 0;
    if (localPart && localSize) localPart[0] = 0;
    if (!ZPCleanAddress(address, out, size, localPart, localSize)) return 0;
    const char* at = strchr(out, '@');
    if (localPart && localSize && !localPart[0]) {
        size_t n = at ? size_t(at - out) : strlen(out);
        if (n >= localSize) n = localSize - 1;
        memcpy(localPart, out, n);
        localPart[n] = 0;
    }
    // mail.example.org of the primary domain example.org is this host: the address ends in the
    // primary domain.
    size_t pl = strlen(gSettings.hostPrefix);
    if (at && pl && strncasecmp(at + 1, gSettings.hostPrefix, pl) == 0 && at[1 + pl] == '.' &&
        strncasecmp(at + 2 + pl, gSettings.primaryDomain, strlen(gSettings.primaryDomain)) == 0 &&
        gSettings.primaryDomain[0]) {
        char* d = out + (at - out) + 1;
        memmove(d, d + pl + 1, strlen(d + pl + 1) + 1);
    }
    return 1;
}

int32_t FastNextAddress(char** line, char* buffer, size_t size) {
    NameLog(2, "FastNextAddress starting");
    if (!line || !*line || !buffer || !size) {
        NameLog(3, "FastNextAddress: CurLine is NULL");
        return -1;
    }
    char* cur = *line;
    NameLog(5, "FastNextAddress: searching '%s' for next address", cur);
    // A ';' that ends an address (not one inside a quoted text, a comment or a group) separates
    // like ','.
    for (char* p = cur; (p = ZPStrChrUnquoted(p, ';')) != nullptr; p++) {
        unsigned char n = static_cast<unsigned char>(p[1]);
        if (n == 0 || n <= ' ' || n == '"' || n >= 0x80) *p = ',';
    }
    for (;;) {
        while (*cur == ',') cur++;
        char* comma = ZPStrChrUnquoted(cur, ',');
        char* end = comma ? comma : cur + strlen(cur);
        char* start = cur;
        while (start < end && (*start == ' ' || *start == '\t' || *start == '\r' || *start == '\n')) start++;
        if (start == end) {
            if (!comma) {
                *line = end;
                NameLog(2, "FastNextAddress suceeded. No more addresses");
                return 0;
            }
            cur = comma + 1;
            continue;
        }
        char saved = *end;
        *end = 0;
        int32_t ok = NormalizeAddress(start, buffer, size, nullptr, 0);
        *end = saved;
        *line = comma ? comma + 1 : end;
        if (ok && buffer[0]) {
            NameLog(2, "FastNextAddress suceeded.  Next address is '%s'", buffer);
            return 1;
        }
        NameLog(2, "FastNextAddress failed");
        return -1;
    }
}

bool SplitDeliveryAddress(const char* address, int* remote, char* domain, size_t domainSize, char* localPart,
                          size_t localSize) {
    static char clean[256];
    if (!address) return false;
    // A numeric host "#n" is written as its dotted quad before the address is cleaned.
    std::string text = address;
    size_t hash = text.find("@#");
    if (hash != std::string::npos) {
        size_t end = hash + 2;
        if (end < text.size() && text[end] == '-') end++;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') end++;
        if (end > hash + 2) {
            uint32_t u = uint32_t(int32_t(strtol(text.c_str() + hash + 2, nullptr, 10)));
            char quad[32];
            snprintf(quad, sizeof quad, "@%u.%u.%u.%u", u >> 24, (u >> 16) & 255, (u >> 8) & 255, u & 255);
            text.replace(hash, end - hash, quad);
        }
    }
    if (!NormalizeAddress(text.c_str(), clean, sizeof clean, nullptr, 0)) return false;
    char* at = strrchr(clean, '@');
    if (!at) return false;
    if (localPart && localSize) {
        size_t n = std::min(size_t(at - clean), localSize - 1);
        memcpy(localPart, clean, n);
        localPart[n] = 0;
    }
    char dom[256];
    const char* d = at + 1;
    if (d[0] == '[') {
        snprintf(dom, sizeof dom, "%s", d + 1);
        if (char* close = strrchr(dom, ']')) *close = 0;
    } else {
        snprintf(dom, sizeof dom, "%s", d);
    }
    const NameTransSettings& s = gSettings;
    const std::string hostDomain = std::string(s.hostPrefix) + "." + s.primaryDomain;
    bool here = (s.primaryDomain[0] && strcasecmp(dom, s.primaryDomain) == 0) ||
                (s.hostPrefix[0] && strcasecmp(dom, hostDomain.c_str()) == 0) || strcasecmp(dom, s.localAddress) == 0 ||
                strcasecmp(dom, "127.0.0.1") == 0 || (dom[0] && NameMaps().FindSiteByDomain(dom, nullptr));
    if (remote) *remote = here ? 0 : 1;
    if (domain && domainSize) CopyBuf(domain, domainSize, here ? "" : dom);
    return true;
}

// ---- Internet address to directory name --------------------------------------------------------

int32_t ResolveRecipient(const char* address, tResolvedName* result, int32_t mode) {
    if (!address || !result) return kNameErrBadArg;
    memset(result, 0, sizeof *result);
    result->nameType = 1;
    result->flags = kNameBlind;
    if (!NormalizeAddress(address, result->fullAddress, sizeof result->fullAddress, nullptr, 0)) return -1;
    NameLog(3, "Internet address stripped down to: %s", result->fullAddress);
    const bool web = mode == kNameModeWeb;
    const int16_t aliasMode = AliasMode(mode);
    CNameMaps& m = NameMaps();

    const char* full = result->fullAddress;
    const char* at = ZPStrChrUnquoted(full, '@');
    char local[129];
    if (at) {
        size_t n = std::min(size_t(at - full), sizeof local - 1);
        memcpy(local, full, n);
        local[n] = 0;
    } else {
        // The whole address is the local part: a plain alias, looked up in the primary domain or,
        // in web mode, in any domain.
        CopyField(local, full);
        NameLog(3, "Failed to find domain in address \"%s\"", LogEscapeText(address).c_str());
    }
    // The local part as a name: no enclosing quotes, encoded words decoded, lower case.
    size_t ll = strlen(local);
    if (ll >= 2 && local[0] == '"' && local[ll - 1] == '"') {
        memmove(local, local + 1, ll - 2);
        local[ll - 2] = 0;
    }
    uint16_t cp = 0;
    RFC2047Decode(local, sizeof local, &cp);
    LowerASCII(local);

    char domain[256] = {0};
    if (at) {
        const char* d = at + 1;
        size_t n = strcspn(d, " ");
        if (n >= sizeof domain) n = sizeof domain - 1;
        memcpy(domain, d, n);
        domain[n] = 0;
        LowerASCII(domain);
    }
    if (domain[0]) {
        result->flags |= kNameHasDomain;
    } else {
        NameLog(3, "Failed to find domain name in address \"%s\"", LogEscapeText(address).c_str());
    }

    auto matched = [&](const tDirName* rec) {
        result->flags |= kNameMatched | kNameSiteKnown;
        if (rec->flags & (web ? kDirWebEnabled : kDirMailEnabled)) result->flags |= kNameDeliverable;
        CopyField(result->userName, rec->name);
        CopyField(result->siteName, rec->site);
        if (!(rec->flags & kDirRemote)) {
            result->flags |= kNameLocal;
            result->CID = rec->CID;
        }
        NameLog(3, "Matched recipient to %s,%s (CID %lu)", rec->name, rec->site, static_cast<unsigned long>(rec->CID));
        return 0;
    };
    tDirName* rec = nullptr;
    if (m.FindAlias(local, domain, &rec)) return matched(rec);
    if (!domain[0] && web && m.FindAliasAnyDomain(local, &rec)) return matched(rec);

    // The local part itself as the name: enclosing quotes gone, blank replacements back to blanks.
    char name[129];
    CopyField(name, local);
    for (char* p = name; *p; p++)
        if (static_cast<unsigned char>(*p) < 0x80 && strchr(gSettings.blanks, *p)) *p = ' ';

    tDirSite* site = nullptr;
    if (!m.FindSiteByDomain(domain, &site)) {
        NameLog(3, "Recipient domain %s not served by this site", domain);
    } else {
        NameLog(3, "Matched recipient domain to site: %s", site->name);
        result->flags |= kNameSiteKnown;
        if (strcasecmp(local, "postmaster") == 0) {
            result->flags |= kNameMatched | kNameDeliverable;
            CopyField(result->userName, gSettings.adminName);
            CopyField(result->siteName, gSettings.primarySite);
            result->CID = gSettings.adminCID;
            NameLog(3, "Mail is for the postmaster (%s,%s,%lu)", result->userName, result->siteName,
                 static_cast<unsigned long>(result->CID));
            return 0;
        }
        CopyField(result->siteName, site->name);
        if (aliasMode == 2) {
            NameLog(3, "Recipient alias not found.");
        } else if (m.built && !m.FindByNameSite(name, site->name, &rec)) {
            // The directory is known: a local part that names nobody is refused now, not bounced
            // later.
            NameLog(3, "Recipient (%s,%s) is not in the directory", name, site->name);
        } else {
            result->flags |= kNameLocal | kNameDeliverable;
            if (site == &m.sites[0]) {
                if (m.primaryShared) result->flags |= kNameSharedDomain;
            } else if (site->flags & kSiteOther) {
                result->flags |= kNameOtherSite;
            }
            if (rec) {
                CopyField(name, rec->name);
                if (!(rec->flags & kDirRemote)) result->CID = rec->CID;
            }
        }
    }
    CopyField(result->userName, name);
    NameLog(3, "Attempting delivery to (%s,%s)", result->userName, result->siteName);
    return 0;
}

// ---- attachment file names ---------------------------------------------------------------------

void SetMIMEExtensionHook(const MIMEExtensionHook& hook) { gMIMEHook = hook; }

bool MIMEExtensionFor(const char* mimeType, char* out, size_t size) {
    if (!out || !size) return false;
    out[0] = 0;
    return mimeType && gMIMEHook.extensionFor && gMIMEHook.extensionFor(mimeType, out, size) && out[0];
}

char* MakeAttachmentFileName(const char* baseName, const char* defaultExt, const char* mimeType, char* buffer,
                             size_t size) {
    if (!buffer || !size) return buffer;
    CopyBuf(buffer, size, baseName);
    char ext[64];
    CopyBuf(ext, sizeof ext, defaultExt);
    char listed[64] = {0};
    if (mimeType && gMIMEHook.extensionFor && gMIMEHook.extensionFor(mimeType, listed, sizeof listed) && listed[0])
        CopyBuf(ext, sizeof ext, listed);
    if (ext[0]) {
        size_t n = strlen(buffer);
        if (ext[0] != '.' && n + 1 < size) {
            buffer[n++] = '.';
            buffer[n] = 0;
        }
        CopyBuf(buffer + n, size - n, ext);
    }
    return buffer;
}

// ---- the simple front --------------------------------------------------------------------------

namespace {

// The maps are made ready (built) so that entries change them at once.
CNameMaps& ReadyMaps() {
    CNameMaps& m = NameMaps();
    if (m.state != kMapsReady) {
        if (!m.IsSyncing()) {
            // A synchronisation without the configuration: the settings stay as set.
            m.state = kMapsEmpty;
            tDirSite primary;
            primary.Clear();
            CopyField(primary.name, gSettings.primarySite);
            CopyField(primary.domains, gSettings.primaryDomain);
            primary.flags = kSitePrimary;
            m.sites.assign(1, primary);
            m.state = kMapsInitialSync;
        }
        BuildMaps();
    }
    return m;
}

}  // namespace

int32_t NameMapSetPrimary(const char* siteName, const char* domain) {
    CopyField(gSettings.primarySite, siteName);
    CopyField(gSettings.primaryDomain, domain);
    CNameMaps& m = NameMaps();
    if (!m.sites.empty() && (m.sites[0].flags & kSitePrimary)) {
        CopyField(m.sites[0].name, siteName);
        CopyField(m.sites[0].domains, domain);
    }
    return !gSettings.primarySite[0] || !gSettings.primaryDomain[0] ? kNameErrTooLong : 0;
}

int32_t NameMapLoadConfig() { return LoadNameTranslationConfig(); }

void NameMapAddSite(const char* siteName, const char* domain) {
    if (!siteName || !*siteName || !domain || !*domain) return;
    CNameMaps& m = ReadyMaps();
    tDirSite s;
    s.Clear();
    CopyField(s.name, siteName);
    CopyField(s.domains, domain);
    m.ChangeSite(s);
}

void NameMapAddEntry(const tDirUser& user) {
    CNameMaps& m = ReadyMaps();
    tDirName r{};
    CopyField(r.name, user.name);
    CopyField(r.site, user.site[0] ? user.site : gSettings.primarySite);
    r.CID = user.CID;
    CopyField(r.aliases, user.aliases);
    r.flags = kDirMailEnabled | kDirWebEnabled | (user.remote ? kDirRemote : 0);
    m.AddAlias(r);
}

void NameMapClear() {
    ClearNameMaps();
    gSettings = MakeDefaults();
}

void NameMapSetBlankReplacement(char c) { gSettings.blanks[0] = (c == 0 || c == ' ') ? '_' : c; }

const tDirName* FindDirUser(const char* name, const char* site, uint32_t cid) {
    CNameMaps& m = NameMaps();
    tDirName* r = nullptr;
    if (cid && m.FindByCID(cid, &r)) return r;
    if (name && m.FindByNameSite(name, site, &r)) return r;
    return nullptr;
}
