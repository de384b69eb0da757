// Queued thread work and the send thread.
#include "tcpconn/thread_work.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <vector>

#include "inet_svc_internal.h"
#include "thread_work_internal.h"
#include "tcpconn/inet_svc.h"
#include "zp/zp_thread.h"
#include "zp/zp_wait.h"

namespace {

// Runs queued work items on one send thread and answers the tasks that sent them. QueueThreadWork
// sends an item as a message to the listener task; ProcessQueuedThreadWork keeps the message in
// the item and passes it on through gInput; SendThreadMain steps it until it is done and returns
// it through gCompletion; AnswerCompleted then replies to the sender. For a stop,
// CancelPendingThreadWork turns away or passes on what waits, and StopSendThread is called until
// it returns true. The queues have their own locks, while gPendingHead has none and is touched by
// the tasks' side alone.
WorkItemQueue gInput;       // toward the send thread
WorkItemQueue gCompletion;  // back to the tasks
tThreadWork* gPendingHead = nullptr;  // received, not yet handed over (newest first)
ZPThreadHandle gSendThread = nullptr;
std::atomic<bool> gSendThreadRunning{false};
// Goes up as soon as an item is parked in gPendingHead and down in AnswerCompleted, so items that
// bypass the thread during a cancel must still pass through gCompletion to keep it balanced.
std::atomic<int32_t> gAtThread{0};  // items handed to the send thread and not yet answered
int gThreadWake = -1;               // eventfd: new input for a send thread that sits in poll()

constexpr ZPErr kThreadWorkUnfinished = 1027;

void SignalThread(void*) {
    if (gThreadWake >= 0) {
        // An eventfd adds up what is written, so several signals before a read cost one wake-up.
        // The result can be ignored: a write that would overflow the counter fails while the
        // descriptor is already readable.
        uint64_t one = 1;
        ssize_t n = write(gThreadWake, &one, sizeof one);
        (void)n;
    }
}

void CompletionSignal(void*) { InetSvcKickListener(); }

tThreadWork* Reverse(tThreadWork* head) {
    tThreadWork* out = nullptr;
    while (head) {
        tThreadWork* n = head->next;
        head->next = out;
        out = head;
        head = n;
    }
    return out;
}

tThreadWork* Prepend(tThreadWork* front, tThreadWork* rest) {
    if (!front) return rest;
    tThreadWork* t = front;
    while (t->next) t = t->next;
    // Only the front chain is walked, so the newly arrived items should be the front and the
    // longer-lived list the rest.
    t->next = rest;
    return front;
}

// Items that leave the thread without having finished are marked so that their senders never
// take them for sent.
void MarkUnfinished(tThreadWork* chain) {
    for (tThreadWork* t = chain; t; t = t->next) {
        if (!t->done.load()) {
            // A result the step has already set is kept; only 0, which would read as success, is
            // replaced.
            if (t->result == 0) t->result = kThreadWorkUnfinished;
            // Stored after the result, so whoever sees done set also sees the final result.
            t->done.store(true);
        }
    }
}

uint32_t SendThreadMain(void*) {
    tThreadWork* working = nullptr;
    std::vector<pollfd> fds;
    uint32_t exitCode = 0;
    try {
        while (InetSvcRunningFlag()) {
            if (!working) {
                // The limit makes an idle thread look at the running flag at least twice a second.
                working = gInput.WaitTakeAll(500);
                continue;
            }
            working = Prepend(gInput.TryTakeAll(), working);
            bool allWaiting = true;
            // Pointing at the link instead of the item lets the head and a middle item be unlinked
            // in the same way.
            tThreadWork** link = &working;
            while (*link) {
                tThreadWork* item = *link;
                // Cleared before every step, so an item counts as waiting only if this very step
                // named a socket; a descriptor from an earlier step is never polled.
                item->waitFd = -1;
                item->step(item);
                if (item->done.load()) {
                    *link = item->next;
                    item->next = nullptr;
                    // From here the listener may answer the item and its sender may destroy it, so
                    // the pass goes on through *link, which already points at the next item.
                    gCompletion.Append(item);
                    allWaiting = false;
                    continue;
                }
                // Unfinished without a socket to wait for means it wants another step at once, so
                // the pass must not end in poll().
                if (item->waitFd < 0) allWaiting = false;
                link = &item->next;
            }
            if (working && allWaiting) {
                // Nothing can move: sleep until a socket is ready, new work arrives, or a
                // second passes (the steps check their inactivity limits).
                fds.clear();
                // Kept at index 0, where the check after poll() looks for it. Should the eventfd
                // be missing, poll() skips the negative descriptor and the one-second limit still
                // applies.
                fds.push_back(pollfd{gThreadWake, POLLIN, 0});
                for (tThreadWork* t = working; t; t = t->next) fds.push_back(pollfd{t->waitFd, t->waitEvents, 0});
                int n = poll(fds.data(), nfds_t(fds.size()), 1000);
                if (n > 0 && (fds[0].revents & POLLIN)) {
                    uint64_t v;
                    // Resets the counter before the next look at gInput, so an item appended after
                    // this read raises the signal again.
                    ssize_t r = read(gThreadWake, &v, sizeof v);
                    (void)r;
                }
            }
        }
    } catch (...) {
        // The item whose step threw is still linked in working, so it is marked and returned with
        // the others below.
        exitCode = 7003;
    }
    working = Prepend(gInput.TryTakeAll(), working);
    MarkUnfinished(working);
    if (working) gCompletion.AppendChain(working);
    // Cleared only after the last items are in gCompletion: StopSendThread takes a false flag as
    // leave to join and answer.
    gSendThreadRunning.store(false);
    InetSvcKickListener();
    return exitCode;
}

bool StartSendThread() {
    if (gSendThreadRunning.load()) return true;
    if (gSendThread) {  // a thread that ended: collect it before starting another
        ZPThreadJoin(gSendThread);
        gSendThread = nullptr;
    }
    if (gThreadWake < 0) gThreadWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    gInput.SetSignal(SignalThread, nullptr);
    gCompletion.SetSignal(CompletionSignal, nullptr);
    // An earlier stop leaves the queue cancelled, and WaitTakeAll would then hand out nothing.
    gInput.Reopen();
    // Set before the thread exists; set afterwards, it could overwrite the false of a thread that
    // had already ended.
    gSendThreadRunning.store(true);
    gSendThread = ZPCreateThread(SendThreadMain, nullptr, 256 * 1024, 0, 0, nullptr);
    if (!gSendThread) {
        gSendThreadRunning.store(false);
        return false;
    }
    ZPNameThread(ZPThreadGetId(gSendThread), "Send thread");
    return true;
}

void AnswerCompleted() {
    tThreadWork* chain = gCompletion.TryTakeAll();
    while (chain) {
        tThreadWork* n = chain->next;
        chain->next = nullptr;
        gAtThread.fetch_sub(1);
        if (ZPTaskMessage* m = chain->reply) {
            // Detached before replying, because the item's destructor answers any message it still
            // finds, and the sender may destroy the item once it has its answer.
            chain->reply = nullptr;
            ZPTaskReplyMessage(m, 0);
        }
        chain = n;
    }
}

}  // namespace

tThreadWork::~tThreadWork() {
    if (reply) {
        ZPTaskMessage* m = reply;
        reply = nullptr;
        ZPTaskReplyMessage(m, kThreadWorkBadItem);
    }
}

void InitThreadWorkItem(tThreadWork* item, ThreadWorkStep step) {
    item->step = step;
    item->done.store(false);
    item->next = nullptr;
    item->reply = nullptr;
    item->result = 0;
    item->waitFd = -1;
    item->waitEvents = 0;
}

// ---- WorkItemQueue ------------------------------------------------------------------------------

void WorkItemQueue::AppendLocked(tThreadWork* head) {
    int32_t n = 0;
    tThreadWork* tail = head;
    for (tThreadWork* t = head; t; t = t->next) {
        n++;
        tail = t;
    }
    if (!head) return;
    if (fTail)
        fTail->next = head;
    else
        fHead = head;
    fTail = tail;
    // The chain's length is added in one go: appending two items to a queue of one moves the count
    // from 1 to 3.
    fCount.fetch_add(n);
}

void WorkItemQueue::Append(tThreadWork* item) {
    item->next = nullptr;
    AppendChain(item);
}

void WorkItemQueue::AppendChain(tThreadWork* head) {
    {
        std::lock_guard<std::mutex> g(fLock);
        AppendLocked(head);
    }
    fEvent.notify_all();
    if (fSignal) fSignal(fSignalData);
}

bool WorkItemQueue::TryAppend(tThreadWork* item) {
    item->next = nullptr;
    return TryAppendChain(item);
}

// On false the chain is unchanged and still the caller's, so the same head can be tried again.
// Only a lock held elsewhere causes a refusal.
bool WorkItemQueue::TryAppendChain(tThreadWork* head) {
    if (!head) return true;
    {
        std::unique_lock<std::mutex> g(fLock, std::try_to_lock);
        if (!g.owns_lock()) {
            fRefused.fetch_add(1);
            return false;
        }
        AppendLocked(head);
    }
    fEvent.notify_all();
    // Raised after the items are linked and the lock is released, so a thread whose TryTakeAll
    // failed on this lock is still woken from poll().
    if (fSignal) fSignal(fSignalData);
    return true;
}

void WorkItemQueue::AppendYielding(tThreadWork* head) {
    (void)ZPWaitUntil([&] { return TryAppendChain(head); }, ZPWaitYield());
}

tThreadWork* WorkItemQueue::WaitTakeAll(int32_t limitMs) {
    std::unique_lock<std::mutex> g(fLock);
    auto ready = [this] { return fHead != nullptr || fCancel; };
    if (limitMs < 0)
        fEvent.wait(g, ready);
    else
        fEvent.wait_for(g, std::chrono::milliseconds(limitMs), ready);
    // Cancellation wins over waiting items, which stay in the list; TryTakeAll ignores fCancel and
    // can still collect them.
    if (fCancel || !fHead) return nullptr;
    tThreadWork* h = fHead;
    fHead = fTail = nullptr;
    fCount.store(0);
    return h;
}

// A null result means either empty or locked by another thread, so callers must look again later.
tThreadWork* WorkItemQueue::TryTakeAll() {
    if (fCount.load() == 0) return nullptr;
    std::unique_lock<std::mutex> g(fLock, std::try_to_lock);
    if (!g.owns_lock() || !fHead) return nullptr;
    tThreadWork* h = fHead;
    fHead = fTail = nullptr;
    fCount.store(0);
    return h;
}

void WorkItemQueue::Cancel() {
    // A task does not block on the lock that worker threads hold: it yields until it gets it.
    (void)ZPWaitUntil(
        [this] {
            std::unique_lock<std::mutex> g(fLock, std::try_to_lock);
            if (g.owns_lock()) fCancel = true;
            return g.owns_lock();
        },
        ZPWaitYield());
    fEvent.notify_all();
    if (fSignal) fSignal(fSignalData);
}

void WorkItemQueue::Reopen() {
    std::lock_guard<std::mutex> g(fLock);
    fCancel = false;
}

bool WorkItemQueue::Cancelled() {
    std::lock_guard<std::mutex> g(fLock);
    return fCancel;
}

// ---- the tasks' side -----------------------------------------------------------------------------

int32_t QueueThreadWork(tThreadWork* item) {
    if (!item || !item->step) return kThreadWorkBadItem;
    ZPTaskID listener = InetSvcListenerTask();
    if (!listener || !InetSvcRunningFlag()) return kThreadWorkNoQueue;
    int32_t reply = 0;
    // The kick comes before the send, since the sending task gets no further until its message is
    // answered.
    InetSvcKickListener();
    if (!ZPTaskSendMessage(listener, item, &reply)) return kThreadWorkNoQueue;
    return reply;
}

void ProcessQueuedThreadWork() {
    while (ZPTaskMessage* m = ZPTaskReceiveMessage(false)) {
        tThreadWork* item = static_cast<tThreadWork*>(m->payload);
        if (!item) {
            InetSvcLog(0, "ProcessQueuedThreadWork: Sanity error, NULL send request");
            ZPTaskReplyMessage(m, kThreadWorkNoThread);
            continue;
        }
        if (!StartSendThread()) {
            InetSvcLog(1, "ProcessQueuedThreadWork: Unable to create send thread");
            ZPTaskReplyMessage(m, kThreadWorkNoThread);
            continue;
        }
        item->reply = m;
        item->done.store(false);
        item->next = gPendingHead;
        gPendingHead = item;
        gAtThread.fetch_add(1);
    }
    if (gPendingHead) {
        // Handed over now, waiting out the send thread's brief hold of the queue: nothing wakes
        // the listener task for items left behind, so a later pass could be half a minute away.
        tThreadWork* chain = Reverse(gPendingHead);  // hand over in arrival order
        gPendingHead = nullptr;
        gInput.AppendYielding(chain);
    }
    AnswerCompleted();
}

void CancelPendingThreadWork() {
    while (ZPTaskMessage* m = ZPTaskReceiveMessage(false)) {
        if (!m->payload) {
            InetSvcLog(0, "CancelPendingThreadWork: Sanity error, NULL send request");
            ZPTaskReplyMessage(m, kThreadWorkNoThread);
            continue;
        }
        ZPTaskReplyMessage(m, -1);
    }
    if (gPendingHead) {
        tThreadWork* chain = Reverse(gPendingHead);
        gPendingHead = nullptr;
        // A running thread marks these on its way out, or StopSendThread collects them; without a
        // thread they go straight to gCompletion.
        if (gSendThreadRunning.load()) {
            gInput.AppendYielding(chain);
        } else {
            MarkUnfinished(chain);
            gCompletion.AppendChain(chain);
        }
    }
    gInput.Cancel();
}

WorkItemQueue& ThreadWorkInput() { return gInput; }

bool ThreadWorkOutstanding() { return gAtThread.load() > 0 || gPendingHead != nullptr; }

// Stays true for a thread that has ended but has not been joined.
bool SendThreadRunning() { return gSendThreadRunning.load() || gSendThread != nullptr; }

// Does not wait for a running thread: it returns false and must be called again.
bool StopSendThread() {
    if (gSendThreadRunning.load()) return false;
    if (gSendThread) {
        ZPThreadJoin(gSendThread);
        gSendThread = nullptr;
    }
    // Items that reached the input queue after the thread took its last look.
    if (tThreadWork* late = gInput.TryTakeAll()) {
        MarkUnfinished(late);
        gCompletion.AppendChain(late);
    }
    AnswerCompleted();
    return true;
}
