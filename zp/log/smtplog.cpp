// SMTP protocol log to a rotating local file or to a syslog collector over UDP.
#include "zp/zp_smtplog.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <mutex>
#include <string>

#include "zp/zp_format.h"
#include "zp/zp_config.h"
#include "zp/zp_console.h"

namespace {

constexpr int kForm = 81;
constexpr int kFieldStartNew = 1544, kFieldDestination = 1545, kFieldFileName = 1546, kFieldArchive = 1547;
constexpr size_t kLineMax = 7999;

// State of the SMTP log. The lock is recursive because SMTPLogConfigure calls SMTPLogClose, which
// locks again, while holding it.
struct SMTPLogState {
    std::recursive_mutex lock;
    int setting = 0;           // active start-new-file setting, 0 = off
    std::string destination;   // empty: the local file
    std::string fileName;      // absolute, may hold strftime conversions
    std::string archiveName;   // absolute strftime format
    std::string currentPath;   // file name expanded for the current period
    FILE* file = nullptr;
    // Local time at which the current period began; it decides when to rotate and supplies the
    // date in the archive name.
    struct tm periodStart = {};
    SMTPLogClockProc clock = nullptr;
};

SMTPLogState& smtp() {
    static SMTPLogState s;
    return s;
}

struct SyslogState {
    std::mutex lock;
    bool open = false;
    std::string tag = "mgis";
    int flags = 0;
    int facility = kSyslogFacilityMail;
    ZPIPAddr collector = {};
    uint16_t port = 514;
    int fd = -1;
    int lastError = 0;
    std::string bindAddress;
    std::string localIP;
};

SyslogState& sys() {
    static SyslogState s;
    return s;
}

// Replacements for the network calls. Each hook is tested on its own before use, so a table may
// fill in just some of them.
std::atomic<const SyslogNetHooks*> gNetHooks{nullptr};

time_t now() {
    SMTPLogClockProc c = smtp().clock;
    return c ? c() : time(nullptr);
}

bool hasSlash(const std::string& s) { return s.find('/') != std::string::npos; }

// Keeps the trailing slash, so a file name can be appended directly: "/var/log/smtp.log" gives
// "/var/log/".
std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(ZPProgramFolder()) : path.substr(0, slash + 1);
}

// strftime expansion of a name; empty when the result does not fit in 255 characters.
std::string expand(const std::string& fmt, const struct tm& t) {
    if (fmt.empty()) return std::string();
    char buf[256];
    size_t n = strftime(buf, sizeof buf, fmt.c_str(), &t);
    return n == 0 ? std::string() : std::string(buf, n);
}

bool sameDate(const struct tm& a, const struct tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

void closeFileLocked() {
    SMTPLogState& S = smtp();
    if (S.file) {
        fclose(S.file);
        S.file = nullptr;
    }
}

// Writes one line to the local file and rotates it first if a new period has begun. The caller
// holds S.lock.
void writeLocalLocked(const char* line) {
    SMTPLogState& S = smtp();
    time_t t = now();
    struct tm tmNow;
    localtime_r(&t, &tmNow);
    // An empty path means that no period has started since the names were last configured.
    if (!S.currentPath.empty()) {
        bool newPeriod = false;
        // A new period begins on another calendar day (comparing the whole date, so that a line
        // on the same day of a later month still starts a new daily file).
        bool otherDay = !sameDate(tmNow, S.periodStart);
        switch (S.setting) {
        case 1: newPeriod = otherDay; break;
        // On a Monday the first line rotates and moves periodStart to that day, so otherDay is
        // false for the rest of it and the file is not rotated again.
        case 2: newPeriod = otherDay && tmNow.tm_wday == 1; break;
        case 3: newPeriod = otherDay && tmNow.tm_mday == 1; break;
        default:
            ZPConsolePrintf("SMTPLog: invalid Start new log file setting: %d, ignoring.\n", S.setting);
            break;
        }
        if (newPeriod) {
            // Closed before the rename; an open stream would go on writing to the renamed file.
            closeFileLocked();
            // Named after the period that ends, not the one that begins: a daily file started on
            // the 5th and closed by the first line on the 6th carries the 5th.
            std::string archive = expand(S.archiveName, S.periodStart);
            if (!archive.empty()) {
                // An archive that does not exist yet is the normal case, so ENOENT is not
                // reported. Other failures are printed and logging goes on.
                if (unlink(archive.c_str()) != 0 && errno != ENOENT)
                    ZPConsolePrintf("SMTPLog: error deleting log file '%s': %s.\n", archive.c_str(), strerror(errno));
                if (rename(S.currentPath.c_str(), archive.c_str()) != 0)
                    ZPConsolePrintf("SMTPLog: error renaming log file '%s' to '%s': %s.\n", S.currentPath.c_str(),
                                    archive.c_str(), strerror(errno));
            }
            S.currentPath = expand(S.fileName, tmNow);
            S.periodStart = tmNow;
        }
    } else {
        S.periodStart = tmNow;
        S.currentPath = expand(S.fileName, tmNow);
    }
    if (!S.file) {
        // Append mode continues an existing file, for example after a restart on the same day.
        S.file = S.currentPath.empty() ? nullptr : fopen(S.currentPath.c_str(), "a");
        if (!S.file) {
            ZPConsolePrintf("SMTPLog: unable to open log file '%s', error %s. Disabling logging.\n",
                            S.currentPath.c_str(), strerror(S.currentPath.empty() ? ENAMETOOLONG : errno));
            // With the setting at 0, SMTPLog returns at once, so the message is not repeated for
            // each line. A later SMTPLogConfigure with a nonzero setting turns logging on again.
            S.setting = 0;
            return;
        }
    }
    fputs(line, S.file);
    fputc('\n', S.file);
    // Flushed after each line, so the line has left the stdio buffer before the call returns.
    fflush(S.file);
}

}  // namespace

void SMTPLogSetClock(SMTPLogClockProc clock) { smtp().clock = clock; }

void SMTPLogClose() {
    SMTPLogState& S = smtp();
    std::lock_guard<std::recursive_mutex> g(S.lock);
    closeFileLocked();
    S.setting = 0;
}

void SMTPLogConfigure() {
    int16_t setting = 0;
    char dest[128] = "local";
    char file[255] = "smtp.log";
    char archive[255] = "smtp-%Y%m%d.log";
    GetCfgShort(nullptr, &setting, kForm, kFieldStartNew, 0);
    GetCfgString(nullptr, dest, sizeof dest, kForm, kFieldDestination, 0);
    GetCfgString(nullptr, file, sizeof file, kForm, kFieldFileName, 0);
    GetCfgString(nullptr, archive, sizeof archive, kForm, kFieldArchive, 0);

    std::string fileName = file, archiveName = archive, destination = dest;
    // A bare file name goes to the program folder, and a bare archive name goes beside the log
    // file. With "/var/log/smtp.log" and "old.log" the archive is "/var/log/old.log".
    if (!hasSlash(fileName)) fileName = std::string(ZPProgramFolder()) + fileName;
    if (!hasSlash(archiveName)) archiveName = folderOf(fileName) + archiveName;
    // The local file is stored as an empty destination, which is what the rest of the code tests
    // for.
    if (destination == "local") destination.clear();

    SMTPLogState& S = smtp();
    std::lock_guard<std::recursive_mutex> g(S.lock);
    // Nothing changed: the open file and the current period are left alone.
    if (setting == S.setting && destination == S.destination && fileName == S.fileName &&
        archiveName == S.archiveName)
        return;
    int old = S.setting;
    // Takes over the new values. Clearing currentPath makes the next line expand the new file name
    // and start a new period.
    auto take = [&]() {
        S.destination = destination;
        if (destination.empty()) {
            S.fileName = fileName;
            S.archiveName = archiveName;
            S.currentPath.clear();
        }
    };
    if (setting != 0 && old == 0) {
        take();
    } else if (setting == 0 && old != 0) {
        SMTPLogClose();
    } else {
        // Still on, or still off with other names: whatever the old destination used is closed
        // before the new values are taken. Going from file to collector closes the file, and going
        // from collector to file closes the socket.
        bool wasLocal = S.destination.empty(), isLocal = destination.empty();
        if (wasLocal && !isLocal)
            SMTPLogClose();
        else if (!wasLocal && isLocal)
            SyslogClose();
        else if (isLocal && fileName != S.fileName)
            SMTPLogClose();
        take();
    }
    if (!destination.empty()) SyslogSetHost(destination.c_str());
    // Set last, because SMTPLogClose above puts the setting to 0.
    S.setting = setting;
}

void SMTPLog(LogTaskID task, bool server, int direction, const char* text) {
    SMTPLogState& S = smtp();
    std::lock_guard<std::recursive_mutex> g(S.lock);
    if (S.setting == 0) return;
    // Static per thread, which keeps 8000 bytes off the stack.
    static thread_local char line[kLineMax + 1];
    char prefix[256];
    // The prefix already ends in a colon and a blank, so a line reads like "[date] Server-7: Rcv:
    // text".
    LogBuildPrefix(prefix, sizeof prefix, server ? "Server" : "Client", task);
    const char* word = direction == kSMTPLogSend ? "Snd" : direction == kSMTPLogReceive ? "Rcv"
                                                     : direction == kSMTPLogID     ? " ID"
                                                                                   : "Sub";
    // Longer lines are cut to 7999 characters.
    snprintf(line, sizeof line, "%s%s: %s", prefix, word, text ? text : "");
    if (!S.destination.empty())
        SyslogSend(5, "%s", line);
    else
        writeLocalLocked(line);
}

// ---- syslog sender ----

void SyslogSetPort(uint16_t port) {
    std::lock_guard<std::mutex> g(sys().lock);
    sys().port = port;
}

// Just the pointer is stored, so the table must stay alive as long as it is installed.
void SyslogSetNetHooks(const SyslogNetHooks* hooks) { gNetHooks.store(hooks); }

// Sets the collector from an address or a host name. The lookup is done before the lock is taken,
// so a slow resolver does not hold up senders.
void SyslogSetHost(const char* host) {
    ZPIPAddr a;
    IPAddrParse(a, host ? host : "");
    const SyslogNetHooks* h = gNetHooks.load();
    // An unspecified address from non-empty text is treated as a host name to look up.
    if (IPAddrIsAny(a) && host && *host && h && h->resolve) {
        if (!h->resolve(host, &a)) IPAddrClear(a);
    } else if (IPAddrIsAny(a) && host && *host) {
        struct addrinfo hints = {}, *res = nullptr;
        hints.ai_socktype = SOCK_DGRAM;
        if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
            if (res->ai_family == AF_INET)
                IPAddrFromBytes(a, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, 4);
            else if (res->ai_family == AF_INET6)
                IPAddrFromBytes(a, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, 16);
            freeaddrinfo(res);
        }
    }
    std::lock_guard<std::mutex> g(sys().lock);
    // An open socket stays connected to the previous address; the new one is used by the next
    // SyslogInit.
    sys().collector = a;
}

// Stores tag, flags and facility and, when the UDP flag is set, opens the socket to the collector.
// It takes the lock itself, so it must not be called with the lock held.
void SyslogInit(const char* tag, int flags, int facility) {
    SyslogState& Y = sys();
    std::lock_guard<std::mutex> g(Y.lock);
    Y.tag = tag ? std::string(tag, strnlen(tag, 128)) : std::string();
    Y.flags = flags;
    Y.facility = facility;
    if (!(flags & kSyslogFlagUDP)) return;
    if (const SyslogNetHooks* h = gNetHooks.load(); h && h->open) {
        if (Y.fd >= 0) {
            close(Y.fd);
            Y.fd = -1;
        }
        Y.lastError = h->open(Y.collector, Y.port);
        Y.open = true;  // the result is not looked at: later sends report the error
        return;
    }
    // A repeated call replaces the old socket; without the close its descriptor would leak.
    if (Y.fd >= 0) {
        close(Y.fd);
        Y.fd = -1;
    }
    // The socket family has to match the collector's address, since both bind and connect use that
    // family.
    bool v4 = IPAddrIsV4(Y.collector);
    int fd = socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // open is not set on failure, so a SyslogSend that found it false tries SyslogInit again
        // with its next message.
        Y.lastError = errno;
        return;
    }
    // The zeroed local address stands for any interface.
    sockaddr_storage local = {}, remote = {};
    socklen_t len;
    if (v4) {
        auto* l = reinterpret_cast<sockaddr_in*>(&local);
        auto* r = reinterpret_cast<sockaddr_in*>(&remote);
        l->sin_family = r->sin_family = AF_INET;
        r->sin_port = htons(Y.port);
        IPAddrToBytes(Y.collector, &r->sin_addr, 4);
        len = sizeof(sockaddr_in);
    } else {
        auto* l = reinterpret_cast<sockaddr_in6*>(&local);
        auto* r = reinterpret_cast<sockaddr_in6*>(&remote);
        l->sin6_family = r->sin6_family = AF_INET6;
        r->sin6_port = htons(Y.port);
        IPAddrToBytes(Y.collector, &r->sin6_addr, 16);
        len = sizeof(sockaddr_in6);
    }
    // Port 0: the system picks a free ephemeral port (always above 1023).
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), len) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), len) != 0) {
        Y.lastError = errno;
        close(fd);
        return;
    }
    // Stored after bind and connect have both succeeded. The socket is then tied to the collector,
    // so SyslogSocketSend can call send without an address.
    Y.fd = fd;
    Y.open = true;
}

// Returns 0 on success or an errno value; EBADF means that no socket is open.
int SyslogSocketSend(const void* bytes, size_t len) {
    SyslogState& Y = sys();
    if (const SyslogNetHooks* h = gNetHooks.load(); h && h->send) return h->send(bytes, len);
    int fd;
    {
        // The lock covers just the copy of the descriptor, not the send, so other users of the
        // state need not wait for the network.
        std::lock_guard<std::mutex> g(Y.lock);
        fd = Y.fd;
    }
    if (fd < 0) return EBADF;
    for (;;) {
        ssize_t n = send(fd, bytes, len, MSG_NOSIGNAL);
        if (n >= 0) return 0;
        // Passing conditions are retried at once; other errors are recorded and returned.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        std::lock_guard<std::mutex> g(Y.lock);
        Y.lastError = errno;
        return errno;
    }
}

int SyslogSocketClose() {
    SyslogState& Y = sys();
    if (const SyslogNetHooks* h = gNetHooks.load(); h && h->close) {
        int r = h->close();
        std::lock_guard<std::mutex> g(Y.lock);
        // A real socket may have been opened before the hooks were installed, so it is closed here
        // as well.
        if (Y.fd >= 0) {
            close(Y.fd);
            Y.fd = -1;
        }
        return r;
    }
    std::lock_guard<std::mutex> g(Y.lock);
    if (Y.fd >= 0) {
        shutdown(Y.fd, SHUT_RDWR);
        close(Y.fd);
        Y.fd = -1;
    }
    return Y.lastError;
}

void SyslogClose() {
    bool wasOpen;
    {
        std::lock_guard<std::mutex> g(sys().lock);
        wasOpen = sys().open;
        // Cleared in the same locked step that reads it, so of two callers one closes the socket.
        // The lock is released before SyslogSocketClose, which takes the same non-recursive mutex.
        sys().open = false;
    }
    if (wasOpen) SyslogSocketClose();
}

int SyslogSend(int severity, const char* format, ...) {
    SyslogState& Y = sys();
    bool open;
    {
        std::lock_guard<std::mutex> g(Y.lock);
        open = Y.open;
    }
    // The first message opens the sender with default values if SyslogInit has not done so.
    if (!open) SyslogInit("mgis", kSyslogFlagUDP, kSyslogFacilityMail);

    // RFC 3164 time stamp: "Mmm dd hh:mm:ss", the day padded with a blank.
    time_t t = now();
    struct tm tmv;
    localtime_r(&t, &tmv);
    char date[127];
    strftime(date, sizeof date, "%b %e %H:%M:%S", &tmv);

    // The message is limited to 299 characters, so longer SMTP log lines arrive shortened at the
    // collector.
    char msg[300] = "";
    if (format) {
        va_list ap;
        va_start(ap, format);
        ZPVSNPrintf(msg, sizeof msg, format, ap);
        va_end(ap);
    }

    int facility;
    std::string tag;
    {
        // Copied out because GetLocalIPText below locks the same mutex.
        std::lock_guard<std::mutex> g(Y.lock);
        facility = Y.facility;
        tag = Y.tag;
    }
    char packet[1025];
    // The number in angle brackets combines both values: facility 2 with severity 5 gives 2 * 8 +
    // 5 = 21. At most 32 characters of the tag are sent.
    int n = snprintf(packet, sizeof packet, "<%d>%s %s %.32s:%s", facility * 8 + severity, date, GetLocalIPText(),
                     tag.c_str(), msg);
    if (n < 0) return EINVAL;
    // snprintf reports the wanted length, so an overlong packet is sent as the 1024 bytes that
    // were stored.
    size_t len = size_t(n) < sizeof packet - 1 ? size_t(n) : sizeof packet - 1;
    return SyslogSocketSend(packet, len);
}

void SetLocalBindAddress(const char* text) {
    std::lock_guard<std::mutex> g(sys().lock);
    sys().bindAddress = text ? text : "";
    // Drops the cached text, so the next GetLocalIPText works it out from the new bind address.
    sys().localIP.clear();
}

// Returns the local address as text: the hook's answer, the cached value, the bind address, or the
// first address found for the host name, in that order. Without a hook the pointer leads into the
// cached string, so it holds until SetLocalBindAddress clears that string.
const char* GetLocalIPText() {
    if (const SyslogNetHooks* h = gNetHooks.load(); h && h->localIPText) return h->localIPText();
    SyslogState& Y = sys();
    std::lock_guard<std::mutex> g(Y.lock);
    if (!Y.localIP.empty()) return Y.localIP.c_str();
    if (!Y.bindAddress.empty()) {
        Y.localIP = Y.bindAddress.substr(0, 255);
        return Y.localIP.c_str();
    }
    char host[256];
    if (gethostname(host, sizeof host) == 0) {
        // gethostname need not terminate a name that was cut, so the last byte is set here.
        host[sizeof host - 1] = 0;
        struct addrinfo hints = {}, *res = nullptr;
        hints.ai_socktype = SOCK_DGRAM;
        if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
            ZPIPAddr a;
            IPAddrClear(a);
            if (res->ai_family == AF_INET)
                IPAddrFromBytes(a, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, 4);
            else if (res->ai_family == AF_INET6)
                IPAddrFromBytes(a, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, 16);
            freeaddrinfo(res);
            char text[64];
            IPAddrToText(text, sizeof text, a, kZPIPTextDotted);
            Y.localIP = text;
        }
    }
    // The fallback is cached too, so a failed lookup is not repeated until SetLocalBindAddress
    // clears it.
    if (Y.localIP.empty()) Y.localIP = "127.0.0.1";
    return Y.localIP.c_str();
}
