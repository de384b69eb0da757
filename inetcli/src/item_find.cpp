// Finding items in an open object: by identifiers, message id, index, name and UID.
#include <cctype>
#include <cstring>

#include "data/item_name.h"
#include "data/object_types.h"
#include "inet_internal.h"

namespace {

uint16_t ViewFlagsOf(const MLItem* item) {
    uint8_t f[4];
    MLItem::GetRecurFlags(item, f);
    return uint16_t(f[0] | f[1] << 8);
}

bool UidMatches(const MLItem* item, uint32_t uid) {
    return uid && (item->UID == uid || uint32_t(MLItem::GetFieldLong(item, 8049)) == uid ||
                   uint32_t(MLItem::GetFieldLong(item, 8110)) == uid);
}

// A message query's high word: 0 matches any container.
bool HighMatches(const MLItem* item, uint32_t high) {
    return MLItem::GetMessageIDHigh(item) == high || (high == 0 && IsContainerType(item->ObjType));
}

// The item's name is its field 8010: the name block of a row that came with an item header, else
// the field record of a row that came as item data (how folder listings arrive).
bool SameName(const MLItem* item, const uint8_t* name, bool caseSensitive) {
    std::string_view own = MLItemNameView(item);
    if (own.size() != name[0]) return false;
    for (size_t i = 0; i < own.size(); i++) {
        uint8_t a = uint8_t(own[i]), b = name[i + 1];
        if (a == b) continue;
        if (caseSensitive || std::tolower(a) != std::tolower(b)) return false;
    }
    return true;
}

}  // namespace

bool IsItemExcluded(const MLItem* item, uint32_t flags) {
    uint16_t status = MLItem::GetStatus(item);
    if ((flags & 0x1) && ((status & 0x10) || (item->itemFlags & 0x80))) return true;
    if ((flags & 0x2) && (status & 0x2)) return true;
    if ((flags & 0x4) && (ViewFlagsOf(item) & 0x800)) return true;
    return false;
}

bool ItemMatchesKind(const MLItem* item, int kind) {
    uint16_t t = item->ObjType, status = MLItem::GetStatus(item);
    switch (kind) {
    case 1: return (IsContainerType(t) && !(status & 0x1000)) || (IsMessageType(t) && (status & 0x8));
    case 2: return (IsContainerType(t) && (status & 0x1000)) || (IsMessageType(t) && !(status & 0x8));
    case 4: return t == 37;
    case 5: return IsContainerType(t);
    case 6: return IsItemType(t);
    case 7: return IsMessageType(t);
    case 8: return IsDocumentType(t);
    case 9: return IsFileType(t);
    default: return true;
    }
}

bool FindItemByIDs(CInetObject* o, int16_t* objID, int32_t* index, int kind, uint32_t exclusion, uint32_t high,
                   uint32_t messageLow, uint32_t itemID, uint32_t threadLow, uint32_t uid) {
    *objID = -1;
    *index = -1;
    const MLItem* own = &o->fOwnItem;
    // A history lists other items: its own id must not answer for them, its entries still do.
    uint32_t ownItemID = itemID;
    if ((o->fObjType == kObjTypeHistory || own->SubType == kSubTypeSpamFilters) && kind != 3 &&
        itemID == MLItem::GetItemID(own))
        ownItemID = 0;
    bool threadQuery = threadLow && !messageLow;
    bool messageQuery = messageLow != 0;
    uint32_t bestSequence = 0;
    bool remembered = false;
    auto idMatches = [&](const MLItem* it) { return (itemID && MLItem::GetItemID(it) == itemID) || UidMatches(it, uid); };
    auto messageFound = [&](const MLItem* it) {
        return MLItem::GetItemID(it) == itemID && (!threadLow || MLItem::GetThreadID(it) == threadLow);
    };
    if (!IsItemExcluded(own, exclusion)) {
        if ((ownItemID && MLItem::GetItemID(own) == ownItemID) || UidMatches(own, uid)) {
            *objID = o->ObjID;
            return true;
        }
        if (threadQuery && MLItem::GetThreadID(own) == threadLow && MLItem::GetThreadIDHigh(own) == high &&
            ItemMatchesKind(own, kind)) {
            *objID = o->ObjID;
            bestSequence = own->sequence;
            remembered = true;
        }
        if (messageQuery && ((o->fObjType != kObjTypeHistory && o->fObjType != kObjTypeBacklink) || kind == 3) &&
            MLItem::GetMessageID(own) == messageLow && HighMatches(own, high) && ItemMatchesKind(own, kind)) {
            *objID = o->ObjID;
            if (MLItem::GetItemID(own) == ownItemID && (!threadLow || MLItem::GetThreadID(own) == threadLow)) return true;
        }
        if (!messageLow && !itemID && !threadLow && !uid && !high && MLItem::GetMessageID(own) == 0) {
            *objID = o->ObjID;
            return true;
        }
    }
    CRecordDataStore* store = o->ListingStore();
    MLItem scratch;
    for (int32_t r = 0; store && r < store->RowCount(); r++) {
        const MLItem* e = store->PeekItem(r, &scratch);
        if (!e || IsItemExcluded(e, exclusion)) continue;
        if (idMatches(e)) {
            *objID = o->ObjID;
            *index = MLItem::GetMGPIndex(e);
            return true;
        }
        if (threadQuery && ItemMatchesKind(e, kind) && MLItem::GetThreadID(e) == threadLow &&
            MLItem::GetThreadIDHigh(e) == high && e->sequence > bestSequence) {
            *objID = o->ObjID;
            *index = MLItem::GetMGPIndex(e);
            bestSequence = e->sequence;
            remembered = true;
        }
        if (messageQuery && MLItem::GetMessageID(e) == messageLow && HighMatches(e, high) && ItemMatchesKind(e, kind)) {
            *objID = o->ObjID;
            *index = MLItem::GetMGPIndex(e);
            if (messageFound(e)) return true;
        }
    }
    return remembered && bestSequence != 0;
}

MLItem* FindItemByMessageIDPtr(CInetObject* o, uint32_t low, uint32_t high, uint32_t exclusion) {
    if (MLItem::GetMessageID(&o->fOwnItem) == low && MLItem::GetMessageIDHigh(&o->fOwnItem) == high) return &o->fOwnItem;
    CRecordDataStore* store = o->ListingStore();
    MLItem scratch;
    for (int32_t r = 0; store && r < store->RowCount(); r++) {
        const MLItem* e = store->PeekItem(r, &scratch);
        if (e && !IsItemExcluded(e, exclusion) && MLItem::GetMessageID(e) == low && MLItem::GetMessageIDHigh(e) == high)
            return store->GetItem(r);
    }
    return nullptr;
}

MLItem* FindItemByIndex(CInetObject* o, int16_t objID, int32_t index) {
    if (objID != o->ObjID) return nullptr;
    if (index == -1) return &o->fOwnItem;
    CRecordDataStore* store = o->ListingStore();
    if (!store) return nullptr;
    MLItem scratch;
    const MLItem* at = store->PeekItem(index, &scratch);
    if (at && MLItem::GetMGPIndex(at) == index) return store->GetItem(index);
    for (int32_t r = 0; r < store->RowCount(); r++) {
        const MLItem* e = store->PeekItem(r, &scratch);
        if (e && MLItem::GetMGPIndex(e) == index) return store->GetItem(r);
    }
    return nullptr;
}

bool FindItemByName(CInetObject* o, const uint8_t* name, int16_t* objID, int32_t* index, uint32_t exclusion,
                    bool caseSensitive, bool skipOwn) {
    if (!name) return false;
    // The latest hidden and the latest deleted entry of the name, should no visible one have it.
    struct Candidate {
        bool found = false;
        bool own = false;
        uint32_t sequence = 0;
        int32_t index = -1;
    } hidden, deleted;
    auto consider = [&](const MLItem* item, bool isOwn) {
        if (!SameName(item, name, caseSensitive)) return false;
        bool isDeleted = (MLItem::GetStatus(item) & 0x10) != 0;
        bool isHidden = (ViewFlagsOf(item) & 0x800) != 0;
        if (!isDeleted && !isHidden) {
            *objID = o->ObjID;
            if (!isOwn) *index = MLItem::GetMGPIndex(item);
            return true;
        }
        Candidate& slot = isHidden ? hidden : deleted;
        if (!slot.found || item->sequence > slot.sequence) slot = {true, isOwn, item->sequence, MLItem::GetMGPIndex(item)};
        return false;
    };
    if (!skipOwn && !IsItemExcluded(&o->fOwnItem, exclusion) && consider(&o->fOwnItem, true)) return true;
    CRecordDataStore* store = o->ListingStore();
    MLItem scratch;
    // Only the rows that may carry the name are decoded.
    const uint32_t key = CRecordDataStore::NameKey(std::string_view(reinterpret_cast<const char*>(name + 1), name[0]));
    for (int32_t r = 0; store && r < store->RowCount(); r++) {
        if (!store->RowMayBeNamed(r, key)) continue;
        const MLItem* e = store->PeekItem(r, &scratch);
        if (e && !IsItemExcluded(e, exclusion) && consider(e, false)) return true;
    }
    const Candidate& best = hidden.found ? hidden : deleted;
    if (!best.found) return false;
    *objID = o->ObjID;
    if (!best.own) *index = best.index;
    return true;
}

bool FindListDataItemByUID(CInetObject* o, uint32_t uid, int16_t* objID, int32_t* index) {
    CRecordDataStore* store = o->fListData;
    MLItem scratch;
    for (int32_t r = 0; store && r < store->RowCount(); r++) {
        const MLItem* e = store->PeekItem(r, &scratch);
        if (e && e->UID == uid) {
            *objID = o->ObjID;
            *index = MLItem::GetMGPIndex(e);
            return true;
        }
    }
    return false;
}
