// Against the core-server stand-in: opening an unread message of an open folder reads it in the
// folder's listing, and a folder row's unread state follows.
#include <gtest/gtest.h>

#include <string>

#include "inet_core_fixture.h"

namespace {

class ListInfoCoreTest : public CoreFixture {
protected:
    void Seed(std::string* text) override {
        *text = "object 7300 102 FOLDER Unread box\n"
                "object 7301 7300 MESSAGE First news\n"
                "object 7302 7300 MESSAGE Second news\n"
                "object 7303 7300 MESSAGE Third news\n"
                "status 7301 0x80\n"
                "status 7303 0x80\n";
    }
    // The listing row of a store number; -1 when none.
    static int32_t RowOf(CInetObject* folder, uint32_t storeId) {
        CRecordDataStore* store = folder->ListingStore();
        for (int32_t r = 0; store && r < store->RowCount(); r++)
            if (const MLItem* m = store->GetItem(r); m && MLItem::GetItemID(m) == storeId) return r;
        return -1;
    }
    static bool Unread(CInetObject* folder, int32_t row) {
        return (MLItem::GetStatus(folder->ListingStore()->GetItem(row)) & 0x80) != 0;
    }
};

TEST_F(ListInfoCoreTest, OpeningAnUnreadMessageReadsItInTheOpenFolder) {
    GatewaySession s;
    CInetObject* folder = OpenPath(s, "|/1:12|Unread box");
    ASSERT_NE(folder, nullptr);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    ASSERT_EQ(folder->State.state, kObjReady);
    int32_t first = RowOf(folder, 7301), second = RowOf(folder, 7302), third = RowOf(folder, 7303);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_GE(third, 0);
    EXPECT_TRUE(Unread(folder, first));
    EXPECT_FALSE(Unread(folder, second));
    EXPECT_EQ(folder->fOwnItem.unreadCount, 2);

    ASSERT_EQ(s.OpenObject(folder->ObjID, int16_t(first), false), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    CInetObject* message = s.GetInetObject(-1);
    ASSERT_NE(message, nullptr);
    ASSERT_NE(message, folder);
    EXPECT_EQ(MLItem::GetItemID(&message->fOwnItem), 7301u) << "the message's own list information came";
    EXPECT_FALSE(Unread(folder, first));
    EXPECT_TRUE(Unread(folder, third));
    EXPECT_EQ(folder->fOwnItem.unreadCount, 1);

    // The last unread one: the folder has none left.
    ASSERT_EQ(s.OpenObject(folder->ObjID, int16_t(third), false), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    EXPECT_FALSE(Unread(folder, third));
    EXPECT_EQ(folder->fOwnItem.unreadCount, 0);
    // A read message opened again changes nothing.
    ASSERT_EQ(s.OpenObject(folder->ObjID, int16_t(second), false), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    EXPECT_FALSE(Unread(folder, second));
    EXPECT_EQ(folder->fOwnItem.unreadCount, 0);
}

}  // namespace
