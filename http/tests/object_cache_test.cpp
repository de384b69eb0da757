// The HTTP object cache: items filled by one task, found by name (and type), read under locks,
// flushed at once or when their last lock goes.
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>

#include "http/object_cache.h"
#include "zp/zp_texthash.h"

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

// The idle task's check, run while no connection is open: the items no connection can still be
// working on and the damaged ones go; sound ones stay, stale read locks cleared.
TEST_F(ObjectCache, TheIntegrityCheckDropsBadItemsAndKeepsSoundOnes) {
    struct Case {
        const char* name;
        void (*plant)(const char* name);
        bool kept;
    };
    const Case cases[] = {
        {"|sound", [](const char* n) { Filled(n, "fine"); }, true},
        {"|half-filled", [](const char* n) { ASSERT_NE(HTTPObjectCache::FindOrCreate(n, "text/plain", 9), nullptr); },
         false},
        {"|flushed-while-read",
         [](const char* n) {
             HTTPObjCacheItem* item = Filled(n, "read");
             ASSERT_NE(HTTPObjectCache::Lock(item, nullptr), nullptr);
             HTTPObjectCache::FlushItem(item);  // stays until its reader's unlock, which never comes
         },
         false},
        {"|changed-after-filling", [](const char* n) { Filled(n, "original")->data[3] = 'X'; }, false},
        {"|shortened-after-filling", [](const char* n) { Filled(n, "original")->data.resize(2); }, false},
        {"|stale-lock",
         [](const char* n) { ASSERT_NE(HTTPObjectCache::Lock(Filled(n, "locked"), nullptr), nullptr); }, true},
    };
    for (const Case& c : cases) c.plant(c.name);
    ASSERT_EQ(HTTPObjectCache::Count(), std::size(cases));

    // An open connection may be filling or reading any of them: the check does nothing.
    size_t dropped = 99;
    EXPECT_FALSE(HTTPObjectCache::CheckIntegrity(1, &dropped));
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(HTTPObjectCache::Count(), std::size(cases));

    EXPECT_TRUE(HTTPObjectCache::CheckIntegrity(0, &dropped));
    size_t bad = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPObjCacheItem* item = HTTPObjectCache::Find(c.name, nullptr, nullptr, 5);
        EXPECT_EQ(item != nullptr, c.kept);
        if (item) {
            EXPECT_EQ(item->locks, 0);
            uint64_t size = 0;
            const uint8_t* data = HTTPObjectCache::Lock(item, &size);
            ASSERT_NE(data, nullptr);
            HTTPObjectCache::UnLock(item);
        }
        bad += c.kept ? 0 : 1;
    }
    EXPECT_EQ(dropped, bad);
    EXPECT_EQ(HTTPObjectCache::Count(), std::size(cases) - bad);

    // Once dropped, the half-filled name is free for a new filler.
    HTTPObjCacheItem* again = HTTPObjectCache::FindOrCreate("|half-filled", "text/plain", 4);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(HTTPObjectCache::AddData(again, "new", 3, 4));
    EXPECT_TRUE(HTTPObjectCache::CheckIntegrity(0, &dropped));
    EXPECT_EQ(dropped, 0u);
}

// Outside a test that opens connections, the module counts none: the idle task's pass checks.
TEST_F(ObjectCache, TheIdleMaintenanceRunsTheCheckWithNoConnectionOpen) {
    ASSERT_NE(HTTPObjectCache::FindOrCreate("|left", "text/plain", 3), nullptr);
    Filled("|kept", "ok");
    EXPECT_TRUE(HTTPCacheMaintenance());
    EXPECT_EQ(HTTPObjectCache::Find("|left", nullptr, nullptr, 3), nullptr);
    EXPECT_NE(HTTPObjectCache::Find("|kept", nullptr, nullptr, 3), nullptr);
}

namespace {

// Every name lands in the bag its prefix chooses, under the name the bag keeps.
TEST_F(ObjectCache, NamesChooseTheirBagByPrefix) {
    struct Row {
        const char* name;
        uint32_t kind;
        const char* bag;
        const char* item;
    };
    const Row rows[] = {
        {"/ICONS/Folder.gif", 1, "", "Folder.gif"},
        {"/pictures/a/b.png", 2, "", "a/b.png"},
        {"/Sounds/ding.wav", 3, "", "ding.wav"},
        {"|OverrideResources|x#00000001", 6, "", "x#00000001"},
        {"|/1:12|WWW|Images|logo.png", 4, "", "logo.png"},
        {"|/1:12|www|ClientDownloads|setup.exe", 5, "", "setup.exe"},
        {"|Message-ID-Bag|<a@b>", 7, "", "<a@b>"},
        {"|Client-ID-Bag|42", 8, "", "42"},
        {"|/1:12|WWW|template sets|Classic|page.html", 9, "Classic", "page.html"},
        {"|/1:12|www|template sets|Classic", 9, "Classic", ""},
        {"|/1:17|Calendar|view.html", 10, "Calendar", "view.html"},
        {"|~jane|index.html", 12, "", "|~jane|index.html"},
        {"|/1:12|WWW|PUB|A.HTML", 11, "PUB", "A.HTML"},
        {"|/1:12|WWW|LOGO.PNG", 13, "", "LOGO.PNG"},
        {"|elsewhere|thing", 0, "", "|elsewhere|thing"},
        {"plain", 0, "", "plain"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const char* itemName = nullptr;
        HTTPCacheBag* bag = HTTPObjectCache::PickBag(r.name, true, &itemName);
        ASSERT_NE(bag, nullptr);
        EXPECT_EQ(bag->kind, r.kind);
        EXPECT_EQ(bag->name, r.bag);
        EXPECT_STREQ(itemName, r.item);
        HTTPObjCacheItem* item = Filled(r.name, "x");
        EXPECT_EQ(item->bag, bag);
        EXPECT_EQ(item->nameHash, HTTPObjectCache::HashName(r.item));
    }
    // Bag names compare without regard to case; a bag name keeps 63 characters.
    EXPECT_EQ(HTTPObjectCache::PickBag("|/1:12|www|template sets|CLASSIC|other", false),
              HTTPObjectCache::PickBag("|/1:12|WWW|template sets|Classic|page.html", false));
    std::string longSet = "|/1:12|www|template sets|" + std::string(100, 's') + "|p";
    EXPECT_EQ(HTTPObjectCache::PickBag(longSet.c_str(), true)->name.size(), 63u);
    EXPECT_EQ(HTTPObjectCache::PickBag("|/1:12|WWW|nosuchsite|x", false), nullptr);
    EXPECT_EQ(HTTPObjectCache::PickBag(nullptr, true), nullptr);
}

// Names that share their hash (the same first 255 characters after the prefix, or a case
// difference) stay separate items: lookups compare the whole name.
TEST_F(ObjectCache, NamesOfOneHashAreStillDifferentItems) {
    std::string base = "|/1:12|WWW|PUB|" + std::string(HTTPObjectCache::kMaxName - 20, 'n');
    const std::string names[] = {base + "1", base + "2", "|/1:12|WWW|PUB|Case.html", "|/1:12|WWW|PUB|case.HTML"};
    EXPECT_EQ(HTTPObjectCache::HashName(names[0].c_str() + 15), HTTPObjectCache::HashName(names[1].c_str() + 15));
    EXPECT_EQ(HTTPObjectCache::HashName("Case.html"), HTTPObjectCache::HashName("case.HTML"));
    for (const std::string& n : names) Filled(n.c_str(), "bytes of " + n.substr(n.size() - 4));
    for (const std::string& n : names) {
        SCOPED_TRACE(n.substr(n.size() - 10));
        HTTPObjCacheItem* item = HTTPObjectCache::Find(n.c_str(), nullptr, nullptr, 2);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->name, n);
        EXPECT_EQ(item->data, "bytes of " + n.substr(n.size() - 4));
    }
}

// Only the filling task changes an item; another task's call changes nothing, the filler's call
// on its own locked item ends the filling and marks the item for flushing.
TEST_F(ObjectCache, OnlyTheFillerFillsAndNeverALockedItem) {
    enum Situation { kNotFilling, kOtherTask, kLockedByFiller };
    struct Op {
        const char* name;
        bool (*call)(HTTPObjCacheItem* item, uint64_t task);
    };
    const Op ops[] = {
        {"SetUID", [](HTTPObjCacheItem* i, uint64_t t) { return i->SetUID(77, t); }},
        {"NotSharable", [](HTTPObjCacheItem* i, uint64_t t) { return i->NotSharable(t); }},
        {"SetHomePage", [](HTTPObjCacheItem* i, uint64_t t) { return i->SetHomePage(true, false, t); }},
        {"Stub", [](HTTPObjCacheItem* i, uint64_t t) { return i->Stub(t); }},
        {"EndFilling", [](HTTPObjCacheItem* i, uint64_t t) { return i->EndFilling(t); }},
        {"AddData", [](HTTPObjCacheItem* i, uint64_t t) { return HTTPObjectCache::AddData(i, "new", 3, t); }},
        {"AllocateSpace", [](HTTPObjCacheItem* i, uint64_t t) { return HTTPObjectCache::AllocateSpace(i, 64, t); }},
        {"AppendData", [](HTTPObjCacheItem* i, uint64_t t) { return HTTPObjectCache::AppendData(i, "more", 4, t); }},
        {"TrimAllocation", [](HTTPObjCacheItem* i, uint64_t t) { return HTTPObjectCache::TrimAllocation(i, t); }},
    };
    constexpr uint64_t kFiller = 10, kOther = 11;
    for (const Op& op : ops)
        for (Situation situation : {kNotFilling, kOtherTask, kLockedByFiller}) {
            SCOPED_TRACE(std::string(op.name) + " situation " + std::to_string(int(situation)));
            HTTPObjCacheItem* item = HTTPObjectCache::FindOrCreate("|/1:12|WWW|PUB|owned.html", "text/html", kFiller);
            ASSERT_NE(item, nullptr);
            ASSERT_TRUE(HTTPObjectCache::AllocateSpace(item, 8, kFiller));
            ASSERT_TRUE(HTTPObjectCache::AppendData(item, "old", 3, kFiller));
            if (situation == kNotFilling) ASSERT_TRUE(HTTPObjectCache::TrimAllocation(item, kFiller));
            if (situation == kLockedByFiller) {
                // The filler reads its own half item through a lock it should not have taken.
                item->fillingTask = 0;
                ASSERT_NE(HTTPObjectCache::Lock(item, nullptr), nullptr);
                item->fillingTask = kFiller;
            }
            const uint64_t space = item->space;
            EXPECT_FALSE(op.call(item, situation == kOtherTask ? kOther : kFiller));
            EXPECT_EQ(item->data, "old");
            EXPECT_EQ(item->space, space);
            EXPECT_EQ(item->uid, 0u);
            EXPECT_TRUE(item->sharable);
            EXPECT_FALSE(item->IsStub());
            if (situation == kOtherTask) {
                EXPECT_EQ(item->fillingTask, kFiller);
                EXPECT_FALSE(item->flush);
            } else {
                EXPECT_FALSE(item->IsFilling());
                EXPECT_EQ(item->flush, situation == kLockedByFiller);
            }
            if (situation == kLockedByFiller) {
                HTTPObjCacheItem* ref = item;
                HTTPObjectCache::UnLock(ref);  // the marked item goes with its lock
                EXPECT_EQ(HTTPObjectCache::Count(), 0u);
            }
            HTTPObjectCache::FlushAll();
            ASSERT_EQ(HTTPObjectCache::Count(), 0u);
        }
}

// Filling in pieces: a reservation, appends within and beyond it, and the cut to the fill.
TEST_F(ObjectCache, FillingInPiecesEndsWithTheFillAndItsCheckValue) {
    std::string bytes(7000, '\0');
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = char('a' + i % 26);
    HTTPObjCacheItem* item = HTTPObjectCache::FindOrCreate("|/1:12|WWW|PUB|big.bin", "application/octet-stream", 3);
    ASSERT_TRUE(HTTPObjectCache::AllocateSpace(item, 10000, 3));
    EXPECT_EQ(HTTPObjectCache::Bytes(), 10000u);  // the reservation counts
    ASSERT_TRUE(HTTPObjectCache::AppendData(item, bytes.data(), 4000, 3));
    EXPECT_EQ(HTTPObjectCache::Find("|/1:12|WWW|PUB|big.bin", nullptr, nullptr, 4), nullptr);  // half an item
    ASSERT_TRUE(HTTPObjectCache::AppendData(item, bytes.data() + 4000, 3000, 3));
    EXPECT_FALSE(HTTPObjectCache::AppendData(item, "", 0, 3));  // nothing to append
    ASSERT_TRUE(HTTPObjectCache::TrimAllocation(item, 3));
    EXPECT_FALSE(item->IsFilling());
    EXPECT_EQ(item->space, 7000u);
    EXPECT_EQ(item->FillSize(), 7000u);
    EXPECT_EQ(item->checkValue, HashBytes(bytes.data(), bytes.size(), 0xFFFFFFFF));
    EXPECT_EQ(HTTPObjectCache::Bytes(), 7000u);
    // Appends beyond the reservation grow it by what did not fit.
    HTTPObjCacheItem* grown = HTTPObjectCache::FindOrCreate("|/1:12|WWW|PUB|grown.bin", nullptr, 3);
    ASSERT_TRUE(HTTPObjectCache::AllocateSpace(grown, 10, 3));
    ASSERT_TRUE(HTTPObjectCache::AppendData(grown, bytes.data(), 25, 3));
    EXPECT_EQ(grown->space, 25u);
    ASSERT_TRUE(HTTPObjectCache::TrimAllocation(grown, 3));
    uint64_t size = 0;
    const uint8_t* data = HTTPObjectCache::Lock(HTTPObjectCache::Find("|/1:12|WWW|PUB|grown.bin", nullptr, nullptr, 4), &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), size), bytes.substr(0, 25));
    // The reader lets go by the bytes it was handed.
    HTTPObjectCache::UnLockData(data);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(grown->locks, 0);
}

// A stub remembers that a lookup found nothing: it is found without a type, never with one, costs
// a fixed amount toward the bound, and there are never more than the stub limit of them.
TEST_F(ObjectCache, StubsAreFoundCountedAndBounded) {
    HTTPObjCacheItem* item = HTTPObjectCache::FindOrCreate("/Icons/missing.gif", nullptr, 5);
    HTTPObjectCache::UnLockStub(item, 5);
    EXPECT_EQ(item, nullptr);
    HTTPObjCacheItem* stub = HTTPObjectCache::Find("/icons/missing.gif", nullptr, nullptr, 6);
    EXPECT_EQ(stub, nullptr);  // names are exact
    stub = HTTPObjectCache::Find("/Icons/missing.gif", nullptr, nullptr, 6);
    ASSERT_NE(stub, nullptr);
    EXPECT_TRUE(stub->IsStub());
    EXPECT_EQ(HTTPObjectCache::Find("/Icons/missing.gif", nullptr, "image/gif", 6), nullptr);
    EXPECT_EQ(HTTPObjectCache::Lock(stub, nullptr), nullptr);
    EXPECT_EQ(HTTPObjectCache::Bytes(), HTTPObjectCache::kStubCost);
    EXPECT_EQ(HTTPObjectCache::StubCount(), 1u);
    // An item with data is never stubbed; it goes instead.
    HTTPObjCacheItem* full = HTTPObjectCache::FindOrCreate("/Icons/full.gif", nullptr, 5);
    ASSERT_TRUE(HTTPObjectCache::AppendData(full, "GIF89a", 6, 5));
    EXPECT_FALSE(full->Stub(5));
    EXPECT_TRUE(full->flush);
    EXPECT_EQ(HTTPObjectCache::Find("/Icons/full.gif", nullptr, nullptr, 6), nullptr);
    // Rule reloads flush the stubs and nothing else.
    Filled("/Icons/real.gif", "GIF89a", "image/gif");
    HTTPObjectCache::FlushStubs();
    EXPECT_EQ(HTTPObjectCache::Find("/Icons/missing.gif", nullptr, nullptr, 6), nullptr);
    EXPECT_NE(HTTPObjectCache::Find("/Icons/real.gif", nullptr, nullptr, 6), nullptr);
    EXPECT_EQ(HTTPObjectCache::StubCount(), 0u);
}

// Names chosen by requests (an icon path, a template override) come in their hundred thousands:
// the stubs they leave stay within the bound and the stub limit, and the newest stay.
TEST_F(ObjectCache, AHundredThousandStubNamesStayWithinTheBound) {
    const uint64_t bound = HTTPObjectCache::ByteLimit();
    const size_t stubs = HTTPObjectCache::StubLimit();
    struct Row {
        uint64_t limit;
        size_t stubLimit;
    };
    for (Row row : {Row{1 << 20, 100000}, Row{0, 2000}, Row{64 << 10, 50}}) {
        SCOPED_TRACE(std::to_string(row.limit) + " bytes, " + std::to_string(row.stubLimit) + " stubs");
        HTTPObjectCache::SetByteLimit(row.limit);
        HTTPObjectCache::SetStubLimit(row.stubLimit);
        Filled("|/1:12|WWW|PUB|kept.html", std::string(1000, 'k'));
        std::string last;
        for (int i = 0; i < 100000; i++) {
            last = "/Icons/" + std::to_string(i) + ".gif";
            HTTPObjCacheItem* item = HTTPObjectCache::FindOrCreate(last.c_str(), nullptr, 9);
            ASSERT_NE(item, nullptr);
            HTTPObjectCache::UnLockStub(item, 9);
            if (row.limit) ASSERT_LE(HTTPObjectCache::Bytes(), row.limit);
            ASSERT_LE(HTTPObjectCache::StubCount(), row.stubLimit);
        }
        EXPECT_LE(HTTPObjectCache::Count(), row.stubLimit + 1);
        EXPECT_NE(HTTPObjectCache::Find(last.c_str(), nullptr, nullptr, 2), nullptr);
        EXPECT_EQ(HTTPObjectCache::Find("/Icons/0.gif", nullptr, nullptr, 2), nullptr);
        HTTPObjectCache::FlushAll();
        EXPECT_EQ(HTTPObjectCache::Bytes(), 0u);
        EXPECT_EQ(HTTPObjectCache::StubCount(), 0u);
    }
    HTTPObjectCache::SetByteLimit(bound);
    HTTPObjectCache::SetStubLimit(stubs);
}

// A change notice names an object: its items go (those being read when their last reader lets
// go), the pages that include it get a new date, other items stay.
TEST_F(ObjectCache, AChangeNoticeFlushesTheObjectAndDatesThePagesIncludingIt) {
    HTTPObjCacheItem* file = HTTPObjectCache::FindOrCreate("|/1:12|WWW|PUB|logo.png", "image/png", 4);
    ASSERT_TRUE(file->SetUID(0x1234, 4));
    ASSERT_TRUE(HTTPObjectCache::AddData(file, "PNG", 3, 4));
    HTTPObjCacheItem* page = HTTPObjectCache::FindOrCreate("|/1:12|WWW|PUB|index.html", "text/html", 4);
    page->AddChildUID(0x1234);
    page->AddChildUID(0x1234);
    page->AddChildUID(0);
    EXPECT_EQ(page->childUIDs.size(), 1u);
    page->modDate = 100;
    ASSERT_TRUE(HTTPObjectCache::AddData(page, "<img>", 5, 4));
    page->AddChildUID(0x1234);  // AddData starts the page's list afresh; its run time adds it again
    Filled("|/1:12|WWW|PUB|other.html", "other");
    // Ten readers hold the file.
    HTTPObjCacheItem* readers[10];
    for (HTTPObjCacheItem*& r : readers) {
        r = HTTPObjectCache::Find("|/1:12|WWW|PUB|logo.png", nullptr, nullptr, 5);
        ASSERT_NE(HTTPObjectCache::Lock(r, nullptr), nullptr);
    }
    HTTPObjectCache::FlushID(0);           // only logs
    HTTPObjectCache::FlushID(0xDEADBEEF);  // nothing cached has it
    EXPECT_EQ(HTTPObjectCache::Count(), 3u);
    HTTPObjectCache::FlushID(0x1234);
    EXPECT_EQ(HTTPObjectCache::Find("|/1:12|WWW|PUB|logo.png", nullptr, nullptr, 5), nullptr);
    EXPECT_GT(page->modDate, 1000000000u);
    EXPECT_NE(HTTPObjectCache::Find("|/1:12|WWW|PUB|other.html", nullptr, nullptr, 5), nullptr);
    // A new filler may fill the name while the readers still read the old bytes.
    HTTPObjCacheItem* fresh = Filled("|/1:12|WWW|PUB|logo.png", "PNG2", "image/png");
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(readers[i]->data, "PNG");
        HTTPObjectCache::UnLock(readers[i]);
        EXPECT_EQ(HTTPObjectCache::Count(), i < 9 ? 4u : 3u);
    }
    EXPECT_EQ(HTTPObjectCache::Find("|/1:12|WWW|PUB|logo.png", nullptr, nullptr, 5), fresh);
}

// Over the bound, idle items go from the site bags first and, within a bag, the least recently
// used first; the Temporary bag's go last; items in use and the one just filled stay.
TEST_F(ObjectCache, EvictionTakesSitesFirstAndTheOldestFirst) {
    const uint64_t bound = HTTPObjectCache::ByteLimit();
    HTTPObjectCache::SetByteLimit(0);
    const char* order[] = {"|tmp",  "/Icons/i1.gif", "|/1:12|WWW|template sets|S|t.html", "|/1:12|WWW|w.html",
                           "|/1:12|WWW|A|old.html", "|/1:12|WWW|A|new.html", "|/1:12|WWW|B|b.html"};
    for (const char* n : order) Filled(n, std::string(100, 'x'));
    // Each row: the bound, then which of the names are still there.
    struct Row {
        uint64_t limit;
        const char* kept;  // '1' kept, '0' gone, in the order above
    };
    // The site bags go from the one used least recently (A) on; A's oldest item before its newest.
    const Row rows[] = {{700, "1111111"}, {600, "1111011"}, {500, "1111001"}, {400, "1111000"},
                        {300, "1110000"}, {200, "1100000"}, {100, "1000000"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.limit);
        HTTPObjectCache::SetByteLimit(r.limit);
        for (size_t i = 0; i < std::size(order); i++) {
            HTTPObjCacheItem* item = nullptr;
            // Looking an item up moves it to its bag's head: peek without reordering.
            HTTPObjectCache::HoldOrder(true);
            item = HTTPObjectCache::Find(order[i], nullptr, nullptr, 2);
            HTTPObjectCache::HoldOrder(false);
            EXPECT_EQ(item != nullptr, r.kept[i] == '1') << order[i];
        }
        EXPECT_LE(HTTPObjectCache::Bytes(), r.limit);
    }
    HTTPObjectCache::SetByteLimit(bound);
}

// A bag whose list a stray write broke is rebuilt from what is still sound; every item of the
// bag is back in one list, counted once, and the counts and sizes add up again.
TEST_F(ObjectCache, ABrokenBagIsRepaired) {
    struct Row {
        const char* damage;
        void (*breakIt)(HTTPCacheBag* bag, HTTPObjCacheItem** items);  // items from head to tail
    };
    const Row rows[] = {
        {"the next pointer before the tail lost",
         [](HTTPCacheBag*, HTTPObjCacheItem** i) { i[3]->next = nullptr; }},
        {"a forward loop", [](HTTPCacheBag*, HTTPObjCacheItem** i) { i[2]->next = i[0]; }},
        {"a backward loop", [](HTTPCacheBag*, HTTPObjCacheItem** i) { i[3]->prev = i[4]; }},
        {"the head lost", [](HTTPCacheBag* b, HTTPObjCacheItem**) { b->head = nullptr; }},
        {"the tail lost", [](HTTPCacheBag* b, HTTPObjCacheItem**) { b->tail = nullptr; }},
        {"an item dropped from both directions",
         [](HTTPCacheBag*, HTTPObjCacheItem** i) {
             i[1]->next = i[3];
             i[3]->prev = i[1];
         }},
        {"the count wrong", [](HTTPCacheBag* b, HTTPObjCacheItem**) { b->count = 2; }},
        {"the size wrong", [](HTTPCacheBag* b, HTTPObjCacheItem**) { b->size = 7; }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.damage);
        HTTPObjCacheItem* items[5];
        for (int n = 4; n >= 0; n--) {
            std::string name = "|/1:12|WWW|R|" + std::to_string(n);
            items[n] = Filled(name.c_str(), std::string(size_t(10 + n), 'r'));  // the last filled heads the bag
        }
        HTTPCacheBag* bag = items[0]->bag;
        ASSERT_EQ(bag->head, items[0]);
        ASSERT_EQ(bag->tail, items[4]);
        r.breakIt(bag, items);
        HTTPObjectCache::RepairCacheDamage(bag);
        std::set<HTTPObjCacheItem*> seen;
        HTTPObjCacheItem* prev = nullptr;
        for (HTTPObjCacheItem* p = bag->head; p && seen.size() <= 5; p = p->next) {
            EXPECT_EQ(p->prev, prev);
            EXPECT_TRUE(seen.insert(p).second);
            prev = p;
        }
        EXPECT_EQ(bag->tail, prev);
        EXPECT_EQ(seen, std::set<HTTPObjCacheItem*>(std::begin(items), std::end(items)));
        EXPECT_EQ(bag->count, 5);
        EXPECT_EQ(bag->size, 10u + 11 + 12 + 13 + 14);
        // The cache works on: every item is found, and a flush takes all of them.
        for (int n = 0; n < 5; n++)
            EXPECT_NE(HTTPObjectCache::Find(("|/1:12|WWW|R|" + std::to_string(n)).c_str(), nullptr, nullptr, 2), nullptr);
        EXPECT_TRUE(HTTPObjectCache::FlushBag(bag));
        EXPECT_EQ(bag->count, 0);
        EXPECT_EQ(HTTPObjectCache::Count(), 0u);
        EXPECT_EQ(HTTPObjectCache::Bytes(), 0u);
    }
}

// The integrity check finds a hand-broken bag by its counts and mends it.
TEST_F(ObjectCache, TheIntegrityCheckRepairsABrokenBag) {
    HTTPObjCacheItem* a = Filled("|/1:12|WWW|Q|a", "aa");
    HTTPObjCacheItem* b = Filled("|/1:12|WWW|Q|b", "bbb");
    Filled("|/1:12|WWW|Q|c", "c");
    a->prev->next = nullptr;  // b loses its way to a
    (void)b;
    size_t dropped = 9;
    ASSERT_TRUE(HTTPObjectCache::CheckIntegrity(0, &dropped));
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(a->bag->count, 3);
    EXPECT_EQ(a->bag->size, 6u);
    EXPECT_EQ(HTTPObjectCache::Bytes(), 6u);
    EXPECT_NE(HTTPObjectCache::GetStats().lastRepair, 0u);
    EXPECT_NE(HTTPObjectCache::GetStats().lastCheck, 0u);
    HTTPObjectCache::FlushAll();
    EXPECT_EQ(HTTPObjectCache::GetStats().lastCheck, 0u);
    EXPECT_EQ(HTTPObjectCache::Count(), 0u);
}

// With caching off nothing is found twice: every item goes with its last lock.
TEST_F(ObjectCache, WithCachingOffAnItemGoesWithItsLastLock) {
    HTTPSetCachingDisabled(true);
    HTTPObjCacheItem* item = Filled("|/1:12|WWW|PUB|once.html", "once");
    ASSERT_NE(HTTPObjectCache::Lock(item, nullptr), nullptr);
    HTTPObjectCache::UnLock(item);
    HTTPSetCachingDisabled(false);
    EXPECT_EQ(HTTPObjectCache::Count(), 0u);
}

}  // namespace
