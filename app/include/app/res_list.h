// The loader's cache of resource files fetched from the core server: icon, picture and sound sets
// and other resource-fork files of the configuration folder, the resource registry and the site
// folders, each opened over a memory copy of its data. Entries carry the server's unique ID and
// modification date of the object they came from and a deletion flag: a load run flags what it
// will scan, storing or validating an entry again clears the flag, and whatever is still flagged
// at the end of the run is removed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/cfg_log.h"
#include "zp/zp_mem.h"

class CRezFmt;

enum : int32_t {
    kResIcons = 1,
    kResPictures = 2,
    kResOther = 3,
    kResSounds = 4,
    kResLegacy = 5,
};

// The folder names of the loader's own entries.
extern const char kResConfigFolder[];    // ""
extern const char kResRegistryFolder[];  // "__RESOURCEREGISTRY"

class ResList {
public:
    ResList();
    ~ResList();
    ResList(const ResList&) = delete;
    ResList& operator=(const ResList&) = delete;

    void SetLogCallback(tCfgLogProc log);

    // Look-ups. Type 0 matches any type; folder and sub-name compare ignoring case (the sub-name
    // on its first 5 characters); the file name without its extension.
    CRezFmt* GetResFile(int32_t type, const char* folder, const char* subName, const char* fileName,
                        uint32_t* modDate);
    int32_t GetType(const char* folder, const char* subName, const char* fileName);
    uint32_t GetModDate(const char* folder, const char* subName, const char* fileName);
    bool NeedsRefresh(int32_t type, const char* folder, const char* subName, const char* fileName, uint32_t modDate);
    // A null folder or sub-name matches any.
    int32_t Count(int32_t type, const char* folder, const char* subName);
    CRezFmt* GetAt(int32_t type, const char* folder, const char* subName, int32_t n, char* fileName, size_t size,
                   uint32_t* modDate);
    // True when the entry has this unique ID (and this ModDate when one is given); the entry's
    // deletion flag is then cleared. Type 0 asks for any type.
    bool Validate(int32_t type, const char* folder, const char* subName, const char* fileName, uint32_t uniqueID,
                  uint32_t modDate);

    // Storing: the handle is taken over (the variable becomes 0) only on success.
    bool AddFromHandle(int32_t type, const char* folder, const char* subName, const char* fileName, ZPHandle* handle,
                       uint32_t uniqueID, uint32_t modDate);
    bool AddResFile(int32_t type, const char* folder, const char* subName, const char* fileName, CRezFmt** file,
                    uint32_t uniqueID, uint32_t modDate);

    // Deletion flags.
    bool FlagByID(uint32_t uniqueID);
    void FlagMatching(int32_t type, const char* folder, const char* subName);
    void FlagAll();
    bool HasFlagged() const { return flagged_ > 0; }
    bool HasFlaggedMatching(int32_t type, const char* folder, const char* subName);
    void ClearFlags();
    void RemoveFlagged();

    // Legacy names: string 1 of 'STR#' 128 of every type 3 resource file.
    int RegisterLegacyName(const char* name);
    char** GetLegacyNames(int32_t* count) {
        *count = legacyCount_;
        return legacy_;
    }

    void Clear();
    void Dump(int level);
    int32_t TotalCount() const;
    uint32_t ChangeCounter() const { return changes_; }

private:
    struct Entry;
    Entry* Find(int32_t type, const char* folder, const char* subName, const char* fileName);
    bool Matches(const Entry* e, int32_t type, const char* folder, const char* subName, bool anyFolder,
                 bool anySub) const;
    bool Store(int32_t type, const char* folder, const char* subName, const char* fileName, CRezFmt* file,
               uint32_t uniqueID, uint32_t modDate, const char* replacing);
    void RegisterFrom(CRezFmt* file);
    void FreeLegacy();

    Entry* head_ = nullptr;
    Entry* cursor_ = nullptr;
    int32_t cursorPos_ = 0;
    int32_t flagged_ = 0;
    char** legacy_ = nullptr;
    int32_t legacyCount_ = 0;
    int32_t legacyCapacity_ = 0;
    uint32_t changes_ = 1;
    tCfgLogProc log_;
};

// The resource type a file of that name gets when the list holds no entry of it: icons 1,
// pictures 2, sounds 4 (".mg" or ".rez"), anything else 3.
int32_t ResTypeFromName(const char* name);
// True when the name ends in ".rez" or ".mg" (ignoring case).
bool IsResourceFileName(const char* name);
