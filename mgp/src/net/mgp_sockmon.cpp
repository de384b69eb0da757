// The socket monitor: readiness of one socket at a time with a zero wait, and registration of
// every transport socket in the task kernel's epoll set (edge-triggered, so a socket's events
// end the kernel's idle sleep without keeping it awake).
#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "../mgp_rt.h"
#include "mgp/mgp_net.h"
#include "zp/zp_settings.h"
#include "zp/zp_task.h"

// Ties the registered sockets to the tasks that sleep on them. Add lists a socket, gives it a wait
// table entry and puts it in the task kernel's epoll set; MonitorEvents passes the events to
// Dispatch, which records them and wakes interested tasks. Wait consumes recorded events or queues
// the current task until a wake or timeout, and Remove undoes the registration and wakes whoever
// still waits. The socket list is guarded by fLock and the wait table by gWaitLock; the methods
// take them one after the other, not nested. CheckSocket is separate: it polls the descriptor
// directly.
CSocketMonitor gSocketMonitor;

namespace {

// Who waits on which socket, and the events that came while nobody did. Sockets are removed
// from other threads too (a transport closed off the kernel thread), hence the lock.
struct tWaiter {
    uint64_t task;
    uint32_t interest;  // epoll event bits
};
struct tSocketWait {
    // Set by Dispatch; Wait clears just the bits its caller asked for, plus errors and hang-ups.
    uint32_t signalled = 0;  // events since the last wait
    std::vector<tWaiter> tasks;
    std::atomic<bool>* inputMark = nullptr;
    // What the set has reported of the socket so far (CSocketMonitor::kReported, kHungUp): kept
    // for the socket's life, since the owner that a transport change registers later (a TLS
    // start) must learn of what was reported before.
    uint8_t reported = 0;
    std::atomic<uint8_t>* reports = nullptr;
};
std::mutex gWaitLock;
// Call with gWaitLock held. Built on first use, so initialisation order among static objects does
// not matter.
std::unordered_map<ZPSocket, tSocketWait>& WaitTable() {
    static auto* t = new std::unordered_map<ZPSocket, tSocketWait>;  // outlives static destruction
    return *t;
}

// Tells the monitor's entries from others in the shared epoll set. Socket 7 is stored as
// 0x8000000000000007 and masked back to 7; a descriptor is a non-negative int, so it cannot reach
// bit 63 itself.
constexpr uint64_t kMonitorTag = uint64_t(1) << 63;
// Wait compares callers' interest bits directly with raw epoll events, so the constant must have
// the same bits.
static_assert(CSocketMonitor::kInputEvents == (EPOLLIN | EPOLLRDHUP));

void MonitorEvents(const epoll_event* events, int count) {
    for (int i = 0; i < count; i++)
        if (events[i].data.u64 & kMonitorTag)
            gSocketMonitor.Dispatch(ZPSocket(events[i].data.u64 & ~kMonitorTag), events[i].events);
}

// Errors and hang-ups concern every waiter.
uint32_t Interest(uint32_t asked) { return asked | EPOLLERR | EPOLLHUP; }

// Works on a list taken out of the table, so tasks are woken with gWaitLock released.
void WakeAll(const std::vector<tWaiter>& tasks) {
    for (const tWaiter& t : tasks) ZPTaskWake(ZPTaskID(t.task), 1);
}

}  // namespace

// The hook runs for an event on a socket that no task waits on.
void CSocketMonitor::SetEventHook(EventHook hook) { fHook = hook; }

// Updates the entry and picks the tasks under the lock, then wakes and calls hooks after releasing
// it: std::mutex is not recursive, and a hook that came back into the monitor would deadlock.
// Woken tasks stay queued here; each takes itself out at the end of Wait.
void CSocketMonitor::Dispatch(ZPSocket s, uint32_t events) {
    // Errors and hang-ups concern every waiter.
    events |= events & (EPOLLERR | EPOLLHUP) ? uint32_t(EPOLLIN | EPOLLOUT) : 0;
    std::vector<tWaiter> wake;
    bool waited = false;
    bool marked = false;  // an input mark raised that no woken task takes care of
    {
        std::lock_guard<std::mutex> g(gWaitLock);
        auto it = WaitTable().find(s);
        if (it != WaitTable().end()) {
            // An edge is not repeated while the socket stays ready, so a task that starts waiting
            // later learns of it from these bits.
            it->second.signalled |= events;
            // Bits are only added. The peer closing just its sending side (EPOLLRDHUP) already
            // counts as hung up.
            it->second.reported |= kReported | (events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP) ? kHungUp : 0);
            if (it->second.reports) it->second.reports->store(it->second.reported, std::memory_order_release);
            if (it->second.inputMark && (events & (kInputEvents | EPOLLERR | EPOLLHUP))) {
                it->second.inputMark->store(true, std::memory_order_release);
                marked = true;
            }
            // True even if no waiter wants this event: with a task waiting for input alone,
            // EPOLLOUT wakes nobody and skips the event hook, but stays in signalled.
            waited = !it->second.tasks.empty();
            for (const tWaiter& w : it->second.tasks)
                if (w.interest & events) {
                    wake.push_back(w);
                    // The woken task will read the input itself, so the mark hook is not needed;
                    // the mark stays raised.
                    if (w.interest & kInputEvents) marked = false;
                }
        }
    }
    WakeAll(wake);
    if (!waited && fHook) fHook(s);
    if (marked)
        if (MarkHook hook = fMarkHook.load(std::memory_order_acquire)) hook(s);
}

// Wakes the other tasks waiting for input on this socket after the caller took some: those bytes
// have left the socket, so no event will announce them.
void CSocketMonitor::InputTaken(ZPSocket s) {
    const uint64_t me = ZPTaskCurrent().value;
    std::vector<tWaiter> wake;
    {
        std::lock_guard<std::mutex> g(gWaitLock);
        auto it = WaitTable().find(s);
        if (it == WaitTable().end() || it->second.tasks.empty()) return;
        for (const tWaiter& w : it->second.tasks)
            if ((w.interest & kInputEvents) && w.task != me) wake.push_back(w);
    }
    WakeAll(wake);
}

void CSocketMonitor::SetMarkHook(MarkHook hook) { fMarkHook.store(hook, std::memory_order_release); }

// One interest for all sockets. The local array holds eight, so sockets past the eighth are not
// waited on.
void CSocketMonitor::Wait(const ZPSocket* sockets, int count, uint32_t micros, uint32_t interest) {
    uint32_t interests[8];
    if (count > 8) count = 8;
    for (int i = 0; i < count; i++) interests[i] = interest;
    Wait(sockets, interests, count, micros);
}

// Returns on an event, another wake or the timeout without saying which, so callers must check
// again. Outside a task, or with zero micros, it only yields and leaves recorded events alone.
void CSocketMonitor::Wait(const ZPSocket* sockets, const uint32_t* interests, int count, uint32_t micros) {
    ZPTaskID me = ZPTaskCurrent();
    if (!me || micros == 0) {
        ZPTaskYield();
        return;
    }
    bool ready = false, any = false;
    {
        std::lock_guard<std::mutex> g(gWaitLock);
        for (int i = 0; i < count; i++) {
            if (sockets[i] == kInvalidSocket) continue;
            tSocketWait& w = WaitTable()[sockets[i]];
            any = true;
            if (w.signalled & Interest(interests[i])) ready = true;
            // With signalled at 5 (EPOLLIN and EPOLLOUT) and interest in input, this leaves 4 for
            // a later writer, and the call returns without sleeping.
            w.signalled &= ~Interest(interests[i]);
        }
        // Queued under the same lock hold as the check above, so an event dispatched from another
        // thread is either seen in signalled or finds this task in the list.
        if (!ready)
            for (int i = 0; i < count; i++)
                if (sockets[i] != kInvalidSocket)
                    WaitTable()[sockets[i]].tasks.push_back({me.value, Interest(interests[i])});
    }
    if (ready) {
        ZPTaskYield();
        return;
    }
    ZPTaskYieldMicros(micros, true);
    if (!any) return;
    std::lock_guard<std::mutex> g(gWaitLock);
    for (int i = 0; i < count; i++) {
        if (sockets[i] == kInvalidSocket) continue;
        // Remove may have erased the entry during the sleep; indexing the table would create it
        // again.
        auto it = WaitTable().find(sockets[i]);
        if (it == WaitTable().end()) continue;
        auto& v = it->second.tasks;
        auto at = std::find_if(v.begin(), v.end(), [&](const tWaiter& w) { return w.task == me.value; });
        if (at != v.end()) v.erase(at);
        // The caller reads (or writes) next: what woke it is taken care of.
        it->second.signalled &= ~Interest(interests[i]);
    }
}

// Both pointers are borrowed and must stay valid until replaced or until the socket is removed.
// Dispatch writes through them under the same lock, so once this returns the previous ones are no
// longer touched. False means the socket has no entry and nothing was stored.
bool CSocketMonitor::SetInputMark(ZPSocket s, std::atomic<bool>* mark, std::atomic<uint8_t>* reports) {
    std::lock_guard<std::mutex> g(gWaitLock);
    auto it = WaitTable().find(s);
    if (it == WaitTable().end()) return false;
    it->second.inputMark = mark;
    it->second.reports = reports;
    if (reports) reports->store(it->second.reported, std::memory_order_release);
    return true;
}

int CSocketMonitor::Waiters(ZPSocket s) {
    std::lock_guard<std::mutex> g(gWaitLock);
    auto it = WaitTable().find(s);
    return it == WaitTable().end() ? 0 : int(it->second.tasks.size());
}

CSocketMonitor::~CSocketMonitor() { Stop(); }

// The caller holds fLock, shared or exclusive.
int32_t CSocketMonitor::FindLocked(ZPSocket s) {
    for (uint32_t i = 0; i < fCount; i++)
        if (fSockets[i] == s) return int32_t(i);
    return -1;
}

// The index is a snapshot: Remove shifts later sockets down.
int32_t CSocketMonitor::Find(ZPSocket s) {
    fLock.LockShared();
    int32_t i = FindLocked(s);
    fLock.UnlockShared();
    return i;
}

ZPErr CSocketMonitor::Add(ZPSocket s, void*) {
    fLock.LockExclusive();
    if (fCount >= fCapacity) {
        // Read at the first growth only, and again after Stop has reset the capacity.
        if (fCapacity == 0) fSockMon = ZPReadSettingInt("Debug", "SockMon", 0);
        uint32_t cap = fCapacity + 2000;
        ZPSocket* a = static_cast<ZPSocket*>(std::malloc(sizeof(ZPSocket) * cap));
        if (!a) {
            fLock.UnlockExclusive();
            return kMGPErrMemory;
        }
        // Unused slots hold kInvalidSocket, which At relies on for indexes between count and
        // capacity.
        for (uint32_t i = 0; i < cap; i++) a[i] = i < fCount ? fSockets[i] : kInvalidSocket;
        std::free(fSockets);
        fSockets = a;
        fCapacity = cap;
    }
    uint32_t at = fCount;
    fSockets[fCount++] = s;
    uint32_t count = fCount;
    fLock.UnlockExclusive();
    {
        std::lock_guard<std::mutex> g(gWaitLock);
        // Must come before epoll_ctl, which can report a ready socket at once. A fresh entry also
        // keeps a reused descriptor number from inheriting old events.
        WaitTable()[s] = tSocketWait();
    }
    ZPTaskSetEpollHandler(MonitorEvents);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = uint64_t(s) | kMonitorTag;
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
    // Closes the gap and keeps the order: with five sockets and i = 2, two entries move down and
    // slot 4 is cleared.
    std::memmove(fSockets + i, fSockets + i + 1, sizeof(ZPSocket) * (fCount - uint32_t(i) - 1));
    fSockets[--fCount] = kInvalidSocket;
    uint32_t count = fCount;
    fLock.UnlockExclusive();
    epoll_ctl(ZPTaskEpollFd(), EPOLL_CTL_DEL, int(s), nullptr);
    std::vector<tWaiter> wake;
    {
        std::lock_guard<std::mutex> g(gWaitLock);
        auto it = WaitTable().find(s);
        if (it != WaitTable().end()) {
            // No further event will reach these tasks, so they are woken rather than left to their
            // timeouts.
            wake.swap(it->second.tasks);
            WaitTable().erase(it);
        }
    }
    WakeAll(wake);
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

// Bounded by capacity, not count; free slots read as kInvalidSocket.
ZPSocket CSocketMonitor::At(uint32_t index) {
    fLock.LockShared();
    ZPSocket s = index < fCapacity ? fSockets[index] : kInvalidSocket;
    fLock.UnlockShared();
    return s;
}

// Frees the list and returns it to its state before the first Add. Repeating the call does no
// harm.
void CSocketMonitor::Stop() {
    fLock.LockExclusive();
    std::free(fSockets);
    fSockets = nullptr;
    fCount = fCapacity = 0;
    fLock.UnlockExclusive();
}

// The outputs may be null. A nonzero return means the socket could not be checked; a failed
// connection returns 0 and shows in *error.
ZPErr CheckSocket(ZPSocket s, bool* readable, bool* writable, int32_t* error) {
    pollfd p{};
    p.fd = int(s);
    p.events = POLLIN | POLLOUT;
    // poll ignores negative descriptors and would report no error, hence the test before it.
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
    // A hang-up counts as readable, since a read then returns without blocking.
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
