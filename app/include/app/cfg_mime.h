// The "MIME Types" document: file name extensions and Mac type and creator codes mapped to MIME
// types, with an icon id and a compressible mark, kept in one array with three sorted indexes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/cfg_item.h"

struct MIMETypeEntry {
    char type[132];          // at most 128 characters, case as written
    uint32_t macType;        // four characters, the first in the most significant byte; 0 none
    uint32_t macCreator;
    int32_t iconID;
    int32_t compressible;
    char extension[12];      // at most 8 characters, lower case, with its leading dot
};
static_assert(sizeof(MIMETypeEntry) == 160, "MIME type entries are 160 bytes");

enum : uint32_t {
    kMIMEUniqueType = 1,       // refuse a second entry with the same MIME type
    kMIMEUniqueExtension = 2,  // ... with the same extension
    kMIMEUniqueMacType = 4,    // ... with the same Mac type
};

class MIMETypeList {
public:
    MIMETypeList() = default;
    ~MIMETypeList() { Clear(); }
    MIMETypeList(const MIMETypeList&) = delete;
    MIMETypeList& operator=(const MIMETypeList&) = delete;

    bool Add(const MIMETypeEntry* entry, uint32_t flags);
    bool FindByMacCode(uint32_t type, uint32_t creator, MIMETypeEntry* out);
    bool FindByExtension(const char* text, size_t length, MIMETypeEntry* out);
    bool FindByType(const char* text, const MIMETypeEntry** out);
    bool GetByType(const char* text, MIMETypeEntry* out);
    void Clear();
    void Dump() const;
    void TakeOver(MIMETypeList& other);

    int32_t Count() const { return count_; }
    int32_t IndexedCount() const { return indexed_; }
    const MIMETypeEntry* At(int32_t i) const { return (i >= 0 && i < count_) ? &items_[i].entry : nullptr; }

private:
    struct Item {
        MIMETypeEntry entry;
        uint64_t insertion;
    };
    struct MacIndex {
        uint32_t type, creator, pos;
    };
    struct ExtIndex {
        char ext[12];
        uint32_t pos;
    };
    struct TypeIndex {
        uint32_t hash, pos;
    };
    void rebuildIndexes();
    void freeIndexes();

    Item* items_ = nullptr;
    int32_t count_ = 0;
    int32_t capacity_ = 0;
    int32_t indexed_ = 0;
    MacIndex* macIndex_ = nullptr;
    ExtIndex* extIndex_ = nullptr;
    TypeIndex* typeIndex_ = nullptr;
    char scratch_[136];
};

class tCfgMIMEData : public tCfgDocData {
public:
    tCfgMIMEData();
    ~tCfgMIMEData() override;

    void Dump(int level) override;
    void Init() override;
    void Clear() override;
    // Parses the document: 1, or 0 when an entry cannot be stored (those before it stay).
    int Load(const void* text, size_t length, const void* docEdit, size_t docEditLength) override;

    bool GetMIMEType(const char* fileName, uint32_t macType, uint32_t macCreator, char* out, size_t outSize, int flag);
    bool GetEntryByName(const char* fileName, MIMETypeEntry* out);
    bool GetEntryByExtension(const char* text, size_t length, MIMETypeEntry* out);
    bool GetEntryByType(const char* type, MIMETypeEntry* out);
    bool FindEntryByType(const char* type, const MIMETypeEntry** out);

    MIMETypeList list;

private:
    void parseLine(const char* line, size_t length, bool* failed);
};
