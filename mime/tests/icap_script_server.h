// A scripted ICAP server on loopback for the antivirus client tests: it reads whole requests
// (head, encapsulated headers, chunked body) and answers each as its script says: clean, infected
// with a violation list, 403, 500, a stream of headers, or silence.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zr_loopback.h"

namespace icaptest {

struct Request {
    std::string head;          // the ICAP head, lines with CR LF
    std::string encapsulated;  // the encapsulated HTTP headers
    std::string body;          // the decoded body
    std::vector<size_t> chunks;
    std::string lastChunkLine;  // "0" or "0; ieof"
};

class ScriptServer {
  public:
    // The answer to OPTIONS and RESPMOD; null answer: stay silent until the client goes.
    std::function<std::string(const Request&)> options = [](const Request&) {
        return std::string("ICAP/1.0 200 OK\r\nMethods: RESPMOD\r\nAllow: 204\r\nEncapsulated: null-body=0\r\n\r\n");
    };
    std::function<std::string(const Request&)> respmod = [](const Request&) {
        return std::string("ICAP/1.0 204 No Content\r\nEncapsulated: null-body=0\r\n\r\n");
    };
    bool silentRespmod = false;

    ScriptServer() {
        fd_ = zrtest::LoopbackListener(16, &port_);
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t Port() const { return port_; }
    std::vector<Request> Requests() {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }

  private:
    // Reads until the text holds `until`; false when the peer went or stop was asked.
    bool ReadUntil(int s, std::string* buf, const std::string& until) {
        while (buf->find(until) == std::string::npos) {
            if (!ReadMore(s, buf)) return false;
        }
        return true;
    }
    bool ReadMore(int s, std::string* buf) {
        for (;;) {
            if (stop_) return false;
            pollfd p{s, POLLIN, 0};
            int r = poll(&p, 1, 50);
            if (r == 0) continue;
            char tmp[65536];
            ssize_t n = recv(s, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            buf->append(tmp, size_t(n));
            return true;
        }
    }
    void Serve(int s) {
        std::string buf;
        if (!ReadUntil(s, &buf, "\r\n\r\n")) return;
        Request q;
        size_t headEnd = buf.find("\r\n\r\n") + 4;
        q.head = buf.substr(0, headEnd);
        buf.erase(0, headEnd);
        std::string answer;
        if (q.head.compare(0, 7, "OPTIONS") == 0) {
            answer = options(q);
        } else {
            size_t e = q.head.find("res-body=");
            size_t bodyAt = e == std::string::npos ? 0 : size_t(strtoul(q.head.c_str() + e + 9, nullptr, 10));
            while (buf.size() < bodyAt)
                if (!ReadMore(s, &buf)) return;
            q.encapsulated = buf.substr(0, bodyAt);
            buf.erase(0, bodyAt);
            for (;;) {
                if (!ReadUntil(s, &buf, "\r\n")) return;
                size_t eol = buf.find("\r\n");
                std::string sizeLine = buf.substr(0, eol);
                size_t n = strtoul(sizeLine.c_str(), nullptr, 16);
                buf.erase(0, eol + 2);
                if (n == 0) {
                    q.lastChunkLine = sizeLine;
                    if (!ReadUntil(s, &buf, "\r\n")) return;
                    break;
                }
                while (buf.size() < n + 2)
                    if (!ReadMore(s, &buf)) return;
                q.body.append(buf, 0, n);
                q.chunks.push_back(n);
                buf.erase(0, n + 2);
            }
            if (!silentRespmod) answer = respmod(q);
        }
        {
            std::lock_guard<std::mutex> g(lock_);
            requests_.push_back(q);
        }
        if (answer.empty()) {
            // Silence: wait until the client gives up.
            while (ReadMore(s, &buf)) {
            }
            return;
        }
        size_t off = 0;
        while (off < answer.size()) {
            ssize_t n = send(s, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += size_t(n);
        }
    }
    void Run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int s = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0) continue;
            Serve(s);
            shutdown(s, SHUT_RDWR);
            close(s);
        }
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<Request> requests_;
};

}  // namespace icaptest
