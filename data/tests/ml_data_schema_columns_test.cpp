// Listing cells of field columns read their type, value list, default value and choices from the
// listing's own column schema (no table standing in for it).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "data/ml_data.h"
#include "data/schema.h"
#include "zp/zp_endian.h"

namespace {

void PutLong(MLItem* m, uint16_t id, int32_t v) {
    uint8_t b[4];
    ZPPutBE32(b, uint32_t(v));
    ASSERT_TRUE(MLItem::SetFieldData(m, id, 14, b, 4));
}

MLItem ColumnsItem(uint8_t type) {
    MLItem m;
    m.ObjType = m.typeBlock[0] = type;
    return m;
}

std::string Text(CMessageListData& d, int32_t row, int32_t column, int32_t* status) {
    tCellData c;
    c.kind = kCellText;
    *status = d.GetCellData(row, column, &c);
    return std::string(c.Text());
}

int32_t Int(CMessageListData& d, int32_t row, int32_t column, int32_t* status) {
    tCellData c;
    c.kind = kCellInteger;
    *status = d.GetCellData(row, column, &c);
    return c.intValue;
}

// Columns as a server describes them: 1100 names its values by string list 250, 1101 by a
// choice list; 1102 is a plain number column whose default value comes with its record.
class SchemaColumnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(schema.SetElementValue(0, 0, 1100), 0);
        ASSERT_EQ(schema.SetElementValue(1, 0, 2), 0);
        ASSERT_EQ(schema.SetElementValue(5, 0, 250), 0);
        ASSERT_EQ(schema.SetElementValue(0, 1, 1101), 0);
        ASSERT_EQ(schema.SetElementValue(1, 1, 64), 0);
        const char choices[] = "Low=1;Normal;High=5;";
        ASSERT_EQ(schema.SetElementData(18, 1, choices, std::strlen(choices)), 0);
        SchemaFieldInfo number;
        std::memset(&number, 0, sizeof number);
        number.fieldID = 1102;
        number.type = 8;
        number.defaultValue = 17;
        ASSERT_EQ(schema.StoreColumn(&number), 0);
        // A default for the choice column too, through its stored record.
        SchemaFieldInfo named;
        std::memset(&named, 0, sizeof named);
        ASSERT_EQ(schema.GetColumnByID(1101, &named), 0);
        named.defaultValue = 2;
        ASSERT_EQ(schema.StoreColumn(&named), 0);
        FreeSchemaFieldInfo(&named);
    }
    CSchema schema;
};

TEST_F(SchemaColumnsTest, FindCellColumnGivesTheColumnRecord) {
    struct Case {
        int32_t field;
        int32_t type, formID;
        uint32_t defaultValue;
        const char* choices;
    } const cases[] = {
        {1100, 2, 250, 0, ""},
        {1101, 64, 0, 2, "Low=1;Normal;High=5;"},
        {1102, 8, 0, 17, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        CellColumnInfo info;
        ASSERT_TRUE(FindCellColumn(&schema, c.field, &info));
        EXPECT_EQ(info.type, c.type);
        EXPECT_EQ(info.formID, c.formID);
        EXPECT_EQ(info.defaultValue, c.defaultValue);
        EXPECT_EQ(info.choices, c.choices);
    }
    CellColumnInfo info;
    EXPECT_FALSE(FindCellColumn(&schema, 1103, &info));
    EXPECT_FALSE(FindCellColumn(&schema, 70000, &info));
    EXPECT_FALSE(FindCellColumn(nullptr, 1100, &info));
}

TEST_F(SchemaColumnsTest, CellsNameValuesThroughTheSchema) {
    CMessageListData d(200, &schema);
    MLItem a = ColumnsItem(4);
    PutLong(&a, 1100, 3);  // string 4 of the object-type names
    PutLong(&a, 1101, 5);
    ASSERT_EQ(0, d.SetItem(0, &a));
    MLItem b = ColumnsItem(4);  // none of the fields
    ASSERT_EQ(0, d.SetItem(1, &b));
    int32_t st = -1;
    EXPECT_EQ("Conference Item", Text(d, 0, 1100, &st));
    EXPECT_EQ(0, st);
    EXPECT_EQ("High", Text(d, 0, 1101, &st));
    EXPECT_EQ(0, st);
    EXPECT_EQ("Normal", Text(d, 1, 1101, &st)) << "absent field: the column's default names it";
    EXPECT_EQ(0, st);
    EXPECT_EQ(17, Int(d, 1, 1102, &st)) << "absent field: the column's default";
    EXPECT_EQ(0, st);
    // A field the schema has no column for.
    Int(d, 1, 1103, &st);
    EXPECT_EQ(kCellMissing, st);
}

}  // namespace
