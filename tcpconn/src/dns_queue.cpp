// The resolver's request queue and its one query task: sends every query to the configured
// name servers, matches each answer to its request by id, server and question, resends after
// a time-out, moves on to the next server, and wakes the waiting caller.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <new>
#include <unordered_set>

#include "dns_internal.h"
#include "module_log.h"
#include "tcpconn/inet_addr.h"
#include "tcpconn/inet_svc.h"
#include "zp/zp_clock.h"
#include "zp/zp_random.h"
#include "zp/zp_tasklist.h"
#include "zp/zp_wait.h"

DNSSettings gDNS = {{}, {}, 0, 100, 3, 7200, 100, 200, 53, false, false};
bool DNSResolverActive = false;

namespace {

struct UDPQueueEntry {
    uint32_t id;
    int32_t server;  // -1 before the first choice, 3 when none is left
    bool sent;
    uint32_t sendTime;
    uint32_t receiveTime;
    bool finished;
    int32_t tries;
    int32_t result;
    bool acceptNameError;
    DNSRequest* request;
    char qname[kDNSNameMax + 1];  // the question, to match the answer's
    uint16_t qtype;
};

std::list<UDPQueueEntry*> gQueue;
std::unordered_set<uint16_t> gIDs;  // query ids in use
CUDPSocket* gSocket[3] = {};
ZPTaskID gTask;
bool gTaskRunning = false;
bool gStopTask = false;
bool gLurking = false;  // the task sleeps on an empty queue
bool gTaskCreated = false;  // created and not yet ended (it may not have run yet)

uint32_t Now32() { return uint32_t(ZPMicroseconds()); }

void CloseSockets() {
    for (auto& s : gSocket) {
        delete s;
        s = nullptr;
    }
}

int32_t NextServer(UDPQueueEntry* e) {
    if (e->server < -1 || e->server > 2) e->server = -1;
    for (int i = e->server + 1; i < 3; i++) {
        if (gDNS.slotUsed[i] && !IPAddrIsAny(gDNS.server[i])) return e->server = i;
    }
    return e->server = 3;
}

int32_t FireOffPacket(UDPQueueEntry* e) {
    if (!DNSResolverIsActive() || !e->request || e->server < 0 || e->server > 2 ||
        IPAddrIsAny(gDNS.server[e->server]) || e->request->length == 0 || e->request->length > kDNSMessageMax)
        return -1;
    CUDPSocket*& s = gSocket[e->server];
    if (!s) {
        s = new (std::nothrow) CUDPSocket(DNSIdleCallback);
        if (!s) return -1;
        int32_t err = s->Open(gDNS.server[e->server], gDNS.port);
        if (err != 0) {
            delete s;
            s = nullptr;
            return err;
        }
    }
    e->sendTime = Now32();
    if (e->sendTime == 0) e->sendTime = 1;
    return s->Send(e->request->message, size_t(e->request->length));
}

void EndEntry(UDPQueueEntry* e, int32_t result) {
    e->sendTime = 0;
    e->result = result;
    e->finished = true;
}

void Deliver(UDPQueueEntry* e, const uint8_t* data, size_t len) {
    DNSRequest* r = e->request;
    std::memcpy(r->message, data, len);
    r->length = len;
    r->result = 0;
    r->answerTime = (e->receiveTime - e->sendTime) / 1000;
    DNSRetireQueryID(uint16_t(e->id));
    ZPTaskRelSemaphore(r->semaphore, 1);
    delete e;
    ZPTaskYield();
}

// The answer matches an entry only when the id, the server it came from and the question
// (name, type and class) all agree with the query: a guessed id alone is not enough.
UDPQueueEntry* TakeMatching(uint16_t id, int slot, const uint8_t* data, size_t len) {
    DNSMessageReader reader(data, len);
    char name[kDNSNameMax + 1];
    uint16_t type = 0, rclass = 0;
    bool question = DNSReadQuestion(&reader, name, sizeof name, &type, &rclass);
    for (auto it = gQueue.begin(); it != gQueue.end(); ++it) {
        UDPQueueEntry* e = *it;
        if (uint16_t(e->id) != id) continue;
        if (e->server != slot || e->finished || !question || reader.QDCount() != 1 || type != e->qtype ||
            rclass != kDNSClassIN || strcasecmp(name, e->qname) != 0) {
            DNSLog(2, "QueueTask: ID=%d from server %d does not match its query, dropped", id, slot);
            return nullptr;
        }
        gQueue.erase(it);
        return e;
    }
    return nullptr;
}

void SetStatus(const char* text, int32_t datum = 0) {
    UpdateTaskEntry(gTask.value, datum, 0, "%s", text);
}

bool CheckActive(int place, int32_t outstanding[3]) {
    if (DNSResolverIsActive() && !gStopTask) return true;
    SetStatus("Going inactive");
    DNSLog(5, "QueueTask: going inactive (%d)", place);
    AbortAllRequests();
    outstanding[0] = outstanding[1] = outstanding[2] = 0;
    return false;
}

// Sends an entry (first send, or again at once after a failure).
void SendEntry(UDPQueueEntry* e, int32_t outstanding[3]) {
    e->sent = true;
    for (int guard = 0; guard < 64; guard++) {
        int32_t rc = FireOffPacket(e);
        if (rc == 0) {
            e->tries = 1;
            outstanding[e->server]++;
            return;
        }
        if (rc == -1) {
            DNSLog(0, "QueueTask: FireOffPacket[%d] failed", e->server);
            if (NextServer(e) == 3) return EndEntry(e, kUDPErrTimeout);
            e->tries = 1;
            continue;
        }
        e->result = rc;
        if (++e->tries >= gDNS.retries) {
            if (NextServer(e) == 3) return EndEntry(e, rc);
            e->tries = 1;
        }
    }
    EndEntry(e, e->result ? e->result : -1);
}

void ReceivePass(int32_t outstanding[3]) {
    int32_t sum = outstanding[0] + outstanding[1] + outstanding[2];
    int32_t junkLeft = 32;
    uint8_t buf[kDNSMessageMax];
    while (sum > 0) {
        for (int slot = 0; slot < 3 && sum > 0; slot++) {
            if (outstanding[slot] <= 0) continue;
            if (!CheckActive(4, outstanding)) return;
            size_t len = 0;
            int32_t rc = gSocket[slot] ? gSocket[slot]->Receive(gDNS.timeoutTenths, buf, &len) : kUDPErrTimeout;
            // A datagram that answers nothing of ours (forged, late or duplicated) does not use up
            // the wait for the real answer, up to a bound so that a flood cannot hold the task.
            auto junk = [&]() {
                if (junkLeft > 0) {
                    junkLeft--;
                    return;
                }
                outstanding[slot]--;
                sum--;
            };
            if (rc == 0 && len >= kDNSHeaderSize && !(buf[2] & kDNSFlagQR)) {
                junk();
                continue;
            }
            bool counted = false;
            if (rc != 0 || len < kDNSHeaderSize) {
                outstanding[slot]--;
                sum--;
                counted = true;
            }
            if (rc == kUDPErrTimeout) DNSLog(3, "QueueTask: GetPacket[%d] timed out", slot);
            if (rc != 0 || len < kDNSHeaderSize) continue;
            uint16_t id;
            std::memcpy(&id, buf, 2);
            int rcode = buf[3] & kDNSFlagRCode;
            bool aa = buf[2] & kDNSFlagAA;
            DNSLog(2, "QueueTask: ID=%d, ndx=%d, RCode=%d, Ans=%u, Resp=%d, AA=%d, Trunc=%d", id, slot, rcode,
                   unsigned((buf[6] << 8) | buf[7]), (buf[2] & kDNSFlagQR) ? 1 : 0, aa ? 1 : 0,
                   (buf[2] & kDNSFlagTC) ? 1 : 0);
            UDPQueueEntry* e = TakeMatching(id, slot, buf, len);
            if (!e) {
                junk();
                continue;
            }
            if (!counted) {
                outstanding[slot]--;
                sum--;
            }
            e->receiveTime = Now32();
            bool moveOn = (rcode == kDNSRCodeNameErr && !aa && !e->acceptNameError) || rcode == kDNSRCodeServFail ||
                          rcode == kDNSRCodeNotImp || rcode == kDNSRCodeRefused;
            if (moveOn && NextServer(e) != 3) {
                gQueue.push_back(e);
                SendEntry(e, outstanding);
                sum = outstanding[0] + outstanding[1] + outstanding[2];
                continue;
            }
            Deliver(e, buf, len);
        }
        if (!CheckActive(5, outstanding)) return;
        ZPTaskYield();
        int32_t now = outstanding[0] + outstanding[1] + outstanding[2];
        if (now != sum) {
            DNSLog(1, "packet count error: cnt=%d, [%d,%d,%d]", sum, outstanding[0], outstanding[1], outstanding[2]);
            sum = now;
        }
    }
}

void RunCycle(int32_t outstanding[3]) {
    // Send pass.
    for (auto it = gQueue.begin(); it != gQueue.end(); ++it) {
        if (!CheckActive(2, outstanding)) return;
        UDPQueueEntry* e = *it;
        if (!e->sent) {
            if (NextServer(e) == 3) {
                e->sent = true;
                EndEntry(e, -1);
                continue;
            }
            SetStatus("Processing request", int32_t(gQueue.size()));
            SendEntry(e, outstanding);
        } else if (!e->finished && e->server >= 0 && e->server <= 2 && outstanding[e->server] == 0) {
            e->result = kUDPErrTimeout;
            if (e->tries++ >= gDNS.retries) {
                if (NextServer(e) == 3) {
                    EndEntry(e, kUDPErrTimeout);
                    continue;
                }
                e->tries = 1;
            }
            int32_t rc = FireOffPacket(e);
            if (rc == 0) {
                outstanding[e->server]++;
            } else if (rc == -1) {
                if (NextServer(e) == 3)
                    EndEntry(e, kUDPErrTimeout);
                else
                    e->tries = 1;
            } else {
                e->result = rc;
            }
        }
    }
    if (!CheckActive(3, outstanding)) return;
    ReceivePass(outstanding);
    // New random local ports for the next cycle.
    CloseSockets();
    // Sweep.
    for (auto it = gQueue.begin(); it != gQueue.end();) {
        UDPQueueEntry* e = *it;
        if (e->sent && e->finished && e->request) {
            e->request->result = e->result;
            DNSRetireQueryID(uint16_t(e->id));
            ZPTaskRelSemaphore(e->request->semaphore, 1);
            it = gQueue.erase(it);
            delete e;
            ZPTaskYield();
            it = gQueue.begin();  // the queue may have changed during the yield
            continue;
        }
        ++it;
    }
}

// Asleep until DNSWakeQueueTask, unless there is something to do: a wake is only taken by a
// sleeping task, so the look and the sleep come without a yield between them. The bound is only
// the longest sleep the kernel takes.
void Lurk(bool dispatcherRunning) {
    const bool running = gDNS.ignoreDispatcher || IsServiceRunning();
    if (gStopTask || running != dispatcherRunning || (running && !gQueue.empty())) return;
    gLurking = true;
    ZPTaskYieldMillis(600000, true);
    gLurking = false;
}

void QueueTask(ZPTaskID) {
    gTask = ZPTaskCurrent();
    AddTaskEntry(gTask.value, uint32_t('D') << 24 | uint32_t('N') << 16 | uint32_t('S') << 8 | 'r');
    SetStatus("Begin Queue task");
    gTaskRunning = true;
    int32_t outstanding[3] = {0, 0, 0};
    // Start-up sets the resolver up before the service dispatcher runs: the task waits for the
    // dispatcher to come up and ends when it stops.
    bool sawDispatcher = false;
    for (;;) {
        bool running = gDNS.ignoreDispatcher || IsServiceRunning();
        if (gStopTask || (!running && sawDispatcher)) break;
        if (!running) {
            AbortAllRequests();
            // The dispatcher's start (DNSWakeQueueTask) or the stop wakes it.
            Lurk(false);
            continue;
        }
        sawDispatcher = true;
        while (!gQueue.empty() && !gStopTask) {
            if (!CheckActive(1, outstanding)) break;
            RunCycle(outstanding);
        }
        if (gQueue.empty()) {
            if (!gIDs.empty()) DNSLog(6, "DNSRequest ID list has %d items", int(gIDs.size()));
            gIDs.clear();
            if (gLogModules[kLogTaskList].level > 4) SetStatus("Lurking");
            // A new request, the resolver going inactive, the dispatcher's stop or the task's
            // stop wakes it (DNSWakeQueueTask): nothing is due until then.
            Lurk(true);
        }
    }
    AbortAllRequests();
    CloseSockets();
    DeleteTaskEntry(gTask.value);
    gTaskRunning = false;
    gTaskCreated = false;
    gTask = ZPTaskID();
}

}  // namespace

// ---- ids and logging --------------------------------------------------------------------------

uint16_t DNSNewQueryID() {
    uint16_t id = 0;
    for (;;) {
        if (!ZPRandomSecureBytes(&id, sizeof id)) id = uint16_t(ZPRandomSecure32());
        if (id != 0 && !gIDs.count(id)) break;
    }
    gIDs.insert(id);
    return id;
}

void DNSRetireQueryID(uint16_t id) { gIDs.erase(id); }

bool DNSLogOn(int level) { return gLogModules[kLogResolver].level >= level; }

namespace {
DNSLogSink gSink = nullptr;
}

void DNSSetLogSink(DNSLogSink sink) { gSink = sink; }

void DNSLogV(int level, const char* fmt, va_list ap) {
    if (!DNSLogOn(level)) return;
    ModuleLogToSink(kLogResolver, gSink, level, fmt, ap);
}

void DNSLog(int level, const char* fmt, ...) {
    if (!DNSLogOn(level)) return;
    va_list ap;
    va_start(ap, fmt);
    DNSLogV(level, fmt, ap);
    va_end(ap);
}

std::string DNSEscape(const char* text) {
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; p++) {
        if (*p < 0x20 || *p >= 0x7F || *p == '\\') {
            char b[5];
            std::snprintf(b, sizeof b, "\\x%02X", *p);
            out += b;
        } else {
            out += char(*p);
        }
    }
    return out;
}

uint32_t DNSNow() { return ZPGetCachedDateTime(); }

uint32_t DNSRaiseTTL(uint32_t ttl) { return ttl > 0 && ttl < 3600 ? 3600 : ttl; }

// ---- the queue's operations ---------------------------------------------------------------------

bool DNSResolverIsActive() { return DNSResolverActive && (gDNS.ignoreDispatcher || IsServiceRunning()); }

// Asked by the query sockets before each wait for an answer. On a task the socket itself sleeps
// until a datagram or a wake (the resolver going inactive, the stop), so this only answers.
int32_t DNSIdleCallback() {
    if (!ZPTaskCurrent()) ZPTaskYieldMillis(10, false);
    return DNSResolverIsActive() && !gStopTask ? 0 : -1;
}

void DNSWakeQueueTask() {
    if (gTaskCreated && gTask) ZPTaskWake(gTask, 1);
}

void DNSSetResolverActive(bool active) {
    DNSResolverActive = active;
    DNSWakeQueueTask();
}

static int32_t EnqueueRequest(DNSRequest* r, uint16_t id, bool acceptNameError, const char* name, uint16_t type) {
    auto* e = new (std::nothrow) UDPQueueEntry{};
    if (!e) return -1;
    e->id = id;
    e->server = -1;
    e->acceptNameError = acceptNameError;
    e->request = r;
    // The question as it went out (the encoder may have cut labels), to compare answers with.
    DNSMessageReader reader(r->message, size_t(r->length));
    uint16_t rclass;
    if (!DNSReadQuestion(&reader, e->qname, sizeof e->qname, &e->qtype, &rclass)) {
        std::snprintf(e->qname, sizeof e->qname, "%s", name);
        e->qtype = type;
    }
    gQueue.push_back(e);
    // The caller yields so that its query goes out at once: end the task's idle sleep (a task
    // waiting for an answer is left to it).
    if (gLurking && gTask) ZPTaskWake(gTask, 1);
    return 0;
}

DNSRequest* DNSQueue(const char* name, uint16_t type, bool acceptNameError, bool noYield) {
    auto* r = new (std::nothrow) DNSRequest{};
    if (!r) return nullptr;
    uint16_t id = BuildQuery(r, name, type);
    if (id == 0 || EnqueueRequest(r, id, acceptNameError, name, type) != 0) {
        if (id) DNSRetireQueryID(id);
        DNSFreeRequest(r);
        return nullptr;
    }
    if (!noYield) ZPTaskYield();
    return r;
}

DNSRequest* QueryUDP(const char* name, uint16_t type, bool noYield) {
    DNSLog(3, "QueryUDP: QName=%s, QType=%s", DNSEscape(name).c_str(), DNSTypeName(type));
    return DNSQueue(name, type, false, noYield);
}

DNSRequest* QueryRBL(const char* name) {
    DNSLog(3, "QueryRBL: QName=%s", DNSEscape(name).c_str());
    return DNSQueue(name, kDNSTypeA, true, false);
}

void DNSFreeRequest(DNSRequest* r) {
    if (!r) return;
    RemoveRequestEntries(r);
    if (r->semaphore) ZPTaskDisposeSemaphore(&r->semaphore);
    delete r;
}

void RemoveRequestEntries(DNSRequest* r) {
    for (auto it = gQueue.begin(); it != gQueue.end();) {
        if ((*it)->request == r) {
            DNSRetireQueryID(uint16_t((*it)->id));
            delete *it;
            it = gQueue.erase(it);
        } else {
            ++it;
        }
    }
}

void AbortAllRequests() {
    while (!gQueue.empty()) {
        UDPQueueEntry* e = gQueue.front();
        gQueue.pop_front();
        if (e->request) {
            if (e->request->result == 0) e->request->result = -1;
            ZPTaskDisposeSemaphore(&e->request->semaphore);
        }
        DNSRetireQueryID(uint16_t(e->id));
        delete e;
    }
}

size_t DNSQueueLength() { return gQueue.size(); }

bool DNSWaitRequest(DNSRequest* r) {
    if (!ZPTaskAcqSemaphore(r->semaphore, 1, true)) return false;
    return DNSResolverIsActive();
}

void DNSStartQueueTask(bool* ok) {
    gStopTask = false;
    *ok = bool(ZPTaskCreate(65000, QueueTask, nullptr));
    gTaskCreated = *ok;
}

void DNSStopQueueTask() {
    if (!gTaskCreated) return;
    gStopTask = true;
    DNSWakeQueueTask();
    AbortAllRequests();
    // The task may not have run yet; it sees the stop flag on its first step and ends.
    (void)ZPWaitUntil([] { return !gTaskCreated; }, ZPWaitMillis(1, false));
    gStopTask = false;
}

bool DNSQueueTaskRunning() { return gTaskRunning; }

ZPTaskID DNSQueueTaskID() { return gTaskRunning ? gTask : ZPTaskID(); }

bool DNSQueueTaskIdle() { return gTaskRunning && gLurking; }
