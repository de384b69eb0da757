// The scope walks of a session's resource set: which resource files may hold a resource, in the
// order they are asked (the session's override packages, the site's and the core server's
// packages of each language, the set files, the program's own files last), and the merge of an
// override package into the session file.
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "http/http_sites.h"
#include "http/resources/disk_resources.h"
#include "http/resources/resource_files.h"
#include "zp/zp_file.h"
#include "zp/zp_resource.h"

namespace {

// Borrowed, not owned: whoever sets it must keep the source alive until another, or null, is set.
const HTTPSiteResourceSource* gSource = nullptr;

// Gives null without a source, so every site scope is passed over and just the session and disk
// files answer. An empty site or language stands for the wider scope.
CResFile* SiteFile(const char* site, const char* language, const char* name) {
    const HTTPSiteResourceSource* source = gSource;
    return source && source->find ? source->find(site, language, name) : nullptr;
}

// Item 1 of list 128 of the language's first package that has it: the name the core server's
// registry knows the language by.
int32_t RegistryNameProc(CResFile* file, void* context, int32_t, const char*) {
    if (!file) return 0;
    unsigned char counted[256];
    if (!file->ReadListString(counted, 128, 1, 63, kCPDefault)) return 0;
    auto* out = static_cast<std::string*>(context);
    // The first byte is the length, so the text is taken by count and needs no closing zero.
    out->assign(reinterpret_cast<const char*>(counted + 1), counted[0]);
    return 1;
}

// Shared by all the calls of one merge, across the types: copied paces the yields, error ends the
// merge, and forms records that a form resource was replaced.
struct MergeState {
    CRezFmt* package;
    CResFile* session;
    HTTPMergeYield yield;
    void* yieldContext;
    int32_t copied = 0;
    int32_t error = 0;
    bool forms = false;
};

// Copies one resource from the package to the session file. Returning 1 with error set ends the
// merge; what was copied before stays in the session file.
int CopyResourceProc(ZPFourCC type, int16_t id, const unsigned char* name, uint16_t, void* context) {
    auto* m = static_cast<MergeState*>(context);
    ZPHandle copy = m->package->GetResourceCopy(type, id);
    if (!copy) return 0;  // unreadable: passed over
    // The old resource of this type and id goes first, so the package merged last wins.
    m->session->RemoveResource(type, id);
    int32_t err = m->session->AddResource(copy, type, id, name);
    // kRezCheckFailed is let through as if the resource had been added: the copy is not disposed
    // of here and it counts as copied.
    if (err && err != kRezCheckFailed) {
        ZPDisposeHandle(copy);
        m->error = err;
        return 1;
    }
    m->copied++;
    if (type == ZPMakeFourCC("MGft") || type == ZPMakeFourCC("MGuf") || type == ZPMakeFourCC("MGfs")) m->forms = true;
    // The yield runs after the 25th, 50th, 75th copy and so on. A result other than 0 stops the
    // merge and becomes its error.
    if (m->copied % 25 == 0 && m->yield)
        if (int32_t r = m->yield(m->yieldContext, 0)) {
            m->error = r;
            return 1;
        }
    return 0;
}

// A new, empty session file on an owned memory image.
int32_t MakeSessionFile(HTTPResourceSet& set) {
    ZPHandle image = ZPNewHandle(0);
    CMemFile* memory = image ? new CMemFile : nullptr;
    CRezFmt* rez = memory ? new CRezFmt : nullptr;
    // The steps run left to right and stop at the first failure. The cleanup counts on AdoptHandle
    // clearing image once the memory file owns it; otherwise the handle would be disposed of
    // twice.
    if (!rez || memory->AdoptHandle(&image) || rez->CreateOn(memory, 0, 0)) {
        if (rez) rez->Release();
        if (memory) memory->Release();
        if (image) ZPDisposeHandle(image);
        return 1002;
    }
    set.AdoptSessionFile(rez, memory);
    return 0;
}

// Letter case is ignored, so "FR.REZ" ends with ".rez"; a name shorter than the suffix never
// matches.
bool EndsWith(const char* name, const char* suffix) {
    size_t n = strlen(name), k = strlen(suffix);
    return n >= k && strcasecmp(name + n - k, suffix) == 0;
}

// The package as one plain file: a resource of the type its extension gives, id 0, named by it.
int32_t AddPlainFile(CResFile* session, const char* name, const uint8_t* data, uint64_t size) {
    unsigned char counted[256];
    size_t n = std::min<size_t>(strlen(name), 255);
    counted[0] = uint8_t(n);
    memcpy(counted + 1, name, n);
    uint32_t creator = 0, type = 0;
    int32_t icon = 0;
    // A name whose extension gives no type is refused with 1007 before anything is allocated or
    // removed.
    if (!GetTypeCreatorForName(counted, &creator, &type, &icon) || !type) return 1007;
    ZPHandle copy = ZPNewHandle64(size);
    if (!copy) return 1002;
    memcpy(ZPLockHandle(copy), data, size);
    ZPUnlockHandle(copy);
    // The id is 0 for each plain file, so a second one of the same type takes the place of the
    // first, whatever its name.
    session->RemoveResource(type, 0);
    int32_t err = session->AddResource(copy, type, 0, counted);
    if (err && err != kRezCheckFailed) {
        ZPDisposeHandle(copy);
        return err;
    }
    return 0;
}

}  // namespace

void HTTPSetSiteResourceSource(const HTTPSiteResourceSource* source) { gSource = source; }
const HTTPSiteResourceSource* HTTPGetSiteResourceSource() { return gSource; }

// Asks for one package from the narrowest scope to the widest and returns the first where proc
// answers other than 0. A file that exists but lacks the resource doesn't end the search.
int32_t ResourceWalkPackageScopes(const HTTPResourceSet& set, const char* name, HTTPScopeProc proc, void* context) {
    if (!name || !*name) return kScopeError;
    const char* site = set.SiteName();
    const char* language = set.SiteLanguage();
    if (site[0] && language[0])
        if (CResFile* f = SiteFile(site, language, name); f && proc(f, context, kScopeLanguageSite, name))
            return kScopeLanguageSite;
    if (site[0])
        if (CResFile* f = SiteFile(site, "", name); f && proc(f, context, kScopeDomainSite, name))
            return kScopeDomainSite;
    if (CResFile* f = SiteFile("", "", name); f && proc(f, context, kScopeCluster, name)) return kScopeCluster;
    if (CResFile* f = SiteFile("__RESOURCEREGISTRY", "", name); f && proc(f, context, kScopeGlobal, name))
        return kScopeGlobal;
    const char* diskName = nullptr;
    // The disk file is asked last, and proc gets the name it is listed under: asked for "fr", a
    // file Fr.REZ reports "Fr".
    CRezFmt* disk = FindDiskResourceFile(name, &diskName);
    if (!disk) return kScopeNone;
    return proc(disk, context, kScopeDisk, diskName) ? kScopeDisk : kScopeNone;
}

// The selector picks which groups of packages take part; the session file and the final fallback
// are asked under any selector.
int32_t ResourceWalkScopes(const HTTPResourceSet& set, int32_t selector, HTTPScopeProc proc, void* context) {
    auto wants = [selector](int32_t s) { return selector == kSelectAll || selector == s; };
    int32_t scope;
    // Only a scope above 0 ends the walk; an error or a miss goes on to the next group.
    if (wants(kSelectIcons) && set.IconSet()[0] && (scope = ResourceWalkPackageScopes(set, set.IconSet(), proc, context)) > 0)
        return scope;
    if (wants(kSelectPictures) && set.PictureSet()[0] &&
        (scope = ResourceWalkPackageScopes(set, set.PictureSet(), proc, context)) > 0)
        return scope;
    if (wants(kSelectSounds) && set.SoundSet()[0] &&
        (scope = ResourceWalkPackageScopes(set, set.SoundSet(), proc, context)) > 0)
        return scope;
    // The session file comes after the sets chosen by name but before the languages and the
    // general sets. It has no package name, so callbacks must accept null.
    if (set.SessionFile() && proc(set.SessionFile(), context, kScopeOverride, nullptr)) return kScopeOverride;
    const DiskResourceTable& disk = HTTPDiskResources();
    const char* fallback = disk.count > 0 ? disk.entries[0].name : nullptr;
    bool fallbackListed = false;
    std::string registryName;
    if (wants(kSelectLanguages)) {
        char languages[129];
        // Works on a copy because the commas are overwritten with zeros below. A list of more than
        // 128 characters is cut.
        snprintf(languages, sizeof languages, "%s", set.LanguageList());
        for (char* code = languages; code && *code;) {
            char* comma = strchr(code, ',');
            if (comma) *comma = 0;
            // Remembers that the fallback has already been asked as a listed language, so that the
            // end of the walk doesn't ask it again.
            if (fallback && strcasecmp(code, fallback) == 0) fallbackListed = true;
            if ((scope = ResourceWalkPackageScopes(set, code, proc, context)) > 0) return scope;
            // Runs only after the language itself had no answer. With "fr,de", the name comes from
            // fr's package if it has one; de is tried only when fr gave none.
            if (registryName.empty()) ResourceWalkPackageScopes(set, code, RegistryNameProc, &registryName);
            code = comma ? comma + 1 : nullptr;
        }
    }
    static const struct {
        int32_t selector;
        const char* name;
    } kSets[] = {{kSelectIcons, "icons"}, {kSelectPictures, "pictures"}, {kSelectSounds, "sounds"}};
    for (const auto& s : kSets)
        if (wants(s.selector) && (scope = ResourceWalkPackageScopes(set, s.name, proc, context)) > 0) return scope;
    if (!registryName.empty())
        if (CResFile* f = SiteFile("__RESOURCEREGISTRY", "", registryName.c_str());
            f && proc(f, context, kScopeGlobal, registryName.c_str()))
            return kScopeGlobal;
    // Entry 0 of the disk table is the last resort. With an empty table proc is still called, with
    // a null file, and has to answer 0 to that.
    if (!fallbackListed && proc(disk.count > 0 ? disk.entries[0].file : nullptr, context, kScopeDisk, fallback))
        return kScopeDisk;
    return kScopeNone;
}

int32_t ResourceMergePackage(HTTPResourceSet& set, const char* name, const uint8_t* data, uint64_t size,
                             HTTPMergeYield yield, void* yieldContext) {
    CRezFmt* package = new CRezFmt;
    if (!package) return 1002;
    bool plain = false;
    if (size > SIZE_MAX || package->ReadMapFromImage(data, size_t(size))) {
        // Data that can't be read as a resource file is taken as a plain file, such as a lone
        // picture, unless its name claims the resource format.
        if (EndsWith(name, ".rez") || EndsWith(name, ".mg")) {
            package->Release();
            return kRezBadMap;
        }
        plain = true;
    } else if (package->CheckMap()) {
        package->Release();
        return kRezCheckFailed;
    }
    // The session file is made on the first merge, and only once the package has been accepted, so
    // a refused package leaves none behind.
    int32_t err = set.SessionFile() ? 0 : MakeSessionFile(set);
    if (!err && plain) {
        err = AddPlainFile(set.SessionFile(), name, data, size);
    } else if (!err) {
        // Only these types are merged; any other resource in the package is left out.
        static const char* const kTypes[] = {"MGft", "MGuf", "MGfs", "cicn", "PNGi", "PICT", "JPEG",
                                             "PNGf", "PNG ", "GIFf", "BMP ", "BMP0", "BMPf", "BMPp",
                                             "PCX ", "DCX ", "snd ", "WAVE", "STR#", "STR "};
        MergeState m{package, set.SessionFile(), yield, yieldContext};
        // The session file takes the code page of the first package that sets one; later packages
        // don't change it.
        if (set.SessionFile()->GetCodePage() == kCPDefault) set.SessionFile()->SetCodePage(package->GetCodePage());
        for (const char* type : kTypes) {
            package->EnumResources(ZPMakeFourCC(type[0], type[1], type[2], type[3]), CopyResourceProc, &m);
            if (m.error) break;
        }
        err = m.error;
        // Done after a failed merge too, since forms copied before the error have already replaced
        // those the caches were built from.
        if (m.forms) set.ClearFormCaches();
    }
    package->Release();
    return err;
}

const char* ResourceScopeName(int32_t scope) {
    switch (scope) {
        case kScopeError: return "ERROR";
        case kScopeDisk: return "DISK";
        case kScopeGlobal: return "GLOBAL";
        case kScopeCluster: return "CLUSTER";
        case kScopeDomainSite: return "DOMAINSITE";
        case kScopeLanguageSite: return "LANGUAGESITE";
        case kScopeOverride: return "OVERRIDE";
        default: return "UNKNOWN";
    }
}

// Scope kScopeLanguageSite with "fr" and "main" gives "LANGUAGESITE:fr|main". Text too long for
// the buffer is cut, and the result counts the characters written without the closing zero.
size_t FormatResourceScope(char* out, size_t size, int32_t scope, const char* language, const char* package) {
    if (!out || !size) return 0;
    std::string text = ResourceScopeName(scope);
    // The backslash keeps the question marks and the bracket from being read as a trigraph, which
    // would turn them into a closing brace.
    if (scope == kScopeLanguageSite) text += std::string(":") + (language && *language ? language : "<??\?>");
    if (scope > 0) text += std::string("|") + (package && *package ? package : "<??\?>");
    size_t n = std::min(text.size(), size - 1);
    memcpy(out, text.data(), n);
    out[n] = 0;
    return n;
}

namespace {

// Lasts as long as the program, so the pointer given out at installation stays valid.
const HTTPResourceFiles kFiles{ResourceWalkScopes, ResourceWalkPackageScopes, ResourceMergePackage};

void Start() { LoadDiskResources(); }

}  // namespace

void HTTPInstallResourcesRoom() {
    HTTPSetResourceFiles(&kFiles);
    HTTPRoomHooks room;
    room.name = "resources";
    room.start = Start;
    room.stop = UnloadDiskResources;
    HTTPAddRoom(room);
}
