// Child programs on pipes, waited for in the task kernel's epoll set.
#include "zp/zp_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "zp/zp_clock.h"
#include "zp/zp_log.h"
#include "zp/zp_task.h"

namespace {

constexpr size_t kErrorLineMax = 1024;  // longer standard-error lines are logged in pieces
constexpr size_t kReadChunk = 65536;

// A line the program wrote to its standard error, where the caller takes none itself: a warning,
// so that the configured event-log level decides whether it reaches the event log.
void LogErrorLine(pid_t pid, std::string_view line) {
    LogSetLevel(0);
    LogPrefix("Child", LogCurrentTask());
    LogPrintf("%d: %s\n", int(pid), LogEscapeText(line, kErrorLineMax).c_str());
}

void CloseFd(int& fd) {
    if (fd < 0) return;
    ZPTaskUnwatchFd(fd);  // nothing when it was not watched
    close(fd);
    fd = -1;
}

bool SetNonBlocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// Waits until one of the files may be ready or the deadline (ZPMicroseconds, 0: none) passes.
// On a task: a timed wait that the watched files' events end (the caller watches them). Off
// the task kernel: poll(2) on them.
void WaitReady(const int* fds, const short* events, int count, int64_t deadline) {
    int64_t left = deadline ? deadline - ZPMicroseconds() : -1;
    if (deadline && left <= 0) return;
    if (ZPTaskCurrent()) {
        // Without a deadline the wait is long; an event ends it.
        uint64_t micros = left < 0 ? 600000000 : uint64_t(left);
        if (micros > 600000000) micros = 600000000;
        ZPTaskYieldMicros(uint32_t(micros), true);
        return;
    }
    pollfd p[4];
    int n = 0;
    for (int i = 0; i < count && n < 4; i++)
        if (fds[i] >= 0) p[n++] = pollfd{fds[i], events[i], 0};
    poll(p, nfds_t(n), left < 0 ? -1 : int((left + 999) / 1000));
}

// Watches the files for the running task while a wait loop runs.
class Watches {
public:
    void Add(int fd, uint32_t events) {
        if (fd >= 0 && ZPTaskCurrent() && ZPTaskWatchFd(fd, events)) fFds[fCount++] = fd;
    }
    // A file closed inside the loop is unwatched by CloseFd; forget it here.
    void Forget(int fd) {
        for (int i = 0; i < fCount; i++)
            if (fFds[i] == fd) fFds[i] = -1;
    }
    ~Watches() {
        for (int i = 0; i < fCount; i++)
            if (fFds[i] >= 0) ZPTaskUnwatchFd(fFds[i]);
    }

private:
    int fFds[4] = {-1, -1, -1, -1};
    int fCount = 0;
};

int PidFdOpen(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

ZPChildProcess::~ZPChildProcess() { Kill(); }

void ZPChildProcess::CloseFds() {
    CloseFd(fIn);
    CloseFd(fOut);
    CloseFd(fErr);
}

ZPErr ZPChildProcess::Start(const ZPChildSpec& spec) {
    if (!fReaped) return EBUSY;
    // A program that closes its input early must not end the gateway with SIGPIPE: the write
    // fails with EPIPE instead. (Children get the default disposition back below.)
    static std::once_flag ignorePipe;
    std::call_once(ignorePipe, [] { signal(SIGPIPE, SIG_IGN); });

    std::string path = spec.program;
    if (path.empty()) return ENOENT;
    if (path[0] != '/' && !spec.folder.empty()) path = spec.folder + "/" + path;
    if (access(path.c_str(), X_OK) != 0) return errno;

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto closeAll = [&] {
        for (int* p : {in, out, err})
            for (int i = 0; i < 2; i++)
                if (p[i] >= 0) close(p[i]);
    };
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        int e = errno;
        closeAll();
        return e;
    }

    std::vector<char*> argv, envp;
    std::vector<std::string> args = spec.argv;
    if (args.empty()) args.push_back(path);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = spec.env;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!spec.folder.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.folder.c_str());
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        closeAll();
        return rc;
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    fIn = in[1];
    fOut = out[0];
    fErr = err[0];
    SetNonBlocking(fIn);
    SetNonBlocking(fOut);
    SetNonBlocking(fErr);
    fPid = pid;
    fReaped = false;
    fStatus = -1;
    fPidFd = PidFdOpen(pid);  // -1 on kernels without it: the waits then fall back to timed ones
    return 0;
}

// Reaps the program: with wait, until it has ended (it was killed or has exited).
bool ZPChildProcess::Reap(bool wait) {
    if (fReaped) return true;
    Watches watch;
    watch.Add(fPidFd, EPOLLIN);
    uint32_t pass = 0;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(fPid, &status, WNOHANG);
        if (r == fPid || (r < 0 && errno == ECHILD)) {
            fStatus = r == fPid ? status : -1;
            fReaped = true;
            if (fPidFd >= 0) {
                watch.Forget(fPidFd);
                CloseFd(fPidFd);
            }
            return true;
        }
        if (r < 0 && errno == EINTR) continue;
        if (!wait) return false;
        if (fPidFd >= 0) {
            short ev = POLLIN;
            WaitReady(&fPidFd, &ev, 1, 0);
        } else {
            // No process descriptor to wait on: growing sleeps up to 50 ms.
            pass++;
            uint32_t micros = pass < 10 ? 1000 * pass : 50000;
            if (ZPTaskCurrent())
                ZPTaskYieldMicros(micros, false);
            else
                usleep(micros);
        }
    }
}

void ZPChildProcess::Kill() {
    if (!fReaped) {
        // The leader is not reaped yet, so its id still names the group (an ended leader stays a
        // zombie until then): the kill reaches what it started and nothing else.
        kill(-fPid, SIGKILL);
        Reap(true);
    }
    CloseFds();
    if (fPidFd >= 0) CloseFd(fPidFd);
}

ZPChildEnd ZPChildProcess::Run(std::string_view input, const ZPChildLimits& limits, std::string* output,
                               ErrorSink errors) {
    bool tooMuch = false;
    OutputSink keep = [&](std::string_view bytes) {
        if (!output) return true;
        if (output->size() + bytes.size() > limits.maxOutput) {
            tooMuch = true;
            return false;
        }
        output->append(bytes);
        return true;
    };
    ZPChildEnd end = Run(input, limits, keep, std::move(errors));
    return end == ZPChildEnd::kStopped && tooMuch ? ZPChildEnd::kTooMuchOutput : end;
}

ZPChildEnd ZPChildProcess::Run(std::string_view input, const ZPChildLimits& limits, const OutputSink& output,
                               ErrorSink errors) {
    if (fReaped && fOut < 0) return ZPChildEnd::kNotStarted;
    const int64_t start = ZPMicroseconds();
    const int64_t endOfTime = limits.millis ? start + int64_t(limits.millis) * 1000 : 0;
    const int64_t silence = int64_t(limits.silenceMillis) * 1000;
    int64_t lastOutput = start;
    // The earlier of the two limits: the program's whole time and its time since it last wrote.
    auto deadline = [&]() -> int64_t {
        int64_t quiet = silence ? lastOutput + silence : 0;
        if (!endOfTime) return quiet;
        return quiet && quiet < endOfTime ? quiet : endOfTime;
    };
    size_t written = 0;
    std::string errLine;
    auto emitError = [&](std::string_view line) {
        if (errors)
            errors(line);
        else
            LogErrorLine(fPid, line);
    };
    auto takeErrors = [&](const char* p, size_t n) {
        for (size_t i = 0; i < n; i++) {
            if (p[i] == '\n') {
                if (!errLine.empty() && errLine.back() == '\r') errLine.pop_back();
                emitError(errLine);
                errLine.clear();
            } else {
                errLine += p[i];
                if (errLine.size() >= kErrorLineMax) {
                    emitError(errLine);
                    errLine.clear();
                }
            }
        }
    };
    if (input.empty()) CloseFd(fIn);

    Watches watch;
    watch.Add(fIn, EPOLLOUT);
    watch.Add(fOut, EPOLLIN);
    watch.Add(fErr, EPOLLIN);
    watch.Add(fPidFd, EPOLLIN);
    static thread_local char buf[kReadChunk];
    ZPChildEnd end = ZPChildEnd::kExited;
    bool leaderEnded = false;
    for (;;) {
        // Input, as far as the pipe takes it.
        while (fIn >= 0) {
            ssize_t n = write(fIn, input.data() + written, input.size() - written);
            if (n > 0) {
                written += size_t(n);
                if (written == input.size()) {
                    watch.Forget(fIn);
                    CloseFd(fIn);
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) break;
            watch.Forget(fIn);  // EPIPE: the program reads no more
            CloseFd(fIn);
        }
        // Output, until the pipe is empty.
        bool refused = false;
        while (fOut >= 0) {
            ssize_t n = read(fOut, buf, sizeof buf);
            if (n > 0) {
                lastOutput = ZPMicroseconds();
                if (output && !output(std::string_view(buf, size_t(n)))) {
                    refused = true;
                    break;
                }
                // A sink that waited for a slow reader does not count against the program.
                lastOutput = ZPMicroseconds();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) break;
            watch.Forget(fOut);
            CloseFd(fOut);
        }
        if (refused) {
            end = ZPChildEnd::kStopped;
            break;
        }
        while (fErr >= 0) {
            ssize_t n = read(fErr, buf, sizeof buf);
            if (n > 0) {
                lastOutput = ZPMicroseconds();
                takeErrors(buf, size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) break;
            watch.Forget(fErr);
            CloseFd(fErr);
        }
        if (!leaderEnded) {
            siginfo_t si{};
            if (waitid(P_PID, id_t(fPid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == fPid) {
                leaderEnded = true;
                // What the program left running in its group ends with it; that also closes the
                // pipes such leftovers held. The pipes keep what was written before.
                kill(-fPid, SIGKILL);
            }
        }
        if (leaderEnded && fOut < 0 && fErr < 0) break;
        const int64_t until = deadline();
        if (until && ZPMicroseconds() >= until) {
            end = ZPChildEnd::kTimedOut;
            break;
        }
        int fds[4] = {fIn, fOut, fErr, leaderEnded ? -1 : fPidFd};
        short evs[4] = {POLLOUT, POLLIN, POLLIN, POLLIN};
        if (fPidFd < 0 && !leaderEnded) {
            // No process descriptor: the pipes' events still wake the wait; the exit alone is
            // seen within 50 ms.
            int64_t soon = ZPMicroseconds() + 50000;
            WaitReady(fds, evs, 4, until && until < soon ? until : soon);
        } else {
            WaitReady(fds, evs, 4, until);
        }
    }
    if (!errLine.empty()) emitError(errLine);
    watch.Forget(fPidFd);
    if (fIn >= 0) watch.Forget(fIn);
    if (fOut >= 0) watch.Forget(fOut);
    if (fErr >= 0) watch.Forget(fErr);
    Kill();
    return end;
}
