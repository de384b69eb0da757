// Name translation between directory names (user, site, client id) and Internet addresses, over
// the name maps of name_maps.h: ResolveName (directory name to alias), ResolveRecipient (Internet
// address to directory name) and the address utilities the mail paths share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mime/inet_msg.h"
#include "mime/name_maps.h"

enum : int32_t {
    kNameErrNoSite = 7000,    // no primary site record: translation cannot work
    kNameErrBadArg = 7001,    // a null argument
    kNameErrTooLong = 7002,   // an alias longer than 255 characters, or no primary domain/site
};

// Modes of ResolveName and ResolveRecipient: mail (form 82 field 1106) or web (form 84 field
// 1107); any other value names a field of form 82.
enum : int32_t { kNameModeMail = 0, kNameModeMailField = 1106, kNameModeWeb = 1107 };

// The name translation settings (LoadNameTranslationConfig).
struct NameTransSettings {
    char localAddress[16];           // this machine's address, "0.0.0.0" when unknown
    char localAddressBracketed[sizeof localAddress + 2];  // the same in brackets
    char primarySite[65];
    char primaryDomain[256];
    char hostPrefix[256];            // this server's host name without the primary domain
    char adminName[129];             // receives postmaster mail
    uint32_t adminCID;
    char blanks[6];                  // blank replacement characters, the first one makes aliases
};
const NameTransSettings& NameTransConfig();
NameTransSettings& NameTransConfigMutable();

// The primary site's name as the core server's site record gives it (the configuration loader
// sets it before each synchronisation).
void SetNameTransSiteName(const char* siteName);
// This machine's address as mail domains name it, as it stands and in brackets ("0.0.0.0" for
// none); LoadNameTranslationConfig sets it from the local address.
void SetNameTransLocalAddress(const char* address);
// Reads the settings from the configuration; 0, or 7002 when the primary domain or the primary
// site name is empty (all settings are still stored).
int32_t LoadNameTranslationConfig();

// Translates a directory name (and site, may be empty; client id 0 = none) into its Internet
// address in result->fullAddress: the entry's first alias, else a default alias made from the
// name and the site's (first) domain. 0, 7000, 7001 or 7002.
int32_t ResolveName(const char* userName, const char* siteName, uint32_t cid, tResolvedName* result, int32_t mode);
int32_t ResolveNameBySite(const char* userName, const char* siteName, tResolvedName* result);
// The directory name in the item's field 8010 ("name,site"; the site "Internet" counts as none)
// with the item's client id.
int32_t ResolveItemName(const MLItem* item, tResolvedName* result);
// The mail domain of a site (the primary site's for an unknown one): the first domain of its
// list, at most size - 1 characters.
void GetSiteDomain(const char* siteName, char* buffer, size_t size);
// Translates an Internet recipient address into a directory name: an alias of the address's
// domain, then the postmaster, then the local part as a directory name of a served domain (once
// the maps are built, only when it names an entry). 0 (read siteKnown and isDeliverable), -1 when
// the text holds no address, 7001 for a null argument.
int32_t ResolveRecipient(const char* address, tResolvedName* result, int32_t mode);
// Cleans one RFC 822 address into a bare address and strips this host's prefix from a domain that
// is the host prefix, '.' and the primary domain; localPart (optional) receives the display name
// or, when there is none, the local part. 1 when an address was isolated, else 0.
int32_t NormalizeAddress(const char* address, char* out, size_t size, char* localPart, size_t localSize);
// Takes the next address off a writable header line: 1 an address, 0 none left, -1 the entry holds
// no address (the position still moves past it) or the line is null.
int32_t FastNextAddress(char** line, char* buffer, size_t size);
// Where an address goes: local part, domain ("#n" as a dotted quad, a literal without brackets)
// and whether the domain is served elsewhere (remote 1; the domain buffer is emptied for a domain
// served here). False without an address or without '@'.
bool SplitDeliveryAddress(const char* address, int* remote, char* domain, size_t domainSize, char* localPart,
                          size_t localSize);

// The file name of an attachment: the base name with the extension the "MIME Types" document gives
// for the type, else the default extension.
struct MIMEExtensionHook {
    // The extension listed for a MIME type (without or with its dot); false when none.
    bool (*extensionFor)(const char* mimeType, char* out, size_t size) = nullptr;
};
void SetMIMEExtensionHook(const MIMEExtensionHook& hook);
// The extension the "MIME Types" document lists for a type, as the document writes it (with or
// without its dot); false (out empty) when it lists none or no document is loaded.
bool MIMEExtensionFor(const char* mimeType, char* out, size_t size);
char* MakeAttachmentFileName(const char* baseName, const char* defaultExt, const char* mimeType, char* buffer,
                             size_t size);

// ---- a simple front for tests and tools: fills the maps without sync lines -----------------------

// One directory entry as tests give it.
struct tDirUser {
    char name[129];
    char site[65];
    uint32_t CID;
    bool remote;        // a user of a remote site
    char aliases[256];  // comma-separated; an entry without "@" holds in the site's domains
};
// Sets the primary site name and the primary domain. Empty or null values answer 7002 (and are
// stored as they are).
int32_t NameMapSetPrimary(const char* siteName, const char* domain);
// Reads the name translation settings from the configuration (LoadNameTranslationConfig).
int32_t NameMapLoadConfig();
// A site and its mail domains (changes the domain of a known site).
void NameMapAddSite(const char* siteName, const char* domain);
// A directory entry (replaces the entry of the same client id, or of the same name and site).
void NameMapAddEntry(const tDirUser& user);
// Empties the maps and the settings.
void NameMapClear();
// Blank replacement character of default aliases ("_" unless set).
void NameMapSetBlankReplacement(char c);
// The entry of a client id (when not 0, tried first) or of a name and site (empty site: the
// primary site), names compared without case. Null when none; valid until the maps change.
const tDirName* FindDirUser(const char* name, const char* site, uint32_t cid);
