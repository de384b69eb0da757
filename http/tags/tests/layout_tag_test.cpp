// LAYOUT and BACKGROUND-PICTURE over fake containers: the stored window (views, split), the
// layout form fields of both panes, the view filter's sort, the explorer options by container kind,
// the column layout block (stored, default, short, empty, very long) and the background picture
// from a pane or the site's preferences; font names and picture names that try to leave their
// place in the page.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "data/schema.h"
#include "data/view_filter.h"
#include "http/http_session.h"
#include "http/prefs_fields.h"
#include "http/tags/tag_run.h"
#include "http/template/tag_tables.h"
#include "http/template/template_compiler.h"
#include "http/template/template_run.h"
#include "inetcli/inet_object.h"
#include "tag_items.h"

namespace {

// A container page whose object has the fields, window and kind the test gives.
class LayoutSession : public CICHTTP {
  public:
    // CoreFormFields hands out this same list each time, so a field changed between two runs is
    // seen by the next one.
    FieldList fields{};
    tContainerInfo info{};
    // While false, CoreContainerInfo returns null, which stands for a container without a stored
    // window; that is not the same as a window whose words are all zero.
    bool hasInfo = false;
    bool calendar = false;
    uint16_t objType = 2;
    // Not owned. The fixture points it at its folder, and some tests at a local item.
    MLItem* own = nullptr;
    // The list has to be set up before any test adds a field; the destructor releases it.
    LayoutSession() { InitFieldList(&fields, 8); }
    ~LayoutSession() override { FreeFieldList(&fields); }
    FieldList* CoreFormFields() override { return &fields; }
    const tContainerInfo* CoreContainerInfo() override { return hasInfo ? &info : nullptr; }
    bool CoreCalendarOpen(bool) override { return calendar; }
    uint16_t CoreObjectType() override { return objType; }
    MLItem* CoreObjectItem() override { return own; }
};

// The site's preferences the test's source hands out (field 5700, the page's background).
std::string gSitePicture;
// Without a picture it returns false and leaves both outputs untouched. Otherwise it sets up the
// list itself, so the caller must not pass one that already holds fields.
bool SitePrefs(const char*, const char*, FieldList* out, uint16_t* codePage) {
    if (gSitePicture.empty()) return false;
    InitFieldList(out, 1);
    FieldValue v{};
    SetFieldValueCString(&v, gSitePicture.c_str(), 5700, 0);
    AddFieldValue(out, &v);
    ClearFieldValue(&v);
    *codePage = 65001;
    return true;
}

// Builds a column layout: a two-byte count, then four bytes for each column, the field id and the
// width, all with the high byte first. The count is passed separately so that it can disagree with
// the entries: {8, 120} with a count of 2 gives 00 02 00 08 00 78.
std::string Block(const std::vector<std::pair<int, int>>& entries, size_t claimed) {
    std::string b;
    b += char(claimed >> 8);
    b += char(claimed & 0xFF);
    for (const auto& e : entries) {
        // The mask keeps the low eight bits of a negative id too: -2 is written as FF FE.
        b += char((e.first >> 8) & 0xFF);
        b += char(e.first & 0xFF);
        b += char((e.second >> 8) & 0xFF);
        b += char(e.second & 0xFF);
    }
    return b;
}

class Layout : public ::testing::Test {
  protected:
    void SetUp() override {
        s.stream.reset(new CHTTPMemStream(""));
        s.sndDiverted = 1;
        s.curOp = opGet;
        // The tags must be installed before the first Run, because the text is expanded through
        // the current tag table.
        HTTPInstallTags();
        fFolder = tagtest::Item("Projects", 2);
        s.own = &fFolder;
    }
    void TearDown() override {
        // These hooks are set by free functions and would stay in place for tests of other
        // fixtures, so they are cleared after each test, also the preferences source, which only
        // one test here installs.
        TemplateSetTagRunner(nullptr);
        TemplateSetObjectURLMaker(nullptr);
        HTTPSetSitePrefsRecordSource(nullptr);
        gSitePicture.clear();
    }
    void Number(int16_t id, int32_t value) {
        FieldValue v{};
        SetFieldValueLong(&v, value, id, 0);
        // The old value goes first, so that storing a field a second time replaces it and the tag
        // cannot find an earlier value.
        RemoveFieldValue(&s.fields, id, 0);
        AddFieldValue(&s.fields, &v);
        ClearFieldValue(&v);
    }
    void Text(int16_t id, const std::string& text) {
        FieldValue v{};
        // Taken as a C string, so it ends at the first zero byte; binary data has to go through
        // Bytes.
        SetFieldValueCString(&v, text.c_str(), id, 0);
        RemoveFieldValue(&s.fields, id, 0);
        AddFieldValue(&s.fields, &v);
        ClearFieldValue(&v);
    }
    void Bytes(int16_t id, const std::string& bytes) {
        FieldValue v{};
        // The size is passed explicitly because the blocks contain zero bytes, often as the very
        // first one.
        SetFieldValueData(&v, bytes.data(), bytes.size(), 122, id, 0);
        RemoveFieldValue(&s.fields, id, 0);
        AddFieldValue(&s.fields, &v);
        ClearFieldValue(&v);
    }
    std::string Run(const std::string& text) {
        return tagtest::RunText(s, text, CurrentTagTable);
    }
    // One tag without its LAYOUT prefix, and the exact text it must expand to.
    struct Case {
        const char* tag;
        const char* text;
    };
    // Puts each tag into a LAYOUT tag of its own. A mismatch does not stop the loop, so one run
    // shows every wrong row.
    void Check(const char* what, const std::vector<Case>& cases) {
        for (const Case& c : cases)
            EXPECT_EQ(Run(std::string("<X-MG-LAYOUT ") + c.tag + ">"), c.text) << what << ": LAYOUT " << c.tag;
    }
    LayoutSession s;
    MLItem fFolder{};
};

TEST_F(Layout, DefaultsWithNothingStored) {
    // A known setting with nothing stored prints its default, while an unknown word, an unknown
    // pane or a pane without a setting prints nothing. The sort value -1 means no column: its
    // REVSORT is 0, although the top bit, which marks a reversed sort in stored values, is set in
    // it.
    Check("nothing stored", {
                                {"UPPER.VIEW", "0"},
                                {"RIGHT.REVSORT", "0"},
                                {"USE", "0"},
                                {"SPLITPERCENT", "0"},
                                {"SPLITTYPE", "0"},
                                {"SPLITTYPE.H", "0"},
                                {"SPLITPOS", "0"},
                                {"SPLITPOS.EXISTS", "0"},
                                {"UPPER.ICONSIZE", "16"},
                                {"UPPER.FORMID", "0"},
                                {"UPPER.SORTON", "-1"},
                                {"UPPER.SORTON.COLUMN", "-1"},
                                {"UPPER.SORTON.REVSORT", "0"},
                                {"LOWER.GROUPON", "-1"},
                                {"LOWER.DEFCOLLAPSE", "0"},
                                {"LOWER.FONTSIZE", "10"},
                                {"LOWER.FONTSIZE.EXISTS", "0"},
                                {"LOWER.FONT", ""},
                                {"LOWER.FONT.LENGTH", "0"},
                                {"LOWER.USECOLOR", "0"},
                                {"LOWER.COLOR", "#000000"},
                                {"LOWER.SHOW.COLTITLES", "1"},
                                {"LOWER.SHOW.HGRID", "0"},
                                {"LOWER.BG.IMAGE", ""},
                                {"LOWER.BG.USE", "0"},
                                {"UPPER.TBPOS", "0"},
                                {"UPPER.DISPLAYFORMAT", "2"},
                                {"UPPER.DISPLAYFORMAT.ICON", "1"},
                                {"LOWER.DISPLAYFORMAT", "0"},
                                {"LOWER.DISPLAYFORMAT.LIST", "1"},
                                {"LOWER.BOGUS", ""},
                                {"MIDDLE.VIEW", ""},
                                {"UPPER", ""},
                                {"BOGUS", ""},
                            });
    // An open calendar changes the default forms and the upper pane's display format, with still
    // no field stored.
    s.calendar = true;
    Check("calendar", {{"UPPER.FORMID", "164"}, {"LOWER.FORMID", "158"}, {"UPPER.DISPLAYFORMAT", "0"}});
    MLItem contacts = tagtest::Item("People", 2);
    // The calendar flag is still set here, so the card format expected for this subtype does not
    // depend on the calendar being closed.
    contacts.SubType = 7;
    s.own = &contacts;
    Check("contacts", {{"LOWER.DISPLAYFORMAT", "3"}, {"LOWER.DISPLAYFORMAT.CARD", "1"}});
}

TEST_F(Layout, StoredWindowAndSplit) {
    // From here on CoreContainerInfo returns the record. The view word built below is 0x5B19: the
    // low byte 0x19 is 25, the digit B is view 3 plus the reversed bit, and the top digit is view
    // 5.
    s.hasInfo = true;
    // Split 25 %, lower pane view 3 reversed, upper pane view 5; the flag word's bit 1.
    s.info.viewWord = uint16_t(25 | (3 << 8) | (1 << 11) | (5 << 12));
    s.info.flagWord = 0x2;
    // The position is worked out from the percentage, 25 % of 768 = 192, so EXISTS stays 0: it is
    // 1 only for a position that was stored.
    Check("window only", {
                             {"UPPER.VIEW", "5"},
                             {"LEFT.VIEW", "5"},
                             {"LOWER.VIEW", "3"},
                             {"RIGHT.REVSORT", "1"},
                             {"UPPER.REVSORT", "0"},
                             {"USE", "1"},
                             {"SPLITPERCENT", "25"},
                             {"SPLITPOS", "192"},
                             {"SPLITPOS.EXISTS", "0"},
                             {"SPLITTYPE", "1"},
                             {"SPLITTYPE.H", "1"},
                             {"SPLITTYPE.V", "0"},
                         });
    // The same window words now give a vertical split: the calendar alone turns type 1 into type
    // 2.
    s.calendar = true;
    Check("calendar split", {{"SPLITTYPE", "2"}, {"SPLITTYPE.V", "1"}});
    s.calendar = false;
    // The field holds the position in its high half and the type in its low half. FFFF as position
    // means not placed, and the split then falls in the middle: 50 % of 1024 is 512 for a vertical
    // one, and 50 % of 768 is 384 for a horizontal one.
    Number(1101, int32_t(0xFFFF0002u));  // position not set, vertical
    Check("split not placed, vertical",
          {{"SPLITPOS", "512"}, {"SPLITPOS.EXISTS", "0"}, {"SPLITPERCENT", "50"}, {"SPLITTYPE", "2"}});
    Number(1101, int32_t(0xFFFF0001u));
    Check("split not placed, horizontal", {{"SPLITPOS", "384"}, {"SPLITTYPE.H", "1"}});
    // A real position is printed as it is, while the percentage goes back to the 25 of the window
    // word, not to a share worked out from 300.
    Number(1101, int32_t((300u << 16) | 1));
    Check("split placed", {{"SPLITPOS", "300"}, {"SPLITPOS.EXISTS", "1"}, {"SPLITPERCENT", "25"}});
    // A stored 0 means no split and wins over the window word, which still says 25 %.
    Number(1101, 0);
    Check("no split", {{"SPLITTYPE", "0"}, {"SPLITTYPE.N", "1"}, {"UPPER.DISPLAYFORMAT", "0"}});
    s.info.viewWord = 0;
    // With the field gone the window word decides again, and it is now 0.
    RemoveFieldValue(&s.fields, 1101, 0);
    Check("window without a split", {{"UPPER.DISPLAYFORMAT", "0"}, {"SPLITTYPE", "0"}});
}

TEST_F(Layout, PaneFieldsAndTheViewFilter) {
    // The top bit marks a reversed sort and the other bits are the column. SORTON prints the whole
    // as a signed number, -2147483648 + 7 = -2147483641, while COLUMN and REVSORT take it apart.
    Number(13065, int32_t(0x80000007u));
    // The colour is in the upper three bytes, FF 80 00; the lowest byte is not printed.
    Number(13153, int32_t(0xFF800000u));
    Number(13003, 7);  // grids and row numbers, no column titles
    // Each SHOW option prints the value of its own bit and not 1, so the column titles give "8"
    // here for the lower pane and "0" for the upper one, whose 7 lacks that bit.
    Number(13103, 8);
    Number(13016, 12);
    Number(13074, 1);
    // The three options are again printed as their bits, 64, 16 and 1; SHOWFILES is 0 because its
    // bit is not among them.
    Number(13182, 64 | 16 | 1);
    Number(13184, 4 | 2);
    Number(13075, 1004);
    Number(13087, 161);
    Check("stored", {
                        {"UPPER.SORTON", "-2147483641"},
                        {"UPPER.SORTON.COLUMN", "7"},
                        {"UPPER.SORTON.REVSORT", "1"},
                        {"LOWER.COLOR", "#FF8000"},
                        {"UPPER.SHOW.COLTITLES", "0"},
                        {"UPPER.SHOW.HGRID", "1"},
                        {"UPPER.SHOW.VGRID", "2"},
                        {"UPPER.SHOW.ROWNUMBERS", "4"},
                        {"UPPER.VARIABLEROWHEIGHT", "0"},
                        {"LOWER.SHOW.COLTITLES", "8"},
                        {"UPPER.FONTSIZE", "12"},
                        {"UPPER.FONTSIZE.EXISTS", "1"},
                        {"UPPER.DISPLAYFORMAT", "1"},
                        {"UPPER.DISPLAYFORMAT.SMALLICON", "1"},
                        {"UPPER.DISPLAYFORMAT.ICON", "0"},
                        {"LOWER.BG.USE", "64"},
                        {"LOWER.SHOWFOLDERS", "16"},
                        {"LOWER.LOCKICONS", "1"},
                        {"LOWER.SHOWFILES", "0"},
                        {"LOWER.USECOLOR", "4"},
                        {"LOWER.DEFCOLLAPSE", "2"},
                        {"LOWER.TRANSPARENTTEXT", "0"},
                        {"UPPER.GROUPON", "1004"},
                        {"UPPER.FORMID", "161"},
                    });
    // HEX gives the same digits without the "#" in front.
    EXPECT_EQ(Run("<X-MG-LAYOUT LOWER.COLOR HEX>"), "FF8000");
    // Nothing stored for the lower pane's sort: the view filter's, reversed unless ascending.
    s.fViewFilter.ShowFlags = ViewFilter::kRowMapView | ViewFilter::kCollapsed;
    // Not being ascending sets the top bit, as in a stored sort field: -2147483648 + 1004 =
    // -2147482644. The upper pane keeps its own stored sort and is not affected.
    s.fViewFilter.SortColumn = 1004;
    s.fViewFilter.GroupColumn = 9;
    Check("view filter", {{"LOWER.SORTON", "-2147482644"},
                          {"LOWER.SORTON.COLUMN", "1004"},
                          {"LOWER.SORTON.REVSORT", "1"},
                          {"LOWER.GROUPON", "9"},
                          {"UPPER.DEFCOLLAPSE", "2"}});
    // Only this bit is added, so the same column is now printed as plain 1004.
    s.fViewFilter.ShowFlags |= ViewFilter::kAscending;
    Check("ascending", {{"LOWER.SORTON", "1004"}, {"LOWER.SORTON.REVSORT", "0"}});
    s.fViewFilter.Reset();
}

// FILTER prints the filter mode the request's arguments set for the pane named; a listing of
// both panes as one list of all items takes the lower pane's mode for both.
TEST_F(Layout, FilterModeOfThePanes) {
    const struct {
        const char* row;
        // Decides whose mode is printed: for kind 1 the upper pane shows the lower one's 7
        // although its own is 3. Modes are printed as unsigned 32-bit numbers, so -1 becomes
        // 4294967295.
        int32_t listKind, upper, lower;
        const char* upperText;
        const char* lowerText;
    } cases[] = {
        {"nothing set", 0, 0, 0, "0", "0"},
        {"both panes apart", 4, 3, 7, "3", "7"},
        {"lower pane only", 5, 0, 12, "0", "12"},
        {"all items", 1, 3, 7, "7", "7"},
        {"combined", 6, 3, 7, "3", "7"},
        {"typed upper", 17, 65535, 1, "65535", "1"},
        {"negative mode", 18, -1, 2, "4294967295", "2"},
    };
    for (const auto& c : cases) {
        s.listKind = c.listKind;
        s.upperPane.filterMode = c.upper;
        s.lowerPane.filterMode = c.lower;
        // Each value is asked for under both names of the pane, since LEFT means the upper pane
        // and RIGHT the lower one.
        Check(c.row, {{"UPPER.FILTER", c.upperText},
                      {"LEFT.FILTER", c.upperText},
                      {"LOWER.FILTER", c.lowerText},
                      {"RIGHT.FILTER", c.lowerText}});
    }
    // Only the whole word names the mode.
    Check("longer word", {{"UPPER.FILTERMODE", ""}});
    s.listKind = 0;
    s.upperPane.filterMode = s.lowerPane.filterMode = 0;
}

// A font name is written only when it is a plain name; a picture name becomes a URL in which
// nothing can end the attribute or the url() it is put in.
TEST_F(Layout, FontAndPictureNamesStayInTheirPlace) {
    const struct {
        const char* font;
        const char* text;
    } fonts[] = {
        {"Arial Narrow", "Arial Narrow"},
        {"Trebuchet_MS-2", "Trebuchet_MS-2"},
        {"Arial\";background:url(x)", ""},
        {"a';}</style><script>", ""},
        {"Times, serif", ""},
        {"", ""},
    };
    for (const auto& f : fonts) {
        Text(13115, f.font);
        EXPECT_EQ(Run("<X-MG-LAYOUT LOWER.FONT>"), f.text) << "font " << f.font;
        // The length is that of the text written and not of the stored name, so a refused font
        // counts 0 characters and a page can test for it.
        EXPECT_EQ(Run("<X-MG-LAYOUT LOWER.FONT.LENGTH>"), std::to_string(strlen(f.text))) << "font " << f.font;
    }
    // The form of the name decides the place: without an extension it goes under /Pictures/ with a
    // "$" in front, with one under /Images/, and a name that starts with "./", "/" or http keeps
    // its own path. In each case quotes, brackets, parentheses, spaces and semicolons become
    // percent codes.
    const struct {
        const char* name;
        const char* url;
    } pictures[] = {
        {"Clouds", "/Pictures/$Clouds"},
        {"$Sky Blue", "/Pictures/$$Sky%20Blue"},
        {"logo.gif", "/Images/logo.gif"},
        {"./a b.png", "a%20b.png"},
        {"/img/a\"b'c.png", "/img/a%22b%27c.png"},
        {"http://pics.example/a(1).png;x", "http://pics.example/a%281%29.png%3Bx"},
        {"<x>.png", "/Images/%3Cx%3E.png"},
    };
    for (const auto& p : pictures) {
        Text(13083, p.name);
        EXPECT_EQ(Run("<X-MG-LAYOUT UPPER.BG.IMAGE>"), p.url) << "picture " << p.name;
    }
}

TEST_F(Layout, ExplorerOptionsByContainerKind) {
    // The options are one number: 42 is 0x2A with the lowest bit clear, and 41 is 0x29 with it
    // set, which is the bit SHOWTREE prints. The home page has the same 0x29 with two higher bits
    // added. An unknown option word prints the whole number.
    const struct {
        const char* what;
        uint16_t objType;
        uint8_t subType;
        const char* tag;
        const char* text;
    } cases[] = {
        {"plain folder", 2, 0, "EXPLORER", "42"},
        {"plain folder", 2, 0, "EXPLORER HEX", "2A"},
        {"plain folder", 2, 0, "EXPLORER SHOWTREE", "0"},
        {"plain folder", 2, 0, "EXPLORER RESPECTLAYOUT", "-1"},
        {"plain folder", 2, 0, "EXPLORER FORCEINDEXCARDVIEW", "0"},
        {"plain folder", 2, 0, "EXPLORER SHOWPREVIEW", "0"},
        {"plain folder", 2, 0, "EXPLORER.NAVSPLIT", "-1"},
        {"plain folder", 2, 0, "EXPLORER BOGUS", "42"},
        {"files folder", 2, 40, "EXPLORER SHOWTREE", "1"},
        {"files folder", 2, 40, "EXPLORER", "41"},
        {"my documents", 2, 32, "EXPLORER SHOWTREE", "1"},
        {"home page", 2, 15, "EXPLORER SHOWLEAVES", "1"},
        {"home page", 2, 15, "EXPLORER ALLOWREORDER", "1"},
        {"home page", 2, 15, "EXPLORER OPENINSAMEVIEW", "0"},
        {"home page", 2, 15, "EXPLORER HEX", "180029"},
        {"desktop", 0, 15, "EXPLORER", "0"},
        {"desktop", 0, 0, "EXPLORER SHOWTREE", "-1"},
        {"mailbox", 24, 40, "EXPLORER SHOWTREE", "0"},
    };
    for (const auto& c : cases) {
        s.objType = c.objType;
        // The session points at this folder, so the new subtype takes effect without setting own
        // again.
        fFolder.SubType = c.subType;
        EXPECT_EQ(Run(std::string("<X-MG-LAYOUT ") + c.tag + ">"), c.text) << c.what << ": LAYOUT " << c.tag;
    }
    s.objType = 2;
    fFolder.SubType = 0;
    // Stored options replace those of the container's kind: this plain folder shows the tree now,
    // which it did not in the table above.
    Number(13900, 0x1 | 0x800 | 0x4000 | 0x2000);
    // The value 2 places the preview at the bottom, so BOTTOM is 1 and RIGHT is 0.
    Number(13909, 2);
    Number(13903, 210);
    Check("stored explorer", {{"EXPLORER SHOWTREE", "1"},
                              {"EXPLORER SHOWNAV", "0"},
                              {"EXPLORER RESPECTLAYOUT", "1"},
                              {"EXPLORER SHOWLINES", "1"},
                              {"EXPLORER FORCEINDEXCARDVIEW", "1"},
                              {"EXPLORER SHOWPREVIEW.BOTTOM", "1"},
                              {"EXPLORER SHOWPREVIEW.RIGHT", "0"},
                              {"EXPLORER.NAVSPLIT", "210"},
                              {"EXPLORER.TREESPLIT", "-1"}});
    Number(13909, 7);  // out of range: no preview
    Check("bad preview position", {{"EXPLORER SHOWPREVIEW", "0"}});
}

TEST_F(Layout, ColumnLayoutBlocks) {
    // Entries are counted from 0, so [1] is the last of two and [2] gives nothing. An index that
    // is negative, not a number or without its closing bracket also gives an empty text.
    Bytes(13000, Block({{8, 120}, {2, 80}}, 2));
    Check("two columns", {{"UPPER.NCOLS", "2"},
                          {"UPPER.FIELDID[0]", "8"},
                          {"UPPER.WIDTH[0]", "120"},
                          {"UPPER.FIELDID[1]", "2"},
                          {"LEFT.WIDTH[1]", "80"},
                          {"UPPER.FIELDID[2]", ""},
                          {"UPPER.FIELDID[-1]", ""},
                          {"UPPER.FIELDID[1", ""},
                          {"UPPER.FIELDID[x]", ""}});
    // The bytes are 00 02 00 08 00, but two entries need 2 + 2 * 4 = 10. The block is refused as a
    // whole: not even the first column is reported.
    Bytes(13000, Block({{8, 120}}, 2).substr(0, 5));  // five bytes claiming two entries
    Check("short block", {{"UPPER.NCOLS", "0"}, {"UPPER.FIELDID[0]", ""}});
    // Too short even for the two bytes of the count.
    Bytes(13000, std::string(1, '\0'));
    Check("one byte", {{"UPPER.NCOLS", "0"}});
    // A valid block with a count of 0 means no columns. It does not fall back to the default
    // columns, which a folder without any block would get.
    Bytes(13000, Block({}, 0));
    Check("no columns", {{"UPPER.NCOLS", "0"}, {"UPPER.WIDTH[0]", ""}});
    std::vector<std::pair<int, int>> many;
    for (int i = 0; i < 1000; i++) many.push_back({i + 1, i * 3});
    // Shows how each half is read: the id FF FE as the signed number -2, and the width FF FF as
    // the unsigned number 65535.
    many.back() = {-2, 65535};
    Bytes(13000, Block(many, 1000));
    Check("a thousand columns", {{"UPPER.NCOLS", "1000"},
                                 {"UPPER.FIELDID[500]", "501"},
                                 {"UPPER.WIDTH[500]", "1500"},
                                 {"UPPER.FIELDID[999]", "-2"},
                                 {"UPPER.WIDTH[999]", "65535"},
                                 {"UPPER.FIELDID[1000]", ""}});
}

// Without a stored block a pane has the columns of its kind's default schema, widths included.
TEST_F(Layout, DefaultColumnLayoutFollowsTheDefaultSchema) {
    // The same type and subtype as the fixture's folder, so this schema is the one the tag should
    // use for it.
    const uint8_t kind[2] = {2, 0};
    std::unique_ptr<CSchema> schema(CreateListSchema(kind));
    ASSERT_TRUE(schema);
    // Columns are built only when the schema comes without any.
    if (schema->ColumnCount() == 0) schema->BuildColumns(2, 0);
    const int32_t n = schema->ColumnCount();
    // With more than one column, the first and the last checked below are two different ones.
    ASSERT_GT(n, 1);
    EXPECT_EQ(Run("<X-MG-LAYOUT LOWER.NCOLS>"), std::to_string(n));
    for (int32_t i : {0, n - 1}) {
        SchemaFieldInfo c{};
        ASSERT_EQ(schema->GetColumn(i, &c), 0);
        EXPECT_EQ(Run("<X-MG-LAYOUT LOWER.FIELDID[" + std::to_string(i) + "]>"), std::to_string(c.fieldID)) << i;
        EXPECT_EQ(Run("<X-MG-LAYOUT LOWER.WIDTH[" + std::to_string(i) + "]>"), std::to_string(c.width)) << i;
        // Releases what GetColumn filled in, once for each round, after the last use of the
        // column.
        FreeSchemaFieldInfo(&c);
    }
    EXPECT_EQ(Run("<X-MG-LAYOUT LOWER.FIELDID[" + std::to_string(n) + "]>"), "");
    // A message has no listing: no columns.
    MLItem message = tagtest::Item("m", 4);
    s.own = &message;
    EXPECT_EQ(Run("<X-MG-LAYOUT LOWER.NCOLS>"), "0");
}

TEST_F(Layout, BackgroundPictures) {
    const struct {
        const char* what;
        // 64 puts the pane's own picture in use and 2 repeats it as tiles. With 2 alone the stored
        // picture is passed over and the site's picture is taken.
        int32_t options;  // -1: none stored
        const char* picture;
        // An empty name makes SitePrefs return false, so the site then has no preferences at all.
        const char* site;
        const char* tag;
        const char* text;
    } cases[] = {
        {"nothing anywhere", -1, nullptr, "", "HTML", ""},
        {"nothing anywhere", -1, nullptr, "", "STYLE", ""},
        {"nothing anywhere", -1, nullptr, "", "", ""},
        {"tiled pane picture", 64 | 2, "Clouds", "", "UPPER.STYLE",
         "background-image:url(/Pictures/$Clouds);background-repeat:repeat;"},
        {"untiled pane picture", 64, "Clouds", "", "LEFT.STYLE",
         "background-image:url(/Pictures/$Clouds);background-repeat:no-repeat;"},
        {"pane word, mode next", 64, "Clouds", "", "UPPER HTML", " background=\"/Pictures/$Clouds\""},
        {"pane word alone", 64, "Clouds", "", "UPPER", "/Pictures/$Clouds"},
        {"picture not in use", 2, "Clouds", "Sky.jpg", "UPPER.HTML", " background=\"/Images/Sky.jpg\""},
        {"site picture", -1, nullptr, "Sky.jpg", "", "/Images/Sky.jpg"},
        {"site picture", -1, nullptr, "Sky.jpg", "STYLE", "background-image:url(/Images/Sky.jpg);background-repeat:no-repeat;"},
        {"quotes in a site URL", -1, nullptr, "/bg\"onload=\"x.png", "HTML", " background=\"/bg%22onload=%22x.png\""},
        {"parentheses in a pane URL", 64, "http://x.example/a).png", "", "UPPER.STYLE",
         "background-image:url(http://x.example/a%29.png);background-repeat:no-repeat;"},
        {"ampersand kept, encoded for HTML", 64, "/p.png?a=1&b=2", "", "UPPER.HTML",
         " background=\"/p.png?a=1&amp;b=2\""},
    };
    HTTPSetSitePrefsRecordSource(SitePrefs);
    for (const auto& c : cases) {
        // Both fields are removed first, so a case that stores neither cannot see those of the
        // case before it.
        RemoveFieldValue(&s.fields, 13082, 0);
        RemoveFieldValue(&s.fields, 13083, 0);
        // A value of -1 leaves the field out altogether, which is a different state from a stored
        // 0.
        if (c.options >= 0) Number(13082, c.options);
        if (c.picture) Text(13083, c.picture);
        gSitePicture = c.site;
        s.sitePrefsKey.clear();  // read the site's preferences again
        // Without a word the tag is written with no blank before its end, so the plain form is
        // tested exactly as a page would hold it.
        const std::string tag = *c.tag ? std::string("<X-MG-BACKGROUND-PICTURE ") + c.tag + ">" : "<X-MG-BACKGROUND-PICTURE>";
        EXPECT_EQ(Run(tag), c.text) << c.what << ": " << tag;
    }
}

}  // namespace
