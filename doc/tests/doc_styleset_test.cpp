// Style sets: their parts, and runs copied between documents through them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "doc/styleddoc.h"
#include "doc_styled_maker.h"

using doctest::DocEditMaker;
using doctest::ObjectDesc;
using doctest::StyleDesc;

TEST(StyleSet, PartsAreAbsentUntilSet) {
    tStyleSet s;
    EXPECT_EQ(65001, s.charset);
    EXPECT_EQ(0, s.flags);
    uint8_t style[60], font[10], object[34];
    // The records hold their creation values, yet count as absent.
    EXPECT_FALSE(s.GetStyle(style));
    EXPECT_FALSE(s.GetFont(font));
    EXPECT_FALSE(s.GetObject(object));
    uint8_t mine[60];
    InitStyleRecord(mine);
    DocRecSet16(mine, 42, 3);
    s.SetStyle(mine);
    s.SetStyle(nullptr);  // nothing given: nothing changes
    EXPECT_EQ(kStyleSetStyle, s.flags);
    ASSERT_TRUE(s.GetStyle(style));
    EXPECT_EQ(0, std::memcmp(mine, style, 60));
    EXPECT_FALSE(s.GetStyle(nullptr));
    uint8_t f[10];
    InitFontRecord(f);
    s.SetFont(f);
    EXPECT_TRUE(s.GetFont(font));
    s.SetFontName("Mono");
    EXPECT_STREQ("Mono", s.FontName());
    const int16_t tabs[3] = {10, 20, 30};
    s.SetTabs(tabs, 3);
    int32_t count = 0;
    EXPECT_EQ(tabs, s.Tabs(&count));
    EXPECT_EQ(3, count);
}

TEST(StyleSet, TextTakenAndLent) {
    tStyleSet s;
    s.TakeText({});
    EXPECT_EQ(0, s.flags & kStyleSetText);
    EXPECT_EQ(nullptr, s.Text());
    s.TakeText({'h', 'e', 'l', 'l', 'o'});
    EXPECT_EQ(kStyleSetText, s.flags & kStyleSetText);
    EXPECT_EQ(5, s.length);
    ASSERT_NE(nullptr, s.Text());
    EXPECT_EQ(0, std::memcmp("hello", s.Text(), 5));
    // Lending replaces the taken text; a lent text of no bytes is refused.
    const uint8_t lent[3] = {'a', 'b', 'c'};
    EXPECT_FALSE(s.LendText(lent, 0));
    EXPECT_TRUE(s.LendText(lent, 3));
    EXPECT_EQ(lent, s.Text());
    EXPECT_EQ(3, s.length);
    // Taking again drops the lent pointer.
    s.TakeText({'x'});
    EXPECT_NE(lent, s.Text());
    EXPECT_EQ('x', s.Text()[0]);
    // Clear: nothing present, the length stays.
    uint8_t st[60];
    InitStyleRecord(st);
    s.SetStyle(st);
    s.charset = 932;
    s.Clear();
    EXPECT_EQ(0, s.flags);
    EXPECT_EQ(65001, s.charset);
    EXPECT_EQ(1, s.length);
    EXPECT_EQ(nullptr, s.Text());
    EXPECT_FALSE(s.GetStyle(st));
}

namespace {

// Everything of run n that does not depend on where the document keeps its records.
struct RunView {
    int64_t length = 0, pos = 0;
    std::string text, fontName, objectName;
    std::vector<int16_t> tabs;
    std::vector<uint8_t> style, font, object;
    bool operator==(const RunView&) const = default;
};

RunView View(const tStyledDoc& d, int32_t n) {
    tStyleSet s;
    RunView v;
    EXPECT_TRUE(d.GetRunFormat(n, &s, &v.pos, 20000)) << n;
    v.length = s.length;
    if (s.Text()) v.text.assign(reinterpret_cast<const char*>(s.Text()), size_t(s.length));
    if (s.FontName()) v.fontName = s.FontName();
    int32_t count = 0;
    if (const int16_t* t = s.Tabs(&count)) v.tabs.assign(t, t + count);
    uint8_t st[60], f[10], o[34];
    if (s.GetStyle(st)) {
        // Record indexes (section, tab stops, font) differ between documents.
        DocRecSet16(st, 18, 0);
        DocRecSet32(st, 38, 0);
        DocRecSet32(st, 44, 0);
        v.style.assign(st, st + 60);
    }
    if (s.GetFont(f)) {
        DocRecSet32(f, 6, 0);
        v.font.assign(f, f + 10);
    }
    if (s.GetObject(o)) {
        DocRecSet32(o, 6, 0);
        DocRecSet32(o, 10, 0);
        DocRecSet32(o, 26, 0);
        v.object.assign(o, o + 34);
    }
    return v;
}

}  // namespace

// Copying every run of a document into an empty one with GetRunFormat and AppendRun gives the
// same runs: texts, styles with their fonts and tab stops, objects with their names; equal styles
// and fonts are stored once.
TEST(StyleSet, RunsCopiedBetweenDocuments) {
    DocEditMaker m;
    const int32_t mono = m.Font("Mono"), serif = m.Font("Serif");
    StyleDesc a, b, c, rule;
    a.font = mono;
    b.font = serif;
    b.face = 1;
    c.font = mono;
    c.flags = 0x002;
    rule.kind = 211;
    const int32_t sa = m.Style(a), sb = m.Style(b), sc = m.Style(c), sr = m.Style(rule);
    ObjectDesc pic;
    pic.typeIndex = 3;
    pic.name = m.String("logo.png");
    pic.data = m.Record("PNGDATA");
    const int32_t op = m.Object(pic);
    const int32_t ol = m.Link("http://example.org/", "_blank", "Example");
    m.Run(6, sa);
    m.Run(4, sb);
    m.Run(1, sa, op);
    m.Run(7, sb, ol);
    m.Run(5, sc);
    m.Run(1, sr);
    m.Run(6, sa);
    m.Text("Hello bold\x01" "example> quo\x0c" "again.");
    const std::string block = m.Build();
    tStyledDoc src;
    ASSERT_EQ(0, src.SetData(reinterpret_cast<const uint8_t*>(block.data()), block.size(), 13, 20000));
    ASSERT_EQ(7, src.RunCount());

    tStyledDoc dst;
    tStyleSet set;
    for (int32_t n = 0; n < src.RunCount(); ++n) {
        set.Clear();
        ASSERT_TRUE(src.GetRunFormat(n, &set, nullptr, 20000));
        ASSERT_TRUE(dst.AppendRun(set)) << n;
    }
    ASSERT_EQ(src.RunCount(), dst.RunCount());
    EXPECT_EQ(src.Text(), dst.Text());
    for (int32_t n = 0; n < src.RunCount(); ++n) EXPECT_TRUE(View(src, n) == View(dst, n)) << n;
    EXPECT_EQ("Mono", View(dst, 0).fontName);
    EXPECT_EQ("Serif", View(dst, 1).fontName);
    EXPECT_EQ("example", View(dst, 3).text);
    EXPECT_EQ(2, dst.FontCount());
    EXPECT_EQ(4, dst.StyleCount());
    // The link keeps its strings: the copied document's link record names them.
    tStyleSet link;
    ASSERT_TRUE(dst.GetRunFormat(3, &link, nullptr, 20000));
    uint8_t ob[34];
    ASSERT_TRUE(link.GetObject(ob));
    const auto* rec = dst.Record(DocRecGet32(ob, 6));
    ASSERT_NE(nullptr, rec);
    ASSERT_EQ(14u, rec->size());
    const int32_t destRec = int32_t(uint32_t((*rec)[0]) << 24 | uint32_t((*rec)[1]) << 16 | (*rec)[2] << 8 | (*rec)[3]);
    const auto* dest = dst.Record(destRec);
    ASSERT_NE(nullptr, dest);
    EXPECT_EQ(std::string("http://example.org/", 20), std::string(dest->begin(), dest->end()));
    // The copy writes a stored form that loads again.
    std::vector<uint8_t> out;
    ASSERT_TRUE(dst.GetData(&out, 13, 20000));
    tStyledDoc again;
    ASSERT_EQ(0, again.SetData(out.data(), out.size(), 13, 20000));
    EXPECT_EQ(7, again.RunCount());
    EXPECT_TRUE(View(src, 4) == View(again, 4));
}

// A set without a style lengthens a last text run; a run that does not exist gives false.
TEST(StyleSet, UnstyledTextJoinsTheLastTextRun) {
    tStyledDoc d;
    tStyleSet s;
    uint8_t st[60];
    InitStyleRecord(st);
    DocRecSet32(st, 0, 208);
    s.SetStyle(st);
    s.TakeText({'a', 'b'});
    ASSERT_TRUE(d.AppendRun(s));
    s.Clear();
    s.TakeText({'c', 'd', 'e'});
    ASSERT_TRUE(d.AppendRun(s));
    ASSERT_EQ(1, d.RunCount());
    tRunRecord r;
    ASSERT_TRUE(d.GetRunRecord(0, &r));
    EXPECT_EQ(5, r.length);
    EXPECT_EQ(std::vector<uint8_t>({'a', 'b', 'c', 'd', 'e'}), d.Text());
    // Into an empty document an unstyled run gets a default text style.
    tStyledDoc e;
    ASSERT_TRUE(e.AppendRun(s));
    ASSERT_EQ(1, e.RunCount());
    ASSERT_EQ(1, e.StyleCount());
    uint8_t got[60];
    ASSERT_TRUE(e.GetStyle(0, got));
    EXPECT_EQ(208, DocRecGet32(got, 0));
    EXPECT_FALSE(e.GetRunFormat(1, &s, nullptr, 20000));
    int64_t pos = -1;
    EXPECT_FALSE(d.GetRunFormat(0, nullptr, &pos, 20000));  // no set: the position only
    EXPECT_EQ(0, pos);
}

namespace {

std::vector<uint8_t> Stored(const tStyledDoc& d) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(d.GetData(&out, 13, 20000));
    return out;
}

uint32_t At32(const std::vector<uint8_t>& b, size_t o) {
    return uint32_t(b[o]) << 24 | uint32_t(b[o + 1]) << 16 | uint32_t(b[o + 2]) << 8 | b[o + 3];
}

std::string RecordString(const tStyledDoc& d, int32_t n) {
    const auto* r = d.Record(n);
    if (!r) return "<none>";
    return std::string(r->begin(), r->end());
}

}  // namespace

// A list-numbering record is stored big-endian but for its start number, which stays
// little-endian; an equal record is reused; the stored form names it from a section entry.
TEST(StyledDocEdit, NumSpecStoredWithItsLittleEndianStart) {
    tStyledDoc d;
    uint8_t n[28];
    InitNumSpecRecord(n);
    DocRecSet16(n, 0, 1);
    DocRecSet32(n, 16, 2);
    const uint8_t start[4] = {5, 0, 0, 0};  // 5, little-endian
    std::memcpy(n + 24, start, 4);
    std::memset(n + 20, 0, 4);
    const int32_t s = d.AddNumSpec(n);
    EXPECT_EQ(0, s);
    EXPECT_EQ(s, d.AddNumSpec(n));
    uint8_t other[28];
    std::memcpy(other, n, 28);
    DocRecSet16(other, 0, 2);
    EXPECT_EQ(1, d.AddNumSpec(other));
    const auto b = Stored(d);
    ASSERT_EQ(2u, At32(b, 14));  // section count
    // Sections follow the (empty) object, font and revision tables: 6 bytes each.
    const uint32_t rec = At32(b, 48);
    EXPECT_EQ(0u, rec);
    // The data records after the two sections: length 28, then the record.
    const size_t r0 = 48 + 12;
    ASSERT_EQ(28u, At32(b, r0));
    const std::vector<uint8_t> want = {0, 1, 0, 0, 0, 0, 0, 18, 0x20, 0x22, 0, 10, 0, 0, 0, 0,
                                       0, 0, 0, 2, 0, 0, 0, 0, 5, 0, 0, 0};
    EXPECT_EQ(want, std::vector<uint8_t>(b.begin() + r0 + 4, b.begin() + r0 + 32));
    uint8_t back[28];
    ASSERT_TRUE(d.GetNumSpec(0, back));
    EXPECT_EQ(0, std::memcmp(n, back, 28));
    EXPECT_FALSE(d.GetNumSpec(2, back));
}

TEST(StyledDocEdit, ObjectsWithTheirTextsAndUpdates) {
    tStyledDoc d;
    uint8_t pic[34];
    InitObjectRecord(pic);
    DocRecSet32(pic, 0, 49);
    DocRecSet32(pic, 14, 40);
    const int32_t a = d.AddObject(pic, "DATA", 4, "logo.png", "Our logo", nullptr, nullptr, nullptr, nullptr, 0);
    ASSERT_EQ(0, a);
    EXPECT_EQ(a, d.AddObject(pic, "DATA", 4, "logo.png", "Our logo", nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(1, d.AddObject(pic, "DATA", 4, "other.png", "Our logo", nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(2, d.AddObject(pic, "DATB", 4, "logo.png", "Our logo", nullptr, nullptr, nullptr, nullptr, 0));
    uint8_t got[34];
    ASSERT_TRUE(d.GetObject(a, got));
    EXPECT_EQ(40, DocRecGet32(got, 14));
    EXPECT_EQ(std::string("logo.png", 9), RecordString(d, DocRecGet32(got, 26)));
    EXPECT_EQ(std::string("Our logo", 9), RecordString(d, DocRecGet32(got, 10)));
    EXPECT_EQ("DATA", RecordString(d, DocRecGet32(got, 6)));

    uint8_t link[34];
    InitObjectRecord(link);
    DocRecSet32(link, 0, 50);
    const int32_t l = d.AddObject(link, nullptr, 0, nullptr, nullptr, "http://a.b/", nullptr, "Title", nullptr, 0);
    ASSERT_TRUE(d.GetObject(l, got));
    const auto* lr = d.Record(DocRecGet32(got, 6));
    ASSERT_NE(nullptr, lr);
    ASSERT_EQ(14u, lr->size());
    const std::vector<uint8_t> lb(lr->begin(), lr->end());
    EXPECT_EQ(std::string("http://a.b/", 12), RecordString(d, int32_t(At32(lb, 0))));
    EXPECT_EQ(0xFFFFFFFFu, At32(lb, 4));
    EXPECT_EQ(std::string("Title", 6), RecordString(d, int32_t(At32(lb, 8))));
    EXPECT_EQ(1, lb[13]);
    EXPECT_EQ(l, d.AddObject(link, nullptr, 0, nullptr, nullptr, "http://a.b/", nullptr, "Title", nullptr, 0));

    // Update: a new name; the comment and the data stay; the link keeps its title.
    DocRecSet32(pic, 18, 30);
    ASSERT_TRUE(d.UpdateObject(a, pic, nullptr, 0, "new.png", nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(d.GetObject(a, got));
    EXPECT_EQ(30, DocRecGet32(got, 18));
    EXPECT_EQ(std::string("new.png", 8), RecordString(d, DocRecGet32(got, 26)));
    EXPECT_EQ(std::string("Our logo", 9), RecordString(d, DocRecGet32(got, 10)));
    EXPECT_EQ("DATA", RecordString(d, DocRecGet32(got, 6)));
    ASSERT_TRUE(d.UpdateObject(l, link, nullptr, 0, nullptr, nullptr, "http://c.d/", nullptr, nullptr));
    ASSERT_TRUE(d.GetObject(l, got));
    const auto* nr = d.Record(DocRecGet32(got, 6));
    ASSERT_NE(nullptr, nr);
    const std::vector<uint8_t> nb(nr->begin(), nr->end());
    EXPECT_EQ(std::string("http://c.d/", 12), RecordString(d, int32_t(At32(nb, 0))));
    EXPECT_EQ(std::string("Title", 6), RecordString(d, int32_t(At32(nb, 8))));
    EXPECT_FALSE(d.UpdateObject(9, pic, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr));
    // What was added loads again from the stored form.
    const auto b = Stored(d);
    tStyledDoc again;
    ASSERT_EQ(0, again.SetData(b.data(), b.size(), 13, 20000));
    EXPECT_EQ(d.ObjectCount(), again.ObjectCount());
    EXPECT_EQ(b, Stored(again));
}

TEST(StyledDocEdit, DocPropertiesAndChangeMask) {
    tStyledDoc d;
    uint8_t p[36];
    EXPECT_FALSE(d.GetDocProperties(p));
    InitDocProperties(p);
    DocRecSet32(p, 10, 3);  // background picture: object 3
    ASSERT_TRUE(d.SetDocProperties(p));
    const auto b = Stored(d);
    const int32_t rec = int32_t(At32(b, 44));
    ASSERT_EQ(0, rec);
    // The record: 16-bit 0, 0, flags 16, background 0xFFFFFF00, picture 3, 0, margins 10 x 4, ...
    const size_t r0 = 48;
    ASSERT_EQ(36u, At32(b, r0));
    const std::vector<uint8_t> head(b.begin() + r0 + 4, b.begin() + r0 + 28);
    const std::vector<uint8_t> want = {0, 0, 0, 0, 0, 16, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 3, 0, 0, 0, 10, 0, 10, 0, 10, 0, 10};
    EXPECT_EQ(want, head);
    uint8_t back[36];
    ASSERT_TRUE(d.GetDocProperties(back));
    EXPECT_EQ(0, std::memcmp(p, back, 36));

    uint8_t m[22], got[22];
    InitChangeMask(m);
    DocRecSet32(m, 0, 0x10);
    DocRecSet32(m, 12, -1);
    d.SetChangeMask(m);
    d.GetChangeMask(got);
    EXPECT_EQ(0x14, DocRecGet32(got, 0));
    EXPECT_EQ(-1, DocRecGet32(got, 12));
    d.Reset(1);
    d.GetChangeMask(got);
    EXPECT_EQ(0, DocRecGet32(got, 0));
}

// A run that reaches past its document's text copies with its length and only the text there is.
TEST(StyleSet, RunLongerThanTheTextCopiesWhatThereIs) {
    DocEditMaker m;
    StyleDesc plain;
    const int32_t s = m.Style(plain);
    m.Run(2, s);
    m.Run(10, s);
    m.Text("abcde");
    const std::string block = m.Build();
    tStyledDoc src;
    ASSERT_EQ(0, src.SetData(reinterpret_cast<const uint8_t*>(block.data()), block.size(), 13, 20000));
    tStyledDoc dst;
    tStyleSet set;
    for (int32_t n = 0; n < 2; ++n) {
        set.Clear();
        ASSERT_TRUE(src.GetRunFormat(n, &set, nullptr, 20000));
        EXPECT_EQ(n == 0 ? 2u : 3u, set.TextSize());
        ASSERT_TRUE(dst.AppendRun(set));
    }
    EXPECT_EQ(std::vector<uint8_t>({'a', 'b', 'c', 'd', 'e'}), dst.Text());
    tRunRecord r;
    ASSERT_TRUE(dst.GetRunRecord(1, &r));
    EXPECT_EQ(10, r.length);
}

// Run lengths stay within the stored form's 32 bits when unstyled text keeps joining a run.
TEST(StyleSet, JoinedRunLengthStopsAtTheLargest) {
    tStyledDoc d;
    tStyleSet s;
    uint8_t st[60];
    InitStyleRecord(st);
    DocRecSet32(st, 0, 208);
    s.SetStyle(st);
    const uint8_t ab[2] = {'a', 'b'};
    ASSERT_TRUE(s.LendText(ab, 2));
    s.length = int64_t(INT32_MAX) - 1;  // a run longer than its text
    ASSERT_TRUE(d.AppendRun(s));
    s.Clear();
    ASSERT_TRUE(s.LendText(ab, 2));
    s.length = 100;
    ASSERT_TRUE(d.AppendRun(s));
    tRunRecord r;
    ASSERT_TRUE(d.GetRunRecord(0, &r));
    EXPECT_EQ(INT32_MAX, r.length);
    EXPECT_EQ(4u, d.Text().size());
    s.length = int64_t(INT32_MAX) + 5;
    uint8_t other[60];
    std::memcpy(other, st, 60);
    DocRecSet16(other, 42, 1);
    s.SetStyle(other);
    ASSERT_TRUE(d.AppendRun(s));
    ASSERT_TRUE(d.GetRunRecord(1, &r));
    EXPECT_EQ(INT32_MAX, r.length);
}
