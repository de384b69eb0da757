// Style values, style sheets and CSS declarations of the HTML reader.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "doc/cssparser.h"
#include "doc/htmlparser.h"
#include "doc_html_recorder.h"

using doctest::HtmlReadRun;

namespace {

// Shared by LogLine and the dump test. LogLine is a free function whose signature has no room for
// a caller's object, so its output has to land in a global. Entries pile up across calls, hence a
// test clears it before it starts logging.
std::vector<std::string> gLog;
// Formats one message and appends it as one entry. A null format is dropped before va_start, and
// vsnprintf cuts a message at 511 characters plus the terminator, so longer text is shortened
// rather than overrunning the buffer.
void LogLine(int32_t, const char* fmt, ...) {
    if (!fmt) return;
    char b[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    gLog.emplace_back(b);
}

// The rule list as "selector: name=value; ..." lines.
std::string Rules(const tCSSRuleList& l) {
    // Rules and properties are walked in list order, so the expected strings also pin the order in
    // which the parser links them. A selector list such as "h1, h2" shows up as two separate
    // lines.
    std::string s;
    for (const tCSSRule* r = l.first; r; r = r->next) {
        s += std::string(r->selector) + ":";
        for (const tCSSProperty* p = r->properties; p; p = p->next) {
            s += std::string(" ") + CSSPropertyName(p->code) + "=";
            // Text wins over the number when a property has both. Numbers print in decimal, so a
            // colour appears as its packed value: red, 0xFF000000, reads 4278190080.
            s += p->text ? p->text : std::to_string(p->number);
        }
        s += "\n";
    }
    return s;
}

// Parses one sheet into its own rule list and keeps the outcome for the test. The list is declared
// before the parser that is given its address, so it is built first and destroyed last.
struct Sheet {
    explicit Sheet(const std::string& text) {
        css.Init(&rules, nullptr);
        // Parse takes a writable, null-terminated buffer, so it works on a copy and the caller's
        // string stays intact for the comparison below.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        status = css.Parse(buf.data());
        // Building the string stops at the first null, so a terminator the parser wrote into the
        // buffer and left there would shorten it and make this false, as would any other changed
        // character.
        restored = std::string(buf.data()) == text;
    }
    tCSSRuleList rules;
    tCSSParser css;
    int32_t status = 0;
    bool restored = false;
};

}  // namespace

// Pixels become points at three quarters, so 12px gives 9, but the size in front of a slash is
// taken as it stands: 14px/20px gives 14. Percent and em scale the base (150% of 12 is 18). Zero
// and unknown words fall back to the base, and the unknown unit in 3cm is ignored, leaving 3.
TEST(HTMLStyleValues, FontSizes) {
    HtmlReadRun r;
    const struct {
        const char* text;
        int base, want;
    } cases[] = {{"12px", 12, 9},       {"150%", 12, 18}, {"larger", 12, 14}, {"0", 12, 12},
                 {"bigger", 12, 12},    {"14px/20px", 12, 14}, {"x-large", 12, 17}, {"smaller", 10, 8},
                 {"1.5em", 12, 18},     {"10pt", 12, 10},  {"inherit", 9, 9},   {"3cm", 12, 3}};
    for (const auto& c : cases) EXPECT_EQ(c.want, r.p.ParseFontSize(c.text, c.base)) << c.text;
}

// Unlike font sizes, pixels are not scaled here: 8px stays 8. Percentages round to nearest with
// halves going up, so 33% of 10 (3.3) gives 3 and 50% of 5 (2.5) gives 3. Null text gives 0.
TEST(HTMLStyleValues, Lengths) {
    HtmlReadRun r;
    const struct {
        const char* text;
        int base, want;
    } cases[] = {{"2em", 12, 24}, {"10pt", 12, 12}, {"33%", 10, 3}, {"50%", 5, 3}, {"7cm", 12, 7}, {"15", 1, 15},
                 {"8px", 1, 8},   {"1in", 1, 72}};
    for (const auto& c : cases) EXPECT_EQ(c.want, r.p.ParseLength(c.text, c.base)) << c.text;
    EXPECT_EQ(0, r.p.ParseLength(nullptr, 5));
}

// Colours are packed as 0xRRGGBB00 with the low byte zero. Percentages truncate (50% of 255 is
// 127, 7F) and components above 255 are clamped. Three digits are doubled, while four digits
// without a hash are right-aligned, so abcd reads as 00ABCD. Unreadable or null text gives 0, the
// same value as black, so a caller cannot tell the two apart.
TEST(HTMLStyleValues, Colours) {
    const struct {
        const char* text;
        uint32_t want;
    } cases[] = {{"rgb(100%, 0%, 50%)", 0xFF007F00u}, {"rgb(300,0,0)", 0xFF000000u}, {"#abc", 0xAABBCC00u},
                 {"abcd", 0x00ABCD00u},              {"Beige", 0xF5F5DC00u},       {"nonsense", 0},
                 {"'red'", 0xFF000000u},             {"#102030 extra", 0x10203000u}, {"rgb(1,2)", 0},
                 {"transparent", 0xFFFFFF00u},       {"DarkSlateGray", 0x2F4F4F00u}, {nullptr, 0}};
    for (const auto& c : cases) EXPECT_EQ(c.want, HTMLParser::ParseColour(c.text)) << (c.text ? c.text : "null");
}

// The order of calls matters, since new names take the next free index: Arial gets 16 and Verdana
// 17. "Arial Black" finds the stored "Arial" by prefix and adds nothing. FindOrAddFont ignores
// case, whereas FindFont does not. An index out of range reads as the Default entry.
TEST(HTMLStyleValues, Fonts) {
    HtmlReadRun r;
    EXPECT_EQ(16, r.p.FindOrAddFont("Arial"));
    EXPECT_EQ(16, r.p.FindOrAddFont("Arial Black"));
    EXPECT_EQ(13, r.p.FindOrAddFont("courier new"));
    EXPECT_EQ(2, r.p.FindOrAddFont("Default"));
    EXPECT_EQ(-1, r.p.FindFont("courier"));
    EXPECT_EQ(13, r.p.FindFont("Courier"));
    EXPECT_EQ(17, r.p.FindOrAddFont("Verdana"));
    EXPECT_STREQ("Verdana", r.p.GetFontEntry(17).name);
    EXPECT_STREQ("Default", r.p.GetFontEntry(99).name);
    // Names are matched by prefix, so none of these begins another.
    for (int i = 0; i < 30; ++i) EXPECT_EQ(18 + i, r.p.FindOrAddFont((std::string("Face") + char('A' + i)).c_str()));
    // The thirty faces above filled indexes 18 to 47. With the table full, a new name gets -1 and
    // no existing entry is replaced.
    EXPECT_EQ(-1, r.p.FindOrAddFont("OneTooMany"));
}

// Setting a light text colour leaves a black background value without marking it as set. Pure
// white also reports "Invisible"; DDDDDD gets the same background but no event. In the other
// direction, a dark background turns the text white and does count as set.
TEST(HTMLStyleValues, ColourContrast) {
    HtmlReadRun r;
    tHTMLStyle s;
    r.p.SetColour(0xFFFFFF00u, &s);
    EXPECT_EQ(0u, s.bgColour);
    EXPECT_EQ(0u, s.bgSet);
    EXPECT_EQ("Invisible", r.rec.ev.back());
    tHTMLStyle t;
    const size_t before = r.rec.ev.size();
    r.p.SetColour(0xDDDDDD00u, &t);
    EXPECT_EQ(0u, t.bgColour);
    EXPECT_EQ(before, r.rec.ev.size());
    tHTMLStyle u;
    r.p.SetBackgroundColour(0x00008000u, &u);
    EXPECT_EQ(0xFFFFFF00u, u.colour);
    EXPECT_EQ(1u, u.bgSet);
}

TEST(CSSSheets, BuiltInSheetDump) {
    HtmlReadRun r;
    gLog.clear();
    tCSSParser css;
    // Init attaches the parser to the rule list the reader already holds, so Dump lists the
    // built-in rules without anything being parsed here. A rule yields one heading entry and one
    // entry per property.
    css.Init(r.p.styleSheet, LogLine);
    css.Dump();
    const std::vector<std::string> want = {"rule #1: selector='OL', pattern='(NULL)'", "  prop=padding-left, value=36px",
                                           "rule #2: selector='UL', pattern='(NULL)'", "  prop=padding-left, value=36px",
                                           "rule #3: selector='DD', pattern='(NULL)'", "  prop=padding-left, value=3em"};
    EXPECT_EQ(want, gLog);
}

// Status -1 stops the parse but keeps the rules finished before it, as the "div > p" case shows.
// Status 0 does not mean that everything was understood: an unknown property ends its block early,
// and declarations after it are lost. Property names may be shortened ("col" is color) but not
// misspelt ("colour"), and a media block for print is skipped whole.
TEST(CSSSheets, ParseTable) {
    const struct {
        const char* sheet;
        int32_t status;
        const char* rules;
    } cases[] = {
        {"h1, h2 { color: #ff0000 }", 0, "h1: color=4278190080\nh2: color=4278190080\n"},
        {"div p { margin: 0 }", 0, "div: margin=0\np: margin=0\n"},
        {"p { color: red } div > p { margin: 0 }", -1, "p: color=4278190080\n"},
        {"a[href] { }", -1, ""},
        {"div .x { }", -1, ""},
        {"ul #y { }", -1, ""},
        {"@media print { p { color: red } } p { color: blue }", 0, "p: color=65280\n"},
        {"<!-- p { color: red } -->", 0, "p: color=4278190080\n"},
        {"p { color: red } // -->", 0, "p: color=4278190080\n"},
        {"p { /* note */ color: red } h1 { color: blue }", 0, ""},
        {"p { -webkit-x: 1; color: red }", 0, ""},
        {"p { color: red; ; font-weight: bold }", 0, "p: color=4278190080\n"},
        {"p { colour: red }", 0, ""},
        {"p { col: red }", 0, "p: color=4278190080\n"},
        {"p { color: ; font-weight: bold }", 0, "p: font-weight=bold\n"},
        {"p { font-family: 'Segoe UI', Arial }", 0, "p: font-family=Segoe UI, Arial\n"},
        {"p { font: 'x' 10pt }", 0, "p: font='x' 10pt\n"},
        {"p { background: url(a.gif) red }", 0, "p: background=url(a.gif) red\n"},
        {"p { }", 0, ""},
        {"@import url(x)", 0, ""},
        {"P.Intro { color: red } .intro { color: blue }", 0, "P.Intro: color=4278190080\n.intro: color=65280\n"},
    };
    for (const auto& c : cases) {
        Sheet s(c.sheet);
        EXPECT_EQ(c.status, s.status) << c.sheet;
        EXPECT_EQ(c.rules, Rules(s.rules)) << c.sheet;
        // Checked for failing sheets too: the text must come back unchanged whichever way Parse
        // returns.
        EXPECT_TRUE(s.restored) << c.sheet;
    }
}

// Ties the decimal values in the table above to colours: 4278190080 is 0xFF000000 and 65280 is
// 0x0000FF00.
TEST(CSSSheets, RedAndBlueAreTheirColours) {
    EXPECT_EQ(0xFF000000u, HTMLParser::ParseColour("red"));
    EXPECT_EQ(0x0000FF00u, HTMLParser::ParseColour("blue"));
}

// Pins the limit from both sides. A comment standing where a rule could start counts as an attempt
// that yields no rule; the hundredth ends the parse with -1 before the real rule is reached, while
// 99 still let it through.
TEST(CSSSheets, HundredEmptyAttemptsStopTheParse) {
    std::string sheet;
    for (int i = 0; i < 100; ++i) sheet += " /* c */";
    sheet += " p { color: red }";
    Sheet s(sheet);
    EXPECT_EQ(-1, s.status);
    EXPECT_EQ("", Rules(s.rules));
    std::string fewer;
    for (int i = 0; i < 99; ++i) fewer += " /* c */";
    fewer += " p { color: red }";
    Sheet t(fewer);
    EXPECT_EQ(0, t.status);
    EXPECT_EQ("p: color=4278190080\n", Rules(t.rules));
}

TEST(CSSSheets, ManyRulesAreBounded) {
    std::string sheet;
    // Counting from 100000 keeps the colour at six digits for all thousand rules, so none is read
    // in the short form.
    for (int i = 0; i < 1000; ++i) sheet += ".c" + std::to_string(i) + " { color: #" + std::to_string(100000 + i) + " }\n";
    Sheet s(sheet);
    EXPECT_EQ(0, s.status);
    int n = 0;
    for (const tCSSRule* r = s.rules.first; r; r = r->next) ++n;
    EXPECT_EQ(1000, n);
    ASSERT_NE(nullptr, s.rules.FindForClass("div", "c999"));
}

// The order of preference is element with class, then class alone, then element. "DIV" with intro
// therefore gets blue from .intro, not the green of div. The class attribute is compared as one
// whole name without regard to case, so "intro other" matches nothing, and there is no fallback to
// the div rule unless the class is null.
TEST(CSSSheets, Lookups) {
    Sheet s("P.Intro { color: red } .intro { color: blue } div { color: green }");
    ASSERT_NE(nullptr, s.rules.FindForClass("p", "intro"));
    EXPECT_EQ(0xFF000000u, s.rules.FindForClass("p", "intro")->number);
    EXPECT_EQ(0x0000FF00u, s.rules.FindForClass("DIV", "intro")->number);
    EXPECT_EQ(nullptr, s.rules.FindForClass("div", "intro other"));
    EXPECT_EQ(0x00800000u, s.rules.FindForClass("div", nullptr)->number);
    EXPECT_EQ(nullptr, s.rules.Find(nullptr));
    // Property names match by prefix over the given length, and 0 means not found. Border styles
    // need the whole word, in any case.
    EXPECT_EQ(16, CSSLookupProperty("col", 3));
    EXPECT_EQ(7, CSSLookupProperty("border-l", 8));
    EXPECT_EQ(0, CSSLookupProperty("colour", 6));
    EXPECT_STREQ("???", CSSPropertyName(0));
    EXPECT_EQ(5, CSSBorderStyleCode("SOLID"));
    EXPECT_EQ(0, CSSBorderStyleCode("solidly"));
}

// The getters capture nothing, so they convert to plain function pointers. The face value is a set
// of bits: 1 bold, 2 italic or oblique, 4 underline, which makes bold italic 3. Percentage widths
// are held in tenths, so 50% is 500. A negative margin is cut to 0. An unknown first family is
// added at 16 even when a known one follows it.
TEST(CSSDeclarations, Table) {
    struct Case {
        const char* decl;
        std::string (*get)(const tHTMLStyle&, const tHTMLBoxStyle&);
        const char* want;
    };
    auto face = [](const tHTMLStyle& s, const tHTMLBoxStyle&) { return std::to_string(s.face); };
    const std::vector<Case> cases = {
        {"font: bold italic 14px/20px Arial",
         [](const tHTMLStyle& s, const tHTMLBoxStyle&) {
             return std::to_string(s.face) + " " + std::to_string(s.size) + " " + std::to_string(s.lineSpacing) + " " +
                    std::to_string(s.font);
         },
         "3 14 20 16"},
        {"text-decoration: underline", face, "4"},
        {"text-decoration: none", face, "0"},
        {"border: 2px solid red",
         [](const tHTMLStyle&, const tHTMLBoxStyle& b) {
             char t[64];
             std::snprintf(t, sizeof t, "%d %d %d %08X", b.border, b.borderH, b.borderV, b.borderColour);
             return std::string(t);
         },
         "2 2 2 FF000000"},
        {"border: 1px 3px",
         [](const tHTMLStyle&, const tHTMLBoxStyle& b) {
             return std::to_string(b.border) + " " + std::to_string(b.borderH) + " " + std::to_string(b.borderV);
         },
         "1 3 3"},
        {"width: 50%", [](const tHTMLStyle&, const tHTMLBoxStyle& b) { return std::to_string(b.widthPct); }, "500"},
        {"width: 200", [](const tHTMLStyle&, const tHTMLBoxStyle& b) { return std::to_string(b.widthPx); }, "200"},
        {"font: 12px", [](const tHTMLStyle& s, const tHTMLBoxStyle&) {
             return std::to_string(s.font) + " " + std::to_string(s.size);
         }, "11 9"},
        {"font: 12px Arial", [](const tHTMLStyle& s, const tHTMLBoxStyle&) { return std::to_string(s.font); }, "16"},
        {"float: right", [](const tHTMLStyle& s, const tHTMLBoxStyle& b) {
             return std::to_string(s.justification) + " " + std::to_string(b.floating);
         }, "-1 1"},
        {"margin-top: -5px", [](const tHTMLStyle& s, const tHTMLBoxStyle&) {
             return std::to_string(s.marginTop) + " " + std::to_string(s.paraSpacing);
         }, "0 0"},
        {"margin: 5px 10px", [](const tHTMLStyle& s, const tHTMLBoxStyle&) {
             return std::to_string(s.marginLeft) + " " + std::to_string(s.marginRight) + " " +
                    std::to_string(s.marginTop) + " " + std::to_string(s.marginBottom);
         }, "10 10 5 5"},
        {"font-weight: 700", face, "1"},
        {"font-style: oblique", face, "2"},
        {"text-align: center", [](const tHTMLStyle& s, const tHTMLBoxStyle&) { return std::to_string(s.justification); },
         "1"},
        {"vertical-align: text-bottom", [](const tHTMLStyle&, const tHTMLBoxStyle& b) { return std::to_string(b.vAlign); },
         "1"},
        {"visibility: hidden", [](const tHTMLStyle&, const tHTMLBoxStyle& b) { return std::to_string(b.visible); }, "0"},
        {"page-break-after: always",
         [](const tHTMLStyle&, const tHTMLBoxStyle& b) { return std::to_string(b.pageBreakAfter); }, "1"},
        {"padding-left: 2em", [](const tHTMLStyle& s, const tHTMLBoxStyle&) { return std::to_string(s.leftIndent); },
         "24"},
        {"font-family: Foo, Courier", [](const tHTMLStyle& s, const tHTMLBoxStyle&) { return std::to_string(s.font); },
         "16"},
    };
    for (const auto& c : cases) {
        // A fresh reader per case keeps the font table at its starting state; otherwise Foo would
        // not get index 16 after Arial had taken it.
        HtmlReadRun r;
        tHTMLStyle s;
        tHTMLBoxStyle b;
        std::string text = c.decl;
        tCSSParser css;
        // A single declaration needs no rule list, so both arguments may be null. The property
        // list returned belongs to the caller and is freed once it has been applied.
        css.Init(nullptr, nullptr);
        char* cur = text.data();
        tCSSProperty* p = css.ParseDeclaration(&cur);
        ASSERT_NE(nullptr, p) << c.decl;
        r.p.ApplyCSSDeclarations(p, &s, &b);
        CSSFreeProperty(p);
        EXPECT_EQ(c.want, c.get(s, b)) << c.decl;
    }
}

// List settings go to the reader's listState, not to the style, and a null box style is accepted.
// Bullet and number style are separate fields: the square (9632, U+25A0) is still there after
// upper-roman has set 'I'.
TEST(CSSDeclarations, ListStates) {
    HtmlReadRun r;
    std::string a = "list-style-type: square", b = "list-style-type: upper-roman";
    tCSSParser css;
    css.Init(nullptr, nullptr);
    tHTMLStyle s;
    for (std::string* t : {&a, &b}) {
        char* cur = t->data();
        tCSSProperty* p = css.ParseDeclaration(&cur);
        r.p.ApplyCSSDeclarations(p, &s, nullptr);
        CSSFreeProperty(p);
    }
    EXPECT_EQ(9632, r.p.listState.bullet);
    EXPECT_EQ('I', r.p.listState.numberStyle);
}

TEST(CSSDeclarations, ClassRulesOfListsAddToTheInheritedMargin) {
    HtmlReadRun r;
    ASSERT_EQ(0, r.Read("<style>UL.x { margin-left: 10px } P.x { margin-left: 10px }</style>"));
    tHTMLAttrList attrs;
    ASSERT_EQ(0, attrs.Parse("class=x", nullptr));
    tHTMLStyle base, out;
    base.marginLeft = 20;
    // ApplyStyleRules is called directly rather than from a tag being read, so the start-tag flag
    // is set by hand.
    r.p.isStartTag = 1;
    r.p.ApplyStyleRules("UL", &attrs, &base, &out, nullptr);
    // For UL the rule's 10 is added to the inherited 20. For P it replaces the margin, giving 10
    // even though out still held 30 from the first call.
    EXPECT_EQ(30, out.marginLeft);
    r.p.ApplyStyleRules("P", &attrs, &base, &out, nullptr);
    EXPECT_EQ(10, out.marginLeft);
}

// Face 3 is bold plus italic, and the stray end tag brings it back to 1, so bold stays in force
// for the y. The tag also breaks the line, which is the \r in front of it.
TEST(CSSDeclarations, DivEndRestoresTheStyleOfTheLastUnclosedStart) {
    HtmlReadRun r;
    ASSERT_EQ(0, r.Read("<b><i>x</div>y"));
    // The DIV end tag pops the level the I start tag pushed.
    EXPECT_EQ("Face 1 | Face 3 | \"x\" | Face 1 | \"\ry\"", r.rec.Joined());
}
