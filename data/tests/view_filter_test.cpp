// View filters (which items show, copies and comparisons) and the row maps that sort and window
// a listing through them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "data/ml_item.h"
#include "data/record_store.h"
#include "data/view_filter.h"
#include "data/row_map.h"

namespace {

MLItem FilterItem(uint8_t type, uint8_t subType = 0, uint16_t status = 0, uint16_t recurWord = 0) {
    MLItem m;
    m.ObjType = type;
    m.SubType = subType;
    MLItem::SetStatus(&m, status);
    if (recurWord) {
        uint8_t r[4] = {uint8_t(recurWord), uint8_t(recurWord >> 8), 0, 0};
        MLItem::SetFieldData(&m, 51, 122, r, 4);
    }
    return m;
}

TEST(ViewFilterTest, ResetFilterShowsPlainItemsOnly) {
    ViewFilter f;
    struct Case {
        MLItem item;
        bool shown;
        const char* what;
    } cases[] = {
        {FilterItem(4), true, "message"},
        {FilterItem(2), true, "folder"},
        {FilterItem(4, 0, 0x10), false, "deleted message"},
        {FilterItem(4, 0, 0, 0x0800), false, "old version"},
        {FilterItem(4, 0, 0, 0x3000), false, "view kind 3"},
        {FilterItem(4, 0, 0, 0x4000), false, "view kind 4"},
        {FilterItem(2, 66), false, "community folder"},
        {FilterItem(2, 67), false, "subtype 67"},
        {FilterItem(2, 72), false, "subtype 72"},
        {FilterItem(2, 33, 0x1000), false, "shared documents with flag bit 12"},
        {FilterItem(2, 33), true, "shared documents"},
    };
    for (const Case& c : cases) EXPECT_EQ(f.ShowsItem(&c.item), c.shown) << c.what;
}

TEST(ViewFilterTest, DeletedItemsShowOnlyWhenAsked) {
    MLItem deleted = FilterItem(4, 0, 0x10);
    for (uint16_t flags : {uint16_t(0), uint16_t(0x0004), uint16_t(0x0020), uint16_t(0x0001)}) {
        ViewFilter f;
        f.ShowFlags = flags;
        f.KindMask = 0xFFFF;
        bool expected = (flags & 0x0024) != 0;
        EXPECT_EQ(f.ShowsItem(&deleted), expected) << std::hex << flags;
    }
}

TEST(ViewFilterTest, KindMasksChooseItemsAndContainers) {
    MLItem message = FilterItem(4), folder = FilterItem(2), community = FilterItem(2, 66);
    ViewFilter f;
    f.ShowFlags = ViewFilter::kKinds;
    f.KindMask = 0x10;
    EXPECT_TRUE(f.ShowsItem(&message));
    EXPECT_FALSE(f.ShowsItem(&folder));
    f.KindMask = 0x0C;
    EXPECT_TRUE(f.ShowsItem(&folder));
    EXPECT_FALSE(f.ShowsItem(&message));
    EXPECT_FALSE(f.ShowsItem(&community));
    f.KindMask = 0x0C | 0x0400;
    EXPECT_TRUE(f.ShowsItem(&community));
}

TEST(ViewFilterTest, ModesSelectByFlagWord) {
    MLItem outgoing = FilterItem(4, 0, 0x08), unsent = FilterItem(4, 0, 0x28), incoming = FilterItem(4, 0, 0x80);
    struct Case {
        int32_t mode;
        bool outgoing, unsent, incoming;
    } cases[] = {{0, true, true, true}, {1, false, false, true}, {2, false, false, true},
                 {3, true, true, false}, {4, true, false, false}};
    for (const Case& c : cases) {
        ViewFilter f;
        f.Mode = c.mode;
        EXPECT_EQ(f.ShowsItem(&outgoing), c.outgoing) << c.mode;
        EXPECT_EQ(f.ShowsItem(&unsent), c.unsent) << c.mode;
        EXPECT_EQ(f.ShowsItem(&incoming), c.incoming) << c.mode;
    }
}

// An item check whose data is a heap int: shows items of that type; counts frees.
int gFrees = 0;
int32_t TypeCheck(const MLItem* item, void** data, int32_t op, void** other) {
    switch (op) {
    case 0: return item->ObjType == *static_cast<int*>(*data);
    case 1: delete static_cast<int*>(*data); *data = nullptr; gFrees++; return 0;
    case 2: return *static_cast<int*>(*data) == *static_cast<int*>(*other);
    case 3: *other = new int(*static_cast<int*>(*data)); return 1;
    }
    return 0;
}

TEST(ViewFilterTest, CopiesCompareEqualAndOwnTheirCheckData) {
    gFrees = 0;
    {
        ViewFilter f;
        void* data = new int(4);
        f.SetCustomFilter(TypeCheck, &data);
        EXPECT_EQ(data, nullptr);
        f.SetData("abc", 3);
        f.First = 2;
        f.ShowFlags = ViewFilter::kAscending;
        ViewFilter g;
        g.CopyFrom(f);
        EXPECT_TRUE(g.Equals(f));
        EXPECT_NE(g.CheckData, f.CheckData);
        g.ShowFlags |= ViewFilter::kOwnerBit;
        EXPECT_TRUE(g.Equals(f));
        g.Position = 1;
        EXPECT_FALSE(g.Equals(f));
        MLItem message = FilterItem(4), folder = FilterItem(2);
        EXPECT_TRUE(g.ShowsItem(&message));
        EXPECT_FALSE(g.ShowsItem(&folder));
        g.Reset();
        EXPECT_EQ(gFrees, 1);
        EXPECT_EQ(g.Check, nullptr);
        EXPECT_EQ(g.FilterData, nullptr);
        EXPECT_TRUE(g.ShowFlags & ViewFilter::kOwnerBit);  // the owner's bit survives
    }
    EXPECT_EQ(gFrees, 2);
}

// A listing of messages with a date in field 16 (big-endian 32-bit, kind 14).
std::vector<MLItem> Messages(const std::vector<int32_t>& dates) {
    std::vector<MLItem> rows;
    for (size_t i = 0; i < dates.size(); i++) {
        MLItem m = FilterItem(4);
        m.Index = int32_t(i);
        MLItem::SetFieldLong(&m, 16, dates[i]);
        rows.push_back(m);
    }
    return rows;
}

std::vector<int32_t> Rows(CRowMap& map) {
    std::vector<int32_t> out;
    for (int32_t d = 0; d < map.RowCount(); d++) out.push_back(map.RowAt(d));
    return out;
}

TEST(RowMapTest, SortsByAFieldBothWaysAndKeepsTies) {
    CRecordDataStore store(160);
    auto rows = Messages({30, 10, 20, 10});
    for (auto& m : rows) store.SetItem(m.Index, &m);
    CInetRowMap map;
    ASSERT_TRUE(map.AttachStore(&store));
    ViewFilter f;
    f.SortColumn = 16;
    f.ShowFlags = ViewFilter::kAscending;
    map.SetFilter(&f);
    map.Rebuild();
    EXPECT_EQ(Rows(map), (std::vector<int32_t>{1, 3, 2, 0}));
    f.ShowFlags = 0;  // descending
    EXPECT_TRUE(map.UpdateFilter(&f));
    EXPECT_EQ(Rows(map), (std::vector<int32_t>{0, 2, 1, 3}));
}

TEST(RowMapTest, UpdateFilterTakesTheWindowWithoutRebuilding) {
    CRecordDataStore store(160);
    auto rows = Messages({3, 2, 1});
    for (auto& m : rows) store.SetItem(m.Index, &m);
    CInetRowMap map;
    map.AttachStore(&store);
    ViewFilter f;
    map.SetFilter(&f);
    map.Rebuild();
    // A row stored behind the map's back shows only after a rebuild.
    MLItem extra = FilterItem(4);
    extra.Index = 3;
    store.SetItem(3, &extra);
    f.ShowFlags = ViewFilter::kWindow;
    f.First = 1;
    f.Last = 2;
    EXPECT_FALSE(map.UpdateFilter(&f));
    EXPECT_EQ(map.RowCount(), 3);
    ViewFilter back;
    map.GetFilter(&back);
    EXPECT_EQ(back.First, 1);
    EXPECT_EQ(back.Last, 2);
    f.ShowFlags |= ViewFilter::kDeleted;
    EXPECT_TRUE(map.UpdateFilter(&f));
    EXPECT_EQ(map.RowCount(), 4);
}

TEST(RowMapTest, InsertFindRemoveAndLookups) {
    CRecordDataStore store(160);
    auto rows = Messages({50, 10, 30});
    for (auto& m : rows) store.SetItem(m.Index, &m);
    CInetRowMap map;
    map.AttachStore(&store);
    ViewFilter f;
    f.SortColumn = 16;
    f.ShowFlags = ViewFilter::kAscending;
    map.SetFilter(&f);
    map.Rebuild();
    EXPECT_EQ(map.LastDisplay(), -1);
    MLItem m = Messages({20})[0];
    m.Index = 3;
    store.SetItem(3, &m);
    EXPECT_TRUE(map.InsertRow(3));
    EXPECT_FALSE(map.InsertRow(3));   // already shown
    EXPECT_FALSE(map.InsertRow(9));   // no such row
    EXPECT_EQ(Rows(map), (std::vector<int32_t>{1, 3, 2, 0}));
    EXPECT_EQ(map.FindRow(2), 2);
    EXPECT_EQ(map.FindRow(7), -1);
    EXPECT_EQ(map.LastDisplay(), 3);
    EXPECT_TRUE(map.RemovePosition(map.FindRow(3)));
    EXPECT_FALSE(map.RemovePosition(5));
    EXPECT_EQ(Rows(map), (std::vector<int32_t>{1, 2, 0}));
    EXPECT_EQ(map.TopLevelCount(), 3);
    EXPECT_EQ(map.DisplayOfServerIndex(2), 2);
    EXPECT_EQ(map.ServerIndexOfDisplay(1), 1);
    EXPECT_EQ(map.DisplayOfServerIndex(3), -1);
    EXPECT_EQ(map.SetRowState(0, 1), 0);  // a plain row has no group state to change
    // A deleted item leaves the map when it is placed again.
    MLItem gone = rows[2];
    MLItem::SetStatus(&gone, 0x10);
    store.SetItem(2, &gone);
    EXPECT_FALSE(map.IncludeItem(2));
}

}  // namespace
