// The plain-text, URL-list and link-name forms of styled text, and the compact style data check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "doc/styleddoc.h"
#include "doc/styledforms.h"

namespace {

std::vector<uint8_t> V(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string S(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::string Utf16(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        out += char(c & 0xFF);
        out += char(c >> 8);
    }
    return out;
}

}  // namespace

TEST(PlainText, ReadsConvertedAndRoundTrips) {
    InitCharsets();
    const struct {
        const char* what;
        std::string in;
        int32_t kind;
        uint16_t cp;
        std::string utf8;
    } rows[] = {
        {"UTF-16 CJK as kind 6", Utf16(u"\u65e5\u672c\u8a9e"), 6, 20000, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
        {"UTF-8 as kind 39", "caf\xC3\xA9\nline", 39, 20000, "caf\xC3\xA9\nline"},
        {"Windows-1252", "caf\xE9", 39, 1252, "caf\xC3\xA9"},
        {"Shift_JIS", "\x93\xFA\x96\x7B", 39, 932, "\xE6\x97\xA5\xE6\x9C\xAC"},
    };
    for (const auto& r : rows) {
        tStyledDoc doc;
        auto in = V(r.in);
        ASSERT_TRUE(ReadPlainText(&doc, in.data(), in.size(), r.kind, r.cp)) << r.what;
        EXPECT_EQ(r.utf8, S(doc.Text())) << r.what;
        EXPECT_EQ(65001, doc.TextCharset());
        ASSERT_EQ(1, doc.RunCount());
        tRunRecord run;
        ASSERT_TRUE(doc.GetRunRecord(0, &run));
        EXPECT_EQ(int32_t(r.utf8.size()), run.length);
        uint8_t mask[22];
        doc.GetChangeMask(mask);
        EXPECT_EQ(0x4, DocRecGet32(mask, 0));
        std::vector<uint8_t> out;
        const uint16_t back = r.cp == 20000 ? (r.kind == 6 ? 1200 : 65001) : r.cp;
        ASSERT_TRUE(WritePlainText(&doc, &out, back)) << r.what;
        EXPECT_EQ(r.in, S(out)) << r.what;
    }
    tStyledDoc empty;
    EXPECT_FALSE(ReadPlainText(&empty, nullptr, 0, 39, 65001));
    EXPECT_EQ(1, empty.RunCount());  // the style and the empty run stay
    std::vector<uint8_t> out;
    EXPECT_FALSE(WritePlainText(&empty, &out, 65001));
}

TEST(PlainText, CrLfFormAddsALineFeedAfterEveryCarriageReturn) {
    InitCharsets();
    tStyledDoc doc;
    auto in = V("a\rb\nc\r\nd");
    ASSERT_TRUE(ReadPlainText(&doc, in.data(), in.size(), 39, 65001));
    std::vector<uint8_t> out;
    ASSERT_TRUE(WritePlainTextCRLF(&doc, &out, 65001));
    EXPECT_EQ("a\r\nb\nc\r\n\nd", S(out));
    ASSERT_TRUE(WritePlainTextCRLF(&doc, &out, 1200));
    EXPECT_EQ(Utf16(u"a\r\nb\nc\r\n\nd"), S(out));
}

TEST(PlainText, ListParagraphsAndTables) {
    InitCharsets();
    tStyledDoc doc;
    doc.SetTextCharset(65001);
    // A list paragraph of two lines with the bullet U+2022.
    uint8_t ns[28];
    InitNumSpecRecord(ns);
    DocRecSet16(ns, 0, 1);
    std::memset(ns + 20, 0, 8);
    const int32_t section = doc.AddNumSpec(ns);
    ASSERT_EQ(0, section);
    uint8_t st[60];
    InitStyleRecord(st);
    DocRecSet32(st, 0, 208);
    const int32_t plain = doc.AddStyle(st);
    DocRecSet16(st, 18, int16_t(section));
    const int32_t list = doc.AddStyle(st);
    const std::string text = "intro\rone\rtwo\rTABLEc1c2end";
    doc.AppendText(text.data(), uint32_t(text.size()));
    ASSERT_EQ(0, doc.AddRunRecord({6, plain, -1}));
    ASSERT_EQ(1, doc.AddRunRecord({8, list, -1}));
    // A table whose cells end lines: the first cell after the table adds nothing.
    uint8_t ob[34];
    InitObjectRecord(ob);
    DocRecSet32(ob, 0, 220);
    const std::string table("\0\0\0\1\0\0\0\2\0\0\0\0\0\0\0\0\0\0\0\0", 20);
    const int32_t t = doc.AddObject(ob, table.data(), uint32_t(table.size()), nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, 0);
    DocRecSet32(ob, 0, 221);
    const std::string cell("\0\x10\0\1\0\1", 6), last("\0\x40\0\1\0\1", 6);
    const int32_t c = doc.AddObject(ob, cell.data(), 6, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    const int32_t e = doc.AddObject(ob, last.data(), 6, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    ASSERT_GE(doc.AddRunRecord({5, plain, t}), 0);
    ASSERT_GE(doc.AddRunRecord({2, plain, c}), 0);
    ASSERT_GE(doc.AddRunRecord({2, plain, e}), 0);
    ASSERT_GE(doc.AddRunRecord({3, plain, -1}), 0);
    std::vector<uint8_t> out;
    ASSERT_TRUE(WritePlainText(&doc, &out, 65001));
    EXPECT_EQ("intro\r\xE2\x80\xA2\tone\r\xE2\x80\xA2\ttwo\r\rend", S(out));
}

TEST(UrlForms, ListsAndLinkNamesRoundTrip) {
    InitCharsets();
    tStyledDoc doc;
    const std::string two("http://a.example/\0http://b.example/x\0", 37);
    auto in = V(two);
    ASSERT_TRUE(ReadUrlList(&doc, in.data(), in.size(), 65001));
    // A space, then per URL the link, its text and a space.
    EXPECT_EQ(7, doc.RunCount());
    EXPECT_EQ(2, doc.ObjectCount());
    std::vector<uint8_t> out;
    EXPECT_FALSE(WriteUrlList(&doc, &out));  // two links, no base URL
    // The last URL may lack its NUL; a single link writes its URL without one.
    tStyledDoc one;
    auto single = V("http://c.example/");
    ASSERT_TRUE(ReadUrlList(&one, single.data(), single.size(), 65001));
    ASSERT_EQ(1, one.ObjectCount());
    ASSERT_TRUE(WriteUrlList(&one, &out));
    EXPECT_EQ("http://c.example/", S(out));
    EXPECT_FALSE(WriteLinkName(&one, &out));  // no title yet
    // Naming the link keeps its URL.
    auto name = V(std::string("Example\0", 8));
    ASSERT_TRUE(ReadLinkName(&one, name.data(), name.size(), 65001));
    ASSERT_TRUE(WriteLinkName(&one, &out));
    EXPECT_EQ(std::string("Example\0", 8), S(out));
    ASSERT_TRUE(WriteUrlList(&one, &out));
    EXPECT_EQ("http://c.example/", S(out));
    EXPECT_NE(std::string::npos, S(one.Text()).find("Example"));
    // An empty name gives the default link text; a document without a URL cannot be named.
    auto nul = V(std::string(1, '\0'));
    ASSERT_TRUE(ReadLinkName(&one, nul.data(), nul.size(), 65001));
    EXPECT_FALSE(WriteLinkName(&one, &out));
    tStyledDoc none;
    EXPECT_FALSE(ReadLinkName(&none, name.data(), name.size(), 65001));
    // The stored form of a URL list loads and gives the same URL back.
    ASSERT_TRUE(one.GetData(&out, 13, 20000));
    tStyledDoc again;
    ASSERT_EQ(0, again.SetData(out.data(), out.size(), 13, 20000));
    ASSERT_TRUE(WriteUrlList(&again, &out));
    EXPECT_EQ("http://c.example/", S(out));
}

TEST(StyleDataCheck, Lengths) {
    auto block = [](std::string body, uint8_t fonts, uint16_t runs, uint16_t styles) {
        std::string h(10, '\0');
        h[4] = char(fonts);
        h[6] = char(runs >> 8);
        h[7] = char(runs);
        h[8] = char(styles >> 8);
        h[9] = char(styles);
        return V(h + body);
    };
    const std::string fonts = std::string("\x05" "Arial", 6) + std::string("\x00", 1);
    const std::string runs(6, '\x01');
    const std::string styles = std::string("\x01\x80\x02\x03\x04\x05", 6) + std::string("\x01\x02\x03", 3);
    auto good = block(fonts + runs + styles, 2, 2, 2);
    EXPECT_EQ(int64_t(good.size()), CheckStyleData(good.data(), good.size()));
    for (size_t cut = 0; cut < good.size(); ++cut)
        EXPECT_EQ(-1, CheckStyleData(good.data(), cut)) << cut;
    auto bad = good;
    bad[0] = 1;
    EXPECT_EQ(-1, CheckStyleData(bad.data(), bad.size()));
    auto many = block("", 0, 0, 256);
    EXPECT_EQ(-1, CheckStyleData(many.data(), many.size()));
    auto runsMax = block("", 0, 65535, 0);
    EXPECT_EQ(-1, CheckStyleData(runsMax.data(), runsMax.size()));
}
