// Fibers for the task kernel: Boost.Context's fcontext on mmap'ed stacks with a guard page
// below each, plus the switch annotations AddressSanitizer needs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zptask {

struct Fiber {
    void* ctx = nullptr;             // saved context while not running
    void* mapBase = nullptr;         // the mapping, guard page included; null for a thread's own
    size_t mapSize = 0;
    const void* stackBottom = nullptr;  // the usable stack (for the sanitizer)
    size_t stackSize = 0;
    Fiber* nextFree = nullptr;       // link in the kernel's list of fibers to release
    void (*entry)() = nullptr;       // set until the fiber first runs
    void* tsanFiber = nullptr;       // ThreadSanitizer's fiber (thread-sanitized builds only)
};

// A fiber that starts in entry() the first time it is switched to. entry() must never
// return; it ends by switching away with dying set.
bool FiberCreate(Fiber* fiber, size_t stackSize, void (*entry)());
// Releases the stack (the fiber must not be running). Stacks are kept for reuse.
void FiberRelease(Fiber* fiber);
// Frees the cached stacks.
void FiberTrimCache();
// Gives the pages of the running fiber's stack below sp (less a margin) back to the system: a
// long-lived task that went deep once keeps no memory for it. Nothing under sanitizers.
void FiberTrimUnused(Fiber* fiber, const void* sp);

// Switches from the running fiber `from` to `to`. With dying, `from` is never resumed.
// Returns when some fiber switches back to `from`.
void FiberSwitch(Fiber* from, Fiber* to, bool dying);
// Called first thing in a new fiber's entry.
void FiberStarted();

size_t FiberStacksMapped();          // for tests: stacks mapped now (in use or cached)

}  // namespace zptask
