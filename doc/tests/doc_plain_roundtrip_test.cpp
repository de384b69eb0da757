// Plain text read into styled text and written out again as plain text: quoted lines keep their
// quote marks exactly, in each output mode of the plain writer (lines, quoted-printable, a
// multi-byte page); and the plain writer's quoting of styled text on its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "doc/dtmg.h"
#include "doc/dttextplain.h"
#include "doc_test_sinks.h"
#include "doc_write_support.h"
#include "zp/zp_config.h"

using doctest::EventLog;
using doctest::StringDocBuf;
using doctest::StyledWriter;

namespace {

// Form 81 values for a test; the previous source comes back in tear-down.
class MailTextConfig : public ZPConfigSource {
public:
    bool GetShort(CCfgLoader*, int16_t* value, int16_t form, int16_t field, int32_t) override {
        auto it = shorts.find(form * 10000 + field);
        if (it == shorts.end()) return false;
        *value = it->second;
        return true;
    }
    bool GetString(CCfgLoader*, char* buf, size_t size, int16_t form, int16_t field, int32_t) override {
        auto it = strings.find(form * 10000 + field);
        if (it == strings.end() || !buf) return false;
        std::snprintf(buf, size, "%s", it->second.c_str());
        return true;
    }
    std::map<int, int16_t> shorts;
    std::map<int, std::string> strings;
};

enum class Mode { kLines, kQuotedPrintable, kMultiByte };

const char* Name(Mode m) {
    return m == Mode::kLines ? "lines" : m == Mode::kQuotedPrintable ? "quoted-printable" : "Shift-JIS";
}

constexpr Mode kModes[] = {Mode::kLines, Mode::kQuotedPrintable, Mode::kMultiByte};

// Undoes quoted-printable: soft line breaks and =XX escapes.
std::string DecodeQP(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '=') {
            out += s[i];
        } else if (s.compare(i + 1, 2, "\r\n") == 0) {
            i += 2;
        } else if (i + 2 < s.size()) {
            out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
    }
    return out;
}

// What the writer makes of these lines: each line ends in CR LF; without an encoder the text
// ends with one more, empty line.
std::string Expected(const std::vector<std::string>& lines, Mode m) {
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    if (m != Mode::kQuotedPrintable) out += "\r\n";
    return out;
}

std::vector<std::string> Split(std::string text, Mode m) {
    if (m != Mode::kQuotedPrintable) text.erase(text.size() - 2);  // the closing empty line
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t e = text.find("\r\n", pos);
        lines.push_back(text.substr(pos, e - pos));
        pos = e + 2;
    }
    return lines;
}

class PlainQuoteTrip : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = ZPGetConfigSource();
        ZPSetConfigSource(&config_);
    }
    void TearDown() override { ZPSetConfigSource(saved_); }

    // Reads the lines as the mail decoder does (each line, then a chunk holding only "\r") into
    // a styled-text writer.
    void Read(const std::vector<std::string>& lines, std::string* doc, std::string* text) {
        StyledWriter styled;
        ASSERT_EQ(0, styled.status);
        CDTTextPlain reader;
        ASSERT_EQ(0, reader.IInboundTranslator(&styled.mg, nullptr, nullptr, nullptr));
        for (const auto& l : lines) {
            if (!l.empty()) {
                ASSERT_EQ(0, reader.BodyData(l.data(), l.size()));
            }
            ASSERT_EQ(0, reader.BodyData("\r", 1));
        }
        ASSERT_EQ(0, reader.BodyData(nullptr, 0));
        ASSERT_EQ(0, styled.End());
        *doc = styled.sink.doc;
        *text = styled.sink.text;
    }

    // Writes stored styled text as plain text, as mail goes out; quoted-printable is undone.
    std::string Write(const std::string& doc, const std::string& text, Mode m) {
        config_.shorts.erase(81 * 10000 + 1708);
        if (m == Mode::kQuotedPrintable) config_.shorts[81 * 10000 + 1708] = 1;
        StringDocBuf sink;
        CDTTextPlain writer;
        EXPECT_EQ(0, writer.IOutboundTranslator(&sink, nullptr, nullptr, nullptr));
        writer.SetSrcCharSet(65001);
        writer.SetDstCharSet(m == Mode::kMultiByte ? 932 : 65001);
        CDTMG mg;
        EXPECT_EQ(0, mg.IInboundTranslator(&writer, nullptr, nullptr, nullptr));
        mg.SetSrcCharSet(65001);
        EXPECT_EQ(0, mg.DocEditData(doc.data(), doc.size()));
        EXPECT_EQ(0, mg.DocEditData(nullptr, 0));
        EXPECT_EQ(0, mg.BodyData(text.data(), text.size()));
        EXPECT_EQ(0, mg.BodyData(nullptr, 0));
        return m == Mode::kQuotedPrintable ? DecodeQP(sink.text) : sink.text;
    }

    std::string RoundTrip(const std::vector<std::string>& lines, Mode m) {
        std::string doc, text;
        Read(lines, &doc, &text);
        return Write(doc, text, m);
    }

    MailTextConfig config_;
    ZPConfigSource* saved_ = nullptr;
};

TEST_F(PlainQuoteTrip, QuotedTextComesBackUnchanged) {
    const struct {
        const char* what;
        std::vector<std::string> lines;
    } cases[] = {
        {"a quote between plain lines", {"Hello,", "", "> quoted one", "> quoted two", "", "answer"}},
        {"nested quotes", {"> one", ">> two", ">>> three", "> back", "end"}},
        {"a quote followed by a blank line", {"> q", "", "after"}},
        {"blank lines between quotes", {"> a", "", "", "> b", "", "c"}},
        {"with and without a space after the mark", {">tight", "> spaced", ">  two spaces", ">", "x"}},
        {"empty quoted lines inside a quote", {"> a", ">", ">>", "> b"}},
        {"a line that merely starts with > inside a paragraph",
         {"I think that", "> this line only looks quoted", "and the paragraph ends here."}},
        {"colon quotes", {": colon quoted", ":: deeper", "plain"}},
        {"marks in the middle of lines", {"a > b", "> a > b", "x : y"}},
        {"the text ends inside a quote", {"top", "> last line"}},
        {"the text ends with a blank line after a quote", {"> last", ""}},
        {"the text begins with a blank line and a quote", {"", "> a", "b"}},
        {"only quoted lines", {"> a", "> b"}},
    };
    for (const auto& c : cases)
        for (Mode m : kModes) EXPECT_EQ(Expected(c.lines, m), RoundTrip(c.lines, m)) << c.what << ", " << Name(m);
}

// UTF-8 text in a quote survives the trip (the Shift-JIS page has no e acute, so it is left out).
TEST_F(PlainQuoteTrip, QuotedUtf8TextComesBackUnchanged) {
    const std::vector<std::string> lines = {"> caf\xC3\xA9 \xE2\x82\xAC 5", ">> \xC3\xBC" "ber", "", "gr\xC3\xBC\xC3\x9F"};
    for (Mode m : {Mode::kLines, Mode::kQuotedPrintable})
        EXPECT_EQ(Expected(lines, m), RoundTrip(lines, m)) << Name(m);
}

// Quoted lines longer than the wrap width are wrapped, each continuation quoted; what comes out
// then reads and writes back unchanged.
TEST_F(PlainQuoteTrip, WrappedQuotesAreStableOnTheSecondTrip) {
    std::string words;
    for (int i = 0; i < 30; ++i) words += (i ? " " : "") + std::string("word") + std::to_string(i % 10);
    const std::vector<std::string> lines = {"> " + words, ">> " + words, "plain " + words};
    for (Mode m : {Mode::kLines, Mode::kMultiByte}) {
        const std::string once = RoundTrip(lines, m);
        const auto out = Split(once, m);
        ASSERT_GE(out.size(), 6u) << Name(m);
        size_t quoted = 0;
        for (const auto& l : out) {
            EXPECT_LE(l.size(), 75u) << l;
            quoted += !l.empty() && l[0] == '>';
        }
        // Both quoted paragraphs need at least two lines each, all marked.
        EXPECT_GE(quoted, 4u) << once;
        EXPECT_EQ(0u, out.back().find("word")) << once;  // the plain paragraph ends unquoted
        EXPECT_EQ(once, RoundTrip(out, m)) << Name(m);
    }
}

// The styled text in between: quote marks stay in the text, quoted lines are in the quoted face,
// and a blank line after a quote is not.
TEST_F(PlainQuoteTrip, StyledTextKeepsTheMarksAndQuotesOnlyQuotedLines) {
    std::string doc, text;
    Read({"> a", ">> b", "", "c", "> d", "", ""}, &doc, &text);
    EventLog log;
    log.faceMask = 0x20;
    ASSERT_EQ(0, doctest::ReplayStyled(doc, text, &log));
    EXPECT_EQ("[20]> a\r>> b\r[0]\rc\r[20]> d\r[0]\r\r", log.FacedText());
}

// The reading side's events: the carriage return that ends a quoted line stays quoted, an empty
// line after it returns to the normal font.
TEST_F(PlainQuoteTrip, ReaderReturnsToTheNormalFontForAnEmptyLine) {
    EventLog log;
    CDTTextPlain reader;
    ASSERT_EQ(0, reader.IInboundTranslator(&log, nullptr, nullptr, nullptr));
    log.ev.clear();
    for (const char* chunk : {">q", "\r", "\r", ":r", "\r", ">s", "\r", "\r", "\r", "p", "\r"})
        ASSERT_EQ(0, reader.BodyData(chunk, std::strlen(chunk)));
    const std::string quoted = "Face 20|Font Geneva|Size 9|Colour 0,0,0|";
    const std::string normal = "Face 0|Font Geneva|Size 9|Colour 0,0,0|";
    std::string got;
    for (const auto& e : log.ev) got += e + "|";
    EXPECT_EQ(quoted + "Body >q|Body \r|" + normal + "Body \r|" + quoted + "Body :r|Body \r|Body >s|Body \r|" + normal +
                  "Body \r|Body \r|Body p|Body \r|",
              got);
}

// ---- the writer on its own ----

struct Step {
    int face;  // -1: text
    const char* text;
};

class PlainQuoteWriter : public PlainQuoteTrip {
protected:
    std::string Run(const std::vector<Step>& steps, Mode m, uint32_t escape = 0) {
        config_.shorts.erase(81 * 10000 + 1708);
        if (m == Mode::kQuotedPrintable) config_.shorts[81 * 10000 + 1708] = 1;
        StringDocBuf sink;
        CDTTextPlain w;
        EXPECT_EQ(0, w.IOutboundTranslator(&sink, nullptr, nullptr, nullptr));
        w.SetSrcCharSet(65001);
        w.SetDstCharSet(m == Mode::kMultiByte ? 932 : 65001);
        w.SetEscapeFlags(escape);
        for (const Step& s : steps) {
            if (s.face >= 0) w.Face(int16_t(s.face));
            else EXPECT_EQ(0, w.Body(s.text, std::strlen(s.text)));
        }
        EXPECT_EQ(0, w.Body(nullptr, 0));
        return m == Mode::kQuotedPrintable ? DecodeQP(sink.text) : sink.text;
    }
};

TEST_F(PlainQuoteWriter, QuoteCharacterOnlyWhereTheTextHasNone) {
    const std::string a72(72, 'a');
    const std::string longQuote = "> " + a72 + " >b\r";
    const struct {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> lines;
        bool qp;  // the case holds with quoted-printable too (which does not wrap)
    } cases[] = {
        {"text gets the quote character", {{0x20, ""}, {-1, "a\rb\r"}, {0, ""}}, {">a", ">b"}, true},
        {"text with its own marks keeps them", {{0x20, ""}, {-1, "> a\r>> b\r: c\r"}, {0, ""}}, {"> a", ">> b", ": c"}, true},
        {"an empty quoted line is the mark alone", {{0x20, ""}, {-1, "a\r\rb\r"}, {0, ""}}, {">a", ">", ">b"}, true},
        {"the line after the quote is not quoted", {{0x20, ""}, {-1, "a\r"}, {0, ""}, {-1, "b\r"}}, {">a", "b"}, true},
        {"a quote at the end leaves no lone mark", {{0x20, ""}, {-1, "a\r"}}, {">a"}, true},
        {"quoting begins after text without a line end",
         {{-1, "intro"}, {0x20, ""}, {-1, "q\r"}, {0, ""}, {-1, "z\r"}}, {"intro", ">q", "z"}, true},
        {"quoting begins after a line end", {{-1, "x\r"}, {0x20, ""}, {-1, "q\r"}, {0, ""}, {-1, "z\r"}}, {"x", ">q", "z"}, true},
        {"a quote that is switched on and off again writes nothing",
         {{-1, "x\r"}, {0x20, ""}, {0, ""}, {-1, "y\r"}}, {"x", "y"}, true},
        {"a wrapped continuation is quoted even when it begins with a mark",
         {{0x20, ""}, {-1, longQuote.c_str()}, {0, ""}}, {"> " + a72, ">>b"}, false},
    };
    for (const auto& c : cases)
        for (Mode m : kModes) {
            if (m == Mode::kQuotedPrintable && !c.qp) continue;
            EXPECT_EQ(Expected(c.lines, m), Run(c.steps, m)) << c.what << ", " << Name(m);
        }
}

// Text escaped for HTML: the added quote character is escaped like the text, and a line whose
// text begins with ">" is not quoted twice.
TEST_F(PlainQuoteWriter, EscapedQuoteCharacter) {
    EXPECT_EQ("&gt;a\r\n&gt;b\r\n&gt; c\r\nd\r\n\r\n",
              Run({{0x20, ""}, {-1, "a\rb\r> c\r"}, {0, ""}, {-1, "d\r"}}, Mode::kLines, 1));
}

// Another configured quote character is added to plain quoted text; text that begins with that
// character or with a mark the reader takes for a quote is left as it is.
TEST_F(PlainQuoteWriter, ConfiguredQuoteCharacter) {
    config_.strings[81 * 10000 + 1701] = "|";
    for (Mode m : kModes)
        EXPECT_EQ(Expected({"|a", "> b", "|c", ": d"}, m), Run({{0x20, ""}, {-1, "a\r> b\r|c\r: d\r"}}, m)) << Name(m);
}

}  // namespace
