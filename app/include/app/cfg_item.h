// Configuration items: the in-memory copies of the forms, documents and other objects that the
// configuration loader fetches from the core server. Each remembers the server's unique ID and
// modification date of what it holds and counts its readers, so that a reload never frees data a
// reader is still using: a load of an item in use is refused and deferred, and the reader that
// brings the count back to 0 clears the item when the loader asked for that.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/cfg_log.h"
#include "inetcli/field_value.h"

enum : uint8_t {
    kCfgDirty = 1,              // compare with the server's copy at the next load run
    kCfgReloadDeferred = 2,     // a reload was due while the item was in use
    kCfgClearWhenReleased = 4,  // the last reader clears the item
};

class tCfgData {
public:
    tCfgData();
    virtual ~tCfgData();
    tCfgData(const tCfgData&) = delete;
    tCfgData& operator=(const tCfgData&) = delete;

    virtual void Dump(int level) = 0;
    virtual void Init();
    virtual void Clear();
    // The loader's dirty test: an item due to be cleared is cleared here once nobody reads it.
    int NeedsReload();
    virtual void SetLogCallback(tCfgLogProc log);

    // Readers hold the use count while they read the item (and across any yield in between).
    void Retain() { useCount++; }
    void Release();

    uint32_t UniqueID;
    uint32_t ModDate;
    int32_t useCount;
    uint8_t flags;
    tCfgLogProc log;
    int16_t charset;

protected:
    // What the reader that releases an item marked clear-when-released does.
    virtual void ClearOnRelease();

private:
    void initBase();
};

// Holds a reader's use count for a scope.
class CfgUseHold {
public:
    explicit CfgUseHold(tCfgData& item) : item_(item) { item_.Retain(); }
    ~CfgUseHold() { item_.Release(); }
    CfgUseHold(const CfgUseHold&) = delete;
    CfgUseHold& operator=(const CfgUseHold&) = delete;

private:
    tCfgData& item_;
};

class tCfgFormData : public tCfgData {
public:
    tCfgFormData();
    ~tCfgFormData() override;

    void Dump(int level) override;
    void Init() override;
    void Clear() override;
    // Takes over the list's values (the list is left empty): 1, or 0 while the form is in use.
    int Load(FieldList* list);

    int16_t formNumber;
    FieldList fields;

private:
    void initForm();
    void clearForm();
};

struct tCfgDocAttachment {
    tCfgDocAttachment();
    ~tCfgDocAttachment();
    tCfgDocAttachment(const tCfgDocAttachment&) = delete;
    tCfgDocAttachment& operator=(const tCfgDocAttachment&) = delete;

    // Copies both forks (replacing what was stored): 1, or 0 when memory runs out.
    int StoreForks(const void* data, size_t dataLength, const void* resource, size_t resourceLength);
    void SetName(const char* text);

    tCfgDocAttachment* next;
    char name[64];
    uint32_t embedded;
    uint8_t* dataFork;
    size_t dataForkLength;
    uint8_t* resourceFork;
    size_t resourceForkLength;
    tCfgLogProc log;
};

class tCfgDocData : public tCfgData {
public:
    tCfgDocData();
    ~tCfgDocData() override;

    void Dump(int level) override;
    void Init() override;
    void Clear() override;
    // Copies body and doc-edit data: 1, or 0 while in use or when memory runs out.
    virtual int Load(const void* body, size_t bodyLength, const void* docEdit, size_t docEditLength);

    void GetData(const uint8_t** body, size_t* bodyLength, const uint8_t** docEdit, size_t* docEditLength) const;
    int CountEmbedded() const;
    int CountOther() const;
    void AppendAttachment(tCfgDocAttachment* att);
    void FreeAttachments();
    void SetName(const char* text);

    char name[64];
    uint8_t* body;
    size_t bodyLength;
    uint8_t* docEdit;
    size_t docEditLength;
    tCfgDocAttachment* attHead;
    tCfgDocAttachment* attTail;

protected:
    void clearDocument();

private:
    void initDocument();
};

typedef void (*tCfgAuxDisposer)(void** data, void* userData);
typedef void (*tCfgAuxDumpProc)(int level, void* data, void* userData);

class tCfgAuxItemData : public tCfgData {
public:
    tCfgAuxItemData();
    ~tCfgAuxItemData() override;

    void Dump(int level) override;
    void Init() override;
    void Clear() override;
    // Takes *data (the variable becomes null): 1, or 0 while the item is in use.
    int SetData(void** data, tCfgAuxDisposer disposer, void* disposerData);
    // Takes a copy of the encoded path.
    bool SetPath(const void* path, size_t length, uint64_t hash);

    uint8_t* encodedPath;
    size_t encodedPathLength;
    uint64_t hash;
    void* data;
    tCfgAuxDisposer disposer;
    void* disposerData;
    tCfgAuxDumpProc dumpProc;
    void* dumpData;

protected:
    // The owner destroys an auxiliary item released with the clear bit; the item does nothing.
    void ClearOnRelease() override {}

private:
    void initAux();
    void clearAux();
    void releaseData();
};

// One web site in one language with its preferences form (form 49).
class tCfgHTTPSiteData : public tCfgData {
public:
    tCfgHTTPSiteData();
    ~tCfgHTTPSiteData() override;

    void Dump(int level) override;
    void Init() override;
    void Clear() override;
    void SetLogCallback(tCfgLogProc log) override;

    uint32_t siteID;
    char language[129];
    uint8_t isDefault;
    uint8_t hasSitePrefs;
    tCfgFormData sitePrefs;

private:
    void initSite();
    void clearSite();
};
