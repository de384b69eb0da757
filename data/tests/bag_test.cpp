// The keyed value bag: order by key, inline and owned data, auto-numbered ids, walks and shifts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/bag.h"

namespace {

tBagEntry Entry(int32_t id, int32_t index, int16_t kind, const std::string& data) {
    tBagEntry e;
    EXPECT_TRUE(e.Set(id, index, kind, data.data(), int32_t(data.size())));
    return e;
}

std::vector<std::string> Keys(const CBag& bag) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < bag.Count(); i++) {
        const tBagEntry* e = bag.EntryAt(i);
        out.push_back(std::to_string(e->id) + "/" + std::to_string(e->index) + "/" + std::to_string(e->kind));
    }
    return out;
}

TEST(BagTest, EntriesStaySortedByIdIndexAndKind) {
    CBag bag;
    struct Key {
        int32_t id, index;
        int16_t kind;
    } keys[] = {{5, 2, 0}, {5, 1, 7}, {-3, 0, 0}, {5, 1, 0}, {200, 0, 14}, {5, 1, -2}, {0, 9, 0}};
    for (const Key& k : keys) {
        tBagEntry e = Entry(k.id, k.index, k.kind, "v");
        ASSERT_TRUE(bag.Add(e));
        e.FreeData();
    }
    std::vector<std::string> expected = {"-3/0/0", "0/9/0", "5/1/-2", "5/1/0", "5/1/7", "5/2/0", "200/0/14"};
    EXPECT_EQ(expected, Keys(bag));
    EXPECT_EQ(2, bag.LowerBound(5, 1, -100));
    EXPECT_EQ(7, bag.LowerBound(300, 0, 0));
    EXPECT_EQ(0, bag.LowerBound(-10, 0, 0));
}

TEST(BagTest, SameKeyTwiceKeepsOneEntryWithTheSecondValue) {
    CBag bag;
    ASSERT_TRUE(bag.SetData(10, 1, "first", 5));
    ASSERT_TRUE(bag.SetData(10, 1, "second", 6));
    tBagEntry e = Entry(10, 1, 0, "third");
    ASSERT_TRUE(bag.Add(e));
    e.FreeData();
    EXPECT_EQ(1, bag.Count());
    int32_t size = 0;
    const uint8_t* d = bag.GetData(10, 1, &size);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ("third", std::string(reinterpret_cast<const char*>(d), size_t(size)));
}

TEST(BagTest, AutoNumberedIdsOpenRunsAfterEveryIndexGiven) {
    CBag bag;
    for (int32_t index : {0, 1, 0, 1}) ASSERT_TRUE(bag.SetInt(13400, index, index, 14));
    ASSERT_TRUE(bag.SetInt(13405, 0, 1, 14));
    ASSERT_TRUE(bag.SetInt(13400, 0, 2, 14));
    std::vector<std::string> expected = {"13400/0/14", "13400/1/14", "13400/2/14", "13400/3/14", "13400/4/14",
                                         "13405/0/14"};
    EXPECT_EQ(expected, Keys(bag));
    // Ids just outside the range keep their indexes.
    ASSERT_TRUE(bag.SetInt(13399, 0, 1, 14));
    ASSERT_TRUE(bag.SetInt(13411, 3, 1, 14));
    EXPECT_NE(nullptr, bag.Find(13399, 0, 14));
    EXPECT_NE(nullptr, bag.Find(13411, 3, 14));
    // Clear keeps the numbering state.
    bag.Clear();
    ASSERT_TRUE(bag.SetInt(13400, 0, 9, 14));
    EXPECT_EQ(std::vector<std::string>{"13400/5/14"}, Keys(bag));
}

TEST(BagTest, DataUpTo48BytesStaysInline) {
    CBag bag;
    std::string small(48, 's'), big(49, 'b'), bigger(500, 'c');
    ASSERT_TRUE(bag.SetData(1, 0, small.data(), 48));
    ASSERT_TRUE(bag.SetData(2, 0, big.data(), 49));
    EXPECT_EQ(0, bag.Find(1, 0, 0)->flags & 1);
    EXPECT_EQ(1, bag.Find(2, 0, 0)->flags & 1);
    int32_t size = 0;
    EXPECT_EQ(big, std::string(reinterpret_cast<const char*>(bag.GetData(2, 0, &size)), 49));
    // Overwriting an owned block frees it and takes the new data (run under ASan to see leaks).
    ASSERT_TRUE(bag.SetData(2, 0, bigger.data(), 500));
    const uint8_t* d = bag.GetData(2, 0, &size);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(bigger, std::string(reinterpret_cast<const char*>(d), size_t(size)));
    ASSERT_TRUE(bag.SetData(2, 0, "x", 1));
    EXPECT_EQ(0, bag.Find(2, 0, 0)->flags & 1);
    ASSERT_TRUE(bag.SetData(3, 0, big.data(), 49));
    bag.Remove(bag.Find(3, 0, 0));
    EXPECT_EQ(nullptr, bag.Find(3, 0, 0));
    EXPECT_EQ(2, bag.Count());
    ASSERT_TRUE(bag.SetData(4, 0, bigger.data(), 500));
}

TEST(BagTest, KindsAreMatchedAsAsked) {
    CBag bag;
    ASSERT_TRUE(bag.SetInt(7, 1, 1234, 14));
    int32_t size = 0;
    EXPECT_EQ(nullptr, bag.GetData(7, 1, &size)) << "GetData wants kind 0";
    int16_t kind = 0;
    const uint8_t* d = bag.GetDataAnyKind(7, 1, &size, &kind);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(14, kind);
    EXPECT_EQ(4, size);
    int32_t v = 0;
    EXPECT_TRUE(bag.GetInt(7, 1, &v, 14));
    EXPECT_EQ(1234, v);
    EXPECT_TRUE(bag.GetInt(7, 1, &v, -1));
    ASSERT_TRUE(bag.SetData(8, 1, "abcd", 4));
    EXPECT_FALSE(bag.GetInt(8, 1, &v, 0)) << "kind 0 is not an integer kind";
    EXPECT_FALSE(bag.GetInt(8, 1, &v, -1));
    for (int16_t k : {7, 14, 114, 132, 133}) {
        ASSERT_TRUE(bag.SetInt(9, k, -k, k));
        EXPECT_TRUE(bag.GetInt(9, k, &v, k)) << k;
        EXPECT_EQ(-k, v);
    }
    ASSERT_TRUE(bag.SetDataOfKind(9, 200, 101, "abcd", 4));
    EXPECT_FALSE(bag.GetInt(9, 200, &v, 101));
    EXPECT_NE(nullptr, bag.GetDataOfKind(9, 200, &size, 101));
    EXPECT_EQ(nullptr, bag.GetDataOfKind(9, 200, &size, 102));
}

TEST(BagTest, KeepFlagLeavesExistingEntries) {
    CBag bag;
    ASSERT_TRUE(bag.SetInt(50, 0, 1, 14));
    bag.keep = 1;
    EXPECT_TRUE(bag.SetInt(50, 0, 2, 14));
    int32_t v = 0;
    ASSERT_TRUE(bag.GetInt(50, 0, &v, 14));
    EXPECT_EQ(1, v);
    EXPECT_TRUE(bag.SetInt(51, 0, 2, 14)) << "new entries are still added";
    EXPECT_EQ(2, bag.Count());
}

TEST(BagTest, WalksAndIndexShifts) {
    CBag bag;
    for (int32_t id : {1, 2, 3})
        for (int32_t index = 0; index < 3; index++) ASSERT_TRUE(bag.SetInt(id, index, id * 10 + index, 14));
    std::vector<int32_t> seen;
    auto collect = [](tBagEntry* e, void* ctx) {
        int32_t v = 0;
        e->GetInt(&v);
        static_cast<std::vector<int32_t>*>(ctx)->push_back(v);
        return v != 21;  // stop after 21
    };
    bag.ForEachEntry(collect, false, &seen);
    EXPECT_EQ((std::vector<int32_t>{10, 11, 12, 20, 21}), seen);
    seen.clear();
    bag.ForEachEntry(collect, true, &seen);
    EXPECT_EQ((std::vector<int32_t>{32, 31, 30, 22, 21}), seen);
    seen.clear();
    bag.ForEachFrom(collect, false, 2, 2, 14, &seen);
    EXPECT_EQ((std::vector<int32_t>{22, 30, 31, 32}), seen);
    seen.clear();
    bag.ForEachFrom(collect, true, 2, 2, 14, &seen);
    EXPECT_EQ((std::vector<int32_t>{21}), seen);
    seen.clear();
    bag.ForEachFrom(collect, false, 9, 0, 0, &seen);
    EXPECT_TRUE(seen.empty());

    bag.ShiftIndicesUp(2, 1, 0);
    EXPECT_EQ(nullptr, bag.Find(2, 1, 14));
    EXPECT_NE(nullptr, bag.Find(2, 3, 14));
    EXPECT_NE(nullptr, bag.Find(3, 0, 14)) << "other ids keep their indexes";
    // At the end of the array the shift stops there.
    bag.ShiftIndicesUp(3, 1, 0);
    EXPECT_NE(nullptr, bag.Find(3, 3, 14));
    EXPECT_EQ(nullptr, bag.Find(3, 1, 14));
    bag.ShiftIndicesDown(3, 2, 0);
    EXPECT_NE(nullptr, bag.Find(3, 1, 14));
    EXPECT_NE(nullptr, bag.Find(3, 2, 14));
    EXPECT_EQ(9, bag.Count());
}

TEST(BagTest, RemoveIgnoresForeignPointersAndRemoveAllTakesEveryKind) {
    CBag bag;
    ASSERT_TRUE(bag.SetInt(4, 0, 1, 14));
    ASSERT_TRUE(bag.SetData(4, 0, "x", 1));
    ASSERT_TRUE(bag.SetInt(5, 0, 1, 14));
    tBagEntry outside = Entry(4, 0, 0, "x");
    bag.Remove(&outside);
    bag.Remove(nullptr);
    EXPECT_EQ(3, bag.Count());
    outside.FreeData();
    bag.RemoveAll(4, 0, -1);
    EXPECT_EQ(1, bag.Count());
    EXPECT_NE(nullptr, bag.Find(5, 0, 14));
}

TEST(BagTest, GrowsBeyondSixteenEntries) {
    CBag bag;
    for (int32_t i = 99; i >= 0; i--) ASSERT_TRUE(bag.SetInt(1, i, i, 14));
    EXPECT_EQ(100, bag.Count());
    EXPECT_EQ(112, bag.capacity);
    for (int32_t i = 0; i < 100; i++) {
        int32_t v = -1;
        ASSERT_TRUE(bag.GetInt(1, i, &v, 14));
        EXPECT_EQ(i, v);
        EXPECT_EQ(i, bag.EntryAt(i)->index);
    }
}

}  // namespace

TEST(BagTest, AddingAnEntryOfTheBagItselfCopiesItsValue) {
    CBag bag;
    uint8_t big[100];
    for (int i = 0; i < 100; i++) big[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_TRUE(bag.SetData(kBagAutoFirst, 0, big, 100));
    for (int32_t i = 1; i < 16; i++) ASSERT_TRUE(bag.SetInt(1, i, i, 14));
    ASSERT_EQ(16, bag.Count());
    ASSERT_EQ(16, bag.capacity);
    const tBagEntry* own = bag.EntryAt(15);
    ASSERT_EQ(kBagAutoFirst, own->id);
    // Numbered anew, it is a new entry: the array its value lies in grows and moves.
    ASSERT_TRUE(bag.Add(*own));
    EXPECT_EQ(17, bag.Count());
    for (int32_t index : {0, 1}) {
        int32_t size = 0;
        const uint8_t* d = bag.GetData(kBagAutoFirst, index, &size);
        ASSERT_NE(nullptr, d) << index;
        ASSERT_EQ(100, size);
        EXPECT_EQ(0, std::memcmp(d, big, 100)) << index;
    }
    // The same key over itself keeps the value.
    ASSERT_TRUE(bag.Add(*bag.EntryAt(0)));
    EXPECT_EQ(17, bag.Count());
    int32_t v = -1;
    ASSERT_TRUE(bag.GetInt(1, 1, &v, 14));
    EXPECT_EQ(1, v);
    // A numbered entry given again goes on after the run it opened.
    ASSERT_TRUE(bag.Add(*bag.EntryAt(16)));
    EXPECT_EQ(18, bag.Count());
    int32_t size = 0;
    const uint8_t* d = bag.GetData(kBagAutoFirst, 2, &size);
    ASSERT_NE(nullptr, d);
    ASSERT_EQ(100, size);
    EXPECT_EQ(0, std::memcmp(d, big, 100));
}
