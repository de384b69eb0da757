// Smaller item operations: withdrawing a sent message, prepared moves and copies, list
// information, subscriptions and sends of items, form ids and code pages of objects, and the
// current-object forms of the clearing, list-information and attachment operations.
#include <algorithm>
#include <cstring>

#include "inet_write_util.h"
#include "data/object_types.h"
#include "inetcli/inet_client.h"

using namespace inetwrite;

// The record carries the resolved object's own ObjID, so a call with -1 goes out with the current
// object's real number. The status change below is made whatever SendMsg gave; its result is only
// handed back to the caller.
ZPErr CInetClient::Unsend(int16_t objID, uint16_t indexWord, uint32_t messageLow, uint32_t messageHigh) {
    Log(5, "Unsend: ObjID=%lu", static_cast<unsigned long>(uint16_t(objID)));
    if (!IsConnValid()) {
        Log(1, "Unsend: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(o->ObjID));
    ZPStore16(rec + 2, indexWord);
    ZPStore16(rec + 4, 1);
    ZPErr r = o->SendMsg(kMGPClassSend, rec, false);
    // Bit 0x8000 of the index word chooses the object itself: 0x8000 clears status bit 0x20 of its
    // own item, 0x0003 that of listing row 3. Without a listing or that row nothing is changed
    // locally.
    if (indexWord & 0x8000) {
        MLItem::SetStatus(&o->fOwnItem, uint16_t(MLItem::GetStatus(&o->fOwnItem) & ~0x20));
        o->fObjFlags |= 0x20;
    } else if (MLItem* e = o->ListingStore() ? o->ListingStore()->GetItem(indexWord) : nullptr) {
        MLItem::SetStatus(e, uint16_t(MLItem::GetStatus(e) & ~0x20));
    }
    (void)messageLow;
    (void)messageHigh;
    return r;
}

// Sends a prepared 24-byte record for the source object named in its first word, then waits for
// that object to finish. Class 15 puts the source in the moving state, class 16 in the copying
// state.
ZPErr CInetClient::MoveCopyObject(int cls, const uint8_t* record) {
    if (!IsConnValid()) {
        Log(1, "MoveCopyObject: Invalid conn obj");
        return kInetErrConnGone;
    }
    if (!record) return kBadArgument;
    CInetObject* src = GetInetObject(int16_t(ZPLoad16(record)));
    if (!src) return kInetErrNoObject;
    int16_t dstIndex = int16_t(ZPLoad16(record + 6));
    // With class 16, 0xFFFF at byte 6, zero words at 16 and 22 and 12 at byte 4, the state's extra
    // value becomes 12; a move, or a copy that fails one of these tests, gets -1.
    bool whole = dstIndex == -1 && ZPLoad16(record + 22) == 0 && ZPLoad16(record + 16) == 0;
    ObjState prepared{cls == 15 ? kObjMoving : cls == 16 ? kObjCopying : 0, 0,
                      int16_t(cls == 16 && whole ? int16_t(ZPLoad16(record + 4)) : -1)};
    // The source may still be busy with an earlier request, whose state the prepared one would
    // overwrite. If that wait fails, nothing is sent.
    if (IsBusyState(src->State.state))
        if (ZPErr r = WaitForObject(src->ObjID)) return r;
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    memcpy(rec, record, 24);
    src->State = prepared;
    src->CMGSendReply::Send(cls, rec);
    ZPErr r = WaitForObject(src->ObjID);
    // After a failed wait the object would stay in its moving or copying state, so it is set back
    // to ready.
    if (r) src->State = {kObjReady, 0, prepared.extra};
    return r;
}

ZPErr CInetClient::SetListInfo(int16_t objID, int16_t index, const uint8_t* info) {
    if (!IsConnValid()) {
        Log(1, "SetListInfo: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    Log(6, "SetListInfo: ObjID=%u, Index=%d", unsigned(uint16_t(o->ObjID)), index);
    RawUpdate(o, 1, index, info, 70);
    return 0;
}

ZPErr CInetClient::SendCurrentListInfo(int16_t index) { return SendListInfo(-1, index); }

ZPErr CInetClient::ClearCurrentObjectData(uint16_t kind, uint64_t offset) { return ClearObjectData(-1, kind, offset); }

ZPErr CInetClient::ClearCurrentField(int16_t fieldID, int32_t index) { return ClearField(-1, fieldID, index); }

ZPErr CInetClient::OpenCurrentAttachment(int16_t attIndex) { return OpenAttachment(-1, attIndex); }

ZPErr CInetClient::SubscribeItem(int16_t first, int16_t second, const char* name) {
    if (!IsConnValid()) {
        Log(1, "SubscribeItem: Invalid conn obj");
        return kInetErrConnGone;
    }
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(first));
    ZPStore16(rec + 2, uint16_t(second));
    if (name) {
        // The name goes out behind its length byte and is cut at 63 bytes: "abc" gives 3 at byte 4
        // and the letters at 5 to 7. A null name leaves the length 0.
        size_t n = std::min<size_t>(strlen(name), 63);
        rec[4] = uint8_t(n);
        memcpy(rec + 5, name, n);
    }
    Connection()->Send(29, rec, false);
    return 0;
}

ZPErr CInetClient::SendItem(int16_t objID, int16_t index, uint16_t options, uint32_t value1, uint32_t value2) {
    if (!IsConnValid()) {
        Log(1, "SendItem: Invalid conn obj");
        return kInetErrConnGone;
    }
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    // The object number is not looked up here, so -1 goes out as 0xFFFF.
    ZPStore16(rec, uint16_t(objID));
    ZPStore16(rec + 2, uint16_t(index));
    ZPStore16(rec + 4, options);
    ZPStore32(rec + 6, value1);
    ZPStore32(rec + 10, value2);
    Connection()->Send(26, rec, false);
    return 0;
}

uint16_t CInetClient::GetObjectFormID(int16_t objID) {
    CInetObject* o = IsConnValid() ? GetInetObject(objID) : nullptr;
    if (!o) return 0;
    uint16_t t = o->fObjType;
    uint16_t id = 0;
    if (IsMessageType(t) || t == 5 || t == 14 || t == 15 || t == 16 || t == 22) id = o->ItemInfo.formID;
    else if (t == 11) id = o->AclInfo.formID;
    // A zero form id in the item or access-list information falls back to the one in the object's
    // own list entry.
    return id ? id : o->fOwnItem.FormID;
}

uint16_t CInetClient::GetCurrentFormID() { return GetObjectFormID(-1); }

void CInetClient::SetObjectCharset(uint16_t codePage) {
    CInetObject* o = IsConnValid() ? GetInetObject(-1) : nullptr;
    if (!o) return;
    o->fObjCodePage = codePage;
    MLItem::SetCharset(&o->fOwnItem, codePage, false);
    // A message's envelope record names its code page too (at byte 38), for what reads it next.
    bool envelope = false;
    for (uint8_t b : o->fObjHeader) envelope = envelope || b != 0;
    // An all-zero header holds no envelope; writing the code page there would make it look like
    // one.
    if (envelope) memcpy(o->fObjHeader + 38, &codePage, 2);
}

bool CInetClient::IsSpecialDocumentObject(int16_t objID) {
    CInetObject* o = IsConnValid() ? GetInetObject(objID) : nullptr;
    return o && o->fObjType == kObjTypeDocument && o->ItemInfo.formID == 20503;
}

bool CInetClient::CanCacheObject(bool clear) {
    CInetObject* o = IsConnValid() ? GetInetObject(-1) : nullptr;
    if (!o) return false;
    // Clearing comes before the question, so CanCache already sees the flag gone, and it stays
    // cleared after the call.
    if (clear) o->NoCacheOnClose = false;
    return o->CanCache();
}
