// Stack walks and tracebacks of the running thread, of a saved processor context (a crash) and of
// a task's saved context. Walks follow frame pointers (the program is built with them), reading
// every frame through a checked read, so a damaged stack ends the walk instead of faulting.
#pragma once

#include "zp/zp_symbols.h"

// The registers a walk or a report needs.
struct ZPContext {
    uint64_t rip, rsp, rbp;
    uint64_t rax, rbx, rcx, rdx, rsi, rdi;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t flags;
    uint16_t cs, ds, ss, es, fs, gs;
};

struct ZPWalkState {
    uint64_t pc;
    uint64_t frame;
    uint64_t stack;
};

struct ZPStackTrace {
    uint64_t taskId;        // the task that was running, 0 outside a task
    uint32_t frames;
    uint64_t addresses[32];
    uint64_t passes;        // kernel samples: the scheduler's pass count when it was taken
};

// The task-context hook: prints the program's own view of the running task.
typedef void (*ZPTaskContextHookFn)(uint32_t longForm, ZPOutputFn out);
void ZPSetTaskContextHook(ZPTaskContextHookFn hook);
ZPTaskContextHookFn ZPGetTaskContextHook();

// Copies n bytes from address into out when the whole range is readable; false otherwise. Never
// faults (ranges off the current stack are read through process_vm_readv).
bool ZPSafeRead(uint64_t address, void* out, size_t n);
// True when the address lies in the code of a module of this process.
bool ZPIsCodeAddress(uint64_t address);

uint32_t ZPCaptureTrace(uint32_t skip, ZPStackTrace* out, uint32_t maximum);
uint32_t ZPCaptureAddresses(uint32_t skip, uint64_t* out, uint32_t maximum);
uint32_t ZPPrintTrace(const uint64_t* addresses, uint32_t count, ZPOutputFn out);
void ZPPrintTaskTrace(const ZPStackTrace* trace, ZPOutputFn out);
void ZPTracebackSkip(uint32_t skip);
void ZPTraceback();

// Walks and prints from a saved context. Returns the frames walked minus the frames skipped, or 0.
int32_t ZPWalkStack(const ZPContext* context, ZPWalkState* state, int32_t skip, ZPSymbolLoader* loader,
                    int32_t maxFrames, bool detailed, bool globals, ZPOutputFn out);
// Walks without printing; a null context walks the caller. At most 32 addresses.
uint32_t ZPWalkContext(const ZPContext* context, int32_t skip, uint64_t* out);
uint32_t ZPScanStack(uint64_t start, uint32_t maxCount, uint32_t maxBytes, ZPSymbolLoader* loader, ZPOutputFn out);
int32_t ZPDumpTraceback(bool detailed, bool globals, int32_t maxFrames, int32_t skip, ZPOutputFn out);

// Prints the traceback of a suspended task from where its last switch saved it. Returns the
// frames printed, 0 for the running task or an unknown one.
struct ZPTaskID;
int32_t ZPPrintTaskStack(ZPTaskID task, ZPOutputFn out);

// The default traceback writer: the console.
void ZPDefaultTraceWriter(const char* text);
