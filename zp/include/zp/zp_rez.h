// Resource containers: CResFile, the abstract container of typed, numbered resources, and
// CRezFmt, a resource fork in the classic big-endian resource-fork layout read from and written
// to any CFile (or read from a fork image in memory).
//
// Types are native 32-bit four-character codes ('STR#' = ZPMakeFourCC("STR#")), ids signed
// 16-bit, names counted strings. Resource data is handed out as a ZPHandle.
#pragma once

#include "zp/zp_file.h"
#include "zp/zp_mem.h"
#include "zp/zp_types.h"

#include <cstdint>

// Status codes of resource files.
enum : ZPErr {
    kRezNoMemory = 4701,    // no memory for a list, name list or resource
    kRezBadMap = 4702,      // header or map not valid, or data could not be read in full
    kRezCheckFailed = 4703, // the lists fail CheckMap after a change or write
    kRezTooLarge = 4704,    // data area would pass 16 MB, or a map offset its 16-bit field
    kRezNotFound = 4705,    // no such resource or type
};

// Callbacks. Returning 1 stops the walk.
typedef int (*ZPResEnumProc)(ZPFourCC type, int16_t id, const unsigned char* name, uint16_t codePage,
                             void* userData);
typedef int (*ZPResTypeEnumProc)(ZPFourCC type, void* userData);

// Code pages (kCPDefault: no conversion; kCPUTF8: the program's texts).
#include "zp/zp_codepage.h"

class CResFile : public CRoot {
public:
    CResFile() = default;
    ~CResFile() override = default;

    virtual ZPErr OpenFork(CFile** file, bool readOnly) = 0;
    virtual ZPErr CreateFork(CFile** file, uint32_t fileType, uint32_t creator) = 0;
    virtual ZPHandle GetResource(ZPFourCC type, int16_t id) = 0;
    virtual ZPHandle GetNamedResource(ZPFourCC type, const unsigned char* name) = 0;
    virtual ZPHandle GetResourceCopy(ZPFourCC type, int16_t id) = 0;
    virtual ZPHandle GetNamedResourceCopy(ZPFourCC type, const unsigned char* name) = 0;
    virtual int64_t GetResourceSize(ZPFourCC type, int16_t id) = 0;
    virtual ZPErr EnumResources(ZPFourCC type, ZPResEnumProc proc, void* userData) = 0;
    virtual ZPErr EnumResourceTypes(ZPResTypeEnumProc proc, void* userData) = 0;
    virtual ZPErr GetResourceName(ZPFourCC type, int16_t id, unsigned char* name256) = 0;
    virtual ZPErr GetResourceID(ZPFourCC type, const unsigned char* name, int16_t* outID) = 0;
    virtual ZPErr SetResourceName(ZPFourCC type, int16_t id, const unsigned char* name) = 0;
    virtual ZPErr RemoveResource(ZPFourCC type, int16_t id) = 0;
    virtual ZPErr ChangedResource(ZPFourCC type, int16_t id) = 0;
    // The handle passes to the resource file (also when the answer is 4703: the resource was
    // added but the map failed its check); on any other error it stays the caller's.
    virtual ZPErr AddResource(ZPHandle data, ZPFourCC type, int16_t id, const unsigned char* name) = 0;
    virtual ZPErr UpdateResFile() = 0;
    virtual ZPErr ReleaseResource(ZPHandle* h) = 0;
    virtual void PurgeResources() = 0;
    virtual ZPErr ReloadResource(ZPHandle h) = 0;
    virtual bool NeedsUpdate() { return false; }
    // String list 'STR#' id, string number index (1-based), at most maximum bytes, converted to
    // codePage. out (at least maximum + 1 bytes) gets a counted string; empty when absent.
    virtual bool ReadListString(unsigned char* out, int16_t listID, int32_t index, int32_t maximum,
                                uint16_t codePage);
    virtual int32_t CountListStrings(int16_t listID);
    // String 'STR ' id into buffer (maximum + 1 bytes), NUL-terminated.
    virtual bool ReadString(char* buffer, int16_t id, int32_t maximum, uint16_t codePage);
    virtual void SetCodePage(uint16_t codePage) { m_codePage = codePage; }
    uint16_t GetCodePage() const { return m_codePage; }

protected:
    // ReadString of an id that is no single string resource: the item of the string list that
    // holds it (id = list * 16 + item - 1).
    bool ReadStringFromList(char* buffer, int16_t id, int32_t maximum, uint16_t codePage);
    uint16_t m_codePage = kCPDefault;
};

class CRezFmt : public CResFile {
public:
    CRezFmt();
    ~CRezFmt() override;

    ZPErr OpenFork(CFile** file, bool readOnly) override;
    ZPErr CreateFork(CFile** file, uint32_t fileType, uint32_t creator) override;
    ZPHandle GetResource(ZPFourCC type, int16_t id) override;
    ZPHandle GetNamedResource(ZPFourCC type, const unsigned char* name) override;
    ZPHandle GetResourceCopy(ZPFourCC type, int16_t id) override;
    ZPHandle GetNamedResourceCopy(ZPFourCC type, const unsigned char* name) override;
    int64_t GetResourceSize(ZPFourCC type, int16_t id) override;
    ZPErr EnumResources(ZPFourCC type, ZPResEnumProc proc, void* userData) override;
    ZPErr EnumResourceTypes(ZPResTypeEnumProc proc, void* userData) override;
    ZPErr GetResourceName(ZPFourCC type, int16_t id, unsigned char* name256) override;
    ZPErr GetResourceID(ZPFourCC type, const unsigned char* name, int16_t* outID) override;
    ZPErr SetResourceName(ZPFourCC type, int16_t id, const unsigned char* name) override;
    ZPErr RemoveResource(ZPFourCC type, int16_t id) override;
    ZPErr ChangedResource(ZPFourCC type, int16_t id) override;
    ZPErr AddResource(ZPHandle data, ZPFourCC type, int16_t id, const unsigned char* name) override;
    ZPErr UpdateResFile() override;
    ZPErr ReleaseResource(ZPHandle* h) override;
    void PurgeResources() override;
    ZPErr ReloadResource(ZPHandle h) override;
    bool NeedsUpdate() override;
    void SetCodePage(uint16_t codePage) override;

    // Attaches an open file (not taken over) and loads its map.
    virtual ZPErr ReadMap(CFile* file);
    // Creates the file (in folder/name when given, else at the path the file names) and an
    // empty fork in it; the file passes to the resource file on success.
    virtual ZPErr CreateIn(CFile** file, const char* folder, const char* name, uint32_t fileType,
                           uint32_t creator);
    // As CreateIn on an open file object that stays the caller's.
    virtual ZPErr CreateOn(CFile* file, uint32_t fileType, uint32_t creator);
    virtual ZPErr SetResourceID(ZPFourCC type, int16_t id, int16_t newID);
    virtual ZPErr SetResourceType(ZPFourCC type, int16_t id, ZPFourCC newType);
    // Position of the first data byte in the fork and the stored length.
    virtual ZPErr GetResourceDataInfo(ZPFourCC type, int16_t id, const unsigned char* name,
                                      int64_t* outPosition, int64_t* outSize);
    virtual void SetForkWindow(int64_t base, int64_t length);

    // Reads a fork held in memory (read-only; the bytes must outlive the object). Used for the
    // program's built-in resources and for forks that arrive as bytes.
    ZPErr ReadMapFromImage(const void* image, size_t size);

    // 0 or the number of the last consistency rule that failed.
    int32_t CheckMap();

    CFile* GetFile() const { return m_file; }
    int32_t CountResources() const;

private:
    struct TypeEntry;
    struct RefEntry;
    ZPErr ForkRead(int64_t offset, void* buffer, int64_t length, int64_t* got);
    ZPErr ForkWrite(int64_t offset, const void* buffer, int64_t length);
    ZPErr ReadMapCommon();
    void Close();
    void ResetMap();
    int32_t FindType(ZPFourCC type) const;
    int32_t FindRef(ZPFourCC type, int16_t id, const unsigned char* name, bool byName) const;
    ZPHandle LoadData(int32_t ref, bool copy);
    ZPErr ReadEntry(int32_t ref, ZPHandle* out);
    void RemoveName(int32_t ref);
    ZPErr AppendName(int32_t ref, const unsigned char* name);
    ZPErr InsertRef(ZPFourCC type, const RefEntry& ref, int32_t* outIndex);
    void DeleteRef(int32_t index, bool keepRemovedCopy);
    ZPErr WriteMap(int64_t dataLength);
    ZPErr CreateCommon(CFile* file, uint32_t fileType, uint32_t creator);
    ZPErr UpdateToFile(CFile* file, bool inPlace);
    ZPErr UpdateByRewrite();
    void ReadCodePageTag();

    CFile* m_file = nullptr;
    bool m_ownsFile = false;
    bool m_readOnly = false;  // opened read-only: updates are refused
    const uint8_t* m_image = nullptr;  // fork held in memory (read-only)
    size_t m_imageSize = 0;
    int32_t m_header[4] = {};  // data offset, map offset, data length, map length
    uint8_t m_mapHeader[24] = {};
    uint16_t m_typeListOffset = 0;
    uint16_t m_nameListOffset = 0;
    int16_t m_typesMinusOne = -1;
    TypeEntry* m_types = nullptr;  // type entries
    RefEntry* m_refs = nullptr;    // reference entries (including removed copies)
    int32_t m_typeCount = 0;
    int32_t m_refCount = 0;
    int32_t m_typeCap = 0;
    int32_t m_refCap = 0;
    uint8_t* m_names = nullptr;  // name list as in the file
    int32_t m_nameSize = 0;
    int32_t m_nameCap = 0;
    bool m_mapLoaded = false;
    bool m_mapChanged = false;
    int64_t m_forkBase = 0;
    int64_t m_forkLength = -1;
};
