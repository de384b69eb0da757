// The HTTP object cache as the gateway's tasks use it: many connection tasks reading one page while
// a filler fills it afresh in pieces and change notices flush it under their locks; a filler that
// ends mid-fill; the console's dump, line by line, and its lookup times.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "http/cache/cache_admin.h"
#include "http/object_cache.h"
#include "zp/zp_log.h"
#include "zp/zp_task.h"
#include "zp/zp_texthash.h"

namespace {

class CacheRoom : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(HTTPObjectCache::Release()); }
    void TearDown() override { HTTPObjectCache::FlushAll(); }
};

// ---- many tasks on one page ---------------------------------------------------------------------

constexpr const char* kPage = "|/1:12|WWW|PUB|hot.html";
constexpr const char* kOrphan = "|/1:12|WWW|PUB|orphan.html";
constexpr uint32_t kPageUID = 0x4242;
constexpr int kVersions = 12;
constexpr int kReaders = 40;

// Version k of the page: "v<k>|" and then a letter of its own, 3000 + 97 k bytes in all.
std::string Version(int k) {
    std::string head = "v" + std::to_string(k) + "|";
    return head + std::string(size_t(3000 + 97 * k) - head.size(), char('a' + k % 26));
}

// What the tasks saw, checked once the kernel has returned.
struct Seen {
    int hits = 0, misses = 0, bad = 0, orphanFound = 0, versionsFilled = 0, refused = 0;
    bool fillerDone = false;
    int readersDone = 0;
};
Seen gSeen;

uint64_t Self() { return ZPTaskCurrent().value; }

// True when bytes are one whole version of the page.
bool WholeVersion(const uint8_t* data, uint64_t size) {
    std::string text(reinterpret_cast<const char*>(data), size_t(size));
    size_t bar = text.find('|');
    if (text.empty() || text[0] != 'v' || bar == std::string::npos) return false;
    int k = atoi(text.c_str() + 1);
    return k >= 0 && k < kVersions && text == Version(k);
}

// A connection task: looks the page up, reads it under a lock across a few yields (as a send in
// pieces does), and checks that it read one whole version that did not change meanwhile.
void Reader(ZPTaskID) {
    while (!gSeen.fillerDone) {
        if (HTTPObjectCache::Find(kOrphan, nullptr, nullptr, Self())) gSeen.orphanFound++;
        HTTPObjCacheItem* item = HTTPObjectCache::Find(kPage, nullptr, nullptr, Self());
        uint64_t size = 0;
        const uint8_t* data = item ? HTTPObjectCache::Lock(item, &size) : nullptr;
        if (!data) {
            gSeen.misses++;
            ZPTaskYield();
            continue;
        }
        const std::string before(reinterpret_cast<const char*>(data), size_t(size));
        for (int i = 0; i < 3; i++) ZPTaskYield();
        if (!WholeVersion(data, size) || before != std::string(reinterpret_cast<const char*>(data), size_t(size)))
            gSeen.bad++;
        gSeen.hits++;
        if (gSeen.hits % 2) HTTPObjectCache::UnLock(item);
        else HTTPObjectCache::UnLockData(data);
        ZPTaskYield();
    }
    gSeen.readersDone++;
}

// The filler: each version in three pieces with yields between, then waits for the notice that
// flushes it. Another task's try to fill the same item meanwhile is refused.
void Filler(ZPTaskID) {
    for (int k = 0; k < kVersions; k++) {
        HTTPObjCacheItem* item = nullptr;
        while (!(item = HTTPObjectCache::FindOrCreate(kPage, "text/html", Self())) || item->fillingTask != Self())
            ZPTaskYield();
        const std::string bytes = Version(k);
        bool ok = item->SetUID(kPageUID, Self()) && HTTPObjectCache::AllocateSpace(item, bytes.size() / 2, Self());
        for (size_t at = 0, piece = bytes.size() / 3 + 1; ok && at < bytes.size(); at += piece) {
            ok = HTTPObjectCache::AppendData(item, bytes.data() + at, std::min(piece, bytes.size() - at), Self());
            if (!HTTPObjectCache::AppendData(item, "x", 1, Self() + 1000)) gSeen.refused++;
            ZPTaskYield();
        }
        ok = ok && HTTPObjectCache::TrimAllocation(item, Self());
        if (ok) gSeen.versionsFilled++;
        while (HTTPObjectCache::Find(kPage, nullptr, nullptr, Self())) ZPTaskYield();
    }
    gSeen.fillerDone = true;
}

// The core server's change notices for the page, while readers hold it.
void Notices(ZPTaskID) {
    int turn = 0;
    while (!gSeen.fillerDone) {
        ZPTaskYield();
        if (++turn % 7 == 0) HTTPCacheChangeNotice(kPageUID);
        if (turn % 13 == 0) HTTPCacheChangeNotice(0x9999);  // an object nothing cached came from
    }
}

// A filler whose task ends in the middle of the fill.
void Quitter(ZPTaskID) {
    HTTPObjCacheItem* item = HTTPObjectCache::FindOrCreate(kOrphan, "text/html", Self());
    if (item) HTTPObjectCache::AppendData(item, "<html><bo", 9, Self());
}

ZPErr StartTasks(void*) {
    for (int i = 0; i < kReaders; i++) ZPTaskCreate(65536, Reader, nullptr);
    ZPTaskCreate(65536, Quitter, nullptr);
    ZPTaskCreate(65536, Filler, nullptr);
    ZPTaskCreate(65536, Notices, nullptr);
    // The tasks run until none is left.
    ZPTaskLeaveCritical(false);
    ZPTaskYield();
    ZPTaskEnterCritical(false);
    return 0;
}

TEST_F(CacheRoom, ManyTasksReadWhileAFillerRefillsAndNoticesFlush) {
    gSeen = Seen{};
    ZPTaskRunKernel(0, nullptr, 0, StartTasks, nullptr);
    EXPECT_TRUE(gSeen.fillerDone);
    EXPECT_EQ(gSeen.readersDone, kReaders);
    EXPECT_EQ(gSeen.versionsFilled, kVersions);
    EXPECT_GT(gSeen.refused, 0);
    EXPECT_GT(gSeen.hits, kVersions);
    EXPECT_GT(gSeen.misses, 0);
    EXPECT_EQ(gSeen.bad, 0) << "a reader saw a half or changing item";
    EXPECT_EQ(gSeen.orphanFound, 0) << "a reader found an item its filler never finished";
    // Left: the last version's flush is done (the filler waited for it) and the half item, which
    // the idle task's check drops once no connection is open.
    EXPECT_EQ(HTTPObjectCache::Find(kPage, nullptr, nullptr, 1), nullptr);
    ASSERT_EQ(HTTPObjectCache::Count(), 1u);
    size_t dropped = 0;
    EXPECT_TRUE(HTTPObjectCache::CheckIntegrity(0, &dropped));
    EXPECT_EQ(dropped, 1u);
    EXPECT_EQ(HTTPObjectCache::Count(), 0u);
    EXPECT_EQ(HTTPObjectCache::Bytes(), 0u);
}

// ---- the dump -----------------------------------------------------------------------------------

std::string DateText(uint32_t unixSecs) {
    char buf[64] = {};
    LogFormatDate(unixSecs + 2082844800u, buf, sizeof buf);
    return buf;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// The dump lists the bags in their order, each item with its fields, the reservation and the
// check value (both values when the bytes no longer match it), then the totals and times.
TEST_F(CacheRoom, TheDumpShowsEveryBagAndItem) {
    // Lookups that take no time: the times are the next test's.
    HTTPObjectCache::SetLookupClock([]() -> uint64_t { return 5; });
    const uint64_t bound = HTTPObjectCache::ByteLimit();
    HTTPObjectCache::SetByteLimit(100000);
    HTTPObjCacheItem* icon = HTTPObjectCache::FindOrCreate("/Icons/a.gif", "image/gif", 3);
    ASSERT_TRUE(icon->SetUID(0x10, 3));
    ASSERT_TRUE(HTTPObjectCache::AddData(icon, "GIF89a", 6, 3));
    HTTPObjCacheItem* stub = HTTPObjectCache::FindOrCreate("/Icons/none.gif", nullptr, 3);
    ASSERT_TRUE(stub->Stub(3));
    HTTPObjCacheItem* reserved = HTTPObjectCache::FindOrCreate("|/1:12|WWW|template sets|Classic|p.html", nullptr, 4);
    ASSERT_TRUE(HTTPObjectCache::AllocateSpace(reserved, 100, 4));
    ASSERT_TRUE(HTTPObjectCache::AppendData(reserved, "<p>hi", 5, 4));
    ASSERT_TRUE(reserved->SetHomePage(true, true, 4));
    HTTPObjCacheItem* broken = HTTPObjectCache::FindOrCreate("|/1:12|WWW|Site|x.txt", "text/plain", 5);
    ASSERT_TRUE(HTTPObjectCache::AddData(broken, "abc", 3, 5));
    broken->data[1] = 'B';  // a stray write after the fill
    uint64_t size = 0;
    const uint8_t* locked = HTTPObjectCache::Lock(broken, &size);
    ASSERT_NE(locked, nullptr);
    HTTPObjectCache::HoldOrder(true);  // keep the bags as they are while the expected text is made
    HTTPObjectCache::Stats s = HTTPObjectCache::GetStats();
    const uint32_t iconCheck = HashBytes("GIF89a", 6, 0xFFFFFFFF);
    const uint32_t brokenCheck = HashBytes("abc", 3, 0xFFFFFFFF), brokenNow = HashBytes("aBc", 3, 0xFFFFFFFF);
    auto low = [](const HTTPObjCacheItem* p) { return unsigned(reinterpret_cast<uintptr_t>(p->data.data())); };
    std::string want =
        "Name,Hash,UID,hObject,pObject,Type,MIMEType,isHomePage,SSI,flush,temp,stub,fill,lock,size/alloc,crc/expected\n";
    want += "\nIcon Cache Bag, 2 Items, 262 bytes\n";
    want += Format("\"/Icons/none.gif\",%08x,00000000,00000000,(nil),65535,text/html,n,0,n,n,%u,0,0,0,0\n",
                   unsigned(HTTPObjectCache::HashName("none.gif")), unsigned(stub->stubTime));
    want += Format("\"/Icons/a.gif\",%08x,00000010,%08x,(nil),65535,image/gif,n,0,n,n,0,0,0,0,6,%08x\n",
                   unsigned(HTTPObjectCache::HashName("a.gif")), low(icon), unsigned(iconCheck));
    want += "\nTemplate Cache Bag \"Classic\", 1 Items, 100 bytes\n";
    // Still being filled: no check value yet beside the one of its bytes so far.
    want += Format("\"|/1:12|WWW|template sets|Classic|p.html\",%08x,00000000,%08x,(nil),65535,text/html,y,0,n,n,0,4,0,0,"
                   "5/100,ffffffff/%08x\n",
                   unsigned(HTTPObjectCache::HashName("p.html")), low(reserved), unsigned(HashBytes("<p>hi", 5, 0xFFFFFFFF)));
    want += "\nSite Cache Bag \"Site\", 1 Items, 3 bytes\n";
    want += Format("\"|/1:12|WWW|Site|x.txt\",%08x,00000000,%08x,%p,65535,text/plain,n,0,n,n,0,0,1,0,3,%08x/%08x\n",
                   unsigned(HTTPObjectCache::HashName("x.txt")), low(broken), static_cast<const void*>(locked),
                   unsigned(brokenCheck), unsigned(brokenNow));
    want += "\nCache limit: 100000 bytes, current size: 365 bytes, 4 items\n";
    want += Format("Lookups: %u; found: %u, not found: %u; efficiency: %u%%\n", s.lookups, s.found, s.notFound,
                   s.lookups ? unsigned(uint64_t(s.found) * 100 / s.lookups) : 0u);
    want += "  Lookup time: Avg: 0ms, Max: 0ms\n  Find time: Avg: 0ms, Max: 0ms\n  Not Found time: Avg: 0ms, Max:0ms\n";
    want += "Last flush time: " + DateText(s.lastFlush) + "\n";
    want += "No integrity checks completed since startup/last flush\n";
    HTTPObjectCache::HoldOrder(false);
    const std::string got = HTTPObjectCache::DumpText();
    EXPECT_EQ(got, want);
    // Line by line, so that a failure names the line.
    size_t a = 0, b = 0;
    for (int line = 1; a < got.size() && b < want.size(); line++) {
        size_t ea = got.find('\n', a), eb = want.find('\n', b);
        EXPECT_EQ(got.substr(a, ea - a), want.substr(b, eb - b)) << "line " << line;
        if (ea == std::string::npos || eb == std::string::npos) break;
        a = ea + 1;
        b = eb + 1;
    }
    HTTPObjectCache::UnLock(broken);
    // The next check flushes the item whose bytes no longer match; a dump then names the check.
    size_t dropped = 0;
    ASSERT_TRUE(HTTPObjectCache::CheckIntegrity(0, &dropped));
    EXPECT_EQ(dropped, 2u);  // the stray write, and the template still being filled
    const std::string after = HTTPObjectCache::DumpText();
    EXPECT_EQ(after.find("x.txt"), std::string::npos);
    EXPECT_NE(after.find("Last integrity check completed " + DateText(HTTPObjectCache::GetStats().lastCheck) +
                         ", no repairs necessary since startup/last flush\n"),
              std::string::npos)
        << after;
    HTTPObjectCache::SetByteLimit(bound);
    HTTPObjectCache::SetLookupClock(nullptr);
}

// The lookup times of the dump: whole milliseconds, the averages cut, of every timed lookup, of
// those that found and of the others, starting afresh with a release of the cache.
std::vector<uint64_t> gTook;  // the time each timed lookup takes, in order
size_t gClockReads = 0;
uint64_t gClockNow = 0;
uint64_t ScriptedClock() {
    // A timed lookup reads the clock at its start and at its end.
    if (gClockReads++ % 2 == 1) gClockNow += gTook.at((gClockReads - 1) / 2);
    return gClockNow;
}

TEST_F(CacheRoom, TheDumpShowsTheLookupTimes) {
    struct Row {
        const char* what;
        uint32_t interval;                               // lookups to each timed one
        std::vector<std::pair<bool, uint64_t>> lookups;  // found, nanoseconds (when timed)
        const char* want;
    };
    const Row rows[] = {
        {"none", 1, {}, "Lookups: 0; found: 0, not found: 0; efficiency: 0%\n"
                        "  Lookup time: Avg: 0ms, Max: 0ms\n  Find time: Avg: 0ms, Max: 0ms\n  Not Found time: Avg: 0ms, Max:0ms\n"},
        {"hits and misses", 1,
         {{true, 2500000}, {false, 1000000}, {true, 4000000}, {false, 400000}},
         "Lookups: 4; found: 2, not found: 2; efficiency: 50%\n"
         "  Lookup time: Avg: 1ms, Max: 4ms\n  Find time: Avg: 3ms, Max: 4ms\n  Not Found time: Avg: 0ms, Max:1ms\n"},
        {"misses only, under a millisecond", 1, {{false, 999999}, {false, 1}, {false, 2}},
         "Lookups: 3; found: 0, not found: 3; efficiency: 0%\n"
         "  Lookup time: Avg: 0ms, Max: 0ms\n  Find time: Avg: 0ms, Max: 0ms\n  Not Found time: Avg: 0ms, Max:0ms\n"},
        {"one slow hit among quick ones", 1,
         {{true, 30000000}, {true, 0}, {true, 0}, {true, 0}, {true, 0}, {true, 0}, {false, 7000000}},
         "Lookups: 7; found: 6, not found: 1; efficiency: 85%\n"
         "  Lookup time: Avg: 5ms, Max: 30ms\n  Find time: Avg: 5ms, Max: 30ms\n  Not Found time: Avg: 7ms, Max:7ms\n"},
        // The first lookup and then every fourth are timed (the others' times are never read).
        {"one lookup in four timed", 4,
         {{true, 8000000}, {true, 0}, {false, 0}, {false, 0}, {false, 2000000}, {true, 0}, {true, 0}, {true, 0}},
         "Lookups: 8; found: 5, not found: 3; efficiency: 62%\n"
         "  Lookup time: Avg: 5ms, Max: 8ms\n  Find time: Avg: 8ms, Max: 8ms\n  Not Found time: Avg: 2ms, Max:2ms\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        HTTPObjectCache::FlushAll();
        ASSERT_TRUE(HTTPObjectCache::Release());  // the figures start afresh
        HTTPObjCacheItem* page = HTTPObjectCache::FindOrCreate("|/1:12|WWW|Site|t.html", "text/html", 3);
        ASSERT_TRUE(HTTPObjectCache::AddData(page, "<p>t", 4, 3));
        gTook.clear();
        for (size_t i = 0; i < row.lookups.size(); i++)
            if (i % row.interval == 0) gTook.push_back(row.lookups[i].second);
        gClockReads = 0;
        gClockNow = 1000000000;
        HTTPObjectCache::SetLookupClock(ScriptedClock, row.interval);
        for (const auto& [found, nanos] : row.lookups)
            EXPECT_EQ(HTTPObjectCache::Find(found ? "|/1:12|WWW|Site|t.html" : "|/1:12|WWW|Site|none.html", nullptr,
                                            nullptr, 4) != nullptr,
                      found);
        HTTPObjectCache::SetLookupClock(nullptr);
        EXPECT_EQ(gClockReads, 2 * gTook.size());
        const std::string got = HTTPObjectCache::DumpText();
        EXPECT_NE(got.find(row.want), std::string::npos) << got;
    }
}

// An empty cache dumps its totals only.
TEST_F(CacheRoom, AnEmptyCacheDumpsItsTotals) {
    const std::string got = HTTPObjectCache::DumpText();
    EXPECT_EQ(got.find("Name,Hash"), std::string::npos);
    EXPECT_EQ(got.rfind("\nCache limit: ", 0), 0u) << got;
    EXPECT_NE(got.find(", current size: 0 bytes, 0 items\n"), std::string::npos) << got;
}

}  // namespace
