// Thin accessors of the session API: what an open object, the session's connection and the
// preferences object hold, a few small requests on the current object, and the wait for the
// preferences.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "zp/zp_endian.h"

// ---- object accessors --------------------------------------------------------------------------------

bool CInetClient::IsObjectSetUp(int16_t objID) {
    CInetObject* o = GetInetObject(objID);
    return o && o->FieldsComplete;
}

bool CInetClient::IsObjectIdle(int16_t objID) {
    CInetObject* o = GetInetObject(objID);
    return !o || !IsBusyState(o->State.state);
}

bool CInetClient::HasObjectData(int16_t objID) {
    CInetObject* o = GetInetObject(objID);
    return o && o->DataSeen;
}

bool CInetClient::IsStreamDownload(int16_t objID) {
    CInetObject* o = GetInetObject(objID);
    return o && o->IsStreamDownload();
}

uint16_t CInetClient::GetObjectType(int16_t objID) {
    CInetObject* o = GetInetObject(objID);
    return o ? o->fObjType : 0xFFFF;
}

MLItem* CInetClient::GetObjectItem(int16_t objID) {
    CInetObject* o = GetInetObject(objID);
    return o ? &o->fOwnItem : nullptr;
}

CRecordDataStore* CInetClient::GetObjectListData(int16_t objID) {
    CInetObject* o = GetInetObject(objID);
    return o ? o->ListingStore() : nullptr;
}

CMessageListData* CInetClient::GetObjectAttachmentList(int16_t objID) {
    CInetObject* o = GetInetObject(objID);
    return o ? o->fListData : nullptr;
}

void CInetClient::KeepMessageRowFields(const uint16_t* ids, size_t count) {
    if (!ids) {
        fMessageRowFields.reset();
        return;
    }
    try {
        fMessageRowFields = std::make_shared<const std::vector<uint16_t>>(ids, ids + count);
    } catch (const std::bad_alloc&) {
        fMessageRowFields.reset();  // every field is kept then
    }
}

void CInetClient::SettleListings() {
    if (!IsConnValid() || !fMessageRowFields) return;
    // The listings this session opened to keep only some fields: those are its own.
    for (CMGServObject* s = fConn->fRegistry; s; s = s->fNext) {
        auto* o = dynamic_cast<CInetObject*>(s);
        if (!o || o->ObjTag != kInetObjectTag || o->MessageRowFields != fMessageRowFields) continue;
        if (CRecordDataStore* rows = o->ListingStore()) rows->Settle();
        if (o->fListData) o->fListData->Settle();
    }
}

FieldList* CInetClient::GetObjectFormFields(int16_t objID) {
    CInetObject* o = GetInetObject(objID);
    return o ? &o->Fields : nullptr;
}

FieldList* CInetClient::GetObjectLateFields(int16_t objID) {
    CInetObject* o = GetInetObject(objID);
    return o ? &o->LateFields : nullptr;
}

const uint8_t* CInetClient::GetObjectHeader(int16_t objID) {
    CInetObject* o = GetInetObject(objID);
    return o ? o->fObjHeader : nullptr;
}

const uint8_t* CInetClient::GetFileInfo(int16_t objID) {
    CInetObject* o = GetInetObject(objID);
    return o ? o->FileInfo : nullptr;
}

bool CInetClient::GetMessageBox(std::string* text, std::string* title, int32_t* style, int32_t* id) {
    return IsConnValid() && fConn->GetServerDialog(text, title, style, id);
}

ZPErr CInetClient::AnswerMessageBox(int16_t answer, int32_t box) {
    if (!IsConnValid()) {
        Log(1, "AnswerMessageBox: Invalid conn obj");
        return kInetErrConnGone;
    }
    return fConn->AnswerServerDialog(answer, box);
}

const tContainerInfo* CInetClient::GetContainerInfo(int16_t objID) {
    CInetObject* o = GetInetObject(objID);
    return o ? &o->ContainerInfo : nullptr;
}

const tItemInfo* CInetClient::GetItemInfo(int16_t objID) {
    CInetObject* o = GetInetObject(objID);
    return o ? &o->ItemInfo : nullptr;
}

ZPHandle CInetClient::GetBodyData(int16_t objID) {
    CInetObject* o = GetInetObject(objID);
    return o ? o->BodyHandle : 0;
}

uint64_t CInetClient::GetBodyLength(int16_t objID) {
    CInetObject* o = GetInetObject(objID);
    return o && o->BodyHandle ? o->FillPos : 0;
}

ZPHandle CInetClient::GetStyleData(int16_t objID) {
    CInetObject* o = GetInetObject(objID);
    return o ? o->StyleHandle : 0;
}

ZPHandle CInetClient::GetDocEditData(int16_t objID) {
    CInetObject* o = GetInetObject(objID);
    return o ? o->DocEditHandle : 0;
}

ZPHandle CInetClient::GetDataFork(int16_t objID) {
    CInetObject* o = GetInetObject(objID);
    return o ? o->DataForkHandle : 0;
}

ZPHandle CInetClient::GetResourceFork(int16_t objID) {
    CInetObject* o = GetInetObject(objID);
    return o ? o->ResourceForkHandle : 0;
}

ZPHandle CInetClient::GetAltBodyData(int16_t objID) {
    CInetObject* o = GetInetObject(objID);
    return o ? o->AltBodyHandle : 0;
}

uint64_t CInetClient::GetAltBodyLength(int16_t objID) {
    CInetObject* o = GetInetObject(objID);
    return o && o->AltBodyHandle ? o->FillPos2 : 0;
}

CSchema* CInetClient::GetObjectSchema(int16_t objID) {
    CInetObject* o = GetInetObject(objID);
    return o ? o->fSchema : nullptr;
}

uint32_t CInetClient::GetObjectRights(int16_t objID) {
    CInetObject* o = GetInetObject(objID);
    return o ? o->fObjFlags : 0;
}

uint32_t CInetClient::GetObjectLastDelivery(int16_t objID) {
    CInetObject* o = IsConnValid() ? GetInetObject(objID) : nullptr;
    return o ? o->LastDeliveryStamp : 0;
}

uint32_t CInetClient::GetObjectLastUpdate(int16_t objID) {
    CInetObject* o = IsConnValid() ? GetInetObject(objID) : nullptr;
    return o ? o->fOwnItem.changeStamp : 0;
}

uint32_t CInetClient::GetObjectLastNew(int16_t objID) {
    CInetObject* o = IsConnValid() ? GetInetObject(objID) : nullptr;
    return o ? o->LastNewStamp : 0;
}

int32_t CInetClient::GetObjectProgress(int16_t objID) {
    CInetObject* o = IsConnValid() ? GetInetObject(objID) : nullptr;
    return o ? o->ChangeCount : 0;
}

int32_t CInetClient::GetRecipientCount(int16_t objID, int16_t kind) {
    CInetObject* o = GetInetObject(objID);
    return o ? o->GetRecipientCount(kind) : 0;
}

int32_t CInetClient::GetRecipientServerIndex(int16_t kind, int32_t index) {
    if (index < 0) return -1;
    switch (kind) {
    case 4:
    case 29: return index + 1;
    case 5:
    case 30: return GetRecipientCount(-1, 4) + index + 1;
    case 34: return GetRecipientCount(-1, 4) + GetRecipientCount(-1, 5) + index + 1;
    case 14:
    case 19: return GetRecipientCount(-1, 4) + GetRecipientCount(-1, 5) + GetRecipientCount(-1, 34) + index + 1;
    case 8: return index == 0 ? 0 : -1;
    default: return -1;
    }
}

uint64_t CInetClient::GetStyleDataSize(int16_t objID) { return ZPGetHandleSize64(GetStyleData(objID)); }

uint64_t CInetClient::GetDocEditDataSize(int16_t objID) { return ZPGetHandleSize64(GetDocEditData(objID)); }

CInetObject* CInetClient::SetNoCacheOnClose(int16_t objID) {
    CInetObject* o = GetInetObject(objID);
    if (o) o->NoCacheOnClose = true;
    return o;
}

// ---- object state and requests ---------------------------------------------------------------------------

ZPErr CInetClient::GetMGSerObjState(int32_t* state, int16_t objID) {
    if (state) *state = 0;
    if (!IsConnValid()) {
        Log(1, "GetMGSerObjState: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    if (o->State.state == kObjDuplicate) {
        if (state) *state = kObjNotOpen;
        return 0;
    }
    if (state) *state = o->State.state;
    return o->State.error;
}

ZPErr CInetClient::SetMGSetObjState(int32_t state, int32_t error, int16_t objID) {
    if (!IsConnValid()) {
        Log(1, "SetMGSetObjState: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    o->State.state = state;
    if (error != -1) o->State.error = error;
    return 0;
}

ZPErr CInetClient::SetMGSerObjCloseOptions(uint32_t options) {
    if (!IsConnValid()) {
        Log(1, "SetMGSerObjCloseOptions: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(-1);
    if (!o) return kInetErrNoCurrent;
    o->fCloseOption = options;
    return 0;
}

ZPErr CInetClient::FocusObject() {
    if (!IsConnValid()) {
        Log(1, "FocusObject: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(-1);
    if (!o) return kInetErrNoCurrent;
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(o->ObjID));
    return o->SendMsg(kMGPClassFocus, rec, false);
}

// ---- the connection -------------------------------------------------------------------------------------

CICMGConnObject* CInetClient::GetConnObject() { return IsConnValid() ? fConn : nullptr; }

const uint8_t* CInetClient::GetLoginInfo() { return IsConnValid() ? fConn->fLoginReply : nullptr; }

bool CInetClient::IsAdminLogin() {
    // The feature word of the login reply (at 28; the word at 24 holds the login's flags).
    return IsConnValid() && (ZPLoad16(fConn->fLoginReply + 28) & 0x80);
}

const FieldList* CInetClient::GetPrefsFields() {
    CInetObject* p = IsConnValid() ? fConn->GetPrefsObject() : nullptr;
    return p ? &p->Fields : nullptr;
}

const FieldValue* CInetClient::GetPrefsField(int16_t fieldID, int32_t index) {
    const FieldList* f = GetPrefsFields();
    return f ? FindFieldValue(f, fieldID, index) : nullptr;
}

uint16_t CInetClient::GetServerCharset() { return IsConnValid() ? fConn->ServerCodePage() : 10000; }

uint16_t CInetClient::GetConnCharset() {
    CInetObject* p = IsConnValid() ? fConn->GetPrefsObject() : nullptr;
    return p ? p->fOwnItem.codePage : GetServerCharset();
}

ZPErr CInetClient::WaitForPrefsFill(int32_t maxMs) {
    if (!IsConnValid()) {
        Log(1, "WaitForPrefsFill: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* p = fConn->GetPrefsObject();
    if (!p) return kInetErrNoCurrent;
    ObjState state = p->State;
    int32_t changes = p->ChangeCount;
    int32_t counter = 0;
    ZPErr result = 0;
    // Bounded like every wait for the server: a preferences object that never fills ends the wait.
    uint64_t deadline = ZPTickCount() + uint64_t(InetClientReplyTimeout()) * 60;
    while (result == 0 && IsBusyState(state.state)) {
        result = IdleBackoff(&counter, maxMs, 10, 50, 1);
        if (result) break;
        if (!IsConnValid()) return kInetErrConnGone;
        p = fConn->GetPrefsObject();
        if (!p) return kInetErrNoCurrent;
        state = p->State;
        if (state.state == kObjError) result = state.error;
        if (result == 0 && p->ChangeCount != changes) {
            changes = p->ChangeCount;
            counter = 0;
            deadline = ZPTickCount() + uint64_t(InetClientReplyTimeout()) * 60;
        }
        if (result == 0 && IsBusyState(state.state) && ZPTickCount() >= deadline) {
            Log(1, "WaitForPrefsFill: no answer from the server within %d s", InetClientReplyTimeout());
            fConn->fFlaggedForDisconnect = true;
            result = kInetErrConnGone;
        }
    }
    return result;
}
