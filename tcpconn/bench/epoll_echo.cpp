// A plain epoll line-echo server for comparison with the dispatcher's echo service: the same
// greeting and "=" + line answers, one thread, no tasks. Prints "PORTS <ipv4> <ipv6>".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

volatile sig_atomic_t gStop = 0;

int Listen(int family) {
    int s = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(s, SOMAXCONN) != 0) return -1;
    return s;
}

uint16_t PortOf(int s) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
    return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

struct Conn {
    std::string in, out;
};

void Flush(int fd, Conn& c) {
    while (!c.out.empty()) {
        ssize_t n = send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        c.out.erase(0, size_t(n));
    }
}

}  // namespace

int main() {
    std::signal(SIGTERM, [](int) { gStop = 1; });
    std::signal(SIGPIPE, SIG_IGN);
    int l4 = Listen(AF_INET), l6 = Listen(AF_INET6);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int l : {l4, l6}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = l;
        epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
    }
    std::printf("PORTS %u %u\n", PortOf(l4), PortOf(l6));
    std::fflush(stdout);
    std::unordered_map<int, Conn> conns;
    epoll_event evs[256];
    char buf[65536];
    while (!gStop) {
        int n = epoll_wait(ep, evs, 256, 200);
        for (int i = 0; i < n; i++) {
            int fd = evs[i].data.fd;
            if (fd == l4 || fd == l6) {
                for (;;) {
                    int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c < 0) break;
                    epoll_event ev{};
                    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
                    ev.data.fd = c;
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
                    Conn& cn = conns[c];
                    cn.out = "+OK echo ready\r\n";
                    Flush(c, cn);
                }
                continue;
            }
            Conn& c = conns[fd];
            bool closed = false;
            for (;;) {
                ssize_t r = recv(fd, buf, sizeof buf, 0);
                if (r > 0) {
                    c.in.append(buf, size_t(r));
                    continue;
                }
                if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
                break;
            }
            size_t pos;
            while ((pos = c.in.find('\n')) != std::string::npos) {
                size_t end = pos;
                if (end > 0 && c.in[end - 1] == '\r') end--;
                c.out += "=" + c.in.substr(0, end) + "\r\n";
                c.in.erase(0, pos + 1);
            }
            Flush(fd, c);
            if (closed) {
                close(fd);
                conns.erase(fd);
            }
        }
    }
    return 0;
}
