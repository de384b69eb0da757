// Name/value requests: resolving a client id to a user's name, and resolving a recipient's name (or
// client id, or raw field records) for the message being composed.
#include "inetcli/inet_namval.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "inet_write_util.h"
#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "mgp/mgp_prims.h"
#include "zp/zp_wait.h"

using namespace inetwrite;

CInetNamValSR::CInetNamValSR(CMGConnObject* conn, InetLogProc log) : CMGServObject(conn), LogProc(log) {}

CInetNamValSR::~CInetNamValSR() = default;

void CInetNamValSR::HandleReply(int cls, uint8_t* record) {
    CMGServObject::HandleReply(cls, record);
    int16_t code = int16_t(ZPLoad16(record));
    State.state = kObjReady;
    State.error = (cls == 30 || code != 0) ? ZPErr(code) : ZPErr(kInetErrOpenFailed);
    if (State.error == 0) memcpy(Reply, record, sizeof Reply);
}

void CInetNamValSR::ReportError(int32_t context, ZPErr code, const uint8_t* message) {
    char text[512];
    size_t n = message ? message[0] : 0;
    char body[256];
    if (n) memcpy(body, message + 1, n);
    body[n] = 0;
    snprintf(text, sizeof text, "Name/value request error %d (%d): %s", code, context, body);
    if (LogProc) LogProc(1, "%s", text);
}

namespace {

// The one-shot request's life: created, sent, waited for; the reply is then read by the caller.
struct NamValRun {
    CInetNamValSR* sr = nullptr;
    // A new request object, ready to be filled and sent; false when there is no memory for it.
    bool Start(CMGConnObject* conn, InetLogProc log) {
        sr = new (std::nothrow) CInetNamValSR(conn, log);
        if (!sr) return false;
        sr->AddRef();
        sr->State = {kObjFilling, 0, -1};
        return true;
    }
    ~NamValRun() {
        if (sr) {
            sr->QueueClose();
            sr->Release();
        }
    }
};

// A look-up in the server's directory, of no object's list, that adds the name nowhere (mode 3).
void DirectoryLookup(uint8_t* req, uint8_t kind) {
    ZPStore16(req, uint16_t(-1));
    ZPStore16(req + 2, 4);
    req[6] = 3;
    req[7] = kind;
}

void CopyOut(const uint8_t* text, size_t n, char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    n = std::min(n, size - 1);
    if (n) memcpy(buffer, text, n);
    buffer[n] = 0;
}

// The text of an item field (a length byte and characters, or the bare characters).
bool ItemText(const MLItem* item, uint16_t id, const uint8_t** text, size_t* n) {
    uint16_t kind = 0;
    uint32_t len = 0;
    const uint8_t* v = MLItem::FindField(item, id, &kind, &len);
    if (!v) return false;
    if (len > 0 && v[0] == len - 1) {
        *text = v + 1;
        *n = v[0];
    } else {
        *text = v;
        *n = len;
    }
    return true;
}

// Sends the name lookup and waits for its answer. 1027 (logged with who) when the login went away
// meanwhile, the wait's or the answer's error, or kNoMatch when the server matched no name.
ZPErr LookUpName(CInetClient* session, NamValRun* run, uint8_t* req, const char* who) {
    CInetNamValSR* sr = run->sr;
    sr->SendNameLookup(req);
    ZPErr r = ZPWaitUntil([sr] { return !IsBusyState(sr->State.state) || sr->State.error != 0; },
                          [session](uint32_t pass) { return session->BackoffPass(pass); });
    if (!session->IsLoggedIn()) {
        session->Log(1, "%s: Conn obj went NULL while waiting for response", who);
        run->sr = nullptr;
        sr->Release();
        return kInetErrConnGone;
    }
    if (r) return r;
    if (sr->State.error) return sr->State.error;
    if ((sr->Reply[8] & 0xF) != 1) return kNoMatch;
    return 0;
}

}  // namespace

ZPErr CInetClient::ResolveCID(int32_t clientID, char* name, size_t nameSize, char* second, size_t secondSize,
                              int16_t openMode, int16_t openKind) {
    if (!IsConnValid()) {
        Log(1, "ResolveCID: Invalid conn obj");
        return kInetErrConnGone;
    }
    NamValRun run;
    if (!run.Start(Connection(), fLog)) return kInetErrNoMemory;
    CInetNamValSR* sr = run.sr;
    uint8_t req[211] = {0};
    DirectoryLookup(req, 64);
    // A field record of field 1001 holding the client id (short header, type 14, big-endian).
    uint8_t* f = req + 11;
    ZPPutBE16(f, 1001);
    ZPPutBE16(f + 2, 6);
    ZPPutBE16(f + 4, 14);
    ZPPutBE32(f + 6, uint32_t(clientID));
    req[10] = 10;
    ZPErr r = LookUpName(this, &run, req, "ResolveCID");
    if (r) return r;
    const uint8_t* text = sr->Reply + 10;
    size_t n = std::min<size_t>(sr->Reply[9], 200);
    const uint8_t* text2 = nullptr;
    size_t n2 = 0;
    if (sr->fListData && sr->fListData->RowCount() > 0)
        if (MLItem* first = sr->fListData->GetItem(0)) {
            ItemText(first, 8010, &text, &n);
            ItemText(first, 1252, &text2, &n2);
        }
    CopyOut(text, n, name, nameSize);
    CopyOut(text2, n2, second, secondSize);
    if (openMode != 0) {
        r = (openKind != 0 && openKind != 4) ? OpenResumeByCID(uint32_t(clientID), openKind)
                                             : OpenUserInfo(uint32_t(clientID), nullptr);
        if (openMode == 1 && r == 0) r = WaitForObject(-1);
    }
    return r;
}

// The core server reads a connection's requests in turn and takes each to its end (its store
// writes included) before it reads the next one. A request that is answered, sent after
// unanswered updates on the same connection, is therefore answered only once they are stored or
// refused. The least such request is a name lookup that adds the name nowhere (mode 3): nothing
// changes, and it is answered on its own object, found in the connection's queue of awaited
// answers, where no other request's answer can stand in for it (every lookup of this connection
// waits there; a recipient's removal, which goes in the same class without waiting, is not
// answered). The name is empty, which matches nobody: the answer says so with code 0.
ZPErr CInetClient::ConfirmSent() {
    if (!IsConnValid()) {
        Log(1, "ConfirmSent: Invalid conn obj");
        return kInetErrConnGone;
    }
    const uint64_t sent = Connection()->UpdatesSent();
    NamValRun run;
    if (!run.Start(Connection(), fLog)) return kInetErrNoMemory;
    CInetNamValSR* sr = run.sr;
    uint8_t req[211] = {0};
    DirectoryLookup(req, 31);
    if (ZPErr r = sr->SendNameLookup(req)) return r;
    // A connection that is not logged in refuses to send it at all: nothing would answer.
    if (sr->fPendingReplies == 0) return kInetErrConnGone;
    ZPErr r = WaitUntil("ConfirmSent", [sr](ZPErr* error) {
        if (IsBusyState(sr->State.state) && sr->State.error == 0) return false;
        *error = sr->State.error;
        return true;
    });
    if (!IsLoggedIn()) {
        // The connection went with the request's object in its hands.
        run.sr = nullptr;
        sr->Release();
        return kInetErrConnGone;
    }
    // A field update refused before this answer came, read by this wait or by another task's.
    const ZPErr refused = Connection()->TakeUpdateRefusal();
    if (r == 0) Connection()->NoteUpdatesConfirmed(sent);
    return r ? r : refused;
}

ZPErr CInetClient::UpdateRecipientPriv(int16_t kind, int16_t index, uint8_t mode, uint8_t* record, int32_t clientID,
                                       const uint8_t* raw, uint32_t rawLength) {
    if (!IsConnValid()) {
        Log(1, "UpdateRecipientPriv: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* cur = GetInetObject(-1);
    if (!cur) return kInetErrNoCurrent;
    if (raw && rawLength > 200) return 1012;
    const int16_t curID = cur->ObjID;
    NamValRun run;
    if (!run.Start(Connection(), fLog)) return kInetErrNoMemory;
    CInetNamValSR* sr = run.sr;
    uint8_t req[211] = {0};
    ZPStore16(req, uint16_t(cur->ObjID));
    ZPStore16(req + 2, uint16_t(kind));
    ZPStore16(req + 4, uint16_t(index));
    req[6] = mode;
    if (raw) {
        req[7] = 95;
        req[10] = uint8_t(rawLength);
        memcpy(req + 11, raw, rawLength);
    } else if (record) {
        req[7] = 31;
        size_t n = std::min<size_t>(record[2], 200);
        req[10] = uint8_t(n);
        memcpy(req + 11, record + 3, n);
    } else {
        req[7] = 95;
        uint8_t* f = req + 11;
        ZPPutBE16(f, 1001);
        ZPPutBE16(f + 2, 6);
        ZPPutBE16(f + 4, 14);
        ZPPutBE32(f + 6, uint32_t(clientID));
        req[10] = 10;
    }
    ZPErr r = LookUpName(this, &run, req, "UpdateRecipientPriv");
    if (r) return r;
    // The recipient as resolved: the packed item header of the reply when it carries one, else
    // the caller's (or a zeroed) record taking the reply's flags and name.
    uint8_t local[204] = {0};
    uint8_t* rec = record ? record : local;
    tMGPItemHeader info{};
    static thread_local uint8_t itemData[kMGPMaxBody];
    const uint8_t* data = nullptr;
    if ((sr->Reply[6] & 0x80) &&
        UnpackItemHeaderData(&info, sr->Reply + 10, sr->Reply + sizeof sr->Reply, itemData, sizeof itemData)) {
        data = itemData;
        ZPStore16(rec, info.flags);
        rec[2] = info.name[0];
        memcpy(rec + 3, info.name + 1, info.name[0]);
    } else {
        uint16_t flags = uint16_t((ZPLoad16(rec) & 0xFD00) | sr->Reply[7] | ((sr->Reply[8] & 0x80) ? 0x200 : 0));
        ZPStore16(rec, flags);
        size_t n = std::min<size_t>(sr->Reply[9], 200);
        rec[2] = uint8_t(n);
        memcpy(rec + 3, sr->Reply + 10, n);
        info.flags = uint16_t(flags & ~0x100);  // the short form: no data follows
        info.name[0] = uint8_t(n);
        memcpy(info.name + 1, rec + 3, n);
    }
    // The local recipient list follows, provided the message is still open and current.
    CInetObject* now = GetInetObject(-1);
    if (!now || now != cur || now->ObjID != curID) return 0;
    if (mode == 0) now->InsertRecipient(&info, data, kind, index);
    else if (mode == 1) now->UpdateRecipient(&info, data, kind, index);
    else if (mode == 2) now->RemoveRecipientItem(kind, index);
    return 0;
}

ZPErr CInetClient::UpdateRecipientName(int16_t kind, const char* name, int16_t index) {
    uint8_t record[204] = {0};
    size_t n = name ? std::min<size_t>(strlen(name), 200) : 0;
    record[2] = uint8_t(n);
    if (n) memcpy(record + 3, name, n);
    return UpdateRecipientPriv(kind, index, 0, record, 0, nullptr, 0);
}

ZPErr CInetClient::ReplaceRecipientName(int16_t kind, int16_t index, const char* name) {
    uint8_t record[204] = {0};
    size_t n = name ? std::min<size_t>(strlen(name), 200) : 0;
    record[2] = uint8_t(n);
    if (n) memcpy(record + 3, name, n);
    return UpdateRecipientPriv(kind, index, 1, record, 0, nullptr, 0);
}

ZPErr CInetClient::UpdateRecipient(int16_t kind, int16_t index, int32_t clientID) {
    return UpdateRecipientPriv(kind, index, 0, nullptr, clientID, nullptr, 0);
}
