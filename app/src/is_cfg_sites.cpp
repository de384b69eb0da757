// The configuration loader's web sites: the site map, each site's folder, its preferences and
// resources, and the lookups of a site by host and language.
#include "app/is_cfg_loader.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "charset/charset.h"
#include "data/object_types.h"
#include "zp/zp_codepage.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"
#include "is_cfg_states.h"

using namespace iscfg;

namespace {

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
    if (uint16_t(charset) == kCPUTF8 || uint16_t(charset) == 20000) {
        size_t k = std::min<size_t>(size_t(n), room - 1);
        memcpy(out, p, k);
        out[k] = 0;
        return;
    }
    uint16_t src = uint16_t(charset), dst = kCPUTF8;
    uint64_t outLen = room - 1;
    CharsetConvert(p, n, &src, out, &outLen, &dst, kLineEndNone, kCSFlagComplete | kCSFlagReadBOM, kNormDefault);
    out[std::min<uint64_t>(outLen, room - 1)] = 0;
}

}  // namespace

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
    if (item->ObjType == kObjTypeFile) {
        if (!IsResourceFileName(name)) return 0;
        if (resources_.GetResFile(0, SiteKeyText, r->language, name, nullptr)) {
            if (!resources_.NeedsRefresh(0, SiteKeyText, r->language, name, CfgItemModDate(item))) return 0;
            return OpenItem(item, true, kStSiteResOpened);
        }
        return OpenItem(item, false, kStSiteResOpened);
    }
    if (item->ObjType == kObjTypeFormDoc && int16_t(MLItem::GetThreadID(item)) == r->sitePrefs.formNumber) {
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
