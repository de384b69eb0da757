// CInetClient: the session's login over a pooled connection, its wait loop, the ObjID stack and
// the opening, finding and waiting operations on the objects of its connection.
#include "inetcli/inet_client.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "data/object_types.h"
#include "inet_internal.h"
#include "zp/zp_clock.h"
#include "zp/zp_wait.h"

using namespace inetcli;

// Makes no connection; the login calls do that. The reserve lets the first 16 pushed ObjIDs go in
// without a further allocation.
CInetClient::CInetClient(InetLogProc log, int32_t loginIdleMs) : fLog(log), fLoginIdleMs(loginIdleMs) {
    fStack.reserve(16);
    ZPTimeoutInit(&fDataReadTimer);
}

// The connection is released while the session still has its state, and only then are events and
// read positions cleared. The release does not ask for a disconnect, so the default idle time
// applies.
CInetClient::~CInetClient() {
    if (fConn) InetClientPoolRelease(this, 0, fDefaultIdleSeconds);
    fConn = nullptr;
    ResetSession();
}

// The message is formatted here and handed on through "%s", so a percent sign in an object's name
// is not taken for a format. Texts are cut at 1023 characters.
void CInetClient::Log(int level, const char* format, ...) {
    if (!fLog) return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    fLog(level, "%s", text);
}

// Drops the events still queued and sets the read positions to the start. The connection, the
// ObjID stack and the current object are not touched.
void CInetClient::ResetSession() {
    fEvents.clear();
    for (auto& p : fReadPositions) p = 0;
}

// 0 stands for no valid connection, so callers that need a time must allow for it.
uint32_t CInetClient::GetServerClock() { return IsConnValid() ? fConn->GetServerClock() : 0; }

int32_t CInetClient::GetUserCID() { return IsConnValid() ? fConn->GetUserCID() : 0; }

// ---- connection ------------------------------------------------------------------------------------------

bool CInetClient::IsConnValid() {
    // The helper gets the address of fConn and so is able to change it. Test again after each
    // yield or receive step instead of relying on an earlier answer.
    if (!fConn) return false;
    return InetClientIsConnValid(&fConn);
}

// Setting the same connection again does nothing, so it is not released by mistake. Otherwise the
// old one goes back to the pool, and the session's list links are cleared before the new
// connection attaches it.
void CInetClient::SetConnection(CICMGConnObject* conn) {
    if (conn == fConn) return;
    if (fConn && IsConnValid()) InetClientPoolRelease(this, 0, fDefaultIdleSeconds);
    fNextSession = fPrevSession = nullptr;
    fConn = conn;
    if (conn) conn->AttachSession(this);
}

bool CInetClient::IsLoggedIn() { return IsConnValid() && fConn->fState == kConnLoggedIn; }

// Compares with the connection that the pool holds for this login record; a session without a
// connection uses none.
bool CInetClient::UsesConnection(const InetLoginInfo* record) {
    return fConn && fConn == InetClientPoolFind(record);
}

// ---- events ------------------------------------------------------------------------------------------------

void CInetClient::PostEvent(int32_t code, int32_t result, const uint8_t* data) {
    InetEvent e;
    e.code = code;
    e.result = result;
    if (data) memcpy(e.data, data, sizeof e.data);
    try {
        fEvents.push_back(e);
    } catch (const std::bad_alloc&) {
    }
}

// Does not wait. An empty queue gives an event with the code kInetNoEvent, and otherwise the
// oldest event is taken off.
InetEvent CInetClient::GetEvent() {
    InetEvent e;
    if (fEvents.empty()) {
        e.code = kInetNoEvent;
        return e;
    }
    e = fEvents.front();
    fEvents.pop_front();
    return e;
}

// ---- login ------------------------------------------------------------------------------------------------

ZPErr CInetClient::AuthLogin(InetLoginInfo* record) {
    ZPErr result = ConnectPooled(record);
    if (result) return result;
    Idle();
    while (result == 0 && fConn) {
        if (IsConnValid()) {
            result = LoginIdle();
            if (result == 0) Idle();
        } else {
            Log(1, "AuthLogin: Invalid conn obj");
            result = kInetErrConnGone;
        }
    }
    return result;
}

// A connection that has a system profile object counts as ready only once that profile has
// arrived. A profile object that goes away during the wait ends it without an error.
ZPErr CInetClient::ConnectPooled(InetLoginInfo* record) {
    ZPErr result = InetClientPoolConnect(this, record);
    if (result) return result;
    if (!IsConnValid() || !fConn->GetSysProfileObject()) return 0;
    return WaitUntil("ConnectPooled", [this](ZPErr* error) {
        CInetObject* p = fConn->GetSysProfileObject();
        if (!p) return true;
        if (p->State.error) {
            *error = p->State.error;
            return true;
        }
        return p->State.state == kObjReady;
    });
}

ZPErr CInetClient::LoginDirect(InetLoginInfo* record, MGPIdleProc yield, int16_t build) {
    ZPErr result = InetClientConnectDirect(this, record, yield, build);
    if (result) return result;
    // The tick count runs at 60 per second, so a reply limit of 30 s puts the deadline 1800 ticks
    // ahead.
    uint64_t deadline = ZPTickCount() + uint64_t(InetClientReplyTimeout()) * 60;
    while ((result = LoginIdle()) == 0) {
        CInetObject* p = IsConnValid() ? fConn->GetSysProfileObject() : nullptr;
        // The wait is over when the profile object is gone, has an error or is no longer busy.
        if (!p || p->State.error || !IsBusyState(p->State.state)) break;
        if (ZPTickCount() >= deadline) {
            Log(1, "LoginDirect: no system profile within %d s", InetClientReplyTimeout());
            // The connection is only marked here, not taken down.
            fConn->fFlaggedForDisconnect = true;
            return kInetErrConnGone;
        }
    }
    return result;
}

ZPErr CInetClient::LoginIdle() {
    if (!IsConnValid()) {
        Log(1, "LoginIdle: No connection");
        return kInetErrConnGone;
    }
    // An error of the idle step is final for the login: the session logs out with a forced
    // disconnect, so the connection is not kept for reuse. The error itself is returned, not the
    // result of the logout.
    ZPErr r = CInetClient::IdleConn(fLoginIdleMs);
    if (r) {
        Log(1, "LoginIdle: IdleConn error %d, logging out", r);
        Logout(1, -1);
    }
    return r;
}

ZPErr CInetClient::Logout(int disconnect, int32_t seconds) {
    Log(4, "Logout, Connection %p, Param = %d", static_cast<void*>(fConn), disconnect);
    if (!fConn) {
        Log(2, "Logout: Not logged in!");
        return kInetErrNotLoggedIn;
    }
    if (!IsConnValid()) {
        Log(1, "Logout: Invalid conn obj");
        return kInetErrConnGone;
    }
    // A forced disconnect keeps nothing. Otherwise the caller's seconds count if not negative,
    // then the session's default; if both are negative, the call turns into a disconnect. With
    // seconds = -1, a default of 300 keeps the connection 300 s, while a default of -1 closes it.
    int32_t keep;
    if (disconnect) keep = 0;
    else if (seconds >= 0) keep = seconds;
    else if (fDefaultIdleSeconds >= 0) keep = fDefaultIdleSeconds;
    else {
        disconnect = 1;
        keep = 0;
    }
    if (!disconnect && fConn->UpdatesUnconfirmed() && IsLoggedIn()) {
        // Updates of this session that no answer has confirmed yet: their refusal is taken now,
        // while it is this session's, rather than by the next session of the pooled connection.
        if (ZPErr refused = ConfirmSent()) Log(1, "Logout: an update of this session was refused: %d", int(refused));
    }
    InetClientPoolRelease(this, disconnect, keep);
    return 0;
}

// ---- waiting -----------------------------------------------------------------------------------------------

// The part of a wait step after the yield: the connection's receive step, then the checks that the
// connection and its login are still there. names: the texts of the step's log lines.
struct CInetClient::StepTexts {
    const char* afterYield;
    // This text and the warning are formats that receive the error number. The other three are
    // printed as plain strings.
    const char* fatal;
    const char* warning;
    const char* afterPoll;
    const char* loginReset;
};

// Shared by IdleConn and IdleConnLimitIO, which differ in how they yield and in their log texts. A
// fatal receive error is returned, but another one is only logged, and the checks below decide.
ZPErr CInetClient::ReceiveStep(const StepTexts& t) {
    if (!IsConnValid()) {
        Log(1, "%s", t.afterYield);
        return kInetErrConnGone;
    }
    // A logged-in connection whose socket had no input event since its last read, with nothing
    // held unread, has nothing to receive: the read (a system call that finds nothing) is left
    // out, as the connection round does. A wait's passes then cost no call each.
    CMGConnObject* c = fConn;
    const bool quiet = c->fState == kConnLoggedIn && c->fReceiveBlock <= 0 && c->fSession && c->fSession->Quiet();
    ZPErr r = quiet ? 0 : c->MGPReceive();
    if (r) {
        if (IsConnFatalError(r)) {
            Log(1, t.fatal, r);
            return r;
        }
        Log(1, t.warning, r);
    }
    // Receiving can take the connection away, so it is tested again before fState is read.
    if (!IsConnValid()) {
        Log(1, "%s", t.afterPoll);
        return kInetErrConnGone;
    }
    // Success requires the logged-in state. A connection that still exists but has lost its login
    // gives kInetErrNotLoggedIn, which callers can tell from a lost connection.
    if (fConn->fState == kConnLoggedIn) return 0;
    Log(1, "%s", t.loginReset);
    return kInetErrNotLoggedIn;
}

// 0 or less only yields, 1 means a wait of one microsecond, and larger values are milliseconds: 50
// waits up to 50000 microseconds. Without a valid connection it sleeps for the time given, and the
// receive step then reports the loss.
ZPErr CInetClient::IdleConn(int32_t ms) {
    // A wait for the server ends as soon as its connection has input: a reply, or an event that
    // the receive step below hands to the session it is for.
    if (ms <= 0) ZPTaskYield();
    else if (IsConnValid()) fConn->WaitInput(ms == 1 ? 1u : uint32_t(ms > 600000 ? 60000 : ms) * 1000u);
    else ZPTaskYieldMillis(static_cast<uint32_t>(ms), false);
    static const StepTexts texts{"IdleConn: Conn obj NULL after task yield", "IdleConn: Poll MGP error %d",
                                 "IdleConn: Warning, link error %d.", "IdleConn: Conn obj NULL after PollMGP",
                                 "IdleConn: Login state reset in PollMGP"};
    return ReceiveStep(texts);
}

namespace {
// 3600000 ms are 3,600,000,000 microseconds, which still fits an unsigned 32-bit count (at most
// 4,294,967,295). The cap must therefore be applied before the multiplication.
constexpr uint32_t kLongestInputWaitMs = 3600000;
}  // namespace

// Wakes for input on the client's socket as well as on the connection; without a valid connection
// the client's socket is watched alone. Nothing is received here, so a receive step has to follow.
void CInetClient::WaitForInput(ZPSocket client, uint32_t ms) {
    // An hour at most: the longest wait that the microsecond count holds.
    uint32_t micros = std::min<uint32_t>(ms, kLongestInputWaitMs) * 1000;
    if (IsConnValid())
        fConn->WaitInput(micros, &client, 1);
    else
        gSocketMonitor.Wait(&client, 1, micros);
}

ZPErr CInetClient::IdleConnLimitIO(int32_t limit) {
    // If the limiter did not yield, no time has passed for the connection, and the receive step is
    // left out.
    if (!ZPTaskLimitIO(limit)) return 0;
    static const StepTexts texts{"IdleConnLimitIO: Conn obj NULL after task yield", "IdleConnLimitIO: PollMGP error %d",
                                 "IdleConnLimitIO: Warning, link error %d.",
                                 "IdleConnLimitIO: Conn obj NULL after PollMGP",
                                 "IdleConnLimitIO: Session state reset in PollMGP"};
    return ReceiveStep(texts);
}

// Waits grow with the number of passes. With yields 10, micros 50 and step 1, passes 1 to 10 only
// yield, 11 to 50 wait one microsecond each, pass 51 waits 2 ms and pass 60 waits 11 ms, up to
// maxMs. The counter belongs to the caller, who sets it back to start over.
ZPErr CInetClient::IdleBackoff(int32_t* counter, int32_t maxMs, int32_t yields, int32_t micros, int32_t step) {
    int32_t n = ++*counter;
    if (n <= yields) return IdleConn(0);
    if (n <= micros) return IdleConn(1);
    // Computed in 64 bits, so a high count times the step cannot overflow before the cap is
    // applied.
    int64_t ms = int64_t(n - micros) * step + 1;
    return IdleConn(static_cast<int32_t>(std::min<int64_t>(ms, maxMs)));
}

ZPErr CInetClient::BackoffPass(uint32_t pass, int32_t maxMs) {
    // IdleBackoff adds one before it looks at the counter, so pass 1 must start from 0. The bound
    // keeps that addition within int32_t even for the highest pass numbers.
    int32_t counter = int32_t(std::min<uint32_t>(pass, INT32_MAX)) - 1;
    return IdleBackoff(&counter, maxMs, 10, 50, 1);
}

// The back-off wait of every blocking operation: ZPWaitUntil with the session's back-off.
ZPErr CInetClient::WaitUntil(const char* who, const std::function<bool(ZPErr*)>& done, int32_t maxMs,
                             bool replyLimit) {
    ZPErr error = 0;
    bool gone = false;
    ZPErr r = ZPWaitUntil(
        [&] {
            // The caller's condition is not run without a valid connection, so conditions may use
            // fConn directly. The flag keeps this end apart from a condition that was met.
            if (!IsConnValid()) return gone = true;
            // Cleared for each pass, so only an error set by the last call of the condition is
            // returned.
            error = 0;
            return done(&error);
        },
        [this, maxMs](uint32_t pass) { return BackoffPass(pass, maxMs); },
        ZPWaitLimit{.millis = replyLimit ? uint64_t(InetClientReplyTimeout()) * 1000 : 0});
    if (gone) {
        Log(1, "%s: Invalid conn obj", who);
        return kInetErrConnGone;
    }
    // A server that does not answer in time is reported as a lost connection, and the connection
    // is marked for disconnect. As it may still be valid at this point, WaitForOpen can tell this
    // case from a real loss by asking IsConnValid.
    if (r == kZPWaitTimedOut) {
        Log(1, "%s: no answer from the server within %d s", who, InetClientReplyTimeout());
        if (IsConnValid()) fConn->fFlaggedForDisconnect = true;
        return kInetErrConnGone;
    }
    // An error of the waiting itself, such as a failed receive step, comes before one that the
    // condition reported.
    return r ? r : error;
}

// ---- objects and the ObjID stack -----------------------------------------------------------------------

CInetObject* CInetClient::GetInetObject(int16_t objID) {
    if (!IsConnValid()) {
        fCurrent = nullptr;
        return nullptr;
    }
    if (objID == -1) {
        if (fCurrent && fCurrent->ObjTag != kInetObjectTag) fCurrent = nullptr;
        return fCurrent;
    }
    if (objID == -3) return fConn->GetSysProfileObject();
    return fConn->FindInetObject(objID);
}

// Reads fCurrent as it is, without the tests that GetInetObject makes.
int16_t CInetClient::GetCurrentObjID() { return fCurrent ? fCurrent->ObjID : -1; }

// Saves the current object's id and leaves nothing current, so the caller must set a new object or
// call PopObjID. It returns -1 when there was nothing to save.
int16_t CInetClient::PushObjID() {
    CInetObject* cur = GetInetObject(-1);
    int16_t id = cur ? cur->ObjID : -1;
    // An object with id 0 could not be found again from the stack, so it is closed. CloseObject
    // brings up the object below, which is then tested in the same way.
    while (cur && id == 0) {
        Log(2, "Warning: Attempt to push irretrievalble ObjID, object lost");
        CloseObject(0);
        cur = GetInetObject(-1);
        id = cur ? cur->ObjID : -1;
    }
    if (id == -1) return -1;
    try {
        fStack.push_back(id);
    } catch (const std::bad_alloc&) {
        return id;
    }
    fCurrent = nullptr;
    return id;
}

// Ids whose objects have gone are thrown away until one is found: with 12 and 15 on the stack and
// 15 closed meanwhile, 12 becomes current. Without a valid connection nothing becomes current and
// the stack stays as it is.
CInetObject* CInetClient::PopObjID() {
    fCurrent = nullptr;
    if (IsConnValid()) {
        while (!fStack.empty() && !fCurrent) {
            int16_t id = fStack.back();
            fStack.pop_back();
            fCurrent = fConn->FindInetObject(id);
        }
    }
    return fCurrent;
}

// A count of 0 removes all instances, otherwise at most that many, beginning with the current
// object and going down the stack. Only the session's notes of the id are removed; the object is
// neither closed nor released here.
ZPErr CInetClient::RemoveObjID(int16_t objID, int32_t count) {
    int32_t removed = 0;
    ZPErr result = kInetErrNoObject;
    // A loop, because popping can bring up the same id again when the object was pushed more than
    // once.
    while (fCurrent && fCurrent->ObjID == objID && (count == 0 || removed < count)) {
        PopObjID();
        removed++;
        result = 0;
    }
    // Runs from the top down, so an erase moves only entries that have been looked at already.
    for (size_t i = fStack.size(); i-- > 0 && (count == 0 || removed < count);) {
        if (fStack[i] == objID) {
            fStack.erase(fStack.begin() + static_cast<ptrdiff_t>(i));
            removed++;
            result = 0;
        }
    }
    Log(5, "RemoveObjID: Removed %ld stored instances of ObjID %u", static_cast<long>(removed),
        static_cast<unsigned>(static_cast<uint16_t>(objID)));
    return result;
}

// Only the current object is held by pointer. The stack holds ids, which PopObjID looks up afresh,
// so nothing there has to be exchanged.
void CInetClient::ReplaceObject(CInetObject* oldObject, CInetObject* newObject) {
    if (fCurrent == oldObject) fCurrent = newObject;
}

// Takes one more reference to an object that is already open and calls off a pending delayed
// close. Objects in the error state or with a negative id are refused, and then no reference is
// taken.
bool CInetClient::ShareObject(CInetObject* object) {
    if (!object || object->State.state == kObjError || object->ObjID < 0) return false;
    object->AddRef();
    object->CancelClose();
    return true;
}

// Closes the current object and makes the one below it current. Negative seconds choose the
// session's delay for containers or for items; 0 asks for no delay.
ZPErr CInetClient::CloseObject(int32_t seconds) {
    if (!IsConnValid()) {
        Log(1, "CloseObject: NULL or invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(-1);
    if (!o) return kInetErrNoCurrent;
    fCurrent = nullptr;
    // While the open is still unanswered there is no close to send. The state is changed instead,
    // so that the late answer finds the object closing.
    if (o->State.state == kObjOpening) {
        o->State.state = kObjClosing;
    } else {
        int32_t delay = seconds;
        if (delay < 0) delay = IsContainerType(o->fObjType) ? fContainerCloseDelay : fItemCloseDelay;
        o->DoObjClose(delay, 1);
    }
    PopObjID();
    return 0;
}

// ---- opening -------------------------------------------------------------------------------------------

ZPErr CInetClient::WaitForOpen() {
    ZPErr result = 0;
    for (;;) {
        CInetObject* cur = IsConnValid() ? GetInetObject(-1) : nullptr;
        // The duplicate state is already an answer, so there is nothing to wait for and the state
        // must not be overwritten with Opening.
        if (cur && cur->State.state != kObjDuplicate) {
            cur->State.state = kObjOpening;
            cur->State.error = 0;
            fWaitingForOpen = true;
            result = WaitUntil("WaitForOpen", [this](ZPErr* error) {
                CInetObject* o = GetInetObject(-1);
                if (!o) return true;
                // Any change away from Opening ends the wait, whether it is good or bad; the code
                // below sorts out which.
                if (o->State.state != kObjOpening || o->State.error) {
                    *error = o->State.error;
                    return true;
                }
                return false;
            });
            fWaitingForOpen = false;
            if (result == kInetErrConnGone && IsConnValid()) {
                // The reply limit passed: the proxy stays Closing so that a late answer closes it.
                if (CInetObject* o = GetInetObject(-1)) {
                    if (o->State.state == kObjOpening) o->State = {kObjClosing, 0, o->State.extra};
                }
                return result;
            }
        }
        if (!IsConnValid()) {
            if (!result) {
                Log(1, "WaitForOpen: Conn obj went NULL");
                result = kInetErrConnGone;
            }
            // After a lost connection its objects may no longer be used, so the pointer is
            // dropped.
            fCurrent = nullptr;
            break;
        }
        CInetObject* o = GetInetObject(-1);
        if (!o) {
            if (!result) result = kInetErrNoCurrent;
            break;
        }
        int32_t st = o->State.state;
        if (st == kObjClosing) {
            Log(1, "WaitForOpen: Object closing");
            result = kInetErrConnGone;
            break;
        }
        if (st == kObjDuplicate || st == kObjUnsolicited) {
            // The answer named another object, whose id is in State.extra. If this connection has
            // it, it takes the place of the proxy.
            CInetObject* found = fConn->FindInetObject(o->State.extra);
            if (found && found != o) {
                // A duplicate that cannot be shared is no use to the caller, so the proxy is
                // opened again in its place and the loop waits for that.
                if (st == kObjDuplicate && !ShareObject(found)) {
                    o->ReopenObject(found);
                    continue;
                }
                // The unsolicited object did not come from this request, so it is given the
                // proxy's request record. Its reference is taken directly, without the refusals of
                // ShareObject.
                if (st == kObjUnsolicited) {
                    found->ReqData = o->ReqData;
                    found->AddRef();
                    found->CancelClose();
                }
                fCurrent = found;
                // The proxy gives up its id before it is queued for closing. The release matches
                // the reference that NewProxy took; from here on the session's reference is the
                // one on the found object.
                o->ObjID = -1;
                o->QueueClose();
                o->Release();
                found->CancelClose();
                alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
                ZPStore16(rec, found->ObjID);
                fConn->Send(18, rec, false);
                result = 0;
            } else {
                Log(1, "WaitForOpen: Received open dup for unknown objID %d", o->State.extra);
                // The server named an object this connection never opened: close that id there and
                // let the caller ask once more.
                if (o->State.extra > 0) {
                    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
                    ZPStore16(rec, o->State.extra);
                    fConn->Send(12, rec, false);
                }
                // The proxy stays current, because the second attempt uses it again. OpenRoad
                // allows one such repeat.
                o->State.state = kObjNotOpen;
                result = -1;
            }
            break;
        }
        // Filling counts as open, so an open can return before the contents are there; callers
        // that need them go on to WaitForObject.
        if (st == kObjFilling || st == kObjAborting || st == kObjReady) {
            if (o->fObjType == kObjTypeDesktop ||
                (o->fObjType == kObjTypeConference &&
                 (o->fOwnItem.SubType == kSubTypeMailbox || o->fOwnItem.SubType == kSubTypeDODev ||
                  o->fOwnItem.SubType == kSubTypeMGXIMCollection)))
                o->CacheLevel = 2;
            break;
        }
        // The state was none of the good ones. An earlier error is kept, and otherwise the general
        // open error is used.
        if (!result) result = kInetErrOpenFailed;
        if (st == kObjOpening) {
            o->State = {kObjClosing, 0, o->State.extra};
        } else {
            CloseObject(0);
        }
        break;
    }
    CInetObject* c = fCurrent;
    if (result || !c) Log(6, "Open object failed, reason %d", result);
    else
        Log(6, "Open object succeeded, ObjID=%d, ObjType=%d, RefCount=%d(%d)", c->ObjID, c->fObjType, c->RefCount,
            c->fPendingReplies);
    return result;
}

// The common course of the opens: send, wait, repeat once if WaitForOpen asks for it, and on
// request wait for an object the server delivers unasked. Expects the proxy from NewProxy to be
// current. The send callback can run more than once, so it must not use up what it needs.
ZPErr CInetClient::OpenRoad(int16_t objID, const char* who, bool noCache, bool keepRecord, int16_t pushed,
                            const std::function<ZPErr(CInetObject*)>& send, bool followUnsolicited) {
    ZPErr result = 0;
    bool retried = false, unsolicitedMode = false;
    tReqData kept{};
    for (;;) {
        CInetObject* proxy = GetInetObject(-1);
        if (!proxy) {
            result = kInetErrNoCurrent;
            break;
        }
        ZPErr sent = send(proxy);
        // Only a positive result is a failure of the send. A proxy already marked as duplicate
        // goes on to WaitForOpen, which exchanges it for the open object.
        if (sent > 0 && proxy->State.state != kObjDuplicate) {
            result = sent;
            break;
        }
        // Saved before the wait, because WaitForOpen may close this proxy, and the record is
        // needed for the object that arrives unasked.
        if (unsolicitedMode && keepRecord) kept = proxy->ReqData;
        result = WaitForOpen();
        if (result == -1 && GetInetObject(-1)) {
            // The flag limits this to one repeat. A second -1 closes the proxy and is reported as
            // a failed open, so the internal -1 does not reach the caller.
            if (!retried) {
                retried = true;
                continue;
            }
            CloseObject(-1);
            result = kInetErrOpenFailed;
            break;
        }
        // The first refusal of this kind sets up a fresh proxy and sends the open again with the
        // session registered for unsolicited objects. The second one looks for the object itself.
        if (result == kInetErrOpenNOP && followUnsolicited) {
            if (!unsolicitedMode) {
                // WaitForOpen closed the refused proxy; the previous object is current again.
                int16_t p = PushObjID();
                CInetObject* fresh = new (std::nothrow) CInetObject(fConn, p, fLog);
                if (!fresh) break;
                fresh->AddRef();
                fresh->MessageRowFields = fMessageRowFields;
                fresh->fOmitItemRows = fMessageRowFields != nullptr;
                fCurrent = fresh;
                unsolicitedMode = true;
                // Registered before the loop sends again, so an object arriving during the next
                // wait already finds the session on the list.
                fConn->RegisterUnsolicited(this, 7, -1);
                continue;
            }
            // Waits 50 ms at most, less if input arrives earlier, and then looks at one event.
            ZPErr r = IdleConn(50);
            bool taken = false;
            if (r == 0) {
                InetEvent e = GetEvent();
                if (e.code == 52) {
                    // The current id is saved before the arriving object takes its place; if there
                    // is none after all, the pop below undoes this.
                    PushObjID();
                    if (CInetObject* o = fConn->TakeUnsolicitedObject(this)) {
                        fCurrent = o;
                        if (keepRecord && !noCache && objID != 7 && objID != 9) o->ReqData = kept;
                        taken = true;
                        result = 0;
                    } else {
                        PopObjID();
                    }
                }
            } else {
                result = r;
            }
            if (!taken) {
                if (!IsConnValid()) {
                    Log(1, "%s: Conn obj went NULL waiting for unsolicited response", who);
                    return kInetErrConnGone;
                }
                fConn->UnregisterUnsolicited(this, 7, -1);
            }
            break;
        }
        break;
    }
    // The open left nothing current. If an object was pushed at the start, it is brought back, so
    // a failed open does not lose the caller's place.
    if (IsConnValid() && !fCurrent && pushed != -1) PopObjID();
    return result;
}

// Pushes the current object and makes a new proxy current (its parent the given ObjID, or the
// pushed one); the connection gets the session's login address. Null when no proxy can be made,
// with the previous object current again.
CInetObject* CInetClient::NewProxy(int16_t parent, bool parentIsPushed, int16_t* pushed) {
    *pushed = PushObjID();
    CInetObject* proxy = new (std::nothrow) CInetObject(fConn, parentIsPushed ? *pushed : parent, fLog);
    if (!proxy) {
        if (*pushed != -1) PopObjID();
        return nullptr;
    }
    // This reference is the session's own. WaitForOpen releases it when an existing object
    // replaces the proxy.
    proxy->AddRef();
    // The settings are put on the proxy before it is used, so they are in force when the open is
    // sent and when its rows come in.
    proxy->MessageRowFields = fMessageRowFields;
    proxy->fOmitItemRows = fMessageRowFields != nullptr;
    proxy->ItemOnly = fItemOnlyOpens;
    fCurrent = proxy;
    fConn->SetLoginAddress(fLoginAddress);
    return proxy;
}

// Builds the option word and opens through a new proxy. With neither an option nor a flag, the
// plain item open is sent; otherwise the open by reference with the word.
ZPErr CInetClient::OpenObjectPriv(int16_t objID, int16_t index, bool noCache, bool second, const uint16_t* option,
                                  const uint16_t* extra) {
    Log(5, "OpenObject: ObjID=%d Index=%d", objID, index);
    if (!IsConnValid()) {
        Log(1, "OpenObjectPriv: NULL or invalid conn obj");
        return kInetErrConnGone;
    }
    int16_t pushed = -1;
    CInetObject* proxy = NewProxy(objID, false, &pushed);
    if (!proxy) return kInetErrNoMemory;
    proxy->fOwnItem.Index = index;
    bool useOption = option != nullptr;
    uint16_t word = option ? *option : 0;
    // If one flag is set, both bits are rewritten from the flags: option 0x80 with noCache alone
    // becomes 0x04. If neither is set, the caller's word goes out unchanged.
    if (noCache || second) {
        useOption = true;
        word = static_cast<uint16_t>(noCache ? (word | 0x4) : (word & ~0x4));
        word = static_cast<uint16_t>(second ? (word | 0x80) : (word & ~0x80));
    }
    // The word is captured by reference and lives until OpenRoad returns, so a repeated send uses
    // the same value.
    return OpenRoad(objID, "OpenObjectPriv", noCache, !noCache && objID != 7 && objID != 9, pushed,
                    [&](CInetObject* p) -> ZPErr {
                        if (useOption) return p->DoObjOpenByRef(objID, index, &word, extra);
                        return p->DoObjOpenItem(objID, index);
                    });
}

ZPErr CInetClient::OpenObject(int16_t objID, int16_t index, bool forceNew) {
    // An id of 10 or more without an index names an object that is already known, so it is shared
    // without a proxy or a wait. It must exist on this connection, or the call fails at once. An
    // index or forceNew leads to a real open.
    if (!forceNew && index == -1 && objID >= 10) {
        if (!IsConnValid()) {
            Log(1, "OpenObject: NULL or invalid conn obj");
            return kInetErrConnGone;
        }
        CInetObject* o = fConn->FindInetObject(objID);
        if (!o) return kInetErrNoObject;
        PushObjID();
        // The previous object has been pushed already, so a refusal must pop it again before
        // returning.
        if (!ShareObject(o)) {
            PopObjID();
            return kInetErrNoShare;
        }
        fCurrent = o;
        alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
        ZPStore16(rec, objID);
        // The object is current by now, whatever the send returns.
        return fConn->Send(18, rec, false);
    }
    return OpenObjectPriv(objID, index, forceNew, forceNew);
}

ZPErr CInetClient::OpenTypedFolder(int16_t type) {
    Log(5, "OpenTypedFolder: %d", type);
    // The folder type travels in the place of the item index, under ObjID 1.
    return OpenObjectPriv(1, type, false, false);
}

ZPErr CInetClient::OpenDesktop() {
    if (!IsConnValid()) {
        Log(1, "OpenObject: NULL or invalid conn obj");
        return kInetErrConnGone;
    }
    // The desktop's id is the 16-bit word at offset 2 of the login reply. If it is 10 or more,
    // OpenObject shares the object instead of opening it again.
    return OpenObject(int16_t(ZPLoad16(fConn->fLoginReply + 2)), -1, false);
}

ZPErr CInetClient::ObjOpenPath(const uint8_t* elements, const uint16_t* option, const uint8_t* optionBytes) {
    if (!IsConnValid()) {
        Log(1, "ObjOpenPath: NULL or invalid conn obj");
        return kInetErrConnGone;
    }
    int16_t pushed = -1;
    // The pushed object becomes the parent of the proxy; the path, not a parent id, says what is
    // opened.
    if (!NewProxy(-1, true, &pushed)) return kInetErrNoMemory;
    return OpenRoad(-1, "ObjOpenPath", false, true, pushed, [&](CInetObject* p) -> ZPErr {
        // A search request on the session's view filter travels with the open, so that the core
        // server lists only the matching items.
        return p->DoObjOpenPath(elements, option, optionBytes, fViewFilter.FilterData, fViewFilter.FilterDataSize);
    });
}

ZPErr CInetClient::OpenPathSpecial(int pathType, const char* path, const uint16_t* option, const uint8_t* optionBytes) {
    Log(5, "OpenPathSpecial: PathType=%d", pathType);
    // Only type 2 is a text path that has to be turned into an element list. Other types are
    // passed on as ready elements, although the parameter is a char pointer.
    if (pathType != 2) return ObjOpenPath(reinterpret_cast<const uint8_t*>(path), option, optionBytes);
    uint8_t list[1024];
    PathToElementList(path, list, sizeof list);
    return ObjOpenPath(list, option, optionBytes);
}

// ---- finding, waiting and filling ------------------------------------------------------------------

ZPErr CInetClient::WaitForObject(int16_t objID) {
    if (!IsConnValid()) {
        Log(1, "WaitForObject: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    // Held for the length of the wait: the condition keeps a bare pointer, and the receive steps
    // can make others give up the object. It must be released on each way out.
    o->AddRef();
    ZPErr r = WaitUntil("WaitForObject", [o](ZPErr* error) {
        // Busy without an error means go on waiting. An error ends the wait even while the state
        // is still busy, and it becomes the result.
        if (IsBusyState(o->State.state) && o->State.error == 0) return false;
        *error = o->State.error;
        return true;
    });
    o->Release();
    return r;
}

ZPErr CInetClient::WaitForObjectData(int16_t objID, uint16_t dataType) {
    if (!IsConnValid()) {
        Log(1, "WaitForObjectData: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    o->AddRef();
    ZPErr r = WaitUntil("WaitForObjectData", [o, dataType](ZPErr* error) {
        if (o->State.error) {
            *error = o->State.error;
            return true;
        }
        // The first data is enough here, unlike in WaitForObject, which waits until the object is
        // no longer busy. An object that stops being busy without data also ends the wait.
        if (o->DataSeen || !IsBusyState(o->State.state)) return true;
        (void)dataType;
        return false;
    });
    o->Release();
    return r;
}

// Makes sure that all fields are there. A ready and complete object returns at once, a ready but
// incomplete one asks for the rest, and one still being opened or filled is only waited for.
ZPErr CInetClient::FillObject(int16_t objID) {
    if (!IsConnValid()) {
        Log(1, "FillObject: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    if (o->State.state == kObjReady && o->FieldsComplete) return 0;
    if (o->State.state == kObjReady) {
        // Set before the request, because WaitForObject returns at once for an object that is not
        // busy. If the request fails, Ready is put back, so a later wait does not hang on an
        // answer that will not come.
        o->State = {kObjFilling, 0, -1};
        ZPErr rc = o->RequestAllData();
        if (rc) {
            o->State = {kObjReady, 0, -1};
            return rc;
        }
    }
    return WaitForObject(o->ObjID);
}

ZPErr CInetClient::FindObjectByIDs(int16_t* objID, int32_t* index, int kind, uint32_t exclusion, uint32_t high,
                                   uint32_t messageLow, uint32_t itemID) {
    if (!IsConnValid()) {
        Log(1, "FindObjectByIDs: Invalid conn obj");
        return kInetErrConnGone;
    }
    // The search is left to the connection, and finding nothing is reported as kInetErrOpenFailed.
    return fConn->FindByIDs(objID, index, kind, exclusion, high, messageLow, itemID) ? 0 : kInetErrOpenFailed;
}
