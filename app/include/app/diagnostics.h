// Console diagnostics: the reports and switches behind the Diagnostics and Logging menus, the
// File menu's "Save Console to File", and the same command ids from the control socket and the
// remote monitor; the Service menu's priority; the number formatters of the reports.
//
// Every command runs on whichever thread hands it over, one at a time (no lock). Reports of
// modules this program may run without (HTTP cache, collectors, block lists, black hole, abuse
// monitor, name translation, the configuration dump) are reached through hooks those modules
// install; a command whose hook is missing does nothing, as a command whose subject is missing
// always has.
#pragma once

#include <cstddef>
#include <cstdint>

class CMenuBar;
struct LogModule;

// ---- Command ids --------------------------------------------------------------------------
enum : int32_t {
    kDiagFirstCommand = 1100,
    kDiagLastCommand = 1599,
    kDiagSaveConsole = 1111,
    kDiagResetLogLevels = 1117,
    kDiagZeroLogLevels = 1118,
    kDiagLogLevelBase = 1200,  // 1200 + 10 x slot + level
    kDiagPriorityHigh = 10002,  // 10002 + choice
};

// Runs the command; ids without an entry (and ids outside 1100-1599) do nothing.
void DiagnosticsCommand(int32_t id);

// ---- Log-level menu table ----------------------------------------------------------------
constexpr int kLogMenuSlots = 36;
// The module of a slot, null for the slots that name none (and for slots out of range).
LogModule* LogMenuSlotModule(int slot);
// Copies every slot's current level as the levels "Reset Log levels" returns to (-1 for slots
// without a module). The pre-configuration calls it once the local settings file is read.
void SaveLogLevels();
int32_t SavedLogLevel(int slot);

// The console's menu bar, whose check marks follow the levels, the console logging switch and
// the priority; null (service mode, or before the console opened) leaves marks alone.
void SetDiagnosticsMenuBar(CMenuBar* bar);
CMenuBar* DiagnosticsMenuBar();

// ---- Console logging ----------------------------------------------------------------------
bool ConsoleLoggingOn();
// Sets the switch without toggling (the service start and the local settings file use it):
// opens or closes the console log file and sets the menu check.
void SetConsoleLogging(bool on);

// ---- Priority -----------------------------------------------------------------------------
// 0 High (and 1039, the configuration's High), 1 Medium, any other value Low. Applies the
// process's scheduling priority where the system allows it (else logs that it could not), the
// kernel's sleep mode and the idle period; prints the change and moves the menu check.
void SetProcessPriority(int32_t choice);
int32_t CurrentPriorityChoice();  // -1 until the first call
int32_t CurrentPriorityValue();   // 10, 3 or 1 (3 at start)
// The idle task's period for the current priority value: 330, 150 or 50 ms.
uint32_t IdlePeriodMillis();
// The nice value applied for each choice: -5 High, 0 Medium, 10 Low.
int PriorityNiceValue(int32_t choice);

// ---- Reports ------------------------------------------------------------------------------
void DumpMemoryStats();
void DumpMonitorData();

// One service line of the monitor report.
struct MonitorEntry {
    uint16_t status;         // 2026 running
    uint32_t active;         // active connections
    unsigned long hits;
    uint64_t bytes;          // bytes transferred
    int startUnit;           // smallest unit of the scaled size
};
void PrintMonitorLine(const char* label, const MonitorEntry* entry);

// One block-list zone of the monitor report.
struct MonitorRBLEntry {
    char zone[64];
    bool enabled;
    uint32_t queries, failures, hits, longestMs;
};

// What the monitor supplies to "General Statistics".
struct MonitorData {
    MonitorEntry smtpDelivery;
    uint32_t totalActive;
    size_t totalHits;
    // SMTP server, POP3 client, IMAP client, HTTP, FTP, POP3, IMAP4, LDAP, Notifications.
    MonitorEntry sessions[9];
    bool rblOn;
    int rblCount;            // at most 3 are printed
    MonitorRBLEntry rbl[3];
    // HTTP compression counters (uncompressed, compressed) for deflate and gzip.
    uint64_t deflateIn, deflateOut, gzipIn, gzipOut;
    // HTTP object cache limit and current size, for the memory report.
    uint64_t httpCacheLimit, httpCacheSize;
};
typedef void (*MonitorDataProc)(MonitorData* out);
// Without a provider the reports show every service off and the block lists disabled.
void SetMonitorDataProvider(MonitorDataProc proc);

// Hooks of the reports and flushes that live in other modules.
enum DiagnosticsHook : int {
    kDiagHookFlushHTTPCache,      // 1104
    kDiagHookHTTPCacheReport,     // 1107
    kDiagHookPOP3Imports,         // 1110
    kDiagHookIMAPImports,
    kDiagHookHTTPImports,
    kDiagHookBlockListReport,     // 1112
    kDiagHookBlockListReset,      // 1113
    kDiagHookBlackHoleReport,     // 1114
    kDiagHookBlackHoleFlush,      // 1115
    kDiagHookAbuseReport,         // 1119
    kDiagHookAbuseFlush,          // 1120
    kDiagHookAliasTables,         // 1121
    kDiagHookSyncConsoleOff,      // 1130 (only while the synchronisation extension is loaded)
    kDiagHookSyncConsoleOn,       // 1131
    kDiagHookCount
};
void SetDiagnosticsHook(DiagnosticsHook which, void (*proc)());
// The configuration dump at a level 0-9 (commands 1140-1149).
void SetConfigDumpHook(void (*proc)(int level));

// ---- Formatters ---------------------------------------------------------------------------
// bytes / 1024^u for the smallest u >= startUnit that gives at most 10000, with "k", "M", "G"
// or "T" for u = 1-4 and "x10^<3u>" otherwise. The text lives in a static buffer that the next
// call overwrites.
const char* FormatScaledSize(uint64_t bytes, int startUnit);
// Integer part with a "," between groups of three (up to the fifth group); 0 gives "0", a
// value between 0 and 1 or a negative one an empty text. buffer holds at least 32 bytes.
char* FormatThousands(char* buffer, double value);
char* FormatThousandsU32(char* buffer, uint32_t count);
