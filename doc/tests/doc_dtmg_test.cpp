// Styled-text translator, reading side: events replayed from stored bodies, page selection,
// signatures and bad input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "doc/dtmg.h"
#include "doc/dttextplain.h"
#include "doc_styled_maker.h"
#include "doc_test_sinks.h"
#include "zp/zp_config.h"

using doctest::DocEditMaker;
using doctest::ObjectDesc;
using doctest::StringDocBuf;
using doctest::StyleDesc;

namespace {

// Writes every event it receives as one line of text.
class Recorder : public CDocTranslator {
public:
    int32_t BodyData(const char*, uint64_t) override { return 0; }
    void Begin() override { ev.push_back("Begin"); }
    int32_t Body(const char* t, uint64_t n) override {
        ev.push_back(t ? "Body " + std::string(t, n) : "End");
        return 0;
    }
    void Font(const char* n) override { ev.push_back("Font " + std::string(n)); }
    void Size(int16_t s) override { ev.push_back("Size " + std::to_string(s)); }
    void Face(int16_t f) override {
        char b[16];
        std::snprintf(b, sizeof b, "Face %04x", unsigned(uint16_t(f)));
        ev.push_back(b);
    }
    void Colour(uint16_t r, uint16_t g, uint16_t b) override {
        ev.push_back("Colour " + std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b));
    }
    void BackgroundColour(uint16_t r, uint16_t g, uint16_t b) override {
        ev.push_back("Back " + std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b));
    }
    void Justification(int16_t j) override { ev.push_back("Just " + std::to_string(j)); }
    void Indents(int16_t f, int16_t l, int16_t r) override {
        ev.push_back("Indents " + std::to_string(f) + "," + std::to_string(l) + "," + std::to_string(r));
    }
    void Tabstops(const int16_t* t, int32_t n) override {
        std::string s = "Tabs";
        for (int32_t i = 0; i < n; ++i) s += " " + std::to_string(t[i]);
        ev.push_back(s);
    }
    void ParaSpacing(int16_t s) override { ev.push_back("Spacing " + std::to_string(s)); }
    void LineSpacing(int16_t s) override { ev.push_back("LineSpacing " + std::to_string(s)); }
    void NumSpec(const tNumSpec& n, const char* font, int32_t) override {
        ev.push_back("NumSpec " + std::to_string(n.listType) + " " + std::to_string(n.start) + " " + font);
    }
    void Rule(int32_t len, int16_t h, int16_t top, int16_t w, uint32_t, uint32_t, int16_t vis) override {
        ev.push_back("Rule " + std::to_string(len) + "," + std::to_string(h) + "," + std::to_string(top) + "," +
                     std::to_string(w) + "," + std::to_string(vis));
    }
    void PageBreak(int32_t len) override { ev.push_back("PageBreak " + std::to_string(len)); }
    void Link(int32_t len, const char* d, const char* t, const char*, int16_t) override {
        ev.push_back("Link " + std::to_string(len) + " " + d + " " + (t ? t : "-"));
    }
    void Marker(int32_t len, const char* n) override { ev.push_back("Marker " + std::to_string(len) + " " + n); }
    int32_t Object(const tObjectInfo& o) override {
        ev.push_back("Object " + std::to_string(o.objectIndex) + " " + o.name + " " + std::to_string(o.dataLen));
        return 0;
    }
    void DocProperties(const tDocProperties& p, const tObjectInfo*) override {
        ev.push_back("DocProperties " + std::to_string(p.backgroundPicture));
    }

    int Count(const std::string& prefix) const {
        int n = 0;
        for (const auto& e : ev) n += e.rfind(prefix, 0) == 0;
        return n;
    }
    std::string Text() const {
        std::string t;
        for (const auto& e : ev)
            if (e.rfind("Body ", 0) == 0) t += e.substr(5);
        return t;
    }
    std::vector<std::string> ev;
};

// Feeds blocks and text to a reader paired with the recorder.
struct Replay {
    explicit Replay(uint16_t cp = 65001) {
        EXPECT_EQ(0, mg.IInboundTranslator(&rec, nullptr, nullptr, nullptr));
        mg.SetSrcCharSet(cp);
    }
    int32_t DocEdit(const std::string& block) {
        int32_t rc = mg.DocEditData(block.data(), block.size());
        if (rc == 0) rc = mg.DocEditData(nullptr, 0);
        return rc;
    }
    // The text in pieces of at most `piece` bytes, then the end.
    int32_t Text(const std::string& t, size_t piece = 1u << 20) {
        for (size_t i = 0; i < t.size(); i += piece) {
            const size_t n = std::min(piece, t.size() - i);
            if (int32_t rc = mg.BodyData(t.data() + i, n)) return rc;
        }
        return mg.BodyData(nullptr, 0);
    }
    CDTMG mg;
    Recorder rec;
};

// A body of text runs: each entry is (text, style index).
std::string TextBody(DocEditMaker* m, const std::vector<std::pair<std::string, int32_t>>& runs) {
    for (const auto& [t, s] : runs) {
        m->Run(int32_t(t.size()), s);
        m->Text(t);
    }
    return m->Build();
}

}  // namespace

TEST(DTMG, BodyWithoutBlocksIsPlainText) {
    Replay r;
    ASSERT_EQ(0, r.Text("Hello, world", 5));
    EXPECT_EQ((std::vector<std::string>{"Body Hello", "Body , wor", "Body ld", "End"}), r.rec.ev);
}

TEST(DTMG, TextRunEvents) {
    DocEditMaker m;
    const int32_t font = m.Font("Courier New");
    StyleDesc plain;
    plain.font = font;
    plain.size = 12;
    plain.color = 0x10203000u;
    StyleDesc fancy;
    fancy.face = 0x71;           // bold, and the three bits sent as 0x200/0x80/0x100
    fancy.flags = 0x002 | 0x200;  // quoted, background present
    fancy.background = 0x0A0B0C00u;
    fancy.justify = 2;
    fancy.leftIndent = 30;
    const int32_t s0 = m.Style(plain), s1 = m.Style(fancy);
    Replay r;
    ASSERT_EQ(0, r.DocEdit(TextBody(&m, {{"one ", s0}, {"two", s1}, {" three", -1}})));
    ASSERT_EQ(0, r.Text("one two three"));
    const std::vector<std::string> want = {
        "NumSpec 0 -1 ", "Back 65535,65535,65535", "Just 0", "Indents 0,0,0", "Tabs", "Spacing 0",
        "Font Courier New", "Face 0000", "Size 12", "Colour 16,32,48", "LineSpacing 4", "Body one ",
        "NumSpec 0 -1 ", "Back 10,11,12", "Just 2", "Indents 0,30,0", "Tabs", "Spacing 0",
        "Face 03a1", "Size 10", "Colour 0,0,0", "LineSpacing 4", "Body two", "Body  three", "End"};
    EXPECT_EQ(want, r.rec.ev);
    EXPECT_EQ(0, r.rec.Count("Begin"));
}

TEST(DTMG, ZeroLengthFirstRunAndSpecialRuns) {
    DocEditMaker m;
    StyleDesc text, rule, pb;
    rule.kind = 211;
    pb.kind = 212;
    const int32_t st = m.Style(text), sr = m.Style(rule), sp = m.Style(pb);
    const int32_t link = m.Link("http://example.com/", "_blank", "Example");
    StyleDesc linkStyle;
    linkStyle.kind = 210;
    const int32_t sl = m.Style(linkStyle);
    m.Run(0, st);
    m.Run(2, sl, link);
    m.Run(1, sr);
    m.Run(1, sp);
    m.Run(3, st);
    m.Text("ab\x01\x0c" "cde");
    Replay r;
    ASSERT_EQ(0, r.DocEdit(m.Build()));
    ASSERT_EQ(0, r.Text("ab\x01\x0c" "cde"));
    // Both the empty run's and the link run's events come before any text.
    const auto& ev = r.rec.ev;
    auto at = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
    EXPECT_LT(at("Link 2 http://example.com/ _blank"), at("Body ab"));
    EXPECT_LT(at("Body ab"), at("Rule 1,1,0,99,1"));
    EXPECT_LT(at("Rule 1,1,0,99,1"), at("PageBreak 1"));
    EXPECT_EQ(1, r.rec.Count("PageBreak"));
    EXPECT_EQ("ab\x01\x0c" "cde", r.rec.Text());
}

TEST(DTMG, NumberedSectionAndTabStops) {
    DocEditMaker m;
    const int32_t font = m.Font("Symbol");
    std::string ns;
    DocEditMaker::Put16(&ns, 2);
    DocEditMaker::Put16(&ns, 0);
    DocEditMaker::Put16(&ns, 0);
    DocEditMaker::Put16(&ns, 18);
    DocEditMaker::Put16(&ns, 8226);
    DocEditMaker::Put16(&ns, 10);
    DocEditMaker::Put32(&ns, 0);
    DocEditMaker::Put32(&ns, uint32_t(font));
    DocEditMaker::Put32(&ns, 0);
    ns += std::string("\x05\x00\x00\x00", 4);  // start number 5, little-endian
    m.Section(m.Record(ns));
    StyleDesc s;
    s.section = 0;
    const int32_t si = m.Style(s);
    Replay r;
    ASSERT_EQ(0, r.DocEdit(TextBody(&m, {{"item", si}})));
    ASSERT_EQ(0, r.Text("item"));
    EXPECT_EQ(1, r.rec.Count("NumSpec 2 5 Symbol"));
}

// Runs after the 32767th keep their formatting: every run's face reaches the partner.
TEST(DTMG, RunsBeyond32767KeepTheirFormatting) {
    DocEditMaker m;
    StyleDesc a, b;
    b.face = 1;
    const int32_t sa = m.Style(a), sb = m.Style(b);
    constexpr int kRuns = 33000;
    std::string text;
    for (int i = 0; i < kRuns; ++i) {
        m.Run(1, i % 2 ? sb : sa);
        text += char('a' + i % 26);
    }
    m.Text(text);
    Replay r;
    ASSERT_EQ(0, r.DocEdit(m.Build()));
    ASSERT_EQ(0, r.Text(text, 4096));
    EXPECT_EQ(kRuns, r.rec.Count("Face "));
    EXPECT_EQ(kRuns / 2, r.rec.Count("Face 0001"));
    EXPECT_EQ(text, r.rec.Text());
    // The last run's face comes right before the last character.
    const auto& ev = r.rec.ev;
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ("Body " + text.substr(kRuns - 1), ev[ev.size() - 2]);
    EXPECT_EQ(kRuns % 2 ? "Face 0000" : "Face 0001", ev[ev.size() - 6]);
}

// Run lengths count characters; text pieces cut inside a UTF-8 character keep the boundaries.
TEST(DTMG, RunBoundariesCountUtf8CharactersAcrossCutPieces) {
    DocEditMaker m;
    StyleDesc a, b;
    b.face = 2;
    const int32_t sa = m.Style(a), sb = m.Style(b);
    const std::string t1 = "\xc3\xa9t\xc3\xa9 ", t2 = "\xe2\x82\xac\xf0\x9f\x98\x80!";
    m.Run(4, sa);
    m.Run(3, sb);
    m.Text(t1 + t2);
    const std::string block = m.Build();
    for (size_t piece : {1u, 2u, 3u, 5u, 100u}) {
        Replay r;
        ASSERT_EQ(0, r.DocEdit(block));
        ASSERT_EQ(0, r.Text(t1 + t2, piece));
        EXPECT_EQ(t1 + t2, r.rec.Text()) << piece;
        // Everything before "Face 0002" is the first run's text.
        std::string before;
        for (const auto& e : r.rec.ev) {
            if (e == "Face 0002") break;
            if (e.rfind("Body ", 0) == 0) before += e.substr(5);
        }
        EXPECT_EQ(t1, before) << piece;
    }
}

TEST(DTMG, PageSelectionShowsOnlyItsPage) {
    DocEditMaker m;
    StyleDesc ts, pb;
    pb.kind = 212;
    const int32_t st = m.Style(ts), sp = m.Style(pb);
    const std::string body = TextBody(&m, {{"page zero ", st}, {"\x0c", sp}, {"page one ", st}, {"\x0c", sp},
                                           {"page two", st}});
    const std::string text = "page zero \x0cpage one \x0cpage two";
    const char* want[] = {"page zero ", "page one ", "page two", ""};
    for (int page = 0; page < 4; ++page) {
        Replay r;
        r.mg.SelectPage(page);
        ASSERT_EQ(0, r.DocEdit(body));
        ASSERT_EQ(0, r.Text(text, 3));
        EXPECT_EQ(want[page], r.rec.Text()) << page;
        EXPECT_EQ(0, r.rec.Count("PageBreak"));
    }
}

TEST(DTMG, LegacyStyleDataRuns) {
    // Header: 2 unused, field, 1 font name, 2 runs, 2 styles.
    std::string b("\x00\x00\x00\x00\x01\x00\x00\x02\x00\x02", 10);
    b += std::string("\x04Mono", 5);
    b += std::string("\x00\x00\x00" "\x00\x03\x01", 6);
    b += std::string("\x10\x41\x0c", 3);                 // font 16 (Mono), bold + 0x40, 12 points
    b += std::string("\x02\x80\x09\x11\x22\x33", 6);     // font 2, colour flag, 9 points
    Replay r;
    ASSERT_EQ(0, r.mg.StyleData(b.data(), 12));
    ASSERT_EQ(0, r.mg.StyleData(b.data() + 12, b.size() - 12));
    ASSERT_EQ(0, r.mg.DocEditData(nullptr, 0));
    ASSERT_EQ(0, r.Text("abcdef", 2));
    const auto& ev = r.rec.ev;
    ASSERT_GE(ev.size(), 12u);
    EXPECT_EQ("Begin", ev[0]);
    EXPECT_EQ("Font Mono", ev[1]);
    EXPECT_EQ("Face 0009", ev[2]);
    EXPECT_EQ("Size 12", ev[3]);
    EXPECT_EQ("Body ab", ev[5]);
    EXPECT_EQ("Body c", ev[6]);
    EXPECT_EQ("Face 0000", ev[8]);
    EXPECT_EQ("Colour 17,34,51", ev[10]);
    EXPECT_EQ("abcdef", r.rec.Text());
}

TEST(DTMG, ArgumentRulesAndShortHeaders) {
    CDTMG mg;
    Recorder rec;
    ASSERT_EQ(0, mg.IInboundTranslator(&rec, nullptr, nullptr, nullptr));
    EXPECT_EQ(kDTErrBadArgument, mg.BodyData(nullptr, 3));
    EXPECT_EQ(kDTErrBadArgument, mg.DocEditData("x", 0));
    EXPECT_EQ(kDTErrTooShort, mg.DocEditData("0123456789", 10));
    // After a failed block the next one is refused too.
    const std::string full = DocEditMaker().Build();
    EXPECT_EQ(kDTErrTooShort, mg.DocEditData(full.data(), full.size()));
    CDTMG mg2;
    ASSERT_EQ(0, mg2.IInboundTranslator(&rec, nullptr, nullptr, nullptr));
    EXPECT_EQ(kDTErrTooShort, mg2.StyleData("123", 3));
}

// Every cut of a block, and blocks with bad counts, lengths and strings: the text still reaches the
// partner whole and nothing is read past the block (checked under AddressSanitizer builds).
TEST(DTMG, BadBlocksPassTheTextWhole) {
    DocEditMaker m;
    const int32_t font = m.Font("Arial");
    StyleDesc s;
    s.font = font;
    const int32_t si = m.Style(s);
    StyleDesc ls;
    ls.kind = 210;
    const int32_t sl = m.Style(ls);
    const int32_t link = m.Link("http://a.example/", "", "");
    const std::string text = "Styled text, with \xe2\x82\xac and a link.";
    m.Run(7, si);
    m.Run(5, sl, link);
    m.Run(1000, si);  // longer than the text
    m.Text(text);
    const std::string block = m.Build();
    std::vector<std::string> bad;
    for (size_t n = 48; n < block.size(); ++n) bad.push_back(block.substr(0, n));
    auto patched = [&](size_t off, uint32_t v) {
        std::string b = block;
        b[off] = char(v >> 24), b[off + 1] = char(v >> 16), b[off + 2] = char(v >> 8), b[off + 3] = char(v);
        return b;
    };
    for (size_t off : {2u, 6u, 18u, 22u, 26u, 30u, 34u})
        for (uint32_t v : {0x7FFFFFFFu, 0xFFFFFFFFu, 0x80000000u, 1000u}) bad.push_back(patched(off, v));
    // Record lengths past the block, and a font-name record without its terminator.
    const size_t recStart = 48 + 34 + 10 + 2 * 60 + 3 * 12;
    bad.push_back(patched(recStart, 0xFFFFFFF0u));
    {
        std::string b = block;
        b[recStart + 4 + 5] = 'X';  // "Arial\0" -> "ArialX"
        bad.push_back(b);
    }
    for (const auto& b : bad) {
        Replay r;
        (void)r.DocEdit(b);
        ASSERT_EQ(0, r.Text(text, 7)) << b.size();
        EXPECT_EQ(text, r.rec.Text()) << b.size();
        EXPECT_EQ("End", r.rec.ev.back());
    }
    // The unterminated name ends at its record.
    Replay r;
    ASSERT_EQ(0, r.DocEdit(bad.back()));
    ASSERT_EQ(0, r.Text(text));
    EXPECT_EQ(2, r.rec.Count("Font ArialX"));  // runs 0 and 2
}

TEST(DTMG, SignatureAfterPlainAndAlone) {
    DocEditMaker sig;
    StyleDesc s;
    s.face = 2;
    sig.Run(4, sig.Style(s));
    sig.Text("-- J");
    const std::string sigBlock = sig.Build();
    {
        Replay r;
        ASSERT_EQ(0, r.mg.SetSignature("-- J", 4, sigBlock.data(), sigBlock.size(), 0));
        ASSERT_EQ(0, r.mg.BodyData(nullptr, 0));
        EXPECT_EQ("-- J", r.rec.Text());
        EXPECT_EQ(1, r.rec.Count("Face 0002"));
    }
    {
        Replay r;
        ASSERT_EQ(0, r.mg.SetSignature("-- J", 4, sigBlock.data(), sigBlock.size(), 0));
        ASSERT_EQ(0, r.Text("Body"));
        EXPECT_EQ("Body\r\r-- J", r.rec.Text());
    }
    {
        Replay r;
        ASSERT_EQ(0, r.mg.SetSignature("-- J", 4, sigBlock.data(), sigBlock.size(), 0));
        r.mg.SuppressSignature();
        ASSERT_EQ(0, r.Text("Body"));
        EXPECT_EQ("Body", r.rec.Text());
    }
}

// ---- paired with the plain-text writer ----

namespace {

class DTMGPlain : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = ZPGetConfigSource();
        ZPSetConfigSource(nullptr);
        ASSERT_EQ(0, w_.IOutboundTranslator(&sink_, nullptr, nullptr, nullptr));
        w_.SetSrcCharSet(65001);
        w_.SetDstCharSet(65001);
        ASSERT_EQ(0, mg_.IInboundTranslator(&w_, nullptr, nullptr, nullptr));
        mg_.SetSrcCharSet(65001);
    }
    void TearDown() override { ZPSetConfigSource(saved_); }
    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        size_t pos = 0;
        while (pos < sink_.text.size()) {
            size_t e = sink_.text.find("\r\n", pos);
            if (e == std::string::npos) e = sink_.text.size();
            out.push_back(sink_.text.substr(pos, e - pos));
            pos = e + 2;
        }
        return out;
    }
    ZPConfigSource* saved_ = nullptr;
    StringDocBuf sink_;
    CDTTextPlain w_;
    CDTMG mg_;
};

std::string Words(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + std::string("word") + std::to_string(i % 10);
    return s;
}

}  // namespace

TEST_F(DTMGPlain, StyledBodyComesOutWrappedWithQuotedLinesMarked) {
    DocEditMaker m;
    StyleDesc normal, quoted;
    quoted.flags = 0x002;
    const int32_t sn = m.Style(normal), sq = m.Style(quoted);
    const std::string intro = "Intro line\r", quote = Words(40) + "\r", after = Words(30) + "\r";
    const std::string body = TextBody(&m, {{intro, sn}, {quote, sq}, {after, sn}});
    ASSERT_EQ(0, mg_.DocEditData(body.data(), body.size()));
    ASSERT_EQ(0, mg_.DocEditData(nullptr, 0));
    const std::string text = intro + quote + after;
    ASSERT_EQ(0, mg_.BodyData(text.data(), text.size()));
    ASSERT_EQ(0, mg_.BodyData(nullptr, 0));
    const auto lines = Lines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ("Intro line", lines[0]);
    size_t i = 1, quotedLines = 0;
    for (; i < lines.size() && !lines[i].empty() && lines[i][0] == '>'; ++i) ++quotedLines;
    EXPECT_GE(quotedLines, 3u);
    std::string rest;
    for (size_t j = 0; j < lines.size(); ++j) {
        EXPECT_LE(lines[j].size(), 75u) << lines[j];
        if (j >= i) rest += lines[j].empty() ? "" : (rest.empty() ? "" : " ") + lines[j];
    }
    EXPECT_EQ(Words(30), rest);
}

TEST_F(DTMGPlain, PageSelectionWritesOnlyThatPage) {
    DocEditMaker m;
    StyleDesc ts, pb;
    pb.kind = 212;
    const int32_t st = m.Style(ts), sp = m.Style(pb);
    const std::string body = TextBody(&m, {{"First page\r", st}, {"\x0c", sp}, {"Second page\r", st}});
    mg_.SelectPage(1);
    ASSERT_EQ(0, mg_.DocEditData(body.data(), body.size()));
    ASSERT_EQ(0, mg_.DocEditData(nullptr, 0));
    const std::string t = "First page\r\x0cSecond page\r";
    ASSERT_EQ(0, mg_.BodyData(t.data(), t.size()));
    ASSERT_EQ(0, mg_.BodyData(nullptr, 0));
    EXPECT_EQ(sink_.text.find("First"), std::string::npos) << sink_.text;
    EXPECT_NE(sink_.text.find("Second page"), std::string::npos) << sink_.text;
}

TEST(DTMGSignature, MergedIntoAStyledBodyWithItsOwnFormatting) {
    DocEditMaker body;
    StyleDesc bold;
    bold.face = 1;
    bold.flags = 0x002;  // quoted: a paragraph setting the separator does not take over
    bold.justify = 1;
    body.Run(4, body.Style(bold));
    body.Text("Text");
    DocEditMaker sig;
    const int32_t font = sig.Font("Signature Font");
    StyleDesc italic;
    italic.face = 2;
    italic.font = font;
    sig.Run(3, sig.Style(italic));
    sig.Run(100, -1);  // longer than the signature text
    sig.Text("-- Jo");
    const std::string sigBlock = sig.Build();

    Replay r;
    ASSERT_EQ(0, r.mg.SetSignature("-- Jo", 5, sigBlock.data(), sigBlock.size(), 0));
    ASSERT_EQ(0, r.DocEdit(body.Build()));
    ASSERT_EQ(0, r.Text("Text"));
    EXPECT_EQ("Text\r\r-- Jo", r.rec.Text());
    const auto& ev = r.rec.ev;
    auto at = [&](const std::string& e) { return size_t(std::find(ev.begin(), ev.end(), e) - ev.begin()); };
    const size_t sep = at("Body \r\r"), signature = at("Body -- ");
    ASSERT_LT(sep, ev.size());
    ASSERT_LT(signature, ev.size());
    // The separator: the body's face bits without its paragraph flags, default justification.
    EXPECT_EQ("Face 0001", ev[sep - 4]);
    EXPECT_EQ("Just 0", ev[sep - 8]);
    // The signature's own run, with its font carried over.
    EXPECT_EQ("Font Signature Font", ev[signature - 5]);
    EXPECT_EQ("Face 0002", ev[signature - 4]);
    EXPECT_EQ("Body Jo", ev[signature + 1]);
    EXPECT_EQ("End", ev.back());
}

namespace {

// Records table and cell events with the fields that matter.
class TableRecorder : public Recorder {
public:
    int32_t Table(int32_t len, const uint8_t* style, const uint8_t* rec, int32_t) override {
        int32_t kind, rows, cols;
        std::memcpy(&kind, style, 4);
        std::memcpy(&rows, rec, 4);
        std::memcpy(&cols, rec + 4, 4);
        ev.push_back("Table " + std::to_string(len) + " " + std::to_string(kind) + " " + std::to_string(rows) +
                     "x" + std::to_string(cols));
        return 0;
    }
    int32_t TableCell(int32_t len, const uint8_t*, const uint8_t* cell, int32_t*) override {
        int16_t flags;
        std::memcpy(&flags, cell, 2);
        ev.push_back("Cell " + std::to_string(len) + " " + std::to_string(flags));
        return 0;
    }
};

std::string TableRecordBytes(uint32_t rows, uint32_t cols) {
    std::string t;
    DocEditMaker::Put32(&t, rows);
    DocEditMaker::Put32(&t, cols);
    DocEditMaker::Put32(&t, 0x03E80000u);
    for (uint32_t i = 0; i < cols; ++i) DocEditMaker::Put32(&t, 100);
    return t;
}

}  // namespace

TEST(DTMG, TablesAndCellsWithTheTableDepth) {
    DocEditMaker m;
    StyleDesc ts;
    ts.kind = 219;
    const int32_t st = m.Style(ts);
    ObjectDesc table, shortTable, cell, lastCell;
    table.kind = shortTable.kind = 220;
    table.data = m.Record(TableRecordBytes(1, 2));
    shortTable.data = m.Record(TableRecordBytes(1, 2).substr(0, 16));  // too short for two columns
    cell.kind = lastCell.kind = 221;
    cell.data = m.Record(std::string("\x00\x00\x00\x01\x00\x01", 6));
    lastCell.data = m.Record(std::string("\x00\x60\x00\x01\x00\x01", 6));
    const int32_t ot = m.Object(table), os = m.Object(shortTable), oc = m.Object(cell), ol = m.Object(lastCell);
    m.Run(0, st, os);
    m.Run(0, st, ot);
    m.Run(1, st, oc);
    m.Run(1, st, ol);
    m.Run(1, st, ol);  // a second closing cell: the depth stays at 0
    m.Text("abc");
    CDTMG mg;
    TableRecorder rec;
    ASSERT_EQ(0, mg.IInboundTranslator(&rec, nullptr, nullptr, nullptr));
    const std::string block = m.Build();
    ASSERT_EQ(0, mg.DocEditData(block.data(), block.size()));
    ASSERT_EQ(0, mg.DocEditData(nullptr, 0));
    ASSERT_EQ(0, mg.BodyData("a", 1));
    EXPECT_EQ(1, mg.TableDepth());
    ASSERT_EQ(0, mg.BodyData("bc", 2));
    EXPECT_EQ(0, mg.TableDepth());
    ASSERT_EQ(0, mg.BodyData(nullptr, 0));
    EXPECT_EQ(1, rec.Count("Table 0 219 1x2"));
    EXPECT_EQ(1, rec.Count("Table "));  // the short record sends nothing
    EXPECT_EQ(1, rec.Count("Cell 1 0"));
    EXPECT_EQ(2, rec.Count("Cell 1 96"));
    EXPECT_EQ(0, rec.Count("Back "));  // no paragraph events for table styles
    EXPECT_EQ("abc", rec.Text());
}

TEST(DTMGSignature, SignatureInAnotherPageIsConvertedAndKeepsItsRuns) {
    DocEditMaker body;
    body.Run(5, body.Style(StyleDesc()));
    body.Text("H\xc3\xa9llo");
    DocEditMaker sig;
    StyleDesc italic, bold;
    italic.face = 2;
    bold.face = 1;
    sig.Run(5, sig.Style(italic));
    sig.Run(2, sig.Style(bold));
    const std::string sigText = "Caf\xe9 \xe9!";  // code page 1252
    sig.Text(sigText);
    const std::string sigBlock = sig.Build();
    Replay r;
    r.rec.SetDstCharSet(65001);
    ASSERT_EQ(0, r.mg.SetSignature(sigText.data(), sigText.size(), sigBlock.data(), sigBlock.size(), 1252));
    ASSERT_EQ(0, r.DocEdit(body.Build()));
    ASSERT_EQ(0, r.Text("H\xc3\xa9llo"));
    EXPECT_EQ("H\xc3\xa9llo\r\rCaf\xc3\xa9 \xc3\xa9!", r.rec.Text());
    EXPECT_EQ(65001, r.rec.SrcCharSet());
    // The bold run starts at the second accented letter, counted in the converted text.
    const auto& ev = r.rec.ev;
    const size_t boldAt = size_t(std::find(ev.begin(), ev.end(), "Face 0001") - ev.begin());
    ASSERT_LT(boldAt + 4, ev.size());
    EXPECT_EQ("Body \xc3\xa9!", ev[boldAt + 4]);
}

TEST(DTMG, StoppedByTheProgressCallbackThePlainTextStillPasses) {
    DocEditMaker m;
    StyleDesc s;
    s.face = 1;
    const int32_t si = m.Style(s);
    const std::string block = TextBody(&m, {{"one ", si}, {"two", si}});
    for (int allowed : {0, 1, 2}) {
        struct Budget {
            int left;
        } budget{allowed};
        CDTMG mg;
        Recorder rec;
        auto stop = [](void* u) { return static_cast<Budget*>(u)->left-- > 0 ? 1 : 0; };
        ASSERT_EQ(0, mg.IInboundTranslator(&rec, nullptr, stop, &budget));
        ASSERT_EQ(0, mg.DocEditData(block.data(), block.size()));
        ASSERT_EQ(0, mg.DocEditData(nullptr, 0));
        ASSERT_EQ(0, mg.BodyData("one two", 7));
        ASSERT_EQ(0, mg.BodyData(nullptr, 0));
        EXPECT_EQ(1, rec.Count("Begin")) << allowed;
        EXPECT_EQ(0, rec.Count("Face ")) << allowed;
        EXPECT_EQ("one two", rec.Text()) << allowed;
    }
}

// Record copies and object information from the loaded body.
TEST(DTMG, RecordCopiesAndObjectInfo) {
    DocEditMaker m;
    const int32_t named = m.String("pic.png");
    const int32_t raw = m.Record("abc");  // a string record without its terminator
    const int32_t term = m.Record(std::string("xy\0", 3));
    ObjectDesc a, b, c, d;
    a.typeIndex = 24;  // "PNGf"
    a.name = named;
    a.attachment = 77;
    b.attachment = 5;  // no name: the buffer is emptied
    d.typeIndex = 50;  // outside the type-code table
    m.Object(a);
    m.Object(b);
    m.Object(c);
    m.Object(d);
    StyleDesc s;
    m.Run(3, m.Style(s));
    m.Text("abc");
    Replay r;
    ASSERT_EQ(0, r.DocEdit(m.Build()));
    ASSERT_EQ(0, r.mg.BodyData("abc", 3));  // the tables are loaded with the first text

    std::vector<uint8_t> out;
    EXPECT_EQ(3, r.mg.CopyRecord(raw, &out));
    EXPECT_EQ(std::vector<uint8_t>({'a', 'b', 'c'}), out);
    EXPECT_EQ(4, r.mg.CopyRecordString(raw, &out));
    EXPECT_EQ(std::vector<uint8_t>({'a', 'b', 'c', 0}), out);
    EXPECT_EQ(3, r.mg.CopyRecordString(term, &out));
    EXPECT_EQ(std::vector<uint8_t>({'x', 'y', 0}), out);
    for (int32_t bad : {-1, 3, 1000}) EXPECT_EQ(-1, r.mg.CopyRecord(bad, &out)) << bad;

    struct Case {
        int32_t index;
        uint32_t size;
        bool ok;
        const char* name;  // the buffer afterwards (it starts as "keep")
        uint32_t typeCode;
        int32_t attachment;
    } cases[] = {
        {0, 5, true, "pic.", 0x504E4766u, 77},
        {0, 64, true, "pic.png", 0x504E4766u, 77},
        {1, 64, true, "", 0, 5},
        {2, 64, true, "keep", 0, -1},
        {3, 64, true, "keep", 0, -1},
        {-1, 64, false, "keep", 0, -1},
        {4, 64, false, "keep", 0, -1},
        {0, 0, false, "keep", 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        char name[64] = "keep";
        tObjectInfo info;
        EXPECT_EQ(c.ok, r.mg.GetObjectInfo(c.index, &info, name, c.size));
        EXPECT_STREQ(c.name, name);
        if (!c.ok) continue;
        EXPECT_EQ(c.typeCode, info.typeCode);
        EXPECT_EQ(c.attachment, info.attachmentId);
        EXPECT_EQ(name, info.name);
    }
    tObjectInfo info;
    EXPECT_FALSE(r.mg.GetObjectInfo(0, &info, nullptr, 8));
    ASSERT_EQ(0, r.mg.BodyData(nullptr, 0));
    EXPECT_EQ("abc", r.rec.Text());
}
