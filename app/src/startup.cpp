// The run of the program: pre-configuration against the core server, the start-up task with the
// modules in their fixed order, the main and idle tasks, the configuration task with
// ApplyConfiguration and the listener set-up, and the orderly stop.
//
// The services are the descriptors of the service list (ServiceList): each application of the
// configuration walks it, and the stop asks each to stop.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <cstdlib>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "http/cache/cache_admin.h"
#include "http/cgi/isapi_host.h"
#include "app/crash_report.h"
#include "app/diagnostics.h"
#include "app/is_cfg_loader.h"
#include "app/net_hooks.h"
#include "app/program.h"
#include "app/stall_detector.h"
#include "ftp/ftp_service.h"
#include "ftp/ftp_session.h"
#include "inetcli/inet_client.h"
#include "mime/antivirus.h"
#include "mime/cfg_documents.h"
#include "mgp/mgp_conn.h"
#include "mgp/mgp_net.h"
#include "mime/immime.h"
#include "mime/message_sizes.h"
#include "mime/name_trans.h"
#include "gwlink/gw_link.h"
#include "smtp/smtp_att.h"
#include "smtp/smtp_cln.h"
#include "smtp/smtp_msg.h"
#include "smtp/smtp_con.h"
#include "smtp/smtp_deliver.h"
#include "smtp/smtp_service.h"
#include "svc/core_services.h"
#include "clients/collector_services.h"
#include "clients/collectors.h"
#include "clients/import_accounts.h"
#include "clients/http_msg.h"
#include "clients/imap4_msg.h"
#include "clients/notify_push.h"
#include "clients/pop3_msg.h"
#include "clients/rss_msg.h"
#include "tcpconn/abuse_monitor.h"
#include "tcpconn/dns.h"
#include "tcpconn/inet_addr.h"
#include "tcpconn/inet_mon.h"
#include "tcpconn/mgp_proxy.h"
#include "tcpconn/net_defence.h"
#include "tcpconn/inet_svc.h"
#include "svc/login_guard.h"
#include "tcpconn/ser_ssl.h"
#include "tcpconn/tcp_conn.h"
#include "zp/cfg_fields.h"
#include "zp/zp_clock.h"
#include "zp/zp_locale.h"
#include "imap4/imap4_service.h"
#include "imap4/imap4_session.h"
#include "http/http_service.h"
#include "http/http_session.h"
#include "http/object_cache.h"
#include "http/http_sites.h"
#include "http/prefs_fields.h"
#include "http/rules/rule_docs.h"
#include "http/auth/auth_room.h"
#include "http/dav/dav_start.h"
#include "http/forms/object_sink.h"
#include "http/pages/index_operations.h"
#include "http/script/is_script.h"
#include "http/resources/resource_files.h"
#include "http/tags/tag_actions.h"
#include "http/tags/tag_run.h"
#include "http/template/template_loader.h"
#include "http/template/template_run.h"
#include "pop3/pop3_service.h"
#include "pop3/pop3_session.h"
#include "xmpp/xmpp_service.h"
#include "xmpp/xmpp_session.h"
#include "ldap/ldap_handler.h"
#include "ldap/ldap_service.h"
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
// LDAP bind, a POP3 session), so that such a login costs only its own exchange: at least this
// many once logins come, more while they outrun the spares. A spare's making takes three
// exchanges with the core server: under a few clients' back-to-back binds (some 2,000 a second)
// two spares were mostly still on their way when taken, six mostly ready.
constexpr int32_t kSpareCoreConnections = 6;

CISCfgLoader* gLoader = nullptr;
int32_t gNetworkRunning = 0;
std::atomic<bool> gStopRequested{false};
std::atomic<bool> gStopAnnounced{false};  // the service control handler said the stop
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
// Console commands typed on standard input: the reading thread queues them, the console task
// runs them on the kernel thread (the reports walk tasks, connections and open objects, which
// only the kernel thread may touch). The lock also guards the task's id, read by the thread.
std::mutex gConsoleLock;
std::deque<int32_t> gConsoleQueue;
ZPTaskID gConsoleTask{};
bool gForcedReload = false;
ZPTimeout gRefresh;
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

// ---- the services ----

// The services in the order the configuration applies them.
const ServiceDescriptor* const* ServiceList(size_t* count) {
    static const ServiceDescriptor* const list[] = {
        &ProxyService(),         &SMTPService(),         &FTPService(),           &XMPPService(),
        &LDAPService(),          &POP3CollectorService(), &IMAPCollectorService(), &HTTPCollectorService(),
        &RSSCollectorService(),  &POP3Service(),          &IMAP4Service(),         &PushService(),
        &HTTPService(),
    };
    *count = sizeof list / sizeof list[0];
    return list;
}

// What the program keeps of each service between applications: its switch as last read, and
// whether it runs.
struct ServiceState {
    int32_t on = 0;
    bool running = false;
};
ServiceState gServiceStates[32];

ServiceState* StateOf(const char* name) {
    size_t n = 0;
    const ServiceDescriptor* const* list = ServiceList(&n);
    for (size_t i = 0; i < n; i++)
        if (strcmp(list[i]->name, name) == 0) return &gServiceStates[i];
    return nullptr;
}

void SetRecord(int record, uint16_t status) {
    if (uint16_t* w = ServiceStatus(record)) *w = status;
}

void SetRecords(const ServiceDescriptor& d, uint16_t status) {
    SetRecord(d.record, status);
    for (size_t k = 0; k < d.listenerCount; k++) SetRecord(d.listeners[k].record, status);
}

void SayModule(const ServiceDescriptor& d, const char* what) {
    if (d.moduleName) ZPConsolePrintf("%s module %s\n", d.moduleName, what);
}

// Asks every service to stop (the program's stop); false while one has not yet.
bool StopServices(bool force) {
    size_t n = 0;
    const ServiceDescriptor* const* list = ServiceList(&n);
    bool ok = true;
    for (size_t i = 0; i < n; i++) {
        const ServiceDescriptor& d = *list[i];
        if (!d.stop || (d.stopNeedsCoreSessions && gInetClientEnded)) continue;
        if (!d.stop(force)) ok = false;
    }
    return ok;
}

// The module lines of the services still running once the stop is through.
void SayServicesStopped() {
    size_t n = 0;
    const ServiceDescriptor* const* list = ServiceList(&n);
    for (size_t i = 0; i < n; i++) {
        if (!gServiceStates[i].running) continue;
        gServiceStates[i].running = false;
        SayModule(*list[i], "stopped");
    }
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
        // Its work is due every half minute: asleep until then (a short round would wake an idle
        // program many times a second for nothing). The kernel's end wakes it (EndKernel).
        const uint64_t due = std::min(ZPTimeoutRemaining(&t30), ZPTimeoutRemaining(&t60)) / 1000 + 1;
        ZPTaskYieldMillis(uint32_t(std::clamp<uint64_t>(due, IdlePeriodMillis(), 60000)), false);
        if (!IsServiceRunning()) continue;
        // The web object cache's integrity check runs only while no HTTP connection is open; until
        // then it stays due and is tried again on the next round.
        if (ZPTimeoutExpired(&t30) && HTTPCacheMaintenance()) ZPTimeoutStartSecs(&t30, 30);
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

bool NextConsoleCommand(int32_t* id) {
    std::lock_guard<std::mutex> lock(gConsoleLock);
    if (gConsoleQueue.empty()) return false;
    *id = gConsoleQueue.front();
    gConsoleQueue.pop_front();
    return true;
}

void ConsoleTask(ZPTaskID) {
    {
        std::lock_guard<std::mutex> lock(gConsoleLock);
        gConsoleTask = ZPTaskCurrent();
    }
    while (!gKernelEnding) {
        int32_t id = 0;
        while (!gKernelEnding && NextConsoleCommand(&id))
            if (!ConsoleCommand(id, 0, nullptr)) ZPConsolePrintf("Command %ld is not handled\n", long(id));
        // A queued command wakes the wait; a wake that came while a command ran is made up for
        // by the loop above, which looks at the queue again before every wait.
        ZPTaskYieldMillis(1000, true);
    }
    std::lock_guard<std::mutex> lock(gConsoleLock);
    gConsoleTask = ZPTaskID{};
}

// The last step of the program's run: the idle task, asleep for up to a minute, and the console
// task end at once.
void EndKernel() {
    gKernelEnding = true;
    if (gIdleTask) ZPTaskWake(gIdleTask, kStopEvent);
    std::lock_guard<std::mutex> lock(gConsoleLock);
    if (gConsoleTask) ZPTaskWake(gConsoleTask, kStopEvent);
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
    // The services' stops; those that need the session layer (the directory's pooled logins, say)
    // only while it is still there.
    if (!StopServices(force)) ok = false;
    ShutdownAntivirus();
    // The configuration task may be inside a load on its own connection: the session layer ends
    // only after it has gone.
    if (gConfigTaskRunning) ok = false;
    else if (!gInetClientEnded) {
        InetClientEnd();
        gInetClientEnded = true;
    }
    if (ok || force) {
        SayServicesStopped();
        if (!ProxyStop()) ok = false;
        if (gMonitorStarted) {
            if (StopInetMon()) gMonitorStarted = false;
            else ok = false;
        }
        if (gLinkStarted) {
            if (GWSrvrStop()) gLinkStarted = false;
            else ok = false;
        }
        // The name-translation tables go once nothing reads them (the sessions, the outbound
        // side) or fills them (the link's directory lines) any more.
        if (!gLinkStarted && gInetClientEnded) {
            NameMapClear();
            ClearImportLists();
            for (int f = 0; f < kCollectorCount; f++) ClearCollectorRequests(f);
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
    // A stop the service control handler took has been said already.
    if (!gStopAnnounced) ZPConsolePrintf("\n\n--\nShutting down Zirodozi Riravove, please wait...\n");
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
        SetBlockLoopback(ls.blockLoopback != 0);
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
    if (ZPTaskID console = ZPTaskCreate(65000, ConsoleTask, nullptr)) ZPTaskSetName(console, "Console");
    else ZPConsolePrintf("Error creating the console task: %d\n", 1002);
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
bool StopRequested() { return gStopRequested; }

void QueueConsoleCommand(int32_t id) {
    std::lock_guard<std::mutex> lock(gConsoleLock);
    gConsoleQueue.push_back(id);
    if (gConsoleTask) ZPTaskWake(gConsoleTask, kStopEvent);
}

void RequestStop() {
    gStopRequested = true;
    if (gMainTask) ZPTaskWake(gMainTask, kStopEvent);
}

void RequestAnnouncedStop() {
    gStopAnnounced = true;
    RequestStop();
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

// ---- the configuration as the services read it ------------------------------------------------

namespace {

class LoaderServiceConfig : public ServiceConfig {
  public:
    bool Number(int16_t form, int16_t field, int32_t* out) override { return GetCfgLong(gLoader, out, form, field, 0); }
    bool Text(int16_t form, int16_t field, char* out, size_t size) override {
        return GetCfgString(gLoader, out, size, form, field, 0);
    }
    bool HasCertificate(const char* name) override { return GetCfgCertificate(gLoader, nullptr, nullptr, name) != 0; }
};
LoaderServiceConfig gServiceConfig;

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

// The outbound SMTP module: its 32-bit settings and the files of the global signature come from
// here.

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
    // The configuration's authorities join the system's as the ones servers are checked against.
    InitCAStore();
}

}  // namespace

namespace {

// The outbound SMTP module's look-ups in the configuration.
void InstallSMTPHooks() {
    SetSMTPClnLongReader(SMTPSettingLong);
    SetSMTPSignatureFiles(CountSignatureFiles, SignatureFileAt);
    SetSMTPSignatureFileData(SignatureFileDataAt);
    SetSMTPDeliveryLookups(DKIMKeyFor, TLSClientFor);
}

// The collectors' sessions, and their look-up of the TLS client table: TLS is off for a host
// whose entry names every service ('*') or the session's protocol ('P' POP3, 'I' IMAP) with '-'.
bool CollectorTLSOff(const char* host, char protocol) {
    char scope = 0, sign = 0;
    return TLSClientFor(host, &scope, &sign) && (scope == '*' || scope == protocol) && sign == '-';
}
void InstallCollectorSessions() {
    SetCollectorSessionFactory(kCollectorPOP3, NewPOP3Msg);
    SetCollectorSessionFactory(kCollectorIMAP, NewIMAP4Msg);
    SetCollectorSessionFactory(kCollectorHTTP, NewHTTPMsg);
    SetCollectorSessionFactory(kCollectorRSS, NewRSSMsg);
    SetCollectorNoTLSLookup(CollectorTLSOff);
}

// Reads each service's switch (kept as it was when the form does not hold it; a switch with a
// default service starts from that one's).
void ReadServiceSwitches() {
    size_t n = 0;
    const ServiceDescriptor* const* list = ServiceList(&n);
    for (int pass = 0; pass < 2; pass++)
        for (size_t i = 0; i < n; i++) {
            const ServiceDescriptor& d = *list[i];
            if ((d.switchDefaultOf != nullptr) != (pass == 1)) continue;
            if (d.switchDefaultOf)
                if (ServiceState* of = StateOf(d.switchDefaultOf)) gServiceStates[i].on = of->on;
            ApplySwitch(kCfgFormMain, d.switchField, &gServiceStates[i].on);
        }
}

void ApplyService(const ServiceDescriptor& d, ServiceState* st, const ServiceContext& ctx) {
    if (!st->on) {
        if (!d.stop || d.stop(false)) {
            if (st->running) SayModule(d, "stopped");
            st->running = false;
        }
        SetRecords(d, kStatusOff);
        return;
    }
    ZPErr e = 0;
    if (st->running && d.reload) e = d.reload(ctx);
    else if (d.start) e = d.start(ctx);
    if (e) ZPConsolePrintf("Error initializing %s module: %d\n", d.name, int(e));
    for (size_t k = 0; k < d.listenerCount; k++) {
        const ServiceListener& l = d.listeners[k];
        if (l.openedByService) continue;
        if (ServiceListenerSwitchedOn(l)) SetupServiceListener(l, d.factory, ctx.sessions);
        else SetRecord(l.record, kStatusOff);
    }
    if (e) SetRecord(d.record, kStatusError);
    else if (d.listenerCount == 0 || d.listeners[0].openedByService) SetRecord(d.record, kStatusOK);
    if (!e && !st->running) {
        st->running = true;
        if (d.factory || d.ownTasks) SayModule(d, "started");
        else if (d.moduleName)
            ZPConsolePrintf("%s module started (stand-in: its sessions come in a later version)\n", d.moduleName);
    }
}

}  // namespace

void ApplyConfiguration() {
    if (ZPTaskCurrent()) UpdateTaskEntry(Me(), 0, 0, "Applying Configuration");
    // Kept sizes and texts of messages were written under the settings in force then: a changed
    // configuration writes them afresh.
    CMessageSizeCache::Shared().Clear();
    CMessageTextCache::Shared().Clear();
    SetProcessPriority(FormValue(kCfgFormMain, kCfgProcessPriority, 1));
    ReadServiceSwitches();
    // Before the services start: the collectors' sessions.
    InstallCollectorSessions();
    LocalSettings& s = Settings();
    GetCfgLong(gLoader, &s.pop3ClientIOLimit, kCfgFormMain, kCfgPOP3CollectorIOLimit, 0);
    GetCfgLong(gLoader, &s.pop3ClientMessages, kCfgFormMain, kCfgPOP3CollectorMessages, 0);
    GetCfgLong(gLoader, &s.pop3ClientBytes, kCfgFormMain, kCfgPOP3CollectorBytes, 0);
    // The antivirus scan engine for inbound, outbound and uploaded attachments.
    ApplyAntivirusSettings();
    GetCfgLong(gLoader, &s.imap4ClientIOLimit, kCfgFormMain, kCfgIMAPCollectorIOLimit, 0);
    GetCfgLong(gLoader, &s.imap4ClientMessages, kCfgFormMain, kCfgIMAPCollectorMessages, 0);
    GetCfgLong(gLoader, &s.imap4ClientBytes, kCfgFormMain, kCfgIMAPCollectorBytes, 0);
    GetCfgLong(gLoader, &s.imapShowSentItems, kCfgFormMail, kCfgIMAP4ShowSent, 0);
    // The resolver's block lists are read when SMTP is on.
    const ServiceState* smtp = StateOf("SMTP");
    DNSInitialize(&gDNSReader, smtp && smtp->on != 0);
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
    // The rooms above the web server, lowest first: CGI and the extension host, the rule
    // documents, the logins, WebDAV.
    HTTPInstallCGIRoom();
    HTTPInstallRulesRoom();
    HTTPInstallAuthRoom();
    HTTPInstallDAVRoom();
    HTTPInstallScriptRoom();
    HTTPInstallPagesRoom();
    HTTPInstallFormsRoom();
    // The console's commands of the HTTP object cache.
    SetDiagnosticsHook(kDiagHookFlushHTTPCache, HTTPObjectCache::FlushAllAndLogoutPublic);
    SetDiagnosticsHook(kDiagHookHTTPCacheReport, HTTPObjectCache::DumpCacheAndPublicObjects);
    // The collectors' account lists.
    SetDiagnosticsHook(kDiagHookPOP3Imports, [] { POP3ImportList().Dump(); });
    SetDiagnosticsHook(kDiagHookIMAPImports, [] { IMAPImportList().Dump(); });
    SetDiagnosticsHook(kDiagHookHTTPImports, [] { HTTPImportList().Dump(); });
    // The remote monitor's console commands run as the terminal's do.
    SetMonitorConsoleHook(QueueConsoleCommand);
    // Pages from the site's templates in the store (installed with the page producers' room).
    TemplateLoaderSettings templates;
    templates.compile.maxNesting = s.httpTemplateNesting;
    HTTPSetTemplateLoaderSettings(templates);
    TemplateRunSettings runs = TemplateGetRunSettings();
    runs.maxNesting = s.httpTemplateNesting;
    TemplateSetRunSettings(runs);
    HTTPInstallTags();
    HTTPSetSearchHitListWait(s.httpSearchWaitSeconds);
    HTTPInstallResourcesRoom();
    InstallHTTPResourceSource();
    MIMESetDocumentPictureSource(MIMEDocumentPictures);
    InstallSMTPHooks();
    SetServiceConfig(&gServiceConfig);
    SetServicePortBase(s.portBase);
    MarkAllListenersStale();

    const std::string connectionFile = ConnectionFile();
    const ServiceContext ctx{.sessions = S, .connectionFile = connectionFile.c_str(), .local = &s};
    size_t n = 0;
    const ServiceDescriptor* const* list = ServiceList(&n);
    for (size_t i = 0; i < n; i++)
        if (list[i]->settings) list[i]->settings(ctx);
    for (size_t i = 0; i < n; i++) ApplyService(*list[i], &gServiceStates[i], ctx);
    RemoveStaleListeners();
    ArmRefresh();
}

std::string ServiceTable() {
    size_t n = 0;
    const ServiceDescriptor* const* list = ServiceList(&n);
    return ServiceTableJSON(list, n);
}
