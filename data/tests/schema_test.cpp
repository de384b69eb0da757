// Column schemas: the built-in catalogue, the schema of each container kind, server schema
// elements, finishing with titles and form definitions, and the compare kind of a column.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "data/schema.h"
#include "mgp/mgp_api.h"
#include "zp/zp_resource.h"

namespace {

std::vector<std::string>* gLogLines = nullptr;

int CaptureLog(int level, const char* format, ...) {
    if (!format) return 1;
    char line[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (gLogLines) gLogLines->push_back(std::to_string(level) + ":" + line);
    return 1;
}

// Captures the client library's log lines for the duration of a test.
class SchemaTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZPInitResources();
        saved_ = MGPTraceHook;
        MGPTraceHook = CaptureLog;
        gLogLines = &lines_;
    }
    void TearDown() override {
        MGPTraceHook = saved_;
        gLogLines = nullptr;
    }
    std::vector<std::string> lines_;
    MGPTraceFn saved_ = nullptr;
};

// A zero-filled record that releases its owned parts.
struct Record {
    SchemaFieldInfo r;
    Record() { memset(&r, 0, sizeof r); }
    ~Record() { FreeSchemaFieldInfo(&r); }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
};

std::vector<int16_t> Ids(const CSchema& s) {
    std::vector<int16_t> ids;
    for (int32_t i = 0; i < s.ColumnCount(); i++) {
        Record c;
        EXPECT_EQ(s.GetColumn(i, &c.r), 0);
        ids.push_back(c.r.fieldID);
    }
    return ids;
}

std::string ListString(int16_t list, int16_t index) {
    char text[300] = {0};
    if (!GetListCString(text, list, index, 255)) return "<missing " + std::to_string(list) + "/" +
                                                             std::to_string(index) + ">";
    return text;
}

std::unique_ptr<CSchema> Built(uint8_t objType, uint8_t subType) {
    const uint8_t kind[2] = {objType, subType};
    std::unique_ptr<CSchema> s(CreateListSchema(kind));
    if (s) EXPECT_EQ(s->BuildColumns(objType, subType), 0);
    return s;
}

// ---------------------------------------------------------------------------------------------
// The catalogue

TEST_F(SchemaTest, CatalogueDefinitions) {
    struct Case {
        int16_t id;
        uint8_t objType, subType;
        int16_t type, resID, resIndex;
        uint16_t width;
        uint32_t attr;
        int16_t icon, form;
        bool stored;
    } const cases[] = {
        {-3, 2, 0, 1, 0, 0, 14, 0x00, 0, 0, true},
        {0, 2, 0, 2, 210, 2, 80, 0x00, 0, 250, true},
        {1, 2, 0, 8, 210, 3, 60, 0x03, 0, 0, true},
        {2, 2, 0, 16, 210, 4, 120, 0x01, 0, 0, true},
        {5, 2, 0, 1, 210, 7, 16, 0x04, 23032, 0, true},
        {5, 2, 7, 1, 210, 7, 16, 0x04, 23005, 0, true},
        {5, 2, 16, 1, 210, 7, 16, 0x04, 23080, 0, true},
        {5, 2, 20, 1, 210, 7, 16, 0x04, 1054, 0, true},
        {5, 2, 25, 1, 210, 7, 16, 0x04, 2011, 0, true},
        {5, 2, 44, 1, 210, 7, 16, 0x04, 9625, 0, true},
        {5, 9, 0, 1, 210, 7, 16, 0x04, 9201, 0, true},
        {5, 10, 0, 1, 210, 7, 16, 0x04, 26093, 0, true},
        {5, 7, 44, 1, 210, 7, 16, 0x04, 9625, 0, true},  // the subtype rule comes first
        {7, 2, 0, 0, 210, 9, 130, 0x00, 0, 0, true},
        {7, 2, 24, 0, 241, 5, 130, 0x00, 0, 0, true},
        {8, 2, 0, 0, 210, 10, 220, 0x00, 0, 0, true},
        {8, 2, 7, 0, 241, 3, 220, 0x00, 0, 0, true},
        {8, 2, 20, 0, 241, 2, 220, 0x00, 0, 0, true},
        {8, 2, 23, 0, 241, 4, 220, 0x00, 0, 0, true},
        {8, 2, 25, 0, 210, 5, 220, 0x00, 0, 0, true},
        {8, 2, 45, 0, 241, 6, 220, 0x00, 0, 0, true},
        {9, 2, 0, 1, 210, 11, 12, 0x05, 7016, 0, true},
        {10, 2, 0, 1, 210, 12, 12, 0x05, 7021, 0, true},
        {16, 2, 0, 16, 210, 18, 100, 0x03, 0, 0, true},
        {17, 2, 0, 8, 210, 19, 60, 0x03, 0, 0, true},
        {18, 2, 0, 16, 0, 0, 60, 0x03, 0, 0, false},
        {30, 2, 0, 1, 210, 32, 12, 0x05, 2039, 0, true},
        {8021, 2, 0, 0, 168, 2, 60, 0x00, 0, 0, true},
        {8063, 2, 0, 0, 282, 3, 60, 0x00, 0, 0, true},
        {8065, 2, 0, 4, 282, 2, 64, 0x25, 0, 0, true},
        {8082, 2, 0, 0, 282, 1, 60, 0x00, 0, 0, true},
        {8092, 2, 0, 8, 0, 0, 60, 0x03, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "column " << c.id << " kind " << int(c.objType) << "/" << int(c.subType));
        CSchema s;
        Record r;
        bool created = !c.stored;
        ASSERT_EQ(s.CreateDefaultColumn(c.id, c.objType, c.subType, &r.r, &created), 0);
        EXPECT_EQ(created, c.stored);
        EXPECT_EQ(r.r.fieldID, c.id);
        EXPECT_EQ(r.r.type, c.type);
        EXPECT_EQ(r.r.resID, c.resID);
        EXPECT_EQ(r.r.resIndex, c.resIndex);
        EXPECT_EQ(r.r.width, c.width);
        EXPECT_EQ(r.r.attr, c.attr);
        EXPECT_EQ(r.r.iconID, c.icon);
        EXPECT_EQ(r.r.formID, c.form);
        if (c.resIndex) EXPECT_STREQ(GetTitle(&r.r), ListString(c.resID, c.resIndex).c_str());
        else EXPECT_STREQ(GetTitle(&r.r), "");
        ASSERT_EQ(s.CreateColumn(c.id, c.objType, c.subType, nullptr), 0);
        EXPECT_EQ(s.ColumnCount(), c.stored ? 1 : 0);
    }
}

TEST_F(SchemaTest, UnknownColumnsAreRefusedAndLogged) {
    for (int16_t id : {int16_t(19), int16_t(31), int16_t(7123), int16_t(-4), int16_t(999)}) {
        lines_.clear();
        CSchema s;
        Record r;
        bool created = true;
        EXPECT_EQ(s.CreateDefaultColumn(id, 2, 0, &r.r, &created), 7123) << id;
        EXPECT_FALSE(created);
        EXPECT_EQ(s.CreateColumn(id, 2, 0, nullptr), 7123);
        EXPECT_EQ(s.ColumnCount(), 0);
        ASSERT_FALSE(lines_.empty());
        EXPECT_EQ(lines_[0], "2:Unknown Column '" + std::to_string(id) + "' in CSchema::CreateDefaultColumn");
    }
}

TEST_F(SchemaTest, PlainFolderHasTwentyThreeColumns) {
    auto s = Built(2, 0);
    ASSERT_TRUE(s);
    const CSchema& built = *s;
    EXPECT_EQ(typeid(built), typeid(CSchema));
    EXPECT_EQ(Ids(*s), (std::vector<int16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 8021, 8022,
                                             30, 8082, 8065}));
    EXPECT_EQ(s->isDefault, 1);
    Record r;
    ASSERT_EQ(s->CreateColumn(18, 2, 0, &r.r), 0);
    EXPECT_EQ(r.r.type, 16);
    EXPECT_EQ(r.r.width, 60);
    EXPECT_EQ(s->ColumnCount(), 23);
    // A column that exists is given as the schema has it, not from the catalogue.
    ASSERT_EQ(s->SetElementValue(7, 7, 333), 0);
    bool created = true;
    ASSERT_EQ(s->CreateDefaultColumn(7, 2, 0, &r.r, &created), 0);
    EXPECT_FALSE(created);
    EXPECT_EQ(r.r.width, 333);
    EXPECT_EQ(s->isDefault, 0);
}

TEST_F(SchemaTest, StoreReplacesAndLookupsFail) {
    CSchema s;
    EXPECT_EQ(s.StoreColumn(nullptr), 6001);
    Record a;
    a.r.fieldID = 8;
    a.r.width = 10;
    ASSERT_EQ(s.StoreColumn(&a.r), 0);
    a.r.fieldID = 7;
    ASSERT_EQ(s.StoreColumn(&a.r), 0);
    a.r.fieldID = 8;
    a.r.width = 99;
    ASSERT_EQ(s.StoreColumn(&a.r), 0);
    EXPECT_EQ(Ids(s), (std::vector<int16_t>{8, 7}));
    Record b;
    ASSERT_EQ(s.GetColumnByID(8, &b.r), 0);
    EXPECT_EQ(b.r.width, 99);
    EXPECT_EQ(s.GetColumnByID(9, &b.r), 6001);
    EXPECT_EQ(s.GetColumn(2, &b.r), 7123);
    EXPECT_EQ(s.GetColumn(-1, &b.r), 7123);
    a.r.fieldID = -5;  // negative ids other than the group marker are never added
    EXPECT_EQ(s.StoreColumn(&a.r), 6001);
    EXPECT_EQ(s.ColumnCount(), 2);
    EXPECT_EQ(s.modified, 1u);
    s.Clear();
    EXPECT_EQ(s.ColumnCount(), 0);
    EXPECT_EQ(s.modified, 0u);
    EXPECT_EQ(s.ForEachColumn([](SchemaFieldInfo*, void*) { return 0; }, nullptr), 6001);
}

TEST_F(SchemaTest, ColumnAtReadsTheEntryInPlace) {
    CSchema s;
    EXPECT_EQ(s.ColumnAt(0), nullptr);
    Record a;
    a.r.fieldID = 8;
    a.r.type = 16;
    a.r.formID = 250;
    a.r.defaultValue = 77;
    SetTitle(&a.r, "Subject", 7);
    ASSERT_EQ(s.StoreColumn(&a.r), 0);
    a.r.fieldID = 7;
    a.r.type = 2;
    ASSERT_EQ(s.StoreColumn(&a.r), 0);
    const SchemaFieldInfo* first = s.ColumnAt(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->fieldID, 8);
    EXPECT_EQ(first->type, 16);
    EXPECT_EQ(first->formID, 250);
    EXPECT_EQ(first->defaultValue, 77u);
    EXPECT_STREQ(GetTitle(first), "Subject");
    ASSERT_NE(s.ColumnAt(1), nullptr);
    EXPECT_EQ(s.ColumnAt(1)->fieldID, 7);
    EXPECT_EQ(s.ColumnAt(1)->type, 2);
    EXPECT_EQ(s.ColumnAt(s.FindColumn(7)), s.ColumnAt(1));
    EXPECT_EQ(s.ColumnAt(2), nullptr);
    EXPECT_EQ(s.ColumnAt(-1), nullptr);
    EXPECT_EQ(s.ColumnAt(s.FindColumn(9)), nullptr);
    s.Clear();
    EXPECT_EQ(s.ColumnAt(0), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Schema elements

TEST_F(SchemaTest, ElementsGrowTheTableToTheirPosition) {
    CSchema s;
    ASSERT_EQ(s.CreateColumn(7, 2, 0, nullptr), 0);
    ASSERT_EQ(s.CreateColumn(8, 2, 0, nullptr), 0);
    ASSERT_EQ(s.SetElementValue(0, 5, 8021), 0);
    ASSERT_EQ(s.SetElementValue(7, 5, 77), 0);
    ASSERT_EQ(s.SetElementData(2, 5, "Tags", 4), 0);
    ASSERT_EQ(s.ColumnCount(), 6);
    for (int32_t i = 2; i < 5; i++) {
        Record z;
        ASSERT_EQ(s.GetColumn(i, &z.r), 0);
        Record zero;
        EXPECT_EQ(memcmp(&z.r, &zero.r, sizeof z.r), 0) << i;
    }
    Record e;
    ASSERT_EQ(s.GetColumn(5, &e.r), 0);
    EXPECT_EQ(e.r.fieldID, 8021);
    EXPECT_EQ(e.r.width, 77);
    EXPECT_STREQ(GetTitle(&e.r), "Tags");
    EXPECT_EQ(s.modified, 1u);
    EXPECT_EQ(s.isDefault, 0);
}

TEST_F(SchemaTest, ElementValuesLandInTheirFields) {
    struct Case {
        int32_t element, value;
        size_t offset, size;
        uint32_t expected;
    } const cases[] = {
        {0, 1001, offsetof(SchemaFieldInfo, fieldID), 2, 1001},
        {1, 64, offsetof(SchemaFieldInfo, type), 2, 64},
        {5, 11750, offsetof(SchemaFieldInfo, formID), 2, 11750},
        {6, 9201, offsetof(SchemaFieldInfo, iconID), 2, 9201},
        {7, 0x10078, offsetof(SchemaFieldInfo, width), 2, 0x78},
        {8, 0x12345, offsetof(SchemaFieldInfo, attr), 4, 0x2345},
        {9, 0x12345678, offsetof(SchemaFieldInfo, elem9), 4, 0x12345678},
        {10, 243, offsetof(SchemaFieldInfo, resID), 2, 243},
        {11, 4, offsetof(SchemaFieldInfo, resIndex), 2, 4},
        {12, 0x7001, offsetof(SchemaFieldInfo, elem12), 2, 0x7001},
        {13, -2, offsetof(SchemaFieldInfo, elem13), 4, 0xFFFFFFFE},
        {14, 14, offsetof(SchemaFieldInfo, elem14), 2, 14},
        {15, 15, offsetof(SchemaFieldInfo, elem15), 2, 15},
        {16, 16, offsetof(SchemaFieldInfo, elem16), 2, 16},
        {17, 0x18011, offsetof(SchemaFieldInfo, elem17), 2, 0x8011},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        CSchema s;
        ASSERT_EQ(s.SetElementValue(c.element, 0, c.value), 0);
        Record e;
        ASSERT_EQ(s.GetColumn(0, &e.r), 0);
        uint32_t got = 0;
        if (c.size == 2) {
            uint16_t v;
            memcpy(&v, reinterpret_cast<const uint8_t*>(&e.r) + c.offset, 2);
            got = v;
        } else {
            memcpy(&got, reinterpret_cast<const uint8_t*>(&e.r) + c.offset, 4);
        }
        EXPECT_EQ(got, c.expected);
        // Nothing else of the record was touched.
        Record other;
        memcpy(reinterpret_cast<uint8_t*>(&other.r) + c.offset, reinterpret_cast<const uint8_t*>(&e.r) + c.offset,
               c.size);
        EXPECT_EQ(memcmp(&other.r, &e.r, sizeof e.r), 0);
    }
}

TEST_F(SchemaTest, RefusedElementsLeaveTheTableAlone) {
    struct Case {
        bool data;
        int32_t element;
        const char* line;
    } const cases[] = {
        {false, 2, "2:Incorrect schema data type '2'"},
        {false, 18, "2:Incorrect schema data type '18'"},
        {false, 19, "2:Unrecognized Schema Element '19'"},
        {false, 99, "2:Unrecognized Schema Element '99'"},
        {false, 1020, "2:Unrecognized Schema Element '1020'"},
        {false, -1, "2:Unrecognized Schema Element '-1'"},
        {true, 0, "2:Incorrect Schema Data Type '0'"},
        {true, 1, "2:Incorrect Schema Data Type '1'"},
        {true, 7, "2:Incorrect Schema Data Type '7'"},
        {true, 17, "2:Incorrect Schema Data Type '17'"},
        {true, 99, "2:Incorrect Schema Data Type '99'"},
        {true, 19, "2:Unrecognized Schema Element '19'"},
        {true, 1020, "2:Unrecognized Schema Element '1020'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        lines_.clear();
        auto s = Built(2, 0);
        s->modified = 0;
        const int32_t before = s->ColumnCount();
        int32_t r = c.data ? s->SetElementData(c.element, 40, "x", 1) : s->SetElementValue(c.element, 40, 5);
        EXPECT_EQ(r, 7123);
        EXPECT_EQ(s->ColumnCount(), before);
        EXPECT_EQ(s->isDefault, 1);
        EXPECT_EQ(s->modified, 0u);
        EXPECT_EQ(lines_, (std::vector<std::string>{c.line}));
    }
}

TEST_F(SchemaTest, PositionsAreCapped) {
    CSchema s;
    for (int32_t position : {65535, CSchema::kMaxPositions, -1}) {
        EXPECT_EQ(s.SetElementValue(0, position, 7), 7123) << position;
        EXPECT_EQ(s.SetElementData(2, position, "t", 1), 7123) << position;
        EXPECT_EQ(s.ColumnCount(), 0);
    }
    EXPECT_EQ(s.SetElementValue(0, CSchema::kMaxPositions - 1, 7), 0);
    EXPECT_EQ(s.ColumnCount(), CSchema::kMaxPositions);
}

TEST_F(SchemaTest, ChoicesElementCopiesTheData) {
    CSchema s;
    const uint8_t names[] = {0, 2, 3, 'R', 'e', 'd', 4, 'B', 'l', 'u', 'e'};
    ASSERT_EQ(s.SetElementData(18, 0, names, sizeof names), 0);
    ASSERT_EQ(s.SetElementData(18, 0, names, 7), 0);  // replaces the first copy
    Record e;
    ASSERT_EQ(s.GetColumn(0, &e.r), 0);
    ASSERT_NE(e.r.choices, 0u);
    ASSERT_EQ(ZPGetHandleSize(e.r.choices), 7u);
    std::vector<uint8_t> got(7);
    uint32_t n = 7;
    ASSERT_EQ(ZPGetHandleData(e.r.choices, got.data(), &n), 0);
    EXPECT_EQ(got, std::vector<uint8_t>(names, names + 7));
}

TEST_F(SchemaTest, ApplySchemaFieldTakesTheValueByKind) {
    auto typed = [](uint16_t kind, const void* data, size_t n) {
        std::vector<uint8_t> v(2 + n);
        memcpy(v.data(), &kind, 2);
        if (n) memcpy(v.data() + 2, data, n);
        return v;
    };
    const int16_t s16 = 1009;
    const int32_t s32 = 0x00012345;
    CSchema s;
    auto v = typed(6, &s16, 2);
    ASSERT_EQ(s.ApplySchemaField(0, 0, v.data(), 2), 0);
    v = typed(14, &s32, 4);
    ASSERT_EQ(s.ApplySchemaField(8, 0, v.data(), 4), 0);
    v = typed(1020, &s32, 4);  // a kind without a number gives 0
    ASSERT_EQ(s.ApplySchemaField(7, 0, v.data(), 4), 0);
    v = typed(100, "Where", 5);
    ASSERT_EQ(s.ApplySchemaField(2, 0, v.data(), 5), 0);
    Record e;
    ASSERT_EQ(s.GetColumn(0, &e.r), 0);
    EXPECT_EQ(e.r.fieldID, 1009);
    EXPECT_EQ(e.r.attr, 0x2345u);
    EXPECT_EQ(e.r.width, 0);
    EXPECT_STREQ(GetTitle(&e.r), "Where");
    // A title of a numeric kind: refused without a log line; ignored elements answer 0.
    lines_.clear();
    v = typed(6, &s16, 2);
    EXPECT_EQ(s.ApplySchemaField(2, 0, v.data(), 2), 7123);
    EXPECT_EQ(s.ApplySchemaField(3, 0, v.data(), 2), 0);
    EXPECT_TRUE(lines_.empty());
    EXPECT_EQ(s.ApplySchemaField(1020, 0, v.data(), 2), 7123);
    EXPECT_EQ(s.ApplySchemaField(99, 0, v.data(), 2), 7123);
    EXPECT_EQ(lines_, (std::vector<std::string>{"2:Unrecognized Schema Element '1020'",
                                                "2:Unrecognized Schema Element '99'"}));
    // A number cut short reads as 0 rather than past the value.
    v = typed(14, &s32, 4);
    ASSERT_EQ(s.ApplySchemaField(9, 0, v.data(), 3), 0);
    ASSERT_EQ(s.GetColumn(0, &e.r), 0);
    EXPECT_EQ(e.r.elem9, 0u);
    EXPECT_EQ(s.ApplySchemaField(0, 0, nullptr, 0), 0);
}

// ---------------------------------------------------------------------------------------------
// Titles

TEST_F(SchemaTest, LongTitlesAreKeptWholeAndCopied) {
    const std::string seventy(70, 'T');
    CSchema s;
    ASSERT_EQ(s.SetElementData(2, 0, seventy.data(), seventy.size()), 0);
    Record a;
    ASSERT_EQ(s.GetColumn(0, &a.r), 0);
    EXPECT_EQ(GetTitle(&a.r), seventy);
    EXPECT_EQ(GetTitleLength(&a.r), 70u);
    Record b;
    CopySchemaFieldInfo(&b.r, &a.r);
    ASSERT_NE(b.r.longTitle, nullptr);
    EXPECT_NE(b.r.longTitle, a.r.longTitle);
    EXPECT_EQ(GetTitle(&b.r), seventy);
    FreeSchemaFieldInfo(&a.r);
    EXPECT_EQ(a.r.longTitle, nullptr);
    EXPECT_EQ(a.r.choices, 0u);
    EXPECT_EQ(GetTitle(&b.r), seventy);
    // 63 bytes fit the title area; 64 do not.
    for (size_t n : {size_t(0), size_t(63), size_t(64)}) {
        Record c;
        const std::string t(n, 'a');
        SetTitle(&c.r, t.data(), t.size());
        EXPECT_EQ(GetTitle(&c.r), t);
        EXPECT_EQ(c.r.longTitle != nullptr, n > 63) << n;
    }
    Record d;
    LoadTitle(&d.r, 210, 9, 65001);
    EXPECT_STREQ(GetTitle(&d.r), "Name");
    LoadTitle(&d.r, 210, 900, 65001);
    EXPECT_STREQ(GetTitle(&d.r), "");
}

TEST_F(SchemaTest, FinishKeepsTheLastOfEveryId) {
    CSchema s;
    const int16_t ids[] = {7, 8, 7, 8021, 8};
    for (int32_t i = 0; i < 5; i++) {
        ASSERT_EQ(s.SetElementValue(0, i, ids[i]), 0);
        ASSERT_EQ(s.SetElementValue(7, i, 100 + i), 0);
    }
    s.FinishColumns();
    ASSERT_EQ(Ids(s), (std::vector<int16_t>{7, 8021, 8}));
    const uint16_t widths[] = {102, 103, 104};
    for (int32_t i = 0; i < 3; i++) {
        Record e;
        ASSERT_EQ(s.GetColumn(i, &e.r), 0);
        EXPECT_EQ(e.r.width, widths[i]);
    }
}

TEST_F(SchemaTest, FinishGivesDefaultTitles) {
    struct Case {
        int16_t id;
        int16_t resID, resIndex;
    } const cases[] = {{31, 210, 33}, {1, 210, 3}, {8020, 168, 1}, {8022, 168, 3}, {32, 0, 0}, {0, 0, 0}, {8023, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        CSchema s;
        ASSERT_EQ(s.SetElementValue(0, 0, c.id), 0);
        s.FinishColumns();
        Record e;
        ASSERT_EQ(s.GetColumn(0, &e.r), 0);
        EXPECT_EQ(e.r.resID, c.resID);
        EXPECT_EQ(e.r.resIndex, c.resIndex);
        if (c.resIndex) EXPECT_STREQ(GetTitle(&e.r), ListString(c.resID, c.resIndex).c_str());
        else EXPECT_STREQ(GetTitle(&e.r), "");
    }
    // A server title stays; a title reference wins over it.
    CSchema s;
    ASSERT_EQ(s.SetElementValue(0, 0, 7), 0);
    ASSERT_EQ(s.SetElementData(2, 0, "Own", 3), 0);
    ASSERT_EQ(s.SetElementValue(0, 1, 8), 0);
    ASSERT_EQ(s.SetElementData(2, 1, "Own", 3), 0);
    ASSERT_EQ(s.SetElementValue(10, 1, 214), 0);
    ASSERT_EQ(s.SetElementValue(11, 1, 7), 0);
    s.FinishColumns();
    Record a, b;
    ASSERT_EQ(s.GetColumn(0, &a.r), 0);
    ASSERT_EQ(s.GetColumn(1, &b.r), 0);
    EXPECT_STREQ(GetTitle(&a.r), "Own");
    EXPECT_STREQ(GetTitle(&b.r), ListString(214, 7).c_str());
}

TEST_F(SchemaTest, NoTitlesStillMarksColumns) {
    for (uint32_t noTitles : {0u, 1u}) {
        SCOPED_TRACE(noTitles);
        CSchema s;
        s.noTitles = noTitles;
        ASSERT_EQ(s.SetElementValue(0, 0, 7), 0);
        ASSERT_EQ(s.SetElementValue(0, 1, 8065), 0);
        ASSERT_EQ(s.SetElementValue(8, 1, 0x25), 0);
        ASSERT_EQ(s.SetElementValue(0, 2, 1002), 0);
        ASSERT_EQ(s.SetElementValue(1, 2, 64), 0);
        ASSERT_EQ(s.SetElementValue(5, 2, 11750), 0);
        ASSERT_EQ(s.SetElementValue(8, 2, 0x80), 0);
        ASSERT_EQ(s.SetElementValue(0, 3, 9), 0);
        ASSERT_EQ(s.SetElementValue(8, 3, 0xA0), 0);
        s.FinishColumns();
        EXPECT_EQ(s.firstImageColumn, 1);
        EXPECT_EQ(s.firstMarkedColumn, 2);
        Record name, choice;
        ASSERT_EQ(s.GetColumnByID(7, &name.r), 0);
        ASSERT_EQ(s.GetColumnByID(1002, &choice.r), 0);
        if (noTitles) {
            EXPECT_STREQ(GetTitle(&name.r), "");
            EXPECT_EQ(name.r.resIndex, 0);
            EXPECT_EQ(choice.r.choices, 0u);
        } else {
            EXPECT_STREQ(GetTitle(&name.r), ListString(210, 9).c_str());
            EXPECT_NE(choice.r.choices, 0u);
        }
    }
}

TEST_F(SchemaTest, FormDefinitionsGiveChoicesDefaultsAndTitles) {
    auto s = Built(2, 51);  // podcasts
    s->FinishColumns();
    Record category;
    ASSERT_EQ(s->GetColumnByID(1002, &category.r), 0);
    ASSERT_NE(category.r.choices, 0u);
    // The value names: a count, then counted strings.
    std::vector<uint8_t> names(ZPGetHandleSize(category.r.choices));
    uint32_t n = static_cast<uint32_t>(names.size());
    ASSERT_EQ(ZPGetHandleData(category.r.choices, names.data(), &n), 0);
    ASSERT_GE(names.size(), 7u);
    EXPECT_EQ(names[0] * 256 + names[1], 8);
    EXPECT_EQ(std::string(names.begin() + 3, names.begin() + 3 + names[2]), "Arts");
    EXPECT_EQ(category.r.defaultValue, 0u);
    EXPECT_EQ(category.r.prop38, int16_t(65001));
    EXPECT_STREQ(GetTitle(&category.r), ListString(224, 5).c_str());
    // Without choices for columns of other types, but with their default values.
    Record approved;
    ASSERT_EQ(s->GetColumnByID(30, &approved.r), 0);
    EXPECT_EQ(approved.r.choices, 0u);
    EXPECT_EQ(approved.r.defaultValue, 1u);

    auto music = Built(2, 45);
    music->FinishColumns();
    Record genre;
    ASSERT_EQ(music->GetColumnByID(8305, &genre.r), 0);
    EXPECT_NE(genre.r.choices, 0u);
    EXPECT_EQ(genre.r.defaultValue, 3u);

    // A definition's title fills a column without one; a missing definition drops the choices.
    CSchema t;
    ASSERT_EQ(t.SetElementValue(0, 0, 8074), 0);
    ASSERT_EQ(t.SetElementValue(5, 0, 11750), 0);
    ASSERT_EQ(t.SetElementValue(0, 1, 1002), 0);
    ASSERT_EQ(t.SetElementValue(1, 1, 64), 0);
    ASSERT_EQ(t.SetElementValue(5, 1, 4242), 0);
    ASSERT_EQ(t.SetElementData(18, 1, "xy", 2), 0);
    t.FinishColumns();
    Record link, lost;
    ASSERT_EQ(t.GetColumn(0, &link.r), 0);
    EXPECT_STREQ(GetTitle(&link.r), "Link");
    ASSERT_EQ(t.GetColumn(1, &lost.r), 0);
    EXPECT_EQ(lost.r.choices, 0u);
}

// ---------------------------------------------------------------------------------------------
// Compare kinds

TEST_F(SchemaTest, CompareKindFollowsTheColumnType) {
    struct Case {
        int16_t type;
        int32_t kind;
    } const cases[] = {{0, 1}, {1, 2}, {2, 1}, {4, 0}, {8, 2}, {16, 3}, {32, 2}, {64, 2}, {3, 0}, {-1, 0}, {128, 0}};
    for (const Case& c : cases) {
        CSchema s;
        ASSERT_EQ(s.SetElementValue(0, 0, 1234), 0);
        ASSERT_EQ(s.SetElementValue(1, 0, c.type), 0);
        EXPECT_EQ(s.GetColumnCompareKind(1234), c.kind) << c.type;
        EXPECT_EQ(CompareKindOfType(c.type), c.kind);
    }
    CSchema s;
    EXPECT_EQ(s.GetColumnCompareKind(7), 0);
}

TEST_F(SchemaTest, CompareKindCacheFollowsColumnChanges) {
    auto s = Built(2, 21);
    ASSERT_EQ(s->GetColumnCompareKind(1001), 3);
    // The column changes type through an element.
    const int32_t at = s->FindColumn(1001);
    ASSERT_EQ(s->SetElementValue(1, at, 0), 0);
    EXPECT_EQ(s->GetColumnCompareKind(1001), 1);
    // Stored anew.
    Record r;
    ASSERT_EQ(s->GetColumnByID(1001, &r.r), 0);
    r.r.type = 8;
    ASSERT_EQ(s->StoreColumn(&r.r), 0);
    EXPECT_EQ(s->GetColumnCompareKind(1001), 2);
    // Gone after a clear, back after a build.
    s->Clear();
    EXPECT_EQ(s->GetColumnCompareKind(1001), 0);
    ASSERT_EQ(s->BuildColumns(2, 21), 0);
    EXPECT_EQ(s->GetColumnCompareKind(1001), 3);
    // Dropped as a duplicate: the id now belongs to the later column.
    ASSERT_EQ(s->SetElementValue(0, s->ColumnCount(), 1001), 0);
    s->FinishColumns();
    EXPECT_EQ(s->GetColumnCompareKind(1001), 1);
    // A missing column answers 0 without being remembered: once made, its own kind answers.
    CSchema fresh;
    EXPECT_EQ(fresh.GetColumnCompareKind(8010), 0);
    ASSERT_EQ(fresh.SetElementValue(0, 0, 8010), 0);
    ASSERT_EQ(fresh.SetElementValue(1, 0, 16), 0);
    EXPECT_EQ(fresh.GetColumnCompareKind(8010), 3);
    EXPECT_EQ(fresh.GetColumnCompareKind(8010), 3);
}

// ---------------------------------------------------------------------------------------------
// Schemas by kind

TEST_F(SchemaTest, ClassAndColumnsOfEachKind) {
    struct Case {
        uint8_t objType, subType;
        const std::type_info& cls;
        int32_t columns;
    } const cases[] = {
        {2, 0, typeid(CSchema), 23},
        {25, 5, typeid(CSchema), 23},
        {19, 0, typeid(CSchema), 23},
        {0, 5, typeid(CDesktopSchema), 25},
        {24, 5, typeid(CMailboxAndMemoSchema), 24},
        {2, 26, typeid(CMailboxAndMemoSchema), 24},
        {2, 32, typeid(CMyDocsSchema), 24},
        {2, 67, typeid(CDodevSchema), 24},
        {2, 21, typeid(CCalendarSchema), 31},
        {19, 21, typeid(CCalendarSchema), 31},
        {1, 28, typeid(CCalendarSchema), 31},
        {2, 20, typeid(CVoiceGreetingsSchema), 30},
        {2, 7, typeid(CAddressBookSchema), 41},
        {2, 16, typeid(CBookmarkSchema), 25},
        {2, 50, typeid(CBlogSchema), 25},
        {2, 51, typeid(CPodcastSchema), 27},
        {2, 69, typeid(CUserApplicationsSchema), 27},
        {2, 45, typeid(CMusicSchema), 31},
        {2, 72, typeid(CMGXIMCollectionFolderSchema), 25},
        {2, 71, typeid(CMGXIMSchema), 3},
        {7, 21, typeid(CDirListSchema), 5},
        {18, 0, typeid(CDirListSchema), 5},
        {9, 7, typeid(CUserListSchema), 10},
        {13, 0, typeid(CHistorySchema), 4},
        {16, 0, typeid(CSessMonSchema), 10},
        {16, 1, typeid(CSessMonSchema), 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.objType) << "/" << int(c.subType));
        const uint8_t kind[2] = {c.objType, c.subType};
        EXPECT_TRUE(HasListSchema(kind));
        std::unique_ptr<CSchema> s(CreateListSchema(kind));
        ASSERT_TRUE(s);
        const CSchema& built = *s;
        EXPECT_EQ(typeid(built), c.cls);
        EXPECT_EQ(s->ColumnCount(), 0);
        ASSERT_EQ(s->BuildColumns(c.objType, c.subType), 0);
        EXPECT_EQ(s->ColumnCount(), c.columns);
        EXPECT_EQ(s->isDefault, 1);
        // Building again adds nothing.
        ASSERT_EQ(s->BuildColumns(c.objType, c.subType), 0);
        EXPECT_EQ(s->ColumnCount(), c.columns);
    }
    for (const uint8_t* kind : {(const uint8_t*)"\x03\x00", (const uint8_t*)"\x04\x00", (const uint8_t*)"\x05\x00",
                                (const uint8_t*)"\x25\x07", (const uint8_t*)"\x0e\x15"}) {
        EXPECT_FALSE(HasListSchema(kind)) << int(kind[0]);
        EXPECT_EQ(CreateListSchema(kind), nullptr);
    }
    const uint8_t desktop[2] = {0, 0}, monitor[2] = {16, 3};
    EXPECT_TRUE(HasListSchema(desktop));
    EXPECT_TRUE(HasListSchema(monitor));
    EXPECT_FALSE(HasListSchema(nullptr));
}

TEST_F(SchemaTest, ColumnsOfTheSmallSchemas) {
    struct Col {
        int16_t id, type, resID, resIndex;
        uint16_t width;
        uint32_t attr;
        int16_t icon;
    };
    struct Case {
        uint8_t objType, subType;
        std::vector<Col> cols;
    } const cases[] = {
        {7, 0, {{5, 1, 210, 7, 20, 0x04, 9201}, {7, 0, 210, 9, 200, 0, 0}, {5004, 0, 213, 1, 200, 0, 0},
                {1252, 0, 213, 6, 200, 0, 0}, {1255, 0, 213, 10, 180, 0, 0}}},
        {13, 0, {{5, 1, 210, 7, 20, 0x04, 0}, {26, 0, 270, 3, 120, 0, 0}, {2, 16, 270, 4, 120, 0, 0},
                 {7, 0, 270, 5, 130, 0, 0}}},
        {9, 0, {{24, 1, 213, 11, 20, 0x04, 5}, {5, 1, 210, 7, 20, 0x04, 9201}, {7, 0, 210, 9, 200, 0, 0},
                {1029, 0, 213, 5, 100, 0, 0}, {5004, 0, 213, 1, 100, 0, 0}, {1252, 0, 213, 6, 200, 0, 0},
                {20, 8, 210, 22, 50, 0x02, 0}, {5001, 0, 213, 7, 100, 0, 0}, {5002, 0, 213, 8, 100, 0, 0},
                {5003, 8, 213, 9, 50, 0x02, 0}}},
        {16, 0, {{1002, 1, 235, 2, 20, 0x04, 9310}, {20, 8, 235, 3, 42, 0x02, 9310}, {5, 1, 235, 4, 20, 0x04, 9424},
                 {1003, 1, 235, 5, 20, 0x04, 9332}, {7, 0, 235, 6, 120, 0, 0}, {1000, 0, 235, 7, 120, 0, 0},
                 {1001, 2, 235, 8, 60, 0, 0}, {8, 0, 235, 9, 120, 0, 0}, {28, 1, 235, 10, 200, 0, 0},
                 {1017, 0, 235, 11, 120, 0, 0}}},
        {16, 1, {{20, 8, 275, 2, 42, 0x02, 0}, {1005, 0, 275, 3, 70, 0, 0}, {1006, 0, 275, 4, 160, 0, 0},
                 {1007, 8, 275, 5, 90, 0x02, 0}, {1008, 8, 275, 6, 50, 0x02, 0}, {1009, 8, 275, 7, 100, 0x02, 0},
                 {1010, 8, 275, 8, 80, 0x02, 0}, {1011, 8, 275, 9, 100, 0x02, 0}, {1012, 8, 275, 10, 90, 0x02, 0},
                 {1013, 8, 275, 11, 100, 0x02, 0}, {1014, 8, 275, 12, 90, 0x02, 0}, {1015, 8, 275, 13, 100, 0x02, 0},
                 {1016, 8, 275, 14, 90, 0x02, 0}}},
        {2, 71, {{2, 16, 210, 4, 120, 0x01, 0}, {8065, 4, 282, 2, 64, 0x25, 0}, {8063, 0, 223, 2, 200, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.objType) << "/" << int(c.subType));
        auto s = Built(c.objType, c.subType);
        ASSERT_EQ(s->ColumnCount(), static_cast<int32_t>(c.cols.size()));
        for (size_t i = 0; i < c.cols.size(); i++) {
            Record e;
            ASSERT_EQ(s->GetColumn(static_cast<int32_t>(i), &e.r), 0);
            const Col& x = c.cols[i];
            SCOPED_TRACE(x.id);
            EXPECT_EQ(e.r.fieldID, x.id);
            EXPECT_EQ(e.r.type, x.type);
            EXPECT_EQ(e.r.resID, x.resID);
            EXPECT_EQ(e.r.resIndex, x.resIndex);
            EXPECT_EQ(e.r.width, x.width);
            EXPECT_EQ(e.r.attr, x.attr);
            EXPECT_EQ(e.r.iconID, x.icon);
            EXPECT_STREQ(GetTitle(&e.r), ListString(x.resID, x.resIndex).c_str());
        }
    }
}

TEST_F(SchemaTest, KindColumnsReplaceBaseColumnsInPlace) {
    auto podcast = Built(2, 51);
    EXPECT_EQ(podcast->FindColumn(7), 7);
    Record name;
    ASSERT_EQ(podcast->GetColumnByID(7, &name.r), 0);
    EXPECT_EQ(name.r.width, 100);
    EXPECT_EQ(name.r.resID, 224);
    EXPECT_EQ(name.r.resIndex, 1);
    Record approved;
    ASSERT_EQ(podcast->GetColumnByID(30, &approved.r), 0);
    EXPECT_EQ(podcast->FindColumn(30), 20);
    EXPECT_EQ(approved.r.attr, 0x04u);
    EXPECT_EQ(approved.r.formID, 11750);
    EXPECT_EQ(approved.r.width, 100);

    auto calendar = Built(2, 21);
    Record subject;
    ASSERT_EQ(calendar->GetColumnByID(8, &subject.r), 0);
    EXPECT_EQ(subject.r.resID, 241);
    EXPECT_EQ(subject.r.resIndex, 4);
    Record repeats;
    ASSERT_EQ(calendar->GetColumnByID(1007, &repeats.r), 0);
    EXPECT_EQ(repeats.r.type, 2);
    EXPECT_EQ(repeats.r.formID, 216);
    EXPECT_EQ(repeats.r.attr, 0x01u);

    auto collection = Built(2, 72);
    Record image, count, picture;
    ASSERT_EQ(collection->GetColumnByID(8065, &image.r), 0);
    EXPECT_EQ(image.r.attr, 0x05u);
    ASSERT_EQ(collection->GetColumnByID(8133, &count.r), 0);
    EXPECT_STREQ(GetTitle(&count.r), "8133");
    EXPECT_EQ(count.r.elem9, 4u);
    EXPECT_EQ(count.r.width, 24);
    ASSERT_EQ(collection->GetColumnByID(8098, &picture.r), 0);
    EXPECT_EQ(picture.r.attr, 0xA0u);
    collection->FinishColumns();
    EXPECT_EQ(collection->firstImageColumn, collection->FindColumn(8098));
    EXPECT_EQ(collection->firstMarkedColumn, collection->FindColumn(8098));

    auto book = Built(2, 7);
    EXPECT_EQ(book->FindColumn(1014), 23);
    EXPECT_EQ(book->FindColumn(1016), 40);
    Record photo;
    ASSERT_EQ(book->GetColumnByID(1001, &photo.r), 0);
    EXPECT_EQ(photo.r.type, 4);
    EXPECT_EQ(book->GetColumnCompareKind(1001), 0);
}

// Every string and definition the schemas name exists in the built-in resources.
TEST_F(SchemaTest, EveryNamedResourceExists) {
    const uint8_t kinds[][2] = {{2, 0},  {0, 0},  {24, 0}, {2, 32}, {2, 21}, {2, 20}, {2, 7},  {2, 16},
                                {2, 50}, {2, 51}, {2, 69}, {2, 45}, {2, 72}, {2, 71}, {2, 67}, {7, 0},
                                {9, 0},  {13, 0}, {16, 0}, {16, 1}, {2, 24}, {2, 23}, {2, 40}, {2, 44}};
    int checked = 0;
    for (const auto& kind : kinds) {
        auto s = Built(kind[0], kind[1]);
        ASSERT_TRUE(s);
        for (int32_t i = 0; i < s->ColumnCount(); i++) {
            Record e;
            ASSERT_EQ(s->GetColumn(i, &e.r), 0);
            if (e.r.resIndex) {
                char text[300];
                EXPECT_TRUE(GetListCString(text, e.r.resID, e.r.resIndex, 255))
                    << e.r.resID << "/" << e.r.resIndex << " of column " << e.r.fieldID;
                EXPECT_GT(strlen(text), 0u);
                checked++;
            }
            if (e.r.formID && e.r.type != 2) {
                EXPECT_GT(GetResourceSize(ZPMakeFourCC("MGuf"), e.r.formID), 0) << e.r.formID;
            }
        }
    }
    EXPECT_GT(checked, 150);
    // Default titles of columns 1 to 31 and of 8020 to 8022.
    for (int16_t i = 3; i <= 33; i++) EXPECT_NE(ListString(210, i).rfind("<missing", 0), 0u) << i;
    for (int16_t i = 1; i <= 5; i++) EXPECT_NE(ListString(168, i).rfind("<missing", 0), 0u) << i;
    // Value names of the choice columns: object types, repeat kinds, session protocols.
    struct Values {
        int16_t list;
        int16_t count;
    } const values[] = {{250, 38}, {216, 17}, {137, 8}};
    for (const Values& v : values)
        for (int16_t i = 1; i <= v.count; i++)
            EXPECT_NE(ListString(v.list, i).rfind("<missing", 0), 0u) << v.list << "/" << i;
}

}  // namespace
