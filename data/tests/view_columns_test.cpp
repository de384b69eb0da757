// View column lists: the defaults of each kind and the repairs of stored lists.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "data/schema.h"
#include "data/view_columns.h"
#include "mgp/mgp_api.h"
#include "zp/zp_endian.h"
#include "zp/zp_resource.h"

namespace {

using Pairs = std::vector<std::pair<int, int>>;

int Quiet(int, const char*, ...) { return 1; }

class ViewColumnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZPInitResources();
        saved_ = MGPTraceHook;
        MGPTraceHook = Quiet;  // unknown columns are logged; the tests need not see it
    }
    void TearDown() override {
        MGPTraceHook = saved_;
        for (ZPHandle& h : handles_) ZPDisposeHandle(h);
    }
    ZPHandle Make(const std::vector<uint8_t>& bytes) {
        ZPHandle h = 0;
        EXPECT_EQ(ZPPtrToHandle(bytes.data(), &h, bytes.size()), 0);
        handles_.push_back(h);
        return h;
    }
    ZPHandle List(const Pairs& pairs, int count = -1) {
        std::vector<uint8_t> b(2 + 4 * pairs.size());
        ZPPutBE16(b.data(), static_cast<uint16_t>(count < 0 ? pairs.size() : count));
        for (size_t i = 0; i < pairs.size(); i++) {
            ZPPutBE16(b.data() + 2 + 4 * i, static_cast<uint16_t>(pairs[i].first));
            ZPPutBE16(b.data() + 4 + 4 * i, static_cast<uint16_t>(pairs[i].second));
        }
        return Make(b);
    }
    static Pairs Read(ZPHandle h) {
        std::vector<uint8_t> b(ZPGetHandleSize(h));
        uint32_t n = static_cast<uint32_t>(b.size());
        EXPECT_EQ(ZPGetHandleData(h, b.data(), &n), 0);
        return Decode(b.data(), b.size());
    }
    static Pairs Decode(const uint8_t* b, size_t size) {
        Pairs out;
        if (size < 2) return out;
        size_t count = ZPGetBE16(b);
        EXPECT_GE(size, 2 + 4 * count) << "count beyond the block";
        for (size_t i = 0; i < count && 2 + 4 * i + 4 <= size; i++)
            out.push_back({int16_t(ZPGetBE16(b + 2 + 4 * i)), ZPGetBE16(b + 4 + 4 * i)});
        return out;
    }
    std::vector<ZPHandle> handles_;
    MGPTraceFn saved_ = nullptr;
};

std::unique_ptr<CSchema> Schema(uint8_t t, uint8_t s) {
    const uint8_t kind[2] = {t, s};
    std::unique_ptr<CSchema> schema(CreateListSchema(kind));
    if (schema) schema->BuildColumns(t, s);
    return schema;
}

TEST_F(ViewColumnsTest, DefaultListsByKind) {
    struct Case {
        uint8_t t, s;
        Pairs pairs;
    } const cases[] = {
        {19, 16, {{5, 20}, {7, 300}, {8012, 300}, {15, 200}}},
        {2, 0, {{5, 16}, {9, 12}, {10, 12}, {7, 250}, {-3, 14}, {8, 220}, {6, 40}, {2, 120}}},
        {1, 0, {{5, 16}, {9, 12}, {10, 12}, {-3, 14}, {8, 320}, {7, 110}, {6, 40}, {2, 120}}},
        {2, 21, {{5, 16}, {9, 12}, {1008, 16}, {7, 100}, {-3, 14}, {8, 100}, {1009, 100}, {1001, 80}, {1002, 80},
                 {1007, 80}, {1004, 80}}},
        {2, 7, {{5, 16}, {7, 130}, {8, 220}, {1007, 100}, {1067, 100}, {1065, 100}, {1051, 100}, {1027, 100},
                {1031, 100}, {1005, 100}}},
        {7, 0, {{5, 20}, {7, 200}, {5004, 200}}},
        {18, 3, {{5, 20}, {7, 200}, {5004, 200}}},
        {13, 0, {{5, 20}, {26, 120}, {2, 120}, {7, 130}}},
        {10, 0, {{5, 16}, {7, 130}, {6, 40}, {2, 120}}},
        {16, 2, {{20, 42}, {1005, 70}, {1006, 160}, {1007, 90}, {1008, 50}, {1009, 100}, {1010, 80}, {1011, 100},
                 {1012, 90}, {1013, 100}, {1014, 90}, {1015, 100}, {1016, 90}}},
        {2, 72, {{9, 12}, {8133, 16}, {8098, 64}, {6, 40}, {2, 120}}},
        {19, 42, {{5, 16}, {9, 12}, {10, 12}, {7, 250}, {-3, 14}, {8, 220}, {15, 200}, {6, 40}, {16, 120},
                  {15, 200}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.t) << "/" << int(c.s));
        const uint8_t kind[2] = {c.t, c.s};
        int32_t size = -1;
        uint8_t* block = GetDefaultViewColumns(kind, &size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(size, static_cast<int32_t>(2 + 4 * c.pairs.size()));
        EXPECT_EQ(Decode(block, static_cast<size_t>(size)), c.pairs);
        ZPDisposePtr(block);
    }
    const uint8_t item[2] = {3, 0};
    int32_t size = -1;
    EXPECT_EQ(GetDefaultViewColumns(item, &size), nullptr);
    EXPECT_EQ(size, 0);
}

TEST_F(ViewColumnsTest, DefaultSortAndGroup) {
    struct Case {
        uint8_t t, s;
        int32_t sort, group;
    } const cases[] = {
        {0, 0, 27, -1},       {28, 4, 27, -1},      {2, 7, 7, -1},   {24, 16, 7, -1},
        {2, 20, 7, 8200},     {2, 26, 7, 8021},     {2, 29, -1, -1}, {2, 0, int32_t(0x80000002), 8},
        {30, 21, int32_t(0x80000002), 8}, {7, 0, 7, -1}, {9, 0, -1, -1}, {19, 0, -1, -1},
    };
    for (const Case& c : cases) {
        const uint8_t kind[2] = {c.t, c.s};
        int32_t sort = 0, group = 0;
        GetDefaultSortAndGroup(kind, &sort, &group);
        EXPECT_EQ(sort, c.sort) << int(c.t) << "/" << int(c.s);
        EXPECT_EQ(group, c.group) << int(c.t) << "/" << int(c.s);
    }
    int32_t sort = 0, group = 0;
    GetDefaultSortAndGroup(nullptr, &sort, &group);
    EXPECT_EQ(sort, -1);
    EXPECT_EQ(group, -1);
    GetDefaultSortAndGroup(nullptr, nullptr, nullptr);
}

TEST_F(ViewColumnsTest, ValidateRepairsStoredLists) {
    struct Case {
        const char* what;
        uint8_t t, s;
        Pairs in;
        int32_t sort, group;
        Pairs out;
        int32_t sortOut, groupOut, changed;
    } const cases[] = {
        {"unknown and repeated columns go", 2, 0, {{5, 16}, {999, 40}, {7, 100}, {8, 50}, {7, 130}, {2, 120}}, -1, -1,
         {{5, 16}, {8, 50}, {7, 130}, {2, 120}}, -1, -1, 1},
        {"a group column gets its marker", 2, 0, {{5, 16}, {7, 130}, {8, 220}, {2, 120}}, -1, 8,
         {{5, 16}, {7, 130}, {-3, 14}, {8, 220}, {2, 120}}, -1, 8, 1},
        {"a marker fits where a dropped column was", 2, 0, {{5, 16}, {999, 40}, {8, 220}}, -1, 8,
         {{5, 16}, {-3, 14}, {8, 220}}, -1, 8, 1},
        {"the marker goes before the kept one of a repeated group", 2, 0, {{8, 10}, {7, 130}, {8, 220}}, -1, 8,
         {{7, 130}, {-3, 14}, {8, 220}}, -1, 8, 1},
        {"an unknown group loses its marker", 2, 0, {{5, 16}, {-3, 14}, {7, 130}}, -1, 999, {{5, 16}, {7, 130}}, -1,
         -1, 1},
        {"a present marker is left where it is", 2, 0, {{5, 16}, {8, 220}, {7, 130}, {-3, 20}, {2, 120}}, -1, 8,
         {{5, 16}, {8, 220}, {7, 130}, {-3, 20}, {2, 120}}, -1, 8, 0},
        {"markers go without a group", 2, 0, {{-3, 14}, {7, 130}, {-3, 14}}, -1, -1, {{7, 130}}, -1, -1, 1},
        {"the last of repeated markers stays", 2, 0, {{-3, 14}, {7, 130}, {-3, 20}, {8, 10}}, -1, 8,
         {{7, 130}, {-3, 20}, {8, 10}}, -1, 8, 1},
        {"a known group without a column in the list", 2, 0, {{5, 16}, {7, 130}}, -1, 2, {{5, 16}, {7, 130}}, -1, 2,
         0},
        {"an unknown sort falls back to the kind's", 2, 0, {{7, 130}}, 999, -1, {{7, 130}}, int32_t(0x80000002), -1,
         0},
        {"a descending unknown sort on a memo folder", 2, 26, {{7, 130}}, int32_t(0x800003E7), -1, {{7, 130}}, 7, -1,
         0},
        {"a sort by column 18 stays", 2, 0, {{7, 130}}, 18, -1, {{7, 130}}, 18, -1, 0},
        {"a descending sort keeps its bit", 2, 0, {{7, 130}}, int32_t(0x80000007), -1, {{7, 130}},
         int32_t(0x80000007), -1, 0},
        {"a sort off the list but in the schema stays", 2, 0, {{7, 130}}, 6, -1, {{7, 130}}, 6, -1, 0},
        {"no fallback sort for a user list", 9, 0, {{7, 130}}, 999, -1, {{7, 130}}, -1, -1, 0},
        {"calendar default with its group", 2, 21, {}, 1001, 8, {{5, 16}, {9, 12}, {1008, 16}, {7, 100}, {-3, 14},
         {8, 100}, {1009, 100}, {1001, 80}, {1002, 80}, {1007, 80}, {1004, 80}}, 1001, 8, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto schema = Schema(c.t, c.s);
        const uint8_t kind[2] = {c.t, c.s};
        ZPHandle h = c.in.empty() ? Make({}) : List(c.in);
        int32_t sort = c.sort, group = c.group, changed = -1;
        ASSERT_EQ(ValidateViewColumns(schema.get(), h, &sort, &group, kind, &changed), 0);
        EXPECT_EQ(Read(h), c.out);
        EXPECT_EQ(sort, c.sortOut);
        EXPECT_EQ(group, c.groupOut);
        EXPECT_EQ(changed, c.changed);
    }
}

TEST_F(ViewColumnsTest, ValidateFillsAnEmptyListAndChecksItsArguments) {
    auto schema = Schema(2, 0);
    const uint8_t kind[2] = {2, 0};
    ZPHandle h = Make({});
    int32_t sort = -1, group = -1, changed = 0;
    ASSERT_EQ(ValidateViewColumns(schema.get(), h, &sort, &group, kind, &changed), 0);
    EXPECT_EQ(Read(h), (Pairs{{5, 16}, {9, 12}, {10, 12}, {7, 250}, {8, 220}, {6, 40}, {2, 120}}));
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(ValidateViewColumns(nullptr, h, &sort, &group, kind, &changed), 1019);
    EXPECT_EQ(ValidateViewColumns(schema.get(), 0, &sort, &group, kind, &changed), 1019);
    EXPECT_EQ(ValidateViewColumns(schema.get(), h, &sort, &group, nullptr, &changed), 1019);
    // An empty schema is built for the kind first.
    CCalendarSchema empty;
    ZPHandle l = List({{7, 1}, {1001, 2}});
    const uint8_t calendar[2] = {2, 21};
    ASSERT_EQ(ValidateViewColumns(&empty, l, &sort, &group, calendar, nullptr), 0);
    EXPECT_EQ(empty.ColumnCount(), 31);
    EXPECT_EQ(Read(l), (Pairs{{7, 1}, {1001, 2}}));
    // An empty list of a kind without a default list.
    ZPHandle nothing = Make({});
    const uint8_t item[2] = {3, 0};
    EXPECT_EQ(ValidateViewColumns(schema.get(), nothing, &sort, &group, item, nullptr), 1002);
    EXPECT_EQ(ZPGetHandleSize(nothing), 0u);
}

std::vector<std::string>* gLogged = nullptr;
int Record(int, const char* format, ...) {
    char line[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (gLogged) gLogged->push_back(line);
    return 1;
}

TEST_F(ViewColumnsTest, DesktopSortByNameAndTypeNeedsNoColumn) {
    // A desktop's lists keep their default sort 27, which no column stands for, and nothing is
    // logged; an unknown sort is still replaced by the kind's default.
    std::vector<std::string> logged;
    gLogged = &logged;
    MGPTraceHook = Record;
    for (int32_t given : {27, int32_t(0x8000001B), 4242}) {
        auto schema = Schema(0, 0);
        const uint8_t desktop[2] = {0, 0};
        ZPHandle h = List({{5, 16}, {7, 130}, {8, 220}});
        int32_t sort = given, group = -1, changed = 0;
        ASSERT_EQ(ValidateViewColumns(schema.get(), h, &sort, &group, desktop, &changed), 0);
        EXPECT_EQ(sort, given == 4242 ? 27 : given) << given;
        EXPECT_EQ(Read(h), (Pairs{{5, 16}, {7, 130}, {8, 220}}));
    }
    gLogged = nullptr;
    MGPTraceHook = Quiet;
    // Only the unknown 4242 is reported.
    EXPECT_EQ(logged, (std::vector<std::string>{"Unknown Column '4242' in CSchema::CreateDefaultColumn"}));
}

TEST_F(ViewColumnsTest, ShortAndOddBlocksReadOnlyWholePairs) {
    auto schema = Schema(2, 0);
    const uint8_t kind[2] = {2, 0};
    // A count of 9 over two whole pairs and a half one: the two are read, the count rewritten.
    ZPHandle h = Make({0, 9, 0, 7, 0, 130, 0, 8, 0, 99, 0, 2});
    int32_t sort = -1, group = -1, changed = 0;
    ASSERT_EQ(ValidateViewColumns(schema.get(), h, &sort, &group, kind, &changed), 0);
    std::vector<uint8_t> b(ZPGetHandleSize(h));
    uint32_t n = static_cast<uint32_t>(b.size());
    ASSERT_EQ(ZPGetHandleData(h, b.data(), &n), 0);
    EXPECT_EQ(ZPGetBE16(b.data()), 9);  // nothing dropped: the stored count stays
    // One byte: no pairs, nothing read past it.
    ZPHandle one = Make({7});
    ASSERT_EQ(ValidateViewColumns(schema.get(), one, &sort, &group, kind, &changed), 0);
    EXPECT_EQ(ZPGetHandleSize(one), 1u);
    int32_t g = 8;
    EXPECT_EQ(PlaceGroupMarker(one, &g), 0);
    EXPECT_EQ(g, -1);
}

TEST_F(ViewColumnsTest, PlaceGroupMarkerCases) {
    struct Case {
        Pairs in;
        int32_t group;
        Pairs out;
        int32_t groupOut;
    } const cases[] = {
        {{{5, 16}, {8, 220}, {7, 130}, {-3, 20}, {2, 120}}, 8, {{5, 16}, {-3, 14}, {8, 220}, {7, 130}, {2, 120}}, 8},
        {{{5, 16}, {-3, 14}, {7, 130}, {-3, 14}}, -1, {{5, 16}, {7, 130}}, -1},
        {{{-3, 14}, {5, 16}, {-3, 14}, {8, 220}}, 8, {{5, 16}, {-3, 14}, {8, 220}}, 8},
        {{{5, 16}, {8, 220}}, 8, {{5, 16}, {-3, 14}, {8, 220}}, 8},
        {{{8, 220}, {5, 16}}, 8, {{-3, 14}, {8, 220}, {5, 16}}, 8},
        {{{5, 16}, {-3, 30}, {8, 220}}, 8, {{5, 16}, {-3, 14}, {8, 220}}, 8},
        {{{5, 16}, {-3, 14}, {7, 1}}, 8, {{5, 16}, {7, 1}}, -1},
        {{{7, 1}, {8, 2}, {8, 3}}, 8, {{7, 1}, {-3, 14}, {8, 2}, {8, 3}}, 8},
    };
    for (const Case& c : cases) {
        ZPHandle h = List(c.in);
        int32_t group = c.group;
        EXPECT_EQ(PlaceGroupMarker(h, &group), 1);
        EXPECT_EQ(Read(h), c.out);
        EXPECT_EQ(group, c.groupOut);
    }
    ZPHandle empty = List({});
    int32_t group = 8;
    EXPECT_EQ(PlaceGroupMarker(empty, &group), 0);
    EXPECT_EQ(group, -1);
    group = 8;
    EXPECT_EQ(PlaceGroupMarker(0, &group), 0);
    EXPECT_EQ(group, 8);
}

TEST_F(ViewColumnsTest, PairsAreBigEndian) {
    uint8_t pair[4] = {0};
    SetViewColumnPair(pair, -3, 14);
    EXPECT_EQ(std::vector<uint8_t>(pair, pair + 4), (std::vector<uint8_t>{0xFF, 0xFD, 0, 14}));
    SetViewColumnPair(pair, 8012, 300);
    EXPECT_EQ(std::vector<uint8_t>(pair, pair + 4), (std::vector<uint8_t>{0x1F, 0x4C, 1, 0x2C}));
    SetViewColumnPair(nullptr, 1, 1);
}

}  // namespace
