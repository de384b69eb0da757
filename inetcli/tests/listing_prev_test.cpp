// Backward walks over a listing: from the end, plainly in both directions, under a filter, through
// a sorted row map, and while the listing still fills.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "mgp_conn_fake.h"

namespace {

MLItem Row(int32_t index, uint16_t status, int32_t date, const std::string& name) {
    MLItem m;
    m.Index = index;
    m.ObjType = 4;
    MLItem::SetStatus(&m, status);
    MLItem::SetFieldLong(&m, 16, date);
    m.name[0] = uint8_t(name.size());
    memcpy(m.name + 1, name.data(), name.size());
    return m;
}

std::string Name(const MLItem* m) { return std::string(reinterpret_cast<const char*>(m->name + 1), m->name[0]); }

struct WalkSession : CInetClient {
    WalkSession() : CInetClient(nullptr, 0) {}
    ZPErr Idle() override { return 0; }
    ZPErr IdleConn(int32_t) override {
        if (onWait) onWait();
        return 0;
    }
    std::function<void()> onWait;
};

using Names = std::vector<std::string>;

class ListingPrevTest : public LoggedInTest {
protected:
    CInetObject* Folder(const std::vector<int32_t>& dates, bool ascending = true) {
        auto* o = new CInetObject(c, 2, nullptr);
        o->ObjID = 71;
        o->fObjType = 2;
        o->fOwnItem.ObjType = 2;
        o->fItemStore = new CMessageListData(160, nullptr);
        o->State.state = kObjReady;
        o->CanEdit = !ascending;
        for (size_t i = 0; i < dates.size(); i++) {
            MLItem m = Row(int32_t(i), i == 2 ? 0x10 : 0, dates[i], "m" + std::to_string(i));
            o->StoreItem(&m);
        }
        return o;
    }
    static Names Back(WalkSession& s, int32_t wait, int32_t* last = nullptr) {
        Names names;
        MLItem* item = nullptr;
        int32_t r = s.GetLastMLItemPtr(&item, wait, nullptr);
        while (r == 0) {
            names.push_back(Name(item));
            r = s.GetPrevMLItemPtr(&item, wait, nullptr);
        }
        if (last) *last = r;
        return names;
    }
    static Names Forward(WalkSession& s) {
        Names names;
        MLItem* item = nullptr;
        int32_t r = s.GetFirstMLItemPtr(&item, 0, nullptr);
        while (r == 0) {
            names.push_back(Name(item));
            r = s.GetNextMLItemPtr(&item, 0, nullptr);
        }
        return names;
    }
};

TEST_F(ListingPrevTest, ABackwardWalkIsTheForwardWalkReversed) {
    struct Case {
        const char* what;
        bool ascending;
        uint16_t flags;
    } cases[] = {
        {"ascending listing", true, 0},
        {"descending listing", false, 0},
        {"row map sorted by date", true, ViewFilter::kRowMapView | ViewFilter::kAscending},
        {"row map sorted by date, descending", true, ViewFilter::kRowMapView},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        CInetObject* o = Folder({40, 10, 30, 20, 50, 60}, k.ascending);
        WalkSession s;
        s.fCurrent = o;
        s.fViewFilter.ShowFlags = k.flags;
        if (k.flags & ViewFilter::kRowMapView) s.fViewFilter.SortColumn = 16;
        Names forward = Forward(s);
        ASSERT_EQ(forward.size(), 5u);  // the deleted row is not shown
        int32_t last = -1;
        Names back = Back(s, 0, &last);
        EXPECT_EQ(Names(back.rbegin(), back.rend()), forward);
        EXPECT_EQ(last, 3);
        s.fCurrent = nullptr;
    }
}

TEST_F(ListingPrevTest, ABackwardWalkOfAFillingListingWaitsForTheEnd) {
    CInetObject* o = Folder({1, 2});
    o->State.state = kObjFilling;
    WalkSession s;
    s.fCurrent = o;
    MLItem* item = nullptr;
    // Ascending listing walked from its end: the end is not known while it fills.
    EXPECT_EQ(s.GetLastMLItemPtr(&item, 0, nullptr), 2);
    int steps = 0;
    s.onWait = [&] {
        if (++steps == 2) {
            MLItem m = Row(2, 0, 3, "m2b");
            o->StoreItem(&m);
            MLItem n = Row(3, 0, 4, "m3");
            o->StoreItem(&n);
            o->State.state = kObjReady;
        }
    };
    int32_t last = -1;
    EXPECT_EQ(Back(s, 1, &last), (Names{"m3", "m2b", "m1", "m0"}));
    EXPECT_EQ(last, 3);
    s.fCurrent = nullptr;
}

}  // namespace

namespace {

// A First/Last window counts visible rows from the listing's start: walked from the end it gives
// the same rows as walked forward, in reverse, in either listing order.
TEST_F(ListingPrevTest, ABackwardWalkKeepsTheFirstLastWindow) {
    for (bool ascending : {true, false}) {
        SCOPED_TRACE(ascending ? "ascending" : "descending");
        CInetObject* o = Folder({40, 10, 30, 20, 50, 60}, ascending);
        WalkSession s;
        s.fCurrent = o;
        s.fViewFilter.ShowFlags = ViewFilter::kWindow;
        s.fViewFilter.First = 1;
        s.fViewFilter.Last = 3;
        Names forward = Forward(s);
        EXPECT_EQ(forward.size(), 3u);
        s.fViewFilter.Position = 0;
        int32_t last = -1;
        Names back = Back(s, 0, &last);
        EXPECT_EQ(Names(back.rbegin(), back.rend()), forward);
        EXPECT_EQ(last, 3);
        s.fCurrent = nullptr;
    }
}

}  // namespace
