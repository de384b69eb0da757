// text/enriched writer (quoted-printable) and reader, and the round trip of RFC 1896's example.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "doc/dt_enriched.h"
#include "doc/dtmg.h"
#include "doc_test_sinks.h"
#include "doc_write_support.h"

using doctest::StringDocBuf;

namespace {

// Undoes quoted-printable: soft breaks and =XX.
std::string QPDecode(const std::string& in) {
    // A '=' before CR LF joins the lines, and other escapes need two characters after them.
    // std::stoi throws if those don't start with a hex digit, so this suits only well-formed
    // encoder output. A doubled leading dot is not undone.
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '=') {
            out += in[i];
            continue;
        }
        if (in.compare(i + 1, 2, "\r\n") == 0) {
            i += 2;
        } else if (i + 2 < in.size()) {
            out += char(std::stoi(in.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
    }
    return out;
}

// Ties a writer to its own sink. The constructor body runs once both members exist, so handing
// over &sink is valid although `sink` is declared after `w`.
struct EnrichedRun {
    explicit EnrichedRun(bool extended = true) {
        EXPECT_EQ(0, w.IOutboundTranslator(&sink, nullptr, nullptr, nullptr));
        w.SetExtendedCommands(extended);
    }
    // The null Body call ends the text, which closes commands still open and writes the last line.
    // The sink's text is complete only after that, so it is decoded here and not earlier.
    std::string Finish() {
        EXPECT_EQ(0, w.Body(nullptr, 0));
        return QPDecode(sink.text);
    }
    int32_t Text(const std::string& t) { return w.Body(t.data(), t.size()); }
    CDTTextEnriched w;
    StringDocBuf sink;
};

TEST(EnrichedWriter, TextEscapesAndLineBreaks) {
    EnrichedRun r;
    // '<' opens a command in text/enriched, so a literal one is doubled. A single line end reads
    // as a blank there, so the CR has to become two to remain a break.
    ASSERT_EQ(0, r.Text("a<b\rc"));
    EXPECT_EQ("a<<b\r\n\r\nc\r\n", r.Finish());
}

TEST(EnrichedWriter, FaceCommands) {
    // The face is a set of bits: 7 is 1 + 2 + 4 and gives three nested commands, closed in reverse
    // order. The "x-" commands appear only in extended mode; without it, 0x100 leaves plain text.
    const struct {
        int16_t face;
        bool extended;
        std::string out;
    } cases[] = {
        {1, true, "<bold>x</bold>"},
        {7, true, "<bold><italic><underline>x</underline></italic></bold>"},
        {0x100, true, "<x-sub>x</x-sub>"},
        {0x100, false, "x"},
        {0x880, true, "<x-super><x-smallcaps>x</x-smallcaps></x-super>"},
    };
    for (const auto& c : cases) {
        EnrichedRun r(c.extended);
        r.w.Face(c.face);
        ASSERT_EQ(0, r.Text("x"));
        EXPECT_EQ(c.out + "\r\n", r.Finish()) << c.face;
    }
}

TEST(EnrichedWriter, SizesBecomeBiggerAndSmaller) {
    // Without extended commands a size survives only as a number of levels around the normal size
    // 10: 14 gives two <bigger>, 12 gives one, 8 gives one <smaller>. Going from 14 to 12 closes
    // one level and opens nothing.
    EnrichedRun r(false);
    r.w.Size(14);
    ASSERT_EQ(0, r.Text("a"));
    r.w.Size(12);
    ASSERT_EQ(0, r.Text("b"));
    r.w.Size(8);
    ASSERT_EQ(0, r.Text("c"));
    r.w.Size(11);
    ASSERT_EQ(0, r.Text("d"));
    // Size 11 is within a point of the normal size: the smaller level closes before "d".
    EXPECT_EQ("<bigger><bigger>a</bigger>b</bigger><smaller>c</smaller>d\r\n", r.Finish());

    // Extended mode adds the exact size inside the <bigger> level, so both kinds of reader get
    // something to use. The inner command has to close first.
    EnrichedRun x(true);
    x.w.Size(12);
    ASSERT_EQ(0, x.Text("a"));
    x.w.Size(10);
    ASSERT_EQ(0, x.Text("b"));
    // Back at the normal size the bigger level closes too.
    EXPECT_EQ("<bigger><x-fontsize><param>12</param>a</x-fontsize></bigger>b\r\n", x.Finish());
}

TEST(EnrichedWriter, ColoursAndFonts) {
    EnrichedRun r;
    // The two colour commands use different scales: 255 becomes 65280 (255 * 256) in <x-color> and
    // hexadecimal ffff in <color>.
    r.w.Colour(255, 0, 0);
    r.w.Font("Helvetica");
    ASSERT_EQ(0, r.Text("a"));
    // Black closes the colour commands and opens no new ones. The font commands opened later stay
    // open across "b", so the closing order here is not the reverse of the opening order.
    r.w.Colour(0, 0, 0);
    ASSERT_EQ(0, r.Text("b"));
    EXPECT_EQ("<x-color><param>red=65280;green=0;blue=0</param><color><param>ffff,0000,0000</param>"
              "<x-fontname><param>Helvetica</param><fontfamily><param>Helvetica</param>a</color></x-color>b"
              "</x-fontname></fontfamily>\r\n",
              r.Finish());
    EnrichedRun plain(false);
    plain.w.Colour(255, 0, 0);
    plain.w.Font("Helvetica");
    ASSERT_EQ(0, plain.Text("a"));
    EXPECT_EQ("a\r\n", plain.Finish());
}

TEST(EnrichedWriter, QuotedTextIsWrapped) {
    EnrichedRun r;
    r.w.SetWrap(75, '>');
    r.w.Face(0x20);
    std::string words;
    // Ten words of 6 characters and thirty of 7, blanks included, make 270 characters. At a width
    // of 75 that takes at least four lines, hence the three breaks expected below.
    for (int i = 0; i < 40; ++i) words += "word" + std::to_string(i) + " ";
    ASSERT_EQ(0, r.Text(words));
    r.w.Face(0);
    const std::string out = r.Finish();
    // Each continuation starts after a paragraph break with the quote character; no line of text
    // passes the wrap width.
    size_t pos = out.find("<x-quoted>");
    ASSERT_NE(std::string::npos, pos);
    size_t breaks = 0;
    for (size_t p = out.find("\r\n\r\n"); p != std::string::npos; p = out.find("\r\n\r\n", p + 4)) {
        ++breaks;
        EXPECT_EQ('>', out[p + 4]);
        const size_t next = out.find("\r\n\r\n", p + 4);
        // The last line has no break after it, so its end is the closing command. The length
        // includes the quote character, which makes the limit 75 + 1.
        const size_t len = (next == std::string::npos ? out.find("</x-quoted>", p) : next) - (p + 4);
        EXPECT_LE(len, 76u);
    }
    EXPECT_GE(breaks, 3u);
    std::string back = out;
    // Turns each break and its quote character back into one blank. Finding the words unchanged
    // then proves that wrapping happened only at blanks and lost nothing.
    for (size_t p; (p = back.find("\r\n\r\n>")) != std::string::npos;) back.replace(p, 5, " ");
    EXPECT_NE(std::string::npos, back.find(words.substr(0, words.size() - 1)));
}

TEST(EnrichedWriter, ReadingSideStates) {
    CDTTextEnriched t;
    EXPECT_EQ(kDTErrNoParser, t.BodyData("x", 1));
    doctest::EventLog log;
    ASSERT_EQ(0, t.IInboundTranslator(&log, nullptr, nullptr, nullptr));
    EXPECT_EQ(kDTErrNotSupported, t.StyleData("x", 1));
    ASSERT_EQ(0, t.BodyData("<bold>a</bold>", 14));
    // Each BodyData call is taken as one line without its line end, so "a" and "b" come out with a
    // blank between them.
    ASSERT_EQ(0, t.BodyData("b", 1));
    ASSERT_EQ(0, t.BodyData(nullptr, 0));
    EXPECT_EQ("a b", log.Text());
    // The null call above ended the reading, so the translator is back in the state it had before
    // IInboundTranslator and refuses more data.
    EXPECT_EQ(kDTErrNoParser, t.BodyData("c", 1));
    EXPECT_EQ(kDTErrBadArgument, CDTTextEnriched().Body(nullptr, 3));
}

// RFC 1896's example, by lines.
const std::vector<std::string>& RfcExample() {
    // The empty strings are the blank lines that make paragraph breaks, so they must be passed to
    // the reader too.
    static const std::vector<std::string> lines = {
        "<bold>Now</bold> is the time for <italic>all</italic> good men",
        "<smaller>(and <<women>)</smaller> to",
        "<ignoreme>come</ignoreme>",
        "to the aid of their",
        "",
        "<color><param>red</param>beloved</color> country.",
        "",
        "By the way, I think that <paraindent><param>left</param><<smaller>",
        "",
        "</paraindent>should REALLY be called",
        "",
        "<paraindent><param>left</param><<tinier></paraindent>",
        "and that I am always right.",
        "",
        "-- the end",
    };
    return lines;
}

// Enriched lines read into styled text.
void ReadEnriched(const std::vector<std::string>& lines, doctest::StyledWriter* styled) {
    // Returns void because ASSERT_EQ needs that, and so fills `styled` through the pointer. A
    // failed assertion leaves only this helper, not the calling test. The null BodyData has to
    // come before End, so that the reader has delivered everything.
    CDTTextEnriched reader;
    ASSERT_EQ(0, reader.IInboundTranslator(&styled->mg, nullptr, nullptr, nullptr));
    for (const auto& l : lines) ASSERT_EQ(0, reader.BodyData(l.data(), l.size()));
    ASSERT_EQ(0, reader.BodyData(nullptr, 0));
    ASSERT_EQ(0, styled->End());
}

// Each character other than white space, with the face and size in force for it, and with
// `fontAndColour` also the font and colour.
std::string Attributed(const std::vector<std::string>& events, bool fontAndColour) {
    std::string font, face = "0", size, colour, out, shown;
    for (const auto& e : events) {
        // Stores the rest of the event and returns true only if the prefix matches. The chain of
        // || below stops at the first match, so one event sets one attribute.
        auto value = [&](const char* prefix, std::string* v) {
            const size_t n = std::strlen(prefix);
            if (e.compare(0, n, prefix) != 0) return false;
            *v = e.substr(n);
            return true;
        };
        if (value("Font ", &font) || value("Face ", &face) || value("Size ", &size) || value("Colour ", &colour))
            continue;
        if (e.rfind("Body ", 0) != 0) continue;
        for (char c : e.substr(5)) {
            // Blanks and line ends are left out because the layout may differ between two
            // readings. An attribute that changes around white space alone therefore doesn't show.
            if (c == ' ' || c == '\r' || c == '\n') continue;
            std::string attrs = "[" + face + "|" + size;
            if (fontAndColour) attrs += "|" + font + "|" + colour;
            attrs += "]";
            // Attributes are written only when they differ from those last shown: "Face 1", "Size
            // 10", "Body a b" gives "[1|10]ab". The first character has them in every case, as
            // `shown` starts empty.
            if (attrs != shown) out += attrs;
            shown = attrs;
            out += c;
        }
    }
    return out;
}

// RFC 1896's example, read as text/enriched into styled text and written as text/enriched again.
TEST(EnrichedRoundTrip, RfcExampleKeepsItsCommands) {
    const std::vector<std::string>& lines = RfcExample();
    doctest::StyledWriter styled;
    CDTTextEnriched reader;
    ASSERT_EQ(0, reader.IInboundTranslator(&styled.mg, nullptr, nullptr, nullptr));
    for (const auto& l : lines) ASSERT_EQ(0, reader.BodyData(l.data(), l.size()));
    ASSERT_EQ(0, reader.BodyData(nullptr, 0));
    ASSERT_EQ(0, styled.End());
    // The unknown <ignoreme> command disappears but its text "come" stays. Single line ends have
    // become blanks, while the blank lines around "beloved country." have become CRs.
    EXPECT_NE(std::string::npos, styled.sink.text.find("Now is the time for all good men (and <women>) to come to"));
    EXPECT_NE(std::string::npos, styled.sink.text.find("their\rbeloved country.\rBy the way"));

    EnrichedRun out;
    ASSERT_EQ(0, doctest::ReplayStyled(styled.sink.doc, styled.sink.text, &out.w));
    const std::string back = QPDecode(out.sink.text);
    for (const char* want : {"<bold>Now</bold>", "<italic>all</italic>", "<smaller>", "(and <<women>)",
                             "</smaller>", "<color><param>ffff,0000,0000</param>beloved</color>", "<<smaller>",
                             "<<tinier>", "-- the end"})
        EXPECT_NE(std::string::npos, back.find(want)) << want << "\n" << back;
    // Neither command comes back: what the styled text doesn't hold can't be written again.
    EXPECT_EQ(std::string::npos, back.find("ignoreme"));
    EXPECT_EQ(std::string::npos, back.find("paraindent"));
}

// The commands also keep where they apply: the text/enriched written from the example, read
// again, gives every character the face and size it had after the first reading (and, with the
// extended commands, the font and colour). Without the extended commands only <bigger> and
// <smaller> carry the sizes.
TEST(EnrichedRoundTrip, RfcExampleKeepsWhereItsCommandsApply) {
    doctest::StyledWriter first;
    ReadEnriched(RfcExample(), &first);
    // The first reading's events are the reference for both passes of the loop, which write from
    // the same styled text.
    doctest::EventLog a;
    ASSERT_EQ(0, doctest::ReplayStyled(first.sink.doc, first.sink.text, &a));
    for (bool extended : {true, false}) {
        EnrichedRun out(extended);
        ASSERT_EQ(0, doctest::ReplayStyled(first.sink.doc, first.sink.text, &out.w));
        const std::string written = out.Finish();
        std::vector<std::string> lines;
        // Splits at CR LF and keeps empty lines, since they carry the paragraph breaks. If no CR
        // LF is left, `e` is the end of the text and the step of 2 ends the loop.
        for (size_t pos = 0; pos < written.size();) {
            size_t e = written.find("\r\n", pos);
            if (e == std::string::npos) e = written.size();
            lines.push_back(written.substr(pos, e - pos));
            pos = e + 2;
        }
        doctest::StyledWriter second;
        ReadEnriched(lines, &second);
        doctest::EventLog b;
        ASSERT_EQ(0, doctest::ReplayStyled(second.sink.doc, second.sink.text, &b));
        const std::string want = Attributed(a.ev, extended);
        // The example's smaller text and red word really are marked in the first reading.
        EXPECT_NE(std::string::npos, want.find("|7")) << want;
        // The colour is the last attribute listed, so finding it directly before "beloved" shows
        // that the red starts exactly at that word.
        if (extended) EXPECT_NE(std::string::npos, want.find("255,0,0]beloved")) << want;
        EXPECT_EQ(want, Attributed(b.ev, extended)) << "extended " << extended << "\n" << written;
    }
}

}  // namespace
