// A session's row map over coresrv's generated mailbox: the listing arrives over the protocol,
// then a rebuild sorted by subject and grouped by thread runs on a worker thread while another
// task keeps being scheduled and the connection's replies stay held back; the order is Python's
// sorted() with ICU's collator over the same names.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "data/row_map.h"
#include "inet_core_fixture.h"
#include "zp/zp_locale.h"
#include "zp/zp_task.h"
#include "zp/zp_worker.h"
#include "zr_kernel.h"
#include "zr_temp_dir.h"

namespace {

// Messages in the generated folder. The rebuild of 100,000 rows is measured in the bench
// (inetcli/bench/rowmap_generated_bench.cpp); here a size that stays quick under the sanitizers.
constexpr int kMessages = 5000;

struct LocaleScope {
    explicit LocaleScope(const char* name) { ZPSetLocaleName(name); }
    ~LocaleScope() { ZPSetLocaleName(nullptr); }
};

// Rows sorted by name with ICU's en_US collator (ties in row order), then grouped by thread in
// the order of each thread's first row: the order Python computes.
std::vector<int32_t> PythonOrder(const std::vector<std::string>& names, const std::vector<uint32_t>& threads) {
    zrtest::TempDir dir{"rowmapgen"};
    std::string in = dir.path() + "/rows.txt", out = dir.path() + "/order.txt", script = dir.path() + "/order.py";
    {
        std::ofstream f(in, std::ios::binary);
        for (size_t i = 0; i < names.size(); i++) f << threads[i] << '\t' << names[i] << '\n';
    }
    {
        std::ofstream f(script);
        f << "import icu, sys\n"
             "coll = icu.Collator.createInstance(icu.Locale('en_US'))\n"
             "rows = [l.rstrip('\\n').split('\\t', 1) for l in open(sys.argv[1], encoding='utf-8')]\n"
             "order = sorted(range(len(rows)), key=lambda i: (coll.getSortKey(rows[i][1]), i))\n"
             "groups = {}\n"
             "for i in order: groups.setdefault(rows[i][0], []).append(i)\n"
             "with open(sys.argv[2], 'w') as f:\n"
             "    for g in groups.values():\n"
             "        for i in g: f.write('%d\\n' % i)\n";
    }
    std::vector<int32_t> order;
    if (std::system(("/usr/bin/python3 " + script + " " + in + " " + out).c_str()) != 0) return order;
    std::ifstream f(out);
    for (int32_t v; f >> v;) order.push_back(v);
    return order;
}

class RowMapGeneratedTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        if (HasFatalFailure()) return;
        // In the gateway's configuration folder, where its session can open it by path.
        std::optional<int64_t> made = store.GenerateMailboxIn(102, kMessages);
        ASSERT_TRUE(made);
        folderId = *made;
        ZPSetMaxWorkers(2);
        ZPSetMaxDedicatedWorkers(0);
        ASSERT_TRUE(ZPInitWorkerThreads());
    }
    void TearDown() override {
        ZPStopWorkerThreads();
        ZPSetMaxWorkers(64);
        ZPSetMaxDedicatedWorkers(-1);
        CoreFixture::TearDown();
    }
    int64_t folderId = 0;
    static std::string Name(const MLItem* m) {
        const uint8_t* p = MLItem::GetFieldPtr(m, 8010);
        return p ? std::string(reinterpret_cast<const char*>(p + 1), p[0]) : std::string();
    }
};

TEST_F(RowMapGeneratedTest, RebuildBySubjectAndThreadRunsOnAWorkerWithRepliesHeld) {
    LocaleScope locale("en_US");
    GatewaySession s;
    CInetObject* o = OpenPath(s, "|/1:12|Generated");
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    CRecordDataStore* listing = o->ListingStore();
    ASSERT_NE(listing, nullptr);
    ASSERT_EQ(listing->RowCount(), kMessages);
    std::vector<std::string> names;
    std::vector<uint32_t> threads;
    for (int32_t r = 0; r < kMessages; r++) {
        const MLItem* item = listing->GetItem(r);
        ASSERT_NE(item, nullptr) << r;
        names.push_back(Name(item));
        threads.push_back(MLItem::GetThreadID(item));
    }
    // The rows came from the server: names and threads as the generator made them.
    EXPECT_EQ(names[0], "Generated message 1");
    EXPECT_EQ(threads[0], 1u);
    EXPECT_EQ(threads[997], 1u);
    EXPECT_EQ(threads[kMessages - 1], uint32_t((kMessages - 1) % 997) + 1);
    std::vector<int32_t> expected = PythonOrder(names, threads);
    ASSERT_EQ(expected.size(), size_t(kMessages)) << "python3-icu is needed (scripts/setup.sh)";

    CInetRowMap* map = o->GetRowMap(0, true);
    ASSERT_NE(map, nullptr);
    ViewFilter f;
    f.ShowFlags = ViewFilter::kRowMapView | ViewFilter::kAscending;
    f.SortColumn = 8010;
    f.GroupColumn = 38;
    CMGConnObject* conn = s.Connection();
    ASSERT_NE(conn, nullptr);
    const int32_t heldBefore = conn->fReceiveBlock;

    bool done = false;
    uint64_t turns = 0, heldTurns = 0, turnsDuringRebuild = 0;
    std::function<void()> rebuild = [&] {
        // Counted from the rebuild's start: the other task may have had its first turn before it.
        const uint64_t before = turns;
        o->FilterRowMap(map, &f, listing);
        turnsDuringRebuild = turns - before;
        done = true;
    };
    std::function<void()> other = [&] {
        while (!done) {
            turns++;
            if (conn->fReceiveBlock > heldBefore) heldTurns++;
            ZPTaskYield();
        }
    };
    ASSERT_EQ(zrtest::RunKernel([&] {
                  zrtest::Spawn(&rebuild, 1 << 20);
                  zrtest::Spawn(&other);
              }),
              0);
    EXPECT_EQ(map->WorkerRebuilds(), 1u);
    EXPECT_GE(turnsDuringRebuild, 1u);           // the other task ran while the worker sorted
    EXPECT_EQ(heldTurns, turnsDuringRebuild);    // and the replies were held back all that time
    EXPECT_EQ(conn->fReceiveBlock, heldBefore);  // and are let through again after it
    ASSERT_EQ(map->RowCount(), kMessages);
    std::vector<int32_t> got;
    for (int32_t d = 0; d < kMessages; d++) got.push_back(map->GetRowItemLocked(d));
    EXPECT_EQ(got, expected);
    // 997 threads: each shows as a header at level 0 with its members below it.
    EXPECT_EQ(map->GetVisibleTopLevelCount(), 997);
    EXPECT_EQ(map->GetVisibleCount(), kMessages);
    ASSERT_EQ(map->CollapseAll(false), 1);
    EXPECT_EQ(map->GetVisibleCount(), 997);
}

// A listing change that reaches the connection while a rebuild runs on the worker is held back
// with the connection's replies and applied after the rebuild: the changed row ends up where a
// fresh rebuild puts it, nothing is lost.
TEST_F(RowMapGeneratedTest, AListingChangeDuringARebuildIsAppliedAfterIt) {
    LocaleScope locale("en_US");
    GatewaySession s;
    CInetObject* o = OpenPath(s, "|/1:12|Generated");
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    CRecordDataStore* listing = o->ListingStore();
    ASSERT_EQ(listing->RowCount(), kMessages);
    CInetRowMap* map = o->GetRowMap(0, true);
    ASSERT_NE(map, nullptr);
    ViewFilter f;
    f.ShowFlags = ViewFilter::kRowMapView | ViewFilter::kAscending;
    f.SortColumn = 8010;
    f.GroupColumn = 38;
    o->FilterRowMap(map, &f, listing);
    // Row 1997 ("Generated message 1998", thread 4) is a member of its thread, not its header.
    constexpr int32_t kRow = 1997;
    ASSERT_EQ(MLItem::GetThreadID(listing->GetItem(kRow)), 4u);
    RowMapRow before{};
    ASSERT_TRUE(map->RowInfoAt(map->FindItemRowLocked(kRow), &before, true));
    ASSERT_EQ(before.level, 1);
    std::vector<CoreObject> kids = store.Children(folderId);
    ASSERT_EQ(kids.size(), size_t(kMessages));
    const std::string change = "field " + std::to_string(kids[kRow].id) + " 38 -1 hex 0000000000000457";
    CMGConnObject* conn = s.Connection();
    ASSERT_NE(conn, nullptr);

    bool started = false, done = false;
    uint32_t threadDuring = 0;
    std::string answer;
    std::function<void()> rebuild = [&] {
        started = true;
        o->RebuildRowMaps();  // as when a listing has arrived: replies held meanwhile
        done = true;
    };
    std::function<void()> other = [&] {
        while (!started) ZPTaskYield();
        // The server changes the row's thread and tells the session; the session tries to take
        // its replies in while the rebuild holds them.
        answer = ControlLine(control, change);
        for (int i = 0; i < 20 && !done; i++) {
            conn->MGPReceive();
            ZPTaskYield();
        }
        threadDuring = MLItem::GetThreadID(listing->GetItem(kRow));
        while (!done) ZPTaskYield();
    };
    ASSERT_EQ(zrtest::RunKernel([&] {
                  zrtest::Spawn(&rebuild, 1 << 20);
                  zrtest::Spawn(&other);
              }),
              0);
    ASSERT_EQ(answer, "ok");
    EXPECT_EQ(threadDuring, 4u);  // held back during the rebuild
    EXPECT_GE(map->WorkerRebuilds(), 1u);
    // Afterwards the held reply is processed and reaches the listing and the map.
    // Until the row changes; the bound only keeps a lost reply from hanging the test.
    int32_t counter = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (MLItem::GetThreadID(listing->GetItem(kRow)) != 0x457 && std::chrono::steady_clock::now() < until)
        s.IdleBackoff(&counter, 10, 10, 50, 1);
    ASSERT_EQ(MLItem::GetThreadID(listing->GetItem(kRow)), 0x457u);
    ASSERT_EQ(map->RowCount(), kMessages);
    RowMapRow after{};
    ASSERT_TRUE(map->RowInfoAt(map->FindItemRowLocked(kRow), &after, true));
    EXPECT_EQ(after.level, 0);  // alone in its new thread
    EXPECT_EQ(after.state, 0);
    CInetRowMap fresh;
    fresh.AttachStore(listing);
    fresh.SetFilter(&f);
    fresh.Rebuild();
    ASSERT_EQ(fresh.RowCount(), kMessages);
    for (int32_t d = 0; d < kMessages; d++) ASSERT_EQ(map->GetRowItemLocked(d), fresh.GetRowItemLocked(d)) << d;
}

}  // namespace
