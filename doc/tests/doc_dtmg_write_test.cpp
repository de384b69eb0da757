// Styled-text translator, writing side: runs and styles from format events, text to the sink,
// objects, links, tables, code-page conversion across pieces, checkpoints and the stored form.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "doc/dtmg.h"
#include "doc_write_support.h"

using doctest::EventLog;
using doctest::StyledWriter;

namespace {

std::vector<std::string> gLog;
void CaptureLog(int32_t level, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    gLog.push_back(std::to_string(level) + " " + buf);
}

uint8_t* StyleOfRun(tStyledDoc& d, int32_t run, uint8_t st[60]) {
    tRunRecord r;
    if (!d.GetRunRecord(run, &r) || !d.GetStyle(r.style, st)) return nullptr;
    return st;
}

TEST(DTMGWrite, TextGoesToSinkInHundredByteWritesAndRunsCloseOnChange) {
    StyledWriter w;
    ASSERT_EQ(0, w.status);
    const std::string a(250, 'a');
    ASSERT_EQ(0, w.Text(a));
    EXPECT_EQ(200u, w.sink.text.size());  // two full buffers so far
    w.mg.Face(1);
    ASSERT_EQ(0, w.Text("bold"));
    ASSERT_EQ(0, w.End());
    EXPECT_EQ(a + "bold", w.sink.text);
    EXPECT_LE(w.sink.maxWrite, 100u);
    ASSERT_EQ(2, w.mg.Document().RunCount());
    tRunRecord r0, r1;
    ASSERT_TRUE(w.mg.Document().GetRunRecord(0, &r0));
    ASSERT_TRUE(w.mg.Document().GetRunRecord(1, &r1));
    EXPECT_EQ(250, r0.length);
    EXPECT_EQ(4, r1.length);
    uint8_t st[60];
    ASSERT_TRUE(StyleOfRun(w.mg.Document(), 1, st));
    EXPECT_EQ(208, DocRecGet32(st, 0));
    EXPECT_EQ(1, DocRecGet16(st, 42));
    EXPECT_EQ(1, w.sink.docEnds);
    EXPECT_EQ(1, w.sink.textEnds);
    EXPECT_FALSE(w.sink.doc.empty());
}

// Face bits of the current format and where the closed run keeps them.
TEST(DTMGWrite, FaceBitsMapIntoStyle) {
    struct Case {
        int16_t face;
        int16_t bits42;
        int32_t flags;
    } cases[] = {
        {0x0007, 0x07, 0},         {0x0008, 0x08, 0},     {0x0200, 0x10, 0},     {0x0080, 0x20, 0},
        {0x0180, 0x20, 0},         {0x0100, 0x40, 0},     {0x0020, 0, 0x002},    {0x1000, 0, 0x400},
        {0x2000, 0, 0x040},        {0x0010, 0, 0},        {int16_t(0xC840), 0, 0},
    };
    for (const Case& c : cases) {
        StyledWriter w;
        w.mg.Face(c.face);
        ASSERT_EQ(0, w.Text("x"));
        ASSERT_EQ(0, w.End());
        uint8_t st[60];
        ASSERT_TRUE(StyleOfRun(w.mg.Document(), 0, st)) << c.face;
        EXPECT_EQ(c.bits42, DocRecGet16(st, 42)) << std::hex << c.face;
        EXPECT_EQ(c.flags, DocRecGet32(st, 4)) << std::hex << c.face;
        if (c.face == 0x2000) EXPECT_EQ(0, DocRecGet16(st, 58));
    }
}

TEST(DTMGWrite, EqualValuesDoNotCloseTheRun) {
    StyledWriter w;
    ASSERT_EQ(0, w.Text("ab"));
    w.mg.Size(10);
    w.mg.Face(0);
    w.mg.Font("geneva");  // the default font, named in another case
    w.mg.LineSpacing(40);  // clamps to the current 100
    w.mg.BackgroundColour(300, 300, 300);
    EXPECT_EQ(2, w.mg.OpenRunLength());
    EXPECT_EQ(0, w.mg.Document().RunCount());
    w.mg.Size(12);
    EXPECT_EQ(0, w.mg.OpenRunLength());
    EXPECT_EQ(1, w.mg.Document().RunCount());
    EXPECT_EQ(2, w.mg.CharactersWritten());
}

TEST(DTMGWrite, LineSpacingIsClamped) {
    const struct {
        int16_t in, kept;
    } cases[] = {{50, 100}, {900, 500}, {250, 250}, {100, 100}, {500, 500}, {-3, 100}};
    for (const auto& c : cases) {
        StyledWriter w;
        w.mg.LineSpacing(c.in);
        EXPECT_EQ(c.kept, w.mg.CurrentLineSpacing()) << c.in;
        ASSERT_EQ(0, w.Text("t"));
        ASSERT_EQ(0, w.End());
        uint8_t st[60];
        ASSERT_TRUE(StyleOfRun(w.mg.Document(), 0, st));
        EXPECT_EQ(c.kept, DocRecGet16(st, 56));
    }
}

TEST(DTMGWrite, TabStopsKeepTheFirstTwenty) {
    int16_t stops[25];
    for (int i = 0; i < 25; ++i) stops[i] = int16_t(36 * (i + 1));
    StyledWriter w;
    w.mg.Tabstops(stops, 25);
    ASSERT_EQ(20, w.mg.CurrentTabCount());
    EXPECT_EQ(720, w.mg.CurrentTabs()[19]);
    ASSERT_EQ(0, w.Text("\tx"));
    ASSERT_EQ(0, w.End());
    tStyleSet set;
    ASSERT_TRUE(w.mg.Document().GetRunFormat(0, &set, nullptr, 65001));
    int32_t n = 0;
    const int16_t* t = set.Tabs(&n);
    ASSERT_EQ(20, n);
    EXPECT_EQ(36, t[0]);
    EXPECT_EQ(720, t[19]);
}

TEST(DTMGWrite, BackgroundColourSetAndCleared) {
    StyledWriter w;
    w.mg.BackgroundColour(65535, 65535, 65535);
    EXPECT_FALSE(w.mg.BackgroundSet());
    w.mg.BackgroundColour(0, 0, 255);
    EXPECT_TRUE(w.mg.BackgroundSet());
    ASSERT_EQ(0, w.Text("blue"));
    w.mg.BackgroundColour(0, 0, 255);  // same: the run stays open
    EXPECT_EQ(4, w.mg.OpenRunLength());
    w.mg.BackgroundColour(65535, 65535, 65535);
    EXPECT_FALSE(w.mg.BackgroundSet());
    EXPECT_EQ(0, w.mg.OpenRunLength());
    ASSERT_EQ(0, w.Text("plain"));
    ASSERT_EQ(0, w.End());
    uint8_t st[60];
    ASSERT_TRUE(StyleOfRun(w.mg.Document(), 0, st));
    EXPECT_EQ(0x200, DocRecGet32(st, 4) & 0x200);
    EXPECT_EQ(int32_t(0x0000FF00), DocRecGet32(st, 26));
    ASSERT_TRUE(StyleOfRun(w.mg.Document(), 1, st));
    EXPECT_EQ(0, DocRecGet32(st, 4) & 0x200);
}

TEST(DTMGWrite, ObjectsWithoutSize) {
    const struct {
        int32_t w, h, outW, outH;
        bool noSize;
    } cases[] = {{0, 5, 10, 5, true}, {0, 0, 32, 32, true}, {40, 0, 40, 40, true}, {3, 0, 3, 10, true},
                 {20, 30, 20, 30, false}};
    for (const auto& c : cases) {
        StyledWriter w;
        tObjectInfo o;
        o.runLength = 1;
        o.name = "pic.gif";
        o.typeCode = DocTypeCode("GIFf");
        o.width = c.w;
        o.height = c.h;
        const int32_t rc = w.mg.Object(o);
        EXPECT_TRUE(rc == 0 || rc == kDTErrNotResolved) << rc;
        EXPECT_EQ(c.outW, o.width);
        EXPECT_EQ(c.outH, o.height);
        ASSERT_GE(o.objectIndex, 0);
        uint8_t ob[34];
        ASSERT_TRUE(w.mg.Document().GetObject(o.objectIndex, ob));
        EXPECT_EQ(49, DocRecGet32(ob, 0));
        EXPECT_EQ(23, DocRecGet16(ob, 4));
        EXPECT_EQ(c.outH, DocRecGet32(ob, 14));
        EXPECT_EQ(c.outW, DocRecGet32(ob, 18));
        uint8_t st[60];
        ASSERT_TRUE(StyleOfRun(w.mg.Document(), 0, st));
        EXPECT_EQ(209, DocRecGet32(st, 0));
        EXPECT_EQ(c.noSize ? 0x800 : 0, DocRecGet32(st, 4) & 0x800) << c.w << "x" << c.h;
        // The object's text goes to the sink as it is.
        EXPECT_EQ(1, w.mg.ObjectTextPending());
        ASSERT_EQ(0, w.Text(" "));
        EXPECT_EQ(0, w.mg.ObjectTextPending());
    }
}

TEST(DTMGWrite, EventsBeforeSetUpAreRefusedOrHarmless) {
    CDTMG mg;  // no sink: text has nowhere to go
    EXPECT_EQ(kDTErrBadArgument, mg.Body("x", 1));
    mg.Face(1);
    mg.Size(20);
    EXPECT_EQ(-1, mg.TableCell(1, nullptr, nullptr, nullptr));
    EXPECT_EQ(kDTErrBadArgument, mg.Body(nullptr, 0));
}

TEST(DTMGWrite, LinkWithoutTextShowsItsDestination) {
    StyledWriter w;
    w.mg.Link(0, "http://example.org/", nullptr, "", 1);
    ASSERT_EQ(0, w.End());
    EXPECT_EQ("http://example.org/", w.sink.text);
    EventLog log;
    ASSERT_EQ(0, doctest::ReplayStyled(w.sink.doc, w.sink.text, &log));
    EXPECT_EQ(1, log.Count("Link "));
    EXPECT_EQ("http://example.org/", log.Text());
}

TEST(DTMGWrite, LinkWithTextKeepsDestinationAndTitle) {
    StyledWriter w;
    ASSERT_EQ(0, w.Text("see "));
    w.mg.Link(4, "http://a.example/", "_blank", "A title", 1);
    ASSERT_EQ(0, w.Text("here"));
    ASSERT_EQ(0, w.Text(" now"));
    ASSERT_EQ(0, w.End());
    EXPECT_EQ("see here now", w.sink.text);
    EventLog log;
    ASSERT_EQ(0, doctest::ReplayStyled(w.sink.doc, w.sink.text, &log));
    ASSERT_EQ(1, log.Count("Link 4 http://a.example/"));
    EXPECT_EQ("see here now", log.Text());
}

TEST(DTMGWrite, EmptyDocumentEndsWithBareHeader) {
    StyledWriter w;
    ASSERT_EQ(0, w.End());
    ASSERT_EQ(48u, w.sink.doc.size());
    EXPECT_EQ(1, uint8_t(w.sink.doc[1]));  // version 1, big-endian
    EXPECT_EQ(0, uint8_t(w.sink.doc[0]));
    EXPECT_EQ(std::string(4, '\xFF'), w.sink.doc.substr(40, 4));
    EXPECT_EQ(std::string(4, '\xFF'), w.sink.doc.substr(44, 4));
    EXPECT_EQ(1, w.sink.docEnds);
}

TEST(DTMGWrite, CellOutsideTableIsRefusedAndLogged) {
    gLog.clear();
    doctest::StyledSink sink;
    CDTMG mg;
    ASSERT_EQ(0, mg.IOutboundTranslator(&sink, CaptureLog, nullptr, nullptr));
    uint8_t cell[6] = {0, 0x40, 0, 0, 0, 0};
    int32_t obj = 7;
    EXPECT_EQ(-1, mg.TableCell(1, nullptr, cell, &obj));
    EXPECT_EQ(-1, obj);
    EXPECT_EQ(0, mg.Document().RunCount());
    bool logged = false;
    for (const auto& l : gLog)
        logged |= l == "1 Table sanity error, attempt to create table cell outside of table.";
    EXPECT_TRUE(logged);
}

TEST(DTMGWrite, TableAndCellsNestAndClose) {
    StyledWriter w;
    uint8_t table[12 + 8] = {0, 0, 0, 1, 0, 0, 0, 2};
    uint8_t style[60];
    InitStyleRecord(style);
    DocRecSet32(style, 0, 219);
    EXPECT_GE(w.mg.Table(0, style, table, 0), 0);
    EXPECT_EQ(1, w.mg.WriteTableDepth());
    uint8_t cellStyle[60];
    InitStyleRecord(cellStyle);
    uint8_t cell[6] = {0, 0, 0, 0, 0, 0};
    int32_t obj = -1;
    EXPECT_GE(w.mg.TableCell(1, cellStyle, cell, &obj), 0);
    EXPECT_GE(obj, 0);
    ASSERT_EQ(0, w.Text("a"));
    uint8_t last[6];
    DocRecSet16(last, 0, 0x40);
    DocRecSet16(last, 2, 0);
    DocRecSet16(last, 4, 0);
    EXPECT_GE(w.mg.TableCell(1, cellStyle, last, &obj), 0);
    EXPECT_EQ(0, w.mg.WriteTableDepth());
    ASSERT_EQ(0, w.Text("b"));
    uint8_t ob[34];
    ASSERT_TRUE(w.mg.Document().GetObject(obj, ob));
    EXPECT_EQ(221, DocRecGet32(ob, 0));
    tRunRecord r;
    ASSERT_TRUE(w.mg.Document().GetRunRecord(1, &r));
    uint8_t st[60];
    ASSERT_TRUE(w.mg.Document().GetStyle(r.style, st));
    EXPECT_EQ(0x2000, DocRecGet32(st, 4) & 0x2000);
    // Inserting and updating cells.
    EXPECT_EQ(-1, w.mg.InsertCell(-1, 1, cellStyle, cell));
    EXPECT_EQ(-1, w.mg.InsertCell(0, 1, nullptr, cell));
    EXPECT_GE(w.mg.InsertCell(1, 1, cellStyle, cell), 0);
    EXPECT_EQ(-1, w.mg.UpdateCell(-1, -1, cell));
    EXPECT_EQ(obj, w.mg.UpdateCell(-1, obj, last));
    ASSERT_EQ(0, w.End());
}

// A numbering applies to the run open when the next run closes.
TEST(DTMGWrite, NumberingGoesIntoTheNextRuns) {
    StyledWriter w;
    ASSERT_EQ(0, w.Text("intro\r"));
    w.mg.Indents(0, 36, 0);  // closes the intro run
    tNumSpec spec;
    spec.listType = 1;
    spec.start = 3;
    w.mg.NumSpec(spec, nullptr, 0);
    EXPECT_GE(w.mg.CurrentSection(), 0);
    ASSERT_EQ(0, w.Text("item\r"));
    w.mg.Indents(0, 0, 0);  // closes the item run
    w.mg.NumSpec(tNumSpec{}, nullptr, 0);
    EXPECT_EQ(-1, w.mg.CurrentSection());
    ASSERT_EQ(0, w.Text("after"));
    ASSERT_EQ(0, w.End());
    ASSERT_EQ(3, w.mg.Document().RunCount());
    uint8_t st[60];
    ASSERT_TRUE(StyleOfRun(w.mg.Document(), 0, st));
    EXPECT_EQ(-1, DocRecGet16(st, 18));
    ASSERT_TRUE(StyleOfRun(w.mg.Document(), 1, st));
    const int16_t section = DocRecGet16(st, 18);
    ASSERT_GE(section, 0);
    EXPECT_EQ(36, DocRecGet16(st, 32));
    uint8_t ns[28];
    ASSERT_TRUE(w.mg.Document().GetNumSpec(section, ns));
    EXPECT_EQ(1, DocRecGet16(ns, 0));
    EXPECT_EQ(3, ns[24]);  // the start number, little-endian
    ASSERT_TRUE(StyleOfRun(w.mg.Document(), 2, st));
    EXPECT_EQ(-1, DocRecGet16(st, 18));
}

// Pieces cut inside a character: the character is finished by the next piece.
TEST(DTMGWrite, CutCharactersAreCarriedToTheNextPiece) {
    const struct {
        uint16_t src, dst;
        std::vector<std::string> pieces;
        std::string out;
    } cases[] = {
        {65001, 1252, {"caf\xC3", "\xA9!"}, "caf\xE9!"},
        {65001, 1252, {"\xE2", "\x82", "\xAC"}, "\x80"},
        {1200, 65001, {std::string("A\0B", 3), std::string("\0", 1)}, "AB"},
        {1200, 65001, {std::string("A\0\r\0B", 5), std::string("\0", 1)}, "A\rB"},
        {1201, 65001, {std::string("\0A\0", 3), std::string("\xE9", 1)}, "A\xC3\xA9"},
    };
    for (const auto& c : cases) {
        StyledWriter w(c.src, c.dst);
        // A byte-order mark check would hold the first bytes; the pieces carry no mark.
        for (const auto& p : c.pieces) ASSERT_EQ(0, w.Text(p));
        ASSERT_EQ(0, w.End());
        EXPECT_EQ(c.out, w.sink.text) << c.src << "->" << c.dst;
        // Runs count characters: in UTF-8 the lead bytes.
        int64_t chars = 0;
        for (char ch : c.out) chars += c.dst != 65001 || (uint8_t(ch) & 0xC0) != 0x80;
        EXPECT_EQ(chars, w.mg.CharactersWritten());
    }
}

TEST(DTMGWrite, LoneCRPassesUnconverted) {
    StyledWriter w(1200, 65001);
    ASSERT_EQ(0, w.Text(std::string("A\0", 2)));
    ASSERT_EQ(0, w.Text("\r"));
    ASSERT_EQ(0, w.End());
    EXPECT_EQ("A\r", w.sink.text);
}

TEST(DTMGWrite, Iso2022SegmentIsHeldUntilItCloses) {
    const std::string whole = "a\x1B$B\x30\x21\x1B(Bz";
    StyledWriter one(20002, 932);
    ASSERT_EQ(0, one.Text(whole));
    ASSERT_EQ(0, one.End());
    ASSERT_FALSE(one.sink.text.empty());
    EXPECT_NE(std::string::npos, one.sink.text.find('z'));
    const std::vector<std::vector<std::string>> splits = {
        {"a\x1B$B", "\x30\x21\x1B(Bz"}, {"a\x1B$B\x30", "\x21\x1B(Bz"}, {"a\x1B$B\x30\x21", "\x1B(Bz"}};
    for (const auto& pieces : splits) {
        StyledWriter w(20002, 932);
        ASSERT_EQ(0, w.Text(pieces[0]));
        ASSERT_EQ(0, w.Text(pieces[1]));
        ASSERT_EQ(0, w.End());
        EXPECT_EQ(one.sink.text, w.sink.text) << pieces[0].size();
    }
}

TEST(DTMGWrite, UnclosedIso2022SegmentStaysBounded) {
    StyledWriter w(20002, 932);
    ASSERT_EQ(0, w.Text("\x1B$B"));
    const std::string pairs(4096, '\x30');
    for (int i = 0; i < 40; ++i) ASSERT_EQ(0, w.Text(pairs));
    // The held text was converted on the way, not kept whole.
    EXPECT_GT(w.sink.text.size(), 0u);
    ASSERT_EQ(0, w.End());
}

TEST(DTMGWrite, CheckpointRestoresTheDocument) {
    StyledWriter w;
    ASSERT_EQ(0, w.Text("before "));
    w.mg.Face(2);
    ASSERT_EQ(0, w.Text("it"));
    const int32_t runs = w.mg.Document().RunCount();
    w.mg.SaveCheckpoint();
    EXPECT_EQ(2, w.mg.CheckpointRunLength());
    std::vector<uint8_t> saved;
    ASSERT_TRUE(w.mg.Document().GetData(&saved, 13, 20000));
    // An alternative is tried ...
    w.mg.Face(1);
    ASSERT_EQ(0, w.Text("alternative text"));
    w.mg.Link(3, "http://x.example/", nullptr, nullptr, 1);
    ASSERT_EQ(0, w.Text("abc"));
    w.mg.Size(18);
    EXPECT_GT(w.mg.Document().RunCount(), runs);
    // ... and undone.
    EXPECT_EQ(7 + 2, w.mg.RestoreCheckpoint());
    EXPECT_EQ(runs, w.mg.Document().RunCount());
    std::vector<uint8_t> after;
    ASSERT_TRUE(w.mg.Document().GetData(&after, 13, 20000));
    EXPECT_EQ(saved, after);
    EXPECT_EQ(2, w.mg.OpenRunLength());
    EXPECT_EQ(7, w.mg.CharactersWritten());
}

TEST(DTMGWrite, RestoreWithoutCheckpointEmptiesTheDocument) {
    StyledWriter w;
    w.mg.Face(1);
    ASSERT_EQ(0, w.Text("x"));
    w.mg.Face(0);
    ASSERT_GT(w.mg.Document().RunCount(), 0);
    EXPECT_EQ(0, w.mg.RestoreCheckpoint());
    EXPECT_EQ(0, w.mg.Document().RunCount());
}

TEST(DTMGWrite, RawReferencesGoToTheTextCallback) {
    StyledWriter w;
    std::vector<std::pair<int32_t, std::string>> got;
    w.mg.SetTextCallback(
        [](int32_t kind, const char* t, uint64_t n, void* u) {
            static_cast<std::vector<std::pair<int32_t, std::string>>*>(u)->emplace_back(kind, t ? std::string(t, n) : "");
        },
        &got);
    w.mg.ImageRef("a.png", 10, 20);
    w.mg.ImageRef("b.png", 0, 0);
    w.mg.LinkRef("http://x/", "text");
    w.mg.LinkRef("http://y/", nullptr);
    w.mg.LinkRef(std::string(2000, 'h').c_str(), std::string(100, 't').c_str());
    w.mg.HiddenText();
    ASSERT_EQ(6u, got.size());
    EXPECT_EQ(3, got[0].first);
    EXPECT_EQ("<IMG SRC=\"a.png\" WIDTH=10 HEIGHT=20>", got[0].second);
    EXPECT_EQ("<IMG SRC=\"b.png\">", got[1].second);
    EXPECT_EQ(2, got[2].first);
    EXPECT_EQ("<A HREF=\"http://x/\">text</A>", got[2].second);
    EXPECT_EQ("<A HREF=\"http://y/\"></A>", got[3].second);
    // The longest target is cut so that the element stays whole within 1023 characters.
    EXPECT_EQ("<A HREF=\"" + std::string(974, 'h') + "\">" + std::string(34, 't') + "</A>", got[4].second);
    EXPECT_EQ(1023u, got[4].second.size());
    EXPECT_EQ(4, got[5].first);
}

TEST(DTMGWrite, ByteOrderMarkIsDropped) {
    StyledWriter w(65001, 65001);
    ASSERT_EQ(0, w.Text("\xEF"));
    ASSERT_EQ(0, w.Text("\xBB\xBFhi"));
    ASSERT_EQ(0, w.End());
    EXPECT_EQ("hi", w.sink.text);
}

TEST(DTMGWrite, ShortTextHeldForTheMarkCheckIsWrittenAtTheEnd) {
    StyledWriter w;
    ASSERT_EQ(0, w.Text("x"));
    w.mg.Face(1);  // the held byte belongs to the run before the change
    ASSERT_EQ(0, w.Text("yz"));
    ASSERT_EQ(0, w.End());
    EXPECT_EQ("xyz", w.sink.text);
    EventLog log;
    ASSERT_EQ(0, doctest::ReplayStyled(w.sink.doc, w.sink.text, &log));
    EXPECT_EQ("[0]x[1]yz", log.FacedText());
}

TEST(DTMGWrite, DocumentPropertiesAreStored) {
    StyledWriter w;
    tDocProperties p;
    p.background = 0x11223300;
    p.top = 5;
    p.right = 7;
    w.mg.DocProperties(p, nullptr);
    ASSERT_EQ(0, w.Text("x"));
    ASSERT_EQ(0, w.End());
    uint8_t rec[36];
    ASSERT_TRUE(w.mg.Document().GetDocProperties(rec));
    EXPECT_EQ(int32_t(0x11223300), DocRecGet32(rec, 6));
    EXPECT_EQ(5, DocRecGet16(rec, 16));
    EXPECT_EQ(7, DocRecGet16(rec, 22));
}

TEST(DTMGWrite, RulePageBreakAndMarker) {
    StyledWriter w;
    w.mg.Rule(1, 2, 3, 50, 0xFF000000u, 0xFFFFFF00u, 1);
    ASSERT_EQ(0, w.Text("-"));
    w.mg.PageBreak(1);
    ASSERT_EQ(0, w.Text("\f"));
    w.mg.Marker(0, "top");
    w.mg.Marker(0, "");
    ASSERT_EQ(0, w.End());
    ASSERT_EQ(3, w.mg.Document().RunCount());
    uint8_t st[60];
    ASSERT_TRUE(StyleOfRun(w.mg.Document(), 0, st));
    EXPECT_EQ(211, DocRecGet32(st, 0));
    EXPECT_EQ(500, DocRecGet16(st, 52));
    EXPECT_EQ(2, DocRecGet16(st, 50));
    ASSERT_TRUE(StyleOfRun(w.mg.Document(), 1, st));
    EXPECT_EQ(212, DocRecGet32(st, 0));
    ASSERT_TRUE(StyleOfRun(w.mg.Document(), 2, st));
    EXPECT_EQ(210, DocRecGet32(st, 0));
    tRunRecord r;
    ASSERT_TRUE(w.mg.Document().GetRunRecord(2, &r));
    uint8_t ob[34];
    ASSERT_TRUE(w.mg.Document().GetObject(r.object, ob));
    EXPECT_EQ(51, DocRecGet32(ob, 0));
    const auto* name = w.mg.Document().Record(DocRecGet32(ob, 6));
    ASSERT_NE(nullptr, name);
    EXPECT_EQ(std::string("top", 4), std::string(name->begin(), name->end()));
}

}  // namespace
