// File objects: the root class CRoot, the abstract file CFile, disk files (CDiskFile) and
// memory files (CMemFile), and the whole-file readers.
//
// Every operation answers a status (0 or a file-layer code 4101-4129) and never throws.
// Names ending in P take or give counted strings (length byte first, at most 255 bytes).
// Paths use '/'. A file has a data fork (0) and a resource fork (1); on disk the resource
// fork, type and creator of "name" live in the AppleDouble sidecar "._name" beside it.
#pragma once

#include "zp/zp_mem.h"
#include "zp/zp_types.h"

#include <atomic>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Status codes of the file layer (texts: ZPFileErrorName, zp_volume.h).
enum : ZPErr {
    kFSReadErr = 4101,
    kFSWriteErr = 4102,
    kFSOverflow = 4103,
    kFSNotOpen = 4104,
    kFSNotFound = 4105,
    kFSExists = 4106,
    kFSEOF = 4107,
    kFSNoMemory = 4108,
    kFSCancelled = 4109,
    kFSNotImplemented = 4110,
    kFSCannotOpen = 4111,
    kFSCannotCreate = 4112,
    kFSOpError = 4113,
    kFSNoResFork = 4114,
    kFSAlreadyOpen = 4115,
    kFSCrossVolume = 4116,
    kFSAccessDenied = 4117,
    kFSInvalidData = 4118,
    kFSNoVolume = 4119,
    kFSNotDirectory = 4120,
    kFSLimit = 4121,
    kFSVolumeType = 4122,
    kFSVolumeReadOnly = 4123,
    kFSSystemReadOnly = 4124,
    kFSBadArgs = 4125,
    kFSNetwork = 4126,
    kFSCannotRun = 4127,
    kFSSeekFailed = 4128,
    kFSNotMirrored = 4129,
};

// Access bits of Open and share modes (1 others may write, 2 others may read, 3 deny all,
// anything else others may read and write).
enum : int32_t { fsRead = 1, fsWrite = 2 };
// Seek and position modes; ReadAt/WriteAt also take kSeekAbs: absolute, position untouched.
enum : int32_t { kSeekBOF = 0, kSeekREL = 1, kSeekEOF = 2, kSeekAbs = 3 };
// Capability bits of GetKind.
enum : int32_t { kFileKindDisk = 1, kFileKindMemory = 16 };
// Standard folder kinds of SetStandardFolder.
enum : int32_t {
    kFolderDocuments = 1,
    kFolderLocalAppData = 2,
    kFolderRoamingAppData = 3,
    kFolderCommonAppData = 4,
    kFolderDocumentsOrApp = 7,
    kFolderApp = 8,
    kFolderApp2 = 9,
    kFolderAppDriveRoot = 10,
    kFolderTemp = 11,
};
// Listing flag: folders only.
enum : int32_t { kListFoldersOnly = 0x1000 };

// Folder entry of a listing. Dates are seconds since 1904, local time.
struct ZPFolderEntry {
    uint32_t attributes;  // bit 0 directory, 1 read-only, 2 hidden, 3 system, 4 archive
    uint32_t modDate;
    uint32_t createDate;
    uint32_t reserved;
    int64_t dataSize;
    int64_t resSize;
    uint32_t type;
    uint32_t creator;
    char name[64];
};
enum : uint32_t { kEntryIsFolder = 1, kEntryReadOnly = 2, kEntryHidden = 4 };

// An open folder search (FindFirstEntry): the search itself (null when none) and the listing
// flags it was started with.
struct ZPFindRecord {
    void* dir;
    int32_t flags;
};

// Entry information of GetEntryInfo.
struct ZPEntryInfo {
    uint32_t type;
    uint32_t creator;
    uint16_t word;           // 0
    unsigned char name[64];  // counted string
    int64_t dataSize;
    int64_t resSize;
    uint32_t createDate;
    uint32_t modDate;
};

// Identity of a file (GetIdentity/SetIdentity).
struct ZPFileIdentity {
    int32_t volume;
    int32_t folderID;
    int32_t fork;
    const char* name;    // at most 63 characters
    const char* folder;  // at most 255 characters
    uint64_t reserved;
    uint32_t flags;  // bit 25: useWorkers
};
enum : uint32_t { kIdentityUseWorkers = 1u << 25 };

// ---------------------------------------------------------------------------------------------
// CRoot: root of file objects, resource files, property streams and the menu bar, with a
// process-wide count of live objects.
class CRoot {
public:
    CRoot() { s_live.fetch_add(1, std::memory_order_relaxed); }
    virtual ~CRoot() { s_live.fetch_sub(1, std::memory_order_relaxed); }
    CRoot(const CRoot&) = delete;
    CRoot& operator=(const CRoot&) = delete;
    // Destroys and frees the object. Null objects are ignored by the free function below.
    virtual void Release() { delete this; }
    static long LiveCount() { return s_live.load(std::memory_order_relaxed); }
    // Zero-filled storage from the heap for runtime objects; null when memory is exhausted.
    static void* NewZeroed(size_t size);
    static void* operator new(size_t size) noexcept { return NewZeroed(size); }
    static void operator delete(void* p) noexcept;

private:
    static std::atomic<long> s_live;
};

inline void ZPRelease(CRoot* object) {
    if (object) object->Release();
}
template <class T>
inline void ZPReleaseAndClear(T*& object) {
    if (object) {
        object->Release();
        object = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// CFile: the abstract file.
class CFile : public CRoot {
public:
    CFile();
    ~CFile() override;

    virtual ZPErr TakeIdentity(CFile* other);
    virtual ZPErr SetDrive(int32_t drive) = 0;
    // Names a folder by volume and folder id, which this platform does not have.
    virtual ZPErr SetFolderByRef(int32_t volume, int32_t folderID, int32_t ignored) { return kFSNotImplemented; }
    virtual ZPErr SetStandardFolder(int32_t kind);
    virtual ZPErr Locate(const char* subfolder, const char* name);
    virtual ZPErr LocateP(const unsigned char* subfolder, const unsigned char* name);
    virtual ZPErr CreateLocal(const char* subfolder, const char* name);
    virtual ZPErr CreateLocalP(const unsigned char* subfolder, const unsigned char* name);
    virtual ZPErr SetAppFolder() { return SetStandardFolder(kFolderApp); }
    virtual ZPErr SetAppDriveRoot() { return SetStandardFolder(kFolderAppDriveRoot); }
    virtual ZPErr SetDocumentsFolder() { return SetStandardFolder(kFolderDocumentsOrApp); }
    virtual ZPErr SetTempFolder() { return SetStandardFolder(kFolderTemp); }
    virtual ZPErr GoUp() = 0;
    virtual ZPErr EnterSubfolder(const char* name, bool noCheck) = 0;
    virtual ZPErr EnterSubfolderP(const unsigned char* name, bool noCheck) = 0;
    virtual ZPErr SetName(const char* name, bool clean) = 0;
    virtual ZPErr SetNameP(const unsigned char* name, bool clean) = 0;
    virtual ZPErr OpenExclusive() { return Open(fsRead | fsWrite, 3); }
    virtual ZPErr Open(int32_t access, int32_t share);
    virtual ZPErr Read(void* buffer, int32_t* length) = 0;
    virtual ZPErr Write(const void* buffer, int32_t length) = 0;
    virtual ZPErr SetEOF(int64_t length) = 0;
    virtual int32_t Seek(int32_t offset, int32_t mode);
    virtual int64_t Seek64(int64_t offset, int32_t mode) = 0;
    virtual int32_t Tell();
    virtual int64_t Tell64() = 0;
    virtual ZPErr Flush() { return 0; }
    virtual ZPErr FlushVolume() { return 0; }
    virtual ZPErr Close(int32_t flag = 0) = 0;
    virtual ZPErr ReadAt32(void* buffer, int32_t* length, int32_t offset, int32_t mode);
    virtual ZPErr ReadAt(void* buffer, int64_t* length, int64_t offset, int32_t mode);
    virtual ZPErr WriteAt32(const void* buffer, int32_t length, int32_t offset, int32_t mode);
    virtual ZPErr WriteAt(const void* buffer, int64_t length, int64_t offset, int32_t mode);
    virtual ZPErr ReadAtExact(void* buffer, int32_t length, int32_t offset, int32_t mode);
    virtual void SetFork(int32_t fork) { m_fork = fork; }
    virtual int32_t GetFork() { return m_fork; }
    virtual ZPErr GetName(char* out) = 0;          // out: at least 64 bytes
    virtual ZPErr GetNameP(unsigned char* out) = 0;  // out: at least 64 bytes
    virtual ZPErr GetFolderComponent(int32_t index, char* out) { return kFSNotImplemented; }
    virtual ZPErr GetFolderComponentP(int32_t index, unsigned char* out) { return kFSNotImplemented; }
    virtual ZPErr GetDrive(int16_t* out) { return kFSBadArgs; }
    virtual int32_t GetKind() { return 0; }
    virtual ZPErr GetError() { return m_lastError; }
    virtual int32_t GetSize32();
    virtual int64_t GetSize();
    virtual bool Exists() = 0;
    virtual bool IsOpen() = 0;
    virtual bool FolderExists() = 0;
    virtual ZPErr GetEntryInfo(ZPEntryInfo* info, int32_t flags) = 0;
    virtual ZPErr SetDates(const ZPEntryInfo* info) = 0;
    virtual uint32_t GetModDate() = 0;
    virtual ZPErr CountEntries(int32_t ignored, int32_t* counts) { return kFSNotImplemented; }
    virtual ZPErr Create() = 0;
    virtual ZPErr CreateFolder() = 0;
    virtual ZPErr CreateUnique(bool folder, unsigned char* outName) = 0;
    virtual ZPErr CopyTo(CFile* destination);
    virtual ZPErr MoveTo(CFile* destination, unsigned char* outUniqueName) { return kFSNotImplemented; }
    virtual ZPErr Rename(const unsigned char* newName) = 0;
    virtual ZPErr Delete() = 0;
    virtual ZPErr DeleteFolder() = 0;
    virtual ZPErr ListFirst(ZPFolderEntry* out, int32_t flags) = 0;
    virtual ZPErr ListFirstP(ZPFolderEntry* out, int32_t flags) = 0;
    virtual ZPErr ListNext(ZPFolderEntry* out) = 0;
    virtual ZPErr ListNextP(ZPFolderEntry* out) = 0;
    virtual ZPErr ListEnd() = 0;
    // Line and text operations: only classes that keep a text position implement them.
    virtual ZPErr ReadLine(char* buffer, int32_t* length) { return kFSBadArgs; }
    virtual ZPErr WriteLine(const char* buffer, int32_t* length) { return kFSBadArgs; }
    virtual ZPErr WriteFormatted(const char* format, ...) { return kFSBadArgs; }
    virtual ZPErr WriteText(const char* text, int32_t length) { return kFSBadArgs; }
    virtual ZPErr SetReadLimit(int64_t offset) { return kFSBadArgs; }
    virtual ZPErr SetLineEnding(const char* text) { return kFSBadArgs; }
    virtual ZPErr SetFolderPath(const char* path) = 0;
    virtual ZPErr SetFolderPathP(const unsigned char* path) = 0;
    virtual ZPErr SetPath(const unsigned char* folder, const unsigned char* subfolder,
                          const unsigned char* name, const unsigned char* extension) = 0;
    virtual ZPErr GetPath(char* out, int32_t capacity) = 0;
    virtual ZPErr GetPathP(unsigned char* out, int32_t capacity) = 0;
    virtual ZPErr SplitPath(unsigned char* drive, unsigned char* folder, unsigned char* base,
                            unsigned char* extension) {
        return kFSNotImplemented;
    }
    virtual int32_t Reset();
    // Volume references and folder ids do not exist on this platform: 0 and 4125.
    virtual ZPErr GetVolumeRef(int16_t* out) {
        if (out) *out = 0;
        return kFSBadArgs;
    }
    virtual ZPErr GetFolderID(int32_t* out) {
        if (out) *out = 0;
        return kFSBadArgs;
    }
    virtual ZPErr SetIdentity(const ZPFileIdentity* identity);
    virtual ZPErr SetVolumeFolder(int32_t volume, int32_t folderID) { return kFSBadArgs; }
    virtual ZPErr SetVolume(int32_t volume) { return kFSBadArgs; }
    virtual ZPErr GetIdentity(ZPFileIdentity* identity);
    virtual ZPErr LocationChanged() = 0;
    virtual ZPErr OpenFile(int32_t access, int32_t share) = 0;
    virtual bool IsSpecial() { return false; }
    // Macintosh type and creator (0 when the file has none). Disk files keep them in the
    // AppleDouble sidecar; other classes answer 4110.
    virtual ZPErr SetTypeCreator(uint32_t type, uint32_t creator) { return kFSNotImplemented; }

    // Yields the running task when useWorkers is set.
    void CallIdle();

    // Location record of Locate/CreateLocal.
    struct Location {
        int32_t kind;  // 0 unknown, 1..9 the standard location (1 also: private copy)
        char subfolder[64];
    };
    const Location* GetLocation() const { return m_location; }

    // Name of the product folder below the standard folders.
    static const char* ProductFolderName() { return "Rivorovovu"; }
    // Process-wide default of useWorkers (1 at start).
    static void SetDefaultUseWorkers(bool on);

protected:
    ZPErr EnsureLocation();
    int32_t m_useWorkers;
    Location* m_location = nullptr;
    int32_t m_fork = 0;
    ZPErr m_lastError = 0;
};

// ---------------------------------------------------------------------------------------------
// CDiskFile: a file or folder on disk. Every system call runs as a file-operation work item on
// the "Disk IO" pool while the task waits; reads go through the process-wide block cache.
class CDiskFile : public CFile {
public:
    CDiskFile();
    ~CDiskFile() override;

    ZPErr SetDrive(int32_t drive) override;
    ZPErr SetFolderByRef(int32_t volume, int32_t folderID, int32_t ignored) override;
    ZPErr SetStandardFolder(int32_t kind) override;
    ZPErr SetAppFolder() override;
    ZPErr SetAppDriveRoot() override;
    ZPErr GoUp() override;
    ZPErr EnterSubfolder(const char* name, bool noCheck) override;
    ZPErr EnterSubfolderP(const unsigned char* name, bool noCheck) override;
    ZPErr SetName(const char* name, bool clean) override;
    ZPErr SetNameP(const unsigned char* name, bool clean) override;
    ZPErr Read(void* buffer, int32_t* length) override;
    ZPErr Write(const void* buffer, int32_t length) override;
    ZPErr SetEOF(int64_t length) override;
    int64_t Seek64(int64_t offset, int32_t mode) override;
    int64_t Tell64() override;
    ZPErr Flush() override;
    ZPErr Close(int32_t flag = 0) override;
    ZPErr ReadAt(void* buffer, int64_t* length, int64_t offset, int32_t mode) override;
    ZPErr WriteAt(const void* buffer, int64_t length, int64_t offset, int32_t mode) override;
    ZPErr GetName(char* out) override;
    ZPErr GetNameP(unsigned char* out) override;
    ZPErr GetFolderComponent(int32_t index, char* out) override;
    ZPErr GetFolderComponentP(int32_t index, unsigned char* out) override;
    ZPErr GetDrive(int16_t* out) override;
    int32_t GetKind() override { return kFileKindDisk; }
    int64_t GetSize() override;
    bool Exists() override;
    bool IsOpen() override { return m_handle >= 0; }
    bool FolderExists() override;
    ZPErr GetEntryInfo(ZPEntryInfo* info, int32_t flags) override;
    ZPErr SetDates(const ZPEntryInfo* info) override;
    uint32_t GetModDate() override;
    ZPErr CountEntries(int32_t ignored, int32_t* counts) override;
    ZPErr Create() override;
    ZPErr CreateFolder() override;
    ZPErr CreateUnique(bool folder, unsigned char* outName) override;
    ZPErr MoveTo(CFile* destination, unsigned char* outUniqueName) override;
    ZPErr Rename(const unsigned char* newName) override;
    ZPErr Delete() override;
    ZPErr DeleteFolder() override;
    ZPErr ListFirst(ZPFolderEntry* out, int32_t flags) override;
    ZPErr ListFirstP(ZPFolderEntry* out, int32_t flags) override;
    ZPErr ListNext(ZPFolderEntry* out) override;
    ZPErr ListNextP(ZPFolderEntry* out) override;
    ZPErr ListEnd() override;
    ZPErr SetFolderPath(const char* path) override;
    ZPErr SetFolderPathP(const unsigned char* path) override;
    ZPErr SetPath(const unsigned char* folder, const unsigned char* subfolder, const unsigned char* name,
                  const unsigned char* extension) override;
    ZPErr GetPath(char* out, int32_t capacity) override;
    ZPErr GetPathP(unsigned char* out, int32_t capacity) override;
    ZPErr SplitPath(unsigned char* drive, unsigned char* folder, unsigned char* base,
                    unsigned char* extension) override;
    int32_t Reset() override;
    ZPErr SetIdentity(const ZPFileIdentity* identity) override;
    ZPErr SetVolumeFolder(int32_t volume, int32_t folderID) override;
    ZPErr SetVolume(int32_t volume) override;
    ZPErr GetIdentity(ZPFileIdentity* identity) override;
    ZPErr LocationChanged() override { return 0; }
    ZPErr OpenFile(int32_t access, int32_t share) override;
    ZPErr SetTypeCreator(uint32_t type, uint32_t creator) override;

    // Plain transfers without the cache (used by the cache itself).
    ZPErr PlainRead(void* buffer, int64_t* length, int64_t offset);
    ZPErr PlainWrite(const void* buffer, int64_t length, int64_t offset, int32_t mode);

    // Identity of the open file for the block cache (device and inode); 0 when closed.
    uint64_t CacheDevice() const { return m_dev; }
    uint64_t CacheInode() const { return m_ino; }
    int32_t ReadsActive() const { return m_readsActive; }
    void NoteRead(int32_t delta) { m_readsActive += delta; }

private:
    ZPErr CheckFolderPath(const char* path);
    ZPErr DataPath(char* out, int32_t capacity);  // path of the open fork's system file

    int64_t m_position = 0;
    int32_t m_readsActive = 0;
    int32_t m_writesActive = 0;
    uint8_t m_writesOverlap = 0;
    char m_folder[256] = {};
    char m_name[64] = {};
    int m_handle = -1;
    ZPFindRecord m_search = {};  // the current listing
    ZPFolderEntry m_entry = {};
    int32_t m_opening = 0;
    uint64_t m_dev = 0, m_ino = 0;
    int64_t m_forkBase = 0;  // resource fork: offset of the fork inside the sidecar
    bool m_forkWritable = false;
};

// Factories: null when memory is exhausted.
CDiskFile* NewDiskFile();
CFile* NewFileObject();

// ---------------------------------------------------------------------------------------------
// CMemFile: a file image held in a memory handle, either borrowed (attached) or owned.
class CMemFile : public CFile {
public:
    CMemFile();
    ~CMemFile() override;

    ZPErr SetDrive(int32_t) override { return kFSNotImplemented; }
    ZPErr SetStandardFolder(int32_t) override { return kFSNotImplemented; }
    ZPErr SetAppFolder() override { return kFSNotImplemented; }
    ZPErr SetAppDriveRoot() override { return kFSNotImplemented; }
    ZPErr SetDocumentsFolder() override { return kFSNotImplemented; }
    ZPErr SetTempFolder() override { return kFSNotImplemented; }
    ZPErr GoUp() override { return kFSNotImplemented; }
    ZPErr EnterSubfolder(const char*, bool) override { return kFSNotImplemented; }
    ZPErr EnterSubfolderP(const unsigned char*, bool) override { return kFSNotImplemented; }
    ZPErr SetName(const char*, bool) override { return kFSNotImplemented; }
    ZPErr SetNameP(const unsigned char*, bool) override { return kFSNotImplemented; }
    ZPErr Open(int32_t access, int32_t share) override { return m_image ? 0 : kFSNotFound; }
    ZPErr OpenFile(int32_t access, int32_t share) override { return m_image ? 0 : kFSNotFound; }
    ZPErr Read(void* buffer, int32_t* length) override;
    ZPErr Write(const void* buffer, int32_t length) override;
    ZPErr SetEOF(int64_t length) override;
    int64_t Seek64(int64_t offset, int32_t mode) override;
    int32_t Tell() override { return -1; }
    int64_t Tell64() override { return -1; }
    ZPErr Close(int32_t flag = 0) override;
    ZPErr ReadAt32(void* buffer, int32_t* length, int32_t offset, int32_t mode) override;
    ZPErr ReadAt(void* buffer, int64_t* length, int64_t offset, int32_t mode) override;
    ZPErr WriteAt32(const void* buffer, int32_t length, int32_t offset, int32_t mode) override;
    ZPErr WriteAt(const void* buffer, int64_t length, int64_t offset, int32_t mode) override;
    ZPErr GetName(char* out) override;
    ZPErr GetNameP(unsigned char* out) override;
    int32_t GetKind() override { return m_kind ? m_kind : kFileKindMemory; }
    int32_t GetSize32() override { return (int32_t)m_size; }
    int64_t GetSize() override { return m_size; }
    bool Exists() override { return true; }
    bool IsOpen() override { return m_image != 0; }
    bool FolderExists() override { return false; }
    ZPErr GetEntryInfo(ZPEntryInfo*, int32_t) override { return kFSNotImplemented; }
    ZPErr SetDates(const ZPEntryInfo*) override { return kFSNotImplemented; }
    uint32_t GetModDate() override { return 0; }
    ZPErr Create() override { return kFSNotImplemented; }
    ZPErr CreateFolder() override { return kFSNotImplemented; }
    ZPErr CreateUnique(bool, unsigned char*) override { return kFSNotImplemented; }
    ZPErr Rename(const unsigned char*) override { return kFSNotImplemented; }
    ZPErr Delete() override { return kFSNotImplemented; }
    ZPErr DeleteFolder() override { return kFSNotImplemented; }
    ZPErr ListFirst(ZPFolderEntry*, int32_t) override { return kFSNotImplemented; }
    ZPErr ListFirstP(ZPFolderEntry*, int32_t) override { return kFSNotImplemented; }
    ZPErr ListNext(ZPFolderEntry*) override { return kFSNotImplemented; }
    ZPErr ListNextP(ZPFolderEntry*) override { return kFSNotImplemented; }
    ZPErr ListEnd() override { return kFSNotImplemented; }
    ZPErr ReadLine(char* buffer, int32_t* length) override;
    ZPErr SetFolderPath(const char*) override { return kFSNotImplemented; }
    ZPErr SetFolderPathP(const unsigned char*) override { return kFSNotImplemented; }
    ZPErr SetPath(const unsigned char*, const unsigned char*, const unsigned char*,
                  const unsigned char*) override {
        return kFSNotImplemented;
    }
    ZPErr GetPath(char* out, int32_t capacity) override;
    ZPErr GetPathP(unsigned char* out, int32_t capacity) override;
    ZPErr GetIdentity(ZPFileIdentity* identity) override;
    ZPErr LocationChanged() override { return kFSNotImplemented; }

    // Borrows the handle (not disposed by the memory file).
    ZPErr AttachHandle(ZPHandle h);
    // Takes the handle over; the caller's variable is cleared on success.
    ZPErr AdoptHandle(ZPHandle* h);
    // Reads the whole (open) file into an owned image.
    ZPErr LoadFrom(CFile* file);
    // Hands the image back without disposing it.
    ZPHandle DetachHandle();
    ZPHandle GetHandle() const { return m_image; }

private:
    void DropImage();
    ZPHandle m_image = 0;
    int32_t m_ownsImage = 0;
    int64_t m_position = 0;
    int64_t m_size = 0;
    char m_name[64] = {};
    char m_path[256] = {};
    int32_t m_kind = 0;
};

// ---------------------------------------------------------------------------------------------
// Whole-file reads.
// Finds name (in subfolder of base's folder, or in the standard locations) and reads at most
// 9,999 bytes into a new pointer block (plus a NUL with terminate).
ZPErr ZPReadSmallFile(char** outBlock, const unsigned char* name, const unsigned char* subfolder,
                      CFile* base, bool terminate);
// Reads the file (at most limit - 1 bytes when it is larger than limit) into a new pointer block;
// *outBlock is always replaced (freed first, null on failure).
ZPErr ZPReadWholeFile(CFile* file, char** outBlock, int32_t limit, bool terminate);
// Reads the file (or its resource fork) into an existing handle, resizing it.
ZPErr ZPReadFileIntoHandle(CFile* file, ZPHandle h, int32_t limit, bool terminate, bool resourceFork);

// ---------------------------------------------------------------------------------------------
// Disk-file read cache: process-wide 64 KB blocks keyed by file identity (device and inode).
enum : uint32_t { kZPCacheBlockSize = 65536, kZPCacheBlockLimit = 1024 };
struct ZPFileCacheStats {
    uint64_t blocksInUse;
    uint64_t blocksFree;
    uint64_t loads;   // blocks read from the system
    uint64_t hits;    // blocks found loaded
    uint64_t waits;   // times a task waited for another task's load
};
ZPFileCacheStats ZPGetFileCacheStats();
// Frees every idle block and gives the free list back to the heap (shut-down).
void DropAllBlocks();
// Soft limit in blocks (1024 by default; tests lower it).
void ZPSetFileCacheLimit(uint32_t blocks);
