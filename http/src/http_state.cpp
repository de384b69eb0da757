// The per-connection state machine of a logged-in HTTP session. CInetClient::AuthLogin calls
// CICHTTP::Idle once after the pooled login and then in turn with the connection's own idle work;
// each call does one small step: the program's stop, one event of the client's stream, one event
// of the core-server session (or one step of the generic reader of the current object), and the
// first step of a new request's operation. The operations themselves are registered per request
// code (HTTPRegisterOperation, or a row's own); what no operation takes is answered here, so that
// no request is left waiting for its time-out.
#include "http/http_session.h"
#include "http/http_methods.h"

#include <cstdio>
#include <cstring>

#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "data/record_store.h"
#include "gwlink/gw_link.h"
#include "http/percent_coding.h"
#include "tcpconn/inet_svc.h"
#include "zp/zp_clock.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"
#include "zp/zp_task.h"
#include "zp/zp_tasklist.h"

namespace {

// Core-server event codes of the state machine.
enum : int32_t {
    kEvLogin = 1,
    kEvLoggedOut = 2,
    kEvObjectIdle = 11,
    kEvListItem = 12,
    kEvHeader = 21,
    kEvStyleData = 23,
    kEvDocEditData = 24,
    kEvBodyData = 25,
    kEvSetUp = 26,
    kEvSecondItem = 41,
};

}  // namespace

uint32_t ServerClockCallback() { return GetServerTime(); }

int32_t CICHTTP::CoreListEntry(bool first, bool second, MLItem** item) {
    CRecordDataStore* store = second ? GetObjectAttachmentList(-1) : nullptr;
    return first ? GetFirstMLItemPtr(item, 0, store) : GetNextMLItemPtr(item, 0, store);
}

void CICHTTP::CoreCancelUnsolicited(int32_t kind, int16_t objID) {
    if (CICMGConnObject* conn = Connection()) conn->UnregisterUnsolicited(this, kind, objID);
}

ZPErr CICHTTP::CoreCloseUnsolicited(int16_t objID) {
    CICMGConnObject* conn = Connection();
    CInetObject* o = conn ? conn->TakeUnsolicitedObjectByID(objID, nullptr) : nullptr;
    if (!o) return kInetErrOpenFailed;
    o->QueueClose();
    o->Release();
    return 0;
}

int32_t CICHTTP::CoreUnsolicitedCount() {
    CICMGConnObject* conn = Connection();
    return conn ? conn->CountUnsolicitedObjects(nullptr) : 0;
}

bool CICHTTP::CoreUnsolicitedItem(int32_t n, MLItem* out) {
    CICMGConnObject* conn = Connection();
    CInetObject* o = conn ? conn->GetUnsolicitedObject(n) : nullptr;
    if (!o || !out) return false;
    *out = o->fOwnItem;
    return true;
}

uint16_t CICHTTP::CoreParentObjectType() {
    const MLItem* own = GetObjectItem(-1);
    const int16_t parent = own ? own->ObjID : -1;
    return parent >= 0 && parent != GetCurrentObjID() ? GetObjectType(parent) : 0xFFFF;
}

int32_t CICHTTP::CoreListRows(bool second, std::vector<MLItem>* rows) {
    rows->clear();
    while (!IsObjectIdle(-1))
        if (ZPErr e = WaitForObject(-1)) return e;
    CRecordDataStore* store = second ? GetObjectAttachmentList(-1) : GetObjectListData(-1);
    if (!store) return GetCurrentObjID() == -1 ? 1 : 0;
    for (int32_t r = 0; r < store->RowCount(); r++) {
        MLItem item;
        if (store->CopyItem(r, &item) == 0) rows->push_back(std::move(item));
    }
    return 0;
}

int32_t CICHTTP::CoreReadData(uint16_t kind, bool fresh, uint8_t* buffer, uint64_t* length) {
    return fresh ? ReadObjectDataFresh(kind, buffer, length, 0) : ReadObjectData(kind, buffer, length, 0);
}

int32_t CICHTTP::CoreReadDataWaiting(uint16_t kind, bool fresh, uint8_t* buffer, uint64_t* length) {
    return fresh ? ReadObjectDataFresh(kind, buffer, length, 1) : ReadObjectData(kind, buffer, length, 1);
}

void CICHTTP::FlushOutput() {
    if (!stream || sndDiverted) return;
    if (isChunked) SndData(nullptr, -1, 1);
    else SndData(nullptr, 0, 1);
}

ZPErr CICHTTP::Idle() {
    // The program stops (or the core server announced its shutdown): what is pending leaves and
    // the stream is asked to close; its close event ends the request below.
    if (!stopSeen && connection && !IsServiceRunning()) {
        stopSeen = 1;
        FlushOutput();
        if (stream) stream->Close();
    }

    // One event of the client's stream.
    int se = stream ? stream->Event() : 2;
    switch (se) {
        case 0: break;
        case 1:
            if (!requestBusy) {
                ZPErr r = HandleRequest();
                if (r && r != kHTTPErrNoLine) {
                    FlushOutput();
                    if (stream) stream->Close();
                } else if (r == 0 && requestBusy && curOp != opNone && curOp != opDone && CoreLoggedIn()) {
                    // The head was complete and decoded on the same login: its operation starts now.
                    RunFirstStep();
                    return 0;
                }
            }
            break;
        case 2:
            HTTPLog(6, "Idle: close event received (%ums)", unsigned((ZPMicroseconds() - requestStart) / 1000));
            // A request answered in full whose end was still to be taken (the client read the
            // answer and closed first) is served all the same: its access-log line goes now.
            if (curOp == opDone && !statsSent) {
                statsSent = 1;
                SendStatistics(peerAddress);
                requestsServed++;
            }
            // The client has gone: what its request opened is let go, and the login stays pooled
            // for the next request of its user.
            if (HTTPOperation* op = curOp != opNone && curOp != opDone ? HTTPGetOperation(curOp) : nullptr)
                op->Abandon(*this);
            if (CoreLoggedIn()) CoreLogout(0, -1);
            curOp = opNone;
            curStep = 0;
            // The client has ended its side: the connection ends too. A request it sent behind
            // this one is not read: its head would be parsed over this request's headers (a
            // second Host refused, this request's Range or credentials taken for it).
            keepAliveLeft = 0;
            if (stream) stream->Close();
            return 0;
        case 3:
            HTTPLog(curOp != opNone && curOp != opDone ? 1 : 6, "Idle: timeout event received (%ums)",
                    unsigned((ZPMicroseconds() - requestStart) / 1000));
            FlushOutput();
            if (stream) stream->Close();
            break;
        default: HTTPLog(0, "Unrecognized stream event detected. Evt[%d]", se); break;
    }

    // One core-server event.
    InetEvent ev = CoreEvent();
    MLItem* item = nullptr;
    int32_t event = ev.code, result = ev.result;
    if (event == kEvLogin) {
        // The pooled login completed (the fourth word of the data: a new connection was made).
        if (result != 0) return 0;
        bool created = (ev.data[6] | ev.data[7] << 8) == 1;
        if (!CompleteLogin(created)) return 0;
        RunFirstStep();
        return 0;
    }
    if (event == kEvLoggedOut) {
        if (userID[0]) HTTPLog(1, "User \"%s\" logged out of Rivorovovu server", LogEscapeText(userID).c_str());
        else HTTPLog(1, "HTTP user logged out of Rivorovovu server");
        return 0;
    }
    if (event != kInetNoEvent) {
        item = CoreObjectItem();
        DispatchEvent(event, result, item);
        return 0;
    }
    if (curOp == opDone) {
        EndRequest();
        return 0;
    }
    // The object being read was lost (closed by the server): answered once.
    if (curStep > 0 && curStep != 6 && curStep != 9 && CoreCurrentObjID() == -1) {
        curStep = 0;
        if (curOp != opDone) HTTPSendResponse(500, kMsgObjectLost, nullptr, 1015, nullptr, true);
        return 0;
    }
    if (ReadObjectStep(&event, &result, &item)) DispatchEvent(event, result, item);
    return 0;
}

bool CICHTTP::ReadObjectStep(int32_t* event, int32_t* result, MLItem** item) {
    *result = 0;
    // A data read of kind 'kind': the step that follows a chunk, the last chunk and the event.
    auto read = [&](uint16_t kind, bool fresh, int32_t nextStep, int32_t lastStep, int32_t ev) {
        dataLen = kDataBufSize;
        int32_t r = CoreReadData(kind, fresh, dataBuf, &dataLen);
        if (r == 0 || r == 3) {
            readFailures = 0;
            *event = ev;
            curStep = r == 0 ? nextStep : lastStep;
            *item = CoreObjectItem();
            return true;
        }
        dataLen = 0;
        if (r == 2) return false;
        // A failed read is tried again at the next call, a few times; then the request ends.
        if (++readFailures >= kReadRetries) {
            HTTPLog(1, "Idle: reading the object's data failed %d times (%d), giving up", int(readFailures), int(r));
            readFailures = 0;
            curStep = 0;
            HTTPSendResponse(kReplyUnservedEvent);
        }
        return false;
    };
    switch (curStep) {
        case 1:
            if (CoreHasObjectData() && CoreObjectHeader()) {
                *item = CoreObjectItem();
                *event = kEvHeader;
                curStep = IsFileType(CoreObjectType()) ? 7 : 2;
                return true;
            }
            return false;
        case 2:
            if (!CoreObjectSetUp()) return false;
            *item = CoreObjectItem();
            curStep = 3;
            *event = kEvSetUp;
            return true;
        case 3:
            if (HTTPOpFlags(curOp) & kOpListsEntries) curStep = 4;
            else if (CoreDocEditDataSize()) curStep = 13;
            else if (CoreStyleDataSize()) curStep = 10;
            else curStep = 7;
            return false;
        case 4:
        case 5: {
            bool second = (HTTPOpFlags(curOp) & kOpListsSecondStore) != 0;
            // A folder's listing is walked once it has all its rows: the newest-first walk of a
            // folder the user may change starts at the newest row that has come, so a walk begun
            // while rows still arrive would leave the later ones out of the page (or of a WebDAV
            // client's listing, which ended at the rows come so far).
            if (curStep == 4 && !second && (curOp == opHomePageSearch || curOp == opPropfind) && !CoreObjectIdle())
                return false;
            *event = second ? kEvSecondItem : kEvListItem;
            int32_t r = CoreListEntry(curStep == 4, second, item);
            if (r == 0) {
                curStep = 5;
                return true;
            }
            if (r == 2) return false;
            if (r == 3) {
                curStep = 6;
                *item = nullptr;
                return true;
            }
            *item = nullptr;
            *result = 1081;
            return true;
        }
        case 7:
        case 8: {
            uint16_t kind = IsBinaryFileType(CoreObjectType()) ? 12 : 6;
            return read(kind, curStep == 7, 8, 9, kEvBodyData);
        }
        case 10:
        case 11: return read(32, curStep == 10, 11, 12, kEvStyleData);
        case 12:
        case 15: curStep = 7; return false;
        case 13:
        case 14: return read(42, curStep == 13, 14, 15, kEvDocEditData);
        case 28:
            if (!CoreObjectIdle()) return false;
            *event = kEvObjectIdle;
            *item = CoreObjectItem();
            return true;
        default: return false;
    }
}

void CICHTTP::DispatchEvent(int32_t event, int32_t result, MLItem* item) {
    if (curOp == opNone || curOp == opDone) return;  // nothing runs that could take it
    if (HTTPOperation* op = HTTPGetOperation(curOp)) {
        op->Event(*this, event, result, item);
        return;
    }
    HTTPAnswerUnservedEvent(*this, event);
}

void HTTPAnswerUnservedEvent(CICHTTP& s, int32_t event) {
    // An object that no operation takes: the request is answered, not left to its time-out.
    HTTPLog(1, "Idle: no operation takes event %d of request %d, answered 500", int(event), int(s.curOp));
    s.curStep = 0;
    s.HTTPSendResponse(kReplyUnservedEvent);
}

bool CICHTTP::DAVWriteKeyed() {
    // The methods that change the store, as their rows say.
    if (!isUserLogin || !(HTTPOpFlags(curOp) & kOpWritesStore) || !settings.requireValidationKeys) return true;
    // A browser's session names its key in the address ("VKey"), as its pages' forms do.
    if (!HoldsVKey() && pURLArgs)
        if (const char* key = pURLArgs->GetValue("VKey")) {
            char* end = nullptr;
            const unsigned long long k = strtoull(key, &end, 16);
            if (*key && end && !*end && k && k <= 0xFFFFFFFFull) AcceptVKey(uint32_t(k));
        }
    if (SpendVKey()) return true;
    HTTPLog(2, "%s refused: no validation key", methodName);
    HTTPSendResponse(kReplyValidationKeyMissing);
    curOp = opDone;
    return false;
}

void CICHTTP::RunFirstStep() {
    opStartMs = uint32_t((ZPMicroseconds() - requestStart) / 1000);
    readFailures = 0;
    HTTPLog(6, "CICHTTP::Idle - cicLogin - curOp: %d", int(curOp));
    if (curOp == opNone || curOp == opDone) return;
    if (!DAVWriteKeyed()) return;
    if (HTTPOperation* op = HTTPGetOperation(curOp)) {
        op->FirstStep(*this);
        return;
    }
    if (curOp == opGet) {
        // No page producer is installed: the built-in page names the decoded path.
        char path[kLineMax + 1];
        PercentDecodePath(curHTTPPath, strlen(curHTTPPath), path, sizeof path, kCPUTF8);
        SendBuiltInPage(200, path);
        return;
    }
    // An operation no layer serves.
    SendBuiltInPage(501, methodName);
}

void CICHTTP::EndRequest() {
    FlushOutput();
    const int streamState = stream ? stream->Status() : 2;
    if (keepAlive && keepAliveLeft > 0 && streamState == 0) {
        requestTicks = TicksSinceRequest();
        if (!statsSent) {
            statsSent = 1;
            SendStatistics(peerAddress);
        }
        HTTPLog(6, "Keep-Alive connection (%ums)", unsigned((ZPMicroseconds() - requestStart) / 1000));
        requestsServed++;
        Reset();  // logs out, the login kept pooled
    } else {
        // A connection that promised more requests and ends anyway says why: the stream was
        // closed (2) or its time ran out (3).
        if (keepAlive && keepAliveLeft > 0)
            HTTPLog(1, "Kept-alive connection ends with %d requests still allowed: stream state %d", int(keepAliveLeft),
                    streamState);
        EndConnection();
        HTTPLog(6, "Closed connection (%ums)", unsigned((ZPMicroseconds() - requestStart) / 1000));
        if (!statsSent) {
            statsSent = 1;
            SendStatistics(peerAddress);
        }
        requestsServed++;
        curOp = opNone;
        if (CoreLoggedIn()) CoreLogout(0, connTimeout);
    }
    curStep = 0;
}
