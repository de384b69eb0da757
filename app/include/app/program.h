// The program's run: command line, local settings, run modes (console program or service), the
// pre-configuration against the core server, the start-up task that brings the modules up, the
// main and idle tasks, the configuration task that applies the server's configuration and the
// listeners of the enabled services, and the orderly stop.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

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
struct LocalSettings {
    bool fileFound = false;
    bool consoleOn = true;
    bool loggingOn = false;
    int32_t logRollover = 0;
    int32_t dumpType = 2;
    int32_t maxSMTPIn = 0;
    int32_t smtpPipelining = 1;
    int32_t maxMGPPipeConns = 0;
    int32_t listenerResetSeconds = 3600;
    int32_t packetBurst = 32;
    int32_t coreKeepAlive = 300;  // seconds between keep-alive messages on a quiet core link; 0 none
    int32_t cmdStrmBackoffStage1 = 100;  // 0 once a file is read without the key
    int32_t httpContentNegotiation = 0;
    int32_t httpVersion10 = 0;
    int32_t httpMaxHeadBytes = 65536;  // the most bytes of one HTTP request head
    int32_t httpMaxBodyBytes = 128 << 20;  // the most bytes of one HTTP request body
    // CGI programs: their time in seconds, the output kept of one, the gateway's variables they
    // get, and the interpreters of scripts by extension (".py=/usr/bin/python3;.pl=/usr/bin/perl").
    int32_t cgiSeconds = 180;
    int32_t cgiMaxOutputBytes = 64 << 20;
    char cgiPassEnvironment[256] = "PATH LANG TZ";
    char cgiInterpreters[1024] = {0};
    char httpObjectPrefix[10] = "#";
    char logDateFormat[65] = {0};
    char apnsServer[256] = "gateway.push.apple.com";
    char bisServer[256] = "https://pushapi.eval.blackberry.com";
    char androidServer[256] = "https://android.googleapis.com/gcm/send";
    char androidFCMServer[256] = "https://fcm.googleapis.com/v1";
    int32_t httpSOKeepAlive = 0, httpSONoDelay = 1, httpSOLinger30 = 0, httpSOShutdownSend = 1;
    int32_t dropOut = -1;
    int32_t dropOutCheck = 50;
    int32_t numWorkerThreads = 64;
    int32_t workerPriority = 1;
    int32_t registrationFromHack = 0;
    int32_t pop3ConformDele = 1, ldapOldMultiMail = 0, imapShowSentItems = 0, smtpOldTempFailure = 0;
    int32_t disableChunkedMemory = 0, threadedSSLHandshake = 0;
    int32_t pop3ClientIOLimit = 25, pop3ClientMessages = 0, pop3ClientBytes = 0;
    int32_t imap4ClientIOLimit = 25, imap4ClientMessages = 0, imap4ClientBytes = 0;
    char sslCipherSuite[1024] = "ALL:-LOW:-NULL:-aNULL:-EXP:-DES:-DSS:-RC4:-3DES";
    char dhParametersFile[256] = {0};
    int32_t reverseSanitySeconds = 60;
    int32_t disableXSSSanitizing = 0, disableURLDetection = 0;
    int32_t disableApplePNS = 0, disableBlackBerryPNS = 0, disableWinPhonePNS = 0, disableAndroidPNS = 0;
    char googleAPIKey[65] = "AIzaSyD-zr-demo-key-000000000000000000";
    char googleSenderID[65] = "000000000000";
    int32_t smtpPerIPLimit = 0, smtpLocalSpoofingCheck = 0;
    int32_t attachmentDownloadSeconds = 7200;
    // The largest image, in pixels, the image library makes or reads ("SET_ImagePixelLimit").
    int32_t imagePixelLimit = 100000000;
    // Before login (IMAP4, POP3, FTP, LDAP): the seconds a client has to log in, the least average
    // rate in bytes a second it must send, and the failed logins after which its connection closes.
    int32_t loginTimeLimit = 60, loginMinRate = 1, loginFailureLimit = 3;
    // How long the configuration task waits for the gateway link's notification channel before
    // it loads without one (seconds).
    int32_t notifyChannelWait = 60;
    // Files whose forks pass this many bytes stream to the client through two small buffers.
    int64_t streamThreshold = 262144;
    char restartMessageID[256] = {0};
};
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

// ---- Status words ----------------------------------------------------------------------------------
enum : uint16_t { kStatusOff = 2025, kStatusOK = 2026, kStatusBusy = 2027, kStatusError = 2028 };
// Records of the monitor's service table.
enum : int { kRecSMTP = 0, kRecPOP3 = 2, kRecHTTP = 3, kRecLDAP = 4, kRecPush = 8, kRecIMAP4 = 9,
             kRecFTP = 12, kRecXMPP = 14, kRecProxy = 15, kRecSubmission = 16, kRecSMTPSecure = 19,
             kServiceRecords = 20 };
uint16_t* ServiceStatus(int record);
uint16_t ConfigStatusWord();

// ---- Listeners --------------------------------------------------------------------------------
struct ListenerDesc {
    const char* serviceName;
    InetSvcFactory factory;
    uint16_t* status;
    int32_t sessions;
    int16_t form;
    uint32_t plainTag, secureTag;
    int32_t mode;  // 0 plain only, 1 TLS only, 2 both
    uint16_t plainPort, securePort;
    uint16_t tlsOff;
    int16_t modeField;
    int16_t plainAddressField, plainPortField;
    int16_t secureAddressField, securePortField;
    int16_t certificateField;
    int16_t tlsOffFields[5];
};
void SetupListeners(ListenerDesc* d);
// Applies the loaded configuration: service switches, listeners and module starts and stops.
void ApplyConfiguration();
// Placeholder sessions for services whose protocol comes later: log the peer and close.
InetSvcFactory PlaceholderFactory(uint32_t tag);
