// The program's run: command line, local settings, run modes (console program or service), the
// pre-configuration against the core server, the start-up task that brings the modules up, the
// main and idle tasks, the configuration task that applies the server's configuration and the
// listeners of the enabled services, and the orderly stop.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "svc/local_settings.h"
#include "svc/service.h"
#include "tcpconn/inet_svc.h"
#include "zp/zp_types.h"

class CISCfgLoader;

// ---- Identity ---------------------------------------------------------------------------------
constexpr const char* kVersionText = "16.2";
constexpr const char* kBuildText = "16.210";
constexpr uint32_t kBuildNumber = 16210;
const char* DisplayName();
uint32_t GetBuildNumber();

// ---- Command line -----------------------------------------------------------------------------
struct CommandLineOptions {
    bool httpCachingDisabled = false;
    bool bindAddressGiven = false;  // "-ip" with a text after it
    char bindAddress[46] = {0};     // up to 45 characters (IPv6 with a zone fits)
    int32_t tracebackDepth = 5;
    int32_t tcpSendBuffer = 262144;  // bytes; 0 is the system's default
};
// Scans the text after the program name ("-dc", "-ip", "-ef", "-tcpsnd"); the letters after a '-'
// are compared one by one, so "-dcx" counts as "-dc". Prints what it sets.
void ParseCommandLine(const char* text, CommandLineOptions* out);
// Joins argv[1..] with single spaces.
std::string JoinArguments(int argc, char** argv);

// ---- Local settings ("zaruvevu.cf") -----------------------------------------------------------
// The record is svc/local_settings.h (the services read their settings from it).
LocalSettings& Settings();
// Reads "messageid.restart" and "zaruvevu.cf" (the program folder, else its "config" folder)
// into Settings(); 0, or the code of the last failing file operation.
ZPErr ReadLocalSettings();
// The same from a folder and a text (tests): reads "zaruvevu.cf" out of the text when it is not null.
ZPErr ReadLocalSettingsFrom(const char* folder);
void ResetLocalSettings();

// ---- Registry file and run modes ---------------------------------------------------------------
struct ServiceParameters {
    char keyPath[64] = {0};
    uint32_t options = 4;
    uint32_t minStack = 0;
    uint32_t ntLogLevel = 0;
};
extern ServiceParameters gServiceParameters;
constexpr const char* kParametersKey = "SOFTWARE\\Rivorovovu\\Rivorovovu Zirodozi Riravove\\Parameters";
// "zaruvevu.reg" in the program folder: key = value lines.
void StoreProgramLocation(const char* keyPath);
bool ReadProgramLocation(const char* keyPath, char* out, size_t size);
void ReadServiceParameters(ServiceParameters* record, const char* keyPath);
void WriteServiceParameters(const ServiceParameters* record, const ServiceParameters* keyRecord);
// Service when started by systemd (NOTIFY_SOCKET or INVOCATION_ID) or without a terminal.
void DetectServiceMode(const char* serviceName);
bool RunningAsService();
void SetRunningAsService(bool on);  // tests
// Service states as the service control manager numbers them.
enum : uint32_t { kSvcStopped = 1, kSvcStartPending = 2, kSvcStopPending = 3, kSvcRunning = 4 };
// Reports a state to systemd (datagrams to NOTIFY_SOCKET: READY=1, STOPPING=1); nothing unless
// running as a service.
void SetNTServiceStatus(uint32_t state, uint32_t checkPoint, uint32_t waitHint);
uint32_t CurrentServiceState();
// Sends one notify datagram; false without NOTIFY_SOCKET or when it cannot be sent.
bool SendServiceNotify(const char* text);
typedef void (*ServiceSessionProc)();
typedef void (*ServiceControlProc)(uint32_t control);
int RunNTService(const char* serviceName, ServiceSessionProc session, ServiceControlProc handler, uint32_t accepted);
// Writes and removes the systemd unit file (folder: null for /etc/systemd/system).
int InstallNTService(const char* serviceName, const char* displayName, const char* description, bool autoStart,
                     const char* folder);
int UninstallNTService(const char* serviceName, const char* folder);
// The event-log sink: syslog datagrams to ZARUVEVU_SYSLOG_SOCKET or /dev/log, behind the
// "Options" gate (value 4 keeps interactive runs out).
void InstallEventLog();
void ReportNTEvent(int level, int eventId, const char* text);

// The runtime's library log hook: lines up to the InetSvc module's level, named after the task.
int ProgramLogHook(int level, const char* format, va_list args);
// The core-server protocol library's (and the container layer's) hook: the same, named "MGP".
int MGPLogHook(int level, const char* format, ...) ZP_PRINTF(2, 3);

// ---- Console commands ----------------------------------------------------------------------------
bool ConsoleCommand(int32_t id, int32_t number, const unsigned char* text);
void PrintBanner();
bool ConsoleCloseHandler(int event);
void ServiceControlHandler(uint32_t control);

// ---- Run -------------------------------------------------------------------------------------------
extern CommandLineOptions gCommandLine;
CISCfgLoader* GlobalLoader();
// Deletes the loader once the kernel has ended (nothing reads the configuration any more).
void ReleaseGlobalLoader();
// The whole run; returns the process's exit status.
int RunInternetServices();
int ProgramMain(int argc, char** argv);
ZPErr PreConfigure(uint32_t* stackBudget);
// Runs the task kernel with the start-up task; 1 when the program ran, 0 when start-up failed.
ZPErr RunKernelWithStartupTask(uint32_t stackBudget);
uint32_t StackBudget(int32_t sessions, int32_t smtpTasks);
void RequestConfigurationReload();
// Ends the configuration task's sleep, or keeps it from its next one when it is busy: a change
// notice or a reload to act on. Kernel thread (tasks) only.
void WakeConfigTask();
bool StopRequested();
void RequestStop();
// Any thread: the console command runs on the kernel thread, in the console task, in the order
// queued; a command no one handles is said on the console.
void QueueConsoleCommand(int32_t id);
// The stop as the service control handler takes it: said once ("Received Stop NT Event, shutting
// down ..."), so that the shutdown does not say it again.
void RequestAnnouncedStop();

// ---- Services ---------------------------------------------------------------------------------
// The status words, the monitor's service records and the services' descriptors: svc/service.h.
// Applies the loaded configuration: service switches, listeners and module starts and stops.
void ApplyConfiguration();
// The services' names, switches and listener fields as JSON ("zaruvevu --services").
std::string ServiceTable();
