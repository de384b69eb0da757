// Pointer blocks (non-relocatable allocations), their checked mode and the 64-bit pointer
// lookup table.
#include "zp/zp_mem.h"
#include "zp/zp_endian.h"

#include "mem/mem_internal.h"
#include "zp/zp_thread.h"

#include <atomic>
#include <cstring>

using namespace zpmem;

namespace {

// Freed blocks get their own header value, so CheckFreeMem can tell a second free from a pointer
// that never had a guard header.
constexpr uint32_t kGuardHead = 0xBEEFFEED;
constexpr uint32_t kGuardHeadFreed = 0xBAADFBEE;
constexpr uint32_t kGuardFoot = 0xFEEDBEEF;
constexpr uint32_t kGuardFootFreed = 0xBAADFEED;
constexpr uint64_t kGuardOverhead = 20;  // 16-byte header, 4-byte footer
constexpr uintptr_t kBoundsSlack = 65536;

// Sits directly before the bytes handed to the caller. CheckFreeMem reads these fields by fixed
// offset (0, 4, and 16 for the payload), so the layout and the 16-byte size must change together
// with it.
struct GuardHeader {
    uint32_t signature;
    uint32_t roundedSize;
    uint8_t filler[8];
};
static_assert(sizeof(GuardHeader) == 16);

// The range only grows: ZPNewPtr widens it and freeing never narrows it. It can therefore rule an
// address out but cannot prove that a block is live.
uintptr_t g_lowBound = 0;   // 0: unset
uintptr_t g_highBound = 0;  // 0: unset
// Both depths change only under the memory lock. A diagnostic is printed at depth 1 only, so
// nested calls stay quiet.
int g_allocDepth = 0;
int g_freeDepth = 0;

void WidenBounds(const void* p, uint64_t size) {
    uintptr_t a = uintptr_t(p);
    // The floor is 1, not 0, because 0 means unset. An address of 0x5000 is below the slack, so
    // its low bound becomes 1.
    uintptr_t lo = a > kBoundsSlack ? a - kBoundsSlack : 1;
    uintptr_t hi = a + size + kBoundsSlack;
    if (!g_lowBound || lo < g_lowBound) g_lowBound = lo;
    if (!g_highBound || hi > g_highBound) g_highBound = hi;
}

void PtrTraceback() {
    if (g_heapSettings.heapTracebacks && ZPIsKernelThread()) MemTraceback();
}

}  // namespace

void* ZPNewPtr(uint64_t size) {
    AllocSiteScope site(__builtin_return_address(0));
    MemLockGuard lock;
    ZPReadHeapSettings();
    g_allocDepth++;
    void* out = nullptr;
    if (g_heapSettings.checkFree) {
        // Rounding up to 4 puts the footer on a 4-byte boundary: size 5 gives 8, the footer lies
        // at block + 24 and 28 bytes are allocated.
        uint64_t rounded = (size + 3) & ~uint64_t(3);
        // The total must fit in 32 bits, as roundedSize is a 32-bit field. The second test catches
        // wraparound: a size of 2^64 - 1 would round to 0. A refused size leaves out null.
        if (rounded <= 0xFFFFFFFFull - kGuardOverhead && rounded >= size) {
            auto* block = (uint8_t*)ZPMalloc(rounded + kGuardOverhead);
            if (block) {
                auto* h = (GuardHeader*)block;
                h->signature = kGuardHead;
                h->roundedSize = uint32_t(rounded);
                ZPStore32(block + 16 + rounded, kGuardFoot);
                out = block + 16;
            }
        }
    } else {
        out = ZPMalloc(size);
    }
    if (out) {
        if (g_allocDepth == 1 && g_heapSettings.heapChecks > 4 && ZPIsKernelThread())
            MemDiag("ZPAMEM: Allocated %lu bytes at %p.", (unsigned long)size, out);
        WidenBounds(out, size);
    }
    g_allocDepth--;
    return out;
}

void ZPDisposePtr(void* p) {
    if (!p) return;
    MemLockGuard lock;
    ZPReadHeapSettings();
    g_freeDepth++;
    if (g_freeDepth == 1 && g_heapSettings.heapChecks > 4 && ZPIsKernelThread())
        MemDiag("ZPAMEM: Freeing memory at %p.", p);
    // The setting must match the one the block was made under: a guarded pointer lies 16 bytes
    // past what ZPMalloc returned, and only CheckFreeMem steps back to it.
    if (g_heapSettings.checkFree) {
        CheckFreeMem(p);
    } else if (ZPIsValidPtr(p, 0)
#if !ZR_SYSTEM_ALLOC
               // A block is freed only from its start.
               && (g_heapSettings.heapChecks <= 1 || nhIsHeapBlock(p))
#endif
    ) {
        ZPFree(p);
    } else if (ZPIsKernelThread()) {
        MemDiag("Error: Attempt to free invalid pointer (%p).", p);
        PtrTraceback();
    }
    g_freeDepth--;
}

// Strictness follows heapChecks: at 0 every pointer passes, even null; from 1 the address range is
// tested; above 1 the heap itself is asked, where that heap is built in. A length of 0 is tested
// as 4 bytes.
bool ZPIsValidPtr(const void* p, uint64_t length) {
    uintptr_t a = uintptr_t(p);
    uint64_t len = length ? length : 4;
    int level = g_heapSettings.heapChecks;
    if (level > 0) {
        if (a < 256) return false;
        if (g_lowBound && a < g_lowBound) return false;
        if (g_highBound && a + len > g_highBound) return false;
    }
#if !ZR_SYSTEM_ALLOC
    // There is no safe way to ask whether an address is readable: at the higher levels the
    // range must lie inside a live block of the heap.
    if (level > 1 && !nhIsInHeapBlock(p, len)) return false;
#endif
    return true;
}

// Frees a guarded block only after its header, size and footer all agree; on a mismatch the block
// is left untouched. ZPDisposePtr calls this with the memory lock already held, so the lock must
// allow re-entry.
void CheckFreeMem(void* p) {
    const bool say = ZPIsKernelThread();
    // A format without arguments is text: written as it stands.
    auto fail = [&](const char* format, auto... args) {
        // Off the kernel thread the refusal is silent, but the free is still refused.
        if (!say) return;
        if constexpr (sizeof...(args) == 0) MemDiag("%s", format);
        else MemDiag(format, args...);
        MemTraceback();
    };
    MemLockGuard lock;
    if (uintptr_t(p) < 256) {
        fail("CheckFreeMem: Null-like pointer (%08lX) ignored.", (unsigned long)uintptr_t(p));
        return;
    }
    auto* block = (uint8_t*)p - 16;
#if !ZR_SYSTEM_ALLOC
    // Only blocks of the heap are read: anything else is refused by membership.
    if (!nhIsInHeapSlot(block, kGuardOverhead)) {
        fail("CheckFreeMem: Bad pointer (%08lX) ignored.", (unsigned long)uintptr_t(block));
        return;
    }
#endif
    uint32_t sig = ZPLoad32(block);
    if (sig == kGuardHeadFreed) {
        fail("CheckFreeMem: Duplicate free - ignored.");
        return;
    }
    if (sig != kGuardHead) {
        fail("CheckFreeMem: Bad header signature (%08lX) ignored.", (unsigned long)sig);
        return;
    }
    uint32_t rounded = ZPLoad32(block + 4);
#if !ZR_SYSTEM_ALLOC
    // The size comes from memory that may have been overwritten, so the whole span is checked
    // before it is used to find the footer.
    if (!nhIsInHeapSlot(block, uint64_t(rounded) + kGuardOverhead)) {
        fail("CheckFreeMem: Bad pointer allocation (%08lX) ignored.", (unsigned long)uintptr_t(block));
        return;
    }
#endif
    // A write past the rounded size hits this word first.
    uint32_t foot = ZPLoad32(block + 16 + rounded);
    if (foot != kGuardFoot) {
        fail("CheckFreeMem: Bad footer signature (%08lX) ignored.", (unsigned long)foot);
        return;
    }
    // The marks go in before ZPFree, while the block is still owned. The footer is located with
    // the local copy of the size, since the header field is now zero.
    ZPStore32(block + 4, 0);
    ZPStore32(block, kGuardHeadFreed);
    ZPStore32(block + 16 + rounded, kGuardFootFreed);
    ZPFree(block);
}

// ---------------------------------------------------------------------------------------------
// 64-bit pointer lookup table.

namespace {

struct ZPPtr64Entry {
    uint32_t key;
    void* ptr;
};

// Slots at or above mark have key 0, and slots below it may be live or released. inUse counts the
// live ones, so inUse <= mark <= capacity.
struct Ptr64Table {
    ZPPtr64Entry* entries = nullptr;
    uint32_t capacity = 0;
    uint32_t mark = 0;
    uint32_t inUse = 0;
    uint32_t serial = 0x42000000;
};
Ptr64Table g_p64;
ZPLock g_p64Lock;  // the table's own lock

struct P64Guard {
    P64Guard() { ZPLockEnter(&g_p64Lock); }
    ~P64Guard() { ZPLockLeave(&g_p64Lock); }
};

// Call with the table lock held, and drop the result before unlocking: a later Reserve or Compact
// may move the array.
ZPPtr64Entry* FindKey(uint32_t key) {
    const bool say = ZPIsKernelThread();
    if (key == 0) {
        if (say) {
            MemDiag("Error: Null key on 64-bit pointer lookup.");
            MemTraceback();
        }
        return nullptr;
    }
    // The low 24 bits are the slot and the top 8 the serial, so 0x42000005 is slot 5. Comparing
    // the full key then rejects an old key whose slot has been reused under another serial.
    uint32_t index = key & 0xFFFFFF;
    if (index >= g_p64.mark) {
        if (say) {
            MemDiag("Error: Out of range (0x%lX) key on 64-bit pointer lookup (0x%08lX).", (unsigned long)index,
                    (unsigned long)key);
            MemTraceback();
        }
        return nullptr;
    }
    ZPPtr64Entry* e = &g_p64.entries[index];
    if (e->key != key) {
        if (say) {
            MemDiag("Error: Bad key on 64-bit pointer lookup (0x%08lX).", (unsigned long)key);
            MemTraceback();
        }
        return nullptr;
    }
    return e;
}

}  // namespace

// Takes a fresh slot at mark first, then a released one, and grows by 4096 only when all are live.
// Returns 0 on failure, which is never a valid key.
uint32_t ZPPtr64Reserve(void* p) {
    P64Guard lock;
    uint32_t index;
    if (g_p64.inUse < g_p64.capacity && g_p64.mark < g_p64.capacity) {
        index = g_p64.mark++;
    } else if (g_p64.inUse < g_p64.capacity) {
        index = 0;
        while (index < g_p64.mark && g_p64.entries[index].key != 0) ++index;
        if (index >= g_p64.mark) return 0;  // counts out of step; refuse rather than overwrite
    } else {
        uint64_t newCap = uint64_t(g_p64.capacity) + 4096;
        if (newCap > 0x1000000) return 0;  // the index has 24 bits
        auto* e = (ZPPtr64Entry*)ZPRealloc(g_p64.entries, newCap * sizeof(ZPPtr64Entry));
        if (!e) return 0;
        memset(e + g_p64.capacity, 0, (newCap - g_p64.capacity) * sizeof(ZPPtr64Entry));
        index = g_p64.capacity;
        g_p64.entries = e;
        g_p64.capacity = uint32_t(newCap);
        g_p64.mark = index + 1;
    }
    uint32_t key = (index & 0xFFFFFF) | g_p64.serial;
    g_p64.inUse++;
    g_p64.serial += 0x1000000;
    // Skipping 0 keeps the top byte nonzero, so slot 0 cannot produce the null key. After
    // 0xFF000000 comes 0x02000000.
    if (g_p64.serial == 0) g_p64.serial += 0x2000000;
    g_p64.entries[index].key = key;
    g_p64.entries[index].ptr = p;
    return key;
}

void* ZPPtr64Lookup(uint32_t key) {
    P64Guard lock;
    ZPPtr64Entry* e = FindKey(key);
    return e ? e->ptr : nullptr;
}

void ZPPtr64Release(uint32_t key) {
    P64Guard lock;
    ZPPtr64Entry* e = FindKey(key);
    if (!e) return;
    uint32_t index = uint32_t(e - g_p64.entries);
    e->key = 0;
    e->ptr = nullptr;
    g_p64.inUse--;
    if (g_p64.inUse == 0) {
        // Releasing the top slot also drops the free slots just below it. With mark at 6 and slots
        // 3 and 4 already free, releasing slot 5 brings mark down to 3. Holes further down stay
        // until Reserve scans for them.
        g_p64.mark = 0;
    } else if (index + 1 == g_p64.mark) {
        while (g_p64.mark > 0 && g_p64.entries[g_p64.mark - 1].key == 0) g_p64.mark--;
    }
}

// Gives back only the tail above mark. Live entries cannot be moved down to fill holes, because
// their keys contain the slot number.
void ZPPtr64Compact() {
    P64Guard lock;
    if (g_p64.mark >= g_p64.capacity) return;
    if (g_p64.mark == 0) {
        ZPFree(g_p64.entries);
        g_p64.entries = nullptr;
        g_p64.capacity = 0;
        return;
    }
    auto* e = (ZPPtr64Entry*)ZPRealloc(g_p64.entries, uint64_t(g_p64.mark) * sizeof(ZPPtr64Entry));
    // If shrinking fails, the old array and capacity stay in use.
    if (!e) return;
    g_p64.entries = e;
    g_p64.capacity = g_p64.mark;
}
