/*
 * Captures, walks and prints call stacks by following saved frame pointers, for the running code,
 * for a given register context and for a task that is switched out. StepFrame moves one frame up
 * and reads through ZPSafeRead, so a broken chain ends the walk instead of faulting. The capture
 * functions only collect addresses, while the printing ones turn each address into text through
 * the symbol loader and hand it to an output function, with ZPDefaultTraceWriter standing in for a
 * null one. ZPScanStack is the fallback when a console traceback finds few frames.
 */
#include "zp/zp_traceback.h"
#include "zp/zp_vardump.h"
#include "zp/zp_task.h"

#include "crash_context.h"
#include "zp/zp_settings.h"
#include "crash_text.h"

#include <elfutils/libdwfl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint64_t kBadFood = 0xBAADF00DBAADF00DULL;
// Upper bound for captures and walks whatever the caller asks for; an array passed to
// ZPWalkContext needs room for this many addresses.
constexpr uint32_t kMaxFrames = 32;

std::atomic<ZPTaskContextHookFn> gTaskContextHook{nullptr};

// A negative value means the setting has not been read yet. ReadTracebackSettings calls this just
// to fill the cache, so that a later traceback finds the answer ready.
int TracebacksOn() {
    static int value = -1;
    if (value < 0) value = ZPReadSettingInt("MGSetup", "Tracebacks", 1);
    return value;
}

ZPOutputFn OrDefault(ZPOutputFn out) { return out ? out : ZPDefaultTraceWriter; }

}  // namespace

void zpcrash::ReadTracebackSettings() { TracebacksOn(); }

namespace {

// One frame of a frame-pointer chain: [fp] = caller's fp, [fp+8] = return address.
bool StepFrame(ZPWalkState* s) {
    // On failure the state is left untouched. A frame that links to itself is passed through
    // unchanged, because ZPWalkStack and the other walkers detect the loop by comparing the frame
    // before and after the step.
    uint64_t pair[2];
    if (!s->frame || (s->frame & 7) || !ZPSafeRead(s->frame, pair, sizeof pair)) return false;
    // Callers' frames lie above: a chain that goes down has left frame-pointer code (a library
    // built without them) and what follows is not a frame.
    if (pair[0] != s->frame && pair[0] < s->frame) pair[0] = 0;
    // The caller's stack begins above the saved frame pointer and return address, two words of 8
    // bytes: a frame at 0x7f00 gives a stack pointer of 0x7f10.
    s->stack = s->frame + 16;
    s->pc = pair[1];
    s->frame = pair[0];
    return true;
}

void PrintFrameLine(ZPSymbolLoader* loader, uint64_t pc, bool first, ZPOutputFn out, bool exact = false) {
    const char* label = first ? "Traceback is" : " called from";
    char line[1200];
    if (!loader || !loader->enabled)
        snprintf(line, sizeof line, " %s: code at %p\n", label, reinterpret_cast<void*>(pc));
    else if (pc == 0 || !ZPIsCodeAddress(pc))
        snprintf(line, sizeof line, " %s: code at %p  [Invalid code address]\n", label, reinterpret_cast<void*>(pc));
    else {
        char sym[1024];
        ZPSymbolTextInto(sym, sizeof sym, loader, pc, true, exact);
        snprintf(line, sizeof line, " %s: %s\n", label, sym);
    }
    out(line);
}

// A fault in a function that keeps no frame of its own (a leaf, or one stopped in its prologue)
// leaves the return address on top of the stack and the caller's frame in the frame pointer.
// Recognised when the top of the stack follows a direct call of the faulting function.
bool FramelessReturn(const ZPContext* c, uint64_t* ret) {
    uint64_t top;
    if (!ZPSafeRead(c->rsp, &top, sizeof top) || !ZPIsCodeAddress(top)) return false;
    uint8_t call[5];
    // A direct call is the byte E8 and a 32-bit displacement counted from the next instruction.
    // With a return address of 0x401005 and a displacement of 0xFB the call sits at 0x401000 and
    // its target is 0x401100. Calls through a register or memory do not match, and the walk then
    // goes on by frame pointer alone.
    if (!ZPSafeRead(top - 5, call, sizeof call) || call[0] != 0xE8) return false;
    int32_t rel;
    memcpy(&rel, call + 1, 4);
    uint64_t target = top + int64_t(rel);
    ZPSymbolInfo sym;
    uint32_t disp = 0;
    // The target must be the start of the function holding rip; otherwise the word on top of the
    // stack is some older return address or plain data.
    if (!ZPSymLookup(ZPGetSymbolLoader(), c->rip, &sym, &disp) || target != sym.address) return false;
    *ret = top;
    return true;
}

// The function where a task's fiber starts has no caller worth showing, so it ends a trace just as
// a zero address does.
bool StopsWalk(uint64_t pc) { return pc == 0 || pc == kBadFood || ZPTaskInFiberStart(reinterpret_cast<const void*>(pc)); }

} // namespace

void ZPDefaultTraceWriter(const char* text) {
    zpcrash::DebuggerOutput(text);
    zpcrash::ConsoleWrite(text);
}

void ZPSetTaskContextHook(ZPTaskContextHookFn hook) { gTaskContextHook = hook; }
ZPTaskContextHookFn ZPGetTaskContextHook() { return gTaskContextHook; }

// Walking the stack reads across other frames' guard zones, which a sanitizer build would report
// as overflows: this copy is deliberately not instrumented, and a byte loop keeps the compiler from
// turning it into a (checked) memcpy call.
__attribute__((no_sanitize("address"))) static void CopyStackBytes(void* out, uint64_t address,
                                                                    size_t n) {
    const volatile unsigned char* from = reinterpret_cast<const volatile unsigned char*>(address);
    unsigned char* to = static_cast<unsigned char*>(out);
    for (size_t i = 0; i < n; i++) to[i] = from[i];
}

bool ZPSafeRead(uint64_t address, void* out, size_t n) {
    // Rejects null and a range that wraps past the top of the address space; a wrapped end would
    // look smaller than hi and pass the stack test below.
    if (!address || address + n < address) return false;
    uint64_t lo, hi;
    // The current stack is copied directly, without a system call, but only if the whole range
    // lies inside its bounds.
    if (zpcrash::CurrentStackBounds(&lo, &hi) && address >= lo && address + n <= hi) {
        CopyStackBytes(out, address, n);
        return true;
    }
    // Anything else goes through the kernel, which answers EFAULT instead of a fault.
    struct iovec local = {out, n};
    struct iovec remote = {reinterpret_cast<void*>(address), n};
    // A short read counts as failure, although some bytes may already have been written to out.
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == ssize_t(n);
}

// With symbols on, the address must belong to a module the loader knows. With symbols off, being
// readable is the only test, so data addresses pass as well.
bool ZPIsCodeAddress(uint64_t address) {
    if (address < 4096) return false;
    ZPSymbolLoader* loader = ZPGetSymbolLoader();
    if (!loader || !loader->enabled) {
        uint8_t b;
        return ZPSafeRead(address, &b, 1);
    }
    return ZPSymModuleOf(loader, address) != 0;
}

uint32_t ZPCaptureAddresses(uint32_t skip, uint64_t* out, uint32_t maximum) {
    if (maximum > kMaxFrames) maximum = kMaxFrames;
    // Starting from this function's own frame makes the first step yield the return address into
    // the caller. Skipped frames do not count towards maximum.
    ZPWalkState s{0, reinterpret_cast<uint64_t>(__builtin_frame_address(0)), 0};
    uint32_t n = 0;
    // The first address is the one in our caller, as the system's own capture gives it.
    uint32_t toSkip = skip;
    while (n < maximum && StepFrame(&s)) {
        // Holds the frame just stepped to. Zero means the chain ends here, and the check below
        // comes after the store so that the last return address is still kept.
        uint64_t prevFrame = s.frame;
        if (toSkip) {
            --toSkip;
        } else {
            out[n++] = s.pc;
        }
        if (StopsWalk(s.pc) || prevFrame == 0) break;
    }
    return n;
}

uint32_t ZPCaptureTrace(uint32_t skip, ZPStackTrace* out, uint32_t maximum) {
    out->taskId = zpcrash::RunningTaskId();
    out->frames = ZPCaptureAddresses(skip, out->addresses, maximum);
    return out->frames;
}

uint32_t ZPPrintTrace(const uint64_t* addresses, uint32_t count, ZPOutputFn out) {
    out = OrDefault(out);
    ZPSymbolLoader* loader = ZPGetSymbolLoader();
    uint32_t printed = 0;
    for (uint32_t i = 0; i < count; ++i) {
        PrintFrameLine(loader, addresses[i], i == 0, out);
        ++printed;
        // The stopping address is printed and counted before the loop ends.
        if (StopsWalk(addresses[i])) break;
    }
    return printed;
}

void ZPPrintTaskTrace(const ZPStackTrace* trace, ZPOutputFn out) {
    out = OrDefault(out);
    char line[320];
    snprintf(line, sizeof line, " Traceback for task '%s':\n", zpcrash::RunningTaskName());
    out(line);
    ZPPrintTrace(trace->addresses, trace->frames, out);
}

void ZPTracebackSkip(uint32_t skip) {
    if (!TracebacksOn()) return;
    ZPStackTrace t;
    ZPCaptureTrace(skip + 1, &t, kMaxFrames);
    ZPPrintTrace(t.addresses, t.frames, nullptr);
}

void ZPTraceback() { ZPTracebackSkip(1); }

// Prints the frames of a context and returns how many were printed, or 0 if skip used them all up.
// A maxFrames of -1 sets no limit beyond kMaxFrames. A caller that passes state can read from it
// where the walk ended.
int32_t ZPWalkStack(const ZPContext* context, ZPWalkState* state, int32_t skip, ZPSymbolLoader* loader,
                    int32_t maxFrames, bool detailed, bool globals, ZPOutputFn out) {
    ZPWalkState local;
    ZPWalkState* s = state ? state : &local;
    s->pc = context->rip;
    s->frame = context->rbp;
    s->stack = context->rsp;
    if (!loader) loader = ZPGetSymbolLoader();
    out = OrDefault(out);
    // Counts up from -skip, and printing starts once it reaches zero. With skip 2 it goes -2, -1,
    // 0, so the third frame is the first one printed; the counter is then 1, which selects the
    // opening label.
    int32_t counter = -skip;
    int32_t printed = 0;
    uint64_t pc = s->pc;
    bool firstPass = true;
    uint64_t framelessRet = 0;
    bool frameless = FramelessReturn(context, &framelessRet);
    for (;;) {
        uint64_t frameBefore = s->frame;
        bool wasCounting = counter >= 0;
        ++counter;
        if (wasCounting) {
            ++printed;
            // The context's own instruction is where it stopped, not a return address.
            PrintFrameLine(loader, pc, counter == 1, out, firstPass);
            if (detailed && loader && loader->enabled) ZPDumpFrameLocals(loader, pc, frameBefore, out);
        }
        bool damaged = false;
        if (firstPass && (pc == 0 || !ZPIsCodeAddress(pc))) damaged = true;
        firstPass = false;
        if (!damaged && frameless) {
            frameless = false;
            // Only the pc moves on here. The frame pointer already belongs to the caller, so
            // stepping now would lose that caller from the trace.
            pc = s->pc = framelessRet;
            continue;
        }
        if (!damaged) {
            if (!StepFrame(s)) break;
            // Testing for a self-link is enough to catch loops: a longer loop needs a link that
            // goes down, and StepFrame turns such a link into zero.
            if (s->frame == frameBefore) {
                out("  (Traceback aborted due to frame pointer loop.)\n");
                break;
            }
            pc = s->pc;
            if (pc == 0 || pc == kBadFood || s->frame == kBadFood || ZPTaskInFiberStart(reinterpret_cast<const void*>(pc))) {
                // A real address, such as the fiber's start function, is still shown as the last
                // line; zero and the filler value are not.
                if (pc && pc != kBadFood && counter >= 0) {
                    ++printed, ++counter;
                    PrintFrameLine(loader, pc, false, out);
                }
                break;
            }
            if (!ZPIsCodeAddress(pc)) damaged = true;
        }
        if (damaged) {
            out("   * Stack frame looks damaged.  Possible buffer overflow.\n");
            break;
        }
        if (printed >= int32_t(kMaxFrames) || (maxFrames != -1 && printed >= maxFrames)) break;
    }
    if (counter < 0) return 0;
    if (globals && loader && loader->enabled) {
        out("\n Global variables:\n");
        ZPDumpGlobals(loader, out);
        out("\n");
    }
    return counter;
}

// Collects addresses without printing. Skipped frames use up the loop's 32 rounds too, so a skip
// of 5 leaves at most 27 results. Unlike the printing walkers, it leaves out the fiber's start
// function.
uint32_t ZPWalkContext(const ZPContext* context, int32_t skip, uint64_t* out) {
    ZPContext here{};
    if (!context) {
        here.rip = reinterpret_cast<uint64_t>(&ZPWalkContext);
        here.rbp = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
        here.rsp = here.rbp;
        context = &here;
        // Drops the entry for this function itself, so a null context starts with the caller.
        ++skip;
    }
    ZPWalkState s{context->rip, context->rbp, context->rsp};
    uint32_t n = 0;
    for (uint32_t i = 0; i < kMaxFrames; ++i) {
        if (s.pc == 0 || ZPTaskInFiberStart(reinterpret_cast<const void*>(s.pc)) || !ZPIsCodeAddress(s.pc)) break;
        if (skip > 0)
            --skip;
        else
            out[n++] = s.pc;
        uint64_t before = s.frame;
        if (!StepFrame(&s) || s.frame == before) break;
    }
    return n;
}

// Lists stack words that look like code addresses without needing an intact frame chain. The
// result is a hint, not a call path: addresses left by finished calls and stored function pointers
// show up as well.
uint32_t ZPScanStack(uint64_t start, uint32_t maxCount, uint32_t maxBytes, ZPSymbolLoader* loader, ZPOutputFn out) {
    out = OrDefault(out);
    if (!loader) loader = ZPGetSymbolLoader();
    out("\n Other addresses on the stack:\n");
    uint32_t printed = 0;
    uint64_t pos = start & ~uint64_t(3);
    for (uint64_t off = 0; printed < maxCount && off < maxBytes; off += 8) {
        uint64_t v;
        if (!ZPSafeRead(pos + off, &v, 8)) break;
        if (v < 0x400000 || v == 0xFFFFFFFFULL || v == kBadFood) continue;
        // With symbols on, values outside the known modules are dropped, which removes most plain
        // data.
        if (loader && loader->enabled && !ZPSymModuleOf(loader, v)) continue;
        char line[1100];
        if (loader && loader->enabled) {
            char sym[1024];
            ZPSymbolTextInto(sym, sizeof sym, loader, v, true);
            snprintf(line, sizeof line, "    %s\n", sym);
        } else {
            snprintf(line, sizeof line, "    %p\n", reinterpret_cast<void*>(v));
        }
        out(line);
        ++printed;
    }
    if (!printed) out("    <None>\n");
    return printed;
}

int32_t ZPDumpTraceback(bool detailed, bool globals, int32_t maxFrames, int32_t skip, ZPOutputFn out) {
    if (!TracebacksOn()) return 0;
    ZPSymbolLoader* loader = ZPGetSymbolLoader();
    ZPContext ctx{};
    ctx.rip = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    // The caller's frame pointer, as our frame saved it (the program keeps frame pointers).
    ctx.rbp = reinterpret_cast<uint64_t>(*static_cast<void* const*>(__builtin_frame_address(0)));
    // Stepping over the saved frame pointer and the return address gives the caller's stack
    // pointer, matching the rip and rbp above as if the caller had been stopped at this call.
    ctx.rsp = reinterpret_cast<uint64_t>(__builtin_frame_address(0)) + 16;
    bool console = out == nullptr;
    ZPOutputFn w = OrDefault(out);
    int32_t frames = 0;
    // A null out selects the full console report, with summary, optional detail and task context.
    // With an out function given, a detailed request skips the summary.
    if (console || !detailed) {
        if (console) zpcrash::ConsoleWrite("\nSummary Traceback:\n");
        frames = ZPWalkStack(&ctx, nullptr, skip, loader, maxFrames, false, false, w);
        if (frames == 0) w("  Could not generate summary traceback with symbols.\n\n");
    }
    if (loader && loader->enabled && detailed) {
        if (console) zpcrash::ConsoleWrite("\nDetailed Traceback:\n");
        int32_t d = ZPWalkStack(&ctx, nullptr, skip, loader, maxFrames, true, false, w);
        if (d == 0) w("  Could not generate detailed traceback with symbols.\n\n");
        if (!frames) frames = d;
    }
    if (console && frames < 6) {
        zpcrash::ConsoleWrite("\nToo few addresses reported, possible stack buffer overflow.\n");
        ZPScanStack(ctx.rsp, 32, 32768, loader, w);
    }
    if (console) {
        zpcrash::ConsoleWrite("Task context:\n");
        zpcrash::PrintTaskContext(false, w);
        // Loading the hook once makes the test and the call use the same pointer even if it is
        // replaced meanwhile.
        if (ZPTaskContextHookFn hook = gTaskContextHook.load()) hook(0, w);
    }
    return frames;
}

int32_t ZPPrintTaskStack(ZPTaskID task, ZPOutputFn out) {
    ZPContext c{};
    // Without a saved context nothing is printed and the result is 0.
    if (!ZPTaskSavedContext(task, &c.rip, &c.rsp, &c.rbp)) return 0;
    out = OrDefault(out);
    char line[320];
    char name[64];
    ZPTaskCopyName(task, name, sizeof name);
    snprintf(line, sizeof line, " Traceback for task '%s':\n", name);
    out(line);
    // The saved instruction is the return address of the switch call, not a faulting one.
    ZPWalkState s{c.rip, c.rbp, c.rsp};
    ZPSymbolLoader* loader = ZPGetSymbolLoader();
    int32_t printed = 0;
    uint64_t pc = c.rip;
    while (printed < int32_t(kMaxFrames)) {
        PrintFrameLine(loader, pc, printed == 0, out);
        ++printed;
        if (StopsWalk(pc)) break;
        uint64_t before = s.frame;
        // The next address is checked before it becomes pc, so a damaged link ends the trace
        // without printing a bogus frame.
        if (!StepFrame(&s) || s.frame == before || !ZPIsCodeAddress(s.pc)) break;
        pc = s.pc;
    }
    return printed;
}
