// SCHEMA over fake schemas: the column count, the default flag and every column property, by
// position, by field id and by item-data keyword, in each output form; a schema that is missing,
// empty or lacks the column asked for.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "data/ml_item.h"
#include "data/schema.h"
#include "http/http_resources.h"
#include "http/http_session.h"
#include "http/tags/tag_run.h"
#include "http/template/tag_tables.h"
#include "http/template/template_compiler.h"
#include "http/template/template_run.h"
#include "tag_items.h"

namespace {

// A page whose object has the schema and the item the test gives (null: none).
class SchemaSession : public CICHTTP {
  public:
    CSchema* schema = nullptr;
    MLItem* own = nullptr;
    CSchema* CoreObjectSchema() override { return schema; }
    MLItem* CoreObjectItem() override { return own; }
};

SchemaFieldInfo Column(int16_t fieldID, int16_t type, const char* title, uint16_t width, uint32_t attr) {
    SchemaFieldInfo c;
    memset(&c, 0, sizeof c);
    c.fieldID = fieldID;
    c.type = type;
    c.width = width;
    c.attr = attr;
    if (title) SetTitle(&c, title, strlen(title));
    return c;
}

void Store(CSchema* schema, SchemaFieldInfo c) {
    ASSERT_EQ(schema->StoreColumn(&c), 0);
    FreeSchemaFieldInfo(&c);
}

// Six columns: a titled text column, a choice list titled from the strings, a resource-string
// column, a date, a number with quotes in its title, and an untitled one.
void FillSchema(CSchema* schema) {
    SchemaFieldInfo subject = Column(8, 0, "Sub<j>ect & more", 120, 0);
    subject.iconID = 7;
    Store(schema, subject);
    SchemaFieldInfo priority = Column(1002, 64, nullptr, 60, kColumnRight | kColumnRevSort);
    priority.resID = 7600;
    priority.resIndex = 2;
    priority.formID = 161;
    Store(schema, priority);
    SchemaFieldInfo level = Column(3000, 2, "Level", 50, kColumnCenter | kColumnEditable);
    level.formID = 7700;
    Store(schema, level);
    Store(schema, Column(2, 16, "Date", 80, kColumnFull | kColumnImageForIcon | kColumnHideIfEmpty));
    SchemaFieldInfo sparse = Column(3001, 2, "Say \"hi\" & 'bye'", 65535, kColumnRight | kColumnCenter);
    sparse.formID = 7701;
    Store(schema, sparse);
    Store(schema, Column(6, 8, nullptr, 0, 0));
}

class Schema : public ::testing::Test {
  protected:
    void SetUp() override {
        s.stream.reset(new CHTTPMemStream(""));
        s.sndDiverted = 1;
        s.curOp = opGet;
        HTTPInstallTags();
        HTTPLanguageStrings strings;
        strings.lists[{7600, 2}] = "Priorit\xC3\xA9 <haute>";
        strings.lists[{7700, 1}] = "Low";
        strings.lists[{7700, 2}] = "Normal";
        strings.lists[{7700, 3}] = "High";
        strings.lists[{7701, 1}] = "A";
        strings.lists[{7701, 3}] = "C";
        HTTPResourceItem choices;
        choices.text = "Say \"hi\"=1;O'Brien";
        strings.items[{161u, 1002, 10}] = choices;
        fStrings = std::make_unique<tagtest::DefaultStrings>(strings);
        s.resources.Activate("");
        FillSchema(&fSchema);
        s.schema = &fSchema;
        fFolder = tagtest::Item("Inbox", 24);
        s.own = &fFolder;
    }
    void TearDown() override {
        TemplateSetTagRunner(nullptr);
        TemplateSetObjectURLMaker(nullptr);
    }
    std::string Run(const std::string& text) {
        return tagtest::RunText(s, text, CurrentTagTable);
    }
    SchemaSession s;
    CSchema fSchema;
    MLItem fFolder{};
    std::unique_ptr<tagtest::DefaultStrings> fStrings;
};

struct Case {
    const char* tag;  // the arguments of one SCHEMA tag
    const char* text;
};

TEST_F(Schema, CountsAndColumnProperties) {
    const Case cases[] = {
        {"NCOLS", "6"},
        {"ISDEFAULT", "0"},
        {"BOGUS", ""},
        // By position.
        {"NTHCOL[0].EXISTS", "1"},
        {"NTHCOL[5].EXISTS", "1"},
        {"NTHCOL[6].EXISTS", "0"},
        {"NTHCOL[99].EXISTS", "0"},
        {"NTHCOL[-1].EXISTS", "0"},
        {"NTHCOL[99].TITLE", ""},
        {"NTHCOL[99].WIDTH", "0"},
        {"NTHCOL[0].FIELDID", "8"},
        {"nthcol[1].fieldid", "1002"},
        {"NTHCOL[1].TYPE", "64"},
        {"NTHCOL[1].RESID", "7600"},
        {"NTHCOL[1].RESINDEX", "2"},
        {"NTHCOL[1].FORMID", "161"},
        {"NTHCOL[4].WIDTH", "65535"},
        {"NTHCOL[0].BOGUS", ""},
        // Titles: the column's own, else its string, else nothing; encoded unless asked otherwise.
        {"NTHCOL[0].TITLE", "Sub&lt;j&gt;ect &amp; more"},
        {"NTHCOL[0].TITLE LITERAL", "Sub<j>ect & more"},
        {"NTHCOL[0].TITLE LENGTH", "16"},
        {"NTHCOL[0].TITLE BOGUS", "Sub&lt;j&gt;ect &amp; more"},
        {"NTHCOL[4].TITLE ESCAPED", "Say \\\"hi\\\" & \\'bye\\'"},
        {"NTHCOL[4].TITLE", "Say &quot;hi&quot; &amp; &#39;bye&#39;"},
        {"NTHCOL[1].TITLE", "Priorit\xC3\xA9 &lt;haute&gt;"},
        {"NTHCOL[1].TITLE LENGTH", "17"},
        {"NTHCOL[5].TITLE", ""},
        // By field id and by keyword.
        {"COLUMN[8].TITLE", "Sub&lt;j&gt;ect &amp; more"},
        {"COLUMN[8]", ""},
        // Choices: a form's choice list, a string list as name=value.
        {"COLUMN[1002].ENUMSTRING", "Say &quot;hi&quot;=1;O&#39;Brien"},
        {"COLUMN[1002].ENUMSTRING LENGTH", "18"},
        {"COLUMN[1002].ENUMSTRING ESCAPED", "Say \\\"hi\\\"=1;O\\'Brien"},
        {"COLUMN[1002].ENUMSTRING ESCAPED2", "Say \\\\\\\"hi\\\\\\\"=1;O\\\\\\'Brien"},
        {"COLUMN[1002].ENUMSTRING LITERAL", "Say &quot;hi&quot;=1;O&#39;Brien"},
        {"COLUMN[3000].ENUMSTRING", "Low=0;Normal=1;High=2"},
        {"COLUMN[3001].ENUMSTRING", "A=0;C=2"},
        {"COLUMN[2].ENUMSTRING", ""},
        // Icons.
        {"NTHCOL[0].ICONID SMALLDEF", "s7"},
        {"NTHCOL[0].ICONID", "7"},
        // Flags.
        {"NTHCOL[1].ATTR", "3"},
        {"NTHCOL[0].ATTR ALIGN", "left"},
        {"NTHCOL[1].ATTR ALIGN", "right"},
        {"NTHCOL[2].ATTR ALIGN", "center"},
        {"NTHCOL[3].ATTR ALIGN", "full"},
        {"NTHCOL[4].ATTR ALIGN", "center"},
        {"NTHCOL[0].ATTR ALIGN.LEFT", "1"},
        {"NTHCOL[1].ATTR ALIGN.LEFT", "0"},
        {"NTHCOL[2].ATTR ALIGN.CENTER", "4"},
        {"NTHCOL[1].ATTR ALIGN.CENTER", "0"},
        {"NTHCOL[1].ATTR ALIGN.RIGHT", "2"},
        {"NTHCOL[3].ATTR ALIGN.FULL", "8"},
        {"NTHCOL[1].ATTR REVSORT", "1"},
        {"NTHCOL[2].ATTR EDITABLE", "16"},
        {"NTHCOL[3].ATTR IMGFORICON", "32"},
        {"NTHCOL[3].ATTR HIDEIFEMPTY", "64"},
        {"NTHCOL[0].ATTR HIDEIFEMPTY", "0"},
        {"NTHCOL[3].ATTR BOGUS", "104"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Run(std::string("<X-MG-SCHEMA ") + c.tag + ">"), c.text) << "SCHEMA " << c.tag;
}

// Columns named by item-data keyword at run time, through a variable (the tag reads the name
// itself, not the compiler).
TEST_F(Schema, ColumnsNamedByKeyword) {
    const Case cases[] = {
        {"COLUMN[Subject].TITLE", "Sub&lt;j&gt;ect &amp; more"},
        {"COLUMN[subject].WIDTH", "120"},
        {"COLUMN[Date].TITLE", "Date"},
        {"COLUMN[Size].TYPE", "8"},
        {"COLUMN[NameAndObjType].TITLE", ""},  // the entry "Name" matches; its word is "dObjType].T"
        {"COLUMN[Nonsense].EXISTS", ""},
        {"COLUMN[Subject]", ""},
        {"COLUMN[Subject].", ""},
        {"NTHCOL[SubType].FIELDID", "1002"},  // a keyword's number (1) is a position here
    };
    for (const Case& c : cases)
        EXPECT_EQ(Run(std::string("<!--#set var=\"c\" value=\"") + c.tag + "\"--><X-MG-SCHEMA $c>"), c.text)
            << "SCHEMA " << c.tag;
}

// The same names written in the template itself: the compiler numbers the column and keeps the
// attribute after it.
TEST_F(Schema, ColumnsNamedInTheTemplate) {
    const Case cases[] = {
        {"COLUMN[Subject].TITLE", "Sub&lt;j&gt;ect &amp; more"},
        {"COLUMN[Subject].TITLE LITERAL", "Sub<j>ect & more"},
        {"COLUMN[subject].WIDTH", "120"},
        {"COLUMN[Date].ATTR ALIGN", "full"},
        {"COLUMN[Size].TYPE", "8"},
        {"COLUMN[Subject].EXISTS", "1"},
        {"COLUMN[Subject]", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Run(std::string("<X-MG-SCHEMA ") + c.tag + ">"), c.text) << "SCHEMA " << c.tag;
}

// A column asked for by a field id the schema lacks is added for the container's kind, and the
// tags after it see it; a field id without any definition finds nothing and adds nothing.
TEST_F(Schema, AMissingColumnIsAddedForLaterTags) {
    EXPECT_EQ(Run("<X-MG-SCHEMA COLUMN[7].EXISTS>|<X-MG-SCHEMA COLUMN[7].FIELDID>|<X-MG-SCHEMA NCOLS>|"
                  "<X-MG-SCHEMA NTHCOL[6].FIELDID>"),
              "1|7|7|7");
    EXPECT_EQ(Run("<X-MG-SCHEMA COLUMN[30123].EXISTS>|<X-MG-SCHEMA COLUMN[30123].TITLE>|<X-MG-SCHEMA NCOLS>"),
              "0||7");
    EXPECT_EQ(Run("<X-MG-SCHEMA COLUMN[99999].EXISTS>|<X-MG-SCHEMA NCOLS>"), "0|7");
}

// An object whose schema has no columns yet has them built before they are counted; an object
// without a schema gets a temporary one of its kind that no later tag sees; a kind without a
// listing has none: every property zero or empty.
TEST_F(Schema, EmptyAndMissingSchemas) {
    CSchema empty;
    s.schema = &empty;
    const std::string built = Run("<X-MG-SCHEMA NCOLS>");
    EXPECT_GT(std::stoi(built), 0);
    EXPECT_EQ(std::to_string(empty.ColumnCount()), built);
    EXPECT_EQ(Run("<X-MG-SCHEMA NTHCOL[0].EXISTS>"), "1");

    s.schema = nullptr;
    EXPECT_GT(std::stoi(Run("<X-MG-SCHEMA NCOLS>")), 0);
    EXPECT_EQ(Run("<X-MG-SCHEMA COLUMN[8].EXISTS>|<X-MG-SCHEMA NTHCOL[0].EXISTS>"), "1|1");

    MLItem message = tagtest::Item("m", 4);
    s.own = &message;
    EXPECT_EQ(Run("<X-MG-SCHEMA NCOLS>|<X-MG-SCHEMA ISDEFAULT>|<X-MG-SCHEMA COLUMN[8].EXISTS>|"
                  "<X-MG-SCHEMA NTHCOL[0].EXISTS>|<X-MG-SCHEMA COLUMN[8].WIDTH>|<X-MG-SCHEMA COLUMN[8].TITLE>|"
                  "<X-MG-SCHEMA COLUMN[8].ATTR ALIGN>"),
              "0|0|0|0|0||left");
}

TEST_F(Schema, DefaultFlag) {
    fSchema.isDefault = 1;
    EXPECT_EQ(Run("<X-MG-SCHEMA ISDEFAULT>"), "1");
}

// A title longer than 255 bytes is cut between whole characters before it is encoded.
TEST_F(Schema, LongTitlesAreCutWhole) {
    std::string title = "xx";
    for (int i = 0; i < 100; i++) title += "\xC3\xA9&";  // byte 255 falls inside the 85th "\xC3\xA9"
    Store(&fSchema, Column(9, 0, title.c_str(), 10, 0));
    std::string want = "xx";
    for (int i = 0; i < 84; i++) want += "\xC3\xA9&amp;";
    EXPECT_EQ(Run("<X-MG-SCHEMA COLUMN[9].TITLE>"), want);
    EXPECT_EQ(Run("<X-MG-SCHEMA COLUMN[9].TITLE LENGTH>"), std::to_string(2 + 84 * 3));
}

}  // namespace
