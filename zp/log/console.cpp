// Framework start-up and the console: the one writer of console text (stdout and the console
// log file), the log file's rotation, and console events from signals.
#include "zp/zp_volume.h"
#include "zp/zp_console.h"
#include "zp/zp_resource.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "zp/zp_codepage.h"
#include "zp/zp_format.h"
#include "zp/zp_crash.h"
#include "zp/zp_settings.h"
#include "zp/zp_symbols.h"

namespace {

constexpr size_t kConsoleMax = 7999;
const char kLogFileName[] = "ZaruVevu.LOG";

struct ConsoleState {
    std::mutex lock;  // one console write at a time, from any thread
    FILE* logFile = nullptr;
    bool firstOpen = true;
    std::string folder;
};

ConsoleState& state() {
    static ConsoleState s;
    return s;
}

std::atomic<int> gOutput{0};
std::atomic<bool> gConvert{false};
std::atomic<ZPConsoleEventProc> gEventProc{nullptr};
void* gInstance = nullptr;

// Formatting buffer of the console writer. A console write never yields, so tasks sharing the
// thread cannot interleave in it.
thread_local char tFormatBuf[kConsoleMax + 1];

std::string folderOfExe() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "./";
    path[n] = 0;
    char* slash = strrchr(path, '/');
    if (!slash) return "./";
    slash[1] = 0;
    return path;
}

const std::string& folder() {
    ConsoleState& s = state();
    if (s.folder.empty()) s.folder = folderOfExe();
    return s.folder;
}

std::string currentLogPath() { return folder() + kLogFileName; }

// The previous run's name: the extension (after the last dot of the file name) becomes ".OLD".
std::string oldLogPath(const std::string& cur) {
    size_t slash = cur.rfind('/');
    size_t dot = cur.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return cur + ".OLD";
    return cur.substr(0, dot) + ".OLD";
}

bool fileExists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Moves the previous run's file aside under the date and time of the rotation.
void rotateOld(const std::string& cur, const std::string& old) {
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%d%02d%02d_%02d%02d.LOG", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
             tmv.tm_hour, tmv.tm_min);
    size_t dot = cur.rfind('.');
    std::string archive = (dot == std::string::npos ? cur + "." : cur.substr(0, dot + 1)) + stamp;
    if (fileExists(archive)) unlink(archive.c_str());
    rename(old.c_str(), archive.c_str());
}

void logOpenLocked(bool rollover) {
    ConsoleState& s = state();
    if (s.logFile) return;
    std::string cur = currentLogPath();
    if (s.firstOpen) {
        std::string old = oldLogPath(cur);
        if (rollover) rotateOld(cur, old);
        if (fileExists(cur)) {
            unlink(old.c_str());
            rename(cur.c_str(), old.c_str());
        }
        s.firstOpen = false;
    }
    FILE* f = fopen(cur.c_str(), "ab");
    if (!f) return;  // a failed open leaves the console log off
    static const unsigned char bom[3] = {0xEF, 0xBB, 0xBF};
    fwrite(bom, 1, 3, f);
    fflush(f);
    s.logFile = f;
}

void writeLocked(char* text, size_t len) {
    ConsoleState& s = state();
    if (s.logFile) {
        bool endsLine = len && text[len - 1] == '\n';
        // Text in the program is UTF-8 already, the log file's encoding: converted output ends at a
        // NUL, as a conversion would end it.
        if (gConvert.load(std::memory_order_relaxed)) {
            len = strlen(text);
        }
        fwrite(text, 1, len, s.logFile);
        if (endsLine) fflush(s.logFile);
    }
    if (gOutput.load(std::memory_order_relaxed) != 0) {
        fwrite(text, 1, len, stdout);
        if (len && text[len - 1] == '\n') fflush(stdout);
    }
}

// ---- console events from signals, through a self-pipe ----

int gSignalPipe[2] = {-1, -1};

void onSignal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    if (gSignalPipe[1] >= 0) {
        ssize_t r = write(gSignalPipe[1], &b, 1);
        (void)r;
    }
    errno = saved;
}

int eventOfSignal(int sig) {
    switch (sig) {
    case SIGINT: return kZPConsoleEventCtrlC;
    case SIGHUP: return kZPConsoleEventClose;
    case SIGTERM: return kZPConsoleEventShutdown;
    default: return 0;
    }
}

void signalThread(int readFd) {
    pthread_setname_np(pthread_self(), "ConsoleEvents");
    for (;;) {
        unsigned char b;
        ssize_t r = read(readFd, &b, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        int sig = b;
        if (ZPConsoleCtrlHandler(eventOfSignal(sig))) continue;
        // Not handled: the signal's default action (ending the process).
        signal(sig, SIG_DFL);
        raise(sig);
    }
}

// The reading thread does not survive fork(), and the pipe would be shared with the parent: a
// child process that opens the console gets a pipe and a thread of its own.
std::mutex gSignalLock;
pid_t gSignalPid = 0;

void installSignalHandlers() {
    std::lock_guard<std::mutex> g(gSignalLock);
    if (gSignalPid == getpid()) return;
    if (gSignalPid != 0) {
        close(gSignalPipe[0]);
        close(gSignalPipe[1]);
        gSignalPipe[0] = gSignalPipe[1] = -1;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    int readFd = fds[0];
    gSignalPipe[0] = fds[0];
    gSignalPipe[1] = fds[1];
    gSignalPid = getpid();
    std::thread(signalThread, readFd).detach();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

}  // namespace

void ZPConsoleWriteText(const char* text, size_t len) {
    if (!text) return;
    if (len > kConsoleMax) len = kConsoleMax;
    char* buf = tFormatBuf;
    if (text != buf) memmove(buf, text, len);
    buf[len] = 0;
    std::lock_guard<std::mutex> g(state().lock);
    writeLocked(buf, len);
}

void ZPConsoleWrite(const char* format, va_list args) {
    if (!format) return;
    // Formatted once: the argument list is read once, whatever the outputs are.
    size_t len = size_t(ZPVSNPrintf(tFormatBuf, kConsoleMax + 1, format, args));
    ZPConsoleWriteText(tFormatBuf, len);
}

void ZPConsolePrintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    ZPConsoleWrite(format, ap);
    va_end(ap);
}

int ZPStreamVPrintf(FILE* stream, const char* format, va_list args) {
    if (!stream || !format) return 0;
    if (stream != stdin && stream != stdout && stream != stderr) return vfprintf(stream, format, args);
    char buf[kConsoleMax + 1];
    size_t len = size_t(ZPVSNPrintf(buf, kConsoleMax + 1, format, args));
    if (gConvert.load(std::memory_order_relaxed)) {
        len = strlen(buf);
    }
    std::lock_guard<std::mutex> g(state().lock);
    return int(fwrite(buf, 1, len, stream));
}

int ZPStreamPrintf(FILE* stream, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = ZPStreamVPrintf(stream, format, ap);
    va_end(ap);
    return r;
}

void ZPConsoleEnable() {
    int v = gOutput.load();
    while (v <= 0 && !gOutput.compare_exchange_weak(v, 1)) {
    }
    ZPConsoleOpen(-2, -2, nullptr, 0);
}

void ZPConsoleOpen(int, int, const char*, int) { installSignalHandlers(); }

void ZPConsoleLogSet(bool on, bool rollover) {
    if (on && !ZPConsoleLogIsOpen())
        ZPConsoleLogOpen(gInstance, rollover);
    else if (!on && ZPConsoleLogIsOpen())
        ZPConsoleLogClose();
}

void ZPConsoleLogOpen(void*, bool rollover) {
    std::lock_guard<std::mutex> g(state().lock);
    logOpenLocked(rollover);
}

void ZPConsoleLogClose() {
    ConsoleState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.logFile) {
        fclose(s.logFile);
        s.logFile = nullptr;
    }
}

bool ZPConsoleLogIsOpen() {
    ConsoleState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.logFile != nullptr;
}

bool ZPConsoleCtrlHandler(int event) {
    if (event < kZPConsoleEventClose || event > kZPConsoleEventShutdown) return false;
    ZPConsoleEventProc proc = gEventProc.load();
    return proc ? proc(event) : false;
}

void ZPConsoleSetOutput(int value) { gOutput.store(value); }
int ZPConsoleGetOutput() { return gOutput.load(); }
void ZPSetConsoleEventCallback(ZPConsoleEventProc proc) { gEventProc.store(proc); }
void ZPConsoleSetConvert(bool on) { gConvert.store(on); }

// The folder text handed out stays valid: it lives in a fixed buffer that is only rewritten
// when the folder is set (start-up, tests).
char gFolderText[4096];

const char* ZPProgramFolder() {
    std::lock_guard<std::mutex> g(state().lock);
    if (!gFolderText[0]) snprintf(gFolderText, sizeof gFolderText, "%s", folder().c_str());
    return gFolderText;
}

void ZPSetProgramFolder(const char* f) {
    std::lock_guard<std::mutex> g(state().lock);
    std::string s = f ? f : "";
    if (!s.empty() && s.back() != '/') s += '/';
    state().folder = s;
    snprintf(gFolderText, sizeof gFolderText, "%s", folder().c_str());
}

void ZPConsoleLogPaths(char* current, size_t curSize, char* old, size_t oldSize) {
    std::string cur, o;
    {
        std::lock_guard<std::mutex> g(state().lock);
        cur = currentLogPath();
        o = oldLogPath(cur);
    }
    if (current && curSize) snprintf(current, curSize, "%s", cur.c_str());
    if (old && oldSize) snprintf(old, oldSize, "%s", o.c_str());
}

void ZPConsoleLogResetRun() {
    std::lock_guard<std::mutex> g(state().lock);
    state().firstOpen = true;
}

void ZPConsoleSetFont(const char*, int) {}
void* ZPConsoleWindow() { return nullptr; }
void ZPSetBackgroundMode(int) {}
void ZPConsoleIdle() {}

// Start-up order: crash handlers and the symbol loader; record the instance; read the console-output switch ("DEBUG" of section
// "MGSetup" of "ZaruVevu.INI") and, when it is on, enable the console and open its log file;
// set the text-conversion flag; run the program entry; close the console log file.
int ZPFrameworkStart(void* instance, int, const char*, int, ZPProgramEntryProc entry) {
    ZPInstallCrashHandlers();
    ZPGetSymbolLoader();
    gInstance = instance;
    gOutput.store(ZPReadSettingInt("MGSetup", "DEBUG", gOutput.load()));
    // The program's resources: the locale's resource file, then the built-in ones.
    ZPInitResources();
    FileSystemStartup();
    if (gOutput.load() != 0) {
        ZPConsoleEnable();
        ZPConsoleLogOpen(instance, false);
    }
    gConvert.store(true);
    if (entry) entry();
    ZPConsoleLogClose();
    ZPReleaseCharsets();
    ZPShutdownResources();
    return 1;
}

int ZPProcessMain(int argc, char** argv, ZPProgramEntryProc entry) {
    std::string cmd;
    for (int i = 0; i < argc; i++) {
        if (i) cmd += ' ';
        cmd += argv[i];
    }
    ZPFrameworkStart(nullptr, 0, cmd.c_str(), 1, entry);
    return 0;
}
