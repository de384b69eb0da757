// View filters: which items of a listing a reader sees, in which order and which window of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/ml_item.h"

// Which items of a listing a reader sees, in which order and which window of them.
struct ViewFilter {
    // Show flags.
    enum : uint16_t {
        kKinds = 0x0001,        // the kind masks decide
        kWindow = 0x0002,       // First..Last applies
        kDeleted = 0x0004,      // show deleted items
        kHidden = 0x0008,       // show hidden items
        kOldVersions = 0x0010,
        kLocalDeleted = 0x0020,
        kHideUnapproved = 0x0040,
        kRowMapView = 0x0080,   // the view is served by a row map
        kOwnerBit = 0x0100,     // the owner's: kept by Reset, never copied or compared
        kAscending = 0x0200,
        kCollapsed = 0x0400,
        kLinkKinds = 0x0800,
        kRowMapNumber = 0x1000,
        kViewKind2 = 0x2000,
        kTopLevelWindow = 0x4000,
        kUnreadOnly = 0x8000,
    };
    // Item check callback: op 0 shows (low byte, 0 = hidden), 1 frees *data, 2 compares with
    // *other (non-zero = equal), 3 copies *data into *other.
    typedef int32_t (*ItemCheck)(const MLItem* item, void** data, int32_t op, void** other);
    // Row-map function: the same operations 1 to 3 over its own data.
    typedef int32_t (*RowMapProc)(void** data, int32_t op, void** other);

    int32_t First = 0;
    int32_t Last = 0;
    int32_t Position = 0;      // running count of a plain walk
    int32_t SortColumn = 0x7FFFFFFF;  // a list field id; none
    int32_t GroupColumn = -1;
    uint16_t KindMask = 0;
    uint16_t KindMask2 = 0;
    uint16_t ShowFlags = 0;
    int32_t ViewKindParam = 0;  // the row-map number
    int32_t Mode = 0;           // state selector
    uint8_t* FilterData = nullptr;
    uint32_t FilterDataSize = 0;
    ItemCheck Check = nullptr;
    void* CheckData = nullptr;
    RowMapProc MapProc = nullptr;
    void* MapData = nullptr;
    // Group check of a grouped row map: answers whether a group (its items, count) stays; the
    // data is the caller's and is copied with the filter, never freed by it.
    typedef bool (*GroupCheckProc)(const MLItem* const* items, int32_t count, void* data);
    GroupCheckProc GroupCheck = nullptr;
    void* GroupCheckData = nullptr;
    // Group filter of a grouped row map, owning its data as the item check does: op 0 answers
    // whether the group (its items, count) stays (non-zero: it stays), 1 frees *data, 2 compares
    // with *other (non-zero = equal), 3 copies *data into *other (non-zero on success).
    typedef int32_t (*GroupFilterProc)(const MLItem* const* items, int32_t count, void** data, int32_t op,
                                       void** other);
    GroupFilterProc GroupFilter = nullptr;
    void* GroupFilterData = nullptr;
    bool HasGroupCheck() const { return GroupCheck != nullptr || GroupFilter != nullptr; }
    bool CheckGroup(const MLItem* const* items, int32_t count) const {
        if (GroupCheck && !GroupCheck(items, count, GroupCheckData)) return false;
        if (!GroupFilter) return true;
        void* data = GroupFilterData;
        return GroupFilter(items, count, &data, 0, nullptr) != 0;
    }

    ViewFilter() { Reset(); }
    ~ViewFilter() { Reset(); }
    ViewFilter(const ViewFilter& other) { CopyFrom(other); }
    ViewFilter& operator=(const ViewFilter& other) {
        if (this != &other) CopyFrom(other);
        return *this;
    }

    void Reset();
    void CopyFrom(const ViewFilter& source);
    static void CopyFrom(ViewFilter* destination, const ViewFilter* source) { destination->CopyFrom(*source); }
    bool Equals(const ViewFilter& other) const;
    bool Differs(const ViewFilter& other) const { return !Equals(other); }
    // False (and no data kept) when the copy cannot be made.
    bool SetData(const void* bytes, uint32_t size);
    // The search request a path open carries (records 1012 on); null or 0 clears it. False
    // without memory. Copies of the filter keep their own copy of the bytes.
    bool SetRequestData(const void* bytes, uint32_t size) { return SetData(bytes, size); }
    static bool SetRequestData(ViewFilter* filter, const void* bytes, uint32_t size) {
        return filter->SetData(bytes, size);
    }
    // Installs the item check (null removes it); takes the data over and clears the caller's reference.
    void SetCustomFilter(ItemCheck check, void** data);
    // Installs the group filter (null removes it) the same way: the old one is freed, the data
    // taken over and the caller's reference cleared.
    void SetGroupFilter(GroupFilterProc filter, void** data);
    void SetRowMapProc(RowMapProc proc, void** data);
    bool ShowsItem(const MLItem* item) const;
};
