// The stored form of styled text read and written field by field: blocks written out by hand load
// and write back byte for byte, texts are converted between character sets as iconv converts
// them, bad parts are dropped, and a document built run by run copies to the same block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "doc_iconv.h"
#include "doc/styleddoc.h"

namespace {

// Big-endian fields, written one by one.
struct B {
    std::string s;
    B& u16(uint16_t v) {
        s += char(v >> 8);
        s += char(v);
        return *this;
    }
    B& u32(uint32_t v) {
        u16(uint16_t(v >> 16));
        return u16(uint16_t(v));
    }
    B& i32(int32_t v) { return u32(uint32_t(v)); }
    B& raw(const std::string& b) {
        s += b;
        return *this;
    }
};

// A pool record: its length word and bytes.
std::string Rec(const std::string& bytes) { return B().u32(uint32_t(bytes.size())).raw(bytes).s; }
std::string Str(const std::string& text) { return Rec(text + std::string(1, '\0')); }

std::vector<uint8_t> V(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

using docref::Iconv;

// A text style record (60 bytes): kind 208, the given size and font, the rest the defaults.
std::string TextStyle(uint16_t size, int32_t font, uint32_t attributes = 0) {
    B b;
    b.i32(208).u32(attributes).i32(-1);          // kind, Attributes, styleText
    b.u16(0xFFFF).u16(0xFFFF).u16(0);            // two unset values, justification
    b.u16(0xFFFF).u16(0xFFFF);                   // listRef, revRef
    b.u32(0x11223300).u32(0xFFFFFF00).u16(0);    // colours, paragraph spacing
    b.u16(0).u16(0).u16(0).i32(-1);              // indents, tabs
    b.u16(1).i32(font).u16(size).u16(1).u16(990).u16(5).u16(4).u16(1);
    return b.s;
}

// A table style (kind 219) whose tail is seven 16-bit values and a 32-bit one.
std::string TableStyle() {
    B b;
    b.i32(219).u32(0x2000).i32(-1).u16(0xFFFF).u16(0xFFFF).u16(2).u16(0xFFFF).u16(0xFFFF);
    b.u32(0).u32(0xEEEEEE00).u16(3).u16(4).u16(5).u16(6).i32(-1);
    b.u16(1).u16(2).u16(3).u16(4).u16(5).u16(6).u16(7).u32(0xA0B0C0D0);
    return b.s;
}

std::string Object(int32_t kind, uint16_t type, int32_t data, int32_t comment, int32_t h, int32_t w, int32_t name) {
    return B().i32(kind).u16(type).i32(data).i32(comment).i32(h).i32(w).i32(-1).i32(name).u32(0).s;
}

// A block written out by hand: a link whose destination holds a Windows-1252 byte, a marker, a
// table with a negative column width (two copies), a cell, a picture under an overlay, document
// properties, and overlays stored out of order. Texts are Windows-1252.
struct Golden {
    std::string block;
    std::string text = "Link Here table cell pic";
};

Golden MakeGolden(bool overlaysOutOfOrder = false) {
    Golden g;
    std::string pool;
    pool += Str("Arial");                                                  // 0 face name
    pool += Str("http://caf\xE9.example/");                                // 1 link destination
    pool += Str("_top");                                                   // 2 link target
    pool += Str("Caf\xE9");                                                // 3 link title
    pool += Rec(B().i32(1).i32(2).i32(3).u16(1).s);                        // 4 link payload
    pool += Str("top\xE9");                                                // 5 marker name
    // 6 table: one row, one column -50 wide: the magnitudes first, then the signed copy.
    pool += Rec(B().i32(1).i32(1).u16(300).u16(0).u16(50).u16(0).i32(1).i32(1).u16(300).u16(0).u16(0xFFCE).u16(0).s);
    pool += Rec(B().u16(0x41).u16(1).u16(1).s);                            // 7 cell: closes its table
    // 8 document properties, background none.
    pool += Rec(B().u16(0).u16(0).u16(16).u32(0xFFFFFF00).u32(0xFFFFFFFF).u16(0).u16(10).u16(10).u16(10).u16(10)
                    .u32(0xF0FF8000).u32(0xDD000000).i32(-1).s);
    pool += Str("pic.png");                                                // 9 picture name
    pool += Str("Kommentar \xE4");                                         // 10 comment
    const int32_t records = 11;

    B objects;
    objects.raw(Object(50, 15, 4, -1, 0, 0, -1));       // 0 link
    objects.raw(Object(51, 0, 5, -1, 0, 0, -1));        // 1 marker
    objects.raw(Object(220, 0, 6, -1, 0, 0, -1));       // 2 table
    objects.raw(Object(221, 0, 7, -1, 0, 0, -1));       // 3 cell
    objects.raw(Object(49, 24, -1, -1, 16, 16, 9));     // 4 placeholder for the overlay
    B fonts;
    fonts.u16(1252).u16(0).u16(0).i32(0);
    B styles;
    styles.raw(TextStyle(12, 0)).raw(TableStyle()).raw(TextStyle(10, 0, 0x400));
    B runs;
    runs.i32(5).i32(2).i32(0);    // "Link "
    runs.i32(5).i32(0).i32(1);    // "Here "
    runs.i32(6).i32(1).i32(2);    // "table "
    runs.i32(5).i32(1).i32(3);    // "cell "
    runs.i32(3).i32(0).i32(4);    // "pic"
    B overlays;
    overlays.i32(2).i32(1);                                                         // styles, objects
    overlays.i32(4).raw(Object(49, 24, -1, 10, 32, 48, 9));                         // object 4
    const std::string style0 = B().i32(0).raw(TextStyle(20, 0)).s, style2 = B().i32(2).raw(TextStyle(14, 0, 0x400)).s;
    overlays.raw(overlaysOutOfOrder ? style2 + style0 : style0 + style2);
    B h;
    h.u16(1).i32(5).i32(1).i32(0).i32(0).i32(5).i32(3).i32(records).i32(int32_t(pool.size()));
    h.i32(int32_t(g.text.size())).u16(0).i32(-1).i32(8);
    g.block = h.s + objects.s + fonts.s + styles.s + runs.s + pool + g.text + overlays.s;
    return g;
}

std::string RecordOf(const tStyledDoc& d, int32_t id) {
    const auto* r = d.Record(id);
    return r ? std::string(r->begin(), r->end()) : "<none>";
}

int32_t BE32At(const std::string& s, size_t o) {
    return int32_t(uint32_t(uint8_t(s[o])) << 24 | uint32_t(uint8_t(s[o + 1])) << 16 | uint32_t(uint8_t(s[o + 2])) << 8 |
                   uint8_t(s[o + 3]));
}

}  // namespace

TEST(DocEditData, HandWrittenBlockLoadsAndWritesBackByteForByte) {
    InitCharsets();
    const Golden g = MakeGolden();
    const auto in = V(g.block);
    EXPECT_EQ(int64_t(in.size()), MeasureDocEditData(in.data(), in.size(), nullptr));
    for (uint16_t cp : {uint16_t(20000), uint16_t(1252)}) {
        tStyledDoc doc;
        doc.SetTextCharset(cp);
        ASSERT_EQ(0, doc.SetData(in.data(), in.size(), 13, cp)) << cp;
        std::vector<uint8_t> out;
        ASSERT_TRUE(doc.GetData(&out, 13, cp));
        EXPECT_TRUE(out == in) << cp;  // the source, unedited
        // Written anew, field by field.
        ASSERT_TRUE(WriteDocEditDataWithText(&doc, &out, 1252)) << cp;
        ASSERT_EQ(in.size(), out.size()) << cp;
        for (size_t i = 0; i < in.size(); ++i)
            if (in[i] != out[i]) {
                ADD_FAILURE() << "code page " << cp << ": first difference at byte " << i;
                break;
            }
    }
    tStyledDoc doc;
    ASSERT_EQ(0, doc.SetData(in.data(), in.size(), 13, 20000));
    EXPECT_EQ(1252, doc.TextCharset());  // taken from the first font
    uint8_t st[60], ob[34];
    ASSERT_TRUE(doc.GetStyle(0, st));
    EXPECT_EQ(20, DocRecGet16(st, 48));  // the overlay
    ASSERT_TRUE(doc.GetStyle(1, st));
    EXPECT_EQ(219, DocRecGet32(st, 0));
    EXPECT_EQ(int32_t(0xA0B0C0D0), DocRecGet32(st, 56));
    EXPECT_EQ(7, DocRecGet16(st, 54));
    ASSERT_TRUE(doc.GetStyle(2, st));
    EXPECT_EQ(14, DocRecGet16(st, 48));
    ASSERT_TRUE(doc.GetObject(4, ob));
    EXPECT_EQ(10, DocRecGet32(ob, 10));
    EXPECT_EQ(48, DocRecGet32(ob, 18));
    EXPECT_EQ(2, doc.OverlayStyleCount());
    uint8_t props[36];
    ASSERT_TRUE(doc.GetDocProperties(props));
    EXPECT_EQ(16, DocRecGet16(props, 4));
    EXPECT_EQ(-1, DocRecGet32(props, 32));
    // Overlay entries stored out of order are sorted on reading.
    {
        const auto shuffled = V(MakeGolden(true).block);
        tStyledDoc d;
        ASSERT_EQ(0, d.SetData(shuffled.data(), shuffled.size(), 13, 20000));
        ASSERT_TRUE(d.GetStyle(0, st));
        EXPECT_EQ(20, DocRecGet16(st, 48));
        ASSERT_TRUE(d.GetStyle(2, st));
        EXPECT_EQ(14, DocRecGet16(st, 48));
        std::vector<uint8_t> sorted;
        ASSERT_TRUE(WriteDocEditDataWithText(&d, &sorted, 20000));
        EXPECT_TRUE(sorted == in);
    }
    // The table payload keeps both copies; the signed one is picked.
    ASSERT_TRUE(doc.GetObject(2, ob));
    const std::string table = RecordOf(doc, DocRecGet32(ob, 6));
    uint32_t len = uint32_t(table.size());
    const uint8_t* pick = PickTableFormat(reinterpret_cast<const uint8_t*>(table.data()), &len);
    ASSERT_NE(nullptr, pick);
    EXPECT_EQ(16u, len);
    EXPECT_EQ(-50, int16_t(pick[12] << 8 | pick[13]));
}

// Loaded into a UTF-8 document, the texts are converted: those whose length changes get new
// records and the old ones stay; the link's destination keeps its bytes.
TEST(DocEditData, TextsConvertAndTheLinkDestinationKeepsItsBytes) {
    InitCharsets();
    const Golden g = MakeGolden();
    const auto in = V(g.block);
    tStyledDoc doc;
    doc.SetTextCharset(65001);
    ASSERT_EQ(0, doc.SetData(in.data(), in.size(), 13, 1252));
    uint8_t ob[34];
    ASSERT_TRUE(doc.GetObject(0, ob));
    const std::string link = RecordOf(doc, DocRecGet32(ob, 6));
    ASSERT_EQ(14u, link.size());
    EXPECT_EQ(1, BE32At(link, 0));
    EXPECT_EQ(std::string("http://caf\xE9.example/", 21), RecordOf(doc, 1));
    EXPECT_EQ(2, BE32At(link, 4));  // "_top": same length, same record
    EXPECT_EQ(std::string("Caf\xC3\xA9", 6), RecordOf(doc, BE32At(link, 8)));
    EXPECT_GE(BE32At(link, 8), 11);
    ASSERT_TRUE(doc.GetObject(1, ob));
    EXPECT_EQ(std::string("top\xC3\xA9", 6), RecordOf(doc, DocRecGet32(ob, 6)));
    ASSERT_TRUE(doc.GetObject(4, ob));  // the overlay's comment
    EXPECT_EQ(std::string("Kommentar \xC3\xA4", 13), RecordOf(doc, DocRecGet32(ob, 10)));
    EXPECT_EQ(14, doc.RecordCount());
    // Written back in Windows-1252: converted again, the orphans counted in the block.
    std::vector<uint8_t> out;
    ASSERT_TRUE(WriteDocEditDataWithText(&doc, &out, 1252));
    EXPECT_EQ(int64_t(out.size()), MeasureDocEditData(out.data(), out.size(), nullptr));
    const std::string block(out.begin(), out.end());
    EXPECT_EQ(17, BE32At(block, 26));
    EXPECT_EQ(14, doc.RecordCount());  // writing leaves the document as it was
    tStyledDoc back;
    back.SetTextCharset(1252);
    ASSERT_EQ(0, back.SetData(out.data(), out.size(), 13, 1252));
    ASSERT_TRUE(back.GetObject(0, ob));
    const std::string link2 = RecordOf(back, DocRecGet32(ob, 6));
    EXPECT_EQ(std::string("Caf\xE9", 5), RecordOf(back, BE32At(link2, 8)));
    EXPECT_EQ(std::string("http://caf\xE9.example/", 21), RecordOf(back, BE32At(link2, 0)));
}

TEST(DocEditData, EdgesOfTheStoredForm) {
    InitCharsets();
    // 47 bytes are refused; a bare header or one with a byte after it loads an empty document and
    // keeps the text held before.
    std::string empty = B().u16(1).i32(0).i32(0).i32(0).i32(0).i32(0).i32(0).i32(0).i32(0).i32(0).u16(0).i32(-1).i32(-1).s;
    ASSERT_EQ(48u, empty.size());
    tStyledDoc doc;
    doc.AppendText("before", 6);
    auto e47 = V(empty.substr(0, 47));
    EXPECT_EQ(kDocErrTooShort, doc.SetData(e47.data(), e47.size(), 13, 20000));
    for (const std::string& b : {empty, empty + "x"}) {
        auto e = V(b);
        EXPECT_EQ(0, doc.SetData(e.data(), e.size(), 13, 20000));
        EXPECT_EQ("before", std::string(doc.Text().begin(), doc.Text().end()));
        EXPECT_EQ(48, MeasureDocEditData(e.data(), e.size(), nullptr));
    }
    EXPECT_EQ(-1, MeasureDocEditData(e47.data(), e47.size(), nullptr));

    // A document without anything writes nothing; one with only properties writes them.
    tStyledDoc none;
    std::vector<uint8_t> out;
    EXPECT_FALSE(WriteDocEditDataWithText(&none, &out, 20000));
    uint8_t props[36];
    InitDocProperties(props);
    ASSERT_TRUE(none.SetDocProperties(props));
    ASSERT_TRUE(WriteDocEditDataWithText(&none, &out, 20000));
    EXPECT_EQ(48u + 4 + 36, out.size());

    // Properties of 23 bytes are dropped, of 30 kept.
    for (size_t n : {size_t(23), size_t(30)}) {
        const std::string rec(n, '\x01');
        std::string pool = Rec(rec);
        B h;
        h.u16(1).i32(0).i32(0).i32(0).i32(0).i32(1).i32(1).i32(1).i32(int32_t(pool.size())).i32(0).u16(0).i32(-1).i32(0);
        const std::string block = h.s + TextStyle(10, -1) + B().i32(0).i32(0).i32(-1).s + pool;
        auto in = V(block);
        tStyledDoc d;
        ASSERT_EQ(0, d.SetData(in.data(), in.size(), 13, 20000)) << n;
        uint8_t hd[48];
        d.GetHeader(hd);
        EXPECT_EQ(n < 24 ? -1 : 0, DocRecGet32(hd, 44)) << n;
    }

    // Exactly 8 bytes after the text are not overlay counts; 9 with an object count above the
    // table disable both overlay tables.
    const Golden g = MakeGolden();
    const size_t overlayAt = g.block.size() - (8 + 38 + 2 * 64);
    const std::string base = g.block.substr(0, overlayAt);
    for (const std::string& tail : {B().i32(0).i32(0).s, B().i32(0).i32(6).raw("x").s}) {
        auto in = V(base + tail);
        tStyledDoc d;
        ASSERT_EQ(0, d.SetData(in.data(), in.size(), 13, 20000));
        EXPECT_EQ(0, d.OverlayObjectCount());
        EXPECT_EQ(0, d.OverlayStyleCount());
        ASSERT_TRUE(WriteDocEditDataWithText(&d, &out, 20000));
        EXPECT_EQ(base.size(), out.size());
    }

    // A text part cut short: the measure fails, the read loads the rest without the text.
    auto cut = V(base.substr(0, base.size() - 3));
    EXPECT_EQ(-1, MeasureDocEditData(cut.data(), cut.size(), nullptr));
    tStyledDoc d;
    ASSERT_EQ(0, d.SetData(cut.data(), cut.size(), 13, 20000));
    EXPECT_EQ(5, d.RunCount());
    EXPECT_EQ(0u, d.Text().size());
    int64_t total = 0;
    auto whole = V(g.block);
    EXPECT_EQ(int64_t(whole.size()), MeasureDocEditData(whole.data(), whole.size(), &total));
    EXPECT_EQ(int64_t(g.text.size()), total);
}

// The revision table is stepped over, and the styles forget the revisions they named: copying
// such a style into another document does not fail at a missing revision.
TEST(DocEditData, RevisionsAreSteppedOverAndStylesForgetThem) {
    std::string pool = Str("Arial");
    std::string style = TextStyle(10, 0);
    style[20] = 0;
    style[21] = 0;  // revRef 0
    B h;
    h.u16(1).i32(0).i32(1).i32(1).i32(0).i32(1).i32(1).i32(1).i32(int32_t(pool.size())).i32(2).u16(0).i32(-1).i32(-1);
    const std::string block = h.s + B().u16(65001).u16(0).u16(0).i32(0).s + B().i32(7).i32(-1).i32(-1).i32(-1).s +
                              style + B().i32(2).i32(0).i32(-1).s + pool + "ab";
    auto in = V(block);
    tStyledDoc doc;
    ASSERT_EQ(0, doc.SetData(in.data(), in.size(), 13, 20000));
    EXPECT_EQ(0, doc.RevisionCount());
    uint8_t st[60];
    ASSERT_TRUE(doc.GetStyle(0, st));
    EXPECT_EQ(-1, DocRecGet16(st, 20));
    tStyleSet set;
    ASSERT_TRUE(doc.GetRunFormat(0, &set, nullptr, 20000));
    tStyledDoc copy;
    ASSERT_TRUE(copy.AppendRun(set));
    std::vector<uint8_t> out;
    ASSERT_TRUE(copy.GetData(&out, 13, 20000));
    tStyledDoc again;
    ASSERT_EQ(0, again.SetData(out.data(), out.size(), 13, 20000));
    EXPECT_EQ(1, again.RunCount());
}

// Sections and revisions beyond what a style's 16-bit reference can name are refused.
TEST(DocEditData, ReferencesPast32767AreRefused) {
    tStyledDoc doc;
    uint8_t rev[16];
    std::memset(rev, 0xFF, sizeof rev);
    for (int32_t i = 0; i <= kDocMaxStyleRef; ++i) ASSERT_EQ(i, doc.AddRevision(rev));
    EXPECT_EQ(-1, doc.AddRevision(rev));
    EXPECT_EQ(kDocMaxStyleRef + 1, doc.RevisionCount());
    // 32768 sections loaded from a block: a new numbering record gets no section.
    B h;
    const int32_t n = kDocMaxStyleRef + 1;
    h.u16(1).i32(0).i32(0).i32(0).i32(n).i32(0).i32(0).i32(0).i32(0).i32(1).u16(0).i32(-1).i32(-1);
    std::string block = h.s;
    for (int32_t i = 0; i < n; ++i) block += B().i32(-1).u16(0).s;
    block += "x";
    auto in = V(block);
    tStyledDoc d;
    ASSERT_EQ(0, d.SetData(in.data(), in.size(), 13, 20000));
    ASSERT_EQ(n, d.SectionCount());
    uint8_t ns[28];
    InitNumSpecRecord(ns);
    std::memset(ns + 20, 0, 8);
    EXPECT_EQ(-1, d.AddNumSpec(ns));
    EXPECT_EQ(n, d.SectionCount());
}

// Texts of shifted forms take more room than the fixed multiple of their length that a buffer
// sized by the pages would give (three times for a Unicode target, once otherwise); written text
// is converted whole.
TEST(DocEditData, ShiftedTextIsWrittenWhole) {
    InitCharsets();
    const struct {
        uint16_t from;
        std::string text;
        uint16_t cp;
        const char* iconvName;
        size_t factor;
        std::string utf8;
    } rows[] = {
        {1252, "\xE9", 65000, "UTF-7", 3, "\xC3\xA9"},
        {65001, "\xE6\x97\xA5" "a\xE6\x9C\xAC" "b\xE6\x96\x87" "c\xE6\x97\xA5", 20002, "ISO-2022-JP", 1,
         "\xE6\x97\xA5" "a\xE6\x9C\xAC" "b\xE6\x96\x87" "c\xE6\x97\xA5"},
    };
    for (const auto& r : rows) {
        tStyledDoc doc;
        doc.SetTextCharset(r.from);
        tStyleSet set;
        set.TakeText(std::vector<uint8_t>(r.text.begin(), r.text.end()));
        ASSERT_TRUE(doc.AppendRun(set));
        std::vector<uint8_t> out;
        ASSERT_TRUE(WriteDocEditDataWithText(&doc, &out, r.cp)) << r.iconvName;
        const std::string block(out.begin(), out.end());
        const int32_t textLength = BE32At(block, 34);
        ASSERT_GT(size_t(textLength), r.factor * r.text.size()) << r.iconvName;
        // The text follows the tables and the pool (an overlay part may follow it).
        const size_t textAt = 48 + 34 * size_t(BE32At(block, 2)) + 10 * size_t(BE32At(block, 6)) +
                              16 * size_t(BE32At(block, 10)) + 6 * size_t(BE32At(block, 14)) +
                              12 * size_t(BE32At(block, 18)) + 60 * size_t(BE32At(block, 22)) +
                              size_t(BE32At(block, 30));
        ASSERT_LE(textAt + size_t(textLength), block.size()) << r.iconvName;
        std::string back;
        ASSERT_TRUE(Iconv("UTF-8", r.iconvName, block.substr(textAt, size_t(textLength)), &back)) << r.iconvName;
        EXPECT_EQ(r.utf8, back) << r.iconvName;
    }
}

namespace {

// A document of 1,000 runs built run by run: 100 text styles over five fonts, links and tables.
void BuildRunByRun(tStyledDoc* doc, const std::vector<std::string>& fontNames, const std::string& word) {
    doc->SetTextCharset(65001);
    for (int32_t i = 0; i < 1000; ++i) {
        tStyleSet set;
        uint8_t st[60];
        InitStyleRecord(st);
        DocRecSet32(st, 0, 208);
        DocRecSet16(st, 48, int16_t(8 + i % 100));
        uint8_t font[10];
        InitFontRecord(font);
        const std::string& name = fontNames[size_t(i) % fontNames.size()];
        std::string text = word + std::to_string(i) + " ";
        if (i % 50 == 7) {
            // A link: its text is the title.
            DocRecSet32(st, 4, 0x400);
            uint8_t ob[34];
            InitObjectRecord(ob);
            DocRecSet32(ob, 0, 50);
            DocRecSet16(ob, 4, 15);
            set.SetObject(ob);
            const std::string dest = "http://example.org/" + std::to_string(i), title = word + " link " + std::to_string(i);
            set.SetLink(dest.c_str(), nullptr, title.c_str());
        } else if (i % 100 == 42) {
            uint8_t ob[34];
            InitObjectRecord(ob);
            DocRecSet32(ob, 0, 220);
            set.SetObject(ob);
            std::vector<uint8_t> table = V(B().i32(1).i32(2).u16(500).u16(0).u16(100).u16(0).u16(200).u16(0).s);
            ASSERT_TRUE(SplitTableFormat(&table));
            set.SetObjectData(table.data(), uint32_t(table.size()));
            DocRecSet32(st, 4, 0x2000);
        }
        set.SetStyle(st);
        set.SetFont(font);
        set.SetFontName(name.c_str());
        set.TakeText(std::vector<uint8_t>(text.begin(), text.end()));
        ASSERT_TRUE(doc->AppendRun(set)) << i;
    }
}

}  // namespace

TEST(DocEditData, ARunByRunDocumentCopiesToTheSameBlockAndConvertsAsIconv) {
    InitCharsets();
    const std::vector<std::string> latin = {"Arial", "Schrift \xC3\xBC", "Caf\xC3\xA9 Sans", "Times", "Mono \xC3\x9F"};
    const std::vector<std::string> japanese = {"\xE3\x82\xB4\xE3\x82\xB7\xE3\x83\x83\xE3\x82\xAF", "Arial",
                                               "\xE6\x98\x8E\xE6\x9C\x9D", "Mono", "\xE6\x97\xA5\xE6\x9C\xAC"};
    const struct {
        uint16_t cp;
        const char* iconvName;
        const std::vector<std::string>* names;
        std::string word;
    } pages[] = {
        {65001, "UTF-8", &japanese, "w\xC3\xB6rd\xE6\x97\xA5"},
        {1252, "WINDOWS-1252", &latin, "w\xC3\xB6rd"},
        {932, "CP932", &japanese, "\xE6\x96\x87"},
        {1200, "UTF-16LE", &japanese, "w\xC3\xB6rd\xE6\x97\xA5"},
    };
    for (const auto& pg : pages) {
        tStyledDoc a;
        BuildRunByRun(&a, *pg.names, pg.word);
        ASSERT_EQ(1000, a.RunCount());
        // 100 sizes, each with its one font (links and tables fall on sizes of their own).
        EXPECT_EQ(100, a.StyleCount());
        // Copied run by run through style sets, the copy writes the same block.
        tStyledDoc b;
        b.SetTextCharset(65001);
        for (int32_t n = 0; n < a.RunCount(); ++n) {
            tStyleSet set;
            ASSERT_TRUE(a.GetRunFormat(n, &set, nullptr, 20000)) << n;
            ASSERT_TRUE(b.AppendRun(set)) << n;
        }
        std::vector<uint8_t> wa, wb;
        ASSERT_TRUE(a.GetData(&wa, 13, 20000));
        ASSERT_TRUE(b.GetData(&wb, 13, 20000));
        EXPECT_TRUE(wa == wb) << pg.iconvName << ": " << wa.size() << " and " << wb.size() << " bytes";

        // Written in the page: every face name, link title and the text equal iconv's.
        std::vector<uint8_t> out;
        ASSERT_TRUE(WriteDocEditDataWithText(&a, &out, pg.cp)) << pg.iconvName;
        tStyledDoc w;  // loaded without conversion: the pool as written
        ASSERT_EQ(0, w.SetData(out.data(), out.size(), 13, 20000));
        w.SetTextCharset(20000);
        for (int32_t f = 0; f < w.FontCount(); ++f) {
            uint8_t font[10], fa[10];
            ASSERT_TRUE(w.GetFont(f, font));
            ASSERT_TRUE(a.GetFont(f, fa));
            const std::string src = RecordOf(a, DocRecGet32(fa, 6));
            std::string want;
            ASSERT_TRUE(Iconv(pg.iconvName, "UTF-8", src, &want)) << pg.iconvName;
            EXPECT_EQ(want, RecordOf(w, DocRecGet32(font, 6))) << pg.iconvName << " font " << f;
        }
        int32_t links = 0;
        for (int32_t o = 0; o < w.ObjectCount(); ++o) {
            uint8_t ob[34], oa[34];
            ASSERT_TRUE(w.GetObject(o, ob));
            ASSERT_TRUE(a.GetObject(o, oa));
            if (DocRecGet32(ob, 0) != 50) continue;
            ++links;
            const std::string lw = RecordOf(w, DocRecGet32(ob, 6)), la = RecordOf(a, DocRecGet32(oa, 6));
            ASSERT_EQ(14u, lw.size());
            std::string want;
            ASSERT_TRUE(Iconv(pg.iconvName, "UTF-8", RecordOf(a, BE32At(la, 8)), &want));
            EXPECT_EQ(want, RecordOf(w, BE32At(lw, 8))) << pg.iconvName << " link " << o;
            EXPECT_EQ(RecordOf(a, BE32At(la, 0)), RecordOf(w, BE32At(lw, 0))) << "destinations keep their bytes";
        }
        EXPECT_EQ(20, links);
        std::string want;
        ASSERT_TRUE(Iconv(pg.iconvName, "UTF-8", std::string(a.Text().begin(), a.Text().end()), &want));
        EXPECT_EQ(want, std::string(w.Text().begin(), w.Text().end())) << pg.iconvName;
    }
}
