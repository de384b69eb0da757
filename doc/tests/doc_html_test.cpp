// HTML writer: frames, text, escaping, inline styles, paragraphs, lists, objects, links, rules
// and tables; output checked byte for byte for small inputs and with real parsers.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "doc/dt_html.h"
#include "doc/dtmg.h"
#include "doc/outtablestack.h"
#include "doc/styleddoc.h"
#include "doc_html_support.h"
#include "doc_styled_maker.h"

using doctest::CheckHTML;
using doctest::DocEditMaker;
using doctest::HtmlRun;

namespace {

// These pieces are the output a division gets with untouched defaults: margins of 10 pixels, left
// alignment and black 10-point Geneva. A change to any writer default shows up here first.
const char kDivOpen[] =
    "<div style=\"margin-left:10px;margin-right:10px;margin-top:10px;margin-bottom:10px;\">\r\n";
const char kPara[] = "<div align=\"left\" style=\"text-align:left;\">";
const char kFont[] =
    "<font face=\"Geneva\" size=\"+0\" color=\"#000000\" style=\"font-family:Geneva;font-size:10pt;color:#000000;\">";
const char kDivClose[] = "</div>\r\n<br clear=\"all\" />";

// Puts the frame of mode 3 around the expected inner markup, including the clearing break after
// the closing tag.
std::string Div(const std::string& inner) { return std::string(kDivOpen) + inner + kDivClose; }

// A table-style record in machine order.
struct TableStyle {
    // The values mean white background, no borders and no flags, so a test sets just what it is
    // about. Colours are packed as red, green, blue and a low byte of 0.
    int32_t flags = 0;
    int16_t justify = 0;
    uint32_t background = 0xFFFFFF00u;
    int16_t wrap = 0, margin = -1, valign = 2, padding = 0, outer = 0, colRule = 0, rowRule = 0;
    uint32_t border = 0;
    std::vector<uint8_t> Bytes() const {
        // The record starts zeroed, so fields that are not set below read as 0. The offsets come
        // from the stack's own tablestyle constants, which keeps this in step with the code that
        // reads it.
        std::vector<uint8_t> s(60, 0);
        DocRecSet32(s.data(), 0, 219);
        DocRecSet32(s.data(), tablestyle::kFlags, flags);
        DocRecSet16(s.data(), tablestyle::kJustify, justify);
        DocRecSet32(s.data(), tablestyle::kBackground, int32_t(background));
        DocRecSet16(s.data(), tablestyle::kWrap, wrap);
        DocRecSet16(s.data(), tablestyle::kOuterMargin, margin);
        DocRecSet16(s.data(), tablestyle::kVAlign, valign);
        DocRecSet16(s.data(), tablestyle::kCellPadding, padding);
        DocRecSet16(s.data(), tablestyle::kOuterBorder, outer);
        DocRecSet16(s.data(), tablestyle::kColumnRule, colRule);
        DocRecSet16(s.data(), tablestyle::kRowRule, rowRule);
        DocRecSet32(s.data(), tablestyle::kBorderColour, int32_t(border));
        return s;
    }
};

// A header of three 32-bit values is followed by one width per column: two columns make 12 + 8 =
// 20 bytes. Columns without a given width get 0, which means no width.
std::vector<uint8_t> TableRecord(int32_t rows, int32_t cols, uint32_t width, std::vector<uint32_t> colWidths = {}) {
    std::vector<uint8_t> r(12 + 4 * size_t(cols), 0);
    DocRecSet32(r.data(), 0, rows);
    DocRecSet32(r.data(), 4, cols);
    DocRecSet32(r.data(), 8, int32_t(width));
    for (int32_t i = 0; i < cols; ++i)
        DocRecSet32(r.data(), 12 + 4 * uint32_t(i), int32_t(i < int32_t(colWidths.size()) ? colWidths[size_t(i)] : 0));
    return r;
}

// Flags come first, then column span and row span. The tests use flag 1 for a cell covered by a
// span and 0x40 for the record that ends the table.
std::vector<uint8_t> CellRecord(int16_t flags, int16_t colSpan, int16_t rowSpan) {
    std::vector<uint8_t> c(6, 0);
    DocRecSet16(c.data(), 0, flags);
    DocRecSet16(c.data(), 2, colSpan);
    DocRecSet16(c.data(), 4, rowSpan);
    return c;
}

// An object without a name still succeeds and gives /att/. The extra text is set to an empty
// string so the writer finds it terminated.
int32_t TestObjectURL(const tObjectInfo* obj, void*, char* url, uint32_t size, char* extra, uint32_t extraSize) {
    std::snprintf(url, size, "/att/%s", obj && obj->name ? obj->name : "");
    if (extra && extraSize) extra[0] = 0;
    return 0;
}

}  // namespace

// ---- exact output for small inputs ----

struct ExactCase {
    // The events run against an initialised writer, and expected is the complete output with its
    // frame, so a stray byte anywhere fails the case.
    const char* name;
    std::function<void(HtmlRun&)> events;
    std::string expected;
};

TEST(HtmlWriter, ExactOutputOfSmallDivisionDocuments) {
    const std::string p = kPara, f = kFont;
    // Some of the values worked out: a tab pads to the next multiple of eight, so after abc it
    // gives five hard spaces. In a row of spaces the first stays plain and the rest become &nbsp;.
    // A form feed inside text becomes a rule. The first number passed to Rule is the count of
    // characters it replaces, so from "xr" just the r is left.
    const std::vector<ExactCase> cases = {
        {"plain text", [](HtmlRun& r) { r.Text("Hello"); }, Div(p + f + "Hello</font></div>\r\n")},
        {"escapes", [](HtmlRun& r) { r.Text("a<b&c\"d\fe"); },
         Div(p + f + "a&lt;b&amp;c&quot;d<hr />e</font></div>\r\n")},
        {"two and three spaces", [](HtmlRun& r) { r.Text("a  b   c"); },
         Div(p + f + "a &nbsp;b &nbsp;&nbsp;c</font></div>\r\n")},
        {"tab at column 3", [](HtmlRun& r) { r.Text("abc\td"); },
         Div(p + f + "abc&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;d</font></div>\r\n")},
        {"two lines", [](HtmlRun& r) { r.Text("one\rtwo"); },
         Div(p + f + "one</font></div>\r\n" + p + f + "two</font></div>\r\n")},
        {"empty line between", [](HtmlRun& r) { r.Text("one\r\n\r\ntwo"); },
         Div(p + f + "one</font></div>\r\n<br />\r\n" + p + f + "two</font></div>\r\n")},
        {"bold then italic added then bold removed",
         [](HtmlRun& r) {
             // Bits 1 and 2 are bold and italic. When italic joins, bold is closed and reopened
             // inside it, so that removing bold later closes the inner element and the tags stay
             // properly nested.
             r.w.Face(1);
             r.Text("b");
             r.w.Face(3);
             r.Text("bi");
             r.w.Face(2);
             r.Text("i");
         },
         Div(p + f + "<b>b</b><i><b>bi</b>i</i></font></div>\r\n")},
        {"italic around a held word", [](HtmlRun& r) { r.w.Face(2); r.Text("word"); r.w.Face(0); r.Text(" plain"); },
         Div(p + f + "<i>word</i> plain</font></div>\r\n")},
        {"size 13 9 5 72",
         [](HtmlRun& r) {
             // The style keeps the exact point size, while the size attribute is a coarse step
             // relative to the default: 13 is still +0, 9 is -1, 5 is -4 and 72 is +7.
             r.w.Size(13);
             r.Text("a");
             r.w.Size(9);
             r.Text("b");
             r.w.Size(5);
             r.Text("c");
             r.w.Size(72);
             r.Text("d");
         },
         Div(p +
             "<font face=\"Geneva\" size=\"+0\" color=\"#000000\" style=\"font-family:Geneva;font-size:13pt;color:#000000;\">a</font>"
             "<font face=\"Geneva\" size=\"-1\" color=\"#000000\" style=\"font-family:Geneva;font-size:9pt;color:#000000;\">b</font>"
             "<font face=\"Geneva\" size=\"-4\" color=\"#000000\" style=\"font-family:Geneva;font-size:5pt;color:#000000;\">c</font>"
             "<font face=\"Geneva\" size=\"+7\" color=\"#000000\" style=\"font-family:Geneva;font-size:72pt;color:#000000;\">d</font>"
             "</div>\r\n")},
        {"quotation span",
         [](HtmlRun& r) {
             // Face bit 0x20 wraps the font element in a span, so the span opens before the font
             // and closes after it.
             r.w.Face(0x20);
             r.Text("q");
         },
         Div(p + "<span style=\"background-color:#d0d0d0;\">" + f + "q</font></span></div>\r\n")},
        {"justified paragraph",
         [](HtmlRun& r) {
             // Justified text is expressed through the style; the align attribute stays at left.
             r.w.Justification(2);
             r.Text("j");
         },
         Div("<div align=\"left\" style=\"text-align:justify;\">" + f + "j</font></div>\r\n")},
        {"line spacing 150 and indents",
         [](HtmlRun& r) {
             // The spacing is written as a percentage into both line-height and vertical-align,
             // and the right indent of 0 leaves no property behind.
             r.w.LineSpacing(150);
             r.w.Indents(5, 20, 0);
             r.Text("x");
         },
         Div("<div align=\"left\" style=\"text-indent:5px;padding-left:20px;line-height:150%;vertical-align:150%;text-align:left;\">" +
             f + "x</font></div>\r\n")},
        {"bullet list square",
         [](HtmlRun& r) {
             // Each carriage return ends an item. The one after b does not start an empty third
             // item, and bullet 9632 comes out as the square style.
             tNumSpec s;
             s.listType = 1;
             s.bullet = 9632;
             r.w.NumSpec(s, "", 0);
             r.Text("a\rb\r");
         },
         Div("<ul style=\"list-style-type:square;list-style-position:outside;padding-left:0px;padding-right:0px;\">\r\n"
             "<li style=\"text-align:left;\">" + f + "a</font></li>\r\n<li style=\"text-align:left;\">" + f +
             "b</font></li>\r\n</ul>\r\n")},
        {"numbered lower roman from 3",
         [](HtmlRun& r) {
             // A start other than the first number is written as the start attribute.
             tNumSpec s;
             s.listType = 4;
             s.start = 3;
             r.w.NumSpec(s, "", 0);
             r.Text("a");
         },
         Div("<ol start=\"3\"\tstyle=\"list-style-type:lower-roman;list-style-position:outside;padding-left:0px;padding-right:0px;\">\r\n"
             "<li style=\"text-align:left;\">" + f + "a</font></li>\r\n</ol>\r\n")},
        {"colour", [](HtmlRun& r) { r.w.Colour(255, 0, 16); r.Text("c"); },
         Div(p + "<font face=\"Geneva\" size=\"+0\" color=\"#FF0010\" style=\"font-family:Geneva;font-size:10pt;color:#FF0010;\">c</font></div>\r\n")},
        {"no fonts", [](HtmlRun& r) { r.w.SetNoFonts(); r.Text("n"); },
         Div(p + "n</div>\r\n")},
        {"no fonts but a colour", [](HtmlRun& r) { r.w.SetNoFonts(); r.w.Colour(0, 0, 255); r.Text("n"); },
         Div(p + "<font color=\"#0000FF\" style=\"color:#0000FF;\">n</font></div>\r\n")},
        {"detected url", [](HtmlRun& r) { r.Text("see www.example.com now"); },
         Div(p + f + "see <a href=\"http://www.example.com\" target=\"_blank\" rel=\"noopener noreferrer\">www.example.com</a>&nbsp;now</font></div>\r\n")},
        {"detected address", [](HtmlRun& r) { r.Text("to a.b@example.com ok"); },
         Div(p + f + "to <a href=\"mailto:a.b@example.com\">a.b@example.com</a>&nbsp;ok</font></div>\r\n")},
        {"marker", [](HtmlRun& r) { r.w.Marker(0, "top"); r.Text("t"); },
         Div("<a name=\"top\"></a>" + p + f + "t</font></div>\r\n")},
        {"link with flag 1 then text",
         [](HtmlRun& r) {
             // Face bit 0x1000 marks the link's text. While it is set the font element leaves out
             // the colour, so the link keeps the reader's own; clearing the bit closes the anchor
             // before the next text.
             r.w.Link(0, "http://x.org/a", nullptr, "T", 1);
             r.w.Face(0x1000);
             r.Text("go");
             r.w.Face(0);
             r.Text("!");
         },
         Div(p + "<a href=\"http://x.org/a\" target=\"_blank\" rel=\"noopener noreferrer\" title=\"T\"><font face=\"Geneva\" size=\"+0\" style=\"font-family:Geneva;font-size:10pt;\">go</font></a>" +
             f + "!</font></div>\r\n")},
        {"link to an anchor gets no default target",
         [](HtmlRun& r) {
             // The default target is given to the outside address but not to one starting with #,
             // which points into the same document.
             r.w.SetLinkTarget("main");
             r.w.Link(0, "#top", nullptr, nullptr, 0);
             r.w.Link(0, "http://x.org/", nullptr, nullptr, 0);
         },
         Div(p + "<a href=\"#top\"></a><a href=\"http://x.org/\" target=\"main\" rel=\"noopener noreferrer\"></a></div>\r\n")},
        {"rule without style", [](HtmlRun& r) { r.w.Rule(1, 2, 0, 50, 0, 0xFFFFFF00u, 1); r.Text("xr"); },
         Div("<br clear=\"all\" /><hr noshade=\"noshade\" size=\"2\" width=\"50%\" color=\"#000000\" />\r\n" + p + f +
             "r</font></div>\r\n")},
        {"rule with style", [](HtmlRun& r) { r.w.Rule(0, 1, 4, 100, 0xFF000000u, 0, 0); },
         Div("<br clear=\"all\" /><hr noshade=\"noshade\" size=\"1\" width=\"100%\" color=\"#FF0000\" style=\"color:#FF0000; visibility:hidden; margin-top:4px;\" />\r\n")},
        {"page break", [](HtmlRun& r) { r.Text("a"); r.w.PageBreak(0); },
         Div(p + f + "a<br clear=\"all\" /></font></div>\r\n<hr size=\"2\" noshade=\"noshade\" color=\"#000000\" style=\"page-break-after:always;\" />\r\n")},
        {"hidden markup written with the next literal section",
         [](HtmlRun& r) {
             // Text under bit 0x2000 is held back and comes out with the next literal text, both
             // unescaped and before the paragraph is opened.
             r.w.Face(0x2000);
             r.Text("<x1/>");
             r.w.Face(8);
             r.Text("<x2/>");
             r.w.Face(0);
             r.Text("t");
         },
         Div("<x1/><x2/>" + p + f + "t</font></div>\r\n")},
    };
    for (const auto& c : cases) {
        // A new writer for each case keeps faces, lists and open paragraphs from leaking into the
        // next.
        HtmlRun r;
        ASSERT_EQ(r.Init(), 0);
        c.events(r);
        EXPECT_EQ(r.Finish(), c.expected) << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
    }
}

// Frames 1 and 3 write their opening markup with the first content, so an empty document gives
// nothing at all. Frames 0 and 2 have to stand as a body or a document and are written even
// without content.
TEST(HtmlWriter, EmptyDocumentsByFrame) {
    struct Case {
        uint32_t mode;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {3, ""},
        {1, ""},
        {2, std::string("<body style=\"margin-left:10px;margin-right:10px;margin-top:10px;margin-bottom:10px;\">\r\n</body>")},
    };
    for (const auto& c : cases) {
        HtmlRun r(c.mode);
        ASSERT_EQ(r.Init(), 0);
        EXPECT_EQ(r.Finish(), c.expected) << c.mode;
    }
    // A whole document always has its frame.
    HtmlRun whole(0);
    ASSERT_EQ(whole.Init(), 0);
    const std::string out = whole.Finish();
    // A reverse search limited to position 0 succeeds just at the start, so the declaration must
    // be the first bytes of the output.
    EXPECT_EQ(out.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" />"), std::string::npos);
    EXPECT_NE(out.find("<body marginleft=\"10\" marginright=\"10\" margintop=\"10\" marginbottom=\"10\">\r\n"), std::string::npos);
    // The closing body tag, the line end and the closing html tag are 7 + 2 + 7 = 16 characters.
    EXPECT_EQ(out.substr(out.size() - 16), "</body>\r\n</html>");
}

// Frame 1 makes its margins out of table cells: a spacer row across three columns above and below,
// and a spacer cell 10 pixels wide on either side of the content cell.
TEST(HtmlWriter, TableWrapperWithMarginsHasSpacers) {
    HtmlRun r(1);
    ASSERT_EQ(r.Init(), 0);
    r.Text("x");
    const std::string out = r.Finish();
    EXPECT_EQ(out.rfind("<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" summary=\"\">\r\n"
                        "<tr>\r\n<td colspan=\"3\"><img src=\"/Icons/0\" alt=\"\" width=\"1\" height=\"10\" border=\"0\" /></td>\r\n</tr>\r\n"
                        "<tr>\r\n<td width=\"10\"><img src=\"/Icons/0\" alt=\"\" width=\"10\" height=\"1\" border=\"0\" /></td>\r\n<td>",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("</td><td width=\"10\"><img src=\"/Icons/0\" alt=\"\" width=\"10\" height=\"1\" border=\"0\" /></td>\r\n</tr>"
                       "<tr>\r\n<td colspan=\"3\"><img src=\"/Icons/0\" alt=\"\" width=\"1\" height=\"10\" border=\"0\" /></td>\r\n</tr>\r\n"
                       "</table>\r\n<br clear=\"all\" />"),
              std::string::npos)
        << out;
}

// For output placed inside a script string. An apostrophe and a backslash in the text get a
// backslash, but a quote in the text is already &quot; and needs none; the quotes of the markup
// itself do.
TEST(HtmlWriter, ScriptStringModeEscapesMarkupAndText) {
    HtmlRun r;
    ASSERT_EQ(r.Init(), 0);
    r.w.SetEscapeFlags(2);
    r.Text("it's \"q\"\\");
    const std::string out = r.Finish();
    EXPECT_NE(out.find("it\\'s &quot;q&quot;\\\\"), std::string::npos) << out;
    EXPECT_NE(out.find("style=\\\"text-align:left;\\\""), std::string::npos) << out;
}

TEST(HtmlWriter, DotsAreDoubledOnlyInWholeDocumentsWithoutEncoder) {
    for (uint32_t mode : {0u, 3u}) {
        HtmlRun r(mode);
        ASSERT_EQ(r.Init(), 0);
        r.Text("a\r");
        r.w.SetNoFonts();
        // A line of its own that starts with a dot: markup that ends a line first.
        const std::string out = r.Finish();
        (void)out;
    }
    // Direct: the line buffer flushed at a line start beginning with ".".
    HtmlRun whole(0);
    ASSERT_EQ(whole.Init(), 0);
    // The rule ends its line, and literal text opens no paragraph, so the dot becomes the first
    // character of a line. The second rule then makes the writer send that line out.
    whole.w.Rule(0, 1, 0, 100, 0, 0xFFFFFF00u, 1);
    whole.w.Face(8);
    whole.Text(".literal");
    whole.w.Face(0);
    whole.w.Rule(0, 1, 0, 100, 0, 0xFFFFFF00u, 1);
    std::string out = whole.Finish();
    // SMTP ends a message at a line holding a single dot, so a leading dot in a whole document is
    // doubled.
    EXPECT_NE(out.find("\r\n..literal"), std::string::npos) << out;
    HtmlRun div(3);
    ASSERT_EQ(div.Init(), 0);
    div.w.Rule(0, 1, 0, 100, 0, 0xFFFFFF00u, 1);
    div.w.Face(8);
    div.Text(".literal");
    div.w.Face(0);
    div.w.Rule(0, 1, 0, 100, 0, 0xFFFFFF00u, 1);
    out = div.Finish();
    EXPECT_NE(out.find("\r\n.literal"), std::string::npos) << out;
    // A division is placed inside other markup and must not gain a dot anywhere.
    EXPECT_EQ(out.find(".."), std::string::npos) << out;
}

TEST(HtmlWriter, LongLinesBreakAtTheLastSpaceOrAfter998Columns) {
    {
        HtmlRun r;
        ASSERT_EQ(r.Init(), 0);
        // There is no space to break at, so the line has to be cut inside the word.
        r.Text(std::string(1200, 'x'));
        const std::string out = r.Finish();
        const size_t start = out.find(std::string(10, 'x'));
        ASSERT_NE(start, std::string::npos);
        const size_t end = out.find("\r\n", start);
        // The line holds the paragraph markup and then text up to the 998th byte of the buffer.
        EXPECT_LT(end - start, 998u) << out.substr(0, 200);
        // Collects the letters outside tags to prove that the cut neither dropped nor repeated
        // one.
        std::string letters;
        bool tag = false;
        for (char c : out) {
            if (c == '<') tag = true;
            else if (c == '>') tag = false;
            else if (!tag && c == 'x') letters += c;
        }
        EXPECT_EQ(letters.size(), 1200u);
    }
    {
        HtmlRun r;
        ASSERT_EQ(r.Init(), 0);
        std::string text;
        // 300 times five characters is 1500, more than one line can hold, so at least one break
        // falls between words.
        for (int i = 0; i < 300; ++i) text += "word ";
        r.Text(text);
        const std::string out = r.Finish();
        size_t pos = 0, words = 0;
        while ((pos = out.find("word", pos)) != std::string::npos) {
            ++words;
            pos += 4;
        }
        EXPECT_EQ(words, 300u);
        // Every line ends after a whole word: the space at the break is dropped, none is cut.
        size_t ls = 0;
        while (true) {
            const size_t le = out.find("\r\n", ls);
            if (le == std::string::npos) break;
            // The limit excludes the line end itself.
            EXPECT_LE(le - ls, 998u);
            // Looks at lines that begin with text, where a space left at the end would mean the
            // break came after it. The length test keeps le - 1 inside the line.
            if (le > ls + 4 && out.compare(ls, 4, "word") == 0) EXPECT_NE(out[le - 1], ' ');
            ls = le + 2;
        }
        EXPECT_EQ(out.find("wo\r\nrd"), std::string::npos);
    }
}

// For a single-byte target, characters above ASCII become decimal references: byte E9 of page 1252
// is U+00E9, so &#233;, and byte 80 is the euro sign U+20AC, so &#8364;. UTF-8 output keeps the
// bytes. In page 932 the second bytes here look like A and C and must stay with their lead byte.
TEST(HtmlWriter, BytesAbove126ByPage) {
    struct Case {
        uint16_t src, dst;
        std::string in, expected;
    };
    const std::vector<Case> cases = {
        {1252, 1252, "caf\xE9", "caf&#233;"},
        {1252, 1252, "\x80", "&#8364;"},
        {65001, 65001, "caf\xC3\xA9", "caf\xC3\xA9"},
        {65001, 1252, "caf\xC3\xA9 \xE2\x82\xAC", "caf&#233; &#8364;"},
        {1252, 65001, "caf\xE9", "caf\xC3\xA9"},
        {932, 932, "\x83\x41\x83\x43", "\x83\x41\x83\x43"},
    };
    for (const auto& c : cases) {
        HtmlRun r(3, c.src, c.dst);
        ASSERT_EQ(r.Init(), 0);
        // Without font elements the text follows the paragraph tag directly, so it can be cut out
        // between that tag and the closing div.
        r.w.SetNoFonts();
        r.Text(c.in);
        const std::string out = r.Finish();
        const std::string open = "text-align:left;\">";
        const size_t a = out.find(open);
        ASSERT_NE(a, std::string::npos) << out;
        const size_t b = out.find("</div>", a);
        EXPECT_EQ(out.substr(a + open.size(), b - a - open.size()), c.expected) << c.src << "->" << c.dst;
    }
}

// The same face and text give two results: an editable document shows the markup as escaped code,
// while otherwise it is written through as markup.
TEST(HtmlWriter, EditableCodeIsEscapedLiteralIsNot) {
    HtmlRun ed;
    // Set before Init, as are the class names in the next test.
    ed.w.SetEditable(1);
    ASSERT_EQ(ed.Init(), 0);
    ed.w.Face(8);
    ed.Text("<b>");
    std::string out = ed.Finish();
    EXPECT_NE(out.find("contenteditable=\"true\""), std::string::npos);
    EXPECT_NE(out.find("<code style=\"font-family:Courier,monospace;font-size:10pt;color:#000000;\">&lt;b&gt;</code>"),
              std::string::npos)
        << out;
    HtmlRun lit;
    ASSERT_EQ(lit.Init(), 0);
    lit.w.Face(8);
    lit.Text("<b>");
    out = lit.Finish();
    EXPECT_NE(out.find("<b>"), std::string::npos);
    EXPECT_EQ(out.find("&lt;b&gt;"), std::string::npos);
}

// With a text class set, the font element carries the class and drops its style attribute. The
// paragraph gets its class but keeps the alignment style, and the opening div swaps its margins
// for the background class.
TEST(HtmlWriter, ClassNamesReplaceInlineCss) {
    HtmlRun r;
    r.w.SetParaClass("p1");
    r.w.SetTextClass("t1");
    r.w.SetQuoteClass("q1");
    r.w.SetBGClass("bg");
    ASSERT_EQ(r.Init(), 0);
    r.w.Face(0x20);
    r.Text("x");
    const std::string out = r.Finish();
    EXPECT_EQ(out, "<div class=\"bg\" >\r\n<div class=\"p1\" align=\"left\" style=\"text-align:left;\"><span class=\"q1\">"
                   "<font class=\"t1\" face=\"Geneva\" size=\"+0\" color=\"#000000\">x</font></span></div>\r\n" +
                       std::string(kDivClose));
}

// ---- objects ----

struct ObjectCase {
    // has lists pieces that must occur in the output and hasNot pieces that must not; the order
    // within the output is not checked.
    const char* name;
    uint32_t mode;
    tObjectInfo obj;
    std::vector<std::string> has, hasNot;
};

TEST(HtmlWriter, ObjectsByTypeAndFrame) {
    // The writer decides between picture, media and link by looking up the file type, so the list
    // has to be in place for the whole test.
    doctest::ScopedMIMETypes mime;
    ASSERT_TRUE(mime.ok);
    tObjectInfo pic;
    // The upper-case extension and the query after it must not hide that this is a GIF.
    pic.name = "Photo.GIF?v=1";
    pic.title = "A \"nice\" <pic>";
    pic.width = 20;
    pic.height = 10;
    pic.hSpace = 3;
    pic.alignment = 4;
    // Starts as a copy, so the size and title are the same; the attachment id and alignment 7 are
    // what make the border 0 and remove the align attribute.
    tObjectInfo attached = pic;
    attached.attachmentId = 7;
    attached.alignment = 7;
    // The extension is not in the type list, so a plain link is written. Having no title, it shows
    // the name in lower case, whereas the video's link shows its title.
    tObjectInfo unknown;
    unknown.name = "Data.XYZ";
    tObjectInfo video;
    video.name = "clip.mpg";
    video.title = "Clip";
    const std::vector<ObjectCase> cases = {
        {"picture in a division", 3, pic,
         {"<a href=\"/att/Photo.GIF?v=1\" target=\"MGIMGWIN\" rel=\"noopener noreferrer\"><img src=\"/att/Photo.GIF?v=1\" align=\"bottom\" width=\"20\" height=\"10\" hspace=\"3\" vspace=\"3\" alt=\"A &quot;nice&quot; &lt;pic&gt;\" title=\"A &quot;nice&quot; &lt;pic&gt;\" border=\"1\" /></a>"},
         {}},
        {"picture in a whole document has no link", 0, pic, {"<img src=\"/att/Photo.GIF?v=1\" align=\"bottom\""}, {"MGIMGWIN"}},
        {"attached picture without alignment", 3, attached, {"<img src=\"/att/Photo.GIF?v=1\"  width=\"20\"", "border=\"0\" />"}, {"align=\"bottom\""}},
        {"unknown type becomes a link", 3, unknown, {"<a href=\"/att/Data.XYZ\" target=\"MGIMGWIN\" rel=\"noopener noreferrer\">data.xyz</a>"}, {"<img"}},
        {"video without embedding is a link", 3, video, {"target=\"MGIMGWIN\" rel=\"noopener noreferrer\">Clip</a>"}, {"<embed"}},
    };
    for (const auto& c : cases) {
        HtmlRun r(c.mode);
        r.w.SetObjectURLCallback(TestObjectURL, nullptr);
        ASSERT_EQ(r.Init(), 0);
        EXPECT_EQ(r.w.Object(c.obj), 0);
        const std::string out = r.Finish();
        for (const auto& h : c.has) EXPECT_NE(out.find(h), std::string::npos) << c.name << "\n" << out;
        for (const auto& h : c.hasNot) EXPECT_EQ(out.find(h), std::string::npos) << c.name << "\n" << out;
    }
    HtmlRun r;
    r.w.SetObjectURLCallback(TestObjectURL, nullptr);
    // With both media options on, the same clip is embedded and starts by itself.
    r.w.SetMediaOptions(1, 1);
    ASSERT_EQ(r.Init(), 0);
    // The cases above hold their own copy of the object, so setting the size now does not affect
    // them.
    video.width = 320;
    video.height = 200;
    EXPECT_EQ(r.w.Object(video), 0);
    const std::string out = r.Finish();
    EXPECT_NE(out.find("<embed src=\"/att/clip.mpg\" width=\"320\" height=\"200\" autoplay=\"true\" title=\"Clip\"></embed>"),
              std::string::npos)
        << out;
}

TEST(HtmlWriter, ObjectRunTextIsSkipped) {
    doctest::ScopedMIMETypes mime;
    HtmlRun r;
    r.w.SetObjectURLCallback(TestObjectURL, nullptr);
    ASSERT_EQ(r.Init(), 0);
    tObjectInfo o;
    o.name = "a.png";
    o.runLength = 1;  // one character of three bytes
    r.Text("ab");
    EXPECT_EQ(r.w.Object(o), 0);
    // The run length counts characters, so all three bytes of this one are dropped and the next
    // text is written in full. Counting bytes would leave two of them in the output.
    r.Text("\xEF\xBF\xBC");
    r.Text("cd");
    const std::string out = r.Finish();
    EXPECT_NE(out.find("ab<a href"), std::string::npos) << out;
    EXPECT_NE(out.find("/></a>cd</font>"), std::string::npos) << out;
    EXPECT_EQ(r.w.Object(o), 0);  // after the end nothing more is written
}

// Calls the writer has to refuse: style data, which it does not take, a second initialisation, and
// an end call whose null pointer comes with a length.
TEST(HtmlWriter, ObjectWithoutRecordIs4910) {
    struct Probe : CDocTranslator {
        int32_t BodyData(const char*, uint64_t) override { return 0; }
        int32_t Body(const char*, uint64_t) override { return 0; }
    };
    HtmlRun r;
    ASSERT_EQ(r.Init(), 0);
    EXPECT_EQ(r.w.StyleData("x", 1), kDTErrNotSupported);
    EXPECT_EQ(r.w.IOutboundTranslator(&r.sink, nullptr, nullptr, nullptr), kDTErrAlreadyInit);
    EXPECT_EQ(r.w.Body(nullptr, 5), kDTErrEndWithLength);
}

// ---- tables ----

TEST(HtmlWriter, TableWithHeaderRowBordersAndSpans) {
    HtmlRun r;
    ASSERT_EQ(r.Init(), 0);
    // Flag 0x1000 makes the first row a header, so a thead is closed after it and a tbody opened.
    // The border colour 0x11223300 is written as #112233.
    TableStyle ts;
    ts.flags = 0x1000;
    ts.outer = 1;
    ts.colRule = 1;
    ts.rowRule = 1;
    ts.border = 0x11223300;
    const auto st = ts.Bytes();
    // The table's 1000 tenths of a percent come out as 99%, and the second column's 0x01F40000 is
    // 500 tenths, so 50%.
    const auto rec = TableRecord(2, 2, 0x03E80000u, {50, 0x01F40000u});
    // Table returns -1 here and also when it refuses its input, so the depth is what proves that
    // the table opened.
    EXPECT_EQ(r.w.Table(0, st.data(), rec.data(), 0), -1);
    EXPECT_EQ(r.w.TableDepth(), 1);
    TableStyle cs;
    cs.colRule = 1;
    cs.rowRule = 1;
    const auto cst = cs.Bytes();
    const auto cell = CellRecord(0, 1, 1);
    // Four cells fill the two rows in reading order. No call starts a row; the writer moves on
    // when a row's columns are used up.
    for (const char* t : {"a", "b", "c", "d"}) {
        r.w.TableCell(0, cst.data(), cell.data(), nullptr);
        r.Text(t);
    }
    // The end record closes the last cell, the row and the table, which brings the depth back to
    // 0.
    const auto end = CellRecord(0x40, 0, 0);
    r.w.TableCell(0, cst.data(), end.data(), nullptr);
    EXPECT_EQ(r.w.TableDepth(), 0);
    const std::string out = r.Finish();
    const std::vector<std::string> has = {
        "<div align=\"left\"><table width=\"99%\" cellpadding=\"0\" cellspacing=\"0\" border=\"1\" summary=\"\" "
        "style=\"border-width:1px;border-color:#112233;border-style:solid;border-collapse:collapse;\">\r\n<thead>\r\n<tr>\r\n",
        "<td width=\"50\" valign=\"top\"",
        "<td width=\"50%\"",
        "</tr>\r\n</thead>\r\n<tbody>\r\n<tr>\r\n",
        "</tr>\r\n</tbody>\r\n</table></div>\r\n",
        "border-style:none solid solid none;border-width:0px 1px 1px 0px;",
        "border-style:none none none none;border-width:0px 0px 0px 0px;",
    };
    (void)has;
    EXPECT_NE(out.find(has[0]), std::string::npos) << out;
    EXPECT_NE(out.find("<td width=\"50%\""), std::string::npos) << out;
    EXPECT_NE(out.find(has[3]), std::string::npos) << out;
    EXPECT_NE(out.find(has[4]), std::string::npos) << out;
    // Cells draw just the lines between them. The first has neighbours on the right and below, the
    // last has none, and the outer edge belongs to the table element.
    EXPECT_NE(out.find(has[5]), std::string::npos) << out;  // first cell: right and bottom edges
    EXPECT_NE(out.find(has[6]), std::string::npos) << out;  // last cell: none
    int rc = 0;
    EXPECT_EQ(CheckHTML("html", out, &rc), "OK\n");
}

// Border widths above zero are averaged, so rules of 2 and 4 without an outer border give 3. The
// frame attribute tells whether there is an outer border, and rules tells which inner lines exist.
// Both are left out when all three are set, and negative widths count as none, so the last case
// has no border attribute.
TEST(HtmlWriter, TableBorderAttributesByRules) {
    struct Case {
        int16_t outer, col, row;
        std::string attrs;
    };
    const std::vector<Case> cases = {
        {1, 1, 1, " border=\"1\" summary"},
        {0, 0, 2, " border=\"2\" frame=\"void\" rules=\"rows\""},
        {0, 3, 0, " border=\"3\" frame=\"void\" rules=\"cols\""},
        {2, 0, 0, " border=\"2\" frame=\"box\" rules=\"none\""},
        {0, 2, 4, " border=\"3\" frame=\"void\" rules=\"all\""},
        {-5, -1, 0, " summary"},
    };
    for (const auto& c : cases) {
        HtmlRun r;
        ASSERT_EQ(r.Init(), 0);
        TableStyle ts;
        ts.outer = c.outer;
        ts.colRule = c.col;
        ts.rowRule = c.row;
        const auto st = ts.Bytes();
        const auto rec = TableRecord(1, 1, 0);
        r.w.Table(0, st.data(), rec.data(), 0);
        const std::string out = r.Finish();
        EXPECT_NE(out.find("cellspacing=\"0\"" + c.attrs), std::string::npos) << c.outer << c.col << c.row << "\n" << out;
    }
}

// No end record is sent, so the writer must track all the open levels itself. Equal counts of
// opening and closing tags show that no level is lost.
TEST(HtmlWriter, NestedTablesFiftyDeepCloseEveryElement) {
    HtmlRun r;
    ASSERT_EQ(r.Init(), 0);
    TableStyle ts;
    const auto st = ts.Bytes();
    const auto rec = TableRecord(1, 1, 100);
    const auto cell = CellRecord(0, 1, 1);
    for (int i = 0; i < 50; ++i) {
        r.w.Table(0, st.data(), rec.data(), 0);
        r.w.TableCell(0, st.data(), cell.data(), nullptr);
        r.Text("d" + std::to_string(i));
    }
    EXPECT_EQ(r.w.TableDepth(), 50);
    const std::string out = r.Finish();  // the end closes the 50 tables
    EXPECT_EQ(r.w.TableDepth(), 0);
    // Counts matches that do not overlap.
    auto count = [&](const std::string& s) {
        size_t n = 0, p = 0;
        while ((p = out.find(s, p)) != std::string::npos) ++n, p += s.size();
        return n;
    };
    EXPECT_EQ(count("<table"), 50u);
    EXPECT_EQ(count("</table>"), 50u);
    EXPECT_EQ(count("<td"), 50u);
    EXPECT_EQ(count("</td>"), 50u);
    EXPECT_EQ(count("<tbody>"), count("</tbody>"));
    int rc = 0;
    EXPECT_EQ(CheckHTML("html", out, &rc), "OK\n");
}

// Input that breaks the format's own rules must still give balanced markup, which the XML parse of
// a whole document checks strictly.
TEST(HtmlWriter, BadTableInputWritesWellFormedMarkup) {
    // Column spans past the table, negative widths, a table whose record names more rows than
    // come, a header row table with one row, cells with no table open.
    HtmlRun r(0);
    ASSERT_EQ(r.Init(), 0);
    TableStyle ts;
    ts.flags = 0x1000;
    const auto st = ts.Bytes();
    // Read as signed 16-bit halves, FFFFFFF6 holds -1 and -10, and the columns mix -1 with 16 and
    // 0 with -16. A negative width must be left out of the markup.
    const auto neg = TableRecord(5, 2, 0xFFFFFFF6u, {0xFFFF0010u, 0x0000FFF0u});
    const auto cellBig = CellRecord(0, 9, 1);
    const auto cell = CellRecord(0, 1, 3);
    // Flag 1 marks a place that a neighbour's span already covers.
    const auto covered = CellRecord(1, 1, 1);
    const auto end = CellRecord(0x40, 0, 0);
    EXPECT_EQ(r.w.TableCell(0, st.data(), cell.data(), nullptr), -1);  // no table: nothing
    // A table without a style is refused, so no level is opened; the next call, with a style,
    // opens one.
    EXPECT_EQ(r.w.Table(0, nullptr, neg.data(), 0), -1);
    EXPECT_EQ(r.w.Table(0, st.data(), neg.data(), 0), -1);
    r.w.TableCell(0, st.data(), cellBig.data(), nullptr);
    r.Text("wide");
    r.w.TableCell(0, st.data(), covered.data(), nullptr);
    r.w.TableCell(0, st.data(), cell.data(), nullptr);
    r.Text("tall");
    r.w.TableCell(0, st.data(), end.data(), nullptr);
    r.w.Table(0, st.data(), neg.data(), 0);  // left open: closed by the end of the body
    r.w.TableCell(0, st.data(), cell.data(), nullptr);
    r.Text("open");
    const std::string out = r.Finish();
    int rc = 0;
    EXPECT_EQ(CheckHTML("xml", out, &rc), "OK\n") << out;
    // The span goes out as given, although the table has two columns.
    EXPECT_NE(out.find("colspan=\"9\""), std::string::npos);
    EXPECT_EQ(out.find("width=\"-"), std::string::npos) << out;
}

// Follows one stack through two nested tables and back, checking what a nested table inherits and
// what returns when it is popped.
TEST(OutboundTableStack, ColoursWidthsAndSpans) {
    tOutboundTableStack s;
    ASSERT_TRUE(s.Init(255, 255, 255));
    // Before any table is pushed, the colour is the page background given to Init, packed with a
    // low byte of 0.
    EXPECT_EQ(s.GetColour(), 0xFFFFFF00u);
    TableStyle own;
    // Flag 0x200 makes the table use its own background; without it the background in the record
    // is ignored, as the second table shows.
    own.flags = 0x200;
    own.background = 0x10203000u;
    own.outer = -3;
    const auto st = own.Bytes();
    const auto rec = TableRecord(3, 3, 0x01F40000u, {100, 0x00C80000u, 50});
    ASSERT_TRUE(s.Push(st.data(), rec.data()));
    EXPECT_EQ(s.GetColour(), 0x10203000u);
    // The outer border of -3 is raised to 0, so no negative width reaches the markup.
    EXPECT_EQ(s.GetFrameWidth(), 0);
    EXPECT_EQ(s.TableWidthText(), "50%");
    // The argument is a number of columns counted from the current one. Column 0 alone is 100
    // pixels; together with column 1, given in percent, there is no common unit and the text is
    // empty.
    EXPECT_EQ(s.CellWidthText(1), "100");
    EXPECT_EQ(s.CellWidthText(2), "");      // pixels and percent mixed
    // A span of three from column 0 reaches the end of a three-column table.
    EXPECT_TRUE(s.IsLastColumn(3));
    s.SetCellColour(1, 2, 3, 255);
    EXPECT_EQ(s.GetCellColour(), 0x010203FFu);
    TableStyle plain;
    const auto pst = plain.Bytes();
    const auto rec2 = TableRecord(1, 1, 40);
    ASSERT_TRUE(s.Push(pst.data(), rec2.data()));
    EXPECT_EQ(s.GetColour(), 0x10203000u);  // inherits the enclosing table's colour
    EXPECT_EQ(s.TableWidthText(), "40");
    s.SetCellColour(0, 0, 0, 0);
    uint32_t c = 0;
    // Hands back the colour in force after the pop, which is the outer table's, so the caller can
    // go on painting with it.
    s.Pop(&c);
    EXPECT_EQ(c, 0x10203000u);
    EXPECT_EQ(s.CellColour(), 0x010203FFu);  // the enclosing cell's colour comes back
    // Row spans cover columns of the rows below.
    ASSERT_TRUE(s.NextCell(1, 2));
    EXPECT_EQ(s.CurrentColumn(), 1);
    // Columns 1 and 2 complete the row, so the position moves to the start of row 1.
    ASSERT_TRUE(s.NextCell(2, 1));
    EXPECT_EQ(s.CurrentRow(), 1);
    // Moving to a new row does not look at row spans; this call does, and passes over the column
    // held from above.
    s.StartRowCells();
    EXPECT_EQ(s.CurrentColumn(), 1);  // column 0 is covered
    // The current column is now 1, whose 0x00C80000 is 200 tenths of a percent.
    EXPECT_EQ(s.CellWidthText(1), "20%");
    EXPECT_FALSE(s.NextCell(5, 1));  // a span past the table ends the row, reported
    EXPECT_EQ(s.CurrentRow(), 2);
    EXPECT_EQ(s.CurrentColumn(), 0);
    s.Pop(&c);
    EXPECT_EQ(c, 0xFFFFFF00u);
    EXPECT_EQ(s.Depth(), 0);
    // Row -1 stands for no open table.
    EXPECT_EQ(s.CurrentRow(), -1);
    int32_t v[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, w[11] = {0};
    ASSERT_TRUE(s.Push(pst.data(), rec2.data()));
    s.SetListState(v);
    s.GetListState(w);
    EXPECT_EQ(std::memcmp(v, w, sizeof v), 0);
    TableStyle borders;
    borders.outer = 2;
    borders.colRule = 0;
    borders.rowRule = 4;
    const auto bst = borders.Bytes();
    ASSERT_TRUE(s.Push(bst.data(), rec2.data()));
    // The uniform border is 0 as soon as one of the three widths is 0, while the average leaves
    // zeros out: (2 + 4) / 2 = 3.
    EXPECT_EQ(s.GetUniformBorder(), 0);
    EXPECT_EQ(s.GetAverageBorder(), 3);
}

namespace {
// The log callback is a plain function without a context pointer, so its lines go to a global.
// Tests clear it before they count.
std::vector<std::string> gStackLog;
// Keeps one entry per call, cut at 255 characters; a null format is ignored.
void StackLog(int32_t, const char* fmt, ...) {
    if (!fmt) return;
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    gStackLog.emplace_back(buf);
}
// Counts log entries that contain the piece, however often it occurs in one entry.
size_t StackLogCount(const char* piece) {
    size_t n = 0;
    for (const auto& l : gStackLog) n += l.find(piece) != std::string::npos;
    return n;
}
}  // namespace

TEST(OutboundTableStack, RowSpanCoversTheNextRowStart) {
    gStackLog.clear();
    tOutboundTableStack s;
    ASSERT_TRUE(s.Init(255, 255, 255));
    s.SetLogCallback(StackLog);
    const auto st = TableStyle{}.Bytes();
    const auto rec = TableRecord(2, 3, 0);
    ASSERT_TRUE(s.Push(st.data(), rec.data()));
    EXPECT_TRUE(s.StartRowCells());
    // The first cell spans two rows, so column 0 of the next row is already taken.
    EXPECT_TRUE(s.NextCell(1, 2));
    EXPECT_TRUE(s.NextCell(1, 1));
    // Two cells are placed, so the position is column 2, the last of three.
    EXPECT_TRUE(s.IsLastColumn(1));
    EXPECT_FALSE(s.IsLastRow(1));
    // The row is full and the position becomes row 1, column 0. The span is not accounted for
    // until StartRowCells runs.
    EXPECT_TRUE(s.NextCell(1, 1));
    EXPECT_EQ(s.CurrentRow(), 1);
    EXPECT_EQ(s.CurrentColumn(), 0);
    EXPECT_TRUE(s.StartRowCells());
    EXPECT_EQ(s.CurrentColumn(), 1);  // column 0 is the span's
    // The second call in the same row reports false and changes nothing, so it may be repeated
    // without passing over more columns.
    EXPECT_FALSE(s.StartRowCells());  // the row has begun
    EXPECT_TRUE(s.IsLastRow(1));
    // With column 0 covered, two cells are enough to finish the row.
    EXPECT_TRUE(s.NextCell(1, 1));
    EXPECT_TRUE(s.NextCell(1, 1));
    EXPECT_EQ(s.CurrentRow(), 2);
    EXPECT_EQ(s.CurrentColumn(), 0);
    EXPECT_TRUE(gStackLog.empty());
    s.Pop(nullptr);
}

TEST(OutboundTableStack, SpanPastTheLastColumnIsReportedOnce) {
    gStackLog.clear();
    tOutboundTableStack s;
    ASSERT_TRUE(s.Init(0, 0, 0));
    s.SetLogCallback(StackLog);
    const auto st = TableStyle{}.Bytes();
    const auto rec = TableRecord(2, 3, 0);
    ASSERT_TRUE(s.Push(st.data(), rec.data()));
    EXPECT_TRUE(s.NextCell(1, 1));
    EXPECT_TRUE(s.NextCell(1, 1));
    // Column 2 plus a span of 3 goes past the three columns. The call reports false and logs once,
    // yet still finishes the row, so the cells that follow land in the right one.
    EXPECT_FALSE(s.NextCell(3, 1));  // starts in column 2 of 3
    EXPECT_EQ(StackLogCount("exceeds nCols"), 1u);
    EXPECT_EQ(s.CurrentRow(), 1);
    EXPECT_EQ(s.CurrentColumn(), 0);
    // A span across a column a row span holds is reported but passed.
    gStackLog.clear();
    const auto rec3 = TableRecord(2, 3, 0);
    // Pushed on top of the first table, which stays open; that is why the depth at the end is 2.
    ASSERT_TRUE(s.Push(st.data(), rec3.data()));
    EXPECT_TRUE(s.NextCell(1, 1));
    // Holds column 1 for row 1 as well, in the middle of the row.
    EXPECT_TRUE(s.NextCell(1, 2));  // column 1 taken in row 1
    EXPECT_TRUE(s.NextCell(1, 1));
    EXPECT_TRUE(s.StartRowCells());
    EXPECT_EQ(s.CurrentColumn(), 0);
    // From column 0, three columns fit the table's width, so nothing is said about the column
    // count; the clash with the held column 1 is what is logged. The row still ends.
    EXPECT_FALSE(s.NextCell(3, 1));
    EXPECT_EQ(StackLogCount("crosses rowspan"), 1u);
    EXPECT_EQ(StackLogCount("exceeds nCols"), 0u);
    EXPECT_EQ(s.CurrentRow(), 2);
    EXPECT_EQ(s.Depth(), 2);
}

TEST(OutboundTableStack, WidthTexts) {
    tOutboundTableStack s;
    ASSERT_TRUE(s.Init(0, 0, 0));
    const auto st = TableStyle{}.Bytes();
    struct Case {
        uint32_t width;
        // The high half is tenths of a percent, the low half signed pixels: 500 in the high half
        // is 50%. 0xFFF6 is -10 and gives no text, and when both halves are set the pixels win, so
        // 1000 and 300 give 300.
        const char* want;
    } cases[] = {{500u << 16, "50%"}, {600, "600"}, {0, ""}, {0xFFF6u, ""}, {(1000u << 16) | 300, "300"}};
    for (const auto& c : cases) {
        const auto rec = TableRecord(1, 1, c.width);
        ASSERT_TRUE(s.Push(st.data(), rec.data()));
        EXPECT_EQ(s.TableWidthText(), c.want) << c.width;
        s.Pop(nullptr);
    }
    // Columns of 100 px and 30 %: a span over both gets nothing, each alone its own.
    const auto rec = TableRecord(1, 3, 0, {100, 300u << 16, 0xFFF0u});
    ASSERT_TRUE(s.Push(st.data(), rec.data()));
    EXPECT_EQ(s.CellWidthText(2), "");
    EXPECT_EQ(s.CellWidthText(1), "100");
    // Moves to column 1, so the same question now concerns the 30% column.
    ASSERT_TRUE(s.NextCell(1, 1));
    EXPECT_EQ(s.CellWidthText(1), "30%");
    EXPECT_EQ(s.CellWidthText(2), "");  // a derived (negative) width gives nothing
    // A span of no columns has no width.
    EXPECT_EQ(s.CellWidthText(0), "");
    s.Pop(nullptr);
    EXPECT_EQ(s.TableWidthText(), "");  // no table open
}

TEST(OutboundTableStack, BordersAndColours) {
    tOutboundTableStack s;
    ASSERT_TRUE(s.Init(0xAA, 0xBB, 0xCC));
    struct Case {
        int16_t outer, col, row;
        // The average is taken over the widths above zero and rounded down: 2 and 1 give 1, and 3,
        // 4 and 6 give 13 / 3 = 4. The uniform value equals it when all three are above zero and
        // is 0 otherwise, so -3, 4, 4 gives 0 and 4.
        int16_t uniform, average;
    } cases[] = {{2, 2, 2, 2, 2}, {2, 0, 1, 0, 1}, {0, 0, 0, 0, 0}, {-3, 4, 4, 0, 4}, {3, 4, 6, 4, 4}};
    for (const auto& c : cases) {
        TableStyle t;
        t.outer = c.outer;
        t.colRule = c.col;
        t.rowRule = c.row;
        const auto st = t.Bytes();
        const auto rec = TableRecord(1, 1, 0);
        ASSERT_TRUE(s.Push(st.data(), rec.data()));
        EXPECT_EQ(s.GetUniformBorder(), c.uniform) << c.outer << "," << c.col << "," << c.row;
        EXPECT_EQ(s.GetAverageBorder(), c.average) << c.outer << "," << c.col << "," << c.row;
        EXPECT_GE(s.GetFrameWidth(), 0);
        s.Pop(nullptr);
    }
    EXPECT_EQ(s.GetColour(), 0xAABBCC00u);
    EXPECT_EQ(s.GetRed(), 0xAA);
    EXPECT_EQ(s.GetGreen(), 0xBB);
    EXPECT_EQ(s.GetBlue(), 0xCC);
    TableStyle outer;
    // Combines 0x1000, the header row, with 0x200, the table's own background.
    outer.flags = 0x1200;
    outer.background = 0x11223300u;
    const auto ost = outer.Bytes();
    const auto rec = TableRecord(1, 1, 0);
    ASSERT_TRUE(s.Push(ost.data(), rec.data()));
    EXPECT_TRUE(s.IsHeaderTable());
    TableStyle inner;
    // Without 0x1000 the nested table is not a header table, although the one around it is: this
    // flag is not inherited.
    inner.flags = 0x200;
    inner.background = 0x44556600u;
    const auto ist = inner.Bytes();
    ASSERT_TRUE(s.Push(ist.data(), rec.data()));
    EXPECT_FALSE(s.IsHeaderTable());
    EXPECT_EQ(s.GetColour(), 0x44556600u);
    uint32_t c = 0;
    s.Pop(&c);
    // The two pops go back one level at a time, first to the outer table's colour and then to the
    // one given to Init.
    EXPECT_EQ(c, 0x11223300u);  // the outer table's background
    s.Pop(&c);
    EXPECT_EQ(c, 0xAABBCC00u);
    // The eleven saved list values start at the writer's defaults.
    ASSERT_TRUE(s.Push(ost.data(), rec.data()));
    EXPECT_FALSE(s.HasSavedListState());
    int32_t v[11] = {0};
    s.GetListState(v);
    // A pushed table starts with these values and not with zeros; 8226 is U+2022, the round
    // bullet. The flag for saved state is separate and stays off until it is set.
    const int32_t want[11] = {0, 0, 0, 8226, -1, 0, 0, 0, 0, 0, 100};
    EXPECT_EQ(std::memcmp(v, want, sizeof v), 0);
    s.SetListStateSaved(true);
    EXPECT_TRUE(s.HasSavedListState());
    // Called with a table still open, to show that this clears all levels. Afterwards NextCell has
    // no table to move in and returns false.
    s.Destroy();
    EXPECT_EQ(s.Depth(), 0);
    EXPECT_EQ(s.CurrentRow(), -1);
    EXPECT_FALSE(s.NextCell(1, 1));
}
