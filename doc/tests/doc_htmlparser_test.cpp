// The HTML reader: event traces of a recording partner for text, white space, tags, references,
// links, pictures, rules, blocks, fonts, skipped content, head and style elements.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doc/htmlparser.h"
#include "doc_html_recorder.h"

using doctest::HtmlReadRun;

namespace {

struct TraceCase {
    const char* html;
    const char* trace;
};

void RunTraceTable(const std::vector<TraceCase>& cases) {
    for (const auto& c : cases) {
        HtmlReadRun r;
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(0, r.Read(c.html)) << c.html;
        EXPECT_EQ(c.trace, r.rec.Joined()) << c.html;
    }
}

}  // namespace

TEST(HTMLParserText, WhiteSpaceAndLineEnds) {
    RunTraceTable({
        {"Hello\r\nWorld", "\"Hello World\""},
        {"Hello\nWorld", "\"Hello World\""},
        {"a \t  b", "\"a b\""},
        {"<p>   x", "\"x\""},
        {"<b>x</b> y", "Face 1 | \"x\" | Face 0 | \" y\""},
        {"<pre>a\r\nb\nc</pre>", "Font Courier | \"a\rb\rc\r\r\" | Font Times New Roman"},
        {"x<pre>a  b</pre>", "\"x\" | Font Courier | \"\ra  b\r\r\" | Font Times New Roman"},
        {std::string("nul\0byte", 8).c_str(), "\"nul\""},
    });
}

TEST(HTMLParserText, NulByteIsSkippedAndTheBlockReadOn) {
    HtmlReadRun r;
    ASSERT_EQ(0, doctest::ReadHtml(&r.p, {std::string("a\0b<b>c</b>", 11), "d"}));
    EXPECT_EQ("\"ab\" | Face 1 | \"c\" | Face 0 | \"d\"", r.rec.Joined());
}

TEST(HTMLParserText, BodyChunksOf512) {
    HtmlReadRun r;
    ASSERT_EQ(0, r.Read(std::string(600, 'x')));
    ASSERT_EQ(2u, r.rec.chunks.size());
    EXPECT_EQ(512u, r.rec.chunks[0].size());
    EXPECT_EQ(88u, r.rec.chunks[1].size());
}

TEST(HTMLParserText, BodyFailureStopsTheParse) {
    HtmlReadRun r;
    r.rec.failBody = 7151;
    EXPECT_EQ(7151, r.Read(std::string(600, 'x') + "<b>y</b>"));
    EXPECT_EQ(1u, r.rec.chunks.size());
}

TEST(HTMLParserTags, ScanningEdgeCases) {
    RunTraceTable({
        {"< b", "\"< b\""},
        {"<>", "\"<>\""},
        {"<b<i>x</i>", "\"<b\" | Face 2 | \"x\" | Face 0"},
        {"<B CLASS=x>y</B>", "Face 1 | \"y\" | Face 0"},
        {"<a href='x>y'>", "\"y'>\""},
        {"<a title='x<y'>z</a>", "\"z\""},
        {"a<foo>b", "\"ab\""},
        {"<!-- a -- b -->c", "\"c\""},
        {"<!-->x-->y", "\"y\""},
        {"<!DOCTYPE html>  x", "\"x\""},
        {"<?xml version='1.0'?>x", "\"x\""},
        {"a</>b", "\"ab\""},
        {"a</ x>b<b>c</b>", "\"ab\" | Face 1 | \"c\" | Face 0"},
        {"a</><i>b</i>", "\"a\" | Face 2 | \"b\" | Face 0"},
    });
}

TEST(HTMLParserTags, TagCutBetweenBlocksIsDispatchedOnce) {
    HtmlReadRun r;
    ASSERT_EQ(0, doctest::ReadHtml(&r.p, {"<a hr", "ef=x>y</a>"}));
    EXPECT_EQ("Link 5,x,-,-,0 | \"[ x ]\" | Face 4096 | \"y\" | Face 0 | LinkSource x,y", r.rec.Joined());
}

TEST(HTMLParserTags, OverlongAttributeTextBecomesText) {
    HtmlReadRun r;
    const std::string attr(4097, 'q');
    ASSERT_EQ(0, r.Read("<b " + attr + ">z"));
    const std::string want = "\"<b " + attr + ">z\"";
    EXPECT_EQ(want, r.rec.Joined());
    EXPECT_EQ(0u, r.p.GetParseErrors());
}

TEST(HTMLParserTags, LongNamesAreCut) {
    HtmlReadRun r;
    ASSERT_EQ(0, r.Read("<" + std::string(200, 'b') + ">x"));
    EXPECT_EQ("\"x\"", r.rec.Joined());
    EXPECT_EQ(72, int(std::string(r.p.tagName).size()));
}

TEST(HTMLParserTags, TagTableCodes) {
    const struct {
        const char* name;
        int code;
    } cases[] = {{"!--", 1}, {"!", 2}, {"a", 3},       {"B", 9},       {"comment", 1}, {"defanged_script", 87},
                 {"s", 85},  {"strike", 85}, {"nolayer", 73}, {"xmp", 110}, {"var", 108},  {"golem", 0},
                 {"?", 0},   {"zz", 0},  {"table", 96},  {"TD", 98},     {"p", 79},      {"wbr", 109}};
    for (const auto& c : cases) EXPECT_EQ(c.code, HTMLTagCode(c.name)) << c.name;
}

TEST(HTMLParserRefs, InText) {
    RunTraceTable({
        {"&amp;", "\"&\""},
        {"&AMP;", "\"&\""},
        {"&Foo;x", "\"&Foo;x\""},
        {"&#0;", "\"\xEF\xBF\xBD\""},
        {"&#x41;&#X41;&#65 b", "\"AAA b\""},
        {"& b", "\"& b\""},
        {"&notin;&sim;", "\"\xE2\x88\x89\xE2\x88\xBC\""},
        {"&#150;", "\"\xE2\x80\x93\""},
        {"&#xD800;&#x110000;", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"&#123456789012345678901234567890;", "\"\xEF\xBF\xBD\""},
    });
}

TEST(HTMLParserRefs, ReferenceCutBetweenBlocksIsJoined) {
    const struct {
        std::vector<std::string> pieces;
        const char* text;
    } cases[] = {
        {{"&am", "p;x"}, "&x"},        {{"&", "amp;x"}, "&x"},        {{"&#", "65;"}, "A"},
        {{"a &", "#x4", "1; b"}, "a A b"}, {{"&amp"}, "&"},           {{"&", ""}, "&"},
        {{"&zz", "z;"}, "&zzz;"},       {{"<td>&", "bull; <b>x</b>"}, "\xE2\x80\xA2 x"},
    };
    for (const auto& c : cases) {
        HtmlReadRun r;
        ASSERT_EQ(0, doctest::ReadHtml(&r.p, c.pieces));
        EXPECT_EQ(c.text, r.rec.text_) << c.pieces[0];
    }
}

// A name that is no reference but begins with one of those HTML has always read without ";" (the
// Latin-1 characters', amp, lt, gt, quot): browsers, and html5lib, read that beginning and keep the
// rest as text. Expected texts are html5lib's reading of the same paragraphs.
TEST(HTMLParserRefs, ANameBeginningWithAnOldReferenceReadsThatBeginning) {
    const struct {
        const char* html;
        const char* text;
    } cases[] = {
        {"a&quote;b", "a\"e;b"},          {"a&notit;b", "a\xC2\xACit;b"},   {"a&ampx b", "a&x b"},
        {"a&copyright b", "a\xC2\xA9right b"}, {"a&ltb", "a<b"},             {"a&gtgt;b", "a>gt;b"},
        {"a&QUOTx b", "a\"x b"},           {"a&REGx b", "a\xC2\xAEx b"},     {"a&frac12x b", "a\xC2\xBDx b"},
        {"a&AEligx b", "a\xC3\x86x b"},     {"a&aeligs b", "a\xC3\xA6s b"},   {"a&nbspx b", "a\xC2\xA0x b"},
        // No such beginning, or not one of the old references: the text as written.
        {"a&unknown;b", "a&unknown;b"},   {"a&Quote;b", "a&Quote;b"},       {"a&Ampx b", "a&Ampx b"},
        {"a&hellipx b", "a&hellipx b"},
        // A number ends where its digits end: what follows is text.
        {"a&#65x b", "aAx b"},            {"a&#x41g;b", "aAg;b"},           {"a&#x;b", "a&#x;b"},
    };
    for (const auto& c : cases) {
        HtmlReadRun r;
        ASSERT_EQ(0, r.Read(c.html));
        EXPECT_EQ(c.text, r.rec.text_) << c.html;
    }
    // In attribute values numbers end as in text; a name is read whole or not at all there.
    HtmlReadRun r;
    std::string value = "a&#65x b&#x41g;c&notit;";
    char* end = r.p.DecodeEntitiesInPlace(value.data(), 65001);
    EXPECT_EQ("aAx bAg;c&notit;", std::string(value.data(), size_t(end - value.data())));
}

TEST(HTMLParserRefs, LinkTextKeepsItsEscapedMarkup) {
    HtmlReadRun r;
    ASSERT_EQ(0, r.Read("<a href=mailto:x@y>&lt;x@y&gt;</a> <var>abi</var> is"));
    EXPECT_EQ("[ mailto:x@y ]<x@y> abi is", r.rec.text_);
}

TEST(HTMLParserRefs, SingleBytePages) {
    const struct {
        uint16_t cp;
        const char* html;
        std::string bytes;
    } cases[] = {
        {1252, "&ndash;", "\x96"},
        {1252, "&#150;", "\x96"},
        {1252, "&eacute;", "\xE9"},
        {1252, "&euro;", "\x80"},
        {28592, "&sim;", "~"},  // no such character in the page: the Windows-1252 stand-in
        {1252, "&notin;", "\x1A"},
        {28592, "&eacute;", "\xE9"},
        {1250, "&ndash;", "\x96"},
    };
    for (const auto& c : cases) {
        HtmlReadRun r(c.cp, c.cp, c.cp);
        ASSERT_EQ(0, r.Read(c.html));
        EXPECT_EQ(c.bytes, r.rec.text_) << c.cp << " " << c.html;
    }
}

TEST(HTMLParserRefs, MultibyteSourceSendsTheCharacterInTheTargetPage) {
    HtmlReadRun r(65001, 1252, 65001);
    ASSERT_EQ(0, r.Read("a&euro;b"));
    ASSERT_EQ(3u, r.rec.chunks.size());
    EXPECT_EQ("\x80", r.rec.chunks[1]);
    EXPECT_EQ(1252, r.rec.chunkPages[1]);
    EXPECT_EQ(65001, r.rec.chunkPages[2]);
    EXPECT_EQ(65001, r.rec.SrcCharSet());
}

TEST(HTMLParserRefs, InPlace) {
    HtmlReadRun r;
    const struct {
        const char* in;
        uint16_t cp;
        std::string out;
    } cases[] = {
        {"a&lt;b", 65001, "a<b"},   {"&zz;x", 65001, "&zz;x"}, {"&eacute;", 65001, "\xC3\xA9"},
        {"&eacute;", 1252, "\xE9"}, {"&#x20AC;", 1252, "\x80"}, {"&amp&amp;", 65001, "&&"},
    };
    for (const auto& c : cases) {
        std::string buf = c.in;
        char* end = r.p.DecodeEntitiesInPlace(buf.data(), c.cp);
        EXPECT_EQ(c.out, std::string(buf.data(), size_t(end - buf.data()))) << c.in;
        EXPECT_EQ(c.out, std::string(buf.c_str())) << c.in;
    }
}

TEST(HTMLParserElements, LinksAnchorsImagesRules) {
    RunTraceTable({
        {"<a href=a.htm>Click</a>",
         "Link 9,a.htm,-,-,0 | \"[ a.htm ]\" | Face 4096 | \"Click\" | Face 0 | LinkSource a.htm,Click"},
        {"<a href=a.htm target=_BLANK>x</a>",
         "Link 9,a.htm,-,-,1 | \"[ a.htm ]\" | Face 4096 | \"x\" | Face 0 | LinkSource a.htm,x"},
        {"<a href=a.htm target=main title=T>x</a>",
         "Link 9,a.htm,main,T,2 | \"[ a.htm ]\" | Face 4096 | \"x\" | Face 0 | LinkSource a.htm,x"},
        {"<a href=a.htm><b>x</b></a>",
         "Link 9,a.htm,-,-,0 | \"[ a.htm ]\" | Face 4096 | Face 4097 | \"x\" | Face 4096 | Face 0 | LinkSource "
         "a.htm,<b>x</b>"},
        {"<a href=''>x</a>", "\"x\""},
        {"<a href=\"a&amp;b\">t</a>", "Link 7,a&b,-,-,0 | \"[ a&b ]\" | Face 4096 | \"t\" | Face 0 | LinkSource a&b,t"},
        {"<a href=e></a>", "Link 5,e,-,-,0 | \"[ e ]\" | Face 4096 | \"e\" | Face 0 | LinkSource e,e"},
        {"<a name=top>x", "Marker 8,top | \"[Marker]x\""},
        {"<a href=a.htm name=x>y</a>",
         "Link 9,a.htm,-,-,0 | \"[ a.htm ]\" | Face 4096 | \"y\" | Face 0 | LinkSource a.htm,y"},
        {"<img src=pic.JPG alt=A>", "Object 7,pic.JPG,A,JPEG,0,0,0,4 | \"[Image]\" | ImageSource pic.JPG,0,0"},
        {"<img src=x.gif title=T alt=A width=20 height=30 hspace=0 vspace=3 align=middle>",
         "Object 7,x.gif,T,GIFf,20,30,3,5 | \"[Image]\" | ImageSource x.gif,20,30"},
        {"<img>", ""},
        {"<img alt=x>", ""},
        {"<hr>", "Rule 17,1,0,100,00000000,FFFFFF00,1 | \"-----------------\""},
        {"<hr width=600 size=3 color=red>", "Rule 17,3,0,60,FF000000,FFFFFF00,1 | \"-----------------\""},
        {"<hr width=150%>", "Rule 17,1,0,100,00000000,FFFFFF00,1 | \"-----------------\""},
        {"<style>hr { page-break-after: always }</style><hr>", "PageBreak 1 | \"\r\""},
    });
}

TEST(HTMLParserElements, UnresolvedImageSetsTheBadImagesBit) {
    HtmlReadRun r;
    r.rec.objectStatus = kDTErrNotResolved;
    ASSERT_EQ(0, r.Read("<img src=http://x/a.png>"));
    EXPECT_EQ(PARSE_WARN_BAD_IMAGES, r.p.GetParseErrors());
    EXPECT_EQ("[Image]", r.rec.text_);
}

TEST(HTMLParserElements, Blocks) {
    RunTraceTable({
        {"<div>a</div><div>b</div>", "\"a\rb\""},
        {"<p>a</p><p>b</p>", "\"a\rb\r\""},
        {"x<p>y", "\"x\ry\""},
        {"a<br>b", "\"a\rb\""},
        {"a</br>b", "\"a\rb\""},
        {"<h1>T</h1>x", "Face 1 | Size 24 | \"T\r\" | Face 0 | Size 12 | \"x\""},
        {"a<h2>T</h2>", "\"a\r\" | Face 1 | Size 18 | \"T\r\" | Face 0 | Size 12"},
        {"<center>c</center>", "\"\r\" | Just 1 | \"c\" | Just 0 | \"\r\""},
        {"<blockquote>q</blockquote>", "Indents 0,45,-45 | \"q\" | Indents 0,0,0 | \"\r\""},
        {"<address>a</address>", "Font Courier | Face 2 | \"a\" | Font Times New Roman | Face 0 | \"\r\""},
    });
}

TEST(HTMLParserElements, Fonts) {
    const struct {
        const char* size;
        int points;
    } sizes[] = {{"+2", 22}, {"2", 12}, {"-3", 8}, {"9", 15}, {"+9", 15}, {"7", 45}, {"-1", 12}, {"1", 10}};
    for (const auto& s : sizes) {
        HtmlReadRun r;
        ASSERT_EQ(0, r.Read(std::string("<font size=") + s.size + ">x</font>"));
        const std::string want = s.points == 12 ? "\"x\"" : "Size " + std::to_string(s.points) + " | \"x\" | Size 12";
        EXPECT_EQ(want, r.rec.Joined()) << s.size;
    }
    RunTraceTable({
        {"<font color=white>w</font>", "Invisible | Colour 255,255,255 | Bg -1,-1,-1 | \"w\" | Colour 0,0,0 | Bg -1,-1,-1"},
        {"<font face='Foo, Courier'>x</font>", "Font Courier | \"x\" | Font Times New Roman"},
        {"<font face='Arial, Courier'>x</font>", "Font Courier | \"x\" | Font Times New Roman"},
        {"<font face=Arial>x</font><font face='Arial Black'>y</font>",
         "Font Arial | \"x\" | Font Times New Roman | Font Arial | \"y\" | Font Times New Roman"},
        {"<font style='font-weight:bold'>x</font>", "Face 1 | \"x\" | Face 0"},
    });
}

TEST(HTMLParserElements, SkippedContentAndWarnings) {
    const struct {
        const char* html;
        const char* text;
        uint32_t bits;
    } cases[] = {
        {"<select><option>a</option></select>", "", PARSE_WARN_FORMS},
        {"<option>x</option>y", "y", PARSE_WARN_IMAGE_MAPS | PARSE_ERR_NOT_WELL_FORMED},
        {"</embed>", "", PARSE_WARN_BAD_EMBEDDED_CONTENT | PARSE_ERR_NOT_WELL_FORMED},
        {"<frameset><noframes>t</noframes></frameset>u", "tu", PARSE_WARN_FRAMESETS},
        {"<ilayer>w<nolayer>x</nolayer>y</ilayer>z", "xz", PARSE_WARN_IFRAMES},
        // A script's text is no markup: the first end tag ends it, the second is a stray one.
        {"<script>w<script>x</script>y</script>", "y", PARSE_WARN_SCRIPT | PARSE_ERR_NOT_WELL_FORMED},
        {"<script>if (a<b) x();</script>ok", "ok", PARSE_WARN_SCRIPT},
        {"<script>if (a<b) s = 'it\\'s </div> \"<p>\"'; c = \"'\";</script>ok", "ok", PARSE_WARN_SCRIPT},
        {"<script>s = '</scripts>'; t = '</scrip';</SCRIPT >ok", "ok", PARSE_WARN_SCRIPT},
        {"<script type=text/template><p><%= name %></p></script>ok", "ok", PARSE_WARN_SCRIPT},
        {"<style>p:after { content: \"</p>\" } a > b { }</style>ok", "ok", 0},
        {"<style media=print>p { content: '<b>' }</style>ok", "ok", 0},
        // "<" before anything but a letter opens no tag.
        {"<b>Using 'with': <%= data.answer %></b>", "Using 'with': <%= data.answer %>", 0},
        {"a <3 b < c <1st> d", "a <3 b < c <1st> d", 0},
        {"x</%y>z", "xz", 0},
        {"<script><!-- x --></script>ok", "ok", PARSE_WARN_SCRIPT},
        {"<form><form>", "", PARSE_WARN_FORMS | PARSE_ERR_NOT_WELL_FORMED},
        {"<head><link rel=StyleSheet href=x.css></head>", "", PARSE_WARN_EXTERNAL_CSS},
        {"<link rel=StyleSheet href=x.css>", "", PARSE_WARN_EXTERNAL_CSS | PARSE_ERR_NOT_WELL_FORMED},
        {"<applet>a</applet>b", "b", PARSE_WARN_EMBEDDED_APPS},
        {"<iframe src=x>a</iframe>b", "b", PARSE_WARN_IFRAMES},
        {"<map><area></map>m", "m", PARSE_WARN_IMAGE_MAPS},
        {"<area>m", "m", PARSE_WARN_IMAGE_MAPS | PARSE_ERR_NOT_WELL_FORMED},
        {"<blink>b</blink>", "b", PARSE_WARN_UNSUPPORTED_TAGS},
        {"<title>t</title>x", "x", PARSE_ERR_NOT_WELL_FORMED},
        {"<head><title>t</title></head>x", "x", 0},
        {"<head><script>s</script><title>t</title></head>x", "x", PARSE_WARN_SCRIPT},
        {"<head><body>x", "x", PARSE_ERR_NOT_WELL_FORMED},
        {"<style media=print>p{}</style>x", "x", 0},
        {"<style type=text/plain>p{}</style>x", "x", 0},
        {"<foo>x</foo>", "x", 0},
    };
    for (const auto& c : cases) {
        HtmlReadRun r;
        ASSERT_EQ(0, r.Read(c.html));
        EXPECT_EQ(c.text, r.rec.text_) << c.html;
        EXPECT_EQ(c.bits, r.p.GetParseErrors()) << c.html;
    }
}

TEST(HTMLParserElements, BodyAndStyleSheets) {
    RunTraceTable({
        {"<body>x</body>", "DocProperties 16,FFFFFF00,-1,10,10,10,10 | \"x\""},
        {"<style>body { background-color: #102030 } p { color: red }</style><body><p>r</p>",
         "DocProperties 17,10203000,-1,10,10,10,10 | Colour 255,255,255 | Colour 255,0,0 | \"r\r\" | Colour "
         "255,255,255"},
        {"<style media='screen, print'>b { text-decoration: underline }</style><b>u</b>",
         "Face 5 | \"u\" | Face 0"},
        {"<style>.big { font-size: 150% } p.x { font-style: italic }</style><p class=big>a</p><p class=x>b</p>",
         "Size 18 | \"a\r\" | Size 12 | Face 2 | \"b\r\" | Face 0"},
        {"<span style='color:red; font-weight:bold'>s</span>", "Colour 255,0,0 | Face 1 | \"s\" | Colour 0,0,0 | Face 0"},
        {"<body style='-webkit-nbsp-mode: space;'>x", "DocProperties 16,FFFFFF00,-1,10,10,10,10 | \"x\""},
    });
}

TEST(HTMLParserElements, StyleStackOverflowKeepsPairsBalanced) {
    std::string html;
    for (int i = 0; i < 60; ++i) html += "<b>";
    html += "x";
    for (int i = 0; i < 60; ++i) html += "</b>";
    html += "<i>y</i>z";
    HtmlReadRun r;
    ASSERT_EQ(0, r.Read(html));
    EXPECT_EQ("Face 1 | \"x\" | Face 0 | Face 2 | \"y\" | Face 0 | \"z\"", r.rec.Joined());
    EXPECT_EQ(-1, r.p.styleStack.TopIndex());
}

TEST(HTMLParserFeed, ByteOrderMarksAndWideInput) {
    const std::string utf16le("\xFF\xFE<\0b\0>\0c\0a\0f\0\xE9\0", 16);
    HtmlReadRun r(65001, 65001, 1252);
    std::vector<std::string> pieces;
    for (size_t i = 0; i < utf16le.size(); i += 3) pieces.push_back(utf16le.substr(i, 3));
    ASSERT_EQ(0, doctest::ReadHtml(&r.p, pieces));
    EXPECT_EQ("caf\xC3\xA9", r.rec.text_);
    EXPECT_EQ(1200, r.p.codePage);
    EXPECT_EQ("Face 1 | \"caf\xC3\xA9\"", r.rec.Joined());

    HtmlReadRun odd(65001, 65001, 1200);
    ASSERT_EQ(0, doctest::ReadHtml(&odd.p, {std::string("a\0b\0c", 5)}));
    EXPECT_EQ("ab\x1A", odd.rec.text_);

    HtmlReadRun u8(65001, 65001, 1252);
    ASSERT_EQ(0, u8.Read("\xEF\xBB\xBF<i>\xC3\xA9</i>"));
    EXPECT_EQ("\xC3\xA9", u8.rec.text_);
    EXPECT_EQ(65001, u8.p.codePage);
}

TEST(HTMLParserFeed, Iso2022JpRunsKeepTheirBytes) {
    // Inside a double-byte run "<" and "&" are ordinary bytes.
    HtmlReadRun r(50220, 50220, 50220);
    const std::string jp = "\x1B$B<&$\"\x1B(Bx<b>y</b>";
    ASSERT_EQ(0, r.Read(jp));
    EXPECT_EQ("\x1B$B<&$\"\x1B(Bxy", r.rec.text_);
}

TEST(HTMLParserFeed, Iso2022JpChunksNeverSplitACharacter) {
    HtmlReadRun r(50220, 50220, 50220);
    std::string jp = "\x1B$B";
    for (int i = 0; i < 400; ++i) jp += "$\"";
    jp += "\x1B(B";
    ASSERT_EQ(0, r.Read(jp));
    ASSERT_GE(r.rec.chunks.size(), 2u);
    // Every chunk after the first starts with the saved escape sequence and holds whole pairs.
    for (size_t i = 1; i < r.rec.chunks.size(); ++i) EXPECT_EQ(0u, r.rec.chunks[i].rfind("\x1B$B", 0)) << i;
    EXPECT_EQ(0u, (r.rec.chunks[0].size() - 3) % 2);
}


TEST(HTMLParserFeed, HostileInputStaysBounded) {
    std::string deep;
    for (int i = 0; i < 10000; ++i) deep += "<b><div><a href=x" + std::to_string(i % 7) + ">";
    deep += "end";
    const struct {
        std::vector<std::string> pieces;
        const char* text;
    } cases[] = {
        {{"a<!-- never closed <b>x</b>"}, "a"},
        {{"a<style>p { color: red"}, "a"},
        {{"a<script>var x = '<b>'"}, "a"},
        {{"<b title='" + std::string(5000, 't') + "'>z"}, nullptr},
        {{"x\x1B$", "B$\"\x1B(", "B<b>y</b>"}, "x\x1B$B$\"\x1B(By"},
        {{std::string("a\0b", 3), "\xFF\xFE\0"}, nullptr},
        {{"<style>" + std::string(3000, '{') + "p { color: ; ;;: x }</style>q"}, "q"},
        {{deep}, nullptr},
    };
    for (const auto& c : cases) {
        HtmlReadRun r;
        ASSERT_EQ(0, doctest::ReadHtml(&r.p, c.pieces)) << c.pieces[0].substr(0, 30);
        if (c.text) EXPECT_EQ(c.text, r.rec.text_) << c.pieces[0].substr(0, 30);
        EXPECT_LT(r.p.styleStack.TopIndex(), HTMLParser::kStyleStackSize);
        EXPECT_EQ(-1, r.p.inputStack.TopIndex());
    }
    HtmlReadRun longAttr;
    ASSERT_EQ(0, longAttr.Read("<b title='" + std::string(5000, 't') + "'>z"));
    // The tag is given up and shown as text, and the text after it is read on.
    EXPECT_EQ(0u, longAttr.rec.text_.rfind("<b title='ttt", 0));
    EXPECT_EQ('z', longAttr.rec.text_.back());
}
