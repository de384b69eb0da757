// Test kit of the resolver: name servers started on loopback for one test (dnsmasq, the
// scripted dnslib server, rbldnsd), settings from a table, and a resolver run inside the kernel.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tcpconn/dns.h"
#include "tcpconn_testkit.h"

extern char** environ;

namespace dk {

// Each test process gets its own loopback /24 so that test programs run side by side
// (ctest -j) never meet on one address; port 53 when the tests run as root.
inline std::string Addr(int host) {
    static int pid = getpid();
    char b[32];
    std::snprintf(b, sizeof b, "127.%d.%d.%d", 10 + (pid >> 8) % 200, pid & 0xFF, host);
    return b;
}

inline uint16_t Port() {
    static uint16_t port = geteuid() == 0 ? 53 : uint16_t(20000 + getpid() % 20000);
    return port;
}

inline std::string PortText() { return std::to_string(Port()); }

inline std::string TempPath(const std::string& tag) {
    return "/tmp/zr_dns_" + std::to_string(getpid()) + "_" + tag;
}

// A file of the test's own that goes with the scope.
struct TempFile {
    explicit TempFile(std::string p) : path(std::move(p)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { std::remove(path.c_str()); }
    const std::string path;
};

// A child process; stopped (SIGTERM, then reaped) by Stop or the destructor.
class Child {
  public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { Stop(); }

    // Starts argv; when readyLine is given, waits until the child prints it on stdout.
    bool Start(const std::vector<std::string>& argv, const char* readyLine) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawnp(&fPid, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            fPid = -1;
            return false;
        }
        bool ok = true;
        if (readyLine) {
            std::string got;
            char c;
            ok = false;
            while (read(out[0], &c, 1) == 1) {
                if (c == '\n') {
                    if (got.find(readyLine) != std::string::npos) {
                        ok = true;
                        break;
                    }
                    got.clear();
                } else {
                    got += c;
                }
            }
        }
        fOut = out[0];
        return ok;
    }

    void Stop() {
        if (fPid > 0) {
            kill(fPid, SIGTERM);
            int st;
            waitpid(fPid, &st, 0);
            fPid = -1;
        }
        if (fOut >= 0) {
            close(fOut);
            fOut = -1;
        }
    }
    bool Running() const { return fPid > 0; }
    pid_t Pid() const { return fPid; }

  private:
    pid_t fPid = -1;
    int fOut = -1;
};

// Runs a command and returns its standard output (dig, for comparison).
inline std::string Run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        if (!l.empty()) v.push_back(l);
    return v;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Waits until the file at path holds text, woken by the file's changes (inotify); false when
// the child ends first or limitMs passes.
inline bool WaitForFileText(const std::string& path, const std::string& text, const Child& child,
                            int limitMs = 30000) {
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    int ended = child.Running() ? int(syscall(SYS_pidfd_open, child.Pid(), 0)) : -1;
    bool found = false;
    if (watch >= 0 && ended >= 0 && inotify_add_watch(watch, path.c_str(), IN_MODIFY) >= 0) {
        // Looked at after the watch is set: a write that came before it is seen here, any later
        // one wakes the poll.
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            if (ReadFile(path).find(text) != std::string::npos) {
                found = true;
                break;
            }
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long left = limitMs - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
            if (left <= 0) break;
            pollfd p[2] = {{watch, POLLIN, 0}, {ended, POLLIN, 0}};
            if (poll(p, 2, int(left)) < 0 && errno != EINTR) break;
            if (p[1].revents) {
                found = ReadFile(path).find(text) != std::string::npos;
                break;
            }
            char events[4096];
            while (read(watch, events, sizeof events) > 0) {
            }
        }
    }
    if (watch >= 0) close(watch);
    if (ended >= 0) close(ended);
    return found;
}

// Starts dnsmasq with argv (without a log setting of its own), its log going to the file log,
// and returns once it serves. It binds its sockets before it writes "started" in its log, and
// writes each query there before it answers: a query sent after this return is neither refused
// nor missing from the log. (dig is no readiness probe: it prints "connection refused" on
// standard output too.)
inline bool StartDnsmasq(Child& server, std::vector<std::string> argv, const std::string& log) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    argv.push_back("--log-facility=" + log);
    return server.Start(argv, nullptr) && WaitForFileText(log, "started, version", server);
}

// Settings from a table: {form, field} -> text or number.
class TableConfig : public DNSConfigReader {
  public:
    std::map<std::pair<int, int>, std::string> text;
    std::map<std::pair<int, int>, int64_t> number;
    bool GetString(int form, int field, int, char* out, size_t size) override {
        auto it = text.find({form, field});
        if (it == text.end()) return false;
        std::snprintf(out, size, "%s", it->second.c_str());
        return true;
    }
    bool GetNumber(int form, int field, int, int64_t* out) override {
        auto it = number.find({form, field});
        if (it == number.end()) return false;
        *out = it->second;
        return true;
    }
    void Servers(const std::vector<std::string>& s) {
        const std::pair<int, int> f[3] = {{80, 1513}, {85, 1514}, {85, 1515}};
        for (size_t i = 0; i < 3; i++) {
            if (i < s.size())
                text[f[i]] = s[i];
            else
                text.erase(f[i]);
        }
    }
};

// Runs body with the resolver started on cfg; the resolver is shut down afterwards, also when
// an assertion leaves the body early.
inline void WithResolver(TableConfig& cfg, bool blockLists, const std::function<void()>& body) {
    tk::RunInKernel([&] {
        DNSIgnoreDispatcher(true);
        DNSSetServerPort(Port());
        DNSSetResolverActive(true);
        struct Guard {
            ~Guard() {
                // Test settings go back even when an assertion left the body early.
                DNSSetLogSink(nullptr);
                DNSSetOwnHostName(nullptr);
                DNSShutdown();
                DNSSetResolverActive(false);
                DNSIgnoreDispatcher(false);
                DNSSetServerPort(53);
            }
        } guard;
        ASSERT_EQ(DNSInitialize(&cfg, blockLists), 1);
        body();
    });
}

}  // namespace dk
