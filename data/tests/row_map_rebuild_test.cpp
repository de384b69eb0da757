// Row maps: cells compared by kind, grouping and group checks, and the session map's rebuild of
// a large listing on a worker thread while other tasks keep running, checked against Python's
// sorted() with ICU's collator.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "data/record_store.h"
#include "data/row_map.h"
#include "zp/zp_endian.h"
#include "zp/zp_locale.h"
#include "zp/zp_task.h"
#include "zp/zp_worker.h"
#include "zr_kernel.h"
#include "zr_temp_dir.h"

namespace {

// Stores the text as a count byte followed by its bytes: "abcd" becomes 04 61 62 63 64. A single
// byte holds the count, so a string of 300 bytes keeps its first 255. The cut goes by bytes, not
// characters.
void SetText(MLItem* item, uint16_t id, const std::string& s) {
    std::vector<uint8_t> v(1, uint8_t(std::min<size_t>(s.size(), 255)));
    v.insert(v.end(), s.begin(), s.begin() + long(v[0]));
    ASSERT_TRUE(MLItem::PutFieldRecord(item, id, v.data(), v.size(), 0));
}

// Field 9 and the thread id are what the grouping tests work on: their filters sort on column 9
// and group on column 38, which follows the thread set here.
MLItem RebuildItem(int32_t index, const std::string& subject, uint32_t thread) {
    MLItem m;
    m.Index = index;
    m.ObjType = 4;
    SetText(&m, 9, subject);
    MLItem::SetThreadID64(&m, thread, 0);
    return m;
}

// Keeps the locale fixed for the collation the tests compare with.
struct LocaleScope {
    std::string saved = ZPGetLocaleName();
    explicit LocaleScope(const char* name) { ZPSetLocaleName(name); }
    ~LocaleScope() { ZPSetLocaleName(nullptr); }
};

TEST(RowMapCells, ComparedByTheKindsOfBothCells) {
    LocaleScope locale("en_US");
    MLItem num, num2, text, text2, absent, bytes;
    MLItem::SetFieldLong(&num, 50, 0x61626364);  // "abcd" if it were read as text
    MLItem::SetFieldLong(&num2, 50, 5);
    SetText(&text, 50, "abcd");
    // Bytewise the capital A (0x41) would put this before "abcd" (0x61). Collation weighs the
    // letters before their case, so d against e decides and "abcd" comes first.
    SetText(&text2, 50, "Abce");
    ASSERT_TRUE(MLItem::PutFieldRecord(&bytes, 50, "\x01\x02", 2, 101));
    struct Case {
        const char* name;
        const MLItem *a, *b;
        int sign;
    } cases[] = {
        {"numbers by value", &num2, &num, -1},  {"number before text", &num, &text, -1},
        {"text after number", &text, &num, 1},  {"absent first", &absent, &num2, -1},
        {"collation, not bytes", &text, &text2, -1}, {"text before bytes", &text2, &bytes, -1},
        {"equal", &text, &text, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t r = CompareCells(c.a, c.b, 50);
        // Reduces the result to -1, 0 or 1, so the test depends on the sign of CompareCells and
        // not on its size: 7 gives 1 - 0 = 1.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
}

// Row maps are attached to the store by pointer, so a Listing has to outlive them. The tests
// declare it before the map, which makes it the later one to be destroyed.
struct Listing {
    CRecordDataStore store{0};
    // The item's own Index is the key, so it must be set before the call. A failed ASSERT here
    // leaves only Add; the test goes on with the item absent.
    void Add(const MLItem& m) { ASSERT_EQ(store.SetItem(m.Index, &m), 0); }
};

// Writes each displayed row as row/level/state. "1/0/2" is store row 1 heading an expanded group;
// level 1 is a row under a head. State 1 marks a collapsed head, and 0 a row that heads no others.
// A row the map refuses ends the list early, which then shows as a mismatch.
std::vector<std::string> Shape(CInetRowMap& map) {
    std::vector<std::string> out;
    for (int32_t d = 0; d < map.RowCount(); d++) {
        RowMapRow r{};
        if (!map.RowInfoAt(d, &r, true)) break;
        out.push_back(std::to_string(r.row) + "/" + std::to_string(r.level) + "/" + std::to_string(r.state));
    }
    return out;
}

// Ascending by subject the rows are alpha(1), bravo(3), Charlie(2), delta(0), echo(4), and a group
// stands where its first row falls. The collapsed case lists the same five rows, since RowCount
// still counts those under a collapsed head; only the state of the heads changes.
TEST(RowMapBuild, GroupsByThreadAndSortsInsideAndAcross) {
    LocaleScope locale("en_US");
    Listing l;
    l.Add(RebuildItem(0, "delta", 1));
    l.Add(RebuildItem(1, "alpha", 2));
    l.Add(RebuildItem(2, "Charlie", 1));
    l.Add(RebuildItem(3, "bravo", 3));
    l.Add(RebuildItem(4, "echo", 2));
    struct Case {
        const char* name;
        // Descending and expanded are what the absence of kAscending and kCollapsed means, so 0
        // asks for both.
        uint16_t flags;
        std::vector<std::string> shape;
    } cases[] = {
        // alpha(1) heads thread 2 with echo(4); bravo(3) alone; Charlie(2) heads thread 1 with delta(0).
        {"expanded", ViewFilter::kAscending, {"1/0/2", "4/1/0", "3/0/0", "2/0/2", "0/1/0"}},
        {"collapsed", ViewFilter::kAscending | ViewFilter::kCollapsed, {"1/0/1", "4/1/0", "3/0/0", "2/0/1", "0/1/0"}},
        // Descending: echo heads thread 2 first, delta heads thread 1.
        {"descending", 0, {"4/0/2", "1/1/0", "0/0/2", "2/1/0", "3/0/0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own map, so no order or collapsed state carries over from the case
        // before.
        CInetRowMap map;
        map.AttachStore(&l.store);
        ViewFilter f;
        f.SortColumn = 9;
        f.GroupColumn = 38;
        f.ShowFlags = c.flags;
        map.SetFilter(&f);
        map.Rebuild();
        EXPECT_EQ(Shape(map), c.shape);
    }
}

// Thread 1 holds rows 0 and 1, thread 2 row 2, thread 3 rows 3 and 4. Refusing groups of two
// therefore leaves row 2 alone, as "2/0/0".
TEST(RowMapBuild, GroupCheckDropsRefusedGroupsOnly) {
    LocaleScope locale("en_US");
    Listing l;
    l.Add(RebuildItem(0, "a", 1));
    l.Add(RebuildItem(1, "b", 1));
    l.Add(RebuildItem(2, "c", 2));
    l.Add(RebuildItem(3, "d", 3));
    l.Add(RebuildItem(4, "e", 3));
    struct Case {
        const char* name;
        // Called with a group's items and their count; false drops the group with all its rows.
        ViewFilter::GroupCheckProc check;
        std::vector<std::string> shape;
    } cases[] = {
        {"refuse groups of two", [](const MLItem* const*, int32_t n, void*) { return n != 2; }, {"2/0/0"}},
        {"refuse every group", [](const MLItem* const*, int32_t, void*) { return false; }, {}},
        {"keep every group", [](const MLItem* const*, int32_t, void*) { return true; },
         {"0/0/2", "1/1/0", "2/0/0", "3/0/2", "4/1/0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CInetRowMap map;
        map.AttachStore(&l.store);
        ViewFilter f;
        f.SortColumn = 9;
        f.GroupColumn = 38;
        f.ShowFlags = ViewFilter::kAscending;
        f.GroupCheck = c.check;
        map.SetFilter(&f);
        map.Rebuild();
        EXPECT_EQ(Shape(map), c.shape);
    }
}

// The built-in columns below 32 sort by what an item's list header holds when the item has no
// field of that id: the name (7), the size (6), the date (2); a field of the id comes first.
TEST(RowMapBuild, BuiltInColumnsSortByTheListHeader) {
    LocaleScope locale("en_US");
    Listing l;
    const char* names[] = {"pear", "Apple", "fig"};
    const uint64_t sizes[] = {30, 10, 20};
    const uint32_t dates[] = {200, 300, 100};
    for (int32_t i = 0; i < 3; i++) {
        MLItem m;
        m.Index = i;
        m.ObjType = 4;
        // The name is held as a count byte followed by the text, with no terminator.
        m.name[0] = uint8_t(strlen(names[i]));
        memcpy(m.name + 1, names[i], m.name[0]);
        m.size = sizes[i];
        // Writes the date into bytes 2 to 5 of the type block, highest byte first: 300 is 0x12C
        // and becomes 00 00 01 2C.
        for (int b = 0; b < 4; b++) m.typeBlock[2 + b] = uint8_t(dates[i] >> (24 - 8 * b));
        // By its header size of 20 this item would stand between 10 and 30, giving rows 1, 2, 0.
        // The text field takes precedence and sorts after numbers, so column 6 gives 1, 0, 2.
        if (i == 2) SetText(&m, 6, "a");  // a field 6 of its own: a text after the numbers
        l.Add(m);
    }
    const struct {
        int32_t column;
        bool ascending;
        // Column 8 has nothing set in these items, so all rows tie and stay in store order.
        std::vector<int32_t> rows;
    } cases[] = {
        {7, true, {1, 2, 0}}, {7, false, {0, 2, 1}}, {2, true, {2, 0, 1}}, {6, true, {1, 0, 2}}, {8, true, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        CInetRowMap map;
        map.AttachStore(&l.store);
        ViewFilter f;
        // No group column is set, so the rows come out as one flat sorted list.
        f.SortColumn = c.column;
        if (c.ascending) f.ShowFlags = ViewFilter::kAscending;
        map.SetFilter(&f);
        map.Rebuild();
        std::vector<int32_t> rows;
        for (int32_t d = 0; d < map.RowCount(); d++) rows.push_back(map.RowAt(d));
        EXPECT_EQ(rows, c.rows) << "column " << c.column << (c.ascending ? "" : " descending");
    }
}

// An owned group filter: its data are copied with the filter (op 3), compared through it (op 2)
// and freed once by every filter that holds a copy (op 1); a copy in a row map decides the groups.
struct KeptGroups {
    int32_t size;  // groups of this many rows are refused
};
// Global because the callback receives nothing of the test but the filter data; the test sets both
// to zero before use.
int gGroupFrees = 0, gGroupCopies = 0;
int32_t GroupsBySize(const MLItem* const*, int32_t count, void** data, int32_t op, void** other) {
    KeptGroups* k = data ? static_cast<KeptGroups*>(*data) : nullptr;
    switch (op) {
        // Nonzero keeps the group. Without data the answer is 0, so every group is refused.
        case 0: return k && count != k->size;
        case 1:
            // The pointer is cleared through data after the delete, so the holder is not left with
            // a freed address.
            delete k;
            *data = nullptr;
            gGroupFrees++;
            return 1;
        // Filters are equal by the content of their data, not by address; if either side has none
        // they count as different.
        case 2: return k && other && *other && k->size == static_cast<KeptGroups*>(*other)->size;
        case 3:
            if (!k || !other) return 0;
            *other = new KeptGroups(*k);
            gGroupCopies++;
            return 1;
    }
    return 0;
}

TEST(RowMapBuild, OwnedGroupFilterIsCopiedComparedAndFreed) {
    LocaleScope locale("en_US");
    Listing l;
    l.Add(RebuildItem(0, "a", 1));
    l.Add(RebuildItem(1, "b", 1));
    l.Add(RebuildItem(2, "c", 2));
    gGroupFrees = gGroupCopies = 0;
    {
        // The filters and the map live in this inner block so that their destructors have run
        // before the final count of frees.
        ViewFilter f;
        f.SortColumn = 9;
        f.GroupColumn = 38;
        f.ShowFlags = ViewFilter::kAscending;
        void* data = new KeptGroups{2};
        f.SetGroupFilter(GroupsBySize, &data);
        // SetGroupFilter takes ownership and clears the caller's pointer, so the test must not
        // delete the data itself.
        EXPECT_EQ(data, nullptr);
        ViewFilter same, other;
        same.CopyFrom(f);
        other.CopyFrom(f);
        EXPECT_EQ(gGroupCopies, 2);
        EXPECT_NE(same.GroupFilterData, f.GroupFilterData);
        EXPECT_TRUE(same.Equals(f));
        // Changing one copy's size from 2 to 1 makes it unequal to f, which shows that the
        // comparison reaches the content.
        static_cast<KeptGroups*>(other.GroupFilterData)->size = 1;
        EXPECT_FALSE(other.Equals(f));
        CInetRowMap map;
        map.AttachStore(&l.store);
        map.SetFilter(&f);
        map.Rebuild();
        // Thread 1 has two rows, the refused size, so only row 2 of thread 2 remains.
        EXPECT_EQ(Shape(map), std::vector<std::string>{"2/0/0"});
        // Frees the data at once; the destructor of this filter then has nothing left to free and
        // adds nothing to the final count.
        other.Reset();
        EXPECT_EQ(other.GroupFilter, nullptr);
        EXPECT_EQ(gGroupFrees, 1);
        // A new filter replaces the old one, which is freed.
        void* next = new KeptGroups{1};
        same.SetGroupFilter(GroupsBySize, &next);
        EXPECT_EQ(gGroupFrees, 2);
    }
    // f, same and the row map's copy.
    EXPECT_EQ(gGroupFrees, 5);
}

// ---- a large listing rebuilt on a worker ----------------------------------------------------------

// Subjects with case, accents and punctuation, so that collation and byte order differ.
std::string Subject(uint32_t i) {
    static const char* const kWords[] = {"résumé", "Resume", "resume", "Zebra", "zèbre", "apple", "Äpfel",
                                         "Apfel",  "éclair", "eclair", "Œuvre", "oeuvre", "_note", "Note",
                                         "ñandú",  "nandu",  "İstanbul", "istanbul", "ß-test", "ss-test"};
    // The product wraps modulo 2^32, so every run gives the same scattered subjects. For i = 1, x
    // is 2654435761: word 1, word 9 and number 503 make "Resume eclair 503".
    uint32_t x = i * 2654435761u;
    std::string s = kWords[x % 20];
    s += " ";
    s += kWords[(x >> 8) % 20];
    s += " " + std::to_string((x >> 16) % 1000);
    return s;
}

// The order that Python's sorted() gives with ICU's en_US collator: rows sorted by subject (ties
// in row order), then grouped by thread in the order of each group's first row.
std::vector<int32_t> PythonOrder(const std::vector<std::string>& subjects, const std::vector<uint32_t>& threads) {
    zrtest::TempDir dir{"rowmap"};
    std::string in = dir.path() + "/subjects.txt", out = dir.path() + "/order.txt";
    {
        std::ofstream f(in, std::ios::binary);
        // Tab and newline serve as separators because no subject contains either.
        for (size_t i = 0; i < subjects.size(); i++) f << threads[i] << '\t' << subjects[i] << '\n';
    }
    std::string script = dir.path() + "/order.py";
    {
        // The inner block closes the stream, so the script is fully written before Python starts.
        std::ofstream f(script);
        // Pairing the sort key with the row index puts equal subjects in row order. The dict keeps
        // insertion order, so groups come out in the order of their first rows.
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
    std::string cmd = "/usr/bin/python3 " + script + " " + in + " " + out;
    std::vector<int32_t> order;
    // A failed script gives an empty order, which the caller catches by its size.
    if (std::system(cmd.c_str()) != 0) return order;
    std::ifstream f(out);
    for (int32_t v; f >> v;) order.push_back(v);
    return order;
}

class RowMapWorker : public testing::Test {
protected:
    // The limits are set before the workers start: two at most, and no dedicated ones.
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

TEST_F(RowMapWorker, LargeListingRebuildsOnAWorkerInPythonsOrder) {
    LocaleScope locale("en_US");
    constexpr int32_t kRows = 100000;
    Listing l;
    std::vector<std::string> subjects;
    std::vector<uint32_t> threads;
    for (int32_t i = 0; i < kRows; i++) {
        subjects.push_back(Subject(uint32_t(i)));
        // Neighbouring rows fall in different threads. As 100000 = 997 * 100 + 300, threads 0 to
        // 299 get 101 rows and the others 100.
        threads.push_back(uint32_t(i % 997));
        l.Add(RebuildItem(i, subjects.back(), threads.back()));
    }
    std::vector<int32_t> expected = PythonOrder(subjects, threads);
    ASSERT_EQ(expected.size(), size_t(kRows)) << "python3-icu is needed (scripts/setup.sh)";

    CInetRowMap map;
    map.AttachStore(&l.store);
    ViewFilter f;
    f.SortColumn = 9;
    f.GroupColumn = 38;
    f.ShowFlags = ViewFilter::kAscending;
    map.SetFilter(&f);

    bool done = false;
    uint64_t turns = 0, turnsDuringRebuild = 0;
    // Spawn is given the address of this function object, so it has to stay alive in the test's
    // frame until RunKernel returns.
    std::function<void()> rebuild = [&] {
        map.Rebuild();
        // Taken before done is set, so turns made after the rebuild are not counted.
        turnsDuringRebuild = turns;
        done = true;
    };
    std::function<void()> other = [&] {
        while (!done) {
            turns++;
            // Gives way on every turn; the loop ends only once the rebuild task has set done.
            ZPTaskYield();
        }
    };
    ASSERT_EQ(zrtest::RunKernel([&] {
                  zrtest::Spawn(&rebuild, 1 << 20);
                  zrtest::Spawn(&other);
              }),
              0);
    // Confirms that the rebuild really went to a worker, exactly once; the order alone would not
    // show it.
    EXPECT_EQ(map.WorkerRebuilds(), 1u);
    EXPECT_GT(turnsDuringRebuild, 1u);  // the other task ran while the worker sorted
    ASSERT_EQ(map.RowCount(), kRows);
    std::vector<int32_t> got;
    for (int32_t d = 0; d < kRows; d++) {
        RowMapRow r{};
        ASSERT_TRUE(map.RowInfoAt(d, &r, true));
        got.push_back(r.row);
    }
    EXPECT_EQ(got, expected);
}

// With every item in thread 7 the whole listing is one group. It is collapsed, yet RowCount still
// gives all 100000 rows: row 0 is the collapsed head and the last row a member at level 1.
TEST_F(RowMapWorker, OneGroupOfAHundredThousandItems) {
    LocaleScope locale("en_US");
    constexpr int32_t kRows = 100000;
    Listing l;
    for (int32_t i = 0; i < kRows; i++) l.Add(RebuildItem(i, Subject(uint32_t(i)), 7));
    CInetRowMap map;
    map.AttachStore(&l.store);
    ViewFilter f;
    f.SortColumn = 9;
    f.GroupColumn = 38;
    f.ShowFlags = ViewFilter::kAscending | ViewFilter::kCollapsed;
    map.SetFilter(&f);
    std::function<void()> rebuild = [&] { map.Rebuild(); };
    ASSERT_EQ(zrtest::RunKernel([&] { zrtest::Spawn(&rebuild, 1 << 20); }), 0);
    ASSERT_EQ(map.RowCount(), kRows);
    RowMapRow first{}, last{};
    ASSERT_TRUE(map.RowInfoAt(0, &first, true));
    ASSERT_TRUE(map.RowInfoAt(kRows - 1, &last, true));
    EXPECT_EQ(first.level, 0);
    EXPECT_EQ(first.state, 1);
    EXPECT_EQ(last.level, 1);
}

}  // namespace
