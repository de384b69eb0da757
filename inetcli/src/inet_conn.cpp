// The pooled client connection: the sessions attached to it, its system profile and preferences
// objects, unsolicited opens, broadcasts, container-change stamps, the one-close-at-a-time
// transaction and idle expiry.
#include <algorithm>
#include <new>
#include <cstring>
#include <ctime>

#include "inet_internal.h"
#include "inetcli/inet_client.h"
#include "inetcli/prefs_object.h"
#include "pool_internal.h"
#include "zp/zp_clock.h"
#include "zp/zp_codepage.h"
#include "zp/zp_date.h"
#include "zp/zp_wait.h"

using namespace inetcli;

// ---- COUList -------------------------------------------------------------------------------------------

COUList::~COUList() {
    for (auto& e : fEntries)
        if (e.object) e.object->Release();
    fEntries.clear();
}

ZPErr COUList::AddRegistration(CInetClient* owner, int32_t kind, int16_t objID) {
    if (FindOwnerEntry(owner, kind, objID)) return 0;
    ZPErr rc = AddEntry(owner, kind, objID, nullptr, false);
    if (rc == 0) fEntries.back().registration = true;
    return rc;
}

ZPErr COUList::AddEntry(CInetClient* owner, int32_t kind, int16_t objID, CInetObject* object, bool autoOpen) {
    Entry e;
    e.owner = owner;
    e.kind = kind;
    e.objID = objID;
    e.object = object;
    e.autoOpen = autoOpen;
    try {
        fEntries.push_back(e);
    } catch (const std::bad_alloc&) {
        return kInetErrNoMemory2;
    }
    if (object) object->AddRef();
    return 0;
}

COUList::Entry* COUList::FindRegistration(int32_t kind, int16_t objID) {
    for (auto& e : fEntries)
        if (e.registration && !e.object && e.kind == kind && e.objID == objID) return &e;
    return nullptr;
}

COUList::Entry* COUList::FindOwnerEntry(CInetClient* owner, int32_t kind, int16_t objID) {
    for (auto& e : fEntries)
        if (e.owner == owner && e.kind == kind && (objID == -1 || e.objID == objID)) return &e;
    return nullptr;
}

void COUList::RemoveEntry(Entry* entry) {
    for (auto it = fEntries.begin(); it != fEntries.end(); ++it) {
        if (&*it != entry) continue;
        CInetObject* o = it->object;
        fEntries.erase(it);
        if (o) o->Release();
        return;
    }
}

void COUList::RemoveObject(CInetObject* object) {
    for (auto it = fEntries.begin(); it != fEntries.end();) {
        if (it->object == object) {
            it = fEntries.erase(it);
            object->Release();
        } else {
            ++it;
        }
    }
}

bool COUList::HasObjectID(int16_t objID) const {
    for (auto& e : fEntries)
        if (e.object && e.object->ObjID == objID) return true;
    return false;
}

// ---- records of other modules ----------------------------------------------------------------------------

bool CICMGConnObject::SetRecord(int32_t key, void* record, RecordRelease release) {
    for (size_t i = 0; i < fRecords.size(); i++) {
        if (fRecords[i].key != key) continue;
        Record old = fRecords[i];
        fRecords.erase(fRecords.begin() + ptrdiff_t(i));
        if (old.release) old.release(this, old.data);
        break;
    }
    if (!record) return true;
    try {
        fRecords.push_back(Record{key, record, release});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void* CICMGConnObject::GetRecord(int32_t key) const {
    for (const Record& r : fRecords)
        if (r.key == key) return r.data;
    return nullptr;
}

// ---- construction -----------------------------------------------------------------------------------------

CICMGConnObject::CICMGConnObject(int32_t burst) {
    if (burst > 0) fMessagesPerReceive = burst;
    pool::Enter(this);
}

CICMGConnObject::~CICMGConnObject() {
    // The records go first: their release routines may still look the connection up.
    while (!fRecords.empty()) {
        Record r = fRecords.back();
        fRecords.pop_back();
        if (r.release) r.release(this, r.data);
    }
    for (CInetClient* s = fSessions; s;) {
        CInetClient* next = s->fNextSession;
        s->fNextSession = s->fPrevSession = nullptr;
        if (s->Connection() == this) s->DropConnection();
        s = next;
    }
    fSessions = nullptr;
    fBroadcasts.clear();
    if (fPrefs) {
        fPrefs->Release();
        fPrefs = nullptr;
    }
    if (fSysProfile) {
        fSysProfile->Release();
        fSysProfile = nullptr;
    }
    for (auto& e : fUnsolicited.Entries()) {
        if (e.object) e.object->Release();
        e.object = nullptr;
    }
    fUnsolicited.Entries().clear();
    pool::Leave(this);
    fPoolTag = 0;
}

// The server's clock: the local clock (seconds since 1904) plus the offset measured at login.
uint32_t CICMGConnObject::GetServerClock() const {
    return static_cast<uint32_t>(ZPGetCachedDateTime() + static_cast<uint32_t>(fClockOffset));
}

uint16_t CICMGConnObject::GetLoginCharset() const {
    uint16_t caps = static_cast<uint16_t>(int16_t(ZPLoad16(fLoginReply + 24)));
    return (caps & 4) ? kCPUTF8 : static_cast<uint16_t>(fClientCharset);
}

// ---- hooks ------------------------------------------------------------------------------------------------

void CICMGConnObject::Disconnect(bool noWait) {
    if (fDisconnecting) return;
    if (fSysProfile) {
        fSysProfile->Release();
        fSysProfile = nullptr;
    }
    if (fPrefs) {
        fPrefs->Release();
        fPrefs = nullptr;
    }
    fUserCID = 0;
    CMGConnObject::Disconnect(noWait);
}

ZPErr CICMGConnObject::Poll(uint32_t flags) {
    ZPErr r = CMGConnObject::Poll(flags);
    if (fDisposeRequested || fDisconnecting) return r;
    KeepAlive();
    if (fSpare) {
        // A spare that failed, or that no login took in its time, closes (the server would close
        // it before long as a connection without a login).
        const bool alive = fState == kConnOpening || fState == kConnKeyNegotiation || fState == kConnAuthentication;
        if (!alive || ZPTickCount() >= fSpareUntil) {
            if (alive) inetcli::pool::SpareUntaken();
            fSpare = false;
            Disconnect(true);  // no login to end: the link closes without waiting for the server
            fDisposeRequested = true;
        }
        return r;
    }
    if (!fSessions) {
        bool expired = fIdleDeadline != 0 && GetServerClock() > fIdleDeadline;
        bool flagged = fFlaggedForDisconnect && (fState == kConnClosed || fState == kConnFailed);
        if (expired || flagged) {
            Disconnect(false);
            fDisposeRequested = true;
        }
    }
    return r;
}

uint32_t CICMGConnObject::MillisUntilDue() {
    uint32_t due = CMGConnObject::MillisUntilDue();
    if (fDisposeRequested || fDisconnecting) return due;
    if (fSpare) {
        const uint64_t now = ZPTickCount();
        return std::min<uint64_t>(due, fSpareUntil <= now ? 0 : ((fSpareUntil - now) * 1000 + 59) / 60 + 1);
    }
    if (fPoolTag == kPoolTag && fState == kConnLoggedIn && InetClientKeepAliveSeconds() > 0) {
        // Set by the first round after the login (KeepAlive); until then that round is due.
        const uint64_t now = ZPTickCount();
        if (fKeepAliveDue != 0)
            due = std::min<uint64_t>(due, fKeepAliveDue <= now ? 0 : ((fKeepAliveDue - now) * 1000 + 59) / 60 + 1);
    }
    if (!fSessions) {
        if (fFlaggedForDisconnect && (fState == kConnClosed || fState == kConnFailed)) return 0;
        if (fIdleDeadline != 0) {
            // The server clock counts whole seconds, and the limit has passed only once it is later.
            const int64_t left = int64_t(fIdleDeadline) - int64_t(GetServerClock()) + 1;
            due = std::min<uint64_t>(due, left <= 0 ? 0 : uint64_t(left) * 1000);
        }
    }
    return due;
}

void CICMGConnObject::KeepAlive() {
    int32_t seconds = InetClientKeepAliveSeconds();
    if (fPoolTag != kPoolTag || fState != kConnLoggedIn || seconds <= 0) {
        fKeepAliveDue = 0;
        return;
    }
    uint64_t now = ZPTickCount();
    uint64_t period = uint64_t(seconds) * 60;
    if (fKeepAliveDue == 0 || fKeepAliveDue > now + period) {
        fKeepAliveDue = now + period;
        return;
    }
    if (now < fKeepAliveDue) return;
    uint8_t rec[kMGPRecvRecord] = {0};
    if (Send(48, rec, false) == 0) fKeepAlivesSent++;
    fKeepAliveDue = now + period;
}

int32_t CICMGConnObject::HandleLogin(uint8_t* record) {
    uint32_t local = static_cast<uint32_t>(ZPNow());
    uint32_t server = ZPLoad32(record + 34);
    fClockOffset = server ? static_cast<int32_t>(server - local) : 0;
    int16_t result = int16_t(ZPLoad16(record));
    if (result != 0) fLoginError = result;
    else fLogins++;
    return result;
}

void CICMGConnObject::HandleConnectError(ZPErr code) { ConOpts.lastError = code; }

void CICMGConnObject::ReportError(int32_t context, ZPErr code, const uint8_t* message) {
    if (context != 0 || code != 0 || !message || message[0] == 0) return;
    try {
        fBroadcasts.push_back({std::string(reinterpret_cast<const char*>(message + 1), message[0]), GetServerClock(),
                               false});
    } catch (const std::bad_alloc&) {
        return;  // the broadcast is dropped
    }
    PostEventToSessions(4, 0, nullptr);
}

void CICMGConnObject::HandleLogoff(uint8_t*) {
    if (fSessions) {
        fFlaggedForDisconnect = true;
    } else if (!fDisposeRequested) {
        fDisposeRequested = true;
        if (!fDisconnecting) Disconnect(false);
        WakeConnectionRound();
    }
}

void CICMGConnObject::HandleWarnLogoff(uint8_t* record) {
    if (record[2] != 0) HandleLogoff(record);
}

void CICMGConnObject::HandleWrappingObjIDs() { fFlaggedForDisconnect = true; }

void CICMGConnObject::HandleChangeNotice(uint8_t* record) {
    uint32_t now = GetServerClock();
    int which = 3;
    if (int16_t(ZPLoad16(record)) == 1) {
        switch (int16_t(ZPLoad16(record + 2))) {
        case 21: which = 0; break;
        case 67: which = 1; break;
        case 72: which = 2; break;
        default: break;
        }
    }
    fChangeTimes[which] = now;
    uint8_t name[24];
    uint8_t n = std::min<uint8_t>(record[4], 23);
    name[0] = n;
    memcpy(name + 1, record + 5, n);
    for (CMGServObject* s = fRegistry; s; s = s->fNext) {
        auto* o = dynamic_cast<CInetObject*>(s);
        if (!o || o->ObjTag != kInetObjectTag) continue;
        uint16_t t = o->fObjType;
        if (t != 0 && t != 1 && t != 2 && t != 10 && t != 19 && t != 24) continue;
        const uint8_t* own = MLItem::GetFieldPtr(&o->fOwnItem, 8010);
        if (!own || own[0] == 0) own = o->fOwnItem.name;
        if (memcmp(own, name, name[0] + 1u) == 0) o->LastDeliveryStamp = now;
        int16_t id = -1;
        int32_t index = -1;
        if (!FindItemByName(o, name, &id, &index, 0, true, true)) continue;
        MLItem* row = FindItemByIndex(o, id, index);
        if (!row) continue;
        MLItem::SetStatus(row, static_cast<uint16_t>(MLItem::GetStatus(row) | 0x80));
        if (IsMessageType(row->ObjType) || IsDocumentType(row->ObjType)) {
            if (CInetObject* opened = FindInetObject(row->ObjID))
                MLItem::SetStatus(&opened->fOwnItem, static_cast<uint16_t>(MLItem::GetStatus(&opened->fOwnItem) | 0x80));
        }
    }
}

void CICMGConnObject::HandleCloseNotice(int16_t objID, ZPErr code) {
    bool issued = fCloseState == 1;
    if (issued) {
        if (fCloseWaiters >= 1) {
            fCloseState = 2;
            fCloseResult = code;
        } else {
            fCloseState = 0;
            fCloseWaiters = 0;
            fCloseObjID = -1;
        }
    }
    if (objID == -1) return;
    for (CMGServObject* s = fRegistry; s; s = s->fNext) {
        auto* o = dynamic_cast<CInetObject*>(s);
        if (o && o->ObjTag == kInetObjectTag && o->fSavedObjID == static_cast<uint16_t>(objID)) {
            o->DoObjClose(0, issued ? 0 : 1);
            break;
        }
    }
}

// ---- unsolicited opens --------------------------------------------------------------------------------

void CICMGConnObject::HandleUnsolicitedOpen(uint8_t* record) { UnsolicitedOpen(record, 7); }
void CICMGConnObject::HandleUnsolicitedOpenEx(uint8_t* record) { UnsolicitedOpen(record, 63); }

void CICMGConnObject::UnsolicitedOpen(uint8_t* record, int32_t kind) {
    int16_t key = kind == 63 ? int16_t(ZPLoad16(record + 4)) : -1;
    int16_t offered = int16_t(ZPLoad16(record + 4));
    COUList::Entry* reg = fUnsolicited.FindRegistration(kind, key);
    auto refuse = [&]() {
        alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
        ZPStore16(rec, offered);
        Send(12, rec, false);
    };
    if (reg && !HasSession(reg->owner)) return;
    InetLogProc log = fSysProfile ? fSysProfile->LogProc : nullptr;
    CInetObject* o = new (std::nothrow) CInetObject(this, -1, log);
    if (!o) {
        refuse();
        return;
    }
    o->AddRef();
    o->State = {kObjOpening, 0, -1};
    ZPErr rc = o->RequestMatch(kind == 63 ? 69 : 60, record);
    if (rc != 0 || o->ObjID < 0) {
        o->DoObjClose(0, 1);
        return;
    }
    o->CacheLevel = 6;
    if (!reg) {
        o->DoObjClose(300, 1);
        fUnsolicited.AddEntry(nullptr, kind, key, o, false);
        return;
    }
    CInetClient* owner = reg->owner;
    reg->object = o;  // the registration takes the open reference
    reg->registration = false;
    uint8_t data[12] = {0};
    memcpy(data, &o->ObjID, 2);
    uint16_t type = o->fObjType;
    memcpy(data + 4, &type, 2);
    bool item = IsMessageType(record[2]) || IsDocumentType(record[2]);
    if (item && int16_t(ZPLoad16(record + 10)) == 109) owner->PostEvent(80, 0, data);
    else owner->PostEvent(52, 0, data);
}

CInetObject* CICMGConnObject::TakeUnsolicitedObject(CInetClient* session) {
    COUList::Entry* e = fUnsolicited.FindOwnerEntry(session, 7, -1);
    if (!e) e = fUnsolicited.FindOwnerEntry(session, 0, -1);
    if (!e) return nullptr;
    CInetObject* o = e->object;
    if (o && HasServObject(o)) {
        o->AddRef();
        o->CancelClose();
        o->CacheLevel = 1;
    } else {
        o = nullptr;
    }
    fUnsolicited.RemoveEntry(e);
    return o;
}

CInetObject* CICMGConnObject::TakeUnsolicitedObjectByID(int16_t objID, CInetClient* owner) {
    for (auto& e : fUnsolicited.Entries()) {
        if (e.registration || e.owner != owner || !e.object || e.object->ObjID != objID) continue;
        CInetObject* o = e.object;
        if (!HasServObject(o)) return nullptr;
        o->AddRef();
        o->CancelClose();
        o->CacheLevel = 1;
        fUnsolicited.RemoveEntry(&e);
        return o;
    }
    return nullptr;
}

CInetObject* CICMGConnObject::GetUnsolicitedObject(int32_t n) {
    for (auto& e : fUnsolicited.Entries()) {
        if (e.registration || e.owner || !e.object || !HasServObject(e.object)) continue;
        if (n-- == 0) return e.object;
    }
    return nullptr;
}

ZPErr CICMGConnObject::RegisterUnsolicited(CInetClient* session, int32_t kind, int16_t objID) {
    return fUnsolicited.AddRegistration(session, kind, objID);
}

void CICMGConnObject::UnregisterUnsolicited(CInetClient* session, int32_t kind, int16_t objID) {
    while (COUList::Entry* e = fUnsolicited.FindOwnerEntry(session, kind, objID)) {
        if (!e->registration) break;
        fUnsolicited.RemoveEntry(e);
    }
}

int32_t CICMGConnObject::CountUnsolicitedObjects(CInetClient* owner) {
    int32_t n = 0;
    auto& v = fUnsolicited.Entries();
    for (auto it = v.begin(); it != v.end();) {
        if (it->owner != owner || it->registration) {
            ++it;
            continue;
        }
        if (!it->object || !HasServObject(it->object)) {
            if (it->object) it->object->Release();
            it = v.erase(it);
            continue;
        }
        n++;
        ++it;
    }
    return n;
}

// ---- sessions -----------------------------------------------------------------------------------------

bool CICMGConnObject::HasSession(CInetClient* session) const {
    for (CInetClient* s = fSessions; s; s = s->fNextSession)
        if (s == session) return true;
    return false;
}

void CICMGConnObject::AttachSession(CInetClient* session) {
    if (fSessions == session) return;
    if (HasSession(session)) {
        if (session->fPrevSession) session->fPrevSession->fNextSession = session->fNextSession;
        if (session->fNextSession) session->fNextSession->fPrevSession = session->fPrevSession;
    }
    session->fPrevSession = nullptr;
    session->fNextSession = fSessions;
    if (fSessions) fSessions->fPrevSession = session;
    fSessions = session;
}

bool CICMGConnObject::DetachSession(CInetClient* session) {
    (void)ZPWaitUntil([this] { return !fDetachLock; },
                      [this](uint32_t pass) {
                          ZPWaitPause{.yields = 10, .micros = 1000}(pass);
                          Poll(3);
                      });
    fDetachLock = true;
    bool found = HasSession(session);
    if (found) {
        // The session's shares go back: its current object's and those of the objects it stacked
        // below it. With no current object (the last one closed, or closed by the server) the
        // stacked ones are still held.
        if (!session->fCurrent) session->PopObjID();
        while (CInetObject* o = session->fCurrent) {
            if (o->State.state == kObjOpening) {
                if (session->fWaitingForOpen) o->State.state = kObjClosing;
                session->fCurrent = nullptr;
                // The session's share of an object still opening goes with it: the reply closes it.
                if (session->fWaitingForOpen) o->QueueClose();
            } else {
                int32_t delay = 0;
                uint16_t t = o->fObjType;
                if (IsCacheableType(t)) {
                    if (IsContainerType(t)) delay = session->fContainerCloseDelay;
                    else if (IsListType(t, o->fOwnItem.SubType)) delay = session->fListCloseDelay;
                    else delay = session->fItemCloseDelay;
                }
                session->fCurrent = nullptr;
                o->DoObjClose(delay, 1);
            }
            session->PopObjID();
        }
        if (session->fPrevSession) session->fPrevSession->fNextSession = session->fNextSession;
        else fSessions = session->fNextSession;
        if (session->fNextSession) session->fNextSession->fPrevSession = session->fPrevSession;
    }
    while (COUList::Entry* e = fUnsolicited.FindOwnerEntry(session, 0, -1)) fUnsolicited.RemoveEntry(e);
    while (COUList::Entry* e = fUnsolicited.FindOwnerEntry(session, 7, -1)) fUnsolicited.RemoveEntry(e);
    session->fNextSession = session->fPrevSession = nullptr;
    if (session->Connection() == this) session->DropConnection();
    fDetachLock = false;
    return found;
}

void CICMGConnObject::PostEventToSessions(int32_t code, int32_t result, const uint8_t* data) {
    for (CInetClient* s = fSessions; s; s = s->fNextSession) s->PostEvent(code, result, data);
}

ZPErr CICMGConnObject::Drain(int32_t ms) {
    if (fSessions) return fSessions->IdleConn(ms);
    if (ms == 0) ZPTaskYield();
    else if (ms == 1) ZPTaskYieldMicros(1, true);
    else ZPTaskYieldMillis(static_cast<uint32_t>(ms), false);
    return Poll(3);
}

// ---- objects ----------------------------------------------------------------------------------------------

CInetObject* CICMGConnObject::FindInetObject(int16_t objID) {
    if (objID == -1) return nullptr;
    if (objID == -3) return fSysProfile;
    auto* o = dynamic_cast<CInetObject*>(FindServObject(objID));
    return (o && o->ObjTag == kInetObjectTag) ? o : nullptr;
}

CInetObject* CICMGConnObject::CreateSysProfileObject(InetLogProc log) {
    CInetObject* o = new (std::nothrow) CInetObject(this, -1, log);
    if (!o) return nullptr;
    o->AddRef();
    o->State = {kObjFilling, 0, -1};
    o->ObjID = -3;
    o->fOwnItem.ObjID = -3;
    o->fObjType = 17;
    o->fOwnItem.ObjType = 17;
    o->Cacheable = false;
    if (fSysProfile) fSysProfile->Release();
    fSysProfile = o;
    return o;
}

CInetObject* CICMGConnObject::CreatePrefsObject(InetLogProc log) {
    CInetObject* o = new (std::nothrow) CPrefsObject(this, -1, log);
    if (!o) return nullptr;
    o->AddRef();
    if (fPrefs) fPrefs->Release();
    fPrefs = o;
    o->DoObjOpenItem(6, -1);
    o->State = {kObjOpening, 0, -1};
    return o;
}

void CICMGConnObject::ReplaceObject(CInetObject* oldObject, CInetObject* newObject) {
    if (!oldObject) return;
    oldObject->Log(5, "Replacing object %p with %p", static_cast<void*>(oldObject), static_cast<void*>(newObject));
    if (newObject) MoveAttachments(newObject, oldObject);
    if (oldObject == fPrefs) {
        oldObject->Release();
        fPrefs = newObject;
        if (newObject) newObject->AddRef();
    } else if (oldObject == fSysProfile) {
        oldObject->Release();
        fSysProfile = newObject;
        if (newObject) newObject->AddRef();
    }
    for (CInetClient* s = fSessions; s; s = s->fNextSession) s->ReplaceObject(oldObject, newObject);
}

bool CICMGConnObject::FindByIDs(int16_t* objID, int32_t* index, int kind, uint32_t exclusion, uint32_t high,
                                uint32_t messageLow, uint32_t itemID) {
    for (CMGServObject* s = fRegistry; s; s = s->fNext) {
        auto* o = dynamic_cast<CInetObject*>(s);
        if (!o || o->ObjTag != kInetObjectTag) continue;
        if (FindItemByIDs(o, objID, index, kind, exclusion, high, messageLow, itemID, 0, 0)) return true;
    }
    return false;
}

int16_t CICMGConnObject::FindOpenObjectByName(const char* name) {
    for (CMGServObject* s = fRegistry; s; s = s->fNext) {
        auto* o = dynamic_cast<CInetObject*>(s);
        if (!o || o->ObjTag != kInetObjectTag || o->ObjID < 0) continue;
        const uint8_t* n = o->fOwnItem.name;
        if (n[0] == strlen(name) && memcmp(n + 1, name, n[0]) == 0) return o->ObjID;
    }
    return -1;
}

// ---- the close transaction ----------------------------------------------------------------------------

ZPErr CICMGConnObject::BeginClose(CInetObject* object) {
    if (fCloseState != 0) {
        if (object->ObjID != fCloseObjID) return kInetErrCloseBusy;
        fCloseWaiters++;
        return 0;
    }
    fCloseState = 1;
    fCloseObjID = object->ObjID;
    fCloseWaiters = object->BusyCount;
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, object->ObjID);
    rec[2] = static_cast<uint8_t>(object->fCloseOption);
    fAwaitedCloseID = object->ObjID;
    object->fSavedObjID = static_cast<uint16_t>(object->ObjID);
    ZPErr rc = Send(12, rec, false);
    if (rc) {
        fAwaitedCloseID = -1;
        fCloseState = 2;
        fCloseResult = rc;
    }
    return rc;
}

bool CICMGConnObject::IsCloseInProgress(int16_t objID) const {
    return fCloseState != 0 && (objID == -1 || objID == fCloseObjID);
}

bool CICMGConnObject::IsCloseDone(int16_t objID) const {
    return fCloseState == 2 && (objID == -1 || objID == fCloseObjID);
}

ZPErr CICMGConnObject::TakeCloseResult(int16_t objID) {
    if (fCloseState == 0) return kInetErrNoClose;
    if (objID == -1 || objID != fCloseObjID) return kInetErrNoObject;
    if (fCloseState == 1) return kInetErrCloseRunning;
    ZPErr r = fCloseResult;
    if (--fCloseWaiters <= 0) {
        fCloseState = 0;
        fCloseWaiters = 0;
        fCloseObjID = -1;
    }
    return r;
}

void CICMGConnObject::LeaveClose(int16_t objID) {
    if (fCloseState == 0 || objID != fCloseObjID || fCloseWaiters <= 0) return;
    if (fCloseState == 1) fCloseWaiters--;
    else TakeCloseResult(objID);
}

// ---- server data ------------------------------------------------------------------------------------------

void CICMGConnObject::SetLoginAddress(const char* text) {
    if (!text) return;
    uint8_t counted[64];
    size_t n = std::min<size_t>(strlen(text), 63);
    counted[0] = static_cast<uint8_t>(n);
    memcpy(counted + 1, text, n);
    SendLoginAddress(counted, false);
}

const FieldValue* CICMGConnObject::GetSysProfileField(int16_t fieldID, int32_t index) const {
    if (!fSysProfile) return nullptr;
    // The server sends single fields without an index (-1); a caller's 0 means the same.
    const FieldValue* v = FindFieldValue(&fSysProfile->Fields, fieldID, index);
    if (!v && index == 0) v = FindFieldValue(&fSysProfile->Fields, fieldID, -1);
    return v;
}

int32_t CICMGConnObject::GetSysProfileNumber(int16_t fieldID) const {
    const FieldValue* v = GetSysProfileField(fieldID, 0);
    return v ? GetFieldValueNumber(v, false) : 0;
}

int32_t CICMGConnObject::GetUserCID() {
    if (fUserCID == 0) fUserCID = GetSysProfileNumber(7006);
    return fUserCID;
}

int32_t CICMGConnObject::CountBroadcasts(bool unseenOnly) const {
    int32_t n = 0;
    for (auto& b : fBroadcasts)
        if (!unseenOnly || !b.seen) n++;
    return n;
}

int32_t CICMGConnObject::Rank(int32_t n, int32_t unseenOnly) const {
    if (!unseenOnly) return (n >= 0 && n < static_cast<int32_t>(fBroadcasts.size())) ? n : -1;
    for (size_t i = 0; i < fBroadcasts.size(); i++)
        if (!fBroadcasts[i].seen && n-- == 0) return static_cast<int32_t>(i);
    return -1;
}

const char* CICMGConnObject::GetBroadcast(int32_t n, bool unseenOnly, uint32_t* time, bool* seen) const {
    int32_t i = Rank(n, unseenOnly);
    if (i < 0) {
        if (time) *time = 0;
        return nullptr;
    }
    if (time) *time = fBroadcasts[size_t(i)].time;
    if (seen) *seen = unseenOnly ? false : fBroadcasts[size_t(i)].seen;
    return fBroadcasts[size_t(i)].text.c_str();
}

void CICMGConnObject::AddServerDialogPart(const uint8_t* record, uint32_t length, int32_t index) {
    if (!record) return;
    // The record: a 16-bit type word, then length bytes of value (a counted text of kind 0 is
    // taken without its count byte).
    auto text = [&]() {
        uint16_t type = ZPLoad16(record);
        const uint8_t* v = record + 2;
        uint32_t n = length;
        if (type == 0 && n > 0) {
            n = std::min<uint32_t>(v[0], n - 1);
            v++;
        }
        std::string out(reinterpret_cast<const char*>(v), n);
        out.resize(strnlen(out.c_str(), out.size()));
        return out;
    };
    if (fDialog.state == 2) {
        if (fDialog.discard) {
            fDialog = ServerDialog();
            return;
        }
        fDialog.style = length >= 2 ? int16_t(ZPLoad16(record + 2)) : 0;
        fDialog.id = index;
        fDialog.state = 3;
    } else if (fDialog.state == 1) {
        fDialog.title = text();
        fDialog.state = 2;
    } else {
        fDialog = ServerDialog();
        fDialog.text = text();
        fDialog.state = 1;
    }
}

void CICMGConnObject::ClearServerDialog() {
    if (fDialog.state == 1 || fDialog.state == 2) fDialog.discard = true;
    else fDialog = ServerDialog();
}

bool CICMGConnObject::GetServerDialog(std::string* text, std::string* title, int32_t* style, int32_t* id) const {
    if (fDialog.state != 3) return false;
    if (text) *text = fDialog.text;
    if (title) *title = fDialog.title;
    if (style) *style = fDialog.style;
    if (id) *id = fDialog.id;
    return true;
}

ZPErr CICMGConnObject::AnswerServerDialog(int16_t answer, int32_t index) {
    if (index == -1) index = fDialog.id;
    ZPErr rc = kInetErrNoObject;
    if (fSysProfile) {
        fSysProfile->ObjUpdate(8012, int16_t(index), &answer, 2, 7);
        rc = 0;
    }
    ClearServerDialog();
    return rc;
}

void CICMGConnObject::MarkBroadcastSeen(int32_t n, bool unseenOnly) {
    int32_t i = Rank(n, unseenOnly);
    if (i >= 0) fBroadcasts[size_t(i)].seen = true;
}
