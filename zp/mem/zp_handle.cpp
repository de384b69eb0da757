// Relocatable memory handles.
//
// A handle number names a slot of one table; the slot holds the data pointer, the size and the
// lock state. The table and every operation are guarded by the global memory lock, which the same
// thread may enter again (the compound operations rely on that).
#include "zp/zp_mem.h"

#include "mem/mem_internal.h"
#include "zp/zp_task.h"
#include "zp/zp_thread.h"

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
// Keeps movable data blocks behind numbers that stay the same when the data moves. ZPNewHandle64
// takes a slot from the table's free list and packs its index and a serial into the handle; later
// calls go through Validate, which unpacks them and rejects numbers whose slot was freed or issued
// again. Callers reach the data between ZPLockHandle and ZPUnlockHandle, and while a lock is held
// the data is not resized, purged or freed. The compound calls, such as ZPAppendToHandle, are
// built from these steps and re-enter the memory lock. Error messages are printed only on the
// kernel thread.
#define ZP_HANDLE_SLACK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZP_HANDLE_SLACK 1
#endif
#endif
#ifdef ZP_HANDLE_SLACK
#include <sanitizer/asan_interface.h>
#endif

using namespace zpmem;

namespace {

enum : uint32_t {
    kFlagFree = 1u << 0,
    kFlagLocked = 1u << 1,
    kFlagPurgeable = 1u << 2,
    // The data is gone but the slot and its size remain; locking fails until ZPReallocateHandle
    // gives the handle new data.
    kFlagPurged = 1u << 3,
    // Disposed of while locked: the data stays until the last unlock, then the slot is released.
    kFlagDisposePending = 1u << 4,
};

// The largest 20-bit index serves as the end mark; GrowTable keeps the table below it, so no real
// slot has this number.
constexpr uint32_t kNoSlot = 0xFFFFF;
constexpr uint32_t kGrowStep = 2340;
constexpr uint32_t kTag = 0x50000000;

struct ZPHandleEntry {
    uint64_t size;
    // Bytes the block has room for; above size only in the ZP_HANDLE_SLACK build.
    uint64_t allocSize;
    void* data;
    uint32_t lockCount;
    uint32_t flags;
    // The task that took the first lock, null once that task has given back all of its own locks,
    // even if others remain.
    const void* locker;
    int32_t lockerCount;
    void* traceback[4];
    int32_t tracebackLen;
    uint32_t serial;    // the serial the slot was issued with (32 bits, see ZPHandle)
    uint32_t nextFree;  // next free slot, kNoSlot at the end of the list
};

struct HandleTable {
    ZPHandleEntry* slots = nullptr;
    uint32_t count = 0;
    uint32_t freeHead = kNoSlot;
    // Goes up by one for each handle issued, so a reused slot gives a different handle number
    // until the 32 bits wrap.
    uint32_t serial = 0;
    uint32_t inUse = 0;
};
HandleTable g_table;

// A successful lock never returns null: handles of size 0 lock to this.
alignas(16) char g_emptyHandleData[16];

bool g_settingsRead = false;
bool g_checkFreeRead = false;

inline uint32_t IndexOf(ZPHandle h) { return uint32_t(h) & 0xFFFFF; }

// Layout: bits 0-19 hold the index, 20-27 the serial's low byte, 28-31 the tag, 32-55 the rest of
// the serial. Serial 0x123 in slot 5 gives 0x152300005. The tag keeps a handle from ever being 0,
// the value that stands for no handle.
inline ZPHandle MakeHandle(uint32_t serial, uint32_t index) {
    uint32_t low = kTag | ((serial & 0xFF) << 20) | index;
    return (ZPHandle(serial >> 8) << 32) | low;
}

inline unsigned long HV(ZPHandle h) { return (unsigned long)h; }

void MaybeTraceback() {
    if (g_heapSettings.heapTracebacks && ZPIsKernelThread()) MemTraceback();
}

// The validity test; gives the slot or null after its message.
ZPHandleEntry* Validate(ZPHandle h, bool quiet = false, bool allowPending = false) {
    const bool say = !quiet && ZPIsKernelThread();
    // MakeHandle never sets bits 56 and up, so a number with them, or with another tag, was not
    // issued here.
    if ((uint32_t(h) & 0xF0000000u) != kTag || (h >> 56) != 0) {
        if (say) {
            MemDiag("Error: Attempt to use invalid handle value (%08lX).", HV(h));
            MaybeTraceback();
        }
        return nullptr;
    }
    uint32_t index = IndexOf(h);
    if (index >= g_table.count) {
        if (say) {
            MemDiag("Error: Attempt to use invalid handle index (%08lX).", HV(h));
            MaybeTraceback();
        }
        return nullptr;
    }
    ZPHandleEntry* e = &g_table.slots[index];
    // A handle disposed of while locked counts as freed for everyone except ZPUnlockHandle. The
    // serial is compared here as well, so that an older handle to the same slot falls through to
    // the unowned message instead.
    if ((e->flags & kFlagFree) || (!allowPending && (e->flags & kFlagDisposePending) &&
                                   MakeHandle(e->serial, index) == h)) {
        if (say) {
            MemDiag("Error: Attempt to use freed handle (%08lX).", HV(h));
            MaybeTraceback();
        }
        return nullptr;
    }
    if (MakeHandle(e->serial, index) != h) {
        if (say) {
            MemDiag("Error: Attempt to use an unowned handle (%08lX).", HV(h));
            MaybeTraceback();
        }
        return nullptr;
    }
    return e;
}

// Call only with the free list empty, since freeHead is overwritten. Growth stops at 448 steps of
// 2340, or 1,048,320 slots, because the next step would pass kNoSlot. ZPRealloc may move the
// array, so no ZPHandleEntry pointer may be kept across a call that can create a handle.
bool GrowTable() {
    uint64_t newCount = uint64_t(g_table.count) + kGrowStep;
    if (newCount >= kNoSlot) return false;
    auto* slots = (ZPHandleEntry*)ZPRealloc(g_table.slots, newCount * sizeof(ZPHandleEntry));
    if (!slots) return false;
    for (uint32_t i = g_table.count; i < newCount; ++i) {
        memset(&slots[i], 0, sizeof(ZPHandleEntry));
        slots[i].flags = kFlagFree;
        slots[i].nextFree = (i + 1 < newCount) ? i + 1 : kNoSlot;
    }
    g_table.freeHead = g_table.count;
    g_table.slots = slots;
    g_table.count = uint32_t(newCount);
    return true;
}

// Returns the slot to the free list (its data must be gone already).
void ReleaseSlot(uint32_t index) {
    ZPHandleEntry* e = &g_table.slots[index];
    e->nextFree = g_table.freeHead;
    g_table.freeHead = index;
    e->flags = kFlagFree;
    e->data = nullptr;
    e->lockCount = 0;
    e->locker = nullptr;
    e->lockerCount = 0;
    e->tracebackLen = 0;
    g_table.inUse--;
}

void CaptureLocker(ZPHandleEntry* e) {
    void* frames[6];
    int n = backtrace(frames, 6);
    int k = 0;
    // Frames 0 and 1 are normally this function and ZPLockHandle; the next four at most are the
    // callers worth showing.
    for (int i = 2; i < n && k < 4; ++i) e->traceback[k++] = frames[i];
    e->tracebackLen = k;
}

void PrintLockerTraceback(const ZPHandleEntry* e, ZPHandle h, const char* lockerName, bool colon) {
    if (e->tracebackLen > 0) {
        MemDiag(colon ? "       The handle (%08lX) was locked by %s at:" : "Handle (%08lX) was locked by %s at: ",
                HV(h), lockerName);
        for (int i = 0; i < e->tracebackLen; ++i) {
            char text[256];
            MemSymbolText(e->traceback[i], text, sizeof text);
            MemDiag("    %s", text);
        }
    } else {
        // The task kernel prints the locker's own stack when that task next runs.
        MemDiag("       The handle (%08lX) was locked by %s. Traceback follows...", HV(h), lockerName);
        if (e->locker) ZPTaskTraceOnResume(ZPTaskID(uint64_t(uintptr_t(e->locker))));
    }
}

void ReportMemoryAvailable() {
    long pages = sysconf(_SC_AVPHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    double phys = double(pages) * double(page);
    // No page file and a 47-bit address space: application and virtual memory are bounded by
    // what is physically available.
    MemDiag("Memory available: App=%0.0f, Virt=%0.0f, Phys=%0.0f, Addr=%0.0f", phys, phys, phys,
            double(1ull << 47));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void ZPReadHeapSettings() {
    MemLockGuard lock;
    static bool reading = false;  // the settings reader may itself allocate
    // The lock lets the same thread in again, so a nested call made while the settings are being
    // read returns here and works with the old values.
    if (g_settingsRead || reading) return;
    reading = true;
    HeapSettings s = g_heapSettings;
    // CheckFree is read once only: ZPMarkHeapSettingsUnread makes the other settings be read again
    // but leaves this one as it was.
    if (!g_checkFreeRead) {
        s.checkFree = MemReadSettingInt("Debug", "CheckFree", 0);
        g_checkFreeRead = true;
    }
    s.heapChecks = MemReadSettingInt("Debug", "HeapChecks", 1);
    s.heapTracebacks = MemReadSettingInt("Debug", "HeapTracebacks", s.heapChecks != 0 ? 1 : 0);
    s.heapLocks = MemReadSettingInt("Debug", "HeapLocks", 0);
    s.trackLockers = MemReadSettingInt("Debug", "TrackLockers", 0);
    // Locker tracking is of use only with lock reports and tracebacks on, so it forces both,
    // whatever their own settings say.
    if (s.trackLockers) {
        s.heapLocks = 1;
        s.heapTracebacks = 1;
    }
    g_heapSettings = s;
    g_settingsRead = true;
    reading = false;
}

void ZPMarkHeapSettingsUnread() {
    MemLockGuard lock;
    g_settingsRead = false;
}

namespace zpmem {
void MemSetHeapSettings(const HeapSettings& s) {
    MemLockGuard lock;
    g_heapSettings = s;
    // Both marks are set so that a later ZPReadHeapSettings does not overwrite these values from
    // the settings.
    g_settingsRead = true;
    g_checkFreeRead = true;
}
}  // namespace zpmem

ZPHandle ZPNewHandle64(uint64_t size) {
    AllocSiteScope site(__builtin_return_address(0));
    ZPReadHeapSettings();
    MemLockGuard lock;
    if (g_table.freeHead == kNoSlot && !GrowTable()) return 0;
    uint32_t index = g_table.freeHead;
    if (index >= g_table.count || !(g_table.slots[index].flags & kFlagFree)) return 0;
    void* data = nullptr;
    if (size > 0) {
        // The data is allocated before the slot leaves the free list, so a failure here has no
        // slot to give back.
        data = ZPMalloc(size);
        if (!data) return 0;
    }
    ZPHandleEntry* e = &g_table.slots[index];
    g_table.freeHead = e->nextFree;
    e->nextFree = kNoSlot;
    e->serial = g_table.serial;
    e->size = size;
    e->allocSize = size;
    e->lockCount = 0;
    e->flags = 0;
    e->locker = nullptr;
    e->lockerCount = 0;
    e->tracebackLen = 0;
    e->data = data;
    ZPHandle h = MakeHandle(g_table.serial, index);
    g_table.serial++;
    g_table.inUse++;
    return h;
}

ZPHandle ZPNewHandle(uint32_t size) {
    AllocSiteScope site(__builtin_return_address(0));
    return ZPNewHandle64(size);
}

ZPHandle ZPNewHandleClear(uint64_t size) {
    AllocSiteScope site(__builtin_return_address(0));
    MemLockGuard lock;
    ZPHandle h = ZPNewHandle64(size);
    if (!h) return 0;
    void* p = ZPLockHandle(h, nullptr);
    if (!p) {
        ZPDisposeHandle(h);
        return 0;
    }
    memset(p, 0, size);
    ZPUnlockHandle(h, 0);
    return h;
}

bool ZPIsValidHandle(ZPHandle h) {
    if (!h) return false;
    MemLockGuard lock;
    return Validate(h, true) != nullptr;
}

void* ZPLockHandle(ZPHandle h, uint8_t* state) {
    const void* task = MemRunningTask();
    if (!h) return nullptr;
    ZPReadHeapSettings();
    MemLockGuard lock;
    ZPHandleEntry* e = Validate(h);
    if (!e) return nullptr;
    if (state) *state = uint8_t(e->flags);
    const bool kernel = ZPIsKernelThread();
    if (e->flags & kFlagPurged) {
        if (kernel) MemDiag("Error: Attempt to lock purged handle (%08lX).", HV(h));
        return nullptr;
    }
    if (kernel) {
        if (e->lockCount == 0) {
            if (g_heapSettings.trackLockers) CaptureLocker(e);
        } else if (g_heapSettings.heapLocks) {
            // Locking an already locked handle is only reported, and only with heapLocks on; the
            // lock is still granted and counted below.
            const char* me = MemTaskName(task);
            const char* lockerName = MemTaskName(e->locker);
            if (task == e->locker) {
                MemDiag("Error: Nested attempt by %s to lock a handle (%08lX) already locked by this task.", me,
                        HV(h));
            } else {
                MemDiag("Error: Attempt by %s to lock a handle (%08lX) already locked by %s.", me, HV(h),
                        lockerName);
            }
            MemTraceback();
            if (task != e->locker) PrintLockerTraceback(e, h, lockerName, false);
        }
    } else {
        e->tracebackLen = 0;
    }
    e->flags |= kFlagLocked;
    e->lockCount++;
    // Example: task A locks twice and then B once, giving lockCount 3, locker A and lockerCount 2.
    // After A's two unlocks lockCount is 1 and locker is null, since B was never recorded.
    if (e->lockCount == 1) e->locker = task;
    if (task == e->locker) e->lockerCount++;
    return e->data ? e->data : g_emptyHandleData;
}

void ZPUnlockHandle(ZPHandle h, uint8_t) {
    const void* task = MemRunningTask();
    if (!h) return;
    MemLockGuard lock;
    // Pending handles are let through because their last unlock is what frees them.
    ZPHandleEntry* e = Validate(h, false, true);
    if (!e) {
        if (ZPIsKernelThread()) {
            MemDiag("Error: Attempt to unlock invalid handle (%08lX).", HV(h));
            MaybeTraceback();
        }
        return;
    }
    // Without this test the unsigned count would wrap, and the handle would stay locked.
    if (e->lockCount == 0) {
        if (ZPIsKernelThread()) {
            MemDiag("Error: Attempt to unlock handle (%08lX) with bad refcount (%d).", HV(h), int(e->lockCount));
            MaybeTraceback();
        }
        return;
    }
    e->lockCount--;
    if (task == e->locker && e->lockerCount > 0) {
        if (--e->lockerCount == 0) {
            e->locker = nullptr;
            e->tracebackLen = 0;
        }
    }
    if (e->lockCount == 0) {
        e->flags &= ~kFlagLocked;
        e->locker = nullptr;
        e->lockerCount = 0;
        // The last lock is gone: finish the disposal ZPDisposeHandle put off. The data goes first,
        // as ReleaseSlot clears the pointer.
        if (e->flags & kFlagDisposePending) {
            ZPFree(e->data);
            ReleaseSlot(IndexOf(h));
        }
    }
}

// Sets h to 0 on success and also when disposal is put off; a handle that fails validation keeps
// its value. Other copies of the number stay with their holders, and a locker needs its copy for
// the final unlock.
ZPErr ZPDisposeHandle(ZPHandle& h) {
    if (!h) return kZPNoErr;
    MemLockGuard lock;
    ZPHandleEntry* e = Validate(h);
    if (!e) return kZPErrBadHandle;
    if (e->lockCount > 0) {
        // Lockers still point into the data: keep it until the last unlock releases the slot.
        if (ZPIsKernelThread()) {
            MemDiag("Error: Attempt to dispose of a handle (%08lX) locked (%d); released at its last unlock.",
                    HV(h), int(e->lockCount));
            MaybeTraceback();
        }
        e->flags |= kFlagDisposePending;
        e->flags &= ~kFlagPurgeable;
        h = 0;
        return kZPErrHandleLocked;
    }
    void* data = e->data;
    e->data = nullptr;
    ReleaseSlot(IndexOf(h));
    ZPFree(data);
    h = 0;
    return kZPNoErr;
}

// Locked handles are refused, since lockers hold raw pointers that a move would leave dangling.
// The cases are: same size, nothing to do; size 0, free the block; no block yet, allocate;
// otherwise reallocate. Added bytes are not cleared here, and on failure the old data and size
// remain.
ZPErr ZPSetHandleSize64(ZPHandle h, uint64_t size) {
    const void* task = MemRunningTask();
    AllocSiteScope site(__builtin_return_address(0));
    ZPReadHeapSettings();
    MemLockGuard lock;
    ZPHandleEntry* e = Validate(h);
    if (!e) return kZPErrBadHandle;
    const bool kernel = ZPIsKernelThread();
    if (e->lockCount > 0) {
        if (kernel) {
            const char* me = MemTaskName(task);
            if (e->locker && e->locker == task) {
                MemDiag("Error: Nested attempt by %s to resize a locked (%d) handle (%08lX) from %lu to %lu.", me,
                        int(e->lockCount), HV(h), (unsigned long)e->size, (unsigned long)size);
            } else if (e->locker) {
                MemDiag("Error: Attempt by %s to resize a handle (%08lX) locked (%d) by %s from %lu to %lu.", me,
                        HV(h), int(e->lockCount), MemTaskName(e->locker), (unsigned long)e->size,
                        (unsigned long)size);
            } else {
                MemDiag("Error: Attempt by %s to resize a handle (%08lX) locked (%d) from %lu to %lu.", me, HV(h),
                        int(e->lockCount), (unsigned long)e->size, (unsigned long)size);
            }
            if (g_heapSettings.heapTracebacks) {
                MemTraceback();
                if (e->locker && e->locker != task) PrintLockerTraceback(e, h, MemTaskName(e->locker), true);
            }
        }
        return kZPErrHandleLocked;
    }
    void* p;
    bool ok;
    if (size == e->size && (e->data || size == 0)) {
        p = e->data;
        ok = true;
    } else if (size == 0) {
        ZPFree(e->data);
        p = nullptr;
        ok = true;
    } else if (!e->data) {
        p = ZPMalloc(size);
        ok = p != nullptr;
    } else {
#ifdef ZP_HANDLE_SLACK
        // Under AddressSanitizer every grown block moves, so a handle grown a line at a time would
        // be copied whole for each line. It grows by half again instead, and the bytes past its
        // size stay poisoned, so a read or write past the end is still caught.
        if (size > e->size && size <= e->allocSize) {
            ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(e->data) + e->size, size - e->size);
            e->size = size;
            return kZPNoErr;
        }
        uint64_t room = size;
        // A 1000-byte handle set to 1100 gets room for 1500, so later sizes up to 1500 only
        // unpoison more bytes. A request beyond half again, such as 4000, is taken as it is;
        // handles below 256 bytes and shrinking ones get exactly size.
        if (size > e->size && e->size >= 256) room = std::max(size, e->size + e->size / 2);
        // The whole old block must be accessible before ZPRealloc, which may copy it, poisoned
        // tail included.
        ASAN_UNPOISON_MEMORY_REGION(e->data, e->allocSize);
        p = ZPRealloc(e->data, room);
        ok = p != nullptr;
        if (ok) {
            ASAN_POISON_MEMORY_REGION(static_cast<char*>(p) + size, room - size);
            e->data = p;
            e->size = size;
            e->allocSize = room;
            return kZPNoErr;
        }
        // The old block stays in use after a failure, so its tail is poisoned again.
        ASAN_POISON_MEMORY_REGION(static_cast<char*>(e->data) + e->size, e->allocSize - e->size);
#else
        p = ZPRealloc(e->data, size);
        ok = p != nullptr;
#endif
    }
    if (!ok) {
        if (kernel) {
            MemDiag("Error: Attempt to grow handle (%08lX) from %lu to %lu failed.", HV(h), (unsigned long)e->size,
                    (unsigned long)size);
            ReportMemoryAvailable();
            MaybeTraceback();
        }
        return kZPErrHandleNoMem;
    }
    e->data = p;
    e->size = size;
    e->allocSize = size;
    return kZPNoErr;
}

ZPErr ZPSetHandleSize(ZPHandle h, uint32_t size) {
    AllocSiteScope site(__builtin_return_address(0));
    return ZPSetHandleSize64(h, size);
}

uint64_t ZPGetHandleSize64(ZPHandle h) {
    if (!h) return 0;
    MemLockGuard lock;
    ZPHandleEntry* e = Validate(h);
    return e ? e->size : 0;
}

uint32_t ZPGetHandleSize(ZPHandle h) { return uint32_t(ZPGetHandleSize64(h)); }
uint32_t ZPHandleSize(ZPHandle h) { return uint32_t(ZPGetHandleSize64(h)); }

ZPHandle ZPHandToHand(ZPHandle h) {
    AllocSiteScope site(__builtin_return_address(0));
    MemLockGuard lock;
    // Holding the source locked keeps src valid while the new handle is allocated.
    void* src = ZPLockHandle(h, nullptr);
    if (!src) return 0;
    uint64_t size = ZPGetHandleSize64(h);
    ZPHandle copy = ZPNewHandle64(size);
    void* dst = copy ? ZPLockHandle(copy, nullptr) : nullptr;
    if (!dst) {
        ZPDisposeHandle(copy);
        ZPUnlockHandle(h, 0);
        return 0;
    }
    memmove(dst, src, size);
    ZPUnlockHandle(copy, 0);
    ZPUnlockHandle(h, 0);
    return copy;
}

ZPErr ZPPtrToHandle(const void* data, ZPHandle* out, uint64_t size) {
    AllocSiteScope site(__builtin_return_address(0));
    ZPHandle h = ZPNewHandle64(size);
    if (out) *out = h;
    if (!h) return kZPErrHandleNoMem;
    if (data) {
        void* p = ZPLockHandle(h, nullptr);
        if (!p) {
            ZPDisposeHandle(h);
            if (out) *out = 0;
            return kZPErrBadHandle;
        }
        memmove(p, data, size);
        ZPUnlockHandle(h, 0);
    }
    // With no out pointer nobody could ever dispose of the handle, so it is released at once.
    if (!out) ZPDisposeHandle(h);
    return kZPNoErr;
}

ZPErr ZPSetHandleData(const void* data, ZPHandle h, uint64_t size) {
    AllocSiteScope site(__builtin_return_address(0));
    MemLockGuard lock;
    ZPErr err = ZPSetHandleSize64(h, size);
    if (err) return err;
    if (!data) return kZPErrHandleParam;
    void* p = ZPLockHandle(h, nullptr);
    if (!p) return kZPErrBadHandle;
    memmove(p, data, size);
    ZPUnlockHandle(h, 0);
    return kZPNoErr;
}

ZPErr ZPAppendToHandle(const void* data, ZPHandle h, uint64_t length) {
    AllocSiteScope site(__builtin_return_address(0));
    if (length == 0) return kZPNoErr;
    MemLockGuard lock;
    if (!Validate(h)) return kZPErrBadHandle;
    uint64_t old = ZPGetHandleSize64(h);
    ZPErr err = ZPSetHandleSize64(h, old + length);
    if (err) return err;
    if (!data) return kZPErrHandleParam;
    char* p = (char*)ZPLockHandle(h, nullptr);
    if (!p) return kZPErrBadHandle;
    // old is the size before growth: appending 5 bytes to 10 writes at offset 10 and leaves size
    // 15.
    memmove(p + old, data, length);
    ZPUnlockHandle(h, 0);
    return kZPNoErr;
}

// On entry *length is the buffer's capacity, on success the bytes copied: for a 100-byte handle,
// 40 copies 40 and 200 copies 100. A null buffer is accepted only with a capacity of 0, and then
// nothing is copied.
ZPErr ZPGetHandleData64(ZPHandle h, void* buffer, uint64_t* length) {
    MemLockGuard lock;
    void* p = ZPLockHandle(h, nullptr);
    if (!p) return kZPErrBadHandle;
    uint64_t size = ZPGetHandleSize64(h);
    if (!length || (!buffer && *length)) {
        ZPUnlockHandle(h, 0);
        return kZPErrHandleParam;
    }
    uint64_t n = *length < size ? *length : size;
    if (n) memmove(buffer, p, n);
    *length = n;
    ZPUnlockHandle(h, 0);
    return kZPNoErr;
}

ZPErr ZPGetHandleData(ZPHandle h, void* buffer, uint32_t* length) {
    if (!length) return kZPErrHandleParam;
    uint64_t n = *length;
    ZPErr err = ZPGetHandleData64(h, buffer, &n);
    if (!err) *length = uint32_t(n);
    return err;
}

ZPErr ZPDeleteHandleBytes(ZPHandle h, uint64_t offset, int64_t count) {
    if (count == 0) return kZPNoErr;
    if (count < 0) return kZPErrHandleParam;
    uint64_t size;
    {
        MemLockGuard lock;
        size = ZPGetHandleSize64(h);
        // offset is tested first so that size - offset cannot wrap. An invalid handle has size 0
        // and fails here too, as count is at least 1.
        if (offset > size || uint64_t(count) > size - offset) return kZPErrHandleParam;
        char* p = (char*)ZPLockHandle(h, nullptr);
        if (!p) return kZPErrHandleParam;
        // Size 10, offset 2, count 3: the 5 bytes at 5 to 9 move down to 2, and the size becomes
        // 7. The ranges can overlap, hence memmove.
        memmove(p + offset, p + offset + count, size - offset - count);
        ZPUnlockHandle(h, 0);
    }
    return ZPSetHandleSize64(h, size - count);
}

bool ZPIsHandleLocked(ZPHandle h) {
    MemLockGuard lock;
    ZPHandleEntry* e = Validate(h, true);
    return e && (e->flags & kFlagLocked);
}

void ZPMarkHandlePurgeable(ZPHandle h) {
    MemLockGuard lock;
    if (ZPHandleEntry* e = Validate(h)) e->flags |= kFlagPurgeable;
}

bool ZPPurgeHandles(uint64_t bytesWanted) {
    MemLockGuard lock;
    uint64_t released = 0;
    for (uint32_t i = 0; i < g_table.count; ++i) {
        ZPHandleEntry* e = &g_table.slots[i];
        // The mask covers all five flags, so only handles that are purgeable and not free, locked,
        // purged or awaiting disposal pass.
        if ((e->flags & 0x1F) != kFlagPurgeable) continue;
        ZPFree(e->data);
        e->data = nullptr;
        e->flags |= kFlagPurged;
        released += e->size;
    }
    // bytesWanted does not end the walk early: each eligible handle is purged, and it only decides
    // the result.
    return released >= bytesWanted;
}

bool ZPIsHandlePurged(ZPHandle h) {
    MemLockGuard lock;
    ZPHandleEntry* e = Validate(h, true);
    return e && (e->flags & kFlagPurged);
}

ZPErr ZPReallocateHandle(ZPHandle h, uint64_t size) {
    AllocSiteScope site(__builtin_return_address(0));
    MemLockGuard lock;
    ZPHandleEntry* e = Validate(h);
    if (!e) return kZPErrBadHandle;
    if (e->flags & kFlagPurged) {
        // The purged data is gone: allocate anew whatever the size.
        if (e->lockCount > 0) return kZPErrHandleLocked;
        void* p = size ? ZPMalloc(size) : nullptr;
        if (size && !p) return kZPErrHandleNoMem;
        e->data = p;
        e->size = e->allocSize = size;
        // Only the purged mark is dropped; a purgeable handle stays purgeable and its new data may
        // be purged again.
        e->flags &= ~kFlagPurged;
        return kZPNoErr;
    }
    return ZPSetHandleSize64(h, size);
}

// Counts by walking the slots. A handle awaiting disposal is still in use, and dataBytes includes
// the sizes of purged handles, though their data is gone.
ZPHandleStats ZPGetHandleStats() {
    MemLockGuard lock;
    ZPHandleStats s{};
    s.slots = g_table.count;
    for (uint32_t i = 0; i < g_table.count; ++i) {
        const ZPHandleEntry& e = g_table.slots[i];
        if (e.flags & kFlagFree) continue;
        s.inUse++;
        if (e.lockCount) s.locked++;
        if (e.flags & kFlagPurged) s.purged++;
        s.dataBytes += e.size;
    }
    return s;
}

// Writes a line for each issued handle, then the totals, to out or to the console when out is
// null. The memory lock is held during the calls to out, so other threads wait for it.
void ZPDumpHandles(void (*out)(const char* text)) {
    MemLockGuard lock;
    char line[160];
    for (uint32_t i = 0; i < g_table.count; ++i) {
        const ZPHandleEntry& e = g_table.slots[i];
        if (e.flags & kFlagFree) continue;
        snprintf(line, sizeof line, "Handle %08lX: %lu bytes, locks %u%s%s%s\n", HV(MakeHandle(e.serial, i)),
                 (unsigned long)e.size, e.lockCount, (e.flags & kFlagPurgeable) ? ", purgeable" : "",
                 (e.flags & kFlagPurged) ? ", purged" : "", (e.flags & kFlagDisposePending) ? ", disposed" : "");
        if (out)
            out(line);
        else
            MemConsole("%s", line);
    }
    snprintf(line, sizeof line, "%u handles in use, %u slots.\n", g_table.inUse, g_table.count);
    if (out)
        out(line);
    else
        MemConsole("%s", line);
}
