// FIELD, FIELD-COUNT and URL-PARAMETER run from compiled templates over a page whose object,
// preferences and system profile are held by the test: every print form on every type of value,
// the value sources and options, the request's arguments in every rendering, and hostile values
// (markup, quotes, broken UTF-8, huge and empty values, extreme numbers) that must come out
// encoded and bounded.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "doc/dtmg.h"
#include "doc/htmlparser.h"
#include "http/http_resources.h"
#include "http/http_session.h"
#include "tag_items.h"
#include "http/tags/tag_field.h"
#include "http/tags/tag_run.h"
#include "http/template/tag_tables.h"
#include "http/template/template_compiler.h"
#include "http/template/template_run.h"
#include "http/url_parser.h"
#include "inetcli/field_value.h"

namespace {

// A page of an open object: its form fields, the user's preferences and the system profile are
// lists the test fills.
class FieldSession : public CICHTTP {
  public:
    FieldList form{}, prefs{}, profile{};
    FieldSession() {
        InitFieldList(&form, 0);
        InitFieldList(&prefs, 0);
        InitFieldList(&profile, 0);
    }
    ~FieldSession() override {
        FreeFieldList(&form);
        FreeFieldList(&prefs);
        FreeFieldList(&profile);
    }
    FieldList* CoreFormFields() override { return &form; }
    const FieldList* CoreUserPrefs() override { return &prefs; }
    uint16_t CoreUserPrefsCharset() override { return 65001; }
    const FieldList* GetSysProfileFields() override { return &profile; }
    const FieldValue* GetSysProfileField(int16_t id, int32_t index) override { return FindFieldValue(&profile, id, index); }
    int32_t GetSysProfileNumber(int16_t) override { return 0; }
    uint16_t CoreServerCodePage() override { return 65001; }
};

// Values placed into a list (the list takes them over).
void PutText(FieldList* list, int16_t id, int32_t index, const std::string& text) {
    FieldValue v{};
    ClearFieldValue(&v);
    ASSERT_TRUE(SetFieldValueString(&v, text.data(), text.size(), id, index));
    PlaceFieldValue(list, &v);
    ClearFieldValue(&v);
}
void PutLong(FieldList* list, int16_t id, int32_t number, int32_t index = 0) {
    FieldValue v{};
    ClearFieldValue(&v);
    SetFieldValueLong(&v, number, id, index);
    PlaceFieldValue(list, &v);
    ClearFieldValue(&v);
}
void PutShort(FieldList* list, int16_t id, int16_t number) {
    FieldValue v{};
    ClearFieldValue(&v);
    SetFieldValueShort(&v, number, id, 0);
    v.type = 7;
    PlaceFieldValue(list, &v);
    ClearFieldValue(&v);
}
void PutRaw(FieldList* list, int16_t id, const std::string& bytes, uint32_t attr = 0, int16_t result = 0,
            int16_t validator = 0) {
    FieldValue v{};
    ClearFieldValue(&v);
    ASSERT_TRUE(SetFieldValueTyped(&v, bytes.data(), bytes.size(), 122, id, 0));
    v.attr114 = attr;
    v.attr132 = result;
    v.attr133 = validator;
    PlaceFieldValue(list, &v);
    ClearFieldValue(&v);
}

std::string Shorts(std::initializer_list<int16_t> values) {
    std::string out;
    for (int16_t v : values) out.append(reinterpret_cast<const char*>(&v), 2);
    return out;
}

class Field : public ::testing::Test {
  public:
    void SetUp() override {
        s.stream.reset(new CHTTPMemStream(""));
        s.sndDiverted = 1;
        s.curOp = opGet;
        HTTPInstallTags();
    }
    void TearDown() override {
        TemplateSetTagRunner(nullptr);
        TemplateSetObjectURLMaker(nullptr);
    }
    // The output of a template run on the page (item: none, the page's own) or for a list row.
    std::string Run(const std::string& text, MLItem* item = nullptr, uint8_t flags = 0) {
        return tagtest::RunText(s, text, CurrentTagTable, item, flags);
    }
    FieldSession s;
};

struct Row {
    const char* tag;
    std::string want;
};

void RunTable(Field* t, const std::vector<Row>& rows, uint8_t flags = 0) {
    for (const Row& r : rows) EXPECT_EQ(t->Run(std::string("<X-MG-") + r.tag + ">", nullptr, flags), r.want) << r.tag;
}

// ---- print forms for data and text ----

// A form run given no item (it describes the shared empty item) on a page with an object of its
// own: FIELD reads the object's form fields, as for the page's own item.
TEST_F(Field, AFormRunWithoutAnItemReadsTheObjectsFields) {
    struct OwnObject : FieldSession {
        MLItem own;
        OwnObject() { MLItem::Init(&own); }
        MLItem* CoreObjectItem() override { return &own; }
    } o;
    o.stream.reset(new CHTTPMemStream(""));
    o.sndDiverted = 1;
    o.curOp = opGet;
    PutText(&o.form, 1001, 0, "The <subject>");
    TemplateCompiler c;
    int32_t status = 0;
    std::string compiled;
    ASSERT_TRUE(c.CompileText("<X-MG-FIELD 1001>", "t", FormTagTable, &status, &compiled));
    TemplateRunInput in;
    in.name = "t";
    in.form = true;
    EXPECT_EQ(RunTemplate(o, reinterpret_cast<const uint8_t*>(compiled.data()), compiled.size(), in), 0);
    EXPECT_EQ(o.sndData, "The &lt;subject&gt;");
}

// A form page runs on a copy of the object's own item: FIELD reads the object's form fields as on
// the item itself; a row of another object reads that row's records.
TEST_F(Field, AFormRunOnACopyOfTheObjectsItemReadsTheObjectsFields) {
    struct OwnObject : FieldSession {
        MLItem own;
        OwnObject() {
            MLItem::Init(&own);
            own.ObjID = 4;
            own.Index = 7;
            own.ObjType = 4;
            MLItem::SetMessageID64(&own, 0x12A, 77);
        }
        MLItem* CoreObjectItem() override { return &own; }
    } o;
    o.stream.reset(new CHTTPMemStream(""));
    o.sndDiverted = 1;
    o.curOp = opGet;
    PutText(&o.form, 1001, 0, "The <subject>");
    MLItem copy;
    MLItem::CopyFrom(&copy, &o.own);
    MLItem other;
    MLItem::CopyFrom(&other, &o.own);
    other.Index = 8;  // the next row of the same listing
    auto run = [&](MLItem* item) {
        TemplateCompiler c;
        int32_t status = 0;
        std::string compiled;
        EXPECT_TRUE(c.CompileText("<X-MG-FIELD 1001>|<X-MG-FIELD 1001 EXISTS>", "t", FormTagTable, &status, &compiled));
        o.sndData.clear();
        TemplateRunInput in;
        in.name = "t";
        in.form = true;
        in.item = item;
        EXPECT_EQ(RunTemplate(o, reinterpret_cast<const uint8_t*>(compiled.data()), compiled.size(), in), 0);
        return o.sndData;
    };
    EXPECT_EQ(run(&copy), "The &lt;subject&gt;|1");
    EXPECT_EQ(run(&o.own), "The &lt;subject&gt;|1");
    EXPECT_EQ(run(&other), "|0");
}

TEST_F(Field, TextFormsEncodeWhatTheValueHolds) {
    PutText(&s.form, 1, 0, "<script>");
    PutText(&s.form, 2, 0, "\"onmouseover=");
    PutText(&s.form, 3, 0, "a\nb&c's");
    PutText(&s.form, 4, 0, "a b/<\xC3\xA9");
    PutText(&s.form, 5, 0, "h\xC3\xA9llo");
    PutText(&s.form, 6, 0, "\xFF<\xC3");  // no UTF-8: a stray byte and a cut character
    PutText(&s.form, 7, 0, "");
    PutText(&s.form, 8, 0, "it's");
    PutText(&s.form, 9, 0, "a</script>\\<");
    RunTable(this, {
        {"FIELD 1", "&lt;script&gt;"},
        {"FIELD 1 STRING", "&lt;script&gt;"},
        {"FIELD 1 RAW", "&lt;script&gt;"},
        {"FIELD 1 LITERALSTRING", "&lt;script&gt;"},
        {"FIELD 1 MLSTRING", "&lt;script&gt;"},
        {"FIELD 2 STRING", "&quot;onmouseover="},
        {"FIELD 3 STRING", "a<br />b&amp;c&#39;s"},
        {"FIELD 3 MLSTRING", "a\nb&amp;c&#39;s"},
        {"FIELD 3 MULTILINESTRING", "a\nb&amp;c&#39;s"},
        {"FIELD 4 URLESCAPED", "a%20b%2F%3C%C3%A9"},
        {"FIELD 5 STRLEN", "5"},
        {"FIELD 5 LENGTH", "6"},
        {"FIELD 5 PASSWORD", "******"},
        {"FIELD 5 PASSWORD,#", "######"},
        {"FIELD 6 STRING", "\xEF\xBF\xBD&lt;\xEF\xBF\xBD"},
        {"FIELD 6 MLSTRING", "\xEF\xBF\xBD&lt;\xEF\xBF\xBD"},
        {"FIELD 7 STRING", ""},
        {"FIELD 7 LENGTH", "0"},
        {"FIELD 7 CRC", "0"},
        {"FIELD 8 ESCAPED", "it\\'s"},
        {"FIELD 8 ESCAPED2", "it\\\\\\'s"},
        // Angle brackets in a script string as hexadecimal escapes: no "</script>" can end it.
        {"FIELD 9 ESCAPED", "a\\x3C/script\\x3E\\\\\\x3C"},
        {"FIELD 9 ESCAPED2", "a\\\\x3C/script\\\\x3E\\\\\\\\\\\\x3C"},
        {"FIELD 5 CRC.HEX", "9E3B8236"},  // CRC-32 of the bytes of "héllo" in UTF-8
        {"FIELD 1 RAWTYPE", "STRING"},
        {"FIELD 1 NOSUCHFORM", ""},
    });
    // A trusted template may ask for the bytes as they are.
    RunTable(this, {
        {"FIELD 1 RAW", "<script>"},
        {"FIELD 3 LITERALSTRING", "a\nb&c's"},
        {"FIELD 1", "&lt;script&gt;"},
        {"FIELD 6 RAW", "\xEF\xBF\xBD<\xEF\xBF\xBD"},
    }, 1);
}

TEST_F(Field, IdentityChecksumsAndAttributes) {
    PutText(&s.form, 101, 2, "hello");
    PutShort(&s.form, 102, 1);
    PutLong(&s.form, 103, 0x12345678);
    PutRaw(&s.form, 104, "\x01\x02\x03", 255, 1, 9);
    PutRaw(&s.form, 105, "", 0x100, 2, -1);
    RunTable(this, {
        {"FIELD 101.2 ID", "101"},
        {"FIELD 101.2 INDEX", "2"},
        {"FIELD 101.2 TYPE", "0"},
        {"FIELD 999 ID", "-1"},
        {"FIELD 999 INDEX", "-1"},
        {"FIELD 999 TYPE", "-1"},
        {"FIELD 101.2 CRC", "907060870"},
        {"FIELD 101.2 CRC.HEX", "3610A686"},
        {"FIELD 102 CRC.HEX", "58C223BE"},  // the two bytes 01 00
        {"FIELD 103 CRC.hex", "AF6D87D2"},  // the bytes 78 56 34 12
        {"FIELD 104 CRC.HEX", "55BC801D"},
        {"FIELD 102 LENGTH", "2"},
        {"FIELD 103 LENGTH", "4"},
        {"FIELD 104 LENGTH", "3"},
        {"FIELD 104 ATTR", "255"},
        {"FIELD 104 ATTR,X", "FF"},
        {"FIELD 104 ATTR,x", "ff"},
        {"FIELD 104 ATTR.BOLD", "1"},
        {"FIELD 104 ATTR.HIDDEN", "0"},
        {"FIELD 104 ATTRIBUTES.HIDDEN", "0"},
        {"FIELD 105 ATTRIBUTES.HIDDEN", "1"},
        {"FIELD 104 ATTR.BOLD+ITALIC", "1"},
        {"FIELD 105 ATTR.BOLD+HIDDEN", "0"},
        {"FIELD 104 ATTR.NOSUCH", "255"},
        {"FIELD 104 VALIDATORRESULT", "1"},
        {"FIELD 104 VALIDATORRESULT.INPROGRESS", "1"},
        {"FIELD 105 VALIDATORRESULT.INPROGRESS", "0"},
        {"FIELD 104 VALIDATOROBJID", "9"},
        {"FIELD 999 VALIDATOROBJID", "-1"},
        {"FIELD 999 VALIDATORRESULT", "0"},
        {"FIELD 104 RAWTYPE", "BINARY"},
        {"FIELD 103 RAWTYPE", "NUMBER"},
        {"FIELD 103 RAW", "305419896"},
    });
}

TEST_F(Field, ObjectIdsAndBase64) {
    PutRaw(&s.form, 1, std::string("\x00\x00\x00\x07\x00\x00\x01\x00", 8));
    PutRaw(&s.form, 2, std::string("\x00\x00\x00\x07", 4));
    std::string man;
    for (int i = 0; i < 700; i++) man += "Man";
    PutRaw(&s.form, 3, man + "M");
    PutText(&s.form, 4, 0, "short");
    std::string want;
    for (int i = 0; i < 700; i++) want += "TWFu";
    RunTable(this, {
        {"FIELD 1 MGPID", "00000100-00000007"},
        {"FIELD 1 MGPID.NUMBER", "[7:256]"},
        {"FIELD 1 MGPID.SITEID.NUMBER", "7"},
        {"FIELD 1 MGPID.MSGID", "00000100"},
        {"FIELD 1 MGPID.EXISTS", "1"},
        {"FIELD 2 MGPID.EXISTS", "0"},
        {"FIELD 3 BASE64", want + "TQ=="},
        {"FIELD 3", want + "TQ=="},
        {"FIELD 4 BASE64", ""},  // a short text has no data block
    });
}

// ---- pictures, icons and styled text ----

// IMGURL: the picture URL of the name the text holds (a file of the site's images, a picture
// resource, a path or URL as it is), encoded for the attribute it lands in; nothing for a value
// without text.
TEST_F(Field, PictureURLsOfTheNamesTheTextsHold) {
    PutText(&s.form, 1, 0, "logo.gif");
    PutText(&s.form, 2, 0, "/pics/p.png");
    PutText(&s.form, 3, 0, "./a b.gif");
    PutText(&s.form, 4, 0, "Sunset");
    PutText(&s.form, 5, 0, "");
    PutLong(&s.form, 6, 42);
    PutText(&s.form, 7, 0, "/x.gif?a=1&b=\"><script>alert(1)</script>");
    PutText(&s.form, 8, 0, "\"onerror=\"alert(1).gif");
    RunTable(this, {
        {"FIELD 1 IMGURL", "/Images/logo.gif"},
        {"FIELD 2 IMGURL", "/pics/p.png"},
        {"FIELD 3 IMGURL", "a%20b.gif"},
        {"FIELD 4 IMGURL", "/Pictures/$Sunset"},
        {"FIELD 5 IMGURL", ""},
        {"FIELD 6 IMGURL", ""},    // a number names no picture
        {"FIELD 999 IMGURL", ""},  // no value
        {"FIELD 7 IMGURL", "/x.gif?a=1&amp;b=%22%3E%3Cscript%3Ealert%281%29%3C/script%3E"},
        {"FIELD 8 IMGURL", "/Images/%22onerror=%22alert%281%29.gif"},
    });
}

// ICON: the value's number as an icon of no object kind, in the form the keywords after "ICON"
// ask for; texts and missing values are icon 0.
TEST_F(Field, IconsOfTheNumbersTheValuesHold) {
    PutLong(&s.form, 1, 12);
    PutShort(&s.form, 2, -12);
    PutText(&s.form, 3, 0, "12");
    PutText(&s.form, 4, 0, "<img src=x onerror=alert(1)>");
    RunTable(this, {
        {"FIELD 1 ICON", "12"},
        {"FIELD 1 ICON.DEF", "12"},
        {"FIELD 1 ICON.SMALLDEF", "s12"},
        {"FIELD 1 ICONSMALLDEF", "s12"},
        {"FIELD 1 ICON.SCALED100DEF", "a10012"},
        {"FIELD 1 ICON.URL", "/Icons/12"},
        {"FIELD 1 ICON.LARGEHTML", "<img src=\"/Icons/d12\" alt=\"\" border=\"0\"/>"},
        {"FIELD 2 ICON.DEF", "s12"},
        {"FIELD 2 ICON", "12"},
        {"FIELD 3 ICON.DEF", "0"},  // a text is no icon number
        {"FIELD 4 ICON.HTML", "<img src=\"/Icons/0\" alt=\"\" border=\"0\"/>"},
        {"FIELD 999 ICON.SMALLURL", "/Icons/s0"},
        {"FIELD 1 ICON.NOSUCH", "12"},
    });
}

// A styled text as the HTML reader leaves it: the text and its stored styling.
struct StyledValue {
    std::string text, styling;
};
StyledValue StyledFromHTML(const std::string& html) {
    struct Sink : CDocBuf {
        DocStatus IDocBuf() override { return 0; }
        DocStatus Write(const void* data, uint64_t length) override {
            if (data) text.append(static_cast<const char*>(data), length);
            return 0;
        }
        DocStatus DocEditData(const void* data, uint64_t length) override {
            if (data) styling.assign(static_cast<const char*>(data), length);
            return 0;
        }
        std::string text, styling;
    } sink;
    CDTMG writer;
    writer.SetSrcCharSet(65001);
    writer.SetDstCharSet(65001);
    EXPECT_EQ(writer.IOutboundTranslator(&sink, nullptr, nullptr, nullptr), 0);
    HTMLParser parser(&writer);
    EXPECT_TRUE(parser.Init());
    parser.codePage = 65001;
    EXPECT_EQ(parser.Parse(html.data(), html.size()), 0);
    EXPECT_EQ(parser.Parse(nullptr, 0), 0);
    EXPECT_EQ(writer.Body(nullptr, 0), 0);
    return {sink.text, sink.styling};
}

void PutTyped(FieldList* list, int16_t id, const std::string& bytes, int16_t type) {
    FieldValue v{};
    ClearFieldValue(&v);
    ASSERT_TRUE(SetFieldValueTyped(&v, bytes.data(), bytes.size(), type, id, 0));
    PlaceFieldValue(list, &v);
    ClearFieldValue(&v);
}

// STYLED.n: the text rendered as HTML with the styling that field n holds (field 8046 or a value
// of style data), straight into the page; without such styling the text as STRING prints it.
TEST_F(Field, StyledTextIsRenderedWithItsStyling) {
    struct OwnObject : FieldSession {
        MLItem own;
        OwnObject() { MLItem::Init(&own); }
        MLItem* CoreObjectItem() override { return &own; }
    } o;
    o.stream.reset(new CHTTPMemStream(""));
    o.sndDiverted = 1;
    o.curOp = opGet;
    const StyledValue v = StyledFromHTML("<p>Plain <b>Bold</b> and <a href=\"http://example.com/x?a=1&amp;b=2\">a link</a> "
                                         "&lt;script&gt;</p>");
    ASSERT_FALSE(v.styling.empty());
    ASSERT_NE(v.text.find("Bold"), std::string::npos) << v.text;
    PutText(&o.form, 1, 0, v.text);
    PutTyped(&o.form, 8046, v.styling, 122);
    PutTyped(&o.form, 2000, v.styling, 111);  // style data in a field of another id
    PutText(&o.form, 2001, 0, "not style data");
    PutText(&o.form, 3, 0, "a<b>&c");
    auto run = [&](const std::string& tag) {
        TemplateCompiler c;
        int32_t status = 0;
        std::string compiled;
        EXPECT_TRUE(c.CompileText("<X-MG-" + tag + ">", "t", CurrentTagTable, &status, &compiled)) << tag;
        o.sndData.clear();
        TemplateRunInput in;
        in.name = "t";
        in.item = TemplateDefaultItem(o);
        EXPECT_EQ(RunTemplate(o, reinterpret_cast<const uint8_t*>(compiled.data()), compiled.size(), in), 0) << tag;
        return o.sndData;
    };
    for (const char* tag : {"FIELD 1 STYLED.8046", "FIELD 1 STYLED.2000", "FIELD 1 STYLED.8046 EMBED"}) {
        const std::string html = run(tag);
        EXPECT_NE(html.find("<b>Bold</b>"), std::string::npos) << tag << ": " << html;
        // The link around its text.
        const size_t link = html.find("<a href=\"http://example.com/x?a=1&amp;b=2\"");
        ASSERT_NE(link, std::string::npos) << tag << ": " << html;
        const size_t text = html.find(">a link<", link), end = html.find("</a>", link);
        EXPECT_NE(text, std::string::npos) << tag << ": " << html;
        EXPECT_LT(text, end) << tag << ": " << html;
        // The text's own markup characters stay text.
        EXPECT_EQ(html.find("<script"), std::string::npos) << tag << ": " << html;
        EXPECT_NE(html.find("&lt;script&gt;"), std::string::npos) << tag << ": " << html;
    }
    // For a script string: the same HTML, on one line.
    const std::string js = run("FIELD 1 STYLED.8046 ESCAPED");
    EXPECT_NE(js.find("Bold"), std::string::npos) << js;
    EXPECT_EQ(js.find('\n'), std::string::npos) << js;
    EXPECT_EQ(js.find("<script"), std::string::npos) << js;
    // No styling to render with: the text as STRING prints it.
    for (const char* tag : {"FIELD 3 STYLED.8047", "FIELD 3 STYLED.2001", "FIELD 3 STYLED", "FIELD 3 STYLED.x",
                            "FIELD 3 STYLED.LATE.8046", "FIELD 3 STYLED."})
        EXPECT_EQ(run(tag), "a&lt;b&gt;&amp;c") << tag;
    // No value, or an empty text: nothing.
    EXPECT_EQ(run("FIELD 999 STYLED.8046"), "");
}

// ---- numbers, colours, controls, geometry ----

TEST_F(Field, NumbersColoursAndGeometry) {
    PutLong(&s.form, 1, 255);
    PutText(&s.form, 2, 0, "42abc");
    PutLong(&s.form, 3, INT32_MIN);
    PutLong(&s.form, 4, int32_t(0xFF800000u));
    PutLong(&s.form, 5, int32_t(0xFFFFFFFFu));  // above 0xFFFFFF: the low byte is alpha
    PutShort(&s.form, 6, 12);
    PutShort(&s.form, 7, 0);
    PutLong(&s.form, 8, (20 << 16) | 16);
    PutRaw(&s.form, 9, Shorts({10, 20, 110, 5}));
    PutShort(&s.form, 10, 1);
    PutText(&s.form, 11, 0, "<b>");
    PutText(&s.form, 12, 0, "1h");
    PutRaw(&s.form, 13, Shorts({30, 40}));
    RunTable(this, {
        {"FIELD 1 NUMBER", "255"},
        {"FIELD 1 NUMBER,X", "FF"},
        {"FIELD 1 NUMBER,0x", "ff"},
        {"FIELD 2 NUMBER", "42"},
        {"FIELD 3 NUMBER", "-2147483648"},
        {"FIELD 3 NUMBER,u", "2147483648"},
        {"FIELD 999 NUMBER", "0"},
        {"FIELD 4 RGB", "#FF8000"},
        {"FIELD 4 RGB,R", "FF"},
        {"FIELD 4 RGB,RD", "255"},
        {"FIELD 4 RGB,a", "#FF800000"},
        {"FIELD 4 RGB,D", "16744448"},
        {"FIELD 5 RGB", "#FFFFFF"},
        {"FIELD 5 RGB,A", "FF"},
        {"FIELD 999 RGB", "#000000"},
        {"FIELD 11 RGB", "&lt;b&gt;"},
        {"FIELD 6 FONTSIZE", "12"},
        {"FIELD 7 FONTSIZE", "10"},
        {"FIELD 10 CHECKBOX", "X"},
        {"FIELD 7 CHECKBOX", " "},
        {"FIELD 999 CHECKBOX", ""},
        {"FIELD 11 CHECKBOX", "&lt;b&gt;"},
        {"FIELD 8 POINT", "(16, 20)"},
        {"FIELD 8 POINT.V", "20"},
        {"FIELD 8 POINTX", "16"},
        {"FIELD 13 POINT", "(40, 30)"},
        {"FIELD 999 POINT", ""},
        {"FIELD 9 RECT", "(10, 20, 110, 5)"},
        {"FIELD 9 RECT.W", "15"},
        {"FIELD 9 RECT.H", "100"},
        {"FIELD 9 RECTL", "20"},
        {"FIELD 13 RECT", ""},  // four bytes are no rectangle
        {"FIELD 12 DURATION", "1h"},
        {"FIELD 11 DURATION", "&lt;b&gt;"},
    });
    // A browser's request: font sizes from points to pixels of 96 per inch.
    s.reqHeaders.Set("User-Agent", "test");
    RunTable(this, {
        {"FIELD 6 FONTSIZE", "9"},
        {"FIELD 7 FONTSIZE", "8"},
    });
}

TEST_F(Field, ChoiceListsFromTheTemplate) {
    PutLong(&s.form, 1, 1);
    PutLong(&s.form, 2, 2);
    PutLong(&s.form, 7, 7);
    PutLong(&s.form, 3, int32_t(0xFF0000FFu));
    s.templateVars.SetVar("want", "7");
    RunTable(this, {
        {"FIELD 1 IF \"0=no,1=yes\"", "yes"},
        {"FIELD 2 IF \"0=no,1=yes\"", ""},
        {"FIELD 1 LIST \"0=no,1=Tom & 'Jerry'\"", "Tom &amp; &#39;Jerry&#39;"},
        {"FIELD 1 IF \"0=no,1=Tom & Jerry\"", "Tom & Jerry"},
        {"FIELD 1 LIST \"0x1=hex\"", "hex"},
        {"FIELD 3 LIST \"#00FF00=green,#FF0000=red\"", "red"},
        {"FIELD 7 IF \"$want=seven\"", "seven"},
        {"FIELD 1 NLIST \"1=one,2=two\" 1 %ld", "one"},
        {"FIELD 7 NLIST \"1=one,2=two\" 1 %ld", "7"},
        {"FIELD 7 NLIST \"1=one,2=two\" 1", ""},
        {"FIELD 7 NLIST \"1=one\" 2 [%03d]", "[003]"},
        // A format that names text to print gets no argument to read.
        {"FIELD 7 NLIST \"1=one\" 1 %s%s%n", ""},
        {"FIELD 7 NLIST \"1=one\" 1 %d&'", "7&amp;&#39;"},
    });
}

// ---- the value sources and the options ----

// The calendar form that a calendar page fills before its template runs: CAL.id, CAL.NDX.n,
// FIELD-COUNT CAL, and plain ids that the object's own form does not hold (BASE. never reads it).
TEST_F(Field, TheCalendarFormOfACalendarPage) {
    PutLong(&s.calendarFields, 1400, 3600);
    PutText(&s.calendarFields, 5750, 0, "Standup <b>&amp;</b>");
    PutText(&s.calendarFields, 5750, 1, "Review");
    PutText(&s.calendarFields, 5751, 0, "");
    PutText(&s.form, 1001, 0, "The object's own");
    PutText(&s.calendarFields, 1001, 0, "the calendar's");
    RunTable(this, {
        {"FIELD CAL.1400", "3600"},
        {"FIELD CAL.1400 NUMBER,X", "E10"},
        {"FIELD CAL.5750", "Standup &lt;b&gt;&amp;amp;&lt;/b&gt;"},
        {"FIELD CAL.5750.1", "Review"},
        {"FIELD CAL.5750.2 EXISTS", "0"},
        {"FIELD CAL.5751 EXISTS", "1"},
        {"FIELD CAL.5751", ""},
        {"FIELD CAL.NDX.0", "the calendar&#39;s"},  // the form in the order of its ids
        {"FIELD CAL.NDX.1 ID", "1400"},
        {"FIELD CAL.NDX.2 INDEX", "0"},
        {"FIELD CAL.NDX.99", ""},
        {"FIELD CAL.NDX.-1", ""},
        {"FIELD CAL.x", ""},
        {"FIELD CAL.", ""},
        {"FIELD CAL.9999 EXISTS", "0"},
        {"FIELD 1400", "3600"},
        {"FIELD 5750.1", "Review"},
        {"FIELD BASE.1400 EXISTS", "0"},
        {"FIELD 1001", "The object&#39;s own"},  // the object's form first
        {"FIELD-COUNT CAL", "5"},
        {"FIELD-COUNT CAL.5750", "2"},
        {"FIELD-COUNT CAL.1234", "0"},
        {"FIELD-COUNT 5750", "2"},
        {"FIELD-COUNT 1001", "2"},  // the object's form and the calendar's together
        {"FIELD-COUNT BASE.1001", "1"},
    });
}

TEST_F(Field, SourcesOptionsAndDefaults) {
    PutText(&s.form, 8010, 0, "Subject of the page");
    PutText(&s.form, 8010, 1, "second");
    PutText(&s.form, 8010, 3, "fourth");
    PutText(&s.prefs, 5100, 0, "user's <pref>");
    PutLong(&s.prefs, 5101, 5);
    PutText(&s.profile, 7001, 0, "profile text");
    s.templateVars.SetVar("i", "3");
    RunTable(this, {
        {"FIELD 8010", "Subject of the page"},
        {"FIELD BASE.8010", "Subject of the page"},
        {"FIELD 8010.1", "second"},
        {"FIELD 8010.i", "fourth"},
        {"FIELD 8010 EXISTS", "1"},
        {"FIELD 8011 EXISTS", "0"},
        {"FIELD abc EXISTS", "0"},
        {"FIELD NDX.1", "second"},
        {"FIELD NDX.1 INDEX", "1"},
        {"FIELD NDX.3 EXISTS", "0"},
        {"FIELD NDX.-1 EXISTS", "0"},
        {"FIELD USERPREF.5100", "user&#39;s &lt;pref&gt;"},
        {"FIELD USERPREF.NDX.1 NUMBER", "5"},
        {"FIELD USERPREF.NDX.1 ID", "5101"},
        {"FIELD SESS.7001", "profile text"},
        {"FIELD SESS.x EXISTS", "0"},
        {"FIELD LANG.12 EXISTS", "1"},  // a resource is always a value, empty when missing
        {"FIELD LANG.CMD.x", ""},
        {"FIELD 8011 DEFAULT=none STRING", "none"},
        {"FIELD 8010 DEFAULT=none STRING", "Subject of the page"},
        {"FIELD 8011 DEFAULT=\"two & words\" STRING", "two &amp; words"},
        {"FIELD 8011 DEFAULT ID", "-1"},
        {"FIELD 8010 DEFAULT ID", "8010"},
        {"FIELD-COUNT 8010", "3"},
        {"FIELD-COUNT BASE.8010", "3"},
        {"FIELD-COUNT BASE", "3"},
        {"FIELD-COUNT USERPREF", "2"},
        {"FIELD-COUNT SESS", "1"},
        {"FIELD-COUNT 9999", "0"},
    });
}

// Classes, choice lists, formats and texts of a form (20) in the resources of the default
// language, for the page of an object of that form.
TEST_F(Field, ResourcesGiveClassesListsAndTexts) {
    auto strings = std::make_shared<HTTPLanguageStrings>();
    auto item = [&](int32_t field, int32_t property, HTTPResourceItem value) {
        strings->items[{20u, field, property}] = value;
    };
    const HTTPResourceItem lowMediumHigh{false, 0, "Low;Medium;High=5", 65001};
    item(1001, 250, {true, 28, "", 0});  // a choice: shown by LIST, default in property 11
    item(1001, 10, lowMediumHigh);
    item(1001, 11, {true, 5, "", 0});
    item(1002, 250, {true, 17, "", 0});  // a text: shown by STRING, default in property 9
    item(1002, 9, {false, 0, "default <text>", 65001});
    item(1003, 10, {false, 0, "Small;Large", 65001});
    item(1003, 20, {true, 10, "", 0});
    item(1003, 27, {false, 0, "%d units", 65001});
    item(1006, 10, lowMediumHigh);
    item(1010, 250, {true, 58, "", 0});  // a colour
    strings->lists[{300, 2}] = "Hello <world>";
    strings->singles[77] = "single";
    std::shared_ptr<const HTTPLanguageStrings> saved = HTTPGetLanguageStrings("");
    HTTPSetLanguageStrings("", strings);
    s.resources.Activate("");
    MLItem* page = TemplateDefaultItem(s);
    uint16_t savedForm = page->FormID;
    page->FormID = 20;

    PutLong(&s.form, 1001, 1);
    PutLong(&s.form, 1003, 1);
    PutLong(&s.form, 1004, 250);
    PutLong(&s.form, 1006, 3);
    PutLong(&s.form, 1010, int32_t(0x11223300));
    RunTable(this, {
        {"FIELD 1001 CLASS", "Medium"},
        {"FIELD 1001 CLASS.20.1001", "Medium"},
        // An empty list argument: the field's own choice list (a LIST needs an argument).
        {"FIELD 1001 LIST \"\"", "Medium"},
        {"FIELD 1006 LIST \"\"", "3"},  // no entry: the number
        {"FIELD 1010 CLASS", "#112233"},
        {"FIELD 1002 CLASS", "default &lt;text&gt;"},  // no value: the class's default
        // No value: the class's default (5), in the class's form (LIST) over the field's own
        // list, which it does not have: the number.
        {"FIELD 1009 CLASS.20.1001", "5"},
        {"FIELD 1003 NUMFIELD", "Large"},
        {"FIELD 1004 NUMFIELD.1003", "25 units"},  // no entry: divided and formatted
        {"FIELD 1007 DEFAULT=FORM.1002.9 STRING", "default &lt;text&gt;"},
        {"FIELD 1007 DEFAULT=LANG.20.1002.9 STRING", "default &lt;text&gt;"},
        {"FIELD 1007 DEFAULT=LANG. STRING", ""},  // a reference without numbers: nothing
        {"FIELD LANG.300.2", "Hello &lt;world&gt;"},
        {"FIELD LANG.77", "single"},
        {"FIELD MGuf.20.1002.9", "default &lt;text&gt;"},
        {"FIELD FORM.1002.9", "default &lt;text&gt;"},
        {"FIELD LANG.1001.250 NUMBER", "0"},  // without the form mark: list 1001, string 250
        {"FIELD LANG.x", ""},
    });
    page->FormID = savedForm;
    HTTPSetLanguageStrings("", saved);
}

// In a list row the row's item answers, whatever index the name carries.
TEST_F(Field, ListRowReadsTheItemsRecords) {
    PutText(&s.form, 8010, 0, "the page's own");
    MLItem row;
    MLItem::Init(&row);
    row.Index = 4;
    const char subject[] = "Row <subject>";
    MLItem::SetFieldData(&row, 8010, 0, subject, strlen(subject));
    MLItem::SetFieldLong(&row, 12, -5);
    struct {
        const char* tag;
        const char* want;
    } rows[] = {
        {"FIELD 8010", "Row &lt;subject&gt;"},
        {"FIELD 8010.7", "Row &lt;subject&gt;"},
        {"FIELD 12 NUMBER", "-5"},
        {"FIELD 12 TYPE", "14"},
        {"FIELD 13 EXISTS", "0"},
    };
    for (const auto& r : rows) EXPECT_EQ(Run(std::string("<X-MG-") + r.tag + ">", &row), r.want) << r.tag;
}

// Values that lie about their length, and values at the limits, print as none or in full,
// encoded, never past their data.
TEST_F(Field, HostileAndExtremeValues) {
    std::string big(65536, '<');
    PutText(&s.form, 1, 0, big);
    PutRaw(&s.form, 2, std::string(65536, 'x'));
    std::string longText(2046, 'a');
    PutText(&s.form, 3, 0, longText + "\xC3\xA9" + "tail");
    // A text whose length says 100 bytes but which has no data block.
    FieldValue lying{};
    ClearFieldValue(&lying);
    lying.type = 100;
    lying.fieldID = 4;
    lying.dataLength = 100;
    PlaceFieldValue(&s.form, &lying);

    std::string encodedBig;
    for (size_t i = 0; i < big.size(); i++) encodedBig += "&lt;";
    EXPECT_EQ(Run("<X-MG-FIELD 1 STRING>"), encodedBig);
    EXPECT_EQ(Run("<X-MG-FIELD 1 LENGTH>"), "65536");
    EXPECT_EQ(Run("<X-MG-FIELD 2 LENGTH>"), "65536");
    EXPECT_EQ(Run("<X-MG-FIELD 2 BASE64>").size(), 65536u / 3 * 4 + 4);
    // The result buffer's limit cuts before the two-byte character, never through it.
    EXPECT_EQ(Run("<X-MG-FIELD 3 MLSTRING>"), longText);
    // Cut before an entity that would not fit whole.
    std::string mlBig = Run("<X-MG-FIELD 1 MLSTRING>");
    EXPECT_LE(mlBig.size(), 2047u);
    EXPECT_EQ(mlBig.size() % 4, 0u) << mlBig.substr(mlBig.size() - 8);
    for (const char* k : {"STRING", "LENGTH", "STRLEN", "BASE64", "CRC", "ESCAPED", "URLESCAPED", "RAWTYPE"})
        EXPECT_EQ(Run(std::string("<X-MG-FIELD 4 ") + k + ">"), std::string(strcmp(k, "LENGTH") && strcmp(k, "STRLEN") &&
                                                                                      strcmp(k, "CRC") ? "" : "0"))
            << k;
    EXPECT_EQ(Run("<X-MG-FIELD 4 EXISTS>"), "0");
}

// ---- URL-PARAMETER ----

class URLParameter : public Field {
  protected:
    void Query(const char* query) {
        std::string url = std::string("/page?") + query;
        s.pURLParser.reset(new CURLParser(url.c_str()));
        s.pURLArgs.reset(new CURLArgList);
        s.pURLArgs->Parse(query, 20000);  // as the request decoder keeps them
    }
};

TEST_F(URLParameter, RenderingsOfTheArguments) {
    Query("a=1&b=x%20y&d&n=-12&m=255&h=ff&big=-9223372036854775808&over=99999999999999999999999");
    RunTable(this, {
        {"URL-PARAMETER COUNT", "8"},
        {"URL-PARAMETER EXISTS", "1"},
        {"URL-PARAMETER b", "x%20y"},
        {"URL-PARAMETER b LITERAL", "x y"},
        {"URL-PARAMETER d EXISTS", "1"},
        {"URL-PARAMETER e EXISTS", "0"},
        {"URL-PARAMETER d", ""},
        {"URL-PARAMETER INDEX[1]", "x%20y"},
        {"URL-PARAMETER INDEX[1] NAME", "b"},
        {"URL-PARAMETER INDEX[8]", ""},
        {"URL-PARAMETER INDEX[-1] NAME", ""},
        {"URL-PARAMETER INDEX[0] LENGTH", "0"},
        {"URL-PARAMETER b LENGTH", "3"},
        {"URL-PARAMETER n NUMBER", "-12"},
        {"URL-PARAMETER m NUMBER,04x", "00ff"},
        {"URL-PARAMETER m NUMBER,X", "FF"},
        {"URL-PARAMETER h HEXNUMBER", "255"},
        {"URL-PARAMETER absent NUMBER", "0"},
        {"URL-PARAMETER big NUMBER", "-9223372036854775808"},
        {"URL-PARAMETER over NUMBER", "9223372036854775807"},
        {"URL-PARAMETER b ESCAPE", "x%20y"},
    });
    EXPECT_EQ(Run("<X-MG-URL-PARAMETER>").rfind("a=1&b=x%20y&d&n=-12", 0), 0u);
    // A letter beyond ASCII: text in the page's UTF-8, escapes of its UTF-8 bytes.
    Query("e=%C3%A9");
    RunTable(this, {
        {"URL-PARAMETER e LITERAL", "\xC3\xA9"},
        {"URL-PARAMETER e", "%C3%A9"},
        {"URL-PARAMETER e ESCAPE", "%C3%A9"},
    });
    // A date before 1904 reads as the date 0, as an absent value does.
    Query("old=1800-01-01T00:00:00");
    EXPECT_EQ(Run("<X-MG-URL-PARAMETER old DATE,%Y>"), Run("<X-MG-URL-PARAMETER none DATE,%Y>"));
}

TEST_F(URLParameter, InjectedTextComesOutEncoded) {
    Query("q=%3Csvg%20onload%3Dalert(1)%3E%3C/svg%3E&t=%22%20onmouseover%3D%22x&u=%27%3E");
    RunTable(this, {
        {"URL-PARAMETER q", "%3Csvg%20onload%3Dalert%281%29%3E%3C/svg%3E"},
        {"URL-PARAMETER q LITERAL", "&lt;svg onload=alert(1)&gt;&lt;/svg&gt;"},
        {"URL-PARAMETER q STRING", "&lt;svg onload=alert(1)&gt;&lt;/svg&gt;"},
        {"URL-PARAMETER q TRANSLATE", "&lt;svg onload=alert(1)&gt;&lt;/svg&gt;"},
        {"URL-PARAMETER q MLESCAPE", "&lt;svg onload=alert(1)&gt;&lt;/svg&gt;"},
        {"URL-PARAMETER q RAW", "&lt;svg onload=alert(1)&gt;&lt;/svg&gt;"},
        {"URL-PARAMETER q ESCAPE", "%3Csvg%20onload=alert%281%29%3E%3C/svg%3E"},
        {"URL-PARAMETER t LITERAL", "&quot; onmouseover=&quot;x"},
        {"URL-PARAMETER t", "%22%20onmouseover%3D%22x"},
        {"URL-PARAMETER u STRING", "&#39;&gt;"},
        {"URL-PARAMETER INDEX[0] NAME LITERAL", "q"},
    });
    // The bytes as they came only for a trusted template that asks for them.
    RunTable(this, {{"URL-PARAMETER q RAW", "<svg onload=alert(1)></svg>"}}, 1);
}

TEST_F(URLParameter, TargetURLStaysOnThisServer) {
    struct {
        const char* query;
        const char* want;
    } rows[] = {
        {"TargetURL=/Login/Mailbox/", "/Login/Mailbox/"},
        {"TargetURL=/", "/"},
        {"TargetURL=/a%22b", "/a&quot;b"},
        {"TargetURL=https://evil.example/", ""},
        {"TargetURL=//evil.example/", ""},
        {"TargetURL=/%5Cevil.example/", ""},
        {"TargetURL=javascript:alert(1)", ""},
        {"TargetURL=%0D%0A/x", ""},
        {"TargetURL=Mailbox", ""},
    };
    for (const auto& r : rows) {
        Query(r.query);
        EXPECT_EQ(Run("<X-MG-URL-PARAMETER TargetURL>"), r.want) << r.query;
    }
}

TEST_F(URLParameter, LongAndManyArguments) {
    std::string query = "v=" + std::string(8192, 'x') + "%26";
    for (int i = 0; i < 1000; i++) query += "&same=" + std::to_string(i);
    Query(query.c_str());
    EXPECT_EQ(Run("<X-MG-URL-PARAMETER COUNT>"), "1001");
    EXPECT_EQ(Run("<X-MG-URL-PARAMETER same>"), "0");
    EXPECT_EQ(Run("<X-MG-URL-PARAMETER INDEX[1000]>"), "999");
    EXPECT_EQ(Run("<X-MG-URL-PARAMETER v LENGTH>"), "8193");
    EXPECT_EQ(Run("<X-MG-URL-PARAMETER v LITERAL>"), std::string(2047, 'x'));
    EXPECT_LE(Run("<X-MG-URL-PARAMETER>").size(), 2047u);
    // Without arguments at all.
    s.pURLArgs.reset();
    s.pURLParser.reset(new CURLParser("/page?"));
    RunTable(this, {
        {"URL-PARAMETER EXISTS", "0"},
        {"URL-PARAMETER COUNT", "0"},
        {"URL-PARAMETER a EXISTS", "0"},
        {"URL-PARAMETER a NUMBER", "0"},
        {"URL-PARAMETER a", ""},
        {"URL-PARAMETER", ""},
    });
}

}  // namespace
