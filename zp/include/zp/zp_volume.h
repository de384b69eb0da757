// Volumes, path routines, file-system errors and the file-operation executor.
//
// Volumes: the root volume "/" (number 1) and one logical volume per folder inside a folder
// "Volumes" (in the documents folder, else the program folder). "SkipVol" of section "MGSetup"
// hides the root volume when it holds "/". Paths use '/'.
#pragma once

#include "zp/zp_file.h"
#include "zp/zp_types.h"

#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Error texts and system errors.
const char* ZPFileErrorName(ZPErr code);
// Maps an errno value to a file-layer code (codes 4101-4128 pass unchanged); reports unexpected
// errors on the diagnostic channel (path may be null).
ZPErr MapOSError(int osError, const char* path);
void ReportOSError(int osError, bool traceback, const char* path);

// ---------------------------------------------------------------------------------------------
// Path routines. Buffers hold at most 255 characters plus the NUL.
// Joins name to folder (a '/' between them); null when the result would pass 254 characters.
char* ZPJoinPath(char* folder, const char* name);
// Drops a trailing '/' (never of the root "/").
void ZPTrimPath(char* path);
// Cuts the path at its last '/' (the root keeps its '/'); a path without one becomes empty.
void ZPCutToFolder(char* path);
// Splits a path into folder (trimmed) and last component (cut to 63 characters).
void ZPSplitPath(const char* path, char* outFolder, char* outName);
// Removes the characters a name may not hold: '/', NUL, and with the Windows set in mind
// < > | " * ? : and '\\' (the path flag keeps '/'). Looks at 63 (255 with the path flag) chars.
void ZPCleanName(char* text, bool pathFlag);
// Resource fork: the sidecar path "folder/._name"; data fork: unchanged. 4105 when too long.
ZPErr ZPForkPath(char* path, int32_t fork);
bool ZPPathExists(const char* path, bool onWorker);
bool ZPIsFolder(const char* path, bool onWorker);
// Builds folder/name.ext (defaults: the program folder and the program's name).
ZPErr ZPMakePath(char* out, const char* folder, const char* name, const char* extension);
// Replaces the file at to by the file at from (one rename; used to replace files safely).
ZPErr ZPReplaceFile(const char* from, const char* to);

// Standard folders.
ZPErr GetAppFolderPath(char* out, int32_t capacity);
ZPErr GetAppFileName(char* out, int32_t capacity, bool stripExtension);
ZPErr GetDocumentsFolder(char* out, int32_t capacity);
ZPErr GetTempFolder(char* out, int32_t capacity);
// Overrides the program folder (tests, command-line folder); null restores /proc/self/exe's.
void ZPSetAppFolderPath(const char* path);
// Macintosh type, creator and resource-fork size of a file (0 when it has no sidecar).
ZPErr GetAFPInfo(const char* path, int64_t* resSize, uint32_t* type, uint32_t* creator);

// ---------------------------------------------------------------------------------------------
// Volume table.
enum : int16_t { kZPNoVolume = int16_t(0x8000) };
ZPErr ZPGetVolumeOfPath(const char* path, int16_t* outVolume);
ZPErr ZPGetVolumeRoot(int16_t volume, char* out256);
int32_t ZPGetVolumeKind(int16_t volume);
int16_t ZPGetAppVolume();
ZPErr ZPGetNthVolume(int32_t index, int16_t* outVolume);
bool ZPIsVolumeOnline(int16_t volume);
ZPErr ZPGetVolumeName(int16_t volume, char* out256);
ZPErr ZPGetVolumeSpace(int16_t volume, uint32_t* freeKB, uint32_t* totalKB);
// Forgets the table so that the next use builds it again (tests).
void ZPResetVolumeTable();

// ---------------------------------------------------------------------------------------------
// File-operation executor: one system call (or a short sequence) per operation, run on a
// "Disk IO" worker while the task waits, or in place.
enum ZPFileOpCode : int32_t {
    kFileOpNone = 0,
    kFileOpCreate = 1,
    kFileOpOpen = 2,
    kFileOpSeek = 3,
    kFileOpRead = 4,
    kFileOpWrite = 5,
    kFileOpFlush = 6,
    kFileOpClose = 7,
    kFileOpSetEOF = 8,
    kFileOpFolderList = 9,
    kFileOpFindFirst = 10,
    kFileOpFindNext = 11,
    kFileOpFindClose = 12,
    kFileOpGetAFPInfo = 13,
    kFileOpVolInfo = 14,
    kFileOpMkDir = 15,
    kFileOpRmDir = 16,
    kFileOpSetInfo = 17,
    kFileOpDelete = 18,
    kFileOpIsDir = 19,
    kFileOpStat = 20,
    kFileOpMoveFile = 21,
    kFileOpCopyFile = 22,
    kFileOpFlushVol = 23,
};

struct ZPFileOp {
    int32_t code;
    int fd;               // in and out
    int64_t count;        // in: bytes to transfer; out: bytes transferred
    int32_t access;       // Open: O_* flags; Seek: whence; FindFirst: 1 folders only
    int32_t mode;         // Open/Create: permission bits
    int64_t position;     // Seek in/out, Read/Write offset, SetEOF length
    void* buffer;         // data, or the path
    const char* path2;    // MoveFile: the target
    void* dir;            // FindFirst/Next/Close: DIR*
    ZPFolderEntry* entry; // FindFirst/Next: out entry
    uint64_t dev, ino;    // Open/Stat: file identity
    int64_t mtimeNs;      // Open: modification and change times (nanoseconds), combined
    int64_t fileSize;     // Open: size
    int64_t times[2];     // SetInfo: access and modification times (seconds since the epoch)
    int32_t osError;      // errno of the call, 0 on success
};

const char* ZPFileOpName(int32_t code);
bool ZPIsExecutableFileOp(int32_t code);
// Runs the operation on the calling thread; returns the errno (0), or 4110 / 4125.
int32_t ZPFileOpExecute(ZPFileOp* op);
// Runs the operation as a work item on the "Disk IO" pool while the running task waits (in
// place when no task runs or useWorkers is off); returns the errno of the call.
int32_t ZPRunFileOp(ZPFileOp* op, bool useWorkers);

// ---------------------------------------------------------------------------------------------
// File-system helpers over the operations above, each run on a worker when useWorkers is set.

// Starts a search of the folder and gives its first entry ("." and ".." are passed over); with
// kListFoldersOnly in flags only folders. 4107 when the folder is empty; on any error the entry
// is zeroed and no search stays open.
ZPErr FindFirstEntry(const char* folder, bool useWorkers, ZPFindRecord* search, ZPFolderEntry* out, int32_t flags);
// The next entry of the search; 4107 at the end, which (like any error) ends the search.
ZPErr FindNextEntry(ZPFindRecord* search, ZPFolderEntry* out, bool useWorkers);
// Ends the search; 4125 for a null record or one that is not searching.
ZPErr FindEndEntry(ZPFindRecord* search, bool useWorkers);
// The entry of one path (without Macintosh information); 4105 when it does not exist.
ZPErr LookupEntry(const char* path, ZPFolderEntry* out, bool useWorkers);
// LookupEntry with the resource-fork size, type and creator.
ZPErr GetEntryInfoForPath(const char* path, ZPFolderEntry* out, bool useWorkers);
// The modification date of the path (seconds since 1904), 0 when it cannot be looked up.
uint32_t GetModDateForPath(const char* path, bool useWorkers);
// Moves the position of an open descriptor (modes kSeekBOF, kSeekREL, kSeekEOF); the new
// position, -1 on failure, 4125 for another mode.
int64_t SeekHandle(int handle, int64_t offset, int32_t mode, bool useWorkers);
// Run once at program start: reads the file layer's settings ("ReportMissing" of "MGSetup").
void FileSystemStartup();
// Whether missing folders are reported on the console ("ReportMissing"; read on first use when
// FileSystemStartup has not run).
bool FileSystemReportMissing();
