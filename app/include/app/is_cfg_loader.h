// The program's configuration loader: the base loader's forms, documents and resources, plus the
// "MIME Types" document, the Filters folder (IP and domain filters, word lists, rule and block
// documents, HTTP client filters), the Certificates folder (certificates and authorities), the web
// sites (site map, per-site preferences form and resource files) and the legacy resources. Every
// protocol asks it the lookups below; all of them only read, between two steps of a load run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/block_list.h"
#include "app/cfg_filter.h"
#include "app/cfg_loader.h"
#include "app/cfg_mime.h"
#include "app/cfg_rules.h"
#include "zp/zp_ipaddr.h"

// What a run of the program loader loads besides the base load flags.
enum : uint8_t {
    kProgFilters = 0x01,
    kProgCertificates = 0x02,
    kProgSiteMap = 0x04,
    kProgSiteResources = 0x08,
    kProgLegacyResources = 0x10,
    kProgFilterUpdate = 0x20,
    kProgCertificateUpdate = 0x40,
    kProgSiteUpdate = 0x80,
};

// Site record flags (in the record's flags byte).
enum : uint8_t {
    kSiteNotMapped = 1,
    kSiteNoSitePrefsSeen = 2,
    kSiteRemoveWhenReleased = 4,
};

struct HTTPServerMapEntry {
    uint32_t siteID;
    char host[64];
    bool stale;
};

// A certificate callback: (name, NUL-terminated text, length, certificate kind, user data).
typedef int (*tCfgCertProc)(const char* name, const char* text, size_t length, uint32_t* kind, void* userData);

class CISCfgLoader : public CCfgLoader {
public:
    explicit CISCfgLoader(tCfgLogProc log = nullptr);
    ~CISCfgLoader() override;

    ZPErr Idle() override;
    int16_t GetServerCharset() const;

    void ClearConfig() override;
    void SetLogCallback(tCfgLogProc log) override;
    void DumpConfig(int level) override;
    ZPErr LoadFullConfig() override;
    ZPErr LoadAllResources() override;
    bool RiveruzPending() override;
    void NotifyChanged(uint32_t uniqueID) override;
    void MarkAllForUpdate() override;
    int HandleConfigItem(const MLItem* item) override;
    int HandleDirSyncLine(const char* line) override;

    ZPErr LoadSites();
    ZPErr ReloadFilters();
    ZPErr ReloadCertificates();
    ZPErr ReloadSiteMap();
    ZPErr ReloadSiteResources();
    ZPErr ReloadLegacyResources();

    int HandleFilterItem(const MLItem* item);
    int HandleCertificateItem(const MLItem* item);
    int HandleSiteFolderItem(const MLItem* item);

    // Filter lookups (documents in the order first found).
    bool IsSPAMIP(const ZPIPAddr& addr, ServiceClassMask cls);
    bool IsTrustedIP(const ZPIPAddr& addr, ServiceClassMask cls);
    bool IsSPAMIPv4(uint32_t v4, ServiceClassMask cls);
    bool IsTrustedIPv4(uint32_t v4, ServiceClassMask cls);
    bool IsSPAMAddress(const char* address, ServiceClassMask cls);
    bool IsTrustedAddress(const char* address, ServiceClassMask cls);
    bool FindTLSClientEntry(const char* host, char* scope, char* sign, const char** note);
    uint32_t CountBlockedIPEntries();
    uint32_t CountTrustedIPEntries();
    bool IsHTTPClientBlockedIP(const char* name, const ZPIPAddr& addr);
    bool IsHTTPClientBlockedIPv4(const char* name, uint32_t v4);
    bool IsHTTPClientBlockedAddress(const char* name, const char* address);

    // List lookups; "subject" names the subject block document.
    tCfgListData* FindListDocument(const char* name);
    bool ListMatchText(const char* name, const char* text, bool caseSensitive, uint16_t codePage);
    const char* ListMatchedWord(const char* name);
    int ListCountMatches(const char* name, const char* text, bool caseSensitive, uint16_t codePage);
    bool ListContainsIP(const char* name, const ZPIPAddr& addr);
    bool ListFirstEntry(const char* name, uint64_t* cursor, char* out, size_t size);
    bool ListNextEntry(const char* name, uint64_t* cursor, char* out, size_t size);

    // Sites.
    int AddSite(uint32_t siteID, const char* host, const char* language, bool isDefault);
    static int ParseSiteRows(int16_t form, FieldList* fields, int16_t charset, uint32_t modDate, void* loader);
    int32_t FindSiteFolderIndex(uint32_t siteID);
    tCfgHTTPSiteData* FindSite(const char* host, const char* languages);
    int GetSitePrefs(tCfgFormProc proc, void* userData, const char* host, const char* languages);
    int GetSitePrefsField(tCfgFieldProc proc, void* userData, const char* host, const char* languages,
                          int16_t fieldID, int32_t index);
    int GetSiteResource(tCfgResProc proc, void* userData, const char* host, const char* language,
                        const char* name);
    int ForEachSiteResource(tCfgResProc proc, void* userData, const char* host, const char* languages);
    bool CheckResourceDates(uint32_t* stamp);
    void ReleaseSitePrefs(tCfgHTTPSiteData*& record);

    // Lists the lookups and accessors read.
    std::vector<std::unique_ptr<tCfgFilterData>> FilterDocs;
    std::vector<std::unique_ptr<tCfgFilterData>> HTTPClientFilterDocs;
    std::vector<std::unique_ptr<tCfgListData>> ListDocs;
    tCfgListData* LastListDoc = nullptr;
    std::unique_ptr<tCfgMailRuleData> MailRulesDoc;
    std::unique_ptr<tCfgListData> SubjectBlockDoc;
    std::unique_ptr<tCfgAttachBlockData> AttachBlockDoc;
    std::unique_ptr<tCfgSMTPDebugRuleData> SMTPDebugRulesDoc;
    std::unique_ptr<tCfgRSSFeedBlockData> RSSFeedBlockDoc;
    std::unique_ptr<tCfgMIMEData> MIMETypesDoc;
    std::vector<std::unique_ptr<tCfgCertificateData>> CertificateDocs;
    std::vector<std::unique_ptr<tCfgCertificateData>> AuthorityDocs;
    std::vector<std::unique_ptr<tCfgHTTPSiteData>> SiteRecords;
    std::vector<HTTPServerMapEntry> ServerMap;
    uint8_t ProgramLoadFlags = 0;
    bool ItemChangesPending = false;
    int16_t CertFolderIndex = -1;
    int16_t WWWFolderIndex = -1;
    int32_t ScanIndex = 0;
    char SiteKeyText[64] = {0};

private:
    ZPErr RunProgramRequest(uint8_t progFlags, bool siteResources, uint8_t baseFlag);
    void FlagSiteResources();
    void PurgeAtEndOfRun();
    // The filter and certificate folder scans share one loop.
    void CloseScanFolder();
    void OpenSpecialFolder(bool certificate);
    void ScanFolderStep(bool certificate, ZPErr err);
    void FilterDocData(bool certificate);
    tCfgDocData* MatchFilterDocument(const char* name, bool certificate);
    int OpenDocItem(tCfgDocData* doc, const MLItem* item, int32_t nextState);
    void MIMEData();
    // Web sites.
    void OpenWWWFolder();
    void RebuildSiteMap();
    void NextSiteFolder();
    void SiteFolderScanStep(ZPErr err);
    void SitePrefsData();
    void SiteResourceData();
    void SiteText(char* out, size_t size, const tCfgHTTPSiteData* record);
    // Legacy resources.
    void LegacyScanStep(ZPErr err);
    void LegacyData();

    tCfgDocData* pendingDoc_ = nullptr;
    int16_t cfgFolder_ = -1;
    int16_t wwwFolder_ = -1;
};

// ---- lookups on the program's loader (null: the default loader) ----------------------------------
bool GetCfgMIMEType(CISCfgLoader* loader, const char* fileName, uint32_t macType, uint32_t macCreator, char* out,
                    size_t size, int checkTypeCreator);
bool GetCfgMIMEEntryByName(CISCfgLoader* loader, const char* fileName, MIMETypeEntry* out);
bool GetCfgMIMEEntryByExtension(CISCfgLoader* loader, const char* extension, size_t length, MIMETypeEntry* out);
bool GetCfgMIMEEntryByType(CISCfgLoader* loader, const char* type, MIMETypeEntry* out);
bool GetCfgMIMEEntryPtr(CISCfgLoader* loader, const char* type, const MIMETypeEntry** out);

int GetCfgCertificate(CISCfgLoader* loader, tCfgCertProc proc, void* userData, const char* name);
int GetCfgAuthority(CISCfgLoader* loader, tCfgCertProc proc, void* userData, const char* name);
int LoadCfgCertificate(CISCfgLoader* loader, const char* name, uint8_t* kind, int fromAuthorities);
int GetCfgAuthorityCount(CISCfgLoader* loader);
int GetCfgAuthorityByIndex(CISCfgLoader* loader, tCfgCertProc proc, void* userData, int index);
void ForEachCfgCertificate(CISCfgLoader* loader, tCfgCertProc proc, void* userData);
void ForEachCfgAuthority(CISCfgLoader* loader, tCfgCertProc proc, void* userData);
const char* FindDKIMKeyItem(CISCfgLoader* loader, const char* domain);

// Core-server version tests on the loader's last login.
bool IsServerVersionAtLeast(CISCfgLoader* loader, int major, int minor);
bool IsServerBuildAtLeast(CISCfgLoader* loader, int build);
bool ServerUsesUTF8(CISCfgLoader* loader);

// The program's loader (null before one is made).
CISCfgLoader* CfgProgramLoader();

// Name translation's share of the dir sync lines (until the SMTP transport takes them over).
int NameTranslationSetup();
void NameTranslationSyncLine(const char* line, int flag);
// Lines passed since the last synchronisation started (for reports and tests).
int32_t NameTranslationSyncCount();
