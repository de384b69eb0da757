// The program's configuration loader: its own folders (Filters, Certificates, the web sites and the
// legacy resources) woven into the base loader's run and change tracking over its lists. The web
// sites' part is in is_cfg_sites.cpp, the lookups the protocols ask in is_cfg_lookups.cpp.
#include "app/is_cfg_loader.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "charset/charset.h"
#include "data/object_types.h"
#include "mime/name_trans.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"

#include "is_cfg_states.h"

namespace {

using namespace iscfg;

// The loader constructed last, as a borrowed pointer. The lookups fall back to it when their
// caller passes no loader, so it is null before the first construction and after that loader's
// destruction.
CISCfgLoader* gProgramLoader = nullptr;

// Compares without regard to case and only over the prefix's length, so "RULES.mailrules" starts
// with "Rules.". An empty prefix would match every text.
bool startsWith(const char* text, const char* prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

}  // namespace

CISCfgLoader* CfgProgramLoader() { return gProgramLoader; }

// Registers the new object twice: here for the program's own lookups, and through
// CfgSetDefaultLoader as the base loader's default. A second loader takes over both places from
// the first.
CISCfgLoader::CISCfgLoader(tCfgLogProc log) : CCfgLoader(log) {
    gProgramLoader = this;
    CfgSetDefaultLoader(this);
}

// ClearConfig runs while the lists are still alive, because it touches members of this class
// before it hands over to the base. The global pointer is dropped only if it still names this
// object, so destroying an older loader leaves a newer one registered.
CISCfgLoader::~CISCfgLoader() {
    ClearConfig();
    if (gProgramLoader == this) gProgramLoader = nullptr;
}

// Reads the 16-bit value at offset 32 of the site record and reinterprets it as signed, so 0xFFFF
// comes back as -1.
int16_t CISCfgLoader::GetServerCharset() const { return int16_t(ZPLoad16(siteRecord_ + 32)); }

// ---- requests --------------------------------------------------------------------------------------

void CISCfgLoader::FlagSiteResources() {
    // Resources are keyed by the site number in decimal text plus the language, so site 12 flags
    // what is stored under "12". RiveruzPending builds the same key for its test, and the two
    // formats must stay alike. Sixteen bytes hold the ten digits of the largest 32-bit number.
    for (auto& rec : SiteRecords) {
        char key[16];
        snprintf(key, sizeof key, "%u", rec->siteID);
        resources_.FlagMatching(0, key, rec->language);
    }
}

ZPErr CISCfgLoader::LoadFullConfig() {
    // Assigned, not or-ed: a full load replaces whatever program flags were still waiting. The
    // site records known at this moment decide which resources get flagged, so sites found during
    // the run itself are not covered by this call.
    ProgramLoadFlags = kProgFilters | kProgCertificates | kProgSiteMap | kProgSiteResources | kProgLegacyResources;
    FlagSiteResources();
    resources_.FlagMatching(kResLegacy, kResRegistryFolder, "");
    return CCfgLoader::LoadFullConfig();
}

ZPErr CISCfgLoader::LoadAllResources() {
    // Only the two resource parts are asked for, so OpenSpecialFolder passes over the filters and
    // certificates folders in such a run.
    ProgramLoadFlags = kProgSiteResources | kProgLegacyResources;
    return CCfgLoader::LoadAllResources();
}

// Shared body of the partial reloads below. The flags are cleared first, then RiveruzPending adds
// the parts that already wait for an update, and only then come the caller's own. A request for
// the filters therefore also picks up a certificate marked dirty earlier. Clearing after
// RiveruzPending would lose that work.
ZPErr CISCfgLoader::RunProgramRequest(uint8_t progFlags, bool siteResources, uint8_t baseFlag) {
    loadFlags_ = 0;
    changed_ = 0;
    ProgramLoadFlags = 0;
    RiveruzPending();
    loadFlags_ |= baseFlag;
    ProgramLoadFlags |= progFlags;
    // Flagging follows RiveruzPending on purpose of order: that method turns flagged site
    // resources into kProgSiteUpdate, so flagging earlier would add the site update to the request
    // as well.
    if (siteResources) FlagSiteResources();
    if (progFlags & kProgLegacyResources) resources_.FlagMatching(kResLegacy, kResRegistryFolder, "");
    return RunSession();
}

ZPErr CISCfgLoader::LoadSites() {
    // The site map and the sites' resources are loaded in one run, with the known sites' resources
    // flagged for a refresh beforehand.
    return RunProgramRequest(kProgSiteMap | kProgSiteResources, true, kLoadLocalUpdate);
}
ZPErr CISCfgLoader::ReloadFilters() { return RunProgramRequest(kProgFilters, false, kLoadLocalUpdate); }
ZPErr CISCfgLoader::ReloadCertificates() { return RunProgramRequest(kProgCertificates, false, kLoadLocalUpdate); }
ZPErr CISCfgLoader::ReloadSiteMap() { return RunProgramRequest(kProgSiteMap, false, kLoadLocalUpdate); }
ZPErr CISCfgLoader::ReloadSiteResources() {
    return RunProgramRequest(kProgSiteResources, true, kLoadLocalUpdate);
}
ZPErr CISCfgLoader::ReloadLegacyResources() {
    // Unlike the other reloads this one asks the base loader for kLoadGlobalUpdate.
    // RunProgramRequest also flags the legacy entries, which lets NeedsRefresh in LegacyScanStep
    // look at copies already held.
    return RunProgramRequest(kProgLegacyResources, false, kLoadGlobalUpdate);
}

// ---- the run ---------------------------------------------------------------------------------------

ZPErr CISCfgLoader::Idle() {
    // One call does one step of the run. This first switch hooks into the base loader's states,
    // either to prepare something before the base handles the state or to divert into the
    // program's own chain. That chain goes filters, certificates, web sites after the
    // configuration folder, and the legacy resources while the registry is open. The second switch
    // holds the program's states, and anything unknown there goes back to the base.
    switch (state_) {
    case kStPreLoad:
        // Positions found in an earlier run may no longer fit the folder's listing, so all three
        // start at -1, which the later steps read as "not found".
        CertFolderIndex = -1;
        WWWFolderIndex = -1;
        cfgFolder_ = -1;
        break;
    case kStConfigOther:
        // The configuration folder is remembered before the special folders are opened above it.
        // CloseScanFolder returns scanFolder_ to this value, and the fallback for an untyped
        // certificates folder opens its row by it.
        cfgFolder_ = scanFolder_;
        state_ = kStOpenFilters;
        return Idle();
    case kStRegistryOther:
        // ScanIndex counts through the legacy names from here on. It must start at 0, since the
        // site steps use the same variable.
        ScanIndex = 0;
        state_ = kStLegacyScan;
        return Idle();
    case kStOpenDirSync:
        if (loadFlags_ & kLoadDirSync) {
            // The primary site's name is the counted string at 46 of the core server's site record.
            const uint8_t* rec = GetSiteRecord();
            char site[65];
            // The length byte can say up to 255, so it is cut to 63 characters; a length of 200
            // copies 63 and writes the terminator at site[63].
            size_t n = std::min<size_t>(rec[46], 63);
            memcpy(site, rec + 47, n);
            site[n] = 0;
            // The site name is set before NameTranslationSetup loads the translation configuration
            // and zeroes the line count, so both are in place when the first synchronisation line
            // arrives.
            SetNameTransSiteName(site);
            NameTranslationSetup();
            changed_ = 1;
        }
        break;
    case kStComplete:
        // Settles the program's lists first; the base loader then still gets the same state to
        // finish its own part.
        PurgeAtEndOfRun();
        break;
    default:
        break;
    }
    // States below 100 belong to the base loader. The test comes after the first switch because
    // that switch may have changed or prepared the state.
    if (state_ < 100) return CCfgLoader::Idle();
    ZPErr err = 0;
    // A true result means the step has been dealt with and the run goes on from whatever state is
    // now set. Otherwise err may hold an error that the scan and close steps below report
    // themselves.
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
        // The flag is taken before state_ changes, since it selects both the text and the
        // following state: filters lead to the certificates, certificates to the web folder.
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
        // ScanIndex is checked against the list because the record serves only the log text;
        // without one, SiteText gets null.
        SiteText(site, sizeof site, ScanIndex < int32_t(SiteRecords.size()) ? SiteRecords[size_t(ScanIndex)].get()
                                                                            : nullptr);
        if (err) Log(1, "Processing site folder failed (reason %d)", int(err));
        else Log(4, "Closing site folder %s", site);
        CloseScanFolder();
        // The index moves on after a failure too, so one site folder that cannot be read does not
        // hold up the sites behind it.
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
    // The loop has stopped at the scanned folder or with nothing open; this call closes the folder
    // itself. Afterwards the configuration folder counts as the scanned one again.
    CloseCurrent();
    scanFolder_ = cfgFolder_;
}

// ---- configuration folder: "MIME Types" and the Certificates folder's place ---------------------

int CISCfgLoader::HandleConfigItem(const MLItem* item) {
    // Takes the two things the program needs from the configuration folder and leaves other items
    // to the base. "MIME Types" is opened only when documents or a local update were asked for;
    // otherwise it too falls through to the base.
    if (!item) return kInetErrNoCurrent;
    char name[64];
    CfgItemName(item, name);
    if (item->ObjType == kObjTypeDocument && (loadFlags_ & (kLoadDocuments | kLoadLocalUpdate)) &&
        strcasecmp(name, "MIME Types") == 0) {
        if (!MIMETypesDoc) {
            // The document object is created on first sight and kept between runs, so its UniqueID
            // and ModDate are there for OpenDocItem to compare.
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
        // A folder of the right subtype takes the place even if an untyped one was noted before.
        // The name "SSL Certificates", compared with case, counts only for a folder without a
        // subtype and while nothing else has been found. With the untyped folder at row 3 and the
        // typed one at row 7, the result is 7 in either order.
        if (item->SubType == kSubTypeCertificatesFolder)
            CertFolderIndex = int16_t(item->Index);
        else if (item->SubType == kSubTypeNone && strcmp(name, "SSL Certificates") == 0 &&
                 CertFolderIndex < 0)
            CertFolderIndex = int16_t(item->Index);
    }
    return CCfgLoader::HandleConfigItem(item);
}

// Opens a document of the program's lists unless it is unchanged, or defers it while in use.
int CISCfgLoader::OpenDocItem(tCfgDocData* doc, const MLItem* item, int32_t nextState) {
    // A document in use must not be refilled under its reader. It gets the deferred mark instead,
    // which PurgeAtEndOfRun turns into kCfgDirty so that a later run loads it. Returning 0 lets
    // the scan continue.
    if (doc->useCount > 0) {
        doc->flags |= kCfgReloadDeferred;
        ItemChangesPending = true;
        return 0;
    }
    // A UniqueID of 0 means never loaded, or reset by NotifyChanged(0), and so never counts as
    // unchanged. A dirty document with an equal date is still opened, with unchanged passed on to
    // OpenItem.
    bool unchanged = doc->UniqueID != 0 && doc->ModDate == CfgItemModDate(item);
    if (unchanged && !(doc->flags & kCfgDirty)) {
        // Seen again: not dropped at the end of the run.
        return 0;
    }
    // Remembers the document this open belongs to; it must be set before OpenItem starts the
    // transfer and moves the run to nextState.
    pendingDoc_ = doc;
    return OpenItem(item, unchanged, nextState);
}

void CISCfgLoader::MIMEData() {
    // The next state is set before anything can fail, so each early return resumes the scan of the
    // configuration folder without this document.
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
    // The opened object's own item is the basis, but four bytes of its type block are replaced by
    // those in item_, the item the loader holds for this open. The check and the store below both
    // work on this merged copy, which leaves the object's item untouched.
    memcpy(merged.typeBlock + 2, item_.typeBlock + 2, 4);
    if (!CheckConfigDocument(MIMETypesDoc.get(), &merged)) return;
    Log(4, "Loading \"MIME Types\" data");
    if (!StoreConfigDocument(MIMETypesDoc.get(), &merged)) Log(1, "Error, unable to fill \"MIME Types\"");
}

// ---- Filters and Certificates folders ----------------------------------------------------------------

void CISCfgLoader::OpenSpecialFolder(bool cert) {
    Log(4, cert ? "Open Certificates Folder" : "Open Filters Folder");
    // The state is set to the next part at once, so a folder that is not wanted or cannot be
    // opened is simply skipped. Only a successful open replaces it with the scan state further
    // down.
    state_ = cert ? kStOpenWWW : kStOpenCerts;
    // Either kind of flag opens the folder: the plain one from an explicit request, the update one
    // from RiveruzPending or MarkAllForUpdate.
    uint8_t want = cert ? (kProgCertificateUpdate | kProgCertificates) : (kProgFilterUpdate | kProgFilters);
    if (!(ProgramLoadFlags & want)) return;
    ZPErr rc = OpenTypedFolder(cert ? kFolderCertificates : kFolderSpamFilters);
    // Second try for certificates only: the row noted by HandleConfigItem is opened from the
    // configuration folder. Both indexes must be 0 or more, since -1 stands for not found. Success
    // clears rc and leaves a warning in the log.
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
    // Filters and certificates share the base's scan step; cert selects the texts, the item
    // handler and the states that follow. The texts are given by position, so their order has to
    // match the fields of ScanTexts.
    ScanStep(
        err, cert ? certs : filters,
        [this, cert](const MLItem* it) { return cert ? HandleCertificateItem(it) : HandleFilterItem(it); },
        [this] { CloseScanFolder(); }, cert ? kStOpenWWW : kStOpenCerts, cert ? kStCloseCerts : kStCloseFilters,
        cert ? kStCloseCerts : kStCloseFilters);
}

namespace {

// Linear search without regard to case; the first match wins. The result is borrowed from the list
// and ends with the list's entry.
template <class T>
T* findNamed(std::vector<std::unique_ptr<T>>& list, const char* name) {
    for (auto& d : list)
        if (strcasecmp(d->name, name) == 0) return d.get();
    return nullptr;
}

// Keeps names unique within a list, ignoring case: "Lists.Bad" and "lists.bad" share one document.
// A new document gets its log callback and name before the list takes ownership, and null means
// the allocation failed.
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

// The same idea for a member that exists at most once: created on first use, returned as it is
// afterwards, null when memory runs out.
template <class T>
T* single(std::unique_ptr<T>& member, tCfgLogProc log) {
    if (!member) {
        member.reset(new (std::nothrow) T);
        if (member) member->SetLogCallback(log);
    }
    return member.get();
}

}  // namespace

// Finds the object for an opened document, without creating one. Its name rules must stay in step
// with HandleFilterItem and HandleCertificateItem, otherwise a document is opened and then dropped
// as unmatched. For certificates the authorities are searched first.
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
    // The known rule names have been tested above, so what is left under "Rules." has no place:
    // "Rules.Other" gives null, "Lists.Other" goes to the word lists, and a plain "Office" ends in
    // the general filters.
    if (startsWith(name, "Rules.")) return nullptr;
    if (startsWith(name, "Lists.")) return findNamed(ListDocs, name);
    if (startsWith(name, "HTTPClient.")) return findNamed(HTTPClientFilterDocs, name);
    return findNamed(FilterDocs, name);
}

// Chooses or creates the document for a row of the filters folder by its name, then leaves the
// decision about loading to OpenDocItem. Other object types and unknown "Rules." names return 0,
// which passes them over without an error.
int CISCfgLoader::HandleFilterItem(const MLItem* item) {
    if (!item) return kInetErrNoCurrent;
    if (item->ObjType != kObjTypeText && item->ObjType != kObjTypeFile && item->ObjType != kObjTypeDocument) return 0;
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
    // The search ignores case and the attachment rules have two names, so the stored name is
    // brought to the spelling found now. DumpConfig prints this name.
    doc->SetName(name);
    return OpenDocItem(doc, item, kStFilterOpened);
}

int CISCfgLoader::HandleCertificateItem(const MLItem* item) {
    if (!item) return kInetErrNoCurrent;
    if (item->ObjType != kObjTypeText && item->ObjType != kObjTypeFile && item->ObjType != kObjTypeDocument) return 0;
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
    // As with "MIME Types", the scan state is restored first so that a failed document costs only
    // itself.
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
    // The opened object may carry no name of its own. The name from item_ is then used, since
    // MatchFilterDocument has nothing else to go by.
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


// ---- legacy resources ------------------------------------------------------------------------------

void CISCfgLoader::LegacyScanStep(ZPErr err) {
    // Looks up the wanted legacy names one after another in the registry's listing and opens at
    // most one per call. The run then waits in kStLegacyOpened, and LegacyData leads back here for
    // the next name.
    if (err) {
        Log(1, "Error scanning resource registry for legacy resources (reason %d)", int(err));
        state_ = kStCloseRegistry;
        return;
    }
    int32_t count = 0;
    char** names = resources_.GetLegacyNames(&count);
    CInetObject* registry = scanFolder_ >= 0 ? GetInetObject(scanFolder_) : nullptr;
    CRecordDataStore* rows = registry ? registry->ListingStore() : nullptr;
    // With a count of 0 the loop is skipped and the registry is closed straight away, which is how
    // runs without a request for legacy resources pass through.
    if (!(ProgramLoadFlags & kProgLegacyResources)) count = 0;
    for (; ScanIndex < count; ScanIndex++) {
        const char* name = names[ScanIndex];
        MLItem* found = nullptr;
        for (int32_t i = 0; rows && i < rows->RowCount() && !found; i++) {
            MLItem* row = rows->GetItem(i);
            char rowName[64];
            CfgItemName(row, rowName);
            // The comparison is exact in case. A name with no row in the registry is passed over
            // silently.
            if (row && strcmp(rowName, name) == 0) found = row;
        }
        if (!found) continue;
        bool check = false;
        // A copy already held is left alone unless it needs a refresh, and is then opened with
        // check set. A name with no copy is opened with check false.
        if (resources_.GetResFile(kResLegacy, kResRegistryFolder, "", name, nullptr)) {
            if (!resources_.NeedsRefresh(kResLegacy, kResRegistryFolder, "", name, 0)) continue;
            check = true;
        }
        MLItem::Clear(&item_);
        MLItem::CopyFrom(&item_, found);
        int rc = OpenItem(&item_, check, kStLegacyOpened);
        if (rc) {
            Log(1, "Error: Unable to open legacy resource \"%s\" (reason %d)", name, rc);
            // An open that fails is logged and the loop goes on to the next name.
            continue;
        }
        // The return bypasses the loop's own increment. Without this line the next call would open
        // the same name again.
        ScanIndex++;
        return;
    }
    state_ = kStCloseRegistry;
}

void CISCfgLoader::LegacyData() {
    // The state stays at kStLegacyOpened while the transfer runs, so the next Idle comes back
    // here.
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
    // The unique ID comes from the opened object's own item, the date from the listing row that
    // LegacyScanStep copied into item_. Both are stored with the data and compared on a later
    // refresh.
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
    // Only now is the data itself needed; a copy that is still valid has returned above without
    // it.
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
    // The base marks its own items first. A uid of 0 stands for everything; any other value marks
    // the documents that carry this UniqueID. Nothing is loaded here: ItemChangesPending makes
    // RiveruzPending look through the lists later.
    CCfgLoader::NotifyChanged(uid);
    auto mark = [&](tCfgData* d, const char* text, const char* name) {
        if (!d) return;
        if (uid == 0) {
            d->flags |= ChangedMark();
            // Zeroing the ID makes OpenDocItem treat the document as never loaded, so an equal
            // date cannot keep the old contents.
            d->UniqueID = 0;
            ItemChangesPending = true;
        } else if (d->UniqueID == uid) {
            d->flags |= ChangedMark();
            ItemChangesPending = true;
            // The text must fit the arguments: a %s followed by %u when a name is given, a single
            // %u when it is null.
            if (name) Log(3, text, name, uid);
            else Log(3, text, uid);
        }
    };
    for (auto& r : SiteRecords) {
        // Preferences are part of the site record itself, so hasSitePrefs says whether there is
        // anything to mark.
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
    // The base is asked first and its answer kept, because the walk below may be skipped. Marks
    // become load flags here: the program flag selects the folder, and kLoadLocalUpdate tells that
    // a run is due. A dirty word list, for example, sets kProgFilterUpdate, since lists live in
    // the filters folder.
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
        // "MIME Types" lies in the configuration folder, which the local update scans anyway, so
        // no program flag is needed.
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
    // Adds the program's three update parts to the flags already set; the base then marks its own.
    ProgramLoadFlags |= kProgFilterUpdate | kProgCertificateUpdate | kProgSiteUpdate;
    CCfgLoader::MarkAllForUpdate();
}

void CISCfgLoader::PurgeAtEndOfRun() {
    // Both are reset before the lists are settled, since settling may raise ItemChangesPending
    // again for documents that were deferred.
    ProgramLoadFlags = 0;
    ItemChangesPending = false;
    // Returns true when the item is to be removed now.
    auto settle = [&](tCfgData* d) -> bool {
        // Tested before kCfgDirty: a deferred document was seen in the folder and was only busy.
        // It loses the deferred mark, becomes dirty for the next run and stays in the list. The
        // other order would treat it as gone if it was dirty as well.
        if (d->flags & kCfgReloadDeferred) {
            d->flags = uint8_t((d->flags | kCfgDirty) & ~kCfgReloadDeferred);
            ItemChangesPending = true;
            return false;
        }
        // A document still dirty here was not renewed during the run and is dropped. If somebody
        // holds it, it stays in its list with kCfgClearWhenReleased instead, so the holder's
        // pointer remains good.
        if (!(d->flags & kCfgDirty)) return false;
        changed_ = 1;
        if (d->useCount > 0) {
            d->flags = uint8_t((d->flags | kCfgClearWhenReleased) & ~kCfgDirty);
            return false;
        }
        d->Clear();
        return true;
    };
    // The index advances only when nothing was erased, because erasing moves the next document
    // into the same place.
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
            // FindListDocument keeps this pointer as a shortcut and reads its name before
            // searching, so it has to be cleared before the document is destroyed.
            if (LastListDoc == ListDocs[i].get()) LastListDoc = nullptr;
            ListDocs.erase(ListDocs.begin() + long(i));
        } else {
            i++;
        }
    }
    one(MIMETypesDoc);
    for (auto& r : SiteRecords) {
        // Applies to records marked as seen without preferences that still hold old ones. The data
        // is cleared now or, while in use, on release; the site record itself stays.
        if (!(r->flags & kSiteNoSitePrefsSeen) || !r->hasSitePrefs) continue;
        r->hasSitePrefs = 0;
        if (r->sitePrefs.useCount > 0) r->sitePrefs.flags |= kCfgClearWhenReleased;
        else r->sitePrefs.Clear();
        changed_ = 1;
    }
}

// Empties everything without asking useCount, so no caller may still hold a document. LastListDoc
// is reset together with the lists it points into, and the base clears its part last.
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
        // Hands on log_ and not the argument, which is why the base's SetLogCallback has to run
        // first and set it.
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
    // Level 0 or less prints counts only, level 1 adds a line for each listed document, and level
    // 2 or more also dumps the contents of the documents in the lists.
    CCfgLoader::DumpConfig(level);
    // Yields the start of the sentence: "Mail Rules document loaded" for a document, "No Mail
    // Rules document loaded" for null.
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
    // The line format must take number, name, UniqueID and ModDate in this order, the heading only
    // the count.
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
    // Prints one line for a document that exists at most once. The blank line before it can be
    // turned off, as for the mail rules, where it has just been written.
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
        // Without a language the three extra texts are empty and one format serves both cases: "ID
        // 3" or "ID 3, Lang: "de"".
        bool lang = r->language[0] != 0;
        if (r->hasSitePrefs)
            Log(0, "Folder #%3lu: ID %u%s%s%s; Siteprefs: UniqueID %u, ModDate %u", n++, r->siteID,
                lang ? ", Lang: \"" : "", r->language, lang ? "\"" : "", r->sitePrefs.UniqueID, r->sitePrefs.ModDate);
        else
            Log(0, "Folder #%3lu: ID %u%s%s%s; No Siteprefs", n++, r->siteID, lang ? ", Lang: \"" : "", r->language,
                lang ? "\"" : "");
    }
}


// ---- name translation's share ----------------------------------------------------------------------

namespace {
int32_t gSyncLines = 0;
bool gSyncRunning = false;
}  // namespace

// Starts the line count afresh and returns the result of loading the translation configuration.
int NameTranslationSetup() {
    gSyncLines = 0;
    return LoadNameTranslationConfig();
}

// Each line goes on to the name translation first, a null line included, which marks the end. A
// run begins with the first line whose flag is 0 and restarts the count: two such lines and a null
// log "2 lines". Lines with another flag are counted but do not begin a run.
void NameTranslationSyncLine(const char* line, int flag) {
    NameSyncLine(line, flag != 0);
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

// The count is not cleared at the end of a run, so the last total can be read until the next run
// or setup.
int32_t NameTranslationSyncCount() { return gSyncLines; }
