/*
 * Runs a callback on the caller's stack when at least kRoomNeeded bytes remain below it, and
 * otherwise on a 1 MiB mapping that a thread creates at first need and keeps for later calls. The
 * callback and its argument reach Trampoline through thread-locals.
 */
#include "symstack.h"

#include "crash_context.h"

#include <csignal>
#include <cstdint>
#include <sys/mman.h>
#include <ucontext.h>

namespace zpcrash {

namespace {

constexpr size_t kSymbolStack = 1024 * 1024;
constexpr uint64_t kRoomNeeded = 192 * 1024;

thread_local void* tStack = nullptr;
thread_local int tDepth = 0;
thread_local void (*tFn)(void*) = nullptr;
thread_local void* tArg = nullptr;

uint64_t RoomBelow(uint64_t sp) {
    uint64_t lo, hi;
    if (CurrentStackBounds(&lo, &hi) && sp > lo && sp <= hi) return sp - lo;
    stack_t ss;
    if (sigaltstack(nullptr, &ss) == 0 && (ss.ss_flags & SS_ONSTACK)) {
        uint64_t base = reinterpret_cast<uint64_t>(ss.ss_sp);
        if (sp > base && sp <= base + ss.ss_size) return sp - base;
    }
    return 0; // a task's fiber, or a stack we know nothing of
}

void Trampoline() { tFn(tArg); }

} // namespace

void RunOnSymbolStack(void (*fn)(void*), void* arg) {
    char probe;
    // While a switched call is running the private stack is in use, and a second makecontext at
    // its top would overwrite live frames, so nested calls run in place.
    if (tDepth > 0 || RoomBelow(reinterpret_cast<uint64_t>(&probe)) >= kRoomNeeded) {
        fn(arg);
        return;
    }
    if (!tStack) {
        void* mem = mmap(nullptr, kSymbolStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) {
            fn(arg);
            return;
        }
        tStack = mem;
    }
    ucontext_t here, there;
    getcontext(&there);
    there.uc_stack.ss_sp = tStack;
    there.uc_stack.ss_size = kSymbolStack;
    // Returns control to the swapcontext call when Trampoline ends.
    there.uc_link = &here;
    makecontext(&there, Trampoline, 0);
    tFn = fn;
    tArg = arg;
    ++tDepth;
    swapcontext(&here, &there);
    --tDepth;
}

} // namespace zpcrash
