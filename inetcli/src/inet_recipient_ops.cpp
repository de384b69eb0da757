// Recipients of the message being written (by record, by client id, by an instant-messaging
// chat's participants, deletions), instant-messaging chat commands, access-list headers, history
// records and the document-edit data replaced as a whole.
#include <algorithm>
#include <cstring>
#include <vector>

#include "inet_write_util.h"
#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "data/ml_item.h"
#include "data/item_kinds.h"
#include "mgp/mgp_prims.h"
#include "zp/zp_endian.h"
#include "zp/zp_mem.h"

using namespace inetwrite;

namespace {

constexpr uint8_t kMGXIMFolder = 71;
constexpr uint16_t kACLType = 11;
constexpr int16_t kChatMembersField = 8129;

bool IsMGXIMChat(const MLItem& item) { return IsContainerType(item.ObjType) && item.SubType == kMGXIMFolder; }

}  // namespace

ZPErr CInetClient::NamedObject(const char* who, int16_t objID, CInetObject** out) {
    *out = nullptr;
    if (!IsConnValid()) {
        Log(1, "%s: Invalid conn obj", who);
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    if (!o) {
        Log(1, "%s: Invalid objID %d", who, objID);
        return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    }
    *out = o;
    return 0;
}

ZPErr CInetClient::UpdateRecipientRecord(int16_t kind, uint8_t* record, int16_t index) {
    return UpdateRecipientPriv(kind, index, 0, record, 0, nullptr, 0);
}

ZPErr CInetClient::UpdateRecipientItem(int16_t kind, const tMGPItemHeader* header, int16_t index) {
    if (!header) return kBadArgument;
    uint8_t record[204] = {0};
    size_t n = std::min<size_t>(header->name[0], 200);
    ZPStore16(record, header->flags);
    record[2] = uint8_t(n);
    memcpy(record + 3, header->name + 1, n);
    return UpdateRecipientPriv(kind, index, 0, record, 0, nullptr, 0);
}

ZPErr CInetClient::ReplaceRecipient(int16_t kind, int16_t index, int32_t clientID) {
    return UpdateRecipientPriv(kind, index, 1, nullptr, clientID, nullptr, 0);
}

ZPErr CInetClient::AddRecipientCIDList(int16_t kind, int16_t index, const uint8_t* ids, uint32_t length) {
    // One byte-string field record of field 1007 carrying the ids; it must fit the raw-record limit.
    uint8_t packed[kMGPMaxBody] = {0};
    int offset = 0;
    if (int r = PackOOQBytes(packed, &offset, 1007, ids, length); r != 0) return ZPErr(r);
    return UpdateRecipientPriv(kind, index, 0, nullptr, 0, packed, uint32_t(offset));
}

ZPErr CInetClient::AddMGXIMRecipient(int16_t kind, int16_t index, int16_t srcObjID, int16_t srcIndex, int16_t objID) {
    MLItem* source = GetObjectListItem(srcObjID, srcIndex);
    CInetObject* o = nullptr;
    if (ZPErr r = NamedObject("AddMGXIMRecipient", objID, &o)) return r;
    if (!source) {
        Log(1, "AddMGXIMRecipient: Invalid source object (%d/%d)", srcObjID, srcIndex);
        return kInetErrNoObject;
    }
    uint16_t type = 0;
    uint32_t length = 0;
    const uint8_t* ids = MLItem::FindField(source, kChatMembersField, &type, &length);
    if (!IsMGXIMChat(*source) || !ids) {
        Log(1, "AddMGXIMRecipient: Source object is not an MGX Chat (%d/%d)", srcObjID, srcIndex);
        return kWrongKind;
    }
    std::vector<uint8_t> copy(ids, ids + length);  // the source row may move while the request waits
    return AddRecipientCIDList(kind, index, copy.data(), uint32_t(copy.size()));
}

ZPErr CInetClient::AddMGXIMRecipients(int16_t kind, int16_t index, const uint32_t* clientIDs, int32_t count,
                                      int16_t objID) {
    CInetObject* o = nullptr;
    if (ZPErr r = NamedObject("AddMGXIMRecipient", objID, &o)) return r;
    if (!clientIDs || count <= 0) {
        Log(1, "AddMGXIMRecipient: Missing CID List");
        return kBadValue;
    }
    std::vector<uint8_t> ids;
    ids.resize(size_t(count) * 4);
    for (int32_t i = 0; i < count; i++) ZPPutBE32(ids.data() + 4 * i, clientIDs[i]);
    return AddRecipientCIDList(kind, index, ids.data(), uint32_t(ids.size()));
}

ZPErr CInetClient::DeleteRecipient(int16_t kind, int32_t index) {
    CInetObject* o = nullptr;
    if (ZPErr r = NamedObject("DeleteRecipient", -1, &o)) return r;
    return o->DoObjDeleteRecipient(kind, index);
}

ZPErr CInetClient::DeleteAllRecipients(int16_t kind) {
    CInetObject* o = nullptr;
    if (ZPErr r = NamedObject("DeleteAllRecipients", -1, &o)) return r;
    return o->DoObjDeleteAllRecipients(kind);
}

ZPErr CInetClient::DeleteAllAddressees() {
    for (int16_t kind : {int16_t(4), int16_t(5), int16_t(14)})
        if (ZPErr r = DeleteAllRecipients(kind)) return r;
    return 0;
}

ZPErr CInetClient::MGXChatCommand(int32_t command, int16_t objID) {
    if (!IsConnValid()) {
        Log(1, "MGXChatCommand: Invalid conn ob");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    CInetObject* cur = GetInetObject(-1);
    if (!cur || !IsMGXIMChat(cur->fOwnItem)) return kWrongKind;
    uint8_t value[8];
    ZPPutBE32(value, uint32_t(GetUserCID()));
    ZPPutBE32(value + 4, uint32_t(command));
    return SetFormField(o->ObjID, 13915, 0, 122, value, sizeof value, true);
}

ZPErr CInetClient::SendACLHeader() {
    CInetObject* o = nullptr;
    if (ZPErr r = NamedObject("SendACLHeader", -1, &o)) return r;
    if (o->fObjType != kACLType) return kWrongKind;
    // Each flag bit follows whether its form field holds a number other than 0.
    auto number = [o](int16_t id) {
        const FieldValue* v = FindFieldValue(&o->Fields, id, 0);
        return v ? GetFieldValueNumber(v, true) : 0;
    };
    struct Bit {
        int16_t field;
        uint16_t mask;
    };
    uint16_t flags = o->AclInfo.flags;
    for (Bit b : {Bit{1000, 0x80}, Bit{1002, 0x40}, Bit{1001, 0x02}})
        flags = number(b.field) ? uint16_t(flags | b.mask) : uint16_t(flags & ~b.mask);
    o->AclInfo.flags = flags;
    o->AclInfo.value = uint32_t(number(1004));
    RawUpdate(o, 18, 0, &o->AclInfo, sizeof o->AclInfo);
    return 0;
}

ZPErr CInetClient::AddHistoryRecord(const uint8_t record[38], int16_t index, int16_t objID) {
    ZPErr r = SetOpenInetObj(objID, nullptr);
    if (r) return r;
    CInetObject* o = GetInetObject(-1);
    if (!o || !record) return record ? kInetErrNoCurrent : kBadArgument;
    o->DoObjInsert(21, index, record, 38);
    return r;
}

ZPErr CInetClient::ReplaceDocEdit(ZPHandle* handle) {
    Log(6, "ReplaceDocEdit");
    ZPErr r = ClearCurrentObjectData(kDataDocEdit, 0);
    if (r || !handle || !*handle) return r;
    CInetObject* o = GetInetObject(-1);
    if (!o) return kInetErrNoCurrent;
    uint64_t size = ZPGetHandleSize64(*handle);
    if (size > uint64_t(INT32_MAX)) return kTooLarge;
    uint8_t state = 0;
    auto* p = static_cast<const uint8_t*>(ZPLockHandle(*handle, &state));
    if (!p) return kBadValue;
    if (size) o->SendData(p, int32_t(size), 0, 42, 0, false);
    ZPUnlockHandle(*handle, state);
    // The handle becomes the object's own copy.
    if (o->DocEditHandle) ZPDisposeHandle(o->DocEditHandle);
    o->DocEditHandle = *handle;
    *handle = 0;
    return IdleConn(0);
}
