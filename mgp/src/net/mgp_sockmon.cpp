// The socket monitor: readiness of one socket at a time with a zero wait, and registration of
// every transport socket in the task kernel's epoll set (edge-triggered, so a socket's events
// end the kernel's idle sleep without keeping it awake).
#include <poll.h>
#include <sys/epoll.h>

#include <cstdlib>
#include <cstring>

#include "../mgp_rt.h"
#include "mgp/mgp_net.h"
#include "zp/zp_settings.h"
#include "zp/zp_task.h"

CSocketMonitor gSocketMonitor;

CSocketMonitor::~CSocketMonitor() { Stop(); }

int32_t CSocketMonitor::FindLocked(ZPSocket s) {
    for (uint32_t i = 0; i < fCount; i++)
        if (fSockets[i] == s) return int32_t(i);
    return -1;
}

int32_t CSocketMonitor::Find(ZPSocket s) {
    fLock.LockShared();
    int32_t i = FindLocked(s);
    fLock.UnlockShared();
    return i;
}

ZPErr CSocketMonitor::Add(ZPSocket s, void*) {
    fLock.LockExclusive();
    if (fCount >= fCapacity) {
        if (fCapacity == 0) fSockMon = ZPReadSettingInt("Debug", "SockMon", 0);
        uint32_t cap = fCapacity + 2000;
        ZPSocket* a = static_cast<ZPSocket*>(std::malloc(sizeof(ZPSocket) * cap));
        if (!a) {
            fLock.UnlockExclusive();
            return kMGPErrMemory;
        }
        for (uint32_t i = 0; i < cap; i++) a[i] = i < fCount ? fSockets[i] : kInvalidSocket;
        std::free(fSockets);
        fSockets = a;
        fCapacity = cap;
    }
    uint32_t at = fCount;
    fSockets[fCount++] = s;
    uint32_t count = fCount;
    fLock.UnlockExclusive();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = uint64_t(s) | (uint64_t(1) << 63);
    epoll_ctl(ZPTaskEpollFd(), EPOLL_CTL_ADD, int(s), &ev);
    if (fSockMon)
        mgp_rt::ConsolePrintf("SockMon: Added socket %lu at index %lu (count is %lu).\n", (unsigned long)(uint32_t)s,
                              (unsigned long)at, (unsigned long)count);
    return 0;
}

ZPErr CSocketMonitor::Remove(ZPSocket s) {
    fLock.LockExclusive();
    int32_t i = FindLocked(s);
    if (i < 0) {
        fLock.UnlockExclusive();
        return kMGPErrNotRegistered;
    }
    std::memmove(fSockets + i, fSockets + i + 1, sizeof(ZPSocket) * (fCount - uint32_t(i) - 1));
    fSockets[--fCount] = kInvalidSocket;
    uint32_t count = fCount;
    fLock.UnlockExclusive();
    epoll_ctl(ZPTaskEpollFd(), EPOLL_CTL_DEL, int(s), nullptr);
    if (fSockMon)
        mgp_rt::ConsolePrintf("SockMon: Removed socket %lu at index %lu (count is %lu).\n", (unsigned long)(uint32_t)s,
                              (unsigned long)i, (unsigned long)count);
    return 0;
}

uint32_t CSocketMonitor::Count() {
    fLock.LockShared();
    uint32_t c = fCount;
    fLock.UnlockShared();
    return c;
}

uint32_t CSocketMonitor::Capacity() {
    fLock.LockShared();
    uint32_t c = fCapacity;
    fLock.UnlockShared();
    return c;
}

ZPSocket CSocketMonitor::At(uint32_t index) {
    fLock.LockShared();
    ZPSocket s = index < fCapacity ? fSockets[index] : kInvalidSocket;
    fLock.UnlockShared();
    return s;
}

void CSocketMonitor::Stop() {
    fLock.LockExclusive();
    std::free(fSockets);
    fSockets = nullptr;
    fCount = fCapacity = 0;
    fLock.UnlockExclusive();
}

ZPErr CheckSocket(ZPSocket s, bool* readable, bool* writable, int32_t* error) {
    pollfd p{};
    p.fd = int(s);
    p.events = POLLIN | POLLOUT;
    int n = s < 0 ? -1 : poll(&p, 1, 0);
    if (n < 0 || (n == 1 && (p.revents & POLLNVAL))) {
        int32_t e = s < 0 || (n == 1) ? kWSAENotSock : WSAGetLastError();
        if (gSocketMonitor.Capacity() && ZPReadSettingInt("Debug", "SockMon", 0))
            mgp_rt::ConsolePrintf("MGP: SockMon error %lu on status check.\n", (unsigned long)e);
        if (readable) *readable = false;
        if (writable) *writable = false;
        if (error) *error = e;
        return e;
    }
    if (readable) *readable = (p.revents & (POLLIN | POLLHUP)) != 0;
    if (writable) *writable = (p.revents & POLLOUT) != 0;
    if (error) *error = (p.revents & POLLERR) ? kMGPErrConnection : 0;
    return 0;
}

bool CSocketMonitor::IsReadable(ZPSocket s) {
    fLock.LockShared();
    bool r = false;
    ZPErr e = CheckSocket(s, &r, nullptr, nullptr);
    fLock.UnlockShared();
    return e == 0 && r;
}

bool CSocketMonitor::IsWritable(ZPSocket s) {
    fLock.LockShared();
    bool w = false;
    ZPErr e = CheckSocket(s, nullptr, &w, nullptr);
    fLock.UnlockShared();
    return e == 0 && w;
}

int32_t CSocketMonitor::GetError(ZPSocket s) {
    fLock.LockShared();
    int32_t err = 0;
    ZPErr e = CheckSocket(s, nullptr, nullptr, &err);
    fLock.UnlockShared();
    return e ? e : err;
}
