// Records added to a styled document reuse equal ones; records of extended kinds and styles that
// carry more than a plain one go to the overlay tables behind placeholders or simplified copies;
// runs inserted from style sets; loading and writing by data kind; the kinds a document offers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <unicode/unorm2.h>

#include "charset/charset.h"
#include "doc/datapool.h"
#include "doc/styleddoc.h"

namespace sdadd {

struct Style {
    uint8_t b[60];
    explicit Style(int32_t kind = 208) {
        InitStyleRecord(b);
        DocRecSet32(b, 0, kind);
    }
    Style& u16(uint32_t off, uint16_t v) {
        DocRecSet16(b, off, int16_t(v));
        return *this;
    }
    Style& u32(uint32_t off, uint32_t v) {
        DocRecSet32(b, off, int32_t(v));
        return *this;
    }
};

const int16_t kTab36[1] = {36};

int StopAtOnce(void*) { return 0; }
int CountCalls(void* user) {
    ++*static_cast<int*>(user);
    return 1;
}

std::vector<uint8_t> Stored(const tStyledDoc& d) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(d.GetData(&out, 13, 20000));
    return out;
}


// Which styles older readers cannot be shown as they are.
TEST(StyledDocAdd, RichStyles) {
    struct Case {
        const char* what;
        Style s;
        const char* text;
        const int16_t* tabs;
        int32_t tabCount;
        bool rich;
    };
    const int16_t two[2] = {36, 72};
    const int16_t other[1] = {40};
    const Case cases[] = {
        {"plain text style", Style(208), nullptr, kTab36, 1, false},
        {"plain picture style", Style(209), nullptr, kTab36, 1, false},
        {"extended kind", Style(219), nullptr, kTab36, 1, true},
        {"attribute above 0x3F", Style(208).u32(4, 0x40), nullptr, kTab36, 1, true},
        {"attributes up to 0x3F", Style(208).u32(4, 0x3F), nullptr, kTab36, 1, false},
        {"style text", Style(208), "q", kTab36, 1, true},
        {"justification", Style(208).u16(16, 1), nullptr, kTab36, 1, true},
        {"section", Style(208).u16(18, 0), nullptr, kTab36, 1, true},
        {"revision", Style(208).u16(20, 0), nullptr, kTab36, 1, true},
        {"background", Style(208).u32(26, 0xFF000000), nullptr, kTab36, 1, true},
        {"spacing", Style(208).u16(30, 1), nullptr, kTab36, 1, true},
        {"indent", Style(208).u16(36, 1), nullptr, kTab36, 1, true},
        {"no tab stops", Style(208), nullptr, nullptr, 0, true},
        {"other tab stop", Style(208), nullptr, other, 1, true},
        {"two tab stops", Style(208), nullptr, two, 2, true},
        {"face bits 0x70", Style(208).u16(42, 0x10), nullptr, kTab36, 1, true},
        {"face bits of a picture style", Style(209).u16(42, 0x10), nullptr, kTab36, 1, false},
        {"hidden rule", Style(211).u16(58, 0), nullptr, kTab36, 1, true},
        {"unset values at 12 and 14", Style(208).u16(12, 5).u16(14, 6), nullptr, kTab36, 1, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rich, IsRichStyle(c.s.b, c.text, c.tabs, c.tabCount)) << c.what;
    EXPECT_FALSE(IsRichStyle(nullptr, nullptr, kTab36, 1));
}

// Equal styles are reused; the fields that take part depend on the kind.
TEST(StyledDocAdd, StylesReuseEqualOnes) {
    struct Case {
        const char* what;
        Style a, b;
        const char* textA;
        const char* textB;
        bool same;
    };
    const Case cases[] = {
        {"equal text styles", Style(208), Style(208), nullptr, nullptr, true},
        {"values at 12 and 14 never compared", Style(208), Style(208).u16(12, 3).u16(14, 4), nullptr, nullptr, true},
        {"other style text", Style(208), Style(208), "a", "b", false},
        {"same style text", Style(208), Style(208), "a", "a", true},
        {"text and none", Style(208), Style(208), "a", nullptr, false},
        {"face of a text style", Style(208), Style(208).u16(42, 1), nullptr, nullptr, false},
        {"size of a text style", Style(208), Style(208).u16(48, 12), nullptr, nullptr, false},
        {"line spacing of a text style", Style(208), Style(208).u16(56, 8), nullptr, nullptr, false},
        {"value at 50 of a text style", Style(208), Style(208).u16(50, 9), nullptr, nullptr, true},
        {"face of a picture style", Style(209), Style(209).u16(42, 1), nullptr, nullptr, true},
        {"value at 54 of a picture style", Style(209), Style(209).u16(54, 1), nullptr, nullptr, false},
        {"value at 52 of a rule style", Style(211), Style(211).u16(52, 500), nullptr, nullptr, false},
        {"size of a rule style", Style(211), Style(211).u16(48, 3), nullptr, nullptr, true},
        {"value at 58 of an anchor style", Style(210), Style(210).u16(58, 0), nullptr, nullptr, false},
        {"u32 at 56 of a table style", Style(219), Style(219).u32(56, 7), nullptr, nullptr, false},
        {"value at 44 of a table style", Style(219), Style(219).u16(44, 7), nullptr, nullptr, false},
        {"foreground colour", Style(208), Style(208).u32(22, 0x11223300), nullptr, nullptr, false},
        {"attributes", Style(208), Style(208).u32(4, 1), nullptr, nullptr, false},
        {"kind", Style(208), Style(212), nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        tStyledDoc d;
        const int32_t a = d.AddStyle(c.a.b, c.textA, kTab36, 1);
        ASSERT_GE(a, 0) << c.what;
        const int32_t b = d.AddStyle(c.b.b, c.textB, kTab36, 1);
        ASSERT_GE(b, 0) << c.what;
        EXPECT_EQ(c.same, a == b) << c.what;
        EXPECT_EQ(c.same ? a : b, d.FindStyle(c.b.b, c.textB, kTab36, 1)) << c.what;
    }
}

// A plain style goes into the main table as it is; a rich one twice: in full in the overlay
// table and simplified in the main table, which older readers see.
TEST(StyledDocAdd, RichStyleIsSimplifiedWithOverlay) {
    tStyledDoc d;
    Style plain(208);
    const int32_t p = d.AddStyle(plain.b, nullptr, kTab36, 1);
    ASSERT_EQ(0, p);
    EXPECT_EQ(0, d.OverlayStyleCount());

    Style rich(208);
    rich.u32(4, 0x240).u16(16, 2).u32(26, 0x00FF0000).u16(30, 5).u16(42, 0x31).u16(12, 7);
    const int16_t tabs[2] = {10, 20};
    const int32_t r = d.AddStyle(rich.b, "quote", tabs, 2);
    ASSERT_EQ(1, r);
    ASSERT_EQ(1, d.OverlayStyleCount());
    EXPECT_EQ(1, d.OverlayStyleIndex(0));
    uint8_t full[60];
    ASSERT_TRUE(d.GetStyle(r, full));
    EXPECT_EQ(0x240u, uint32_t(DocRecGet32(full, 4)));
    EXPECT_EQ(2, DocRecGet16(full, 16));
    EXPECT_EQ(0x31, DocRecGet16(full, 42));
    const auto* text = d.Record(DocRecGet32(full, 8));
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(std::string("quote", 6), std::string(text->begin(), text->end()));
    const auto* t = d.Record(DocRecGet32(full, 38));
    ASSERT_NE(nullptr, t);
    EXPECT_EQ((std::vector<uint8_t>{0, 10, 0, 20}), *t);

    // The main table: written out and read back by a reader that ignores the overlay part, the
    // style is the simplified one.
    const std::vector<uint8_t> block = Stored(d);
    tStyledDoc back;
    // Without the overlay part (it sits after the text): what an older reader sees.
    uint8_t h[48];
    d.GetHeader(h);
    std::vector<uint8_t> plainBlock(block.begin(), block.end() - 8 - 64);
    ASSERT_EQ(0, back.SetData(plainBlock.data(), plainBlock.size(), 13, 20000));
    EXPECT_EQ(0, back.OverlayStyleCount());
    uint8_t simple[60];
    ASSERT_TRUE(back.GetStyle(r, simple));
    EXPECT_EQ(0x00u, uint32_t(DocRecGet32(simple, 4)));
    EXPECT_EQ(0, DocRecGet16(simple, 16));
    EXPECT_EQ(-1, DocRecGet16(simple, 12));
    EXPECT_EQ(0xFFFFFF00u, uint32_t(DocRecGet32(simple, 26)));
    EXPECT_EQ(0, DocRecGet16(simple, 30));
    EXPECT_EQ(0x01, DocRecGet16(simple, 42));
    EXPECT_EQ(-1, DocRecGet32(simple, 8));
    const auto* st = back.Record(DocRecGet32(simple, 38));
    ASSERT_NE(nullptr, st);
    EXPECT_EQ((std::vector<uint8_t>{0, 36}), *st);

    // Adding the rich style again finds the overlay record.
    EXPECT_EQ(r, d.AddStyle(rich.b, "quote", tabs, 2));
    EXPECT_EQ(2, d.StyleCount());

    // A text style without tab stops is rich: the overlay keeps it without any.
    const int32_t none = d.AddStyle(Style(208).u16(48, 14).b, nullptr, nullptr, 0);
    uint8_t got[60];
    ASSERT_TRUE(d.GetStyle(none, got));
    EXPECT_EQ(-1, DocRecGet32(got, 38));
    EXPECT_EQ(2, d.OverlayStyleCount());
}

// A style of an extended kind is named by a new placeholder text style; the placeholder's font,
// section and revision are added once per document.
TEST(StyledDocAdd, ExtendedStyleGetsPlaceholder) {
    tStyledDoc d;
    Style table(219);
    table.u16(42, 1).u16(54, 7).u32(56, 0xA0B0C0D0);
    const int32_t a = d.AddStyle(table.b, nullptr, nullptr, 0);
    ASSERT_EQ(0, a);
    uint8_t main[60];
    // The main table's record, as a reader without overlays sees it.
    std::vector<uint8_t> block = Stored(d);
    const int32_t styleAt = 48 + int32_t(d.FontCount()) * 10 + d.RevisionCount() * 16 + d.SectionCount() * 6;
    EXPECT_EQ(208u, uint32_t(block[styleAt]) << 24 | uint32_t(block[styleAt + 1]) << 16 |
                        uint32_t(block[styleAt + 2]) << 8 | block[styleAt + 3]);
    ASSERT_TRUE(d.GetStyle(a, main));
    EXPECT_EQ(219, DocRecGet32(main, 0));
    EXPECT_EQ(int32_t(0xA0B0C0D0), DocRecGet32(main, 56));
    EXPECT_EQ(1, d.FontCount());
    EXPECT_EQ(1, d.SectionCount());
    EXPECT_EQ(1, d.RevisionCount());
    // The same style again: its overlay record is found.
    EXPECT_EQ(a, d.AddStyle(table.b, nullptr, nullptr, 0));
    // Another one gets another placeholder, without more fonts, sections or revisions.
    table.u16(54, 8);
    const int32_t b = d.AddStyle(table.b, nullptr, nullptr, 0);
    EXPECT_EQ(1, b);
    EXPECT_EQ(1, d.FontCount());
    EXPECT_EQ(1, d.SectionCount());
    EXPECT_EQ(1, d.RevisionCount());
    EXPECT_EQ(2, d.OverlayStyleCount());
    // The placeholder's parts are forgotten with the tables.
    d.Reset(1);
    EXPECT_EQ(0, d.AddStyle(table.b, nullptr, nullptr, 0));
    EXPECT_EQ(1, d.FontCount());
}

// Overlay entries stay sorted by index, one per index; replacing one keeps the count.
TEST(StyledDocAdd, OverlaysStaySorted) {
    tStyledDoc d;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(i, d.AddStyle(Style(208).u16(48, uint16_t(10 + i)).b, nullptr, kTab36, 1));
    ASSERT_EQ(0, d.OverlayStyleCount());
    const struct {
        int32_t index;
        uint16_t size;
        std::vector<int32_t> order;
    } steps[] = {
        {5, 100, {5}},
        {7, 101, {5, 7}},
        {2, 102, {2, 5, 7}},
        {5, 103, {2, 5, 7}},
        {6, 104, {2, 5, 6, 7}},
        {9, 105, {2, 5, 6, 7, 9}},
        {0, 106, {0, 2, 5, 6, 7, 9}},
    };
    for (const auto& s : steps) {
        ASSERT_TRUE(d.PutOverlayStyle(s.index, Style(208).u16(48, s.size).b, nullptr, nullptr, 0));
        std::vector<int32_t> order;
        for (int32_t i = 0; i < d.OverlayStyleCount(); ++i) order.push_back(d.OverlayStyleIndex(i));
        EXPECT_EQ(s.order, order) << "after " << s.index;
        uint8_t got[60];
        ASSERT_TRUE(d.GetStyle(s.index, got));
        EXPECT_EQ(s.size, uint16_t(DocRecGet16(got, 48)));
    }
    EXPECT_FALSE(d.PutOverlayStyle(-1, Style(208).b, nullptr, nullptr, 0));
    EXPECT_FALSE(d.PutOverlayStyle(1, nullptr, nullptr, nullptr, 0));
    // Written and read back, the overlays come back in the same order with the same records.
    const std::vector<uint8_t> block = Stored(d);
    tStyledDoc back;
    ASSERT_EQ(0, back.SetData(block.data(), block.size(), 13, 20000));
    ASSERT_EQ(d.OverlayStyleCount(), back.OverlayStyleCount());
    for (int32_t i = 0; i < 10; ++i) {
        uint8_t x[60], y[60];
        ASSERT_TRUE(d.GetStyle(i, x));
        ASSERT_TRUE(back.GetStyle(i, y));
        EXPECT_EQ(0, std::memcmp(x, y, 60)) << i;
    }
    back.DropSource();
    EXPECT_EQ(block, Stored(back));
}

TEST(StyledDocAdd, FontsReuseEqualOnes) {
    tStyledDoc d;
    uint8_t f[10];
    InitFontRecord(f);
    const int32_t none = d.AddFont(f, nullptr);
    EXPECT_EQ(0, none);
    EXPECT_EQ(none, d.AddFont(f, nullptr));
    const int32_t arial = d.AddFont(f, "Arial");
    EXPECT_EQ(1, arial);
    EXPECT_EQ(arial, d.AddFont(f, "Arial"));
    EXPECT_EQ(2, d.AddFont(f, "Arial Black"));
    DocRecSet16(f, 2, 1);  // right to left
    EXPECT_EQ(3, d.AddFont(f, "Arial"));
    DocRecSet16(f, 2, 0);
    DocRecSet16(f, 0, 1252);
    EXPECT_EQ(4, d.AddFont(f, "Arial"));
    EXPECT_EQ(5, d.FontCount());
    EXPECT_EQ(-1, d.AddFont(nullptr, "Arial"));
}

// Sections are equal by the first 20 bytes of their list formats; revisions by their value and
// texts. Neither is added past the index a style's 16-bit reference can name.
TEST(StyledDocAdd, SectionsAndRevisions) {
    tStyledDoc d;
    uint8_t lf[28];
    std::memset(lf, 0, sizeof lf);
    InitNumSpecRecord(lf);
    const int32_t s = d.AddSection(lf);
    ASSERT_EQ(0, s);
    uint8_t tail[28];
    std::memcpy(tail, lf, 28);
    std::memset(tail + 20, 0x5A, 8);
    EXPECT_EQ(s, d.AddSection(tail));
    uint8_t other[28];
    std::memcpy(other, lf, 28);
    DocRecSet32(other, 16, 3);  // bullet font
    EXPECT_EQ(1, d.AddSection(other));
    EXPECT_EQ(1, d.FindSection(other));
    EXPECT_EQ(2, d.SectionCount());

    uint8_t rev[16];
    DocRecSet32(rev, 0, 7);
    DocRecSet32(rev, 4, -1);
    DocRecSet32(rev, 8, -1);
    DocRecSet32(rev, 12, -1);
    const int32_t r = d.AddRevision(rev, "a", nullptr, "c");
    ASSERT_EQ(0, r);
    EXPECT_EQ(r, d.AddRevision(rev, "a", nullptr, "c"));
    EXPECT_EQ(1, d.AddRevision(rev, "a", "b", "c"));
    EXPECT_EQ(2, d.AddRevision(rev, nullptr, nullptr, nullptr));
    DocRecSet32(rev, 0, 8);
    EXPECT_EQ(3, d.AddRevision(rev, "a", nullptr, "c"));
    uint8_t got[16];
    ASSERT_TRUE(d.GetRevision(1, got));
    const auto* second = d.Record(DocRecGet32(got, 8));
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(std::string("b", 2), std::string(second->begin(), second->end()));
}

// A search that progress stops adds a new record; past index 32767 nothing is added.
TEST(StyledDocAdd, RefusedPast32767) {
    tStyledDoc d;
    d.SetProgressCallback(StopAtOnce, nullptr);
    uint8_t rev[16];
    DocRecSet32(rev, 0, 0);
    DocRecSet32(rev, 4, -1);
    DocRecSet32(rev, 8, -1);
    DocRecSet32(rev, 12, -1);
    uint8_t lf[28];
    std::memset(lf, 0, sizeof lf);
    InitNumSpecRecord(lf);
    // Records unlike the first, each search stopped after it: every one is added.
    for (int32_t i = 0; i <= kDocMaxStyleRef; ++i) {
        DocRecSet32(rev, 0, i);
        DocRecSet16(lf, 2, int16_t(i));
        ASSERT_EQ(i, d.AddRevision(rev, nullptr, nullptr, nullptr));
        ASSERT_EQ(i, d.AddSection(lf));
    }
    DocRecSet32(rev, 0, -5);
    DocRecSet16(lf, 2, -5);
    EXPECT_EQ(-1, d.AddRevision(rev, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, d.AddSection(lf));
    EXPECT_EQ(kDocMaxStyleRef + 1, d.RevisionCount());
    EXPECT_EQ(kDocMaxStyleRef + 1, d.SectionCount());
    // An equal record past the limit is still found; the first candidate is compared before
    // progress is asked.
    DocRecSet32(rev, 0, 0);
    DocRecSet16(lf, 2, 0);
    EXPECT_EQ(0, d.AddRevision(rev, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, d.AddSection(lf));
    // A search that progress stops is a search that found nothing.
    DocRecSet32(rev, 0, 7);
    EXPECT_EQ(-1, d.FindRevision(rev, nullptr, nullptr, nullptr));
    d.SetProgressCallback(nullptr, nullptr);
    EXPECT_EQ(7, d.FindRevision(rev, nullptr, nullptr, nullptr));
}

// Links, markers, tables and cells sit behind placeholder objects; pictures and rules do not.
TEST(StyledDocAdd, ObjectsReuseAndOverlay) {
    tStyledDoc d;
    uint8_t link[34];
    InitObjectRecord(link);
    DocRecSet32(link, 0, 50);
    DocRecSet16(link, 4, 15);
    const uint8_t payloadA[14] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 1};
    uint8_t payloadB[14];
    std::memcpy(payloadB, payloadA, 14);
    payloadB[13] = 2;
    const int32_t a = d.AddObject(link, payloadA, 14, nullptr, nullptr, "http://a/", "_top", "A", nullptr, 0);
    ASSERT_EQ(0, a);
    // The main table holds a placeholder (kind 52); the link is the overlay.
    EXPECT_EQ(1, d.OverlayObjectCount());
    uint8_t got[34];
    ASSERT_TRUE(d.GetObject(a, got));
    EXPECT_EQ(50, DocRecGet32(got, 0));
    const auto* p = d.Record(DocRecGet32(got, 6));
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(14u, p->size());
    auto id = [&](size_t off) {
        return int32_t(uint32_t((*p)[off]) << 24 | uint32_t((*p)[off + 1]) << 16 | uint32_t((*p)[off + 2]) << 8 |
                       (*p)[off + 3]);
    };
    const auto* dest = d.Record(id(0));
    ASSERT_NE(nullptr, dest);
    EXPECT_EQ(std::string("http://a/", 10), std::string(dest->begin(), dest->end()));
    // Same texts, other flags: the first link; other title: a new one.
    EXPECT_EQ(a, d.AddObject(link, payloadB, 14, nullptr, nullptr, "http://a/", "_top", "A", nullptr, 0));
    EXPECT_EQ(1, d.AddObject(link, payloadB, 14, nullptr, nullptr, "http://a/", "_top", "B", nullptr, 0));
    // A link without a payload still names its texts.
    const int32_t bare = d.AddObject(link, nullptr, 0, nullptr, nullptr, "http://c/", nullptr, nullptr, nullptr, 0);
    ASSERT_EQ(2, bare);
    ASSERT_TRUE(d.GetObject(bare, got));
    p = d.Record(DocRecGet32(got, 6));
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(14u, p->size());
    EXPECT_EQ(-1, id(4));
    EXPECT_EQ(1, (*p)[13]);

    // A picture: a base kind, in the main table, its image the data it names.
    uint8_t pic[34];
    InitObjectRecord(pic);
    DocRecSet32(pic, 0, 49);
    DocRecSet16(pic, 4, 24);
    const uint8_t png[4] = {0x89, 'P', 'N', 'G'};
    const int32_t pi = d.AddObject(pic, nullptr, 0, "a.png", "c", nullptr, nullptr, nullptr, png, 4);
    ASSERT_EQ(3, pi);
    EXPECT_EQ(3, d.OverlayObjectCount());
    EXPECT_EQ(pi, d.AddObject(pic, nullptr, 0, "a.png", "c", nullptr, nullptr, nullptr, png, 4));
    EXPECT_EQ(4, d.AddObject(pic, nullptr, 0, "a.png", "other", nullptr, nullptr, nullptr, png, 4));
    const uint8_t gif[3] = {'G', 'I', 'F'};
    EXPECT_EQ(5, d.AddObject(pic, nullptr, 0, "a.png", "c", nullptr, nullptr, nullptr, gif, 3));
    ASSERT_TRUE(d.GetObject(pi, got));
    const auto* image = d.Record(DocRecGet32(got, 6));
    ASSERT_NE(nullptr, image);
    EXPECT_EQ(std::vector<uint8_t>(png, png + 4), *image);

    // A cell: data compared as bytes.
    uint8_t cell[34];
    InitObjectRecord(cell);
    DocRecSet32(cell, 0, 221);
    const uint8_t c1[6] = {0, 0x10, 0, 1, 0, 1}, c2[6] = {0, 0x40, 0, 1, 0, 1};
    const int32_t ci = d.AddObject(cell, c1, 6, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(ci, d.AddObject(cell, c1, 6, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_NE(ci, d.AddObject(cell, c2, 6, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(-1, d.AddObject(nullptr, c1, 6, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0));
}

// Updating an overlaid object changes its overlay entry; another kind changes nothing.
TEST(StyledDocAdd, UpdateObject) {
    tStyledDoc d;
    uint8_t cell[34];
    InitObjectRecord(cell);
    DocRecSet32(cell, 0, 221);
    const uint8_t c1[6] = {0, 0x10, 0, 1, 0, 1}, c2[6] = {0, 0x40, 0, 2, 0, 1};
    const int32_t i = d.AddObject(cell, c1, 6, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    ASSERT_EQ(0, i);
    DocRecSet32(cell, 14, 40);
    DocRecSet32(cell, 30, 9);
    ASSERT_TRUE(d.UpdateObject(i, cell, c2, 6, "n", nullptr, nullptr, nullptr, nullptr));
    uint8_t got[34];
    ASSERT_TRUE(d.GetObject(i, got));
    EXPECT_EQ(221, DocRecGet32(got, 0));
    EXPECT_EQ(40, DocRecGet32(got, 14));
    EXPECT_EQ(9, DocRecGet32(got, 30));
    const auto* data = d.Record(DocRecGet32(got, 6));
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(std::vector<uint8_t>(c2, c2 + 6), *data);
    EXPECT_EQ(1, d.OverlayObjectCount());
    // The placeholder in the main table is untouched.
    const std::vector<uint8_t> block = Stored(d);
    const size_t obj = 48;
    EXPECT_EQ(52, block[obj + 3]);
    EXPECT_EQ(0, block[obj + 17]);  // H of the placeholder
    // Another kind: refused, nothing changed.
    uint8_t rule[34];
    InitObjectRecord(rule);
    DocRecSet32(rule, 0, 52);
    EXPECT_FALSE(d.UpdateObject(i, rule, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(d.UpdateObject(1, cell, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr));
    uint8_t again[34];
    ASSERT_TRUE(d.GetObject(i, again));
    EXPECT_EQ(0, std::memcmp(got, again, 34));
    // A link updated with a new title keeps its destination.
    uint8_t link[34];
    InitObjectRecord(link);
    DocRecSet32(link, 0, 50);
    const int32_t l = d.AddObject(link, nullptr, 0, nullptr, nullptr, "http://d/", nullptr, "old", nullptr, 0);
    ASSERT_TRUE(d.UpdateObject(l, link, nullptr, 0, nullptr, nullptr, nullptr, nullptr, "new"));
    EXPECT_EQ(l, d.FindObject(link, nullptr, 0, nullptr, nullptr, "http://d/", nullptr, "new", nullptr, 0));
}

// Runs from style sets: merging, placeholders, insertion before the end.
TEST(StyledDocAdd, InsertRun) {
    tStyledDoc d;
    tStyleSet set;
    const std::string one = "Hello ", two = "world";
    ASSERT_TRUE(set.LendText(reinterpret_cast<const uint8_t*>(one.data()), one.size()));
    ASSERT_TRUE(d.AppendRun(set));
    ASSERT_EQ(1, d.RunCount());
    uint8_t st[60];
    ASSERT_TRUE(d.GetStyle(0, st));
    EXPECT_EQ(208, DocRecGet32(st, 0));
    set.Clear();
    ASSERT_TRUE(set.LendText(reinterpret_cast<const uint8_t*>(two.data()), two.size()));
    ASSERT_TRUE(d.AppendRun(set));
    EXPECT_EQ(1, d.RunCount());
    tRunRecord run;
    ASSERT_TRUE(d.GetRunRecord(0, &run));
    EXPECT_EQ(11, run.length);
    EXPECT_EQ(one + two, std::string(d.Text().begin(), d.Text().end()));
    // No style and no text: nothing added.
    set.Clear();
    set.length = 0;
    ASSERT_TRUE(d.AppendRun(set));
    EXPECT_EQ(1, d.RunCount());

    // A style with a length and no text, in front: the text stays as it was.
    set.Clear();
    set.SetStyle(Style(208).u16(48, 20).b);
    set.length = 3;
    ASSERT_TRUE(d.InsertRun(0, set));
    ASSERT_EQ(2, d.RunCount());
    ASSERT_TRUE(d.GetRunRecord(0, &run));
    EXPECT_EQ(3, run.length);
    ASSERT_TRUE(d.GetRunRecord(1, &run));
    EXPECT_EQ(11, run.length);
    EXPECT_EQ(one + two, std::string(d.Text().begin(), d.Text().end()));
    EXPECT_FALSE(d.InsertRun(5, set));

    // A table style gets a placeholder text style; a following set without style merges into it.
    set.Clear();
    set.SetStyle(Style(219).b);
    const std::string cell = "cell";
    ASSERT_TRUE(set.LendText(reinterpret_cast<const uint8_t*>(cell.data()), cell.size()));
    ASSERT_TRUE(d.AppendRun(set));
    ASSERT_EQ(3, d.RunCount());
    ASSERT_TRUE(d.GetRunRecord(2, &run));
    ASSERT_TRUE(d.GetStyle(run.style, st));
    EXPECT_EQ(219, DocRecGet32(st, 0));
    set.Clear();
    ASSERT_TRUE(set.LendText(reinterpret_cast<const uint8_t*>(cell.data()), cell.size()));
    ASSERT_TRUE(d.AppendRun(set));
    EXPECT_EQ(3, d.RunCount());
    ASSERT_TRUE(d.GetRunRecord(2, &run));
    EXPECT_EQ(8, run.length);

    // The usage mask records a styled run with a font.
    set.Clear();
    set.SetStyle(Style(208).b);
    uint8_t font[10];
    InitFontRecord(font);
    set.SetFont(font);
    set.SetFontName("Courier");
    ASSERT_TRUE(set.LendText(reinterpret_cast<const uint8_t*>(cell.data()), cell.size()));
    ASSERT_TRUE(d.AppendRun(set));
    uint8_t mask[22];
    GetUsageMask(&d, mask);
    EXPECT_EQ(0x14u, uint32_t(DocRecGet32(mask, 0)) & 0x14u);
    EXPECT_EQ(0xFFFFFF8Bu, uint32_t(DocRecGet32(mask, 4)));
    EXPECT_EQ(0xFFFF9FFFu, uint32_t(DocRecGet32(mask, 8)));
    ClearUsageMask(mask);
    SetUsageMask(&d, mask);
    GetUsageMask(&d, mask);
    EXPECT_EQ(4, DocRecGet32(mask, 0));
}

// Runs inserted before, between and after the runs there: the run's text goes in at its place and
// the text after it moves on with its runs, each run keeping its own style. A run without style
// lengthens the text run in front of it (none in front of the first: a run of its own).
// "Hello "/20 "world"/30 is the document each case starts from; the shape lists each run's text
// and the word at 48 of its style (10 in a plain text style).
std::string RunShape(const tStyledDoc& d) {
    std::string shape;
    int64_t at = 0;
    for (int32_t i = 0; i < d.RunCount(); ++i) {
        tRunRecord run;
        uint8_t st[60];
        if (!d.GetRunRecord(i, &run) || !d.GetStyle(run.style, st)) return "unreadable run " + std::to_string(i);
        const size_t from = size_t(std::min<int64_t>(at, int64_t(d.Text().size())));
        const size_t to = size_t(std::min<int64_t>(at + run.length, int64_t(d.Text().size())));
        shape += (i ? " " : "") + std::string("\"") + std::string(d.Text().begin() + ptrdiff_t(from), d.Text().begin() + ptrdiff_t(to)) +
                 "\"/" + std::to_string(uint16_t(DocRecGet16(st, 48)));
        at += run.length;
    }
    return shape + (size_t(at) == d.Text().size() ? "" : " (runs and text differ)");
}

TEST(StyledDocAdd, InsertRunPutsItsTextAtItsPlace) {
    struct Case {
        const char* what;
        int32_t n;
        const char* text;
        int64_t length;  // -1: the text's
        int style;       // the word at 48; -1: no style
        bool ok;
        const char* shape;
    };
    const Case cases[] = {
        {"in front", 0, "xx", -1, 7, true, "\"xx\"/7 \"Hello \"/20 \"world\"/30"},
        {"between", 1, "xx", -1, 7, true, "\"Hello \"/20 \"xx\"/7 \"world\"/30"},
        {"at the end by number", 2, "xx", -1, 7, true, "\"Hello \"/20 \"world\"/30 \"xx\"/7"},
        {"at the end", -1, "xx", -1, 7, true, "\"Hello \"/20 \"world\"/30 \"xx\"/7"},
        {"a text longer than its run", 0, "xyz", 2, 7, true, "\"xy\"/7 \"Hello \"/20 \"world\"/30"},
        {"no style between: the run in front grows", 1, "xx", -1, -1, true, "\"Hello xx\"/20 \"world\"/30"},
        {"no style at the end: the last run grows", -1, "xx", -1, -1, true, "\"Hello \"/20 \"worldxx\"/30"},
        {"no style in front: a text run of its own", 0, "xx", -1, -1, true, "\"xx\"/10 \"Hello \"/20 \"world\"/30"},
        {"past the end: refused, nothing changed", 3, "xx", -1, 7, false, "\"Hello \"/20 \"world\"/30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tStyledDoc d;
        tStyleSet set;
        for (const auto& [text, word] : {std::pair<std::string, uint16_t>{"Hello ", 20}, {"world", 30}}) {
            set.Clear();
            set.SetStyle(Style(208).u16(48, word).b);
            ASSERT_TRUE(set.LendText(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
            ASSERT_TRUE(d.AppendRun(set));
        }
        ASSERT_EQ("\"Hello \"/20 \"world\"/30", RunShape(d));
        set.Clear();
        if (c.style >= 0) set.SetStyle(Style(208).u16(48, uint16_t(c.style)).b);
        ASSERT_TRUE(set.LendText(reinterpret_cast<const uint8_t*>(c.text), std::strlen(c.text)));
        if (c.length >= 0) set.length = c.length;
        EXPECT_EQ(c.ok, d.InsertRun(c.n, set));
        EXPECT_EQ(c.shape, RunShape(d));
    }
}

// A run merged into the last one still updates the kinds the document offers.
TEST(StyledDocAdd, MergedRunUpdatesKinds) {
    tStyledDoc d;
    tStyleSet set;
    set.SetStyle(Style(208).b);
    set.SetTabs(kTab36, 1);
    set.length = 0;
    ASSERT_TRUE(d.AppendRun(set));
    EXPECT_FALSE(d.HasDataKind(39));
    set.Clear();
    const std::string t = "abc";
    ASSERT_TRUE(set.LendText(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
    ASSERT_TRUE(d.AppendRun(set));
    EXPECT_EQ(1, d.RunCount());
    EXPECT_EQ(0, d.OverlayStyleCount());
    EXPECT_TRUE(d.HasDataKind(39));
    EXPECT_TRUE(d.HasDataKind(5));
}

// Loading by kind: what is reset, what the document offers, what it writes.
TEST(StyledDocAdd, DataKinds) {
    InitCharsets();
    const std::string plain = "one\rtwo";
    tStyledDoc d;
    std::vector<uint8_t> in(plain.begin(), plain.end());
    ASSERT_EQ(0, d.SetData(in.data(), in.size(), 39, 65001));
    EXPECT_EQ(39, d.SourceKind());
    EXPECT_EQ((std::vector<int32_t>{13, 12, 14, 39, 6, 5, 40}), d.DataKinds());
    for (int32_t k : {13, 12, 14, 39, 6, 5, 40}) EXPECT_TRUE(d.GetData(nullptr, k, 20000)) << k;
    for (int32_t k : {0, 15, 19, 7, 2}) EXPECT_FALSE(d.GetData(nullptr, k, 20000)) << k;
    std::vector<uint8_t> out;
    ASSERT_TRUE(d.GetData(&out, 39, 20000));
    EXPECT_EQ(in, out);
    ASSERT_TRUE(d.GetData(&out, 40, 20000));
    const std::string wide("o\0n\0e\0\r\0\n\0t\0w\0o\0", 16);
    EXPECT_EQ(std::vector<uint8_t>(wide.begin(), wide.end()), out);
    // The stored form, loaded in turn: the text stays with a block that has none.
    std::vector<uint8_t> stored;
    ASSERT_TRUE(d.GetData(&stored, 13, 65001));
    tStyledDoc s;
    ASSERT_EQ(0, s.SetData(in.data(), in.size(), 39, 65001));
    std::vector<uint8_t> noText;
    ASSERT_TRUE(WriteDocEditData(&d, &noText, 65001, false));
    ASSERT_EQ(0, s.SetData(noText.data(), noText.size(), 13, 65001));
    EXPECT_EQ(plain, std::string(s.Text().begin(), s.Text().end()));
    ASSERT_TRUE(s.GetData(&out, 13, 20000));
    EXPECT_EQ(noText, out);
    // Loading plain text replaces everything.
    const std::string other = "x";
    ASSERT_EQ(0, s.SetData(reinterpret_cast<const uint8_t*>(other.data()), other.size(), 5, 65001));
    EXPECT_EQ(other, std::string(s.Text().begin(), s.Text().end()));
    EXPECT_EQ(1, s.RunCount());
    // A kind no reader takes: the document is emptied and offers the stored form and text.
    ASSERT_NE(0, s.SetData(in.data(), in.size(), 12, 20000));
    EXPECT_EQ(0, s.RunCount());
    EXPECT_EQ((std::vector<int32_t>{13, 12, 39, 6, 40, 7, 10, 23, 24}), s.DataKinds());
    EXPECT_FALSE(s.GetData(&out, 7, 20000));
    EXPECT_TRUE(s.GetData(&out, 12, 20000));  // the source itself
    // After an edit the document is written anew.
    tStyleSet set;
    const std::string more = "!";
    ASSERT_TRUE(set.LendText(reinterpret_cast<const uint8_t*>(more.data()), 1));
    ASSERT_TRUE(d.AppendRun(set));
    ASSERT_TRUE(d.GetData(&out, 39, 20000));
    EXPECT_EQ(plain + "!", std::string(out.begin(), out.end()));
    EXPECT_FALSE(d.GetData(&out, 12, 20000));  // listed, but no writer makes it
}

// One picture object with a name and data offers the picture formats and its own type.
TEST(StyledDocAdd, SinglePictureKinds) {
    tStyledDoc d;
    uint8_t pic[34];
    InitObjectRecord(pic);
    DocRecSet32(pic, 0, 49);
    DocRecSet16(pic, 4, 23);
    const uint8_t gif[3] = {'G', 'I', 'F'};
    tStyleSet set;
    set.SetStyle(Style(209).b);
    set.SetObject(pic);
    set.SetObjectData(gif, 3);
    set.length = 1;
    const std::string mark = "*";
    ASSERT_TRUE(set.LendText(reinterpret_cast<const uint8_t*>(mark.data()), 1));
    set.SetObjectTexts("pic.gif", nullptr);
    ASSERT_TRUE(d.AppendRun(set));
    ASSERT_EQ(1, d.ObjectCount());
    EXPECT_EQ((std::vector<int32_t>{23, 20, 2, 3, 7, 10, 24, 28, 13, 12, 14, 39, 6, 5, 40}), d.DataKinds());
    // Progress stops the object visit; the rest still applies.
    int calls = 0;
    d.SetProgressCallback(CountCalls, &calls);
    d.ComputeDataKinds();
    EXPECT_EQ(1, calls);
    d.SetProgressCallback(StopAtOnce, nullptr);
    d.ComputeDataKinds();
    EXPECT_TRUE(d.HasDataKind(13));
    EXPECT_FALSE(d.HasDataKind(0));
}

// Pictures embedded in a document are found by the data record their object names, after the
// document went through its stored form; records that are no picture's data give nothing.
TEST(StyledDocAdd, PicturesByTheirDataRecord) {
    const std::string gif("GIF89a\x02\x00\x01\x00\x80\x00\x00;", 14), jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\xFF\xD9", 14);
    tStyledDoc d;
    uint8_t pic[34], attached[34], link[34];
    InitObjectRecord(pic);
    DocRecSet32(pic, 0, 49);
    DocRecSet16(pic, 4, 23);
    std::memcpy(attached, pic, 34);
    DocRecSet32(attached, 22, 7);  // an attachment shown as an icon: no data of its own
    InitObjectRecord(link);
    DocRecSet32(link, 0, 50);
    const int32_t shown = d.AddObject(pic, nullptr, 0, "a.gif", "A picture", nullptr, nullptr, nullptr, gif.data(),
                                      uint32_t(gif.size()));
    const int32_t icon = d.AddObject(attached, nullptr, 0, "att.doc", nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    const int32_t linked = d.AddObject(link, nullptr, 0, nullptr, nullptr, "http://a/", nullptr, "A", nullptr, 0);
    // A picture kept as an overlay in place of a placeholder.
    const int32_t over = d.AddPlaceholderObject();
    ASSERT_TRUE(d.PutOverlayObject(over, pic, jpeg.data(), uint32_t(jpeg.size()), "b.jpg", nullptr, nullptr, nullptr,
                                   nullptr, nullptr, 0));
    ASSERT_TRUE(shown >= 0 && icon >= 0 && linked >= 0 && over >= 0);
    const int32_t style = d.AddStyle(Style(209).b);
    for (const int32_t object : {shown, icon, linked, over}) ASSERT_GE(d.AddRunRecord({1, style, object}), 0);
    d.AppendText("****", 4);

    tStyledDoc e;
    ASSERT_EQ(0, e.SetData(Stored(d), 13, 20000));
    auto field = [&e](int32_t object, uint32_t offset) {
        uint8_t o[34];
        return e.GetObject(object, o) ? DocRecGet32(o, offset) : -1;
    };
    struct Row {
        const char* what;
        int32_t number;
        std::string bytes;  // empty: none
    } rows[] = {
        {"the picture", field(shown, 6), gif},
        {"the overlaid picture", field(over, 6), jpeg},
        {"the picture's name", field(shown, 26), ""},
        {"the picture's comment", field(shown, 10), ""},
        {"a link's record", field(linked, 6), ""},
        {"an attachment without data", field(icon, 6), ""},
        {"past the records", e.RecordCount(), ""},
        {"negative", -2, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.what) + " " + std::to_string(r.number));
        for (const tStyledDoc* doc : {&d, &e}) {
            std::vector<uint8_t> out(3, 0xAA);
            EXPECT_EQ(r.bytes.size(), doc->GetPicture(r.number, &out, 65001));
            EXPECT_EQ(r.bytes, std::string(out.begin(), out.end()));
        }
    }
    EXPECT_EQ(0u, e.GetPicture(field(shown, 6), nullptr, 20000));
}

// The texts the pool's conversion may pass without the normaliser: every character of them is
// one that canonical composition leaves alone (ICU's answer, character by character).
TEST(PoolComposition, TextsPassedWithoutNormaliserAreComposed) {
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2* nfc = unorm2_getNFCInstance(&err);
    ASSERT_TRUE(U_SUCCESS(err));
    int32_t inert = 0;
    for (uint32_t c = 1; c < 0x10000; ++c) {
        if (c >= 0xD800 && c < 0xE000) continue;
        uint8_t u8[3];
        uint32_t n;
        if (c < 0x80) u8[0] = uint8_t(c), n = 1;
        else if (c < 0x800) u8[0] = uint8_t(0xC0 | c >> 6), u8[1] = uint8_t(0x80 | (c & 0x3F)), n = 2;
        else u8[0] = uint8_t(0xE0 | c >> 12), u8[1] = uint8_t(0x80 | (c >> 6 & 0x3F)), u8[2] = uint8_t(0x80 | (c & 0x3F)), n = 3;
        const uint8_t u16[2] = {uint8_t(c), uint8_t(c >> 8)};
        const bool fast = IsComposedText(u8, n, kCPUTF8);
        EXPECT_EQ(fast, IsComposedText(u16, 2, kCPUTF16LE)) << std::hex << c;
        if (!fast) continue;
        ++inert;
        const UChar u = UChar(c);
        err = U_ZERO_ERROR;
        ASSERT_EQ(0, unorm2_getCombiningClass(nfc, UChar32(c))) << std::hex << c;
        ASSERT_EQ(UNORM_YES, unorm2_quickCheck(nfc, &u, 1, &err)) << std::hex << c;
    }
    // Latin, kana, ideographs and Hangul at least.
    EXPECT_GT(inert, 20000 + 11000 + 700);
    const struct {
        const char* what;
        std::string text;
        uint16_t cp;
        bool composed;
    } cases[] = {
        {"ASCII", "plain text, 123", kCPUTF8, true},
        {"Latin-1 letters", "caf\xC3\xA9 na\xC3\xAFve", kCPUTF8, true},
        {"e and a combining acute", "cafe\xCC\x81", kCPUTF8, false},
        {"kana and a combining voiced mark", "\xE3\x81\x8B\xE3\x82\x99", kCPUTF8, false},
        {"Hangul jamo", "\xE1\x84\x80\xE1\x85\xA1", kCPUTF8, false},
        {"ohm sign", "\xE2\x84\xA6", kCPUTF8, false},
        {"four-byte character", "\xF0\x9F\x98\x80", kCPUTF8, false},
        {"cut character", "caf\xC3", kCPUTF8, false},
        {"overlong form", "\xE0\x80\xAF", kCPUTF8, false},
        {"byte-order mark", "\xEF\xBB\xBFx", kCPUTF8, false},
        {"UTF-16 text", std::string("a\0\xE9\0", 4), kCPUTF16LE, true},
        {"UTF-16 odd length", std::string("a\0b", 3), kCPUTF16LE, false},
        {"UTF-16 big-endian combining mark", std::string("\0a\x03\x01", 4), kCPUTF16BE, false},
        {"Windows-1252", "caf\xE9", 1252, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.composed, IsComposedText(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), c.cp))
            << c.what;
}

// Composition still happens where the text can be composed, on the way into the pool and out of
// the document.
TEST(PoolComposition, DecomposedTextIsComposed) {
    InitCharsets();
    const struct {
        const char* what;
        std::string in;
        uint16_t to;
        std::string out;
    } cases[] = {
        {"e + acute to Windows-1252", "cafe\xCC\x81", 1252, "caf\xE9"},
        {"e + acute to UTF-16", "e\xCC\x81", kCPUTF16LE, std::string("\xE9\0", 2)},
        {"ka + voiced mark to Shift_JIS", "\xE3\x81\x8B\xE3\x82\x99", 932, "\x82\xAA"},
        {"jamo to a syllable in UTF-8", "\xE1\x84\x80\xE1\x85\xA1", kCPUTF8, "\xEA\xB0\x80"},
        {"composed text unchanged", "caf\xC3\xA9 \xE6\x97\xA5", kCPUTF16LE, std::string("c\0a\0f\0\xE9\0 \0\xE5\x65", 12)},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out;
        ASSERT_TRUE(ConvertAppend(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size(), kCPUTF8, c.to, &out))
            << c.what;
        EXPECT_EQ(c.out, std::string(out.begin(), out.end())) << c.what;
        // A document's texts on the way out: a link title written in the target page.
        tStyledDoc d;
        d.SetTextCharset(kCPUTF8);
        uint8_t link[34];
        InitObjectRecord(link);
        DocRecSet32(link, 0, 50);
        tStyleSet set;
        set.SetStyle(Style(210).b);
        set.SetObject(link);
        set.SetLink("http://x/", nullptr, c.in.c_str());
        set.length = 1;
        const std::string t = "x";
        ASSERT_TRUE(set.LendText(reinterpret_cast<const uint8_t*>(t.data()), 1));
        ASSERT_TRUE(d.AppendRun(set)) << c.what;
        std::vector<uint8_t> block;
        ASSERT_TRUE(d.GetData(&block, 13, c.to)) << c.what;
        tStyledDoc back;
        back.SetTextCharset(c.to);
        ASSERT_EQ(0, back.SetData(block.data(), block.size(), 13, c.to)) << c.what;
        tStyleSet got;
        ASSERT_TRUE(back.GetRunFormat(0, &got, nullptr, 20000)) << c.what;
        uint8_t ob[34];
        ASSERT_TRUE(back.GetObject(0, ob));
        const auto* payload = back.Record(DocRecGet32(ob, 6));
        ASSERT_NE(nullptr, payload);
        ASSERT_GE(payload->size(), 14u);
        const int32_t title = int32_t(uint32_t((*payload)[8]) << 24 | uint32_t((*payload)[9]) << 16 |
                                      uint32_t((*payload)[10]) << 8 | (*payload)[11]);
        const auto* rec = back.Record(title);
        ASSERT_NE(nullptr, rec) << c.what;
        std::string want = c.out;
        want.append(c.to == kCPUTF16LE ? 2 : 1, '\0');
        EXPECT_EQ(want, std::string(rec->begin(), rec->end())) << c.what;
    }
}

}  // namespace sdadd
