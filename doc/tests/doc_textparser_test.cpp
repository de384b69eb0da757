// text/enriched and text/richtext readers: commands to formatting events, newlines, parameters,
// ISO-2022-JP text, chunking and bad input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doc/textparser.h"
#include "doc_write_support.h"

using doctest::EventLog;

namespace {

struct Parsed {
    EventLog log;
    std::string firstFace;  // face events of the set-up are not part of what a case checks
    size_t setupEvents = 0;
};

// Runs a parser over the pieces and ends the input; the events after the set-up are kept.
template <typename P>
std::vector<std::string> ParseAll(const std::vector<std::string>& pieces, EventLog* log = nullptr) {
    EventLog local;
    EventLog& l = log ? *log : local;
    P p(&l);
    EXPECT_EQ(0, p.Parse("", 0));  // the initial format only
    const size_t setup = l.ev.size();
    for (const auto& s : pieces) EXPECT_EQ(0, p.Parse(s.data(), s.size()));
    EXPECT_EQ(0, p.Parse(nullptr, 0));
    return std::vector<std::string>(l.ev.begin() + long(setup), l.ev.end());
}

std::string TextOf(const std::vector<std::string>& ev) {
    std::string t;
    for (const auto& e : ev)
        if (e.rfind("Body ", 0) == 0) t += e.substr(5);
    return t;
}

// Events and text in one line: "Face 1|x|Face 0|y".
std::string Flat(const std::vector<std::string>& ev) {
    std::string t;
    for (const auto& e : ev) {
        if (!t.empty()) t += "|";
        t += e.rfind("Body ", 0) == 0 ? e.substr(5) : e;
    }
    return t;
}

TEST(EnrichedParser, SetUpSendsColourAndFont) {
    EventLog log;
    CEnrichedParser p(&log);
    ASSERT_EQ(0, p.Parse("", 0));
    EXPECT_EQ(1, log.Count("Colour "));
    EXPECT_EQ(1, log.Count("Font "));
    EXPECT_EQ(0, log.Count("Body "));
}

TEST(EnrichedParser, TextAndNewlines) {
    const struct {
        std::string in, text;
    } cases[] = {
        {"a\rb", "a b"},
        {"a\r\rb", "a\rb"},
        {"a\r\r\rb", "a\r\rb"},
        {"<nofill>a\rb</nofill>", "a\rb"},
        {"<nofill>a\r</nofill>\rb", "a\r b"},
        {"x<<y", "x<y"},
        {"<<<<", "<<"},
        {"a<center>b</center>c<flushleft>d</flushleft><indent>e</indent>", "abcde"},
        {"<unknown>a</unknown><x-what><param>zz</param>b", "ab"},
        {std::string("a\0b", 3), "ab"},
        {"<bold", ""},
        {"plain", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, TextOf(ParseAll<CEnrichedParser>({c.in}))) << c.in;
}

// Commands still open when the text ends: the text is kept with the formats in force, and the
// end sends nothing more; a thousand opens never closed stay within the format stack.
TEST(EnrichedParser, UnclosedCommandsKeepTheirText) {
    const struct {
        std::string in, flat;
    } cases[] = {
        {"<bold>x", "Face 1|x"},
        {"<bold><italic>x</bold>y", "Face 1|Face 3|x|Face 2|y"},
        {"<color><param>red</param>x", "Colour 255,0,0|x"},
        {"a<bold>b<param>zz", "a|Face 1|b"},
        {"<param>red", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.flat, Flat(ParseAll<CEnrichedParser>({c.in}))) << c.in;
    EventLog log;
    CEnrichedParser p(&log);
    std::string in;
    for (int i = 0; i < 1000; ++i) in += "<bold><x-color><param>00ff,0000,0000</param>";
    in += "end";
    ASSERT_EQ(0, p.Parse(in.data(), in.size()));
    EXPECT_LE(p.FormatStackDepth(), 50);
    ASSERT_EQ(0, p.Parse(nullptr, 0));
    EXPECT_EQ("end", log.Text());
}

TEST(EnrichedParser, CommandsAndLiteralsCutBetweenPieces) {
    const struct {
        std::vector<std::string> pieces;
        std::string flat;
    } cases[] = {
        {{"x<", "<y"}, "x<y"},
        {{"a<bo", "ld>b</bold>"}, "a|Face 1|b|Face 0"},
        {{"<color><param>r", "ed</param>z"}, "Colour 255,0,0|z"},
    };
    for (const auto& c : cases) {
        // The trailing events of the end (colour and face restored) are not part of these.
        std::string flat = Flat(ParseAll<CEnrichedParser>(c.pieces));
        EXPECT_EQ(0u, flat.find(c.flat)) << flat;
    }
}

TEST(EnrichedParser, FacesOpenAndClose) {
    EXPECT_EQ("Face 1|x|Face 0|y", Flat(ParseAll<CEnrichedParser>({"<bold>x</bold>y"})));
    EXPECT_EQ("Face 1|Face 3|x|Face 1|y|Face 0", Flat(ParseAll<CEnrichedParser>({"<bold><italic>x</italic>y</bold>"})));
    // Overlapping commands close in any order; a second open of the same kind changes nothing.
    EXPECT_EQ("Face 1|a|Face 5|b|Face 4|c|Face 0|d",
              Flat(ParseAll<CEnrichedParser>({"<bold>a<underline>b</bold>c</underline>d"})));
    EXPECT_EQ("Face 1|abc|Face 0|d", Flat(ParseAll<CEnrichedParser>({"<bold>a<bold>b</bold>c</bold>d"})));
    // Closes without opens do not go below zero.
    EXPECT_EQ("Face 2|x|Face 0", Flat(ParseAll<CEnrichedParser>({"</italic></italic><italic>x</italic>"})));
    EXPECT_EQ("Face 20|q|Face 0", Flat(ParseAll<CEnrichedParser>({"<excerpt>q</excerpt>"})));
    EXPECT_EQ("Face 20|q|Face 0|r", Flat(ParseAll<CEnrichedParser>({"<x-quoted><excerpt>q</excerpt>r</x-quoted>"})));
}

TEST(EnrichedParser, Colours) {
    const struct {
        std::string param;
        std::string colour;
    } cases[] = {
        {"red", "Colour 255,0,0"},       {"Blue", "Colour 0,0,255"},        {"ffff,0000,0000", "Colour 255,0,0"},
        {"00ff,0000,0000", "Colour 255,0,0"}, {"8000,4000,2000", "Colour 128,64,32"}, {"0000,0000,0000", ""},
        {"fff,0000,00000", ""},          {"zzzz,0000,0000", ""},            {"purple", ""},
    };
    for (const auto& c : cases) {
        const auto ev = ParseAll<CEnrichedParser>({"<color><param>" + c.param + "</param>t</color>u"});
        const std::string flat = Flat(ev);
        if (c.colour.empty()) {
            EXPECT_EQ("tu", flat) << c.param;
        } else {
            EXPECT_EQ(c.colour + "|t|Colour 0,0,0|u", flat) << c.param;
        }
    }
    // x-color takes the high byte of each value; its close restores the colour before it.
    EXPECT_EQ("Colour 255,0,0|a|Colour 0,128,1|b|Colour 255,0,0|c|Colour 0,0,0",
              Flat(ParseAll<CEnrichedParser>({"<color><param>red</param>a<x-color><param>red=0;Green=32768;blue=300</param>b"
                                         "</x-color>c</color>"})));
}

TEST(EnrichedParser, FontsSizesAndFixed) {
    EventLog log;
    CEnrichedParser p(&log);
    ASSERT_EQ(0, p.Parse("", 0));
    const std::string before = p.CurrentFont();
    const std::string in = "<fixed>code</fixed>t<fontfamily><param>Times_New_Roman</param>r</fontfamily>"
                           "<x-fontname><param>my face</param>m</x-fontname>";
    ASSERT_EQ(0, p.Parse(in.data(), in.size()));
    ASSERT_EQ(0, p.Parse(nullptr, 0));
    std::string flat;
    for (const auto& e : log.ev) flat += (e.rfind("Body ", 0) == 0 ? e.substr(5) : e) + "|";
    EXPECT_NE(std::string::npos, flat.find("Font Courier|code|Font " + before + "|t|Font Times New Roman|r|Font " +
                                           before + "|Font my face|m|Font " + before))
        << flat;
}

TEST(EnrichedParser, BiggerAndSmallerNest) {
    EventLog log;
    CEnrichedParser p(&log);
    ASSERT_EQ(0, p.Parse("", 0));
    const int16_t base = p.CurrentSize();
    std::string open, close;
    for (int i = 0; i < 40; ++i) {
        open += "<bigger>";
        close += "</bigger>";
    }
    const std::string in = open + "x" + close + "y";
    ASSERT_EQ(0, p.Parse(in.data(), in.size()));
    ASSERT_EQ(0, p.Parse(nullptr, 0));
    // One size per text: the largest one reached, then the base again.
    const int16_t top = int16_t(base + 2 * ((70 - base) / 2 + 1));
    EXPECT_LE(top, 72);
    std::string flat;
    for (const auto& e : log.ev) flat += (e.rfind("Body ", 0) == 0 ? e.substr(5) : e) + "|";
    EXPECT_NE(std::string::npos, flat.find("Size " + std::to_string(top) + "|x|Size " + std::to_string(base) + "|y"))
        << flat;
    const std::string b = std::to_string(base);
    EXPECT_EQ("Size " + std::to_string(base - 2) + "|s|Size " + b + "|n",
              Flat(ParseAll<CEnrichedParser>({"<smaller>s</smaller>n"})));
    // A size command: restored at its close, with the bigger and smaller counts cleared, so the
    // close of the bigger command after it changes nothing.
    EXPECT_EQ("Size " + std::to_string(base + 2) + "|b|Size 24|f|Size " + std::to_string(base + 2) + "|g",
              Flat(ParseAll<CEnrichedParser>({"<bigger>b<x-fontsize><param>24</param>f</x-fontsize>g</bigger>"})));
}

TEST(EnrichedParser, BadParametersAndNestingStayBounded) {
    EventLog log;
    CEnrichedParser p(&log);
    std::string in = "<color><param>" + std::string(10000, 'f') + "</param>a</color>";
    in += "<x-fontsize><param>" + std::string(10000, '9') + "</param>b</x-fontsize>";
    for (int i = 0; i < 200; ++i) in += "<color><param>red</param>";
    in += "deep";
    for (int i = 0; i < 200; ++i) in += "</color>";
    in += "<param>orphan</param>end";
    ASSERT_EQ(0, p.Parse(in.data(), in.size()));
    EXPECT_EQ(0, p.FormatStackDepth());
    ASSERT_EQ(0, p.Parse(nullptr, 0));
    EXPECT_EQ("abdeepend", log.Text());
    EXPECT_EQ(32767, [&] {
        int16_t biggest = 0;
        for (const auto& e : log.ev)
            if (e.rfind("Size ", 0) == 0) biggest = std::max<int16_t>(biggest, int16_t(std::stoi(e.substr(5))));
        return biggest;
    }());
}

TEST(EnrichedParser, FormatStackHoldsFifty) {
    EventLog log;
    CEnrichedParser p(&log);
    std::string in;
    for (int i = 0; i < 60; ++i) in += "<color><param>blue</param>";
    ASSERT_EQ(0, p.Parse(in.data(), in.size()));
    EXPECT_EQ(50, p.FormatStackDepth());
    ASSERT_EQ(0, p.Parse(nullptr, 0));
}

TEST(EnrichedParser, LongTextGoesOutInChunks) {
    EventLog log;
    const std::string in(10000, 'x');
    ParseAll<CEnrichedParser>({in}, &log);
    size_t total = 0;
    for (const auto& e : log.ev)
        if (e.rfind("Body ", 0) == 0) {
            EXPECT_LE(e.size() - 5, 4096u);
            total += e.size() - 5;
        }
    EXPECT_EQ(in.size(), total);
}

TEST(EnrichedParser, Iso2022TextIsNotMarkup) {
    // "<" inside a double-byte run is text.
    const std::string jis = "\x1B$B\x30<\x1B(B";
    EXPECT_EQ(jis + "<", TextOf(ParseAll<CEnrichedParser>({jis + "<<"})));
    // A run cut by the buffer: the next chunk starts with the designation again.
    std::string body = "\x1B$B";
    for (int i = 0; i < 3000; ++i) body += "\x30\x21";
    body += "\x1B(B";
    EventLog log;
    ParseAll<CEnrichedParser>({body}, &log);
    std::vector<std::string> chunks;
    for (const auto& e : log.ev)
        if (e.rfind("Body ", 0) == 0) chunks.push_back(e.substr(5));
    ASSERT_GE(chunks.size(), 2u);
    for (const auto& c : chunks) {
        EXPECT_EQ(0u, c.find("\x1B$B")) << c.size();
        EXPECT_LE(c.size(), 4096u);
    }
    // Every chunk holds whole pairs after its designation.
    for (size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_EQ(0u, (chunks[i].size() - 3) % 2);
}

TEST(RichtextParser, Commands) {
    const struct {
        std::string in, text;
    } cases[] = {
        {"a\rb", "a b"},
        {"a<nl>b", "a\rb"},
        {"a<lt>b", "a<b"},
        {"a<comment>hidden<bold>x</bold></comment>b", "ab"},
        {"a<paragraph>b", "a\r\rb"},
        {"a<nl><paragraph>b", "a\r\rb"},
        {"<signature>s</signature>", "s"},
        {"<center>c</center>", "c"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, TextOf(ParseAll<CRichtextParser>({c.in}))) << c.in;
    EXPECT_EQ(0u, Flat(ParseAll<CRichtextParser>({"<bold>b</bold><fixed>c"})).find("Face 1|b|Face 0|Font Courier|c"));
}

}  // namespace
