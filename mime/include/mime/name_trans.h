// Name translation between directory names (user, site, client id) and Internet addresses: the
// part the message encoders use. The name map holds the primary site and domain, the sites with
// their mail domains and the directory entries with their alias lists; the directory
// synchronisation fills it (NameMapSetPrimary, NameMapAddSite, NameMapAddEntry).
#pragma once

#include <cstddef>
#include <cstdint>

#include "mime/inet_msg.h"

enum : int32_t {
    kNameErrNoSite = 7000,    // no primary site record: translation cannot work
    kNameErrBadArg = 7001,    // a null argument
    kNameErrTooLong = 7002,   // an alias longer than 255 characters, or no primary domain/site
};

// One directory entry of the map.
struct tDirUser {
    char name[129];
    char site[65];
    uint32_t CID;
    bool remote;        // a user of a remote site
    char aliases[256];  // comma-separated; an entry without "@" is qualified with the site's domain
};

// Sets the primary site name and the primary domain (configuration form 80 field 1001). Empty or
// null values answer 7002 (and are stored as they are).
int32_t NameMapSetPrimary(const char* siteName, const char* domain);
// Reads the primary domain from form 80 field 1001 of the configuration, keeping the site name.
int32_t NameMapLoadConfig();
// A site and its mail domain (replaces an earlier record of the same name, compared without case).
void NameMapAddSite(const char* siteName, const char* domain);
// A directory entry (replaces an earlier one of the same name and site).
void NameMapAddEntry(const tDirUser& user);
// Empties the map (sites, entries, primary values).
void NameMapClear();
// Blank replacement character of default aliases ("_" unless set).
void NameMapSetBlankReplacement(char c);

// The entry of a name and site (empty site: the primary site), compared without case; or of a
// client id when cid is not 0 (tried first). Null when none. The entry stays valid until the map
// is changed (the map is filled between messages, by the task that also reads it).
const tDirUser* FindDirUser(const char* name, const char* site, uint32_t cid);

// Translates a directory name (and site, may be empty; client id 0 = none) into its Internet
// address in result->fullAddress: the entry's first alias, else a default alias made from the
// name and the site's domain. 0, 7000, 7001 or 7002. mode is reserved (0).
int32_t ResolveName(const char* userName, const char* siteName, uint32_t cid, tResolvedName* result, int32_t mode);
int32_t ResolveNameBySite(const char* userName, const char* siteName, tResolvedName* result);
// The directory name in the item's field 8010 ("name,site"; the site "Internet" counts as none)
// with the item's client id.
int32_t ResolveItemName(const MLItem* item, tResolvedName* result);
// The mail domain of a site (the primary site's for an unknown one), at most size - 1 characters.
void GetSiteDomain(const char* siteName, char* buffer, size_t size);
// Translates an Internet address into a directory name: the result holds the cleaned address, and
// for an address of the primary domain or a site's domain that names a directory entry (by one of
// its aliases or by its name as the local part) the entry's name and site with the local-user
// flags (kNameDeliverable | kNameLocal; kNameSiteKnown for a user of another site). An address of
// another domain, or of a local domain that names no entry, resolves to itself without them.
// 0; 7001 for a missing argument or a text that holds no address; 7002 for an address longer than
// 255 characters. mode is reserved (0).
int32_t ResolveRecipient(const char* address, tResolvedName* result, int32_t mode);
// Cleans one RFC 822 address into a bare address; localPart (optional) receives the display name
// or, when there is none, the local part. 1 when an address was isolated, else 0.
int32_t NormalizeAddress(const char* address, char* out, size_t size, char* localPart, size_t localSize);
