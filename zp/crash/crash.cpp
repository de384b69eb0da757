// Fatal signals to crash reports and core dumps.
//
// Everything on the crash path avoids the heap and stdio where it can: reports are built in fixed
// buffers and written with write(2). Symbol lookups (libdw) may allocate; the back end is started
// at installation so that a crash needs as little of it as possible.
#include "zp/zp_crash.h"
#include "zp/zp_taskdiag.h"

#include "zp/zp_vardump.h"
#include "zp/zp_task.h"
#include "zp/zp_thread.h"

#include "crash_context.h"
#include "zp/zp_settings.h"
#include "crash_text.h"
#include "zp/zp_wait.h"

#include <atomic>
#include <mutex>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

using zpcrash::CrashText;

namespace {

// The setters and ZPInstallCrashHandlers fill this without a lock, and the crash path reads it
// inside the signal handler. Installation overwrites the modes, the dump switches and the report
// count with what ZPReadSettingInt returns, so a setter called after installation has the last
// word.
struct CrashSettings {
    // Bit 1 sends the report text to the console, bit 2 to the debugger output and bit 4 adds the
    // global variables section. The report file does not depend on these bits; it is governed by
    // reportsToKeep.
    uint32_t outputFlags = 1;
    uint32_t reportsToKeep = 3;
    uint32_t detailedDepth = 10;
    bool dumpsOn = true;
    int dumpType = 17;
    // With 0, a finished report makes WriteReport yield 1, and OnSignal may then suppress the
    // kernel's own core. With another value the result is 0 and the kernel's core limit is left as
    // it was.
    int exceptionMode = 0;
    int dumpGlobals = 1;  // "DumpGlobals", read at installation: the crash path reads no file
    char prefix[256] = "";
    char folder[512] = "";
    ZPCrashDataProviderFn provider = nullptr;
    void* providerContext = nullptr;
    ZPOverrunHookFn overrun = nullptr;
    // Seconds to add to UTC. It is fixed at installation, so a daylight-saving change during the
    // run does not show in report times.
    long gmtOffset = 0;
};
CrashSettings g;

// The first fatal report that gets as far as its dump step swaps this to false, so later reports
// write no second core. ZPWriteDump goes round this flag, so a dump on request does not use up the
// one kept for a crash.
std::atomic<bool> gDumpsPending{true};
std::atomic<int> gDepth{0};
// Whoever raises this from zero writes the report; others that arrive meanwhile skip theirs. It is
// needed besides the locks because _ExceptionFilter and _TraceFilter hold different ones.
std::atomic<int> gInProgress{0};
// Counts reports that were abandoned as a whole, not single steps that failed. At 3,
// HandleException declines further work and returns 0.
std::atomic<int> gFailures{0};
// Open only while WriteReport runs. At -1, ZPCrashWrite skips the file and still serves the
// console and the debugger.
int gReportFd = -1;
char gReportPath[600] = "crash.rpt";

// A recursive lock that is safe to take in a signal handler: a spin on the owner's thread id.
class SignalSafeLock {
  public:
    // Returns the nesting count after entering (1 for the first entry on this thread).
    int Enter() {
        pid_t me = pid_t(syscall(SYS_gettid));
        // Only the owner can find its own id here, so count_ is touched by one thread at a time
        // and needs no atomic of its own.
        if (owner_.load(std::memory_order_acquire) == me) return ++count_;
        pid_t expected = 0;
        // A failed exchange stores the present owner's id in expected. Without the reset to 0 the
        // next attempt would match that id and take the lock from a thread that still holds it.
        while (!owner_.compare_exchange_weak(expected, me, std::memory_order_acquire)) {
            expected = 0;
            sched_yield();
        }
        count_ = 1;
        return 1;
    }
    void Leave() {
        // Each Enter needs one Leave. The count drops while the thread still owns the lock, and
        // the release store hands count_ over to the next owner in a consistent state.
        if (--count_ == 0) owner_.store(0, std::memory_order_release);
    }

  private:
    std::atomic<pid_t> owner_{0};
    int count_ = 0;
};
// Both filters take their own lock first and gReportLock second, inside HandleException; the
// overrun path takes only gReportLock. Keep that order, since the reverse one could make two
// crashing threads wait for each other.
SignalSafeLock gFilterLock, gReportLock, gTraceLock;

// A guard on this thread: ZPGuardedCall's, or one report step's.
struct Guard {
    sigjmp_buf jb;
    bool traceOnly;
};
// The innermost ZPGuardedCall running on this thread, or null. Each call saves the previous value
// and puts it back, which is what makes guarded calls nest.
thread_local Guard* tCallGuard = nullptr;
// Set while a report is being written on this thread. OnSignal looks at it before anything else,
// so a fault inside the report jumps back to the report and does not start another one.
thread_local sigjmp_buf* tStepGuard = nullptr;
// Raised by ZPWriteDump around its deliberate fault, so that OnSignal writes dumps and no report.
// Being thread-local, it leaves a real crash on another thread at the same moment unaffected.
thread_local bool tDumpRequest = false;
thread_local const char* tDumpName = nullptr;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};

struct ExceptionName {
    uint32_t code;
    const char* name;
};
constexpr ExceptionName kNames[] = {
    {0x40010005, "Ctrl-C break"},
    {0x80000002, "Data misalignment"},
    {0x80000003, "Breakpoint"},
    {0x80000004, "Single step breakpoint"},
    {0xC0000005, "Access violation"},
    {0xC0000025, "Noncontinuable exception"},
    {0xC000008C, "Array subscript out of range"},
    {0xC000008D, "Floating point denormal operand"},
    {0xC000008E, "Floating point divide by zero"},
    {0xC000008F, "Floating point inexact result"},
    {0xC0000090, "Floating point invalid operation"},
    {0xC0000091, "Floating point overflow"},
    {0xC0000092, "Floating point stack"},
    {0xC0000093, "Floating point underflow"},
    {0xC0000094, "Divide by zero"},
    {0xC0000095, "Integer overflow"},
    {0xC0000096, "Privileged instruction"},
    {0xC0000409, "Stack buffer overrun"},
    // Signals that have no code of their own above.
    {0xC000001D, "Illegal instruction"},
    {0xC0000602, "Abort"},
    {0xC0000006, "Bus error"},
};

// Turns a signal and its si_code into the 32-bit code that the rest of the crash path tests. For
// example SIGFPE with FPE_INTDIV gives 0xC0000094, which kNames calls "Divide by zero".
// FPE_FLTINV, or an si_code of 0 when no siginfo was passed, takes the inner default, 0xC0000090.
uint32_t CodeOfSignal(int sig, int siCode) {
    switch (sig) {
    case SIGSEGV:
        return 0xC0000005;
    case SIGBUS:
        return siCode == BUS_ADRALN ? 0x80000002 : 0xC0000006;
    case SIGFPE:
        switch (siCode) {
        case FPE_INTDIV: return 0xC0000094;
        case FPE_INTOVF: return 0xC0000095;
        case FPE_FLTDIV: return 0xC000008E;
        case FPE_FLTOVF: return 0xC0000091;
        case FPE_FLTUND: return 0xC0000093;
        case FPE_FLTRES: return 0xC000008F;
        case FPE_FLTSUB: return 0xC000008C;
        default: return 0xC0000090;
        }
    case SIGILL:
        return (siCode == ILL_PRVOPC || siCode == ILL_PRVREG) ? 0xC0000096 : 0xC000001D;
    case SIGTRAP:
        return 0x80000003;
    case SIGABRT:
        return 0xC0000602;
    default:
        return 0xC0000025;
    }
}

// Builds the exception record from what the kernel hands to the handler. Without a ucontext the
// registers stay zero and the address comes from si_addr, which is the address accessed and not
// necessarily that of the instruction.
void FillPointers(ZPExceptionPointers* ep, int sig, siginfo_t* si, ucontext_t* uc) {
    memset(ep, 0, sizeof *ep);
    ep->signo = sig;
    ep->code = CodeOfSignal(sig, si ? si->si_code : 0);
    // A fault cannot be continued past; only a breakpoint can.
    ep->flags = sig == SIGTRAP ? 0 : 1;
    if (uc) {
        const greg_t* r = uc->uc_mcontext.gregs;
        ZPContext& c = ep->context;
        c.rip = uint64_t(r[REG_RIP]), c.rsp = uint64_t(r[REG_RSP]), c.rbp = uint64_t(r[REG_RBP]);
        c.rax = uint64_t(r[REG_RAX]), c.rbx = uint64_t(r[REG_RBX]), c.rcx = uint64_t(r[REG_RCX]);
        c.rdx = uint64_t(r[REG_RDX]), c.rsi = uint64_t(r[REG_RSI]), c.rdi = uint64_t(r[REG_RDI]);
        c.r8 = uint64_t(r[REG_R8]), c.r9 = uint64_t(r[REG_R9]), c.r10 = uint64_t(r[REG_R10]);
        c.r11 = uint64_t(r[REG_R11]), c.r12 = uint64_t(r[REG_R12]), c.r13 = uint64_t(r[REG_R13]);
        c.r14 = uint64_t(r[REG_R14]), c.r15 = uint64_t(r[REG_R15]);
        c.flags = uint64_t(r[REG_EFL]);
        // Linux packs four 16-bit selectors into this one slot: cs lowest, then gs, fs and ss. A
        // value of 0x002B000000000033 gives cs 0x33, gs 0, fs 0 and ss 0x2B. The ucontext has no
        // ds or es, so those keep the zero from the memset and are printed as 0000.
        uint64_t csgsfs = uint64_t(r[REG_CSGSFS]);
        c.cs = uint16_t(csgsfs), c.gs = uint16_t(csgsfs >> 16), c.fs = uint16_t(csgsfs >> 32);
        c.ss = uint16_t(csgsfs >> 48);
        ep->address = c.rip;
        if (sig == SIGSEGV || sig == SIGBUS) {
            // Bit 1 of the page-fault error code says the access was a write.
            ep->numParams = 2;
            // Anything that is not a write is recorded as 0, an instruction fetch included, so a
            // jump to a bad address is reported as a read.
            ep->params[0] = (uint64_t(r[REG_ERR]) & 2) ? 1 : 0;
            ep->params[1] = reinterpret_cast<uint64_t>(si ? si->si_addr : nullptr);
        }
    } else if (si) {
        ep->address = reinterpret_cast<uint64_t>(si->si_addr);
    }
}

void DebugOut(const char* s) { zpcrash::DebuggerOutput(s); }

bool ProgramPath(char* buf, size_t size) {
    // readlink does not terminate its result, hence the byte held back and the explicit zero. A
    // path longer than the buffer is cut without an error, and on failure buf is left unset, so
    // callers must test the result.
    ssize_t n = readlink("/proc/self/exe", buf, size - 1);
    if (n <= 0) return false;
    buf[n] = 0;
    return true;
}

// Picks the folder for reports and dumps: the one that was set, else the program file's own, else
// ".". A program at /opt/app/server gives /opt/app.
void ProgramFolder(char* buf, size_t size) {
    if (g.folder[0]) {
        snprintf(buf, size, "%s", g.folder);
        return;
    }
    if (!ProgramPath(buf, size)) {
        snprintf(buf, size, ".");
        return;
    }
    char* slash = strrchr(buf, '/');
    if (slash) *slash = 0;
}

// The crash file base name: the prefix, else the program file's name without extension.
void BaseName(char* buf, size_t size) {
    // A prefix may carry a path, of which only the last component names the files; the folder
    // comes from ProgramFolder alone.
    if (g.prefix[0]) {
        const char* p = strrchr(g.prefix, '/');
        snprintf(buf, size, "%s", p ? p + 1 : g.prefix);
        return;
    }
    char path[512];
    if (!ProgramPath(path, sizeof path)) {
        snprintf(buf, size, "crash");
        return;
    }
    const char* name = strrchr(path, '/');
    CrashText(buf, size).str(name ? name + 1 : path);
    char* dot = strrchr(buf, '.');
    // Cuts at the last dot, so "server.bin" becomes "server". A dot in first place is kept,
    // because cutting there would leave an empty name.
    if (dot && dot != buf) *dot = 0;
}

// Writes a length byte followed by at most 255 bytes and no terminator, so dst must hold 256 bytes
// and readers must go by the length. "Abort" becomes 5 and then its five letters.
void CountedCopy(uint8_t* dst, const char* src) {
    size_t n = strnlen(src, 255);
    dst[0] = uint8_t(n);
    memcpy(dst + 1, src, n);
}

void OsText(char* buf, size_t size) {
    struct utsname u;
    if (uname(&u) == 0)
        CrashText(buf, size).str(u.sysname).ch(' ').str(u.release).ch(' ').str(u.version).ch(' ').str(u.machine);
    else
        snprintf(buf, size, "Linux");
}

// Local date and time without the time-zone machinery: the offset is taken once at installation.
void DateTimeText(char* date, size_t dsize, char* tim, size_t tsize) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t t = int64_t(ts.tv_sec) + g.gmtOffset;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder that the
    // next line borrows a day for: t = -1 gives days 0 and secs -1, corrected to days -1 and secs
    // 86399.
    int64_t days = t / 86400, secs = t % 86400;
    if (secs < 0) secs += 86400, --days;
    // Civil date from days since 1970-01-01.
    int64_t z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
    // The count runs in 400-year eras of 146097 days, with years starting on 1 March so that a
    // leap day falls at the year's end. For day 0, z is 719468, era 4, doe 135080, yoe 369 and doy
    // 306; mp 10 then gives day 1 of month 1, and the step for m <= 2 turns 1969 into 1970.
    int64_t doe = z - era * 146097, yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    CrashText(date, dsize).dec(y).ch('-').udec(uint64_t(m) / 10).udec(uint64_t(m) % 10).ch('-').udec(uint64_t(d) / 10).udec(uint64_t(d) % 10);
    CrashText(tim, tsize)
        .udec(uint64_t(secs / 3600) / 10).udec(uint64_t(secs / 3600) % 10).ch(':')
        .udec(uint64_t(secs / 60 % 60) / 10).udec(uint64_t(secs / 60 % 60) % 10).ch(':')
        .udec(uint64_t(secs % 60) / 10).udec(uint64_t(secs % 60) % 10);
}

// An alternate signal stack belongs to one thread, so each thread has to come through here itself.
// Without one, a stack overflow on that thread would leave the handler no room to run. The flag is
// set only on success, so a failed attempt is repeated at the next call.
void InstallAltStack() {
    static thread_local bool done = false;
    if (done) return;
    // Large enough for symbol lookups and the report's formatting.
    constexpr size_t kSize = 256 * 1024;
    void* mem = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = kSize;
    if (sigaltstack(&ss, nullptr) == 0) done = true;
}

// Needed before a signal is raised on purpose to end a process. With OnSignal still in place the
// raise would come back to the handler.
void RestoreDefault(int sig) {
    struct sigaction sa{};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

void OnSignal(int sig, siginfo_t* si, void* ucv);

} // namespace

// --- settings --------------------------------------------------------------------------------------

void ZPSetCrashOptions(uint32_t outputFlags, uint32_t reportsToKeep, uint32_t detailedDepth) {
    g.outputFlags = outputFlags;
    g.reportsToKeep = reportsToKeep;
    g.detailedDepth = detailedDepth;
}

// Stores the prefix with ASCII letters lowered and at most 255 characters, so "MyApp" becomes
// "myapp". Null or an empty string clears it: BaseName then uses the program's name, while Matches
// finds no crash files at all.
void ZPSetCrashFilePrefix(const char* prefix) {
    size_t i = 0;
    for (; prefix && prefix[i] && i < 255; ++i) {
        char c = prefix[i];
        g.prefix[i] = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    }
    g.prefix[i] = 0;
}

const char* ZPGetCrashFilePrefix() { return g.prefix[0] ? g.prefix : nullptr; }

// WriteNoteFile calls the provider while a dump is being written, which after a crash means inside
// the signal handler. It should therefore avoid the heap and any lock the crashed thread could
// hold.
void ZPSetCrashDataProvider(ZPCrashDataProviderFn fn, void* context) {
    g.provider = fn;
    g.providerContext = context;
}

// A hook replaces the report for a stack overrun altogether. Even when it returns, ZPReportOverrun
// still ends the process.
void ZPSetOverrunHook(ZPOverrunHookFn hook) { g.overrun = hook; }

void ZPSetCrashFolder(const char* folder) { snprintf(g.folder, sizeof g.folder, "%s", folder ? folder : ""); }

const char* ZPGetCrashFolder() {
    // One buffer serves all callers and is rewritten by each call, so copy the text if it must
    // outlive the next one.
    static char buf[512];
    ProgramFolder(buf, sizeof buf);
    return buf;
}

void ZPSetCrashDump(bool on, int type) {
    g.dumpsOn = on;
    g.dumpType = type;
}

void ZPSetExceptionMode(int mode) { g.exceptionMode = mode; }

int ZPExceptionDepth() { return gDepth.load(); }

uint32_t ZPGetCrashOutputFlags() { return g.outputFlags; }

// For threads that should survive a stack overflow long enough to report it. It must run on the
// thread itself; ZPGuardedCall does the same for its caller.
void ZPCrashThreadInit() { InstallAltStack(); }

// Does the work that is unsafe after a crash ahead of time: time-zone lookup, reading settings and
// starting the symbol loader. The signal handlers go in last, so that OnSignal finds all of it
// ready.
void ZPInstallCrashHandlers() {
    time_t now = time(nullptr);
    struct tm tmv;
    if (localtime_r(&now, &tmv)) g.gmtOffset = tmv.tm_gmtoff;
    g.exceptionMode = ZPReadSettingInt("MGSetup", "Exceptions", g.exceptionMode);
    g.dumpsOn = ZPReadSettingInt("MGSetup", "CrashDump", g.dumpsOn) != 0;
    g.dumpType = ZPReadSettingInt("MGSetup", "CrashDumpType", g.dumpType);
    int keep = ZPReadSettingInt("MGSetup", "CrashReports", int(g.reportsToKeep));
    // A negative setting becomes 0, which ZPRotateCrashReports takes as "no report file". A plain
    // cast would have turned -1 into a huge count.
    g.reportsToKeep = keep < 0 ? 0 : uint32_t(keep);
    g.dumpGlobals = ZPReadSettingInt("MGSetup", "DumpGlobals", 1);
    zpcrash::ReadTracebackSettings();
    zpcrash::ReadVarDumpSettings();
    InstallAltStack();
    ZPGetSymbolLoader();
    // Touch what the crash path would otherwise load lazily (the demangler, the unwinder's tables).
    char warm[256];
    ZPSymbolTextInto(warm, sizeof warm, ZPGetSymbolLoader(), reinterpret_cast<uint64_t>(&ZPInstallCrashHandlers),
                     true);
    struct sigaction sa{};
    sa.sa_sigaction = OnSignal;
    sigemptyset(&sa.sa_mask);
    // NODEFER: a fault inside one step of the report re-enters the handler, which skips that step.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    for (int sig : kSignals) sigaction(sig, &sa, nullptr);
}

// --- texts -----------------------------------------------------------------------------------------

const char* ZPExceptionText(uint32_t code) {
    for (const auto& n : kNames)
        if (n.code == code) return n.name;
    // Used only for codes missing from kNames. The text lasts until the next unknown code on the
    // same thread, whereas table names stay valid throughout.
    static thread_local char buf[64];
    CrashText(buf, sizeof buf).str("Unknown exception 0x").hex(code, 8);
    return buf;
}

// Returns a counted string, as made by CountedCopy, in a buffer that this thread's next call
// overwrites. A code with no name gives length 0, and WriteReport then leaves out its Error line.
// An access violation also gets the direction and the address, as in "Access violation (Write at
// ...)".
const uint8_t* ZPDescribeException(const ZPExceptionPointers* ep) {
    static thread_local uint8_t out[256];
    char text[256];
    CrashText t(text, sizeof text);
    for (const auto& n : kNames)
        if (n.code == ep->code && n.code != 0xC0000602 && n.code != 0xC000001D && n.code != 0xC0000006) t.str(n.name);
    if (ep->code == 0xC0000602) t.str("Abort");
    if (ep->code == 0xC000001D) t.str("Illegal instruction");
    if (ep->code == 0xC0000006) t.str("Bus error");
    if (ep->code == 0xC0000005 && ep->numParams >= 2)
        t.str(ep->params[0] ? " (Write at " : " (Read at ").ptr(ep->params[1]).ch(')');
    CountedCopy(out, t.c_str());
    return out;
}

// Fills the fixed-size record that WriteNoteFile stores byte for byte and ZPReadCrashInfo reads
// back. The reader clears a record whose version is not 1, so a change of layout has to keep both
// sides in step. A null ep only leaves the description empty.
void ZPFillCrashInfo(uint64_t exceptionAddress, ZPCrashInfo* out, const ZPExceptionPointers* ep) {
    // The whole record goes to disk, so clearing it first keeps stray stack bytes out of the
    // unused tails of its fields.
    memset(out, 0, sizeof *out);
    out->version = 1;
    if (g.prefix[0]) CountedCopy(out->prefix, g.prefix);
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    out->processors = uint16_t(cpus > 0 ? cpus : 1);
    char text[256];
    OsText(text, sizeof text);
    CountedCopy(out->osText, text);
    if (ep) memcpy(out->description, ZPDescribeException(ep), 256);
    CrashText(text, sizeof text).str("0x").ptr(exceptionAddress);
    // "0x%p" with a %p that already starts with 0x gives "0x0x..."; keep one prefix.
    CountedCopy(out->address, text + 2);
    ZPSymbolInfo info;
    uint32_t disp = 0;
    // When the lookup fails, the symbol field keeps length 0. Otherwise it holds name, hexadecimal
    // displacement and decimal line, for example "Foo+1c [120]".
    if (ZPSymLookupEx(ZPGetSymbolLoader(), exceptionAddress, &info, &disp, true)) {
        // A long name is cut: the record keeps 255 bytes of it anyway.
        if (snprintf(text, sizeof text, "%s+%x [%d]", info.name, disp, int(info.line)) >= 0)
            CountedCopy(out->symbol, text);
    }
}

// --- the report channel ----------------------------------------------------------------------------

void ZPCrashWrite(const char* text) {
    if (g.outputFlags & 2) zpcrash::DebuggerOutput(text);
    if (g.outputFlags & 1) zpcrash::ConsoleWrite(text);
    if (gReportFd >= 0) {
        // The report file keeps CR LF line ends, as the tools that read reports expect.
        const char* p = text;
        // Writes the text line by line, replacing each LF: "a\nb" goes out as "a", CR LF, "b".
        // Callers must pass a bare \n, because a CR already in the text would be doubled.
        while (*p) {
            const char* nl = strchr(p, '\n');
            size_t n = nl ? size_t(nl - p) : strlen(p);
            zpcrash::WriteAll(gReportFd, p, n);
            if (!nl) break;
            zpcrash::WriteAll(gReportFd, "\r\n", 2);
            p = nl + 1;
        }
    }
}

// The line is cut at 1023 bytes to stay in a stack buffer. With toReport 0 it goes to the debugger
// output alone, whatever outputFlags says.
void ZPCrashPrintf(int toReport, const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (toReport)
        ZPCrashWrite(buf);
    else
        zpcrash::DebuggerOutput(buf);
}

const char* ZPCrashReportPath() { return gReportPath; }

bool ZPRotateCrashReports() {
    // "CrashReports", as read when the handlers were installed.
    int n = int(g.reportsToKeep);
    if (n <= 0) return false;
    // Keeps the number to a single digit, so the oldest report is at most base9.RPT.
    if (n > 9) n = 9;
    char folder[512];
    ProgramFolder(folder, sizeof folder);
    // Probe that the folder takes new files; fall back to the working folder.
    char probe[600];
    CrashText(probe, sizeof probe).str(folder).str("/1.TMP");
    // Creating a file is the real test: it also catches a read-only or full file system, which
    // looking at permission bits could miss.
    int fd = open(probe, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (!getcwd(folder, sizeof folder)) return false;
    } else {
        close(fd);
        unlink(probe);
    }
    char base[256];
    BaseName(base, sizeof base);
    char from[600], to[600];
    // Runs from the oldest number down, so each rename moves into a name that has just been
    // vacated. In the other direction the newest report would overwrite the older ones in turn.
    for (int k = n; k >= 1; --k) {
        CrashText f(from, sizeof from);
        f.str(folder).ch('/').str(base);
        if (k > 1) f.udec(uint64_t(k));
        f.str(".RPT");
        if (k == n)
            unlink(from);
        else
            rename(from, to);
        // This round's name is the target of the next round's rename. After the last round, k = 1,
        // from holds the name without a number, which is copied to gReportPath below.
        memcpy(to, from, sizeof to);
    }
    memcpy(gReportPath, from, sizeof from);
    return true;
}

// --- dumps -----------------------------------------------------------------------------------------

namespace {

// Writes the note file beside the core: "ZPCI", version 1, stream count, then streams of
// (type, size, bytes); stream 0x10000 is the crash information record, 0x10001 the program's block.
void WriteNoteFile(const char* path, const ZPCrashInfo& info) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    void* block = nullptr;
    uint32_t blockSize = 0;
    // The provider runs before the header is written because the stream count in it depends on
    // whether a block came back.
    if (g.provider) g.provider(&block, &blockSize, g.providerContext);
    uint32_t header[3] = {0x4943505A /* "ZPCI" */, 1, (block && blockSize) ? 2u : 1u};
    zpcrash::WriteAll(fd, reinterpret_cast<const char*>(header), sizeof header);
    uint32_t s0[2] = {0x10000, uint32_t(sizeof info)};
    zpcrash::WriteAll(fd, reinterpret_cast<const char*>(s0), sizeof s0);
    zpcrash::WriteAll(fd, reinterpret_cast<const char*>(&info), sizeof info);
    if (block && blockSize) {
        uint32_t s1[2] = {0x10001, blockSize};
        zpcrash::WriteAll(fd, reinterpret_cast<const char*>(s1), sizeof s1);
        zpcrash::WriteAll(fd, static_cast<const char*>(block), blockSize);
    }
    close(fd);
}

// The largest core written: a server holding gigabytes for its sessions would otherwise fill the
// disk with them (the report beside the core has the crash's own story).
constexpr rlim_t kCoreCap = rlim_t(1) << 30;

// A core dump of the process as it is now, without ending it: a child made by a raw fork (no
// atfork handlers, which may need locks the crashing thread holds) aborts with core dumps enabled
// (up to kCoreCap, or the hard limit when lower) in the crash folder, and the core it leaves is
// renamed to its crash file name.
bool WriteCore(const char* folder, const char* corePath) {
    // With only SIGCHLD as flags, clone acts as fork: the child gets a copy of the memory but only
    // the calling thread. The core therefore shows the crashing thread's stack as a live thread,
    // and other threads' stacks only as memory.
    pid_t child = pid_t(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
    if (child == 0) {
        struct rlimit rl = {kCoreCap, kCoreCap};
        struct rlimit now;
        if (getrlimit(RLIMIT_CORE, &now) == 0 && now.rlim_max != RLIM_INFINITY && now.rlim_max < kCoreCap)
            rl.rlim_cur = rl.rlim_max = now.rlim_max;
        setrlimit(RLIMIT_CORE, &rl);
        // The kernel writes no core for a process marked as not dumpable, as happens after a
        // change of user id.
        prctl(PR_SET_DUMPABLE, 1);
        // A relative core pattern is resolved against the working directory. Changing it in the
        // child leaves the parent's alone, and exit_group skips exit handlers and stdio buffers
        // that belong to the parent.
        if (chdir(folder) != 0) syscall(SYS_exit_group, 126);
        // Without this the child's abort would enter OnSignal and begin a report of its own.
        RestoreDefault(SIGABRT);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGABRT);
        // The mask is inherited, and a blocked SIGABRT would merely stay pending; the child would
        // then reach the exit below without leaving a core.
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        syscall(SYS_kill, syscall(SYS_getpid), SIGABRT);
        syscall(SYS_exit_group, 127);
    }
    if (child < 0) return false;
    int status = 0;
    // Waits until the child is gone, since the kernel finishes the core before the parent can
    // collect it. The status is not examined: success is judged by whether a core can be renamed.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    char name[600];
    // Depending on system settings the kernel names the file core.<pid> or plain core, so both are
    // tried. The rename stays within one folder and replaces an older core of the same name.
    CrashText(name, sizeof name).str(folder).str("/core.").udec(uint64_t(child));
    if (rename(name, corePath) == 0) return true;
    CrashText(name, sizeof name).str(folder).str("/core");
    return rename(name, corePath) == 0;
}

} // namespace

// For folder /var/crash and base "server" this writes server.core.info and then server.core. The
// note comes first, so the crash record exists even when no core can be made. A null ep is allowed
// and gives address 0.
void ZPWriteDumps(ZPExceptionPointers* ep, const char* fileName) {
    char folder[512], base[256], core[800], note[800];
    ProgramFolder(folder, sizeof folder);
    BaseName(base, sizeof base);
    if (fileName && fileName[0])
        CrashText(core, sizeof core).str(folder).ch('/').str(fileName);
    else
        CrashText(core, sizeof core).str(folder).ch('/').str(base).str(".core");
    CrashText(note, sizeof note).str(core).str(".info");
    ZPCrashPrintf(1, "Core dump to file: %s\n", core);
    ZPCrashInfo info;
    ZPFillCrashInfo(ep ? ep->address : 0, &info, ep);
    WriteNoteFile(note, info);
    if (!WriteCore(folder, core)) {
        // The pattern is printed because it usually explains the absence: one that starts with "|"
        // pipes cores to a program, and an absolute path puts them in another folder.
        char pattern[256] = "";
        int fd = open("/proc/sys/kernel/core_pattern", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t n = read(fd, pattern, sizeof pattern - 1);
            close(fd);
            pattern[n > 0 ? n : 0] = 0;
            if (char* nl = strchr(pattern, '\n')) *nl = 0;
        }
        ZPCrashPrintf(1, "Core dump not found in %s (core_pattern is \"%s\").\n", folder, pattern);
    }
}

// --- the report ------------------------------------------------------------------------------------

namespace {

// Runs one step of the report; a fault inside it costs that step only.
template <typename F> void Step(F&& f) {
    // The jump out of a faulting step skips destructors in f, so a step should not hold a lock or
    // resource that needs releasing. Saving the outer guard lets a step run inside
    // HandleException's own guard and hand control back to it.
    sigjmp_buf jb;
    sigjmp_buf* saved = tStepGuard;
    if (sigsetjmp(jb, 1) == 0) {
        // Set only once sigsetjmp has filled jb; a fault before that would jump through an empty
        // buffer.
        tStepGuard = &jb;
        f();
    } else {
        ZPCrashWrite(">>> Exception caught and handled.\n");
    }
    tStepGuard = saved;
}

// Each section is a Step, so a fault in one still lets the next run. The order matters: the loader
// and report file come first as later steps use them, and the sections that read the program's own
// state come last. On return *result is 1 only for a real, non-breakpoint exception with
// exceptionMode 0.
void WriteReport(ZPExceptionPointers* ep, bool traceOnly, bool globals, int* result) {
    ZPSymbolLoader* loader = nullptr;
    const char* description = ZPExceptionText(ep->code);
    // Registers and stack walks use this copy, so all sections describe the same point even if the
    // caller's record changes in the meantime.
    const ZPContext pristine = ep->context;
    Step([&] { loader = ZPGetSymbolLoader(); });
    Step([&] {
        if (ZPRotateCrashReports())
            gReportFd = open(gReportPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    });
    Step([&] {
        char date[32], tim[32];
        DateTimeText(date, sizeof date, tim, sizeof tim);
        ZPCrashPrintf(1, "___\nReport generated on %s at %s\n", date, tim);
    });
    Step([&] {
        if (traceOnly || !g.dumpsOn) return;
        bool expected = true;
        // The exchange lets only one report claim the dump, even with several threads crashing. It
        // happens before the writing, so a dump that faults halfway is not tried again.
        if (gDumpsPending.compare_exchange_strong(expected, false)) {
            ZPCrashWrite("\nGenerating Dump File: \n This may take several minutes, do not force kill the process.\n\n");
            ZPWriteDumps(ep, tDumpRequest ? tDumpName : nullptr);
        }
    });
    Step([&] {
        char path[512];
        const char* kind = (ep->flags & 1) ? "Fatal e" : "E";
        if (ProgramPath(path, sizeof path))
            ZPCrashPrintf(1, "*** %sxception in program %s\n", kind, path);
        else
            ZPCrashPrintf(1, "*** %sxception detected.\n", kind);
    });
    Step([&] {
        char sym[1024];
        if (loader && loader->enabled) {
            ZPModuleInfo mi;
            char exe[512];
            if (ZPSymModuleInfo(loader, ep->address, &mi) && ProgramPath(exe, sizeof exe) &&
                strcmp(mi.loadedImageName, exe) != 0) {
                char upper[32];
                size_t i = 0;
                for (; mi.moduleName[i] && i < 31; ++i)
                    upper[i] = (mi.moduleName[i] >= 'a' && mi.moduleName[i] <= 'z') ? char(mi.moduleName[i] - 32)
                                                                                    : mi.moduleName[i];
                upper[i] = 0;
                ZPCrashPrintf(1, "      Module: %s (%s)\n", upper, mi.loadedImageName);
            }
            ZPSymbolTextInto(sym, sizeof sym, loader, ep->address, true, true);
        } else {
            snprintf(sym, sizeof sym, "%s", ZPAddressText(ep->address, true, nullptr));
        }
        ZPCrashPrintf(1, "    Location: %s\n", sym);
    });
    Step([&] {
        const uint8_t* d = ZPDescribeException(ep);
        if (d[0]) ZPCrashPrintf(1, "       Error: %.*s\n", int(d[0]), reinterpret_cast<const char*>(d + 1));
        if (ep->code == 0xC0000409)
            ZPCrashWrite("              Stack frame overwritten by a local variable or parameter in this function.\n");
        if (ep->code == 0xC0000005 && ep->numParams >= 2) {
            char sym[1024];
            if (loader && loader->enabled)
                ZPSymbolTextInto(sym, sizeof sym, loader, ep->params[1], false);
            else
                snprintf(sym, sizeof sym, "%s", ZPAddressText(ep->params[1], false, nullptr));
            ZPCrashPrintf(1, "       Cause: %s attempted at %s\n", ep->params[0] ? "Write" : "Read", sym);
        }
    });
    Step([&] {
        const ZPContext& c = pristine;
        auto p = [](uint64_t v) { return reinterpret_cast<void*>(v); };
        ZPCrashWrite("    Registers:\n");
        ZPCrashPrintf(1, "        RIP=%p RSP=%p RBP=%p\n", p(c.rip), p(c.rsp), p(c.rbp));
        ZPCrashPrintf(1, "        RAX=%p RBX=%p RCX=%p\n", p(c.rax), p(c.rbx), p(c.rcx));
        ZPCrashPrintf(1, "        RDX=%p RSI=%p RDI=%p\n", p(c.rdx), p(c.rsi), p(c.rdi));
        ZPCrashPrintf(1, "        CS=%04hX DS=%04hX SS=%04hX ES=%04hX FS=%04hX GS=%04hX  Flags=%08lX\n", c.cs, c.ds,
                      c.ss, c.es, c.fs, c.gs, static_cast<unsigned long>(c.flags));
    });
    if (!loader || !loader->enabled)
        ZPCrashWrite("\n*** Could not load additional symbols. Debug information missing or incorrect. ***\n");
    int32_t frames = 0;
    // If the walk faults, frames stays 0, and the stack scan further down then steps in.
    Step([&] {
        ZPCrashWrite("\nSummary Traceback:\n");
        frames = ZPWalkStack(&pristine, nullptr, 0, loader, -1, false, false, ZPCrashWrite);
    });
    Step([&] {
        if (!loader || !loader->enabled || g.detailedDepth == 0) return;
        ZPCrashWrite("\nDetailed Traceback:\n");
        ZPWalkStack(&pristine, nullptr, 0, loader, int32_t(g.detailedDepth), true, false, ZPCrashWrite);
    });
    // Fewer than three frames suggests a broken frame-pointer chain, so return addresses are
    // looked for in the stack memory itself, starting from the crashed stack pointer.
    Step([&] {
        if (frames >= 3) return;
        if (ZPScanStack(pristine.rsp, 32, 32768, loader, ZPCrashWrite) < 3) {
            ZPCrashWrite(" Too few addresses found using frame pointer - retrying using stack pointer...\n");
            ZPScanStack(pristine.rsp, 32, 32768, loader, ZPCrashWrite);
        }
    });
    // Puts the essential part on disk before the steps that read the program's globals and task
    // state, which are longer and likelier to go wrong.
    if (gReportFd >= 0) fsync(gReportFd);
    // Needs both the caller's globals argument and bit 4 of outputFlags, besides working symbols.
    // _TraceFilter passes 0, so a mere trace never prints this section.
    Step([&] {
        if (!globals || !loader || !loader->enabled || !(g.outputFlags & 4)) return;
        ZPCrashWrite("\nGlobal variables:\n");
        ZPDumpGlobals(loader, ZPCrashWrite);
        ZPCrashWrite("\n");
    });
    Step([&] {
        ZPCrashWrite("Current task context:\n");
        zpcrash::PrintTaskContext(!traceOnly, ZPCrashWrite);
        ZPCrashWrite("\n");
        if (ZPTaskContextHookFn hook = ZPGetTaskContextHook()) hook(traceOnly ? 0 : 1, ZPCrashWrite);
    });
    // What the crashed task's session knows of itself, in a step of its own: a fault while it
    // reads the session's state ends only this step.
    Step([&] { DumpTaskDiagnostics(ZPCrashWrite); });
    (void)globals;
    (void)description;
    if (traceOnly)
        *result = 0;
    else if (ep->code == 0x80000003 || ep->code == 0x80000004) {
        ZPCrashPrintf(0, "%s exception - continuing search.\n", ep->code == 0x80000003 ? "Breakpoint" : "Single-step");
        *result = 0;
    } else
        *result = g.exceptionMode == 0 ? 1 : 0;
    if (gReportFd >= 0) {
        fsync(gReportFd);
        close(gReportFd);
        // Later ZPCrashWrite calls must not use the closed descriptor, whose number the program
        // may since have reused.
        gReportFd = -1;
    }
}

} // namespace

// Writes one report under gReportLock and returns the verdict for the filters. The guard here
// catches a fault that falls between two steps; it counts as a failed report and yields 0, while
// faults within steps are absorbed by Step and do not count.
int HandleException(ZPExceptionPointers* ep, int traceOnly, int globals) {
    DebugOut("___\n");
    DebugOut("HandleException: Exception detected.\n");
    if (gFailures.load() >= 3) {
        DebugOut("HandleException: Ignoring -- passing to system handler.\n");
        return 0;
    }
    int result = 0;
    gReportLock.Enter();
    sigjmp_buf jb;
    sigjmp_buf* saved = tStepGuard;
    if (sigsetjmp(jb, 1) == 0) {
        tStepGuard = &jb;
        WriteReport(ep, traceOnly != 0, globals != 0, &result);
        tStepGuard = saved;
        DebugOut("HandleException: Cleaning up...\n");
    } else {
        tStepGuard = saved;
        DebugOut("HandleException: Cleaning up...\n");
        ZPCrashWrite("Exception in exception handler! Recovered.\n");
        ++gFailures;
        result = 0;
        if (gReportFd >= 0) close(gReportFd), gReportFd = -1;
    }
    gReportLock.Leave();
    return result;
}

// Returns -1 to resume after a breakpoint, 1 when the report is done and the kernel need not add a
// core, and 0 otherwise. The lock's nesting count shows how often this thread has crashed inside
// its own handling: the second time is ignored, and the third ends the process with status 101.
int _ExceptionFilter(ZPExceptionPointers* ep, int globals) {
    if (ep->code == 0x80000003) {
        DebugOut("Breakpoint exception - ignoring.\n");
        return -1;
    }
    int count = gFilterLock.Enter();
    int result = 0;
    if (count == 2) {
        ZPCrashPrintf(1, "Exception #%d detected - ignoring...\n", count);
    } else if (count == 3) {
        ZPCrashPrintf(1, "Exception #%d detected - ending process...\n", count);
        _exit(101);
    } else if (count >= 4) {
        ZPCrashPrintf(1, "Exception #%d detected - killing process...\n", count);
        syscall(SYS_exit_group, 102);
    } else if (gInProgress.load() == 0) {
        ++gDepth;
        // The load above is only a quick look. A thread in _TraceFilter, which holds another lock,
        // may have got in since, so the increment itself decides who reports.
        if (gInProgress++ != 0) {
            DebugOut("_ExceptionFilter: Exception while processing exception (ignored).\n");
        } else {
            result = HandleException(ep, 0, globals);
        }
        --gInProgress;
        --gDepth;
    }
    gFilterLock.Leave();
    return result;
}

// Writes a report without dumps or globals for a fault that the program will survive. It returns 1
// when this thread passed the first check and 0 when another report was already running, whose
// output it would otherwise mix with.
int _TraceFilter(ZPExceptionPointers* ep) {
    gTraceLock.Enter();
    if (gInProgress.load() == 0) {
        ++gDepth;
        if (gInProgress++ != 0)
            DebugOut("_TraceFilter: Exception while processing exception (ignored).\n");
        else
            HandleException(ep, 1, 0);
        --gInProgress;
        --gDepth;
        gTraceLock.Leave();
        return 1;
    }
    gTraceLock.Leave();
    return 0;
}

int ZPUnhandledExceptionFilter(ZPExceptionPointers* ep) {
    DebugOut("ZPUnhandledExceptionFilter: Top-level exception detected.\n");
    // Nothing here may allocate: the crashed thread may hold the heap's lock.
    int result = _ExceptionFilter(ep, g.dumpGlobals);
    DebugOut("ZPUnhandledExceptionFilter: continuing search...\n");
    return result;
}

namespace {

// Tries the destinations in a fixed order: a running report step, then a guarded call, then the
// unhandled path that ends the process. The first two leave by siglongjmp, which drops the
// interrupted frames without running their destructors.
void OnSignal(int sig, siginfo_t* si, void* ucv) {
    // Kept for the paths that return to the interrupted code, which might be about to read errno.
    int savedErrno = errno;
    if (tStepGuard) siglongjmp(*tStepGuard, 1);
    ZPExceptionPointers ep;
    FillPointers(&ep, sig, si, static_cast<ucontext_t*>(ucv));
    if (Guard* guard = tCallGuard) {
        // Tested before traceOnly, because ZPWriteDump passes traceOnly as true but wants files
        // and no trace.
        if (tDumpRequest) {
            ZPWriteDumps(&ep, tDumpName);
        } else if (guard->traceOnly) {
            _TraceFilter(&ep);
        } else {
            _ExceptionFilter(&ep, 1);
        }
        siglongjmp(guard->jb, 1);
    }
    if (sig == SIGTRAP) { // int3 has already moved past itself
        errno = savedErrno;
        return;
    }
    int result = ZPUnhandledExceptionFilter(&ep);
    if (result == -1) {
        errno = savedErrno;
        return;
    }
    // End the process with the signal, so its parent sees how it died. Our own core was written
    // already; a second one from the kernel would only repeat it.
    if (result == 1 && !gDumpsPending.load()) {
        // Reached only if a report claimed the dump. With dumps switched off gDumpsPending stays
        // true, so the limit is untouched and the kernel may still write a core.
        struct rlimit rl = {0, 0};
        setrlimit(RLIMIT_CORE, &rl);
    }
    RestoreDefault(sig);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    // Aimed at this thread, with the default action restored and the signal unblocked first, so it
    // normally takes effect before the call returns. Otherwise the exit below gives the shell's
    // usual status, such as 139 for SIGSEGV, which is 128 + 11.
    syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), sig);
    // A signal that cannot be re-raised (it was blocked by the caller) still ends the process.
    syscall(SYS_exit_group, 128 + sig);
}

} // namespace

// Runs fn and survives a fault in it, provided the handlers are installed. The result is fn's own,
// or -1 after a fault; since fn may return -1 itself, failFn is the sure sign. Frames of fn are
// dropped without cleanup, so locks or memory it held remain held.
long ZPGuardedCall(long (*fn)(void*), void* arg, void (*failFn)(void*), void* failArg, bool traceOnly) {
    InstallAltStack();
    Guard guard;
    guard.traceOnly = traceOnly;
    Guard* saved = tCallGuard;
    if (sigsetjmp(guard.jb, 1) == 0) {
        tCallGuard = &guard;
        long r = fn(arg);
        tCallGuard = saved;
        return r;
    }
    // Restored before failFn runs, so a fault in failFn goes to the enclosing guard, or to the
    // unhandled path if there is none, and not back into this finished call.
    tCallGuard = saved;
    if (failFn) failFn(failArg);
    return -1;
}

// Dumps the running process and then carries on: the write to null raises SIGSEGV, OnSignal
// captures the registers and writes the files, and the guard returns here. It depends on the
// handlers being installed. The name must stay valid until the return; null selects the default
// name.
void ZPWriteDump(const char* fileName) {
    tDumpRequest = true;
    tDumpName = fileName;
    ZPGuardedCall(
        [](void*) -> long {
            // A deliberate access violation brings the handler the processor state of this point.
            *static_cast<volatile int*>(nullptr) = 0;
            return 0;
        },
        nullptr, nullptr, nullptr, true);
    tDumpRequest = false;
    tDumpName = nullptr;
}

// --- crash files -----------------------------------------------------------------------------------

namespace {

// The order within a table carries meaning: a match on the first entry sets firstExtension, which
// ZPFindCrashFile insists on. Table 0 thus looks for cores and table 1 for note files, while both
// accept all three kinds.
const char* const kTable0[] = {".core", ".core.info", ".rpt", nullptr};
const char* const kTable1[] = {".core.info", ".core", ".rpt", nullptr};

bool EndsWithNoCase(const char* s, size_t n, const char* ext) {
    size_t e = strlen(ext);
    // The length test comes first so that s + n - e cannot point before the start of a short name.
    return n >= e && strncasecmp(s + n - e, ext, e) == 0;
}

// A name matches if it begins with the prefix and ends with a known extension, in any case; what
// lies between is free, so "myapp" finds "MYAPP2.RPT". The sum of both lengths is required so that
// they cannot share characters: with the prefix "a.core", the file "a.core" is no match.
bool Matches(ZPCrashFileSearch* s, const char* name) {
    size_t plen = strlen(g.prefix), n = strlen(name);
    if (!plen || strncasecmp(name, g.prefix, plen) != 0) return false;
    const char* const* table = s->table == 0 ? kTable0 : kTable1;
    // The most specific extension wins: "a.core.info" is a note file, not a core.
    int best = -1;
    size_t bestLen = 0;
    for (int i = 0; table[i]; ++i)
        if (n >= plen + strlen(table[i]) && EndsWithNoCase(name, n, table[i]) && strlen(table[i]) > bestLen)
            best = i, bestLen = strlen(table[i]);
    if (best >= 0) {
        s->firstExtension = best == 0;
        return true;
    }
    // Tried only when the table gave nothing, so an extra extension never counts as the wanted
    // one. A null list is allowed.
    for (int i = 0; s->extra && s->extra[i]; ++i)
        if (n >= plen + strlen(s->extra[i]) && EndsWithNoCase(name, n, s->extra[i])) {
            s->firstExtension = false;
            return true;
        }
    return false;
}

} // namespace

// Continues an open search and returns 0 with the name in s->name, or 4105 at the end or when no
// folder is open. Files come in directory order, which is not sorted, so the first hit need not be
// the newest.
ZPErr ZPNextCrashFile(ZPCrashFileSearch* s) {
    DIR* d = static_cast<DIR*>(s->dir);
    if (!d) return 4105;
    while (struct dirent* e = readdir(d)) {
        char path[800];
        snprintf(path, sizeof path, "%s/%s", s->folder, e->d_name);
        struct stat st;
        // Only regular files: a pipe or a device under a crash file's name is none, and reading
        // it could block or never end.
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (Matches(s, e->d_name)) {
            snprintf(s->name, sizeof s->name, "%s", e->d_name);
            return 0;
        }
    }
    return 4105;
}

// Starts a search. The list in extra is kept by pointer and must outlive it. A folder without a
// match also gives 4105 but stays open, so ZPEndCrashFileSearch is due whatever the result;
// starting again on an open search would lose its handle to the memset.
ZPErr ZPFirstCrashFile(ZPCrashFileSearch* s, const char* folder, const char* const* extra, int table) {
    memset(s, 0, sizeof *s);
    snprintf(s->folder, sizeof s->folder, "%s", folder);
    s->extra = extra;
    s->table = table;
    s->dir = opendir(folder);
    if (!s->dir) return 4105;
    return ZPNextCrashFile(s);
}

void ZPEndCrashFileSearch(ZPCrashFileSearch* s) {
    if (s->dir) closedir(static_cast<DIR*>(s->dir));
    // Makes a second call harmless and lets ZPNextCrashFile report the end if it is called
    // afterwards.
    s->dir = nullptr;
}

ZPErr ZPFindCrashFile(ZPCrashFileSearch* s, const char* folder, int table) {
    ZPErr err = ZPFirstCrashFile(s, folder, nullptr, table);
    while (err == 0 && !s->firstExtension) err = ZPNextCrashFile(s);
    // Closes only the folder; the name found stays in s->name for the caller.
    ZPEndCrashFileSearch(s);
    return err;
}

// Accepts any crash file, a .rpt as well as a core, since it does not look at firstExtension.
bool ZPHasCrashFile(const char* folder, char* outName, size_t size) {
    ZPCrashFileSearch s;
    ZPErr err = ZPFirstCrashFile(&s, folder, nullptr, 0);
    ZPEndCrashFileSearch(&s);
    if (err) return false;
    if (outName) snprintf(outName, size, "%s/%s", folder, s.name);
    return true;
}

// Reads a note file written by WriteNoteFile. It returns 0 even when the crash record is short or
// of another version, in which case *out is all zero; callers can tell by version being 0. *out is
// not touched at all if the file has no such stream.
ZPErr ZPReadCrashInfo(const char* path, ZPCrashInfo* out, void* buf, uint32_t bufSize) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 4105;
    ZPErr err = 0;
    uint32_t header[3];
    if (read(fd, header, sizeof header) != ssize_t(sizeof header) || header[0] != 0x4943505A) {
        close(fd);
        return 4118;
    }
    // The count comes from the file, so the limit of 16 keeps a damaged header from causing a long
    // loop.
    for (uint32_t i = 0; i < header[2] && i < 16; ++i) {
        uint32_t s[2];
        if (read(fd, s, sizeof s) != ssize_t(sizeof s)) {
            err = 4107;
            break;
        }
        off_t start = lseek(fd, 0, SEEK_CUR);
        if (s[0] == 0x10000) {
            memset(out, 0, sizeof *out);
            // Takes the smaller of the two sizes, so a shorter record leaves the remaining fields
            // zero and a longer one cannot run past *out. The program's block is treated the same
            // way below.
            uint32_t want = s[1] < sizeof *out ? s[1] : uint32_t(sizeof *out);
            if (read(fd, out, want) != ssize_t(want) || out->version != 1) memset(out, 0, sizeof *out);
        } else if (s[0] == 0x10001 && buf) {
            memset(buf, 0, bufSize);
            uint32_t want = s[1] < bufSize ? s[1] : bufSize;
            if (read(fd, buf, want) != ssize_t(want)) {
                err = 4107;
                break;
            }
        }
        // Goes to the next stream from the recorded start and size, not from where reading
        // stopped, so unknown, cut or skipped streams do not upset the ones after them.
        lseek(fd, start + off_t(s[1]), SEEK_SET);
    }
    close(fd);
    return err;
}

// --- buffer overruns ----------------------------------------------------------------------------------

void ZPReportOverrun(uint64_t cookie) {
    (void)cookie;
    // No signal took place, so the exception record is put together by hand. HandleException is
    // called directly, without _ExceptionFilter and its nesting count, and the result is ignored
    // because a function with a damaged stack must not be returned to.
    ZPExceptionPointers ep;
    memset(&ep, 0, sizeof ep);
    ep.code = 0xC0000409;
    ep.flags = 1;
    // The failing function is our caller; its own caller is where the damage shows.
    ep.context.rip = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    // The caller's frame pointer, as our frame saved it (the program keeps frame pointers).
    ep.context.rbp = reinterpret_cast<uint64_t>(*static_cast<void* const*>(__builtin_frame_address(0)));
    // Skips the saved frame pointer and the return address, 8 bytes each, which gives the stack
    // pointer the caller will have after the return.
    ep.context.rsp = reinterpret_cast<uint64_t>(__builtin_frame_address(0)) + 16;
    ep.address = ep.context.rip;
    if (g.overrun)
        g.overrun(&ep);
    else
        HandleException(&ep, 0, 0);
    struct rlimit rl = {0, 0};
    setrlimit(RLIMIT_CORE, &rl);
    // An exit status has 8 bits, so the parent sees 0x09, that is 9.
    syscall(SYS_exit_group, 0xC0000409 & 0xFF);
    __builtin_unreachable();
}

// The stack protector's failure entry: ours rather than the C library's, so an overrun gets a report.
extern "C" [[noreturn]] void __stack_chk_fail() { ZPReportOverrun(0); }

// --- sampling the kernel thread -------------------------------------------------------------------------

namespace {

// A function and not a constant because the C library works out SIGRTMIN at run time.
int SampleSignal() { return SIGRTMIN + 3; }
// Holds the request and at the same time decides who owns the buffer. The sampler stores its
// pointer here; whichever side exchanges it for null first, handler or sampler after a timeout,
// has the say over it.
std::atomic<ZPStackTrace*> gSample{nullptr};
std::atomic<int> gSampleDone{0};

void OnSample(int, siginfo_t*, void* ucv) {
    // Taking the request away tells the sampler that this handler owns the buffer until done.
    ZPStackTrace* out = gSample.exchange(nullptr);
    if (out) {
        ucontext_t* uc = static_cast<ucontext_t*>(ucv);
        ZPContext c{};
        c.rip = uint64_t(uc->uc_mcontext.gregs[REG_RIP]);
        c.rsp = uint64_t(uc->uc_mcontext.gregs[REG_RSP]);
        c.rbp = uint64_t(uc->uc_mcontext.gregs[REG_RBP]);
        // Between tasks (the scheduler, its pass-end sleep, the idle sleep) no task holds the
        // kernel thread, so such a sample has no task and no frames.
        ZPKernelHeartbeat hb = ZPTaskHeartbeat();
        out->passes = hb.passes;
        out->taskId = hb.task > 0 ? uint64_t(hb.task) : 0;
        out->frames = out->taskId ? ZPWalkContext(&c, 0, out->addresses) : 0;
    }
    gSampleDone.store(1);
}

} // namespace

// Interrupts the kernel thread with a signal and lets that thread walk its own stack into *out. It
// returns the number of frames, with 0 also for a null out, an unknown thread, a failed signal, a
// timeout or a moment between tasks. There is a single request slot, so callers must take turns.
uint32_t ZPSampleKernelStack(ZPStackTrace* out) {
    static std::atomic<pid_t> kernelTid{0};
    if (!out) return 0;
    out->frames = 0;
    out->taskId = 0;
    out->passes = 0;
    // The kernel thread's id is learnt from the kernel itself the first time it runs a task.
    pid_t tid = pid_t(ZPKernelThreadId());
    // Refuses to sample the calling thread, whose stack would only show this function.
    if (tid <= 0 || tid == pid_t(syscall(SYS_gettid))) return 0;
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa{};
        sa.sa_sigaction = OnSample;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        sigaction(SampleSignal(), &sa, nullptr);
    });
    // Cleared before the request is published; the other way round could wipe out the handler's
    // answer and leave the sampler waiting for it.
    gSampleDone.store(0);
    gSample.store(out);
    if (syscall(SYS_tgkill, getpid(), tid, SampleSignal()) != 0) {
        gSample.store(nullptr);
        return 0;
    }
    // The first wait is limited, the second is not. Once the request is found taken, the handler
    // is writing to *out, and returning early would let it write into memory the caller may
    // already have released.
    auto sampled = [] { return gSampleDone.load() != 0; };
    (void)ZPWaitUntil(sampled, ZPWaitPause{.micros = 500}, ZPWaitLimit{.passes = 2000});
    if (gSample.exchange(nullptr) == out) return 0;  // never delivered: nothing writes out later
    // The handler took the request: it finishes writing before it says so.
    (void)ZPWaitUntil(sampled, ZPWaitPause{.micros = 100});
    (void)kernelTid;
    return out->frames;
}
