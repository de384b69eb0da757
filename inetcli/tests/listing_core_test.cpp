// Listings against the core-server stand-in: a folder of 10,000 messages fills and is walked in
// order, through a row map sorted by date, in a window, and while it still fills.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inet_core_fixture.h"

namespace {

constexpr int kMessages = 10000;

// The date of message n: a permutation of 0..kMessages-1 (7919 is prime to it), in seconds.
int32_t DateOf(int n) { return 1700000000 + int32_t((int64_t(n) * 7919) % kMessages) * 60; }

class ListingCoreTest : public CoreFixture {
protected:
    void Seed(std::string* text) override {
        // "Big" in the gateway's configuration folder, its messages in order of creation.
        *text = "object 5000 102 FOLDER Big\n";
        for (int n = 0; n < kMessages; n++) {
            int64_t id = 10000 + n;
            *text += "object " + std::to_string(id) + " 5000 MESSAGE m" + std::to_string(n) + "\n";
            *text += "field " + std::to_string(id) + " 1004 -1 long " + std::to_string(DateOf(n)) + "\n";
        }
    }
    // Logs the session in and opens the big folder (its listing may still be filling).
    CInetObject* OpenBig(GatewaySession& s) { return OpenPath(s, "|/1:12|Big"); }
    // The row's name: list information carries it as field 8010.
    static std::string Name(const MLItem* m) {
        const uint8_t* p = MLItem::GetFieldPtr(m, 8010);
        return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
    }
};

TEST_F(ListingCoreTest, TenThousandMessagesFillAndWalkInOrder) {
    GatewaySession s;
    CInetObject* o = OpenBig(s);
    ASSERT_NE(o, nullptr);
    o->CanEdit = false;  // ascending
    // The walk starts while the listing may still fill, and waits for the rows as they come.
    MLItem* item = nullptr;
    int32_t r = s.GetFirstMLItemPtr(&item, 1, nullptr);
    int n = 0;
    for (; r == 0; r = s.GetNextMLItemPtr(&item, 1, nullptr), n++) {
        ASSERT_EQ(Name(item), "m" + std::to_string(n));
        ASSERT_EQ(item->Index, n);
    }
    EXPECT_EQ(r, 3);
    EXPECT_EQ(n, kMessages);
    EXPECT_EQ(o->State.state, kObjReady);
    EXPECT_EQ(o->ListingStore()->RowCount(), kMessages);
}

TEST_F(ListingCoreTest, WithoutWaitingTheWalkAnswersBusyAndResumes) {
    GatewaySession s;
    CInetObject* o = OpenBig(s);
    ASSERT_NE(o, nullptr);
    o->CanEdit = false;
    MLItem* item = nullptr;
    int n = 0, busy = 0;
    int32_t r = s.GetFirstMLItemPtr(&item, 0, nullptr);
    for (;;) {
        if (r == 0) {
            ASSERT_EQ(Name(item), "m" + std::to_string(n));
            n++;
        } else if (r == 2) {
            busy++;
            int32_t counter = 0;
            ASSERT_EQ(s.IdleBackoff(&counter, 10, 10, 50, 1), 0);  // the receive processing runs here
        } else {
            break;
        }
        r = n == 0 && r == 2 && item == nullptr ? s.GetFirstMLItemPtr(&item, 0, nullptr)
                                                 : s.GetNextMLItemPtr(&item, 0, nullptr);
    }
    EXPECT_EQ(r, 3);
    EXPECT_EQ(n, kMessages);
    EXPECT_GT(busy, 0);  // the open returns before 10,000 rows have arrived
}

TEST_F(ListingCoreTest, ARowMapSortedByDateAndAWindow) {
    GatewaySession s;
    CInetObject* o = OpenBig(s);
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    ASSERT_EQ(o->ListingStore()->RowCount(), kMessages);
    s.fViewFilter.ShowFlags = ViewFilter::kRowMapView | ViewFilter::kAscending;
    s.fViewFilter.SortColumn = 1004;
    MLItem* item = nullptr;
    int32_t r = s.GetFirstMLItemPtr(&item, 1, nullptr);
    int32_t previous = INT32_MIN;
    int n = 0;
    for (; r == 0; r = s.GetNextMLItemPtr(&item, 1, nullptr), n++) {
        int32_t date = MLItem::GetFieldLong(item, 1004);
        ASSERT_EQ(date, 1700000000 + n * 60) << n;  // every minute once, in order
        ASSERT_GT(date, previous);
        previous = date;
    }
    EXPECT_EQ(r, 3);
    EXPECT_EQ(n, kMessages);
    // The same view through the filter operations: a window of display rows 100..102, descending.
    ViewFilter f;
    f.CopyFrom(s.fViewFilter);
    f.ShowFlags = ViewFilter::kRowMapView | ViewFilter::kWindow;
    f.First = 100;
    f.Last = 102;
    ASSERT_EQ(s.SetCurrentViewFilter(&f, 13000), 0);
    ViewFilter back;
    ASSERT_EQ(s.GetCurrentViewFilter(&back, 0), 0);
    EXPECT_TRUE(back.Equals(f));
    s.fViewFilter.CopyFrom(f);
    std::vector<int32_t> dates;
    for (r = s.GetFirstMLItemPtr(&item, 1, nullptr); r == 0; r = s.GetNextMLItemPtr(&item, 1, nullptr))
        dates.push_back(MLItem::GetFieldLong(item, 1004));
    EXPECT_EQ(r, 3);
    int32_t top = 1700000000 + (kMessages - 1) * 60;
    EXPECT_EQ(dates, (std::vector<int32_t>{top - 100 * 60, top - 101 * 60, top - 102 * 60}));
    int32_t display = 0;
    // After taking row 102 the walk looked back at row 101 (whether a thread ended there).
    EXPECT_EQ(s.GetObjectLastDisplayIndex(-1, &display, 0), 101);
    EXPECT_EQ(display, 101);
    EXPECT_EQ(s.GetObjectLastDisplayIndex(-1, &display, 5), 1081);
    EXPECT_EQ(display, -1);
}

}  // namespace
