// Command lines from standard input and the local control socket.
#include "app/command_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct CommandSource::State {
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<int32_t> queue;
    ZPTaskID wake;
    std::atomic<bool> stop{false};
    int stopPipe[2] = {-1, -1};
    int listenFd = -1;
    std::string socketPath;
    std::vector<std::thread> threads;

    State() {
        if (pipe2(stopPipe, O_CLOEXEC) != 0) stopPipe[0] = stopPipe[1] = -1;
    }
    ~State() {
        for (int fd : stopPipe)
            if (fd >= 0) close(fd);
    }

    enum Result { kQueued, kBad, kBusy };
    Result Push(const char* line) {
        int32_t id;
        if (!ParseLine(line, &id)) return kBad;
        ZPTaskID task;
        {
            std::lock_guard<std::mutex> g(lock);
            if (queue.size() >= size_t(kMaxQueued)) return kBusy;
            queue.push_back(id);
            task = wake;
        }
        arrived.notify_all();
        if (task) ZPTaskWake(task, 0x10000);
        return kQueued;
    }

    // Waits until fd is readable or the source stops; false on stop.
    bool WaitReadable(int fd) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        for (;;) {
            int n = poll(p, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || stop.load() || (p[1].revents & POLLIN)) return false;
            return true;
        }
    }

    // Splits what arrives on fd into lines; an over-long line is answered once and skipped.
    void ReadLines(int fd, bool answer) {
        char buf[256];
        std::string line;
        bool overlong = false;
        while (WaitReadable(fd)) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) {
                char c = buf[i];
                if (c != '\n') {
                    if (line.size() < size_t(kMaxLine))
                        line += c;
                    else
                        overlong = true;
                    continue;
                }
                if (!line.empty() && line.back() == '\r') line.pop_back();
                Result r = overlong ? kBad : Push(line.c_str());
                if (answer) {
                    char reply[48];
                    int len = r == kQueued  ? snprintf(reply, sizeof reply, "OK %s\n", line.c_str())
                              : r == kBusy ? snprintf(reply, sizeof reply, "ERR busy\n")
                                           : snprintf(reply, sizeof reply, "ERR bad command\n");
                    if (len > 0 && write(fd, reply, size_t(len)) < 0) return;
                }
                line.clear();
                overlong = false;
            }
        }
    }

    void Accept() {
        while (WaitReadable(listenFd)) {
            int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                break;
            }
            // One client at a time: the control socket is for the administrator's own tools.
            ReadLines(c, true);
            close(c);
        }
    }
};

CommandSource::~CommandSource() { Stop(); }

CommandSource::State* CommandSource::Ensure() {
    if (!m_state) m_state = new State;
    return m_state;
}

bool CommandSource::ParseLine(const char* line, int32_t* id) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p < '0' || *p > '9') return false;
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        if (v > INT32_MAX) return false;
    }
    while (*p == ' ' || *p == '\t') ++p;
    if (*p) return false;
    *id = int32_t(v);
    return true;
}

bool CommandSource::StartReader(int fd) {
    State* s = Ensure();
    if (fd < 0 || s->stopPipe[0] < 0) return false;
    s->threads.emplace_back([s, fd] { s->ReadLines(fd, false); });
    return true;
}

bool CommandSource::StartSocket(const char* path) {
    State* s = Ensure();
    sockaddr_un addr{};
    if (!path || !*path || strlen(path) >= sizeof addr.sun_path || s->listenFd >= 0 || s->stopPipe[0] < 0)
        return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path);
    // A socket file left by an earlier run is replaced; any other kind of file is not.
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            close(fd);
            return false;
        }
        unlink(path);
    }
    mode_t old = umask(077);
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old);
    if (rc != 0 || listen(fd, 4) != 0) {
        close(fd);
        return false;
    }
    s->listenFd = fd;
    s->socketPath = path;
    s->threads.emplace_back([s] { s->Accept(); });
    return true;
}

void CommandSource::Stop() {
    if (!m_state) return;
    State* s = m_state;
    s->stop.store(true);
    if (s->stopPipe[1] >= 0) {
        char c = 1;
        (void)!write(s->stopPipe[1], &c, 1);
    }
    for (auto& t : s->threads)
        if (t.joinable()) t.join();
    if (s->listenFd >= 0) {
        close(s->listenFd);
        unlink(s->socketPath.c_str());
    }
    delete s;
    m_state = nullptr;
}

void CommandSource::SetWakeTask(ZPTaskID task) {
    State* s = Ensure();
    std::lock_guard<std::mutex> g(s->lock);
    s->wake = task;
}

bool CommandSource::Next(int32_t* id) {
    if (!m_state) return false;
    std::lock_guard<std::mutex> g(m_state->lock);
    if (m_state->queue.empty()) return false;
    *id = m_state->queue.front();
    m_state->queue.pop_front();
    return true;
}

bool CommandSource::WaitNext(int32_t* id, int timeoutMs) {
    State* s = Ensure();
    std::unique_lock<std::mutex> g(s->lock);
    if (!s->arrived.wait_for(g, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                             [s] { return !s->queue.empty(); }))
        return false;
    *id = s->queue.front();
    s->queue.pop_front();
    return true;
}
