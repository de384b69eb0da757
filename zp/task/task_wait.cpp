// How tasks wait for each other: event waits, counting semaphores, messages with a reply,
// task-local values, the I/O-call limit and the busy lock.
#include <sched.h>
#include <time.h>

#include <cerrno>
#include <climits>

#include <cstdlib>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "zp/zp_format.h"
#include "zp/zp_settings.h"
#include "zp/zp_thread.h"
#include "zp/zp_mem.h"
#include "zp/zp_wait.h"
#include "task_internal.h"

using namespace zptask;

namespace {

// Semaphores belong to the kernel thread: their wait lists are task lists.
bool ValidSema(const ZPSemaphore* s) { return s && s->tag == kSemaTag && ZPIsKernelThread(); }

// Grants waiters from the head of the list while units remain, in strict arrival order.
void Grant(ZPSemaphore* s) {
    while (s->count > 0 && s->waiters.head) {
        ZPTaskTCB* w = s->waiters.head;
        int32_t units = w->units;
        if (w->state != kZPTaskSemaWait || w->waitObject != uint64_t(uintptr_t(s))) {
            ZPPrintf("Illegal TCB state in ZPTaskRelSemaphore\n");
            units = 0;
        }
        if (s->count < units) break;
        s->count -= units;
        MakeReady(w);  // leaves the semaphore's list; its wait object still names s
    }
}

// Takes a queued message out of its receiver's queue.
void Unqueue(TaskMsg* m) {
    ZPTaskTCB* r = FindTask(m->receiver);
    if (!r) return;
    TaskMsg* prev = nullptr;
    for (TaskMsg* p = r->msgHead; p; prev = p, p = static_cast<TaskMsg*>(p->next)) {
        if (p != m) continue;
        if (prev)
            prev->next = m->next;
        else
            r->msgHead = static_cast<TaskMsg*>(m->next);
        if (r->msgTail == m) r->msgTail = prev;
        m->next = nullptr;
        break;
    }
    if (!r->msgHead) r->events &= ~kZPTaskMessageEvent;
}

void DeleteMessage(TaskMsg* m) {
    gK.messages.erase(m);
    uint64_t dead = m->orphan ? m->deadSender.value : 0;
    delete m;
    if (!dead) return;
    // The receiver is done with the killed sender's data: its stack may go.
    auto z = gZombies.find(dead);
    if (z == gZombies.end()) return;
    if (z->second->heldMessages) z->second->heldMessages--;
    ReleaseZombieIfDone(dead);
}

// The receiver ended without replying: its sender's send fails.
void FailSender(TaskMsg* m) {
    m->failed = true;
    m->where = TaskMsg::kDone;
    ZPTaskTCB* s = FindTask(m->sender);
    if (s && s->state == kZPTaskReplyWait && s->waitObject == uint64_t(uintptr_t(m)))
        MakeReady(s);
    else
        DeleteMessage(m);  // nobody waits for it any more
}

ZPTaskTCB* Running() { return ZPIsKernelThread() ? gK.cur : nullptr; }

}  // namespace

namespace zptask {

void DetachFromSemaphore(ZPTaskTCB* t) {
    auto* s = reinterpret_cast<ZPSemaphore*>(uintptr_t(t->waitObject));
    ListRemove(t);
    t->waitObject = 0;
    // The task may have held back smaller requests behind it.
    if (ValidSema(s)) Grant(s);
}

void MessagesOnTaskEnd(ZPTaskTCB* t) {
    // As a sender: the message it waits on.
    if (TaskMsg* m = t->sending) {
        t->sending = nullptr;
        if (m->where == TaskMsg::kQueued) {
            Unqueue(m);
            DeleteMessage(m);
        } else if (m->where == TaskMsg::kTaken && !m->failed) {
            // The receiver holds it and may still read or fill in the data behind the
            // payload, which lives on this task's stack: the message is freed by the reply
            // (or the receiver's end), and the stack is kept until then.
            m->orphan = true;
            m->deadSender = m->sender;
            m->sender = nullptr;
            t->heldMessages++;
        } else {
            DeleteMessage(m);
        }
    }
    // As a receiver: messages queued to it and messages it took without replying.
    while (TaskMsg* m = t->msgHead) {
        t->msgHead = static_cast<TaskMsg*>(m->next);
        m->next = nullptr;
        FailSender(m);
    }
    t->msgTail = nullptr;
    std::vector<TaskMsg*> held;
    for (TaskMsg* m : gK.messages)
        if (m->receiver == t->id && m->where == TaskMsg::kTaken) held.push_back(m);
    for (TaskMsg* m : held) {
        if (m->orphan)
            DeleteMessage(m);
        else
            FailSender(m);
    }
}

void FreeAllMessages() {
    std::vector<TaskMsg*> left(gK.messages.begin(), gK.messages.end());
    for (TaskMsg* m : left) DeleteMessage(m);
}

void FreeValues(ZPTaskTCB* t) {
    ZPFree(t->values);
    t->values = nullptr;
    t->valueCount = 0;
    t->valueCapacity = 0;
}

}  // namespace zptask

// ---- events ---------------------------------------------------------------------------------

uint32_t ZPTaskWaitEvents(uint32_t mask) {
    if (!CanBlock()) return 0;
    ZPTaskTCB* t = gK.cur;
    t->waitObject = mask;
    Block(t, kZPTaskWaiting, &gK.wait);
    SwitchAway();
    return mask & t->events;
}

namespace {

void WakeOnKernelThread(ZPTaskID task, uint32_t value) {
    ZPTaskTCB* t = FindTask(task);
    if (!t || (t->state != kZPTaskWaiting && t->state != kZPTaskTimedWait)) return;
    // Messages still queued keep their pending bit.
    t->events = value | (t->msgHead ? kZPTaskMessageEvent : 0);
    MakeReady(t);
}

// Wakes asked for by other threads (the service and console threads deliver the stop
// request this way). Only the kernel thread touches the task lists, so they wait here until
// its next pick; the eventfd ends an idle sleep.
struct RemoteWake {
    uint64_t task;
    uint32_t value;
};
std::mutex gRemoteLock;
std::vector<RemoteWake>* gRemoteWakes = nullptr;  // never freed: other threads may outlive the kernel

}  // namespace

namespace zptask {

std::atomic<bool> gRemotePending{false};

bool RemoteWakesPending() { return gRemotePending.load(std::memory_order_acquire); }

void DrainRemoteWakes() {
    if (!gRemotePending.load(std::memory_order_acquire)) return;
    std::vector<RemoteWake> wakes;
    {
        std::lock_guard<std::mutex> g(gRemoteLock);
        if (gRemoteWakes) wakes.swap(*gRemoteWakes);
        gRemotePending.store(false, std::memory_order_release);
    }
    // In the order they were asked for; a task that ended meanwhile is not found.
    for (const RemoteWake& w : wakes) WakeOnKernelThread(ZPTaskID(w.task), w.value);
}

}  // namespace zptask

void ZPTaskWake(ZPTaskID task, uint32_t value) {
    if (ZPIsKernelThread()) {
        WakeOnKernelThread(task, value);
        return;
    }
    if (!task) return;  // another thread has no running task
    {
        std::lock_guard<std::mutex> g(gRemoteLock);
        if (!gRemoteWakes) gRemoteWakes = new std::vector<RemoteWake>;
        gRemoteWakes->push_back({task.value, value});
        gRemotePending.store(true, std::memory_order_release);
    }
    ZPWakeKernelThread();
}

// ---- semaphores -----------------------------------------------------------------------------

ZPSemaphore* ZPTaskNewSemaphore(int32_t initialCount) {
    auto* s = static_cast<ZPSemaphore*>(ZPNewPtr(sizeof(ZPSemaphore)));
    if (!s) return nullptr;
    memset(static_cast<void*>(s), 0, sizeof(ZPSemaphore));
    s->tag = kSemaTag;
    s->count = initialCount;
    s->waiters = ZPTaskList{};
    return s;
}

bool ZPTaskAcqSemaphore(ZPSemaphore* s, int32_t units, bool wait) {
    if (!ValidSema(s) || units < 0) return false;
    // Free units are taken at once, even while other tasks wait for more than is left; only
    // releases serve the waiters, and those in arrival order.
    if (s->count >= units) {
        s->count -= units;
        return true;
    }
    if (!wait) return false;
    if (gK.ending > 0) {
        ZPPrintf("ZPTask: Semaphore block ignored while in EndTask!\n");
        return false;
    }
    if (!CanBlock()) {
        if (Running()) ZPPrintf("ZPTask: Semaphore block ignored while in critical region!\n");
        return false;
    }
    ZPTaskTCB* t = gK.cur;
    t->waitObject = uint64_t(uintptr_t(s));
    t->units = units;
    Block(t, kZPTaskSemaWait, &s->waiters);
    SwitchAway();
    bool granted = t->waitObject == uint64_t(uintptr_t(s));
    t->waitObject = 0;
    return granted;
}

bool ZPTaskRelSemaphore(ZPSemaphore* s, int32_t units) {
    if (!ValidSema(s) || units < 0) return false;
    s->count += units;
    Grant(s);
    return true;
}

bool ZPTaskDisposeSemaphore(ZPSemaphore** ps) {
    if (!ps || !ValidSema(*ps)) return false;
    ZPSemaphore* s = *ps;
    while (ZPTaskTCB* w = s->waiters.head) {
        ListRemove(w);
        if (w->state == kZPTaskSemaWait && w->waitObject == uint64_t(uintptr_t(s))) {
            w->waitObject = 0;
            MakeReady(w);
        }
    }
    s->tag = kSemaDead;
    ZPDisposePtr(s);
    *ps = nullptr;
    return true;
}

bool ZPTaskSemaphoreAvailable(ZPSemaphore* s, int32_t units) {
    if (!s || s->tag != kSemaTag) return true;
    return s->count >= units;
}

int32_t ZPTaskSemaphoreCount(ZPSemaphore* s) { return ValidSema(s) ? s->count : 0; }

// ---- messages -------------------------------------------------------------------------------

bool ZPTaskSendMessage(ZPTaskID receiver, void* payload, int32_t* reply) {
    if (reply) *reply = 0;
    ZPTaskTCB* r = FindTask(receiver);
    if (!r || !receiver || !CanBlock() || r == gK.cur) return false;
    ZPTaskTCB* t = gK.cur;
    auto* m = new (std::nothrow) TaskMsg;
    if (!m) return false;
    m->next = nullptr;
    m->sender = t->id;
    m->reply = 0;
    m->payload = payload;
    m->receiver = r->id;
    gK.messages.insert(m);
    if (r->msgTail)
        r->msgTail->next = m;
    else
        r->msgHead = m;
    r->msgTail = m;
    r->events |= kZPTaskMessageEvent;
    if (r->state == kZPTaskWaiting && (r->events & uint32_t(r->waitObject))) MakeReady(r);

    t->sending = m;
    t->waitObject = uint64_t(uintptr_t(m));
    Block(t, kZPTaskReplyWait, &gK.wait);
    SwitchAway();
    t->sending = nullptr;
    t->waitObject = 0;
    bool ok = !m->failed;
    if (reply) *reply = ok ? m->reply : 0;
    DeleteMessage(m);
    return ok;
}

ZPTaskMessage* ZPTaskReceiveMessage(bool wait) {
    ZPTaskTCB* t = Running();
    if (!t) return nullptr;
    for (;;) {
        if (TaskMsg* m = t->msgHead) {
            t->msgHead = static_cast<TaskMsg*>(m->next);
            if (!t->msgHead) {
                t->msgTail = nullptr;
                t->events &= ~kZPTaskMessageEvent;
            }
            m->next = nullptr;
            m->where = TaskMsg::kTaken;
            return m;
        }
        // A wait that cannot block would spin: give up instead.
        if (!wait || !CanBlock()) return nullptr;
        ZPTaskWaitEvents(kZPTaskMessageEvent);
    }
}

void ZPTaskReplyMessage(ZPTaskMessage* message, int32_t value) {
    if (!message || !ZPIsKernelThread()) return;
    auto* m = static_cast<TaskMsg*>(message);
    // Only a message the kernel still holds and nobody has answered.
    if (!gK.messages.count(m) || m->where != TaskMsg::kTaken) return;
    if (m->orphan) {
        DeleteMessage(m);
        return;
    }
    m->reply = value;
    m->where = TaskMsg::kDone;
    ZPTaskTCB* s = FindTask(m->sender);
    if (s && s->state == kZPTaskReplyWait && s->waitObject == uint64_t(uintptr_t(m))) MakeReady(s);
}

// ---- task-local values ----------------------------------------------------------------------

namespace {

// Index of the key, or of the place it belongs, in the sorted table.
uint32_t FindKey(const ZPTaskTCB* t, const void* key, bool* found) {
    uint32_t lo = 0, hi = t->valueCount;
    auto k = uintptr_t(key);
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        auto mk = uintptr_t(t->values[mid].key);
        if (mk == k) {
            *found = true;
            return mid;
        }
        if (mk < k)
            lo = mid + 1;
        else
            hi = mid;
    }
    *found = false;
    return lo;
}

}  // namespace

bool ZPTaskSetValue(ZPTaskID task, const void* key, void* value) {
    ZPTaskTCB* t = FindTask(task);
    if (!t) return false;
    bool found;
    uint32_t i = FindKey(t, key, &found);
    if (found) {
        t->values[i].value = value;
        return true;
    }
    if (t->valueCount == t->valueCapacity) {
        uint32_t cap = t->valueCapacity ? t->valueCapacity * 2 : 4;
        void* grown = ZPRealloc(t->values, cap * sizeof(TaskValue));
        if (!grown) return false;
        t->values = static_cast<TaskValue*>(grown);
        t->valueCapacity = cap;
    }
    memmove(&t->values[i + 1], &t->values[i], (t->valueCount - i) * sizeof(TaskValue));
    t->values[i] = {key, value};
    t->valueCount++;
    return true;
}

void* ZPTaskGetValue(ZPTaskID task, const void* key) {
    ZPTaskTCB* t = FindTask(task);
    if (!t || !t->valueCount) return nullptr;
    bool found;
    uint32_t i = FindKey(t, key, &found);
    return found ? t->values[i].value : nullptr;
}

void ZPTaskClearValues(ZPTaskID task) {
    if (ZPTaskTCB* t = FindTask(task)) FreeValues(t);
}

bool ZPTaskSetObject(void* object) {
    ZPTaskTCB* t = Running();
    return t && ZPTaskSetValue(t->id, &kOwnerKey, object);
}

void* ZPTaskGetObject(ZPTaskID task) { return ZPTaskGetValue(task, &kOwnerKey); }

// ---- I/O limit and busy lock ----------------------------------------------------------------

int ZPTaskLimitIO(int32_t limit) {
    if (!gS.limitIORead) {
        gS.limitIO = ZPReadSettingInt("MGSetup", "LimitIO", 128);
        gS.limitIORead = true;
    }
    if (limit == -1) limit = gS.limitIO;
    ZPTaskTCB* t = Running();
    if (!t) return 0;
    if (limit != 0 && t->ioCount < uint32_t(limit)) {
        t->ioCount++;
        return 0;
    }
    ZPTaskYield();
    return 1;
}

int32_t ZPLockedIncrement(int32_t* counter) {
    ZPKernelCriticalSection().Enter();
    int32_t old = (*counter)++;
    ZPKernelCriticalSection().Leave();
    return old;
}

int32_t ZPLockedDecrement(int32_t* counter) {
    ZPKernelCriticalSection().Enter();
    int32_t old = (*counter)--;
    ZPKernelCriticalSection().Leave();
    return old;
}

void ZPTaskBusyLock(int32_t* counter) {
    // A thread (or no task) has nothing to yield to in the kernel: the pause yields its thread.
    (void)ZPWaitUntil(
        [counter] {
            if (ZPLockedIncrement(counter) == 0) return true;
            ZPLockedDecrement(counter);
            return false;
        },
        ZPWaitYield());
}

// ---- the pause of ZPWaitUntil ----------------------------------------------------------------

uint32_t ZPWaitPause::MicrosFor(uint32_t pass) const {
    if (pass <= yields) return 0;
    uint64_t us = micros + uint64_t(growMicros) * (pass - yields - 1);
    if (growMicros && maxMicros && us > maxMicros) us = maxMicros;
    return us > UINT32_MAX ? UINT32_MAX : uint32_t(us);
}

void ZPWaitPause::operator()(uint32_t pass) const {
    uint32_t us = MicrosFor(pass);
    if (Running()) {
        if (us == 0)
            ZPTaskYield();
        else
            ZPTaskYieldMicros(us, wakeOnEvent);
        return;
    }
    if (us == 0) {
        sched_yield();
        return;
    }
    timespec ts{time_t(us / 1000000), long(us % 1000000) * 1000L};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

void ZPTaskBusyUnlock(int32_t* counter) { ZPLockedDecrement(counter); }
