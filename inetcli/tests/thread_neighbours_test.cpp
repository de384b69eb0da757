// Next and previous in thread for a whole listing at once: every row answers as GetNextPrevIndex
// answers it, walking the views row by row, whatever views the object has.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "inet_hook_session.h"
#include "mgp_conn_fake.h"

namespace {

// A message of a thread (0: none), hidden (deleted in the listing) when asked.
MLItem Message(int32_t index, uint32_t thread, bool hidden) {
    MLItem m;
    m.Index = index;
    m.ObjType = 4;
    m.typeBlock[0] = 4;
    if (thread) MLItem::SetThreadID64(&m, thread, 7);
    if (hidden) MLItem::SetStatus(&m, 0x10);
    MLItem::SetFieldLong(&m, 16, 1000 - index);
    return m;
}

class ThreadNeighboursTest : public PeerSessionTest {
protected:
    void SetUp() override {
        PeerSessionTest::SetUp();
        session.SetConnection(c);
    }
    void TearDown() override {
        session.fCurrent = nullptr;
        if (folder) folder->Release();
        session.Logout(0, 0);
        PeerSessionTest::TearDown();
    }
    // threads[i] is the thread of row i; the rows in hidden are deleted.
    void Fill(const std::vector<uint32_t>& threads, const std::vector<int>& hidden) {
        folder = new CInetObject(c, 2, nullptr);
        folder->ObjID = 71;
        folder->fObjType = 2;
        folder->fOwnItem.ObjType = 2;
        folder->fItemStore = new CMessageListData(160, nullptr);
        for (size_t i = 0; i < threads.size(); i++) {
            bool h = false;
            for (int k : hidden) h = h || size_t(k) == i;
            MLItem m = Message(int32_t(i), threads[i], h);
            folder->StoreItem(&m);
        }
        folder->State.state = kObjReady;
        session.fCurrent = folder;
    }
    // Every row's answers, one call; and the same asked row by row.
    void Compare(const char* what) {
        std::vector<ZPErr> next, prev;
        ASSERT_EQ(session.GetThreadNeighbours(-1, &next, &prev), 0) << what;
        const int32_t rows = folder->ListingStore()->RowCount();
        ASSERT_EQ(int32_t(next.size()), rows) << what;
        ASSERT_EQ(int32_t(prev.size()), rows) << what;
        for (int32_t r = 0; r < rows; r++) {
            int32_t i = r;
            EXPECT_EQ(next[size_t(r)], session.GetNextPrevIndex(-1, &i, 5, -1, -1)) << what << ": next of row " << r;
            i = r;
            EXPECT_EQ(prev[size_t(r)], session.GetNextPrevIndex(-1, &i, 6, -1, -1)) << what << ": previous of row " << r;
        }
    }
    HookSession session;
    CInetObject* folder = nullptr;
};

// Threads 1 and 2 interleaved, a message of no thread, a thread of one message (3), a hidden
// member of thread 1.
const std::vector<uint32_t> kThreads = {1, 2, 1, 0, 3, 2, 1, 1, 2};
const std::vector<int> kHidden = {6};

TEST_F(ThreadNeighboursTest, WithoutAViewTheServerIsAskedUnlessNothingQualifies) {
    Fill(kThreads, kHidden);
    Compare("no view");
    std::vector<ZPErr> next, prev;
    ASSERT_EQ(session.GetThreadNeighbours(-1, &next, &prev), 0);
    EXPECT_EQ(next[0], 1081);  // other members of thread 1: the server would find one
    EXPECT_EQ(next[4], 1062);  // thread 3 has no other member
    EXPECT_EQ(next[3], 1062);  // no thread at all
}

TEST_F(ThreadNeighboursTest, OneViewInListingOrderAndSorted) {
    Fill(kThreads, kHidden);
    ASSERT_NE(folder->GetRowMap(0, true), nullptr);
    folder->RebuildRowMaps();
    Compare("one view");
    std::vector<ZPErr> next, prev;
    ASSERT_EQ(session.GetThreadNeighbours(-1, &next, &prev), 0);
    const int32_t first = folder->RowMap->GetRowItemLocked(0);
    ASSERT_GE(first, 0);
    EXPECT_EQ(next[size_t(first)], 1062) << "nothing is above the top row";
    folder->RowMap->SortKey = int32_t(0x80000000u | 16);  // descending on field 16: the order turns over
    folder->RebuildRowMaps();
    Compare("one view, sorted");
}

TEST_F(ThreadNeighboursTest, TheSecondViewAnswersForTheRowsItShows) {
    Fill(kThreads, kHidden);
    ASSERT_NE(folder->GetRowMap(0, true), nullptr);
    ASSERT_NE(folder->GetRowMap(1, true), nullptr);
    folder->RebuildRowMaps();
    // The second view shows rows 0, 1, 2 and 5 of the listing only.
    for (int32_t d = folder->RowMap2->RowCount() - 1; d >= 0; d--) {
        const int32_t r = folder->RowMap2->GetRowItemLocked(d);
        if (r != 0 && r != 1 && r != 2 && r != 5) ASSERT_TRUE(folder->RowMap2->RemoveRowLocked(d));
    }
    Compare("two views");
    // Only the second view, and it shows a single row: nothing is next or previous there.
    folder->RowMap.reset();
    while (folder->RowMap2->RowCount() > 1) ASSERT_TRUE(folder->RowMap2->RemoveRowLocked(1));
    Compare("a view of one row");
}

TEST_F(ThreadNeighboursTest, ALongListingEveryRowOfManyThreads) {
    std::vector<uint32_t> threads;
    std::vector<int> hidden;
    for (uint32_t i = 0; i < 400; i++) {
        threads.push_back((i * 7919u) % 37);
        if (i % 23 == 0) hidden.push_back(int(i));
    }
    Fill(threads, hidden);
    ASSERT_NE(folder->GetRowMap(0, true), nullptr);
    folder->RowMap->SortKey = 16;
    folder->RebuildRowMaps();
    Compare("400 rows");
}

TEST_F(ThreadNeighboursTest, AMissingObjectGivesItsCode) {
    std::vector<ZPErr> next{0}, prev{0};
    EXPECT_EQ(session.GetThreadNeighbours(-1, &next, &prev), kInetErrNoCurrent);
    EXPECT_TRUE(next.empty());
    EXPECT_TRUE(prev.empty());
}

}  // namespace
