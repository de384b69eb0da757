// Finding items in an open object by identifiers, message id, index, name and UID.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "inetcli/inet_object.h"
#include "mgp_conn_fake.h"

namespace {

void Put64(MLItem* item, uint16_t field, uint32_t high, uint32_t low) {
    uint8_t b[8] = {uint8_t(high >> 24), uint8_t(high >> 16), uint8_t(high >> 8), uint8_t(high),
                    uint8_t(low >> 24),  uint8_t(low >> 16),  uint8_t(low >> 8),  uint8_t(low)};
    MLItem::SetFieldData(item, field, 122, b, 8);
}

MLItem Entry(int32_t index, uint8_t type, uint32_t msgHigh, uint32_t msgLow, uint32_t itemID = 0, uint32_t sequence = 0,
             const char* name = "", uint16_t status = 0) {
    MLItem e;
    e.Index = index;
    e.ObjType = type;
    e.sequence = sequence;
    if (msgLow || msgHigh) Put64(&e, 39, msgHigh, msgLow);
    if (itemID) MLItem::SetFieldLong(&e, 40, int32_t(itemID));
    e.name[0] = uint8_t(strlen(name));
    memcpy(e.name + 1, name, strlen(name));
    MLItem::SetStatus(&e, status);
    return e;
}

class ItemFindTest : public LoggedInTest {
protected:
    CInetObject* Listing(uint16_t type, const std::vector<MLItem>& rows) {
        auto* o = new CInetObject(c, 2, nullptr);
        o->ObjID = 70;
        o->fObjType = type;
        o->fOwnItem.ObjType = uint8_t(type);
        o->fItemStore = new CMessageListData(160, nullptr);
        for (size_t i = 0; i < rows.size(); i++) o->fItemStore->SetItem(int32_t(i), &rows[i]);
        return o;
    }
};

TEST_F(ItemFindTest, MessageQueriesAndTheHighWord) {
    auto* o = Listing(2, {Entry(0, 2, 9, 100), Entry(1, 4, 9, 200), Entry(2, 4, 0, 300, 5)});
    int16_t id;
    int32_t index;
    struct Case {
        uint32_t high, low, itemID;
        bool found;
        int32_t index;
    } cases[] = {
        {0, 100, 0, true, 0},    // a container entry matches whatever its high word
        {0, 200, 0, false, -1},  // a message entry only with high 0
        {9, 200, 0, true, 1},
        {0, 300, 5, true, 2},
        {0, 300, 6, false, 2},   // the message is found; the item id disagrees
    };
    for (auto& k : cases) {
        bool found = FindItemByIDs(o, &id, &index, 0, 0, k.high, k.low, k.itemID, 0, 0);
        EXPECT_EQ(found, k.found) << k.low << "/" << k.high;
        EXPECT_EQ(index, k.index) << k.low << "/" << k.high;
    }
}

TEST_F(ItemFindTest, ThreadQueryAnswersTheNewest) {
    MLItem a = Entry(0, 4, 0, 1, 0, 5), b = Entry(1, 4, 0, 2, 0, 9), c2 = Entry(2, 4, 0, 3, 0, 7);
    for (MLItem* m : {&a, &b, &c2}) Put64(m, 38, 1, 77);
    auto* o = Listing(2, {a, b, c2});
    int16_t id;
    int32_t index;
    EXPECT_TRUE(FindItemByIDs(o, &id, &index, 0, 0, 1, 0, 0, 77, 0));
    EXPECT_EQ(index, 1);
    EXPECT_FALSE(FindItemByIDs(o, &id, &index, 0, 0, 2, 0, 0, 77, 0));
}

TEST_F(ItemFindTest, HistoryOwnItemIdIsNotTheAnswer) {
    auto* o = Listing(13, {Entry(0, 4, 0, 1, 42)});
    MLItem::SetFieldLong(&o->fOwnItem, 40, 42);
    int16_t id;
    int32_t index;
    EXPECT_TRUE(FindItemByIDs(o, &id, &index, 0, 0, 0, 0, 42, 0, 0));
    EXPECT_EQ(index, 0);
    auto* folder = Listing(2, {Entry(0, 4, 0, 1, 42)});
    MLItem::SetFieldLong(&folder->fOwnItem, 40, 42);
    EXPECT_TRUE(FindItemByIDs(folder, &id, &index, 0, 0, 0, 0, 42, 0, 0));
    EXPECT_EQ(index, -1);
}

TEST_F(ItemFindTest, ExclusionsKindsAndIndexes) {
    MLItem gone = Entry(0, 4, 0, 0, 8);
    gone.itemFlags = 0x80;
    auto* o = Listing(2, {gone, Entry(5, 37, 0, 0, 9)});
    int16_t id;
    int32_t index;
    EXPECT_FALSE(FindItemByIDs(o, &id, &index, 0, 0x1, 0, 0, 8, 0, 0));
    EXPECT_TRUE(FindItemByIDs(o, &id, &index, 0, 0, 0, 0, 8, 0, 0));
    EXPECT_TRUE(FindItemByIDs(o, &id, &index, 4, 0, 0, 0, 9, 0, 0));
    EXPECT_EQ(index, 5);  // the entry's own index, not its row
    EXPECT_EQ(FindItemByIndex(o, 71, 5), nullptr);
    EXPECT_EQ(FindItemByIndex(o, 70, -1), &o->fOwnItem);
    ASSERT_NE(FindItemByIndex(o, 70, 5), nullptr);
    EXPECT_EQ(FindItemByIndex(o, 70, 5)->ObjType, 37);
    MLItem mk = Entry(0, 4, 0, 0);
    EXPECT_TRUE(ItemMatchesKind(&mk, 7));
    EXPECT_FALSE(ItemMatchesKind(&mk, 5));
    EXPECT_TRUE(ItemMatchesKind(&mk, 2));
}

TEST_F(ItemFindTest, NamesPreferLiveThenHiddenThenDeleted) {
    MLItem hidden = Entry(1, 4, 0, 0, 0, 3, "Report");
    uint8_t w[4] = {0x00, 0x08, 0, 0};
    MLItem::SetFieldData(&hidden, 51, 122, w, 4);
    auto* o = Listing(2, {Entry(0, 4, 0, 0, 0, 9, "Report", 0x10), hidden, Entry(2, 4, 0, 0, 0, 1, "report")});
    const uint8_t name[] = "\x06Report";
    int16_t id = 0;
    int32_t index = 0;
    EXPECT_TRUE(FindItemByName(o, name, &id, &index, 0, false, true));
    EXPECT_EQ(index, 2);  // the live one, case folded
    EXPECT_TRUE(FindItemByName(o, name, &id, &index, 0, true, true));
    EXPECT_EQ(index, 1);  // hidden before deleted
    EXPECT_TRUE(FindItemByName(o, name, &id, &index, 0x4, true, true));
    EXPECT_EQ(index, 0);
    EXPECT_FALSE(FindItemByName(o, name, &id, &index, 0x5, true, true));
}

TEST_F(ItemFindTest, ListDataByUID) {
    auto* o = Listing(2, {});
    MLItem m;
    m.Index = 3;
    m.UID = 0xBEEF;
    o->fListData = new CMessageListData(209, nullptr);
    o->fListData->SetItem(0, &m);
    int16_t id;
    int32_t index;
    EXPECT_TRUE(FindListDataItemByUID(o, 0xBEEF, &id, &index));
    EXPECT_EQ(id, 70);
    EXPECT_EQ(index, 3);
    EXPECT_FALSE(FindListDataItemByUID(o, 1, &id, &index));
}

}  // namespace
