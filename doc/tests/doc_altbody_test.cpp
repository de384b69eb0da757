// HTML alternative bodies (picture sources, signature, quoted-printable) and HTML to text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "doc/dt_altbody.h"
#include "doc/styleddoc.h"
#include "doc_html_support.h"
#include "doc_styled_maker.h"

using doctest::DocEditMaker;
using doctest::StringDocBuf;
using doctest::StyleDesc;

namespace {

int32_t AttURL(const tObjectInfo* obj, void*, char* url, uint32_t size, char*, uint32_t) {
    if (!obj || !obj->name) return kDTErrBadArgument;
    if (std::strcmp(obj->name, "keep.gif") == 0) std::snprintf(url, size, "%s", obj->name);
    else std::snprintf(url, size, "cid:%s@msg", obj->name);
    return 0;
}

// Decodes quoted-printable (soft breaks, =XX) for the checks.
std::string QPDecode(const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '=' && i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') {
            i += 2;
        } else if (in[i] == '=' && i + 2 < in.size()) {
            out += char(std::stoi(in.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

std::string AltBody(const std::vector<std::string>& pieces, const std::string& sigText = "",
                    const std::string& sigBlock = "") {
    StringDocBuf sink;
    CDTAltBody alt;
    alt.SetSrcCharSet(65001);
    alt.SetDstCharSet(65001);
    alt.SetObjectURLCallback(AttURL, nullptr);
    if (!sigText.empty())
        EXPECT_EQ(0, alt.SetSignature(sigText.data(), sigText.size(), sigBlock.data(), sigBlock.size(), 65001));
    EXPECT_EQ(0, alt.IOutboundTranslator(&sink, nullptr, nullptr, nullptr));
    for (const auto& p : pieces) EXPECT_EQ(0, alt.Body(p.data(), p.size()));
    EXPECT_EQ(0, alt.Body(nullptr, 0));
    EXPECT_EQ(0, alt.Body(nullptr, 0));
    EXPECT_EQ(kDTErrEndWithLength, alt.Body(nullptr, 3));
    return sink.text;
}

}  // namespace

TEST(AltBody, PictureSourcesAreRewrittenOtherTagsPass) {
    struct Case {
        std::string in, expected;
    };
    const std::vector<Case> cases = {
        {"<i>it</i><im><img>", "<i>it</i><im><img>"},
        {"<img src=\"images/a/photo.png\" alt=\"x\">", "<img src=\"cid:photo.png@msg\" alt=\"x\">"},
        {"<IMG SRC='pic.jpg'>", "<IMG SRC='cid:pic.jpg@msg'>"},
        {"<img src=\"keep.gif\">", "<img src=\"keep.gif\">"},
        {"<img alt=\"no source\">", "<img alt=\"no source\">"},
        {"<img src=x/y.gif />", "<img src=\"cid:y.gif@msg\" />"},
        {"a < b and <ix>", "a < b and <ix>"},
    };
    for (const auto& c : cases) {
        // Whole, and cut into one-byte pieces.
        for (int split = 0; split < 2; ++split) {
            std::vector<std::string> pieces;
            if (split)
                for (char ch : c.in) pieces.emplace_back(1, ch);
            else
                pieces.push_back(c.in);
            const std::string out = QPDecode(AltBody(pieces));
            const size_t b = out.find("<body>");
            ASSERT_NE(b, std::string::npos) << out;
            const size_t e = out.find("\r\n</body>\r\n</html>\r\n");
            ASSERT_NE(e, std::string::npos) << out;
            std::string mid = out.substr(b + 6, e - b - 6);
            if (mid.size() >= 2 && mid.compare(mid.size() - 2, 2, "\r\n") == 0) mid.resize(mid.size() - 2);
            EXPECT_EQ(mid, c.expected) << c.in;
        }
    }
}

TEST(AltBody, HeadIsXhtmlAndTheSignatureComesBeforeTheEnd) {
    DocEditMaker sig;
    StyleDesc s;
    s.face = 1;
    const int32_t st = sig.Style(s);
    const std::string sigText = "-- \rJoe <joe@example.com>";
    sig.Run(int32_t(sigText.size()), st);
    const std::string block = sig.Build();
    const std::string raw = AltBody({"<p>last line of the body</p>"}, sigText, block);
    const std::string out = QPDecode(raw);
    EXPECT_EQ(out.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n", 0), 0u) << out;
    const size_t body = out.find("last line of the body");
    const size_t sigAt = out.find("Joe");
    const size_t end = out.find("</body>");
    ASSERT_NE(body, std::string::npos);
    ASSERT_NE(sigAt, std::string::npos) << out;
    EXPECT_LT(body, sigAt);  // the body's last line is not held back past the signature
    EXPECT_LT(sigAt, end);
    EXPECT_NE(out.find("<div"), std::string::npos);
    EXPECT_NE(out.find("<b>"), std::string::npos) << out;
    EXPECT_NE(out.find("&lt;<a href=\"mailto:joe@example.com\">joe@example.com</a>&gt;"), std::string::npos) << out;
    for (size_t p = 0, q; (q = raw.find("\r\n", p)) != std::string::npos; p = q + 2) EXPECT_LE(q - p, 76u);
    int rc = 0;
    EXPECT_EQ(doctest::CheckHTML("xml", out, &rc), "OK\n") << out;
}

TEST(HtmlToText, TagsReferencesAndLineBreaks) {
    ASSERT_TRUE(InitHTMLTextTable());
    struct Case {
        std::string in, expected;
    };
    const std::vector<Case> cases = {
        {"a<br>b", "a\rb"},
        {"a<br/>b<br />c</p>d", "a\rb\rc\rd"},
        {"x &amp; y &AMP; z", "x & y & z"},
        {"&#65;&#x42;&#X43;&#0067;", "ABCC"},
        {"&#233;&#x1F600;", "\xC3\xA9\xF0\x9F\x98\x80"},
        {"&#0;&#128;&#xD800;&#x110000;", "\xEF\xBF\xBD\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"&#99999999999999999999;", "\xEF\xBF\xBD"},
        {"&#65", "A"},
        {"&#;&#x;", "&#;&#x;"},
        {"<b>bold</b> <a href=\"x\">link</a>\r\nnext", "bold linknext"},
        {"&nosuch; & lone", "&nosuch; & lone"},
        {"&eacute;&hellip;&nbsp;", "\xC3\xA9\xE2\x80\xA6\xC2\xA0"},
        {"x<unclosed", "x"},
        {"&nGt;", "&nGt;"},
        {"<b></b>&nGt;", "\xE2\x89\xAB\xE2\x83\x92"},
    };
    for (const auto& c : cases) {
        std::vector<char> buf(c.in.begin(), c.in.end());
        buf.push_back(0);
        EXPECT_EQ(std::string(HTMLToTextInPlace(buf.data())), c.expected) << c.in;
    }
    EXPECT_TRUE(ContainsHTMLMarkup("a &amp; b", 9));
    EXPECT_TRUE(ContainsHTMLMarkup("a <x> b", 7));
    EXPECT_FALSE(ContainsHTMLMarkup("a & b > c", 9));
}

TEST(HtmlToText, ReferencesDecodeAsPythonDoes) {
    std::string html;
    for (uint32_t v : {9u, 10u, 13u, 31u, 65u, 127u, 128u, 130u, 141u, 159u, 160u, 255u, 256u, 0x2028u, 0xFDD0u, 0xFFFEu,
                       0xFFFFu, 0x1FFFFu, 0x10FFFFu, 0x10FFFEu})
        html += "&#" + std::to_string(v) + ";|";
    for (const char* n : {"lt;", "gt;", "quot;", "apos;", "copy;", "ensp;", "NotLessLess;", "fjlig;", "ThickSpace;"})
        html += std::string("&") + n + "|";
    std::vector<char> buf(html.begin(), html.end());
    buf.push_back(0);
    const std::string ours = HTMLToTextInPlace(buf.data());
    int rc = 0;
    const std::string hex = doctest::CheckHTML("unescape", html, &rc);
    ASSERT_EQ(rc, 0) << hex;
    std::string py;
    for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2) py += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    // Python keeps CR from "&#13;"; the conversion also keeps it (a reference is not a line end).
    EXPECT_EQ(ours, py);
}

TEST(HtmlToText, BodyToTextMakesAOneRunDocument) {
    const std::string html = "<p>Hello &amp; welcome</p>";
    char* text = nullptr;
    void* doc = nullptr;
    uint64_t textLen = 0, docLen = 0;
    ASSERT_TRUE(HTMLBodyToText(html.data(), html.size(), &text, &textLen, &doc, &docLen));
    EXPECT_EQ(std::string(text, textLen), "Hello & welcome\r");
    ASSERT_NE(doc, nullptr);
    tStyledDoc sd;
    ASSERT_EQ(0, sd.SetData(static_cast<const uint8_t*>(doc), docLen, 13, 65001));
    ASSERT_EQ(sd.RunCount(), 1);
    tRunRecord run;
    ASSERT_TRUE(sd.GetRunRecord(0, &run));
    EXPECT_EQ(uint64_t(run.length), textLen);
    uint8_t style[60];
    ASSERT_TRUE(sd.GetStyle(run.style, style));
    EXPECT_EQ(DocRecGet32(style, 0), 208);
    ZPDisposePtr(text);
    ZPDisposePtr(doc);
}

TEST(AltBody, MultiBytePageSplitsConvertsAndStillRewritesPictures) {
    StringDocBuf sink;
    CDTAltBody alt;
    alt.SetSrcCharSet(65001);
    alt.SetDstCharSet(932);
    alt.SetObjectURLCallback(AttURL, nullptr);
    ASSERT_EQ(0, alt.IOutboundTranslator(&sink, nullptr, nullptr, nullptr));
    std::string html = "<p>\xE6\x97\xA5\xE6\x9C\xAC <img src=\"a.png\"></p>\r\n";
    for (int i = 0; i < 40; ++i) html += "<p>\xE3\x81\x82\xE3\x81\x84\xE3\x81\x86 line</p>\r\n";
    for (size_t i = 0; i < html.size(); i += 5) ASSERT_EQ(0, alt.Body(html.data() + i, std::min<size_t>(5, html.size() - i)));
    ASSERT_EQ(0, alt.Body(nullptr, 0));
    const std::string out = QPDecode(sink.text);
    EXPECT_NE(out.find("charset=SHIFT_JIS"), std::string::npos) << out.substr(0, 300);
    EXPECT_NE(out.find("\x93\xfa\x96\x7b <img src=\"cid:a.png@msg\">"), std::string::npos) << out;
    size_t n = 0;
    for (size_t p = 0; (p = out.find("\x82\xa0\x82\xa2\x82\xa4 line", p)) != std::string::npos; p += 4) ++n;
    EXPECT_EQ(n, 40u);
}
