// Against the core-server stand-in: an opened container's column schema is the one of its kind,
// and the schema elements the server keeps with a container change its columns.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "data/schema.h"
#include "inet_core_fixture.h"

namespace {

class SchemaCoreTest : public CoreFixture {
protected:
    void Seed(std::string* text) override {
        *text = "object 7400 102 MAILBOX Inbox copy\n"
                "object 7401 7400 MESSAGE Hello\n"
                "object 7410 102 CONFERENCE:21 Calendar copy\n"
                "object 7411 7410 MESSAGE Standup\n"
                "object 7420 102 FOLDER:7 Contacts copy\n"
                "object 7430 102 FOLDER Plain\n"
                "object 7440 102 FOLDER Described\n"
                // Column 0 shows field 8010 titled "Owner", column 1 is 1001 as a date.
                "field 7440 13200 0 short 8010\n"
                "field 7440 13202 0 text Owner\n"
                "field 7440 13207 0 short 90\n"
                "field 7440 13200 1 short 1001\n"
                "field 7440 13201 1 short 16\n"
                // An element of no known kind: refused, no column.
                "field 7440 13298 2 short 5\n";
    }
    static std::vector<int16_t> Ids(CSchema* s) {
        std::vector<int16_t> ids;
        for (int32_t i = 0; i < s->ColumnCount(); i++) {
            SchemaFieldInfo e;
            memset(&e, 0, sizeof e);
            EXPECT_EQ(s->GetColumn(i, &e), 0);
            ids.push_back(e.fieldID);
            FreeSchemaFieldInfo(&e);
        }
        return ids;
    }
};

TEST_F(SchemaCoreTest, OpenedContainersHaveTheSchemaOfTheirKind) {
    struct Case {
        const char* path;
        const std::type_info& cls;
        int32_t columns;
        int16_t kindColumn;  // a column only that kind's schema has
    } const cases[] = {
        {"|/1:12|Inbox copy", typeid(CMailboxAndMemoSchema), 24, 8020},
        {"|/1:12|Calendar copy", typeid(CCalendarSchema), 31, 1009},
        {"|/1:12|Contacts copy", typeid(CAddressBookSchema), 41, 1067},
        {"|/1:12|Plain", typeid(CSchema), 23, 8065},
    };
    GatewaySession s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CInetObject* o = OpenPath(s, c.path);
        ASSERT_NE(o, nullptr);
        ASSERT_EQ(s.WaitForObject(-1), 0);
        CSchema* schema = o->GetSchema();
        ASSERT_NE(schema, nullptr);
        EXPECT_EQ(typeid(*schema), c.cls);
        EXPECT_EQ(schema->ColumnCount(), c.columns);
        EXPECT_GE(schema->FindColumn(c.kindColumn), 0);
        EXPECT_EQ(schema->isDefault, 1);
    }
}

TEST_F(SchemaCoreTest, ServerSchemaElementsMakeTheColumns) {
    GatewaySession s;
    CInetObject* o = OpenPath(s, "|/1:12|Described");
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    CSchema* schema = o->GetSchema();
    ASSERT_NE(schema, nullptr);
    // The server's columns come first (the view's layout may add its own after them); the
    // refused element made no column.
    std::vector<int16_t> ids = Ids(schema);
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids[0], 8010);
    EXPECT_EQ(ids[1], 1001);
    EXPECT_EQ(schema->FindColumn(0), -1);
    EXPECT_EQ(schema->isDefault, 0);
    SchemaFieldInfo e;
    memset(&e, 0, sizeof e);
    ASSERT_EQ(schema->GetColumnByID(8010, &e), 0);
    EXPECT_STREQ(GetTitle(&e), "Owner");
    EXPECT_EQ(e.width, 90);
    EXPECT_EQ(schema->GetColumnCompareKind(1001), 3);
    EXPECT_EQ(schema->GetColumnCompareKind(8010), 1);
    FreeSchemaFieldInfo(&e);
}

TEST_F(SchemaCoreTest, DirectorySearchHasTheDirectoryColumns) {
    GatewaySession s;
    ASSERT_EQ(LoginAs(s, "alice", "Wonder1and"), 0);
    ASSERT_EQ(s.DirSearch("demo", 14, 0), 0);
    CInetObject* o = s.GetInetObject(-1);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->fOwnItem.ObjType, 7);
    CSchema* schema = o->GetSchema();
    ASSERT_NE(schema, nullptr);
    EXPECT_EQ(typeid(*schema), typeid(CDirListSchema));
    // The session leaves an answer's schema to its reader, who builds it for the kind.
    if (schema->ColumnCount() == 0) ASSERT_EQ(schema->BuildColumns(o->fOwnItem.ObjType, o->fOwnItem.SubType), 0);
    schema->FinishColumns();
    EXPECT_EQ(Ids(schema), (std::vector<int16_t>{5, 7, 5004, 1252, 1255}));
    // The answer has rows for these columns (their cells are read elsewhere).
    CMessageListData* rows = s.GetObjectAttachmentList(-1);
    ASSERT_NE(rows, nullptr);
    ASSERT_GT(rows->RowCount(), 0);
    EXPECT_EQ(s.CloseObject(0), 0);
}

}  // namespace
