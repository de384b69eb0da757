// Memory of the runtime: the NH heap (ZPMalloc and kin, also behind the global operator new
// and delete), pointer blocks, relocatable memory handles, the scratch buffer pool and the
// chunked memory manager.
//
// Every allocation of this layer returns null (or 0, or a status code) when memory runs out;
// nothing here throws and nothing aborts. Callers report the failure as 1002 (or 4802 for
// handles). The global operator new is the exception, as C++ has it: its throwing forms throw
// std::bad_alloc, its std::nothrow forms return null.
//
// Each thread allocates from an arena of its own (16 arenas, each with its own lock); a block
// goes back to the arena it came from, whichever thread frees it.
#pragma once

#include "zp/zp_types.h"

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Status codes of the memory layer.
enum : ZPErr {
    kZPErrHandleParam = 4800,   // no source bytes, a range outside the data, a negative count
    kZPErrBadHandle = 4801,     // invalid handle, or the handle could not be locked
    kZPErrHandleNoMem = 4802,   // out of memory
    kZPErrHandleLocked = 4804,  // the handle is locked
};

// ---------------------------------------------------------------------------------------------
// NH heap. Blocks are 16-byte aligned. A request of 0 bytes gives a fixed non-null marker that
// may be freed, sized (0) and reallocated like null.
void* ZPMalloc(uint64_t size);
void* ZPCalloc(uint64_t count, uint64_t size);
// New size 0 frees the block and returns null; on failure returns null and leaves the block alone.
void* ZPRealloc(void* block, uint64_t size);
// 0, or 1 when the block was refused (not a live block of the heap; the refusal is logged).
int ZPFree(void* block);
// Size of a block as requested (the class size for blocks of 2 GB or more); 0 for null, the
// empty marker and pointers that are not live blocks.
uint64_t ZPMallocSize(const void* block);

// True when p is the start of a live NH heap block (membership test; never reads foreign memory).
// Always false in builds with ZR_SYSTEM_ALLOC.
bool nhIsHeapBlock(const void* p);
// True when the byte range [p, p + length) lies inside the caller's area of one live block.
bool nhIsInHeapBlock(const void* p, uint64_t length);

// Checkpoints and allocation tracking (leak reports).
uint32_t nhCheckpoint();
uint32_t ZPHeapWatchLevel();
void nhNewCheckpoint();
void nhStartTracking();
void nhStopTracking();
void nhReportLeaks(bool withTracebacks);
void nhDumpHeaps(bool listExtents, bool currentOnly);
// For tests of the crash path: takes every arena lock of the heap as a thread caught inside an
// allocation holds its own (so that any allocation of the calling thread after it waits for
// ever), then calls fn, which is not expected to return (a fault). Should it return, the locks
// are released.
void nhHoldHeapLocksForTest(void (*fn)());

struct nhStats {
    uint64_t heaps;
    uint64_t extents;
    uint64_t allocations;
    uint64_t systemAllocations;
    uint64_t systemBytes;
    uint64_t bytes;
};
// Sums of the arena counters; arena -1 sums all 16.
nhStats nhGetStats(int arena);

// Negative arguments leave the value as it is.
void nhSetChecks(int dumpBudget, int checkFreeLists, int tracebacks);
void nhSetFillMem(int on);
void nhSetWatch(uint64_t size, uint32_t count, bool traceback);
void nhSetNonSwapPercent(uint32_t percent);

// Hands the NH heap to OpenSSL (CRYPTO_set_mem_functions) and libxml2 (xmlMemSetup). Must run
// before either library allocates anything; returns false when a library refused (it had
// already allocated). Does nothing in builds with ZR_SYSTEM_ALLOC.
bool ZPInstallLibraryAllocators();

// ---------------------------------------------------------------------------------------------
// Pointer blocks: non-relocatable allocations. In checked mode ("CheckFree" in section "Debug")
// every block carries a guard header and footer that the free checks.
void* ZPNewPtr(uint64_t size);
void ZPDisposePtr(void* p);
template <class T>
inline void ZPDisposePtrAndClear(T*& p) {
    if (p) {
        ZPDisposePtr((void*)p);
        p = nullptr;
    }
}
inline void ZPDisposePtrAndClear(void** p) {
    if (p && *p) {
        ZPDisposePtr(*p);
        *p = nullptr;
    }
}
void CheckFreeMem(void* p);
// Plausibility test of a pointer (length 0 means 4). Never reads the memory: at the higher
// levels of "HeapChecks" the range must lie inside a live heap block.
bool ZPIsValidPtr(const void* p, uint64_t length);

// 64-bit pointer lookup table: 32-bit keys for pointers where only a 32-bit number fits.
uint32_t ZPPtr64Reserve(void* p);
void* ZPPtr64Lookup(uint32_t key);
void ZPPtr64Release(uint32_t key);
void ZPPtr64Compact();

// ---------------------------------------------------------------------------------------------
// Memory handles. A handle is a number standing for a relocatable block; 0 is no handle.
// The low 32 bits read 0x5sssiiii (tag 5, low 8 bits of the serial, 20-bit slot index); the
// upper bits carry the rest of a 32-bit serial, so a stale handle of a reissued slot is caught.
// Keep handles in variables of type ZPHandle.
typedef uint64_t ZPHandle;

ZPHandle ZPNewHandle64(uint64_t size);
ZPHandle ZPNewHandle(uint32_t size);
ZPHandle ZPNewHandleClear(uint64_t size);
// Pointer to the data (a non-null dummy for size 0) that stays put until the matching unlock;
// null for 0, an invalid or purged handle. state (optional) gets the flags before this lock.
void* ZPLockHandle(ZPHandle h, uint8_t* state = nullptr);
void ZPUnlockHandle(ZPHandle h, uint8_t state = 0);
// Frees the handle and sets the variable to 0. A locked handle keeps its data until its last
// unlock (the variable is still cleared, the slot is released then) and the call gives 4804.
ZPErr ZPDisposeHandle(ZPHandle& h);
ZPErr ZPSetHandleSize64(ZPHandle h, uint64_t size);
ZPErr ZPSetHandleSize(ZPHandle h, uint32_t size);
uint64_t ZPGetHandleSize64(ZPHandle h);
uint32_t ZPGetHandleSize(ZPHandle h);
uint32_t ZPHandleSize(ZPHandle h);
ZPHandle ZPHandToHand(ZPHandle h);
// Status 0, 4801 (lock failed; *out = 0) or 4802.
ZPErr ZPPtrToHandle(const void* data, ZPHandle* out, uint64_t size);
ZPErr ZPSetHandleData(const void* data, ZPHandle h, uint64_t size);
ZPErr ZPAppendToHandle(const void* data, ZPHandle h, uint64_t length);
ZPErr ZPGetHandleData64(ZPHandle h, void* buffer, uint64_t* length);
ZPErr ZPGetHandleData(ZPHandle h, void* buffer, uint32_t* length);
ZPErr ZPDeleteHandleBytes(ZPHandle h, uint64_t offset, int64_t count);
bool ZPIsHandleLocked(ZPHandle h);
void ZPMarkHandlePurgeable(ZPHandle h);
bool ZPPurgeHandles(uint64_t bytesWanted);
bool ZPIsHandlePurged(ZPHandle h);
ZPErr ZPReallocateHandle(ZPHandle h, uint64_t size);
// True when h is a live handle (no message).
bool ZPIsValidHandle(ZPHandle h);

struct ZPHandleStats {
    uint32_t slots;      // slots in the table
    uint32_t inUse;      // handles in use
    uint32_t locked;     // handles with a lock count above 0
    uint32_t purged;     // handles whose data was purged
    uint64_t dataBytes;  // sum of the sizes of handles in use
};
ZPHandleStats ZPGetHandleStats();
// Writes one line per handle in use (number, size, lock count, flags) through out, or to the
// console when out is null.
void ZPDumpHandles(void (*out)(const char* text));

// Reads the memory settings ("CheckFree", "HeapChecks", "HeapTracebacks", "HeapLocks",
// "TrackLockers" of section "Debug") on first use; ZPMarkHeapSettingsUnread makes the next call
// read all but "CheckFree" again (after the configuration files have been read).
void ZPReadHeapSettings();
void ZPMarkHeapSettingsUnread();

// ---------------------------------------------------------------------------------------------
// Scratch buffer pool: 8000-byte buffers borrowed for a moment by any thread.
enum : uint32_t { kZPPoolBufferSize = 8000 };
char* ZPGetPoolBuffer(int* token);
void ZPReleasePoolBuffer(int* token);

// ---------------------------------------------------------------------------------------------
// Chunked memory manager: blocks of one size from chunks of a fixed number of blocks.
class CISMemoryChunk {
public:
    CISMemoryChunk(int blocksPerChunk, uint64_t blockSize);
    ~CISMemoryChunk();
    CISMemoryChunk(const CISMemoryChunk&) = delete;
    CISMemoryChunk& operator=(const CISMemoryChunk&) = delete;

    void* MallocBlock();
    void FreeBlock(void* block);
    void NewChunk();

    // "SET_DisableChunkedMemoryManager": when set, every manager passes requests to the heap.
    static void SetDisabled(bool disabled);
    static bool IsDisabled();

private:
    struct BlockHeader;
    struct ChunkHeader;
    const void* m_id;
    int32_t m_blocksPerChunk;
    uint64_t m_blockSize;
    BlockHeader* m_freeHead;
    ChunkHeader* m_chunkHead;
    int8_t m_mode;  // -1 not yet used, 0 chunks, 1 heap (the switch as it stood at first use)
};
