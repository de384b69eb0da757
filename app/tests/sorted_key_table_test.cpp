#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/sorted_key_table.h"
#include "cfg_test_util.h"
#include "charset/crc.h"

namespace {
struct Elem {
    char text[16];
    int n;
};
}  // namespace

TEST(SortedKeyTableTest, KeysAreCrc32) {
    // zlib's crc32 of "example.com".
    EXPECT_EQ(SortedKeyTable::KeyOf("example.com"), 0xb6fa4eb9u);
    EXPECT_EQ(SortedKeyTable::KeyOf(""), 0u);
}

TEST(SortedKeyTableTest, KeyOnlyAddFindAndTail) {
    SortedKeyTable t(0);
    std::vector<std::string> names;
    for (int i = 0; i < 40; i++) names.push_back("host" + std::to_string(i) + ".example");
    for (const auto& n : names) EXPECT_EQ(t.AddKey(n.c_str(), -1), 0) << n;
    EXPECT_EQ(t.AddKey("host3.example", -1), kCfgErrBadKey);   // duplicate
    EXPECT_EQ(t.AddKey("x", 0), kCfgErrBadKey);                // key-only table takes no index
    EXPECT_EQ(t.AddKey(nullptr, -1), kCfgErrBadKey);
    EXPECT_EQ(t.Finish(true), 0);
    EXPECT_EQ(t.SortedCount(), 40);
    EXPECT_EQ(t.KeyCapacity(), 40);
    // A key added after the sort is found through the unsorted tail.
    EXPECT_EQ(t.AddKey("late.example", -1), 0);
    EXPECT_EQ(t.KeyCount(), 41);
    EXPECT_EQ(t.SortedCount(), 40);
    for (const auto& n : names) {
        SortedKeyPair p;
        EXPECT_EQ(t.Lookup(n.c_str(), &p), nullptr);
        EXPECT_EQ(p.key, CalcCRC32(n.data(), n.size())) << n;
        EXPECT_EQ(p.index, -1);
    }
    SortedKeyPair p;
    t.Lookup("late.example", &p);
    EXPECT_NE(p.key, 0u);
    t.Lookup("absent.example", &p);
    EXPECT_EQ(p.key, 0u);
    EXPECT_EQ(p.index, -1);
}

TEST(SortedKeyTableTest, EmptyTextIsNeverFound) {
    SortedKeyTable t(0);
    EXPECT_EQ(t.AddKey("", -1), 0);
    SortedKeyPair p{1, 5};
    EXPECT_FALSE(t.FindKey(&(p = SortedKeyPair{0, -1})));
    t.Lookup("", &p);
    EXPECT_EQ(p.key, 0u);
}

TEST(SortedKeyTableTest, ElementsAndIndexChecks) {
    SortedKeyTable t(sizeof(Elem));
    for (int i = 0; i < 5; i++) {
        Elem e{};
        snprintf(e.text, sizeof e.text, "e%d", i);
        e.n = i * 7;
        EXPECT_EQ(t.AddDataAndKey(&e, e.text), 0);
    }
    EXPECT_EQ(t.AddKey("other", 5), kCfgErrBadKey);
    EXPECT_EQ(t.AddKey("other", -1), kCfgErrBadKey);
    EXPECT_EQ(t.AddData(nullptr), -1);
    t.Finish(true);
    for (int i = 0; i < 5; i++) {
        std::string k = "e" + std::to_string(i);
        const Elem* e = static_cast<const Elem*>(t.Lookup(k.c_str(), nullptr));
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->text, k.c_str());
        EXPECT_EQ(e->n, i * 7);
    }
    // A failed key after the element leaves the element stored without a key.
    Elem dup{};
    strcpy(dup.text, "e1");
    EXPECT_EQ(t.AddDataAndKey(&dup, "e1"), kCfgErrBadKey);
    EXPECT_EQ(t.DataCount(), 6);
    EXPECT_EQ(t.KeyCount(), 5);
    SortedKeyTable k0(0);
    EXPECT_EQ(k0.AddData(&dup), -1);
}

TEST(SortedKeyTableTest, CapacityGrowsByATenth) {
    SortedKeyTable t(0);
    std::vector<int> caps;
    for (int i = 0; i < 16; i++) {
        ASSERT_EQ(t.AddKey(("k" + std::to_string(i)).c_str(), -1), 0);
        if (caps.empty() || caps.back() != t.KeyCapacity()) caps.push_back(t.KeyCapacity());
    }
    EXPECT_EQ(caps, (std::vector<int>{10, 11, 12, 13, 14, 15, 16}));
}

TEST(SortedKeyTableTest, SortsEarlyWhenMostKeysAreUnsorted) {
    SortedKeyTable t(0);
    for (int i = 0; i < 10; i++) t.AddKey(("k" + std::to_string(i)).c_str(), -1);
    EXPECT_EQ(t.SortedCount(), 0);
    t.AddKey("k10", -1);
    EXPECT_EQ(t.SortedCount(), 11);
}

TEST(SortedKeyTableTest, CollidingTextsShareOneKey) {
    // "plumless" and "buckeroo" have the same CRC-32.
    ASSERT_EQ(CalcCRC32("plumless", 8), CalcCRC32("buckeroo", 8));
    SortedKeyTable t(sizeof(Elem));
    Elem a{};
    strcpy(a.text, "plumless");
    EXPECT_EQ(t.AddDataAndKey(&a, "plumless"), 0);
    Elem b{};
    strcpy(b.text, "buckeroo");
    EXPECT_EQ(t.AddDataAndKey(&b, "buckeroo"), kCfgErrBadKey);
    const Elem* e = static_cast<const Elem*>(t.Lookup("buckeroo", nullptr));
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "plumless");
}

TEST(SortedKeyTableTest, DumpShowsKeysAndTail) {
    SortedKeyTable t(0);
    t.AddKey("a", -1);
    t.Finish(true);
    t.AddKey("b", -1);
    StdoutCapture cap;
    t.Dump(nullptr, nullptr);
    std::string out = cap.Stop();
    EXPECT_NE(out.find("No data elements\n"), std::string::npos) << out;
    EXPECT_NE(out.find("***2 keys (1 sorted)***\n"), std::string::npos) << out;
    char line[64];
    snprintf(line, sizeof line, "Key %8.8X - no data stored\n", CalcCRC32("b", 1));
    EXPECT_NE(out.find(line), std::string::npos) << out;
}

TEST(SortedKeyTableTest, GrowsAfterShrinkToFewEntries) {
    // Finish shrinks the stores to their counts; a later add must still find room.
    SortedKeyTable t(sizeof(Elem));
    for (int i = 0; i < 3; i++) {
        Elem e{};
        snprintf(e.text, sizeof e.text, "s%d", i);
        ASSERT_EQ(t.AddDataAndKey(&e, e.text), 0);
    }
    ASSERT_EQ(t.Finish(true), 0);
    EXPECT_EQ(t.DataCapacity(), 3);
    for (int i = 3; i < 30; i++) {
        Elem e{};
        snprintf(e.text, sizeof e.text, "s%d", i);
        ASSERT_EQ(t.AddDataAndKey(&e, e.text), 0);
    }
    for (int i = 0; i < 30; i++) {
        std::string k = "s" + std::to_string(i);
        const Elem* e = static_cast<const Elem*>(t.Lookup(k.c_str(), nullptr));
        ASSERT_NE(e, nullptr) << k;
        EXPECT_STREQ(e->text, k.c_str());
    }
}
