// View filters and the row maps that show a listing through them.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "data/row_map.h"
#include "data/item_kinds.h"
#include "data/view_filter.h"

// ---- view filter ------------------------------------------------------------------------------------

void ViewFilter::Reset() {
    First = Last = Position = 0;
    SortColumn = 0x7FFFFFFF;
    GroupColumn = -1;
    KindMask = KindMask2 = 0;
    ShowFlags &= kOwnerBit;
    ViewKindParam = 0;
    Mode = 0;
    delete[] FilterData;
    FilterData = nullptr;
    FilterDataSize = 0;
    if (Check) Check(nullptr, &CheckData, 1, nullptr);
    Check = nullptr;
    CheckData = nullptr;
    if (MapProc) MapProc(&MapData, 1, nullptr);
    MapProc = nullptr;
    MapData = nullptr;
    GroupCheck = nullptr;
    GroupCheckData = nullptr;
    if (GroupFilter) GroupFilter(nullptr, 0, &GroupFilterData, 1, nullptr);
    GroupFilter = nullptr;
    GroupFilterData = nullptr;
}

bool ViewFilter::SetData(const void* bytes, uint32_t size) {
    delete[] FilterData;
    FilterData = nullptr;
    FilterDataSize = 0;
    if (!bytes || !size) return true;
    FilterData = new (std::nothrow) uint8_t[size];
    if (!FilterData) return false;
    std::memcpy(FilterData, bytes, size);
    FilterDataSize = size;
    return true;
}

void ViewFilter::CopyFrom(const ViewFilter& source) {
    if (&source == this) return;
    Reset();
    First = source.First;
    Last = source.Last;
    Position = source.Position;
    SortColumn = source.SortColumn;
    GroupColumn = source.GroupColumn;
    KindMask = source.KindMask;
    KindMask2 = source.KindMask2;
    ShowFlags = uint16_t((ShowFlags & kOwnerBit) | (source.ShowFlags & ~kOwnerBit));
    ViewKindParam = source.ViewKindParam;
    Mode = source.Mode;
    SetData(source.FilterData, source.FilterDataSize);
    Check = source.Check;
    if (Check && source.CheckData) {
        void* from = source.CheckData;
        Check(nullptr, &from, 3, &CheckData);
    }
    GroupCheck = source.GroupCheck;
    GroupCheckData = source.GroupCheckData;
    GroupFilter = source.GroupFilter;
    if (GroupFilter && source.GroupFilterData) {
        void* from = source.GroupFilterData;
        GroupFilter(nullptr, 0, &from, 3, &GroupFilterData);
    }
    MapProc = source.MapProc;
    if (MapProc && source.MapData) {
        void* from = source.MapData;
        MapProc(&from, 3, &MapData);
    }
}

bool ViewFilter::Equals(const ViewFilter& o) const {
    if (First != o.First || Last != o.Last || Position != o.Position || SortColumn != o.SortColumn ||
        GroupColumn != o.GroupColumn || KindMask != o.KindMask || KindMask2 != o.KindMask2 ||
        (ShowFlags & ~kOwnerBit) != (o.ShowFlags & ~kOwnerBit) || ViewKindParam != o.ViewKindParam || Mode != o.Mode)
        return false;
    if (FilterDataSize != o.FilterDataSize) return false;
    if (FilterDataSize && std::memcmp(FilterData, o.FilterData, FilterDataSize) != 0) return false;
    if (Check != o.Check || MapProc != o.MapProc) return false;
    if (GroupCheck != o.GroupCheck || GroupCheckData != o.GroupCheckData || GroupFilter != o.GroupFilter) return false;
    if (GroupFilter && GroupFilterData != o.GroupFilterData) {
        void* mine = GroupFilterData;
        void* theirs = o.GroupFilterData;
        if (!mine || !theirs || !GroupFilter(nullptr, 0, &mine, 2, &theirs)) return false;
    }
    if (Check) {
        void* mine = CheckData;
        void* theirs = o.CheckData;
        if (!Check(nullptr, &mine, 2, &theirs)) return false;
    }
    if (MapProc) {
        void* mine = MapData;
        void* theirs = o.MapData;
        if (!MapProc(&mine, 2, &theirs)) return false;
    }
    return true;
}

void ViewFilter::SetCustomFilter(ItemCheck check, void** data) {
    if (Check) Check(nullptr, &CheckData, 1, nullptr);
    Check = check;
    CheckData = nullptr;
    if (data) {
        CheckData = *data;
        *data = nullptr;
    }
}

void ViewFilter::SetGroupFilter(GroupFilterProc filter, void** data) {
    if (GroupFilter) GroupFilter(nullptr, 0, &GroupFilterData, 1, nullptr);
    GroupFilter = filter;
    GroupFilterData = nullptr;
    if (data) {
        GroupFilterData = *data;
        *data = nullptr;
    }
}

void ViewFilter::SetRowMapProc(RowMapProc proc, void** data) {
    if (MapProc) MapProc(&MapData, 1, nullptr);
    MapProc = proc;
    MapData = nullptr;
    if (data) {
        MapData = *data;
        *data = nullptr;
    }
}

namespace {

// A container that needs its own kind bit to be shown at all.
bool LacksRequiredBit(const MLItem* item, uint16_t flagWord, uint16_t k, uint16_t k2) {
    int8_t sub = static_cast<int8_t>(item->SubType);
    if (sub == 66 && !(k & 0x0400)) return true;
    if (sub == 33 && (flagWord & 0x1000) && !(k & 0x1000)) return true;
    if (sub == 67 && !(k2 & 0x10)) return true;
    if (sub == 72 && !(k2 & 0x08)) return true;
    return false;
}

bool PassesContainerMasks(const MLItem* item, uint16_t flagWord, uint16_t k, uint16_t k2) {
    uint8_t type = item->ObjType;
    int8_t sub = static_cast<int8_t>(item->SubType);
    bool conf = type == 1 || type == 24;
    return ((k & 0x0004) && conf) || ((k & 0x0008) && !conf) || ((k & 0x0100) && IsCalendarContainer(type, item->SubType)) ||
           ((k & 0x0200) && sub == 7) || ((k & 0x0400) && sub == 66) || ((k & 0x2000) && sub == 70) ||
           ((k & 0x1000) && sub == 33) ||
           ((k & 0x4000) && IsContentContainer(type, item->SubType) && !(sub == 33 && (flagWord & 0x1000))) ||
           ((k & 0x8000) && !conf && sub == 0) || ((k2 & 0x01) && !conf && sub != 0) ||
           ((k2 & 0x02) && type == 1 && sub == 0) || ((k2 & 0x04) && ((type == 1 && sub != 0) || type == 24)) ||
           ((k2 & 0x08) && (sub == 72 || sub == 71)) || ((k2 & 0x10) && sub == 67);
}

bool PassesItemMasks(const MLItem* item, uint16_t k) {
    uint8_t type = item->ObjType;
    bool message = IsMessageType(type), document = IsDocumentType(type), file = IsFileType(type);
    return ((k & 0x0010) && message) || ((k & 0x0020) && document && item->FormID != 20503) ||
           ((k & 0x0040) && (file || IsSpecialDocument(item))) || ((k & 0x0080) && !message && !document && !file) ||
           ((k & 0x0800) && type == 37);
}

}  // namespace

bool ViewFilter::ShowsItem(const MLItem* item) const {
    if (!item) return false;
    uint16_t f = MLItem::GetStatus(item);
    uint16_t s = ShowFlags;
    if ((f & 0x10) && !(s & (kDeleted | kLocalDeleted))) return false;
    if ((f & 0x02) && (s & kHideUnapproved)) return false;
    if (!(f & 0x80) && (s & kUnreadOnly)) return false;
    uint8_t recur[4];
    MLItem::GetRecurFlags(item, recur);
    uint16_t w = uint16_t(recur[0] | recur[1] << 8);
    if ((w & 0x0800) && !(s & kOldVersions)) return false;
    bool allowHidden = (s & kHidden) != 0;
    if (GetItemViewKind(item, allowHidden) == 15) return false;
    int v = w >> 12;
    bool container = IsContainerType(item->ObjType);
    bool skipMasks = (s & kRowMapNumber) && (s & kViewKind2) &&
                     ((ViewKindParam == 0 && v == 1) || (ViewKindParam == 1 && v == 2));
    if (!skipMasks) {
        if (!(s & kLinkKinds) && (v == 3 || v == 4)) return false;
        if (s & kKinds) {
            int8_t sub = static_cast<int8_t>(item->SubType);
            if (container && sub == 33 && (f & 0x1000)) {
                if (!(KindMask & 0x1000)) return false;
            } else {
                if (!((KindMask & 0x0001) && IsContainerView(item, allowHidden)) &&
                    !((KindMask & 0x0002) && IsItemView(item, allowHidden)) &&
                    !(container ? PassesContainerMasks(item, f, KindMask, KindMask2) : PassesItemMasks(item, KindMask)))
                    return false;
            }
        }
    }
    if (container && LacksRequiredBit(item, f, KindMask, KindMask2)) return false;
    switch (Mode) {
    case 1: if (f & 0x08) return false; break;
    case 2: if (!(f & 0x80)) return false; break;
    case 3: if (!(f & 0x08)) return false; break;
    case 4: if (!(f & 0x08) || (f & 0x20)) return false; break;
    default: break;
    }
    if (Check) {
        void* data = CheckData;
        return (Check(item, &data, 0, nullptr) & 0xFF) != 0;
    }
    return true;
}

// ---- row maps ---------------------------------------------------------------------------------------

int32_t CompareItemsOnField(const MLItem* a, const MLItem* b, int32_t fieldID) {
    uint16_t ka = 0, kb = 0;
    uint32_t la = 0, lb = 0;
    const uint8_t* va = MLItem::FindField(a, static_cast<uint16_t>(fieldID), &ka, &la);
    const uint8_t* vb = MLItem::FindField(b, static_cast<uint16_t>(fieldID), &kb, &lb);
    if (!va || !vb) return (va ? 1 : 0) - (vb ? 1 : 0);
    auto numeric = [](uint16_t k) { return k == 6 || k == 7 || k == 14; };
    if (numeric(ka) && numeric(kb)) {
        int64_t x = MLItem::GetFieldLong(a, static_cast<uint16_t>(fieldID));
        int64_t y = MLItem::GetFieldLong(b, static_cast<uint16_t>(fieldID));
        return x < y ? -1 : x > y ? 1 : 0;
    }
    int c = std::memcmp(va, vb, std::min(la, lb));
    if (c) return c < 0 ? -1 : 1;
    return la < lb ? -1 : la > lb ? 1 : 0;
}

int32_t CompareListRows(const CRecordDataStore* store, int32_t a, int32_t b, int32_t column) {
    const MLItem* x = store ? const_cast<CRecordDataStore*>(store)->GetItem(a) : nullptr;
    const MLItem* y = store ? const_cast<CRecordDataStore*>(store)->GetItem(b) : nullptr;
    if (!x || !y) return (x ? 1 : 0) - (y ? 1 : 0);
    if (column != kColumnNameAndObjType) return CompareItemsOnField(x, y, column);
    size_t n = std::min(x->name[0], y->name[0]);
    for (size_t i = 1; i <= n; i++) {
        int cx = std::tolower(x->name[i]), cy = std::tolower(y->name[i]);
        if (cx != cy) return cx < cy ? -1 : 1;
    }
    if (x->name[0] != y->name[0]) return x->name[0] < y->name[0] ? -1 : 1;
    return x->ObjType < y->ObjType ? -1 : x->ObjType > y->ObjType ? 1 : 0;
}

bool CRowMap::IncludeItem(int32_t row) { return fStore && fStore->RowPresent(row); }

int32_t CRowMap::CompareRows(int32_t a, int32_t b) {
    int32_t field = SortKey & 0x7FFFFFFF;
    if (field != 0x7FFFFFFF && fStore) {
        const MLItem* x = fStore->GetItem(a);
        const MLItem* y = fStore->GetItem(b);
        if (x && y) {
            int32_t c = CompareItemsOnField(x, y, field);
            if (SortKey < 0) c = -c;
            if (c) return c;
        }
    }
    // Equal keys keep the listing's order.
    return a < b ? -1 : a > b ? 1 : 0;
}

bool CRowMap::AttachStore(CRecordDataStore* store) {
    fStore = store;
    fRows.clear();
    fLastDisplay = fLastPosition = -1;
    return true;
}

void CRowMap::Rebuild() {
    fRows.clear();
    fLastDisplay = fLastPosition = -1;
    if (!fStore) return;
    int32_t n = fStore->RowCount();
    fRows.reserve(size_t(n));
    for (int32_t r = 0; r < n; r++)
        if (fStore->RowPresent(r) && IncludeItem(r)) fRows.push_back({r, 0, 0});
    if ((SortKey & 0x7FFFFFFF) != 0x7FFFFFFF)
        std::stable_sort(fRows.begin(), fRows.end(),
                         [this](const RowMapRow& x, const RowMapRow& y) { return CompareRows(x.row, y.row) < 0; });
}

bool CRowMap::InsertRow(int32_t row) {
    if (!fStore || !fStore->RowPresent(row) || FindRow(row) >= 0) return false;
    auto at = std::upper_bound(fRows.begin(), fRows.end(), row,
                               [this](int32_t r, const RowMapRow& x) { return CompareRows(r, x.row) < 0; });
    int32_t position = static_cast<int32_t>(at - fRows.begin());
    fRows.insert(at, RowMapRow{row, 0, 0});
    if (fLastDisplay >= position) fLastDisplay = fLastPosition = -1;
    return true;
}

int32_t CRowMap::FindRow(int32_t row) const {
    for (size_t i = 0; i < fRows.size(); i++)
        if (fRows[i].row == row) return static_cast<int32_t>(i);
    return -1;
}

bool CRowMap::RemovePosition(int32_t position) {
    if (position < 0 || position >= RowCount()) return false;
    fRows.erase(fRows.begin() + position);
    if (fLastDisplay >= position) fLastDisplay = fLastPosition = -1;
    return true;
}

int32_t CRowMap::RowAt(int32_t display) {
    RowMapRow info;
    return RowInfoAt(display, &info) ? info.row : -1;
}

bool CRowMap::RowInfoAt(int32_t display, RowMapRow* out, bool countHidden) {
    if (display < 0) return false;
    if (countHidden || fHiddenRows == 0) {
        // Without hidden rows a display row is a position.
        if (display >= RowCount()) return false;
        if (out) *out = fRows[size_t(display)];
        fLastDisplay = fLastPosition = display;
        return true;
    }
    int32_t seen = -1;
    for (size_t i = 0; i < fRows.size(); i++) {
        if (fRows[i].state == 4 && !countHidden) continue;
        if (++seen == display) {
            if (out) *out = fRows[i];
            fLastDisplay = display;
            fLastPosition = static_cast<int32_t>(i);
            return true;
        }
    }
    return false;
}

int32_t CRowMap::TopLevelCount() const {
    int32_t n = 0;
    for (const RowMapRow& r : fRows) n += r.level == 0 && r.state != 4;
    return n;
}

int32_t CRowMap::DisplayOfServerIndex(int32_t index) const {
    if (index < 0) return -1;
    int32_t display = -1, server = -1;
    for (const RowMapRow& r : fRows) {
        if (r.state == 4) continue;
        display++;
        if (r.level == 0 && ++server == index) return display;
    }
    return -1;
}

int32_t CRowMap::ServerIndexOfDisplay(int32_t display) const {
    if (display < 0) return -1;
    int32_t seen = -1, server = -1;
    for (const RowMapRow& r : fRows) {
        if (r.state == 4) continue;
        if (r.level == 0) server++;
        if (++seen == display) return server;
    }
    return -1;
}

int32_t CRowMap::SetRowState(int32_t index, int32_t state) {
    if (!fStore || (state != 1 && state != 2)) return 0;
    int32_t display = DisplayOfServerIndex(index);
    if (display < 0) return 0;
    int32_t seen = -1;
    for (RowMapRow& r : fRows) {
        if (r.state == 4) continue;
        if (++seen == display) {
            if (r.state == 0 || r.state == 4) return 0;
            r.state = static_cast<int8_t>(state);
            return 1;
        }
    }
    return 0;
}

bool CInetRowMap::IncludeItem(int32_t row) {
    const MLItem* item = fStore ? fStore->GetItem(row) : nullptr;
    return item && fFilter.ShowsItem(item);
}

void CInetRowMap::TakeSortKey() {
    SortKey = fFilter.SortColumn == 0x7FFFFFFF || fFilter.SortColumn < 0
                  ? 0x7FFFFFFF
                  : (fFilter.ShowFlags & ViewFilter::kAscending) ? fFilter.SortColumn
                                                                 : int32_t(uint32_t(fFilter.SortColumn) | 0x80000000u);
}

