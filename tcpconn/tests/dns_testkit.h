// Test kit of the resolver: name servers started on loopback for one test (dnsmasq, the
// scripted dnslib server, rbldnsd), settings from a table, and a resolver run inside the kernel.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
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
