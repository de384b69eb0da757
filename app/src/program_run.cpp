// Program entry and the run: run mode, command line, local settings, console, banner, worker
// threads, pre-configuration and the task kernel; the console commands and the control handlers.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "http/cgi/isapi_host.h"
#include "app/crash_report.h"
#include "app/diagnostics.h"
#include "app/program.h"
#include "clients/collectors.h"
#include "http/object_cache.h"
#include "mgp/mgp_api.h"
#include "mgp/mgp_net.h"
#include "gwlink/gw_link.h"
#include "tcpconn/inet_addr.h"
#include "tcpconn/tcp_conn.h"
#include "zp/zp_console.h"
#include "zp/zp_crash.h"
#include "zp/zp_format.h"
#include "zp/zp_ipaddr.h"
#include "zp/zp_log.h"
#include "zp/zp_mailaddr.h"
#include "zp/zp_task.h"
#include "zp/zp_tasklist.h"
#include "zp/zp_settings.h"
#include "zp/zp_sysinfo.h"
#include "zp/zp_worker.h"



namespace {

char gDisplayName[256] = "Rivorovovu Zirodozi Riravove";
// Filled by ProgramMain before the run starts, because RunSession is a callback without parameters
// and cannot hand the arguments on.
std::string gArguments;

void StdinCommands() {
    // Interactive runs take command ids from standard input, one a line.
    std::string line;
    while (std::getline(std::cin, line)) {
        char* end = nullptr;
        long id = strtol(line.c_str(), &end, 10);
        // Only a line that does not start with a number is refused: "10 x" still runs command 10.
        // Empty lines are skipped without a message.
        if (end == line.c_str()) {
            if (!line.empty()) ZPConsolePrintf("Unknown command \"%.40s\": give a command id (1 Exit, 10 About, 10000 Get Configuration)\n", line.c_str());
            continue;
        }
        // A stop is only a flag and a wake, safe from this thread; everything else runs on the
        // kernel thread.
        if (id == 1 || id == 4 || id == 10011) ConsoleCommand(int32_t(id), 0, nullptr);
        else QueueConsoleCommand(int32_t(id));
        if (StopRequested()) return;
    }
}

}  // namespace

const char* DisplayName() { return gDisplayName; }

namespace {

// A library's line in the program's log, up to the InetSvc module's level. The module name tells
// which task wrote it: the library's prefix and "(tag)" with the task's task-list tag.
int LibraryLogLine(const char* prefix, int level, const char* format, va_list args) {
    // The result is 0 for a line above the level and 1 for a line that was taken, which includes a
    // null format that prints nothing.
    if (level > gLogModules[kLogInetSvc].level) return 0;
    if (!format) return 1;
    char name[16];
    snprintf(name, sizeof name, "%s", prefix);
    ZPTaskID task = ZPTaskCurrent();
    TaskListEntry entry{};
    if (task && GetTaskEntry(task.value, &entry)) {
        uint32_t t = entry.type;
        // The four bytes of the type become letters, highest first: 0x48545450 with the prefix
        // "ZP" gives "ZP(HTTP)". Outside a listed task the plain prefix stays.
        snprintf(name, sizeof name, "%s(%c%c%c%c)", prefix, char(t >> 24), char(t >> 16), char(t >> 8), char(t));
    }
    LogSetLevel(level);
    LogPrefix(name, LogCurrentTask());
    LogVPrintf(format, args);
    return 1;
}

}  // namespace

int ProgramLogHook(int level, const char* format, va_list args) { return LibraryLogLine("ZP", level, format, args); }

// Takes variable arguments where ProgramLogHook gets a ready va_list, so it has to open and close
// the list around the shared function.
int MGPLogHook(int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int written = LibraryLogLine("MGP", level, format, ap);
    va_end(ap);
    return written;
}
uint32_t GetBuildNumber() { return kBuildNumber; }

void PrintBanner() {
    ZPConsolePrintf("\n");
    ZPConsolePrintf("%s %s (Build %s) (x64)\n", gDisplayName, kVersionText, kBuildText);
    ZPConsolePrintf("Copyright \xC2\xA9 Rivorovovu Riveruz. All rights reserved.\n");
    ZPConsolePrintf("Zirodozi Riravove is a trademark of Rivorovovu Riveruz.\n");
    ZPConsolePrintf("This product includes software developed by the OpenSSL Project\n");
    ZPConsolePrintf("for use in the OpenSSL Toolkit (http://www.openssl.org/).\n");
    ZPConsolePrintf("This product includes cryptographic software written by Eric Young\n");
    ZPConsolePrintf("(eay@cryptsoft.com).\n");
    ZPConsolePrintf("\n");
}

// Returns true when the id is known, whatever the command then achieves, and false for an unknown
// one. The whole range 1100 to 1600 counts as known and goes to the diagnostics.
bool ConsoleCommand(int32_t id, int32_t number, const unsigned char* text) {
    (void)number;
    (void)text;
    if (id >= 1100 && id <= 1600) {
        DiagnosticsCommand(id);
        return true;
    }
    switch (id) {
    case 1: case 4: case 10011: RequestStop(); return true;
    case 10: case 10010: PrintBanner(); return true;
    case 70: return true;  // the console font: no console window here
    case 10000: RequestConfigurationReload(); return true;
    case 10001:
        ZPConsolePrintf("Triggering batch connection\n");
        GWSrvrTriggerConnection();
        RequestImports(0);
        return true;
    // The distance from 10002 is the priority passed on: 10003 gives 1.
    case 10002: case 10003: case 10004: SetProcessPriority(id - 10002); return true;
    default: return false;
    }
}

// Acts on 1 (stop) and 5 (shutdown) and ignores other controls.
void ServiceControlHandler(uint32_t control) {
    const char* text = control == 5 ? "\n\n--\nReceived Shutdown NT Event, shutting down Zirodozi Riravove, please wait..."
                                     : "\n\n--\nReceived Stop NT Event, shutting down Zirodozi Riravove, please wait...";
    if (control == 1 || control == 5) {
        // Ctrl+C reaches the whole process group and the run script passes the stop on as well:
        // a stop already under way is not announced a second time.
        if (StopRequested()) return;
        ZPOutputDebugString(control == 1 ? "Service control STOP.\n" : "Service control SHUTDOWN.\n");
        // Set before the stop is requested: a run that ended quickly could otherwise report
        // "stopped" first and have it overwritten by "stop pending".
        SetNTServiceStatus(kSvcStopPending, 0, 0);
        // With logging at level 0 or above, the message goes to the log and the announced form of
        // the stop is used; below that, the plain stop.
        if (gLogModules[kLogInetSvc].level >= 0) {
            LogSetLevel(0);
            LogPrefix("InetSvc", kLogNoTask);
            LogPrintf("%s", text);
            RequestAnnouncedStop();
            return;
        }
        RequestStop();
    }
}

// Returns true when the event was handled. The close event differs by mode: it reloads the
// configuration in a service but stops an interactive run.
bool ConsoleCloseHandler(int event) {
    if (RunningAsService()) {
        // A service takes SIGTERM as STOP and SIGHUP as "Get Configuration".
        if (event == kZPConsoleEventShutdown || event == kZPConsoleEventCtrlC) {
            ServiceControlHandler(1);
            return true;
        }
        if (event == kZPConsoleEventClose) {
            ConsoleCommand(10000, 0, nullptr);
            return true;
        }
        return false;
    }
    // Relies on the numeric order of the event constants, so a constant added between these two
    // would stop the program as well.
    if (event >= kZPConsoleEventClose && event <= kZPConsoleEventShutdown) {
        ConsoleCommand(1, 0, nullptr);
        return true;
    }
    return false;
}

namespace {
// Carries the result of the run out of RunSession, which returns nothing, to ProgramMain. It stays
// 0 if the session never ran.
int gExitStatus = 0;
void RunSession() { gExitStatus = RunInternetServices(); }
}  // namespace

// Does the whole run, from console setup to teardown, and returns the exit status: 0 for a normal
// end, 1 for a failed start. Each way out first sets the service status to stopped, so a new early
// return has to do the same.
int RunInternetServices() {
    ZPConsoleEnable();
    ZPSetConsoleEventCallback(ConsoleCloseHandler);
    if (RunningAsService()) {
        // The service run: no console, its text goes to the log file.
        ZPConsoleSetOutput(0);
        Settings().consoleOn = false;
        Settings().loggingOn = true;
    }
    ZPSetCrashFilePrefix("ZaruVevu");
    ParseCommandLine(gArguments.c_str(), &gCommandLine);
    // An address that cannot be set clears the flag, so later readers see the option as not given.
    if (gCommandLine.bindAddressGiven && !SetDefaultBindAddress(gCommandLine.bindAddress))
        gCommandLine.bindAddressGiven = false;
    TCPSendBufferSize = gCommandLine.tcpSendBuffer;
    HTTPSetCachingDisabled(gCommandLine.httpCachingDisabled);
    InstallCrashStateReport();
    ZPSetCrashOptions(1, 3, uint32_t(gCommandLine.tracebackDepth));
    ZPSetCrashDataProvider(CrashAppInfo, nullptr);
    ReadLocalSettings();
    LocalSettings& s = Settings();
    ZPConsoleSetOutput(s.consoleOn ? 1 : 0);
    if (s.loggingOn) SetConsoleLogging(true);
    // Detached because the thread may sit in a blocking read when the program ends, and a join
    // would then hang. Without a terminal on standard input it is not started.
    if (!RunningAsService() && isatty(STDIN_FILENO)) std::thread(StdinCommands).detach();
    PrintBanner();
    ZPSystemInfo::Get().LogDescription();
    ZPMemoryStatus ms{};
    ZPGetMemoryStatus(&ms);
    // One buffer for each number, since all three texts are used in the same call.
    char a[32], b[32], c[32];
    ZPConsolePrintf("Memory: total physical=%s, virtual=%s, application=%s bytes.\n", FormatThousands(a, ms.physTotal),
                    FormatThousands(b, ms.pageTotal), FormatThousands(c, ms.appAvail));
    // 0 leaves the size to the system, 262144 passes without a message, and other values are
    // reported.
    if (TCPSendBufferSize == 0) ZPConsolePrintf("TCP send buffer size set to OS default\n");
    else if (TCPSendBufferSize != 262144) ZPConsolePrintf("TCP send buffer size set to %d\n", int(TCPSendBufferSize));
    // Count and priority are set before the threads are started.
    ZPSetMaxWorkers(s.numWorkerThreads);
    ZPSetWorkerPrio(s.workerPriority);
    if (!ZPInitWorkerThreads()) {
        ZPConsolePrintf("Error initializing worker threads\n");
        SetNTServiceStatus(kSvcStopped, 0, 0);
        return 1;
    }
    uint32_t budget = 0;
    ZPErr e = PreConfigure(&budget);
    if (e) {
        ZPConsolePrintf("Error configuring Zirodozi Riravove: %d\n", int(e));
        ZPStopWorkerThreads();
        ReleaseGlobalLoader();
        SetNTServiceStatus(kSvcStopped, 0, 0);
        // Exit status 0 needs both error 1027 and a requested stop. Error 1027 alone, or another
        // error during a stop, gives 1.
        return e == 1027 && StopRequested() ? 0 : 1;
    }
    ZPIPAddr local{};
    GetLocalHostName(false);
    GetLocalAddr(&local);
    if (IPAddrIsAny(local)) {
        ZPConsolePrintf("Unable to determine this machine's IP address. Check the system configuration.\n");
        ZPStopWorkerThreads();
        SetNTServiceStatus(kSvcStopped, 0, 0);
        return 1;
    }
    std::string interface = LocalAddrInterface();
    if (!interface.empty())
        ZPConsolePrintf("This machine's host name gives no IP address: using %s, the address of interface %s\n",
                        LocalIPText(), interface.c_str());
    ResetSyncServices();
    // Here 0 means that the kernel did not start, the reverse of PreConfigure, where 0 is success.
    // The budget passed in is the one PreConfigure filled.
    ZPErr ran = RunKernelWithStartupTask(budget);
    // The server extensions go once no task can call them any more.
    UnloadAllExts();
    // The workers stop before the loader is released, as on the PreConfigure error path; in the
    // other order a worker could still be using it.
    ZPStopWorkerThreads();
    ReleaseGlobalLoader();
    int status = 0;
    if (ran == 0) {
        ZPConsolePrintf("Error starting Zirodozi Riravove\n");
        status = 1;
    } else {
        char banner[256];
        snprintf(banner, sizeof banner, "Zirodozi Riravove shutting down.\n");
        ZPConsolePrintf("%s", banner);
        ReportNTEvent(3, 0, "Zirodozi Riravove shutting down.");
    }
    SetNTServiceStatus(kSvcStopped, 0, 0);
    return status;
}

// The log hooks are set first, so that library lines from the following steps reach the log. The
// arguments and service parameters must be stored before RunNTService, since the session it runs
// reads the arguments.
int ProgramMain(int argc, char** argv) {
    ZPSetLogHook(ProgramLogHook);
    MGPTraceHook = MGPLogHook;
    gArguments = JoinArguments(argc, argv);
    StoreProgramLocation(kParametersKey);
    ReadServiceParameters(&gServiceParameters, kParametersKey);
    InstallEventLog();
    // True means the run took place as a service and is over; otherwise the program goes on as an
    // interactive run.
    if (RunNTService("IS", RunSession, ServiceControlHandler, 5)) return gExitStatus;
    // Only the lowest bit counts: options 3 refuses the interactive run, options 2 lets it go on.
    if (gServiceParameters.options & 1) {
        fprintf(stderr,
                "Rivorovovu Zirodozi Riravove Load Error: Rivorovovu Zirodozi Riravove is currently configured in the "
                "Rivorovovu control panel to run only as an NT Service.\n");
        return 1;
    }
    return RunInternetServices();
}
