// Shared internals of the file layer.
#pragma once

#include "zp/zp_file.h"

#include <ctime>
#include <string>
#include <sys/stat.h>

constexpr int32_t kADForkOffset = 82;  // resource fork inside a sidecar we write

// Path of a shell folder (1 documents, 2 local data, 3 roaming data, 4 common data); empty when
// the folder does not exist.
std::string ZPShellFolder(int32_t kind);
void ZPMakeAppleDoubleHeader(uint8_t* out82, uint32_t type, uint32_t creator, uint32_t forkLength);
ZPErr ZPReadAppleDouble(int fd, uint32_t* type, uint32_t* creator, int64_t* forkOffset, int64_t* forkLength);
ZPErr ZPWriteTypeCreator(const char* path, uint32_t type, uint32_t creator);
void ZPFillFolderEntry(ZPFolderEntry* e, const char* name, const struct stat& st);
time_t ZPFrom1904(uint32_t secs);

// Read cache (filecache.cpp).
ZPErr ZPCachedReadAt(CDiskFile* file, void* buffer, int64_t* length, int64_t offset, int32_t mode);
ZPErr ZPCachedWriteAt(CDiskFile* file, const void* buffer, int64_t length, int64_t offset, int32_t mode);
void DropFileBlocks(CDiskFile* file);
void ZPCacheFileOpened(CDiskFile* file, int64_t mtimeNs, int64_t size);

// Runs fn(arg) as a work item on the "Disk IO" pool while the task waits (in place when no task
// runs or useWorkers is off); returns fn's result.
int32_t ZPRunBlocking(int32_t (*fn)(void*), void* arg, bool useWorkers);
// Stat of a path on a worker: 0 and the entry, or the errno.
int32_t ZPStatPath(const char* path, struct stat* st, bool useWorkers);
