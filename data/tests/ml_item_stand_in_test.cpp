// The container-data layer the connection and the object proxies share: list-item field
// accessors, row removal and compaction, schema columns, default layouts and layout columns.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>
#include <vector>

#include "data/ml_item.h"
#include "data/record_store.h"
#include "data/layout_columns.h"
#include "data/schema.h"
#include "zp/zp_resource.h"

namespace {

TEST(MLItemFields, AccessorsReadTheBigEndianValues) {
    MLItem item;
    const uint8_t id64[8] = {0, 0, 0, 9, 0, 0, 0x12, 0x34};
    MLItem::SetFieldData(&item, 39, 122, id64, 8);
    const uint8_t thread[8] = {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE};
    MLItem::SetFieldData(&item, 38, 122, thread, 8);
    MLItem::SetFieldLong(&item, 40, 77);
    const uint8_t s[2] = {0xFF, 0xFE};
    MLItem::SetFieldData(&item, 35, 7, s, 2);
    EXPECT_EQ(MLItem::GetMessageID(&item), 0x1234u);
    EXPECT_EQ(MLItem::GetMessageIDHigh(&item), 9u);
    EXPECT_EQ(MLItem::GetThreadID(&item), 0xFFFFFFFEu);
    EXPECT_EQ(MLItem::GetThreadIDHigh(&item), 1u);
    EXPECT_EQ(MLItem::GetItemID(&item), 77u);
    EXPECT_EQ(MLItem::GetFieldLong(&item, 35), -2);
    EXPECT_EQ(MLItem::GetFieldLong(&item, 36), 0);
    EXPECT_EQ(MLItem::GetFieldLength(&item, 39), 8u);
    uint8_t buf[4];
    uint32_t n = sizeof buf;
    uint16_t kind = 0;
    ASSERT_TRUE(MLItem::GetFieldCopy(&item, 39, &kind, buf, &n));
    EXPECT_EQ(n, 4u);  // cut to the buffer
    EXPECT_EQ(kind, 122);
    EXPECT_EQ(MLItem::GetFieldPtr(&item, 999)[0], 0);
    EXPECT_TRUE(MLItem::RemoveField(&item, 39));
    EXPECT_FALSE(MLItem::RemoveField(&item, 39));
    EXPECT_EQ(MLItem::GetMessageID(&item), 0u);
    EXPECT_EQ(MLItem::GetItemID(&item), 77u);  // the other fields stay
    uint8_t recur[4];
    MLItem::GetRecurFlags(&item, recur);
    EXPECT_EQ(recur[0] | recur[1] | recur[2] | recur[3], 0);
}

TEST(RecordStore, RemoveAndCompact) {
    CRecordDataStore store(16);
    for (int i = 0; i < 4; i++) {
        MLItem m;
        m.Index = i;
        store.SetItem(i, &m);
    }
    store.RemoveRow(1);
    EXPECT_FALSE(store.RowPresent(1));
    EXPECT_EQ(store.RowCount(), 4);
    store.RemoveRow(9);  // outside: nothing
    store.Compact();
    ASSERT_EQ(store.RowCount(), 3);
    EXPECT_EQ(store.GetItem(1)->Index, 2);
}

// A listing of a large mailbox is held by every session that has it open: a row costs about what
// its fields and name take, not a whole item with its full inline area (1,036 bytes of it).
TEST(RecordStore, ARowCostsAboutWhatItsDataTake) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's heap adds red zones to every block";
#else
    constexpr int kRows = 4000;
    MLItem row;
    row.ObjType = 4;
    const char subject[] = "Message 1234 of box 1";
    row.name[0] = uint8_t(sizeof subject - 1);
    std::memcpy(row.name + 1, subject, sizeof subject - 1);
    std::vector<uint8_t> fields(85, 0x41);  // a message row's field data, as a mailbox lists them
    ASSERT_TRUE(MLItem::SetFieldData(&row, 1001, 0, fields.data(), fields.size() - 6));
    CRecordDataStore store(209);
    ASSERT_EQ(store.Reserve(kRows, 16), 0);
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < kRows; i++) {
        row.Index = i;
        row.UID = uint32_t(1000 + i);
        ASSERT_EQ(store.SetItem(i, &row), 0);
    }
    const size_t used = mallinfo2().uordblks - before;
    // The fixed part (with its 256-byte name) and the field data, and the heap's block head.
    EXPECT_LT(used / kRows, sizeof(MLItemFixed) + 200);
    EXPECT_EQ(MLItem::Compare(store.GetItem(kRows - 1), &row), 0);
    EXPECT_EQ(store.GetItem(17)->UID, 1017u);
#endif
}

TEST(RecordStore, UnreadRows) {
    CRecordDataStore store(16);
    struct Case {
        uint8_t type;
        uint16_t status;
        uint16_t flags;
    } rows[] = {{4, 0x80, 0}, {4, 0x90, 0}, {4, 0x80, 0x80}, {2, 0x80, 0}, {17, 0x80, 0}, {17, 0x280, 0}, {22, 0x80, 0}};
    for (int i = 0; i < 7; i++) {
        MLItem m;
        m.ObjType = rows[i].type;
        m.flags = rows[i].flags;
        MLItem::SetStatus(&m, rows[i].status);
        store.SetItem(i, &m);
    }
    EXPECT_EQ(CountUnreadRows(&store), 3);  // the message, the form document with 0x200, the document
}

TEST(Schema, ListSchemasComeWithTheirColumns) {
    uint8_t folder[16] = {2, 0};
    CSchema* s = CreateListSchema(folder);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ColumnCount(), 0);  // the caller builds it
    ASSERT_EQ(s->BuildColumns(2, 0), 0);
    s->FinishColumns();
    EXPECT_GT(s->ColumnCount(), 0);
    EXPECT_NE(s->FindColumn(7), -1);
    EXPECT_EQ(s->PrimaryColumn(), s->FindColumn(7));
    EXPECT_EQ(s->SecondaryColumn(), s->FindColumn(2));
    SchemaColumn c;
    EXPECT_EQ(s->GetColumn(s->ColumnCount(), &c), 7123);
    delete s;
    uint8_t text[16] = {5, 0};
    EXPECT_EQ(CreateListSchema(text), nullptr);
}

TEST(Schema, ElementsAndFinish) {
    ZPInitResources();
    CSchema s;
    ASSERT_EQ(s.SetElementValue(0, 0, 8021), 0);
    ASSERT_EQ(s.SetElementData(2, 0, "Kategorien", 10), 0);
    ASSERT_EQ(s.SetElementValue(0, 2, 8021), 0);  // a later duplicate, without a title
    ASSERT_EQ(s.SetElementValue(0, 3, 2), 0);
    s.FinishColumns();
    // The last entry of every id stays: the never-described column 1 (id 0), 8021, 2.
    ASSERT_EQ(s.ColumnCount(), 3);
    SchemaColumn c;
    ASSERT_EQ(s.GetColumn(1, &c), 0);
    EXPECT_EQ(c.fieldID, 8021);
    EXPECT_EQ(c.title, "Categories");  // the later definition's default title, not the dropped one
    EXPECT_EQ(s.SecondaryColumn(), 2);
    EXPECT_EQ(s.PrimaryColumn(), -1);
    EXPECT_EQ(s.SetElementValue(0, 5000, 5), 7123);  // beyond the positions a schema may have
    EXPECT_EQ(s.ColumnCount(), 3);
}

TEST(Schema, LayoutColumns) {
    std::vector<uint8_t> layout;
    ASSERT_TRUE(DefaultLayout(2, 0, &layout));
    EXPECT_EQ(layout, (std::vector<uint8_t>{0, 3, 0, 7, 0, 200, 0, 2, 0, 120, 0, 6, 0, 60}));
    EXPECT_FALSE(DefaultLayout(9, 0, &layout));
    CSchema s(2, 0);
    ASSERT_EQ(s.BuildColumns(2, 0), 0);
    int32_t type = 0, field = 0;
    bool added = false;
    std::vector<uint8_t> shown = {0, 3, 0x1F, 0x68, 0, 80, 0, 0, 0, 1, 0, 7, 0, 9};
    ASSERT_EQ(AddFormFieldColumn(&s, &shown, &type, &field, 2, 0, &added), 0);
    EXPECT_TRUE(added);
    EXPECT_EQ(field, 8040);
    EXPECT_EQ(shown, (std::vector<uint8_t>{0, 2, 0x1F, 0x68, 0, 80, 0, 7, 0, 9}));  // the empty entry went
    // Nothing new the second time; a count beyond the bytes reads only what is there.
    std::vector<uint8_t> again = {0, 9, 0x1F, 0x68, 0, 80};
    ASSERT_EQ(AddFormFieldColumn(&s, &again, &type, &field, 2, 0, &added), 0);
    EXPECT_FALSE(added);
    std::vector<uint8_t> tiny = {0};
    EXPECT_EQ(AddFormFieldColumn(&s, &tiny, &type, &field, 2, 0, &added), 7124);
}

// The layout a pane stores and its sort and grouping columns: a column the schema cannot give is
// no longer sorted or grouped on, a grouping column comes into the layout when it is not shown,
// and an empty layout is the kind's default.
TEST(Schema, LayoutKeepsSortAndGroupInStep) {
    using Bytes = std::vector<uint8_t>;
    const Bytes nameOnly = {0, 1, 0, 7, 0, 200};
    const Bytes standard = {0, 3, 0, 7, 0, 200, 0, 2, 0, 120, 0, 6, 0, 60};
    const int32_t down = int32_t(0x80000000u);
    const struct {
        const char* row;
        Bytes layout;
        int32_t sort, group;
        int32_t result;
        Bytes stored;
        int32_t sortAfter, groupAfter;
    } cases[] = {
        {"sorted and grouped on shown columns", standard, 7, 2, 0, standard, 7, 2},
        {"nothing sorted", nameOnly, -1, -1, 0, nameOnly, -1, -1},
        {"no sort column", nameOnly, 0x7FFFFFFF, -1, 0, nameOnly, 0x7FFFFFFF, -1},
        {"sorted on a hidden column", nameOnly, down | 2, -1, 0, nameOnly, down | 2, -1},
        {"grouped on a hidden column", nameOnly, 7, 2, 0, {0, 2, 0, 7, 0, 200, 0, 2, 0, 120}, 7, 2},
        {"grouped on a column the schema makes", nameOnly, -1, 8063, 0, {0, 2, 0, 7, 0, 200, 0x1F, 0x7F, 0, 60}, -1,
         8063},
        {"grouped on an unknown column", nameOnly, 7, 4242, 0, nameOnly, 7, -1},
        {"sorted on an unknown column", nameOnly, down | 4242, 7, 0, nameOnly, -1, 7},
        {"sorted beyond the field ids", nameOnly, 40000, -1, 0, nameOnly, -1, -1},
        {"grouped on column 0", nameOnly, -1, 0, 0, nameOnly, -1, 0},
        {"empty entries dropped first", {0, 2, 0, 0, 0, 5, 0, 7, 0, 200}, -1, 2, 0, {0, 2, 0, 7, 0, 200, 0, 2, 0, 120},
         -1, 2},
        {"empty layout: the default", {}, -1, 6, 0, standard, -1, 6},
        {"empty layout, group not in the default", {}, 8, 15, 0,
         {0, 4, 0, 7, 0, 200, 0, 2, 0, 120, 0, 6, 0, 60, 0, 15, 0, 200}, 8, 15},
        {"count past the bytes", {0, 9, 0, 7, 0, 200}, -1, 2, 0, {0, 2, 0, 7, 0, 200, 0, 2, 0, 120}, -1, 2},
        {"too short", {0}, 7, 4242, 7124, {0}, 7, 4242},
    };
    for (const auto& c : cases) {
        CSchema s(2, 0);
        ASSERT_EQ(s.BuildColumns(2, 0), 0);
        Bytes layout = c.layout;
        int32_t sort = c.sort, group = c.group;
        EXPECT_EQ(AddFormFieldColumn(&s, &layout, &sort, &group, 2, 0), c.result) << c.row;
        EXPECT_EQ(layout, c.stored) << c.row;
        EXPECT_EQ(sort, c.sortAfter) << c.row;
        EXPECT_EQ(group, c.groupAfter) << c.row;
    }
    CSchema s(2, 0);
    ASSERT_EQ(s.BuildColumns(2, 0), 0);
    Bytes layout = nameOnly;
    EXPECT_EQ(AddFormFieldColumn(&s, &layout, nullptr, nullptr, 2, 0), 0);
    EXPECT_EQ(layout, nameOnly);
    Bytes none;
    EXPECT_EQ(AddFormFieldColumn(&s, &none, nullptr, nullptr, 9, 0), 7124);  // a kind without a default layout
}

}  // namespace
