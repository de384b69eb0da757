// Run modes: the registry values in "zaruvevu.reg", the service decision, systemd's notify
// socket for the service states, the unit file, and the event log as syslog datagrams.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "app/program.h"
#include "zp/zp_console.h"
#include "zp/zp_debug.h"
#include "zp/zp_format.h"
#include "zp/zp_log.h"

ServiceParameters gServiceParameters;

namespace {

std::atomic<bool> gAsService{false};
std::atomic<uint32_t> gServiceState{kSvcStartPending};
char gServiceName[36];

std::string RegistryPath() { return std::string(ZPProgramFolder()) + "zaruvevu.reg"; }

std::map<std::string, std::string> ReadRegistry(bool* exists) {
    std::map<std::string, std::string> values;
    std::ifstream in(RegistryPath());
    *exists = bool(in);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos || line[0] == '#') continue;
        auto trim = [](std::string s) {
            size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
            return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
        };
        values[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return values;
}

bool WriteRegistry(const std::map<std::string, std::string>& values) {
    std::string tmp = RegistryPath() + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!out) return false;
        for (const auto& [k, v] : values) out << k << " = " << v << "\n";
        if (!out.flush()) return false;
    }
    return rename(tmp.c_str(), RegistryPath().c_str()) == 0;
}

uint32_t DWordOf(const std::map<std::string, std::string>& values, const char* name, uint32_t dflt) {
    auto it = values.find(name);
    if (it == values.end() || it->second.empty()) return dflt;
    char* end = nullptr;
    unsigned long long v = strtoull(it->second.c_str(), &end, 0);
    if (*end || v > 0xFFFFFFFFull) return dflt;
    return uint32_t(v);
}

void ServiceDebugPrintf(const char* format, ...) ZP_PRINTF(1, 2);
void ServiceDebugPrintf(const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    ZPOutputDebugString(buf);
}

// ---- event log -------------------------------------------------------------------------------

std::mutex gSyslogLock;
int gSyslogFd = -1;

bool EventGateOpen();

void SyslogSink(int level, int, const char* line) {
    if (!EventGateOpen()) return;
    const char* path = getenv("ZARUVEVU_SYSLOG_SOCKET");
    if (!path || !*path) path = "/dev/log";
    int severity = level == 1 ? 3 : level == 2 ? 4 : 6;
    char msg[2200];
    int n = snprintf(msg, sizeof msg, "<%d>zaruvevu[%d]: %s", 8 + severity, int(getpid()), line);
    if (n < 0) return;
    if (size_t(n) >= sizeof msg) n = int(sizeof msg - 1);
    while (n > 0 && msg[n - 1] == '\n') n--;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof sa.sun_path) return;
    strcpy(sa.sun_path, path);
    std::lock_guard<std::mutex> g(gSyslogLock);
    if (gSyslogFd < 0) gSyslogFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (gSyslogFd < 0) return;
    // A missing or full log socket loses the event: the logger must not block or recurse.
    (void)sendto(gSyslogFd, msg, size_t(n), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

bool EventGateOpen() { return RunningAsService() || !(gServiceParameters.options & 4); }

}  // namespace

void StoreProgramLocation(const char* keyPath) {
    (void)keyPath;
    bool exists = false;
    auto values = ReadRegistry(&exists);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = 0;
    values["Location"] = self;
    WriteRegistry(values);  // a failure is silent
}

bool ReadProgramLocation(const char* keyPath, char* out, size_t size) {
    (void)keyPath;
    if (size) out[0] = 0;
    bool exists = false;
    auto values = ReadRegistry(&exists);
    if (!exists) return false;
    snprintf(out, size, "%s", values["Location"].c_str());
    return size && out[0];
}

void ReadServiceParameters(ServiceParameters* record, const char* keyPath) {
    bool exists = false;
    auto values = ReadRegistry(&exists);
    if (!exists) return;
    snprintf(record->keyPath, sizeof record->keyPath, "%s", keyPath ? keyPath : "");
    record->options = DWordOf(values, "Options", 4);
    record->minStack = DWordOf(values, "MinStack", 0);
    record->ntLogLevel = DWordOf(values, "NTLogLevel", 0);
}

void WriteServiceParameters(const ServiceParameters* record, const ServiceParameters*) {
    bool exists = false;
    auto values = ReadRegistry(&exists);
    values["Options"] = std::to_string(record->options);
    values["NTLogLevel"] = std::to_string(record->ntLogLevel);
    values["MinStack"] = std::to_string(record->minStack);
    WriteRegistry(values);
}

void DetectServiceMode(const char*) {
    const char* notify = getenv("NOTIFY_SOCKET");
    const char* invocation = getenv("INVOCATION_ID");
    bool systemd = (notify && *notify) || (invocation && *invocation);
    gAsService = systemd || !isatty(STDIN_FILENO);
}

bool RunningAsService() { return gAsService.load(); }
void SetRunningAsService(bool on) { gAsService = on; }
uint32_t CurrentServiceState() { return gServiceState.load(); }

bool SendServiceNotify(const char* text) {
    const char* path = getenv("NOTIFY_SOCKET");
    if (!path || !*path) return false;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    size_t len = strlen(path);
    if (len >= sizeof sa.sun_path) return false;
    memcpy(sa.sun_path, path, len);
    // "@name" is an abstract socket.
    if (path[0] == '@') sa.sun_path[0] = 0;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    socklen_t salen = socklen_t(offsetof(sockaddr_un, sun_path) + len + (path[0] == '@' ? 0 : 1));
    bool ok = sendto(fd, text, strlen(text), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), salen) >= 0;
    close(fd);
    return ok;
}

void SetNTServiceStatus(uint32_t state, uint32_t, uint32_t) {
    if (!RunningAsService()) return;
    ServiceDebugPrintf("Service state %lu.\n", static_cast<unsigned long>(state));
    gServiceState = state;
    switch (state) {
    case kSvcRunning: SendServiceNotify("READY=1\nSTATUS=Running"); break;
    case kSvcStopPending: SendServiceNotify("STOPPING=1"); break;
    case kSvcStartPending: SendServiceNotify("STATUS=Starting"); break;
    case kSvcStopped: SendServiceNotify("STATUS=Stopped"); break;
    default: break;
    }
}

int RunNTService(const char* serviceName, ServiceSessionProc session, ServiceControlProc handler, uint32_t) {
    snprintf(gServiceName, sizeof gServiceName, "%s", serviceName ? serviceName : "");
    gServiceState = kSvcStartPending;
    if (!session || !handler) return 0;
    DetectServiceMode(serviceName);
    if (!RunningAsService()) {
        ServiceDebugPrintf("Not started as an NT Service.\n");
        return 0;
    }
    // systemd runs the program in the foreground: the session runs on this thread, the stop and
    // reload requests arrive as signals through the console events.
    ServiceDebugPrintf("ServiceMain running.\n");
    SetNTServiceStatus(kSvcStartPending, 0, 0);
    session();
    ServiceDebugPrintf("ServiceMain returned.\n");
    ServiceDebugPrintf("ServiceMain stopped.\n");
    SetNTServiceStatus(kSvcStopped, 0, 0);
    return 1;
}

int InstallNTService(const char* serviceName, const char* displayName, const char* description, bool autoStart,
                     const char* folder) {
    ZPConsolePrintf("Installing '%s' as NT Service '%s'...\n", displayName, serviceName);
    std::string dir = folder ? folder : "/etc/systemd/system";
    std::string path = dir + "/" + serviceName + ".service";
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 0;
    self[n] = 0;
    std::ofstream out(path, std::ios::trunc);
    if (!out) return 0;
    out << "[Unit]\nDescription=" << (description && *description ? description : displayName)
        << "\nAfter=network-online.target\nWants=network-online.target\n\n[Service]\nType=notify\nExecStart="
        << self << "\nExecReload=/bin/kill -HUP $MAINPID\nKillSignal=SIGTERM\nTimeoutStopSec=150\n"
        << "Environment=ZARUVEVU_HOME=" << ZPProgramFolder() << "\n\n[Install]\nWantedBy="
        << (autoStart ? "multi-user.target" : "default.target") << "\n";
    if (!out.flush()) return 0;
    ReportNTEvent(3, 0, "Service installed.");
    ZPConsolePrintf("NT Service installed.\n");
    return 1;
}

int UninstallNTService(const char* serviceName, const char* folder) {
    std::string dir = folder ? folder : "/etc/systemd/system";
    std::string path = dir + "/" + serviceName + ".service";
    if (unlink(path.c_str()) != 0) return 0;
    ReportNTEvent(3, 0, "Service uninstalled.");
    ZPConsolePrintf("NT Service uninstalled.\n");
    return 1;
}

void InstallEventLog() {
    SetEventLogLevel(int(gServiceParameters.ntLogLevel));
    if (!gServiceParameters.keyPath[0]) return;  // no registry values: no event log
    SetEventLogSource("zaruvevu");
    SetEventLogSink(SyslogSink);
}

void ReportNTEvent(int level, int eventId, const char* text) {
    if (!EventGateOpen()) return;
    WriteEventLog(level, eventId, text);
    WriteEventLog(level, eventId, nullptr);
}
