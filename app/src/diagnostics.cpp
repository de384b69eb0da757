// Console diagnostics: one dispatcher for the diagnostic command ids, the log-level menus, the
// priority switch and the formatters of the reports.
#include "app/diagnostics.h"

#include <sys/resource.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <cstdarg>

#include "src/diag_internal.h"
#include "tcpconn/dns.h"
#include "zp/zp_clock.h"
#include "zp/zp_console.h"
#include "zp/zp_format.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"
#include "zp/zp_modlog.h"
#include "zp/zp_menu.h"
#include "zp/zp_sysinfo.h"
#include "zp/zp_task.h"
#include "zp/zp_tasklist.h"
#include "zp/zp_worker.h"

namespace {

// Slot s of the Logging menus owns the ids 1200 + 10 s + level; -1 names no module.
const int kSlotModules[kLogMenuSlots] = {
    kLogInetSvc, kLogTaskList, kLogResolver, kLogInetCfg, kLogMGNmTrns, kLogIMRFCd, kLogIMRFCe,
    kLogIMMIMEIn, kLogInetCli, kLogNotify, kLogPOP3, kLogIMAP4, kLogLDAP, kLogLDAPMsg, kLogHTTP,
    kLogFTP, kLogGWSrvr, kLogSMTPCln, kLogSMTPMsg, kLogSMTPCon, -1, -1, -1, kLogPOP3Cln,
    kLogPOP3Msg, kLogHTTPScript, kLogHTTPCln, kLogHTTPMsg, kLogSSL, -1, kLogXMPP, kLogMGPProxy,
    kLogIMAP4Cln, kLogIMAP4Msg, kLogRSSCln, kLogRSSMsg,
};

int32_t gSavedLevels[kLogMenuSlots] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
CMenuBar* gMenuBar = nullptr;
bool gConsoleLogging = false;
int32_t gPriorityChoice = -1;
int32_t gPriorityValue = 3;
MonitorDataProc gMonitorProvider = nullptr;
void (*gHooks[kDiagHookCount])() = {};
void (*gConfigDump)(int) = nullptr;
DiagNiceProc gNice = nullptr;

int ApplyNice(int value) {
    if (gNice) return gNice(value);
    return setpriority(PRIO_PROCESS, 0, value) == 0 ? 0 : errno;
}

void RunHook(DiagnosticsHook which) {
    if (gHooks[which]) gHooks[which]();
}

void Check(int32_t item, bool on) {
    if (!gMenuBar) return;
    if (on)
        gMenuBar->CheckItem(item);
    else
        gMenuBar->UncheckItem(item);
}

// The menu item that shows a module's current level.
int32_t LevelItem(int slot, int32_t level) {
    int32_t digit = level % 10;
    if (digit < 0) digit = -digit;
    return kDiagLogLevelBase + 10 * slot + digit;
}

void SetSlotLevel(int slot, int32_t level) {
    LogModule* m = LogMenuSlotModule(slot);
    if (!m) return;
    Check(LevelItem(slot, m->level), false);
    Check(LevelItem(slot, level), true);
    m->level = level;
}

void TaskListReport() {
    ZPPrintf("\n---  Task List  ---\n");
    TaskListHeader();
    uint32_t now = ZPGetCachedDateTime(nullptr);
    TaskListEntry e;
    for (int i = 0; (i = GetTaskEntryByIndex(&e, i)) > 0;) ZPPrintf("%s\n", TaskEntryLine(&e, now));
    ZPPrintf("---  End of Task List  ---\n\n");
}

void KernelStatsReport() {
    ZPTaskKernelStats k;
    ZPTaskGetStats(&k, false);
    ZPPrintf("\n---  Kernel Statistics  ---\n");
    ZPPrintf("Iterations through task list: %.0lf\n", k.passes);
    ZPPrintf("Tasks scheduled: %.0lf\n", k.switches);
    ZPPrintf("Number of idles: %.0lf\n", k.idleRuns);
    ZPPrintf("Number of idle wakeups: %.0lf\n", k.earlyWakes);
    ZPPrintf("Number of tasks suspended: %.0lf\n", k.blocks);
    ZPPrintf("Longest task latency: %lld\n", (long long)k.longestPassMs);
    ZPPrintf("Longest task loop time: %lld\n", (long long)k.totalPassMs);
    ZPPrintf("---  End Kernel Statistics  ---\n");
    ZPWorkerStats w;
    ZPGetWorkerStats(&w, false);
    ZPPrintf("\n---  Worker Statistics  ---\n");
    ZPPrintf("Number of times all workers were busy: %lu\n", (unsigned long)w.unused0);
    ZPPrintf("Number of times all workers were still busy: %lu\n", (unsigned long)w.unused1);
    ZPPrintf("Longest wait time for a worker: %lu\n", (unsigned long)w.unused2);
    ZPPrintf("Maximim number of worker threads: %lu\n", (unsigned long)w.diskThreads);
    ZPPrintf("Current number of in-use worker threads: %lu\n", (unsigned long)w.diskInFlight);
    ZPPrintf("Highest number of in-use worker threads: %lu\n", (unsigned long)w.unused5);
    ZPPrintf("---  End Worker Statistics  ---\n\n");
}

void ImportListsReport() {
    ZPPrintf("Dumping POP3 import list...\n");
    RunHook(kDiagHookPOP3Imports);
    ZPPrintf("Dumping IMAP imaport list...\n");
    RunHook(kDiagHookIMAPImports);
    ZPPrintf("+++\n");
    RunHook(kDiagHookHTTPImports);
    ZPPrintf("Import dump complete.\n");
}

void CompressionLine(const char* kind, uint64_t in, uint64_t out) {
    if (in == 0 || out == 0) return;
    double ratio = 100.0 - double(out) * 100.0 / double(in);
    DiagLog(kLogInetCfg, 0, "HTTP %s compression: uncompressed %llu bytes, compressed %llu, ratio %3.1f%%", kind,
            (unsigned long long)in, (unsigned long long)out, ratio);
}

void ConfigDump(int level) {
    DiagLog(kLogInetCfg, 0, "-- Dumping configuration (level %d) --", level);
    if (gConfigDump) gConfigDump(level);
    DiagLog(kLogInetCfg, 0, "-- Config Dump Complete --\n");
}

void MemoryCheckpoint() {
    DiagLog(kLogInetCfg, 0, "Memory checkpoint #%lu", (unsigned long)nhCheckpoint());
    nhReportLeaks(true);
    nhNewCheckpoint();
    nhStartTracking();
    DumpMemoryStats();
}

void ShortMemoryReport() {
    nhStats s = nhGetStats(-1);
    char a[32], b[32], c[32];
    ZPPrintf("IS memory: %s heaps, %s server allocations (%s bytes)\n", FormatThousandsU32(a, uint32_t(s.heaps)),
             FormatThousandsU32(b, uint32_t(s.allocations)), FormatThousandsU32(c, uint32_t(s.bytes)));
    ZPPrintf("System memory: %s system allocations (%s bytes address space)\n",
             FormatThousandsU32(a, uint32_t(s.systemAllocations)), FormatThousandsU32(b, uint32_t(s.systemBytes)));
}

void GetMonitorData(MonitorData* d) {
    memset(d, 0, sizeof *d);
    if (gMonitorProvider) gMonitorProvider(d);
    if (d->rblCount < 0) d->rblCount = 0;
    if (d->rblCount > 3) d->rblCount = 3;
}

} // namespace

void DiagLog(int module, int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    ModuleLogV(module, level, format, ap);
    va_end(ap);
}

void DiagSetNiceProc(DiagNiceProc proc) { gNice = proc; }

void DiagResetState() {
    for (auto& v : gSavedLevels) v = -1;
    gMenuBar = nullptr;
    gConsoleLogging = false;
    gPriorityChoice = -1;
    gPriorityValue = 3;
    gMonitorProvider = nullptr;
    for (auto& h : gHooks) h = nullptr;
    gConfigDump = nullptr;
}

LogModule* LogMenuSlotModule(int slot) {
    if (slot < 0 || slot >= kLogMenuSlots || kSlotModules[slot] < 0) return nullptr;
    return &gLogModules[kSlotModules[slot]];
}

void SaveLogLevels() {
    for (int s = 0; s < kLogMenuSlots; ++s) {
        LogModule* m = LogMenuSlotModule(s);
        gSavedLevels[s] = m ? m->level : -1;
    }
}

int32_t SavedLogLevel(int slot) { return slot >= 0 && slot < kLogMenuSlots ? gSavedLevels[slot] : -1; }

void SetDiagnosticsMenuBar(CMenuBar* bar) { gMenuBar = bar; }
CMenuBar* DiagnosticsMenuBar() { return gMenuBar; }

bool ConsoleLoggingOn() { return gConsoleLogging; }

void SetConsoleLogging(bool on) {
    gConsoleLogging = on;
    if (on)
        ZPConsoleLogOpen(nullptr, false);
    else
        ZPConsoleLogClose();
    Check(kDiagSaveConsole, on);
}

void SetMonitorDataProvider(MonitorDataProc proc) { gMonitorProvider = proc; }

void SetDiagnosticsHook(DiagnosticsHook which, void (*proc)()) {
    if (which >= 0 && which < kDiagHookCount) gHooks[which] = proc;
}

void SetConfigDumpHook(void (*proc)(int)) { gConfigDump = proc; }

void DiagnosticsCommand(int32_t id) {
    if (id < kDiagFirstCommand || id > kDiagLastCommand) return;
    if (id >= kDiagLogLevelBase) {
        int slot = (id - kDiagLogLevelBase) / 10;
        if (slot >= kLogMenuSlots) return;  // 1560-1599 belong to no slot
        int32_t level = id % 10;
        LogModule* m = LogMenuSlotModule(slot);
        if (m) Check(LevelItem(slot, m->level), false);
        Check(id, true);
        if (m) m->level = level;
        return;
    }
    if (id >= 1140 && id <= 1149) {
        ConfigDump(id - 1140);
        return;
    }
    switch (id) {
    case 1100: TaskListReport(); break;
    case 1101:
        ZPPrintf("\n---  DNS Cache  ---\n");
        DNSDumpCache();
        ZPPrintf("---  DNS Cache  ---\n\n");
        break;
    case 1102: ZPTaskDumpList(); break;
    case 1103: KernelStatsReport(); break;
    case 1104: RunHook(kDiagHookFlushHTTPCache); break;
    case 1107: RunHook(kDiagHookHTTPCacheReport); break;
    case 1109: DNSFlushCache(); break;
    case 1110: ImportListsReport(); break;
    case kDiagSaveConsole:
        SetConsoleLogging(!gConsoleLogging);
        DiagLog(kLogInetCfg, 0, gConsoleLogging ? "Console logging enabled" : "Console logging disabled");
        break;
    case 1112: RunHook(kDiagHookBlockListReport); break;
    case 1113: RunHook(kDiagHookBlockListReset); break;
    case 1114: RunHook(kDiagHookBlackHoleReport); break;
    case 1115: RunHook(kDiagHookBlackHoleFlush); break;
    case 1116: {
        DumpMonitorData();
        MonitorData d;
        GetMonitorData(&d);
        CompressionLine("deflate", d.deflateIn, d.deflateOut);
        CompressionLine("gzip", d.gzipIn, d.gzipOut);
        break;
    }
    case kDiagResetLogLevels:
        for (int s = 0; s < kLogMenuSlots; ++s)
            if (LogMenuSlotModule(s) && gSavedLevels[s] != -1) SetSlotLevel(s, gSavedLevels[s]);
        break;
    case kDiagZeroLogLevels:
        for (int s = 0; s < kLogMenuSlots; ++s)
            if (LogMenuSlotModule(s)) SetSlotLevel(s, 0);
        break;
    case 1119: RunHook(kDiagHookAbuseReport); break;
    case 1120: RunHook(kDiagHookAbuseFlush); break;
    case 1121: RunHook(kDiagHookAliasTables); break;
    case 1130: RunHook(kDiagHookSyncConsoleOff); break;
    case 1131: RunHook(kDiagHookSyncConsoleOn); break;
    case 1150: MemoryCheckpoint(); break;
    case 1151:
        DiagLog(kLogInetCfg, 0, "Memory leak tracking START");
        nhNewCheckpoint();
        nhStartTracking();
        break;
    case 1152:
        DiagLog(kLogInetCfg, 0, "Memory leak tracking STOP");
        nhStopTracking();
        break;
    case 1153: nhDumpHeaps(true, false); break;
    case 1154: ShortMemoryReport(); break;
    default: break;
    }
}

// ---- priority ---------------------------------------------------------------------------------

int PriorityNiceValue(int32_t choice) {
    switch (choice) {
    case 0: return -5;
    case 1: return 0;
    default: return 10;
    }
}

uint32_t IdlePeriodMillis() {
    switch (gPriorityValue) {
    case 10: return 330;
    case 3: return 150;
    default: return 50;
    }
}

int32_t CurrentPriorityChoice() { return gPriorityChoice; }
int32_t CurrentPriorityValue() { return gPriorityValue; }

void SetProcessPriority(int32_t choice) {
    static const char* const kNames[3] = {"High", "Medium", "Low"};
    static const int32_t kValues[3] = {10, 3, 1};
    if (choice == 1039) choice = 0;  // the configuration's value for High
    if (choice != 0 && choice != 1) choice = 2;
    int err = ApplyNice(PriorityNiceValue(choice));
    if (err)
        DiagLog(kLogInetCfg, 0, "Could not set the process priority to %s (nice %d): error %d", kNames[choice],
                PriorityNiceValue(choice), err);
    ZPTaskSetSleepMode(choice);
    gPriorityValue = kValues[choice];
    int32_t previous = gPriorityChoice;
    if (previous != choice) {
        ZPPrintf("Priority set to %s\n", kNames[choice]);
        if (previous >= 0) Check(kDiagPriorityHigh + previous, false);
        Check(kDiagPriorityHigh + choice, true);
    }
    gPriorityChoice = choice;
}

// ---- reports ----------------------------------------------------------------------------------

void DumpMemoryStats() {
    DiagLog(kLogInetCfg, 0, "Begin memory stats...");
    nhStats s = nhGetStats(-1);
    char a[32], b[32], c[32], d[32];
    ZPPrintf("%s heaps, %s allocations (%s bytes)\n", FormatThousands(a, double(s.heaps)),
             FormatThousands(b, double(s.allocations)), FormatThousands(c, double(s.bytes)));
    ZPMemoryStatus m;
    ZPGetMemoryStatus(&m);
    const double mb = 1048576.0;
    ZPPrintf("System memory totals: app %s MB, phys %s MB, virt %s MB, as %s MB\n", FormatThousands(a, m.appTotal / mb),
             FormatThousands(b, m.physTotal / mb), FormatThousands(c, m.pageTotal / mb),
             FormatThousands(d, m.addressTotal / mb));
    ZPPrintf("System memory avail : app %s MB, phys %s MB, virt %s MB, as %s MB\n", FormatThousands(a, m.appAvail / mb),
             FormatThousands(b, m.physAvail / mb), FormatThousands(c, m.pageAvail / mb),
             FormatThousands(d, m.addressAvail / mb));
    MonitorData md;
    GetMonitorData(&md);
    ZPPrintf("HTTP Cache limit: %s bytes, current size: %s bytes\n", FormatThousands(a, double(md.httpCacheLimit)),
             FormatThousands(b, double(md.httpCacheSize)));
}

void PrintMonitorLine(const char* label, const MonitorEntry* e) {
    static const MonitorEntry kNone = {};
    if (!e) e = &kNone;
    ZPPrintf("  %-10.10s  %-3.3s       %6u   %10lu    %20llu (%s)\n", label ? label : "", e->status == 2026 ? "on" : "off",
             unsigned(e->active), e->hits, (unsigned long long)e->bytes, FormatScaledSize(e->bytes, e->startUnit));
}

void DumpMonitorData() {
    static const char* const kLabels[9] = {"SMTP", "POP3 client", "IMAP client", "HTTP", "FTP",
                                           "POP3", "IMAP4",       "LDAP",        "Notifications"};
    MonitorData d;
    GetMonitorData(&d);
    ZPPrintf("\n---  Monitor Data  ---\n");
    ZPPrintf("Last reset: \n");
    ZPPrintf("  What        Status  Actve Conns  Hits/Items           Transferred\n");
    ZPPrintf("Outgoing mail:\n");
    PrintMonitorLine("SMTP", &d.smtpDelivery);
    ZPPrintf("  Total                %u       %zu\n", unsigned(d.totalActive), d.totalHits);
    ZPPrintf("Internet sessions:\n");
    for (int i = 0; i < 9; ++i) PrintMonitorLine(kLabels[i], &d.sessions[i]);
    if (d.rblOn) {
        ZPPrintf("\nServer                Enabled  Connect Attempts  Connect Failures  Messages Blocked  Longest Response "
                 "Time (ms)\n");
        for (int i = 0; i < d.rblCount; ++i) {
            const MonitorRBLEntry& r = d.rbl[i];
            ZPPrintf("%-20.20s  %-3.3s           %10u         %10u        %10u                  %10u\n", r.zone,
                     r.enabled ? "yes" : "no", unsigned(r.queries), unsigned(r.failures), unsigned(r.hits),
                     unsigned(r.longestMs));
        }
    } else {
        ZPPrintf("RBL disabled\n");
    }
    ZPPrintf("---  End Monitor Data  ---\n\n");
}

// ---- formatters -------------------------------------------------------------------------------

const char* FormatScaledSize(uint64_t bytes, int startUnit) {
    static char text[16];
    // Beyond 1024^7 every quotient of a 64-bit size is 0; bounding the unit keeps the text short.
    int u = startUnit < 0 ? 0 : (startUnit > 30 ? 30 : startUnit);
    auto quotient = [bytes](int unit) {
        uint64_t q = bytes;
        for (int i = 0; i < unit && q; ++i) q /= 1024;
        return q;
    };
    while (quotient(u) > 10000) ++u;
    int n = snprintf(text, sizeof text, "%d", int(quotient(u)));
    static const char* const kUnits[5] = {"", "k", "M", "G", "T"};
    if (u >= 1 && u <= 4)
        snprintf(text + n, sizeof text - size_t(n), "%s", kUnits[u]);
    else
        snprintf(text + n, sizeof text - size_t(n), "x10^%d", 3 * u);
    return text;
}

namespace {

// Digits from the least significant with a "," after the 3rd, 6th, 9th, 12th and 15th digit
// when another follows, then reversed into reading order.
template <class Next>
char* Thousands(char* buffer, Next next) {
    int n = 0, digits = 0;
    int d;
    while (n < 31 && (d = next()) >= 0) {
        if (digits > 0 && digits % 3 == 0 && digits <= 15) {
            if (n >= 30) break;
            buffer[n++] = ',';
        }
        buffer[n++] = char('0' + d);
        ++digits;
    }
    buffer[n] = 0;
    for (int i = 0, j = n - 1; i < j; ++i, --j) std::swap(buffer[i], buffer[j]);
    return buffer;
}

} // namespace

char* FormatThousands(char* buffer, double value) {
    if (value == 0) {
        strcpy(buffer, "0");
        return buffer;
    }
    double v = std::isfinite(value) ? std::floor(value) : 0;
    return Thousands(buffer, [&v]() {
        if (!(v >= 1)) return -1;  // also ends a NaN
        int d = int(std::fmod(v, 10.0));
        v = std::floor(v / 10.0);
        return d;
    });
}

char* FormatThousandsU32(char* buffer, uint32_t count) {
    if (count == 0) {
        strcpy(buffer, "0");
        return buffer;
    }
    uint32_t v = count;
    return Thousands(buffer, [&v]() {
        if (v == 0) return -1;
        int d = int(v % 10);
        v /= 10;
        return d;
    });
}
