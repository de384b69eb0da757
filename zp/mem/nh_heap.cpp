// The NH heap: the program's general-purpose allocator.
//
// Memory comes from the operating system in extents of at least 64 KB, each aligned to 64 KB.
// Every request is served from a heap of equal-sized slots, one heap per size class and arena.
// A slot is a 16-byte header (signature, size, extent) followed by the caller's bytes; free
// slots are chained in a doubly linked list per extent, kept in the first bytes of the caller's
// area.
//
// A two-level map from 64 KB granules to extents tells whether an address belongs to the heap,
// so a pointer handed to ZPFree is checked by membership before any of its bytes is read.
#include "zp/zp_mem.h"

#include "mem/mem_internal.h"
#include "mem/nh_track.h"

#if !ZR_SYSTEM_ALLOC

#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

using namespace zpmem;

namespace zpmem {

std::recursive_mutex g_trackLock;
nhTrackRecord* g_trackTable = nullptr;
uint32_t g_trackHighest = 0;
uint32_t g_notTracked = 0;
thread_local bool t_inTracking = false;

}  // namespace zpmem

namespace {

// ---------------------------------------------------------------------------------------------
// Constants and records.

constexpr uint32_t kSlotInUse = 212991228;
constexpr uint32_t kFreeWord = 0x45455246;  // the letters "FREE" in memory order
constexpr uint32_t kFreeMark = 0x0CB1EEFB;
constexpr uint32_t kHeapSig = 0xBAACF001;
constexpr uint32_t kExtSig = 0xBAACFE01;
constexpr uint32_t kArenaSig = 0x74736E49;  // "Inst"
constexpr uintptr_t kDamaged = 0xFF44414245454246ull;

constexpr int kArenaMax = 16;
constexpr int kIndexedClasses = 1024;
constexpr uint64_t k64K = 65536;
constexpr uint64_t k1M = 1048576;
constexpr uint64_t kMaxRequest = 1ull << 46;
// Freed extents are kept for reuse with their pages: a load that comes and goes (a listing
// built and dropped per command, a connection's buffers per short session) takes them again
// without a system call, without faulting fresh pages in, and without the page-table flush
// across every processor that giving pages back costs. The caches are bounded; the pages of
// cached extents past the warm mark go back to the system only from nhTrimCaches (the idle
// kernel calls it), never on a free.
constexpr int kCacheMax = 256;
constexpr int kOtherCacheMax = 64;
constexpr uint64_t kOtherCacheLimit = 16 * 1048576;   // largest extent kept
constexpr uint64_t kOtherCacheBytes = 32 * 1048576;   // all other-size extents of an arena
// Cached bytes of an arena that keep their pages after a trim.
constexpr uint64_t kWarmBytes = 8 * 1048576;
constexpr uint16_t kHeapIndexed = 1;

struct nhExtent;
struct nhHeap;
struct nhArena;

// The arena lock: held for a few list operations (rarely across a system call), so a spin of a
// single exchange, then yielding, costs less than a mutex's two atomic operations per use.
class nhSpinLock {
public:
    bool try_lock() {
        return fState.load(std::memory_order_relaxed) == 0 && fState.exchange(1, std::memory_order_acquire) == 0;
    }
    void lock() {
        for (int spins = 0;;) {
            if (fState.exchange(1, std::memory_order_acquire) == 0) return;
            while (fState.load(std::memory_order_relaxed) != 0) {
                if (++spins < 200)
                    __builtin_ia32_pause();
                else
                    sched_yield();
            }
        }
    }
    void unlock() { fState.store(0, std::memory_order_release); }

private:
    std::atomic<uint32_t> fState{0};
};

// Whether the process may order other threads' memory accesses with membarrier(2); until it
// has, no arena lock is biased.
std::atomic<int> g_barrierState{0};  // 0 not asked, 1 available, 2 not available

bool RegisterBarrier() {
    long q = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    return q > 0 && (q & MEMBARRIER_CMD_PRIVATE_EXPEDITED) &&
           syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

// Makes every running thread of the process pass a full memory barrier.
void BarrierOnAllThreads() {
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) return;
    // A process made by fork() must register again.
    if (RegisterBarrier() && syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) return;
    abort();  // a biased lock cannot be taken safely: never expected once registration worked
}

thread_local char t_lockToken;  // its address names the thread to the arena locks

// An arena's lock. An arena normally serves one thread, which then takes and releases it
// without an atomic read-modify-write: once that thread has taken the lock many times in a
// row unopposed, the lock is biased to it, and it only marks itself busy. Any other thread
// takes the spin lock, withdraws the bias, makes the owner's busy mark visible with a
// process-wide barrier and waits for it to clear; the owner sees the withdrawn bias and falls
// back to the spin lock. The bias returns after another run of unopposed uses.
class nhArenaLock {
public:
    bool try_lock() {
        if (IsOwner()) {
            if (OwnerFast()) return true;
            if (!fSpin.try_lock()) return false;
            OwnerSlowTaken();
            return true;
        }
        // Another thread's biased arena is left alone when looking for a free one.
        if (fBiased.load(std::memory_order_relaxed) || !fSpin.try_lock()) return false;
        ForeignTaken();
        return true;
    }
    void lock() {
        if (IsOwner()) {
            if (OwnerFast()) return;
            fSpin.lock();
            OwnerSlowTaken();
            return;
        }
        fSpin.lock();
        ForeignTaken();
    }
    void unlock() {
        if (IsOwner() && fOwnerFast.load(std::memory_order_relaxed)) {
            fOwnerFast.store(false, std::memory_order_relaxed);
            fBusy.store(0, std::memory_order_release);
            return;
        }
        fSpin.unlock();
    }
    // A thread alone at the arena owns its lock (null: nobody); it claims it while holding it.
    void SetOwner(const void* token) { fOwner.store(token, std::memory_order_relaxed); }
    // The owner leaves (its thread ends): the bias goes with it, so the next thread seated
    // here is not turned away as if the arena were another thread's.
    void DropOwner() {
        if (!IsOwner()) return;
        fBiased.store(false, std::memory_order_relaxed);
        fOwner.store(nullptr, std::memory_order_relaxed);
    }
    const void* Owner() const { return fOwner.load(std::memory_order_relaxed); }
    // After fork() only the forking thread exists: no bias, no owner but that thread's.
    void ResetAfterFork(const void* token) {
        const bool mine = fOwner.load(std::memory_order_relaxed) == token;
        // An owner caught inside by the fork left the arena half changed: in the child the
        // arena stays locked, as it would had that owner held the spin lock.
        const bool caughtInside = !mine && fBusy.load(std::memory_order_relaxed);
        fBiased.store(false, std::memory_order_relaxed);
        fBusy.store(0, std::memory_order_relaxed);
        fOwnerFast.store(false, std::memory_order_relaxed);
        fRun = 0;
        if (!mine) fOwner.store(nullptr, std::memory_order_relaxed);
        if (caughtInside) fSpin.try_lock();
    }

private:
    static constexpr uint32_t kRebias = 1024;  // unopposed slow uses before the bias returns

    bool IsOwner() const { return fOwner.load(std::memory_order_relaxed) == &t_lockToken; }
    bool OwnerFast() {
        if (!fBiased.load(std::memory_order_relaxed)) return false;
        fBusy.store(1, std::memory_order_relaxed);
        // Only the compiler is held back here: a withdrawing thread's process-wide barrier
        // orders this store before its read of the busy mark.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (fBiased.load(std::memory_order_relaxed)) {
            fOwnerFast.store(true, std::memory_order_relaxed);
            return true;
        }
        fBusy.store(0, std::memory_order_release);
        return false;
    }
    void OwnerSlowTaken() {
        if (++fRun >= kRebias && g_barrierState.load(std::memory_order_relaxed) == 1) {
            fRun = 0;
            fBiased.store(true, std::memory_order_relaxed);
        }
    }
    void ForeignTaken() {
        fRun = 0;
        if (!fBiased.load(std::memory_order_relaxed)) return;
        fBiased.store(false, std::memory_order_relaxed);
        BarrierOnAllThreads();
        // The owner may have been preempted inside: spin a little, then give way to it.
        for (int spins = 0; fBusy.load(std::memory_order_acquire);) {
            if (++spins < 200)
                __builtin_ia32_pause();
            else
                sched_yield();
        }
    }

    nhSpinLock fSpin;
    std::atomic<const void*> fOwner{nullptr};
    std::atomic<bool> fBiased{false};
    std::atomic<uint32_t> fBusy{0};
    std::atomic<bool> fOwnerFast{false};  // the owner holds it through the bias (only the owner writes it)
    uint32_t fRun = 0;        // under the spin lock
};

struct nhSlot {
    uint32_t signature;
    uint32_t size;
    nhExtent* extent;
    // The caller's area; while free its first 16 bytes hold the free-list links.
    nhSlot* nextFree;
    nhSlot* prevFree;
};
constexpr uint64_t kSlotHeader = 16;

struct nhExtent {
    nhExtent* next;
    nhExtent* prev;
    nhHeap* heap;
    nhSlot* freeHead;
    nhSlot* freeTail;
    uint32_t created;
    uint32_t modified;
    uint32_t inUse;
    // Slots are formatted on first use: those below laidOut are in use or on the free list,
    // the others (never handed out since the extent was taken) come first, in address order.
    uint32_t laidOut;
    uint32_t signature;
    uint32_t slots;  // slots that fit in this extent
};
static_assert(sizeof(nhExtent) == 64);

struct nhHeap {
    nhHeap* nextHeap;
    nhHeap* nextLarge;
    nhExtent* lastExtent;
    uint64_t totalBytes;
    uint64_t extentSize;
    uint64_t itemSize;
    uint64_t slotSize;
    uint64_t capacity;
    uint64_t slotsPerExtent;
    uint64_t inUse;
    uint64_t bytesInUse;
    uint32_t signature;
    uint16_t extentCount;
    uint16_t flags;
    nhArena* arena;
    uint64_t slotReciprocal;  // floor(2^64 / slot size) + 1: offsets in an extent divide by a multiply
    char pad[192 - 112];
    nhExtent first;
};
static_assert(offsetof(nhHeap, first) == 192);

struct nhArena {
    uint32_t signature;
    uint32_t cached;
    void* cache[kCacheMax];
    bool cacheWarm[kCacheMax];
    std::atomic<uint64_t> warmBytes;  // of the cached extents that kept their pages (read by the trim unlocked)
    // Extents of other sizes kept for reuse too: a class whose every block is an extent of its
    // own would otherwise map and unmap memory on each allocation.
    uint32_t otherCached;
    uint64_t otherBytes;
    struct {
        void* p;
        uint64_t size;
        bool warm;
    } otherCache[kOtherCacheMax];
    nhHeap* classes[kIndexedClasses];
    nhHeap* large;
    nhHeap* all;
    nhStats counts;  // this arena's share of what nhGetStats reports
    int index;
    nhArenaLock lock;
};

// ---------------------------------------------------------------------------------------------
// Global state. Everything is constant-initialised, so the heap works before any static
// constructor has run.

nhArena g_arenas[kArenaMax];
std::atomic<int> g_arenaSetup{0};  // 0 not yet, 1 under way, 2 done
// Every arena is used: a thread allocates from the arena it was given at its first
// allocation, the one fewest live threads use (ties dealt in turn), so threads do not meet
// on one lock.
constexpr int g_arenaCount = kArenaMax;
std::atomic<uint32_t> g_arenaNext{0};
std::atomic<uint32_t> g_arenaThreads[kArenaMax];  // live threads seated at each arena
thread_local int t_arena = -1;

void FlushThreadCache();
thread_local bool t_cacheOff = false;  // the thread is ending: its frees take the arena lock

// Gives the thread's seat back when it ends (its blocks stay where they are).
struct ArenaSeat {
    int index = -1;
    ~ArenaSeat() {
        if (index < 0) return;
        FlushThreadCache();
        t_cacheOff = true;
        g_arenas[index].lock.DropOwner();
        g_arenaThreads[index].fetch_sub(1, std::memory_order_relaxed);
    }
};
thread_local ArenaSeat t_seat;

int SeatThread() {
    uint32_t start = g_arenaNext.fetch_add(1, std::memory_order_relaxed);
    int best = int(start % g_arenaCount);
    for (int i = 1; i < g_arenaCount; ++i) {
        int a = int((start + i) % g_arenaCount);
        if (g_arenaThreads[a].load(std::memory_order_relaxed) < g_arenaThreads[best].load(std::memory_order_relaxed))
            best = a;
    }
    g_arenaThreads[best].fetch_add(1, std::memory_order_relaxed);
    t_seat.index = best;
    t_arena = best;
    return best;
}

std::atomic<uint64_t> g_systemMemory{0};
uint64_t g_nonSwapLimit = 0;
bool g_nonSwapComputed = false;
bool g_lockingAllowed = true;

// Settings.
std::atomic<int> g_settingsState{0};  // 0 unread, 1 being read, 2 read
int g_dumpBudget = 10;
int g_checkFreeLists = 0;
int g_tracebacks = 1;
std::atomic<int> g_fillMem{-1};  // -1: not yet read from "heap.ini"

// Watch.
uint64_t g_watchSize = 0;
std::atomic<uint32_t> g_watchCount{0};
bool g_watchTraceback = false;
thread_local bool t_inWatch = false;

// Checkpoints and tracking.
std::atomic<uint32_t> g_checkpoint{0};
std::atomic<bool> g_tracking{false};
uint32_t* g_trackIndex = nullptr;        // block address -> record index + 1, open addressing
constexpr uint32_t kTrackIndexSize = 65536;
uint32_t g_trackFree = 0;
uint32_t g_trackHigh = 0;
uint32_t g_trackInUse = 0;
thread_local int t_siteDepth = 0;
thread_local void* t_site = nullptr;

// The empty-block marker.
alignas(16) const char g_emptyBlock[16] = "BAD";
inline bool IsMarker(const void* p) { return p == (const void*)g_emptyBlock; }

// ---------------------------------------------------------------------------------------------
// Granule map: 64 KB granules of the 47-bit user address space -> extent header.

constexpr int kGranuleShift = 16;
constexpr int kLeafBits = 16;
constexpr size_t kRootSize = size_t(1) << (47 - kGranuleShift - kLeafBits);
std::atomic<std::atomic<nhExtent*>*> g_mapRoot[kRootSize];
std::mutex g_mapLock;

std::atomic<nhExtent*>* MapLeaf(uintptr_t a, bool create) {
    size_t r = a >> (kGranuleShift + kLeafBits);
    std::atomic<nhExtent*>* leaf = g_mapRoot[r].load(std::memory_order_acquire);
    if (leaf || !create) return leaf;
    std::lock_guard<std::mutex> lock(g_mapLock);
    leaf = g_mapRoot[r].load(std::memory_order_acquire);
    if (!leaf) {
        void* m = mmap(nullptr, sizeof(std::atomic<nhExtent*>) << kLeafBits, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return nullptr;
        leaf = (std::atomic<nhExtent*>*)m;
        g_mapRoot[r].store(leaf, std::memory_order_release);
    }
    return leaf;
}

bool MapSet(void* start, uint64_t size, nhExtent* e) {
    for (uintptr_t a = uintptr_t(start); a < uintptr_t(start) + size; a += k64K) {
        std::atomic<nhExtent*>* leaf = MapLeaf(a, e != nullptr);
        if (!leaf) return false;
        std::atomic<nhExtent*>& slot = leaf[(a >> kGranuleShift) & ((1u << kLeafBits) - 1)];
        // An extent taken again from a cache usually finds itself already there: leave the
        // line alone, it is shared with the granules of other threads' extents.
        if (slot.load(std::memory_order_relaxed) != e) slot.store(e, std::memory_order_release);
    }
    return true;
}

inline nhExtent* MapGet(const void* p) {
    uintptr_t a = uintptr_t(p);
    if (a >> 47) return nullptr;
    std::atomic<nhExtent*>* leaf = g_mapRoot[a >> (kGranuleShift + kLeafBits)].load(std::memory_order_acquire);
    if (!leaf) return nullptr;
    return leaf[(a >> kGranuleShift) & ((1u << kLeafBits) - 1)].load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------------------------
// Extent geometry.

inline bool IsFirstExtent(const nhExtent* e) { return e == &e->heap->first; }
inline char* MappingOf(nhExtent* e) { return IsFirstExtent(e) ? (char*)e->heap : (char*)e; }
inline char* SlotsBegin(nhExtent* e) { return (char*)e + sizeof(nhExtent); }
// The end of the formatted slots: nothing past it was handed out since the extent was taken.
inline char* SlotsEnd(nhExtent* e) { return SlotsBegin(e) + uint64_t(e->laidOut) * e->heap->slotSize; }

// Offset within the extent's slots rounded down to a slot boundary. Offsets are below 2^32
// for every extent up to 4 GB, where the multiply by the reciprocal is exact.
inline uint64_t SlotFloor(const nhHeap* h, uint64_t off) {
    if (off >> 32) return off - off % h->slotSize;
    uint64_t q = uint64_t((unsigned __int128)off * h->slotReciprocal >> 64);
    return q * h->slotSize;
}

// The slot that contains p, or null when p is outside the extent's slots.
inline nhSlot* SlotContaining(nhExtent* e, const void* p) {
    char* begin = SlotsBegin(e);
    if ((const char*)p < begin || (const char*)p >= SlotsEnd(e)) return nullptr;
    uint64_t off = uint64_t((const char*)p - begin);
    return (nhSlot*)(begin + SlotFloor(e->heap, off));
}

// A sound extent of a sound heap (both are mapped as long as the map names them).
inline bool ExtentSound(nhExtent* e) {
    return e && e->signature == kExtSig && e->heap && e->heap->signature == kHeapSig;
}

// ---------------------------------------------------------------------------------------------
// Settings.

void ReadSettings() {
    int expected = 0;
    if (!g_settingsState.compare_exchange_strong(expected, 1)) return;
    // Allocations made by the settings reader itself see the defaults.
    g_dumpBudget = MemReadSettingInt("MGSetup", "HeapDumps", g_dumpBudget);
    g_checkFreeLists = MemReadSettingInt("MGSetup", "CheckFreeLists", g_checkFreeLists);
    g_tracebacks = MemReadSettingInt("MGSetup", "HeapTracebacks", g_tracebacks);
    if (g_checkFreeLists)
        MemDiag("Warning: Heap free list validation is enabled.  Performance may be affected.");
    g_settingsState.store(2);
}

inline void EnsureSettings() {
    if (g_settingsState.load(std::memory_order_relaxed) == 0) ReadSettings();
}

inline bool FillMemOn() {
    int f = g_fillMem.load(std::memory_order_relaxed);
    if (f == -1 && MemSettingsBusy()) return false;  // read later, outside the settings reader
    if (f < 0) {
        int expected = -1;
        g_fillMem.compare_exchange_strong(expected, -2);
        if (expected == -1) {
            int v = MemReadHeapIniInt("Debug", "FillMem", 0);
            int cur = -2;
            g_fillMem.compare_exchange_strong(cur, v ? 1 : 0);
        }
        f = g_fillMem.load(std::memory_order_relaxed);
    }
    return f > 0;
}

void HeapTraceback() {
    if (g_tracebacks) MemTraceback();
}

// Hex dump of 512 bytes around p, clipped to the extent's mapping, while the budget lasts.
void DumpAround(nhExtent* e, const void* p, bool fromStart) {
    if (g_dumpBudget <= 0 || !e || !e->heap) return;
    g_dumpBudget--;
    char* lo = MappingOf(e);
    char* hi = lo + e->heap->extentSize;
    char* from = fromStart ? (char*)e : (char*)p - 256;
    char* to = from + 512;
    if (from < lo) from = lo;
    if (to > hi) to = hi;
    if (from < to) MemDumpMemory(from, size_t(to - from));
}

// ---------------------------------------------------------------------------------------------
// Arenas.

__attribute__((noinline)) void SetupArenasOnce() {
    int expected = 0;
    if (g_arenaSetup.compare_exchange_strong(expected, 1)) {
        for (int i = 0; i < kArenaMax; ++i) {
            g_arenas[i].signature = kArenaSig;
            g_arenas[i].index = i;
        }
        g_barrierState.store(RegisterBarrier() ? 1 : 2, std::memory_order_relaxed);
        pthread_atfork(nullptr, nullptr, [] {
            for (nhArena& a : g_arenas) a.lock.ResetAfterFork(&t_lockToken);
        });
        g_arenaSetup.store(2, std::memory_order_release);
    } else {
        while (g_arenaSetup.load(std::memory_order_acquire) != 2) {
        }
    }
}

inline void SetupArenas() {
    if (g_arenaSetup.load(std::memory_order_acquire) != 2) SetupArenasOnce();
}

nhArena* LockSomeArena() {
    SetupArenas();
    int start = t_arena;
    if (start < 0) start = SeatThread();
    nhArena* chosen = nullptr;
    for (int i = 0; i < g_arenaCount && !chosen; ++i) {
        nhArena* a = &g_arenas[(start + i) % g_arenaCount];
        if (a->lock.try_lock()) chosen = a;
    }
    if (!chosen) {
        chosen = &g_arenas[start];
        chosen->lock.lock();
    }
    // A thread alone at its arena owns the arena's lock (claimed while holding it, so no
    // bias is in force).
    if (chosen == &g_arenas[start] && !chosen->lock.Owner() &&
        g_arenaThreads[start].load(std::memory_order_relaxed) == 1)
        chosen->lock.SetOwner(&t_lockToken);
    MemDeferBegin();
    return chosen;
}

inline void UnlockArena(nhArena* a) {
    a->lock.unlock();
    MemDeferEnd();
}

struct ArenaGuard {
    nhArena* a;
    explicit ArenaGuard(nhArena* arena) : a(arena) {
        a->lock.lock();
        MemDeferBegin();
    }
    ~ArenaGuard() { UnlockArena(a); }
    ArenaGuard(const ArenaGuard&) = delete;
    ArenaGuard& operator=(const ArenaGuard&) = delete;
};

// ---------------------------------------------------------------------------------------------
// System memory.

void ComputeNonSwapLimit(uint32_t percent) {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    uint64_t phys = (pages > 0 && page > 0) ? uint64_t(pages) * uint64_t(page) : 0;
    uint64_t addr = 1ull << 47;
    g_nonSwapLimit = (std::min(phys, addr) / 100) * percent;
    g_nonSwapComputed = true;
}

void LockInMemory(void* p, uint64_t s) {
    if (!g_nonSwapComputed) ComputeNonSwapLimit(0);
    if (!g_lockingAllowed || g_nonSwapLimit < g_systemMemory.load()) return;
    if (mlock(p, s - 4) == 0) return;
    // Raise the locked-memory limit to the next 8 MB step above what we hold, then try once more.
    struct rlimit rl;
    if (getrlimit(RLIMIT_MEMLOCK, &rl) == 0) {
        rlim_t target = (g_systemMemory.load() + s + 0xFFFFFF) & ~rlim_t(0x7FFFFF);
        if (rl.rlim_cur < target) {
            rl.rlim_cur = std::min<rlim_t>(target, rl.rlim_max);
            setrlimit(RLIMIT_MEMLOCK, &rl);
        }
    }
    if (mlock(p, s - 4) != 0) g_lockingAllowed = false;
}

inline void AddWarm(nhArena* a, int64_t d) {
    a->warmBytes.store(a->warmBytes.load(std::memory_order_relaxed) + uint64_t(d), std::memory_order_relaxed);
}

// A 64 KB-aligned mapping of s bytes (s a multiple of 64 KB), or null.
void* TakeExtent(nhArena* a, uint64_t s) {
    if (s == k64K && a->cached > 0) {
        --a->cached;
        if (a->cacheWarm[a->cached]) AddWarm(a, -int64_t(s));
        return a->cache[a->cached];
    }
    if (s != k64K && s <= kOtherCacheLimit) {
        for (uint32_t i = a->otherCached; i-- > 0;) {
            if (a->otherCache[i].size != s) continue;
            void* p = a->otherCache[i].p;
            if (a->otherCache[i].warm) AddWarm(a, -int64_t(s));
            a->otherBytes -= s;
            // The order of the others is kept: the oldest stay in front, where the trim starts.
            memmove(&a->otherCache[i], &a->otherCache[i + 1], (a->otherCached - i - 1) * sizeof a->otherCache[0]);
            --a->otherCached;
            return p;
        }
    }
    uint64_t span = s + k64K;
    void* m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    uintptr_t start = (uintptr_t(m) + k64K - 1) & ~uintptr_t(k64K - 1);
    if (start > uintptr_t(m)) munmap(m, start - uintptr_t(m));
    uintptr_t end = uintptr_t(m) + span;
    if (end > start + s) munmap((void*)(start + s), end - (start + s));
    g_systemMemory.fetch_add(s);
    LockInMemory((void*)start, s);
    return (void*)start;
}

void UnmapExtent(void* p, uint64_t s) {
    MapSet(p, s, nullptr);
    munlock(p, s - 4);
    if (munmap(p, s) == 0) g_systemMemory.fetch_sub(s);
}

// The granule map keeps naming a cached extent (its signature says it is free, so pointers
// into it are refused all the same); it forgets the extent only when it is unmapped. A cached
// extent keeps its pages until a trim finds the arena's cache past its warm mark.
void GiveBackExtent(nhArena* a, void* p, uint64_t s) {
    if (s == k64K && a->cached < kCacheMax) {
        a->cacheWarm[a->cached] = true;
        a->cache[a->cached++] = p;
        AddWarm(a, int64_t(s));
        return;
    }
    if (s != k64K && s <= kOtherCacheLimit) {
        // Full: the oldest goes, so what a load uses now stays.
        while (a->otherCached > 0 && (a->otherCached == kOtherCacheMax || a->otherBytes + s > kOtherCacheBytes)) {
            auto& old = a->otherCache[0];
            if (old.warm) AddWarm(a, -int64_t(old.size));
            a->otherBytes -= old.size;
            UnmapExtent(old.p, old.size);
            memmove(&a->otherCache[0], &a->otherCache[1], (a->otherCached - 1) * sizeof a->otherCache[0]);
            --a->otherCached;
        }
        if (a->otherBytes + s <= kOtherCacheBytes) {
            a->otherCache[a->otherCached] = {p, s, true};
            a->otherCached++;
            a->otherBytes += s;
            AddWarm(a, int64_t(s));
            return;
        }
    }
    UnmapExtent(p, s);
}

// Under the arena lock: the pages of the oldest cached extents go back to the system (their
// first page, with the signature, stays) until what keeps its pages is within the warm mark.
// Answers the bytes given back.
uint64_t TrimArenaCache(nhArena* a) {
    static const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    uint64_t given = 0;
    auto drop = [&](void* p, uint64_t s, bool& warm) {
        if (!warm || a->warmBytes.load(std::memory_order_relaxed) <= kWarmBytes) return;
        madvise(static_cast<char*>(p) + page, s - page, MADV_DONTNEED);
        warm = false;
        AddWarm(a, -int64_t(s));
        given += s - page;
    };
    for (uint32_t i = 0; i < a->otherCached; ++i) drop(a->otherCache[i].p, a->otherCache[i].size, a->otherCache[i].warm);
    for (uint32_t i = 0; i < a->cached; ++i) drop(a->cache[i], k64K, a->cacheWarm[i]);
    return given;
}

// ---------------------------------------------------------------------------------------------
// Size classes.

// Rounded item size of a request; class index for the indexed classes, else -1.
inline uint64_t ClassOf(uint64_t n, int* index) {
    if (n <= k64K) {
        *index = int((n - 1) / 64);
        return (uint64_t(*index) + 1) * 64;
    }
    *index = -1;
    if (n < k1M) return (n + k64K - 1) & ~(k64K - 1);
    return (n + k1M - 1) & ~(k1M - 1);
}

inline uint64_t RoundLikeClass(uint64_t n) {
    int ignored;
    return ClassOf(n, &ignored);
}

// ---------------------------------------------------------------------------------------------
// Extents and heaps.

// The slots are not written here: each is formatted when first handed out (see nhAlloc), so
// an extent costs the pages its blocks use, not a pass over all of them.
void LayOutExtent(nhHeap* h, nhExtent* e, char* mappingEnd) {
    e->signature = kExtSig;
    e->heap = h;
    e->created = e->modified = g_checkpoint.load(std::memory_order_relaxed);
    e->inUse = 0;
    e->laidOut = 0;
    e->next = e->prev = nullptr;
    e->slots = uint32_t(uint64_t(mappingEnd - SlotsBegin(e)) / h->slotSize);
    e->freeHead = e->freeTail = nullptr;
    h->capacity += h->slotsPerExtent;
}

nhHeap* CreateHeap(nhArena* a, uint64_t item, bool indexed) {
    uint64_t slot = item + kSlotHeader;
    uint64_t extentSize = std::max<uint64_t>(k64K, RoundLikeClass(slot + 256));
    void* m = TakeExtent(a, extentSize);
    if (!m) return nullptr;
    auto* h = (nhHeap*)m;
    memset(h, 0, sizeof(nhHeap));
    h->extentSize = extentSize;
    h->itemSize = item;
    h->slotSize = slot;
    h->slotReciprocal = ~uint64_t(0) / slot + 1;
    h->slotsPerExtent = (extentSize - 256) / slot;
    h->lastExtent = &h->first;
    h->totalBytes = extentSize;
    h->extentCount = 1;
    h->flags = indexed ? kHeapIndexed : 0;
    LayOutExtent(h, &h->first, (char*)m + extentSize);
    h->signature = kHeapSig;
    h->arena = a;
    if (!MapSet(m, extentSize, &h->first)) {
        h->signature = kFreeWord;
        h->first.signature = kFreeWord;
        GiveBackExtent(a, m, extentSize);
        return nullptr;
    }
    a->counts.heaps++;
    a->counts.extents++;
    a->counts.systemAllocations++;
    a->counts.systemBytes += extentSize;
    h->nextHeap = a->all;
    a->all = h;
    return h;
}

void Unlink(nhHeap* h, nhExtent* e) {
    if (e->prev) e->prev->next = e->next;
    if (e->next) e->next->prev = e->prev;
    if (h->lastExtent == e) h->lastExtent = e->prev;
    e->next = e->prev = nullptr;
}

void LinkAfter(nhHeap* h, nhExtent* after, nhExtent* e) {
    e->prev = after;
    e->next = after->next;
    if (after->next) after->next->prev = e;
    after->next = e;
    if (h->lastExtent == after) h->lastExtent = e;
}

void MoveToEnd(nhHeap* h, nhExtent* e) {
    if (e == &h->first || e == h->lastExtent) return;
    Unlink(h, e);
    LinkAfter(h, h->lastExtent, e);
}

nhExtent* GrowHeap(nhHeap* h) {
    nhArena* a = h->arena;
    void* m = TakeExtent(a, h->extentSize);
    if (!m) return nullptr;
    auto* e = (nhExtent*)m;
    memset(e, 0, sizeof(nhExtent));
    LayOutExtent(h, e, (char*)m + h->extentSize);
    if (!MapSet(m, h->extentSize, e)) {
        e->signature = kFreeWord;
        h->capacity -= h->slotsPerExtent;
        GiveBackExtent(a, m, h->extentSize);
        return nullptr;
    }
    LinkAfter(h, &h->first, e);
    h->totalBytes += h->extentSize;
    h->extentCount++;
    a->counts.extents++;
    a->counts.systemAllocations++;
    a->counts.systemBytes += h->extentSize;
    return e;
}

void ReleaseExtent(nhHeap* h, nhExtent* e) {
    nhArena* a = h->arena;
    Unlink(h, e);
    h->totalBytes -= h->extentSize;
    h->capacity -= h->slotsPerExtent;
    h->extentCount--;
    a->counts.extents--;
    a->counts.systemAllocations--;
    a->counts.systemBytes -= h->extentSize;
    e->signature = kFreeWord;
    GiveBackExtent(a, e, h->extentSize);
}

void ReleaseHeap(nhHeap* h) {
    nhArena* a = h->arena;
    a->counts.heaps--;
    a->counts.extents--;
    a->counts.systemAllocations--;
    a->counts.systemBytes -= h->extentSize;
    for (nhHeap** pp = &a->large; *pp; pp = &(*pp)->nextLarge)
        if (*pp == h) {
            *pp = h->nextLarge;
            break;
        }
    for (nhHeap** pp = &a->all; *pp; pp = &(*pp)->nextHeap)
        if (*pp == h) {
            *pp = h->nextHeap;
            break;
        }
    h->signature = kFreeWord;
    h->first.signature = kFreeWord;
    uint64_t size = h->extentSize;
    GiveBackExtent(a, h, size);
}

inline bool HasFree(const nhExtent* e) {
    return uintptr_t(e->freeHead) != kDamaged && (e->freeHead || e->laidOut < e->slots);
}

void MarkDamaged(nhHeap* h, nhExtent* e) {
    e->freeHead = (nhSlot*)kDamaged;
    e->freeTail = (nhSlot*)kDamaged;
    MoveToEnd(h, e);
}

// Is p null or a record of extent e? (writes its message when not)
bool RecordTest(nhExtent* e, nhSlot* p) {
    if (!p) return true;
    if (!e) {
        MemDiag("NH: NULL extent on free %p.", (void*)p);
        return false;
    }
    if (!e->heap) {
        MemDiag("NH: NULL heap on free for %p in extent %p.", (void*)p, (void*)e);
        return false;
    }
    nhHeap* h = e->heap;
    if (h->signature == kHeapSig && (char*)p >= SlotsBegin(e) && (char*)p < SlotsEnd(e) &&
        SlotFloor(h, uint64_t((char*)p - SlotsBegin(e))) == uint64_t((char*)p - SlotsBegin(e)))
        return true;
    MemDiag("NH: Invalid free record %p in %zu-byte heap extent at %p.", (void*)p, size_t(h->itemSize), (void*)e);
    if (uintptr_t(p) != kDamaged) DumpAround(e, p, false);
    MemTraceback();
    return false;
}

// The links of a record that passed the record test (null for null).
inline nhSlot* PrevOf(nhSlot* s) { return s ? s->prevFree : nullptr; }
inline nhSlot* NextOf(nhSlot* s) { return s ? s->nextFree : nullptr; }

bool ValidateForAlloc(nhExtent* e) {
    nhSlot* head = e->freeHead;
    auto bad = [&](const char* what, nhSlot* at, bool wholeExtent) {
        MemDiag("nhAlloc: Damaged heap %s: %p", what, (void*)at);
        DumpAround(e, at, wholeExtent);
        HeapTraceback();
        return false;
    };
    if (!RecordTest(e, head)) return bad("extent header", head, true);
    nhSlot* prev = PrevOf(head);
    if (!RecordTest(e, prev)) return bad("free list (prev)", prev, false);
    nhSlot* next = NextOf(head);
    if (!RecordTest(e, next)) return bad("free list (next)", next, false);
    if (!RecordTest(e, PrevOf(prev))) return bad("free list (prev-prev)", PrevOf(prev), false);
    if (!RecordTest(e, NextOf(prev))) return bad("free list (prev-next)", NextOf(prev), false);
    if (!RecordTest(e, PrevOf(next))) return bad("free list (next-prev)", PrevOf(next), false);
    if (!RecordTest(e, NextOf(next))) return bad("free list (next-next)", NextOf(next), false);
    return true;
}

bool ValidateForFree(nhExtent* e) {
    nhSlot* tail = e->freeTail;
    auto bad = [&](const char* what, nhSlot* at, bool wholeExtent) {
        MemDiag("nhFree: Damaged heap %s: %p", what, (void*)at);
        DumpAround(e, at, wholeExtent);
        HeapTraceback();
        return false;
    };
    if (!RecordTest(e, tail)) return bad("extent header", tail, true);
    nhSlot* prev = PrevOf(tail);
    if (!RecordTest(e, prev)) return bad("free list (prev)", prev, false);
    nhSlot* next = NextOf(tail);
    if (!RecordTest(e, next)) return bad("free list (next)", next, false);
    if (!RecordTest(e, PrevOf(next))) return bad("free list (next-prev)", PrevOf(next), false);
    if (!RecordTest(e, NextOf(next))) return bad("free list (next-next)", NextOf(next), false);
    return true;
}

// Whole-extent scan: in-use records must name this extent, free records must have sound links.
bool ScanExtent(nhExtent* e) {
    nhHeap* h = e->heap;
    for (uint32_t i = 0; i < e->laidOut; ++i) {
        auto* s = (nhSlot*)(SlotsBegin(e) + uint64_t(i) * h->slotSize);
        if (s->signature == kSlotInUse) {
            if (s->extent != e) {
                MemDiag("NH: Invalid heap ext reference in record at %p in ext %p.", (void*)s, (void*)e);
                DumpAround(e, s, false);
                return false;
            }
        } else if (!RecordTest(e, s->nextFree) || !RecordTest(e, s->prevFree)) {
            return false;
        }
    }
    return true;
}

nhSlot* nhAlloc(nhHeap* h, uint64_t n) {
    for (;;) {
        nhExtent* e = &h->first;
        if (!HasFree(e)) {
            e = e->next;
            if (!e || !HasFree(e)) {
                e = GrowHeap(h);
                if (!e) return nullptr;
            }
        }
        nhSlot* s;
        if (e->laidOut < e->slots) {
            // The slots never handed out come first, in address order.
            s = (nhSlot*)(SlotsBegin(e) + uint64_t(e->laidOut) * h->slotSize);
            e->laidOut++;
            if (e->laidOut == e->slots && !e->freeHead) MoveToEnd(h, e);
        } else {
            if (g_checkFreeLists && !ValidateForAlloc(e)) {
                MarkDamaged(h, e);
                continue;
            }
            s = e->freeHead;
            e->freeHead = s->nextFree;
            if (e->freeHead) {
                e->freeHead->prevFree = nullptr;
            } else {
                e->freeTail = nullptr;
                MoveToEnd(h, e);
            }
        }
        e->inUse++;
        e->modified = g_checkpoint.load(std::memory_order_relaxed);
        h->inUse++;
        h->bytesInUse += h->slotSize;
        s->signature = kSlotInUse;
        s->size = n < (1ull << 31) ? uint32_t(n) : 0;
        s->extent = e;
        s->nextFree = nullptr;
        s->prevFree = nullptr;
        return s;
    }
}

// Under the arena lock. False when the free was refused.
bool nhFree(nhSlot* s, nhExtent* e) {
    nhHeap* h = e->heap;
    if (s->size == kFreeMark && s->signature == kFreeWord) {
        MemDiag("Heap: Duplicate free memory request for address %p - ignored.", (void*)((char*)s + kSlotHeader));
        HeapTraceback();
        return false;
    }
    if (s->signature != kSlotInUse) {
        MemDiag("Heap: Invalid request to free memory at address %p - ignored.", (void*)((char*)s + kSlotHeader));
        HeapTraceback();
        return false;
    }
    // A retired (damaged) extent frees nothing more.
    if (uintptr_t(e->freeTail) == kDamaged || !RecordTest(e, e->freeTail)) return false;
    e->inUse--;
    e->modified = g_checkpoint.load(std::memory_order_relaxed);
    h->inUse--;
    h->bytesInUse -= h->slotSize;
    if ((g_checkFreeLists || h->itemSize >= 30000) && !ScanExtent(e)) {
        HeapTraceback();
        MarkDamaged(h, e);
        return true;
    }
    if (g_checkFreeLists && !ValidateForFree(e)) {
        MarkDamaged(h, e);
        return true;
    }
    s->signature = kFreeWord;
    s->size = kFreeMark;
    s->nextFree = nullptr;
    s->prevFree = e->freeTail;
    if (e->freeTail)
        e->freeTail->nextFree = s;
    else
        e->freeHead = s;
    e->freeTail = s;
    nhExtent* second = h->first.next;
    if (e != &h->first && e != second &&
        !(second && HasFree(second) && second->inUse > e->inUse)) {
        Unlink(h, e);
        LinkAfter(h, &h->first, e);
    }
    if (e->inUse == 0 && e != &h->first) ReleaseExtent(h, e);
    // A large heap goes with its last block, whichever extent held it.
    if (h->inUse == 0 && !(h->flags & kHeapIndexed)) ReleaseHeap(h);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Watch and tracking.

__attribute__((noinline)) void CheckWatchSlow(uint64_t itemSize, const char* what) {
    if (itemSize != g_watchSize || t_inWatch) return;
    t_inWatch = true;
    MemDiag("*** Heap watch recognized %lu-byte %s.", (unsigned long)g_watchSize, what);
    if (g_watchTraceback) MemTraceback();
    uint32_t c = g_watchCount.load();
    while (c && !g_watchCount.compare_exchange_weak(c, c - 1)) {
    }
    t_inWatch = false;
}

inline void CheckWatch(uint64_t itemSize, const char* what) {
    if (g_watchCount.load(std::memory_order_relaxed) != 0) CheckWatchSlow(itemSize, what);
}

inline uint32_t TrackHash(const void* p) {
    uint64_t x = uintptr_t(p) >> 4;
    x *= 0x9E3779B97F4A7C15ull;
    return uint32_t(x >> 48) & (kTrackIndexSize - 1);
}

}  // namespace

namespace zpmem {

bool EnsureTrackTable() {
    if (g_trackTable) return true;
    void* m = mmap(nullptr, sizeof(nhTrackRecord) * kTrackRecords + sizeof(uint32_t) * kTrackIndexSize,
                   PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return false;
    g_trackTable = (nhTrackRecord*)m;
    g_trackIndex = (uint32_t*)(g_trackTable + kTrackRecords);
    return true;
}

}  // namespace zpmem

namespace {

void ResetTrackTable() {
    memset(g_trackTable, 0, sizeof(nhTrackRecord) * kTrackRecords);
    memset(g_trackIndex, 0, sizeof(uint32_t) * kTrackIndexSize);
    for (uint32_t i = 0; i < kTrackRecords; ++i) g_trackTable[i].nextFree = i + 1;
    g_trackFree = 0;
    g_trackInUse = 0;
    g_trackHigh = 0;
    g_notTracked = 0;
}

void TrackIndexInsert(const void* block, uint32_t rec) {
    uint32_t i = TrackHash(block);
    while (g_trackIndex[i]) i = (i + 1) & (kTrackIndexSize - 1);
    g_trackIndex[i] = rec + 1;
}

// Finds and removes the index entry of block; returns the record or UINT32_MAX.
uint32_t TrackIndexRemove(const void* block) {
    uint32_t i = TrackHash(block);
    for (;;) {
        uint32_t v = g_trackIndex[i];
        if (!v) return UINT32_MAX;
        if (g_trackTable[v - 1].block == block) break;
        i = (i + 1) & (kTrackIndexSize - 1);
    }
    uint32_t rec = g_trackIndex[i] - 1;
    // Backward-shift deletion keeps every probe chain unbroken.
    uint32_t hole = i;
    uint32_t j = i;
    for (;;) {
        j = (j + 1) & (kTrackIndexSize - 1);
        uint32_t v = g_trackIndex[j];
        if (!v) break;
        uint32_t home = TrackHash(g_trackTable[v - 1].block);
        bool movable = (hole <= j) ? (home <= hole || home > j) : (home <= hole && home > j);
        if (movable) {
            g_trackIndex[hole] = v;
            hole = j;
        }
    }
    g_trackIndex[hole] = 0;
    return rec;
}

__attribute__((noinline)) void TrackAllocSlow(void* block, nhExtent* e, uint64_t size) {
    if (g_checkpoint.load(std::memory_order_relaxed) == 0 || t_inTracking) return;
    t_inTracking = true;
    void* frames[35];
    int n = backtrace(frames, 35);
    {
        std::lock_guard<std::recursive_mutex> lock(g_trackLock);
        if (EnsureTrackTable()) {
            if (g_trackFree >= kTrackRecords) {
                g_notTracked++;
            } else {
                uint32_t r = g_trackFree;
                nhTrackRecord& rec = g_trackTable[r];
                g_trackFree = rec.nextFree;
                rec.signature = kTrackSig;
                rec.index = r;
                rec.block = block;
                rec.extent = e;
                rec.size = size;
                // The stored list begins where the allocator was entered: at the caller's site.
                int start = 2;
                bool found = false;
                if (t_site) {
                    for (int i = 0; i < n; ++i)
                        if (frames[i] == t_site) {
                            start = i;
                            found = true;
                            break;
                        }
                }
                uint32_t k = 0;
                if (t_site && !found) rec.traceback[k++] = t_site;
                for (int i = start; i < n && k < 27; ++i) rec.traceback[k++] = frames[i];
                rec.tracebackLength = k;
                TrackIndexInsert(block, r);
                g_trackInUse++;
                if (r + 1 > g_trackHigh) g_trackHigh = r + 1;
                if (g_trackInUse > g_trackHighest) g_trackHighest = g_trackInUse;
            }
        }
    }
    t_inTracking = false;
}

inline void TrackAlloc(void* block, nhExtent* e, uint64_t size) {
    if (g_tracking.load(std::memory_order_relaxed)) TrackAllocSlow(block, e, size);
}

__attribute__((noinline)) void TrackFreeSlow(const void* block) {
    std::lock_guard<std::recursive_mutex> lock(g_trackLock);
    if (!g_trackTable) return;
    uint32_t r = TrackIndexRemove(block);
    if (r == UINT32_MAX) return;
    nhTrackRecord& rec = g_trackTable[r];
    rec.signature = 0;
    rec.block = nullptr;
    rec.nextFree = g_trackFree;
    g_trackFree = r;
    g_trackInUse--;
}

inline void TrackFree(const void* block) {
    if (g_trackTable) TrackFreeSlow(block);
}

void TrackResize(const void* block, uint64_t size) {
    if (!g_trackTable) return;
    std::lock_guard<std::recursive_mutex> lock(g_trackLock);
    uint32_t i = TrackHash(block);
    while (uint32_t v = g_trackIndex[i]) {
        if (g_trackTable[v - 1].block == block) {
            g_trackTable[v - 1].size = size;
            return;
        }
        i = (i + 1) & (kTrackIndexSize - 1);
    }
}

// ---------------------------------------------------------------------------------------------
// Entry-point helpers.

// Finds the slot of a block handed to the heap; writes the refusal message and gives null.
nhSlot* CheckedSlot(const void* p, nhExtent** extentOut) {
    auto* s = (nhSlot*)((char*)p - kSlotHeader);
    nhExtent* e = MapGet(s);
    if (!e || e->signature != kExtSig || !e->heap || e->heap->signature != kHeapSig) {
        MemDiag("NHLIB: Attempt to use invalid pointer (%p).", p);
        HeapTraceback();
        return nullptr;
    }
    if (SlotContaining(e, s) != s) {
        MemDiag("NHLIB: Attempt to use invalid pointer (%p).", p);
        HeapTraceback();
        return nullptr;
    }
    if (s->size == kFreeMark && s->signature == kFreeWord) {
        MemDiag("NHLIB: Attempt to use freed pointer (%p).", p);
        HeapTraceback();
        return nullptr;
    }
    if (s->signature != kSlotInUse) {
        MemDiag("NHLIB: Attempt to use invalid pointer (%p, sign=%08lX).", p, (unsigned long)s->signature);
        HeapTraceback();
        return nullptr;
    }
    if (!s->extent) {
        MemDiag("NHLIB: Attempt to use invalid pointer (%p, ext=NULL).", p);
        HeapTraceback();
        return nullptr;
    }
    if (s->extent != e) {
        MemDiag("NHLIB: Attempt to use invalid ext pointer (%p).", p);
        HeapTraceback();
        return nullptr;
    }
    *extentOut = e;
    return s;
}

inline uint64_t BlockSize(const nhSlot* s, const nhExtent* e) { return s->size ? s->size : e->heap->itemSize; }

// Allocation in a locked arena; null when no memory.
nhSlot* AllocInArena(nhArena* a, uint64_t n) {
    int index;
    uint64_t item = ClassOf(n, &index);
    nhHeap* h;
    if (index >= 0) {
        h = a->classes[index];
        if (!h) {
            h = CreateHeap(a, item, true);
            if (!h) return nullptr;
            a->classes[index] = h;
        }
    } else {
        h = a->large;
        while (h && h->itemSize != item) h = h->nextLarge;
        if (!h) {
            h = CreateHeap(a, item, false);
            if (!h) return nullptr;
            h->nextLarge = a->large;
            a->large = h;
        }
    }
    nhSlot* s = nhAlloc(h, n);
    if (!s) {
        // A large heap made for this request and left empty goes again.
        if (!(h->flags & kHeapIndexed) && h->inUse == 0) ReleaseHeap(h);
        return nullptr;
    }
    a->counts.allocations++;
    a->counts.bytes += n;
    return s;
}

// After the arena lock is released.
void* FinishAlloc(nhSlot* s, uint64_t n) {
    nhExtent* e = s->extent;
    void* p = (char*)s + kSlotHeader;
    if (FillMemOn()) memset(p, 0xFA, e->heap->itemSize);
    CheckWatch(e->heap->itemSize, "allocation");
    TrackAlloc(p, e, n);
    return p;
}

// ---------------------------------------------------------------------------------------------
// Thread cache: a thread's freed small blocks of its own arena, kept per class and handed out
// again without the arena lock. A cached block is still counted in use by its extent and heap
// (so its extent stays), and its header says it is free, so a second free of it or a use of it
// is refused as for any freed block. The arena's counters take the cached blocks off when the
// cache is flushed: when the thread ends, asks for the statistics, or trims.

constexpr int kCacheClasses = 64;  // item sizes up to 4 KB
constexpr uint32_t kCacheDepth = 16;

struct CacheBin {
    uint32_t count;
    nhSlot* slots[kCacheDepth];
    uint32_t sizes[kCacheDepth];  // the requested size each block had
};

// Plain data, zero at the thread's start; flushed by the thread's seat when it ends.
thread_local CacheBin t_cache[kCacheClasses];
thread_local int64_t t_cacheBytes = 0;  // requested sizes of blocks handed out again, less their old sizes

inline bool CacheUsable() { return t_arena >= 0 && !t_cacheOff && !g_checkFreeLists; }

// Puts a block being freed into the thread cache; false when it does not go there.
inline bool CacheFree(void* block, nhExtent* e) {
    if (!CacheUsable()) return false;
    nhHeap* h = e->heap;
    if (h->arena != &g_arenas[t_arena] || !(h->flags & kHeapIndexed) || h->itemSize > uint64_t(kCacheClasses) * 64)
        return false;
    CacheBin& bin = t_cache[h->itemSize / 64 - 1];
    if (bin.count == kCacheDepth) return false;
    auto* s = (nhSlot*)((char*)block - kSlotHeader);
    const uint64_t off = uint64_t((char*)s - SlotsBegin(e));
    if (s->signature != kSlotInUse || s->extent != e || (char*)s < SlotsBegin(e) ||
        off >= uint64_t(__atomic_load_n(&e->laidOut, __ATOMIC_RELAXED)) * h->slotSize || SlotFloor(h, off) != off)
        return false;  // the locked path says what is wrong
    const uint64_t size = BlockSize(s, e);
    TrackFree(block);
    CheckWatch(h->itemSize, "deallocation");
    if (FillMemOn()) memset(block, 0xFE, size);
    s->signature = kFreeWord;
    s->size = kFreeMark;
    s->nextFree = nullptr;
    s->prevFree = nullptr;
    bin.slots[bin.count] = s;
    bin.sizes[bin.count] = uint32_t(std::min<uint64_t>(size, UINT32_MAX));
    bin.count++;
    return true;
}

inline void* CacheAlloc(uint64_t n) {
    if (n > uint64_t(kCacheClasses) * 64 || !CacheUsable()) return nullptr;
    CacheBin& bin = t_cache[(n - 1) / 64];
    if (bin.count == 0) return nullptr;
    bin.count--;
    nhSlot* s = bin.slots[bin.count];
    t_cacheBytes += int64_t(n) - int64_t(bin.sizes[bin.count]);
    s->signature = kSlotInUse;
    s->size = uint32_t(n);
    return FinishAlloc(s, n);
}

// Frees the thread's cached blocks in their arena and settles its counters.
void FlushThreadCache() {
    if (t_arena < 0) return;
    nhArena* a = &g_arenas[t_arena];
    bool any = t_cacheBytes != 0;
    for (const CacheBin& bin : t_cache) any = any || bin.count;
    if (!any) return;
    ArenaGuard lock(a);
    a->counts.bytes += t_cacheBytes;
    t_cacheBytes = 0;
    for (CacheBin& bin : t_cache) {
        while (bin.count) {
            bin.count--;
            nhSlot* s = bin.slots[bin.count];
            s->signature = kSlotInUse;
            s->size = bin.sizes[bin.count];
            if (nhFree(s, s->extent)) {
                a->counts.allocations--;
                a->counts.bytes -= bin.sizes[bin.count];
            }
        }
    }
}

void* Allocate(uint64_t n) {
    if (n == 0) return (void*)g_emptyBlock;
    if (n > kMaxRequest) return nullptr;
    EnsureSettings();
    if (void* p = CacheAlloc(n)) return p;
    nhArena* a = LockSomeArena();
    nhSlot* s = AllocInArena(a, n);
    UnlockArena(a);
    return s ? FinishAlloc(s, n) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace zpmem {

AllocSiteScope::AllocSiteScope(void* site) {
    outer = g_tracking.load(std::memory_order_relaxed);
    if (!outer) return;
    if (t_siteDepth++ == 0) t_site = site;
}

AllocSiteScope::~AllocSiteScope() {
    if (outer && --t_siteDepth == 0) t_site = nullptr;
}

int nhCurrentArena() { return t_arena >= 0 ? t_arena : SeatThread(); }

const char* nhTrackedHeapItem(const nhTrackRecord& record, uint64_t* item) {
    auto* e = static_cast<nhExtent*>(record.extent);
    // The extent is read only when the map still names it for the block.
    if (!e || MapGet((char*)record.block - kSlotHeader) != e || e->signature != kExtSig) return "(pExt is bad)";
    if (!e->heap || e->heap->signature != kHeapSig) return "(myHeap is bad)";
    *item = e->heap->itemSize;
    return nullptr;
}

bool nhIsInHeapSlot(const void* p, uint64_t length) {
    nhExtent* e = MapGet(p);
    if (!ExtentSound(e)) return false;
    nhSlot* s = SlotContaining(e, p);
    if (!s) return false;
    const char* data = (const char*)s + kSlotHeader;
    return (const char*)p >= data && length <= e->heap->itemSize &&
           uint64_t((const char*)p - data) <= e->heap->itemSize - length;
}

}  // namespace zpmem

void* ZPMalloc(uint64_t size) {
    AllocSiteScope site(__builtin_return_address(0));
    return Allocate(size);
}

void* ZPCalloc(uint64_t count, uint64_t size) {
    AllocSiteScope site(__builtin_return_address(0));
    if (count && size > UINT64_MAX / count) return nullptr;
    uint64_t n = count * size;
    void* p = Allocate(n);
    if (p && n) memset(p, 0, n);
    return p;
}

int ZPFree(void* block) {
    if (!block || IsMarker(block)) return 0;
    EnsureSettings();
    nhExtent* e = nullptr;
    // A quick look before the lock; the checks are repeated under it.
    nhExtent* guess = MapGet((char*)block - kSlotHeader);
    if (!ExtentSound(guess)) {
        MemDiag("NHLIB: Attempt to use invalid pointer (%p).", block);
        HeapTraceback();
        return 1;
    }
    if (CacheFree(block, guess)) return 0;
    nhArena* a = guess->heap->arena;
    TrackFree(block);
    ArenaGuard lock(a);
    nhSlot* s = CheckedSlot(block, &e);
    if (!s) return 1;
    nhHeap* h = e->heap;
    uint64_t size = BlockSize(s, e);
    uint64_t item = h->itemSize;
    CheckWatch(item, "deallocation");
    if (FillMemOn()) memset(block, 0xFE, size);
    if (!nhFree(s, e)) return 1;
    a->counts.allocations--;
    a->counts.bytes -= size;
    return 0;
}

void* ZPRealloc(void* block, uint64_t size) {
    AllocSiteScope site(__builtin_return_address(0));
    if (IsMarker(block)) block = nullptr;
    if (size == 0) {
        ZPFree(block);
        return nullptr;
    }
    if (!block) return Allocate(size);
    if (size > kMaxRequest) return nullptr;
    EnsureSettings();
    nhExtent* guess = MapGet((char*)block - kSlotHeader);
    if (!ExtentSound(guess)) {
        MemDiag("NHLIB: Attempt to use invalid pointer (%p).", block);
        HeapTraceback();
        return nullptr;
    }
    nhArena* a = guess->heap->arena;
    nhSlot* fresh;
    uint64_t oldSize;
    {
        ArenaGuard lock(a);
        nhExtent* e = nullptr;
        nhSlot* s = CheckedSlot(block, &e);
        if (!s) return nullptr;
        oldSize = BlockSize(s, e);
        int index;
        if (ClassOf(size, &index) == e->heap->itemSize) {
            // Same class: the block stays where it is.
            s->size = size < (1ull << 31) ? uint32_t(size) : 0;
            a->counts.bytes += size;
            a->counts.bytes -= oldSize;
            fresh = nullptr;
        } else {
            fresh = AllocInArena(a, size);
            if (!fresh) return nullptr;
        }
    }
    if (!fresh) {
        TrackResize(block, size);
        return block;
    }
    void* p = FinishAlloc(fresh, size);
    memcpy(p, block, std::min(oldSize, size));
    ZPFree(block);
    return p;
}

uint64_t ZPMallocSize(const void* block) {
    if (!block || IsMarker(block)) return 0;
    auto* s = (nhSlot*)((char*)block - kSlotHeader);
    nhExtent* e = MapGet(s);
    if (!ExtentSound(e) || SlotContaining(e, s) != s || s->signature != kSlotInUse || s->extent != e) return 0;
    return BlockSize(s, e);
}

bool nhIsHeapBlock(const void* p) {
    if (!p || IsMarker(p)) return false;
    auto* s = (const nhSlot*)((const char*)p - kSlotHeader);
    nhExtent* e = MapGet(s);
    return ExtentSound(e) && SlotContaining(e, s) == s && s->signature == kSlotInUse && s->extent == e;
}

bool nhIsInHeapBlock(const void* p, uint64_t length) {
    nhExtent* e = MapGet(p);
    if (!ExtentSound(e)) return false;
    nhSlot* s = SlotContaining(e, p);
    if (!s || s->signature != kSlotInUse || s->extent != e) return false;
    const char* data = (const char*)s + kSlotHeader;
    uint64_t size = BlockSize(s, e);
    return (const char*)p >= data && length <= size && uint64_t((const char*)p - data) <= size - length;
}

// ---------------------------------------------------------------------------------------------
// Checkpoints and tracking (the leak report is in nh_leaks.cpp).

uint32_t nhCheckpoint() { return g_checkpoint.load(); }
uint32_t ZPHeapWatchLevel() { return g_tracking.load() ? g_checkpoint.load() : 0; }
void nhNewCheckpoint() { g_checkpoint.fetch_add(1); }

void nhStartTracking() {
    void* warm[2];
    backtrace(warm, 2);  // loads the unwinder before any lock is held
    {
        std::lock_guard<std::recursive_mutex> lock(g_trackLock);
        if (!EnsureTrackTable()) return;
        ResetTrackTable();
    }
    g_tracking.store(true);
}

void nhStopTracking() { g_tracking.store(false); }

namespace {

// Text kept outside the heap: the listing is formatted under the arena lock and written after it,
// because writing may allocate.
struct MappedText {
    char* text = nullptr;
    size_t size = 0;
    size_t used = 0;
    bool overflow = false;
    explicit MappedText(size_t n) {
        void* m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m != MAP_FAILED) {
            text = (char*)m;
            size = n;
        }
    }
    ~MappedText() {
        if (text) munmap(text, size);
    }
    void Add(const char* fmt, ...) ZP_PRINTF(2, 3) {
        if (!text || overflow) return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(text + used, size - used, fmt, ap);
        va_end(ap);
        if (n < 0 || size_t(n) + 1 >= size - used) {
            overflow = true;
            return;
        }
        used += size_t(n) + 1;  // lines kept NUL-separated
    }
};

// Formats one arena's listing; false when the buffer was too small.
bool FormatArena(nhArena* a, int ai, bool listExtents, bool currentOnly, uint32_t cp, MappedText& out) {
    ArenaGuard lock(a);
    out.Add("\n");
    for (nhHeap* h = a->all; h; h = h->nextHeap) {
        if (currentOnly && h->first.modified != cp) continue;
        int cls = (h->flags & kHeapIndexed) ? int(h->itemSize / 64 - 1) : -1;
        char fill[16];
        if (h->capacity == 0 || h->extentCount == 1 || h->inUse >= h->capacity)
            strcpy(fill, "---");
        else
            snprintf(fill, sizeof fill, "%d%%", int(h->inUse * 100 / h->capacity));
        out.Add("  %4d  %4d  %p: %7lu-byte %s heap, %4lu exts, %6lu of %6lu items [%s], %8lu of %8lu bytes)%c\n", ai,
                cls, (void*)h, (unsigned long)h->itemSize, (h->flags & kHeapIndexed) ? "indexed" : "  large",
                (unsigned long)h->extentCount, (unsigned long)h->inUse, (unsigned long)h->capacity, fill,
                (unsigned long)h->bytesInUse, (unsigned long)h->totalBytes, listExtents ? ':' : ' ');
        if (listExtents) {
            for (nhExtent* e = &h->first; e; e = e->next) {
                if (currentOnly && e->modified != cp) continue;
                out.Add("    Ext at %p, crt=%lu, mod=%lu, allocs=%lu\n", (void*)e, (unsigned long)e->created,
                        (unsigned long)e->modified, (unsigned long)e->inUse);
            }
        }
    }
    out.Add("\n");
    return !out.overflow;
}

}  // namespace

void nhHoldHeapLocksForTest(void (*fn)()) {
    SetupArenas();
    for (nhArena& a : g_arenas) {
        // Not as the arena's owner: the owner's biased lock would let the thread in again.
        a.lock.DropOwner();
        a.lock.lock();
    }
    fn();
    for (nhArena& a : g_arenas) a.lock.unlock();
}

void nhDumpHeaps(bool listExtents, bool currentOnly) {
    SetupArenas();
    FlushThreadCache();
    uint32_t cp = g_checkpoint.load();
    for (int ai = 0; ai < kArenaMax; ++ai) {
        for (size_t bytes = size_t(1) << 20; bytes <= (size_t(1) << 34); bytes *= 4) {
            MappedText text(bytes);
            if (!text.text) break;
            if (!FormatArena(&g_arenas[ai], ai, listExtents, currentOnly, cp, text)) continue;
            for (size_t i = 0; i < text.used;) {
                MemConsole("%s", text.text + i);
                i += strlen(text.text + i) + 1;
            }
            break;
        }
    }
}

nhStats nhGetStats(int arena) {
    SetupArenas();
    // What this thread keeps for reuse is not in use: the counts of a thread that asks are exact.
    FlushThreadCache();
    nhStats s{};
    for (int i = 0; i < kArenaMax; ++i) {
        if (arena >= 0 && i != arena) continue;
        nhArena* a = &g_arenas[i];
        ArenaGuard lock(a);
        s.heaps += a->counts.heaps;
        s.extents += a->counts.extents;
        s.allocations += a->counts.allocations;
        s.systemAllocations += a->counts.systemAllocations;
        s.systemBytes += a->counts.systemBytes;
        s.bytes += a->counts.bytes;
    }
    return s;
}

uint64_t zpmem::nhTrimCaches() {
    SetupArenas();
    FlushThreadCache();
    uint64_t given = 0;
    for (nhArena& a : g_arenas) {
        // Read without the lock: an arena within its mark is left alone, and its lock untouched.
        if (a.warmBytes.load(std::memory_order_relaxed) <= kWarmBytes) continue;
        ArenaGuard lock(&a);
        given += TrimArenaCache(&a);
    }
    return given;
}

void nhSetChecks(int dumpBudget, int checkFreeLists, int tracebacks) {
    EnsureSettings();
    if (dumpBudget >= 0) g_dumpBudget = dumpBudget;
    if (checkFreeLists >= 0) g_checkFreeLists = checkFreeLists;
    if (tracebacks >= 0) g_tracebacks = tracebacks;
}

void nhSetFillMem(int on) { g_fillMem.store(on ? 1 : 0); }

void nhSetWatch(uint64_t size, uint32_t count, bool traceback) {
    g_watchSize = size;
    g_watchTraceback = traceback;
    g_watchCount.store(count);
}

void nhSetNonSwapPercent(uint32_t percent) {
    if (percent > 100) return;
    ComputeNonSwapLimit(percent);
}

#endif  // !ZR_SYSTEM_ALLOC
