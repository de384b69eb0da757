#include "task_fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define ZP_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZP_FIBER_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define ZP_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZP_FIBER_TSAN 1
#endif
#endif

#ifdef ZP_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#ifdef ZP_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace bcd = boost::context::detail;

namespace zptask {

namespace {

constexpr size_t kPage = 4096;
// Whatever a task asks for, leave room for the C library and for tracebacks through
// libdw; untouched pages of the mapping cost no memory.
constexpr size_t kMinStack = 256 * 1024;
constexpr int kCacheMax = 64;

struct CachedStack {
    void* base;
    size_t size;
};
CachedStack gCache[kCacheMax];
int gCacheCount = 0;
size_t gMapped = 0;

void (*gPendingEntry)() = nullptr;  // the entry of the fiber being started

void FiberTrampoline(bcd::transfer_t t) {
    // t.data is the fiber we came from: save where it stopped.
    static_cast<Fiber*>(t.data)->ctx = t.fctx;
#ifdef ZP_FIBER_ASAN
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(nullptr, &bottom, &size);
    Fiber* from = static_cast<Fiber*>(t.data);
    if (!from->mapBase) {
        from->stackBottom = bottom;
        from->stackSize = size;
    }
#endif
    void (*entry)() = gPendingEntry;
    entry();
    __builtin_unreachable();
}

}  // namespace

bool FiberCreate(Fiber* fiber, size_t stackSize, void (*entry)()) {
    size_t usable = stackSize < kMinStack ? kMinStack : stackSize;
#ifdef ZP_FIBER_ASAN
    usable *= 4;  // instrumented frames are much larger
#endif
    usable = (usable + kPage - 1) & ~(kPage - 1);
    size_t total = usable + kPage;
    void* base = nullptr;
    for (int i = gCacheCount - 1; i >= 0; i--) {
        if (gCache[i].size == total) {
            base = gCache[i].base;
            gCache[i] = gCache[--gCacheCount];
            break;
        }
    }
    if (!base) {
        base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                    -1, 0);
        if (base == MAP_FAILED) return false;
        if (mprotect(base, kPage, PROT_NONE) != 0) {
            munmap(base, total);
            return false;
        }
        gMapped++;
    }
#ifdef ZP_FIBER_ASAN
    // A stack given up by a killed task may still carry poisoned frames.
    ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(base) + kPage, usable);
#endif
    fiber->mapBase = base;
    fiber->mapSize = total;
    fiber->stackBottom = static_cast<char*>(base) + kPage;
    fiber->stackSize = usable;
    fiber->ctx = bcd::make_fcontext(static_cast<char*>(base) + total, usable, FiberTrampoline);
    fiber->entry = entry;
#ifdef ZP_FIBER_TSAN
    // ThreadSanitizer keeps a shadow context per fiber; switches name it.
    fiber->tsanFiber = __tsan_create_fiber(0);
#endif
    return true;
}

void FiberRelease(Fiber* fiber) {
    if (!fiber->mapBase) return;
#ifdef ZP_FIBER_TSAN
    if (fiber->tsanFiber) __tsan_destroy_fiber(fiber->tsanFiber);
    fiber->tsanFiber = nullptr;
#endif
#ifdef ZP_FIBER_ASAN
    ASAN_UNPOISON_MEMORY_REGION(const_cast<void*>(fiber->stackBottom), fiber->stackSize);
#endif
    if (gCacheCount < kCacheMax) {
        // Give the pages back but keep the address range and its guard page.
        madvise(static_cast<char*>(fiber->mapBase) + kPage, fiber->mapSize - kPage, MADV_DONTNEED);
        gCache[gCacheCount++] = {fiber->mapBase, fiber->mapSize};
    } else {
        munmap(fiber->mapBase, fiber->mapSize);
        gMapped--;
    }
    fiber->mapBase = nullptr;
    fiber->ctx = nullptr;
}

void FiberTrimCache() {
    while (gCacheCount > 0) {
        gCacheCount--;
        munmap(gCache[gCacheCount].base, gCache[gCacheCount].size);
        gMapped--;
    }
}

void FiberTrimUnused(Fiber* fiber, const void* sp) {
#if defined(ZP_FIBER_ASAN) || defined(ZP_FIBER_TSAN)
    (void)fiber;
    (void)sp;
#else
    if (!fiber || !fiber->mapBase || !fiber->stackBottom) return;
    // Only the frames of this call and of madvise lie below the caller's mark; a page covers them.
    // A wider margin saves short connections the give-back and fault-in of the same pages (each
    // give-back flushes every processor's page tables), but it stays resident in every handler
    // that ever served: 64 KB kept about 15 MB after a thousand connections were gone.
    constexpr uintptr_t kMargin = 4096;
    uintptr_t low = (reinterpret_cast<uintptr_t>(fiber->stackBottom) + kPage - 1) & ~uintptr_t(kPage - 1);
    uintptr_t at = reinterpret_cast<uintptr_t>(sp);
    if (at < low + kMargin) return;
    uintptr_t high = (at - kMargin) & ~uintptr_t(kPage - 1);
    if (high > low) madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
#endif
}

size_t FiberStacksMapped() { return gMapped; }

void FiberSwitch(Fiber* from, Fiber* to, bool dying) {
    if (to->entry) {
        // First run of this fiber: tell the trampoline where to go.
        gPendingEntry = to->entry;
        to->entry = nullptr;
    }
#ifdef ZP_FIBER_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(dying ? nullptr : &fake, to->stackBottom, to->stackSize);
#else
    (void)dying;
#endif
#ifdef ZP_FIBER_TSAN
    // A thread's own fiber is known to the sanitizer by the context it runs on.
    if (!from->tsanFiber) from->tsanFiber = __tsan_get_current_fiber();
    if (!to->tsanFiber) to->tsanFiber = __tsan_create_fiber(0);
    __tsan_switch_to_fiber(to->tsanFiber, 0);
#endif
    bcd::transfer_t t = bcd::jump_fcontext(to->ctx, from);
    Fiber* came = static_cast<Fiber*>(t.data);
    came->ctx = t.fctx;
#ifdef ZP_FIBER_ASAN
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(fake, &bottom, &size);
    if (!came->mapBase) {
        came->stackBottom = bottom;
        came->stackSize = size;
    }
#endif
}

void FiberStarted() {}

}  // namespace zptask
