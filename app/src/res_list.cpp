#include "app/res_list.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "zp/zp_file.h"
#include "zp/zp_rez.h"

const char kResConfigFolder[] = "";
const char kResRegistryFolder[] = "__RESOURCEREGISTRY";

struct ResList::Entry {
    Entry* next = nullptr;
    int32_t type = 0;
    CRezFmt* file = nullptr;
    CMemFile* mem = nullptr;  // the memory file under file, when the list made it
    char folder[64] = {0};
    char subName[11] = {0};
    char fileName[64] = {0};
    uint32_t uniqueID = 0;
    uint32_t modDate = 0;
    uint8_t deletion = 0;

    ~Entry() {
        delete file;
        delete mem;
    }
};

namespace {

void copyText(char* dst, size_t size, const char* src) {
    size_t n = src ? strnlen(src, size - 1) : 0;
    memmove(dst, src ? src : "", n);
    memset(dst + n, 0, size - n);
}

// The file name without its extension (the text before the last '.', unless that '.' opens the name).
void baseName(char* dst, size_t size, const char* src) {
    copyText(dst, size, src);
    char* dot = strrchr(dst, '.');
    if (dot && dot != dst) *dot = 0;
}

bool sameOrBothEmpty(const char* a, const char* b) {
    bool ea = !a || !*a, eb = !b || !*b;
    if (ea || eb) return ea && eb;
    return strcasecmp(a, b) == 0;
}

}  // namespace

int32_t ResTypeFromName(const char* name) {
    if (!name) return kResOther;
    static const struct {
        const char* name;
        int32_t type;
    } kKnown[] = {{"icons.mg", kResIcons},       {"icons.rez", kResIcons},   {"pictures.mg", kResPictures},
                  {"pictures.rez", kResPictures}, {"sounds.mg", kResSounds}, {"sounds.rez", kResSounds}};
    for (const auto& k : kKnown)
        if (strcasecmp(name, k.name) == 0) return k.type;
    return kResOther;
}

bool IsResourceFileName(const char* name) {
    const char* dot = name ? strrchr(name, '.') : nullptr;
    return dot && (strcasecmp(dot + 1, "rez") == 0 || strcasecmp(dot + 1, "mg") == 0);
}

ResList::ResList() : log_(CfgNoLog) {}

ResList::~ResList() { Clear(); }

void ResList::SetLogCallback(tCfgLogProc log) { log_ = log ? log : CfgNoLog; }

bool ResList::Matches(const Entry* e, int32_t type, const char* folder, const char* subName, bool anyFolder,
                      bool anySub) const {
    if (type != 0 && e->type != type) return false;
    if (!anyFolder && !sameOrBothEmpty(e->folder, folder)) return false;
    if (!anySub) {
        char sub[6];
        copyText(sub, sizeof sub, subName);
        if (!sameOrBothEmpty(e->subName, sub)) return false;
    }
    return true;
}

ResList::Entry* ResList::Find(int32_t type, const char* folder, const char* subName, const char* fileName) {
    char name[64];
    baseName(name, sizeof name, fileName);
    auto match = [&](const Entry* e) {
        if (!Matches(e, type, folder, subName, false, false)) return false;
        if (sameOrBothEmpty(e->fileName, name)) return true;
        // An empty name asks for the icon or picture set itself.
        if (!name[0] && type == kResIcons) return strcasecmp(e->fileName, "icons") == 0;
        if (!name[0] && type == kResPictures) return strcasecmp(e->fileName, "pictures") == 0;
        return false;
    };
    if (cursor_ && match(cursor_)) return cursor_;
    for (Entry* e = head_; e; e = e->next)
        if (match(e)) {
            cursor_ = e;
            cursorPos_ = 0;
            return e;
        }
    return nullptr;
}

CRezFmt* ResList::GetResFile(int32_t type, const char* folder, const char* subName, const char* fileName,
                             uint32_t* modDate) {
    Entry* e = Find(type, folder, subName, fileName);
    if (!e) return nullptr;
    if (modDate) *modDate = e->modDate;
    return e->file;
}

int32_t ResList::GetType(const char* folder, const char* subName, const char* fileName) {
    Entry* e = Find(0, folder, subName, fileName);
    return e ? e->type : 0;
}

uint32_t ResList::GetModDate(const char* folder, const char* subName, const char* fileName) {
    Entry* e = Find(0, folder, subName, fileName);
    return e ? e->modDate : 0;
}

bool ResList::NeedsRefresh(int32_t type, const char* folder, const char* subName, const char* fileName,
                           uint32_t modDate) {
    Entry* e = Find(type, folder, subName, fileName);
    return !e || e->deletion || (modDate != 0 && modDate != e->modDate);
}

int32_t ResList::Count(int32_t type, const char* folder, const char* subName) {
    int32_t n = 0;
    for (Entry* e = head_; e; e = e->next)
        if (Matches(e, type, folder, subName, folder == nullptr, subName == nullptr)) n++;
    return n;
}

CRezFmt* ResList::GetAt(int32_t type, const char* folder, const char* subName, int32_t n, char* fileName, size_t size,
                        uint32_t* modDate) {
    if (fileName && size) fileName[0] = 0;
    bool anyF = folder == nullptr, anyS = subName == nullptr;
    Entry* e = head_;
    int32_t pos = 0;
    // An ascending walk goes on from the cursor.
    if (cursor_ && cursorPos_ <= n && Matches(cursor_, type, folder, subName, anyF, anyS)) {
        e = cursor_;
        pos = cursorPos_;
    }
    for (; e; e = e->next) {
        if (!Matches(e, type, folder, subName, anyF, anyS)) continue;
        if (pos == n) {
            cursor_ = e;
            cursorPos_ = n;
            if (fileName && size) copyText(fileName, size, e->fileName);
            if (modDate) *modDate = e->modDate;
            return e->file;
        }
        pos++;
    }
    return nullptr;
}

bool ResList::Validate(int32_t type, const char* folder, const char* subName, const char* fileName, uint32_t uniqueID,
                       uint32_t modDate) {
    // Type 0 asks for an entry of any type: the loader validates before it knows the type, and a
    // validation that could never succeed would fetch every unchanged resource again.
    if (type < 0 || type > kResOther) return false;
    Entry* e = Find(type, folder, subName, fileName);
    if (!e || e->uniqueID != uniqueID || (modDate != 0 && e->modDate != modDate)) return false;
    log_(5, "ResList: Resource (%s:%s:%s) deletion flag cleared", e->folder, e->subName, e->fileName);
    if (e->deletion) {
        e->deletion = 0;
        flagged_--;
    }
    if (e->type == kResOther) RegisterFrom(e->file);
    return true;
}

bool ResList::Store(int32_t type, const char* folder, const char* subName, const char* fileName, CRezFmt* file,
                    uint32_t uniqueID, uint32_t modDate, const char* replacing) {
    char name[64];
    baseName(name, sizeof name, fileName);
    Entry* e = Find(type, folder, subName, name);
    if (e) {
        log_(5, replacing, e->folder, e->subName, e->fileName);
        // Out of the list: it goes back in at the head.
        Entry** p = &head_;
        while (*p && *p != e) p = &(*p)->next;
        if (*p) *p = e->next;
        delete e->file;
        delete e->mem;
        e->file = nullptr;
        e->mem = nullptr;
    } else {
        e = new (std::nothrow) Entry;
        if (!e) return false;
        e->type = type;
        copyText(e->folder, sizeof e->folder, folder);
        copyText(e->subName, sizeof e->subName, subName);
        copyText(e->fileName, sizeof e->fileName, name);
        e->uniqueID = uniqueID;
    }
    e->file = file;
    e->next = head_;
    head_ = e;
    cursor_ = nullptr;
    cursorPos_ = 0;
    if (e->deletion) {
        e->deletion = 0;
        flagged_--;
    }
    e->modDate = modDate;
    if (type == kResOther) RegisterFrom(file);
    changes_++;
    log_(4, "ResList: Added resource (%s:%s:%s)", e->folder, e->subName, e->fileName);
    return true;
}

bool ResList::AddFromHandle(int32_t type, const char* folder, const char* subName, const char* fileName,
                            ZPHandle* handle, uint32_t uniqueID, uint32_t modDate) {
    char name[64];
    baseName(name, sizeof name, fileName);
    const char* f = folder ? folder : "";
    const char* s = subName ? subName : "";
    if (type < kResIcons || type > kResLegacy) {
        log_(1, "ResList: Unable to add resource (%s:%s:%s), invalid type (%d)", f, s, name, int(type));
        return false;
    }
    if (!handle || !*handle) {
        log_(1, "ResList: Unable to add resource (%s:%s:%s), missing data", f, s, name);
        return false;
    }
    CMemFile* mem = new CMemFile;  // the file classes answer null when memory runs out
    CRezFmt* rez = new CRezFmt;
    if (!mem || !rez) {
        delete mem;
        delete rez;
        log_(1, "ResList: Unable to add resource (%s:%s:%s), out of memory", f, s, name);
        return false;
    }
    ZPHandle h = *handle;
    ZPErr rc = mem->AdoptHandle(&h);
    if (rc) {
        delete mem;
        delete rez;
        log_(1, "ResList: Unable to add resource (%s:%s:%s), file initialization failed (reason %d)", f, s, name,
             int(rc));
        return false;
    }
    rc = rez->ReadMap(mem);
    if (rc) {
        // The memory file owns the data now: a fork that is no resource file goes with it, and the
        // caller's variable no longer names it.
        *handle = 0;
        delete rez;
        delete mem;
        log_(1, "ResList: Unable to add resource (%s:%s:%s), resource initialization failed (reason %d)", f, s, name,
             int(rc));
        return false;
    }
    if (!Store(type, folder, subName, name, rez, uniqueID, modDate,
               "ResList: Resource (%s:%s:%s), replacing RezFile contents")) {
        *handle = 0;
        delete rez;
        delete mem;
        log_(1, "ResList: Unable to add resource (%s:%s:%s), out of memory", f, s, name);
        return false;
    }
    *handle = 0;
    head_->mem = mem;
    return true;
}

bool ResList::AddResFile(int32_t type, const char* folder, const char* subName, const char* fileName, CRezFmt** file,
                         uint32_t uniqueID, uint32_t modDate) {
    char name[64];
    baseName(name, sizeof name, fileName);
    const char* f = folder ? folder : "";
    const char* s = subName ? subName : "";
    if (type < kResIcons || type > kResSounds) {
        log_(1, "ResList: Unable to add resource (%s:%s:%s), invalid type (%d)", f, s, name, int(type));
        return false;
    }
    if (!file || !*file) {
        log_(1, "ResList: Unable to add resource (%s:%s:%s), missing data", f, s, name);
        return false;
    }
    if (!Store(type, folder, subName, name, *file, uniqueID, modDate,
               "ResList: Resource (%s:%s:%s), replacing RezFmt contents")) {
        log_(1, "ResList: Unable to add resource (%s:%s:%s), out of memory", f, s, name);
        return false;
    }
    *file = nullptr;
    return true;
}

bool ResList::FlagByID(uint32_t uniqueID) {
    for (Entry* e = head_; e; e = e->next)
        if (e->uniqueID == uniqueID) {
            log_(5, "ResList: Flagged resource \"%s:%s:%s\" (CRC %lu) for deletion", e->folder, e->subName,
                 e->fileName, (unsigned long)uniqueID);
            if (!e->deletion) {
                e->deletion = 1;
                flagged_++;
            }
            return true;
        }
    return false;
}

void ResList::FlagMatching(int32_t type, const char* folder, const char* subName) {
    for (Entry* e = head_; e; e = e->next)
        if (Matches(e, type, folder, subName, folder == nullptr, subName == nullptr)) {
            log_(5, "ResList: Flagged resource \"%s:%s:%s\" for deletion", e->folder, e->subName, e->fileName);
            if (!e->deletion) {
                e->deletion = 1;
                flagged_++;
            }
        }
}

void ResList::FlagAll() {
    FlagMatching(0, nullptr, nullptr);
    FreeLegacy();
    log_(5, "ResList: Purged legacy resource names");
}

bool ResList::HasFlaggedMatching(int32_t type, const char* folder, const char* subName) {
    if (flagged_ <= 0) return false;
    for (Entry* e = head_; e; e = e->next)
        if (e->deletion && Matches(e, type, folder, subName, folder == nullptr, subName == nullptr)) return true;
    return false;
}

void ResList::ClearFlags() {
    for (Entry* e = head_; e; e = e->next) e->deletion = 0;
    flagged_ = 0;
    log_(4, "ResList: Cleared all deletion flags");
}

void ResList::RemoveFlagged() {
    if (flagged_ < 1) return;
    int removed = 0;
    Entry** p = &head_;
    while (*p) {
        Entry* e = *p;
        if (!e->deletion) {
            p = &e->next;
            continue;
        }
        log_(5, "ResList: Resource %s%s%s:%s flagged for deletion, removing", e->folder, e->subName[0] ? ":" : "",
             e->subName, e->fileName);
        *p = e->next;
        if (cursor_ == e) cursor_ = nullptr;
        delete e;
        removed++;
    }
    flagged_ = 0;
    if (removed) changes_++;
}

void ResList::RegisterFrom(CRezFmt* file) {
    if (!file) return;
    unsigned char text[64];
    if (file->ReadListString(text, 128, 1, 63, 0) && text[0]) {
        char name[64];
        memcpy(name, text + 1, text[0]);
        name[text[0]] = 0;
        RegisterLegacyName(name);
    }
}

int ResList::RegisterLegacyName(const char* name) {
    if (!name) return 0;
    for (int32_t i = 0; i < legacyCount_; i++)
        if (strcasecmp(legacy_[i], name) == 0) return 0;
    if (legacyCount_ == legacyCapacity_) {
        int32_t capacity = legacyCapacity_ + 4;
        char** grown = static_cast<char**>(realloc(legacy_, sizeof(char*) * size_t(capacity)));
        if (!grown) {
            log_(1,
                 legacy_ ? "ResList: Unable to add legacy resource name \"%s\", out of memory growing list."
                         : "ResList: Unable to add legacy resource name \"%s\", out of memory allocating list.",
                 name);
            return kCfgErrNoMemory;
        }
        legacy_ = grown;
        legacyCapacity_ = capacity;
    }
    char* copy = strdup(name);
    if (!copy) {
        log_(1, "ResList: Unable to add legacy resource name \"%s\", out of memory allocating entry.", name);
        return kCfgErrNoMemory;
    }
    legacy_[legacyCount_++] = copy;
    log_(5, "ResList: Registered legacy resource name \"%s\"", name);
    return 0;
}

void ResList::FreeLegacy() {
    for (int32_t i = 0; i < legacyCount_; i++) free(legacy_[i]);
    free(legacy_);
    legacy_ = nullptr;
    legacyCount_ = legacyCapacity_ = 0;
}

void ResList::Clear() {
    while (head_) {
        Entry* e = head_;
        head_ = e->next;
        delete e;
    }
    cursor_ = nullptr;
    cursorPos_ = 0;
    flagged_ = 0;
    FreeLegacy();
}

int32_t ResList::TotalCount() const {
    int32_t n = 0;
    for (Entry* e = head_; e; e = e->next) n++;
    return n;
}

void ResList::Dump(int level) {
    if (level >= 1)
        for (Entry* e = head_; e; e = e->next) {
            if (!e->file) continue;
            unsigned long size = e->mem ? (unsigned long)e->mem->GetSize() : 0;
            log_(0, "Resource %s/%s/%s (type %d) Unique ID = %lu, ModDate = %lu, Size = %lu", e->folder, e->subName,
                 e->fileName, int(e->type), (unsigned long)e->uniqueID, (unsigned long)e->modDate, size);
            if (level >= 3) log_(0, "%lu resources", (unsigned long)e->file->CountResources());
        }
    if (level >= 3) {
        log_(0, "%lu Registered Legacy Resource Names", (unsigned long)legacyCount_);
        if (level >= 4)
            for (int32_t i = 0; i < legacyCount_; i++) log_(0, "Registered legacy resource: %s", legacy_[i]);
    }
}
