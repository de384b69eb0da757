// Special views of objects and special objects: access-control lists, rules folders, information
// views, histories, create pickers, instant-messaging folders, resource packages, resumes, user
// information and desktops, the system profile; objects the server opened unsolicited; and the
// requests a session sends to its open objects for more.
#include <cstring>

#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "zp/zp_endian.h"
#include "zp/zp_clock.h"
#include "data/object_types.h"

namespace {

constexpr ZPErr kNotContainer = 1017;
constexpr ZPErr kNoRights = 1030;
constexpr ZPErr kNoName = 1007;

}  // namespace

// False (with the operation's log line) when the session has no valid connection.
bool CInetClient::ConnOrLog(const char* who) {
    if (IsConnValid()) return true;
    Log(1, "%s: NULL or invalid conn obj", who);
    return false;
}

ZPErr CInetClient::SetOpenInetObj(int16_t objID, bool* referenced) {
    if (referenced) *referenced = false;
    if (!IsConnValid()) {
        Log(1, "SetOpenInetObj(ObjID): NULL or invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* cur = GetInetObject(-1);
    if (cur && (objID == -1 || cur->ObjID == objID)) return 0;
    CInetObject* o = objID == -1 ? nullptr : fConn->FindInetObject(objID);
    if (!o) return kInetErrNoObject;
    PushObjID();
    if (RemoveObjID(objID, 1) != 0) {
        Log(3, "SetOpenInetObj ObjID %u, not in stack, adding reference", unsigned(uint16_t(objID)));
        o->AddRef();
        o->CancelClose();
        if (referenced) *referenced = true;
    }
    fCurrent = o;
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(o->ObjID));
    return fConn->Send(18, rec, false);
}

// The ObjID argument of a special open: -1 needs a current object, another ObjID is made current.
ZPErr CInetClient::ResolveSource(int16_t objID) {
    if (objID == -1) return GetInetObject(-1) ? 0 : kInetErrNoCurrent;
    return SetOpenInetObj(objID, nullptr);
}

// Runs one special open: a proxy (its parent the pushed object, or -1), preset by prepare, the
// request sent by send, the wait with one retry; retry false closes the proxy at the first -1. An
// unsolicited answer (1068) comes back as it is: asking again would only be answered the same way,
// and the callers that expect one (the resumes) wait for the object themselves.
ZPErr CInetClient::SpecialOpen(const char* who, bool parentIsPushed, bool retry,
                               const std::function<void(CInetObject*)>& prepare,
                               const std::function<ZPErr(CInetObject*)>& send) {
    int16_t pushed = -1;
    CInetObject* proxy = NewProxy(-1, parentIsPushed, &pushed);
    if (!proxy) return kInetErrNoMemory;
    if (prepare) prepare(proxy);
    if (retry) return OpenRoad(-1, who, false, true, pushed, send, false);
    ZPErr r = send(proxy);
    if (r > 0 && proxy->State.state != kObjDuplicate) {
        CloseObject(0);
        return r;
    }
    r = WaitForOpen();
    if (r == -1 && GetInetObject(-1)) {
        CloseObject(-1);
        r = kInetErrOpenFailed;
    }
    if (IsConnValid() && !fCurrent && pushed != -1) PopObjID();
    return r;
}

ZPErr CInetClient::OpenACL(int16_t objID, int16_t index, uint16_t options) {
    if (!ConnOrLog("OpenACL")) return kInetErrConnGone;
    if (ZPErr r = ResolveSource(objID)) return r;
    CInetObject* cur = GetInetObject(-1);
    Log(5, "OpenACL: ObjID=%d, Index=%d, Options=%d", cur->ObjID, index, options);
    MLItem* entry = GetListItemAt(index);
    if (!entry) return kInetErrOpenFailed;
    if (!IsContainerType(entry->ObjType)) return kNotContainer;
    if (index == -1 && !(cur->fObjFlags & 0x1) && !(cur->fObjFlags & 0x8000)) return kNoRights;
    MLItem copy;
    MLItem::CopyFrom(&copy, entry);
    ZPErr r = SpecialOpen("OpenACL", true, true,
                          [&](CInetObject* p) {
                              MLItem::CopyFrom(&p->fOwnItem, &copy);
                              p->fOwnItem.ObjType = 11;
                              p->fOwnItem.typeBlock[0] = 11;
                          },
                          [&](CInetObject* p) { return p->DoObjOpenACL(objID, index, options); });
    if (r == 0)
        if (CInetObject* o = GetInetObject(-1)) {
            o->fOwnItem.SubType = copy.SubType;
            o->fOwnItem.typeBlock[1] = copy.SubType;
        }
    return r;
}

ZPErr CInetClient::OpenRulesFolder(int16_t objID, int16_t index) {
    if (!ConnOrLog("OpenRulesFolder")) return kInetErrConnGone;
    if (ZPErr r = ResolveSource(objID)) return r;
    if (objID == -1) objID = GetCurrentObjID();
    MLItem* entry = GetListItemAt(index);
    if (!entry) return kInetErrOpenFailed;
    MLItem copy;
    MLItem::CopyFrom(&copy, entry);
    return SpecialOpen("OpenRulesFolder", true, true,
                       [&](CInetObject* p) {
                           MLItem::CopyFrom(&p->fOwnItem, &copy);
                           p->fOwnItem.ObjType = p->fOwnItem.typeBlock[0] = 2;
                           p->fOwnItem.SubType = p->fOwnItem.typeBlock[1] = 29;
                       },
                       [&](CInetObject* p) { return p->DoObjOpenRulesFolder(objID, index); });
}

ZPErr CInetClient::OpenGetInfo(int16_t objID, int16_t index) {
    if (!ConnOrLog("OpenGetInfo")) return kInetErrConnGone;
    if (ZPErr r = ResolveSource(objID)) return r;
    MLItem* entry = GetListItemAt(index);
    if (!entry) return kInetErrOpenFailed;
    MLItem copy;
    MLItem::CopyFrom(&copy, entry);
    ZPErr r = SpecialOpen("OpenGetInfo", true, false, [&](CInetObject* p) { MLItem::CopyFrom(&p->fOwnItem, &copy); },
                          [&](CInetObject* p) { return p->DoObjOpenGetInfo(objID, index); });
    if (r == 0 && (MLItem::GetStatus(&copy) & 0x200) && WaitForObject(-1) == 0)
        if (CInetObject* o = GetInetObject(-1)) {
            o->ItemInfo.formID = 69;
            o->fOwnItem.FormID = 69;
        }
    if (r == kInetErrNoObject && index == -1 && GetInetObject(-1) && GetCurrentObjID() == objID) r = kNotContainer;
    return r;
}

ZPErr CInetClient::OpenHistory(int16_t objID, int16_t index) {
    if (!ConnOrLog("OpenHistory")) return kInetErrConnGone;
    if (ZPErr r = ResolveSource(objID)) return r;
    CInetObject* cur = GetInetObject(-1);
    MLItem* entry = GetListItemAt(index);
    if (!entry) return kInetErrOpenFailed;
    if (!IsMessageType(entry->ObjType) && entry->ObjType != kObjTypeDocument) return kNotContainer;
    if (!(cur->fObjFlags & 0x10000)) return kNoRights;
    MLItem copy;
    MLItem::CopyFrom(&copy, entry);
    int16_t parent = cur->ObjID;
    return SpecialOpen("OpenHistory", true, true,
                       [&](CInetObject* p) {
                           MLItem::CopyFrom(&p->fOwnItem, &copy);
                           p->fOwnItem.ObjType = p->fOwnItem.typeBlock[0] = 13;
                       },
                       [&](CInetObject* p) { return p->DoObjOpenHistory(parent, index); });
}

ZPErr CInetClient::OpenCreatePicker(int16_t objID, int16_t index, const int16_t values[4]) {
    if (!ConnOrLog("OpenCreatePicker")) return kInetErrConnGone;
    if (ZPErr r = ResolveSource(objID)) return r;
    int16_t parent = GetCurrentObjID();
    return SpecialOpen("OpenCreatePicker", true, true, nullptr,
                       [&](CInetObject* p) { return p->DoObjOpenCreatePicker(parent, index, values); });
}

ZPErr CInetClient::OpenMGXIMFolder(const uint32_t* clientIDs, int32_t count) {
    if (!IsConnValid()) {
        Log(1, "OpenMGXIMFolder: NULL of invalid conn object");
        return kInetErrConnGone;
    }
    return SpecialOpen("OpenMGXIMFolder", false, true, nullptr,
                       [&](CInetObject* p) { return p->DoObjOpenMGXIMFolder(clientIDs, count); });
}

ZPErr CInetClient::OpenResource(const char* packageName) {
    if (!packageName) return kNoName;
    Log(5, "Open resource package %s", packageName);
    if (!ConnOrLog("OpenResource")) return kInetErrConnGone;
    if (!GetInetObject(-1)) return kInetErrNoCurrent;
    return SpecialOpen("OpenResource", true, true, nullptr,
                       [&](CInetObject* p) { return p->DoObjOpenResource(packageName); });
}

ZPErr CInetClient::OpenResumePriv(int16_t source, int16_t index, uint32_t clientID, const char* userName,
                                  int16_t kind) {
    if (!ConnOrLog("OpenResumePriv")) return kInetErrConnGone;
    uint8_t name[42] = {0};
    if (userName) {
        name[0] = uint8_t(std::min<size_t>(strlen(userName), 41));
        memcpy(name + 1, userName, name[0]);
    }
    bool unsolicited = kind == 7 || kind == 8;
    if (unsolicited) fConn->RegisterUnsolicited(this, 7, -1);
    tReqData kept{};
    ZPErr r = SpecialOpen("OpenResumePriv", true, true, nullptr, [&](CInetObject* p) {
        ZPErr sent = p->DoObjOpenResume(source, index, clientID, userName ? name : nullptr, kind);
        kept = p->ReqData;
        return sent;
    });
    if (!unsolicited) return r;
    if (r == kInetErrOpenNOP) r = AwaitUnsolicited("OpenResumePriv", kept, r);
    if (!IsConnValid()) {
        Log(1, "OpenResumePriv: Conn obj went NULL waiting for unsolicted response");
        return kInetErrConnGone;
    }
    if (r != 0 && r != kInetErrOpenFailed) fConn->UnregisterUnsolicited(this, 7, -1);
    return r;
}

// Takes events until the unsolicited object arrives (event 52) and makes it current with the kept
// request. The session's reply limit bounds the wait: a server that never sends it ends the wait
// with 1027 and the connection is flagged, as every other wait for the server does.
ZPErr CInetClient::AwaitUnsolicited(const char* who, const tReqData& kept, ZPErr result) {
    uint64_t deadline = ZPTickCount() + uint64_t(InetClientReplyTimeout()) * 60;
    for (;;) {
        InetEvent e = GetEvent();
        if (e.code == 52) {
            PushObjID();
            if (CInetObject* o = fConn ? fConn->TakeUnsolicitedObject(this) : nullptr) {
                fCurrent = o;
                o->ReqData = kept;
                return 0;
            }
            PopObjID();
            return kInetErrNoMemory2;
        }
        if (e.code == kInetNoEvent || e.code != 52) {
            if (IdleConn(50) != 0 || !IsConnValid()) return result;
        }
        if (ZPTickCount() >= deadline) {
            Log(1, "%s: no unsolicited answer from the server within %d s", who, InetClientReplyTimeout());
            if (IsConnValid()) fConn->fFlaggedForDisconnect = true;
            return kInetErrConnGone;
        }
    }
}

ZPErr CInetClient::OpenResume(int16_t objID, int16_t index, int16_t kind) {
    if (!ConnOrLog("OpenResume")) return kInetErrConnGone;
    if (ZPErr r = ResolveSource(objID)) return r;
    return OpenResumePriv(GetCurrentObjID(), index, 0, nullptr, kind);
}

ZPErr CInetClient::OpenResumeByName(const char* userName, int16_t kind) {
    if (!userName || !*userName) return OpenResumePriv(3, -1, 0, nullptr, kind);
    return OpenResumePriv(0, -1, 0, userName, kind);
}

ZPErr CInetClient::OpenResumeByCID(uint32_t clientID, int16_t kind) { return OpenResumePriv(0, -1, clientID, nullptr, kind); }

ZPErr CInetClient::OpenUserInfo(uint32_t clientID, const char* userName) {
    if (!ConnOrLog("OpenUserInfo")) return kInetErrConnGone;
    uint8_t ref[36] = {0};
    ZPStore32(ref, clientID);
    if (userName) {
        ref[4] = uint8_t(std::min<size_t>(strlen(userName), 31));
        memcpy(ref + 5, userName, ref[4]);
    }
    return SpecialOpen("OpenUserInfo", true, true, nullptr,
                       [&](CInetObject* p) { return p->DoObjOpenUserInfo(-1, -1, 21, ref); });
}

ZPErr CInetClient::OpenUserDesktop(const char* userName) {
    if (!ConnOrLog("OpenUserDesktop")) return kInetErrConnGone;
    uint8_t name[256] = {0};
    if (userName) {
        name[0] = uint8_t(std::min<size_t>(strlen(userName), 255));
        memcpy(name + 1, userName, name[0]);
    }
    return SpecialOpen("OpenUserDesktop", true, true, nullptr,
                       [&](CInetObject* p) { return p->DoObjOpenUserDesktop(-1, name); });
}

ZPErr CInetClient::OpenSystemProfile() {
    Log(5, "Opening System Profile");
    if (!ConnOrLog("OpenSystemProfile")) return kInetErrConnGone;
    tReqData request{};
    request.cls = 46;
    if (CInetObject* cur = GetInetObject(-1)) {
        int16_t found = cur->FindCachedObject(&request);
        if (found != -1) return SetOpenInetObj(found, nullptr);
    }
    fConn->SetLoginAddress(fLoginAddress);
    fConn->RegisterUnsolicited(this, 7, -1);
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPErr r = fConn->Send(46, rec, false);
    if (r == 0) {
        r = kInetErrOpenFailed;
        uint64_t deadline = ZPTickCount() + uint64_t(InetClientReplyTimeout()) * 60;
        while (r == kInetErrOpenFailed) {
            ZPErr e = IdleConn(50);
            if (e) {
                r = e;
                break;
            }
            InetEvent ev = GetEvent();
            if (ev.code == 52) {
                PushObjID();
                if (CInetObject* o = fConn ? fConn->TakeUnsolicitedObject(this) : nullptr) {
                    fCurrent = o;
                    r = 0;
                } else {
                    PopObjID();
                    r = kInetErrNoMemory2;
                }
            } else if (ZPTickCount() >= deadline) {
                // A server that never opens the profile must not hold the session for ever.
                Log(1, "OpenSystemProfile: no answer from the server within %d s", InetClientReplyTimeout());
                if (IsConnValid()) fConn->fFlaggedForDisconnect = true;
                r = kInetErrConnGone;
            }
        }
    }
    if (!IsConnValid()) {
        Log(1, "OpenSystemProfile: Conn obj went NULL waiting for unsolicited response");
        return kInetErrConnGone;
    }
    if (r != 0) {
        fConn->UnregisterUnsolicited(this, 7, -1);
        return r;
    }
    if (CInetObject* o = GetInetObject(-1)) o->ReqData = request;
    return 0;
}

ZPErr CInetClient::OpenUnsolicited(int16_t objID) {
    if (!ConnOrLog("OpenUnsolicited")) return kInetErrConnGone;
    CInetObject* o = fConn->TakeUnsolicitedObjectByID(objID, nullptr);
    if (!o) return kInetErrOpenFailed;
    if (o->State.state == kObjError) {
        ZPErr e = o->State.error;
        o->QueueClose();
        o->Release();
        return e;
    }
    PushObjID();
    fCurrent = o;
    o->LogProc = fLog;
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(o->ObjID));
    return fConn->Send(18, rec, false);
}

int16_t CInetClient::FindUnsolicitedFormObject(bool take) {
    if (!IsConnValid()) return -1;
    if (CInetObject* prefs = fConn->GetPrefsObject()) {
        if (IsBusyState(prefs->State.state) || prefs->State.state == kObjNotOpen) {
            WaitForObject(prefs->ObjID);
            if (!IsConnValid()) return -1;
        }
    }
    int32_t count = fConn->CountUnsolicitedObjects(nullptr);
    for (int32_t i = 0; i < count; i++) {
        CInetObject* o = fConn->GetUnsolicitedObject(i);
        if (!o) continue;
        o->CancelClose();
        if (o->fOwnItem.FormID == 53) {
            int16_t id = o->ObjID;
            if (take) {
                CInetObject* t = fConn->TakeUnsolicitedObjectByID(id, nullptr);
                if (t) {
                    PushObjID();
                    fCurrent = t;
                    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
                    ZPStore16(rec, uint16_t(id));
                    fConn->Send(18, rec, false);
                }
            } else {
                o->CloseAfter(fUnsolicitedKeep, o->CacheLevel);
            }
            return id;
        }
        o->CloseAfter(fUnsolicitedKeep, o->CacheLevel);
    }
    return -1;
}

// ---- asking open objects for more ------------------------------------------------------------------

ZPErr CInetClient::ObjectRequest(const char* who, int16_t objID, const std::function<ZPErr(CInetObject*)>& send) {
    if (!IsConnValid()) {
        Log(1, "%s: Invalid conn obj", who);
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    return send(o);
}

ZPErr CInetClient::RefillListing(int16_t objID, const uint16_t* optionA, const uint16_t* optionB) {
    return ObjectRequest("RefillListing", objID, [&](CInetObject* o) { return o->DoObjRefillListing(optionA, optionB); });
}

ZPErr CInetClient::FillCalendar(int16_t objID, uint32_t first, uint32_t last) {
    return ObjectRequest("FillCalendar", objID, [&](CInetObject* o) { return o->DoObjFillCalendar(first, last); });
}

ZPErr CInetClient::GetDeletedItems(int16_t objID) {
    return ObjectRequest("GetDeletedItems", objID, [&](CInetObject* o) { return o->DoObjGetDeletedItems(); });
}

ZPErr CInetClient::SetObjectOpenAttrs(int16_t objID, uint16_t attributes) {
    return ObjectRequest("SetObjectOpenAttrs", objID,
                         [&](CInetObject* o) { return o->DoObjSetOpenAttrs(attributes); });
}

ZPErr CInetClient::Select(int16_t objID, int16_t first, int16_t second, int16_t third) {
    return ObjectRequest("Select", objID, [&](CInetObject* o) { return o->DoObjSelect(first, second, third); });
}

ZPErr CInetClient::ListUsers(int16_t objID, int16_t first, int16_t second, const uint8_t* name) {
    return ObjectRequest("ListUsers", objID, [&](CInetObject* o) { return o->DoObjListUsers(first, second, name); });
}

// The who-is queries open an object of their own (a user list) that sessions asking the same share.
ZPErr CInetClient::WhosQuery(const char* who, int16_t objID, const char* name, int32_t kind, int16_t second) {
    if (!IsConnValid()) {
        Log(1, "%s: NULL or invalid conn obj", who);
        return kInetErrConnGone;
    }
    uint8_t p[256] = {0};
    if (name) {
        p[0] = uint8_t(std::min<size_t>(strlen(name), 200));
        memcpy(p + 1, name, p[0]);
    }
    return SpecialOpen(who, true, true, nullptr, [&](CInetObject* o) {
        return o->DoObjWhosQuery(objID, name ? p : nullptr, kind, second, 0);
    });
}

ZPErr CInetClient::WhosOnline(const char* name, int32_t kind) { return WhosQuery("WhosOnline", -1, name, kind, 0); }

ZPErr CInetClient::WhosPresent(int16_t objID, const char* name, int32_t kind) {
    return WhosQuery("WhosPresent", objID, name, kind, 0);
}

ZPErr CInetClient::Invite(int16_t objID, const char* name) { return WhosQuery("Invite", objID, name, 12, 23); }
