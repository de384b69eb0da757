// A connected pair of TCP sockets on 127.0.0.1, for benchmarks that measure the bare loopback
// round trip beside the program's own protocol stack.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zrtest {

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
