// The recipients of a message being written (and the matches of a name lookup): items of the
// object's list data, numbered from 0 within their kind, and their deletion at the server.
#include <cstring>

#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "zp/zp_endian.h"

namespace {

constexpr uint16_t kBackLink = 18;

bool IsListObject(uint16_t type) { return type == 7 || type == 9 || type == kBackLink; }

// The kind an item of that recipient kind is filed under.
uint8_t FiledKind(uint16_t objType, int16_t kind) {
    return uint8_t(kind == 30 && objType == kBackLink ? 55 : kind);
}

}  // namespace

void CInetObject::AddRecipientItem(MLItem* item) {
    if (!item) return;
    CMessageListData* list = NeedListData(10);
    if (!list) return;
    uint8_t kind = FiledKind(fObjType, item->ObjType);
    item->ObjType = kind;
    // The next free number of the kind.
    int32_t n = 0;
    for (int32_t r = 0; r < list->RowCount(); r++) {
        MLItem* e = list->GetItem(r);
        if (e && e->ObjType == kind) n++;
    }
    int32_t b = MLItem::GetMGPIndex(item);
    if (b < 0) b = 0;
    if (b > n) b = n;
    if (b < n) {
        for (int32_t r = 0; r < list->RowCount(); r++) {
            MLItem* e = list->GetItem(r);
            if (e && e->ObjType == kind && e->Index >= b) e->Index++;
        }
    }
    item->Index = b;
    int32_t row = list->RowCount();
    if (IsListObject(fObjType)) StoreListItem(item, false, list, row);
    else list->SetItem(row, item);
}

void CInetObject::InsertRecipient(const tMGPItemHeader* info, const uint8_t* itemData, int16_t kind, int32_t index) {
    MLItem item;
    uint16_t namesCP = ConnValid() ? fConn->ServerCodePage() : 10000;
    if (!info || !MLItem::InitFromObjInfo(&item, info, ObjID, index, uint8_t(kind), itemData, namesCP, true)) {
        Log(1, "Unable to initialise MLItem for new recipient %d/%d", kind, index);
        return;
    }
    AddRecipientItem(&item);
}

void CInetObject::UpdateRecipient(const tMGPItemHeader* info, const uint8_t* itemData, int16_t kind, int32_t index) {
    uint8_t filed = FiledKind(fObjType, kind);
    if (fListData && info) {
        for (int32_t r = 0; r < fListData->RowCount(); r++) {
            MLItem* e = fListData->GetItem(r);
            if (!e || e->ObjType != filed || e->Index != index) continue;
            MLItem item;
            uint16_t namesCP = ConnValid() ? fConn->ServerCodePage() : 10000;
            if (!MLItem::InitFromObjInfo(&item, info, ObjID, index, filed, itemData, namesCP, true)) {
                Log(1, "Unable to initialise MLItem for new recipient %d/%d", kind, index);
                return;
            }
            // Rebuilt in place: the row keeps its place in the list.
            fListData->SetItem(r, &item);
            return;
        }
    }
    InsertRecipient(info, itemData, kind, index);
}

int32_t CInetObject::RemoveRecipientItem(int16_t kind, int32_t index) {
    if (!fListData) return 0;
    uint8_t filed = FiledKind(fObjType, kind);
    int32_t row = -1;
    for (int32_t r = 0; r < fListData->RowCount() && row < 0; r++) {
        MLItem* e = fListData->GetItem(r);
        if (e && e->ObjType == filed && e->Index == index) row = r;
    }
    if (row < 0) return 0;
    fListData->RemoveRow(row);
    for (int32_t r = 0; r < fListData->RowCount(); r++) {
        MLItem* e = fListData->GetItem(r);
        if (e && e->ObjType == filed && e->Index > index) e->Index--;
    }
    if (IsListObject(fObjType)) RebuildRowMaps();
    else fListData->Compact();
    return 1;
}

ZPErr CInetObject::DoObjDeleteRecipient(int16_t kind, int32_t index) {
    if (!RemoveRecipientItem(kind, index)) return 1020;
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(ObjID));
    ZPStore16(rec + 2, uint16_t(kind));
    ZPStore16(rec + 4, uint16_t(index));
    rec[6] = 2;
    return SendMsg(kMGPClassNameLookup, rec, false);
}

ZPErr CInetObject::DoObjDeleteAllRecipients(int16_t kind) {
    uint8_t filed = FiledKind(fObjType, kind);
    int32_t count = 0;
    if (fListData) {
        for (int32_t r = 0; r < fListData->RowCount(); r++) {
            MLItem* e = fListData->GetItem(r);
            if (e && e->ObjType == filed) count++;
        }
    }
    if (count == 0) return 1020;
    // The first recipient of kind 34 stays.
    int32_t keep = kind == 34 ? 1 : 0;
    ZPErr result = 0;
    while (result == 0 && count > keep) {
        result = DoObjDeleteRecipient(kind, count - 1);
        count--;
    }
    return result;
}
