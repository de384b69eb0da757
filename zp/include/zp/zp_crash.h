// Crash handling: fatal signals become crash reports ("zaruvevu.RPT", older ones numbered 2 to 9),
// a core dump with the crash information record beside it, and an orderly end of the process.
//
// Signals SEGV, BUS, FPE, ILL and ABRT are handled on an alternate signal stack, so a task that
// overflows its stack still gets a report. A breakpoint (TRAP) is stepped over.
#pragma once

#include "zp/zp_traceback.h"

#include <csignal>

// A function kept whole and apart: never inlined nor cloned (the crash and stall tests look for
// it by name in a stack). Clang neither clones nor knows the word.
#if defined(__clang__)
#define ZP_KEEP_WHOLE __attribute__((noinline))
#else
#define ZP_KEEP_WHOLE __attribute__((noinline, noclone))
#endif

// What a crash is: the system's signal, translated to the exception codes the report names.
struct ZPExceptionPointers {
    uint32_t code;          // 0xC0000005 access violation, 0xC0000094 divide by zero, ...
    uint32_t flags;         // bit 0: noncontinuable
    uint64_t address;       // the faulting instruction
    uint32_t numParams;
    uint64_t params[2];     // access violation: [0] 1 for a write, [1] the address accessed
    int signo;
    ZPContext context;
};

// The record stored beside every core dump; 1298 bytes, little-endian.
#pragma pack(push, 1)
struct ZPCrashInfo {
    uint64_t version;       // 1
    uint64_t zero;
    uint8_t address[256];   // counted string: "0x%p" of the exception address
    uint8_t symbol[256];    // counted string: "%s+%x [%d]", symbol, displacement, line
    uint8_t description[256];
    uint8_t osText[256];
    uint16_t processors;
    uint8_t prefix[256];
};
#pragma pack(pop)
static_assert(sizeof(ZPCrashInfo) == 1298, "ZPCrashInfo is a file format");

typedef void (*ZPCrashDataProviderFn)(void** outBlock, uint32_t* outSize, void* context);
typedef void (*ZPOverrunHookFn)(ZPExceptionPointers* ep);

// Installs the signal handlers and the calling thread's alternate signal stack, and starts the
// symbol back end so that a crash needs as little as possible.
void ZPInstallCrashHandlers();
// Every other thread that may crash calls this once to get its own alternate signal stack.
void ZPCrashThreadInit();

void ZPSetCrashOptions(uint32_t outputFlags, uint32_t reportsToKeep, uint32_t detailedDepth);
void ZPSetCrashFilePrefix(const char* prefix);     // stored lower-cased
const char* ZPGetCrashFilePrefix();                // null when empty
void ZPSetCrashDataProvider(ZPCrashDataProviderFn fn, void* context);
void ZPSetOverrunHook(ZPOverrunHookFn hook);
// Where reports and dumps go; the program folder by default.
void ZPSetCrashFolder(const char* folder);
const char* ZPGetCrashFolder();
// Crash dumps on or off ("CrashDump"), dump type ("CrashDumpType").
void ZPSetCrashDump(bool on, int type);
// 0 end the process after the report (default), 1 let the system's own handling run.
void ZPSetExceptionMode(int mode);
// Nonzero while a crash report is being written (the task kernel stops switching then).
int ZPExceptionDepth();

// Filters (results: -1 continue execution, 0 continue the search, 1 execute the handler).
int ZPUnhandledExceptionFilter(ZPExceptionPointers* ep);
int _ExceptionFilter(ZPExceptionPointers* ep, int globals);
int HandleException(ZPExceptionPointers* ep, int traceOnly, int globals);
int _TraceFilter(ZPExceptionPointers* ep);

// Runs fn(arg) under a guard. A fault inside (SEGV, BUS, FPE, ILL on this thread) writes a report
// (a trace-only one with traceOnly) and returns -1 after calling failFn(failArg). Destructors of the
// frames between the fault and the guard do not run, and what they held is lost; a fault on
// another thread or in another task is not caught here.
long ZPGuardedCall(long (*fn)(void*), void* arg, void (*failFn)(void*), void* failArg, bool traceOnly);
// Writes a core dump of the process as it is now, under the given name (or the prefix's), and
// returns normally.
void ZPWriteDump(const char* fileName);

// Called when a function's stack guard was found overwritten (the compiler's stack protector):
// calls the overrun hook with an exception of code 0xC0000409 at the failing function's caller and
// ends the process.
[[noreturn]] void ZPReportOverrun(uint64_t cookie);

// From another thread: stops the kernel thread for a moment and walks its stack into out; the
// number of frames, 0 when no task runs or the kernel thread is unknown. For the stall detector.
uint32_t ZPSampleKernelStack(ZPStackTrace* out);

// Reports.
const uint8_t* ZPDescribeException(const ZPExceptionPointers* ep); // counted string, per thread
const char* ZPExceptionText(uint32_t code);
void ZPFillCrashInfo(uint64_t exceptionAddress, ZPCrashInfo* out, const ZPExceptionPointers* ep);
bool ZPRotateCrashReports();
const char* ZPCrashReportPath();
void ZPCrashPrintf(int toReport, const char* format, ...) ZP_PRINTF(2, 3);
void ZPCrashWrite(const char* text);
void ZPWriteDumps(ZPExceptionPointers* ep, const char* fileName);

// Crash files of a folder, for the start-up's upload. Table 0: ".core", ".core.info", ".rpt";
// any other: ".core.info", ".core", ".rpt".
struct ZPCrashFileSearch {
    char folder[512];
    void* dir;
    int table;
    const char* const* extra;
    char name[256];          // the current entry
    bool firstExtension;     // the match was the table's first entry
};
ZPErr ZPFirstCrashFile(ZPCrashFileSearch* s, const char* folder, const char* const* extra, int table);
ZPErr ZPNextCrashFile(ZPCrashFileSearch* s);
void ZPEndCrashFileSearch(ZPCrashFileSearch* s);
// 0 and the entry in s->name, or 4105 when no crash file with the table's first extension exists.
ZPErr ZPFindCrashFile(ZPCrashFileSearch* s, const char* folder, int table);
bool ZPHasCrashFile(const char* folder, char* outName, size_t size);
// Reads the record (and stream 0x10001 into buf) from a ".core.info" file; 4118 when the file is
// not one, 4105 when it is missing.
ZPErr ZPReadCrashInfo(const char* path, ZPCrashInfo* out, void* buf, uint32_t bufSize);
