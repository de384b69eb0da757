// The HTTP object cache: items filled by one task, found by name (and type), read under locks,
// flushed at once or when their last lock goes.
#include <gtest/gtest.h>

#include <string>

#include "http/object_cache.h"

namespace {

class ObjectCache : public ::testing::Test {
  protected:
    void TearDown() override { HTTPObjectCache::FlushAll(); }
};

HTTPObjCacheItem* Filled(const char* name, const std::string& bytes, const char* type = "text/plain") {
    HTTPObjCacheItem* item = HTTPObjectCache::FindOrCreate(name, type, 1);
    EXPECT_NE(item, nullptr);
    EXPECT_TRUE(HTTPObjectCache::AddData(item, bytes.data(), bytes.size(), 1));
    return item;
}

TEST_F(ObjectCache, AnItemIsFilledByOneTaskAndThenFoundByAll) {
    HTTPObjCacheItem* item = HTTPObjectCache::FindOrCreate("|A|B", "text/html", 7);
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->IsFilling());
    // While task 7 fills it, others do not find it; task 7 does.
    EXPECT_EQ(HTTPObjectCache::Find("|A|B", nullptr, nullptr, 8), nullptr);
    EXPECT_EQ(HTTPObjectCache::Find("|A|B", nullptr, nullptr, 7), item);
    EXPECT_EQ(HTTPObjectCache::FindOrCreate("|A|B", "text/html", 8), item);  // no second filler
    EXPECT_FALSE(HTTPObjectCache::AddData(item, "x", 1, 8));
    uint64_t size = 1;
    EXPECT_EQ(HTTPObjectCache::Lock(item, &size), nullptr);  // not filled yet
    EXPECT_EQ(size, 0u);
    ASSERT_TRUE(HTTPObjectCache::AddData(item, "hello", 5, 7));
    EXPECT_FALSE(item->IsFilling());
    EXPECT_FALSE(HTTPObjectCache::AddData(item, "again", 5, 7));  // filled once
    ZPErr err = -1;
    EXPECT_EQ(HTTPObjectCache::Find("|A|B", &err, nullptr, 8), item);
    EXPECT_EQ(HTTPObjectCache::Find("|A|B", nullptr, "text/html", 8), item);
    EXPECT_EQ(HTTPObjectCache::Find("|A|B", &err, "image/png", 8), nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(HTTPObjectCache::Find("|a|b", nullptr, nullptr, 8), nullptr);  // names are exact
    const uint8_t* data = HTTPObjectCache::Lock(item, &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), size), "hello");
    HTTPObjCacheItem* ref = item;
    HTTPObjectCache::UnLock(ref);
    EXPECT_EQ(ref, nullptr);
    EXPECT_EQ(item->locks, 0);
}

TEST_F(ObjectCache, NamesThatCannotBeKeptAreRefused) {
    EXPECT_EQ(HTTPObjectCache::FindOrCreate(nullptr, "text/plain", 1), nullptr);
    EXPECT_EQ(HTTPObjectCache::FindOrCreate("", "text/plain", 1), nullptr);
    std::string longest(HTTPObjectCache::kMaxName, 'x');
    EXPECT_NE(HTTPObjectCache::FindOrCreate(longest.c_str(), "text/plain", 1), nullptr);
    EXPECT_EQ(HTTPObjectCache::FindOrCreate((longest + "x").c_str(), "text/plain", 1), nullptr);
    EXPECT_EQ(HTTPObjectCache::Find("", nullptr, nullptr, 1), nullptr);
    EXPECT_EQ(HTTPObjectCache::Find(nullptr, nullptr, nullptr, 1), nullptr);
    // An item without bytes cannot be locked.
    HTTPObjCacheItem* empty = HTTPObjectCache::FindOrCreate("|EMPTY", "text/plain", 1);
    ASSERT_TRUE(HTTPObjectCache::AddData(empty, "", 0, 1));
    EXPECT_EQ(HTTPObjectCache::Lock(empty, nullptr), nullptr);
}

TEST_F(ObjectCache, AnItemFlushedWhileLockedGoesWithItsLastLock) {
    HTTPObjCacheItem* item = Filled("|PAGE", "old bytes");
    uint64_t size = 0;
    ASSERT_NE(HTTPObjectCache::Lock(item, &size), nullptr);
    ASSERT_NE(HTTPObjectCache::Lock(item, &size), nullptr);
    HTTPObjCacheItem* ref = item;
    HTTPObjectCache::FlushItem(ref);
    EXPECT_EQ(ref, nullptr);
    // Not found any more, not lockable, but its readers still read it.
    EXPECT_EQ(HTTPObjectCache::Find("|PAGE", nullptr, nullptr, 2), nullptr);
    EXPECT_EQ(HTTPObjectCache::Lock(item, &size), nullptr);
    EXPECT_EQ(item->data, "old bytes");
    EXPECT_EQ(HTTPObjectCache::Count(), 1u);
    HTTPObjCacheItem* reader = item;
    HTTPObjectCache::UnLock(reader);
    EXPECT_EQ(HTTPObjectCache::Count(), 1u);
    // A new item of the name while the old one is still read: both live, the old goes with its
    // last reader (AddressSanitizer sees a block freed twice or never).
    HTTPObjCacheItem* fresh = Filled("|PAGE", "new bytes");
    ASSERT_NE(fresh, item);
    EXPECT_EQ(HTTPObjectCache::Find("|PAGE", nullptr, nullptr, 2), fresh);
    EXPECT_EQ(item->data, "old bytes");
    reader = item;
    HTTPObjectCache::UnLock(reader);
    EXPECT_EQ(HTTPObjectCache::Count(), 1u);
    EXPECT_EQ(HTTPObjectCache::Find("|PAGE", nullptr, nullptr, 2), fresh);
}

TEST_F(ObjectCache, FlushesByResourceTypeAndWhole) {
    HTTPObjCacheItem* a = Filled("|A", "a");
    HTTPObjCacheItem* b = Filled("|B", "b");
    Filled("|C", "c");
    a->resType = 0x4D475346;
    b->resType = 0x4D475346;
    uint64_t size = 0;
    ASSERT_NE(HTTPObjectCache::Lock(b, &size), nullptr);
    HTTPObjectCache::FlushResourceType(0x4D475346);
    EXPECT_EQ(HTTPObjectCache::Find("|A", nullptr, nullptr, 2), nullptr);
    EXPECT_EQ(HTTPObjectCache::Find("|B", nullptr, nullptr, 2), nullptr);
    EXPECT_NE(HTTPObjectCache::Find("|C", nullptr, nullptr, 2), nullptr);
    EXPECT_EQ(HTTPObjectCache::Count(), 2u);  // b is still read
    HTTPObjectCache::UnLock(b);
    EXPECT_EQ(HTTPObjectCache::Count(), 1u);
    HTTPObjectCache::FlushAll();
    EXPECT_EQ(HTTPObjectCache::Count(), 0u);
}

}  // namespace

namespace {

// Bounded, the cache lets the items used least recently go when a new item takes it past its
// bound; an item being read stays, and so does the one just filled even when it alone is larger.
TEST_F(ObjectCache, ABoundLetsTheLeastRecentlyUsedItemsGo) {
    uint64_t before = HTTPObjectCache::ByteLimit();
    HTTPObjectCache::SetByteLimit(100);
    Filled("|A", std::string(40, 'a'));
    Filled("|B", std::string(40, 'b'));
    ASSERT_NE(HTTPObjectCache::Find("|A", nullptr, nullptr, 2), nullptr);  // A is used again
    Filled("|C", std::string(40, 'c'));                                     // 120 bytes: B goes
    EXPECT_EQ(HTTPObjectCache::Find("|B", nullptr, nullptr, 2), nullptr);
    EXPECT_NE(HTTPObjectCache::Find("|A", nullptr, nullptr, 2), nullptr);
    EXPECT_EQ(HTTPObjectCache::Bytes(), 80u);

    HTTPObjCacheItem* c = HTTPObjectCache::Find("|C", nullptr, nullptr, 2);
    uint64_t size = 0;
    ASSERT_NE(HTTPObjectCache::Lock(c, &size), nullptr);  // C is being read
    Filled("|D", std::string(150, 'd'));
    EXPECT_EQ(HTTPObjectCache::Find("|A", nullptr, nullptr, 2), nullptr);
    EXPECT_NE(HTTPObjectCache::Find("|C", nullptr, nullptr, 2), nullptr);
    EXPECT_NE(HTTPObjectCache::Find("|D", nullptr, nullptr, 2), nullptr);
    HTTPObjectCache::UnLock(c);
    HTTPObjectCache::SetByteLimit(before);
}

}  // namespace
