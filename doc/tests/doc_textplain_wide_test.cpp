// Plain-text writer into multi-byte pages (CJK line breaking), table cells, and table updates.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "doc/dttextplain.h"
#include "doc/translator.h"
#include "doc_test_sinks.h"
#include "zp/zp_config.h"

using doctest::StringDocBuf;

namespace {

std::string Convert(const std::string& s, uint16_t from, uint16_t to) {
    std::string out(s.size() * 4 + 16, '\0');
    uint16_t f = from, t = to;
    uint64_t n = out.size();
    const uint64_t used = CharsetConvert(s.data(), s.size(), &f, out.data(), &n, &t, kLineEndNone, kCSFlagComplete, kNormDefault);
    EXPECT_EQ(s.size(), used);
    out.resize(n);
    return out;
}

std::string Rep(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

class TextPlainWide : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = ZPGetConfigSource();
        ZPSetConfigSource(nullptr);  // defaults: width 75, quote ">"
    }
    void TearDown() override { ZPSetConfigSource(saved_); }

    // Writes `text` (in page src) into page dst in pieces of `piece` bytes; the lines come back
    // as UTF-8.
    std::vector<std::string> Write(const std::string& text, uint16_t src, uint16_t dst, size_t piece,
                                   int16_t face = 0) {
        StringDocBuf sink;
        CDTTextPlain w;
        EXPECT_EQ(0, w.IOutboundTranslator(&sink, nullptr, nullptr, nullptr));
        w.SetSrcCharSet(src);
        w.SetDstCharSet(dst);
        if (face) w.Face(face);
        for (size_t i = 0; i < text.size(); i += piece)
            EXPECT_EQ(0, w.Body(text.data() + i, std::min(piece, text.size() - i)));
        EXPECT_EQ(0, w.Body(nullptr, 0));
        raw_ = sink.text;
        std::vector<std::string> lines;
        size_t pos = 0;
        while (pos < sink.text.size()) {
            size_t e = sink.text.find("\r\n", pos);
            if (e == std::string::npos) e = sink.text.size();
            const std::string line = sink.text.substr(pos, e - pos);
            EXPECT_LE(line.size(), 75u) << "a line of the destination page (2 bytes a wide character) is too long";
            lines.push_back(dst == 65001 ? line : Convert(line, dst, 65001));
            pos = e + 2;
        }
        return lines;
    }
    ZPConfigSource* saved_ = nullptr;
    std::string raw_;
};

const std::string kA = "\xE3\x81\x82";         // あ
const std::string kI = "\xE3\x81\x84";         // い
const std::string kStop = "\xE3\x80\x82";      // 。 may not begin a line
const std::string kComma = "\xE3\x80\x81";     // 、 may not begin a line
const std::string kOpen = "\xE3\x80\x8C";      // 「 may not end a line
const std::string kClose = "\xE3\x80\x8D";     // 」 may not begin a line
const std::string kKan = "\xE6\xBC\xA2";       // 漢

}  // namespace

// Lines of at most 74 columns (two a wide character), broken where the Japanese line-break rules
// allow, Latin words kept whole; every piece size gives the same lines.
TEST_F(TextPlainWide, JapaneseLinesBreakWhereTheRulesAllow) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"37 wide characters fill the line", Rep(kA, 37) + kI + "\r", {Rep(kA, 37), kI, ""}},
        {"a full stop does not begin a line", Rep(kA, 37) + kStop + "\r", {Rep(kA, 36), kA + kStop, ""}},
        {"two closing marks move two characters", Rep(kA, 36) + kClose + kStop + "\r",
         {Rep(kA, 35), kA + kClose + kStop, ""}},
        {"an opening bracket does not end a line", Rep(kA, 36) + kOpen + kI + kClose + "\r",
         {Rep(kA, 36), kOpen + kI + kClose, ""}},
        {"a comma after the width", Rep(kKan, 37) + kComma + Rep(kKan, 3) + "\r",
         {Rep(kKan, 36), kKan + kComma + Rep(kKan, 3), ""}},
        {"a Latin word is not cut", Rep(kA, 34) + "abcdefghij" + "\r", {Rep(kA, 34), "abcdefghij", ""}},
        {"words with spaces break at the last space, the space dropped",
         Rep("word ", 15) + "end\r", {Rep("word ", 14) + "word", "end", ""}},
        {"a word longer than the width is cut at the width", std::string(100, 'x') + "\r",
         {std::string(74, 'x'), std::string(26, 'x'), ""}},
        {"paragraphs keep their line ends, an empty one too", kA + "\r\r" + kI + "\r", {kA, "", kI, ""}},
        {"text without a final line end", Rep(kI, 40), {Rep(kI, 37), Rep(kI, 3), ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t piece : {size_t(1), size_t(2), size_t(7), size_t(1000)}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(c.lines, Write(c.text, 65001, 932, piece));
        }
        // The same text stored in Shift_JIS.
        EXPECT_EQ(c.lines, Write(Convert(c.text, 65001, 932), 932, 932, 5));
    }
}

// A long paragraph keeps all its text: lines joined give the paragraph back, in Chinese and
// Korean pages too.
TEST_F(TextPlainWide, LongParagraphsLoseNothing) {
    std::string para;
    for (int i = 0; i < 400; ++i) para += (i % 9 == 8) ? kComma : (i % 5 ? kKan : std::string("ab "));
    for (uint16_t dst : {932, 936, 950}) {
        SCOPED_TRACE(dst);
        const auto lines = Write(para + "\r", 65001, dst, 61);
        ASSERT_GE(lines.size(), 10u);
        std::string joined;
        for (const auto& l : lines) {
            EXPECT_NE(0, l.rfind(kComma, 0)) << "a comma begins a line: " << l;
            joined += l;
        }
        // Spaces at a break are dropped; compare without them.
        std::string a = para, b = joined;
        std::erase(a, ' ');
        std::erase(b, ' ');
        EXPECT_EQ(a, b);
    }
}

// Quoted text in a multi-byte page: every line begins with the quote character, also after a
// break, and fits 75 columns with it.
TEST_F(TextPlainWide, QuotedLinesBeginWithTheQuoteCharacter) {
    const auto lines = Write(Rep(kA, 100) + "\r", 65001, 932, 9, 0x20);
    ASSERT_EQ(4u, lines.size()) << raw_;
    EXPECT_EQ(">" + Rep(kA, 37), lines[0]);
    EXPECT_EQ(">" + Rep(kA, 37), lines[1]);
    EXPECT_EQ(">" + Rep(kA, 26), lines[2]);
    EXPECT_EQ("", lines[3]);
}

// Cells: the last cell of a row ends the row before the next cell; a placeholder character of a
// cell flagged 0x10 is dropped when the style is left-justified.
TEST_F(TextPlainWide, TableCellsEndRowsAndDropPlaceholders) {
    auto cellRec = [](int16_t flags) {
        std::vector<uint8_t> c(6, 0);
        std::memcpy(c.data(), &flags, 2);
        return c;
    };
    auto styleRec = [](int16_t justify) {
        std::vector<uint8_t> s(60, 0);
        std::memcpy(s.data() + 16, &justify, 2);
        return s;
    };
    struct Step {
        int16_t flags;
        int16_t justify;
        std::string text;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::string out;
    } cases[] = {
        {"two rows", {{0, 0, "one "}, {0x20, 0, "two"}, {0, 0, "three "}, {0x20, 0, "four"}}, "one two\r\nthree four\r\n\r\n"},
        {"placeholder dropped", {{0x10, 0, "#cell"}}, "cell\r\n\r\n"},
        {"placeholder kept when centred", {{0x10, 2, "#cell"}}, "#cell\r\n\r\n"},
        {"last cell of the table ends no row by itself", {{0x40, 0, "a"}, {0, 0, "b"}}, "ab\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint16_t dst : {65001, 932}) {
            StringDocBuf sink;
            CDTTextPlain w;
            ASSERT_EQ(0, w.IOutboundTranslator(&sink, nullptr, nullptr, nullptr));
            w.SetSrcCharSet(65001);
            w.SetDstCharSet(dst);
            for (const auto& s : c.steps) {
                const auto cell = cellRec(s.flags);
                const auto style = styleRec(s.justify);
                int32_t obj = 7;
                EXPECT_EQ(0, w.TableCell(int32_t(s.text.size()), style.data(), cell.data(), &obj));
                EXPECT_EQ(-1, obj);
                ASSERT_EQ(0, w.Body(s.text.data(), s.text.size()));
            }
            ASSERT_EQ(0, w.Body(nullptr, 0));
            EXPECT_EQ(c.out, sink.text) << dst;
        }
    }
}

namespace {

class UpdateRecorder : public CDocTranslator {
public:
    int32_t BodyData(const char*, uint64_t) override { return 0; }
    int32_t Body(const char*, uint64_t) override { return 0; }
    void TableUpdate(int32_t run, const uint8_t* rec, uint32_t len, int32_t extra, const char*) override {
        ++calls;
        runIndex = run;
        this->extra = extra;
        words.assign(len / 4, 0);
        std::memcpy(words.data(), rec, len);
        length = len;
    }
    int calls = 0;
    int32_t runIndex = 0, extra = 0;
    uint32_t length = 0;
    std::vector<uint32_t> words;
};

}  // namespace

// Table updates: the record as built, doubled with the absolute values first when a width half is
// negative; nothing without the width word.
TEST(MakeTableUpdate, SendsTheCheckedRecord) {
    {
        UpdateRecorder r;
        const uint32_t width = 0x03E80064, cols[2] = {0x00320010, 0x00640020};
        MakeTableUpdate(&r, 4, 3, 2, &width, 9, cols);
        ASSERT_EQ(1, r.calls);
        EXPECT_EQ(4, r.runIndex);
        EXPECT_EQ(9, r.extra);
        EXPECT_EQ(20u, r.length);
        EXPECT_EQ((std::vector<uint32_t>{3, 2, 0x03E80064, 0x00320010, 0x00640020}), r.words);
    }
    {
        UpdateRecorder r;
        const uint32_t width = 0xFF9C0064;  // -100 in the high half
        const uint32_t cols[1] = {0x0032FFF6};  // -10 in the low half
        MakeTableUpdate(&r, 1, 5, 1, &width, 0, cols);
        ASSERT_EQ(1, r.calls);
        EXPECT_EQ(32u, r.length);
        EXPECT_EQ((std::vector<uint32_t>{5, 1, 0x00640064, 0x0032000A, 5, 1, 0xFF9C0064, 0x0032FFF6}), r.words);
    }
    {
        UpdateRecorder r;
        MakeTableUpdate(&r, 1, 5, 3, &r.length, 0, nullptr);  // no widths: zeros
        ASSERT_EQ(1, r.calls);
        EXPECT_EQ((std::vector<uint32_t>{5, 3, 0, 0, 0, 0}), r.words);
        MakeTableUpdate(&r, 1, 5, 1, nullptr, 0, nullptr);
        EXPECT_EQ(1, r.calls);
    }
}

// Into a single-byte page: a character at the very end of a piece is converted, not passed on as
// raw source bytes.
TEST_F(TextPlainWide, LastCharacterOfAPieceIsConverted) {
    struct Case {
        std::string text;
        uint16_t dst;
        std::string want;
    } cases[] = {
        {"caf\xC3\xA9", 1252, "caf\xE9"},
        {"\xC3\xA9t\xC3\xA9", 1252, "\xE9t\xE9"},
        {"na\xC3\xAFve\r", 1252, "na\xEFve"},
        {"\xE2\x82\xAC", 1252, "\x80"},
    };
    for (const auto& c : cases) {
        for (size_t piece : {size_t(1), size_t(2), size_t(64)}) {
            StringDocBuf sink;
            CDTTextPlain w;
            ASSERT_EQ(0, w.IOutboundTranslator(&sink, nullptr, nullptr, nullptr));
            w.SetSrcCharSet(65001);
            w.SetDstCharSet(c.dst);
            // Pieces cut at character boundaries only.
            size_t i = 0;
            while (i < c.text.size()) {
                size_t n = std::min(piece, c.text.size() - i);
                while (i + n < c.text.size() && (uint8_t(c.text[i + n]) & 0xC0) == 0x80) ++n;
                ASSERT_EQ(0, w.Body(c.text.data() + i, n));
                i += n;
            }
            ASSERT_EQ(0, w.Body(nullptr, 0));
            EXPECT_EQ(c.want + "\r\n\r\n", sink.text) << piece;
        }
    }
}
