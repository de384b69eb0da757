// The run of the program: pre-configuration against the core server, the start-up task with the
// modules in their fixed order, the main and idle tasks, the configuration task with
// ApplyConfiguration and the listener set-up, and the orderly stop.
//
// Modules of later subsystems (the protocol servers, outbound SMTP, collectors, push, HTTP) are
// started and stopped through small stand-ins here that log and report; their listeners are
// real and accept connections, whose placeholder sessions log the peer and close.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "http/isapi_host.h"
#include "app/crash_report.h"
#include "app/diagnostics.h"
#include "app/is_cfg_loader.h"
#include "app/net_hooks.h"
#include "app/program.h"
#include "app/stall_detector.h"
#include "ftp/ftp_session.h"
#include "inetcli/inet_client.h"
#include "mime/antivirus.h"
#include "mime/cfg_documents.h"
#include "mgp/mgp_conn.h"
#include "mgp/mgp_net.h"
#include "mime/immime.h"
#include "mime/message_sizes.h"
#include "smtp/gw_link.h"
#include "smtp/smtp_att.h"
#include "smtp/smtp_cln.h"
#include "smtp/smtp_msg.h"
#include "smtp/smtp_con.h"
#include "smtp/smtp_deliver.h"
#include "tcpconn/abuse_monitor.h"
#include "tcpconn/dns.h"
#include "tcpconn/inet_addr.h"
#include "tcpconn/inet_mon.h"
#include "tcpconn/mgp_proxy.h"
#include "tcpconn/net_defence.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/login_guard.h"
#include "tcpconn/ser_ssl.h"
#include "tcpconn/tcp_conn.h"
#include "zp/cfg_fields.h"
#include "zp/zp_clock.h"
#include "zp/zp_locale.h"
#include "imap4/imap4_session.h"
#include "http/http_session.h"
#include "http/http_sites.h"
#include "http/prefs_fields.h"
#include "http/rule_docs.h"
#include "pop3/pop3_session.h"
#include "xmpp/xmpp_session.h"
#include "ldap/ldap_handler.h"
#include "zp/zp_console.h"
#include "zp/zp_log.h"
#include "zp/zp_sysinfo.h"
#include "zp/zp_task.h"
#include "zp/zp_tasklist.h"
#include "zp/zp_wait.h"

CommandLineOptions gCommandLine;

namespace {

constexpr uint32_t kStopEvent = 0x10000;
// The main task's round while the core connections are quiet sleeps until the earliest timed
// work of a connection (a lingering close, a pooled connection's keep-alive or idle limit),
// within these bounds; input that no session takes, a stop or a reload request wakes it sooner.
// The black hole's trickle to the connections it holds is due every half minute.
constexpr uint32_t kQuietRoundMinMs = 10;
constexpr uint32_t kQuietRoundDueMs = 1000;
constexpr uint32_t kQuietRoundMaxMs = 60000;
constexpr uint32_t kBlackHoleRoundMs = 30000;
// Core-server connections kept connected and key-negotiated for the next password logins (an
// LDAP bind, a POP3 session), so that such a login costs only its own exchange. A spare's making
// takes three exchanges with the core server: under a few clients' back-to-back binds (some
// 2,000 a second) two spares were mostly still on their way when taken, six mostly ready.
constexpr int32_t kSpareCoreConnections = 6;

CISCfgLoader* gLoader = nullptr;
int32_t gNetworkRunning = 0;
std::atomic<bool> gStopRequested{false};
std::atomic<bool> gKernelEnding{false};
std::atomic<bool> gInPreConfig{false};
std::atomic<bool> gReloadDuringPreConfig{false};
std::atomic<bool> gReloadRequested{false};
bool gAllModulesStopped = false;
bool gInetClientEnded = false;
ZPTaskID gMainTask{};
ZPTaskID gIdleTask{};
ZPTaskID gConfigTask{};
bool gConfigTaskRunning = false;
bool gForcedReload = false;
ZPTimeout gRefresh;
uint16_t gStatus[kServiceRecords];
uint16_t gConfigStatus = kStatusOff;
uint16_t gConnectionStatus = kStatusOK;

// The loaded forms: the configuration forms, and form 46 so that the XMPP listener fields are read.
const int16_t kForms[] = {46, 47, 48, 49, 80, 81, 82, 83, 84, 85};
const char* const kDocuments[] = {"AddHandler",     "Aliases",          "HeaderMatch",      "User.HeaderMatch",
                                  "OAuth Services", "Global Signature", "RSS Feed Template"};

void ModuleLine(int moduleIndex, const char* name, int level, const char* format, va_list ap) {
    if (gLogModules[moduleIndex].level < level) return;
    LogSetLevel(level);
    LogPrefix(name, LogCurrentTask());
    LogVPrintf(format, ap);
}

void CfgLog(int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    ModuleLine(kLogInetCfg, "InetCfg", level, format, ap);
    va_end(ap);
}

void CliLog(int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    ModuleLine(kLogInetCli, "InetCli", level, format, ap);
    va_end(ap);
}

// Error lines of the start (written whatever the module's level is).
void ErrorLine(const char* format, ...) ZP_PRINTF(1, 2);
void ErrorLine(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    ModuleLine(kLogInetCfg, "InetCfg", -1, format, ap);
    va_end(ap);
}

std::string ConnectionFile() { return std::string(ZPProgramFolder()) + "zaruvevu.mg"; }

int32_t FormValue(int16_t form, int16_t field, int32_t dflt) {
    int32_t v = dflt;
    if (!GetCfgLong(gLoader, &v, form, field, 0)) v = dflt;
    return v;
}

// The monitor reports the configuration status word to the core server too.
void SetConfigStatus(uint16_t s) {
    gConfigStatus = s;
    ::SetConfigStatus(int16_t(s));
}

uint64_t Me() { return ZPTaskCurrent().value; }

// ---- the resolver's settings come from the loader ----

class LoaderDNSReader : public DNSConfigReader {
  public:
    bool GetString(int form, int field, int index, char* out, size_t size) override {
        return GetCfgString(gLoader, out, size, int16_t(form), int16_t(field), index);
    }
    bool GetNumber(int form, int field, int index, int64_t* out) override {
        int32_t v = 0;
        if (!GetCfgLong(gLoader, &v, int16_t(form), int16_t(field), index)) return false;
        *out = v;
        return true;
    }
};
LoaderDNSReader gDNSReader;

// ---- placeholder sessions ----

const char* NameOfTag(uint32_t tag) {
    switch (tag) {
    case InetTag('P', 'R', 'X', 'Y'): return "MGP Proxy";
    case InetTag('S', 'C', 'o', 'n'): return "SMTP";
    case InetTag('S', 'S', 'u', 'b'): return "SMTP Submission";
    case InetTag('S', 'S', 'e', 'c'): return "SMTP Secure";
    case InetTag('F', 'T', 'P', ' '): return "FTP";
    case InetTag('X', 'M', 'P', 'P'): case InetTag('X', 'M', 'P', 'S'): return "XMPP";
    case InetTag('L', 'D', 'A', 'P'): case InetTag('L', 'D', 'P', 'S'): return "LDAP";
    case InetTag('P', 'O', 'P', '3'): case InetTag('P', 'O', 'P', 'S'): return "POP3";
    case InetTag('I', 'M', 'A', 'P'): case InetTag('I', 'M', 'P', 'S'): return "IMAP4";
    default: return "service";
    }
}

class CPlaceholderSession : public CInetSvc {
  public:
    explicit CPlaceholderSession(const char* name) : name_(name) {}
    void Run(ZPTaskID) override {
        // A TLS listener's peer gets its handshake first, so that it sees a clean close.
        if (connection && connection->GetCertName() && *connection->GetCertName()) {
            (void)ZPWaitUntil([this] { return connection->IsTLSEstablished(); },
                              [this](uint32_t) -> ZPErr {
                                  connection->WaitForEvent(100);
                                  return (connection->PollEvents() & kTCPEventClosed) ? kTCPErrClosed : 0;
                              },
                              ZPWaitLimit{.passes = 50});
        }
        const char* peer = connection ? connection->GetPeerIPText() : "";
        InetSvcLog(0, "%s: connection from %s closed: this service only listens so far", name_, peer);
        if (connection) connection->Close(false, 5);
    }

  private:
    const char* name_;
};

template <uint32_t Tag>
CInetSvc* MakePlaceholder() {
    return new (std::nothrow) CPlaceholderSession(NameOfTag(Tag));
}

// ---- stand-ins for modules of later subsystems ----

struct StandInModule {
    const char* name;
    bool running;
};
StandInModule gStandIns[] = {
    {"Outbound SMTP", false}, {"FTP", false},   {"XMPP", false},
    {"POP3 collector", false}, {"IMAP collector", false}, {"HTTP collector", false}, {"RSS collector", false},
    {"IMAP4", false}, {"Push notifications", false}, {"HTTP", false},
};

StandInModule* FindStandIn(const char* name) {
    for (auto& m : gStandIns)
        if (strcmp(m.name, name) == 0) return &m;
    return nullptr;
}

ZPErr StandInStart(const char* name) {
    StandInModule* m = FindStandIn(name);
    if (m && !m->running) {
        m->running = true;
        // FTP, IMAP4, XMPP and outbound SMTP do their work already; the others only hold their
        // listeners.
        bool built = strcmp(name, "FTP") == 0 || strcmp(name, "IMAP4") == 0 || strcmp(name, "XMPP") == 0 ||
                     strcmp(name, "Outbound SMTP") == 0;
        if (built) ZPConsolePrintf("%s module started\n", name);
        else ZPConsolePrintf("%s module started (stand-in: its sessions come in a later version)\n", name);
    }
    return 0;
}

bool StandInStop(const char* name) {
    StandInModule* m = FindStandIn(name);
    if (m && m->running) {
        m->running = false;
        ZPConsolePrintf("%s module stopped\n", name);
    }
    return true;
}

void StopAllStandIns() {
    for (auto& m : gStandIns) StandInStop(m.name);
}

// The gateway link delivers the notification channel (form field 7006 of the core server) once
// it has logged in.
bool gLinkStarted = false;
bool gMonitorStarted = false;
bool GatewayLinkPresent() { return gLinkStarted; }
uint32_t GatewayNotifyChannel() { return gLinkStarted ? NotificationChannelID() : 0; }

// ---- idle, main and configuration tasks ----

void IdleTask(ZPTaskID) {
    ZPTimeout t30, t60;
    ZPTimeoutInit(&t30);
    ZPTimeoutInit(&t60);
    ZPTimeoutStartSecs(&t30, 30);
    ZPTimeoutStartSecs(&t60, 60);
    int32_t offset = ZPGetUTCOffset();
    gIdleTask = ZPTaskCurrent();
    while (!gKernelEnding) {
        if (!gNetworkRunning) RequestStop();
        // Its work is due once a minute: asleep until then (a short round would wake an idle
        // program many times a second for nothing). The kernel's end wakes it (EndKernel).
        const uint64_t due = ZPTimeoutRemaining(&t60) / 1000 + 1;
        ZPTaskYieldMillis(uint32_t(std::clamp<uint64_t>(due, IdlePeriodMillis(), 60000)), false);
        if (!IsServiceRunning()) continue;
        if (ZPTimeoutExpired(&t60)) {
            int32_t now = ZPGetUTCOffset();
            if (now != offset) {
                if (gLogModules[kLogInetSvc].level >= 0) InetSvcLog(0, "Detected timezone change");
                offset = now;
                if (gLoader) gLoader->NotifyChanged(0);
                ConsoleCommand(10000, 0, nullptr);
            }
            ZPTimeoutStartSecs(&t60, 60);
        }
    }
    gIdleTask = ZPTaskID{};
}

// The last step of the program's run: the idle task, asleep for up to a minute, ends at once.
void EndKernel() {
    gKernelEnding = true;
    if (gIdleTask) ZPTaskWake(gIdleTask, kStopEvent);
}

void ArmRefresh() {
    uint32_t secs = 300;
    if (!GetCfgULong(gLoader, &secs, kCfgFormMain, kCfgRefreshSeconds, 0)) secs = 300;
    if (secs == 0) {
        ZPTimeoutNever(&gRefresh);
        return;
    }
    if (secs < 60) secs = 60;
    ZPTimeoutStartMillis(&gRefresh, uint64_t(secs) * 1000);
}

bool RefreshDue() { return ZPTimeoutExpired(&gRefresh); }

void ConfigFailed(const char* format, ZPErr r) {
    char buf[256];
    snprintf(buf, sizeof buf, format, int(r));
    CfgLog(0, "%s", buf);
    UpdateTaskEntry(Me(), 0, 0, "Configuration Error");
    SetConfigStatus(kStatusError);
    ZPTimeoutStartMillis(&gRefresh, 60000);
}

void Rearm() {
    if (gLoader->HasChanged()) ApplyConfiguration();
    else ArmRefresh();
    UpdateTaskEntry(Me(), 0, 0, "Monitoring configuration");
}

// The configuration task's sleep: until the refresh is due, a minute at most. A reload request,
// a change notice and the stop wake it (WakeConfigTask).
constexpr uint64_t kConfigRoundMs = 60000;
bool gConfigNudged = false;
uint32_t RefreshWaitMillis() {
    const uint64_t micros = ZPTimeoutRemaining(&gRefresh);
    return uint32_t(std::clamp<uint64_t>(micros == UINT64_MAX ? kConfigRoundMs : micros / 1000 + 1, 1, kConfigRoundMs));
}

void ConfigTask(ZPTaskID) {
    gConfigTask = ZPTaskCurrent();
    gConfigTaskRunning = true;
    AddTaskEntry(Me(), InetTag('C', 'n', 'f', 'g'));
    UpdateTaskEntry(Me(), 0, 0, "Waiting for notification channel ID");
    // The gateway link brings the channel of the change notices; without it within the limit the
    // load goes ahead without notices (the refresh timer still finds every change).
    if (GatewayLinkPresent()) {
        // A limit of 0 seconds still gives the link one pause to bring it (a time limit of 0 would be none).
        const uint64_t waitMillis = uint64_t(Settings().notifyChannelWait) * 1000;
        (void)ZPWaitUntil([] { return !IsServiceRunning() || GatewayNotifyChannel(); }, ZPWaitMillis(50, true),
                          ZPWaitLimit{.millis = waitMillis, .passes = waitMillis ? 0u : 1u});
        if (IsServiceRunning() && !GatewayNotifyChannel())
            CfgLog(0, "No notification channel ID within %d seconds: loading the configuration without change notices",
                   int(Settings().notifyChannelWait));
        else if (GatewayNotifyChannel())
            CfgLog(0, "Notification channel ID %lu", static_cast<unsigned long>(GatewayNotifyChannel()));
    } else {
        CfgLog(1, "Gateway link not running: loading the configuration without change notices");
    }
    gLoader->SetNotifyChannel(GatewayNotifyChannel());
    if (IsServiceRunning()) {
        UpdateTaskEntry(Me(), 0, 0, "Starting Main Config");
        CfgLog(0, "Starting primary configuration");
        ZPErr r = gLoader->LoadFullConfig();
        ApplyConfiguration();
        if (r == 0) {
            CfgLog(0, "Primary configuration complete\n");
            UpdateTaskEntry(Me(), 0, 0, "Monitoring configuration");
            SetConfigStatus(kStatusOK);
        } else {
            ConfigFailed("Primary configuration failed (reason %d)\n", r);
        }
    }
    while (IsServiceRunning()) {
        // A nudge that came while the task was busy (a reload asked for, a notice) is taken
        // before it sleeps again.
        if (!gConfigNudged) ZPTaskYieldMillis(RefreshWaitMillis(), false);
        gConfigNudged = false;
        if (!IsServiceRunning()) break;
        if (gForcedReload || RefreshDue()) {
            bool forced = gForcedReload;
            bool retry = gConfigStatus == kStatusError;
            gForcedReload = false;
            SetConfigStatus(kStatusBusy);
            if (retry) CfgLog(2, "Attempting reconfiguration");
            else if (forced) CfgLog(2, "Beginning reconfiguration");
            else CfgLog(2, "Refreshing configuration");
            UpdateTaskEntry(Me(), 0, 0, "Reconfiguring");
            ZPErr r = gLoader->CheckForRiveruz(1);
            if (r == 0) {
                Rearm();
                if (forced) CfgLog(0, "Reconfiguration complete\n");
                SetConfigStatus(kStatusOK);
            } else {
                ConfigFailed("Reconfiguration failed (reason %d)\n", r);
            }
        } else if (GatewayNotifyChannel() && GWLinkLoggedIn() && gLoader->RiveruzPending()) {
            // Notices come over the link: while it is down (core server gone) there is nothing
            // new to load, and the refresh timer or a forced reload covers the gap.
            // Without a notification channel every check compares everything: left to the timer.
            SetConfigStatus(kStatusBusy);
            UpdateTaskEntry(Me(), 0, 0, "Loading updates");
            ZPErr r = gLoader->CheckForRiveruz(0);
            if (r == 0) {
                Rearm();
                SetConfigStatus(kStatusOK);
            } else {
                ConfigFailed("Configuration updated failed (reason %d)\n", r);
            }
        }
        while (ZPTaskMessage* m = ZPTaskReceiveMessage(false)) ZPTaskReplyMessage(m, 0);
    }
    gLoader->ClearConfig();
    DeleteTaskEntry(Me());
    gConfigTask = ZPTaskID{};
    gConfigTaskRunning = false;
}

bool CheckModulesStopped(bool force);

void StopModules() {
    StandInStop("Push notifications");
    // Relay sessions run until the proxy is disabled: without this the dispatcher would wait for
    // them until the shutdown timer ran out.
    ProxyStop();
    StopInetSvc();
    UDPEnd();
    CheckModulesStopped(false);
}

bool CheckModulesStopped(bool force) {
    if (gAllModulesStopped) return true;
    bool ok = StopInetSvc();
    // The directory module's stop hook, while the session layer is still there.
    if (!gInetClientEnded && !LDAPShutdown()) ok = false;
    if (!gInetClientEnded && !POP3ModuleShutdown()) ok = false;
    if (!StopHTTP()) ok = false;
    if (!gInetClientEnded && !StopXMPP()) ok = false;
    // The outbound SMTP overseer ends by itself once told; a forced stop kills its tasks.
    if (SMTPClnStop(force) != 1) ok = false;
    ShutdownAntivirus();
    // The configuration task may be inside a load on its own connection: the session layer ends
    // only after it has gone.
    if (gConfigTaskRunning) ok = false;
    else if (!gInetClientEnded) {
        InetClientEnd();
        gInetClientEnded = true;
    }
    if (ok || force) {
        StopAllStandIns();
        if (!ProxyStop()) ok = false;
        if (gMonitorStarted) {
            if (StopInetMon()) gMonitorStarted = false;
            else ok = false;
        }
        if (gLinkStarted) {
            if (GWSrvrStop()) gLinkStarted = false;
            else ok = false;
        }
        if (ok || force) {
            FlushAbuseMonitor();
            DestroyBlackHole();
        }
    }
    gAllModulesStopped = ok;
    if (ok || force) {
        TCPConnEnd();
        DNSFlushAll();
        FlushStrikeTables();
    }
    return gAllModulesStopped;
}

uint32_t QuietRoundMillis() {
    uint32_t ms = std::min(ConnectionsNextDueMillis(), kQuietRoundMaxMs);
    // Work already due after a quiet round waits for something else (a lingering object still
    // busy, whose answer is input that wakes the round): looked at again within a second.
    if (ms == 0) ms = kQuietRoundDueMs;
    if (GetBlackHole()) ms = std::min(ms, kBlackHoleRoundMs);
    return std::max(ms, kQuietRoundMinMs);
}

void MainTask(ZPTaskID) {
    AddTaskEntry(Me(), InetTag('m', 'a', 'i', 'n'));
    SetConnectionRoundTask(ZPTaskCurrent());
    while (gNetworkRunning && !gStopRequested) {
        InetSvcStats st{};
        InetSvcGetStats(&st);
        if (gLogModules[kLogTaskList].level >= 5) UpdateTaskEntry(Me(), st.queued, 0, "Idling");
        // While every core connection is quiet the round waits for input that no session takes
        // (which wakes this task), or at most kQuietRoundMs for the connections' timed work.
        if (st.queued > 0) ZPTaskYieldMicros(1, true);
        else ZPTaskYieldMillis(ConnectionsQuiet() ? QuietRoundMillis() : 10, true);
        PollConnections(3);
        if (CBlackHole* hole = GetBlackHole()) hole->Service();
        if (gReloadRequested.exchange(false)) {
            gForcedReload = true;
            WakeConfigTask();
        }
    }
    SetConnectionRoundTask(ZPTaskID{});
    ZPConsolePrintf("\n\n--\nShutting down Zirodozi Riravove, please wait...\n");
    UpdateTaskEntry(Me(), 0, 0, "Shutting down");
    const int64_t stopStart = ZPMicroseconds();
    StopModules();
    WakeConfigTask();
    // The modules stop within two minutes of the stop; the core connections are served meanwhile.
    (void)ZPWaitUntil([] { return gAllModulesStopped; },
                      [](uint32_t pass) {
                          ZPWaitMillis(5, false)(pass);
                          PollConnections(3);
                          CheckModulesStopped(false);
                      },
                      ZPWaitLimit{.millis = 120000, .since = stopStart});
    if (!gAllModulesStopped) {
        ZPConsolePrintf("Shutdown timer (%d seconds) expired during service shutdown, forcing immediate shutdown\n",
                        120);
        DiagnosticsCommand(1100);
        CheckModulesStopped(true);
    }
    DestroyConnections();
    StopStallDetector();
    EndKernel();
    DeleteTaskEntry(Me());
}

// Every session holds its client's socket and often a core-server connection (and an FTP data
// connection) of its own: the soft open-file limit is raised to what the session count needs when
// the hard limit allows, and a limit that stays too low is said at start.
void CheckOpenFileLimit(int32_t sessions) {
    rlim_t need = rlim_t(sessions > 0 ? sessions : 0) * 3 + 256;
    struct rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= need) return;
    rlim_t want = rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= need ? need : rl.rlim_max;
    struct rlimit raised = {want, rl.rlim_max};
    if (want > rl.rlim_cur && setrlimit(RLIMIT_NOFILE, &raised) == 0) rl.rlim_cur = want;
    if (rl.rlim_cur < need)
        ZPConsolePrintf("***Warning, the open-file limit is %lu, but %d sessions need %lu: raise the hard limit "
                        "(ulimit -Hn, or LimitNOFILE= in the unit file).***\n",
                        (unsigned long)rl.rlim_cur, int(sessions), (unsigned long)need);
    else
        ZPConsolePrintf("Open-file limit raised to %lu for %d sessions\n", (unsigned long)rl.rlim_cur, int(sessions));
}

ZPErr InitModules() {
    int32_t S = FormValue(kCfgFormMain, kCfgSessionCount, 20);
    int32_t T = FormValue(kCfgFormMain, kCfgSMTPOutTasks, 10);
    CheckOpenFileLimit(S + T);
    {
        const LocalSettings& ls = Settings();
        InetLoginLimits limits;
        limits.loginSeconds = ls.loginTimeLimit > 0 ? uint32_t(ls.loginTimeLimit) : 0;
        limits.minBytesPerSecond = ls.loginMinRate > 0 ? uint32_t(ls.loginMinRate) : 0;
        limits.maxFailures = ls.loginFailureLimit > 0 ? ls.loginFailureLimit : 0;
        SetInetLoginLimits(limits);
    }
    ZPMemoryStatus ms{};
    ZPGetMemoryStatus(&ms);
    double recommended = double(S + T) * 3145728.0;
    if (recommended > ms.appAvail)
        ZPConsolePrintf("***Warning, only %.0f bytes available, %.0f bytes of memory recommended for %u sessions.***\n",
                        ms.appAvail, recommended, unsigned(S + T));
    gMainTask = ZPTaskCreate(131072, MainTask, nullptr);
    if (!gMainTask) return 1002;
    ZPTaskSetName(gMainTask, "Main");
    // Medium unless the configuration says otherwise, here and at every application.
    SetProcessPriority(FormValue(kCfgFormMain, kCfgProcessPriority, 1));
    int32_t udp = UDPInit();
    if (udp != 0 && udp != -1) {
        ZPConsolePrintf("Error initializing UDP: %d\n", int(udp));
        return udp;
    }
    ZPConsolePrintf("UDP started\n");
    // Tests point the resolver at a name server of their own on a loopback port.
    if (const char* port = getenv("ZARUVEVU_DNS_PORT"); port && *port) DNSSetServerPort(uint16_t(atoi(port)));
    // ... and the mail exchangers they name at a port of their own (25 otherwise).
    if (const char* port = getenv("ZARUVEVU_SMTP_MX_PORT"); port && *port) SetSMTPDirectPort(uint16_t(atoi(port)));
    if (DNSInitialize(&gDNSReader, false) != 1) {
        ZPConsolePrintf("Error initializing DNS: unable to create queue task\n");
        return 1002;
    }
    // Look-ups run only while the resolver is active; the outbound overseer clears and sets the
    // flag again when its link goes down and comes back.
    DNSSetResolverActive(true);
    ZPConsolePrintf("DNS resolver started\n");
    int32_t connType = FormValue(kCfgFormMain, kCfgConnectionType, kCfgFullTime);
    if (connType == kCfgFullTime) {
        ZPConsolePrintf("Zirodozi Riravove has a full time Internet connection.\n");
        gConnectionStatus = kStatusOK;
    } else {
        ZPConsolePrintf("Zirodozi Riravove has a dial up Internet connection.\n");
        gConnectionStatus = kStatusOff;
    }
    ZPErr e = InitInetSvc(S, connType == kCfgFullTime ? 1 : 0);
    if (e) {
        ZPConsolePrintf("Error initializing InetSvc: %d\n", int(e));
        return e;
    }
    ZPConsolePrintf("InetSvc started with %d session handlers\n", int(S));
    InstallNetServiceHooks();
    e = InitInetMon();
    if (e) {
        ZPConsolePrintf("Error initializing InetMon: %d\n", int(e));
        return e;
    }
    gMonitorStarted = true;
    ZPConsolePrintf("InetMon started\n");
    InetClientSetStreamThreshold(uint64_t(Settings().streamThreshold));
    InetClientSetKeepAlive(Settings().coreKeepAlive);
    InetClientSetSpareConnections(kSpareCoreConnections);
    e = InetClientInit(S, ConnectionFile().c_str(), Settings().packetBurst, CliLog, true);
    if (e) {
        ZPConsolePrintf("Error initializing InetClient: %d\n", int(e));
        return e;
    }
    ZPConsolePrintf("InetClient started for %d sessions\n", int(S));
    e = GWSrvrInit(ConnectionFile().c_str());
    if (e) {
        ZPConsolePrintf("Error initializing GWSrvr: %d\n", int(e));
        return e;
    }
    gLinkStarted = true;
    ZPConsolePrintf("GWSrvr started\n");
    gConfigTask = ZPTaskCreate(65000, ConfigTask, nullptr);
    if (!gConfigTask) {
        ZPConsolePrintf("Error initializing config thread: %d\n", 1002);
        return 1002;
    }
    ZPTaskSetName(gConfigTask, "Config");
    gConfigTaskRunning = true;
    ZPConsolePrintf("Configuration task started\n");
    SortTaskList();
    return 0;
}

ZPErr StartupTask(void*) {
    int result = 1;
    ZPTaskID idle = ZPTaskCreate(65000, IdleTask, nullptr);
    if (!idle) {
        ZPConsolePrintf("Error creating IdleTask() task: %d\n", 1002);
        return 0;
    }
    ZPTaskSetName(idle, "Idle");
    SSLInitLibrary();
    ZPErr e = InitModules();
    if (e) {
        ZPConsolePrintf("Initialization of Zirodozi Riravove failed with %d.\n", int(e));
        ReportNTEvent(1, int(e), "Initialization of Zirodozi Riravove failed.");
        result = 0;
        RequestStop();
        if (!gMainTask) {
            StopInetSvc();
            EndKernel();
        }
    } else {
        LocalSettings& s = Settings();
        if (s.dropOut != -1 && s.dropOut != 0 && s.dropOutCheck != 0) {
            SetStallSettings(s.dropOut, s.dropOutCheck);
            StartStallDetector();
        }
        char banner[256];
        snprintf(banner, sizeof banner, "Rivorovovu Zirodozi Riravove %s (Build %s) started.\n", kVersionText,
                 kBuildText);
        ReportNTEvent(3, 0, banner);
        SetNTServiceStatus(kSvcRunning, 0, 0);
        if (RunningAsService()) ZPConsolePrintf("Running as NT Service.\n");
        ZPConsolePrintf("%s", banner);
        // The site of the last login reply: its number at 42, its name counted at 46.
        const uint8_t* site = gLoader->GetSiteRecord();
        bool held = false;
        for (int i = 0; i < kCfgSiteRecordSize && !held; i++) held = site[i] != 0;
        if (held) {
            int n = site[46] > 63 ? 63 : site[46];
            ZPConsolePrintf("SiteName: %.*s, SiteID: %lu\n", n, reinterpret_cast<const char*>(site + 47),
                            static_cast<unsigned long>(gLoader->GetSiteID()));
        }
        ZPConsolePrintf("--\n\n");
    }
    ZPTaskLeaveCritical(false);
    ZPTaskYield();
    ZPTaskEnterCritical(false);
    return result;
}

}  // namespace

// ---- public -------------------------------------------------------------------------------------

CISCfgLoader* GlobalLoader() { return gLoader; }

void ReleaseGlobalLoader() {
    delete gLoader;
    gLoader = nullptr;
}
uint16_t* ServiceStatus(int record) { return record >= 0 && record < kServiceRecords ? &gStatus[record] : nullptr; }
uint16_t ConfigStatusWord() { return gConfigStatus; }
bool StopRequested() { return gStopRequested; }

void RequestStop() {
    gStopRequested = true;
    if (gMainTask) ZPTaskWake(gMainTask, kStopEvent);
}

void WakeConfigTask() {
    gConfigNudged = true;
    if (gConfigTaskRunning && gConfigTask) ZPTaskWake(gConfigTask, kStopEvent);
}

void RequestConfigurationReload() {
    if (gInPreConfig) gReloadDuringPreConfig = true;
    else {
        gReloadRequested = true;
        if (gMainTask) ZPTaskWake(gMainTask, kStopEvent);
    }
}

uint32_t StackBudget(int32_t S, int32_t T) {
    return uint32_t(S) * 131072u + uint32_t(T) * 65000u + 10u * 65000u + 1756608u;
}

ZPErr PreConfigure(uint32_t* stackBudget) {
    gNetworkRunning = 1;
    ZPErr e = TCPConnInit(&gNetworkRunning);
    if (e) {
        ZPConsolePrintf("Error initializing TCPConn: %d\n", int(e));
        return e;
    }
    e = ConnLibStartup(10);
    if (e) {
        ZPConsolePrintf("Error initializing conn objects: %d\n", int(e));
        return e;
    }
    gInPreConfig = true;
    for (;;) {
        SetConfigStatus(kStatusBusy);
        if (!gLoader) {
            gLoader = new CISCfgLoader(CfgLog);
            gLoader->SetClientKind(10);
            gLoader->SetConfigFolderType(12);
            gLoader->SetFormList(kForms, int(sizeof kForms / sizeof kForms[0]));
            gLoader->SetDocumentList(kDocuments, int(sizeof kDocuments / sizeof kDocuments[0]));
        }
        if (access(ConnectionFile().c_str(), R_OK) != 0) {
            e = 4105;
        } else {
            InetClientSetStreamThreshold(uint64_t(Settings().streamThreshold));
            InetClientSetKeepAlive(Settings().coreKeepAlive);
            e = InetClientInit(1, ConnectionFile().c_str(), Settings().packetBurst, CliLog, true);
            if (e == 0) {
                CfgLog(0, "Starting pre-configuration");
                e = gLoader->LoadConfigForms();
            }
            // The crash files of earlier runs go to the core server through the loader's login
            // when the system profile asks for them (field 7037).
            UploadCrashReportsWhenAsked(gLoader);
        }
        if (e == 0) {
            CfgLog(0, "Pre-configuration complete");
            *stackBudget = StackBudget(FormValue(kCfgFormMain, kCfgSessionCount, 20),
                                       FormValue(kCfgFormMain, kCfgSMTPOutTasks, 10));
            SaveLogLevels();
            gInPreConfig = false;
            return 0;
        }
        SetConfigStatus(kStatusError);
        bool retry = false;
        switch (e) {
        case 4:
        case kInetErrNotLoggedIn:
        case kConnErrSessionExists:
        case kInetErrConnGone:
        case kInetLoginTimeLimit:
            ErrorLine("The Rivorovovu Server specified in the 'zaruvevu.mg' file is not allowing Zirodozi Riravove to login.");
            retry = true;
            break;
        case kMGPErrUnreachable:
            ErrorLine("The 'zaruvevu.mg' file is not configured properly: the specified Rivorovovu Server cannot be found.");
            retry = true;
            break;
        case kInetLoginBlocked:
            ErrorLine("The Rivorovovu Server is not accepting logons at this time.");
            retry = true;
            break;
        case 1001:
            ErrorLine("This version of Zirodozi Riravove requires a newer version of Rivorovovu server software.");
            break;
        case kInetLoginRefused:
        case kInetLoginUnknownUser:
            ErrorLine("The 'zaruvevu.mg' file is not configured properly: the specified user id/password is incorrect.");
            break;
        case kInetErrBadDocument:
            ErrorLine("You do not have an 'MGP' folder in the Zirodozi Riravove folder, or the MGP folder does not "
                      "contain the proper .mgp file.");
            break;
        case 4105:
            ErrorLine("You do not have an 'zaruvevu.mg' file in the Zirodozi Riravove folder.");
            break;
        case -1: break;
        default: ZPConsolePrintf("Error initializing InetCfg: %d\n", int(e)); break;
        }
        if (!retry) {
            gInPreConfig = false;
            return e;
        }
        ErrorLine("Retrying in 1 minute");
        // No tasks yet: the wait runs on this thread, testing the flags.
        (void)ZPWaitUntil([] { return gReloadDuringPreConfig || gStopRequested; }, ZPWaitPause{.micros = 20000},
                          ZPWaitLimit{.millis = 60000});
        gReloadDuringPreConfig = false;
        if (gStopRequested) {
            gInPreConfig = false;
            return 1027;
        }
    }
}

ZPErr RunKernelWithStartupTask(uint32_t stackBudget) { return ZPTaskRunKernel(stackBudget, nullptr, 0, StartupTask, nullptr); }

// ---- listeners -------------------------------------------------------------------------------------

namespace {

struct ListenerTally {
    int successes = 0;
    int failures = 0;
};

void OpenPlain(ListenerDesc* d, const char* entry, bool star, ListenerTally* t) {
    const char* addr = star ? "" : entry;
    ZPErr r = RefreshListener(entry ? addr : nullptr, d->plainPort, d->plainTag, nullptr);
    if (r != kInetErrNoListener) {
        t->successes++;
        return;
    }
    r = AddListener(d->factory, entry ? addr : nullptr, d->plainPort, d->plainTag, d->sessions);
    if (r == 0) {
        t->successes++;
        return;
    }
    t->failures++;
    if (!entry) ZPConsolePrintf("Error initializing %s listener (Default IP(s), Port %u): %d\n", d->serviceName,
                                unsigned(d->plainPort), int(r));
    else if (star) ZPConsolePrintf("Error initializing %s listener (All IPs, Port %u): %d\n", d->serviceName,
                                   unsigned(d->plainPort), int(r));
    else ZPConsolePrintf("Error initializing %s listener (IP %s, Port %u): %d\n", d->serviceName, entry,
                         unsigned(d->plainPort), int(r));
}

void OpenSecure(ListenerDesc* d, const char* entry, bool star, const char* cert, ListenerTally* t) {
    const char* addr = entry ? (star ? "" : entry) : nullptr;
    ZPErr r = RefreshListener(addr, d->securePort, d->secureTag, cert);
    if (r == kInetErrOtherCert) {
        // The certificate changed: the listener is replaced.
        RemoveListener(addr, d->securePort);
        r = kInetErrNoListener;
    }
    if (r != kInetErrNoListener) {
        t->successes++;
        return;
    }
    r = AddSecureListener(d->factory, addr, d->securePort, d->secureTag, d->sessions, cert, d->tlsOff);
    if (r == 0) {
        t->successes++;
        return;
    }
    t->failures++;
    if (!entry) ZPConsolePrintf("Error initializing %s listener (Default IP(s), Port %u): %d\n", d->serviceName,
                                unsigned(d->securePort), int(r));
    else if (star) ZPConsolePrintf("Error initializing secure %s listener (All IPs, Port %u): %d\n", d->serviceName,
                                   unsigned(d->securePort), int(r));
    else ZPConsolePrintf("Error initializing secure %s listener (IP %s, Port %u): %d\n", d->serviceName, entry,
                         unsigned(d->securePort), int(r));
}

template <typename F>
void ForEachAddress(const char* list, F&& open) {
    if (!list[0]) {
        open(nullptr, false);
        return;
    }
    const char* p = list;
    while (*p) {
        const char* end = strchr(p, ';');
        size_t n = end ? size_t(end - p) : strlen(p);
        char entry[41];
        if (n > 40) n = 40;
        memcpy(entry, p, n);
        entry[n] = 0;
        if (entry[0]) open(entry, strcmp(entry, "*") == 0);
        if (!end) break;
        p = end + 1;
    }
}

}  // namespace

void SetupListeners(ListenerDesc* d) {
    uint16_t result = kStatusOK;
    ListenerTally t;
    bool certFailed = false;
    if (d->modeField) GetCfgLong(gLoader, &d->mode, d->form, d->modeField, 0);
    if (d->mode == 0 || d->mode == 2) {
        char list[256] = {0};
        if (d->plainAddressField) GetCfgString(gLoader, list, sizeof list, d->form, d->plainAddressField, 0);
        if (d->plainPortField) GetCfgUShort(gLoader, &d->plainPort, d->form, d->plainPortField, 0);
        ForEachAddress(list, [&](const char* entry, bool star) { OpenPlain(d, entry, star, &t); });
    }
    if (d->mode == 1 || d->mode == 2) {
        char cert[64] = {0};
        if (d->certificateField) GetCfgString(gLoader, cert, sizeof cert, d->form, d->certificateField, 0);
        if (!cert[0] || GetCfgCertificate(gLoader, nullptr, nullptr, cert) == 0) {
            ZPConsolePrintf("%s: missing or invalid SSL Certificate \"%s\"\n", d->serviceName, cert);
            certFailed = true;
        } else {
            for (int bit = 0; bit < 5; bit++) {
                int32_t on = (d->tlsOff >> bit) & 1;
                if (d->tlsOffFields[bit]) GetCfgBool(gLoader, &on, d->form, d->tlsOffFields[bit], 0);
                d->tlsOff = uint16_t((d->tlsOff & ~(1u << bit)) | (on ? 1u << bit : 0));
            }
            char list[256] = {0};
            if (d->secureAddressField) GetCfgString(gLoader, list, sizeof list, d->form, d->secureAddressField, 0);
            if (d->securePortField) GetCfgUShort(gLoader, &d->securePort, d->form, d->securePortField, 0);
            ForEachAddress(list, [&](const char* entry, bool star) { OpenSecure(d, entry, star, cert, &t); });
        }
    }
    if (certFailed || t.successes == 0) result = kStatusError;
    else if (t.failures) result = kStatusBusy;
    if (d->status) *d->status = result;
}

InetSvcFactory PlaceholderFactory(uint32_t tag) {
    switch (tag) {
    case InetTag('P', 'R', 'X', 'Y'): return MakePlaceholder<InetTag('P', 'R', 'X', 'Y')>;
    case InetTag('S', 'C', 'o', 'n'): return NewSMTPCon;
    case InetTag('S', 'S', 'u', 'b'): return NewSMTPCon;
    case InetTag('S', 'S', 'e', 'c'): return NewSMTPCon;
    case InetTag('F', 'T', 'P', ' '): return NewFTPSession;
    case InetTag('X', 'M', 'P', 'P'): return NewCICXMPP;
    case InetTag('L', 'D', 'A', 'P'): return NewLDAPSession;
    case InetTag('P', 'O', 'P', '3'): return NewPOP3Session;
    case InetTag('I', 'M', 'A', 'P'): return NewIMAP4Session;
    default: return nullptr;
    }
}

namespace {

struct ServiceSwitches {
    int32_t smtp = 0, pop3 = 0, http = 0, imap4 = 0, ldap = 0, ftp = 0, xmpp = 0, push = 0, proxy = 0;
    int32_t pop3Collector = 0, imapCollector = 0, httpCollector = 0, rssCollector = 0;
} gSwitches;

ListenerDesc Desc(const char* name, uint32_t tag, int record, int16_t form, int32_t S) {
    ListenerDesc d{};
    d.serviceName = name;
    d.factory = PlaceholderFactory(tag);
    d.status = ServiceStatus(record);
    d.sessions = S;
    d.form = form;
    d.plainTag = tag;
    return d;
}

// The rows of the services with a TLS side: mode, ports and the field numbers.
ListenerDesc TLSDesc(const char* name, uint32_t tag, uint32_t secureTag, int record, int16_t form, int32_t S,
                     uint16_t plainPort, uint16_t securePort, const int16_t f[12]) {
    ListenerDesc d = Desc(name, tag, record, form, S);
    d.secureTag = secureTag;
    d.plainPort = plainPort;
    d.securePort = securePort;
    d.tlsOff = 1;
    d.modeField = f[0];
    d.plainAddressField = f[1];
    d.plainPortField = f[2];
    d.secureAddressField = f[3];
    d.securePortField = f[4];
    d.certificateField = f[5];
    for (int i = 0; i < 5; i++) d.tlsOffFields[i] = f[6 + i];
    return d;
}

void ApplySwitch(int16_t form, int16_t field, int32_t* sw) { GetCfgBool(gLoader, sw, form, field, 0); }

int TakeCertItem(const char* name, const char* text, size_t length, uint32_t*, void*) {
    SetCfgCertItem(name, text, length);
    return 1;
}

// The MIME encoders read their configuration documents (the "Global Signature") from the loader.
int MIMEDocument(tMIMEDocProc proc, void* userData, const char* name) {
    return GetCfgDocument(gLoader, proc, userData, name);
}

// The HTTP module's rule documents ("HeaderMatch", "Aliases", ...) with their change stamps.
int HTTPDocument(tHTTPDocProc proc, void* userData, const char* name) {
    struct Call {
        tHTTPDocProc proc;
        void* userData;
    } call{proc, userData};
    return GetCfgDocument(
        gLoader,
        [](const char* n, const uint8_t* body, size_t length, const uint8_t*, size_t, int16_t charset, uint32_t stamp,
           void* data, int, int) -> int {
            auto* c = static_cast<Call*>(data);
            return c->proc(n, body, length, charset, stamp, c->userData);
        },
        &call, name);
}

// A field of a web site's preferences for the header-match rules, copied out of the record, which
// a configuration reload may drop.
bool HTTPSitePrefsField(const char* host, const char* language, int16_t fieldID, int32_t index, FieldValue* out) {
    if (!gLoader || !out) return false;
    return gLoader->GetSitePrefsField(
               [](const FieldValue* v, int16_t, void* data, int32_t) -> int {
                   if (!v) return 0;
                   auto* dest = static_cast<FieldValue*>(data);
                   CopyFieldValue(dest, v);
                   // A copy whose data block could not be made is no copy.
                   return v->dataLength == 0 || dest->dataLength == v->dataLength;
               },
               out, host, language, fieldID, index) == 1;
}

// A web site's preferences record for the sessions' preference fields, copied out of the
// configuration (a reload may drop the original): the site's own, else the server's default
// preferences of form 49.
bool HTTPSitePrefsRecord(const char* host, const char* language, FieldList* out, uint16_t* codePage) {
    if (!gLoader || !out) return false;
    struct Copy {
        FieldList* out;
        uint16_t* codePage;
    } copy{out, codePage};
    auto take = [](int16_t, FieldList* fields, int16_t charset, uint32_t, void* data) -> int {
        auto* c = static_cast<Copy*>(data);
        if (!fields) return 0;
        CopyFieldList(c->out, fields);
        if (c->codePage) *c->codePage = uint16_t(charset);
        return 1;
    };
    if (gLoader->GetSitePrefs(take, &copy, host, language) == 1) return true;
    return WithCfgForm(gLoader, take, &copy, 49) == 1;
}

// ... and the pictures embedded in them.
int MIMEDocumentPictures(tMIMEDocPictureProc proc, void* userData, const char* document) {
    return ForEachCfgDocPicture(gLoader, document, proc, userData);
}

// The outbound SMTP module: the encoder of each message it sends, its 32-bit settings and the
// files of the global signature come from here.
CInetMsg* NewSMTPEncoder() { return new (std::nothrow) CIMMIME(kOutAll); }

bool SMTPSettingLong(int16_t form, int16_t field, int32_t* out) { return GetCfgLong(gLoader, out, form, field, 0); }

// The outbound delivery's look-ups in the configuration: the sender domain's DKIM key item (its
// selector is the item name up to the first '-') and the TLS client table.
int StoreDKIMKey(const char* name, const char* text, size_t length, uint32_t*, void* user) {
    try {
        static_cast<std::string*>(user)->assign(text ? text : "", text ? length : 0);
    } catch (const std::bad_alloc&) {
        CfgLog(0, "Out of memory creating DKIM buffer for '%s'", name ? name : "?");
    }
    return 1;
}
bool DKIMKeyFor(const char* domain, std::string* pem, std::string* selector) {
    const char* item = FindDKIMKeyItem(gLoader, domain);
    if (!item) return false;
    pem->clear();
    if (!GetCfgCertificate(gLoader, StoreDKIMKey, pem, item) || pem->empty()) return false;
    const char* dash = std::strchr(item, '-');
    selector->assign(item, dash ? size_t(dash - item) : std::strlen(item));
    return true;
}
bool TLSClientFor(const char* domain, char* scope, char* sign) {
    const char* note = nullptr;
    return gLoader && gLoader->FindTLSClientEntry(domain, scope, sign, &note);
}

int CountSignatureFiles(int* embedded) { return CountCfgDocAttachments(gLoader, "Global Signature", embedded); }

bool SignatureFileAt(int position, tSMTPSignatureFile* out) {
    tCfgDocAttachmentInfo a{};
    if (!GetCfgDocAttachment(gLoader, "Global Signature", position, &a)) return false;
    snprintf(out->name, sizeof out->name, "%s", a.name);
    out->dataForkSize = a.dataForkLength;
    out->resForkSize = a.resourceForkLength;
    return true;
}

bool SignatureFileDataAt(int position, std::string* name, std::string* dataFork, std::string* resFork) {
    tCfgDocAttachmentInfo a{};
    if (!GetCfgDocAttachment(gLoader, "Global Signature", position, &a)) return false;
    try {
        if (name) name->assign(a.name, strnlen(a.name, sizeof a.name));
        if (dataFork) dataFork->assign(reinterpret_cast<const char*>(a.dataFork), a.dataFork ? a.dataForkLength : 0);
        if (resFork)
            resFork->assign(reinterpret_cast<const char*>(a.resourceFork), a.resourceFork ? a.resourceForkLength : 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// The TLS listeners find their certificates and authorities by name in the TLS layer's item
// store: it holds what the loader holds now.
void SyncCertificateItems() {
    ClearCfgCertItems();
    for (const auto& c : gLoader->CertificateDocs)
        if (c && c->name[0]) GetCfgCertificate(gLoader, TakeCertItem, nullptr, c->name);
    for (const auto& c : gLoader->AuthorityDocs)
        if (c && c->name[0]) GetCfgAuthority(gLoader, TakeCertItem, nullptr, c->name);
}

}  // namespace

void ApplyConfiguration() {
    if (ZPTaskCurrent()) UpdateTaskEntry(Me(), 0, 0, "Applying Configuration");
    // Kept sizes and texts of messages were written under the settings in force then: a changed
    // configuration writes them afresh.
    CMessageSizeCache::Shared().Clear();
    CMessageTextCache::Shared().Clear();
    SetProcessPriority(FormValue(kCfgFormMain, kCfgProcessPriority, 1));
    ServiceSwitches& w = gSwitches;
    ApplySwitch(kCfgFormMain, kCfgSMTPOn, &w.smtp);
    ApplySwitch(kCfgFormMain, kCfgPOP3On, &w.pop3);
    ApplySwitch(kCfgFormMain, kCfgHTTPOn, &w.http);
    ApplySwitch(kCfgFormMain, kCfgIMAP4On, &w.imap4);
    ApplySwitch(kCfgFormMain, kCfgLDAPOn, &w.ldap);
    ApplySwitch(kCfgFormMain, kCfgFTPOn, &w.ftp);
    ApplySwitch(kCfgFormMain, kCfgXMPPOn, &w.xmpp);
    ApplySwitch(kCfgFormMain, kCfgPushOn, &w.push);
    ApplySwitch(kCfgFormMain, kCfgProxyOn, &w.proxy);
    LocalSettings& s = Settings();
    w.pop3Collector = w.pop3;
    ApplySwitch(kCfgFormMain, kCfgPOP3CollectorOn, &w.pop3Collector);
    GetCfgLong(gLoader, &s.pop3ClientIOLimit, kCfgFormMain, kCfgPOP3CollectorIOLimit, 0);
    GetCfgLong(gLoader, &s.pop3ClientMessages, kCfgFormMain, kCfgPOP3CollectorMessages, 0);
    GetCfgLong(gLoader, &s.pop3ClientBytes, kCfgFormMain, kCfgPOP3CollectorBytes, 0);
    w.imapCollector = w.imap4;
    ApplySwitch(kCfgFormMain, kCfgIMAPCollectorOn, &w.imapCollector);
    // The antivirus scan engine for inbound, outbound and uploaded attachments.
    ApplyAntivirusSettings();
    GetCfgLong(gLoader, &s.imap4ClientIOLimit, kCfgFormMain, kCfgIMAPCollectorIOLimit, 0);
    GetCfgLong(gLoader, &s.imap4ClientMessages, kCfgFormMain, kCfgIMAPCollectorMessages, 0);
    GetCfgLong(gLoader, &s.imap4ClientBytes, kCfgFormMain, kCfgIMAPCollectorBytes, 0);
    GetCfgLong(gLoader, &s.imapShowSentItems, kCfgFormMail, kCfgIMAP4ShowSent, 0);
    ApplySwitch(kCfgFormMain, kCfgHTTPCollectorOn, &w.httpCollector);
    ApplySwitch(kCfgFormMain, kCfgRSSCollectorOn, &w.rssCollector);
    DNSInitialize(&gDNSReader, w.smtp != 0);
    int32_t S = FormValue(kCfgFormMain, kCfgSessionCount, 20);
    LoadAbuseSettings();
    ConfigureBlackHole();
    InetClientSetStreamThreshold(uint64_t(Settings().streamThreshold));
    InetClientSetKeepAlive(Settings().coreKeepAlive);
    InetClientSetSpareConnections(kSpareCoreConnections);
    ZPErr e = InetClientInit(S, ConnectionFile().c_str(), s.packetBurst, CliLog, true);
    if (e) ZPConsolePrintf("Error initializing internet client module: %d\n", int(e));
    int32_t connType = FormValue(kCfgFormMain, kCfgConnectionType, kCfgFullTime);
    if (connType == kCfgFullTime) {
        gConnectionStatus = kStatusOK;
        if (!InetSvcFullTime()) ZPConsolePrintf("Zirodozi Riravove has a full time Internet connection.\n");
    } else {
        gConnectionStatus = kStatusOff;
        if (InetSvcFullTime()) ZPConsolePrintf("Zirodozi Riravove has a dial up Internet connection.\n");
    }
    e = InitInetSvc(S, connType == kCfgFullTime ? 1 : 0);
    if (e) ZPConsolePrintf("Error initializing service manager: %d\n", int(e));
    SyncCertificateItems();
    MIMESetDocumentSource(MIMEDocument);
    HTTPSetDocumentSource(HTTPDocument);
    HTTPSetSitePrefsSource(HTTPSitePrefsField);
    HTTPSetSitePrefsRecordSource(HTTPSitePrefsRecord);
    MIMESetDocumentPictureSource(MIMEDocumentPictures);
    MarkAllListenersStale();

    auto off = [](const char* module, int record) {
        StandInStop(module);
        *ServiceStatus(record) = kStatusOff;
    };
    // MGP proxy: its sessions relay to the core server that "zaruvevu.mg" names.
    if (w.proxy) {
        ListenerDesc d = Desc("MGP Proxy", InetTag('P', 'R', 'X', 'Y'), kRecProxy, 80, S);
        d.factory = NewMGPProxy;
        d.plainPort = 510;
        d.plainAddressField = 3500;
        d.plainPortField = 3501;
        SetupListeners(&d);
        ZPErr pe = ProxyInit(ConnectionFile().c_str());
        if (pe) {
            ZPConsolePrintf("Error initializing MGP Proxy module: %d\n", int(pe));
            *ServiceStatus(kRecProxy) = kStatusError;
        }
    } else {
        ProxyStop();
        *ServiceStatus(kRecProxy) = kStatusOff;
    }
    // SMTP with its variants.
    if (w.smtp) {
        StandInStart("Outbound SMTP");
        SetSMTPClnLongReader(SMTPSettingLong);
        SetSMTPSignatureFiles(CountSignatureFiles, SignatureFileAt);
        SetSMTPSignatureFileData(SignatureFileDataAt);
        SetSMTPDeliveryRun(DeliverQueuedMessage);
        SetSMTPDeliveryLookups(DKIMKeyFor, TLSClientFor);
        if (ZPErr oe = SMTPClnSetup(NewSMTPEncoder, ConnectionFile().c_str()))
            ZPConsolePrintf("Error initializing outbound SMTP module: %d\n", int(oe));
        ListenerDesc d = Desc("SMTP", InetTag('S', 'C', 'o', 'n'), kRecSMTP, 81, S);
        d.plainPort = 25;
        d.plainAddressField = 1552;
        d.plainPortField = 1500;
        SetupListeners(&d);
        int32_t sub = 0, sec = 0;
        GetCfgBool(gLoader, &sub, kCfgFormMail, kCfgSubmissionOn, 0);
        GetCfgBool(gLoader, &sec, kCfgFormMail, kCfgSMTPSOn, 0);
        if (sub) {
            ListenerDesc ds = Desc("SMTP Submission", InetTag('S', 'S', 'u', 'b'), kRecSubmission, 81, S);
            ds.plainPort = 587;
            ds.plainAddressField = 1553;
            ds.plainPortField = 1541;
            SetupListeners(&ds);
        } else {
            *ServiceStatus(kRecSubmission) = kStatusOff;
        }
        if (sec) {
            // The implicit-TLS port is served by plain listeners whose sessions negotiate TLS
            // themselves: 465 unless field 1556 names another port.
            ListenerDesc dsec = Desc("SMTP Secure", InetTag('S', 'S', 'e', 'c'), kRecSMTPSecure, 81, S);
            dsec.plainPort = 465;
            dsec.plainAddressField = 1557;
            dsec.plainPortField = 1556;
            SetupListeners(&dsec);
        } else {
            *ServiceStatus(kRecSMTPSecure) = kStatusOff;
        }
    } else if (SMTPClnStop(false) == 1 && StandInStop("Outbound SMTP")) {
        *ServiceStatus(kRecSMTP) = kStatusOff;
        *ServiceStatus(kRecSubmission) = kStatusOff;
        *ServiceStatus(kRecSMTPSecure) = kStatusOff;
    }
    // FTP.
    if (w.ftp) {
        ListenerDesc d = Desc("FTP", InetTag('F', 'T', 'P', ' '), kRecFTP, 84, S);
        d.plainPort = 21;
        d.plainAddressField = 2203;
        d.plainPortField = 2200;
        d.certificateField = 2207;
        SetupListeners(&d);
        FTPRegisterBusyAnswer();
        StandInStart("FTP");
    } else {
        off("FTP", kRecFTP);
    }
    // The services with a plain and a TLS listener read alike: their form's port, address and TLS
    // fields (in the listener description's order), then the stand-in module line.
    static const int16_t kXMPPFields[12] = {3402, 3400, 3401, 3403, 3404, 3405, 3406, 3407, 3408, 3411, 3412, 0};
    static const int16_t kLDAPFields[12] = {1306, 1314, 1900, 1315, 1308, 1307, 1311, 1312, 1313, 1317, 1318, 0};
    static const int16_t kPOP3Fields[12] = {1405, 1412, 1400, 1413, 1407, 1406, 1408, 1409, 1410, 1414, 1415, 0};
    static const int16_t kIMAP4Fields[12] = {1802, 1809, 1800, 1810, 1804, 1803, 1805, 1806, 1807, 1811, 1812, 0};
    auto tlsService = [&](bool on, const char* name, uint32_t plainTag, uint32_t tlsTag, int record, int form,
                          int plainPort, int tlsPort, const int16_t* fields) {
        bool directory = strcmp(name, "LDAP") == 0;
        bool xmpp = strcmp(name, "XMPP") == 0;
        if (!on) {
            // The directory module's stop hook logs its sessions' pooled logins out.
            if (directory) LDAPShutdown();
            if (xmpp) StopXMPP();
            off(name, record);
            return;
        }
        ListenerDesc d = TLSDesc(name, plainTag, tlsTag, record, form, S, plainPort, tlsPort, fields);
        SetupListeners(&d);
        if (directory) {
            LDAPStart();  // its result is not looked at
        } else if (xmpp) {
            if (int xe = StartXMPP()) {
                ZPConsolePrintf("Error initializing XMPP module: %d\n", xe);
                *ServiceStatus(record) = kStatusError;
            }
            StandInStart(name);
        } else {
            StandInStart(name);
        }
        if (strcmp(name, "IMAP4") == 0) IMAP4RegisterBusyAnswer();
        if (strcmp(name, "POP3") == 0) POP3RegisterBusyAnswer();
    };
    // XMPP.
    tlsService(w.xmpp, "XMPP", InetTag('X', 'M', 'P', 'P'), InetTag('X', 'M', 'P', 'S'), kRecXMPP, 46, 5222, 5223, kXMPPFields);
    // LDAP.
    tlsService(w.ldap, "LDAP", InetTag('L', 'D', 'A', 'P'), InetTag('L', 'D', 'P', 'S'), kRecLDAP, 82, 389, 636, kLDAPFields);
    // Collectors.
    w.pop3Collector ? (void)StandInStart("POP3 collector") : (void)StandInStop("POP3 collector");
    w.imapCollector ? (void)StandInStart("IMAP collector") : (void)StandInStop("IMAP collector");
    w.httpCollector ? (void)StandInStart("HTTP collector") : (void)StandInStop("HTTP collector");
    w.rssCollector ? (void)StandInStart("RSS collector") : (void)StandInStop("RSS collector");
    // SMTP: the sessions' limits of the local settings file.
    SMTPConSettings smtpCon;
    smtpCon.maxSessions = s.maxSMTPIn;
    smtpCon.pipelining = s.smtpPipelining;
    smtpCon.perAddressLimit = s.smtpPerIPLimit;
    SMTPConSetSettings(smtpCon);
    SMTPConRegisterCrashDiagnostics();
    // POP3: its sessions write messages with the encoder the module is given here.
    static bool pop3Running = false;
    if (w.pop3) {
        POP3ModuleInit(NewPOP3Encoder);
        POP3SetConformDELE(s.pop3ConformDele);
        if (!pop3Running) ZPConsolePrintf("POP3 module started\n");
        pop3Running = true;
    } else {
        POP3ModuleShutdown();
        if (pop3Running) ZPConsolePrintf("POP3 module stopped\n");
        pop3Running = false;
    }
    tlsService(w.pop3, "POP3", InetTag('P', 'O', 'P', '3'), InetTag('P', 'O', 'P', 'S'), kRecPOP3, 81, 110, 995, kPOP3Fields);
    // IMAP4.
    tlsService(w.imap4, "IMAP4", InetTag('I', 'M', 'A', 'P'), InetTag('I', 'M', 'P', 'S'), kRecIMAP4, 81, 143, 993, kIMAP4Fields);
    // Push notifications.
    if (w.push) {
        *ServiceStatus(kRecPush) = kStatusOK;
        StandInStart("Push notifications");
    } else {
        off("Push notifications", kRecPush);
    }
    // HTTP sets up its own listeners per site.
    static bool httpRunning = false;
    if (w.http) {
        HTTPServerSettings hs;
        hs.soKeepAlive = s.httpSOKeepAlive;
        hs.soNoDelay = s.httpSONoDelay;
        hs.soLinger30 = s.httpSOLinger30;
        hs.version10 = s.httpVersion10;
        hs.contentNegotiation = s.httpContentNegotiation;
        hs.maxHeadBytes = uint32_t(std::max<int32_t>(0, s.httpMaxHeadBytes));
        hs.maxBodyBytes = uint64_t(std::max<int32_t>(0, s.httpMaxBodyBytes));
        hs.cgiSeconds = uint32_t(s.cgiSeconds);
        hs.cgiMaxOutput = uint64_t(s.cgiMaxOutputBytes);
        hs.cgiPassEnvironment = s.cgiPassEnvironment;
        hs.cgiInterpreters = HTTPParseCGIInterpreters(s.cgiInterpreters);
        HTTPSetServerSettings(hs);
        HTTPSetServerTimeSource(GetServerTime);
        ZPErr e = StartHTTP(S);
        if (e) {
            ZPConsolePrintf("Error initializing HTTP module: %d\n", int(e));
            StopHTTP();
            *ServiceStatus(kRecHTTP) = kStatusError;
        } else {
            if (!httpRunning) ZPConsolePrintf("HTTP module started\n");
            httpRunning = true;
            // The synchronisation-services extension that a handler loaded gets its start call once.
            ISAPISyncState& sync = ISAPISync();
            if (sync.activeSyncExt && !sync.syncStarted) {
                sync.syncStarted = true;
                CallExt(sync.activeSyncExt, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            }
            *ServiceStatus(kRecHTTP) = kStatusOK;
        }
    } else {
        StopHTTP();
        if (httpRunning) ZPConsolePrintf("HTTP module stopped\n");
        httpRunning = false;
        *ServiceStatus(kRecHTTP) = kStatusOff;
    }
    RemoveStaleListeners();
    ArmRefresh();
}
