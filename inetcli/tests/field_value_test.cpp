// Field values, the sorted field list and the kind predicates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "inetcli/field_value.h"
#include "data/ml_item.h"
#include "data/item_kinds.h"

namespace {

struct ScopedValue {
    FieldValue v;
    ScopedValue() {
        memset(&v, 0, sizeof v);
        ClearFieldValue(&v);
    }
    ~ScopedValue() { ClearFieldValue(&v); }
};

struct ScopedList {
    FieldList l;
    explicit ScopedList(int32_t capacity = 10) { InitFieldList(&l, capacity); }
    ~ScopedList() { FreeFieldList(&l); }
    std::vector<std::pair<int, int>> Keys() const {
        std::vector<std::pair<int, int>> k;
        for (int32_t i = 0; i < l.count; i++) k.push_back({l.items[i].fieldID, l.items[i].index});
        return k;
    }
    void Add(int16_t id, int32_t index, int32_t number) {
        ScopedValue s;
        SetFieldValueLong(&s.v, number, id, index);
        ASSERT_TRUE(AddFieldValue(&l, &s.v));
    }
};

using Keys = std::vector<std::pair<int, int>>;

TEST(FieldValue, TextUpTo41BytesStaysInlineLongerGoesToABlock) {
    std::string t41(41, 'a'), t42(42, 'b');
    ScopedValue a, b;
    ASSERT_TRUE(SetFieldValueString(&a.v, t41.data(), t41.size(), 8010, 0));
    EXPECT_EQ(a.v.type, 0);
    EXPECT_EQ(a.v.data, nullptr);
    EXPECT_EQ(a.v.inlineArea[0], 41);
    EXPECT_EQ(GetFieldValueLength(&a.v), 41u);
    ASSERT_TRUE(SetFieldValueString(&b.v, t42.data(), t42.size(), 8010, 0));
    EXPECT_EQ(b.v.type, 100);
    ASSERT_NE(b.v.data, nullptr);
    uint64_t n = 0;
    const uint8_t* d = GetFieldValueData(&b.v, &n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), n), t42);
    EXPECT_EQ(GetFieldValueSize(&b.v), 42u);
}

TEST(FieldValue, NumbersFromTextOnlyWhenAsked) {
    ScopedValue t, s;
    SetFieldValueCString(&t.v, "-12x", 5, 0);
    EXPECT_EQ(GetFieldValueNumber(&t.v, true), -12);
    EXPECT_EQ(GetFieldValueNumber(&t.v, false), 0);
    int16_t five = -5;
    SetFieldValueData(&s.v, &five, 2, 6, 5, 0);
    // Type 6 set from data is a byte string to SetFieldValueData; the typed setter keeps the number.
    SetFieldValueTyped(&s.v, &five, 2, 6, 5, 0);
    EXPECT_EQ(GetFieldValueNumber(&s.v, false), -5);
    EXPECT_EQ(s.v.type, 7);
}

TEST(FieldValue, ParseDecimalTextCases) {
    struct Case {
        const char* text;
        int32_t expected;
    } cases[] = {{"", 0}, {"0", 0}, {"123", 123}, {"-45", -45}, {"7a9", 7}, {"-", 0}, {"x1", 0},
                 {"4294967297", 1}};  // wraps like 32-bit arithmetic
    for (auto& c : cases) EXPECT_EQ(ParseDecimalText(c.text, strlen(c.text)), c.expected) << c.text;
    EXPECT_EQ(ParseDecimalText(nullptr, 4), 0);
    EXPECT_EQ(ParseDecimalText("99", 1), 9);  // the length bounds the digits
}

TEST(FieldValue, CopyDuplicatesTheBlockAndMoveTakesIt) {
    std::string text(100, 'z');
    ScopedValue a, b, c;
    SetFieldValueString(&a.v, text.data(), text.size(), 9, 3);
    a.v.attr114 = 77;
    CopyFieldValue(&b.v, &a.v);
    ASSERT_NE(b.v.data, a.v.data);
    EXPECT_EQ(memcmp(b.v.data, a.v.data, 100), 0);
    EXPECT_EQ(b.v.attr114, 77u);
    uint8_t* block = b.v.data;
    MoveFieldValue(&c.v, &b.v);
    EXPECT_EQ(c.v.data, block);
    EXPECT_EQ(b.v.data, nullptr);
    EXPECT_EQ(b.v.dataLength, 0u);
    EXPECT_EQ(b.v.attr133, -1);
}

TEST(FieldValue, TypedLengthPrefixedStringNeverReadsPastTheGivenBytes) {
    ScopedValue v;
    const uint8_t bytes[] = {200, 'a', 'b'};
    SetFieldValueTyped(&v.v, bytes, sizeof bytes, 0, 1, 0);
    uint64_t n = 0;
    const uint8_t* d = GetFieldValueData(&v.v, &n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), n), "ab");
}

// The list's ordering, replacement, renumbering, growth and counting cases, one script each.
TEST(FieldList, Table) {
    struct Step {
        char op;  // a add, r remove, R remove renumbered
        int16_t id;
        int32_t index;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        Keys expected;
    } cases[] = {
        {"ordering", {{'a', 5, 0}, {'a', 3, 2}, {'a', 5, -1}, {'a', 3, 0}}, {{3, 0}, {3, 2}, {5, -1}, {5, 0}}},
        {"replacement keeps the count",
         {{'a', 5, 0}, {'a', 3, 2}, {'a', 5, -1}, {'a', 3, 0}, {'a', 3, 2}},
         {{3, 0}, {3, 2}, {5, -1}, {5, 0}}},
        {"negative field ids sort first", {{'a', 1, 0}, {'a', -3, 0}, {'a', 0, 9}}, {{-3, 0}, {0, 9}, {1, 0}}},
        {"remove renumbers the rows behind",
         {{'a', 5, 0}, {'a', 5, 1}, {'a', 5, 2}, {'a', 5, 3}, {'a', 6, 0}, {'R', 5, 1}},
         {{5, 0}, {5, 1}, {5, 2}, {6, 0}}},
        {"remove without renumbering",
         {{'a', 5, 0}, {'a', 5, 1}, {'a', 5, 2}, {'a', 5, 3}, {'a', 6, 0}, {'r', 5, 1}},
         {{5, 0}, {5, 2}, {5, 3}, {6, 0}}},
        {"removing an absent key changes nothing", {{'a', 5, 0}, {'r', 5, 1}, {'R', 4, 0}}, {{5, 0}}},
    };
    for (auto& c : cases) {
        ScopedList list;
        for (auto& s : c.steps) {
            if (s.op == 'a') list.Add(s.id, s.index, s.id * 1000 + s.index);
            else RemoveFieldValue(&list.l, s.id, s.index, s.op == 'R');
        }
        EXPECT_EQ(list.Keys(), c.expected) << c.name;
        // Every value still carries what was added for its key before renumbering moved it.
        for (int32_t i = 0; i < list.l.count; i++) EXPECT_EQ(list.l.items[i].type, 14) << c.name;
    }
}

TEST(FieldList, ReplacementTakesTheNewValue) {
    ScopedList list;
    list.Add(3, 2, 1);
    list.Add(3, 2, 99);
    ASSERT_EQ(list.l.count, 1);
    EXPECT_EQ(GetFieldValueNumber(FindFieldValue(&list.l, 3, 2), false), 99);
}

TEST(FieldList, PositionsAndCounts) {
    ScopedList list;
    EXPECT_EQ(FindFieldPosition(&list.l, 1, 0), 0);
    for (auto [id, index] : Keys{{5, 0}, {5, 1}, {5, 4}, {7, -2}, {7, 3}, {9, 0}}) list.Add(id, index, 0);
    EXPECT_EQ(FindFieldPosition(&list.l, 100, 0), list.l.count);
    EXPECT_EQ(FindFieldPosition(&list.l, 5, 2), 2);
    EXPECT_EQ(FindFieldPosition(&list.l, 7, 3), 4);
    EXPECT_EQ(IndexOfFieldValue(&list.l, 5, 2), -1);
    EXPECT_EQ(IndexOfFieldValue(&list.l, 9, 0), 5);
    EXPECT_EQ(NextFieldIndex(&list.l, 5), 5);
    EXPECT_EQ(NextFieldIndex(&list.l, 6), 0);
    EXPECT_EQ(NextFieldIndex(&list.l, 9), 1);
    EXPECT_EQ(CountFieldIndexes(&list.l, 7), 2);  // the negative row counts
    EXPECT_EQ(CountFieldIndexes(&list.l, 8), 0);
    EXPECT_EQ(CountFieldIdRange(&list.l, 5, 7), 5);
    EXPECT_EQ(CountFieldRange(&list.l, 5, 1, 7, -2), 3);
    EXPECT_EQ(CountFieldRange(&list.l, 10, 0, 12, 0), 0);
    EXPECT_EQ(GetFieldAt(&list.l, -1), nullptr);
    EXPECT_EQ(GetFieldAt(&list.l, 6), nullptr);
}

TEST(FieldList, NumberParsingOfStoredValues) {
    ScopedList list;
    struct Case {
        int16_t id;
        const char* text;
        int32_t parsed;
    } cases[] = {{1, "42", 42}, {2, "-7 days", -7}, {3, "", 0}, {4, "abc", 0}};
    for (auto& c : cases) {
        ScopedValue v;
        SetFieldValueCString(&v.v, c.text, c.id, 0);
        ASSERT_TRUE(MoveFieldValueIn(&list.l, &v.v));
        EXPECT_EQ(v.v.type, 0);  // cleared after the move in
    }
    for (auto& c : cases) EXPECT_EQ(GetFieldValueNumber(FindFieldValue(&list.l, c.id, 0), true), c.parsed) << c.text;
}

TEST(FieldList, GrowsByTenSlotsThenByHalf) {
    ScopedList list(10);
    for (int i = 0; i < 10; i++) list.Add(int16_t(i), 0, i);
    EXPECT_EQ(list.l.capacity, 10);
    list.Add(10, 0, 10);
    EXPECT_EQ(list.l.capacity, 20);
    EXPECT_EQ(list.l.count, 11);
    ScopedList empty(0);
    empty.Add(1, 0, 1);
    EXPECT_EQ(empty.l.capacity, 10);
    // Past 20 slots the list grows by half its size; every value stays in order.
    std::vector<int32_t> caps;
    for (int i = 11; i < 100; i++) {
        list.Add(int16_t(200 - i), 0, i);
        if (caps.empty() || caps.back() != list.l.capacity) caps.push_back(list.l.capacity);
    }
    EXPECT_EQ(caps, (std::vector<int32_t>{20, 30, 45, 67, 100}));
    for (int32_t i = 1; i < list.l.count; i++) EXPECT_LT(list.l.items[i - 1].fieldID, list.l.items[i].fieldID);
    EXPECT_EQ(GetFieldValueNumber(FindFieldValue(&list.l, 101, 0), false), 99);
}

TEST(FieldList, CopyTakeAndIterate) {
    ScopedList a, b, c;
    std::string long_text(60, 'q');
    ScopedValue v;
    SetFieldValueString(&v.v, long_text.data(), long_text.size(), 4, 0);
    ASSERT_TRUE(AddFieldValue(&a.l, &v.v));
    a.Add(2, 0, 5);
    CopyFieldList(&b.l, &a.l);
    EXPECT_EQ(b.l.capacity, 2);
    EXPECT_EQ(b.l.cursor, 2);
    ASSERT_NE(b.l.items[1].data, a.l.items[1].data);
    TakeFieldList(&c.l, &b.l);
    EXPECT_EQ(b.l.items, nullptr);
    EXPECT_EQ(b.l.count, 0);
    FieldValue* f = FirstFieldValue(&c.l);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->fieldID, 2);
    f = NextFieldValue(&c.l);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->fieldID, 4);
    EXPECT_EQ(NextFieldValue(&c.l), nullptr);
    RemoveFirstFieldValue(&c.l);
    EXPECT_EQ(PeekFirstFieldValue(&c.l)->fieldID, 4);
}

TEST(FieldList, PlaceMovesTheBlockWithoutCopying) {
    ScopedList list;
    std::string text(50, 'p');
    ScopedValue v;
    SetFieldValueString(&v.v, text.data(), text.size(), 8, 1);
    uint8_t* block = v.v.data;
    ASSERT_TRUE(PlaceFieldValue(&list.l, &v.v));
    EXPECT_EQ(FindFieldValue(&list.l, 8, 1)->data, block);
    EXPECT_EQ(v.v.data, nullptr);
    EXPECT_FALSE(AddFieldValue(&list.l, nullptr));
}

// ---- kinds -----------------------------------------------------------------------------------------

MLItem ItemOf(uint8_t type, uint8_t sub, int viewFlags = -1, uint16_t status = 0) {
    MLItem item;
    item.ObjType = type;
    item.SubType = sub;
    MLItem::SetStatus(&item, status);
    if (viewFlags >= 0) {
        uint8_t w[4] = {uint8_t(viewFlags), uint8_t(viewFlags >> 8), 0, 0};
        MLItem::SetFieldData(&item, 51, 122, w, 4);
    }
    return item;
}

TEST(Kinds, TypePredicates) {
    struct Case {
        bool (*pred)(uint16_t);
        std::vector<int> yes;
    } cases[] = {
        {IsContainerType, {0, 1, 2, 10, 19, 24, 25, 26, 27, 28, 30}},
        {IsMessageType, {3, 4, 12}},
        {IsDocumentType, {14, 17, 22}},
        {IsFileType, {5, 6, 29, 35}},
        {IsBinaryFileType, {6, 29, 35}},
        {IsChatType, {14, 15}},
        {IsContainerLikeType, {0, 1, 2, 10, 14, 24, 25, 26, 27, 28, 30, 31, 32}},
        {IsMessageOrListType, {3, 4, 7, 9, 11, 12, 13, 14, 16, 17, 18, 19, 22}},
    };
    for (auto& c : cases)
        for (int t = 0; t < 40; t++) {
            bool expected = std::find(c.yes.begin(), c.yes.end(), t) != c.yes.end();
            EXPECT_EQ(c.pred(uint16_t(t)), expected) << "type " << t;
        }
    for (int t = 0; t < 40; t++) EXPECT_EQ(IsCacheableType(uint16_t(t)), t != 9 && t != 11 && t != 13 && t != 16);
    EXPECT_TRUE(IsCalendarContainer(19, 28));
    EXPECT_FALSE(IsCalendarContainer(2, 21));
    EXPECT_TRUE(IsContentContainer(2, 53));
    EXPECT_FALSE(IsContentContainer(4, 53));
    EXPECT_TRUE(IsVoiceGreetingsFolder(2, 20));
}

TEST(Kinds, ViewKinds) {
    MLItem folder = ItemOf(2, 0), message = ItemOf(4, 0), explicit3 = ItemOf(4, 0, 0x3000);
    MLItem any = ItemOf(4, 0, 0xF000), stationery = ItemOf(4, 0, 0x0008), shared = ItemOf(2, 33, -1, 0x1000);
    EXPECT_TRUE(IsContainerView(&folder, false));
    EXPECT_FALSE(IsContainerView(&message, false));
    EXPECT_TRUE(IsItemView(&message, false));
    EXPECT_EQ(GetItemViewKind(&explicit3, false), 3);
    EXPECT_EQ(GetItemViewKind(nullptr, false), 15);
    EXPECT_EQ(GetItemViewKind(&any, false), 15);
    EXPECT_EQ(GetItemViewKind(&any, true), 2);  // continues as 0: a message is an item view
    EXPECT_TRUE(IsStationery(&stationery));
    EXPECT_TRUE(IsContainerView(&stationery, false));
    EXPECT_FALSE(IsContainerView(&shared, false));
    EXPECT_TRUE(IsSimpleSortFlags(0x12));
    EXPECT_FALSE(IsSimpleSortFlags(0x13));
    EXPECT_FALSE(IsSimpleSortFlags(0));
    MLItem formdoc = ItemOf(17, 0, -1, 0x200), doc = ItemOf(22, 0);
    EXPECT_FALSE(IsCountedItem(&formdoc));
    EXPECT_TRUE(IsCountedItem(&doc));
    doc.FormID = 20503;
    EXPECT_TRUE(IsSpecialDocument(&doc));
}

}  // namespace
