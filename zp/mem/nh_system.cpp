// The heap entry points over the system allocator, for builds with ZR_SYSTEM_ALLOC (sanitizers,
// valgrind): every block is a malloc block the tools can see.
#include "zp/zp_mem.h"

#include "mem/mem_internal.h"

#if ZR_SYSTEM_ALLOC

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace {
// Requests above this fail at once, as with the NH heap (the sanitizers would report them).
constexpr uint64_t kMaxRequest = 1ull << 46;
// A request of 0 bytes gives this marker.
alignas(16) const char g_emptyBlock[16] = "BAD";
inline bool IsMarker(const void* p) { return p == g_emptyBlock; }
}  // namespace

void* ZPMalloc(uint64_t size) {
    if (size == 0) return (void*)g_emptyBlock;
    if (size > kMaxRequest) return nullptr;
    return malloc(size);
}

void* ZPCalloc(uint64_t count, uint64_t size) {
    if (count && size > UINT64_MAX / count) return nullptr;
    if (count * size == 0) return (void*)g_emptyBlock;
    if (count * size > kMaxRequest) return nullptr;
    return calloc(count, size);
}

void* ZPRealloc(void* block, uint64_t size) {
    if (IsMarker(block)) block = nullptr;
    if (size == 0) {
        free(block);
        return nullptr;
    }
    if (size > kMaxRequest) return nullptr;
    return realloc(block, size);
}

int ZPFree(void* block) {
    if (!block || IsMarker(block)) return 0;
    free(block);
    return 0;
}

uint64_t ZPMallocSize(const void* block) {
    if (!block || IsMarker(block)) return 0;
    return malloc_usable_size(const_cast<void*>(block));
}

bool nhIsHeapBlock(const void*) { return false; }
// The system allocator holds no locks of ours: the function runs as it is.
void nhHoldHeapLocksForTest(void (*fn)()) { fn(); }
bool nhIsInHeapBlock(const void*, uint64_t) { return false; }
namespace zpmem {
bool nhIsInHeapSlot(const void*, uint64_t) { return false; }
AllocSiteScope::AllocSiteScope(void*) : outer(false) {}
AllocSiteScope::~AllocSiteScope() {}
}  // namespace zpmem

uint32_t nhCheckpoint() { return 0; }
uint32_t ZPHeapWatchLevel() { return 0; }
void nhNewCheckpoint() {}
void nhStartTracking() {}
void nhStopTracking() {}
void nhReportLeaks(bool) { zpmem::MemConsole("Allocation tracking is not available with the system allocator.\n"); }
void nhDumpHeaps(bool, bool) { zpmem::MemConsole("Heap listing is not available with the system allocator.\n"); }
nhStats nhGetStats(int) { return nhStats{}; }
void nhSetChecks(int, int, int) {}
void nhSetFillMem(int) {}
void nhSetWatch(uint64_t, uint32_t, bool) {}
void nhSetNonSwapPercent(uint32_t) {}
uint64_t zpmem::nhTrimCaches() { return 0; }
bool ZPInstallLibraryAllocators() { return true; }

#endif
