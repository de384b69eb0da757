// Kind predicates over object types, container subtypes and list items; the view filter and the
// session layers above share them.
#include <cstdint>

#include "data/item_kinds.h"
#include "data/object_types.h"
#include "data/item_fields.h"

// ---- kinds -----------------------------------------------------------------------------------------

bool IsContainerType(uint16_t t) {
    switch (t) {
    case 0: case 1: case 2: case 10: case 19: case 24: case 25: case 26: case 27: case 28: case 30:
        return true;
    default:
        return false;
    }
}
bool IsMessageType(uint16_t t) { return t == 3 || t == 4 || t == 12; }
bool IsDocumentType(uint16_t t) { return t == 14 || t == 17 || t == 22; }
bool IsFileType(uint16_t t) { return t == 5 || t == 6 || t == 29 || t == 35; }
bool IsItemType(uint16_t t) { return IsMessageType(t) || IsDocumentType(t) || IsFileType(t); }
bool IsBinaryFileType(uint16_t t) { return t == 6 || t == 29 || t == 35; }
bool IsChatType(uint16_t t) { return t == 14 || t == 15; }
bool IsListType(uint16_t t, uint8_t) { return t == 7 || t == 9 || t == 18; }
bool IsContainerLikeType(uint16_t t) {
    switch (t) {
    case 0: case 1: case 2: case 10: case 14: case 24: case 25: case 26: case 27: case 28: case 30: case 31: case 32:
        return true;
    default:
        return false;
    }
}
bool IsCacheableType(uint16_t t) { return t != 9 && t != 11 && t != 13 && t != 16; }
bool IsMessageOrListType(uint16_t t) {
    return IsMessageType(t) || IsDocumentType(t) || t == 7 || t == 9 || t == 11 || t == 13 || t == 16 || t == 18 ||
           t == 19;
}
bool IsCalendarContainer(uint16_t t, uint8_t s) {
    return (t == 1 || t == 19) && (s == 21 || s == 22 || s == 23 || s == 28);
}
uint8_t CalendarFieldsMode(uint16_t t, uint8_t s) {
    if (!IsCalendarContainer(t, s)) return 0;
    return s == 21 ? 1 : 3;
}
bool IsVoiceGreetingsFolder(uint16_t t, uint8_t s) { return t == 2 && s == 20; }
bool IsContentContainer(uint16_t t, uint8_t s) {
    if (!IsContainerType(t)) return false;
    switch (s) {
    case 15: case 32: case 33: case 40: case 44: case 45: case 50: case 51: case 53:
        return true;
    default:
        return false;
    }
}

namespace {

// The view-flags word: the first two bytes of field 51, low byte first; 0 when absent.
uint16_t ViewFlags(const MLItem* item) {
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* v = MLItem::FindField(item, kFieldFlags, &kind, &length);
    if (!v || length < 2) return 0;
    return uint16_t(v[0] | v[1] << 8);
}

}  // namespace

bool IsSpecialDocument(const MLItem* item) {
    return item && item->ObjType == kObjTypeDocument && item->FormID == 20503;
}

bool IsStationery(const MLItem* item) {
    return item && (item->ObjType == kObjTypePermStationery || item->ObjType == kObjTypeTempStationery ||
                    (ViewFlags(item) & 0x8));
}

bool IsCountedItem(const MLItem* item) {
    return item && IsItemType(item->ObjType) &&
           !(item->ObjType == kObjTypeFormDoc && (MLItem::GetStatus(item) & 0x200));
}

bool IsHiddenMLItem(const MLItem* item) {
    if (!item) return false;
    if (MLItem::GetStatus(item) & (0x0004 | 0x8000)) return true;
    uint8_t recur[4];
    MLItem::GetRecurFlags(item, recur);
    return uint16_t(recur[0] | recur[1] << 8) >= 0xF000;
}

bool IsContainerView(const MLItem* item, bool allow) {
    if (!item) return false;
    uint16_t w = ViewFlags(item);
    int n = w >> 12;
    if (n == 1) return true;
    if (n == 15 && !allow) return false;
    if (n != 15 && n != 0) return false;
    if (w & 0x8) return true;
    uint16_t status = MLItem::GetStatus(item);
    if (IsContainerType(item->ObjType)) {
        if (item->SubType == kSubTypeSharedDocuments && (status & 0x1000)) return false;
        if (item->SubType == kSubTypeCommunity || item->SubType == kSubTypeDODev ||
            item->SubType == kSubTypeMGXIMCollection)
            return false;
    }
    return IsContainerLikeType(item->ObjType);
}

bool IsItemView(const MLItem* item, bool allow) {
    if (!item) return false;
    uint16_t w = ViewFlags(item);
    int n = w >> 12;
    if (n == 2) return true;
    if (n == 15 && !allow) return false;
    if (n != 15 && n != 0) return false;
    if (w & 0x8) return false;
    if (IsContainerLikeType(item->ObjType) || item->ObjType == kObjTypeFirmLink) return false;
    return true;
}

int GetItemViewKind(const MLItem* item, bool allow) {
    if (IsContainerView(item, allow)) return 1;
    if (IsItemView(item, allow)) return 2;
    if (!item) return 15;
    int n = ViewFlags(item) >> 12;
    if (n == 15 && allow) return 1;
    return n;
}

