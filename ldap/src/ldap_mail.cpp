// Mail values and the home-page URL of a directory entry.
#include "ldap/ldap_mail.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "data/ml_item.h"
#include "mime/name_trans.h"

namespace {

constexpr size_t kValueMax = 255;

std::string Trimmed(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return std::string();
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

void AddCut(LDAPEntry* entry, std::string value) {
    if (value.size() > kValueMax) value.resize(kValueMax);
    entry->AddMail(value.c_str());
}

}  // namespace

void AddMailValues(LDAPEntry* entry, const LDAPResolvedAlias& resolved, int aliasSetting, bool filterTestsMail) {
    if (!entry) return;
    const char* alias = resolved.alias ? resolved.alias : "";
    bool added = false;
    if (resolved.ownAliasField || aliasSetting != kLDAPAliasOwnOnly) {
        const char* list = resolved.aliasList;
        if (list && strchr(list, ',')) {
            std::string all(list);
            size_t at = 0;
            while (at <= all.size()) {
                size_t comma = all.find(',', at);
                std::string element = Trimmed(all.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
                if (!element.empty()) {
                    if (element.find('@') == std::string::npos && resolved.siteDomain && *resolved.siteDomain)
                        element += std::string("@") + resolved.siteDomain;
                    AddCut(entry, element);
                    added = true;
                }
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
        } else if (*alias) {
            AddCut(entry, alias);
            added = true;
        }
    } else if (filterTestsMail) {
        // A generated alias is not given out where only the users' own aliases count.
        return;
    }
    if (!added && *alias) AddCut(entry, alias);
}

bool BuildHomePageURL(char* out, size_t size, const char* domain, const char* alias) {
    if (!out || size == 0) return false;
    out[0] = 0;
    if (!domain || !*domain || !alias || !*alias) return false;
    std::string user(alias);
    if (size_t at = user.find('@'); at != std::string::npos) user.resize(at);
    if (user.empty()) return false;
    int n = snprintf(out, size, "http://%s/~%s/", domain, user.c_str());
    if (n < 0 || size_t(n) >= size) {  // a cut URL would point elsewhere
        out[0] = 0;
        return false;
    }
    return true;
}

bool AddItemMailValues(LDAPEntry* entry, const MLItem* item, int aliasSetting, bool filterTestsMail) {
    if (!entry || !item) return false;
    tResolvedName r{};
    if (ResolveItemName(item, &r) != 0) return false;
    LDAPResolvedAlias resolved;
    resolved.alias = r.fullAddress;
    resolved.ownAliasField = (r.flags & kNameMatched) != 0;
    // The list is copied: the map's entry is only valid until the map changes.
    char list[sizeof(tDirName::aliases)] = {};
    char domain[256] = {};
    if (resolved.ownAliasField || aliasSetting != kLDAPAliasOwnOnly) {
        if (const tDirName* u = FindDirUser(r.userName, r.siteName, r.CID)) {
            snprintf(list, sizeof list, "%s", u->aliases);
            resolved.aliasList = list;
        }
    }
    GetSiteDomain(r.siteName, domain, sizeof domain);
    resolved.siteDomain = domain;
    AddMailValues(entry, resolved, aliasSetting, filterTestsMail);
    return true;
}

void CompleteMailAndURL(LDAPEntry* entry, const MLItem* item, uint32_t attributeBits, int aliasSetting,
                        const char* domain, int userClass) {
    if (!entry || !item) return;
    const bool wantMail = (attributeBits & kAttrMail) && !entry->HasMail();
    const char* url = entry->GetAttributeValue(kAttrURL);
    const bool wantURL = (attributeBits & kAttrURL) && domain && *domain && (userClass == 1 || userClass == 5) &&
                         !(url && *url);
    if (!wantMail && !wantURL) return;
    tResolvedName r{};
    if (ResolveItemName(item, &r) != 0) return;
    if (wantMail && r.fullAddress[0] && ((r.flags & kNameMatched) || aliasSetting != kLDAPAliasOwnOnly))
        AddCut(entry, r.fullAddress);
    char page[1024];
    if (wantURL && BuildHomePageURL(page, sizeof page, domain, r.fullAddress)) entry->SetURL(page);
}
