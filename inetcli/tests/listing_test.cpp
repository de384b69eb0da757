// Listing rows of an open container: unread counts and deleted counts as rows change, the row maps
// that follow stored rows, and the session's walks over the listing (plain, windowed, sorted through
// a row map, in a trash can, and while the listing still fills).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "mgp_conn_fake.h"
#include "data/object_types.h"

namespace {

MLItem Row(int32_t index, uint8_t type, uint16_t status, int32_t date, const char* name) {
    MLItem m;
    m.Index = index;
    m.ObjType = type;
    MLItem::SetStatus(&m, status);
    MLItem::SetFieldLong(&m, 16, date);
    m.name[0] = uint8_t(strlen(name));
    memcpy(m.name + 1, name, strlen(name));
    return m;
}

std::string Name(const MLItem* m) { return std::string(reinterpret_cast<const char*>(m->name + 1), m->name[0]); }

// A session whose waits run a hook: the hook stands in for the receive processing that fills the
// listing while a walk waits.
struct WalkSession : CInetClient {
    WalkSession() : CInetClient(nullptr, 0) {}
    ZPErr Idle() override { return 0; }
    ZPErr IdleConn(int32_t) override {
        waits++;
        if (onWait) onWait();
        return 0;
    }
    std::function<void()> onWait;
    int waits = 0;
};

class ListingTest : public LoggedInTest {
protected:
    CInetObject* Folder(uint8_t subType = 0) {
        auto* o = new CInetObject(c, 2, nullptr);
        o->ObjID = 71;
        o->fObjType = 2;
        o->fOwnItem.ObjType = 2;
        o->fOwnItem.SubType = subType;
        o->fItemStore = new CMessageListData(160, nullptr);
        o->State.state = kObjReady;
        o->CanEdit = false;  // ascending walks unless a test says otherwise
        return o;
    }
    // Names the walk returns from GetFirst and GetNext until the result is not 0; the last result.
    static std::vector<std::string> Walk(WalkSession& s, int32_t wait, int32_t* last = nullptr) {
        std::vector<std::string> names;
        MLItem* item = nullptr;
        int32_t r = s.GetFirstMLItemPtr(&item, wait, nullptr);
        while (r == 0) {
            names.push_back(Name(item));
            r = s.GetNextMLItemPtr(&item, wait, nullptr);
        }
        if (last) *last = r;
        return names;
    }
};

using Names = std::vector<std::string>;

TEST_F(ListingTest, UnreadAndDeletedMarksMoveTheCounts) {
    CInetObject* o = Folder();
    MLItem a = Row(0, 4, 0x80, 1, "a"), b = Row(1, 4, 0x80, 2, "b"), d = Row(2, 2, 0x80, 3, "folder");
    o->StoreItem(&a);
    o->StoreItem(&b);
    o->StoreItem(&d);  // a container row never counts as unread
    EXPECT_EQ(o->fOwnItem.unreadCount, 2);
    EXPECT_TRUE(MLItem::GetStatus(&o->fOwnItem) & 0x80);
    EXPECT_EQ(o->ContainerInfo.items, 2);
    EXPECT_EQ(o->ContainerInfo.subContainers, 1);

    struct Step {
        int32_t row;
        uint16_t status;
        int32_t unread;
        const char* what;
    } steps[] = {
        {0, 0x00, 1, "a read"},
        {0, 0x00, 1, "a re-sent unchanged"},
        {0, 0x80, 2, "a unread again"},
        {1, 0x90, 1, "b deleted while unread counts as read"},
        {1, 0x10, 1, "b read while deleted moves nothing"},
        {1, 0x80, 2, "b undeleted unread"},
        {0, 0x10, 1, "a deleted"},
        {1, 0x00, 0, "b read"},
        {1, 0x00, 0, "never below 0"},
    };
    for (const Step& k : steps) {
        MLItem m = k.row == 0 ? a : b;
        MLItem::SetStatus(&m, k.status);
        o->StoreItem(&m);
        EXPECT_EQ(o->fOwnItem.unreadCount, k.unread) << k.what;
        EXPECT_EQ((MLItem::GetStatus(&o->fOwnItem) & 0x80) != 0, k.unread > 0) << k.what;
        EXPECT_EQ(MLItem::GetStatus(o->ListingStore()->GetItem(k.row)), k.status) << k.what;
    }
    // b came back from deleted: one more item; a's undelete is not counted twice.
    EXPECT_EQ(o->ContainerInfo.items, 3);
}

TEST_F(ListingTest, RowsStoredWhileFillingReachTheRowMapsAfterTheFill) {
    CInetObject* o = Folder();
    CInetRowMap* map = o->GetRowMap(0, true);
    ASSERT_NE(map, nullptr);
    map->AttachStore(o->ListingStore());
    ViewFilter f;
    f.SortColumn = 16;
    f.ShowFlags = ViewFilter::kAscending;
    map->SetFilter(&f);
    o->State.state = kObjFilling;
    MLItem x = Row(0, 4, 0, 30, "x"), y = Row(1, 4, 0, 10, "y");
    o->StoreItem(&x);
    o->StoreItem(&y);
    EXPECT_EQ(map->RowCount(), 0);
    o->State.state = kObjReady;
    o->RebuildRowMaps();
    EXPECT_EQ(map->RowCount(), 2);
    // Ready: a new row goes to its sorted place at once, a deleted one leaves.
    MLItem z = Row(2, 4, 0, 20, "z");
    o->StoreItem(&z);
    ASSERT_EQ(map->RowCount(), 3);
    EXPECT_EQ(map->RowAt(0), 1);
    EXPECT_EQ(map->RowAt(1), 2);
    EXPECT_EQ(map->RowAt(2), 0);
    MLItem::SetStatus(&z, 0x10);
    o->StoreItem(&z);
    EXPECT_EQ(map->RowCount(), 2);
    EXPECT_EQ(map->FindRow(2), -1);
}

TEST_F(ListingTest, PlainWalksHideDeletedItemsExceptInTheTrashCan) {
    for (uint8_t subType : {uint8_t(0), uint8_t(42)}) {
        CInetObject* o = Folder(subType);
        std::vector<MLItem> rows = {Row(0, 4, 0, 1, "m0"), Row(1, 4, 0x10, 2, "gone"), Row(2, 4, 0, 3, "m2")};
        for (auto& m : rows) o->StoreItem(&m);
        WalkSession s;
        s.fCurrent = o;
        int32_t last = -1;
        Names expected = subType == kSubTypeTrashcan ? Names{"m0", "gone", "m2"} : Names{"m0", "m2"};
        EXPECT_EQ(Walk(s, 0, &last), expected) << int(subType);
        EXPECT_EQ(last, 3);
        // CanEdit walks from the last row down.
        o->CanEdit = true;
        Names reversed(expected.rbegin(), expected.rend());
        EXPECT_EQ(Walk(s, 0, &last), reversed) << int(subType);
        EXPECT_EQ(last, 3);
        s.fCurrent = nullptr;
    }
}

TEST_F(ListingTest, WindowsOfVisibleItems) {
    CInetObject* o = Folder();
    for (int i = 0; i < 8; i++) {
        std::string name = "m" + std::to_string(i);
        MLItem m = Row(i, 4, i == 1 ? 0x10 : 0, i, name.c_str());
        o->StoreItem(&m);
    }
    WalkSession s;
    s.fCurrent = o;
    struct Case {
        int32_t first, last;
        Names names;
    } cases[] = {
        {2, 4, {"m3", "m4", "m5"}},  // the deleted m1 is not counted
        {0, 0, {"m0"}},
        {6, 9, {"m7"}},
        {9, 12, {}},
    };
    for (const Case& k : cases) {
        s.fViewFilter.Reset();
        s.fViewFilter.ShowFlags = ViewFilter::kWindow;
        s.fViewFilter.First = k.first;
        s.fViewFilter.Last = k.last;
        int32_t last = -1;
        EXPECT_EQ(Walk(s, 0, &last), k.names) << k.first << ".." << k.last;
        EXPECT_EQ(last, 3);
    }
    EXPECT_EQ(s.GetNthMLItemPtr(0), nullptr);  // still under the last window
    s.fViewFilter.Reset();
    MLItem* third = s.GetNthMLItemPtr(2);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(Name(third), "m3");
    int32_t count = -1;
    EXPECT_EQ(s.CountVisibleItems(&count, 0, nullptr, -1), 0);
    EXPECT_EQ(count, 7);
    s.fCurrent = nullptr;
}

TEST_F(ListingTest, RowMapWalkFollowsTheSortAndMarksTheRowInfo) {
    CInetObject* o = Folder();
    int32_t dates[] = {40, 10, 30, 20, 50};
    for (int i = 0; i < 5; i++) {
        std::string name = "d" + std::to_string(dates[i]);
        MLItem m = Row(i, 4, i == 4 ? 0x10 : 0, dates[i], name.c_str());
        o->StoreItem(&m);
    }
    WalkSession s;
    s.fCurrent = o;
    s.fViewFilter.ShowFlags = ViewFilter::kRowMapView | ViewFilter::kAscending;
    s.fViewFilter.SortColumn = 16;
    EXPECT_EQ(Walk(s, 0), (Names{"d10", "d20", "d30", "d40"}));
    EXPECT_EQ(MLItem::GetFieldLong(&s.fScratchItem, 35), 0);  // level 0, plain row
    // Descending, with a window of display rows 1..2.
    s.fViewFilter.ShowFlags = ViewFilter::kRowMapView | ViewFilter::kWindow;
    s.fViewFilter.First = 1;
    s.fViewFilter.Last = 2;
    int32_t last = -1;
    EXPECT_EQ(Walk(s, 0, &last), (Names{"d30", "d20"}));
    EXPECT_EQ(last, 3);
    // Numbered row maps: the limit refuses them.
    s.fViewFilter.ShowFlags = ViewFilter::kRowMapView | ViewFilter::kRowMapNumber;
    s.fViewFilter.ViewKindParam = 2;
    EXPECT_EQ(s.GetFirstMLItemPtr(nullptr, 0, nullptr), 0);
    EXPECT_EQ(o->RowMaps.size(), 1u);
    int32_t old = InetClientSetRowMapLimit(2);
    EXPECT_EQ(s.GetFirstMLItemPtr(nullptr, 0, nullptr), 1);
    InetClientSetRowMapLimit(old);
    s.fCurrent = nullptr;
}

TEST_F(ListingTest, AWalkThatStartsWhileTheListingFills) {
    CInetObject* o = Folder();
    o->State.state = kObjFilling;
    MLItem first = Row(0, 4, 0, 1, "r0");
    o->StoreItem(&first);
    WalkSession s;
    s.fCurrent = o;
    MLItem* item = nullptr;
    // Without waiting: the row that is there, then 2 until more arrive; the position is kept.
    ASSERT_EQ(s.GetFirstMLItemPtr(&item, 0, nullptr), 0);
    EXPECT_EQ(Name(item), "r0");
    EXPECT_EQ(s.GetNextMLItemPtr(&item, 0, nullptr), 2);
    MLItem second = Row(1, 4, 0, 2, "r1");
    o->StoreItem(&second);
    ASSERT_EQ(s.GetNextMLItemPtr(&item, 0, nullptr), 0);
    EXPECT_EQ(Name(item), "r1");
    // Waiting: each wait delivers one more row; the fill ends after r4.
    int next = 2;
    s.onWait = [&] {
        if (next <= 4) {
            std::string name = "r" + std::to_string(next);
            MLItem m = Row(next, 4, 0, next, name.c_str());
            o->StoreItem(&m);
            next++;
        } else {
            o->State.state = kObjReady;
        }
    };
    Names rest;
    int32_t r;
    while ((r = s.GetNextMLItemPtr(&item, 1, nullptr)) == 0) rest.push_back(Name(item));
    EXPECT_EQ(rest, (Names{"r2", "r3", "r4"}));
    EXPECT_EQ(r, 3);
    EXPECT_GE(s.waits, 4);
    s.fCurrent = nullptr;
}

// A walk that waits and starts at the listing's end (an editable folder's newest-first walk, or
// an ascending one walked back) starts once the listing has all its rows: each wait here brings
// one more row, so a walk placed at the end too early would give the first row alone.
TEST_F(ListingTest, AWaitingWalkFromTheEndStartsOnceTheListingIsComplete) {
    struct Case {
        const char* what;
        bool backward;
        uint16_t flags;
    } cases[] = {
        {"newest first", false, 0},
        {"ascending, walked back", true, ViewFilter::kOwnerBit | ViewFilter::kAscending},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        CInetObject* o = Folder();
        o->CanEdit = true;
        o->State.state = kObjFilling;
        MLItem first = Row(0, 4, 0, 0, "r0");
        o->StoreItem(&first);
        WalkSession s;
        s.fCurrent = o;
        s.fViewFilter.ShowFlags = k.flags;
        int next = 1;
        s.onWait = [&] {
            if (next < 5) {
                std::string name = "r" + std::to_string(next);
                MLItem m = Row(next, 4, 0, next, name.c_str());
                o->StoreItem(&m);
                next++;
            } else {
                o->State.state = kObjReady;
            }
        };
        Names names;
        MLItem* item = nullptr;
        int32_t r = k.backward ? s.GetLastMLItemPtr(&item, 1, nullptr) : s.GetFirstMLItemPtr(&item, 1, nullptr);
        while (r == 0) {
            names.push_back(Name(item));
            r = k.backward ? s.GetPrevMLItemPtr(&item, 1, nullptr) : s.GetNextMLItemPtr(&item, 1, nullptr);
        }
        EXPECT_EQ(names, (Names{"r4", "r3", "r2", "r1", "r0"}));
        EXPECT_EQ(r, 3);
        s.fCurrent = nullptr;
    }
}

TEST_F(ListingTest, EmptyAndBusyListings) {
    CInetObject* o = Folder();
    WalkSession s;
    s.fCurrent = o;
    MLItem* item = reinterpret_cast<MLItem*>(&s);
    EXPECT_EQ(s.GetFirstMLItemPtr(&item, 0, nullptr), 3);
    EXPECT_EQ(item, nullptr);
    o->State.state = kObjFilling;
    EXPECT_EQ(s.GetFirstMLItemPtr(&item, 0, nullptr), 2);
    // A state that is neither busy nor Ready ends the walk with a failure.
    o->State.state = kObjPaused;
    EXPECT_EQ(s.GetFirstMLItemPtr(&item, 0, nullptr), 1);
    s.fCurrent = nullptr;
    EXPECT_EQ(s.GetFirstMLItemPtr(&item, 0, nullptr), 1);
}

}  // namespace
