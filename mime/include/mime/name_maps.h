// The name maps: the directory as the gateway knows it. A bag of directory name records (users and
// conferences), a table of sites with their mail domains, and three indexes over them: the client
// id map, the name/site key map and one alias list per mail domain. The directory synchronisation
// lines fill and change them (NameSyncLine); the resolving routines of name_trans.h read them.
//
// Everything here runs on the task kernel's thread; lookups never yield.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A directory name record of a user or a conference.
enum : uint8_t {
    kDirRemote = 0x01,      // a user of another site ('R' line)
    kDirConference = 0x04,
    kDirMailEnabled = 0x08,
    kDirWebEnabled = 0x10,
};
struct NameTransSettings;

struct tDirName {
    char name[129];     // empty: a cleared slot
    char site[65];
    uint32_t CID;       // 0: none
    char aliases[201];  // comma-separated; an alias with '@' carries its own domain
    uint8_t flags;
};

// A site record.
enum : uint8_t { kSitePrimary = 0x01, kSiteOther = 0x02 };
struct tDirSite {
    char name[65];
    char domains[256];  // comma-separated mail domains
    uint32_t CID;
    uint8_t flags;
    void Clear();
    void Release() {}
};

// One alias in a domain's list: the lower-case local part, its hash and the record it names.
struct tAliasEntry {
    std::string text;
    int32_t fq = 0;  // 1: fully qualified in the record's alias list
    uint32_t hash = 0;
    int32_t index = -1;
    bool Set(const char* alias, int32_t fullyQualified);
    void Clear();
};

// The alias list of one mail domain.
struct AliasByDomain {
    bool sorted = false;
    std::string domain;  // lower case
    uint32_t hash = 0;
    std::vector<tAliasEntry> entries;

    void SetName(const char* name);
    tAliasEntry* Find(const char* alias);
    // 0; 7001 for a null entry; 7002 when another record holds the alias (the entry then carries
    // the holder's index and fq); 1002 without memory.
    int32_t Add(tAliasEntry* entry);
    void Remove(const char* alias);
    void Sort();
    void Clear();
};

struct tCIDKey {
    uint32_t CID;
    int32_t index;
};
// The hashes are of the lower-cased texts, so that a name given in another letter case lands on
// the same key.
struct tNameSiteKey {
    uint32_t siteHash;
    uint32_t nameHash;
    int32_t index;
};

// An external mail account of a user ('M' lines), handed to the mail collectors.
struct tImportAccount {
    int32_t Type;  // 0 POP3, 1 IMAP, 2 HTTP site
    char UID[65];
    char password[65];
    char hostName[256];
    uint16_t Port;
    char userAddress[256];
    char userName[129];
    char siteName[65];
    uint32_t CID;
    int16_t IconID;
    int16_t extra;
};

// What the maps need from the layers above: the gateway link's administrator-error store and the
// collectors' account lists. Unset hooks do nothing.
struct NameMapHooks {
    void (*storeAdminError)(const char* text) = nullptr;
    void (*flushAdminErrors)() = nullptr;
    // list: 0 POP3, 1 IMAP, 2 HTTP. add returns false without memory.
    bool (*importAdd)(int list, const tImportAccount& account) = nullptr;
    void (*importRemoveUser)(int list, const tImportAccount& account) = nullptr;
};
void SetNameMapHooks(const NameMapHooks& hooks);
// The hooks in place, so that a layer sets its own and keeps the others'.
NameMapHooks GetNameMapHooks();

enum : int32_t { kMapsEmpty = 0, kMapsInitialSync = 1, kMapsReSync = 2, kMapsReady = 3 };

class CNameMaps {
  public:
    int32_t state = kMapsEmpty;
    tImportAccount pending{};
    std::vector<tDirName> users;
    int32_t clearedCount = 0, firstCleared = -1;
    std::vector<tDirName> resyncUsers;
    std::vector<tDirSite> sites, resyncSites;
    std::vector<tCIDKey> cidMap;
    std::vector<tNameSiteKey> nameSiteMap;
    std::vector<AliasByDomain> domains;
    bool built = false;  // the indexes exist
    bool primaryShared = false;
    bool rebuildDeferred = false;  // a rebuild asked for during a re-synchronisation

    bool FindByCID(uint32_t cid, tDirName** out);
    bool FindByNameSite(const char* name, const char* site, tDirName** out);
    bool FindSite(const char* name, tDirSite** out);
    bool FindSiteByDomain(const char* domain, tDirSite** out);
    bool FindAlias(const char* alias, const char* domain, tDirName** out);
    bool FindAliasAnyDomain(const char* alias, tDirName** out);
    AliasByDomain* GetDomainAliasList(const char* domain, bool create);
    bool IsSyncing() const { return state == kMapsInitialSync || state == kMapsReSync; }
    void Clear();
    std::string Dump();

    void StartSync();
    int32_t ProcessSyncLine(const char* line);
    int32_t AddSite(tDirSite* site);
    int32_t AddAlias(const tDirName& record);
    void RemoveAlias(uint32_t cid);
    int32_t ChangeSite(const tDirSite& site);
    bool RemoveSiteByCID(uint32_t cid);

    // internal helpers (public for the builder)
    int32_t BuildIndexes(bool initial);
    // The steps of a build, in order.
    void SettleSites(const NameTransSettings& cfg);
    void BuildClientIDMaps();
    int32_t FillAliasLists(const NameTransSettings& cfg);
    void SettleAliases();
    void InsertKeys(int32_t index);
    void UnregisterAliases(int32_t index, const tDirSite* site);
    int32_t RegisterAliases(int32_t index, const tDirSite* site);
    bool SiteForRecord(const tDirName& record, tDirSite** out);
};

CNameMaps& NameMaps();

// Ends every synchronisation: compacts the bag, settles the directory's conflicts and builds the
// indexes. 0 or 1002.
int32_t BuildMaps();
// One directory synchronisation line (null: the end of a synchronisation); live lines come over
// the gateway link. 0 or the line's error code.
int32_t NameSyncLine(const char* line, bool live);
int32_t NameSyncEnd();
void ClearNameMaps();
void DumpNameTables();

// The field readers of the sync lines.
const char* NextSyncField(const char* pos, char* out, size_t size);
int32_t StringToDirName(const char* fields, tDirName* record, bool remote);
int32_t StringToConfAlias(const char* fields, tDirName* record);
int32_t StringToDirSite(char kind, const char* fields, tDirSite* site);
int32_t StringToExtMailAcct(const char* fields, tImportAccount* account);
