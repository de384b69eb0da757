// The configuration loader's session: set-up, the load operations, update detection and the run's
// state machine over the configuration folder, the resource registry and the dir sync folder.
#include "app/cfg_loader.h"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>

#include "data/object_types.h"
#include "inetcli/stream_download.h"
#include "mgp/mgp_conn.h"
#include "zp/zp_codepage.h"
#include "zp/zp_endian.h"
#include "zp/zp_mem.h"
#include "zp/zp_sysinfo.h"

namespace {

CCfgLoader* gDefaultLoader = nullptr;

// States of the run.
enum : int32_t {
    kStLoggedIn = 1,
    kStPreLoad = 2,
    kStServiceMessage = 3,
    kStOpenConfig = 4,
    kStScanConfig = 5,
    kStFormOpened = 6,
    kStFormData = 7,
    kStDocOpened = 8,
    kStDocData = 9,
    kStResOpened = 10,
    kStResData = 11,
    kStAuxStart = 12,
    kStAuxNext = 13,
    kStAuxOpened = 14,
    kStConfigOther = 15,
    kStCloseConfig = 16,
    kStOpenRegistry = 17,
    kStScanRegistry = 18,
    kStGlobalOpened = 19,
    kStGlobalData = 20,
    kStRegistryOther = 21,
    kStCloseRegistry = 22,
    kStOpenDirSync = 23,
    kStScanDirSync = 24,
    kStDirSyncData = 25,
    kStLoadOther = 26,
    kStComplete = 27,
};

}  // namespace

// ---- list items ------------------------------------------------------------------------------------

uint32_t CfgItemUniqueID(const MLItem* item) { return item ? uint32_t(MLItem::GetFieldLong(item, 49)) : 0; }

// The modification date is the 32-bit date word of the row's type block.
uint32_t CfgItemModDate(const MLItem* item) { return item ? ZPGetBE32(item->typeBlock + 2) : 0; }

void CfgItemName(const MLItem* item, char out[64]) {
    memset(out, 0, 64);
    if (!item) return;
    const uint8_t* p = MLItem::GetFieldPtr(item, 8010);
    uint32_t n = MLItem::GetFieldLength(item, 8010);
    // The value is a counted string when its first byte counts the rest.
    if (p && n > 0 && p[0] == n - 1) {
        n = p[0];
        p++;
    }
    if (!p) return;
    n = std::min<uint32_t>(n, 63);
    memcpy(out, p, n);
    for (uint32_t i = 0; i < n; i++)
        if (out[i] == 0) break;
}

// ---- set-up ----------------------------------------------------------------------------------------

CCfgLoader::CCfgLoader(tCfgLogProc log) : CInetClient(nullptr, 0), log_(log ? log : CfgNoLog) {
    memset(scratch_, 0, sizeof scratch_);
    memset(siteRecord_, 0, sizeof siteRecord_);
    InitFieldList(&sysProfile_, 10);
    MLItem::Init(&item_);
    resources_.SetLogCallback(log_);
    for (auto& f : forms_) f.SetLogCallback(log_);
    for (auto& d : docs_) d.SetLogCallback(log_);
}

CCfgLoader::~CCfgLoader() {
    ClearConfig();
    FreeFieldList(&sysProfile_);
    for (tCfgAuxRequest* r : auxRequests_) {
        free(r->path);
        delete r;
    }
    auxRequests_.clear();
    if (gDefaultLoader == this) CfgSetDefaultLoader(nullptr);
}

void CfgSetDefaultLoader(CCfgLoader* loader) { gDefaultLoader = loader; }

CCfgLoader* CfgDefaultLoader() { return gDefaultLoader; }

void CCfgLoader::Log(int level, const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    log_(level, "%s", text);
}

void CCfgLoader::SetNotifyChannel(uint32_t channel) {
    if (channel == notifyChannel_) return;
    NotifyChanged(0);
    notifyChannel_ = channel;
}

ZPErr CCfgLoader::SetFormList(const int16_t* forms, int count) {
    if (!forms || count < 0 || count > kCfgFormSlots) return kCfgErrNoMemory;
    for (int i = 0; i < kCfgFormSlots; i++) {
        forms_[i].Clear();
        forms_[i].flags = 0;
        forms_[i].formNumber = i < count ? forms[i] : 0;
    }
    return 0;
}

ZPErr CCfgLoader::SetDocumentList(const char* const* names, int count) {
    if (!names || count < 0 || count > kCfgDocSlots) return kCfgErrNoMemory;
    for (int i = 0; i < kCfgDocSlots; i++) {
        docs_[i].Clear();
        docs_[i].flags = 0;
        docs_[i].SetName(nullptr);
    }
    // Named slots are packed at the front: the first empty name ends the list.
    int used = 0;
    for (int i = 0; i < count; i++)
        if (names[i] && names[i][0]) docs_[used++].SetName(names[i]);
    return 0;
}

void CCfgLoader::SetLogCallback(tCfgLogProc log) {
    log_ = log ? log : CfgNoLog;
    resources_.SetLogCallback(log_);
    for (auto& f : forms_) f.SetLogCallback(log_);
    for (auto& d : docs_) d.SetLogCallback(log_);
}

tCfgFormData* CCfgLoader::FindFormSlot(int16_t form) {
    for (auto& f : forms_) {
        if (f.formNumber == 0) break;
        if (f.formNumber == form) return &f;
    }
    return nullptr;
}

tCfgDocData* CCfgLoader::FindDocSlot(const char* name) {
    if (!name) return nullptr;
    for (auto& d : docs_) {
        if (!d.name[0]) break;
        if (strcasecmp(d.name, name) == 0) return &d;
    }
    return nullptr;
}

void CCfgLoader::TakeSiteRecord(const uint8_t* record, uint32_t serverFlags) {
    if (record) memcpy(siteRecord_, record, sizeof siteRecord_);
    else memset(siteRecord_, 0, sizeof siteRecord_);
    serverFlags_ = serverFlags;
}

uint32_t CCfgLoader::GetSiteID() const { return ZPLoad32(siteRecord_ + 42); }

const FieldList* CCfgLoader::GetSysProfileFields() {
    if (IsConnValid() && Connection()->GetSysProfileObject()) return &Connection()->GetSysProfileObject()->Fields;
    return &sysProfile_;
}

const FieldValue* CCfgLoader::GetSysProfileField(int16_t fieldID, int32_t index) {
    return FindFieldValue(GetSysProfileFields(), fieldID, index);
}

const uint8_t* CCfgLoader::GetSysProfileString(int16_t fieldID) {
    const FieldValue* v = GetSysProfileField(fieldID, -1);
    if (!v) v = GetSysProfileField(fieldID, 0);
    if (!v || v->type != 0) return nullptr;
    return v->data ? v->data : v->inlineArea;
}

int32_t CCfgLoader::GetSysProfileNumber(int16_t fieldID) {
    const FieldValue* v = GetSysProfileField(fieldID, -1);
    if (!v) v = GetSysProfileField(fieldID, 0);
    if (!v || (v->type != 6 && v->type != 7 && v->type != 14)) return 0;
    return GetFieldValueNumber(v, false);
}

int32_t CCfgLoader::GetUserCID() {
    int32_t cid = IsConnValid() ? CInetClient::GetUserCID() : 0;
    return cid ? cid : GetSysProfileNumber(7006);
}

// ---- clearing and dumping --------------------------------------------------------------------------

void CCfgLoader::ClearConfig() {
    for (auto& f : forms_) f.Clear();
    for (auto& d : docs_) d.Clear();
    std::vector<tCfgAuxItemData*> items;
    for (auto& [hash, list] : auxByPath_)
        for (tCfgAuxItemData* it : list) items.push_back(it);
    auxByPath_.clear();
    auxByID_.clear();
    for (tCfgAuxItemData* it : items) {
        if (it->useCount > 0) {
            Log(0, "Sanity error: Config aux item deleted while still in use!");
            it->useCount = 0;
        }
        delete it;
    }
    resources_.Clear();
    ClearFieldList(&sysProfile_);
    ResetSession();
}

void CCfgLoader::DumpConfig(int level) {
    int forms = 0, docs = 0;
    for (auto& f : forms_) {
        if (!f.formNumber) break;
        forms++;
    }
    for (auto& d : docs_) {
        if (!d.name[0]) break;
        docs++;
    }
    if (level <= 0) {
        Log(0, "%u config forms defined.", unsigned(forms));
        Log(0, "%u config docs defined.", unsigned(docs));
        Log(0, "%u resources loaded.", unsigned(resources_.TotalCount()));
        Log(0, "%u auxilliary objects loaded.", unsigned(AuxItemCount()));
        return;
    }
    Log(0, "Configuration forms:");
    for (int i = 0; i < forms; i++) {
        Log(0, "Config form %u, UniqueID %u, ModDate %u", unsigned(uint16_t(forms_[i].formNumber)),
            forms_[i].UniqueID, forms_[i].ModDate);
        if (level >= 2) forms_[i].Dump(level);
    }
    Log(0, "%s", "");
    Log(0, "Configuation documents:");
    for (int i = 0; i < docs; i++) {
        Log(0, "Config doc \"%s\", UniqueID %u, ModDate %u", docs_[i].name, docs_[i].UniqueID, docs_[i].ModDate);
        if (level >= 2) docs_[i].Dump(level);
    }
    Log(0, "%s", "");
    Log(0, "Resources:");
    resources_.Dump(level);
    Log(0, "%s", "");
    Log(0, "Auxilliary Items:");
    for (auto& [hash, list] : auxByPath_)
        for (tCfgAuxItemData* it : list) {
            char path[256];
            size_t n = 0;
            // The encoded path shown as its components joined by '/'.
            for (size_t p = 0; p < it->encodedPathLength && it->encodedPath[p] && n + 2 < sizeof path;) {
                uint8_t len = it->encodedPath[p];
                path[n++] = '/';
                for (uint8_t k = 0; k < len && n + 1 < sizeof path; k++) path[n++] = char(it->encodedPath[p + 1 + k]);
                p += size_t(len) + 2;
            }
            path[n] = 0;
            Log(0, "Aux item \"%s\", Hash %llx, UniqueID %u, ModDate %u", path, (unsigned long long)it->hash,
                it->UniqueID, it->ModDate);
            if (level >= 2) it->Dump(level);
        }
}

// ---- load operations -------------------------------------------------------------------------------

ZPErr CCfgLoader::RunWithFlags(const char* text, uint8_t flags) {
    Log(5, "%s", text);
    loadFlags_ = 0;
    changed_ = 0;
    RiveruzPending();
    loadFlags_ |= flags;
    return RunSession();
}

ZPErr CCfgLoader::LoadFullConfig() {
    Log(5, "Load full config");
    loadFlags_ = 0;
    changed_ = 0;
    RiveruzPending();
    loadFlags_ |= kLoadForms | kLoadDocuments | kLoadConfigResources | kLoadGlobalResources | kLoadDirSync;
    resources_.FlagMatching(0, kResConfigFolder, "");
    resources_.FlagMatching(0, kResRegistryFolder, "");
    return RunSession();
}

ZPErr CCfgLoader::LoadConfigFolder() {
    Log(5, "Load config folder");
    loadFlags_ = 0;
    changed_ = 0;
    RiveruzPending();
    loadFlags_ |= kLoadForms | kLoadDocuments | kLoadConfigResources;
    resources_.FlagMatching(0, kResConfigFolder, "");
    return RunSession();
}

ZPErr CCfgLoader::LoadConfigForms() { return RunWithFlags("Load config forms", kLoadForms); }

ZPErr CCfgLoader::LoadConfigDocuments() { return RunWithFlags("Load config documents", kLoadDocuments); }

ZPErr CCfgLoader::LoadAllResources() {
    Log(5, "Load all resources");
    loadFlags_ = 0;
    changed_ = 0;
    RiveruzPending();
    loadFlags_ |= kLoadConfigResources | kLoadGlobalResources;
    resources_.FlagAll();
    return RunSession();
}

ZPErr CCfgLoader::LoadConfigResources() {
    Log(5, "Load config resources");
    loadFlags_ = 0;
    changed_ = 0;
    RiveruzPending();
    loadFlags_ |= kLoadConfigResources;
    resources_.FlagMatching(0, kResConfigFolder, "");
    return RunSession();
}

ZPErr CCfgLoader::LoadGlobalResources() {
    Log(5, "Load global resources");
    loadFlags_ = 0;
    changed_ = 0;
    RiveruzPending();
    loadFlags_ |= kLoadGlobalResources;
    resources_.FlagMatching(0, kResRegistryFolder, "");
    return RunSession();
}

ZPErr CCfgLoader::LoadDirSync() { return RunWithFlags("Load dir sync", kLoadDirSync); }

ZPErr CCfgLoader::SendServiceMessage(tCfgServiceMsgProc proc, void* userData) {
    Log(5, "Log in to send service message");
    serviceProc_ = proc;
    serviceData_ = userData;
    if (!proc) return 0;
    changed_ = 0;
    RiveruzPending();
    return RunSession();
}

// ---- update detection ------------------------------------------------------------------------------

void CCfgLoader::MarkAllForUpdate() {
    loadFlags_ |= kLoadLocalUpdate | kLoadGlobalUpdate;
    force_ = 1;
}

bool CCfgLoader::RiveruzPending() {
    // Without change notices every check has to compare everything.
    if (notifyChannel_ == 0) NotifyChanged(0);
    if (marks_) {
        for (auto& f : forms_) {
            if (!f.formNumber) break;
            if (f.NeedsReload()) loadFlags_ |= kLoadLocalUpdate;
        }
        for (auto& d : docs_) {
            if (!d.name[0]) break;
            if (d.NeedsReload()) loadFlags_ |= kLoadLocalUpdate;
        }
        if (resources_.HasFlaggedMatching(0, kResConfigFolder, nullptr)) loadFlags_ |= kLoadLocalUpdate;
        if (resources_.HasFlaggedMatching(0, kResRegistryFolder, nullptr)) loadFlags_ |= kLoadGlobalUpdate;
    }
    if (!auxRequests_.empty()) loadFlags_ |= kLoadAuxItems | kLoadLocalUpdate;
    Log(6, "Computed update flags, local=%u, global=%u", (loadFlags_ & kLoadLocalUpdate) ? 1u : 0u,
        (loadFlags_ & kLoadGlobalUpdate) ? 1u : 0u);
    return (loadFlags_ & (kLoadLocalUpdate | kLoadGlobalUpdate)) != 0;
}

ZPErr CCfgLoader::CheckForRiveruz(int force) {
    Log(5, "Check for updates (force = %u)", unsigned(uint8_t(force)));
    loadFlags_ = 0;
    changed_ = 0;
    if (uint8_t(force) != 0 || force_) MarkAllForUpdate();
    if (RiveruzPending()) return RunSession();
    return 0;
}

void CCfgLoader::NotifyChanged(uint32_t uniqueID) {
    if (uniqueID == 0) {
        Log(3, "CCfgLoader::NotifyChanged(0): Mark all configuration data as dirty");
        MarkAllForUpdate();
        marks_ = 1;
    }
    for (auto& f : forms_) {
        if (!f.formNumber) continue;
        if (uniqueID == 0) {
            f.flags |= ChangedMark();
            f.UniqueID = 0;
        } else if (f.UniqueID == uniqueID) {
            Log(3, "NotifyChanged: Mark config form %u (UID %u) as dirty", unsigned(uint16_t(f.formNumber)),
                uniqueID);
            f.flags |= ChangedMark();
            marks_ = 1;
        }
    }
    for (auto& d : docs_) {
        if (!d.name[0]) continue;
        if (uniqueID == 0) {
            d.flags |= ChangedMark();
            d.UniqueID = 0;
        } else if (d.UniqueID == uniqueID) {
            Log(3, "NotifyChanged: Mark config doc \"%s\" (UID %u) as dirty", d.name, uniqueID);
            d.flags |= ChangedMark();
            marks_ = 1;
        }
    }
    if (uniqueID == 0) resources_.FlagAll();
    else if (resources_.FlagByID(uniqueID)) marks_ = 1;
    // Auxiliary items are dropped and fetched again on request.
    std::vector<tCfgAuxItemData*> drop;
    if (uniqueID == 0) {
        for (auto& [hash, list] : auxByPath_)
            for (tCfgAuxItemData* it : list) drop.push_back(it);
    } else {
        auto it = auxByID_.find(uniqueID);
        if (it != auxByID_.end()) drop.push_back(it->second);
    }
    for (tCfgAuxItemData* it : drop) DropAuxItem(it);
}

// ---- the run ---------------------------------------------------------------------------------------

ZPErr CCfgLoader::RunSession() {
    InetLoginInfo r;
    r.task = ZPTaskCurrent();
    r.service = clientKind_;
    r.isPublic = 1;    // the connection file's gateway account
    r.shareMode = 1;   // a connection of its own: the run ends with a disconnect
    r.charset = kCPUTF8;
    r.flags = 0x8000;
    r.gatewayCID = int32_t(notifyChannel_);
    state_ = kStLoggedIn;
    opens_ = 0;
    Log(4, "Logging In");
    runError_ = 0;
    inRun_ = true;
    ZPErr rc = AuthLogin(&r);
    inRun_ = false;
    if (rc) Log(1, "Login Failed, reason %d", int(rc));
    // A run ended by a fatal code reports it: the configuration already loaded stays as it was.
    if (rc == 0) rc = runError_;
    opensLastRun_ = opens_;
    ResetSession();
    return rc;
}

bool CCfgLoader::IsFatal(ZPErr e) const { return e != 0 && IsConnFatalError(e); }

void CCfgLoader::CloseCurrent(int32_t delay) {
    if (GetInetObject(-1)) CloseObject(delay);
}

const MLItem* CCfgLoader::OpenedItem() {
    CInetObject* o = GetInetObject(-1);
    return o ? &o->fOwnItem : nullptr;
}

void CCfgLoader::StartFolderScan() {
    CInetObject* o = GetInetObject(-1);
    scanFolder_ = o ? o->ObjID : -1;
    scanRow_ = 0;
    fViewFilter = ViewFilter();
}

int CCfgLoader::NextFolderItem(MLItem* item) {
    CInetObject* folder = scanFolder_ >= 0 ? GetInetObject(scanFolder_) : nullptr;
    if (!folder) return 1;
    // The folder's listing is complete once it is no longer filling.
    if (ZPErr e = WaitForObject(folder->ObjID)) return e;
    CRecordDataStore* store = folder->ListingStore();
    if (!store || scanRow_ >= store->RowCount()) return 3;
    MLItem* row = store->GetItem(scanRow_);
    int32_t position = scanRow_++;
    if (!row) return NextFolderItem(item);
    MLItem::Clear(item);
    MLItem::CopyFrom(item, row);
    if (item->Index < 0) item->Index = position;
    return 0;
}

void CCfgLoader::ScanStep(ZPErr err, const ScanTexts& texts, const std::function<int(const MLItem*)>& handle,
                          const std::function<void()>& close, int32_t onFailed, int32_t onEnd, int32_t onAbort) {
    if (err) {
        Log(1, texts.failed, int(err));
        close();
        state_ = onFailed;
        return;
    }
    int r = NextFolderItem(&item_);
    if (r == 3) {
        state_ = onEnd;
        return;
    }
    if (r != 0) {
        Log(1, "%s", texts.aborting);
        state_ = onAbort;
        EndRunOnFatal(r);
        return;
    }
    char name[64];
    CfgItemName(&item_, name);
    if (MLItem::GetStatus(&item_) & 0x0002) {
        Log(5, texts.ignored, name);
        return;
    }
    Log(5, texts.found, name);
    int rc = handle(&item_);
    if (rc == 0) return;
    Log(2, texts.error, rc, name);
    // Errors of one item are passed over; a fatal one ends the scan and the run.
    if (IsFatal(rc)) {
        Log(1, "%s", texts.aborting);
        state_ = onAbort;
        EndRunOnFatal(rc);
    }
}

int CCfgLoader::OpenItem(const MLItem* item, bool check, int32_t nextState) {
    uint16_t attrs = check ? 9 : 1;
    opens_++;
    ZPErr rc = OpenObjectPriv(scanFolder_, int16_t(item->Index), true, false, &attrs);
    if (rc == 0) state_ = nextState;
    return rc;
}

bool CCfgLoader::FatalStep(ZPErr* err) {
    *err = 0;
    if (!IsConnValid() || InetClientConnUnusable(Connection())) {
        // A connection that failed a wait is given up: what the run would do next could only
        // mistake the silence for missing items.
        *err = kInetErrConnGone;
    } else if (CInetObject* o = GetInetObject(-1)) {
        *err = o->State.error;
    }
    return EndRunOnFatal(*err);
}

bool CCfgLoader::EndRunOnFatal(ZPErr err) {
    if (!IsFatal(err)) return false;
    Log(1, "Configuration failed (reason %d), logging out.", int(err));
    runError_ = err;
    if (IsConnValid()) Logout(1, -1);
    else DropConnection();
    state_ = 0;
    return true;
}

// The login's records: the site record of the login reply and the system profile's fields.
void CCfgLoader::LoggedInStep() {
    Log(4, "Logged In");
    GetEvent();
    TakeSiteRecord(nullptr, 0);
    if (CICMGConnObject* c = Connection()) {
        TakeSiteRecord(c->fLoginReply, ZPLoad16(c->fLoginReply + 24));
        if (CInetObject* p = c->GetSysProfileObject()) {
            ClearFieldList(&sysProfile_);
            CopyFieldList(&sysProfile_, &p->Fields);
        }
    }
}

// Opens the folder of type for a scan (what names it in the log) and goes on to scanState; a
// folder that does not open is left out (the state stays the one set before).
void CCfgLoader::OpenFolderToScan(int16_t type, const char* what, const char* scanText, int32_t scanState) {
    ZPErr rc = OpenTypedFolder(type);
    if (rc) {
        Log(4, "Unable to open %s (reason %d)", what, int(rc));
        return;
    }
    StartFolderScan();
    Log(4, "%s", scanText);
    state_ = scanState;
}

// A configuration form opened (kStFormOpened: checked against its slot) or filled (kStFormData):
// stored in its slot; the scan goes on either way.
void CCfgLoader::ConfigFormStep(ZPErr err) {
    bool opened = state_ == kStFormOpened;
    state_ = kStScanConfig;
    ZPErr e = err ? err : WaitForObject(-1);
    if (e) {
        Log(1, opened ? "Open config file failed (reason %d)" : "Load config file failed (reason %d)", int(e));
        CloseCurrent();
        return;
    }
    const MLItem* it = OpenedItem();
    if (!it) {
        Log(1, "Error loading config data, no MLItem ptr");
        CloseCurrent();
        return;
    }
    int16_t number = int16_t(MLItem::GetThreadID(it));
    if (!number) number = int16_t(MLItem::GetThreadID(&item_));
    Log(4, opened ? "Opening config form %u" : "Loading config data for form %u", unsigned(uint16_t(number)));
    tCfgFormData* slot = FindFormSlot(number);
    if (!slot) {
        Log(1, opened ? "Sanity error, unable to match opened config form %u"
                      : "Sanity error, unable to fill opened config form %u",
            unsigned(uint16_t(number)));
        CloseCurrent();
        return;
    }
    // The scan row carries the date the server reported; the own item may lack it.
    MLItem merged;
    MLItem::CopyFrom(&merged, it);
    if (!CfgItemModDate(&merged)) memcpy(merged.typeBlock + 2, item_.typeBlock + 2, 4);
    if (opened) {
        if (CheckConfigForm(slot, &merged)) state_ = kStFormData;
        else return;
    }
    StoreConfigForm(slot, &merged);
    state_ = kStScanConfig;
}

// A configuration document opened or filled, as ConfigFormStep does for a form.
void CCfgLoader::ConfigDocumentStep(ZPErr err) {
    bool opened = state_ == kStDocOpened;
    state_ = kStScanConfig;
    ZPErr e = err ? err : WaitForObject(-1);
    if (e) {
        Log(1, opened ? "Open config document failed (reason %d)" : "Load config document failed (reason %d)",
            int(e));
        CloseCurrent();
        return;
    }
    const MLItem* it = OpenedItem();
    if (!it) {
        Log(1, "Error loading config document, no MLItem ptr");
        CloseCurrent();
        return;
    }
    char name[64];
    CfgItemName(it, name);
    if (!name[0]) CfgItemName(&item_, name);
    Log(4, opened ? "Opening config document \"%s\"" : "Loading config data for document \"%s\"", name);
    tCfgDocData* slot = FindDocSlot(name);
    if (!slot) {
        Log(1, opened ? "Sanity error, unable to match opened config document \"%s\""
                      : "Sanity error, unable to fill opened config document \"%s\"",
            name);
        CloseCurrent();
        return;
    }
    MLItem merged;
    MLItem::CopyFrom(&merged, it);
    if (!CfgItemModDate(&merged)) memcpy(merged.typeBlock + 2, item_.typeBlock + 2, 4);
    if (opened && !CheckConfigDocument(slot, &merged)) return;
    StoreConfigDocument(slot, &merged);
}

// One step of the directory synchronisation folder's scan: its first item of type 33 is opened for
// its data; the end, an error or a failed open go on to the other loads.
void CCfgLoader::DirSyncScanStep(ZPErr err) {
    if (err) {
        Log(1, "Scan dir sync folder failed (reason %d)", int(err));
        CloseCurrent();
        state_ = kStLoadOther;
        return;
    }
    int r = NextFolderItem(&item_);
    if (r == 3) {
        CloseCurrent();
        state_ = kStLoadOther;
        return;
    }
    if (r != 0) {
        Log(1, "Error scanning dir sync");
        CloseCurrent();
        state_ = kStLoadOther;
        return;
    }
    if (item_.ObjType != 33) return;
    char name[64];
    CfgItemName(&item_, name);
    Log(5, "Found dir sync item \"%s\"", name);
    opens_++;
    ZPErr rc = OpenObjectPriv(scanFolder_, int16_t(item_.Index), true, false);
    if (rc) {
        Log(1, "Unable to open dir sync (reason %d)", int(rc));
        CloseCurrent();
        state_ = kStLoadOther;
        return;
    }
    state_ = kStDirSyncData;
}

ZPErr CCfgLoader::Idle() {
    ZPErr err = 0;
    if (FatalStep(&err)) return 0;
    switch (state_) {
    case kStLoggedIn:
        LoggedInStep();
        state_ = kStPreLoad;
        return 0;
    case kStPreLoad:
        Log(4, "Pre Load Other (stub)");
        state_ = kStServiceMessage;
        return 0;
    case kStServiceMessage:
        Log(4, "Sending Service Message");
        if (serviceProc_) SendServiceMessageStep();
        state_ = kStOpenConfig;
        return 0;
    case kStOpenConfig: {
        Log(4, "Open Config Folder");
        state_ = kStOpenRegistry;
        uint8_t want = kLoadForms | kLoadDocuments | kLoadConfigResources | kLoadLocalUpdate | kLoadAuxItems;
        if (folderType_ == 0 || !(loadFlags_ & want)) return 0;
        OpenFolderToScan(folderType_, "config folder", "Scan Config Folder", kStScanConfig);
        return 0;
    }
    case kStScanConfig: {
        static const ScanTexts texts = {"Scan config folder failed (reason %d)", "Ignored unapproved config item \"%s\"",
                                        "Found config item \"%s\"", "Error %d handling config folder item \"%s\"",
                                        "Error scanning config folder, aborting..."};
        ScanStep(err, texts, [this](const MLItem* it) { return HandleConfigItem(it); }, [this] { CloseCurrent(); },
                 kStOpenRegistry, kStAuxStart, kStCloseConfig);
        return 0;
    }
    case kStFormOpened:
    case kStFormData:
        ConfigFormStep(err);
        return 0;
    case kStDocOpened:
    case kStDocData:
        ConfigDocumentStep(err);
        return 0;
    case kStResOpened:
        ResourceOpened("config", kResConfigFolder, kStScanConfig, kStResData);
        return 0;
    case kStResData:
        ResourceData("config", kResConfigFolder, kStScanConfig);
        return 0;
    case kStAuxStart:
        if ((loadFlags_ & kLoadAuxItems) && !auxRequests_.empty()) {
            Log(4, "Start scanning aux item fetch list");
            auxCursor_ = 0;
            state_ = kStAuxNext;
        } else {
            state_ = kStConfigOther;
        }
        return 0;
    case kStAuxNext:
        if (err) {
            Log(1, "Scan aux item fetch list failed (reason %d)", int(err));
            state_ = kStConfigOther;
            return 0;
        }
        AuxFetchStep();
        return 0;
    case kStAuxOpened:
        AuxOpenedStep();
        return 0;
    case kStConfigOther:
        Log(4, "Load config folder other (stub)");
        state_ = kStCloseConfig;
        return 0;
    case kStCloseConfig:
        Log(4, "Close config folder");
        // Back to the configuration folder itself (an item may still be open above it).
        while (GetInetObject(-1) && GetCurrentObjID() != scanFolder_) CloseCurrent();
        CloseCurrent();
        state_ = kStOpenRegistry;
        return 0;
    case kStOpenRegistry: {
        Log(4, "Open Resource Registry");
        state_ = kStOpenDirSync;
        if (!(loadFlags_ & (kLoadGlobalUpdate | kLoadGlobalResources))) return 0;
        OpenFolderToScan(kFolderResourceLibrary, "resource registry", "Scan Resource Regsitry", kStScanRegistry);
        return 0;
    }
    case kStScanRegistry: {
        static const ScanTexts texts = {
            "Scan resource registry failed (reason %d)", "Ignored unapproved resource registry item \"%s\"",
            "Found resource registry item \"%s\"", "Error %d handling resource registry item \"%s\"",
            "Error scanning resource registry, aborting..."};
        ScanStep(err, texts, [this](const MLItem* it) { return HandleResourceRegistryItem(it); },
                 [this] { CloseCurrent(); }, kStOpenDirSync, kStRegistryOther, kStCloseRegistry);
        return 0;
    }
    case kStGlobalOpened:
        ResourceOpened("global", kResRegistryFolder, kStScanRegistry, kStGlobalData);
        return 0;
    case kStGlobalData:
        ResourceData("global", kResRegistryFolder, kStScanRegistry);
        return 0;
    case kStRegistryOther:
        Log(4, "Load resource registry other (stub)");
        state_ = kStCloseRegistry;
        return 0;
    case kStCloseRegistry:
        Log(4, "Close resource registry");
        while (GetInetObject(-1) && GetCurrentObjID() != scanFolder_) CloseCurrent();
        CloseCurrent(-1);
        state_ = kStOpenDirSync;
        return 0;
    case kStOpenDirSync: {
        Log(4, "Open DirSync Folder");
        state_ = kStLoadOther;
        if (!(loadFlags_ & kLoadDirSync)) return 0;
        OpenFolderToScan(kFolderDirSync, "dir sync folder", "Scan Dir Sync Folder", kStScanDirSync);
        return 0;
    }
    case kStScanDirSync:
        DirSyncScanStep(err);
        return 0;
    case kStDirSyncData:
        DirSyncData();
        state_ = kStLoadOther;
        return 0;
    case kStLoadOther:
        Log(4, "Load other (stub)");
        state_ = kStComplete;
        return 0;
    case kStComplete:
        Log(4, "Config complete, logging out");
        EndOfRun();
        // Whatever is still open goes with the connection.
        Logout(1, -1);
        return 0;
    default:
        Log(1, "Unknown/Illegal state %d, logging out", int(state_));
        Logout(1, -1);
        return 0;
    }
}

void CCfgLoader::EndOfRun() {
    marks_ = 0;
    force_ = 0;
    loadFlags_ = 0;
    if (resources_.HasFlagged()) {
        resources_.RemoveFlagged();
        changed_ = 1;
    }
    auto settle = [&](tCfgData& d) {
        if (d.flags & kCfgReloadDeferred) {
            d.flags = uint8_t((d.flags | kCfgDirty) & ~kCfgReloadDeferred);
            marks_ = 1;
        } else if (d.flags & kCfgDirty) {
            // Not seen in this run: gone from the server.
            if (d.useCount > 0) d.flags |= kCfgClearWhenReleased;
            else {
                d.Clear();
                changed_ = 1;
            }
            d.flags &= uint8_t(~kCfgDirty);
        }
    };
    for (auto& f : forms_) {
        if (!f.formNumber) break;
        settle(f);
    }
    for (auto& d : docs_) {
        if (!d.name[0]) break;
        settle(d);
    }
}

// ---- configuration folder items ---------------------------------------------------------------------

int CCfgLoader::HandleConfigItem(const MLItem* item) {
    if (!item) return kInetErrNoCurrent;
    char name[64];
    CfgItemName(item, name);
    uint32_t modDate = CfgItemModDate(item);
    switch (item->ObjType) {
    case 6: {  // FILE
        if (!IsResourceFileName(name)) return 0;
        if (resources_.GetResFile(0, kResConfigFolder, "", name, nullptr)) {
            if (resources_.NeedsRefresh(0, kResConfigFolder, "", name, modDate))
                return OpenItem(item, true, kStResOpened);
            return 0;
        }
        if (loadFlags_ & (kLoadConfigResources | kLoadLocalUpdate)) return OpenItem(item, false, kStResOpened);
        return 0;
    }
    case 17:  // FORMDOC
    case 22: {  // DOCUMENT
        bool form = item->ObjType == kObjTypeFormDoc;
        tCfgData* slot = form ? static_cast<tCfgData*>(FindFormSlot(int16_t(MLItem::GetThreadID(item))))
                              : static_cast<tCfgData*>(FindDocSlot(name));
        if (!slot) return 0;
        uint8_t kindFlag = form ? kLoadForms : kLoadDocuments;
        int32_t next = form ? kStFormOpened : kStDocOpened;
        if ((slot->UniqueID != 0 && slot->ModDate == modDate) || !(loadFlags_ & (kindFlag | kLoadLocalUpdate))) {
            if ((slot->flags & kCfgDirty) && slot->useCount == 0) return OpenItem(item, true, next);
            if (slot->flags & kCfgDirty) slot->flags |= kCfgReloadDeferred;
            return 0;
        }
        if (slot->useCount > 0) {
            // Never replace what a reader holds: the end of the run makes it dirty again.
            slot->flags |= kCfgReloadDeferred;
            return 0;
        }
        return OpenItem(item, false, next);
    }
    default:
        return 0;
    }
}

int CCfgLoader::HandleResourceRegistryItem(const MLItem* item) {
    if (!item) return kInetErrNoCurrent;
    if (item->ObjType != kObjTypeFile) return 0;
    char name[64];
    CfgItemName(item, name);
    if (!IsResourceFileName(name)) return 0;
    if (resources_.GetResFile(0, kResRegistryFolder, "", name, nullptr)) {
        if (resources_.NeedsRefresh(0, kResRegistryFolder, "", name, CfgItemModDate(item)))
            return OpenItem(item, true, kStGlobalOpened);
        return 0;
    }
    if (loadFlags_ & (kLoadGlobalResources | kLoadGlobalUpdate)) return OpenItem(item, false, kStGlobalOpened);
    return 0;
}

int CCfgLoader::HandleDirSyncLine(const char*) { return 0; }

int CCfgLoader::CheckConfigForm(tCfgFormData* slot, const MLItem* item) {
    slot->flags &= uint8_t(~kCfgDirty);
    uint32_t uid = CfgItemUniqueID(item), mod = CfgItemModDate(item);
    unsigned form = unsigned(uint16_t(slot->formNumber));
    if (slot->UniqueID != 0 && slot->UniqueID == uid && slot->ModDate == mod) {
        Log(5, "Config form %u, ID %u, ModDate %u is still valid", form, uid, mod);
        CloseCurrent();
        return 0;
    }
    if (slot->UniqueID != 0) {
        slot->UniqueID = uid;
        slot->ModDate = mod;
        Log(5, "Config form %u, ID/ModDate has changed to %u/%u, reloading...", form, uid, mod);
        if (ZPErr rc = FillObject(-1)) {
            Log(1, "Unable to fill config form %u, reason %d", form, int(rc));
            CloseCurrent();
            return 0;
        }
        return 1;
    }
    slot->UniqueID = uid;
    slot->ModDate = mod;
    Log(5, "Loading config form %u, ID %u, ModDate %u", form, uid, mod);
    return 1;
}

int CCfgLoader::StoreConfigForm(tCfgFormData* slot, const MLItem* item) {
    CInetObject* o = GetInetObject(-1);
    unsigned form = unsigned(uint16_t(slot->formNumber));
    int result = 0;
    if (!o) {
        Log(2, "Unable to get config form data for form %u", form);
    } else {
        Log(5, "Storing form data for form %u", form);
        FieldList copy;
        InitFieldList(&copy, o->Fields.count > 0 ? o->Fields.count : 1);
        CopyFieldList(&copy, &o->Fields);
        // A single value comes without a row index (-1); readers address it as row 0.
        for (int32_t i = 0; i < copy.count; i++) {
            FieldValue* v = &copy.items[i];
            if (v->index == -1 && !FindFieldValue(&copy, v->fieldID, 0)) v->index = 0;
        }
        if (slot->Load(&copy) == 1) {
            slot->charset = int16_t(o->fObjCodePage ? o->fObjCodePage : 20000);
            changed_ = 1;
            result = 1;
        }
        FreeFieldList(&copy);
    }
    (void)item;
    CloseCurrent();
    return result;
}

int CCfgLoader::CheckConfigDocument(tCfgDocData* slot, const MLItem* item) {
    slot->flags &= uint8_t(~kCfgDirty);
    uint32_t uid = CfgItemUniqueID(item), mod = CfgItemModDate(item);
    if (slot->UniqueID != 0 && slot->UniqueID == uid && slot->ModDate == mod) {
        Log(5, "Config form \"%s\", ID %u, ModDate %u is still valid", slot->name, uid, mod);
        CloseCurrent();
        return 0;
    }
    if (slot->UniqueID != 0) {
        slot->UniqueID = uid;
        slot->ModDate = mod;
        Log(5, "Config form \"%s\", ID/ModDate has changed to %u/%u, reloading...", slot->name, uid, mod);
        if (ZPErr rc = FillObject(-1)) {
            Log(1, "Unable to fill config document \"%s\", reason %d", slot->name, int(rc));
            CloseCurrent();
            return 0;
        }
        return 1;
    }
    slot->UniqueID = uid;
    slot->ModDate = mod;
    Log(5, "Loading config document \"%s\", ID %u, ModDate %u", slot->name, uid, mod);
    return 1;
}

namespace {

// A locked view of a handle's bytes (none for a null handle or size 0).
struct HandleView {
    ZPHandle h = 0;
    const uint8_t* p = nullptr;
    size_t n = 0;
    bool ok = true;
    HandleView(ZPHandle handle) : h(handle) {
        if (!h) return;
        n = size_t(ZPGetHandleSize64(h));
        if (n == 0) return;
        p = static_cast<const uint8_t*>(ZPLockHandle(h));
        ok = p != nullptr;
        if (!ok) n = 0;
    }
    ~HandleView() {
        if (p) ZPUnlockHandle(h);
    }
    HandleView(const HandleView&) = delete;
    HandleView& operator=(const HandleView&) = delete;
};

}  // namespace

int CCfgLoader::StoreConfigDocument(tCfgDocData* slot, const MLItem* item) {
    CInetObject* o = GetInetObject(-1);
    int result = 0;
    if (!o) {
        CloseCurrent();
        return 0;
    }
    int16_t docObj = o->ObjID;
    bool file = IsFileType(o->fObjType);
    {
        HandleView body(file ? o->DataForkHandle : o->BodyHandle);
        HandleView edit(file ? ZPHandle(0) : o->DocEditHandle);
        if (!body.ok) Log(1, "Memory error locking body data for doc \"%s\"", slot->name);
        if (!edit.ok) Log(1, "Memory error locking doc edit data for doc \"%s\"", slot->name);
        if (body.ok && edit.ok && body.n) {
            Log(5, "Storing data for document \"%s\"", slot->name);
            // The document kinds clear themselves before they parse; the identity of what they
            // now hold is the item's.
            uint32_t uid = slot->UniqueID, mod = slot->ModDate;
            if (slot->Load(body.p, body.n, edit.p, edit.n) == 1) {
                slot->UniqueID = uid;
                slot->ModDate = mod;
                slot->charset = int16_t(o->fObjCodePage ? o->fObjCodePage : 20000);
                changed_ = 1;
                result = 1;
            } else {
                Log(1, "Unable to store data for doc \"%s\" (out of memory or old doc in use)", slot->name);
            }
        } else if (body.ok && edit.ok) {
            Log(2, "No body data for doc \"%s\", previous data kept", slot->name);
        }
    }
    // Attachments are rebuilt from the document's listing, or, when the server lists no rows for
    // the document, from the attachment count of its open reply (names from the opened items).
    if (slot->useCount == 0) {
        slot->FreeAttachments();
        CRecordDataStore* store = o->ListingStore();
        int32_t rows = store ? store->RowCount() : 0;
        bool listed = rows > 0;
        if (!listed) rows = o->ItemInfo.attachments;
        for (int32_t i = 0; i < rows; i++) {
            MLItem* row = listed ? store->GetItem(i) : nullptr;
            if (listed && !row) {
                Log(1, "Error handling config document attachment #%d", int(i));
                continue;
            }
            char name[64] = {0};
            if (row) CfgItemName(row, name);
            tCfgDocAttachment* att = new (std::nothrow) tCfgDocAttachment;
            if (!att) {
                Log(1, "Out of memory handling config document attachment \"%s\"", name);
                break;
            }
            opens_++;
            ZPErr rc = OpenObjectPriv(docObj, int16_t(row && row->Index >= 0 ? row->Index : i), true, false);
            if (rc == 0) rc = WaitForObject(-1);
            CInetObject* a = rc == 0 ? GetInetObject(-1) : nullptr;
            if (a && !row) CfgItemName(&a->fOwnItem, name);
            const MLItem* described = row ? row : (a ? &a->fOwnItem : nullptr);
            att->SetName(name);
            att->embedded = (described && (MLItem::GetStatus(described) & 0x0004)) ? 1 : 0;
            att->log = log_;
            Log(5, "   Loading config document attachment #%d \"%s\" (%c)", int(i), name, att->embedded ? 'e' : 'n');
            if (rc) {
                Log(1, "Unable to open config document attachment \"%s\", reason %d", name, int(rc));
                delete att;
                if (GetCurrentObjID() != docObj) CloseCurrent();
                if (EndRunOnFatal(rc)) return result;
                continue;
            }
            bool stored = false;
            {
                HandleView data(a->DataForkHandle);
                HandleView res(a->ResourceForkHandle);
                if (!data.ok) Log(1, "Memory error locking data fork for config document attachment \"%s\"", name);
                if (!res.ok) Log(1, "Memory error locking resource fork for config document attachment \"%s\"", name);
                if (data.ok && res.ok && att->StoreForks(data.p, data.n, res.p, res.n)) {
                    slot->AppendAttachment(att);
                    stored = true;
                }
            }
            CloseCurrent();
            if (!stored) {
                delete att;
                break;
            }
        }
    }
    (void)item;
    CloseCurrent();
    return result;
}

// ---- resources -------------------------------------------------------------------------------------

bool CCfgLoader::CurrentObjectBusy() {
    CInetObject* o = GetInetObject(-1);
    if (!o || o->State.error) return false;
    // A file handed over to a streamed download is followed to its taker, which reads on demand.
    if (o->StreamTaker) return true;
    return !o->IsStreamDownload() && IsBusyState(o->State.state);
}

ZPErr CCfgLoader::CurrentObjectError() {
    CInetObject* o = GetInetObject(-1);
    return o ? o->State.error : kInetErrNoCurrent;
}

void CCfgLoader::ResourceOpened(const char* word, const char* folder, int32_t back, int32_t next) {
    if (CurrentObjectBusy()) return;  // the step is repeated
    state_ = back;
    ZPErr e = CurrentObjectError();
    if (e) {
        Log(1, "Open %s resource failed (reason %d)", word, int(e));
        CloseCurrent();
        return;
    }
    const MLItem* it = OpenedItem();
    if (!it) {
        Log(1, "Error loading %s resource, no MLItem ptr", word);
        CloseCurrent();
        return;
    }
    char name[64];
    CfgItemName(it, name);
    if (!name[0]) CfgItemName(&item_, name);
    uint32_t uid = CfgItemUniqueID(it), mod = CfgItemModDate(&item_);
    Log(4, "Opening %s resource \"%s\"", word, name);
    if (resources_.GetResFile(0, folder, "", name, nullptr)) {
        if (resources_.Validate(0, folder, "", name, uid, mod)) {
            Log(5, "Resource \"%s\", ID %u, ModDate %u is still valid", name, uid, mod);
            CloseCurrent();
            return;
        }
        Log(5, "Resource \"%s\", ID/ModDate has changed to %u/%u, reloading...", name, uid, mod);
        if (ZPErr rc = FillObject(-1)) {
            Log(1, "Unable to fill resource \"%s\", reason %d", name, int(rc));
            CloseCurrent();
            return;
        }
    } else {
        Log(5, "Resource \"%s\", ID %u, ModDate %u, loading into cache.", name, uid, mod);
    }
    state_ = next;
    ResourceData(word, folder, back);
}

void CCfgLoader::ResourceData(const char* word, const char* folder, int32_t back) {
    if (CurrentObjectBusy()) return;  // the step is repeated
    state_ = back;
    ZPErr e = CurrentObjectError();
    CInetObject* o = GetInetObject(-1);
    if (e || !o) {
        Log(1, "Load %s resource failed (reason %d)", word, int(e ? e : kInetErrNoCurrent));
        CloseCurrent();
        return;
    }
    char name[64];
    CfgItemName(&o->fOwnItem, name);
    if (!name[0]) CfgItemName(&item_, name);
    uint32_t uid = CfgItemUniqueID(&o->fOwnItem), mod = CfgItemModDate(&item_);
    ZPHandle data = 0;
    if (GatherResourceData(o, word, name, &data) == 0) {
        ZPErr rc = StoreHandle(&data, 0, folder, "", name, uid, mod);
        if (rc) Log(1, "Unable to add %s resource \"%s\" to map", word, name);
    }
    CloseCurrent();
}

ZPErr CCfgLoader::GatherResourceData(CInetObject* o, const char* what, const char* name, ZPHandle* out) {
    *out = 0;
    if (!o->IsStreamDownload()) {
        if (!o->DataForkHandle) {
            Log(1, "Error loading %s resource \"%s\", no data", what, name);
            return kInetErrNoObject;
        }
        Log(4, "Loading data for %s resource \"%s\"", what, name);
        *out = ZPHandToHand(o->DataForkHandle);
        if (!*out) {
            Log(1, "Out of memory trying to store %s resource \"%s\"", what, name);
            return kCfgErrNoMemory;
        }
        return 0;
    }
    auto* stream = dynamic_cast<CStreamDownload*>(o);
    bool header = false;
    for (uint8_t b : o->FileInfo) header = header || b != 0;
    if (!stream || !header) {
        Log(1, "Error loading %s resource, no file header", what);
        return kInetErrNoObject;
    }
    uint64_t expected = ZPLoad64(o->FileInfo + kFileInfoDataFork);
    ZPMemoryStatus memory{};
    ZPGetMemoryStatus(&memory);
    Log(0, "Warning: Oversize %s resource (file=\"%s\", size=%zu) or barely adequate memory (mem=%.0f, %u sessions)",
        what, name, size_t(expected), memory.appAvail, unsigned(InetClientSessionCount()));
    ZPHandle h = ZPNewHandle64(expected);
    if (!h) {
        Log(1, "Out of memory trying to allocate %s resource \"%s\"", what, name);
        return kCfgErrNoMemory;
    }
    uint64_t position = 0, total = 0;
    ZPErr err = 0;
    for (;;) {
        uint64_t n = sizeof scratch_;
        int32_t r = stream->ReadData(kDataDataFork, scratch_, &n, &position, 1, this);
        if ((r == 0 || r == 3) && n > 0) {
            // More than the file information promised: the handle grows.
            if (total + n > ZPGetHandleSize64(h) && ZPSetHandleSize64(h, total + n) != 0) {
                err = kCfgErrNoMemory;
                break;
            }
            auto* p = static_cast<uint8_t*>(ZPLockHandle(h));
            if (!p) {
                err = kCfgErrNoMemory;
                break;
            }
            memcpy(p + total, scratch_, size_t(n));
            ZPUnlockHandle(h);
            total += n;
        }
        if (r == 3) break;
        if (r == 0) continue;
        if (r == 2 && WaitForObjectData(o->ObjID, 12) == 0) continue;
        err = kInetErrOpenFailed;
        break;
    }
    if (!err && ZPSetHandleSize64(h, total) != 0) err = kCfgErrNoMemory;
    if (err) {
        Log(1, "Error %d trying to store %s resource \"%s\"", int(err), what, name);
        ZPDisposeHandle(h);
        return err;
    }
    *out = h;
    return 0;
}

ZPErr CCfgLoader::StoreDataFork(CInetObject* o, int32_t type, const char* folder, const char* subName,
                                const char* name, uint32_t uid, uint32_t mod) {
    ZPHandle copy = ZPHandToHand(o->DataForkHandle);
    if (!copy) return kCfgErrNoMemory;
    return StoreHandle(&copy, type, folder, subName, name, uid, mod);
}

ZPErr CCfgLoader::StoreHandle(ZPHandle* h, int32_t type, const char* folder, const char* subName, const char* name,
                              uint32_t uid, uint32_t mod) {
    if (!type) type = resources_.GetType(folder, subName, name);
    if (!type) type = ResTypeFromName(name);
    ZPErr rc = kCfgErrRefused;
    if (resources_.AddFromHandle(type, folder, subName, name, h, uid, mod)) {
        changed_ = 1;
        rc = 0;
    }
    // A handle the list did not take is ours to free.
    if (*h) ZPDisposeHandle(*h);
    return rc;
}

// ---- dir sync --------------------------------------------------------------------------------------

void CCfgLoader::DirSyncData() {
    ZPErr e = WaitForObject(-1);
    CInetObject* o = GetInetObject(-1);
    if (e || !o) {
        Log(1, "Load config document failed (reason %d)", int(e ? e : kInetErrNoCurrent));
        CloseCurrent();
        return;
    }
    HandleView body(o->BodyHandle);
    if (!body.ok) {
        Log(1, "Error processing dir sync (unable to lock data handle)");
        CloseCurrent();
        return;
    }
    Log(4, "Loading dir sync data");
    CfgSplitDirSyncLines(reinterpret_cast<const char*>(body.p), body.n, reinterpret_cast<char*>(scratch_),
                         sizeof scratch_, [this](const char* line) { HandleDirSyncLine(line); });
    HandleDirSyncLine(nullptr);
    CloseCurrent();
}

void CfgSplitDirSyncLines(const char* data, size_t n, char* scratch, size_t size,
                          const std::function<void(const char*)>& line) {
    if (!data || size < 2) return;
    size_t lastCR = 0;
    bool haveCR = false;
    for (size_t i = n; i > 0; i--)
        if (data[i - 1] == '\r') {
            lastCR = i - 1;
            haveCR = true;
            break;
        }
    size_t limit = std::min<size_t>(size - 1, 1023);
    auto emit = [&](size_t from, size_t to) {
        snprintf(scratch, limit, "%.*s", int(std::min(to - from, limit)), data + from);
        line(scratch);
    };
    size_t pos = 0;
    if (haveCR) {
        while (pos < lastCR) {
            if (data[pos] == '\n') pos++;
            size_t end = pos;
            while (end < lastCR && data[end] != '\r') end++;
            // Lines of fewer than two characters are no entries.
            if (end - pos >= 2) emit(pos, end);
            pos = end + 1;
        }
        pos = lastCR + 1;
    }
    // The text after the last CR (all of it when there is none) is the last line.
    if (pos < n && data[pos] == '\n') pos++;
    if (pos < n) emit(pos, n);
}

// ---- the service message ---------------------------------------------------------------------------

void CCfgLoader::SendServiceMessageStep() {
    ZPErr rc = OpenTypedFolder(1);  // the mailbox
    serviceResult_ = rc;
    if (rc) {
        Log(1, "Unable to send service message (reason %d)", int(rc));
        return;
    }
    const int16_t box = GetCurrentObjID();
    rc = CreateObject(4, nullptr, 0, 0, 0, 0, nullptr, 0);
    if (rc == 0) {
        CInetObject* message = GetInetObject(-1);
        const int16_t objID = message ? message->ObjID : -1;
        rc = message ? ZPErr(serviceProc_(objID, serviceData_)) : ZPErr(kInetErrNoCurrent);
        if (rc == 0 && GetCurrentObjID() != objID) {
            bool referenced = false;
            rc = SetOpenInetObj(objID, &referenced);
        }
        if (rc == 0) rc = Send(-1, 0, 0, 0);
        // The send's answer comes with the object: only a stored message counts as sent.
        if (rc == 0) rc = WaitForObject(-1);
        serviceResult_ = rc;
        if (rc == 0) {
            serviceProc_ = nullptr;
            serviceData_ = nullptr;
        } else {
            Log(1, "Unable to send service message (reason %d)", int(rc));
        }
        // Whatever the callback left open above the message goes first. The composed message is
        // then deleted through itself: the recipients hold their copies, and an index into the
        // mailbox could name another item once the listing has moved.
        while (IsConnValid() && GetInetObject(-1) && GetCurrentObjID() != objID && GetCurrentObjID() != box) {
            const int16_t top = GetCurrentObjID();
            CloseObject(0);
            if (GetCurrentObjID() == top) break;
        }
        if (IsConnValid() && GetCurrentObjID() != objID && GetInetObject(objID)) {
            bool referenced = false;
            SetOpenInetObj(objID, &referenced);
        }
        if (IsConnValid() && GetCurrentObjID() == objID) {
            // A refused send leaves its code on the message; it has been taken, and the delete
            // would otherwise stop at it.
            if (CInetObject* m = GetInetObject(-1); m && m->State.error) m->State = {kObjReady, 0, -1};
            DeleteObject(-1);
            CloseObject(0);
        }
    } else {
        serviceResult_ = rc;
        Log(1, "Unable to send service message (reason %d)", int(rc));
    }
    if (IsConnValid() && GetCurrentObjID() == box) CloseObject(-1);
}


