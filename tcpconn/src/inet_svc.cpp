// The service dispatcher: listener task, connection queue, handler tasks, work-request tasks
// and listener management.
#include "tcpconn/inet_svc.h"
#include "tcpconn/conn_guard.h"
#include "tcpconn/ser_ssl.h"
#include "module_log.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include "inet_svc_internal.h"
#include "tcpconn/dns.h"
#include "tcpconn/inet_svc_overflow.h"
#include "tcpconn/inet_mon.h"
#include "tcpconn/net_defence.h"
#include "tcpconn/thread_work.h"
#include "zp/zp_clock.h"
#include "zp/zp_config.h"
#include "zp/zp_log.h"
#include "zp/zp_tasklist.h"
#include "zp/zp_worker.h"
#include "zp/zp_wait.h"

struct tInetListener {
    InetSvcFactory factory = nullptr;
    uint32_t tag = 0;
    char bindAddress[kTCPBindAddressMax + 1] = {0};
    uint16_t port = 0;
    uint16_t flags = 0;
    CTCPConn* conn = nullptr;
    char* certName = nullptr;
    ZPSemaphore** workSemaphore = nullptr;
    int32_t* busy = nullptr;
    // A connection may wait: the socket had an event (or the listener is new, or its last pass
    // stopped at its limit) since the listener task last took what the socket held.
    bool eventSeen = true;
};

namespace {

enum : uint16_t { kFlagListenPool = 1, kFlagCounted = 2, kFlagStale = 4 };
constexpr int kQueueMax = 1024;
constexpr int kAcceptsPerPass = 100;
constexpr uint32_t kHandlerStack = 128 * 1024;
constexpr uint32_t kListenerStack = 65000;

struct Dispatcher {
    std::vector<tInetListener*> listeners;  // in order of addition
    std::shared_mutex listLock;             // writers: kernel-thread tasks; readers: the TLS worker too
    CInetSvc** queue = nullptr;
    int queueLen = 0;
    ZPSemaphore* sem = nullptr;
    int32_t handlers = 0;
    int32_t stopPending = 0;
    int32_t liveHandlers = 0;
    int32_t busy = 0;
    int32_t active = 0;
    ZPTaskID listenerTask;
    bool running = false;
    int32_t fullTime = 0;
    uint64_t passed = 0;
    uint64_t refused = 0;
    uint64_t passes = 0;
    // The tasks running a session now: a stop wakes them, so that sessions asleep until their
    // client writes see it at once.
    std::vector<ZPTaskID> sessionTasks;
    // From the stop until the next start: sessions end now, each with its protocol's farewell.
    bool stopping = false;
};
Dispatcher gD;

struct Overflow {
    uint32_t tag;
    InetSvcOverflowProc proc;
};
std::vector<Overflow> gOverflow;

InetSvcOverflowProc OverflowOf(uint32_t tag) {
    for (const Overflow& o : gOverflow)
        if (o.tag == tag) return o.proc;
    return nullptr;
}

InetSvcLogSink gSink = nullptr;

// The listener task's idle wait: a timed wait of the task itself, which a kick (a listening
// socket's event, new thread work, a finished send, a stop) ends through ZPTaskWake from
// whichever thread it comes. A kick that comes while the task is not waiting is remembered in
// gKicked, and the task then passes again without sleeping.
std::atomic<bool> gKicked{false};
std::atomic<uint64_t> gListenerTaskValue{0};
// A kick other than a listening socket's own event (and the end of a quiet wait) has the next
// pass look at every listener; a socket's event has it look at that listener alone, instead of
// asking every listening socket for a connection each time one of them has one.
std::atomic<bool> gSweepAll{true};

// The longest sleep: a second while connections may still wait in a listener's backlog (a pass
// that stopped early: the socket raises no new event for them), else half a minute, since
// every event that concerns the listener task kicks it.
std::atomic<bool> gBacklogLeft{false};
constexpr int kQuietListenerSeconds = 30;

void WakeListenerTask() {
    gKicked.store(true);
    if (uint64_t t = gListenerTaskValue.load()) ZPTaskWake(ZPTaskID(t), 1);
}

// Socket events that no session waits for reach the dispatcher here (on the kernel thread);
// only those of listening sockets concern the listener task.
void OnSocketEvent(ZPSocket s) {
    for (tInetListener* l : gD.listeners) {
        if (l->conn && (l->conn->ListenSocket(0) == s || l->conn->ListenSocket(1) == s)) {
            l->eventSeen = true;
            WakeListenerTask();
            return;
        }
    }
}

void ListenerSleep() {
    if (gKicked.exchange(false)) return;
    ZPTaskYieldMillis((gBacklogLeft.load() ? 1 : kQuietListenerSeconds) * 1000u, false);
    // Woken by the time limit rather than a kick: a look at every listener.
    if (!gKicked.exchange(false)) gSweepAll.store(true);
}

uint64_t Me() { return ZPTaskCurrent().value; }

char TagChar(uint32_t tag, int shift) {
    char c = char((tag >> shift) & 0xFF);
    return c ? c : ' ';
}
#define TAG4(t) TagChar(t, 24), TagChar(t, 16), TagChar(t, 8), TagChar(t, 0)

const char* EffectiveBind(const char* given) { return given ? given : GetDefaultBindAddress(); }

void FreeListener(tInetListener* l) {
    if (l->conn) {
        l->conn->Close(true, 0);
        delete l->conn;
    }
    if (l->workSemaphore && *l->workSemaphore) ZPTaskDisposeSemaphore(l->workSemaphore);
    if (l->flags & kFlagCounted) gD.active--;
    delete[] l->certName;
    delete l;
}

void CloseRefused(CTCPConn* c) {
    c->Close(true, 0);
    delete c;
}

// A free handler and a free queue place: what a new session needs.
bool HasRoom() { return gD.busy < gD.handlers && gD.queueLen < kQueueMax; }

enum class Queued { kYes, kNoRoom, kNoHandler };

// Capacity, factory and queue: the common part of a listener's and a work request's session.
Queued QueueSession(tInetListener* l, CTCPConn* c, bool fromListener) {
    if (!HasRoom()) {
        if (fromListener && c && OverflowOf(l->tag))
            InetSvcLog(1, "--No free handlers; connection handed to the service's overflow");
        else
            InetSvcLog(1, fromListener ? "--No free handlers; aborted connection"
                                       : "--No free handlers (non-listener); aborted connection");
        return Queued::kNoRoom;
    }
    if (c)
        UpdateTaskEntry(Me(), 0, 0, "Queueing %sconnection from %s:%u", c->Secure() ? "secure " : "",
                        c->GetPeerIPText(), unsigned(l->port));
    else
        UpdateTaskEntry(Me(), 0, 0, "Queueing work request");
    CInetSvc* s = l->factory ? l->factory() : nullptr;
    if (!s) {
        InetSvcLog(1, fromListener ? "--pNewHandlerProc is NULL; aborted connection"
                                   : "--pNewHandlerProc is NULL (non-listener); aborted connection");
        return Queued::kNoHandler;
    }
    s->connection = c;
    s->listener = l;
    s->serviceTag = l->tag;
    s->listenerPort = l->port;
    ZPTaskRelSemaphore(gD.sem, 1);
    gD.busy++;
    gD.queue[gD.queueLen++] = s;
    InetSvcLog(1, "--Queued connection");
    return Queued::kYes;
}

// Peers on the temporary block list (or the configured blocked list) are refused; some kinds
// are parked in the black hole, which then owns the connection (c is cleared).
bool FilterPasses(tInetListener* l, CTCPConn*& c) {
    if (!FilterAcceptedConnection(c, l->tag, InetSvcClassOfTag(l->tag))) {
        gD.refused++;
        MonitorStats().filter.countA++;
        return false;
    }
    gD.passed++;
    MonitorStats().filter.countB++;
    InetSvcLog(1, "Connection received from %s for service '%c%c%c%c'", c->GetPeerIPText(), TAG4(l->tag));
    return true;
}

void ListenerShutdown(uint64_t me) {
    ClearTaskEntry(me, 0, "Shutting down");
    CancelPendingThreadWork();
    // Ten ticks between two looks at the work that threads still hold.
    constexpr ZPWaitPause kTenTicks{.micros = 10 * 1000000 / kZPTicksPerSecond};
    (void)ZPWaitUntil(
        [] {
            if (!ThreadWorkOutstanding()) return true;
            ProcessQueuedThreadWork();
            StopSendThread();
            return !ThreadWorkOutstanding();
        },
        kTenTicks);
    // The send thread ends before the listener task does: one that outlived a stop would serve
    // the next start with a cancelled queue, or end under an item handed to it meanwhile. It
    // sees the stop within a step (its waits end on the queue's cancel or after a second).
    if (ZPWaitUntil([] { return StopSendThread(); }, kTenTicks, ZPWaitLimit{.millis = 30000}) != 0)
        InetSvcLog(0, "ListenerShutdown: the send thread did not end");
    // Running sessions end on their own; queued ones are deleted by StopInetSvc.
    (void)ZPWaitUntil([] { return gD.busy <= gD.queueLen; }, ZPWaitMillis(10, false), ZPWaitLimit{.millis = 120000});
    std::vector<tInetListener*> all;
    {
        std::unique_lock<std::shared_mutex> g(gD.listLock);
        all.swap(gD.listeners);
    }
    for (tInetListener* l : all) FreeListener(l);
    DeleteTaskEntry(me);
}

void ListenerTask(ZPTaskID) {
    uint64_t me = Me();
    AddTaskEntry(me, InetTag('L', 'S', 'T', 'N'));
    ClearTaskEntry(me, 0, "Monitoring listeners");
    while (gD.running) {
        gD.passes++;
        // Kicks from here on end the next sleep at once.
        gKicked.store(false);
        const bool sweepAll = gSweepAll.exchange(false);
        ProcessQueuedThreadWork();
        bool full = false, left = false;
        for (size_t i = 0; i < gD.listeners.size() && gD.running; i++) {
            tInetListener* l = gD.listeners[i];
            if (!(l->flags & kFlagCounted)) {
                l->flags |= kFlagCounted;
                gD.active++;
            }
            if (!sweepAll && !l->eventSeen) continue;
            l->eventSeen = false;
            int k = 0;
            for (; k < kAcceptsPerPass; k++) {
                CTCPConn* c = l->conn ? l->conn->Listen() : nullptr;
                if (!c) break;
                if (!FilterPasses(l, c)) {
                    // Told why in the service's words, and logged, unless the black hole took it.
                    if (c) InetSvcRefuseBlocked(c, l->tag);
                    ClearTaskEntry(me, l->port, "Monitoring listeners");
                    continue;
                }
                Queued queued = QueueSession(l, c, true);
                bool goOn = queued == Queued::kYes;
                if (!goOn) {
                    // Only a refusal for room goes to the overflow; a session that could not be
                    // made is closed.
                    InetSvcOverflowProc proc = queued == Queued::kNoRoom ? OverflowOf(l->tag) : nullptr;
                    if (proc)
                        proc(c, l);
                    else
                        CloseRefused(c);
                }
                ClearTaskEntry(me, l->port, "Monitoring listeners");
                if (!goOn) {
                    left = true;
                    l->eventSeen = true;
                    break;
                }
            }
            if (k == kAcceptsPerPass) {
                full = true;
                l->eventSeen = true;
            }
        }
        if (!gD.running) break;
        gBacklogLeft.store(left);
        if (full)
            ZPTaskYield();
        else
            ListenerSleep();
    }
    ListenerShutdown(me);
    gListenerTaskValue.store(0);
    gD.listenerTask = ZPTaskID();
}

// What a session's peer is told when the session's task runs out of memory: the protocol's
// answer for a failure of the server, for the line protocols that have one.
const char* OutOfMemoryAnswer(uint32_t tag) {
    switch (tag) {
        case InetTag('P', 'O', 'P', '3'):
        case InetTag('P', 'O', 'P', 'S'): return "-ERR [SYS/TEMP] Out of memory, the session ends\r\n";
        case InetTag('I', 'M', 'A', 'P'):
        case InetTag('I', 'M', 'P', 'S'): return "* BYE Out of memory, the session ends\r\n";
        case InetTag('S', 'C', 'o', 'n'):
        case InetTag('S', 'S', 'u', 'b'): return "421 4.3.0 Out of memory, closing the connection\r\n";
        case InetTag('F', 'T', 'P', ' '): return "421 Out of memory, closing the control connection.\r\n";
        default: return nullptr;
    }
}

// Runs one session. Memory running out inside it ends that session alone: its peer gets the
// protocol's answer where there is one, the log a line, and the handler goes on serving.
void RunSession(CInetSvc* s, uint32_t tag) {
    try {
        s->Run(ZPTaskCurrent());
        return;
    } catch (const std::bad_alloc&) {
    }
    try {
        InetSvcLog(0, "Out of memory in a session of service '%c%c%c%c' from %s: the session ends", TAG4(tag),
                   s->connection ? s->connection->GetPeerIPText() : "-");
        const char* answer = OutOfMemoryAnswer(tag);
        if (answer && s->connection) s->connection->Send(answer, uint32_t(strlen(answer)));
    } catch (const std::bad_alloc&) {
        // Not even the line could be written: the session still ends alone.
    }
}

void HandlerTask(ZPTaskID) {
    uint64_t me = Me();
    gD.liveHandlers++;
    AddTaskEntry(me, InetTag('I', 'S', 'v', 'c'));
    while (gD.running && gD.stopPending == 0) {
        ClearTaskEntry(me, 0, "Waiting for queued connection");
        if (!ZPTaskAcqSemaphore(gD.sem, 1, true)) break;
        if (gD.stopPending > 0) break;
        if (gD.queueLen == 0) {
            ZPTaskYieldMillis(10, false);
            continue;
        }
        CInetSvc* s = gD.queue[0];
        gD.queueLen--;
        std::memmove(gD.queue, gD.queue + 1, sizeof(CInetSvc*) * size_t(gD.queueLen));
        uint32_t tag = s->GetSessionServiceTag();
        AddTaskEntry(me, tag);
        SetBytesXFerredCB(me, [](void* d) { return static_cast<CInetSvc*>(d)->GetBytesTransferred(); }, s);
        if (s->connection) {
            InetSvcLog(1, "Processing queued connection from %s for service '%c%c%c%c'",
                       s->connection->GetPeerIPText(), TAG4(tag));
            ZPIPAddr peer;
            s->connection->GetPeerAddr(&peer);
            ResetTaskEntry(me, peer, s->listenerPort, 0, 0, "Processing queued connection");
        } else {
            InetSvcLog(1, "Processing queued connection for service '%c%c%c%c'", TAG4(tag));
            ClearTaskEntry(me, 0, "Processing queued connection");
        }
        if (gD.running) {
            try {
                gD.sessionTasks.push_back(ZPTaskCurrent());
            } catch (const std::bad_alloc&) {
            }
            RunSession(s, tag);
            auto self = std::find(gD.sessionTasks.begin(), gD.sessionTasks.end(), ZPTaskCurrent());
            if (self != gD.sessionTasks.end()) gD.sessionTasks.erase(self);
            SetBytesXFerredCB(me, nullptr, nullptr);
            InetSvcLog(1, "Done processing connection");
        }
        delete s;
        gD.busy--;
        // The session's deep stack pages go back: a thousand handlers that each served one
        // connection would otherwise hold them until the program ends. Each give-back flushes
        // the page tables of every processor the program runs on, so it waits for the kernel's
        // next quiet moment: under a load of short connections none is made between them.
        ZPTaskTrimStackWhenIdle();
        AddTaskEntry(me, InetTag('I', 'S', 'v', 'c'));
    }
    if (gD.stopPending > 0) gD.stopPending--;
    DeleteTaskEntry(me);
    gD.liveHandlers--;
}

void WorkRequestTask(ZPTaskID) {
    tInetListener* l = static_cast<tInetListener*>(ZPTaskOwnerData(ZPTaskID()));
    uint64_t me = Me();
    AddTaskEntry(me, l->tag);
    gD.active++;
    while (gD.running && *l->workSemaphore) {
        ClearTaskEntry(me, 0, "Monitoring work semaphore");
        if (!ZPTaskAcqSemaphore(*l->workSemaphore, 1, true)) break;
        if (!gD.running) break;
        InetSvcLog(1, "Work request received for service '%c%c%c%c'", TAG4(l->tag));
        QueueSession(l, nullptr, false);
    }
    ClearTaskEntry(me, 0, "Shutting down");
    (void)ZPWaitUntil([l] { return *l->busy <= 0; }, ZPWaitMillis(10, false));
    delete l;
    gD.active--;
    DeleteTaskEntry(me);
}

bool SameAddress(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

ZPErr AddListenerCommon(InetSvcFactory factory, const char* bindAddress, uint16_t port, uint32_t tag, int listenPool,
                        const char* certName, uint16_t disableFlags) {
    tInetListener* l = new (std::nothrow) tInetListener;
    if (!l) return kInetErrMemory;
    l->factory = factory;
    l->tag = tag;
    const char* bind = EffectiveBind(bindAddress);
    std::snprintf(l->bindAddress, sizeof l->bindAddress, "%s", bind);
    l->port = port;
    l->flags = listenPool ? kFlagListenPool : 0;
    l->conn = new (std::nothrow) CTCPConn;
    if (!l->conn) {
        delete l;
        return kInetErrMemory;
    }
    if (certName && *certName) {
        size_t n = std::strlen(certName);
        l->certName = new (std::nothrow) char[n + 1];
        if (!l->certName) {
            FreeListener(l);
            return kInetErrMemory;
        }
        std::memcpy(l->certName, certName, n + 1);
        l->conn->SetCertName(l->certName);
    }
    for (int i = 0; i < 5; i++) l->conn->SetTLSDisable(i, (disableFlags >> i) & 1);
    ZPErr r = l->conn->CreateListener(port, listenPool ? 1 : 0, bindAddress ? l->bindAddress : nullptr);
    if (r) {
        FreeListener(l);
        return r;
    }
    {
        std::unique_lock<std::shared_mutex> g(gD.listLock);
        gD.listeners.push_back(l);
    }
    InetSvcKickListener();
    return 0;
}

}  // namespace

// ---- module state shared with the thread work ----------------------------------------------

bool InetSvcRunningFlag() { return gD.running; }
ZPTaskID InetSvcListenerTask() { return gD.listenerTask; }

void InetSvcKickListener() {
    gSweepAll.store(true);
    WakeListenerTask();
}

// ---- logging ---------------------------------------------------------------------------------------

void InetSvcSetLogSink(InetSvcLogSink sink) { gSink = sink; }

void InetSvcLog(int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    ModuleLogToSink(kLogInetSvc, gSink, level, format, ap);
    va_end(ap);
}

// ---- sessions --------------------------------------------------------------------------------------

CInetSvc::~CInetSvc() {
    delete connection;
    connection = nullptr;
}

uint64_t CInetSvc::GetBytesTransferred() {
    return connection ? connection->BytesReceived() + connection->BytesSent() : 0;
}

uint32_t CInetSvc::GetSessionServiceTag() const { return serviceTag; }

int32_t InetSvcClassOfTag(uint32_t tag) {
    switch (tag) {
        case InetTag('S', 'C', 'o', 'n'):
        case InetTag('S', 'S', 'u', 'b'): return 1;
        case InetTag('H', 'T', 'T', 'P'):
        case InetTag('H', 'T', 'P', 'S'): return 2;
        case InetTag('F', 'T', 'P', ' '): return 4;
        case InetTag('P', 'O', 'P', '3'):
        case InetTag('P', 'O', 'P', 'S'): return 8;
        case InetTag('I', 'M', 'A', 'P'):
        case InetTag('I', 'M', 'P', 'S'): return 16;
        case InetTag('L', 'D', 'A', 'P'):
        case InetTag('L', 'D', 'P', 'S'): return 32;
        default: return -1;
    }
}

// ---- connections without a free handler ------------------------------------------------------------

void SetInetSvcOverflow(uint32_t tag, InetSvcOverflowProc proc) {
    for (auto it = gOverflow.begin(); it != gOverflow.end(); ++it) {
        if (it->tag == tag) {
            gOverflow.erase(it);
            break;
        }
    }
    if (proc) {
        try {
            gOverflow.push_back({tag, proc});
        } catch (const std::bad_alloc&) {
        }
    }
}

uint32_t InetSvcListenerTag(const tInetListener* listener) { return listener ? listener->tag : 0; }

bool InetSvcOfferHeld(const tInetListener* listener, CTCPConn* conn) {
    if (!gD.running || !conn || !HasRoom()) return false;
    // The listener may have been removed while its connection was held.
    tInetListener* l = nullptr;
    for (tInetListener* x : gD.listeners)
        if (x == listener) l = x;
    if (!l) return false;
    return QueueSession(l, conn, true) == Queued::kYes;
}

// ---- module start and stop ---------------------------------------------------------------------------

ZPErr InitInetSvc(int32_t n, int32_t fullTime) {
    ZPErr result = 0;
    if (!gD.queue) {
        gD.queueLen = 0;
        gD.queue = new (std::nothrow) CInetSvc*[kQueueMax];
        if (!gD.queue) return kInetErrMemory;
    }
    if (!gD.sem) {
        gD.sem = ZPTaskNewSemaphore(0);
        if (!gD.sem) return kInetErrMemory;
    }
    if (n < 0) n = 0;
    gD.running = true;
    gD.stopping = false;
    // The resolver's query task waits for the dispatcher to come up before it takes queries.
    DNSWakeQueueTask();
    int32_t h = gD.handlers;
    if (h < n) {
        int32_t s = gD.stopPending;
        if (s >= n - h) {
            gD.stopPending -= n - h;
            ZPTaskAcqSemaphore(gD.sem, n - h, false);
            gD.handlers = n;
        } else if (s > 0) {
            gD.handlers += s;
            ZPTaskAcqSemaphore(gD.sem, s, false);
            gD.stopPending = 0;
        }
        while (gD.handlers < n) {
            ZPTaskID t = ZPTaskCreate(kHandlerStack, HandlerTask, nullptr);
            if (!t) {
                result = kInetErrMemory;
                break;
            }
            ZPTaskSetName(t, "InetSvc handler");
            gD.handlers++;
        }
    } else if (h > n) {
        gD.stopPending += h - n;
        ZPTaskRelSemaphore(gD.sem, h - n);
        gD.handlers = n;
    }
    gD.fullTime = fullTime;
    if (!gD.listenerTask) {
        ZPTaskID t = ZPTaskCreate(kListenerStack, ListenerTask, nullptr);
        if (!t) return kInetErrMemory;
        ZPTaskSetName(t, "InetSvc listener");
        gD.listenerTask = t;
        gSweepAll.store(true);
        gListenerTaskValue.store(t.value);
        TCPSetSocketEventHook(OnSocketEvent);
    }
    return result;
}

bool StopInetSvc() {
    if (!gD.stopping) {
        // Every running session is told once: its stream reports the stop (InetSvcStopping) and
        // a session asleep until its client writes wakes now instead.
        gD.stopping = true;
        for (ZPTaskID t : gD.sessionTasks) ZPTaskWake(t, 0);
    }
    gD.running = false;
    // The resolver's query task ends with the dispatcher.
    DNSWakeQueueTask();
    if (gD.handlers > 0) {
        gD.stopPending += gD.handlers;
        if (gD.sem) ZPTaskRelSemaphore(gD.sem, gD.handlers);
        gD.handlers = 0;
    }
    InetSvcKickListener();
    if (gD.active || gD.stopPending || gD.listenerTask || gD.liveHandlers) return false;
    // A reload that was still adding listeners when the listener task closed its list leaves
    // them here: nothing would accept on them, close them or free them.
    std::vector<tInetListener*> late;
    {
        std::unique_lock<std::shared_mutex> g(gD.listLock);
        late.swap(gD.listeners);
    }
    for (tInetListener* l : late) FreeListener(l);
    TCPSetSocketEventHook(nullptr);
    if (gD.sem) ZPTaskDisposeSemaphore(&gD.sem);
    while (gD.queueLen > 0) {
        delete gD.queue[--gD.queueLen];
        gD.busy--;
    }
    delete[] gD.queue;
    gD.queue = nullptr;
    gKicked.store(false);
    // Every session has ended: streams made from now on (tests, a later start) are not told.
    gD.stopping = false;
    return true;
}

bool IsServiceRunning() { return gD.running; }
bool InetSvcStopping() {
    if (!gD.stopping) return false;
    ZPTaskID me = ZPTaskCurrent();
    return std::find(gD.sessionTasks.begin(), gD.sessionTasks.end(), me) != gD.sessionTasks.end();
}
int32_t InetSvcFullTime() { return gD.fullTime; }

// ---- listener management ---------------------------------------------------------------------------

ZPErr AddListener(InetSvcFactory factory, const char* bindAddress, uint16_t port, uint32_t tag, int listenPool) {
    return AddListenerCommon(factory, bindAddress, port, tag, listenPool, nullptr, 0);
}

ZPErr AddSecureListener(InetSvcFactory factory, const char* bindAddress, uint16_t port, uint32_t tag, int listenPool,
                        const char* certName, uint16_t disableFlags) {
    return AddListenerCommon(factory, bindAddress, port, tag, listenPool, certName, disableFlags);
}

ZPErr RefreshListener(const char* bindAddress, uint16_t port, uint32_t tag, const char* certName) {
    const char* bind = EffectiveBind(bindAddress);
    ZPErr result = kInetErrNoListener;
    for (tInetListener* l : gD.listeners) {
        if (!SameAddress(l->bindAddress, bind) || (port && l->port != port)) continue;
        result = kInetErrOtherService;
        if (tag && l->tag != tag) continue;
        result = kInetErrOtherCert;
        bool match = (certName && !*certName) || (!certName && !l->certName) ||
                     (certName && l->certName && strcasecmp(certName, l->certName) == 0);
        if (!match) continue;
        l->flags &= uint16_t(~kFlagStale);
        result = 0;
    }
    return result;
}

ZPErr RemoveListener(const char* bindAddress, uint16_t port) {
    const char* bind = EffectiveBind(bindAddress);
    std::vector<tInetListener*> gone;
    {
        std::unique_lock<std::shared_mutex> g(gD.listLock);
        for (size_t i = 0; i < gD.listeners.size();) {
            tInetListener* l = gD.listeners[i];
            if ((!*bind || SameAddress(l->bindAddress, bind)) && l->port == port) {
                gone.push_back(l);
                gD.listeners.erase(gD.listeners.begin() + long(i));
            } else {
                i++;
            }
        }
    }
    for (tInetListener* l : gone) FreeListener(l);
    return gone.empty() ? kInetErrNoListener : 0;
}

void MarkAllListenersStale() {
    for (tInetListener* l : gD.listeners) l->flags |= kFlagStale;
}

void ClearStaleMarks() {
    for (tInetListener* l : gD.listeners) l->flags &= uint16_t(~kFlagStale);
}

ZPErr MarkListenerStale(const char* bindAddress, uint16_t port) {
    ZPErr r = kInetErrNoListener;
    for (tInetListener* l : gD.listeners) {
        bool addr = !bindAddress || !*bindAddress || !l->bindAddress[0] || SameAddress(l->bindAddress, bindAddress);
        if (addr && l->port == port) {
            l->flags |= kFlagStale;
            r = 0;
        }
    }
    return r;
}

void RemoveStaleListeners() {
    std::vector<tInetListener*> gone;
    {
        std::unique_lock<std::shared_mutex> g(gD.listLock);
        for (size_t i = 0; i < gD.listeners.size();) {
            if (gD.listeners[i]->flags & kFlagStale) {
                gone.push_back(gD.listeners[i]);
                gD.listeners.erase(gD.listeners.begin() + long(i));
            } else {
                i++;
            }
        }
    }
    for (tInetListener* l : gone) FreeListener(l);
}

void* FindListenerTLSContext(uint32_t tag, const char* certName) {
    if (!certName) return nullptr;
    std::shared_lock<std::shared_mutex> g(gD.listLock);
    for (tInetListener* l : gD.listeners) {
        if (l->tag != tag || !l->certName || strcasecmp(l->certName, certName) != 0 || !l->conn) continue;
        if (auto* t = dynamic_cast<CSerTCPSSL*>(l->conn->Driver())) return t->Context();
        return nullptr;
    }
    return nullptr;
}

ZPTaskID StartWorkRequestTask(InetSvcFactory factory, ZPSemaphore** semaphore, int32_t* busy, uint32_t tag) {
    if (!semaphore || !*semaphore || !busy) return ZPTaskID();
    tInetListener* l = new (std::nothrow) tInetListener;
    if (!l) return ZPTaskID();
    l->factory = factory;
    l->tag = tag;
    l->workSemaphore = semaphore;
    l->busy = busy;
    ZPTaskID t = ZPTaskCreate(kListenerStack, WorkRequestTask, l);
    if (!t) delete l;
    return t;
}

uint16_t InetSvcListenerPort(uint32_t tag, const char* bindAddress) {
    const char* bind = EffectiveBind(bindAddress);
    for (tInetListener* l : gD.listeners)
        if (l->tag == tag && SameAddress(l->bindAddress, bind) && l->conn) return l->conn->ListeningPort();
    return 0;
}

void InetSvcGetStats(InetSvcStats* out) {
    out->handlers = gD.handlers;
    out->stopPending = gD.stopPending;
    out->liveHandlers = gD.liveHandlers;
    out->busy = gD.busy;
    out->queued = gD.queueLen;
    out->active = gD.active;
    out->listeners = int32_t(gD.listeners.size());
    out->passed = gD.passed;
    out->refused = gD.refused;
    out->listenerPasses = gD.passes;
    out->listenerRunning = bool(gD.listenerTask);
}

bool InetSvcRefuseClearLogins() {
    int16_t v = 0;
    GetCfgShort(nullptr, &v, kCfgFormMain, kCfgRefuseClearLogins, 0);
    return v != 0;
}
