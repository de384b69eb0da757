// The session's row map: the visible-row walk over collapsed and hidden rows, rows dropped on the
// way, cached counts, removal and insertion that keep groups whole, collapse-only filter changes,
// and tasks that reach the map while a rebuild runs on a worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "data/record_store.h"
#include "data/row_map.h"
#include "mgp/mgp_conn.h"
#include "zp/zp_locale.h"
#include "zp/zp_task.h"
#include "zp/zp_worker.h"
#include "zr_kernel.h"

namespace {

struct LocaleScope {
    explicit LocaleScope(const char* name) { ZPSetLocaleName(name); }
    ~LocaleScope() { ZPSetLocaleName(nullptr); }
};

void SetText(MLItem* item, uint16_t id, const std::string& s) {
    const size_t n = std::min<size_t>(s.size(), 255);
    std::string v(1, char(n));
    v.append(s, 0, n);
    ASSERT_TRUE(MLItem::PutFieldRecord(item, id, v.data(), v.size(), 0));
}

struct Entry {
    const char* subject;
    uint32_t thread;
};

// Items whose Index is in the set are refused by the filter's item check; the set belongs to the
// test, the filter only points at it.
int32_t HiddenCheck(const MLItem* item, void** data, int32_t op, void** other) {
    auto* hidden = static_cast<std::set<int32_t>*>(*data);
    switch (op) {
    case 0: return hidden && item && hidden->count(item->Index) ? 0 : 1;
    case 2: return *data == *other;
    case 3: *other = *data; return 1;
    default: return 0;
    }
}

// A listing sorted by subject (field 9) and grouped by thread (field 38), ascending.
struct Fixture {
    CRecordDataStore store{0};
    std::set<int32_t> hidden;
    CInetRowMap map;
    ViewFilter filter;

    explicit Fixture(const std::vector<Entry>& entries, uint16_t flags = ViewFilter::kAscending,
                     int32_t group = 38) {
        for (size_t i = 0; i < entries.size(); i++) Add(int32_t(i), entries[i]);
        filter.SortColumn = 9;
        filter.GroupColumn = group;
        filter.ShowFlags = flags;
        void* data = &hidden;
        filter.SetCustomFilter(HiddenCheck, &data);
        map.AttachStore(&store);
        map.SetFilter(&filter);
    }
    void Add(int32_t index, const Entry& e) {
        MLItem m;
        m.Index = index;
        m.ObjType = 4;
        SetText(&m, 9, e.subject);
        MLItem::SetThreadID64(&m, e.thread, 0);
        ASSERT_EQ(store.SetItem(index, &m), 0);
    }
    // Every row as "item/level/state".
    std::vector<std::string> Shape() {
        std::vector<std::string> out;
        for (int32_t d = 0; d < map.RowCount(); d++) {
            RowMapRow r{};
            if (!map.RowInfoAt(d, &r, true)) break;
            out.push_back(std::to_string(r.row) + "/" + std::to_string(r.level) + "/" + std::to_string(r.state));
        }
        return out;
    }
    std::vector<int32_t> VisibleForward() {
        std::vector<int32_t> out;
        for (int32_t v = 0;; v++) {
            int32_t item = map.GetVisibleItem(v, nullptr);
            if (item < 0) break;
            out.push_back(item);
        }
        return out;
    }
};

// Threads: 1 = {a, b}, 2 = {c}, 3 = {d, e, f}, 4 = {g}. Expanded shape:
// 0/0/2 1/1/0 2/0/0 3/0/2 4/1/0 5/1/0 6/0/0.
const std::vector<Entry> kSeven = {{"a", 1}, {"b", 1}, {"c", 2}, {"d", 3}, {"e", 3}, {"f", 3}, {"g", 4}};
// Two groups next to each other, then a plain row: 0/0/2 1/1/0 2/0/2 3/1/0 4/0/0.
const std::vector<Entry> kAdjacent = {{"a", 1}, {"b", 1}, {"c", 2}, {"d", 2}, {"e", 3}};

TEST(InetRowMap, WithoutAStoreNothingIsShown) {
    CInetRowMap map;
    map.Rebuild();
    EXPECT_EQ(map.RowCount(), 0);
    EXPECT_EQ(map.GetVisibleItem(0, nullptr), -1);
    EXPECT_FALSE(map.InsertItem(0));
    EXPECT_EQ(map.GetVisibleCount(), 0);
    EXPECT_EQ(map.TopLevelRow(0), -1);
    EXPECT_EQ(map.CountHeadersBefore(0), -1);
}

TEST(InetRowMap, AnEmptiedListingLeavesNoRows) {
    LocaleScope locale("en_US");
    Fixture f(kSeven);
    f.map.Rebuild();
    ASSERT_EQ(f.map.GetVisibleCount(), 7);
    f.store.Clear();
    f.map.Rebuild();
    EXPECT_EQ(f.map.RowCount(), 0);
    EXPECT_EQ(f.map.GetRowItemLocked(0), -1);
    EXPECT_EQ(f.map.GetVisibleItem(0, nullptr), -1);
    EXPECT_EQ(f.map.GetVisibleCount(), 0);
}

TEST(InetRowMap, VisibleWalkSkipsCollapsedMembersAndHiddenRows) {
    LocaleScope locale("en_US");
    struct Case {
        const char* name;
        const std::vector<Entry>* listing;
        std::vector<int32_t> hide;      // visible indexes made hidden (state 4) before collapsing
        std::vector<int32_t> collapse;  // items whose groups collapse
        std::vector<int32_t> visible;
        int32_t topLevel;
    } cases[] = {
        {"all expanded", &kSeven, {}, {}, {0, 1, 2, 3, 4, 5, 6}, 4},
        {"collapsed header, members, top-level row", &kSeven, {}, {0}, {0, 2, 3, 4, 5, 6}, 4},
        {"collapsed group of three", &kSeven, {}, {3}, {0, 1, 2, 3, 6}, 4},
        {"both groups collapsed", &kSeven, {}, {0, 3}, {0, 2, 3, 6}, 4},
        {"two collapsed headers in a row", &kAdjacent, {}, {0, 2}, {0, 2, 4}, 3},
        {"second of two collapsed", &kAdjacent, {}, {2}, {0, 1, 2, 4}, 3},
        {"hidden plain row", &kSeven, {2}, {}, {0, 1, 3, 4, 5, 6}, 3},
        {"hidden row after a collapsed group", &kSeven, {2}, {0}, {0, 3, 4, 5, 6}, 3},
        {"hidden member", &kSeven, {4}, {}, {0, 1, 2, 3, 5, 6}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(*c.listing);
        f.map.Rebuild();
        for (int32_t v : c.hide) {
            RowMapRow r{};
            ASSERT_TRUE(f.map.GetVisibleRowLocked(v, &r, false));
            r.state = 4;
            ASSERT_TRUE(f.map.GetVisibleRowLocked(v, &r, true));
        }
        for (int32_t item : c.collapse) EXPECT_EQ(f.map.CollapseItem(item), 1);
        EXPECT_EQ(f.VisibleForward(), c.visible);
        // Backwards, where the remembered positions never help, the answers are the same.
        std::vector<int32_t> backward;
        for (int32_t v = int32_t(c.visible.size()) - 1; v >= 0; v--) backward.push_back(f.map.GetVisibleItem(v, nullptr));
        std::reverse(backward.begin(), backward.end());
        EXPECT_EQ(backward, c.visible);
        EXPECT_EQ(f.map.GetVisibleCount(), int32_t(c.visible.size()));
        EXPECT_EQ(f.map.GetVisibleTopLevelCount(), c.topLevel);
        EXPECT_EQ(f.map.GetVisibleItem(int32_t(c.visible.size()), nullptr), -1);
    }
}

TEST(InetRowMap, RowLookupsAndHeaderCounts) {
    LocaleScope locale("en_US");
    Fixture f(kSeven);
    f.map.Rebuild();
    EXPECT_EQ(f.map.CollapseItem(2), 0);  // a plain row has no group state
    EXPECT_EQ(f.map.CollapseItem(3), 1);
    EXPECT_EQ(f.map.ExpandItem(3), 1);
    EXPECT_EQ(f.map.CollapseItem(99), 0);
    // Top-level rows: items 0, 2, 3, 6 at display rows 0, 2, 3, 6; collapse states do not matter.
    EXPECT_EQ(f.map.CollapseItem(0), 1);
    const int32_t topRows[] = {0, 2, 3, 6, -1};
    for (int32_t n = 0; n < 5; n++) EXPECT_EQ(f.map.TopLevelRow(n), topRows[n]) << n;
    const int32_t headersBefore[] = {-1, 0, 0, 0, 1, 1, 1};
    for (int32_t row = 0; row < 7; row++) EXPECT_EQ(f.map.CountHeadersBefore(row), headersBefore[row]) << row;
    EXPECT_EQ(f.map.CountHeadersBefore(7), -1);
    EXPECT_EQ(f.map.GetRowItemLocked(4), 4);
    EXPECT_EQ(f.map.GetRowItemLocked(7), -1);
    EXPECT_EQ(f.map.FindItemRowLocked(5), 5);
    EXPECT_EQ(f.map.FindItemRowLocked(42), -1);
}

TEST(InetRowMap, RowsThatStopPassingTheFilterAreDroppedByTheWalk) {
    LocaleScope locale("en_US");
    Fixture f(kSeven);
    f.map.Rebuild();
    ASSERT_EQ(f.map.GetVisibleCount(), 7);
    ASSERT_EQ(f.map.GetVisibleItem(2, nullptr), 2);
    // Item 3 heads thread 3 and stops passing without its change reaching the map.
    f.hidden.insert(3);
    EXPECT_EQ(f.map.GetVisibleCount(), 7);  // the cached answer
    EXPECT_EQ(f.map.GetVisibleItem(3, nullptr), 4);  // the walk went on with the row that followed
    EXPECT_EQ(f.map.LastDisplay(), 3);
    EXPECT_EQ(f.map.LastPosition(), 3);
    EXPECT_EQ(f.Shape(), (std::vector<std::string>{"0/0/2", "1/1/0", "2/0/0", "4/0/2", "5/1/0", "6/0/0"}));
    EXPECT_EQ(f.map.GetVisibleCount(), 6);
    // A member dropped from the front of a walk that starts at row 0.
    f.hidden.insert(1);
    EXPECT_EQ(f.VisibleForward(), (std::vector<int32_t>{0, 2, 4, 5, 6}));
    EXPECT_EQ(f.Shape(), (std::vector<std::string>{"0/0/0", "2/0/0", "4/0/2", "5/1/0", "6/0/0"}));
}

TEST(InetRowMap, CountsAreCachedUntilTheRowsChange) {
    LocaleScope locale("en_US");
    Fixture f(kSeven);
    f.map.Rebuild();
    ASSERT_EQ(f.map.GetVisibleCount(), 7);
    ASSERT_EQ(f.map.GetVisibleTopLevelCount(), 4);
    f.hidden.insert(6);  // not told to the map: both answers stay
    EXPECT_EQ(f.map.GetVisibleCount(), 7);
    EXPECT_EQ(f.map.GetVisibleTopLevelCount(), 4);
    // Collapsing clears the visible count only.
    EXPECT_EQ(f.map.CollapseItem(3), 1);
    EXPECT_EQ(f.map.GetVisibleTopLevelCount(), 4);
    EXPECT_EQ(f.map.GetVisibleCount(), 4);  // 0 1 2 3, and 6 dropped by the counting walk
    EXPECT_EQ(f.map.GetVisibleTopLevelCount(), 3);  // the drop cleared it
    // A removal clears both.
    ASSERT_TRUE(f.map.RemoveRowLocked(2));
    EXPECT_EQ(f.map.GetVisibleCount(), 3);
    EXPECT_EQ(f.map.GetVisibleTopLevelCount(), 2);
}

TEST(InetRowMap, RemovalKeepsGroupsWhole) {
    LocaleScope locale("en_US");
    struct Case {
        const char* name;
        std::vector<int32_t> collapse;
        int32_t row;
        bool ok;
        std::vector<std::string> shape;
    } cases[] = {
        {"header of two members: the first takes over", {}, 3, true,
         {"0/0/2", "1/1/0", "2/0/0", "4/0/2", "5/1/0", "6/0/0"}},
        {"collapsed header of two members", {3}, 3, true, {"0/0/2", "1/1/0", "2/0/0", "4/0/1", "5/1/0", "6/0/0"}},
        {"header of one member: the member stands alone", {}, 0, true,
         {"1/0/0", "2/0/0", "3/0/2", "4/1/0", "5/1/0", "6/0/0"}},
        {"only member: the header becomes plain", {0}, 1, true,
         {"0/0/0", "2/0/0", "3/0/2", "4/1/0", "5/1/0", "6/0/0"}},
        {"first of two members", {}, 4, true, {"0/0/2", "1/1/0", "2/0/0", "3/0/2", "5/1/0", "6/0/0"}},
        {"last member", {}, 5, true, {"0/0/2", "1/1/0", "2/0/0", "3/0/2", "4/1/0", "6/0/0"}},
        {"plain row", {}, 2, true, {"0/0/2", "1/1/0", "3/0/2", "4/1/0", "5/1/0", "6/0/0"}},
        {"last row", {}, 6, true, {"0/0/2", "1/1/0", "2/0/0", "3/0/2", "4/1/0", "5/1/0"}},
        {"out of range", {}, 7, false, {"0/0/2", "1/1/0", "2/0/0", "3/0/2", "4/1/0", "5/1/0", "6/0/0"}},
        {"negative", {}, -1, false, {"0/0/2", "1/1/0", "2/0/0", "3/0/2", "4/1/0", "5/1/0", "6/0/0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(kSeven);
        f.map.Rebuild();
        for (int32_t item : c.collapse) ASSERT_EQ(f.map.CollapseItem(item), 1);
        EXPECT_EQ(f.map.RemoveRowLocked(c.row), c.ok);
        EXPECT_EQ(f.Shape(), c.shape);
    }
}

TEST(InetRowMap, RemovingAHiddenRowLeavesTheNextGroupAlone) {
    // A hidden plain row heads no group: the header after it keeps its state and members.
    LocaleScope locale("en_US");
    Fixture f(kSeven);
    f.map.Rebuild();
    RowMapRow r{0, 0, 4};
    ASSERT_TRUE(f.map.GetVisibleRowLocked(2, &r, true));
    ASSERT_TRUE(f.map.RemoveRowLocked(2));
    EXPECT_EQ(f.Shape(), (std::vector<std::string>{"0/0/2", "1/1/0", "3/0/2", "4/1/0", "5/1/0", "6/0/0"}));
}

TEST(InetRowMap, AnItemWithARowIsNeverShownTwice) {
    // The item's sort cell changed without its row being taken out first: the row stays single.
    LocaleScope locale("en_US");
    for (int32_t group : {-1, 38}) {
        SCOPED_TRACE(group);
        Fixture f(kSeven, ViewFilter::kAscending, group);
        f.map.Rebuild();
        f.Add(6, {"0", 4});  // "g" becomes "0": it would now sort first
        f.map.InsertItem(6);
        EXPECT_EQ(f.map.RowCount(), 7);
        EXPECT_EQ(f.map.FindItemRowLocked(6), 6);
    }
}

TEST(InetRowMap, InsertionKeepsGroups) {
    LocaleScope locale("en_US");
    struct Case {
        const char* name;
        Entry added;
        std::vector<int32_t> collapse;
        std::vector<std::string> shape;
    } cases[] = {
        {"before a collapsed group's header", {"0", 1}, {0},
         {"7/0/1", "0/1/0", "1/1/0", "2/0/0", "3/0/2", "4/1/0", "5/1/0", "6/0/0"}},
        {"before an expanded header", {"cz", 3}, {},
         {"0/0/2", "1/1/0", "2/0/0", "7/0/2", "3/1/0", "4/1/0", "5/1/0", "6/0/0"}},
        {"member of a collapsed group: it expands", {"dd", 3}, {3},
         {"0/0/2", "1/1/0", "2/0/0", "3/0/2", "7/1/0", "4/1/0", "5/1/0", "6/0/0"}},
        {"last member", {"z", 3}, {},
         {"0/0/2", "1/1/0", "2/0/0", "3/0/2", "4/1/0", "5/1/0", "7/1/0", "6/0/0"}},
        {"joins a plain row", {"c0", 2}, {},
         {"0/0/2", "1/1/0", "2/0/2", "7/1/0", "3/0/2", "4/1/0", "5/1/0", "6/0/0"}},
        {"new thread between groups", {"ca", 9}, {},
         {"0/0/2", "1/1/0", "2/0/0", "7/0/0", "3/0/2", "4/1/0", "5/1/0", "6/0/0"}},
        {"new thread first", {"0", 9}, {},
         {"7/0/0", "0/0/2", "1/1/0", "2/0/0", "3/0/2", "4/1/0", "5/1/0", "6/0/0"}},
        {"new thread last", {"zz", 9}, {},
         {"0/0/2", "1/1/0", "2/0/0", "3/0/2", "4/1/0", "5/1/0", "6/0/0", "7/0/0"}},
        // Collation, not bytes: "B" sorts after "a" and before "c".
        {"collated", {"B", 9}, {},
         {"0/0/2", "1/1/0", "7/0/0", "2/0/0", "3/0/2", "4/1/0", "5/1/0", "6/0/0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(kSeven);
        f.hidden.insert(7);
        f.Add(7, c.added);
        f.map.Rebuild();
        ASSERT_EQ(f.map.RowCount(), 7);
        for (int32_t item : c.collapse) ASSERT_EQ(f.map.CollapseItem(item), 1);
        f.hidden.clear();
        EXPECT_TRUE(f.map.InsertItem(7));
        EXPECT_EQ(f.Shape(), c.shape);
    }
}

TEST(InetRowMap, InsertionRefusals) {
    LocaleScope locale("en_US");
    Fixture f(kSeven);
    f.map.Rebuild();
    const std::vector<std::string> before = f.Shape();
    EXPECT_FALSE(f.map.InsertItem(4));  // already a member
    EXPECT_TRUE(f.map.InsertItem(3));   // already heads its group
    EXPECT_FALSE(f.map.InsertItem(7));  // past the store
    EXPECT_FALSE(f.map.InsertItem(-1));
    f.store.SetItem(9, nullptr);
    EXPECT_FALSE(f.map.InsertItem(8));  // an empty row of the store
    EXPECT_EQ(f.Shape(), before);
    // The semaphore came back on every exit: locked operations still answer.
    EXPECT_EQ(f.map.FindItemRowLocked(4), 4);
    EXPECT_EQ(f.map.GetVisibleCount(), 7);
}

TEST(InetRowMap, InsertedRowsLandWhereARebuildPutsThem) {
    LocaleScope locale("en_US");
    static const char* const kWords[] = {"résumé", "Resume", "resume", "Zebra", "zèbre", "apple", "Äpfel",
                                         "Apfel",  "éclair", "eclair", "Œuvre", "oeuvre", "_note", "Note"};
    for (uint16_t flags : {uint16_t(ViewFilter::kAscending), uint16_t(0)}) {
        SCOPED_TRACE(flags ? "ascending" : "descending");
        std::mt19937 rng(flags + 7);
        std::vector<std::string> subjects;
        std::vector<Entry> entries;
        for (int i = 0; i < 300; i++) subjects.push_back(std::string(kWords[rng() % 14]) + " " + kWords[rng() % 14]);
        for (const std::string& s : subjects) entries.push_back({s.c_str(), 0});
        Fixture f(entries, flags, -1);
        std::vector<int32_t> later;
        for (int32_t i = 0; i < 300; i++)
            if (rng() % 2) later.push_back(i);
        f.hidden.insert(later.begin(), later.end());
        f.map.Rebuild();
        f.hidden.clear();
        std::shuffle(later.begin(), later.end(), rng);
        for (int32_t item : later) ASSERT_TRUE(f.map.InsertItem(item)) << item;
        std::vector<std::string> inserted = f.Shape();
        f.map.Rebuild();
        EXPECT_EQ(inserted, f.Shape());
        EXPECT_EQ(f.map.RowCount(), 300);
    }
}

TEST(InetRowMap, CollapseOnlyFilterChangeFollowsWithoutRebuild) {
    LocaleScope locale("en_US");
    Fixture f(kSeven);
    f.map.Rebuild();
    // A removal a rebuild would undo shows whether one ran.
    ASSERT_TRUE(f.map.RemoveRowLocked(6));
    ViewFilter next(f.filter);
    next.ShowFlags |= ViewFilter::kCollapsed;
    EXPECT_FALSE(f.map.UpdateFilter(&next));
    EXPECT_EQ(f.Shape(), (std::vector<std::string>{"0/0/1", "1/1/0", "2/0/0", "3/0/1", "4/1/0", "5/1/0"}));
    ViewFilter got;
    f.map.GetFilter(&got);
    EXPECT_TRUE(got.ShowFlags & ViewFilter::kCollapsed);
    EXPECT_EQ(f.map.GetVisibleCount(), 3);
    next.ShowFlags &= uint16_t(~ViewFilter::kCollapsed);
    EXPECT_FALSE(f.map.UpdateFilter(&next));
    EXPECT_EQ(f.map.GetVisibleCount(), 6);
    // A real change rebuilds: the removed row is back, collapsed as the filter asks.
    next.ShowFlags |= ViewFilter::kCollapsed;
    next.SortColumn = 0x7FFFFFFF;
    EXPECT_TRUE(f.map.UpdateFilter(&next));
    EXPECT_EQ(f.map.RowCount(), 7);
    EXPECT_EQ(f.map.GetVisibleCount(), 4);
}

TEST(InetRowMap, CollapseAllAndExpandAllFollowTheFlag) {
    LocaleScope locale("en_US");
    Fixture f(kSeven);
    f.map.Rebuild();
    EXPECT_EQ(f.map.ExpandAll(false), 1);  // already expanded: nothing to do
    EXPECT_EQ(f.map.CollapseAll(false), 1);
    EXPECT_EQ(f.map.GetVisibleCount(), 4);
    // Without force a matching flag leaves a single expanded group alone.
    EXPECT_EQ(f.map.ExpandItem(3), 1);
    EXPECT_EQ(f.map.CollapseAll(false), 1);
    EXPECT_EQ(f.map.GetVisibleCount(), 6);
    EXPECT_EQ(f.map.CollapseAll(true), 1);
    EXPECT_EQ(f.map.GetVisibleCount(), 4);
    EXPECT_EQ(f.map.ExpandAll(false), 1);
    EXPECT_EQ(f.map.GetVisibleCount(), 7);
    EXPECT_FALSE(f.map.Filter().ShowFlags & ViewFilter::kCollapsed);
}

// ---- tasks meeting at the map while a rebuild runs on a worker ----------------------------------

class InetRowMapTasks : public testing::Test {
protected:
    void SetUp() override {
        ZPSetMaxWorkers(2);
        ZPSetMaxDedicatedWorkers(0);
        ASSERT_TRUE(ZPInitWorkerThreads());
    }
    void TearDown() override {
        ZPStopWorkerThreads();
        ZPSetMaxWorkers(64);
        ZPSetMaxDedicatedWorkers(-1);
    }
};

// An item check that holds the worker at its first item until the gate opens, so that the other
// task certainly reaches the map while the rebuild is on the worker.
struct Gate {
    std::atomic<bool> open{false};
    std::atomic<int> calls{0};
    std::atomic<bool> timedOut{false};
};

int32_t GatedCheck(const MLItem*, void** data, int32_t op, void** other) {
    auto* gate = static_cast<Gate*>(*data);
    switch (op) {
    case 0: {
        if (gate->calls.fetch_add(1) == 0) {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!gate->open.load()) {
                if (std::chrono::steady_clock::now() > until) {
                    gate->timedOut = true;
                    break;
                }
                std::this_thread::yield();
            }
        }
        return 1;
    }
    case 2: return *data == *other;
    case 3: *other = *data; return 1;
    default: return 0;
    }
}

TEST_F(InetRowMapTasks, FilterChangedWhileARebuildRunsWaitsForIt) {
    LocaleScope locale("en_US");
    constexpr int32_t kRows = 3000;
    for (bool update : {false, true}) {
        SCOPED_TRACE(update ? "UpdateFilter" : "SetFilter");
        CRecordDataStore store{0};
        for (int32_t i = 0; i < kRows; i++) {
            MLItem m;
            m.Index = i;
            m.ObjType = 4;
            SetText(&m, 9, "s" + std::to_string((i * 7919) % kRows));
            MLItem::SetThreadID64(&m, uint32_t(i % 50), 0);
            store.SetItem(i, &m);
        }
        Gate gate;
        CInetRowMap map;
        map.AttachStore(&store);
        ViewFilter first;
        first.SortColumn = 9;
        first.GroupColumn = 38;
        first.ShowFlags = ViewFilter::kAscending;
        void* data = &gate;
        first.SetCustomFilter(GatedCheck, &data);
        map.SetFilter(&first);
        ViewFilter second;  // listing order, no groups, no check
        second.SortColumn = 0x7FFFFFFF;

        bool started = false, rebuilt = false, rebuiltBeforeChange = false;
        int32_t changeSaw = -1;
        std::function<void()> rebuild = [&] {
            started = true;
            map.Rebuild();
            rebuilt = true;
        };
        std::function<void()> change = [&] {
            while (!started) ZPTaskYield();
            gate.open = true;
            if (update) map.UpdateFilter(&second);
            else map.SetFilter(&second);
            rebuiltBeforeChange = rebuilt;
            changeSaw = map.GetVisibleTopLevelCount();
        };
        ASSERT_EQ(zrtest::RunKernel([&] {
                      zrtest::Spawn(&rebuild, 1 << 20);
                      zrtest::Spawn(&change, 1 << 18);
                  }),
                  0);
        EXPECT_FALSE(gate.timedOut.load());
        EXPECT_TRUE(rebuiltBeforeChange);  // the change waited for the rebuild to end
        EXPECT_EQ(gate.calls.load(), kRows);  // the worker saw the first filter throughout
        EXPECT_EQ(map.Filter().Check, nullptr);
        ASSERT_EQ(map.RowCount(), kRows);
        if (update) {
            // The change's own rebuild came after: listing order, every row on top.
            EXPECT_EQ(map.WorkerRebuilds(), 2u);
            EXPECT_EQ(changeSaw, kRows);
            for (int32_t d = 0; d < kRows; d++) ASSERT_EQ(map.GetRowItemLocked(d), d);
        } else {
            // The rows are the first filter's: 50 threads of 60.
            EXPECT_EQ(map.WorkerRebuilds(), 1u);
            EXPECT_EQ(changeSaw, 50);
        }
    }
}

TEST_F(InetRowMapTasks, AMapDestroyedWhileATaskWaitsFailsThatTaskCleanly) {
    // A rebuilds on the worker; the owner then destroys the map (waiting for A), and B, queued
    // behind the owner, is woken with the failure answers instead of touching a map that is gone.
    LocaleScope locale("en_US");
    CRecordDataStore store{0};
    for (int32_t i = 0; i < 200; i++) {
        MLItem m;
        m.Index = i;
        m.ObjType = 4;
        SetText(&m, 9, "s" + std::to_string(i));
        store.SetItem(i, &m);
    }
    Gate gate;
    auto* map = new CInetRowMap;
    map->AttachStore(&store);
    ViewFilter f;
    f.SortColumn = 9;
    void* data = &gate;
    f.SetCustomFilter(GatedCheck, &data);
    map->SetFilter(&f);
    bool started = false, destroyed = false;
    int32_t itemAnswer = 0;
    std::function<void()> rebuild = [&] {
        started = true;
        map->Rebuild();
    };
    std::function<void()> owner = [&] {
        while (!started) ZPTaskYield();
        delete map;  // queues first
        destroyed = true;
    };
    std::function<void()> reader = [&] {
        while (!started) ZPTaskYield();
        ZPTaskYield();  // the owner has queued by now
        gate.open = true;
        itemAnswer = map->GetVisibleItem(0, nullptr);  // woken with a failure: the map is gone
    };
    ASSERT_EQ(zrtest::RunKernel([&] {
                  zrtest::Spawn(&rebuild, 1 << 18);
                  zrtest::Spawn(&owner, 1 << 18);
                  zrtest::Spawn(&reader, 1 << 18);
              }),
              0);
    EXPECT_FALSE(gate.timedOut.load());
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(itemAnswer, -1);
}

TEST_F(InetRowMapTasks, ManyTasksWalkAndChangeTheMapDuringRebuilds) {
    LocaleScope locale("en_US");
    Fixture f(kSeven);
    std::vector<std::function<void()>> tasks;
    int rounds = 0;
    bool failed = false;
    for (int t = 0; t < 4; t++) {
        tasks.push_back([&, t] {
            for (int i = 0; i < 25; i++) {
                if (t == 0) f.map.Rebuild();
                else if (t == 1) {
                    // Changes that leave the rows as they are: the filter again, a row already there.
                    f.map.SetFilter(&f.filter);
                    failed |= !f.map.InsertItem(6);
                } else if (t == 2) {
                    failed |= f.map.GetVisibleCount() != 7;
                } else {
                    failed |= f.map.GetVisibleItem(6, nullptr) != 6;
                }
                rounds++;
                ZPTaskYield();
            }
        });
    }
    f.map.Rebuild();
    ASSERT_EQ(zrtest::RunKernel([&] {
                  for (auto& fn : tasks) zrtest::Spawn(&fn, 1 << 18);
              }),
              0);
    EXPECT_EQ(rounds, 100);
    EXPECT_FALSE(failed);
    EXPECT_GE(f.map.WorkerRebuilds(), 1u);
}

TEST(InetRowMapConn, ConnWaitHoldsRepliesWhileOthersRun) {
    CMGConnObject conn;
    bool inside = false, done = false;
    int32_t seenDuring = -1, seenAfter = -1, result = 0;
    std::function<void()> waiter = [&] {
        inside = true;
        result = CInetRowMap::ConnWaitCallback(&conn);
        done = true;
    };
    std::function<void()> other = [&] {
        while (!inside) ZPTaskYield();
        seenDuring = conn.fReceiveBlock;
        while (!done) ZPTaskYield();
        seenAfter = conn.fReceiveBlock;
    };
    ASSERT_EQ(zrtest::RunKernel([&] {
                  zrtest::Spawn(&waiter);
                  zrtest::Spawn(&other);
              }),
              0);
    EXPECT_EQ(result, 0x8000);
    EXPECT_EQ(seenDuring, 1);
    EXPECT_EQ(seenAfter, 0);
    EXPECT_EQ(CInetRowMap::ConnWaitCallback(nullptr), 0x8000);
}

}  // namespace
