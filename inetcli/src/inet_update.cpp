// Changes a session sends for an object it holds open: raw updates and inserts, an entry's list
// information, unread and watch states, deletes and undeletes with the session-local deletion
// marks, and moves or copies.
#include <algorithm>
#include <cstring>

#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "zp/zp_endian.h"
#include "zp/zp_string.h"

namespace {

constexpr uint32_t kSessionDeleted = 0x80;

struct Record {
    alignas(8) uint8_t b[kMGPRecvRecord] = {0};
};

// The listing entry at index; null when there is none.
MLItem* Entry(CInetObject* o, int32_t index) {
    CRecordDataStore* store = o->ListingStore();
    if (!store || !store->RowPresent(index)) return nullptr;
    return store->GetItem(index);
}

// A length-prefixed copy of at most max characters.
void PutPString(uint8_t* to, const uint8_t* value, uint32_t length, uint32_t max) {
    uint32_t n = std::min(length, max);
    to[0] = uint8_t(n);
    if (n) memcpy(to + 1, value, n);
}

// A text field of an item (a short text carries its own length byte, never trusted past the record).
void PutItemText(uint8_t* to, const MLItem* item, uint16_t fieldID, uint32_t max) {
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* v = MLItem::FindField(item, fieldID, &kind, &length);
    if (!v) {
        if (fieldID == 8010) PutPString(to, item->name + 1, item->name[0], max);
        return;
    }
    if (kind == 0 && length > 0) PutPString(to, v + 1, std::min<uint32_t>(v[0], length - 1), max);
    else PutPString(to, v, length, max);
}

}  // namespace

void CInetObject::DoObjUpdate(uint16_t dataType, int16_t index, const void* data, uint32_t length) {
    Log(6, "CInetObject::DoObjUpdate: ObjID=%u, Index=%u, ObjDataType=%u", unsigned(uint16_t(ObjID)),
        unsigned(uint16_t(index)), unsigned(dataType));
    if (!ConnValid()) {
        Log(1, "CInetObject::DoObjUpdate: Object %p, no conn obj", static_cast<void*>(this));
        return;
    }
    if (length + 6 > uint32_t(kMGPMaxBody)) {
        Log(1, "CInetObject::DoObjUpdate: update too big (%u+%u/%u)", 6u, unsigned(length), unsigned(kMGPMaxBody));
        return;
    }
    Record r;
    ZPStore16(r.b, uint16_t(ObjID));
    ZPStore16(r.b + 2, dataType);
    ZPStore16(r.b + 4, uint16_t(index));
    if (length) memcpy(r.b + 6, data, length);
    SendMsg(kMGPClassFieldUpdate, r.b, false);
}

void CInetObject::DoObjInsert(uint16_t dataType, int16_t index, const void* data, uint32_t length) {
    Log(6, "CInetObject::DoObjInsert: ObjID=%u, Index=%u, ObjDataType=%u, Len=%u", unsigned(uint16_t(ObjID)),
        unsigned(uint16_t(index)), unsigned(dataType), unsigned(length));
    if (length >= 1045) {
        Log(1, "CInetObject::DoObjInsert: ObjID=%u, Index=%u, ObjDataType=%u, Len (%u) exceeds max packet size",
            unsigned(uint16_t(ObjID)), unsigned(uint16_t(index)), unsigned(dataType), unsigned(length));
        return;
    }
    Record r;
    ZPStore16(r.b, uint16_t(ObjID));
    ZPStore16(r.b + 2, dataType);
    ZPStore16(r.b + 4, uint16_t(index));
    ZPStore16(r.b + 10, uint16_t(length));
    if (length) memcpy(r.b + 12, data, length);
    SendMsg(kMGPClassDataChunk, r.b, false);
}

void CInetObject::DoObjUpdateListInfo(int16_t index, const MLItem* item) {
    if (!item) return;
    Log(6, "CInetObject::DoObjUpdateListInfo: ObjID=%u, Index=%u", unsigned(uint16_t(ObjID)), unsigned(uint16_t(index)));
    Record r;
    ZPStore16(r.b, uint16_t(ObjID));
    ZPStore16(r.b + 2, 2);
    ZPStore16(r.b + 4, uint16_t(index));
    memcpy(r.b + 6, item->typeBlock, 16);
    PutItemText(r.b + 22, item, 8010, 23);
    PutItemText(r.b + 46, item, 9, 29);
    SendMsg(kMGPClassFieldUpdate, r.b, false);
}

void CInetObject::DoObjSetUnread(int16_t index, uint16_t state) {
    if (MLItem* e = Entry(this, index)) {
        uint16_t status = MLItem::GetStatus(e);
        bool unread = status & 0x80;
        // The containers that list this object hear of its new unread state.
        auto report = [this](int propagate, int32_t count) {
            auto* conn = ConnValid() ? dynamic_cast<CICMGConnObject*>(fConn) : nullptr;
            if (conn)
                conn->SetItemUnread(MLItem::GetMessageID(&fOwnItem), MLItem::GetMessageIDHigh(&fOwnItem),
                                    MLItem::GetItemID(&fOwnItem), fOwnItem.Index, propagate, count);
        };
        if (IsContainerType(fObjType)) {
            uint16_t own = MLItem::GetStatus(&fOwnItem);
            if (unread && state == 0) {
                if (fOwnItem.unreadCount > 0 && --fOwnItem.unreadCount == 0) {
                    MLItem::SetStatus(&fOwnItem, uint16_t(own & ~0x80));
                    report(0, 0);
                }
            } else if (!unread && state == 1) {
                if (fOwnItem.unreadCount++ == 0) {
                    MLItem::SetStatus(&fOwnItem, uint16_t(own | 0x80));
                    report(0, 1);
                }
            }
        } else if (unread) {
            // An entry marked read reads the object; one marked unread again leaves the object
            // unread in the listings that show it (never read).
            if (state == 0) report(0, 0);
            else report(1, 1);
        }
        MLItem::SetStatus(e, uint16_t(state == 1 ? (status | 0x80) : (status & ~0x80)));
    }
    Record r;
    ZPStore16(r.b, uint16_t(ObjID));
    ZPStore16(r.b + 2, 15);
    ZPStore16(r.b + 4, uint16_t(index));
    ZPStore16(r.b + 6, state);
    SendMsg(kMGPClassFieldUpdate, r.b, false);
}

void CInetObject::DoObjWatch(int16_t index, uint16_t state) {
    Record r;
    ZPStore16(r.b, uint16_t(ObjID));
    ZPStore16(r.b + 2, 72);
    ZPStore16(r.b + 4, uint16_t(index));
    ZPStore16(r.b + 6, state);
    SendMsg(kMGPClassFieldUpdate, r.b, false);
}

void CInetObject::DoObjUndelete(int16_t index) {
    if (MLItem* e = Entry(this, index); e && (e->itemFlags & kSessionDeleted)) {
        // Deleted in this session only: nothing to tell the server.
        e->itemFlags &= ~kSessionDeleted;
        return;
    }
    Record r;
    ZPStore16(r.b, uint16_t(ObjID));
    ZPStore16(r.b + 2, 48);
    ZPStore16(r.b + 4, uint16_t(index));
    SendMsg(kMGPClassFieldUpdate, r.b, false);
}

ZPErr CInetObject::DoObjDelete(int16_t index) {
    Record r;
    ZPStore16(r.b, uint16_t(ObjID));
    ZPStore16(r.b + 2, uint16_t(index));
    uint16_t t = fObjType;
    bool itemKind = t == 3 || t == 4 || t == 12 || t == 14 || t == 17 || t == 22;
    ZPStore16(r.b + 4, uint16_t(itemKind && index != -1 ? 7 : 1));
    return Send(11, r.b);
}

ZPErr CInetObject::DoObjMoveCopy(const uint16_t v[10]) {
    Record r;
    ZPStore16(r.b + 0, v[0]);
    ZPStore16(r.b + 2, v[1]);
    ZPStore16(r.b + 20, v[2]);
    ZPStore16(r.b + 14, v[3]);
    ZPStore16(r.b + 4, v[4]);
    ZPStore16(r.b + 6, v[5]);
    ZPStore16(r.b + 22, v[6]);
    ZPStore16(r.b + 16, v[7]);
    ZPStore16(r.b + 18, v[9]);
    ZPStore16(r.b + 8, 1);
    return Send(int(v[8]), r.b);
}

ZPErr CInetObject::DoObjMoveCopyRecord(int cls, const uint8_t record[24]) {
    Record r;
    memcpy(r.b, record, 24);
    return Send(cls, r.b);
}

ZPErr CInetObject::SessDeleteEntry(int16_t index) {
    MLItem* e = Entry(this, index);
    if (!e) return kInetErrOpenFailed;
    e->itemFlags |= kSessionDeleted;
    return 0;
}

ZPErr CInetObject::SessDeleteFilesByName(const char* name) {
    CRecordDataStore* store = ListingStore();
    if (!store) return kInetErrOpenFailed;
    MLItem scratch;
    for (int32_t row = 0; row < store->RowCount(); row++) {
        const MLItem* e = store->PeekItem(row, &scratch);
        if (!e || !(IsFileType(e->ObjType) || IsDocumentType(e->ObjType))) continue;
        if (MLItem::GetStatus(e) & 0x10) continue;
        uint8_t text[256];
        PutItemText(text, e, 8010, 255);
        if (ZPPStrEqualsCStr(name, text, true))
            if (MLItem* mark = store->GetItem(row)) mark->itemFlags |= kSessionDeleted;
    }
    return 0;
}

ZPErr CInetObject::UndeleteSessDeleted(int32_t* count) {
    CRecordDataStore* store = ListingStore();
    if (count) *count = 0;
    if (!store) return kInetErrOpenFailed;
    MLItem scratch;
    for (int32_t row = 0; row < store->RowCount(); row++) {
        const MLItem* e = store->PeekFixed(row, &scratch);
        if (!e || !(e->itemFlags & kSessionDeleted)) continue;
        MLItem* mark = store->GetItem(row);
        if (!mark) continue;
        mark->itemFlags &= ~kSessionDeleted;
        if (count) ++*count;
    }
    return 0;
}
