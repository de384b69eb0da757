// A scripted HTTP server on loopback for the outbound client's tests: a thread that accepts
// connections, reads each request (its head, and a body framed by Content-Length or chunks),
// keeps it, and sends the next scripted answer. An answer may then close the connection, close
// it without a word instead of answering, or hold it open without answering (the client's time
// limit ends that). Answers are taken in order across connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hs {

struct Answer {
    std::string bytes;
    enum Then { keep, close, silentClose, hold } then = keep;
};

inline Answer Keep(std::string b) { return {std::move(b), Answer::keep}; }
inline Answer Closing(std::string b) { return {std::move(b), Answer::close}; }
// Closes as soon as the request has arrived, answering nothing.
inline Answer Silent() { return {"", Answer::silentClose}; }
// Sends the bytes and then neither answers more nor closes.
inline Answer Hold(std::string b = "") { return {std::move(b), Answer::hold}; }

class ScriptServer {
  public:
    explicit ScriptServer(std::vector<Answer> answers) : answers_(std::move(answers)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 16);
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        pipe(stopPipe_);
        thread_ = std::thread([this] { Serve(); });
    }
    ~ScriptServer() {
        char x = 1;
        (void)!write(stopPipe_[1], &x, 1);
        thread_.join();
        close(listener_);
        close(stopPipe_[0]);
        close(stopPipe_[1]);
    }
    // Replaces the answers not yet given (for answers that name the server's own port).
    void Script(std::vector<Answer> answers) {
        std::lock_guard<std::mutex> g(lock_);
        answers_ = std::move(answers);
    }
    uint16_t Port() const { return port_; }
    std::string URL(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int Accepts() const { return accepts_.load(); }
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }
    std::string Request(size_t i) {
        auto r = Requests();
        return i < r.size() ? r[i] : std::string();
    }

  private:
    // Waits for the socket or the stop; false on the stop.
    bool WaitReadable(int fd) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        for (;;) {
            if (poll(p, 2, -1) < 0) return false;
            if (p[1].revents) return false;
            if (p[0].revents) return true;
        }
    }
    // One request off the connection: false when the client closed first (or the stop came).
    bool ReadRequest(int fd, std::string& buffered, std::string* request) {
        auto more = [&]() {
            if (!WaitReadable(fd)) return false;
            char b[65536];
            ssize_t n = recv(fd, b, sizeof b, 0);
            if (n <= 0) return false;
            buffered.append(b, size_t(n));
            return true;
        };
        size_t end;
        while ((end = buffered.find("\r\n\r\n")) == std::string::npos)
            if (!more()) return false;
        std::string head = buffered.substr(0, end + 4);
        size_t bodyEnd = head.size();
        std::string lower = head;
        for (char& c : lower) c = char(tolower(uint8_t(c)));
        size_t cl = lower.find("\r\ncontent-length:");
        if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
            while ((bodyEnd = buffered.find("\r\n0\r\n\r\n", head.size() - 2)) == std::string::npos)
                if (!more()) return false;
            bodyEnd += 7;
        } else if (cl != std::string::npos) {
            size_t n = std::stoul(lower.substr(cl + 17));
            while (buffered.size() < head.size() + n)
                if (!more()) return false;
            bodyEnd = head.size() + n;
        }
        *request = buffered.substr(0, bodyEnd);
        buffered.erase(0, bodyEnd);
        return true;
    }
    static void SendAll(int fd, const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += size_t(n);
        }
    }
    void Serve() {
        for (;;) {
            if (!WaitReadable(listener_)) return;
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            accepts_++;
            std::string buffered, request;
            bool open = true;
            while (open && ReadRequest(fd, buffered, &request)) {
                {
                    std::lock_guard<std::mutex> g(lock_);
                    requests_.push_back(request);
                }
                Answer a;
                {
                    std::lock_guard<std::mutex> g(lock_);
                    if (next_ >= answers_.size()) break;
                    a = answers_[next_++];
                }
                if (a.then == Answer::silentClose) break;
                SendAll(fd, a.bytes);
                if (a.then == Answer::close) break;
                if (a.then == Answer::hold) {
                    // Until the client gives up (or the stop).
                    char b[4096];
                    while (WaitReadable(fd) && recv(fd, b, sizeof b, 0) > 0) {
                    }
                    open = false;
                }
            }
            close(fd);
        }
    }

    std::vector<Answer> answers_;
    size_t next_ = 0;
    int listener_ = -1;
    int stopPipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<int> accepts_{0};
    std::mutex lock_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace hs
