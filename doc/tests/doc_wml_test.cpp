// WML decks: text, spaces, styles, sizes, quotations, links, line breaks and the maximum length.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "doc/dt_wml.h"
#include "doc/dtmg.h"
#include "doc_html_support.h"
#include "doc_styled_maker.h"

using doctest::StringDocBuf;

namespace {

const char kHead[] =
    "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" \"http://www.wapforum.org/DTD/wml_1.1.xml\">\r\n"
    "<wml><card id=\"body\">\r\n";

struct WmlRun {
    explicit WmlRun(uint32_t nested = 0, uint16_t cp = 65001, uint64_t max = 0) {
        w.SetNested(nested);
        w.SetSrcCharSet(cp);
        w.SetDstCharSet(cp);
        w.SetMaxLength(max);
        EXPECT_EQ(0, w.IOutboundTranslator(&sink, nullptr, nullptr, nullptr));
    }
    void Text(const std::string& t) { (void)w.Body(t.data(), t.size()); }
    std::string Finish() {
        EXPECT_EQ(0, w.Body(nullptr, 0));
        return sink.text;
    }
    CDTTextWML w;
    StringDocBuf sink;
};

std::string Deck(const std::string& inner) { return std::string(kHead) + inner + "\r\n</card></wml>\r\n\r\n"; }

}  // namespace

TEST(Wml, ExactDecksForSmallInputs) {
    struct Case {
        const char* name;
        std::function<void(WmlRun&)> events;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"empty", [](WmlRun&) {}, std::string(kHead) + "\r\n</card></wml>\r\n\r\n"},
        {"spaces", [](WmlRun& r) { r.Text("a  b"); }, Deck("a &nbsp;b")},
        {"spaces at line start", [](WmlRun& r) { r.Text("  x"); }, Deck("&nbsp;&nbsp;x")},
        {"dollar", [](WmlRun& r) { r.Text("$5"); }, Deck("$$5")},
        {"tab at column 3", [](WmlRun& r) { r.Text("abc\td"); }, Deck("abc&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;d")},
        {"escapes", [](WmlRun& r) { r.Text("<&\"'>"); }, Deck("&lt;&amp;&quot;&apos;&gt;")},
        {"line ends", [](WmlRun& r) { r.Text("a\r\nb\nc"); }, Deck("a<br/>\r\nb<br/>\r\nc")},
        {"bold on and off before text", [](WmlRun& r) { r.w.Face(1); r.w.Face(0); r.Text("x"); }, Deck("x")},
        {"text ends in bold", [](WmlRun& r) { r.Text("a "); r.w.Face(1); r.Text("b"); }, Deck("a <b>b</b>")},
        {"big then small",
         [](WmlRun& r) {
             r.w.Size(13);
             r.Text("B");
             r.w.Size(7);
             r.Text("s");
         },
         Deck("<big>B</big><small>s</small>")},
        {"mail address", [](WmlRun& r) { r.Text("to a@b.com ok"); }, Deck("to <a href=\"/send/?To=a@b.com\">a@b.com</a>&nbsp;ok")},
        {"url in a link is text",
         [](WmlRun& r) {
             r.w.Link(0, "http://x.org/", nullptr, nullptr, 0);
             r.Text("www.y.org ");
             r.w.Face(0);
             r.Text("z");
         },
         Deck("<a href=\"http://x.org/\">www.y.org&nbsp;</a>z")},
        {"rule and page break", [](WmlRun& r) { r.Text("a"); r.w.Rule(0, 1, 0, 100, 0, 0, 1); r.w.PageBreak(0); },
         std::string(kHead) + "a\r\n<br/>----------<br/>\r\n<p/>\r\n</card></wml>\r\n\r\n"},
    };
    for (const auto& c : cases) {
        WmlRun r;
        c.events(r);
        EXPECT_EQ(r.Finish(), c.expected) << c.name;
    }
    WmlRun nested(1);
    EXPECT_EQ(nested.Finish(), "<br/>\r\n\r\n");
}

TEST(Wml, QuotationsAndPages) {
    WmlRun r(0, 1252);
    r.w.Face(0x20);
    r.Text("q\xA0");
    const std::string out = r.Finish();
    EXPECT_EQ(out, Deck("&#171;<i>q&nbsp;</i>&#187;"));
    WmlRun u;
    u.Text("\xC2\xA0");
    EXPECT_EQ(u.Finish(), Deck("\xC2\xA0"));
    WmlRun j(0, 932);
    j.w.Face(0x20);
    j.Text("x");
    EXPECT_EQ(j.Finish(), Deck("&#60;<i>x</i>&#62;"));
}

TEST(Wml, LongLinesBreakAtSpacesWithoutLoss) {
    WmlRun r;
    std::string text;
    for (int i = 0; i < 400; ++i) text += "word" + std::to_string(i) + " ";
    r.Text(text);
    const std::string out = r.Finish();
    std::string joined = " ";
    for (size_t p = std::strlen(kHead), q; (q = out.find("\r\n", p)) != std::string::npos; p = q + 2) {
        EXPECT_LE(q - p, 997u);
        joined += out.substr(p, q - p) + " ";
    }
    for (int i = 0; i < 400; ++i) EXPECT_NE(joined.find(" word" + std::to_string(i) + " "), std::string::npos) << i;
    // Shift_JIS: never cut inside a double-byte character
    WmlRun j(0, 932);
    std::string sj;
    for (int i = 0; i < 1200; ++i) sj += "\x83\x41";
    j.Text(sj);
    const std::string jo = j.Finish();
    for (size_t p = std::strlen(kHead), q; (q = jo.find("\r\n", p)) != std::string::npos; p = q + 2) {
        const std::string line = jo.substr(p, q - p);
        if (line.rfind("</card>", 0) == 0 || line.empty()) continue;
        EXPECT_EQ(line.size() % 2, 0u);
        EXPECT_EQ(uint8_t(line[0]), 0x83);
    }
}

TEST(Wml, MaximumLengthKeepsTheDeckWellFormed) {
    for (uint64_t max : {0u, 20u, 60u, 120u, 140u, 200u, 400u}) {
        WmlRun r(0, 65001, max);
        r.w.Face(1);
        r.Text("bold words ");
        r.w.Size(14);
        r.w.Face(0x20);
        r.Text("quoted and big text with a@b.com and www.x.org in it ");
        r.w.Link(0, "http://l.example/", nullptr, nullptr, 0);
        r.Text("link");
        r.w.Face(0);
        r.Text(std::string(300, 'z'));
        const std::string out = r.Finish();
        int rc = 0;
        EXPECT_EQ(doctest::CheckHTML("wml", out, &rc), "OK\n") << max << "\n" << out;
        if (max >= 140) EXPECT_LE(r.w.WrittenCount(), max) << out;
        EXPECT_NE(out.find("</card></wml>"), std::string::npos);
    }
}

TEST(Wml, HostileAddressesAndLinksStayText) {
    WmlRun r;
    r.Text("\"<x>\"@example.com and http://h.example/\"><go/> ");
    r.w.Link(0, "http://d.example/\"><do/>", nullptr, nullptr, 0);
    r.Text("t");
    const std::string out = r.Finish();
    int rc = 0;
    EXPECT_EQ(doctest::CheckHTML("wml", out, &rc), "OK\n") << out;
    EXPECT_EQ(out.find("<go/>"), std::string::npos) << out;
    EXPECT_EQ(out.find("<do/>"), std::string::npos) << out;
}

TEST(Wml, StyledBodyThroughTheReaderIsWellFormed) {
    doctest::DocEditMaker m;
    doctest::StyleDesc n, b;
    b.face = 3;
    const int32_t sn = m.Style(n), sb = m.Style(b);
    const std::string t1 = "Hello <world> & ", t2 = "bold\ritalic", t3 = " end";
    m.Run(int32_t(t1.size()), sn);
    m.Run(int32_t(t2.size()), sb);
    m.Run(int32_t(t3.size()), sn);
    const std::string text = t1 + t2 + t3;
    m.Text(text);
    const std::string block = m.Build();
    StringDocBuf sink;
    CDTTextWML w;
    ASSERT_EQ(0, w.IOutboundTranslator(&sink, nullptr, nullptr, nullptr));
    CDTMG mg;
    ASSERT_EQ(0, mg.IInboundTranslator(&w, nullptr, nullptr, nullptr));
    ASSERT_EQ(0, mg.DocEditData(block.data(), block.size()));
    ASSERT_EQ(0, mg.DocEditData(nullptr, 0));
    ASSERT_EQ(0, mg.BodyData(text.data(), text.size()));
    ASSERT_EQ(0, mg.BodyData(nullptr, 0));
    int rc = 0;
    EXPECT_EQ(doctest::CheckHTML("wml", sink.text, &rc), "OK\n") << sink.text;
    EXPECT_NE(sink.text.find("Hello &lt;world&gt; &amp; <b><i>bold<br/>"), std::string::npos) << sink.text;
}
