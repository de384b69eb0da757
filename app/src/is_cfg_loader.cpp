// The program's configuration loader: its own folders (Filters, Certificates, the web sites and the
// legacy resources) woven into the base loader's run, change tracking over its lists, and the
// lookups the protocols ask.
#include "app/is_cfg_loader.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "charset/charset.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"

namespace {

CISCfgLoader* gProgramLoader = nullptr;

enum : int32_t {
    kStPreLoad = 2,
    kStScanConfig = 5,
    kStConfigOther = 15,
    kStCloseConfig = 16,
    kStRegistryOther = 21,
    kStCloseRegistry = 22,
    kStOpenDirSync = 23,
    kStComplete = 27,
    kStMIMEOpened = 100,
    kStMIMEData = 101,
    kStOpenFilters = 102,
    kStScanFilters = 103,
    kStCloseFilters = 104,
    kStFilterOpened = 105,
    kStFilterData = 106,
    kStOpenCerts = 107,
    kStScanCerts = 108,
    kStCloseCerts = 109,
    kStCertOpened = 110,
    kStCertData = 111,
    kStOpenWWW = 112,
    kStSiteMap = 113,
    kStNextSite = 114,
    kStScanSite = 117,
    kStCloseSite = 118,
    kStPrefsOpened = 119,
    kStPrefsData = 120,
    kStSiteResOpened = 121,
    kStSiteResData = 122,
    kStLegacyScan = 123,
    kStLegacyOpened = 124,
    kStLegacyData = 125,
};

bool startsWith(const char* text, const char* prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

void copyName(char* dst, size_t size, const char* src) {
    memset(dst, 0, size);
    if (src) strncpy(dst, src, size - 1);
}

// Text of a form value in UTF-8, at most room - 1 bytes and a 0.
void fieldText(const FieldValue* v, int16_t charset, char* out, size_t room) {
    out[0] = 0;
    uint64_t n = 0;
    const uint8_t* p = v ? GetFieldValueData(v, &n) : nullptr;
    if (!p || room == 0) return;
    if (uint16_t(charset) == 65001 || uint16_t(charset) == 20000) {
        size_t k = std::min<size_t>(size_t(n), room - 1);
        memcpy(out, p, k);
        out[k] = 0;
        return;
    }
    uint16_t src = uint16_t(charset), dst = 65001;
    uint64_t outLen = room - 1;
    CharsetConvert(p, n, &src, out, &outLen, &dst, kLineEndNone, kCSFlagComplete | kCSFlagReadBOM, kNormDefault);
    out[std::min<uint64_t>(outLen, room - 1)] = 0;
}

ZPIPAddr v4Mapped(uint32_t v4) {
    ZPIPAddr a{};
    a.group[5] = 0xFFFF;
    a.group[6] = uint16_t(v4 >> 16);
    a.group[7] = uint16_t(v4);
    return a;
}

bool isLoopback6(const ZPIPAddr& a) {
    for (int i = 0; i < 7; i++)
        if (a.group[i]) return false;
    return a.group[7] == 1;
}

}  // namespace

CISCfgLoader* CfgProgramLoader() { return gProgramLoader; }

CISCfgLoader::CISCfgLoader(tCfgLogProc log) : CCfgLoader(log) {
    gProgramLoader = this;
    CfgSetDefaultLoader(this);
}

CISCfgLoader::~CISCfgLoader() {
    ClearConfig();
    if (gProgramLoader == this) gProgramLoader = nullptr;
}

int16_t CISCfgLoader::GetServerCharset() const { return int16_t(ZPLoad16(siteRecord_ + 32)); }

// ---- requests --------------------------------------------------------------------------------------

void CISCfgLoader::FlagSiteResources() {
    for (auto& rec : SiteRecords) {
        char key[16];
        snprintf(key, sizeof key, "%u", rec->siteID);
        resources_.FlagMatching(0, key, rec->language);
    }
}

ZPErr CISCfgLoader::LoadFullConfig() {
    ProgramLoadFlags = kProgFilters | kProgCertificates | kProgSiteMap | kProgSiteResources | kProgLegacyResources;
    FlagSiteResources();
    resources_.FlagMatching(kResLegacy, kResRegistryFolder, "");
    return CCfgLoader::LoadFullConfig();
}

ZPErr CISCfgLoader::LoadAllResources() {
    ProgramLoadFlags = kProgSiteResources | kProgLegacyResources;
    return CCfgLoader::LoadAllResources();
}

ZPErr CISCfgLoader::RunProgramRequest(uint8_t progFlags, bool siteResources, uint8_t baseFlag) {
    loadFlags_ = 0;
    changed_ = 0;
    ProgramLoadFlags = 0;
    RiveruzPending();
    loadFlags_ |= baseFlag;
    ProgramLoadFlags |= progFlags;
    if (siteResources) FlagSiteResources();
    if (progFlags & kProgLegacyResources) resources_.FlagMatching(kResLegacy, kResRegistryFolder, "");
    return RunSession();
}

ZPErr CISCfgLoader::LoadSites() {
    return RunProgramRequest(kProgSiteMap | kProgSiteResources, true, kLoadLocalUpdate);
}
ZPErr CISCfgLoader::ReloadFilters() { return RunProgramRequest(kProgFilters, false, kLoadLocalUpdate); }
ZPErr CISCfgLoader::ReloadCertificates() { return RunProgramRequest(kProgCertificates, false, kLoadLocalUpdate); }
ZPErr CISCfgLoader::ReloadSiteMap() { return RunProgramRequest(kProgSiteMap, false, kLoadLocalUpdate); }
ZPErr CISCfgLoader::ReloadSiteResources() {
    return RunProgramRequest(kProgSiteResources, true, kLoadLocalUpdate);
}
ZPErr CISCfgLoader::ReloadLegacyResources() {
    return RunProgramRequest(kProgLegacyResources, false, kLoadGlobalUpdate);
}

// ---- the run ---------------------------------------------------------------------------------------

ZPErr CISCfgLoader::Idle() {
    switch (state_) {
    case kStPreLoad:
        CertFolderIndex = -1;
        WWWFolderIndex = -1;
        cfgFolder_ = -1;
        break;
    case kStConfigOther:
        cfgFolder_ = scanFolder_;
        state_ = kStOpenFilters;
        return Idle();
    case kStRegistryOther:
        ScanIndex = 0;
        state_ = kStLegacyScan;
        return Idle();
    case kStOpenDirSync:
        if (loadFlags_ & kLoadDirSync) {
            NameTranslationSetup();
            changed_ = 1;
        }
        break;
    case kStComplete:
        PurgeAtEndOfRun();
        break;
    default:
        break;
    }
    if (state_ < 100) return CCfgLoader::Idle();
    ZPErr err = 0;
    if (FatalStep(&err)) return 0;
    switch (state_) {
    case kStMIMEOpened:
    case kStMIMEData:
        MIMEData();
        return 0;
    case kStOpenFilters:
    case kStOpenCerts:
        OpenSpecialFolder(state_ == kStOpenCerts);
        return 0;
    case kStScanFilters:
    case kStScanCerts:
        ScanFolderStep(state_ == kStScanCerts, err);
        return 0;
    case kStCloseFilters:
    case kStCloseCerts: {
        bool cert = state_ == kStCloseCerts;
        Log(4, cert ? "Closing certificate folder" : "Closing filter folder");
        CloseScanFolder();
        state_ = cert ? kStOpenWWW : kStOpenCerts;
        return 0;
    }
    case kStFilterOpened:
    case kStCertOpened:
        FilterDocData(state_ == kStCertOpened);
        return 0;
    case kStOpenWWW:
        OpenWWWFolder();
        return 0;
    case kStNextSite:
        NextSiteFolder();
        return 0;
    case kStScanSite:
        SiteFolderScanStep(err);
        return 0;
    case kStCloseSite: {
        char site[160];
        SiteText(site, sizeof site, ScanIndex < int32_t(SiteRecords.size()) ? SiteRecords[size_t(ScanIndex)].get()
                                                                            : nullptr);
        if (err) Log(1, "Processing site folder failed (reason %d)", int(err));
        else Log(4, "Closing site folder %s", site);
        CloseScanFolder();
        ScanIndex++;
        state_ = kStNextSite;
        return 0;
    }
    case kStPrefsOpened:
        SitePrefsData();
        return 0;
    case kStSiteResOpened:
        SiteResourceData();
        return 0;
    case kStLegacyScan:
        LegacyScanStep(err);
        return 0;
    case kStLegacyOpened:
        LegacyData();
        return 0;
    default:
        return CCfgLoader::Idle();
    }
}

// Closes what the scan opened above the folder that was current before it.
void CISCfgLoader::CloseScanFolder() {
    while (GetInetObject(-1) && GetCurrentObjID() != scanFolder_) CloseCurrent();
    CloseCurrent();
    scanFolder_ = cfgFolder_;
}

// ---- configuration folder: "MIME Types" and the Certificates folder's place ---------------------

int CISCfgLoader::HandleConfigItem(const MLItem* item) {
    if (!item) return kInetErrNoCurrent;
    char name[64];
    CfgItemName(item, name);
    if (item->ObjType == 22 && (loadFlags_ & (kLoadDocuments | kLoadLocalUpdate)) &&
        strcasecmp(name, "MIME Types") == 0) {
        if (!MIMETypesDoc) {
            MIMETypesDoc.reset(new (std::nothrow) tCfgMIMEData);
            if (!MIMETypesDoc) {
                Log(1, "Error: unable to allocate \"MIME Types\" data");
                return kCfgErrNoMemory;
            }
            MIMETypesDoc->SetName("MIME Types");
            MIMETypesDoc->SetLogCallback(log_);
        }
        return OpenDocItem(MIMETypesDoc.get(), item, kStMIMEOpened);
    }
    if (IsContainerType(item->ObjType) && item->SubType != 58) {
        if (item->SubType == 27) CertFolderIndex = int16_t(item->Index);
        else if (item->SubType == 0 && strcmp(name, "SSL Certificates") == 0 && CertFolderIndex < 0)
            CertFolderIndex = int16_t(item->Index);
    }
    return CCfgLoader::HandleConfigItem(item);
}

// Opens a document of the program's lists unless it is unchanged, or defers it while in use.
int CISCfgLoader::OpenDocItem(tCfgDocData* doc, const MLItem* item, int32_t nextState) {
    if (doc->useCount > 0) {
        doc->flags |= kCfgReloadDeferred;
        ItemChangesPending = true;
        return 0;
    }
    bool unchanged = doc->UniqueID != 0 && doc->ModDate == CfgItemModDate(item);
    if (unchanged && !(doc->flags & kCfgDirty)) {
        // Seen again: not dropped at the end of the run.
        return 0;
    }
    pendingDoc_ = doc;
    return OpenItem(item, unchanged, nextState);
}

void CISCfgLoader::MIMEData() {
    state_ = kStScanConfig;
    ZPErr e = WaitForObject(-1);
    if (e) {
        Log(1, "Open \"MIME Types\" failed (reason %d)", int(e));
        CloseCurrent();
        return;
    }
    const MLItem* it = OpenedItem();
    if (!it) {
        Log(1, "Error loading \"MIME Types\", no MLItem ptr");
        CloseCurrent();
        return;
    }
    Log(4, "Opening \"MIME Types\"");
    if (!MIMETypesDoc) {
        Log(1, "Sanity error, unable to find \"MIME Types\" object");
        CloseCurrent();
        return;
    }
    MLItem merged;
    MLItem::CopyFrom(&merged, it);
    memcpy(merged.typeBlock + 2, item_.typeBlock + 2, 4);
    if (!CheckConfigDocument(MIMETypesDoc.get(), &merged)) return;
    Log(4, "Loading \"MIME Types\" data");
    if (!StoreConfigDocument(MIMETypesDoc.get(), &merged)) Log(1, "Error, unable to fill \"MIME Types\"");
}

// ---- Filters and Certificates folders ----------------------------------------------------------------

void CISCfgLoader::OpenSpecialFolder(bool cert) {
    Log(4, cert ? "Open Certificates Folder" : "Open Filters Folder");
    state_ = cert ? kStOpenWWW : kStOpenCerts;
    uint8_t want = cert ? (kProgCertificateUpdate | kProgCertificates) : (kProgFilterUpdate | kProgFilters);
    if (!(ProgramLoadFlags & want)) return;
    ZPErr rc = OpenTypedFolder(cert ? kFolderCertificates : kFolderSpamFilters);
    if (rc && cert && CertFolderIndex >= 0 && cfgFolder_ >= 0) {
        if (OpenObjectPriv(cfgFolder_, CertFolderIndex, true, false) == 0) {
            rc = 0;
            Log(0, "Warning: SSL Certificates Folder is not correctly typed!");
        }
    }
    if (rc) {
        Log(4, cert ? "Unable to open certificates folder (reason %d)" : "Unable to open filters folder (reason %d)",
            int(rc));
        return;
    }
    StartFolderScan();
    state_ = cert ? kStScanCerts : kStScanFilters;
    Log(4, cert ? "Scan Certificates Folder" : "Scan Filters Folder");
}

void CISCfgLoader::ScanFolderStep(bool cert, ZPErr err) {
    static const ScanTexts filters = {"Scan filter folder failed (reason %d)", "Ignored unapproved filter folder item \"%s\"",
                                      "Found filter item \"%s\"", "Error %d handling filter folder item \"%s\"",
                                      "Error scanning filter folder, aborting..."};
    static const ScanTexts certs = {
        "Scan certificate folder failed (reason %d)", "Ignored unapproved certificate folder item \"%s\"",
        "Found certificate folder item \"%s\"", "Error %d handling certificate folder item \"%s\"",
        "Error scanning certificate folder, aborting..."};
    ScanStep(
        err, cert ? certs : filters,
        [this, cert](const MLItem* it) { return cert ? HandleCertificateItem(it) : HandleFilterItem(it); },
        [this] { CloseScanFolder(); }, cert ? kStOpenWWW : kStOpenCerts, cert ? kStCloseCerts : kStCloseFilters,
        cert ? kStCloseCerts : kStCloseFilters);
}

namespace {

template <class T>
T* findNamed(std::vector<std::unique_ptr<T>>& list, const char* name) {
    for (auto& d : list)
        if (strcasecmp(d->name, name) == 0) return d.get();
    return nullptr;
}

template <class T>
T* findOrAppend(std::vector<std::unique_ptr<T>>& list, const char* name, tCfgLogProc log) {
    if (T* d = findNamed(list, name)) return d;
    T* d = new (std::nothrow) T;
    if (!d) return nullptr;
    d->SetLogCallback(log);
    d->SetName(name);
    list.emplace_back(d);
    return d;
}

template <class T>
T* single(std::unique_ptr<T>& member, tCfgLogProc log) {
    if (!member) {
        member.reset(new (std::nothrow) T);
        if (member) member->SetLogCallback(log);
    }
    return member.get();
}

}  // namespace

tCfgDocData* CISCfgLoader::MatchFilterDocument(const char* name, bool cert) {
    if (cert) {
        if (tCfgDocData* d = findNamed(AuthorityDocs, name)) return d;
        return findNamed(CertificateDocs, name);
    }
    if (strcasecmp(name, "Rules.MailRules") == 0) return MailRulesDoc.get();
    if (strcasecmp(name, "Rules.SubjectBlock") == 0) return SubjectBlockDoc.get();
    if (strcasecmp(name, "Rules.AttachBlock") == 0 || strcasecmp(name, "Rules.AttachmentBlock") == 0)
        return AttachBlockDoc.get();
    if (strcasecmp(name, "Rules.SMTPDebug") == 0) return SMTPDebugRulesDoc.get();
    if (strcasecmp(name, "Rules.RSSFeedBlock") == 0) return RSSFeedBlockDoc.get();
    if (startsWith(name, "Rules.")) return nullptr;
    if (startsWith(name, "Lists.")) return findNamed(ListDocs, name);
    if (startsWith(name, "HTTPClient.")) return findNamed(HTTPClientFilterDocs, name);
    return findNamed(FilterDocs, name);
}

int CISCfgLoader::HandleFilterItem(const MLItem* item) {
    if (!item) return kInetErrNoCurrent;
    if (item->ObjType != 5 && item->ObjType != 6 && item->ObjType != 22) return 0;
    char name[64];
    CfgItemName(item, name);
    tCfgDocData* doc = nullptr;
    const char* failure = nullptr;
    if (strcasecmp(name, "Rules.MailRules") == 0) {
        doc = single(MailRulesDoc, log_);
        failure = "Error: unable to allocate mail rules";
    } else if (strcasecmp(name, "Rules.SubjectBlock") == 0) {
        doc = single(SubjectBlockDoc, log_);
        failure = "Error: unable to allocate subject block list";
    } else if (strcasecmp(name, "Rules.AttachBlock") == 0 || strcasecmp(name, "Rules.AttachmentBlock") == 0) {
        doc = single(AttachBlockDoc, log_);
        failure = "Error: unable to allocate attachment block list";
    } else if (strcasecmp(name, "Rules.SMTPDebug") == 0) {
        doc = single(SMTPDebugRulesDoc, log_);
        failure = "Error: unable to allocate SMTP debug rules";
    } else if (strcasecmp(name, "Rules.RSSFeedBlock") == 0) {
        doc = single(RSSFeedBlockDoc, log_);
        failure = "Error: unable to allocate RSS feed block list";
    } else if (startsWith(name, "Rules.")) {
        return 0;
    } else if (startsWith(name, "Lists.")) {
        doc = findOrAppend(ListDocs, name, log_);
        failure = "Out of memory growing lists array";
    } else if (startsWith(name, "HTTPClient.")) {
        doc = findOrAppend(HTTPClientFilterDocs, name, log_);
        failure = "Out of memory growing HTTP Client filter array";
    } else {
        doc = findOrAppend(FilterDocs, name, log_);
        failure = "Out of memory growing filter array";
    }
    if (!doc) {
        Log(1, "%s", failure);
        return kCfgErrNoMemory;
    }
    doc->SetName(name);
    return OpenDocItem(doc, item, kStFilterOpened);
}

int CISCfgLoader::HandleCertificateItem(const MLItem* item) {
    if (!item) return kInetErrNoCurrent;
    if (item->ObjType != 5 && item->ObjType != 6 && item->ObjType != 22) return 0;
    char name[64];
    CfgItemName(item, name);
    tCfgDocData* doc = startsWith(name, "ca.") ? findOrAppend(AuthorityDocs, name, log_)
                                               : findOrAppend(CertificateDocs, name, log_);
    if (!doc) {
        Log(1, "Out of memory growing SSL certificate authorities array");
        return kCfgErrNoMemory;
    }
    doc->SetName(name);
    return OpenDocItem(doc, item, kStCertOpened);
}

void CISCfgLoader::FilterDocData(bool cert) {
    state_ = cert ? kStScanCerts : kStScanFilters;
    ZPErr e = WaitForObject(-1);
    if (e) {
        Log(1, cert ? "Open certificate failed (reason %d)" : "Open filter document failed (reason %d)", int(e));
        CloseCurrent();
        return;
    }
    const MLItem* it = OpenedItem();
    if (!it) {
        Log(1, cert ? "Error loading certificate, no MLItem ptr" : "Error loading filter document, no MLItem ptr");
        CloseCurrent();
        return;
    }
    char name[64];
    CfgItemName(it, name);
    if (!name[0]) CfgItemName(&item_, name);
    Log(4, cert ? "Opening certificate \"%s\"" : "Opening filter document \"%s\"", name);
    tCfgDocData* doc = MatchFilterDocument(name, cert);
    if (!doc) {
        Log(1, cert ? "Sanity error, unable to match opened certificate \"%s\""
                    : "Sanity error, unable to match opened filter document \"%s\"",
            name);
        CloseCurrent();
        return;
    }
    MLItem merged;
    MLItem::CopyFrom(&merged, it);
    memcpy(merged.typeBlock + 2, item_.typeBlock + 2, 4);
    if (!CheckConfigDocument(doc, &merged)) return;
    Log(4, cert ? "Loading certificate data for document \"%s\"" : "Loading filter data for document \"%s\"", name);
    if (!StoreConfigDocument(doc, &merged))
        Log(1, cert ? "Error, unable to fill opened certificate \"%s\"" : "Error, unable to fill opened filter document \"%s\"",
            name);
}

// ---- web sites -------------------------------------------------------------------------------------

void CISCfgLoader::SiteText(char* out, size_t size, const tCfgHTTPSiteData* r) {
    if (!r) {
        snprintf(out, size, "?");
        return;
    }
    snprintf(out, size, "%u%s%s", r->siteID, r->language[0] ? "." : "", r->language);
}

void CISCfgLoader::OpenWWWFolder() {
    Log(4, "Open WWW Folder");
    state_ = kStCloseConfig;
    if (!(ProgramLoadFlags & (kProgSiteUpdate | kProgSiteMap | kProgSiteResources))) return;
    ZPErr rc = kInetErrOpenFailed;
    CInetObject* cfg = cfgFolder_ >= 0 ? GetInetObject(cfgFolder_) : nullptr;
    CRecordDataStore* rows = cfg ? cfg->ListingStore() : nullptr;
    for (int32_t i = 0; rows && i < rows->RowCount(); i++) {
        MLItem* row = rows->GetItem(i);
        char name[64];
        CfgItemName(row, name);
        if (row && strcasecmp(name, "WWW") == 0) {
            opens_++;
            rc = OpenObjectPriv(cfgFolder_, int16_t(row->Index >= 0 ? row->Index : i), true, false);
            break;
        }
    }
    // Without a "WWW" entry in the configuration folder, the server's typed web-site folder.
    if (rc == kInetErrOpenFailed) rc = OpenTypedFolder(17);
    if (rc == 0) rc = WaitForObject(-1);
    if (rc) {
        Log(4, "Unable to open WWW folder (reason %d)", int(rc));
        CloseScanFolder();
        return;
    }
    wwwFolder_ = GetCurrentObjID();
    scanFolder_ = wwwFolder_;
    Log(4, "Opened WWW Folder");
    RebuildSiteMap();
}

void CISCfgLoader::RebuildSiteMap() {
    Log(4, "Fill WWW Folder");
    Log(4, "Rebuilding HTTP site map (WWWFolderIndex=%d)", int(WWWFolderIndex));
    for (auto& r : SiteRecords) r->flags |= kSiteNotMapped | kSiteNoSitePrefsSeen;
    for (auto& e : ServerMap) e.stale = true;
    WithCfgForm(this, ParseSiteRows, this, 83);
    WithCfgForm(this, ParseSiteRows, this, 48);
    Log(5, "Mapped %u sites in %u folders, removing invalid records", unsigned(ServerMap.size()),
        unsigned(SiteRecords.size()));
    for (size_t i = 0; i < SiteRecords.size();) {
        tCfgHTTPSiteData* r = SiteRecords[i].get();
        if (!(r->flags & kSiteNotMapped)) {
            i++;
            continue;
        }
        if (r->sitePrefs.useCount == 0) {
            SiteRecords.erase(SiteRecords.begin() + long(i));
            changed_ = 1;
            continue;
        }
        r->sitePrefs.flags = uint8_t((r->sitePrefs.flags | kCfgClearWhenReleased) & ~kCfgDirty);
        r->flags |= kSiteRemoveWhenReleased;
        i++;
    }
    ServerMap.erase(std::remove_if(ServerMap.begin(), ServerMap.end(), [](const HTTPServerMapEntry& e) { return e.stale; }),
                    ServerMap.end());
    Log(5, "Site map complete: %u sites in %u folders", unsigned(ServerMap.size()), unsigned(SiteRecords.size()));
    ScanIndex = 0;
    state_ = kStNextSite;
}

int CISCfgLoader::ParseSiteRows(int16_t, FieldList* fields, int16_t charset, uint32_t, void* user) {
    auto* self = static_cast<CISCfgLoader*>(user);
    auto row = [&](int16_t base, int32_t index) -> int {
        FieldValue* hostValue = FindFieldValue(fields, int16_t(base + 1), index);
        if (!hostValue) return 1;
        FieldValue* langValue = FindFieldValue(fields, int16_t(base + 4), index);
        // A host or language field holding a number names nothing: the row is passed over rather
        // than taken for a site without host or without languages.
        for (const FieldValue* v : {hostValue, langValue}) {
            uint64_t length = 0;
            if (v && !GetFieldValueData(v, &length)) {
                self->Log(1, "Error: site row %d (value %d), field %d of type %d is no text, row skipped", int(base),
                          int(index), int(v->fieldID), int(v->type));
                return 1;
            }
        }
        char host[65];
        fieldText(hostValue, charset, host, sizeof host);
        const char* h = host[0] == '!' ? host + 1 : host;
        FieldValue* idValue = FindFieldValue(fields, base, index);
        uint32_t siteID = idValue ? uint32_t(GetFieldValueNumber(idValue, false)) : 0;
        char langs[129] = {0};
        if (langValue) fieldText(langValue, charset, langs, sizeof langs);
        if (langs[0]) {
            bool first = true;
            for (char* p = langs; *p;) {
                size_t n = strcspn(p, ",;");
                char code[6] = {0};
                memcpy(code, p, std::min<size_t>(n, 5));
                if (code[0]) {
                    int r = self->AddSite(siteID, h, code, first);
                    if (r != 1) return r;
                    first = false;
                }
                p += n;
                if (*p) p++;
            }
            return 1;
        }
        if (h[0]) return self->AddSite(siteID, h, "", false);
        return 1;
    };
    int32_t values = CountFieldIndexes(fields, 5001);
    for (int32_t i = 0; i <= values; i++) {
        int r = row(5000, i);
        if (r != 1) return r;
    }
    for (int16_t base = 5010; base < 5999; base = int16_t(base + 10)) {
        int r = row(base, 0);
        if (r != 1) return r;
    }
    return 1;
}

int CISCfgLoader::AddSite(uint32_t siteID, const char* host, const char* language, bool isDefault) {
    if (siteID) {
        Log(5, "Found HTTP site, ID=%u, Server=\"%s\", Language=\"%s\"", siteID, host, language);
    } else {
        Log(5, "Found HTTP site, Server=\"%s\", Language=\"%s\", unknown SiteID", host, language);
        CInetObject* www = wwwFolder_ >= 0 ? GetInetObject(wwwFolder_) : nullptr;
        CRecordDataStore* rows = www ? www->ListingStore() : nullptr;
        MLItem* found = nullptr;
        for (int32_t i = 0; rows && i < rows->RowCount() && !found; i++) {
            MLItem* row = rows->GetItem(i);
            char name[64];
            CfgItemName(row, name);
            if (row && strcasecmp(name, host) == 0) found = row;
        }
        if (!found) {
            Log(1, "Error: site \"%s\", folder does not exist", host);
            return 1;
        }
        if (!IsContainerType(found->ObjType)) {
            char name[64];
            CfgItemName(found, name);
            Log(1, "Error: site \"%s\", \"%s\" is not a folder (objtype %d)", host, name, int(found->ObjType));
            return 1;
        }
        siteID = MLItem::GetMessageID(found);
        if (!siteID) {
            Log(1, "Error: site \"%s\", id is not unique", host);
            return 1;
        }
        Log(5, "HTTP server \"%s\" resolved to site ID %u", host, siteID);
    }
    bool mapped = false;
    for (auto& e : ServerMap)
        if (e.siteID == siteID && strcasecmp(e.host, host) == 0) {
            e.stale = false;
            mapped = true;
        }
    if (!mapped) {
        HTTPServerMapEntry e{};
        e.siteID = siteID;
        copyName(e.host, sizeof e.host, host);
        ServerMap.push_back(e);
        changed_ = 1;
    }
    for (auto& r : SiteRecords)
        if (r->siteID == siteID && strcasecmp(r->language, language) == 0) {
            r->flags &= uint8_t(~(kSiteNotMapped | kSiteRemoveWhenReleased));
            if (r->isDefault != uint8_t(isDefault)) {
                r->isDefault = isDefault;
                changed_ = 1;
            }
            return 1;
        }
    auto* r = new (std::nothrow) tCfgHTTPSiteData;
    if (!r) {
        Log(1, "Error: Out of memory constructing HTTP site map");
        return 0;
    }
    r->SetLogCallback(log_);
    r->siteID = siteID;
    copyName(r->language, sizeof r->language, language);
    r->isDefault = isDefault;
    r->sitePrefs.formNumber = 49;
    SiteRecords.emplace_back(r);
    changed_ = 1;
    return 1;
}

int32_t CISCfgLoader::FindSiteFolderIndex(uint32_t siteID) {
    CInetObject* www = wwwFolder_ >= 0 ? GetInetObject(wwwFolder_) : nullptr;
    CRecordDataStore* rows = www ? www->ListingStore() : nullptr;
    for (int32_t i = 0; rows && i < rows->RowCount(); i++) {
        MLItem* row = rows->GetItem(i);
        if (row && MLItem::GetMessageID(row) == siteID) return row->Index >= 0 ? row->Index : i;
    }
    return -1;
}

void CISCfgLoader::NextSiteFolder() {
    Log(4, "Scan site folder #%u/%u", unsigned(ScanIndex), unsigned(SiteRecords.size()));
    scanFolder_ = wwwFolder_;
    for (; ScanIndex < int32_t(SiteRecords.size()); ScanIndex++) {
        tCfgHTTPSiteData* r = SiteRecords[size_t(ScanIndex)].get();
        int32_t index = FindSiteFolderIndex(r->siteID);
        if (index < 0) {
            Log(1, "Unable to open site %u folder (invalid index)", r->siteID);
            continue;
        }
        opens_++;
        ZPErr rc = OpenObjectPriv(wwwFolder_, int16_t(index), true, false);
        if (rc == 0) rc = WaitForObject(-1);
        if (rc) {
            Log(1, "Unable to open site %u folder (reason %d)", r->siteID, int(rc));
            CloseCurrent();
            continue;
        }
        if (r->language[0]) {
            // The language's subfolder of the site folder.
            int16_t site = GetCurrentObjID();
            CRecordDataStore* rows = GetInetObject(-1)->ListingStore();
            rc = kInetErrOpenFailed;
            for (int32_t i = 0; rows && i < rows->RowCount(); i++) {
                MLItem* row = rows->GetItem(i);
                char name[64];
                CfgItemName(row, name);
                if (row && strcasecmp(name, r->language) == 0) {
                    opens_++;
                    rc = OpenObjectPriv(site, int16_t(row->Index >= 0 ? row->Index : i), true, false);
                    if (rc == 0) rc = WaitForObject(-1);
                    break;
                }
            }
            if (rc) {
                Log(1, "Unable to open \"%s\" language folder for site %u (reason %d)", r->language, r->siteID,
                    int(rc));
                while (GetInetObject(-1) && GetCurrentObjID() != wwwFolder_) CloseCurrent();
                continue;
            }
        }
        snprintf(SiteKeyText, sizeof SiteKeyText, "%u", r->siteID);
        int16_t opened = GetCurrentObjID();
        StartFolderScan();
        scanFolder_ = opened;
        state_ = kStScanSite;
        char site[160];
        SiteText(site, sizeof site, r);
        Log(4, "Opened site folder %s", site);
        return;
    }
    Log(4, "Closing web folder");
    while (GetInetObject(-1) && GetCurrentObjID() != wwwFolder_) CloseCurrent();
    CloseCurrent();
    wwwFolder_ = -1;
    scanFolder_ = cfgFolder_;
    state_ = kStCloseConfig;
}

void CISCfgLoader::SiteFolderScanStep(ZPErr err) {
    tCfgHTTPSiteData* r = SiteRecords[size_t(ScanIndex)].get();
    char site[160];
    SiteText(site, sizeof site, r);
    if (err) {
        Log(1, "Scan site %s folder failed (reason %d)", site, int(err));
        while (GetInetObject(-1) && GetCurrentObjID() != wwwFolder_) CloseCurrent();
        ScanIndex++;
        state_ = kStNextSite;
        return;
    }
    int rc = NextFolderItem(&item_);
    if (rc == 3) {
        state_ = kStCloseSite;
        return;
    }
    if (rc != 0) {
        Log(1, "Error scanning site %s folder, aborting...", site);
        state_ = kStCloseSite;
        EndRunOnFatal(rc);
        return;
    }
    char name[64];
    CfgItemName(&item_, name);
    if (MLItem::GetStatus(&item_) & 0x0002) {
        Log(5, "Ignored unapproved site %s folder item \"%s\"", site, name);
        return;
    }
    Log(5, "Found site %s folder item \"%s\"", site, name);
    int e = HandleSiteFolderItem(&item_);
    if (e) {
        Log(2, "Error %d handling site %s folder item \"%s\"", e, site, name);
        if (IsFatal(e)) {
            Log(1, "Error scanning site %s folder, aborting...", site);
            state_ = kStCloseSite;
            EndRunOnFatal(e);
        }
    }
}

int CISCfgLoader::HandleSiteFolderItem(const MLItem* item) {
    if (!item) return kInetErrNoCurrent;
    if (ScanIndex >= int32_t(SiteRecords.size())) return 0;
    tCfgHTTPSiteData* r = SiteRecords[size_t(ScanIndex)].get();
    char name[64];
    CfgItemName(item, name);
    if (item->ObjType == 6) {
        if (!IsResourceFileName(name)) return 0;
        if (resources_.GetResFile(0, SiteKeyText, r->language, name, nullptr)) {
            if (!resources_.NeedsRefresh(0, SiteKeyText, r->language, name, CfgItemModDate(item))) return 0;
            return OpenItem(item, true, kStSiteResOpened);
        }
        return OpenItem(item, false, kStSiteResOpened);
    }
    if (item->ObjType == 17 && int16_t(MLItem::GetThreadID(item)) == r->sitePrefs.formNumber) {
        r->flags &= uint8_t(~kSiteNoSitePrefsSeen);
        r->hasSitePrefs = 1;
        tCfgFormData& prefs = r->sitePrefs;
        if (prefs.useCount > 0) {
            prefs.flags |= kCfgReloadDeferred;
            ItemChangesPending = true;
            return 0;
        }
        bool unchanged = prefs.UniqueID != 0 && prefs.ModDate == CfgItemModDate(item);
        if (unchanged && !(prefs.flags & kCfgDirty)) return 0;
        return OpenItem(item, unchanged, kStPrefsOpened);
    }
    return 0;
}

void CISCfgLoader::SitePrefsData() {
    state_ = kStScanSite;
    tCfgHTTPSiteData* r = SiteRecords[size_t(ScanIndex)].get();
    char site[160];
    SiteText(site, sizeof site, r);
    ZPErr e = WaitForObject(-1);
    if (e) {
        Log(1, "Open site %s prefs file failed (reason %d)", site, int(e));
        CloseCurrent();
        return;
    }
    const MLItem* it = OpenedItem();
    if (!it) {
        Log(1, "Error loading site %s prefs data, no MLItem ptr", site);
        CloseCurrent();
        return;
    }
    Log(4, "Opening site %s prefs form", site);
    MLItem merged;
    MLItem::CopyFrom(&merged, it);
    memcpy(merged.typeBlock + 2, item_.typeBlock + 2, 4);
    if (!CheckConfigForm(&r->sitePrefs, &merged)) return;
    Log(4, "Loading site %s prefs data", site);
    StoreConfigForm(&r->sitePrefs, &merged);
}

void CISCfgLoader::SiteResourceData() {
    if (CurrentObjectBusy()) return;  // the step is repeated
    state_ = kStScanSite;
    tCfgHTTPSiteData* r = SiteRecords[size_t(ScanIndex)].get();
    char site[160];
    SiteText(site, sizeof site, r);
    ZPErr e = CurrentObjectError();
    CInetObject* o = GetInetObject(-1);
    if (e || !o) {
        Log(1, "Open site %s resource failed (reason %d)", site, int(e ? e : kInetErrNoCurrent));
        CloseCurrent();
        return;
    }
    char name[64];
    CfgItemName(&item_, name);
    uint32_t uid = CfgItemUniqueID(&o->fOwnItem), mod = CfgItemModDate(&item_);
    Log(4, "Opened site %s resource \"%s\"", site, name);
    if (resources_.GetResFile(0, SiteKeyText, r->language, name, nullptr)) {
        if (resources_.Validate(0, SiteKeyText, r->language, name, uid, mod)) {
            Log(5, "Resource \"%s\", ID %u, ModDate %u is still valid", name, uid, mod);
            CloseCurrent();
            return;
        }
        Log(5, "Resource \"%s\", ID/ModDate has changed to %u/%u, reloading...", name, uid, mod);
    } else {
        Log(5, "Resource \"%s\", ID %u, ModDate %u, loading into cache.", name, uid, mod);
    }
    char what[176];
    snprintf(what, sizeof what, "site %s", site);
    ZPHandle data = 0;
    if (GatherResourceData(o, what, name, &data) == 0 &&
        StoreHandle(&data, 0, SiteKeyText, r->language, name, uid, mod) != 0)
        Log(1, "Unable to add site %s resource \"%s\" to map", site, name);
    CloseCurrent();
}

tCfgHTTPSiteData* CISCfgLoader::FindSite(const char* host, const char* languages) {
    if (!host) host = "";
    if (!languages) languages = "";
    const HTTPServerMapEntry* entry = nullptr;
    for (auto& e : ServerMap)
        if (strcasecmp(e.host, host) == 0) {
            entry = &e;
            break;
        }
    if (!entry) return nullptr;
    tCfgHTTPSiteData* choice = nullptr;
    for (auto& up : SiteRecords) {
        tCfgHTTPSiteData* r = up.get();
        if (r->siteID != entry->siteID) continue;
        if (!r->language[0]) return r;
        if (!languages[0]) {
            if (r->isDefault) return r;
            choice = r;
            continue;
        }
        bool listed = false, firstCode = true;
        for (const char* p = languages; *p;) {
            size_t n = strcspn(p, ",;");
            char code[129] = {0};
            memcpy(code, p, std::min<size_t>(n, 128));
            if (code[0]) {
                if (strcasecmp(code, r->language) == 0) {
                    if (firstCode) return r;
                    choice = r;
                    listed = true;
                } else if (choice && strcasecmp(code, choice->language) == 0) {
                    listed = true;
                    break;
                }
                firstCode = false;
            }
            p += n;
            if (*p) p++;
        }
        if (!choice || (!listed && r->isDefault)) choice = r;
    }
    return choice;
}

void CISCfgLoader::ReleaseSitePrefs(tCfgHTTPSiteData*& record) {
    if (!record) return;
    record->sitePrefs.Clear();
    record->sitePrefs.flags &= uint8_t(~kCfgClearWhenReleased);
    uint32_t siteID = record->siteID;
    if (record->flags & kSiteRemoveWhenReleased) {
        for (size_t i = 0; i < SiteRecords.size(); i++)
            if (SiteRecords[i].get() == record) {
                SiteRecords.erase(SiteRecords.begin() + long(i));
                break;
            }
        ServerMap.erase(std::remove_if(ServerMap.begin(), ServerMap.end(),
                                       [siteID](const HTTPServerMapEntry& e) { return e.siteID == siteID; }),
                        ServerMap.end());
    }
    record = nullptr;
}

int CISCfgLoader::GetSitePrefs(tCfgFormProc proc, void* userData, const char* host, const char* languages) {
    tCfgHTTPSiteData* r = FindSite(host, languages);
    if (!r) return 0;
    if (!proc) return r->hasSitePrefs;
    if (!r->hasSitePrefs) return 0;
    tCfgFormData& f = r->sitePrefs;
    f.useCount++;
    int result = proc(f.formNumber, &f.fields, f.charset, f.ModDate, userData);
    if (f.useCount > 0) f.useCount--;
    if (f.useCount == 0 && (f.flags & kCfgClearWhenReleased)) ReleaseSitePrefs(r);
    return result;
}

int CISCfgLoader::GetSitePrefsField(tCfgFieldProc proc, void* userData, const char* host, const char* languages,
                                    int16_t fieldID, int32_t index) {
    tCfgHTTPSiteData* r = FindSite(host, languages);
    FieldValue* v = (r && r->hasSitePrefs) ? FindFieldValue(&r->sitePrefs.fields, fieldID, index) : nullptr;
    if (!proc) return v != nullptr;
    if (!r) return proc(nullptr, 20000, userData, index);
    tCfgFormData& f = r->sitePrefs;
    f.useCount++;
    int result = v ? proc(v, f.charset, userData, index) : proc(nullptr, 20000, userData, index);
    if (f.useCount > 0) f.useCount--;
    if (f.useCount == 0 && (f.flags & kCfgClearWhenReleased)) ReleaseSitePrefs(r);
    return result;
}

int CISCfgLoader::GetSiteResource(tCfgResProc proc, void* userData, const char* host, const char* language,
                                  const char* name) {
    if (!name) return 0;
    char key[64];
    if (tCfgHTTPSiteData* r = FindSite(host, language)) snprintf(key, sizeof key, "%u", r->siteID);
    else copyName(key, sizeof key, host ? host : "");
    uint32_t modDate = 0;
    CRezFmt* file = resources_.GetResFile(0, key, language ? language : "", name, &modDate);
    if (!file) return 0;
    return proc ? proc(name, file, modDate, userData) : 1;
}

int CISCfgLoader::ForEachSiteResource(tCfgResProc proc, void* userData, const char* host, const char* languages) {
    tCfgHTTPSiteData* r = FindSite(host, languages);
    if (!r || !proc) return 0;
    char key[16];
    snprintf(key, sizeof key, "%u", r->siteID);
    int32_t n = resources_.Count(0, key, r->language);
    int result = 0;
    for (int32_t i = 0; i < n; i++) {
        char name[64];
        uint32_t modDate = 0;
        CRezFmt* file = resources_.GetAt(0, key, r->language, i, name, sizeof name, &modDate);
        if (!file) continue;
        result = proc(name, file, modDate, userData);
        if (result != 1) break;
    }
    return result;
}

bool CISCfgLoader::CheckResourceDates(uint32_t* stamp) {
    if (!stamp) return false;
    uint32_t newest = 0;
    int32_t n = resources_.Count(0, nullptr, nullptr);
    for (int32_t i = 0; i < n; i++) {
        uint32_t mod = 0;
        resources_.GetAt(0, nullptr, nullptr, i, nullptr, 0, &mod);
        newest = std::max(newest, mod);
    }
    if (*stamp != 0 && newest <= *stamp) return true;
    *stamp = std::max(*stamp, newest);
    return false;
}

// ---- legacy resources ------------------------------------------------------------------------------

void CISCfgLoader::LegacyScanStep(ZPErr err) {
    if (err) {
        Log(1, "Error scanning resource registry for legacy resources (reason %d)", int(err));
        state_ = kStCloseRegistry;
        return;
    }
    int32_t count = 0;
    char** names = resources_.GetLegacyNames(&count);
    CInetObject* registry = scanFolder_ >= 0 ? GetInetObject(scanFolder_) : nullptr;
    CRecordDataStore* rows = registry ? registry->ListingStore() : nullptr;
    if (!(ProgramLoadFlags & kProgLegacyResources)) count = 0;
    for (; ScanIndex < count; ScanIndex++) {
        const char* name = names[ScanIndex];
        MLItem* found = nullptr;
        for (int32_t i = 0; rows && i < rows->RowCount() && !found; i++) {
            MLItem* row = rows->GetItem(i);
            char rowName[64];
            CfgItemName(row, rowName);
            if (row && strcmp(rowName, name) == 0) found = row;
        }
        if (!found) continue;
        bool check = false;
        if (resources_.GetResFile(kResLegacy, kResRegistryFolder, "", name, nullptr)) {
            if (!resources_.NeedsRefresh(kResLegacy, kResRegistryFolder, "", name, 0)) continue;
            check = true;
        }
        MLItem::Clear(&item_);
        MLItem::CopyFrom(&item_, found);
        int rc = OpenItem(&item_, check, kStLegacyOpened);
        if (rc) {
            Log(1, "Error: Unable to open legacy resource \"%s\" (reason %d)", name, rc);
            continue;
        }
        ScanIndex++;
        return;
    }
    state_ = kStCloseRegistry;
}

void CISCfgLoader::LegacyData() {
    if (CurrentObjectBusy()) return;  // the step is repeated
    state_ = kStLegacyScan;
    ZPErr e = CurrentObjectError();
    CInetObject* o = GetInetObject(-1);
    if (e || !o) {
        Log(1, "Open legacy resource failed (reason %d)", int(e ? e : kInetErrNoCurrent));
        CloseCurrent();
        return;
    }
    char name[64];
    CfgItemName(&item_, name);
    uint32_t uid = CfgItemUniqueID(&o->fOwnItem), mod = CfgItemModDate(&item_);
    Log(4, "Opening legacy resource \"%s\"", name);
    if (resources_.GetResFile(kResLegacy, kResRegistryFolder, "", name, nullptr)) {
        if (resources_.Validate(0, kResRegistryFolder, "", name, uid, mod)) {
            Log(5, "Resource \"%s\", ID %u, ModDate %u is still valid", name, uid, mod);
            CloseCurrent();
            return;
        }
        Log(5, "Resource \"%s\", ID/ModDate has changed to %u/%u, reloading...", name, uid, mod);
    }
    if (!o->DataForkHandle) {
        Log(1, "Error loading legacy resource, no MLItem ptr or no data fork");
        CloseCurrent();
        return;
    }
    Log(4, "Loading data for legacy resource \"%s\"", name);
    ZPErr rc = StoreDataFork(o, kResLegacy, kResRegistryFolder, "", name, uid, mod);
    if (rc == kCfgErrNoMemory) Log(1, "Out of memory trying to allocate legacy resource \"%s\"", name);
    else if (rc) Log(1, "Unable to add legacy resource \"%s\" to map", name);
    CloseCurrent();
}

int CISCfgLoader::HandleDirSyncLine(const char* line) {
    NameTranslationSyncLine(line, 0);
    return 1;
}

// ---- change tracking -------------------------------------------------------------------------------

void CISCfgLoader::NotifyChanged(uint32_t uid) {
    CCfgLoader::NotifyChanged(uid);
    auto mark = [&](tCfgData* d, const char* text, const char* name) {
        if (!d) return;
        if (uid == 0) {
            d->flags |= kCfgDirty;
            d->UniqueID = 0;
            ItemChangesPending = true;
        } else if (d->UniqueID == uid) {
            d->flags |= kCfgDirty;
            ItemChangesPending = true;
            if (name) Log(3, text, name, uid);
            else Log(3, text, uid);
        }
    };
    for (auto& r : SiteRecords) {
        if (!r->hasSitePrefs) continue;
        if (uid == 0 || r->sitePrefs.UniqueID == uid) {
            if (uid != 0)
                Log(3, "NotifyChanged: Mark siteprefs for site %u%s%s (UID %u) as dirty", r->siteID,
                    r->language[0] ? "." : "", r->language, uid);
            r->sitePrefs.flags |= kCfgDirty;
            if (uid == 0) r->sitePrefs.UniqueID = 0;
            ItemChangesPending = true;
        }
    }
    for (auto& d : FilterDocs) mark(d.get(), "NotifyChanged: Mark filter document \"%s\" (UID %u) as dirty", d->name);
    for (auto& d : ListDocs) mark(d.get(), "NotifyChanged: Mark list document \"%s\" (UID %u) as dirty", d->name);
    mark(MIMETypesDoc.get(), "NotifyChanged: Mark MIME Types document (UID %u) as dirty", nullptr);
    mark(MailRulesDoc.get(), "NotifyChanged: Mark mail rules document (UID %u) as dirty", nullptr);
    mark(SMTPDebugRulesDoc.get(), "NotifyChanged: Mark SMTP debug rules document (UID %u) as dirty", nullptr);
    mark(SubjectBlockDoc.get(), "NotifyChanged: Mark subject block document (UID %u) as dirty", nullptr);
    mark(AttachBlockDoc.get(), "NotifyChanged: Mark attachment block document (UID %u) as dirty", nullptr);
    mark(RSSFeedBlockDoc.get(), "NotifyChanged: Mark RSS feed block document (UID %u) as dirty", nullptr);
    for (auto& d : CertificateDocs)
        mark(d.get(), "NotifyChanged: Mark SSL Certificate \"%s\" (UID %u) as dirty", d->name);
}

bool CISCfgLoader::RiveruzPending() {
    bool base = CCfgLoader::RiveruzPending();
    if (ItemChangesPending) {
        for (auto& r : SiteRecords) {
            char key[16];
            snprintf(key, sizeof key, "%u", r->siteID);
            if (r->hasSitePrefs && r->sitePrefs.NeedsReload()) {
                ProgramLoadFlags |= kProgSiteUpdate;
                loadFlags_ |= kLoadLocalUpdate;
            }
            if (resources_.HasFlagged() && resources_.HasFlaggedMatching(0, key, r->language)) {
                ProgramLoadFlags |= kProgSiteUpdate;
                loadFlags_ |= kLoadLocalUpdate;
            }
        }
        auto filter = [&](tCfgData* d) {
            if (d && d->NeedsReload()) {
                ProgramLoadFlags |= kProgFilterUpdate;
                loadFlags_ |= kLoadLocalUpdate;
            }
        };
        for (auto& d : FilterDocs) filter(d.get());
        for (auto& d : ListDocs) filter(d.get());
        filter(MailRulesDoc.get());
        filter(SMTPDebugRulesDoc.get());
        filter(SubjectBlockDoc.get());
        filter(AttachBlockDoc.get());
        filter(RSSFeedBlockDoc.get());
        if (MIMETypesDoc && MIMETypesDoc->NeedsReload()) loadFlags_ |= kLoadLocalUpdate;
        for (auto& d : CertificateDocs)
            if (d->NeedsReload()) {
                ProgramLoadFlags |= kProgCertificateUpdate;
                loadFlags_ |= kLoadLocalUpdate;
            }
    }
    return base || (loadFlags_ & kLoadLocalUpdate);
}

void CISCfgLoader::MarkAllForUpdate() {
    ProgramLoadFlags |= kProgFilterUpdate | kProgCertificateUpdate | kProgSiteUpdate;
    CCfgLoader::MarkAllForUpdate();
}

void CISCfgLoader::PurgeAtEndOfRun() {
    ProgramLoadFlags = 0;
    ItemChangesPending = false;
    // Returns true when the item is to be removed now.
    auto settle = [&](tCfgData* d) -> bool {
        if (d->flags & kCfgReloadDeferred) {
            d->flags = uint8_t((d->flags | kCfgDirty) & ~kCfgReloadDeferred);
            ItemChangesPending = true;
            return false;
        }
        if (!(d->flags & kCfgDirty)) return false;
        changed_ = 1;
        if (d->useCount > 0) {
            d->flags = uint8_t((d->flags | kCfgClearWhenReleased) & ~kCfgDirty);
            return false;
        }
        d->Clear();
        return true;
    };
    for (size_t i = 0; i < FilterDocs.size();) {
        if (settle(FilterDocs[i].get())) FilterDocs.erase(FilterDocs.begin() + long(i));
        else i++;
    }
    auto one = [&](auto& member) {
        if (member && settle(member.get())) member.reset();
    };
    one(MailRulesDoc);
    one(SMTPDebugRulesDoc);
    one(AttachBlockDoc);
    one(SubjectBlockDoc);
    one(RSSFeedBlockDoc);
    for (size_t i = 0; i < ListDocs.size();) {
        if (settle(ListDocs[i].get())) {
            if (LastListDoc == ListDocs[i].get()) LastListDoc = nullptr;
            ListDocs.erase(ListDocs.begin() + long(i));
        } else {
            i++;
        }
    }
    one(MIMETypesDoc);
    for (auto& r : SiteRecords) {
        if (!(r->flags & kSiteNoSitePrefsSeen) || !r->hasSitePrefs) continue;
        r->hasSitePrefs = 0;
        if (r->sitePrefs.useCount > 0) r->sitePrefs.flags |= kCfgClearWhenReleased;
        else r->sitePrefs.Clear();
        changed_ = 1;
    }
}

void CISCfgLoader::ClearConfig() {
    MailRulesDoc.reset();
    ReleaseMailRules();
    SMTPDebugRulesDoc.reset();
    ReleaseSMTPDebugRules();
    AttachBlockDoc.reset();
    SubjectBlockDoc.reset();
    RSSFeedBlockDoc.reset();
    FilterDocs.clear();
    HTTPClientFilterDocs.clear();
    ListDocs.clear();
    LastListDoc = nullptr;
    MIMETypesDoc.reset();
    CertificateDocs.clear();
    AuthorityDocs.clear();
    SiteRecords.clear();
    ServerMap.clear();
    CCfgLoader::ClearConfig();
}

void CISCfgLoader::SetLogCallback(tCfgLogProc log) {
    CCfgLoader::SetLogCallback(log);
    auto give = [&](tCfgData* d) {
        if (d) d->SetLogCallback(log_);
    };
    for (auto& d : FilterDocs) give(d.get());
    give(MailRulesDoc.get());
    give(SMTPDebugRulesDoc.get());
    give(AttachBlockDoc.get());
    give(SubjectBlockDoc.get());
    give(RSSFeedBlockDoc.get());
    for (auto& d : ListDocs) give(d.get());
    give(MIMETypesDoc.get());
    for (auto& d : CertificateDocs) give(d.get());
    for (auto& d : AuthorityDocs) give(d.get());
    for (auto& r : SiteRecords) give(r.get());
}

void CISCfgLoader::DumpConfig(int level) {
    CCfgLoader::DumpConfig(level);
    auto no = [](const void* p) { return p ? "" : "No "; };
    if (level <= 0) {
        Log(0, "%u Filter documents loaded", unsigned(FilterDocs.size()));
        Log(0, "%sMail Rules document loaded", no(MailRulesDoc.get()));
        Log(0, "%sSMTP Debug Rules document loaded", no(SMTPDebugRulesDoc.get()));
        Log(0, "%sAttachment Block document loaded", no(AttachBlockDoc.get()));
        Log(0, "%sSubject Block document loaded", no(SubjectBlockDoc.get()));
        Log(0, "%sRSS Feed Block document loaded", no(RSSFeedBlockDoc.get()));
        Log(0, "%u Word List documents loaded", unsigned(ListDocs.size()));
        Log(0, "%sMIME Types document loaded", no(MIMETypesDoc.get()));
        Log(0, "%u SSL Certificates loaded", unsigned(CertificateDocs.size()));
        Log(0, "%u SSL Authoritities loaded", unsigned(AuthorityDocs.size()));
        Log(0, "%u HTTP Sites defined, using %u site folders", unsigned(ServerMap.size()), unsigned(SiteRecords.size()));
        return;
    }
    auto list = [&](auto& docs, const char* heading, const char* line, const char* none) {
        Log(0, "%s", "");
        if (docs.empty()) {
            Log(0, "%s", none);
            return;
        }
        Log(0, heading, unsigned(docs.size()));
        unsigned long n = 1;
        for (auto& d : docs) {
            Log(0, line, n++, d->name, d->UniqueID, d->ModDate);
            if (level >= 2) d->Dump(level);
        }
    };
    list(FilterDocs, "IP/Domain Filter documents (%u):", "Filter #%3lu: Name \"%s\", UniqueID %u, ModDate %u",
         "No IP/Domain Filter documents loaded");
    Log(0, "%s", "");
    auto single = [&](tCfgData* d, const char* present, const char* absent, bool blank) {
        if (blank) Log(0, "%s", "");
        if (d) Log(0, present, d->UniqueID, d->ModDate);
        else Log(0, "%s", absent);
    };
    single(MailRulesDoc.get(), "Mail Rules UniqueID %u ModDate %u", "No Mail Rules document loaded", false);
    single(SMTPDebugRulesDoc.get(), "SMTP Debug Rules UniqueID %u ModDate %u", "No SMTP Debug Rules document loaded",
           true);
    single(AttachBlockDoc.get(), "Attachment Block UniqueID %u, ModDate %u", "No Attachment Block document loaded",
           true);
    single(SubjectBlockDoc.get(), "Subject Block UniqueID %u, ModDate %u", "No Subject Block document loaded", true);
    single(RSSFeedBlockDoc.get(), "RSS Feed Block UniqueID %u, ModDate %u", "No RSS Feed Block document loaded", true);
    list(ListDocs, "Word List filter documents (%u):", "Word List #%3lu: Name \"%s\", UniqueID %u, ModDate %u",
         "No Word List filter documents loaded");
    single(MIMETypesDoc.get(), "MIME Types UniqueID %u, ModDate %u", "No MIME Types document loaded", true);
    list(CertificateDocs, "SSL Certificates (%u):", "SSL Certificate #%3lu: Name \"%s\", UniqueID %u, ModDate %u",
         "No SSL Certificates loaded");
    list(AuthorityDocs, "SSL Authorities (%u):", "SSL Authority #%3lu: Name \"%s\", UniqueID %u, ModDate %u",
         "No SSL Authorities loaded");
    Log(0, "%s", "");
    if (ServerMap.empty() && SiteRecords.empty()) {
        Log(0, "No HTTP Sites defined");
        return;
    }
    Log(0, "HTTP Sites (%u Sites using %u Folders)", unsigned(ServerMap.size()), unsigned(SiteRecords.size()));
    unsigned long n = 1;
    for (auto& e : ServerMap) Log(0, "Site #%3lu: Name \"%s\", Folder ID %u", n++, e.host, e.siteID);
    n = 1;
    for (auto& r : SiteRecords) {
        bool lang = r->language[0] != 0;
        if (r->hasSitePrefs)
            Log(0, "Folder #%3lu: ID %u%s%s%s; Siteprefs: UniqueID %u, ModDate %u", n++, r->siteID,
                lang ? ", Lang: \"" : "", r->language, lang ? "\"" : "", r->sitePrefs.UniqueID, r->sitePrefs.ModDate);
        else
            Log(0, "Folder #%3lu: ID %u%s%s%s; No Siteprefs", n++, r->siteID, lang ? ", Lang: \"" : "", r->language,
                lang ? "\"" : "");
    }
}

// ---- lookups ---------------------------------------------------------------------------------------

namespace {

CISCfgLoader* program(CISCfgLoader* loader) { return loader ? loader : gProgramLoader; }

}  // namespace

bool CISCfgLoader::IsSPAMIP(const ZPIPAddr& addr, ServiceClassMask cls) {
    for (auto& d : FilterDocs)
        if (d->IsSPAMIP(addr, cls)) return true;
    // A local client over IPv6 is blocked as the IPv4 loopback.
    if (isLoopback6(addr)) {
        ZPIPAddr v4 = v4Mapped(0x7F000001);
        for (auto& d : FilterDocs)
            if (d->IsSPAMIP(v4, cls)) return true;
    }
    return false;
}

bool CISCfgLoader::IsTrustedIP(const ZPIPAddr& addr, ServiceClassMask cls) {
    for (auto& d : FilterDocs)
        if (d->IsTrustedIP(addr, cls)) return true;
    if (isLoopback6(addr)) {
        ZPIPAddr v4 = v4Mapped(0x7F000001);
        for (auto& d : FilterDocs)
            if (d->IsTrustedIP(v4, cls)) return true;
    }
    return false;
}

bool CISCfgLoader::IsSPAMIPv4(uint32_t v4, ServiceClassMask cls) { return IsSPAMIP(v4Mapped(v4), cls); }
bool CISCfgLoader::IsTrustedIPv4(uint32_t v4, ServiceClassMask cls) { return IsTrustedIP(v4Mapped(v4), cls); }

bool CISCfgLoader::IsSPAMAddress(const char* address, ServiceClassMask cls) {
    for (auto& d : FilterDocs)
        if (d->IsSPAMAddress(address, cls)) return true;
    return false;
}

bool CISCfgLoader::IsTrustedAddress(const char* address, ServiceClassMask cls) {
    for (auto& d : FilterDocs)
        if (d->IsTrustedAddress(address, cls)) return true;
    return false;
}

bool CISCfgLoader::FindTLSClientEntry(const char* host, char* scope, char* sign, const char** note) {
    for (auto& d : FilterDocs)
        if (d->FindTLSClientEntry(host, scope, sign, note)) return true;
    return false;
}

uint32_t CISCfgLoader::CountBlockedIPEntries() {
    uint32_t n = 0;
    for (auto& d : FilterDocs) n += d->BlockedIPCount();
    return n;
}

uint32_t CISCfgLoader::CountTrustedIPEntries() {
    uint32_t n = 0;
    for (auto& d : FilterDocs) n += d->TrustedIPCount();
    return n;
}

bool CISCfgLoader::IsHTTPClientBlockedIP(const char* name, const ZPIPAddr& addr) {
    for (auto& d : HTTPClientFilterDocs)
        if ((!name || strcasecmp(d->name, name) == 0) && d->IsSPAMIP(addr, kServiceAny)) return true;
    return false;
}

bool CISCfgLoader::IsHTTPClientBlockedIPv4(const char* name, uint32_t v4) {
    return IsHTTPClientBlockedIP(name, v4Mapped(v4));
}

bool CISCfgLoader::IsHTTPClientBlockedAddress(const char* name, const char* address) {
    for (auto& d : HTTPClientFilterDocs)
        if ((!name || strcasecmp(d->name, name) == 0) && d->IsSPAMAddress(address, kServiceAny)) return true;
    return false;
}

tCfgListData* CISCfgLoader::FindListDocument(const char* name) {
    if (!name) return nullptr;
    if (strcasecmp(name, "subject") == 0) return SubjectBlockDoc.get();
    if (LastListDoc && strcasecmp(LastListDoc->name, name) == 0) return LastListDoc;
    for (auto& d : ListDocs)
        if (strcasecmp(d->name, name) == 0) {
            LastListDoc = d.get();
            return LastListDoc;
        }
    return nullptr;
}

bool CISCfgLoader::ListMatchText(const char* name, const char* text, bool caseSensitive, uint16_t codePage) {
    tCfgListData* l = FindListDocument(name);
    return l && l->FindWord(text, caseSensitive, codePage);
}

const char* CISCfgLoader::ListMatchedWord(const char* name) {
    tCfgListData* l = FindListDocument(name);
    return l ? l->LastMatch() : nullptr;
}

int CISCfgLoader::ListCountMatches(const char* name, const char* text, bool caseSensitive, uint16_t codePage) {
    tCfgListData* l = FindListDocument(name);
    return l ? l->CountWords(text, caseSensitive, codePage) : 0;
}

bool CISCfgLoader::ListContainsIP(const char* name, const ZPIPAddr& addr) {
    tCfgListData* l = FindListDocument(name);
    return l && l->IsIPInList(addr);
}

bool CISCfgLoader::ListFirstEntry(const char* name, uint64_t* cursor, char* out, size_t size) {
    tCfgListData* l = FindListDocument(name);
    return l && l->FirstWord(cursor, out, size);
}

bool CISCfgLoader::ListNextEntry(const char* name, uint64_t* cursor, char* out, size_t size) {
    tCfgListData* l = FindListDocument(name);
    return l && l->NextWord(cursor, out, size);
}

bool GetCfgMIMEType(CISCfgLoader* loader, const char* fileName, uint32_t macType, uint32_t macCreator, char* out,
                    size_t size, int checkTypeCreator) {
    loader = program(loader);
    if (!loader || !loader->MIMETypesDoc) return false;
    return loader->MIMETypesDoc->GetMIMEType(fileName, macType, macCreator, out, size, checkTypeCreator);
}

bool GetCfgMIMEEntryByName(CISCfgLoader* loader, const char* fileName, MIMETypeEntry* out) {
    loader = program(loader);
    return loader && loader->MIMETypesDoc && loader->MIMETypesDoc->GetEntryByName(fileName, out);
}

bool GetCfgMIMEEntryByExtension(CISCfgLoader* loader, const char* extension, size_t length, MIMETypeEntry* out) {
    loader = program(loader);
    return loader && loader->MIMETypesDoc && loader->MIMETypesDoc->GetEntryByExtension(extension, length, out);
}

bool GetCfgMIMEEntryByType(CISCfgLoader* loader, const char* type, MIMETypeEntry* out) {
    loader = program(loader);
    return loader && loader->MIMETypesDoc && loader->MIMETypesDoc->GetEntryByType(type, out);
}

bool GetCfgMIMEEntryPtr(CISCfgLoader* loader, const char* type, const MIMETypeEntry** out) {
    loader = program(loader);
    return loader && loader->MIMETypesDoc && loader->MIMETypesDoc->FindEntryByType(type, out);
}

namespace {

int callCert(tCfgCertificateData* d, tCfgCertProc proc, void* userData) {
    d->Retain();
    int r = proc(d->name, reinterpret_cast<const char*>(d->body ? d->body : reinterpret_cast<const uint8_t*>("")),
                 d->bodyLength, &d->kind, userData);
    d->Release();
    return r;
}

int certIn(std::vector<std::unique_ptr<tCfgCertificateData>>& list, tCfgCertProc proc, void* userData,
           const char* name) {
    if (!name) return 0;
    for (auto& d : list)
        if (strcasecmp(d->name, name) == 0) return proc ? callCert(d.get(), proc, userData) : 1;
    return 0;
}

int copyKind(const char*, const char*, size_t, uint32_t* kind, void* out) {
    *static_cast<uint8_t*>(out) = uint8_t(*kind);
    return 1;
}

}  // namespace

int GetCfgCertificate(CISCfgLoader* loader, tCfgCertProc proc, void* userData, const char* name) {
    loader = program(loader);
    return loader ? certIn(loader->CertificateDocs, proc, userData, name) : 0;
}

int GetCfgAuthority(CISCfgLoader* loader, tCfgCertProc proc, void* userData, const char* name) {
    loader = program(loader);
    return loader ? certIn(loader->AuthorityDocs, proc, userData, name) : 0;
}

int LoadCfgCertificate(CISCfgLoader* loader, const char* name, uint8_t* kind, int fromAuthorities) {
    uint8_t k = 0;
    int r = (fromAuthorities & 0xFF) ? GetCfgAuthority(loader, copyKind, &k, name)
                                     : GetCfgCertificate(loader, copyKind, &k, name);
    if (r && kind) *kind = k;
    return r;
}

int GetCfgAuthorityCount(CISCfgLoader* loader) {
    loader = program(loader);
    return loader ? int(loader->AuthorityDocs.size()) : 0;
}

int GetCfgAuthorityByIndex(CISCfgLoader* loader, tCfgCertProc proc, void* userData, int index) {
    loader = program(loader);
    if (!loader || index < 0 || index >= int(loader->AuthorityDocs.size())) return 0;
    return proc ? callCert(loader->AuthorityDocs[size_t(index)].get(), proc, userData) : 1;
}

void ForEachCfgCertificate(CISCfgLoader* loader, tCfgCertProc proc, void* userData) {
    loader = program(loader);
    if (!loader || !proc) return;
    for (auto& d : loader->CertificateDocs)
        if (callCert(d.get(), proc, userData) != 1) break;
}

void ForEachCfgAuthority(CISCfgLoader* loader, tCfgCertProc proc, void* userData) {
    loader = program(loader);
    if (!loader || !proc) return;
    for (auto& d : loader->AuthorityDocs)
        if (callCert(d.get(), proc, userData) != 1) break;
}

const char* FindDKIMKeyItem(CISCfgLoader* loader, const char* domain) {
    loader = program(loader);
    if (!loader || !domain || !domain[0]) return nullptr;
    for (auto& d : loader->CertificateDocs) {
        if (!NameEndsWith(d->name, ".dkim", false)) continue;
        const char* at = strcasestr(d->name, domain);
        if (at && at != d->name && at[-1] == '-') return d->name;
    }
    return nullptr;
}

// ---- versions --------------------------------------------------------------------------------------

namespace {

int16_t serverVersion(CISCfgLoader* loader) {
    loader = program(loader);
    return loader ? int16_t(ZPLoad16(loader->GetSiteRecord() + 22)) : 0;
}

}  // namespace

bool IsServerVersionAtLeast(CISCfgLoader* loader, int major, int minor) {
    int threshold;
    if (major < 9) threshold = 0;
    else if (major == 9) threshold = minor < 1 ? 10500 : 10600;
    else threshold = minor < 1 ? 10700 : 10800;
    return serverVersion(loader) >= threshold;
}

bool IsServerBuildAtLeast(CISCfgLoader* loader, int build) { return serverVersion(loader) >= build; }

bool ServerUsesUTF8(CISCfgLoader* loader) {
    CISCfgLoader* l = program(loader);
    if (!l || !IsServerVersionAtLeast(l, 9, 0)) return false;
    return (ZPLoad16(l->GetSiteRecord() + 24) & 4) != 0;
}

// ---- name translation's share ----------------------------------------------------------------------

namespace {
int32_t gSyncLines = 0;
bool gSyncRunning = false;
}  // namespace

int NameTranslationSetup() {
    gSyncLines = 0;
    return 0;
}

void NameTranslationSyncLine(const char* line, int flag) {
    if (!line) {
        if (gSyncRunning) LogInetCfg(3, "Directory synchronisation: %d lines", int(gSyncLines));
        gSyncRunning = false;
        return;
    }
    if (flag == 0 && !gSyncRunning) {
        gSyncRunning = true;
        gSyncLines = 0;
    }
    gSyncLines++;
}

int32_t NameTranslationSyncCount() { return gSyncLines; }
