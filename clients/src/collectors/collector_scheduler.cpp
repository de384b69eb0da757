// The scheduler of a collector: every 50 ms it looks at the gateway link, the batch connection and
// the pending requests, and asks the work service for one more session while there is work and
// room under the session limit.
#include "collector_family.h"
#include "zp/zp_tasklist.h"
#include "zp/zp_wait.h"

void CCollectorCln::SetStatus(const char* text) {
    if (taskID) UpdateTaskEntry(taskID.value, state, 0, "%s", text);
}

void CCollectorCln::LinkLost() {
    CollectorLog(control_.family, 1, "Connection to Rivorovovu lost");
    state = kClnDisconnected;
    SetStatus("Disconnected; waiting for message objects to exit");
    control_.batch = false;
}

namespace {

bool RequestsPending(int family) {
    switch (family) {
        case kCollectorPOP3: return POP3RequestsPending();
        case kCollectorHTTP: return HTTPRequestsPending();
        case kCollectorIMAP: return IMAPRequestsPending();
        default: return RSSRequestsPending();
    }
}

}  // namespace

bool CCollectorCln::Tick() {
    CollectorControl& c = control_;
    const CollectorFamily& f = FamilyOf(c.family);
    switch (state) {
        case kClnWaitLink:
            if (CollectorLinkReady()) {
                CollectorLog(c.family, 1, "Connection to Rivorovovu established");
                state = kClnIdle;
                SetStatus("Waiting to make scheduled connection");
            }
            return true;
        case kClnIdle:
            if (!CollectorLinkReady()) {
                LinkLost();
                return true;
            }
            if (!c.batch) return true;
            if (c.accounts && c.accounts->Count() == 0) {
                c.batch = false;
                c.sweep = false;
                c.sweepAgain = false;
                return true;
            }
            CollectorLog(c.family, 1, "%s", f.retrieving);
            state = kClnCollecting;
            SetStatus("Making scheduled connection");
            [[fallthrough]];
        case kClnCollecting:
            if (!CollectorLinkReady()) {
                LinkLost();
                return true;
            }
            if (RequestsPending(c.family)) {
                if (c.activeSessions < c.sessionLimit && c.work) {
                    ZPTaskRelSemaphore(c.work, 1);
                    CollectorLog(c.family, 1, "Waking %s client account processor(s)", f.name);
                }
            } else if (c.activeSessions == 0) {
                if (c.sweepAgain && c.accounts) {
                    // The sweep asked for while this one ran starts now, from the first account.
                    CollectorLog(c.family, 1, "Starting the %s import requested during the previous one.", f.name);
                    c.sweepAgain = false;
                    c.sweep = true;
                    c.accounts->Rewind();
                    return true;
                }
                c.batch = false;
                c.sweep = false;
                state = kClnIdle;
                SetStatus("Waiting to make scheduled connection");
            }
            return true;
        case kClnDisconnected:
            if (c.activeSessions == 0) {
                SetStatus("Waiting for GWSrvr connection to MG server");
                state = kClnWaitLink;
                c.batch = false;
                c.sweep = false;
                c.sweepAgain = false;
            }
            return true;
        default:
            CollectorLog(c.family, 0, "%s client terminated with illegal state %d", f.name, int(state));
            return false;
    }
}

void CCollectorCln::Run(ZPTaskID task) {
    CollectorControl& c = control_;
    taskID = task;
    c.schedulerTask = task;
    AddTaskEntry(task.value, FamilyOf(c.family).schedulerTag);
    SetStatus("Starting up");
    while (IsServiceRunning() && c.work) {
        ZPTaskYieldMillis(50, false);
        if (!IsServiceRunning() || !c.work) break;
        if (!Tick()) break;
    }
    if (c.work) ZPTaskRelSemaphore(c.work, 1);
    (void)ZPWaitUntil([&c] { return c.activeSessions <= 0; }, ZPWaitMillis(10, false));
    DeleteTaskEntry(task.value);
    if (c.schedulerTask == task) c.schedulerTask = ZPTaskID();
}
