// HTML reader: the parse-error word, text and formatting into the styled-text writer, bad input,
// and round trips styled text -> HTML -> styled text.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "doc/dt_html.h"
#include "doc/dtmg.h"
#include "doc/dttextplain.h"
#include "doc_html_support.h"
#include "doc_styled_maker.h"
#include "doc_write_support.h"

using doctest::DocEditMaker;
using doctest::EventLog;
using doctest::StyleDesc;
using doctest::StyledWriter;

namespace {

// Pictures on other hosts are not resolved to local objects.
int32_t LocalPicturesOnly(const tObjectInfo* obj, void*, char* url, uint32_t urlSize, char*, uint32_t) {
    const std::string name = obj && obj->name ? obj->name : "";
    if (name.rfind("http:", 0) == 0) return kDTErrNotResolved;
    std::snprintf(url, urlSize, "%s", name.c_str());
    return 0;
}

// HTML read into a styled-text writer.
struct HtmlIn {
    HtmlIn() {
        status = reader.IInboundTranslator(&out.mg, nullptr, nullptr, nullptr);
        reader.SetSrcCharSet(65001);
        out.mg.SetObjectURLCallback(LocalPicturesOnly, nullptr);
    }
    // The pieces, the end of the HTML, then the end of the styled text.
    int32_t Read(const std::vector<std::string>& pieces) {
        for (const auto& p : pieces)
            if (int32_t rc = reader.BodyData(p.data(), p.size())) return rc;
        if (int32_t rc = reader.BodyData(nullptr, 0)) return rc;
        return out.End();
    }
    std::unique_ptr<EventLog> Replay(uint16_t faceMask = 0xFFFF) {
        auto log = std::make_unique<EventLog>();
        log->faceMask = faceMask;
        EXPECT_EQ(0, doctest::ReplayStyled(out.sink.doc, out.sink.text, log.get()));
        return log;
    }
    StyledWriter out;
    CDTTextHTML reader;
    int32_t status = 0;
};

TEST(HTMLReader, ErrorWordBits) {
    const struct {
        const char* html;
        uint32_t bits;
    } cases[] = {
        {"<script>var x = 1;</script>", kHTMLWarnScripts},
        {"<form action=x><input name=a></form>", kHTMLWarnForms},
        {"<frameset><frame src=a.html></frameset>", kHTMLWarnFrameSets},
        {"<p><iframe src=a.html></iframe></p>", kHTMLWarnIFrames},
        {"<p><embed src=a.swf></p>", kHTMLWarnExternalEmbedded},
        {"<p><object data=\"http://x.example/a.swf\"></object></p>", kHTMLWarnEmbeddedApps},
        {"<p><blinky>x</blinky></p>", 0},
        {"<p><blink>x</blink></p>", kHTMLWarnUnsupportedTags},
        {"<p><img src=\"http://x.example/a.png\"></p>", kHTMLWarnBadImages},
        {"<head><link rel=stylesheet href=a.css></head>", kHTMLWarnExternalCSS},
        {"<map name=m><area href=a></map>", kHTMLWarnImageMaps},
    };
    for (const auto& c : cases) {
        HtmlIn in;
        ASSERT_EQ(0, in.status);
        ASSERT_EQ(0, in.Read({std::string("<html><body>") + c.html + "</body></html>"}));
        EXPECT_EQ(c.bits, in.reader.GetParseErrors() & ~uint32_t(kHTMLErrNotWellFormed)) << c.html;
    }
}

TEST(HTMLReader, CleanHtmlHasNoErrors) {
    HtmlIn in;
    ASSERT_EQ(0, in.Read({"<html><body><p>Hello <b>world</b>, <a href=\"cid:x\">y</a></p>"
                          "<img src=\"cid:pic\" width=10 height=12></body></html>"}));
    EXPECT_EQ(0u, in.reader.GetParseErrors());
}

TEST(HTMLReader, ErrorWordLifecycle) {
    HtmlIn in;
    EXPECT_EQ(0u, in.reader.GetParseErrors());
    const std::string a = "<p>x<script>1</script>";
    ASSERT_EQ(0, in.reader.BodyData(a.data(), a.size()));
    EXPECT_EQ(uint32_t(kHTMLWarnScripts), in.reader.GetParseErrors() & kHTMLWarnScripts);
    ASSERT_EQ(0, in.reader.BodyData(nullptr, 0));
    EXPECT_EQ(uint32_t(kHTMLWarnScripts), in.reader.GetParseErrors() & kHTMLWarnScripts);
    EXPECT_EQ(0, in.reader.BodyData(nullptr, 0));  // a second end is harmless
    EXPECT_EQ(kDTErrNoMemory, in.reader.BodyData("y", 1));
    EXPECT_EQ(uint32_t(kHTMLWarnScripts), in.reader.GetParseErrors() & kHTMLWarnScripts);
    CDTTextHTML twice;
    EventLog log;
    ASSERT_EQ(0, twice.IInboundTranslator(&log, nullptr, nullptr, nullptr));
    EXPECT_EQ(kDTErrAlreadyInit, twice.IInboundTranslator(&log, nullptr, nullptr, nullptr));
    CDTTextHTML none;
    EXPECT_EQ(kDTErrBadArgument, none.IInboundTranslator(nullptr, nullptr, nullptr, nullptr));
}

TEST(HTMLReader, TextFacesBreaksAndLinks) {
    HtmlIn in;
    ASSERT_EQ(0, in.Read({"<html><body><p>Plain <b>bold</b> <i>it</i> <u>under</u></p>"
                          "<p>line<br>next &amp; <a href=\"http://a.example/\">link</a> end</p>"
                          "<h1>Head</h1>tail</body></html>"}));
    auto log = in.Replay();
    EXPECT_EQ("Plain bold it under\rline\rnext & [ http://a.example/ ]link end\r\rHead\rtail", log->Text());
    EXPECT_EQ("[0]Plain [1]bold[0] [2]it[0] [4]under[0]\rline\rnext & [ http://a.example/ ][1000]link[0] end\r\r[1]Head\r[0]tail",
              log->FacedText());
    EXPECT_EQ(1, log->Count("Link 21 http://a.example/"));
    EXPECT_EQ(1, log->Count("Size 24"));
}

TEST(HTMLReader, PicturesBecomeObjects) {
    HtmlIn in;
    ASSERT_EQ(0, in.Read({"<p>a<img src=\"cid:p1.png\" width=20 height=30>b<img src=\"x.gif\">c</p>"}));
    EXPECT_EQ(2, in.out.mg.Document().ObjectCount());
    uint8_t ob[34];
    ASSERT_TRUE(in.out.mg.Document().GetObject(0, ob));
    EXPECT_EQ(49, DocRecGet32(ob, 0));
    EXPECT_EQ(24, DocRecGet16(ob, 4));  // PNG
    EXPECT_EQ(30, DocRecGet32(ob, 14));
    EXPECT_EQ(20, DocRecGet32(ob, 18));
    ASSERT_TRUE(in.out.mg.Document().GetObject(1, ob));
    EXPECT_EQ(23, DocRecGet16(ob, 4));  // GIF, no size: the writer's default
    EXPECT_EQ(32, DocRecGet32(ob, 18));
    EXPECT_EQ("a[Image]b[Image]c\r", in.out.sink.text);
}

TEST(HTMLReader, PiecesCutAnywhereGiveTheSameDocument) {
    const std::string html = "<p>Gr\xC3\xBC\xC3\x9F <b>dich</b> \xE2\x82\xAC <a href=\"http://e.example/\">l</a></p>";
    HtmlIn whole;
    ASSERT_EQ(0, whole.Read({html}));
    for (size_t cut = 1; cut < html.size(); ++cut) {
        HtmlIn in;
        ASSERT_EQ(0, in.Read({html.substr(0, cut), html.substr(cut)}));
        EXPECT_EQ(whole.out.sink.text, in.out.sink.text) << cut;
        EXPECT_EQ(whole.out.sink.doc, in.out.sink.doc) << cut;
    }
    EXPECT_EQ("Gr\xC3\xBC\xC3\x9F dich \xE2\x82\xAC [ http://e.example/ ]l\r", whole.out.sink.text);
    EXPECT_TRUE(whole.reader.ReadHighBytes());
}

TEST(HTMLReader, CodePagesAndMarks) {
    const struct {
        uint16_t cp;
        std::string html;
    } cases[] = {
        {1252, "<p>caf\xE9</p>"},
        {65001, "\xEF\xBB\xBF<p>caf\xC3\xA9</p>"},
        {65001, std::string("\xFF\xFE<\0p\0>\0c\0a\0f\0\xE9\0<\0/\0p\0>\0", 24)},
    };
    for (const auto& c : cases) {
        HtmlIn in;
        in.reader.SetSrcCharSet(c.cp);
        // Odd pieces: a UTF-16 unit and the mark are cut.
        std::vector<std::string> pieces;
        for (size_t i = 0; i < c.html.size(); i += 3) pieces.push_back(c.html.substr(i, 3));
        ASSERT_EQ(0, in.Read(pieces));
        EXPECT_EQ("caf\xC3\xA9\r", in.out.sink.text) << c.cp;
    }
}

TEST(HTMLReader, BadInputStaysBounded) {
    std::string nested;
    for (int i = 0; i < 10000; ++i) nested += "<b>";
    nested += "deep";
    std::string divs;
    for (int i = 0; i < 10000; ++i) divs += "<div><i>";
    const std::vector<std::string> inputs = {
        "<p>unclosed <b>bold <i>both <u>all",
        std::string("<p>nul\0byte</p>", 15),
        nested,
        divs + "x",
        "<p>" + std::string(100000, 'a') + "</p>",
        "<a href=\"http://x/\">" + std::string(20000, 'l'),
        "\xFF\xFE\xFD<p>\xC3</p>",
        "<<<>>><p <b>>></p></",
    };
    for (const auto& html : inputs) {
        HtmlIn in;
        EXPECT_EQ(0, in.Read({html})) << html.substr(0, 40);
    }
    HtmlIn nul;
    ASSERT_EQ(0, nul.Read({std::string("<p>nul\0byte</p>", 15)}));
    EXPECT_EQ("nulbyte\r", nul.out.sink.text);
    HtmlIn unclosed;
    ASSERT_EQ(0, unclosed.Read({"<p>unclosed <b>bold <i>both <u>all"}));
    EXPECT_EQ("[0]unclosed [1]bold [3]both [7]all", unclosed.Replay()->FacedText());
}

TEST(HTMLReader, FullStyleStackRestoresThroughTheEnclosingElement) {
    // Sixty nested bold elements: the ones beyond the stack save nothing; after all close the
    // text is plain again.
    std::string html = "<p><i>";
    for (int i = 0; i < 60; ++i) html += "<b>";
    html += "x";
    for (int i = 0; i < 60; ++i) html += "</b>";
    html += "y</i>z</p>";
    HtmlIn in;
    ASSERT_EQ(0, in.Read({html}));
    EXPECT_EQ("[3]x[2]y[0]z\r", in.Replay()->FacedText());
}

// A multipart/alternative decoder tries the HTML alternative, then undoes it and takes the
// plain one: the document is as before the try.
// The mail decoder keeps an HTML alternative when every bit of the word is in its accepted set
// (by default external pictures only), so a body must carry no bits beyond its own problems.
TEST(HTMLReader, AcceptedErrorsDecideTheAlternative) {
    const struct {
        const char* html;
        uint32_t word;  // the whole error word, nothing masked
        uint32_t accept;
        bool passes;
    } cases[] = {
        {"<p>x <img src=\"http://x.example/a.png\"></p>", kHTMLWarnBadImages, 0x20000, true},
        {"<p>x <img src=\"http://x.example/a.png\"></p>", kHTMLWarnBadImages, 0, false},
        {"<p><blink>x</blink></p>", kHTMLWarnUnsupportedTags, 0x20000, false},
        {"<p><blink>x</blink></p>", kHTMLWarnUnsupportedTags, 0x80020000u, true},
        {"<p><blinky>x</blinky></p>", 0, 0, true},
        {"<p><img src=\"http://x.example/a.png\"><script>1</script></p>", kHTMLWarnBadImages | kHTMLWarnScripts,
         0x20000, false},
        {"<p>a<title>t</title> c</p>", kHTMLErrNotWellFormed, 0x20001, false},
        {"<p>a<title>t</title> c</p>", kHTMLErrNotWellFormed, 0x20002, true},
        {"<p>plain <b>text</b></p>", 0, 0, true},
    };
    for (const auto& c : cases) {
        HtmlIn in;
        ASSERT_EQ(0, in.Read({std::string("<html><body>") + c.html + "</body></html>"}));
        const uint32_t word = in.reader.GetParseErrors();
        EXPECT_EQ(c.word, word) << c.html;
        EXPECT_EQ(c.passes, (word & ~c.accept) == 0) << c.html << " word " << std::hex << word;
    }
}

TEST(HTMLReader, AlternativeTriedAndUndone) {
    StyledWriter out;
    out.mg.Face(1);
    ASSERT_EQ(0, out.Text("Subject line\r"));
    out.mg.Face(0);
    out.mg.SaveCheckpoint();
    const int64_t openAtCheckpoint = out.mg.CheckpointRunLength();
    std::vector<uint8_t> before;
    ASSERT_TRUE(out.mg.Document().GetData(&before, 13, 20000));
    {
        CDTTextHTML alt;
        ASSERT_EQ(0, alt.IInboundTranslator(&out.mg, nullptr, nullptr, nullptr));
        alt.SetSrcCharSet(65001);
        const std::string html = "<p><i>html</i> <a href=\"http://x.example/\">alt</a><script>1</script></p>";
        ASSERT_EQ(0, alt.BodyData(html.data(), html.size()));
        ASSERT_EQ(0, alt.BodyData(nullptr, 0));
        // The decoder rejects it for its script.
        ASSERT_NE(0u, alt.GetParseErrors() & kHTMLWarnScripts);
    }
    EXPECT_GT(out.mg.Document().ObjectCount(), 0);
    EXPECT_EQ(13 + openAtCheckpoint, out.mg.RestoreCheckpoint());  // "Subject line\r"
    std::vector<uint8_t> after;
    ASSERT_TRUE(out.mg.Document().GetData(&after, 13, 20000));
    EXPECT_EQ(before, after);
    EXPECT_EQ(0, out.mg.Document().ObjectCount());
}

// ---- round trips ----

// Styled text (stored block + text) written as HTML.
std::string StyledToHtml(const std::string& doc, const std::string& text) {
    doctest::HtmlRun html(3);
    EXPECT_EQ(0, html.Init());
    EXPECT_EQ(0, doctest::ReplayStyled(doc, text, &html.w));
    return html.sink.text;
}

TEST(HTMLRoundTrip, StyledBodiesKeepTextFacesAndLinks) {
    struct Body {
        std::vector<std::pair<std::string, int16_t>> runs;  // text and face; face -1: a link
    };
    const std::vector<Body> bodies = {
        {{{"Plain text only.", 0}}},
        {{{"Some ", 0}, {"bold", 1}, {" and ", 0}, {"italic", 2}, {" and ", 0}, {"under", 4}, {".", 0}}},
        {{{"Go to ", 0}, {"http://site.example/a?b=1&c=2", -1}, {" now, ", 0}, {"all", 7}}},
        {{{"Caf\xC3\xA9 \xE2\x82\xAC 5 < 6 & 7 > 3", 0}, {" \"q\"", 1}}},
    };
    for (const Body& b : bodies) {
        DocEditMaker m;
        StyleDesc link;
        link.kind = 210;
        const int32_t sl = m.Style(link);
        const int32_t lo = m.Link("http://site.example/a?b=1&c=2", "", "");
        std::string text;
        for (const auto& [t, face] : b.runs) {
            int32_t chars = 0;  // run lengths count UTF-8 characters
            for (char c : t) chars += (uint8_t(c) & 0xC0) != 0x80;
            if (face < 0) {
                m.Run(chars, sl, lo);
            } else {
                StyleDesc d;
                d.face = face;
                m.Run(chars, m.Style(d));
            }
            text += t;
        }
        const std::string doc = m.Build();
        EventLog original;
        ASSERT_EQ(0, doctest::ReplayStyled(doc, text, &original));
        const std::string html = StyledToHtml(doc, text);
        HtmlIn in;
        ASSERT_EQ(0, in.Read({html}));
        EXPECT_EQ(0u, in.reader.GetParseErrors() & ~uint32_t(kHTMLErrNotWellFormed)) << html;
        // The writer marks link text with a face bit of its own; the HTML writer shows a space
        // after a link as a no-break space.
        auto back = in.Replay(uint16_t(~0x1000));
        // The reader shows a link's destination before its text ("[ dest ]"), and ends the body's
        // paragraph with a break.
        auto plain = [](std::string t) {
            for (size_t p; (p = t.find("\xC2\xA0")) != std::string::npos;) t.replace(p, 2, " ");
            for (size_t p; (p = t.find("[ http://site.example/a?b=1&c=2 ]")) != std::string::npos;) t.erase(p, 33);
            while (!t.empty() && t.back() == '\r') t.pop_back();
            if (t.size() >= 3 && t.compare(t.size() - 3, 3, "[0]") == 0) t.resize(t.size() - 3);
            while (!t.empty() && t.back() == '\r') t.pop_back();
            return t;
        };
        EXPECT_EQ(original.Text(), plain(back->Text())) << html;
        EXPECT_EQ(original.FacedText(), plain(back->FacedText())) << html;
        EXPECT_EQ(original.Count("Link "), back->Count("Link "));
        for (const auto& e : original.ev)
            if (e.rfind("Link ", 0) == 0)
                EXPECT_EQ(1, back->Count("Link 33 " + e.substr(e.find(' ', 5) + 1))) << e << "\n" << html;
    }
}

// Plain text read into styled text keeps its lines, and its quoted lines are marked quoted.
TEST(PlainRoundTrip, QuotedLinesKeepTheirTextAndQuoting) {
    const std::vector<std::string> lines = {
        "Hello,", "", "> quoted line one", "> quoted line two", ">> deeper", "answer text", "-- ", "sig"};
    StyledWriter styled;
    CDTTextPlain reader;
    ASSERT_EQ(0, reader.IInboundTranslator(&styled.mg, nullptr, nullptr, nullptr));
    std::string want;
    for (const auto& l : lines) {
        if (!l.empty()) ASSERT_EQ(0, reader.BodyData(l.data(), l.size()));
        ASSERT_EQ(0, reader.BodyData("\r", 1));
        want += l + "\r";
    }
    ASSERT_EQ(0, reader.BodyData(nullptr, 0));
    ASSERT_EQ(0, styled.End());
    EXPECT_EQ(want, styled.sink.text);
    EventLog log;
    log.faceMask = 0x20;
    ASSERT_EQ(0, doctest::ReplayStyled(styled.sink.doc, styled.sink.text, &log));
    EXPECT_EQ(want, log.Text());
    EXPECT_EQ("[0]Hello,\r\r[20]> quoted line one\r> quoted line two\r>> deeper\r[0]answer text\r-- \rsig\r",
              log.FacedText());
}

}  // namespace
