// Form templates over fake messages: the template a form id and the user's rights choose, the
// address HTML of a person, and form runs of the form tags (BODY in its outputs, ATTACHMENTS,
// the people lists, FROM and RECIPIENT-MAILTO) over a session whose core server is scripted.
// Every table prints its failing row.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "doc/styleddoc.h"
#include "http/http_resources.h"
#include "http/http_session.h"
#include "http/http_sites.h"
#include "inetcli/field_value.h"
#include "http/url_parser.h"
#include "http/template/form_template.h"
#include "http/template/tag_tables.h"
#include "http/template/template_compiler.h"
#include "http/template/template_loader.h"
#include "http/template/template_run.h"
#include "../src/form_tags.h"

namespace {

TEST(FormTemplateName, ByFormRightsAndEditMode) {
    struct Case {
        int32_t form;
        uint32_t rights;
        bool edit;
        uint16_t type;
        const char* name;
    } cases[] = {
        {141, 0x20, true, 4, "send"},        // the standard message the user may modify
        {200, 0x20, true, 4, "send.200"},    // another message form
        {141, 0x20, false, 4, "#141"},       // read, not edited
        {141, 0x01, true, 4, "#141"},        // no right to modify
        {109, 0x20, true, 4, "#109"},        // reminders are never sent
        {110, 0x20, true, 4, "#110"},
        {8000, 0x20, true, 4, "#8000"},
        {8000, 0x20, true, 22, "#8000"},     // and 8000 never edited
        {300, 0x20, true, 22, "edit.300"},   // a document the user may modify
        {300, 0x01, true, 22, "#300"},
        {300, 0x01, true, 11, "edit.300"},   // type 11 needs the right to read only
        {300, 0x00, true, 11, "#300"},
        {300, 0x20, false, 22, "#300"},
    };
    for (const Case& c : cases) {
        FormTemplateFacts f;
        f.rights = c.rights;
        f.editMode = c.edit;
        f.objectType = c.type;
        EXPECT_EQ(HTTPFormTemplateName(c.form, f), c.name)
            << "form " << c.form << " rights " << c.rights << " edit " << c.edit << " type " << c.type;
    }
}

// Loading a form template leaves the edit mode on only for a sending or editing form; a read-only
// site leaves it as it was; nothing turns it on.
TEST(FormTemplateEditMode, AfterLoadingAName) {
    struct Case {
        bool edit, readOnly;
        const char* name;
        bool after;
    } cases[] = {
        {true, false, "send", true},     {true, false, "Send.200", true}, {true, false, "edit.300", true},
        {true, false, "EDIT.1", true},   {true, false, "141", false},     {true, false, "sen", false},
        {true, true, "141", true},       {false, false, "send", false},   {false, true, "edit.3", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HTTPFormTemplateEditMode(c.edit, c.readOnly, c.name), c.after)
            << c.name << " edit " << c.edit << " read-only " << c.readOnly;
}

// The content type of a form page names the code page the page is written in; a site that sets
// its response charset has the header name that one instead.
TEST(FormContentType, NamesThePagesCodePage) {
    struct Case {
        const char* type;
        uint16_t page;
        int16_t site;
        const char* out;
    } cases[] = {
        {"text/html; charset=utf-8", 65001, 20000, "text/html; charset=UTF-8"},
        {"text/html; charset=utf-8", 20000, 20000, "text/html; charset=UTF-8"},   // not chosen: UTF-8
        {"text/html; charset=utf-8", 1252, 20000, "text/html; charset=ISO-8859-1"},
        {"text/html; charset=utf-8", 1251, 20000, "text/html; charset=Windows-1251"},
        {"text/vnd.wap.wml; charset=utf-8", 1252, 20000, "text/vnd.wap.wml; charset=ISO-8859-1"},
        {"text/html; charset=utf-8", 1252, 1252, "text/html"},  // the header names the site's
        {"image/png", 1252, 20000, "image/png"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HTTPFormContentType(c.type, c.page, c.site), c.out) << c.type << " page " << c.page << " site " << c.site;
}

// The person icon of a kind, as every address link begins.
std::string PersonIcon(int kind) {
    return "<img src=\"/Icons/" + std::to_string(9200 + kind) +
           "\" alt=\"\" width=\"12\" height=\"12\" border=\"0\" hspace=\"3\" valign=\"center\"/>";
}

TEST(FormAddress, NamesAndAddressesAreEncodedWhereTheyLand) {
    struct Case {
        const char* name;
        int kind;
        bool loggedIn, plain;
        std::string html;
    } cases[] = {
        {"Alice,alice@example.org", 4, true, false, PersonIcon(4) + "<a href=\"/send/?To=Alice,alice%40example.org\">Alice</a>"},
        {"Alice,alice@example.org", 4, false, false,
         PersonIcon(4) + "<a href=\"mailto:alice@example.org\">Alice,alice@example.org</a>"},
        {"bob", 4, false, false, PersonIcon(4) + "<a href=\"mailto:bob\">bob</a>"},
        // The gateway's own name as the address part is left out of the link.
        {"erin@work.example,Internet", 5, true, false, PersonIcon(5) + "<a href=\"/send/?To=erin%40work.example%2CInternet\">erin@work.example,Internet</a>"},  // kind 5: no address part
        {"erin@work.example,Internet", 4, true, false, PersonIcon(4) + "<a href=\"/send/?To=erin%40work.example\">erin@work.example</a>"},
        {"erin@work.example,INTERNET", 34, true, false, PersonIcon(34) + "<a href=\"/send/?To=erin%40work.example\">erin@work.example</a>"},
        {"erin@work.example,Internet", 4, false, false,
         PersonIcon(4) + "<a href=\"mailto:erin@work.example\">erin@work.example,Internet</a>"},
        // A local part that holds what an address's local part may not: as encoded words.
        {"Jane Doe <j>@x.org", 4, false, false,
         PersonIcon(4) + "<a href=\"mailto:%3D%3FUTF-8%3FB%3FSmFuZSBEb2UgPGo%2B%3F%3D@x.org\">Jane Doe &lt;j&gt;@x.org</a>"},
        // An injection text as a name: text in the link, escapes in the URL, nothing that ends the attribute.
        {"\"><img src=x onerror=alert(1)>", 4, true, false,
         PersonIcon(4) + "<a href=\"/send/?To=%22%3E%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E\">&quot;&gt;&lt;img src=x "
         "onerror=alert(1)&gt;</a>"},
        {"<img src=x onerror=alert(1)>@evil.example", 4, false, false,
         PersonIcon(4) + "<a href=\"mailto:%3D%3FUTF-8%3FB%3FPGltZyBzcmM9eCBvbmVycm9yPWFsZXJ0KDEpPg%3D%3D%3F%3D@evil.example\">"
         "&lt;img src=x onerror=alert(1)&gt;@evil.example</a>"},
        // A query in the name cannot add arguments to the link.
        {"x&Subject=hi?#y", 4, true, false, PersonIcon(4) + "<a href=\"/send/?To=x%26Subject%3Dhi%3F%23y\">x&amp;Subject=hi?#y</a>"},
        {"Doe, Jane", 5, true, false, PersonIcon(5) + "<a href=\"/send/?To=Doe%2C%20Jane\">Doe, Jane</a>"},  // kind 5 keeps its comma
        {"Jane <j>,j@x.org", 4, true, true, "Jane &lt;j&gt;"},
        {"javascript:alert(1)", 4, false, false,
         PersonIcon(4) + "<a href=\"mailto:%3D%3FUTF-8%3FB%3FamF2YXNjcmlwdDphbGVydCgxKQ%3D%3D%3F%3D\">javascript:alert(1)</a>"},
        {"", 1, true, false, PersonIcon(1) + "<a href=\"/send/?To=\"></a>"},
    };
    for (const Case& c : cases) {
        CICHTTP s;
        s.isUserLogin = c.loggedIn;
        const std::string html = FormAddressHTML(s, c.name, c.kind, c.plain);
        EXPECT_EQ(html, c.html) << c.name << " kind " << c.kind << " loggedIn " << c.loggedIn << " plain " << c.plain;
    }
}

// A message on a scripted core server: its data by kind (each read in pieces of at most
// `step` bytes, "not yet" once before every piece when slow), its attachments and its people.
struct FakeMessage : CICHTTP {
    std::map<uint16_t, std::string> data;
    std::vector<MLItem> attachments, people;
    uint64_t step = 1 << 20;
    size_t reads = 0;
    std::map<uint16_t, size_t> at;

    int32_t CoreReadDataWaiting(uint16_t kind, bool fresh, uint8_t* buffer, uint64_t* length) override {
        reads++;
        if (fresh) at[kind] = 0;
        auto it = data.find(kind);
        size_t have = it == data.end() ? 0 : it->second.size() - at[kind];
        uint64_t n = std::min<uint64_t>({*length, step, have});
        if (n) memcpy(buffer, it->second.data() + at[kind], n);
        at[kind] += n;
        *length = n;
        return at[kind] == (it == data.end() ? 0 : it->second.size()) ? 3 : 0;
    }
    int32_t CoreListRows(bool second, std::vector<MLItem>* rows) override {
        listReads++;
        *rows = second ? people : attachments;
        return 0;
    }
    int16_t CoreCurrentObjID() override { return 1; }
    uint16_t CoreObjectType() override { return 4; }
    MLItem* CoreObjectItem() override { return own; }
    uint16_t CoreServerCodePage() override { return 65001; }

    MLItem* own = nullptr;  // the current object's own item

    size_t listReads = 0;
};

MLItem Entry(uint8_t type, const std::string& name, uint64_t size = 0, int16_t index = 1) {
    MLItem m;
    MLItem::Init(&m);
    m.ObjType = type;
    m.Index = index;
    m.size = size;
    m.name[0] = uint8_t(name.size());
    memcpy(m.name + 1, name.data(), name.size());
    return m;
}

class FormRun : public ::testing::Test {
  protected:
    void SetUp() override {
        auto* open = new CHTTPMemStream("");
        open->Hold(true);
        fake.stream.reset(open);
        fake.sndDiverted = 1;
        fake.curOp = opGet;
        snprintf(fake.curHTTPPath, sizeof fake.curHTTPPath, "/Mailbox/S00000010");
    }
    // The output of a form run of text for an item in code page itemCP (none: 0), the page's code
    // page not yet chosen.
    std::string Run(const std::string& text, uint16_t itemCP = 65001, bool form = true) {
        TemplateCompiler c;
        int32_t status = 0;
        std::string bytes;
        EXPECT_TRUE(c.CompileText(text, "t", HTTPTemplateTagTable(HTTPTagTable::kFormMessage), &status, &bytes))
            << status;
        fake.sndData.clear();
        fake.outputCharset = 20000;
        TemplateRunInput in;
        in.name = "t";
        in.form = form;
        MLItem item;
        MLItem::Init(&item);
        item.codePage = itemCP;
        in.item = itemCP ? &item : nullptr;
        EXPECT_EQ(RunTemplate(fake, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), in), 0);
        return fake.sndData;
    }
    FakeMessage fake;
};

TEST_F(FormRun, BodyOutputs) {
    struct Case {
        const char* what;
        std::map<uint16_t, std::string> data;
        const char* tag;
        std::vector<const char*> has, hasNot;
    } cases[] = {
        {"plain text as HTML, escaped", {{6, "a <script>alert(1)</script> & b\nline two"}}, "<X-MG-BODY>",
         {"&lt;script&gt;", "&amp;", "line two"}, {"<script>"}},
        {"the alternative body wins over the text", {{6, "TEXT ONLY"}, {70, "<p>News <b>now</b></p>"}}, "<X-MG-BODY>",
         {"<p>News <b>now</b></p>"}, {"TEXT ONLY"}},
        {"the alternative body is made safe again, its BODY content alone",
         {{70, "<html><body><p onclick=\"x()\">A</p><script>alert(1)</script><a href=\"javascript:y()\">l</a></body></html>"}},
         "<X-MG-BODY>", {">A</p>"}, {"<script", "onclick", "<html", "<body", "javascript:"}},
        {"format=mg-html ignores the alternative", {{6, "TEXT ONLY"}, {70, "<p>ALT</p>"}}, "<X-MG-BODY format=mg-html>",
         {"TEXT ONLY"}, {"ALT"}},
        {"plain text encoded", {{6, "x < y"}}, "<X-MG-BODY plain>", {"x &lt; y"}, {"x < y"}},
        {"raw text is written as it is", {{6, "x < y"}}, "<X-MG-BODY raw>", {"x < y"}, {}},
        {"WML escapes markup", {{6, "<b>&"}}, "<X-MG-BODY wml>", {"&lt;b&gt;"}, {"<b>"}},
        {"alternative body for a script string", {{70, "it's \"q\"\n"}}, "<X-MG-BODY format=alt-html escaped>",
         {"it\\'s \\\"q\\\""}, {"\n"}},
        {"exists: blanks only", {{6, " \r\n\t "}}, "<X-MG-BODY exists>", {"0"}, {"1"}},
        {"exists: one letter", {{6, "  x "}}, "<X-MG-BODY exists>", {"1"}, {"0"}},
        {"exists: the alternative body alone", {{70, "<p>a</p>"}}, "<X-MG-BODY exists>", {"1"}, {"0"}},
    };
    for (const Case& c : cases) {
        fake.data = c.data;
        std::string out = Run(c.tag);
        for (const char* s : c.has) EXPECT_NE(out.find(s), std::string::npos) << c.what << ": " << out;
        for (const char* s : c.hasNot) EXPECT_EQ(out.find(s), std::string::npos) << c.what << ": " << out;
    }
}

// Stored styled text of one-character runs: 't' text, 'p' a page break, '[' a table's start,
// 'c' a cell, ']' the cell that ends its table. visible: document properties that mark visible
// page content (a background).
std::string StyledText(const std::string& runs, bool visible = false) {
    tStyledDoc doc;
    uint8_t text[kDocStyleSize], pageBreak[kDocStyleSize], table[kDocStyleSize];
    InitStyleRecord(text);
    DocRecSet32(text, 0, 208);
    InitStyleRecord(pageBreak);
    DocRecSet32(pageBreak, 0, 212);
    InitStyleRecord(table);
    DocRecSet32(table, 0, 219);
    const int32_t textStyle = doc.AddStyle(text), breakStyle = doc.AddStyle(pageBreak), tableStyle = doc.AddStyle(table);
    for (char c : runs) {
        int32_t style = textStyle, object = -1;
        if (c == 'p') style = breakStyle;
        if (c == '[' || c == 'c' || c == ']') {
            style = tableStyle;
            uint8_t ob[kDocObjectSize];
            InitObjectRecord(ob);
            DocRecSet32(ob, 0, c == '[' ? 220 : 221);
            // A cell's record (stored, big-endian): bit 6 of its first word ends the table.
            uint8_t data[12] = {0, uint8_t(c == ']' ? 0x40 : 0), 0, 0, 0, 0, 0, 1, 0, 0, 0, 1};
            object = doc.AddObject(ob, data, c == '[' ? 12 : 6, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
            EXPECT_GE(object, 0) << runs;
        }
        EXPECT_GE(doc.AddRunRecord(tRunRecord{1, style, object}), 0) << runs;
        doc.AppendText("x", 1);
    }
    if (visible) {
        uint8_t props[kDocPropertiesSize];
        InitDocProperties(props);
        DocRecSet16(props, 4, int16_t(DocRecGet16(props, 4) | 1));
        EXPECT_TRUE(doc.SetDocProperties(props));
    }
    std::vector<uint8_t> out;
    EXPECT_TRUE(WriteDocEditDataWithText(&doc, &out, 65001)) << runs;
    return std::string(out.begin(), out.end());
}

TEST_F(FormRun, BodyPageCount) {
    struct Case {
        const char* what;
        const char* runs;  // null: no styled text
        const char* pages;
    } cases[] = {
        {"no styled text", nullptr, "-1"},
        {"styled text without page breaks", "ttt", "1"},
        {"two page breaks", "tptpt", "3"},
        {"a break inside a table counts", "t[cpc]t", "2"},
        {"a break in a table inside a table does not", "t[c[cpc]c]t", "1"},
        {"after the inner table ends, its level counts again", "t[c[c]pc]t", "2"},
        {"after the table ends, breaks count", "[c]tptp", "3"},
        {"a cell that does not end the table keeps its level", "[[cccp", "1"},
    };
    for (const Case& c : cases) {
        fake.data = {{6, "some text"}};
        if (c.runs) fake.data[42] = StyledText(c.runs);
        EXPECT_EQ(Run("<X-MG-BODY numpages>"), c.pages) << c.what;
    }
}

TEST_F(FormRun, BodyExistsFromTheStyledTextsPage) {
    struct Case {
        const char* what;
        std::map<uint16_t, std::string> data;
        const char* tag;
        const char* out;
    } cases[] = {
        {"blank text, a background", {{6, "  \r\n"}, {42, StyledText("t", true)}}, "<X-MG-BODY exists>", "1"},
        {"blank text, no background", {{6, "  \r\n"}, {42, StyledText("t", false)}}, "<X-MG-BODY exists>", "0"},
        {"plain text does not look at the styling", {{6, "  "}, {42, StyledText("t", true)}},
         "<X-MG-BODY exists plain>", "0"},
        {"styling that does not open", {{6, " "}, {42, "not a styled text"}}, "<X-MG-BODY exists>", "0"},
    };
    for (const Case& c : cases) {
        fake.data = c.data;
        EXPECT_EQ(Run(c.tag), c.out) << c.what;
    }
}

// BODY's rendering options: the page of the styled text, the output window, the block around the
// body, its CSS classes, editing and fonts.
TEST_F(FormRun, BodyRenderingOptions) {
    struct Case {
        const char* what;
        const char* runs;  // styled text (null: none); the body is one character a run
        const char* body;
        const char* tag;
        std::vector<const char*> has, hasNot;
    } cases[] = {
        {"every page", "tptpt", "QxJxZ", "<X-MG-BODY>", {"Q", "J", "Z"}, {}},
        {"the first page", "tptpt", "QxJxZ", "<X-MG-BODY page=0>", {"Q"}, {"J", "Z"}},
        {"the second page", "tptpt", "QxJxZ", "<X-MG-BODY page=1>", {"J"}, {"Q", "Z"}},
        {"the last page", "tptpt", "QxJxZ", "<X-MG-BODY page=2>", {"Z"}, {"Q", "J"}},
        {"a page count that is no number shows all", "tptpt", "QxJxZ", "<X-MG-BODY page=two>", {"Q", "J", "Z"}, {}},
        {"plain text from an offset", nullptr, "abcdefghij", "<X-MG-BODY plain offset=3>", {"defghij"}, {"c"}},
        {"plain text up to a limit", nullptr, "abcdefghij", "<X-MG-BODY plain maxout=4>", {"abcd"}, {"e"}},
        {"plain text, offset and limit", nullptr, "abcdefghij", "<X-MG-BODY plain offset=3 maxout=4>", {"defg"},
         {"c", "h"}},
        {"HTML from an offset", nullptr, "abcdefghij", "<X-MG-BODY offset=3>", {"defghij"}, {"abc"}},
        {"a layout table by default", nullptr, "words", "<X-MG-BODY>", {"<table width=\"100%\"", "words", "</table>"},
         {"<div style=\"margin", "<body"}},
        {"no layout tables: a division", nullptr, "words", "<X-MG-BODY nolayouttables>",
         {"<div style=\"margin-left", "words", "</div>\r\n<br clear"}, {"<table", "<body"}},
        {"the full body: a body element", nullptr, "words", "<X-MG-BODY fullbody>",
         {"<body style=\"margin-left", "words", "</body>"}, {"<table", "<div style=\"margin"}},
        {"editable", nullptr, "words", "<X-MG-BODY nolayouttables editable>", {"<div contenteditable=\"true\""}, {}},
        {"not editable by default", nullptr, "words", "<X-MG-BODY nolayouttables>", {"<div"}, {"contenteditable"}},
        {"the background class", nullptr, "words", "<X-MG-BODY nolayouttables BGClass=msg>", {"<div class=\"msg\""},
         {"style=\"margin"}},
        {"the background class on the layout table", nullptr, "words", "<X-MG-BODY BGClass=msg>",
         {"<table class=\"msg\""}, {}},
        {"a class loses what would end its attribute", nullptr, "words",
         "<X-MG-BODY nolayouttables BGClass=a'onclick=alert(1)'>", {"class=\"aonclickalert1\""}, {"onclick="}},
        {"a class of at most 31 characters", nullptr, "words",
         "<X-MG-BODY nolayouttables BGClass=abcdefghijklmnopqrstuvwxyz0123456789>",
         {"class=\"abcdefghijklmnopqrstuvwxyz01234\""}, {"012345\""}},
        {"the paragraph class", "ttt", "one", "<X-MG-BODY ParaClass=para>", {"class=\"para\""}, {}},
        {"the text class", "ttt", "one", "<X-MG-BODY TextClass=txt>", {"class=\"txt\""}, {}},
        {"fonts written", "ttt", "one", "<X-MG-BODY>", {"font-size:"}, {}},
        {"fonts off", "ttt", "one", "<X-MG-BODY font=off>", {"one"}, {"font-size:"}},
        {"fonts off: no", "ttt", "one", "<X-MG-BODY font=no>", {"one"}, {"font-size:"}},
        {"fonts on for another value", "ttt", "one", "<X-MG-BODY font=yes>", {"font-size:"}, {}},
    };
    for (const Case& c : cases) {
        fake.data = {{6, c.body}};
        if (c.runs) fake.data[42] = StyledText(c.runs);
        const std::string out = Run(c.tag);
        for (const char* t : c.has) EXPECT_NE(out.find(t), std::string::npos) << c.what << ": " << out;
        for (const char* t : c.hasNot) EXPECT_EQ(out.find(t), std::string::npos) << c.what << ": " << out;
    }
}

// Stored styled text of the words "see here", "here" a link to dest.
std::string StyledLink(const char* dest) {
    tStyledDoc doc;
    for (int i = 0; i < 2; i++) {
        tStyleSet set;
        uint8_t st[kDocStyleSize], font[10];
        InitStyleRecord(st);
        DocRecSet32(st, 0, i == 1 ? 210 : 208);
        InitFontRecord(font);
        if (i == 1) {
            uint8_t ob[kDocObjectSize];
            InitObjectRecord(ob);
            DocRecSet32(ob, 0, 50);
            DocRecSet16(ob, 4, 15);
            set.SetObject(ob);
            // The link's record (stored order): no texts yet, and flags 0 (not a new window).
            const uint8_t link[kDocLinkSize] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0};
            set.SetObjectData(link, sizeof link);
            set.SetLink(dest, nullptr, nullptr);
        }
        set.SetStyle(st);
        set.SetFont(font);
        set.SetFontName("Arial");
        const std::string text = i == 0 ? "see " : "here";
        set.TakeText(std::vector<uint8_t>(text.begin(), text.end()));
        EXPECT_TRUE(doc.AppendRun(set)) << i;
    }
    std::vector<uint8_t> out;
    EXPECT_TRUE(WriteDocEditDataWithText(&doc, &out, 65001));
    return std::string(out.begin(), out.end());
}

// target= names the window the body's links open in, encoded in its attribute.
TEST_F(FormRun, BodyLinkTarget) {
    struct Case {
        const char* tag;
        const char* link;  // the link's opening tag
    } cases[] = {
        {"<X-MG-BODY>", "<a href=\"http://example.org/x\">"},
        {"<X-MG-BODY target=main>", "<a href=\"http://example.org/x\" target=\"main\" rel=\"noopener noreferrer\">"},
        {"<X-MG-BODY target=x&y<z>w>", "<a href=\"http://example.org/x\" target=\"x&amp;y&lt;z&gt;w\" rel=\"noopener noreferrer\">"},
        {"<X-MG-BODY target=abcdefghijklmnopqrstuvwxyz0123456789>",
         "<a href=\"http://example.org/x\" target=\"abcdefghijklmnopqrstuvwxyz012345\" rel=\"noopener noreferrer\">"},
    };
    for (const Case& c : cases) {
        fake.data = {{6, "see here"}, {42, StyledLink("http://example.org/x")}};
        const std::string out = Run(c.tag);
        EXPECT_NE(out.find(c.link), std::string::npos) << c.tag << ": " << out;
    }
}

// An editable alternative body goes into an editable body element for Internet Explorer only.
TEST_F(FormRun, EditableAlternativeBodyByBrowser) {
    struct Case {
        const char* agent;  // null: none
        const char* tag;
        bool wrapped;
    } cases[] = {
        {"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)", "<X-MG-BODY editable format=alt-html>", true},
        {"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)", "<X-MG-BODY format=alt-html>", false},
        {"Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/115.0", "<X-MG-BODY editable format=alt-html>", false},
        {nullptr, "<X-MG-BODY editable format=alt-html>", false},
    };
    fake.data = {{70, "<p>Alt body</p>"}};
    for (const Case& c : cases) {
        fake.reqHeaders.Set("user-agent", c.agent ? c.agent : "");
        const std::string out = Run(c.tag);
        const std::string row = std::string(c.agent ? c.agent : "(none)") + " " + c.tag + ": " + out;
        EXPECT_NE(out.find("<p>Alt body</p>"), std::string::npos) << row;
        const size_t open = out.find("<body contentEditable=\"true\">"), close = out.find("</body>");
        EXPECT_EQ(open != std::string::npos, c.wrapped) << row;
        EXPECT_EQ(close != std::string::npos, c.wrapped) << row;
        if (c.wrapped && open != std::string::npos && close != std::string::npos) {
            EXPECT_LT(open, out.find("<p>Alt body</p>")) << row;
            EXPECT_GT(close, out.find("<p>Alt body</p>")) << row;
        }
    }
    fake.reqHeaders.Set("user-agent", "");
}

// The page's code page: the common page of the resource set's and the item's, or the site's
// response charset; the body is written in it.
TEST_F(FormRun, BodyInThePagesCodePage) {
    const std::shared_ptr<const HTTPLanguageStrings> saved = HTTPGetLanguageStrings("");
    struct Case {
        const char* what;
        uint16_t resources, item;
        int16_t site;
        std::map<uint16_t, std::string> data;
        const char* tag;
        uint16_t page;
        std::string has;
    } cases[] = {
        {"Latin-1 text, Latin-1 resources", 1252, 1252, 20000, {{6, "caf\xE9"}}, "<X-MG-BODY raw>", 1252, "caf\xE9"},
        {"text that needs UTF-8", 1252, 65001, 20000, {{6, "\xE2\x82\xAC \xD0\xB8 \xE4\xB8\xAD"}}, "<X-MG-BODY raw>",
         65001, "\xE2\x82\xAC \xD0\xB8 \xE4\xB8\xAD"},
        {"Latin-1 text, UTF-8 resources", 65001, 1252, 20000, {{6, "caf\xE9"}}, "<X-MG-BODY raw>", 65001,
         "caf\xC3\xA9"},
        {"Cyrillic text, Latin-1 resources", 1252, 1251, 20000, {{6, "\xCF\xF0\xE8"}}, "<X-MG-BODY raw>", 1251,
         "\xCF\xF0\xE8"},
        {"the site asks for Latin-1", 65001, 65001, 1252, {{6, "caf\xC3\xA9"}}, "<X-MG-BODY raw>", 1252, "caf\xE9"},
        {"HTML from the text", 65001, 1252, 20000, {{6, "caf\xE9 <b>"}}, "<X-MG-BODY>", 65001, "caf\xC3\xA9 &lt;b&gt;"},
        {"the alternative body", 65001, 1252, 20000, {{70, "<p>caf\xE9</p>"}}, "<X-MG-BODY>", 65001,
         "<p>caf\xC3\xA9</p>"},
    };
    for (const Case& c : cases) {
        auto strings = std::make_shared<HTTPLanguageStrings>();
        strings->charset = c.resources;
        HTTPSetLanguageStrings("", strings);
        fake.resources.Activate("");
        fake.settings.responseCharset = c.site;
        fake.data = c.data;
        std::string out = Run(c.tag, c.item);
        EXPECT_EQ(fake.outputCharset, c.page) << c.what;
        EXPECT_NE(out.find(c.has), std::string::npos) << c.what << ": " << out;
    }
    fake.settings.responseCharset = 20000;
    HTTPSetLanguageStrings("", saved);
    fake.resources.Activate("");
}

// A form run given no item describes no object, even when the request has one; a page run takes
// the current object's.
TEST_F(FormRun, WithoutAnItemTheEmptyItem) {
    MLItem own = Entry(4, "The open message");
    fake.own = &own;
    TemplateSetTagRunner([](CICHTTP&, const TemplateRecord&, int32_t*, uint8_t, MLItem* item) -> const char* {
        static std::string name;
        name = "[" + std::string(reinterpret_cast<const char*>(item->name + 1), item->name[0]) + "]";
        return name.c_str();
    });
    EXPECT_EQ(Run("<X-MG-ITEM Name>", 0, true), "[]");
    EXPECT_EQ(Run("<X-MG-ITEM Name>", 0, false), "[The open message]");
    TemplateSetTagRunner(nullptr);
    fake.own = nullptr;
}

TEST_F(FormRun, ALargeBodyGoesThroughInSteps) {
    // 1 MB of text, read 16 KB at a time: all of it arrives, in order, and no read is repeated.
    std::string body;
    for (int i = 0; body.size() < (1u << 20); i++) body += "line " + std::to_string(i) + "\n";
    fake.data = {{6, body}};
    fake.step = 16384;
    std::string out = Run("<X-MG-BODY raw>");
    EXPECT_NE(out.find("line 0"), std::string::npos);
    std::string lastLine = body.substr(body.rfind("line ", body.size() - 2));
    lastLine.pop_back();
    EXPECT_NE(out.find(lastLine), std::string::npos) << lastLine;
    EXPECT_LT(out.find("line 1000"), out.find("line 2000"));
    EXPECT_LE(fake.reads, body.size() / 16384 + 8);
}

TEST_F(FormRun, AttachmentsListedWithLinks) {
    fake.attachments = {Entry(6, "report.pdf", 4096, 0), Entry(5, "a \"b\" <c>.txt", 100, 1), Entry(2, "a folder", 0, 2)};
    MLItem deleted = Entry(6, "gone.bin", 10, 3);
    deleted.status = 0x10;
    fake.attachments.push_back(deleted);
    fake.attachments.push_back(Entry(6, "report.pdf", 2048, 4));  // the same name again: its own link
    // A file whose row gives its bytes in field 12 only (no size word), as the core server lists files.
    MLItem file = Entry(6, "data.bin", 0, 5);
    MLItem::SetFieldLong(&file, 12, 5000);
    fake.attachments.push_back(file);
    EXPECT_EQ(Run("<X-MG-ATTACHMENT-COUNT>"), "4");
    fake.attachments[0].icon = 7;  // an icon of its own; the others show the type block's (0)
    std::string out = Run("<X-MG-ATTACHMENTS>");
    // Each row in three lines: the icon, the link, the size.
    auto icon = [](int n) {
        return "<tr><td><img src=\"/Icons/" + std::to_string(n) + "\" width=\"12\" height=\"12\" border=\"0\"/><br/></td>\r\n";
    };
    EXPECT_EQ(out,
              icon(7) + "<td></td><td><a href=\"/Mailbox/S00000010.0/report.pdf\">report.pdf</a><br/></td>\r\n"
                        "<td>4k<br/></td></tr>\r\n" +
              icon(0) + "<td></td><td><a href=\"/Mailbox/S00000010.1/a%20%22b%22%20%3Cc%3E.txt\">a &quot;b&quot; &lt;c&gt;.txt</a>"
                        "<br/></td>\r\n<td>0k<br/></td></tr>\r\n" +
              icon(0) + "<td></td><td><a href=\"/Mailbox/S00000010.4/report.pdf\">report.pdf</a><br/></td>\r\n"
                        "<td>2k<br/></td></tr>\r\n" +
              icon(0) + "<td></td><td><a href=\"/Mailbox/S00000010.5/data.bin\">data.bin</a><br/></td>\r\n"
                        "<td>4k<br/></td></tr>\r\n");
}

// ATTACHMENT-URL and ATTACHMENT find the n-th attachment the page shows (deleted ones only with
// "Show=2"); the URL is the page's address, the attachment's index and a file's name.
TEST_F(FormRun, NthAttachmentAndItsURL) {
    fake.attachments = {Entry(6, "a.txt", 10, 0), Entry(6, "gone.bin", 10, 1), Entry(4, "doc x", 10, 2),
                        Entry(6, "<b>.html", 10, 3)};
    fake.attachments[1].status = 0x10;
    TemplateSetTagRunner([](CICHTTP&, const TemplateRecord&, int32_t*, uint8_t, MLItem* item) -> const char* {
        static std::string name;
        name = "[" + std::string(reinterpret_cast<const char*>(item->name + 1), item->name[0]) + "]";
        return name.c_str();
    });
    struct Case {
        const char* tag;
        bool showAll;
        const char* out;
    } cases[] = {
        {"<X-MG-ATTACHMENT-URL 0>", false, "/Mailbox/S00000010.0/a.txt"},
        {"<X-MG-ATTACHMENT-URL 1>", false, "/Mailbox/S00000010.2"},  // not a file: no name after it
        {"<X-MG-ATTACHMENT-URL 2>", false, "/Mailbox/S00000010.3/%3Cb%3E.html"},
        {"<X-MG-ATTACHMENT-URL 2 BASE>", false, "/Mailbox/S00000010.3"},
        {"<X-MG-ATTACHMENT-URL 3>", false, ""},
        {"<X-MG-ATTACHMENT-URL 1>", true, "/Mailbox/S00000010.1/gone.bin"},
        {"<X-MG-ATTACHMENT-URL>", false, ""},
        {"<X-MG-ATTACHMENT-URL x>", false, ""},
        {"<X-MG-ATTACHMENT 0>", false, "[a.txt]"},
        {"<X-MG-ATTACHMENT 2>", false, "[<b>.html]"},
        {"<X-MG-ATTACHMENT 9>", false, ""},
        {"<X-MG-ATTACHMENT-COUNT>", true, "4"},
    };
    for (const Case& c : cases) {
        fake.pURLArgs.reset(new CURLArgList);
        if (c.showAll) fake.pURLArgs->Add("Show", "2");
        EXPECT_EQ(Run(c.tag), c.out) << c.tag << " show all " << c.showAll;
    }
    fake.pURLArgs.reset();
    TemplateSetTagRunner(nullptr);
}

// Site rows for one test, the earlier ones put back after.
class SiteRows {
  public:
    SiteRows() : fSites(HTTPSiteMap()), fDomains(HTTPDomainMap()) {
        HTTPSiteMap().Clear();
        HTTPDomainMap().Clear();
    }
    ~SiteRows() {
        HTTPSiteMap() = fSites;
        HTTPDomainMap() = fDomains;
    }
    static void Add(const char* host, uint16_t port) {
        HTTPSLEntry r;
        snprintf(r.siteName, sizeof r.siteName, "demo");
        snprintf(r.hostName, sizeof r.hostName, "%s", host);
        snprintf(r.certificateName, sizeof r.certificateName, "server");
        r.port = port;
        r.kind = 1;
        ASSERT_EQ(HTTPSiteMap().AddOrReplace(&r), 0);
    }

  private:
    CHTTPSLEntryMap fSites, fDomains;
};

// With a content site configured, a file attachment is linked there (absolute, whatever RELATIVE,
// BASE or EXTERN ask; PATH leaves the login prefix off); other attachments, and every attachment
// when the request came to the content site itself, stay on the page's site. EXTERN gives an
// absolute URL on the page's site, with the session key as an argument where keys may travel in
// URLs.
TEST_F(FormRun, AttachmentURLOnTheContentSite) {
    SiteRows rows;
    SiteRows::Add("demo.example", 443);
    SiteRows::Add("files.example", 8443);
    fake.isUserLogin = 1;
    snprintf(fake.requestHost, sizeof fake.requestHost, "demo.example");
    fake.attachments = {Entry(6, "a b.txt", 10, 0), Entry(4, "note", 10, 1)};
    struct Case {
        const char* contentSite;
        uint32_t authModes;
        const char* tag;
        const char* url;
    } cases[] = {
        {"files.example:8443", 0x1E7FFF, "<X-MG-ATTACHMENT-URL 0>", "https://files.example:8443/Login/Mailbox/S00000010.0/a%20b.txt"},
        {"https://files.example:8443", 0x1E7FFF, "<X-MG-ATTACHMENT-URL 0>",
         "https://files.example:8443/Login/Mailbox/S00000010.0/a%20b.txt"},
        {"files.example:8443", 0x1E7FFF, "<X-MG-ATTACHMENT-URL 0 RELATIVE>",
         "https://files.example:8443/Login/Mailbox/S00000010.0/a%20b.txt"},
        {"files.example:8443", 0x1E7FFF, "<X-MG-ATTACHMENT-URL 0 BASE>",
         "https://files.example:8443/Login/Mailbox/S00000010.0/a%20b.txt"},
        {"files.example:8443", 0x1E7FFF, "<X-MG-ATTACHMENT-URL 0 EXTERNAL>",
         "https://files.example:8443/Login/Mailbox/S00000010.0/a%20b.txt"},
        {"files.example:8443", 0x1E7FFF, "<X-MG-ATTACHMENT-URL 0 PATH>",
         "https://files.example:8443/Mailbox/S00000010.0/a%20b.txt"},
        // A message attached is no stored content: it stays on the page's site.
        {"files.example:8443", 0x1E7FFF, "<X-MG-ATTACHMENT-URL 1>", "/Login/Mailbox/S00000010.1"},
        // The request came to the content site itself.
        {"DEMO.example:443", 0x1E7FFF, "<X-MG-ATTACHMENT-URL 0>", "/Login/Mailbox/S00000010.0/a%20b.txt"},
        {"", 0x1E7FFF, "<X-MG-ATTACHMENT-URL 0>", "/Login/Mailbox/S00000010.0/a%20b.txt"},
        {"", 0x1E7FFF, "<X-MG-ATTACHMENT-URL 0 PATH>", "/Mailbox/S00000010.0/a%20b.txt"},
        {"", 0x1E7FFF, "<X-MG-ATTACHMENT-URL 0 EXTERN>",
         "http://demo.example/Login/Mailbox/S00000010.0/a%20b.txt?skey=0000000000000000"},  // no key in this session
        {"", 0x1E7FFF & ~0x2000u, "<X-MG-ATTACHMENT-URL 0 EXTERN>",
         "http://demo.example/Login/Mailbox/S00000010.0/a%20b.txt"},
    };
    for (const Case& c : cases) {
        snprintf(fake.settings.contentSite, sizeof fake.settings.contentSite, "%s", c.contentSite);
        fake.settings.allowedAuthModes = c.authModes;
        EXPECT_EQ(Run(c.tag), c.url) << c.tag << " content site " << c.contentSite << " modes " << std::hex << c.authModes;
    }
    fake.settings.contentSite[0] = 0;
    fake.settings.allowedAuthModes = 0x1E7FFF;
    fake.requestHost[0] = 0;
    fake.isUserLogin = 0;
}

// CHAT-UPDATE: the number of messages shown before (field 101 of the late fields, -1 without it);
// MARK stores the number given, else the count of the messages (the values of field 8052), in
// place or as a new field; late fields that hold nothing are left alone.
TEST(ChatUpdate, ShownCountAndMark) {
    auto longField = [](FieldList* list, int16_t id, int32_t index, int32_t value) {
        FieldValue v{};
        ClearFieldValue(&v);
        SetFieldValueLong(&v, value, id, index);
        AddFieldValue(list, &v);
        ClearFieldValue(&v);
    };
    struct Case {
        const char* what;
        int32_t seen;      // field 101 before, -1 none
        int32_t messages;  // values of field 8052
        bool mark;
        const char* number;
        long written;
        int32_t after;  // field 101 after, -1 none
    } cases[] = {
        {"no field, no mark", -1, 3, false, "", -1, -1},
        {"a field, no mark", 7, 3, false, "", 7, 7},
        {"mark without a number counts the messages", 2, 5, true, "", 2, 5},
        {"mark adds the field", -1, 4, true, "", -1, 4},
        {"mark with a number", 2, 5, true, "12", 2, 12},
        {"mark with a number, no field", -1, 1, true, "0", -1, 0},
    };
    for (const Case& c : cases) {
        FieldList late;
        InitFieldList(&late, 4);
        for (int32_t i = 0; i < c.messages; i++) longField(&late, 8052, i, 100 + i);
        if (c.seen >= 0) longField(&late, 101, 0, c.seen);
        EXPECT_EQ(FormChatUpdate(&late, c.mark, c.number), c.written) << c.what;
        const FieldValue* v = FindFieldValue(&late, 101, 0);
        EXPECT_EQ(v ? GetFieldValueNumber(v, false) : -1, c.after) << c.what;
        EXPECT_EQ(CountFieldIndexes(&late, 8052), c.messages) << c.what;
        FreeFieldList(&late);
    }
    // Without late fields, or with none in them, nothing is marked.
    EXPECT_EQ(FormChatUpdate(nullptr, true, "3"), -1);
    FieldList empty;
    InitFieldList(&empty, 1);
    EXPECT_EQ(FormChatUpdate(&empty, true, "3"), -1);
    EXPECT_EQ(FindFieldValue(&empty, 101, 0), nullptr);
    FreeFieldList(&empty);
}

TEST_F(FormRun, ChatUpdateWithoutLateFields) {
    // The page's object here has no late fields: the count is -1 and nothing is marked.
    EXPECT_EQ(Run("<X-MG-CHAT-UPDATE>"), "-1");
    EXPECT_EQ(Run("<X-MG-CHAT-UPDATE MARK 3>"), "-1");
}

// The message template for WML browsers over fake messages: a well-formed WML deck whose card
// holds the body rendered as WML, the sender and the attachment count; texts of the message
// (markup, entities, an injection sender) stay text.
TEST_F(FormRun, WMLMessageTemplate) {
    std::ifstream f(std::string(ZR_SOURCE_DIR) + "/http/web/templates/en/141.wml", std::ios::binary);
    ASSERT_TRUE(f.good());
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    struct Case {
        const char* what;
        std::string body, sender;
        std::vector<const char*> texts;  // in the card's text
    } cases[] = {
        {"plain text", "Hello,\nsee you at noon.", "alice", {"see you at noon.", "From: alice", "Attachments: 2"}},
        {"markup and entities in the body", "a <b>bold</b> & c \"q\"", "bob", {"a <b>bold</b> & c \"q\""}},
        {"an injection sender", "x", "\"><img src=x onerror=alert(1)>", {"From: \"><img src=x onerror=alert(1)>"}},
    };
    fake.attachments = {Entry(6, "a.txt", 10, 0), Entry(6, "b.txt", 10, 1)};
    // The tag run time's part, as the item of this run has it: the page's charset name, and the
    // item's name and date empty.
    TemplateSetTagRunner([](CICHTTP&, const TemplateRecord& r, int32_t* cursor, uint8_t, MLItem*) -> const char* {
        std::string_view w;
        return r.code == 12 && TemplateNextArgument(r, cursor, kTagArgWord, &w) && w == "Charset" ? "UTF-8" : "";
    });
    for (const Case& c : cases) {
        fake.data = {{6, c.body}};
        fake.people = {Entry(34, c.sender, 0, 0)};
        const std::string out = Run(text);
        xmlDocPtr doc = xmlReadMemory(out.data(), int(out.size()), "message.wml", nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR);
        ASSERT_NE(doc, nullptr) << c.what << ": " << out;
        xmlNodePtr root = xmlDocGetRootElement(doc);
        ASSERT_NE(root, nullptr) << c.what;
        EXPECT_STREQ(reinterpret_cast<const char*>(root->name), "wml") << c.what;
        // Every element is WML's own: none came from the message.
        std::vector<xmlNodePtr> todo{root};
        std::string all;
        while (!todo.empty()) {
            xmlNodePtr n = todo.back();
            todo.pop_back();
            for (xmlNodePtr k = n->children; k; k = k->next) todo.push_back(k);
            if (n->type == XML_ELEMENT_NODE) {
                const std::string name = reinterpret_cast<const char*>(n->name);
                EXPECT_TRUE(name == "wml" || name == "card" || name == "p" || name == "b" || name == "br" ||
                            name == "a" || name == "i" || name == "u" || name == "big" || name == "small")
                    << c.what << ": <" << name << ">";
            }
        }
        xmlChar* content = xmlNodeGetContent(root);
        all = reinterpret_cast<const char*>(content);
        xmlFree(content);
        xmlFreeDoc(doc);
        for (const char* t : c.texts) EXPECT_NE(all.find(t), std::string::npos) << c.what << ": " << all;
    }
    TemplateSetTagRunner(nullptr);
}

TEST_F(FormRun, PeopleOfTheMessage) {
    fake.isUserLogin = 1;
    fake.people = {Entry(4, "Alice,alice@example.org"), Entry(4, "bob"), Entry(5, "<i>carol</i>"),
                   Entry(14, "hidden"), Entry(34, "Sender <s>,s@example.org", 0, 0), Entry(34, "Fwd One", 0, 1),
                   Entry(29, "reader@example.org"), Entry(30, "member@example.org"), Entry(19, "group@example.org"),
                   Entry(23, "chat@example.org"), Entry(59, "third@example.org")};
    fake.people[1].userClass = 2;  // a person of kind 2: its own icon
    const std::string person = "\" alt=\"\" width=\"12\" height=\"12\" border=\"0\" hspace=\"3\" valign=\"center\"/>";
    const std::string icon0 = "<img src=\"/Icons/9200" + person, icon2 = "<img src=\"/Icons/9202" + person;
    struct Case {
        const char* tag;
        std::string out;
    } cases[] = {
        {"<X-MG-TO-NAMES>", icon0 + "<a href=\"/send/?To=Alice,alice%40example.org\">Alice</a><br/>" + icon2 +
                                "<a href=\"/send/?To=bob\">bob</a><br/>"},
        {"<X-MG-TO-MGNAMES>", "Alice,alice@example.org\r\nbob\r\n"},
        {"<X-MG-CC-NAMES>", icon0 + "<a href=\"/send/?To=%3Ci%3Ecarol%3C%2Fi%3E\">&lt;i&gt;carol&lt;/i&gt;</a><br/>"},
        {"<X-MG-CC-MGNAMES>", "&lt;i&gt;carol&lt;/i&gt;\r\n"},
        {"<X-MG-BCC-MGNAMES>", "hidden\r\n"},
        {"<X-MG-FWD-MGNAMES>", "Fwd One\r\n"},  // the sender (index 0) is no forward entry
        {"<X-MG-FROM-NAME PLAIN>", "Sender &lt;s&gt;"},
        {"<X-MG-FROM-NAME>", icon0 + "<a href=\"/send/?To=Sender%20%3Cs%3E,s%40example.org\">Sender &lt;s&gt;</a>"},
        {"<X-MG-FROM-ADDRESS>", "s@example.org"},
        {"<X-MG-RECIPIENT-MAILTO TO 0>", "alice@example.org"},
        {"<X-MG-RECIPIENT-MAILTO TO 1>", "bob"},
        // A local part that no address may hold as it is: as encoded words, never as markup.
        {"<X-MG-RECIPIENT-MAILTO CC 0>", "=?UTF-8?B?PGk+Y2Fyb2w8L2k+?="},
        {"<X-MG-RECIPIENT-MAILTO FROM 0>", "s@example.org"},
        {"<X-MG-RECIPIENT-MAILTO FWD 1>", "Fwd One"},
        {"<X-MG-RECIPIENT-MAILTO ACCESS 0>", "reader@example.org"},
        {"<X-MG-RECIPIENT-MAILTO MEMBERS 0>", "member@example.org"},
        {"<X-MG-RECIPIENT-MAILTO CONFGRP 0>", "group@example.org"},
        {"<X-MG-RECIPIENT-MAILTO CHATNAME 0>", "chat@example.org"},
        {"<X-MG-RECIPIENT-MAILTO NAMEVAL3 0>", "third@example.org"},
        {"<X-MG-RECIPIENT-MAILTO 29 0>", "reader@example.org"},
        {"<X-MG-RECIPIENT-MAILTO NAMEVAL11 0>", ""},  // no such field
        {"<X-MG-RECIPIENT-MAILTO TO 2>", ""},
        {"<X-MG-RECIPIENT-MAILTO CC>", ""},     // no index
        {"<X-MG-RECIPIENT-MAILTO NOPE 0>", ""}, // no kind
        {"<X-MG-RECIPIENT-MAILTO CC x>", ""},   // an index that is no number
    };
    for (const Case& c : cases) EXPECT_EQ(Run(c.tag), c.out) << c.tag;
}

TEST_F(FormRun, ManyPeopleAndAttachments) {
    for (int i = 0; i < 1000; i++) fake.people.push_back(Entry(4, "user" + std::to_string(i) + "@x.org"));
    for (int i = 0; i < 500; i++) fake.attachments.push_back(Entry(6, "f" + std::to_string(i) + ".bin", 2048));
    std::string to = Run("<X-MG-TO-NAMES>");
    size_t links = 0;
    for (size_t p = to.find("<br/>"); p != std::string::npos; p = to.find("<br/>", p + 1)) links++;
    EXPECT_EQ(links, 1000u);
    EXPECT_NE(to.find("mailto:user999@x.org"), std::string::npos);
    EXPECT_EQ(Run("<X-MG-ATTACHMENT-COUNT>"), "500");
}

}  // namespace
