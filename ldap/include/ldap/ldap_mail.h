// Mail values and the home-page URL of a directory entry, made from the Internet alias that the
// name translation gives the entry's directory name and the user's alias list.
#pragma once

#include <cstddef>

#include "ldap/ldap_entry.h"

// The alias setting (form 82 field 1102) under which a generated alias is not given out as mail.
constexpr int kLDAPAliasOwnOnly = 1103;

// A name translation's answer for one entry, as the mail values need it.
struct LDAPResolvedAlias {
    const char* alias = nullptr;      // the Internet alias ("user@domain"); empty or null: none
    bool ownAliasField = false;       // the alias came from the user's own alias field
    const char* aliasList = nullptr;  // the user's comma-separated alias list; null when not found
    const char* siteDomain = nullptr; // the domain of the user's site, for list elements without '@'
};

// Adds the entry's mail values after a successful name translation: the user's alias list when
// it holds more than one alias (an element without '@' gets "@" and the site's domain), else the
// alias. A generated alias under the setting kLDAPAliasOwnOnly gives no mail value when the
// search's filter tests mail, and the alias otherwise. Values are cut to 255 bytes.
void AddMailValues(LDAPEntry* entry, const LDAPResolvedAlias& resolved, int aliasSetting, bool filterTestsMail);

// The home page of a user: "http://<domain>/~<user part of the alias>/"; false (and an empty
// text) without a domain or an alias, or when the URL does not fit size bytes.
bool BuildHomePageURL(char* out, size_t size, const char* domain, const char* alias);

struct MLItem;

// The mail values of a directory row: its directory name translated into the Internet alias, the
// user's alias list from the name map (looked up only when the alias came from the user's own
// alias field or the setting is not kLDAPAliasOwnOnly) and the domain of the resolved site, given
// to AddMailValues. False (and nothing added) when the name cannot be translated.
bool AddItemMailValues(LDAPEntry* entry, const MLItem* item, int aliasSetting, bool filterTestsMail);

// Completes an entry about to be sent: the alias as mail value when mail is asked for (bit
// kAttrMail of attributeBits) and the entry has none (a generated alias not under
// kLDAPAliasOwnOnly), and the home-page URL when it is asked for (kAttrURL), the entry has none,
// the domain is set and the user class is 1 or 5.
void CompleteMailAndURL(LDAPEntry* entry, const MLItem* item, uint32_t attributeBits, int aliasSetting,
                        const char* domain, int userClass);
