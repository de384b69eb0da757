// The program's own resource files in the "config" folder beside it: the table of language files
// and the three set files, loaded at the web server's start and let go at its stop.
#include "http/resources/disk_resources.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "http/object_cache.h"
#include "http/resources/resource_files.h"
#include "zp/zp_file.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

#define CfgLog ModuleLogOf<kLogInetCfg>

namespace {

DiskResourceTable gTable{};

enum : int32_t { kErrNoMemory = 1002, kErrTableFull = 1037, kErrAlreadyLoaded = 1702, kErrBadArgs = 7001 };

void CloseFile(CRezFmt*& file) {
    if (file) file->Release();
    file = nullptr;
}

// The name without its extension (from the last '.'), at most 63 characters.
std::string BaseName(const char* name) {
    std::string base = std::string(name).substr(0, 63);
    size_t dot = base.rfind('.');
    if (dot != std::string::npos) base.resize(dot);
    return base;
}

// The extension of name when it is a resource file's (".rez" or ".mg", any case), else null.
const char* ResourceExtension(const char* name) {
    const char* dot = strrchr(name, '.');
    if (!dot) return nullptr;
    return strcasecmp(dot, ".rez") == 0 || strcasecmp(dot, ".mg") == 0 ? dot : nullptr;
}

// A file object on the "config" folder of the program's folder; null and *err when not reachable.
CFile* ConfigFolder(int32_t* err) {
    CFile* folder = NewFileObject();
    if (!folder) {
        *err = kErrNoMemory;
        return nullptr;
    }
    *err = folder->SetAppFolder();
    if (!*err) *err = folder->EnterSubfolder("config", false);
    if (*err) {
        folder->Release();
        return nullptr;
    }
    return folder;
}

// The name the folder lists for wanted (any letter case), the exact name first; empty when none.
std::string ListedName(CFile* folder, const std::string& wanted) {
    folder->SetName(wanted.c_str(), false);
    if (folder->Exists()) return wanted;
    std::string found;
    int32_t err = 0;
    CFile* listing = ConfigFolder(&err);  // a file object lists the folder of its name
    if (!listing) return found;
    ZPFolderEntry entry{};
    for (ZPErr e = listing->ListFirst(&entry, 0); !e; e = listing->ListNext(&entry))
        if (!(entry.attributes & kEntryIsFolder) && strcasecmp(entry.name, wanted.c_str()) == 0) {
            found = entry.name;
            break;
        }
    listing->ListEnd();
    listing->Release();
    return found;
}

int32_t OpenListed(const std::string& listed, CRezFmt** out) {
    CFile* file = NewFileObject();
    CRezFmt* rez = file ? new CRezFmt : nullptr;
    if (!rez) {
        if (file) file->Release();
        return kErrNoMemory;
    }
    int32_t err = file->SetAppFolder();
    if (!err) err = file->EnterSubfolder("config", false);
    if (!err) err = file->SetName(listed.c_str(), false);
    if (!err) err = rez->OpenFork(&file, true);
    if (err) {
        rez->Release();
        file->Release();
        return err;
    }
    *out = rez;
    return 0;
}

bool IsSetName(const char* name, const char* set) { return strcasecmp(name, set) == 0; }

// Adds a language under base from the file listed (any file of that name when empty).
int32_t AddLanguage(const std::string& base, const std::string& listed, int32_t* index, bool force) {
    if (base.empty()) return kErrBadArgs;
    const HTTPSiteResourceSource* source = HTTPGetSiteResourceSource();
    if (!force && source && source->find && source->find("", "", base.c_str())) return kErrAlreadyLoaded;
    for (int32_t i = 0; i < gTable.count; i++)
        if (strcasecmp(gTable.entries[i].name, base.c_str()) == 0) return kErrAlreadyLoaded;
    if (gTable.count >= kDiskLanguageSlots) return kErrTableFull;
    DiskLanguageEntry& entry = gTable.entries[gTable.count];
    int32_t err = listed.empty() ? LoadDiskResourceFile(base.c_str(), &entry.file) : OpenListed(listed, &entry.file);
    if (err) return err;
    snprintf(entry.name, sizeof entry.name, "%s", base.c_str());
    if (index) *index = gTable.count;
    gTable.count++;
    return 0;
}

// Loads one set file of the scan from the file listed; logs why not.
void LoadSetFile(CRezFmt*& slot, const char* kind, const std::string& base, const std::string& listed) {
    int32_t err = slot ? kErrAlreadyLoaded : OpenListed(listed, &slot);
    if (err) CfgLog(2, "Disk %s file '%s' not loaded, reason %d", kind, LogEscapeText(base).c_str(), int(err));
}

}  // namespace

const DiskResourceTable& HTTPDiskResources() { return gTable; }

int32_t LoadDiskResourceFile(const char* name, CRezFmt** out) {
    if (!name || !out) return kErrBadArgs;
    *out = nullptr;
    std::string base = BaseName(name);
    if (base.empty()) return kFSNotFound;
    int32_t err = 0;
    CFile* folder = ConfigFolder(&err);
    if (!folder) return err;
    err = kFSNotFound;
    for (const char* extension : {".rez", ".mg"}) {
        std::string listed = ListedName(folder, base + extension);
        if (listed.empty()) continue;
        err = OpenListed(listed, out);
        break;
    }
    folder->Release();
    return err;
}

int32_t AddDiskLanguage(const char* name, int32_t* index, bool force) {
    if (!name) return kErrBadArgs;
    return AddLanguage(std::string(name).substr(0, 63), std::string(), index, force);
}

int32_t LoadDiskResources() {
    const HTTPSiteResourceSource* source = HTTPGetSiteResourceSource();
    uint32_t before = gTable.resourceStamp;
    bool changed = source && source->changed && source->changed(&gTable.resourceStamp);
    if (changed || before == 0) HTTPObjectCache::FlushResource(0, 0);
    if (gTable.loaded) return 0;
    for (DiskLanguageEntry& e : gTable.entries) e = DiskLanguageEntry{};
    gTable.count = 0;
    gTable.icons = gTable.pictures = gTable.sounds = nullptr;
    gTable.loaded = true;
    CfgLog(2, "Loading diskbound resources");
    CfgLog(4, "Searching for diskbound 'en' resource file to serve as final fallback.");
    if (AddDiskLanguage("en", nullptr, true))
        CfgLog(4, "No diskbound 'en' resource found. Final fallback language will be indeterminate.");
    int32_t err = 0;
    CFile* folder = ConfigFolder(&err);
    if (!folder) return err;
    ZPFolderEntry entry{};
    if (folder->ListFirst(&entry, 0)) {
        folder->Release();
        return 0;
    }
    CfgLog(4, "Scanning diskbound config folder for resource files.");
    do {
        std::string listed = entry.name;
        CfgLog(5, "Found file '%s' in diskbound config folder.", LogEscapeText(listed).c_str());
        if ((entry.attributes & kEntryIsFolder) || !ResourceExtension(listed.c_str())) continue;
        CfgLog(1, "Found resource file '%s'", LogEscapeText(listed).c_str());
        std::string base = BaseName(listed.c_str());
        if (IsSetName(base.c_str(), "icons")) LoadSetFile(gTable.icons, "icons", base, listed);
        else if (IsSetName(base.c_str(), "pictures")) LoadSetFile(gTable.pictures, "pictures", base, listed);
        else if (IsSetName(base.c_str(), "sounds")) LoadSetFile(gTable.sounds, "sounds", base, listed);
        else if (!IsSetName(base.c_str(), "en"))
            if (int32_t e = AddLanguage(base, listed, nullptr, false))
                CfgLog(2, "Disk language file '%s' not loaded, reason %d", LogEscapeText(listed).c_str(), int(e));
        if (gTable.count >= kDiskLanguageSlots && gTable.icons && gTable.pictures && gTable.sounds) break;
    } while (!folder->ListNext(&entry));
    folder->ListEnd();
    folder->Release();
    return 0;
}

void UnloadDiskResources() {
    if (!gTable.loaded) return;
    for (int32_t i = 0; i < gTable.count; i++) CloseFile(gTable.entries[i].file);
    for (DiskLanguageEntry& e : gTable.entries) e = DiskLanguageEntry{};
    gTable.count = 0;
    CloseFile(gTable.icons);
    CloseFile(gTable.pictures);
    CloseFile(gTable.sounds);
    gTable.loaded = false;
}

CRezFmt* FindDiskResourceFile(const char* name, const char** diskName) {
    if (diskName) *diskName = nullptr;
    if (!name || !*name) return nullptr;
    static const struct {
        const char* name;
        CRezFmt* DiskResourceTable::*slot;
    } kSets[] = {{"icons", &DiskResourceTable::icons},
                 {"pictures", &DiskResourceTable::pictures},
                 {"sounds", &DiskResourceTable::sounds}};
    for (const auto& set : kSets)
        if (strcasecmp(name, set.name) == 0) {
            if (diskName) *diskName = set.name;
            return gTable.*set.slot;
        }
    for (int32_t i = 0; i < gTable.count; i++)
        if (gTable.entries[i].name[0] && strcasecmp(gTable.entries[i].name, name) == 0) {
            if (diskName) *diskName = gTable.entries[i].name;
            return gTable.entries[i].file;
        }
    return nullptr;
}
