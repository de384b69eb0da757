// The styled-text document model: loading and writing back the stored form, record access,
// initialisers and table records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "doc/styleddoc.h"
#include "doc_styled_maker.h"

using doctest::DocEditMaker;
using doctest::ObjectDesc;
using doctest::StyleDesc;

namespace {

// The range copy keeps zero bytes inside a block, where a C-string conversion would stop at the
// first one, and turns a char such as 0xE9 into the byte 233 whether or not char is signed.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A body with text, two fonts, text and table styles, a link, a picture, a section and runs.
DocEditMaker RichBody() {
    // Other tests rely on the totals of this body: 31 bytes of text, 5 runs, 4 styles, 2 objects,
    // 2 fonts and 8 records. Adding or reordering anything here shifts the indices and counts they
    // compare.
    DocEditMaker m;
    m.Text("Hello bold world, see the link.");
    int32_t arial = m.Font("Arial");
    int32_t courier = m.Font("Courier New", 1252);
    StyleDesc plain;
    plain.font = arial;
    // Starting from the plain style keeps its font, so the style at index 1 still refers to font 0
    // when RecordsReadInMachineOrder reads it back.
    StyleDesc bold = plain;
    bold.flags = 0x001;
    bold.face = 0x01;
    bold.size = 14;
    bold.color = 0xFF000000u;
    StyleDesc code;
    code.font = courier;
    code.background = 0xEEEEEE00u;
    code.flags = 0x200;
    StyleDesc table;
    table.kind = 219;
    table.flags = 0x1000;
    int32_t s0 = m.Style(plain), s1 = m.Style(bold), s2 = m.Style(code);
    // Added last and used by no run, so it sits at style index 3 and is reached only by asking for
    // that index.
    m.Style(table);
    // The link goes in before the picture, which makes it object 0 and the picture object 1. The
    // overlay tests replace object 0 and expect object 1 to stay as it is.
    int32_t link = m.Link("http://example.com/", "_blank", "Example");
    ObjectDesc pic;
    pic.height = 32;
    pic.width = 48;
    pic.name = m.String("photo.png");
    m.Object(pic);
    std::string numSpec(28, '\0');
    numSpec[1] = 1;
    m.Section(m.Record(numSpec));
    // Run lengths add up to the text: 6 + 4 + 7 + 8 + 6 = 31. The second run covers "bold" at
    // offset 6, and the fourth, which carries the link, starts at offset 17 and covers " see the".
    m.Run(6, s0);
    m.Run(4, s1);
    m.Run(7, s2);
    m.Run(8, s0, link);
    m.Run(6, s0);
    return m;
}

}  // namespace

// The failure message gives only an index: 0 is the empty document, 1 the plain rich body, 2 has
// overlays, 3 a short trailer, 4 a revision and document properties.
TEST(StyledDoc, MadeBlocksLoadAndWriteBackByteForByte) {
    std::vector<std::string> blocks;
    blocks.push_back(DocEditMaker().Build());  // empty document
    blocks.push_back(RichBody().Build());
    {
        DocEditMaker m = RichBody();
        StyleDesc over;
        over.size = 20;
        m.OverlayStyle(1, over);
        ObjectDesc o;
        o.kind = 51;
        o.data = m.String("anchor");
        m.OverlayObject(0, o);
        blocks.push_back(m.Build());
    }
    {
        DocEditMaker m = RichBody();
        // Six bytes after the text are too few for the overlay counts, which need more than 8, yet
        // they must still come back when the block is written.
        m.Trailer(std::string(6, '\0'));
        blocks.push_back(m.Build());
    }
    {
        DocEditMaker m = RichBody();
        m.Revision("0123456789abcdef");
        // 36 bytes is the size InitDocProperties fills. The non-zero filler makes a dropped or
        // zeroed record show up in the byte comparison.
        std::string props(36, '\x01');
        m.DocProperties(m.Record(props));
        blocks.push_back(m.Build());
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        auto in = Bytes(blocks[i]);
        tStyledDoc doc;
        ASSERT_EQ(0, doc.SetData(in.data(), in.size(), 13, 20000)) << "block " << i;
        std::vector<uint8_t> out;
        // The same kind and code page as in SetData are asked for, so the result can be compared
        // with the input directly.
        ASSERT_TRUE(doc.GetData(&out, 13, 20000));
        EXPECT_TRUE(out == in) << "block " << i << ": " << in.size() << " bytes in, " << out.size() << " out";
    }
}

// A block handed over loads as a copied one does: same tables, same source, same writing anew,
// and the caller's vector is left empty; the text forms keep the handed bytes as their source.
TEST(StyledDoc, HandedOverBlockLoadsAsACopiedOne) {
    DocEditMaker m = RichBody();
    StyleDesc over;
    over.size = 20;
    m.OverlayStyle(1, over);
    const std::vector<uint8_t> stored = Bytes(m.Build());
    struct Case {
        std::vector<uint8_t> in;
        int32_t kind;
        uint16_t cp;
    };
    // The cases mix loads that succeed with ones that fail, because both SetData overloads must
    // agree on the status as well as on the content. The 60-byte cut holds the 48-byte header and
    // 12 bytes of what follows.
    const Case cases[] = {
        {stored, 13, 20000},
        {stored, 13, 1252},
        {std::vector<uint8_t>(stored.begin(), stored.begin() + 60), 13, 20000},  // cut: parts dropped
        {Bytes("caf\xE9 one\r\ntwo"), 39, 1252},
        {Bytes("http://example.org/a\rhttp://example.org/b"), 15, 65001},
        {{}, 39, 65001},
        {{}, 13, 20000},  // shorter than a header
        {Bytes("x"), 77, 65001},  // no reader for the kind
    };
    for (const Case& c : cases) {
        const std::string what = "kind " + std::to_string(c.kind) + ", " + std::to_string(c.in.size()) + " bytes";
        tStyledDoc copied, taken;
        copied.SetTextCharset(65001);
        taken.SetTextCharset(65001);
        // data() of an empty vector may be null, so the copying overload gets a pointer to an
        // empty literal instead; the size passed is still 0.
        const int32_t rcCopied = copied.SetData(c.in.data() ? c.in.data() : reinterpret_cast<const uint8_t*>(""),
                                                c.in.size(), c.kind, c.cp);
        // A fresh copy is moved from, which leaves c.in intact for the comparison with the written
        // bytes further down.
        std::vector<uint8_t> handed = c.in;
        EXPECT_EQ(rcCopied, taken.SetData(std::move(handed), c.kind, c.cp)) << what;
        // This holds for failed loads too: the vector is taken over even when the kind has no
        // reader or the block is too short.
        EXPECT_TRUE(handed.empty()) << what;
        EXPECT_EQ(copied.RunCount(), taken.RunCount()) << what;
        EXPECT_EQ(copied.StyleCount(), taken.StyleCount()) << what;
        EXPECT_EQ(copied.ObjectCount(), taken.ObjectCount()) << what;
        EXPECT_TRUE(copied.Text() == taken.Text()) << what;
        EXPECT_TRUE(copied.DataKinds() == taken.DataKinds()) << what;
        std::vector<uint8_t> a, b;
        // The return values are compared, not required to be true, since after a failed load both
        // documents may refuse to write, as long as they do so alike.
        EXPECT_EQ(copied.GetData(&a, c.kind, c.cp), taken.GetData(&b, c.kind, c.cp)) << what;
        EXPECT_TRUE(a == b) << what;
        if (rcCopied == 0) EXPECT_TRUE(b == c.in) << what << ": the source comes back as it was handed";
        std::vector<uint8_t> wa, wb;
        // GetData above may hand back the kept source, so this second write compares what the
        // loaded tables themselves produce.
        EXPECT_EQ(WriteDocEditDataWithText(&copied, &wa, 65001), WriteDocEditDataWithText(&taken, &wb, 65001)) << what;
        EXPECT_TRUE(wa == wb) << what;
    }
}

TEST(StyledDoc, RecordsReadInMachineOrder) {
    auto in = Bytes(RichBody().Build());
    tStyledDoc doc;
    ASSERT_EQ(0, doc.SetData(in.data(), in.size(), 13, 20000));
    EXPECT_EQ(5, doc.RunCount());
    EXPECT_EQ(4, doc.StyleCount());
    EXPECT_EQ(2, doc.ObjectCount());
    EXPECT_EQ(2, doc.FontCount());
    tRunRecord r;
    // Run 3 is the linked one: length 8, style 0, object 0. With 5 runs the valid indices are 0 to
    // 4, so 5 and -1 are both refused.
    ASSERT_TRUE(doc.GetRunRecord(3, &r));
    EXPECT_EQ(8, r.length);
    EXPECT_EQ(0, r.style);
    EXPECT_EQ(0, r.object);
    EXPECT_FALSE(doc.GetRunRecord(5, &r));
    EXPECT_FALSE(doc.GetRunRecord(-1, &r));
    uint8_t st[60];
    ASSERT_TRUE(doc.GetStyle(1, st));
    // Offsets are those of the 60-byte style record: kind at 0, flags at 4, colour at 22, face at
    // 42, font index at 44 and size at 48. The getters return signed values, hence the cast on the
    // colour.
    EXPECT_EQ(208, DocRecGet32(st, 0));
    EXPECT_EQ(1, DocRecGet32(st, 4));
    EXPECT_EQ(int32_t(0xFF000000u), DocRecGet32(st, 22));
    EXPECT_EQ(0x01, DocRecGet16(st, 42));
    EXPECT_EQ(0, DocRecGet32(st, 44));
    EXPECT_EQ(14, DocRecGet16(st, 48));
    EXPECT_EQ(990, DocRecGet16(st, 52));
    ASSERT_TRUE(doc.GetStyle(3, st));
    EXPECT_EQ(219, DocRecGet32(st, 0));
    EXPECT_EQ(0x1000, DocRecGet32(st, 4));
    uint8_t f[10];
    ASSERT_TRUE(doc.GetFont(1, f));
    EXPECT_EQ(1252, DocRecGet16(f, 0));
    const auto* name = doc.Record(DocRecGet32(f, 6));
    ASSERT_NE(nullptr, name);
    // The length 12 takes in the terminating zero after the 11 letters, because font names are
    // stored with it.
    EXPECT_EQ(std::string("Courier New", 12), std::string(name->begin(), name->end()));
    uint8_t o[34];
    ASSERT_TRUE(doc.GetObject(1, o));
    EXPECT_EQ(49, DocRecGet32(o, 0));
    EXPECT_EQ(32, DocRecGet32(o, 14));
    EXPECT_EQ(48, DocRecGet32(o, 18));
    EXPECT_EQ("Hello bold world, see the link.", std::string(doc.Text().begin(), doc.Text().end()));
    uint8_t h[48];
    doc.GetHeader(h);
    EXPECT_EQ(1, DocRecGet16(h, 0));
    EXPECT_EQ(5, DocRecGet32(h, 18));
}

TEST(StyledDoc, OverlayEntriesComeFirst) {
    DocEditMaker m = RichBody();
    StyleDesc over;
    over.size = 20;
    m.OverlayStyle(1, over);
    ObjectDesc o;
    o.kind = 51;
    m.OverlayObject(0, o);
    auto in = Bytes(m.Build());
    tStyledDoc doc;
    ASSERT_EQ(0, doc.SetData(in.data(), in.size(), 13, 20000));
    uint8_t st[60], ob[34];
    ASSERT_TRUE(doc.GetStyle(1, st));
    // The base style 1 has size 14, so reading 20 proves that GetStyle looks in the overlay before
    // the table.
    EXPECT_EQ(20, DocRecGet16(st, 48));
    ASSERT_TRUE(doc.GetObject(0, ob));
    EXPECT_EQ(51, DocRecGet32(ob, 0));
    // Object 1 has no overlay entry and falls back to the table, where the picture has kind 49.
    ASSERT_TRUE(doc.GetObject(1, ob));
    EXPECT_EQ(49, DocRecGet32(ob, 0));
}

// A block cut anywhere: fewer than 48 bytes are refused; beyond that the parts that do not fit are
// dropped, nothing is read past the block, and what loads writes a block that measures whole.
TEST(StyledDoc, CutBlocksDropWhatDoesNotFit) {
    DocEditMaker m = RichBody();
    StyleDesc over;
    m.OverlayStyle(0, over);
    auto in = Bytes(m.Build());
    EXPECT_EQ(int64_t(in.size()), MeasureDocEditData(in.data(), in.size(), nullptr));
    for (size_t n = 0; n < in.size(); ++n) {
        // Each cut gets its own vector instead of a shorter size on the full one; there a read
        // past the cut would land on valid bytes and go unnoticed.
        std::vector<uint8_t> cut(in.begin(), in.begin() + long(n));
        tStyledDoc doc;
        const int32_t st = doc.SetData(cut.data(), cut.size(), 13, 20000);
        if (n < 48) {
            EXPECT_EQ(kDocErrTooShort, st) << "cut at " << n;
            continue;
        }
        // Only the overlay part may be missing from a block that still measures whole: up to 8
        // bytes after the text are not taken for its counts.
        const int64_t measured = MeasureDocEditData(cut.data(), cut.size(), nullptr);
        // The overlay part takes the last 72 bytes, so in.size() - 72 is the end of the text. A
        // cut more than 8 bytes beyond that must measure -1; for shorter cuts this line demands
        // nothing.
        EXPECT_TRUE(measured == -1 || n <= in.size() - 72 + 8) << "cut at " << n;
        if (st != 0) continue;
        std::vector<uint8_t> out;
        if (!WriteDocEditDataWithText(&doc, &out, 20000)) continue;
        EXPECT_EQ(int64_t(out.size()), MeasureDocEditData(out.data(), out.size(), nullptr)) << "cut at " << n;
        // The first write may differ from the cut input, since parts were dropped. What is checked
        // is that it settles: loading that output and writing again gives the same bytes.
        tStyledDoc again;
        ASSERT_EQ(0, again.SetData(out.data(), out.size(), 13, 20000)) << "cut at " << n;
        std::vector<uint8_t> out2;
        ASSERT_TRUE(WriteDocEditDataWithText(&again, &out2, 20000));
        EXPECT_TRUE(out == out2) << "cut at " << n;
    }
}

TEST(StyledDoc, BadCountsAndLengthsDropTheirParts) {
    const std::string good = RichBody().Build();
    // Stored numbers have their high byte first, so 100000 (0x000186A0) goes in as 00 01 86 A0.
    // The header fields patched here are objects at 2, runs at 18, records at 26, record bytes at
    // 30 and text length at 34.
    auto patch32 = [&](size_t off, uint32_t v) {
        std::string s = good;
        s[off] = char(v >> 24);
        s[off + 1] = char(v >> 16);
        s[off + 2] = char(v >> 8);
        s[off + 3] = char(v);
        return s;
    };
    const int32_t kRefused = kDocErrTooShort;
    const struct {
        const char* what;
        std::string block;
        int32_t status;
        int32_t runs, records;  // after loading
        size_t text;
    } rows[] = {
        {"text longer than the block", patch32(34, 100000), 0, 5, 8, 0},
        {"record bytes short of the records", patch32(30, 20), kRefused, 5, 0, 0},
        {"record count below the records stored", patch32(26, 0), 0, 5, 8, 31},
        {"record count above the records stored", patch32(26, 50), 0, 5, 8, 31},
        {"negative record size", patch32(30, 0x80000000u), 0, 5, 0, 31},
        {"negative text length", patch32(34, 0xFFFFFFFFu), 0, 5, 8, 0},
    };
    // The stored record count is not relied on: with 0 or 50 in the header, 8 records still load
    // and GetHeader reports 8. For a refused block only the status is compared, and for the text
    // only its length.
    for (const auto& r : rows) {
        auto in = Bytes(r.block);
        tStyledDoc doc;
        EXPECT_EQ(r.status, doc.SetData(in.data(), in.size(), 13, 20000)) << r.what;
        if (r.status != 0) continue;
        EXPECT_EQ(r.runs, doc.RunCount()) << r.what;
        EXPECT_EQ(r.records, doc.RecordCount()) << r.what;
        EXPECT_EQ(r.text, doc.Text().size()) << r.what;
        uint8_t h[48];
        doc.GetHeader(h);
        EXPECT_EQ(doc.RecordCount(), DocRecGet32(h, 26)) << r.what;
    }
    // A huge object count or a negative run count drops that table, whether or not the parts
    // read after it from its place still make sense.
    {
        auto in = Bytes(patch32(2, 0x7FFFFFFFu));
        tStyledDoc doc;
        (void)doc.SetData(in.data(), in.size(), 13, 20000);
        EXPECT_EQ(0, doc.ObjectCount());
    }
    {
        auto in = Bytes(patch32(18, 0xFFFFFFFFu));
        tStyledDoc doc;
        (void)doc.SetData(in.data(), in.size(), 13, 20000);
        EXPECT_EQ(0, doc.RunCount());
    }
    // A data record whose length runs past the record area fails the load.
    DocEditMaker m;
    // With no tables in the document the record area starts right after the 48-byte header, so
    // offset 51 is the low byte of the first record's 4-byte length, which goes from 3 to 100.
    m.Record("abc");
    std::string s = m.Build();
    s[48 + 3] = 100;  // the record's length
    auto in = Bytes(s);
    tStyledDoc doc;
    EXPECT_EQ(kDocErrTooShort, doc.SetData(in.data(), in.size(), 13, 20000));
    // Overlay counts above their tables leave the overlays out.
    DocEditMaker o = RichBody();
    // Nine bytes are just enough for the counts to be read. The first is 5, more than the 4 styles
    // or the 2 objects, so no overlay is taken while the load still succeeds. The explicit length
    // keeps the zero bytes in the string.
    o.Trailer(std::string("\0\0\0\x05\0\0\0\0\0", 9));
    auto ov = Bytes(o.Build());
    tStyledDoc d2;
    ASSERT_EQ(0, d2.SetData(ov.data(), ov.size(), 13, 20000));
    EXPECT_EQ(0, d2.OverlayStyleCount());
    EXPECT_EQ(5, d2.RunCount());
}

TEST(StyledDoc, EditOperations) {
    tStyledDoc doc;
    uint8_t st[60];
    InitStyleRecord(st);
    int32_t a = doc.AddStyle(st);
    EXPECT_EQ(a, doc.AddStyle(st));  // an equal style is reused
    // Changing the size from its initial 10 to 12 makes the record differ, so it is stored as a
    // new style right after the first.
    DocRecSet16(st, 48, 12);
    EXPECT_EQ(a + 1, doc.AddStyle(st));
    uint8_t f[10];
    InitFontRecord(f);
    int32_t fa = doc.AddFont(f, "Arial");
    EXPECT_EQ(fa, doc.AddFont(f, "Arial"));
    EXPECT_NE(fa, doc.AddFont(f, "Times"));
    EXPECT_EQ(0, doc.AddRunRecord({3, 0, -1}));
    // Inserting at 0 moves the existing run to index 1. An index equal to the run count, here 2,
    // appends; with three runs, 4 is past the end and gives -1.
    EXPECT_EQ(0, doc.InsertRunRecord(0, {2, 1, -1}));
    EXPECT_EQ(2, doc.InsertRunRecord(2, {1, -1, -1}));
    EXPECT_EQ(-1, doc.InsertRunRecord(4, {1, -1, -1}));
    tRunRecord r;
    ASSERT_TRUE(doc.GetRunRecord(1, &r));
    EXPECT_EQ(3, r.length);
    EXPECT_TRUE(doc.SetRunStyleObject(2, 1, -1));
    // Only styles 0 and 1 exist, so style 2 is refused, and run 3 is refused because the runs end
    // at 2. An object of -1 means none.
    EXPECT_FALSE(doc.SetRunStyleObject(2, 2, -1));
    EXPECT_FALSE(doc.SetRunStyleObject(3, 0, -1));
    // Six bytes match the run lengths 2 + 3 + 1, so the document is consistent when it is written
    // and loaded again.
    doc.AppendText("abcxyz", 6);
    std::vector<uint8_t> out;
    ASSERT_TRUE(doc.GetData(&out, 13, 20000));
    tStyledDoc again;
    ASSERT_EQ(0, again.SetData(out.data(), out.size(), 13, 20000));
    std::vector<uint8_t> out2;
    ASSERT_TRUE(again.GetData(&out2, 13, 20000));
    EXPECT_TRUE(out == out2);
    EXPECT_EQ(3, again.RunCount());
    doc.Reset(1);
    EXPECT_EQ(0, doc.RunCount());
    EXPECT_EQ(0u, doc.Text().size());
}

TEST(StyledDoc, Initialisers) {
    uint8_t h[48];
    InitDocHeader(h);
    EXPECT_EQ(1, DocRecGet16(h, 0));
    // The nine 32-bit fields from offset 2 to 34 start at zero, among them the counts and the
    // record and text sizes, which makes a fresh header describe an empty document.
    for (uint32_t off = 2; off <= 34; off += 4) EXPECT_EQ(0, DocRecGet32(h, off)) << off;
    EXPECT_EQ(-1, DocRecGet32(h, 40));
    EXPECT_EQ(-1, DocRecGet32(h, 44));
    uint8_t s[60];
    InitStyleRecord(s);
    EXPECT_EQ(0, DocRecGet32(s, 0));
    // The value -1 marks an index that refers to nothing, as 0 would already name the first entry
    // of a table.
    EXPECT_EQ(-1, DocRecGet32(s, 8));
    EXPECT_EQ(-1, DocRecGet16(s, 18));
    EXPECT_EQ(int32_t(0xFFFFFF00u), DocRecGet32(s, 26));
    EXPECT_EQ(-1, DocRecGet32(s, 38));
    EXPECT_EQ(-1, DocRecGet32(s, 44));
    EXPECT_EQ(10, DocRecGet16(s, 48));
    EXPECT_EQ(1, DocRecGet16(s, 50));
    EXPECT_EQ(990, DocRecGet16(s, 52));
    EXPECT_EQ(5, DocRecGet16(s, 54));
    EXPECT_EQ(4, DocRecGet16(s, 56));
    EXPECT_EQ(1, DocRecGet16(s, 58));
    uint8_t o[34];
    InitObjectRecord(o);
    EXPECT_EQ(-1, DocRecGet32(o, 6));
    EXPECT_EQ(-1, DocRecGet32(o, 26));
    EXPECT_EQ(0, DocRecGet32(o, 30));
    uint8_t p[36];
    InitDocProperties(p);
    EXPECT_EQ(16, DocRecGet16(p, 4));
    EXPECT_EQ(10, DocRecGet16(p, 22));
    EXPECT_EQ(int32_t(0xDD000000u), DocRecGet32(p, 28));
    uint8_t n[28];
    // The known filler tells bytes the initialiser wrote from bytes it skipped, which the check at
    // offset 20 depends on.
    std::memset(n, 0x77, sizeof n);
    InitNumSpecRecord(n);
    EXPECT_EQ(18, DocRecGet16(n, 6));
    EXPECT_EQ(8226, uint16_t(DocRecGet16(n, 8)));
    EXPECT_EQ(-1, DocRecGet32(n, 16));
    EXPECT_EQ(0x77777777, DocRecGet32(n, 20));  // left as it was
    uint8_t l[14];
    InitLinkRecord(l);
    EXPECT_EQ(-1, DocRecGet32(l, 8));
    EXPECT_EQ(1, DocRecGet16(l, 12));
    tRunRecord r;
    InitRunRecord(&r);
    EXPECT_EQ(-1, r.style);
}

TEST(TableFormat, PickAndSplit) {
    // Builds a 12-byte head (rows, columns, two 16-bit widths) followed by 4 bytes for each
    // column. The values in cols come in pairs, so its size is halved for the column count.
    auto table = [](int32_t rows, std::vector<int16_t> cols, int16_t w1, int16_t w2) {
        std::string s;
        DocEditMaker::Put32(&s, uint32_t(rows));
        DocEditMaker::Put32(&s, uint32_t(cols.size() / 2));
        DocEditMaker::Put16(&s, uint16_t(w1));
        DocEditMaker::Put16(&s, uint16_t(w2));
        for (int16_t c : cols) DocEditMaker::Put16(&s, uint16_t(c));
        return Bytes(s);
    };
    auto one = table(2, {100, 0, 200, 0}, 300, 0);
    // The length goes in as the bytes available and comes out as the size of the format picked.
    // Two columns need 12 + 2 * 4 = 20 bytes, so 19 fails, and 11 is too short even for the head.
    uint32_t len = uint32_t(one.size());
    EXPECT_EQ(one.data(), PickTableFormat(one.data(), &len));
    EXPECT_EQ(20u, len);
    len = 19;
    EXPECT_EQ(nullptr, PickTableFormat(one.data(), &len));
    len = 11;
    EXPECT_EQ(nullptr, PickTableFormat(one.data(), &len));
    auto twice = one;
    auto second = table(3, {50, 0, 60, 0}, 110, 0);
    twice.insert(twice.end(), second.begin(), second.end());
    len = uint32_t(twice.size());
    // When two formats stand one after the other, the second is picked, and the length drops from
    // 40 to its own 20.
    EXPECT_EQ(twice.data() + 20, PickTableFormat(twice.data(), &len));
    EXPECT_EQ(20u, len);
    auto neg = table(1, {-100, 0}, -5, 0);
    std::vector<uint8_t> fixed = neg;
    // Negative widths make the 16-byte format grow to 32: a copy with positive widths (100 and 5)
    // comes first and the original follows unchanged. A format without negative widths stays as it
    // is.
    ASSERT_TRUE(SplitTableFormat(&fixed));
    ASSERT_EQ(2 * neg.size(), fixed.size());
    EXPECT_TRUE(std::equal(neg.begin(), neg.end(), fixed.begin() + long(neg.size())));
    EXPECT_EQ(table(1, {100, 0}, 5, 0), std::vector<uint8_t>(fixed.begin(), fixed.begin() + long(neg.size())));
    std::vector<uint8_t> same = one;
    ASSERT_TRUE(SplitTableFormat(&same));
    EXPECT_EQ(one, same);
    // Eight bytes are less than the 12-byte head, so the split is refused.
    std::vector<uint8_t> bad(8, 0);
    EXPECT_FALSE(SplitTableFormat(&bad));
}
