#include "coresrv/core_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

CoreServer::CoreServer(CoreStore* store, const CoreConfig& config) : fStore(store), fConfig(config) {
    if (config.deterministic) fKey.LoadFixed();
    else if (!fKey.Generate(1024)) fKey.LoadFixed();
}

CoreServer::~CoreServer() { Stop(); }

bool CoreServer::Listen(const std::string& address, uint16_t port, std::string* error) {
    sockaddr_storage ss{};
    socklen_t len;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) {
            *error = "only loopback addresses are served";
            return false;
        }
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) {
            *error = "only loopback addresses are served";
            return false;
        }
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof *v6;
    } else {
        *error = "bad address " + address;
        return false;
    }
    fListen = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fListen < 0 || bind(fListen, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fListen, 128) != 0) {
        *error = std::string("cannot listen: ") + std::strerror(errno);
        if (fListen >= 0) close(fListen);
        fListen = -1;
        return false;
    }
    getsockname(fListen, reinterpret_cast<sockaddr*>(&ss), &len);
    fPort = ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    return true;
}

void CoreServer::Start() {
    fAcceptThread = std::thread([this] { Run(); });
}

void CoreServer::Run() {
    while (!fStop.load()) {
        pollfd p{fListen, POLLIN, 0};
        int r = poll(&p, 1, 200);
        ReapFinished();
        if (r <= 0) continue;
        int fd = accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (fActive.load() >= kMaxConnections) {
            close(fd);
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A client that stops reading loses its connection instead of holding a thread forever.
        timeval tv{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        int number = ++fNumber;
        fActive++;
        std::lock_guard<std::mutex> g(fThreadsLock);
        fFds.push_back(fd);
        Worker w;
        w.done = std::make_unique<std::atomic<bool>>(false);
        std::atomic<bool>* done = w.done.get();
        w.thread = std::thread([this, fd, number, done] { Serve(fd, number, done); });
        fThreads.push_back(std::move(w));
    }
}

void CoreServer::Stop() {
    fStop = true;
    if (fAcceptThread.joinable()) fAcceptThread.join();
    std::vector<Worker> threads;
    {
        std::lock_guard<std::mutex> g(fThreadsLock);
        for (int fd : fFds) shutdown(fd, SHUT_RDWR);
        threads.swap(fThreads);
    }
    for (auto& t : threads)
        if (t.thread.joinable()) t.thread.join();
    if (fListen >= 0) close(fListen);
    fListen = -1;
}

static bool WriteAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

// Joins the threads of connections that have ended.
void CoreServer::ReapFinished() {
    std::vector<Worker> finished;
    {
        std::lock_guard<std::mutex> g(fThreadsLock);
        for (auto it = fThreads.begin(); it != fThreads.end();) {
            if (it->done->load()) {
                finished.push_back(std::move(*it));
                it = fThreads.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& w : finished) w.thread.join();
}

void CoreServer::Serve(int fd, int number, std::atomic<bool>* done) {
    CoreSession session(fStore, fConfig, &fKey, number);
    uint8_t buf[8192];
    std::string out;
    int idle = 0;
    while (!fStop.load()) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 1000);
        if (r == 0) {
            if (++idle > kIdleSeconds) {
                session.PeerClosed();
                break;
            }
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        idle = 0;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            session.PeerClosed();
            break;
        }
        out.clear();
        bool more = session.Feed(buf, size_t(n), &out);
        if (!out.empty() && !WriteAll(fd, out)) {
            session.PeerClosed();
            break;
        }
        if (!more) break;
    }
    {
        std::lock_guard<std::mutex> g(fThreadsLock);
        fFds.erase(std::remove(fFds.begin(), fFds.end(), fd), fFds.end());
    }
    close(fd);
    fActive--;
    done->store(true);
}
