// Test kit: runs a body as a task of the cooperative kernel on the test's thread, and plain
// blocking peers on threads of their own.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include "zp/zp_task.h"

namespace tk {

inline std::function<void()>& Body() {
    static std::function<void()> b;
    return b;
}

// Runs body in a task; returns when every task has ended.
inline void RunInKernel(std::function<void()> body) {
    Body() = std::move(body);
    ZPTaskRunKernel(0, nullptr, 0,
                    [](void*) -> ZPErr {
                        ZPTaskCreate(0x40000, [](ZPTaskID) { Body()(); }, nullptr);
                        ZPTaskLeaveCritical(false);
                        ZPTaskYield();
                        ZPTaskEnterCritical(false);
                        return 0;
                    },
                    nullptr);
    Body() = nullptr;
}

// Yields in 1 ms steps until the condition holds or the limit passes; true when it held.
inline bool WaitFor(const std::function<bool()>& cond, int limitMs = 10000) {
    for (int i = 0; i < limitMs; i++) {
        if (cond()) return true;
        ZPTaskYieldMillis(1, false);
    }
    return cond();
}

// A loopback port for a server the test starts: free when it is handed out, and this test
// program's until it ends. It lies below the kernel's ephemeral range (and below the ports the
// script tests take, from 20000 on): a client that keeps connecting to a port of that range until
// its server listens can be given the port itself as its own source port and end up connected to
// itself. Test programs running side by side (and the script tests) share one lock file in the
// temporary folder: a port handed out is a write lock on its byte there, which the kernel drops
// when the program ends however it ends, so no two programs (and no two calls) get the same port.
// The file stays open for the program's life: closing any descriptor of it would drop its locks.
inline uint16_t FreePort() {
    static std::mutex lock;
    static int registry = -2;
    static std::set<uint16_t> mine;
    std::lock_guard<std::mutex> g(lock);
    if (registry == -2) {
        const char* tmp = getenv("TMPDIR");
        std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/zaruvevu-test-ports.lock";
        registry = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (registry >= 0) fchmod(registry, 0666);
    }
    std::mt19937 rng{std::random_device{}()};
    for (int tries = 0; tries < 4000; tries++) {
        uint16_t port = uint16_t(12000 + rng() % 8000);
        if (mine.count(port)) continue;
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) return 0;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        if (!free) continue;
        if (registry >= 0) {
            struct flock l{};
            l.l_type = F_WRLCK;
            l.l_whence = SEEK_SET;
            l.l_start = port;
            l.l_len = 1;
            if (fcntl(registry, F_SETLK, &l) != 0) continue;  // another program's
        }
        mine.insert(port);
        return port;
    }
    return 0;
}

// A blocking client socket connected to host:port (IPv4 or IPv6 text), -1 on failure.
inline int ConnectTo(const char* host, uint16_t port) {
    sockaddr_storage ss{};
    socklen_t len;
    if (std::strchr(host, ':')) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, host, &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, host, &a->sin_addr);
        len = sizeof *a;
    }
    int s = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        close(s);
        return -1;
    }
    return s;
}

inline bool SendAll(int s, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

// Reads until the text contains `until` (or the peer closes, or limitMs passes).
inline std::string ReadUntil(int s, const std::string& until, int limitMs = 10000) {
    std::string got;
    char buf[4096];
    while (got.find(until) == std::string::npos) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, limitMs) <= 0) break;
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    return got;
}

// True when the peer closed (orderly or by reset) within the limit; data before it is dropped.
inline bool WaitClosed(int s, int limitMs = 10000) {
    char buf[4096];
    for (;;) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, limitMs) <= 0) return false;
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
}

}  // namespace tk
