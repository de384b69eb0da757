// The transfer decoders: the edge cases of each encoding, block sizes, and byte-for-byte
// agreement with the system's own decoders (coreutils base64, Python's quopri, qprint, sharutils
// uudecode, macutils hexbin) on random data encoded by those tools, fed in random pieces and line
// by line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mime/content_headers.h"
#include "mime/xferdecoder.h"
#include "mime_test_util.h"
#include "hqx_encoder.h"
#include "mimein_recorder.h"

namespace {

using mimeintest::RecIn;
using mimeintest::RecPart;

// Sizes of the random data; ZR_MIME_PEER_BIG adds the large ones (not set in CI).
std::vector<size_t> PeerSizes() {
    // The sizes include the empty input, all remainders of division by three and 2093, one byte
    // more than a base64 output block.
    std::vector<size_t> s = {0, 1, 2, 3, 57, 1046, 2093, 65537, 300001};
    if (getenv("ZR_MIME_PEER_BIG")) {
        s.push_back(3u << 20);
        s.push_back(10u << 20);
    }
    return s;
}

// Equal arguments give equal bytes, so a failure can be repeated. With noCR a carriage return
// becomes 'r', and as this is done before the next byte is chosen, a run cannot copy one either.
std::string RandomBytes(size_t n, uint32_t seed, bool noCR = false) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        // The low byte decides: 0 to 5 gives a line feed, 6 to 11 repeats the byte before, and the
        // rest takes bits 8 to 15. The first byte has nothing to repeat, so it falls through to
        // the last choice.
        uint32_t r = rng();
        // Some runs and line breaks among the random bytes.
        if ((r & 0xFF) < 6) s[i] = '\n';
        else if ((r & 0xFF) < 12 && i) s[i] = s[i - 1];
        else s[i] = char(r >> 8);
        if (noCR && s[i] == '\r') s[i] = 'r';
    }
    return s;
}

// Reads in binary mode so that line ends stay as they are. A file that cannot be opened reads as
// empty; the comparisons with hexbin's output use this for names that may not exist.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Feeds text in random pieces (1 to 300 bytes) and then the end.
void FeedPieces(CMIMEXferDecoder* x, const std::string& text, uint32_t seed) {
    std::mt19937 rng(seed);
    size_t at = 0;
    while (at < text.size()) {
        size_t n = 1 + rng() % 300;
        // The last piece is cut to what is left. For an empty text the loop does not run and the
        // decoder gets only the end.
        if (n > text.size() - at) n = text.size() - at;
        x->PutData(text.data() + at, n);
        at += n;
    }
    // A null pointer with length 0 is the end of the data, as a null line is for PutLine.
    x->PutData(nullptr, 0);
}

// Feeds text line by line (LF or CR LF ends a line) and then the end.
void FeedLines(CMIMEXferDecoder* x, const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        size_t e = text.find('\n', at);
        // A last line without a line feed runs to the end of the text and is fed as well. After a
        // final line feed no empty line is added, since PutLine would make a line end of it in
        // some decoders.
        size_t end = e == std::string::npos ? text.size() : e;
        std::string line = text.substr(at, end - at);
        // Removes one CR only; any before it belong to the line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        x->PutLine(line.c_str());
        at = e == std::string::npos ? text.size() : e + 1;
    }
    x->PutLine(nullptr);
}

// Uses EXPECT, since ASSERT can only be used in a function that returns void. After a failed
// command the test goes on with whatever output there was.
std::string Shell(const std::string& cmd) {
    int status = 0;
    std::string out = RunCommand(cmd, &status);
    EXPECT_EQ(status, 0) << cmd;
    return out;
}

// Puts a CR before each LF without looking at what precedes it, so "\r\n" would become "\r\r\n".
// Callers pass text with no CR before an LF.
std::string WithCRLF(const std::string& s) {
    std::string out;
    out.reserve(s.size() + s.size() / 16);
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// ---- base64 ----

TEST(XferBase64, EdgeCases) {
    struct Case {
        // Each piece goes in as one line. For "Q=Q=" the digits are 16, 0 and 16, as '=' reads as
        // 0 in second place, and their first 16 bits are the bytes 40 and 04. For "aG", "VsbG8",
        // "=" a group begun in one line is finished by the next.
        std::vector<std::string> pieces;
        std::string want;
    } cases[] = {
        {{"aGVsbG8="}, "hello"},
        {{"aGVs", "bG8="}, "hello"},
        {{"aG", "VsbG8", "="}, "hello"},                       // groups split over lines
        {{"aG Vs\tbG8\r\n="}, "hello"},                        // blanks and line breaks change nothing
        {{"aGVsbG8=aGVsbG8="}, "hello"},                       // text after the padding is ignored
        {{"aGVsbG8=", "d29ybGQ="}, "hello"},                   // also in later lines
        {{"aGk", "\xC3\xA9!!"}, "hi"},                         // bytes of 128 and above skipped
        {{"=A=="}, std::string(1, '\0')},                      // '=' first in a group reads as 0
        {{"Q=Q="}, std::string("\x40\x04", 2)},                // '=' second in a group reads as 0
        {{"QU=Q"}, std::string("A\x10", 2)},                   // a fourth character after a third '='
        {{"QU=", "Q"}, "A"},                                   // ... only in the same data
        {{"QUJDRA"}, "ABCD"},                                  // an incomplete group at the end
        {{"Q"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        RecPart part;
        CMXDBase64 x;
        x.SetPartDecoder(&part);
        for (const std::string& p : c.pieces) x.PutLine(p.c_str());
        x.PutLine(nullptr);
        EXPECT_EQ(part.out, c.want);
        // The end is passed on exactly once, even when padding had already finished the data, and
        // nothing may follow it.
        EXPECT_EQ(part.ends, 1);
        EXPECT_EQ(part.afterEnd, 0);
    }
}

TEST(XferBase64, OutputComesInBlocksOf2092) {
    std::string data = RandomBytes(10000, 5);
    TempDir dir;
    std::string enc = Shell("base64 -w 76 " + dir.File("d", data));
    RecPart part;
    {
        CMXDBase64 x;
        x.SetPartDecoder(&part);
        FeedPieces(&x, enc, 9);
    }
    ASSERT_EQ(part.out, data);
    // 10000 bytes are four blocks of 2092 and a rest of 1632. As 2092 is 697 * 3 + 1, the first
    // block ends inside a decoded group of three, and the other two bytes have to go into the next
    // block.
    ASSERT_EQ(part.calls.size(), 5u);
    for (size_t i = 0; i < 4; i++) EXPECT_EQ(part.calls[i], 2092u);
    EXPECT_EQ(part.calls[4], 10000u - 4 * 2092);
}

TEST(XferBase64, DeletingPassesWhatIsHeldWithoutTheEnd) {
    RecPart part;
    {
        CMXDBase64 x;
        x.SetPartDecoder(&part);
        // Twelve digits give the nine bytes "hello wor", far less than a block, so they are still
        // held when the decoder is destroyed. The destructor delivers them, but without a null
        // line it reports no end.
        x.PutLine("aGVsbG8gd29y");
    }
    EXPECT_EQ(part.out, "hello wor");
    EXPECT_EQ(part.ends, 0);
}

TEST(XferBase64, AgreesWithCoreutils) {
    TempDir dir;
    for (size_t n : PeerSizes()) {
        SCOPED_TRACE(n);
        std::string data = RandomBytes(n, uint32_t(n) + 1);
        std::string in = dir.File("in", data);
        // A width of 0 makes base64 write everything as one line, so FeedLines then passes the
        // whole text in a single PutLine.
        for (const char* wrap : {"76", "0"}) {
            std::string enc = Shell(std::string("base64 -w ") + wrap + " " + in);
            std::string ref = Shell("base64 -d " + dir.File("enc", enc));
            // Checks the tool first, so that a later difference can only come from the decoder
            // under test.
            ASSERT_EQ(ref, data);
            RecPart pieces, lines;
            {
                CMXDBase64 x;
                x.SetPartDecoder(&pieces);
                FeedPieces(&x, enc, uint32_t(n));
            }
            {
                CMXDBase64 x;
                x.SetPartDecoder(&lines);
                FeedLines(&x, enc);
            }
            // Compares inside EXPECT_TRUE so that a failure prints a short message and not the
            // data, which can be megabytes long.
            EXPECT_TRUE(pieces.out == ref) << "random pieces differ";
            EXPECT_TRUE(lines.out == ref) << "lines differ";
            EXPECT_EQ(pieces.ends, 1);
        }
    }
}

// ---- quoted-printable ----

TEST(XferQuotedPrintable, LineEdgeCases) {
    struct Case {
        // The lines come without their ends and the decoder adds CR LF, except after a soft break.
        // So "x=0D=0A" ends in two line ends: one from its escapes and one from the line itself.
        std::vector<const char*> lines;
        std::string want;
    } cases[] = {
        {{"caf=E9"}, "caf\xE9\r\n"},
        {{"caf=e9 ok"}, "caf\xE9 ok\r\n"},
        {{"soft=", "break"}, "softbreak\r\n"},    // joined without a line end
        {{"soft="}, "soft"},                      // a soft break before the end of the part
        {{"=4x kept"}, "=4x kept\r\n"},           // a digit and a non-digit stay as three characters
        {{"=zz kept"}, "=zz kept\r\n"},           // '=' and a non-digit stay
        {{"end=4"}, "end=4\r\n"},                 // '=' and one more byte at the end stay
        {{"a", "", "b"}, "a\r\n\r\nb\r\n"},
        {{"x=0D=0A"}, "x\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        RecPart part;
        CMXDQuotedPrintable x(1);
        x.SetPartDecoder(&part);
        for (const char* l : c.lines) x.PutLine(l);
        x.PutLine(nullptr);
        EXPECT_EQ(part.out, c.want);
        EXPECT_EQ(part.ends, 1);
    }
}

TEST(XferQuotedPrintable, SoftBrokenLineIsDeliveredWithItsContinuation) {
    RecPart part;
    CMXDQuotedPrintable x(1);
    x.SetPartDecoder(&part);
    x.PutLine("one=");
    // A line that ends in '=' is kept back, so the part decoder gets "onetwo" and its line end in
    // one call and not in halves.
    EXPECT_TRUE(part.calls.empty());
    x.PutLine("two");
    ASSERT_EQ(part.calls.size(), 1u);
    EXPECT_EQ(part.out, "onetwo\r\n");
}

TEST(XferQuotedPrintable, StreamEdgeCases) {
    // Blocks with their line ends, split anywhere, escapes and soft breaks across the pieces.
    struct Case {
        // Here line ends are part of the data. A bare LF is delivered as CR LF, a lone CR is kept,
        // and no line end is added to a last line without one. A '=' at the end of a piece has to
        // wait, since the next piece may bring "E9", a line end or neither.
        std::vector<std::string> pieces;
        std::string want;
    } cases[] = {
        {{"caf=", "E9\r\n"}, "caf\xE9\r\n"},
        {{"caf=E", "9\r", "\n"}, "caf\xE9\r\n"},
        {{"soft=\r", "\nbreak"}, "softbreak"},
        {{"soft=\nbreak\n"}, "softbreak\r\n"},
        {{"=4x=zz"}, "=4x=zz"},
        {{"a\r\n\r\nb"}, "a\r\n\r\nb"},
        {{"tail=4"}, "tail=4"},
        {{"lone\rCR"}, "lone\rCR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        RecPart part;
        CMXDQuotedPrintable x(1);
        x.SetPartDecoder(&part);
        for (const std::string& p : c.pieces) x.PutData(p.data(), p.size());
        x.PutData(nullptr, 0);
        EXPECT_EQ(part.out, c.want);
        EXPECT_EQ(part.ends, 1);
    }
}

TEST(XferQuotedPrintable, LongLinesAndLargePartsGoInPieces) {
    // A line of 10,000 bytes (beyond any encoder's limit) decodes whole.
    std::string line;
    // Each round adds five characters that decode to three, so 12,500 characters become 7,500
    // bytes and one CR LF.
    for (int i = 0; i < 2500; i++) line += "ab=41";
    RecPart part;
    {
        CMXDQuotedPrintable x(1);
        x.SetPartDecoder(&part);
        x.PutLine(line.c_str());
        x.PutLine(nullptr);
    }
    std::string want;
    for (int i = 0; i < 2500; i++) want += "abA";
    EXPECT_EQ(part.out, want + "\r\n");
    // A large stream reaches the part decoder in pieces of at most 16736 bytes.
    RecPart big;
    {
        CMXDQuotedPrintable x(1);
        x.SetPartDecoder(&big);
        std::string text(100000, 'q');
        FeedPieces(&x, text, 3);
    }
    EXPECT_EQ(big.out, std::string(100000, 'q'));
    for (uint64_t n : big.calls) EXPECT_LE(n, CMXDQuotedPrintable::kPiece);
    // The integer division gives 5 for 100,000 bytes. With the limit above, it shows that the
    // stream is passed on while it arrives and not collected to the end.
    EXPECT_GE(big.calls.size(), 100000u / CMXDQuotedPrintable::kPiece);
}

TEST(XferQuotedPrintable, EscapesAcrossAPieceEndAreKeptWhole) {
    // Literal text that fills a piece to within a few bytes, then escapes whose output (one
    // decoded byte, or two or three bytes of a broken escape kept as they came) passes the end
    // of the piece: nothing is lost or doubled, and no piece is larger than kPiece.
    const size_t piece = CMXDQuotedPrintable::kPiece;
    // With two bytes left in the piece, for instance, the three characters of the broken escape
    // "=4Z" pass its end by one; the other values move that point through the escapes.
    for (size_t shortBy : {1, 2, 3, 4}) {
        for (int stream = 0; stream < 2; stream++) {
            SCOPED_TRACE(testing::Message() << "short by " << shortBy << (stream ? ", stream" : ", lines"));
            const std::string fill(piece - shortBy, 'x');
            // The soft break joins the two halves, so the second fill starts at another offset and
            // meets the piece end elsewhere. The text ends in CR LF because PutLine adds one and
            // the stream needs to bring its own: both ways then give the same result.
            const std::string encoded = fill + "=4Z=ZZ=41tail" + "=\r\n" + fill + "=E9=4" + "\r\n";
            const std::string want = fill + "=4Z=ZZAtail" + fill + "\xE9=4\r\n";
            RecPart part;
            {
                CMXDQuotedPrintable x(1);
                x.SetPartDecoder(&part);
                if (stream) {
                    FeedPieces(&x, encoded, uint32_t(shortBy));
                } else {
                    FeedLines(&x, encoded);
                }
            }
            EXPECT_TRUE(part.out == want) << part.out.size() << " bytes, want " << want.size();
            EXPECT_EQ(part.ends, 1);
            for (uint64_t n : part.calls) EXPECT_LE(n, piece);
        }
    }
}

TEST(XferQuotedPrintable, DeletingDeliversAndEnds) {
    RecPart part;
    {
        CMXDQuotedPrintable x(1);
        x.SetPartDecoder(&part);
        const char text[] = "pending=41";
        // The terminator of the array is not part of the data, hence the 1 subtracted from its
        // size.
        x.PutData(text, sizeof text - 1);
    }
    EXPECT_EQ(part.out, "pendingA");
    // Unlike the base64 decoder, this one also reports the end when it is destroyed without having
    // been given one.
    EXPECT_EQ(part.ends, 1);
}

TEST(XferQuotedPrintable, AgreesWithQuopriAndQprint) {
    TempDir dir;
    for (size_t n : PeerSizes()) {
        SCOPED_TRACE(n);
        // No CR in the data: both encoders take CR LF and LF alike as a line break.
        std::string data = RandomBytes(n, uint32_t(n) * 7 + 3, true);
        std::string in = dir.File("in", data);
        std::string viaPython = Shell(std::string(kPython) + "-c \"import quopri,sys; quopri.encode(open('" + in +
                                    "','rb'), sys.stdout.buffer, quotetabs=False)\"");
        std::string viaQprint = Shell("qprint -e " + in);
        // Each entry has the encoder's text, which goes to our decoder, and the result of the same
        // tool decoding it, which shows whether the tool itself preserves the data.
        struct Enc {
            const char* name;
            std::string text;
            std::string ref;
        } encs[] = {
            {"quopri", viaPython,
             Shell(std::string(kPython) + "-c \"import quopri,sys; quopri.decode(open('" + dir.File("e1", viaPython) +
                 "','rb'), sys.stdout.buffer)\"")},
            {"qprint", viaQprint, Shell("qprint -d " + dir.File("e2", viaQprint))},
        };
        const std::string want = WithCRLF(data);
        for (Enc& e : encs) {
            SCOPED_TRACE(e.name);
            // The peer's own result, its line breaks as CR LF, is the data.
            std::string ref;
            // Drops a CR only when an LF follows. The tools may write either kind of line break,
            // and WithCRLF then brings both to the same form.
            for (size_t i = 0; i < e.ref.size(); i++)
                if (!(e.ref[i] == '\r' && i + 1 < e.ref.size() && e.ref[i + 1] == '\n')) ref += e.ref[i];
            ASSERT_TRUE(WithCRLF(ref) == want) << "the peer does not give the data back";
            RecPart pieces;
            {
                CMXDQuotedPrintable x(1);
                x.SetPartDecoder(&pieces);
                FeedPieces(&x, e.text, uint32_t(n) + 11);
            }
            EXPECT_TRUE(pieces.out == want) << "random pieces differ";
            EXPECT_EQ(pieces.ends, 1);
        }
        // qprint ends every line, so its text also goes line by line.
        RecPart lines;
        {
            CMXDQuotedPrintable x(1);
            x.SetPartDecoder(&lines);
            // The lines must give the data without an added line end. PutLine puts CR LF after a
            // line with no soft break, so a text whose last line simply stopped would come out two
            // bytes longer.
            FeedLines(&x, viaQprint);
        }
        EXPECT_TRUE(lines.out == want) << "lines differ";
    }
}

// ---- uuencode ----

TEST(XferUUDecode, EdgeCases) {
    struct Case {
        // The first character of a line is its byte count plus 32: '#' is 35, so 3 bytes. In
        // "#86)C" the digits 24, 22, 9 and 35 join to the bytes 61 62 63, "abc". With '!' the
        // count is 1 and only "a" is delivered; with '%' it is 5, and the two bytes without digits
        // are zero.
        std::vector<const char*> lines;
        std::string want, name;
        int ends;
    } cases[] = {
        {{"junk before", "begin 644 my file.txt", "#86)C", "`", "end"}, "abc", "my file.txt", 1},
        {{"begin 689 x", "#86)C", "`"}, "", "", 1},                  // 8 in the mode: no begin line
        {{"begin 644 a", "!86)C"}, "a", "a", 1},                    // count 1 with four characters
        {{"begin 644 a", "#86)C", "`", "#86)C"}, "abc", "a", 1},    // after the end nothing is read
        {{"begin 644 a", "#86)C"}, "abc", "a", 1},                  // no zero-length line
        {{"begin 644 a", "%86)C"}, std::string("abc\0\0", 5), "a", 1},  // a short line is filled
        {{"begin   600   b.bin", "#86)C", " "}, "abc", "b.bin", 1},  // ' ' also counts 0
        {{"begin 644", "#86)C"}, "", "", 1},                        // no name: no begin line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + "/" + c.want);
        tContentHeaders h;
        // The part has to know the headers, because the decoder stores the name from the begin
        // line in them. Without a valid begin line the name stays an empty string.
        RecPart part(&h);
        CMXDUUDecode x;
        x.SetPartDecoder(&part);
        for (const char* l : c.lines) x.PutLine(l);
        // The end is sent even if the data has already finished itself; the part must still see
        // just one.
        x.PutLine(nullptr);
        EXPECT_EQ(part.out, c.want);
        EXPECT_EQ(part.ends, c.ends);
        EXPECT_STREQ(h.fileName, c.name.c_str());
    }
}

TEST(XferUUDecode, AgreesWithSharutils) {
    TempDir dir;
    for (size_t n : PeerSizes()) {
        SCOPED_TRACE(n);
        std::string data = RandomBytes(n, uint32_t(n) * 13 + 1);
        std::string in = dir.File("in", data);
        std::string enc = Shell("uuencode " + in + " peer.bin");
        std::string encFile = dir.File("enc", enc);
        // The option -o overrides the name in the begin line, so the reference is written to a
        // known path.
        Shell("uudecode -o " + dir.path + "/ref " + encFile);
        std::string ref = ReadFile(dir.path + "/ref");
        ASSERT_TRUE(ref == data);
        for (int mode = 0; mode < 2; mode++) {
            tContentHeaders h;
            RecPart part(&h);
            {
                CMXDUUDecode x;
                x.SetPartDecoder(&part);
                // A line of text before the begin line has to be skipped, also when random pieces
                // split it or the begin line itself.
                if (mode == 0) FeedPieces(&x, "Some text first\r\n" + enc, uint32_t(n) + 5);
                else FeedLines(&x, enc);
            }
            EXPECT_TRUE(part.out == ref) << (mode ? "lines differ" : "random pieces differ");
            EXPECT_EQ(part.ends, 1);
            EXPECT_STREQ(h.fileName, "peer.bin");
            for (uint64_t c : part.calls) EXPECT_LE(c, CMXDUUDecode::kBlock);
        }
    }
}

// ---- BinHex ----

using namespace hqxtest;

// The part keeps pointers to the two members before it, so they are declared first: they exist
// when it is built and outlive it. A copy would still point into the original. The tests declare
// the decoder after this object, so it is destroyed while the part can still be called.
struct BinHexRun {
    RecIn in;
    tContentHeaders h;
    RecPart part{&h, &in};
};

// The tests below take their input from EncodeHqx. Checking it against hexbin first keeps an error
// made alike by our encoder and decoder from passing unseen.
TEST(XferBinHex, TheTestEncoderAgreesWithHexbin) {
    TempDir dir;
    HqxFile f;
    f.name = "both forks";
    f.data = RandomBytes(5000, 1);
    f.res = RandomBytes(3000, 2);
    std::string hqx = EncodeHqx(f);
    Shell("cd " + dir.path + " && hexbin -3 " + dir.File("t.hqx", hqx));
    // The file name has a blank, which hexbin may write as an underscore, so either spelling is
    // accepted.
    EXPECT_TRUE(ReadFile(dir.path + "/both_forks.data") == f.data || ReadFile(dir.path + "/both forks.data") == f.data);
    EXPECT_TRUE(ReadFile(dir.path + "/both_forks.rsrc") == f.res || ReadFile(dir.path + "/both forks.rsrc") == f.res);
}

TEST(XferBinHex, DecodesBothForksWithTheirRecord) {
    HqxFile f;
    f.data = RandomBytes(4000, 3);
    f.res = RandomBytes(2500, 4);
    for (bool rle : {true, false}) {
        for (int mode = 0; mode < 2; mode++) {
            SCOPED_TRACE(mode);
            f.rle = rle;
            BinHexRun r;
            CMXDBinHex x;
            x.SetPartDecoder(&r.part);
            if (mode == 0) FeedLines(&x, EncodeHqx(f));
            else FeedPieces(&x, EncodeHqx(f), 77);
            // An ASSERT, because the next line takes the first element and must not do so on an
            // empty list.
            ASSERT_EQ(r.in.attachments.size(), 1u);
            const auto& a = r.in.attachments[0];
            EXPECT_EQ(a.name, "test.bin");
            EXPECT_EQ(a.nameCP, 10000);
            EXPECT_EQ(uint32_t(a.info.fileType), 0x54455854u);
            EXPECT_EQ(uint32_t(a.info.creator), 0x3F3F3F3Fu);
            EXPECT_EQ(uint16_t(a.info.finderFlags), 0x0100);
            EXPECT_EQ(uint32_t(a.info.dataLength), 4000u);
            EXPECT_EQ(uint32_t(a.info.resourceLength), 2500u);
            // The first byte of the name in the record is its length, and "test.bin" has 8
            // characters.
            EXPECT_EQ(a.info.name[0], 8);
            EXPECT_TRUE(a.data == f.data);
            EXPECT_TRUE(a.res == f.res);
            EXPECT_EQ(a.dataEnds, 1);
            EXPECT_EQ(a.resEnds, 1);
            // All calls but the last bring whole multiples of 1046 bytes. The last may be shorter:
            // 4000 is 3 * 1046 + 862.
            for (size_t i = 0; i + 1 < a.dataCalls.size(); i++) EXPECT_EQ(a.dataCalls[i] % 1046, 0u);
            EXPECT_EQ(r.in.Warnings(), "");
            EXPECT_EQ(r.part.calls.size(), 0u);  // nothing goes through Decoder
        }
    }
}

TEST(XferBinHex, RunLengthMarks) {
    // 41 90 03 gives three 41; 90 00 gives one 90 (which a later run repeats).
    struct Case {
        // The byte 90 introduces a run, so data that contains it has to come through marked as a
        // literal, alone, repeated and between other bytes. A count is one byte and ends at 255,
        // so 300 equal bytes cannot be a single run.
        std::string data;
    } cases[] = {{"AAA"}, {"\x90"}, {std::string("\x90\x90\x90", 3)}, {std::string(300, 'z')}, {"ab\x90" "cd"}};
    for (const Case& c : cases) {
        HqxFile f;
        f.data = c.data;
        BinHexRun r;
        CMXDBinHex x;
        x.SetPartDecoder(&r.part);
        FeedLines(&x, EncodeHqx(f));
        ASSERT_EQ(r.in.attachments.size(), 1u);
        EXPECT_TRUE(r.in.attachments[0].data == c.data);
    }
}

TEST(XferBinHex, StartLineAndGivingUp) {
    HqxFile f;
    f.data = "payload";
    std::string body = EncodeHqx(f);
    // Cuts away all that stands before the first ':', so the decoder has to find the start from
    // the colon alone.
    body = body.substr(body.find(':'));
    {
        BinHexRun r;
        CMXDBinHex x;
        x.SetPartDecoder(&r.part);
        FeedLines(&x, "first\r\nsecond\r\n" + body);  // ':' on the third line
        ASSERT_EQ(r.in.attachments.size(), 1u);
        EXPECT_EQ(r.in.attachments[0].data, "payload");
    }
    {
        BinHexRun r;
        CMXDBinHex x;
        x.SetPartDecoder(&r.part);
        std::string ten;
        for (int i = 0; i < 10; i++) ten += "line\r\n";
        // With ten other lines ahead of the colon the decoder has given up. No attachment is begun
        // and not even an end is reported to the part.
        FeedLines(&x, ten + body);
        EXPECT_TRUE(r.in.attachments.empty());
        EXPECT_EQ(r.part.ends, 0);
    }
}

TEST(XferBinHex, EmptyResourceForkEndsBothForks) {
    HqxFile f;
    f.data = "only data";
    BinHexRun r;
    CMXDBinHex x;
    x.SetPartDecoder(&r.part);
    FeedLines(&x, EncodeHqx(f));
    ASSERT_EQ(r.in.attachments.size(), 1u);
    // The resource fork has no bytes, yet its end is reported too, so a receiver that waits for
    // both ends can finish.
    EXPECT_EQ(r.in.attachments[0].dataEnds, 1);
    EXPECT_EQ(r.in.attachments[0].resEnds, 1);
    EXPECT_EQ(r.in.attachments[0].res, "");
}

TEST(XferBinHex, LongNameIsCutInTheRecord) {
    HqxFile f;
    f.name = "a name of more than twenty-three characters";
    f.data = "x";
    BinHexRun r;
    CMXDBinHex x;
    x.SetPartDecoder(&r.part);
    FeedLines(&x, EncodeHqx(f));
    ASSERT_EQ(r.in.attachments.size(), 1u);
    // The full name goes to the attachment, while the fixed record keeps a length byte of 23 and
    // the first 23 characters.
    EXPECT_EQ(r.in.attachments[0].name, f.name);
    EXPECT_EQ(r.in.attachments[0].info.name[0], 23);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.in.attachments[0].info.name + 1), 23), f.name.substr(0, 23));
}

TEST(XferBinHex, ForkCRCMismatchIsWarned) {
    for (int bad : {1, 2}) {
        SCOPED_TRACE(bad);
        HqxFile f;
        f.data = "data bytes";
        f.res = "resource bytes";
        // The value 1 spoils the checksum of the data fork and 2 that of the resource fork. The
        // warning must name that fork and not the other.
        f.badCRC = bad;
        BinHexRun r;
        CMXDBinHex x;
        x.SetPartDecoder(&r.part);
        FeedLines(&x, EncodeHqx(f));
        ASSERT_EQ(r.in.attachments.size(), 1u);
        EXPECT_EQ(r.in.attachments[0].data, f.data);  // the bytes are kept
        EXPECT_EQ(r.in.attachments[0].res, f.res);
        std::string w = r.in.Warnings();
        EXPECT_NE(w.find(bad == 1 ? "data fork CRC mismatch in test.bin" : "resource fork CRC mismatch in test.bin"),
                  std::string::npos)
            << w;
        EXPECT_EQ(w.find(bad == 1 ? "resource fork" : "data fork"), std::string::npos) << w;
    }
}

TEST(XferBinHex, WarningsNameALongFileByItsFirst23Characters) {
    // The record holds 23 characters after its length byte and no NUL: the warning must stop
    // there, not run on into the fork lengths that follow the name in the record.
    HqxFile f;
    f.name = "a file name of thirty chars!!!";
    f.data = std::string(10, 'd');  // a data fork length whose low byte is a line feed
    f.res = "rsrc";
    const std::string shown = f.name.substr(0, 23);
    struct Case {
        int badCRC;
        // Counts bytes of the BinHex data before it is turned into characters; npos cuts nothing.
        // The last case stops after 30 + 22 + 5 = 57 bytes, five bytes into a data fork of ten.
        size_t cut;
        std::string want;
    } cases[] = {
        {1, std::string::npos, "<<WARNING: BinHex data fork CRC mismatch in " + shown + ">>"},
        {2, std::string::npos, "<<WARNING: BinHex resource fork CRC mismatch in " + shown + ">>"},
        {0, f.name.size() + 22 + 5, "<<WARNING: BinHex file " + shown + " ended early>>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        f.badCRC = c.badCRC;
        BinHexRun r;
        {
            CMXDBinHex x;
            x.SetPartDecoder(&r.part);
            FeedLines(&x, EncodeHqx(f, c.cut));
        }
        ASSERT_EQ(r.in.attachments.size(), 1u);
        EXPECT_NE(r.in.Warnings().find(c.want), std::string::npos) << r.in.Warnings();
    }
}

TEST(XferBinHex, DataCutShortEndsEveryForkBegun) {
    HqxFile f;
    f.data = RandomBytes(3000, 8);
    f.res = RandomBytes(500, 9);
    // Besides the name the header has 22 bytes: the length byte, a zero byte, type and creator of
    // four each, two of flags, two fork lengths of four and the CRC of two.
    const size_t headerBytes = 8 + 22;  // name length 8, the header and its CRC
    struct Case {
        size_t cut;
        int attachments;
        // The cut at 30 + 1500 leaves 1500 bytes of the data fork. One at 30 + 3000 + 1 falls
        // between the two CRC bytes, so the fork is complete but cannot be verified.
        size_t dataBytes;
    } cases[] = {
        {10, 0, 0},                                  // inside the header: nothing was begun
        {headerBytes + 1500, 1, 1500},               // inside the data fork
        {headerBytes + 3000 + 1, 1, 3000},           // inside the data fork's CRC
        {headerBytes + 3002 + 200, 1, 3000},         // inside the resource fork
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cut);
        BinHexRun r;
        {
            CMXDBinHex x;
            x.SetPartDecoder(&r.part);
            FeedLines(&x, EncodeHqx(f, c.cut));
        }
        ASSERT_EQ(r.in.attachments.size(), size_t(c.attachments));
        if (!c.attachments) continue;
        const auto& a = r.in.attachments[0];
        EXPECT_EQ(a.dataEnds, 1);
        // The resource fork is ended as well, even when the text stopped in the data fork before
        // any of its bytes came.
        EXPECT_EQ(a.resEnds, 1);
        EXPECT_TRUE(a.data == f.data.substr(0, c.dataBytes)) << a.data.size();
        EXPECT_NE(r.in.Warnings().find("ended early"), std::string::npos);
    }
}

TEST(XferBinHex, CarriedInBase64AndQuotedPrintable) {
    HqxFile f;
    f.data = RandomBytes(2000, 10);
    f.res = "rsrc";
    std::string hqx = EncodeHqx(f);
    TempDir dir;
    std::string b64 = Shell("base64 -w 76 " + dir.File("h", hqx));
    // Quoted-printable with soft breaks inside the BinHex lines.
    std::string qp;
    // Puts a soft break before the character at every twentieth position, unless that is a line
    // end, and writes '!' as =21. The decoder has to undo this before it can tell where the BinHex
    // lines really end.
    for (size_t i = 0; i < hqx.size(); i++) {
        if (hqx[i] == '\n' || hqx[i] == '\r') {
            qp += hqx[i];
            continue;
        }
        if (i % 20 == 0) qp += "=\r\n";
        if (hqx[i] == '!') qp += "=21";
        else qp += hqx[i];
    }
    struct Case {
        const char* encoding;
        std::string text;
    } cases[] = {{"base64", b64}, {"quoted-printable", qp}};
    for (const Case& c : cases) {
        for (int mode = 0; mode < 2; mode++) {
            SCOPED_TRACE(std::string(c.encoding) + (mode ? " pieces" : " lines"));
            BinHexRun r;
            // Set before any data is fed: the BinHex decoder learns from the headers behind its
            // part that the text is wrapped in another transfer encoding.
            ASSERT_TRUE(r.h.encoding.Set(c.encoding));
            CMXDBinHex x;
            x.SetPartDecoder(&r.part);
            if (mode) FeedPieces(&x, c.text, 21);
            else FeedLines(&x, c.text);
            ASSERT_EQ(r.in.attachments.size(), 1u);
            EXPECT_TRUE(r.in.attachments[0].data == f.data);
            EXPECT_EQ(r.in.attachments[0].res, "rsrc");
            EXPECT_EQ(r.in.Warnings(), "");
        }
    }
}

TEST(XferBinHex, AgreesWithMacutils) {
    TempDir dir;
    for (size_t n : PeerSizes()) {
        // The option selects the fork that binhex fills from the file. The other fork is empty, so
        // both directions also test a fork without data.
        for (const char* fork : {"-d", "-r"}) {
            SCOPED_TRACE(std::to_string(n) + fork);
            std::string data = RandomBytes(n, uint32_t(n) * 17 + 5);
            std::string in = dir.File("peer.bin", data);
            std::string hqx = Shell(std::string("cd ") + dir.path + " && binhex " + fork + " peer.bin");
            std::string out = dir.path + "/out";
            // A new directory for each round keeps hexbin's output from an earlier size from being
            // read as the reference.
            Shell("rm -rf " + out + " && mkdir " + out + " && cd " + out + " && hexbin -3 " + dir.File("p.hqx", hqx));
            std::string refData = ReadFile(out + "/peer.bin.data"), refRes = ReadFile(out + "/peer.bin.rsrc");
            ASSERT_TRUE((fork[1] == 'd' ? refData : refRes) == data);
            for (int mode = 0; mode < 2; mode++) {
                BinHexRun r;
                CMXDBinHex x;
                x.SetPartDecoder(&r.part);
                if (mode) FeedPieces(&x, hqx, uint32_t(n));
                else FeedLines(&x, hqx);
                ASSERT_EQ(r.in.attachments.size(), 1u);
                const auto& a = r.in.attachments[0];
                EXPECT_EQ(a.name, "peer.bin");
                EXPECT_TRUE(a.data == refData) << (mode ? "random pieces differ" : "lines differ");
                EXPECT_TRUE(a.res == refRes) << (mode ? "random pieces differ" : "lines differ");
                EXPECT_EQ(a.dataEnds, 1);
                EXPECT_EQ(a.resEnds, 1);
                EXPECT_EQ(r.in.Warnings(), "");
            }
        }
    }
}

// ---- identity ----

TEST(XferIdentity, NoneAndCRLF) {
    RecPart none, crlf;
    CMXDNone a;
    CMXDCRLF b;
    a.SetPartDecoder(&none);
    b.SetPartDecoder(&crlf);
    // The casts give both elements the base type; the loop cannot deduce one type from pointers to
    // two different classes.
    for (CMIMEXferDecoder* x : {static_cast<CMIMEXferDecoder*>(&a), static_cast<CMIMEXferDecoder*>(&b)}) {
        x->PutLine("line one");
        x->PutData("block", 5);
        // A null line ends the data although the last input came through PutData: the two ways of
        // feeding can be mixed.
        x->PutLine(nullptr);
    }
    EXPECT_EQ(none.out, "line oneblock");
    EXPECT_EQ(none.calls.size(), 2u);
    EXPECT_EQ(crlf.out, "line one\r\nblock\r\n");
    // The second decoder sends CR LF after a line and after a block alike, each in a call of its
    // own, so two inputs make four calls. The first passes both inputs on unchanged in two.
    EXPECT_EQ(crlf.calls.size(), 4u);
    EXPECT_EQ(none.ends, 1);
    EXPECT_EQ(crlf.ends, 1);
}

}  // namespace
