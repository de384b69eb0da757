// Queued thread work: blocking work (large socket writes above all) handed from tasks to the
// one send thread. A task submits an item and waits; the dispatcher's listener task collects
// submissions, hands them to the send thread and answers the waiting tasks when the send
// thread has finished their items. The send thread calls each item's step function until the
// item declares itself done, so several long transfers share the thread in bounded steps.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "zp/zp_task.h"
#include "zp/zp_types.h"

struct tThreadWork;
// One bounded piece of work on the send thread. A step that cannot progress (a socket that is
// not writable) sets waitFd/waitEvents so that the thread sleeps in poll() instead of spinning.
typedef int (*ThreadWorkStep)(tThreadWork* item);

struct tThreadWork {
    std::atomic<bool> done{false};
    tThreadWork* next = nullptr;
    ThreadWorkStep step = nullptr;
    ZPTaskMessage* reply = nullptr;
    int32_t result = 0;        // 0, or the code that ended the item
    int waitFd = -1;           // set by a step that waits for readiness
    short waitEvents = 0;

    tThreadWork() = default;
    tThreadWork(const tThreadWork&) = delete;
    tThreadWork& operator=(const tThreadWork&) = delete;
    // A reply still attached is answered 1007, so that no waiting task is left asleep.
    ~tThreadWork();
};
void InitThreadWorkItem(tThreadWork* item, ThreadWorkStep step);

// A chain of items guarded by a lock, with an event for the waiting side.
class WorkItemQueue {
  public:
    WorkItemQueue() = default;
    ~WorkItemQueue() = default;
    void Append(tThreadWork* item);
    void AppendChain(tThreadWork* head);
    bool TryAppend(tThreadWork* item);
    bool TryAppendChain(tThreadWork* head);
    void AppendYielding(tThreadWork* head);  // from a task: try, yielding between tries
    // Waits until items are queued or the queue is cancelled; the chain, or null when cancelled
    // (or when the limit in milliseconds passed, when one is given).
    tThreadWork* WaitTakeAll(int32_t limitMs = -1);
    tThreadWork* TryTakeAll();
    int32_t Count() const { return fCount.load(); }
    // How many Try appends found the lock taken.
    uint32_t Refused() const { return fRefused.load(); }
    // Keeps the queue's lock for as long as the returned guard lives (the other side of a
    // contended append, for tests).
    std::unique_lock<std::mutex> Hold() { return std::unique_lock<std::mutex>(fLock); }
    void Cancel();
    void Reopen();
    bool Cancelled();
    // Called (under no lock) after every append; the send thread uses it to end its poll().
    void SetSignal(void (*signal)(void*), void* data) {
        fSignal = signal;
        fSignalData = data;
    }

  private:
    void AppendLocked(tThreadWork* head);
    std::mutex fLock;
    std::condition_variable fEvent;
    std::atomic<int32_t> fCount{0};
    std::atomic<uint32_t> fRefused{0};
    bool fCancel = false;
    tThreadWork* fHead = nullptr;
    tThreadWork* fTail = nullptr;
    void (*fSignal)(void*) = nullptr;
    void* fSignalData = nullptr;
};

// Status codes.
enum : ZPErr { kThreadWorkBadItem = 1007, kThreadWorkNoQueue = 1034, kThreadWorkNoThread = 1002 };

// From a task: 0 when the item completed, -1 when cancelled at shutdown, 1002 when no send
// thread could be started, 1007 for a bad item (or one destroyed while waiting), 1034 when the
// dispatcher does not run.
int32_t QueueThreadWork(tThreadWork* item);
// The listener task's side.
void ProcessQueuedThreadWork();
void CancelPendingThreadWork();
// True while the send thread holds or will hand back items (the listener task keeps passing).
bool ThreadWorkOutstanding();
// Ends the send thread once the running flag is clear (joins it); true when none runs.
bool StopSendThread();
// True while the send thread runs (started by the first item, ended by the dispatcher's stop).
bool SendThreadRunning();
