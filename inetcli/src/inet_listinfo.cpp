// The list information of an open object about itself (its own item), the classification of list
// items, and the connection's unread report that keeps the open containers' unread marks in line.
#include <cstring>
#include <new>

#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "zp/zp_endian.h"

namespace {

// Largest payload behind the 10-byte head of an object-data record.
constexpr uint32_t kMaxPayload = kMGPMaxBody - 10;

// What the server says about an item, leaving out where the session keeps it (its row, its
// container, its open object and form) and what the session counts itself. The own item's name
// and type come from the open and the file information as well: list information without them
// leaves them as they are, so they are compared only when it brings them.
bool SameContent(const MLItem* own, const MLItem* incoming) {
    bool typed = incoming->ObjType != 0, named = incoming->name[0] != 0;
    return own->status == incoming->status && own->UID == incoming->UID && own->flags == incoming->flags &&
           own->size == incoming->size && own->sizeLimit == incoming->sizeLimit &&
           (!typed || (own->ObjType == incoming->ObjType && own->SubType == incoming->SubType &&
                       std::memcmp(own->typeBlock, incoming->typeBlock, sizeof own->typeBlock) == 0)) &&
           (!named || std::memcmp(own->name, incoming->name, size_t(own->name[0]) + 1) == 0) &&
           MLItem::SameFieldData(own, incoming);
}

bool IsCalendarForm(uint16_t formID) { return formID == 161 || formID == 163 || formID == 11212; }

// Types whose items are shown as containers or as documents of their own, not through a form.
bool IsFormlessType(uint8_t t) {
    switch (t) {
    case 0: case 1: case 2: case 6: case 10: case 14: case 17: case 22: case 24: case 25: case 26: case 27: case 28:
    case 30: case 31: case 32:
        return true;
    default:
        return false;
    }
}

// The open container whose listing holds, at the item's row, an item with the same identifiers;
// -1 when none.
int16_t ContainerOfItem(CMGConnObject* conn, const MLItem* item) {
    uint32_t low = MLItem::GetMessageID(item), high = MLItem::GetMessageIDHigh(item);
    uint32_t itemID = MLItem::GetItemID(item);
    if (!item->ObjType || (!low && !high && !itemID)) return -1;
    for (CMGServObject* s = conn->fRegistry; s; s = s->fNext) {
        auto* o = dynamic_cast<CInetObject*>(s);
        if (!o || o->ObjTag != kInetObjectTag || o->ObjID < 0 || !o->ListingStore()) continue;
        MLItem scratch;
        const MLItem* row = o->ListingStore()->PeekItem(item->Index, &scratch);
        if (row && MLItem::GetMessageID(row) == low && MLItem::GetMessageIDHigh(row) == high &&
            MLItem::GetItemID(row) == itemID)
            return o->ObjID;
    }
    return -1;
}

}  // namespace

void ClassifyListItem(MLItem* item, CSchema* schema) {
    (void)schema;  // the schema's primary and secondary columns have no words in the item yet
    if (!item) return;
    if (item->FormID == 0) item->FormID = static_cast<uint16_t>(MLItem::GetFieldLong(item, 8121));
    item->itemFlags &= ~uint32_t(0x10);
    if (IsCalendarForm(item->FormID) || !IsFormlessType(item->ObjType)) item->itemFlags |= 0x10;
    item->itemFlags |= 0x20;
}

int CInetObject::HandleOwnListInfo(uint8_t* record) {
    Log(6, "CInetObject::HandleListInfo");
    uint16_t word = static_cast<uint16_t>(int16_t(ZPLoad16(record + 8)));
    int32_t payload = word & 0x7FFF;
    bool last = (word & 0x8000) != 0;
    if (uint32_t(payload) > kMaxPayload) {
        Log(1, "CInetObject::HandleListInfo: record of %d bytes runs past the message; dropped", payload);
        ListInfoPending = false;
        return 0;
    }
    const int32_t ownIndex = fOwnItem.Index;
    const int16_t ownObjID = fOwnItem.ObjID;
    const uint16_t ownFormID = fOwnItem.FormID;
    if (!ListInfoItem) {
        ListInfoItem.reset(new (std::nothrow) MLItem);
        if (!ListInfoItem) {
            ListInfoPending = false;
            return 0;
        }
    }
    int result;
    if (ListInfoPending) {
        MLItem::AppendFieldData(ListInfoItem.get(), record, payload, true);
        result = 1;
        if (last) ListInfoPending = false;
    } else {
        uint16_t namesCP = ConnValid() ? fConn->ServerCodePage() : 10000;
        result = MLItem::InitFromObjData(ListInfoItem.get(), record, payload, namesCP, true, last);
        if (!last) ListInfoPending = true;
    }
    if (result != 1 || ListInfoPending) return result == 1 ? 1 : 0;

    if ((fOwnItem.itemFlags & 0x20) && SameContent(&fOwnItem, ListInfoItem.get())) {
        result = 0;
    } else {
        // The unread entries of a container are counted here, not sent with its information; a
        // record without type block or name leaves those of the open.
        MLItem previous;
        MLItem::CopyFrom(&previous, &fOwnItem);
        MLItem::CopyFrom(&fOwnItem, ListInfoItem.get());
        fOwnItem.unreadCount = previous.unreadCount;
        if (!fOwnItem.ObjType) {
            fOwnItem.ObjType = previous.ObjType;
            fOwnItem.SubType = previous.SubType;
            std::memcpy(fOwnItem.typeBlock, previous.typeBlock, sizeof fOwnItem.typeBlock);
        }
        if (!fOwnItem.name[0]) std::memcpy(fOwnItem.name, previous.name, sizeof fOwnItem.name);
        fOwnItem.OpenObjID = ObjID;
        fOwnItem.Index = ownIndex;
        fOwnItem.FormID = ownFormID;
        fOwnItem.ObjID = ownObjID;
        if (ownObjID == 0 && ConnValid()) {
            int16_t container = ContainerOfItem(fConn, &fOwnItem);
            if (container != -1) fOwnItem.ObjID = container;
        }
        ClassifyListItem(&fOwnItem, nullptr);
    }
    // Opening an item reads it, unless the open asked to leave its unread state alone.
    bool keepsUnread = (ReqData.cls == 63 || ReqData.cls == 68) && (ReqData.option & 0x8000);
    if (IsItemType(fObjType) && !keepsUnread && ConnValid()) {
        if (auto* conn = dynamic_cast<CICMGConnObject*>(fConn))
            conn->SetItemUnread(MLItem::GetMessageID(&fOwnItem), MLItem::GetMessageIDHigh(&fOwnItem),
                                MLItem::GetItemID(&fOwnItem), fOwnItem.Index, 1, 0);
    }
    return result;
}

// ---- the connection's unread report -----------------------------------------------------------------

void CICMGConnObject::SetItemUnread(uint32_t messageID, uint32_t messageIDHigh, uint32_t itemID, int32_t index,
                                    int propagate, int32_t count) {
    if (!itemID && !messageID && !messageIDHigh) return;
    for (CMGServObject* s = fRegistry; s; s = s->fNext) {
        auto* o = dynamic_cast<CInetObject*>(s);
        if (!o || o->ObjTag != kInetObjectTag || !IsContainerType(o->fObjType)) continue;
        CRecordDataStore* store = o->ListingStore();
        if (!store) continue;
        MLItem scratch;
        const MLItem* look = store->PeekItem(index, &scratch);
        if (!look) continue;
        // A row without message identifiers is never taken for another item by them.
        bool byItemID = itemID != 0 && MLItem::GetItemID(look) == itemID;
        bool byMessageID = (messageID || messageIDHigh) && MLItem::GetMessageID(look) == messageID &&
                           MLItem::GetMessageIDHigh(look) == messageIDHigh;
        if (!byItemID && !byMessageID) continue;
        MLItem* row = store->GetItem(index);
        if (!row) continue;

        MLItem& own = o->fOwnItem;
        uint16_t status = MLItem::GetStatus(row);
        bool container = IsContainerType(row->ObjType);
        if ((status & 0x80) && count == 0) {
            MLItem::SetStatus(row, uint16_t(status & ~0x80));
            if (IsCountedItem(row) && own.unreadCount > 0) {
                if (--own.unreadCount > 0) return;
                MLItem::SetStatus(&own, uint16_t(MLItem::GetStatus(&own) & ~0x80));
                if (propagate && CountUnreadRows(store) == 0)
                    SetItemUnread(MLItem::GetMessageID(&own), MLItem::GetMessageIDHigh(&own), MLItem::GetItemID(&own),
                                  own.Index, 0, 0);
            } else if (container) {
                row->unreadCount = 0;
            }
        } else if (!(status & 0x80) && count > 0) {
            MLItem::SetStatus(row, uint16_t(status | 0x80));
            if (IsCountedItem(row)) {
                if (own.unreadCount++ == 0) {
                    MLItem::SetStatus(&own, uint16_t(MLItem::GetStatus(&own) | 0x80));
                    if (propagate && CountUnreadRows(store) > 0)
                        SetItemUnread(MLItem::GetMessageID(&own), MLItem::GetMessageIDHigh(&own),
                                      MLItem::GetItemID(&own), own.Index, 0, own.unreadCount);
                }
            } else if (container) {
                row->unreadCount = count;
            }
        } else if (container && row->unreadCount != count) {
            row->unreadCount = count;
        }
        return;
    }
}
