// Loopback sockets for tests and benchmarks: a listener on a port of the kernel's choosing for the
// scripted peers of the tests, and a connected pair for benchmarks that measure the bare loopback
// round trip beside the program's own protocol stack.
#pragma once

#include <cstdint>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zrtest {

// A socket listening on 127.0.0.1 at a free port (in *port), closed on exec; -1 when the machine
// gives none.
inline int LoopbackListener(int backlog, uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Fills *client and *server with the two ends of one loopback connection; false when the
// machine gives no loopback socket. The listening socket is closed before it returns.
inline bool LoopbackPair(int* client, int* server) {
    *client = *server = -1;
    int l = socket(AF_INET, SOCK_STREAM, 0);
    if (l < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &al) != 0) {
        close(l);
        return false;
    }
    *client = socket(AF_INET, SOCK_STREAM, 0);
    if (*client >= 0 && connect(*client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) *server = accept(l, nullptr, nullptr);
    close(l);
    if (*server < 0) {
        if (*client >= 0) close(*client);
        *client = -1;
        return false;
    }
    return true;
}

}  // namespace zrtest
