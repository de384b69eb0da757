// Closing objects at the server: the close of option 2 and the sessions' shared close request.
#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "zp/zp_clock.h"
#include "zp/zp_task.h"

bool CInetObject::RealClose() {
    if (RefCount > BusyCount + fPendingReplies) return false;
    auto* conn = ConnValid() ? dynamic_cast<CICMGConnObject*>(fConn) : nullptr;
    CancelClose();
    AddRef();
    ZPErr rc = conn ? conn->BeginClose(this) : kInetErrConnGone;
    if (rc) {
        Log(2, "DoObjClose: SendObjCloseRequest failed, object %p, reason %d", static_cast<void*>(this), rc);
        Release();
        SendObjClose();
        QueueClose();
    }
    return true;
}

bool CInetClient::IsCloseRequested(int16_t objID) {
    CInetObject* o = IsConnValid() ? GetInetObject(objID) : nullptr;
    return o && o->BusyCount > 0;
}

ZPErr CInetClient::CloseObjectRequest(int16_t objID) {
    if (!IsConnValid()) {
        Log(1, "CloseObjectRequest: NULL or invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    if (!o) {
        Log(2, "CloseObjectRequest: invalid objid");
        return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    }
    int16_t id = o->ObjID;
    CICMGConnObject* conn = Connection();
    Log(5, "CInetClient::CloseObjectRequest: Object %p ObjID=%d, Refcount=%d", static_cast<void*>(o), id, o->RefCount);
    o->BusyCount++;
    int32_t held = 0;
    while (RemoveObjID(id, 1) == 0) held++;
    // Every hold of this session but one goes back now; the last one goes with the close.
    // Still registered at the connection (its ObjID may already be gone with the close).
    auto registered = [&] {
        if (!IsConnValid()) return false;
        for (CMGServObject* s = Connection()->fRegistry; s; s = s->fNext)
            if (s == o) return true;
        return false;
    };
    for (; held > 1; held--) {
        conn->SetLoginAddress(fLoginAddress);
        o->DoObjClose(0, 1);
        if (!IsConnValid()) {
            Log(1, "CloseObjectRequest: Conn obj went NULL while closing references");
            return kInetErrConnGone;
        }
        if (!registered()) return kInetErrNoObject;
    }
    // A silent server must not hold the session for ever: the waits end with 1027 at the reply limit.
    uint64_t deadline = ZPTickCount() + uint64_t(InetClientReplyTimeout()) * 60;
    int32_t counter = 0;
    ZPErr error = 0;
    for (bool logged = false;; logged = true) {
        conn = Connection();
        // Every other holder must have asked for the close too.
        bool othersHold = o->CountOtherRefs() > o->BusyCount;
        bool otherClose = conn->IsCloseInProgress(-1) && !conn->IsCloseInProgress(id);
        if (!othersHold && !otherClose) break;
        if (!logged) {
            if (othersHold)
                Log(6, "CloseObjectRequest: Waiting for other sessions to close (opens: %d, close requests: %d)",
                    o->CountOtherRefs(), o->BusyCount);
            else
                Log(6, "CloseObjectRequest: Waiting for prior close object request to complete (State=%d, Count=%d, "
                       "ObjID=%d)", conn->CloseState(), conn->CloseWaiters(), conn->CloseObjID());
        }
        if ((error = IdleBackoff(&counter, 5, 10, 50, 1)) != 0) break;
        if (!IsConnValid()) {
            Log(1, "CloseObjectRequest: Conn obj went NULL while waiting for shared references");
            return kInetErrConnGone;
        }
        if (!registered()) {
            Log(1, "CloseObjectRequest: Server obj went bad while waiting for shared references");
            return kInetErrNoObject;
        }
        if (ZPTickCount() >= deadline) {
            error = kInetErrConnGone;
            Connection()->fFlaggedForDisconnect = true;
            break;
        }
    }
    if (error) {
        Log(1, "CloseObjectRequest: Error %d waiting for shared references to close", error);
        if (IsConnValid() && registered()) {
            if (o->BusyCount > 0) o->BusyCount--;
            o->DoObjClose(0, 1);
        }
        return error;
    }
    if (conn->IsCloseInProgress(id)) {
        Log(6, "CloseObjectRequest: Close on ObjID %d already issued", id);
        o->DoObjClose(0, 1);
    } else if (conn->IsCloseInProgress(-1)) {
        Log(6, "CloseObjectRequest: Sanity error, close already issued on other object");
        return 1019;
    } else {
        Log(6, "CloseObjectRequest: Initiating close");
        o->DoObjClose(0, 2);
    }
    conn = Connection();
    if (!conn || !conn->IsCloseInProgress(id)) {
        Log(6, "CloseObjectRequest: Sanity error, close not in progress for objid %d", id);
        return 1019;
    }
    counter = 0;
    deadline = ZPTickCount() + uint64_t(InetClientReplyTimeout()) * 60;
    while (!Connection()->IsCloseDone(id)) {
        error = IdleBackoff(&counter, 5, 10, 50, 1);
        if (!IsConnValid()) {
            Log(1, "CloseObjectRequest: Conn obj went NULL while waiting for close to complete");
            return kInetErrConnGone;
        }
        if (!error && ZPTickCount() >= deadline) {
            Log(1, "CloseObjectRequest: no answer from the server within %d s", InetClientReplyTimeout());
            Connection()->fFlaggedForDisconnect = true;
            error = kInetErrConnGone;
        }
        if (error) {
            Connection()->LeaveClose(id);
            // With no one left to wait for an answer that does not come, the close's own reference
            // goes back, so that the object ends with its connection.
            if (Connection()->CloseWaiters() == 0 && registered()) {
                o->BusyCount = 0;
                o->Release();
            }
            return error;
        }
    }
    return Connection()->TakeCloseResult(id);
}
