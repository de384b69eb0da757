// The loopback peer of the outbound HTTP client's fuzz targets: a listening socket made once, and
// per input a thread that writes the input on the first connection the client opens (in pieces of
// the given size), ends its side, and takes whatever the client sends until it closes; later
// connections get nothing. Stop ends the thread once the client's run is over.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "tcpconn/tcp_conn.h"

class LoopbackPeer {
  public:
    static LoopbackPeer& Get() {
        static LoopbackPeer peer;
        return peer;
    }
    uint16_t Port() const { return port_; }
    void Start(const uint8_t* data, size_t size, size_t step) {
        thread_ = std::thread([this, data, size, step] { Serve(data, size, step); });
    }
    void Stop() {
        char x = 1;
        if (write(stop_[1], &x, 1) != 1) std::abort();
        thread_.join();
        if (read(stop_[0], &x, 1) != 1) std::abort();
    }

  private:
    LoopbackPeer() {
        TCPConnInit(nullptr);
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 16) != 0 || pipe(stop_) != 0)
            std::abort();
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    // Waits for fd or the stop; false on the stop (or a failed wait).
    bool Wait(int fd) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        return poll(p, 2, -1) > 0 && !p[1].revents;
    }
    void Serve(const uint8_t* data, size_t size, size_t step) {
        bool served = false;
        while (Wait(listener_)) {
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (!served) {
                served = true;
                for (size_t at = 0; at < size; at += step)
                    if (send(fd, data + at, std::min(step, size - at), MSG_NOSIGNAL) <= 0) break;
            }
            shutdown(fd, SHUT_WR);
            char b[4096];
            while (Wait(fd) && recv(fd, b, sizeof b, 0) > 0) {
            }
            close(fd);
        }
    }

    int listener_ = -1;
    int stop_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
};
