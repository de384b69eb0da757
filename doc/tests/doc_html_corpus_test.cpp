// Styled bodies made with the test maker, replayed by the styled-text reader into the HTML
// writer in every frame, and checked with xmllint and html5lib; hostile text stays text.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "doc/dt_html.h"
#include "doc/dtmg.h"
#include "doc_html_support.h"
#include "doc_styled_maker.h"

using doctest::CheckHTML;
using doctest::DocEditMaker;
using doctest::ObjectDesc;
using doctest::StyleDesc;

namespace {

// Row count, column count and table width come first, then a width of 100 for each column, so the
// record's length depends on cols and the two must agree.
std::string TableRecordBytes(uint32_t rows, uint32_t cols, uint32_t width) {
    std::string t;
    DocEditMaker::Put32(&t, rows);
    DocEditMaker::Put32(&t, cols);
    DocEditMaker::Put32(&t, width);
    for (uint32_t i = 0; i < cols; ++i) DocEditMaker::Put32(&t, 100);
    return t;
}

// The style block's run lengths refer to this exact text, so the two strings must be made and
// passed on together.
struct Body {
    std::string block, text;
};

// A body with most of what the writer knows: fonts, faces, colours, a quotation, a link and its
// text, a marker, a picture, a rule, a page break, a bullet list, nested tables, found URLs.
Body RichBody(const std::string& hostile = "", const std::string& fontName = "Arial") {
    DocEditMaker m;
    const int32_t arial = m.Font(fontName);
    StyleDesc normal;
    normal.font = arial;
    StyleDesc bold = normal;
    bold.face = 1;
    StyleDesc italicUnder = normal;
    italicUnder.face = 6;
    italicUnder.color = 0xCC000000u;
    StyleDesc quote = normal;
    quote.flags = 0x002;
    StyleDesc sup = normal;
    sup.face = 0x20;
    StyleDesc linkText = normal;
    linkText.flags = 0x401;
    StyleDesc linkStyle;
    linkStyle.kind = 210;
    StyleDesc object;
    object.kind = 209;
    StyleDesc rule;
    rule.kind = 211;
    StyleDesc page;
    page.kind = 212;
    StyleDesc table;
    table.kind = 219;
    std::string ns;
    // The section record is six 16-bit values followed by four 32-bit ones; the order of the Put
    // calls is the layout.
    for (uint16_t v : {1, 0, 0, 18, 9632, 10}) DocEditMaker::Put16(&ns, v);
    DocEditMaker::Put32(&ns, 0);
    DocEditMaker::Put32(&ns, 0xFFFFFFFFu);
    DocEditMaker::Put32(&ns, 0);
    DocEditMaker::Put32(&ns, 0xFFFFFFFFu);
    m.Section(m.Record(ns));
    StyleDesc listItem = normal;
    // Points at section 0, the one section added above, which turns these runs into list items.
    listItem.section = 0;

    const int32_t sN = m.Style(normal), sB = m.Style(bold), sIU = m.Style(italicUnder), sQ = m.Style(quote),
                  sS = m.Style(sup), sLT = m.Style(linkText), sL = m.Style(linkStyle), sO = m.Style(object),
                  sR = m.Style(rule), sP = m.Style(page), sT = m.Style(table), sLI = m.Style(listItem);
    // The ampersand and the quotes in the address and title need escaping in an attribute; the
    // tree check later expects them back in plain form.
    const int32_t link = m.Link("http://example.com/a?b=1&c=2", "", "The \"title\"");
    ObjectDesc marker;
    marker.kind = 51;
    marker.data = m.String("sect\"1");
    const int32_t mk = m.Object(marker);
    ObjectDesc pic;
    pic.name = m.String("Pic.PNG");
    pic.comment = m.String("A <picture>");
    pic.width = 10;
    pic.height = 12;
    const int32_t pk = m.Object(pic);
    ObjectDesc tbl, inner, cell, last;
    tbl.kind = inner.kind = 220;
    // A width holds tenths of a percent in its high half or pixels in its low half. 0x03E80000 has
    // 1000 in the high half, while the inner table's 200 is a pixel width.
    tbl.data = m.Record(TableRecordBytes(1, 2, 0x03E80000u));
    inner.data = m.Record(TableRecordBytes(1, 1, 200));
    cell.kind = last.kind = 221;
    // The explicit length of 6 is needed because the data holds zero bytes, at which a plain
    // literal would end. The bytes are three 16-bit values, high byte first: flags, column span
    // and row span.
    cell.data = m.Record(std::string("\x00\x00\x00\x01\x00\x01", 6));
    // Flag 0x40 marks the record that ends a table and does not begin another cell.
    last.data = m.Record(std::string("\x00\x40\x00\x01\x00\x01", 6));
    const int32_t ot = m.Object(tbl), oi = m.Object(inner), oc = m.Object(cell), ol = m.Object(last);

    std::string text;
    // Run lengths count characters, as the reader does for UTF-8.
    auto chars = [](const std::string& t) {
        int32_t n = 0;
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a three-byte
        // character adds 1 to n.
        for (char c : t) n += (uint8_t(c) & 0xC0) != 0x80;
        return n;
    };
    // Adds the run and its text in one step so that lengths and characters stay aligned. A length
    // of -1 means count the text; zero-length runs pass 0 to attach an object without using up any
    // characters.
    auto run = [&](const std::string& t, int32_t style, int32_t obj = -1, int32_t len = -1) {
        m.Run(len < 0 ? chars(t) : len, style, obj);
        text += t;
    };
    run("Plain text with <angle> & \"quotes\"\tand a tab.\r", sN);
    run("Bold ", sB);
    run("italic underlined red", sIU);
    run(" then www.example.org and joe@example.com.\r", sN);
    run("> a quoted line " + hostile + "\r", sQ);
    run("x", sS);
    run("", sL, link, 0);
    run("link text", sLT);
    run(" after the link.\r", sN);
    run("", sL, mk, 0);
    // The object character U+FFFC takes three bytes but is one character, so the run length is 1.
    run("\xEF\xBF\xBC", sO, pk, 1);
    run(" picture\r", sN);
    run("-", sR, -1, 1);
    run("item one\ritem two\r", sLI);
    run("\f", sP, -1, 1);
    // The outer table opens here and gets two cells; the inner table opens inside the second. Of
    // the two closing records that follow, the first ends the inner table and the second the outer
    // one, so dropping either would leave the nesting unbalanced.
    run("", sT, ot, 0);
    run("c", sT, oc, 1);
    run("cell one " + hostile, sN);
    run("c", sT, oc, 1);
    run("", sT, oi, 0);
    run("c", sT, oc, 1);
    run("inner", sN);
    run("c", sT, ol, 1);
    run("c", sT, ol, 1);
    run("After the table.", sN);
    for (char& c : text) (void)c;
    m.Text(text);
    return {m.Build(), text};
}

// Two texts without a space to break at: 5000 letters, and 3000 ampersands that each grow to the
// five bytes of &amp;. All of it is ASCII, so the byte count also serves as the run length.
Body LongWordBody() {
    DocEditMaker m;
    StyleDesc s;
    const int32_t st = m.Style(s);
    std::string t = std::string(5000, 'w') + "\r" + std::string(3000, '&') + " end";
    m.Run(int32_t(t.size()), st);
    m.Text(t);
    return {m.Build(), t};
}

// Chains reader, writer and sink. The style block goes in whole and is ended before the text,
// which then arrives in small pieces: seven bytes can split a UTF-8 character or a URL. Failures
// come back as a short phrase in place of the HTML, so the callers' checks on the output fail.
std::string Translate(const Body& b, uint32_t mode, uint16_t src = 65001, uint16_t dst = 65001, size_t piece = 7) {
    doctest::StringDocBuf sink;
    CDTTextHTML w;
    w.SetNested(mode);
    w.SetSrcCharSet(src);
    w.SetDstCharSet(dst);
    // The writer is initialised before the reader, which takes it as its partner.
    if (w.IOutboundTranslator(&sink, nullptr, nullptr, nullptr) != 0) return "init failed";
    CDTMG mg;
    if (mg.IInboundTranslator(&w, nullptr, nullptr, nullptr) != 0) return "init failed";
    mg.SetSrcCharSet(src);
    mg.SetDstCharSet(dst);
    if (mg.DocEditData(b.block.data(), b.block.size()) != 0 || mg.DocEditData(nullptr, 0) != 0) return "block refused";
    for (size_t i = 0; i < b.text.size(); i += piece)
        if (mg.BodyData(b.text.data() + i, std::min(piece, b.text.size() - i)) != 0) return "body refused";
    // The null call ends the text and lets held output reach the sink, so sink.text is read after
    // it.
    if (mg.BodyData(nullptr, 0) != 0) return "end refused";
    return sink.text;
}

// Splits at the line feed alone, so a carriage return stays in the line and counts toward its
// length.
std::vector<std::string> Lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace

TEST(HtmlCorpus, EveryFrameParsesWithXmllintAndHtml5lib) {
    doctest::ScopedMIMETypes mime;
    ASSERT_TRUE(mime.ok);
    const std::vector<Body> bodies = {RichBody(), LongWordBody()};
    for (size_t bi = 0; bi < bodies.size(); ++bi) {
        for (uint32_t mode : {0u, 1u, 2u, 3u}) {
            const std::string html = Translate(bodies[bi], mode);
            // A failure phrase from Translate is far shorter than 100 bytes and stops the test
            // here.
            ASSERT_GT(html.size(), 100u) << html;
            int rc = 0;
            // Frame 0 is a complete document with an XML declaration, so it has to pass the strict
            // XML parse; the other frames are fragments or wrappers and are parsed as HTML.
            const std::string xml = CheckHTML(mode == 0 ? "xml" : "html", html, &rc);
            EXPECT_EQ(xml, "OK\n") << "body " << bi << " mode " << mode << "\n" << html;
            EXPECT_EQ(rc, 0);
            const std::string tree = CheckHTML("html5", html, &rc);
            EXPECT_EQ(rc, 0) << tree;
            // Every line within the mail limit.
            for (const auto& l : Lines(html)) EXPECT_LE(l.size(), 1000u);
            if (bi == 0) {
                EXPECT_NE(tree.find("E table\t"), std::string::npos) << tree;
                // The tree shows attribute values after parsing, so the ampersand and quotes
                // appear plain although the markup escapes them.
                EXPECT_NE(tree.find("E a\thref=http://example.com/a?b=1&c=2\trel=noopener noreferrer\ttarget=_blank\ttitle=The \"title\""), std::string::npos) << tree;
                EXPECT_NE(tree.find("Plain text with <angle> & \"quotes\""), std::string::npos) << tree;
                EXPECT_NE(tree.find("E li\t"), std::string::npos) << tree;
                EXPECT_NE(tree.find("E a\tname=sect\"1"), std::string::npos) << tree;
            } else {
                size_t letters = 0;
                bool tag = false;
                // Letters are counted outside tags, so markup and line breaks put into the long
                // word do not matter but a lost or doubled letter does.
                for (char c : html) {
                    if (c == '<') tag = true;
                    else if (c == '>') tag = false;
                    else if (!tag && c == 'w') ++letters;
                }
                EXPECT_EQ(letters, 5000u);
            }
        }
    }
}

// The same accented and Japanese text is written to a single-byte page that lacks the Japanese
// characters, to UTF-8 and to a double-byte page; each result must still parse as XML.
TEST(HtmlCorpus, SinglePageAndMultiBytePagesParse) {
    doctest::ScopedMIMETypes mime;
    const Body b = RichBody("caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC");
    struct Case {
        uint16_t dst;
        const char* charset;
    };
    for (const Case& c : std::vector<Case>{{1252, "windows-1252"}, {65001, "UTF-8"}, {932, "Shift_JIS"}}) {
        const std::string html = Translate(b, 0, 65001, c.dst);
        EXPECT_NE(html.find("encoding=\""), std::string::npos) << c.charset;
        int rc = 0;
        EXPECT_EQ(CheckHTML("xml", html, &rc), "OK\n") << c.dst << "\n" << html;
    }
    // ISO-2022-JP text in its own page
    const std::string jis = "\x1b$B$3$s$K$A$O$&$<\x1b(B <b> & ok";
    DocEditMaker m;
    StyleDesc s;
    const int32_t st = m.Style(s);
    // The run length here is the byte count, escape sequences included, unlike the character
    // counts used for UTF-8.
    m.Run(int32_t(jis.size()), st);
    m.Text(jis);
    const std::string html = Translate({m.Build(), jis}, 3, 20002, 20002);
    // The two-byte text between the escape sequences contains the byte values of & and <. They
    // must pass unchanged, since escaping them would split characters, while the same bytes in the
    // ASCII part become entities.
    EXPECT_NE(html.find("\x1b$B$3$s$K$A$O$&$<\x1b(B &lt;b&gt; &amp; ok"), std::string::npos) << html;
}

// Checks against lists of what the writer may produce, so a new element or attribute in the
// writer's output has to be added here too. An injected script, iframe, svg or event handler would
// show up in the parsed tree as a name outside the lists.
TEST(HtmlCorpus, HostileTextAndNamesAddNoElementsOrAttributes) {
    doctest::ScopedMIMETypes mime;
    const std::vector<std::string> hostile = {
        "\"<script>alert(1)</script>\"@example.com",
        "\"a\\\"b><img src=x onerror=alert(2)>\"@example.com",
        "www.ex\"ample.com/<img src=x onerror=alert(3)>",
        "http://a.example.com/\"onmouseover=\"alert(4)",
        "http://b.example.com/x'><svg onload=alert(5)>",
        "javascript:alert(document.cookie)",
        "<iframe src=javascript:alert(6)>",
    };
    std::string all;
    // The spaces keep the samples apart, so URL detection meets each as a word of its own.
    for (const auto& h : hostile) all += h + " ";
    const std::set<std::string> elements = {"html", "head", "body", "div", "font", "a", "span", "b", "i", "u", "sup",
                                            "img", "br", "hr", "table", "tbody", "tr", "td", "ul", "li", "meta",
                                            "title", "style"};
    const std::set<std::string> attrs = {"style", "align", "face", "size", "color", "href", "target", "rel", "title",
                                         "name", "src", "alt", "width", "height", "hspace", "vspace", "border",
                                         "noshade", "cellpadding", "cellspacing", "summary", "valign", "clear",
                                         "http-equiv", "content", "type", "marginleft", "marginright", "margintop",
                                         "marginbottom", "xmlns", "colspan", "rowspan", "bgcolor"};
    for (uint32_t mode : {0u, 3u}) {
        // The font name tries to close the face attribute and add another. The parsed face value
        // must equal the whole name, quotes included.
        const std::string font = "Arial\" onmouseover=\"alert(7)\" x=\"<b>";
        const std::string html = Translate(RichBody(all, font), mode);
        int rc = 0;
        const std::string tree = CheckHTML("html5", html, &rc);
        ASSERT_EQ(rc, 0) << tree;
        EXPECT_NE(tree.find("\tface=" + font + "\t"), std::string::npos) << tree;
        for (const auto& line : Lines(tree)) {
            if (line.rfind("E ", 0) != 0) continue;
            // "E tag<TAB>name=value<TAB>..."
            std::vector<std::string> fields;
            std::string rest = line.substr(2);
            // Cuts the line at its tabs: a, tab, href=x gives the fields a and href=x. The last
            // field has no tab after it and ends the loop.
            for (size_t p = 0;;) {
                const size_t t = rest.find('\t', p);
                fields.push_back(rest.substr(p, t == std::string::npos ? std::string::npos : t - p));
                if (t == std::string::npos) break;
                p = t + 1;
            }
            EXPECT_TRUE(elements.count(fields[0])) << "element " << fields[0] << "\n" << html;
            // Field 0 is the tag name, so attributes start at 1. A tab at the end of the line
            // gives an empty field, which is passed over.
            for (size_t i = 1; i < fields.size(); ++i) {
                const std::string name = fields[i].substr(0, fields[i].find('='));
                if (!name.empty() && !attrs.count(name)) ADD_FAILURE() << "attribute " << name << " in " << line;
            }
            EXPECT_EQ(line.find("href=javascript"), std::string::npos) << line;
        }
        // The text reads as written.
        const std::string text = Lines(tree).back();
        // Escaping must not drop anything: the checker's last line is the document text, and each
        // sample has to be found there unaltered.
        for (const auto& h : hostile) EXPECT_NE(text.find(h), std::string::npos) << h << "\n" << text;
    }
}
